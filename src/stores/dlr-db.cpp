// The delivery-report store's dispatcher: each operation goes to the slot that the selected
// back-end installed; an empty slot does nothing.
#include "stores/dlr-db.h"

#include "messages/dlr-expire.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/log.h"
#include "foundation/memory.h"
#include "foundation/periodic.h"
#include "foundation/util.h"
#include "messages/dlr-log.h"
#include "stores/ldb.h"
#include "stores/record.h"
#include "stores/storehealth.h"
#include "stores/tcdb.h"

namespace {

TCHDB *hdb = nullptr;
mutex_t *dblock = nullptr;
ldb_t *ldb = nullptr;

void log_progress(int loaded, int skipped) {
    char suffix[64];
    snprintf(suffix, sizeof suffix, ", %d loaded %d skipped", loaded, skipped);
    periodic_log("loading DLRs from the database", suffix);
}

int rewrite_one(dlr_t *dlr, void *) {
    dlr_tc_save(dlr);
    return 1;
}

struct PackBuffer {
    vbuf_t buf;
    PackBuffer() { vbuf_init3(&buf, 1024, 1024); }
    ~PackBuffer() { vbuf_freeptr(&buf); }
    PackBuffer(const PackBuffer &) = delete;
    PackBuffer &operator=(const PackBuffer &) = delete;
};

}  // namespace

extern "C" {

/* ---- Tokyo Cabinet ---- */

int dlr_tc_init2(int flags) {
    int rc = tc_store_open("dlr", &hdb, &dblock, -1, flags);
    return rc != 0 && !(flags & TC_INIT_EXISTING) ? -1 : 0;
}

int dlr_tc_init(void) {
    return dlr_tc_init2(0);
}

void dlr_tc_shutdown(void) {
    tc_store_close(&hdb, &dblock);
}

/* A failed put is reported (-1): the record keeps its flag 0x800 and the next last release
 * writes it again, instead of counting as stored. */
int dlr_tc_save(dlr_t *dlr) {
    if (!dblock || !dlr || !dlr->id) return 0;
    DLOG(XLOG_DEBUG, "%s: enter id %s\n", __func__, dlr->id);
    vbuf_t buf;
    vbuf_init3(&buf, 1024, 1024);
    storage_pack_dlr(&buf, dlr);
    bool ok;
    {
        mutex_guard_t g(dblock);
        if (!hdb) {
            vbuf_freeptr(&buf);
            return 0;
        }
        int ec = 0;
        ok = tc_atomic_only(hdb, __func__, &ec, [&] {
            return tchdbput(hdb, dlr->id, (int)strlen(dlr->id), buf.ptr, (int)buf.len);
        });
        if (!ok) {
            // Once per failing state is the store's own line; each record is no news.
            DLOG(store_health_failing() ? XLOG_DEBUG : XLOG_ERROR,
                 "%s: could not save dlr %s: error %d: %s\n", __func__, dlr->id, ec, tc_errmsg(ec));
        }
    }
    vbuf_freeptr(&buf);
    if (!ok) return -1;
    dlr->flags |= DLR_FLAG_IN_TC;
    return 0;
}

int dlr_tc_remove(dlr_t *dlr) {
    if (!dblock || !dlr || !(dlr->flags & DLR_FLAG_IN_TC) || !dlr->id) return 0;
    mutex_guard_t g(dblock);
    if (!hdb) return 0;
    DLOG(XLOG_DEBUG, "%s: enter id %s\n", __func__, dlr->id);
    int ec = 0;
    if (!tc_remove_record(hdb, __func__, dlr->id, (int)strlen(dlr->id), &ec)) {
        if (ec != TCENOREC) {
            DLOG(store_health_failing() ? XLOG_DEBUG : XLOG_ERROR,
                 "%s: could not remove dlr %s: error %d: %s\n", __func__, dlr->id, ec,
                 tc_errmsg(ec));
            return -1;
        }
    }
    return 0;
}

// Savers and removers of other threads may be on their way to dblock: the file goes, the
// lock stays until the shutdown, and they find the handle gone under it.
void dlr_tc_remove_if_empty(void) {
    if (!dblock) return;
    bool empty = false;
    {
        mutex_guard_t g(dblock);
        if (hdb && tchdbrnum(hdb) == 0) {
            tc_close(hdb);
            hdb = nullptr;
            empty = true;
        }
    }
    if (empty) tc_remove("dlr");
}

int dlr_tc_loadall(int readonly) {
    if (!hdb) return 0;
    tchdbiterinit(hdb);
    DLOG(XLOG_DEBUG, "%s: dlr database has %lld entries\n", __func__, (long long)tchdbrnum(hdb));
    TCHDB *rebuild = nullptr;
    if (!readonly) {
        // A file left by a rebuild that was cut short holds records that may have been
        // finished since: renamed onto "dlr" with this rebuild, they would come back.
        vbuf_t stale;
        vbuf_init0(&stale);
        tc_getdbpath("dlr-rebuild", &stale);
        if (unlink(vbuf_tostring(&stale)) == 0)
            DLOG(XLOG_INFO, "%s: removed %s left by an earlier rebuild\n", __func__,
                 vbuf_tostring(&stale));
        vbuf_freeptr(&stale);
        if (tc_init("dlr-rebuild", &rebuild, -1) != 0) rebuild = nullptr;
    }
    time_t now = xgetsecs2(__func__);
    int loaded = 0, skipped = 0;
    bool decodefail = false;
    int ksiz = 0;
    char *key;
    while ((key = static_cast<char *>(tchdbiternext(hdb, &ksiz))) != nullptr) {
        int vsiz = 0;
        char *val = static_cast<char *>(tchdbget(hdb, key, ksiz, &vsiz));
        if (!val) {
            free(key);
            continue;
        }
        dlr_t *d = dlr_create();
        d->id = static_cast<char *>(zot_malloc((size_t)ksiz + 1));
        memcpy(d->id, key, (size_t)ksiz);
        d->id[ksiz] = 0;
        if (storage_unpack_dlr(d, val, vsiz) != 0) {
            dlr_free(d);
            decodefail = true;
        } else if (dlr_allow_load(d, now)) {
            if (rebuild) tchdbput(rebuild, key, ksiz, val, vsiz);
            loaded++;
            d->flags |= DLR_FLAG_IN_TC;
            dlr_cache_from_load(d);
        } else {
            skipped++;
            dlr_free(d);
            int ec = 0;
            if (!rebuild && !readonly && !decodefail)
                tc_atomic(hdb, __func__, &ec, [&] { return tchdbout(hdb, key, ksiz); });
        }
        free(val);
        free(key);
        log_progress(loaded, skipped);
    }
    int rc = 0;
    if (rebuild) {
        tc_close(rebuild);
        tc_close(hdb);
        hdb = nullptr;
        vbuf_t from, to;
        vbuf_init0(&from);
        vbuf_init0(&to);
        tc_getdbpath("dlr-rebuild", &from);
        tc_getdbpath("dlr", &to);
        if (rename(vbuf_tostring(&from), vbuf_tostring(&to)) != 0)
            DLOG(XLOG_ERROR, "%s: could not rename %s to %s\n", __func__, vbuf_tostring(&from),
                 vbuf_tostring(&to));
        vbuf_freeptr(&from);
        vbuf_freeptr(&to);
        if (dblock) {
            mutex_destroy(dblock);
            dblock = nullptr;
        }
        rc = dlr_tc_init();
    } else if (readonly && decodefail) {
        // A damaged file is recreated from what memory holds, so that no readable record
        // is lost with it.
        if (tc_rebuild_begin("dlr", &hdb) == 0) {
            dlr_foreach(rewrite_one, nullptr);
            tc_rebuild_end("dlr", &hdb, 1);
        }
    }
    if (hdb) DLOG(XLOG_INFO, "%s: loaded %lld entries\n", __func__, (long long)tchdbrnum(hdb));
    return rc;
}

/* ---- LevelDB ---- */

int dlr_leveldb_init(void) {
    DLOG(XLOG_DEBUG, "%s: enter\n", __func__);
    dlr_tc_init2(TC_INIT_EXISTING);
    ldb = ldb_open_deferrable("dlr", 0);
    return ldb ? 0 : -1;
}

void dlr_leveldb_shutdown(void) {
    dlr_tc_shutdown();
    DLOG(XLOG_DEBUG, "%s: enter with db at %p\n", __func__, (void *)ldb);
    if (ldb) ldb_close(ldb);
    ldb = nullptr;
}

static void dlr_leveldb_tc_remove(dlr_t *dlr) {
    if (dlr->flags & DLR_FLAG_IN_TC) {
        dlr_tc_remove(dlr);
        dlr->flags &= ~DLR_FLAG_IN_TC;
        dlr_tc_remove_if_empty();
    }
}

int dlr_leveldb_save(dlr_t *dlr) {
    if (!ldb || !dlr || !dlr->id) return -1;
    // Every response and receipt saves a record: the packing buffer stays with the thread
    // (the store copies what it holds), and only an unusually large one is given back.
    thread_local PackBuffer pack;
    vbuf_t &buf = pack.buf;
    vbuf_init(&buf);
    storage_pack_dlr(&buf, dlr);
    DLOG(XLOG_DEBUG, "%s: enter id %s\n", __func__, dlr->id);
    int rc = ldb_update_record2(ldb, dlr->id, (int)strlen(dlr->id), &buf);
    if (buf.size > 64 * 1024) vbuf_freeptr(&buf);
    if (rc == 0) {
        dlr->flags |= DLR_FLAG_IN_LEVELDB;
        dlr_leveldb_tc_remove(dlr);
    }
    return rc;
}

}  // extern "C"

namespace {

// The writes of one id taken and not yet made, and the latest made: a write older than the
// latest made is dropped. An id leaves the table once its last write is made, and every write
// of an id is taken under the same tracking lock, so a newer write can only be made while an
// older one of its id is still counted here.
struct WriteSlot {
    std::string key;
    uint64_t made = 0;
    uint64_t taken = 0;
    int pending = 0;
};

// A stripe holds the few ids whose writes are on their way at one moment: a short list that
// keeps its room, so that taking a write allocates nothing.
struct WriteStripe {
    mutex_t *lock = mutex_create();
    std::vector<WriteSlot> slots;
    WriteSlot *find(std::string_view key) {
        for (WriteSlot &s : slots)
            if (s.key == key) return &s;
        return nullptr;
    }
    WriteSlot &get(std::string_view key) {
        if (WriteSlot *s = find(key)) return *s;
        slots.emplace_back();
        slots.back().key.assign(key);
        return slots.back();
    }
    void drop(WriteSlot *s) {
        if (s != &slots.back()) std::swap(*s, slots.back());
        slots.pop_back();
    }
};

constexpr int kWriteStripes = 64;

struct WriteTable {
    WriteStripe stripes[kWriteStripes];
    std::atomic<uint64_t> seq{0};
    std::atomic<int> pending{0};
};

WriteTable &writes() {
    static WriteTable *t = new WriteTable();
    return *t;
}

// h: the id's hash as the tracking keeps it (dlr_idhash), taken once for every look-up.
WriteStripe &stripe_of(uint64_t h) {
    return writes().stripes[h % kWriteStripes];
}

// The record packed for a save: into the thread's buffer, unless a write of this thread
// taken earlier still uses it.
thread_local PackBuffer write_pack;
thread_local bool write_pack_used = false;

void write_release(dlr_db_write_t *w) {
    if (w->value == &write_pack.buf) {
        if (write_pack.buf.size > 64 * 1024) vbuf_freeptr(&write_pack.buf);
        write_pack_used = false;
    } else if (w->value) {
        vbuf_freeptr(w->value);
    }
    w->value = nullptr;
    vbuf_freeptr(&w->key);
    w->op = 0;
}

}  // namespace

extern "C" {

int dlr_leveldb_remove(dlr_t *dlr) {
    if (!dlr) return 0;
    dlr_leveldb_tc_remove(dlr);
    if ((dlr->flags & DLR_FLAG_IN_LEVELDB) && ldb && dlr->id) {
        DLOG(XLOG_DEBUG, "%s: enter id %s\n", __func__, dlr->id);
        return ldb_update_record3(ldb, dlr->id, (int)strlen(dlr->id), nullptr, 0);
    }
    return 0;
}

static bool dlr_leveldb_loadone(const char *key, size_t keylen, const char *value, size_t valuelen,
                                time_t now, void *arg) {
    auto *c = static_cast<dlr_loadall_t *>(arg);
    dlr_t *d = dlr_create();
    d->id = static_cast<char *>(zot_malloc(keylen + 1));
    memcpy(d->id, key, keylen);
    d->id[keylen] = 0;
    storage_unpack_dlr(d, value, (int)valuelen);
    if (dlr_allow_load(d, now)) {
        c->nloaded++;
        d->flags |= DLR_FLAG_IN_LEVELDB;
        dlr_cache_from_load(d);
    } else {
        c->nskipped++;
        dlr_free(d);
        if (!c->readonly) ldb_update_record3(ldb, key, (int)keylen, nullptr, 0);
    }
    log_progress(c->nloaded, c->nskipped);
    return true;
}

int dlr_leveldb_loadall(int readonly) {
    DLOG(XLOG_DEBUG, "%s: enter\n", __func__);
    dlr_tc_loadall(readonly);
    dlr_tc_remove_if_empty();
    if (!ldb) return 0;
    dlr_loadall_t counters = {readonly, 0, 0};
    ldb_foreach(ldb, dlr_leveldb_loadone, &counters);
    return 0;
}

}  // extern "C"

namespace {

dlr_db_ops_t ops_tc() {
    dlr_db_ops_t o = {};
    o.init = dlr_tc_init;
    o.shutdown = dlr_tc_shutdown;
    o.save = dlr_tc_save;
    o.extract = dlr_extract_in_kwmap;
    o.remove = dlr_tc_remove;
    o.loadall = dlr_tc_loadall;
    return o;
}

dlr_db_ops_t ops_leveldb() {
    dlr_db_ops_t o = {};
    o.init = dlr_leveldb_init;
    o.shutdown = dlr_leveldb_shutdown;
    o.save = dlr_leveldb_save;
    o.extract = dlr_extract_in_kwmap;
    o.remove = dlr_leveldb_remove;
    o.loadall = dlr_leveldb_loadall;
    return o;
}

dlr_db_ops_t ops = ops_tc();
int queue_internally = 1;

}  // namespace

extern "C" {

void dlr_db_setbackend(int backend) {
    ops.cleanup = nullptr;
    if (backend == DLR_BACKEND_TC)
        ops = ops_tc();
    else if (backend == DLR_BACKEND_LEVELDB)
        ops = ops_leveldb();
}

int dlr_db_init(void) {
    return ops.init ? ops.init() : 0;
}

void dlr_db_shutdown(void) {
    if (ops.shutdown) ops.shutdown();
}

int dlr_db_save(dlr_t *dlr) {
    if (!dlr) return 0;
    int rc = ops.save ? ops.save(dlr) : 0;
    if (rc == 0) {
        dlr->flags &= ~DLR_FLAG_DIRTY;
        dlr->flags |= DLR_FLAG_STORED;
    }
    return rc;
}

dlr_t *dlr_db_extractbyid(const char *id) {
    return ops.extractbyid ? ops.extractbyid(id) : nullptr;
}

dlr_t *dlr_db_extract(dlrfindarg_t *arg, const char *keyword, int keywordlen) {
    return ops.extract ? ops.extract(arg, keyword, keywordlen) : nullptr;
}

void dlr_db_remove(dlr_t *dlr) {
    if (dlr && (dlr->flags & DLR_FLAG_STORED) && ops.remove) ops.remove(dlr);
}

int dlr_db_loadall(int readonly) {
    return ops.loadall ? ops.loadall(readonly) : 0;
}

void dlr_db_cleanup(void) {
    if (ops.cleanup) ops.cleanup();
}
void dlr_db_expire(void) {
    if (ops.expire) ops.expire();
}
void dlr_db_delete(void *selection) {
    if (ops.del) ops.del(selection);
}
void dlr_db_delete_for_user(connectorchild_t *cc, pbuf_t *array) {
    if (ops.delete_for_user) ops.delete_for_user(cc, array);
}
void dlr_db_clear(void) {
    if (ops.clear) ops.clear();
}

int dlr_db_queue_internally(void) {
    return queue_internally;
}

int dlr_db_write_take(dlr_t *dlr, int op, dlr_db_write_t *w) {
    w->op = 0;
    w->value = nullptr;
    w->later_taken = 0;
    if (!dlr || !dlr->id) return 0;
    if (!ldb || ops.save != dlr_leveldb_save) return 1;
    if (op == DLR_DB_WRITE_REMOVE) {
        if (!(dlr->flags & DLR_FLAG_STORED) ||
            !(dlr->flags & (DLR_FLAG_IN_LEVELDB | DLR_FLAG_IN_TC)))
            return 0;
        w->in_tc = (dlr->flags & DLR_FLAG_IN_TC) != 0;
        w->in_leveldb = (dlr->flags & DLR_FLAG_IN_LEVELDB) != 0;
        dlr->flags &= ~(DLR_FLAG_IN_TC | DLR_FLAG_IN_LEVELDB);
    } else {
        if (!write_pack_used) {
            write_pack_used = true;
            w->value = &write_pack.buf;
            vbuf_init(w->value);
        } else {
            vbuf_init0(&w->own_value);
            w->value = &w->own_value;
        }
        storage_pack_dlr(w->value, dlr);
        w->in_tc = (dlr->flags & DLR_FLAG_IN_TC) != 0;
        w->in_leveldb = 1;
        dlr->flags &= ~(DLR_FLAG_IN_TC | DLR_FLAG_DIRTY);
        dlr->flags |= DLR_FLAG_IN_LEVELDB | DLR_FLAG_STORED;
    }
    int keylen = (int)strlen(dlr->id);
    vbuf_init0(&w->key);
    vbuf_append2(&w->key, dlr->id, keylen);
    w->op = op;
    WriteTable &t = writes();
    w->version = t.seq.fetch_add(1, std::memory_order_relaxed) + 1;
    w->hash = dlr_idhash(dlr);
    WriteStripe &s = stripe_of(w->hash);
    mutex_guard_t g(s.lock);
    WriteSlot &slot = s.get(std::string_view(dlr->id, (size_t)keylen));
    slot.pending++;
    slot.taken = w->version;
    t.pending.fetch_add(1, std::memory_order_relaxed);
    return 0;
}

int dlr_db_write_make(dlr_db_write_t *w) {
    if (!w || !w->op) return 0;
    const char *key = vbuf_tostring(&w->key);
    int keylen = (int)w->key.len;
    int rc = 0;
    WriteTable &t = writes();
    WriteStripe &s = stripe_of(w->hash);
    {
        mutex_guard_t g(s.lock);
        WriteSlot *slot = s.find(std::string_view(key, (size_t)keylen));
        w->later_taken = slot && slot->taken > w->version;
        bool current = !slot || slot->made < w->version;
        if (current) {
            if (!w->in_leveldb) {
                // Only the hash file's copy goes.
            } else if (!ldb) {
                rc = -1;
            } else if (w->op == DLR_DB_WRITE_SAVE) {
                DLOG(XLOG_DEBUG, "%s: enter id %s\n", __func__, key);
                rc = ldb_update_record2(ldb, key, keylen, w->value);
            } else {
                DLOG(XLOG_DEBUG, "%s: enter id %s\n", __func__, key);
                rc = ldb_update_record3(ldb, key, keylen, nullptr, 0);
            }
            if (rc == 0 && slot) slot->made = w->version;
        }
        if (slot && --slot->pending <= 0) s.drop(slot);
    }
    t.pending.fetch_sub(1, std::memory_order_relaxed);
    // The copy in an older hash file goes with the first write into LevelDB, as a save in
    // place drops it.
    if (w->in_tc && (rc == 0 || w->op == DLR_DB_WRITE_REMOVE)) {
        dlr_t tc = {};
        tc.id = const_cast<char *>(key);
        tc.flags = DLR_FLAG_IN_TC;
        dlr_leveldb_tc_remove(&tc);
    }
    write_release(w);
    return rc;
}

int dlr_db_writes_pending(void) {
    return writes().pending.load(std::memory_order_relaxed);
}

}  // extern "C"
