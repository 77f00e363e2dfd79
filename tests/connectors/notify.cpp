// Notifiers over the real engine: NOTIFY values parsed into per-type lists, notifications
// routed as new messages onto the carrier connector's queue, at most once per interval.
#include <string>
#include <vector>

#include "connectors/connector.h"
#include "connectors/connectorqueue.h"
#include "connectors/connectorstate.h"
#include "connectors/engine_fixture.h"
#include "connectors/throttle.h"
#include "foundation/dynconf3.h"

using kuvtest::EngineTest;

namespace {

// A test sets NOTIFY values on smsc with notify(), raises an event through its instance cc, and
// reads what was queued on carrier with sent().
class Notify : public EngineTest {
   public:
    connector_t *smsc = nullptr, *carrier = nullptr;
    connectorchild_t *cc = nullptr;

    void SetUp() override {
        EngineTest::SetUp();
        smsc = make("smsc", CONNECTOR_TYPE_INCOMING);
        carrier = make("carrier");
        cc = child(smsc);
    }
    void TearDown() override {
        drain(carrier);
        drain(smsc);
        notifier_free_lists(smsc->notifier_lists);
        // The pointer is cleared along with the lists, so the base fixture's teardown finds no
        // freed lists on smsc.
        smsc->notifier_lists = nullptr;
        throttling_cleanup();
        EngineTest::TearDown();
    }

    // The connector's NOTIFY values.
    void notify(std::vector<const char *> values) {
        // The list borrows the callers' string literals, so it is created with PBUF_NOFREE:
        // pbuf_free below must release the list and leave the strings alone.
        pbuf_t *v = pbuf_create(4, 4, PBUF_NOFREE);
        for (const char *s : values) pbuf_append(v, const_cast<char *>(s));
        notifier_free_lists(smsc->notifier_lists);
        // This becomes null when a value does not parse. The old lists are freed just before, so a
        // test can call notify() several times.
        smsc->notifier_lists = notifier_create_from_list(v);
        pbuf_free(v);
    }

    // The texts queued on the carrier, oldest first; each entry's DESTADDR and PRIORITY too.
    struct Sent {
        std::string text, dest;
        int priority;
    };
    std::vector<Sent> sent() {
        std::vector<Sent> out;
        list_foreach(
            connector_getqueue_for(carrier, nullptr, 0, CONNECTOR_QUEUE_SHARED, nullptr),
            [](void *item, void *arg) {
                QE *qe = static_cast<QE *>(item);
                // A missing text or address becomes "", because a std::string may not be built
                // from a null pointer. A missing priority reads as -1, which stays distinct from
                // the 1 that a PRIORITY=1 option gives.
                static_cast<std::vector<Sent> *>(arg)->push_back(
                    {qe_option_get(qe, QRP_KEY_MESSAGE) ? qe_option_get(qe, QRP_KEY_MESSAGE) : "",
                     qe_option_get(qe, QRP_KEY_DESTADDR) ? qe_option_get(qe, QRP_KEY_DESTADDR) : "",
                     qe_option_getint(qe, QRP_KEY_PRIORITY, -1)});
            },
            &out);
        return out;
    }
};

TEST_F(Notify, StateChangesAreSentAtMostOncePerInterval) {
    // Interval 0 sets no limit, so both changes below produce a message.
    notify({"STATECHANGE:0:carrier:4912345"});
    ASSERT_NE(smsc->notifier_lists, nullptr);
    notify_state_change(cc, ZOTTHREADSTATE_BOUND);
    notify_state_change(cc, ZOTTHREADSTATE_IDLE);
    auto s = sent();
    ASSERT_EQ(s.size(), 2u);
    EXPECT_EQ(s[0].text, "Connector instance (smsc,0) has new state BOUND.\n");
    EXPECT_EQ(s[0].dest, "4912345");
    // The two messages must go first, or the count at the end would be 3 instead of 1.
    drain(carrier);

    notify({"STATECHANGE:10m:carrier:4912345"});
    notify_state_change(cc, ZOTTHREADSTATE_BOUND);
    notify_state_change(cc, ZOTTHREADSTATE_IDLE);
    EXPECT_EQ(sent().size(), 1u) << "the second change falls within ten minutes";
}

TEST_F(Notify, QueueSizeOverAThreshold) {
    notify({"QUEUESIZE>100:5m:carrier:4912345"});
    // After 99 entries nothing is sent. The 100th only reaches the threshold, and the 101st
    // exceeds it. Had the notifier fired at 100, the text would say 100 and the five-minute
    // interval would hold back the one for 101.
    for (int i = 0; i < 99; i++) connector_add_to_user(smsc, entry(cc), 0, 1);
    EXPECT_EQ(sent().size(), 0u);
    connector_add_to_user(smsc, entry(cc), 0, 1);
    connector_add_to_user(smsc, entry(cc), 0, 1);
    auto s = sent();
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0].text, "Connector smsc has queue size 101.\n");
}

TEST_F(Notify, FloodsCarryTheExtraOptions) {
    // The login supplies the user name that the flood text quotes.
    login(cc, "u");
    notify({"FLOOD:30s:carrier:4912345:PRIORITY=1"});
    notify_flood(cc, "4670000001");
    auto s = sent();
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0].text, "Flooding by u on (smsc,0) to destination 4670000001.\n");
    EXPECT_EQ(s[0].priority, 1);
}

TEST_F(Notify, ValuesThatDoNotParseLeaveNoNotifiers) {
    // The field said is a fragment the log must contain once value has been parsed.
    struct Case {
        const char *value, *said;
    } cases[] = {
        {"FLOOD:30s:carrier:4912345:ROUTE=x", "invalid option name `ROUTE'"},
        {"FLOOD:30s:carrier:4912345:NOSUCH=x", "invalid option name `NOSUCH'"},
        {"FLOOD:30s:carrier:4912345:PRI-ORITY=1", "invalid character `-' in option name"},
        {"FLOOD:30s:carrier:4912345:", "missing one or more fields"},
        {"FLOOD:30s:carrier", "missing one or more fields"},
        {"SOMETIMES:30s:carrier:4912345", "unknown notifier type `SOMETIMES'"},
        {"FLOOD:30h:carrier:4912345", "unknown time unit h"},
        {"QUEUESIZE>10x:30:carrier:4912345", "invalid separator `x' after interval"},
    };
    for (const Case &k : cases) {
        // Two rows expect the same "missing one or more fields", so the log is emptied each time
        // to tie the message to the current value.
        log.clear();
        // A valid value comes before the bad one, so the null result shows that a single bad value
        // discards the whole set.
        notify({"STATECHANGE:0:carrier:4912345", k.value});
        EXPECT_EQ(smsc->notifier_lists, nullptr) << k.value;
        EXPECT_TRUE(log.contains(k.said)) << k.value;
    }
    notify_state_change(cc, ZOTTHREADSTATE_BOUND);
    EXPECT_EQ(sent().size(), 0u);
}

TEST_F(Notify, AMissingCarrierIsLoggedAndNothingSent) {
    notify({"STATECHANGE:0:nosuch:4912345"});
    // The value itself parses. Clearing the log here shows that the complaint about the carrier
    // comes from the state change, when the message is to be sent.
    log.clear();
    notify_state_change(cc, ZOTTHREADSTATE_BOUND);
    EXPECT_EQ(sent().size(), 0u);
    EXPECT_TRUE(log.contains("notifier carrier `nosuch' is not configured"));
}

TEST_F(Notify, AThrottleRefusalOnIntakeNotifies) {
    dynconf3_init();
    // Policy t1 lets one message per DESTADDR through in an hour and rejects the next. The file is
    // written before dynconf3_new loads the configuration.
    dir.write("server.cfg",
              "THROTTLE_IN=t1\nTHROTTLE t1 <\nKEYS=DESTADDR\nTIMESPAN=1h\nLIMIT=1\n"
              "MODE=REJECT\n>\n");
    dynconf3_t *dc = dynconf3_new();
    ASSERT_NE(dc, nullptr);
    throttling_init(dc);
    notify({"THROTTLE:0:carrier:4912345"});
    // The route puts smsc's accepted message on the same carrier queue as the notification, hence
    // two entries: the message at s[0] and the notification, queued later, at s[1].
    routing("smsc carrier\n");
    vbuf_t text;
    vbuf_init0(&text);
    EXPECT_EQ(connector_handle_received(cc, entry(cc, "4670000001"), nullptr, &text), 0);
    EXPECT_EQ(connector_handle_received(cc, entry(cc, "4670000001"), nullptr, &text), 17);
    EXPECT_STREQ(vbuf_tostring(&text), "REJECT by t1");
    vbuf_freeptr(&text);
    auto s = sent();
    ASSERT_EQ(s.size(), 2u) << "the accepted message and the notification";
    EXPECT_EQ(s[1].text, "Throttling policy REJECT by t1 activated on (smsc,0).\n");
    dynconf3_free(dc);
    dynconf3_destroy();
}

}  // namespace
