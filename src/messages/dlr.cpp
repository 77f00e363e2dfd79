// Delivery-report tracking: records, their hold counts, the maps by id and by SMSC id, the
// ordered lists of the expiry and the trim, and the module's life (dlr_init, dlr_refresh,
// dlr_flush, dlr_shutdown). Report requests are in dlr-request.cpp, the matching of incoming
// reports in dlr-match.cpp; the state the three share is in dlr-state.h.
// It owns every record in memory, in one of 32 shards by message id: a shard's lock guards
// its map, its ordered lists, the SMSC ids waiting for a held record, and its records' hold
// counts and flags. The map by SMSC id is cut into 64 parts, each with a lock taken while the
// record's shard is held (shard -> part, never the other way round); dlr_lock takes every
// shard, in shard order. The settings change under settings_lock (DLRSSIZE_REJECT is also
// kept in an atomic, which every request reads).
// Failures: a record's store write that fails marks it dirty again, so that its next release
// writes it once more, and the stores' failing state says why (stores/storehealth.h).
#include "messages/dlr.h"

#include <errno.h>
#include <inttypes.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "connectors/connector-intake.h"
#include "connectors/connector.h"
#include "foundation/dynconf3.h"
#include "foundation/lock.h"
#include "foundation/memory.h"
#include "messages/dlr-cancel.h"
#include "messages/dlr-expire.h"
#include "messages/dlr-log.h"
#include "messages/dlr-state.h"
#include "messages/keyword.h"
#include "messages/queue.h"
#include "stores/dirinfo.h"
#include "stores/dlr-db.h"

using namespace dlrstate;

namespace dlrstate {

State &st() {
    static State *s = new State();
    return *s;
}

uint64_t id_hash(std::string_view id) {
    return std::hash<std::string_view>{}(id);
}

// The hash of a record's id (0 without one): the one kept in the record since it was filed
// or made, unless its id changed since then. A record's id is set once, as it is made.
uint64_t hash_of(const dlr_t *dlr) {
    if (!dlr->id) return 0;
    return dlr->idhash_of == dlr->id ? dlr->idhash : id_hash(dlr->id);
}

// Keeps h, the hash of the record's id, in the record; by the one thread that has a record
// no one else can reach yet, or with its shard held (whoever reads it holds the shard or the
// record).
void keep_id_hash(dlr_t *dlr, uint64_t h) {
    if (dlr->idhash_of == dlr->id && dlr->idhash == h) return;
    dlr->idhash = h;
    dlr->idhash_of = dlr->id;
}

Shard &shard_at(uint64_t h) {
    return st().shards[h % kShards];
}

Shard &shard_of(const dlr_t *dlr) {
    return shard_at(hash_of(dlr));
}

mutex_t *lock_of(const dlr_t *dlr) {
    return shard_of(dlr).lock;
}

// Whether this thread holds every shard (dlr_lock).
thread_local bool tl_all = false;

// Every shard, taken in their order and let go in the reverse: held from lock_all to
// unlock_all (dlr_lock to dlr_unlock, which may be different calls), as a set the analysis
// cannot name: each lock is handed over as it is taken and taken over as it is let go.
void lock_all() {
    for (Shard &sh : st().shards) {
        mutex_lock(sh.lock);
        mutex_hand_over(sh.lock);
    }
    tl_all = true;
}

void unlock_all() {
    tl_all = false;
    for (int i = kShards - 1; i >= 0; i--) {
        mutex_t *lock = st().shards[i].lock;
        mutex_take_over(lock);
        mutex_unlock(lock);
    }
}

// Gives up what this thread holds for a record of shard s: every shard after dlr_lock, else s.
// Its callers hold s as far as the analysis sees; the all-shards mode, a thread's flag, is a
// set of locks it cannot name, so it does not look in here: either way s is let go.
void unlock_held(Shard &s) KUV_RELEASE(s.lock) KUV_NO_THREAD_SAFETY_ANALYSIS {
    if (tl_all)
        unlock_all();
    else
        mutex_unlock(s.lock);
}

// A message's entry keeps where its record was filed at the request (QE.dlr_ref): the entry
// of its shard's map, the shard and the entry's generation, in one word. Its submission and
// the SMSC's answer try it before they search: it finds the record only while that entry
// files the message's id, so what it finds is what the search would.
constexpr int kRefPointerBits = 48, kRefShardBits = 5;
static_assert(kShards == 1 << kRefShardBits, "a reference names the shard in its bits");
static_assert(dlridx::IdIndex<Node>::kRefGenMask >> (64 - kRefPointerBits - kRefShardBits) == 0,
              "a reference keeps the generation's bits");

// The map entry a reference names (whether it still files the id is for the map to say).
const void *ref_entry(uint64_t v) {
    return reinterpret_cast<const void *>(v & ((uint64_t{1} << kRefPointerBits) - 1));
}

void keep_ref(QE *qe, const Shard &s, const IdRef &r) {
    auto p = reinterpret_cast<uintptr_t>(r.entry);
    qe->dlr_ref = 0;
    if (p >> kRefPointerBits) return;  // not an address this reference can hold
    qe->dlr_ref = p | static_cast<uint64_t>(&s - st().shards) << kRefPointerBits |
                  (r.gen & dlridx::IdIndex<Node>::kRefGenMask) << (kRefPointerBits + kRefShardBits);
}

// The place of the record filed under id (NULL: none) with its shard locked, the shard
// returned: through the message's reference while it holds, else by a search.
Shard &lock_filed(QE *qe, const char *id, Node **node) {
    if (uint64_t v = qe->dlr_ref) {
        Shard &s = st().shards[(v >> kRefPointerBits) & (kShards - 1)];
        IdRef r{ref_entry(v), v >> (kRefPointerBits + kRefShardBits)};
        mutex_lock(s.lock);
        if ((*node = s.idmap.at(r, id))) {
            mutex_hand_over(s.lock);  // returned locked: the caller lets it go
            return s;
        }
        mutex_unlock(s.lock);
    }
    uint64_t h = id_hash(id);
    Shard &s = shard_at(h);
    mutex_lock(s.lock);
    *node = s.idmap.find(id, h);
    mutex_hand_over(s.lock);  // returned locked: the caller lets it go
    return s;
}

KwPart &part_of(uint64_t h) {
    return st().kwparts[h % kKwParts];
}

uint32_t shard_index(const Shard &s) {
    return static_cast<uint32_t>(&s - st().shards);
}

uint64_t next_group() {
    return st().kwseq.fetch_add(1, std::memory_order_relaxed);
}

// Every group of every SMSC id, in the order they were begun. Every shard is held: the parts
// stand still until the caller changes them.
std::vector<KwGroup> all_groups() {
    std::vector<KwGroup> all;
    for (KwPart &p : st().kwparts) {
        mutex_guard_t g(p.lock);
        p.map.for_each([&](std::string_view k, KwEntry &e) {
            for (size_t i = 0, end; i < e.size(); i = end) {
                end = e.group_end(i);
                all.push_back(KwGroup{e.at(i).group, &e, i, end, k});
            }
            return true;
        });
    }
    std::sort(all.begin(), all.end(),
              [](const KwGroup &a, const KwGroup &b) { return a.group < b.group; });
    return all;
}

void count_expires(Shard &sh) {
    sh.nexpires.store(static_cast<int>(sh.list_expires.size()), std::memory_order_relaxed);
}

int total_expires() {
    int n = 0;
    for (Shard &sh : st().shards) n += sh.nexpires.load(std::memory_order_relaxed);
    return n;
}

char *dupstr(const char *s) {
    return s ? xstrdup(s) : nullptr;
}

// Whether p lies in the record's own block (made with it by dlr_add0, freed with it).
bool in_block(const dlr_t *dlr, const void *p) {
    auto a = reinterpret_cast<uintptr_t>(p), b = reinterpret_cast<uintptr_t>(dlr);
    return a > b && a - b < dlr->blocklen;
}

// Frees a text of the record unless it sits in the record's block.
void free_text(const dlr_t *dlr, char *p) {
    if (p && !in_block(dlr, p)) zot_free(p);
}

// Replaces a text of the record (a heap copy of s, or NULL).
void setstr(dlr_t *dlr, char **field, const char *s) {
    if (*field == s) return;
    char *n = dupstr(s);
    free_text(dlr, *field);
    *field = n;
    // The keyword's hash goes with its text: a new text at the old one's address is another.
    if (field == &dlr->keyword) dlr->kwhash_of = nullptr;
}

// Takes the record out of the entry e of the part p (held) that files k (h: its hash), and
// the entry out of the part once it files no record.
void kw_entry_remove(KwPart &p, KwEntry *e, std::string_view k, uint64_t h, dlr_t *dlr) {
    if (!e->remove(dlr)) return;
    dlr->kwfiled = 0;
    if (e->size() == 0) p.map.erase(k, h, e);
}

// SMSC ids, the record's shard held.
void kw_remove_hashed(dlr_t *dlr, std::string_view k, uint64_t h) {
    if (!dlr->kwfiled) return;  // matched already, or never filed
    KwPart &p = part_of(h);
    mutex_guard_t g(p.lock);
    if (KwEntry *e = p.map.find(k, h)) kw_entry_remove(p, e, k, h, dlr);
}

void kw_remove_locked(dlr_t *dlr, std::string_view k) {
    if (k.empty()) return;
    kw_remove_hashed(dlr, k, id_hash(k));
}

// The hash of the keyword text kw of the record: the one kw_add_locked kept when kw is what
// it filed, else taken now. The record's shard held.
uint64_t kw_hash_of(const dlr_t *dlr, std::string_view kw) {
    return kw.data() == dlr->kwhash_of ? dlr->kwhash : id_hash(kw);
}

void kw_remove_locked(dlr_t *dlr, const char *kw) {
    if (!nonempty(kw)) return;
    std::string_view k(kw);
    kw_remove_hashed(dlr, k, kw_hash_of(dlr, k));
}

void kw_add_locked(dlr_t *dlr) {
    const char *kw = dlr->keyword_without_0;
    if (!nonempty(kw)) return;
    std::string_view k(kw);
    uint64_t h = id_hash(k);
    dlr->kwhash = h;
    dlr->kwhash_of = kw;
    uint32_t sh = shard_index(shard_of(dlr));
    KwPart &p = part_of(h);
    mutex_guard_t g(p.lock);
    p.map.emplace(k, h)->add(dlr, sh, next_group);
    dlr->kwfiled++;
}

void lists_remove_locked(Shard &s, Node &n) {
    s.trimlist.remove(n);
    s.list_expires.remove(n);
    s.list_expired.remove(n);
    count_expires(s);
}

// Takes a record out of every structure, its shard held. Only the entry that is this record
// leaves idmap: another record may have replaced it under the same id.
// h: the hash of the record's id, s its shard.
void detach_locked(Shard &s, dlr_t *dlr, uint64_t h) {
    if (dlr->id) {
        std::string_view id(dlr->id);
        Node *n = s.idmap.find(id, h);
        if (n && n->dlr == dlr) {
            lists_remove_locked(s, *n);
            s.idmap.erase(id, h, n);
        }
        if (!s.pending.empty()) s.pending.erase(dlr->id);
    }
    kw_remove_locked(dlr, dlr->keyword_without_0);
}

void free_parts(pbuf_t *parts) {
    if (parts) pbuf_free(parts);
}

// Applies an SMSC id that came while the record was held; its shard held, busy 0. When the
// message had been cancelled meanwhile, *cancel_at names the connector that must now be
// told to cancel it.
bool apply_pending_locked(Shard &s, dlr_t *dlr, std::string *cancel_at) {
    if (!dlr->id || s.pending.empty()) return false;
    auto it = s.pending.find(dlr->id);
    if (it == s.pending.end()) return false;
    PendingUpdate up = std::move(it->second);
    s.pending.erase(it);
    if (dlr->flags & DLR_FLAG_FREEIT) return false;
    if (up.has_keyword && nonempty(up.keyword.c_str()) && (dlr->flags & DLR_FLAG_CANCELLED))
        *cancel_at = up.connector;
    if (up.has_keyword) {
        kw_remove_locked(dlr, dlr->keyword_without_0);
        setstr(dlr, &dlr->keyword, up.keyword.c_str());
        dlr_set_keyword_without_0(dlr);
        kw_add_locked(dlr);
        DLOG(XLOG_DEBUG, "%s: dlr %s gets keyword `%s' after its holder released it\n", __func__,
             dlr->id, nn(dlr->keyword));
    }
    if (up.charge_set) {
        if (up.charge.empty())
            qrp_option_delete(&dlr->options, QRP_KEY_ORIGINAL_CHARGE);
        else
            qrp_option_replace(&dlr->options, QRP_KEY_ORIGINAL_CHARGE, up.charge.c_str());
    }
    dlr->flags |= DLR_FLAG_DIRTY;
    return true;
}

// The originator cancelled the message before the SMSC accepted it: the cancel goes to the
// SMSC now, under the id the SMSC gave. The caller holds the record.
void forward_cancel_to_smsc(const char *func, connectorchild_t *cc, connector_t *conn, dlr_t *d) {
    DLOG(XLOG_DEBUG2, "%s: %s dlr %s already dead, forward cancel for id `%s'\n", func, ccname(cc),
         nn(d->id), nn(d->keyword));
    dlr_messageinfo_t *info = dlr_messageinfo_create_full(d, nullptr, nullptr, d->keyword);
    if (!info) return;
    info->dlr = nullptr;  // the hold is the caller's
    QE *del = connector_build_forward_delete_qe(cc, info, -1, -1);
    if (del) connector_routeto(cc, del, 0, conn, nullptr);
    dlr_messageinfo_free(info);
}

// Makes a store write taken with the record's shard held, that shard released. A failed save
// marks the record dirty again, so that its next release writes it, as a failed save in place
// does; unless a later write of it was taken meanwhile, which carries what the record holds.
int make_write(dlr_db_write_t *w) {
    if (!w->op) return 0;
    bool save = w->op == DLR_DB_WRITE_SAVE;
    uint64_t h = w->hash;
    // The id outlives the write's key for a save that fails.
    char small[48];
    std::string large;
    std::string_view id;
    if (save) {
        size_t n = w->key.len;
        if (n < sizeof small) {
            memcpy(small, vbuf_tostring(&w->key), n);
            id = std::string_view(small, n);
        } else {
            large.assign(vbuf_tostring(&w->key), n);
            id = large;
        }
    }
    int rc = dlr_db_write_make(w);
    if (rc == 0 || !save || w->later_taken) return rc;
    Shard &s = shard_at(h);
    mutex_guard_t g(s.lock);
    if (Node *n = s.idmap.find(id, h)) {
        n->dlr->flags |= DLR_FLAG_DIRTY;
        n->dlr->flags &= ~DLR_FLAG_STORED;
    }
    return rc;
}

}  // namespace dlrstate

extern "C" {

/* ---- records ---- */

dlr_t *dlr_create(void) {
    auto *dlr = static_cast<dlr_t *>(zot_calloc(1, sizeof(dlr_t)));
    dlr->sourceaddrin = typed_address_create();
    dlr->destaddrin = typed_address_create();
    State &s = st();
    dlr->delay = s.settings.dlr_delay;
    qrp_oh_init(&dlr->options, 4);
    return dlr;
}

}  // extern "C"

namespace dlrstate {

// An address of the record: one of its block keeps its structure there, and its text too
// unless it was set again since (then the text alone is a heap block).
void free_address(const dlr_t *dlr, typed_address_t *ta) {
    if (!ta) return;
    if (!in_block(dlr, ta)) {
        typed_address_free(ta);
        return;
    }
    if (in_block(dlr, ta->address))
        vbuf_freeptr(ta->address);
    else
        vbuf_destroy(ta->address);
}

}  // namespace dlrstate

extern "C" {

void dlr_free(dlr_t *dlr) {
    if (!dlr) return;
    free_text(dlr, dlr->id);
    free_text(dlr, dlr->sourceaddr);
    free_address(dlr, dlr->sourceaddrin);
    free_text(dlr, dlr->destaddr);
    free_address(dlr, dlr->destaddrin);
    free_text(dlr, dlr->keyword);
    free_text(dlr, dlr->keywordin);
    free_text(dlr, dlr->connectorname);
    free_text(dlr, dlr->route);
    free_text(dlr, dlr->xusername);
    free_text(dlr, dlr->dlraddress);
    free_text(dlr, dlr->dlrpid);
    free_text(dlr, dlr->pluginarg);
    free_text(dlr, dlr->filename);
    free_parts(dlr->parts);
    qrp_oh_destroy(&dlr->options);
    free_text(dlr, dlr->remoteip);
    zot_free(dlr);
}

void dlr_set_keyword_without_0(dlr_t *dlr) {
    if (!dlr) return;
    if (!dlr->keyword) {
        dlr->keyword_without_0 = nullptr;
        return;
    }
    const char *p = dlr->keyword;
    while (*p == '0') p++;
    dlr->keyword_without_0 = p;
}

}  // extern "C"

namespace dlrstate {

void file_locked(Shard &s, Node &n, dlr_t *dlr);

// h: the hash of the record's id (hash_of); *ref (when given) the reference to where the
// record is filed.
void cache_locked(Shard &s, dlr_t *dlr, uint64_t h, IdRef *ref) {
    keep_id_hash(dlr, h);
    Node *n = s.idmap.find(dlr->id, h, ref);
    if (n && n->dlr != dlr) {
        // Another record under the same id is replaced: it leaves every structure, and goes
        // now unless an operation holds it (then its last release frees it).
        dlr_t *old = n->dlr;
        lists_remove_locked(s, *n);
        s.idmap.erase(dlr->id, h, n);
        kw_remove_locked(old, old->keyword_without_0);
        if (old->busy > 0) {
            old->flags |= DLR_FLAG_FREEIT | DLR_FLAG_KEEP_STORED;
        } else {
            dlr_free(old);
        }
        n = nullptr;
    }
    if (!n) n = s.idmap.emplace(dlr->id, h, ref);
    file_locked(s, *n, dlr);
}

// Files a record at its place in the map (n) under its keyword and in the ordered lists.
void file_locked(Shard &s, Node &n, dlr_t *dlr) {
    n.dlr = dlr;
    if (!n.seq) n.seq = st().listseq.fetch_add(1, std::memory_order_relaxed) + 1;
    kw_add_locked(dlr);
    // A record saved again (its SMSC id came) usually keeps its times: it keeps its places.
    // A new one is usually the latest of its shard: placed at the end of its second.
    if (!s.trimlist.holds(n) || s.trimlist.time_of(n) != dlr->created) {
        s.trimlist.remove(n);
        s.trimlist.put(n, dlr->created);
    }
    if (!s.list_expires.holds(n) || s.list_expires.time_of(n) != dlr->expires) {
        s.list_expires.remove(n);
        s.list_expires.put(n, dlr->expires);
    }
    count_expires(s);
}

}  // namespace dlrstate

extern "C" {

void dlr_cache(dlr_t *dlr) {
    if (!dlr || !dlr->id) return;
    dlr_set_keyword_without_0(dlr);
    uint64_t h = hash_of(dlr);
    Shard &s = shard_at(h);
    mutex_guard_t g(s.lock);
    cache_locked(s, dlr, h);
}

int dlr_save(dlr_t *dlr) {
    if (!dlr) return 0;
    DLOG(XLOG_DEBUG, "%s: saving dlr %s at %p with keyword `%s'\n", __func__, nn(dlr->id),
         (void *)dlr, nn(dlr->keyword));
    if (!dlr->id) return 0;
    dlr_set_keyword_without_0(dlr);
    bool persist = st().settings.persistdlrs == 1;
    dlr_db_write_t w;
    int inplace = 0;
    {
        uint64_t h = hash_of(dlr);
        Shard &s = shard_at(h);
        mutex_guard_t g(s.lock);
        cache_locked(s, dlr, h);
        if (persist) inplace = dlr_db_write_take(dlr, DLR_DB_WRITE_SAVE, &w);
    }
    if (!persist) return 0;
    return inplace ? dlr_db_save(dlr) : make_write(&w);
}

dlr_t *dlr_extractbyid(const char *id) {
    if (!id) return nullptr;
    DLOG(XLOG_DEBUG, "%s: looking up dlr for id `%s' (length %d)\n", __func__, id, (int)strlen(id));
    dlr_t *found = nullptr;
    {
        uint64_t h = id_hash(id);
        Shard &s = shard_at(h);
        mutex_guard_t g(s.lock);
        if (Node *n = s.idmap.find(id, h)) {
            dlr_t *d = n->dlr;
            if (d->busy == 0 && !(d->flags & DLR_FLAG_FREEIT)) {
                d->busy++;
                found = d;
            }
        }
    }
    if (!found) found = dlr_db_extractbyid(id);
    if (found)
        DLOG(XLOG_DEBUG, "%s: found dlr with id `%s' at %p\n", __func__, id, (void *)found);
    else
        DLOG(XLOG_DEBUG, "%s: did not find dlr with id `%s'\n", __func__, id);
    return found;
}

dlr_t *dlr_extractbyqe(QE *qe) {
    if (!qe) return nullptr;
    int type = qe_option_getint(qe, QRP_KEY_MSGTYPE, 0);
    if (type == DLR_MSGTYPE_DLR || type == DLR_MSGTYPE_QUERY_RESP || type == DLR_MSGTYPE_MODIFY)
        return nullptr;
    const char *id = qe_id_s(qe);
    if (!nonempty(id)) return nullptr;
    return dlr_extractbyid(id);
}

}  // extern "C"

namespace dlrstate {

void remove_locked(dlr_t *dlr, Shard &s, uint64_t h) KUV_RELEASE(s.lock);

// dlr_release once the record's shard s is held; gives the shard up. h: the hash of the
// record's id, taken once for every look-up of the release.
void release_locked(dlr_t *dlr, Shard &s, uint64_t h) {
    if (dlr->busy <= 0) {
        mutex_unlock(s.lock);
        return;
    }
    if (--dlr->busy > 0) {
        mutex_unlock(s.lock);
        return;
    }
    std::string cancel_at;
    apply_pending_locked(s, dlr, &cancel_at);
    if (!cancel_at.empty() && !(dlr->flags & DLR_FLAG_FREEIT)) {
        // Held once more while the cancel goes out; the next release finishes the release.
        dlr->busy++;
        mutex_unlock(s.lock);
        connector_t *conn = connector_getbyname(cancel_at.c_str());
        forward_cancel_to_smsc(__func__, conn ? connector_getdummychild(conn) : nullptr, conn, dlr);
        dlr_release(dlr);
        return;
    }
    // With PERSISTDLRS off records live in memory only (the shutdown writes them once). The
    // write is taken here and made once the shard is free again. A record on its way out is
    // not written: a finished one is removed, and a replaced one's id belongs to the record
    // that replaced it.
    dlr_db_write_t w;
    w.op = 0;
    bool leaving = (dlr->flags & DLR_FLAG_FREEIT) != 0;
    if ((dlr->flags & DLR_FLAG_DIRTY) && st().settings.persistdlrs == 1 && !leaving &&
        dlr_db_write_take(dlr, DLR_DB_WRITE_SAVE, &w) == 1)
        dlr_db_save(dlr);
    if (dlr->flags & DLR_FLAG_FREEIT)
        remove_locked(dlr, s, h);
    else
        mutex_unlock(s.lock);
    make_write(&w);
}

}  // namespace dlrstate

extern "C" {

void dlr_release(dlr_t *dlr) {
    if (!dlr) return;
    uint64_t h = hash_of(dlr);
    Shard &s = shard_at(h);
    mutex_lock(s.lock);
    release_locked(dlr, s, h);
}

void dlr_remove(dlr_t *dlr) {
    if (!dlr) return;
    uint64_t h = hash_of(dlr);
    Shard &s = shard_at(h);
    mutex_lock(s.lock);
    remove_locked(dlr, s, h);
}

void dlr_remove_locked(dlr_t *dlr) {
    if (!dlr) {
        if (tl_all) unlock_all();
        return;
    }
    uint64_t h = hash_of(dlr);
    Shard &s = shard_at(h);
    mutex_assert_held(s.lock);  // the caller's: the record's shard, or every shard (dlr_lock)
    remove_locked(dlr, s, h);
}

}  // extern "C"

namespace dlrstate {

// Removals of stored records taken while a read is taken in on this thread, written once the
// read's entries are. A finished report's record goes as its report's entry comes in: should
// its removal reach the store first and the process die before the entry, the SMSC (never
// answered) would send the report again after the restart and find no record for it, and the
// report would be lost. In this order a death in between leaves the record, and the report
// sent again finds it and comes in once more.
thread_local std::vector<std::unique_ptr<dlr_db_write_t>> tl_removals;

void write_removals(void *) {
    std::vector<std::unique_ptr<dlr_db_write_t>> due;
    due.swap(tl_removals);
    for (auto &w : due) make_write(w.get());
    due.clear();
    if (tl_removals.empty()) tl_removals.swap(due);  // keeps the storage for the next read
}

// Takes the removal w over for the end of the read under way (w is left with nothing to
// write); false when no read is under way. A write with nothing to do is done at once.
bool remove_after_store(dlr_db_write_t &w) {
    if (!w.op) return true;  // never stored (PERSISTDLRS off): nothing to remove, no key taken
    if (tl_removals.empty() && !connector_intake_after_store(write_removals, nullptr)) return false;
    // The key may sit in the write's own storage: it is copied, not the pointer to it.
    auto kept = std::make_unique<dlr_db_write_t>(w);
    vbuf_init0(&kept->key);
    vbuf_append2(&kept->key, w.key.ptr, int(w.key.len));
    vbuf_freeptr(&w.key);
    w.op = 0;
    tl_removals.push_back(std::move(kept));
    return true;
}

// dlr_remove_locked; s: the record's shard, h: its id's hash (hash_of), so that the id is
// hashed once for the shard and the maps. A record without an id is in none: freed at once.
void remove_locked(dlr_t *dlr, Shard &s, uint64_t h) {
    if (!dlr->id) {
        unlock_held(s);
        dlr_free(dlr);
        return;
    }
    DLOG(XLOG_DEBUG, "%s: dlr %s at %p with keyword `%s' busy %d freeit %d keep %d\n", __func__,
         dlr->id, (void *)dlr, nn(dlr->keyword), dlr->busy, (dlr->flags & DLR_FLAG_FREEIT) ? 1 : 0,
         (dlr->flags & DLR_FLAG_KEEP_STORED) ? 1 : 0);
    if (dlr->busy > 0) {
        dlr->flags |= DLR_FLAG_FREEIT;
        unlock_held(s);
        return;
    }
    dlr->busy++;
    detach_locked(s, dlr, h);
    dlr_db_write_t w;
    w.op = 0;
    int inplace = 0;
    bool remove = !(dlr->flags & DLR_FLAG_KEEP_STORED);
    if (remove) inplace = dlr_db_write_take(dlr, DLR_DB_WRITE_REMOVE, &w);
    unlock_held(s);
    dlr_unlink(dlr);
    if (remove) {
        if (inplace)
            dlr_db_remove(dlr);
        else if (!remove_after_store(w))
            make_write(&w);
    }
    DLOG(XLOG_DEBUG2, "%s: free dlr %s at %p freeit %d\n", __func__, dlr->id, (void *)dlr,
         (dlr->flags & DLR_FLAG_FREEIT) ? 1 : 0);
    dlr_free(dlr);
}

// dlr_keepifneeded_locked with the record's shard s (h: the hash of its id); gives s up.
int keepifneeded_locked(dlr_t *dlr, int status, Shard &s, uint64_t h) KUV_RELEASE(s.lock) {
    if (dlr_permanentstatus(status)) {
        DLOG(XLOG_DEBUG, "%s: oktoremove `%s' at %p\n", __func__, nn(dlr->id), (void *)dlr);
        dlr->flags |= DLR_FLAG_OKTOREMOVE;
    }
    if (dlr->flags & DLR_FLAG_OKTOREMOVE) {
        // Marked and released under one hold of the shard: a finished report leaves at once.
        dlr->flags |= DLR_FLAG_FREEIT;
        dlr->flags &= ~(DLR_FLAG_KEEP_STORED | DLR_FLAG_DIRTY);
        release_locked(dlr, s, h);
        return 0;
    }
    mutex_unlock(s.lock);
    dlr_save(dlr);
    dlr_release(dlr);
    return 1;
}

}  // namespace dlrstate

extern "C" {

int dlr_keepifneeded(dlr_t *dlr, int status) {
    if (!dlr) return 1;
    uint64_t h = hash_of(dlr);
    Shard &s = shard_at(h);
    mutex_lock(s.lock);
    return keepifneeded_locked(dlr, status, s, h);
}

int dlr_keepifneeded_locked(dlr_t *dlr, int status) {
    uint64_t h = hash_of(dlr);
    Shard &s = shard_at(h);
    mutex_assert_held(s.lock);  // the caller holds it (dlr_record_lock)
    return keepifneeded_locked(dlr, status, s, h);
}

int dlr_get_expires_status(connector_t *connector) {
    if (connector && connector->dlr_expires_status != 0) {
        DLOG(XLOG_DEBUG2, "%s: %s connector specific dlr_expires_status %d\n", __func__,
             nn(connector->name), connector->dlr_expires_status);
        return connector->dlr_expires_status;
    }
    int v = st().settings.expires_status;
    DLOG(XLOG_DEBUG2, "%s: default dlr_expires_status %d\n", __func__, v);
    return v;
}

void dlr_setsubmitted2(dlr_t *dlr, time_t t) {
    if (!dlr) return;
    dlr->submitted = t;
    DLOG(XLOG_DEBUG2, "%s: dlr %s sets submitted to %ld\n", __func__, nn(dlr->id), (long)t);
}

void dlr_setdone2(dlr_t *dlr, time_t t) {
    if (!dlr) return;
    dlr->donets = t;
    DLOG(XLOG_DEBUG2, "%s: dlr %s sets done to %ld\n", __func__, nn(dlr->id), (long)t);
}

void dlr_unlink(dlr_t *dlr) {
    if (!dlr || !dlr->filename) return;
    dirinfo_unlink(dlr->dirinfo, dlr->filename);
    free_text(dlr, dlr->filename);
    dlr->filename = nullptr;
    dlr->dirinfo = nullptr;
}

/* ---- module life ---- */

int dlr_init(void) {
    State &s = st();
    if (!s.load_lock) s.load_lock = mutex_create();
    s.initialised = true;
    DLOG(XLOG_DEBUG2, "%s: started\n", __func__);
    int rc = dlr_db_init();
    dlrs_load();
    DLOG(XLOG_DEBUG, "%s: done, return %d\n", __func__, rc);
    return rc;
}

void dlr_refresh(struct dynconf3_s *conf) {
    dlr_settings_t v;
    dlr_settings_get(&v);
    v.dlrssize = static_cast<int>(dynconf3_get_long_value(conf, CONF_DLRSSIZE, 1000000));
    v.dlrssize_reject = static_cast<int>(dynconf3_get_long_value(
        conf, CONF_DLRSSIZE_REJECT, v.dlrssize < 0 ? -1 : (long)v.dlrssize + 5000));
    v.dlrvp = static_cast<int>(dynconf3_get_long_value(conf, CONF_DLRVP, 3600));
    double delay = dynconf3_get_float_value(conf, CONF_DLR_DELAY, 1.0);
    if (delay < 0) delay = 0;
    v.dlr_delay.tv_sec = static_cast<time_t>(delay);
    v.dlr_delay.tv_usec = static_cast<suseconds_t>((delay - (double)v.dlr_delay.tv_sec) * 1e6);
    v.expires_status = static_cast<int>(
        dynconf3_get_long_value(conf, CONF_DLR_EXPIRES_STATUS, QRP_STATUS_UNKNOWN));
    v.expires_error = static_cast<int>(dynconf3_get_long_value(conf, CONF_DLR_EXPIRES_ERROR, -1));
    long hold = dynconf3_get_long_value(conf, CONF_DLR_UNMATCHED_HOLD, 5);
    v.unmatched_hold = static_cast<int>(hold < 0 ? 0 : hold > 3600 ? 3600 : hold);
    long held = dynconf3_get_long_value(conf, CONF_DLR_UNMATCHED_MAX, 10000);
    v.unmatched_max = static_cast<int>(held < 0 ? 0 : held > 10000000 ? 10000000 : held);
    // PERSISTDLRS is read once, at the first refresh.
    static bool persist_read = false;
    if (!persist_read) {
        long files = dynconf3_get_long_value(conf, CONF_PERSISTFILES, 1);
        v.persistdlrs = dynconf3_get_long_value(conf, CONF_PERSISTDLRS, files) ? 1 : 0;
        persist_read = true;
    }
    dlr_settings_set(&v);
    DLOG(XLOG_DEBUG,
         "%s: dlrs_maxsize=%d dlrssize_reject=%d dlrvp=%d expires_status=%d expires_error=%d\n",
         __func__, v.dlrssize, v.dlrssize_reject, v.dlrvp, v.expires_status, v.expires_error);
    DLOG(XLOG_DEBUG2, "%s: unmatched reports wait %d seconds, at most %d of them\n", __func__,
         v.unmatched_hold, v.unmatched_max);
}

void dlr_settings_get(dlr_settings_t *out) {
    if (!out) return;
    mutex_guard_t g(st().settings_lock);
    *out = st().settings;
}

void dlr_settings_set(const dlr_settings_t *in) {
    if (!in) return;
    mutex_guard_t g(st().settings_lock);
    st().settings = *in;
    st().reject.store(in->dlrssize_reject, std::memory_order_relaxed);
}

int dlr_count(void) {
    return total_expires();
}

void dlr_lock(void) {
    lock_all();
}

void dlr_unlock(void) {
    unlock_all();
}

}  // extern "C"

namespace dlrstate {

TimeList *list_of(Shard &s, int list) {
    return list == DLR_LIST_TRIM      ? &s.trimlist
           : list == DLR_LIST_EXPIRES ? &s.list_expires
           : list == DLR_LIST_EXPIRED ? &s.list_expired
                                      : nullptr;
}

// The time a list files a record under.
time_t list_time(int list, const dlr_t *dlr) {
    return list == DLR_LIST_TRIM      ? dlr->created
           : list == DLR_LIST_EXPIRES ? dlr->expires
                                      : dlr->expired;
}

}  // namespace dlrstate

extern "C" {

int dlr_list_size_locked(int list) {
    size_t n = 0;
    for (Shard &s : st().shards) {
        TimeList *l = list_of(s, list);
        if (l) n += l->size();
    }
    return static_cast<int>(n);
}

// The first of the list across the shards: the record with the earliest time (then the
// earliest filed).
dlr_t *dlr_list_extractfirst_locked(int list) {
    Node *first = nullptr;
    std::pair<time_t, uint64_t> at;
    for (Shard &s : st().shards) {
        TimeList *l = list_of(s, list);
        Node *n = l ? l->first() : nullptr;
        if (!n) continue;
        std::pair<time_t, uint64_t> k(l->time_of(*n), n->seq);
        if (!first || k < at) {
            first = n;
            at = k;
        }
    }
    if (!first) return nullptr;
    dlr_t *dlr = first->dlr;
    dlr_list_remove_locked(list, dlr);
    return dlr;
}

void dlr_list_remove_locked(int list, dlr_t *dlr) {
    if (!dlr || !dlr->id) return;
    uint64_t h = hash_of(dlr);
    Shard &s = shard_at(h);
    Node *n = s.idmap.find(dlr->id, h);
    TimeList *l = list_of(s, list);
    if (!n || n->dlr != dlr || !l) return;
    l->remove(*n);
    if (list == DLR_LIST_EXPIRES) count_expires(s);
}

void dlr_list_insert_locked(int list, dlr_t *dlr) {
    if (!dlr || !dlr->id) return;
    uint64_t h = hash_of(dlr);
    Shard &s = shard_at(h);
    Node *n = s.idmap.find(dlr->id, h);
    TimeList *l = list_of(s, list);
    if (!n || n->dlr != dlr || !l) return;
    l->remove(*n);
    l->put(*n, list_time(list, dlr));
    if (list == DLR_LIST_EXPIRES) count_expires(s);
}

int dlr_foreach_locked(dlr_visit_t visit, void *arg) {
    if (!visit) return 0;
    int n = 0;
    bool more = true;
    for (Shard &s : st().shards) {
        s.idmap.for_each([&](std::string_view, Node &node) {
            n++;
            more = visit(node.dlr, arg) != 0;
            return more;
        });
        if (!more) return n;
    }
    return n;
}

int dlr_foreach_keyword_locked(dlr_kwvisit_t visit, void *arg) {
    if (!visit) return 0;
    // Each group of records as an array of its own, all taken before the first visit.
    std::vector<pbuf_t *> arrays;
    for (const KwGroup &g : all_groups()) {
        pbuf_t *records = pbuf_create(4, 8, PBUF_NOFREE);
        for (size_t i = g.from; i < g.to; i++) pbuf_append(records, g.e->at(i).dlr);
        arrays.push_back(records);
    }
    int n = 0;
    bool more = true;
    for (pbuf_t *records : arrays) {
        if (more) {
            n++;
            more = visit(records, arg) != 0;
        }
        pbuf_free(records);
    }
    return n;
}

int dlr_foreach(dlr_visit_t visit, void *arg) {
    lock_all();
    int n = dlr_foreach_locked(visit, arg);
    unlock_all();
    return n;
}

void dlr_flush(int forced) {
    State &st_ = st();
    int persist;
    {
        mutex_guard_t g(st_.settings_lock);
        persist = st_.settings.persistdlrs;
    }
    lock_all();
    for (Shard &s : st_.shards) {
        s.idmap.for_each([&](std::string_view, Node &node) {
            dlr_t *d = node.dlr;
            // Stored records are written as they change, but for the time of a submission
            // still waiting for the SMSC's answer: that one goes now.
            bool stamp_due =
                persist == 1 && (d->flags & DLR_FLAG_DIRTY) && (d->flags & DLR_FLAG_STORED);
            if (!forced && persist != 0 && !stamp_due) return true;
            dlr_db_write_t w;
            if (dlr_db_write_take(d, DLR_DB_WRITE_SAVE, &w) == 1)
                dlr_db_save(d);
            else
                dlr_db_write_make(&w);
            return true;
        });
        s.idmap.for_each([](std::string_view, Node &node) {
            dlr_free(node.dlr);
            return true;
        });
        s.idmap.clear();
        s.trimlist.clear();
        s.list_expires.clear();
        s.list_expired.clear();
        count_expires(s);
        s.pending.clear();
    }
    for (KwPart &p : st_.kwparts) {
        mutex_guard_t g(p.lock);
        p.map.clear();
    }
    unlock_all();
}

void dlr_shutdown(void) {
    State &s = st();
    DLOG(XLOG_DEBUG, "%s: enter\n", __func__);
    if (!s.initialised) return;
    lock_all();
    DLOG(XLOG_DEBUG2, "%s: trimlist has %d entries\n", __func__,
         dlr_list_size_locked(DLR_LIST_TRIM));
    unlock_all();
    // Reports still waiting for their SMSC id were never answered: their peers send them again.
    dlr_clear_unmatched(nullptr);
    dlr_flush(0);
    dlr_db_shutdown();
    dlr_load_clear();
    mutex_destroy(s.load_lock);
    s.load_lock = nullptr;
    s.initialised = false;
    DLOG(XLOG_DEBUG, "%s: done\n", __func__);
}

}  // extern "C"

/* ---- for the module's other files ---- */

extern "C" {

mutex_t *dlr_record_lock(const dlr_t *dlr) {
    return lock_of(dlr);
}

uint64_t dlr_idhash(const dlr_t *dlr) {
    return dlr ? hash_of(dlr) : 0;
}

const dlr_settings_t *dlr_settings_live(void) {
    return &st().settings;
}

}  // extern "C"
