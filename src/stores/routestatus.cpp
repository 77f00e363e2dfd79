// Trimming runs at most once a second and removes exactly the surplus, so a steady flow
// costs one removal per new record; LevelDB finds the oldest records through the chain
// "first" -> "next-<id>" -> ... -> "last" instead of scanning its keys.
#include "connectors/routelog.h"
#include "stores/routestatus.h"

#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/lock.h"
#include "foundation/log.h"
#include "foundation/periodic.h"
#include "foundation/vbufenc.h"
#include "services/kuvd.h"
#include "stores/ldb.h"
#include "stores/record.h"
#include "stores/storehealth.h"
#include "stores/tcdb.h"

namespace {

const char *const db_name = "qeinfo";

// Tokyo Cabinet back-end (also the old file that LevelDB migrates from).
TCBDB *bdb;
mutex_t *dblock;
time_t tc_last_trim;

// LevelDB back-end.
ldb_t *ldb;
int qeinfo_leveldb_count;
mutex_t *qeinfo_leveldb_count_lock;
std::string last_id;
const char *const last_id_key = "last";
// Read without the count lock by every new record's trim call: most come within the second
// already trimmed and go without taking the lock.
std::atomic<time_t> ldb_last_trim;
// Held by the thread trimming the chain, from the walk to the write.
pthread_mutex_t trim_lock = PTHREAD_MUTEX_INITIALIZER;

// The ids of the last records that joined the chain, by their rank of joining (count lock
// held to change; the rank is read without it). A saver that found no record remembers the
// rank first: under the lock it reads the store again only if its id may have joined since.
constexpr uint64_t kRecentNew = 64;
std::atomic<uint64_t> new_records_rank;
std::string recent_new[kRecentNew];

// The chain's end as this process made it, oldest first (count lock held): a trim takes the
// ids it removes from here instead of reading each record and its link back from the store
// (two reads a record, most from tables on disk by then). Records of an earlier run, before
// the first id here, are walked in the store as before; past the bound the oldest ids are
// let go and walked the same way. The bound holds ROUTELOGSIZE's default and what a busy
// road adds between two trims (they run at most once a second, and intake alone can chain
// 150,000 records a second): 262,144 was passed within seconds, and each trim after that
// read back the records of a whole second. The ids are kept in place in a ring of fixed
// slots (40 bytes, room for any id an entry carries), which grows by doubling up to the bound:
// a new record costs a copy into a slot under the lock and a trim no frees. An id too long
// for a slot (none that an entry draws) empties the ring: what it held is then walked.
constexpr size_t kChainKept = size_t(1) << 20;
constexpr size_t kChainIdMax = 39;
class ChainRing {
   public:
    bool empty() const { return n_ == 0; }
    size_t size() const { return n_; }
    // The i-th id from the oldest.
    std::string_view at(size_t i) const {
        const Slot &s = slots_[(head_ + i) & (slots_.size() - 1)];
        return std::string_view(s.id, s.len);
    }
    std::string_view front() const { return at(0); }
    void push_back(const char *id, size_t len) {
        if (len > kChainIdMax) {
            clear();
            return;
        }
        if (n_ == kChainKept) drop_front(1);
        if (n_ == slots_.size()) grow();
        Slot &s = slots_[(head_ + n_) & (slots_.size() - 1)];
        s.len = uint8_t(len);
        memcpy(s.id, id, len);
        n_++;
    }
    void drop_front(size_t k) {
        k = std::min(k, n_);
        if (k == 0) return;
        head_ = (head_ + k) & (slots_.size() - 1);
        n_ -= k;
    }
    void clear() { head_ = n_ = 0; }
    void release() {
        clear();
        std::vector<Slot>().swap(slots_);
    }

   private:
    struct Slot {
        uint8_t len;
        char id[kChainIdMax];
    };
    void grow() {
        std::vector<Slot> more(slots_.empty() ? 4096 : slots_.size() * 2);
        for (size_t i = 0; i < n_; i++) more[i] = slots_[(head_ + i) & (slots_.size() - 1)];
        slots_.swap(more);
        head_ = 0;
    }
    std::vector<Slot> slots_;  // a power of two in size
    size_t head_ = 0, n_ = 0;
};
ChainRing chain_tail;

// A record found is rewritten in place under the read side, and a trim's removals are written
// under the write side: a record the trim removes is not written back behind it as one that
// no chain reaches. Writers first, so that a steady road does not hold a trim off.
pthread_rwlock_t found_guard = PTHREAD_RWLOCK_WRITER_NONRECURSIVE_INITIALIZER_NP;
struct FoundGuard {
    bool held = false;
    explicit FoundGuard(bool write) {
        if (write)
            pthread_rwlock_wrlock(&found_guard);
        else
            pthread_rwlock_rdlock(&found_guard);
        held = true;
    }
    void release() {
        if (held) pthread_rwlock_unlock(&found_guard);
        held = false;
    }
    ~FoundGuard() { release(); }
    FoundGuard(const FoundGuard &) = delete;
    FoundGuard &operator=(const FoundGuard &) = delete;
};

// A trim removes a second's worth of records at once (a busy road's threads all add records,
// and the one that comes first in the second trims for all of them). A thread that must not
// stall that long (the lane that takes in an instance's receipts) notes the trim for the
// daemon's housekeeping turn instead; if no noted trim has been made for kTrimLeftFor seconds
// (no turn runs, or it lags), the thread trims itself, so that the store stays bounded.
constexpr time_t kTrimLeftFor = 3;
thread_local bool trim_elsewhere;
std::atomic<time_t> due_now{0};    // the latest time a trim was noted for, 0: none noted
std::atomic<int> due_maxsize{0};   // its size
std::atomic<time_t> due_since{0};  // when the oldest noted trim not yet made was noted

// Whether the trim was left to the housekeeping turn.
bool leave_trim(int maxsize, time_t now) {
    due_maxsize.store(maxsize, std::memory_order_relaxed);
    time_t seen = due_now.load(std::memory_order_relaxed);
    while (seen < now && !due_now.compare_exchange_weak(seen, now, std::memory_order_acq_rel)) {
    }
    time_t since = 0;
    if (due_since.compare_exchange_strong(since, now, std::memory_order_acq_rel)) return true;
    return now - since < kTrimLeftFor;
}

// The records this process wrote last, in a set of slots chosen by the id's hash: an update
// (each message's completion, each report's status) finds the record it rewrites there instead
// of reading it back from LevelDB, which has mostly moved it out to a table on disk by then.
// Every write of a record goes through leveldb_save, which fills a slot of the set under the
// set's stripe lock together with the write, so that a slot naming an id holds what the store
// holds for it in the order the writes were made (a gathered batch of new records, which no
// other thread writes before the batch ends, fills theirs after its write); a trim empties
// the slots of the records it removes. A record that does not fit, or whose write failed,
// leaves no slot naming its id; a new id takes an empty slot of its set, else its slots in
// turn (the record there is then read from the store again). The slots cover the records the
// store keeps (ROUTELOGSIZE, 100,000 by default) with what a busy road adds between two trims
// (a second of new messages and their report entries, up to about 150,000), and room for the
// sets filling unevenly: with a quarter of this (131,072 slots) a road with a deep queue
// found one lookup in five not in a slot but in the store, with this about one in a hundred.
// A slot is one cache line, room for any id a message draws and a record with a user name of
// up to 20 bytes; 32 MB in all, taken from the system as first written.
// A trim leaves the slots of the records it removed naming their ids with no record: the store
// holds none for them (no record is empty). A road whose queue is deeper than the store keeps
// completes many messages after their records went, and each such look was a read of LevelDB
// that found nothing. Such a slot is the first a new id of its set takes.
constexpr size_t kRecentWays = 4;
constexpr size_t kRecentSets = size_t(1) << 17;
constexpr size_t kRecentStripes = 256;
constexpr size_t kRecentIdMax = 23;
constexpr size_t kRecentRecMax = 39;
struct alignas(64) RecentSlot {
    uint8_t idlen;  // 0: empty
    char id[kRecentIdMax];
    uint8_t reclen;  // 0: the store holds no record of the id
    char rec[kRecentRecMax];
};
static_assert(sizeof(RecentSlot) == 64, "a slot is one cache line");
struct RecentSet {
    RecentSlot way[kRecentWays];
};
struct RecentStripe {
    pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
    char pad[64 - sizeof(pthread_mutex_t) % 64];
};
RecentSet *recent_sets;  // made at init (none when that failed), freed at shutdown
uint8_t *recent_next;    // by set: the way a new id takes next
void *recent_area;       // what was mapped for both (recent_reset)
RecentStripe recent_stripes[kRecentStripes];

size_t recent_set_of(const char *id, size_t idlen) {
    return std::hash<std::string_view>{}(std::string_view(id, idlen)) & (kRecentSets - 1);
}

pthread_mutex_t *recent_lock_of(size_t set) {
    return &recent_stripes[set % kRecentStripes].lock;
}

// Stripe lock held: the way of the set naming the id, or NULL.
RecentSlot *recent_way_locked(size_t set, const char *id, size_t idlen) {
    for (RecentSlot &slot : recent_sets[set].way)
        if (slot.idlen == idlen && memcmp(slot.id, id, idlen) == 0) return &slot;
    return nullptr;
}

// Stripe lock held: the set takes the record as written (rec NULL: the write failed).
void recent_put_locked(size_t set, const char *id, size_t idlen, const char *rec, size_t reclen) {
    if (idlen == 0 || idlen > kRecentIdMax) return;  // never in a slot
    // The way naming the id, else the first empty one, else the first naming a removed record,
    // in one pass over the set.
    RecentSlot *slot = nullptr, *empty = nullptr, *gone = nullptr;
    for (RecentSlot &way : recent_sets[set].way) {
        if (way.idlen == idlen && memcmp(way.id, id, idlen) == 0) {
            slot = &way;
            break;
        }
        if (!empty && way.idlen == 0) empty = &way;
        if (!gone && way.idlen != 0 && way.reclen == 0) gone = &way;
    }
    if (!rec || reclen == 0 || reclen > kRecentRecMax) {
        if (slot) slot->idlen = 0;
        return;
    }
    if (!slot) slot = empty ? empty : gone;
    if (!slot) slot = &recent_sets[set].way[recent_next[set]++ % kRecentWays];
    slot->idlen = uint8_t(idlen);
    slot->reclen = uint8_t(reclen);
    memcpy(slot->id, id, idlen);
    if (reclen > 0) memcpy(slot->rec, rec, reclen);
}

enum RecentAnswer { RECENT_UNKNOWN, RECENT_FOUND, RECENT_GONE };

// The record's bytes as last written by this process, into value (RECENT_FOUND); RECENT_GONE
// when a trim of this process removed it and nothing wrote it since; else RECENT_UNKNOWN (no
// slot names the id).
RecentAnswer recent_find(const char *id, vbuf_t *value) {
    if (!recent_sets) return RECENT_UNKNOWN;
    size_t idlen = strlen(id);
    if (idlen == 0 || idlen > kRecentIdMax) return RECENT_UNKNOWN;
    size_t set = recent_set_of(id, idlen);
    pthread_mutex_t *lock = recent_lock_of(set);
    pthread_mutex_lock(lock);
    const RecentSlot *slot = recent_way_locked(set, id, idlen);
    RecentAnswer answer = !slot ? RECENT_UNKNOWN : slot->reclen > 0 ? RECENT_FOUND : RECENT_GONE;
    if (answer == RECENT_FOUND) {
        vbuf_init(value);
        vbuf_append2(value, slot->rec, int(slot->reclen));
    }
    pthread_mutex_unlock(lock);
    return answer;
}

// The set of a record about to be written is brought into the cache before a lock that other
// threads wait for is taken: a set is four lines of a 32 MB table, mostly not in the cache, and
// a new record's write fills its slot under the chain's lock.
void recent_prefetch(const char *id, size_t idlen) {
    if (!recent_sets || idlen == 0 || idlen > kRecentIdMax) return;
    const RecentSet *set = &recent_sets[recent_set_of(id, idlen)];
    for (const RecentSlot &way : set->way) __builtin_prefetch(&way, 1);
}

// After a trim's write: the slot naming a removed record's id says the store holds none
// (removed), or names nothing (the write failed: what the store holds is not known).
void recent_forget(const char *id, size_t idlen, bool removed) {
    if (!recent_sets || idlen == 0 || idlen > kRecentIdMax) return;
    size_t set = recent_set_of(id, idlen);
    pthread_mutex_t *lock = recent_lock_of(set);
    pthread_mutex_lock(lock);
    if (RecentSlot *slot = recent_way_locked(set, id, idlen)) {
        if (removed)
            slot->reclen = 0;
        else
            slot->idlen = 0;
    }
    pthread_mutex_unlock(lock);
}

// A record written with others (the chain's gathered new records), whose id no other thread
// writes meanwhile: its slot takes what was written (rec NULL: the write failed).
void recent_note(const char *id, size_t idlen, const char *rec, size_t reclen) {
    if (!recent_sets) return;
    size_t set = recent_set_of(id, idlen);
    pthread_mutex_t *lock = recent_lock_of(set);
    pthread_mutex_lock(lock);
    recent_put_locked(set, id, idlen, rec, reclen);
    pthread_mutex_unlock(lock);
}

// The record's write, with its slot filled as the write leaves the store.
int recent_write(const ldb_record_t *recs, int n) {
    if (!recent_sets) return ldb_write_records(ldb, recs, n);
    size_t set = recent_set_of(recs[0].key, recs[0].keylen);
    pthread_mutex_t *lock = recent_lock_of(set);
    pthread_mutex_lock(lock);
    int rc = ldb_write_records(ldb, recs, n);
    recent_put_locked(set, recs[0].key, recs[0].keylen, rc == 0 ? recs[0].value : nullptr,
                      size_t(recs[0].valuelen));
    pthread_mutex_unlock(lock);
    return rc;
}

// The table's memory: mapped zeroed and given as first written, on huge pages where the system
// gives them on request, so that a lookup costs its set's lines and not also a walk of the page
// tables (on 4 KB pages the table is 8,192 pages, far more than the address caches hold).
size_t recent_bytes;  // mapped for recent_area
constexpr size_t kHugePage = size_t(2) << 20;

void recent_reset(bool keep) {
    if (recent_area) munmap(recent_area, recent_bytes);
    recent_area = nullptr;
    recent_sets = nullptr;
    recent_next = nullptr;
    if (!keep) return;
    size_t need = kRecentSets * sizeof(RecentSet) + kRecentSets;
    recent_bytes = need + kHugePage;
    void *area =
        mmap(nullptr, recent_bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (area == MAP_FAILED) return;  // no slots: every update reads its record
    recent_area = area;
    uintptr_t at = (reinterpret_cast<uintptr_t>(area) + kHugePage - 1) & ~uintptr_t(kHugePage - 1);
    (void)madvise(reinterpret_cast<void *>(at), need, MADV_HUGEPAGE);
    recent_sets = reinterpret_cast<RecentSet *>(at);
    recent_next = reinterpret_cast<uint8_t *>(recent_sets + kRecentSets);
}

const qeinfo_db_ops_t tc_ops = {qeinfo_tc_init,       qeinfo_tc_shutdown, qeinfo_tc_update,
                                qeinfo_tc_set_status, qeinfo_tc_find,     qeinfo_tc_trim,
                                qeinfo_tc_update};
const qeinfo_db_ops_t leveldb_ops = {
    qeinfo_leveldb_init, qeinfo_leveldb_shutdown, qeinfo_leveldb_update, qeinfo_leveldb_set_status,
    qeinfo_leveldb_find, qeinfo_leveldb_trim,     qeinfo_leveldb_add_new};
const qeinfo_db_ops_t *ops = &tc_ops;

int bdb_compare(const char *a, int lena, const char *b, int lenb, void *) {
    return qeinfo_compare(a, lena, b, lenb);
}

// A record (a time, a status and a user name: 39 bytes or fewer nearly always) is packed,
// read and compared in a buffer on the stack: in the inline store of a bare buffer it grew to
// the heap, an allocation and a release for each of a message's several records.
struct Buf {
    vbuf_t v;
    char store[64];
    Buf() { vbuf_initbuf(&v, store, sizeof store); }
    ~Buf() { vbuf_freeptr(&v); }
    Buf(const Buf &) = delete;
    Buf &operator=(const Buf &) = delete;
};

// A transaction costs a page written to the file and its image to the log, about 30 times a
// put, and a message makes several changes, most of them inside a deferral scope: changes
// made in scopes gather in one transaction, which the first scope to end (or to flush, before
// it answers anyone) commits for all threads that joined it. A change made outside a scope
// joins an open transaction and commits it at once, so that it is in the file when it
// returns. Readers use the same handle, which sees the open transaction's changes. dblock
// held for all of this; threads remember the transaction holding their changes.
bool tran_open;
uint64_t tran_number;  // the transaction open or the last one ended
uint64_t tran_failed;  // the last one rolled back or not committed
thread_local uint64_t own_tran;

// dblock held, a transaction open. Whether it committed.
bool tc_commit_locked(const char *func) {
    int ecode = 0;
    tran_open = false;
    if (tc_tran_end_b(bdb, func, 1, &ecode)) return true;
    tran_failed = tran_number;
    xlog(store_health_failing() ? XLOG_DEBUG : XLOG_ERROR,
         "%s: could not commit transaction: error %d: %s\n", func, ecode, tc_errmsg(ecode));
    return false;
}

// Commits the transaction holding the calling thread's changes, unless another thread did;
// 0, or -1 when it failed. The hook of a deferral scope's end.
int tc_commit_own() {
    uint64_t mine = own_tran;
    if (mine == 0) return 0;
    own_tran = 0;
    if (!dblock) return 0;
    mutex_lock(dblock);
    if (tran_open && tran_number == mine && bdb) tc_commit_locked("qeinfo_tc_update");
    int rc = tran_failed == mine ? -1 : 0;
    mutex_unlock(dblock);
    return rc;
}

// Puts under dblock; 0 or -1 (logged).
int tc_put(const char *id, const qeinfo_t *info) {
    Buf packed;
    storage_pack_qeinfo(&packed.v, info);
    int ecode = 0;
    bool scoped = ldb_deferring() != 0;
    mutex_lock(dblock);
    bool ok = false;
    if (bdb && (scoped || tran_open)) {
        if (!tran_open && tc_tran_begin_b(bdb, "qeinfo_tc_update")) {
            tran_open = true;
            tran_number++;
        }
        if (!tran_open) {
            // No transaction could begin (a full disk, reported): a record written without
            // one could not be taken back should its write fail.
            ecode = tcbdbecode(bdb);
        } else if (!(ok = tcbdbput(bdb, id, int(strlen(id)), packed.v.ptr, int(packed.v.len)))) {
            // The tree may be half changed: back to the file's state, with the gathered
            // changes of the other threads, which learn it as their scopes end.
            tc_tran_end_b(bdb, "qeinfo_tc_update", 0, &ecode);
            tran_open = false;
            tran_failed = tran_number;
        } else if (scoped) {
            own_tran = tran_number;
        } else {
            ok = tc_commit_locked("qeinfo_tc_update");
            if (!ok) ecode = tcbdbecode(bdb);
        }
    } else if (bdb) {
        // Unprotected, a B+tree change stays in this process's page cache until the cache
        // overflows or the file closes, and a kill loses it; a transaction writes it through.
        ok = tc_atomic_only(bdb, "qeinfo_tc_update", &ecode, [&] {
            return tcbdbput(bdb, id, int(strlen(id)), packed.v.ptr, int(packed.v.len));
        });
    }
    mutex_unlock(dblock);
    if (!ok) {
        // A write the store could not make is in the store's failing state already.
        xlog(store_health_failing() ? XLOG_DEBUG : XLOG_ERROR,
             "%s: could not save qeinfo for %s: error %d: %s\n", __func__, id, ecode,
             tc_errmsg(ecode));
        return -1;
    }
    return 0;
}

// Removes records from the front until at most limit remain; the caller holds dblock.
// Returns whether the transaction committed.
bool tc_trim_locked(long long limit) {
    long long count = (long long)tcbdbrnum(bdb);
    if (count <= limit) {
        xlog(XLOG_DEBUG2, "%s: have %lld records, max limit is %d\n", __func__, count, int(limit));
        return false;
    }
    // A transaction that cannot begin is reported to the store's health.
    if (!tc_tran_begin_b(bdb, "qeinfo_tc_trim")) return false;
    xlog(XLOG_DEBUG, "%s: removing %lld records\n", __func__, count - limit);
    BDBCUR *cur = tcbdbcurnew(bdb);
    tcbdbcurfirst(cur);
    while (count > limit) {
        int ksiz = 0;
        char *key = static_cast<char *>(tcbdbcurkey(cur, &ksiz));
        if (!key) break;
        if (!tcbdbcurout(cur)) {
            int ecode = tcbdbecode(bdb);
            xlog(XLOG_ERROR, "%s: could not remove qeinfo for `%s': error %d: %s\n", __func__, key,
                 ecode, tcerrmsg(ecode));
            free(key);
            break;
        }
        free(key);
        count--;
    }
    tcbdbcurdel(cur);
    int ecode = 0;
    if (!tc_tran_end_b(bdb, "qeinfo_tc_trim", 1, &ecode)) {
        xlog(store_health_failing() ? XLOG_DEBUG : XLOG_ERROR,
             "%s: could not commit transaction: error %d: %s\n", __func__, ecode, tc_errmsg(ecode));
        return false;
    }
    xlog(XLOG_DEBUG, "%s: new record count is %lld\n", __func__, (long long)tcbdbrnum(bdb));
    return true;
}

bool is_chain_key(const char *key, size_t len) {
    return (len == 5 && memcmp(key, "first", 5) == 0) ||
           (len == 4 && memcmp(key, "last", 4) == 0) || (len >= 5 && memcmp(key, "next-", 5) == 0);
}

// The greatest decimal id that has a record: those found at start and those chained since. An
// id drawn above it has none, so its new record is made without a look; trims leave it as it
// is (a look too many, never one too few).
std::atomic<int64_t> max_record_id{0};

// The id as a number; -1 when it is not a plain decimal one.
int64_t decimal_id(const char *id, size_t len) {
    if (len == 0 || len > 18) return -1;
    int64_t v = 0;
    for (size_t i = 0; i < len; i++) {
        if (id[i] < '0' || id[i] > '9') return -1;
        v = v * 10 + (id[i] - '0');
    }
    return v;
}

void note_record_id(const char *id, size_t len) {
    int64_t v = decimal_id(id, len);
    int64_t seen = max_record_id.load(std::memory_order_relaxed);
    while (v > seen && !max_record_id.compare_exchange_weak(seen, v, std::memory_order_acq_rel)) {
    }
}

// Whether a record of the id may be stored already.
bool may_have_record(const char *id) {
    int64_t v = decimal_id(id, strlen(id));
    return v < 0 || v <= max_record_id.load(std::memory_order_acquire);
}

bool count_one(const char *key, size_t keylen, const char *, size_t, time_t, void *arg) {
    if (!is_chain_key(key, keylen)) {
        ++*static_cast<int *>(arg);
        note_record_id(key, keylen);
    }
    return true;
}

// Count lock held. Whether the record may have joined the chain since the rank was read: the
// caller's look found none before then, and a record is written before its rank is counted.
bool joined_since(const char *id, uint64_t seen_rank) {
    uint64_t rank = new_records_rank.load(std::memory_order_acquire);
    if (rank == seen_rank) return false;
    if (rank - seen_rank >= kRecentNew) return true;
    for (uint64_t r = seen_rank + 1; r <= rank; r++)
        if (recent_new[r % kRecentNew] == id) return true;
    return false;
}

uint64_t rank_before_look() {
    return new_records_rank.load(std::memory_order_acquire);
}

// Count lock held: whether a record made new after the caller's look (seen_rank) is in the
// store already, having joined the chain since.
bool stored_since(const char *id, size_t idlen, uint64_t seen_rank) {
    if (!joined_since(id, seen_rank)) return false;
    Buf existing;
    if (ldb_read_vbuf2(ldb, id, int(idlen), &existing.v) != 0 || existing.v.len == 0) return false;
    xlog(XLOG_DEBUG2, "%s: record `%s' already exists, clearing the increase flag\n", __func__, id);
    return true;
}

// The key of the link to a new record: from the chain's last, or the first of an empty chain.
void link_key(std::string &key, const std::string &last) {
    if (last.empty()) {
        key.assign("first");
    } else {
        key.assign("next-");
        key.append(last);
    }
}

// Count lock held: a new record and its link (key) are written; it is counted and remembered
// as the chain's newest.
void note_joined(const char *id, size_t idlen, const std::string &key, int rc) {
    qeinfo_leveldb_count++;
    note_record_id(id, idlen);
    uint64_t rank = new_records_rank.load(std::memory_order_relaxed) + 1;
    recent_new[rank % kRecentNew].assign(id, idlen);
    new_records_rank.store(rank, std::memory_order_release);
    if (xlog_wanted(XLOG_DEBUG2)) {
        xlog(XLOG_DEBUG2, "%s: now there are %d records\n", __func__, qeinfo_leveldb_count);
        xlog(XLOG_DEBUG2, "%s: updating '%s' to `%s' returned %d\n", __func__, key.c_str(), id, rc);
    }
    chain_tail.push_back(id, idlen);
    if (xlog_wanted(XLOG_DEBUG2))
        xlog(XLOG_DEBUG2, "%s: updating 'last' to `%s' returned %d\n", __func__, id, rc);
}

// Saves the record; a new one joins the end of the insertion chain under the count lock. A
// record found a moment ago is rewritten in place without it: the chain and the count stay
// as they are, and the many updates of the road do not queue behind each other.
// A new one is looked for again under the lock only if it may have joined since the
// caller's look (seen_rank, read before it).
// Every intake reader takes the count lock for each message it takes in: the record is
// packed before it, so that the lock covers only the chain's links and the write that holds
// them with the record (one write: a crash leaves both or neither).
// `stored`: the bytes of the record found (an update), which it is not written again with.
int leveldb_save(const char *id, const qeinfo_t *info, bool isnew, uint64_t seen_rank,
                 const vbuf_t *stored = nullptr) {
    int idlen = int(strlen(id));
    // The record and, for a new one, the two links: handed to the store as they are, one
    // write, without a batch's encoding (the thread defers them, most times).
    ldb_record_t recs[3];
    Buf packed;
    storage_pack_qeinfo(&packed.v, info);
    recs[0] = {id, size_t(idlen), packed.v.ptr, int(packed.v.len)};
    if (!isnew && stored && stored->len == packed.v.len &&
        memcmp(stored->ptr, packed.v.ptr, packed.v.len) == 0)
        return 0;  // a status it has already (a report repeated, a message saved again)
    if (!isnew) return recent_write(recs, 1);
    thread_local std::string key;
    recent_prefetch(id, size_t(idlen));
    mutex_lock(qeinfo_leveldb_count_lock);
    if (stored_since(id, size_t(idlen), seen_rank)) isnew = false;
    if (isnew) {
        link_key(key, last_id);
        recs[1] = {key.data(), key.size(), id, idlen};
        recs[2] = {last_id_key, 4, id, idlen};
    }
    int rc = recent_write(recs, isnew ? 3 : 1);
    if (rc == 0 && isnew) {
        last_id.assign(id, size_t(idlen));
        note_joined(id, size_t(idlen), key, rc);
    }
    mutex_unlock(qeinfo_leveldb_count_lock);
    return rc;
}

// New records a thread gathers (qeinfo_db_gather_begin), packed, to join the chain together:
// kGatherChunk at most, so that the chain's lock, which every intake thread takes for each
// message, is never held long.
constexpr size_t kGatherChunk = 64;
struct Gathered {
    std::string id, packed;
};
thread_local bool gathering;
thread_local std::vector<Gathered> gathered;  // the first gathered_n are due; kept for reuse
thread_local size_t gathered_n;
// A bit by the hash of each gathered id: a look at an id that none of them has (most) goes
// without comparing it with each.
thread_local uint64_t gathered_bits;

uint64_t gathered_bit(const char *id, size_t len) {
    return uint64_t(1) << (std::hash<std::string_view>{}(std::string_view(id, len)) & 63);
}

// Chains the gathered records under one hold of the count lock, each record with its link in
// one write, and the chain's last once; as leveldb_save does one by one. Their ids were drawn
// for them, and no other thread meets one before it joins (the gathering thread's contract),
// so none can have joined since it was gathered: the look leveldb_save makes for a record that
// joined meanwhile is not made (with many records joining between a record's gathering and its
// join, that look was a read of the store for most, under the lock that every intake thread
// takes). An id gathered again is saved one by one (qeinfo_leveldb_add_new).
void join_gathered() {
    size_t n = gathered_n;
    if (n == 0) return;
    gathered_n = 0;
    gathered_bits = 0;
    thread_local std::vector<std::string> links;
    thread_local std::vector<ldb_record_t> recs;
    if (links.size() < n) links.resize(n);
    recs.clear();
    for (size_t i = 0; i < n; i++) recent_prefetch(gathered[i].id.data(), gathered[i].id.size());
    mutex_lock(qeinfo_leveldb_count_lock);
    const std::string *prev = &last_id;
    for (size_t i = 0; i < n; i++) {
        const Gathered &g = gathered[i];
        recs.push_back({g.id.data(), g.id.size(), g.packed.data(), int(g.packed.size())});
        link_key(links[i], *prev);
        recs.push_back({links[i].data(), links[i].size(), g.id.data(), int(g.id.size())});
        prev = &g.id;
    }
    const std::string *lastnew = prev;
    recs.push_back({last_id_key, 4, lastnew->data(), int(lastnew->size())});
    int rc = ldb_write_records(ldb, recs.data(), int(recs.size()));
    // The records are the batch's own until it ends: no other thread writes them meanwhile.
    for (size_t i = 0; i < n; i++) {
        const Gathered &g = gathered[i];
        recent_note(g.id.data(), g.id.size(), rc == 0 ? g.packed.data() : nullptr, g.packed.size());
    }
    for (size_t i = 0; i < n && rc == 0; i++)
        note_joined(gathered[i].id.c_str(), gathered[i].id.size(), links[i], rc);
    if (rc == 0) last_id = *lastnew;
    mutex_unlock(qeinfo_leveldb_count_lock);
}

// Before a look at id on a gathering thread: a record of it still gathered joins first.
// Whether one did.
bool join_if_gathered(const char *id) {
    if (gathered_n == 0 || !id) return false;
    size_t len = strlen(id);
    if (!(gathered_bits & gathered_bit(id, len))) return false;
    for (size_t i = 0; i < gathered_n; i++)
        if (gathered[i].id.size() == len && memcmp(gathered[i].id.data(), id, len) == 0) {
            join_gathered();
            return true;
        }
    return false;
}

// A trim's removals and the chain's new head, handed to the store as records of one write: a
// batch's encoding, which the store decodes again to hold them, was a tenth of a trim's time.
struct TrimWrite {
    std::string bytes;  // the keys and values, one after the other
    struct Span {
        size_t key, keylen, value;
        int valuelen;  // below 0: a removal
    };
    std::vector<Span> spans;
    std::vector<ldb_record_t> recs;
    void del(const char *key, size_t keylen) {
        spans.push_back({bytes.size(), keylen, 0, -1});
        bytes.append(key, keylen);
    }
    void del_link(std::string_view id) {
        spans.push_back({bytes.size(), 5 + id.size(), 0, -1});
        bytes.append("next-", 5).append(id.data(), id.size());
    }
    void put(const char *key, size_t keylen, const char *value, size_t valuelen) {
        size_t k = bytes.size();
        bytes.append(key, keylen);
        spans.push_back({k, keylen, bytes.size(), int(valuelen)});
        bytes.append(value, valuelen);
    }
    int write() {
        recs.clear();
        for (const Span &sp : spans)
            recs.push_back({bytes.data() + sp.key, sp.keylen,
                            sp.valuelen >= 0 ? bytes.data() + sp.value : nullptr, sp.valuelen});
        int rc = ldb_write_records(ldb, recs.data(), int(recs.size()));
        bytes.clear();
        spans.clear();
        return rc;
    }
};

// Records a trim removes in one write (with their links: twice as many removals), taken from
// the ids this process chained: a busy road's second is a hundred thousand or more, which in
// one write held the chain's lock (every new record waits for it) and the found guard (every
// update waits) for a tenth of a second.
constexpr size_t kTrimChunk = 1024;

// The count lock held by a trim that lets it go and takes it again between its steps; a trim
// whose caller holds it already has NULL here and makes no call.
class KUV_SCOPED_CAPABILITY count_hold_t {
   public:
    explicit count_hold_t(mutex_t *m) KUV_ACQUIRE(m) : m_(m) {
        if (m_) mutex_lock(m_);
    }
    ~count_hold_t() KUV_RELEASE() {
        if (m_ && held_) mutex_unlock_ptr(&m_);
    }
    void lock() KUV_ACQUIRE() {
        if (m_) mutex_lock(m_);
        held_ = true;
    }
    void unlock() KUV_RELEASE() {
        if (m_) mutex_unlock(m_);
        held_ = false;
    }
    count_hold_t(const count_hold_t &) = delete;
    count_hold_t &operator=(const count_hold_t &) = delete;

   private:
    mutex_t *m_;
    bool held_ = true;
};

// Removes up to n records from the front of the chain. With locked false the chain is walked
// without the count lock (new records join only at its end, and trims are serialised by
// trim_lock), which is taken for each write alone; a walk that reaches the end of the chain,
// where records join, returns -1 and is made again under the lock. Returns the records removed,
// the count lowered by them (those of the writes made, when one fails).
int leveldb_do_trim(int n, bool locked) {
    // The count lock as this trim takes and lets it go: nothing when the caller holds it.
    count_hold_t count(locked ? nullptr : qeinfo_leveldb_count_lock);
    TrimWrite batch;
    Buf cur;
    // Where the ids this process chained begin; only a trim takes them away, and trim_lock
    // is held, so it stays the same unless it was empty.
    std::string kept_front;
    if (!chain_tail.empty()) kept_front = chain_tail.front();
    count.unlock();
    auto at_kept = [&] {
        return !kept_front.empty() && cur.v.len == kept_front.size() &&
               memcmp(cur.v.ptr, kept_front.data(), cur.v.len) == 0;
    };
    // The records removed, whose slots of the recently written are emptied with the write.
    std::vector<std::string> gone;
    int rc = ldb_read_vbuf2(ldb, "first", 5, &cur.v);
    xlog(XLOG_DEBUG2, "%s: fetching record `%s' returned %d and data `%s'\n", __func__, "first", rc,
         cur.v.ptr ? cur.v.ptr : "");
    int removed = 0, missing = 0;
    while (removed < n && cur.v.len > 0 && !at_kept()) {
        std::string id(cur.v.ptr, cur.v.len);
        Buf rec;
        rc = ldb_read_vbuf2(ldb, id.data(), int(id.size()), &rec.v);
        xlog(XLOG_DEBUG2, "%s: fetching record `%s' returned %d and %d bytes\n", __func__,
             id.c_str(), rc, int(rec.v.len));
        if (rc != 0) break;
        if (rec.v.len > 0) {
            batch.del(id.data(), id.size());
            gone.push_back(id);
            removed++;
        } else if (++missing > 100) {
            xlog(XLOG_DEBUG, "%s: more than %d missing records, last one was `%s'\n", __func__, 100,
                 id.c_str());
            break;
        }
        std::string next = "next-" + id;
        vbuf_init(&cur.v);
        rc = ldb_read_vbuf2(ldb, next.data(), int(next.size()), &cur.v);
        xlog(XLOG_DEBUG2, "%s: fetching record `%s' returned %d\n", __func__, next.c_str(), rc);
        if (rc == 0) {
            batch.del(next.data(), next.size());
            xlog(XLOG_DEBUG2, "%s: removing '%s' returned %d\n", __func__, next.c_str(), rc);
        } else {
            vbuf_init(&cur.v);
        }
    }
    if (!locked && cur.v.len == 0) return -1;
    count.lock();
    // This process's records, each on disk with its link (written in one batch), are taken
    // from the ring's front, kTrimChunk at a time: each chunk's removals go in one write with
    // the chain's new head, and leave the ring once written; between two chunks the count lock
    // and the found guard are let go, so that the road's new records and updates do not wait
    // for a whole second's removals. Records join only at the ring's other end; the bound may
    // let its first ids go meanwhile, and then the store's chain is walked to there next time.
    bool from_kept =
        removed < n && at_kept() && !chain_tail.empty() && chain_tail.front() == kept_front;
    // A thread outside a deferral scope (the housekeeping turn) holds each chunk in a scope of
    // its own and waits for it to be written once it has let the locks go, instead of writing
    // it at once under them: the road's new records and updates wait for none of those writes.
    bool own_scopes = !locked && !ldb_deferring();
    if (from_kept && !locked && size_t(n - removed) >= chain_tail.size()) {
        count.unlock();
        return -1;  // to the end of the chain: made again under the lock
    }
    int counted = 0;  // removed and taken off the count
    for (;;) {
        size_t taken = 0;
        if (from_kept) {
            size_t take = std::min({size_t(n - removed), chain_tail.size(), kTrimChunk});
            for (; taken < take; taken++) {
                std::string_view id = chain_tail.at(taken);
                batch.del(id.data(), id.size());
                batch.del_link(id);
                removed++;
            }
            vbuf_init(&cur.v);
            if (taken < chain_tail.size()) {
                std::string_view head = chain_tail.at(taken);
                vbuf_append2(&cur.v, head.data(), int(head.size()));
            }
        }
        if (cur.v.len > 0)
            batch.put("first", 5, cur.v.ptr, cur.v.len);
        else
            batch.del("first", 5);
        // The removals and the new head of the chain go in one write: a crash leaves the chain
        // as it was before the write or as it is after it.
        if (own_scopes) ldb_defer_begin();
        {
            FoundGuard g(true);
            rc = batch.write();
            for (const std::string &id : gone) recent_forget(id.data(), id.size(), rc == 0);
            for (size_t i = 0; i < taken; i++) {
                std::string_view id = chain_tail.at(i);
                recent_forget(id.data(), id.size(), rc == 0);
            }
        }
        gone.clear();
        // Else they are still on the chain in the store: still to be trimmed.
        if (rc == 0) {
            qeinfo_leveldb_count -= removed - counted;
            counted = removed;
            chain_tail.drop_front(taken);
        }
        count.unlock();
        if (own_scopes && ldb_defer_end_written() != 0) rc = -1;
        xlog(XLOG_DEBUG2, "%s: updating '%s' to `%s' returned %d\n", __func__, "first",
             cur.v.ptr ? cur.v.ptr : "", rc);
        if (rc != 0) return counted;
        if (!from_kept || removed >= n) break;
        count.lock();
        // The next chunk begins where this one left the chain's head, unless the bound let it go.
        std::string_view head(cur.v.ptr ? cur.v.ptr : "", cur.v.len);
        if (chain_tail.empty() || chain_tail.front() != head) {
            count.unlock();
            break;
        }
    }
    // The chain ran out: nothing is left to link a new record after.
    if (cur.v.len == 0 && removed > 0) {
        Buf last;
        if (ldb_read_vbuf2(ldb, last_id_key, -1, &last.v) == 0 && last.v.len > 0) {
            Buf rec;
            if (ldb_read_vbuf2(ldb, last.v.ptr, int(last.v.len), &rec.v) == 0 && rec.v.len == 0) {
                ldb_update_record3(ldb, last_id_key, -1, nullptr, 0);
                last_id.clear();
            }
        }
    }
    return removed;
}

}  // namespace

extern "C" {

void qeinfo_db_setbackend(int backend) {
    if (backend == BACKEND_TC)
        ops = &tc_ops;
    else if (backend == BACKEND_LEVELDB)
        ops = &leveldb_ops;
}

int qeinfo_db_init(void) {
    return ops->init();
}
void qeinfo_db_shutdown(void) {
    ops->shutdown();
    due_now.store(0);
    due_since.store(0);
}
void qeinfo_db_update(QE *qe, int status) {
    if (qe && qe->id_s[0]) ops->update(qe, status);
}
void qeinfo_db_add_new(QE *qe, int status) {
    if (qe && qe->id_s[0]) ops->add_new(qe, status);
}
void qeinfo_db_set_status(const char *id, int status) {
    if (id && *id) ops->set_status(id, status);
}
int qeinfo_db_find(const char *id, qeinfo_t *info) {
    return id && info ? ops->find(id, info) : 0;
}
int64_t qeinfo_db_newest_id(void) {
    if (ops != &leveldb_ops || !ldb) return 0;
    std::string id;
    mutex_lock(qeinfo_leveldb_count_lock);
    id = last_id;
    mutex_unlock(qeinfo_leveldb_count_lock);
    char *end = nullptr;
    long long v = id.empty() ? 0 : strtoll(id.c_str(), &end, 10);
    return end && *end == '\0' && v > 0 ? int64_t(v) : 0;
}
void qeinfo_db_trim(int maxsize, time_t now) {
    if (trim_elsewhere && leave_trim(maxsize, now)) return;
    ops->trim(maxsize, now);
}

void qeinfo_db_gather_begin(void) {
    gathering = true;
}

void qeinfo_db_gather_end(void) {
    gathering = false;
    qeinfo_db_gather_join();
}

void qeinfo_db_gather_join(void) {
    if (ldb) join_gathered();
    gathered_n = 0;
    gathered_bits = 0;
}

void qeinfo_db_trim_elsewhere(int on) {
    trim_elsewhere = on != 0;
}

void qeinfo_db_trim_due(void) {
    time_t now = due_now.exchange(0, std::memory_order_acq_rel);
    if (now == 0) return;
    ops->trim(due_maxsize.load(std::memory_order_relaxed), now);
    due_since.store(0, std::memory_order_release);
}

/* Tokyo Cabinet. */

int qeinfo_tc_init2(int flags) {
    if (bdb) return 0;
    int rc = tc_init_b(db_name, &bdb, 0, bdb_compare, flags);
    if (bdb && !dblock) dblock = mutex_create();
    if (flags & TC_INIT_EXISTING) return 0;
    return rc;
}

int qeinfo_tc_init(void) {
    tc_last_trim = 0;
    ldb_set_scope_hook(tc_commit_own);
    return qeinfo_tc_init2(0);
}

void qeinfo_tc_shutdown(void) {
    if (bdb && tran_open) tc_commit_locked("qeinfo_tc_shutdown");
    tran_open = false;
    own_tran = 0;
    if (bdb) tc_close_b(bdb);
    bdb = nullptr;
    if (dblock) mutex_destroy(dblock);
    dblock = nullptr;
}

int qeinfo_tc_find(const char *id, qeinfo_t *info) {
    if (!bdb || !id) return 0;
    xlog(XLOG_DEBUG, "%s: enter qeid `%s'\n", __func__, id);
    int vsiz = 0;
    mutex_lock(dblock);
    char *value = bdb ? static_cast<char *>(tcbdbget(bdb, id, int(strlen(id)), &vsiz)) : nullptr;
    mutex_unlock(dblock);
    if (!value) return 0;
    int rc = storage_unpack_qeinfo(info, value, vsiz);
    free(value);
    return rc == 0 ? 1 : 0;
}

void qeinfo_tc_update(QE *qe, int status) {
    if (!bdb) return;
    xlog(XLOG_DEBUG, "%s: enter qe `%s' status %d\n", __func__, qe->id_s, status);
    qeinfo_t info;
    qeinfo_init(&info);
    qeinfo_tc_find(qe->id_s, &info);
    qeinfo_update(&info, status, qe);
    tc_put(qe->id_s, &info);
    qeinfo_destroy(&info);
}

void qeinfo_tc_set_status(const char *id, int status) {
    if (!bdb) return;
    qeinfo_t info;
    qeinfo_init(&info);
    if (qeinfo_tc_find(id, &info)) {
        info.status = status;
        tc_put(id, &info);
    }
    qeinfo_destroy(&info);
}

void qeinfo_tc_trim(int maxsize, time_t now) {
    if (!bdb) return;
    mutex_lock(dblock);
    // Transactions do not nest: what the scopes gathered goes in first.
    if (tran_open) tc_commit_locked("qeinfo_tc_trim");
    if (tc_last_trim >= now) {
        xlog(XLOG_DEBUG2, "%s: already trimmed this second\n", __func__);
    } else if (tc_trim_locked(maxsize < 0 ? 0 : maxsize)) {
        tc_last_trim = now;
    }
    mutex_unlock(dblock);
}

/* LevelDB. */

int qeinfo_leveldb_init(void) {
    xlog(XLOG_DEBUG, "%s: enter\n", __func__);
    if (ldb) return 0;
    qeinfo_tc_init2(TC_INIT_EXISTING);
    // Records of a few dozen bytes, most removed within seconds: written plain (see ldb.h). A
    // log: nothing answered waits for its records, and a message's several updates between two
    // of its writer's flushes cost one record.
    ldb = ldb_open_deferrable_plain(db_name, LDB_RANK_LOOSE);
    if (!ldb) return -1;
    recent_reset(true);
    if (bdb) tc_close_and_remove_empty_b(&bdb, &dblock, db_name);
    last_id.clear();
    chain_tail.clear();
    ldb_last_trim = 0;
    // Taken by every new record of the road (each message taken in, each receipt) and held
    // for a few links.
    if (!qeinfo_leveldb_count_lock) qeinfo_leveldb_count_lock = mutex_create();
    profiling_t prof;
    profiling_init(&prof);
    if (profiling_on()) profiling_start(&prof);
    qeinfo_leveldb_count = 0;
    max_record_id.store(0);
    ldb_foreach(ldb, count_one, &qeinfo_leveldb_count);
    if (profiling_on()) {
        vbuf_t op;
        vbuf_init0(&op);
        vbuf_append(&op, "counting ");
        vbuf_appendint(&op, qeinfo_leveldb_count);
        vbuf_append(&op, " qeinfo/leveldb records");
        profiling_complete(&prof, &op);
        vbuf_freeptr(&op);
    }
    profiling_release(&prof);
    Buf last;
    if (ldb_read_vbuf2(ldb, last_id_key, -1, &last.v) == 0 && last.v.len > 0) {
        last_id.assign(last.v.ptr, last.v.len);
        xlog(XLOG_DEBUG, "%s: restored last id `%s'\n", __func__, last_id.c_str());
    }
    xlog(XLOG_DEBUG, "%s: found %d records\n", __func__, qeinfo_leveldb_count);
    return 0;
}

void qeinfo_leveldb_shutdown(void) {
    qeinfo_tc_shutdown();
    if (ldb) ldb_close(ldb);
    ldb = nullptr;
    recent_reset(false);
    if (qeinfo_leveldb_count_lock) mutex_destroy(qeinfo_leveldb_count_lock);
    qeinfo_leveldb_count_lock = nullptr;
    last_id.clear();
    last_id.shrink_to_fit();
    chain_tail.release();
    qeinfo_leveldb_count = 0;
}

}  // extern "C"

namespace {

// qeinfo_leveldb_find, keeping the record's bytes in `value`.
int find_stored(const char *id, qeinfo_t *info, vbuf_t *value) {
    if (xlog_wanted(XLOG_DEBUG2))
        xlog(XLOG_DEBUG2, "%s: enter for qe `%s'\n", __func__, id ? id : "");
    if (!id || !ldb) return 0;
    switch (recent_find(id, value)) {
        case RECENT_FOUND:
            break;
        case RECENT_GONE:
            return 0;
        case RECENT_UNKNOWN:
            if (ldb_read_vbuf2(ldb, id, -1, value) != 0 || value->len == 0) return 0;
            break;
    }
    xlog(XLOG_DEBUG2, "%s: found qeinfo for `%s' with length %d\n", __func__, id, int(value->len));
    return storage_unpack_qeinfo(info, value->ptr, int(value->len)) == 0 ? 1 : 0;
}

// A record of id already stored is rewritten in place with info: true. The look is made
// without the found guard, which a trim waits for, as most ids have no record; one found is
// looked at again under it.
bool rewrite_stored(const char *id, const qeinfo_t *info, uint64_t rank) {
    qeinfo_t old;
    qeinfo_init(&old);
    Buf stored;
    bool found = find_stored(id, &old, &stored.v) != 0;
    if (found) {
        FoundGuard g(false);
        qeinfo_destroy(&old);
        qeinfo_init(&old);
        found = find_stored(id, &old, &stored.v) != 0;
        if (found) leveldb_save(id, info, false, rank, &stored.v);
    }
    qeinfo_destroy(&old);
    return found;
}

}  // namespace

extern "C" {

int qeinfo_leveldb_find(const char *id, qeinfo_t *info) {
    join_if_gathered(id);
    Buf value;
    return find_stored(id, info, &value.v);
}

void qeinfo_leveldb_update(QE *qe, int status) {
    if (!ldb) return;
    if (xlog_wanted(XLOG_DEBUG2))
        xlog(XLOG_DEBUG2, "%s: enter for qe `%s' with status %d\n", __func__, qe->id_s, status);
    join_if_gathered(qe->id_s);
    qeinfo_t info;
    qeinfo_init(&info);
    uint64_t rank = rank_before_look();
    FoundGuard g(false);
    Buf stored;
    if (find_stored(qe->id_s, &info, &stored.v)) {
        qeinfo_update(&info, status, qe);
        leveldb_save(qe->id_s, &info, false, rank, &stored.v);
    } else {
        g.release();
        qeinfo_destroy(&info);
        qeinfo_init(&info);
        qeinfo_tc_find(qe->id_s, &info);
        qeinfo_update(&info, status, qe);
        leveldb_save(qe->id_s, &info, true, rank);
    }
    qeinfo_destroy(&info);
}

// A new id is in no old file, and nearly always in no record: the record starts empty, and
// saving it as new still checks under the count lock for one that joined since. An id that has
// a record already (drawn again after its sequence was set back, or an entry given its id once
// more) has it rewritten in place: chained a second time, it would cut the records between its
// two places out of the chain, and no trim would reach them again. Only an id not above every
// id with a record is looked for, so that ids drawn in order go without a read of the store.
void qeinfo_leveldb_add_new(QE *qe, int status) {
    if (!ldb) return;
    if (xlog_wanted(XLOG_DEBUG2))
        xlog(XLOG_DEBUG2, "%s: enter for qe `%s' with status %d\n", __func__, qe->id_s, status);
    qeinfo_t info;
    qeinfo_init(&info);
    uint64_t rank = rank_before_look();
    qeinfo_update(&info, status, qe);
    // The same id gathered twice: the first joins as it would have, and the second is saved
    // as a new record is one by one, which finds the first and rewrites it.
    bool joined = gathering && join_if_gathered(qe->id_s);
    if (!joined && may_have_record(qe->id_s) && rewrite_stored(qe->id_s, &info, rank)) {
        qeinfo_destroy(&info);
        return;
    }
    if (gathering && !joined) {
        if (gathered.size() <= gathered_n) gathered.resize(gathered_n + 1);
        Gathered &g = gathered[gathered_n++];
        g.id.assign(qe->id_s);
        gathered_bits |= gathered_bit(g.id.data(), g.id.size());
        Buf packed;
        storage_pack_qeinfo(&packed.v, &info);
        g.packed.assign(packed.v.ptr ? packed.v.ptr : "", packed.v.len);
        if (gathered_n >= kGatherChunk) join_gathered();
    } else {
        leveldb_save(qe->id_s, &info, true, rank);
    }
    qeinfo_destroy(&info);
}

void qeinfo_leveldb_set_status(const char *id, int status) {
    if (!ldb) return;
    join_if_gathered(id);
    qeinfo_t info;
    qeinfo_init(&info);
    uint64_t rank = rank_before_look();
    FoundGuard g(false);
    Buf stored;
    bool here = find_stored(id, &info, &stored.v);
    if (!here) g.release();
    if (here || qeinfo_tc_find(id, &info)) {
        info.status = status;
        // A record still in the old file becomes a LevelDB record here: counted and chained,
        // so that trimming reaches it.
        leveldb_save(id, &info, !here, rank, here ? &stored.v : nullptr);
    }
    qeinfo_destroy(&info);
}

void qeinfo_leveldb_trim(int maxsize, time_t now) {
    if (!ldb) return;
    if (maxsize < 0) maxsize = 0;
    if (ldb_last_trim.load(std::memory_order_acquire) >= now) return;
    // One thread trims at a time; the others go on, the second being taken care of.
    if (pthread_mutex_trylock(&trim_lock) != 0) return;
    if (ldb_last_trim.load(std::memory_order_relaxed) >= now) {
        pthread_mutex_unlock(&trim_lock);
        return;
    }
    mutex_lock(qeinfo_leveldb_count_lock);
    int count = qeinfo_leveldb_count;
    mutex_unlock(qeinfo_leveldb_count_lock);
    xlog(XLOG_DEBUG2, "%s: enter with maxsize %d and current count %d\n", __func__, maxsize, count);
    profiling_t prof;
    profiling_init(&prof);
    if (profiling_on()) profiling_start(&prof);
    // The walk to the new head of the chain (two reads a record) is made without the count
    // lock, which every new record of the road takes.
    int removed = count > maxsize ? leveldb_do_trim(count - maxsize, false) : 0;
    mutex_lock(qeinfo_leveldb_count_lock);
    if (removed < 0) {
        removed = 0;
        if (qeinfo_leveldb_count > maxsize)
            removed = leveldb_do_trim(qeinfo_leveldb_count - maxsize, true);
    }
    if (bdb && qeinfo_leveldb_count <= maxsize) {
        mutex_lock(dblock);
        tc_trim_locked(maxsize - qeinfo_leveldb_count);
        mutex_unlock(dblock);
        tc_close_and_remove_empty_b(&bdb, &dblock, db_name);
    }
    ldb_last_trim.store(now, std::memory_order_release);
    if (profiling_on() && removed > 0) {
        vbuf_t op;
        vbuf_init0(&op);
        vbuf_append(&op, "removing the ");
        vbuf_appendint(&op, removed);
        vbuf_append(&op, " oldest qeinfo records");
        profiling_complete(&prof, &op);
        vbuf_freeptr(&op);
    }
    profiling_release(&prof);
    mutex_unlock(qeinfo_leveldb_count_lock);
    pthread_mutex_unlock(&trim_lock);
}

int qeinfo_leveldb_count_records(void) {
    return qeinfo_leveldb_count;
}

}  // extern "C"
