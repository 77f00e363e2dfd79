// Driver-library connectors through the real daemon: messages submitted over HTTP and SMPP go
// to a test driver library (tests/plugins/testdriver.c, steered by LIBRARY_CONFIG), which
// sends them through the built-in HTTP transport to a python3 web interface that records
// every request; its replies carry the SMSC ids, reports and messages the driver hands back.
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/kuvd_stand.h"
#include "support/httprecorder.h"
#include "support/nodepeer.h"
#include "support/ports.h"
#include "support/shell.h"

#ifndef KUVD_BIN
#error "KUVD_BIN names the kuvd program under test"
#endif
#ifndef KUV_TESTDRIVER
#error "KUV_TESTDRIVER names the test driver library"
#endif

namespace {

bool has(const std::string &s, const std::string &part) {
    return s.find(part) != std::string::npos;
}

std::string conn_of(const std::string &r) {
    size_t p = r.find("\"conn\": ");
    if (p == std::string::npos) return "";
    p += 8;
    return r.substr(p, r.find_first_of(",}", p) - p);
}

int count_lines(const std::string &text, const std::string &part) {
    std::istringstream in(text);
    std::string l;
    int n = 0;
    while (std::getline(in, l))
        if (has(l, part)) n++;
    return n;
}

// A stand with an incoming HTTP connector for submissions (curl) besides the SMPP one, and
// the driver-library connectors under test, each reached by the user of the same name.
class Dll : public ::testing::Test {
   protected:
    kuvtest::TestDir dir;
    std::unique_ptr<kuvtest::KuvdStand> stand;
    int port = -1;

    static int key() {
        static int n = 0;
        return 0x6d000000 | ((getpid() & 0xffff) << 8) | (n++ & 0xff);
    }
    // A DLL connector posting to the peer; words go to the driver after its log file.
    std::string dll(const std::string &name, const kuvtest::HttpRecorder &peer,
                    const std::string &words, const std::string &extra = "",
                    const std::string &path = "/drv") {
        return "CONNECTOR " + name + " <\nTYPE=OUTGOING\nPROTOCOL=DLL\nADDRESS=" + peer.url(path) +
               "\nINSTANCES=1\nLIBRARY=" KUV_TESTDRIVER "\nLIBRARY_CONFIG=log=" +
               dir.file("driver." + name) + " " + words +
               "\nRETRYTIME=1\nMAXFAILEDSLEEP=1\nLOGPDU=1\n" + extra + ">\n";
    }
    void start(const std::string &users, const std::string &sections) {
        port = kuvtest::free_port();
        stand = std::make_unique<kuvtest::KuvdStand>(
            key(), kuvtest::free_port(), users,
            "CONNECTOR web <\nTYPE=INCOMING\nPROTOCOL=HTTP\nADDRESS=127.0.0.1:" +
                std::to_string(port) + "\nINSTANCES=2\nUSERS=users.txt\n>\n" + sections);
        ASSERT_TRUE(stand->start()) << stand->dir().read("kuvd.out");
        for (int i = 0; i < 100 && !kuvtest::port_open(port); i++) usleep(50000);
    }
    std::string send(const std::string &user, const std::string &text,
                     const std::string &dest = "4610") {
        return kuvtest::shell_output(
            "curl -s --max-time 20 'http://127.0.0.1:" + std::to_string(port) +
            "/bin/send?USERNAME=" + user + "&PASSWORD=secret&DESTADDR=" + dest +
            "&MESSAGE=" + text + "' 2>&1");
    }
    std::string driver_log(const std::string &name) { return dir.read("driver." + name); }
    // Waits (at most ms) until the driver's log holds text n times.
    bool driver_wait(const std::string &name, const std::string &text, int n, int ms = 20000) {
        for (int waited = 0; waited < ms; waited += 50) {
            if (count_lines(driver_log(name), text) >= n) return true;
            usleep(50000);
        }
        return count_lines(driver_log(name), text) >= n;
    }
};

// The operation chooses the request's form; a driver done at once sends nothing; a driver
// asking for a second exchange gets it on the same connection.
TEST_F(Dll, DialogsAndRequestForms) {
    kuvtest::HttpRecorder peer(dir, R"({"text=texttwo": [[200, "status 1"], [200, "status 0"]]})");
    ASSERT_GT(peer.port(), 0);
    start(
        "get secret ROUTE=get\nbody secret ROUTE=body\nform secret ROUTE=form\n"
        "now secret ROUTE=now\ntwo secret ROUTE=two\nquery secret ROUTE=query\n",
        dll("get", peer, "data=a=1", "DEFAULT_SMSCOP=1\n") +
            dll("body", peer, "data=b=2", "DEFAULT_SMSCOP=2\n") +
            dll("form", peer, "data=c=3", "DEFAULT_SMSCOP=3\n") + dll("now", peer, "now=1") +
            dll("two", peer, "") +
            dll("query", peer, "data=d=4", "DEFAULT_SMSCOP=1\n", "/drv?k=v"));
    for (const char *u : {"get", "body", "form", "now", "two", "query"})
        EXPECT_TRUE(has(send(u, std::string("text") + u), "\n0\nOK")) << u;
    ASSERT_TRUE(peer.wait_for("a=1", 1));
    ASSERT_TRUE(peer.wait_for("b=2", 1));
    ASSERT_TRUE(peer.wait_for("c=3", 1));
    ASSERT_TRUE(peer.wait_for("step=2", 1)) << driver_log("two");
    ASSERT_TRUE(driver_wait("now", "message first=1", 1));

    std::string r = peer.with("a=1")[0];
    EXPECT_TRUE(has(r, R"("method": "GET", "target": "/drv?a=1")")) << r;
    // An address that carries a query already gets the request as further parameters.
    ASSERT_TRUE(peer.wait_for("d=4", 1));
    r = peer.with("d=4")[0];
    EXPECT_TRUE(has(r, R"("target": "/drv?k=v&d=4")")) << r;
    r = peer.with("b=2")[0];
    EXPECT_TRUE(has(r, R"("method": "POST", "target": "/drv")")) << r;
    EXPECT_TRUE(has(r, R"("body": "b=2")")) << r;
    EXPECT_FALSE(has(r, "content-type")) << r;
    r = peer.with("c=3")[0];
    EXPECT_TRUE(has(r, R"("body": "c=3")")) << r;
    EXPECT_TRUE(has(r, "application/x-www-form-urlencoded")) << r;

    auto two = peer.with("text=texttwo");
    ASSERT_EQ(two.size(), 2u);
    EXPECT_TRUE(has(two[1], "step=2")) << two[1];
    EXPECT_EQ(conn_of(two[0]), conn_of(two[1]));
    EXPECT_EQ(count_lines(driver_log("two"), "message first=0"), 2) << driver_log("two");

    // The driver done at once: no request, and the message is complete (not retried).
    sleep(2);
    EXPECT_TRUE(peer.with("textnow").empty());
    EXPECT_EQ(count_lines(driver_log("now"), "message first=1"), 1) << driver_log("now");
    EXPECT_EQ(peer.with("a=1").size(), 1u) << "a completed message is not sent again";
    EXPECT_EQ(stand->stop(), 0);
}

// A 500 reply fails the message, which is retried on a new connection; with
// DLL_IGNORE_TRANSPORT_STATUS the driver decodes the reply all the same and decides.
TEST_F(Dll, TransportStatusFailsOrIsLeftToTheDriver) {
    kuvtest::HttpRecorder peer(dir, R"({"text=e500": [[500, "receipt X1"], [200, "receipt X2"]],
                 "text=i500": [[500, "receipt I1"], [200, "receipt I2"]]})");
    ASSERT_GT(peer.port(), 0);
    start("fail secret ROUTE=fail\nkeep secret ROUTE=keep\n",
          dll("fail", peer, "") + dll("keep", peer, "", "DLL_IGNORE_TRANSPORT_STATUS=1\n"));
    EXPECT_TRUE(has(send("fail", "e500"), "\n0\nOK"));
    EXPECT_TRUE(has(send("keep", "i500"), "\n0\nOK"));
    ASSERT_TRUE(peer.wait_for("text=e500", 2)) << driver_log("fail");
    ASSERT_TRUE(driver_wait("keep", "error=500", 1)) << driver_log("keep");
    auto fail = peer.with("text=e500");
    EXPECT_NE(conn_of(fail[0]), conn_of(fail[1])) << "the connection is closed after a 500";
    EXPECT_EQ(count_lines(driver_log("fail"), "error=500"), 0) << driver_log("fail");
    // The kept message was taken as sent on the reply the driver read.
    sleep(2);
    EXPECT_EQ(peer.with("text=i500").size(), 1u);
    EXPECT_EQ(stand->stop(), 0);
}

// The SMSC id a reply names becomes the entry's SCTS, so that a report the driver finds in a
// later reply reaches the SMPP client that asked for it; a connector without
// ALLOW_INJECT_DLR drops such reports.
TEST_F(Dll, ReceiptsFindTheirReports) {
    std::string why = kuvtest::NodePeer::missing();
    if (!why.empty()) GTEST_SKIP() << why;
    kuvtest::HttpRecorder peer(dir, R"({"text=first": [[200, "receipt SM77"]],
        "text=second": [[200, "dlr SM77 1"]], "text=third": [[200, "receipt SM88"]],
        "text=fourth": [[200, "dlr SM88 1"]]})");
    ASSERT_GT(peer.port(), 0);
    start("alice secret ROUTE=rc\nbob secret ROUTE=nr\nrc secret ROUTE=rc\nnr secret ROUTE=nr\n",
          dll("rc", peer, "", "ALLOW_INJECT_DLR=1\n") + dll("nr", peer, ""));
    std::string line;
    kuvtest::NodePeer client("smpp-peer.js",
                             {"client", std::to_string(stand->in_port()), "system_id=alice",
                              "password=secret", "text=first", "receipt=1"});
    ASSERT_TRUE(client.until("submit_sm_resp", line, 20000));
    std::string id = kuvtest::json_field(line, "message_id");
    ASSERT_TRUE(peer.wait_for("text=first", 1));
    EXPECT_TRUE(has(send("rc", "second"), "\n0\nOK"));
    ASSERT_TRUE(client.until("\"deliver_sm\"", line, 20000)) << driver_log("rc");
    EXPECT_TRUE(has(line, "id:" + id)) << line;
    EXPECT_TRUE(has(line, "stat:DELIVRD")) << line;
    client.wait(15000);

    kuvtest::NodePeer other("smpp-peer.js",
                            {"client", std::to_string(stand->in_port()), "system_id=bob",
                             "password=secret", "text=third", "receipt=1"});
    ASSERT_TRUE(other.until("submit_sm_resp", line, 20000));
    ASSERT_TRUE(peer.wait_for("text=third", 1));
    EXPECT_TRUE(has(send("nr", "fourth"), "\n0\nOK"));
    ASSERT_TRUE(peer.wait_for("text=fourth", 1));
    ASSERT_TRUE(driver_wait("nr", "body=dlr SM88 1", 1));
    EXPECT_FALSE(other.until("\"deliver_sm\"", line, 3000)) << line;
    EXPECT_EQ(stand->stop(), 0);
}

// A poll's reply brings a message, which reaches the account's receiver session; cookies the
// peer sets come back with the next request, and the PDU log shows neither the XAUTH password
// nor the Authorization value.
TEST_F(Dll, PolledMessagesCookiesAndThePduLog) {
    std::string why = kuvtest::NodePeer::missing();
    if (!why.empty()) GTEST_SKIP() << why;
    kuvtest::HttpRecorder peer(dir,
                               R"({"poll=1": [[200, "msg 4600 4601 alice hello-from-the-driver",
                              {"Set-Cookie": "session=abc123; Path=/"}], [200, ""]]})");
    ASSERT_GT(peer.port(), 0);
    start("alice secret\n",
          dll("pl", peer, "poll=1",
              "POLLRECEIVE=1\nROUTE=in\nXAUTH=basic\nXAUTHUSERNAME=du\nXAUTHPASSWORD=dsecret\n"));
    std::string line;
    kuvtest::NodePeer rx("smpp-peer.js", {"client", std::to_string(stand->in_port()),
                                          "system_id=alice", "password=secret", "bind=receiver"});
    ASSERT_TRUE(rx.until("bind_receiver_resp", line, 20000));
    ASSERT_TRUE(rx.until("\"deliver_sm\"", line, 30000))
        << driver_log("pl") << stand->dir().read("log/connector.pl");
    EXPECT_TRUE(has(line, "hello-from-the-driver")) << line;
    EXPECT_TRUE(has(line, "4600")) << line;
    ASSERT_TRUE(peer.wait_for("poll=1", 2));
    auto polls = peer.with("poll=1");
    EXPECT_FALSE(has(polls[0], "session=abc123")) << polls[0];
    EXPECT_TRUE(has(polls[1], R"("cookie": "session=)") && has(polls[1], "abc123")) << polls[1];
    EXPECT_TRUE(has(polls[0], "\"authorization\": \"Basic ")) << polls[0];
    EXPECT_EQ(stand->stop(), 0);
    std::string pdu = stand->dir().read("log/pdu.pl");
    EXPECT_TRUE(has(pdu, "poll=1")) << pdu;
    EXPECT_FALSE(has(pdu, "dsecret")) << pdu;
    EXPECT_FALSE(has(pdu, "ZHU6ZHNlY3JldA")) << pdu;  // base64 of du:dsecret
}

// Two connectors of one library: when a reload drops one, the library stays loaded for the
// other, which goes on sending.
TEST_F(Dll, ALibraryStaysLoadedForItsOtherConnector) {
    kuvtest::HttpRecorder peer(dir, "{}");
    ASSERT_GT(peer.port(), 0);
    start("one secret ROUTE=one\ntwo secret ROUTE=two\n",
          dll("one", peer, "") + dll("two", peer, ""));
    EXPECT_TRUE(has(send("two", "before"), "\n0\nOK"));
    ASSERT_TRUE(peer.wait_for("text=before", 1));
    std::string cfg = stand->dir().read("server.cfg");
    size_t at = cfg.find("CONNECTOR one <");
    ASSERT_NE(at, std::string::npos);
    stand->dir().write("server.cfg", cfg.substr(0, at) + cfg.substr(cfg.find(">\n", at) + 2));
    ASSERT_EQ(stand->run({"--reload"}), 0);
    ASSERT_TRUE(driver_wait("one", "shutdown", 1)) << driver_log("one");
    // The instance of the connector that went frees its driver's data on its way out.
    EXPECT_TRUE(driver_wait("one", "free", 1)) << driver_log("one");
    EXPECT_TRUE(has(send("two", "after"), "\n0\nOK"));
    ASSERT_TRUE(peer.wait_for("text=after", 1)) << driver_log("two");
    EXPECT_EQ(stand->stop(), 0);
}

// A script driver served by a WUJ plugin server: its call asks for an exchange, the built-in
// transport carries the request the script encoded, and the decoding call ends the dialog.
TEST_F(Dll, AScriptDriverSendsThroughTheBuiltInTransport) {
    kuvtest::HttpRecorder peer(dir, "{}");
    ASSERT_GT(peer.port(), 0);
    // driver_init (26) and driver_encodemessage (28).
    dir.write("drv.pl", "mask " + std::to_string((1ull << 26) | (1ull << 28)) +
                            "\nresult 1\ndecode_result 0\narg data w=1\narg receipt W77\n");
    start("pl secret ROUTE=pl\n",
          std::string("PERL_SERVER=") + KUV_WUJSERVER + "\nCONNECTOR pl <\nTYPE=OUTGOING\n" +
              "PROTOCOL=DLL\nADDRESS=" + peer.url("/drv") +
              "\nINSTANCES=1\nLIBRARY=" + dir.file("drv.pl") + "\nRETRYTIME=1\n>\n");
    EXPECT_TRUE(has(send("pl", "script"), "\n0\nOK"));
    ASSERT_TRUE(peer.wait_for("w=1", 1)) << stand->dir().read("log/connector.pl");
    EXPECT_TRUE(has(peer.with("w=1")[0], R"("target": "/drv?w=1")")) << peer.with("w=1")[0];
    std::string rec = dir.read("drv.pl.rec");
    for (int i = 0; i < 100 && !has(rec, "args.first=0"); i++) {
        usleep(100000);
        rec = dir.read("drv.pl.rec");
    }
    EXPECT_TRUE(has(rec, "function_name=driver_encodemessage")) << rec;
    EXPECT_TRUE(has(rec, "args.message.message=script")) << rec;
    EXPECT_TRUE(has(rec, "args.first=0")) << rec;
    EXPECT_TRUE(has(rec, "cmd=10\nconnector.name=pl")) << "driver_init: " << rec;
    sleep(2);
    EXPECT_EQ(peer.with("w=1").size(), 1u) << "the message is complete, not sent again";
    EXPECT_EQ(stand->stop(), 0);
}

// A driver done at once completes its message as sent, and nothing reaches the peer.
TEST_F(Dll, ADriverDoneAtOnceSendsWithoutTraffic) {
    std::string why = kuvtest::NodePeer::missing();
    if (!why.empty()) GTEST_SKIP() << why;
    kuvtest::HttpRecorder peer(dir, "{}");
    ASSERT_GT(peer.port(), 0);
    start("now secret ROUTE=now\n", dll("now", peer, "now=1"));
    std::string line;
    kuvtest::NodePeer client("smpp-peer.js", {"client", std::to_string(stand->in_port()),
                                              "system_id=now", "password=secret", "text=quick"});
    ASSERT_TRUE(client.until("submit_sm_resp", line, 20000));
    std::string id = kuvtest::json_field(line, "message_id");
    client.wait(15000);
    ASSERT_TRUE(driver_wait("now", "message first=1", 1));
    // Completed as sent (the event log's SEND OK), and so known as en route awaiting its
    // report rather than still queued.
    std::string log;
    for (int i = 0; i < 100 && !has(log, "SEND OK"); i++) {
        usleep(100000);
        log = stand->dir().read("log/connector.now");
    }
    EXPECT_TRUE(has(log, "SEND OK")) << log;
    EXPECT_FALSE(has(log, "SEND ERR")) << log;
    kuvtest::NodePeer query("smpp-parts.js", {std::to_string(stand->in_port()), "system_id=now",
                                              "password=secret", "query=" + id});
    ASSERT_TRUE(query.until("query_sm_resp", line, 20000));
    EXPECT_EQ(kuvtest::json_field(line, "message_state"), "1") << line;  // ENROUTE
    EXPECT_TRUE(peer.requests().empty());
    EXPECT_EQ(stand->stop(), 0);
}

}  // namespace
