// CIMD2 sessions on a real instance: the tests' peer on one end of a socket pair, the
// driver's reading slot on a thread of its own as the reader runs it. Covers logins, messages
// into queue entries with their time stamps, the error answers, delivery requests, cancels,
// enquiries, reports both ways, frames that do not parse, NACK and GENERAL_ERROR_RESPONSE as
// failures, LOGOUT, and transaction numbers of both forms.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "connectors/connector-convert.h"
#include "connectors/connector-split.h"
#include "connectors/connector-window.h"
#include "connectors/connector.h"
#include "connectors/connectorqueue.h"
#include "connectors/engine_fixture.h"
#include "smsc/cimd2.h"
#include "stores/scts.h"
#include "support/cimd2peer.h"

namespace {

using kuvtest::Cimd2Frame;
using kuvtest::Cimd2Peer;
using kuvtest::EngineTest;

// Fixture holding both ends of one connection. A test writes frames through peer, the driver
// handles them in c->func_readoperation, and an accepted message is looked for in the queue of the
// "out" connector that c routes to. Settings a test changes on c, such as its mode or type, are
// mostly made before start_reader, since from then on a second thread works with c, cc and ct.
class Cimd2Session : public EngineTest {
   public:
    connector_t *c = nullptr;
    connectorchild_t *cc = nullptr;
    connectorthread_t *ct = nullptr;
    Cimd2Peer peer;
    std::thread reader;
    // Set by the test thread and read by the reader's loop between two reads, hence atomic.
    std::atomic<bool> stop{false};

    // The flag is kept in the peer alone; SetUp asks the peer for it, so both ends speak the same
    // dialect.
    explicit Cimd2Session(bool smsci = false) : peer(smsci) {}

    void SetUp() override {
        EngineTest::SetUp();
        ASSERT_EQ(scts_db_init(), 0);
        // The order of these two calls matters: out() takes the second connector made, so a test's
        // further connectors must come after "out".
        c = make("in", CONNECTOR_TYPE_INCOMING, PROTOCOL_CIMD2);
        make("out");
        c->route = xstrdup("out");
        if (peer.smsci()) c->subprotocol = SUBPROTOCOL_SMSCI;
        cimd2_func_setup(c);
        c->opsmaxoutstanding = 10;
        c->opsmaxpending = 10;
        c->mode = 3;
        cc = child(c);
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        // One end goes to the driver as if newly connected, the other to the peer. What one writes
        // the other reads, with no port or listener needed.
        cc_new_connection(cc, sv[0]);
        peer.adopt(sv[1]);
        // Connected but not yet bound, so that login tests start from here; tests that need no
        // login call bind() to go on.
        cc_setstate(cc, ZOTTHREADSTATE_CONNECTED);
        ct = connectorthread_create(cc, CT_FLAG_READER | CT_FLAG_WRITER);
        ct_update2(ct, CT_UPDATE_ALL);
    }

    // The reader is joined before anything it uses goes away: its loop works with ct and c, so
    // freeing either while it runs would leave it with a dangling pointer.
    void TearDown() override {
        end_reader();
        if (ct) connectorthread_free(ct);
        peer.close();
        EngineTest::TearDown();
        scts_db_shutdown();
    }

    // Runs one read operation after another, each with a fresh deadline of 100 ms. The short
    // deadline lets the loop look at stop often, so that a join does not wait long. It also ends
    // when a read returns -2, or after 2000 reads, so a test that goes wrong cannot leave it
    // running for good.
    void start_reader() {
        reader = std::thread([this] {
            for (int i = 0; i < 2000 && !stop; i++) {
                deadline_t d;
                deadline_init_usecs(0, 100000, &d);
                if (c->func_readoperation(ct, &d) == -2) break;
            }
        });
    }

    // May be called more than once: a test calls it to read state the reader wrote, and TearDown
    // calls it again, when joinable() is false. As stop stays true, a reader started afterwards
    // would end at once.
    void end_reader() {
        stop = true;
        if (reader.joinable()) reader.join();
    }

    connector_t *out() { return made[1]; }

    // Waits until every request sent has its answer handled, then refreshes the snapshot
    // (the window counts outstanding requests from it).
    void settle() {
        // Gives up after about a second (200 times 5 ms) without failing the test; what the test
        // checks next has to show the trouble.
        for (int i = 0; i < 200; i++) {
            {
                // The inner block releases the lock before the sleep. Held through it, the lock
                // would keep the reader from removing the very records waited for.
                mutex_guard_t g(cc->opssent_lock);
                if (pbuf_size(cc->opssent) == 0) break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        ct_update2(ct, CT_UPDATE_ALL);
    }

    // Stands in for a login: sets the state directly, then refreshes ct, which works from its
    // snapshot and not from cc alone.
    void bind() {
        cc_setstate(cc, ZOTTHREADSTATE_BOUND);
        ct_update2(ct, CT_UPDATE_ALL);
    }

    // Sends a request and returns the answer.
    Cimd2Frame ask(int op, int trn, const kuvtest::Cimd2Fields &fields = {}) {
        Cimd2Frame f;
        // EXPECT and not ASSERT, because a fatal assertion can be used only in a function that
        // returns void. After a failure the caller still gets a frame, and its own checks fail
        // too.
        EXPECT_TRUE(peer.send(op, trn, fields));
        EXPECT_TRUE(peer.next(&f)) << "no answer to op " << op;
        return f;
    }
};

TEST_F(Cimd2Session, LoginWithoutUserStoreBindsAndSubmitGetsItsTimeStamp) {
    start_reader();
    // A submit before the login is refused with code 1, and the connection survives it: the login
    // that follows on the same socket succeeds.
    Cimd2Frame r = ask(3, 1, {{21, "4670123456"}, {33, "early"}});
    EXPECT_EQ(r.op, 53);
    EXPECT_EQ(r.get(900), "1");
    EXPECT_EQ(r.get(901), "Bound as TX, won't accept incoming messages.");

    r = ask(1, 3, {{10, ""}});
    EXPECT_EQ(r.op, 51);
    EXPECT_EQ(r.trn, 3);
    EXPECT_FALSE(r.has(900));
    EXPECT_EQ(cc_getstate(cc), ZOTTHREADSTATE_BOUND);

    r = ask(3, 5, {{21, "4670123456"}, {23, "123"}, {33, "hello"}, {56, "63"}});
    EXPECT_EQ(r.op, 53);
    EXPECT_EQ(r.trn, 5);
    EXPECT_FALSE(r.has(900));
    EXPECT_EQ(r.get(21), "4670123456");
    std::string scts = r.get(60);
    ASSERT_EQ(scts.size(), 12u);
    QE *qe = peek(out());
    ASSERT_NE(qe, nullptr);
    // The time stamp handed to the client in 060 is also the id stored with the entry, so client
    // and queue name the message alike.
    EXPECT_STREQ(qe_option_get(qe, QRP_KEY_MESSAGEIDIN), scts.c_str());
    // The 63 sent in field 056 is stored as the delivery report setting 3.
    EXPECT_EQ(qe_option_getint(qe, QRP_KEY_DLR, 0), 3);
    EXPECT_STREQ(qe_option_get(qe, QRP_KEY_SOURCEADDR), "123");

    // Within the same second, to the same destination: a time stamp of its own.
    r = ask(3, 7, {{21, "4670123456"}, {33, "again"}, {56, "62"}});
    EXPECT_EQ(r.op, 53);
    ASSERT_EQ(r.get(60).size(), 12u);
    EXPECT_NE(r.get(60), scts);
    drain(out());
}

TEST_F(Cimd2Session, DeliveriesKeepTheSmscTimeStampSubmitsGetTheirOwn) {
    bind();
    start_reader();
    struct Case {
        const char *what;
        int op;
        const char *scts;  // 060 as sent, or none
        bool own_id;       // the answer hands out a time stamp, which becomes the id
    } cases[] = {
        {"delivery with a time stamp", 20, "261214081500", false},
        {"delivery without one", 20, nullptr, false},
        {"submit with a time stamp of the client's", 3, "261214081500", true},
    };
    int trn = 1;
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        kuvtest::Cimd2Fields fields = {{21, "4670123456"}, {23, "123"}, {33, "mo"}};
        if (k.scts) fields.push_back({60, k.scts});
        Cimd2Frame r = ask(k.op, trn, fields);
        trn += 2;
        // An answer's operation is the request's plus 50: 20 is answered by 70, 3 by 53.
        EXPECT_EQ(r.op, k.op + 50);
        EXPECT_FALSE(r.has(900));
        // Fields 021 and 060 come back together or not at all: a submit is told the id it was
        // given, a delivery is merely acknowledged.
        EXPECT_EQ(r.has(21), k.own_id);
        EXPECT_EQ(r.has(60), k.own_id);
        QE *qe = peek(out());
        ASSERT_NE(qe, nullptr);
        const char *id = qe_option_get(qe, QRP_KEY_MESSAGEIDIN);
        if (k.own_id) {
            // Must be fatal: the next line compares id with a std::string, which would read
            // through a null pointer.
            ASSERT_NE(id, nullptr);
            EXPECT_EQ(id, r.get(60));
        } else if (k.scts) {
            EXPECT_STREQ(id, k.scts);
        } else {
            EXPECT_EQ(id, nullptr);
        }
        EXPECT_STREQ(qe_option_get(qe, QRP_KEY_MESSAGE), "mo");
        // Empties the queue so that peek() in the next pass finds that pass's entry and not this
        // one.
        drain(out());
    }
}

TEST_F(Cimd2Session, CancelModeOneDeletesTheUsersQueuedMessages) {
    connector_t *gone = make("gone");
    connector_setflags(gone, CONNECTOR_FLAGS2, CONNECTOR_FLAG2_REMOVED);
    // Queues an entry under the given user name on a connector of choice, so that the cancel has
    // entries to tell apart by user and by connector.
    auto queue = [this](connector_t *on, const char *user) {
        QE *qe = entry(cc);
        qe_option_replace(qe, QRP_KEY_USERNAME, user);
        connector_add_to_user(on, qe, 0, 1);
    };
    queue(out(), "u");
    queue(out(), "v");
    queue(out(), "u");
    queue(gone, "u");
    ASSERT_EQ(queued(out()), 3);
    // Gives the connection the user name "u", which decides whose entries the cancel takes: two of
    // the three on "out" go and the one of "v" stays.
    login(cc, "u");
    bind();
    start_reader();
    Cimd2Frame r = ask(6, 1, {{59, "1"}});
    EXPECT_EQ(r.op, 56);
    EXPECT_FALSE(r.has(900));
    // Only the other user's message stays; a connector being removed is left alone.
    EXPECT_EQ(queued(out()), 1);
    QE *left = peek(out());
    ASSERT_NE(left, nullptr);
    EXPECT_STREQ(qe_option_get(left, QRP_KEY_USERNAME), "v");
    EXPECT_EQ(queued(gone), 1);
    // With the reader joined, this thread alone works on the queues while they are emptied.
    end_reader();
    drain(out());
    drain(gone);
    connector_clearflags(gone, CONNECTOR_FLAGS2, CONNECTOR_FLAG2_REMOVED);
}

// Each row is one request with a single thing wrong, and the code and text expected in fields 900
// and 901. The rows for operation 6 show that the fields needed depend on the mode: mode 2 asks
// for the time stamp even when a destination is given, mode 0 for the destination.
TEST_F(Cimd2Session, ErrorAnswers) {
    bind();
    start_reader();
    struct Case {
        const char *what;
        int op;
        kuvtest::Cimd2Fields fields;
        const char *code, *text;
    } cases[] = {
        {"enquire without destination",
         4,
         {{60, "261214080000"}},
         "400",
         "Destination address missing"},
        {"enquire without id", 4, {{21, "1234"}}, "401", "Message ID missing"},
        {"enquire of an unknown message",
         4,
         {{21, "1234"}, {60, "261214080000"}},
         "7",
         "Can't find message"},
        {"delivery request mode 3", 5, {{68, "3"}}, "501", "Invalid mode"},
        {"cancel without mode", 6, {{21, "1234"}}, "602", "Invalid mode"},
        {"cancel mode 2 without id",
         6,
         {{59, "2"}, {21, "1234"}},
         "600",
         "Service center time stamp missing"},
        {"cancel mode 0 without destination", 6, {{59, "0"}}, "601", "Destination address missing"},
        {"submit with a bad user data header",
         3,
         {{21, "1234"}, {32, "FF"}, {33, "x"}},
         "8",
         "Inconsistent UDH values"},
    };
    int trn = 1;
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        Cimd2Frame r = ask(k.op, trn, k.fields);
        EXPECT_EQ(r.op, k.op + 50);
        EXPECT_EQ(r.trn, trn);
        EXPECT_EQ(r.get(900), k.code);
        EXPECT_EQ(r.get(901), k.text);
        trn += 2;
    }
    // No error: delivery requests of modes 0, 1 (also without a mode) and 2, cancel mode 1.
    Cimd2Frame r = ask(5, 41, {});
    EXPECT_FALSE(r.has(900));
    // A request without field 068 acts as mode 1, which sets the flag for one message; mode 2
    // below sets the flag for all.
    EXPECT_TRUE(cc_getflags(cc) & CC_FLAG_ONE);
    r = ask(5, 43, {{68, "0"}});
    EXPECT_EQ(r.get(66), "0");
    r = ask(5, 45, {{68, "2"}});
    EXPECT_TRUE(cc_getflags(cc) & CC_FLAG_ALL);
    // Nothing is queued here, so cancelling finds no message, and that is no error.
    r = ask(6, 47, {{59, "1"}});
    EXPECT_EQ(r.op, 56);
    EXPECT_FALSE(r.has(900));
    // SET, GET and ALIVE: an empty answer.
    for (int op : {8, 9, 40}) {
        // The three requests share number 49: a number may be used again once its request has been
        // answered.
        r = ask(op, 49, {});
        EXPECT_EQ(r.op, op + 50);
        EXPECT_TRUE(r.fields.empty());
        EXPECT_TRUE(r.checksum_ok);
    }
}

TEST_F(Cimd2Session, ModeTxRefusesMessagesEvenWhenBound) {
    // Set before the reader starts. The refusal is the same one an unbound client gets, so here
    // the mode alone causes it.
    c->mode = 1;
    bind();
    start_reader();
    for (int op : {3, 20}) {
        Cimd2Frame r = ask(op, 1, {{21, "1234"}, {33, "x"}});
        EXPECT_EQ(r.op, op + 50);
        EXPECT_EQ(r.get(900), "1");
        EXPECT_EQ(r.get(901), "Bound as TX, won't accept incoming messages.");
    }
    EXPECT_EQ(queued(out()), 0);
}

TEST_F(Cimd2Session, RejectEmptyAndAddressErrors) {
    connector_setflags(c, CONNECTOR_FLAGS1, CONNECTOR_FLAG_REJECT_EMPTY);
    bind();
    start_reader();
    // An odd-length USERDATABINARY decodes to nothing.
    Cimd2Frame r = ask(3, 1, {{21, "1234"}, {34, "ABC"}});
    EXPECT_EQ(r.get(900), "8");
    EXPECT_EQ(r.get(901), "Empty message not allowed");
    EXPECT_FALSE(r.has(60));
    r = ask(3, 3, {{33, "no destination"}});
    // Either code will do; what matters is that the message is refused and, as checked below, not
    // queued.
    EXPECT_TRUE(r.get(900) == "300" || r.get(900) == "9") << r.get(900);
    EXPECT_EQ(queued(out()), 0);
}

TEST_F(Cimd2Session, FramesThatDoNotParseAreAnswered) {
    bind();
    start_reader();
    Cimd2Frame r;
    // A wrong checksum: NACK with the frame's number.
    ASSERT_TRUE(peer.send_raw(kuvtest::cimd2_frame(3, 11, {{21, "1"}, {33, "x"}}, false, 1)));
    ASSERT_TRUE(peer.next(&r));
    EXPECT_EQ(r.op, 99);
    EXPECT_EQ(r.trn, 11);
    // Letters in a numeric field: GENERAL_ERROR_RESPONSE, code 8.
    ASSERT_TRUE(peer.send_raw(kuvtest::cimd2_frame(3, 13, {{21, "1"}, {56, "yes"}})));
    ASSERT_TRUE(peer.next(&r));
    EXPECT_EQ(r.op, 98);
    EXPECT_EQ(r.trn, 13);
    EXPECT_EQ(r.get(900), "8");
    // A header out of form, with a readable number, and one without.
    std::string bad =
        "\x02"
        "03-015\t";
    // The checksum is computed over the bad header and so is right, leaving the dash in place of
    // the colon as the fault. The number 015 can still be read and comes back in the answer. The
    // literal above is split because "\x0203" would be read as one long hex escape.
    ASSERT_TRUE(peer.send_raw(bad + kuvtest::cimd2_checksum(bad) + "\x03"));
    ASSERT_TRUE(peer.next(&r));
    EXPECT_EQ(r.op, 98);
    EXPECT_EQ(r.trn, 15);
    EXPECT_EQ(r.get(900), "2");
    // A frame cut short by the next one's start: the first is lost, the second answered.
    ASSERT_TRUE(
        peer.send_raw("\x02"
                      "40:0" +
                      kuvtest::cimd2_frame(40, 17, {})));
    ASSERT_TRUE(peer.next(&r));
    EXPECT_EQ(r.op, 90);
    EXPECT_EQ(r.trn, 17);
    // A bad response is dropped unanswered.
    ASSERT_TRUE(peer.send_raw(kuvtest::cimd2_frame(90, 1, {}, false, 3)));
    // This ALIVE serves as a marker: had the bad response been answered, that answer would arrive
    // first and the checks on operation 90 and number 19 would fail.
    ASSERT_TRUE(peer.send(40, 19));
    ASSERT_TRUE(peer.next(&r));
    EXPECT_EQ(r.op, 90);
    EXPECT_EQ(r.trn, 19);
    EXPECT_EQ(queued(out()), 0);
}

TEST_F(Cimd2Session, NackAndGeneralErrorFailTheRequestTheyName) {
    c->type = CONNECTOR_TYPE_OUTGOING;
    bind();
    start_reader();
    for (int answer : {99, 98}) {
        SCOPED_TRACE(answer);
        // Drops the lines of the pass before, so that a match can come only from this answer.
        log.clear();
        ASSERT_EQ(cimd2_op_keepalive(ct), 0);
        Cimd2Frame req;
        ASSERT_TRUE(peer.next(&req));
        EXPECT_EQ(req.op, 40);
        ASSERT_TRUE(peer.send(answer, req.trn));
        // The logged operation is the answer's minus 50, so 99 gives "op 49 status 99" and 98
        // gives "op 48 status 98". The number of the request ties the line to the ALIVE just sent,
        // and the closing space keeps the status from matching the start of a longer number.
        std::string want = "enter trn " + std::to_string(req.trn) + " op " +
                           std::to_string(answer - 50) + " status " + std::to_string(answer) + " ";
        bool seen = false;
        // The line is written by the reader thread at a time of its own, so the log is polled for
        // up to about two seconds.
        for (int i = 0; i < 100 && !seen; i++) {
            for (const auto &l : log.lines())
                if (l.msg.find(want) != std::string::npos) seen = true;
            if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        EXPECT_TRUE(seen) << want;
    }
}

TEST_F(Cimd2Session, LogoutNumberedZeroIsAnUnbind) {
    bind();
    start_reader();
    Cimd2Frame r = ask(2, 0, {});
    EXPECT_EQ(r.op, 52);
    EXPECT_EQ(r.trn, 0);
    // Joining first makes sure that what the reader wrote to cc is complete and visible to this
    // thread.
    end_reader();
    EXPECT_NE(cc->unbindreceived, 0);
}

TEST_F(Cimd2Session, LoginRespOnAnIncomingConnectorIsNotAnswered) {
    start_reader();
    ASSERT_TRUE(peer.send(51, 1));
    Cimd2Frame r;
    // Silence can be shown only for as long as one waits, so this check has a time limit of its
    // own. The log line below proves that the frame did arrive and was turned down.
    EXPECT_FALSE(peer.next(&r, 500));
    EXPECT_TRUE(log.contains("Invalid bind response from IP"));
}

TEST_F(Cimd2Session, OutgoingRequestsAndTransactionNumbers) {
    c->type = CONNECTOR_TYPE_OUTGOING;
    connector_option_add(c, QRP_KEY_USERNAME, "user");
    connector_option_add(c, QRP_KEY_PASSWORD, "pw");
    // The next number to be used: the login takes 1 and the first ALIVE 3.
    cc->trn = 1;
    ASSERT_EQ(cimd2_op_login(ct, nullptr), 0);
    Cimd2Frame r;
    ASSERT_TRUE(peer.next(&r));
    // The bytes from the STX through the last TAB add up to 1414, whose low byte is 0x86, the
    // checksum sent before the ETX.
    EXPECT_EQ(r.raw,
              "\x02"
              "01:001\t010:user\t011:pw\t86\x03");
    start_reader();
    ASSERT_TRUE(peer.send(51, r.trn, {}));
    for (int i = 0; i < 100 && cc_getstate(cc) != ZOTTHREADSTATE_BOUND; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(cc_getstate(cc), ZOTTHREADSTATE_BOUND);
    // Numbers go up by two and wrap from 255 to 1; each ALIVE is answered.
    std::vector<int> seen;
    // Starting at 3 in steps of two, pass 126 sends 3 + 252 = 255 and pass 127 sends 1. One more
    // pass shows that sending goes on after the wrap.
    for (int i = 0; i < 129; i++) {
        ASSERT_EQ(cimd2_op_keepalive(ct), 0);
        ASSERT_TRUE(peer.next(&r)) << i;
        seen.push_back(r.trn);
        ASSERT_TRUE(peer.send(90, r.trn));
        // SetUp allows 10 outstanding requests and this loop sends far more, so each must be off
        // the list, and the snapshot renewed, before the next is sent.
        settle();
    }
    EXPECT_EQ(seen[0], 3);
    EXPECT_EQ(seen[126], 255);
    EXPECT_EQ(seen[127], 1);
    cimd2_op_pollreceive(ct, nullptr);
    ASSERT_TRUE(peer.next(&r));
    EXPECT_EQ(r.op, 5);
    EXPECT_EQ(r.get(68), "1");
    ASSERT_TRUE(peer.send(55, r.trn, {{66, "0"}}));
    settle();
}

TEST_F(Cimd2Session, MessagesAndReportsToClients) {
    bind();
    // Sends one entry through the driver and returns the frame the peer receives. No reader runs
    // in this test, so this thread does all the driver's work itself. Type 1 goes out as a message
    // (operation 20), type 5 as a report (operation 23); a status of 0 means that none is set.
    auto send_entry = [this](int msgtype, int status, const char *id) {
        QE *qe = qe_create();
        qe_option_replaceint(qe, QRP_KEY_MSGTYPE, msgtype);
        if (status) qe_option_replaceint(qe, QRP_KEY_STATUS, status);
        qe_option_replace(qe, QRP_KEY_MESSAGEIDIN, id);
        qe_option_replaceint64(qe, QRP_KEY_DONETS, 1700000000);
        qepdu_t *pdu = qepdu_create();
        pdu->qe = qe;
        pdu->charcode = 1;
        vbuf_append(&pdu->sourceaddr, "123");
        vbuf_append(&pdu->destaddr, "4670");
        vbuf_append(&pdu->msg, "hi\tthere");
        int rc = c->func_send(ct, pdu);
        int closeit = 0, activity = 0;
        {
            mutex_guard_t g(cc->pending_messages_lock);
            // func_send may leave the message pending instead of writing it; it is then pushed out
            // here, or the peer would have nothing to read.
            if (pbuf_size(cc->pending_messages) > 0)
                connector_send_pendings(ct, cc->pending_messages, &closeit, &activity, 10);
        }
        Cimd2Frame r;
        EXPECT_TRUE(peer.next(&r));
        // The entry is the test's: no response comes, so the sent record is dropped here.
        {
            mutex_guard_t g(cc->opssent_lock);
            while (pbuf_size(cc->opssent) > 0) {
                auto *ops = static_cast<opsent_t *>(pbuf_getat(cc->opssent, 0));
                // Removed without being freed, because opsent_free on the next line does that;
                // letting both free it would free it twice.
                pbuf_remove2(cc->opssent, ops, PBUF_NOFREE);
                opsent_free(ops);
            }
        }
        qe_free0(qe);
        EXPECT_EQ(rc, 0);
        return r;
    };
    Cimd2Frame r = send_entry(1, 0, "");
    EXPECT_EQ(r.op, 20);
    EXPECT_EQ(r.get(21), "4670");
    EXPECT_EQ(r.get(23), "123");
    // A TAB ends a field in the frame, so one inside the text cannot go out as it is and becomes a
    // space.
    EXPECT_EQ(r.get(33), "hi there");
    EXPECT_TRUE(r.checksum_ok);
    struct Case {
        int status;
        const char *code, *err;
    } cases[] = {{QRP_STATUS_DELIVERED, "4", "0"},
                 {QRP_STATUS_EXPIRED, "2", "20"},
                 {QRP_STATUS_UNKNOWN, "0", "20"}};
    for (const Case &k : cases) {
        SCOPED_TRACE(k.status);
        r = send_entry(5, k.status, "261214080000");
        EXPECT_EQ(r.op, 23);
        EXPECT_EQ(r.get(60), "261214080000");
        EXPECT_EQ(r.get(61), k.code);
        EXPECT_EQ(r.get(62), k.err);
        EXPECT_EQ(r.get(63).size(), 12u);
    }
}

// The two maps are not inverses: CANCELED goes out as 9 but 9 comes back as DELETED, and REJECTED
// goes out as 0, which comes back as UNKNOWN.
TEST(Cimd2Maps, StatusMapsBothWays) {
    EXPECT_EQ(cimd2_statusfromqrp(QRP_STATUS_DELIVERED), 4);
    EXPECT_EQ(cimd2_statusfromqrp(QRP_STATUS_RELAYED), 1);
    EXPECT_EQ(cimd2_statusfromqrp(QRP_STATUS_CANCELED), 9);
    EXPECT_EQ(cimd2_statusfromqrp(QRP_STATUS_REJECTED), 0);
    EXPECT_EQ(cimd2_statustoqrp(4), QRP_STATUS_DELIVERED);
    EXPECT_EQ(cimd2_statustoqrp(9), QRP_STATUS_DELETED);
    for (int code : {0, 5, 6, 10}) EXPECT_EQ(cimd2_statustoqrp(code), QRP_STATUS_UNKNOWN);
    cimd2_op_t op;
    cimd2_op_init(&op, nullptr, 0);
    // With two errors added, the later code replaces the earlier one while the first text stays.
    cimd2_add_error(&op, 9, "first");
    cimd2_add_error(&op, 1, "second");
    EXPECT_EQ(op.field_errorcode, 1);
    EXPECT_STREQ(vbuf_tostring(&op.field_errortext), "first");
    cimd2_op_clear(&op);
}

// The same fixture in the SMSCI dialect: the flag given to the base class sets up the peer, and
// SetUp then sets the connector's subprotocol from it.
class SmsciSession : public Cimd2Session {
   public:
    SmsciSession() : Cimd2Session(true) {}
};

TEST_F(SmsciSession, PlainNumbersWithoutWrapAndNoChecksum) {
    c->type = CONNECTOR_TYPE_OUTGOING;
    // Starts just below 255, where the numbers of the other dialect would wrap to 1; here 257
    // follows. The frames expected below begin with "<", end with CR LF, and carry neither zero
    // padding nor a checksum.
    cc->trn = 253;
    start_reader();
    Cimd2Frame r;
    for (const char *want : {"<40:253\t\r\n", "<40:255\t\r\n", "<40:257\t\r\n"}) {
        ASSERT_EQ(cimd2_op_keepalive(ct), 0);
        ASSERT_TRUE(peer.next(&r));
        EXPECT_EQ(r.raw, want);
        ASSERT_TRUE(peer.send(90, r.trn));
        settle();
    }
    c->type = CONNECTOR_TYPE_INCOMING;
    bind();
    // The last field without its TAB, as SMSCI clients send it.
    ASSERT_TRUE(peer.send_raw("<3:9\t021:4670\t033:last\r\n"));
    ASSERT_TRUE(peer.next(&r));
    EXPECT_EQ(r.op, 53);
    EXPECT_EQ(r.trn, 9);
    EXPECT_EQ(r.get(60).size(), 12u);
    QE *qe = peek(out());
    ASSERT_NE(qe, nullptr);
    // The text ends right before the CR: neither the CR nor the LF may become part of it.
    EXPECT_STREQ(qe_option_get(qe, QRP_KEY_MESSAGE), "last");
    drain(out());
}

// The read of an SMSCI frame stops at its CR. Its LF, come with it, must go with it: left
// buffered it passes for more input, and the reader would wait within the same read for a frame
// the client sends only after its answer, which waits meanwhile.
TEST_F(SmsciSession, FrameIsTakenWithItsLineFeed) {
    // No reader is started: the test makes each read itself, so that it can look at the buffer
    // between two of them.
    bind();
    ASSERT_TRUE(peer.send_raw("<3:9\t021:4670\t033:one\t\r\n"));
    deadline_t d;
    deadline_init_usecs(5, 0, &d);
    ASSERT_EQ(c->func_readoperation(ct, &d), 0);
    // What has been received less what has been read, that is, the bytes still waiting in the
    // buffer.
    EXPECT_EQ(cc->FD->n - cc->FD->rinx, 0) << "bytes of the frame left buffered";
    Cimd2Frame r;
    ASSERT_TRUE(peer.next(&r));
    EXPECT_EQ(r.op, 53);
    // A CR whose LF has not come yet: the next read passes over the LF before its frame.
    ASSERT_TRUE(peer.send_raw("<3:11\t021:4670\t033:two\t\r"));
    // A frame is complete at its CR: the read must return and the answer go out without waiting
    // for the LF.
    ASSERT_EQ(c->func_readoperation(ct, &d), 0);
    ASSERT_TRUE(peer.next(&r));
    EXPECT_EQ(r.trn, 11);
    ASSERT_TRUE(peer.send_raw("\n<3:13\t021:4670\t033:three\t\r\n"));
    // The buffer now starts with the LF of frame 11; taken for the start of a frame, it would
    // spoil frame 13.
    ASSERT_EQ(c->func_readoperation(ct, &d), 0);
    ASSERT_TRUE(peer.next(&r));
    EXPECT_EQ(r.op, 53);
    EXPECT_EQ(r.trn, 13);
    drain(out());
}

}  // namespace
