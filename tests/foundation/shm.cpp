#include <gtest/gtest.h>

#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include "foundation/shm.h"
#include "support/logcapture.h"

namespace {

// A key of this test process's own, so that a running daemon's segment is never touched.
int private_key() {
    return 0x4b560000 | (getpid() & 0xffff);
}

}  // namespace

TEST(ControlSegment, CreateAttachAndRemove) {
    kuvtest::LogCapture log;
    xloglevel = 6;
    int key = private_key();

    // Nobody runs: a request without createflag fails quietly.
    EXPECT_EQ(shm_create(key, 1000, 0), nullptr);
    EXPECT_TRUE(log.messages().empty());

    auto *seg = static_cast<unsigned char *>(shm_create(key, 1000, 1));
    ASSERT_NE(seg, nullptr);
    seg[0] = 1;

    // A second daemon finds the segment attached.
    EXPECT_EQ(shm_create(key, 1000, 1), nullptr);
    EXPECT_TRUE(log.contains("shm_create: shm already in use\n"));

    // A stop request attaches the same segment and sees the status byte.
    auto *other = static_cast<unsigned char *>(shm_create(key, 1000, 0));
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(other[0], 1);
    other[0] = 2;
    EXPECT_EQ(seg[0], 2);
    shm_detach(other);

    shm_destroy();
    EXPECT_LT(shmget(key, 0, 0600), 0);
    EXPECT_EQ(shm_create(key, 1000, 0), nullptr);
}
