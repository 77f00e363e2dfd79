// The back end of a connector's queue lists. A fetch wants the first entry in queue order that
// is due and that this instance may send; walking the whole order for it costs as much as the
// queue is long whenever the entries ahead wait for their time (receipts under a report
// delay, retries) or belong to another session. So entries live apart:
//   - held: not due when queued, one set per queue priority in queue order, which within one
//     priority is the order of their hold-until times; a fetch moves every entry that has
//     fallen due to the ready side at once, by slices of time (kReleaseSliceUs);
//   - ready: due, one set per group of entries that the same instances may send (the
//     instance an entry is pinned to and the session address it is bound to), each in queue
//     order; a fetch asks one entry of each group whether the group is its own and takes
//     the first due entry among the heads of its groups;
//   - merging: entries queued while marked as parts being merged, which no fetch takes.
// Every other list operation sees all of them in queue order, as on a tree.
#include <string.h>
#include <sys/time.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "connectors/connector.h"
#include "connectors/connectorqueue.h"
#include "foundation/memory.h"
#include "messages/keyword.h"
#include "messages/queue.h"

namespace {

struct Less {
    list_compare_func_t cmp;
    bool operator()(void *a, void *b) const { return cmp(a, b) < 0; }
};

// The nodes of one queue's sets, kept for reuse once freed: every message is queued and taken
// at least once (a receipt under a report delay is also moved from held to ready), and each
// of those took a set node from the heap and gave it back. A queue keeps at most kKeptNodes
// free nodes (some 40 KB), since a connector has a queue per user; the queue's lock covers
// the pool as it covers the sets.
constexpr size_t kKeptNodes = 1024;

struct NodePool {
    struct Free {
        Free *next;
    };
    Free *free = nullptr;
    size_t kept = 0;
    size_t node_size = 0;  // the one size kept: that of a set node

    NodePool() = default;
    NodePool(const NodePool &) = delete;
    NodePool &operator=(const NodePool &) = delete;
    ~NodePool() {
        while (free) {
            Free *f = free;
            free = f->next;
            ::operator delete(f);
        }
    }
    void *take(size_t size) {
        if (node_size == 0 && size >= sizeof(Free)) node_size = size;
        if (size != node_size || !free) return ::operator new(size);
        Free *f = free;
        free = f->next;
        kept--;
        return f;
    }
    void give(void *p, size_t size) {
        if (size != node_size || kept >= kKeptNodes) {
            ::operator delete(p);
            return;
        }
        auto *f = static_cast<Free *>(p);
        f->next = free;
        free = f;
        kept++;
    }
};

// Every set of a queue draws on its queue's pool, so a node moves between them as it is.
template <typename T>
struct PoolAlloc {
    using value_type = T;
    NodePool *pool;
    explicit PoolAlloc(NodePool *p) : pool(p) {}
    template <typename U>
    PoolAlloc(const PoolAlloc<U> &o) : pool(o.pool) {}
    T *allocate(size_t n) {
        if (n != 1) return static_cast<T *>(::operator new(n * sizeof(T)));
        return static_cast<T *>(pool->take(sizeof(T)));
    }
    void deallocate(T *p, size_t n) {
        if (n != 1)
            ::operator delete(p);
        else
            pool->give(p, sizeof(T));
    }
    template <typename U>
    bool operator==(const PoolAlloc<U> &o) const {
        return pool == o.pool;
    }
    template <typename U>
    bool operator!=(const PoolAlloc<U> &o) const {
        return pool != o.pool;
    }
};

using Bucket = std::set<void *, Less, PoolAlloc<void *>>;
using GroupKey = std::pair<int32_t, std::string>;

// Ready groups kept by a fetch that empties one (see rq_extractready).
constexpr size_t kKeptGroups = 16;

struct ReadyQueue {
    NodePool pool;  // first: outlives every set
    list_compare_func_t cmp;
    std::map<GroupKey, Bucket> ready;
    std::map<int32_t, Bucket> held;
    Bucket merging;
    // The latest time a fetch looked: entries due by then are queued as ready.
    struct timeval seen = {0, 0};
    int size = 0;

    explicit ReadyQueue(list_compare_func_t c)
        : cmp(c), merging(Less{c}, PoolAlloc<void *>(&pool)) {}

    Bucket &bucket_in(std::map<GroupKey, Bucket> &m, const GroupKey &k) {
        return m.try_emplace(k, Less{cmp}, PoolAlloc<void *>(&pool)).first->second;
    }
    Bucket &bucket_in(std::map<int32_t, Bucket> &m, int32_t k) {
        return m.try_emplace(k, Less{cmp}, PoolAlloc<void *>(&pool)).first->second;
    }

    // Drops the sets emptied by an operation on the whole queue: the held side's must go (the
    // hold times read the first entry of each), and empty ready groups only cost a fetch a look.
    void prune() {
        for (auto it = ready.begin(); it != ready.end();)
            it = it->second.empty() ? ready.erase(it) : std::next(it);
        for (auto it = held.begin(); it != held.end();)
            it = it->second.empty() ? held.erase(it) : std::next(it);
    }

    // Every set, for the operations that see the whole queue.
    template <typename F>
    void each_bucket(F f) {
        for (auto &[k, b] : ready) f(b);
        for (auto &[k, b] : held) f(b);
        f(merging);
    }
};

ReadyQueue *self(void *obj) {
    return static_cast<ReadyQueue *>(obj);
}

bool due_by(const QE *qe, const struct timeval *t) {
    return qe->holduntil.tv_sec < t->tv_sec ||
           (qe->holduntil.tv_sec == t->tv_sec && qe->holduntil.tv_usec <= t->tv_usec);
}

bool before(const struct timeval *a, const struct timeval *b) {
    return a->tv_sec < b->tv_sec || (a->tv_sec == b->tv_sec && a->tv_usec < b->tv_usec);
}

// Held entries leave the held side together, at the end of the slice of the clock that holds
// their hold-until times, never before those times. Each report is held from the moment it was
// made, so the reports of a busy road fall due one after the other a few microseconds apart:
// released as each fell due, every look of a sending instance found a few and its turns
// carried a few reports each, three times as many turns (and writes) as the same reports took
// with no hold. A slice of 5 ms gathers what falls due in it into one release: an entry waits
// less than that beyond its time, against a hold of a second by default.
constexpr long kReleaseSliceUs = CONNECTORQUEUE_RELEASE_SLICE_US;
static_assert(1000000 % kReleaseSliceUs == 0, "slices start at whole seconds");

// The start of the slice that holds t: entries held until then or before are released at t.
struct timeval slice_start(const struct timeval *t) {
    return {t->tv_sec, t->tv_usec - t->tv_usec % kReleaseSliceUs};
}

// The end of the slice that holds t (t itself when it starts one): when an entry held until
// t is released.
struct timeval slice_end(const struct timeval *t) {
    long rest = t->tv_usec % kReleaseSliceUs;
    if (rest == 0) return *t;
    struct timeval end = {t->tv_sec, t->tv_usec - rest + kReleaseSliceUs};
    if (end.tv_usec >= 1000000) {
        end.tv_sec++;
        end.tv_usec -= 1000000;
    }
    return end;
}

// The queue priority as the queue's order reads it.
int32_t priority_of(QE *qe) {
    return qe_option_getint(qe, QRP_KEY_QPRIORITY, 3);
}

GroupKey group_of(QE *qe) {
    const char *out = qe_option_get(qe, QRP_KEY_REMOTEIP_OUT);
    return GroupKey(qe_option_getint(qe, QRP_KEY_INSTANCE, -1), out ? out : "");
}

// An entry joins its set at the end, where new entries nearly always belong (queued later, held
// to a later time): tried first, that place costs one comparison with the last entry instead of
// a walk down the tree, whose entries are seldom still in the cache when the queue is long.
void place_last(Bucket &b, QE *qe) {
    b.insert(b.end(), qe);
}

void place_ready(ReadyQueue *q, QE *qe) {
    place_last(q->bucket_in(q->ready, group_of(qe)), qe);
}

// An entry due by the clock at its insertion is queued as ready even before a fetch has seen
// that time: a fetch whose clock lags still refuses it until it is due (the entry test reads
// the hold), and only then takes it.
bool due_now(ReadyQueue *q, const QE *qe) {
    if (due_by(qe, &q->seen)) return true;
    struct timeval now;
    gettimeofday(&now, nullptr);
    return due_by(qe, &now);
}

// Moves every held entry due at now to the ready side, in one pass per priority.
void release_due(ReadyQueue *q, const struct timeval *now) {
    for (auto it = q->held.begin(); it != q->held.end();) {
        Bucket &b = it->second;
        while (!b.empty() && due_by(static_cast<QE *>(*b.begin()), now)) {
            // The node moves as it is: no allocation per entry released.
            auto node = b.extract(b.begin());
            QE *qe = static_cast<QE *>(node.value());
            Bucket &to = q->bucket_in(q->ready, group_of(qe));
            to.insert(to.end(), std::move(node));
        }
        it = b.empty() ? q->held.erase(it) : std::next(it);
    }
}

void rq_insert(void *obj, void *data) {
    ReadyQueue *q = self(obj);
    QE *qe = static_cast<QE *>(data);
    if (qe_ismerging(qe))
        place_last(q->merging, qe);
    else if (due_now(q, qe)) {
        // Held entries timed at or before it are due as well: released with it, they keep
        // their places ahead of it instead of waiting for the end of their slice.
        if (!q->held.empty()) release_due(q, &qe->holduntil);
        place_ready(q, qe);
    } else
        place_last(q->bucket_in(q->held, priority_of(qe)), qe);
    q->size++;
}

int rq_size(void *obj) {
    return self(obj)->size;
}

// What a take does first: entries held until the slice that has begun become ready, and *next
// learns when the next release is due.
void look_at_clock(ReadyQueue *q, const struct timeval *now, struct timeval *next) {
    if (now) {
        q->seen = *now;
        struct timeval cut = slice_start(now);
        release_due(q, &cut);
    }
    if (next) {
        for (auto &[prio, b] : q->held) {
            QE *first = static_cast<QE *>(*b.begin());
            struct timeval at = slice_end(&first->holduntil);
            if (before(&at, next)) *next = at;
        }
    }
}

// Asks the cache for the line of an entry that a fetch reads (its merge mark, delivery time,
// instance, hold and order) and that the instance taking it reads first (its preferred
// routes): the entry keeps them together at its start. Behind a long backlog the entries at
// the front were queued long ago and are no longer cached: read one after the other, each
// entry waits for its own miss, while lines asked for ahead arrive together.
void prefetch_entry(const void *item) {
    __builtin_prefetch(item);
}

// The entries a take of up to max is likely to read, from the front of each group it may take
// from: at most max in all, since the take reads no more than that many beyond one look per group.
template <typename Groups>
void prefetch_fronts(const Groups &groups, int ngroups, int max) {
    int budget = max;
    for (int i = 0; i < ngroups && budget > 0; i++) {
        const Bucket &b = groups(i)->second;
        int share = std::max(1, budget / (ngroups - i));
        for (auto it = b.begin(); it != b.end() && share > 0; ++it, --share, --budget) {
            prefetch_entry(*it);
            // A loop that only asks for lines counts as doing nothing and would be dropped.
            __asm__ __volatile__("" : : "r"(*it));
        }
    }
}

void *rq_extractready(void *obj, const struct timeval *now, list_test_func_t group_test,
                      list_test_func_t item_test, void *arg, struct timeval *next) {
    ReadyQueue *q = self(obj);
    look_at_clock(q, now, next);
    Bucket *from = nullptr;
    Bucket::iterator best;
    std::map<GroupKey, Bucket>::iterator best_group;
    for (auto g = q->ready.begin(); g != q->ready.end(); ++g) {
        Bucket &b = g->second;
        if (b.empty() || !group_test(*b.begin(), arg)) continue;
        // Within a group only an entry's own times can refuse it: a delivery time, or its hold
        // when the fetch's clock lags the one it was queued by.
        for (auto it = b.begin(); it != b.end(); ++it) {
            if (from && q->cmp(*it, *best) >= 0) break;
            if (!item_test(*it, arg)) continue;
            from = &b;
            best = it;
            best_group = g;
            break;
        }
    }
    if (!from) return nullptr;
    void *item = *best;
    from->erase(best);
    // A group a fetch has emptied is kept while there are few groups: a session's next entry
    // usually joins it at once, and would otherwise make it again. Operations on the whole
    // queue drop the empty ones (prune).
    if (from->empty()) {
        if (q->ready.size() > kKeptGroups) q->ready.erase(best_group);
    } else {
        // The next fetch from this group reads its new head first.
        prefetch_entry(*from->begin());
    }
    q->size--;
    return item;
}

// Up to max items as that many rq_extractready calls take them. Whether a group is this
// instance's is asked once for the call: the answer is the group's and the same for every take.
int rq_extractready_some(void *obj, const struct timeval *now, list_test_func_t group_test,
                         list_test_func_t item_test, void *arg, struct timeval *next, void **out,
                         int max) {
    ReadyQueue *q = self(obj);
    look_at_clock(q, now, next);
    using GroupIt = std::map<GroupKey, Bucket>::iterator;
    GroupIt few[8];
    std::vector<GroupIt> many;
    int nmine = 0;
    auto mine = [&](int i) { return i < 8 ? few[i] : many[static_cast<size_t>(i - 8)]; };
    for (auto g = q->ready.begin(); g != q->ready.end(); ++g) {
        if (g->second.empty() || !group_test(*g->second.begin(), arg)) continue;
        if (nmine < 8)
            few[nmine] = g;
        else
            many.push_back(g);
        nmine++;
    }
    prefetch_fronts(mine, nmine, max);
    int n = 0;
    while (n < max) {
        Bucket *from = nullptr;
        Bucket::iterator best;
        for (int i = 0; i < nmine; i++) {
            Bucket &b = mine(i)->second;
            for (auto it = b.begin(); it != b.end(); ++it) {
                if (from && q->cmp(*it, *best) >= 0) break;
                if (!item_test(*it, arg)) continue;
                from = &b;
                best = it;
                break;
            }
        }
        if (!from) break;
        out[n++] = *best;
        from->erase(best);
        q->size--;
    }
    // As rq_extractready: emptied groups are kept while there are few.
    for (int i = 0; i < nmine && q->ready.size() > kKeptGroups; i++)
        if (mine(i)->second.empty()) q->ready.erase(mine(i));
    return n;
}

// The first item in queue order for which func holds, removed; NULL when none does.
void *rq_extractbyfunc(void *obj, list_test_func_t func, void *arg) {
    ReadyQueue *q = self(obj);
    Bucket *from = nullptr;
    Bucket::iterator best;
    q->each_bucket([&](Bucket &b) {
        for (auto it = b.begin(); it != b.end(); ++it) {
            if (from && q->cmp(*it, *best) >= 0) break;
            if (func(*it, arg)) {
                from = &b;
                best = it;
                break;
            }
        }
    });
    if (!from) return nullptr;
    void *item = *best;
    from->erase(best);
    q->size--;
    q->prune();
    return item;
}

void *rq_extractfirst(void *obj) {
    return rq_extractbyfunc(
        obj, [](void *, void *) { return 1; }, nullptr);
}

std::vector<void *> all_in_order(ReadyQueue *q) {
    std::vector<void *> all;
    all.reserve(static_cast<size_t>(q->size));
    q->each_bucket([&](Bucket &b) { all.insert(all.end(), b.begin(), b.end()); });
    std::sort(all.begin(), all.end(), Less{q->cmp});
    return all;
}

void rq_foreach(void *obj, list_visit_func_t func, void *arg) {
    for (void *item : all_in_order(self(obj))) func(item, arg);
}

void *rq_find(void *obj, const void *key) {
    void *found = nullptr;
    self(obj)->each_bucket([&](Bucket &b) {
        if (found) return;
        auto it = b.find(const_cast<void *>(key));
        if (it != b.end()) found = *it;
    });
    return found;
}

void *rq_extract(void *obj, const void *key) {
    ReadyQueue *q = self(obj);
    void *found = nullptr;
    q->each_bucket([&](Bucket &b) {
        if (found) return;
        auto it = b.find(const_cast<void *>(key));
        if (it == b.end()) return;
        found = *it;
        b.erase(it);
    });
    if (found) {
        q->size--;
        q->prune();
    }
    return found;
}

pbuf_t *rq_extractall(void *obj, list_test_func_t func, void *arg) {
    ReadyQueue *q = self(obj);
    std::vector<void *> taken;
    q->each_bucket([&](Bucket &b) {
        for (auto it = b.begin(); it != b.end();) {
            if (func(*it, arg)) {
                taken.push_back(*it);
                it = b.erase(it);
            } else {
                ++it;
            }
        }
    });
    q->size -= static_cast<int>(taken.size());
    q->prune();
    std::sort(taken.begin(), taken.end(), Less{q->cmp});
    pbuf_t *all = pbuf_create(4, 0, PBUF_NOFREE);
    for (void *item : taken) pbuf_append(all, item);
    return all;
}

void rq_destroy(void *obj, list_free_func_t item_destroy_func) {
    ReadyQueue *q = self(obj);
    if (reinterpret_cast<intptr_t>(item_destroy_func) != -1) {
        q->each_bucket([&](Bucket &b) {
            for (void *item : b) {
                if (item_destroy_func)
                    item_destroy_func(item);
                else
                    zot_free(item);
            }
        });
    }
    delete q;
}

}  // namespace

extern "C" {

void connectorqueue_ready_register(list_t *list, list_compare_func_t compare_func) {
    list->list = new ReadyQueue(compare_func ? compare_func : queuecompare);
    list->func_destroy = rq_destroy;
    list->func_size = rq_size;
    list->func_insert = rq_insert;
    list->func_insertx = nullptr;
    list->func_extractfirst = rq_extractfirst;
    list->func_foreach = rq_foreach;
    list->func_xsearch = nullptr;
    list->func_find = rq_find;
    list->func_extract = rq_extract;
    list->func_extractbyfunc = rq_extractbyfunc;
    list->func_extractall = rq_extractall;
    list->func_extractready = rq_extractready;
    list->func_extractready_some = rq_extractready_some;
}

}  // extern "C"
