// The settings that a configuration refresh hands to the logger (levels, NOLOGSERVER,
// LOGYEAR, the rotation reset) and the spool directory chosen at start-up, read from a real
// server.cfg.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "foundation/dynconf3.h"
#include "foundation/log.h"
#include "foundation/memory.h"
#include "foundation/util.h"
#include "support/fakeclock.h"
#include "support/logcapture.h"
#include "support/testdir.h"

namespace {

class Settings : public ::testing::Test {
   protected:
    // The configuration code has to be initialised before the first build(), and each test pairs
    // this with the destroy in TearDown.
    void SetUp() override { dynconf3_init(); }
    // Configurations are freed before dynconf3_destroy ends the module they came from. Levels,
    // year format and the log server switch live outside the fixture, so they are put back here;
    // otherwise one test's values would reach the next.
    void TearDown() override {
        for (dynconf3_t *dc : made_) dynconf3_free(dc);
        dynconf3_destroy();
        log_setlevels_values(0, 4, 4, 4, 4);
        log_set_logyear(1);
        log_set_nologserver(0);
    }
    // Writes the text as server.cfg in the test directory and then loads it, so a second call in
    // one test replaces the file first. The result belongs to made_ and callers must not free it.
    // A failed load is recorded as a test failure and gives nullptr.
    dynconf3_t *build(const std::string &cfg) {
        dir_.write("server.cfg", cfg);
        dynconf3_t *dc = dynconf3_new();
        EXPECT_NE(dc, nullptr) << cfg;
        if (dc) made_.push_back(dc);
        return dc;
    }
    kuvtest::TestDir dir_;
    kuvtest::LogCapture cap_;
    std::vector<dynconf3_t *> made_;
};

// LOGLEVEL is the base for all four levels and a specific key overrides its own. In the last row
// DEBUG=1 lifts the base to 6 despite LOGLEVEL=ERROR, yet SAT_LOGLEVEL=INFO still brings sat down
// to 4. The debug flag is 1 in the rows where some level reaches 5 or more.
TEST_F(Settings, LevelsFromTheConfiguration) {
    struct {
        const char *cfg;
        int xl, cc, dlr, sat, debug;
    } cases[] = {
        {"", 4, 4, 4, 4, 0},
        {"LOGLEVEL=WARNING\n", 3, 3, 3, 3, 0},
        {"LOGLEVEL=ERROR\nDLR_LOGLEVEL=DEBUG\n", 2, 2, 5, 2, 1},
        {"LOGLEVEL=INFO\nCONNECTOR_LOGLEVEL=DEBUG2\nSAT_LOGLEVEL=CRITICAL\n", 4, 6, 4, 1, 1},
        {"DEBUG=1\nLOGLEVEL=ERROR\nSAT_LOGLEVEL=INFO\n", 6, 6, 6, 4, 1},
    };
    for (const auto &c : cases) {
        dynconf3_t *dc = build(c.cfg);
        log_setlevels(dc, 0, 1);
        EXPECT_EQ(xloglevel, c.xl) << c.cfg;
        EXPECT_EQ(cc_loglevel, c.cc) << c.cfg;
        EXPECT_EQ(dlr_loglevel, c.dlr) << c.cfg;
        EXPECT_EQ(sat_loglevel, c.sat) << c.cfg;
        EXPECT_EQ(log_get_debug(), c.debug) << c.cfg;
    }
}

// Both flags must be set for the earlier levels to survive: with 1, 1 the level stays 6, while 1,
// 0 and 0, 1 each let the file's ERROR bring it to 2.
TEST_F(Settings, CommandLineLevelsWinAtStartUpOnly) {
    log_setlevels_values(0, 6, 6, 6, 4);  // --debug
    dynconf3_t *dc = build("LOGLEVEL=ERROR\n");
    log_setlevels(dc, 1, 1);
    EXPECT_EQ(xloglevel, 6);
    log_setlevels(dc, 1, 0);  // a later refresh
    EXPECT_EQ(xloglevel, 2);
    log_setlevels_values(0, 5, 5, 5, 5);
    cap_.clear();
    log_setlevels(dc, 0, 1);
    EXPECT_EQ(xloglevel, 2);
}

TEST_F(Settings, SetLevelsLogsTheResultAtDebug) {
    dynconf3_t *dc = build("LOGLEVEL=DEBUG\nDLR_LOGLEVEL=INFO\n");
    log_setlevels(dc, 0, 0);
    // DLR_LOGLEVEL=INFO is the 4 in third place; the other three follow LOGLEVEL=DEBUG and show 5.
    EXPECT_TRUE(cap_.contains("log_setlevels: loglevels 5/5/4/5\n"));
}

int cleared = 0;
int count_write(void *, const log_line_t *) {
    return 0;
}
void count_clear(void *) {
    cleared++;
}

TEST_F(Settings, RefreshReadsYearAndFlushingAndClearsRotation) {
    log_writer_t old;
    log_writer_t w = {count_write, count_clear, nullptr};
    // The writer in place is saved in old and goes back on the last line of the test, because w is
    // a local that ends with it.
    log_set_writer(&w, &old);
    cleared = 0;
    dynconf3_t *dc = build("LOGYEAR=0\nNOLOGSERVER=1\n");
    logserver_initvalues(dc);
    EXPECT_EQ(cleared, 1);
    // Flushing stays enabled for the rest of the test, so the later change from 1 to 0 comes from
    // the second configuration, which has no NOLOGSERVER.
    log_enable_flushlogs();
    EXPECT_EQ(log_flush_every_line(), 1);
    // The second argument shows up as .000005, so 5000 counts nanoseconds, that is 5 microseconds.
    kuvtest::FakeClock clock(86400 * 31 + 3600, 5000);  // 1 February 1970, 01:00
    char buf[LOG_TIMEBUF_SIZE];
    log_gettime(buf, nullptr);
    EXPECT_STREQ(buf, "Feb  1 01:00:00.000005");

    dc = build("");
    logserver_initvalues(dc);
    EXPECT_EQ(cleared, 2);
    EXPECT_EQ(log_flush_every_line(), 0);
    log_gettime(buf, nullptr);
    EXPECT_STREQ(buf, "1970-02-01 01:00:00.000005");
    log_set_writer(&old, nullptr);
}

TEST_F(Settings, SpoolDirectoryChoices) {
    std::string base = dir_.path();
    struct {
        std::string cfg, want;
    } cases[] = {
        {"", base + "/spool"},
        {"SPOOLDIR=queue/here\n", base + "/queue/here"},
        {"SPOOLDIR=" + base + "/abs\n", base + "/abs"},
    };
    // The parent has to exist beforehand, since spooldir_init makes the last directory of the path
    // but not the ones above it, as the missing/deeper case shows.
    std::filesystem::create_directories(base + "/queue");
    // Set directly so that the messages checked below are logged; TearDown puts the level back to
    // 4.
    xloglevel = 5;
    for (const auto &c : cases) {
        cap_.clear();
        char *sd = spooldir_init(build(c.cfg));
        ASSERT_NE(sd, nullptr) << c.cfg;
        EXPECT_EQ(std::string(sd), c.want);
        EXPECT_TRUE(std::filesystem::is_directory(c.want));
        EXPECT_TRUE(std::filesystem::is_empty(c.want));  // the test file is gone again
        struct stat st;
        stat(sd, &st);
        if (c.want != base + "/spool") {
            EXPECT_EQ(st.st_mode & 0777, 0700u);  // made here, not by the fixture
        }
        EXPECT_TRUE(cap_.contains("spooldir_init: Using spooldir `" + c.want + "'\n"));
        EXPECT_EQ(cap_.contains("spooldir_init: Got SPOOLDIR="), !c.cfg.empty());
        // The returned path belongs to the caller.
        zot_free(sd);
    }
}

// Two different failures both give nullptr: the directory cannot be made because its parent is
// missing, or it exists but a file cannot be created in it. The messages name the full path even
// though the configured one is relative.
TEST_F(Settings, UnusableSpoolDirectory) {
    std::string base = dir_.path();
    EXPECT_EQ(spooldir_init(build("SPOOLDIR=missing/deeper\n")), nullptr);
    EXPECT_TRUE(cap_.contains("spooldir_init: Can't create spool directory `" + base +
                              "/missing/deeper'\n"));
    if (geteuid() != 0) {  // root writes into read-only directories all the same
        std::filesystem::create_directories(base + "/ro");
        chmod((base + "/ro").c_str(), 0500);
        EXPECT_EQ(spooldir_init(build("SPOOLDIR=ro\n")), nullptr);
        EXPECT_TRUE(cap_.contains("spooldir_init: Can't create files in the spool directory `" +
                                  base + "/ro'\n"));
        chmod((base + "/ro").c_str(), 0700);
    }
}

}  // namespace
