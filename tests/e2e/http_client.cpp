// Outgoing HTTP connectors through the real daemon: messages submitted by /bin/send (curl)
// leave as requests to a python3 web interface that records them, its answers decide retry or
// final failure, keyword batches go as one request, and a report of the SMPP road reaches a
// web application at its URL.
#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include <memory>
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

namespace {

// Runs messages from curl through a live kuvd to recording peers and judges the daemon by the text
// of the requests they recorded. A test first brings up its peers, because their URLs go into the
// connector sections, then calls start(), which sets the stand and port that send() relies on. It
// then submits, waits until a peer has counted the matching requests, and searches the records and
// the daemon's logs for substrings. Where a test claims that something was not sent, it first lets
// time or a later message pass, since an early look would prove nothing.
bool has(const std::string &s, const std::string &part) {
    return s.find(part) != std::string::npos;
}

// The arguments go through a shell, so the caller quotes them. Error output is merged into the
// result, and the time limit keeps a hung daemon from blocking the test.
std::string curl(const std::string &args) {
    return kuvtest::shell_output("curl -s --max-time 20 " + args + " 2>&1");
}

// The number of the peer's connection a recorded request came on.
std::string conn_of(const std::string &r) {
    // Eight is the length of the searched key with its quotes, colon and space, so a record
    // holding "conn": 3, yields 3. If neither a comma nor a brace follows, the count overshoots
    // and substr takes the rest of the string.
    size_t p = r.find("\"conn\": ");
    if (p == std::string::npos) return "";
    p += 8;
    return r.substr(p, r.find_first_of(",}", p) - p);
}

// A stand whose users submit by /bin/send on an incoming HTTP connector; out_sections adds the
// outgoing connectors under test.
class HttpClient : public ::testing::Test {
   protected:
    // Null until start() has run. As a fixture member it outlives the test body, so the daemon is
    // torn down after the recorders that are local to a test.
    std::unique_ptr<kuvtest::KuvdStand> stand;
    int port = -1;

    // Returns void because ASSERT_TRUE needs that. The sections are appended after the web
    // connector's, and each must end its own lines. A test that has no SMSC peer leaves smsc_port
    // at -1 and the stand gets a free port in its place.
    void start(const std::string &users, const std::string &sections, int smsc_port = -1) {
        port = kuvtest::free_port();
        // The process id keeps stands of test processes running side by side apart: pid 0x1234
        // gives key 0x6e123400. The low byte stays zero.
        int key = 0x6e000000 | ((getpid() & 0xffff) << 8);
        stand = std::make_unique<kuvtest::KuvdStand>(
            key, smsc_port > 0 ? smsc_port : kuvtest::free_port(), users,
            "CONNECTOR web <\nTYPE=INCOMING\nPROTOCOL=HTTP\nADDRESS=127.0.0.1:" +
                std::to_string(port) + "\nINSTANCES=2\nUSERS=users.txt\n>\n" + sections);
        ASSERT_TRUE(stand->start()) << stand->dir().read("kuvd.out");
        // Waits up to 5 s (100 times 50 ms) for the connector's port, since curl would be refused
        // before it listens.
        for (int i = 0; i < 100 && !kuvtest::port_open(port); i++) usleep(50000);
    }
    // The query must already be percent-encoded and hold no single quote: the quotes here stop the
    // shell from splitting the command at each ampersand. An accepted message is answered with its
    // id on the first line, then 0 and OK.
    std::string send(const std::string &query) {
        return curl("'http://127.0.0.1:" + std::to_string(port) + "/bin/send?" + query + "'");
    }
    // The low retry settings let sleeps of 2 or 3 seconds in the tests outlast a retry. LOGPDU
    // writes log/pdu.hout, which tests search for the password. extra is put right before the
    // closing bracket, so it must be empty or end in a newline.
    std::string hout(const kuvtest::HttpRecorder &peer, const std::string &extra) {
        return "CONNECTOR hout <\nTYPE=OUTGOING\nPROTOCOL=HTTP\nADDRESS=" + peer.url("/gw") +
               "\nINSTANCES=1\nUSERNAME=u\nPASSWORD=pw\nRETRYTIME=1\nMAXFAILEDSLEEP=1\nLOGPDU=1\n" +
               extra + ">\n";
    }
};

TEST_F(HttpClient, AnswersDecideRetryOrFinalFailure) {
    kuvtest::TestDir dir;
    // One word per message text: its first answer, then 200 for any retry.
    kuvtest::HttpRecorder peer(dir, R"({"s100": [[100, ""]], "s202": [[202, ""]],
        "s204": [[204, ""]], "s201": [[201, ""], [200, ""]], "s404": [[404, ""], [200, ""]],
        "s503": [[503, ""], [200, ""]], "sminus": [[200, "-1\n3\nLogin failed"], [200, ""]],
        "sdrop": [[0, ""], [200, ""]]})");
    ASSERT_GT(peer.port(), 0);
    start("alice secret ROUTE=hout\n", hout(peer, ""));
    // The order matters: s100, s202 and s204 come before the answers that lead to retries or
    // failures, so the check below can expect the first and third request on the same connection.
    const char *texts[] = {"s100", "s202", "s204", "s201", "s404", "s503", "sminus", "sdrop"};
    for (const char *t : texts) {
        std::string out =
            send(std::string("USERNAME=alice&PASSWORD=secret&DESTADDR=4610&MESSAGE=") + t);
        // The submitter gets OK for each text, also for those the peer later refuses: this answer
        // tells only that kuvd took the message.
        EXPECT_TRUE(has(out, "\n0\nOK\r\n")) << out;
        // One at a time, so that the answers meet a connection in a known state.
        EXPECT_TRUE(peer.wait_for(std::string("MESSAGE=") + t, 1)) << t;
    }
    for (const char *t : {"s201", "s503", "sdrop"})
        EXPECT_TRUE(peer.wait_for(std::string("MESSAGE=") + t, 2)) << t << " is retried";
    // A last message behind the retries: once it is through, a final failure would have been
    // retried long before.
    send("USERNAME=alice&PASSWORD=secret&DESTADDR=4610&MESSAGE=last");
    ASSERT_TRUE(peer.wait_for("MESSAGE=last", 1));
    sleep(3);
    for (const char *t : {"s100", "s202", "s204", "s404", "sminus"})
        EXPECT_EQ(peer.with(std::string("MESSAGE=") + t).size(), 1u) << t << " is not retried";
    // Exactly two, not at least two: the 200 given to the retry must also end the retrying.
    for (const char *t : {"s201", "s503", "sdrop"})
        EXPECT_EQ(peer.with(std::string("MESSAGE=") + t).size(), 2u) << t;
    // The gateway's own form, posted with the connector's credentials, on a kept connection.
    std::string r = peer.with("MESSAGE=s202")[0];
    EXPECT_TRUE(has(r, R"("method": "POST", "target": "/gw")")) << r;
    // The match begins at the opening quote of the body, so it fixes the order of the first fields
    // as well as their values.
    EXPECT_TRUE(has(r, R"("body": "USERNAME=u&PASSWORD=pw&ID=)")) << r;
    EXPECT_TRUE(has(r, "&DESTADDR=4610&")) << r;
    EXPECT_TRUE(has(r, "application/x-www-form-urlencoded")) << r;
    EXPECT_EQ(conn_of(peer.with("MESSAGE=s100")[0]), conn_of(peer.with("MESSAGE=s204")[0]))
        << "one connection for the successful requests";
    // The PDU log has the requests, never the password.
    std::string pdu = stand->dir().read("log/pdu.hout");
    EXPECT_TRUE(has(pdu, "MESSAGE=s202")) << pdu;
    // Searching for the value after an equals sign catches the password under whatever parameter
    // name it is logged.
    EXPECT_FALSE(has(pdu, "=pw")) << pdu;
}

TEST_F(HttpClient, KeywordBatchesGoAsOneRequest) {
    kuvtest::TestDir dir;
    // Both answers have status 200, so the body alone tells success from failure. A bfail batch
    // also has the Content parameter and so fits both keys; the more specific one stands first.
    kuvtest::HttpRecorder peer(dir, R"({"bfail": [[200, "error"]], "Content=": [[200, "OK"]]})");
    ASSERT_GT(peer.port(), 0);
    start("alice secret ROUTE=hout\n", hout(peer, "MESSAGES_PER_REQUEST=5\nARCOR_MOD=m&x\n"));
    for (int i = 1; i <= 4; i++)
        send("USERNAME=alice&PASSWORD=secret&DESTADDR=461" + std::to_string(i) + "&MESSAGE=four" +
             std::to_string(i));
    // The four wait for the batch to age, then go in one request.
    ASSERT_TRUE(peer.wait_for("four1", 1));
    auto four = peer.with("four1");
    for (int i = 2; i <= 4; i++) EXPECT_TRUE(has(four[0], "four" + std::to_string(i))) << four[0];
    // Counts all requests so far, so it has to stay ahead of the next batch. Together with the
    // loop above it shows that the four were not also sent singly.
    EXPECT_EQ(peer.requests().size(), 1u);
    // The ampersand in the ARCOR_MOD setting m&x must arrive as %26, or it would end the Mod
    // parameter and start another.
    EXPECT_TRUE(has(four[0], "/gw?Mod=m%26x&UserID=u&Password=pw")) << four[0];
    EXPECT_TRUE(has(four[0], "RequestID=-")) << four[0];
    // A fifth message makes a full batch, sent at once.
    for (int i = 1; i <= 5; i++)
        send("USERNAME=alice&PASSWORD=secret&DESTADDR=462" + std::to_string(i) + "&MESSAGE=five" +
             std::to_string(i));
    // five5 is submitted last, so its arrival means the batch is out; finding five1 in the same
    // record then proves that they travelled together.
    ASSERT_TRUE(peer.wait_for("five5", 1));
    EXPECT_EQ(peer.with("five1").size(), 1u);
    EXPECT_TRUE(has(peer.with("five5")[0], "five1")) << peer.with("five5")[0];
    // A batch answered with anything but "ok" fails all its messages, none retried.
    for (int i = 1; i <= 5; i++)
        send("USERNAME=alice&PASSWORD=secret&DESTADDR=463" + std::to_string(i) + "&MESSAGE=bfail" +
             std::to_string(i));
    ASSERT_TRUE(peer.wait_for("bfail5", 1));
    send("USERNAME=alice&PASSWORD=secret&DESTADDR=4640&MESSAGE=after");
    ASSERT_TRUE(peer.wait_for("after", 1));
    sleep(2);
    EXPECT_EQ(peer.with("bfail1").size(), 1u);
    std::string pdu = stand->dir().read("log/pdu.hout");
    EXPECT_TRUE(has(pdu, "RequestID=")) << pdu;
    // Batches carry the password in the request's URL rather than in a form body, so the log has
    // to hide it there too.
    EXPECT_FALSE(has(pdu, "=pw")) << pdu;
}

TEST_F(HttpClient, ReportReachesTheApplicationByRouteDlr) {
    // missing() gives the reason why the Node peer can't run, or an empty string when it can;
    // without Node the test is skipped, not failed.
    std::string why = kuvtest::NodePeer::missing();
    if (!why.empty()) GTEST_SKIP() << why;
    kuvtest::NodePeer smsc("smpp-peer.js", std::vector<std::string>{"server"});
    std::string line;
    // The peer picks its port itself and reports it in its "listening" line, so the daemon can be
    // configured only after this line has come.
    ASSERT_TRUE(smsc.until("listening", line, 15000));
    int smsc_port = std::stoi(kuvtest::json_field(line, "port"));
    kuvtest::TestDir dir;
    kuvtest::HttpRecorder listener(dir, "{}");
    ASSERT_GT(listener.port(), 0);
    // The message leaves by route out to the SMSC peer, while ROUTEDLR sends its report to the web
    // listener: two different connectors serve one message.
    start("web secret ROUTE=out ROUTEDLR=dlrweb\n",
          "CONNECTOR dlrweb <\nTYPE=OUTGOING\nPROTOCOL=HTTP\nADDRESS=" + listener.url("/dlr") +
              "\nINSTANCES=1\n>\n",
          smsc_port);
    std::string out = send("USERNAME=web&PASSWORD=secret&DESTADDR=4650&DLR=1&MESSAGE=road");
    ASSERT_TRUE(has(out, "\n0\nOK\r\n")) << out;
    // The first line of the answer is the message id. The report must carry the same one as DLRID,
    // which ties it to this submission.
    std::string id = out.substr(0, out.find('\n'));
    ASSERT_TRUE(listener.wait_for("MSGTYPE=5", 1)) << stand->dir().read("log/general");
    std::string r = listener.with("MSGTYPE=5")[0];
    EXPECT_TRUE(has(r, R"("method": "POST", "target": "/dlr")")) << r;
    EXPECT_TRUE(has(r, "MSGTYPE=5&DLRID=" + id + "&STATUS=1")) << r << " id " << id;
}

TEST_F(HttpClient, OwnAddressGetsOnlyItsUrlsCredentials) {
    std::string why = kuvtest::NodePeer::missing();
    if (!why.empty()) GTEST_SKIP() << why;
    kuvtest::NodePeer smsc("smpp-peer.js", std::vector<std::string>{"server"});
    std::string line;
    ASSERT_TRUE(smsc.until("listening", line, 15000));
    int smsc_port = std::stoi(kuvtest::json_field(line, "port"));
    kuvtest::TestDir dir;
    kuvtest::HttpRecorder listener(dir, "{}");
    ASSERT_GT(listener.port(), 0);
    // The report's own address comes from the configuration, with credentials of its own.
    start("web secret ROUTE=out ROUTEDLR=dlrweb\n",
          "CONNECTOR dlrweb <\nTYPE=OUTGOING\nPROTOCOL=HTTP\nADDRESS=" + listener.url("/dlr") +
              "\nINSTANCES=1\nUSERNAME=du\nPASSWORD=dp\nXAUTH=basic\n>\n",
          smsc_port);
    std::string cfg = stand->dir().read("server.cfg");
    // Inserting ahead of the USERS line puts the new setting inside the section that has it, as
    // the web connector's does in start(). Were the line not found, insert would throw and the
    // test fail.
    size_t at = cfg.find("USERS=users.txt\n");
    cfg.insert(at, "DEFAULT_DLRADDRESS=http://au:ap@127.0.0.1:" + std::to_string(listener.port()) +
                       "/own\n");
    // The daemon is stopped before its configuration is rewritten and started again on the same
    // port, so send() still reaches it. The wait for the port is repeated because the one in
    // start() was for the first run.
    stand->stop();
    stand->dir().write("server.cfg", cfg);
    ASSERT_TRUE(stand->start()) << stand->dir().read("kuvd.out");
    for (int i = 0; i < 100 && !kuvtest::port_open(port); i++) usleep(50000);
    std::string out = send("USERNAME=web&PASSWORD=secret&DESTADDR=4651&DLR=1&MESSAGE=own");
    ASSERT_TRUE(has(out, "\n0\nOK\r\n")) << out;
    ASSERT_TRUE(listener.wait_for("MSGTYPE=5", 1)) << stand->dir().read("log/general");
    std::string r = listener.with("MSGTYPE=5")[0];
    EXPECT_TRUE(has(r, R"("target": "/own")")) << r;
    // Searches the whole record, so no path, text or parameter of this test may contain these two
    // letters by chance.
    EXPECT_FALSE(has(r, "du")) << "none of the connector's credentials: " << r;
    EXPECT_TRUE(has(r, R"("authorization": "Basic YXU6YXA=")")) << r;
    // The report's own address is not the connector's configured one, and the request to it asks
    // for the connection to be closed rather than kept.
    EXPECT_TRUE(has(r, R"("connection": "close")")) << r;
}

TEST_F(HttpClient, SessionStateMachineSendsAndRetries) {
    kuvtest::TestDir dir;
    kuvtest::HttpRecorder peer(dir, R"({"c201": [[201, ""], [200, ""]], "c404": [[404, ""]]})");
    ASSERT_GT(peer.port(), 0);
    // The same connector as in the first test with CSM=1 added, so retry on 201 and finality of
    // 404 must hold here as well.
    start("alice secret ROUTE=hout\n", hout(peer, "CSM=1\n"));
    for (const char *t : {"cplain", "c201", "c404"})
        send(std::string("USERNAME=alice&PASSWORD=secret&DESTADDR=4680&MESSAGE=") + t);
    EXPECT_TRUE(peer.wait_for("MESSAGE=cplain", 1));
    EXPECT_TRUE(peer.wait_for("MESSAGE=c201", 2)) << "201 is retried";
    ASSERT_TRUE(peer.wait_for("MESSAGE=c404", 1));
    sleep(3);
    EXPECT_EQ(peer.with("MESSAGE=c404").size(), 1u) << "404 is final";
    EXPECT_EQ(peer.with("MESSAGE=cplain").size(), 1u);
}

TEST_F(HttpClient, BatchesStayWithTheirConnector) {
    kuvtest::TestDir dir;
    // Both recorders share one directory, so each needs a log name of its own.
    kuvtest::HttpRecorder a(dir, R"({"Content=": [[200, "OK"]]})", "a.log");
    kuvtest::HttpRecorder b(dir, R"({"Content=": [[200, "OK"]]})", "b.log");
    ASSERT_GT(a.port(), 0);
    ASSERT_GT(b.port(), 0);
    auto section = [](const char *name, const kuvtest::HttpRecorder &peer, const char *user) {
        return std::string("CONNECTOR ") + name +
               " <\nTYPE=OUTGOING\nPROTOCOL=HTTP\nADDRESS=" + peer.url("/") +
               "\nINSTANCES=1\nUSERNAME=" + user + "\nPASSWORD=pw\nMESSAGES_PER_REQUEST=2\n>\n";
    };
    start("alice secret ROUTE=ha\nbob secret ROUTE=hb\n",
          section("ha", a, "ua") + section("hb", b, "ub"));
    // Interleaved, with the same (empty) keyword: each connector batches its own.
    for (const char *m : {"alice&MESSAGE=fromalice1", "bob&MESSAGE=frombob1",
                          "alice&MESSAGE=fromalice2", "bob&MESSAGE=frombob2"}) {
        std::string who = std::string(m).substr(0, std::string(m).find('&'));
        send("USERNAME=" + who + "&PASSWORD=secret&DESTADDR=4670&MESSAGE=" +
             std::string(m).substr(std::string(m).find("MESSAGE=") + 8));
    }
    // Both waits come before the loops, which would pass without checking anything if a recorder
    // had no requests yet.
    ASSERT_TRUE(a.wait_for("fromalice", 1));
    ASSERT_TRUE(b.wait_for("frombob", 1));
    for (auto &r : a.requests()) {
        EXPECT_FALSE(has(r, "frombob")) << r;
        EXPECT_TRUE(has(r, "UserID=ua")) << r;
    }
    for (auto &r : b.requests()) {
        EXPECT_FALSE(has(r, "fromalice")) << r;
        EXPECT_TRUE(has(r, "UserID=ub")) << r;
    }
    EXPECT_TRUE(has(a.requests()[0], "fromalice2")) << "both of alice's in one request";
}

TEST_F(HttpClient, SubProtocolRequests) {
    kuvtest::TestDir dir;
    kuvtest::HttpRecorder peer(dir, "{}");
    ASSERT_GT(peer.port(), 0);
    auto section = [&](const char *name, const char *protocol, const std::string &path,
                       const char *extra) {
        return std::string("CONNECTOR ") + name + " <\nTYPE=OUTGOING\nPROTOCOL=" + protocol +
               "\nADDRESS=" + peer.url(path) + "\nINSTANCES=1\nRETRYTIME=1\n" + extra + ">\n";
    };
    // One user for each protocol and one path for each connector, so the path in a record tells
    // which connector made the request.
    start(
        "alice secret ROUTE=sw\nbob secret ROUTE=mw\ncarol secret ROUTE=dyn\n"
        "dave secret ROUTE=js\n",
        section("sw", "HTTP-SWAPCOM", "/sw", "USERNAME=u&x\nPASSWORD=p&w\n") +
            section("mw", "HTTP-MOBILEWAY", "/mw", "USERNAME=mu\nPASSWORD=mp\n") +
            section("dyn", "HTTP-DYNAMIC", "/lookup?msisdn={DESTADDR}&text={MESSAGE/utf8/hex}",
                    "") +
            section("js", "HTTP-JSON", "/js", "USERNAME=ju\nPASSWORD=jp\n"));
    // The incoming side decodes this text to a&b=swap; the outgoing request must encode it again.
    send("USERNAME=alice&PASSWORD=secret&DESTADDR=4610&MESSAGE=a%26b%3Dswap");
    ASSERT_TRUE(peer.wait_for("/sw?", 1));
    std::string r = peer.with("/sw?")[0];
    // Settings and text are form-URL-encoded: none of them adds a parameter.
    EXPECT_TRUE(has(r, R"("method": "GET", "target": "/sw?UserName=u%26x&Password=p%26w&DA=4610&)"))
        << r;
    // The closing quote in the pattern makes Content the last parameter, so nothing of the text
    // can have spilled into a further one.
    EXPECT_TRUE(has(r, "&Content=a%26b%3Dswap\"")) << r;
    // Mobileway: a text with a line break would add fields; it fails for good, unsent.
    send("USERNAME=bob&PASSWORD=secret&DESTADDR=4611&MESSAGE=two%0Alines");
    // Sent behind the refused text on the same single-instance connector: its arrival shows that
    // the refusal did not block the queue.
    send("USERNAME=bob&PASSWORD=secret&DESTADDR=4611&MESSAGE=mobile");
    ASSERT_TRUE(peer.wait_for("Text=mobile", 1));
    r = peer.with("Text=mobile")[0];
    EXPECT_TRUE(has(r, R"("method": "POST", "target": "/mw")")) << r;
    EXPECT_TRUE(has(r, R"("authorization": "Basic bXU6bXA=")")) << r;
    // In this raw string \n is a backslash and an n, the way the recorder's JSON writes a line
    // break in the body.
    EXPECT_TRUE(has(r, R"(\n\n[MSISDN]\nList=4611\n\n[MESSAGE]\nText=mobile\n\n")")) << r;
    send("USERNAME=carol&PASSWORD=secret&DESTADDR=4612&MESSAGE=Hello");
    ASSERT_TRUE(peer.wait_for("/lookup", 1));
    EXPECT_TRUE(has(peer.with("/lookup")[0], R"("target": "/lookup?msisdn=4612&text=48656C6C6F")"))
        << peer.with("/lookup")[0];
    send("USERNAME=dave&PASSWORD=secret&DESTADDR=4613&MESSAGE=json");
    ASSERT_TRUE(peer.wait_for("/js", 1));
    r = peer.with("/js")[0];
    // The request's body is JSON inside the recorder's JSON, so its quotes appear with
    // backslashes.
    EXPECT_TRUE(has(r, R"(\"destaddr\": \"4613\")")) << r;
    EXPECT_TRUE(has(r, R"(\"message\": \"json\")")) << r;
    EXPECT_TRUE(has(r, R"(\"username\": \"ju\")")) << r;
    sleep(2);
    EXPECT_TRUE(peer.with("lines").empty()) << "the line break never reaches the peer";
}

// With USE_RESPONSE the body of a successful reply is the text the send completes with (the
// connector log's SEND line); without it the reply's body is not.
TEST_F(HttpClient, UseResponseMakesTheReplyTheResultText) {
    kuvtest::TestDir dir;
    // One answer serves both connectors, so the USE_RESPONSE setting is the only thing that can
    // make their logs differ.
    kuvtest::HttpRecorder peer(dir, R"({"MESSAGE=": [[200, "accepted 77"]]})");
    ASSERT_GT(peer.port(), 0);
    auto section = [&](const char *name, const char *extra) {
        return std::string("CONNECTOR ") + name +
               " <\nTYPE=OUTGOING\nPROTOCOL=HTTP\nADDRESS=" + peer.url("/gw") + "\nINSTANCES=1\n" +
               extra + ">\n";
    };
    start("alice secret ROUTE=used\nbob secret ROUTE=plain\n",
          section("used", "USE_RESPONSE=1\n") + section("plain", ""));
    send("USERNAME=alice&PASSWORD=secret&DESTADDR=4690&MESSAGE=withtext");
    send("USERNAME=bob&PASSWORD=secret&DESTADDR=4691&MESSAGE=without");
    ASSERT_TRUE(peer.wait_for("MESSAGE=withtext", 1));
    ASSERT_TRUE(peer.wait_for("MESSAGE=without", 1));
    std::string used, plain;
    // The peer has the request before the daemon has handled the reply and logged it, so the logs
    // are polled, for up to 10 s.
    for (int i = 0; i < 100 && !(has(used, "SEND OK") && has(plain, "SEND OK")); i++) {
        usleep(100000);
        used = stand->dir().read("log/connector.used");
        plain = stand->dir().read("log/connector.plain");
    }
    EXPECT_TRUE(has(used, "SEND OK (info=\"0 accepted 77")) << used;
    // Must be fatal: with no SEND line at all, the check for the absent reply text would pass on
    // an empty log.
    ASSERT_TRUE(has(plain, "SEND OK")) << plain;
    EXPECT_FALSE(has(plain, "accepted 77")) << plain;
}

// An HLR lookup answered by Syniverse: the reply's id, MSC, MCC and MNC become the entry's
// SCTS, MSC, MCC and MNC (an IMSI the reply does not give is removed, an MCC given before is
// replaced), and the id, taken as the SMSC id, matches the lookup's report, which reaches the
// submitter as rejected (HLR status 5).
TEST_F(HttpClient, SyniverseReplyFieldsGoIntoTheEntryAndItsReport) {
    kuvtest::TestDir dir;
    // Counted between the bars, the third field 42 turns up in the log as 021, the seventh, MSC1,
    // as 208, the eighth, 240, as 206 and the ninth, 01, as 207.
    kuvtest::HttpRecorder hlr(dir, R"({"/hlr": [[200, "5|OK|42|4692|467||MSC1|240|01\n"]]})",
                              "hlr.log");
    kuvtest::HttpRecorder listener(dir, "{}", "dlr.log");
    ASSERT_GT(hlr.port(), 0);
    ASSERT_GT(listener.port(), 0);
    start("web secret ROUTE=hlr ROUTEDLR=dlrweb\n",
          "CONNECTOR hlr <\nTYPE=OUTGOING\nPROTOCOL=HTTP-SYNIVERSEHLR\nADDRESS=" +
              hlr.url("/hlr?msisdn={DESTADDR}") +
              "\nINSTANCES=1\n>\nCONNECTOR dlrweb <\nTYPE=OUTGOING\n" +
              "PROTOCOL=HTTP\nADDRESS=" + listener.url("/dlr") + "\nINSTANCES=1\n>\n");
    // The IMSI and MCC are submitted on purpose, with values the reply does not contain, so their
    // removal and replacement can be seen in the log.
    std::string out =
        send("USERNAME=web&PASSWORD=secret&DESTADDR=4692&DLR=1&IMSI=999&MCC=111&MESSAGE=lookup");
    ASSERT_TRUE(has(out, "\n0\nOK\r\n")) << out;
    std::string id = out.substr(0, out.find('\n'));
    ASSERT_TRUE(hlr.wait_for("/hlr?msisdn=4692", 1));
    ASSERT_TRUE(listener.wait_for("MSGTYPE=5", 1))
        << stand->dir().read("log/connector.hlr") << stand->dir().read("log/general");
    std::string r = listener.with("MSGTYPE=5")[0];
    EXPECT_TRUE(has(r, "MSGTYPE=5&DLRID=" + id + "&STATUS=6")) << r << " id " << id;
    std::string log = stand->dir().read("log/connector.hlr");
    size_t at = log.find("SEND OK");
    ASSERT_NE(at, std::string::npos) << log;
    // Cuts out the one SEND OK line, so that fields logged elsewhere, such as the values first
    // submitted, do not count.
    std::string sent = log.substr(at, log.find('\n', at) - at);
    for (const char *field : {" 021:42 ", " 206:240 ", " 207:01 ", " 208:MSC1 "})
        EXPECT_TRUE(has(sent + " ", field)) << field << " in " << sent;
    EXPECT_FALSE(has(sent, " 138:")) << sent;
    EXPECT_FALSE(has(sent, ":111 ")) << sent;
}

}  // namespace
