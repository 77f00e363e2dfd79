// The message road through the real daemon: an SMPP client binds to an incoming connector of
// kuvd and submits with a delivery report requested; the message is routed to an outgoing
// SMPP connector and a fake SMSC (both peers are the independent npm smpp package), and the
// SMSC's receipt comes back to the client as a deliver_sm for the id it was given.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "e2e/kuvd_stand.h"
#include "support/nodepeer.h"
#include "support/ports.h"
#include "support/smppraw.h"
#include "support/smppserver.h"
#include "support/testdir.h"

#ifndef KUVD_BIN
#error "KUVD_BIN names the kuvd program under test"
#endif

namespace {

using kuvtest::run_kuvd;

using namespace std::chrono_literals;
using kuvtest::free_port;
using kuvtest::submit_text;

// Runs kuvd with the arguments in KUVDIR dir and waits at most limit for it to return.
class Road : public ::testing::Test {
   protected:
    void SetUp() override {
        std::string why = kuvtest::NodePeer::missing();
        if (!why.empty()) GTEST_SKIP() << why;
        prctl(PR_SET_CHILD_SUBREAPER, 1);  // the detached daemon stays ours to reap
        key_ = 0x6c000000 | ((getpid() & 0xffff) << 8);
    }
    void TearDown() override {
        if (key_ == 0) return;
        kuvtest::end_detached_kuvd(dir_.path(), key_);
    }
    kuvtest::TestDir dir_;
    int key_ = 0;
};

TEST_F(Road, SubmittedMessageGoesOutAndItsReceiptComesBack) {
    kuvtest::NodePeer smsc("smpp-peer.js", {"server"});
    std::string line;
    ASSERT_TRUE(smsc.until("listening", line, 15000));
    std::string smsc_port = kuvtest::json_field(line, "port");
    int in_port = free_port();
    ASSERT_GT(in_port, 0);
    dir_.write("users.txt", "alice secret ROUTE=out\n");
    dir_.write("server.cfg", "SHMKEY=" + std::to_string(key_) +
                                 "\n"
                                 "CONNECTOR in <\nTYPE=INCOMING\nPROTOCOL=SMPP\n"
                                 "ADDRESS=127.0.0.1:" +
                                 std::to_string(in_port) +
                                 "\nINSTANCES=2\nUSERS=users.txt\n>\n"
                                 "CONNECTOR out <\nTYPE=OUTGOING\nPROTOCOL=SMPP\n"
                                 "ADDRESS=127.0.0.1:" +
                                 smsc_port + "\nINSTANCES=1\nUSERNAME=kuv\nPASSWORD=pw\n>\n");
    ASSERT_EQ(run_kuvd(dir_.path(), {}), 0);

    kuvtest::NodePeer client("smpp-peer.js", {"client", std::to_string(in_port), "system_id=alice",
                                              "password=secret", "receipt=1"});
    ASSERT_TRUE(client.until("submit_sm_resp", line, 20000));
    EXPECT_EQ(kuvtest::json_field(line, "command_status"), "0");
    std::string id = kuvtest::json_field(line, "message_id");
    ASSERT_FALSE(id.empty());
    ASSERT_TRUE(smsc.until("\"submit_sm\"", line, 20000)) << dir_.read("log/connector.out");
    EXPECT_NE(line.find("hello from npm"), std::string::npos) << line;
    ASSERT_TRUE(client.until("\"deliver_sm\"", line, 30000));
    EXPECT_NE(line.find("id:" + id + " "), std::string::npos) << line;
    EXPECT_EQ(client.wait(15000), 0);

    EXPECT_EQ(run_kuvd(dir_.path(), {"--stop"}), 0);
    std::string in_log = dir_.read("log/connector.in");
    EXPECT_NE(in_log.find("RECEIVE"), std::string::npos);
}

// The stand's daemon runs in the foreground as a child of the test; each test has its own key.
class Stand : public ::testing::Test {
   protected:
    void SetUp() override {
        std::string why = kuvtest::NodePeer::missing();
        if (!why.empty()) GTEST_SKIP() << why;
    }
    static int key() {
        static int n = 0;
        return 0x6d000000 | ((getpid() & 0xffff) << 8) | (n++ & 0xff);
    }
    // Lines of a peer until one holds text; the peer's earlier lines go into the failure text.
    static bool expect_line(kuvtest::NodePeer &peer, const std::string &text, std::string &line,
                            int ms) {
        return peer.until(text, line, ms);
    }
    // Binds as user, submits one message ("t0") and unbinds: "0" when the bind was accepted,
    // else its refusal status or "closed" (the daemon dropped the session).
    static std::string bind(const std::string &port, const char *user, const char *password) {
        kuvtest::NodePeer client("smpp-load.js", {"ticker", port, std::string("system_id=") + user,
                                                  std::string("password=") + password, "n=1"});
        std::string line;
        if (!client.line(line, 20000)) return "no answer";
        client.wait(15000);
        if (line.find("\"bound\"") != std::string::npos) return kuvtest::json_field(line, "status");
        return "closed";
    }
    static std::string all_logs(kuvtest::TestDir &dir) {
        std::string out = dir.read("kuvd.out");
        std::error_code ec;
        for (const auto &f : std::filesystem::directory_iterator(dir.logdir(), ec))
            out += dir.read("log/" + f.path().filename().string());
        return out;
    }
};

TEST_F(Stand, MessagesQueuedWhileTheSmscIsDownGoOutAfterARestart) {
    int smsc_port = free_port();
    ASSERT_GT(smsc_port, 0);
    kuvtest::KuvdStand kuvd(key(), smsc_port);
    ASSERT_TRUE(kuvd.start()) << kuvd.dir().read("kuvd.out");
    std::string line;
    for (const char *text : {"first while down", "second while down"}) {
        kuvtest::NodePeer client("smpp-peer.js",
                                 {"client", std::to_string(kuvd.in_port()), "system_id=alice",
                                  "password=secret", std::string("text=") + text});
        ASSERT_TRUE(client.until("submit_sm_resp", line, 20000));
        EXPECT_EQ(kuvtest::json_field(line, "command_status"), "0");
        EXPECT_EQ(client.wait(15000), 0);
    }
    EXPECT_EQ(kuvd.stop(), 0);

    kuvtest::NodePeer smsc("smpp-load.js", {"smsc", "log=1", "port=" + std::to_string(smsc_port)});
    ASSERT_TRUE(smsc.until("listening", line, 15000));
    ASSERT_TRUE(kuvd.start()) << kuvd.dir().read("kuvd.out");
    std::vector<std::string> got;
    while (got.size() < 2 && smsc.until("S ", line, 30000)) got.push_back(line.substr(2));
    ASSERT_EQ(got.size(), 2u) << kuvd.dir().read("log/connector.out");
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got[0], "first while down");
    EXPECT_EQ(got[1], "second while down");
    // Sent once: nothing more arrives after another restart.
    EXPECT_EQ(kuvd.stop(), 0);
    ASSERT_TRUE(kuvd.start());
    EXPECT_FALSE(smsc.until("S ", line, 3000)) << line;
    EXPECT_EQ(kuvd.stop(), 0);
}

// A fake SMSC on a thread of the test that answers each submit_sm and sends its receipt in
// the same write, as fast as the loopback allows: the receipt is back at the gateway long
// before a slower peer's would be.
class FastSmsc : public kuvtest::PduServer {
   public:
    FastSmsc() : PduServer(100) { start(); }
    ~FastSmsc() override { stop(); }
    // The texts of the messages whose receipts the gateway has answered with status 0.
    std::set<std::string> acked() {
        std::lock_guard<std::mutex> g(m_);
        return acked_;
    }

   private:
    std::string answer(int, uint32_t id, uint32_t st, uint32_t s,
                       const std::string &body_of) override {
        using kuvtest::pdu;
        if (id == 0x80000005u) {
            auto r = receipts_.find(s);
            if (r != receipts_.end() && st == 0) {
                std::lock_guard<std::mutex> g(m_);
                acked_.insert(r->second);
            }
            if (r != receipts_.end()) receipts_.erase(r);
            return "";
        }
        if (id == 0x00000009 || id == 0x00000002 || id == 0x00000001)
            return pdu(id | 0x80000000u, s, kuvtest::cstr("fast"));
        if (id == 0x00000015) return pdu(0x80000015u, s, "");
        if (id == 0x00000006) return pdu(0x80000006u, s, "");
        if (id != 0x00000004) return "";
        char hex[16];
        snprintf(hex, sizeof hex, "%X", next_id_++);
        std::string text = std::string("id:") + hex +
                           " sub:001 dlvrd:001 submit date:2311142213 done "
                           "date:2311142214 stat:DELIVRD err:000 text:";
        std::string body = kuvtest::cstr("") + std::string(2, '\1') + kuvtest::cstr("4922") +
                           std::string(2, '\1') + kuvtest::cstr("4911") + std::string(1, '\4') +
                           std::string(2, '\0') + kuvtest::cstr("") + kuvtest::cstr("") +
                           std::string(4, '\0');
        body += char(text.size());
        body += text;
        receipts_[seq_] = submit_text(body_of);
        return pdu(0x80000004u, s, kuvtest::cstr(hex)) + pdu(0x00000005, seq_++, body);
    }
    // The server's thread's own.
    uint32_t next_id_ = 0x100000, seq_ = 1;
    std::map<uint32_t, std::string> receipts_;  // unanswered, by sequence number
    std::mutex m_;
    std::set<std::string> acked_;
};

// The same across sessions: bursts of submit_sm on a transmitter session while a receiver
// session of the same account takes the receipts. When a receipt arrives, the answer to its
// message must already be waiting on the transmitter's connection.
TEST_F(Stand, ReceiptOnAnotherSessionFollowsTheSubmitResponse) {
    FastSmsc smsc;
    ASSERT_GT(smsc.port(), 0);
    kuvtest::KuvdStand kuvd(key(), smsc.port(), "alice secret ROUTE=out\n",
                            "DLR_DELAY=0\nIDWINDOW=100\n", "", "WINDOWSIZE=100\n");
    ASSERT_TRUE(kuvd.start()) << kuvd.dir().read("kuvd.out");
    using kuvtest::cstr;
    kuvtest::RawClient tx(kuvd.in_port()), rx(kuvd.in_port());
    ASSERT_TRUE(tx.ok() && rx.ok());
    kuvtest::Pdu pdu;
    ASSERT_TRUE(tx.send(0x00000002, 1, kuvtest::bind_body("alice", "secret", 0x34)));
    ASSERT_TRUE(tx.read(pdu, 10000));
    ASSERT_EQ(pdu.status, 0u);
    ASSERT_TRUE(rx.send(0x00000001, 1, kuvtest::bind_body("alice", "secret", 0x34)));
    ASSERT_TRUE(rx.read(pdu, 10000));
    ASSERT_EQ(pdu.status, 0u);

    const int bursts = 10, per_burst = 120;
    std::set<std::string> answered;
    int receipts = 0, overtaken = 0;
    // Answers already on the connection, and then up to `until` of them within ms each.
    auto take_answers = [&](int ms, size_t until) {
        kuvtest::Pdu r;
        while (tx.read(r, answered.size() < until ? ms : 0)) {
            EXPECT_EQ(r.id, 0x80000004u);
            EXPECT_EQ(r.status, 0u);
            answered.insert(r.body.substr(0, r.body.find('\0')));
        }
    };
    uint32_t seq = 2;
    for (int b = 0; b < bursts; b++) {
        std::string burst;
        for (int i = 0; i < per_burst; i++) {
            // registered_delivery 1: a receipt is asked for.
            std::string body = cstr("") + std::string(2, '\0') + cstr("4911") +
                               std::string(2, '\0') + cstr("4922") + std::string(3, '\0') +
                               cstr("") + cstr("") + std::string(1, '\1') + std::string(3, '\0');
            std::string text = "m" + std::to_string(b * per_burst + i);
            body += char(text.size());
            body += text;
            burst += kuvtest::be32(uint32_t(16 + body.size())) + kuvtest::be32(0x00000004) +
                     kuvtest::be32(0) + kuvtest::be32(seq++) + body;
        }
        ASSERT_TRUE(tx.send_all(burst));
        int want = (b + 1) * per_burst;
        while (receipts < want && rx.read(pdu, 30000)) {
            if (pdu.id != 0x00000005) continue;
            ASSERT_TRUE(rx.send(0x80000005, pdu.seq, cstr("")));
            size_t at = pdu.body.find("id:");
            ASSERT_NE(at, std::string::npos);
            std::string id = pdu.body.substr(at + 3, pdu.body.find(' ', at) - at - 3);
            receipts++;
            take_answers(0, 0);
            if (!answered.count(id)) overtaken++;
        }
        take_answers(5000, size_t(want));
    }
    EXPECT_EQ(receipts, bursts * per_burst);
    EXPECT_EQ(int(answered.size()), bursts * per_burst);
    EXPECT_EQ(overtaken, 0);
    EXPECT_EQ(kuvd.stop(), 0);
}

// A receiver that unbinds while receipts for its account stream in: the gateway writes it
// nothing after the unbind (the client closes on the answer, and a receipt written then would
// wait RETRYTIME before another session could have it), reads the answers to what it wrote
// before, and the account's next receiver gets every other receipt once, none of them retried.
TEST_F(Stand, ReceiptsStreamingWhenAReceiverUnbindsGoToTheNextReceiverUntried) {
    using kuvtest::cstr;
    FastSmsc smsc;
    ASSERT_GT(smsc.port(), 0);
    kuvtest::KuvdStand kuvd(key(), smsc.port(), "alice secret ROUTE=out\n",
                            "DLR_DELAY=0\nIDWINDOW=100\nCONNECTOR_LOGLEVEL=DEBUG\n", "",
                            "WINDOWSIZE=100\n");
    ASSERT_TRUE(kuvd.start()) << kuvd.dir().read("kuvd.out");
    auto bind = [](kuvtest::RawClient &c, uint32_t command) {
        kuvtest::Pdu p;
        return c.send(command, 1, kuvtest::bind_body("alice", "secret", 0x34)) &&
               c.read(p, 10000) && p.id == (command | 0x80000000u) && p.status == 0;
    };
    uint32_t seq = 2;
    auto burst = [&](int n) {
        std::string pdus;
        for (int i = 0; i < n; i++) {
            std::string body = cstr("") + std::string(2, '\0') + cstr("4911") +
                               std::string(2, '\0') + cstr("4922") + std::string(3, '\0') +
                               cstr("") + cstr("") + std::string(1, '\1') + std::string(3, '\0');
            std::string text = "m" + std::to_string(seq);
            body += char(text.size());
            body += text;
            pdus += kuvtest::be32(uint32_t(16 + body.size())) + kuvtest::be32(0x00000004) +
                    kuvtest::be32(0) + kuvtest::be32(seq++) + body;
        }
        return pdus;
    };
    auto receipt_id = [](const kuvtest::Pdu &p) {
        size_t at = p.body.find("id:");
        if (at == std::string::npos) return std::string();
        return p.body.substr(at + 3, p.body.find(' ', at) - at - 3);
    };
    kuvtest::RawClient tx(kuvd.in_port()), rx1(kuvd.in_port());
    ASSERT_TRUE(tx.ok() && rx1.ok());
    ASSERT_TRUE(bind(tx, 0x00000002));
    ASSERT_TRUE(bind(rx1, 0x00000001));

    std::map<std::string, int> got;  // receipts by the id the client was given
    kuvtest::Pdu p;
    ASSERT_TRUE(tx.send_all(burst(300)));
    while (got.size() < 100 && rx1.read(p, 30000)) {
        if (p.id != 0x00000005) continue;
        ASSERT_TRUE(rx1.send(0x80000005, p.seq, cstr("")));
        got[receipt_id(p)]++;
    }
    ASSERT_EQ(got.size(), 100u);
    // The unbind goes out while the rest of the receipts, and those of a second burst, are on
    // their way: what the receiver has been written up to the answer it still answers.
    ASSERT_TRUE(rx1.send(0x00000006, 0x7ffffffe, ""));
    ASSERT_TRUE(tx.send_all(burst(300)));
    bool unbound = false;
    int after_unbind_resp = 0;
    while (rx1.read(p, 30000)) {
        if (p.id == 0x80000006) {
            EXPECT_EQ(p.seq, 0x7ffffffeu);
            unbound = true;
        } else if (p.id == 0x00000005 && !unbound) {
            ASSERT_TRUE(rx1.send(0x80000005, p.seq, cstr("")));
            got[receipt_id(p)]++;
        } else if (p.id == 0x00000005) {
            after_unbind_resp++;
        }
    }
    EXPECT_TRUE(unbound);
    EXPECT_EQ(after_unbind_resp, 0);

    // The submits are all answered before the next receiver comes, so its receipts are all
    // the gateway still owes.
    std::set<std::string> answered;
    while (answered.size() < 600 && tx.read(p, 30000))
        if (p.id == 0x80000004 && p.status == 0)
            answered.insert(p.body.substr(0, p.body.find('\0')));
    ASSERT_EQ(answered.size(), 600u);
    kuvtest::RawClient rx2(kuvd.in_port());
    ASSERT_TRUE(rx2.ok());
    ASSERT_TRUE(bind(rx2, 0x00000001));
    while (got.size() < answered.size() && rx2.read(p, 60000)) {
        if (p.id != 0x00000005) continue;
        ASSERT_TRUE(rx2.send(0x80000005, p.seq, cstr("")));
        got[receipt_id(p)]++;
    }
    int twice = 0, unknown = 0;
    for (const auto &[id, n] : got) {
        twice += n > 1;
        unknown += !answered.count(id);
    }
    EXPECT_EQ(got.size(), answered.size());
    EXPECT_EQ(twice, 0);
    EXPECT_EQ(unknown, 0);
    EXPECT_EQ(kuvd.stop(), 0);
    // No receipt of the account went the way of a failed delivery.
    std::string in_log = kuvd.dir().read("log/connector.in");
    EXPECT_EQ(in_log.find("connector_retryqe: (in,"), std::string::npos)
        << in_log.substr(in_log.find("connector_retryqe: (in,"), 300);
}

// A receipt answered to the SMSC belongs to the gateway: a stop or a kill while receipts
// stream in loses none of them, and the client gets each one, before the end or after the
// restart. Messages are told apart by their texts, which the SMSC reads and the client
// knows by the id each submit_sm_resp gave it.
TEST_F(Stand, EveryReceiptAnsweredToTheSmscReachesTheClientAcrossAStopOrAKill) {
    using kuvtest::cstr;
    auto receipt_id = [](const kuvtest::Pdu &p) {
        size_t at = p.body.find("id:");
        if (at == std::string::npos) return std::string();
        return p.body.substr(at + 3, p.body.find(' ', at) - at - 3);
    };
    auto bind = [](kuvtest::RawClient &c, uint32_t command) {
        kuvtest::Pdu p;
        return c.send(command, 1, kuvtest::bind_body("alice", "secret", 0x34)) &&
               c.read(p, 10000) && p.id == (command | 0x80000000u) && p.status == 0;
    };
    for (bool kill : {false, true}) {
        SCOPED_TRACE(kill ? "kill -9" : "stop");
        FastSmsc smsc;
        ASSERT_GT(smsc.port(), 0);
        kuvtest::KuvdStand kuvd(key(), smsc.port(), "alice secret ROUTE=out\n",
                                "DLR_DELAY=0\nIDWINDOW=100\n", "", "WINDOWSIZE=100\n");
        ASSERT_TRUE(kuvd.start()) << kuvd.dir().read("kuvd.out");
        std::set<std::string> got;                // texts whose receipt the client has
        std::map<std::string, std::string> text;  // by the id the client was given
        {
            kuvtest::RawClient tx(kuvd.in_port()), rx(kuvd.in_port());
            ASSERT_TRUE(tx.ok() && rx.ok());
            ASSERT_TRUE(bind(tx, 0x00000002));
            ASSERT_TRUE(bind(rx, 0x00000001));
            std::string burst;
            for (int i = 0; i < 600; i++) {
                std::string body = cstr("") + std::string(2, '\0') + cstr("4911") +
                                   std::string(2, '\0') + cstr("4922") + std::string(3, '\0') +
                                   cstr("") + cstr("") + std::string(1, '\1') +
                                   std::string(3, '\0');
                std::string text = "m" + std::to_string(i);
                body += char(text.size());
                body += text;
                burst += kuvtest::be32(uint32_t(16 + body.size())) + kuvtest::be32(0x00000004) +
                         kuvtest::be32(0) + kuvtest::be32(uint32_t(i + 2)) + body;
            }
            ASSERT_TRUE(tx.send_all(burst));
            // The daemon ends while receipts still come in from the SMSC.
            for (int i = 0; i < 30000 && smsc.acked().size() < 150; i++)
                std::this_thread::sleep_for(1ms);
            if (kill)
                kuvd.kill9();
            else
                EXPECT_EQ(kuvd.stop(), 0);
            kuvtest::Pdu p;
            while (tx.read(p, 500))
                if (p.id == 0x80000004u && p.status == 0)
                    text[p.body.substr(0, p.body.find('\0'))] = "m" + std::to_string(p.seq - 2);
            while (rx.read(p, 500))
                if (p.id == 0x00000005) got.insert(text[receipt_id(p)]);
        }
        // Answered to the SMSC, for a message whose id the client learnt.
        std::set<std::string> acked;
        for (const std::string &t : smsc.acked())
            for (const auto &[id, tt] : text)
                if (tt == t) acked.insert(t);
        ASSERT_GE(acked.size(), 100u);
        ASSERT_TRUE(kuvd.start()) << kuvd.dir().read("kuvd.out");
        kuvtest::RawClient rx(kuvd.in_port());
        ASSERT_TRUE(rx.ok());
        ASSERT_TRUE(bind(rx, 0x00000001));
        auto missing = [&] {
            std::vector<std::string> m;
            for (const std::string &id : acked)
                if (!got.count(id)) m.push_back(id);
            return m;
        };
        kuvtest::Pdu p;
        while (!missing().empty() && rx.read(p, 20000)) {
            if (p.id != 0x00000005) continue;
            ASSERT_TRUE(rx.send(0x80000005, p.seq, cstr("")));
            got.insert(text[receipt_id(p)]);
        }
        std::vector<std::string> lost = missing();
        auto tail = [&](const char *name) {
            std::string t = kuvd.dir().read(name);
            return "\n--- " + std::string(name) + ":\n" +
                   (t.size() > 4000 ? t.substr(t.size() - 4000) : t);
        };
        EXPECT_TRUE(lost.empty()) << lost.size() << " of " << acked.size()
                                  << " answered receipts never reached the client, the first "
                                  << lost.front() << tail("kuvd.out") << tail("log/connector.in")
                                  << tail("log/connector.out");
        EXPECT_EQ(kuvd.stop(), 0);
    }
}

TEST_F(Stand, ReloadKeepsABoundClient) {
    kuvtest::NodePeer smsc("smpp-load.js", {"smsc"});
    std::string line;
    ASSERT_TRUE(smsc.until("listening", line, 15000));
    kuvtest::KuvdStand kuvd(key(), std::stoi(kuvtest::json_field(line, "port")));
    ASSERT_TRUE(kuvd.start()) << kuvd.dir().read("kuvd.out");

    kuvtest::NodePeer client("smpp-load.js",
                             {"ticker", std::to_string(kuvd.in_port()), "system_id=alice",
                              "password=secret", "n=1000", "interval=200"});
    ASSERT_TRUE(client.until("\"bound\"", line, 20000));
    ASSERT_EQ(kuvtest::json_field(line, "status"), "0");
    ASSERT_TRUE(client.until("\"resp\"", line, 20000));

    std::string out;
    EXPECT_EQ(kuvd.run({"--reload"}, &out), 0);
    EXPECT_NE(out.find(" ok!\nServer refreshed.\n"), std::string::npos) << out;
    // The same session goes on submitting.
    for (int i = 0; i < 3; i++) {
        ASSERT_TRUE(client.until("\"resp\"", line, 20000)) << all_logs(kuvd.dir());
        EXPECT_EQ(kuvtest::json_field(line, "status"), "0") << line;
    }
    for (const auto &l : client.seen()) EXPECT_EQ(l.find("\"close\""), std::string::npos) << l;

    EXPECT_EQ(kuvd.stop(), 0);
    // Four incoming and one outgoing SMPP instance, each with a possible reader thread.
    EXPECT_NE(kuvd.dir().read("log/general").find("kuvd will need between 7 and 12 threads"),
              std::string::npos);
}

// The account forms of a users file, as SMPP clients meet them.
TEST_F(Stand, UsersFileLinesAsClientsMeetThem) {
    kuvtest::NodePeer smsc("smpp-load.js", {"smsc", "log=1"});
    std::string line;
    ASSERT_TRUE(smsc.until("listening", line, 15000));
    // bob's password is the MD5 digest of "bobs-pw".
    const std::string users =
        "alice pw\n"
        "bob MD5:" +
        std::string("57214e34aef71a15a6ff085b7ecd771b") +
        " ROUTE=out, MAXSESSIONS=2, MODE=RX\n"
        "carol c-pw ROUTE=out MAXSESSIONS=1\n";
    kuvtest::KuvdStand kuvd(key(), std::stoi(kuvtest::json_field(line, "port")), users,
                            "LOGLEVEL=DEBUG\n");
    ASSERT_TRUE(kuvd.start()) << kuvd.dir().read("kuvd.out");
    std::string port = std::to_string(kuvd.in_port());

    struct Bind {
        const char *user, *password;
        bool ok;
    } binds[] = {
        {"alice", "pw", true},  // name and password alone: a USER account
        {"alice", "wrong", false},
        {"bob", "bobs-pw", true},                            // the digest of the password given
        {"bob", "57214e34aef71a15a6ff085b7ecd771b", false},  // the digest itself is no password
        {"nobody", "pw", false},
    };
    for (const auto &b : binds) {
        SCOPED_TRACE(std::string(b.user) + " " + b.password);
        EXPECT_EQ(bind(port, b.user, b.password) == "0", b.ok);
    }
    // bob's ROUTE=out takes his message to the SMSC.
    EXPECT_TRUE(smsc.until("S t0", line, 20000)) << all_logs(kuvd.dir());

    // MAXSESSIONS=1: a second bind while the first session lasts is refused.
    kuvtest::NodePeer first("smpp-load.js",
                            {"ticker", port, "system_id=carol", "password=c-pw", "n=1000"});
    ASSERT_TRUE(first.until("\"bound\"", line, 20000));
    ASSERT_EQ(kuvtest::json_field(line, "status"), "0");
    EXPECT_NE(bind(port, "carol", "c-pw"), "0");
    EXPECT_EQ(kuvd.stop(), 0);
    std::string logs = all_logs(kuvd.dir());
    EXPECT_NE(logs.find("Already have 1 sessions for user carol"), std::string::npos);
    // No log line holds a password given or stored.
    for (const char *secret : {"bobs-pw", "c-pw", "wrong", "57214e34aef71a15a6ff085b7ecd771b"})
        EXPECT_EQ(logs.find(secret), std::string::npos) << secret;
}

TEST_F(Stand, ThreeWrongPasswordsLeaveTheAccountOpen) {
    kuvtest::NodePeer smsc("smpp-load.js", {"smsc"});
    std::string line;
    ASSERT_TRUE(smsc.until("listening", line, 15000));
    kuvtest::KuvdStand kuvd(key(), std::stoi(kuvtest::json_field(line, "port")));
    ASSERT_TRUE(kuvd.start()) << kuvd.dir().read("kuvd.out");
    std::string port = std::to_string(kuvd.in_port());
    EXPECT_EQ(bind(port, "alice", "secret"), "0");
    for (int i = 0; i < 3; i++) EXPECT_NE(bind(port, "alice", "guess"), "0");
    // Whoever guesses does not lock the account's own client out.
    EXPECT_EQ(bind(port, "alice", "secret"), "0");
    EXPECT_EQ(kuvd.stop(), 0);
}

}  // namespace
