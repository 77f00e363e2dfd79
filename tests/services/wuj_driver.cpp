// Driver calls of a script driver library served by the WUJ test server
// (tests/support/wujserver.cpp): what a call carries of the argument block, and what the
// reply's "args" bring back into it.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "connectors/connector-build.h"
#include "connectors/connector-config.h"
#include "connectors/connector.h"
#include "foundation/dynconf3.h"
#include "foundation/log.h"
#include "foundation/memory.h"
#include "messages/dlr.h"
#include "messages/option.h"
#include "services/wuj.h"
#include "support/lists.h"
#include "support/testdir.h"
#include "webmail/dll.h"

#ifndef KUV_WUJSERVER
#error "KUV_WUJSERVER names the test plugin server"
#endif

namespace {

// The driver calls the server recorded (see wujserver.cpp), flattened.
std::vector<std::map<std::string, std::string>> calls(const std::string &path) {
    // A message is added only at its "end", so one the server has not finished writing is left
    // out. This matters because the record is read while the server still runs.
    std::vector<std::map<std::string, std::string>> out;
    std::ifstream in(path);
    std::map<std::string, std::string> cur;
    bool open = false;
    for (std::string line; std::getline(in, line);) {
        if (line == "msg") {
            cur.clear();
            open = true;
        } else if (line == "end") {
            // Only driver calls with cmd 12 are kept. The init sent while connecting has another
            // cmd, so the tests need not count it.
            if (open && cur["cmd"] == "12") out.push_back(cur);
            open = false;
        } else if (open) {
            size_t eq = line.find('=');
            cur[line.substr(0, eq)] = line.substr(eq + 1);
        }
    }
    return out;
}

class WujDriver : public ::testing::Test {
   protected:
    void SetUp() override {
        kuvtest::register_list_types();
        dynconf3_init();
        zot_free(kuvdir);
        kuvdir = xstrdup(dir.path().c_str());
    }
    void TearDown() override {
        // The order follows who uses whom: the driver is freed through arg, arg refers to the
        // instance cc, and cc belongs to a connector that is cleared last. The null checks cover a
        // make() that stopped at a failed assertion.
        if (arg) {
            dll_protodriver_free(arg);
            dll_encoder_arg_free(arg);
        }
        if (cc) connectorchild_destroy(cc);
        for (int i = 0; i < pbuf_size(connectors); i++)
            connector_release_attachments(static_cast<connector_t *>(pbuf_getat(connectors, i)));
        if (dc) dynconf3_free(dc);
        connectors_clear();
        dynconf3_destroy();
        zot_free(kuvdir);
        kuvdir = nullptr;
    }
    // A DLL connector of the script d.pl, whose server is steered by lines, and one instance.
    void make(const std::string &lines) {
        // driver_init (26) and driver_encodemessage (28).
        dir.write("d.pl", "mask " + std::to_string((1ull << 26) | (1ull << 28)) + "\n" + lines);
        dir.write("server.cfg", std::string("PERL_SERVER=") + KUV_WUJSERVER +
                                    "\nCONNECTOR d <\nPROTOCOL=DLL\nTYPE=OUTGOING\n"
                                    "INSTANCES=1\nADDRESS=http://127.0.0.1:9/x\n"
                                    "LIBRARY=d.pl\nLIBRARY_CONFIG=cfg\n>\n");
        dc = dynconf3_new();
        ASSERT_NE(dc, nullptr);
        ASSERT_EQ(connector_createall(dc, 0, 0), 0);
        connector_t *c = connector_getbyname("d");
        ASSERT_NE(c, nullptr);
        cc = connectorchild_create(c, 0);
        // Set before arg is created from ct, since the driver calls reach the instance through it.
        ct.cc = cc;
        arg = dll_encoder_arg_create(&ct);
        // Sets up the script driver and the transport, so the server is running when the test
        // makes its first call.
        dll_protodriver_init(arg);
    }

    kuvtest::TestDir dir;
    dynconf3_t *dc = nullptr;
    connectorchild_t *cc = nullptr;
    // A member and not a local of make(), because arg is created from its address and is used
    // until TearDown.
    connectorthread_t ct = {};
    dll_encoder_arg_t *arg = nullptr;
};

TEST_F(WujDriver, ACallCarriesTheBlockAndTheReplyComesBack) {
    // The settings lines prepare the reply: "result" is what the call returns, "arg" and "argint"
    // are values by name, and "argmsg" and "argdlr" add a message and a delivery report.
    make(
        "result 1\narg data x=1&y=2\narg receipt R77\r\narg errortext no route\n"
        "argint error 42\nargint forceclose 1\narg urldata /more\narg headers X-A: b\n"
        "argint protocol 10\nargint timeout 7\narg username u1\nargint password 1234\n"
        "argmsg 4600 4601 hello there\nargdlr SM9 2\n");
    message_t *m = message_create();
    m->destaddr = xstrdup("4611");
    m->sourceaddr = xstrdup("4612");
    m->message = vbuf_createbuf("text one");
    arg->message = m;
    arg->smscop = 3;
    // Put in before the call to show both directions: "old" goes out as args.data, and the reply's
    // data then replaces it instead of being added to it.
    vbuf_append(&arg->vbuf, "old");
    EXPECT_EQ(dll_call_func(cc, DLL_FUNCNO_ENCODE_MESSAGE, arg, 1), 1);
    // The test owns m, so the pointer is taken out of the block before the message is freed;
    // otherwise it would dangle until TearDown frees arg.
    arg->message = nullptr;
    message_free(m);

    auto sent = calls(dir.file("d.pl") + ".rec");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["function_name"], "driver_encodemessage");
    EXPECT_EQ(sent[0]["args.first"], "1");
    EXPECT_EQ(sent[0]["args.smscop"], "3");
    EXPECT_EQ(sent[0]["args.data"], "old");
    EXPECT_EQ(sent[0]["args.message.destaddr"], "4611");
    EXPECT_EQ(sent[0]["args.message.message"], "text one");
    EXPECT_EQ(sent[0]["connector.name"], "d");
    // The state of the connectors travels inside the call's args, under the connector's name.
    EXPECT_EQ(sent[0]["args.connectors.d.protocol_name"], "DLL");

    EXPECT_STREQ(vbuf_tostring(&arg->vbuf), "x=1&y=2");
    ASSERT_NE(arg->receipt, nullptr);
    EXPECT_STREQ(vbuf_tostring(arg->receipt), "R77") << "trailing CR and LF are dropped";
    EXPECT_STREQ(vbuf_tostring(arg->errortext), "no route");
    EXPECT_EQ(arg->error, 42);
    EXPECT_EQ(arg->forceclose, 1);
    EXPECT_EQ(arg->timeout, 7);
    EXPECT_EQ(arg->httpdata->protocol, 10);
    EXPECT_STREQ(vbuf_tostring(&arg->httpdata->urldata), "/more");
    EXPECT_STREQ(vbuf_tostring(&arg->httpdata->headers), "X-A: b");
    EXPECT_STREQ(arg->username, "u1");
    EXPECT_STREQ(arg->password, "1234") << "a number becomes its decimal text";
    // The message from the "argmsg" line is added to a list in the block, with 4600 as source and
    // 4601 as destination; arg->message plays no part in it.
    ASSERT_EQ(pbuf_size(arg->messages), 1);
    auto *got = static_cast<message_t *>(pbuf_getat(arg->messages, 0));
    EXPECT_STREQ(got->sourceaddr, "4600");
    EXPECT_STREQ(got->destaddr, "4601");
    EXPECT_STREQ(vbuf_tostring(got->message), "hello there");
    EXPECT_EQ(got->status, 1) << "a status name is read as its number";
    ASSERT_NE(got->oh, nullptr);
    EXPECT_STREQ(qrp_oh_get(got->oh, 950), "extra");
    // Delivery reports have a list of their own, apart from the messages: "argdlr SM9 2" becomes
    // keyword SM9 with status 2.
    ASSERT_EQ(pbuf_size(arg->wuj_dlrs), 1);
    auto *d = static_cast<dlrinfo_t *>(pbuf_getat(arg->wuj_dlrs, 0));
    EXPECT_STREQ(vbuf_tostring(&d->keyword), "SM9");
    EXPECT_EQ(d->status, 2);
    EXPECT_STREQ(vbuf_tostring(&d->destaddr), "4620");
}

TEST_F(WujDriver, TheBuiltInTransportServesAndAConnectionWithoutServerFails) {
    make("result 0\n");
    protodriver_t *d = connector_getbyname("d")->protodriver;
    // The mask names only functions 26 and 28, so this byte comes from the built-in transport,
    // which fills the second write entry and leaves the first one empty.
    EXPECT_EQ(d->funcexists[DLL_FUNCNO_TRANSPORT_WRITE2], 1);
    EXPECT_EQ(d->funcexists[DLL_FUNCNO_TRANSPORT_WRITE], 0);
    EXPECT_NE(cc->transportinfo, nullptr) << "the built-in transport set itself up";
    EXPECT_EQ(dll_call_func(cc, DLL_FUNCNO_ENCODE_MESSAGE, arg, 1), 0);
    // A function the script lacks is not called; an instance without server answers 2.
    EXPECT_EQ(dll_call_func(cc, DLL_FUNCNO_ENCODE_POLL, arg, 1), 0);
    EXPECT_EQ(calls(dir.file("d.pl") + ".rec").size(), 1u);
    // Set aside and put back, because TearDown needs it to end the running server and free the
    // client.
    void *keep = cc->driverinfo;
    cc->driverinfo = nullptr;
    EXPECT_EQ(dll_call_func(cc, DLL_FUNCNO_ENCODE_MESSAGE, arg, 1), 2);
    cc->driverinfo = keep;
}

}  // namespace
