// The LevelDB layer (ldb.h). It owns every open database's handle with its background thread
// (OwnThreadEnv), and the records that deferral scopes hold for the deferrable stores until a
// flush writes them: per database in stripes (Held), with the flushes numbered per domain
// (Domain: the bound stores and the loose route log) and the loose domain's background writer.
// Locks: a stripe's lock guards its two views of held records and is never held across a
// write; holders and the flush that takes their records meet on Held's atomic words, not on a
// lock; one flush at a time a domain (Domain.flushing); an environment's lock_ guards its job
// queue, and all_lock() the list of environments that a fork stops.
// Failures: a read or write LevelDB refuses returns -1 to its caller, and a failed write puts
// the stores in their failing state (store_health_failed) until a write succeeds; a flush that
// could not write a batch holds its records again for the next one, as a failed removal is
// held, so that neither is lost. A database that LevelDB keeps failing after a failure of the
// disk is closed and opened again once the disk takes writes (recover), under its handle's
// lock (ldb_s.life: shared by every call into LevelDB, alone by the reopening).
#include "stores/ldb.h"

#include <errno.h>
#include <leveldb/db.h>
#include <leveldb/env.h>
#include <leveldb/filter_policy.h>
#include <leveldb/iterator.h>
#include <leveldb/write_batch.h>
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
#include <chrono>
#include <climits>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/log.h"
#include "foundation/util.h"
#include "stores/ldb-logfile.h"
#include "stores/storehealth.h"

namespace {

class OwnThreadEnv;

}  // namespace

namespace {

// The lock of a database's handle: every call into LevelDB holds it shared, and only the
// reopening of a database that failed holds it alone. Writers go first (a reopening waits for
// the calls under way, not for a steady stream of new ones), so no thread takes it twice.
class HandleLock {
   public:
    HandleLock() {
        pthread_rwlockattr_t a;
        pthread_rwlockattr_init(&a);
        pthread_rwlockattr_setkind_np(&a, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
        pthread_rwlock_init(&l_, &a);
        pthread_rwlockattr_destroy(&a);
    }
    ~HandleLock() { pthread_rwlock_destroy(&l_); }
    HandleLock(const HandleLock &) = delete;
    HandleLock &operator=(const HandleLock &) = delete;
    void lock_shared() { pthread_rwlock_rdlock(&l_); }
    void unlock_shared() { pthread_rwlock_unlock(&l_); }
    void lock() { pthread_rwlock_wrlock(&l_); }
    void unlock() { pthread_rwlock_unlock(&l_); }

   private:
    pthread_rwlock_t l_;
};

}  // namespace

struct ldb_s {
    // Replaced only by a reopening, holding `life` alone; read holding it shared. Null while a
    // reopening could not open the database again (every call fails until one can).
    leveldb::DB *db;
    OwnThreadEnv *env;
    std::string name, path;
    leveldb::Options opts;  // as first opened: the reopening opens it alike
    HandleLock life;
    std::atomic<int> walks{0};  // iterators over db: a reopening waits for none to be left
    // The next time (monotonic seconds) a failed write may look whether the database can be
    // opened again (0: never looked).
    std::atomic<long> next_look{0};
};

struct ldb_batch_s {
    leveldb::WriteBatch b;
};

struct ldb_iter_s {
    leveldb::Iterator *it;
    ldb_t *db;
};

namespace {

std::atomic<bool> shared_background{false};
const leveldb::ReadOptions ropts;
const leveldb::WriteOptions wopts;
int open_count;
// Most reads on the message road ask for keys that are not there (a new entry's route-log
// record, a receipt's report): a filter answers those from memory instead of reading a block
// of every table. Shared by every database and kept to the end, as a database needs it as
// long as it is open.
const leveldb::FilterPolicy *const bloom = leveldb::NewBloomFilterPolicy(10);

// LevelDB's background work of one database on a thread of that database. LevelDB schedules
// at most one job a database at a time (a memory table to write out or a merge) and schedules
// the next from the end of the one before; the default environment runs the jobs of every
// database of the process, one after another, on its one thread, so that the road's busy
// stores waited for each other's merges while their writers waited for a full memory table to
// be written out. The thread starts with the first job and is joined as the database closes,
// once LevelDB's close has waited for the job under way.
//
// Forks: a child has none of its parent's threads. Before a fork every such thread finishes
// its job and none starts another until the fork is made (pthread_atfork), so that no job is
// both left queued in the child and run by the parent; a child starts a thread of its own
// for the next job it schedules, and joins none of its parent's.
class OwnThreadEnv final : public kuv_ldb::LogFileEnv {
   public:
    explicit OwnThreadEnv(const char *name) : LogFileEnv(kuv_ldb::base_env()) {
        snprintf(name_, sizeof name_, "ldb %s", name);
        std::call_once(atfork_once,
                       [] { pthread_atfork(before_fork, after_fork_parent, after_fork_child); });
        std::lock_guard<std::mutex> g(all_lock());
        all().push_back(this);
    }
    ~OwnThreadEnv() override {
        stop();
        {
            std::lock_guard<std::mutex> g(all_lock());
            auto &v = all();
            v.erase(std::remove(v.begin(), v.end(), this), v.end());
        }
        delete wake_;
        delete idle_;
    }
    OwnThreadEnv(const OwnThreadEnv &) = delete;
    OwnThreadEnv &operator=(const OwnThreadEnv &) = delete;

    void Schedule(void (*fn)(void *), void *arg) override {
        std::unique_lock<std::mutex> g(lock_);
        if (!running_) {
            if (pthread_create(&thread_, nullptr, &OwnThreadEnv::main, this) != 0) {
                // No thread to be had now: the shared one does the job rather than no one.
                g.unlock();
                target()->Schedule(fn, arg);
                return;
            }
            running_ = true;
            stopping_ = false;
            threads.fetch_add(1, std::memory_order_relaxed);
        }
        jobs_.push_back({fn, arg});
        wake_->notify_one();
    }

    // Ends the thread once the queue is empty; for after the database's close, which has
    // waited for the job under way and schedules none.
    void stop() {
        pthread_t t;
        {
            std::lock_guard<std::mutex> g(lock_);
            if (!running_) return;
            stopping_ = true;
            t = thread_;
        }
        wake_->notify_one();
        pthread_join(t, nullptr);
        std::lock_guard<std::mutex> g(lock_);
        running_ = false;
        threads.fetch_sub(1, std::memory_order_relaxed);
    }

    static std::atomic<int> threads;  // running in this process

   private:
    struct Job {
        void (*fn)(void *);
        void *arg;
    };

    static void *main(void *self) {
        static_cast<OwnThreadEnv *>(self)->work();
        return nullptr;
    }

    void work() {
        pthread_setname_np(pthread_self(), name_);
        std::unique_lock<std::mutex> g(lock_);
        for (;;) {
            wake_->wait(g, [&] { return !jobs_.empty() || stopping_; });
            if (jobs_.empty()) return;
            Job j = jobs_.front();
            jobs_.pop_front();
            busy_ = true;
            g.unlock();
            j.fn(j.arg);
            g.lock();
            busy_ = false;
            if (jobs_.empty()) idle_->notify_all();
        }
    }

    static std::mutex &all_lock() {
        static std::mutex &m = *new std::mutex;
        return m;
    }
    static std::vector<OwnThreadEnv *> &all() {
        static std::vector<OwnThreadEnv *> &v = *new std::vector<OwnThreadEnv *>;
        return v;
    }

    // Every database's thread idle and kept so over the fork: the locks are held across it.
    static void before_fork() {
        all_lock().lock();
        for (OwnThreadEnv *e : all()) {
            std::unique_lock<std::mutex> g(e->lock_);
            e->idle_->wait(g, [&] { return !e->busy_ && e->jobs_.empty(); });
            g.release();
        }
    }
    static void after_fork_parent() {
        for (OwnThreadEnv *e : all()) e->lock_.unlock();
        all_lock().unlock();
    }
    static void after_fork_child() {
        for (OwnThreadEnv *e : all()) {
            // The parent's thread is not here: nothing to join, and the conditions' waiters
            // (that thread) are gone with it, so the conditions are new ones (the old ones'
            // memory is left as it is: their waiters' bookkeeping cannot be destroyed).
            if (e->running_) threads.fetch_sub(1, std::memory_order_relaxed);
            e->running_ = false;
            e->wake_ = new std::condition_variable;
            e->idle_ = new std::condition_variable;
            e->lock_.unlock();
        }
        all_lock().unlock();
    }

    static std::once_flag atfork_once;
    char name_[16];  // the thread's name (what top -H and perf show); cut to 15 bytes
    std::mutex lock_;
    std::condition_variable *wake_ = new std::condition_variable;  // a job or the stop
    std::condition_variable *idle_ = new std::condition_variable;  // the queue ran dry
    std::deque<Job> jobs_;
    bool busy_ = false;      // a job runs
    bool running_ = false;   // the thread is up (in this process)
    bool stopping_ = false;  // the thread ends once the queue is empty
    pthread_t thread_{};
};
std::once_flag OwnThreadEnv::atfork_once;
std::atomic<int> OwnThreadEnv::threads{0};

// Counts per open database, kept while counting is on: a check of one flag on every call
// otherwise.
std::atomic<bool> counting{false};
struct CountSlot {
    std::atomic<ldb_t *> db{nullptr};
    char name[48] = {0};
    std::atomic<unsigned long long> puts{0}, deletes{0}, bytes{0}, writes{0}, holds{0}, folded{0},
        reads{0}, held_reads{0}, dropped{0};
    // In the order of ldb_counts_t's fields.
    std::array<std::atomic<unsigned long long> *, 9> fields() {
        return {&puts, &deletes, &bytes, &writes, &holds, &folded, &reads, &held_reads, &dropped};
    }
    void reset() {
        for (auto *n : fields()) n->store(0);
    }
};
constexpr int kCountSlots = 32;
CountSlot count_slots[kCountSlots];

CountSlot *counts_of(ldb_t *db) {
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

// Counts a batch's records and its write.
struct CountBatch final : leveldb::WriteBatch::Handler {
    CountSlot *c;
    explicit CountBatch(CountSlot *slot) : c(slot) {}
    void Put(const leveldb::Slice &key, const leveldb::Slice &value) override {
        count_record(c, key.size(), long(value.size()));
    }
    void Delete(const leveldb::Slice &key) override { count_record(c, key.size(), -1); }
};

void count_batch(CountSlot *c, const leveldb::WriteBatch &b) {
    if (!c) return;
    count_add(c->writes);
    CountBatch counter(c);
    (void)b.Iterate(&counter);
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
        int32_t vlen;    // -1: a removal; kGone: a removal of a key first held here as a put
        bool put_first;  // the key came into the view with a put
    };
    // A key put and removed again while held may never have reached the database: the flush
    // looks before it writes the removal.
    static constexpr int32_t kGone = -2;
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
                set_value(e, value, vlen < 0 && e.put_first ? kGone : vlen);
                return true;
            }
        }
        Entry e{hash, uint32_t(bytes_.size()), uint32_t(klen), 0, -1, vlen >= 0};
        bytes_.append(key, klen);
        set_value(e, value, vlen);
        entries_.push_back(e);
        table_[i] = uint32_t(entries_.size());
        return false;
    }
    // Holds again what a failed flush took from another view, unless the key was held anew
    // since (the later write is the key's state, and it goes out with the next flush);
    // whether it was held again.
    bool restore(const HeldView &from, const Entry &old) {
        const char *key = from.key_of(old);
        if (find(old.hash, key, old.klen)) return false;
        put(old.hash, key, old.klen, from.value_of(old), old.vlen == kGone ? -1 : old.vlen);
        if (old.vlen == kGone) {
            // Still nothing of it on disk as far as anyone knows: the flush looks first.
            Entry &e = entries_.back();
            e.vlen = kGone;
            e.put_first = true;
        }
        return true;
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
    std::atomic<ldb_t *> db{nullptr};
    std::atomic<int> rank{0};
    std::atomic<int> domain{0};  // which writer writes its records (below)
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
    leveldb::WriteBatch batch;  // the flush's, emptied and used again
};
constexpr int kDeferrable = 8;
Held held_dbs[kDeferrable];
// The background writer of a domain (below): flushes what scopes ended without waiting have
// left held. It starts with the first such scope and runs until the last deferrable database
// of its domain closes, or the process exits: either ends and joins it, so that it never
// writes to a database being freed (the next such scope starts it again). Its record is never
// destroyed. A forked child has not got it: the child's first such scope starts its own, on a
// record of its own. Scopes end without waiting many times a flush: an ask that raises
// nothing, or finds the writer awake, makes no call.
struct Background {
    std::atomic<long> upto{0};  // the last flush asked for
    std::atomic<int> asks{0};   // moves with `upto`: the word the writer sleeps on
    std::atomic<int> asleep{0};
    std::atomic<bool> stop{false};  // set, with an ask, by the one ending it
};
// The deferrable databases fall into two domains, each with a writer of held records of its
// own. The bound domain holds the stores whose records something answers for (entries,
// reports): a scope's end, a mark and a reply wait for them. The loose domain holds a log whose
// last records a crash may take with it (the route log): its records go out in the background,
// so that no scope's end and no reply waits for them, and a flush of many threads' updates of
// one record writes it once. Neither domain's flushes wait for the other's.
//
// One writer of held records at a time a domain: a thread sets `flushing` to write, and every
// flush's end moves `flush_ends`, the word the threads waiting for it sleep on. Each of them
// finds its records written or waits for the next flush (the one the first of them starts). A
// thread whose records a flush under way has taken thus waits for that flush only. The
// sleepers' count lets a flush that nobody waits for end without a system call.
// Flushes are numbered as they take the held views (under every database's lock): a record
// held while `flush_taken` is n goes out with flush n + 1. `flush_done` is the number of the
// last flush ended, `flush_ok` that of the last one whose every batch was written. A flush
// that could not write a batch holds its records again, so that the next flush carries them:
// records carried by flush n are on disk once `flush_ok` reaches n. A thread
// leaving its deferral scope waits only for the flush carrying its own records, which another
// thread's flush (the group commit of a read, say) has often written already.
struct Domain {
    std::atomic<int> flushing{0};
    std::atomic<int> flush_ends{0};
    std::atomic<int> end_sleepers{0};
    std::atomic<int> held_total{0};  // holding calls not yet written
    std::atomic<long> flush_taken{0};
    std::atomic<long> flush_done{0};
    std::atomic<long> flush_ok{0};
    // Records a failed flush held again wait for the background writer's next try.
    std::atomic<bool> retry{false};
    Background *background = new Background;
    std::atomic<bool> background_started{false};
    pthread_t background_thread{};  // under background_life, while background_started
};
constexpr int kBound = 0;
constexpr int kLoose = 1;
constexpr int kDomains = 2;
Domain domains[kDomains];
// Held calls of the loose domain beyond which a scope's end waits for its own records there
// too: its writer falling behind slows the road down instead of holding ever more.
constexpr int kLooseBacklog = 1 << 15;
// Starting and ending the background writers take turns under this.
std::mutex background_life;
thread_local int defer_depth;
std::atomic<int (*)(void)> scope_hook{nullptr};
// Per domain: the flushes carrying this thread's held records (0 if none).
thread_local long own_first[kDomains];
thread_local long own_last[kDomains];
// The bound domain's flush carrying the records of scopes this thread ended without waiting.
thread_local long async_last;

Held *held_of(ldb_t *db) {
    for (Held &h : held_dbs)
        if (h.db.load(std::memory_order_acquire) == db) return &h;
    return nullptr;
}

Held *defers(ldb_t *db) {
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

// Sleeps while the word still holds `expected` (returns at once when it does not); only a
// wake-up whose bits meet `bits` ends the sleep.
void futex_wait(std::atomic<int> &word, int expected, unsigned bits = FUTEX_BITSET_MATCH_ANY) {
    syscall(SYS_futex, reinterpret_cast<int *>(&word), FUTEX_WAIT_BITSET_PRIVATE, expected, nullptr,
            nullptr, bits);
}

// The same, for at most the given time.
void futex_wait_for(std::atomic<int> &word, int expected, std::chrono::milliseconds limit) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    long long ns = ts.tv_nsec + (long long)limit.count() * 1000000LL;
    ts.tv_sec += time_t(ns / 1000000000LL);
    ts.tv_nsec = long(ns % 1000000000LL);
    syscall(SYS_futex, reinterpret_cast<int *>(&word), FUTEX_WAIT_BITSET_PRIVATE, expected, &ts,
            nullptr, FUTEX_BITSET_MATCH_ANY);
}

// Wakes up to n of the threads asleep on the word whose bits meet `bits`.
void futex_wake(std::atomic<int> &word, int n, unsigned bits = FUTEX_BITSET_MATCH_ANY) {
    syscall(SYS_futex, reinterpret_cast<int *>(&word), FUTEX_WAKE_BITSET_PRIVATE, n, nullptr,
            nullptr, bits);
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
    if (h.gate_sleepers.load(std::memory_order_seq_cst) > 0) futex_wake(h.taking, INT_MAX);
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
            futex_wake(h.holders, INT_MAX);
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
void held_one(const Held &h) {
    int d = h.domain.load(std::memory_order_relaxed);
    Domain &dom = domains[d];
    dom.held_total.fetch_add(1, std::memory_order_seq_cst);
    long carrier = dom.flush_taken.load(std::memory_order_seq_cst) + 1;
    if (own_first[d] == 0) own_first[d] = carrier;
    own_last[d] = carrier;
}

// Holds a database's handle for one call into LevelDB (null: it is closed, see recover).
struct InUse {
    ldb_t *d;
    explicit InUse(ldb_t *db) : d(db) { d->life.lock_shared(); }
    ~InUse() { d->life.unlock_shared(); }
    InUse(const InUse &) = delete;
    InUse &operator=(const InUse &) = delete;
    leveldb::DB *db() const { return d->db; }
};

leveldb::Status closed_status(const ldb_t *db) {
    return leveldb::Status::IOError(db->path, "closed: it could not be opened again");
}

leveldb::Status db_write(ldb_t *db, leveldb::WriteBatch *b) {
    InUse u(db);
    return u.db() ? u.db()->Write(wopts, b) : closed_status(db);
}

leveldb::Status db_get(ldb_t *db, const leveldb::Slice &key, std::string *v) {
    InUse u(db);
    return u.db() ? u.db()->Get(ropts, key, v) : closed_status(db);
}

// A new iterator over the database, counted as a walk until walk_end.
leveldb::Iterator *walk_begin(ldb_t *db, const leveldb::ReadOptions &ro) {
    InUse u(db);
    db->walks.fetch_add(1, std::memory_order_acq_rel);
    return u.db() ? u.db()->NewIterator(ro) : leveldb::NewErrorIterator(closed_status(db));
}

void walk_end(ldb_t *db, leveldb::Iterator *it) {
    delete it;
    db->walks.fetch_sub(1, std::memory_order_acq_rel);
}

long mono_secs() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return long(ts.tv_sec);
}

// A database whose writes fail is looked at once in this many seconds at most.
constexpr long kLookEvery = 1;

// A write of the database failed. LevelDB keeps the error of a write it could not finish in its
// own work (a memory table written out to a full disk, a log closed with records owed) and
// fails every later write with it for as long as the database stays open. So, once a second at
// most while writes fail, this looks whether the disk has room again and takes writes; when it
// does and LevelDB still refuses an empty write, the database is closed and opened again (the
// opening replays its log, so nothing written is lost), holding its handle alone. A reopening
// that fails leaves the database closed, and the next look tries again. True when the failed
// write is worth making again.
bool recover(ldb_t *db) {
    long now = mono_secs();
    long due = db->next_look.load(std::memory_order_acquire);
    if (now < due || !db->next_look.compare_exchange_strong(due, now + kLookEvery)) return false;
    if (!kuv_ldb::room_to_reopen(db->opts.env, db->path).ok()) return false;
    std::lock_guard<HandleLock> g(db->life);
    std::string why = "closed";
    if (db->db) {
        leveldb::WriteBatch empty;
        leveldb::Status st = db->db->Write(wopts, &empty);
        if (st.ok()) return true;  // it takes writes: the failure has passed
        // A walk still reads it (and may write between its steps): the next look.
        if (db->walks.load(std::memory_order_acquire) > 0) return false;
        why = st.ToString();
        delete db->db;
        db->db = nullptr;
    }
    leveldb::DB *raw = nullptr;
    leveldb::Status s = leveldb::DB::Open(db->opts, db->path, &raw);
    if (!s.ok()) {
        // Both lines name ldb_reopen: tests/stores/ldb_faults.cpp looks for that name.
        xlog(XLOG_ERROR,
             "%s: could not open the database `%s' again (%s): it stays closed and its writes "
             "fail until it can\n",
             "ldb_reopen", db->name.c_str(), s.ToString().c_str());
        delete raw;
        return false;
    }
    db->db = raw;
    xlog(XLOG_WARNING,
         "%s: the database `%s' refused every write (%s) once the disk had failed it: closed and "
         "opened again\n",
         "ldb_reopen", db->name.c_str(), why.c_str());
    return true;
}

// Whether LevelDB holds nothing under the key (a failed look counts as something there).
bool absent(ldb_t *db, const leveldb::Slice &key) {
    thread_local std::string v;
    return db_get(db, key, &v).IsNotFound();
}

void ask_retry(int d);

// Writes out what the domain's databases hold; the domain's `flushing` set by the caller. 0, or
// -1 when a batch could not be written (the store's failing state says so in the log); its
// records and those of the later ranks are held again for the next flush.
int flush_held(Domain &dom, int d) {
    if (dom.held_total.load(std::memory_order_acquire) == 0) return 0;
    struct Taken {
        Held *h;
        ldb_t *db;
    };
    Taken taken[kDeferrable];
    int ntaken = 0;
    // Every database's records are taken at the same moment: no holder is in any of them.
    // `flushing` makes this the only taker.
    // A slot whose database has closed is no longer written (its records went with the close).
    auto ours = [d](const Held &h) {
        return h.domain.load(std::memory_order_relaxed) == d &&
               h.db.load(std::memory_order_acquire) != nullptr;
    };
    for (Held &h : held_dbs) {
        if (!ours(h)) continue;
        h.taking.store(1, std::memory_order_seq_cst);
        wait_holders_out(h);
    }
    long number = dom.flush_taken.fetch_add(1, std::memory_order_seq_cst) + 1;
    // Counted out only once written: until then immediate writes wait for this flush.
    int n = dom.held_total.load(std::memory_order_acquire);
    for (Held &h : held_dbs) {
        if (!ours(h)) continue;
        bool any = false;
        for (Stripe &st : h.stripes) {
            std::lock_guard<SpinThenSleepMutex> g(st.lock);  // against readers
            if (st.seen.empty()) continue;
            std::swap(st.writing, st.seen);  // the emptied view's memory serves the next holds
            any = true;
        }
        if (any) taken[ntaken++] = {&h, h.db.load()};
    }
    for (Held &h : held_dbs)
        if (ours(h)) open_gate(h);
    std::stable_sort(taken, taken + ntaken, [](const Taken &x, const Taken &y) {
        return x.h->rank.load() < y.h->rank.load();
    });
    int rc = 0, kept = 0;
    for (int t = 0; t < ntaken; t++) {
        Held &h = *taken[t].h;
        // Only this flush changes the views being written; readers look at them under the
        // stripes' locks. A key lives in one stripe, so their order in the batch is free.
        CountSlot *counts = counts_of(taken[t].db);
        int records = 0;
        for (const Stripe &st : h.stripes)
            for (const HeldView::Entry &e : st.writing.entries()) {
                leveldb::Slice key(st.writing.key_of(e), e.klen);
                if (e.vlen >= 0) {
                    h.batch.Put(key, leveldb::Slice(st.writing.value_of(e), size_t(e.vlen)));
                    records++;
                } else if (e.vlen == HeldView::kGone && absent(taken[t].db, key)) {
                    // Put and removed before any flush took it: nothing of it is on disk, and
                    // only this flush writes held records.
                    if (counts) count_add(counts->dropped);
                } else {
                    h.batch.Delete(key);
                    records++;
                }
            }
        // After a failed batch the later ranks are held too: a store whose removals go last
        // must not have them written before the others' updates.
        bool failed = rc != 0 && records > 0;
        if (records > 0 && !failed) {
            count_batch(counts, h.batch);
            leveldb::Status st = db_write(taken[t].db, &h.batch);
            if (!st.ok() && recover(taken[t].db)) st = db_write(taken[t].db, &h.batch);
            if (st.ok()) {
                store_health_ok();
            } else {
                store_health_failed("ldb_write_batch", st.ToString().c_str());
                failed = true;
                rc = -1;
            }
        }
        h.batch.Clear();
        for (Stripe &st : h.stripes) {
            std::lock_guard<SpinThenSleepMutex> g(st.lock);
            if (st.writing.empty()) continue;
            // Not written: a removal or a change of state that is lost here comes back with
            // the next start (a delivered entry sent again), so it is held for the next flush.
            if (failed)
                for (const HeldView::Entry &e : st.writing.entries())
                    if (st.seen.restore(st.writing, e)) kept++;
            st.writing.clear();
            st.count.store(int(st.seen.size()), std::memory_order_release);
        }
    }
    // Records held again stay counted, so that the next flush does not find nothing to do.
    if (kept > 0) dom.held_total.fetch_add(kept, std::memory_order_acq_rel);
    dom.held_total.fetch_sub(n, std::memory_order_acq_rel);
    if (rc == 0) dom.flush_ok.store(number, std::memory_order_release);
    dom.flush_done.store(number, std::memory_order_release);
    if (kept > 0) ask_retry(d);
    return rc;
}

// A thread waiting for flush `upto` sleeps on its bit of the word: while flush n is written the
// waiters want n (their records are in it) or n + 1 (theirs are held after it was taken), so a
// bit for each flush number modulo 32 never mixes the two.
unsigned flush_bit(long upto) {
    return 1u << (unsigned long)(upto & 31);
}

// Returns once the flush under way, seen ending `ends` times before, has ended. A thread whose
// records it carries spins first: it ends within moments more often than not.
void wait_flush_end(Domain &dom, int ends, long upto, bool spin) {
    for (int spins = 0; spin && spins < kSpins; spins++) {
        if (dom.flush_ends.load(std::memory_order_acquire) != ends) return;
        cpu_pause();
    }
    // Counted in before looking again: the writer ending the flush either is seen here or sees
    // the count and wakes.
    dom.end_sleepers.fetch_add(1, std::memory_order_seq_cst);
    while (dom.flush_ends.load(std::memory_order_seq_cst) == ends)
        futex_wait(dom.flush_ends, ends, flush_bit(upto));
    dom.end_sleepers.fetch_sub(1, std::memory_order_relaxed);
}

// Writes out what is held up to flush `upto` (every record held before the caller asked, when
// it is the next flush to take). A flush that ended while the caller waited may have written
// them already: the caller then leaves what was held since to its holders instead of writing
// it for them.
// Waits for the domain's turn to write (`flushing`, set on return true); false when a flush
// ended meanwhile has passed flush `upto` (upto 0: waits for the turn in any case).
bool take_turn(Domain &dom, long upto) {
    for (;;) {
        if (upto > 0 && dom.flush_done.load(std::memory_order_acquire) >= upto) return false;
        // Read before the try: a writer found at it ends after this, and moves the word.
        int ends = dom.flush_ends.load(std::memory_order_seq_cst);
        if (dom.flushing.load(std::memory_order_relaxed) == 0 &&
            dom.flushing.exchange(1, std::memory_order_seq_cst) == 0)
            return true;
        // Without a flush of its own, it sleeps on the bit of one no end is about to ask
        // for: every end wakes it.
        long bit_of = upto > 0 ? upto : dom.flush_taken.load(std::memory_order_acquire) + 17;
        wait_flush_end(dom, ends, bit_of,
                       upto > 0 && dom.flush_taken.load(std::memory_order_acquire) >= upto);
    }
}

void end_turn(Domain &dom);

int flush_held_upto(int d, long upto) {
    Domain &dom = domains[d];
    if (!take_turn(dom, upto)) return dom.flush_ok.load(std::memory_order_acquire) >= upto ? 0 : -1;
    // The writer that left `flushing` just before may have written them, or failed to: its
    // failure is theirs too.
    int rc = dom.flush_done.load(std::memory_order_acquire) >= upto ? 0 : flush_held(dom, d);
    if (rc == 0 && dom.flush_done.load(std::memory_order_acquire) >= upto &&
        dom.flush_ok.load(std::memory_order_acquire) < upto)
        rc = -1;
    end_turn(dom);
    return rc;
}

// Gives up the turn: the flush's end wakes those waiting for it.
void end_turn(Domain &dom) {
    long next = dom.flush_taken.load(std::memory_order_seq_cst) + 1;
    dom.flushing.store(0, std::memory_order_seq_cst);
    dom.flush_ends.fetch_add(1, std::memory_order_seq_cst);
    if (dom.end_sleepers.load(std::memory_order_seq_cst) > 0) {
        // Those waiting for a flush up to this one find their records written. Of those
        // waiting for the next, one is woken to write it (the others wait for its end): woken
        // all, the rest would only find it under way and sleep again.
        futex_wake(dom.flush_ends, INT_MAX, ~flush_bit(next));
        futex_wake(dom.flush_ends, 1, flush_bit(next));
    }
}

long next_flush(int d) {
    return domains[d].flush_taken.load(std::memory_order_seq_cst) + 1;
}

// Writes out everything the domain holds now.
int flush_domain(int d) {
    if (domains[d].held_total.load(std::memory_order_seq_cst) == 0) return 0;
    return flush_held_upto(d, next_flush(d));
}

// The parent's writers are not the child's to join.
void background_gone_in_child() {
    new (&background_life) std::mutex;
    for (Domain &dom : domains) {
        dom.background = new Background;
        dom.background_started.store(false);
    }
}

// The loose domain's writer lets a flush follow the one before after kLoosePace at the
// soonest, unless much is held already: a message's several updates of its log record within
// that time then cost one record (a fifth fewer on a busy road at 10 ms), for a log whose last
// records a crash may take with it anyway. Those who wait for its records write them
// themselves meanwhile.
constexpr std::chrono::milliseconds kLoosePace{10};

void pace_loose() {
    thread_local std::chrono::steady_clock::time_point last;
    auto due = last + kLoosePace;
    while (std::chrono::steady_clock::now() < due &&
           domains[kLoose].held_total.load(std::memory_order_relaxed) < kLooseBacklog / 4)
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    last = std::chrono::steady_clock::now();
}

// The pause between two tries of records a failed flush held again, when nothing else asks
// for a flush: a store that takes writes again gets them soon, one that does not is not
// hammered.
constexpr std::chrono::milliseconds kRetryPause{1000};

void bg_flusher(int d, Background *of) {
    Domain &dom = domains[d];
    Background &bg = *of;
    while (!bg.stop.load(std::memory_order_seq_cst)) {
        long upto = bg.upto.load(std::memory_order_seq_cst);
        if (upto > dom.flush_done.load(std::memory_order_acquire)) {
            if (d == kLoose) pace_loose();
            // A failure is logged by the flush; the records' holders did not ask to hear of it.
            flush_held_upto(d, upto);
            continue;
        }
        if (dom.retry.load(std::memory_order_seq_cst)) {
            int asks = bg.asks.load(std::memory_order_seq_cst);
            bg.asleep.store(1, std::memory_order_seq_cst);
            futex_wait_for(bg.asks, asks, kRetryPause);
            bg.asleep.store(0, std::memory_order_relaxed);
            dom.retry.store(false, std::memory_order_seq_cst);
            flush_domain(d);  // a failure asks for the next try
            continue;
        }
        // Asleep counted before the ask is looked at again: an ask either is seen here or sees
        // the writer asleep and wakes it.
        int asks = bg.asks.load(std::memory_order_seq_cst);
        bg.asleep.store(1, std::memory_order_seq_cst);
        if (bg.upto.load(std::memory_order_seq_cst) <=
                dom.flush_done.load(std::memory_order_acquire) &&
            !bg.stop.load(std::memory_order_seq_cst))
            futex_wait(bg.asks, asks);
        bg.asleep.store(0, std::memory_order_relaxed);
    }
}

void *bg_flusher_main(void *arg) {
    int d = int(reinterpret_cast<intptr_t>(arg));
    bg_flusher(d, domains[d].background);
    return nullptr;
}

void stop_all_background();

Background &start_background(int d) {
    Domain &dom = domains[d];
    if (!dom.background_started.load(std::memory_order_acquire)) {
        std::lock_guard<std::mutex> g(background_life);
        if (!dom.background_started.load(std::memory_order_relaxed)) {
            static std::once_flag registered;
            std::call_once(registered, [] {
                pthread_atfork(nullptr, nullptr, background_gone_in_child);
                atexit(stop_all_background);
            });
            dom.background->stop.store(false, std::memory_order_seq_cst);
            if (pthread_create(&dom.background_thread, nullptr, bg_flusher_main,
                               reinterpret_cast<void *>(intptr_t(d))) == 0)
                dom.background_started.store(true, std::memory_order_release);
        }
    }
    return *dom.background;
}

// Ends the domain's background writer and joins it. An ask from here on starts it again.
void stop_background(int d) {
    Domain &dom = domains[d];
    std::lock_guard<std::mutex> g(background_life);
    if (!dom.background_started.load(std::memory_order_relaxed)) return;
    Background &bg = *dom.background;
    bg.stop.store(true, std::memory_order_seq_cst);
    bg.asks.fetch_add(1, std::memory_order_seq_cst);
    futex_wake(bg.asks, INT_MAX);
    pthread_join(dom.background_thread, nullptr);
    dom.background_started.store(false, std::memory_order_release);
}

// At the process's end nothing is left writing while the statics it uses go.
void stop_all_background() {
    for (int d = 0; d < kDomains; d++) stop_background(d);
}

void ask_background_flush(int d, long upto) {
    Background &bg = start_background(d);
    long asked = bg.upto.load(std::memory_order_seq_cst);
    do {
        if (asked >= upto) return;
    } while (!bg.upto.compare_exchange_weak(asked, upto, std::memory_order_seq_cst));
    bg.asks.fetch_add(1, std::memory_order_seq_cst);
    if (bg.asleep.load(std::memory_order_seq_cst)) futex_wake(bg.asks, 1);
}

void ask_retry(int d) {
    domains[d].retry.store(true, std::memory_order_seq_cst);
    Background &bg = start_background(d);
    bg.asks.fetch_add(1, std::memory_order_seq_cst);
    if (bg.asleep.load(std::memory_order_seq_cst)) futex_wake(bg.asks, 1);
}

// What is held was written before: it goes first, and the caller's write waits for it (what
// the bound domain holds before a write to a database of no domain or of that one, what the
// loose domain holds before a write to one of its own). The write itself is made outside any
// flush: what is held after this point was made without seeing it (it is not in the database
// before the write returns), so the two may land in either order, and LevelDB joins the
// writes of threads that come at once into one append to its log instead of each waiting for
// the previous one.
void flush_before_write(ldb_t *db) {
    const Held *h = held_of(db);
    flush_domain(h ? h->domain.load(std::memory_order_relaxed) : kBound);
}

// Holds a batch's records (only its removals with removals_only: what an immediate write that
// failed leaves for a later flush).
struct HoldBatch final : leveldb::WriteBatch::Handler {
    Held &h;
    bool removals_only = false;
    int held = 0;
    explicit HoldBatch(Held &held_in) : h(held_in) {}
    void Put(const leveldb::Slice &key, const leveldb::Slice &value) override {
        if (removals_only) return;
        hold_in_stripe(h, key.data(), key.size(), value.data(), int32_t(value.size()));
        held++;
    }
    void Delete(const leveldb::Slice &key) override {
        hold_in_stripe(h, key.data(), key.size(), nullptr, -1);
        held++;
    }
};

// An immediate write that failed: its caller hears of it, and a put is its to give up (a
// message refused is not kept), but a removal lost would bring back at the next start what
// was done with (a delivered entry sent again). The removals of a deferrable database are
// held, as a failed flush holds its records, and go out with the next flush.
void keep_removals(ldb_t *db, const leveldb::WriteBatch &batch) {
    Held *h = held_of(db);
    if (!h) return;
    int held;
    {
        TakeShared g(*h);
        HoldBatch holder(*h);
        holder.removals_only = true;
        (void)batch.Iterate(&holder);
        held = holder.held;
        if (held > 0)
            domains[h->domain.load(std::memory_order_relaxed)].held_total.fetch_add(
                1, std::memory_order_seq_cst);
    }
    if (held > 0) ask_retry(h->domain.load(std::memory_order_relaxed));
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
// removed again within seconds. With LevelDB's 4 MB write buffer a database's background
// thread spends a busy road turning memory into small level-0 tables and merging them; four
// times the buffer makes a quarter as many tables, and a record removed while still in memory
// is merged away once instead of being carried through several merges.
constexpr size_t kBusyWriteBuffer = 16u << 20;

ldb_t *open_db(const char *name, int create, size_t write_buffer, bool compress = true) {
    vbuf_t path;
    vbuf_init0(&path);
    ldb_build_path(&path, name);
    struct stat st;
    if (!create && stat(vbuf_tostring(&path), &st) != 0) {
        vbuf_freeptr(&path);
        return nullptr;
    }
    static const bool shared_asked = [] {
        const char *v = getenv("KUV_LDB_SHARED_BACKGROUND");
        if (v && *v && *v != '0') shared_background.store(true);
        return shared_background.load();
    }();
    (void)shared_asked;
    OwnThreadEnv *env = shared_background.load() ? nullptr : new OwnThreadEnv(name);
    leveldb::Options opts;
    opts.create_if_missing = create != 0;
    if (write_buffer) opts.write_buffer_size = write_buffer;
    if (!compress) opts.compression = leveldb::kNoCompression;
    opts.filter_policy = bloom;
    opts.env = env ? static_cast<leveldb::Env *>(env) : kuv_ldb::shared_log_env();
    leveldb::DB *raw = nullptr;
    leveldb::Status s = leveldb::DB::Open(opts, vbuf_tostring(&path), &raw);
    ldb_t *db = nullptr;
    if (s.ok()) {
        db = new ldb_s;
        db->db = raw;
        db->env = env;
        db->name = name;
        db->path = vbuf_tostring(&path);
        db->opts = opts;
        db->opts.create_if_missing = true;  // opened again: it is there
    }
    xlog(XLOG_DEBUG, "%s: leveldb_open returned db `%s' at %p in `%s'\n", __func__, name,
         (void *)db, vbuf_tostring(&path));
    if (!s.ok()) {
        if (create)
            xlog(XLOG_ERROR, "%s: leveldb_open returned error `%s' for `%s'\n", __func__,
                 s.ToString().c_str(), vbuf_tostring(&path));
        vbuf_freeptr(&path);
        delete raw;
        delete env;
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
    open_count++;
    return db;
}

// Takes the thread's own held records of the domain: the flushes carrying them.
std::pair<long, long> take_own(int d) {
    std::pair<long, long> own{own_first[d], own_last[d]};
    own_first[d] = own_last[d] = 0;
    return own;
}

// Waits for the flushes carrying records (first to last) of the domain: 0, or -1 when they are
// not all on disk (a failed flush's records ride with the next, so a flush after the last
// that succeeded has written them too).
int wait_own(int d, long first, long last) {
    (void)first;
    return flush_held_upto(d, last);
}

// The end of the outermost scope. The loose domain's records go to its writer, which this
// thread waits for only when asked to (`loose_too`) or when that writer is far behind; the
// bound domain's are waited for: those of others are theirs to wait for, and this scope ends
// once its own are written.
int defer_end(bool loose_too) {
    if (defer_depth > 0 && --defer_depth > 0) return 0;
    int (*hook)(void) = scope_hook.load(std::memory_order_acquire);
    int hook_rc = hook ? hook() : 0;
    int rc = 0;
    auto [lfirst, llast] = take_own(kLoose);
    if (llast != 0) {
        if (loose_too ||
            domains[kLoose].held_total.load(std::memory_order_relaxed) > kLooseBacklog) {
            int lrc = wait_own(kLoose, lfirst, llast);
            if (loose_too) rc = lrc;
        } else {
            ask_background_flush(kLoose, llast);
        }
    }
    auto [first, last] = take_own(kBound);
    if (last != 0 && wait_own(kBound, first, last) != 0) rc = -1;
    return rc != 0 ? rc : hook_rc;
}

}  // namespace

extern "C" {

ldb_t *ldb_open2(const char *name, int create) {
    return open_db(name, create, 0);
}

ldb_t *ldb_open(const char *name) {
    return ldb_open2(name, 1);
}

ldb_t *ldb_open_deferrable(const char *name, int rank) {
    ldb_t *db = open_db(name, 1, kBusyWriteBuffer);
    ldb_set_deferrable(db, rank);
    return db;
}

ldb_t *ldb_open_deferrable_plain(const char *name, int rank) {
    ldb_t *db = open_db(name, 1, kBusyWriteBuffer, false);
    ldb_set_deferrable(db, rank);
    return db;
}

void ldb_close(ldb_t *db) {
    if (!db) return;
    ldb_flush_deferred();
    if (Held *h = held_of(db)) {
        // Let go of in the domain's turn to write: no flush has the database in hand once it
        // is freed, and what was held since the flush above goes with this one.
        int d = h->domain.load(std::memory_order_relaxed);
        Domain &dom = domains[d];
        take_turn(dom, 0);
        flush_held(dom, d);
        h->db.store(nullptr, std::memory_order_release);
        end_turn(dom);
        bool last = true;
        for (const Held &other : held_dbs)
            if (other.db.load(std::memory_order_acquire) &&
                other.domain.load(std::memory_order_relaxed) == d)
                last = false;
        if (last) stop_background(d);
    }
    for (CountSlot &c : count_slots) {
        if (c.db.load() != db) continue;
        const char *to = getenv("KUV_LDB_COUNTS");
        FILE *f = !to || !counting.load() ? nullptr : *to == '/' ? fopen(to, "a") : stderr;
        if (f) {
            fprintf(f,
                    "ldb counts %s: puts %llu deletes %llu bytes %llu writes %llu holds %llu "
                    "folded %llu reads %llu held_reads %llu dropped %llu\n",
                    c.name, c.puts.load(), c.deletes.load(), c.bytes.load(), c.writes.load(),
                    c.holds.load(), c.folded.load(), c.reads.load(), c.held_reads.load(),
                    c.dropped.load());
            if (f != stderr) fclose(f);
        }
        c.db.store(nullptr, std::memory_order_release);
    }
    // LevelDB's close waits for the job under way and schedules none after it: the thread
    // then has nothing left to do.
    delete db->db;  // null when a reopening failed
    delete db->env;
    delete db;
    if (--open_count == 0) {
        for (Held &h : held_dbs) h.batch.Clear();
    }
}
void ldb_set_deferrable(ldb_t *db, int rank) {
    if (!db || held_of(db)) return;
    // Databases are marked as they open, one after another at start-up.
    for (Held &h : held_dbs) {
        if (h.db.load() != nullptr) continue;
        h.rank.store(rank < 0 ? 0 : rank);
        h.domain.store(rank == LDB_RANK_LOOSE ? kLoose : kBound);
        h.db.store(db, std::memory_order_release);
        return;
    }
}

void ldb_defer_begin(void) {
    defer_depth++;
}

int ldb_defer_end(void) {
    return defer_end(false);
}

int ldb_defer_end_written(void) {
    return defer_end(true);
}

void ldb_defer_end_async(void) {
    if (defer_depth > 0 && --defer_depth > 0) return;
    if (scope_hook.load(std::memory_order_acquire)) {
        // The hook's store keeps what it gathered per thread: this thread writes it.
        defer_depth = 1;
        ldb_defer_end();
        return;
    }
    for (int d = 0; d < kDomains; d++) {
        long last = take_own(d).second;
        if (last == 0 || domains[d].flush_done.load(std::memory_order_acquire) >= last) continue;
        if (d == kBound) async_last = std::max(async_last, last);
        ask_background_flush(d, last);
    }
}

int ldb_flush_deferred(void) {
    int (*hook)(void) = scope_hook.load(std::memory_order_acquire);
    int hook_rc = hook ? hook() : 0;
    int rc = 0;
    for (int d = 0; d < kDomains; d++)
        if (flush_domain(d) != 0) rc = -1;
    return rc != 0 ? rc : hook_rc;
}

long ldb_flush_mark(void) {
    // Counted out only once written: nothing counted, nothing left to write.
    if (domains[kBound].held_total.load(std::memory_order_seq_cst) == 0) return 0;
    return next_flush(kBound);
}

long ldb_held_mark(void) {
    long done = domains[kBound].flush_done.load(std::memory_order_acquire);
    if (async_last <= done) async_last = 0;
    long mark = std::max(own_last[kBound], async_last);
    return mark > done ? mark : 0;
}

int ldb_flush_upto(long mark) {
    int (*hook)(void) = scope_hook.load(std::memory_order_acquire);
    int hook_rc = hook ? hook() : 0;
    if (mark <= 0 || domains[kBound].flush_done.load(std::memory_order_acquire) >= mark)
        return hook_rc;
    int rc = flush_held_upto(kBound, mark);
    return rc != 0 ? rc : hook_rc;
}

void ldb_flush_ahead(void) {
    Domain &dom = domains[kBound];
    // A flush under way takes what was held before it; the next is asked for once it is done.
    long taken = dom.flush_taken.load(std::memory_order_seq_cst);
    if (dom.flush_done.load(std::memory_order_seq_cst) != taken) return;
    // Counted after the numbers: records held now are taken by flush taken + 1, or were by a
    // flush begun since, which is that one. Asking for a flush nothing would make leaves the
    // background writer waiting for it.
    if (dom.held_total.load(std::memory_order_seq_cst) == 0) return;
    ask_background_flush(kBound, taken + 1);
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

int ldb_counts(ldb_t *db, ldb_counts_t *out, int reset) {
    for (CountSlot &c : count_slots) {
        if (!db || c.db.load(std::memory_order_acquire) != db) continue;
        if (reset) {
            c.reset();
        } else if (out) {
            unsigned long long *to[] = {&out->puts,   &out->deletes,    &out->bytes,
                                        &out->writes, &out->holds,      &out->folded,
                                        &out->reads,  &out->held_reads, &out->dropped};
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

int ldb_background_threads(void) {
    return OwnThreadEnv::threads.load(std::memory_order_relaxed);
}

void ldb_set_shared_background(int on) {
    shared_background.store(on != 0);
}

int ldb_read_vbuf2(ldb_t *db, const char *key, int keylen, vbuf_t *out) {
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
    return ldb_read_stored(db, key, keylen, out) < 0 ? -1 : 0;
}

int ldb_read_stored(ldb_t *db, const char *key, int keylen, vbuf_t *out) {
    if (!db || !key) return 0;
    if (keylen < 0) keylen = (int)strlen(key);
    vbuf_init(out);
    // The value is copied out at once: one buffer a thread, kept unless a large value grew
    // it, instead of an allocation for each read.
    thread_local std::string v;
    leveldb::Status s = db_get(db, leveldb::Slice(key, size_t(keylen)), &v);
    if (s.IsNotFound()) return 0;
    if (!s.ok()) {
        xlog(XLOG_ERROR, "%s: leveldb_get for `%.*s' returned error `%s'\n", __func__, keylen, key,
             s.ToString().c_str());
        return -1;
    }
    vbuf_append2(out, v.data(), (int)v.size());
    if (v.capacity() > (size_t(1) << 20)) std::string().swap(v);
    return 1;
}

int ldb_read_vbuf(ldb_t *db, const vbuf_t *key, vbuf_t *out) {
    if (!key) return 0;
    return ldb_read_vbuf2(db, key->ptr, (int)key->len, out);
}

int ldb_update_record3(ldb_t *db, const char *key, int keylen, const char *value, int valuelen) {
    if (!db) return 0;
    if (keylen < 0) keylen = (int)strlen(key);
    bool del = valuelen <= 0 || !value;
    if (Held *h = defers(db)) {
        TakeShared g(*h);
        hold_in_stripe(*h, key, size_t(keylen), del ? nullptr : value, del ? -1 : valuelen);
        held_one(*h);
        return 0;
    }
    return ldb_update_record_now(db, key, keylen, value, valuelen);
}

int ldb_update_record_now(ldb_t *db, const char *key, int keylen, const char *value, int valuelen) {
    if (!db) return 0;
    if (keylen < 0) keylen = (int)strlen(key);
    flush_before_write(db);
    bool del = valuelen <= 0 || !value;
    if (CountSlot *c = counts_of(db)) {
        count_add(c->writes);
        count_record(c, size_t(keylen), del ? -1 : valuelen);
    }
    leveldb::Slice k(key, size_t(keylen));
    // As LevelDB's Put and Delete make it.
    leveldb::WriteBatch b1;
    if (del)
        b1.Delete(k);
    else
        b1.Put(k, leveldb::Slice(value, size_t(valuelen)));
    leveldb::Status s = db_write(db, &b1);
    if (!s.ok() && recover(db)) s = db_write(db, &b1);
    if (!s.ok()) {
        store_health_failed(__func__, s.ToString().c_str());
        if (del) {
            leveldb::WriteBatch b;
            b.Delete(k);
            keep_removals(db, b);
        }
        return -1;
    }
    store_health_ok();
    return 0;
}

int ldb_update_record2(ldb_t *db, const char *key, int keylen, const vbuf_t *value) {
    return ldb_update_record3(db, key, keylen, value ? value->ptr : nullptr,
                              value ? (int)value->len : 0);
}

int ldb_update_record(ldb_t *db, const vbuf_t *key, const vbuf_t *value) {
    if (!key) return 0;
    return ldb_update_record2(db, key->ptr, (int)key->len, value);
}

ldb_batch_t *ldb_batch_create(void) {
    return new ldb_batch_s;
}

void ldb_batch_put(ldb_batch_t *b, const char *key, size_t keylen, const char *value,
                   size_t valuelen) {
    b->b.Put(leveldb::Slice(key, keylen), leveldb::Slice(value, valuelen));
}

void ldb_batch_delete(ldb_batch_t *b, const char *key, size_t keylen) {
    b->b.Delete(leveldb::Slice(key, keylen));
}

void ldb_batch_clear(ldb_batch_t *b) {
    b->b.Clear();
}

void ldb_batch_destroy(ldb_batch_t *b) {
    delete b;
}

int ldb_write_batch(ldb_t *db, ldb_batch_t *batch) {
    if (!db || !batch) return 0;
    if (Held *h = defers(db)) {
        TakeShared g(*h);
        HoldBatch holder(*h);
        (void)batch->b.Iterate(&holder);
        held_one(*h);
        return 0;
    }
    return ldb_write_batch_now(db, batch);
}

int ldb_write_records(ldb_t *db, const ldb_record_t *records, int n) {
    if (!db || !records || n <= 0) return 0;
    if (Held *h = defers(db)) {
        TakeShared g(*h);  // one flush takes them all
        for (int i = 0; i < n; i++) {
            const ldb_record_t &r = records[i];
            hold_in_stripe(*h, r.key, r.keylen, r.valuelen >= 0 ? r.value : nullptr,
                           r.valuelen >= 0 ? r.valuelen : -1);
        }
        held_one(*h);
        return 0;
    }
    ldb_batch_s batch;
    for (int i = 0; i < n; i++) {
        const ldb_record_t &r = records[i];
        if (r.valuelen >= 0)
            ldb_batch_put(&batch, r.key, r.keylen, r.value, size_t(r.valuelen));
        else
            ldb_batch_delete(&batch, r.key, r.keylen);
    }
    return ldb_write_batch_now(db, &batch);
}

int ldb_write_batch_now(ldb_t *db, ldb_batch_t *batch) {
    if (!db || !batch) return 0;
    flush_before_write(db);
    count_batch(counts_of(db), batch->b);
    leveldb::Status s = db_write(db, &batch->b);
    if (!s.ok() && recover(db)) s = db_write(db, &batch->b);
    if (!s.ok()) {
        store_health_failed(__func__, s.ToString().c_str());
        keep_removals(db, batch->b);
        return -1;
    }
    store_health_ok();
    return 0;
}

int ldb_write_batch_direct(ldb_t *db, ldb_batch_t *batch, char **err) {
    if (err) *err = nullptr;
    if (!db || !batch) return 0;
    leveldb::Status s = db_write(db, &batch->b);
    if (!s.ok() && recover(db)) s = db_write(db, &batch->b);
    if (s.ok()) {
        store_health_ok();
        return 0;
    }
    store_health_failed(__func__, s.ToString().c_str());
    if (err) *err = strdup(s.ToString().c_str());
    return -1;
}

int ldb_foreach(ldb_t *db, ldb_foreach_fn callback, void *arg) {
    if (!db || !callback) return 0;
    ldb_flush_deferred();
    time_t now = xgettime2(nullptr, nullptr);
    leveldb::Iterator *it = walk_begin(db, ropts);
    int n = 0;
    for (it->SeekToFirst(); it->Valid(); it->Next()) {
        leveldb::Slice k = it->key(), v = it->value();
        n++;
        if (!callback(k.data(), k.size(), v.data(), v.size(), now, arg)) break;
    }
    walk_end(db, it);
    return n;
}

ldb_iter_t *ldb_iter_create(ldb_t *db, int fill_cache) {
    if (!db) return nullptr;
    leveldb::ReadOptions ro;
    ro.fill_cache = fill_cache != 0;
    return new ldb_iter_s{walk_begin(db, ro), db};
}

void ldb_iter_seek(ldb_iter_t *it, const char *key, size_t keylen) {
    it->it->Seek(leveldb::Slice(key, keylen));
}

void ldb_iter_seek_to_first(ldb_iter_t *it) {
    it->it->SeekToFirst();
}

int ldb_iter_valid(const ldb_iter_t *it) {
    return it->it->Valid() ? 1 : 0;
}

void ldb_iter_next(ldb_iter_t *it) {
    it->it->Next();
}

const char *ldb_iter_key(const ldb_iter_t *it, size_t *len) {
    leveldb::Slice k = it->it->key();
    *len = k.size();
    return k.data();
}

const char *ldb_iter_value(const ldb_iter_t *it, size_t *len) {
    leveldb::Slice v = it->it->value();
    *len = v.size();
    return v.data();
}

void ldb_iter_destroy(ldb_iter_t *it) {
    if (!it) return;
    walk_end(it->db, it->it);
    delete it;
}

}  // extern "C"
