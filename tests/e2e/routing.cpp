// Routing through the real daemon: a GENERAL ROUTING file sends destinations beginning with 46
// to one SMSC and those beginning with 47 to another (both fake SMSCs are the npm smpp
// package), for a client that has no route of its own; a refresh reads a changed file.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <chrono>
#include <map>
#include <memory>
#include <set>

#include "e2e/kuvd_stand.h"
#include "support/nodepeer.h"

#ifndef KUVD_BIN
#error "KUVD_BIN names the kuvd program under test"
#endif

namespace {

class RoutingFile : public ::testing::Test {
   protected:
    void SetUp() override {
        std::string why = kuvtest::NodePeer::missing();
        if (!why.empty()) GTEST_SKIP() << why;
    }
    static int key() {
        static int n = 0;
        return 0x6e000000 | ((getpid() & 0xffff) << 8) | (n++ & 0xff);
    }
    // Submits one message to dest as alice; the submit_sm_resp status ("" without answer).
    static std::string submit(int port, const std::string &dest, const std::string &text = "",
                              const std::string &source = "", const std::string &user = "alice") {
        std::vector<std::string> args{"client",
                                      std::to_string(port),
                                      "system_id=" + user,
                                      "password=secret",
                                      "destination=" + dest,
                                      "text=" + (text.empty() ? "to " + dest : text)};
        if (!source.empty()) args.push_back("source=" + source);
        kuvtest::NodePeer client("smpp-peer.js", args);
        std::string line;
        if (!client.until("submit_sm_resp", line, 20000)) return "";
        client.wait(15000);
        return kuvtest::json_field(line, "command_status");
    }
};

TEST_F(RoutingFile, DestinationPrefixesChooseTheSmsc) {
    kuvtest::NodePeer smsc1("smpp-peer.js", {"server"});
    kuvtest::NodePeer smsc2("smpp-peer.js", {"server"});
    std::string line;
    ASSERT_TRUE(smsc1.until("listening", line, 15000));
    int port1 = std::stoi(kuvtest::json_field(line, "port"));
    ASSERT_TRUE(smsc2.until("listening", line, 15000));
    std::string port2 = kuvtest::json_field(line, "port");

    kuvtest::KuvdStand stand(key(), port1, "alice secret\n",
                             "ROUTING=routing.txt\n"
                             "CONNECTOR out2 <\nTYPE=OUTGOING\nPROTOCOL=SMPP\n"
                             "ADDRESS=127.0.0.1:" +
                                 port2 + "\nINSTANCES=1\nUSERNAME=kuv\nPASSWORD=pw\n>\n");
    stand.dir().write("routing.txt",
                      "# destinations by country\n"
                      "%46 out\n"
                      "%47 out2\n");
    ASSERT_TRUE(stand.start()) << stand.dir().read("kuvd.out");

    EXPECT_EQ(submit(stand.in_port(), "46701234567"), "0");
    ASSERT_TRUE(smsc1.until("\"submit_sm\"", line, 20000)) << stand.dir().read("log/kuvd.log");
    EXPECT_NE(line.find("46701234567"), std::string::npos) << line;

    EXPECT_EQ(submit(stand.in_port(), "4791234567"), "0");
    ASSERT_TRUE(smsc2.until("\"submit_sm\"", line, 20000)) << stand.dir().read("log/kuvd.log");
    EXPECT_NE(line.find("4791234567"), std::string::npos) << line;

    // After a refresh the changed file holds: 46 goes to the second SMSC too.
    stand.dir().write("routing.txt", "%4 out2\n");
    EXPECT_EQ(stand.run({"--refresh"}), 0);
    EXPECT_EQ(submit(stand.in_port(), "46709999999"), "0");
    ASSERT_TRUE(smsc2.until("\"submit_sm\"", line, 20000)) << stand.dir().read("log/kuvd.log");
    EXPECT_NE(line.find("46709999999"), std::string::npos) << line;

    EXPECT_EQ(stand.stop(), 0);
    for (const std::string &l : smsc1.seen())
        EXPECT_EQ(l.find("4791234567"), std::string::npos) << "47 reached the first SMSC: " << l;
}

// Two fake SMSCs behind a stand whose GENERAL ROUTING file the test writes; which SMSC
// took a text tells where it was routed.
class Routed : public RoutingFile {
   protected:
    kuvtest::NodePeer smsc1{"smpp-peer.js", {"server"}};
    kuvtest::NodePeer smsc2{"smpp-peer.js", {"server"}};
    std::unique_ptr<kuvtest::KuvdStand> stand;

    void start(const std::string &routing, const std::string &users = "alice secret\n") {
        std::string line;
        ASSERT_TRUE(smsc1.until("listening", line, 15000));
        int port1 = std::stoi(kuvtest::json_field(line, "port"));
        ASSERT_TRUE(smsc2.until("listening", line, 15000));
        std::string port2 = kuvtest::json_field(line, "port");
        stand = std::make_unique<kuvtest::KuvdStand>(
            key(), port1, users,
            "ROUTING=routing.txt\n"
            "CONNECTOR out2 <\nTYPE=OUTGOING\nPROTOCOL=SMPP\n"
            "ADDRESS=127.0.0.1:" +
                port2 + "\nINSTANCES=1\nUSERNAME=kuv\nPASSWORD=pw\n>\n",
            "PARSEMESSAGE=KEYWORD MESSAGE\n");
        stand->dir().write("routing.txt", routing);
        ASSERT_TRUE(stand->start()) << stand->dir().read("kuvd.out");
    }
    // Sends the text and answers which SMSC got it: 1, 2, or 0 when none within the limit.
    int sent_to(const std::string &dest, const std::string &text, const std::string &source = "",
                const std::string &user = "alice") {
        EXPECT_EQ(submit(stand->in_port(), dest, text, source, user), "0") << text;
        std::string line;
        for (int i = 0; i < 100; i++)
            for (auto [smsc, no] : {std::pair{&smsc1, 1}, std::pair{&smsc2, 2}}) {
                for (const std::string &l : smsc->seen())
                    if (l.find(text) != std::string::npos) return no;
                if (smsc->until(text, line, 100)) return no;
            }
        return 0;
    }
};

// A keyword opens a session for its sender and receiver: later messages of the pair without
// the keyword follow it, also after a crash and restart; other pairs do not.
TEST_F(Routed, KeywordSessionsOutliveARestart) {
    start("in out KEYWORD=*:HELLO,KEYWORDSESSION=600\nin out2\n");
    EXPECT_EQ(sent_to("222", "HELLO first", "111"), 1);
    EXPECT_EQ(sent_to("222", "second of the pair", "111"), 1);
    EXPECT_EQ(sent_to("222", "another pair", "333"), 2);
    stand->kill9();
    ASSERT_TRUE(stand->start()) << stand->dir().read("kuvd.out");
    EXPECT_EQ(sent_to("222", "after the restart", "111"), 1) << stand->dir().read("log/kuvd.log");
}

// A condition line takes only what all its conditions hold for; a user's own routing file
// goes before the global one.
TEST_F(Routed, ConditionLinesAndUserFiles) {
    start("?DESTADDR^46,KEYWORD=INFO out\nin out2\n", "alice secret\nbob secret ROUTING=bob.txt\n");
    stand->dir().write("bob.txt", "in out\n");
    EXPECT_EQ(sent_to("4611", "INFO for 46"), 1);
    EXPECT_EQ(sent_to("4611", "HELLO for 46"), 2);
    EXPECT_EQ(sent_to("4711", "INFO for 47"), 2);
    EXPECT_EQ(sent_to("4711", "bob's own file", "", "bob"), 1);
}

// Reloads under load: four clients submit through a routing file and both address lists
// while `kuvd --reload` runs again and again (each takes about two seconds) over files that
// change each time. The clients send 1,000 messages a second together, about what the two npm
// SMSCs take from a sanitizer build, so that no long backlog is left to work off. The daemon
// stays sound (a sanitizer build aborts on a freed list) and every acknowledged message
// reaches one of the SMSCs the file named in turn, none twice.
TEST_F(RoutingFile, ReloadsUnderLoadLoseAndBreakNothing) {
    kuvtest::NodePeer smsc1("smpp-load.js", {"smsc", "log=1"});
    kuvtest::NodePeer smsc2("smpp-load.js", {"smsc", "log=1"});
    std::string line;
    ASSERT_TRUE(smsc1.until("listening", line, 15000));
    int port1 = std::stoi(kuvtest::json_field(line, "port"));
    ASSERT_TRUE(smsc2.until("listening", line, 15000));
    std::string port2 = kuvtest::json_field(line, "port");
    kuvtest::KuvdStand stand(key(), port1, "bench secret\n",
                             "ROUTING=routing.txt\nBLACKLIST=black.txt\nWHITELIST=white.txt\n"
                             "CONNECTOR out2 <\nTYPE=OUTGOING\nPROTOCOL=SMPP\n"
                             "ADDRESS=127.0.0.1:" +
                                 port2 + "\nINSTANCES=1\nUSERNAME=kuv\nPASSWORD=pw\n>\n");
    auto files = [&](int round) {
        std::string filler;
        for (int i = 0; i < 200; i++) filler += "%3" + std::to_string(i) + " out2\n";
        stand.dir().write("routing.txt", filler + (round % 2 ? "%49 out\n" : "%49 out2\n"));
        stand.dir().write("black.txt", "666\n66" + std::to_string(round) + "*\n");
        stand.dir().write("white.txt", round % 2 ? "49*\n" : "4*\n");
    };
    files(0);
    ASSERT_TRUE(stand.start()) << stand.dir().read("kuvd.out");
    std::string stopfile = stand.dir().file("stop-clients");
    std::vector<std::unique_ptr<kuvtest::NodePeer>> clients;
    for (int c = 0; c < 4; c++)
        clients.push_back(std::make_unique<kuvtest::NodePeer>(
            "smpp-load.js", std::vector<std::string>{
                                "steady", std::to_string(stand.in_port()), "system_id=bench",
                                "password=secret", "n=1000000", "window=10", "rate=250",
                                "prefix=c" + std::to_string(c) + "-", "stopfile=" + stopfile}));
    std::set<std::string> acked;
    std::map<std::string, int> delivered;
    int done = 0;
    auto pump = [&](int ms) {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        do {
            bool any = false;
            for (int c = 0; c < 4; c++)
                while (clients[c]->line(line, 1)) {
                    any = true;
                    if (line.rfind("A ", 0) == 0)
                        acked.insert("c" + std::to_string(c) + "-" + line.substr(2));
                    else if (line.find("steady_done") != std::string::npos)
                        done++;
                }
            for (kuvtest::NodePeer *smsc : {&smsc1, &smsc2})
                while (smsc->line(line, 1)) {
                    any = true;
                    if (line.rfind("S c", 0) == 0) delivered[line.substr(2)]++;
                }
            if (!any) usleep(2000);
        } while (std::chrono::steady_clock::now() < end);
    };
    pump(500);
    for (int round = 1; round <= 25; round++) {
        files(round);
        ASSERT_EQ(stand.run({"--reload"}), 0) << "round " << round;
        pump(20);
    }
    stand.dir().write("stop-clients", "");
    for (int i = 0; i < 300 && done < 4; i++) pump(100);
    ASSERT_EQ(done, 4) << "the clients did not finish";
    auto all_there = [&] {
        for (const std::string &t : acked)
            if (!delivered.count(t)) return false;
        return true;
    };
    // A loaded machine may still be working off the backlog the clients left: the wait goes on
    // while messages keep arriving and ends after 30 s without one.
    size_t arrived = delivered.size();
    for (int quiet = 0; quiet < 300 && !all_there();) {
        pump(100);
        quiet = delivered.size() == arrived ? quiet + 1 : 0;
        arrived = delivered.size();
    }
    EXPECT_GT(acked.size(), 100u);
    int missing = 0, twice = 0;
    for (const std::string &t : acked) missing += delivered.count(t) ? 0 : 1;
    for (auto &[t, n] : delivered) twice += n > 1 ? 1 : 0;
    EXPECT_EQ(missing, 0) << acked.size() << " acknowledged, " << delivered.size() << " delivered";
    EXPECT_EQ(twice, 0);
    EXPECT_EQ(stand.stop(), 0) << stand.dir().read("kuvd.out");
}

}  // namespace
