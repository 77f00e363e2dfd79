/*
 * Drives three log reducers with a fake clock: repeated messages summarised per time window, a
 * progress counter that reports at intervals, and profiling lines for operations that reach a
 * threshold. A test logs an entry, advances the clock, then flushes or logs again, and compares
 * the text and flags of the captured lines. Log levels, the table of repeated texts and the
 * profiling switches are shared by the whole process, so the fixture resets the first two and the
 * profiling tests switch profiling off at their end.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "connectors/connector-types.h"
#include "foundation/log.h"
#include "foundation/periodic.h"
#include "support/fakeclock.h"
#include "support/logcapture.h"

namespace {

class Periodic : public ::testing::Test {
   protected:
    void SetUp() override {
        // First occurrences are written at DEBUG, so a higher global level would hide them from
        // the capture.
        log_setlevels_values(0, XLOG_DEBUG, -1, -1, -1);
        periodic_init();
        cap_.clear();
    }
    void TearDown() override {
        // Clearing writes summaries still pending; the capture is a member, so it still exists at
        // this point.
        periodic_clear();
        vbuf_destroy(text_);
    }
    // The level's facility is kept in the written lines but its severity is not: a first line is
    // DEBUG and a summary INFO.
    void occur(int level = 0) { periodic_entry(nullptr, level, text_); }
    std::vector<std::string> msgs() const { return cap_.messages(); }

    kuvtest::FakeClock clock_;
    kuvtest::LogCapture cap_;
    vbuf_t *text_ = vbuf_createbuf("dns_lookup: no address for `mx.example.org'");
};

TEST_F(Periodic, FirstOccurrenceIsLoggedThenSummarisedPerWindow) {
    occur();
    ASSERT_EQ(msgs().size(), 1u);
    EXPECT_EQ(msgs()[0], "dns_lookup: no address for `mx.example.org'\n");
    EXPECT_EQ(cap_.lines()[0].flags, XLOG_DEBUG);
    // Occurrences at 2, 4 and 6 seconds: all inside the first 10 second window, so these flushes
    // write nothing.
    for (int i = 0; i < 3; i++) {
        clock_.advance(2);
        occur();
        periodic_flush();
    }
    EXPECT_EQ(msgs().size(), 1u);
    clock_.advance(4);  // 10 seconds after the first
    periodic_flush();
    // The first occurrence had its own line, so the summary counts only the three that followed.
    ASSERT_EQ(msgs().size(), 2u);
    EXPECT_EQ(msgs()[1],
              "dns_lookup: no address for `mx.example.org', 3 more times during the past 10 "
              "seconds\n");
    EXPECT_EQ(cap_.lines()[1].flags, XLOG_INFO);
    // Quiet windows write nothing.
    for (int i = 0; i < 30; i++) {
        clock_.advance(1);
        periodic_flush();
    }
    EXPECT_EQ(msgs().size(), 2u);
}

TEST_F(Periodic, SingleOccurrenceInAWindowWritesNothing) {
    occur();
    for (int i = 0; i < 60; i++) {
        clock_.advance(1);
        periodic_flush();
    }
    // The text is still remembered after 60 quiet seconds, so this is not a first occurrence, and
    // alone in its window it earns no summary either.
    occur();
    for (int i = 0; i < 30; i++) {
        clock_.advance(1);
        periodic_flush();
    }
    EXPECT_EQ(msgs().size(), 1u);
}

// Texts that name ids or peers are many: one quiet for an hour is forgotten, so the table
// does not grow for ever, and its next occurrence is logged as a first one.
TEST_F(Periodic, ATextQuietForAnHourIsForgottenAndLoggedAgain) {
    occur();
    // 370 steps of 10 seconds make 3700 seconds, 100 past the hour.
    for (int i = 0; i < 3700; i += 10) {
        clock_.advance(10);
        periodic_flush();
    }
    occur();
    ASSERT_EQ(msgs().size(), 2u);
    EXPECT_EQ(msgs()[1], msgs()[0]);
}

TEST_F(Periodic, WindowsDoubleWhileTheMessageKeepsComing) {
    occur();
    // Two occurrences per window, the second one ending it.
    int window = 10;
    std::vector<std::string> want;
    for (int i = 0; i < 6; i++) {
        // For the 10 second window the occurrences fall at 5 and 10 seconds. No flush is called
        // here: the entry that reaches the window's end writes the summary itself and is counted
        // in it.
        clock_.advance(window / 2);
        occur();
        clock_.advance(window - window / 2);
        occur();
        // Spans above 120 seconds are given in whole minutes, rounded down: 80 stays "80 seconds",
        // 160 becomes "2 minutes".
        std::string span = window > 120 ? std::to_string(window / 60) + " minutes"
                                        : std::to_string(window) + " seconds";
        want.push_back(
            "dns_lookup: no address for `mx.example.org', 2 more times during the past " + span +
            "\n");
        window *= 2;
    }
    auto got = msgs();
    // One first line and six summaries, for windows of 10, 20, 40, 80, 160 and 320 seconds.
    ASSERT_EQ(got.size(), 7u);
    got.erase(got.begin());
    EXPECT_EQ(got, want);
    // 320 seconds read as 5 minutes.
    EXPECT_NE(want.back().find("past 5 minutes"), std::string::npos);
}

TEST_F(Periodic, ClearWritesPendingSummariesInTheMessagesFacility) {
    occur(XLOG_FAC_DLR | XLOG_WARNING);
    occur(XLOG_FAC_DLR | XLOG_WARNING);
    occur(XLOG_FAC_DLR | XLOG_WARNING);
    clock_.advance(1);
    // Only 1 second has passed, but the summary names the full 10 second window, not the time
    // elapsed.
    periodic_clear();
    auto lines = cap_.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].flags, XLOG_FAC_DLR | XLOG_DEBUG);
    EXPECT_EQ(lines[1].flags, XLOG_FAC_DLR | XLOG_INFO);
    EXPECT_EQ(lines[1].msg,
              "dns_lookup: no address for `mx.example.org', 2 more times during the past 10 "
              "seconds\n");
}

TEST_F(Periodic, DistinctTextsAreCountedApart) {
    vbuf_t *other = vbuf_createbuf("tls: handshake failed");
    occur();
    periodic_entry(nullptr, 0, other);
    periodic_entry(nullptr, 0, other);
    // Back to the first text after another came between: counts are kept per text, not for the
    // latest one only, so this is a repeat and writes nothing.
    occur();
    EXPECT_EQ(msgs().size(), 2u);
    vbuf_destroy(other);
}

TEST_F(Periodic, FirstLineOfAnInstanceFollowsTheConnectorsLevel) {
    log_setlevels_values(0, XLOG_INFO, -1, -1, -1);
    cap_.clear();
    occur();  // no instance: the global level (INFO) drops the DEBUG line
    EXPECT_TRUE(msgs().empty());
    // With an instance the connector's own level decides (the stand-in admits every line).
    connectorchild_t cc{};
    // A text not used before, so that the entry is a first occurrence.
    vbuf_t *text = vbuf_createbuf("smpp_bind: login refused for `alice'");
    periodic_entry(&cc, 0, text);
    auto lines = cap_.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].flags, XLOG_DEBUG);
    EXPECT_EQ(lines[0].msg, "smpp_bind: login refused for `alice'\n");
    vbuf_destroy(text);
}

TEST_F(Periodic, AWarningIsWrittenOnceAtItsLevelAndItsRepeatsSummarisedUnderItsKey) {
    // At this level an INFO summary would be dropped, so seeing two lines also proves that the
    // summary keeps the WARNING level.
    log_setlevels_values(0, XLOG_WARNING, -1, -1, -1);
    cap_.clear();
    const char *key = "smpp_hex_to_decimal: (out,0) cannot hex decode ids that are too long";
    periodic_entry_at(XLOG_WARNING, key, "smpp_hex_to_decimal: (out,0) cannot hex decode `a-1'");
    for (int i = 0; i < 3; i++) {
        clock_.advance(2);
        // The text differs from the first one, but the same key makes it a repeat.
        periodic_entry_at(XLOG_WARNING, key, "smpp_hex_to_decimal: (out,0) cannot hex decode `b'");
        periodic_flush();
    }
    // 3 times 2 plus 5 is 11 seconds, just past the window; the summary still says 10.
    clock_.advance(5);
    periodic_flush();
    auto lines = cap_.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].flags, XLOG_WARNING);
    EXPECT_EQ(lines[0].msg, "smpp_hex_to_decimal: (out,0) cannot hex decode `a-1'\n");
    EXPECT_EQ(lines[1].flags, XLOG_WARNING);
    // The summary is built from the key, as the repeats may each have had another text.
    EXPECT_EQ(lines[1].msg, std::string(key) + ", 3 more times during the past 10 seconds\n");
}

TEST(ProgressCounter, ReportsFirstThenEveryFiveSecondsThenTheTotal) {
    kuvtest::FakeClock clock;
    kuvtest::LogCapture cap;
    // Calls come at seconds 0 to 11; those at 0, 5 and 10 are written, as counters 1, 6 and 11.
    for (int i = 0; i < 12; i++) {
        periodic_log("queues_load: loading", nullptr);
        clock.advance(1);
    }
    // A null title ends the count and is itself counted, which makes 13 from 12 calls.
    periodic_log(nullptr, nullptr);
    std::vector<std::string> want = {
        "queues_load: loading, counter 1\n",
        "queues_load: loading, counter 6\n",
        "queues_load: loading, counter 11\n",
        "queues_load: loading, counter 13\n",
    };
    EXPECT_EQ(cap.messages(), want);

    cap.clear();
    periodic_log("dlr_load", " (tc)");
    // This call ends dlr_load: it counts as its second and lends it the suffix " (ldb)". The count
    // for kws_load starts at zero after that, so the null call below makes it 1.
    periodic_log("kws_load", " (ldb)");
    periodic_log(nullptr, nullptr);
    // The ending call above was the last line, so the new title's first call (within 4 s of
    // it) writes nothing; the next title ends that count.
    want = {"dlr_load (ldb), counter 2\n", "kws_load, counter 1\n"};
    EXPECT_EQ(cap.messages(), want);
}

TEST(Profiling, WritesOperationsThatReachTheThreshold) {
    kuvtest::FakeClock clock;
    kuvtest::LogCapture cap;
    profiling_threshold = 0.5f;
    profiling_enabled = 1;
    vbuf_t *op = vbuf_createbuf("fetch from pool db.main");

    profiling_t p;
    profiling_init(&p);
    profiling_start(&p);
    // Exactly the threshold of 0.5 seconds, which is enough to be written.
    clock.advance(0, 500000000);
    profiling_complete(&p, op);
    profiling_start(&p);
    // One microsecond short of the threshold: no line.
    clock.advance(0, 499999000);
    profiling_complete(&p, op);
    profiling_start(&p);
    clock.advance(2, 3000);
    // A null operation leaves the name in the line empty.
    profiling_complete(&p, nullptr);
    profiling_release(&p);
    auto lines = cap.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].msg, "spent 0.500000s on: fetch from pool db.main\n");
    EXPECT_EQ(lines[0].flags, XLOG_FAC_PROFILING | XLOG_DEBUG);
    EXPECT_EQ(lines[1].msg, "spent 2.000003s on: \n");

    // Switched off (PROFILING_THRESHOLD unset with LOGLEVEL 4): nothing.
    cap.clear();
    profiling_threshold = -1.0f;
    profiling_enabled = 0;
    profiling_start(&p);
    clock.advance(5);
    profiling_complete(&p, op);
    profiling_complete(nullptr, op);
    EXPECT_TRUE(cap.lines().empty());
    vbuf_destroy(op);
}

// The line of one operation a driver read: what it was, the instance and the message id,
// which the CIMD2 and OIS drivers name before the instance and SMPP and UCP after it.
TEST(Profiling, AnOperationsLineNamesTheInstanceAndTheMessage) {
    struct Case {
        const char *what;
        const char *id;
        // Nonzero puts "with message" and the id before "on" and the instance, zero after it. An
        // empty id leaves that part out either way.
        int id_before_where;
        const char *want;
    };
    const Case cases[] = {
        {"operation LOGIN for alice", "", 1, "operation LOGIN for alice on (c1,0)"},
        {"operation SUBMIT", "42", 1, "operation SUBMIT with message 42 on (c1,0)"},
        {"incoming submit_sm (0x00000004)", "", 0, "incoming submit_sm (0x00000004) on (c1,0)"},
        {"incoming 51_RESP", "7a", 0, "incoming 51_RESP on (c1,0) with message 7a"},
        {"", "", 0, " on (c1,0)"},
    };
    kuvtest::FakeClock clock;
    kuvtest::LogCapture cap;
    // With a threshold of zero no operation is too short to be reported.
    profiling_threshold = 0.0f;
    profiling_enabled = 1;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.want);
        cap.clear();
        vbuf_t *what = vbuf_createbuf(c.what);
        vbuf_t *id = vbuf_createbuf(c.id);
        profiling_t p;
        profiling_init(&p);
        profiling_start(&p);
        clock.advance(1, 250000000);
        profiling_complete_op(&p, what, "(c1,0)", id, c.id_before_where);
        profiling_release(&p);
        auto lines = cap.lines();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].msg, std::string("spent 1.250000s on: ") + c.want + "\n");
        vbuf_destroy(what);
        vbuf_destroy(id);
    }
    // No id at all reads as an empty one.
    cap.clear();
    vbuf_t *what = vbuf_createbuf("operation ALIVE");
    profiling_t p;
    profiling_init(&p);
    profiling_start(&p);
    clock.advance(1);
    profiling_complete_op(&p, what, "(c1,0)", nullptr, 1);
    ASSERT_EQ(cap.lines().size(), 1u);
    EXPECT_EQ(cap.lines()[0].msg, "spent 1.000000s on: operation ALIVE on (c1,0)\n");
    vbuf_destroy(what);
    profiling_threshold = -1.0f;
    profiling_enabled = 0;
}

}  // namespace
