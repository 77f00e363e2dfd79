// HTTP plugins: the reply lines of key = value read into the response, the message and the
// report, and calls against a python3 web peer on 127.0.0.1 (support/http-recorder.py) that
// records each POST: the JSON body at the plugin's URL and the function name, 404 ending a
// function until a reload, alternatives tried in order, every one down giving 13, and replies
// bounded by MAXREPLY.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "connectors/connector.h"
#include "foundation/dynconf3.h"
#include "foundation/log.h"
#include "foundation/memory.h"
#include "foundation/util.h"
#include "foundation/vbuf.h"
#include "messages/dlr.h"
#include "messages/keyword.h"
#include "messages/queue.h"
#include "services/plugin.h"
#include "support/httprecorder.h"
#include "support/logcapture.h"
#include "support/ports.h"
#include "support/qeoption.h"
#include "support/testdir.h"

namespace {

// Joins the captured messages with no separator. It is the text gtest prints when an expectation
// on the log fails.
std::string all(const kuvtest::LogCapture &log) {
    std::string out;
    for (const std::string &m : log.messages()) out += m;
    return out;
}

TEST(HttpPluginReply, LinesOfKeyAndValue) {
    qrp_init_options();
    // Two rows show the key rule at work. "a=b=c" is key "a=b" with value "c", an unknown key, so
    // reading goes on to result=4. "result==6" is key "result=" with value "6", so the result
    // stays 0.
    struct Case {
        const char *reply;
        int result;
        const char *message;  // MESSAGE afterwards
        int charcode;         // CHARCODE afterwards, -1 for none
    } cases[] = {
        {"result = 20\n", 20, "hello", -1},
        {"qe.message/hex = 414243\n", 0, "ABC", -1},
        {"qe.charcode = UCS2\n", 0, "hello", 4},
        {"qe.CharCode = 2", 0, "hello", 2},
        // A line of another form ends the reading; blank lines do not.
        {"result=5\nnot a pair\nresult = 7\n", 5, "hello", -1},
        {"  \n\nresult = 3  \r\n", 3, "hello", -1},
        {"result =\nresult = 4\n", 0, "hello", -1},
        // The key is the longest run that an "=" and a value still follow.
        {"a=b=c\nresult=4", 4, "hello", -1},
        {"result==6", 0, "hello", -1},
        // A last odd digit is dropped; an unknown encoding leaves the value as it is.
        {"qe.message/hex = 41424", 0, "AB", -1},
        {"qe.message/b64 = QUJD", 0, "QUJD", -1},
        {"qe.nosuchkey = 1\nunknown = 2\nresult = 9", 9, "hello", -1},
        {"qe.message = one\nqe.message = two", 0, "two", -1},
    };
    // Each row gets a message and a response of its own, so nothing carries over. "hello" in the
    // message column therefore means the reply left MESSAGE alone, and result 0 that no line gave
    // the response a number.
    for (const Case &c : cases) {
        QE *qe = qe_create();
        qe_option_add(qe, QRP_KEY_MESSAGE, "hello");
        pluginresponse_t *resp = pluginresponse_create();
        plugin_http_read_reply(c.reply, int(strlen(c.reply)), resp, qe, nullptr, nullptr);
        EXPECT_EQ(resp->result, c.result) << c.reply;
        EXPECT_EQ(kuvtest::option(qe, QRP_KEY_MESSAGE), c.message) << c.reply;
        EXPECT_EQ(qe_option_getint(qe, QRP_KEY_CHARCODE, -1), c.charcode) << c.reply;
        pluginresponse_free(resp);
        qe_free_ptr(&qe);
    }
    // CHARCODE given by name is stored as the number.
    QE *qe = qe_create();
    pluginresponse_t *resp = pluginresponse_create();
    const char *text =
        "qe.charcode = UCS2\nroute = out\nroute_data = x y\nerrorcode = 9\n"
        "errormessage = bad thing\n";
    plugin_http_read_reply(text, int(strlen(text)), resp, qe, nullptr, nullptr);
    // The table above reads CHARCODE through the integer getter only, which says nothing of how it
    // is stored; this checks the stored type itself.
    EXPECT_EQ(qe_option_gettype(qe, QRP_KEY_CHARCODE), int(QRP_TYPE_INT));
    EXPECT_STREQ(resp->route, "out");
    EXPECT_STREQ(resp->route_data, "x y");
    EXPECT_EQ(resp->errorcode, 9);
    EXPECT_STREQ(resp->errormessage, "bad thing");
    pluginresponse_free(resp);
    qe_free_ptr(&qe);
}

// A reply read for a report has no message at all: the qe argument is null and the dlrinfo keys
// land in info. The unknown dlrinfo.x is passed over, and msc, which the reply does not name,
// stays empty.
TEST(HttpPluginReply, ReportFields) {
    dlrinfo_t info{};
    for (vbuf_t *v : {&info.mcc, &info.mnc, &info.msc, &info.imsi}) vbuf_init0(v);
    pluginresponse_t *resp = pluginresponse_create();
    const char *text = "dlrinfo.mcc = 262\ndlrinfo.mnc = 01\ndlrinfo.imsi = 2620112\ndlrinfo.x = 1";
    plugin_http_read_reply(text, int(strlen(text)), resp, nullptr, &info, nullptr);
    EXPECT_STREQ(vbuf_notnull(&info.mcc), "262");
    // The value is kept as text, so the leading zero survives.
    EXPECT_STREQ(vbuf_notnull(&info.mnc), "01");
    EXPECT_STREQ(vbuf_notnull(&info.imsi), "2620112");
    EXPECT_EQ(vbuf_length(&info.msc), 0);
    // info lives on the stack, so only the contents of its buffers are released here.
    for (vbuf_t *v : {&info.mcc, &info.mnc, &info.msc, &info.imsi}) vbuf_freeptr(v);
    pluginresponse_free(resp);
}

// Fixture that writes a server.cfg into a directory of its own, starts the plugins named there and
// calls them by name. Configurations stay in confs until the test ends.
class HttpPlugins : public ::testing::Test {
   protected:
    void SetUp() override {
        xloglevel = XLOG_DEBUG2;
        qrp_init_options();
        dynconf3_init();
        // kuvdir is a global heap string, so the old one is freed before it is pointed at the test
        // directory, where apply writes server.cfg.
        zot_free(kuvdir);
        kuvdir = xstrdup(dir.path().c_str());
    }
    // The plugins were created and started from the configurations in confs, so they are stopped
    // and shut down before those are freed, and the configuration module goes after its last
    // object.
    void TearDown() override {
        plugin_stop_all();
        plugin_shutdown();
        for (dynconf3_t *dc : confs) dynconf3_free(dc);
        dynconf3_destroy();
        zot_free(kuvdir);
        kuvdir = nullptr;
    }
    // Returns 0 when the plugins were both created and started, -99 when no configuration came
    // back, and otherwise the code of the step that failed; a failed creation skips the start.
    // EXPECT is used since gtest's ASSERT macros need a function returning void. A test may call
    // it more than once.
    int apply(const std::string &cfg) {
        dir.write("server.cfg", cfg);
        dynconf3_t *dc = dynconf3_new();
        EXPECT_NE(dc, nullptr) << cfg;
        if (!dc) return -99;
        confs.push_back(dc);
        int rc = plugin_createall(dc);
        if (rc == 0) rc = plugins_start(dc);
        return rc;
    }
    // The closing ">" follows more directly, so more has to end in a line end: "INSTANCES=2\n"
    // gives the lines PLUGIN, URL, INSTANCES and ">".
    static std::string section(const std::string &name, const std::string &url,
                               const std::string &more = "") {
        return "PLUGIN " + name + " <\nURL=" + url + "\n" + more + ">\n";
    }
    // One call of function with the message (when given); the response when asked.
    static int call(const char *name, int function, QE *qe = nullptr,
                    pluginresponse_t **resp = nullptr) {
        pluginrequest_t *r = pluginrequest_create();
        r->function = function;
        r->qe = qe;
        r->ccarg = xstrdup("arg1");
        int rc = plugin_call(plugin_find(name), r, resp);
        // The request is freed here only when the call returns 1. The message stays with the test,
        // which reads the changes in it afterwards and frees it.
        if (rc == 1) pluginrequest_free(r);
        return rc;
    }
    // The port was free when asked for and the test starts nothing on it, so a connection is
    // refused. Two calls may give different ports.
    static std::string closed_url() {
        return "http://127.0.0.1:" + std::to_string(kuvtest::free_port());
    }

    kuvtest::TestDir dir;
    kuvtest::LogCapture log;
    std::vector<dynconf3_t *> confs;
};

TEST_F(HttpPlugins, ACallPostsTheMessageAsJsonAndTakesTheReply) {
    // In the raw string "\n" remains a backslash and an n; it becomes a line end when the peer
    // parses its JSON script.
    kuvtest::HttpRecorder peer(
        dir,
        R"({"before_receive": [[200, "result = 20\nqe.message/hex = 414243\nqe.charcode = UCS2\n"]]})");
    ASSERT_GT(peer.port(), 0);
    ASSERT_EQ(apply(section("web", peer.url("/plug//"), "INSTANCES=2\n")), 0);
    QE *qe = qe_create();
    qe_option_add(qe, QRP_KEY_DESTADDR, "4912345");
    qe_option_add(qe, QRP_KEY_MESSAGE, "he said \"hi\"");
    pluginresponse_t *resp = nullptr;
    // The call returns the result of the reply, the same number that is in the response.
    EXPECT_EQ(call("web", 1, qe, &resp), 20);
    ASSERT_NE(resp, nullptr);
    EXPECT_EQ(resp->result, 20);
    pluginresponse_free(resp);
    // The reply changes the caller's own message in place: hex 41 42 43 replaces the quoted text
    // with ABC.
    EXPECT_EQ(kuvtest::option(qe, QRP_KEY_MESSAGE), "ABC");
    EXPECT_EQ(qe_option_getint(qe, QRP_KEY_CHARCODE, -1), 4);
    qe_free_ptr(&qe);

    auto requests = peer.requests();
    ASSERT_EQ(requests.size(), 1u);
    const std::string &r = requests[0];
    EXPECT_NE(r.find(R"("method": "POST")"), std::string::npos) << r;
    // The URL was given as "/plug//"; its trailing slashes shrink to one before the function name
    // is put on.
    EXPECT_NE(r.find(R"("target": "/plug/before_receive")"), std::string::npos) << r;
    EXPECT_NE(r.find(R"("content-type": "application/json")"), std::string::npos) << r;
    EXPECT_NE(r.find(R"("json": true)"), std::string::npos) << r;
    // The body as the recorder wrote it again as JSON: quotes escaped twice.
    std::string dest =
        std::string("\\\"") + qrp_getkeyword(QRP_KEY_DESTADDR) + "\\\":\\\"4912345\\\"";
    EXPECT_NE(r.find(dest), std::string::npos) << r;
    // A quote in the message is \" in the body, and the recorder escapes both characters again,
    // which makes \\\" in its record.
    EXPECT_NE(r.find(R"(he said \\\"hi\\\")"), std::string::npos) << r;
    EXPECT_NE(r.find(R"(\"ccarg\":\"arg1\")"), std::string::npos) << r;
    // The result as it stood before the call is sent along, as a JSON string and not as a number.
    EXPECT_NE(r.find(R"(\"result\":\"0\")"), std::string::npos) << r;
}

TEST_F(HttpPlugins, A404EndsTheFunctionUntilTheNextReload) {
    kuvtest::HttpRecorder peer(dir, R"({"before_send": [[404, "no"]]})");
    ASSERT_EQ(apply(section("web", peer.url())), 0);
    http_pluginconfig_t *cfg = plugin_find("web");
    // The 404 is no failure for the caller, who gets 0, but it switches function 2 off while
    // function 1 remains.
    EXPECT_EQ(call("web", 2), 0);
    EXPECT_EQ(pluginconfig_have(cfg, 2), 0);
    EXPECT_EQ(pluginconfig_have(cfg, 1), 1);
    EXPECT_EQ(call("web", 2), 0);
    EXPECT_EQ(peer.with("/before_send").size(), 1u);
    // after_reload restores the functions and sends nothing.
    EXPECT_EQ(call("web", 7), 0);
    EXPECT_EQ(pluginconfig_have(cfg, 2), 1);
    EXPECT_EQ(peer.requests().size(), 1u);
    EXPECT_EQ(call("web", 2), 0);
    EXPECT_EQ(pluginconfig_have(cfg, 2), 0);
    // The second way to restore the functions: the signal alone does it at once, with no call in
    // between.
    plugin_signal_reload(cfg);
    EXPECT_EQ(pluginconfig_have(cfg, 2), 1);
    EXPECT_EQ(call("web", 2), 0);
    // Function 2 was called four times. The second call came while it was switched off and never
    // reached the peer, which leaves three requests.
    EXPECT_EQ(peer.with("/before_send").size(), 3u);
    // Any other status leaves the response as made.
    kuvtest::HttpRecorder busy(dir, R"({"route": [[503, "result = 8"]]})", "busy.log");
    ASSERT_EQ(apply(section("busy", busy.url())), 0);
    // The body says result = 8, yet 0 comes back: the text of a 503 is not taken as a reply.
    EXPECT_EQ(call("busy", 5), 0);
    EXPECT_EQ(busy.requests().size(), 1u);
}

TEST_F(HttpPlugins, AlternativesAreTriedInOrderAndAllDownGives13) {
    kuvtest::HttpRecorder peer(dir, R"({"route": [[200, "route = second"]]})");
    // A URL that starts with "|" is a list of alternatives parted by it. In both plugins the first
    // address refuses; only alt has a live one after it.
    ASSERT_EQ(apply(section("alt", "|" + closed_url() + "|" + peer.url()) +
                    section("down", "|" + closed_url() + "|" + closed_url())),
              0);
    pluginresponse_t *resp = nullptr;
    EXPECT_EQ(call("alt", 5, nullptr, &resp), 0);
    ASSERT_NE(resp, nullptr);
    EXPECT_STREQ(resp->route, "second");
    pluginresponse_free(resp);
    EXPECT_EQ(peer.with("/route").size(), 1u);
    EXPECT_EQ(call("down", 5), 13);
    // Curl's code 7 is a connection that could not be made.
    EXPECT_TRUE(log.contains("got curl return code 7")) << all(log);
}

TEST_F(HttpPlugins, RepliesLongerThanMaxreplyAreNotRead) {
    // The reply is 11 + 1 + 3000 + 1 = 3013 bytes, over the limit of 1000 and under that of 4000.
    // Its result line is complete in the first 12 bytes, so a reader that used the cut text would
    // return 20 for small as well.
    std::string big = "result = 20\\n" + std::string(3000, ' ') + "\\n";
    kuvtest::HttpRecorder peer(dir, R"({"route": [[200, ")" + big + R"("]]})");
    ASSERT_EQ(apply(section("small", peer.url(), "MAXREPLY=1000\n") +
                    section("large", peer.url(), "MAXREPLY=4000\n")),
              0);
    EXPECT_EQ(call("small", 5), 13);
    EXPECT_TRUE(log.contains("is longer than 1000 bytes")) << all(log);
    EXPECT_EQ(call("large", 5), 20);
}

// A slow plugin is waited for, also while a session on the instance closes or a refresh is
// asked for (the instance's route worker calls on its record); an instance asked to end
// meanwhile aborts its call, which then fails with 13 and no warning, and leaves the plugin
// to the next caller.
TEST_F(HttpPlugins, ASlowReplyIsAwaitedUnlessTheConnectionEnds) {
    // Here the peer picks its answer by the destination number, as every call uses the same
    // function.
    kuvtest::HttpRecorder peer(dir, R"({"4971": [[200, "result = 21", 1000]],
                                        "4972": [[200, "result = 22", 20000]],
                                        "4973": [[200, "result = 23"]]})");
    ASSERT_EQ(apply(section("slow", peer.url())), 0);
    connector_t connector{};
    connector.name = const_cast<char *>("smsc1");
    connector.loglevel = XLOG_DEBUG2;
    connectorchild_t cc{};
    cc.connector = &connector;
    cc.nameno = const_cast<char *>("(smsc1,0)");
    // Unlike call, this hangs the instance's record on the request, which ties the call to the
    // flags set on cc below.
    auto call_for = [&](const char *dest) {
        QE *qe = qe_create();
        qe_option_add(qe, QRP_KEY_DESTADDR, dest);
        pluginrequest_t *r = pluginrequest_create();
        r->function = 1;
        r->qe = qe;
        r->cc = &cc;
        int rc = plugin_call(plugin_find("slow"), r, nullptr);
        qe_free_ptr(&qe);
        return rc;
    };
    // Both flags are up before the call starts and neither cuts it short: the late reply with 21
    // is still taken.
    cc_setflags(&cc, CC_FLAG_ABORT | CC_FLAG_REFRESH);
    EXPECT_EQ(call_for("4971"), 21);
    // Waits until the peer has recorded the request, so that the flag goes up during the call and
    // not before it. Were the flag never set, the reply would arrive and give 22 instead of 13.
    std::thread ender([&] {
        if (peer.wait_for("4972", 1)) cc_setflags(&cc, CC_FLAG_TERMINATE);
    });
    EXPECT_EQ(call_for("4972"), 13);
    ender.join();
    // Curl's code 42 is a transfer aborted by a callback. It is logged in other words than a real
    // failure such as the code 7 above.
    EXPECT_TRUE(log.contains("resulted in curl response code 42")) << all(log);
    EXPECT_FALSE(log.contains("got curl return code 42")) << all(log);
    // With the flag still up the next call would be cut off too. Its 23 shows that the aborted
    // call gave its place back.
    cc_clearflags(&cc, CC_FLAG_TERMINATE);
    EXPECT_EQ(call_for("4973"), 23) << all(log);
    EXPECT_EQ(peer.with("4973").size(), 1u);
}

// A plugin with INSTANCES=0 is created and started without complaint; only the call fails, with
// 17, and the peer hears nothing.
TEST_F(HttpPlugins, WithoutInstancesACallFails) {
    kuvtest::HttpRecorder peer(dir, "{}");
    ASSERT_EQ(apply(section("none", peer.url(), "INSTANCES=0\n")), 0);
    EXPECT_EQ(call("none", 1), 17);
    EXPECT_TRUE(log.contains("which has no instances"));
    EXPECT_EQ(peer.requests().size(), 0u);
}

}  // namespace
