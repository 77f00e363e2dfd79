// A driver-library connector read by the configuration pass with the test driver library
// (tests/plugins/testdriver.c): an instance renews its driver and transport once more than
// 300 seconds plus its number have passed on the clock, and not before; dialogs with a driver
// that is done at once, or with a function it lacks, send nothing.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "connectors/connector-build.h"
#include "connectors/connector-config.h"
#include "connectors/connector.h"
#include "foundation/dynconf3.h"
#include "foundation/log.h"
#include "foundation/memory.h"
#include "support/fakeclock.h"
#include "support/lists.h"
#include "support/logcapture.h"
#include "support/testdir.h"
#include "webmail/dll.h"

#ifndef KUV_TESTDRIVER
#error "KUV_TESTDRIVER names the test driver library"
#endif

namespace {

class DllInstance : public ::testing::Test {
   protected:
    void SetUp() override {
        kuvtest::register_list_types();
        xloglevel = XLOG_DEBUG2;
        cc_loglevel = XLOG_DEBUG2;
        dynconf3_init();
        zot_free(kuvdir);
        kuvdir = xstrdup(dir.path().c_str());
    }
    void TearDown() override {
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
    // Instance `instance` of a DLL connector whose driver is steered by words.
    void make(const std::string &words, int instance) {
        dir.write("server.cfg",
                  "CONNECTOR d <\nPROTOCOL=DLL\nTYPE=OUTGOING\nINSTANCES=8\n"
                  "ADDRESS=http://127.0.0.1:9/x\nLOGLEVEL=6\nLIBRARY=" KUV_TESTDRIVER
                  "\nLIBRARY_CONFIG=log=" +
                      dir.file("driver") + " " + words + "\n>\n");
        dc = dynconf3_new();
        ASSERT_NE(dc, nullptr);
        ASSERT_EQ(connector_createall(dc, 0, 0), 0);
        connector_t *c = connector_getbyname("d");
        ASSERT_NE(c, nullptr);
        cc = connectorchild_create(c, instance);
        ct.cc = cc;
        arg = dll_encoder_arg_create(&ct);
        dll_protodriver_init(arg);
    }
    std::vector<std::string> calls() {
        std::vector<std::string> out;
        std::ifstream in(dir.file("driver"));
        for (std::string l; std::getline(in, l);) out.push_back(l.substr(0, l.find(' ')));
        return out;
    }

    kuvtest::TestDir dir;
    kuvtest::LogCapture log;
    dynconf3_t *dc = nullptr;
    connectorchild_t *cc = nullptr;
    connectorthread_t ct = {};
    dll_encoder_arg_t *arg = nullptr;
};

TEST_F(DllInstance, RenewsAfterThreeHundredSecondsPlusItsNumber) {
    kuvtest::FakeClock clock;
    make("", 3);
    ASSERT_NE(cc->transportinfo, nullptr) << "the built-in transport has its record";
    ASSERT_NE(cc->driverinfo, nullptr);
    time_t last = get_timing_secs(nullptr);
    const time_t start = last;
    clock.advance(303);
    EXPECT_EQ(dll_renew_if_due(&ct, arg, &last), 0);
    EXPECT_EQ(last, start);
    clock.advance(1);
    EXPECT_EQ(dll_renew_if_due(&ct, arg, &last), 1);
    EXPECT_EQ(last, start + 304);
    EXPECT_NE(cc->transportinfo, nullptr);
    EXPECT_NE(cc->driverinfo, nullptr);
    // The clock starts again from the renewal.
    clock.advance(303);
    EXPECT_EQ(dll_renew_if_due(&ct, arg, &last), 0);
    clock.advance(1);
    EXPECT_EQ(dll_renew_if_due(&ct, arg, &last), 1);
    std::vector<std::string> want = {"setup", "init", "free", "init", "free", "init"};
    EXPECT_EQ(calls(), want);
}

TEST_F(DllInstance, DialogsThatNeedNoRequest) {
    make("now=1", 0);
    int closeit = -1, error = -1;
    // Done at once: no connection is made (the address has nobody listening).
    EXPECT_EQ(dll_dialog(&ct, DLL_FUNCNO_ENCODE_MESSAGE, arg, &closeit, &error), 0);
    EXPECT_EQ(closeit, 0);
    EXPECT_EQ(error, 0);
    // Functions the driver lacks, or numbers outside the interface, are no dialog at all.
    EXPECT_EQ(dll_dialog(&ct, DLL_FUNCNO_SET_MESSAGE_STATUS, arg, &closeit, &error), 0);
    EXPECT_EQ(dll_dialog(&ct, 0, arg, &closeit, &error), 0);
    EXPECT_EQ(dll_dialog(&ct, 40, arg, &closeit, &error), 0);
    EXPECT_TRUE(log.contains("function 31 (unknown) does not exist")) << log.messages().size();
    std::vector<std::string> want = {"setup", "init", "message"};
    EXPECT_EQ(calls(), want);
}

}  // namespace
