// The session state machine. Every other thread feeds events (csm_handle_event) and wakes
// the instance thread through the self-pipe while it sleeps in the event loop, or through
// the condition variable otherwise; the instance thread alone steps the machine (csm_run),
// reads the socket from the read event and writes it.
#include "connectors/csm.h"

#include <errno.h>
#include <event2/event.h>
#include <event2/thread.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <mutex>

#include "connectors/connector-complete.h"
#include "connectors/connector-log.h"
#include "connectors/connector-logline.h"
#include "connectors/connector-refresh.h"
#include "connectors/connector-send.h"
#include "connectors/connector-session.h"
#include "connectors/connector-threads.h"
#include "connectors/connector-window.h"
#include "connectors/connector.h"
#include "connectors/connectorqueue.h"
#include "connectors/connectorstate.h"
#include "connectors/proxy.h"
#include "foundation/io.h"
#include "foundation/log.h"
#include "foundation/memory.h"
#include "foundation/pool.h"
#include "foundation/url.h"
#include "foundation/util.h"
#include "messages/queue.h"

#ifndef QRP_SMSCOP_SEND
#define QRP_SMSCOP_SEND 1
#endif

namespace {

constexpr const char *FLAG_NAMES[] = {
    "TERMINATE",      "PROXY",  "PROXY_CAN_BIND", "BIND_RESPONSE_SENT", "ALL_PROXIES_GONE",
    "RUN_EVENT_LOOP", "UNBIND", "ADD_SESSION",    "SESSION_OK"};

std::once_flag libevent_once;

void libevent_log(int severity, const char *msg) {
    (void)severity;
    xlog(XLOG_DEBUG2, "%s: libevent error: %s\n", __func__, msg ? msg : "");
}

// A machine logs through its instance; a machine not yet attached logs generally.
connectorchild_t *owner(csm_t *csm) {
    return csm ? csm->cc : nullptr;
}

void selfpipe_read(evutil_socket_t fd, short, void *arg) {
    auto *csm = static_cast<csm_t *>(arg);
    CLOG(owner(csm), XLOG_DEBUG2, "%s: breaking the loop with csm at %p\n", __func__,
         static_cast<void *>(csm));
    char buf[1024];
    while (read(fd, buf, sizeof buf) > 0) {
    }
    event_base_loopbreak(csm->event_base);
}

void timer_fired(evutil_socket_t, short, void *arg) {
    event_base_loopbreak(static_cast<csm_t *>(arg)->event_base);
}

// Wakes the instance thread: the self-pipe while it sleeps in the event loop, else the
// condition variable. The caller holds the condition lock.
void wake_locked(csm_t *csm) KUV_REQUIRES(csm->cond) {
    if (csm->flags & CSM_FLAG_RUN_EVENT_LOOP) {
        ssize_t n = write(csm->selfpipe[1], "x", 1);
        (void)n;
    } else {
        zotcond_signal_locked(csm->cond);
    }
}

bool above(csm_state_t s, csm_state_t floor) {
    return int(s) > int(floor);
}

// What a step decided to do after releasing the condition lock, in the order performed.
struct actions_t {
    bool check_alive = false;  // a bound outgoing session's keep-alive and time-out come first
    bool add_session = false;
    bool fetch = false;
    bool loop = false;
    bool connect = false;
    bool listen = false;
    bool login = false;  // the driver writes the bind
    bool replies = false;
    bool send_qe = false;
    bool expired = false;
    bool send_all = false;
    bool unbind = false;
    bool disconnect = false;
    bool getproxy = false;
    bool notify = false;
    QE *qe = nullptr;       // the entry at hand to send
    QE *release = nullptr;  // the held entry to fail
    bool retry = false;     // release goes to the retry step instead (its connect failed)
    QE *requeue = nullptr;  // the held entry to hand back unfailed
    csm_event_t proxy_event = CSM_EVENT_NONE;
};

bool buffered(connectorchild_t *cc) {
    KUVSocket *fb = fd_fb_get(cc->FD);
    bool held = fb && fb->rinx < fb->n;
    fd_fb_release(fb);
    return held;
}

struct read_arg_t {
    csm_t *csm;
    connectorthread_t *ct;
};

// Reads the operations waiting on the socket: the first read may wait a tenth of a second,
// the following ones take only what is already there.
void csm_do_read(csm_t *csm, connectorthread_t *ct) {
    connectorchild_t *cc = ct->cc;
    connector_t *c = cc->connector;
    for (int first = 1; first >= 0; first = 0) {
        for (;;) {
            connector_checkrefresh(cc, 1);
            csm_state_t state;
            int flags;
            {
                zotcond_guard_t g(csm->cond);
                state = csm->state;
                flags = csm->flags;
            }
            vbuf_t fb;
            vbuf_init0(&fb);
            CLOG(cc, XLOG_DEBUG2, "%s: %s csm at %p in state %d (%s) has flags 0x%02x (%s)\n",
                 __func__, ccname(cc), static_cast<void *>(csm), int(state), csm_state_name(state),
                 flags, csm_flag_name(flags, &fb));
            vbuf_freeptr(&fb);
            if (state == CSM_STATE_DISCONNECTED || !c->func_readoperation) return;
            // Bytes the connection object already holds raise no read event, so they are
            // read now, with the time the rest of their operation may need.
            deadline_t deadline;
            deadline_init(first || buffered(cc) ? 1 : 0, &deadline);
            first = 0;
            int rc = c->func_readoperation(ct, &deadline);
            if (rc == -1) return;
            if (rc == 0) {
                connector_readok(cc);
            } else if (rc == -2) {
                csm_handle_event(csm, CSM_EVENT_READ_FATAL, nullptr);
                return;
            }
        }
    }
}

void csm_read_data(evutil_socket_t fd, short what, void *arg) {
    auto *ra = static_cast<read_arg_t *>(arg);
    CLOG(ra->ct->cc, XLOG_DEBUG2, "%s: %s enter with mask 0x%02x for fd %d\n", __func__,
         ccname(ra->ct->cc), int(what), int(fd));
    if (what & EV_READ) csm_do_read(ra->csm, ra->ct);
}

void free_read_event(csm_t *csm) {
    if (!csm->read_event) return;
    auto *ra = static_cast<read_arg_t *>(event_get_callback_arg(csm->read_event));
    event_free(csm->read_event);
    csm->read_event = nullptr;
    zot_free(ra);
}

// Connects an outgoing session; 0 on success, -1 on failure (the held entry then goes to
// the retry step). The login is the machine's own step, so it is not made here.
int csm_connect(csm_t *csm, connectorthread_t *ct) {
    connectorchild_t *cc = ct->cc;
    connector_t *c = cc->connector;
    cc->lastop = get_timing_secs(nullptr);
    cc->nopssentsession = 0;
    cc_register_instance(cc);
    QE *held;
    {
        zotcond_guard_t g(csm->cond);
        held = csm->qe;
        csm->qe = nullptr;
    }
    // While connecting the held entry is the connect trigger, as for the turn loops.
    QE *old = cc_swap_qe(cc, held);
    if (old) connector_clearcurrent(cc, old);
    url_t *url = c->full_url;
    const char *host = url && vbuf_length(&url->host) > 0 ? vbuf_notnull(&url->host) : nullptr;
    vbuf_t outhost, outport, tlsversion;
    vbuf_init0(&outhost);
    vbuf_init0(&outport);
    vbuf_init0(&tlsversion);
    int rc = 0;
    int fd = ct_make_connection(ct, url, &outhost, &outport, 0);
    if (fd < 0) {
        cc_unregister_instance(cc);
        rc = -1;
    } else {
        cc_new_connection(cc, fd);
        if (!cc_start_ssl(cc, url, host, nullptr, &tlsversion, 0)) {
            rc = -1;
        } else {
            connector_logpdu_connection(
                cc, CONNECTOR_EVENT_CONNECT, 0, 0,
                vbuf_length(&outhost) ? vbuf_notnull(&outhost) : host, nullptr,
                vbuf_length(&outport) ? vbuf_notnull(&outport) : nullptr,
                vbuf_length(&tlsversion) ? vbuf_notnull(&tlsversion) : nullptr);
            if (c->waitdelay > 0) xpause(c->waitdelay * 100);
        }
    }
    vbuf_freeptr(&outhost);
    vbuf_freeptr(&outport);
    vbuf_freeptr(&tlsversion);
    QE *back = cc_swap_qe(cc, nullptr);
    if (rc != 0) {
        if (back)
            connector_retry_or_terminate(cc, back, QRP_SMSCOP_SEND, CONNECTOR_EVENT_CONNECT, 0, 1,
                                         nullptr);
        return -1;
    }
    cc_setstate(cc, ZOTTHREADSTATE_CONNECTED);
    zotcond_guard_t g(csm->cond);
    csm->qe = back;
    return 0;
}

}  // namespace

extern "C" {

const char *csm_state_name(int state) {
    switch (state) {
        case CSM_STATE_IDLE:
            return "CSM_STATE_IDLE";
        case CSM_STATE_LISTENING:
            return "CSM_STATE_LISTENING";
        case CSM_STATE_FAILED:
            return "CSM_STATE_FAILED";
        case CSM_STATE_ERROR:
            return "CSM_STATE_ERROR";
        case CSM_STATE_CONNECTING:
            return "CSM_STATE_CONNECTING";
        case CSM_STATE_CONNECTED_OUT:
            return "CSM_STATE_CONNECTED_OUT";
        case CSM_STATE_BIND_OUT:
            return "CSM_STATE_BIND_OUT";
        case CSM_STATE_BIND_SENT:
            return "CSM_STATE_BIND_SENT";
        case CSM_STATE_SET_BOUND:
            return "CSM_STATE_SET_BOUND";
        case CSM_STATE_CONNECTED_IN:
            return "CSM_STATE_CONNECTED_IN";
        case CSM_STATE_BOUND:
            return "CSM_STATE_BOUND";
        case CSM_STATE_BOUND_SEND_REPLY:
            return "CSM_STATE_BOUND_SEND_REPLY";
        case CSM_STATE_ACTIVE:
            return "CSM_STATE_ACTIVE";
        case CSM_STATE_SEND_PDUS:
            return "CSM_STATE_SEND_PDUS";
        case CSM_STATE_WINDOW_FULL:
            return "CSM_STATE_WINDOW_FULL";
        case CSM_STATE_CLOSING_OUT:
            return "CSM_STATE_CLOSING_OUT";
        case CSM_STATE_UNBIND_SENT:
            return "CSM_STATE_UNBIND_SENT";
        case CSM_STATE_DISCONNECTED:
            return "CSM_STATE_DISCONNECTED";
        case CSM_STATE_GET_PROXY_IN:
            return "CSM_STATE_GET_PROXY_IN";
        case CSM_STATE_PROXY_SLAVE_BIND:
            return "CSM_STATE_PROXY_SLAVE_BIND";
        case CSM_STATE_PROXY_SLAVE_BINDING:
            return "CSM_STATE_PROXY_SLAVE_BINDING";
        case CSM_STATE_PROXY_BEFORE_BIND:
            return "CSM_STATE_PROXY_BEFORE_BIND";
        case CSM_STATE_PROXY_BIND_OUT:
            return "CSM_STATE_PROXY_BIND_OUT";
        case CSM_STATE_PROXY_BIND_SENT:
            return "CSM_STATE_PROXY_BIND_SENT";
        case CSM_STATE_PROXY_SLAVE_BOUND:
            return "CSM_STATE_PROXY_SLAVE_BOUND";
        case CSM_STATE_STOP_PROXY:
            return "CSM_STATE_STOP_PROXY";
        case CSM_STATE_TERMINATED:
            return "CSM_STATE_TERMINATED";
        default:
            return "unknown";
    }
}

const char *csm_event_name(int event) {
    static const char *const names[] = {"CSM_EVENT_NONE",
                                        "CSM_EVENT_ENTRY_IN_QUEUE",
                                        "CSM_EVENT_CONNECTED",
                                        "CSM_EVENT_GOT_BIND_REQUEST",
                                        "CSM_EVENT_GOT_BIND_RESPONSE",
                                        "CSM_EVENT_BIND_RESPONSE_SENT",
                                        "CSM_EVENT_GOT_MSG_RESPONSE",
                                        "CSM_EVENT_TIMEOUT_ETC",
                                        "CSM_EVENT_GOT_UNBIND_REQUEST",
                                        "CSM_EVENT_GOT_UNBIND_RESPONSE",
                                        "CSM_EVENT_READ_FATAL",
                                        "CSM_EVENT_GOT_FAILED_RESPONSE",
                                        "CSM_EVENT_BIND",
                                        "CSM_EVENT_UNBIND",
                                        "CSM_EVENT_UNBIND_SENT",
                                        "CSM_EVENT_OK_TO_CONNECT",
                                        "CSM_EVENT_SLAVE_IS_BOUND",
                                        "CSM_EVENT_ALL_PROXIES_GONE",
                                        "CSM_EVENT_DATA_TO_SEND",
                                        "CSM_EVENT_WINDOW_IS_FULL",
                                        "CSM_EVENT_TERMINATE",
                                        "CSM_EVENT_CAN_RECEIVE"};
    if (event < 0 || event >= int(sizeof names / sizeof names[0])) return "unknown";
    return names[event];
}

const char *csm_flag_name(int flags, vbuf_t *buf) {
    vbuf_init(buf);
    for (int i = 0; i < int(sizeof FLAG_NAMES / sizeof FLAG_NAMES[0]); i++) {
        if (!(flags & (1 << i))) continue;
        if (buf->len > 0) vbuf_append(buf, " | ");
        vbuf_append(buf, FLAG_NAMES[i]);
    }
    if (buf->len == 0) vbuf_append(buf, "-");
    return vbuf_notnull(buf);
}

csm_t *csm_create(zotcond_t *cond) {
    auto *csm = static_cast<csm_t *>(zot_calloc(1, sizeof(csm_t)));
    csm->threadstate = ZOTTHREADSTATE_IDLE;
    csm->state = CSM_STATE_IDLE;
    csm->cond = cond;
    vbuf_init0(&csm->flagbuf);
    if (pipe(csm->selfpipe) != 0) {
        xlog(XLOG_ERROR,
             "%s: Too many connectors or instances defined, please increase 'ulimit -n'\n",
             __func__);
        vbuf_freeptr(&csm->flagbuf);
        zot_free(csm);
        return nullptr;
    }
    std::call_once(libevent_once, [] {
        event_set_log_callback(libevent_log);
        evthread_use_pthreads();
    });
    csm->event_base = event_base_new();
    fcntl(csm->selfpipe[0], F_SETFL, fcntl(csm->selfpipe[0], F_GETFL) | O_NONBLOCK);
    // A full pipe already wakes the loop; a writer must never block on it.
    fcntl(csm->selfpipe[1], F_SETFL, fcntl(csm->selfpipe[1], F_GETFL) | O_NONBLOCK);
    fcntl(csm->selfpipe[0], F_SETFD, FD_CLOEXEC);
    fcntl(csm->selfpipe[1], F_SETFD, FD_CLOEXEC);
    if (csm->event_base) {
        csm->selfpipe_event =
            event_new(csm->event_base, csm->selfpipe[0], EV_READ | EV_PERSIST, selfpipe_read, csm);
        if (csm->selfpipe_event) event_add(csm->selfpipe_event, nullptr);
    }
    return csm;
}

void csm_free(csm_t *csm) {
    if (!csm) return;
    free_read_event(csm);
    if (csm->selfpipe_event) event_free(csm->selfpipe_event);
    if (csm->event_base) event_base_free(csm->event_base);
    close(csm->selfpipe[0]);
    close(csm->selfpipe[1]);
    vbuf_freeptr(&csm->flagbuf);
    zot_free(csm);
}

int csm_handle_event(csm_t *csm, csm_event_t event, void *arg) {
    if (!csm) return 0;
    zotcond_guard_t g(csm->cond);
    connectorchild_t *cc = owner(csm);
    const char *fl = csm_flag_name(csm->flags, &csm->flagbuf);
    if (arg)
        CLOG(cc, XLOG_DEBUG,
             "%s: csm at %p in state %d (%s) with flags 0x%02x (%s) got event %d (%s) and arg at "
             "%p\n",
             __func__, static_cast<void *>(csm), int(csm->state), csm_state_name(csm->state),
             csm->flags, fl, int(event), csm_event_name(event), arg);
    else
        CLOG(cc, XLOG_DEBUG,
             "%s: csm at %p in state %d (%s) with flags 0x%02x (%s) got event %d (%s) \n", __func__,
             static_cast<void *>(csm), int(csm->state), csm_state_name(csm->state), csm->flags, fl,
             int(event), csm_event_name(event));
    csm_state_t s = csm->state;
    bool wake = false;
    switch (event) {
        case CSM_EVENT_BIND_RESPONSE_SENT:
            csm->flags |= CSM_FLAG_BIND_RESPONSE_SENT;
            wake = true;
            break;
        case CSM_EVENT_GOT_UNBIND_REQUEST:
            csm->state = CSM_STATE_DISCONNECTED;
            wake = true;
            break;
        case CSM_EVENT_READ_FATAL:
            if (s == CSM_STATE_CONNECTING)
                csm->state = CSM_STATE_FAILED;
            else if (s == CSM_STATE_BIND_OUT || s == CSM_STATE_BIND_SENT ||
                     s == CSM_STATE_SET_BOUND)
                csm->state = CSM_STATE_DISCONNECTED;
            else if (s != CSM_STATE_DISCONNECTED)
                csm->state =
                    (csm->flags & CSM_FLAG_PROXY) ? CSM_STATE_STOP_PROXY : CSM_STATE_DISCONNECTED;
            wake = true;
            break;
        case CSM_EVENT_BIND:
            csm->flags |= CSM_FLAG_PROXY_CAN_BIND;
            wake = true;
            break;
        case CSM_EVENT_UNBIND:
            csm->flags |= CSM_FLAG_UNBIND;
            wake = true;
            break;
        case CSM_EVENT_TERMINATE:
            csm->flags |= CSM_FLAG_TERMINATE;
            wake = true;
            break;
        case CSM_EVENT_ALL_PROXIES_GONE:
            if (above(s, CSM_STATE_LISTENING)) csm->flags |= CSM_FLAG_ALL_PROXIES_GONE;
            break;
        case CSM_EVENT_DATA_TO_SEND:
            if (s == CSM_STATE_IDLE) {
                wake = true;
            } else if (s == CSM_STATE_ACTIVE) {
                csm->state = CSM_STATE_SEND_PDUS;
                wake = true;
            }
            break;
        case CSM_EVENT_WINDOW_IS_FULL:
            if (s == CSM_STATE_ACTIVE || s == CSM_STATE_SEND_PDUS)
                csm->state = CSM_STATE_WINDOW_FULL;
            break;
        case CSM_EVENT_ENTRY_IN_QUEUE:
            wake = s == CSM_STATE_IDLE || s == CSM_STATE_BOUND || s == CSM_STATE_ACTIVE;
            break;
        case CSM_EVENT_OK_TO_CONNECT:
            if (s == CSM_STATE_IDLE) {
                // A session started here skips the idle step, which forgets what was asked of
                // the last one: an unbind or the end of its partners that came after that one
                // had ended would end this one right after its bind. Where the thread sleeps
                // (the event loop) is no request and stays, for the wake below.
                csm->flags &= CSM_FLAGS_KEPT_ON_CONNECT;
                csm->state = CSM_STATE_CONNECTING;
                wake = true;
            }
            break;
        case CSM_EVENT_CONNECTED:
            if (s == CSM_STATE_CONNECTING) {
                csm->state = CSM_STATE_CONNECTED_OUT;
                csm->threadstate = ZOTTHREADSTATE_CONNECTED;
            } else if (s == CSM_STATE_GET_PROXY_IN) {
                csm->state = CSM_STATE_CONNECTED_IN;
            }
            break;
        case CSM_EVENT_GOT_BIND_RESPONSE:
            if (s == CSM_STATE_BIND_SENT) {
                int status = arg ? *static_cast<int *>(arg) : 0;
                csm->state = status != 0 ? CSM_STATE_DISCONNECTED : CSM_STATE_SET_BOUND;
                wake = true;
            } else if (s == CSM_STATE_CONNECTED_IN) {
                csm->state = CSM_STATE_DISCONNECTED;
                wake = true;
            } else if (s == CSM_STATE_PROXY_BIND_SENT) {
                csm->state = CSM_STATE_PROXY_SLAVE_BOUND;
                wake = true;
            }
            break;
        case CSM_EVENT_GOT_BIND_REQUEST:
            if (s == CSM_STATE_CONNECTED_IN) {
                csm->state =
                    (csm->flags & CSM_FLAG_PROXY) ? CSM_STATE_PROXY_SLAVE_BIND : CSM_STATE_BOUND;
                wake = true;
            }
            break;
        case CSM_EVENT_CAN_RECEIVE:
            if (s == CSM_STATE_CONNECTED_IN) csm->flags |= CSM_FLAG_ADD_SESSION;
            break;
        case CSM_EVENT_GOT_MSG_RESPONSE:
            if (s == CSM_STATE_ACTIVE || s == CSM_STATE_SEND_PDUS) {
                wake = true;
            } else if (s == CSM_STATE_WINDOW_FULL) {
                csm->state = CSM_STATE_SEND_PDUS;
                wake = true;
            }
            break;
        case CSM_EVENT_GOT_UNBIND_RESPONSE:
            if (s == CSM_STATE_CLOSING_OUT) {
                csm->state = CSM_STATE_DISCONNECTED;
            } else if (s == CSM_STATE_UNBIND_SENT) {
                csm->state = CSM_STATE_DISCONNECTED;
                wake = true;
            }
            break;
        case CSM_EVENT_UNBIND_SENT:
            if (s == CSM_STATE_CLOSING_OUT) csm->state = CSM_STATE_UNBIND_SENT;
            break;
        case CSM_EVENT_SLAVE_IS_BOUND:
            if (s == CSM_STATE_PROXY_SLAVE_BIND || s == CSM_STATE_PROXY_SLAVE_BINDING) {
                csm->state = CSM_STATE_BOUND;
                wake = true;
            }
            break;
        default:
            break;
    }
    if (wake) wake_locked(csm);
    return 1;
}

}  // extern "C"

namespace {

// csm_step_t - what one step of the machine reads: its instance, and what it found on entry
struct csm_step_t {
    csm_t *csm;
    connectorthread_t *ct;
    connectorchild_t *cc;
    connector_t *c;
    int cflags[3] = {0, 0, 0};
    // The state the step began in, read before the condition lock is taken for the step.
    csm_state_t state = CSM_STATE_IDLE;
    time_t mono = 0;        // when the step began (monotonic)
    bool outgoing = false;  // the connector's sessions are made from here
    bool proxy = false;     // the session is one of a pairing
    int ccflags = 0;        // the instance's flags as the state's step began
};

// Where a state's step leaves its thread once it has acted.
enum csm_sleep_t {
    CSM_SLEEP_AS_SESSION,  // in the event loop when the session runs one, else not at all
    CSM_SLEEP_NONE,        // nowhere: the next state's step follows at once
    CSM_SLEEP_LOOP,        // in the event loop
    CSM_SLEEP_WAIT,        // on the condition, with the lock let go, before acting (on nothing)
};

// csm_decision_t - what a state's step decided: its actions, and where its thread sleeps
struct csm_decision_t {
    actions_t a;
    csm_sleep_t sleep = CSM_SLEEP_AS_SESSION;
};

// csm_then - a decision of no action but where to sleep
csm_decision_t csm_then(csm_sleep_t sleep) {
    csm_decision_t d;
    d.sleep = sleep;
    return d;
}

// csm_unbind_t - what an unbind request did to the session at hand
struct csm_unbind_t {
    bool given_up = false;  // a connect not yet made was given up: the session is DISCONNECTED
    bool closing = false;   // a bound session goes to CLOSING_OUT, with no sleep in the loop
    QE *requeue = nullptr;  // the entry the given-up connect held, back to its queue unfailed
};

// csm_taken - whether a request flag was raised, clearing it; the condition lock is held
bool csm_taken(csm_t *csm, int flag) {
    if (!(csm->flags & flag)) return false;
    csm->flags &= ~flag;
    return true;
}

// csm_step_begin - attach the machine to its instance and read the state the step starts in
void csm_step_begin(csm_step_t &s) {
    {
        // Events from other threads (wake-ups, a refresh's pause) read it under this lock.
        zotcond_guard_t g(s.csm->cond);
        s.csm->cc = s.cc;
    }
    s.ct->flags = CT_FLAG_READER | CT_FLAG_WRITER;
    connector_checkrefresh(s.cc, 0);
    connector_get_all_flags(s.c, s.cflags);
    {
        zotcond_guard_t g(s.csm->cond);
        s.state = s.csm->state;
    }
    ct_update2(s.ct, s.state == CSM_STATE_SEND_PDUS ? CT_UPDATE_ALL : CT_UPDATE_STATES);
}

// csm_step_enter - log the step and note an expired disconnect or a lowered instance count;
// the instance's thread state as the step found it
thread_state_t csm_step_enter(csm_step_t &s) KUV_REQUIRES(s.csm->cond) {
    csm_t *csm = s.csm;
    connectorchild_t *cc = s.cc;
    {
        mutex_guard_t g(cc->threadlock);
        csm->threadstate = cc->threadstate;
    }
    const char *fl = csm_flag_name(csm->flags, &csm->flagbuf);
    if (csm->qe)
        CLOG(cc, XLOG_DEBUG,
             "%s: %s enter with csm at %p in state %d (%s) flags 0x%02x (%s) cc_flags 0x%04x qe "
             "`%s' at %p\n",
             __func__, ccname(cc), static_cast<void *>(csm), int(csm->state),
             csm_state_name(csm->state), csm->flags, fl, s.ct->cc_flags, qe_id_s(csm->qe),
             static_cast<void *>(csm->qe));
    else
        CLOG(cc, XLOG_DEBUG,
             "%s: %s enter with csm at %p in state %d (%s) flags 0x%02x (%s) cc_flags 0x%04x\n",
             __func__, ccname(cc), static_cast<void *>(csm), int(csm->state),
             csm_state_name(csm->state), csm->flags, fl, s.ct->cc_flags);
    s.mono = get_timing_secs(nullptr);
    if (csm->disconnect_after > 0 && s.mono > csm->disconnect_after)
        csm->state = CSM_STATE_DISCONNECTED;
    if (cc->instance >= s.c->instances) csm->flags |= CSM_FLAG_TERMINATE;
    return csm->threadstate;
}

// csm_step_terminate - on a terminate request, the state each session ends through; true
// when the step ends there (the session's own step is not taken)
bool csm_step_terminate(const csm_step_t &s) KUV_REQUIRES(s.csm->cond) {
    csm_t *csm = s.csm;
    if (!(csm->flags & CSM_FLAG_TERMINATE)) return false;
    switch (s.state) {
        case CSM_STATE_IDLE:
        case CSM_STATE_LISTENING:
        case CSM_STATE_CONNECTING:
            csm->state = CSM_STATE_TERMINATED;
            return true;
        case CSM_STATE_CONNECTED_OUT:
        case CSM_STATE_BIND_OUT:
        case CSM_STATE_BIND_SENT:
        case CSM_STATE_CONNECTED_IN:
        // A session of a pairing that is not bound yet ends as a plain one does: a
        // partner left waiting for its bind otherwise ended only after its master.
        case CSM_STATE_GET_PROXY_IN:
        case CSM_STATE_PROXY_BEFORE_BIND:
        case CSM_STATE_PROXY_BIND_OUT:
        case CSM_STATE_PROXY_BIND_SENT:
            csm->state = CSM_STATE_DISCONNECTED;
            return true;
        // A client waiting for its partners' binds: they are told to unbind too.
        case CSM_STATE_PROXY_SLAVE_BIND:
        case CSM_STATE_PROXY_SLAVE_BINDING:
            csm->state = CSM_STATE_STOP_PROXY;
            return true;
        case CSM_STATE_ACTIVE:
        case CSM_STATE_WINDOW_FULL:
        case CSM_STATE_PROXY_SLAVE_BOUND:
            csm->state = CSM_STATE_CLOSING_OUT;
            return true;
        default:
            return false;
    }
}

// csm_step_read_event - give the event loop its read event on the session's socket
bool csm_step_read_event(const csm_step_t &s, bool run_loop) KUV_REQUIRES(s.csm->cond) {
    csm_t *csm = s.csm;
    connectorchild_t *cc = s.cc;
    if (!run_loop || csm->read_event) return run_loop;
    KUVSocket *fb = fd_fb_get(cc->FD);
    int fd = fb_isvalid(fb) ? fb->fd : -1;
    fd_fb_release(fb);
    if (fd < 0) {
        csm->state = CSM_STATE_STOP_PROXY;
        csm->flags &= ~CSM_FLAG_RUN_EVENT_LOOP;
        return false;
    }
    auto *ra = static_cast<read_arg_t *>(zot_calloc(1, sizeof(read_arg_t)));
    ra->csm = csm;
    ra->ct = s.ct;
    csm->read_event = event_new(csm->event_base, fd, EV_READ | EV_PERSIST, csm_read_data, ra);
    if (csm->read_event) {
        event_add(csm->read_event, nullptr);
        CLOG(cc, XLOG_DEBUG2, "%s: %s created read event for fd %d at %p\n", __func__,
             ccname(cc), fd, static_cast<void *>(csm->read_event));
    } else {
        zot_free(ra);
    }
    return run_loop;
}

// csm_step_unbind - an unbind request: give a connect up, or close a bound session
csm_unbind_t csm_step_unbind(const csm_step_t &s) KUV_REQUIRES(s.csm->cond) {
    csm_t *csm = s.csm;
    csm_unbind_t u;
    if (!(csm->flags & CSM_FLAG_UNBIND) ||
        (csm->state != CSM_STATE_CONNECTING && csm->state != CSM_STATE_ACTIVE &&
         csm->state != CSM_STATE_SEND_PDUS))
        return u;
    csm->flags &= ~CSM_FLAG_UNBIND;
    if (csm->state == CSM_STATE_CONNECTING) {
        // Nothing is connected or bound yet: there is no unbind to send nor an answer
        // to wait for, so the connect is given up at once instead of being made and
        // then closed five seconds later. It was given up on request (a refresh or an
        // administrator closing every session), not failed: the entry that asked for
        // it goes back to its queue unfailed. Failed, it counted as a failed connect
        // and held the connector for its retry time with entries queued.
        if (csm->qe) {
            u.requeue = csm->qe;
            csm->qe = nullptr;
        }
        csm->state = CSM_STATE_DISCONNECTED;
        u.given_up = true;
    } else {
        csm->state = CSM_STATE_CLOSING_OUT;
        {
            mutex_guard_t g(s.cc->threadlock);
            __atomic_fetch_or(&s.cc->flags, CC_FLAG_CLOSING, __ATOMIC_RELEASE);
        }
        u.closing = true;
    }
    return u;
}

// csm_idle - an idle machine listens, connects (a static instance or an entry due) or waits
csm_decision_t csm_idle(const csm_step_t &s) KUV_REQUIRES(s.csm->cond) {
    csm_t *csm = s.csm;
    connectorchild_t *cc = s.cc;
    connector_t *c = s.c;
    // The session before is over: of its flags only a terminate request stays, every request
    // to that session and every mark of it goes (CSM_FLAGS_MACHINE).
    csm->flags &= CSM_FLAGS_MACHINE;
    bool hold;
    {
        mutex_guard_t g(c->reroutelock);
        struct timespec now;
        get_timing_secs(&now);
        hold = c->holduntil.tv_sec > now.tv_sec;
    }
    // A connector closed by force, or held for its retry time, has nothing to do yet.
    if ((s.cflags[CONNECTOR_FLAGS2] & CONNECTOR_FLAG2_FORCED_CLOSE) || hold)
        return csm_then(CSM_SLEEP_WAIT);
    if (c->type == CONNECTOR_TYPE_INCOMING) {
        csm->state = CSM_STATE_LISTENING;
    } else if (cc->instance < c->persistent_instances &&
               (s.cflags[CONNECTOR_FLAGS1] & CONNECTOR_FLAG_STATIC)) {
        csm->state = CSM_STATE_CONNECTING;
    } else {
        // The machine's condition is its instance's (csm_create): held as s.csm->cond.
        zotcond_assert_held(s.ct->cc->cond);
        QE *qe = cc_getproxystate(cc) == 0 ? ct_getqeorwait_locked(s.ct, 0, nullptr) : nullptr;
        if (!qe) return csm_then(CSM_SLEEP_WAIT);
        csm->qe = qe;
        csm->state = CSM_STATE_CONNECTING;
    }
    return csm_then(CSM_SLEEP_NONE);
}

// csm_connected_out - a connected outgoing session goes on to its bind or its pairing
csm_decision_t csm_connected_out(const csm_step_t &s) KUV_REQUIRES(s.csm->cond) {
    csm_t *csm = s.csm;
    csm->flags |= CSM_FLAG_RUN_EVENT_LOOP;
    if (cc_getproxystate(s.cc) != 0) {
        csm->flags |= CSM_FLAG_PROXY;
        csm->state = CSM_STATE_PROXY_BEFORE_BIND;
    } else {
        csm->state = CSM_STATE_BIND_OUT;
    }
    csm->threadstate = ZOTTHREADSTATE_CONNECTED;
    csm_decision_t d;
    d.a.notify = true;
    return d;
}

// csm_bind_out - the bind to write, or a session bound at once when the driver has no login;
// a plain session goes on at once, a partner of a pairing as its session goes
csm_decision_t csm_bind_out(const csm_step_t &s) KUV_REQUIRES(s.csm->cond) {
    csm_t *csm = s.csm;
    csm_decision_t d =
        csm_then(s.state == CSM_STATE_PROXY_BIND_OUT ? CSM_SLEEP_AS_SESSION : CSM_SLEEP_NONE);
    if (!s.c->func_login) {
        csm->state = CSM_STATE_SET_BOUND;
    } else {
        // The driver's login writes the bind after the lock is released; a
        // failure there turns this into DISCONNECTED.
        csm->state =
            s.state == CSM_STATE_BIND_OUT ? CSM_STATE_BIND_SENT : CSM_STATE_PROXY_BIND_SENT;
        d.a.login = true;
    }
    return d;
}

// csm_bound - an incoming bind: add the session, and go on once its response is out
csm_decision_t csm_bound(const csm_step_t &s) KUV_REQUIRES(s.csm->cond) {
    csm_t *csm = s.csm;
    csm_decision_t d = csm_then(CSM_SLEEP_NONE);
    if (csm_taken(csm, CSM_FLAG_ADD_SESSION)) {
        csm->flags |= CSM_FLAG_SESSION_OK;
        d.a.add_session = true;
    }
    if (csm_taken(csm, CSM_FLAG_BIND_RESPONSE_SENT))
        csm->state = s.proxy ? CSM_STATE_BOUND_SEND_REPLY : CSM_STATE_SET_BOUND;
    return d;
}

// csm_active_send - a bound session closes (closing, or dropped), else sends its entry and
// what is pending; the condition lock is held
void csm_active_send(const csm_step_t &s, bool closing, actions_t &a) KUV_REQUIRES(s.csm->cond) {
    csm_t *csm = s.csm;
    connectorthread_t *ct = s.ct;
    if (closing || (s.ccflags & CC_FLAG_DROP)) {
        csm->state = CSM_STATE_CLOSING_OUT;
        return;
    }
    int bt = ct->bindtype;
    if (!s.proxy && ((s.outgoing && bt == BINDTYPE_RX) || (!s.outgoing && bt == BINDTYPE_TX)))
        return;
    if (csm->qe) {
        a.qe = csm->qe;
        csm->qe = nullptr;
        a.send_qe = true;
    } else if (!cc_sending_held(s.cc, nullptr)) {
        // While the SMSC has the session wait, nothing new is taken.
        a.fetch = true;
        a.send_qe = true;
    }
    a.send_all = true;
    a.expired = true;
    if (s.proxy) a.replies = true;
}

// csm_active - a bound session closes when its partners are gone; an outgoing one first
// sends its keep-alive and looks whether it has timed out, which is done without the
// condition lock (csm_act_alive decides the rest of the step then), an incoming one goes on
csm_decision_t csm_active(const csm_step_t &s) KUV_REQUIRES(s.csm->cond) {
    csm_t *csm = s.csm;
    csm_decision_t d;
    if (csm_taken(csm, CSM_FLAG_ALL_PROXIES_GONE)) {
        csm->state = CSM_STATE_CLOSING_OUT;
        return d;
    }
    if (s.outgoing)
        d.a.check_alive = true;
    else
        csm_active_send(s, false, d.a);
    return d;
}

// csm_send_pdus - send what is pending, or go back to ACTIVE for the next due entry
csm_decision_t csm_send_pdus(const csm_step_t &s) KUV_REQUIRES(s.csm->cond) {
    connectorchild_t *cc = s.cc;
    csm_decision_t d = csm_then(CSM_SLEEP_NONE);
    int waiting = 0, replies = 0;
    {
        mutex_guard_t g(cc->pending_messages_lock);
        waiting = pbuf_size(cc->pending_messages);
    }
    {
        mutex_guard_t g(cc->pending_replies_lock);
        replies = pbuf_size(cc->pending_replies);
    }
    if (waiting > 0 || replies > 0) {
        d.a.send_all = true;
        d.a.replies = true;
        d.a.expired = true;
    } else {
        // Straight on to ACTIVE, which fetches the next due entry and only then
        // sleeps: a response that freed a full window must not wait for the
        // loop's one-second timer while entries are queued.
        s.csm->state = CSM_STATE_ACTIVE;
        d.a.expired = true;
    }
    return d;
}

// csm_closing_out - write the unbind (cut five seconds later unanswered), or drop at once
csm_decision_t csm_closing_out(const csm_step_t &s) KUV_REQUIRES(s.csm->cond) {
    csm_decision_t d = csm_then(CSM_SLEEP_NONE);
    if (s.ccflags & CC_FLAG_DROP) {
        s.csm->state = CSM_STATE_DISCONNECTED;
    } else {
        s.csm->disconnect_after = s.mono + 5;
        d.a.unbind = true;
    }
    d.a.replies = true;
    d.a.proxy_event = CSM_EVENT_UNBIND;
    return d;
}

// csm_disconnected - the session ends: its read event goes, its held entry fails, idle again
csm_decision_t csm_disconnected(const csm_step_t &s) KUV_REQUIRES(s.csm->cond) {
    csm_t *csm = s.csm;
    csm_decision_t d = csm_then(CSM_SLEEP_NONE);
    csm->disconnect_after = 0;
    free_read_event(csm);
    csm->flags &= ~(CSM_FLAG_RUN_EVENT_LOOP | CSM_FLAG_SESSION_OK);
    if (csm->qe) {
        d.a.release = csm->qe;
        csm->qe = nullptr;
    }
    csm->state = CSM_STATE_IDLE;
    csm->threadstate = ZOTTHREADSTATE_IDLE;
    d.a.notify = true;
    d.a.disconnect = true;
    return d;
}

// csm_proxy_before_bind - a partner connected for a pairing waits for leave to bind
csm_decision_t csm_proxy_before_bind(const csm_step_t &s) KUV_REQUIRES(s.csm->cond) {
    csm_t *csm = s.csm;
    if (csm_taken(csm, CSM_FLAG_ALL_PROXIES_GONE)) {
        // The pairing ended while the partner was connecting: nothing is bound,
        // so the session just ends and the instance is free for the next one.
        // Waiting here for a bind that no client will ask for held it for good.
        csm->state = CSM_STATE_DISCONNECTED;
    } else if (csm->flags & CSM_FLAG_PROXY_CAN_BIND) {
        csm->state = CSM_STATE_PROXY_BIND_OUT;
        return csm_then(CSM_SLEEP_NONE);
    }
    return csm_then(CSM_SLEEP_AS_SESSION);
}

// csm_decide_proxy - the step of a state of a pairing of sessions; the condition lock is held
csm_decision_t csm_decide_proxy(const csm_step_t &s) KUV_REQUIRES(s.csm->cond) {
    csm_t *csm = s.csm;
    csm_decision_t d;
    switch (s.state) {
        case CSM_STATE_GET_PROXY_IN:
            d = csm_then(CSM_SLEEP_NONE);
            d.a.getproxy = true;
            break;
        case CSM_STATE_PROXY_SLAVE_BIND:
            csm->state = CSM_STATE_PROXY_SLAVE_BINDING;
            d = csm_then(CSM_SLEEP_NONE);
            d.a.proxy_event = CSM_EVENT_BIND;
            break;
        case CSM_STATE_PROXY_SLAVE_BINDING:
            if (csm_taken(csm, CSM_FLAG_ALL_PROXIES_GONE))
                csm->state = CSM_STATE_DISCONNECTED;
            else
                d.a.replies = true;
            break;
        case CSM_STATE_PROXY_BEFORE_BIND:
            return csm_proxy_before_bind(s);
        case CSM_STATE_PROXY_SLAVE_BOUND:
            csm->state = CSM_STATE_SET_BOUND;
            d = csm_then(CSM_SLEEP_NONE);
            d.a.proxy_event = CSM_EVENT_SLAVE_IS_BOUND;
            break;
        case CSM_STATE_STOP_PROXY:
            csm->state = CSM_STATE_DISCONNECTED;
            d = csm_then(CSM_SLEEP_NONE);
            d.a.replies = true;
            d.a.proxy_event = CSM_EVENT_UNBIND;
            break;
        default:
            break;
    }
    return d;
}

// csm_decide - the step of the state the machine began in; the condition lock is held
// throughout (the wait it may decide on comes after it, in csm_run)
csm_decision_t csm_decide(const csm_step_t &s) KUV_REQUIRES(s.csm->cond) {
    csm_t *csm = s.csm;
    csm_decision_t d;
    switch (s.state) {
        case CSM_STATE_IDLE:
            return csm_idle(s);
        case CSM_STATE_LISTENING:
            d = csm_then(CSM_SLEEP_NONE);
            d.a.listen = true;
            return d;
        case CSM_STATE_FAILED:
            if (csm->qe) {
                d.a.release = csm->qe;  // handed to the retry step
                d.a.retry = true;
                csm->qe = nullptr;
            }
            csm->state = CSM_STATE_IDLE;
            return d;
        case CSM_STATE_CONNECTING:
            d = csm_then(CSM_SLEEP_NONE);
            d.a.connect = true;
            return d;
        case CSM_STATE_CONNECTED_OUT:
            return csm_connected_out(s);
        case CSM_STATE_BIND_OUT:
        case CSM_STATE_PROXY_BIND_OUT:
            return csm_bind_out(s);
        case CSM_STATE_BIND_SENT:
        case CSM_STATE_WINDOW_FULL:
            d.a.expired = true;
            return d;
        case CSM_STATE_SET_BOUND:
            csm->state = CSM_STATE_ACTIVE;
            csm->threadstate = ZOTTHREADSTATE_BOUND;
            d = csm_then(CSM_SLEEP_NONE);
            d.a.notify = true;
            return d;
        case CSM_STATE_CONNECTED_IN:
            if (csm_taken(csm, CSM_FLAG_ALL_PROXIES_GONE)) csm->state = CSM_STATE_DISCONNECTED;
            return d;
        case CSM_STATE_BOUND:
            return csm_bound(s);
        case CSM_STATE_BOUND_SEND_REPLY:
            csm->state = CSM_STATE_SET_BOUND;
            d = csm_then(CSM_SLEEP_NONE);
            d.a.replies = true;
            return d;
        case CSM_STATE_ACTIVE:
            return csm_active(s);
        case CSM_STATE_SEND_PDUS:
            return csm_send_pdus(s);
        case CSM_STATE_CLOSING_OUT:
            return csm_closing_out(s);
        case CSM_STATE_UNBIND_SENT:
            return csm_then(CSM_SLEEP_LOOP);
        case CSM_STATE_DISCONNECTED:
            return csm_disconnected(s);
        default:
            return csm_decide_proxy(s);
    }
}

// csm_step_session - a session's step: read event, unbind request, the state's step, and
// whether the step's thread sleeps in the event loop once it has acted
csm_decision_t csm_step_session(csm_step_t &s) KUV_REQUIRES(s.csm->cond) {
    csm_t *csm = s.csm;
    connectorchild_t *cc = s.cc;
    bool run_loop = csm_step_read_event(s, (csm->flags & CSM_FLAG_RUN_EVENT_LOOP) != 0);
    csm_unbind_t unbind = csm_step_unbind(s);
    // A connect given up is a session ended: DISCONNECTED's step is taken now.
    if (unbind.given_up && s.state == CSM_STATE_CONNECTING) s.state = CSM_STATE_DISCONNECTED;
    s.outgoing = s.c->type == CONNECTOR_TYPE_OUTGOING;
    s.proxy = (csm->flags & CSM_FLAG_PROXY) != 0;
    {
        mutex_guard_t g(cc->threadlock);
        s.ccflags = cc->flags;
    }
    csm_decision_t d = csm_decide(s);
    d.a.requeue = unbind.requeue;
    d.a.loop = !unbind.closing &&
               (d.sleep == CSM_SLEEP_LOOP || (d.sleep == CSM_SLEEP_AS_SESSION && run_loop));
    return d;
}

// csm_step_wait - an idle machine with nothing to do waits on the condition for at most a
// second; the instance's thread state as it is after the wait
thread_state_t csm_step_wait(const csm_step_t &s) KUV_REQUIRES(s.csm->cond) {
    connectorchild_t *cc = s.cc;
    long ms = (long(s.ct->next) - long(s.ct->now.realtime.tv_sec)) * 1000;
    if (ms < 1) ms = 1;
    if (ms > 1000) ms = 1000;
    CLOG(cc, XLOG_DEBUG2, "%s: %s wait for at most %d ms\n", __func__, ccname(cc), int(ms));
    zotcond_wait(s.csm->cond, int(ms));
    return s.csm->threadstate;
}

// csm_act_alive - an outgoing session's keep-alive and time-out, then the rest of ACTIVE's
// step under the lock again: a session of a pairing closes on its partner's close, any other
// when it has timed out (a close asked of the instance, idle or login time-out). What events
// changed while the lock was let go is not looked at again: a state they set (a read
// failure's DISCONNECTED) gives way to CLOSING_OUT when the session closes here, and stays
// while the step's sending goes ahead.
void csm_act_alive(const csm_step_t &s, actions_t &a) {
    ct_keepalive(s.ct);
    bool timed = !s.proxy && connector_timedout(s.ct);
    zotcond_guard_t g(s.csm->cond);
    csm_active_send(s, s.proxy ? (cc_getproxyflags(s.cc) & PROXY_FLAG_CLOSING) != 0 : timed, a);
}

// csm_act_loop - sleep in the event loop for at most a second, reading what arrives
void csm_act_loop(const csm_step_t &s) {
    csm_t *csm = s.csm;
    connectorchild_t *cc = s.cc;
    CLOG(cc, XLOG_DEBUG2, "%s: %s run event loop with base at %p\n", __func__, ccname(cc),
         static_cast<void *>(csm->event_base));
    struct event *timer = evtimer_new(csm->event_base, timer_fired, csm);
    struct timeval one = {1, 0};
    if (timer) evtimer_add(timer, &one);
    // Input that the connection object already took off the socket raises no read event
    // (the turn's test for a closed peer takes whatever has arrived): it is read first,
    // or an answer that came during the turn would wait for the next bytes of the peer.
    if (csm->read_event && buffered(cc)) event_active(csm->read_event, EV_READ, 1);
    event_base_loop(csm->event_base, 0);
    if (timer) event_free(timer);
}

// csm_act_listen - wait on the connector's listener for the next incoming session; true when
// one was accepted (its state is to be told)
bool csm_act_listen(const csm_step_t &s) {
    csm_t *csm = s.csm;
    connectorchild_t *cc = s.cc;
    connector_t *c = s.c;
    CLOG(cc, XLOG_DEBUG2, "%s: %s hanging on the connector lock\n", __func__, ccname(cc));
    // The connector's lock, taken for this turn and let go by its end or by the accept
    // (cc_accept_turn_t).
    cc_accept_turn_t turn(cc);
    if (!turn.ok) return false;
    int rc = cc_poll(cc, 1000, &turn.unlocked);
    if (rc == 0) {
        zotcond_guard_t g(csm->cond);
        csm->threadstate = ZOTTHREADSTATE_CONNECTED;
        csm->flags |= CSM_FLAG_RUN_EVENT_LOOP;
        if (c->proxy) {
            csm->state = CSM_STATE_GET_PROXY_IN;
            csm->flags |= CSM_FLAG_PROXY;
        } else {
            csm->state = CSM_STATE_CONNECTED_IN;
        }
        return true;
    }
    return false;
}

// csm_act_session - connect, listen, log in, reply and send as the step decided
void csm_act_session(const csm_step_t &s, actions_t &a) {
    csm_t *csm = s.csm;
    connectorthread_t *ct = s.ct;
    if (a.add_session) cc_add_session(s.cc);
    if (a.fetch) a.qe = ct_getqeorwait(ct, 0, nullptr);
    if (!a.qe && a.loop && csm->event_base) csm_act_loop(s);
    if (a.connect) {
        if (csm_connect(csm, ct) == 0)
            csm_handle_event(csm, CSM_EVENT_CONNECTED, nullptr);
        else
            csm_handle_event(csm, CSM_EVENT_READ_FATAL, nullptr);
    }
    if (a.listen && csm_act_listen(s)) a.notify = true;
    if (a.login) {
        int rc = s.c->func_login(ct, nullptr);
        connector_clear_connect_qe(s.cc);
        if (rc != 0) {
            zotcond_guard_t g(csm->cond);
            csm->state = CSM_STATE_DISCONNECTED;
        }
    }
    if (a.replies) connector_send_replies(ct);
    if (a.send_qe && a.qe) ct_send_qe(ct, a.qe);
    const char *expired = nullptr;
    if (a.expired && connector_ccops_expired_why(ct, &expired) > 0) {
        cc_note_end(s.cc, expired);
        if (expired && strcmp(expired, CC_END_LOGOUT_EXPIRED) != 0) cc_periodic_expired(s.cc);
        csm_handle_event(csm, CSM_EVENT_READ_FATAL, nullptr);
    }
    if (a.send_all) {
        int dobreak = 0;
        if (connector_send_all_messages(ct, &dobreak) < 0)
            csm_handle_event(csm, CSM_EVENT_WINDOW_IS_FULL, nullptr);
    }
}

// csm_act_end - unbind, hand back or fail the held entry, disconnect, pair, notify
void csm_act_end(const csm_step_t &s, const actions_t &a) {
    csm_t *csm = s.csm;
    connectorchild_t *cc = s.cc;
    connector_t *c = s.c;
    if (a.unbind) {
        if (c->func_logout) {
            c->func_logout(s.ct);
            csm_handle_event(csm, CSM_EVENT_UNBIND_SENT, nullptr);
        } else {
            csm_handle_event(csm, CSM_EVENT_GOT_UNBIND_RESPONSE, nullptr);
        }
    }
    if (a.requeue) {
        connector_clearcurrent(cc, a.requeue);
        retryornotbusy(a.requeue, cc);
    }
    if (a.release) {
        if (a.retry)
            connector_retry_or_terminate(cc, a.release, QRP_SMSCOP_SEND, CONNECTOR_EVENT_CONNECT, 0,
                                         1, nullptr);
        else
            connector_update_and_fail(cc, a.release, 0, CONNECTOR_EVENT_SEND, 0, -2);
    }
    if (a.disconnect) {
        proxy_logout_reply(cc);
        cc_remove_session(cc);
        connector_disconnect(cc);
        cc_clearflags(cc, CC_FLAG_CLOSING);
        // The instance's next session starts unmarked, as after a turn loop's: a closing mark
        // left behind made it drop every request of its next client, the bind first.
        cc_clearproxyflag(cc, PROXY_FLAG_LOGOUT_SENT | PROXY_FLAG_CLOSING);
    }
    if (a.getproxy) {
        if (connector_getproxyinstance(cc)) {
            csm_handle_event(csm, CSM_EVENT_CONNECTED, nullptr);
            proxy_wakeup_all(cc, CSM_EVENT_OK_TO_CONNECT);
        } else {
            csm_handle_event(csm, CSM_EVENT_READ_FATAL, nullptr);
        }
    }
    if (a.proxy_event != CSM_EVENT_NONE) proxy_wakeup_all(cc, a.proxy_event);
    if (a.notify) notify_state_change(cc, cc_getstate(cc));
}

}  // namespace

extern "C" {

int csm_run(csm_t *csm, connectorthread_t *ct) {
    csm_step_t s;
    s.csm = csm;
    s.ct = ct;
    s.cc = ct->cc;
    s.c = s.cc->connector;
    csm_step_begin(s);
    // The step is decided under the condition lock and acted on after it is released. The
    // decision lets the lock go at one place: an idle machine with nothing to do waits on the
    // condition (csm_step_wait). Events may meanwhile change its state and flags; what it
    // decided stands (it has nothing to act on), and its next step sees them. An outgoing
    // bound session's keep-alive and time-out are the first action (csm_act_alive), which
    // takes the lock again to decide the rest of that step.
    zotcond_lock(s.csm->cond);
    thread_state_t remembered = csm_step_enter(s);
    actions_t a;
    if (!csm_step_terminate(s)) {
        csm_decision_t d = csm_step_session(s);
        if (d.sleep == CSM_SLEEP_WAIT) remembered = csm_step_wait(s);
        a = d.a;
    }
    if (csm->threadstate != remembered) {
        cc_setstate2(s.cc, csm->threadstate, nullptr);
        a.notify = true;
    }
    csm_state_t final_state = csm->state;
    zotcond_unlock(s.csm->cond);

    // The decided actions, in their order.
    if (a.check_alive) csm_act_alive(s, a);
    csm_act_session(s, a);
    csm_act_end(s, a);
    return final_state == CSM_STATE_TERMINATED ? 0 : 1;
}

}  // extern "C"
