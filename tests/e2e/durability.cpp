// A daemon killed under load keeps its word: every message a client got a submit_sm_resp for
// reaches the SMSC after the restart, however the kills fall. Duplicates (messages in the
// outgoing window at a kill) are allowed and reported, with the default stores and with every
// store on Tokyo Cabinet files. The benchmark runs the long version.
#include <gtest/gtest.h>
#include <time.h>
#include <unistd.h>

#include "e2e/crashrun.h"

namespace {

void survives_kills(const kuvtest::CrashStand &stand) {
    int key = 0x6e000000 | ((getpid() & 0xffff) << 8);
    kuvtest::CrashRun run;
    kuvtest::CrashReport r = run.run(key, 3, 1500, unsigned(time(nullptr)), stand);
    kuvtest::CrashRun::print(r, stdout);
    ASSERT_EQ(r.error, "");
    EXPECT_EQ(r.kills, 3);
    EXPECT_GT(r.acked, 0);
    EXPECT_EQ(r.missing, 0) << "seed " << r.seed;
    ::testing::Test::RecordProperty("duplicates", r.duplicates);
}

TEST(Durability, AcknowledgedMessagesSurviveSigkill) {
    std::string why = kuvtest::NodePeer::missing();
    if (!why.empty()) GTEST_SKIP() << why;
    survives_kills(kuvtest::CrashStand());
}

// Every store on its Tokyo Cabinet file instead.
TEST(Durability, AcknowledgedMessagesSurviveSigkillWithTokyoCabinetStores) {
    std::string why = kuvtest::NodePeer::missing();
    if (!why.empty()) GTEST_SKIP() << why;
    kuvtest::CrashStand stand;
    stand.extra_general = "BACKEND=TC\n";
    survives_kills(stand);
}

}  // namespace
