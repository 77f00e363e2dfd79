// CIMD2 through the real daemon, in all four forms (CIMD2, SMSCI, and both over TLS): an npm
// smpp client submits on an incoming SMPP connector, the message goes out as SUBMIT_MESSAGE to
// the tests' CIMD2 peer playing the SMSC of an outgoing connector, and the peer's
// DELIVER_STATUS_REPORT comes back to the client as a receipt naming the id it was given; and
// the tests' peer as a client of an incoming connector of each form. An outgoing CIMD2 session
// that logs out when idle writes nothing behind its LOGOUT.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <mutex>
#include <thread>
#include <vector>

#include "e2e/kuvd_stand.h"
#include "support/cimd2peer.h"
#include "support/nodepeer.h"
#include "support/smppraw.h"
#include "support/testdir.h"
#include "support/tlscerts.h"

namespace {

using namespace std::chrono_literals;
using kuvtest::Cimd2Frame;
using kuvtest::json_field;
using kuvtest::run_kuvd;

struct Form {
    const char *protocol;
    bool smsci, tls;
};

void PrintTo(const Form &f, std::ostream *os) {
    *os << f.protocol;
}

class Cimd2Live : public ::testing::TestWithParam<Form> {
   protected:
    void SetUp() override {
        std::string why = kuvtest::NodePeer::missing();
        if (!why.empty()) GTEST_SKIP() << why;
        prctl(PR_SET_CHILD_SUBREAPER, 1);  // the detached daemon stays ours to reap
        key_ = 0x6c000000 | ((getpid() & 0xffff) << 8) | (counter_++ & 0xff);
    }
    void TearDown() override {
        if (key_ == 0) return;
        kuvtest::end_detached_kuvd(dir_.path(), key_);
    }
    kuvtest::TestDir dir_;
    int key_ = 0;
    static inline int counter_ = 0;
};

TEST_P(Cimd2Live, SmppInCimd2OutReportBackAsReceipt) {
    const Form &f = GetParam();
    kuvtest::TlsCerts certs(dir_.path());
    kuvtest::Cimd2Peer smsc(f.smsci);
    int smsc_port = smsc.listen(f.tls ? certs.server_file() : "");
    ASSERT_GT(smsc_port, 0);
    int in_port = kuvtest::free_port();
    dir_.write("users.txt", "alice secret ROUTE=out\n");
    std::string tls = f.tls ? "SSL_CAFILE=" + certs.ca_file() + "\n" : "";
    dir_.write("server.cfg", "SHMKEY=" + std::to_string(key_) +
                                 "\nCONNECTOR in <\nTYPE=INCOMING\nPROTOCOL=SMPP\n"
                                 "ADDRESS=127.0.0.1:" +
                                 std::to_string(in_port) +
                                 "\nINSTANCES=1\nUSERS=users.txt\n>\n"
                                 "CONNECTOR out <\nTYPE=OUTGOING\nPROTOCOL=" +
                                 f.protocol + "\nADDRESS=127.0.0.1:" + std::to_string(smsc_port) +
                                 "\nINSTANCES=1\nUSERNAME=kuv\nPASSWORD=pw\n" + tls + ">\n");
    ASSERT_EQ(run_kuvd(dir_.path(), {}), 0);

    // The SMSC: login, one message, its report.
    std::atomic<bool> login_ok{false}, submit_ok{false}, report_answered{false};
    std::string submitted_to;
    std::thread peer([&] {
        if (!smsc.accept(20000)) return;
        if (f.smsci) smsc.send_raw(">");
        Cimd2Frame r;
        if (!smsc.expect(1, &r, 20000)) return;
        login_ok = r.get(10) == "kuv" && r.get(11) == "pw" && r.checksum_ok;
        smsc.send(51, r.trn);
        if (!smsc.expect(3, &r, 20000)) return;
        submitted_to = r.get(21);
        submit_ok = r.get(33) == "message 0" && r.get(56) == "62" && r.checksum_ok;
        const std::string scts = "261214081500";
        smsc.send(53, r.trn, {{21, r.get(21)}, {60, scts}});
        smsc.send(23, 2, {{21, r.get(21)}, {60, scts}, {61, "4"}, {62, "0"}, {63, scts}});
        if (smsc.expect(73, &r, 20000)) report_answered = r.trn == 2;
        // Answer ALIVE and LOGOUT until the daemon goes.
        for (int i = 0; i < 200 && smsc.next(&r, 15000); i++) {
            if (r.op == 40) smsc.send(90, r.trn);
            if (r.op == 2) {
                smsc.send(52, r.trn);
                break;
            }
        }
    });

    kuvtest::NodePeer client("smpp-receipts.js", {"client", std::to_string(in_port), "1"});
    std::string line, given, receipted, stat;
    while ((given.empty() || receipted.empty()) && client.line(line, 30000)) {
        if (line.find("\"submit_sm_resp\"") != std::string::npos) {
            EXPECT_EQ(json_field(line, "command_status"), "0") << line;
            given = json_field(line, "message_id");
        } else if (line.find("\"deliver_sm\"") != std::string::npos) {
            receipted = json_field(line, "receipted_message_id");
            EXPECT_NE(line.find("stat:DELIVRD "), std::string::npos) << line;
        }
    }
    EXPECT_FALSE(given.empty()) << dir_.read("log/connector.in");
    EXPECT_EQ(receipted, given) << dir_.read("log/connector.out");
    EXPECT_EQ(client.wait(15000), 0);
    EXPECT_EQ(run_kuvd(dir_.path(), {"--stop"}), 0);
    peer.join();
    EXPECT_TRUE(login_ok);
    EXPECT_TRUE(submit_ok);
    EXPECT_EQ(submitted_to, "4922");
    EXPECT_TRUE(report_answered);
}

// The other side: the tests' peer as a client application on an incoming connector of the
// same form logs in, submits with a report request, and gets the SMSC's report as
// DELIVER_STATUS_REPORT naming the time stamp it was given. A report is held DLR_DELAY (one
// second unless set) before it is handed on; with no hold it reaches the client as soon as
// the outgoing side has taken it in, well before the instance's one-second idle turn.
TEST_P(Cimd2Live, ClientOnIncomingGetsItsReport) {
    const Form &f = GetParam();
    kuvtest::TlsCerts certs(dir_.path());
    kuvtest::Cimd2Peer smsc(false);
    int smsc_port = smsc.listen();
    ASSERT_GT(smsc_port, 0);
    int in_port = kuvtest::free_port();
    dir_.write("users.txt", "alice secret ROUTE=out\n");
    std::string tls = f.tls ? "SSL_KEYFILE=" + certs.server_file() + "\n" : "";
    dir_.write("server.cfg", "SHMKEY=" + std::to_string(key_) +
                                 "\nDLR_DELAY=0\nCONNECTOR in <\nTYPE=INCOMING\nPROTOCOL=" +
                                 f.protocol + "\nADDRESS=127.0.0.1:" + std::to_string(in_port) +
                                 "\nINSTANCES=1\nUSERS=users.txt\nPDULOG=1\n" + tls +
                                 ">\nCONNECTOR out <\nTYPE=OUTGOING\nPROTOCOL=CIMD2\n"
                                 "ADDRESS=127.0.0.1:" +
                                 std::to_string(smsc_port) +
                                 "\nINSTANCES=1\nUSERNAME=kuv\nPASSWORD=pw\nPDULOG=1\n>\n");
    ASSERT_EQ(run_kuvd(dir_.path(), {}), 0);

    std::atomic<bool> submitted{false};
    // When the SMSC sent its report.
    std::atomic<std::chrono::steady_clock::rep> reported{0};
    std::thread peer([&] {
        if (!smsc.accept(20000)) return;
        Cimd2Frame r;
        if (!smsc.expect(1, &r, 20000)) return;
        smsc.send(51, r.trn);
        if (!smsc.expect(3, &r, 20000)) return;
        submitted = r.get(21) == "4922" && r.get(33) == "hello";
        const std::string scts = "261214081500";
        smsc.send(53, r.trn, {{21, r.get(21)}, {60, scts}});
        reported = std::chrono::steady_clock::now().time_since_epoch().count();
        smsc.send(23, 2, {{21, r.get(21)}, {60, scts}, {61, "4"}, {62, "0"}, {63, scts}});
        for (int i = 0; i < 200 && smsc.next(&r, 15000); i++) {
            if (r.op == 40) smsc.send(90, r.trn);
            if (r.op == 2) {
                smsc.send(52, r.trn);
                break;
            }
        }
    });

    // The client's part returns at its first failed assertion; the daemon is stopped and the
    // peer's thread joined all the same (a thread left joinable would abort the whole run).
    kuvtest::Cimd2Peer client(f.smsci);
    auto talk = [&] {
        bool up = false;
        for (int i = 0; i < 100 && !up; i++) {
            up = client.connect(in_port, f.tls);
            if (!up) {
                client.close();
                std::this_thread::sleep_for(100ms);
            }
        }
        ASSERT_TRUE(up);
        Cimd2Frame r;
        ASSERT_TRUE(client.send(1, 1, {{10, "alice"}, {11, "secret"}}));
        ASSERT_TRUE(client.expect(51, &r, 10000));
        EXPECT_FALSE(r.has(900)) << r.get(901);
        ASSERT_TRUE(client.send(3, 3, {{21, "4922"}, {23, "4911"}, {33, "hello"}, {56, "62"}}));
        ASSERT_TRUE(client.expect(53, &r, 10000));
        EXPECT_FALSE(r.has(900)) << r.get(901);
        std::string given = r.get(60);
        EXPECT_EQ(given.size(), 12u);
        ASSERT_TRUE(client.expect(23, &r, 30000))
            << dir_.read("log/connector.in") << dir_.read("log/connector.out")
            << dir_.read("log/pdu.in") << dir_.read("log/pdu.out");
        auto took = std::chrono::steady_clock::now() -
                    std::chrono::steady_clock::time_point(
                        std::chrono::steady_clock::duration(reported.load()));
        EXPECT_LT(took, 500ms) << "the report waited for the instance's idle turn";
        EXPECT_EQ(r.get(60), given);
        EXPECT_EQ(r.get(21), "4922");
        EXPECT_EQ(r.get(61), "4");
        EXPECT_EQ(r.get(62), "0");
        client.send(73, r.trn);
        ASSERT_TRUE(client.send(2, 5));
        EXPECT_TRUE(client.expect(52, &r, 10000));
    };
    talk();
    client.close();
    EXPECT_EQ(run_kuvd(dir_.path(), {"--stop"}), 0);
    peer.join();
    EXPECT_TRUE(submitted);
}

INSTANTIATE_TEST_SUITE_P(Forms, Cimd2Live,
                         ::testing::Values(Form{"CIMD2", false, false}, Form{"SMSCI", true, false},
                                           Form{"CIMD2S", false, true}, Form{"SMSCIS", true, true}),
                         [](const ::testing::TestParamInfo<Form> &i) {
                             return std::string(i.param.protocol);
                         });

// kuvd as a daemon of its own base directory, stopped and its segment removed at the end.
class Cimd2Idle : public ::testing::Test {
   protected:
    void SetUp() override {
        prctl(PR_SET_CHILD_SUBREAPER, 1);
        key_ = 0x6b000000 | ((getpid() & 0xffff) << 8);
    }
    void TearDown() override {
        kuvtest::end_detached_kuvd(dir_.path(), key_);
    }
    kuvtest::TestDir dir_;
    int key_ = 0;
};

// The idle logout of a CIMD2 session: a message that arrives while the LOGOUT waits for its
// answer is not written behind it (the window, wider than the logout, has room for it) but
// sent once, on the next session.
TEST_F(Cimd2Idle, MessageArrivingAtTheIdleLogoutGoesOutOnceOnTheNextSession) {
    kuvtest::Cimd2Peer smsc;
    int smsc_port = smsc.listen();
    ASSERT_GT(smsc_port, 0);
    int in_port = kuvtest::free_port();
    dir_.write("users.txt", "alice secret ROUTE=out\n");
    dir_.write("server.cfg",
               "SHMKEY=" + std::to_string(key_) +
                   "\nCONNECTOR in <\nTYPE=INCOMING\nPROTOCOL=SMPP\n"
                   "ADDRESS=127.0.0.1:" +
                   std::to_string(in_port) +
                   "\nINSTANCES=1\nUSERS=users.txt\n>\n"
                   "CONNECTOR out <\nTYPE=OUTGOING\nPROTOCOL=CIMD2\nADDRESS=127.0.0.1:" +
                   std::to_string(smsc_port) +
                   "\nINSTANCES=1\nUSERNAME=kuv\nPASSWORD=pw\nIDLETIMEOUT=1\n"
                   "WINDOWSIZE=10\nRETRYTIME=1\nOPSENTEXPIRES=5\n>\n");
    ASSERT_EQ(run_kuvd(dir_.path(), {}), 0);

    // Each session's operations in order, the texts of its submits, until it ends.
    std::vector<std::vector<std::string>> sessions;
    std::mutex m;
    std::atomic<bool> logout_seen{false}, done{false};
    std::thread peer([&] {
        for (int n = 0; n < 3 && !done;) {
            if (!smsc.accept(100)) continue;
            n++;
            {
                std::lock_guard<std::mutex> g(m);
                sessions.emplace_back();
            }
            using Clock = std::chrono::steady_clock;
            bool out = false, answered = false;
            Clock::time_point held{}, last = Clock::now();
            int logout_trn = 0;
            // Until the session has been quiet a while after its logout was answered, or for
            // 20 s at all.
            while (!done && Clock::now() - last < (answered ? 300ms : 20000ms)) {
                if (out && !answered && Clock::now() >= held) {
                    smsc.send(52, logout_trn);  // the logout answered 1.5 s late
                    answered = true;
                }
                Cimd2Frame r;
                if (!smsc.next(&r, 50)) continue;
                last = Clock::now();
                {
                    std::lock_guard<std::mutex> g(m);
                    sessions.back().push_back(r.op == 3 ? "SUBMIT " + r.get(33)
                                                        : std::to_string(r.op));
                }
                if (r.op == 1) smsc.send(51, r.trn);
                if (r.op == 40) smsc.send(90, r.trn);
                if (r.op == 3 && !out)
                    smsc.send(53, r.trn, {{21, r.get(21)}, {60, "261214081500"}});
                if (r.op == 2 && !out) {
                    out = true;
                    logout_seen = true;
                    logout_trn = r.trn;
                    held = Clock::now() + 1500ms;
                }
            }
            smsc.close();
        }
    });
    auto eventually = [](auto f, std::chrono::milliseconds limit) {
        auto end = std::chrono::steady_clock::now() + limit;
        while (!f() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(20ms);
        return f();
    };
    auto submitted = [&](const std::string &text) {
        std::lock_guard<std::mutex> g(m);
        int k = 0;
        for (auto &ses : sessions)
            for (auto &l : ses) k += l == "SUBMIT " + text;
        return k;
    };
    kuvtest::RawClient client(in_port);
    kuvtest::Pdu p;
    ASSERT_TRUE(client.ok());
    ASSERT_TRUE(client.send(0x00000009, 1, kuvtest::bind_body("alice", "secret", 0x34)));
    ASSERT_TRUE(client.read(p, 10000));
    ASSERT_TRUE(client.send(0x00000004, 2, kuvtest::submit_body("first")));
    ASSERT_TRUE(client.read(p, 10000));
    ASSERT_TRUE(eventually([&] { return logout_seen.load(); }, 15s));
    ASSERT_TRUE(client.send(0x00000004, 3, kuvtest::submit_body("second")));
    ASSERT_TRUE(client.read(p, 10000));
    EXPECT_TRUE(eventually([&] { return submitted("second") > 0; }, 15s));
    std::this_thread::sleep_for(2500ms);
    EXPECT_EQ(submitted("first"), 1);
    EXPECT_EQ(submitted("second"), 1);
    done = true;
    peer.join();
    EXPECT_EQ(run_kuvd(dir_.path(), {"--stop"}), 0);
    std::lock_guard<std::mutex> g(m);
    for (auto &ses : sessions) {
        bool loggedout = false;
        for (auto &l : ses) {
            EXPECT_FALSE(loggedout) << l << " written after the LOGOUT";
            loggedout = loggedout || l == "2";
        }
    }
}

}  // namespace
