// Modem line control against a modem played on a pseudo-terminal: opening with its lock,
// echoing modems, failed initialisation, dialling, answering, hanging up; and the result
// reader on given bytes.
#include "webmail/modem.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "connectors/connector.h"
#include "foundation/io.h"
#include "foundation/memory.h"
#include "support/connfixture.h"
#include "support/ptymodem.h"
#include "support/testdir.h"

namespace {

using kuvtest::PtyModem;
using kuvtest::TestConn;
using kuvtest::TestDir;

TEST(ModemResult, BytesAreClassified) {
    struct Case {
        const char *bytes;
        int code;
        const char *text;
    } cases[] = {
        {"\r\nOK\r\n", 0, "OK"},
        {"CONNECT 9600\r\n", 1, "CONNECT 9600"},
        {"VCON\r\n", 1, "VCON"},
        {"+FCON\r\n", 1, "+FCON"},
        {"\r\nRING\r\n", 2, "RING"},
        {"NO CARRIER\r\n", 3, "NO CARRIER"},
        {"ERROR\r\n", 4, "ERROR"},
        {"NO DIAL TONE\r\n", 6, "NO DIAL TONE"},
        {"NO DIALTONE\r\n", 6, "NO DIALTONE"},
        {"BUSY\r\n", 7, "BUSY"},
        {"NO ANSWER\r\n", 8, "NO ANSWER"},
        {"CED\r\n", 18, "CED"},
        {"ok\r\n", -1, "ok"},  // text compares case-sensitively
        {"OK?\r\n", -1, "OK?"},
        {"0\r", 0, ""},  // numeric result codes
        {"7\r", 7, ""},
        {"\x11", 17, ""},
    };
    FaxData *FD = fd_create();
    for (const Case &c : cases) {
        deadline_t d;
        deadline_init(10, &d);
        EXPECT_EQ(mread_message_buf(FD, c.bytes, int(strlen(c.bytes)), &d), 0) << c.bytes;
        EXPECT_EQ(FD->message, c.code) << c.bytes;
        EXPECT_STREQ(FD->msgtxt, c.text) << c.bytes;
    }
    // Nothing to read, and a DLE first, fail.
    deadline_t d;
    deadline_init(1, &d);
    EXPECT_EQ(mread_message_buf(FD, "\r\n", 2, &d), -1);
    EXPECT_EQ(mread_message_buf(FD, "\x10x", 2, &d), -1);
    // A fax station id, left-justified.
    EXPECT_EQ(mread_message_buf(FD, "+FTSI: \"  4930123\"\r\n", 20, &d), 0);
    EXPECT_EQ(FD->message, -1);
    EXPECT_STREQ(FD->remote_id, "4930123");
    fd_free(FD);
}

TEST(ModemResult, WaitFindsATextBeginningInsideAPartialMatch) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    FaxData *FD = fd_create();
    fd_fb_create(FD, sv[0]);
    ASSERT_EQ(write(sv[1], "xxaab:login: ", 13), 13);
    deadline_t d;
    deadline_init(20, &d);
    EXPECT_EQ(mwait_for_message(FD, "ab", &d), 0);
    EXPECT_EQ(mwait_for_message(FD, "login:", &d), 0);
    deadline_init(2, &d);
    EXPECT_EQ(mwait_for_message(FD, "password:", &d), -1);
    fd_fb_release(FD);
    close(sv[1]);
    fd_free(FD);
}

class ModemLine : public ::testing::Test {
   protected:
    TestDir dir;
    PtyModem modem;
    TestConn conn{"m"};
    connectorchild_t *cc = &conn.cc;
    void SetUp() override {
        ASSERT_FALSE(modem.path().empty());
        setenv("KUVLOCKDIR", dir.path().c_str(), 1);
        cc->FD = fd_create();
        cc->FD->line = xstrdup(modem.path().c_str());
        modem.on("AT&F", "\r\nOK\r\n");
        modem.on("AT", "\r\nOK\r\n");
    }
    void TearDown() override {
        modem_disconnect(cc, 0);
        fd_free(cc->FD);
        unsetenv("KUVLOCKDIR");
    }
    bool locked() const { return access(lockfile().c_str(), F_OK) == 0; }
    std::string lockfile() const {
        std::string dev = modem.device();
        for (char &ch : dev)
            if (ch == '/') ch = '_';
        return dir.file("LCK.." + dev);
    }
};

TEST_F(ModemLine, OpenInitialisesAndHoldsTheLockUntilHangUp) {
    EXPECT_FALSE(locked());
    ASSERT_EQ(modem_open(cc), 0);
    std::vector<std::string> want{"AT", "AT&F&C1&D2Q0E0"};
    EXPECT_EQ(modem.commands(), want);
    EXPECT_TRUE(locked());
    // A second instance on the same line finds it locked.
    TestConn other("m2");
    other.cc.FD = fd_create();
    other.cc.FD->line = xstrdup(modem.path().c_str());
    EXPECT_EQ(modem_open(&other.cc), -1);
    fd_free(other.cc.FD);
    modem_disconnect(cc, 0);
    EXPECT_FALSE(locked());
    EXPECT_EQ(cc->FD->fd, -1);
}

// A thread that still holds a reference to the line (a session's reader in the middle of a
// read) keeps its descriptor: the hang-up refuses new references and drops the line's own, and
// the last release closes it, so that no read goes on over a number closed under it and
// perhaps given already to the next descriptor opened.
TEST_F(ModemLine, HangUpLeavesTheCloseToTheLastReference) {
    ASSERT_EQ(modem_open(cc), 0);
    KUVSocket *held = fd_fb_get(cc->FD);
    ASSERT_NE(held, nullptr);
    int fd = cc->FD->fd;
    ASSERT_GE(fd, 0);
    modem_disconnect(cc, 0);
    EXPECT_EQ(fd_fb_get(cc->FD), nullptr);
    EXPECT_EQ(cc->FD->fd, fd);
    EXPECT_NE(fcntl(fd, F_GETFD), -1);  // still open
    fd_fb_release(held);
    EXPECT_EQ(cc->FD->fd, -1);
    EXPECT_FALSE(locked());
}

TEST_F(ModemLine, AnEchoingModemAndAnInitString) {
    modem.echo(true);
    char init[] = "ATZ";
    conn.c.initstring = init;
    ASSERT_EQ(modem_open(cc), 0);
    conn.c.initstring = nullptr;
    std::vector<std::string> want{"AT", "ATZ"};
    EXPECT_EQ(modem.commands(), want);
}

TEST_F(ModemLine, FailedInitReleasesTheLine) {
    PtyModem bad;
    bad.on("AT&F", "\r\nERROR\r\n");
    bad.on("AT", "\r\nOK\r\n");
    zot_free(cc->FD->line);
    cc->FD->line = xstrdup(bad.path().c_str());
    EXPECT_EQ(modem_open(cc), -1);
    EXPECT_EQ(cc->FD->fd, -1);
    std::string dev = bad.device();
    for (char &ch : dev)
        if (ch == '/') ch = '_';
    EXPECT_NE(access(dir.file("LCK.." + dev).c_str(), F_OK), 0);
}

TEST_F(ModemLine, DialWaitsPastNoDialToneUntilConnectOrBusy) {
    modem.on("ATDT0301", "\r\nNO DIALTONE\r\n\r\nCONNECT 9600\r\n");
    modem.on("ATDT0302", "\r\nBUSY\r\n");
    EXPECT_EQ(modem_connect(cc, "0301"), 1);
    modem_disconnect(cc, 0);
    EXPECT_EQ(modem_connect(cc, "0302"), 7);
    std::vector<std::string> cmds = modem.commands();
    ASSERT_EQ(cmds.size(), 6u);
    EXPECT_EQ(cmds[2], "ATDT0301");
    EXPECT_EQ(cmds[5], "ATDT0302");
}

TEST_F(ModemLine, AnswerPassesOverRingsAndKeepOpenKeepsTheLock) {
    ASSERT_EQ(modem_open(cc), 0);
    modem.send("\r\nRING\r\n\r\nRING\r\n\r\nCONNECT 2400\r\n");
    EXPECT_EQ(modem_answer(cc), 0);
    modem_disconnect(cc, 1);
    EXPECT_TRUE(locked());
    EXPECT_GE(cc->FD->fd, 0);
    modem.send("\r\nNO CARRIER\r\n");
    EXPECT_EQ(modem_answer(cc), -1);
    cc_setflags(cc, CC_FLAG_TERMINATE);
    EXPECT_EQ(modem_answer(cc), -1);  // a stop flag ends the wait at once
}

// A call's session ends by stopping its reader, which may sit in a read of the line: the stop
// aborts the line (cc_closereader). The hang-up that keeps the line open takes that mark off
// again once the reader is gone, so that the line answers the next call instead of failing
// every answer from then on.
TEST_F(ModemLine, AKeptLineAnswersTheNextCallAfterItsReaderWasStopped) {
    ASSERT_EQ(modem_open(cc), 0);
    for (int call = 0; call < 2; call++) {
        modem.send("\r\nRING\r\n\r\nCONNECT 2400\r\n");
        ASSERT_EQ(modem_answer(cc), 0) << "call " << call;
        fd_abort(cc->FD);  // what stopping a reader still in its read does
        modem.send("\r\nNO CARRIER\r\n");
        modem_disconnect(cc, 1);
        EXPECT_TRUE(locked());
        KUVSocket *fb = fd_fb_get(cc->FD);
        EXPECT_NE(fb, nullptr) << "call " << call;
        fd_fb_release(fb);
    }
}

}  // namespace
