// The session state machine: its event entry (for a state and an event, the next state, the
// flags and whether the instance thread is woken, a byte on the self-pipe while the event loop
// runs) and the steps of its states that need no peer.
#include "connectors/csm.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "connectors/connector-session.h"
#include "connectors/connector.h"
#include "connectors/engine_fixture.h"
#include "connectors/proxy.h"
#include "support/testdir.h"

namespace {

struct Machine {
    zotcond_t *cond = zotcond_create();
    csm_t *csm = csm_create(cond);
    ~Machine() {
        csm_free(csm);
        zotcond_free(cond);
    }
    // Bytes waiting on the self-pipe, taken off it.
    int woken() {
        char buf[64];
        int n = 0;
        ssize_t r;
        while ((r = read(csm->selfpipe[0], buf, sizeof buf)) > 0) n += int(r);
        return n;
    }
};

// A machine with the writer thread record of an instance, for running its steps.
struct Stepping : Machine {
    connectorthread_t *ct;
    explicit Stepping(connectorchild_t *cc) : ct(connectorthread_create(cc, CT_FLAG_WRITER)) {
        ct_update2(ct, CT_UPDATE_ALL);
    }
    ~Stepping() { connectorthread_free(ct); }
    Stepping(const Stepping &) = delete;
    Stepping &operator=(const Stepping &) = delete;
};

struct Row {
    csm_state_t state;
    int flags;
    csm_event_t event;
    int status;  // the argument of GOT_BIND_RESPONSE; -1: no argument
    csm_state_t next;
    int next_flags;
    bool wake;
};

constexpr int LOOP = CSM_FLAG_RUN_EVENT_LOOP;

const Row kRows[] = {
    // Events that act in every state.
    {CSM_STATE_ACTIVE, LOOP, CSM_EVENT_BIND_RESPONSE_SENT, -1, CSM_STATE_ACTIVE,
     LOOP | CSM_FLAG_BIND_RESPONSE_SENT, true},
    {CSM_STATE_BIND_SENT, LOOP, CSM_EVENT_GOT_UNBIND_REQUEST, -1, CSM_STATE_DISCONNECTED, LOOP,
     true},
    {CSM_STATE_IDLE, LOOP, CSM_EVENT_BIND, -1, CSM_STATE_IDLE, LOOP | CSM_FLAG_PROXY_CAN_BIND,
     true},
    {CSM_STATE_ACTIVE, LOOP, CSM_EVENT_UNBIND, -1, CSM_STATE_ACTIVE, LOOP | CSM_FLAG_UNBIND, true},
    {CSM_STATE_LISTENING, LOOP, CSM_EVENT_TERMINATE, -1, CSM_STATE_LISTENING,
     LOOP | CSM_FLAG_TERMINATE, true},
    // Read failures by state.
    {CSM_STATE_CONNECTING, LOOP, CSM_EVENT_READ_FATAL, -1, CSM_STATE_FAILED, LOOP, true},
    {CSM_STATE_BIND_OUT, LOOP, CSM_EVENT_READ_FATAL, -1, CSM_STATE_DISCONNECTED, LOOP, true},
    {CSM_STATE_SET_BOUND, LOOP, CSM_EVENT_READ_FATAL, -1, CSM_STATE_DISCONNECTED, LOOP, true},
    {CSM_STATE_DISCONNECTED, LOOP, CSM_EVENT_READ_FATAL, -1, CSM_STATE_DISCONNECTED, LOOP, true},
    {CSM_STATE_ACTIVE, LOOP, CSM_EVENT_READ_FATAL, -1, CSM_STATE_DISCONNECTED, LOOP, true},
    {CSM_STATE_ACTIVE, LOOP | CSM_FLAG_PROXY, CSM_EVENT_READ_FATAL, -1, CSM_STATE_STOP_PROXY,
     LOOP | CSM_FLAG_PROXY, true},
    // Partners gone: noted only above LISTENING, never a wake.
    {CSM_STATE_ACTIVE, LOOP, CSM_EVENT_ALL_PROXIES_GONE, -1, CSM_STATE_ACTIVE,
     LOOP | CSM_FLAG_ALL_PROXIES_GONE, false},
    {CSM_STATE_LISTENING, LOOP, CSM_EVENT_ALL_PROXIES_GONE, -1, CSM_STATE_LISTENING, LOOP, false},
    // Writing.
    {CSM_STATE_IDLE, LOOP, CSM_EVENT_DATA_TO_SEND, -1, CSM_STATE_IDLE, LOOP, true},
    {CSM_STATE_ACTIVE, LOOP, CSM_EVENT_DATA_TO_SEND, -1, CSM_STATE_SEND_PDUS, LOOP, true},
    {CSM_STATE_BIND_SENT, LOOP, CSM_EVENT_DATA_TO_SEND, -1, CSM_STATE_BIND_SENT, LOOP, false},
    {CSM_STATE_ACTIVE, LOOP, CSM_EVENT_WINDOW_IS_FULL, -1, CSM_STATE_WINDOW_FULL, LOOP, false},
    {CSM_STATE_SEND_PDUS, LOOP, CSM_EVENT_WINDOW_IS_FULL, -1, CSM_STATE_WINDOW_FULL, LOOP, false},
    {CSM_STATE_WINDOW_FULL, LOOP, CSM_EVENT_GOT_MSG_RESPONSE, -1, CSM_STATE_SEND_PDUS, LOOP, true},
    {CSM_STATE_ACTIVE, LOOP, CSM_EVENT_GOT_MSG_RESPONSE, -1, CSM_STATE_ACTIVE, LOOP, true},
    {CSM_STATE_BIND_SENT, LOOP, CSM_EVENT_GOT_MSG_RESPONSE, -1, CSM_STATE_BIND_SENT, LOOP, false},
    // Queued entries.
    {CSM_STATE_IDLE, LOOP, CSM_EVENT_ENTRY_IN_QUEUE, -1, CSM_STATE_IDLE, LOOP, true},
    {CSM_STATE_BOUND, LOOP, CSM_EVENT_ENTRY_IN_QUEUE, -1, CSM_STATE_BOUND, LOOP, true},
    {CSM_STATE_WINDOW_FULL, LOOP, CSM_EVENT_ENTRY_IN_QUEUE, -1, CSM_STATE_WINDOW_FULL, LOOP, false},
    // Connecting and binding.
    {CSM_STATE_IDLE, LOOP, CSM_EVENT_OK_TO_CONNECT, -1, CSM_STATE_CONNECTING, LOOP, true},
    // A session started by a partner's pairing begins with none of the last one's requests
    // (as after the idle step): a late unbind or end of partners would end it after its bind.
    {CSM_STATE_IDLE,
     LOOP | CSM_FLAG_UNBIND | CSM_FLAG_ALL_PROXIES_GONE | CSM_FLAG_PROXY_CAN_BIND | CSM_FLAG_PROXY,
     CSM_EVENT_OK_TO_CONNECT, -1, CSM_STATE_CONNECTING, LOOP, true},
    {CSM_STATE_IDLE, LOOP | CSM_FLAG_TERMINATE | CSM_FLAG_UNBIND, CSM_EVENT_OK_TO_CONNECT, -1,
     CSM_STATE_CONNECTING, LOOP | CSM_FLAG_TERMINATE, true},
    {CSM_STATE_ACTIVE, LOOP, CSM_EVENT_OK_TO_CONNECT, -1, CSM_STATE_ACTIVE, LOOP, false},
    {CSM_STATE_CONNECTING, LOOP, CSM_EVENT_CONNECTED, -1, CSM_STATE_CONNECTED_OUT, LOOP, false},
    {CSM_STATE_GET_PROXY_IN, LOOP, CSM_EVENT_CONNECTED, -1, CSM_STATE_CONNECTED_IN, LOOP, false},
    {CSM_STATE_BIND_SENT, LOOP, CSM_EVENT_GOT_BIND_RESPONSE, 0, CSM_STATE_SET_BOUND, LOOP, true},
    {CSM_STATE_BIND_SENT, LOOP, CSM_EVENT_GOT_BIND_RESPONSE, 13, CSM_STATE_DISCONNECTED, LOOP,
     true},
    {CSM_STATE_CONNECTED_IN, LOOP, CSM_EVENT_GOT_BIND_RESPONSE, 0, CSM_STATE_DISCONNECTED, LOOP,
     true},
    {CSM_STATE_PROXY_BIND_SENT, LOOP, CSM_EVENT_GOT_BIND_RESPONSE, 0, CSM_STATE_PROXY_SLAVE_BOUND,
     LOOP, true},
    {CSM_STATE_CONNECTED_IN, LOOP, CSM_EVENT_GOT_BIND_REQUEST, -1, CSM_STATE_BOUND, LOOP, true},
    {CSM_STATE_CONNECTED_IN, LOOP | CSM_FLAG_PROXY, CSM_EVENT_GOT_BIND_REQUEST, -1,
     CSM_STATE_PROXY_SLAVE_BIND, LOOP | CSM_FLAG_PROXY, true},
    {CSM_STATE_CONNECTED_IN, LOOP, CSM_EVENT_CAN_RECEIVE, -1, CSM_STATE_CONNECTED_IN,
     LOOP | CSM_FLAG_ADD_SESSION, false},
    {CSM_STATE_ACTIVE, LOOP, CSM_EVENT_CAN_RECEIVE, -1, CSM_STATE_ACTIVE, LOOP, false},
    // Closing.
    {CSM_STATE_CLOSING_OUT, LOOP, CSM_EVENT_GOT_UNBIND_RESPONSE, -1, CSM_STATE_DISCONNECTED, LOOP,
     false},
    {CSM_STATE_CLOSING_OUT, LOOP, CSM_EVENT_UNBIND_SENT, -1, CSM_STATE_UNBIND_SENT, LOOP, false},
    {CSM_STATE_UNBIND_SENT, LOOP, CSM_EVENT_GOT_UNBIND_RESPONSE, -1, CSM_STATE_DISCONNECTED, LOOP,
     true},
    // Proxy sessions.
    {CSM_STATE_PROXY_SLAVE_BIND, LOOP, CSM_EVENT_SLAVE_IS_BOUND, -1, CSM_STATE_BOUND, LOOP, true},
    {CSM_STATE_PROXY_SLAVE_BINDING, LOOP, CSM_EVENT_SLAVE_IS_BOUND, -1, CSM_STATE_BOUND, LOOP,
     true},
    {CSM_STATE_ACTIVE, LOOP, CSM_EVENT_SLAVE_IS_BOUND, -1, CSM_STATE_ACTIVE, LOOP, false},
    // Events without an effect.
    {CSM_STATE_ACTIVE, LOOP, CSM_EVENT_NONE, -1, CSM_STATE_ACTIVE, LOOP, false},
    {CSM_STATE_ACTIVE, LOOP, CSM_EVENT_TIMEOUT_ETC, -1, CSM_STATE_ACTIVE, LOOP, false},
    {CSM_STATE_ACTIVE, LOOP, CSM_EVENT_GOT_FAILED_RESPONSE, -1, CSM_STATE_ACTIVE, LOOP, false},
};

TEST(CsmEvents, TableOfStatesAndEvents) {
    kuvtest::TestDir dir;
    for (const Row &row : kRows) {
        Machine m;
        ASSERT_NE(m.csm, nullptr);
        m.csm->state = row.state;
        m.csm->flags = row.flags;
        int status = row.status;
        EXPECT_EQ(csm_handle_event(m.csm, row.event, row.status >= 0 ? &status : nullptr), 1);
        SCOPED_TRACE(std::string(csm_state_name(row.state)) + " + " + csm_event_name(row.event));
        EXPECT_EQ(m.csm->state, row.next);
        EXPECT_EQ(m.csm->flags, row.next_flags);
        EXPECT_EQ(m.woken() > 0, row.wake);
    }
}

TEST(CsmEvents, ConnectedSetsTheConnectedThreadState) {
    Machine m;
    m.csm->state = CSM_STATE_CONNECTING;
    csm_handle_event(m.csm, CSM_EVENT_CONNECTED, nullptr);
    EXPECT_EQ(m.csm->threadstate, ZOTTHREADSTATE_CONNECTED);
}

TEST(CsmEvents, WithoutTheEventLoopTheConditionVariableWakesTheThread) {
    Machine m;
    m.csm->state = CSM_STATE_IDLE;
    // A waiter on the condition variable is signalled instead of the pipe being written.
    zotcond_lock(m.cond);
    std::thread feeder([&] {
        zotcond_lock(m.cond);  // only once the waiter below has released it
        zotcond_unlock(m.cond);
        csm_handle_event(m.csm, CSM_EVENT_OK_TO_CONNECT, nullptr);
    });
    int rc = zotcond_wait(m.cond, 5000);
    zotcond_unlock(m.cond);
    feeder.join();
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(m.woken(), 0);
    EXPECT_EQ(m.csm->state, CSM_STATE_CONNECTING);
}

TEST(CsmEvents, NoMachineLeavesTheWakeToTheCaller) {
    EXPECT_EQ(csm_handle_event(nullptr, CSM_EVENT_ENTRY_IN_QUEUE, nullptr), 0);
}

// A session cut (UNBIND) before its connect was made: the step gives the connect up and the
// machine is idle again at once, with no unbind to send and no close five seconds later.
class CsmStep : public kuvtest::EngineTest {};

TEST_F(CsmStep, UnbindWhileConnectingGivesTheConnectUpAtOnce) {
    connector_t *c = make("out");
    c->instances = 1;
    connectorchild_t *cc = child(c);
    Stepping m(cc);
    csm_t *csm = m.csm;
    connectorthread_t *ct = m.ct;
    csm->state = CSM_STATE_CONNECTING;
    csm_handle_event(csm, CSM_EVENT_UNBIND, nullptr);
    csm_run(csm, ct);
    EXPECT_EQ(csm->state, CSM_STATE_IDLE);
    EXPECT_EQ(csm->disconnect_after, 0);
    EXPECT_FALSE(csm->flags & CSM_FLAG_UNBIND);
    EXPECT_FALSE(log.contains("connector_connect2"));
    EXPECT_FALSE(cc_getflags(cc) & CC_FLAG_CLOSING);
}

// A connect given up on request (the refresh's and the administrator's UNBIND) while the
// machine holds the entry that asked for it: the entry is back on the queue unfailed, and
// the connector is not held for its retry time.
TEST_F(CsmStep, UnbindWhileConnectingHandsTheEntryBackWithoutHoldingTheConnector) {
    connector_t *c = make("out");
    c->instances = 1;
    c->retrytime = 600;
    connectorchild_t *cc = child(c);
    Stepping m(cc);
    csm_t *csm = m.csm;
    connectorthread_t *ct = m.ct;
    QE *qe = qe_create();
    qe_option_replace(qe, QRP_KEY_ID, "61");
    qe_option_replace(qe, QRP_KEY_DESTADDR, "123");
    csm->qe = qe;
    csm->state = CSM_STATE_CONNECTING;
    csm_handle_event(csm, CSM_EVENT_UNBIND, nullptr);
    csm_run(csm, ct);
    EXPECT_EQ(csm->qe, nullptr);
    EXPECT_EQ(queued(c), 1);
    QE *back = peek(c);
    ASSERT_NE(back, nullptr);
    EXPECT_STREQ(qe_id_s(back), "61");
    EXPECT_EQ(back->tries, 0);
    EXPECT_EQ(cc->failedconnects, 0);
    EXPECT_EQ(c->holduntil.tv_sec, 0);
}

// A partner whose pairing ended while it was connecting (its client gone) waits for no bind:
// connected, it ends the session and is idle again, free for the next pairing.
TEST_F(CsmStep, PartnerConnectedAfterItsPairingEndedEndsTheSession) {
    connector_t *c = make("out");
    c->instances = 1;
    connectorchild_t *cc = child(c);
    Stepping m(cc);
    csm_t *csm = m.csm;
    connectorthread_t *ct = m.ct;
    csm->state = CSM_STATE_PROXY_BEFORE_BIND;
    csm->flags = CSM_FLAG_PROXY;
    csm_handle_event(csm, CSM_EVENT_ALL_PROXIES_GONE, nullptr);
    csm_run(csm, ct);
    EXPECT_EQ(csm->state, CSM_STATE_DISCONNECTED);
    csm_run(csm, ct);
    EXPECT_EQ(csm->state, CSM_STATE_IDLE);
    EXPECT_FALSE(csm->flags & CSM_FLAG_ALL_PROXIES_GONE);
    EXPECT_EQ(cc_getstate(cc), ZOTTHREADSTATE_IDLE);
}

// Told to terminate, a machine in any state of a pairing leaves it at its next step and has
// ended within a few steps more, with no partner to wait for (one bound at its peer waits
// only for the answer to its unbind).
TEST_F(CsmStep, TerminateEndsEveryStateOfAPairing) {
    const struct {
        csm_state_t state, next;
    } rows[] = {
        {CSM_STATE_GET_PROXY_IN, CSM_STATE_DISCONNECTED},
        {CSM_STATE_PROXY_SLAVE_BIND, CSM_STATE_STOP_PROXY},
        {CSM_STATE_PROXY_SLAVE_BINDING, CSM_STATE_STOP_PROXY},
        {CSM_STATE_PROXY_BEFORE_BIND, CSM_STATE_DISCONNECTED},
        {CSM_STATE_PROXY_BIND_OUT, CSM_STATE_DISCONNECTED},
        {CSM_STATE_PROXY_BIND_SENT, CSM_STATE_DISCONNECTED},
        {CSM_STATE_PROXY_SLAVE_BOUND, CSM_STATE_CLOSING_OUT},
        {CSM_STATE_STOP_PROXY, CSM_STATE_DISCONNECTED},
    };
    connector_t *c = make("out");
    c->instances = 1;
    connectorchild_t *cc = child(c);
    for (const auto &row : rows) {
        SCOPED_TRACE(csm_state_name(row.state));
        Stepping m(cc);
        csm_t *csm = m.csm;
        connectorthread_t *ct = m.ct;
        csm->state = row.state;
        csm->flags = CSM_FLAG_PROXY;
        csm_handle_event(csm, CSM_EVENT_TERMINATE, nullptr);
        EXPECT_EQ(csm_run(csm, ct), 1);
        EXPECT_EQ(csm->state, row.next);
        if (row.next == CSM_STATE_CLOSING_OUT) {
            // Bound at its peer: it unbinds, and ends with the peer's answer.
            EXPECT_EQ(csm_run(csm, ct), 1);
            EXPECT_EQ(csm->state, CSM_STATE_UNBIND_SENT);
            csm_handle_event(csm, CSM_EVENT_GOT_UNBIND_RESPONSE, nullptr);
        }
        int steps = 0;
        while (steps < 5 && csm_run(csm, ct) != 0) steps++;
        EXPECT_EQ(csm->state, CSM_STATE_TERMINATED);
        EXPECT_LT(steps, 5);
    }
}

// One step of each state that needs no peer: the state it leaves the machine in and the flags
// it leaves. An idle machine forgets every flag of the session before but a terminate
// request; a bound session closes on its partners' end, a drop, or (outgoing, not paired) a
// close asked of its instance, and a pairing's session on its partner's close instead.
TEST_F(CsmStep, EachStateStepsToItsNext) {
    constexpr int P = CSM_FLAG_PROXY;
    constexpr int GONE = CSM_FLAG_ALL_PROXIES_GONE;
    constexpr int SESSION = CSM_FLAG_PROXY_CAN_BIND | CSM_FLAG_BIND_RESPONSE_SENT | GONE |
                            CSM_FLAG_UNBIND | CSM_FLAG_ADD_SESSION | CSM_FLAG_SESSION_OK | P;
    const struct {
        csm_state_t state;
        int flags;
        bool incoming;
        bool persistent;  // a static instance, kept connected
        int ccflags;      // raised on the instance
        int proxyflags;   // raised on the instance's pairing
        csm_state_t next;
        int next_flags;
    } rows[] = {
        {CSM_STATE_IDLE, SESSION, true, false, 0, 0, CSM_STATE_LISTENING, 0},
        {CSM_STATE_IDLE, SESSION, false, true, 0, 0, CSM_STATE_CONNECTING, 0},
        {CSM_STATE_LISTENING, 0, true, false, 0, 0, CSM_STATE_LISTENING, 0},
        {CSM_STATE_FAILED, 0, false, false, 0, 0, CSM_STATE_IDLE, 0},
        {CSM_STATE_CONNECTED_OUT, 0, false, false, 0, 0, CSM_STATE_BIND_OUT, LOOP},
        // The driver's login fails on an instance with no connection.
        {CSM_STATE_BIND_OUT, 0, false, false, 0, 0, CSM_STATE_DISCONNECTED, 0},
        {CSM_STATE_BIND_SENT, 0, false, false, 0, 0, CSM_STATE_BIND_SENT, 0},
        {CSM_STATE_SET_BOUND, 0, false, false, 0, 0, CSM_STATE_ACTIVE, 0},
        {CSM_STATE_CONNECTED_IN, 0, true, false, 0, 0, CSM_STATE_CONNECTED_IN, 0},
        {CSM_STATE_CONNECTED_IN, GONE, true, false, 0, 0, CSM_STATE_DISCONNECTED, 0},
        {CSM_STATE_BOUND, 0, true, false, 0, 0, CSM_STATE_BOUND, 0},
        {CSM_STATE_BOUND, CSM_FLAG_BIND_RESPONSE_SENT, true, false, 0, 0, CSM_STATE_SET_BOUND, 0},
        {CSM_STATE_BOUND, P | CSM_FLAG_BIND_RESPONSE_SENT, true, false, 0, 0,
         CSM_STATE_BOUND_SEND_REPLY, P},
        {CSM_STATE_BOUND_SEND_REPLY, 0, true, false, 0, 0, CSM_STATE_SET_BOUND, 0},
        {CSM_STATE_ACTIVE, GONE, false, false, 0, 0, CSM_STATE_CLOSING_OUT, 0},
        {CSM_STATE_ACTIVE, 0, false, false, CC_FLAG_BOUNCE, 0, CSM_STATE_CLOSING_OUT, 0},
        {CSM_STATE_ACTIVE, 0, false, false, CC_FLAG_DROP, 0, CSM_STATE_CLOSING_OUT, 0},
        {CSM_STATE_ACTIVE, 0, true, false, CC_FLAG_DROP, 0, CSM_STATE_CLOSING_OUT, 0},
        {CSM_STATE_ACTIVE, 0, true, false, CC_FLAG_BOUNCE, 0, CSM_STATE_ACTIVE, 0},
        {CSM_STATE_ACTIVE, P, false, false, CC_FLAG_BOUNCE, 0, CSM_STATE_ACTIVE, P},
        {CSM_STATE_ACTIVE, P, false, false, 0, PROXY_FLAG_CLOSING, CSM_STATE_CLOSING_OUT, P},
        {CSM_STATE_SEND_PDUS, 0, false, false, 0, 0, CSM_STATE_ACTIVE, 0},
        {CSM_STATE_CLOSING_OUT, 0, false, false, CC_FLAG_DROP, 0, CSM_STATE_DISCONNECTED, 0},
        {CSM_STATE_CLOSING_OUT, 0, false, false, 0, 0, CSM_STATE_UNBIND_SENT, 0},
        {CSM_STATE_DISCONNECTED, CSM_FLAG_SESSION_OK, true, false, 0, 0, CSM_STATE_IDLE, 0},
        // No partner to pair the client with.
        {CSM_STATE_GET_PROXY_IN, P, true, false, 0, 0, CSM_STATE_STOP_PROXY, P},
        {CSM_STATE_PROXY_SLAVE_BIND, P, true, false, 0, 0, CSM_STATE_PROXY_SLAVE_BINDING, P},
        {CSM_STATE_PROXY_SLAVE_BINDING, P, true, false, 0, 0, CSM_STATE_PROXY_SLAVE_BINDING, P},
        {CSM_STATE_PROXY_SLAVE_BINDING, P | GONE, true, false, 0, 0, CSM_STATE_DISCONNECTED, P},
        {CSM_STATE_PROXY_BEFORE_BIND, P, false, false, 0, 0, CSM_STATE_PROXY_BEFORE_BIND, P},
        {CSM_STATE_PROXY_BEFORE_BIND, P | CSM_FLAG_PROXY_CAN_BIND, false, false, 0, 0,
         CSM_STATE_PROXY_BIND_OUT, P | CSM_FLAG_PROXY_CAN_BIND},
        {CSM_STATE_PROXY_SLAVE_BOUND, P, false, false, 0, 0, CSM_STATE_SET_BOUND, P},
        {CSM_STATE_STOP_PROXY, P, true, false, 0, 0, CSM_STATE_DISCONNECTED, P},
    };
    int n = 0;
    for (const auto &row : rows) {
        std::string name = "c" + std::to_string(n++);
        SCOPED_TRACE(name + " " + csm_state_name(row.state));
        connector_t *c =
            make(name.c_str(), row.incoming ? CONNECTOR_TYPE_INCOMING : CONNECTOR_TYPE_OUTGOING);
        c->instances = 1;
        if (row.persistent) {
            c->persistent_instances = 1;
            connector_setflags(c, CONNECTOR_FLAGS1, CONNECTOR_FLAG_STATIC);
        }
        connectorchild_t *cc = child(c);
        Stepping m(cc);
        csm_t *csm = m.csm;
        if (row.ccflags) cc_setflags(cc, row.ccflags);
        if (row.proxyflags) cc_setproxyflag(cc, row.proxyflags);
        csm->state = row.state;
        csm->flags = row.flags;
        EXPECT_EQ(csm_run(csm, m.ct), 1);
        EXPECT_EQ(csm->state, row.next);
        EXPECT_EQ(csm->flags, row.next_flags);
    }
}

// Whether a step of a session with its event loop sleeps in that loop: a bound session and one
// waiting for its peer's answer to its unbind do; a step with work to follow at once does not
// (its next state's step comes straight after), nor one that has just been told to unbind.
TEST_F(CsmStep, StepsSleepInTheEventLoopOnlyWhenNothingFollows) {
    const struct {
        csm_state_t state;
        int flags;
        bool loops;
    } rows[] = {
        {CSM_STATE_ACTIVE, LOOP, true},
        {CSM_STATE_ACTIVE, LOOP | CSM_FLAG_UNBIND, false},
        {CSM_STATE_SEND_PDUS, LOOP, false},
        {CSM_STATE_UNBIND_SENT, LOOP, true},
        {CSM_STATE_SET_BOUND, LOOP, false},
        {CSM_STATE_BIND_SENT, LOOP, true},
        {CSM_STATE_PROXY_SLAVE_BINDING, LOOP | CSM_FLAG_PROXY, true},
        {CSM_STATE_PROXY_SLAVE_BOUND, LOOP | CSM_FLAG_PROXY, false},
    };
    connector_t *c = make("out");
    c->instances = 1;
    connectorchild_t *cc = child(c);
    for (const auto &row : rows) {
        SCOPED_TRACE(csm_state_name(row.state));
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        cc_new_connection(cc, sv[0]);
        {
            Stepping m(cc);
            csm_t *csm = m.csm;
            csm->state = row.state;
            csm->flags = row.flags;
            // A wake-up already waiting: a loop, once entered, ends at once.
            ASSERT_EQ(write(csm->selfpipe[1], "x", 1), 1);
            log.clear();
            EXPECT_EQ(csm_run(csm, m.ct), 1);
            EXPECT_EQ(log.contains("run event loop"), row.loops);
        }
        connector_disconnect(cc);
        close(sv[1]);
    }
}

TEST(CsmNames, StatesEventsAndFlags) {
    EXPECT_STREQ(csm_state_name(CSM_STATE_WINDOW_FULL), "CSM_STATE_WINDOW_FULL");
    EXPECT_STREQ(csm_state_name(55), "unknown");
    EXPECT_STREQ(csm_event_name(CSM_EVENT_CAN_RECEIVE), "CSM_EVENT_CAN_RECEIVE");
    EXPECT_STREQ(csm_event_name(22), "unknown");
    vbuf_t b;
    vbuf_init0(&b);
    EXPECT_STREQ(csm_flag_name(0, &b), "-");
    EXPECT_STREQ(
        csm_flag_name(CSM_FLAG_TERMINATE | CSM_FLAG_RUN_EVENT_LOOP | CSM_FLAG_SESSION_OK, &b),
        "TERMINATE | RUN_EVENT_LOOP | SESSION_OK");
    vbuf_freeptr(&b);
}

}  // namespace
