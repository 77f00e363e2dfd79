// Library plugins in the running daemon (tests/plugins/testplugin.c, steered by CONFIG): a
// before_receive hook on the incoming SMPP connector sees each message an npm smpp client
// submits and may refuse it, a hook running past PLUGIN_TIMEOUT refuses the message while it
// goes on, and a before_dlr hook on the outgoing connector sees the fake SMSC's receipt.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <thread>

#include "e2e/kuvd_stand.h"
#include "support/nodepeer.h"
#include "support/ports.h"
#include "support/shell.h"

#ifndef KUV_TESTPLUGIN
#error "KUV_TESTPLUGIN names the test plugin library"
#endif

namespace {

class Plugins : public ::testing::Test {
   protected:
    void SetUp() override {
        std::string why = kuvtest::NodePeer::missing();
        if (!why.empty()) GTEST_SKIP() << why;
        ASSERT_TRUE(smsc.until("listening", line, 15000));
        smsc_port = std::stoi(kuvtest::json_field(line, "port"));
    }
    static int key() {
        static int n = 0;
        return 0x6f000000 | ((getpid() & 0xffff) << 8) | (n++ & 0xff);
    }
    // A PLUGIN section whose calls are noted in the stand's file "calls".
    static std::string plugin(kuvtest::KuvdStand &k, const std::string &name,
                              const std::string &words, const std::string &more = "",
                              const char *library = KUV_TESTPLUGIN) {
        return "PLUGIN " + name + " <\nLIBRARY=" + library +
               "\nCONFIG=log=" + k.dir().file("calls") + " " + words + "\n" + more + ">\n";
    }
    // One submit; the submit_sm_resp status, or "none".
    static std::string submit(int port, const char *destination, bool receipt = false) {
        kuvtest::NodePeer client(
            "smpp-peer.js", {"client", std::to_string(port), "system_id=alice", "password=secret",
                             std::string("destination=") + destination,
                             std::string("receipt=") + (receipt ? "1" : "0")});
        std::string line;
        if (!client.until("submit_sm_resp", line, 20000)) return "none";
        if (receipt) client.until("deliver_sm", line, 20000);
        client.wait(15000);
        return kuvtest::json_field(line, "command_status");
    }
    static int count(kuvtest::KuvdStand &k, const std::string &what) {
        std::istringstream in(k.dir().read("calls"));
        std::string l;
        int n = 0;
        while (std::getline(in, l))
            if (l.find(what) != std::string::npos) n++;
        return n;
    }
    static std::string logs(kuvtest::KuvdStand &k) {
        return k.dir().read("log/general") + k.dir().read("log/connector.in") +
               k.dir().read("kuvd.out");
    }

    kuvtest::NodePeer smsc{"smpp-peer.js", {"server"}};
    std::string line;
    int smsc_port = 0;
};

TEST_F(Plugins, BeforeReceiveSeesAndRefusesMessages) {
    // The stand writes its configuration when made; the PLUGIN sections name its directory.
    kuvtest::KuvdStand kuvd(key(), smsc_port, "alice secret ROUTE=out\n", "", "PLUGIN=pass:a1\n");
    std::string cfg = kuvd.dir().read("server.cfg");
    cfg += plugin(kuvd, "pass", "result=0 route=out");
    kuvd.dir().write("server.cfg", cfg);
    ASSERT_TRUE(kuvd.start()) << kuvd.dir().read("kuvd.out");
    EXPECT_EQ(submit(kuvd.in_port(), "4977"), "0");
    ASSERT_TRUE(smsc.until("4977", line, 20000)) << kuvd.dir().read("calls") << logs(kuvd);
    EXPECT_EQ(count(kuvd, "pass before_receive result=0 ccarg=a1 route=- dlr=0 qe=1"), 1)
        << kuvd.dir().read("calls");
    EXPECT_EQ(count(kuvd, "pass create_config"), 1);
    EXPECT_EQ(kuvd.stop(), 0);
    EXPECT_EQ(count(kuvd, "pass destroy_config"), 1);
}

TEST_F(Plugins, ARefusingOrSlowHookRefusesTheMessage) {
    kuvtest::KuvdStand kuvd(key(), smsc_port, "alice secret ROUTE=out\n", "PLUGIN_TIMEOUT=1\n",
                            "PLUGIN=gate\n");
    std::string cfg = kuvd.dir().read("server.cfg");
    kuvd.dir().write("server.cfg", cfg + plugin(kuvd, "gate", "result=5", "OFFSET=100\n"));
    ASSERT_TRUE(kuvd.start()) << kuvd.dir().read("kuvd.out");
    EXPECT_NE(submit(kuvd.in_port(), "4966"), "0");
    EXPECT_EQ(count(kuvd, "gate before_receive"), 1);
    EXPECT_EQ(kuvd.stop(), 0);

    kuvd.dir().write("server.cfg", cfg + plugin(kuvd, "gate", "result=0 sleep=2500"));
    ASSERT_TRUE(kuvd.start()) << kuvd.dir().read("kuvd.out");
    EXPECT_NE(submit(kuvd.in_port(), "4955"), "0");
    EXPECT_EQ(kuvd.stop(), 0);
    EXPECT_NE(logs(kuvd).find("Filter gate function 1 didn't return properly!"), std::string::npos);
    // The hook finished its call on the caller's message all the same.
    EXPECT_EQ(count(kuvd, "gate before_receive"), 2);
    EXPECT_EQ(smsc.until("4955", line, 1000), false);
    EXPECT_EQ(smsc.until("4966", line, 1000), false);
}

TEST_F(Plugins, BeforeDlrSeesTheSmscReceipt) {
    kuvtest::KuvdStand kuvd(key(), smsc_port, "alice secret ROUTE=out\n", "", "", "PLUGIN=dlr\n");
    std::string cfg = kuvd.dir().read("server.cfg");
    kuvd.dir().write("server.cfg", cfg + plugin(kuvd, "dlr", "result=0", "", KUV_TESTPLUGIN_DLR));
    ASSERT_TRUE(kuvd.start()) << kuvd.dir().read("kuvd.out");
    EXPECT_EQ(submit(kuvd.in_port(), "4944", true), "0");
    EXPECT_EQ(kuvd.stop(), 0);
    EXPECT_EQ(count(kuvd, "dlr before_dlr result=0 ccarg=- route=- dlr=1"), 1)
        << kuvd.dir().read("calls");
}

// URL handlers of an incoming HTTP connector (curl): the first prefix that begins the path
// answers, and a handler's message is submitted only for a user the daemon accepts, while its
// reply is sent either way.
std::string curl(const std::string &args) {
    return kuvtest::shell_output("curl -s -i --max-time 20 " + args + " 2>&1");
}

TEST_F(Plugins, UrlHandlersAnswerByPrefix) {
    int web = kuvtest::free_port();
    kuvtest::KuvdStand kuvd(key(), smsc_port);
    // A connection keeps one handler per library file: each handler has a file of its own.
    std::string lib = KUV_TESTPLUGIN;
    for (const char *name : {"second.so", "submit.so"}) {
        std::string cmd = "cp '" + lib + "' '" + kuvd.dir().file(name) + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
    }
    kuvd.dir().write("server.cfg",
                     kuvd.dir().read("server.cfg") +
                         "CONNECTOR web <\nTYPE=INCOMING\nPROTOCOL=HTTP\nADDRESS=127.0.0.1:" +
                         std::to_string(web) +
                         "\nINSTANCES=2\nUSERS=users.txt\n"
                         "URLHANDLER=/a:" +
                         lib +
                         ":url_first\n"
                         "URLHANDLER=/ab:second.so:url_second\n"
                         "URLHANDLER=/s:submit.so:url_submit\n>\n");
    ASSERT_TRUE(kuvd.start()) << kuvd.dir().read("kuvd.out");
    for (int i = 0; i < 100 && !kuvtest::port_open(web); i++) usleep(50000);
    std::string base = "http://127.0.0.1:" + std::to_string(web);
    std::string out = curl("'" + base + "/abc'");
    EXPECT_NE(out.find("200"), std::string::npos) << out;
    EXPECT_NE(out.find("first:bc"), std::string::npos) << out;
    EXPECT_EQ(curl("'" + base + "/zzz'").find("first:"), std::string::npos);

    out = curl("--data-binary 'alice wrong' '" + base + "/s/x'");
    EXPECT_NE(out.find("403"), std::string::npos) << out;
    EXPECT_NE(out.find("refused"), std::string::npos) << out;
    std::string calls = kuvd.dir().read("urlcalls");
    EXPECT_EQ(calls, "first op=0 doc=bc\nsubmit op=0 doc=/x\n");

    out = curl("--data-binary 'alice secret' '" + base + "/s/y'");
    EXPECT_NE(out.find("200"), std::string::npos) << out;
    EXPECT_NE(out.find(" rc=0"), std::string::npos) << out;
    EXPECT_EQ(out.find("id= "), std::string::npos) << out;
    ASSERT_TRUE(smsc.until("4633", line, 20000));
    EXPECT_NE(kuvd.dir().read("urlcalls").find("submit op=0 doc=/y\nsubmit op=1 doc=/y\n"),
              std::string::npos);
    EXPECT_EQ(kuvd.stop(), 0);
}

// A handler library replaced on disk is read anew at the first call after the next refresh,
// and not before.
TEST_F(Plugins, AReplacedHandlerLibraryIsReloadedAfterARefresh) {
    int web = kuvtest::free_port();
    kuvtest::KuvdStand kuvd(key(), smsc_port);
    std::string lib = KUV_TESTPLUGIN;
    std::string cmd = "cp '" + lib + "' '" + kuvd.dir().file("h.so") + "'";
    ASSERT_EQ(system(cmd.c_str()), 0);
    kuvd.dir().write("server.cfg",
                     kuvd.dir().read("server.cfg") +
                         "CONNECTOR web <\nTYPE=INCOMING\nPROTOCOL=HTTP\nADDRESS=127.0.0.1:" +
                         std::to_string(web) +
                         "\nINSTANCES=1\nUSERS=users.txt\nURLHANDLER=/h:h.so:url_first\n>\n");
    ASSERT_TRUE(kuvd.start()) << kuvd.dir().read("kuvd.out");
    for (int i = 0; i < 100 && !kuvtest::port_open(web); i++) usleep(50000);
    std::string url = "'http://127.0.0.1:" + std::to_string(web) + "/h1'";
    EXPECT_NE(curl(url).find("first:1 n=1"), std::string::npos);
    // A new file renamed over the library, with a later time.
    cmd = "cp '" + lib + "' '" + kuvd.dir().file("h.new") + "'";
    ASSERT_EQ(system(cmd.c_str()), 0);
    struct timespec later[2] = {{time(nullptr) + 7200, 0}, {time(nullptr) + 7200, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, kuvd.dir().file("h.new").c_str(), later, 0), 0);
    ASSERT_EQ(rename(kuvd.dir().file("h.new").c_str(), kuvd.dir().file("h.so").c_str()), 0);
    EXPECT_NE(curl(url).find("first:1 n=2"), std::string::npos);
    auto refreshes = [&] {
        std::string log = kuvd.dir().read("log/general");
        int n = 0;
        for (size_t at = log.find("server_refresh: done"); at != std::string::npos;
             at = log.find("server_refresh: done", at + 1))
            n++;
        return n;
    };
    int before = refreshes();
    EXPECT_EQ(kuvd.run({"--refresh"}), 0);
    for (int i = 0; i < 300 && refreshes() == before; i++) usleep(50000);
    ASSERT_GT(refreshes(), before);
    std::string out = curl(url);
    EXPECT_NE(out.find("first:1 n=1"), std::string::npos) << out;
    EXPECT_NE(curl(url).find("first:1 n=2"), std::string::npos);
    EXPECT_EQ(kuvd.stop(), 0);
}

// A handler call still running while the daemon is refreshed (connections closed) or reloaded
// twice answers its client whole, and the connector answers the next request. The handler
// waits as many seconds as its document names; a reload gives up waiting for it after 45 s, so
// the second reload starts while it still runs.
TEST_F(Plugins, AHandlerCallRunsOnAcrossTwoRefreshes) {
    struct {
        const char *mode;
        int seconds;
    } cases[] = {{"--refresh", 3}, {"--reload", 50}};
    for (auto &t : cases) {
        SCOPED_TRACE(t.mode);
        int web = kuvtest::free_port();
        kuvtest::KuvdStand kuvd(key(), smsc_port);
        kuvd.dir().write("server.cfg", kuvd.dir().read("server.cfg") +
                                           "CONNECTOR web <\nTYPE=INCOMING\nPROTOCOL=HTTP\n"
                                           "ADDRESS=127.0.0.1:" +
                                           std::to_string(web) +
                                           "\nINSTANCES=1\nUSERS=users.txt\nURLHANDLER=/w:" +
                                           KUV_TESTPLUGIN + ":url_slow\n>\n");
        ASSERT_TRUE(kuvd.start()) << kuvd.dir().read("kuvd.out");
        for (int i = 0; i < 100 && !kuvtest::port_open(web); i++) usleep(50000);
        std::string url =
            "'http://127.0.0.1:" + std::to_string(web) + "/w" + std::to_string(t.seconds) + "'";
        std::string slow;
        std::thread client(
            [&] { slow = kuvtest::shell_output("curl -s -i --max-time 150 " + url + " 2>&1"); });
        for (int i = 0; i < 400 && kuvd.dir().read("urlcalls").empty(); i++) usleep(50000);
        bool entered = !kuvd.dir().read("urlcalls").empty();
        std::string out;
        int first = entered ? kuvd.run({t.mode}, &out) : -1;
        int second = entered ? kuvd.run({t.mode}, &out) : -1;
        client.join();
        ASSERT_TRUE(entered);
        EXPECT_EQ(first, 0) << out;
        EXPECT_EQ(second, 0) << out;
        // The instance in the handler counts as paused at once: no refresh waited it out (and
        // then went on with it running).
        std::string paused = kuvd.dir().read("log/general") + kuvd.dir().read("log/connector.web");
        EXPECT_EQ(paused.find("still locked"), std::string::npos) << paused;
        EXPECT_NE(slow.find("200 OK"), std::string::npos) << slow << logs(kuvd);
        EXPECT_NE(slow.find("slow:" + std::to_string(t.seconds) + " n=1"), std::string::npos)
            << slow;
        kuvd.dir().write("go", "");
        std::string next = curl(url);
        EXPECT_NE(next.find("n=2"), std::string::npos) << next;
        EXPECT_EQ(kuvd.stop(), 0);
    }
}

}  // namespace
