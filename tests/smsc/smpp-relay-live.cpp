// The SMPP raw relay through the real daemon: a client speaking raw SMPP bytes binds to a
// PROXYRAW connector of kuvd, which pairs it with a session of an outgoing connector towards
// a partner SMSC (the independent npm smpp package). Requests reach the SMSC with the
// partner's own sequence numbers and the responses come back under the client's, with their
// bodies unchanged.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "e2e/kuvd_stand.h"
#include "support/nodepeer.h"

namespace {

using namespace std::chrono_literals;

struct Pdu {
    uint32_t id = 0, status = 0, seq = 0;
    std::string body;
};

std::string be32(uint32_t v) {
    std::string s(4, '\0');
    s[0] = char(v >> 24);
    s[1] = char(v >> 16);
    s[2] = char(v >> 8);
    s[3] = char(v);
    return s;
}

uint32_t get32(const std::string &s, size_t at) {
    return (uint32_t(uint8_t(s[at])) << 24) | (uint32_t(uint8_t(s[at + 1])) << 16) |
           (uint32_t(uint8_t(s[at + 2])) << 8) | uint32_t(uint8_t(s[at + 3]));
}

std::string cstr(const std::string &s) {
    return s + std::string(1, '\0');
}

// A client that writes and reads whole PDUs on a blocking socket, with deadlines.
class RawClient {
   public:
    explicit RawClient(int port) {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(uint16_t(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
            close(fd_);
            fd_ = -1;
        }
    }
    ~RawClient() {
        if (fd_ >= 0) close(fd_);
    }
    bool ok() const { return fd_ >= 0; }
    void send(uint32_t id, uint32_t seq, const std::string &body, uint32_t status = 0) {
        std::string p =
            be32(uint32_t(16 + body.size())) + be32(id) + be32(status) + be32(seq) + body;
        ASSERT_EQ(::write(fd_, p.data(), p.size()), ssize_t(p.size()));
    }
    // The next PDU within ms; false at the deadline or when the peer closed.
    bool read(Pdu &out, int ms) {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (buf_.size() < 16 || buf_.size() < get32(buf_, 0)) {
            int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(
                               end - std::chrono::steady_clock::now())
                               .count());
            if (left <= 0) return false;
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, left) <= 0) continue;
            char b[4096];
            ssize_t n = ::read(fd_, b, sizeof b);
            if (n <= 0) return false;
            buf_.append(b, size_t(n));
        }
        uint32_t len = get32(buf_, 0);
        out.id = get32(buf_, 4);
        out.status = get32(buf_, 8);
        out.seq = get32(buf_, 12);
        out.body = buf_.substr(16, len - 16);
        buf_.erase(0, len);
        return true;
    }

   private:
    int fd_ = -1;
    std::string buf_;
};

std::string bind_body(const std::string &user, const std::string &pw, uint8_t version) {
    return cstr(user) + cstr(pw) + cstr("") + std::string(1, char(version)) + std::string(2, '\0') +
           cstr("");
}

std::string submit_body(const std::string &text) {
    std::string b = cstr("") + std::string(2, '\0') + cstr("4911") + std::string(2, '\0') +
                    cstr("4922") + std::string(3, '\0') + cstr("") + cstr("") +
                    std::string(4, '\0');
    b += char(text.size());
    b += text;
    return b;
}

class RawRelay : public ::testing::Test {
   protected:
    void SetUp() override {
        std::string why = kuvtest::NodePeer::missing();
        if (!why.empty()) GTEST_SKIP() << why;
        smsc_ = std::make_unique<kuvtest::NodePeer>(kuvtest::NodePeer::dir() + "/smpp-peer.js",
                                                    std::vector<std::string>{"server"});
        std::string line;
        ASSERT_TRUE(smsc_->until("listening", line, 10000));
        smsc_port_ = std::stoi(kuvtest::json_field(line, "port"));
    }
    // A stand whose incoming connector relays raw to the outgoing one.
    void start(const std::string &extra_in = "", const std::string &extra_out = "") {
        int key = 0x6d000000 | ((getpid() & 0xffff) << 8) | (++starts_ & 0xff);
        kuvd_ = std::make_unique<kuvtest::KuvdStand>(key, smsc_port_, "alice secret\n", "",
                                                     "PROXYRAW=out\n" + extra_in, extra_out);
        ASSERT_TRUE(kuvd_->start());
    }
    // The daemon's and the client connector's log lines, for failure messages.
    std::string log() {
        kuvd_->stop();
        std::string out;
        for (auto &e : std::filesystem::recursive_directory_iterator(kuvd_->dir().path()))
            if (e.is_regular_file() && e.path().string().find("/log") != std::string::npos)
                out += "== " + e.path().string() + "\n" +
                       kuvd_->dir().read(e.path().string().substr(kuvd_->dir().path().size() + 1));
        return out + kuvd_->dir().read("kuvd.out");
    }

    // Connects and binds; the answer to the bind in p. The stand's own probe of the port is a
    // client session too, whose partner is released only as the probe ends: until then a
    // client finds no free partner and is closed unanswered, and tries again.
    std::unique_ptr<RawClient> bind(uint32_t cmd, uint32_t seq, const std::string &body, Pdu &p) {
        for (int i = 0; i < 40; i++) {
            auto cl = std::make_unique<RawClient>(kuvd_->in_port());
            if (!cl->ok()) return nullptr;
            cl->send(cmd, seq, body);
            if (cl->read(p, 15000)) return cl;
            std::this_thread::sleep_for(250ms);
        }
        return nullptr;
    }

    std::unique_ptr<kuvtest::NodePeer> smsc_;
    std::unique_ptr<kuvtest::KuvdStand> kuvd_;
    int smsc_port_ = 0;
    int starts_ = 0;
};

// Both sides on the turn loops, or both run by session state machines.
class RawRelayModes : public RawRelay, public ::testing::WithParamInterface<bool> {};

TEST_P(RawRelayModes, SubmitTravelsUnderThePartnersNumberAndTheResponseReturnsUnderTheClients) {
    if (GetParam())
        start("CSM=1\n", "CSM=1\n");
    else
        start();
    Pdu p;
    auto client = bind(0x00000009, 3, bind_body("alice", "secret", 0x34), p);
    ASSERT_TRUE(client);
    RawClient &cl = *client;
    EXPECT_EQ(p.id, 0x80000009u);
    EXPECT_EQ(p.status, 0u);
    EXPECT_EQ(p.seq, 3u);

    // enquire_link is answered by the gateway itself.
    cl.send(0x00000015, 5, "");
    ASSERT_TRUE(cl.read(p, 5000));
    EXPECT_EQ(p.id, 0x80000015u);
    EXPECT_EQ(p.seq, 5u);

    cl.send(0x00000004, 7, submit_body("relayed raw"));
    ASSERT_TRUE(cl.read(p, 15000));
    EXPECT_EQ(p.id, 0x80000004u);
    EXPECT_EQ(p.status, 0u);
    EXPECT_EQ(p.seq, 7u);
    std::string line;
    ASSERT_TRUE(smsc_->until("\"submit_sm\"", line, 5000));
    std::string id = kuvtest::json_field(line, "message_id");
    // The body is the SMSC's own: its message id, NUL-terminated.
    EXPECT_EQ(p.body, cstr(id));
    int partner_seq = std::stoi(kuvtest::json_field(line, "sequence_number"));
    EXPECT_NE(partner_seq, 7);
    EXPECT_NE(line.find("\"short_message\":\"relayed raw\""), std::string::npos)
        << "the text reaches the SMSC as sent: " << line;
    for (const std::string &l : smsc_->seen())
        EXPECT_EQ(l.find("enquire_link"), std::string::npos) << "relayed: " << l;
}

INSTANTIATE_TEST_SUITE_P(TurnLoopsAndMachines, RawRelayModes, ::testing::Values(false, true));

TEST_F(RawRelay, WrongPasswordGetsStatus14AndNoPartner) {
    start();
    Pdu p;
    ASSERT_TRUE(bind(0x00000009, 1, bind_body("alice", "wrong", 0x34), p)) << log();
    EXPECT_EQ(p.id, 0x80000009u);
    EXPECT_EQ(p.status, 14u);
    EXPECT_TRUE(p.body.empty());
    std::string line;
    EXPECT_FALSE(smsc_->until("bind_", line, 1500)) << "the partner bound: " << line;
}

TEST_F(RawRelay, NewerInterfaceVersionThanAllowedGetsStatus13AndNoBody) {
    start("INTERFACEVERSION=33\n");
    Pdu p;
    ASSERT_TRUE(bind(0x00000002, 9, bind_body("alice", "secret", 0x34), p)) << log();
    EXPECT_EQ(p.id, 0x80000002u);
    EXPECT_EQ(p.status, 13u);
    EXPECT_EQ(p.seq, 9u);
    EXPECT_TRUE(p.body.empty());
}

}  // namespace
