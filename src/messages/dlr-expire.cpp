// Legacy forms are read leniently: every record that can be read is kept, and a file that
// could not be read whole is kept aside under a new name rather than deleted, so that an
// operator can still recover what it held.
#include "messages/dlr-expire.h"

#include <ctype.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <deque>
#include <mutex>
#include <string>

#include <vector>

#include "connectors/connector.h"
#include "foundation/log.h"
#include "foundation/memory.h"
#include "foundation/periodic.h"
#include "foundation/util.h"
#include "foundation/vbufenc.h"
#include "messages/dlr-log.h"
#include "stores/dirinfo.h"
#include "stores/dlr-db.h"
#include "stores/persist.h"

namespace {

// Guards both the list and the flag below. They have to change together, or a file could be queued
// after the import has already emptied the list.
std::mutex load_lock;
std::deque<dlr_fileinfo_t *> load_list;
bool import_done;

// The old text is freed before the new one is copied, so value must not point into the field being
// replaced.
void set_text(char **field, const char *value) {
    zot_free(*field);
    *field = xstrdup(value);
}

// A decimal after the separator, leading blanks and a sign allowed; false without digits.
bool dlr_parseint(const char *value, long long *out) {
    // Text after the digits is ignored: " -5x" gives -5, while "+ 5" and "" give false. On false
    // *out is untouched, so a caller can keep an earlier value; a number too large is clamped by
    // strtoll.
    const char *p = value;
    while (*p == ' ' || *p == '\t') p++;
    const char *start = p;
    if (*p == '+' || *p == '-') p++;
    if (!isdigit((unsigned char)*p)) return false;
    *out = strtoll(start, nullptr, 10);
    return true;
}

// False means the end of the file with nothing read. An empty line gives true and an empty text,
// and a last line without a newline is still delivered. One trailing carriage return is dropped,
// so "a\r\n" reads as "a".
bool read_line(FILE *fp, std::string &line) {
    line.clear();
    int c;
    bool any = false;
    while ((c = fgetc(fp)) != EOF) {
        any = true;
        if (c == '\n') break;
        line.push_back(char(c));
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return any;
}

// One "name: value" line of a legacy spool file.
void apply_line(dlr_t *dlr, const std::string &line) {
    // Only the first colon separates, so a value may contain more: "route: a:b" gives the name
    // "route" and the value "a:b". One blank after the colon is dropped, further ones belong to
    // the value.
    size_t colon = line.find(':');
    if (colon == std::string::npos) return;
    std::string name = line.substr(0, colon);
    std::string value = line.substr(colon + 1);
    if (!value.empty() && value[0] == ' ') value.erase(0, 1);
    long long n = 0;
    // Pairs each name in the file with the member it fills, so a new time field needs just a row
    // here. Note that "done" in the file is the member donets. A value that is not a number leaves
    // the member as it was.
    struct {
        const char *name;
        time_t dlr_t::*field;
    } times[] = {{"created", &dlr_t::created},
                 {"expires", &dlr_t::expires},
                 {"expired", &dlr_t::expired},
                 {"submitted", &dlr_t::submitted},
                 {"done", &dlr_t::donets}};
    for (auto &t : times)
        if (name == t.name) {
            if (dlr_parseint(value.c_str(), &n)) dlr->*t.field = time_t(n);
            return;
        }
    if (name == "status") {
        if (dlr_parseint(value.c_str(), &n)) dlr->status = dlrvalue_t(n);
        return;
    }
    if (name == "flags") {
        if (dlr_parseint(value.c_str(), &n)) dlr->flags = int32_t(n);
        return;
    }
    struct {
        const char *name;
        char *dlr_t::*field;
    } texts[] = {{"sourceaddr", &dlr_t::sourceaddr}, {"destaddr", &dlr_t::destaddr},
                 {"keyword", &dlr_t::keyword},       {"keywordin", &dlr_t::keywordin},
                 {"route", &dlr_t::route},           {"dlraddress", &dlr_t::dlraddress},
                 {"dlrpid", &dlr_t::dlrpid},         {"connector", &dlr_t::connectorname},
                 {"username", &dlr_t::xusername}};
    for (auto &t : texts)
        if (name == t.name) {
            set_text(&(dlr->*t.field), value.c_str());
            // The form of the keyword kept by this call is derived from the keyword, so it has to
            // follow each change of that field.
            if (t.field == &dlr_t::keyword) dlr_set_keyword_without_0(dlr);
            return;
        }
    // Only the text is replaced; the type of number and numbering plan already in the record are
    // passed back in. The record must have a destaddrin, since it is read here.
    if (name == "destaddrin")
        typed_address_set(dlr->destaddrin, value.c_str(), dlr->destaddrin->ton,
                          dlr->destaddrin->npi);
    // "state" and unknown names are ignored.
}

// Reads, saves and deletes one queued file; the entry is freed.
void load_one(dlr_fileinfo_t *info) {
    // The file is deleted only when a record came back. One that could not be opened stays on
    // disk, and its entry is freed all the same.
    xlog(XLOG_FAC_DLR | XLOG_DEBUG2, "%s: loading %s\n", __func__, info->path);
    if (dlr_do_load(info)) {
        // The record has been saved: the legacy file has served its purpose.
        dirinfo_unlink(info->dir, info->path);
        periodic_log("loaded DLR into the database", nullptr);
    }
    dlr_fileinfo_free(info);
}

// One record per write, so that a full disk cuts the file between records.
int export_visit(dlr_t *dlr, void *arg) {
    auto *fp = static_cast<FILE *>(arg);
    vbuf_t buf;
    // Each record gets its own buffer, freed below. A failed write is logged and the result is
    // still 1, so one failure does not end the export.
    vbuf_init3(&buf, 1024, 1024);
    dlr_export_one(&buf, dlr);
    if (fwrite(buf.ptr, 1, buf.len, fp) != buf.len)
        DLOG(XLOG_ERROR, "dlr_export: could not write dlr %s: %s\n", dlr->id ? dlr->id : "",
             strerror(errno));
    vbuf_freeptr(&buf);
    return 1;
}

// An address as received: its text, type of number and numbering plan as "<name>in",
// "<name>ton" and "<name>npi".
void append_typed_address(vbuf_t *out, const char *name, const typed_address_t *ta) {
    // For the name "destaddr" this writes destaddrin, destaddrton and destaddrnpi. A missing
    // address still writes all three, with no text and two zeros.
    std::string n(name);
    persist_appendxml_vbuf(out, (n + "in").c_str(), ta ? ta->address : nullptr);
    persist_appendxml_int(out, (n + "ton").c_str(), ta ? ta->ton : 0);
    persist_appendxml_int(out, (n + "npi").c_str(), ta ? ta->npi : 0);
}

// A snapshot of the lengths of the three lists, used for the log and to skip a run with nothing to
// do.
struct ListSizes {
    int trim, expires, expired;
    bool any() const { return trim || expires || expired; }
};

// The three sizes are read under one hold of the lock and so fit together, but they may be out of
// date as soon as it is released.
ListSizes list_sizes() {
    dlr_lock();
    ListSizes n = {dlr_list_size_locked(DLR_LIST_TRIM), dlr_list_size_locked(DLR_LIST_EXPIRES),
                   dlr_list_size_locked(DLR_LIST_EXPIRED)};
    dlr_unlock();
    return n;
}

// Takes dlr_lock itself, so it is called after the caller has released it. The holds on the
// records are left as they are.
void put_back(int list, const std::vector<dlr_t *> &aside) {
    if (aside.empty()) return;
    dlr_lock();
    for (dlr_t *d : aside) dlr_list_insert_locked(list, d);
    dlr_unlock();
}

// Records that another operation is handling go back for the next run, with their extra
// holds given back.
void put_back_handled(const char *func, int list, std::vector<dlr_t *> &aside) {
    if (aside.empty()) return;
    put_back(list, aside);
    DLOG(XLOG_DEBUG2,
         "%s: putting back %d dlrs into list_expired, which are already being handled\n", func,
         (int)aside.size());
    // The holds go back after the records are in the list again, because a release may be the last
    // one and end the record.
    for (dlr_t *d : aside) dlr_release(d);
    aside.clear();
}

}  // namespace

extern "C" {

/* ---- expiry and trim ---- */

int dlr_isancient(dlr_t *dlr, time_t now) {
    // True once more than an hour has passed since the expiry time or since the record was marked
    // expired. With expires at 1000, a time of 4600 is not enough and 4601 is. An expired of 0
    // means not marked yet and is not counted.
    if (!dlr) return 0;
    if (now - dlr->expires > 3600) return 1;
    if (dlr->expired > 0 && now - dlr->expired > 3600) return 1;
    return 0;
}

// Expects a record already taken out of the expires list and held by the caller. It then takes one
// of three ways: dropped for the proxy, parked when its connector is gone, or reported as expired.
void dlr_expire(dlr_t *dlr) {
    if (!dlr) return;
    if (dlr->status & DLRVALUE_PROXY) {
        // The originator went through the session proxy, which has no use for a late report.
        DLOG(XLOG_DEBUG2, "%s: dlr at %p killed by proxy\n", __func__, (void *)dlr);
        dlr_lock();
        dlr->flags |= DLR_FLAG_FREEIT;
        dlr_unlock();
        dlr_release(dlr);
        return;
    }
    dlr_lock();
    // Leaving the trim list now keeps the dlr_trim that ends the same run from picking this record
    // again.
    dlr_list_remove_locked(DLR_LIST_TRIM, dlr);
    dlr_unlock();
    time_t now = xgetsecs2(__func__);
    connector_t *conn = dlr->connectorname ? connector_getbyname(dlr->connectorname) : nullptr;
    if (!conn) {
        // Nobody is left to take the report. The record stays findable for a late report
        // from the SMSC, and is removed with the other long-expired ones.
        DLOG(XLOG_DEBUG, "%s: %s not found\n", __func__,
             dlr->connectorname ? dlr->connectorname : "");
        dlr_lock();
        // An earlier time of expiry is kept, so that the hour until removal is not started afresh.
        if (dlr->expired == 0) dlr->expired = now;
        dlr_list_insert_locked(DLR_LIST_EXPIRED, dlr);
        dlr_unlock();
        dlr_release(dlr);
        return;
    }
    connectorchild_t *cc = connector_getdummychild(conn);
    dlr_settings_t set;
    dlr_settings_get(&set);
    dlr_lock();
    // A record can carry its own expiry status in these bits of its flags, shifted down by 4. Zero
    // there means none was given, and the configured status applies.
    int status = (dlr->flags & DLR_FLAG_EXPIRES_STATUS) >> 4;
    dlr_unlock();
    if (status == 0) status = set.expires_status;
    DLOG(XLOG_DEBUG, "%s: %s sending status %d for dlr %s\n", __func__,
         cc && cc->nameno ? cc->nameno : (conn->name ? conn->name : ""), status,
         dlr->id ? dlr->id : "");
    // Marked and filed under the lock before the report is sent, so that anyone who meets the
    // record during the sending already sees it as expired.
    dlr_lock();
    dlr->flags |= DLR_FLAG_OKTOREMOVE | DLR_FLAG_EXPIRED;
    dlr->expired = now;
    dlr_list_insert_locked(DLR_LIST_EXPIRED, dlr);
    dlr_unlock();
    dlrinfo_t *info = dlrinfo_create();
    info->cc = cc;
    info->status = status;
    // A negative setting means that no error is configured, and the value from dlrinfo_create
    // stays.
    if (set.expires_error >= 0) info->bufferedstatus = set.expires_error;
    dlr_send2(cc, dlr, nullptr, nullptr, info, nullptr);
    dlrinfo_free(info);
    DLOG(XLOG_DEBUG2, "%s: %s done\n", __func__, cc && cc->nameno ? cc->nameno : "");
}

// Counts for the caller when a counter is given: the result is the new count, or 0 without a
// counter.
int dlr_doexpire(dlr_t *dlr, int *counter) {
    dlr_expire(dlr);
    if (!counter) return 0;
    return ++*counter;
}

// Removes records from the front of the trim list until fewer than dlrssize remain in the expires
// list. With a limit of 100 and 102 records, three go and 99 stay, provided that none is in use. A
// negative limit turns trimming off.
void dlr_trim(void) {
    dlr_settings_t set;
    dlr_settings_get(&set);
    ListSizes n = list_sizes();
    DLOG(XLOG_DEBUG2, "%s: before list_extract: trimlist size %d expires %d expired %d\n", __func__,
         n.trim, n.expires, n.expired);
    if (!n.any()) return;
    // Records in use are collected here instead of going straight back. Reinserted at once, they
    // could be extracted again and the loop might not end; this way each turn shortens the trim
    // list.
    std::vector<dlr_t *> aside;
    while (set.dlrssize >= 0) {
        dlr_lock();
        if (dlr_list_size_locked(DLR_LIST_EXPIRES) < set.dlrssize) {
            dlr_unlock();
            break;
        }
        dlr_t *d = dlr_list_extractfirst_locked(DLR_LIST_TRIM);
        if (!d) {
            dlr_unlock();
            break;
        }
        DLOG(XLOG_DEBUG2, "%s: examine dlr %s busy %d freeit %d trimlist size now %d\n", __func__,
             d->id ? d->id : "", d->busy, (d->flags & DLR_FLAG_FREEIT) ? 1 : 0,
             dlr_list_size_locked(DLR_LIST_TRIM));
        // The hold is taken before the test, so a count of 1 means that nobody else has the
        // record. It is kept for records set aside too, and put_back_handled gives it back.
        d->busy++;
        if (d->busy > 1 || (d->flags & DLR_FLAG_FREEIT)) {
            DLOG(XLOG_DEBUG2, "%s: found busy dlr %s at %p keyword %s\n", __func__,
                 d->id ? d->id : "", (void *)d, d->keyword ? d->keyword : "");
            aside.push_back(d);
            dlr_unlock();
            continue;
        }
        // Marked while the lock is still held and released after it is dropped; the release is
        // what removes the record.
        d->flags |= DLR_FLAG_FREEIT;
        dlr_unlock();
        DLOG(XLOG_DEBUG2, "%s: trimlist removes dlr at %p id %s keyword %s\n", __func__, (void *)d,
             d->id ? d->id : "", d->keyword ? d->keyword : "");
        dlr_release(d);
    }
    put_back_handled(__func__, DLR_LIST_TRIM, aside);
    DLOG(XLOG_DEBUG2, "%s: done, trimlist size is now %d\n", __func__, list_sizes().trim);
}

// Works in three steps: removes records expired for over an hour, then reports those newly due,
// then trims to the size limit. Records in use are set aside in the first two steps and return to
// their list for a later run.
void dlr_expire_lists(void) {
    time_t now = xgetsecs2(__func__);
    std::vector<dlr_t *> aside;
    int removed = 0;
    dlr_lock();
    while (dlr_t *d = dlr_list_extractfirst_locked(DLR_LIST_EXPIRED)) {
        // The first record that is not old enough goes back and ends the loop, so those behind it
        // are not looked at in this run.
        if (!dlr_isancient(d, now)) {
            dlr_list_insert_locked(DLR_LIST_EXPIRED, d);
            break;
        }
        if (d->busy > 0 || (d->flags & DLR_FLAG_FREEIT)) {
            d->busy++;
            aside.push_back(d);
            continue;
        }
        dlr_remove_locked(d);  // gives up every shard
        removed++;
        // The lock was given up by the removal, so it is taken again before the next extraction
        // and for the unlock after the loop.
        dlr_lock();
    }
    dlr_unlock();
    put_back_handled(__func__, DLR_LIST_EXPIRED, aside);
    if (removed) DLOG(XLOG_DEBUG2, "%s: removed %d ancient records\n", __func__, removed);

    // Due records are only collected under the lock and expired after it is released, because
    // dlr_expire takes the lock itself and sends reports.
    std::vector<dlr_t *> due;
    dlr_lock();
    while (dlr_t *d = dlr_list_extractfirst_locked(DLR_LIST_EXPIRES)) {
        if (d->expires > now) {
            dlr_list_insert_locked(DLR_LIST_EXPIRES, d);
            break;
        }
        // Noted before this function adds its own hold below, which would otherwise make every
        // record look as if it were in use.
        bool held = d->busy > 0;
        if (!held && !(d->flags & DLR_FLAG_FREEIT) &&
            (d->flags & (DLR_FLAG_PASSED_ON | DLR_FLAG_EXPIRED)) != 0) {
            // Already reported (an intermediate report went on) or expired before a restart:
            // no second expiry report, but the record leaves with the other expired ones an
            // hour later, so that memory stays bounded by the expiry time.
            if (d->expired == 0) d->expired = now;
            dlr_list_insert_locked(DLR_LIST_EXPIRED, d);
            continue;
        }
        d->busy++;
        if (held || (d->flags & DLR_FLAG_FREEIT) != 0)
            aside.push_back(d);
        else
            due.push_back(d);
    }
    dlr_unlock();
    int expired = 0;
    for (dlr_t *d : due) dlr_doexpire(d, &expired);
    // Put back before the trim, which measures the expires list, but released only after it. The
    // extra hold makes dlr_trim treat these records as in use and leave them alone.
    put_back(DLR_LIST_EXPIRES, aside);
    if (expired) DLOG(XLOG_DEBUG2, "%s: expired %d records\n", __func__, expired);
    dlr_trim();
    for (dlr_t *d : aside) dlr_release(d);
}

void dlr_checkexpire(void) {
    ListSizes n = list_sizes();
    DLOG(n.any() ? 5 : 6, "%s: enter, trimlist size %d expires %d expired %d\n", __func__, n.trim,
         n.expires, n.expired);
    // Only the work on the lists depends on their having entries; the database and the unmatched
    // reports are looked after on every call.
    if (n.any()) dlr_expire_lists();
    dlr_db_expire();
    dlr_trim_unmatched();
    DLOG(XLOG_DEBUG2, "%s: done\n", __func__);
}

dlr_fileinfo_t *dlr_fileinfo_create(void) {
    return static_cast<dlr_fileinfo_t *>(zot_calloc(1, sizeof(dlr_fileinfo_t)));
}

// Frees the path, which is the entry's own copy. The directory pointer is borrowed and left alone.
void dlr_fileinfo_free(dlr_fileinfo_t *info) {
    if (!info) return;
    zot_free(info->path);
    zot_free(info);
}

// Refuses a record that expired more than a day ago: at a time of 200000, one with expires 113599
// is refused and 113600 passes. After that the size limit decides, and a count equal to the limit
// is already full. A negative limit lets all in.
int dlr_allow_load(dlr_t *dlr, time_t now) {
    if (!dlr) return 0;
    if (dlr->expires < now - 86400) return 0;
    dlr_settings_t s;
    dlr_settings_get(&s);
    if (s.dlrssize < 0) return 1;
    return dlr_count() < s.dlrssize ? 1 : 0;
}

// Takes over the record in either case: it is freed when its id is already known, and otherwise
// goes into the cache. The caller must not use it afterwards.
void dlr_cache_from_load(dlr_t *dlr) {
    if (!dlr) return;
    xlog(XLOG_FAC_DLR | XLOG_DEBUG2, "%s: saving loaded dlr `%s' at %p\n", __func__,
         dlr->id ? dlr->id : "", (void *)dlr);
    if (dlr_t *have = dlr->id ? dlr_extractbyid(dlr->id) : nullptr) {
        xlog(XLOG_FAC_DLR | XLOG_DEBUG2, "%s: already have dlr `%s' at %p\n", __func__, dlr->id,
             (void *)have);
        // The same record read from the other database: that copy must go when the record
        // goes, or it comes back at the next start.
        dlr_lock();
        have->flags |= dlr->flags & (DLR_FLAG_IN_TC | DLR_FLAG_IN_LEVELDB);
        dlr_unlock();
        // The lookup returned the known record held. The hold protects it while its flags are
        // changed and is given back here.
        dlr_release(have);
        dlr_free(dlr);
        return;
    }
    // The record came from storage, so it is marked as stored, and a hold count read along with it
    // means nothing in this process and is cleared.
    dlr->flags |= DLR_FLAG_STORED;
    dlr->busy = 0;
    dlr_cache(dlr);
}

// The path is copied, but dir is only pointed to and has to live until the file is loaded. The
// result is 0 without a path, 1 when the file was handled at once, and otherwise what periodic_log
// gives.
long dlr_load(const char *path, dirinfo_t *dir) {
    if (!path) return 0;
    dlr_fileinfo_t *info = dlr_fileinfo_create();
    info->path = xstrdup(path);
    info->dir = dir;
    // The flag is read and the entry queued under one hold of the lock, but a direct load runs
    // outside it, so that reading a file does not block others.
    bool now;
    {
        std::lock_guard<std::mutex> g(load_lock);
        now = import_done;
        if (!now) load_list.push_back(info);
    }
    // The spool loader runs after the import: a file it finds then is loaded at once
    // instead of waiting in a list that nobody reads any more.
    if (now) {
        load_one(info);
        return 1;
    }
    return periodic_log("stored DLR file name for loading", nullptr);
}

dlr_t *dlr_do_load(dlr_fileinfo_t *info) {
    if (!info || !info->path) return nullptr;
    xlog(XLOG_FAC_DLR | XLOG_DEBUG, "%s: loading from file %s\n", __func__, info->path);
    FILE *fp = fopen(info->path, "r");
    if (!fp) {
        xlog(XLOG_FAC_DLR | XLOG_DEBUG, "%s: could not open file %s\n", __func__, info->path);
        return nullptr;
    }
    // The id comes from the file name, not from the contents: the directory, a leading "dlr-" and
    // everything from the first dot are cut off, so "spool/dlr-A12.txt" gives "A12".
    dlr_t *dlr = dlr_create();
    const char *base = strrchr(info->path, '/');
    base = base ? base + 1 : info->path;
    if (strncmp(base, "dlr-", 4) == 0) base += 4;
    dlr->id = xstrdup(std::string(base, strcspn(base, ".")).c_str());
    dlr->filename = xstrdup(info->path);
    dlr->dirinfo = info->dir;
    std::string line;
    while (read_line(fp, line)) apply_line(dlr, line);
    fclose(fp);
    dlr_save(dlr);
    return dlr;
}

// Loads the database first and the queued legacy files after it. If the database fails, the result
// is -1 with the list and the flag untouched, so the files stay queued.
int dlr_import(int convert) {
    xlog(XLOG_FAC_DLR | XLOG_DEBUG, "%s: enter\n", __func__);
    if (dlr_db_loadall(convert ? 0 : 1) != 0) return -1;
    std::deque<dlr_fileinfo_t *> files;
    {
        std::lock_guard<std::mutex> g(load_lock);
        // Swapping under the lock empties the shared list and sets the flag in one step. A file
        // announced before that is in the local list, one announced later is loaded by dlr_load
        // itself, and none is missed or loaded twice.
        files.swap(load_list);
        import_done = true;
    }
    for (dlr_fileinfo_t *info : files) load_one(info);
    // The entries were freed by load_one, so the list now holds stale pointers, and only its being
    // empty or not may be asked.
    if (!files.empty()) periodic_log(nullptr, nullptr);
    xlog(XLOG_FAC_DLR | XLOG_INFO, "%s: done\n", __func__);
    return 0;
}

// Drops the files still queued without loading them; they stay on disk. Resetting the flag makes
// dlr_load queue again until the next import.
void dlr_load_clear(void) {
    std::lock_guard<std::mutex> g(load_lock);
    for (dlr_fileinfo_t *info : load_list) dlr_fileinfo_free(info);
    load_list.clear();
    import_done = false;
}

// The buffer must have room for 4096 bytes; it is also the result. Without a configured directory
// the path is "./dlrs.dat".
char *dlr_getfilename(char *buf) {
    snprintf(buf, 4096, "%s/%s", kuvdir ? kuvdir : ".", "dlrs.dat");
    return buf;
}

// Reads the old file in which each record is a run of lines starting with "!" and ended by a line
// that does not. For "!A1", "!100", "!200" and an empty line, the record A1 has created 100 and
// expires 200. The result is the number of records saved, 0 when the file cannot be opened.
int dlrs_load(void) {
    char path[4096];
    dlr_getfilename(path);
    FILE *fp = fopen(path, "r");
    if (!fp) return 0;
    std::string line;
    dlr_t *dlr = nullptr;
    int field = 0;  // fields of the current record read so far
    int loaded = 0;
    bool whole = true;
    auto finish = [&] {
        dlr_save(dlr);
        dlr = nullptr;
        loaded++;
    };
    while (read_line(fp, line)) {
        bool bang = !line.empty() && line[0] == '!';
        // The mark is cut off and at most 255 characters after it are kept.
        std::string value = bang ? line.substr(1, 255) : "";
        if (!dlr) {
            if (!bang) {
                // Not a record start: skip to the next line that is one, so that the records
                // after a damaged one are read too.
                if (whole)
                    xlog(XLOG_FAC_DLR | XLOG_ERROR, "%s: ignoring %s with old format: %s\n",
                         __func__, path, line.c_str());
                // Also limits the message above to the first such line. A second separator in a
                // row gets here too, as no record is open then, and so the file is kept aside.
                whole = false;
                continue;
            }
            dlr = dlr_create();
            dlr->id = xstrdup(value.c_str());
            field = 1;
            xlog(XLOG_FAC_DLR | XLOG_DEBUG, "%s: reading dlr with id %s\n", __func__, dlr->id);
            continue;
        }
        if (!bang) {
            // A separator ends a record however many fields it had, so one with fewer than ten is
            // saved, its other members left as dlr_create set them.
            finish();
            continue;
        }
        long long n = 0;
        // The position alone says what a line means. The id was field 1, so the first line after
        // it arrives here as 2. A number that cannot be read becomes 0, unlike in the spool files,
        // where the member keeps its value.
        switch (++field) {
            case 2:
                dlr->created = dlr_parseint(value.c_str(), &n) ? time_t(n) : 0;
                break;
            case 3:
                dlr->expires = dlr_parseint(value.c_str(), &n) ? time_t(n) : 0;
                break;
            case 4:
                set_text(&dlr->destaddr, value.c_str());
                break;
            case 5:
                set_text(&dlr->keyword, value.c_str());
                dlr_set_keyword_without_0(dlr);
                break;
            case 6:
                set_text(&dlr->keywordin, value.c_str());
                break;
            case 7:
                set_text(&dlr->connectorname, value.c_str());
                break;
            case 8:
                set_text(&dlr->route, value.c_str());
                break;
            case 9:
                set_text(&dlr->xusername, value.c_str());
                break;
            case 10:
                dlr->flags = dlr_parseint(value.c_str(), &n) ? int32_t(n) : 0;
                break;
            default:
                break;  // further lines are skipped
        }
    }
    if (dlr) {
        // Without a closing separator, only the count can tell a complete record from a cut one:
        // with all ten fields it is saved, with nine or fewer it is discarded.
        if (field >= 10) {
            finish();
        } else {
            dlr_free(dlr);  // cut short by the end of the file
            whole = false;
        }
    }
    fclose(fp);
    // The file leaves its old name either way, so that the next start does not read the same
    // records again.
    if (whole) {
        unlink(path);
    } else {
        std::string aside = std::string(path) + ".broken";
        if (rename(path, aside.c_str()) == 0)
            xlog(XLOG_FAC_DLR | XLOG_ERROR, "%s: %s could not be read whole, kept as %s\n",
                 __func__, path, aside.c_str());
        else
            xlog(XLOG_FAC_DLR | XLOG_ERROR, "%s: could not rename %s: %s\n", __func__, path,
                 strerror(errno));
    }
    return loaded;
}

void dlr_export(FILE *fp) {
    DLOG(XLOG_INFO, "%s: enter\n", __func__);
    if (fp) dlr_foreach(export_visit, fp);
    DLOG(XLOG_INFO, "%s: done\n", __func__);
}

// Appends one record as a block of tags without clearing the buffer first. Some tags differ from
// the names that apply_line knows: connectorname and donets here are "connector" and "done" in a
// spool file.
void dlr_export_one(vbuf_t *out, const dlr_t *dlr) {
    if (!out || !dlr) return;
    vbuf_append(out, "<dlr>\n");
    persist_appendxml_string(out, "id", dlr->id);
    persist_appendxml_int(out, "status", dlr->status);
    persist_appendxml_int(out, "flags", dlr->flags);
    persist_appendxml_time(out, "created", dlr->created);
    persist_appendxml_time(out, "expires", dlr->expires);
    persist_appendxml_time(out, "expired", dlr->expired);
    persist_appendxml_time(out, "submitted", dlr->submitted);
    persist_appendxml_time(out, "donets", dlr->donets);
    persist_appendxml_string(out, "sourceaddr", dlr->sourceaddr);
    append_typed_address(out, "sourceaddr", dlr->sourceaddrin);
    persist_appendxml_string(out, "destaddr", dlr->destaddr);
    append_typed_address(out, "destaddr", dlr->destaddrin);
    persist_appendxml_string(out, "keyword", dlr->keyword);
    persist_appendxml_string(out, "keywordin", dlr->keywordin);
    persist_appendxml_string(out, "connectorname", dlr->connectorname);
    persist_appendxml_string(out, "route", dlr->route);
    persist_appendxml_string(out, "xusername", dlr->xusername);
    persist_appendxml_string(out, "dlraddress", dlr->dlraddress);
    persist_appendxml_string(out, "dlrpid", dlr->dlrpid);
    persist_appendxml_string(out, "pluginarg", dlr->pluginarg);
    vbuf_append(out, "</dlr>\n");
}

}  // extern "C"
