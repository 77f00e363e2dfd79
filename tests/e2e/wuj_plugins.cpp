// WUJ plugins in the running daemon, served by the test server (tests/support/wujserver.cpp,
// answering as its plugin file says) that kuvd starts: a server offering only route routes
// the messages and is asked nothing else, a reply's entry replaces the message's options and
// routes it, a refresh starts a new server with the new CONFIG, a silent server is killed
// after 20 s while the message goes on, and a stranger dialling the server's address first
// is refused.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "e2e/kuvd_stand.h"
#include "support/nodepeer.h"
#include "support/ports.h"
#include "support/shell.h"
#include "support/wujrecord.h"

#ifndef KUV_WUJSERVER
#error "KUV_WUJSERVER names the test plugin server"
#endif

namespace {

using kuvtest::wuj_bits;

// The stands route by a global routing file: a connector with a plugin that may serve
// before_route routes on its route workers, which do not know the submitting user's ROUTE.

class WujPlugins : public ::testing::Test {
   protected:
    void SetUp() override {
        std::string why = kuvtest::NodePeer::missing();
        if (!why.empty()) GTEST_SKIP() << why;
        ASSERT_TRUE(smsc.until("listening", line, 15000));
        smsc_port = std::stoi(kuvtest::json_field(line, "port"));
    }
    static int key() {
        static int n = 0;
        return 0x69000000 | ((getpid() & 0xffff) << 8) | (n++ & 0xff);
    }
    // Adds a PLUGIN section served by the test server (or by server) with its plugin file.
    static void plugin(kuvtest::KuvdStand &k, const std::string &name, const std::string &file,
                       const std::string &more = "", const std::string &server = KUV_WUJSERVER) {
        k.dir().write(name + ".pl", file);
        k.dir().write("server.cfg",
                      k.dir().read("server.cfg") + "PLUGIN " + name + " <\nSERVER=" + server +
                          "\nLIBRARY=" + k.dir().file(name + ".pl") + "\n" + more + ">\n");
    }
    // One submit; the submit_sm_resp status, or "none".
    static std::string submit(int port, const char *destination, int wait_ms = 20000) {
        kuvtest::NodePeer client(
            "smpp-peer.js", {"client", std::to_string(port), "system_id=alice", "password=secret",
                             std::string("destination=") + destination});
        std::string line;
        if (!client.until("submit_sm_resp", line, wait_ms)) return "none";
        client.wait(15000);
        return kuvtest::json_field(line, "command_status");
    }
    static kuvtest::WujRecord record(kuvtest::KuvdStand &k, const std::string &name) {
        return kuvtest::read_wuj_record(k.dir().file(name + ".pl") + ".rec");
    }
    static std::string logs(kuvtest::KuvdStand &k) {
        return k.dir().read("log/general") + k.dir().read("kuvd.out");
    }

    kuvtest::NodePeer smsc{"smpp-peer.js", {"server"}};
    std::string line;
    int smsc_port = 0;
};

TEST_F(WujPlugins, AServerOfferingOnlyRouteIsAskedOnlyToRoute) {
    // Without the plugin's route the message has none: the routing file holds only the plugin.
    kuvtest::KuvdStand kuvd(key(), smsc_port, "alice secret\n", "ROUTING=routing.txt\n",
                            "PLUGIN=r\n", "PLUGIN=r\n");
    kuvd.dir().write("routing.txt", "!r\n");
    plugin(kuvd, "r", "mask 32\nroute out\n");
    ASSERT_TRUE(kuvd.start()) << kuvd.dir().read("kuvd.out");
    EXPECT_EQ(submit(kuvd.in_port(), "4977"), "0");
    ASSERT_TRUE(smsc.until("4977", line, 20000)) << logs(kuvd);
    EXPECT_EQ(kuvd.stop(), 0);
    kuvtest::WujRecord r = record(kuvd, "r");
    EXPECT_GE(r.starts, 1);
    ASSERT_EQ(r.with("cmd", "4").size(), 1u);
    auto call = r.with("cmd", "4")[0];
    EXPECT_EQ(call["function_name"], "route");
    EXPECT_EQ(call["qe.DESTADDR"], "4977");
    EXPECT_EQ(call["connector.name"], "in");
    // Every server was told to end: by the second reading of the configuration at start-up,
    // or when the daemon stopped.
    EXPECT_EQ(r.exits, r.starts);
}

TEST_F(WujPlugins, AReplyEntryReplacesTheMessageAndRoutesIt) {
    kuvtest::KuvdStand kuvd(key(), smsc_port, "alice secret\n", "", "PLUGIN=b\n");
    plugin(kuvd, "b", "mask 2\nqe ROUTE out\nqe DESTADDR 4712\nqe MESSAGE replaced by plugin\n");
    ASSERT_TRUE(kuvd.start()) << kuvd.dir().read("kuvd.out");
    EXPECT_EQ(submit(kuvd.in_port(), "4988"), "0");
    ASSERT_TRUE(smsc.until("submit_sm", line, 20000)) << logs(kuvd);
    EXPECT_NE(line.find("\"destination_addr\":\"4712\""), std::string::npos) << line;
    EXPECT_NE(line.find("replaced by plugin"), std::string::npos) << line;
    EXPECT_EQ(line.find("4988"), std::string::npos) << line;
    EXPECT_EQ(kuvd.stop(), 0);
}

TEST_F(WujPlugins, ARefreshStartsANewServerWithTheNewConfig) {
    kuvtest::KuvdStand kuvd(key(), smsc_port, "alice secret\n", "ROUTING=routing.txt\n",
                            "PLUGIN=c\n");
    kuvd.dir().write("routing.txt", "%49 out\n");
    plugin(kuvd, "c", "mask " + std::to_string(wuj_bits({1, 9})) + "\n", "CONFIG=one\n");
    ASSERT_TRUE(kuvd.start()) << kuvd.dir().read("kuvd.out");
    // Start-up reads the configuration and signals the plugins more than once.
    int started = record(kuvd, "c").starts;
    EXPECT_GE(started, 1);
    EXPECT_EQ(submit(kuvd.in_port(), "4931"), "0");
    std::string cfg = kuvd.dir().read("server.cfg");
    size_t at = cfg.find("CONFIG=one");
    ASSERT_NE(at, std::string::npos);
    kuvd.dir().write("server.cfg", cfg.replace(at, 10, "CONFIG=two"));
    EXPECT_EQ(kuvd.run({"--refresh"}), 0);
    // The refresh replaces the idle server at once.
    for (int i = 0; i < 400 && record(kuvd, "c").starts == started; i++) usleep(50000);
    EXPECT_EQ(submit(kuvd.in_port(), "4932"), "0");
    ASSERT_TRUE(smsc.until("4932", line, 20000)) << kuvd.dir().read("log/connector.out") << [&] {
        std::string all;
        for (const std::string &l : smsc.seen()) all += l + "\n";
        return all;
    }();
    EXPECT_EQ(kuvd.stop(), 0);
    kuvtest::WujRecord r = record(kuvd, "c");
    EXPECT_EQ(r.starts, started + 1);
    auto creates = r.with("cmd", "8");
    ASSERT_EQ(creates.size(), size_t(r.starts));
    EXPECT_EQ(creates.front()["plugin_arg"], "one");
    EXPECT_EQ(creates.back()["plugin_arg"], "two");
    auto calls = r.with("function_name", "before_receive");
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[1]["qe.DESTADDR"], "4932");
}

// Slow: the daemon waits its full 20 s for the silent server. The log is read once the daemon
// has stopped and written it out.
TEST_F(WujPlugins, ASilentServerIsKilledAndTheMessageGoesOn) {
    kuvtest::KuvdStand kuvd(key(), smsc_port, "alice secret\n", "ROUTING=routing.txt\n",
                            "PLUGIN=s\n");
    kuvd.dir().write("routing.txt", "%49 out\n");
    plugin(kuvd, "s", "mask 2\nsilent_first 1\nqe DESTADDR 4903\nqe MESSAGE seen by plugin\n");
    ASSERT_TRUE(kuvd.start()) << kuvd.dir().read("kuvd.out");
    int started = record(kuvd, "s").starts;
    EXPECT_EQ(submit(kuvd.in_port(), "4901", 60000), "0");
    ASSERT_TRUE(smsc.until("4901", line, 20000)) << logs(kuvd);
    EXPECT_EQ(line.find("seen by plugin"), std::string::npos) << line;
    // The next call starts another server, which answers.
    EXPECT_EQ(submit(kuvd.in_port(), "4902"), "0");
    ASSERT_TRUE(smsc.until("4903", line, 20000)) << logs(kuvd);
    EXPECT_NE(line.find("seen by plugin"), std::string::npos) << line;
    EXPECT_EQ(kuvd.stop(), 0);
    EXPECT_EQ(record(kuvd, "s").starts, started + 1);
    EXPECT_NE(logs(kuvd).find("was killed with signal 9"), std::string::npos) << logs(kuvd);
}

TEST_F(WujPlugins, AStrangerDiallingFirstIsRefused) {
    kuvtest::KuvdStand kuvd(key(), smsc_port, "alice secret\n", "ROUTING=routing.txt\n",
                            "PLUGIN=g\n");
    kuvd.dir().write("routing.txt", "%49 out\n");
    // The program kuvd starts lets a process of its own dial the address first, then becomes
    // the real server under the pid kuvd forked.
    std::string wrapper = kuvd.dir().file("wrapper.sh");
    kuvd.dir().write("wrapper.sh", std::string("#!/bin/bash\nASAN_OPTIONS=detect_leaks=0 '") +
                                       KUV_WUJSERVER + "' --rogue \"$1\" '" +
                                       kuvd.dir().file("rogue.out") + "'\nexec -a revedor '" +
                                       KUV_WUJSERVER + "' \"$@\"\n");
    ASSERT_EQ(chmod(wrapper.c_str(), 0755), 0);
    plugin(kuvd, "g", "mask 2\nqe DESTADDR 4956\nqe MESSAGE seen by plugin\n", "", wrapper);
    ASSERT_TRUE(kuvd.start()) << kuvd.dir().read("kuvd.out");
    EXPECT_EQ(submit(kuvd.in_port(), "4955"), "0");
    ASSERT_TRUE(smsc.until("4956", line, 20000)) << logs(kuvd) << kuvd.dir().read("g.pl.rec");
    EXPECT_NE(line.find("seen by plugin"), std::string::npos) << line;
    EXPECT_EQ(kuvd.stop(), 0);
    std::string rogue = kuvd.dir().read("rogue.out");
    EXPECT_NE(rogue.find("rogue_hung_up=1"), std::string::npos) << rogue;
    EXPECT_NE(logs(kuvd).find("refused a connection to `g'"), std::string::npos) << logs(kuvd);
    EXPECT_EQ(record(kuvd, "g").with("function_name", "before_receive").size(), 1u);
}

// A script URL handler: its reply's credentials authorise the request, its message is taken
// in and sent, and the second call's data is the HTTP reply; a message given as a TPDU that
// cannot be read answers 400.
TEST_F(WujPlugins, AScriptUrlHandlerSubmitsItsMessage) {
    int web = kuvtest::free_port();
    kuvtest::KuvdStand kuvd(
        key(), smsc_port, "alice secret\n",
        std::string("ROUTING=routing.txt\nPERL_SERVER=") + KUV_WUJSERVER + "\n");
    kuvd.dir().write("routing.txt", "%49 out\n");
    kuvd.dir().write("h.pl", "mask " + std::to_string(wuj_bits({39})) +
                                 "\narg username alice\narg password secret\narg data handled\n"
                                 "msgfield destaddr 4977\nmsgfield sourceaddr 4911\n"
                                 "msgfield message from the handler\n");
    // A handler whose message is a TPDU that cannot be read.
    kuvd.dir().write("t.pl",
                     "mask " + std::to_string(wuj_bits({39})) +
                         "\narg username alice\narg password secret\nmsgfield tpdu nothex\n");
    kuvd.dir().write("server.cfg", kuvd.dir().read("server.cfg") +
                                       "CONNECTOR web <\nTYPE=INCOMING\nPROTOCOL=HTTP\n"
                                       "ADDRESS=127.0.0.1:" +
                                       std::to_string(web) +
                                       "\nINSTANCES=1\nUSERS=users.txt\nURLHANDLER=/w:h.pl:handle\n"
                                       "URLHANDLER=/t:t.pl:handle\n>\n");
    ASSERT_TRUE(kuvd.start()) << kuvd.dir().read("kuvd.out");
    for (int i = 0; i < 100 && !kuvtest::port_open(web); i++) usleep(50000);
    std::string out = kuvtest::shell_output(
        "curl -s -i --max-time 30 --data-binary 'x=1' "
        "'http://127.0.0.1:" +
        std::to_string(web) + "/w/in' 2>&1");
    EXPECT_NE(out.find("200"), std::string::npos) << out;
    EXPECT_NE(out.find("handled"), std::string::npos) << out;
    ASSERT_TRUE(smsc.until("4977", line, 20000)) << logs(kuvd);
    EXPECT_NE(line.find("from the handler"), std::string::npos) << line;
    out = kuvtest::shell_output(
        "curl -s -i --max-time 30 'http://127.0.0.1:" + std::to_string(web) + "/t/x' 2>&1");
    EXPECT_NE(out.find("HTTP/1.1 400"), std::string::npos) << out;
    EXPECT_EQ(kuvd.stop(), 0);
    auto calls = kuvtest::read_wuj_record(kuvd.dir().file("h.pl") + ".rec").with("cmd", "6");
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0]["function_name"], "handle");
    EXPECT_EQ(calls[0]["args.operation"], "0");
    EXPECT_EQ(calls[0]["args.data"], "x=1");
    EXPECT_EQ(calls[1]["args.operation"], "1");
    EXPECT_EQ(calls[1]["args.message.status"], "0");
    EXPECT_FALSE(calls[1]["args.message.id"].empty());
    EXPECT_EQ(calls[1].count("args.data"), 0u);
}

// Reports in a URL handler's reply go the way a driver's do: those of an accepted request
// reach the client that asked for them; a request refused for its credentials hands in none,
// so the client's one report is the accepted request's, not the refused one's failure.
TEST_F(WujPlugins, AScriptUrlHandlersReportsReachTheClientWhenAccepted) {
    kuvtest::NodePeer quiet("smpp-peer.js", {"server", "receipts=0"});
    ASSERT_TRUE(quiet.until("listening", line, 15000));
    int web = kuvtest::free_port();
    kuvtest::KuvdStand kuvd(
        key(), std::stoi(kuvtest::json_field(line, "port")), "alice secret\n",
        std::string("ROUTING=routing.txt\nPERL_SERVER=") + KUV_WUJSERVER + "\n");
    kuvd.dir().write("routing.txt", "%49 out\n");
    // Each handler's server starts on the first request, reading the file as it is then.
    kuvd.dir().write("r.pl", "");
    kuvd.dir().write("d.pl", "");
    kuvd.dir().write("server.cfg", kuvd.dir().read("server.cfg") +
                                       "CONNECTOR web <\nTYPE=INCOMING\nPROTOCOL=HTTP\n"
                                       "ADDRESS=127.0.0.1:" +
                                       std::to_string(web) +
                                       "\nINSTANCES=1\nUSERS=users.txt\nALLOW_INJECT_DLR=1\n"
                                       "URLHANDLER=/r:r.pl:handle\nURLHANDLER=/d:d.pl:handle\n>\n");
    ASSERT_TRUE(kuvd.start()) << kuvd.dir().read("kuvd.out");
    kuvtest::NodePeer client("smpp-peer.js",
                             {"client", std::to_string(kuvd.in_port()), "system_id=alice",
                              "password=secret", "destination=4978", "receipt=1"});
    ASSERT_TRUE(client.until("submit_sm_resp", line, 20000));
    std::string id = kuvtest::json_field(line, "message_id");
    ASSERT_TRUE(quiet.until("\"submit_sm\"", line, 20000)) << logs(kuvd);
    std::string smscid = kuvtest::json_field(line, "message_id");
    ASSERT_FALSE(smscid.empty()) << line;
    // The SMSC id is stored with the message once the sending connector has taken the answer.
    std::string sent = " 064:" + smscid + " ";
    for (int i = 0; i < 400 && kuvd.dir().read("log/connector.out").find(sent) == std::string::npos;
         i++)
        usleep(50000);
    ASSERT_NE(kuvd.dir().read("log/connector.out").find(sent), std::string::npos) << logs(kuvd);
    std::string head = "mask " + std::to_string(wuj_bits({39})) + "\narg username alice\n";
    kuvd.dir().write("r.pl", head + "arg password wrong\nargdlr " + smscid + " 3\n");
    kuvd.dir().write("d.pl", head + "arg password secret\nargdlr " + smscid + " 1\n");
    for (int i = 0; i < 100 && !kuvtest::port_open(web); i++) usleep(50000);
    std::string base = "curl -s -i --max-time 30 'http://127.0.0.1:" + std::to_string(web);
    std::string out = kuvtest::shell_output(base + "/r/x' 2>&1");
    EXPECT_EQ(out.find("HTTP/1.1 200"), std::string::npos) << out;
    out = kuvtest::shell_output(base + "/d/x' 2>&1");
    EXPECT_NE(out.find("HTTP/1.1 200"), std::string::npos) << out;
    ASSERT_TRUE(client.until("\"deliver_sm\"", line, 20000)) << logs(kuvd);
    EXPECT_NE(line.find("id:" + id), std::string::npos) << line;
    EXPECT_NE(line.find("stat:DELIVRD"), std::string::npos) << line;
    client.wait(15000);
    EXPECT_EQ(kuvd.stop(), 0);
    EXPECT_EQ(kuvtest::read_wuj_record(kuvd.dir().file("r.pl") + ".rec").with("cmd", "6").size(),
              1u);
}

}  // namespace
