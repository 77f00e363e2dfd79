// The QRP server through the real daemon: logons and their replies, what is refused before a
// logon, single submissions and batches reaching the SMSC (an npm smpp fake SMSC behind the
// outgoing connector), and the PDU log lines with passwords masked. Frames are written
// literally, byte for byte as they go over the wire.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "e2e/kuvd_stand.h"
#include "messages/qrp.h"
#include "support/mariadb.h"
#include "support/nodepeer.h"
#include "support/ports.h"
#include "support/qrpclient.h"

#ifndef KUVD_BIN
#error "KUVD_BIN names the kuvd program under test"
#endif

namespace {

using kuvtest::QrpClient;
using kuvtest::QrpFrame;

class Qrp : public ::testing::Test {
   protected:
    std::unique_ptr<kuvtest::NodePeer> smsc;
    std::unique_ptr<kuvtest::KuvdStand> stand;
    int qrp_port = -1;
    std::vector<std::string> smsc_args{"server"};
    std::string qrp_extra = "ALLOWROUTE=0\n", general_extra;
    std::string users =
        "alice secret ROUTE=out\nbob bobpw ROUTE=out\nadmin adminpw ADMIN ROUTE=out\n";

    void SetUp() override {
        std::string why = kuvtest::NodePeer::missing();
        if (!why.empty()) GTEST_SKIP() << why;
        smsc = std::make_unique<kuvtest::NodePeer>("smpp-peer.js", smsc_args);
        std::string line;
        ASSERT_TRUE(smsc->until("listening", line, 15000));
        int port = std::stoi(kuvtest::json_field(line, "port"));
        qrp_port = kuvtest::free_port();
        int key = 0x6c000000 | ((getpid() & 0xffff) << 8);
        stand = std::make_unique<kuvtest::KuvdStand>(
            key, port, users,
            general_extra + "CONNECTOR qrp <\nTYPE=INCOMING\nPROTOCOL=QRP\nADDRESS=127.0.0.1:" +
                std::to_string(qrp_port) + "\nINSTANCES=6\nUSERS=users.txt\nLOGPDU=1\n" +
                qrp_extra + ">\n");
        ASSERT_TRUE(stand->start()) << stand->dir().read("kuvd.out");
        for (int i = 0; i < 100 && !kuvtest::port_open(qrp_port); i++) usleep(50000);
    }
    static QrpFrame logon(QrpClient &c, const char *user, const char *password) {
        return c.call(1, {{22, user}, {23, password}});
    }
    // Whether the SMSC got a submit_sm holding the text within the time.
    bool smsc_got(const std::string &text, int ms = 15000) {
        for (const std::string &l : smsc->seen())
            if (l.find("\"submit_sm\"") != std::string::npos && l.find(text) != std::string::npos)
                return true;
        std::string line;
        return smsc->until(text, line, ms);
    }
};

TEST_F(Qrp, LogonAnswersWithTheServerAndTheUser) {
    QrpClient c(qrp_port);
    ASSERT_TRUE(c.connected());
    QrpFrame r = logon(c, "alice", "secret");
    ASSERT_EQ(r.op, 101);
    EXPECT_EQ(r.code(), 0);
    std::string systemtype = r.get(35);
    EXPECT_EQ(systemtype.size(), 16u) << systemtype;
    EXPECT_EQ(systemtype.rfind("KUV", 0), 0u) << systemtype;
    EXPECT_EQ(r.get(28), "UTF-8");
    EXPECT_EQ(r.get(100), "KUV");
    EXPECT_EQ(r.get(34), "127.0.0.1");
    EXPECT_EQ(r.get(46), "39");
    EXPECT_FALSE(r.has(105)) << "a plain user is no administrator";

    QrpClient a(qrp_port);
    r = logon(a, "admin", "adminpw");
    EXPECT_EQ(r.code(), 0);
    EXPECT_EQ(r.get(105), "1");
    EXPECT_EQ(r.get(46), std::to_string(0xbffff));

    // The literal bytes of a refused logon; the connection ends after the answer.
    QrpClient w(qrp_port);
    ASSERT_TRUE(
        w.send_raw(std::string("\x02"
                               "001\n022:alice\n023:wrong\n\x03")));
    r = w.read();
    EXPECT_EQ(r.op, 101);
    EXPECT_EQ(r.code(), 3);
    EXPECT_TRUE(w.closed_within(5000));
}

TEST_F(Qrp, BeforeALogon) {
    QrpClient c(qrp_port);
    struct Case {
        int op, reply, code;
    } cases[] = {
        {3, 103, 6},    // LOGOFF: the session goes on
        {2, 102, 10},   // SENDMESSAGE
        {10, 110, 10},  // QUERYMESSAGE: nobody's messages before a logon
        {6, 106, 10},   // GETCONNECTORINFO: client addresses and user names
        {13, 113, 6},   // KEEPALIVE is not served
        {14, 114, 6},   // GETROUTELOG neither
        {99, 199, 6},   // unknown
        {7, 107, 10},   // REFRESH needs its permission
        {36, 136, 10},  // GETPLUGININFO
        {37, 137, 10},  // GETGROUPINFO
        {38, 138, 10},  // GETZENTRAXINFO: cluster addresses
        // Nothing queued is read, taken or changed before a logon either.
        {8, 108, 10},   // GETCONNECTORQUEUE
        {9, 109, 10},   // GETORPHANS
        {11, 111, 10},  // DELETEMESSAGE
        {26, 126, 10},  // REQUESTMESSAGE
        {29, 129, 10},  // GETFIRSTMESSAGE
        {30, 130, 10},  // CONFIRMMESSAGE
        {35, 135, 10},  // RESCHEDULEMESSAGE
    };
    for (const Case &k : cases) {
        QrpFrame r = c.call(k.op, {{8, "123"}, {16, "4142"}});
        EXPECT_EQ(r.op, k.reply) << k.op;
        EXPECT_EQ(r.code(), k.code) << k.op;
    }
    // A batch before a logon queues nothing: refused, and the connection ends.
    QrpFrame r = c.call(4);
    EXPECT_EQ(r.op, 104);
    EXPECT_EQ(r.code(), 10);
    EXPECT_TRUE(c.closed_within(5000));

    // A first byte that starts no frame ends the session without an answer.
    QrpClient x(qrp_port);
    ASSERT_TRUE(x.send_raw("hello"));
    EXPECT_TRUE(x.closed_within(5000));
}

TEST_F(Qrp, SendMessage) {
    QrpClient c(qrp_port);
    ASSERT_EQ(logon(c, "alice", "secret").code(), 0);
    struct Case {
        const char *name;
        std::vector<std::pair<int, std::string>> options;
        int code;
    } cases[] = {
        {"not hexadecimal", {{8, "123"}, {16, "ABC"}}, 11},
        {"not a digit", {{8, "123"}, {16, "4G"}}, 11},
        {"header longer than the data", {{8, "123"}, {106, "1"}, {16, "0500030102"}}, 15},
        {"bad UDH option", {{8, "123"}, {14, "zz"}, {16, "4142"}}, 11},
    };
    for (const Case &k : cases) {
        QrpFrame r = c.call(2, k.options);
        EXPECT_EQ(r.op, 102) << k.name;
        EXPECT_EQ(r.code(), k.code) << k.name;
        EXPECT_FALSE(r.has(1)) << k.name;
    }
    QrpFrame r = c.call(2, {{2, "4911"}, {8, "4670000001"}, {16, "48656C6C6F20717270"}});
    EXPECT_EQ(r.op, 102);
    EXPECT_EQ(r.code(), 0);
    std::string id = r.get(1);
    EXPECT_FALSE(id.empty());
    EXPECT_EQ(id.find_first_not_of("0123456789"), std::string::npos) << id;
    EXPECT_TRUE(smsc_got("Hello qrp")) << stand->dir().read("log/kuvd.log");

    // With ALLOWROUTE off (it is on by default for QRP) the client's ROUTE is ignored: the
    // message takes the user's route.
    r = c.call(2, {{8, "4670000003"}, {38, "nowhere"}, {16, "726F7574652069676E6F726564"}});
    EXPECT_EQ(r.code(), 0);
    EXPECT_TRUE(smsc_got("route ignored"));

    r = c.call(3);
    EXPECT_EQ(r.op, 103);
    EXPECT_EQ(r.code(), 0);
    EXPECT_TRUE(c.closed_within(5000));
}

TEST_F(Qrp, BatchWithABadMessage) {
    QrpClient c(qrp_port);
    ASSERT_EQ(logon(c, "alice", "secret").code(), 0);
    QrpFrame r = c.call(4);
    EXPECT_EQ(r.op, 104);
    EXPECT_EQ(r.code(), 0);
    std::string stream = QrpClient::frame(2, {{8, "4671"}, {16, "6669727374"}}) +  // first
                         QrpClient::frame(2, {{8, "4672"}, {16, "XYZ"}}) +         // bad
                         QrpClient::frame(2, {{8, "4673"}, {16, "7468697264"}}) +  // third
                         QrpClient::frame(5, {});
    ASSERT_TRUE(c.send_raw(stream));
    r = c.read();
    EXPECT_EQ(r.op, 105);
    EXPECT_EQ(r.code(), 11);
    EXPECT_TRUE(smsc_got("first"));
    EXPECT_TRUE(smsc_got("third"));
    // The end frame's ETX is left unread, so the server closes after its answer.
    EXPECT_TRUE(c.closed_within(5000));
}

// A batch stream that stops without ENDBATCH ends thirty seconds after its last byte, with
// one ENDBATCH_RESP; what came whole before is queued.
TEST_F(Qrp, ABatchWithoutItsEndEndsAfterThirtyQuietSeconds) {
    QrpClient c(qrp_port);
    ASSERT_EQ(logon(c, "alice", "secret").code(), 0);
    ASSERT_EQ(c.call(4).code(), 0);
    ASSERT_TRUE(c.send_raw(QrpClient::frame(2, {{8, "4674"}, {16, "717569657420656E64"}})));
    QrpFrame r = c.read(45000);
    EXPECT_EQ(r.op, 105);
    EXPECT_EQ(r.code(), 0);
    EXPECT_TRUE(smsc_got("quiet end"));
    EXPECT_EQ(c.read(2000).op, -1) << "one answer only";
}

TEST_F(Qrp, PduLogMasksPasswords) {
    {
        QrpClient c(qrp_port);
        ASSERT_EQ(logon(c, "alice", "secret").code(), 0);
        EXPECT_EQ(c.call(3).code(), 0);
    }
    std::string log;
    for (int i = 0; i < 100; i++) {
        log = stand->dir().read("log/pdu.qrp");
        if (log.find("op:103") != std::string::npos) break;
        usleep(50000);
    }
    EXPECT_NE(log.find("Read op:1 (LOGON)"), std::string::npos) << log;
    EXPECT_NE(log.find("PASSWORD:***"), std::string::npos) << log;
    EXPECT_NE(log.find("Write op:101 (LOGON_RESP)"), std::string::npos) << log;
    EXPECT_EQ(log.find("secret"), std::string::npos) << log;
}

// Messages held back by a delivery time wait in the outgoing queue, where their owner, and
// only he (or an administrator), finds, lists, deletes and reschedules them.
// DELTIME counts seconds from now: one beyond the clock's range neither wraps into the past
// (sending at once) nor breaks the daemon; the message waits for the farthest time there is.
TEST_F(Qrp, ADeliveryTimeBeyondTheClocksRangeIsTheFarthestOne) {
    QrpClient alice(qrp_port);
    ASSERT_EQ(logon(alice, "alice", "secret").code(), 0);
    std::string status[2];
    const char *deltimes[2] = {"3600", "9223372036854775807"};
    for (int i = 0; i < 2; i++) {
        QrpFrame r = alice.call(2, {{8, "4670000019"}, {20, deltimes[i]}, {16, "6869"}});
        ASSERT_EQ(r.code(), 0) << deltimes[i];
        r = alice.call(10, {{1, r.get(1)}});
        EXPECT_EQ(r.code(), 0) << deltimes[i];
        status[i] = r.get(61);
    }
    EXPECT_FALSE(status[0].empty());
    EXPECT_EQ(status[1], status[0]) << "waits as one due in an hour does";
}

TEST_F(Qrp, QueuedMessagesByTheirOwner) {
    QrpClient alice(qrp_port), bob(qrp_port), admin(qrp_port);
    ASSERT_EQ(logon(alice, "alice", "secret").code(), 0);
    ASSERT_EQ(logon(bob, "bob", "bobpw").code(), 0);
    ASSERT_EQ(logon(admin, "admin", "adminpw").code(), 0);
    std::string ids[2];
    const char *texts[2] = {"6C61746572206F6E65",
                            "6C617465722074776F"};  // "later one", "later two"
    for (int i = 0; i < 2; i++) {
        QrpFrame r =
            alice.call(2, {{8, "467000001" + std::to_string(i)}, {20, "3600"}, {16, texts[i]}});
        ASSERT_EQ(r.code(), 0);
        ids[i] = r.get(1);
    }
    struct Query {
        QrpClient *client;
        std::string id;
        int code;
    } queries[] = {
        {&alice, ids[0], 0},
        {&bob, ids[0], 10},  // another's
        {&admin, ids[0], 0},
        {&alice, "999999", 7},
    };
    for (const Query &q : queries) {
        QrpFrame r = q.client->call(10, {{1, q.id}});
        EXPECT_EQ(r.op, 110) << q.id;
        EXPECT_EQ(r.code(), q.code) << q.id;
        EXPECT_EQ(r.has(61), q.code == 0) << q.id;  // STATUS
        EXPECT_EQ(r.get(1), q.code == 0 ? q.id : "") << q.id;
    }
    EXPECT_EQ(alice.call(10).code(), 7) << "no ID";

    struct Listing {
        QrpClient *client;
        std::vector<std::pair<int, std::string>> options;
        int code;
        std::string size;
    } listings[] = {
        {&alice, {{59, "out"}}, 0, "2"},
        {&bob, {{59, "out"}}, 0, "0"},
        {&admin, {{59, "out"}}, 0, "2"},
        {&alice, {{59, "out"}, {86, "1"}}, 0, "1"},
        {&alice, {}, 2, ""},  // no CONNECTOR
    };
    for (const Listing &l : listings) {
        QrpFrame r = l.client->call(8, l.options);
        EXPECT_EQ(r.op, 108);
        EXPECT_EQ(r.code(), l.code);
        EXPECT_EQ(r.get(86), l.size);
    }
    QrpFrame r = alice.call(9);
    EXPECT_EQ(r.op, 109);
    EXPECT_EQ(r.code(), 0);
    EXPECT_EQ(r.get(86), "0");

    EXPECT_EQ(bob.call(11, {{1, ids[0]}}).code(), 7) << "another's";
    EXPECT_EQ(bob.call(35, {{1, ids[1]}}).code(), 7) << "another's";
    EXPECT_EQ(alice.call(11, {{1, ids[0]}}).code(), 0);
    EXPECT_EQ(alice.call(11, {{1, ids[0]}}).code(), 7) << "already gone";
    EXPECT_EQ(alice.call(11, {{59, "nowhere"}}).code(), 5);
    EXPECT_EQ(alice.call(11).code(), 0) << "the user's orphans";
    EXPECT_EQ(alice.call(35).code(), 7) << "no ID";
    EXPECT_EQ(alice.call(35, {{1, ids[1]}, {20, "0"}}).code(), 0);
    EXPECT_TRUE(smsc_got("later two"));

    struct Move {
        QrpClient *client;
        std::vector<std::pair<int, std::string>> options;
        int code;
    } moves[] = {
        {&alice, {{59, "out"}, {60, "out"}}, 10},  // no permission to move
        {&admin, {{59, "out"}, {60, "nowhere"}}, 5},
        {&admin, {{59, "nowhere"}, {60, "out"}}, 5},
    };
    for (const Move &m : moves) {
        r = m.client->call(33, m.options);
        EXPECT_EQ(r.op, 133);
        EXPECT_EQ(r.code(), m.code);
    }
}

TEST_F(Qrp, HoldingAConnectorKeepsItsQueue) {
    QrpClient alice(qrp_port), admin(qrp_port);
    ASSERT_EQ(logon(alice, "alice", "secret").code(), 0);
    ASSERT_EQ(logon(admin, "admin", "adminpw").code(), 0);
    struct Case {
        QrpClient *client;
        int op;
        std::vector<std::pair<int, std::string>> options;
        int code;
    } cases[] = {
        {&alice, 27, {{59, "out"}, {61, "1"}}, 10},
        {&admin, 27, {{61, "1"}}, 2},
        {&admin, 27, {{59, "nowhere"}, {61, "1"}}, 5},
        {&alice, 34, {{59, "out"}, {123, "2"}}, 10},
        {&admin, 34, {{59, "nowhere"}, {123, "2"}}, 5},
        {&admin, 34, {{59, "out"}}, 5},  // no MODE
        {&alice, 36, {}, 0},
        {&alice, 37, {}, 0},
        {&alice, 38, {}, 0},
    };
    for (const Case &k : cases) {
        QrpFrame r = k.client->call(k.op, k.options);
        EXPECT_EQ(r.op, k.op + 100);
        EXPECT_EQ(r.code(), k.code) << k.op;
    }
    QrpFrame r = admin.call(27, {{59, "out"}, {61, "1"}});
    EXPECT_EQ(r.code(), 0);
    EXPECT_EQ(r.get(61), "1");
    ASSERT_EQ(alice.call(2, {{8, "4670000020"}, {16, "6F6E20686F6C64"}}).code(), 0);  // "on hold"
    EXPECT_EQ(admin.call(8, {{59, "out"}}).get(86), "1");
    r = admin.call(27, {{59, "out"}, {61, "0"}});
    EXPECT_EQ(r.code(), 0);
    EXPECT_EQ(r.get(61), "0");
    EXPECT_TRUE(smsc_got("on hold"));
}

// Messages routed to the QRP connector for a user (XUSERNAME, set by the feeding
// administrator) are fetched by that user's clients only.
class QrpDelivery : public Qrp {
   public:
    QrpDelivery() { users += "feeder feedpw ADMIN ROUTE=qrp\ncarol carolpw ROUTE=qrp\n"; }
    std::string feed(QrpClient &feeder, const char *user, const char *hextext) {
        QrpFrame r = feeder.call(2, {{8, "4670000030"}, {119, user}, {16, hextext}});
        EXPECT_EQ(r.code(), 0);
        return r.get(1);
    }
    // The message's state as its sender reads it, once it is no longer queued.
    static std::string status_after(QrpClient &feeder, const std::string &id, const char *want) {
        std::string status;
        for (int i = 0; i < 100 && status != want; i++) {
            status = feeder.call(10, {{1, id}}).get(61);
            if (status != want) usleep(50000);
        }
        return status;
    }
};

TEST_F(QrpDelivery, RequestMessagePushesAndSettles) {
    QrpClient feeder(qrp_port), alice(qrp_port), bob(qrp_port);
    ASSERT_EQ(logon(feeder, "feeder", "feedpw").code(), 0);
    ASSERT_EQ(logon(alice, "alice", "secret").code(), 0);
    ASSERT_EQ(logon(bob, "bob", "bobpw").code(), 0);
    std::string id = feed(feeder, "alice", "70757368206D65");  // "push me"

    QrpFrame r = alice.call(26, {{86, "0"}});
    EXPECT_EQ(r.op, 126);
    EXPECT_EQ(r.code(), 0);
    EXPECT_EQ(r.get(86), "1");
    EXPECT_EQ(alice.read(500).op, -1) << "nothing pushed";

    r = bob.call(26, {{86, "1"}});
    EXPECT_EQ(r.get(86), "0") << "bob's queue is empty";
    EXPECT_EQ(bob.read(500).op, -1);

    r = alice.call(26, {{86, "1"}});
    EXPECT_EQ(r.op, 126);
    EXPECT_EQ(r.code(), 0);
    QrpFrame push = alice.read();
    ASSERT_EQ(push.op, 2);
    EXPECT_EQ(push.code(), 0);
    EXPECT_EQ(push.get(1), id);
    EXPECT_EQ(push.get(16), "70757368206D65");
    ASSERT_TRUE(alice.send(102, {{40, "0"}}));
    EXPECT_EQ(status_after(feeder, id, "1"), "1") << "DELIVERED";
    EXPECT_EQ(alice.call(26, {{86, "0"}}).get(86), "0");

    // An error answer leaves the message to the retry scheme, which here has no retries.
    std::string again = feed(feeder, "alice", "7265747279");  // "retry"
    for (int i = 0; i < 100 && alice.call(26, {{86, "0"}}).get(86) != "1"; i++) usleep(50000);
    ASSERT_EQ(alice.call(26, {{86, "1"}}).code(), 0);
    push = alice.read();
    ASSERT_EQ(push.op, 2);
    EXPECT_EQ(push.get(1), again);
    ASSERT_TRUE(alice.send(102, {{40, "3"}}));
    EXPECT_EQ(status_after(feeder, again, "3"), "3") << "FAILED, with no retries configured";
}

// The answer to a pushed message is read as the session reads every frame of the client: the
// same line ends (LF or NUL) and the same limits (a line or a frame beyond them closes the
// connection and is no answer: the message is not counted as delivered).
TEST_F(QrpDelivery, APushAnswerIsReadWithTheSessionsLimitsAndLineEnds) {
    const std::string head = "\x02" + std::string("102\n");  // the answer's STX and operation
    std::string huge_line = "999:" + std::string(QRP_MAX_LINE_DEFAULT + 1, 'y') + "\n";
    std::string long_frame;
    while (long_frame.size() <= size_t(QRP_MAX_FRAME_DEFAULT))
        long_frame += "900:" + std::string(QRP_MAX_LINE_DEFAULT - 64, 'y') + "\n";
    const struct Case {
        const char *name;
        std::string answer;
        const char *status;  // the message's state after it: 1 delivered, 3 failed
    } cases[] = {
        {"a RETCODE line ended by a NUL", head + "040:0" + '\0' + "\x03", "1"},
        {"a line beyond the line limit", head + "040:0\n" + huge_line + "\x03", "3"},
        {"a frame beyond the frame limit", head + "040:0\n" + long_frame + "\x03", "3"},
    };
    QrpClient feeder(qrp_port);
    ASSERT_EQ(logon(feeder, "feeder", "feedpw").code(), 0);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        QrpClient alice(qrp_port);
        ASSERT_EQ(logon(alice, "alice", "secret").code(), 0);
        std::string id = feed(feeder, "alice", "616E73776572");  // "answer"
        for (int i = 0; i < 100 && alice.call(26, {{86, "0"}}).get(86) != "1"; i++) usleep(50000);
        ASSERT_EQ(alice.call(26, {{86, "1"}}).code(), 0);
        ASSERT_EQ(alice.read().get(1), id);
        // The server may close before the rest of an answer beyond a limit is written.
        (void)alice.send_raw(c.answer);
        std::string status;
        for (int i = 0; i < 6 && status != c.status; i++)
            status = status_after(feeder, id, c.status);
        EXPECT_EQ(status, c.status);
    }
}

// A client has thirty seconds to answer a pushed message; silence fails it (error 2), once,
// and the session goes on.
TEST_F(QrpDelivery, SilenceAfterAPushFailsTheMessage) {
    QrpClient feeder(qrp_port), alice(qrp_port);
    ASSERT_EQ(logon(feeder, "feeder", "feedpw").code(), 0);
    ASSERT_EQ(logon(alice, "alice", "secret").code(), 0);
    // An answer that takes some seconds still counts.
    std::string slow = feed(feeder, "alice", "736C6F77");  // "slow"
    for (int i = 0; i < 100 && alice.call(26, {{86, "0"}}).get(86) != "1"; i++) usleep(50000);
    ASSERT_EQ(alice.call(26, {{86, "1"}}).code(), 0);
    ASSERT_EQ(alice.read().get(1), slow);
    EXPECT_EQ(alice.read(5000).op, -1);
    ASSERT_TRUE(alice.send(102, {{40, "0"}}));
    EXPECT_EQ(status_after(feeder, slow, "1"), "1");

    std::string id = feed(feeder, "alice", "7175696574");  // "quiet"
    for (int i = 0; i < 100 && alice.call(26, {{86, "0"}}).get(86) != "1"; i++) usleep(50000);
    ASSERT_EQ(alice.call(26, {{86, "1"}}).code(), 0);
    ASSERT_EQ(alice.read().get(1), id);
    // Anything the client sent now would count as its answer: it stays silent.
    EXPECT_EQ(alice.read(35000).op, -1);
    EXPECT_EQ(status_after(feeder, id, "3"), "3");
    QrpFrame r = alice.call(26, {{86, "0"}});
    EXPECT_EQ(r.op, 126);
    EXPECT_EQ(r.get(86), "0");
}

// A stop while a pushed message waits for the client's answer is no verdict on the message:
// the stop is not held for the answer, not even by a client that has sent a part of it, the
// message is not failed (which gave its charge back although it stays stored), and the
// restarted daemon pushes it again.
TEST_F(QrpDelivery, AStopWhileAPushAwaitsItsAnswerKeepsTheMessageForTheNextRun) {
    const struct Case {
        const char *name;
        std::string sent;  // of the answer, before the stop
    } cases[] = {
        {"nothing", ""},
        {"half an answer", std::string("\x02") + "102\n040:"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string id;
        {
            QrpClient feeder(qrp_port), alice(qrp_port);
            ASSERT_EQ(logon(feeder, "feeder", "feedpw").code(), 0);
            ASSERT_EQ(logon(alice, "alice", "secret").code(), 0);
            id = feed(feeder, "alice", "6B656570206D65");  // "keep me"
            for (int i = 0; i < 100 && alice.call(26, {{86, "0"}}).get(86) != "1"; i++)
                usleep(50000);
            ASSERT_EQ(alice.call(26, {{86, "1"}}).code(), 0);
            ASSERT_EQ(alice.read().get(1), id);
            if (!c.sent.empty()) {
                ASSERT_TRUE(alice.send_raw(c.sent));
            }
            auto t0 = std::chrono::steady_clock::now();
            EXPECT_EQ(stand->stop(), 0);
            EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(15))
                << "the stop waited for the client's answer";
        }
        ASSERT_TRUE(stand->start()) << stand->dir().read("kuvd.out");
        for (int i = 0; i < 100 && !kuvtest::port_open(qrp_port); i++) usleep(50000);
        QrpClient feeder(qrp_port), alice(qrp_port);
        ASSERT_EQ(logon(feeder, "feeder", "feedpw").code(), 0);
        ASSERT_EQ(logon(alice, "alice", "secret").code(), 0);
        for (int i = 0; i < 100 && alice.call(26, {{86, "0"}}).get(86) != "1"; i++) usleep(50000);
        ASSERT_EQ(alice.call(26, {{86, "1"}}).code(), 0) << stand->dir().read("log/connector.qrp");
        QrpFrame push = alice.read();
        ASSERT_EQ(push.op, 2);
        EXPECT_EQ(push.get(1), id);
        ASSERT_TRUE(alice.send(102, {{40, "0"}}));
        EXPECT_EQ(status_after(feeder, id, "1"), "1") << "DELIVERED once pushed again";
    }
}

TEST_F(QrpDelivery, GetFirstHoldsUntilConfirmed) {
    QrpClient feeder(qrp_port), bob(qrp_port);
    ASSERT_EQ(logon(feeder, "feeder", "feedpw").code(), 0);
    ASSERT_EQ(logon(bob, "bob", "bobpw").code(), 0);
    std::string first = feed(feeder, "alice", "6F6E65");   // "one"
    std::string second = feed(feeder, "alice", "74776F");  // "two"
    std::string second_reader;
    {
        QrpClient alice(qrp_port);
        ASSERT_EQ(logon(alice, "alice", "secret").code(), 0);
        EXPECT_EQ(alice.call(30, {{1, first}}).code(), 6) << "nothing held";
        QrpFrame r = alice.call(29);
        EXPECT_EQ(r.op, 129);
        EXPECT_EQ(r.code(), 0);
        EXPECT_EQ(r.get(1), first);
        EXPECT_EQ(r.get(16), "6F6E65");
        EXPECT_EQ(r.get(86), "1");
        EXPECT_EQ(alice.call(29).code(), 6) << "one held already";
        EXPECT_EQ(alice.call(30, {{1, second}, {40, "0"}}).code(), 7);
        EXPECT_EQ(alice.call(30, {{40, "0"}}).code(), 7);
        EXPECT_EQ(alice.call(30, {{1, first}, {40, "0"}}).code(), 0);
        EXPECT_EQ(status_after(feeder, first, "1"), "1");
        EXPECT_EQ(alice.call(29).get(1), second);
        // bob's client sees none of alice's messages.
        r = bob.call(29);
        EXPECT_EQ(r.code(), 0);
        EXPECT_FALSE(r.has(1));
    }
    // Held but never confirmed: the next client of alice gets it.
    QrpClient again(qrp_port);
    ASSERT_EQ(logon(again, "alice", "secret").code(), 0);
    for (int i = 0; i < 100 && second_reader.empty(); i++) {
        second_reader = again.call(29).get(1);
        if (second_reader.empty()) usleep(50000);
    }
    EXPECT_EQ(second_reader, second);
}

// A message routed to QRP for a user of the SMPP side: that user's QRP client takes it by
// REQUESTMESSAGE and answers 0, and the receipt the SMPP client asked for says DELIVRD.
TEST_F(QrpDelivery, AnAnsweredPushReachesTheSenderAsADeliveredReceipt) {
    QrpClient carol(qrp_port);
    ASSERT_EQ(logon(carol, "carol", "carolpw").code(), 0);
    kuvtest::NodePeer sender("smpp-peer.js",
                             {"client", std::to_string(stand->in_port()), "system_id=carol",
                              "password=carolpw", "receipt=1", "text=fetch me"});
    std::string line;
    ASSERT_TRUE(sender.until("submit_sm_resp", line, 20000)) << stand->dir().read("kuvd.out");
    EXPECT_EQ(kuvtest::json_field(line, "command_status"), "0") << line;
    for (int i = 0; i < 100 && carol.call(26, {{86, "0"}}).get(86) != "1"; i++) usleep(50000);
    ASSERT_EQ(carol.call(26, {{86, "1"}}).code(), 0);
    QrpFrame push = carol.read();
    ASSERT_EQ(push.op, 2);
    EXPECT_EQ(push.get(16), "6665746368206D65");  // "fetch me"
    ASSERT_TRUE(carol.send(102, {{40, "0"}}));
    ASSERT_TRUE(sender.until("\"deliver_sm\"", line, 30000)) << stand->dir().read("kuvd.out");
    EXPECT_NE(line.find("stat:DELIVRD"), std::string::npos) << line;
    sender.wait(15000);
}

// What is held when the daemon is killed survives the restart: a message a client fetched by
// GETFIRSTMESSAGE without confirming goes to the next client, and a message queued on a
// connector on hold is sent once the restarted daemon's connector is released.
TEST_F(QrpDelivery, HeldMessagesSurviveAKillAndARestart) {
    std::string fetched;
    {
        QrpClient feeder(qrp_port), alice(qrp_port), admin(qrp_port);
        ASSERT_EQ(logon(feeder, "feeder", "feedpw").code(), 0);
        ASSERT_EQ(logon(alice, "alice", "secret").code(), 0);
        ASSERT_EQ(logon(admin, "admin", "adminpw").code(), 0);
        fetched = feed(feeder, "alice", "6B656570206D65");  // "keep me"
        std::string got;
        for (int i = 0; i < 100 && got.empty(); i++) {
            got = alice.call(29).get(1);
            if (got.empty()) usleep(50000);
        }
        ASSERT_EQ(got, fetched);
        ASSERT_EQ(admin.call(27, {{59, "out"}, {61, "1"}}).code(), 0);
        ASSERT_EQ(alice.call(2, {{8, "4670000040"}, {16, "7374696C6C206865726521"}}).code(),
                  0);  // "still here!"
        ASSERT_EQ(admin.call(8, {{59, "out"}}).get(86), "1");
        stand->kill9();
    }
    ASSERT_TRUE(stand->start()) << stand->dir().read("kuvd.out");
    for (int i = 0; i < 100 && !kuvtest::port_open(qrp_port); i++) usleep(50000);
    QrpClient feeder(qrp_port), alice(qrp_port), admin(qrp_port);
    ASSERT_EQ(logon(feeder, "feeder", "feedpw").code(), 0);
    ASSERT_EQ(logon(alice, "alice", "secret").code(), 0);
    ASSERT_EQ(logon(admin, "admin", "adminpw").code(), 0);
    std::string got;
    for (int i = 0; i < 200 && got.empty(); i++) {
        got = alice.call(29).get(1);
        if (got.empty()) usleep(50000);
    }
    EXPECT_EQ(got, fetched);
    EXPECT_EQ(alice.call(30, {{1, fetched}, {40, "0"}}).code(), 0);
    EXPECT_EQ(status_after(feeder, fetched, "1"), "1");
    EXPECT_EQ(admin.call(27, {{59, "out"}, {61, "0"}}).code(), 0);
    EXPECT_TRUE(smsc_got("still here!", 30000)) << stand->dir().read("kuvd.out");
}

// Values of one key in the order they came.
std::vector<std::string> all_of(const QrpFrame &f, int key) {
    std::vector<std::string> out;
    auto range = f.options.equal_range(key);
    for (auto it = range.first; it != range.second; ++it) out.push_back(it->second);
    return out;
}

TEST_F(Qrp, ConnectorInfo) {
    QrpClient alice(qrp_port);
    ASSERT_EQ(logon(alice, "alice", "secret").code(), 0);
    EXPECT_EQ(alice.call(6, {{59, "nowhere"}}).code(), 5);

    QrpFrame r = alice.call(6);
    EXPECT_EQ(r.op, 106);
    EXPECT_FALSE(r.has(40)) << "data, no RETCODE";
    std::vector<std::string> names = all_of(r, 59);
    EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
    EXPECT_NE(std::find(names.begin(), names.end(), "out"), names.end());
    EXPECT_NE(std::find(names.begin(), names.end(), "qrp"), names.end());

    // The outgoing connector binds to the SMSC for its first message.
    ASSERT_EQ(alice.call(2, {{8, "4670000040"}, {16, "696E666F"}}).code(), 0);  // "info"
    ASSERT_TRUE(smsc_got("info"));
    std::string state;
    for (int i = 0; i < 100 && state != "8"; i++) {
        r = alice.call(6, {{59, "out"}});
        state = r.get(83);
        if (state != "8") usleep(50000);
    }
    EXPECT_EQ(state, "8") << "bound";
    EXPECT_EQ(r.get(87), "2") << "outgoing";
    EXPECT_EQ(r.get(86), "0");
    EXPECT_EQ(r.get(88).size(), 4u) << r.get(88);  // two decimals

    // Of the six QRP instances only alice's session is listed: idle ones are left out.
    r = alice.call(6, {{59, "qrp"}});
    EXPECT_EQ(r.get(85), "6");
    EXPECT_EQ(r.options.count(91), 1u);
    EXPECT_EQ(r.get(22), "alice");
    EXPECT_EQ(r.get(34), "127.0.0.1");
    for (const std::string &s : all_of(r, 83)) EXPECT_NE(s, "2");
}

// Refresh and reload asked over QRP: only with the permission, answered after the refresh,
// the asking session kept.
TEST_F(Qrp, RefreshAndReloadByAnOperator) {
    QrpClient alice(qrp_port), admin(qrp_port);
    ASSERT_EQ(logon(alice, "alice", "secret").code(), 0);
    ASSERT_EQ(logon(admin, "admin", "adminpw").code(), 0);
    QrpFrame r = alice.call(7);
    EXPECT_EQ(r.op, 107);
    EXPECT_EQ(r.code(), 10);
    EXPECT_EQ(alice.call(32).code(), 10);

    stand->dir().write("server.cfg", "SERVERNAME=Y\n" + stand->dir().read("server.cfg"));
    r = admin.call(32, {}, 60000);
    EXPECT_EQ(r.op, 132);
    EXPECT_EQ(r.code(), 0);
    EXPECT_EQ(alice.call(9).code(), 0) << "a reload keeps the sessions";
    QrpClient fresh(qrp_port);
    EXPECT_EQ(logon(fresh, "alice", "secret").get(100), "Y");

    r = admin.call(7, {}, 60000);
    EXPECT_EQ(r.op, 107);
    EXPECT_EQ(r.code(), 0);
    EXPECT_TRUE(alice.closed_within(15000)) << "a refresh closes the others";
    EXPECT_EQ(admin.call(9).code(), 0) << "the asking session stays";
}

// SQL run for an operator on a profile of the private MariaDB server, and the profiles listed.
class QrpDb : public Qrp {
   public:
    QrpDb() {
        general_extra =
            "DB kuvtest <\nTYPE=MYSQL\nHOST=localhost\nSOCKET=" + kuvtest::mariadb_socket() +
            "\nDBNAME=kuvtest\nUSERNAME=root\n>\n";
    }
    void SetUp() override {
        KUV_REQUIRE_MARIADB();
        Qrp::SetUp();
    }
};

TEST_F(QrpDb, DbRequestAndDbInfo) {
    QrpClient alice(qrp_port), admin(qrp_port);
    ASSERT_EQ(logon(alice, "alice", "secret").code(), 0);
    ASSERT_EQ(logon(admin, "admin", "adminpw").code(), 0);
    struct Refused {
        QrpClient *client;
        std::vector<std::pair<int, std::string>> options;
        int code;
    } refused[] = {
        {&alice, {{125, "kuvtest"}, {124, "SELECT 1"}}, 10},
        {&admin, {{124, "SELECT 1"}}, 5},
        {&admin, {{125, "nowhere"}, {124, "SELECT 1"}}, 5},
        {&admin, {{125, "kuvtest"}, {124, ""}}, 5},
    };
    for (const Refused &k : refused) {
        QrpFrame r = k.client->call(28, k.options);
        EXPECT_EQ(r.op, 128);
        EXPECT_EQ(r.code(), k.code);
        EXPECT_FALSE(r.has(126));
    }
    QrpFrame r = admin.call(28, {{125, "kuvtest"}, {124, "SELECT 1 AS a, NULL AS b"}});
    EXPECT_EQ(r.code(), 0);
    EXPECT_EQ(r.get(1), "0");
    EXPECT_EQ(r.options.count(125), 2u);
    EXPECT_EQ(r.get(125), "a");
    EXPECT_EQ(r.options.count(126), 1u) << "no field for NULL";
    EXPECT_EQ(r.get(126), "31");
    for (const char *sql : {"DROP TABLE IF EXISTS qrp_t",
                            "CREATE TABLE qrp_t (id INT AUTO_INCREMENT PRIMARY KEY, "
                            "password VARCHAR(20))"})
        EXPECT_EQ(admin.call(28, {{125, "kuvtest"}, {124, sql}}).code(), 0) << sql;
    r = admin.call(28, {{125, "kuvtest"}, {124, "INSERT INTO qrp_t SET password='hunter2'"}});
    EXPECT_EQ(r.code(), 0);
    EXPECT_EQ(r.get(1), "1");
    EXPECT_FALSE(r.has(125));
    r = admin.call(28, {{125, "kuvtest"}, {124, "SELECT password FROM qrp_t"}});
    EXPECT_EQ(r.get(126), "68756E74657232");
    EXPECT_EQ(admin.call(28, {{125, "kuvtest"}, {124, "DROP TABLE qrp_t"}}).code(), 0);

    r = alice.call(31);
    EXPECT_EQ(r.op, 131);
    EXPECT_EQ(r.get(100), "kuvtest");
    EXPECT_EQ(r.get(87), "MYSQL");
    EXPECT_EQ(r.get(125), "kuvtest");
    EXPECT_TRUE(r.has(85));
    EXPECT_EQ(alice.call(31, {{125, "nowhere"}}).code(), 5);

    // The PDU log shows neither the secret in the SQL nor the fields read.
    std::string log;
    for (int i = 0; i < 100; i++) {
        log = stand->dir().read("log/pdu.qrp");
        if (log.find("op:131") != std::string::npos) break;
        usleep(50000);
    }
    EXPECT_NE(log.find("op:128"), std::string::npos) << log;
    EXPECT_EQ(log.find("hunter2"), std::string::npos) << log;
    EXPECT_EQ(log.find("68756E74657232"), std::string::npos) << log;
}

// A reload keeps logged-on sessions (a changed password counts for new logons only) and
// takes the new server name; a refresh closes the sessions.
TEST_F(Qrp, ReloadKeepsSessionsAndRefreshClosesThem) {
    QrpClient c(qrp_port);
    ASSERT_EQ(logon(c, "alice", "secret").code(), 0);
    stand->dir().write("users.txt", "alice newpw ROUTE=out\nadmin adminpw ADMIN ROUTE=out\n");
    stand->dir().write("server.cfg", "SERVERNAME=X\n" + stand->dir().read("server.cfg"));
    ASSERT_EQ(stand->run({"--reload"}), 0);
    QrpFrame r = c.call(2, {{8, "4670000002"}, {16, "616674657220726C6F6164"}});
    EXPECT_EQ(r.code(), 0) << "no new logon needed";
    EXPECT_TRUE(smsc_got("after rload"));

    QrpClient old(qrp_port);
    EXPECT_EQ(logon(old, "alice", "secret").code(), 3);
    QrpClient fresh(qrp_port);
    r = logon(fresh, "alice", "newpw");
    EXPECT_EQ(r.code(), 0);
    EXPECT_EQ(r.get(100), "X");

    ASSERT_EQ(stand->run({"--refresh"}), 0);
    EXPECT_TRUE(c.closed_within(15000));
    EXPECT_TRUE(fresh.closed_within(15000));
}

// Reports injected by a client: with ALLOW_INJECT_DLR a report naming the SMSC's id of a
// message reaches the SMPP client that sent it; without, it is logged and dropped; both answer
// RETCODE 0, also for an id that matches nothing.
class QrpInject : public Qrp {
   public:
    QrpInject() {
        smsc_args = {"server", "receipts=0"};
        qrp_extra = "ALLOW_INJECT_DLR=1\n";
        plain_port = kuvtest::free_port();
        general_extra =
            "LOGLEVEL=INFO\nCONNECTOR plainqrp <\nTYPE=INCOMING\nPROTOCOL=QRP\nADDRESS=127.0.0.1:" +
            std::to_string(plain_port) + "\nINSTANCES=1\nUSERS=users.txt\nLOGLEVEL=INFO\n>\n";
    }
    int plain_port;
};

TEST_F(QrpInject, ReportsReachTheSenderOnlyWhereAllowed) {
    kuvtest::NodePeer client(
        "smpp-peer.js",
        {"client", std::to_string(stand->in_port()), "system_id=alice", "password=secret",
         "destination=4670000009", "text=inject me", "receipt=1"});
    std::string line;
    ASSERT_TRUE(client.until("submit_sm_resp", line, 20000));
    ASSERT_TRUE(smsc->until("inject me", line, 20000));
    std::string smscid = kuvtest::json_field(line, "message_id");
    ASSERT_FALSE(smscid.empty()) << line;

    QrpClient plain(plain_port);
    ASSERT_EQ(logon(plain, "alice", "secret").code(), 0);
    std::vector<std::pair<int, std::string>> report = {
        {25, "5"}, {140, smscid}, {52, "DELIVERED"}, {2, "4670000009"}, {8, "4911"}};
    EXPECT_EQ(plain.call(2, report).code(), 0);
    std::string log;
    for (int i = 0; i < 100; i++) {
        log.clear();
        for (const auto &f : std::filesystem::directory_iterator(stand->dir().path() + "/log"))
            log += stand->dir().read("log/" + f.path().filename().string());
        if (log.find("injecting delivery report not allowed") != std::string::npos) break;
        usleep(50000);
    }
    EXPECT_NE(log.find("injecting delivery report not allowed"), std::string::npos);

    QrpClient c(qrp_port);
    ASSERT_EQ(logon(c, "alice", "secret").code(), 0);
    EXPECT_EQ(c.call(2, {{25, "5"}, {140, "FFFFFF"}, {52, "DELIVERED"}, {2, "1"}, {8, "2"}}).code(),
              0);
    EXPECT_EQ(c.call(2, report).code(), 0);
    EXPECT_TRUE(client.until("\"deliver_sm\"", line, 20000)) << log;
}

}  // namespace
