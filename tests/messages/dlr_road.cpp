// The road of a report: the request at enqueue, the submission, the SMSC's acceptance with
// its id, and the SMSC's report matched into the report message that goes back; a finished
// record takes the message's keyword-store entry with it.
#include <gtest/gtest.h>

#include <string.h>

#include <future>
#include <string>
#include <thread>

#include "connectors/connector.h"
#include "foundation/lock.h"
#include "foundation/memory.h"
#include "messages/dlr.h"
#include "messages/keyword.h"
#include "messages/queue.h"
#include "services/access.h"
#include "services/kuvd.h"
#include "stores/kwstore.h"
#include "support/logcapture.h"
#include "support/connfixture.h"
#include "support/dlrfixture.h"
#include "support/engine_standin.h"
#include "support/fakeclock.h"
#include "support/storedir.h"

namespace {

using Conn = kuvtest::TestConn;

// Sets up the engine around the report tracking: in is the connector that asks for reports, out
// and out2 are those that messages leave by. A test walks the road with send and report, then
// reads from rec what the tracking handed to the engine.
class DlrRoad : public ::testing::Test {
   protected:
    kuvtest::StoreDir dir;
    // The clock stands at a fixed second, so the times in a record can be compared exactly.
    kuvtest::FakeClock clock{1700000000};
    Conn in{"smppin"}, out{"ucpout"}, out2{"cimdout"};
    // Calls into the engine, such as connector_handle_received, connector_routeto and
    // routelog_updatestatus, are noted here with their message, target and value.
    kuvtest::EngineRecorder rec;
    kuvtest::ConnectorList conns;

    void SetUp() override {
        qrp_init_options();
        // The store is exercised by its own tests; here only memory counts.
        dlr_init();
        // Installed so that connectors can be found by name: a failover to cimdout is routed, one
        // to a name not in this list is not.
        conns.install({&in, &out, &out2});
    }
    void TearDown() override {
        rec.clear();
        // Some tests end with records still waiting for a report. The shutdown drops them, so the
        // next test starts from a count of zero.
        dlr_shutdown();
        conns.restore();
    }

    QE *message(const char *id, const char *dest = "4670123456") {
        return kuvtest::dlr_message(id, dest, "alice");
    }

    // Enqueue on in, submission and acceptance on out with the SMSC id.
    QE *send(const char *id, dlrvalue_t value, const char *smscid, Conn *via = nullptr) {
        // Without a connector given, the message goes out by out.
        Conn &o = via ? *via : out;
        QE *qe = message(id);
        EXPECT_EQ(dlr_add(&in.cc, qe, value), 0);
        vbuf_t *s = vbuf_createbuf("Shop"), *d = vbuf_createbuf("4670123456");
        // The same order as in traffic: request, submission, then the SMSC's id. Without an id the
        // record stays submitted and no report can be matched to it yet.
        dlr_setsubmitted_or_fake(&o.cc, qe, s, d);
        vbuf_destroy(s);
        vbuf_destroy(d);
        if (smscid) {
            EXPECT_EQ(dlr_update(&o.cc, qe, smscid), 0);
        }
        // The message belongs to the caller, who frees it with qe_free0. The record lives on
        // without it.
        return qe;
    }

    // Plays the SMSC's report arriving on c. The answer is 1 when the report was taken, even if
    // the request keeps it from being passed on, and 0 when no record matched. The info is handed
    // over with the call and not touched here afterwards.
    int report(Conn &c, const char *smscid, int status, const char *dest = "4670123456") {
        dlrinfo_t *info = dlrinfo_create();
        vbuf_append(&info->keyword, smscid);
        info->status = status;
        return dlr_extract_and_send(&c.cc, "Shop", dest, info, nullptr);
    }

    // The report messages passed on so far, oldest first. The entries belong to rec, so the list
    // has to be fetched again after rec.clear().
    std::vector<const kuvtest::EngineCall *> reports() {
        return rec.of("connector_handle_received");
    }
};

// One request value met by one status. passed_on says whether a report message goes back,
// record_stays whether the record waits for a further report; the two are independent.
struct RoadCase {
    const char *name;
    dlrvalue_t request;
    int status;
    bool passed_on;
    bool record_stays;
};

// A final status finishes the record even when its report is withheld, as for value 2 with a
// delivered status. Values 9 and 0x11 mirror each other: the first withholds a delivered report
// and passes a failed one, the second does the reverse.
TEST_F(DlrRoad, ReportsFollowTheRequest) {
    const RoadCase cases[] = {
        {"final delivered", 1, QRP_STATUS_DELIVERED, true, false},
        {"final failed", 1, QRP_STATUS_FAILED, true, false},
        {"final, intermediate status", 1, QRP_STATUS_INPROCESS, false, true},
        {"intermediate", 2, QRP_STATUS_INPROCESS, true, true},
        {"intermediate only, final status", 2, QRP_STATUS_DELIVERED, false, false},
        {"fake", 5, QRP_STATUS_DELIVERED, false, false},
        {"none when delivered, delivered", 9, QRP_STATUS_DELIVERED, false, false},
        {"none when delivered, failed", 9, QRP_STATUS_FAILED, true, false},
        {"only when delivered, delivered", 0x11, QRP_STATUS_DELIVERED, true, false},
        {"only when delivered, failed", 0x11, QRP_STATUS_FAILED, false, false},
        {"proxied final", 0x21, QRP_STATUS_DELIVERED, true, false},
    };
    int n = 0;
    for (const RoadCase &c : cases) {
        SCOPED_TRACE(c.name);
        rec.clear();
        // Every case has its own pair of ids, 1000 with 770, then 1001 with 771, so a record left
        // by one case cannot answer for the next.
        std::string id = std::to_string(1000 + n), smscid = "77" + std::to_string(n);
        n++;
        QE *qe = send(id.c_str(), c.request, smscid.c_str());
        // The answer is 1 in every row, also where nothing is passed on: it tells that a record
        // was matched, not that a report went back.
        EXPECT_EQ(report(out, smscid.c_str(), c.status), 1);
        auto got = reports();
        ASSERT_EQ(got.size(), c.passed_on ? 1u : 0u);
        if (c.passed_on) {
            QE *r = got[0]->qe;
            // The report enters by the connector the SMSC reported on. Where it has to go is in
            // QRP_KEY_ROUTEDLR below, which names the connector of the request.
            EXPECT_EQ(got[0]->cc, &out.cc);
            EXPECT_EQ(qe_option_getint(r, QRP_KEY_MSGTYPE, 0), DLR_MSGTYPE_DLR);
            EXPECT_EQ(qe_option_getint(r, QRP_KEY_STATUS, 0), c.status);
            EXPECT_STREQ(qe_option_get(r, QRP_KEY_ORIGID), id.c_str());
            EXPECT_STREQ(qe_option_get(r, QRP_KEY_ROUTEDLR), "smppin");
            EXPECT_STREQ(qe_option_get(r, QRP_KEY_DESTADDR), "4670123456");
            EXPECT_STREQ(qe_option_get(r, QRP_KEY_SOURCEADDR), "Shop");
            EXPECT_STREQ(qe_option_get(r, QRP_KEY_XUSERNAME), "alice");
            // The message brought no other id from its originator, so its own id stands in for it.
            EXPECT_STREQ(qe_option_get(r, QRP_KEY_MESSAGEIDIN), id.c_str());
            EXPECT_EQ(qe_option_getint(r, QRP_KEY_VP, 0), 3600);
        }
        // The route log learns every matched report, passed on or not.
        auto rl = rec.of("routelog_updatestatus");
        ASSERT_EQ(rl.size(), 1u);
        EXPECT_EQ(rl[0]->target, id);
        // dlr_extractbyqe hands the record out held, and it has to be released before the next
        // report can take it.
        dlr_t *d = dlr_extractbyqe(qe);
        EXPECT_EQ(d != nullptr, c.record_stays);
        if (d) {
            // A kept record is filed again under its SMSC id for the next report.
            dlr_release(d);
            rec.clear();
            // The delivered status is final for both kinds of record that stay, so this second
            // report must finish them whether or not it is passed on.
            EXPECT_EQ(report(out, smscid.c_str(), QRP_STATUS_DELIVERED), 1);
            d = dlr_extractbyqe(qe);
            EXPECT_EQ(d, nullptr);
        }
        qe_free0(qe);
    }
    EXPECT_EQ(dlr_count(), 0);
}

// A record with a callback asks it before its report goes on: the callback sees the report's
// status and its 0 withholds the report; either way a final report finishes the record.
TEST_F(DlrRoad, ACallbackDecidesWhetherTheReportGoesOn) {
    // What the callback answers and what it was told. The callback is a plain function that
    // captures nothing, so all of this reaches it through callbackdata.
    struct Seen {
        int answer;
        int calls;
        int status;
    };
    const struct {
        const char *name;
        int answer;
        bool passed_on;
    } cases[] = {{"the callback lets it go", 1, true}, {"the callback withholds it", 0, false}};
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        rec.clear();
        std::string id = std::to_string(5000 + n), smscid = "88" + std::to_string(n);
        n++;
        QE *qe = send(id.c_str(), DLRVALUE_FINAL, smscid.c_str());
        dlr_t *d = dlr_extractbyqe(qe);
        ASSERT_NE(d, nullptr);
        // The status starts at -1 so that a callback that is not called cannot pass for one that
        // was. The record points at this local, which is sound because the report that finishes
        // the record comes before the end of the round.
        Seen seen{c.answer, 0, -1};
        d->callbackdata = &seen;
        d->callback = [](dlr_t *, int status, void *data) {
            auto *s = static_cast<Seen *>(data);
            s->calls++;
            s->status = status;
            return s->answer;
        };
        // The callback is set while the record is held; releasing it lets the report below take
        // it.
        dlr_release(d);
        EXPECT_EQ(report(out, smscid.c_str(), QRP_STATUS_DELIVERED), 1);
        EXPECT_EQ(seen.calls, 1);
        EXPECT_EQ(seen.status, QRP_STATUS_DELIVERED);
        auto got = reports();
        ASSERT_EQ(got.size(), c.passed_on ? 1u : 0u);
        if (c.passed_on) {
            EXPECT_STREQ(qe_option_get(got[0]->qe, QRP_KEY_ORIGID), id.c_str());
        }
        // Withholding the report concerns the originator alone: the route log still learns the
        // status.
        EXPECT_EQ(rec.of("routelog_updatestatus").size(), 1u);
        EXPECT_EQ(dlr_extractbyqe(qe), nullptr);
        qe_free0(qe);
    }
    EXPECT_EQ(dlr_count(), 0);
}

// There is no dlr_add here. The submission finds no record and makes one itself, flagged as fake,
// so that the SMSC's report can still reach the route log although nobody asked for it.
TEST_F(DlrRoad, SubmissionWithoutRequestTracksAFakeRecord) {
    QE *qe = message("2000");
    vbuf_t *s = vbuf_createbuf("Shop"), *d = vbuf_createbuf("4670123456");
    dlr_setsubmitted_or_fake(&out.cc, qe, s, d);
    vbuf_destroy(s);
    vbuf_destroy(d);
    dlr_update(&out.cc, qe, "5151");
    dlr_t *r = dlr_extractbyqe(qe);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->status, 1);
    EXPECT_TRUE(r->flags & DLR_FLAG_FAKE);
    EXPECT_STREQ(r->connectorname, "ucpout");
    // The second the fake clock stands at, so the submission was stamped from that clock.
    EXPECT_EQ(r->submitted, 1700000000);
    dlr_release(r);
    EXPECT_EQ(report(out, "5151", QRP_STATUS_DELIVERED), 1);
    EXPECT_TRUE(reports().empty());
    EXPECT_EQ(rec.of("routelog_updatestatus").size(), 1u);
    qe_free0(qe);
}

TEST_F(DlrRoad, ReportBeforeTheSmscResponseFindsNothingThenTheNextMatches) {
    QE *qe = message("3000");
    dlr_add(&in.cc, qe, 1);
    // The report names an id the record does not know yet: nothing is matched or passed on.
    EXPECT_EQ(report(out, "9001", QRP_STATUS_INPROCESS), 0);
    EXPECT_TRUE(reports().empty());
    // The report that came too early is not kept for later: once the id is known, the next report
    // gives exactly one message and the first does not turn up beside it.
    dlr_update(&out.cc, qe, "9001");
    EXPECT_EQ(report(out, "9001", QRP_STATUS_DELIVERED), 1);
    ASSERT_EQ(reports().size(), 1u);
    EXPECT_STREQ(qe_option_get(reports()[0]->qe, QRP_KEY_ORIGID), "3000");
    qe_free0(qe);
}

// An update must neither wait for the holder nor write into the record behind its back. It answers
// 0 at once, and the id and the charge are put on the record when the holder releases it.
TEST_F(DlrRoad, UpdateWhileAnotherOperationHoldsTheRecordIsAppliedAtRelease) {
    QE *qe = message("3100");
    dlr_add(&in.cc, qe, 1);
    dlr_t *held = dlr_extractbyqe(qe);
    ASSERT_NE(held, nullptr);
    qe_option_replace(qe, QRP_KEY_CHARGE, "0.05");
    qe_option_replaceint(qe, QRP_KEY_PDUSEQMAX, 3);
    EXPECT_EQ(dlr_update(&out.cc, qe, "00424242"), 0);
    // The holder still sees the record as it took it, without an SMSC id.
    EXPECT_EQ(held->keyword, nullptr);
    dlr_release(held);
    // Matching by the new id shows that the release also filed the record, under 00424242 without
    // its leading zeros.
    EXPECT_EQ(report(out, "424242", QRP_STATUS_DELIVERED), 1);
    ASSERT_EQ(reports().size(), 1u);
    // The charge is written as parts times price: 3 from QRP_KEY_PDUSEQMAX and 0.05 from
    // QRP_KEY_CHARGE, both set while the record was held.
    EXPECT_STREQ(qe_option_get(reports()[0]->qe, QRP_KEY_ORIGINAL_CHARGE), "3*0.05");
    qe_free0(qe);
}

TEST_F(DlrRoad, AnSmscIdGivenAgainReplacesTheOneBefore) {
    QE *qe = send("3200", 1, "6100");
    // Set between the two acceptances, so the charge can only have come with the second one: 2
    // parts at 0.07 must be reported as 2*0.07.
    qe_option_replace(qe, QRP_KEY_CHARGE, "0.07");
    qe_option_replaceint(qe, QRP_KEY_PDUSEQMAX, 2);
    EXPECT_EQ(dlr_update(&out.cc, qe, "6200"), 0);
    // The first id is no longer filed; the record answers to the second with its charge.
    EXPECT_EQ(report(out, "6100", QRP_STATUS_DELIVERED), 0);
    EXPECT_TRUE(reports().empty());
    EXPECT_EQ(report(out, "6200", QRP_STATUS_DELIVERED), 1);
    ASSERT_EQ(reports().size(), 1u);
    EXPECT_STREQ(qe_option_get(reports()[0]->qe, QRP_KEY_ORIGID), "3200");
    EXPECT_STREQ(qe_option_get(reports()[0]->qe, QRP_KEY_ORIGINAL_CHARGE), "2*0.07");
    EXPECT_EQ(dlr_count(), 0);
    // Nothing is left filed under the first id once the record is gone.
    EXPECT_EQ(report(out, "6100", QRP_STATUS_DELIVERED), 0);
    qe_free0(qe);
}

TEST_F(DlrRoad, SameSmscIdFromTwoConnectorsMatchesByDestination) {
    // A record is taken when its number and the report's share at least this many trailing
    // characters.
    out.c.dlrminmatchlength = 4;
    QE *a = message("4001", "0123456");
    QE *b = message("4002", "99123456");
    dlr_add(&in.cc, a, 1);
    dlr_add(&in.cc, b, 1);
    dlr_update(&out.cc, b, "555");
    dlr_update(&out2.cc, a, "555");
    // Against 4670123456 the number 0123456 shares 7 trailing characters and 99123456 shares 6, so
    // 4001 wins. It was accepted on out2 while the report comes on out: the better number counts
    // for more than the connector.
    EXPECT_EQ(report(out, "555", QRP_STATUS_DELIVERED, "4670123456"), 1);
    ASSERT_EQ(reports().size(), 1u);
    EXPECT_STREQ(qe_option_get(reports()[0]->qe, QRP_KEY_ORIGID), "4001");
    rec.clear();
    // With 4001 finished, 4002 is the one left under the id, and its 6 shared characters are still
    // above the minimum of 4.
    EXPECT_EQ(report(out, "555", QRP_STATUS_DELIVERED, "4670123456"), 1);
    ASSERT_EQ(reports().size(), 1u);
    EXPECT_STREQ(qe_option_get(reports()[0]->qe, QRP_KEY_ORIGID), "4002");
    rec.clear();
    // Only 3 trailing characters shared: never taken.
    QE *c = message("4003", "777456");
    dlr_add(&in.cc, c, 1);
    dlr_update(&out.cc, c, "556");
    EXPECT_EQ(report(out, "556", QRP_STATUS_DELIVERED, "4670123456"), 0);
    qe_free0(a);
    qe_free0(b);
    qe_free0(c);
}

// A UCP SMSC names its messages by its time stamp of acceptance, shared by every message of
// one second: said once for the connector, not once a summary for as long as traffic runs.
TEST_F(DlrRoad, AUcpSmscsSharedTimeStampIdsAreSaidOnceForTheConnector) {
    kuvtest::LogCapture cap;
    // The protocol of the accepting connector is what selects the remark about time stamps.
    out2.c.protocol = PROTOCOL_UCP;
    std::vector<QE *> sent;
    for (const char *id : {"4201", "4202", "4203", "4204"}) {
        QE *qe = message(id);
        dlr_add(&in.cc, qe, 1);
        // The first acceptance files the id and the three after it each find it taken, yet one
        // line is expected for the lot.
        dlr_update(&out2.cc, qe, "250101120000");
        sent.push_back(qe);
    }
    int said = 0;
    for (const auto &line : cap.lines())
        if (line.text.find("already has") != std::string::npos) {
            said++;
            // The one line also has to explain why the ids repeat, so that it does not read like a
            // fault of the SMSC.
            EXPECT_NE(line.text.find("UCP's message ids are the SMSC's time stamps"),
                      std::string::npos)
                << line.text;
        }
    EXPECT_EQ(said, 1);
    for (QE *qe : sent) qe_free0(qe);
}

// An SMSC that gives one id to several messages: a receipt goes to the one sent to its number,
// and to none when the number does not single one out; the second acceptance says so.
TEST_F(DlrRoad, OneSmscIdForSeveralMessagesGoesByNumberOrToNone) {
    kuvtest::LogCapture cap;
    QE *a = message("4101", "4670111111");
    QE *b = message("4102", "4670222222");
    QE *c = message("4103", "4670333333");
    QE *d = message("4104", "4670333333");
    for (QE *qe : {a, b, c, d}) dlr_add(&in.cc, qe, 1);
    dlr_update(&out.cc, a, "777");
    // The first message to get an id has nothing to share it with, so nothing is said until the
    // second.
    EXPECT_FALSE(cap.contains("already has"));
    dlr_update(&out.cc, b, "777");
    EXPECT_TRUE(
        cap.contains("message `4102' accepted with SMSC id `777', which message `4101' "
                     "already has"));
    // These two share their number as well as their id, so no report can tell them apart.
    dlr_update(&out.cc, c, "778");
    dlr_update(&out.cc, d, "778");
    // The later message is reported first, to show that the number decides and not the order in
    // which the ids were given.
    EXPECT_EQ(report(out, "777", QRP_STATUS_DELIVERED, "4670222222"), 1);
    ASSERT_EQ(reports().size(), 1u);
    EXPECT_STREQ(qe_option_get(reports()[0]->qe, QRP_KEY_ORIGID), "4102");
    rec.clear();
    EXPECT_EQ(report(out, "777", QRP_STATUS_DELIVERED, "4670111111"), 1);
    ASSERT_EQ(reports().size(), 1u);
    EXPECT_STREQ(qe_option_get(reports()[0]->qe, QRP_KEY_ORIGID), "4101");
    rec.clear();
    // Both records fit equally well. Taking either might report the wrong message as delivered, so
    // the receipt is dropped and the log names the two.
    EXPECT_EQ(report(out, "778", QRP_STATUS_DELIVERED, "4670333333"), 0);
    EXPECT_TRUE(reports().empty());
    EXPECT_TRUE(
        cap.contains("receipt for SMSC id `778' dropped: messages `4103' and `4104' have "
                     "that id"));
    // The dropped receipt finished neither 4103 nor 4104, so both still wait; the two with id 777
    // are gone.
    EXPECT_EQ(dlr_count(), 2);
    for (QE *qe : {a, b, c, d}) qe_free0(qe);
}

TEST_F(DlrRoad, SmscIdsAreComparedWithoutLeadingZerosAndAsNumbers) {
    QE *a = send("5001", 1, "12345");
    EXPECT_EQ(report(out, "00012345", QRP_STATUS_DELIVERED), 1);
    // The plus sign is no part of the number, so +12346 finds 12346.
    QE *b = send("5002", 1, "12346");
    EXPECT_EQ(report(out, "+12346", QRP_STATUS_DELIVERED), 1);
    // Numbers are read as decimal only: 0x1F is 31 in hexadecimal, but a report for 31 must not
    // find it. An id of nothing but zeros finds no record either.
    QE *c = send("5003", 1, "0x1F");
    EXPECT_EQ(report(out, "31", QRP_STATUS_DELIVERED), 0);
    EXPECT_EQ(report(out, "0000", QRP_STATUS_DELIVERED), 0);
    EXPECT_EQ(reports().size(), 2u);
    qe_free0(a);
    qe_free0(b);
    qe_free0(c);
}

TEST_F(DlrRoad, IdStripAndUnmatchedFailover) {
    // Two characters are cut from the front of the id in a report, not from the id at acceptance:
    // 123 is filed whole, AB123 becomes 123 and matches. AB is used up by the cut and matches
    // nothing.
    out.c.dlr_idstrip = 2;
    QE *a = send("6001", 1, "123");
    EXPECT_EQ(report(out, "AB", QRP_STATUS_DELIVERED), 0);
    EXPECT_EQ(report(out, "AB123", QRP_STATUS_DELIVERED), 1);
    out.c.dlr_idstrip = 0;
    // With a failover connector set, a report that matches no record is not lost: it is routed
    // there as a tunnelled report carrying the SMSC's id, and the answer is 1 as if it had been
    // matched.
    out.c.dlr_failover = xstrdup("cimdout");
    EXPECT_EQ(report(out, "999", QRP_STATUS_FAILED), 1);
    auto routed = rec.of("connector_routeto");
    ASSERT_EQ(routed.size(), 1u);
    EXPECT_EQ(routed[0]->target, "cimdout");
    EXPECT_EQ(routed[0]->value, 1);
    EXPECT_EQ(qe_option_getint(routed[0]->qe, QRP_KEY_MSGTYPE, 0), DLR_MSGTYPE_TUNNEL_DLR);
    EXPECT_STREQ(qe_option_get(routed[0]->qe, QRP_KEY_MESSAGEIDIN), "999");
    zot_free(out.c.dlr_failover);
    // This name is not among the installed connectors, so there is nowhere to route the report and
    // it counts as unmatched.
    out.c.dlr_failover = xstrdup("nosuch");
    EXPECT_EQ(report(out, "998", QRP_STATUS_FAILED), 0);
    qe_free0(a);
}

TEST_F(DlrRoad, ErrorCodesAndPartRecords) {
    out.c.flags2 = CONNECTOR_FLAG2_DLR_ERR_HEX;
    QE *a = send("7001", 1, "700");
    dlrinfo_t *info = dlrinfo_create();
    vbuf_append(&info->keyword, "700");
    // Read as hexadecimal because of the flag set above: 1A is 1 * 16 + 10 = 26, the value
    // expected in the report.
    vbuf_append(&info->err, "1A");
    info->status = QRP_STATUS_FAILED;
    EXPECT_EQ(dlr_extract_and_send(&out.cc, "Shop", "4670123456", info, nullptr), 1);
    ASSERT_EQ(reports().size(), 1u);
    EXPECT_EQ(qe_option_getint(reports()[0]->qe, QRP_KEY_BUFFEREDSTATUS, 0), 26);
    out.c.flags2 = 0;
    rec.clear();

    // A merged message whose record names two part ids reports once per part.
    QE *p1 = message("7101"), *p2 = message("7102"), *m = message("7100");
    // The parts need records of their own, because the report on the merged message is passed on
    // through them. A part without a record gets no report.
    dlr_add(&in.cc, p1, 1);
    dlr_add(&in.cc, p2, 1);
    qe_option_add(m, QRP_KEY_PART_ID, "7101");
    qe_option_add(m, QRP_KEY_PART_ID, "7102");
    dlr_add(&in.cc, m, 1);
    dlr_update(&out.cc, m, "800");
    // One report on one SMSC id, yet two messages go back, each with the id of its part and in the
    // order in which the parts were added. The merged message's own id 7100 is in neither.
    EXPECT_EQ(report(out, "800", QRP_STATUS_DELIVERED), 1);
    auto got = reports();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_STREQ(qe_option_get(got[0]->qe, QRP_KEY_ORIGID), "7101");
    EXPECT_STREQ(qe_option_get(got[1]->qe, QRP_KEY_ORIGID), "7102");
    // The single report finished the merged record and both part records, and the record of the
    // first half was finished by its failed status.
    EXPECT_EQ(dlr_count(), 0);
    for (QE *q : {a, p1, p2, m}) qe_free0(q);
}

TEST_F(DlrRoad, FullTrackingRefusesNewRequestsWithResult17) {
    dlr_settings_t s;
    dlr_settings_get(&s);
    dlr_settings_t small = s;
    // With two records tracked the next new request is refused, so the third message is the first
    // to meet the limit.
    small.dlrssize_reject = 2;
    dlr_settings_set(&small);
    QE *a = message("8001"), *b = message("8002"), *c = message("8003");
    EXPECT_EQ(dlr_add(&in.cc, a, 1), 0);
    EXPECT_EQ(dlr_add(&in.cc, b, 1), 0);
    EXPECT_EQ(dlr_allow_new(), 0);
    EXPECT_EQ(dlr_add(&in.cc, c, 1), DLR_RESULT_TOO_MANY);
    EXPECT_EQ(dlr_add_new(&in.cc, c, 1), DLR_RESULT_TOO_MANY);
    // A refused request leaves nothing behind that a later report could find.
    EXPECT_EQ(dlr_extractbyqe(c), nullptr);
    // A request changed on an existing record is never refused.
    EXPECT_EQ(dlr_add(&in.cc, a, 3), 0);
    // A limit of -1 refuses nothing: the same request that was turned away above is now taken.
    small.dlrssize_reject = -1;
    dlr_settings_set(&small);
    EXPECT_EQ(dlr_add(&in.cc, c, 1), 0);
    // The settings are shared by the tests in this process, so the ones found at the start go
    // back.
    dlr_settings_set(&s);
    for (QE *q : {a, b, c}) qe_free0(q);
}

TEST_F(DlrRoad, RecordFieldsFromTheMessage) {
    QE *qe = message("9001");
    // The number the originator gave, together with its type, is kept in destaddrin, apart from
    // the number the message is sent to.
    qe_option_replace(qe, QRP_KEY_ORIGDESTADDR, "+4670123456");
    qe_option_replaceint(qe, QRP_KEY_DESTADDRTON, 1);
    qe_option_add(qe, QRP_KEY_MESSAGEIDIN, "ext-1");
    qe_option_add(qe, QRP_KEY_IMSI, "24001");
    qe_option_add(qe, QRP_KEY_MCC, "240");
    qe_option_add(qe, QRP_KEY_MNC, "01");
    qe_option_add(qe, QRP_KEY_MSC, "4670000");
    // Added and then deleted, so that the copying of options meets one the message had but no
    // longer has.
    qe_option_delete(qe, QRP_KEY_MSC);
    // dlr_add0 returns the record itself, still held, so its fields can be read until the release;
    // dlr_add gives just a result.
    dlr_t *d = dlr_add0(&in.cc, qe, 5);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->status, 1);
    EXPECT_TRUE(d->flags & DLR_FLAG_FAKE);
    EXPECT_STREQ(d->keywordin, "ext-1");
    EXPECT_STREQ(vbuf_tostring(d->destaddrin->address), "+4670123456");
    EXPECT_EQ(d->destaddrin->ton, 1);
    // The lifetime of 262800 seconds is 73 hours, counted from the creation of the record.
    EXPECT_EQ(d->expires, d->created + 262800);
    EXPECT_STREQ(qrp_oh_get(&d->options, QRP_KEY_IMSI), "24001");
    EXPECT_STREQ(qrp_oh_get(&d->options, QRP_KEY_MCC), "240");
    EXPECT_STREQ(qrp_oh_get(&d->options, QRP_KEY_MNC), "01");
    // A deleted option is not kept, nor is any other of the entry's.
    EXPECT_EQ(qrp_oh_get(&d->options, QRP_KEY_MSC), nullptr);
    EXPECT_EQ(qrp_oh_noptions(&d->options), 3);
    dlr_release(d);
    qe_free0(qe);

    // Without a destination no record can be made. dlr_add0 shows this with a null pointer, while
    // dlr_add still answers 0, so its result alone does not prove that a record exists.
    QE *nodest = qe_create();
    qe_option_replace(nodest, QRP_KEY_ID, "9002");
    EXPECT_EQ(dlr_add0(&in.cc, nodest, 1), nullptr);
    EXPECT_EQ(dlr_add(&in.cc, nodest, 1), 0);
    qe_free0(nodest);
}

// Every text a record is made with, set or unset, in every combination: the record carries
// them as the message gave them, each writer of a text (submission with other addresses, SMSC
// ids given again, a request made again, an address set again, a part's id that is the
// originator's) replaces it, and the record is freed once when its report finishes it (the
// sanitizer build checks the frees and leaks).
TEST_F(DlrRoad, RecordTextsSetOrUnsetSurviveEveryWriterAndAreFreedOnce) {
    // Nine bits, one for each text or condition, so ALL is 2^9 - 1 = 511 and m runs through every
    // combination.
    enum {
        USER = 1,
        PLUGINARG = 2,
        IDIN = 4,
        ROUTEDLR = 8,
        DLRADDRESS = 16,
        DLRPID = 32,
        NOSOURCE = 64,
        ACCOUNT = 128,
        PARTISIDIN = 256,
        ALL = 511
    };
    // The account brings its own report route and a delay of 2.5 seconds, so a record made with it
    // can be told from one made with the defaults.
    accessuser_t *au = accessuser_create("alice", "pw", 0);
    au->routedlr = xstrdup("account-route");
    au->dlr_delay = {2, 500000};
    mutex_t *userlock = mutex_create();
    const std::string longtext(300, 'x');
    out.c.dlrminmatchlength = 1;
    int n = 0, sent = 0;
    for (int m = 0; m <= ALL; m++) {
        // The part's id can be the originator's only where the originator gave one. This skips
        // half of the 256 values that have the PARTISIDIN bit, which leaves 384 of 512.
        if ((m & PARTISIDIN) && !(m & IDIN)) continue;
        SCOPED_TRACE(m);
        std::string id = std::to_string(20000 + m);
        QE *qe = qe_create();
        qe_option_replace(qe, QRP_KEY_ID, id.c_str());
        qe_option_replace(qe, QRP_KEY_DESTADDR, "4670123456");
        if (!(m & NOSOURCE)) qe_option_replace(qe, QRP_KEY_SOURCEADDR, "Shop");
        if (m & USER) qe_option_replace(qe, QRP_KEY_USERNAME, "alice");
        if (m & PLUGINARG) qe_option_replace(qe, QRP_KEY_PLUGINARG, longtext.c_str());
        if (m & IDIN) qe_option_replace(qe, QRP_KEY_MESSAGEIDIN, ("ext-" + id).c_str());
        if (m & PARTISIDIN) qe_option_add(qe, QRP_KEY_PART_ID, ("ext-" + id).c_str());
        // An empty route rather than none: the record must keep it as an empty text and not turn
        // it into a null pointer.
        if (m & ROUTEDLR) qe_option_replace(qe, QRP_KEY_ROUTEDLR, "");
        if (m & DLRADDRESS) qe_option_replace(qe, QRP_KEY_DLRADDRESS, "4670999");
        if (m & DLRPID) qe_option_replace(qe, QRP_KEY_DLRPID, "65");
        // The account is lent to the connector for this one request. The flag makes the record
        // remember the address of the connection, which is otherwise left unset.
        if (m & ACCOUNT) {
            in.cc.userlock = userlock;
            in.cc.au = au;
            in.cc.remoteip = xstrdup("127.0.0.9");
            connector_setflags(&in.c, CONNECTOR_FLAGS3, CONNECTOR_FLAG3_DLR_TO_SAME_IP);
        }
        dlr_t *d = dlr_add0(&in.cc, qe, 1);
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(std::string(d->id), id);
        EXPECT_STREQ(d->destaddr, "4670123456");
        EXPECT_STREQ(vbuf_tostring(d->destaddrin->address), "4670123456");
        EXPECT_STREQ(d->sourceaddr, m & NOSOURCE ? nullptr : "Shop");
        // The typed source address is there even without a source, with an empty text, whereas the
        // plain sourceaddr is a null pointer.
        EXPECT_STREQ(vbuf_tostring(d->sourceaddrin->address), m & NOSOURCE ? "" : "Shop");
        EXPECT_STREQ(d->xusername, m & USER ? "alice" : nullptr);
        EXPECT_STREQ(d->pluginarg, m & PLUGINARG ? longtext.c_str() : nullptr);
        std::string idin = m & IDIN ? "ext-" + id : id;
        // An originator's id that is also a part's id is kept in the parts alone. For m = 260 (4 +
        // 256) the parts hold ext-20260 and keywordin is null; for m = 4 keywordin is ext-20004;
        // for m = 0 it is the message's own id 20000.
        EXPECT_STREQ(d->keywordin, m & PARTISIDIN ? nullptr : idin.c_str());
        // The account's route goes before the one on the message, so with both bits set the empty
        // route does not show.
        EXPECT_STREQ(d->route, m & ACCOUNT ? "account-route" : m & ROUTEDLR ? "" : nullptr);
        EXPECT_STREQ(d->remoteip, m & ACCOUNT ? "127.0.0.9" : nullptr);
        EXPECT_EQ(d->delay.tv_sec, m & ACCOUNT ? 2 : 1);
        EXPECT_STREQ(d->connectorname, "smppin");
        EXPECT_STREQ(d->dlraddress, m & DLRADDRESS ? "4670999" : nullptr);
        EXPECT_STREQ(d->dlrpid, m & DLRPID ? "65" : nullptr);
        EXPECT_EQ(d->parts ? pbuf_size(d->parts) : 0, m & PARTISIDIN ? 1 : 0);
        EXPECT_EQ(d->keyword, nullptr);
        dlr_release(d);
        // Taken off again so that the next round starts without an account. The lock and the user
        // belong to the test, which frees them at its end, and the connector must not point at
        // them by then.
        if (m & ACCOUNT) {
            in.cc.userlock = nullptr;
            in.cc.au = nullptr;
            zot_free(in.cc.remoteip);
            in.cc.remoteip = nullptr;
            connector_setflags(&in.c, CONNECTOR_FLAGS3, 0);
        }

        // The writers of the record's texts, each replacing one made with the record.
        vbuf_t *src = vbuf_createbuf(longtext.c_str()), *dst = vbuf_createbuf("4670123457");
        // Long and different addresses, so that the texts made with the record have to be replaced
        // by ones of another size.
        dlr_setsubmitted_or_fake(&out.cc, qe, src, dst);
        vbuf_destroy(src);
        vbuf_destroy(dst);
        // Two ids in a row: the second has to replace the first, both as the record's text and as
        // what it is filed under.
        EXPECT_EQ(dlr_update(&out.cc, qe, "0S1"), 0);
        EXPECT_EQ(dlr_update(&out.cc, qe, ("S" + id).c_str()), 0);
        qe_option_replace(qe, QRP_KEY_SOURCEADDR, "Shop2");
        qe_option_replace(qe, QRP_KEY_DESTADDR, "4670123456");
        // The message asks again for a record that exists. That renews the addresses but leaves
        // the SMSC's id alone, as the checks below show.
        EXPECT_EQ(dlr_add(&in.cc, qe, 1), 0);
        d = dlr_extractbyid(id.c_str());
        ASSERT_NE(d, nullptr);
        EXPECT_STREQ(d->sourceaddr, "Shop2");
        EXPECT_STREQ(d->destaddr, "4670123456");
        EXPECT_EQ(std::string(d->keyword), "S" + id);
        // One address grows to 300 characters and the other shrinks to two, which covers both ways
        // a stored text can change its size.
        typed_address_set(d->sourceaddrin, longtext.c_str(), 1, 1);
        typed_address_set(d->destaddrin, "46", 1, 1);
        EXPECT_EQ(std::string(vbuf_tostring(d->sourceaddrin->address)), longtext);
        EXPECT_STREQ(vbuf_tostring(d->destaddrin->address), "46");
        dlr_release(d);

        // Its report finishes it: the one free. A record of parts passes the report on to
        // the records of its parts (there are none here).
        int passed = m & PARTISIDIN ? 0 : 1;
        EXPECT_EQ(report(out, ("S" + id).c_str(), QRP_STATUS_DELIVERED), passed);
        sent += passed;
        // The record is finished even where the answer was 0, because its own part in the report
        // is over once the parts have been looked for.
        EXPECT_FALSE(kuvtest::dlr_exists(id.c_str()));
        qe_free0(qe);
        n++;
    }
    // 512 combinations less the 128 skipped ones make 384. Of these, 128 have a part and pass
    // nothing on, which leaves 256 reports.
    EXPECT_EQ(n, 384);
    EXPECT_EQ(sent, 256);
    EXPECT_EQ(int(reports().size()), sent);
    mutex_destroy(userlock);
    accessuser_free(au);
}

// A message's entry keeps where its record was filed at the request, and its submission and
// the SMSC's answer find the record through it. Whatever happens to the record in between
// (cancelled, finished, filed again, replaced, held by another thread), the road goes as it
// goes for an entry that keeps nothing and searches by id.
TEST_F(DlrRoad, RecordFoundThroughTheEntryIsTheOneTheSearchFinds) {
    // What happens to the record between the submission and the SMSC's answer. FILED_AGAIN
    // finishes it before another request with the same id; REPLACED makes that request while the
    // record is still there.
    enum What { NOTHING, CANCELLED, FINISHED, FILED_AGAIN, REPLACED, HELD, HELD_AND_CANCELLED };
    const struct {
        What what;
        const char *name;
    } cases[] = {{NOTHING, "nothing"},
                 {CANCELLED, "cancelled"},
                 {FINISHED, "finished"},
                 {FILED_AGAIN, "finished and filed again"},
                 {REPLACED, "replaced"},
                 {HELD, "held by another thread"},
                 {HELD_AND_CANCELLED, "held and cancelled"}};
    // Sets flags the way another operation would: take the record by its id, change it, release
    // it.
    auto mark = [](const std::string &id, int flags) {
        dlr_t *d = dlr_extractbyid(id.c_str());
        ASSERT_NE(d, nullptr);
        d->flags |= flags;
        dlr_release(d);
    };
    auto text = [](const char *s) { return std::string(s ? s : ""); };
    // The road of one message; what was seen of it.
    auto road = [&](What what, const std::string &id, bool keep) {
        rec.clear();
        std::string seen;
        QE *qe = message(id.c_str());
        EXPECT_EQ(dlr_add(&in.cc, qe, 1), 0);
        EXPECT_NE(qe->dlr_ref, 0u);
        // Zero means that the entry keeps no place, which forces the search by id. This is the one
        // difference between the two roads.
        if (!keep) qe->dlr_ref = 0;
        QE *again = nullptr;
        std::thread holder;
        // taken tells the test that the other thread has the record, answered tells that thread
        // that the SMSC's id has been given. Without the first the update might come before the
        // record is held, without the second after it was let go.
        std::promise<void> taken, answered;
        auto between = [&] {
            switch (what) {
                case NOTHING:
                    break;
                case CANCELLED:
                    mark(id, DLR_FLAG_CANCELLED);
                    break;
                case FINISHED:
                case FILED_AGAIN:
                    // dlr_keepifneeded takes the held record over and, on a final status, finishes
                    // it, so no release follows.
                    dlr_keepifneeded(dlr_extractbyid(id.c_str()), QRP_STATUS_DELIVERED);
                    EXPECT_FALSE(kuvtest::dlr_exists(id.c_str()));
                    if (what == FILED_AGAIN) {
                        again = message(id.c_str(), "4670000001");
                        EXPECT_EQ(dlr_add(&in.cc, again, 1), 0);
                    }
                    break;
                case REPLACED:
                    again = message(id.c_str(), "4670000002");
                    // The other destination number is how the result shows which of the two
                    // requests the record found belongs to.
                    dlr_release(dlr_add0(&in.cc, again, 1));
                    break;
                case HELD:
                case HELD_AND_CANCELLED:
                    holder = std::thread([&] {
                        dlr_t *d = dlr_extractbyid(id.c_str());
                        if (d && what == HELD_AND_CANCELLED) d->flags |= DLR_FLAG_CANCELLED;
                        taken.set_value();
                        answered.get_future().wait();
                        dlr_release(d);
                    });
                    taken.get_future().wait();
                    break;
            }
        };
        vbuf_t *s = vbuf_createbuf("Shop"), *d = vbuf_createbuf("4670123456");
        dlr_setsubmitted_or_fake(&out.cc, qe, s, d);
        vbuf_destroy(s);
        vbuf_destroy(d);
        // Placed after the submission and before the answer, so that the place kept in the entry
        // was good once and may be stale at the next step.
        between();
        EXPECT_EQ(dlr_update(&out.cc, qe, ("S" + id).c_str()), 0);
        if (holder.joinable()) {
            // The update has returned while the record was still held. Now the holder may release
            // it, and the join makes sure that the postponed update has been applied before the
            // record is looked at.
            answered.set_value();
            holder.join();
        }
        dlr_t *r = dlr_extractbyid(id.c_str());
        if (r) {
            seen += "record to " + text(r->destaddr) + " keyword " + text(r->keyword) + " flags " +
                    std::to_string(r->flags & ~DLR_FLAG_DIRTY) + " submitted " +
                    std::to_string(r->submitted != 0);
            dlr_release(r);
        } else {
            seen += "no record";
        }
        for (const auto *c : rec.of("connector_routeto"))
            seen += " routed type " + std::to_string(qe_option_getint(c->qe, QRP_KEY_MSGTYPE, 0)) +
                    " id " + text(qe_option_get(c->qe, QRP_KEY_MESSAGEID));
        seen += " report " + std::to_string(report(out, ("S" + id).c_str(), QRP_STATUS_DELIVERED));
        // Looked up in a statement of its own after the report, so it tells whether that report
        // finished the record.
        seen += " left " + std::to_string(kuvtest::dlr_exists(id.c_str()));
        qe_free0(qe);
        if (again) qe_free0(again);
        // The two roads differ in their ids alone.
        for (size_t at; (at = seen.find(id)) != std::string::npos;)
            seen.replace(at, id.size(), "#");
        return seen;
    };
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The roads use different ids, 30000 and 30100 for the first case, so that neither can
        // meet a record of the other.
        std::string kept = road(c.what, std::to_string(30000 + n), true);
        std::string searched = road(c.what, std::to_string(30100 + n), false);
        n++;
        EXPECT_EQ(kept, searched);
        // Two roads that fail in the same way would also be equal, so what each case must lead to
        // is checked as well.
        switch (c.what) {
            case NOTHING:
            case HELD:
                EXPECT_NE(kept.find("keyword S#"), std::string::npos) << kept;
                EXPECT_NE(kept.find("report 1 left 0"), std::string::npos) << kept;
                break;
            case CANCELLED:
            case HELD_AND_CANCELLED:
                // The SMSC accepted a message that had been cancelled, so a message carrying the
                // SMSC's id is routed on. This holds too when the cancelling was done by the
                // thread that held the record during the update.
                EXPECT_NE(kept.find("routed type 14 id S#"), std::string::npos) << kept;
                break;
            case FINISHED:
                // The update answers 0 although the record is gone, and it does not make a new
                // one, so the report that follows matches nothing.
                EXPECT_NE(kept.find("no record"), std::string::npos) << kept;
                EXPECT_NE(kept.find("report 0"), std::string::npos) << kept;
                break;
            case FILED_AGAIN:
                // The id given to the first message lands on the record of the second, because
                // both share one message id and that is what the search goes by.
                EXPECT_NE(kept.find("record to 4670000001 keyword S#"), std::string::npos) << kept;
                break;
            case REPLACED:
                EXPECT_NE(kept.find("record to 4670000002 keyword S#"), std::string::npos) << kept;
                break;
        }
    }
}

TEST_F(DlrRoad, FinishedRecordHandsItsKeywordStoreEntryToRemoval) {
    kwstore_db_setbackend(BACKEND_LEVELDB);
    ASSERT_EQ(kwstore_init(), 0);
    // Counts the entries stored for the two addresses: all of them for a null keyword, otherwise
    // those with that message id.
    auto entries = [&](const char *kw) {
        pbuf_t *found = kwstore_get(&in.cc, "Shop", "4670123456", kw);
        int n = pbuf_size(found);
        if (found) pbuf_free(found);
        return n;
    };
    const char *ids[] = {"9101", "9102"};
    for (const char *id : ids) {
        QE *qe = message(id);
        qe_option_replace(qe, QRP_KEY_ORIGSOURCEADDR, "Shop");
        qe_option_replace(qe, QRP_KEY_ORIGDESTADDR, "4670123456");
        // An id unlike the message's own, so the removal can be seen to ask for the originator's
        // id, m9101, and not for 9101.
        qe_option_replace(qe, QRP_KEY_MESSAGEIDIN, (std::string("m") + id).c_str());
        ASSERT_EQ(kwstore_add(&in.cc, qe, nullptr, nullptr, nullptr), 0);
        ASSERT_EQ(dlr_add(&in.cc, qe, 3), 0);
        dlr_update(&out.cc, qe, (std::string("S") + id).c_str());
        qe_free0(qe);
    }
    EXPECT_EQ(entries(nullptr), 2);
    {
        kuvtest::LogCapture log;
        // The removal leaves the entry in the store, so its debug line is the one sign that it was
        // called; the level must let that line through.
        xloglevel = XLOG_DEBUG2;                     // restored with the capture
        report(out, "S9101", QRP_STATUS_INPROCESS);  // the record stays: nothing to remove
        EXPECT_FALSE(log.contains("kwstore_remove: enter"));
        report(out, "S9101", QRP_STATUS_DELIVERED);
        EXPECT_TRUE(log.contains(
            "kwstore_remove: enter source `Shop' dest `4670123456' messageid `m9101'"));
    }
    // The store keeps its entries for later enquiries.
    EXPECT_EQ(entries("m9101"), 1);
    // Finishing 9101 must not touch the entry of the other message between the same addresses.
    EXPECT_EQ(entries("m9102"), 1);
    kwstore_shutdown();
    kwstore_db_setbackend(BACKEND_NONE);
}

}  // namespace

// Asking the cache for an entry's filing reads nothing through it: asked for before the
// record is finished, or before its filing is taken by another message's record, the
// submission then goes as it goes without the ask.
TEST_F(DlrRoad, FilingAskedForBeforeItsRecordIsFinishedOrFiledAgainChangesNothing) {
    // Asking for no message at all is allowed and does nothing.
    dlr_prefetch_filing(nullptr);
    enum What { NOTHING, FINISHED, FILED_AGAIN };
    auto text = [](const char *s) { return std::string(s ? s : ""); };
    auto road = [&](What what, const std::string &id, bool ask) {
        QE *qe = message(id.c_str());
        EXPECT_EQ(dlr_add(&in.cc, qe, 1), 0);
        // The first ask comes while the filing is the message's own; the one further down comes
        // when it may be finished or belong to another record.
        if (ask) dlr_prefetch_filing(qe);
        QE *again = nullptr;
        if (what != NOTHING) {
            // Ends the record, and with it the filing, while the message still keeps the place
            // where it was.
            dlr_keepifneeded(dlr_extractbyid(id.c_str()), QRP_STATUS_DELIVERED);
            EXPECT_FALSE(kuvtest::dlr_exists(id.c_str()));
        }
        if (what == FILED_AGAIN) {
            again = message(id.c_str(), "4670000001");
            EXPECT_EQ(dlr_add(&in.cc, again, 1), 0);
        }
        // After FINISHED or FILED_AGAIN the place kept in the message is out of date, and asking
        // for it must still do no harm.
        if (ask) dlr_prefetch_filing(qe);
        vbuf_t *s = vbuf_createbuf("Shop"), *d = vbuf_createbuf("4670123456");
        // Where the record was finished, the submission finds none and makes a fake one, which is
        // why each of the three cases ends with a submitted record.
        dlr_setsubmitted_or_fake(&out.cc, qe, s, d);
        vbuf_destroy(s);
        vbuf_destroy(d);
        std::string seen = "no record";
        if (dlr_t *r = dlr_extractbyid(id.c_str())) {
            seen = "record to " + text(r->destaddr) + " flags " +
                   std::to_string(r->flags & ~DLR_FLAG_DIRTY) + " submitted " +
                   std::to_string(r->submitted != 0);
            // Finishes the record instead of releasing it, so that nothing of this road is left
            // for the next.
            dlr_keepifneeded(r, QRP_STATUS_DELIVERED);
        }
        EXPECT_FALSE(kuvtest::dlr_exists(id.c_str()));
        qe_free0(qe);
        if (again) qe_free0(again);
        return seen;
    };
    int n = 0;
    for (What what : {NOTHING, FINISHED, FILED_AGAIN}) {
        SCOPED_TRACE(what);
        std::string asked = road(what, std::to_string(31000 + n), true);
        std::string plain = road(what, std::to_string(31100 + n), false);
        n++;
        EXPECT_EQ(asked, plain);
        // Equal results could both be "no record"; this makes sure that a record was there and had
        // been submitted.
        EXPECT_NE(asked.find("submitted 1"), std::string::npos) << asked;
        if (what == FILED_AGAIN) {
            // The submission must land on the record now filed under the id, the one to the second
            // number, and not on what the old place once held.
            EXPECT_NE(asked.find("record to 4670000001"), std::string::npos);
        }
    }
}
