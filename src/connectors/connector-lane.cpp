// The side lane of an outgoing instance's reader: requests the reader hands over (receipts)
// are taken in by a thread of their own, so that the reader only reads and completes
// answers. A read's requests reach the lane at the end of that read, after the answers read
// before them are completed: a report is never looked up before the answer that names it has
// been taken. The lane answers each request itself, once what it brought is stored, and the
// reader's stop waits until the lane has handled all it was given.
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "connectors/connector.h"
#include "foundation/log.h"
#include "foundation/util.h"
#include "foundation/zotthread.h"
#include "messages/dlr.h"
#include "stores/ldb.h"
#include "stores/seqno.h"

namespace {

struct lane_item {
    cc_lane_func_t fn;
    std::string bytes;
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

// A read's requests wait for the lane once this many are handed over and not yet taken: a
// peer that sends faster than the lane stores slows to the lane's pace.
constexpr size_t kMaxQueued = 4096;

// How many requests of a batch go between two looks at the id window.
constexpr size_t kReserveEvery = 64;

// The reader's lane: the instance it reads for, and the lane once a request has started it.
thread_local connectorchild_t *tl_cc = nullptr;
thread_local std::shared_ptr<lane_t> tl_lane;

// Each batch is taken in as a reader takes a read: held bookkeeping, held wake-ups, one
// intake whose store batch is committed before the batch's answers go out.
void run_batch(connectorthread_t *ct, std::vector<lane_item> &batch) {
    connectorchild_t *cc = ct->cc;
    ct_update(ct);
    ldb_defer_begin();
    cc_hold_wakeups(cc);
    connector_intake_begin(ct);
    dlr_batch_begin(cc);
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
        batch[i].fn(ct, batch[i].bytes.data(), int(batch[i].bytes.size()));
    }
    dlr_batch_end();
    cc_complete_answered();
    connector_intake_end(ct);
    cc_release_wakeups(cc);
    // The batch's entries are written, which is what its answers promise; the reports and
    // route log it holds go out with the next flush, in the background.
    ldb_defer_end_async();
}

bool closing(lane_t &l) {
    std::lock_guard<std::mutex> g(l.m);
    return l.closing;
}

int lane_main(void *ptr, zotthread_t *) {
    std::unique_ptr<std::shared_ptr<lane_t>> hold(static_cast<std::shared_ptr<lane_t> *>(ptr));
    lane_t &l = **hold;
    connectorthread_t *ct = connectorthread_create(l.cc, CT_FLAG_READER | CT_FLAG_LANE);
    std::vector<lane_item> batch;
    for (;;) {
        {
            std::unique_lock<std::mutex> g(l.m);
            l.work.wait(g, [&] { return !l.queue.empty() || l.closing; });
            if (l.queue.empty()) break;
            batch.swap(l.queue);
        }
        l.progress.notify_all();  // a reader waiting for room
        // A refresh pauses the instance's threads while it changes their settings: the lane
        // starts no batch meanwhile, as its reader reads nothing then.
        while ((cc_getflags(l.cc) & CC_FLAG_REFRESH) && !closing(l)) xpause(10);
        run_batch(ct, batch);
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
        xlog(XLOG_ERROR, "%s: %s could not start the reader's lane\n", __func__,
             cc->nameno ? cc->nameno : "");
        return nullptr;
    }
    return l;
}

}  // namespace

extern "C" {

void cc_lane_open(connectorchild_t *cc) {
    tl_cc = cc;
    tl_lane.reset();
}

int cc_lane_post(connectorchild_t *cc, cc_lane_func_t fn, const void *bytes, int len) {
    if (!cc || cc != tl_cc || !fn || len < 0) return 0;
    if (!tl_lane) {
        tl_lane = start_lane(cc);
        if (!tl_lane) {
            tl_cc = nullptr;  // the reader takes its requests itself from now on
            return 0;
        }
    }
    tl_lane->staged.push_back({fn, std::string(static_cast<const char *>(bytes), size_t(len))});
    tl_lane->posted++;
    return 1;
}

void cc_lane_release(connectorchild_t *cc) {
    if (!cc || cc != tl_cc || !tl_lane || tl_lane->staged.empty()) return;
    lane_t &l = *tl_lane;
    {
        std::unique_lock<std::mutex> g(l.m);
        l.progress.wait(g, [&] { return l.queue.size() < kMaxQueued; });
        if (l.queue.empty()) {
            l.queue.swap(l.staged);
        } else {
            for (lane_item &it : l.staged) l.queue.push_back(std::move(it));
            l.staged.clear();
        }
    }
    l.work.notify_one();
}

int cc_lane_owed(connectorchild_t *cc) {
    if (!cc || cc != tl_cc || !tl_lane) return 0;
    lane_t &l = *tl_lane;
    std::lock_guard<std::mutex> g(l.m);
    return int(l.posted - l.done);
}

void cc_lane_close(connectorchild_t *cc) {
    if (!cc || cc != tl_cc) return;
    tl_cc = nullptr;
    if (!tl_lane) return;
    std::shared_ptr<lane_t> l;
    l.swap(tl_lane);
    {
        std::unique_lock<std::mutex> g(l->m);
        for (lane_item &it : l->staged) l->queue.push_back(std::move(it));
        l->staged.clear();
        l->closing = true;
    }
    l->work.notify_one();
    std::unique_lock<std::mutex> g(l->m);
    l->progress.wait(g, [&] { return l->ended; });
}

}  // extern "C"
