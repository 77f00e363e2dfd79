// The report tracking's own state, shared by its files (dlr.cpp, dlr-match.cpp,
// dlr-request.cpp) and by none else: callers see dlr.h.
#ifndef KUV_MESSAGES_DLR_STATE_H
#define KUV_MESSAGES_DLR_STATE_H

#include <stdint.h>
#include <time.h>

#include <atomic>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "connectors/connector-types.h"
#include "foundation/lock.h"
#include "messages/dlr-idindex.h"
#include "messages/dlr.h"
#include "messages/keyword.h"
#include "messages/queue.h"
#include "stores/dlr-db.h"

namespace dlrstate {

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
    dlr_settings_t settings = {.dlrssize = 1000000,
                               .dlrssize_reject = 1005000,
                               .dlrvp = 3600,
                               .dlr_delay = {.tv_sec = 1, .tv_usec = 0},
                               .expires_status = QRP_STATUS_UNKNOWN,
                               .expires_error = -1,
                               .persistdlrs = 1,
                               .unmatched_hold = 5,
                               .unmatched_max = 10000};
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

// Gives up, at the end of a scope, a lock taken before.
struct LockTaken {
    mutex_t *m;
    ~LockTaken() { mutex_unlock(m); }
};

// One group of records (one shard's under one SMSC id): records from..to of the entry e,
// filed under k (the text of the part's entry).
struct KwGroup {
    uint64_t group;
    const KwEntry *e;
    size_t from, to;
    std::string_view k;
};

// The helpers of dlr.cpp that the other files call; each is described where it is defined.
State &st();
uint64_t id_hash(std::string_view id);
uint64_t hash_of(const dlr_t *dlr);
void keep_id_hash(dlr_t *dlr, uint64_t h);
Shard &shard_at(uint64_t h);
Shard &shard_of(const dlr_t *dlr);
mutex_t *lock_of(const dlr_t *dlr);
void lock_all();
void unlock_all();
const void *ref_entry(uint64_t v);
void keep_ref(QE *qe, const Shard &s, const IdRef &r);
Shard &lock_filed(QE *qe, const char *id, Node **node);
KwPart &part_of(uint64_t h);
std::vector<KwGroup> all_groups();
int total_expires();
void free_text(const dlr_t *dlr, char *p);
void setstr(dlr_t *dlr, char **field, const char *s);
void kw_entry_remove(KwPart &p, KwEntry *e, std::string_view k, uint64_t h, dlr_t *dlr);
void kw_remove_locked(dlr_t *dlr, std::string_view k);
void kw_remove_locked(dlr_t *dlr, const char *kw);
void free_parts(pbuf_t *parts);
void forward_cancel_to_smsc(const char *func, connectorchild_t *cc, connector_t *conn, dlr_t *d);
int make_write(dlr_db_write_t *w);
void cache_locked(Shard &s, dlr_t *dlr, uint64_t h, IdRef *ref = nullptr);
void file_locked(Shard &s, Node &n, dlr_t *dlr);
void release_locked(dlr_t *dlr, Shard &s, uint64_t h) KUV_RELEASE(s.lock);

}  // namespace dlrstate

#endif
