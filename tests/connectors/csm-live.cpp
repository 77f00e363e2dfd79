// Sessions run by the session state machine in the real daemon: the outgoing connector has
// CSM, so its instance has no turn loop and connects, binds and sends from its machine and
// libevent loop; the SMSC is the independent npm smpp package.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <regex>
#include <sstream>
#include <vector>

#include <chrono>
#include <string>
#include <thread>

#include "e2e/kuvd_stand.h"
#include "support/nodepeer.h"
#include "support/smppraw.h"

namespace {

class CsmLive : public ::testing::Test {
   protected:
    void SetUp() override {
        std::string why = kuvtest::NodePeer::missing();
        if (!why.empty()) GTEST_SKIP() << why;
    }
    static int key() { return 0x6e000000 | ((getpid() & 0xffff) << 8); }
};

// The outgoing connector alone on a machine, or the client's incoming one as well.
class CsmSides : public CsmLive, public ::testing::WithParamInterface<bool> {};

TEST_P(CsmSides, MachineConnectsBindsAndSends) {
    kuvtest::NodePeer smsc("smpp-peer.js", {"server"});
    std::string line;
    ASSERT_TRUE(smsc.until("listening", line, 10000));
    kuvtest::KuvdStand kuvd(key(), std::stoi(kuvtest::json_field(line, "port")),
                            "alice secret ROUTE=out\n", "", GetParam() ? "CSM=1\n" : "", "CSM=1\n");
    ASSERT_TRUE(kuvd.start()) << kuvd.dir().read("kuvd.out");
    kuvtest::NodePeer client("smpp-peer.js",
                             {"client", std::to_string(kuvd.in_port()), "system_id=alice",
                              "password=secret", "text=through the machine"});
    ASSERT_TRUE(client.until("submit_sm_resp", line, 20000));
    EXPECT_EQ(kuvtest::json_field(line, "command_status"), "0");
    ASSERT_TRUE(smsc.until("\"submit_sm\"", line, 20000));
    EXPECT_NE(line.find("through the machine"), std::string::npos) << line;
    EXPECT_EQ(client.wait(15000), 0);
    EXPECT_EQ(kuvd.stop(), 0);
}

INSTANTIATE_TEST_SUITE_P(OutgoingAndBoth, CsmSides, ::testing::Values(false, true));

// The outgoing machine's state lines in the connector's log, in order, as (seconds of day,
// state number).
std::vector<std::pair<double, int>> out_states(kuvtest::KuvdStand &kuvd) {
    std::vector<std::pair<double, int>> out;
    std::istringstream in(kuvd.dir().read("log/connector.out"));
    std::string l;
    static const std::regex re(
        R"(^\S+ (\d\d):(\d\d):(\d\d\.\d+) csm_\w+: .*?csm at \S+ in state (\d+) )");
    std::smatch m;
    while (std::getline(in, l))
        if (std::regex_search(l, m, re))
            out.emplace_back(std::stoi(m[1]) * 3600 + std::stoi(m[2]) * 60 + std::stod(m[3]),
                             std::stoi(m[4]));
    return out;
}

bool has_sequence(const std::vector<std::pair<double, int>> &states, std::vector<int> want) {
    size_t i = 0;
    for (const auto &s : states)
        if (i < want.size() && s.second == want[i]) i++;
    return i == want.size();
}

// A partner refusing the bind with status 13: the machine goes from BIND_SENT to
// DISCONNECTED and IDLE, and the entry it held is handed back failed (-2).
TEST_F(CsmLive, BindStatus13InBindSentDisconnectsAndFailsTheHeldEntry) {
    kuvtest::NodePeer smsc("smpp-peer.js", {"server", "bind_status=13"});
    std::string line;
    ASSERT_TRUE(smsc.until("listening", line, 10000));
    kuvtest::KuvdStand kuvd(key() | 2, std::stoi(kuvtest::json_field(line, "port")),
                            "alice secret ROUTE=out\n", "LOGLEVEL=DEBUG2\n", "", "CSM=1\n");
    ASSERT_TRUE(kuvd.start()) << kuvd.dir().read("kuvd.out");
    kuvtest::NodePeer client("smpp-peer.js",
                             {"client", std::to_string(kuvd.in_port()), "system_id=alice",
                              "password=secret", "text=refused partner"});
    ASSERT_TRUE(client.until("submit_sm_resp", line, 20000));
    ASSERT_TRUE(smsc.until("\"bind_", line, 20000));
    std::string log;
    for (int i = 0; i < 100; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        log = kuvd.dir().read("log/connector.out");
        // The machine's line for IDLE comes after the failed entry's line.
        if (log.find("status -2\n") != std::string::npos &&
            has_sequence(out_states(kuvd), {13, 42, 0}))
            break;
    }
    auto states = out_states(kuvd);
    EXPECT_TRUE(has_sequence(states, {13, 42, 0})) << log.substr(0, 20000);
    static const std::regex failed(
        R"(connector_update_and_fail: \(out,0\) qe '[^']+' .* status -2)");
    EXPECT_TRUE(std::regex_search(log, failed)) << "the held entry was not failed with -2";
    client.wait(15000);
    EXPECT_EQ(kuvd.stop(), 0);
}

// A partner that never answers the unbind: the machine cuts the session 5 s after entering
// CLOSING_OUT.
TEST_F(CsmLive, UnansweredUnbindIsCutFiveSecondsAfterClosingOut) {
    kuvtest::NodePeer smsc("smpp-peer.js", {"server", "unbind=never"});
    std::string line;
    ASSERT_TRUE(smsc.until("listening", line, 10000));
    kuvtest::KuvdStand kuvd(key() | 3, std::stoi(kuvtest::json_field(line, "port")),
                            "alice secret ROUTE=out\n", "LOGLEVEL=DEBUG2\n", "",
                            "CSM=1\nIDLETIMEOUT=2\n");
    ASSERT_TRUE(kuvd.start()) << kuvd.dir().read("kuvd.out");
    kuvtest::NodePeer client("smpp-peer.js",
                             {"client", std::to_string(kuvd.in_port()), "system_id=alice",
                              "password=secret", "text=then idle"});
    ASSERT_TRUE(smsc.until("\"submit_sm\"", line, 20000));
    ASSERT_TRUE(smsc.until("\"unbind\"", line, 20000)) << "no unbind after the idle time";
    auto unbind_seen = std::chrono::steady_clock::now();
    ASSERT_TRUE(smsc.until("\"close\"", line, 15000)) << "the session was never cut";
    double waited =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - unbind_seen).count();
    auto states = out_states(kuvd);
    EXPECT_TRUE(has_sequence(states, {30, 40})) << "no CLOSING_OUT";
    EXPECT_GE(waited, 4.0);
    EXPECT_LT(waited, 9.0);
    client.wait(15000);
    EXPECT_EQ(kuvd.stop(), 0);
}

// One incoming instance on a machine serves session after session: a client that left
// without binding, and one that unbound, leave nothing behind that turns the next away.
TEST_F(CsmLive, IncomingMachineServesTheNextSessionAfterEachEnds) {
    kuvtest::NodePeer smsc("smpp-load.js", {"smsc"});
    std::string line;
    ASSERT_TRUE(smsc.until("listening", line, 15000));
    kuvtest::KuvdStand kuvd(key() | 1, std::stoi(kuvtest::json_field(line, "port")),
                            "alice secret ROUTE=out\n", "", "CSM=1\nINSTANCES=1\n", "CSM=1\n");
    ASSERT_TRUE(kuvd.start()) << kuvd.dir().read("kuvd.out");
    // Sessions of the only instance that have ended, by their disconnect lines.
    auto ended = [&] {
        std::istringstream in(kuvd.dir().read("log/connector.in"));
        int n = 0;
        for (std::string l; std::getline(in, l);) n += l.find("DISCONNECT OK") != std::string::npos;
        return n;
    };
    for (int round = 0; round < 3; round++) {
        // A client that leaves unbound, as the stand's own probe does: it never sent a PDU,
        // so it never had the instance.
        ASSERT_TRUE(kuvtest::port_open(kuvd.in_port()));
        // The instance is free again once the machine has seen the last client go: by now
        // the session of every round before has ended.
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (ended() < round && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ASSERT_EQ(ended(), round) << "round " << round << ": the last session never ended\n"
                                  << kuvd.dir().read("log/connector.in");
        kuvtest::NodePeer client("smpp-load.js", {"batch", std::to_string(kuvd.in_port()),
                                                  "system_id=alice", "password=secret", "n=300",
                                                  "window=100", "receipts=0", "timeout=30000"});
        ASSERT_TRUE(client.until("\"done\"", line, 45000))
            << "round " << round << ": the session was not served\n"
            << kuvd.dir().read("log/connector.in");
        EXPECT_EQ(kuvtest::json_field(line, "why"), "complete") << line;
        EXPECT_EQ(kuvtest::json_field(line, "acked"), "300") << line;
        client.wait(5000);
    }
    EXPECT_EQ(kuvd.stop(), 0);
}

// The state lines of one instance of the outgoing connector ("(out,N)"), in order.
std::vector<int> instance_states(kuvtest::KuvdStand &kuvd, int instance) {
    std::vector<int> out;
    std::istringstream in(kuvd.dir().read("log/connector.out"));
    std::string l;
    const std::regex re(R"(csm_\w+: \(out,)" + std::to_string(instance) +
                        R"(\) .*?csm at \S+ in state (\d+) )");
    std::smatch m;
    while (std::getline(in, l))
        if (std::regex_search(l, m, re)) out.push_back(std::stoi(m[1]));
    return out;
}

std::string states_text(const std::vector<int> &states) {
    std::string t;
    for (int s : states) t += std::to_string(s) + " ";
    return t;
}

// A session from the first entry to sending: IDLE, CONNECTING, CONNECTED_OUT, BIND_OUT,
// BIND_SENT, SET_BOUND, ACTIVE, each with its state line.
TEST_F(CsmLive, StateLinesWalkFromIdleThroughTheBindToActive) {
    kuvtest::NodePeer smsc("smpp-peer.js", {"server"});
    std::string line;
    ASSERT_TRUE(smsc.until("listening", line, 10000));
    kuvtest::KuvdStand kuvd(key() | 4, std::stoi(kuvtest::json_field(line, "port")),
                            "alice secret ROUTE=out\n", "LOGLEVEL=DEBUG2\n", "", "CSM=1\n");
    ASSERT_TRUE(kuvd.start()) << kuvd.dir().read("kuvd.out");
    kuvtest::NodePeer client("smpp-peer.js",
                             {"client", std::to_string(kuvd.in_port()), "system_id=alice",
                              "password=secret", "text=walk the states"});
    ASSERT_TRUE(smsc.until("\"submit_sm\"", line, 20000));
    client.wait(15000);
    kuvd.stop();
    auto states = instance_states(kuvd, 0);
    EXPECT_TRUE(has_sequence(out_states(kuvd), {0, 10, 11, 12, 13, 14, 30})) << states_text(states);
}

// A window of one: the second entry finds the window full (WINDOW_FULL) and the response to
// the first resumes the writing; every message of the batch is answered.
TEST_F(CsmLive, WindowFullWaitsForTheNextResponseAndResumes) {
    // Answers held back 50 ms: the next message is always due while the window is full.
    kuvtest::NodePeer smsc("smpp-load.js", {"smsc", "delay=50", "log=1"});
    std::string line;
    ASSERT_TRUE(smsc.until("listening", line, 15000));
    kuvtest::KuvdStand kuvd(key() | 5, std::stoi(kuvtest::json_field(line, "port")),
                            "alice secret ROUTE=out\n", "LOGLEVEL=DEBUG2\n", "",
                            "CSM=1\nWINDOWSIZE=1\nMSGDELAY=1\n");
    ASSERT_TRUE(kuvd.start()) << kuvd.dir().read("kuvd.out");
    const int n = 30;
    bool done = false;
    for (int attempt = 0; attempt < 5 && !done; attempt++) {
        kuvtest::NodePeer client(
            "smpp-load.js",
            {"batch", std::to_string(kuvd.in_port()), "system_id=alice", "password=secret",
             "n=" + std::to_string(n), "window=10", "receipts=0", "timeout=60000"});
        if (!client.until("\"done\"", line, 90000)) continue;
        client.wait(5000);
        done = true;
        EXPECT_EQ(kuvtest::json_field(line, "acked"), std::to_string(n)) << line;
        EXPECT_EQ(kuvtest::json_field(line, "failed"), "0") << line;
    }
    ASSERT_TRUE(done);
    // The client is done once the gateway took its messages; the SMSC gets them later, each
    // as soon as the answer to the one before freed the window (not a second later).
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (int i = 0; i < n; i++) {
        int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(
                           until - std::chrono::steady_clock::now())
                           .count());
        ASSERT_TRUE(left > 0 && smsc.until("S ", line, left)) << "message " << i;
    }
    kuvd.stop();
    auto states = instance_states(kuvd, 0);
    EXPECT_TRUE(has_sequence(out_states(kuvd), {30, 32, 31})) << states_text(states);
}

// A reload that lowers INSTANCES from 3 to 1: the bound machine 1 unbinds first (CLOSING_OUT,
// DISCONNECTED, IDLE) and ends (TERMINATED); the idle machine 2 just ends; machine 0 stays.
TEST_F(CsmLive, LoweringInstancesEndsIdleMachinesAndUnbindsBoundOnesFirst) {
    kuvtest::NodePeer smsc("smpp-peer.js", {"server"});
    std::string line;
    ASSERT_TRUE(smsc.until("listening", line, 10000));
    int port = std::stoi(kuvtest::json_field(line, "port"));
    kuvtest::KuvdStand kuvd(key() | 6, port, "alice secret ROUTE=out\n", "LOGLEVEL=DEBUG2\n", "",
                            "CSM=1\nSTATIC=1\nPERSISTENT_INSTANCES=2\nIDLETIMEOUT=600\n");
    // The stand gives the outgoing connector one instance; this one has three.
    std::string cfg = kuvd.dir().read("server.cfg");
    size_t at = cfg.find("INSTANCES=1\n", cfg.find("CONNECTOR out"));
    ASSERT_NE(at, std::string::npos);
    cfg.replace(at, 12, "INSTANCES=3\n");
    kuvd.dir().write("server.cfg", cfg);
    ASSERT_TRUE(kuvd.start()) << kuvd.dir().read("kuvd.out");
    // Machines 0 and 1 keep a session; 2 waits idle.
    ASSERT_TRUE(smsc.until("\"bind_", line, 20000));
    ASSERT_TRUE(smsc.until("\"bind_", line, 20000));
    std::this_thread::sleep_for(std::chrono::seconds(1));
    cfg.replace(at, 12, "INSTANCES=1\n");
    kuvd.dir().write("server.cfg", cfg);
    ASSERT_EQ(kuvd.run({"--reload"}), 0);
    EXPECT_TRUE(smsc.until("\"unbind\"", line, 20000)) << "the bound machine never unbound";
    // An ended machine's instance leaves the connector: "(out,N) removed".
    auto removed = [&](int n) {
        return kuvd.dir()
                   .read("log/connector.out")
                   .find("(out," + std::to_string(n) + ") removed") != std::string::npos;
    };
    for (int i = 0; i < 100 && !(removed(1) && removed(2)); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_TRUE(removed(1)) << "the bound machine 1 did not end";
    EXPECT_TRUE(removed(2)) << "the idle machine 2 did not end";
    EXPECT_FALSE(removed(0)) << "machine 0 ended";
    auto pairs = [](const std::vector<int> &v) {
        std::vector<std::pair<double, int>> out;
        for (int s : v) out.emplace_back(0.0, s);
        return out;
    };
    auto one = instance_states(kuvd, 1), two = instance_states(kuvd, 2);
    EXPECT_TRUE(has_sequence(pairs(one), {30, 40, 42, 0})) << states_text(one);
    EXPECT_FALSE(has_sequence(pairs(two), {10}))
        << "the idle machine connected: " << states_text(two);
    auto zero = instance_states(kuvd, 0);
    ASSERT_FALSE(zero.empty());
    EXPECT_EQ(zero.back(), 30) << "machine 0 left its session: " << states_text(zero);
    EXPECT_EQ(kuvd.stop(), 0);
}

// An SMSC of the test's own that answers every request the moment it has read it, on
// 127.0.0.1, one session at a time; it counts the submit_sm it was given.
class PromptSmsc {
   public:
    PromptSmsc() {
        lfd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(lfd_, reinterpret_cast<sockaddr *>(&a), sizeof a);
        socklen_t len = sizeof a;
        getsockname(lfd_, reinterpret_cast<sockaddr *>(&a), &len);
        port_ = ntohs(a.sin_port);
        listen(lfd_, 4);
        thread_ = std::thread([this] { run(); });
    }
    ~PromptSmsc() {
        stop_ = true;
        thread_.join();
        close(lfd_);
    }
    int port() const { return port_; }
    int submits() const { return submits_; }

   private:
    void run() {
        while (!stop_) {
            pollfd p{lfd_, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) continue;
            int fd = accept(lfd_, nullptr, nullptr);
            if (fd < 0) continue;
            serve(fd);
            close(fd);
        }
    }
    void serve(int fd) {
        std::string in;
        while (!stop_) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) continue;
            char b[4096];
            ssize_t r = read(fd, b, sizeof b);
            if (r <= 0) return;
            in.append(b, size_t(r));
            while (in.size() >= 16 && in.size() >= kuvtest::get32(in, 0)) {
                uint32_t len = kuvtest::get32(in, 0), id = kuvtest::get32(in, 4);
                uint32_t seq = kuvtest::get32(in, 12);
                in.erase(0, len < 16 ? in.size() : len);
                if (id & 0x80000000u) continue;
                std::string body;
                if (id == 0x00000009 || id == 0x00000002 || id == 0x00000001)
                    body = kuvtest::cstr("prompt");
                if (id == 0x00000004) body = kuvtest::cstr(std::to_string(++submits_));
                std::string out = kuvtest::be32(uint32_t(16 + body.size())) +
                                  kuvtest::be32(id | 0x80000000u) + kuvtest::be32(0) +
                                  kuvtest::be32(seq) + body;
                if (write(fd, out.data(), out.size()) != ssize_t(out.size())) return;
                if (id == 0x00000006) return;
            }
        }
    }

    int lfd_ = -1, port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> submits_{0};
    std::thread thread_;
};

// An SMSC that answers at once, and a connector that pauses a tenth of a second after each
// message (MSGDELAY): the answer is there before the machine's turn has ended, and the next
// turn's test for a closed peer takes it into the connection's buffer, where it raises no
// read event. The machine still reads it before it sleeps: the answer is taken at once, not
// when the SMSC next sends something.
TEST_F(CsmLive, AnswerArrivingDuringTheTurnIsReadBeforeTheMachineSleeps) {
    PromptSmsc smsc;
    kuvtest::KuvdStand kuvd(key() | 7, smsc.port(), "alice secret ROUTE=out\n", "LOGLEVEL=DEBUG2\n",
                            "", "CSM=1\nWINDOWSIZE=5\nMSGDELAY=1\n");
    ASSERT_TRUE(kuvd.start()) << kuvd.dir().read("kuvd.out");
    kuvtest::RawClient client(kuvd.in_port());
    ASSERT_TRUE(client.ok());
    kuvtest::Pdu p;
    ASSERT_TRUE(client.send(0x00000009, 1, kuvtest::bind_body("alice", "secret", 0x34)));
    ASSERT_TRUE(client.read(p, 15000));
    ASSERT_EQ(p.status, 0u);
    ASSERT_TRUE(client.send(0x00000004, 2, kuvtest::submit_body("prompt")));
    ASSERT_TRUE(client.read(p, 15000));
    EXPECT_EQ(p.status, 0u);
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (smsc.submits() < 1 && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_EQ(smsc.submits(), 1);
    // Nothing else comes from the SMSC: only a read before sleeping takes the answer.
    bool read = false;
    end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!read && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        read = kuvd.dir().read("log/pdu.out").find("Read op:0x80000004") != std::string::npos;
    }
    EXPECT_TRUE(read) << kuvd.dir().read("log/pdu.out");
    EXPECT_EQ(kuvd.stop(), 0);
}

}  // namespace
