// UCP sessions on a real instance: a loopback socket pair carries frames between the test (the
// peer, with its own frame writer) and the instance's connection, and the driver's reading
// slot runs on a thread of its own that also writes the waiting replies, as reader and writer.
// Covers transaction numbers, logins on both sides, keep-alive, the answers to requests that cannot
// be served, responses that are NACKs, and the PDU log line.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "connectors/connector-convert.h"
#include "connectors/connector-window.h"
#include "connectors/connector.h"
#include "connectors/engine_fixture.h"
#include "messages/keyword.h"
#include "messages/queue.h"
#include "smsc/ucp.h"
#include "stores/scts.h"
#include "support/ucppeer.h"

namespace {

using kuvtest::EngineTest;
using kuvtest::ucp_peer_frame;
using kuvtest::ucp_peer_hex;
using kuvtest::ucp_peer_submit_fields;
using kuvtest::UcpFrame;

const int kWait = 5000;

// Tests call open() first, then either start_reader() or the driver's functions directly on the
// test thread. The reader thread and the test share the connection and the log, so results that
// the reader produces are waited for by polling or by reading the peer's end.
class UcpSession : public EngineTest {
   public:
    // These stay null until open() fills them. One test never calls open() and builds its own
    // connectors, so TearDown checks for null before it uses them.
    connector_t *c = nullptr, *out = nullptr;
    connectorchild_t *cc = nullptr;
    connectorthread_t *ct = nullptr;
    kuvtest::UcpLink peer;
    std::thread reader;
    std::atomic<bool> stop{false};

    void SetUp() override {
        EngineTest::SetUp();
        ASSERT_EQ(scts_db_init(), 0);
    }

    // Leaves the session connected but not bound: a test that needs a bound one logs in or sets
    // the state itself. The route to "out" gives accepted messages a queue where the test can
    // count them.
    void open(int type, int first_trn = 1) {
        c = make("c", type, PROTOCOL_UCP);
        ucp_func_setup(c);
        // Both limits match the 99 transaction numbers a connection has, so the table of numbers
        // is what runs out first in these tests.
        c->opsmaxoutstanding = 99;
        c->opsmaxpending = 99;
        c->first_trn = first_trn;
        out = make("out");
        c->route = xstrdup("out");
        cc = child(c);
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        // One end of the pair becomes the instance's connection and the other goes to the peer.
        // Both ends live in this process, so no port is needed.
        cc_new_connection(cc, sv[0]);
        peer.reset(sv[1]);
        cc_setstate(cc, ZOTTHREADSTATE_CONNECTED);
        ct = connectorthread_create(cc, CT_FLAG_READER | CT_FLAG_WRITER);
        ct_update2(ct, CT_UPDATE_ALL);
    }

    // The reader has to be joined before its thread object is freed, because its loop uses that
    // object on every pass. The time stamp store is closed after the queue is emptied, and before
    // the base fixture goes down.
    void TearDown() override {
        end_reader();
        if (ct) connectorthread_free(ct);
        if (out) drain(out);
        scts_db_shutdown();
        EngineTest::TearDown();
    }

    // Do not call this while an earlier reader is still unjoined: assigning to a joinable
    // std::thread terminates the program. The flag that ends the loop is not reset here, so a
    // restart has to clear it first.
    void start_reader() {
        reader = std::thread([this] {
            // Each read waits 100 ms at most, so a stop request is noticed quickly, and the count
            // caps the loop at roughly five minutes if nobody asks it to stop.
            for (int i = 0; i < 3000 && !stop; i++) {
                deadline_t d;
                deadline_init_usecs(0, 100000, &d);
                // Only -2, the end of the session, leaves the loop. A read that merely ran out of
                // time returns -1 and is tried again.
                if (c->func_readoperation(ct, &d) == -2) break;
                // The thread is the instance's writer too: answers made on other threads
                // wait on the reply list for it.
                connector_send_replies(ct);
            }
        });
    }

    // May be called more than once, or without a reader: a thread that never ran or was already
    // joined is not joinable. One test calls it in the middle and TearDown calls it again.
    void end_reader() {
        stop = true;
        if (reader.joinable()) reader.join();
    }

    // Sends a request and reads the gateway's answer to it.
    UcpFrame ask(int trn, int op, const std::vector<std::string> &fields, int sumdelta = 0) {
        UcpFrame r;
        // Uses EXPECT because ASSERT can't be used in a function that returns a value. After a
        // failure the caller gets a frame that was not filled in. A sumdelta other than 0 spoils
        // the checksum.
        EXPECT_TRUE(peer.send(trn, 'O', op, fields, sumdelta));
        EXPECT_TRUE(peer.read_match('R', op, &r, kWait)) << "no answer to " << op;
        return r;
    }

    // Needs the connector from open(). A failed ASSERT in here only leaves this helper, and the
    // test itself runs on.
    void users(const std::string &content) {
        dir.write("users", content);
        ASSERT_EQ(accessuser_load(c, "users"), 0);
    }
};

TEST_F(UcpSession, TransactionNumbersRunOneToNinetyNineThenOne) {
    open(CONNECTOR_TYPE_OUTGOING);
    for (int i = 1; i <= 99; i++) ASSERT_EQ(ucp_trninc(ct), i);
    // All 99 numbers are in use at this point, so the number cleared is the only one the next call
    // can return. The same holds for 50 below.
    ucp_clear_trn(cc, 1);
    EXPECT_EQ(ucp_trninc(ct), 1) << "the 100th request reuses a cleared number";
    ucp_clear_trn(cc, 50);
    // Clearing a free number is logged but does no harm to the table: 50 is still handed out
    // afterwards.
    ucp_clear_trn(cc, 50);
    EXPECT_TRUE(log.contains("(c,0) Tried to clear trn 50, which was already free."));
    EXPECT_EQ(ucp_trninc(ct), 50);
}

TEST_F(UcpSession, FullTableWaitsInStepsOfASecond) {
    open(CONNECTOR_TYPE_OUTGOING);
    for (int i = 1; i <= 99; i++) ASSERT_EQ(ucp_trninc(ct), i);
    std::atomic<int> got{0};
    // Runs on its own thread because the call blocks while the table is full, and the test has to
    // free a number meanwhile.
    std::thread t([&] { got = ucp_trninc(ct); });
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_EQ(got.load(), 0);
    // Freed about 1.5 s in, so the waiting call finds it on its next try at about 2 s. By then it
    // has failed at 0 s and 1 s, which gives the two log lines expected at least; the upper bound
    // of 4 leaves room for a slow machine.
    ucp_clear_trn(cc, 42);
    t.join();
    EXPECT_EQ(got.load(), 42);
    int errors = 0;
    for (const auto &m : log.messages())
        if (m.find("Can't find a free trn value! Pausing, and trying again...") !=
            std::string::npos)
            errors++;
    EXPECT_GE(errors, 2);
    EXPECT_LE(errors, 4);

    // A thread told to end gives up instead of waiting.
    cc_setflags(cc, CC_FLAG_TERMINATE);
    // Brings the thread up to date after the flag was set on the connection. The table still holds
    // 99 used numbers, so without the end flag this call would wait again.
    ct_update2(ct, CT_UPDATE_ALL);
    EXPECT_EQ(ucp_trninc(ct), -1);
}

TEST_F(UcpSession, FirstTrnOutsideTheTableStartsAtOne) {
    // Valid numbers are 1 to 99, so these are zero, one above the range and one below it. Each
    // gets its own connector name, such as "x150".
    for (int first : {0, 150, -3}) {
        SCOPED_TRACE(first);
        connector_t *x =
            make(("x" + std::to_string(first)).c_str(), CONNECTOR_TYPE_OUTGOING, PROTOCOL_UCP);
        ucp_func_setup(x);
        x->first_trn = first;
        connectorchild_t *xc = child(x);
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        cc_new_connection(xc, sv[0]);
        ::close(sv[1]);
        connectorthread_t *xt = connectorthread_create(xc, CT_FLAG_WRITER);
        EXPECT_EQ(ucp_trninc(xt), 1);
        connectorthread_free(xt);
    }
}

TEST_F(UcpSession, KeepAliveIsAnsweredOnAnySession) {
    open(CONNECTOR_TYPE_INCOMING);
    start_reader();
    // The length 23 counts everything between STX and ETX, including the checksum. The checksum is
    // the low byte of the sum of all characters up to and including the last slash: here 1060, and
    // 1060 - 1024 = 36, or hex 24.
    ASSERT_TRUE(
        peer.send_raw("\x02"
                      "01/00023/O/31/0/0539/24\x03"));
    UcpFrame r;
    ASSERT_TRUE(peer.read(&r, kWait));
    // The answer repeats the request's number. Its length is 14 for the header, 3 for "A//" and 2
    // for the checksum, 19 in all. Nobody has logged in, so this also shows that a keep-alive
    // needs no bind.
    EXPECT_EQ(r.raw,
              "\x02"
              "01/00019/R/31/A//6C\x03");
}

// All cases run over one connection that never logs in. The codes 01, 02 and 03 therefore show
// that checksum, field count and operation are judged before the login state, which gives 04, and
// that a NACK of this kind leaves the session open.
TEST_F(UcpSession, RequestsThatCannotBeServedAreNacked) {
    open(CONNECTOR_TYPE_INCOMING);
    start_reader();
    std::vector<std::string> f32 = ucp_peer_submit_fields("4670", "123", "hi");
    // A submit has 33 fields; dropping the last one leaves a frame with a correct length and
    // checksum but the wrong number of fields.
    f32.pop_back();
    struct Case {
        const char *name;
        int op;
        std::vector<std::string> fields;
        int sumdelta;
        std::string expect;
    } cases[] = {
        {"51 before login", 51, ucp_peer_submit_fields("4670", "123", "hi"), 0, "N/04/"},
        {"bad checksum", 51, ucp_peer_submit_fields("4670", "123", "hi"), 1, "N/01/"},
        {"32 fields", 51, f32, 0, "N/02/"},
        {"61", 61, {"1", "2"}, 0, "N/03/"},
        {"02", 2, {"1", "2"}, 0, "N/03/"},
        {"50", 50, ucp_peer_submit_fields("4670", "123", "hi"), 0, "N/03/"},
        {"58", 58, ucp_peer_submit_fields("4670", "123", "hi"), 0, "N/03/"},
        {"login STYP 2",
         60,
         {"user", "", "", "2", ucp_peer_hex("pw"), "", "0100", "", "", "", "", ""},
         0,
         "N/03/"},
    };
    // Each request has a number of its own, 10 to 17, so an answer left over from an earlier case
    // would be noticed.
    int trn = 10;
    for (const auto &k : cases) {
        UcpFrame r = ask(trn, k.op, k.fields, k.sumdelta);
        EXPECT_EQ(r.trn, trn) << k.name;
        EXPECT_TRUE(r.sum_ok) << k.name;
        EXPECT_EQ(r.fields.size(), 3u) << k.name;
        // The expected strings end in a slash because the third field, the text of the NACK, is
        // empty.
        EXPECT_EQ(r.field(0) + "/" + r.field(1) + "/" + r.field(2), std::string(k.expect))
            << k.name;
        trn++;
    }
    EXPECT_EQ(queued(out), 0);
}

TEST_F(UcpSession, LoginAsSmsc) {
    open(CONNECTOR_TYPE_INCOMING);
    users("alice secret\n");
    start_reader();
    UcpFrame r =
        ask(1, 60, {"alice", "", "", "1", ucp_peer_hex("secret"), "", "0100", "", "", "", "", ""});
    // Compared with a frame built by the peer's own writer, so the instance's encoder is not
    // checked against itself. The state is read without waiting, so it must already be bound when
    // the answer arrives.
    EXPECT_EQ(r.raw, ucp_peer_frame(1, 'R', 60, {"A", ""}));
    EXPECT_EQ(cc_getstate(cc), ZOTTHREADSTATE_BOUND);
    EXPECT_FALSE(log.contains("736563726574")) << "no password, hex or plain, in any log";
    for (const auto &m : log.messages()) EXPECT_EQ(m.find("secret"), std::string::npos) << m;

    // Bound now, a submit is taken and answered with its destination and time stamp.
    r = ask(2, 51, ucp_peer_submit_fields("4670123", "555", "hello"));
    ASSERT_EQ(r.field(0), "A") << r.raw;
    // The third field is the destination, a colon and a time stamp of 12 digits: "4670123:" is 8
    // characters, so 20 in total.
    EXPECT_EQ(r.field(2).substr(0, 8), "4670123:");
    EXPECT_EQ(r.field(2).size(), 8u + 12u);
    EXPECT_EQ(queued(out), 1);
}

TEST_F(UcpSession, WrongPasswordIsNackedAndTheSessionEnds) {
    open(CONNECTOR_TYPE_INCOMING);
    users("alice secret\n");
    start_reader();
    auto t0 = std::chrono::steady_clock::now();
    UcpFrame r =
        ask(1, 60, {"alice", "", "", "1", ucp_peer_hex("wrong"), "", "0100", "", "", "", "", ""});
    EXPECT_EQ(r.field(0) + "/" + r.field(1), "N/07");
    // The session ends some time after the NACK is readable, so the state is polled for up to 5 s.
    for (int i = 0; i < 50 && cc_getstate(cc) != ZOTTHREADSTATE_IDLE; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(cc_getstate(cc), ZOTTHREADSTATE_IDLE);
    // Measured from before the request until the session is idle, so the minimum holds whether the
    // pause comes before the NACK or after it.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(900));
}

TEST_F(UcpSession, ModeTxRefusesSubmitsButAnswersKeepAlive) {
    open(CONNECTOR_TYPE_INCOMING);
    c->mode = 1;
    // Bound directly, without a login, so that the 04 below comes from the mode and not from a
    // missing login.
    cc_setstate(cc, ZOTTHREADSTATE_BOUND);
    start_reader();
    UcpFrame r = ask(3, 51, ucp_peer_submit_fields("4670", "123", "hi"));
    EXPECT_EQ(r.field(0) + "/" + r.field(1), "N/04");
    r = ask(4, 31, {"0", "0539"});
    EXPECT_EQ(r.field(0), "A");
}

TEST_F(UcpSession, LoginAsClientAndItsAnswers) {
    open(CONNECTOR_TYPE_OUTGOING);
    connector_option_add(c, QRP_KEY_USERNAME, "user");
    connector_option_add(c, QRP_KEY_PASSWORD, "pw");
    connector_setflags(c, CONNECTOR_FLAGS1, CONNECTOR_FLAG_PDULOG);
    start_reader();
    // A return of 0 only means that the request went out. Binding depends on the answer, which the
    // reader thread handles.
    ASSERT_EQ(c->func_login(ct, nullptr), 0);
    UcpFrame req;
    ASSERT_TRUE(peer.read(&req, kWait));
    EXPECT_EQ(req.raw,
              "\x02"
              "01/00041/O/60/user///1/7077//0100//////81\x03");
    // The datalen of 25 is the frame's 41 less 14 for the header and 2 for the checksum, so it
    // includes the last slash. The password, 7077 in hex, is shown as stars.
    EXPECT_TRUE(
        log.contains("(c,0) Write op:60 (SESSION_MANAGEMENT) trn:1 datalen:25 STYP:1 "
                     "OADC:user PWD:***"));
    EXPECT_FALSE(log.contains("7077"));
    // A NACK without an error code is still a refusal.
    ASSERT_TRUE(peer.send(req.trn, 'R', 60, {"N", "", ""}));
    for (int i = 0; i < 30 && !log.contains("Read op:60"); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // The log line may come before the answer is fully handled. Without this pause the check for
    // "not bound" could pass too early.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_NE(cc_getstate(cc), ZOTTHREADSTATE_BOUND);
    EXPECT_EQ(cc->failedconnects, 1);

    // On a new connection an ACK binds.
    end_reader();
    // end_reader() left the flag set, and a new reader would stop at once without this. The old
    // reader is joined before the connection under it is replaced.
    stop = false;
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    cc_new_connection(cc, sv[0]);
    peer.reset(sv[1]);
    cc_setstate(cc, ZOTTHREADSTATE_CONNECTED);
    ct_update2(ct, CT_UPDATE_ALL);
    start_reader();
    ASSERT_EQ(c->func_login(ct, nullptr), 0);
    ASSERT_TRUE(peer.read(&req, kWait));
    EXPECT_EQ(req.trn, 1) << "numbers start again on each connection";
    ASSERT_TRUE(peer.send(req.trn, 'R', 60, {"A", ""}));
    for (int i = 0; i < 30 && cc_getstate(cc) != ZOTTHREADSTATE_BOUND; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(cc_getstate(cc), ZOTTHREADSTATE_BOUND);
}

// No user name or password option is set here, so login sends nothing and binds by itself. The
// short read at the end proves that no frame went out.
TEST_F(UcpSession, WithoutPasswordTheClientIsBoundAtOnce) {
    open(CONNECTOR_TYPE_OUTGOING);
    ASSERT_EQ(c->func_login(ct, nullptr), 0);
    EXPECT_EQ(cc_getstate(cc), ZOTTHREADSTATE_BOUND);
    UcpFrame none;
    EXPECT_FALSE(peer.read(&none, 200));
}

TEST_F(UcpSession, KeepAliveAndPduLogLineOfAReceivedAck) {
    open(CONNECTOR_TYPE_OUTGOING);
    connector_setflags(c, CONNECTOR_FLAGS1, CONNECTOR_FLAG_PDULOG);
    cc_setstate(cc, ZOTTHREADSTATE_BOUND);
    ct_update2(ct, CT_UPDATE_ALL);
    start_reader();
    ASSERT_EQ(c->func_keepalive(ct), 0);
    UcpFrame req;
    ASSERT_TRUE(peer.read(&req, kWait));
    EXPECT_EQ(req.raw,
              "\x02"
              "01/00023/O/31/0/0539/24\x03");
    ASSERT_TRUE(peer.send(req.trn, 'R', 31, {"A", ""}));
    // No request with number 5 was sent; the PDU line is written all the same. The third field is
    // split at the colon into ADC and SCTS, and datalen 24 is "A//", the 20 characters and the
    // last slash.
    ASSERT_TRUE(peer.send(5, 'R', 51, {"A", "", "4912345:010125120000"}));
    for (int i = 0; i < 30 && !log.contains("trn:5"); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(
        log.contains("(c,0) Read op:51 (SUBMIT_SHORT_MESSAGE_RESP) trn:5 ACK:A datalen:24 "
                     "ADC:4912345 SCTS:010125120000"));
}

TEST_F(UcpSession, BadResponsesAreDroppedAndTheSessionGoesOn) {
    open(CONNECTOR_TYPE_OUTGOING);
    cc_setstate(cc, ZOTTHREADSTATE_BOUND);
    start_reader();
    ASSERT_TRUE(peer.send(7, 'R', 51, {"A", "", "1:010125120000"}, 3));
    // The checksum is right this time, but a NACK has three fields and this one has two.
    ASSERT_TRUE(peer.send(8, 'R', 51, {"N", "02"}));
    // Frames are handled in order, so once this answer is here both bad responses have been dealt
    // with and the log can be checked without waiting.
    UcpFrame r = ask(9, 31, {"0", "0539"});
    EXPECT_EQ(r.trn, 9);
    EXPECT_TRUE(log.contains("dropping response trn 7 operation 51 (bad checksum)"));
    EXPECT_TRUE(log.contains("dropping response trn 8 operation 51 (fields do not parse)"));
}

// Reads on the test thread to see the return value itself. A damaged header must give -2, which
// ends the session, and not the -1 of a timeout. The smallest possible length is 16: 14 for the
// header and 2 for the checksum.
TEST_F(UcpSession, CorruptedHeaderEndsTheSession) {
    open(CONNECTOR_TYPE_INCOMING);
    struct Case {
        const char *name;
        std::string bytes;
    } cases[] = {
        {"letters in the trn",
         "\x02"
         "0A/00023/O/31/0/0539/24\x03"},
        {"length below 16",
         "\x02"
         "01/00012/O/31/\x03"},
    };
    for (const auto &k : cases) {
        ASSERT_TRUE(peer.send_raw(k.bytes));
        deadline_t d;
        deadline_init_usecs(1, 0, &d);
        EXPECT_EQ(c->func_readoperation(ct, &d), -2) << k.name;
    }
}

TEST_F(UcpSession, AnswerAfterTheReaderGaveUpOnAShortFrame) {
    open(CONNECTOR_TYPE_INCOMING);
    ASSERT_TRUE(
        peer.send_raw("\x02"
                      "01/00023/O/31/0/05"));
    deadline_t d;
    deadline_init_usecs(0, 300000, &d);
    // A timeout inside a frame is -1, so the session stays open although part of the frame has
    // been consumed.
    EXPECT_EQ(c->func_readoperation(ct, &d), -1);
    // The rest of that frame is passed over on the way to the next STX.
    ASSERT_TRUE(
        peer.send_raw("39/24\x03"
                      "\x02"
                      "02/00023/O/31/0/0539/25\x03"));
    start_reader();
    UcpFrame r;
    ASSERT_TRUE(peer.read(&r, kWait));
    // The first answer carries number 2, which shows that the broken frame 01 was not answered.
    EXPECT_EQ(r.trn, 2);
    EXPECT_EQ(r.field(0), "A");
}

TEST_F(UcpSession, FrameStartedJustBeforeTheReadersDeadlineIsNotLost) {
    open(CONNECTOR_TYPE_INCOMING);
    // Only the STX is there while the reader waits; the rest comes after the reader's
    // deadline (100 ms) has passed.
    std::string frame = ucp_peer_frame(3, 'O', 31, {"0", "0539"});
    ASSERT_TRUE(peer.send_raw(frame.substr(0, 1)));
    start_reader();
    // Longer than two of the reader's 100 ms waits, so the STX is taken in one call and the header
    // in a later one. The reader has to remember the STX between calls.
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    ASSERT_TRUE(peer.send_raw(frame.substr(1)));
    UcpFrame r;
    ASSERT_TRUE(peer.read(&r, kWait));
    EXPECT_EQ(r.trn, 3);
    EXPECT_EQ(r.field(0), "A");
}

TEST_F(UcpSession, FramesAreReadWhereverTheStreamIsCut) {
    open(CONNECTOR_TYPE_INCOMING);
    // Eight keep-alives in one stream, with a stray byte before one of them: written at once
    // (several frames buffered together), a byte at a time, and cut inside headers and bodies.
    std::string stream;
    // Each frame is 25 bytes, 23 plus STX and ETX, so the stream is 201 bytes with the stray one.
    // That byte is skipped in the search for the next STX.
    for (int trn = 1; trn <= 8; trn++) {
        if (trn == 5) stream += "x";
        stream += ucp_peer_frame(trn, 'O', 31, {"0", "0539"});
    }
    // The cuts for 7 and 20 fall at bytes 7 and 27, in the headers of the first and second frames.
    // Those for 20, 3 and 30 fall at 20, 23 and 53: in the first body, between its two checksum
    // digits, and in the third header.
    struct Case {
        const char *name;
        std::vector<size_t> pieces;  // lengths written one after the other; 0: the rest
    } cases[] = {
        {"all at once", {0}},
        {"a byte at a time", std::vector<size_t>(stream.size(), 1)},
        {"inside a header", {7, 20, 0}},
        {"inside a body", {20, 3, 30, 0}},
    };
    start_reader();
    for (const auto &k : cases) {
        size_t at = 0;
        for (size_t n : k.pieces) {
            if (n == 0 || at + n > stream.size()) n = stream.size() - at;
            ASSERT_TRUE(peer.send_raw(stream.substr(at, n))) << k.name;
            at += n;
            // Gives the reader time to see a piece on its own before the next one arrives.
            if (k.pieces.size() > 1) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        // All eight answers are read before the next case starts, since the cases share one
        // connection and use the same numbers.
        for (int trn = 1; trn <= 8; trn++) {
            UcpFrame r;
            ASSERT_TRUE(peer.read(&r, kWait)) << k.name << " trn " << trn;
            EXPECT_EQ(r.trn, trn) << k.name;
            EXPECT_EQ(r.op, 31) << k.name;
            EXPECT_EQ(r.field(0), "A") << k.name;
        }
    }
}

}  // namespace
