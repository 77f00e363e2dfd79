// Delivery-report tracking: records, their hold counts, the maps by id and by SMSC id, the
// ordered lists of the expiry and the trim, report requests (enqueue, submission, the SMSC's
// acceptance) and the matching of incoming reports into report messages.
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

#include "connectors/connector.h"
#include "foundation/dynconf3.h"
#include "foundation/lock.h"
#include "foundation/log.h"
#include "foundation/memory.h"
#include "foundation/periodic.h"
#include "foundation/util.h"
#include "messages/dlr-cancel.h"
#include "messages/dlr-expire.h"
#include "messages/dlr-idindex.h"
#include "messages/dlr-log.h"
#include "messages/keyword.h"
#include "messages/queue.h"
#include "services/access.h"
#include "stores/dirinfo.h"
#include "stores/dlr-db.h"
#include "stores/failedaddr.h"
#include "stores/kwstore.h"
#include "webmail/hlrlookup.h"

namespace {

struct Node;

// The records of one list filed under one second, in the order they were filed.
struct Bucket {
    time_t t = 0;
    Node *head = nullptr, *tail = nullptr;
};

// A record's place in one ordered list; b NULL: not in it.
struct Link {
    Node *prev = nullptr, *next = nullptr;
    Bucket *b = nullptr;
};

// Where a record sits in the ordered lists, kept beside the record so that a record can be
// taken out of a list after its times changed. seq is drawn from one counter of the process
// when the record is first filed, so that records of one second leave in the order they came
// in every shard, and one taken out and put back returns to its place.
struct Node {
    dlr_t *dlr = nullptr;
    uint64_t seq = 0;
    Link link[3];  // by DLR_LIST_*
};

// A list orders its records by time, then by the order the records were filed: comparing
// two numbers costs a receipt far less than comparing ids and building their texts. The
// records of a second are chained through their nodes, so that a record leaves its list
// by unlinking (a report takes its record away within moments of its neighbours, whose
// nodes are then at hand) instead of rebalancing a tree of the whole backlog; only the
// seconds are a tree, each entered once and left once. A record filed now goes at the end
// of the latest second without a search.
class TimeList {
   public:
    explicit TimeList(int which) : w_(which) {}
    TimeList(const TimeList &) = delete;
    TimeList &operator=(const TimeList &) = delete;

    size_t size() const { return count_; }
    bool holds(const Node &n) const { return n.link[w_].b != nullptr; }
    time_t time_of(const Node &n) const { return n.link[w_].b->t; }
    // The earliest record (the first filed of its second), or NULL.
    Node *first() const { return buckets_.empty() ? nullptr : buckets_.begin()->second.head; }

    void put(Node &n, time_t t) {
        Bucket &b = bucket(t);
        Link &l = n.link[w_];
        l.b = &b;
        Node *after;  // the node n follows in its second, NULL: n goes first
        if (!b.tail || b.tail->seq < n.seq)
            after = b.tail;
        else if (b.head->seq > n.seq)
            after = nullptr;
        else
            for (after = b.tail->link[w_].prev; after->seq > n.seq;) after = after->link[w_].prev;
        l.prev = after;
        l.next = after ? after->link[w_].next : b.head;
        (after ? after->link[w_].next : b.head) = &n;
        (l.next ? l.next->link[w_].prev : b.tail) = &n;
        count_++;
    }

    void remove(Node &n) {
        Link &l = n.link[w_];
        if (!l.b) return;
        Bucket &b = *l.b;
        (l.prev ? l.prev->link[w_].next : b.head) = l.next;
        (l.next ? l.next->link[w_].prev : b.tail) = l.prev;
        if (!b.head) buckets_.erase(b.t);
        l = Link{};
        count_--;
    }

    // Forgets every record; their nodes are dropped with it.
    void clear() {
        buckets_.clear();
        count_ = 0;
    }

   private:
    Bucket &bucket(time_t t) {
        auto it = buckets_.end();
        if (!buckets_.empty()) {
            auto last = std::prev(it);
            if (last->first == t) return last->second;
            if (last->first < t) it = buckets_.try_emplace(it, t);
        }
        if (it == buckets_.end()) it = buckets_.try_emplace(t).first;
        it->second.t = t;
        return it->second;
    }

    std::map<time_t, Bucket> buckets_;
    size_t count_ = 0;
    int w_;
};

// One record filed under an SMSC id: the record, the shard of its id (whose lock guards its
// hold count and flags) and the number of its group. The records of one shard under one id
// form a group, in the order they were filed; the groups follow one another in the order
// they were begun (group, drawn from one counter when a shard's first record under the id
// comes), which is the order a search has always found records under one id in.
struct KwItem {
    dlr_t *dlr = nullptr;
    uint32_t shard = 0;
    uint64_t group = 0;
};

// The records filed under one SMSC id. The first is kept in the entry itself: nearly every
// id files one record, which a report then finds in the entry it looks up, with no array.
struct KwEntry {
    KwItem first;
    std::vector<KwItem> more;  // the records after the first, in order

    size_t size() const { return first.dlr ? 1 + more.size() : 0; }
    KwItem &at(size_t i) { return i == 0 ? first : more[i - 1]; }
    const KwItem &at(size_t i) const { return i == 0 ? first : more[i - 1]; }
    // Past the last record of the group that begins at i.
    size_t group_end(size_t i) const {
        size_t end = i + 1, n = size();
        while (end < n && at(end).group == at(i).group) end++;
        return end;
    }

    // Files the record d of shard sh at the end of its shard's group, or begins a group.
    void add(dlr_t *d, uint32_t sh, uint64_t (*next_group)()) {
        size_t n = size(), last = n;
        for (size_t i = n; i-- > 0;)
            if (at(i).shard == sh) {
                last = i;
                break;
            }
        KwItem it{d, sh, last < n ? at(last).group : next_group()};
        if (n == 0) {
            first = it;
            return;
        }
        size_t pos = last < n ? last + 1 : n;  // at least 1: after the first
        more.insert(more.begin() + long(pos - 1), it);
    }

    // Takes every filing of d out (a record filed twice leaves at once); how many left.
    int remove(const dlr_t *d) {
        int gone = 0;
        size_t w = 0, n = size();
        for (size_t i = 0; i < n; i++) {
            if (at(i).dlr == d) {
                gone++;
                continue;
            }
            if (w != i) at(w) = at(i);
            w++;
        }
        if (!gone) return 0;
        if (w == 0) {
            first = KwItem{};
            more.clear();
        } else {
            more.resize(w - 1);
        }
        return gone;
    }
};

// A SMSC id that arrived while another operation held the record: applied when the holder
// gives the record back, so the id is never lost.
struct PendingUpdate {
    std::string keyword;
    bool has_keyword = false;
    bool charge_set = false;
    std::string charge;     // empty with charge_set: delete ORIGINAL_CHARGE
    std::string connector;  // where the SMSC accepted the message
};

// The records are cut into shards by message id, each with its own lock, map and ordered
// lists, so that the responses and receipts of different messages do not wait for one
// another. A record and everything filed about it live in the shard of its id; its lock
// guards the record's hold count and flags. Whoever needs all records at once (expiry, trim,
// export) takes every shard's lock in shard order (dlr_lock); no thread holds two shard locks
// otherwise.
constexpr int kShards = 32;

struct Shard {
    mutex_t *lock = nullptr;
    dlridx::IdIndex<Node> idmap;
    TimeList trimlist{DLR_LIST_TRIM}, list_expires{DLR_LIST_EXPIRES},
        list_expired{DLR_LIST_EXPIRED};
    std::unordered_map<std::string, PendingUpdate> pending;
    std::atomic<int> nexpires{0};  // list_expires.size(), for the counts taken without locks
};

using IdRef = dlridx::IdIndex<Node>::Ref;

// The records by SMSC id, cut into parts by the SMSC id's own hash, so that a report finds
// its records with one look-up. A part's lock is taken while the record's shard is held to
// file or take out an id (never the other way round): a filing changes a part only with the
// shard of the record held too, so whoever holds every shard sees the parts stand still. A
// report takes the part first and then only tries the record's shard (see dlr_findbykeyword).
constexpr int kKwParts = 64;

struct KwPart {
    mutex_t *lock = mutex_create();
    dlridx::IdIndex<KwEntry> map;
};

struct State {
    bool initialised = false;
    mutex_t *load_lock = nullptr;
    Shard shards[kShards];
    KwPart kwparts[kKwParts];
    std::atomic<uint64_t> kwseq{0};
    std::atomic<uint64_t> listseq{0};
    mutex_t *settings_lock = mutex_create();
    dlr_settings_t settings = {1000000, 1005000, 3600, {1, 0}, QRP_STATUS_UNKNOWN, -1, 1, 5, 10000};
    // settings.dlrssize_reject, read by every request without the settings lock.
    std::atomic<int> reject{1005000};
    // The locks exist before dlr_init: records may be built and freed without the module.
    // A shard's lock is held for a map look-up or a record's packing: a thread finding it
    // taken spins a moment before it sleeps, since a sleep and its wake-up cost the outgoing
    // reader far more than the wait.
    State() {
        for (Shard &sh : shards) sh.lock = mutex_create();
    }
};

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

void lock_all() {
    for (Shard &sh : st().shards) mutex_lock(sh.lock);
    tl_all = true;
}

void unlock_all() {
    tl_all = false;
    for (int i = kShards - 1; i >= 0; i--) mutex_unlock(st().shards[i].lock);
}

// Gives up what this thread holds for a record of shard s: every shard after dlr_lock, else s.
void unlock_held(Shard &s) {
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
        if ((*node = s.idmap.at(r, id))) return s;
        mutex_unlock(s.lock);
    }
    uint64_t h = id_hash(id);
    Shard &s = shard_at(h);
    mutex_lock(s.lock);
    *node = s.idmap.find(id, h);
    return s;
}

// Gives up, at the end of a scope, a lock taken before.
struct LockTaken {
    mutex_t *m;
    ~LockTaken() { mutex_unlock(m); }
};

KwPart &part_of(uint64_t h) {
    return st().kwparts[h % kKwParts];
}

uint32_t shard_index(const Shard &s) {
    return static_cast<uint32_t>(&s - st().shards);
}

uint64_t next_group() {
    return st().kwseq.fetch_add(1, std::memory_order_relaxed);
}

// One group of records (one shard's under one SMSC id): records from..to of the entry e,
// filed under k (the text of the part's entry).
struct KwGroup {
    uint64_t group;
    const KwEntry *e;
    size_t from, to;
    std::string_view k;
};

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

// Tries records from..to of e in order: true when one matches perfectly (arg->perfect).
bool match_in(const KwEntry &e, size_t from, size_t to, dlrfindarg_t *arg) {
    for (size_t i = from; i < to; i++) {
        dlr_t *d = e.at(i).dlr;
        if (d && arg->func(d, arg)) {
            arg->perfect = d;
            return true;
        }
    }
    return false;
}

// The SMSC id a search by SMSC id found in its part before it took the records' shard: the
// part (held), its entry for the id and the id as filed (p NULL: none; the search then holds
// every shard and looks the id up itself).
struct KwFound {
    KwPart *p = nullptr;
    KwEntry *e = nullptr;
    std::string_view k;
    uint64_t h = 0;
};
thread_local KwFound tl_found;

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

}  // namespace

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

namespace {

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

}  // namespace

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

namespace {

void file_locked(Shard &s, Node &n, dlr_t *dlr);

// h: the hash of the record's id (hash_of); *ref (when given) the reference to where the
// record is filed.
void cache_locked(Shard &s, dlr_t *dlr, uint64_t h, IdRef *ref = nullptr) {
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

}  // namespace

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

namespace {

void remove_locked(dlr_t *dlr, Shard &s, uint64_t h);

// dlr_release once the record's shard s is held; gives the shard up. h: the hash of the
// record's id, taken once for every look-up of the release.
void release_locked(dlr_t *dlr, Shard &s, uint64_t h) {
    mutex_t *lock = s.lock;
    if (dlr->busy <= 0) {
        mutex_unlock(lock);
        return;
    }
    if (--dlr->busy > 0) {
        mutex_unlock(lock);
        return;
    }
    std::string cancel_at;
    apply_pending_locked(s, dlr, &cancel_at);
    if (!cancel_at.empty() && !(dlr->flags & DLR_FLAG_FREEIT)) {
        // Held once more while the cancel goes out; the next release finishes the release.
        dlr->busy++;
        mutex_unlock(lock);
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
        mutex_unlock(lock);
    make_write(&w);
}

}  // namespace

void dlr_release(dlr_t *dlr) {
    if (!dlr) return;
    uint64_t h = hash_of(dlr);
    Shard &s = shard_at(h);
    mutex_lock(s.lock);
    release_locked(dlr, s, h);
}

void dlr_remove(dlr_t *dlr) {
    if (!dlr) return;
    mutex_lock(lock_of(dlr));
    dlr_remove_locked(dlr);
}

void dlr_remove_locked(dlr_t *dlr) {
    if (!dlr) {
        if (tl_all) unlock_all();
        return;
    }
    uint64_t h = hash_of(dlr);
    remove_locked(dlr, shard_at(h), h);
}

}  // extern "C"

namespace {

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
    DLOG(XLOG_DEBUG, "%s: dlr %s at %p with keyword `%s' busy %d freeit %d keep %d\n",
         "dlr_remove_locked", dlr->id, (void *)dlr, nn(dlr->keyword), dlr->busy,
         (dlr->flags & DLR_FLAG_FREEIT) ? 1 : 0, (dlr->flags & DLR_FLAG_KEEP_STORED) ? 1 : 0);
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
    DLOG(XLOG_DEBUG2, "%s: free dlr %s at %p freeit %d\n", "dlr_remove_locked", dlr->id,
         (void *)dlr, (dlr->flags & DLR_FLAG_FREEIT) ? 1 : 0);
    dlr_free(dlr);
}

}  // namespace

extern "C" {

int dlr_keepifneeded(dlr_t *dlr, int status) {
    if (!dlr) return 1;
    mutex_lock(lock_of(dlr));
    return dlr_keepifneeded_locked(dlr, status);
}

int dlr_keepifneeded_locked(dlr_t *dlr, int status) {
    uint64_t h = hash_of(dlr);
    Shard &s = shard_at(h);
    mutex_t *lock = s.lock;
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
    mutex_unlock(lock);
    dlr_save(dlr);
    dlr_release(dlr);
    return 1;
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

namespace {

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

}  // namespace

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

/* ---- matching ---- */

namespace {

// Tries the records of e in their order, a group (one shard's records) after another, as the
// arrays of the shards were tried: true when one matches perfectly (arg->perfect).
bool find_in_entry(const KwEntry &e, dlrfindarg_t *arg, std::string_view kw) {
    for (size_t i = 0, end; i < e.size(); i = end) {
        end = e.group_end(i);
        DLOG(XLOG_DEBUG2, "%s: got pbuf %p with %d entries for keyword `%.*s'\n",
             "dlr_extract_in_kwmap", (const void *)&e.at(i), int(end - i), int(kw.size()),
             kw.data());
        if (match_in(e, i, end, arg)) return true;
    }
    return false;
}

// Another record of e than arg's perfect match that matches the report as well, or NULL.
const dlr_t *other_perfect(const KwEntry &e, const dlrfindarg_t *arg) {
    for (size_t i = 0; i < e.size(); i++) {
        dlr_t *d = e.at(i).dlr;
        if (!d || d == arg->perfect) continue;
        dlrfindarg_t a = *arg;
        a.perfect = a.best = a.id0 = nullptr;
        if (a.func(d, &a)) return d;
    }
    return nullptr;
}

// The one record of e that matches the report and was sent to the report's number, or NULL
// when none or several were.
dlr_t *only_one_to(const KwEntry &e, const dlrfindarg_t *arg) {
    dlr_t *found = nullptr;
    if (!arg->destaddr) return nullptr;
    for (size_t i = 0; i < e.size(); i++) {
        dlr_t *d = e.at(i).dlr;
        if (!d || !d->destaddr || strcmp(d->destaddr, arg->destaddr) != 0) continue;
        dlrfindarg_t a = *arg;
        a.perfect = a.best = a.id0 = nullptr;
        if (d != arg->perfect && !a.func(d, &a)) continue;
        if (found) return nullptr;
        found = d;
    }
    return found;
}

// The ids of the messages the last search by SMSC id of this thread found its id on, when it
// gave the report to none for that ("" otherwise).
thread_local std::string tl_ambiguity;

// Looks kw (h: its hash) up, then, when nothing is filed under it, its numeric form (an id
// equal as a number, "+12345" for "12345", is filed under its plain form; *numeric keeps the
// text). What it finds comes with its part held; p NULL: nothing, no part held.
KwFound kw_lookup(std::string_view kw, uint64_t h, int64_t keywordint, std::string *numeric) {
    KwPart *p = &part_of(h);
    mutex_lock(p->lock);
    if (KwEntry *e = p->map.find(kw, h)) return KwFound{p, e, kw, h};
    mutex_unlock(p->lock);
    if (keywordint <= 0) return KwFound{};
    *numeric = std::to_string(keywordint);
    uint64_t hn = id_hash(*numeric);
    p = &part_of(hn);
    mutex_lock(p->lock);
    if (KwEntry *e = p->map.find(*numeric, hn)) return KwFound{p, e, *numeric, hn};
    mutex_unlock(p->lock);
    return KwFound{};
}

// The shard whose records e files, or -1 when they are of several shards.
int single_shard(const KwEntry &e) {
    size_t n = e.size();
    if (n == 0) return -1;
    uint32_t sh = e.first.shard;
    for (size_t i = 1; i < n; i++)
        if (e.at(i).shard != sh) return -1;
    return static_cast<int>(sh);
}

}  // namespace

extern "C" {

dlr_t *dlr_extract_in_kwmap(dlrfindarg_t *arg, const char *keyword, int keywordlen) {
    dlr_t *result = nullptr;
    if (keyword && keywordlen > 0) {
        // The entry dlr_findbykeyword found (its part and the records' shard held), else every
        // shard is held and the id is looked up here.
        KwFound f = tl_found;
        bool given = f.p != nullptr;
        std::string numeric;
        if (!given)
            f = kw_lookup(std::string_view(keyword, size_t(keywordlen)),
                          id_hash(std::string_view(keyword, size_t(keywordlen))), arg->keywordint,
                          &numeric);
        if (f.p) {
            find_in_entry(*f.e, arg, f.k);
            result = arg->perfect ? arg->perfect : arg->best;
            if (arg->perfect && arg->certain) {
                // An id the SMSC gave to more than one message: the report's number may still
                // tell which one it is about; otherwise it goes to none, as the first met is
                // as likely the wrong one.
                if (const dlr_t *o = other_perfect(*f.e, arg)) {
                    result = only_one_to(*f.e, arg);
                    if (!result)
                        tl_ambiguity = std::string(nn(arg->perfect->id)) + "' and `" + nn(o->id);
                }
            }
            if (result) kw_entry_remove(*f.p, f.e, f.k, f.h, result);
            if (!given) mutex_unlock(f.p->lock);
        }
    } else {
        // Every group of every id in the order they were begun, until the one removal that
        // ends the walk.
        for (const KwGroup &g : all_groups()) {
            if (arg->perfect) break;
            DLOG(XLOG_DEBUG2, "%s: searching for dlr in pbuf %p with %d entries\n", __func__,
                 (const void *)&g.e->at(g.from), int(g.to - g.from));
            if (match_in(*g.e, g.from, g.to, arg)) {
                DLOG(XLOG_DEBUG2, "%s: found dlr %s\n", __func__, nn(arg->perfect->id));
                kw_remove_locked(arg->perfect, g.k);
                break;
            }
        }
        result = arg->perfect ? arg->perfect : arg->best;
    }
    DLOG(XLOG_DEBUG2, "%s: return dlr `%s' at %p\n", __func__, result ? nn(result->id) : "",
         (void *)result);
    return result;
}

const char *dlr_last_ambiguity(void) {
    return tl_ambiguity.c_str();
}

dlr_t *dlr_findbykeyword(dlrfindarg_t *arg) {
    if (!arg) return nullptr;
    tl_ambiguity.clear();
    DLOG(XLOG_DEBUG2, "%s: %s enter for key `%s'/`%s'\n", __func__, ccname(arg->cc),
         nn(arg->keyword), nn(arg->destaddr));
    int len = arg->keyword ? static_cast<int>(strlen(arg->keyword)) : 0;
    auto take = [arg](dlr_t *d) {
        if (!d) return;
        d->busy++;
        DLOG(XLOG_DEBUG2, "%s: %s dlr %s at %p keywordin `%s' busy %d freeit %d\n",
             "dlr_findbykeyword", ccname(arg->cc), nn(d->id), (void *)d, nn(d->keywordin), d->busy,
             (d->flags & DLR_FLAG_FREEIT) ? 1 : 0);
        DLOG(XLOG_DEBUG2, "%s: found dlr `%s' at %p with flags 0x%02x\n", "dlr_findbykeyword",
             nn(d->id), (void *)d, d->flags);
    };
    if (len > 0) {
        // The id's part tells which records it files and their shard. Those of one shard (the
        // rule) are searched holding the part and that shard alone; those of several, and a
        // search by address only, hold every shard.
        std::string_view kw(arg->keyword, static_cast<size_t>(len));
        uint64_t h = id_hash(kw);
        std::string numeric;
        KwFound f = kw_lookup(kw, h, arg->keywordint, &numeric);
        if (!f.p) return nullptr;
        int sh = single_shard(*f.e);
        if (sh >= 0 && pthread_mutex_trylock(&st().shards[sh].lock->m) != 0) {
            // Every other thread takes a shard before a part: the part is given up, taken
            // again once the shard is held, and the id looked up once more.
            mutex_unlock(f.p->lock);
            mutex_lock(st().shards[sh].lock);
            f = kw_lookup(kw, h, arg->keywordint, &numeric);
            if (!f.p || single_shard(*f.e) != sh) {
                mutex_unlock(st().shards[sh].lock);
                if (!f.p) return nullptr;
                sh = -1;
            }
        }
        if (sh >= 0) {
            tl_found = f;
            dlr_t *d = dlr_db_extract(arg, arg->keyword, len);
            tl_found = KwFound{};
            take(d);
            mutex_unlock(f.p->lock);
            mutex_unlock(st().shards[sh].lock);
            return d;
        }
        mutex_unlock(f.p->lock);
    }
    lock_all();
    dlr_t *d = dlr_db_extract(arg, arg->keyword, len);
    take(d);
    unlock_all();
    return d;
}

}  // extern "C"

/* ---- report requests ---- */

namespace {

char *qe_dupopt(QE *qe, int key) {
    int len = 0;
    const char *v = qe_option_get2(qe, key, &len);
    if (!v) return nullptr;
    char *s = static_cast<char *>(zot_malloc(static_cast<size_t>(len) + 1));
    memcpy(s, v, static_cast<size_t>(len));
    s[len] = 0;
    return s;
}

bool qe_has(QE *qe, int key) {
    int len = 0;
    return qe_option_get2(qe, key, &len) != nullptr;
}

// A text a new record is made with: absent (p NULL) or n bytes.
struct Text {
    const char *p = nullptr;
    size_t n = 0;
};

Text text_of(const char *p) {
    return p ? Text{p, strlen(p)} : Text{};
}

Text option_text(QE *qe, int key) {
    int len = 0;
    const char *v = qe_option_get2(qe, key, &len);
    return v ? Text{v, static_cast<size_t>(len)} : Text{};
}

// The texts of a record made by dlr_add0, by the field each goes to.
struct BlockTexts {
    enum {
        ID,
        DESTADDR,
        DESTIN,
        SOURCEADDR,
        SOURCEIN,
        XUSERNAME,
        PLUGINARG,
        KEYWORDIN,
        ROUTE,
        REMOTEIP,
        CONNECTORNAME,
        DLRADDRESS,
        DLRPID,
        COUNT
    };
    Text t[COUNT];
    void of(int field, Text v) { t[field] = v; }
};

// A record made in one block: the record, its two addresses with their buffers, then the
// texts. Most records live a few seconds and are made and freed by different threads: one
// block is one allocation and one free where a block per text made fourteen of each.
struct RecordBlock {
    dlr_t rec;
    typed_address_t addr[2];
    vbuf_t addrtext[2];
};

dlr_t *make_block(const BlockTexts &t) {
    size_t texts = 0;
    for (const Text &x : t.t)
        if (x.p) texts += x.n + 1;
    size_t len = sizeof(RecordBlock) + texts;
    auto *b = static_cast<RecordBlock *>(zot_malloc(len));
    memset(b, 0, sizeof(RecordBlock));
    dlr_t *d = &b->rec;
    d->blocklen = static_cast<uint32_t>(len);
    d->delay = st().settings.dlr_delay;
    qrp_oh_init_empty(&d->options);
    char *at = reinterpret_cast<char *>(b + 1);
    auto put = [&](int field) -> char * {
        const Text &x = t.t[field];
        if (!x.p) return nullptr;
        char *p = at;
        if (x.n) memcpy(p, x.p, x.n);
        p[x.n] = 0;
        at += x.n + 1;
        return p;
    };
    auto address = [&](int which, int field) {
        typed_address_t *ta = &b->addr[which];
        vbuf_t *vb = &b->addrtext[which];
        size_t n = t.t[field].n;
        char *p = put(field);
        vbuf_initbuf(vb, p, n + 1);
        memcpy(p, t.t[field].p, n);  // vbuf_initbuf ended the storage at its first byte
        p[n] = 0;
        vb->len = static_cast<uint32_t>(n);
        ta->address = vb;
        return ta;
    };
    d->id = put(BlockTexts::ID);
    d->destaddr = put(BlockTexts::DESTADDR);
    d->destaddrin = address(1, BlockTexts::DESTIN);
    d->sourceaddr = put(BlockTexts::SOURCEADDR);
    d->sourceaddrin = address(0, BlockTexts::SOURCEIN);
    d->xusername = put(BlockTexts::XUSERNAME);
    d->pluginarg = put(BlockTexts::PLUGINARG);
    d->keywordin = put(BlockTexts::KEYWORDIN);
    d->route = put(BlockTexts::ROUTE);
    d->remoteip = put(BlockTexts::REMOTEIP);
    d->connectorname = put(BlockTexts::CONNECTORNAME);
    d->dlraddress = put(BlockTexts::DLRADDRESS);
    d->dlrpid = put(BlockTexts::DLRPID);
    return d;
}

// An address of a block record takes its type and plan, logged as typed_address_set logs.
void set_block_address(typed_address_t *ta, int ton, int npi) {
    ta->ton = ton;
    ta->npi = npi;
    DLOG(XLOG_DEBUG2, "%s: save address `%s' ton %d npi %d\n", "typed_address_set",
         vbuf_tostring(ta->address), ton, npi);
}

struct AddOptArg {
    dlr_t *dlr;
};

void add_option(qrp_option_t *o, void *argp) {
    dlr_t *d = static_cast<AddOptArg *>(argp)->dlr;
    switch (o->key) {
        case QRP_KEY_IMSI:
        case QRP_KEY_MCC:
        case QRP_KEY_MNC:
        case QRP_KEY_MSC:
            qrp_oh_add0(&d->options, qrp_option_dup(o));
            break;
        case QRP_KEY_PART_ID: {
            const char *v = qrp_option_get(o);
            if (!d->parts) d->parts = pbuf_create(4, 8, nullptr);
            pbuf_append(d->parts, xstrdup(nn(v)));
            DLOG(XLOG_DEBUG2, "%s: dlr for id %s now got %d extra parts: %s\n", "dlr_add_option",
                 nn(d->id), pbuf_size(d->parts), nn(v));
            if (d->keywordin && v && strcmp(d->keywordin, v) == 0) {
                free_text(d, d->keywordin);
                d->keywordin = nullptr;
            }
            break;
        }
        default:
            break;
    }
}

// The ORIGINAL_CHARGE text of a message, or empty when the message carries none.
std::string charge_text(QE *qe) {
    const char *charge = qe_option_get(qe, QRP_KEY_CHARGE);
    int pdus = qe_option_getint(qe, QRP_KEY_PDUSEQMAX, 0);
    if (!nonempty(charge) || pdus == 0) return std::string();
    return std::to_string(pdus) + "*" + charge;
}

}  // namespace

extern "C" {

int dlr_allow_new(void) {
    int reject = st().reject.load(std::memory_order_relaxed);
    if (reject < 0) return 1;
    return total_expires() < reject ? 1 : 0;
}

const char *dlr_get_kuv_id(QE *qe) {
    if (!qe) return nullptr;
    const char *v = qe_option_get(qe, QRP_KEY_PART_ID);
    if (nonempty(v)) return v;
    v = qe_option_get(qe, QRP_KEY_MESSAGEIDIN);
    if (nonempty(v)) return v;
    return qe_id_s(qe);
}

namespace {

// dlr_add0; refto (when given) is the message's entry, which keeps where the record is filed.
// With release, the record is filed and released (dlr_release) under one hold of its shard,
// and what is returned tells only that a record was made: it may be gone already.
dlr_t *add0(connectorchild_t *cc, QE *qe, dlrvalue_t dlrvalue, QE *refto, bool release) {
    if (!qe || !qe_has(qe, QRP_KEY_DESTADDR)) return nullptr;
    int origlen = 0;
    const char *destin = qe_option_get2(qe, QRP_KEY_ORIGDESTADDR, &origlen);
    if (!destin) destin = qe_option_get(qe, QRP_KEY_DESTADDR);
    const char *kuvid = dlr_get_kuv_id(qe);
    const char *src = qe_option_get(qe, QRP_KEY_SOURCEADDR);
    const char *dst = qe_option_get(qe, QRP_KEY_DESTADDR);
    DLOG(XLOG_DEBUG, "%s: %s sourceaddr=%s destaddr=%s/%s keywordin=%s id=%s\n", __func__,
         ccname(cc), nn(src), nn(dst), nn(destin), nn(kuvid), qe_id_s(qe));

    // What the originator's account and session add, read first: the record and every text
    // it is made with are then one block.
    connector_t *conn = cc ? cc->connector : nullptr;
    std::string route, remoteip, user;
    bool has_route = false, has_remoteip = false, has_delay = false;
    struct timeval delay = {0, 0};
    if (cc && cc->userlock) {
        mutex_guard_t ug(cc->userlock);
        accessuser_t *au = cc->au;
        if (au) {
            mutex_guard_t alock(au->lock);
            if (nonempty(au->routedlr)) {
                route = au->routedlr;
                has_route = true;
            }
            if (au->dlr_delay.tv_sec >= 0) {
                delay = au->dlr_delay;
                has_delay = true;
                if (xlog_wanted(XLOG_FAC_DLR | XLOG_DEBUG2)) user = nn(au->user);
            }
        }
        if ((connector_getflags(conn, CONNECTOR_FLAGS3) & CONNECTOR_FLAG3_DLR_TO_SAME_IP) &&
            cc->remoteip) {
            remoteip = cc->remoteip;
            has_remoteip = true;
        }
    } else if (cc &&
               (connector_getflags(conn, CONNECTOR_FLAGS3) & CONNECTOR_FLAG3_DLR_TO_SAME_IP) &&
               cc->remoteip) {
        remoteip = cc->remoteip;
        has_remoteip = true;
    }
    BlockTexts t;
    t.of(BlockTexts::ID, text_of(qe_id_s(qe)));
    t.of(BlockTexts::DESTADDR, text_of(dst));
    t.of(BlockTexts::DESTIN, text_of(destin ? destin : ""));
    t.of(BlockTexts::SOURCEADDR, text_of(src));
    t.of(BlockTexts::SOURCEIN, text_of(src ? src : ""));
    t.of(BlockTexts::XUSERNAME, option_text(qe, QRP_KEY_USERNAME));
    t.of(BlockTexts::PLUGINARG, option_text(qe, QRP_KEY_PLUGINARG));
    t.of(BlockTexts::KEYWORDIN, text_of(kuvid));
    t.of(BlockTexts::ROUTE,
         has_route ? Text{route.data(), route.size()} : option_text(qe, QRP_KEY_ROUTEDLR));
    t.of(BlockTexts::REMOTEIP, has_remoteip ? Text{remoteip.data(), remoteip.size()} : Text{});
    t.of(BlockTexts::CONNECTORNAME, text_of(conn ? conn->name : nullptr));
    Text dlraddress = option_text(qe, QRP_KEY_DLRADDRESS);
    if (!dlraddress.p) {
        int len = 0;
        dlraddress = text_of(connector_option_get2(conn, QRP_KEY_DLRADDRESS, &len));
    }
    t.of(BlockTexts::DLRADDRESS, dlraddress);
    t.of(BlockTexts::DLRPID, option_text(qe, QRP_KEY_DLRPID));

    dlr_t *d = make_block(t);
    d->status = dlrvalue & ~DLRVALUE_FAKE;
    d->created = xgetsecs2(__func__);
    set_block_address(d->destaddrin, qe_option_getint(qe, QRP_KEY_DESTADDRTON, 0),
                      qe_option_getint(qe, QRP_KEY_DESTADDRNPI, 0));
    set_block_address(d->sourceaddrin, qe_option_getint(qe, QRP_KEY_SOURCEADDRTON, 0),
                      qe_option_getint(qe, QRP_KEY_SOURCEADDRNPI, 0));
    AddOptArg oa = {d};
    // The keys add_option keeps (IMSI, MCC, MNC, MSC, PART_ID) have no place of their own in
    // an entry: they are only ever in its holder, so the walk over every field (with a
    // temporary option made for each number) is left out.
    qe_foreach_oh_option(qe, add_option, &oa);
    if (has_delay) {
        d->delay = delay;
        DLOG(XLOG_DEBUG2, "%s: %s dlr %s gets delay %ld.%06ld from %s\n", __func__, ccname(cc),
             d->id, (long)d->delay.tv_sec, (long)d->delay.tv_usec, user.c_str());
    }
    keep_id_hash(d, id_hash(d->id));
    d->expires = d->created + connector_option_getint(conn, QRP_KEY_DLREXPIRES, 262800);
    d->flags = (dlr_get_expires_status(conn) & 0xF) << 4;
    if (dlrvalue & DLRVALUE_FAKE) d->flags |= DLR_FLAG_FAKE;
    DLOG(XLOG_DEBUG2, "%s: %s dlr %s busy %d freeit %d status %d\n", __func__, ccname(cc), d->id,
         d->busy, 0, d->status);
    d->busy = 1;
    d->flags |= DLR_FLAG_DIRTY;
    if (qe_option_getint(qe, QRP_KEY_MSGTYPE, 0) == DLR_MSGTYPE_HLR_LOOKUP)
        d->flags |= DLR_FLAG_HLR_LOOKUP;
    // Filed as dlr_cache files it.
    uint64_t h = hash_of(d);
    Shard &s = shard_at(h);
    IdRef ref;
    mutex_lock(s.lock);
    cache_locked(s, d, h, refto ? &ref : nullptr);
    if (refto) keep_ref(refto, s, ref);
    if (release)
        release_locked(d, s, h);  // gives the shard up
    else
        mutex_unlock(s.lock);
    return d;
}

}  // namespace

dlr_t *dlr_add0(connectorchild_t *cc, QE *qe, dlrvalue_t dlrvalue) {
    return add0(cc, qe, dlrvalue, nullptr, false);
}

int dlr_add(connectorchild_t *cc, QE *qe, dlrvalue_t dlrvalue) {
    if (!qe) return 0;
    dlr_t *d = dlr_extractbyqe(qe);
    DLOG(XLOG_DEBUG2, "%s: %s qe `%s' found dlr %p source `%s' dest `%s' keywordin `%s'\n",
         __func__, ccname(cc), qe_id_s(qe), (void *)d, d ? nn(d->sourceaddr) : "",
         d ? nn(d->destaddr) : "", d ? nn(d->keywordin) : "");
    if (d) {
        d->status = dlrvalue & ~DLRVALUE_FAKE;
        {
            mutex_guard_t g(lock_of(d));
            d->flags |= DLR_FLAG_DIRTY;
            d->flags &= ~DLR_FLAG_FREEIT;
        }
        if (qe_has(qe, QRP_KEY_DESTADDR)) {
            free_text(d, d->destaddr);
            d->destaddr = qe_dupopt(qe, QRP_KEY_DESTADDR);
        }
        if (qe_has(qe, QRP_KEY_SOURCEADDR)) {
            free_text(d, d->sourceaddr);
            d->sourceaddr = qe_dupopt(qe, QRP_KEY_SOURCEADDR);
        }
    } else {
        // A new record past DLRSSIZE_REJECT would be trimmed away unseen: refuse it instead.
        if (!dlr_allow_new()) {
            DLOG(XLOG_WARNING, "%s: %s too many dlrs, refusing dlr for qe `%s'\n", __func__,
                 ccname(cc), qe_id_s(qe));
            return DLR_RESULT_TOO_MANY;
        }
        add0(cc, qe, dlrvalue, qe, true);
        return 0;
    }
    dlr_release(d);
    return 0;
}

namespace {

// The id a report request of a message is kept under, or NULL for a message that has none
// (as dlr_extractbyqe looks it up).
const char *request_id(QE *qe) {
    int type = qe_option_getint(qe, QRP_KEY_MSGTYPE, 0);
    if (type == DLR_MSGTYPE_DLR || type == DLR_MSGTYPE_QUERY_RESP || type == DLR_MSGTYPE_MODIFY)
        return nullptr;
    const char *id = qe_id_s(qe);
    return nonempty(id) ? id : nullptr;
}

// The record filed under id at n (NULL: none) when no operation holds it, its shard held
// (else NULL); the look-up logged as dlr_extractbyid logs it.
dlr_t *unheld_locked(Node *n, const char *id) {
    if (!n) return nullptr;
    dlr_t *d = n->dlr;
    if (d->busy != 0 || (d->flags & (DLR_FLAG_FREEIT | DLR_FLAG_CANCELLED))) return nullptr;
    DLOG(XLOG_DEBUG, "%s: looking up dlr for id `%s' (length %d)\n", "dlr_extractbyid", id,
         (int)strlen(id));
    DLOG(XLOG_DEBUG, "%s: found dlr with id `%s' at %p\n", "dlr_extractbyid", id, (void *)d);
    return d;
}

// The write of a record changed under its shard, as dlr_release makes it: taken with the
// shard held; a back-end that writes in place writes there and then.
void take_release_write_locked(dlr_t *d, dlr_db_write_t *w) {
    w->op = 0;
    if ((d->flags & DLR_FLAG_DIRTY) && st().settings.persistdlrs == 1 &&
        dlr_db_write_take(d, DLR_DB_WRITE_SAVE, w) == 1)
        dlr_db_save(d);
}

// A record matched on its addresses takes the ones the message went out with; whether it
// changed.
bool take_addresses(dlr_t *d, vbuf_t *source, vbuf_t *dest) {
    bool changed = false;
    const char *a = source ? vbuf_tostring(source) : nullptr;
    if (a && (!nonempty(d->sourceaddr) || strcmp(d->sourceaddr, a) != 0)) {
        DLOG(XLOG_DEBUG2, "%s: update dlr %s sourceaddr `%s' -> `%s', sourceaddrin `%s'\n",
             "dlr_setsubmitted_or_fake", d->id, nn(d->sourceaddr), a,
             nn(vbuf_tostring(d->sourceaddrin->address)));
        setstr(d, &d->sourceaddr, a);
        changed = true;
    }
    const char *t = dest ? vbuf_tostring(dest) : nullptr;
    if (t && (!nonempty(d->destaddr) || strcmp(d->destaddr, t) != 0)) {
        DLOG(XLOG_DEBUG2, "%s: update dlr %s destaddr `%s' -> `%s', destaddrin `%s'\n",
             "dlr_setsubmitted_or_fake", d->id, nn(d->destaddr), t,
             nn(vbuf_tostring(d->destaddrin->address)));
        setstr(d, &d->destaddr, t);
        changed = true;
    }
    return changed;
}

// dlr_setsubmitted_or_fake for a record in memory that no operation holds (every message
// sent but one that is cancelled meanwhile): the record is changed and its write taken under
// one hold of its shard instead of a hold each for the look-up, the changes and the release.
// False leaves the message to the general path.
bool setsubmitted_unheld(connectorchild_t *cc, QE *qe, vbuf_t *source, vbuf_t *dest) {
    const char *id = request_id(qe);
    if (!id) return false;
    connector_t *conn = cc ? cc->connector : nullptr;
    dlr_db_write_t w;
    {
        Node *n = nullptr;
        LockTaken g{lock_filed(qe, id, &n).lock};
        dlr_t *d = unheld_locked(n, id);
        if (!d) return false;
        DLOG(XLOG_DEBUG, "%s: %s storing dlr at %p for qe %s at %p\n", "dlr_setsubmitted_or_fake",
             ccname(cc), (void *)d, id, (void *)qe);
        int es = dlr_get_expires_status(conn) & 0xF;
        int before = d->flags;
        d->flags = (d->flags & ~DLR_FLAG_EXPIRES_STATUS) | (es << 4);
        DLOG(XLOG_DEBUG2, "%s: %s updated dlr for qe `%s' has flags 0x%02x\n",
             "dlr_setsubmitted_or_fake", ccname(cc), id, d->flags);
        bool moved = conn && conn->dlrminmatchlength > 0 && take_addresses(d, source, dest);
        d->submitted = xgetsecs2("dlr_setsubmitted_or_fake");
        d->flags |= DLR_FLAG_DIRTY;
        // A stored record that takes nothing but the time of its submission is not written
        // for that alone: the SMSC's answer writes it with its id moments later (the record
        // stays marked, so that any earlier release writes it instead). A kill before then
        // leaves the message's entry to be sent again, which stamps it again, and a report
        // matched to a record without the stamp gives it the report's time.
        bool stamp_only = !moved && d->flags == (before | DLR_FLAG_DIRTY) &&
                          !(before & DLR_FLAG_DIRTY) && (before & DLR_FLAG_STORED);
        if (stamp_only)
            w.op = 0;
        else
            take_release_write_locked(d, &w);
    }
    make_write(&w);
    return true;
}

}  // namespace

int dlr_add_new(connectorchild_t *cc, QE *qe, dlrvalue_t dlrvalue) {
    if (!qe) return 0;
    if (!dlr_allow_new()) {
        DLOG(XLOG_WARNING, "%s: %s too many dlrs, refusing dlr for qe `%s'\n", __func__, ccname(cc),
             qe_id_s(qe));
        return DLR_RESULT_TOO_MANY;
    }
    add0(cc, qe, dlrvalue, qe, true);
    return 0;
}

void dlr_prefetch_filing(const QE *qe) {
    uint64_t v = qe ? qe->dlr_ref : 0;
    if (!v) return;
    // The entry's memory stays the index's while it lives; a prefetch reads nothing anyway.
    const char *e = static_cast<const char *>(ref_entry(v));
    __builtin_prefetch(e);
    __builtin_prefetch(e + 64);
}

void dlr_setsubmitted_or_fake(connectorchild_t *cc, QE *qe, vbuf_t *source, vbuf_t *dest) {
    if (!qe || qe_option_getint(qe, QRP_KEY_MSGTYPE, 0) == DLR_MSGTYPE_MODIFY) return;
    if (setsubmitted_unheld(cc, qe, source, dest)) return;
    dlr_t *d = dlr_extractbyqe(qe);
    DLOG(XLOG_DEBUG, "%s: %s storing dlr at %p for qe %s at %p\n", __func__, ccname(cc), (void *)d,
         qe_id_s(qe), (void *)qe);
    connector_t *conn = cc ? cc->connector : nullptr;
    if (d) {
        int es = dlr_get_expires_status(conn) & 0xF;
        mutex_guard_t g(lock_of(d));
        d->flags = (d->flags & ~DLR_FLAG_EXPIRES_STATUS) | (es << 4);
    } else {
        d = dlr_add0(cc, qe, DLRVALUE_FINAL);
        if (!d) return;
        mutex_guard_t g(lock_of(d));
        d->flags |= DLR_FLAG_FAKE;
    }
    DLOG(XLOG_DEBUG2, "%s: %s updated dlr for qe `%s' has flags 0x%02x\n", __func__, ccname(cc),
         qe_id_s(qe), d->flags);
    if (conn && conn->dlrminmatchlength > 0 &&
        qe_option_getint(qe, QRP_KEY_MSGTYPE, 0) != DLR_MSGTYPE_DLR)
        take_addresses(d, source, dest);
    d->submitted = xgetsecs2(__func__);
    {
        mutex_guard_t g(lock_of(d));
        d->flags |= DLR_FLAG_DIRTY;
    }
    dlr_release(d);
}

void dlr_update_charge(connectorchild_t *cc, dlr_t *dlr, QE *qe) {
    if (!dlr || !qe) return;
    DLOG(XLOG_DEBUG2, "%s: %s dlr `%s' will be updated with charge `%s'\n", __func__, ccname(cc),
         nn(dlr->id), nn(qe_option_get(qe, QRP_KEY_CHARGE)));
    std::string c = charge_text(qe);
    if (c.empty())
        qrp_option_delete(&dlr->options, QRP_KEY_ORIGINAL_CHARGE);
    else
        qrp_option_replace(&dlr->options, QRP_KEY_ORIGINAL_CHARGE, c.c_str());
}

namespace {

// The SMSC's ids of a message's parts, in place of those the record had.
void set_parts(connectorchild_t *cc, dlr_t *d, QE *qe) {
    if (!qe->parts || pbuf_size(qe->parts) == 0) return;
    DLOG(XLOG_DEBUG2, "%s: %s qe `%s' has %d parts\n", "dlr_update", ccname(cc), qe_id_s(qe),
         pbuf_size(qe->parts));
    pbuf_t *np = pbuf_create(pbuf_size(qe->parts), 8, nullptr);
    for (int i = 0; i < pbuf_size(qe->parts); i++) {
        QE *part = static_cast<QE *>(pbuf_getat(qe->parts, i));
        if (!part) continue;
        DLOG(XLOG_DEBUG2, "%s: %s qe `%s' subpart %d is `%s'\n", "dlr_update", ccname(cc),
             qe_id_s(qe), i, qe_id_s(part));
        pbuf_append(np, xstrdup(qe_id_s(part)));
    }
    free_parts(d->parts);
    d->parts = np;
}

// Whether another message's record is filed under the SMSC id keyword; *other: its id.
bool id_holder(const char *keyword, const char *own, std::string *other) {
    const char *p = keyword ? keyword : "";
    while (*p == '0') p++;
    if (!*p) return false;
    std::string_view k(p);
    uint64_t h = id_hash(k);
    KwPart &part = part_of(h);
    mutex_guard_t g(part.lock);
    const KwEntry *e = part.map.find(k, h);
    if (!e) return false;
    // A record leaves its SMSC id's entry before it is freed, and its id is set once.
    for (size_t i = 0; i < e->size(); i++) {
        const dlr_t *d = e->at(i).dlr;
        if (d && d->id && (!own || strcmp(d->id, own) != 0)) {
            *other = d->id;
            return true;
        }
    }
    return false;
}

// An SMSC that gives one id to more than one message: its receipts can tell them apart only
// by their numbers (dlr_extract_in_kwmap), which one line says, its repeats counted.
void warn_if_id_in_use(connectorchild_t *cc, QE *qe, const char *keyword) {
    std::string other;
    if (!id_holder(keyword, request_id(qe), &other)) return;
    std::string who = std::string("dlr_update: ") + ccname(cc);
    std::string line = who + " message `" + qe_id_s(qe) + "' accepted with SMSC id `" + keyword +
                       "', which message `" + other +
                       "' already has: a receipt for that id goes to the one sent to its number, "
                       "or to neither";
    periodic_entry_at(
        XLOG_FAC_DLR | XLOG_WARNING,
        (who + " messages accepted with an SMSC id another message already has").c_str(),
        line.c_str());
}

// dlr_update for a record in memory that no operation holds (the SMSC's answer to nearly
// every message): the record takes its SMSC id, is filed again and its write taken under one
// hold of its shard, where the general path holds the shard for the look-up, the change, the
// filing (which looks the id up again) and the release. False leaves the update to that path.
bool update_unheld(connectorchild_t *cc, QE *qe, const char *keyword) {
    const char *id = request_id(qe);
    if (!id) return false;
    bool persist = st().settings.persistdlrs == 1;
    dlr_db_write_t w;
    w.op = 0;
    int inplace = 0;
    dlr_t *d;
    Node *n = nullptr;
    Shard &s = lock_filed(qe, id, &n);
    {
        LockTaken g{s.lock};
        d = unheld_locked(n, id);
        if (!d) return false;
        kw_remove_locked(d, d->keyword_without_0);
        setstr(d, &d->keyword, keyword);
        dlr_set_keyword_without_0(d);
        if (!s.pending.empty()) s.pending.erase(d->id);
        dlr_update_charge(cc, d, qe);
        set_parts(cc, d, qe);
        DLOG(XLOG_DEBUG, "%s: saving dlr %s at %p with keyword `%s'\n", "dlr_save", d->id,
             (void *)d, nn(d->keyword));
        file_locked(s, *n, d);
        if (persist) inplace = dlr_db_write_take(d, DLR_DB_WRITE_SAVE, &w);
        // A back-end that writes in place writes with the record held, as dlr_save does.
        if (inplace) d->busy++;
    }
    if (inplace) {
        dlr_db_save(d);
        dlr_release(d);
    } else {
        make_write(&w);
    }
    return true;
}

}  // namespace

int dlr_update(connectorchild_t *cc, QE *qe, const char *keyword) {
    if (!qe) return 0;
    DLOG(XLOG_DEBUG, "%s: %s QE %s at %p keyword `%s' enter charge `%s'\n", __func__, ccname(cc),
         qe_id_s(qe), (void *)qe, nn(keyword), nn(qe_option_get(qe, QRP_KEY_CHARGE)));
    warn_if_id_in_use(cc, qe, keyword);
    if (update_unheld(cc, qe, keyword)) {
        DLOG(XLOG_DEBUG2, "%s: %s QE %s keyword %s done\n", __func__, ccname(cc), qe_id_s(qe),
             nn(keyword));
        return 0;
    }
    dlr_t *d = dlr_extractbyqe(qe);
    if (!d) {
        // A record that another operation holds gets the id when that holder gives it back,
        // so the SMSC's report can still be matched.
        if (const char *id = request_id(qe)) {
            uint64_t h = id_hash(id);
            Shard &s = shard_at(h);
            mutex_guard_t g(s.lock);
            Node *n = s.idmap.find(id, h);
            if (n && n->dlr->busy > 0 && !(n->dlr->flags & DLR_FLAG_FREEIT)) {
                PendingUpdate &up = s.pending[id];
                up.has_keyword = keyword != nullptr;
                up.keyword = nn(keyword);
                up.charge_set = true;
                up.charge = charge_text(qe);
                up.connector = cc && cc->connector ? nn(cc->connector->name) : "";
                DLOG(XLOG_DEBUG,
                     "%s: %s dlr for QE %s is held, keyword `%s' follows at its release\n",
                     __func__, ccname(cc), id, nn(keyword));
                return 0;
            }
        }
        DLOG(XLOG_DEBUG2, "%s: %s dlr for QE %s at %p keyword `%s' not found\n", __func__,
             ccname(cc), qe_id_s(qe), (void *)qe, nn(keyword));
        return 0;
    }
    {
        mutex_guard_t g(lock_of(d));
        kw_remove_locked(d, d->keyword_without_0);
        setstr(d, &d->keyword, keyword);
        dlr_set_keyword_without_0(d);
        if (d->id && !shard_of(d).pending.empty()) shard_of(d).pending.erase(d->id);
    }
    dlr_update_charge(cc, d, qe);
    set_parts(cc, d, qe);
    dlr_save(d);
    dlr_post_delayed_reponse(cc, d);
    if (d->flags & DLR_FLAG_CANCELLED)
        forward_cancel_to_smsc(__func__, cc, cc ? cc->connector : nullptr, d);
    dlr_release(d);
    DLOG(XLOG_DEBUG2, "%s: %s QE %s keyword %s done\n", __func__, ccname(cc), qe_id_s(qe),
         nn(keyword));
    return 0;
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
