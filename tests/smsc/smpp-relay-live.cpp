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

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <atomic>
#include <mutex>

#include "e2e/kuvd_stand.h"
#include "support/nodepeer.h"
#include "support/ports.h"
#include "support/smppraw.h"
#include "support/tshark.h"

namespace {

using namespace std::chrono_literals;
using kuvtest::bind_body;
using kuvtest::cstr;
using kuvtest::Pdu;
using kuvtest::RawClient;
using kuvtest::submit_body;

// A TCP pass-through on 127.0.0.1 between the gateway's partner session and the SMSC that
// records every byte each way, one record per connection. It can hold back the SMSC's first
// submit_sm_resp and then cut that connection, leaving the request unanswered. Gated, it
// leaves connects unanswered until opened: its accept queue is kept full by a connection of
// its own, so the kernel drops the handshakes of others, which the dialler repeats.
class Tap {
   public:
    explicit Tap(int upstream, bool gated = false) : up_(upstream) {
        lfd_ = socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        setsockopt(lfd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(lfd_, reinterpret_cast<sockaddr *>(&a), sizeof a);
        socklen_t len = sizeof a;
        getsockname(lfd_, reinterpret_cast<sockaddr *>(&a), &len);
        port_ = ntohs(a.sin_port);
        listen(lfd_, gated ? 0 : 4);
        if (gated) {
            filler_ = socket(AF_INET, SOCK_STREAM, 0);
            if (connect(filler_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
                close(filler_);
                filler_ = -1;
            }
        }
        thread_ = std::thread([this] { run(); });
    }
    ~Tap() {
        stop_ = true;
        thread_.join();
        if (filler_ >= 0) close(filler_);
        close(lfd_);
    }
    int port() const { return port_; }
    bool gated() const { return filler_ >= 0; }
    void open_gate() { open_ = true; }
    void cut_at_first_submit_resp() { cut_ = true; }
    // Bytes towards the SMSC (to_smsc) or back, of connection n (0 the first).
    std::string bytes(size_t n, bool to_smsc) {
        std::lock_guard<std::mutex> g(m_);
        if (n >= conns_.size()) return "";
        return to_smsc ? conns_[n].first : conns_[n].second;
    }
    size_t connections() {
        std::lock_guard<std::mutex> g(m_);
        return conns_.size();
    }
    // The connections whose traffic towards the SMSC holds a PDU with this command_id (the
    // stand's probe of the port, for one, pairs a partner session that never binds).
    std::vector<size_t> carrying(uint32_t id) {
        std::vector<size_t> out;
        for (size_t n = 0; n < connections(); n++) {
            std::string up = bytes(n, true);
            for (size_t at = 0; up.size() - at >= 16;) {
                uint32_t len = kuvtest::get32(up, at);
                if (len < 16) break;
                if (kuvtest::get32(up, at + 4) == id) {
                    out.push_back(n);
                    break;
                }
                at += len;
            }
        }
        return out;
    }

   private:
    void run() {
        if (filler_ >= 0) {
            while (!stop_ && !open_) std::this_thread::sleep_for(std::chrono::milliseconds(10));
            // The filler is the first in the queue: taken off it, the next handshake gets in.
            int own = accept(lfd_, nullptr, nullptr);
            if (own >= 0) close(own);
        }
        while (!stop_) {
            pollfd p{lfd_, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) continue;
            int in = accept(lfd_, nullptr, nullptr);
            if (in < 0) continue;
            int out = socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(uint16_t(up_));
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (connect(out, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
                close(in);
                close(out);
                continue;
            }
            size_t n;
            {
                std::lock_guard<std::mutex> g(m_);
                n = conns_.size();
                conns_.emplace_back();
            }
            pump(in, out, n);
            close(in);
            close(out);
        }
    }
    // One connection at a time, until either side closes or the tap is stopped.
    void pump(int in, int out, size_t n) {
        std::string pending;  // SMSC bytes not yet whole PDUs
        while (!stop_) {
            pollfd p[2] = {{in, POLLIN, 0}, {out, POLLIN, 0}};
            if (poll(p, 2, 100) <= 0) continue;
            char b[4096];
            if (p[0].revents) {
                ssize_t r = read(in, b, sizeof b);
                if (r <= 0) return;
                {
                    std::lock_guard<std::mutex> g(m_);
                    conns_[n].first.append(b, size_t(r));
                }
                if (write(out, b, size_t(r)) != r) return;
            }
            if (p[1].revents) {
                ssize_t r = read(out, b, sizeof b);
                if (r <= 0) return;
                pending.append(b, size_t(r));
                while (pending.size() >= 16 && pending.size() >= kuvtest::get32(pending, 0)) {
                    std::string pdu = pending.substr(0, kuvtest::get32(pending, 0));
                    pending.erase(0, pdu.size());
                    if (cut_ && kuvtest::get32(pdu, 4) == 0x80000004u) {
                        cut_ = false;
                        return;
                    }
                    {
                        std::lock_guard<std::mutex> g(m_);
                        conns_[n].second += pdu;
                    }
                    if (write(in, pdu.data(), pdu.size()) != ssize_t(pdu.size())) return;
                }
            }
        }
    }

    int up_, lfd_ = -1, port_ = 0, filler_ = -1;
    std::atomic<bool> stop_{false}, cut_{false}, open_{false};
    std::mutex m_;
    std::vector<std::pair<std::string, std::string>> conns_;
    std::thread thread_;
};

// The PDUs of a recorded stream, whole ones only.
std::vector<Pdu> pdus_of(const std::string &stream) {
    std::vector<Pdu> out;
    size_t at = 0;
    while (stream.size() - at >= 16) {
        uint32_t len = kuvtest::get32(stream, at);
        if (len < 16 || stream.size() - at < len) break;
        Pdu p;
        p.id = kuvtest::get32(stream, at + 4);
        p.status = kuvtest::get32(stream, at + 8);
        p.seq = kuvtest::get32(stream, at + 12);
        p.body = stream.substr(at + 16, len - 16);
        out.push_back(p);
        at += len;
    }
    return out;
}

const Pdu *find_pdu(const std::vector<Pdu> &v, uint32_t id) {
    for (const auto &p : v)
        if (p.id == id) return &p;
    return nullptr;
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
    void start(const std::string &extra_in = "", const std::string &extra_out = "",
               int smsc_port = 0) {
        int key = 0x6d000000 | ((getpid() & 0xffff) << 8) | (++starts_ & 0xff);
        kuvd_ = std::make_unique<kuvtest::KuvdStand>(
            key, smsc_port > 0 ? smsc_port : smsc_port_, "alice secret\n",
            getenv("KUV_DEBUG_LOG") ? "LOGLEVEL=DEBUG2\n" : "", "PROXYRAW=out\n" + extra_in,
            extra_out);
        // The stand sees the port listening instead of connecting to it: a probe connection
        // would be paired with the partner like a client and leave it mid-connect.
        ASSERT_TRUE(kuvd_->start(30s, false));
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

    // Connects and binds; the answer to the bind in p. A client that finds no free partner (the
    // one before it still being released) is closed unanswered, and tries again.
    // Gives up after `within`.
    std::unique_ptr<RawClient> bind(uint32_t cmd, uint32_t seq, const std::string &body, Pdu &p,
                                    std::chrono::milliseconds within = 60s) {
        auto end = std::chrono::steady_clock::now() + within;
        while (std::chrono::steady_clock::now() < end) {
            auto cl = std::make_unique<RawClient>(kuvd_->in_port());
            if (!cl->ok()) return nullptr;
            cl->send(cmd, seq, body);
            int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(
                               end - std::chrono::steady_clock::now())
                               .count());
            if (cl->read(p, std::max(left, 1))) return cl;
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
    ASSERT_TRUE(cl.send(0x00000015, 5, ""));
    ASSERT_TRUE(cl.read(p, 5000));
    EXPECT_EQ(p.id, 0x80000015u);
    EXPECT_EQ(p.seq, 5u);

    ASSERT_TRUE(cl.send(0x00000004, 7, submit_body("relayed raw")));
    auto said = [&] {
        std::string out, l;
        while (smsc_->line(l, 10)) {
        }
        for (const auto &x : smsc_->seen()) out += "smsc: " + x + "\n";
        return out;
    };
    ASSERT_TRUE(cl.read(p, 15000)) << said() << log();
    ASSERT_EQ(p.id, 0x80000004u) << said() << log();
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

// With session machines, a client that leaves while its partner is still dialling the SMSC
// leaves that partner to end its pairing once connected. Nothing of that pairing reaches the
// next one: the next client's bind is answered 0 and its session stays bound and relays.
TEST_F(RawRelay, MachinePartnerDiallingWhenItsClientLeftServesTheNextClient) {
    Tap gate(smsc_port_, true);
    ASSERT_TRUE(gate.gated());
    start("CSM=1\n", "CSM=1\n", gate.port());
    {
        RawClient gone(kuvd_->in_port());
        ASSERT_TRUE(gone.ok());
        // Its bind: a connection takes an instance, and so a partner, once its first PDU came.
        ASSERT_TRUE(gone.send(0x00000009, 1, bind_body("alice", "secret", 0x34)));
        auto until = std::chrono::steady_clock::now() + 20s;
        while (!kuvtest::port_dialled(gate.port()) && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(20ms);
        ASSERT_TRUE(kuvtest::port_dialled(gate.port())) << "the partner never dialled\n" << log();
    }
    // The client's session has ended, with everything it did to its partner, once its
    // disconnect is logged.
    auto ended = [&] {
        return kuvd_->dir().read("log/connector.in").find("DISCONNECT OK") != std::string::npos;
    };
    auto until = std::chrono::steady_clock::now() + 20s;
    while (!ended() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(ended()) << log();
    gate.open_gate();

    Pdu p;
    auto cl = bind(0x00000009, 21, bind_body("alice", "secret", 0x34), p, 30s);
    ASSERT_TRUE(cl) << "the bind was not answered\n" << log();
    EXPECT_EQ(p.id, 0x80000009u);
    ASSERT_EQ(p.status, 0u) << log();
    ASSERT_TRUE(cl->send(0x00000004, 22, submit_body("after the one who left")));
    ASSERT_TRUE(cl->read(p, 15000)) << log();
    EXPECT_EQ(p.id, 0x80000004u) << log();
    EXPECT_EQ(p.status, 0u);
    EXPECT_EQ(p.seq, 22u);
}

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

// A client that leaves before binding (the stand's own probe of the port is one) has its
// partner connected and released unbound. That is no failed connection of the partner's
// connector: the next client's bind is relayed at once, not after the connector's retry time.
TEST_F(RawRelay, ClientLeavingUnboundDoesNotHoldThePartnerConnector) {
    start("", "RETRYTIME=300\n");
    for (int round = 0; round < 2; round++) {
        {
            RawClient gone(kuvd_->in_port());
            ASSERT_TRUE(gone.ok());
        }
        std::this_thread::sleep_for(1500ms);
        Pdu p;
        auto cl = bind(0x00000009, 11, bind_body("alice", "secret", 0x34), p, 20s);
        ASSERT_TRUE(cl) << "round " << round << ": the bind was not answered\n" << log();
        EXPECT_EQ(p.id, 0x80000009u);
        EXPECT_EQ(p.status, 0u);
        ASSERT_TRUE(cl->send(0x00000006, 12, ""));
        ASSERT_TRUE(cl->read(p, 10000)) << "round " << round << ": the unbind was not answered\n"
                                        << log();
        EXPECT_EQ(p.id, 0x80000006u);
        std::this_thread::sleep_for(500ms);
    }
}

// Thousands of submits at window 100 (the npm client's own window): every one is answered
// under its own number, none lost in the number maps of either end.
TEST_F(RawRelay, ThousandsOfSubmitsAtWindow100AreAllAnswered) {
    kuvtest::NodePeer smsc("smpp-load.js", {"smsc"});
    std::string line;
    ASSERT_TRUE(smsc.until("listening", line, 15000));
    int port = std::stoi(kuvtest::json_field(line, "port"));
    start("WINDOWSIZE=100\n", "WINDOWSIZE=100\n", port);
    const int n = 3000;
    for (int attempt = 0; attempt < 40; attempt++) {
        kuvtest::NodePeer client(
            "smpp-load.js",
            {"batch", std::to_string(kuvd_->in_port()), "system_id=alice", "password=secret",
             "n=" + std::to_string(n), "window=100", "receipts=0", "timeout=60000"});
        // A client closed before its bind was answered (the probe's partner was not yet
        // free) reports an error and no result: it tries again.
        if (!client.until("\"done\"", line, 90000)) {
            std::this_thread::sleep_for(250ms);
            continue;
        }
        client.wait(5000);
        EXPECT_EQ(kuvtest::json_field(line, "why"), "complete") << line;
        EXPECT_EQ(kuvtest::json_field(line, "acked"), std::to_string(n)) << line;
        EXPECT_EQ(kuvtest::json_field(line, "failed"), "0") << line;
        return;
    }
    FAIL() << "no batch ran\n" << log();
}

// The bytes on the partner's side of the relay, recorded by a pass-through and read by
// tshark's SMPP dissector: the client's submit_sm reaches the SMSC with its body unchanged
// byte for byte and only its sequence number replaced, and the SMSC's response returns to
// the client unchanged under the client's number.
TEST_F(RawRelay, RelayedBytesAreUnchangedButForTheSequenceNumber) {
    if (!kuvtest::have_tshark()) GTEST_SKIP() << "tshark is not installed";
    Tap tap(smsc_port_);
    start("", "", tap.port());
    Pdu p;
    auto cl = bind(0x00000009, 3, bind_body("alice", "secret", 0x34), p);
    ASSERT_TRUE(cl) << log();
    ASSERT_EQ(p.status, 0u);
    // A body with a TLV after the text (more_messages_to_send 0), as a client may send it.
    const std::string body = submit_body("byte for byte") + std::string("\x04\x26\x00\x01\x00", 5);
    ASSERT_TRUE(cl->send(0x00000004, 7, body));
    ASSERT_TRUE(cl->read(p, 15000)) << log();
    ASSERT_EQ(p.id, 0x80000004u);
    EXPECT_EQ(p.seq, 7u);
    Pdu answered = p;
    std::vector<Pdu> up, down;
    size_t conn = 0;
    for (int i = 0; i < 50; i++) {
        auto with = tap.carrying(0x00000004u);
        if (!with.empty()) {
            conn = with[0];
            up = pdus_of(tap.bytes(conn, true));
            down = pdus_of(tap.bytes(conn, false));
            if (find_pdu(down, 0x80000004u)) break;
        }
        std::this_thread::sleep_for(100ms);
    }
    const Pdu *sub = find_pdu(up, 0x00000004u);
    const Pdu *resp = find_pdu(down, 0x80000004u);
    ASSERT_TRUE(sub && resp);
    EXPECT_EQ(sub->body, body) << "the submit_sm body changed on the way";
    EXPECT_NE(sub->seq, 7u);
    EXPECT_EQ(resp->seq, sub->seq);
    EXPECT_EQ(resp->body, answered.body) << "the response body changed on the way back";
    EXPECT_EQ(resp->status, answered.status);
    EXPECT_EQ(find_pdu(up, 0x00000015u), nullptr) << "an enquire_link reached the SMSC";

    // tshark reads the partner side as well-formed SMPP carrying the client's message.
    kuvtest::Capture cap;
    std::string upstream = tap.bytes(conn, true);
    size_t at = 0;
    for (const Pdu &x : up) {
        size_t len = 16 + x.body.size();
        cap.add(kuvtest::Bytes(upstream.begin() + long(at), upstream.begin() + long(at + len)));
        at += len;
    }
    std::string pcap = kuvd_->dir().path() + "/partner.pcap";
    cap.save(pcap);
    auto rows = kuvtest::dissect(
        kuvd_->dir(), pcap,
        {"smpp.command_id", "smpp.sequence_number", "smpp.sm_length", "smpp.destination_addr"});
    bool seen = false;
    for (const auto &r : rows)
        if (r[0] == "0x00000004") {
            seen = true;
            EXPECT_EQ(r[1], std::to_string(sub->seq));
            EXPECT_EQ(r[2], "13");
            EXPECT_EQ(r[3], "4922");
        }
    std::string shown;
    for (const auto &r : rows) shown += r[0] + " " + r[1] + " " + r[2] + "\n";
    EXPECT_TRUE(seen) << "tshark found no submit_sm in " << up.size() << " PDUs:\n" << shown;
}

// The partner's session ends with a submit_sm unanswered; the next session of the same
// partner instance numbers from the start again, so a request reuses that number. The new
// request replaces the forgotten record and its response reaches the new client.
TEST_F(RawRelay, RequestReusingAnUnansweredPartnerNumberFreesTheOlderRecord) {
    Tap tap(smsc_port_);
    int key = 0x6d000000 | ((getpid() & 0xffff) << 8) | (++starts_ & 0xff);
    kuvd_ = std::make_unique<kuvtest::KuvdStand>(key, tap.port(), "alice secret\n",
                                                 "LOGLEVEL=DEBUG2\n", "PROXYRAW=out\n", "");
    ASSERT_TRUE(kuvd_->start(30s, false));
    tap.cut_at_first_submit_resp();
    Pdu p;
    auto first = bind(0x00000009, 1, bind_body("alice", "secret", 0x34), p);
    ASSERT_TRUE(first) << log();
    ASSERT_TRUE(first->send(0x00000004, 21, submit_body("never answered")));
    // The partner's session is cut; the client's ends with it, unanswered or answered 8.
    if (first->read(p, 15000)) {
        EXPECT_NE(p.status, 0u);
    }
    first.reset();
    auto second = bind(0x00000009, 2, bind_body("alice", "secret", 0x34), p);
    ASSERT_TRUE(second) << log();
    ASSERT_EQ(p.status, 0u);
    ASSERT_TRUE(second->send(0x00000004, 31, submit_body("answered")));
    ASSERT_TRUE(second->read(p, 15000)) << log();
    EXPECT_EQ(p.id, 0x80000004u);
    EXPECT_EQ(p.seq, 31u);
    EXPECT_EQ(p.status, 0u);
    auto with = tap.carrying(0x00000004u);
    ASSERT_GE(with.size(), 2u);
    std::vector<Pdu> before = pdus_of(tap.bytes(with.front(), true));
    std::vector<Pdu> after = pdus_of(tap.bytes(with.back(), true));
    const Pdu *a = find_pdu(before, 0x00000004u);
    const Pdu *b = find_pdu(after, 0x00000004u);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->seq, b->seq) << "the second session did not reuse the number";
    std::string text = log();
    EXPECT_NE(text.find("clearing old proxytrninfo for key " + std::to_string(b->seq)),
              std::string::npos)
        << "the older record was not freed";
}

}  // namespace
