#include "stores/ldb.h"

#include <errno.h>
#include <pthread.h>
#include <linux/futex.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <atomic>
#include <climits>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/log.h"
#include "foundation/util.h"

namespace {

leveldb_readoptions_t *ropts;
leveldb_writeoptions_t *wopts;
int open_count;
// Most reads on the message road ask for keys that are not there (a new entry's route-log
// record, a receipt's report): a filter answers those from memory instead of reading a block
// of every table. Shared by every database and kept to the end, as a database needs it as
// long as it is open.
leveldb_filterpolicy_t *bloom;

// Counts per open database, kept while counting is on: a check of one flag on every call
// otherwise.
std::atomic<bool> counting{false};
struct CountSlot {
    std::atomic<leveldb_t *> db{nullptr};
    char name[48] = {0};
    std::atomic<unsigned long long> puts{0}, deletes{0}, bytes{0}, writes{0}, holds{0}, folded{0},
        reads{0}, held_reads{0};
    // In the order of ldb_counts_t's fields.
    std::array<std::atomic<unsigned long long> *, 8> fields() {
        return {&puts, &deletes, &bytes, &writes, &holds, &folded, &reads, &held_reads};
    }
    void reset() {
        for (auto *n : fields()) n->store(0);
    }
};
constexpr int kCountSlots = 32;
CountSlot count_slots[kCountSlots];

CountSlot *counts_of(leveldb_t *db) {
    if (!counting.load(std::memory_order_relaxed) || !db) return nullptr;
    for (CountSlot &c : count_slots)
        if (c.db.load(std::memory_order_acquire) == db) return &c;
    return nullptr;
}

void count_add(std::atomic<unsigned long long> &n, unsigned long long by = 1) {
    n.fetch_add(by, std::memory_order_relaxed);
}

// A record written to LevelDB (vlen -1: a removal).
void count_record(CountSlot *c, size_t klen, long vlen) {
    if (!c) return;
    count_add(vlen >= 0 ? c->puts : c->deletes);
    count_add(c->bytes, klen + size_t(vlen > 0 ? vlen : 0));
}

void count_batch_put(void *c, const char *, size_t klen, const char *, size_t vlen) {
    count_record(static_cast<CountSlot *>(c), klen, long(vlen));
}

void count_batch_delete(void *c, const char *, size_t klen) {
    count_record(static_cast<CountSlot *>(c), klen, -1);
}

// Writes held by threads inside a deferral scope, for the databases that allow it: the last
// value (or removal) of each key, per database. A flush takes every database's records at once
// and writes each database's as one batch (a key written several times meanwhile, such as the
// route log's "last", costs LevelDB one record, and a batch lands whole or not at all, so the
// state it leaves is that of the writes in the order made), and writes
// them by rank (a store whose removals must not outrun the others' updates goes last), so
// that a process dying half way leaves every database either before or after the writes of
// the time. Every read of such a database sees them first; any other write, a walk or a
// close writes them out first. Each database's records are cut by key into stripes with a
// lock each, so that threads working on different stores or different keys of one store
// (every thread of the road writes the route log) do not wait for each other.
// What a stripe holds: each key's last value or removal. Keys and values are copied into one
// byte area and found through an open-addressed table of positions in it; a flush empties
// both without giving their memory back, so that holding a record costs no allocation once the
// road runs (a string and a map node per put, freed by the flush thread, cost more than the
// LevelDB write itself).
class HeldView {
   public:
    struct Entry {
        size_t hash;
        uint32_t koff, klen, voff;
        int32_t vlen;  // -1: a removal
    };
    size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }
    // The entry of the key, or null.
    const Entry *find(size_t hash, const char *key, size_t klen) const {
        if (entries_.empty()) return nullptr;
        size_t mask = table_.size() - 1;
        for (size_t i = hash & mask;; i = (i + 1) & mask) {
            uint32_t at = table_[i];
            if (at == 0) return nullptr;
            const Entry &e = entries_[at - 1];
            if (e.hash == hash && e.klen == klen && memcmp(bytes_.data() + e.koff, key, klen) == 0)
                return &e;
        }
    }
    // Holds the value (vlen -1: a removal) as the key's last; whether the key was held already.
    bool put(size_t hash, const char *key, size_t klen, const char *value, int32_t vlen) {
        if ((entries_.size() + 1) * 2 > table_.size()) grow();
        size_t mask = table_.size() - 1;
        size_t i = hash & mask;
        for (;; i = (i + 1) & mask) {
            uint32_t at = table_[i];
            if (at == 0) break;
            Entry &e = entries_[at - 1];
            if (e.hash == hash && e.klen == klen &&
                memcmp(bytes_.data() + e.koff, key, klen) == 0) {
                set_value(e, value, vlen);
                return true;
            }
        }
        Entry e{hash, uint32_t(bytes_.size()), uint32_t(klen), 0, -1};
        bytes_.append(key, klen);
        set_value(e, value, vlen);
        entries_.push_back(e);
        table_[i] = uint32_t(entries_.size());
        return false;
    }
    const char *key_of(const Entry &e) const { return bytes_.data() + e.koff; }
    const char *value_of(const Entry &e) const { return bytes_.data() + e.voff; }
    const std::vector<Entry> &entries() const { return entries_; }
    // Empties the view; memory grown by a burst is given back rather than swept at each flush.
    void clear() {
        if (entries_.empty()) return;
        if (table_.size() > 64 && table_.size() > 8 * entries_.size()) {
            std::vector<uint32_t>(table_.size() / 8).swap(table_);
        } else {
            std::fill(table_.begin(), table_.end(), 0);
        }
        entries_.clear();
        if (bytes_.capacity() > (size_t(8) << 20)) {
            std::string().swap(bytes_);
        } else {
            bytes_.clear();
        }
    }

   private:
    void set_value(Entry &e, const char *value, int32_t vlen) {
        e.vlen = vlen;
        e.voff = uint32_t(bytes_.size());
        if (vlen > 0) bytes_.append(value, size_t(vlen));
    }
    void grow() {
        std::vector<uint32_t> table(std::max<size_t>(64, table_.size() * 2));
        size_t mask = table.size() - 1;
        for (size_t n = 0; n < entries_.size(); n++) {
            size_t i = entries_[n].hash & mask;
            while (table[i] != 0) i = (i + 1) & mask;
            table[i] = uint32_t(n + 1);
        }
        table_.swap(table);
    }
    std::vector<Entry> entries_;   // in the order first held
    std::vector<uint32_t> table_;  // entry index + 1, 0 empty; a power of two, at most half full
    std::string bytes_;
};
// A stripe's lock is taken for every record read or held and kept for a map look-up or
// insertion: a thread finding it taken spins a moment before it sleeps, since a sleep and its
// wake-up cost far more than the wait.
class SpinThenSleepMutex {
   public:
    SpinThenSleepMutex() = default;
    SpinThenSleepMutex(const SpinThenSleepMutex &) = delete;
    SpinThenSleepMutex &operator=(const SpinThenSleepMutex &) = delete;
    ~SpinThenSleepMutex() { pthread_mutex_destroy(&m_); }
    void lock() { pthread_mutex_lock(&m_); }
    void unlock() { pthread_mutex_unlock(&m_); }
    bool try_lock() { return pthread_mutex_trylock(&m_) == 0; }

   private:
    pthread_mutex_t m_ = PTHREAD_ADAPTIVE_MUTEX_INITIALIZER_NP;
};
struct Stripe {
    std::atomic<int> count{0};  // records held or being written: reads look here first
    SpinThenSleepMutex lock;    // both views; never held across a write
    HeldView seen;
    HeldView writing;  // what the flush under way writes, seen until it is in the database
};
constexpr int kStripes = 8;
struct Held {
    std::atomic<leveldb_t *> db{nullptr};
    std::atomic<int> rank{0};
    // Threads holding records count themselves in; a flush taking them marks `taking` and
    // waits until none is in: a batch held goes out whole with one flush, and a flush takes
    // every stripe at the same moment. Both sides spin first (a hold and a take last a
    // microsecond or so: a sleeping lock here put every thread of the road to sleep at each
    // flush), then sleep on the word they wait for, so that a side descheduled in the middle
    // does not keep the other spinning on a loaded machine. The sleepers' counts let the
    // common case wake nobody.
    std::atomic<int> holders{0};
    std::atomic<int> taking{0};
    std::atomic<int> gate_sleepers{0};  // holders asleep until `taking` drops
    std::atomic<int> taker_sleeps{0};   // the taker asleep until `holders` drops to 0
    Stripe stripes[kStripes];
    leveldb_writebatch_t *batch = nullptr;  // the flush's, emptied and used again
};
constexpr int kDeferrable = 8;
Held held_dbs[kDeferrable];
// One writer of held records at a time: `flushing` is set while a flush runs, outside the
// lock, and every flush's end wakes the threads waiting, each of which finds its records
// written or waits for the next flush (the one the first of them starts). A thread whose
// records a flush under way has taken thus waits for that flush only.
std::mutex flush_lock;
std::condition_variable flush_ended;
bool flushing;                   // under flush_lock
std::atomic<int> held_total{0};  // records held in any database
// Flushes are numbered as they take the held views (under every database's lock): a record
// held while `flush_taken` is n goes out with flush n + 1. `flush_done` is the number of the
// last flush written, `flush_failed` that of the last one a batch of which failed. A thread
// leaving its deferral scope waits only for the flush carrying its own records, which another
// thread's flush (the group commit of a read, say) has often written already.
std::atomic<long> flush_taken{0};
std::atomic<long> flush_done{0};
std::atomic<long> flush_failed{0};
thread_local int defer_depth;
std::atomic<int (*)(void)> scope_hook{nullptr};
thread_local long own_first;  // the flushes carrying this thread's held records, 0 if none
thread_local long own_last;

Held *held_of(leveldb_t *db) {
    for (Held &h : held_dbs)
        if (h.db.load(std::memory_order_acquire) == db) return &h;
    return nullptr;
}

Held *defers(leveldb_t *db) {
    return defer_depth > 0 ? held_of(db) : nullptr;
}

size_t hash_of(const char *key, size_t keylen) {
    return std::hash<std::string_view>{}(std::string_view(key, keylen));
}

// The high bits pick the stripe, the low ones the place in its table.
Stripe &stripe_of(Held &h, size_t hash) {
    return h.stripes[(hash >> 48) % kStripes];
}

// Pauses spent waiting before a thread sleeps: some microseconds, the length of a hold or of a
// take that is not descheduled.
constexpr int kSpins = 400;

void cpu_pause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

// Sleeps while the word still holds `expected` (returns at once when it does not).
void futex_wait(std::atomic<int> &word, int expected) {
    syscall(SYS_futex, reinterpret_cast<int *>(&word), FUTEX_WAIT_PRIVATE, expected, nullptr,
            nullptr, 0);
}

void futex_wake_all(std::atomic<int> &word) {
    syscall(SYS_futex, reinterpret_cast<int *>(&word), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr,
            nullptr, 0);
}

// Returns once no flush is taking the database's records.
void wait_gate_open(Held &h) {
    for (int spins = 0; spins < kSpins; spins++) {
        if (!h.taking.load(std::memory_order_acquire)) return;
        cpu_pause();
    }
    // Counted in before looking again: the taker opening the gate either is seen here or sees
    // the count and wakes.
    h.gate_sleepers.fetch_add(1, std::memory_order_seq_cst);
    while (h.taking.load(std::memory_order_seq_cst)) futex_wait(h.taking, 1);
    h.gate_sleepers.fetch_sub(1, std::memory_order_relaxed);
}

// Returns once no holder is in; the gate is shut (`taking`).
void wait_holders_out(Held &h) {
    for (int spins = 0; spins < kSpins; spins++) {
        if (h.holders.load(std::memory_order_seq_cst) == 0) return;
        cpu_pause();
    }
    h.taker_sleeps.store(1, std::memory_order_seq_cst);
    for (int in; (in = h.holders.load(std::memory_order_seq_cst)) != 0;) futex_wait(h.holders, in);
    h.taker_sleeps.store(0, std::memory_order_relaxed);
}

void open_gate(Held &h) {
    h.taking.store(0, std::memory_order_seq_cst);
    if (h.gate_sleepers.load(std::memory_order_seq_cst) > 0) futex_wake_all(h.taking);
}

struct TakeShared {
    Held &h;
    explicit TakeShared(Held &held) : h(held) {
        for (;;) {
            if (h.taking.load(std::memory_order_acquire)) wait_gate_open(h);
            h.holders.fetch_add(1, std::memory_order_seq_cst);
            if (!h.taking.load(std::memory_order_seq_cst)) return;
            leave();
        }
    }
    ~TakeShared() { leave(); }
    // The last holder out wakes a taker that went to sleep waiting for it.
    void leave() {
        if (h.holders.fetch_sub(1, std::memory_order_seq_cst) == 1 &&
            h.taker_sleeps.load(std::memory_order_seq_cst))
            futex_wake_all(h.holders);
    }
    TakeShared(const TakeShared &) = delete;
    TakeShared &operator=(const TakeShared &) = delete;
};

// Records the key's value (vlen -1: its removal) in its stripe; counted in at the gate
// (TakeShared).
void hold_in_stripe(Held &h, const char *key, size_t klen, const char *value, int32_t vlen) {
    size_t hash = hash_of(key, klen);
    Stripe &st = stripe_of(h, hash);
    bool folded;
    {
        std::lock_guard<SpinThenSleepMutex> g(st.lock);
        folded = st.seen.put(hash, key, klen, value, vlen);
        st.count.store(int(st.seen.size() + st.writing.size()), std::memory_order_release);
    }
    if (CountSlot *c = counts_of(h.db.load(std::memory_order_relaxed))) {
        count_add(c->holds);
        if (folded) count_add(c->folded);
    }
}

// Counts one holding call; counted in at the gate.
void held_one() {
    held_total.fetch_add(1, std::memory_order_seq_cst);
    long carrier = flush_taken.load(std::memory_order_seq_cst) + 1;
    if (own_first == 0) own_first = carrier;
    own_last = carrier;
}

// Writes out what is held; `flushing` set by the caller. 0, or -1 when a batch could not be
// written (logged; the ones after it are still tried, as they would have been one by one).
int flush_held() {
    if (held_total.load(std::memory_order_acquire) == 0) return 0;
    struct Taken {
        Held *h;
        leveldb_t *db;
    };
    Taken taken[kDeferrable];
    int ntaken = 0;
    // Every database's records are taken at the same moment: no holder is in any of them.
    // `flushing` makes this the only taker.
    for (Held &h : held_dbs) {
        h.taking.store(1, std::memory_order_seq_cst);
        wait_holders_out(h);
    }
    long number = flush_taken.fetch_add(1, std::memory_order_seq_cst) + 1;
    // Counted out only once written: until then immediate writes wait for this flush.
    int n = held_total.load(std::memory_order_acquire);
    for (Held &h : held_dbs) {
        bool any = false;
        for (Stripe &st : h.stripes) {
            std::lock_guard<SpinThenSleepMutex> g(st.lock);  // against readers
            if (st.seen.empty()) continue;
            std::swap(st.writing, st.seen);  // the emptied view's memory serves the next holds
            any = true;
        }
        if (any) taken[ntaken++] = {&h, h.db.load()};
    }
    for (Held &h : held_dbs) open_gate(h);
    std::stable_sort(taken, taken + ntaken, [](const Taken &x, const Taken &y) {
        return x.h->rank.load() < y.h->rank.load();
    });
    int rc = 0;
    for (int t = 0; t < ntaken; t++) {
        Held &h = *taken[t].h;
        // Only this flush changes the views being written; readers look at them under the
        // stripes' locks. A key lives in one stripe, so their order in the batch is free.
        if (!h.batch) h.batch = leveldb_writebatch_create();
        for (const Stripe &st : h.stripes)
            for (const HeldView::Entry &e : st.writing.entries()) {
                if (e.vlen >= 0)
                    leveldb_writebatch_put(h.batch, st.writing.key_of(e), e.klen,
                                           st.writing.value_of(e), size_t(e.vlen));
                else
                    leveldb_writebatch_delete(h.batch, st.writing.key_of(e), e.klen);
            }
        if (CountSlot *c = counts_of(taken[t].db)) {
            count_add(c->writes);
            leveldb_writebatch_iterate(h.batch, c, count_batch_put, count_batch_delete);
        }
        char *err = nullptr;
        leveldb_write(taken[t].db, wopts, h.batch, &err);
        if (err) {
            xlog(XLOG_ERROR, "%s: could not write a batch of records: %s\n", "ldb_write_batch",
                 err);
            leveldb_free(err);
            rc = -1;
        }
        leveldb_writebatch_clear(h.batch);
        for (Stripe &st : h.stripes) {
            std::lock_guard<SpinThenSleepMutex> g(st.lock);
            if (st.writing.empty()) continue;
            st.writing.clear();
            st.count.store(int(st.seen.size()), std::memory_order_release);
        }
    }
    if (rc != 0) flush_failed.store(number, std::memory_order_release);
    held_total.fetch_sub(n, std::memory_order_acq_rel);
    flush_done.store(number, std::memory_order_release);
    return rc;
}

// Writes out what is held up to flush `upto` (every record held before the caller asked, when
// it is the next flush to take). A flush that finished while the caller waited for the lock
// may have written them already: the caller then leaves what was held since to its holders
// instead of writing it for them.
int flush_held_upto(long upto) {
    // Records taken by the flush under way: it ends within moments more often than not.
    if (flush_taken.load(std::memory_order_acquire) >= upto)
        for (int spins = 0; spins < kSpins; spins++) {
            if (flush_done.load(std::memory_order_acquire) >= upto) return 0;
            cpu_pause();
        }
    std::unique_lock<std::mutex> g(flush_lock);
    for (;;) {
        if (flush_done.load(std::memory_order_acquire) >= upto) return 0;
        if (!flushing) break;
        flush_ended.wait(g);
    }
    flushing = true;
    g.unlock();
    int rc = flush_held();
    g.lock();
    flushing = false;
    g.unlock();
    flush_ended.notify_all();
    return rc;
}

long next_flush() {
    return flush_taken.load(std::memory_order_seq_cst) + 1;
}

// The background writer: flushes what scopes ended without waiting have left held. It starts
// with the first such scope and lives as long as the process (its lock and condition are
// never destroyed: it may still wait on them while the process exits).
struct Background {
    std::mutex lock;
    std::condition_variable asked;
    long upto = 0;  // under lock: the last flush asked for
};
Background &background = *new Background;

void bg_flusher() {
    Background &bg = background;
    for (;;) {
        long upto;
        {
            std::unique_lock<std::mutex> g(bg.lock);
            bg.asked.wait(g, [&] { return bg.upto > flush_done.load(std::memory_order_acquire); });
            upto = bg.upto;
        }
        // A failure is logged by the flush; the records' holders did not ask to hear of it.
        flush_held_upto(upto);
    }
}

void ask_background_flush(long upto) {
    static std::once_flag started;
    std::call_once(started, [] { std::thread(bg_flusher).detach(); });
    Background &bg = background;
    {
        std::lock_guard<std::mutex> g(bg.lock);
        if (bg.upto >= upto) return;
        bg.upto = upto;
    }
    bg.asked.notify_one();
}

// What is held was written before: it goes first, and the caller's write waits for it. The
// write itself is made outside any flush: what is held after this point was made without
// seeing it (it is not in the database before the write returns), so the two may land in
// either order, and LevelDB joins the writes of threads that come at once into one append to
// its log instead of each waiting for the previous one.
void flush_before_write() {
    if (held_total.load(std::memory_order_seq_cst) > 0) flush_held_upto(next_flush());
}

void hold_put(void *h, const char *k, size_t klen, const char *v, size_t vlen) {
    hold_in_stripe(*static_cast<Held *>(h), k, klen, v, int32_t(vlen));
}

void hold_delete(void *h, const char *k, size_t klen) {
    hold_in_stripe(*static_cast<Held *>(h), k, klen, nullptr, -1);
}

}  // namespace

extern "C" {

void ldb_build_path(vbuf_t *out, const char *name) {
    vbuf_init(out);
    if (spooldir && *spooldir) {
        vbuf_append(out, spooldir);
        vbuf_append(out, "/leveldb");
        struct stat st;
        if (stat(vbuf_tostring(out), &st) != 0) mkdir(vbuf_tostring(out), 0770);
        vbuf_appendbyte(out, '/');
    }
    vbuf_append(out, name);
}

}  // extern "C"

namespace {

// The stores every message passes through write about a kilobyte a message, most of it
// removed again within seconds. With LevelDB's 4 MB write buffer the process's one background
// thread spends a busy road turning memory into small level-0 tables and merging them (busy
// nearly all the time at 40,000 messages a second); four times the buffer makes a quarter as
// many tables, and a record removed while still in memory is merged away once instead of
// being carried through several merges.
constexpr size_t kBusyWriteBuffer = 16u << 20;

leveldb_t *open_db(const char *name, leveldb_comparator_t *cmp, int create, size_t write_buffer) {
    vbuf_t path;
    vbuf_init0(&path);
    ldb_build_path(&path, name);
    struct stat st;
    if (!create && stat(vbuf_tostring(&path), &st) != 0) {
        vbuf_freeptr(&path);
        return nullptr;
    }
    leveldb_options_t *opts = leveldb_options_create();
    leveldb_options_set_create_if_missing(opts, create ? 1 : 0);
    if (write_buffer) leveldb_options_set_write_buffer_size(opts, write_buffer);
    if (cmp) {
        leveldb_options_set_comparator(opts, cmp);
    } else {
        // A filter matches exact keys, so only the bytewise order may use it.
        static leveldb_filterpolicy_t *const policy = bloom = leveldb_filterpolicy_create_bloom(10);
        leveldb_options_set_filter_policy(opts, policy);
    }
    char *err = nullptr;
    leveldb_t *db = leveldb_open(opts, vbuf_tostring(&path), &err);
    leveldb_options_destroy(opts);
    xlog(XLOG_DEBUG, "%s: leveldb_open returned db `%s' at %p in `%s'\n", __func__, name,
         (void *)db, vbuf_tostring(&path));
    if (err) {
        if (create)
            xlog(XLOG_ERROR, "%s: leveldb_open returned error `%s' for `%s'\n", __func__, err,
                 vbuf_tostring(&path));
        leveldb_free(err);
        vbuf_freeptr(&path);
        if (db) leveldb_close(db);
        return nullptr;
    }
    vbuf_freeptr(&path);
    static const bool counting_asked = [] {
        const char *v = getenv("KUV_LDB_COUNTS");
        if (v && *v && *v != '0') counting.store(true);
        return counting.load();
    }();
    (void)counting_asked;
    for (CountSlot &c : count_slots) {
        if (c.db.load() != nullptr) continue;
        snprintf(c.name, sizeof c.name, "%s", name);
        c.reset();
        c.db.store(db, std::memory_order_release);
        break;
    }
    if (open_count++ == 0) {
        ropts = leveldb_readoptions_create();
        wopts = leveldb_writeoptions_create();
    }
    return db;
}

}  // namespace

extern "C" {

leveldb_t *ldb_open2(const char *name, leveldb_comparator_t *cmp, int create) {
    return open_db(name, cmp, create, 0);
}

leveldb_t *ldb_open(const char *name) {
    return ldb_open2(name, nullptr, 1);
}

leveldb_t *ldb_open_deferrable(const char *name, int rank) {
    leveldb_t *db = open_db(name, nullptr, 1, kBusyWriteBuffer);
    ldb_set_deferrable(db, rank);
    return db;
}

void ldb_close(leveldb_t *db) {
    if (!db) return;
    ldb_flush_deferred();
    if (Held *h = held_of(db)) h->db.store(nullptr, std::memory_order_release);
    for (CountSlot &c : count_slots) {
        if (c.db.load() != db) continue;
        const char *to = getenv("KUV_LDB_COUNTS");
        FILE *f = !to || !counting.load() ? nullptr : *to == '/' ? fopen(to, "a") : stderr;
        if (f) {
            fprintf(f,
                    "ldb counts %s: puts %llu deletes %llu bytes %llu writes %llu holds %llu "
                    "folded %llu reads %llu held_reads %llu\n",
                    c.name, c.puts.load(), c.deletes.load(), c.bytes.load(), c.writes.load(),
                    c.holds.load(), c.folded.load(), c.reads.load(), c.held_reads.load());
            if (f != stderr) fclose(f);
        }
        c.db.store(nullptr, std::memory_order_release);
    }
    leveldb_close(db);
    if (--open_count == 0) {
        for (Held &h : held_dbs) {
            if (h.batch) leveldb_writebatch_destroy(h.batch);
            h.batch = nullptr;
        }
        leveldb_readoptions_destroy(ropts);
        leveldb_writeoptions_destroy(wopts);
        ropts = nullptr;
        wopts = nullptr;
    }
}

void ldb_set_deferrable(leveldb_t *db, int rank) {
    if (!db || held_of(db)) return;
    // Databases are marked as they open, one after another at start-up.
    for (Held &h : held_dbs) {
        if (h.db.load() != nullptr) continue;
        h.rank.store(rank);
        h.db.store(db, std::memory_order_release);
        return;
    }
}

void ldb_defer_begin(void) {
    defer_depth++;
}

int ldb_defer_end(void) {
    if (defer_depth > 0 && --defer_depth > 0) return 0;
    int (*hook)(void) = scope_hook.load(std::memory_order_acquire);
    int hook_rc = hook ? hook() : 0;
    long first = own_first, last = own_last;
    own_first = own_last = 0;
    if (first == 0) return hook_rc;
    // The records of others are theirs to wait for: this scope ends once its own are written.
    int rc = 0;
    if (flush_done.load(std::memory_order_acquire) < last) rc = flush_held_upto(last);
    if (rc == 0 && flush_failed.load(std::memory_order_acquire) >= first) rc = -1;
    return rc != 0 ? rc : hook_rc;
}

void ldb_defer_end_async(void) {
    if (defer_depth > 0 && --defer_depth > 0) return;
    if (scope_hook.load(std::memory_order_acquire)) {
        // The hook's store keeps what it gathered per thread: this thread writes it.
        defer_depth = 1;
        ldb_defer_end();
        return;
    }
    long last = own_last;
    own_first = own_last = 0;
    if (last == 0 || flush_done.load(std::memory_order_acquire) >= last) return;
    ask_background_flush(last);
}

int ldb_flush_deferred(void) {
    int (*hook)(void) = scope_hook.load(std::memory_order_acquire);
    int hook_rc = hook ? hook() : 0;
    if (held_total.load(std::memory_order_seq_cst) == 0) return hook_rc;
    int rc = flush_held_upto(next_flush());
    return rc != 0 ? rc : hook_rc;
}

void ldb_flush_ahead(void) {
    // A flush under way takes what was held before it; the next is asked for once it is done.
    long taken = flush_taken.load(std::memory_order_seq_cst);
    if (flush_done.load(std::memory_order_seq_cst) != taken) return;
    // Counted after the numbers: records held now are taken by flush taken + 1, or were by a
    // flush begun since, which is that one. Asking for a flush nothing would make leaves the
    // background writer waiting for it.
    if (held_total.load(std::memory_order_seq_cst) == 0) return;
    ask_background_flush(taken + 1);
}

int ldb_deferring(void) {
    return defer_depth > 0;
}

void ldb_set_scope_hook(int (*hook)(void)) {
    scope_hook.store(hook, std::memory_order_release);
}

void ldb_set_counting(int on) {
    counting.store(on != 0);
}

int ldb_counts(leveldb_t *db, ldb_counts_t *out, int reset) {
    for (CountSlot &c : count_slots) {
        if (!db || c.db.load(std::memory_order_acquire) != db) continue;
        if (reset) {
            c.reset();
        } else if (out) {
            unsigned long long *to[] = {&out->puts,  &out->deletes, &out->bytes, &out->writes,
                                        &out->holds, &out->folded,  &out->reads, &out->held_reads};
            auto from = c.fields();
            for (size_t i = 0; i < from.size(); i++) *to[i] = from[i]->load();
        }
        return 0;
    }
    return -1;
}

int ldb_open_count(void) {
    return open_count;
}

int ldb_read_vbuf2(leveldb_t *db, const char *key, int keylen, vbuf_t *out) {
    if (!db || !key) return 0;
    if (keylen < 0) keylen = (int)strlen(key);
    vbuf_init(out);
    CountSlot *c = counts_of(db);
    if (c) count_add(c->reads);
    Held *h = held_of(db);
    size_t hash = h ? hash_of(key, size_t(keylen)) : 0;
    Stripe *st = h ? &stripe_of(*h, hash) : nullptr;
    if (st && st->count.load(std::memory_order_acquire) > 0) {
        std::lock_guard<SpinThenSleepMutex> g(st->lock);
        for (const HeldView *view : {&st->seen, &st->writing}) {
            const HeldView::Entry *e = view->find(hash, key, size_t(keylen));
            if (!e) continue;
            if (e->vlen > 0) vbuf_append2(out, view->value_of(*e), int(e->vlen));
            if (c) count_add(c->held_reads);
            return 0;
        }
    }
    char *err = nullptr;
    size_t vlen = 0;
    char *v = leveldb_get(db, ropts, key, keylen, &vlen, &err);
    if (err) {
        xlog(XLOG_ERROR, "%s: leveldb_get for `%.*s' returned error `%s'\n", __func__, keylen, key,
             err);
        leveldb_free(err);
        if (v) leveldb_free(v);
        return -1;
    }
    if (v) {
        vbuf_append2(out, v, (int)vlen);
        leveldb_free(v);
    }
    return 0;
}

int ldb_read_vbuf(leveldb_t *db, const vbuf_t *key, vbuf_t *out) {
    if (!key) return 0;
    return ldb_read_vbuf2(db, key->ptr, (int)key->len, out);
}

int ldb_update_record3(leveldb_t *db, const char *key, int keylen, const char *value,
                       int valuelen) {
    if (!db) return 0;
    if (keylen < 0) keylen = (int)strlen(key);
    bool del = valuelen <= 0 || !value;
    if (Held *h = defers(db)) {
        TakeShared g(*h);
        hold_in_stripe(*h, key, size_t(keylen), del ? nullptr : value, del ? -1 : valuelen);
        held_one();
        return 0;
    }
    return ldb_update_record_now(db, key, keylen, value, valuelen);
}

int ldb_update_record_now(leveldb_t *db, const char *key, int keylen, const char *value,
                          int valuelen) {
    if (!db) return 0;
    if (keylen < 0) keylen = (int)strlen(key);
    flush_before_write();
    char *err = nullptr;
    bool del = valuelen <= 0 || !value;
    if (CountSlot *c = counts_of(db)) {
        count_add(c->writes);
        count_record(c, size_t(keylen), del ? -1 : valuelen);
    }
    if (del)
        leveldb_delete(db, wopts, key, keylen, &err);
    else
        leveldb_put(db, wopts, key, keylen, value, valuelen, &err);
    if (err) {
        xlog(XLOG_ERROR, "%s: could not %s record: %s\n", __func__, del ? "delete" : "save", err);
        leveldb_free(err);
        return -1;
    }
    return 0;
}

int ldb_update_record2(leveldb_t *db, const char *key, int keylen, const vbuf_t *value) {
    return ldb_update_record3(db, key, keylen, value ? value->ptr : nullptr,
                              value ? (int)value->len : 0);
}

int ldb_update_record(leveldb_t *db, const vbuf_t *key, const vbuf_t *value) {
    if (!key) return 0;
    return ldb_update_record2(db, key->ptr, (int)key->len, value);
}

int ldb_write_batch(leveldb_t *db, leveldb_writebatch_t *batch) {
    if (!db || !batch) return 0;
    if (Held *h = defers(db)) {
        TakeShared g(*h);
        leveldb_writebatch_iterate(batch, h, hold_put, hold_delete);
        held_one();
        return 0;
    }
    return ldb_write_batch_now(db, batch);
}

int ldb_write_records(leveldb_t *db, const ldb_record_t *records, int n) {
    if (!db || !records || n <= 0) return 0;
    if (Held *h = defers(db)) {
        TakeShared g(*h);  // one flush takes them all
        for (int i = 0; i < n; i++) {
            const ldb_record_t &r = records[i];
            hold_in_stripe(*h, r.key, r.keylen, r.valuelen >= 0 ? r.value : nullptr,
                           r.valuelen >= 0 ? r.valuelen : -1);
        }
        held_one();
        return 0;
    }
    leveldb_writebatch_t *batch = leveldb_writebatch_create();
    for (int i = 0; i < n; i++) {
        const ldb_record_t &r = records[i];
        if (r.valuelen >= 0)
            leveldb_writebatch_put(batch, r.key, r.keylen, r.value, size_t(r.valuelen));
        else
            leveldb_writebatch_delete(batch, r.key, r.keylen);
    }
    int rc = ldb_write_batch_now(db, batch);
    leveldb_writebatch_destroy(batch);
    return rc;
}

int ldb_write_batch_now(leveldb_t *db, leveldb_writebatch_t *batch) {
    if (!db || !batch) return 0;
    flush_before_write();
    if (CountSlot *c = counts_of(db)) {
        count_add(c->writes);
        leveldb_writebatch_iterate(batch, c, count_batch_put, count_batch_delete);
    }
    char *err = nullptr;
    leveldb_write(db, wopts, batch, &err);
    if (err) {
        xlog(XLOG_ERROR, "%s: could not write a batch of records: %s\n", __func__, err);
        leveldb_free(err);
        return -1;
    }
    return 0;
}

int ldb_foreach(leveldb_t *db, ldb_foreach_fn callback, void *arg) {
    if (!db || !callback) return 0;
    ldb_flush_deferred();
    time_t now = xgettime2(nullptr, nullptr);
    leveldb_iterator_t *it = leveldb_create_iterator(db, ropts);
    int n = 0;
    for (leveldb_iter_seek_to_first(it); leveldb_iter_valid(it); leveldb_iter_next(it)) {
        size_t kl = 0, vl = 0;
        const char *k = leveldb_iter_key(it, &kl);
        const char *v = leveldb_iter_value(it, &vl);
        n++;
        if (!callback(k, kl, v, vl, now, arg)) break;
    }
    leveldb_iter_destroy(it);
    return n;
}

}  // extern "C"
