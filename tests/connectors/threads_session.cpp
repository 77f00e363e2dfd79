// Outgoing instances against a line SMSC on loopback: STATIC instances below
// PERSISTENT_INSTANCES bind at start and keep alive while the others bind only for traffic;
// POLLRECEIVE polls a bound session; DELAYFIRSTMESSAGE holds the first entry; a ROUTE
// connector hands its entries back to intake. Expired operations close a session only after
// OPS_MAXEXPIRED of them in a row, a closing peer fails the entry the instance holds while a
// close asked for before the reader starts puts it back unfailed, and PRE_SPLIT turns a long
// received entry into one entry per PDU.
#include <chrono>
#include <string>

#include "connectors/connector-send.h"
#include "connectors/connector-split.h"
#include "connectors/connector-threads.h"
#include "connectors/connector-window.h"
#include "connectors/connector.h"
#include "connectors/qeutil.h"
#include "connectors/routelog.h"
#include "connectors/threads_fixture.h"
#include "connectors/threads_peer.h"
#include "foundation/memory.h"
#include "foundation/pbuf.h"
#include "messages/udh.h"

namespace {

using kuvtest::ThreadsTest;
using threadstest::LineSmsc;

class ThreadsSession : public ThreadsTest {
   public:
    // An outgoing connector to the peer with the peer's driver.
    connector_t *outgoing(const char *name, LineSmsc &smsc, int instances = 1) {
        connector_t *c = make(name, CONNECTOR_TYPE_OUTGOING);
        threadstest::peer_driver_setup(c);
        c->conntype = CONNECTOR_CONNTYPE_TCP;
        c->instances = instances;
        c->opsmaxoutstanding = c->opsmaxpending = 10;
        c->opsentexpires = 30;
        c->messagelength = 160;
        c->longmessage = 4;
        c->force_charcode = c->default_charcode_text_out = CONNECTOR_UNSET;
        c->default_dlr_out = c->force_dlr_out = -1;
        c->supported_output_encodings = 0x1;
        std::string address = "127.0.0.1:" + std::to_string(smsc.port());
        c->full_url = url_create(address.c_str());
        return c;
    }

    // Queues an entry on the connector as routing does.
    static void queue(connector_t *c, const char *text = "hello") {
        QE *qe = entry(nullptr);
        qe_option_replace(qe, QRP_KEY_MESSAGE, text);
        qe_db_getid(qe);
        connector_addqe(c, qe);
    }

    static bool bound(connector_t *c, int n) {
        connectorchild_t *cc = instance(c, n);
        return cc && cc_getstate(cc) == ZOTTHREADSTATE_BOUND;
    }
};

TEST_F(ThreadsSession, StaticPersistentInstanceBindsAtStartOthersOnlyForTraffic) {
    LineSmsc smsc;
    connector_t *out = outgoing("OUT", smsc, 3);
    connector_setflags(out, CONNECTOR_FLAGS1, CONNECTOR_FLAG_STATIC);
    out->persistent_instances = 1;
    out->keepalive = 1;
    out->opsmaxpending = 1;  // one unanswered entry per session: the others need sessions too
    smsc.hold = true;
    start();
    ASSERT_TRUE(eventually([&] { return bound(out, 0); }, 6000));
    // Keep-alives from the static session; nobody else has connected without traffic.
    EXPECT_TRUE(eventually([&] { return smsc.count(0, "PING") >= 2; }, 6000));
    EXPECT_EQ(smsc.connections(), 1);
    EXPECT_FALSE(bound(out, 1));
    EXPECT_FALSE(bound(out, 2));
    for (int i = 0; i < 3; i++) queue(out);
    EXPECT_TRUE(eventually([&] { return smsc.count_all("SUBMIT") == 3; }, 8000));
    EXPECT_EQ(smsc.connections(), 3);
    EXPECT_TRUE(bound(out, 1) && bound(out, 2));
    // Only the persistent instance keeps its session alive.
    int pings = smsc.count(1, "PING") + smsc.count(2, "PING");
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    EXPECT_EQ(smsc.count(1, "PING") + smsc.count(2, "PING"), pings);
    EXPECT_EQ(pings, 0);
    stop();
}

TEST_F(ThreadsSession, PollReceivePollsBoundSessionOnlyWhenSet) {
    LineSmsc smsc, quiet;
    connector_t *polled = outgoing("P", smsc);
    connector_setflags(polled, CONNECTOR_FLAGS1, CONNECTOR_FLAG_STATIC);
    polled->pollreceive = 1;
    connector_t *plain = outgoing("Q", quiet);
    connector_setflags(plain, CONNECTOR_FLAGS1, CONNECTOR_FLAG_STATIC);
    start();
    ASSERT_TRUE(eventually([&] { return bound(polled, 0) && bound(plain, 0); }, 6000));
    EXPECT_TRUE(eventually([&] { return smsc.count(0, "POLL") >= 2; }, 6000));
    EXPECT_EQ(quiet.count(0, "POLL"), 0);
    stop();
}

TEST_F(ThreadsSession, DelayFirstMessageHoldsTheFirstEntry) {
    LineSmsc smsc;
    connector_t *out = outgoing("OUT", smsc);
    out->delayfirstmessage = 3;
    queue(out);
    auto t0 = std::chrono::steady_clock::now();
    start();
    ASSERT_TRUE(eventually([&] { return smsc.count_all("SUBMIT") == 1; }, 10000));
    // One second of rest at the thread's start, then the hold counts from the session loop.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
    stop();
}

TEST_F(ThreadsSession, RouteConnectorHandsItsEntriesBackToIntake) {
    connector_t *dest = make("DEST", CONNECTOR_TYPE_OUTGOING);
    dest->instances = 0;
    connector_t *router = make("R", CONNECTOR_TYPE_OUTGOING, PROTOCOL_ROUTE);
    router->instances = 1;
    router->route = xstrdup("DEST");
    queue(router);
    queue(router);
    start();
    EXPECT_TRUE(eventually([&] { return queued(dest) == 2; }, 6000));
    EXPECT_EQ(queued(router), 0);
    EXPECT_TRUE(log.contains("router_serve: (R,0) enter"));
    stop();
    EXPECT_TRUE(log.contains("router_serve: (R,0) exit"));
}

TEST_F(ThreadsSession, ClosingPeerFailsTheHeldEntryWithMinusTwo) {
    LineSmsc smsc;
    connector_t *out = outgoing("OUT", smsc);
    connector_setflags(out, CONNECTOR_FLAGS1, CONNECTOR_FLAG_STATIC);
    start();
    ASSERT_TRUE(eventually([&] { return bound(out, 0); }, 6000));
    connectorchild_t *cc = instance(out, 0);
    // On hold, the instance keeps the entry it holds instead of sending it.
    connector_hold(nullptr, out, 1);
    QE *qe = entry(nullptr);
    qe_db_getid(qe);
    std::string id = qe_id_s(qe);
    EXPECT_EQ(cc_swap_qe(cc, qe), nullptr);
    smsc.close_all();
    EXPECT_TRUE(eventually([&] { return cc->qe == nullptr; }));
    EXPECT_TRUE(eventually(
        [&] { return log.contains("connector_reader: (OUT,0) terminating, final states"); }));
    // The failure goes through the retry scheme, which puts the entry back on the queue.
    std::string failed = "connector_update_and_fail: (OUT,0) qe '" + id + "' at ";
    EXPECT_TRUE(log.contains(failed));
    EXPECT_TRUE(log.contains(" level 1 event 0x04 flags 0 status -2"));
    EXPECT_EQ(smsc.count_all("SUBMIT"), 0);
    connector_hold(nullptr, out, 0);
    stop();
}

// A login that a close of every session (a refresh, a stop) overtakes: the close lands after
// the bind is written and before the instance has started its reader.
std::atomic<int> overtaken_logins{0};
int overtaken_login(connectorthread_t *ct, QE *qe) {
    int rc = threadstest::peer_login(ct, qe);
    if (overtaken_logins.fetch_add(1) == 0) cc_setflags(ct->cc, CC_FLAG_ABORT);
    return rc;
}

TEST_F(ThreadsSession, CloseAskedBeforeTheReaderStartsPutsTheHeldEntryBackUnfailed) {
    LineSmsc smsc;
    connector_t *out = outgoing("OUT", smsc);
    out->func_login = overtaken_login;
    overtaken_logins = 0;
    queue(out, "kept");
    start();
    // The entry that made the instance dial was never sent: it goes out on the next session
    // instead of ending as a failure of the closed one.
    EXPECT_TRUE(eventually([&] { return smsc.count_all("SUBMIT") == 1; }, 8000));
    EXPECT_GE(overtaken_logins.load(), 2);
    EXPECT_EQ(smsc.connections(), 2);
    EXPECT_EQ(smsc.count(1, "SUBMIT"), 1);  // on the second session
    EXPECT_EQ(queued(out), 0);
    stop();
}

// Written requests whose answers never came: expired ones at now - 1, or one that the test
// answers (not expired yet).
class Expired : public ThreadsTest {
   public:
    connector_t *c = nullptr;
    connectorchild_t *cc = nullptr;
    connectorthread_t *ct = nullptr;

    void SetUp() override {
        ThreadsTest::SetUp();
        c = make("OUT", CONNECTOR_TYPE_OUTGOING);
        c->opsmaxexpired = 3;
        cc = child(c);
        cc_setstate(cc, ZOTTHREADSTATE_BOUND);
        ct = connectorthread_create(cc, CT_FLAG_WRITER);
    }
    void TearDown() override {
        connectorthread_free(ct);
        ThreadsTest::TearDown();
    }

    void sent(int trn, bool expired, QE *qe = nullptr) {
        auto *ops = static_cast<opsent_t *>(zot_calloc(1, sizeof(opsent_t)));
        ops->trn = trn;
        ops->operation = threadstest::kOpSubmit;
        ct_update(ct);
        ops->created = ct->now.monotonic.tv_sec - 5;
        ops->expires = expired ? ct->now.monotonic.tv_sec - 1 : ct->now.monotonic.tv_sec + 60;
        if (qe) {
            ops->qepdu = qepdu_create();
            ops->qepdu->qe = qe;
        }
        cc_opssent_append(cc, ops);
    }

    // One expiry check of the session turn.
    int check() {
        ct_update(ct);
        ct->last_expire_check = 0;
        return connector_handle_expired(ct);
    }

    bool session_up() { return cc_getstate(cc) == ZOTTHREADSTATE_BOUND; }
};

TEST_F(Expired, ResponseBetweenExpiriesKeepsTheSessionUntilThreeInARow) {
    cc_clearflags(cc, CC_FLAG_NOTREAD);
    sent(1, true);
    sent(2, true);
    EXPECT_EQ(check(), 1);
    EXPECT_EQ(cc->nexpired, 2);
    EXPECT_TRUE(session_up());
    // A matched response starts the count again.
    QE *qe = entry(nullptr);
    qe_db_getid(qe);
    qe_option_replaceint(qe, QRP_KEY_PDUSEQMAX, 1);
    sent(3, false, qe);
    connector_handle_response(ct, 3, threadstest::kOpSubmit, 0, "smsc1", 0, nullptr, 0);
    EXPECT_EQ(cc->nexpired, 0);
    sent(4, true);
    sent(5, true);
    EXPECT_EQ(check(), 1);
    EXPECT_TRUE(session_up());
    sent(6, true);
    EXPECT_EQ(check(), 1);
    // The third in a row ends the session as a stop does: nothing more is written on it, and
    // the turn logs it out once the answers to what it wrote are in.
    EXPECT_TRUE(cc_getflags(cc) & CC_FLAG_BOUNCE);
}

TEST_F(Expired, NoDisconnectOnExpireKeepsTheSessionButCountsAFailedConnect) {
    connector_setflags(c, CONNECTOR_FLAGS3, CONNECTOR_FLAG3_NO_DISCONNECT_ON_EXPIRE);
    c->opsmaxexpired = 0;
    cc_clearflags(cc, CC_FLAG_NOTREAD);
    int before = cc->failedconnects;
    sent(1, true);
    EXPECT_EQ(check(), 1);
    EXPECT_TRUE(session_up());
    EXPECT_EQ(cc->failedconnects, before);
    EXPECT_EQ(check(), 0);  // nothing left to expire
    // A session that has read nothing since its connect counts a failed connect all the same.
    cc_setflags(cc, CC_FLAG_NOTREAD);
    sent(2, true);
    EXPECT_EQ(check(), 1);
    EXPECT_EQ(cc->failedconnects, before + 1);
}

TEST_F(ThreadsSession, PreSplitMakesOneEntryPerPduTheLastBeingTheReceivedOne) {
    connector_t *c = make("HTTPIN", CONNECTOR_TYPE_INCOMING);
    c->messagelength = 160;
    c->longmessage = 4;
    c->force_charcode = c->default_charcode_text_out = CONNECTOR_UNSET;
    c->default_dlr_out = c->force_dlr_out = -1;
    c->supported_output_encodings = 0x1;
    connectorchild_t *cc = child(c);
    pbuf_t *list = pbuf_create(4, 4, PBUF_NOFREE);
    vbuf_t src, dst;
    vbuf_init0(&src);
    vbuf_init0(&dst);
    vbuf_append(&src, "123");
    vbuf_append(&dst, "4670123456");
    std::string text(300, 'x');
    text[0] = 'A';
    text[299] = 'Z';

    // Without PRE_SPLIT the entry goes on as it came.
    QE *whole = entry(cc);
    qe_option_replace(whole, QRP_KEY_MESSAGE, text.c_str());
    EXPECT_EQ(connector_pre_split(cc, whole, &src, &dst, list, nullptr), 0);
    ASSERT_EQ(pbuf_size(list), 1);
    EXPECT_EQ(pbuf_getat(list, 0), whole);
    qe_free(whole);
    pbuf_clear(list);

    connector_setflags(c, CONNECTOR_FLAGS2, CONNECTOR_FLAG2_PRE_SPLIT);
    QE *qe = entry(cc);
    qe_option_replace(qe, QRP_KEY_MESSAGE, text.c_str());
    qe_option_replaceint(qe, QRP_KEY_CHARCODE, 1);
    EXPECT_EQ(connector_pre_split(cc, qe, &src, &dst, list, nullptr), 0);
    ASSERT_EQ(pbuf_size(list), 2);
    auto *first = static_cast<QE *>(pbuf_getat(list, 0));
    auto *second = static_cast<QE *>(pbuf_getat(list, 1));
    EXPECT_NE(first, qe);
    EXPECT_EQ(second, qe);
    std::string joined;
    for (QE *part : {first, second}) {
        EXPECT_STREQ(qe_id_s(part), "");  // a new id comes at intake
        int len = 0;
        const char *m = qe_option_get2(part, QRP_KEY_MESSAGE, &len);
        ASSERT_NE(m, nullptr);
        EXPECT_LT(len, 300);
        joined.append(m, static_cast<size_t>(len));
        EXPECT_NE(part->udh, nullptr);
        EXPECT_STREQ(qe_option_get(part, QRP_KEY_DESTADDR), "4670123456");
    }
    EXPECT_EQ(joined, text);
    EXPECT_TRUE(log.contains("(HTTPIN,0) qe needs 2 pdus"));
    EXPECT_TRUE(log.contains("(HTTPIN,0) request became 2 qe's"));
    qe_free(first);
    qe_free(second);
    pbuf_free(list);
    vbuf_freeptr(&src);
    vbuf_freeptr(&dst);
}

}  // namespace
