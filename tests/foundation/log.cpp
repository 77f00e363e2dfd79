/*
 * Checks the log layer's line format, level filtering, capture for reloads, escaping and echo by
 * writing lines and comparing what a recorder behind the writer received. Most tests share a
 * fixture that freezes the clock and puts the four thresholds at 4, so a whole line, prefix
 * included, can be compared as a string. The thresholds and switches are process-wide globals: the
 * fixture resets some of them, and a test that turns on profiling_enabled or logstdout puts it
 * back itself. The last test runs without the fixture because it needs the log layer closed.
 */
#include "foundation/log.h"

#include <gtest/gtest.h>

#include <pthread.h>
#include <stdlib.h>
#include <string.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "foundation/pbuf.h"
#include "foundation/util.h"
#include "foundation/vbuf.h"
#include "foundation/version.h"
#include "services/plugin.h"
#include "support/fakeclock.h"
#include "support/logcapture.h"

namespace {

// The calling thread's handle as the prefix shows it: its bytes in memory order.
std::string tid_of(pthread_t t) {
    // Copying the raw bytes avoids any assumption about what kind of type pthread_t is. On a
    // little-endian machine the low byte comes first: an 8-byte handle 0x00007F12A0B0C6C0 gives
    // |C0C6B0A0127F0000| and a blank.
    unsigned char b[sizeof t];
    memcpy(b, &t, sizeof t);
    std::string s = "|";
    // Room for two digits and the terminating NUL. %02X keeps a leading zero, so byte 0x0A gives
    // 0A and each byte takes exactly two characters.
    char hex[3];
    for (unsigned char c : b) {
        snprintf(hex, sizeof hex, "%02X", c);
        s += hex;
    }
    return s + "| ";
}

std::string tid() {
    return tid_of(pthread_self());
}

// The time part of the prefix for the instant SetUp sets, with the blank that follows it. The
// clock's 345678123 nanoseconds show as 345678 microseconds; the last 123 is below the printed
// precision.
const std::string T = "2024-03-05 07:08:09.345678 ";

// The members exist before SetUp runs and are destroyed after TearDown, in reverse order of
// declaration, so the capture goes away while the fake clock is still in place.
class Log : public ::testing::Test {
   protected:
    void SetUp() override {
        // timegm reads the fields below as UTC, and the prefix shows the same hour only if the
        // local zone is UTC too. tzset makes the C library take up the changed variable.
        setenv("TZ", "UTC", 1);
        tzset();
        struct tm tm = {};
        // tm_year counts from 1900 and tm_mon from 0, so 124 and 2 mean March 2024.
        tm.tm_year = 124;
        tm.tm_mon = 2;
        tm.tm_mday = 5;
        tm.tm_hour = 7;
        tm.tm_min = 8;
        tm.tm_sec = 9;
        clock_.set(timegm(&tm), 345678123);
        // Level 4 is INFO: levels 0 to 4 pass and DEBUG (5) and DEBUG2 (6) are dropped. Setting
        // all four here means no test inherits a threshold changed by the one before.
        xloglevel = cc_loglevel = dlr_loglevel = sat_loglevel = 4;
    }
    void TearDown() override {
        // Both settings outlive the fixture object. A test that left the year off or an offset in
        // force would change the expected time in the tests after it, and TearDown runs even when
        // an ASSERT ended the test early.
        log_set_logyear(1);
        set_time_offset(0);
    }
    kuvtest::FakeClock clock_;
    kuvtest::LogCapture cap_;
};

TEST_F(Log, GeneralLineCarriesTimeThreadAndPaddedLevel) {
    xlog(XLOG_INFO, "%s: hello %d\n", "myfunc", 42);
    auto lines = cap_.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].text, T + tid() + "INFO     myfunc: hello 42\n");
    // text is the whole line as written, msg the part after the prefix. XLOG_INFO alone carries no
    // facility bits, and this call has no name to pass, so name is empty.
    EXPECT_EQ(lines[0].msg, "myfunc: hello 42\n");
    EXPECT_EQ(lines[0].flags, XLOG_INFO);
    EXPECT_EQ(lines[0].name, "");
}

// The prefix of every facility: thread id and level name where the facility has them.
TEST_F(Log, PrefixByFacility) {
    xloglevel = 6;
    // flags holds the facility in the high four bits and the level in the low four. The row {0x40
    // | 1, false, true} therefore expects the time, no thread id, and then the name of level 1,
    // "CRITICAL ".
    struct {
        int flags;
        bool tid, level;
    } cases[] = {
        {0x00 | 0, true, true},  {0x20 | 2, true, false}, {0x40 | 1, false, true},
        {0x50 | 4, false, true}, {0x60 | 5, true, true},  {0x70 | 4, true, false},
        {0x80 | 3, true, true},  {0x90 | 0, true, false}, {0xa0 | 0, true, false},
        {0xb0 | 4, true, true},  {0xb0 | 6, true, true},  {0xc0 | 0, true, false},
        {0xd0 | 4, true, false},
    };
    for (const auto &c : cases) {
        cap_.clear();
        xlog(c.flags, "f: m\n");
        auto lines = cap_.lines();
        ASSERT_EQ(lines.size(), 1u) << std::hex << c.flags;
        std::string want =
            T + (c.tid ? tid() : "") + (c.level ? levelnames[XLOG_LEVEL(c.flags)] : "") + "f: m\n";
        EXPECT_EQ(lines[0].text, want) << std::hex << c.flags;
        EXPECT_EQ(lines[0].flags, c.flags);
    }
}

TEST_F(Log, LevelNamesArePaddedToNine) {
    // The index is the level, and a lower number is more severe. CRITICAL is the longest name with
    // eight letters, so a width of nine leaves at least one blank before the message.
    const char *want[] = {"FATAL    ", "CRITICAL ", "ERROR    ", "WARNING  ",
                          "INFO     ", "DEBUG    ", "DEBUG2   "};
    xloglevel = 6;
    for (int level = 0; level <= 6; level++) {
        EXPECT_EQ(strlen(levelnames[level]), 9u);
        EXPECT_STREQ(levelnames[level], want[level]);
        cap_.clear();
        xlog(level, "x\n");
        ASSERT_EQ(cap_.lines().size(), 1u);
        EXPECT_EQ(cap_.lines()[0].text, T + tid() + want[level] + "x\n");
    }
}

TEST_F(Log, OtherThreadsShowTheirOwnHandle) {
    // Built inside the thread, because tid() describes whichever thread calls it. The join makes
    // the string complete before it is compared here.
    std::string want;
    std::thread t([&] {
        want = T + tid() + "ERROR    " + "t: x\n";
        xlog(XLOG_ERROR, "t: x\n");
    });
    t.join();
    auto lines = cap_.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].text, want);
    // Here tid() runs in the main thread, so this fails if the prefix showed the handle of the
    // thread that reads the lines instead of the one that wrote them.
    EXPECT_NE(lines[0].text, T + tid() + "ERROR    " + "t: x\n");
}

TEST_F(Log, TimeWithoutYearAndWithOffset) {
    struct tm tm = {};
    tm.tm_year = 125;
    tm.tm_mon = 0;
    tm.tm_mday = 5;
    tm.tm_hour = 7;
    tm.tm_min = 8;
    tm.tm_sec = 9;
    clock_.set(timegm(&tm), 345678000);
    log_set_logyear(0);
    char buf[LOG_TIMEBUF_SIZE];
    time_t now = 0;
    // The result is one more than the text's length: "Jan  5 07:08:09.345678" has 22 characters
    // and gives 23. Without a year the day is padded with a blank, not a zero, so the width stays
    // the same for the 5th and the 15th.
    EXPECT_EQ(log_gettime(buf, &now), 23);
    EXPECT_STREQ(buf, "Jan  5 07:08:09.345678");
    EXPECT_EQ(now, timegm(&tm));

    tm.tm_mday = 15;
    tm.tm_mon = 11;
    clock_.set(timegm(&tm), 0);
    // The second argument may be null when only the text is wanted.
    log_gettime(buf, nullptr);
    EXPECT_STREQ(buf, "Dec 15 07:08:09.000000");

    log_set_logyear(1);
    // The offset is in seconds: 5400 moves 07:08:09 to 08:38:09. The text and the returned time
    // both include it, so they agree with each other.
    set_time_offset(90 * 60);  // TIME_OFFSET=90
    EXPECT_EQ(log_gettime(buf, &now), 27);
    EXPECT_STREQ(buf, "2025-12-15 08:38:09.000000");
    EXPECT_EQ(now, timegm(&tm) + 5400);
}

// Lines marked hidden, and the first one, must be dropped; the four others come out in call order.
// A threshold is inclusive: at xloglevel 2 an ERROR (2) passes and a WARNING (3) does not.
TEST_F(Log, LevelThresholds) {
    xlog(XLOG_DEBUG, "general debug\n");
    xlog(XLOG_FAC_DLR | XLOG_DEBUG, "dlr debug, hidden\n");
    // Only the report threshold is raised. The DLR line at level 5 now passes although xloglevel
    // is still 4, while the SAT line at the same level stays hidden behind sat_loglevel.
    dlr_loglevel = 5;
    xlog(XLOG_FAC_DLR | XLOG_DEBUG, "dlr debug\n");
    xlog(XLOG_FAC_DLR | XLOG_DEBUG2, "dlr debug2, hidden\n");
    xlog(XLOG_FAC_SAT | XLOG_DEBUG, "sat debug, hidden\n");
    sat_loglevel = 6;
    xlog(XLOG_FAC_SAT | XLOG_DEBUG2, "sat debug2\n");
    xlog(XLOG_FAC_PROFILING | XLOG_DEBUG, "profiling, hidden\n");
    // With this switch on, a profiling line passes even at level 6 while xloglevel is 4. SetUp
    // does not reset the switch, so it is cleared again below.
    profiling_enabled = 1;
    xlog(XLOG_FAC_PROFILING | XLOG_DEBUG2, "profiling\n");
    profiling_enabled = 0;
    xloglevel = 2;
    xlog(XLOG_WARNING, "warning, hidden\n");
    xlog(XLOG_ERROR, "error\n");

    auto lines = cap_.lines();
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0].text, T + tid() + "DEBUG    dlr debug\n");
    EXPECT_EQ(lines[1].text, T + tid() + "DEBUG2   sat debug2\n");
    EXPECT_EQ(lines[2].text, T + tid() + "profiling\n");
    EXPECT_EQ(lines[3].msg, "error\n");
}

// A caller that asks xlog_wanted first loses no line: for every facility, level and threshold
// a line it calls unwanted is one xlog drops.
TEST_F(Log, WantedIsNeverNoForALineXlogWrites) {
    const int facilities[] = {0,
                              XLOG_FAC_DLR,
                              XLOG_FAC_SAT,
                              XLOG_FAC_PROFILING,
                              XLOG_FAC_CONNECTOR,
                              XLOG_FAC_GROUP,
                              XLOG_FAC_THROTTLE};
    int written = 0, skipped = 0;
    // Runs through 7 general thresholds, 3 own ones (0, 3 and 6), 2 profiling states, 7 facilities
    // and 7 levels, 2058 combinations in all.
    for (int general = 0; general <= 6; general++)
        for (int own = 0; own <= 6; own += 3)
            for (int profiling = 0; profiling <= 1; profiling++)
                for (int fac : facilities)
                    for (int level = 0; level <= 6; level++) {
                        xloglevel = general;
                        dlr_loglevel = sat_loglevel = own;
                        profiling_enabled = profiling;
                        int flags = fac | level;
                        cap_.clear();
                        xlog(flags, "line\n");
                        bool wrote = !cap_.lines().empty();
                        // The check goes one way only: "not wanted" must mean that nothing was
                        // written, but xlog_wanted may say yes to a line that xlog then drops. A
                        // wrong no would lose a line, a wrong yes costs only the work of composing
                        // it.
                        if (!xlog_wanted(flags)) {
                            EXPECT_FALSE(wrote)
                                << "flags " << flags << " general " << general << " own " << own;
                            skipped++;
                        }
                        // The general threshold and the report and SAT levels are exact.
                        if (fac == 0 || fac == XLOG_FAC_DLR || fac == XLOG_FAC_SAT) {
                            EXPECT_EQ(wrote, xlog_wanted(flags) != 0) << "flags " << flags;
                        }
                        written += wrote;
                    }
    profiling_enabled = 0;
    // Guards against an empty pass: if no line was written, or xlog_wanted never said no, the
    // checks in the loop would have proved nothing.
    EXPECT_GT(written, 0);
    EXPECT_GT(skipped, 0);
}

// Plays the object with a log level of its own. Its address is what the writers are given, and
// check_connector verifies that the same pointer arrives.
int connector_level;
int check_connector(void *obj, int flags) {
    EXPECT_EQ(obj, &connector_level);
    return XLOG_LEVEL(flags) <= connector_level ? 1 : 0;
}
// Two is true but not 1, which tells a writer that compares with 1 from one that accepts any
// non-zero answer.
int answer_two(void *, int) {
    return 2;
}

TEST_F(Log, CallbackWritersUseTheObjectsLevel) {
    // Low on purpose: the DEBUG2 line below can pass only because the callback allows it, 6
    // against connector_level 6. With connector_level 3 the same callback refuses INFO, since 4 is
    // above 3.
    xloglevel = 2;
    connector_level = 6;
    xlog_cb(check_connector, &connector_level, nullptr, XLOG_DEBUG2, "cc: six\n");
    connector_level = 3;
    xlog_cb(check_connector, &connector_level, nullptr, XLOG_INFO, "cc: hidden\n");
    // Only exactly 1 admits a line.
    xlog_cb(answer_two, nullptr, nullptr, XLOG_FATAL, "cc: hidden too\n");
    // The DLR level still admits report lines the object refuses.
    dlr_loglevel = 5;
    // The callback answers 0 here, 5 against connector_level 3; the line gets through on
    // dlr_loglevel alone.
    xlog_cb(check_connector, &connector_level, nullptr, XLOG_FAC_DLR | XLOG_DEBUG, "dlr\n");
    // Without a test the global level decides.
    xlog_cb(nullptr, nullptr, nullptr, XLOG_ERROR, "no test\n");
    xlog_cb(nullptr, nullptr, nullptr, XLOG_WARNING, "no test, hidden\n");

    xlog_cb3(check_connector, &connector_level, "smsc1", nullptr, XLOG_FAC_PDU | XLOG_INFO,
             "pdu: hidden\n");
    connector_level = 4;
    xlog_cb3(check_connector, &connector_level, "smsc1", nullptr, XLOG_FAC_PDU | XLOG_INFO,
             "pdu: out\n");
    // Unlike the plain writer above, a plugin line without a test is not held to xloglevel: DEBUG2
    // passes although the threshold is 2. With a test, the answer must again be exactly 1.
    xlog_cb2(nullptr, nullptr, "myplugin", XLOG_FAC_PLUGIN | XLOG_DEBUG2, "plugin: any level\n");
    xlog_cb2(answer_two, nullptr, "myplugin", XLOG_FAC_PLUGIN | XLOG_FATAL, "hidden\n");
    xlog_cb3(nullptr, nullptr, "main", nullptr, XLOG_FAC_DB, "db: line\n");

    auto lines = cap_.lines();
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(lines[0].text, T + tid() + "DEBUG2   cc: six\n");
    EXPECT_EQ(lines[1].text, T + tid() + "DEBUG    dlr\n");
    EXPECT_EQ(lines[2].msg, "no test\n");
    EXPECT_EQ(lines[3].text, T + "INFO     pdu: out\n");
    EXPECT_EQ(lines[3].name, "smsc1");
    EXPECT_EQ(lines[4].text, T + "DEBUG2   plugin: any level\n");
    EXPECT_EQ(lines[4].name, "myplugin");
    EXPECT_EQ(lines[5].text, T + tid() + "db: line\n");
    EXPECT_EQ(lines[5].name, "main");
}

TEST_F(Log, NamedWriters) {
    // The client holds this same pointer as its name, so the buffer is destroyed only after the
    // last use of the client.
    vbuf_t *name = vbuf_createbuf("perlplug");
    wuj_client_t client{};
    client.loglevel = 4;
    client.name = name;
    xlog_wuj(&client, XLOG_INFO, "wuj: in\n");
    xlog_wuj(&client, XLOG_DEBUG, "wuj: hidden\n");
    // Zero-initialised, so its name is null; the line is still written and its recorded name is
    // empty.
    wuj_client_t unnamed{};
    unnamed.loglevel = 6;
    xlog_wuj(&unnamed, XLOG_DEBUG2, "wuj: unnamed\n");
    // At threshold 0 the general rule would drop a DEBUG2 line, so the throttle line shows that
    // its writer does not apply that rule.
    xloglevel = 0;
    xlog_throttle("tp1", XLOG_DEBUG2, "throttle: always\n");
    xlog_group("grp", "group: always\n");
    xlogconnector(XLOG_FAC_CONNECTOR, "smsc1", nullptr, "2024-03-05 07:08:09.000001 RECEIVE\n",
                  12345);

    auto lines = cap_.lines();
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[0].text, T + tid() + "wuj: in\n");
    EXPECT_EQ(lines[0].flags, XLOG_FAC_WUJ | XLOG_INFO);
    EXPECT_EQ(lines[0].name, "perlplug");
    EXPECT_EQ(lines[1].name, "");
    EXPECT_EQ(lines[2].text, T + tid() + "throttle: always\n");
    EXPECT_EQ(lines[2].flags, XLOG_FAC_THROTTLE | XLOG_DEBUG2);
    EXPECT_EQ(lines[2].name, "tp1");
    EXPECT_EQ(lines[3].text, T + tid() + "group: always\n");
    EXPECT_EQ(lines[3].flags, XLOG_FAC_GROUP);
    EXPECT_EQ(lines[3].name, "grp");
    // A connector event line is handed on exactly as composed.
    EXPECT_EQ(lines[4].text, "2024-03-05 07:08:09.000001 RECEIVE\n");
    // No prefix is added to a connector event, so there is none to take off and both fields hold
    // the same string. The time at its start is the caller's own text.
    EXPECT_EQ(lines[4].msg, lines[4].text);
    EXPECT_EQ(lines[4].name, "smsc1");
    vbuf_destroy(name);
}

// Lines of many threads reach the writer one at a time, each whole and with its own thread.
TEST_F(Log, ThreadsWriteWholeLines) {
    const int threads = 4, each = 200;
    // Sized before the threads start, so that each thread fills only its own element and the
    // vector never reallocates under them. It is read after the joins.
    std::vector<std::string> tids(threads);
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; t++)
        pool.emplace_back([&, t] {
            tids[t] = tid();
            for (int i = 0; i < each; i++) xlog(XLOG_INFO, "w: thread %d line %d\n", t, i);
        });
    for (auto &th : pool) th.join();
    auto lines = cap_.lines();
    ASSERT_EQ(lines.size(), static_cast<size_t>(threads * each));
    std::vector<int> next(threads, 0);
    for (const auto &l : lines) {
        int t = -1, i = -1;
        ASSERT_EQ(sscanf(l.msg.c_str(), "w: thread %d line %d", &t, &i), 2) << l.text;
        ASSERT_TRUE(t >= 0 && t < threads);
        EXPECT_EQ(i, next[t]++);  // each thread's lines keep their order
        EXPECT_EQ(l.text, T + tids[t] + "INFO     " + l.msg);
    }
}

TEST_F(Log, LongLinesAreWrittenWhole) {
    std::string big(5000, 'x');
    // The marker after the long value shows that the tail of the format was written too, not just
    // the start of the 5000 characters.
    xlog(XLOG_ERROR, "big: %s|end\n", big.c_str());
    auto lines = cap_.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].text, T + tid() + "ERROR    big: " + big + "|end\n");
    EXPECT_EQ(lines[0].msg, "big: " + big + "|end\n");
}

TEST_F(Log, NewGeneralFileStartsWithTheBanner) {
    // Makes the writer report one rotation. The log layer answers by writing the banner itself,
    // between the line that caused the rotation and the next one, so two calls give three
    // messages.
    cap_.report_rotation_once();
    xlog(XLOG_WARNING, "w: after this the file rotates\n");
    xlog(XLOG_INFO, "i: next\n");
    auto m = cap_.messages();
    ASSERT_EQ(m.size(), 3u);
    EXPECT_EQ(m[0], "w: after this the file rotates\n");
    char version[64];
    version_get(version, kuv_release);
    EXPECT_EQ(m[1], std::string("kuvd running (version ") + version + ", Linux 64-bit, x86)\n");
    EXPECT_EQ(m[2], "i: next\n");
}

TEST_F(Log, StandardOutputEcho) {
    // SetUp does not touch this switch, so the test clears it again. The level test comes before
    // the echo: the DEBUG line appears in neither place.
    logstdout = 1;
    testing::internal::CaptureStdout();
    xlog(XLOG_ERROR, "e: echoed\n");
    xlog(XLOG_DEBUG, "d: not written, not echoed\n");
    xlogconnector(XLOG_FAC_CONNECTOR, "c", nullptr, "event line\n", 0);
    std::string out = testing::internal::GetCapturedStdout();
    logstdout = 0;
    EXPECT_EQ(out, T + tid() + "ERROR    e: echoed\nevent line\n");
}

TEST_F(Log, SetLevelsFromValues) {
    // The first argument is the debug switch, then come the general, cc, dlr and sat levels. -1
    // means not given and takes the general level, so cc and sat become 3 here.
    log_setlevels_values(0, 3, -1, 5, -1);
    EXPECT_EQ(xloglevel, 3);
    EXPECT_EQ(cc_loglevel, 3);
    EXPECT_EQ(dlr_loglevel, 5);
    EXPECT_EQ(sat_loglevel, 3);
    // Debug counts as on because one threshold, the report level 5, lies above INFO, even though
    // the general level is 3 and the switch argument is 0.
    EXPECT_EQ(log_get_debug(), 1);
    EXPECT_TRUE(cap_.messages().empty());  // its own line is DEBUG, above LOGLEVEL 3

    // The debug switch lifts the general level from 2 to 6, the levels not given follow it, and
    // the explicit 4 for sat stays. The call's own DEBUG line now appears, so it is written after
    // the new levels are in force.
    log_setlevels_values(1, 2, -1, -1, 4);
    EXPECT_EQ(xloglevel, 6);
    EXPECT_EQ(cc_loglevel, 6);
    EXPECT_EQ(sat_loglevel, 4);
    auto m = cap_.messages();
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m[0], "log_setlevels: loglevels 6/6/6/4\n");

    log_setlevels_values(0, 4, 4, 4, 4);
    EXPECT_EQ(log_get_debug(), 0);
}

// What a reload hands back to the administrator: the messages of warnings and worse, from
// every thread and every capturing writer, without their prefix.
TEST_F(Log, CaptureCollectsWarningsAndWorse) {
    xlog(XLOG_ERROR, "before: not captured\n");
    EXPECT_EQ(log_get_captured(), nullptr);
    log_capture();
    xlog(XLOG_WARNING, "a: warning %d\n", 1);
    xlog(XLOG_INFO, "b: info, written but not captured\n");
    std::thread t(
        [] { xlog_cb2(nullptr, nullptr, "p", XLOG_FAC_PLUGIN | XLOG_FATAL, "c: fatal\n"); });
    // Joining before the next call fixes the order of the captured messages, which are compared by
    // position below.
    t.join();
    xlog_throttle("tp", XLOG_ERROR, "d: throttle\n");
    xlog_group("g", "e: group lines are never captured\n");
    xlogconnector(XLOG_FAC_CONNECTOR, "c", nullptr, "f: nor connector events\n", 0);
    // A session's thread logging meanwhile has nothing to say about what the capturer does.
    std::thread session([] {
        // The mark keeps this thread's warning out of the capture, but the line is still written
        // and counts among the nine below. It is taken off again before the thread ends.
        log_session_thread(1);
        xlog(XLOG_WARNING, "g: another session's read failed\n");
        log_session_thread(0);
    });
    session.join();
    // Hands over the list and ends the capture in one step: the next error is not collected and a
    // second call returns null. The caller owns the list and frees it.
    pbuf_t *got = log_get_captured();
    xlog(XLOG_ERROR, "after: not captured\n");
    ASSERT_NE(got, nullptr);
    ASSERT_EQ(pbuf_size(got), 3);
    EXPECT_STREQ(static_cast<char *>(pbuf_getat(got, 0)), "a: warning 1\n");
    EXPECT_STREQ(static_cast<char *>(pbuf_getat(got, 1)), "c: fatal\n");
    EXPECT_STREQ(static_cast<char *>(pbuf_getat(got, 2)), "d: throttle\n");
    pbuf_free(got);
    EXPECT_EQ(log_get_captured(), nullptr);
    EXPECT_EQ(cap_.lines().size(), 9u);

    log_capture();  // left running: closing the log layer frees it
    xlog(XLOG_ERROR, "pending\n");
}

TEST_F(Log, LogLevelNames) {
    // Names must match exactly, and a number must be a single digit from 1 to 6. Other text falls
    // back to 3, WARNING: "info", "7", "6x", the empty string, and also "0" and "FATAL".
    struct {
        const char *text;
        int level;
    } cases[] = {{"DEBUG2", 6}, {"DEBUG", 5},    {"INFO", 4},  {"WARNING", 3},
                 {"ERROR", 2},  {"CRITICAL", 1}, {"FATAL", 3}, {"", 3},
                 {"info", 3},   {"6", 6},        {"1", 1},     {"5", 5},
                 {"0", 3},      {"7", 3},        {"66", 3},    {"6x", 3}};
    for (const auto &c : cases) EXPECT_EQ(getloglevelfromstr(c.text), c.level) << c.text;
    // Null means that no value was given and yields -1, which log_setlevels_values takes as not
    // set, whereas bad text yields a usable level.
    EXPECT_EQ(getloglevelfromstr(nullptr), -1);
    xloglevel = 5;
    getloglevelfromstr("INFO");
    EXPECT_EQ(cap_.messages().back(), "Parsing log level `INFO'\n");
}

// A value's control bytes never reach a line as they are: each is written as \xNN, the
// format's own text (line breaks too) stays, every kind of conversion keeps its form, and a
// value that ends the message with its line break ends the line.
TEST_F(Log, ControlBytesOfValuesAreEscaped) {
    int x = 0;
    char ptr[32];
    snprintf(ptr, sizeof ptr, "%p", static_cast<void *>(&x));
    // Each call is wrapped in a function so that it runs only after the capture has been cleared.
    // Width and precision count a value's bytes before escaping: in %-6s the three bytes of "a\tb"
    // get three blanks, and %.*s with 3 takes "x\ny" and then escapes its line break.
    const struct {
        std::function<void()> log;
        std::string msg;
    } cases[] = {
        {[] { xlog(XLOG_INFO, "user %s\n", "eve\r\nforged"); }, "user eve\\x0d\\x0aforged\n"},
        {[] { xlog(XLOG_INFO, "two\nlines %s\n", "a\x1b[2J"); }, "two\nlines a\\x1b[2J\n"},
        {[] { xlog(XLOG_INFO, "%s", "value ends the line\n"); }, "value ends the line\n"},
        {[] { xlog(XLOG_INFO, "[%-6s|%.*s|%c|%c]\n", "a\tb", 3, "x\ny\nz", '\x7f', 'k'); },
         "[a\\x09b   |x\\x0ay|\\x7f|k]\n"},
        {[&] {
             // Some results need working out: 300 as %hhd wraps to 300 - 256 = 44, 8 as %#o is
             // 010, 3.25 at one decimal is a tie that goes to the even digit, 3.2, and %*d uses 4
             // as the width and 6 as the value. A shifted argument would spoil every field after
             // it.
             xlog(XLOG_INFO, "%s %5d|%-4ld|%lld|%zu|%x|%#o|%hhd|%p|%.2f|%e|%5.1Lf|%*d|%%\n", "\n",
                  -42, 7L, 1LL << 40, size_t(9), 255u, 8u, 300, static_cast<void *>(&x), 1.5, 2.0,
                  3.25L, 4, 6);
         },
         std::string("\\x0a   -42|7   |1099511627776|9|ff|010|44|") + ptr +
             "|1.50|2.000000e+00|  3.2|   6|%\n"},
    };
    for (const auto &c : cases) {
        cap_.clear();
        c.log();
        ASSERT_EQ(cap_.lines().size(), 1u) << c.msg;
        EXPECT_EQ(cap_.lines()[0].msg, c.msg);
    }
    // The connector's own lines likewise.
    cap_.clear();
    // The text is passed as a finished string, not a format, so an inner line break is escaped
    // like one in a value. Only the line break at the very end stays.
    xlogconnector(XLOG_FAC_CONNECTOR | XLOG_INFO, "c", nullptr, "x 002:49\r\n2026 forged\n", 0);
    ASSERT_EQ(cap_.lines().size(), 1u);
    EXPECT_EQ(cap_.lines()[0].text, "x 002:49\\x0d\\x0a2026 forged\n");
}

TEST_F(Log, FlushStateFollowsStartupAndNologserver) {
    EXPECT_EQ(log_flush_every_line(), 1);  // start-up
    log_enable_flushlogs();
    EXPECT_EQ(log_flush_every_line(), 0);
    // Without the log server each line is flushed again, even though start-up has ended. The
    // setting is global, so it is put back afterwards.
    log_set_nologserver(1);
    EXPECT_EQ(log_flush_every_line(), 1);
    log_set_nologserver(0);
}

// Uses no fixture, since the capture would open the log layer. The echo is switched on so that a
// writer that did not stop at the closed layer would show up on standard output.
TEST(LogClosed, NothingHappensWithoutTheLogLayer) {
    ASSERT_FALSE(log_isopen());
    logstdout = 1;
    testing::internal::CaptureStdout();
    xlog(XLOG_FATAL, "nowhere\n");
    xlog_throttle("t", 0, "nowhere\n");
    xlogconnector(0x10, "c", nullptr, "nowhere\n", 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    logstdout = 0;
}

}  // namespace
