/*
 * Sends lines through the log layer into real files in a test directory and checks which files
 * appear, under which names and with what content. The fixture starts the log server for each test
 * with a fake clock just before midnight, so a test reaches the next second, hour or day by
 * advancing the clock instead of waiting. Rotation can happen when a line is written or, for
 * periods, at logserver_flush, and the tests cover size, day, hour and per-connector settings. The
 * tests outside the fixture choose their own log directory or check only the parsing of rotation
 * values.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "connectors/connector.h"
#include "foundation/dynconf3.h"
#include "foundation/log.h"
#include "foundation/logfile.h"
#include "foundation/pbuf.h"
#include "foundation/version.h"
#include "support/fakeclock.h"
#include "support/logcapture.h"
#include "support/testdir.h"

namespace fs = std::filesystem;

namespace {

// 2026-03-04 23:59:58 UTC (the tests run with TZ=UTC).
constexpr time_t kBeforeMidnight = 1772668798;

class LogFiles : public ::testing::Test {
   protected:
    // The directory and the clock are members, built before this runs and destroyed after
    // TearDown, so the log server starts and stops while both are in place.
    void SetUp() override { logserver_alloc(); }
    void TearDown() override { logserver_free(); }

    std::string read(const std::string &name) const { return dir_.read("log/" + name); }
    bool exists(const std::string &name) const { return fs::exists(dir_.logdir() + "/" + name); }
    // Directory order is unspecified, so the names are sorted before they are returned. Comparing
    // the whole list also catches a file that should not be there.
    std::vector<std::string> files() const {
        std::vector<std::string> out;
        for (auto &e : fs::directory_iterator(dir_.logdir())) out.push_back(e.path().filename());
        std::sort(out.begin(), out.end());
        return out;
    }

    kuvtest::TestDir dir_;
    // Two seconds short of a day boundary: 1772668798 + 2 = 20517 * 86400. Advancing by 1 stays on
    // the 4th, advancing by 2 reaches midnight.
    kuvtest::FakeClock clock_{kBeforeMidnight};
};

std::string payload(int i) {
    return "line " + std::to_string(i) + " " + std::string(1000, 'x');
}

TEST_F(LogFiles, LinesReachTheFilesOfTheirFacility) {
    xlog(XLOG_INFO, "%s: general at info\n", "test");
    xlog(XLOG_DEBUG, "%s: not written at LOGLEVEL 4\n", "test");
    xlog_cb3(nullptr, nullptr, "smpp1", nullptr, XLOG_FAC_PDU | XLOG_INFO, "%s: pdu line\n", "t");
    xlog_cb2(nullptr, nullptr, "main", XLOG_FAC_DB | XLOG_ERROR, "%s: db line\n", "t");
    // Reports have no file of their own; this line is looked for in general below. For the named
    // writers the name becomes the suffix, as in pdu.smpp1.
    xlog(XLOG_FAC_DLR | XLOG_INFO, "%s: report line\n", "t");
    xlog_group("all", "%s: group line\n", "t");
    xlogconnector(XLOG_FAC_CONNECTOR, "smpp1", nullptr, "2026-03-04 23:59:58.000000 SEND x\n",
                  kBeforeMidnight);
    EXPECT_EQ(files(), (std::vector<std::string>{"connector.smpp1", "db.main", "general",
                                                 "group.all", "pdu.smpp1"}));
    std::string general = read("general");
    EXPECT_NE(general.find("INFO     test: general at info\n"), std::string::npos);
    EXPECT_NE(general.find("INFO     t: report line\n"), std::string::npos);
    EXPECT_EQ(general.find("not written"), std::string::npos);
    // PDU and connector lines carry no thread id, so the whole file can be compared. The general
    // and db lines contain a handle that differs from run to run and are searched instead.
    EXPECT_EQ(read("pdu.smpp1"), "2026-03-04 23:59:58.000000 INFO     t: pdu line\n");
    EXPECT_EQ(read("connector.smpp1"), "2026-03-04 23:59:58.000000 SEND x\n");
    EXPECT_NE(read("db.main").find("| t: db line\n"), std::string::npos);
}

TEST_F(LogFiles, DebugFileOnceALevelAboveInfoIsInForce) {
    xlog(XLOG_INFO, "%s: before\n", "t");
    EXPECT_FALSE(exists("debug"));
    log_setlevels_values(0, XLOG_DEBUG, -1, -1, -1);
    xlog(XLOG_DEBUG, "%s: debug only\n", "t");
    xlog(XLOG_INFO, "%s: both\n", "t");
    std::string general = read("general"), debug = read("debug");
    // Once the level is above INFO, the debug file takes the lines at every level written and
    // general keeps only those up to INFO. Earlier lines are not copied over, so "before" is
    // missing from debug.
    EXPECT_EQ(general.find("debug only"), std::string::npos);
    EXPECT_NE(general.find("t: both"), std::string::npos);
    EXPECT_NE(debug.find("DEBUG    t: debug only\n"), std::string::npos);
    EXPECT_NE(debug.find("INFO     t: both\n"), std::string::npos);
    EXPECT_EQ(debug.find("t: before"), std::string::npos);
}

TEST_F(LogFiles, SizeRotationKeepsCountFilesAndStartsWithTheBanner) {
    // A limit of 10 * 1024 bytes with three old files kept.
    log_set_rotate_values("10k:3", nullptr);
    // 10 lines of about 1060 bytes pass 10,240 bytes; a second passes between lines so that
    // every rotation falls due (at most one per second).
    int line = 0;
    for (int rotation = 0; rotation < 5; rotation++) {
        for (int i = 0; i < 10; i++) {
            xlog(XLOG_INFO, "t: %s\n", payload(line++).c_str());
            clock_.advance(1);
        }
    }
    EXPECT_EQ(files(),
              (std::vector<std::string>{"general", "general.1", "general.2", "general.3"}));
    for (const char *f : {"general.1", "general.2", "general.3"}) {
        struct stat st;
        ASSERT_EQ(stat((dir_.logdir() + "/" + f).c_str(), &st), 0);
        // The size is tested after a line has been written, so a full file ends just above the
        // limit and no line is split between two files.
        EXPECT_GT(st.st_size, 10240) << f;
    }
    // The newest full file is general.1; each new file begins with the banner.
    std::string g1 = read("general.1"), g2 = read("general.2"), g3 = read("general.3");
    EXPECT_NE(g1.find("t: line 49 "), std::string::npos);
    EXPECT_NE(g2.find("t: line 39 "), std::string::npos);
    EXPECT_NE(g3.find("t: line 29 "), std::string::npos);
    EXPECT_NE(g2.find("INFO     kuvd running (version "), std::string::npos);
    // The banner is the first line of the new file. Its level name starts at offset 46: 27
    // characters of time with its blank, and 19 for the thread id, which is 16 digits, two bars
    // and a blank.
    EXPECT_EQ(read("general").find("INFO     kuvd running (version "), 46u);
}

TEST_F(LogFiles, SizeRotationAtMostOncePerSecond) {
    // Each payload alone is above 1024 bytes, so without the limit of one rotation per second
    // every one of the six lines would rotate the file.
    log_set_rotate_values("1k:2", nullptr);
    for (int i = 0; i < 6; i++) xlog(XLOG_INFO, "t: %s\n", payload(i).c_str());
    // One rotation in this second; the banner line and the rest stay in the new file.
    EXPECT_EQ(files(), (std::vector<std::string>{"general", "general.1"}));
    clock_.advance(1);
    // This short line joins the long ones already in the file, and the test after the write finds
    // the size over the limit. The old general.1 moves up to general.2.
    xlog(XLOG_INFO, "t: next second\n");
    EXPECT_EQ(files(), (std::vector<std::string>{"general", "general.1", "general.2"}));
}

TEST_F(LogFiles, SettingsComeFromTheConfiguration) {
    // The debug file follows ROTATELOGS unless ROTATELOGS_DEBUG is given.
    dynconf3_init();
    dir_.write("server.cfg", "ROTATELOGS=1k:1\n");
    dynconf3_t *dc = dynconf3_new();
    ASSERT_NE(dc, nullptr);
    log_update_rotate_values(dc);
    // The settings outlast the configuration object: the line below rotates by them after it has
    // been freed.
    dynconf3_free(dc);
    log_setlevels_values(0, XLOG_DEBUG, -1, -1, -1);
    xlog(XLOG_INFO, "t: %s\n", payload(0).c_str());
    EXPECT_EQ(files(), (std::vector<std::string>{"debug", "debug.1", "general", "general.1"}));

    clock_.advance(1);
    // Now the limits differ: the next line passes 1k in general but stays below 8k in debug. The
    // clock was advanced first because a second rotation within the same second would be held
    // back.
    dir_.write("server.cfg", "ROTATELOGS=1k:1\nROTATELOGS_DEBUG=8k:1\n");
    dc = dynconf3_new();
    ASSERT_NE(dc, nullptr);
    log_update_rotate_values(dc);
    dynconf3_free(dc);
    dynconf3_destroy();
    xlog(XLOG_INFO, "t: %s\n", payload(1).c_str());
    // With one old file kept, general.1 is replaced and the names stay the same as before. Only
    // the contents below show which file rotated.
    EXPECT_EQ(files(), (std::vector<std::string>{"debug", "debug.1", "general", "general.1"}));
    EXPECT_NE(read("debug").find("t: line 1 "), std::string::npos);
    EXPECT_NE(read("general.1").find("t: line 1 "), std::string::npos);
}

TEST_F(LogFiles, SizeTestFollowsAFileTruncatedByOthers) {
    log_set_rotate_values("2k:2", nullptr);
    xlog(XLOG_INFO, "t: %s\n", payload(0).c_str());
    // Cuts the file to nothing while the log server has it open. A running count of written bytes
    // would be past 2048 after the next line, whereas the real size is then about 1060.
    ASSERT_EQ(truncate((dir_.logdir() + "/general").c_str(), 0), 0);
    clock_.advance(1);
    xlog(XLOG_INFO, "t: %s\n", payload(1).c_str());
    // Two lines were written, but the file holds one: no rotation yet.
    EXPECT_EQ(files(), (std::vector<std::string>{"general"}));
    clock_.advance(1);
    xlog(XLOG_INFO, "t: %s\n", payload(2).c_str());
    EXPECT_EQ(files(), (std::vector<std::string>{"general", "general.1"}));
}

TEST_F(LogFiles, DailyRotationAtLocalMidnight) {
    log_set_rotate_values("1d", nullptr);
    xlog(XLOG_INFO, "t: before midnight\n");
    clock_.advance(1);
    xlog(XLOG_INFO, "t: still the 4th\n");
    EXPECT_EQ(files(), (std::vector<std::string>{"general"}));
    // The clock goes from 23:59:59 to 00:00:02. The old file is moved away before the first line
    // of the new day is written and is named after the day it covers, not the day of the move.
    clock_.advance(3);  // 00:00:02 on the 5th
    xlog(XLOG_INFO, "t: after midnight\n");
    EXPECT_EQ(files(), (std::vector<std::string>{"general", "general.20260304"}));
    std::string old = read("general.20260304");
    EXPECT_NE(old.find("t: before midnight"), std::string::npos);
    EXPECT_NE(old.find("t: still the 4th"), std::string::npos);
    EXPECT_EQ(read("general").find("t: before"), std::string::npos);
    EXPECT_NE(read("general").find("2026-03-05 00:00:02.000000 "), std::string::npos);
}

TEST_F(LogFiles, HourlyRotationByTheFlushAndForConnectors) {
    log_set_rotate_values("1h", nullptr);
    connector_t plain{}, own{};
    plain.name = (char *)"plain";
    own.name = (char *)"own";
    // The fields are seconds, size and count. All zeros means no setting of its own, so "plain"
    // follows the general hourly period, while "own" brings 3600 seconds itself.
    rotate_params_t none = {0, 0, 0}, hourly = {3600, 0, 0};
    plain.rotate_params = &none;
    own.rotate_params = &hourly;
    connectors = pbuf_create(4, 0, (pbuf_freefunc_t)-1);
    pbuf_append(connectors, &plain);
    pbuf_append(connectors, &own);

    xlog(XLOG_INFO, "t: one\n");
    xlogconnector(XLOG_FAC_CONNECTOR, "plain", &none, "plain line\n", kBeforeMidnight);
    xlogconnector(XLOG_FAC_CONNECTOR, "own", &hourly, "own line\n", kBeforeMidnight);
    xlog_cb3(nullptr, nullptr, "plain", nullptr, XLOG_FAC_PDU | XLOG_INFO, "t: pdu\n");
    clock_.advance(5);
    // The main loop's flush rotates without a line being written.
    logserver_flush();
    // The clock stands at 00:00:03 on the 5th, but the suffix is the start of the hour the files
    // cover, 23:00:00 on the 4th. The flush leaves connector.own alone; that file moves only at
    // its next line.
    EXPECT_EQ(files(),
              (std::vector<std::string>{"connector.own", "connector.plain.20260304230000",
                                        "general.20260304230000", "pdu.plain.20260304230000"}));
    // The connector with its own period moves its file before its next line.
    xlogconnector(XLOG_FAC_CONNECTOR, "own", &hourly, "own again\n", kBeforeMidnight + 5);
    EXPECT_TRUE(exists("connector.own.20260304230000"));
    EXPECT_EQ(read("connector.own"), "own again\n");
    // The list is a global whose elements are local variables of this test, so it must be freed
    // and the pointer cleared before they go out of scope.
    pbuf_free(connectors);
    connectors = nullptr;
}

TEST_F(LogFiles, RemovedFileIsRecreatedAfterAQuietSpell) {
    xlog(XLOG_INFO, "t: first\n");
    // Removing an open file only takes away its name: the log server's descriptor stays valid, so
    // the next write succeeds but goes where nobody can read it by name.
    fs::remove(dir_.logdir() + "/general");
    clock_.advance(3);
    xlog(XLOG_INFO, "t: into the removed file\n");
    EXPECT_FALSE(exists("general"));
    // A gap of three seconds before a line was not enough to make the log server open the file
    // anew; a gap of six is. The new file starts empty, so the first line is not in it.
    clock_.advance(6);
    xlog(XLOG_INFO, "t: after six seconds\n");
    ASSERT_TRUE(exists("general"));
    EXPECT_NE(read("general").find("t: after six seconds"), std::string::npos);
    EXPECT_EQ(read("general").find("t: first"), std::string::npos);
}

TEST_F(LogFiles, BufferedUntilTheFlushOnceStartUpEnds) {
    // Ends the start-up phase in which each line is flushed at once. From here a line waits in the
    // buffer, and a reader of the file sees nothing until logserver_flush.
    log_enable_flushlogs();
    xlog(XLOG_INFO, "t: buffered\n");
    EXPECT_EQ(read("general"), "");
    logserver_flush();
    EXPECT_NE(read("general").find("t: buffered"), std::string::npos);
}

TEST(LogDirectory, UnusableDirectoryDropsLinesWithAMessage) {
    kuvtest::TestDir dir;
    dir.write("blocker", "a file where the directory should be");
    // The path leads through a regular file, so the directory cannot be created whatever rights
    // the test runs with.
    setenv("KUVLOGDIR", (dir.path() + "/blocker/log").c_str(), 1);
    testing::internal::CaptureStderr();
    logserver_alloc();
    xlog(XLOG_INFO, "t: dropped\n");
    xlog(XLOG_INFO, "t: dropped too\n");
    logserver_free();
    std::string err = testing::internal::GetCapturedStderr();
    // Two lines were dropped but the message appears once, so a directory that stays unusable does
    // not fill standard error.
    EXPECT_EQ(err,
              "log_getfilename: Can't create log directory `" + dir.path() + "/blocker/log'\n");
}

TEST(LogDirectory, RelativeToTheBaseDirectory) {
    kuvtest::TestDir dir;
    // A relative name is taken from the base directory, here the test directory, and not from the
    // process's working directory.
    setenv("KUVLOGDIR", "logs2", 1);
    logserver_alloc();
    xlog(XLOG_INFO, "t: here\n");
    logserver_free();
    EXPECT_NE(dir.read("logs2/general").find("t: here"), std::string::npos);
}

TEST(RotateValues, ParsesPeriodsAndSizes) {
    kuvtest::LogCapture cap;
    // With a colon the value is a size and a count and the result is 2: 500m:20 gives 500 *
    // 1048576 = 524288000 bytes and 20 files. Without one it is a period in seconds and the result
    // is 1, so g is no known unit there and 1g counts as 1 second. A syntax error gives 0.
    const struct {
        const char *value;
        int rc;
        rotate_params_t want;
        const char *warning;
    } cases[] = {
        {"1d", 1, {86400, 0, 7}, nullptr},
        {"500m:20", 2, {0, 524288000, 20}, nullptr},
        {"1g:10", 2, {0, 1073741824, 10}, nullptr},
        {"0m", 0, {11, 12, 7}, "Syntax error in ROTATELOGS: 0***m"},
        {"5x", 1, {5, 0, 7}, "unknown unit 'x'"},
        {"1g", 1, {1, 0, 7}, "unknown unit 'g'"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.value);
        cap.clear();
        // 11 and 12 are values that no valid row expects, so they reveal whether a field was set.
        // After the syntax error in 0m both must still be there.
        rotate_params_t rp = {11, 12, 7};
        EXPECT_EQ(log_parse_rotate_values("ROTATELOGS", c.value, &rp), c.rc);
        EXPECT_EQ(rp.secs, c.want.secs);
        EXPECT_EQ(rp.size, c.want.size);
        EXPECT_EQ(rp.count, c.want.count);
        // A row without a warning must also be silent, so a valid value that draws a complaint
        // fails the test.
        if (c.warning)
            EXPECT_TRUE(cap.contains(c.warning));
        else
            EXPECT_TRUE(cap.messages().empty());
    }
}

}  // namespace
