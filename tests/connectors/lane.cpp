// The side lanes of an outgoing reader: what a read hands over is taken in on other threads
// only once the read has ended, the requests of one key in the order they were read, each
// request's answer held until its batch is taken in; a stop takes in everything handed over,
// released or not.
#include <string.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "connectors/connector-lane.h"
#include "connectors/connector-window.h"
#include "connectors/csm.h"
#include "connectors/engine_fixture.h"
#include "foundation/zotthread.h"

namespace {

using kuvtest::EngineTest;

struct Seen {
    std::mutex m;
    connectorchild_t *cc = nullptr;
    std::thread::id reader;
    std::vector<int> order;
    std::vector<std::thread::id> taken_by;  // beside order
    bool off_reader = true, on_lane = true, answer_held = true;
};
Seen *seen;

// A request of the lane: records itself and answers as a driver would.
void take(connectorthread_t *ct, const void *bytes, int len) {
    int n = -1;
    if (len == int(sizeof n)) memcpy(&n, bytes, sizeof n);
    int before;
    {
        mutex_guard_t g(ct->cc->pending_replies_lock);
        before = pbuf_size(ct->cc->pending_replies);
    }
    oppending_t *op = oppending_create();
    op->operation = 0x80000005u;
    op->trn = n;
    cc_add_pending(ct->cc, op, CSM_EVENT_DATA_TO_SEND);
    std::lock_guard<std::mutex> g(seen->m);
    seen->order.push_back(n);
    seen->taken_by.push_back(std::this_thread::get_id());
    if (std::this_thread::get_id() == seen->reader) seen->off_reader = false;
    if (!(ct->flags & CT_FLAG_LANE) || ct->cc != seen->cc) seen->on_lane = false;
    mutex_guard_t p(ct->cc->pending_replies_lock);
    if (pbuf_size(ct->cc->pending_replies) != before) seen->answer_held = false;
}

class Lane : public EngineTest {
   public:
    connector_t *out = nullptr;
    connectorchild_t *cc = nullptr;
    Seen s;

    void SetUp() override {
        EngineTest::SetUp();
        zotthread_init();
        out = make("out");
        cc = child(out);
        s.cc = cc;
        seen = &s;
    }
    void TearDown() override {
        // The lane has ended; its thread is joined once it has returned.
        for (int i = 0; i < 3000 && pbuf_size(zotthread_table) > 0; i++) {
            zotthread_joinzombies();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        EXPECT_EQ(pbuf_size(zotthread_table), 0);
        while (pbuf_size(cc->pending_replies) > 0) {
            auto *op = static_cast<oppending_t *>(pbuf_getat(cc->pending_replies, 0));
            pbuf_putat(cc->pending_replies, 0, nullptr);
            pbuf_compress(cc->pending_replies);
            oppending_free(op);
        }
        seen = nullptr;
        EngineTest::TearDown();
    }

    int post(int n, unsigned key = 0) { return cc_lane_post(cc, take, &n, sizeof n, key); }
    std::vector<int> order() {
        std::lock_guard<std::mutex> g(s.m);
        return s.order;
    }
    // Waits (bounded) until no more than `left` requests are owed.
    static bool settle(connectorchild_t *cc, int left) {
        for (int i = 0; i < 60000 && cc_lane_owed(cc) > left; i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return cc_lane_owed(cc) <= left;
    }
    // The trn of each answer waiting for the writer, in its order.
    std::vector<int> answers() {
        std::vector<int> trns;
        mutex_guard_t g(cc->pending_replies_lock);
        for (int i = 0; i < pbuf_size(cc->pending_replies); i++)
            trns.push_back(static_cast<oppending_t *>(pbuf_getat(cc->pending_replies, i))->trn);
        return trns;
    }
    static std::vector<int> upto(int n) {
        std::vector<int> v;
        for (int i = 1; i <= n; i++) v.push_back(i);
        return v;
    }
};

TEST_F(Lane, EachReadIsTakenInAfterItsEndInTheOrderRead) {
    std::thread reader([&] {
        s.reader = std::this_thread::get_id();
        EXPECT_EQ(post(0), 0) << "no lane opened on this thread";
        cc_lane_open(cc);
        connectorchild_t *other = child(out);
        int n = 9;
        EXPECT_EQ(cc_lane_post(other, take, &n, sizeof n, 0), 0) << "another instance's request";
        for (int i = 1; i <= 3; i++) EXPECT_EQ(post(i), 1);
        EXPECT_EQ(cc_lane_owed(cc), 3);
        EXPECT_TRUE(order().empty()) << "nothing is taken in while its read goes on";
        cc_lane_release(cc);
        EXPECT_EQ(post(4), 1);
        EXPECT_EQ(post(5), 1);
        ASSERT_TRUE(settle(cc, 2));
        EXPECT_EQ(order(), upto(3)) << "the next read's requests wait for its end";
        cc_lane_release(cc);
        ASSERT_TRUE(settle(cc, 0));
        cc_lane_close(cc);
    });
    reader.join();
    EXPECT_EQ(order(), upto(5));
    EXPECT_EQ(answers(), upto(5));
    EXPECT_TRUE(s.off_reader);
    EXPECT_TRUE(s.on_lane);
    EXPECT_TRUE(s.answer_held) << "an answer waits for its batch to be taken in";
}

// A reader that ends with requests handed over, and some of its last read not yet released,
// returns only once every one of them is taken in and answered.
TEST_F(Lane, AStopTakesInEverythingHandedOver) {
    std::thread reader([&] {
        s.reader = std::this_thread::get_id();
        cc_lane_open(cc);
        for (int i = 1; i <= 200; i++) {
            EXPECT_EQ(post(i), 1);
            if (i % 40 == 0) cc_lane_release(cc);
        }
        for (int i = 201; i <= 230; i++) EXPECT_EQ(post(i), 1);
        cc_lane_close(cc);
        EXPECT_EQ(cc_lane_owed(cc), 0);
        EXPECT_EQ(post(231), 0) << "the lane is closed";
    });
    reader.join();
    EXPECT_EQ(order(), upto(230));
    EXPECT_EQ(answers(), upto(230));
    EXPECT_TRUE(s.off_reader);
}

// Requests of many keys, over several reads and a stop: each key's requests, and their
// answers, keep the order read while the keys spread over more than one lane, and the count
// owed is over all of them.
TEST_F(Lane, EachKeyKeepsItsOrderWhileKeysSpreadOverTheLanes) {
    const int keys = 40, reads = 6, per_read = 3;  // requests of a key in each read
    const unsigned width = std::min(3u, std::max(1u, std::thread::hardware_concurrency()));
    cc_lane_set_count(3);
    int posted = 0;
    std::thread reader([&] {
        s.reader = std::this_thread::get_id();
        cc_lane_open(cc);
        for (int r = 0; r < reads; r++) {
            // A key's requests lie between other keys' within the read.
            for (int i = 0; i < per_read; i++)
                for (int k = 0; k < keys; k++) {
                    int seq = r * per_read + i;
                    EXPECT_EQ(post(k * 1000 + seq, unsigned(k) * 2654435761u), 1);
                    posted++;
                }
            if (r == 0) {
                EXPECT_EQ(cc_lane_owed(cc), posted) << "owed counts every lane";
            }
            // The last read is not released: the stop hands it over.
            if (r < reads - 1) cc_lane_release(cc);
        }
        cc_lane_close(cc);
        EXPECT_EQ(cc_lane_owed(cc), 0);
    });
    reader.join();
    cc_lane_set_count(0);
    std::vector<int> got = order();
    ASSERT_EQ(int(got.size()), posted);
    for (const std::vector<int> &v : {got, answers()}) {
        std::vector<int> next(keys, 0);
        for (int n : v) {
            int k = n / 1000;
            ASSERT_TRUE(k >= 0 && k < keys) << n;
            EXPECT_EQ(n % 1000, next[k]) << "key " << k << " out of the order read";
            next[k] = n % 1000 + 1;
        }
        for (int k = 0; k < keys; k++) EXPECT_EQ(next[k], reads * per_read) << "key " << k;
    }
    std::set<std::thread::id> lanes;
    {
        std::lock_guard<std::mutex> g(s.m);
        lanes.insert(s.taken_by.begin(), s.taken_by.end());
    }
    EXPECT_TRUE(s.off_reader);
    EXPECT_TRUE(s.on_lane);
    EXPECT_EQ(lanes.size(), width) << "every lane took some keys";
}

// A request handed over as an object the reader made: taken in in the order read among byte
// requests of the same key, and freed once, after it was taken in, also when the stop hands
// it over; an object no lane took stays the caller's.
struct Made {
    int n = 0;
    bool taken = false;
    int freed = 0;
};

void take_made(connectorthread_t *ct, void *obj) {
    auto *m = static_cast<Made *>(obj);
    m->taken = true;
    take(ct, &m->n, sizeof m->n);
}

void free_made(void *obj) {
    auto *m = static_cast<Made *>(obj);
    EXPECT_TRUE(m->taken) << m->n << " freed before it was taken in";
    m->freed++;
}

TEST_F(Lane, ObjectsKeepTheOrderReadAndAreFreedOnceAfterTheyAreTakenIn) {
    std::vector<Made> made(61);
    for (int i = 0; i <= 60; i++) made[i].n = i;
    std::thread reader([&] {
        s.reader = std::this_thread::get_id();
        EXPECT_EQ(cc_lane_post_obj(cc, take_made, &made[0], free_made, 0), 0) << "no lane";
        cc_lane_open(cc);
        for (int i = 1; i <= 60; i++) {
            // Every third request is bytes, the others objects.
            if (i % 3 == 0)
                EXPECT_EQ(post(i), 1);
            else
                EXPECT_EQ(cc_lane_post_obj(cc, take_made, &made[i], free_made, 0), 1);
            if (i % 25 == 0) cc_lane_release(cc);
        }
        cc_lane_close(cc);  // the last requests are handed over by the stop
        EXPECT_EQ(cc_lane_post_obj(cc, take_made, &made[0], free_made, 0), 0) << "closed";
    });
    reader.join();
    EXPECT_EQ(order(), upto(60));
    EXPECT_EQ(answers(), upto(60));
    EXPECT_TRUE(s.off_reader);
    EXPECT_TRUE(s.on_lane);
    EXPECT_EQ(made[0].freed, 0);
    EXPECT_FALSE(made[0].taken);
    for (int i = 1; i <= 60; i++) EXPECT_EQ(made[i].freed, i % 3 == 0 ? 0 : 1) << i;
}

}  // namespace
