// A spool that cannot be written (its disk is full) makes kuvd refuse what it cannot keep, and
// only that: a client's message is either refused and never reaches the SMSC, or acknowledged,
// kept and sent once. Once the disk takes writes again, what was delivered meanwhile stays
// delivered across a restart (its removal is written late, not lost), and the general log says
// once that the store cannot be written and once that it can again. The spool lies on a small
// tmpfs of its own that a filler file fills; the test needs root to mount it.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <string>

#include "e2e/crashrun.h"
#include "e2e/kuvd_stand.h"
#include "support/nodepeer.h"
#include "support/smalldisk.h"

namespace {

size_t count_of(const std::string &text, const std::string &what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
    return n;
}

struct Backend {
    const char *name;
    const char *general;  // lines of the general section
    const char *disk;     // the size of the spool's disk: room for the stores' files as they open
    const char *smsc;     // the fake SMSC's options
    // How often the stores may say that they cannot be written (and can again): a hash file
    // takes writes into the room its removed records left, so on a full disk it may take a
    // good number of them between two failures.
    size_t failing_states;
};

class StoreFull : public ::testing::TestWithParam<Backend> {};

TEST_P(StoreFull, RefusesOnlyWhatItDoesNotSendAndKeepsRemovalsForARestart) {
    std::string why = kuvtest::NodePeer::missing();
    if (!why.empty()) GTEST_SKIP() << why;
    // The SMSC answers nothing while the disk is full, so that the queue grows then: a hash
    // file whose messages go as fast as they come takes new ones into the room the old ones
    // left, and a full disk would refuse nothing.
    std::string holdfile = (std::filesystem::temp_directory_path() /
                            ("kuv-store-full-hold-" + std::to_string(getpid())))
                               .string();
    struct Gone {
        std::string path;
        ~Gone() { unlink(path.c_str()); }
    } hold_gone{holdfile};
    kuvtest::NodePeer smsc("smpp-load.js",
                           {"smsc", "log=1", GetParam().smsc, "holdfile=" + holdfile});
    std::string line;
    ASSERT_TRUE(smsc.until("listening", line, 15000)) << "the fake SMSC did not start";
    int key = 0x6f000000 | ((getpid() & 0xffff) << 8);
    kuvtest::KuvdStand kuvd(key, std::stoi(kuvtest::json_field(line, "port")),
                            "bench secret ROUTE=out\n", GetParam().general);
    kuvtest::SmallDisk disk(kuvd.dir().spooldir(), GetParam().disk);
    if (!disk.why().empty()) GTEST_SKIP() << disk.why();
    ASSERT_TRUE(kuvd.start()) << kuvd.dir().read("kuvd.out");
    std::string stopfile = kuvd.dir().file("stop-client");
    kuvtest::NodePeer client("smpp-load.js", {"steady", std::to_string(kuvd.in_port()),
                                              "system_id=bench", "password=secret", "n=100000000",
                                              "window=10", "rate=400", "stopfile=" + stopfile});
    kuvtest::SteadyTally t;
    t.pump(client, smsc, 1500);
    close(open(holdfile.c_str(), O_WRONLY | O_CREAT, 0600));
    ASSERT_GT(disk.fill(), 0);
    // Until the full disk has refused a good number of messages (bounded; a loaded machine,
    // or a ThreadSanitizer build, passes fewer messages a second).
    for (int i = 0; i < 400 && t.refused.size() < 200; i++) t.pump(client, smsc, 100);
    size_t refused_while_full = t.refused.size();
    disk.free_space();
    unlink(holdfile.c_str());
    size_t acked_before = t.acked.size();
    // Until the stores take messages again and have said so as often as they said they could
    // not (bounded likewise).
    auto said_again = [&] {
        std::string general = kuvd.dir().read("log/general");
        return count_of(general, "the store can be written again") >=
               count_of(general, "the store cannot be written");
    };
    for (int i = 0; i < 400 && (t.acked.size() < acked_before + 500 || !said_again()); i++)
        t.pump(client, smsc, 100);
    kuvd.dir().write("stop-client", "");
    for (int i = 0; i < 300 && !t.client_done; i++) t.pump(client, smsc, 100);
    ASSERT_TRUE(t.client_done) << "the client did not finish";
    for (int i = 0; i < 300 && !t.all_acked_delivered(); i++) t.pump(client, smsc, 100);
    t.pump(client, smsc, 1000);
    std::map<int, int> before_restart = t.delivered;
    EXPECT_EQ(kuvd.stop(), 0);
    ASSERT_TRUE(kuvd.start()) << kuvd.dir().read("kuvd.out");
    // What a restart would bring back comes at its start.
    t.pump(client, smsc, 4000);
    EXPECT_EQ(kuvd.stop(), 0);

    int refused_sent = 0, missing = 0, duplicates = 0, again_after_restart = 0;
    for (int s : t.refused)
        if (t.delivered.count(s)) refused_sent++;
    for (int s : t.acked)
        if (!t.delivered.count(s)) missing++;
    for (auto &[s, n] : t.delivered) {
        if (n > 1) duplicates += n - 1;
        auto it = before_restart.find(s);
        if (n > (it == before_restart.end() ? 0 : it->second)) again_after_restart++;
    }
    printf(
        "%s: %zu acknowledged, %zu refused (%zu while the disk was full), %zu delivered; "
        "%d refused but sent, %d acknowledged but lost, %d duplicates, %d sent again after "
        "the restart\n",
        GetParam().name, t.acked.size(), t.refused.size(), refused_while_full, t.delivered.size(),
        refused_sent, missing, duplicates, again_after_restart);
    EXPECT_GE(refused_while_full, 200u) << "the full disk refused too little to say anything";
    EXPECT_GE(t.acked.size(), acked_before + 500) << "nothing was taken once the disk had room";
    EXPECT_EQ(refused_sent, 0);
    EXPECT_EQ(missing, 0);
    EXPECT_EQ(duplicates, 0);
    EXPECT_EQ(again_after_restart, 0);
    std::string general = kuvd.dir().read("log/general");
    std::string said;  // what the log said of the store, shown when a count is off
    for (size_t at = 0, end; at < general.size(); at = end + 1) {
        end = general.find('\n', at);
        if (end == std::string::npos) end = general.size();
        std::string l = general.substr(at, end - at);
        if (l.find("the store") != std::string::npos || l.find("ERROR") != std::string::npos)
            said += l + "\n";
    }
    size_t cannot = count_of(general, "the store cannot be written");
    EXPECT_GE(cannot, 1u) << said;
    EXPECT_LE(cannot, GetParam().failing_states) << said;
    EXPECT_EQ(count_of(general, "the store can be written again"), cannot) << said;
    // The failures between the two are counted, not logged one by one.
    size_t complaints = count_of(general, "WARNING") + count_of(general, "ERROR");
    EXPECT_LT(complaints, 50u) << said.substr(0, 4000);
    // The restart read every write-ahead log whole: what it passed over is only the records
    // whose writes failed (written again as skipped ones), never records after them.
    std::string dropped;
    std::error_code ec;
    for (const auto &db :
         std::filesystem::directory_iterator(kuvd.dir().spooldir() + "/leveldb", ec)) {
        std::string log =
            kuvd.dir().read("spool/leveldb/" + db.path().filename().string() + "/LOG");
        for (size_t at = 0, end; at < log.size(); at = end + 1) {
            end = log.find('\n', at);
            if (end == std::string::npos) end = log.size();
            std::string l = log.substr(at, end - at);
            if (l.find("Corruption") != std::string::npos &&
                l.find("unknown record type") == std::string::npos)
                dropped += l + "\n";
        }
    }
    EXPECT_EQ(dropped, "");
}

// The part of the general log from the last line that says the store cannot be written.
std::string store_lines(const std::string &general) {
    std::string said;
    for (size_t at = 0, end; at < general.size(); at = end + 1) {
        end = general.find('\n', at);
        if (end == std::string::npos) end = general.size();
        std::string l = general.substr(at, end - at);
        if (l.find("the store") != std::string::npos || l.find("ldb_") != std::string::npos)
            said += l + "\n";
    }
    return said;
}

// A disk full for a long while under a steady flow with receipts: the databases meet it in the
// middle of their own work too (a memory table to write out, a log to close), after which
// LevelDB fails every later write of the database. Once the disk has room, every submit is
// answered again, with no restart: each message is either refused and never sent, or taken
// and answered; no receipt comes for a message its sender was not told was taken.
TEST(StoreFullLong, AnswersEverySubmitAgainOnceTheDiskHasRoom) {
    std::string why = kuvtest::NodePeer::missing();
    if (!why.empty()) GTEST_SKIP() << why;
    kuvtest::NodePeer smsc("smpp-load.js", {"smsc", "log=1"});
    std::string line;
    ASSERT_TRUE(smsc.until("listening", line, 15000)) << "the fake SMSC did not start";
    int key = 0x6e000000 | ((getpid() & 0xffff) << 8);
    kuvtest::KuvdStand kuvd(key, std::stoi(kuvtest::json_field(line, "port")),
                            "bench secret ROUTE=out\n");
    kuvtest::SmallDisk disk(kuvd.dir().spooldir(), "16m");
    if (!disk.why().empty()) GTEST_SKIP() << disk.why();
    ASSERT_TRUE(kuvd.start()) << kuvd.dir().read("kuvd.out");
    std::string stopfile = kuvd.dir().file("stop-client");
    kuvtest::NodePeer client(
        "smpp-load.js",
        {"steady", std::to_string(kuvd.in_port()), "system_id=bench", "password=secret",
         "n=100000000", "window=10", "rate=200", "receipts=1", "stopfile=" + stopfile});
    kuvtest::SteadyTally t;
    t.pump(client, smsc, 2000);
    ASSERT_GT(t.acked.size(), 0u) << "nothing was taken before the disk filled";
    ASSERT_GT(disk.fill(), 0);
    t.pump(client, smsc, 40000);
    size_t refused_while_full = t.refused.size();
    disk.free_space();
    size_t acked_before = t.acked.size();
    for (int i = 0; i < 300 && t.acked.size() < acked_before + 1000; i++) t.pump(client, smsc, 100);
    size_t acked_after = t.acked.size() - acked_before;
    kuvd.dir().write("stop-client", "");
    for (int i = 0; i < 300 && !t.client_done; i++) t.pump(client, smsc, 100);
    ASSERT_TRUE(t.client_done) << "the client did not finish";
    for (int i = 0; i < 300 && !t.all_acked_delivered(); i++) t.pump(client, smsc, 100);
    t.pump(client, smsc, 2000);
    EXPECT_EQ(kuvd.stop(), 0);
    ASSERT_TRUE(kuvd.start()) << kuvd.dir().read("kuvd.out");
    t.pump(client, smsc, 4000);
    EXPECT_EQ(kuvd.stop(), 0);

    int refused_sent = 0, missing = 0, duplicates = 0, unanswered_sent = 0, receipts = 0;
    for (int s : t.refused)
        if (t.delivered.count(s)) refused_sent++;
    for (int s : t.acked)
        if (!t.delivered.count(s)) missing++;
    for (auto &[s, n] : t.delivered) {
        if (n > 1) duplicates += n - 1;
        if (!t.acked.count(s) && !t.refused.count(s)) unanswered_sent++;
    }
    int without_receipt = 0;
    for (auto &[s, n] : t.receipts) receipts += n;
    for (int s : t.acked)
        if (!t.receipts.count(s)) without_receipt++;
    printf(
        "%zu acknowledged (%zu after the disk had room), %zu refused (%zu while the disk was "
        "full), %zu delivered, %d receipts (%d acknowledged without one); %d refused but sent, "
        "%d acknowledged but lost, %d duplicates, %d sent but never answered, %zu receipts of "
        "unacknowledged messages\n",
        t.acked.size(), acked_after, t.refused.size(), refused_while_full, t.delivered.size(),
        receipts, without_receipt, refused_sent, missing, duplicates, unanswered_sent,
        t.unacked_receipts.size());
    std::string said = store_lines(kuvd.dir().read("log/general"));
    EXPECT_GE(acked_after, 1000u) << "submits were not answered once the disk had room\n" << said;
    EXPECT_EQ(refused_sent, 0);
    EXPECT_EQ(missing, 0);
    EXPECT_EQ(duplicates, 0);
    EXPECT_EQ(unanswered_sent, 0);
    EXPECT_TRUE(t.unacked_receipts.empty());
    // The last word on the store is that it can be written again.
    size_t failing = said.rfind("cannot be written");
    size_t again = said.rfind("the store can be written again");
    EXPECT_TRUE(failing != std::string::npos && again != std::string::npos && again > failing)
        << said;
}

// An id file that takes no write (every write to /dev/full fails) under a steady flow: every
// message is refused, and the general log says so once, not once a message.
TEST(StoreFullIdFile, AFailingIdFileIsSaidOnceNotOnceAMessage) {
    std::string why = kuvtest::NodePeer::missing();
    if (!why.empty()) GTEST_SKIP() << why;
    kuvtest::NodePeer smsc("smpp-load.js", {"smsc", "log=1"});
    std::string line;
    ASSERT_TRUE(smsc.until("listening", line, 15000)) << "the fake SMSC did not start";
    int key = 0x6d000000 | ((getpid() & 0xffff) << 8);
    kuvtest::KuvdStand kuvd(key, std::stoi(kuvtest::json_field(line, "port")),
                            "bench secret ROUTE=out\n");
    std::filesystem::create_directories(kuvd.dir().spooldir());
    ASSERT_EQ(symlink("/dev/full", (kuvd.dir().spooldir() + "/seqno2").c_str()), 0);
    ASSERT_TRUE(kuvd.start()) << kuvd.dir().read("kuvd.out");
    std::string stopfile = kuvd.dir().file("stop-client");
    kuvtest::NodePeer client("smpp-load.js", {"steady", std::to_string(kuvd.in_port()),
                                              "system_id=bench", "password=secret", "n=100000000",
                                              "window=10", "rate=400", "stopfile=" + stopfile});
    kuvtest::SteadyTally t;
    for (int i = 0; i < 100 && t.refused.size() < 500; i++) t.pump(client, smsc, 100);
    kuvd.dir().write("stop-client", "");
    for (int i = 0; i < 300 && !t.client_done; i++) t.pump(client, smsc, 100);
    EXPECT_EQ(kuvd.stop(), 0);
    EXPECT_GE(t.refused.size(), 500u);
    EXPECT_TRUE(t.acked.empty());
    EXPECT_TRUE(t.delivered.empty());
    std::string general = kuvd.dir().read("log/general");
    EXPECT_EQ(count_of(general, "could not write the id window end"), 1u) << store_lines(general);
    EXPECT_EQ(count_of(general, "write_idfile: the store cannot be written"), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Backends, StoreFull,
    ::testing::Values(Backend{"LevelDB", "", "24m", "delay=0", 1},
                      Backend{"TokyoCabinet", "BACKEND=TC\n", "128m", "delay=0", 4}),
    [](const ::testing::TestParamInfo<Backend> &p) { return std::string(p.param.name); });

}  // namespace
