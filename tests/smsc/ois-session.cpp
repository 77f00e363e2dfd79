// OIS sessions on real instances: a loopback socket pair carries frames between the tests'
// own peer and the instance's connection, the driver's reading slot runs on a thread as the
// reader does, and received messages go through the real intake to a queue. Covers logins
// on both sides (the padded password, refusals, the state a login needs), SUBMITSM answers
// with the entry's id, malformed and cut frames, the other requests, DELIVERSM from an SMSC,
// SUBMITSM / EXTSUBMITSM / DELIVERSM as built from a PDU, and the PDU log line.
#include <gtest/gtest.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "connectors/connector-convert.h"
#include "connectors/connector-split.h"
#include "connectors/connector.h"
#include "connectors/engine_fixture.h"
#include "connectors/qeutil.h"
#include "messages/keyword.h"
#include "messages/queue.h"
#include "smsc/ois.h"
#include "support/mariadb.h"
#include "support/testplugin.h"
#include "support/oispeer.h"
#include "support/userdb.h"

namespace {

using kuvtest::EngineTest;
using kuvtest::OisFrame;
namespace ois = kuvtest::ois;

// Tests call open first, since it fills c, target, cc, ct and peer; those that read then call
// start_reader, which runs the driver's read function on a thread while ask plays the peer from
// the test's own thread. Settings the reader depends on, such as a changed state, are made between
// the two calls. The flags shared by both threads are atomic.
class OisSession : public EngineTest {
   public:
    connector_t *c = nullptr, *target = nullptr;
    connectorchild_t *cc = nullptr;
    connectorthread_t *ct = nullptr;
    kuvtest::OisLink peer;
    std::thread reader;
    std::atomic<bool> stop{false};
    std::atomic<int> last_rc{0};
    std::atomic<bool> ended{false};

    // An instance of a connector of that type, connected to the peer.
    void open(int type, const char *users = nullptr, int roles = CT_FLAG_READER | CT_FLAG_WRITER) {
        c = make("c", type, PROTOCOL_OIS);
        ois_func_setup(c);
        c->opsmaxoutstanding = 10;
        c->opsmaxpending = 10;
        target = make("target");
        // The name is the one target was made with, so what c takes in lands in target's queue,
        // where the tests count it.
        c->route = xstrdup("target");
        if (users) {
            dir.write("users.txt", users);
            ASSERT_EQ(accessuser_load(c, (dir.path() + "/users.txt").c_str()), 0);
        }
        cc = child(c);
        int sv[2];
        // The pair is connected from the start, so no port or listener is needed. sv[0] goes to
        // the instance and sv[1] to the peer. The ASSERT macros return without a value, which is
        // why open is void.
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        cc_new_connection(cc, sv[0]);
        peer.adopt(sv[1]);
        // With a user list the session starts unbound and has to log in before a message is taken;
        // without one it starts bound and messages pass at once.
        cc_setstate(cc, users ? ZOTTHREADSTATE_CONNECTED : ZOTTHREADSTATE_BOUND);
        ct = connectorthread_create(cc, roles);
        // Runs after the route, users and state are in place. A test that changes flags or options
        // later calls it again.
        ct_update2(ct, CT_UPDATE_ALL);
    }

    // The reader is joined before ct is freed, because its loop passes ct to every read. stop is
    // looked at between reads, so the join can wait for the read under way to return. joinable is
    // false when no reader was started or the test has joined it already.
    void TearDown() override {
        stop = true;
        if (reader.joinable()) reader.join();
        if (ct) connectorthread_free(ct);
        peer.close();
        if (target) drain(target);
        EngineTest::TearDown();
    }

    void start_reader() {
        reader = std::thread([this] {
            // The count bounds the loop even if nobody sets stop: 2000 rounds of 100000
            // microseconds come to about 200 seconds. The deadline is made anew in each round, or
            // the second read would start with a spent one.
            for (int i = 0; i < 2000 && !stop; i++) {
                deadline_t d;
                deadline_init_usecs(0, 100000, &d);
                int rc = c->func_readoperation(ct, &d);
                // Stored before the test for -2, so that a test that has seen ended finds the code
                // that ended the loop.
                last_rc = rc;
                if (rc == -2) break;
            }
            // Also set when stop or the round count ends the loop, so tests of a broken session
            // check last_rc for -2 as well.
            ended = true;
        });
    }

    bool wait_ended(int ms = 8000) {
        // With the default of 8000 ms this is 400 naps of 20 ms. Running out of time returns false
        // and leaves the verdict to the caller.
        for (int i = 0; i < ms / 20 && !ended; i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return ended;
    }

    // Sends a request and returns the answer to it.
    OisFrame ask(uint32_t trn, int op, const std::string &body) {
        // The second argument, 0, marks a request; its answer has the same trn and op with 1 in
        // that place. Returning only after the answer keeps one request under way at a time.
        EXPECT_TRUE(peer.send(ois::frame(trn, 0, op, body)));
        OisFrame f;
        EXPECT_TRUE(peer.next(f)) << "no answer to op " << op;
        EXPECT_EQ(f.trn, trn);
        EXPECT_EQ(f.result, 1);
        EXPECT_EQ(f.op, op);
        return f;
    }
};

TEST_F(OisSession, LoginWithThePaddedPasswordThenSubmitGetsTheEntryId) {
    open(CONNECTOR_TYPE_INCOMING, "alice abc\n");
    start_reader();
    // Before the login a message is refused (the session has a user store).
    OisFrame r = ask(1, OIS_OP_SUBMITSM, ois::submit_body(ois::Submit{}));
    // A refusal is the result octet alone, without the id and time that follow an accepted
    // message.
    EXPECT_EQ(r.body, std::string(1, '\1'));
    EXPECT_EQ(queued(target), 0);

    // The store holds "abc"; the three spaces fill the password up to six characters and must not
    // count as part of it.
    r = ask(2, OIS_OP_LOGIN, ois::login("alice", "abc   "));
    EXPECT_EQ(r.body, std::string(1, '\0'));
    EXPECT_EQ(cc_getstate(cc), ZOTTHREADSTATE_BOUND);

    ois::Submit s;
    s.smeref = 0x80000001u;  // top bit set: read and answered like any other
    s.srr = 255;
    s.priority = 0;
    s.vptype = 2;
    s.vprel = 11;  // an hour
    r = ask(3, OIS_OP_SUBMITSM, ois::submit_body(s));
    // One result octet, four octets of id and fourteen time digits: 1 + 4 + 14 = 19.
    ASSERT_EQ(r.body.size(), 19u);
    EXPECT_EQ(r.body[0], 0);
    EXPECT_EQ(r.body.substr(5), std::string(14, '0'));
    ASSERT_EQ(queued(target), 1);
    QE *qe = peek(target);
    ASSERT_NE(qe, nullptr);
    // The id is read from offset 1, low octet first, and holds just the low 32 bits of the entry's
    // id: an entry 0x100000005 would be answered as 5.
    EXPECT_EQ(ois::get_le(r.body, 1, 4), uint32_t(uint64_t(qe_id_i(qe)) & 0xFFFFFFFFu));
    EXPECT_STREQ(qe_option_get(qe, QRP_KEY_MESSAGE), "hello");
    EXPECT_STREQ(qe_option_get(qe, QRP_KEY_DESTADDR), "4670123456");
    // This comes from the srr of 255 set above, and the priority sent as 0 is kept in the entry as
    // 1.
    EXPECT_EQ(qe_option_getint(qe, QRP_KEY_DLR, 0), 1);
    EXPECT_EQ(qe_option_getint(qe, QRP_KEY_PRIORITY, 0), 1);
}

// The refusal is answered, and the session ends once the answer is written (going idle at
// once would close the connection under it).
TEST_F(OisSession, WrongPasswordIsRefusedAndTheSessionEndsAfterTheReply) {
    open(CONNECTOR_TYPE_INCOMING, "alice abc\n");
    start_reader();
    OisFrame r = ask(1, OIS_OP_LOGIN, ois::login("alice", "abd   "));
    EXPECT_EQ(r.body, std::string(1, '\1'));
    // The test looks for the drop flag, not for a -2 from the read function, as the mark that the
    // session is to end.
    EXPECT_EQ(cc->flags & CC_FLAG_DROP, CC_FLAG_DROP);
}

TEST_F(OisSession, OtherRequestsAreAnsweredWithTheirResponseAndResultOne) {
    open(CONNECTOR_TYPE_INCOMING);
    start_reader();
    struct Case {
        int op;
        // The expected answer, not what is sent: each case sends the same submit body. EXTSUBMITSM
        // gets a result octet of 1, the other three an empty body.
        std::string body;
    } cases[] = {{OIS_OP_EXTSUBMITSM, std::string(1, '\1')},
                 {OIS_OP_STATUSREPORT, ""},
                 {OIS_OP_ENQUIRESM, ""},
                 {OIS_OP_DELETESM, ""}};
    // Goes up with every request, so that ask would notice an answer belonging to an earlier one.
    uint32_t trn = 10;
    for (const Case &k : cases) {
        OisFrame r = ask(trn++, k.op, ois::submit_body(ois::Submit{}));
        EXPECT_EQ(r.body, k.body) << k.op;
    }
    EXPECT_EQ(queued(target), 0);
}

TEST_F(OisSession, SubmitCutAtEveryLengthIsAnsweredWithResultOneAndTheStreamStaysInStep) {
    open(CONNECTOR_TYPE_INCOMING);
    start_reader();
    std::string full = ois::submit_body(ois::Submit{});
    for (size_t n = 0; n < full.size(); n++) {
        // The frame header gives the length of the shortened body, so the frame itself is whole
        // and only the fields inside it run out. That is why the reader can answer and go on with
        // the next frame.
        OisFrame r = ask(uint32_t(100 + n), OIS_OP_SUBMITSM, full.substr(0, n));
        EXPECT_EQ(r.body, std::string(1, '\1')) << "length " << n;
    }
    // The whole body after all the cut ones shows that no octet was left over or taken twice in
    // between.
    OisFrame r = ask(7, OIS_OP_SUBMITSM, full);
    EXPECT_EQ(r.body[0], 0);
    EXPECT_EQ(queued(target), 1);
    EXPECT_FALSE(ended.load());
}

TEST_F(OisSession, RefusalsOfIntakeAnswerThree) {
    open(CONNECTOR_TYPE_INCOMING);
    start_reader();
    ois::Submit noaddr;
    noaddr.dest = "";
    EXPECT_EQ(ask(1, OIS_OP_SUBMITSM, ois::submit_body(noaddr)).body, std::string(1, '\3'));
    ois::Submit badudh;
    badudh.options = 0x08 | 2;  // the text would start with a UDH
    // The first octet of a UDH is its length: it announces nine octets and two follow. The escape
    // ends before z, which is no hex digit.
    badudh.text = "\x09zz";
    EXPECT_EQ(ask(2, OIS_OP_SUBMITSM, ois::submit_body(badudh)).body, std::string(1, '\3'));
    EXPECT_EQ(queued(target), 0);
}

TEST_F(OisSession, PluginRefusalsAnswerTwoOrTheirOwnCode) {
    open(CONNECTOR_TYPE_INCOMING);
    // The list is in place before the reader starts; the loop below then changes its contents only
    // between requests.
    c->plugins = pbuf_create(1, 1, nullptr);
    start_reader();
    struct Case {
        int verdict;  // of the before-receive plugin
        // A negative verdict is answered as 2 whatever its value, while a positive one goes out as
        // the result itself, so 5 stays 5.
        int result;
    } cases[] = {{-1, 2}, {-7, 2}, {5, 5}};
    uint32_t trn = 1;
    for (const Case &k : cases) {
        SCOPED_TRACE(k.verdict);
        kuvtest::TestPlugin gate("gate", "on=before_receive result=" + std::to_string(k.verdict),
                                 KUV_TESTPLUGIN);
        pbuf_append(c->plugins, gate.usage());
        OisFrame r = ask(trn++, OIS_OP_SUBMITSM, ois::submit_body(ois::Submit{}));
        EXPECT_EQ(r.body, std::string(1, char(k.result)));
        // gate is destroyed at the end of the loop body, so the list must let go of its usage
        // first. The answer has arrived by then.
        pbuf_clear(c->plugins);
    }
    EXPECT_EQ(queued(target), 0);
    // A plugin that lets the message pass: accepted.
    kuvtest::TestPlugin pass("pass", "result=0 route=" + std::string(target->name), KUV_TESTPLUGIN);
    pbuf_append(c->plugins, pass.usage());
    OisFrame r = ask(trn++, OIS_OP_SUBMITSM, ois::submit_body(ois::Submit{}));
    EXPECT_EQ(r.body[0], 0);
    EXPECT_EQ(queued(target), 1);
    // The reader has to be gone before the list is freed, as intake on its thread runs the
    // plugins. The pointer is cleared so that teardown does not meet the freed list.
    stop = true;
    reader.join();
    pbuf_free(c->plugins);
    c->plugins = nullptr;
}

TEST_F(OisSession, AUserWithoutCreditIsRefusedWithOne) {
    KUV_REQUIRE_MARIADB();
    kuvtest::UserDb users("ois_");
    ASSERT_TRUE(users.ok());
    users.add("broke", ", creditssend", ", 0");
    users.add("rich", ", creditssend", ", 5");
    open(CONNECTOR_TYPE_INCOMING);
    kuvtest::UserDb::use(c);
    kuvtest::UserDb::from_loopback(cc);
    // open was called without a user list and left the session bound; it is set back here so that
    // the login against the database counts.
    cc_setstate(cc, ZOTTHREADSTATE_CONNECTED);
    start_reader();
    EXPECT_EQ(ask(1, OIS_OP_LOGIN, ois::login("broke", "pw    ")).body, std::string(1, '\0'));
    // Both operations that bring in a message are tried, since each has to pass the credit check.
    for (int op : {OIS_OP_SUBMITSM, OIS_OP_DELIVERSM}) {
        SCOPED_TRACE(op);
        std::string body = op == OIS_OP_SUBMITSM ? ois::submit_body(ois::Submit{})
                                                 : ois::deliver_body("4670123456", "123", 1, "x");
        EXPECT_EQ(ask(uint32_t(op + 2), op, body).body, std::string(1, '\1'));
    }
    EXPECT_EQ(queued(target), 0);
    EXPECT_TRUE(log.contains("credit check refused user `broke'"));
    // The same session logged in again as a user with credit: accepted, and charged.
    EXPECT_EQ(ask(9, OIS_OP_LOGIN, ois::login("rich", "pw    ")).body, std::string(1, '\0'));
    OisFrame r = ask(10, OIS_OP_SUBMITSM, ois::submit_body(ois::Submit{}));
    EXPECT_EQ(r.body[0], 0);
    EXPECT_EQ(queued(target), 1);
    stop = true;
    reader.join();
    // One accepted message takes one credit, 5 - 1 = 4, and the two refused ones leave the other
    // user at 0.
    EXPECT_EQ(users.column("creditssend", "rich"), "4");
    EXPECT_EQ(users.column("creditssend", "broke"), "0");
    drain(target);
    // Done here because users is a local of the test and is gone before TearDown runs.
    connector_logout(cc);
    access_connector_free(c);
}

TEST_F(OisSession, AHeaderCutShortEndsTheSession) {
    open(CONNECTOR_TYPE_INCOMING);
    start_reader();
    // The count is given because the string holds NULs. These four octets are no more than the
    // trn, and the peer keeps its end open, so it is not a close that ends the reader.
    peer.send(std::string("\1\0\0\0", 4));
    EXPECT_TRUE(wait_ended());
    EXPECT_EQ(last_rc.load(), -2);
}

TEST_F(OisSession, AResultFlagAboveOneEndsTheSession) {
    open(CONNECTOR_TYPE_INCOMING);
    start_reader();
    std::string f = ois::frame(1, 0, OIS_OP_ENQUIRESM, "");
    // The octet after the four of the trn is the result flag, 0 in a request and 1 in an answer.
    // The rest of the frame stays correct.
    f[4] = 7;
    peer.send(f);
    EXPECT_TRUE(wait_ended());
    EXPECT_EQ(last_rc.load(), -2);
}

TEST_F(OisSession, DeliverFromAnSmscIsUnescapedAndQueued) {
    open(CONNECTOR_TYPE_OUTGOING);
    start_reader();
    std::string text = "a~b\nc";
    // 8-bit data coding, so that intake keeps the bytes as they are.
    OisFrame r = ask(4, OIS_OP_DELIVERSM, ois::deliver_body("555", "4670999", 42, text, 4));
    EXPECT_EQ(r.body, std::string(1, '\0'));
    ASSERT_EQ(queued(target), 1);
    EXPECT_EQ(std::string(qe_option_get(peek(target), QRP_KEY_MESSAGE)), text);
    // A text ending in an escape character is malformed.
    std::string body = ois::deliver_body("555", "4670999", 43, "x");
    std::string bad = ois::pack7("x~");
    // Counted from the end: two times of 14 digits make 28, and before them stand the text size,
    // the octet count and the one octet that "x" packs into.
    size_t at = body.size() - 28 - 1 - 1 - 1;  // SMTEXTSIZEC, length, one packed octet
    body.replace(at, 3, std::string(1, char(2)) + char(bad.size()) + bad);
    r = ask(5, OIS_OP_DELIVERSM, body);
    EXPECT_EQ(r.body, std::string(1, '\1'));
    EXPECT_EQ(queued(target), 1);
    // So is a text whose octets hold fewer septets than SMTEXTSIZEC says: "xyz" needs three.
    body = ois::deliver_body("555", "4670999", 44, "x");
    // Three septets are 21 bits and need three octets; the two kept hold 16 bits, enough for two
    // septets.
    std::string cut = ois::pack7("xyz").substr(0, 2);
    body.replace(at, 3, std::string(1, char(3)) + char(cut.size()) + cut);
    r = ask(6, OIS_OP_DELIVERSM, body);
    EXPECT_EQ(r.body, std::string(1, '\1'));
    EXPECT_EQ(queued(target), 1);
}

TEST_F(OisSession, OutgoingLoginIsBoundByLoginRespAndLogged) {
    open(CONNECTOR_TYPE_OUTGOING);
    connector_setflags(c, CONNECTOR_FLAGS1, CONNECTOR_FLAG_PDULOG);
    connector_option_add(c, QRP_KEY_USERNAME, "user");
    connector_option_add(c, QRP_KEY_PASSWORD, "abcdefgh");
    c->first_trn = 1;
    cc->trn = 0;
    cc_setstate(cc, ZOTTHREADSTATE_CONNECTED);
    // Run again because the flags, options and state were changed after open had done it.
    ct_update2(ct, CT_UPDATE_ALL);
    start_reader();
    // The call returns before the peer has answered. It is the reader that takes the answer and
    // binds the session, hence the polling below.
    ASSERT_EQ(c->func_login(ct, nullptr), 0);
    OisFrame f;
    ASSERT_TRUE(peer.next(f));
    EXPECT_EQ(f.op, OIS_OP_LOGIN);
    EXPECT_EQ(f.result, 0);
    // The eight-letter password is cut to the six characters the login has room for.
    EXPECT_EQ(f.body, ois::login("user", "abcdef"));
    peer.send(ois::frame(f.trn, 1, OIS_OP_LOGIN, std::string(1, '\0')));
    for (int i = 0; i < 100 && cc_getstate(cc) != ZOTTHREADSTATE_BOUND; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(cc_getstate(cc), ZOTTHREADSTATE_BOUND);
    std::string trn = std::to_string(f.trn);
    // The log adds 100 to the operation of an answer: the frame carries 13 with the result flag
    // set and is shown as 113.
    EXPECT_TRUE(log.contains("(c,0) Read op:113 (LOGIN_RESP) trn:" + trn + " datalen:1 RESULT:0"));
    EXPECT_TRUE(log.contains("(c,0) Write op:13 (LOGIN) trn:" + trn +
                             " datalen:11 USERNAME:user PASSWORD:***"));
    EXPECT_FALSE(log.contains("abcdef"));
    // The debug dump of the written frame has the password bytes masked too.
    EXPECT_TRUE(log.contains("00 0D 00 00 0B 00 04 75 73 65 72 2A 2A 2A 2A 2A 2A"));
    EXPECT_FALSE(log.contains("61 62 63 64 65 66"));
}

TEST_F(OisSession, WithoutUsernameTheOutgoingSessionIsBoundAtOnce) {
    open(CONNECTOR_TYPE_OUTGOING);
    cc_setstate(cc, ZOTTHREADSTATE_CONNECTED);
    // No reader runs here, so the state must be set by the call itself.
    EXPECT_EQ(c->func_login(ct, nullptr), 0);
    EXPECT_EQ(cc_getstate(cc), ZOTTHREADSTATE_BOUND);
}

// PDUs as the send slot builds them, written at once by a snapshot without a session role.
class OisBuild : public OisSession {
   public:
    qepdu_t *pdu(const std::string &text, int dlr = 0) {
        QE *qe = entry(cc);
        // Entries are kept apart from the PDUs: a PDU that func_send accepts is not freed by the
        // tests, a refused one is, and the entry is freed in TearDown either way.
        msgs.push_back(qe);
        qepdu_t *p = qepdu_create();
        p->qe = qe;
        p->charcode = 3;
        p->dlr = dlr;
        // 22 digits, more than the 18 an OIS address takes.
        vbuf_append(&p->destaddr, "4670123456789012345678");
        vbuf_append2(&p->msg, text.data(), int(text.size()));
        return p;
    }
    void TearDown() override {
        for (QE *qe : msgs) qe_free(qe);
        OisSession::TearDown();
    }
    std::vector<QE *> msgs;
};

TEST_F(OisBuild, SubmitAndExtSubmitFieldByField) {
    open(CONNECTOR_TYPE_OUTGOING, nullptr, 0);
    for (int smscop : {1, 2}) {
        qepdu_t *p = pdu("hi ~", 1);
        qe_option_replaceint(p->qe, QRP_KEY_SMSCOP, smscop);
        qe_option_replaceint(p->qe, QRP_KEY_VP, 3600);
        if (smscop == 2) qe_option_replaceint(p->qe, QRP_KEY_CHARCODE, 2);
        qe_option_replaceint(p->qe, QRP_KEY_REPLYPATH, 1);
        qe_option_replaceint(p->qe, QRP_KEY_DESTADDRTON, 1);
        qe_option_replaceint(p->qe, QRP_KEY_DESTADDRNPI, 1);
        // Read before the send, as p is not to be used once func_send has accepted it.
        int64_t id = qe_id_i(p->qe);
        ASSERT_EQ(c->func_send(ct, p), 0);
        OisFrame f;
        ASSERT_TRUE(peer.next(f));
        int op = smscop == 1 ? OIS_OP_SUBMITSM : OIS_OP_EXTSUBMITSM;
        EXPECT_EQ(f.op, op);
        ois::Message m = ois::parse_message(op, f.body);
        ASSERT_TRUE(m.ok) << smscop;
        EXPECT_EQ(m.dest, "467012345678901234");  // cut to 18
        EXPECT_EQ(m.orig, "0");                   // an empty source
        EXPECT_EQ(m.dup, 2);
        // The top bit is cleared: an id of 0x80000005 would go out as 5.
        EXPECT_EQ(m.ref, uint32_t(id) & 0x7FFFFFFFu);
        EXPECT_EQ(m.priority, 1);
        EXPECT_EQ(m.vptype, 2);
        // The 3600 seconds as a relative period: (11 + 1) * 5 minutes is one hour.
        EXPECT_EQ(m.vprel, 11);
        EXPECT_EQ(m.srr, 255);
        EXPECT_EQ(m.options, smscop == 1 ? 0x08 + 1 : 0x10 + 1);
        EXPECT_EQ(m.text, "hi ~");  // raw, unescaped
        EXPECT_EQ(m.textsize, 4);
        EXPECT_EQ(m.tail, 0u);
        // The shift binds first, so this is 0x80 | 0x10 = 0x90, with the address type 1 above the
        // low four bits.
        EXPECT_EQ(m.dest_type, 0x80 | 1 << 4);
        EXPECT_EQ(m.dest_npi, 1);
    }
    // Any other operation is refused.
    c->smscop = 3;
    qepdu_t *p = pdu("x");
    EXPECT_EQ(c->func_send(ct, p), -1);
    qepdu_free(p);
    // Neither text nor UDH.
    c->smscop = 1;
    p = pdu("");
    EXPECT_EQ(c->func_send(ct, p), 11);
    qepdu_free(p);
}

TEST_F(OisBuild, DeliverIsEscapedAndPacked) {
    open(CONNECTOR_TYPE_INCOMING, nullptr, 0);
    ASSERT_EQ(c->func_send(ct, pdu("a~\nz")), 0);
    OisFrame f;
    ASSERT_TRUE(peer.next(f));
    EXPECT_EQ(f.op, OIS_OP_DELIVERSM);
    ois::Message m = ois::parse_message(OIS_OP_DELIVERSM, f.body);
    ASSERT_TRUE(m.ok);
    // Counts characters after escaping: the tilde and the newline become two each, so four turn
    // into six.
    EXPECT_EQ(m.textsize, 6);
    EXPECT_EQ(ois::unpack7(m.text, m.textsize), "a\\~^Jz");
    EXPECT_EQ(m.addinfo, 1);
    EXPECT_EQ(m.accepttime, std::string(14, '0'));
    EXPECT_EQ(m.invoketime, std::string(14, '0'));
}

}  // namespace
