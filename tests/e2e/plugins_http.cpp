// HTTP plugins in the running daemon: an npm smpp client submits through kuvd to a fake SMSC
// while a python3 web peer (support/http-recorder.py) plays the plugin, recording every POST
// and answering by a table keyed by words of the request (the destination numbers here).
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/kuvd_stand.h"
#include "support/httprecorder.h"
#include "support/nodepeer.h"
#include "support/ports.h"
#include "support/tlscerts.h"

#ifndef KUV_TESTPLUGIN
#error "KUV_TESTPLUGIN names the test plugin library"
#endif

namespace {

class HttpPluginsE2e : public ::testing::Test {
   protected:
    void SetUp() override {
        std::string why = kuvtest::NodePeer::missing();
        if (!why.empty()) GTEST_SKIP() << why;
        ASSERT_TRUE(smsc.until("listening", line, 15000));
        smsc_port = std::stoi(kuvtest::json_field(line, "port"));
    }
    static int key() {
        static int n = 0;
        return 0x68000000 | ((getpid() & 0xffff) << 8) | (n++ & 0xff);
    }
    static std::string plugin(const std::string &name, const std::string &url,
                              const std::string &more = "") {
        return "PLUGIN " + name + " <\nURL=" + url + "\n" + more + ">\n";
    }
    // One submit; the submit_sm_resp status, or "none".
    static std::string submit(int port, const std::string &destination,
                              const std::string &text = "hello", bool receipt = false) {
        kuvtest::NodePeer client(
            "smpp-peer.js",
            {"client", std::to_string(port), "system_id=alice", "password=secret",
             "destination=" + destination, "text=" + text, receipt ? "receipt=1" : "receipt=0"});
        std::string l;
        if (!client.until("submit_sm_resp", l, 20000)) return "none";
        std::string status = kuvtest::json_field(l, "command_status");
        if (receipt) client.until("deliver_sm", l, 20000);
        client.wait(15000);
        return status;
    }
    static std::string closed() {
        return "http://127.0.0.1:" + std::to_string(kuvtest::free_port());
    }
    static std::string logs(kuvtest::KuvdStand &k) {
        return k.dir().read("log/general") + k.dir().read("log/connector.in") +
               k.dir().read("log/connector.out") + k.dir().read("kuvd.out");
    }

    kuvtest::NodePeer smsc{"smpp-peer.js", {"server"}};
    std::string line;
    int smsc_port = 0;
};

// Each call is a JSON POST to the URL and the function; the plugin receives the connector's
// credentials while the log shows the password as ***. A reply may change the message, and a
// line without "=" ends the reading.
TEST_F(HttpPluginsE2e, CallsPostTheMessageAndRepliesChangeIt) {
    kuvtest::TestDir peerdir;
    kuvtest::HttpRecorder web(
        peerdir, R"({"4901": [[200, "qe.message/hex = 414243\nno pair here\nresult = 20\n"]],
                     "4902": [[200, "result = 20\n"]]})");
    ASSERT_GT(web.port(), 0);
    kuvtest::KuvdStand kuvd(key(), smsc_port, "alice secret ROUTE=out\n", "", "PLUGIN=web:a1\n",
                            "PLUGIN=web\nLOGLEVEL=6\n");
    kuvd.dir().write("server.cfg", kuvd.dir().read("server.cfg") + plugin("web", web.url()));
    ASSERT_TRUE(kuvd.start()) << kuvd.dir().read("kuvd.out");
    EXPECT_EQ(submit(kuvd.in_port(), "4901"), "0");
    ASSERT_TRUE(smsc.until("4901", line, 20000)) << logs(kuvd);
    EXPECT_NE(line.find(R"("short_message":"ABC")"), std::string::npos) << line;
    EXPECT_NE(submit(kuvd.in_port(), "4902"), "0");
    ASSERT_TRUE(web.wait_for("/before_send", 1));
    EXPECT_EQ(kuvd.stop(), 0);
    EXPECT_FALSE(smsc.until("4902", line, 500));

    auto received = web.with("/before_receive");
    ASSERT_EQ(received.size(), 2u);
    for (const std::string &r : received) {
        EXPECT_NE(r.find(R"("method": "POST")"), std::string::npos) << r;
        EXPECT_NE(r.find(R"("content-type": "application/json")"), std::string::npos) << r;
        EXPECT_NE(r.find(R"("json": true)"), std::string::npos) << r;
        EXPECT_NE(r.find(R"(\"ccarg\":\"a1\")"), std::string::npos) << r;
        EXPECT_NE(r.find(R"(\"name\":\"in\")"), std::string::npos) << r;
    }
    auto sent = web.with("/before_send");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_NE(sent[0].find(R"(\"username\":\"kuv\",\"password\":\"pw\")"), std::string::npos)
        << sent[0];
    EXPECT_NE(sent[0].find("4901"), std::string::npos) << sent[0];
    std::string out = kuvd.dir().read("log/connector.out");
    EXPECT_NE(out.find("post data:"), std::string::npos) << out;
    EXPECT_NE(out.find(R"("password":"***")"), std::string::npos) << out;
    EXPECT_EQ(out.find(R"("password":"pw")"), std::string::npos);
}

// A 404 ends the function: the next message is not posted for it, until a refresh.
TEST_F(HttpPluginsE2e, A404EndsTheFunctionUntilARefresh) {
    kuvtest::TestDir peerdir;
    kuvtest::HttpRecorder web(peerdir, R"({"/before_receive": [[404, "not here"]]})");
    kuvtest::KuvdStand kuvd(key(), smsc_port, "alice secret ROUTE=out\n", "", "PLUGIN=web\n");
    kuvd.dir().write("server.cfg", kuvd.dir().read("server.cfg") + plugin("web", web.url()));
    ASSERT_TRUE(kuvd.start()) << kuvd.dir().read("kuvd.out");
    EXPECT_EQ(submit(kuvd.in_port(), "4911"), "0");
    EXPECT_EQ(submit(kuvd.in_port(), "4912"), "0");
    ASSERT_TRUE(smsc.until("4912", line, 20000)) << logs(kuvd);
    EXPECT_EQ(web.with("/before_receive").size(), 1u);
    EXPECT_EQ(web.with("4912").empty(), false);  // the other functions are still called
    EXPECT_EQ(kuvd.run({"--refresh"}), 0);
    // The refresh has run once the daemon's control segment is back to running; a submit
    // that finds the function restored posts it again.
    bool posted = false;
    for (int i = 0; i < 20 && !posted; i++) {
        EXPECT_EQ(submit(kuvd.in_port(), "4913"), "0");
        posted = web.with("/before_receive").size() >= 2;
    }
    EXPECT_TRUE(posted) << logs(kuvd);
    EXPECT_EQ(kuvd.stop(), 0);
}

// The first alternative refusing connections, the POST goes to the second in the same call;
// with every alternative down the message is refused (13).
TEST_F(HttpPluginsE2e, AlternativesAndAllDown) {
    kuvtest::TestDir peerdir;
    kuvtest::HttpRecorder web(peerdir, "{}");
    {
        kuvtest::KuvdStand kuvd(key(), smsc_port, "alice secret ROUTE=out\n", "", "PLUGIN=alt\n");
        kuvd.dir().write("server.cfg", kuvd.dir().read("server.cfg") +
                                           plugin("alt", "|" + closed() + "|" + web.url()));
        ASSERT_TRUE(kuvd.start()) << kuvd.dir().read("kuvd.out");
        EXPECT_EQ(submit(kuvd.in_port(), "4921"), "0");
        EXPECT_TRUE(smsc.until("4921", line, 20000)) << logs(kuvd);
        EXPECT_EQ(kuvd.stop(), 0);
        EXPECT_EQ(web.with("/before_receive").size(), 1u);
    }
    kuvtest::KuvdStand kuvd(key(), smsc_port, "alice secret ROUTE=out\n", "", "PLUGIN=down\n");
    kuvd.dir().write("server.cfg", kuvd.dir().read("server.cfg") +
                                       plugin("down", "|" + closed() + "|" + closed()));
    ASSERT_TRUE(kuvd.start()) << kuvd.dir().read("kuvd.out");
    EXPECT_NE(submit(kuvd.in_port(), "4922"), "0");
    EXPECT_EQ(kuvd.stop(), 0);
    EXPECT_FALSE(smsc.until("4922", line, 500));
    EXPECT_NE(logs(kuvd).find("got curl return code 7"), std::string::npos) << logs(kuvd);
}

// An https plugin is asked over TLS (the peer speaks nothing else), its certificate checked by
// SSL_CAFILE.
TEST_F(HttpPluginsE2e, HttpsArrivesOverTls) {
    kuvtest::TestDir peerdir;
    kuvtest::TlsCerts certs(peerdir.path());
    kuvtest::HttpRecorder web(peerdir, R"({"4931": [[200, "qe.message/hex = 544c53"]]})", "tls.log",
                              certs.server_file());
    ASSERT_GT(web.port(), 0);
    kuvtest::KuvdStand kuvd(key(), smsc_port, "alice secret ROUTE=out\n", "", "PLUGIN=tls\n");
    kuvd.dir().write("server.cfg",
                     kuvd.dir().read("server.cfg") +
                         plugin("tls", web.url(), "SSL_CAFILE=" + certs.ca_file() + "\n"));
    ASSERT_TRUE(kuvd.start()) << kuvd.dir().read("kuvd.out");
    EXPECT_EQ(submit(kuvd.in_port(), "4931"), "0");
    ASSERT_TRUE(smsc.until("4931", line, 20000)) << logs(kuvd);
    EXPECT_NE(line.find(R"("short_message":"TLS")"), std::string::npos) << line;
    EXPECT_EQ(kuvd.stop(), 0);
    EXPECT_EQ(web.with("/before_receive").size(), 1u);
}

// Refreshes while messages pass an HTTP plugin on both connectors and a library plugin on a
// third. The HTTP plugin's before_receive answers 404, which ends the function until the next
// refresh turns it on again: the instances of the incoming connector look the function up
// while one of them or the refresh changes it. Every message is accepted, none is posted to
// before_receive twice, and the daemon ends cleanly (under ThreadSanitizer: without a race on
// the plugin's functions).
TEST_F(HttpPluginsE2e, RefreshesBesideCallsOfAnHttpAndALibraryPlugin) {
    kuvtest::TestDir peerdir;
    kuvtest::HttpRecorder web(peerdir, R"({"/before_receive": [[404, "not here"]]})");
    ASSERT_GT(web.port(), 0);
    int lib_port = kuvtest::free_port();
    kuvtest::KuvdStand kuvd(key(), smsc_port, "alice secret ROUTE=out\n",
                            kuvtest::incoming_section("lib", "SMPP", lib_port, 2, "PLUGIN=pass\n"),
                            "PLUGIN=web\n", "PLUGIN=web\n");
    kuvd.dir().write("server.cfg", kuvd.dir().read("server.cfg") + plugin("web", web.url()) +
                                       "PLUGIN pass <\nLIBRARY=" KUV_TESTPLUGIN
                                       "\nCONFIG=result=0 route=out\n>\n");
    ASSERT_TRUE(kuvd.start()) << kuvd.dir().read("kuvd.out");
    // Two clients on the HTTP plugin's connector, one on the library plugin's.
    const int ports[] = {kuvd.in_port(), kuvd.in_port(), lib_port};
    std::vector<std::string> sent[3];
    int accepted[3] = {0, 0, 0};
    std::atomic<int> running{3};
    std::vector<std::thread> traffic;
    for (int t = 0; t < 3; t++)
        traffic.emplace_back([&, t] {
            for (int i = 0; i < 8; i++) {
                std::string d = "49" + std::to_string(5000 + 100 * t + i);
                sent[t].push_back(d);
                if (submit(ports[t], d, "hello", true) == "0") accepted[t]++;
            }
            running--;
        });
    // Refreshes for as long as the traffic runs (at most 30).
    int refreshes = 0, refreshed = 0;
    while (running > 0 && refreshes < 30) {
        refreshes++;
        refreshed += kuvd.run({"--refresh"}) == 0;
    }
    for (std::thread &t : traffic) t.join();
    EXPECT_EQ(refreshed, refreshes);
    EXPECT_GT(refreshes, 1);
    for (int t = 0; t < 3; t++) EXPECT_EQ(accepted[t], 8) << t << logs(kuvd);
    for (int t = 0; t < 2; t++)
        for (const std::string &d : sent[t]) {
            size_t posted = 0;
            for (const std::string &r : web.with(d))
                if (r.find("/before_receive") != std::string::npos) posted++;
            EXPECT_LE(posted, 1u) << d;
        }
    EXPECT_EQ(kuvd.stop(), 0) << logs(kuvd);
}

}  // namespace
