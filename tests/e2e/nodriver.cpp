// Connectors of a protocol that has no driver yet, as a user meets them: kuvd starts with
// them and says in each one's log that it exchanges no messages.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "e2e/kuvd_stand.h"

namespace {

TEST(NoDriver, ConnectorsAreCreatedButExchangeNothing) {
    int key = 0x6f000000 | ((getpid() & 0xffff) << 8);
    kuvtest::KuvdStand kuvd(key, kuvtest::free_port(), "alice secret ROUTE=out\n",
                            "CONNECTOR lib <\nPROTOCOL=DLL\nTYPE=OUTGOING\nINSTANCES=1\n"
                            "LIBRARY=" KUV_TESTLIB_DIR "/kuvtest_drv_own.so\n>\n");
    ASSERT_TRUE(kuvd.start()) << kuvd.dir().read("kuvd.out");
    EXPECT_EQ(kuvd.stop(), 0);
    std::string log = kuvd.dir().read("log/general");
    EXPECT_NE(
        log.find("connector lib: DLL has no driver yet, the connector exchanges no messages"),
        std::string::npos)
        << log;
}

}  // namespace
