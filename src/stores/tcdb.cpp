#include "stores/tcdb.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <mutex>
#include <string>
#include <unordered_map>

#include "foundation/dynconf3.h"
#include "foundation/log.h"
#include "foundation/memory.h"
#include "foundation/util.h"
#include "stores/storehealth.h"

namespace {

// The library's log of an unfinished transaction, beside its file.
const char WAL_SUFFIX[] = ".wal";
// The fresh file a store is rebuilt into before it replaces the store's own.
const char REBUILD_SUFFIX[] = "-rebuild";

void build_path(const char *name, const char *suffix, vbuf_t *out) {
    vbuf_init(out);
    if (spooldir && *spooldir) {
        vbuf_append(out, spooldir);
        vbuf_appendbyte(out, '/');
    }
    vbuf_append(out, name);
    vbuf_append(out, suffix);
}

struct PathBuf {
    vbuf_t v;
    PathBuf() { vbuf_init0(&v); }
    ~PathBuf() { vbuf_freeptr(&v); }
    const char *str() const { return vbuf_tostring(&v); }
};

// A failed open either left no trace (missing file) or must not touch the file at all
// unless the library has told us that its contents are not a database it can use.
void handle_open_failure(const char *func, const char *kind, const char *path, int ecode,
                         bool may_move) {
    xlog(XLOG_ERROR, "%s: could not open %s database, path=%s, error code %d\n", func, kind, path,
         ecode);
    if (!may_move) return;
    if (tc_ecode_is_damage(ecode))
        tc_move(path);
    else
        xlog(XLOG_WARNING, "%s: `%s' left in place, the error (%s) does not say it is damaged\n",
             func, path, tcerrmsg(ecode));
}

// The system's error behind this thread's last failed change (0: none known).
thread_local int fault_errno;

// Codes that say the change had nothing to do (no such record, a record kept), not that the
// file could not be written.
bool is_fault(int ecode) {
    return ecode != TCESUCCESS && ecode != TCENOREC && ecode != TCEKEEP;
}

// Whether the file is as long as the library believes: it takes a failed write of a record
// at the file's end for a good one (it compares the write's result, -1, as an unsigned size)
// and counts the record in, so a record the disk could not take shows only here.
bool file_whole(TCHDB *db) {
    struct stat st;
    if (db->fd < 0 || fstat(db->fd, &st) != 0) return true;
    return uint64_t(st.st_size) >= db->fsiz;
}

// Paths of handles whose reopening failed: they are closed and no longer know their path.
std::mutex lost_lock;
std::unordered_map<const void *, std::string> lost_paths;

std::string path_of(const void *db, const char *open_path) {
    if (open_path) return open_path;
    std::lock_guard<std::mutex> g(lost_lock);
    auto it = lost_paths.find(db);
    return it == lost_paths.end() ? std::string() : it->second;
}

void set_lost(const void *db, const std::string &path, bool lost) {
    std::lock_guard<std::mutex> g(lost_lock);
    if (lost)
        lost_paths[db] = path;
    else
        lost_paths.erase(db);
}

void back_mapping(const char *name, TCHDB *db);
bool reserve_log(TCHDB *db);
void log_not_reserved(const char *func);

// Closes a handle the library holds for broken and opens its file again. The close clears
// the file's "open" mark (a clean close: its log is not played at the next open) and rolls
// back a transaction left open, so the log left beside it is stale and goes; the next
// transaction makes a new one. The handle stays the same object, so its store's pointer
// stays good. A handle that could not be opened again stays closed and is tried again at
// its next change.
void reopen_hdb(TCHDB *db) {
    std::string path = path_of(db, db->fd >= 0 ? db->path : nullptr);
    if (path.empty()) return;
    if (db->fd >= 0) tchdbclose(db);
    unlink((path + WAL_SUFFIX).c_str());
    bool ok = tchdbopen(db, path.c_str(), HDBOWRITER);
    set_lost(db, path, !ok);
    if (ok) back_mapping(path.c_str(), db);
}

void reopen_bdb(TCBDB *db) {
    std::string path = path_of(db, db->open ? db->hdb->path : nullptr);
    if (path.empty()) return;
    if (db->open) tcbdbclose(db);
    unlink((path + WAL_SUFFIX).c_str());
    bool ok = tcbdbopen(db, path.c_str(), BDBOWRITER);
    set_lost(db, path, !ok);
    if (ok) back_mapping(path.c_str(), db->hdb);
}

// Rolls back a B+tree transaction. The tree's own rollback writes its changed cached pages
// into the hash file and ends the file's transaction without undoing anything, and it keeps
// pages it wrote before the commit in its cache. Here the file is put back from its log, and
// the tree is closed (refused every write, so that its cache goes without being written) and
// opened again, with its state from the file.
void rollback_bdb(TCBDB *db) {
    TCHDB *hdb = db->hdb;
    std::string path = hdb->path ? hdb->path : "";
    if (hdb->tran) tchdbtranabort(hdb);
    uint32_t omode = hdb->omode;
    hdb->omode &= ~uint32_t(HDBOWRITER);
    tcbdbclose(db);
    hdb->omode = omode;
    // A file closed as a reader leaves its writer's free-block pool to the caller.
    free(hdb->fbpool);
    hdb->fbpool = nullptr;
    if (path.empty()) return;
    unlink((path + WAL_SUFFIX).c_str());
    bool ok = tcbdbopen(db, path.c_str(), BDBOWRITER);
    set_lost(db, path, !ok);
    if (ok) back_mapping(path.c_str(), db->hdb);
}

}  // namespace

extern "C" {

void tc_getdbpath(const char *name, vbuf_t *out) {
    build_path(name, ".hdb", out);
}
void tc_getdbpath_b(const char *name, vbuf_t *out) {
    build_path(name, ".bdb", out);
}

int tc_ecode_is_damage(int ecode) {
    switch (ecode) {
        case TCEMETA:   // header or meta data not of a database
        case TCERHEAD:  // header cannot be read: the file is shorter than a header
            return 1;
        default:
            return 0;
    }
}

int tc_move(const char *path) {
    PathBuf to;
    vbuf_append(&to.v, path);
    vbuf_append(&to.v, ".broken");
    xlog(XLOG_WARNING, "%s: moving `%s' to `%s'\n", __func__, path, to.str());
    if (rename(path, to.str()) != 0) {
        xlog(XLOG_ERROR, "%s: could not move `%s' to `%s': %s\n", __func__, path, to.str(),
             strerror(errno));
        return -1;
    }
    // Left behind, the log would be played into the next file made at path.
    std::string wal = std::string(path) + WAL_SUFFIX;
    if (rename(wal.c_str(), (std::string(to.str()) + WAL_SUFFIX).c_str()) != 0 && errno != ENOENT)
        xlog(XLOG_ERROR, "%s: could not move `%s': %s\n", __func__, wal.c_str(), strerror(errno));
    return 0;
}

void tc_unlink(const char *path) {
    unlink(path);
    unlink((std::string(path) + WAL_SUFFIX).c_str());
}

const char *tc_errmsg(int ecode) {
    thread_local std::string text;
    text = ecode ? tcerrmsg(ecode) : "error";
    if (fault_errno) {
        text += ": ";
        text += strerror(fault_errno);
    }
    return text.c_str();
}

}  // extern "C"

void tc_change_begin(TCHDB *db) {
    // The library keeps its error code per thread and stops setting it once a handle is in
    // its fatal state: cleared here, a code read after the change is the change's own.
    if (!db->fatal) tchdbsetecode(db, TCESUCCESS, __FILE__, __LINE__, __func__);
    fault_errno = 0;
    errno = 0;
}

bool tc_unprotected_end(TCHDB *db, const char *func, bool ok, int *ecode) {
    int err = errno;
    int code = 0;
    if (ok && !file_whole(db)) {
        ok = false;
        code = TCEWRITE;
    }
    if (ok) return true;
    if (!code) code = tchdbecode(db);
    fault_errno = err;
    *ecode = code;
    if (is_fault(code)) store_health_failed(func, tc_errmsg(code));
    return false;
}

bool tc_remove_record(TCHDB *db, const char *func, const void *key, int ksiz, int *ecode) {
    auto out = [&] { return tchdbout(db, key, ksiz) || tchdbecode(db) == TCENOREC; };
    if (tc_atomic(db, func, ecode, out)) return true;
    if (!is_fault(*ecode)) return false;
    // The transaction's log could not be written: the removal goes in without it.
    if (db->fatal) reopen_hdb(db);
    if (db->fd < 0) return false;
    tc_change_begin(db);
    return tc_unprotected_end(db, func, out(), ecode);
}

extern "C" {

int tc_tran_begin(TCHDB *db, const char *func) {
    if (db->fatal || db->fd < 0) reopen_hdb(db);
    tc_change_begin(db);
    if (db->fd >= 0 && tchdbtranbegin(db)) {
        if (reserve_log(db)) return 1;
        tchdbtranabort(db);
        log_not_reserved(func);
        return 0;
    }
    fault_errno = errno;
    int code = tchdbecode(db);
    std::string why = std::string("could not begin a transaction: ") + tc_errmsg(code);
    store_health_failed(func, why.c_str());
    return 0;
}

int tc_tran_begin_b(TCBDB *db, const char *func) {
    if (db->hdb->fatal || !db->open) reopen_bdb(db);
    tc_change_begin(db->hdb);
    if (db->open && tcbdbtranbegin(db)) {
        if (reserve_log(db->hdb)) return 1;
        tcbdbtranabort(db);  // nothing changed yet: the tree's cache holds no change to undo
        log_not_reserved(func);
        return 0;
    }
    fault_errno = errno;
    int code = tcbdbecode(db);
    std::string why = std::string("could not begin a transaction: ") + tc_errmsg(code);
    store_health_failed(func, why.c_str());
    return 0;
}

int tc_tran_end(TCHDB *db, const char *func, int ok, int *ecode) {
    int err = errno, code = 0;
    if (ok && !file_whole(db)) {
        ok = 0;
        code = TCEWRITE;
    }
    if (!ok) {
        if (!code) code = tchdbecode(db);
        tchdbtranabort(db);
        fault_errno = err;
        if (ecode) *ecode = code;
        if (is_fault(code)) store_health_failed(func, tc_errmsg(code));
        return 0;
    }
    if (tchdbtrancommit(db)) {
        store_health_ok();
        return 1;
    }
    fault_errno = errno;
    code = tchdbecode(db);
    // A handle in its fatal state refuses the commit and keeps the transaction open: rolled
    // back, the file holds none of it.
    if (db->tran) tchdbtranabort(db);
    if (ecode) *ecode = code;
    store_health_failed(func, tc_errmsg(code));
    return 0;
}

int tc_tran_end_b(TCBDB *db, const char *func, int ok, int *ecode) {
    int err = errno, code = 0;
    // The cached pages are written before the commit, so that a write of them the library
    // missed can still be rolled back.
    if (ok) {
        errno = 0;
        bool synced = tcbdbmemsync(db, false);
        if (errno) err = errno;
        if (!synced) {
            ok = 0;
        } else if (!file_whole(db->hdb)) {
            ok = 0;
            code = TCEWRITE;
        }
    }
    if (!ok) {
        if (!code) code = tcbdbecode(db);
        rollback_bdb(db);
        fault_errno = err;
        if (ecode) *ecode = code;
        if (is_fault(code)) store_health_failed(func, tc_errmsg(code));
        return 0;
    }
    if (tcbdbtrancommit(db)) {
        store_health_ok();
        return 1;
    }
    fault_errno = errno;
    code = tcbdbecode(db);
    if (ecode) *ecode = code;
    store_health_failed(func, tc_errmsg(code));
    return 0;
}

}  // extern "C"

namespace {

// The room a transaction's log may take, reserved (beyond the log's end, which stays where it
// is) as the transaction begins while its disk has less than kLowRoom free.
constexpr off_t kLogReserve = off_t(1) << 20;
constexpr unsigned long long kLowRoom = 64ULL << 20;

// Reserves room for the log of the transaction just begun; false (errno set) when the disk has
// none. The library changes its bucket array through its mapping even when it could not write
// that change's undo record to the log: on a full disk, an aborted transaction would then leave
// a bucket naming a record the abort removed, and every later change that meets that bucket
// fails with a read error, long after the disk has room again. With the room reserved, the log
// takes every undo record of a change (up to the reserve), and a transaction that cannot have
// it does not begin. A disk with room to spare needs no reserve (the commit gives it back, so
// it would be taken again for every change).
bool reserve_log(TCHDB *db) {
    if (db->walfd < 0) return true;
    struct statvfs vfs;
    if (fstatvfs(db->walfd, &vfs) == 0 &&
        (unsigned long long)vfs.f_bavail * vfs.f_frsize >= kLowRoom)
        return true;
    if (fallocate(db->walfd, FALLOC_FL_KEEP_SIZE, 0, kLogReserve) == 0) {
        errno = 0;
        return true;
    }
    // A file system that cannot reserve gets the library's own behaviour.
    if (errno == EOPNOTSUPP || errno == ENOSYS) {
        errno = 0;
        return true;
    }
    return false;
}

void log_not_reserved(const char *func) {
    fault_errno = errno;
    std::string why = std::string("could not reserve room for the transaction log: ") +
                      strerror(fault_errno);
    store_health_failed(func, why.c_str());
}

// Tokyo Cabinet writes a file's first part through a shared mapping: on a full disk, a write to
// a page of it that the file has no block for yet ends the process (SIGBUS) instead of failing.
// So only what must be mapped (the header and the bucket array) is, unless a store asks for
// more, and that part is given its blocks as the file opens; records go through write(), whose
// failures the transactions catch (file_whole).
void back_mapping(const char *name, TCHDB *db) {
    if (!db || db->fd < 0 || db->msiz == 0) return;
    int rc = posix_fallocate(db->fd, 0, off_t(db->msiz));
    if (rc != 0 && rc != EOPNOTSUPP && rc != EINVAL)
        xlog(XLOG_WARNING, "%s: could not reserve the %llu mapped bytes of %s: %s\n", __func__,
             (unsigned long long)db->msiz, name, strerror(rc));
}

}  // namespace

extern "C" {

int tc_init2(const char *name, TCHDB **out, int64_t size, int flags) {
    PathBuf path;
    tc_getdbpath(name, &path.v);
    xlog(XLOG_DEBUG, "%s: open %s\n", __func__, path.str());
    if (out) *out = nullptr;
    TCHDB *db = tchdbnew();
    if (!tchdbsetmutex(db)) {
        tchdbdel(db);
        xlog(XLOG_ERROR, "%s: could not set %s database for multi threading\n", __func__, name);
        return -1;
    }
    if (!tchdbtune(db, 1048576, -1, -1, HDBTLARGE))
        xlog(XLOG_ERROR, "%s: could not tune %s database\n", __func__, name);
    tchdbsetxmsiz(db, size > 0 ? size : 0);
    tchdbsetdfunit(db, 256);
    int omode = HDBOWRITER | ((flags & TC_INIT_EXISTING) ? 0 : HDBOCREAT);
    if (tchdbopen(db, path.str(), omode)) {
        back_mapping(name, db);
        if (out)
            *out = db;
        else {
            tchdbclose(db);
            tchdbdel(db);
        }
        return 0;
    }
    int ecode = tchdbecode(db);
    tchdbdel(db);
    if ((flags & TC_INIT_EXISTING) && ecode == TCENOFILE) return 0;
    handle_open_failure(__func__, name, path.str(), ecode, !(flags & TC_INIT_KEEP));
    return -1;
}

int tc_init(const char *name, TCHDB **out, int64_t size) {
    return tc_init2(name, out, size, 0);
}

int tc_init_b(const char *name, TCBDB **out, int64_t size, TCCMP cmp, int flags) {
    PathBuf path;
    tc_getdbpath_b(name, &path.v);
    xlog(XLOG_DEBUG, "%s: open %s\n", __func__, path.str());
    if (out) *out = nullptr;
    TCBDB *db = tcbdbnew();
    if (!tcbdbsetmutex(db)) {
        tcbdbdel(db);
        xlog(XLOG_ERROR, "%s: could not set %s database for multi threading\n", __func__, name);
        return -1;
    }
    if (!tcbdbtune(db, 0, 0, 1048576, -1, -1, BDBTLARGE))
        xlog(XLOG_ERROR, "%s: could not tune %s database\n", __func__, name);
    tcbdbsetxmsiz(db, size > 0 ? size : 0);
    tcbdbsetdfunit(db, 256);
    if (cmp && !tcbdbsetcmpfunc(db, cmp, nullptr)) {
        tcbdbdel(db);
        xlog(XLOG_ERROR, "%s: could not set compare function for database %s\n", __func__, name);
        return -1;
    }
    int omode = BDBOWRITER | ((flags & TC_INIT_EXISTING) ? 0 : BDBOCREAT);
    if (tcbdbopen(db, path.str(), omode)) {
        back_mapping(name, db->hdb);
        if (out)
            *out = db;
        else {
            tcbdbclose(db);
            tcbdbdel(db);
        }
        return 0;
    }
    int ecode = tcbdbecode(db);
    tcbdbdel(db);
    if ((flags & TC_INIT_EXISTING) && ecode == TCENOFILE) return 0;
    handle_open_failure(__func__, name, path.str(), ecode, true);
    return -1;
}

int tc_open(const char *name, TCHDB **out) {
    char path[4096];
    int n = snprintf(path, sizeof path, "%s/%s.hdb", spooldir ? spooldir : ".", name);
    *out = nullptr;
    if (n < 0 || n >= (int)sizeof path) return -1;
    TCHDB *db = tchdbnew();
    if (!tchdbopen(db, path, HDBOWRITER)) {
        xlog(XLOG_ERROR, "%s: could not open %s database, path=%s, error code %d\n", __func__, name,
             path, tchdbecode(db));
        tchdbdel(db);
        return -1;
    }
    *out = db;
    return 0;
}

void tc_close(TCHDB *db) {
    if (!db) return;
    set_lost(db, "", false);
    tchdbclose(db);
    tchdbdel(db);
}

void tc_close_b(TCBDB *db) {
    if (!db) return;
    set_lost(db, "", false);
    tcbdbclose(db);
    tcbdbdel(db);
}

void tc_remove(const char *name) {
    PathBuf path;
    tc_getdbpath(name, &path.v);
    xlog(XLOG_DEBUG, "%s: removing `%s'\n", __func__, path.str());
    tc_unlink(path.str());
}

int tc_store_open(const char *name, TCHDB **db, mutex_t **lock, int64_t size, int flags) {
    if (!*lock) *lock = mutex_create();
    mutex_lock(*lock);
    int rc = *db ? 0 : tc_init2(name, db, size, flags);
    mutex_unlock(*lock);
    return rc;
}

void tc_store_close(TCHDB **db, mutex_t **lock) {
    tc_close(*db);
    *db = nullptr;
    mutex_destroy(*lock);
    *lock = nullptr;
}

void tc_close_and_remove_empty(TCHDB **db, mutex_t **lock, const char *name) {
    if (!db || !*db) return;
    mutex_t *l = lock ? *lock : nullptr;
    // The handle is tested again under the lock, which is left alive: another thread may be
    // about to take it for a lookup in the same file, and finds the file closed instead.
    mutex_lock(l);
    bool emptied = *db && tchdbrnum(*db) == 0;
    if (emptied) {
        tc_close(*db);
        *db = nullptr;
    }
    mutex_unlock(l);
    if (emptied) tc_remove(name);
}

void tc_close_and_remove_empty_b(TCBDB **db, mutex_t **lock, const char *name) {
    if (!db || !*db) return;
    mutex_t *l = lock ? *lock : nullptr;
    mutex_lock(l);
    bool emptied = *db && tcbdbrnum(*db) == 0;
    if (emptied) {
        tc_close_b(*db);
        *db = nullptr;
    }
    mutex_unlock(l);
    if (!emptied) return;
    PathBuf path;
    tc_getdbpath_b(name, &path.v);
    xlog(XLOG_DEBUG, "%s: removing `%s'\n", __func__, path.str());
    tc_unlink(path.str());
}

int tc_recreate(const char *name, TCHDB **db) {
    xlog(XLOG_INFO, "%s: one or more records were corrupt or had expired, recreating `%s'\n",
         __func__, name);
    tc_close(*db);
    *db = nullptr;
    PathBuf path;
    tc_getdbpath(name, &path.v);
    tc_unlink(path.str());
    return tc_init(name, db, -1);
}

int tc_rebuild_begin(const char *name, TCHDB **db) {
    // Named for tc_recreate: tests/stores/tcdb.cpp matches this text.
    xlog(XLOG_INFO, "%s: one or more records were corrupt or had expired, recreating `%s'\n",
         "tc_recreate", name);
    tc_close(*db);
    *db = nullptr;
    std::string rebuild = std::string(name) + REBUILD_SUFFIX;
    PathBuf path;
    tc_getdbpath(rebuild.c_str(), &path.v);
    // What a rebuild cut short wrote may be older than the store's file now.
    tc_unlink(path.str());
    if (tc_init(rebuild.c_str(), db, -1) == 0 && *db) return 0;
    *db = nullptr;
    xlog(XLOG_ERROR, "%s: could not open `%s', `%s' left as it was\n", __func__, path.str(), name);
    tc_init(name, db, -1);
    return -1;
}

int tc_rebuild_end(const char *name, TCHDB **db, int ok) {
    tc_close(*db);
    *db = nullptr;
    PathBuf from, to;
    tc_getdbpath((std::string(name) + REBUILD_SUFFIX).c_str(), &from.v);
    tc_getdbpath(name, &to.v);
    std::string from_wal = std::string(from.str()) + WAL_SUFFIX;
    // A log still beside the closed rebuild means the library could not finish writing it.
    if (ok && access(from_wal.c_str(), F_OK) == 0) {
        xlog(XLOG_ERROR, "%s: `%s' was not closed cleanly\n", __func__, from.str());
        ok = 0;
    }
    if (ok) {
        // A log beside the old file would be played into the rebuilt one at its next open.
        unlink((std::string(to.str()) + WAL_SUFFIX).c_str());
        if (rename(from.str(), to.str()) != 0) {
            xlog(XLOG_ERROR, "%s: could not rename `%s' to `%s': %s\n", __func__, from.str(),
                 to.str(), strerror(errno));
            ok = 0;
        }
    }
    if (!ok) tc_unlink(from.str());
    if (tc_init(name, db, -1) != 0 || !*db) {
        *db = nullptr;
        return -1;
    }
    return ok ? 0 : -1;
}

/* Maps. */

map_t *map_create(maptype_t type) {
    map_t *m = static_cast<map_t *>(zot_calloc(1, sizeof(map_t)));
    m->maptype = type;
    m->map = tcmapnew();
    return m;
}

void map_free(map_t *map) {
    if (!map) return;
    tcmapclear(map->map);
    tcmapdel(map->map);
    zot_free(map);
}

void map_add(map_t *map, int key, int value) {
    if (!map) return;
    int32_t k = key, v = value;
    tcmapput(map->map, &k, sizeof k, &v, sizeof v);
}

void map_add2(map_t *map, int key, int value1, int value2) {
    if (!map) return;
    int32_t k = key, v[2] = {value1, value2};
    tcmapput(map->map, &k, sizeof k, v, sizeof v);
}

void map_add_string(map_t *map, int key, const char *text) {
    if (!map) return;
    int32_t k = key;
    if (!text) text = "";
    tcmapput(map->map, &k, sizeof k, text, (int)strlen(text));
}

void map_add_int_string(map_t *map, int key, int value, const char *text) {
    if (!map) return;
    int32_t k = key, v = value;
    int tl = text ? (int)strlen(text) : 0;
    char *buf = static_cast<char *>(zot_malloc(sizeof v + tl + 1));
    memcpy(buf, &v, sizeof v);
    if (tl) memcpy(buf + sizeof v, text, tl);
    tcmapput(map->map, &k, sizeof k, buf, (int)sizeof v + tl);
    zot_free(buf);
}

int map_get(map_t *map, int key, int defval) {
    if (!map) return defval;
    int32_t k = key, v;
    int sz = 0;
    const void *p = tcmapget(map->map, &k, sizeof k, &sz);
    if (!p || sz < (int)sizeof v) return defval;
    memcpy(&v, p, sizeof v);
    return v;
}

int map_get_values(map_t *map, int key, int *value1, int *value2) {
    if (!map) return 0;
    int32_t k = key;
    int sz = 0;
    const char *p = static_cast<const char *>(tcmapget(map->map, &k, sizeof k, &sz));
    if (!p) return 0;
    int32_t v[2] = {0, 0};
    memcpy(v, p, sz < (int)sizeof v ? (size_t)sz : sizeof v);
    if (value1) *value1 = v[0];
    if (value2) *value2 = v[1];
    return 1;
}

int map_get_string(map_t *map, int key, vbuf_t *out) {
    if (!map) return 0;
    int32_t k = key;
    int sz = 0;
    const char *p = static_cast<const char *>(tcmapget(map->map, &k, sizeof k, &sz));
    if (!p) return 0;
    vbuf_append2(out, p, sz);
    return 1;
}

int map_get_int_string(map_t *map, int key, int defval, vbuf_t *out) {
    if (!map) return defval;
    int32_t k = key, v;
    int sz = 0;
    const char *p = static_cast<const char *>(tcmapget(map->map, &k, sizeof k, &sz));
    if (!p || sz < (int)sizeof v) return defval;
    memcpy(&v, p, sizeof v);
    vbuf_init(out);
    if (sz > (int)sizeof v) vbuf_append2(out, p + sizeof v, sz - (int)sizeof v);
    return v;
}

int map_reader(void *arg, vbuf_t *line) {
    map_t *map = static_cast<map_t *>(arg);
    const char *s = vbuf_tostring(line);
    int key = 0, v1 = 0, v2 = 0, n = 0;
    switch (map->maptype) {
        case MAP_INT:
            n = sscanf(s, "%d %d", &key, &v1);
            if (n < 2) return -1;
            xlog(XLOG_DEBUG2, "%s: n=%d key=%d value=%d\n", __func__, n, key, v1);
            map_add(map, key, v1);
            return 0;
        case MAP_INT_INT:
            n = sscanf(s, "%d %d %d", &key, &v1, &v2);
            if (n < 2) return -1;
            if (n < 3) v2 = 0;
            xlog(XLOG_DEBUG2, "%s: n=%d key=%d value=%d value2=%d\n", __func__, n, key, v1, v2);
            map_add2(map, key, v1, v2);
            return 0;
        case MAP_STRING: {
            int off = 0;
            n = sscanf(s, "%d %n", &key, &off);
            if (n < 1 || off <= 0 || s[off] == '\0') return -1;
            xlog(XLOG_DEBUG2, "%s: n=%d key=%d value=`%s'\n", __func__, 2, key, s + off);
            map_add_string(map, key, s + off);
            return 0;
        }
        case MAP_INT_STRING: {
            int off = 0;
            n = sscanf(s, "%d %d%n", &key, &v1, &off);
            if (n < 2) return -1;
            const char *rest = s + off;
            while (*rest == ' ' || *rest == '\t') rest++;
            xlog(XLOG_DEBUG2, "%s: n=%d key=%d value=%d string=`%s'\n", __func__, *rest ? 3 : 2,
                 key, v1, rest);
            map_add_int_string(map, key, v1, rest);
            return 0;
        }
    }
    return -1;
}

int map_read(map_t *map, const char *filename) {
    if (!map) return -1;
    return config_read(filename, map, map_reader);
}

void tcmap_foreach(TCMAP *map, void (*func)(void *value, void *arg), void *arg) {
    if (!map || !func) return;
    tcmapiterinit(map);
    int ksz = 0;
    const char *k;
    while ((k = static_cast<const char *>(tcmapiternext(map, &ksz)))) {
        int vsz = 0;
        const void *v = tcmapiterval(k, &vsz);
        void *p = nullptr;
        if (v && vsz == (int)sizeof p) memcpy(&p, v, sizeof p);
        func(p, arg);
    }
}

void tcmap_foreach_ro(TCMAP *map, void (*func)(void *value, void *arg), void *arg) {
    tcmap_foreach(map, func, arg);
}

}  // extern "C"
