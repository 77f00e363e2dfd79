// One turn of the main loop against the status byte: a refresh or reload requested through it
// is served and answered with "running" and its result in byte 1; a stop ends the loop; a stop
// that arrives while a refresh runs is kept instead of being answered away.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "foundation/dynconf3.h"
#include "services/kuvd.h"
#include "support/testdir.h"

namespace {

using Clock = std::chrono::steady_clock;

class ControlLoop : public ::testing::Test {
   protected:
    void SetUp() override {
        // The expiry jobs stay out of the first turns: only the status byte is under test.
        dir_.write("server.cfg", kConfig);
        dynconf3_init();
        dynconf3_use(dynconf3_new());
        shmptr = segment_;
    }
    void TearDown() override {
        shmptr = nullptr;
        dynconf3_destroy();
    }

    static constexpr const char *kConfig = "EXPIRE_INTERVAL=100\n";
    kuvtest::TestDir dir_;
    unsigned char segment_[KUVD_SHM_SIZE] = {};
};

TEST_F(ControlLoop, RequestsThroughTheStatusByte) {
    struct Case {
        unsigned char request;
        const char *config;
        int turn;
        unsigned char status, result;
    };
    const Case cases[] = {
        {KUVD_STATUS_RUNNING, kConfig, 0, KUVD_STATUS_RUNNING, 0},
        {KUVD_STATUS_REFRESH, kConfig, 0, KUVD_STATUS_RUNNING, 0},
        {KUVD_STATUS_RELOAD, kConfig, 0, KUVD_STATUS_RUNNING, 0},
        // Configuration from the database without a profile to read it from: the refresh
        // fails, and its result waits in byte 1 for the --refresh that asked.
        {KUVD_STATUS_RELOAD, "DBCONFIG=1\n", 0, KUVD_STATUS_RUNNING, 14},
        // An unreadable configuration.
        {KUVD_STATUS_REFRESH, "NOSUCHKEYWORD=1\n", 0, KUVD_STATUS_RUNNING, 1},
        {KUVD_STATUS_STOP, kConfig, -1, KUVD_STATUS_STOP, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.request) + " " + c.config);
        dir_.write("server.cfg", c.config);
        segment_[0] = c.request;
        segment_[KUVD_SHM_REFRESH_RESULT] = 0;
        EXPECT_EQ(do_things(), c.turn);
        EXPECT_EQ(segment_[0], c.status);
        EXPECT_EQ(segment_[KUVD_SHM_REFRESH_RESULT], c.result);
    }
}

TEST_F(ControlLoop, StopDuringRefreshIsKept) {
    // server.cfg as a pipe: the refresh blocks reading it until the test has sent the stop.
    std::string cfg = dir_.file("server.cfg");
    unlink(cfg.c_str());
    ASSERT_EQ(mkfifo(cfg.c_str(), 0600), 0);
    bool sent = false;
    std::thread feeder([&] {
        auto end = Clock::now() + std::chrono::seconds(10);
        int fd = -1;
        while (Clock::now() < end) {
            fd = open(cfg.c_str(), O_WRONLY | O_NONBLOCK);
            if (fd >= 0 || errno != ENXIO) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        if (fd < 0) return;
        caught_signal(SIGTERM);
        sent = true;
        ssize_t n = write(fd, kConfig, strlen(kConfig));
        (void)n;
        close(fd);
    });
    segment_[0] = KUVD_STATUS_RELOAD;
    EXPECT_EQ(do_things(), 0);
    feeder.join();
    ASSERT_TRUE(sent);
    EXPECT_EQ(segment_[0], KUVD_STATUS_STOP);
    EXPECT_EQ(segment_[KUVD_SHM_REFRESH_RESULT], 0);
    EXPECT_EQ(do_things(), -1);
}

TEST(ControlStatus, WithoutSegment) {
    EXPECT_EQ(kuvd_status_get(nullptr), 0);
    kuvd_status_set(nullptr, KUVD_STATUS_STOP);
    unsigned char *saved = shmptr;
    shmptr = nullptr;
    caught_signal(SIGTERM);  // nothing to write to
    shmptr = saved;
    alignas(4) unsigned char seg[KUVD_SHM_SIZE] = {KUVD_STATUS_RUNNING, 0};
    shmptr = seg;
    caught_signal(SIGHUP);
    EXPECT_EQ(seg[0], KUVD_STATUS_RUNNING);
    caught_signal(SIGTERM);
    EXPECT_EQ(seg[0], KUVD_STATUS_STOP);
    shmptr = saved;
}

}  // namespace
