// A UCP client's inquiry (55), delete (56) and modify (54) of the messages it submitted, on a
// real incoming instance: the test's peer speaks the frames over a loopback socket pair, the
// submitted messages wait on an outgoing connector and in the keyword store on real files,
// and the answers the gateway queues for the client (57 and 58 texts) are read off the
// client connector's queue. Also the collector of forwarded requests under answers arriving
// on several threads at once.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "connectors/engine_fixture.h"
#include "foundation/lock.h"
#include "messages/dlr.h"
#include "messages/keyword.h"
#include "messages/queue.h"
#include "services/acl.h"
#include "smsc/ucp.h"
#include "stores/kwstore.h"
#include "stores/scts.h"
#include "support/ucppeer.h"

namespace {

using kuvtest::EngineTest;
using kuvtest::ucp_peer_hex;
using kuvtest::ucp_peer_submit_fields;
using kuvtest::UcpFrame;

const int kWait = 5000;
const char *kSource = "4670001";
const char *kDest = "4670002";

class UcpService : public EngineTest {
   public:
    connector_t *c = nullptr, *out = nullptr;
    connectorchild_t *cc = nullptr;
    connectorthread_t *ct = nullptr;
    kuvtest::UcpLink peer;
    std::thread reader;
    std::atomic<bool> stop{false};
    int trn = 0;

    void SetUp() override {
        EngineTest::SetUp();
        ASSERT_EQ(scts_db_init(), 0);
        kwstore_db_setbackend(BACKEND_TC);
        ASSERT_EQ(kwstore_init(), 0);
        c = make("c", CONNECTOR_TYPE_INCOMING, PROTOCOL_UCP);
        ucp_func_setup(c);
        c->opsmaxoutstanding = c->opsmaxpending = 99;
        c->first_trn = 1;
        c->flags2 |= CONNECTOR_FLAG2_SAVE_SMSCIDS_IN;
        out = make("out");
        c->route = xstrdup("out");
        cc = child(c);
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        cc_new_connection(cc, sv[0]);
        peer.reset(sv[1]);
        cc_setstate(cc, ZOTTHREADSTATE_BOUND);
        ct = connectorthread_create(cc, CT_FLAG_READER | CT_FLAG_WRITER);
        ct_update2(ct, CT_UPDATE_ALL);
        reader = std::thread([this] {
            for (int i = 0; i < 3000 && !stop; i++) {
                deadline_t d;
                deadline_init_usecs(0, 100000, &d);
                if (c->func_readoperation(ct, &d) == -2) break;
                // The thread is the instance's writer too: answers made on other threads
                // wait on the reply list for it.
                connector_send_replies(ct);
            }
        });
    }

    void TearDown() override {
        stop = true;
        if (reader.joinable()) reader.join();
        if (ct) connectorthread_free(ct);
        drain(c);
        drain(out);
        kwstore_shutdown();
        kwstore_db_setbackend(BACKEND_NONE);
        scts_db_shutdown();
        EngineTest::TearDown();
    }

    void acision() { c->flags2 |= CONNECTOR_FLAG2_ACISIONMODE; }
    void delete_passed_on(int status);
    void modify_passed_on(int status);

    UcpFrame ask(int op, const std::vector<std::string> &fields) {
        UcpFrame r;
        int t = ++trn;
        EXPECT_TRUE(peer.send(t, 'O', op, fields));
        EXPECT_TRUE(peer.read_match('R', op, &r, kWait)) << "no answer to " << op;
        EXPECT_EQ(r.trn, t);
        return r;
    }

    // Submits a message; the id the gateway gave it.
    std::string submit(const char *text = "hello") {
        UcpFrame r = ask(51, ucp_peer_submit_fields(kDest, kSource, text));
        EXPECT_EQ(r.field(0), "A") << r.raw;
        std::string sm = r.field(2);
        size_t colon = sm.find(':');
        return colon == std::string::npos ? std::string() : sm.substr(colon + 1);
    }

    // A 54, 55 or 56 request's 33 fields.
    static std::vector<std::string> request(const std::string &msg = "") {
        std::vector<std::string> f(33);
        f[0] = kDest;
        f[1] = kSource;
        f[20] = msg;
        return f;
    }

    // The answers queued for the client: message type and text, in order.
    std::vector<std::pair<int, std::string>> answers() {
        std::vector<std::pair<int, std::string>> got;
        mutex_guard_t g(c->queuelock);
        tree_foreach(
            c->queues,
            [](void *l, void *arg) {
                list_foreach(
                    static_cast<list_t *>(l),
                    [](void *item, void *a) {
                        QE *qe = static_cast<QE *>(item);
                        int len = 0;
                        const char *m = qe_get_message(qe, &len, nullptr);
                        static_cast<std::vector<std::pair<int, std::string>> *>(a)->emplace_back(
                            qe_option_getint(qe, QRP_KEY_MSGTYPE, 0),
                            std::string(m ? m : "", m ? size_t(len) : 0));
                    },
                    arg);
            },
            &got);
        std::sort(got.begin(), got.end());
        return got;
    }
};

TEST_F(UcpService, InquiryListsTheQueuedMessagesAndAcksAtOnce) {
    std::string a = submit(), b = submit();
    ASSERT_FALSE(a.empty());
    ASSERT_NE(a, b);
    UcpFrame r = ask(55, request());
    EXPECT_EQ(r.field(0), "A") << r.raw;
    std::vector<std::pair<int, std::string>> want = {
        {15, std::string("BUFFERED MESSAGES FOR ") + kDest + ":" + a},
        {15, std::string("BUFFERED MESSAGES FOR ") + kDest + ":" + b}};
    std::sort(want.begin(), want.end());
    EXPECT_EQ(answers(), want);
    EXPECT_TRUE(log.contains("got 2 responses, 0 forwarded"));
}

TEST_F(UcpService, InquiryWithNothingFound) {
    UcpFrame r = ask(55, request());
    EXPECT_EQ(r.field(0), "A");
    EXPECT_EQ(answers(), (std::vector<std::pair<int, std::string>>{
                             {15, std::string("BUFFERED MESSAGES FOR ") + kDest}}));
    drain(c);
    acision();
    ask(55, request());
    EXPECT_EQ(
        answers(),
        (std::vector<std::pair<int, std::string>>{
            {15, std::string("There are no messages for ") + kDest + " waiting to be sent"}}));
}

TEST_F(UcpService, DeleteOfOneQueuedAndOneUnknownId) {
    for (bool acision_mode : {false, true}) {
        SCOPED_TRACE(acision_mode);
        if (acision_mode) acision();
        drain(c);
        drain(out);
        std::string a = submit();
        ASSERT_EQ(queued(out), 1);
        UcpFrame r = ask(56, request(ucp_peer_hex(a + " 010101000000")));
        EXPECT_EQ(r.field(0), "A") << r.raw;
        EXPECT_EQ(queued(out), 0) << "the queued message is gone";
        std::string d = kDest;
        std::vector<std::pair<int, std::string>> want =
            acision_mode
                ? std::vector<
                      std::pair<int, std::string>>{{16, "Message for " + d + " with timestamp " +
                                                            a + " has been deleted"},
                                                   {16, "Message for " + d +
                                                            " with timestamp 010101000000 deletion "
                                                            "failed"}}
                : std::vector<std::pair<int, std::string>>{
                      {16, "MESSAGE DELETED " + d + ":" + a},
                      {16, "MESSAGE NOT DELETED " + d + ":010101000000"}};
        std::sort(want.begin(), want.end());
        EXPECT_EQ(answers(), want);
    }
}

TEST_F(UcpService, DeleteWithoutMsgTakesEveryMessageOfThePair) {
    submit();
    submit();
    ASSERT_EQ(queued(out), 2);
    UcpFrame r = ask(56, request());
    EXPECT_EQ(r.field(0), "A");
    EXPECT_EQ(queued(out), 0);
    EXPECT_EQ(answers().size(), 2u);
}

TEST_F(UcpService, DeleteWithNothingFoundIsNoSuccess) {
    const std::string d = kDest;
    for (bool acision_mode : {false, true}) {
        SCOPED_TRACE(acision_mode);
        if (acision_mode) acision();
        drain(c);
        UcpFrame r = ask(56, request());
        EXPECT_EQ(r.field(0), "A") << r.raw;
        EXPECT_EQ(answers(), (std::vector<std::pair<int, std::string>>{
                                 {16, acision_mode ? "Message for " + d + " deletion failed"
                                                   : "MESSAGE NOT DELETED " + d}}));
    }
}

// A destination the connector does not accept is refused before anything is looked up.
TEST_F(UcpService, InquiryAndDeleteForARefusedDestination) {
    submit();
    int err = 0;
    PCRE2_SIZE off = 0;
    c->valid_destaddr_in = pcre2_compile(reinterpret_cast<PCRE2_SPTR>("^9"), PCRE2_ZERO_TERMINATED,
                                         0, &err, &off, nullptr);
    ASSERT_NE(c->valid_destaddr_in, nullptr);
    for (int op : {55, 56}) {
        UcpFrame r = ask(op, request());
        EXPECT_EQ(r.field(0), "N") << r.raw;
        EXPECT_EQ(r.field(1), "06") << r.raw;
    }
    pcre2_code_free(c->valid_destaddr_in);
    c->valid_destaddr_in = nullptr;
    EXPECT_EQ(queued(out), 1) << "nothing was deleted";
    EXPECT_TRUE(answers().empty());
}

// A source the connector refuses (its black list here) is refused before anything is looked
// up or deleted: NACK 04 with no text, for an inquiry and for a delete with or without ids.
TEST_F(UcpService, InquiryAndDeleteForARefusedSource) {
    std::string a = submit();
    ASSERT_EQ(queued(out), 1);
    c->aclblack = acl_create();
    acl_add(c->aclblack, kSource, ACL_ACCESS_REJECT, ACL_USER_SOURCEADDR);
    struct Case {
        int op;
        std::string msg;
    } cases[] = {{55, ""}, {56, ""}, {56, ucp_peer_hex(a)}};
    for (const Case &k : cases) {
        SCOPED_TRACE(k.op);
        SCOPED_TRACE(k.msg);
        UcpFrame r = ask(k.op, request(k.msg));
        EXPECT_EQ(r.field(0), "N") << r.raw;
        EXPECT_EQ(r.field(1), "04") << r.raw;
        EXPECT_EQ(r.field(2), "") << r.raw;
    }
    acl_destroy(c->aclblack);
    c->aclblack = nullptr;
    EXPECT_EQ(queued(out), 1) << "nothing was deleted";
    EXPECT_TRUE(answers().empty());
    EXPECT_FALSE(log.contains("got 1 responses")) << "looked up all the same";
}

TEST_F(UcpService, DeleteWithAnInvalidIdListIsRefused) {
    submit();
    for (const char *msg : {"313", "3G", "2020"}) {
        SCOPED_TRACE(msg);
        UcpFrame r = ask(56, request(msg));
        EXPECT_EQ(r.field(0), "N") << r.raw;
        EXPECT_EQ(r.field(1), "02");
    }
    EXPECT_EQ(queued(out), 1) << "nothing was deleted";
    EXPECT_TRUE(answers().empty());
}

TEST_F(UcpService, ModifyRefusals) {
    std::string a = submit();
    std::vector<std::string> f = request();
    UcpFrame r = ask(54, f);  // no SCTS
    EXPECT_EQ(r.field(0), "N");
    EXPECT_EQ(r.field(1), "27");
    f[14] = a;
    f[7] = "1";  // LRQ with only LRAD
    f[8] = "4670009";
    r = ask(54, f);
    EXPECT_EQ(r.field(1), "27");
    f[7] = f[8] = "";
    f[14] = "010101000000";  // not queued here, not in the keyword store
    r = ask(54, f);
    EXPECT_EQ(r.field(0), "N");
    EXPECT_EQ(r.field(1), "27");
}

TEST_F(UcpService, ModifyOfAQueuedMessageRequeuesIt) {
    std::string a = submit("before");
    std::vector<std::string> f = request(ucp_peer_hex("after"));
    f[14] = a;
    f[18] = "3";
    f[3] = "1";  // NRQ
    f[7] = "1";  // LRQ with LRAD and LPID
    f[8] = "4670009";
    f[9] = "0539";
    UcpFrame r = ask(54, f);
    EXPECT_EQ(r.field(0), "A") << r.raw;
    ASSERT_EQ(queued(out), 1);
    QE *qe = peek(out);
    ASSERT_NE(qe, nullptr);
    int len = 0;
    const char *m = qe_get_message(qe, &len, nullptr);
    EXPECT_EQ(std::string(m ? m : "", size_t(len)), "after");
    EXPECT_STREQ(qe_option_get(qe, QRP_KEY_MESSAGEIDIN), a.c_str());
    // Submitted without a report request, it now asks for the final one.
    EXPECT_EQ(qe_option_getint(qe, QRP_KEY_DLR, 0), DLRVALUE_FINAL);
    EXPECT_STREQ(qe_option_get(qe, QRP_KEY_LRADDR), "4670009");
    EXPECT_STREQ(qe_option_get(qe, QRP_KEY_LRPID), "0539");

    // LRQ 0 takes the last-resort address away again; the text stays when MSG is empty.
    f = request();
    f[14] = a;
    f[7] = "0";
    r = ask(54, f);
    EXPECT_EQ(r.field(0), "A") << r.raw;
    qe = peek(out);
    ASSERT_NE(qe, nullptr);
    EXPECT_EQ(qe_option_get(qe, QRP_KEY_LRADDR), nullptr);
    EXPECT_EQ(qe_option_get(qe, QRP_KEY_LRPID), nullptr);
    m = qe_get_message(qe, &len, nullptr);
    EXPECT_EQ(std::string(m ? m : "", size_t(len)), "after");
}

// A modify's VP: one that is no time leaves the message's validity alone, a readable one
// sets it within the limits a submission has.
TEST_F(UcpService, ModifyOfTheValidity) {
    std::string a = submit();
    auto vp_of_queued = [&] {
        QE *qe = peek(out);
        return qe ? qe_option_getint(qe, QRP_KEY_VP, -12345) : -999;
    };
    int before = vp_of_queued();
    auto modify = [&](const std::string &vp) {
        std::vector<std::string> f = request();
        f[14] = a;
        f[12] = vp;
        UcpFrame r = ask(54, f);
        EXPECT_EQ(r.field(0), "A") << r.raw;
    };
    for (const char *bad : {"3112", "31122699xx"}) {
        modify(bad);
        EXPECT_EQ(vp_of_queued(), before) << bad;
    }
    char text[16];
    time_t ahead = time(nullptr) + 3600 + 120;
    struct tm tm;
    localtime_r(&ahead, &tm);
    strftime(text, sizeof text, "%d%m%y%H%M", &tm);
    modify(text);
    int vp = vp_of_queued();
    EXPECT_GE(vp, 3600);
    EXPECT_LE(vp, 3600 + 240);
    // A validity the connector forces holds as it does for a 51.
    c->force_vp = 600;
    modify(text);
    EXPECT_EQ(vp_of_queued(), 600);
    c->force_vp = CONNECTOR_UNSET;
}

// A deferred message's delivery time moves with DDT; a message sent at once stays so.
TEST_F(UcpService, ModifyOfTheDeliveryTime) {
    auto ddt = [](int secs) {
        char text[16];
        time_t at = time(nullptr) + secs;
        struct tm tm;
        localtime_r(&at, &tm);
        strftime(text, sizeof text, "%d%m%y%H%M", &tm);
        return std::string(text);
    };
    std::vector<std::string> f = ucp_peer_submit_fields(kDest, kSource, "later");
    f[10] = "1";  // DD
    f[11] = ddt(2 * 3600);
    UcpFrame r = ask(51, f);
    ASSERT_EQ(r.field(0), "A") << r.raw;
    std::string deferred = r.field(2).substr(r.field(2).find(':') + 1);
    std::string now = submit("now");
    auto deltime = [&](const std::string &id) -> int64_t {
        int64_t found = -1;
        mutex_guard_t g(out->queuelock);
        std::pair<const std::string *, int64_t *> arg{&id, &found};
        tree_foreach(
            out->queues,
            [](void *l, void *a) {
                list_foreach(
                    static_cast<list_t *>(l),
                    [](void *item, void *b) {
                        auto *p = static_cast<std::pair<const std::string *, int64_t *> *>(b);
                        QE *qe = static_cast<QE *>(item);
                        const char *in = qe_option_get(qe, QRP_KEY_MESSAGEIDIN);
                        if (in && *p->first == in)
                            *p->second = qe_option_getint64(qe, QRP_KEY_DELTIME, 0);
                    },
                    a);
            },
            &arg);
        return found;
    };
    int64_t before = deltime(deferred), unset = deltime(now);
    ASSERT_GT(before, int64_t(time(nullptr)));
    ASSERT_LE(unset, 0);
    for (const std::string &id : {deferred, now}) {
        std::vector<std::string> m = request();
        m[14] = id;
        m[11] = ddt(3 * 3600);
        r = ask(54, m);
        EXPECT_EQ(r.field(0), "A") << r.raw;
    }
    int64_t after = deltime(deferred);
    EXPECT_GE(after, before + 3600 - 120);
    EXPECT_LE(after, int64_t(time(nullptr)) + 3 * 3600 + 60);
    EXPECT_EQ(deltime(now), unset);
}

// A message passed on: the keyword store's forwarded record (the SMSC's id) is found by the
// inquiry, which sends a QUERY with that id and holds its ACK until the QUERY's status is in;
// a buffered status lists the client's id.
TEST_F(UcpService, InquiryOfAMessagePassedOnWaitsForItsStatus) {
    std::string a = submit();
    QE *sent = peek(out);
    ASSERT_NE(sent, nullptr);
    ASSERT_EQ(kwstore_add(nullptr, sent, kDest, kSource, "SMSC-1"), 0);
    drain(out);

    ASSERT_TRUE(peer.send(7, 'O', 55, request()));
    UcpFrame r;
    EXPECT_FALSE(peer.read_match('R', 55, &r, 300)) << "ACK before the forwarded status";
    EXPECT_TRUE(log.contains("got 1 responses, 1 forwarded"));
    QE *query = peek_wait(out);
    ASSERT_NE(query, nullptr) << "no QUERY passed on";
    EXPECT_EQ(qe_option_getint(query, QRP_KEY_MSGTYPE, 0), 13);
    EXPECT_STREQ(qe_option_get(query, QRP_KEY_MESSAGEIDIN), "SMSC-1");
    ASSERT_NE(query->dlr_post_response, nullptr);
    query->dlr_post_response(cc, query, QRP_STATUS_QUEUED);
    ASSERT_TRUE(peer.read_match('R', 55, &r, kWait));
    EXPECT_EQ(r.trn, 7);
    EXPECT_EQ(r.field(0), "A");
    EXPECT_EQ(query->proxydata, nullptr);
    EXPECT_EQ(answers(), (std::vector<std::pair<int, std::string>>{
                             {15, std::string("BUFFERED MESSAGES FOR ") + kDest + ":" + a}}));
}

// A delete of a message passed on sends a DELETE with the SMSC's id; the client's ACK waits
// for its answer, and the answer text says whether the SMSC deleted it. (One request per
// session: after an ACK written late the fixture's link does not always carry the next
// request, so the cases are tests of their own.)
void UcpService::delete_passed_on(int status) {
    std::string a = submit();
    QE *sent = peek(out);
    ASSERT_NE(sent, nullptr);
    ASSERT_EQ(kwstore_add(nullptr, sent, kDest, kSource, "SMSC-D"), 0);
    drain(out);
    int t = ++trn;
    ASSERT_TRUE(peer.send(t, 'O', 56, request(ucp_peer_hex(a))));
    UcpFrame r;
    EXPECT_FALSE(peer.read_match('R', 56, &r, 300)) << "ACK before the forwarded answer";
    QE *del = peek_wait(out);
    ASSERT_NE(del, nullptr) << "no DELETE passed on";
    EXPECT_EQ(qe_option_getint(del, QRP_KEY_MSGTYPE, 0), 14);
    EXPECT_STREQ(qe_option_get(del, QRP_KEY_MESSAGEID), "SMSC-D");
    ASSERT_NE(del->post_response, nullptr);
    del->post_response(cc, del, status);
    ASSERT_TRUE(peer.read_match('R', 56, &r, kWait));
    EXPECT_EQ(r.trn, t);
    EXPECT_EQ(r.field(0), "A") << r.raw;
    EXPECT_EQ(del->proxydata, nullptr);
    EXPECT_EQ(answers(),
              (std::vector<std::pair<int, std::string>>{
                  {16, std::string(status == 0 ? "MESSAGE DELETED " : "MESSAGE NOT DELETED ") +
                           kDest + ":" + a}}));
}

TEST_F(UcpService, DeleteOfAMessagePassedOnDeletedThere) {
    delete_passed_on(0);
}

TEST_F(UcpService, DeleteOfAMessagePassedOnFailedThere) {
    delete_passed_on(QRP_STATUS_FAILED);
}

// A modify of a message passed on sends a MODIFY with the SMSC's id and the new text; the
// client's ACK waits for the partner's answer, and a refusal comes back as a NACK.
void UcpService::modify_passed_on(int status) {
    std::string a = submit("before");
    QE *sent = peek(out);
    ASSERT_NE(sent, nullptr);
    ASSERT_EQ(kwstore_add(nullptr, sent, kDest, kSource, "SMSC-3"), 0);
    drain(out);
    std::vector<std::string> f = request(ucp_peer_hex("after"));
    f[14] = a;
    f[18] = "3";
    int t = ++trn;
    ASSERT_TRUE(peer.send(t, 'O', 54, f));
    UcpFrame r;
    EXPECT_FALSE(peer.read_match('R', 54, &r, 300)) << "ACK before the partner answered";
    QE *modify = peek_wait(out);
    ASSERT_NE(modify, nullptr) << "no MODIFY passed on";
    EXPECT_EQ(qe_option_getint(modify, QRP_KEY_MSGTYPE, 0), 17);
    EXPECT_STREQ(qe_option_get(modify, QRP_KEY_MESSAGEIDIN), "SMSC-3");
    int len = 0;
    const char *m = qe_get_message(modify, &len, nullptr);
    EXPECT_EQ(std::string(m ? m : "", size_t(len)), "after");
    ASSERT_NE(modify->post_response, nullptr);
    modify->post_response(cc, modify, status);
    ASSERT_TRUE(peer.read_match('R', 54, &r, kWait));
    EXPECT_EQ(r.trn, t);
    EXPECT_EQ(r.field(0), status == 0 ? "A" : "N") << r.raw;
    EXPECT_EQ(modify->proxydata, nullptr);
}

TEST_F(UcpService, ModifyOfAMessagePassedOnWaitsForThePartner) {
    modify_passed_on(0);
}

TEST_F(UcpService, ModifyOfAMessagePassedOnRefusedByThePartner) {
    modify_passed_on(QRP_STATUS_FAILED);
}

// A modify that changes the report request of a message passed on: the MODIFY that goes to
// the partner asks for the new one, read from NRQ and NT as a submission's are.
struct ReportRow {
    const char *name;
    const char *sub_nrq, *sub_nt;  // the submission's
    const char *nrq, *nt;          // the modify's
    int default_nt;
    int want;  // DLR of the MODIFY, 0 when it has none
};

void PrintTo(const ReportRow &row, std::ostream *os) {
    *os << row.name;
}

class UcpServiceModifyReport : public UcpService,
                               public ::testing::WithParamInterface<ReportRow> {};

TEST_P(UcpServiceModifyReport, ReachesThePartnerWithTheNewRequest) {
    const ReportRow &k = GetParam();
    c->default_nt = k.default_nt;
    std::vector<std::string> sf = ucp_peer_submit_fields(kDest, kSource, "before");
    sf[3] = k.sub_nrq;
    sf[5] = k.sub_nt;
    UcpFrame r = ask(51, sf);
    ASSERT_EQ(r.field(0), "A") << r.raw;
    std::string a = r.field(2).substr(r.field(2).find(':') + 1);
    QE *sent = peek(out);
    ASSERT_NE(sent, nullptr);
    ASSERT_EQ(kwstore_add(nullptr, sent, kDest, kSource, "SMSC-R"), 0);
    drain(out);

    std::vector<std::string> f = request();
    f[14] = a;
    f[3] = k.nrq;
    f[5] = k.nt;
    int t = ++trn;
    ASSERT_TRUE(peer.send(t, 'O', 54, f));
    QE *modify = peek_wait(out);
    ASSERT_NE(modify, nullptr) << "no MODIFY passed on";
    EXPECT_EQ(qe_option_getint(modify, QRP_KEY_MSGTYPE, 0), 17);
    EXPECT_STREQ(qe_option_get(modify, QRP_KEY_MESSAGEIDIN), "SMSC-R");
    EXPECT_EQ(qe_option_getint(modify, QRP_KEY_DLR, 0), k.want);
    ASSERT_NE(modify->post_response, nullptr);
    modify->post_response(cc, modify, 0);
    ASSERT_TRUE(peer.read_match('R', 54, &r, kWait));
    EXPECT_EQ(r.trn, t);
    EXPECT_EQ(r.field(0), "A") << r.raw;
}

INSTANTIATE_TEST_SUITE_P(
    Rows, UcpServiceModifyReport,
    ::testing::Values(
        ReportRow{"NrqAloneAsksForTheFinal", "", "", "1", "", 0, DLRVALUE_FINAL},
        ReportRow{"OnlyWhenDelivered", "", "", "1", "1", 0, DLRVALUE_ONLY_WHEN_DELIVERED},
        ReportRow{"OnlyWhenNotDelivered", "", "", "1", "2", 0, DLRVALUE_NONE_WHEN_DELIVERED},
        ReportRow{"EveryReport", "", "", "1", "7", 0, DLRVALUE_FINAL | DLRVALUE_INTERMEDIATE},
        ReportRow{"NtZeroTakesTheDefault", "", "", "1", "0", 1, DLRVALUE_ONLY_WHEN_DELIVERED},
        ReportRow{"BufferedOnlyInsteadOfFinal", "1", "3", "1", "4", 0, DLRVALUE_INTERMEDIATE},
        ReportRow{"NoLongerWanted", "1", "3", "0", "", 0, 0}),
    [](const ::testing::TestParamInfo<ReportRow> &info) { return std::string(info.param.name); });

// A forwarded record is laid over the entry recorded when the message was queued; a message
// never recorded then (moved since to a connector that saves SMSC ids) gets a record of its
// own, which the inquiry finds and passes on.
TEST_F(UcpService, ForwardedRecordWithOrWithoutTheQueuedOne) {
    c->flags2 &= ~CONNECTOR_FLAG2_SAVE_SMSCIDS_IN;
    submit();
    QE *sent = peek(out);
    ASSERT_NE(sent, nullptr);
    ASSERT_EQ(kwstore_add(nullptr, sent, kDest, kSource, "SMSC-2"), 0);
    drain(out);
    ASSERT_TRUE(peer.send(7, 'O', 55, request()));
    QE *query = peek_wait(out);
    ASSERT_NE(query, nullptr) << "no QUERY passed on";
    EXPECT_TRUE(log.contains("got 1 responses, 1 forwarded"));
    EXPECT_STREQ(qe_option_get(query, QRP_KEY_MESSAGEIDIN), "SMSC-2");
    ASSERT_NE(query->dlr_post_response, nullptr);
    query->dlr_post_response(cc, query, QRP_STATUS_QUEUED);
    UcpFrame r;
    ASSERT_TRUE(peer.read_match('R', 55, &r, kWait));
    EXPECT_EQ(r.field(0), "A");
    drain(out);

    // The sending connector's SAVE_SMSCIDS, which has the forwarded record written when the
    // SMSC takes a message, also records every message queued to it: in the daemon the
    // forwarded record always finds the one it replaces.
    out->flags2 |= CONNECTOR_FLAG2_SAVE_SMSCIDS;
    std::string b = submit();
    sent = peek(out);
    ASSERT_NE(sent, nullptr);
    ASSERT_EQ(kwstore_add(nullptr, sent, kDest, kSource, "SMSC-4"), 0);
    drain(out);
    pbuf_t *got = kwstore_get(cc, kSource, kDest, b.c_str());
    ASSERT_EQ(pbuf_size(got), 1);
    auto *e = static_cast<kwentry_t *>(pbuf_getat(got, 0));
    EXPECT_STREQ(e->kw_out, "SMSC-4");
    pbuf_free(got);
}

// Forwarded answers completing on many threads at once, for an inquiry and for a delete: one
// ACK, the collector freed once (the sanitizers catch a second free or a late use).
TEST_F(UcpService, ForwardedAnswersOnManyThreads) {
    const int kThreads = 8;
    struct Case {
        int op;
        void (*answer)(connectorchild_t *, QE *, int);
        size_t texts;  // answers queued for the client
    } cases[] = {
        {55, handle_query_response, kThreads / 2},  // the buffered ones
        {56, handle_delete_response, kThreads},     // one per id, deleted or not
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.op);
        drain(c);
        query_master_t *m = query_master_create(cc, 42, k.op, kSource, kDest);
        m->count = kThreads;
        std::vector<QE *> entries;
        for (int i = 0; i < kThreads; i++) {
            QE *qe = qe_create();
            qe->proxydata = query_child_create(("id" + std::to_string(i)).c_str(), m);
            if (k.op == 55)
                qe->dlr_post_response = k.answer;
            else
                qe->post_response = k.answer;
            entries.push_back(qe);
        }
        std::atomic<bool> go{false};
        std::vector<std::thread> threads;
        for (int i = 0; i < kThreads; i++)
            threads.emplace_back([&, i] {
                while (!go) std::this_thread::yield();
                k.answer(cc, entries[size_t(i)], i % 2 ? QRP_STATUS_QUEUED : QRP_STATUS_DELIVERED);
            });
        go = true;
        for (auto &t : threads) t.join();
        UcpFrame r;
        ASSERT_TRUE(peer.read_match('R', k.op, &r, kWait));
        EXPECT_EQ(r.trn, 42);
        EXPECT_EQ(r.field(0), "A");
        EXPECT_FALSE(peer.read_match('R', k.op, &r, 300)) << "a second ACK";
        EXPECT_EQ(answers().size(), k.texts);
        for (QE *qe : entries) {
            EXPECT_EQ(qe->proxydata, nullptr);
            qe_free0(qe);
        }
    }
}

// Late answers made on many threads while the client keeps sending: they wait on the reply
// list for the instance's writer, so every frame the client reads is whole and every request
// (the client's own and the ones answered late) is answered exactly once.
TEST_F(UcpService, LateAnswersFromOtherThreadsWhileTheClientKeepsSending) {
    const int kThreads = 4, kPerThread = 10, kRequests = 40;
    vbuf_t scts;
    vbuf_init0(&scts);
    vbuf_append(&scts, "141226123456");
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    // Late answers use transaction numbers 50 to 89: 56 (plain ACK) on even threads, 54
    // (ACK with ADC and SCTS, or a NACK) on odd ones.
    for (int i = 0; i < kThreads; i++)
        threads.emplace_back([&, i] {
            while (!go) std::this_thread::yield();
            for (int k = 0; k < kPerThread; k++) {
                int t = 50 + i * kPerThread + k;
                if (i % 2 == 0) {
                    ucp_push_reply(cc, t, 56);
                } else {
                    QE *qe = qe_create();
                    qe->proxydata = ucp_pd_create(t, 54, kDest, &scts);
                    ucp_post_response2(cc, qe, k % 3 ? 0 : QRP_STATUS_FAILED);
                    qe_free0(qe);
                }
                std::this_thread::yield();
            }
        });
    std::thread client([&] {
        while (!go) std::this_thread::yield();
        for (int t = 0; t < kRequests; t++) {
            if (!peer.send(t, 'O', 31, {"0", "0539"})) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    go = true;

    std::map<std::pair<int, int>, int> seen;  // (operation, trn) -> answers
    const size_t want = size_t(kRequests + kThreads * kPerThread);
    size_t frames = 0;
    for (int i = 0; i < 3 * int(want) && seen.size() < want; i++) {
        UcpFrame f;
        if (!peer.read(&f, kWait)) break;
        frames++;
        EXPECT_TRUE(f.sum_ok) << "a cut or mixed frame: " << f.raw;
        EXPECT_EQ(f.o_r, 'R') << f.raw;
        seen[{f.op, f.trn}]++;
    }
    client.join();
    for (auto &t : threads) t.join();
    UcpFrame extra;
    EXPECT_FALSE(peer.read(&extra, 300)) << "one frame too many: " << extra.raw;
    vbuf_freeptr(&scts);

    EXPECT_EQ(frames, want);
    for (int t = 0; t < kRequests; t++) EXPECT_EQ((seen[{31, t}]), 1) << "keep-alive " << t;
    for (int i = 0; i < kThreads; i++)
        for (int k = 0; k < kPerThread; k++) {
            int t = 50 + i * kPerThread + k;
            EXPECT_EQ((seen[{i % 2 == 0 ? 56 : 54, t}]), 1) << "late answer " << t;
        }
    // The session still serves requests afterwards.
    UcpFrame r = ask(31, {"0", "0539"});
    EXPECT_EQ(r.field(0), "A") << r.raw;
}

}  // namespace
