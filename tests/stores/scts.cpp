// Service-centre time stamps: unique per destination, increasing through bursts, and
// trimmed two seconds after their stamp by the settable clock.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>
#include <set>

#include "foundation/vbuf.h"
#include "services/kuvd.h"
#include "stores/scts.h"
#include "support/fakeclock.h"
#include "support/lists.h"

namespace {

class SctsTest : public ::testing::Test {
   protected:
    void SetUp() override {
        kuvtest::register_list_types();
        scts_db_setbackend(BACKEND_LEVELDB);
        ASSERT_EQ(scts_db_init(), 0);
        ASSERT_EQ(scts_db_init(), 0);  // a second call changes nothing
    }
    void TearDown() override { scts_db_shutdown(); }

    time_t stamp(const char *dest, time_t t) {
        vbuf_t *v = vbuf_createbuf(dest);
        time_t r = scts_db_for(v, t);
        vbuf_destroy(v);
        return r;
    }
};

TEST_F(SctsTest, OneDestinationGetsIncreasingStamps) {
    EXPECT_EQ(stamp("4670001", 1000), 1000);
    EXPECT_EQ(stamp("4670001", 1000), 1001);
    EXPECT_EQ(stamp("4670001", 1000), 1002);
    EXPECT_EQ(stamp("4670001", 1001), 1003);
    EXPECT_EQ(stamp("4670002", 1000), 1000);
    EXPECT_EQ(stamp("4670003", 1000), 1000);
    EXPECT_EQ(stamp("4670001", 1010), 1010);
}

TEST_F(SctsTest, TrimmingFollowsTheClock) {
    kuvtest::FakeClock clock(1000);
    EXPECT_EQ(stamp("a", 1000), 1000);
    for (int i = 0; i < 5; i++) stamp("burst", 1000);  // runs ahead to 1004

    clock.set(1001);
    scts_db_trim();
    EXPECT_EQ(stamp("a", 1001), 1001);  // kept: moved on from 1000

    clock.set(1003);
    scts_db_trim();  // "a" at 1001 is two seconds old: gone
    EXPECT_EQ(stamp("a", 1003), 1003);
    EXPECT_EQ(stamp("burst", 1003), 1005);  // still ahead of the clock, so kept

    clock.set(1010);
    scts_db_trim();
    EXPECT_EQ(stamp("burst", 1010), 1010);
    scts_db_trim();
}

TEST_F(SctsTest, ConcurrentSubmissionsNeverShareAStamp) {
    std::vector<std::thread> threads;
    std::vector<std::vector<time_t>> got(4);
    for (int t = 0; t < 4; t++)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; i++) got[t].push_back(stamp("same", 5000));
        });
    for (auto &th : threads) th.join();
    std::set<time_t> all;
    for (auto &g : got) all.insert(g.begin(), g.end());
    EXPECT_EQ(all.size(), 800u);
    EXPECT_EQ(*all.begin(), 5000);
    EXPECT_EQ(*all.rbegin(), 5799);
}

TEST(SctsBackend, UnsupportedBackendKeepsTheStore) {
    kuvtest::register_list_types();
    scts_db_setbackend(BACKEND_SERVICE);  // logged, nothing changes
    ASSERT_EQ(scts_db_init(), 0);
    vbuf_t *v = vbuf_createbuf("x");
    EXPECT_EQ(scts_db_for(v, 7), 7);
    EXPECT_EQ(scts_db_for(v, 7), 8);
    scts_db_clear();
    vbuf_destroy(v);
    scts_db_shutdown();
}

}  // namespace
