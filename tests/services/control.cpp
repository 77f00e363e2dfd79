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
#include <vector>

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

// A refresh asked through the status byte while another runs (here one held reading server.cfg
// from a pipe) is refused at once: the byte is answered, its result is the refusal's and the
// notes for the waiting --refresh say why; the running refresh ends as it would have.
TEST_F(ControlLoop, ARefreshAskedWhileAnotherRunsIsRefused) {
    std::string cfg = dir_.file("server.cfg");
    unlink(cfg.c_str());
    ASSERT_EQ(mkfifo(cfg.c_str(), 0600), 0);
    int running = -1;
    std::thread first([&] { running = kuvd_refresh_run(0, nullptr, nullptr, nullptr); });
    int fd = -1;
    for (auto end = Clock::now() + std::chrono::seconds(10); fd < 0 && Clock::now() < end;) {
        fd = open(cfg.c_str(), O_WRONLY | O_NONBLOCK);
        if (fd < 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_GE(fd, 0);
    segment_[KUVD_SHM_REFRESH_RESULT] = 0;
    segment_[0] = KUVD_STATUS_REFRESH;
    // The turn's periodic jobs then wait for the configuration being read: the turn runs
    // beside the test, which looks at the answer.
    int turn = 1;
    std::thread loop([&] { turn = do_things(); });
    for (auto end = Clock::now() + std::chrono::seconds(10);
         kuvd_status_get(segment_) != KUVD_STATUS_RUNNING && Clock::now() < end;)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(kuvd_status_get(segment_), KUVD_STATUS_RUNNING);
    EXPECT_EQ(segment_[KUVD_SHM_REFRESH_RESULT], KUVD_REFRESH_BUSY);
    EXPECT_STREQ(reinterpret_cast<const char *>(segment_ + KUVD_SHM_NOTES),
                 "Another refresh or reload is running; try again when it has ended.\n");
    ssize_t n = write(fd, kConfig, strlen(kConfig));
    (void)n;
    close(fd);
    first.join();
    loop.join();
    EXPECT_EQ(turn, 0);
    EXPECT_EQ(running, 0);
    // Its turn over, the next one runs.
    unlink(cfg.c_str());
    dir_.write("server.cfg", kConfig);
    segment_[0] = KUVD_STATUS_RELOAD;
    EXPECT_EQ(do_things(), 0);
    EXPECT_EQ(segment_[KUVD_SHM_REFRESH_RESULT], 0);
}

// The notes handed to a waiting --refresh fit the block they are copied into, whatever its
// size, cut after a whole line; a block of one byte holds the end of the text alone.
TEST(RefreshNotes, WholeLinesWithinTheBlock) {
    const char *notes = "first\nsecond\n";
    const struct {
        int size;
        const char *copied;
    } cases[] = {{1, ""},
                 {2, ""},
                 {6, ""},
                 {7, "first\n"},
                 {13, "first\n"},
                 {14, "first\nsecond\n"},
                 {40, "first\nsecond\n"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.size);
        // Exactly the size asked for: a byte written past it is caught.
        std::vector<char> block(size_t(c.size), 'x');
        kuvd_refresh_notes(notes, block.data(), c.size);
        EXPECT_STREQ(block.data(), c.copied);
    }
    char one[1] = {'x'};
    kuvd_refresh_notes(nullptr, one, 1);
    EXPECT_EQ(one[0], '\0');
    kuvd_refresh_notes(notes, one, 0);  // no room: nothing written
    EXPECT_EQ(one[0], '\0');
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
