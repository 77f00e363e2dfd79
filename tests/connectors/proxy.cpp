// The session proxy on real connectors and instances: pairing a client session (the master)
// with partner instances in failover, load-balancing and every-partner modes, the relay of
// the bind response and of the unbind, and the choice of a partner per message.
#include "connectors/proxy.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "connectors/connector-parse.h"
#include "connectors/connector-send.h"
#include "connectors/connector-split.h"
#include "connectors/connector.h"
#include "connectors/engine_fixture.h"
#include "connectors/qeutil.h"

namespace {

struct Answer {
    connectorchild_t *cc;
    int trn;
    bool with_entry;
};
std::vector<Answer> answers;

void record_answer(connectorchild_t *cc, QE *qe, int trn) {
    answers.push_back({cc, trn, qe != nullptr});
    if (qe) qe_free(qe);
}

class Proxy : public kuvtest::EngineTest {
   protected:
    connector_t *in = nullptr, *a = nullptr, *b = nullptr;
    connectorchild_t *master = nullptr;

    void SetUp() override {
        EngineTest::SetUp();
        answers.clear();
    }
    void TearDown() override {
        for (connectorchild_t *cc : children) connector_clearmyproxy(cc);
        EngineTest::TearDown();
    }
    // An incoming connector whose partners are a and b as the setting text says, one
    // instance on each partner unless told otherwise.
    void setup(const char *setting, int per_partner = 1) {
        a = make("a");
        b = make("b");
        for (int i = 0; i < per_partner; i++) {
            child(a);
            child(b);
        }
        in = make("in", CONNECTOR_TYPE_INCOMING);
        in->proxy = proxy_parse(setting);
        in->proxy_flags = in->proxy->flags;
        master = child(in);
    }
    connectorchild_t *partner_of(connectorchild_t *m) { return connector_getmyproxycc(m); }
    // Ends a master's pairing the way the end of its session does.
    void end(connectorchild_t *m) {
        proxy_disconnect_me(m);
        for (connectorchild_t *cc : children) {
            connector_clearmyproxy(cc);
            cc_clearproxyflag(cc, PROXY_FLAG_CLOSING);
        }
    }
};

TEST_F(Proxy, FailoverPairsWithTheFirstPartnerWhileItHasAFreeInstance) {
    setup("a,b");
    for (int round = 0; round < 3; round++) {
        ASSERT_EQ(connector_getproxyinstance(master), 1);
        connectorchild_t *p = partner_of(master);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p->connector, a);
        EXPECT_EQ(cc_getproxystate(p), PROXY_CONNECTING);
        EXPECT_EQ(cc_getproxystate(master), PROXY_CONNECTED);
        end(master);
    }
}

TEST_F(Proxy, FailoverPassesOverABusyFirstPartner) {
    setup("a,b");
    connectorchild_t *other = child(in);
    ASSERT_EQ(connector_getproxyinstance(other), 1);  // takes a's only instance
    ASSERT_EQ(partner_of(other)->connector, a);
    ASSERT_EQ(connector_getproxyinstance(master), 1);
    EXPECT_EQ(partner_of(master)->connector, b);
    // Neither partner has a free instance left: the pairing fails after one pass.
    connectorchild_t *third = child(in);
    EXPECT_EQ(connector_getproxyinstance(third), 0);
    EXPECT_TRUE(log.contains("can't find free proxy instance on connector b"));
}

TEST_F(Proxy, UnknownPartnerIsPassedOverForGood) {
    setup("nosuch,b");
    ASSERT_EQ(connector_getproxyinstance(master), 1);
    EXPECT_EQ(partner_of(master)->connector, b);
    EXPECT_TRUE(log.contains("can't find proxy connector `nosuch'"));
}

TEST_F(Proxy, LoadBalancingAlternatesThePartners) {
    setup("a,b/LB");
    std::vector<connector_t *> got;
    for (int round = 0; round < 4; round++) {
        ASSERT_EQ(connector_getproxyinstance(master), 1);
        got.push_back(partner_of(master)->connector);
        end(master);
    }
    EXPECT_EQ(got, (std::vector<connector_t *>{a, b, a, b}));
}

TEST_F(Proxy, MultiPairsOneOfEachAndTheFirstBindResponseAnswers) {
    setup("a,b/MULTI");
    ASSERT_EQ(connector_getproxyinstance(master), 1);
    connectorchild_t *pa = connector_getchild(a, 0), *pb = connector_getchild(b, 0);
    EXPECT_EQ(cc_getproxystate(pa), PROXY_CONNECTING);
    EXPECT_EQ(cc_getproxystate(pb), PROXY_CONNECTING);
    EXPECT_EQ(proxy_login(master, nullptr, 41, record_answer), 0);
    proxy_login_reply(pb, qe_create(), 0);
    proxy_login_reply(pa, qe_create(), 0);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].cc, master);
    EXPECT_EQ(answers[0].trn, 41);
    EXPECT_EQ(cc_getproxystate(pa), PROXY_SLAVE);
    EXPECT_EQ(cc_getproxystate(pb), PROXY_SLAVE);
}

TEST_F(Proxy, FatalBindResponseMarksTheMasterClosing) {
    setup("a");
    ASSERT_EQ(connector_getproxyinstance(master), 1);
    proxy_login(master, nullptr, 1, record_answer);
    proxy_login_reply(partner_of(master), qe_create(), 1);
    EXPECT_TRUE(cc_getproxyflags(master) & PROXY_FLAG_CLOSING);
    EXPECT_EQ(answers.size(), 1u);
}

// A master whose session ended without releasing its partner serves its next client with
// another partner: the old partner's late answers reach neither the new client nor its pairing.
TEST_F(Proxy, StalePartnerNeitherClosesNorUnpairsTheMastersNextSession) {
    setup("a,b");
    ASSERT_EQ(connector_getproxyinstance(master), 1);
    connectorchild_t *old = partner_of(master);
    ASSERT_EQ(old->connector, a);
    // The next session pairs again; a's only instance still belongs to the old pairing.
    ASSERT_EQ(connector_getproxyinstance(master), 1);
    connectorchild_t *now = partner_of(master);
    ASSERT_EQ(now->connector, b);
    proxy_login(master, nullptr, 5, record_answer);

    proxy_login_reply(old, qe_create(), 1);  // fatal, and for the old session
    EXPECT_FALSE(cc_getproxyflags(master) & PROXY_FLAG_CLOSING);
    EXPECT_TRUE(answers.empty());
    proxy_logout_reply(old);
    EXPECT_FALSE(cc_getproxyflags(master) & PROXY_FLAG_CLOSING);
    EXPECT_EQ(partner_of(master), now);
    EXPECT_EQ(cc_getproxystate(master), PROXY_CONNECTED);
    EXPECT_EQ(cc_getproxystate(old), PROXY_FREE);

    proxy_login_reply(now, qe_create(), 0);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].trn, 5);
}

int sends = 0;
int count_send(connectorthread_t *, qepdu_t *) {
    sends++;
    return -1;
}

// A partner that has written the client's bind sends nothing more until the bind is answered.
TEST_F(Proxy, PartnerSendsNothingBeforeItsRelayedBindIsAnswered) {
    setup("a");
    ASSERT_EQ(connector_getproxyinstance(master), 1);
    connectorchild_t *p = partner_of(master);
    a->func_send = count_send;
    a->messagelength = 160;
    a->longmessage = 4;
    a->supported_output_encodings = 0x1;
    a->force_charcode = a->default_charcode_text_out = CONNECTOR_UNSET;
    a->default_dlr_out = a->force_dlr_out = -1;
    sends = 0;
    // As the connect leaves it: connected, proxy state 2, the driver's bind written.
    cc_setstate(p, ZOTTHREADSTATE_CONNECTED);
    {
        mutex_guard_t g(p->threadlock);
        p->proxy_state = PROXY_CONNECTED;
    }
    cc_setproxyflag(p, PROXY_FLAG_LOGIN_SENT);
    proxy_send_to(master, p, entry(master));
    ASSERT_EQ(queued(a), 1);
    connectorthread_t *ct = connectorthread_create(p, CT_FLAG_WRITER);
    ct_update2(ct, CT_UPDATE_ALL);
    int cont = 0;
    EXPECT_EQ(connector_queue_message(ct, &cont), 0);
    EXPECT_EQ(sends, 0);
    EXPECT_EQ(queued(a), 1);
    EXPECT_TRUE(log.contains("waiting for login reply, not sending anything more now"));

    cc_clearproxyflag(p, PROXY_FLAG_LOGIN_SENT);  // the bind response came
    ct_update2(ct, CT_UPDATE_ALL);
    connector_queue_message(ct, &cont);
    EXPECT_EQ(sends, 1);
    connectorthread_free(ct);
    drain(a);
}

TEST_F(Proxy, MoreMessagesToSendKeepsTheNextMessageOnTheSamePartner) {
    setup("a,b/MULTI");
    ASSERT_EQ(connector_getproxyinstance(master), 1);
    for (connectorchild_t *cc : {connector_getchild(a, 0), connector_getchild(b, 0)})
        proxy_login_reply(cc, nullptr, 0);
    QE *first = entry(master);
    qe_option_replaceint(first, QRP_KEY_MMS, 1);
    QE *second = entry(master);
    int i1 = -1, i2 = -1;
    connector_t *t1 = proxy_nextroutingtarget(master, first, &i1, nullptr);
    connector_t *t2 = proxy_nextroutingtarget(master, second, &i2, nullptr);
    ASSERT_NE(t1, nullptr);
    EXPECT_EQ(t2, t1);
    EXPECT_EQ(i2, i1);
    // Without the mark the messages go round the partners.
    QE *third = entry(master);
    QE *fourth = entry(master);
    connector_t *t3 = proxy_nextroutingtarget(master, third, nullptr, nullptr);
    connector_t *t4 = proxy_nextroutingtarget(master, fourth, nullptr, nullptr);
    EXPECT_NE(t3, t4);
    for (QE *qe : {first, second, third, fourth}) qe_free(qe);
}

TEST_F(Proxy, ClientUnbindIsAnsweredWithItsNumberOnceTheLastPartnerIsGone) {
    setup("a,b/MULTI");
    ASSERT_EQ(connector_getproxyinstance(master), 1);
    connectorchild_t *pa = connector_getchild(a, 0), *pb = connector_getchild(b, 0);
    proxy_login_reply(pa, nullptr, 0);
    proxy_login_reply(pb, nullptr, 0);
    EXPECT_EQ(proxy_logout(master, nullptr, 77, record_answer), 0);
    // Logging out, but not closing: a closing session could end before its answer.
    EXPECT_TRUE(cc_getproxyflags(master) & PROXY_FLAG_LOGOUT_SENT);
    EXPECT_FALSE(cc_getproxyflags(master) & PROXY_FLAG_CLOSING);
    proxy_logout_reply(pa);
    EXPECT_TRUE(answers.empty());
    EXPECT_EQ(cc_getproxystate(pa), PROXY_FREE);
    proxy_logout_reply(pb);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].cc, master);
    EXPECT_EQ(answers[0].trn, 77);
    EXPECT_FALSE(answers[0].with_entry);
}

TEST_F(Proxy, ClientUnbindWithNoPartnerLeftIsAnsweredAtOnce) {
    setup("a");
    ASSERT_EQ(connector_getproxyinstance(master), 1);
    proxy_logout_reply(connector_getchild(a, 0));
    EXPECT_EQ(proxy_logout(master, nullptr, 78, record_answer), 0);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].trn, 78);
    EXPECT_TRUE(cc_getproxyflags(master) & PROXY_FLAG_CLOSING);
}

TEST_F(Proxy, TheEndOfTheMasterEndsItsPartners) {
    setup("a");
    ASSERT_EQ(connector_getproxyinstance(master), 1);
    connectorchild_t *p = partner_of(master);
    proxy_disconnect_me(master);
    EXPECT_TRUE(cc_getproxyflags(p) & PROXY_FLAG_CLOSING);
    EXPECT_EQ(connector_getmyproxycc(p), nullptr);
}

// A partner that left its master's pairing and was paired anew before the master's session
// ended (its list taken, the partner released after) keeps the new pairing.
TEST_F(Proxy, TheEndOfAMasterLeavesItsFormerPartnersNewPairing) {
    setup("a");
    ASSERT_EQ(connector_getproxyinstance(master), 1);
    connectorchild_t *p = partner_of(master);
    connectorchild_t *next = child(in);
    proxy_connect(next, p, 1);
    proxy_disconnect_me(master);
    EXPECT_FALSE(cc_getproxyflags(p) & PROXY_FLAG_CLOSING);
    EXPECT_EQ(connector_getmyproxycc(p), next);
    EXPECT_EQ(partner_of(next), p);
}

TEST_F(Proxy, ForwardedNumberMapKeepsTheNewestRecord) {
    setup("a");
    connectorchild_t *p = connector_getchild(a, 0);
    proxy_trnmap_put(p, 12, proxytrninfo_create(7, proxyentryinfo_create(master)));
    // A request reusing an unanswered number frees the older record.
    proxy_trnmap_put(p, 12, proxytrninfo_create(9, proxyentryinfo_create(master)));
    EXPECT_TRUE(log.contains("clearing old proxytrninfo for key 12"));
    proxytrninfo_t *t = proxy_trnmap_take(p, 12);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->trn, 9);
    EXPECT_EQ(proxyentryinfo_child(t->entryinfo), master);
    proxytrninfo_free(t);
    EXPECT_EQ(proxy_trnmap_take(p, 12), nullptr);
}

// One thread pairs and releases a master over and over; another, which reads the pairing
// and the states without the record's lock where it has no partner, sees each pairing whole
// once the partner shows, and nothing of it once the master is free.
TEST_F(Proxy, PairingMadeOnOneThreadIsSeenOnAnother) {
    setup("a");
    const int rounds = 300;
    std::atomic<int> seen{-1}, released{-1};
    auto wait_for = [](auto ready) {
        // Bounded: what never shows fails the test instead of hanging it.
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!ready())
            if (std::chrono::steady_clock::now() > until)
                return false;
            else
                std::this_thread::yield();
        return true;
    };
    bool pair_ok = true;
    std::thread pairer([&] {
        for (int r = 0; r < rounds && pair_ok; r++) {
            pair_ok = connector_getproxyinstance(master) == 1 &&
                      wait_for([&] { return seen.load() >= r; });
            end(master);
            pair_ok = pair_ok && wait_for([&] { return released.load() >= r; });
        }
    });
    bool ok = true;
    int wrong = 0;
    for (int r = 0; r < rounds && ok && pair_ok; r++) {
        connectorchild_t *p = nullptr;
        ok = wait_for([&] { return (p = connector_getmyproxycc(master)) != nullptr; });
        if (!ok) break;
        // The partner was listed after the states were set: seeing it, they are there.
        int instance = -1;
        if (p->connector != a || cc_getproxystate(master) != PROXY_CONNECTED ||
            cc_getproxystate(p) != PROXY_CONNECTING ||
            proxy_nextroutingtarget(master, nullptr, &instance, nullptr) != a ||
            instance != p->instance)
            wrong++;
        seen.store(r);
        // The master's list is emptied before its state is let go.
        ok = wait_for([&] { return cc_getproxystate(master) == PROXY_FREE; });
        if (connector_getmyproxycc(master) != nullptr ||
            proxy_nextroutingtarget(master, nullptr, nullptr, nullptr) != nullptr)
            wrong++;
        released.store(r);
    }
    if (!ok) {
        // Let the pairing thread end instead of waiting out its bound.
        seen.store(rounds);
        released.store(rounds);
    }
    pairer.join();
    EXPECT_TRUE(ok);
    EXPECT_TRUE(pair_ok);
    EXPECT_EQ(wrong, 0);
}

}  // namespace
