/* SAT sessions in memory (per pool: destination lists in a trie, two maps, two expiry orders)
 * and on disk (Tokyo Cabinet hash file or LevelDB), behind the operation slots. */
#include "stores/sat-db.h"

#include <stdlib.h>
#include <string.h>
#include <uuid/uuid.h>

#include <atomic>
#include <string>
#include <utility>
#include <vector>

#include "connectors/connector-types.h"
#include "foundation/log.h"
#include "foundation/periodic.h"
#include "foundation/memory.h"
#include "foundation/tree.h"
#include "foundation/util.h"
#include "messages/keyword.h"
#include "messages/queue.h"
#include "services/kuvd.h"
#include "stores/dirinfo.h"
#include "stores/ldb.h"
#include "stores/record.h"
#include "stores/storehealth.h"
#include "stores/tcdb.h"

namespace {

// Handed to tcmapnew2 as the bucket count of each of a pool's two maps. It sizes the hash table
// and is no limit on sessions: further keys share buckets.
const int SAT_MAP_BUCKETS = 102400;

// Null while no hash file is open. Under LevelDB that is an ordinary state, since the file is
// opened there just when it already exists, so each user tests it under dblock.
TCHDB *hdb = nullptr;
/* Guards hdb itself as well as its records: under LevelDB the hash file may be closed and
 * removed by one thread while another deletes a record from it. */
mutex_t *dblock = nullptr;
ldb_t *ldb = nullptr;

const char *poolname(const satpool_t *pool) {
    return pool && pool->name.ptr ? pool->name.ptr : "";
}

const char *str(const vbuf_t *b) {
    return b && b->ptr ? b->ptr : "";
}

// The address its destination list is filed under, or an empty string for a session that is in no
// list. The pointer is borrowed from the list and lasts no longer than it.
const char *listaddr(const satentry_t *e) {
    return e->list ? str(&e->list->destaddr) : "";
}

// Builds the key shared by both maps: first address, a slash, then the list's destination. "12345"
// and "678" give "12345/678", which is the 5 + 3 + 1 = 9 bytes reserved. Putting, getting and
// removing must all go through here, or they would miss each other's keys.
std::string mapkey(const char *first, const char *key) {
    std::string k;
    size_t a = strlen(first), b = strlen(key);
    k.reserve(a + b + 1);
    k.append(first, a);
    k.push_back('/');
    k.append(key, b);
    return k;
}

TCMAP *map_of(satpool_t *pool, int which) {
    return which == SAT_MAP_BY_SOURCE ? pool->source_map : pool->sat_map;
}

// The map's value is the bytes of the pointer, not the session itself, so the map owns nothing and
// a session must leave it before being freed. Putting a key that exists replaces its value, which
// is how the newest session comes to hold a shared source key.
void map_put(satpool_t *pool, int which, const char *first, const char *key, satentry_t *e) {
    TCMAP *m = map_of(pool, which);
    if (!m) return;
    std::string k = mapkey(first, key);
    tcmapput(m, k.data(), (int)k.size(), &e, sizeof e);
}

/* Only the key that still names this session goes: in a THREADED pool several sessions of
 * one sender share a source key and the newest one holds it. */
void map_out(satpool_t *pool, int which, const char *first, const char *key, satentry_t *e) {
    TCMAP *m = map_of(pool, which);
    if (!m) return;
    std::string k = mapkey(first, key);
    int vsiz = 0;
    const void *v = tcmapget(m, k.data(), (int)k.size(), &vsiz);
    if (!v || vsiz != (int)sizeof(satentry_t *)) return;
    satentry_t *found;
    memcpy(&found, v, sizeof found);
    if (found == e) tcmapout(m, k.data(), (int)k.size());
}

void entry_free_void(void *p) {
    satentry_free(static_cast<satentry_t *>(p));
}

void satlist_free_void(void *p) {
    satlist_free(static_cast<satlist_t *>(p));
}

// The lock of a destination list that may be NULL (then none: mutex_lock and mutex_unlock take
// NULL as no lock), named so that the analysis follows it whether or not there is one.
mutex_t *lock_of(satlist_t *list) KUV_RETURN_CAPABILITY(list->lock) {
    return list ? list->lock : nullptr;
}

void satlist_unlock(satlist_t *list) KUV_RELEASE(list->lock) {
    mutex_unlock(lock_of(list));
}

// Non-zero when no session uses this address towards the list's destination. The destination is
// part of the key, so one sat address can serve several destinations at the same time; it is taken
// just for this one.
int free_test(void *object, const char *addr, int) {
    auto *info = static_cast<sat_tc_info_t *>(object);
    return satpool_map_get(info->list->pool, SAT_MAP_BY_SAT, addr, info->destaddr) == nullptr;
}

// Makes a session for a sender, with the pool and the list locked by the caller. While the list
// holds fewer sessions than the range has addresses, a free one is searched; once full, the
// session that expires first gives up its address. With a range of 3, a list of 2 searches and a
// list of 3 recycles. The result is in both maps but in neither expiry order: the caller inserts
// it there once it is filled in.
satentry_t *satlist_next(connectorchild_t *cc, satpool_t *pool, satlist_t *list,
                         const char *sourceaddr, const char *key) {
    int size = satpool_size(pool);
    SAT_CCLOG(cc, XLOG_DEBUG2, "%s: %s looking for first free sat address to %s, range size = %d\n",
              __func__, ccname(cc), key, size);
    std::string addr;
    if (list_size(list->list_expires) < size) {
        sat_tc_info_t info = {list, key};
        int next = list->current;
        const char *a = sat_find_free_number(cc, pool, list->current, &next, free_test, &info);
        if (!a) return nullptr;
        // The search position is stored just on success, so the next new session to this
        // destination goes on from there instead of trying the same addresses again.
        list->current = next;
        addr = a;
    } else {
        auto *old = static_cast<satentry_t *>(list_extractfirst(list->list_expires));
        if (!old) {
            xlog(XLOG_ERROR, "%s: %s internal error, kuvd must be restarted", __func__, ccname(cc));
            return nullptr;
        }
        // Copied into the string because the old session, which owns the text, is freed a few
        // lines below.
        addr = str(&old->sat_sourceaddr);
        SAT_CCLOG(cc, XLOG_DEBUG, "%s: %s using temporary address %s\n", __func__, ccname(cc),
                  addr.c_str());
        // The 1 says that the session is already out of its list's order, by the extraction above,
        // so sat_tc_remove has the pool's order left to take it from. The old map keys must go
        // before the new session is put under the same sat address.
        satentry_remove(old, 1);
        satentry_free(old);
    }
    satentry_t *e = satentry_create();
    vbuf_append(&e->sourceaddr, sourceaddr);
    vbuf_append(&e->sat_sourceaddr, addr.c_str());
    // Set before the session enters an expiry order, because its place there is computed from this
    // value.
    e->expire = xgetsecs2(__func__) + pool->expire;
    e->list = list;
    map_put(pool, SAT_MAP_BY_SOURCE, sourceaddr, key, e);
    map_put(pool, SAT_MAP_BY_SAT, addr.c_str(), key, e);
    return e;
}

void persist_visit(void *item, void *arg) {
    satentry_persist(static_cast<satentry_t *>(item), static_cast<satarg_t *>(arg));
}

void persist_pool(satpool_t *pool, void *arg) {
    auto *a = static_cast<satarg_t *>(arg);
    mutex_guard_t g(pool->lock);
    // The name is borrowed from the pool, so it is set anew for each pool, before the visits that
    // read it through the argument.
    a->poolname = poolname(pool);
    list_foreach(pool->list_expires, persist_visit, a);
}

// Test for tree_removebyfunc: non-zero lets the list be dropped from the tree. The guard gives the
// list's lock back on return, before the list and its mutex are destroyed.
int list_is_empty(void *obj, void *) {
    auto *list = static_cast<satlist_t *>(obj);
    mutex_guard_t g(list->lock);
    if (list_size(list->list_expires) != 0) return 0;
    SAT_LOG(XLOG_DEBUG2, "%s: list for addr `%s' is now empty\n", __func__, str(&list->destaddr));
    return 1;
}

// Drops the expired sessions of one pool, then the destination lists left empty. The pool lock is
// held throughout and each list's lock is taken inside it, the same order as in create, restore
// and add; the reverse order elsewhere could deadlock.
void expire_pool(satpool_t *pool, void *arg) {
    time_t now = *static_cast<time_t *>(arg);
    mutex_guard_t g(pool->lock);
    int n = list_size(pool->list_expires);
    if (n > 0)
        SAT_LOG(XLOG_DEBUG2, "%s: expire from SAT pool %s with list size %d\n", __func__,
                poolname(pool), n);
    for (;;) {
        auto *e = static_cast<satentry_t *>(list_extractfirst(pool->list_expires));
        if (!e) break;
        if (!satentry_isexpired(e, now)) {
            // The order is by expiry, so the first session still valid means that those behind it
            // are valid too. It was extracted just to be looked at and has to go back, or it would
            // stay in the maps and never expire.
            list_insert(pool->list_expires, e);
            break;
        }
        // Kept in a local because sat_tc_remove sets the entry's list to null, while the lock
        // still has to be released through it.
        satlist_t *list = e->list;
        mutex_lock(lock_of(list));
        // The 0 is the counterpart of the 1 in satlist_next: here the session has left the pool's
        // order already, and its list's order remains.
        satentry_remove(e, 0);
        satlist_unlock(list);
        satentry_free(e);
    }
    n = list_size(pool->list_expires);
    if (n > 0)
        SAT_LOG(XLOG_DEBUG2, "%s: no more entries in list_expires, list size %d\n", __func__, n);
    // A list removed here loses its search position too. If the destination is used again,
    // satpool_getlist makes a new list that starts at 0, or at a random place in a SATPOOL_RANDOM
    // pool.
    int removed = tree_removebyfunc(pool->entries, list_is_empty, nullptr);
    if (removed > 0)
        SAT_LOG(XLOG_DEBUG2, "%s: removing %d empty satlist entries\n", __func__, removed);
}

/* ---- operation slots ---- */

sat_db_ops_t ops_tc() {
    // Zeroed first, so a slot that is not assigned below is null, which the dispatchers take as
    // nothing to do.
    sat_db_ops_t o = {};
    o.backend_init = sat_tc_init;
    o.backend_shutdown = sat_tc_shutdown;
    o.backend_pool_init = sat_tc_pool_init;
    o.backend_pool_clear = sat_tc_pool_clear;
    o.backend_loadall = sat_tc_loadall;
    o.backend_save = sat_tc_save;
    o.backend_save_data = sat_tc_save_data;
    o.backend_remove = sat_tc_remove;
    o.backend_remove_entry = sat_tc_remove_entry;
    o.backend_expire = sat_tc_expire;
    o.backend_create = sat_tc_create;
    o.backend_restore = sat_tc_restore;
    o.backend_persist = sat_tc_persist;
    o.backend_add_if_new = sat_tc_add_if_new;
    return o;
}

// Starts from the Tokyo Cabinet table and replaces just the slots that touch the disk. The
// in-memory functions are shared, and they reach the right store because they call
// sat_db_save_data and sat_db_remove_entry rather than a store's own function.
sat_db_ops_t ops_leveldb() {
    sat_db_ops_t o = ops_tc();
    o.backend_init = sat_leveldb_init;
    o.backend_shutdown = sat_leveldb_shutdown;
    o.backend_loadall = sat_leveldb_loadall;
    o.backend_save_data = sat_leveldb_save_data;
    o.backend_remove_entry = sat_leveldb_remove_entry;
    return o;
}

sat_db_ops_t ops = ops_tc();

}  // namespace

extern "C" {

// A backend value other than these two leaves the table as it was, at first the Tokyo Cabinet one.
// The table is assigned without a lock, so the choice has to be made before other threads use the
// dispatchers.
void sat_db_setbackend(int backend) {
    if (backend == BACKEND_TC)
        ops = ops_tc();
    else if (backend == BACKEND_LEVELDB)
        ops = ops_leveldb();
}

/* ---- dispatchers ---- */

int sat_db_init(void) {
    return ops.backend_init ? ops.backend_init() : 0;
}
void sat_db_shutdown(void) {
    if (ops.backend_shutdown) ops.backend_shutdown();
}
void sat_db_pool_init(satpool_t *pool) {
    if (pool && ops.backend_pool_init) ops.backend_pool_init(pool);
}
void sat_db_pool_clear(satpool_t *pool) {
    if (pool && ops.backend_pool_clear) ops.backend_pool_clear(pool);
}
int sat_db_loadall(void) {
    return ops.backend_loadall ? ops.backend_loadall() : 0;
}
int sat_db_save(satentry_t *entry) {
    // A null entry or an empty slot counts as success here, whereas sat_tc_save called directly
    // with null gives -1.
    return entry && ops.backend_save ? ops.backend_save(entry) : 0;
}
int sat_db_save_data(satentry_t *entry, const vbuf_t *record) {
    return entry && ops.backend_save_data ? ops.backend_save_data(entry, record) : 0;
}
void sat_db_remove(satentry_t *entry, int fromexpire) {
    if (entry && ops.backend_remove) ops.backend_remove(entry, fromexpire);
}
void sat_db_remove_entry(satentry_t *entry) {
    if (entry && ops.backend_remove_entry) ops.backend_remove_entry(entry);
}
void sat_db_expire(time_t now) {
    if (ops.backend_expire) ops.backend_expire(now);
}
int sat_db_create(connectorchild_t *cc, QE *qe, satpool_t *pool, vbuf_t *sourceaddr,
                  const char *key, const char *destaddr) {
    return ops.backend_create ? ops.backend_create(cc, qe, pool, sourceaddr, key, destaddr) : 0;
}
void sat_db_restore(connectorchild_t *cc, satpool_t *pool, satinfo_t *info, const char *key) {
    if (ops.backend_restore) ops.backend_restore(cc, pool, info, key);
}
void sat_db_persist(satarg_t *arg) {
    if (ops.backend_persist) ops.backend_persist(arg);
}
int sat_db_add_if_new(satpool_t *pool, const char *key, satentry_t *entry) {
    return ops.backend_add_if_new ? ops.backend_add_if_new(pool, key, entry) : 0;
}
void sat_db_clear(void) {
    if (ops.backend_clear) ops.backend_clear();
}
void sat_db_export(FILE *) {}

// Removes the session's own file when sessions are kept as files; an entry without a file name has
// none. The result is 0 in every case, so it tells nothing about whether a file was there.
int sat_file_remove(satentry_t *entry) {
    if (!entry || !sat_persistfiles() || entry->filename.len == 0) return 0;
    SAT_LOG(XLOG_DEBUG2, "%s: using filename %s\n", __func__, str(&entry->filename));
    if (entry->dirinfo)
        dirinfo_unlink(entry->dirinfo, str(&entry->filename));
    else
        zot_unlink(str(&entry->filename));
    return 0;
}

/* ---- record ---- */

void storage_pack_sat(vbuf_t *buf, const satentry_t *entry, const char *laddr, const char *pname) {
    if (!buf || !entry) return;
    vbuf_t la, pn;
    vbuf_init0(&la);
    vbuf_init0(&pn);
    if (laddr) vbuf_append(&la, laddr);
    if (pname) vbuf_append(&pn, pname);
    // The record's field table holds non-const pointers, hence the cast. The fields merely borrow
    // the entry's buffers for the packing, so the record is not cleared afterwards; just the two
    // temporary buffers made here are freed.
    auto *e = const_cast<satentry_t *>(entry);
    satrec_t rec = {};
    rec.expire = e->expire;
    rec.origmessage_charset = e->origmessage_charset;
    rec.fields[SATREC_LISTADDR] = &la;
    rec.fields[SATREC_DESTFULLNAME] = e->destfullname;
    rec.fields[SATREC_MESSAGEID] = &e->messageid;
    rec.fields[SATREC_DESTADDR] = &e->destaddr;
    rec.fields[SATREC_ORIGMESSAGE] = e->origmessage;
    rec.fields[SATREC_POOLNAME] = &pn;
    rec.fields[SATREC_REFERENCE] = &e->reference;
    rec.fields[SATREC_REFERENCES] = e->references;
    rec.fields[SATREC_ROUTE] = e->route;
    rec.fields[SATREC_SAT_SOURCEADDR] = &e->sat_sourceaddr;
    rec.fields[SATREC_SOURCEADDR] = &e->sourceaddr;
    rec.fields[SATREC_SOURCEFULLNAME] = e->sourcefullname;
    rec.fields[SATREC_SUBJECT] = e->subject;
    rec.fields[SATREC_USERNAME] = &e->username;
    storage_pack_satrec(buf, &rec);
    vbuf_freeptr(&la);
    vbuf_freeptr(&pn);
}

// Rebuilds a session from stored bytes, or gives null if they do not parse. The pool name and list
// address come back through pname and laddr, either of which may be null, since the session itself
// refers to them through its list, which it does not have yet. On failure both are left untouched.
satentry_t *storage_unpack_sat(const char *bytes, int len, vbuf_t *pname, vbuf_t *laddr) {
    satrec_t rec = {};
    if (storage_unpack_satrec(&rec, bytes, len) != 0) {
        // Input of 11 bytes or fewer is turned down without a warning; from 12 bytes on it is
        // logged as corrupt.
        if (len > 11) SAT_LOG(XLOG_WARNING, "%s: corrupt entry, ignored\n", __func__);
        satrec_clear(&rec);
        return nullptr;
    }
    satentry_t *e = satentry_create();
    e->expire = rec.expire;
    e->origmessage_charset = rec.origmessage_charset;
    // Moves an optional field instead of copying it. The slot in the record is set to null so that
    // satrec_clear does not free a buffer the session now owns. An empty field leaves the
    // session's pointer null rather than pointing at an empty buffer.
    auto take = [&rec](int k, vbuf_t **into) {
        vbuf_destroy_ptr(into);
        if (rec.fields[k] && rec.fields[k]->len > 0) {
            *into = rec.fields[k];
            rec.fields[k] = nullptr;
        }
    };
    // For buffers that are part of the session or belong to the caller: they cannot take over a
    // pointer, so the text is copied and the record's buffer stays for satrec_clear to free.
    auto copy = [&rec](int k, vbuf_t *into) {
        if (!into) return;
        vbuf_init(into);
        if (rec.fields[k]) vbuf_appendbuf(into, rec.fields[k]);
    };
    copy(SATREC_LISTADDR, laddr);
    copy(SATREC_POOLNAME, pname);
    take(SATREC_DESTFULLNAME, &e->destfullname);
    copy(SATREC_MESSAGEID, &e->messageid);
    copy(SATREC_DESTADDR, &e->destaddr);
    take(SATREC_ORIGMESSAGE, &e->origmessage);
    copy(SATREC_REFERENCE, &e->reference);
    take(SATREC_REFERENCES, &e->references);
    take(SATREC_ROUTE, &e->route);
    copy(SATREC_SAT_SOURCEADDR, &e->sat_sourceaddr);
    copy(SATREC_SOURCEADDR, &e->sourceaddr);
    take(SATREC_SOURCEFULLNAME, &e->sourcefullname);
    take(SATREC_SUBJECT, &e->subject);
    copy(SATREC_USERNAME, &e->username);
    satrec_clear(&rec);
    return e;
}

/* ---- in memory ---- */

int satentry_compare_expire(const void *a, const void *b) {
    // Orders by expiry and, for equal times, by address: sessions expiring at 999 and 1000 sort by
    // time, two at 1000 by where they lie in memory. Zero thus means the very same session, so
    // extracting one cannot hit another of the same second. It also means that expire must not
    // change while a session is in an order, or it would no longer be found there.
    auto *x = static_cast<const satentry_t *>(a);
    auto *y = static_cast<const satentry_t *>(b);
    if (x->expire != y->expire) return x->expire < y->expire ? -1 : 1;
    // Compared as integers because ordering pointers to unrelated objects with < has no specified
    // result.
    uintptr_t px = (uintptr_t)x, py = (uintptr_t)y;
    return px < py ? -1 : (px > py ? 1 : 0);
}

// Returns the session filed under the two addresses, or null. It takes no lock and the pointer is
// borrowed, so the caller must hold the pool lock for as long as it uses the result.
satentry_t *satpool_map_get(satpool_t *pool, int which, const char *first, const char *key) {
    TCMAP *m = pool ? map_of(pool, which) : nullptr;
    if (!m || !first || !key) return nullptr;
    std::string k = mapkey(first, key);
    int vsiz = 0;
    const void *v = tcmapget(m, k.data(), (int)k.size(), &vsiz);
    if (!v || vsiz != (int)sizeof(satentry_t *)) return nullptr;
    satentry_t *e;
    memcpy(&e, v, sizeof e);
    return e;
}

// Finds the list of a destination and returns it locked, or null without a lock when the key is
// null or empty, or when there is no list and createit is 0. The tree is read and changed without
// locking, so callers hold the pool lock.
satlist_t *satpool_getlist(satpool_t *pool, const char *key, int createit) {
    if (!pool || !pool->entries || !key || !*key) return nullptr;
    vbuf_t k;
    vbuf_init0(&k);
    vbuf_append(&k, key);
    auto *list = static_cast<satlist_t *>(tree_getvalue(pool->entries, &k));
    if (!list && createit) {
        SAT_LOG(XLOG_DEBUG2, "%s: %s create new satlist for %s\n", __func__, poolname(pool), key);
        list = static_cast<satlist_t *>(zot_calloc(1, sizeof(satlist_t)));
        list->pool = pool;
        vbuf_init0(&list->destaddr);
        vbuf_append(&list->destaddr, key);
        list->list_expires =
            list_create(LISTTYPE_AVL_TARNEL, satentry_compare_expire, entry_free_void);
        list->lock = mutex_create();
        int size = satpool_size(pool);
        // A random start lies in 0 to size - 1: for a range of 100 addresses, 0 to 99. The test
        // for size > 0 comes first because a remainder by zero is undefined.
        list->current = (pool->flags & SATPOOL_RANDOM) && size > 0 ? (int)(random() % size) : 0;
        tree_setvalue(pool->entries, &k, list);
    }
    vbuf_freeptr(&k);
    if (list) {
        mutex_lock(list->lock);
        mutex_hand_over(list->lock);  // returned locked: the caller lets it go
    }
    return list;
}

// Destroying the list's order frees the sessions still in it, as it was created with
// entry_free_void. By then no pool order or map may be used to reach them.
void satlist_free(satlist_t *list) {
    if (!list) return;
    list_destroy(list->list_expires);
    vbuf_freeptr(&list->destaddr);
    mutex_destroy(list->lock);
    zot_free(list);
}

// Finds or makes the session for a sender and a destination, under the pool lock. On 0 the session
// is in neither expiry order and its list is locked: the caller must insert it into both and
// unlock. On 17 there is no session and nothing is left locked.
int sat_find_next(connectorchild_t *cc, satpool_t *pool, const char *sourceaddr, const char *key,
                  satentry_t **result) {
    *result = nullptr;
    satlist_t *list = satpool_getlist(pool, key, 1);
    if (!list) return 17;
    mutex_take_over(list->lock);  // the look-up returns it locked
    // A THREADED pool skips the look for an existing session, so each call gives the sender
    // another sat address towards the same destination.
    if (!(pool->flags & SATPOOL_THREADED)) {
        SAT_CCLOG(cc, XLOG_DEBUG2, "%s: %s looking for existing session with %s in list at %p\n",
                  __func__, ccname(cc), sourceaddr, (void *)list);
        satentry_t *e = satpool_map_get(pool, SAT_MAP_BY_SOURCE, sourceaddr, key);
        if (e) {
            SAT_CCLOG(cc, XLOG_DEBUG, "%s: %s using existing session as %s\n", __func__, ccname(cc),
                      str(&e->sat_sourceaddr));
            // Taken out of both orders before it is handed back, since the caller changes the
            // session and then inserts it again. A reused session and a new one so reach the
            // caller in the same state.
            list_extract(pool->list_expires, e);
            list_extract(list->list_expires, e);
            *result = e;
            mutex_hand_over(list->lock);  // returned locked, as the look-up returns it
            return 0;
        }
    }
    SAT_CCLOG(cc, XLOG_DEBUG2, "%s: %s create new satentry for source `%s' and destination `%s'\n",
              __func__, ccname(cc), sourceaddr, key);
    satentry_t *e = satlist_next(cc, pool, list, sourceaddr, key);
    if (!e) {
        satlist_unlock(list);
        SAT_CCLOG(cc, XLOG_ERROR,
                  "%s: %s pool %s has no usable address for source `%s' and destination `%s'\n",
                  __func__, ccname(cc), poolname(pool), sourceaddr, key);
        return 17;
    }
    *result = e;
    mutex_hand_over(list->lock);  // returned locked, as the look-up returns it
    return 0;
}

void sat_tc_pool_init(satpool_t *pool) {
    // Each part is made just when missing, so a repeated call keeps the sessions a pool already
    // has.
    if (!pool) return;
    if (!pool->entries) pool->entries = tree_create(satlist_free_void);
    if (!pool->list_expires)
        pool->list_expires = list_create(LISTTYPE_AVL_TARNEL, satentry_compare_expire, LIST_NOFREE);
    if (!pool->source_map) pool->source_map = tcmapnew2(SAT_MAP_BUCKETS);
    if (!pool->sat_map) pool->sat_map = tcmapnew2(SAT_MAP_BUCKETS);
}

void sat_tc_pool_clear(satpool_t *pool) {
    if (!pool) return;
    /* The pool's order does not own the sessions; the destination lists do. */
    list_destroy(pool->list_expires);
    pool->list_expires = nullptr;
    // This frees the lists and, through them, the sessions. The maps then hold stale pointers
    // until they are deleted below, which frees the pointers' bytes and does not follow them.
    tree_free_ptr(&pool->entries);
    if (pool->source_map) tcmapdel(pool->source_map);
    if (pool->sat_map) tcmapdel(pool->sat_map);
    // With the pointers null, map_put, map_out and satpool_map_get do nothing, and
    // sat_tc_pool_init can build the pool again.
    pool->source_map = pool->sat_map = nullptr;
}

int sat_tc_save(satentry_t *entry) {
    if (!entry) return -1;
    // The key is drawn at the first save and kept, so later saves of the session overwrite its
    // record instead of adding another.
    if (!entry->uuid) {
        entry->uuid = static_cast<unsigned char *>(zot_malloc(SAT_UUID_LEN));
        uuid_generate(entry->uuid);
    }
    char stack[4096];
    vbuf_t buf;
    vbuf_initbuf(&buf, stack, sizeof stack);
    // The list's address and the pool's name are stored with the session because the list pointer
    // means nothing after a restart; on loading they tell where the session belongs.
    storage_pack_sat(&buf, entry, listaddr(entry), entry->list ? poolname(entry->list->pool) : "");
    int rc = sat_db_save_data(entry, &buf);
    vbuf_freeptr(&buf);
    return rc;
}

// Unlinks a session from both maps, from the expiry order it is still in and from the store. The
// caller must have taken it out of the other order and must free it afterwards. A session without
// a list is not linked, so a second call does nothing.
void sat_tc_remove(satentry_t *entry, int fromexpire) {
    satlist_t *list = entry ? entry->list : nullptr;
    if (!list) return;
    satpool_t *pool = list->pool;
    // The keys are built again from the addresses, so these must be the same as when the session
    // was put into the maps.
    map_out(pool, SAT_MAP_BY_SOURCE, str(&entry->sourceaddr), str(&list->destaddr), entry);
    map_out(pool, SAT_MAP_BY_SAT, str(&entry->sat_sourceaddr), str(&list->destaddr), entry);
    if (fromexpire)
        list_extract(pool->list_expires, entry);
    else
        list_extract(list->list_expires, entry);
    sat_db_remove_entry(entry);
    entry->list = nullptr;
}

void sat_tc_expire(time_t now) {
    sat_for_all_pools(expire_pool, &now);
}

// Gives an outgoing message its sat address. sourceaddr goes in as the sender's address and comes
// out as the sat address, while the original is kept in the message's options. A non-zero result
// from sat_find_next is passed on with sourceaddr unchanged.
int sat_tc_create(connectorchild_t *cc, QE *qe, satpool_t *pool, vbuf_t *sourceaddr,
                  const char *key, const char *destaddr) {
    if (!pool || !sourceaddr) return 0;
    mutex_guard_t g(pool->lock);
    satentry_t *e = nullptr;
    int rc = sat_find_next(cc, pool, str(sourceaddr), key, &e);
    if (rc != 0) return rc;
    satlist_t *list = e->list;
    mutex_take_over(list->lock);  // sat_find_next returns the entry's list locked
    // Filled in before the save and the inserts: the record has to contain the message's data, and
    // the place in the orders depends on the session's final expiry.
    satentry_populate_from_qe(cc, qe, pool, e, destaddr);
    if (sat_persistfiles()) sat_db_save(e);
    if (qe) qe_option_replace(qe, QRP_KEY_ORIGSOURCEADDR, str(&e->sourceaddr));
    vbuf_init(sourceaddr);
    vbuf_appendbuf(sourceaddr, &e->sat_sourceaddr);
    list_insert(pool->list_expires, e);
    list_insert(list->list_expires, e);
    satlist_unlock(list);
    return 0;
}

void sat_tc_restore(connectorchild_t *cc, satpool_t *pool, satinfo_t *info, const char *key) {
    if (!pool || !info) return;
    mutex_guard_t g(pool->lock);
    // No list is created here: a reply to a destination without one has no session to return to.
    satlist_t *list = satpool_getlist(pool, key, 0);
    if (!list) {
        SAT_CCLOG(cc, XLOG_INFO, "%s: %s session with source `%s' not found in pool `%s'\n",
                  __func__, ccname(cc), str(info->sourceaddr), poolname(pool));
        // A SOFTFAIL pool leaves info->rc as the caller set it, so a missing session is logged but
        // not reported as an error. The same holds below for a missing entry.
        if (!(pool->flags & SATPOOL_SOFTFAIL)) info->rc = 9;
        return;
    }
    mutex_take_over(list->lock);  // the look-up returns it locked
    // A reply is addressed to the sat address, so its destination is the first half of the key,
    // and the list's address is the second.
    satentry_t *e = satpool_map_get(pool, SAT_MAP_BY_SAT, str(info->destaddr), key);
    if (!e) {
        SAT_CCLOG(cc, XLOG_INFO, "%s: %s session with destination `%s' not found\n", __func__,
                  ccname(cc), str(info->destaddr));
        if (!(pool->flags & SATPOOL_SOFTFAIL)) info->rc = 8;
    } else {
        SAT_CCLOG(cc, XLOG_DEBUG2,
                  "%s: %s found entry with source `%s' sat_source `%s' list-dest `%s' route `%s' "
                  "username `%s'\n",
                  __func__, ccname(cc), str(&e->sourceaddr), str(&e->sat_sourceaddr),
                  str(&list->destaddr), str(e->route), str(&e->username));
        // Out of both orders while the expiry changes, then back in at the new place. With a pool
        // expiry of 3600, a reply at 10000 moves the session to 13600.
        list_extract(pool->list_expires, e);
        list_extract(list->list_expires, e);
        e->expire = xgetsecs2(__func__) + pool->expire;
        // Stored again so that a restart loads the renewed expiry and not the old one.
        if (sat_persistfiles()) sat_db_save(e);
        satentry_copy_to_qe(cc, pool, info, e);
        list_insert(pool->list_expires, e);
        list_insert(list->list_expires, e);
    }
    satlist_unlock(list);
}

void sat_tc_persist(satarg_t *arg) {
    if (arg) sat_for_all_pools(persist_pool, arg);
}

// Files a session read from storage. On 0 the list owns it and will free it; on -1 it was not
// linked and stays with the caller.
int sat_tc_add_if_new(satpool_t *pool, const char *key, satentry_t *entry) {
    if (!pool || !entry) return -1;
    /* Loading runs before any connector thread, but the XML import and a late spool walk may
     * meet a running expiry; the pool lock costs nothing when uncontended. */
    mutex_guard_t g(pool->lock);
    satlist_t *list = satpool_getlist(pool, key, 1);
    if (!list) return -1;
    mutex_take_over(list->lock);  // the look-up returns it locked
    // The first session filed for a sat address and destination wins, which makes the order in
    // which stores are loaded matter. The source key is not tested: a later session of the same
    // sender takes it over.
    if (satpool_map_get(pool, SAT_MAP_BY_SAT, str(&entry->sat_sourceaddr), key)) {
        SAT_LOG(XLOG_DEBUG, "%s: read duplicate mapping from %s to %s\n", __func__,
                str(&entry->sourceaddr), str(&entry->sat_sourceaddr));
        satlist_unlock(list);
        return -1;
    }
    entry->list = list;
    map_put(pool, SAT_MAP_BY_SOURCE, str(&entry->sourceaddr), key, entry);
    map_put(pool, SAT_MAP_BY_SAT, str(&entry->sat_sourceaddr), key, entry);
    // Saved after entry->list is set, because sat_tc_save takes the list address and the pool name
    // for the record from there.
    if (entry->id == 0) sat_db_save(entry);
    list_insert(pool->list_expires, entry);
    list_insert(list->list_expires, entry);
    satlist_unlock(list);
    return 0;
}

/* ---- Tokyo Cabinet ---- */

int sat_tc_init2(int flags) {
    int rc = tc_store_open("sat", &hdb, &dblock, 0, flags);
    // With TC_INIT_EXISTING a file that could not be opened is no error; hdb staying null is what
    // tells the callers.
    return (flags & TC_INIT_EXISTING) ? 0 : rc;
}

int sat_tc_init(void) {
    return sat_tc_init2(0);
}

void sat_tc_shutdown(void) {
    tc_store_close(&hdb, &dblock);
}

int sat_tc_save_data(satentry_t *entry, const vbuf_t *record) {
    if (!entry || !entry->uuid || !record) return -1;
    bool ok = false, had_db = false;
    std::string why;
    {
        // The message text and the had_db state are taken inside the lock, as another thread may
        // close the file right after it; the logging waits until the lock is released.
        mutex_guard_t g(dblock);
        int ecode = 0;
        if (hdb)
            ok = tc_atomic_only(hdb, __func__, &ecode, [&] {
                return tchdbput(hdb, entry->uuid, SAT_UUID_LEN, record->ptr, (int)record->len);
            });
        had_db = hdb != nullptr;
        if (!ok) why = had_db ? tc_errmsg(ecode) : "database not open";
    }
    if (!ok) {
        // While the store is known to be failing, the line goes to debug level, so that not every
        // session adds an error of its own.
        SAT_LOG(had_db && store_health_failing() ? XLOG_DEBUG : XLOG_ERROR,
                "%s: could not save sat from `%s' to `%s': %s\n", __func__, str(&entry->sourceaddr),
                listaddr(entry), why.c_str());
        return -1;
    }
    // Marks that the hash file has a copy. sat_tc_remove_entry looks in the file just for entries
    // with this flag.
    entry->flags |= SATENTRY_FLAG_TC;
    return 0;
}

void sat_tc_remove_entry(satentry_t *entry) {
    if (!entry || !(entry->flags & SATENTRY_FLAG_TC) || !entry->uuid) return;
    {
        mutex_guard_t g(dblock);
        if (!hdb) return;
        int ecode = 0;
        // TCENOREC is passed over: a record that is already gone is what the caller wanted.
        if (!tc_remove_record(hdb, __func__, entry->uuid, SAT_UUID_LEN, &ecode) &&
            ecode != TCENOREC)
            SAT_LOG(store_health_failing() ? XLOG_DEBUG : XLOG_ERROR,
                    "%s: could not remove sat: %s\n", __func__, tc_errmsg(ecode));
    }
    entry->flags &= ~SATENTRY_FLAG_TC;
}

void sat_tc_remove_if_empty(void) {
    // Counting and removing happen under one hold of the lock, so no record can be put into the
    // file between the two.
    mutex_guard_t g(dblock);
    if (hdb && tchdbrnum(hdb) == 0) tc_close_and_remove_empty(&hdb, nullptr, "sat");
}

// Loads the sessions of the hash file and, if a record was turned down, rewrites the file from
// what is in memory. Of 10 records with 2 rejected, the new file gets the sessions held in the
// pools and not the 2. Without a file there is nothing to load and the result is 0.
int sat_tc_loadall(void) {
    if (!hdb) {
        int rc = sat_tc_init2(TC_INIT_EXISTING);
        if (rc != 0) return rc;
    }
    /* Read every record first: adding a session writes to the store, and under LevelDB
     * deletes the record from this very file. */
    std::vector<std::pair<std::string, std::string>> records;
    {
        mutex_guard_t g(dblock);
        if (!hdb) return 0;
        tchdbiterinit(hdb);
        int ksiz = 0;
        char *key;
        while ((key = static_cast<char *>(tchdbiternext(hdb, &ksiz))) != nullptr) {
            int vsiz = 0;
            // The key and the value are allocated by the library, hence the free calls. They are
            // copied with their lengths, as both may contain zero bytes.
            char *val = static_cast<char *>(tchdbget(hdb, key, ksiz, &vsiz));
            if (val)
                records.emplace_back(std::string(key, (size_t)ksiz),
                                     std::string(val, (size_t)vsiz));
            free(val);
            free(key);
        }
    }
    // One time for the whole run, so that each record is judged against the same moment however
    // long the loading takes.
    time_t now = xgetsecs2(__func__);
    bool nottaken = false;
    for (auto &r : records) {
        if (sat_add_loaded(r.first.data(), (int)r.first.size(), r.second.data(),
                           (int)r.second.size(), SATENTRY_FLAG_TC, now) != 0)
            nottaken = true;
    }
    periodic_log(nullptr, nullptr);
    if (!nottaken) return 0;
    int rc;
    {
        mutex_guard_t g(dblock);
        rc = tc_rebuild_begin("sat", &hdb);
    }
    if (rc == 0) {
        /* The file being rebuilt is empty: nothing in memory has a copy there yet. It replaces
         * the old one once every entry is in it, so that a kill meanwhile loses none. */
        sat_for_all_pools(
            [](satpool_t *pool, void *) {
                mutex_guard_t g(pool->lock);
                list_foreach(
                    pool->list_expires,
                    [](void *item, void *) {
                        static_cast<satentry_t *>(item)->flags &= ~SATENTRY_FLAG_TC;
                    },
                    nullptr);
            },
            nullptr);
        // Runs without dblock, because sat_tc_save_data takes it for each record; it is taken
        // again just for the final exchange of the files.
        satpools_persistall();
        mutex_guard_t g(dblock);
        rc = tc_rebuild_end("sat", &hdb, 1);
    }
    return rc;
}

/* ---- LevelDB ---- */

int sat_leveldb_init(void) {
    SAT_LOG(XLOG_DEBUG, "%s: enter\n", __func__);
    // The hash file is opened here just if it exists, to take over sessions from it. Its result is
    // not needed: LevelDB alone decides whether the start succeeds.
    sat_tc_init2(TC_INIT_EXISTING);
    if (!ldb) ldb = ldb_open("sat");
    return ldb ? 0 : -1;
}

void sat_leveldb_shutdown(void) {
    sat_tc_shutdown();
    SAT_LOG(XLOG_DEBUG, "%s: enter with db at %p\n", __func__, (void *)ldb);
    if (ldb) ldb_close(ldb);
    ldb = nullptr;
}

// Looks after each removal whether the file is empty, so the file goes with its last record: of
// three sessions, the third one removed leaves a count of 0. The two calls take dblock one after
// the other, not nested.
static void sat_leveldb_tc_remove(satentry_t *entry) {
    if (!(entry->flags & SATENTRY_FLAG_TC)) return;
    sat_tc_remove_entry(entry);
    sat_tc_remove_if_empty();
}

/* Once LevelDB holds the session, the hash-file copy goes: left there, its older state
 * would be loaded first at the next start and win over the renewed one. */
int sat_leveldb_save_data(satentry_t *entry, const vbuf_t *record) {
    if (!entry || !entry->uuid || !record || !ldb) return -1;
    SAT_LOG(XLOG_DEBUG2, "%s: save entry from `%s' to `%s' with %d bytes of data\n", __func__,
            str(&entry->sourceaddr), listaddr(entry), (int)record->len);
    int rc = ldb_update_record3(ldb, (const char *)entry->uuid, SAT_UUID_LEN, record->ptr,
                                (int)record->len);
    // The hash-file copy is dropped just after LevelDB has accepted the record; if the write
    // failed, it may be the one copy on disk.
    if (rc == 0) {
        entry->flags |= SATENTRY_FLAG_LEVELDB;
        sat_leveldb_tc_remove(entry);
    }
    return rc;
}

// Removes both copies, since a session that left either behind would come back at the next start.
void sat_leveldb_remove_entry(satentry_t *entry) {
    if (!entry) return;
    sat_leveldb_tc_remove(entry);
    if ((entry->flags & SATENTRY_FLAG_LEVELDB) && ldb && entry->uuid) {
        SAT_LOG(XLOG_DEBUG2, "%s: remove entry\n", __func__);
        // A null record of length 0 deletes the key. If that fails the flag stays, so a later call
        // tries again.
        if (ldb_update_record3(ldb, (const char *)entry->uuid, SAT_UUID_LEN, nullptr, 0) == 0)
            entry->flags &= ~SATENTRY_FLAG_LEVELDB;
    }
}

// Visitor for the load. A record turned down as expired is deleted at once; one rejected for
// another reason, such as a duplicate, stays in the store. It returns true in each case, so one
// bad record does not end the walk.
static bool sat_leveldb_loadone(const char *key, size_t keylen, const char *value, size_t valuelen,
                                time_t now, void *) {
    int reason = 0;
    if (sat_add_loaded_why(key, (int)keylen, value, (int)valuelen, SATENTRY_FLAG_LEVELDB, now,
                           &reason) != 0 &&
        reason == SAT_REJECT_EXPIRED)
        ldb_update_record3(ldb, key, (int)keylen, nullptr, 0);
    return true;
}

int sat_leveldb_loadall(void) {
    SAT_LOG(XLOG_DEBUG2, "%s: enter\n", __func__);
    if (!ldb) ldb = ldb_open("sat");
    // The hash file goes first, so for a session in both stores its copy is the one filed and the
    // LevelDB one is then met as a duplicate. That is why saving to LevelDB removes the hash-file
    // copy.
    sat_tc_loadall();
    sat_tc_remove_if_empty();
    // If LevelDB could not be opened, the sessions from the hash file are still loaded and the
    // result is 0 all the same.
    if (ldb) ldb_foreach(ldb, sat_leveldb_loadone, nullptr);
    periodic_log(nullptr, nullptr);
    return 0;
}

}  // extern "C"
