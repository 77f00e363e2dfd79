// Keyword sessions: the ordered set in memory, its store back-ends and the legacy files.
//
// A router thread that found a session uses it outside the list lock, so nothing it reads
// may change or go away while it holds the session: an add for a held pair puts a new
// session in the tree (taking over the stored copies) instead of replacing the target of
// the held one, and renewals write `expires` under the list lock.
#include "connectors/connectorgroup.h"
#include "stores/kwsession.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>
#include <uuid/uuid.h>

#include <atomic>
#include <set>
#include <string>

#include "connectors/connector-types.h"
#include "foundation/conftable.h"
#include "foundation/dynconf3.h"
#include "foundation/list.h"
#include "foundation/log.h"
#include "foundation/memory.h"
#include "foundation/pbuf.h"
#include "foundation/periodic.h"
#include "foundation/string.h"
#include "foundation/util.h"
#include "foundation/vbufenc.h"
#include "messages/option.h"
#include "stores/dirinfo.h"
#include "stores/ldb.h"
#include "stores/persist.h"
#include "stores/record.h"
#include "stores/tcdb.h"

namespace {

/* A stack key for lookups: equal to every session of its pair. */
constexpr int32_t KWSESSION_FLAG_PROBE = 0x200;
// The flags that tell where a session has stored copies. A successor takes over just these bits
// from the held session it replaces.
constexpr int32_t STORE_FLAGS = KWSESSION_FLAG_FILE | KWSESSION_FLAG_TC | KWSESSION_FLAG_LEVELDB;

// Null until ensure_list makes it and again after kwsessions_shutdown, so lookups, renewals,
// releases and the expiry test it first. Its lock also guards the busy count and the expiry time
// of the sessions in it.
list_t *sessions = nullptr;
/* Sessions taken out of the tree while held; guarded by the list lock. */
std::set<kwsession_t *> replaced;
// 1 when adds and renewals are saved at once, 0 when the sessions are written by the flush at
// shutdown. Atomic because save_loaded reads it without the list lock.
std::atomic<int> persistfiles{1};

// Can be open beside ldb: the LevelDB back-end also opens an existing hash file, to take its
// records over. Writes and removals test hdb once more under dblock, because the file is closed
// once it is empty.
TCHDB *hdb = nullptr;
mutex_t *dblock = nullptr;
ldb_t *ldb = nullptr;

// Gives an empty string for a buffer whose ptr is null, so that the result can go to %s or strlen.
// It points into v and lasts no longer than that buffer.
const char *text(const vbuf_t *v) {
    return v->ptr ? v->ptr : "";
}

// Compares the common length and, on a tie, puts the shorter one first: "12" sorts before "123",
// and "13" after both. With a common length of 0 memcmp is skipped, since ptr may then be null.
int bytecompare(const vbuf_t *a, const vbuf_t *b) {
    size_t n = a->len < b->len ? a->len : b->len;
    int c = n ? memcmp(a->ptr, b->ptr, n) : 0;
    if (c) return c;
    return a->len < b->len ? -1 : a->len > b->len ? 1 : 0;
}

/* By source, then destination, byte for byte. Sessions of one pair are told apart by their
 * address so that one of them can be taken out exactly; a probe matches any of them. */
int sessioncompare(const void *pa, const void *pb) {
    auto *a = static_cast<const kwsession_t *>(pa);
    auto *b = static_cast<const kwsession_t *>(pb);
    // The comparison runs again and again during a tree search, so the level is tested before the
    // arguments are put together.
    if (__atomic_load_n(&xloglevel, __ATOMIC_RELAXED) >= XLOG_DEBUG)
        xlog(XLOG_DEBUG, "%s: Entry source=%s, dest=%s, Target source=%s, dest=%s\n", __func__,
             text(&a->sourceaddr), text(&a->destaddr), text(&b->sourceaddr), text(&b->destaddr));
    int c = bytecompare(&a->sourceaddr, &b->sourceaddr);
    if (!c) c = bytecompare(&a->destaddr, &b->destaddr);
    // Two stored sessions of one pair compare as 0 just when they are the same object, which lets
    // list_extract take out the one meant. With a probe on either side the pair alone decides.
    if (c || a == b || (a->flags & KWSESSION_FLAG_PROBE) || (b->flags & KWSESSION_FLAG_PROBE))
        return c;
    return a < b ? -1 : 1;
}

// The list calls this for the sessions it still has when it is destroyed. The 0 leaves the stored
// copies alone, so that the next start finds them.
void sessiondestroy(void *p) {
    kwsession_free2(static_cast<kwsession_t *>(p), 0);
}

void ensure_list() {
    if (!sessions) sessions = list_create(LISTTYPE_AVL_TARNEL, sessioncompare, sessiondestroy);
}

// Borrows both strings without copying: they must outlive the probe, and the probe must not enter
// the tree or reach kwsession_free2, which would free them. The const_casts hold because a lookup
// just reads the addresses.
struct probe_t {
    kwsession_t s{};
    probe_t(const char *src, const char *dst) {
        s.flags = KWSESSION_FLAG_PROBE;
        s.sourceaddr.ptr = const_cast<char *>(src);
        s.sourceaddr.len = (uint32_t)strlen(src);
        s.destaddr.ptr = const_cast<char *>(dst);
        s.destaddr.len = (uint32_t)strlen(dst);
    }
};

/* The session's copy of a route target. The load-balancing flag and the connector group go
 * with the connectors: a session must route as the entry it came from did. */
routetarget_t *target_copy(const routetarget_t *target) {
    routetarget_t *t = routetarget_dup(target);
    if (target) {
        t->lb = target->lb;
        // Copied as a pointer: the session and the entry it came from refer to the same group
        // object.
        t->group = target->group;
    }
    return t;
}

bool has_destination(const kwsession_t *s) {
    // A session without a target passes; one with a target needs a connector or a group.
    // kwsessions_add_entry discards loaded sessions that fail this, for instance when none of the
    // recorded names could be added.
    if (!s->target) return true;
    return (s->target->outs && pbuf_size(s->target->outs) > 0) || s->target->group;
}

void ensure_uuid(kwsession_t *s) {
    // The uuid is the record's key in both stores. It is made at the first save and then kept, so
    // that later saves overwrite the same record. uuid_generate writes 16 bytes, so
    // KWSESSION_UUID_LEN must not be smaller.
    if (s->uuid) return;
    s->uuid = static_cast<unsigned char *>(zot_malloc(KWSESSION_UUID_LEN));
    uuid_generate(s->uuid);
}

/* Frees a session that left the tree while held, once nobody holds it (list lock held). */
void drop_if_replaced(kwsession_t *s) {
    // Leaves alone a session that is still in the tree or still held by someone. Called after busy
    // has been lowered, it lets the last holder free the session, so the caller must not touch the
    // pointer afterwards.
    if (!(s->flags & KWSESSION_FLAG_REPLACED) || s->busy > 0) return;
    replaced.erase(s);
    kwsession_free2(s, 0);
}

int packed_save(kwsession_t *s, const char *func, vbuf_t *buf) {
    // Comes first because both callers use the uuid as the record's key right after this returns.
    ensure_uuid(s);
    xlog(XLOG_DEBUG2, "%s: save entry from %s to %s\n", func, text(&s->sourceaddr),
         text(&s->destaddr));
    storage_pack_kwsession(buf, s);
    return 0;
}

void routetarget_add_names(routetarget_t *t, const pbuf_t *names, const char *filename) {
    for (int i = 0; names && i < pbuf_size(names); i++)
        rle_addout(t, static_cast<const char *>(pbuf_getat(names, i)), filename);
}

/* The group named in a record: only a target without connectors or group takes it. */
void routetarget_set_group(routetarget_t *t, const char *name) {
    if (!name || !*name) return;
    // Connectors and a group exclude each other here. storage_unpack_kwsession therefore adds the
    // connector names first: a record with both keeps the connectors that were added, and its
    // group is refused with a warning.
    if (t->group || (t->outs && pbuf_size(t->outs) > 0)) {
        xlog(XLOG_WARNING,
             "%s: route target already contains individual connectors, can't add connector "
             "group `%s'\n",
             __func__, name);
        return;
    }
    connectorgroup_t *g = connectorgroup_get(name);
    if (!g) {
        xlog(XLOG_WARNING, "%s: route target connector group `%s' not found, ignored\n", __func__,
             name);
        return;
    }
    t->group = g;
}

bool test_expired(void *item, void *arg) {
    auto *s = static_cast<kwsession_t *>(item);
    // A held session is passed over even when its time is up; a later pass can take it after its
    // release. One with expires 100 stays at time 100 and goes at 101.
    return s->busy <= 0 && s->expires < *static_cast<time_t *>(arg);
}

int test_expired_c(void *item, void *arg) {
    return test_expired(item, arg) ? 1 : 0;
}

}  // namespace

extern "C" {

/* ---- slots ---- */

int (*kwsession_db_backend_init)(void) = kwsession_tc_init;
void (*kwsession_db_backend_shutdown)(void) = kwsession_tc_shutdown;
int (*kwsession_db_backend_loadall)(void) = kwsession_tc_loadall;
void (*kwsession_db_backend_add)(const char *, const char *, const routetarget_t *,
                                 int) = kwsession_add_internal;
kwsession_t *(*kwsession_db_backend_find)(const char *, const char *) = kwsession_find_internal;
int (*kwsession_db_backend_save)(kwsession_t *) = kwsession_tc_save;
void (*kwsession_db_backend_update)(kwsession_t *) = kwsession_update_internal;
void (*kwsession_db_backend_release)(kwsession_t *) = kwsession_release_internal;
int (*kwsession_db_backend_remove)(kwsession_t *) = kwsession_tc_remove;
int (*kwsession_db_backend_expire)(time_t) = kwsession_expire_internal;
// Null with both back-ends, so kwsession_db_cleanup and kwsession_db_clear do nothing.
void (*kwsession_db_backend_cleanup)(void) = nullptr;
void (*kwsession_db_backend_clear)(void) = nullptr;

// 3 selects Tokyo Cabinet and 4 LevelDB; another number leaves the slots as they are. Just the
// five store slots differ, while add, find, update, release and expire work on the tree in both
// cases. Call it before kwsession_db_init, because the store functions act on the handle that
// their own init opened.
void kwsession_db_setbackend(int backend) {
    if (backend == 3) {
        kwsession_db_backend_init = kwsession_tc_init;
        kwsession_db_backend_shutdown = kwsession_tc_shutdown;
        kwsession_db_backend_loadall = kwsession_tc_loadall;
        kwsession_db_backend_save = kwsession_tc_save;
        kwsession_db_backend_remove = kwsession_tc_remove;
    } else if (backend == 4) {
        kwsession_db_backend_init = kwsession_leveldb_init;
        kwsession_db_backend_shutdown = kwsession_leveldb_shutdown;
        kwsession_db_backend_loadall = kwsession_leveldb_loadall;
        kwsession_db_backend_save = kwsession_leveldb_save;
        kwsession_db_backend_remove = kwsession_leveldb_remove;
    } else {
        return;
    }
    kwsession_db_backend_add = kwsession_add_internal;
    kwsession_db_backend_find = kwsession_find_internal;
    kwsession_db_backend_update = kwsession_update_internal;
    kwsession_db_backend_release = kwsession_release_internal;
    kwsession_db_backend_expire = kwsession_expire_internal;
    kwsession_db_backend_cleanup = nullptr;
    kwsession_db_backend_clear = nullptr;
}

int kwsession_db_init(void) {
    return kwsession_db_backend_init ? kwsession_db_backend_init() : 0;
}

void kwsession_db_shutdown(void) {
    if (kwsession_db_backend_shutdown) kwsession_db_backend_shutdown();
}

int kwsession_db_loadall(void) {
    return kwsession_db_backend_loadall ? kwsession_db_backend_loadall() : 0;
}

void kwsession_db_add(const char *sourceaddr, const char *destaddr, const routetarget_t *target,
                      int lifetime) {
    if (kwsession_db_backend_add) kwsession_db_backend_add(sourceaddr, destaddr, target, lifetime);
}

kwsession_t *kwsession_db_find(const char *sourceaddr, const char *destaddr) {
    return kwsession_db_backend_find ? kwsession_db_backend_find(sourceaddr, destaddr) : nullptr;
}

// A save may give the session its uuid and sets its store flag, so the list lock must be held for
// a session that other threads can reach through the tree.
int kwsession_db_save(kwsession_t *session) {
    return kwsession_db_backend_save ? kwsession_db_backend_save(session) : 0;
}

void kwsession_db_update(kwsession_t *session) {
    if (kwsession_db_backend_update) kwsession_db_backend_update(session);
}

void kwsession_db_release(kwsession_t *session) {
    if (kwsession_db_backend_release) kwsession_db_backend_release(session);
}

// The flags tell which copies exist. The file copy goes first and its result is not passed on; the
// return value is the back-end's, or 0 when the session has no copy in a database.
int kwsession_db_remove(kwsession_t *session) {
    if (!session) return 0;
    if (session->flags & KWSESSION_FLAG_FILE) kwsession_file_remove(session);
    if ((session->flags & (KWSESSION_FLAG_TC | KWSESSION_FLAG_LEVELDB)) &&
        kwsession_db_backend_remove)
        return kwsession_db_backend_remove(session);
    return 0;
}

int kwsession_db_expire(time_t now) {
    return kwsession_db_backend_expire ? kwsession_db_backend_expire(now) : 0;
}

void kwsession_db_cleanup(void) {
    if (kwsession_db_backend_cleanup) kwsession_db_backend_cleanup();
}

void kwsession_db_clear(void) {
    if (kwsession_db_backend_clear) kwsession_db_backend_clear();
}

void kwsession_db_export(void) {}

/* ---- sessions ---- */

kwsession_t *kwsession_create0(void) {
    // Zeroed memory means no target, uuid, file name, flags or holders, so kwsession_free2 can
    // take a session that was filled in only partly.
    auto *s = static_cast<kwsession_t *>(zot_calloc(1, sizeof(kwsession_t)));
    vbuf_init0(&s->sourceaddr);
    vbuf_init0(&s->destaddr);
    return s;
}

kwsession_t *kwsession_create(const char *sourceaddr, const char *destaddr) {
    kwsession_t *s = kwsession_create0();
    if (sourceaddr) vbuf_append(&s->sourceaddr, sourceaddr);
    if (destaddr) vbuf_append(&s->destaddr, destaddr);
    return s;
}

// With removeit set the stored copies are deleted as well; with 0 just the memory goes, as needed
// at shutdown, for discarded sessions and for replaced ones. The session must already be out of
// the tree, since nothing here unlinks it.
void kwsession_free2(kwsession_t *session, int removeit) {
    if (!session) return;
    if (removeit) kwsession_db_remove(session);
    routetarget_free(session->target);
    vbuf_freeptr(&session->sourceaddr);
    vbuf_freeptr(&session->destaddr);
    zot_free(session->filename);
    zot_free(session->uuid);
    zot_free(session);
}

void kwsession_free(kwsession_t *session) {
    kwsession_free2(session, 1);
}

int kwsession_save(kwsession_t *session) {
    if (!session) return 0;
    return kwsession_db_save(session);
}

int kwsessions_count(void) {
    return sessions ? list_size(sessions) : 0;
}

void kwsession_add(const char *sourceaddr, const char *destaddr, const routetarget_t *target,
                   int lifetime) {
    if (!sourceaddr || !destaddr) return;
    xlog(XLOG_DEBUG, "%s: source=%s dest=%s\n", __func__, sourceaddr, destaddr);
    kwsession_db_add(sourceaddr, destaddr, target, lifetime);
}

// A session found comes back held, with busy raised. The caller must end the hold exactly once, by
// kwsession_update, which also renews the session, or by kwsession_release; doing both could end
// another thread's hold.
kwsession_t *kwsession_find(const char *sourceaddr, const char *destaddr) {
    if (!sourceaddr || !destaddr) return nullptr;
    return kwsession_db_find(sourceaddr, destaddr);
}

void kwsession_update(kwsession_t *session) {
    if (!session) return;
    kwsession_db_update(session);
}

void kwsession_release(kwsession_t *session) {
    if (!session) return;
    kwsession_db_release(session);
}

void kwsession_add_internal(const char *sourceaddr, const char *destaddr,
                            const routetarget_t *target, int lifetime) {
    // The new session is built before the lock is taken and then goes one of three ways: inserted
    // when the pair is unknown, freed when an idle session of the pair can be reused, or put in
    // the place of a held one.
    kwsession_t *fresh = kwsession_create(sourceaddr, destaddr);
    ensure_list();
    if (!sessions) {
        kwsession_free2(fresh, 0);
        return;
    }
    list_lock(sessions);
    probe_t key(text(&fresh->sourceaddr), text(&fresh->destaddr));
    auto *s = static_cast<kwsession_t *>(list_find(sessions, &key.s));
    if (s) {
        xlog(XLOG_DEBUG, "%s: Update an existing session for %s/%s\n", __func__, sourceaddr,
             destaddr);
        if (s->busy > 0) {
            /* Someone routes with this session right now: leave it untouched for them and
             * let the new one take over its place and its stored copies. */
            list_extract(sessions, s);
            // With the old uuid, the save below overwrites the old record instead of adding a
            // second one for the pair. The pointers are then cleared in the old session, because
            // kwsession_free2 would otherwise free what the new one now owns.
            fresh->id = s->id;
            fresh->flags = s->flags & STORE_FLAGS;
            fresh->uuid = s->uuid;
            fresh->filename = s->filename;
            fresh->dirinfo = s->dirinfo;
            s->uuid = nullptr;
            s->filename = nullptr;
            s->dirinfo = nullptr;
            // Assigned, not or-ed: without its store flags the old session can no longer delete
            // the copies it has handed over. The new flag makes its last holder free it, and the
            // set lets shutdown find it if that has not happened.
            s->flags = KWSESSION_FLAG_REPLACED;
            replaced.insert(s);
            list_insert(sessions, fresh);
            s = fresh;
        } else {
            kwsession_free2(fresh, 0);
        }
    } else {
        xlog(XLOG_DEBUG, "%s: Creating a new session for %s/%s\n", __func__, sourceaddr, destaddr);
        list_insert(sessions, fresh);
        s = fresh;
    }
    s->lifetime = lifetime;
    // With a lifetime of 3600, a session added at second 1000 expires at 4600. A renewal counts
    // the same lifetime again from its own time.
    s->expires = (int64_t)xgetsecs2(__func__) + lifetime;
    /* Nobody holds s here (busy was 0 under the lock, or s is new). */
    routetarget_free(s->target);
    // The old target is already freed here, so the argument must not be that one. A caller passing
    // the target of a session it holds meets this rule, because the held session was replaced
    // above and the new one had no target yet.
    s->target = target_copy(target);
    // Done under the list lock, so that two adds for one pair reach the store in the order in
    // which they changed the session.
    if (persistfiles.load()) kwsession_db_save(s);
    list_unlock(sessions);
}

kwsession_t *kwsession_find_internal(const char *sourceaddr, const char *destaddr) {
    if (!sessions) {
        xlog(XLOG_DEBUG, "%s: We have no sessions at all yet!\n", __func__);
        return nullptr;
    }
    xlog(XLOG_DEBUG, "%s: source=%s dest=%s %d sessions active\n", __func__, sourceaddr, destaddr,
         list_size(sessions));
    probe_t key(sourceaddr, destaddr);
    list_lock(sessions);
    auto *s = static_cast<kwsession_t *>(list_find(sessions, &key.s));
    // An expired session is not handed out. When idle it is deleted on the spot, stored copies
    // included; when held it stays in the tree for a later expiry pass, or until an add for the
    // pair replaces it.
    if (s && s->expires < (int64_t)xgetsecs2(__func__)) {
        xlog(XLOG_INFO, "%s: expired source=%s\n", __func__, sourceaddr);
        if (s->busy <= 0) {
            list_extract(sessions, s);
            kwsession_free2(s, 1);
        }
        s = nullptr;
    } else if (s) {
        // Raised under the same lock as the search, so that no add or expiry can free the session
        // between finding and using it.
        s->busy++;
        xlog(XLOG_DEBUG, "%s: found valid session\n", __func__);
    } else {
        xlog(XLOG_DEBUG, "%s: no valid session\n", __func__);
    }
    list_unlock(sessions);
    return s;
}

void kwsession_update_internal(kwsession_t *session) {
    if (!session || !sessions) return;
    list_lock(sessions);
    session->expires = (int64_t)xgetsecs2(__func__) + session->lifetime;
    /* A replaced session's stored copies belong to its successor now. */
    if (!(session->flags & KWSESSION_FLAG_REPLACED) && persistfiles.load())
        kwsession_db_save(session);
    // Ends the hold that the find began. This comes after the save because drop_if_replaced may
    // free the session, and nothing may read it after that.
    if (session->busy > 0) session->busy--;
    drop_if_replaced(session);
    list_unlock(sessions);
}

// Ends a hold without renewing or saving, for a caller that found the session but does not want to
// prolong it.
void kwsession_release_internal(kwsession_t *session) {
    if (!session || !sessions) return;
    list_lock(sessions);
    if (session->busy > 0) session->busy--;
    drop_if_replaced(session);
    list_unlock(sessions);
}

int kwsession_expire_internal(time_t now) {
    if (!sessions) return 0;
    list_lock(sessions);
    // The expired sessions leave the tree and are freed under one lock, so a lookup cannot meet
    // one half gone. They are freed with removeit 1, as their records would otherwise be loaded
    // again at the next start.
    pbuf_t *gone = list_extractall(sessions, test_expired_c, &now);
    int n = gone ? pbuf_size(gone) : 0;
    for (int i = 0; i < n; i++) kwsession_free2(static_cast<kwsession_t *>(pbuf_getat(gone, i)), 1);
    pbuf_free(gone);
    list_unlock(sessions);
    return n;
}

/* ---- start-up, main loop, shutdown ---- */

int kwsessions_init(void) {
    xlog(XLOG_DEBUG, "%s: enter\n", __func__);
    persistfiles = dynconf3_get_long_value(nullptr, CONF_PERSISTFILES, 1) ? 1 : 0;
    ensure_list();
    return kwsession_db_init();
}

// Takes the session over: after 0 it belongs to the list, and when it is discarded for lack of
// connectors it is already freed, so the caller must not use it again. Discarding leaves a stored
// record in place. Unlike kwsession_add_internal, this does not look for an existing session of
// the pair.
int kwsessions_add_entry(kwsession_t *session) {
    if (!session) return -1;
    if (!has_destination(session)) {
        xlog(XLOG_WARNING, "%s: No connectors found, session %s -> %s discarded\n", __func__,
             text(&session->sourceaddr), text(&session->destaddr));
        kwsession_free2(session, 0);
        return -1;
    }
    xlog(XLOG_DEBUG2, "%s: storing session %s -> %s\n", __func__, text(&session->sourceaddr),
         text(&session->destaddr));
    ensure_list();
    list_lock(sessions);
    list_insert(sessions, session);
    list_unlock(sessions);
    return 0;
}

namespace {

/* A session read from a legacy file goes to the store at once: the file is deleted after
 * reading, and the store is the only copy that survives the next restart. With PERSISTFILES
 * off the shutdown's flush writes it instead. */
/* false when the session could not be written to the store. */
bool save_loaded(kwsession_t *s) {
    if (!persistfiles.load() || !sessions) return true;
    // The session is already in the tree, where another thread could find it, and the save changes
    // its flags and uuid.
    list_lock(sessions);
    int rc = kwsession_db_save(s);
    list_unlock(sessions);
    return rc == 0;
}

/* One record of "kwsessions.dat": 0 read (into *out, or dropped), -1 at the end of the file
 * (a record cut short is dropped). */
int read_dat_record(FILE *fp, const char *path, time_t now, kwsession_t **out) {
    *out = nullptr;
    vbuf_t line;
    vbuf_init0(&line);
    kwsession_t *s = kwsession_create0();
    s->target = routetarget_create();
    int64_t expires = 0;
    int rc = 0;
    for (int n = 1; n <= 11; n++) {
        if (vbuf_gets(&line, fp) < 0) {
            rc = -1;
            break;
        }
        const char *v = text(&line);
        switch (n) {
            case 1:
                vbuf_appendbuf(&s->sourceaddr, &line);
                break;
            case 2:
                vbuf_appendbuf(&s->destaddr, &line);
                break;
            case 3:
                expires = strtoll(v, nullptr, 10);
                break;
            case 5:
                s->target->lb = strtol(v, nullptr, 10) ? 1 : 0;
                break;
            case 6:
                s->target->indexlastout = (int32_t)strtol(v, nullptr, 10);
                break;
            case 10:
                vbuf_appendbuf(s->target->username, &line);
                break;
            case 11:
                s->lifetime = (int32_t)strtol(v, nullptr, 10);
                break;
            default:
                break;
        }
    }
    if (rc < 0) {
        kwsession_free2(s, 0);
        vbuf_freeptr(&line);
        return -1;
    }
    bool expired = expires < now;
    // The connector names follow, one to a line, up to an empty line or the end of the file. They
    // are read for an expired record too, because the next record begins after that empty line.
    while (vbuf_gets(&line, fp) > 0) {
        if (!expired) rle_addout(s->target, text(&line), path);
    }
    vbuf_freeptr(&line);
    s->expires = expires;
    if (expired) {
        // kwsessions_load names these lines: tests/stores/kwsession.cpp matches their text.
        xlog(XLOG_DEBUG, "%s: expired %s -> %s, skipping\n", "kwsessions_load",
             text(&s->sourceaddr), text(&s->destaddr));
        kwsession_free2(s, 0);
        return 0;
    }
    if (!has_destination(s)) {
        xlog(XLOG_WARNING,
             "%s: No connectors found, session discarded, sourceaddr=%s, destaddr=%s\n",
             "kwsessions_load", text(&s->sourceaddr), text(&s->destaddr));
        kwsession_free2(s, 0);
        return 0;
    }
    *out = s;
    return 0;
}

}  // namespace

int kwsessions_load(void) {
    xlog(XLOG_DEBUG, "%s: enter\n", __func__);
    int rc = kwsession_db_loadall();
    // Returning here leaves the legacy file unopened and in place, so a later start can still read
    // it.
    if (rc != 0) return rc;
    xlog(XLOG_DEBUG, "%s: loaded %d records\n", __func__, kwsessions_count());
    vbuf_t path;
    vbuf_init0(&path);
    vbuf_append(&path, kuvdir ? kuvdir : ".");
    vbuf_append(&path, "/kwsessions.dat");
    FILE *fp = fopen(text(&path), "r");
    if (!fp) {
        vbuf_freeptr(&path);
        return 0;
    }
    xlog(XLOG_DEBUG, "%s: Loading sessions from %s.\n", __func__, text(&path));
    ensure_list();
    time_t now = xgetsecs2(__func__);
    int unsaved = 0;
    for (;;) {
        kwsession_t *s = nullptr;
        if (read_dat_record(fp, text(&path), now, &s) < 0) break;
        // The order of the tests matters: a session refused by kwsessions_add_entry is already
        // freed and must not reach save_loaded. Such a session does not count as unsaved.
        if (s && kwsessions_add_entry(s) == 0 && !save_loaded(s)) unsaved++;
    }
    fclose(fp);
    if (unsaved == 0) {
        unlink(text(&path));
    } else {
        // The file is the only copy of what the store did not take: kept aside, never
        // deleted.
        std::string aside = std::string(text(&path)) + ".broken";
        if (rename(text(&path), aside.c_str()) == 0)
            xlog(XLOG_ERROR, "%s: %d sessions could not be saved, %s kept as %s\n", __func__,
                 unsaved, text(&path), aside.c_str());
        else
            xlog(XLOG_ERROR, "%s: %d sessions could not be saved, %s kept (rename: %s)\n", __func__,
                 unsaved, text(&path), strerror(errno));
    }
    vbuf_freeptr(&path);
    return 0;
}

void kwsessions_expire(void) {
    int n = kwsession_db_expire(xgetsecs2(__func__));
    if (n > 0) xlog(XLOG_INFO, "%s: %d expired\n", __func__, n);
}

void kwsessions_flush(void) {
    if (!sessions) return;
    xlog(XLOG_DEBUG, "%s: Flushing %d sessions.\n", __func__, list_size(sessions));
    list_lock(sessions);
    kwsession_t *s;
    // Taking the first session until none is left empties the tree. The 0 in kwsession_free2 is
    // needed to keep the record that was written just before.
    while ((s = static_cast<kwsession_t *>(list_extractfirst(sessions))) != nullptr) {
        kwsession_db_save(s);
        kwsession_free2(s, 0);
    }
    list_unlock(sessions);
}

void kwsessions_shutdown(void) {
    xlog(XLOG_DEBUG, "%s: enter\n", __func__);
    // With PERSISTFILES off, adds and renewals saved nothing, so this is where the sessions get
    // written. It has to come before kwsession_db_shutdown, which closes the store.
    if (!persistfiles.load()) kwsessions_flush();
    if (sessions) {
        list_t *l = sessions;
        list_lock(l);
        // A find, renewal or release that starts after this sees null and returns at once. The
        // local pointer is kept for the unlock and the destruction below.
        sessions = nullptr;
        xlog(XLOG_DEBUG, "%s: Clearing all sessions\n", __func__);
        // These sessions have left the tree, so list_destroy would not reach them. Their stored
        // copies belong to their successors, hence the 0.
        for (kwsession_t *s : replaced) kwsession_free2(s, 0);
        replaced.clear();
        list_unlock(l);
        list_destroy(l);
    }
    kwsession_db_shutdown();
}

/* ---- record ---- */

void storage_pack_kwsession(vbuf_t *buf, const kwsession_t *session) {
    if (!buf || !session) return;
    // The record borrows most of its buffers from the session, so it is not passed to
    // kwsessionrec_clear. Just the name list and the group text made here are freed at the end.
    kwsessionrec_t rec{};
    rec.expires = (time_t)session->expires;
    rec.lifetime = session->lifetime;
    /* The record reads these buffers only; they stay the session's. */
    rec.destaddr = const_cast<vbuf_t *>(&session->destaddr);
    rec.sourceaddr = const_cast<vbuf_t *>(&session->sourceaddr);
    // Declared outside the block that fills it, because rec.group may point to it until
    // storage_pack_kwsessionrec has read it.
    vbuf_t group;
    vbuf_init0(&group);
    const routetarget_t *t = session->target;
    if (t) {
        rec.lb = t->lb;
        rec.username = t->username;
        rec.options = t->options;
        if (t->outs && pbuf_size(t->outs) > 0) {
            // PBUF_NOFREE because the names belong to the connectors: freeing the list must leave
            // the strings alone.
            rec.connectors = pbuf_create(pbuf_size(t->outs), 4, PBUF_NOFREE);
            for (int i = 0; i < pbuf_size(t->outs); i++) {
                auto *c = static_cast<connector_t *>(pbuf_getat(t->outs, i));
                if (c && c->name) pbuf_append(rec.connectors, c->name);
            }
        }
        if (t->group && t->group->name) {
            vbuf_append(&group, t->group->name);
            rec.group = &group;
        }
    }
    storage_pack_kwsessionrec(buf, &rec);
    pbuf_free(rec.connectors);
    vbuf_freeptr(&group);
}

kwsession_t *storage_unpack_kwsession(const char *bytes, int len) {
    kwsessionrec_t rec{};
    // A failed unpack can leave some fields filled in, so the record is cleared on this path as
    // well.
    if (storage_unpack_kwsessionrec(&rec, bytes, len) != 0) {
        kwsessionrec_clear(&rec);
        return nullptr;
    }
    kwsession_t *s = kwsession_create0();
    s->target = routetarget_create();
    s->expires = rec.expires;
    s->lifetime = rec.lifetime;
    s->target->lb = rec.lb ? 1 : 0;
    if (rec.sourceaddr) vbuf_appendbuf(&s->sourceaddr, rec.sourceaddr);
    if (rec.destaddr) vbuf_appendbuf(&s->destaddr, rec.destaddr);
    if (rec.username) vbuf_appendbuf(s->target->username, rec.username);
    routetarget_add_names(s->target, rec.connectors, nullptr);
    if (rec.group) routetarget_set_group(s->target, vbuf_tostring(rec.group));
    /* The target owns its options: move them over. */
    void *o;
    while ((o = pbuf_extractfirst(rec.options)) != nullptr) pbuf_append(s->target->options, o);
    kwsessionrec_clear(&rec);
    return s;
}

int kwsession_db_add_from_data(const char *key, int keylen, const char *value, int valuelen,
                               int flags) {
    // The store's key becomes the uuid, so that later saves and removals reach the record the
    // session came from, and flags names that store. The result is -1 when the value cannot be
    // unpacked; a session discarded for lack of connectors still gives 0 and so does not make
    // kwsession_tc_loadall rebuild its file.
    kwsession_t *s = storage_unpack_kwsession(value, valuelen);
    if (!s) return -1;
    s->uuid = static_cast<unsigned char *>(zot_calloc(1, KWSESSION_UUID_LEN));
    // At most KWSESSION_UUID_LEN bytes are copied. After a shorter key the rest stays zero from
    // zot_calloc.
    if (key && keylen > 0)
        memcpy(s->uuid, key, (size_t)(keylen < KWSESSION_UUID_LEN ? keylen : KWSESSION_UUID_LEN));
    s->flags |= flags;
    kwsessions_add_entry(s);
    periodic_log("loaded kwsession entry from the database", nullptr);
    return 0;
}

int kwsessions_save_all(void) {
    if (!sessions) return 0;
    int rc = 0;
    list_lock(sessions);
    /* A save reads the session and writes the store, never the list. */
    list_foreach(
        sessions,
        [](void *item, void *arg) {
            // A failure does not stop the walk, so the other sessions still get written. The
            // function returns the last non-zero code, or 0 when there was none.
            int r = kwsession_db_save(static_cast<kwsession_t *>(item));
            if (r != 0) *static_cast<int *>(arg) = r;
        },
        &rc);
    list_unlock(sessions);
    return rc;
}

/* ---- Tokyo Cabinet ---- */

int kwsession_tc_init2(int flags) {
    xlog(XLOG_DEBUG2, "%s: enter db at %p\n", __func__, (void *)hdb);
    int rc = tc_store_open("kwsession", &hdb, &dblock, -1, flags & TC_INIT_EXISTING);
    // With TC_INIT_EXISTING, as the LevelDB back-end asks, a failed open is not an error, since
    // there may be no older file at all.
    return rc != 0 && !(flags & TC_INIT_EXISTING) ? -1 : 0;
}

int kwsession_tc_init(void) {
    return kwsession_tc_init2(0);
}

void kwsession_tc_shutdown(void) {
    tc_store_close(&hdb, &dblock);
}

int kwsession_tc_save(kwsession_t *session) {
    if (!hdb || !session) return 0;
    char stackbuf[1024];
    vbuf_t buf;
    vbuf_initbuf(&buf, stackbuf, sizeof stackbuf);
    packed_save(session, __func__, &buf);
    bool ok;
    {
        mutex_guard_t g(dblock);
        int ecode = 0;
        // The record was packed before the lock was taken, so the lock covers the write alone.
        // tchdbput overwrites a record with the same key, which keeps renewals from piling up
        // records.
        ok = hdb && tc_atomic(hdb, __func__, &ecode, [&] {
                 return tchdbput(hdb, session->uuid, KWSESSION_UUID_LEN, buf.ptr, (int)buf.len);
             });
    }
    vbuf_freeptr(&buf);
    if (!ok) {
        xlog(XLOG_ERROR, "%s: could not save kwsession %.*s\n", __func__, KWSESSION_UUID_LEN,
             (const char *)session->uuid);
        return -1;
    }
    session->flags |= KWSESSION_FLAG_TC;
    return 0;
}

int kwsession_tc_remove(kwsession_t *session) {
    if (!hdb || !session || !session->uuid || !(session->flags & KWSESSION_FLAG_TC)) return 0;
    xlog(XLOG_DEBUG, "%s: enter uuid at %p\n", __func__, (void *)session->uuid);
    mutex_guard_t g(dblock);
    // Another thread may have closed the emptied file since the test above.
    if (!hdb) return 0;
    int ecode = 0;
    // TCENOREC means that no record has this key. There is nothing left to remove then, so it
    // counts as success.
    if (!tc_atomic(hdb, __func__, &ecode,
                   [&] { return tchdbout(hdb, session->uuid, KWSESSION_UUID_LEN); }) &&
        ecode != TCENOREC) {
        xlog(XLOG_ERROR, "%s: could not remove kwsession\n", __func__);
        return -1;
    }
    return 0;
}

void kwsession_tc_remove_if_empty(void) {
    if (hdb) tc_close_and_remove_empty(&hdb, &dblock, "kwsession");
}

int kwsession_tc_loadall(void) {
    if (!hdb) return 0;
    xlog(XLOG_DEBUG2, "%s: enter\n", __func__);
    bool failed = false;
    tchdbiterinit(hdb);
    int ksiz = 0;
    char *key;
    while ((key = static_cast<char *>(tchdbiternext(hdb, &ksiz))) != nullptr) {
        int vsiz = 0;
        char *val = static_cast<char *>(tchdbget(hdb, key, ksiz, &vsiz));
        // A record that cannot be read or unpacked is noted and the walk goes on, so that the good
        // ones are in memory before the rebuild below writes them out.
        if (!val || kwsession_db_add_from_data(key, ksiz, val, vsiz, KWSESSION_FLAG_TC) != 0)
            failed = true;
        // Tokyo Cabinet hands out keys and values in malloc memory, so they go back with free and
        // not with zot_free.
        free(val);
        free(key);
    }
    periodic_log(nullptr, nullptr);
    if (!failed) return 0;
    int rc = tc_rebuild_begin("kwsession", &hdb);
    if (rc != 0) return rc;
    /* The file being rebuilt is empty: what the old one held is saved into it from memory, and
     * it replaces the old one once whole, so that a kill meanwhile loses no session. */
    if (sessions) {
        // The new file has none of the records yet, so the flag is taken off the sessions;
        // kwsession_tc_save sets it again as each record is written.
        list_lock(sessions);
        list_foreach(
            sessions,
            [](void *item, void *) {
                static_cast<kwsession_t *>(item)->flags &= ~KWSESSION_FLAG_TC;
            },
            nullptr);
        list_unlock(sessions);
    }
    int saved = kwsessions_save_all();
    rc = tc_rebuild_end("kwsession", &hdb, saved == 0);
    return saved != 0 ? saved : rc;
}

/* ---- LevelDB ---- */

int kwsession_leveldb_init(void) {
    xlog(XLOG_DEBUG2, "%s: enter\n", __func__);
    // The result is not needed: without an older hash file hdb is not set and the hash file
    // functions return early.
    kwsession_tc_init2(TC_INIT_EXISTING);
    if (!ldb) ldb = ldb_open("kwsession");
    return ldb ? 0 : -1;
}

void kwsession_leveldb_shutdown(void) {
    xlog(XLOG_DEBUG, "%s: enter with db at %p\n", __func__, (void *)ldb);
    kwsession_tc_shutdown();
    if (ldb) ldb_close(ldb);
    ldb = nullptr;
}

namespace {

// The flag may be cleared only after the removal, because kwsession_tc_remove does nothing for a
// session without it. Each record moved this way may be the last one in the old file, hence the
// check for an empty file.
void leveldb_drop_tc_copy(kwsession_t *session) {
    if (!(session->flags & KWSESSION_FLAG_TC)) return;
    kwsession_tc_remove(session);
    session->flags &= ~KWSESSION_FLAG_TC;
    kwsession_tc_remove_if_empty();
}

bool leveldb_loadone(const char *key, size_t keylen, const char *value, size_t valuelen, time_t,
                     void *) {
    // The flag records that the session has a copy in LevelDB; kwsession_leveldb_remove deletes
    // nothing there without it.
    kwsession_db_add_from_data(key, (int)keylen, value, (int)valuelen, KWSESSION_FLAG_LEVELDB);
    return true;
}

}  // namespace

int kwsession_leveldb_save(kwsession_t *session) {
    if (!ldb || !session) return -1;
    char stackbuf[1024];
    vbuf_t buf;
    vbuf_initbuf(&buf, stackbuf, sizeof stackbuf);
    packed_save(session, __func__, &buf);
    int rc = ldb_update_record3(ldb, (const char *)session->uuid, KWSESSION_UUID_LEN, buf.ptr,
                                (int)buf.len);
    vbuf_freeptr(&buf);
    // The copy in the old hash file goes only after LevelDB has taken the new one. A stop between
    // the two steps leaves two copies under one uuid instead of none, and a failed write leaves
    // the old copy as it was.
    if (rc == 0) {
        leveldb_drop_tc_copy(session);
        session->flags |= KWSESSION_FLAG_LEVELDB;
    }
    return rc;
}

int kwsession_leveldb_remove(kwsession_t *session) {
    if (!session) return 0;
    xlog(XLOG_DEBUG, "%s: enter uuid at %p\n", __func__, (void *)session->uuid);
    // A session that was never saved has no uuid, hence no key and no record to delete.
    if (!session->uuid) return 0;
    leveldb_drop_tc_copy(session);
    if (ldb && (session->flags & KWSESSION_FLAG_LEVELDB))
        return ldb_update_record3(ldb, (const char *)session->uuid, KWSESSION_UUID_LEN, nullptr, 0);
    return 0;
}

int kwsession_leveldb_loadall(void) {
    // Records still in an older hash file are loaded first, and the file is removed if it holds
    // none. Sessions loaded from it keep their Tokyo Cabinet flag until a save moves them to
    // LevelDB or a removal deletes them.
    kwsession_tc_loadall();
    kwsession_tc_remove_if_empty();
    if (ldb) ldb_foreach(ldb, leveldb_loadone, nullptr);
    periodic_log(nullptr, nullptr);
    return 0;
}

/* ---- legacy spool files ---- */

int kwsession_load(const char *path, dirinfo_t *dirinfo) {
    FILE *fp = path ? fopen(path, "r") : nullptr;
    if (!fp) {
        xlog(XLOG_DEBUG, "%s: could not open kwsession entry file %s\n", __func__,
             path ? path : "");
        return -1;
    }
    xlog(XLOG_DEBUG2, "%s: loading kwsession entry from file %s\n", __func__, path);
    kwsession_t *s = kwsession_create0();
    s->target = routetarget_create();
    // These defaults hold for a file without a lifetime or expires line: the session then lasts an
    // hour from now.
    s->lifetime = 3600;
    s->expires = (int64_t)xgetsecs2(__func__) + 3600;
    vbuf_t line, value;
    vbuf_init0(&line);
    vbuf_init0(&value);
    // An empty line does not end the loop here, whereas it ends a record in read_dat_record: this
    // format has one session per file. Lines with an unknown key are passed over.
    while (vbuf_gets(&line, fp) >= 0) {
        const char *l = text(&line);
        xlog(XLOG_DEBUG2, "%s: read: %s\n", __func__, l);
        int n = 0;
        time_t t = 0;
        if (persist_parsestring(l, "sourceaddr", &value)) {
            vbuf_init(&s->sourceaddr);
            vbuf_appendbuf(&s->sourceaddr, &value);
        } else if (persist_parsestring(l, "destaddr", &value)) {
            vbuf_init(&s->destaddr);
            vbuf_appendbuf(&s->destaddr, &value);
        } else if (persist_parsetime(l, "expires", &t)) {
            s->expires = t;
        } else if (persist_parseint(l, "lb", &n)) {
            s->target->lb = n;
        } else if (persist_parsestring(l, "username", &value)) {
            vbuf_init(s->target->username);
            vbuf_appendbuf(s->target->username, &value);
        } else if (persist_parseint(l, "lifetime", &n)) {
            s->lifetime = n;
        } else if (persist_parsestring(l, "out", &value)) {
            rle_addout(s->target, text(&value), path);
        } else if (persist_parsestring(l, "set", &value)) {
            const char *v = text(&value);
            char *end = nullptr;
            // A value such as 5=616263 gives key 5 and leaves end at the separator, so the hex
            // text starts one character later. Its 6 digits decode to the 3 bytes "abc". A line
            // without a number or without a separator is skipped.
            long key = strtol(v, &end, 0);
            if (end == v || !*end) continue;
            const char *hex = end + 1;
            int hexlen = (int)strlen(hex);
            char *bytes = static_cast<char *>(zot_malloc((size_t)hexlen / 2 + 1));
            int len = hex_decode2(hex, bytes, hexlen);
            xlog(XLOG_DEBUG2, "%s: session %s -> %s sets key %d to %.*s\n", __func__,
                 text(&s->sourceaddr), text(&s->destaddr), (int)key, len, bytes);
            pbuf_append(s->target->options, qrp_option_create_string((int)key, bytes, len));
            zot_free(bytes);
        }
    }
    fclose(fp);
    vbuf_freeptr(&line);
    vbuf_freeptr(&value);
    s->dirinfo = dirinfo;
    // A refused session is already freed, so save_loaded must run only after a 0.
    if (kwsessions_add_entry(s) == 0) save_loaded(s);
    dirinfo_unlink(dirinfo, path);
    periodic_log("loaded keyword session", nullptr);
    return 0;
}

int kwsession_file_save(kwsession_t *session) {
    if (!session) return -1;
    vbuf_t id, path, buf;
    vbuf_init0(&id);
    vbuf_init0(&path);
    vbuf_init0(&buf);
    // The file name is made from the pair in hex: source "12" and destination "ab" give 3132-6162.
    // A slash in an address thus cannot change the path, and since hex has no dash, two different
    // pairs cannot share a name.
    vbuf_appendhex2(&id, session->sourceaddr.ptr, (int)session->sourceaddr.len);
    vbuf_appendbyte(&id, '-');
    vbuf_appendhex2(&id, session->destaddr.ptr, (int)session->destaddr.len);
    dirinfo_t *leaf =
        dirinfo_getfilename2(spooldir, DIRINFO_BASE_KWSESSION, "kwsession", 0, text(&id), &path, 1);
    int rc = -1;
    // The name depends on the pair alone, so saving again truncates and rewrites the same file.
    // Mode 0600 keeps it readable by its owner only.
    int fd = leaf ? open(text(&path), O_WRONLY | O_CREAT | O_TRUNC, 0600) : -1;
    if (fd < 0) {
        xlog(XLOG_WARNING, "%s: could not create file: %s\n", __func__, text(&path));
    } else {
        persist_appendvbuf(&buf, "sourceaddr", &session->sourceaddr);
        persist_appendvbuf(&buf, "destaddr", &session->destaddr);
        vbuf_append(&buf, "expires: ");
        vbuf_appendint64(&buf, session->expires);
        vbuf_appendbyte(&buf, '\n');
        persist_appendint(&buf, "lifetime", session->lifetime);
        const routetarget_t *t = session->target;
        if (t) {
            persist_appendvbuf(&buf, "username", t->username);
            persist_appendint(&buf, "lb", t->lb);
            for (int i = 0; t->outs && i < pbuf_size(t->outs); i++) {
                auto *c = static_cast<connector_t *>(pbuf_getat(t->outs, i));
                if (c) persist_appendstring(&buf, "out", c->name, -1);
            }
            // The group is written under the same key as the connectors; kwsession_load passes
            // both to rle_addout without telling them apart.
            if (t->group) persist_appendstring(&buf, "out", t->group->name, -1);
            for (int i = 0; t->options && i < pbuf_size(t->options); i++) {
                auto *o = static_cast<const qrp_option_t *>(pbuf_getat(t->options, i));
                if (!o) continue;
                int len = 0;
                const char *v = qrp_option_get2(o, &len);
                // Key 5 with the value "abc" becomes "set: 5=616263". In hex, a newline or zero
                // byte in the value cannot break the line format that kwsession_load reads back.
                vbuf_append(&buf, "set: ");
                vbuf_appendint(&buf, o->key);
                vbuf_appendbyte(&buf, '=');
                vbuf_appendhex2(&buf, v, len);
                vbuf_appendbyte(&buf, '\n');
            }
        }
        ssize_t w = write(fd, buf.ptr, buf.len);
        close(fd);
        // The session takes the file's name and flag only after a complete write. A file cut short
        // is unlinked, so that it cannot be loaded later as a whole session.
        if (w == (ssize_t)buf.len) {
            session->dirinfo = leaf;
            zot_free(session->filename);
            session->filename = xstrdup(text(&path));
            session->flags |= KWSESSION_FLAG_FILE;
            rc = 0;
        } else {
            dirinfo_unlink(leaf, text(&path));
            rc = (int)w;
        }
    }
    vbuf_freeptr(&id);
    vbuf_freeptr(&path);
    vbuf_freeptr(&buf);
    return rc;
}

int kwsession_file_remove(kwsession_t *session) {
    if (!session) return 0;
    if (session->filename) dirinfo_unlink(session->dirinfo, session->filename);
    zot_free(session->filename);
    // Cleared after the free, so that a second call or kwsession_free2 does not free the name
    // again.
    session->filename = nullptr;
    session->flags &= ~KWSESSION_FLAG_FILE;
    return 0;
}

/* ---- export ---- */

void kwsession_export_xml(const kwsession_t *session, vbuf_t *out) {
    if (!session || !out) return;
    vbuf_append(out, "<keywordsession>\n");
    persist_appendxml_int(out, "id", session->id);
    persist_appendxml_int(out, "lifetime", session->lifetime);
    persist_appendxml_time(out, "expires", session->expires);
    persist_appendxml_vbuf(out, "sourceaddr", &session->sourceaddr);
    persist_appendxml_vbuf(out, "destaddr", &session->destaddr);
    const routetarget_t *t = session->target;
    if (t) {
        persist_appendxml_vbuf(out, "username", t->username);
        persist_appendxml_int(out, "lb", t->lb);
        for (int i = 0; t->outs && i < pbuf_size(t->outs); i++) {
            auto *c = static_cast<connector_t *>(pbuf_getat(t->outs, i));
            if (c) persist_appendxml_string(out, "out", c->name);
        }
        // As in the spool file, the group appears as one more "out" element beside the connectors.
        if (t->group) persist_appendxml_string(out, "out", t->group->name);
        for (int i = 0; t->options && i < pbuf_size(t->options); i++) {
            auto *o = static_cast<const qrp_option_t *>(pbuf_getat(t->options, i));
            if (!o) continue;
            int len = 0;
            const char *v = qrp_option_get2(o, &len);
            vbuf_append(out, " <set>\n");
            persist_appendxml_int(out, "key", o->key);
            // Option values can hold bytes that are not allowed in XML text, so they are written
            // in hex and the attribute tells the reader so.
            vbuf_append(out, " <value encoding='hex'>");
            vbuf_appendhex2(out, v, len);
            vbuf_append(out, "</value>\n");
            vbuf_append(out, " </set>\n");
        }
    }
    vbuf_append(out, "</keywordsession>\n");
}

void kwsession_export(FILE *fp) {
    xlog(XLOG_DEBUG, "%s: enter\n", __func__);
    if (!fp || !sessions) return;
    // Held until the last session is written, so that none can be freed or changed during its
    // export. Adds and lookups wait for the file output meanwhile.
    list_lock(sessions);
    list_foreach(
        sessions,
        [](void *item, void *arg) {
            vbuf_t buf;
            vbuf_init0(&buf);
            kwsession_export_xml(static_cast<kwsession_t *>(item), &buf);
            fwrite(buf.ptr, 1, buf.len, static_cast<FILE *>(arg));
            vbuf_freeptr(&buf);
        },
        fp);
    list_unlock(sessions);
}

}  // extern "C"
