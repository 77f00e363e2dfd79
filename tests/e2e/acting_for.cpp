// One account acting for another, through the real daemon: a name given with IMPERSONATED by an
// account without the impersonation permission does not name its message (the caller's own name
// does); SMPP query_sm and cancel_sm reach only the caller's own messages (an administrator's
// reach any), and a cancel that cancelled nothing is answered ESME_RCANCELFAIL; QRP query and
// delete keep to the caller's messages likewise.
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "e2e/kuvd_stand.h"
#include "support/nodepeer.h"
#include "support/ports.h"
#include "support/qrpclient.h"
#include "support/shell.h"
#include "support/smppraw.h"

namespace {

using kuvtest::cstr;

constexpr uint32_t kQuerySm = 0x00000003, kCancelSm = 0x00000008, kSubmitSm = 0x00000004;
constexpr uint32_t kQueryFail = 0x67, kCancelFail = 0x11;

class ActingFor : public ::testing::Test {
   protected:
    void SetUp() override {
        std::string why = kuvtest::NodePeer::missing();
        if (!why.empty()) GTEST_SKIP() << why;
        // An SMSC that takes every message and never reports: a tracked message stays tracked.
        smsc_ = std::make_unique<kuvtest::NodePeer>(
            "smpp-peer.js", std::vector<std::string>{"server", "receipts=0"});
        std::string line;
        ASSERT_TRUE(smsc_->until("listening", line, 15000));
        web_ = kuvtest::free_port();
        qrp_ = kuvtest::free_port();
        kuvd_ = std::make_unique<kuvtest::KuvdStand>(
            0x69000000 | ((getpid() & 0xffff) << 8), std::stoi(kuvtest::json_field(line, "port")),
            "alice secret ROUTE=out\nbob bobpw ROUTE=out\nboss bosspw ADMIN ROUTE=out\n",
            kuvtest::incoming_section("web", "HTTP", web_, 2) +
                kuvtest::incoming_section("qrp", "QRP", qrp_, 2));
        ASSERT_TRUE(kuvd_->start()) << kuvd_->dir().read("kuvd.out");
        for (int port : {web_, qrp_})
            for (int i = 0; i < 200 && !kuvtest::port_open(port); i++) usleep(25000);
    }

    // A bound SMPP client of the account.
    std::unique_ptr<kuvtest::RawClient> bind(const std::string &user, const std::string &pw) {
        auto c = std::make_unique<kuvtest::RawClient>(kuvd_->in_port());
        kuvtest::Pdu p;
        if (!c->send(0x00000009, 1, kuvtest::bind_body(user, pw, 0x34)) || !c->read(p, 10000) ||
            p.status != 0)
            return nullptr;
        return c;
    }
    // One request and the status of its answer (-1: none).
    static long ask(kuvtest::RawClient &c, uint32_t id, const std::string &body) {
        static uint32_t seq = 100;
        if (!c.send(id, ++seq, body)) return -1;
        kuvtest::Pdu p;
        for (int i = 0; i < 10 && c.read(p, 10000); i++)
            if (p.id == (id | 0x80000000u)) return long(p.status);
        return -1;
    }
    static std::string query_body(const std::string &id) {
        return cstr(id) + '\0' + '\0' + cstr("");
    }
    static std::string cancel_body(const std::string &id) {
        return cstr("") + cstr(id) + '\0' + '\0' + cstr("") + '\0' + '\0' + cstr("");
    }
    // A message of alice with a report asked for, once the SMSC has it; its id.
    std::string alice_message(kuvtest::RawClient &alice) {
        const std::string text = "for alice's eyes";
        std::string body = kuvtest::submit_body(text);
        body[body.size() - text.size() - 1 - 4] = 1;  // registered_delivery
        if (!alice.send(kSubmitSm, 50, body)) return "";
        kuvtest::Pdu p;
        if (!alice.read(p, 10000) || p.status != 0) return "";
        std::string line;
        if (!smsc_->until("for alice", line, 20000)) return "";
        return p.body.substr(0, p.body.find('\0'));
    }

    std::unique_ptr<kuvtest::NodePeer> smsc_;
    std::unique_ptr<kuvtest::KuvdStand> kuvd_;
    int web_ = -1, qrp_ = -1;
};

TEST_F(ActingFor, SmppQueryAndCancelReachOnlyTheCallersOwnMessages) {
    auto alice = bind("alice", "secret"), bob = bind("bob", "bobpw"), boss = bind("boss", "bosspw");
    ASSERT_TRUE(alice && bob && boss);
    std::string id = alice_message(*alice);
    ASSERT_FALSE(id.empty()) << kuvd_->dir().read("kuvd.out");

    EXPECT_EQ(ask(*bob, kQuerySm, query_body(id)), long(kQueryFail));
    EXPECT_EQ(ask(*bob, kCancelSm, cancel_body(id)), long(kCancelFail));
    EXPECT_EQ(ask(*alice, kQuerySm, query_body(id)), 0);
    EXPECT_EQ(ask(*boss, kQuerySm, query_body(id)), 0);
    // Nothing of that id: nothing cancelled, and the answer says so.
    EXPECT_EQ(ask(*alice, kCancelSm, cancel_body("987654321")), long(kCancelFail));
    // The administrator cancels anyone's; the cancel goes on to the SMSC.
    EXPECT_EQ(ask(*boss, kCancelSm, cancel_body(id)), 0);
    std::string line;
    EXPECT_TRUE(smsc_->until("cancel_sm", line, 20000));
    EXPECT_EQ(kuvd_->stop(), 0);
}

TEST_F(ActingFor, ImpersonatedWithoutThePermissionKeepsTheCallersName) {
    std::string answer = kuvtest::shell_output(
        "curl -s --max-time 10 'http://127.0.0.1:" + std::to_string(web_) +
        "/bin/send?USERNAME=bob&PASSWORD=bobpw&IMPERSONATED=ghost&DESTADDR=4977"
        "&MESSAGE=from%20bob'");
    ASSERT_EQ(answer.find("Login failed"), std::string::npos) << answer;
    std::string line;
    ASSERT_TRUE(smsc_->until("from bob", line, 20000)) << answer;
    // The message is bob's: his QRP query of it is answered with his name on it.
    kuvtest::QrpClient q(qrp_);
    ASSERT_EQ(q.call(1, {{22, "bob"}, {23, "bobpw"}}).code(), 0);
    std::string id = answer.substr(0, answer.find('\n'));  // the answer's first line
    ASSERT_FALSE(id.empty()) << answer;
    kuvtest::QrpFrame r = q.call(10, {{1, id}});
    EXPECT_EQ(r.code(), 0) << answer;
    EXPECT_EQ(r.get(22), "bob");
    EXPECT_EQ(kuvd_->stop(), 0);
    EXPECT_EQ(kuvd_->dir().read("log/connector.out").find("ghost"), std::string::npos);
}

TEST_F(ActingFor, QrpQueryAndDeleteKeepToTheCallersMessages) {
    auto alice = bind("alice", "secret");
    ASSERT_TRUE(alice);
    std::string id = alice_message(*alice);
    ASSERT_FALSE(id.empty());
    kuvtest::QrpClient q(qrp_);
    ASSERT_EQ(q.call(1, {{22, "bob"}, {23, "bobpw"}}).code(), 0);
    EXPECT_NE(q.call(10, {{1, id}}).code(), 0);
    EXPECT_NE(q.call(11, {{1, id}}).code(), 0);
    kuvtest::QrpClient mine(qrp_);
    ASSERT_EQ(mine.call(1, {{22, "alice"}, {23, "secret"}}).code(), 0);
    EXPECT_EQ(mine.call(10, {{1, id}}).code(), 0);
    EXPECT_EQ(kuvd_->stop(), 0);
}

}  // namespace
