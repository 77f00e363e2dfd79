// Incoming parts merged by the real daemon (MERGE_IN): an npm smpp client submits the parts of
// one concatenated message and the npm fake SMSC must see one merged message, only once the
// last part is in; an incomplete set goes out part by part after MERGE_EXPIRES, and one that
// was stored when the daemon was killed completes after the restart.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "e2e/kuvd_stand.h"
#include "support/nodepeer.h"

namespace {

using namespace std::chrono_literals;

class MergeInRoad : public ::testing::Test {
   protected:
    void SetUp() override {
        std::string why = kuvtest::NodePeer::missing();
        if (!why.empty()) GTEST_SKIP() << why;
        smsc_ =
            std::make_unique<kuvtest::NodePeer>("smpp-peer.js", std::vector<std::string>{"server"});
        std::string line;
        ASSERT_TRUE(smsc_->until("listening", line, 15000));
        smsc_port_ = std::stoi(kuvtest::json_field(line, "port"));
    }
    static int key() {
        static int n = 0;
        return 0x6e000000 | ((getpid() & 0xffff) << 8) | (n++ & 0xff);
    }
    // The ids the client was given for its parts, in the order sent.
    static std::vector<std::string> submit(int port, const std::string &order, int delay_ms,
                                           std::unique_ptr<kuvtest::NodePeer> *keep = nullptr) {
        auto client = std::make_unique<kuvtest::NodePeer>(
            "smpp-parts.js", std::vector<std::string>{std::to_string(port), "order=" + order,
                                                      "delay=" + std::to_string(delay_ms)});
        std::vector<std::string> ids;
        std::string line;
        size_t parts = (order.size() + 1) / 2;
        for (size_t i = 0; i < parts; i++) {
            if (i + 1 == parts && delay_ms > 0) break;
            if (!client->until("part_resp", line, 20000)) break;
            EXPECT_EQ(kuvtest::json_field(line, "command_status"), "0") << line;
            ids.push_back(kuvtest::json_field(line, "message_id"));
        }
        if (keep)
            *keep = std::move(client);
        else
            client->wait(15000);
        return ids;
    }
    std::unique_ptr<kuvtest::NodePeer> smsc_;
    int smsc_port_ = 0;
};

TEST_F(MergeInRoad, PartsOutOfOrderReachTheSmscAsOneMessage) {
    kuvtest::KuvdStand kuvd(key(), smsc_port_, "alice secret ROUTE=out\n", "", "MERGE_IN=1\n");
    ASSERT_TRUE(kuvd.start()) << kuvd.dir().read("kuvd.out");
    std::unique_ptr<kuvtest::NodePeer> client;
    std::vector<std::string> ids = submit(kuvd.in_port(), "3,1,2", 3000, &client);
    ASSERT_EQ(ids.size(), 2u);
    std::string line;
    // Parts 3 and 1 are in; nothing may leave before part 2.
    EXPECT_FALSE(smsc_->until("\"submit_sm\"", line, 1500)) << line;
    ASSERT_TRUE(client->until("part_resp", line, 20000));
    ids.push_back(kuvtest::json_field(line, "message_id"));
    client->wait(15000);
    std::set<std::string> distinct(ids.begin(), ids.end());
    EXPECT_EQ(distinct.size(), 3u);
    for (const std::string &id : ids) EXPECT_EQ(id.size(), 36u) << id;
    ASSERT_TRUE(smsc_->until("\"submit_sm\"", line, 20000)) << kuvd.dir().read("kuvd.out");
    EXPECT_NE(line.find("part1 part2 part3 "), std::string::npos) << line;
    EXPECT_FALSE(smsc_->until("\"submit_sm\"", line, 1500)) << "a second message: " << line;
    EXPECT_EQ(kuvd.stop(), 0);
}

TEST_F(MergeInRoad, IncompleteSetGoesOutPartByPartAfterTheWait) {
    kuvtest::KuvdStand kuvd(key(), smsc_port_, "alice secret ROUTE=out\n", "MERGE_EXPIRES=2\n",
                            "MERGE_IN=1\n");
    ASSERT_TRUE(kuvd.start()) << kuvd.dir().read("kuvd.out");
    auto first = std::chrono::steady_clock::now();
    std::unique_ptr<kuvtest::NodePeer> client;
    std::vector<std::string> ids = submit(kuvd.in_port(), "1,2", 0, &client);
    ASSERT_EQ(ids.size(), 2u);
    // The wait runs from the parts' arrival: the client's own start-up, slow on a busy
    // machine, is no part of it.
    auto accepted = std::chrono::steady_clock::now();
    std::string line;
    std::set<std::string> texts;
    for (int i = 0; i < 2; i++) {
        ASSERT_TRUE(smsc_->until("\"submit_sm\"", line, 20000)) << kuvd.dir().read("kuvd.out");
        texts.insert(line.find("part1 ") != std::string::npos ? "1" : "2");
    }
    auto out = std::chrono::steady_clock::now();
    EXPECT_EQ(texts.size(), 2u);
    // Not before the wait is over; released by the once-a-second look, plus the way out.
    EXPECT_GE(std::chrono::duration<double>(out - first).count(), 2.0);
    EXPECT_LE(std::chrono::duration<double>(out - accepted).count(), 6.0);
    client->wait(15000);
    EXPECT_EQ(kuvd.stop(), 0);
}

TEST_F(MergeInRoad, StoredPartsCompleteAfterAKill) {
    kuvtest::KuvdStand kuvd(key(), smsc_port_, "alice secret ROUTE=out\n", "MERGE_EXPIRES=120\n",
                            "MERGE_IN=1\n");
    ASSERT_TRUE(kuvd.start()) << kuvd.dir().read("kuvd.out");
    ASSERT_EQ(submit(kuvd.in_port(), "1,3", 0).size(), 2u);
    kuvd.kill9();
    ASSERT_TRUE(kuvd.start()) << kuvd.dir().read("kuvd.out");
    ASSERT_EQ(submit(kuvd.in_port(), "2", 0).size(), 1u);
    std::string line;
    ASSERT_TRUE(smsc_->until("\"submit_sm\"", line, 20000)) << kuvd.dir().read("kuvd.out");
    EXPECT_NE(line.find("part1 part2 part3 "), std::string::npos) << line;
    EXPECT_EQ(kuvd.stop(), 0);
}

// The route log's status store answers a client's query after the message has left the
// queues: the final state of its delivery report.
TEST_F(MergeInRoad, QueryAfterCompletionGivesTheFinalState) {
    kuvtest::KuvdStand kuvd(key(), smsc_port_);
    ASSERT_TRUE(kuvd.start()) << kuvd.dir().read("kuvd.out");
    kuvtest::NodePeer client("smpp-peer.js", {"client", std::to_string(kuvd.in_port()),
                                              "system_id=alice", "password=secret", "receipt=1"});
    std::string line;
    ASSERT_TRUE(client.until("submit_sm_resp", line, 20000));
    std::string id = kuvtest::json_field(line, "message_id");
    ASSERT_FALSE(id.empty());
    ASSERT_TRUE(client.until("\"deliver_sm\"", line, 30000)) << kuvd.dir().read("kuvd.out");
    client.wait(15000);
    kuvtest::NodePeer query("smpp-parts.js", {std::to_string(kuvd.in_port()), "query=" + id});
    ASSERT_TRUE(query.until("query_sm_resp", line, 20000));
    EXPECT_EQ(kuvtest::json_field(line, "command_status"), "0") << line;
    EXPECT_EQ(kuvtest::json_field(line, "message_state"), "2") << line;  // DELIVERED
    query.wait(15000);
    EXPECT_EQ(kuvd.stop(), 0);
}

}  // namespace
