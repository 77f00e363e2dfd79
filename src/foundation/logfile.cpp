#include "connectors/connectorgroup.h"
#include "foundation/logfile.h"

#include <errno.h>
#include <stdio_ext.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "connectors/connector.h"
#include "foundation/conftable.h"
#include "foundation/dynconf3.h"
#include "foundation/pbuf.h"
#include "foundation/pool.h"
#include "services/plugin.h"

#include "foundation/log.h"
#include "foundation/memory.h"
#include "foundation/units.h"
#include "foundation/util.h"

namespace {

constexpr size_t kMaxPath = 4095;
constexpr int64_t kDefaultSize = 1073741824LL;
constexpr int kDefaultCount = 10;

// All of this is guarded by the log lock (the logger's), except the set-up and tear-down
// themselves.
std::unordered_map<std::string, logqueue_t *> *dests = nullptr;
char *logdir_setting = nullptr;  // KUVLOGDIR as read at set-up, or NULL
std::string logdir;
bool logdir_known = false;
std::string logdir_problem;  // why no file can be made in logdir, "" when one can
rotate_params_t global_rp = {0, 0, 0};
rotate_params_t debug_rp = {0, 0, 0};
time_t global_mark = 0;  // local-time second of the last global period rotation
long utc_offset = 0;

bool is_named(int facility) {
    switch (facility) {
        case XLOG_FAC_CONNECTOR:
        case XLOG_FAC_WUJ:
        case XLOG_FAC_PLUGIN:
        case XLOG_FAC_PDU:
        case XLOG_FAC_DB:
        case XLOG_FAC_SERVICE:
        case XLOG_FAC_GROUP:
        case XLOG_FAC_THROTTLE:
            return true;
    }
    return false;
}

// Facilities whose lines go to the general and debug files.
bool uses_general_files(int facility) {
    return !is_named(facility) && facility != XLOG_FAC_PROFILING && facility != XLOG_FAC_ZENTRAX;
}

const char *file_prefix(int facility) {
    switch (facility) {
        case XLOG_FAC_CONNECTOR:
            return "connector.";
        case XLOG_FAC_WUJ:
            return "wuj.";
        case XLOG_FAC_PLUGIN:
            return "plugin.";
        case XLOG_FAC_PDU:
            return "pdu.";
        case XLOG_FAC_DB:
            return "db.";
        case XLOG_FAC_SERVICE:
            return "service.";
        case XLOG_FAC_GROUP:
            return "group.";
        case XLOG_FAC_THROTTLE:
            return "throttle.";
        case XLOG_FAC_PROFILING:
            return "profiling";
        case XLOG_FAC_ZENTRAX:
            return "zentrax";
    }
    return "general";
}

long current_utc_offset(time_t now) {
    struct tm tm;
    localtime_r(&now, &tm);
    return tm.tm_gmtoff;
}

// The log directory, worked out once: KUVLOGDIR absolute as it is, relative under the base
// directory, unset as "log" under the base directory; created (one level) when missing and
// proved writable with a test file. False when no file can be made there.
bool compute_logdir() {
    if (logdir_known) return !logdir.empty();
    const char *base = kuvdir;
    if (!base) base = getenv("KUVDIR");
    std::string dir;
    if (logdir_setting && logdir_setting[0] == '/') {
        dir = logdir_setting;
    } else if (!base) {
        return false;  // not yet known: try again with the next destination
    } else if (logdir_setting && *logdir_setting) {
        dir = std::string(base) + "/" + logdir_setting;
    } else {
        dir = std::string(base) + "/log";
    }
    if (dir.size() > kMaxPath) dir.resize(kMaxPath);
    logdir_known = true;
    logdir = dir;
    struct stat st;
    if (stat(dir.c_str(), &st) != 0 && mkdir(dir.c_str(), 0700) != 0) {
        logdir_problem = "the log directory `" + dir + "' cannot be created: " + strerror(errno);
        // Both lines name log_getfilename, the call operators know: tests/foundation/logfile.cpp
        // matches this text.
        fprintf(stderr, "%s: Can't create log directory `%s'\n", "log_getfilename", dir.c_str());
        return false;
    }
    std::string test = dir + "/testXXXXXX";
    int fd = mkstemp(test.data());
    if (fd < 0) {
        logdir_problem =
            "no file can be created in the log directory `" + dir + "': " + strerror(errno);
        fprintf(stderr, "%s: Can't create files in the log directory `%s'\n", "log_getfilename",
                dir.c_str());
        return false;
    }
    logdir_problem.clear();
    close(fd);
    unlink(test.c_str());
    return true;
}

char *make_path(const std::string &name) {
    std::string p = logdir + "/" + name;
    if (p.size() > kMaxPath) p.resize(kMaxPath);
    return xstrdup(p.c_str());
}

logqueue_t *create_dest(int facility, const char *name) {
    logqueue_t *q = (logqueue_t *)zot_calloc(1, sizeof(logqueue_t));
    q->facility = facility;
    q->arg = is_named(facility) ? xstrdup(name ? name : "") : nullptr;
    q->lock = mutex_create();
    if (compute_logdir()) {
        if (uses_general_files(facility)) {
            q->logfile = make_path("general");
            q->logfile2 = make_path("debug");
        } else {
            q->logfile = make_path(std::string(file_prefix(facility)) + (q->arg ? q->arg : ""));
        }
    }
    return q;
}

void close_files(logqueue_t *q) {
    if (q->fp) fclose(q->fp);
    if (q->fp2) fclose(q->fp2);
    q->fp = q->fp2 = nullptr;
}

void free_dest(logqueue_t *q) {
    close_files(q);
    zot_free(q->arg);
    zot_free(q->logfile);
    zot_free(q->logfile2);
    mutex_destroy(q->lock);
    zot_free(q);
}

// The destination of a facility and name, created when missing; the caller then takes its lock.
logqueue_t *lookup_dest(int facility, const char *name) {
    if (facility == XLOG_FAC_DLR || facility == XLOG_FAC_SAT) facility = XLOG_FAC_GENERAL;
    std::string key((const char *)&facility, sizeof(facility));
    if (is_named(facility) && name) key.append(name);
    auto it = dests->find(key);
    logqueue_t *q;
    if (it == dests->end()) {
        q = create_dest(facility, name);
        dests->emplace(std::move(key), q);
    } else {
        q = it->second;
    }
    return q;
}

int64_t file_size(FILE *fp) {
    struct stat st;
    if (fstat(fileno(fp), &st) != 0) return 0;
    // Lines still in the stream's buffer count as well.
    return (int64_t)st.st_size + (int64_t)__fpending(fp);
}

// Opens a file for appending and notes the size it already has.
FILE *open_append(const char *path, int64_t *known) {
    FILE *fp = fopen(path, "a");
    if (fp) *known = file_size(fp);
    return fp;
}

// Whether the line can be written: reopens after a quiet spell, opens what is missing.
bool open_check(logqueue_t *q, int level, time_t now) {
    if (now - q->opened_at > 5) close_files(q);
    if (!q->logfile) return false;
    if (!q->fp && !(q->fp = open_append(q->logfile, &q->known))) return false;
    if (q->logfile2) {
        if (level >= XLOG_DEBUG) log_set_debug(1);
        if (log_get_debug() && !q->fp2 && !(q->fp2 = open_append(q->logfile2, &q->known2)))
            return false;
    }
    q->opened_at = now;
    return true;
}

void shift_files(const char *file, int count) {
    std::string base(file);
    if (count > 0) {
        unlink((base + "." + std::to_string(count)).c_str());
        for (int n = count - 1; n >= 1; n--) {
            rename((base + "." + std::to_string(n)).c_str(),
                   (base + "." + std::to_string(n + 1)).c_str());
        }
        rename(file, (base + ".1").c_str());
    } else {
        rename(file, (base + ".0").c_str());
    }
}

// The size test. The bytes written since the file was opened are counted, so the file
// system is asked only once the count passes the limit (the file may have been truncated
// or replaced by others meanwhile: its own answer decides).
bool over_limit(FILE *fp, int64_t *known, int64_t limit) {
    if (limit <= 0 || *known <= limit) return false;
    *known = file_size(fp);
    return *known > limit;
}

// Size rotation after a write; true when a file was moved aside.
bool size_rotate(logqueue_t *q, const rotate_params_t *rp, time_t now) {
    if (q->sized_at == now) return false;
    const rotate_params_t &main = (rp && rp->size > 0) ? *rp : global_rp;
    bool rot_main = q->fp && over_limit(q->fp, &q->known, main.size);
    bool rot_debug = q->fp2 && over_limit(q->fp2, &q->known2, debug_rp.size);
    if (!rot_main && !rot_debug) return false;
    close_files(q);
    if (rot_main) shift_files(q->logfile, main.count);
    if (rot_debug) shift_files(q->logfile2, debug_rp.count);
    q->sized_at = now;
    return true;
}

// The period test: true when a boundary of period (local time) lies between *mark and now;
// stamp then names the period that ended. A fresh mark is only set.
bool period_passed(time_t now, int period, time_t *mark, char stamp[16]) {
    time_t local = now + utc_offset;
    if (*mark == 0) {
        *mark = local;
        return false;
    }
    if (local / period <= *mark / period) return false;
    time_t start = (*mark / period) * period;
    struct tm tm;
    gmtime_r(&start, &tm);
    strftime(stamp, 16, period >= 86400 ? "%Y%m%d" : "%Y%m%d%H%M%S", &tm);
    *mark = local;
    return true;
}

void move_stamped(const char *file, const char *stamp) {
    if (!file) return;
    std::string to = std::string(file) + "." + stamp;
    if (access(file, F_OK) == 0) rename(file, to.c_str());
}

// Moves the files of one destination to their stamped names (created for this when it
// does not exist yet). The caller holds the log lock.
void period_rotate_dest(int facility, const char *name, const char *stamp) {
    logqueue_t *q = lookup_dest(facility, name);
    mutex_lock(q->lock);
    q->rotated_at = global_mark;
    close_files(q);
    move_stamped(q->logfile, stamp);
    move_stamped(q->logfile2, stamp);
    mutex_unlock(q->lock);
}

std::string text_of(const vbuf_t *b) {
    return b ? std::string(vbuf_notnull(b), vbuf_length(b)) : std::string();
}

// The name shared by the WUJ clients of a pool, read from an idle client. The log lock is
// held, and a pool's lock may be held by a thread that waits for the log lock (its creator
// logs), so the pool is only peeked at when its lock is free at once.
std::string wuj_pool_name(pool_t *pool) {
    std::string name;
    if (!pool || !pool->lock || pthread_mutex_trylock(&pool->lock->m) != 0) return name;
    wuj_client_t *client = (wuj_client_t *)pbuf_getat(pool->available, 0);
    if (client) name = text_of(client->name);
    pthread_mutex_unlock(&pool->lock->m);
    return name;
}

// Every existing destination of a facility, by name.
std::vector<std::string> dest_names(int facility) {
    std::vector<std::string> names;
    for (auto &[key, q] : *dests)
        if (q->facility == facility && q->arg) names.push_back(q->arg);
    return names;
}

// The files of connectors (without a period of their own), plugins, database profiles and
// connector groups that follow the global period. Nothing here may log.
void rotate_service_files(const char *stamp) {
    std::set<std::string> own_period, wuj;
    int n = pbuf_size(connectors);
    for (int i = 0; i < n; i++) {
        connector_t *c = (connector_t *)pbuf_getat(connectors, i);
        if (!c || !c->name) continue;
        if (c->rotate_params && c->rotate_params->secs > 0) {
            own_period.insert(c->name);
            continue;
        }
        period_rotate_dest(XLOG_FAC_CONNECTOR, c->name, stamp);
        period_rotate_dest(XLOG_FAC_PDU, c->name, stamp);
        wuj.insert(c->name);
        int h = pbuf_size(c->urlhandlers);
        for (int j = 0; j < h; j++) {
            http_pluginconfig_t *cfg = (http_pluginconfig_t *)pbuf_getat(c->urlhandlers, j);
            std::string name = cfg ? wuj_pool_name(cfg->wuj_pool) : std::string();
            if (!name.empty()) wuj.insert(name);
        }
    }
    struct walk {
        const char *stamp;
        std::set<std::string> *wuj;
    } w = {stamp, &wuj};
    plugin_foreach_ro(
        [](http_pluginconfig_t *cfg, void *arg) {
            walk *w = (walk *)arg;
            if (!cfg) return;
            if (cfg->queue && cfg->queue->name) {
                period_rotate_dest(XLOG_FAC_PLUGIN, cfg->queue->name, w->stamp);
                w->wuj->insert(cfg->queue->name);
            }
            std::string name = wuj_pool_name(cfg->wuj_pool);
            if (!name.empty()) w->wuj->insert(name);
        },
        &w);
    // WUJ clients that have written lines belong to plugins as well, even when their pool
    // was busy just now.
    for (const std::string &name : dest_names(XLOG_FAC_WUJ))
        if (!own_period.count(name)) wuj.insert(name);
    for (const std::string &name : wuj) period_rotate_dest(XLOG_FAC_WUJ, name.c_str(), stamp);
    // Database profiles live above this layer; their files are the db destinations.
    for (const std::string &name : dest_names(XLOG_FAC_DB))
        period_rotate_dest(XLOG_FAC_DB, name.c_str(), stamp);
    connectorgroup_foreach(
        [](const char *name, pbuf_t *, void *arg) {
            if (name) period_rotate_dest(XLOG_FAC_GROUP, name, (const char *)arg);
        },
        (void *)stamp);
}

// The global period rotation; the log lock is held.
void global_period_rotation(time_t now) {
    if (global_rp.secs <= 0) return;
    char stamp[16];
    if (!period_passed(now, global_rp.secs, &global_mark, stamp)) return;
    utc_offset = current_utc_offset(now);
    period_rotate_dest(XLOG_FAC_GENERAL, nullptr, stamp);
    period_rotate_dest(XLOG_FAC_PROFILING, nullptr, stamp);
    period_rotate_dest(XLOG_FAC_ZENTRAX, nullptr, stamp);
    rotate_service_files(stamp);
}

// The writer the logger hands every line to, with the log lock held.
int logfile_write(void *, const log_line_t *line) {
    if (!dests) return 0;
    time_t now = line->now;
    global_period_rotation(now);
    int facility = XLOG_FACILITY(line->flags);
    int level = XLOG_LEVEL(line->flags);
    logqueue_t *q = lookup_dest(facility, line->name);
    mutex_lock(q->lock);
    if (q->facility == XLOG_FAC_CONNECTOR && line->rotate && line->rotate->secs > 0) {
        // A connector with a period of its own rotates its file before its own lines.
        char stamp[16];
        if (period_passed(now, line->rotate->secs, &q->rotated_at, stamp)) {
            close_files(q);
            move_stamped(q->logfile, stamp);
        }
    }
    if (!open_check(q, level, now)) {
        mutex_unlock(q->lock);
        return 0;
    }
    bool flush = log_flush_every_line();
    if (q->logfile2) {
        if (log_get_debug() && q->fp2) {
            q->known2 += (int64_t)fwrite(line->text, 1, line->len, q->fp2);
            if (flush) fflush(q->fp2);
        }
        if (level <= XLOG_INFO) {
            q->known += (int64_t)fwrite(line->text, 1, line->len, q->fp);
            if (flush) fflush(q->fp);
        }
    } else {
        q->known += (int64_t)fwrite(line->text, 1, line->len, q->fp);
        if (flush) fflush(q->fp);
    }
    bool rotated = size_rotate(q, line->rotate, now);
    bool general = q->logfile2 != nullptr;
    mutex_unlock(q->lock);
    return rotated && general ? 1 : 0;
}

void logfile_clear_rotation(void *) {
    global_rp = {0, 0, 0};
    debug_rp = {0, 0, 0};
}

}  // namespace

extern "C" {

void logserver_alloc(void) {
    if (dests) return;
    log_open();
    mutex_t *loglock = log_getlock();
    mutex_lock(loglock);
    dests = new std::unordered_map<std::string, logqueue_t *>();
    const char *dir = getenv("KUVLOGDIR");
    logdir_setting = dir ? xstrdup(dir) : nullptr;
    logdir.clear();
    logdir_known = false;
    logdir_problem.clear();
    time_t now = xgetsecs2("logserver_alloc");
    utc_offset = current_utc_offset(now);
    global_mark = now + utc_offset;
    mutex_unlock(loglock);
    log_writer_t w = {logfile_write, logfile_clear_rotation, nullptr};
    log_set_writer(&w, nullptr);
}

int logserver_check_dir(char *why, size_t size) {
    mutex_t *loglock = log_getlock();
    mutex_lock(loglock);
    bool usable = compute_logdir() && logdir_problem.empty();
    if (!usable && why && size)
        snprintf(
            why, size, "%s",
            logdir_problem.empty() ? "the base directory is not known" : logdir_problem.c_str());
    mutex_unlock(loglock);
    return usable ? 0 : -1;
}

void logserver_free(void) {
    if (!dests) return;
    log_set_writer(nullptr, nullptr);
    mutex_t *loglock = log_getlock();
    mutex_lock(loglock);
    for (auto &[key, q] : *dests) free_dest(q);
    delete dests;
    dests = nullptr;
    free_char_ptr(&logdir_setting);
    logdir.clear();
    logdir_known = false;
    global_rp = debug_rp = {0, 0, 0};
    global_mark = 0;
    mutex_unlock(loglock);
    log_close();
}

namespace {

// Flushes every destination, or closes its files (flushed) with close; then the period
// rotation when asked for.
void flush_dests(bool rotate, bool close = false) {
    mutex_t *loglock = log_getlock();
    if (!loglock) return;
    mutex_lock(loglock);
    if (dests) {
        for (auto &[key, q] : *dests) {
            mutex_lock(q->lock);
            if (close) {
                close_files(q);
            } else {
                if (q->fp) fflush(q->fp);
                if (q->fp2) fflush(q->fp2);
            }
            mutex_unlock(q->lock);
        }
        if (rotate) global_period_rotation(xgetsecs2("logserver_flush"));
    }
    mutex_unlock(loglock);
}

}  // namespace

void logserver_flush(void) {
    xlog(XLOG_DEBUG, "%s: enter\n", __func__);
    flush_dests(true);
}

void logserver_flush_files(void) {
    flush_dests(false);
}

void logserver_reopen(void) {
    flush_dests(false, true);
}

int log_parse_rotate_values(const char *parameter, const char *value, rotate_params_t *settings) {
    if (!settings) return 0;
    int64_t values[2];
    int count = 0;
    char unit = 0;
    if (dynconf_parse_rotate_values(parameter, value, values, &count, &unit) != 0) return 0;
    if (count == 1) {
        settings->secs = (int)(values[0] * dynconf_time_unit(unit));
        settings->size = 0;
        xlog(XLOG_DEBUG, "%s: rotatelogseconds = %d\n", __func__, settings->secs);
    } else {
        settings->size = values[0] * dynconf_size_unit(unit);
        settings->count = (int)values[1];
        settings->secs = 0;
        xlog(XLOG_DEBUG, "%s: rotatelogsize %lld rotatelogcount %d\n", __func__,
             (long long)settings->size, settings->count);
    }
    return count;
}

void log_set_rotate_values(const char *rotatelogs, const char *rotatelogs_debug) {
    rotate_params_t rp = {0, kDefaultSize, kDefaultCount};
    if (rotatelogs && *rotatelogs) log_parse_rotate_values("ROTATELOGS", rotatelogs, &rp);
    rotate_params_t drp = rp;
    if (rotatelogs_debug && *rotatelogs_debug)
        log_parse_rotate_values("ROTATELOGS_DEBUG", rotatelogs_debug, &drp);
    mutex_t *loglock = log_getlock();
    mutex_lock(loglock);
    global_rp = rp;
    debug_rp = drp;
    mutex_unlock(loglock);
}

void log_update_rotate_values(dynconf3_t *conf) {
    vbuf_t *rotatelogs = nullptr, *rotatelogs_debug = nullptr;
    dynconf3_get_string_value(conf, CONF_ROTATELOGS, &rotatelogs);
    dynconf3_get_string_value(conf, CONF_ROTATELOGS_DEBUG, &rotatelogs_debug);
    log_set_rotate_values(vbuf_tostring(rotatelogs), vbuf_tostring(rotatelogs_debug));
    vbuf_destroy(rotatelogs);
    vbuf_destroy(rotatelogs_debug);
}

}  // extern "C"
