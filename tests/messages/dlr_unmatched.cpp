// The waiting list of reports that come before the SMSC's id of their message is known: a
// report offered to wait is held until the answer files its record under the id, then passed
// on by the expiry turn and answered; one whose id never comes goes on as unmatched after the
// hold, with a log line naming its id; the list is bounded, and an instance that disconnects
// drops its waiting reports unanswered.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "connectors/connector-types.h"
#include "connectors/qeutil.h"
#include "messages/dlr.h"
#include "messages/queue.h"
#include "support/connfixture.h"
#include "support/dlrfixture.h"
#include "support/engine_standin.h"
#include "support/fakeclock.h"
#include "support/logcapture.h"
#include "support/storedir.h"

namespace {

using Conn = kuvtest::TestConn;

// The answers the driver was asked to give: the instance and the context, in order.
std::vector<std::pair<connectorchild_t *, uint64_t>> answers;

void record_answer(connectorchild_t *cc, uint64_t ctx) {
    answers.emplace_back(cc, ctx);
}

class DlrUnmatched : public ::testing::Test {
   protected:
    kuvtest::StoreDir dir;
    kuvtest::FakeClock clock{1700000000};
    Conn in{"smppin"}, out{"smppout"}, out2{"smppout2"};
    kuvtest::EngineRecorder rec;
    kuvtest::ConnectorList conns;
    dlr_settings_t saved{};

    void SetUp() override {
        qrp_init_options();
        dlr_init();
        conns.install({&in, &out, &out2});
        dlr_settings_get(&saved);
        answers.clear();
    }
    void TearDown() override {
        rec.clear();
        // Whatever still waits is let go with the tracking.
        dlr_shutdown();
        EXPECT_EQ(dlr_unmatched_count(), 0);
        dlr_settings_set(&saved);
        conns.restore();
    }
    void settings(int hold, int max) {
        dlr_settings_t s = saved;
        s.unmatched_hold = hold;
        s.unmatched_max = max;
        dlr_settings_set(&s);
    }

    // Enqueued on in and handed to the SMSC on out; no answer yet.
    QE *send(const char *id, dlrvalue_t value) {
        QE *qe = kuvtest::dlr_message(id, "4670123456", "alice");
        EXPECT_EQ(dlr_add(&in.cc, qe, value), 0);
        vbuf_t *s = vbuf_createbuf("Shop"), *d = vbuf_createbuf("4670123456");
        dlr_setsubmitted_or_fake(&out.cc, qe, s, d);
        vbuf_destroy(s);
        vbuf_destroy(d);
        return qe;
    }
    int report(Conn &c, const char *smscid, int status, uint64_t ctx) {
        dlrinfo_t *info = dlrinfo_create();
        vbuf_append(&info->keyword, smscid);
        info->status = status;
        return dlr_extract_and_send_or_hold(&c.cc, "Shop", "4670123456", info, record_answer, ctx);
    }
    std::vector<int> statuses() {
        std::vector<int> v;
        for (const kuvtest::EngineCall *c : rec.of("connector_handle_received"))
            v.push_back(qe_option_getint(c->qe, QRP_KEY_STATUS, 0));
        return v;
    }
};

TEST_F(DlrUnmatched, AReportWaitsForTheAnswerAndOneOfItsIdGoesBehindIt) {
    settings(5, 100);
    QE *qe = send("3001", DLRVALUE_FINAL | DLRVALUE_INTERMEDIATE);
    EXPECT_EQ(report(out, "55AA", QRP_STATUS_INPROCESS, 7), DLR_HELD);
    EXPECT_EQ(dlr_unmatched_count(), 1);
    dlr_trim_unmatched();  // no id yet: it waits on
    EXPECT_TRUE(statuses().empty());
    EXPECT_TRUE(answers.empty());
    ASSERT_EQ(dlr_update(&out.cc, qe, "55AA"), 0);
    // The final report finds the record, but goes behind the intermediate one.
    EXPECT_EQ(report(out, "55AA", QRP_STATUS_DELIVERED, 8), DLR_HELD);
    EXPECT_EQ(dlr_unmatched_count(), 2);
    clock.advance(1);
    dlr_trim_unmatched();
    EXPECT_EQ(statuses(), (std::vector<int>{QRP_STATUS_INPROCESS, QRP_STATUS_DELIVERED}));
    for (const kuvtest::EngineCall *c : rec.of("connector_handle_received")) {
        EXPECT_STREQ(qe_option_get(c->qe, QRP_KEY_ORIGID), "3001");
        EXPECT_EQ(c->cc, &out.cc);
    }
    EXPECT_EQ(answers,
              (std::vector<std::pair<connectorchild_t *, uint64_t>>{{&out.cc, 7}, {&out.cc, 8}}));
    EXPECT_EQ(dlr_unmatched_count(), 0);
    EXPECT_EQ(dlr_extractbyid("3001"), nullptr) << "the final report finished the record";
    // Once nothing waits, a report of a known id goes at once.
    QE *qe2 = send("3002", DLRVALUE_FINAL);
    ASSERT_EQ(dlr_update(&out.cc, qe2, "55AB"), 0);
    EXPECT_EQ(report(out, "55AB", QRP_STATUS_DELIVERED, 9), 1);
    EXPECT_EQ(answers.size(), 2u);
    qe_free(qe);
    qe_free(qe2);
}

TEST_F(DlrUnmatched, AReportWhoseIdNeverComesGoesOnUnmatchedAfterTheHold) {
    settings(2, 100);
    kuvtest::LogCapture log;
    EXPECT_EQ(report(out, "99", QRP_STATUS_DELIVERED, 1), DLR_HELD);
    clock.advance(1);
    dlr_trim_unmatched();
    EXPECT_TRUE(answers.empty());
    clock.advance(1);
    dlr_trim_unmatched();
    EXPECT_TRUE(statuses().empty());
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].second, 1u);
    EXPECT_EQ(dlr_unmatched_count(), 0);
    EXPECT_TRUE(log.contains("dlr `99' matched no message within 2 seconds, dropped"));
    // Without a hold, it goes at once, and the log still names it.
    settings(0, 100);
    EXPECT_EQ(report(out, "98", QRP_STATUS_DELIVERED, 2), 0);
    EXPECT_TRUE(log.contains("dlr `98' matched no message, dropped"));
    EXPECT_EQ(answers.size(), 1u);
}

TEST_F(DlrUnmatched, TheListIsBoundedAndADisconnectDropsAnInstancesReports) {
    settings(5, 2);
    kuvtest::LogCapture log;
    EXPECT_EQ(report(out, "71", QRP_STATUS_DELIVERED, 1), DLR_HELD);
    EXPECT_EQ(report(out2, "72", QRP_STATUS_DELIVERED, 2), DLR_HELD);
    EXPECT_EQ(report(out, "73", QRP_STATUS_DELIVERED, 3), 0);
    EXPECT_TRUE(log.contains("dlr `73' not held: 2 reports wait already"));
    EXPECT_TRUE(log.contains("dlr `73' matched no message, dropped"));
    EXPECT_EQ(dlr_unmatched_count(), 2);
    dlr_clear_unmatched(&out.cc);
    EXPECT_EQ(dlr_unmatched_count(), 1);
    EXPECT_TRUE(log.contains("dlr `71' ignored"));
    EXPECT_TRUE(answers.empty()) << "its peer sends it again";
    // With room again, another waits; the one of out2 is let go at the shutdown.
    EXPECT_EQ(report(out, "74", QRP_STATUS_DELIVERED, 4), DLR_HELD);
    EXPECT_EQ(dlr_unmatched_count(), 2);
}

}  // namespace
