/*
 * Remembers messages by the address pair they were sent between, so that a later status enquiry,
 * cancel or change of state can find them again by id. One key holds a list of packed records;
 * public calls build the key and pass through a table of backend operations to numbered Tokyo
 * Cabinet files or to one LevelDB store. Both backends send lookups and updates through one shared
 * routine, which reads the list, matches its records and, if something changed, writes the list
 * back through the same table. The backend therefore has to be chosen before initialisation. Old
 * entries leave by file rotation under Tokyo Cabinet and by trimming a time index under LevelDB.
 */
#include "stores/kwstore.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "connectors/connector.h"
#include "foundation/conftable.h"
#include "foundation/dynconf3.h"
#include "foundation/log.h"
#include "foundation/memory.h"
#include "foundation/string.h"
#include "foundation/units.h"
#include "foundation/util.h"
#include "messages/dlr-cancel.h"
#include "messages/keyword.h"
#include "messages/queue.h"
#include "services/kuvd.h"
#include "stores/ldb.h"
#include "stores/record.h"
#include "stores/tcdb.h"

namespace {

// Base name for both backends: LevelDB opens it as it stands, the hash files add a number to it.
const char *const KW_STORE = "kwstore";
// Files that belong to a store file and move or go with it: the index, and the log of a
// change that a killed process left unfinished (rolled back when the file is next opened).
const char *const KW_COMPANIONS[] = {".idx.sourcedest.lex", ".wal"};
// Holds until the first refresh, and afterwards when the rotate setting cannot be parsed. A
// setting that is merely empty goes through the text "500M:5" in kwstore_tc_refresh instead.
const int64_t KW_DEFAULT_ROTATE_SIZE = 536870912;
const int KW_DEFAULT_ROTATE_COUNT = 5;
// Extra mapped memory of the current file: as much as the system grants, from 1000 MiB down.
const int64_t KW_XMSIZ_FIRST = 1048576000;
// Gives ten attempts, 1000, 900 and so on down to 100 MiB, before kwstore_init_table falls back to
// passing -1.
const int64_t KW_XMSIZ_STEP = 104857600;

// Settings, written by the refresh of the main thread and read by connector threads.
std::atomic<long> kw_expires{259200};
// Zero or less means no limit. The two backends count differently: Tokyo Cabinet limits the
// records of one key in the current file, LevelDB the indexed entries of the whole store.
std::atomic<long> kw_maxentries{-1};
std::atomic<int64_t> kw_rotate_size{KW_DEFAULT_ROTATE_SIZE};
// Highest file number that survives a rotation. With 5, file 5 is removed and 4 becomes 5, which
// leaves files 1 to 5 once the new current file is open.
std::atomic<int> kw_rotate_count{KW_DEFAULT_ROTATE_COUNT};

// Starts all null, so until a backend is set each dispatcher does nothing and returns 0 or null.
kwstore_db_ops_t ops{};

// Filled by position, so the order must follow the fields of kwstore_db_ops_t. There is no expire
// operation here, because whole files age out in kwstore_rotate_files.
const kwstore_db_ops_t tc_ops = {
    kwstore_tc_init,
    kwstore_tc_shutdown,
    kwstore_tc_refresh,
    kwstore_tc_add,
    kwstore_tc_get,
    kwstore_tc_remove,
    nullptr,
    nullptr,
    kwstore_tc_get_entries,
    kwstore_tc_update_record,
};

const kwstore_db_ops_t leveldb_ops = {
    kwstore_leveldb_init,
    kwstore_leveldb_shutdown,
    kwstore_leveldb_refresh,
    kwstore_leveldb_add,
    kwstore_leveldb_get,
    kwstore_leveldb_remove,
    nullptr,
    kwstore_leveldb_expire,
    kwstore_leveldb_get_entries,
    kwstore_leveldb_update_record,
};

// Tokyo Cabinet: the current file under kw_lock, the walk over older files under
// kw_lock_other. The locks live as long as the process, so that a connector thread still
// running while the store shuts down finds a closed store rather than a destroyed lock.
TCHDB *kw_db;
// Null until create_locks has run, which is why the entry points that may come earlier test it.
// Where both locks are held, this one is taken first.
mutex_t *kw_lock;
// Guards the files numbered 2 and up. Rotation needs it together with kw_lock, since it renames
// files that a walk may have open.
mutex_t *kw_lock_other;
// Time of the last rotation check; 0 lets the next call check at once.
std::atomic<time_t> kw_last_check{0};

// LevelDB: the handle is swapped only at start-up and shutdown, under the exclusive side;
// a local add reads, appends and writes back one key, serialised per key stripe so that two
// adds to one pair cannot lose each other's entry.
ldb_t *kw_ldb;
// Add, get and trim hold the shared side for as long as they use kw_ldb, so shutdown cannot close
// the handle under them. It is taken before kw_age_lock and before any stripe.
std::shared_mutex kw_ldb_life;
// Two keys may hash to one stripe, which costs waiting but no correctness. The locks are not
// recursive, and kwstore_process_record runs with one held, so the record functions it calls must
// not lock a stripe themselves.
std::mutex kw_ldb_stripes[64];

// Ageing under LevelDB: one index record per stored entry, keyed by the time it was stored
// (big-endian, so the store keeps them in time order) and a sequence number, holding the
// entry's key. Trimming walks the index from its oldest end and drops the oldest entry of
// each key it names, until what is left is young enough and no more than MAXENTRIES.
const char KW_AGE_PREFIX[] = {'\0', 'k', 'w', 'a', 'g', 'e', '\0'};
// Seven bytes, as the array has no extra terminator. A full index key is 7 + 8 + 8 = 23 bytes.
const size_t KW_AGE_PREFIX_LEN = sizeof KW_AGE_PREFIX;
std::mutex kw_age_lock;  // held by the trimmer, which walks the index alone
// Number of index records: counted at start-up, raised after each indexed write and lowered by the
// trimmer. Entries stored while no limit was set have no index record and are not in it.
std::atomic<long> kw_age_count{0};
// Keeps the index keys of entries stored in the same second apart; without it the later record
// would overwrite the earlier one.
std::atomic<uint64_t> kw_age_seq{0};

std::once_flag kw_locks_once;

// Each backend's init comes through here, and repeated starts keep the same two locks, so a thread
// waiting on one never sees it replaced.
void create_locks() {
    std::call_once(kw_locks_once, [] {
        kw_lock = mutex_create();
        kw_lock_other = mutex_create();
    });
}

bool absent(const char *s) {
    return !s || !*s;
}

const char *keystr(const vbuf_t *key) {
    return key ? vbuf_tostring(key) : "";
}

// Hashes the raw bytes and length, so adding and trimming reach the same lock for the same key
// even though each holds its own copy of it.
std::mutex &stripe_for(const vbuf_t *key) {
    size_t h = std::hash<std::string_view>{}(std::string_view(key->ptr ? key->ptr : "", key->len));
    return kw_ldb_stripes[h % 64];
}

// Store file number n.
std::string file_name(int n) {
    // Number 1, "kwstore-1", is the current file; higher numbers are older files.
    return std::string(KW_STORE) + "-" + std::to_string(n);
}

// The tc_ calls take the bare name, while stat, rename and unlink need this full path.
std::string file_path(int n) {
    vbuf_t p;
    vbuf_init0(&p);
    tc_getdbpath(file_name(n).c_str(), &p);
    std::string out(vbuf_tostring(&p));
    vbuf_freeptr(&p);
    return out;
}

// Fills st only when it returns true, so callers must test the result before they read the size or
// times.
bool file_exists(const std::string &path, struct stat *st = nullptr) {
    struct stat tmp;
    return stat(path.c_str(), st ? st : &tmp) == 0;
}

// A view of a string as a buffer, for the record writer; nothing is copied.
void view(vbuf_t *v, const char *s) {
    // A null string leaves an all-zero view. Otherwise v->ptr points straight into s, so s must
    // outlive the view.
    memset(v, 0, sizeof *v);
    if (!s) return;
    v->ptr = const_cast<char *>(s);
    v->len = uint32_t(strlen(s));
    v->size = v->len + 1;
    v->flags = VBUF_NOTOWNED;
}

// Null stays null, so a field missing from the record is still missing in the entry. That matters
// for kw_out, whose presence marks a forwarded message.
char *dup_vbuf(const vbuf_t *v) {
    return v ? xstrdup(vbuf_tostring(v)) : nullptr;
}

}  // namespace

extern "C" {

/* Entries. */

kwentry_t *kwentry_create(void) {
    // Zeroed memory leaves the optional strings null, so an entry can be passed to kwentry_free
    // however little of it has been filled in.
    auto *e = static_cast<kwentry_t *>(zot_calloc(1, sizeof(kwentry_t)));
    vbuf_init0(&e->key);
    vbuf_init0(&e->qeid_s);
    return e;
}

kwentry_t *kwentry_create_with_key(const char *key) {
    kwentry_t *e = kwentry_create();
    if (key) vbuf_append(&e->key, key);
    return e;
}

// The entry gets its own copies of all the strings, so the caller may release its key buffer
// straight afterwards. The incoming id lands in kw; source_in and dest_in stay null.
kwentry_t *kwentry_create2(const char *key, const char *qeid_s, const char *source_out,
                           const char *dest_out, const char *kw_in, const char *kw_out) {
    kwentry_t *e = kwentry_create_with_key(key);
    if (qeid_s) vbuf_append(&e->qeid_s, qeid_s);
    e->source_out = xstrdup(source_out);
    e->dest_out = xstrdup(dest_out);
    e->kw = xstrdup(kw_in);
    e->kw_out = xstrdup(kw_out);
    return e;
}

kwentry_t *kwentry_clone(const kwentry_t *entry) {
    if (!entry) return nullptr;
    kwentry_t *e = kwentry_create();
    vbuf_appendbuf(&e->key, &entry->key);
    vbuf_appendbuf(&e->qeid_s, &entry->qeid_s);
    e->source_out = xstrdup(entry->source_out);
    e->dest_out = xstrdup(entry->dest_out);
    e->kw = xstrdup(entry->kw);
    e->kw_out = xstrdup(entry->kw_out);
    e->sent_at = entry->sent_at;
    e->dlr = entry->dlr;
    // The copy gets a full lifetime counted from now rather than the remaining time of the
    // original.
    e->expire_at = xgetsecs2(__func__) + KWSTORE_ENTRY_LIFETIME;
    return e;
}

void kwentry_free(kwentry_t *entry) {
    if (!entry) return;
    vbuf_freeptr(&entry->key);
    vbuf_freeptr(&entry->qeid_s);
    zot_free(entry->source_in);
    zot_free(entry->dest_in);
    zot_free(entry->source_out);
    zot_free(entry->dest_out);
    zot_free(entry->kw);
    zot_free(entry->kw_out);
    zot_free(entry);
}

// Gives kwentry_free the void pointer signature that pbuf_create takes, so that freeing a list
// frees its entries.
void kwentry_free_ptr(void *entry) {
    kwentry_free(static_cast<kwentry_t *>(entry));
}

// Appends one record to whatever buf already holds. A stored value is simply such records end to
// end, which lets an add append without rewriting the rest. The key and expire_at are not part of
// the record.
void kwstore_pack_entry(vbuf_t *buf, const kwentry_t *entry) {
    if (!buf || !entry) return;
    vbuf_t kw, so, dout, kwo;
    view(&kw, entry->kw);
    view(&so, entry->source_out);
    view(&dout, entry->dest_out);
    view(&kwo, entry->kw_out);
    kwentryrec_t rec{};
    // The record only borrows the entry's strings through the views on the stack, so nothing in it
    // is freed here. Absent strings stay null pointers rather than becoming empty ones.
    rec.qeid_s = const_cast<vbuf_t *>(&entry->qeid_s);
    rec.kw = entry->kw ? &kw : nullptr;
    rec.source_out = entry->source_out ? &so : nullptr;
    rec.dest_out = entry->dest_out ? &dout : nullptr;
    rec.kw_out = entry->kw_out ? &kwo : nullptr;
    rec.dlr = entry->dlr;
    rec.sent_at = entry->sent_at;
    storage_pack_kwentryrec(buf, &rec);
}

pbuf_t *kwstore_unpack_entries(const char *bytes, int len, const vbuf_t *key) {
    pbuf_t *recs = storage_unpack_kwentryrecs(bytes, len);
    if (!recs) return nullptr;
    int n = pbuf_size(recs);
    // An empty list is turned into null, so callers have a single "nothing stored" case to test.
    if (n == 0) {
        pbuf_free(recs);
        return nullptr;
    }
    pbuf_t *out = pbuf_create(n, 4, kwentry_free_ptr);
    for (int i = 0; i < n; i++) {
        auto *r = static_cast<kwentryrec_t *>(pbuf_getat(recs, i));
        kwentry_t *e = kwentry_create();
        // Records do not carry their key, so the key they were read under is put back into each
        // entry.
        if (key) vbuf_appendbuf(&e->key, key);
        if (r->qeid_s) vbuf_appendbuf(&e->qeid_s, r->qeid_s);
        e->kw = dup_vbuf(r->kw);
        e->source_out = dup_vbuf(r->source_out);
        e->dest_out = dup_vbuf(r->dest_out);
        e->kw_out = dup_vbuf(r->kw_out);
        // A negative value becomes 0, the same value an entry has when no dlr was given to
        // kwstore_add.
        e->dlr = r->dlr >= 0 ? r->dlr : 0;
        e->sent_at = r->sent_at;
        pbuf_append(out, e);
    }
    pbuf_free(recs);
    return out;
}

// Source "100" and destination "200" give "100-200", or just "200" without the source. Adding and
// looking up must agree on use_source, or they work on different keys.
void kwstore_build_key(vbuf_t *key, const char *source_in, const char *dest_in, int use_source) {
    if (!key) return;
    vbuf_init(key);
    if (use_source) {
        vbuf_append(key, nn(source_in));
        vbuf_appendbyte(key, '-');
    }
    vbuf_append(key, nn(dest_in));
}

int kwstore_use_source(connector_t *connector, QE *qe, const char *kw_out) {
    connector_t *c = connector;
    // With kw_out set, the connector passed in is ignored and the one named in the message's own
    // options decides, so the key matches the one the message was first recorded under. With no
    // such name, or one that is not found, c is null and the source is used.
    if (kw_out) {
        const char *name = qe ? qe_option_get(qe, QRP_KEY_CONNECTOR) : nullptr;
        c = name ? connector_getbyname(name) : nullptr;
    }
    // Only CIMD2 connectors are keyed by destination alone.
    return (c && c->protocol == PROTOCOL_CIMD2) ? 0 : 1;
}

// Applies one command to the list under key; the caller holds the lock that protects db. It
// returns 1 only when a record matched by kw_in or by the message's own id. A listing without
// kw_in fills kwentries_found and still returns 0, which is what makes kwstore_process_all go on
// through the older files.
int kwstore_process_record(void *db, int process_cmd, const vbuf_t *key, const char *kw_in,
                           kwentry_t *kwentry_in, pbuf_t **kwentries_found) {
    xlog(XLOG_DEBUG2, "%s: enter cmd=%d key=%s kw_in=%s db %p\n", __func__, process_cmd,
         keystr(key), nn(kw_in), db);
    if (kwentry_in)
        xlog(XLOG_DEBUG2, "%s: kwi.kw_in=%s kwi.kw_out=%s\n", __func__, nn(kwentry_in->kw),
             nn(kwentry_in->kw_out));
    pbuf_t *entries = kwstore_db_get_entries(db, key);
    if (!entries) {
        xlog(XLOG_DEBUG, "%s: get failed, cmd=%d key `%s'\n", __func__, process_cmd, keystr(key));
        return 0;
    }
    int n = pbuf_size(entries);
    xlog(XLOG_DEBUG, "%s: get ok, cmd=%d key `%s' size=%d\n", __func__, process_cmd, keystr(key),
         n);
    // Warns at 3000, 4000 and so on, but not at 3001, so a steadily growing key does not fill the
    // log.
    if (n >= 3000 && n % 1000 == 0)
        xlog(XLOG_WARNING, "%s: large kwentries for key %s, size=%d\n", __func__, keystr(key), n);

    char stack[4096];
    vbuf_t value;
    vbuf_initbuf(&value, stack, sizeof stack);
    // Set only when the list changes; otherwise the rebuilt value is thrown away and the store is
    // not written.
    bool write = false;
    int result = 0;
    // A lookup never writes the value back, so it need not rebuild it.
    const bool rebuild = process_cmd != PROCESS_GET;
    // Each record that is to survive has to pass through here in list order. One that is skipped
    // disappears when the value is written back.
    auto keep = [&](const kwentry_t *e) {
        if (rebuild) kwstore_pack_entry(&value, e);
    };
    // The list is made on the first hit, so it stays null when nothing matches, and one list can
    // collect hits from several files. It takes clones because the entries read here are freed on
    // return.
    auto found = [&](const kwentry_t *e) {
        if (!kwentries_found) return;
        if (!*kwentries_found) *kwentries_found = pbuf_create(4, 4, kwentry_free_ptr);
        pbuf_append(*kwentries_found, kwentry_clone(e));
    };
    // A forwarded state without the client's id belongs to the record of its message.
    const bool by_id = !kw_in && process_cmd == PROCESS_UPDATE && kwentry_in;
    // An update also knows its message by the message's own id, whatever client's id the
    // records carry: one made before the message had that id is the same message's. The first
    // record of the message takes the update and any other of it goes, so that recording a
    // message again (sent again after a failure, queued again) leaves one record.
    const bool update_id =
        process_cmd == PROCESS_UPDATE && kwentry_in && vbuf_length(&kwentry_in->qeid_s) > 0;
    // Example: records A, B, A, where A has the id being updated. The first A is replaced, B is
    // kept and the second A is dropped, leaving the new A and B.
    bool id_updated = false;
    for (int i = 0; i < n; i++) {
        auto *e = static_cast<kwentry_t *>(pbuf_getat(entries, i));
        xlog(XLOG_DEBUG2, "%s: kwentry_tmp.kw `%s'\n", __func__, nn(e->kw));
        // Both ids must be non-empty, so records stored without an id never count as the same
        // message.
        const bool same_id =
            update_id && vbuf_length(&e->qeid_s) > 0 &&
            strcmp(vbuf_tostring(&e->qeid_s), vbuf_tostring(&kwentry_in->qeid_s)) == 0;
        // Leaving out keep() is what removes the duplicate; write has to be set so that the
        // shorter list is stored.
        if (same_id && id_updated) {
            xlog(XLOG_DEBUG, "%s: dropping a second record of `%s'\n", __func__,
                 vbuf_tostring(&e->qeid_s));
            write = true;
            continue;
        }
        if (kw_in || by_id) {
            // A record with the message's own id matches whatever its kw says. In the by_id case
            // kw_in is null, so by_id must be tested first to keep strcmp from being reached.
            if (!same_id && (by_id || !e->kw || strcmp(e->kw, kw_in) != 0)) {
                keep(e);
                continue;
            }
            if (kw_in && !same_id)
                xlog(XLOG_DEBUG, "%s: kw match `%s'\n", __func__, kw_in);
            else
                xlog(XLOG_DEBUG, "%s: id match `%s'\n", __func__, vbuf_tostring(&e->qeid_s));
            result = 1;
            switch (process_cmd) {
                case PROCESS_REMOVE:
                    write = true;
                    break;
                case PROCESS_GET:
                    found(e);
                    keep(e);
                    break;
                case PROCESS_UPDATE:
                    // The new entry takes the place of the old one, so list order still follows
                    // the order of adding. The LevelDB trimmer relies on the first record being
                    // the oldest.
                    keep(kwentry_in ? kwentry_in : e);
                    write = true;
                    if (same_id) id_updated = true;
                    break;
                default:
                    keep(e);
                    break;
            }
        } else if (process_cmd == PROCESS_REMOVE) {
            // A removal without an id keeps no record, so the value written back is empty.
            write = true;
        } else if (process_cmd == PROCESS_GET) {
            // result stays 0 here on purpose: the caller asked for all records, and more may be in
            // older files.
            found(e);
        }
    }
    if (write) kwstore_db_update_record(db, key, &value);
    vbuf_freeptr(&value);
    pbuf_free(entries);
    return result;
}

/* Dispatchers. */

void kwstore_db_setbackend(int backend) {
    if (backend == BACKEND_TC) {
        ops = tc_ops;
    } else if (backend == BACKEND_LEVELDB) {
        ops = leveldb_ops;
    } else {
        // With any other backend, the two record functions survive so that kwstore_process_record
        // still works on a handle passed to it, while the remaining operations turn into no-ops.
        kwstore_db_ops_t keep = ops;
        ops = kwstore_db_ops_t{};
        ops.backend_get_entries = keep.backend_get_entries;
        ops.backend_update_record = keep.backend_update_record;
    }
}

int kwstore_db_init(void) {
    return ops.backend_init ? ops.backend_init() : 0;
}

void kwstore_db_shutdown(void) {
    if (ops.backend_shutdown) ops.backend_shutdown();
}

void kwstore_db_refresh(dynconf3_t *dc) {
    if (ops.backend_refresh) ops.backend_refresh(dc);
}

// Returns 0, meaning success, when there is no backend, so kwstore_add does not mark messages as
// failed just because nothing is stored.
int kwstore_db_add(kwentry_t *entry, const char *source_in, const char *dest_in,
                   const char *kw_in) {
    return ops.backend_add ? ops.backend_add(entry, source_in, dest_in, kw_in) : 0;
}

pbuf_t *kwstore_db_get(const char *source_in, const char *dest_in, const char *kw_in,
                       int use_source) {
    return ops.backend_get ? ops.backend_get(source_in, dest_in, kw_in, use_source) : nullptr;
}

int kwstore_db_remove(const char *source_in, const char *dest_in, const char *kw_in,
                      int use_source) {
    return ops.backend_remove ? ops.backend_remove(source_in, dest_in, kw_in, use_source) : 0;
}

void kwstore_db_clear(void) {
    if (ops.backend_clear) ops.backend_clear();
}

void kwstore_db_expire(void) {
    if (ops.backend_expire) ops.backend_expire();
}

pbuf_t *kwstore_db_get_entries(void *db, const vbuf_t *key) {
    return ops.backend_get_entries ? ops.backend_get_entries(db, key) : nullptr;
}

int kwstore_db_update_record(void *db, const vbuf_t *key, const vbuf_t *value) {
    return ops.backend_update_record ? ops.backend_update_record(db, key, value) : 0;
}

/* The operations of the callers. */

int kwstore_add(connectorchild_t *cc, QE *qe, const char *source_out, const char *dest_out,
                const char *kw_out) {
    if (!qe) return -1;
    // After one failed add, later adds for the same message give up here at once, without trying
    // the store again.
    if (qe->flags & QE_FLAG_KWSTORE_FAILED) return -1;
    const char *source = qe_option_get(qe, QRP_KEY_ORIGSOURCEADDR);
    const char *dest = qe_option_get(qe, QRP_KEY_ORIGDESTADDR);
    const char *kw = qe_option_get(qe, QRP_KEY_MESSAGEIDIN);
    xlog(XLOG_DEBUG2, "%s: enter qe `%s' source `%s' => `%s', dest `%s' => `%s', kw `%s' => `%s'\n",
         __func__, qe_id_s(qe), nn(source), nn(source_out), nn(dest), nn(dest_out), nn(kw),
         nn(kw_out));
    int use_source = kwstore_use_source(cc ? cc->connector : nullptr, qe, kw_out);
    // The source is required only where it is part of the key. Returning here does not set the
    // failed flag, as the store was never tried.
    if ((use_source && absent(source)) || absent(dest)) return -1;

    vbuf_t key;
    vbuf_init0(&key);
    kwstore_build_key(&key, source, dest, use_source);
    kwentry_t *e =
        kwentry_create2(vbuf_tostring(&key), qe_id_s(qe), source_out, dest_out, kw, kw_out);
    vbuf_freeptr(&key);
    time_t now = xgetsecs2(__func__);
    e->sent_at = now;
    e->expire_at = now + KWSTORE_ENTRY_LIFETIME;
    xlog(XLOG_DEBUG2, "%s: created kwentry at %p\n", __func__, (void *)e);
    // The default of -1 tells a missing option from a real 0; when it is missing, the entry keeps
    // its zeroed dlr.
    int dlr = qe_option_getint(qe, QRP_KEY_DLR, -1);
    if (dlr >= 0) e->dlr = dlr;

    // The backends store a packed copy and do not keep the entry, so it is freed here whatever the
    // result.
    int ret = kwstore_db_add(e, source, dest, kw);
    if (ret != 0) qe->flags |= QE_FLAG_KWSTORE_FAILED;
    kwentry_free(e);
    xlog(XLOG_DEBUG2,
         "%s: exit with ret %d for qe %s source %s => %s, dest %s => %s, kw %s => %s\n", __func__,
         ret, qe_id_s(qe), nn(source), nn(source_out), nn(dest), nn(dest_out), nn(kw), nn(kw_out));
    return ret;
}

pbuf_t *kwstore_get(connectorchild_t *cc, const char *source_in, const char *dest_in,
                    const char *kw_in) {
    // With no message and no kw_out, the asking connector itself decides whether the source
    // belongs in the key.
    int use_source = kwstore_use_source(cc ? cc->connector : nullptr, nullptr, nullptr);
    if ((use_source && absent(source_in)) || absent(dest_in)) return nullptr;
    xlog(XLOG_DEBUG2, "%s: enter source `%s' dest `%s' kw `%s'\n", __func__, nn(source_in),
         nn(dest_in), nn(kw_in));
    // A null kw_in lists all records under the key, while an empty string is compared like any
    // other id. The caller owns the returned list.
    pbuf_t *found = kwstore_db_get(source_in, dest_in, kw_in, use_source);
    xlog(XLOG_DEBUG, "%s: source `%s' dest `%s' kw `%s' found %d records\n", __func__,
         nn(source_in), nn(dest_in), nn(kw_in), pbuf_size(found));
    return found;
}

pbuf_t *kwstore_query(connectorchild_t *cc, const char *sourceaddr, const char *destaddr,
                      const char *kw, pbuf_t **forwarded, int deleteit) {
    xlog(XLOG_DEBUG, "%s: enter sourceaddr `%s' destaddr `%s' kw `%s'\n", __func__, nn(sourceaddr),
         nn(destaddr), nn(kw));
    pbuf_t *found = kwstore_get(cc, sourceaddr, destaddr, kw);
    pbuf_t *result = nullptr;
    int nqueued = 0, nforwarded = 0;
    for (int i = 0; i < pbuf_size(found); i++) {
        auto *e = static_cast<kwentry_t *>(pbuf_getat(found, i));
        // An entry with kw_out has been passed on, so its details go to the forwarded list. If the
        // caller gave no such list, the entry is handled like a queued one below.
        if (e->kw_out && forwarded) {
            if (!*forwarded) *forwarded = pbuf_create(4, 4, dlr_messageinfo_free_ptr);
            pbuf_append(*forwarded, dlr_messageinfo_create_from_kwentry(e));
            nforwarded++;
            continue;
        }
        // The queued message is deleted through its own id; a record without one is still reported
        // but deletes nothing.
        if (deleteit && e->qeid_s.len > 0) connector_delete_qe(cc, vbuf_tostring(&e->qeid_s));
        if (!result) result = pbuf_create(4, 4, nullptr);
        pbuf_append(result, xstrdup(nn(e->kw)));
        nqueued++;
    }
    xlog(XLOG_DEBUG2, "%s: found %d in queue, %d forwarded\n", __func__, nqueued, nforwarded);
    pbuf_free(found);
    return result;
}

void kwstore_remove(connector_t *connector, const char *source_in, const char *dest_in,
                    const char *kw_in) {
    int use_source = kwstore_use_source(connector, nullptr, nullptr);
    if ((use_source && absent(source_in)) || absent(dest_in) || absent(kw_in)) return;
    xlog(XLOG_DEBUG2, "%s: enter source `%s' dest `%s' messageid `%s'\n", __func__, nn(source_in),
         nn(dest_in), nn(kw_in));
    kwstore_db_remove(source_in, dest_in, kw_in, use_source);
}

int kwstore_init(void) {
    return kwstore_db_init();
}

void kwstore_refresh(dynconf3_t *dc) {
    kwstore_db_refresh(dc);
}

void kwstore_shutdown(void) {
    xlog(XLOG_DEBUG2, "%s: enter\n", __func__);
    kwstore_db_shutdown();
}

long kwstore_get_expires(void) {
    return kw_expires;
}
long kwstore_get_maxentries(void) {
    return kw_maxentries;
}
int64_t kwstore_get_rotate_size(void) {
    return kw_rotate_size;
}
int kwstore_get_rotate_count(void) {
    return kw_rotate_count;
}

/* Tokyo Cabinet. */

void kwstore_init_table(void) {
    std::string name = file_name(1);
    // A failed attempt leaves a healthy file where it is (the layer moves aside only a file
    // the library calls damaged), so a smaller mapping finds every entry still there.
    for (int64_t xmsiz = KW_XMSIZ_FIRST; xmsiz >= KW_XMSIZ_STEP; xmsiz -= KW_XMSIZ_STEP) {
        // Stops at the first size that opens. If 1000 and 900 MiB fail and 800 works, the file
        // stays open with 838860800.
        if (tc_init(name.c_str(), &kw_db, xmsiz) == 0) {
            xlog(XLOG_DEBUG, "%s: opened kwstore with xmsiz %d\n", __func__, int(xmsiz));
            return;
        }
        xlog(XLOG_DEBUG2, "%s: could not init kwstore with xmsiz %d\n", __func__, int(xmsiz));
    }
    // Reached only after all ten sizes failed. If this fails too the process ends, so after a
    // return kw_db is open.
    if (tc_init(name.c_str(), &kw_db, -1) != 0) {
        xlog(XLOG_FATAL, "%s: could not reopen kwstore, will now exit!\n", __func__);
        exit(1);
    }
    xlog(XLOG_DEBUG, "%s: opened %s as db %p\n", __func__, name.c_str(), (void *)kw_db);
}

int kwstore_tc_init(void) {
    xlog(XLOG_DEBUG2, "%s: enter\n", __func__);
    create_locks();
    mutex_lock(kw_lock);
    // Makes the first forwarded message after a start check the file size at once.
    kw_last_check = 0;
    if (!kw_db) kwstore_init_table();
    mutex_unlock(kw_lock);
    return 0;
}

void kwstore_tc_shutdown(void) {
    xlog(XLOG_DEBUG2, "%s: enter\n", __func__);
    // A shutdown without an earlier init has no lock to take and nothing to close.
    if (!kw_lock) return;
    mutex_lock(kw_lock);
    if (kw_db) {
        xlog(XLOG_DEBUG, "%s: closing db %p\n", __func__, (void *)kw_db);
        tc_close(kw_db);
        // Threads that get the lock later see null and report a closed store instead of using a
        // freed handle.
        kw_db = nullptr;
    }
    mutex_unlock(kw_lock);
}

void kwstore_tc_refresh(dynconf3_t *dc) {
    kw_expires = dynconf3_get_long_value(dc, CONF_KWSTORE_EXPIRES, 259200);
    kw_maxentries = dynconf3_get_long_value(dc, CONF_KWSTORE_MAXENTRIES, -1);
    vbuf_t *v = nullptr;
    dynconf3_get_string_value(dc, CONF_KWSTORE_ROTATE_SIZE, &v);
    const char *text = (v && v->len) ? vbuf_tostring(v) : "500M:5";
    int64_t values[2];
    int count = 0;
    char unit = 0;
    int64_t size = KW_DEFAULT_ROTATE_SIZE;
    int files = KW_DEFAULT_ROTATE_COUNT;
    // "500M:5" gives the values 500 and 5 with unit M. If parsing fails, both defaults above
    // stand.
    if (dynconf_parse_rotate_values("KWSTORE_ROTATE_SIZE", text, values, &count, &unit) == 0) {
        size = values[0] * dynconf_size_unit(unit);
        // A size without a count keeps the default of 5 files, and a count of zero or less becomes
        // 1.
        if (count == 2) files = values[1] <= 0 ? 1 : int(values[1]);
    }
    vbuf_destroy(v);
    // Published only now, when the values are final, since connector threads may read them at any
    // moment.
    kw_rotate_size = size;
    kw_rotate_count = files;
    xlog(XLOG_DEBUG, "%s: rotatesize %lld, count %d\n", __func__, (long long)size, files);
}

pbuf_t *kwstore_tc_get_entries(void *db, const vbuf_t *key) {
    if (!db || !key) return nullptr;
    int size = 0;
    void *v = tchdbget(static_cast<TCHDB *>(db), key->ptr, int(key->len), &size);
    if (!v) return nullptr;
    pbuf_t *entries = kwstore_unpack_entries(static_cast<const char *>(v), size, key);
    // tchdbget returns memory that the caller must free; the unpacked entries hold their own
    // copies by then.
    tcfree(v);
    return entries;
}

int kwstore_tc_update_record(void *db, const vbuf_t *key, const vbuf_t *value) {
    if (!db || !key) return -1;
    auto *hdb = static_cast<TCHDB *>(db);
    int len = value ? int(value->len) : 0;
    xlog(XLOG_DEBUG, "%s: will put for key `%s' len=%d\n", __func__, keystr(key), len);
    int ecode = 0;
    bool ok = tc_atomic(hdb, __func__, &ecode, [&] {
        if (len > 0) return tchdbput(hdb, key->ptr, int(key->len), value->ptr, len);
        // Deleting a key that does not exist fails with TCENOREC, which counts as success here
        // because the key is gone either way.
        return tchdbout(hdb, key->ptr, int(key->len)) || tchdbecode(hdb) == TCENOREC;
    });
    if (ok) return 0;
    xlog(XLOG_WARNING, "%s: write failed for key=%s with error %d\n", __func__, keystr(key), ecode);
    return -1;
}

// Appends with tchdbputcat, which adds the record to the end of the value or creates the key,
// without reading the list first. Takes kw_lock itself, so callers release it before calling.
int kwstore_add_record(kwentry_t *entry) {
    char stack[4096];
    vbuf_t rec;
    vbuf_initbuf(&rec, stack, sizeof stack);
    kwstore_pack_entry(&rec, entry);
    int ret = -1, ecode = 0;
    mutex_lock(kw_lock);
    long maxentries = kw_maxentries;
    int held = 0;
    // The list is read and unpacked only when a limit is set, which keeps the usual add cheap.
    if (kw_db && maxentries > 0) {
        pbuf_t *cur = kwstore_tc_get_entries(kw_db, &entry->key);
        held = pbuf_size(cur);
        pbuf_free(cur);
    }
    if (!kw_db) {
        xlog(XLOG_WARNING, "%s: store not open, entry for key %s not recorded\n", __func__,
             keystr(&entry->key));
    } else if (maxentries > 0 && held >= maxentries) {
        // With a limit of 3 and 3 records held, the fourth is refused and ret stays -1, so
        // kwstore_add marks the message as failed. Older files are not counted.
        xlog(XLOG_DEBUG, "%s: already %d records for key %s, new entry ignored\n", __func__, held,
             keystr(&entry->key));
    } else if (!tc_atomic(kw_db, __func__, &ecode, [&] {
                   return tchdbputcat(kw_db, entry->key.ptr, int(entry->key.len), rec.ptr,
                                      int(rec.len));
               })) {
        xlog(XLOG_WARNING, "%s: putcat failed for key=%s with error %d\n", __func__,
             keystr(&entry->key), ecode);
    } else {
        ret = 0;
    }
    mutex_unlock(kw_lock);
    vbuf_freeptr(&rec);
    return ret;
}

// Tries the current file first and then files 2, 3 and so on, newest to oldest, until a record
// matches or a number has no file. The return value is that of kwstore_process_record, so a plain
// listing visits all files and may return 0 with entries found.
int kwstore_process_all(int process_cmd, const vbuf_t *key, const char *kw_in,
                        kwentry_t *kwentry_in, pbuf_t **kwentries_found) {
    if (!kw_lock) return 0;
    mutex_lock(kw_lock);
    xlog(XLOG_DEBUG2, "%s: entered lock %p db %p\n", __func__, (void *)kw_lock, (void *)kw_db);
    if (!kw_db) {
        mutex_unlock(kw_lock);
        return 0;
    }
    int ret = kwstore_process_record(kw_db, process_cmd, key, kw_in, kwentry_in, kwentries_found);
    // Released before the walk over older files, so adds to the current file need not wait for it.
    mutex_unlock(kw_lock);
    if (ret == 1) return ret;
    if (process_cmd == PROCESS_UPDATE)
        xlog(XLOG_INFO, "%s: no update in first, continuing\n", __func__);

    mutex_lock(kw_lock_other);
    int i;
    for (i = 2;; i++) {
        std::string path = file_path(i);
        struct stat st;
        // File numbers are consecutive, so the first missing one ends the walk.
        if (!file_exists(path, &st)) break;
        TCHDB *db = nullptr;
        if (tc_open(file_name(i).c_str(), &db) != 0) {
            xlog(XLOG_ERROR, "%s: open %s, failed\n", __func__, path.c_str());
            continue;
        }
        ret = kwstore_process_record(db, process_cmd, key, kw_in, kwentry_in, kwentries_found);
        tc_close(db);
        // Opening a file as a writer touches it; a walk that changed nothing in it must not
        // make an old file look young, or it would never age out.
        if (ret != 1 || process_cmd == PROCESS_GET) {
            // Puts back the times read before the file was opened. A lookup counts as no change
            // even when it matched.
            struct timespec times[2] = {st.st_atim, st.st_mtim};
            utimensat(AT_FDCWD, path.c_str(), times, 0);
        }
        if (ret == 1) {
            if (process_cmd == PROCESS_UPDATE)
                xlog(XLOG_INFO, "%s: update in %d ok\n", __func__, i);
            break;
        }
    }
    xlog(XLOG_DEBUG2, "%s: exit i=%d\n", __func__, i);
    mutex_unlock(kw_lock_other);
    return ret;
}

int kwstore_tc_add(kwentry_t *entry, const char *source_in, const char *dest_in,
                   const char *kw_in) {
    (void)source_in;
    (void)dest_in;
    if (!entry) return -1;
    if (!entry->kw_out) {
        // A message recorded again (queued again after a failure) keeps one record: the one in
        // the current file is rewritten.
        bool again = false;
        // The lock is still null if an add comes before init.
        if (kw_lock) {
            mutex_lock(kw_lock);
            again = kw_db && kwstore_process_record(kw_db, PROCESS_UPDATE, &entry->key, nullptr,
                                                    entry, nullptr) == 1;
            // Must be released before kwstore_add_record, which takes the same lock.
            mutex_unlock(kw_lock);
        }
        return again ? 0 : kwstore_add_record(entry);
    }
    int ret = 0;
    // A message queued where no SMSC ids were saved (moved here since) has no record yet.
    if (kwstore_process_all(PROCESS_UPDATE, &entry->key, kw_in, entry, nullptr) != 1)
        ret = kwstore_add_record(entry);
    // Called with neither lock held, as the check may take both. Rotation is therefore considered
    // when a message has been forwarded, not when it is first recorded.
    kwstore_check_rotate(xgetsecs2(__func__));
    return ret;
}

pbuf_t *kwstore_tc_get(const char *source_in, const char *dest_in, const char *kw_in,
                       int use_source) {
    vbuf_t key;
    vbuf_init0(&key);
    kwstore_build_key(&key, source_in, dest_in, use_source);
    pbuf_t *found = nullptr;
    // The return value is ignored because it is 0 for a plain listing; the entries arrive through
    // found.
    kwstore_process_all(PROCESS_GET, &key, kw_in, nullptr, &found);
    vbuf_freeptr(&key);
    return found;
}

int kwstore_tc_remove(const char *, const char *, const char *, int) {
    // Entries outlive the final report: a status enquiry or cancel that comes after it still
    // finds the message. The hash files age out by rotation.
    return 0;
}

void kwstore_check_rotate(time_t now) {
    time_t last = kw_last_check;
    // With a last check at 100, a call at 103 returns and one at 105 checks. A clock that moved
    // backwards also leads to a check, rather than blocking checks until it catches up.
    if (last != 0 && now >= last && now - last < 5) return;
    // One thread checks per interval.
    if (!kw_last_check.compare_exchange_strong(last, now)) return;
    xlog(XLOG_DEBUG2, "%s: enter\n", __func__);
    std::string path = file_path(1);
    struct stat st;
    int64_t limit = kw_rotate_size;
    // A cheap look without locks, so most calls end here. The size is tested again below once the
    // locks are held, as another thread may have rotated meanwhile.
    if (!file_exists(path, &st) || st.st_size < limit) return;
    xlog(XLOG_DEBUG, "%s: rotate_size exceeded\n", __func__);
    // Holding both locks in this order stops adds to the current file and walks over the older
    // ones while files are renamed.
    mutex_lock(kw_lock);
    mutex_lock(kw_lock_other);
    // A store already shut down stays closed: a connector thread's late update must not
    // reopen a current file that nobody would close again.
    if (kw_db && file_exists(path, &st) && st.st_size >= limit) {
        xlog(XLOG_INFO, "%s: will rotate\n", __func__);
        // The file is closed before it is renamed, and kwstore_init_table then opens file 1 anew.
        tc_close(kw_db);
        kw_db = nullptr;
        kwstore_rotate_files(now);
        kwstore_init_table();
    }
    mutex_unlock(kw_lock_other);
    mutex_unlock(kw_lock);
}

void kwstore_rotate_files(time_t now) {
    xlog(XLOG_DEBUG2, "%s: enter\n", __func__);
    int n = 0;
    while (file_exists(file_path(n + 1))) n++;
    xlog(XLOG_DEBUG2, "%s: enter2 i=%d\n", __func__, n);
    long expires = kw_expires;
    int count = kw_rotate_count;
    // Runs from the oldest file down so that each target name is already free. With files 1 to 3,
    // 3 moves to 4, then 2 to 3, then 1 to 2; the other direction would overwrite files.
    for (int i = n; i >= 1; i--) {
        std::string path = file_path(i);
        struct stat st;
        if (!file_exists(path, &st)) continue;
        // Age is judged by the last write to the file, not entry by entry, and only while
        // rotating. With the default of 259200 seconds, a file untouched for more than three days
        // goes.
        if (st.st_mtime + expires < now || i >= count) {
            xlog(XLOG_DEBUG, "%s: removing `%s'\n", __func__, path.c_str());
            unlink(path.c_str());
            // A companion left behind would be found beside the next file that takes this name.
            for (const char *c : KW_COMPANIONS) unlink((path + c).c_str());
            continue;
        }
        std::string next = file_path(i + 1);
        xlog(XLOG_DEBUG, "%s: moving `%s' to `%s'\n", __func__, path.c_str(), next.c_str());
        if (rename(path.c_str(), next.c_str()) != 0)
            xlog(XLOG_ERROR, "%s: could not move `%s' to `%s': %s\n", __func__, path.c_str(),
                 next.c_str(), strerror(errno));
        for (const char *c : KW_COMPANIONS)
            if (file_exists(path + c)) rename((path + c).c_str(), (next + c).c_str());
    }
}

/* LevelDB. */

namespace {

// The highest byte goes first, so comparing keys byte by byte gives numeric order. The value 258
// in 8 bytes is six zero bytes, then 1 and 2.
void put_be(std::string &out, uint64_t v, int n) {
    for (int i = n - 1; i >= 0; i--) out.push_back((char)((v >> (8 * i)) & 0xff));
}

uint64_t get_be(const char *p, int n) {
    uint64_t v = 0;
    // The cast to unsigned char stops bytes of 128 and above from being sign-extended into the
    // result.
    for (int i = 0; i < n; i++) v = v << 8 | (unsigned char)p[i];
    return v;
}

// The length test comes first and covers the prefix and both 8-byte numbers, so callers can decode
// an accepted key without further checks.
bool is_age_key(const char *key, size_t len) {
    return len >= KW_AGE_PREFIX_LEN + 16 && memcmp(key, KW_AGE_PREFIX, KW_AGE_PREFIX_LEN) == 0;
}

bool ageing_on() {
    return kw_expires > 0 || kw_maxentries > 0;
}

// Stores the entries of key and, while any limit is set, the index record of the entry just
// added (stored at now), in one write: the entry and its index record never part.
int store_with_age(ldb_t *db, const vbuf_t *key, const vbuf_t *value, time_t now) {
    // With neither limit set there is nothing to trim, so no index record is written and the entry
    // is not counted.
    if (!ageing_on()) return ldb_update_record(db, key, value);
    std::string k(KW_AGE_PREFIX, KW_AGE_PREFIX_LEN);
    // A negative time would turn into a huge unsigned number and sort after all others, so it is
    // stored as 0.
    put_be(k, (uint64_t)(now < 0 ? 0 : now), 8);
    put_be(k, ++kw_age_seq, 8);
    ldb_batch_t *batch = ldb_batch_create();
    ldb_batch_put(batch, key->ptr, key->len, value->ptr, value->len);
    ldb_batch_put(batch, k.data(), k.size(), key->ptr, key->len);
    char *err = nullptr;
    ldb_write_batch_direct(db, batch, &err);
    ldb_batch_destroy(batch);
    if (err) {
        // The store's failing state is in the general log already.
        xlog(XLOG_DEBUG, "%s: could not save record: %s\n", __func__, err);
        free(err);
        return -1;
    }
    // Raised only after the write succeeded, so a failed add does not push the store towards its
    // limit.
    kw_age_count++;
    return 0;
}

// Drops the oldest entry stored under key (the first of its list), or the key with its last.
void drop_oldest_entry(ldb_t *db, const std::string &key) {
    vbuf_t k;
    vbuf_init0(&k);
    vbuf_append2(&k, key.data(), (int)key.size());
    // The same stripe an add to this key takes, so an entry added during the read and write-back
    // is not lost. The caller must not hold a stripe.
    std::lock_guard<std::mutex> stripe(stripe_for(&k));
    pbuf_t *entries = kwstore_leveldb_get_entries(db, &k);
    vbuf_t rest;
    vbuf_init0(&rest);
    // Starts at 1 to leave out the first, oldest record. A list A, B, C is written back as B, C; a
    // list with only A leaves rest empty and the key is deleted below.
    for (int i = 1; entries && i < pbuf_size(entries); i++)
        kwstore_pack_entry(&rest, static_cast<kwentry_t *>(pbuf_getat(entries, i)));
    if (entries) {
        if (rest.len > 0)
            ldb_update_record(db, &k, &rest);
        else
            ldb_update_record3(db, key.data(), (int)key.size(), nullptr, 0);
        pbuf_free(entries);
    }
    vbuf_freeptr(&rest);
    vbuf_freeptr(&k);
}

// Counts the index at start-up and carries the sequence on from its highest number.
void age_load(ldb_t *db) {
    kw_age_count = 0;
    ldb_iter_t *it = ldb_iter_create(db, 1);
    uint64_t seq = 0;
    long n = 0;
    // The index keys share a prefix and so lie next to each other; the first key that is not one
    // of them ends the count.
    for (ldb_iter_seek(it, KW_AGE_PREFIX, KW_AGE_PREFIX_LEN); ldb_iter_valid(it);
         ldb_iter_next(it)) {
        size_t len = 0;
        const char *key = ldb_iter_key(it, &len);
        if (!is_age_key(key, len)) break;
        n++;
        // The largest number is searched for, not taken from the last key, because keys sort by
        // time first and a clock set back can put a higher number earlier.
        seq = std::max(seq, get_be(key + KW_AGE_PREFIX_LEN + 8, 8));
    }
    ldb_iter_destroy(it);
    kw_age_count = n;
    kw_age_seq = seq;
}

}  // namespace

// Works from the oldest index record forward and stops at the first that breaks no limit. The
// shared lock keeps the store open while adds go on, and kw_age_lock keeps a second trimmer from
// dropping entries for the same index records.
void kwstore_leveldb_trim(time_t now) {
    std::shared_lock<std::shared_mutex> life(kw_ldb_life);
    if (!kw_ldb) return;
    std::lock_guard<std::mutex> alone(kw_age_lock);
    const long expires = kw_expires, maxentries = kw_maxentries;
    ldb_iter_t *it = ldb_iter_create(kw_ldb, 1);
    long removed = 0;
    for (ldb_iter_seek(it, KW_AGE_PREFIX, KW_AGE_PREFIX_LEN); ldb_iter_valid(it);
         ldb_iter_next(it)) {
        size_t len = 0;
        const char *key = ldb_iter_key(it, &len);
        if (!is_age_key(key, len)) break;
        time_t stored = (time_t)get_be(key + KW_AGE_PREFIX_LEN, 8);
        // With expires at 259200, an entry stored at 1000 is too old from 260201 on. Zero or less
        // switches this limit off.
        bool too_old = expires > 0 && stored + expires < now;
        // Uses the running count, which falls with each removal: 1002 entries against a limit of
        // 1000 lose the two oldest.
        bool too_many = maxentries > 0 && kw_age_count > maxentries;
        // Later records are at least as young and the count only matters while it is above the
        // limit, so nothing further on needs looking at.
        if (!too_old && !too_many) break;
        size_t vlen = 0;
        const char *value = ldb_iter_value(it, &vlen);
        // The index value is the entry's key, not the entry itself. Each index record stands for
        // one drop from the front of that key's list.
        drop_oldest_entry(kw_ldb, std::string(value, vlen));
        ldb_update_record3(kw_ldb, key, (int)len, nullptr, 0);
        kw_age_count--;
        removed++;
    }
    ldb_iter_destroy(it);
    if (removed > 0)
        xlog(XLOG_DEBUG, "%s: removed %ld entries, %ld left\n", __func__, removed,
             (long)kw_age_count);
}

void kwstore_leveldb_expire(void) {
    kwstore_leveldb_trim(xgetsecs2(__func__));
}

long kwstore_leveldb_count(void) {
    return kw_age_count;
}

int kwstore_leveldb_init(void) {
    xlog(XLOG_DEBUG, "%s: enter\n", __func__);
    // The hash file is opened here as well, and kwstore_leveldb_shutdown closes it again through
    // kwstore_tc_shutdown.
    kwstore_tc_init();
    std::unique_lock<std::shared_mutex> life(kw_ldb_life);
    // A second init keeps the open handle and its counters. age_load runs before the exclusive
    // lock is released, so no add can draw a sequence number too early.
    if (!kw_ldb) {
        kw_ldb = ldb_open(KW_STORE);
        if (kw_ldb) age_load(kw_ldb);
    }
    return kw_ldb ? 0 : -1;
}

void kwstore_leveldb_shutdown(void) {
    kwstore_tc_shutdown();
    // Waits until the running adds, lookups and trims are done; those that come later find a null
    // handle and return at once.
    std::unique_lock<std::shared_mutex> life(kw_ldb_life);
    xlog(XLOG_DEBUG, "%s: enter with db at %p\n", __func__, (void *)kw_ldb);
    ldb_close(kw_ldb);
    kw_ldb = nullptr;
}

void kwstore_leveldb_refresh(dynconf3_t *dc) {
    kwstore_tc_refresh(dc);
}

int kwstore_leveldb_add(kwentry_t *entry, const char *source_in, const char *dest_in,
                        const char *kw_in) {
    (void)source_in;
    (void)dest_in;
    if (!entry) return -1;
    std::shared_lock<std::shared_mutex> life(kw_ldb_life);
    if (!kw_ldb) return -1;
    // Held over the update attempt, the read, the append and the write, since all of them work on
    // the same list.
    std::lock_guard<std::mutex> stripe(stripe_for(&entry->key));
    // A message queued where no SMSC ids were saved (moved here since) has no record yet: its
    // forwarded state is stored as a new one. A message recorded again (queued again after a
    // failure) keeps one record, found by its own id.
    if (kwstore_process_record(kw_ldb, PROCESS_UPDATE, &entry->key, entry->kw_out ? kw_in : nullptr,
                               entry, nullptr) == 1)
        return 0;
    char stack[4000];
    vbuf_t value;
    vbuf_initbuf(&value, stack, sizeof stack);
    // Nothing is written unless the read succeeded; otherwise the value written back would hold
    // the new entry alone and wipe the list.
    int ret = ldb_read_vbuf(kw_ldb, &entry->key, &value);
    time_t now = xgetsecs2(__func__);
    if (ret == 0) {
        // Appended after the records just read, so the oldest stays first, as drop_oldest_entry
        // expects.
        kwstore_pack_entry(&value, entry);
        ret = store_with_age(kw_ldb, &entry->key, &value, now);
    }
    vbuf_freeptr(&value);
    return ret;
}

pbuf_t *kwstore_leveldb_get(const char *source_in, const char *dest_in, const char *kw_in,
                            int use_source) {
    // No stripe is needed, as a lookup makes one read of one key and writes nothing back.
    std::shared_lock<std::shared_mutex> life(kw_ldb_life);
    if (!kw_ldb) return nullptr;
    vbuf_t key;
    vbuf_init0(&key);
    kwstore_build_key(&key, source_in, dest_in, use_source);
    pbuf_t *found = nullptr;
    kwstore_process_record(kw_ldb, PROCESS_GET, &key, kw_in, nullptr, &found);
    vbuf_freeptr(&key);
    return found;
}

int kwstore_leveldb_remove(const char *source_in, const char *dest_in, const char *,
                           int use_source) {
    // As with the hash files, the entry stays for later enquiries; only its key is built.
    vbuf_t key;
    vbuf_init0(&key);
    kwstore_build_key(&key, source_in, dest_in, use_source);
    vbuf_freeptr(&key);
    return 0;
}

// Takes no lock itself: its callers hold the shared side of kw_ldb_life, and add and trim also
// hold the key's stripe.
pbuf_t *kwstore_leveldb_get_entries(void *db, const vbuf_t *key) {
    if (!db || !key) return nullptr;
    char stack[4000];
    vbuf_t value;
    vbuf_initbuf(&value, stack, sizeof stack);
    pbuf_t *entries = nullptr;
    // A failed read and an empty value both end as null, which callers treat as no entries.
    if (ldb_read_vbuf(static_cast<ldb_t *>(db), key, &value) == 0 && value.len > 0)
        entries = kwstore_unpack_entries(value.ptr, int(value.len), key);
    vbuf_freeptr(&value);
    return entries;
}

// Called through the operations table from kwstore_process_record while an add holds the stripe,
// so it must not lock again. It writes no index record, because a replaced entry keeps the one it
// got when first stored.
int kwstore_leveldb_update_record(void *db, const vbuf_t *key, const vbuf_t *value) {
    return ldb_update_record(static_cast<ldb_t *>(db), key, value);
}

}  // extern "C"
