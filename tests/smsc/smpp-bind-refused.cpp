// A bind the daemon refuses, as clients meet it: the bind response carries the refusal's
// status before the session closes, for the npm smpp client and on the wire, and no log line
// holds the password given, in clear or as the bytes of a PDU dump.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "e2e/kuvd_stand.h"
#include "support/nodepeer.h"
#include "support/smppraw.h"

#ifndef KUVD_BIN
#error "KUVD_BIN names the kuvd program under test"
#endif

namespace {

constexpr uint32_t BIND_TRANSCEIVER = 0x00000009, BIND_TRANSCEIVER_RESP = 0x80000009,
                   SUBMIT_SM = 0x00000004;

class SmppBindRefused : public ::testing::Test {
   protected:
    void SetUp() override {
        std::string why = kuvtest::NodePeer::missing();
        if (!why.empty()) GTEST_SKIP() << why;
        kuvd_ = std::make_unique<kuvtest::KuvdStand>(
            key(), kuvtest::free_port(), "alice secret ROUTE=out\n", "LOGLEVEL=DEBUG2\n");
        ASSERT_TRUE(kuvd_->start()) << kuvd_->dir().read("kuvd.out");
    }
    void TearDown() override {
        if (kuvd_) {
            EXPECT_EQ(kuvd_->stop(), 0);
        }
    }
    static int key() {
        static int n = 0;
        return 0x6f000000 | ((getpid() & 0xffff) << 8) | (n++ & 0xff);
    }
    std::string logs() {
        std::string out = kuvd_->dir().read("kuvd.out");
        std::error_code ec;
        for (const auto &f : std::filesystem::directory_iterator(kuvd_->dir().logdir(), ec))
            out += kuvd_->dir().read("log/" + f.path().filename().string());
        return out;
    }
    static std::string hex(const std::string &s) {
        static const char digits[] = "0123456789ABCDEF";
        std::string out;
        for (unsigned char ch : s) {
            if (!out.empty()) out += ' ';
            out += digits[ch >> 4];
            out += digits[ch & 15];
        }
        return out;
    }
    std::unique_ptr<kuvtest::KuvdStand> kuvd_;
};

// The npm client gets its bind_transceiver_resp with the refusal's status, not a bare close.
TEST_F(SmppBindRefused, TheNpmClientGetsTheStatusOfTheRefusal) {
    struct Case {
        const char *user, *password, *status;
    } cases[] = {
        {"alice", "wrong-pw1", "14"},   // ESME_RINVPASWD
        {"nobody", "wrong-pw2", "14"},  // no such account: the same answer, nothing told
        {"alice", "secret", "0"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.user) + " " + c.password);
        kuvtest::NodePeer client("smpp-peer.js", {"client", std::to_string(kuvd_->in_port()),
                                                  std::string("system_id=") + c.user,
                                                  std::string("password=") + c.password});
        std::string line;
        ASSERT_TRUE(client.until("bind_transceiver_resp", line, 20000)) << logs();
        EXPECT_EQ(kuvtest::json_field(line, "command_status"), c.status) << line;
        client.wait(15000);
    }
    EXPECT_EQ(kuvd_->stop(), 0);
    std::string all = logs();
    for (const char *secret : {"wrong-pw1", "wrong-pw2", "secret"}) {
        EXPECT_EQ(all.find(secret), std::string::npos) << secret;
        EXPECT_EQ(all.find(hex(secret)), std::string::npos) << secret;
    }
}

// On the wire: the response answers the bind's sequence number, and then the daemon closes
// the session; what the client sends after it is not served.
TEST_F(SmppBindRefused, TheResponseComesFirstThenTheSessionCloses) {
    kuvtest::RawClient raw(kuvd_->in_port());
    ASSERT_TRUE(raw.ok());
    ASSERT_TRUE(raw.send(BIND_TRANSCEIVER, 7, kuvtest::bind_body("alice", "guess", 0x34)));
    kuvtest::Pdu resp;
    ASSERT_TRUE(raw.read(resp, 10000)) << logs();
    EXPECT_EQ(resp.id, BIND_TRANSCEIVER_RESP);
    EXPECT_EQ(resp.status, 14u);
    EXPECT_EQ(resp.seq, 7u);
    raw.send(SUBMIT_SM, 8, kuvtest::submit_body("after the refusal"));
    kuvtest::Pdu more;
    EXPECT_FALSE(raw.read(more, 10000)) << std::hex << more.id;
}

}  // namespace
