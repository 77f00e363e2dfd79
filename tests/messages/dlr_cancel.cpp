// Cancelling and modifying tracked messages: a cancel deletes a message still queued here and
// forwards one an SMSC holds (at once, or when the SMSC's acceptance arrives after the
// cancel), a user's cancel reaches every accepted message once, and modify marks records
// fake, not fake or removes them, also while another operation holds them.
#include "messages/dlr-cancel.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include "connectors/connector-types.h"
#include "foundation/lock.h"
#include "foundation/memory.h"
#include "messages/dlr-expire.h"
#include "messages/dlr.h"
#include "messages/keyword.h"
#include "messages/queue.h"
#include "support/connfixture.h"
#include "support/crashchild.h"
#include "support/dlrfixture.h"
#include "support/engine_standin.h"
#include "support/fakeclock.h"
#include "support/storedir.h"

namespace {

using Conn = kuvtest::TestConn;

const char *const kDest = "4670123456";

class DlrCancel : public ::testing::Test {
   protected:
    kuvtest::StoreDir dir;
    kuvtest::FakeClock clock{1700000000};
    Conn in{"smppin"}, out{"ucpout"};
    kuvtest::EngineRecorder rec;
    kuvtest::ConnectorList conns;

    void SetUp() override {
        qrp_init_options();
        ASSERT_EQ(dlr_init(), 0);
        conns.install({&in, &out});
    }
    void TearDown() override {
        for (auto &q : rec.queued) qe_free0(q.first);
        rec.queued.clear();
        rec.clear();
        dlr_shutdown();
        conns.restore();
    }

    QE *message(const char *id, const char *user = "alice") {
        return kuvtest::dlr_message(id, kDest, user);
    }
    // Queued on out with a report request; accepted by the SMSC when smscid is given. The
    // message is returned for later steps of its road.
    QE *send(const char *id, dlrvalue_t value, const char *smscid, const char *user = "alice") {
        QE *qe = message(id, user);
        EXPECT_EQ(dlr_add(&in.cc, qe, value), 0);
        if (smscid) {
            EXPECT_EQ(dlr_update(&out.cc, qe, smscid), 0);
        }
        return qe;
    }
    bool exists(const char *id) { return kuvtest::dlr_exists(id); }
    int flags(const char *id) {
        dlr_t *d = dlr_extractbyid(id);
        if (!d) return -1;
        int f = d->flags;
        dlr_release(d);
        return f;
    }
};

TEST_F(DlrCancel, QueuedMessageIsDeletedAndCancelledAtTheSmscWhenItAcceptsItAnyway) {
    QE *qe = send("11", DLRVALUE_FINAL, nullptr);
    QE *queued = message("11");
    rec.queued.emplace_back(queued, &out.c);

    pbuf_t *forwarded = nullptr;
    pbuf_t *result = dlr_delete_qe(&in.cc, nullptr, kDest, "11", &forwarded);
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(pbuf_size(result), 1);
    EXPECT_EQ(pbuf_size(forwarded), 0);
    EXPECT_TRUE(rec.of("connector_terminateqe").empty());
    pbuf_free(result);  // freeing the descriptions deletes the queued messages
    pbuf_free(forwarded);
    auto deleted = rec.of("connector_terminateqe");
    ASSERT_EQ(deleted.size(), 1u);
    EXPECT_EQ(deleted[0]->qe, queued);
    EXPECT_EQ(deleted[0]->value, QRP_STATUS_DELETED);
    EXPECT_TRUE(rec.queued.empty());
    EXPECT_TRUE(flags("11") & DLR_FLAG_CANCELLED);

    // The message had already left: the SMSC's acceptance forwards the cancel at once.
    EXPECT_EQ(dlr_update(&out.cc, qe, "S11"), 0);
    auto routed = rec.of("connector_routeto");
    ASSERT_EQ(routed.size(), 1u);
    EXPECT_EQ(routed[0]->target, "ucpout");
    EXPECT_EQ(qe_option_getint(routed[0]->qe, QRP_KEY_MSGTYPE, 0), DLR_MSGTYPE_DELETE);
    EXPECT_STREQ(qe_option_get(routed[0]->qe, QRP_KEY_MESSAGEID), "S11");
    EXPECT_STREQ(qe_option_get(routed[0]->qe, QRP_KEY_DESTADDR), kDest);
    EXPECT_TRUE(exists("11"));  // its report may still come
    qe_free0(qe);
}

// The cancel of a message still queued survives a SIGKILL: after the restart the SMSC's
// acceptance still forwards it.
TEST_F(DlrCancel, CancelWaitingForTheAcceptanceSurvivesASigkill) {
    QE *qe = send("81", DLRVALUE_FINAL, nullptr);
    auto r = kuvtest::run_and_kill(
        [&](int fd) {
            rec.queued.emplace_back(message("81"), &out.c);
            pbuf_t *forwarded = nullptr;
            pbuf_t *result = dlr_delete_qe(&in.cc, nullptr, kDest, "81", &forwarded);
            if (pbuf_size(result) != 1) _exit(2);
            pbuf_free(result);
            pbuf_free(forwarded);
            kuvtest::crash_ack(fd, "cancelled");
            for (;;) pause();
        },
        1);
    ASSERT_TRUE(r.killed);
    ASSERT_EQ(r.acked, std::vector<std::string>{"cancelled"});
    dlr_shutdown();
    ASSERT_EQ(dlr_init(), 0);
    ASSERT_EQ(dlr_import(1), 0);
    EXPECT_TRUE(flags("81") & DLR_FLAG_CANCELLED);
    EXPECT_EQ(dlr_update(&out.cc, qe, "S81"), 0);
    auto routed = rec.of("connector_routeto");
    ASSERT_EQ(routed.size(), 1u);
    EXPECT_EQ(qe_option_getint(routed[0]->qe, QRP_KEY_MSGTYPE, 0), DLR_MSGTYPE_DELETE);
    EXPECT_STREQ(qe_option_get(routed[0]->qe, QRP_KEY_MESSAGEID), "S81");
    qe_free0(qe);
}

TEST_F(DlrCancel, AcceptedMessagesAreCancelledAtTheSmscAndFakeRecordsRemoved) {
    QE *a = send("21", DLRVALUE_FINAL, "S21");
    QE *b = send("22", DLRVALUE_FINAL | DLRVALUE_FAKE, "S22");
    QE *c = send("23", DLRVALUE_FINAL, "S23");
    pbuf_t *forwarded = nullptr;
    pbuf_t *result = dlr_delete_qe(&in.cc, "Shop", kDest, nullptr, &forwarded);
    EXPECT_EQ(pbuf_size(result), 0);
    ASSERT_EQ(pbuf_size(forwarded), 3);
    EXPECT_FALSE(exists("22"));  // the fake record went with the cancel
    dlr_forward_cancel(&in.cc, forwarded, 1, 1);
    pbuf_free(forwarded);
    pbuf_free(result);
    std::set<std::string> ids;
    for (auto *call : rec.of("connector_handle_received")) {
        EXPECT_EQ(qe_option_getint(call->qe, QRP_KEY_MSGTYPE, 0), DLR_MSGTYPE_DELETE);
        EXPECT_STREQ(qe_option_get(call->qe, QRP_KEY_SOURCEADDR), "Shop");
        EXPECT_EQ(qe_option_getint(call->qe, QRP_KEY_SOURCEADDRTON, 0), 1);
        ids.insert(qe_option_get(call->qe, QRP_KEY_MESSAGEID));
    }
    EXPECT_EQ(ids, (std::set<std::string>{"S21", "S22", "S23"}));
    EXPECT_TRUE(exists("21"));  // given back: its report still finds it
    EXPECT_TRUE(rec.of("connector_terminateqe").empty());

    // A cancel naming one id touches that message only; one naming nothing known, none.
    rec.clear();
    result = dlr_delete_qe(&in.cc, nullptr, nullptr, "23", &forwarded);
    EXPECT_EQ(pbuf_size(forwarded), 1);
    dlr_forward_cancel(&in.cc, forwarded, -1, -1);
    pbuf_free(forwarded);
    pbuf_free(result);
    auto calls = rec.of("connector_handle_received");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_STREQ(qe_option_get(calls[0]->qe, QRP_KEY_MESSAGEID), "S23");
    EXPECT_EQ(qe_option_get(calls[0]->qe, QRP_KEY_SOURCEADDR), nullptr);
    result = dlr_delete_qe(&in.cc, nullptr, "999", nullptr, &forwarded);
    EXPECT_EQ(pbuf_size(result) + pbuf_size(forwarded), 0);
    pbuf_free(forwarded);
    pbuf_free(result);
    for (QE *qe : {a, b, c}) qe_free0(qe);
}

TEST(DlrCancelSelection, RecordsAreSelectedByAddressesAndIds) {
    qrp_init_options();
    dlr_t *r = dlr_create();
    r->id = xstrdup("5");
    r->destaddr = xstrdup("46701234");
    typed_address_set(r->destaddrin, "0701234", 1, 1);
    r->sourceaddr = xstrdup("Shop");
    r->keywordin = xstrdup("k1");
    r->keyword = xstrdup("S1");
    struct Case {
        const char *name, *src, *dst, *kw;
        int side;
        const char *expect;
    } cases[] = {
        {"everything, originator's side", nullptr, nullptr, nullptr, DLR_MATCH_INCOMING, "k1"},
        {"everything, SMSC side", nullptr, nullptr, nullptr, DLR_MATCH_SMSC, "S1"},
        {"destination as received", nullptr, "0701234", nullptr, DLR_MATCH_INCOMING, "k1"},
        {"destination as sent", nullptr, "46701234", nullptr, DLR_MATCH_INCOMING, "k1"},
        {"other destination", nullptr, "999", nullptr, DLR_MATCH_INCOMING, nullptr},
        {"empty destination", nullptr, "", nullptr, DLR_MATCH_INCOMING, "k1"},
        {"same source", "Shop", nullptr, nullptr, DLR_MATCH_SMSC, "S1"},
        {"other source", "Bank", nullptr, nullptr, DLR_MATCH_SMSC, nullptr},
        {"originator's id", nullptr, nullptr, "k1", DLR_MATCH_SMSC, "S1"},
        {"SMSC id is not the id compared", nullptr, nullptr, "S1", DLR_MATCH_SMSC, nullptr},
    };
    dlr_query_t q = {};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        q.sourceaddr = c.src;
        q.destaddr = c.dst;
        q.keyword = c.kw;
        const char *got = dlr_matching_keyword(&q, r, c.side);
        if (c.expect)
            EXPECT_STREQ(got, c.expect);
        else
            EXPECT_EQ(got, nullptr);
    }
    // Without a sent destination any destination matches; without the originator's id the
    // SMSC's id is compared, without both the message id.
    zot_free(r->destaddr);
    r->destaddr = nullptr;
    q = {};
    q.destaddr = "999";
    EXPECT_STREQ(dlr_matching_keyword(&q, r, DLR_MATCH_INCOMING), "k1");
    zot_free(r->keywordin);
    r->keywordin = nullptr;
    q.keyword = "S1";
    EXPECT_STREQ(dlr_matching_keyword(&q, r, DLR_MATCH_INCOMING), "S1");
    zot_free(r->keyword);
    r->keyword = nullptr;
    q.keyword = "5";
    EXPECT_STREQ(dlr_matching_keyword(&q, r, DLR_MATCH_SMSC), "5");
    dlr_free(r);
}

TEST_F(DlrCancel, HeldRecordEscapesACancelButNotAModify) {
    QE *qe = send("31", DLRVALUE_FINAL, "S31");
    dlr_t *held = dlr_extractbyid("31");
    ASSERT_NE(held, nullptr);
    pbuf_t *forwarded = nullptr;
    pbuf_t *result = dlr_delete_qe(&in.cc, nullptr, nullptr, "31", &forwarded);
    EXPECT_EQ(pbuf_size(result) + pbuf_size(forwarded), 0);
    pbuf_free(forwarded);
    pbuf_free(result);

    dlr_modify(&in.cc, nullptr, nullptr, "31", DLRVALUE_FINAL | DLRVALUE_FAKE);
    EXPECT_TRUE(held->flags & DLR_FLAG_FAKE);  // at once, though held
    dlr_modify(&in.cc, nullptr, nullptr, "31", DLRVALUE_FINAL);
    EXPECT_FALSE(held->flags & DLR_FLAG_FAKE);
    dlr_modify(&in.cc, nullptr, nullptr, "31", 0);
    EXPECT_TRUE(held->flags & DLR_FLAG_FREEIT);
    EXPECT_EQ(held->busy, 1);
    dlr_release(held);  // the holder's release removes it
    EXPECT_FALSE(exists("31"));
    qe_free0(qe);
}

TEST_F(DlrCancel, ModifySelectsByTheOriginatorsIdAndRemovesWithZero) {
    QE *a = send("41", DLRVALUE_FINAL, "S41");
    QE *b = send("42", DLRVALUE_FINAL, nullptr);
    dlr_modify(&in.cc, nullptr, kDest, "S41", 0);  // not the originator's id: nothing
    EXPECT_TRUE(exists("41"));
    dlr_modify(&in.cc, nullptr, kDest, nullptr, DLRVALUE_FAKE);
    EXPECT_TRUE(flags("41") & DLR_FLAG_FAKE);
    EXPECT_TRUE(flags("42") & DLR_FLAG_FAKE);
    dlr_modify(&in.cc, nullptr, kDest, "41", 0);
    EXPECT_FALSE(exists("41"));
    EXPECT_TRUE(exists("42"));
    qe_free0(a);
    qe_free0(b);
}

TEST_F(DlrCancel, ModifyStatusChangesTheRequestOfOneMessage) {
    struct Case {
        const char *id;
        dlrvalue_t current, wanted;
        dlrvalue_t option;  // the message's DLR option afterwards
        bool record, fake;
    } cases[] = {
        {"51", 1, 1, 1, true, false},   // unchanged
        {"52", 1, 3, 1, true, false},   // both set, other bits differ: nothing changes
        {"53", 1, 5, 5, true, true},    // only the fake flag
        {"54", 5, 1, 1, true, false},   // fake no more
        {"55", 0, 1, 1, true, false},   // a request added later
        {"56", 1, 0, 0, false, false},  // request withdrawn
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.id);
        QE *qe = message(c.id);
        if (c.current) {
            qe_option_replaceint(qe, QRP_KEY_DLR, c.current);
            ASSERT_EQ(dlr_add(&in.cc, qe, c.current), 0);
        }
        dlr_modify_status(&in.cc, qe, c.wanted);
        EXPECT_EQ(qe_option_getint(qe, QRP_KEY_DLR, 0), c.option);
        int f = flags(c.id);
        EXPECT_EQ(f != -1, c.record);
        if (f != -1) {
            EXPECT_EQ((f & DLR_FLAG_FAKE) != 0, c.fake);
        }
        qe_free0(qe);
    }
}

TEST_F(DlrCancel, UserCancelReachesEachAcceptedMessageOfTheUserOnce) {
    QE *a = send("61", DLRVALUE_FINAL, "S61");
    QE *b = send("62", DLRVALUE_FINAL, nullptr);  // not accepted: nothing to cancel there
    QE *c = send("63", DLRVALUE_FINAL, "S63", "bob");
    // Saved again while held: filed a second time under its SMSC id.
    dlr_t *d = dlr_extractbyid("61");
    ASSERT_NE(d, nullptr);
    dlr_save(d);
    dlr_release(d);

    connectorthread_t ct = {};
    ct.cc = &in.cc;
    ct.username = vbuf_createbuf("alice");
    dlr_delete_for_user(&ct);
    auto calls = rec.of("connector_handle_received");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(qe_option_getint(calls[0]->qe, QRP_KEY_MSGTYPE, 0), DLR_MSGTYPE_DELETE);
    EXPECT_STREQ(qe_option_get(calls[0]->qe, QRP_KEY_MESSAGEID), "S61");
    EXPECT_STREQ(qe_option_get(calls[0]->qe, QRP_KEY_SOURCEADDR), "Shop");
    EXPECT_STREQ(qe_option_get(calls[0]->qe, QRP_KEY_DESTADDR), kDest);
    for (const char *id : {"61", "62", "63"}) EXPECT_TRUE(exists(id)) << id;  // unchanged

    rec.clear();
    vbuf_destroy(ct.username);
    ct.username = vbuf_createbuf("carol");
    dlr_delete_for_user(&ct);
    vbuf_destroy(ct.username);
    ct.username = nullptr;
    dlr_delete_for_user(&ct);
    EXPECT_TRUE(rec.of("connector_handle_received").empty());
    for (QE *qe : {a, b, c}) qe_free0(qe);
}

}  // namespace

namespace {

// The SMSC's acceptance can arrive while the cancel's description still holds the record;
// the cancel then goes to the SMSC when the description lets the record go.
TEST_F(DlrCancel, AcceptanceWhileTheCancelHoldsTheRecordForwardsTheCancelAtTheRelease) {
    QE *qe = send("12", DLRVALUE_FINAL, nullptr);
    pbuf_t *forwarded = nullptr;
    pbuf_t *result = dlr_delete_qe(&in.cc, nullptr, kDest, "12", &forwarded);
    ASSERT_EQ(pbuf_size(result), 1);
    EXPECT_EQ(dlr_update(&out.cc, qe, "S12"), 0);
    EXPECT_TRUE(rec.of("connector_routeto").empty());
    pbuf_free(result);  // the message already left its queue: nothing to delete here
    pbuf_free(forwarded);
    EXPECT_TRUE(rec.of("connector_terminateqe").empty());
    auto routed = rec.of("connector_routeto");
    ASSERT_EQ(routed.size(), 1u);
    EXPECT_EQ(routed[0]->target, "ucpout");
    EXPECT_EQ(qe_option_getint(routed[0]->qe, QRP_KEY_MSGTYPE, 0), DLR_MSGTYPE_DELETE);
    EXPECT_STREQ(qe_option_get(routed[0]->qe, QRP_KEY_MESSAGEID), "S12");
    EXPECT_STREQ(qe_option_get(routed[0]->qe, QRP_KEY_DESTADDR), kDest);
    dlr_t *d = dlr_extractbyid("12");
    ASSERT_NE(d, nullptr);
    EXPECT_STREQ(d->keyword, "S12");  // and its report can still be matched
    dlr_release(d);
    EXPECT_EQ(rec.of("connector_routeto").size(), 1u);  // once
    qe_free0(qe);
}

}  // namespace

namespace {

// An empty id names no message: a cancel or modify that gives one selects nothing, where
// leaving the id out selects by the addresses alone.
TEST_F(DlrCancel, EmptyIdSelectsNothing) {
    QE *a = send("71", DLRVALUE_FINAL, "S71");
    QE *b = send("72", DLRVALUE_FINAL, nullptr);
    pbuf_t *forwarded = nullptr;
    pbuf_t *result = dlr_delete_qe(&in.cc, nullptr, kDest, "", &forwarded);
    EXPECT_EQ(pbuf_size(result) + pbuf_size(forwarded), 0);
    pbuf_free(result);
    pbuf_free(forwarded);
    dlr_modify(&in.cc, nullptr, kDest, "", 0);
    EXPECT_TRUE(exists("71"));
    EXPECT_TRUE(exists("72"));
    EXPECT_EQ(flags("72") & DLR_FLAG_CANCELLED, 0);

    dlr_modify(&in.cc, nullptr, kDest, nullptr, 0);
    EXPECT_FALSE(exists("71"));
    EXPECT_FALSE(exists("72"));
    qe_free0(a);
    qe_free0(b);
}

}  // namespace
