// The side lanes of an outgoing instance's reader: requests the reader hands over (receipts)
// are taken in by threads of their own, so that the reader only reads and completes answers.
// A read's requests reach the lanes at the end of that read, after the answers read before
// them are completed: a report is never looked up before the answer that names it has been
// taken. Each request goes to the lane its key names, so requests of one key are taken in in
// the order read while those of other keys spread over the lanes, so that a busy instance's
// receipts need not keep to the pace of one thread. Each lane answers its requests itself, once
// what they brought is stored, and the reader's stop waits until every lane has handled all
// it was given.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "connectors/connector-intake.h"
#include "connectors/connector-lane.h"
#include "connectors/connector-refresh.h"
#include "connectors/connector-window.h"
#include "connectors/connector.h"
#include "foundation/log.h"
#include "foundation/util.h"
#include "foundation/zotthread.h"
#include "messages/dlr.h"
#include "stores/ldb.h"
#include "stores/routestatus.h"
#include "stores/seqno.h"

namespace {

// A request: bytes the lane's function reads, or an object the reader made that the function
// takes and the lane then gives back (free).
struct lane_item {
    cc_lane_func_t fn = nullptr;
    std::string bytes;
    cc_lane_obj_func_t objfn = nullptr;
    void *obj = nullptr;
    void (*free)(void *) = nullptr;

    lane_item(cc_lane_func_t f, std::string b) : fn(f), bytes(std::move(b)) {}
    lane_item(cc_lane_obj_func_t f, void *o, void (*fr)(void *)) : objfn(f), obj(o), free(fr) {}
    lane_item(lane_item &&o) noexcept
        : fn(o.fn), bytes(std::move(o.bytes)), objfn(o.objfn), obj(o.obj), free(o.free) {
        o.obj = nullptr;
    }
    lane_item &operator=(lane_item &&o) noexcept {
        if (this != &o) {
            release();
            fn = o.fn;
            bytes = std::move(o.bytes);
            objfn = o.objfn;
            obj = o.obj;
            free = o.free;
            o.obj = nullptr;
        }
        return *this;
    }
    lane_item(const lane_item &) = delete;
    lane_item &operator=(const lane_item &) = delete;
    ~lane_item() { release(); }

    void run(connectorthread_t *ct) {
        if (objfn)
            objfn(ct, obj);
        else
            fn(ct, bytes.data(), int(bytes.size()));
        release();
    }
    void release() {
        if (obj && free) free(obj);
        obj = nullptr;
    }
};

struct lane_t {
    connectorchild_t *cc = nullptr;
    std::mutex m;
    std::condition_variable work, progress;
    std::vector<lane_item> queue;  // under m
    long done = 0;                 // under m
    bool closing = false, ended = false;
    // The reader's own: requests of the read under way, and all it has handed over.
    std::vector<lane_item> staged;
    long posted = 0;
};

// A read's requests wait for a lane once this many are handed over to it and not yet taken:
// a peer that sends faster than the lanes store slows to their pace.
constexpr size_t kMaxQueued = 4096;

// How many requests of a batch go between two looks at the id window.
constexpr size_t kReserveEvery = 64;

// How many lanes a reader starts. One: measured on the road, two to four lanes for one reader
// took in no more receipts a second than one and cost more CPU a receipt (wake-ups, smaller
// batches a commit), as every lane's commit waits for the same writer of held records. The
// spread (keys, order, stop) is tested with several.
constexpr unsigned kLanes = 1;
std::atomic<unsigned> lanes_wanted{0};  // cc_lane_set_count's, 0: kLanes

unsigned lane_count() {
    unsigned n = lanes_wanted.load(std::memory_order_relaxed);
    if (n == 0) n = kLanes;
    // A lane takes most of a core when busy.
    unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    return std::max(1u, std::min(n, cores));
}

// The reader's lanes: the instance it reads for, and the lanes once a request has started
// them (all at once, so that a key's lane never changes while the reader reads).
thread_local connectorchild_t *tl_cc = nullptr;
thread_local std::vector<std::shared_ptr<lane_t>> tl_lanes;

// Each batch is taken in as a reader takes a read: held bookkeeping, held wake-ups, one
// intake whose store batch is committed before the batch's answers go out.
void run_batch(connectorthread_t *ct, std::vector<lane_item> &batch) {
    connectorchild_t *cc = ct->cc;
    ct_update(ct);
    ldb_defer_begin();
    cc_hold_wakeups(cc);
    connector_intake_begin(ct);
    dlr_batch_begin(cc);
    // The route log's records of the batch's report entries join its chain together, some
    // dozens under one hold of the lock every intake thread takes for each message.
    qeinfo_db_gather_begin();
    for (size_t i = 0; i < batch.size(); i++) {
        // Every request of the lane is a message that draws an id, and other threads draw
        // from the same window: when it is used up, the ids of the rest of the batch are
        // reserved with one sync instead of one sync each (while it lasts, a reservation of
        // one has the next window written ahead in a steady flow). The window's lock is one
        // every intake thread takes for each message, so the lane looks at it once every
        // kReserveEvery requests rather than twice a request; should the window run out in
        // between, the draw that finds it empty writes the next one itself.
        if (i % kReserveEvery == 0) {
            long rest = long(batch.size() - i);
            seqno_reserve(seqno_left() > 0 ? 1 : rest);
        }
        batch[i].run(ct);
    }
    qeinfo_db_gather_end();
    dlr_batch_end();
    cc_complete_answered();
    connector_intake_end(ct);
    cc_release_wakeups(cc);
    // The batch's entries are written, which is what its answers promise; the reports and
    // route log it holds go out with the next flush, in the background.
    ldb_defer_end_async();
}

// The reader's wait on its lane (for room, or for its end): a lane held at the closed refresh
// gate moves only once the refresh has ended, so the reader looks at its refresh check point
// meanwhile and pauses there as it would in a read, instead of keeping the refresh waiting
// for it.
template <typename P>
void reader_wait(lane_t &l, std::unique_lock<std::mutex> &g, P done) {
    while (!l.progress.wait_for(g, std::chrono::milliseconds(10), done)) {
        g.unlock();
        connector_checkrefresh(l.cc, 1);
        g.lock();
    }
}

int lane_main(void *ptr, zotthread_t *) {
    std::unique_ptr<std::shared_ptr<lane_t>> hold(static_cast<std::shared_ptr<lane_t> *>(ptr));
    lane_t &l = **hold;
    connectorthread_t *ct = connectorthread_create(l.cc, CT_FLAG_READER | CT_FLAG_LANE);
    // A batch waits for the slowest receipt in it: the route log's trim of a whole second's
    // records goes to the housekeeping turn.
    qeinfo_db_trim_elsewhere(1);
    std::vector<lane_item> batch;
    for (;;) {
        {
            std::unique_lock<std::mutex> g(l.m);
            l.work.wait(g, [&] { return !l.queue.empty() || l.closing; });
            if (l.queue.empty()) break;
            batch.swap(l.queue);
        }
        l.progress.notify_all();  // a reader waiting for room
        // No instance lock pauses a lane: its batch is a step inside the refresh gate, as a
        // route worker's is. A refresh waits for the batch under way (its report lookups read
        // the connectors) before it changes the connectors, and holds off the next one until
        // it has ended.
        connector_gate_enter(-1);
        run_batch(ct, batch);
        connector_gate_leave();
        {
            std::lock_guard<std::mutex> g(l.m);
            l.done += long(batch.size());
        }
        l.progress.notify_all();
        batch.clear();
    }
    connectorthread_free(ct);
    {
        std::lock_guard<std::mutex> g(l.m);
        l.ended = true;
    }
    l.progress.notify_all();
    return 1;
}

std::shared_ptr<lane_t> start_lane(connectorchild_t *cc) {
    auto l = std::make_shared<lane_t>();
    l->cc = cc;
    auto *arg = new std::shared_ptr<lane_t>(l);
    if (zotthread_create(lane_main, arg) != 0) {
        delete arg;
        xlog(XLOG_ERROR, "%s: %s could not start a lane of the reader\n", __func__,
             cc->nameno ? cc->nameno : "");
        return nullptr;
    }
    return l;
}

// Hands a lane what the reader staged for it, once it has room.
void hand_over(lane_t &l) {
    {
        std::unique_lock<std::mutex> g(l.m);
        reader_wait(l, g, [&] { return l.queue.size() < kMaxQueued; });
        if (l.queue.empty()) {
            l.queue.swap(l.staged);
        } else {
            for (lane_item &it : l.staged) l.queue.push_back(std::move(it));
            l.staged.clear();
        }
    }
    l.work.notify_one();
}

}  // namespace

extern "C" {

void cc_lane_set_count(int n) {
    lanes_wanted.store(n > 0 ? unsigned(n) : 0, std::memory_order_relaxed);
}

void cc_lane_open(connectorchild_t *cc) {
    tl_cc = cc;
    tl_lanes.clear();
}

namespace {

// The lane of key, starting the reader's lanes with its first request; null when there are
// none (the reader takes its requests itself).
lane_t *lane_for(connectorchild_t *cc, unsigned key) {
    if (!cc || cc != tl_cc) return nullptr;
    if (tl_lanes.empty()) {
        // Those that started take every key between them.
        for (unsigned i = lane_count(); i > 0; i--)
            if (auto l = start_lane(cc)) tl_lanes.push_back(std::move(l));
        if (tl_lanes.empty()) {
            tl_cc = nullptr;  // the reader takes its requests itself from now on
            return nullptr;
        }
    }
    return tl_lanes[key % tl_lanes.size()].get();
}

}  // namespace

int cc_lane_post(connectorchild_t *cc, cc_lane_func_t fn, const void *bytes, int len,
                 unsigned key) {
    if (!fn || len < 0) return 0;
    lane_t *l = lane_for(cc, key);
    if (!l) return 0;
    l->staged.emplace_back(fn, std::string(static_cast<const char *>(bytes), size_t(len)));
    l->posted++;
    return 1;
}

int cc_lane_post_obj(connectorchild_t *cc, cc_lane_obj_func_t fn, void *obj, void (*free)(void *),
                     unsigned key) {
    if (!fn) return 0;
    lane_t *l = lane_for(cc, key);
    if (!l) return 0;
    l->staged.emplace_back(fn, obj, free);
    l->posted++;
    return 1;
}

void cc_lane_release(connectorchild_t *cc) {
    if (!cc || cc != tl_cc) return;
    for (auto &l : tl_lanes)
        if (!l->staged.empty()) hand_over(*l);
}

int cc_lane_owed(connectorchild_t *cc) {
    if (!cc || cc != tl_cc) return 0;
    long owed = 0;
    for (auto &l : tl_lanes) {
        std::lock_guard<std::mutex> g(l->m);
        owed += l->posted - l->done;
    }
    return int(owed);
}

void cc_lane_close(connectorchild_t *cc) {
    if (!cc || cc != tl_cc) return;
    tl_cc = nullptr;
    std::vector<std::shared_ptr<lane_t>> lanes;
    lanes.swap(tl_lanes);
    for (auto &l : lanes) {
        {
            std::lock_guard<std::mutex> g(l->m);
            for (lane_item &it : l->staged) l->queue.push_back(std::move(it));
            l->staged.clear();
            l->closing = true;
        }
        l->work.notify_one();
    }
    for (auto &l : lanes) {
        std::unique_lock<std::mutex> g(l->m);
        reader_wait(*l, g, [&] { return l->ended; });
    }
}

}  // extern "C"
