// Throughput pacing and transaction counters: how long a pacer holds each message, the warning
// about sustained holding and its reset, and the per-minute history behind the averages.
#include <gtest/gtest.h>
#include <sys/time.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "connectors/connector-pacing.h"
#include "foundation/dynconf3.h"
#include "support/logcapture.h"
#include "support/testdir.h"

namespace {

// Waits a pacer imposes on messages offered at the given offsets (milliseconds) from t0.
std::vector<int> waits(int rate, const std::vector<int> &offsets) {
    throttle1_t *p = throttle1_create(rate);
    std::vector<int> out;
    for (int ms : offsets) {
        struct timeval now {
            1000000 + ms / 1000, (ms % 1000) * 1000
        };
        out.push_back(throttle1_pause_required(p, &now));
    }
    throttle1_free(p);
    return out;
}

TEST(Pacing, WaitsOfOnePacer) {
    EXPECT_EQ(waits(1, {0, 0, 0}), (std::vector<int>{0, 1000, 2000}));
    EXPECT_EQ(waits(5, {0, 0, 0, 0, 0, 0, 0}), (std::vector<int>{0, 0, 0, 0, 0, 1000, 1000}));
    EXPECT_EQ(waits(0, {0, 0, 500, 5000, 9000}), (std::vector<int>{0, 2000, 3500, 1000, 0}));
    EXPECT_EQ(waits(1, {0, 250, 1500}), (std::vector<int>{0, 750, 500}));
    for (int rate : {2000, 5000, -1, -7}) EXPECT_EQ(throttle1_create(rate), nullptr) << rate;
}

TEST(Pacing, SpeedsAndUpdates) {
    EXPECT_EQ(throttle_create(-1, -1), nullptr);
    throttle_t *t = throttle_create(0, 2000);
    EXPECT_EQ(throttle_getspeed(t, THROTTLETYPE_RECEIVE), 1);
    EXPECT_EQ(throttle_getspeed(t, THROTTLETYPE_SEND), -1);
    EXPECT_EQ(throttle_getspeed(nullptr, THROTTLETYPE_SEND), -1);
    EXPECT_EQ(throttle_update(t, 1, 7), t);
    EXPECT_EQ(throttle_getspeed(t, THROTTLETYPE_RECEIVE), 1);
    EXPECT_EQ(throttle_getspeed(t, THROTTLETYPE_SEND), 7);
    EXPECT_EQ(throttle_update(t, -1, 7), t);
    EXPECT_EQ(throttle_getspeed(t, THROTTLETYPE_RECEIVE), -1);
    throttle_setspeed2(t, 3, -1);
    EXPECT_EQ(throttle_getspeed(t, THROTTLETYPE_RECEIVE), 3);
    EXPECT_EQ(throttle_getspeed(t, THROTTLETYPE_SEND), 7);
    throttle_destroy(t);
    t = throttle_setspeed(nullptr, THROTTLETYPE_SEND, 4);
    EXPECT_EQ(throttle_getspeed(t, THROTTLETYPE_SEND), 4);
    throttle_destroy(t);
    throttle_destroy(nullptr);
}

// The same rate again keeps the pacer's history: a message right after the update still waits.
TEST(Pacing, SameRateKeepsHistoryAnotherReplacesIt) {
    throttle_t *t = throttle_create(-1, 1);
    auto held = [&] {
        auto start = std::chrono::steady_clock::now();
        throttle_control(t, THROTTLETYPE_SEND, "c");
        return std::chrono::steady_clock::now() - start;
    };
    held();
    throttle_update(t, -1, 1);
    EXPECT_GE(held(), std::chrono::milliseconds(900));
    throttle_update(t, -1, 50);
    EXPECT_LT(held(), std::chrono::milliseconds(900));
    throttle_destroy(t);
}

TEST(Pacing, SustainedThrottlingIsWarnedOnceAndItsEndReported) {
    kuvtest::TestDir dir;
    kuvtest::LogCapture log;
    dynconf3_init();
    dir.write("server.cfg", "THROTTLE_WARNING_LIMIT=1\n");
    dynconf3_t *dc = dynconf3_new();
    ASSERT_NE(dc, nullptr);
    dynconf3_use(dc);
    // One a second, so that every message after the first is held: at a higher rate the
    // second message of each period passes without a wait once the first one's wait has
    // used up the period, and whether it does depends on how late that wait's sleep ends,
    // which ends the run before the warning under load.
    throttle_t *t = throttle_create(-1, 1);
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 4; i++) throttle_control(t, THROTTLETYPE_SEND, "smsc");
    // Four messages at one a second: the last passes no earlier than three seconds in.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2900));
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    throttle_control(t, THROTTLETYPE_SEND, "smsc");
    int warned = 0, reset = 0;
    for (auto &m : log.messages()) {
        if (m.find("sustained (>1 secs) throttling active (type=connector:smsc)") !=
            std::string::npos)
            warned++;
        if (m.find("sustained throttling reset (type=connector:smsc), active for") !=
            std::string::npos)
            reset++;
    }
    EXPECT_EQ(warned, 1);
    EXPECT_EQ(reset, 1);
    EXPECT_TRUE(log.contains("messages"));
    throttle_destroy(t);
    dynconf3_destroy();
}

TEST(Pacing, ThreadsSharingAThrottlePassOneAtATime) {
    throttle_t *t = throttle_create(5, -1);
    auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    for (int i = 0; i < 3; i++)
        threads.emplace_back([t] {
            for (int j = 0; j < 4; j++) throttle_control(t, THROTTLETYPE_RECEIVE, "in");
        });
    for (auto &th : threads) th.join();
    // Twelve messages at five a second: two full periods of holding at least.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1900));
    throttle_destroy(t);
}

TEST(QStats, IdleMinutesMoveTheHistory) {
    qstats_t *s = qstats_create();
    time_t t0 = 5000;
    qstats_inc2(s, 120, t0);  // first minute
    qstats_inc(s, t0 + 61);   // closes it
    qstats_inc2(s, 59, t0 + 70);
    int cur = 0, past[15];
    qstats_get(s, &cur, past, nullptr);
    EXPECT_EQ(cur, 60);
    EXPECT_EQ(past[0], 120);
    // Three idle minutes, then the next count closes the minute: two skipped ones read 0.
    qstats_inc(s, t0 + 61 + 3 * 60 + 5);
    qstats_get(s, &cur, past, nullptr);
    EXPECT_EQ(cur, 1);
    EXPECT_EQ(past[0], 60);
    EXPECT_EQ(past[1], 0);
    EXPECT_EQ(past[2], 0);
    EXPECT_EQ(past[3], 120);
    // Right after the close the 1-minute value is the current count divided by 1.
    EXPECT_DOUBLE_EQ(qstats_calc_average(s, DURATION_1MIN, t0 + 61 + 3 * 60 + 5), 1.0);
    qstats_free(s);
}

TEST(QStats, SmoothedAverages) {
    qstats_t *s = qstats_create();
    time_t t0 = 100;
    // Five minutes of 600 transactions each, then 300 in 30 s of the current minute.
    for (int m = 0; m < 5; m++) qstats_inc2(s, 600, t0 + m * 61);
    qstats_check(s, t0 + 5 * 61);
    time_t now = t0 + 5 * 61;
    qstats_inc2(s, 300, now);
    double x5 = 0.630957344480193;
    // Levels: ntrans[3] exact, ntrans[0..2] as whole per-second rates, current rate whole.
    double v = 10.0;
    for (int i = 0; i < 3; i++) v = v * x5 + 10.0 * (1 - x5);
    v = v * x5 + 300.0 * (1 - x5);  // t counts as 1 at the minute's first second
    EXPECT_NEAR(qstats_calc_average(s, DURATION_5MIN, now), v, 1e-9);
    EXPECT_NEAR(qstats_calc_average(s, DURATION_1MIN, now + 30), 10.0, 1e-9);
    EXPECT_EQ(qstats_calc_average(nullptr, DURATION_1MIN, now), 0.0);
    qstats_free(s);
}

// What the status columns show under steady traffic: at a whole number of messages a second
// all three agree with it (a few per cent high: a minute holds the second it began in as well);
// under one a second the smoothed two keep only the oldest minute's share, since every newer
// minute enters rounded down to whole messages a second.
TEST(QStats, SteadyTrafficAsTheStatusColumnsShowIt) {
    struct Case {
        int every;  // a message every this many seconds, 30 at once when 0
        double one, five, fifteen;
    } cases[] = {
        {0, 30.0, 30.0, 30.0},
        {2, 0.5, 0.5 * pow(10.0, -4.0 / 5), 0.5 * pow(10.0, -14.0 / 15)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.every);
        qstats_t *s = qstats_create();
        time_t t0 = 1000, now = t0;
        for (; now < t0 + 20 * 60; now++) {
            if (c.every == 0)
                qstats_inc2(s, 30, now);
            else if ((now - t0) % c.every == 0)
                qstats_inc(s, now);
        }
        // Read halfway through a minute, as an operator's look would come.
        time_t start = 0;
        qstats_get(s, nullptr, nullptr, &start);
        while (now - start < 30) {
            if (c.every == 0 || (now - t0) % c.every == 0) qstats_inc2(s, c.every ? 1 : 30, now);
            now++;
        }
        now--;
        EXPECT_NEAR(qstats_calc_average(s, DURATION_1MIN, now), c.one, c.one * 0.05);
        EXPECT_NEAR(qstats_calc_average(s, DURATION_5MIN, now), c.five, c.five * 0.05);
        EXPECT_NEAR(qstats_calc_average(s, DURATION_15MIN, now), c.fifteen, c.fifteen * 0.05);
        qstats_free(s);
    }
}

// Counts added from many threads at once are all there: within one minute, and when the
// minute turns while others add (every count lands in exactly one minute).
TEST(QStats, CountsFromManyThreadsSumExactly) {
    struct Case {
        const char *what;
        time_t first, last;  // each thread's adds run through these seconds in turn
    } cases[] = {{"one minute", 1000, 1030}, {"minutes turn", 1000, 1000 + 4 * 61}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        qstats_t *s = qstats_create();
        const int nthreads = 8, adds = 20000;
        std::vector<std::thread> threads;
        for (int t = 0; t < nthreads; t++)
            threads.emplace_back([&, t] {
                for (int i = 0; i < adds; i++) {
                    time_t now = c.first + (c.last - c.first) * i / adds;
                    qstats_inc2(s, 1 + (t + i) % 3, now);
                }
            });
        for (auto &th : threads) th.join();
        long want = 0;
        for (int t = 0; t < nthreads; t++)
            for (int i = 0; i < adds; i++) want += 1 + (t + i) % 3;
        int cur = 0, past[15];
        qstats_get(s, &cur, past, nullptr);
        long got = cur;
        for (int i = 0; i < 15; i++) got += past[i];
        EXPECT_EQ(got, want);
        if (c.last - c.first <= 60) {
            EXPECT_EQ(cur, want);
        }
        qstats_free(s);
    }
}

}  // namespace
