// Refresh and reload: a running daemon takes a new configuration without restarting. The
// connector threads are paused while plugins, SAT pools and connectors are re-created and the
// global settings re-applied; the new configuration becomes current only when all of it
// succeeded. The same code, marked as the first refresh, applies the global settings at
// start-up.
#include <string.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "connectors/connector-config.h"
#include "connectors/connector.h"
#include "foundation/dbconfig.h"
#include "foundation/dynconf3.h"
#include "foundation/log.h"
#include "foundation/logfile.h"
#include "foundation/memory.h"
#include "foundation/pbuf.h"
#include "foundation/periodic.h"
#include "foundation/vbuf.h"
#include "messages/dlr.h"
#include "services/access.h"
#include "services/kuvd-engine.h"
#include "services/kuvd.h"
#include "stores/db.h"
#include "stores/failedaddr.h"
#include "stores/kwstore.h"
#include "stores/sat.h"

extern "C" {

// SERVERNAME, as sent in the QRP logon reply.
char *servername = nullptr;
// NOEXPIRE: queues and orphans do not expire.
int noexpire = 0;

}  // extern "C"

namespace {

// One refresh at a time, whoever asks (the main loop for --refresh and --reload, a QRP or an
// HTTP administration instance): the pause, the list of paused instances, the log capture and
// the notes exist once. A second one is refused at once rather than queued: an instance that
// waited here would neither serve its client nor pass its check point, and the running
// refresh would wait for it to pause.
std::timed_mutex refresh_gate;
// Set by the shutdown, which then keeps the gate for good.
std::atomic<bool> refresh_closed{false};
// What the refresh in progress has to tell whoever asked for it; kept under the gate.
std::string current_notes;

const char *const busy_text =
    "Another refresh or reload is running; try again when it has ended.\n";
const char *const stopping_text = "The server is being stopped; no refresh is started.\n";

// Appends the lines of notes that no captured line says already (a captured line carries the
// writer's prefix, a note mostly not) as MESSAGE-ready strings to lines.
void add_uncaptured(pbuf_t **lines, const std::string &notes) {
    size_t at = 0;
    while (at < notes.size()) {
        size_t end = notes.find('\n', at);
        if (end == std::string::npos) end = notes.size();
        std::string line = notes.substr(at, end - at);
        at = end + 1;
        if (line.empty()) continue;
        bool said = false;
        for (int i = 0; *lines && i < pbuf_size(*lines) && !said; i++) {
            std::string l = static_cast<const char *>(pbuf_getat(*lines, i));
            while (!l.empty() && strchr(" \t\r\n", l.back())) l.pop_back();
            said = l == line || (l.size() > line.size() + 2 &&
                                 l.compare(l.size() - line.size(), line.size(), line) == 0 &&
                                 l.compare(l.size() - line.size() - 2, 2, ": ") == 0);
        }
        if (said) continue;
        if (!*lines) *lines = pbuf_create(8, 8, nullptr);
        pbuf_append(*lines, xstrdup(line.c_str()));
    }
}

std::string config_text(dynconf3_t *dc, conf_name_t name) {
    vbuf_t *buf = nullptr;
    dynconf3_get_string_value(dc, name, &buf);
    std::string s = buf ? std::string(vbuf_tostring(buf), size_t(vbuf_length(buf))) : std::string();
    vbuf_destroy(buf);
    return s;
}

// The connectors whose persistent instances dial on their own (STATIC). Closing every session
// takes the mark off, and only reading the configuration anew puts it back: a refresh that
// fails before or during that reading marks them again itself, or their instances dialled
// only when traffic came.
std::vector<std::string> static_connectors() {
    std::vector<std::string> names;
    for (int i = 0; connectors && i < pbuf_size(connectors); i++) {
        auto *c = static_cast<connector_t *>(pbuf_getat(connectors, i));
        if (c && c->name && !(connector_getflags(c, CONNECTOR_FLAGS2) & CONNECTOR_FLAG2_REMOVED) &&
            (connector_getflags(c, CONNECTOR_FLAGS1) & CONNECTOR_FLAG_STATIC))
            names.push_back(c->name);
    }
    return names;
}

void restore_static(const std::vector<std::string> &names) {
    for (const std::string &name : names)
        if (connector_t *c = connector_getbyname(name.c_str()))
            connector_setflags(c, CONNECTOR_FLAGS1, CONNECTOR_FLAG_STATIC);
}

}  // namespace

extern "C" {

int update_connectors_and_deps(dynconf3_t *dc, int update, int testonly, int init_db) {
    if (kuvd_plugins_create(dc) == -1) {
        xlog(XLOG_CRITICAL, "kuvd: Not able to load plugin libraries.\n");
        return 14;
    }
    if (kuvd_plugins_start() != 0) {
        xlog(XLOG_CRITICAL, "kuvd: Not able to start plugin libraries, exiting.\n");
        return 1;
    }
    if (satpool_createall(dc, init_db) == -1) {
        xlog(XLOG_CRITICAL, "kuvd: Not able to create satpools..\n");
        return 14;
    }
    return kuvd_connectors_create(dc, update, testonly);
}

int update_connectors(dynconf3_t *dc, int update, int testonly, int init_db) {
    kuvd_update_connector_settings(dc);
    if (dynconf3_get_long_value(dc, CONF_DBCONFIG, 0) == 0)
        return update_connectors_and_deps(dc, update, testonly, init_db);

    xlog(XLOG_DEBUG, "%s: Checking for new configuration in the database\n", __func__);
    vbuf_t stamp;
    vbuf_init0(&stamp);
    int rc = dynconf_load_from_db(&stamp);
    if (rc != 0) {
        vbuf_freeptr(&stamp);
        return rc;
    }
    rc = dynconf_read_dbconfig(dc, &stamp);
    if (rc == 0) rc = update_connectors_and_deps(dc, update, testonly, init_db);
    if (rc != 0) {
        // The last export that loaded is known to work.
        dynconf_remove_current();
        rc = dynconf_read_dbconfig(dc, nullptr);
        if (rc == 0) rc = update_connectors_and_deps(dc, update, testonly, init_db);
    } else if (vbuf_length(&stamp) > 0) {
        dynconf_update_lastok(vbuf_tostring(&stamp));
        dynconf3_update_dbconfig(dc, vbuf_tostring(&stamp));
    }
    vbuf_freeptr(&stamp);
    return rc;
}

int server_refresh2(dynconf3_t *dc, int first, int closeall, connectorchild_t *initiator) {
    if (!first) {
        log_setlevels(dc, 0, 0);
        // Refused before anything is closed or paused: the running configuration stays whole.
        vbuf_t why;
        vbuf_init0(&why);
        int problems = connector_sections_precheck(dc, &why);
        if (problems > 0) {
            std::string text = vbuf_notnull(&why);
            xlog_lines(XLOG_ERROR,
                       (std::string(__func__) +
                        ": the new configuration is refused, the running one is kept: ")
                           .c_str(),
                       text.c_str());
            current_notes += text;
        }
        vbuf_freeptr(&why);
        if (problems > 0) return 1;
        std::vector<std::string> statics;
        if (closeall) {
            statics = static_connectors();
            xlog(XLOG_DEBUG, "%s: close all\n", __func__);
            kuvd_connectors_closeall(initiator, 0);
            xlog(XLOG_DEBUG, "%s: all closed\n", __func__);
        }
        // Threads that did not pause would run on lists and settings being replaced.
        if (kuvd_connectors_lockall(initiator) != 0) {
            restore_static(statics);
            return 1;
        }
        xlog(XLOG_DEBUG, "%s: re-create all\n", __func__);
        int rc = update_connectors(dc, 1, 0, 1);
        if (rc != 0) {
            restore_static(statics);
            return rc;
        }
    }
    log_update_rotate_values(dc);
    // Files an outside rotation moved away are let go: every log, a bound session's too.
    logserver_reopen();
    kuvd_refresh_throttles(dc);

    std::string name = config_text(dc, CONF_SERVERNAME);
    zot_free(servername);
    servername = xstrdup(name.empty() ? "KUV" : name.c_str());

    kuvd_refresh_orphans(dc);
    dlr_refresh(dc);
    kwstore_refresh(dc);
    kuvd_refresh_routing(dc);
    kuvd_refresh_lists(dc);

    kuvd_refresh_limits(dc);
    noexpire = int(dynconf3_get_long_value(dc, CONF_NOEXPIRE, 0));
    double threshold =
        dynconf3_get_float_value(dc, CONF_PROFILING_THRESHOLD, xloglevel < XLOG_DEBUG ? -1.0 : 0.0);
    // Read by every thread at any time (profiling_on): set at once, not under their feet.
    float shown = float(threshold);
    __atomic_store(&profiling_threshold, &shown, __ATOMIC_RELAXED);
    __atomic_store_n(&profiling_enabled, threshold >= 0 ? 1 : 0, __ATOMIC_RELAXED);
    xlog(XLOG_DEBUG2, "%s: using profiling threshold %.06f\n", __func__, threshold);

    kuvd_refresh_access(dc);
    failure_init(dc);
    if (!first) kuvd_user_ops_reload(dc);
    return 0;
}

int server_refresh(dynconf3_t *dc, int first, int closeall, connectorchild_t *initiator) {
    xlog(XLOG_INFO, "%s: started\n", __func__);
    // The main loop flushes the log at its turns, and a refresh may keep it (or the threads)
    // waiting a while: whoever reads the log meanwhile sees that one runs.
    if (!first) logserver_flush_files();
    logserver_initvalues(dc);
    int rc = server_refresh2(dc, first, closeall, initiator);
    if (!first) {
        db_reloadall(dc);
        xlog(XLOG_DEBUG, "%s: unlock all\n", __func__);
        kuvd_connectors_unlockall();
    }
    xlog(XLOG_DEBUG2, "%s: starting any new connector threads\n", __func__);
    kuvd_connectors_start_threads();
    xlog(XLOG_INFO, "%s: done, return %d\n", __func__, rc);
    return rc;
}

int kuvd_refresh_run(int closeall, connectorchild_t *initiator, vbuf_t *notes, pbuf_t **lines) {
    if (lines) *lines = nullptr;
    std::unique_lock<std::timed_mutex> gate(refresh_gate, std::try_to_lock);
    if (!gate.owns_lock() || refresh_closed.load()) {
        const char *why = refresh_closed.load() ? stopping_text : busy_text;
        xlog(XLOG_INFO, "%s: %s %s refused: %s", __func__, closeall ? "refresh" : "reload",
             initiator && initiator->nameno ? initiator->nameno : "of the control segment", why);
        if (notes) vbuf_append(notes, why);
        if (lines) add_uncaptured(lines, why);
        return KUVD_REFRESH_BUSY;
    }
    current_notes.clear();
    connector_refresh_notes_take(nullptr);
    access_files_reread();
    // Capture starts under the gate: a second capture would take the running one's lines.
    if (lines) log_capture();
    dynconf3_t *dc = dynconf3_new();
    if (!dc) {
        if (lines) *lines = log_get_captured();
        return 1;
    }
    profiling_t prof;
    profiling_start(&prof);
    int rc = server_refresh(dc, 0, closeall, initiator);
    vbuf_t taken;
    vbuf_init0(&taken);
    connector_refresh_notes_take(&taken);
    current_notes += vbuf_notnull(&taken);
    vbuf_freeptr(&taken);
    if (rc == 0)
        dynconf3_use(dc);
    else
        dynconf3_discard(dc);
    if (profiling_on()) {
        vbuf_t op;
        vbuf_init0(&op);
        vbuf_append(&op, closeall ? "refreshing" : "reloading");
        vbuf_append(&op, " the configuration");
        if (initiator && initiator->nameno) {
            vbuf_append(&op, " on behalf of ");
            vbuf_append(&op, initiator->nameno);
        }
        profiling_complete(&prof, &op);
        vbuf_freeptr(&op);
    }
    if (lines) {
        *lines = log_get_captured();
        add_uncaptured(lines, current_notes);
    }
    if (notes) vbuf_append2(notes, current_notes.data(), int(current_notes.size()));
    current_notes.clear();
    return rc;
}

int kuvd_refresh(int closeall, connectorchild_t *initiator) {
    return kuvd_refresh_run(closeall, initiator, nullptr, nullptr);
}

int kuvd_refresh_shutdown(int ms) {
    refresh_closed = true;
    // A refresh still pausing threads or closing sessions gives up at once.
    connector_refresh_cancel(1);
    bool taken = refresh_gate.try_lock_for(std::chrono::milliseconds(ms > 0 ? ms : 0));
    connector_refresh_cancel(0);
    if (!taken) {
        xlog(XLOG_WARNING, "kuvd_refresh_shutdown: a refresh still runs after %d ms\n", ms);
        return -1;
    }
    // Kept: nothing refreshes while the daemon shuts down.
    return 0;
}

void kuvd_refresh_notes(const char *notes, char *out, int size) {
    if (!out || size <= 0) return;
    size_t n = notes ? strlen(notes) : 0;
    if (n >= size_t(size)) {
        // Whole lines only; the rest is in the log. The last of the size bytes is the NUL.
        size_t cut = size >= 2 ? std::string_view(notes, n).rfind('\n', size_t(size) - 2)
                               : std::string_view::npos;
        n = cut == std::string_view::npos ? 0 : cut + 1;
    }
    if (n > 0) memcpy(out, notes, n);
    out[n] = '\0';
}

}  // extern "C"
