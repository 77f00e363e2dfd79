// Failure classification by the retry scheme, retry or final failure of entries, and what a
// closing session does with the entries it holds.
#include <string>

#include <gtest/gtest.h>

#include "connectors/connector-complete.h"
#include "connectors/connector-parse.h"
#include "connectors/connector-session.h"
#include "connectors/connector-split.h"
#include "connectors/connector-window.h"
#include "connectors/connector.h"
#include "connectors/connectorqueue.h"
#include "connectors/qeutil.h"
#include "foundation/list.h"
#include "foundation/lock.h"
#include "foundation/memory.h"
#include "foundation/pool.h"
#include "messages/keyword.h"
#include "messages/queue.h"
#include "services/kuvd.h"
#include "engine_fixture.h"

namespace {

class Complete : public kuvtest::EngineTest {
   protected:
    connector_t *c = nullptr;
    connectorchild_t *cc = nullptr;

    void SetUp() override {
        EngineTest::SetUp();
        c = make("smsc");
        c->conntype = CONNECTOR_CONNTYPE_TCP;
        c->retrytime = 30;
        cc = child(c);
    }
    void rules(std::initializer_list<const char *> lines) {
        if (!c->retryscheme) c->retryscheme = list_create(LISTTYPE_LL, nullptr, zot_free);
        for (const char *l : lines)
            ASSERT_EQ(connector_retryscheme_load_line(c->retryscheme, l), 0);
    }
    QE *entry(const char *id) {
        QE *qe = qe_create();
        qe_option_replace(qe, QRP_KEY_ID, id);
        qe_option_replace(qe, QRP_KEY_DESTADDR, "123");
        return qe;
    }
    QE *next() {
        return connector_getqeorwait(cc, QE_MATCH_IGNORE_HOLD, nullptr, nullptr, nullptr, nullptr);
    }
};

TEST_F(Complete, ClassificationTakesTheFirstMatchingRuleElseTheDefaults) {
    rules({"M51 2-5 60 3 120 1.5 1", "M51 * 10 0 0 0 4", "C* * 30"});
    c->maxfailedconnects = 9;
    c->maxfailedsleep = 99;
    struct Case {
        int level, command, status;
        int flags, retrytime, connects, sleep;
        long hold_s, hold_us;
    } cases[] = {
        {1, 51, 3, 1, 60, 3, 120, 1, 500000},  // first rule
        {1, 51, 9, 0x4004, 10, 0, 0, 0, 0},    // error outside 2-5: second rule
        {0, 1, 111, 0xc000, 30, 0, 0, 0, 0},   // any command and error: match-any bits only
        {1, 4, 7, 0, 30, 9, 99, 30, 0},        // no rule at message level: no retry
    };
    for (auto &k : cases) {
        SCOPED_TRACE(k.command * 1000 + k.status);
        connector_update_retries(cc, k.level, k.command, k.status);
        EXPECT_EQ(cc->retryflags, k.flags);
        EXPECT_EQ(cc->retrytime, k.retrytime);
        EXPECT_EQ(cc->maxfailedconnects, k.connects);
        EXPECT_EQ(cc->maxfailedsleep, k.sleep);
        EXPECT_EQ(cc->holddelay.tv_sec, k.hold_s);
        EXPECT_EQ(cc->holddelay.tv_usec, k.hold_us);
        EXPECT_EQ(cc->lastlevel, k.level);
        EXPECT_EQ(cc->lastcommand, k.command);
        EXPECT_EQ(cc->lasterror, k.status);
    }
    // Without a rule a connection failure retries and counts as a failed connect.
    connector_retryscheme_destroy(c->retryscheme);
    c->retryscheme = nullptr;
    connector_update_retries(cc, 0, CONNECTOR_EVENT_CONNECT, 111);
    EXPECT_EQ(cc->retryflags, 5);
    EXPECT_TRUE(
        log.contains("Using default retry values for command 0 (0x0) on level 0, error "
                     "111 (0x6f) retryflags=5"));
}

TEST_F(Complete, FailureWithoutRuleCompletesFailedWithReason) {
    connector_retry_or_terminate(cc, entry("41"), 4, CONNECTOR_EVENT_SEND, 0, 77, "busy");
    EXPECT_TRUE(log.contains("SEND ERR (info=\"77 busy, final\")"));
    EXPECT_TRUE(log.contains(" 103:77"));
    EXPECT_TRUE(log.contains(" 170:busy"));
    EXPECT_EQ(next(), nullptr);
}

TEST_F(Complete, RetriedEntryFailsAtMaxTries) {
    rules({"M* * 0 0 0 0 1"});
    c->qemaxtries = 3;
    QE *qe = entry("42");
    for (int i = 1; i <= 2; i++) {
        connector_retry_or_terminate(cc, qe, 4, CONNECTOR_EVENT_SEND, 0, 8, nullptr);
        qe = next();
        ASSERT_NE(qe, nullptr);
        EXPECT_EQ(qe->tries, i);
        EXPECT_EQ(qe_option_getint(qe, QRP_KEY_REASON, 0), 8);
    }
    EXPECT_TRUE(log.contains("SEND ERR (info=\"8 retried\")"));
    log.clear();
    connector_retry_or_terminate(cc, qe, 4, CONNECTOR_EVENT_SEND, 0, 8, nullptr);
    EXPECT_TRUE(log.contains("attempt 3 of 3"));
    EXPECT_TRUE(log.contains("SEND ERR (info=\"0 maxtries reached, final\")"));
    EXPECT_EQ(next(), nullptr);
}

// ERROR_LIMIT 60:3: the first two failures of a connect leave the session alone; the third
// within the minute counts as a failed connect.
TEST_F(Complete, ErrorLimitActsOnlyOnceTheCountFallsWithinTheWindow) {
    cc->retryflags = RETRYINFO_FAILEDCONNECT;
    cc->retrytime = 0;
    cc->maxfailedconnects = 0;
    cc->error_limit = error_filter_create(60, 3);
    for (int i = 1; i <= 3; ++i) {
        connector_handle_failed(cc, CONNECTOR_EVENT_CONNECT, 0, 1);
        EXPECT_EQ(cc->failedconnects, i == 3 ? 1 : 0) << "failure " << i;
    }
}

TEST_F(Complete, DeliveredEntryLogsOkAndLeaves) {
    connector_terminateqe2(cc, entry("43"), CONNECTOR_EVENT_SEND, CONNECTOR_EVENTFLAG_SUCCESS,
                           QRP_STATUS_DELIVERED, 0, nullptr);
    EXPECT_TRUE(log.contains("SEND OK"));
    EXPECT_TRUE(log.contains("qe 43 status 1 event 0x0004 rc 0"));
}

// A closing session: one entry had a PDU written, one waited to be written.
class Flush : public Complete {
   protected:
    void written(QE *qe, int trn) {
        auto *ops = static_cast<opsent_t *>(zot_calloc(1, sizeof(opsent_t)));
        ops->trn = trn;
        ops->qepdu = qepdu_create();
        ops->qepdu->qe = qe;
        cc_opssent_append(cc, ops);
    }
    void waiting(QE *qe) {
        oppending_t *op = oppending_create();
        op->flags = OP_FLAG_REQUEST | OP_FLAG_MESSAGE;
        op->qepdu = qepdu_create();
        op->qepdu->qe = qe;
        cc_add_pending(cc, op, 0);
    }
};

TEST_F(Flush, WrittenEntryIsRetriedWaitingOneRequeuedAtOnce) {
    written(entry("51"), 1);
    waiting(entry("52"));
    time_t now = time(nullptr);
    connector_disconnect(cc);
    QE *a = next(), *b = next();
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    if (strcmp(qe_id_s(a), "51") != 0) std::swap(a, b);
    EXPECT_STREQ(qe_id_s(a), "51");
    EXPECT_EQ(a->tries, 1);
    EXPECT_GE(a->holduntil.tv_sec, now + 30);  // waits RETRYTIME
    EXPECT_STREQ(qe_id_s(b), "52");
    EXPECT_EQ(b->tries, 0);
    EXPECT_LE(b->holduntil.tv_sec, now + 1);
    EXPECT_EQ(pbuf_size(cc->opssent), 0);
    qe_free(a);
    qe_free(b);
}

TEST_F(Flush, ProxiedEntriesFailWithTheirEventInsteadOfVanishing) {
    QE *a = entry("61"), *b = entry("62");
    a->flags |= QE_FLAG_PROXIED;
    b->flags |= QE_FLAG_PROXIED;
    written(a, 1);
    waiting(b);
    connector_ccops_flush(cc);
    EXPECT_TRUE(log.contains("SEND ERR (info=\"0 proxy session closed, final\") 001:61"));
    EXPECT_TRUE(log.contains("SEND ERR (info=\"0 proxy session closed, final\") 001:62"));
    EXPECT_EQ(next(), nullptr);
}

// An instance that ends still holding operations (its session was never handed back): the
// records go with it, the written entry is retried and the waiting one requeued, as when a
// session closes; nothing is left for the leak check.
TEST_F(Flush, AnEndingInstanceHandsBackWhatItStillHeld) {
    connectorchild_t *first = cc;
    cc = connector_createchild(c);
    QE *sent = entry("71");
    written(sent, 1);
    written(sent, 2);  // two parts of one entry: it is retried once
    waiting(entry("72"));
    {
        // As the instance thread's end does: the slot is freed before the instance goes.
        mutex_guard_t g(c->childlock);
        for (int i = 0; i < pbuf_size(c->children); i++)
            if (pbuf_getat(c->children, i) == cc) pbuf_putat(c->children, i, nullptr);
    }
    connectorchild_destroy(cc);
    cc = first;
    QE *a = next(), *b = next();
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    if (strcmp(qe_id_s(a), "71") != 0) std::swap(a, b);
    EXPECT_STREQ(qe_id_s(a), "71");
    EXPECT_EQ(a->tries, 1);
    EXPECT_STREQ(qe_id_s(b), "72");
    EXPECT_EQ(b->tries, 0);
    EXPECT_EQ(next(), nullptr);
    qe_free(a);
    qe_free(b);
}

}  // namespace
