// SMPP sessions on a real instance: a loopback socket pair carries raw PDUs between the test
// (the peer) and the instance's connection, and the driver's reading slot runs on a thread of
// its own as the reader does. Covers the dispatcher's answers, the framing faults, the PDU
// log line, query_sm, cancel_sm and replace_sm with and without HEXID, and a replace_sm
// whose text does not fit short_message.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "connectors/connector-split.h"
#include "connectors/engine_fixture.h"
#include "foundation/pool.h"
#include "messages/keyword.h"
#include "messages/queue.h"
#include "smsc/smpp.h"

namespace {

using kuvtest::EngineTest;

// Each of the four words goes out most significant byte first, the SMPP order, so a trn of 5 ends
// the header as 00 00 00 05. len is only what the caller claims: nothing compares it with a body,
// which lets the tests send lengths that are too short, too long or never honoured.
std::string header(uint32_t len, uint32_t id, uint32_t status, uint32_t trn) {
    std::string s;
    for (uint32_t v : {len, id, status, trn})
        for (int i = 3; i >= 0; i--) s += char((v >> (8 * i)) & 0xFF);
    return s;
}

// The NUL becomes part of the string, so cstr("") is one zero octet, the wire form of an empty
// C-octet field.
std::string cstr(const std::string &s) {
    return s + '\0';
}

// The C-octet string at *at of a PDU, moving *at past its NUL.
std::string take_cstr(const std::string &pdu, size_t *at) {
    // Without a NUL the value runs to the end of the PDU and *at lands one past its size; another
    // call from there would make substr throw.
    size_t nul = pdu.find('\0', *at);
    if (nul == std::string::npos) nul = pdu.size();
    std::string v = pdu.substr(*at, nul - *at);
    *at = nul + 1;
    return v;
}

// The cast keeps a byte such as 0xFF from being sign-extended over the upper bits. There is no
// bounds check: the caller makes sure that four bytes follow at.
uint32_t be32(const std::string &s, size_t at) {
    uint32_t v = 0;
    for (int i = 0; i < 4; i++) v = (v << 8) | static_cast<unsigned char>(s[at + i]);
    return v;
}

// The test thread plays the peer on one end of the socket pair while the reader thread runs the
// instance's reading slot on the other. A test sets flags and state, calls start_reader, then
// pairs send with next. Only the reader consumes what send writes, so no answer comes before
// start_reader.
class SmppSession : public EngineTest {
   public:
    connector_t *c = nullptr;
    connectorchild_t *cc = nullptr;
    connectorthread_t *ct = nullptr;
    int peer = -1;
    std::thread reader;
    std::atomic<bool> stop{false};
    // The result of the latest reading slot. It is stored before ended is set, so a test that has
    // seen ended true reads the final one.
    std::atomic<int> last_rc{0};
    // Also set after stop or when the rounds run out, so the tests of a broken session check
    // last_rc as well.
    std::atomic<bool> ended{false};
    // Bytes read from the peer socket and not yet returned by next; one read may bring several
    // PDUs or part of one.
    std::string in;

    void SetUp() override {
        EngineTest::SetUp();
        c = make("in", CONNECTOR_TYPE_INCOMING);
        smpp_func_setup(c);
        c->opsmaxoutstanding = 10;
        c->opsmaxpending = 10;
        cc = child(c);
        int sv[2];
        // A failure here leaves SetUp with ct null and peer -1, which is why TearDown tests both.
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        // sv[0] is handed to the connection and this fixture does not close it; sv[1] stays with
        // the test and TearDown closes it.
        cc_new_connection(cc, sv[0]);
        peer = sv[1];
        // Connected but not bound: a test that needs a bound session sets that state itself.
        cc_setstate(cc, ZOTTHREADSTATE_CONNECTED);
        ct = connectorthread_create(cc, CT_FLAG_READER | CT_FLAG_WRITER);
        ct_update2(ct, CT_UPDATE_ALL);
    }

    void TearDown() override {
        // The reader thread works on c and ct, so it is joined before ct is freed and before the
        // base fixture takes its turn.
        end_reader();
        if (ct) connectorthread_free(ct);
        if (peer >= 0) ::close(peer);
        EngineTest::TearDown();
    }

    // The loop ends on stop, on a -2 from the slot or after 2000 rounds. With 100000 microseconds
    // to each slot that is about 200 seconds at most, so a forgotten reader does not run for good.
    void start_reader() {
        reader = std::thread([this] {
            for (int i = 0; i < 2000 && !stop; i++) {
                deadline_t d;
                deadline_init_usecs(0, 100000, &d);
                int rc = c->func_readoperation(ct, &d);
                last_rc = rc;
                // -2 is the one result that ends the session; after others the next slot is run.
                if (rc == -2) break;
            }
            ended = true;
        });
    }

    void end_reader() {
        stop = true;
        // joinable is false after the first join, so a test may stop the reader early and TearDown
        // may call this again.
        if (reader.joinable()) reader.join();
    }

    // A write may take only part of the bytes, hence the loop. It blocks when the socket buffer is
    // full, so the tests with bodies of 100000 octets or so call it on a thread of their own.
    void send(const std::string &bytes) {
        size_t off = 0;
        while (off < bytes.size()) {
            ssize_t n = ::write(peer, bytes.data() + off, bytes.size() - off);
            // ASSERT leaves only this function: the calling test goes on after a failed write.
            ASSERT_GT(n, 0);
            off += size_t(n);
        }
    }

    // The next whole PDU the gateway wrote, or "" after ms.
    std::string next(int ms = 3000) {
        // The end is fixed once, so PDUs arriving in pieces do not stretch the wait.
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        for (;;) {
            // The buffer is looked at before the socket, as an earlier read may already have
            // brought the next PDU.
            if (in.size() >= 16) {
                uint32_t len = be32(in, 0);
                // A length below 16 is never cut out: such bytes stay in the buffer and the call
                // gives "" at the deadline.
                if (len >= 16 && in.size() >= len) {
                    std::string pdu = in.substr(0, len);
                    in.erase(0, len);
                    return pdu;
                }
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                            end - std::chrono::steady_clock::now())
                            .count();
            if (left <= 0) return "";
            pollfd p{peer, POLLIN, 0};
            // A timeout or an interrupted poll goes back to the clock, which alone decides when to
            // give up.
            if (poll(&p, 1, int(left)) <= 0) continue;
            char buf[4096];
            ssize_t n = ::read(peer, buf, sizeof buf);
            // End of stream or an error gives "" at once, so "" alone does not tell a silent peer
            // from a closed one.
            if (n <= 0) return "";
            in.append(buf, size_t(n));
        }
    }
};

TEST_F(SmppSession, EnquireLinkIsAnsweredFourUnboundAndZeroBound) {
    start_reader();
    send(header(16, SMPP_ENQUIRE_LINK, 0, 5));
    std::string r = next();
    ASSERT_EQ(r.size(), 16u);
    EXPECT_EQ(r, header(16, SMPP_ENQUIRE_LINK_RESP, 4, 5));
    // The state changes only after the first answer has come, so the first request was surely
    // judged as unbound. The same session then answers 0.
    cc_setstate(cc, ZOTTHREADSTATE_BOUND);
    send(header(16, SMPP_ENQUIRE_LINK, 0, 6));
    EXPECT_EQ(next(), header(16, SMPP_ENQUIRE_LINK_RESP, 0, 6));
}

TEST_F(SmppSession, SubmitMultiGetsNackThreeAndAlertNotificationNoAnswer) {
    cc_setstate(cc, ZOTTHREADSTATE_BOUND);
    start_reader();
    send(header(16, SMPP_ALERT_NOTIFICATION, 0, 9));
    send(header(16, SMPP_SUBMIT_MULTI, 0, 10));
    send(header(16, SMPP_OUTBIND, 0, 11));
    // A command id that is not among the known ones gets the same nack 3 as the known but unserved
    // commands before it.
    send(header(16, 0x00000077, 0, 12));
    send(header(16, SMPP_ENQUIRE_LINK, 0, 13));
    // Nothing answers the alert: the first answer is the submit_multi's.
    EXPECT_EQ(next(), header(16, SMPP_GENERIC_NACK, 3, 10));
    EXPECT_EQ(next(), header(16, SMPP_GENERIC_NACK, 3, 11));
    EXPECT_EQ(next(), header(16, SMPP_GENERIC_NACK, 3, 12));
    // The closing enquire_link shows that the session outlived three nacks and that no further
    // answer was waiting between them.
    EXPECT_EQ(next(), header(16, SMPP_ENQUIRE_LINK_RESP, 0, 13));
}

// An incoming session binds nowhere itself: a bind response from its peer is refused as a
// failed login, and nothing answers it.
TEST_F(SmppSession, BindResponseOnAnIncomingSessionIsRefusedUnanswered) {
    start_reader();
    const std::string body = cstr("peer");
    send(header(16 + uint32_t(body.size()), SMPP_BIND_TRANSMITTER_RESP, 0, 3) + body);
    // Silence can only be shown by waiting, here half a second.
    EXPECT_EQ(next(500), "");
    // The log line tells a refusal from a response that was merely ignored.
    EXPECT_TRUE(log.contains("Invalid bind response from IP"));
}

TEST_F(SmppSession, OversizedBodyIsNackedAndPassedOverWithoutDesync) {
    cc_setstate(cc, ZOTTHREADSTATE_BOUND);
    start_reader();
    // 100001 body bytes (above the limit) that look like headers themselves.
    std::string body;
    while (body.size() < 100001) body += header(16, SMPP_ENQUIRE_LINK, 0, 99);
    // The loop stops at 6251 headers, 100016 octets, and the cut leaves 100001, one above the
    // limit. Were the body taken for PDUs, answers with trn 99 would turn up.
    body.resize(100001);
    // The body may exceed what the socket buffer holds, so it is written on a second thread while
    // this one waits for the nack.
    std::thread writer([&] { send(header(16 + 100001, SMPP_SUBMIT_SM, 0, 7) + body); });
    std::string r = next(5000);
    EXPECT_EQ(r, header(16, SMPP_GENERIC_NACK, 2, 7));
    send(header(16, SMPP_ENQUIRE_LINK, 0, 8));
    EXPECT_EQ(next(5000), header(16, SMPP_ENQUIRE_LINK_RESP, 0, 8));
    writer.join();
    // A length that is too long but honoured costs one nack, not the session.
    EXPECT_FALSE(ended.load());
}

TEST_F(SmppSession, BodyOfExactlyTheLimitIsReadAndHandled) {
    cc_setstate(cc, ZOTTHREADSTATE_BOUND);
    start_reader();
    // Together with the test of 100001 octets this fixes the limit at exactly 100000. The command
    // needs no body, and the filler does not keep it from being answered with 0.
    std::string body(100000, 'x');
    std::thread writer([&] { send(header(16 + 100000, SMPP_ENQUIRE_LINK, 0, 3) + body); });
    EXPECT_EQ(next(5000), header(16, SMPP_ENQUIRE_LINK_RESP, 0, 3));
    writer.join();
}

TEST_F(SmppSession, LengthBelowTheHeaderIsNackedAndEndsTheSession) {
    start_reader();
    // All sixteen header octets are sent although the length says 12, so the nack can carry trn 4.
    // A length below the header gives no place where the next PDU would start, so the session
    // ends.
    send(header(12, SMPP_ENQUIRE_LINK, 0, 4));
    EXPECT_EQ(next(), header(16, SMPP_GENERIC_NACK, 2, 4));
    // The nack arrives before the reader has left its loop, so the end is polled for, up to 100
    // times 20 ms, two seconds.
    for (int i = 0; i < 100 && !ended; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(ended.load());
    EXPECT_EQ(last_rc.load(), -2);
}

TEST_F(SmppSession, OversizedBodyThatNeverComesEndsTheSession) {
    start_reader();
    send(header(16 + 200000, SMPP_SUBMIT_SM, 0, 21) + "abc");
    // The nack comes while most of the promised body is still missing: it does not wait for the
    // 200000 octets.
    EXPECT_EQ(next(), header(16, SMPP_GENERIC_NACK, 2, 21));
    ::shutdown(peer, SHUT_WR);
    // The shutdown closes only the sending half, so the reader meets an end of stream after 3 of
    // the 200000 octets. It has 250 times 20 ms, five seconds, to stop.
    for (int i = 0; i < 250 && !ended; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(ended.load());
    EXPECT_EQ(last_rc.load(), -2);
}

// A command_length just past INT_MAX before any bind (the header a fuzzer found): it is
// read as the unsigned length it is, nacked as too long, and the session ends when the body
// does not come.
TEST_F(SmppSession, LengthNearIntMaxIsNackedAsTooLongBeforeBind) {
    start_reader();
    // 0x80000000 is 2147483648, which a signed 32-bit int would hold as a negative number. No body
    // octet follows.
    send(header(0x80000000u, SMPP_BIND_TRANSCEIVER, 0, 1));
    EXPECT_EQ(next(), header(16, SMPP_GENERIC_NACK, 2, 1));
    ::shutdown(peer, SHUT_WR);
    for (int i = 0; i < 250 && !ended; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(ended.load());
    EXPECT_EQ(last_rc.load(), -2);
}

TEST_F(SmppSession, UndecodableRequestGetsNackTwoAndTheSessionGoesOn) {
    cc_setstate(cc, ZOTTHREADSTATE_BOUND);
    start_reader();
    // submit_sm whose service_type never ends: a C-octet string without its NUL.
    std::string body = "CMT";
    // command_length is right and only the content is broken, so the reader knows where the next
    // PDU starts and can go on after the nack.
    send(header(16 + uint32_t(body.size()), SMPP_SUBMIT_SM, 0, 31) + body);
    EXPECT_EQ(next(), header(16, SMPP_GENERIC_NACK, 2, 31));
    // sm_length beyond the bytes left.
    std::string sub;
    // Single NULs are added as characters, since appending a literal "\0" would stop at its first
    // NUL and add nothing.
    sub += '\0';  // service_type
    sub +=
        "\x01\x01"
        "123";  // source ton, npi, addr
    sub += '\0';
    sub +=
        "\x01\x01"
        "456";
    sub += '\0';
    // The explicit count is needed for the same reason: without it the string would be empty and
    // the later fields would move up.
    sub += std::string("\0\0\0", 3);  // esm_class, protocol_id, priority
    sub += '\0';                      // schedule
    sub += '\0';                      // validity
    // registered_delivery, replace_if_present_flag, data_coding and sm_default_msg_id, the last
    // octets before sm_length.
    sub += std::string("\0\0\0\0", 4);
    // It claims 50 octets where the 5 of "short" are all that is left, while command_length still
    // matches what is sent.
    sub += char(50);  // sm_length
    sub += "short";
    send(header(16 + uint32_t(sub.size()), SMPP_SUBMIT_SM, 0, 32) + sub);
    EXPECT_EQ(next(), header(16, SMPP_GENERIC_NACK, 2, 32));
    send(header(16, SMPP_ENQUIRE_LINK, 0, 33));
    EXPECT_EQ(next(), header(16, SMPP_ENQUIRE_LINK_RESP, 0, 33));
    EXPECT_FALSE(ended.load());
}

TEST_F(SmppSession, ReceivedEnquireLinkIsWrittenToThePduLog) {
    connector_setflags(c, CONNECTOR_FLAGS1, CONNECTOR_FLAG_PDULOG);
    cc_setstate(cc, ZOTTHREADSTATE_BOUND);
    start_reader();
    send(header(16, SMPP_ENQUIRE_LINK, 0, 5));
    ASSERT_EQ(next(), header(16, SMPP_ENQUIRE_LINK_RESP, 0, 5));
    // datalen counts the body without the 16 header octets, hence 0. The response's id is the
    // request's 0x15 with the top bit set.
    EXPECT_TRUE(log.contains("(in,0) Read op:0x00000015 (ENQUIRE_LINK) status:0 trn:5 datalen:0"));
    EXPECT_TRUE(log.contains("(in,0) Write op:0x80000015 (ENQUIRE_LINK_RESP) status:0 trn:5"));
}

// The refusal comes in the response that belongs to each command, with the request's sequence
// number, and not as a generic_nack.
TEST_F(SmppSession, RequestsBeforeBindAreRefusedWithFour) {
    start_reader();
    struct {
        uint32_t id;
        uint32_t resp;
    } rows[] = {{SMPP_QUERY_SM, SMPP_QUERY_SM_RESP},
                {SMPP_CANCEL_SM, SMPP_CANCEL_SM_RESP},
                {SMPP_REPLACE_SM, SMPP_REPLACE_SM_RESP}};
    uint32_t trn = 40;
    for (auto &r : rows) {
        // Zero octets read as empty strings and zero integers. Of the three commands replace_sm
        // needs the most, nine, so no request fails for being short.
        std::string body(20, '\0');
        send(header(16 + uint32_t(body.size()), r.id, 0, trn) + body);
        std::string got = next();
        // next gives "" on a timeout, and be32 would then read outside the string.
        ASSERT_GE(got.size(), 16u);
        EXPECT_EQ(be32(got, 4), r.resp);
        EXPECT_EQ(be32(got, 8), 4u);
        EXPECT_EQ(be32(got, 12), trn);
        trn++;
    }
}

// Mode 3 wants both directions, but the transceiver bind came with SMPP 3.4: version 33 falls back
// to transmitter and 34 gets transceiver. Modes 1 and 2 keep their one direction in the versions
// tried.
TEST(SmppSessionPure, BindCommandFollowsModeAndVersion) {
    EXPECT_EQ(smpp_bind_command(3, 33), SMPP_BIND_TRANSMITTER);
    EXPECT_EQ(smpp_bind_command(3, 34), SMPP_BIND_TRANSCEIVER);
    EXPECT_EQ(smpp_bind_command(1, 34), SMPP_BIND_TRANSMITTER);
    EXPECT_EQ(smpp_bind_command(2, 50), SMPP_BIND_RECEIVER);
}

// Several intake results share a status: 11 and 20 give 69 (0x45, submit failed), while 17, 1 and
// 7 give 20 (0x14, queue full). 19 alone gives 98 (0x62, invalid validity period).
TEST(SmppSessionPure, IntakeResultsMapToResponseStatuses) {
    struct {
        int intake, status;
    } rows[] = {{0, 0}, {11, 69}, {20, 69}, {19, 98}, {17, 20}, {1, 20}, {7, 20}};
    for (auto &r : rows) EXPECT_EQ(smpp_status_from_intake(r.intake), r.status) << r.intake;
}

// The low two bits choose the final receipt: 1 for success or failure, 2 for failure only, 3 for
// success only. The last exists from version 5.0, so request 16 gives 3 at 50 and 0 at 34. Request
// 3 adds 0x10, intermediate notification, to 1. A third argument of 1 turns the request off.
TEST(SmppSessionPure, ReportRequestBecomesRegisteredDelivery) {
    EXPECT_EQ(smpp_dlrvalue(1, 34, 0), 1);
    EXPECT_EQ(smpp_dlrvalue(8, 34, 0), 2);
    EXPECT_EQ(smpp_dlrvalue(16, 34, 0), 0);
    EXPECT_EQ(smpp_dlrvalue(16, 50, 0), 3);
    EXPECT_EQ(smpp_dlrvalue(3, 34, 0), 0x11);
    EXPECT_EQ(smpp_dlrvalue(1, 34, 1), 0);
}

// query_sm: message_id, source_addr_ton, source_addr_npi, source_addr.
std::string query_body(const std::string &id) {
    return cstr(id) + std::string("\x01\x01", 2) + cstr("123");
}

// cancel_sm: service_type, message_id, source and destination addresses.
std::string cancel_body(const std::string &id, const std::string &src, const std::string &dst) {
    return cstr("") + cstr(id) + std::string("\x01\x01", 2) + cstr(src) +
           std::string("\x01\x01", 2) + cstr(dst);
}

// replace_sm: message_id, source, schedule, validity, registered_delivery, default msg id,
// sm_length, short_message.
std::string replace_body(const std::string &id, const std::string &text) {
    // sm_length is one octet, so text may have 255 at most here. The source is fixed at 123, with
    // ton and npi 1.
    return cstr(id) + std::string("\x01\x01", 2) + cstr("123") + cstr("") + cstr("") +
           std::string("\x00\x00", 2) + char(text.size()) + text;
}

// The session is bound in both directions before any reader runs. A test still sets its flags and
// calls start_reader itself, and ask gets an answer only after that.
class SmppQueries : public SmppSession {
   public:
    void SetUp() override {
        SmppSession::SetUp();
        cc_setstate(cc, ZOTTHREADSTATE_BOUND);
        cc_setbindtype(cc, BINDTYPE_TRX);
    }
    // Sends the request and returns its response (checking command and sequence).
    std::string ask(uint32_t id, const std::string &body, uint32_t trn) {
        send(header(16 + uint32_t(body.size()), id, 0, trn) + body);
        std::string r = next();
        EXPECT_GE(r.size(), 16u);
        // A missing answer has already failed the check above; returning it here keeps be32 off a
        // short string, and callers test the size again before they read the status.
        if (r.size() < 16) return r;
        // The response id is the request's with the SMPP_RESP bit set, so a generic_nack fails
        // here.
        EXPECT_EQ(be32(r, 4), id | SMPP_RESP);
        EXPECT_EQ(be32(r, 12), trn);
        return r;
    }
};

TEST_F(SmppQueries, QueryReadsHexIdsUnderHexidAndAnswersUnknownWhenNotLogged) {
    struct Case {
        bool hexid;
        const char *id;
        uint32_t status;
        const char *logged;  // the id as looked up, or ""
    } cases[] = {
        {true, "10", 0, "16"},  // hex: message 16, not 10
        {true, "ff", 0, "255"}, {false, "10", 0, "10"},
        {false, "1A", 12, ""},  // not decimal without HEXID
        {true, "XYZ", 12, ""},  {true, "0", 12, ""},
        {false, "", 12, ""},
    };
    start_reader();
    uint32_t trn = 100;
    for (const Case &k : cases) {
        SCOPED_TRACE(std::string(k.id) + (k.hexid ? " hex" : " dec"));
        if (k.hexid)
            connector_setflags(c, CONNECTOR_FLAGS1, CONNECTOR_FLAG_HEXID);
        else
            connector_clearflags(c, CONNECTOR_FLAGS1, CONNECTOR_FLAG_HEXID);
        // Cleared for each case, so the texts looked for below cannot come from an earlier query.
        log.clear();
        // A fresh sequence number each time keeps an answer to one case from passing for the next
        // one's.
        std::string r = ask(SMPP_QUERY_SM, query_body(k.id), trn++);
        ASSERT_GE(r.size(), 16u);
        EXPECT_EQ(be32(r, 8), k.status);
        // A refused query is checked by its status alone; the fields below belong to an accepted
        // one.
        if (k.status != 0) continue;
        // message_id echoed as sent, final_date empty, message_state 7 (unknown), error 0.
        size_t at = 16;
        EXPECT_EQ(take_cstr(r, &at), k.id);
        EXPECT_EQ(take_cstr(r, &at), "");
        // Exactly two octets must remain, which also makes the two reads below valid.
        ASSERT_EQ(r.size(), at + 2);
        EXPECT_EQ(r[at], 7);
        EXPECT_EQ(r[at + 1], 0);
        // The answer repeats the text as sent while the search uses the number: "ff" goes back as
        // "ff" but is looked up as 255.
        EXPECT_TRUE(log.contains(std::string("(in,0) smscid=") + k.logged));
        EXPECT_TRUE(log.contains(std::string("(in,0) can't find message ") + k.logged));
    }
}

TEST_F(SmppQueries, ReplaceOfAMessageNotQueuedAnswersTwelveWithTheIdReadAsHex) {
    connector_setflags(c, CONNECTOR_FLAGS1, CONNECTOR_FLAG_HEXID);
    start_reader();
    std::string r = ask(SMPP_REPLACE_SM, replace_body("FF", "new text"), 7);
    ASSERT_EQ(r.size(), 16u);
    // 12 is 0x0C, invalid message id; the log line shows that FF was searched for as 255.
    EXPECT_EQ(be32(r, 8), 12u);
    EXPECT_TRUE(log.contains("(in,0) no queued message 255"));
    // No usable id at all: 12 before any search.
    log.clear();
    r = ask(SMPP_REPLACE_SM, replace_body("", "x"), 8);
    EXPECT_EQ(be32(r, 8), 12u);
    // The log was cleared after the first request, so the line would have to come from this one.
    EXPECT_FALSE(log.contains("no queued message"));
}

TEST_F(SmppQueries, CancelNamesTheHexIdInItsEventAndNeedsSomethingToCancel) {
    connector_setflags(c, CONNECTOR_FLAGS1, CONNECTOR_FLAG_HEXID);
    start_reader();
    std::string r = ask(SMPP_CANCEL_SM, cancel_body("FF", "", "4670"), 3);
    ASSERT_EQ(r.size(), 16u);
    EXPECT_EQ(be32(r, 8), 17u);  // nothing tracked, nothing cancelled: ESME_RCANCELFAIL
    EXPECT_TRUE(log.contains("destaddr=4670, messageid=255"));
    EXPECT_TRUE(log.contains("(in,0) got 0 responses, 0 to forward"));
    // With no id and no address there is nothing to search by, and the answer is the same cancel
    // failure.
    r = ask(SMPP_CANCEL_SM, cancel_body("", "", ""), 4);
    EXPECT_EQ(be32(r, 8), 17u);
}

TEST_F(SmppQueries, CancelWithADestinationTheConnectorRefusesAnswersEleven) {
    int err = 0;
    PCRE2_SIZE off = 0;
    // The pattern goes straight onto the connector, before the reader starts, and lets through
    // only destinations that begin with 46.
    c->valid_destaddr_in = pcre2_compile(reinterpret_cast<PCRE2_SPTR>("^46"), PCRE2_ZERO_TERMINATED,
                                         0, &err, &off, nullptr);
    ASSERT_NE(c->valid_destaddr_in, nullptr);
    start_reader();
    std::string r = ask(SMPP_CANCEL_SM, cancel_body("", "", "4912"), 5);
    // 11 is 0x0B, invalid destination address, unlike the 17 of a cancel that searched and found
    // nothing.
    EXPECT_EQ(be32(r, 8), 11u);
    EXPECT_FALSE(log.contains("destaddr=4912"));  // refused before any search
    r = ask(SMPP_CANCEL_SM, cancel_body("", "", "4612"), 6);
    EXPECT_EQ(be32(r, 8), 17u);  // searched, and nothing to cancel
    EXPECT_TRUE(log.contains("destaddr=4612"));
    // The reader may be inside a slot that uses the pattern, so it is joined before the pattern is
    // freed. The pointer is then cleared so that nothing later finds freed memory.
    end_reader();
    pcre2_code_free(c->valid_destaddr_in);
    c->valid_destaddr_in = nullptr;
}

// An outgoing session sending replace_sm: short_message holds 254 octets at most and the PDU
// has no message_payload, so a longer text is refused instead of going out empty.
TEST_F(SmppSession, ReplaceAboveTwoHundredFiftyFourOctetsIsRefusedNotSentEmpty) {
    c->type = CONNECTOR_TYPE_OUTGOING;
    cc_setstate(cc, ZOTTHREADSTATE_BOUND);
    cc_setbindtype(cc, BINDTYPE_TRX);
    // SetUp ran this refresh while the connector was still incoming; it is repeated now that type,
    // state and bind type have changed. No reader is started: this test sends from its own thread.
    ct_update2(ct, CT_UPDATE_ALL);
    // 254 is the last length that fits, 255 the first that does not although one octet could still
    // express it, and 300 is beyond one octet.
    for (size_t len : {254u, 255u, 300u}) {
        SCOPED_TRACE(len);
        QE *qe = qe_create();
        qe_option_replaceint(qe, QRP_KEY_MSGTYPE, 17);
        qe_option_replace(qe, QRP_KEY_MESSAGEIDIN, "5");
        qe_option_replace(qe, QRP_KEY_SOURCEADDR, "123");
        qepdu_t *pdu = qepdu_create();
        pdu->qe = qe;
        pdu->charcode = 2;
        vbuf_append(&pdu->sourceaddr, "123");
        std::string text(len, 'a');
        vbuf_append2(&pdu->msg, text.data(), int(text.size()));
        int rc = c->func_send(ct, pdu);
        int closeit = 0, activity = 0;
        {
            mutex_guard_t g(cc->pending_messages_lock);
            // The PDU may have been left among the pending ones; no writer loop runs here, so the
            // test pushes it out itself, holding the list's lock.
            if (pbuf_size(cc->pending_messages) > 0)
                connector_send_pendings(ct, cc->pending_messages, &closeit, &activity, 10);
        }
        if (len <= 254) {
            EXPECT_EQ(rc, 0);
            std::string r = next();
            ASSERT_GE(r.size(), 16u);
            EXPECT_EQ(be32(r, 4), uint32_t(SMPP_REPLACE_SM));
            // ... message_id "5", source, two empty times, registered_delivery, default id,
            // then sm_length and the whole text.
            size_t at = 16;
            EXPECT_EQ(take_cstr(r, &at), "5");
            // Steps over the source ton and npi, one octet each.
            at += 2;
            EXPECT_EQ(take_cstr(r, &at), "123");
            take_cstr(r, &at);
            take_cstr(r, &at);
            at += 2;
            ASSERT_LT(at, r.size());
            // Compared as unsigned: 254 in a signed char would read as -2.
            EXPECT_EQ(static_cast<unsigned char>(r[at]), len);
            EXPECT_EQ(r.substr(at + 1), text);
        } else {
            EXPECT_NE(rc, 0);
            // Nothing at all may go out, neither a PDU with an empty text nor a shortened one.
            EXPECT_EQ(next(300), "");
            EXPECT_TRUE(log.contains("too long for replace_sm"));
            // After a refusal the PDU is still the test's to free; after a successful send the
            // opssent record has it and the loop below releases it.
            qepdu_free(pdu);
        }
        // Every opssent record holds the entry's PDU: clear them before the entry goes.
        {
            mutex_guard_t g(cc->opssent_lock);
            while (pbuf_size(cc->opssent) > 0) {
                auto *ops = static_cast<opsent_t *>(pbuf_getat(cc->opssent, 0));
                // PBUF_NOFREE takes the record off the list without freeing it, so opsent_free
                // below is the only release.
                pbuf_remove2(cc->opssent, ops, PBUF_NOFREE);
                opsent_free(ops);
            }
        }
        // The entry goes last because pdu->qe points to it.
        qe_free0(qe);
    }
}

}  // namespace
