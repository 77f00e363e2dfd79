/* Stop tests, the end of instance threads, the refresh pause, closing and shutdown
 * (connector-refresh.cpp). */
#ifndef KUV_CONNECTORS_CONNECTOR_REFRESH_H
#define KUV_CONNECTORS_CONNECTOR_REFRESH_H

#include "connectors/connector-types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Stop tests, hold-until, refresh check point, interruptible read, end of threads. */
int ct_is_terminating(connectorthread_t *ct);
int ct_early_exit(connectorthread_t *ct, int isidle);
int connector_early_exit(connectorchild_t *cc, int isidle);
/* now: the caller's monotonic time, or NULL. */
int connector_blocked(connectorchild_t *cc, const struct timeval *now);
int connector_checkrefresh(connectorchild_t *cc, int isreader);
/* Around a call that may run long and touches no connector (a URL handler's function): a
 * refresh meanwhile counts the instance as paused instead of waiting for it, and the end
 * parks the thread until that refresh has re-read the connectors, so that what follows the
 * call never reads settings being rewritten. */
void cc_outside_begin(connectorchild_t *cc);
void cc_outside_end(connectorchild_t *cc);
/* An instance's thread (isreader 0) or its reader (1) names itself on its own thread, so that
 * connector_checkrefresh_own, called where any thread may pass (the intake of a received
 * message), pauses it as connector_checkrefresh would; NULL when the thread ends. 1 when it
 * paused, 0 at once on any other thread and when no refresh asks this one to pause. */
void connector_refresh_own(connectorchild_t *cc, int isreader);
int connector_checkrefresh_own(void);
/* Called by such a thread before a wait that may outlast the pause's bound (a plugin call, a
 * write to a peer that may not read, a login's read of its user store):
 * what it has read so far is ordered before the writes of a refresh that goes ahead without
 * it. Nothing on any other thread. */
void connector_refresh_publish(void);
/* Called by such a thread back from that wait: when a refresh went ahead without it and is
 * still changing the connectors, it parks at its refreshlock until the refresh's end, before
 * it reads anything more. 1 when it paused. */
int connector_refresh_rejoin(void);
/* Appends up to len bytes to buffer: the bytes still missing (0: all read), or -2 when the
 * connection is closed or gone. */
int cc_interruptable_read(connectorchild_t *cc, vbuf_t *buffer, int len, deadline_t *deadline);
void cc_closereader(connectorchild_t *cc);
/* Joins the instance's reader if one is still to be joined (it has ended or is ending). */
void cc_joinreader(connectorchild_t *cc);
int connector_shutdownbytype(int type, int isproxy);
void connector_shutdown(void);
/* Instances whose threads outlived connector_shutdown are kept out of their connectors.
 * cc_thread_ending: 1 when the ending thread's instance is one of them (the thread must not
 * touch its connector any more). connector_clear_leftovers frees those whose threads have
 * ended since (call it before the connectors themselves are freed) and returns how many
 * still run. */
int cc_thread_ending(connectorchild_t *cc);
int connector_clear_leftovers(void);
/* Joins the threads of the connector's instances that have ended by themselves (death row). */
void connector_join_ended(connector_t *c);
/* Refresh pause, gentle close and forced close. */
typedef struct cc_close_s {
    int type;                    /* CONNECTOR_TYPE_ of the instances to act on */
    int terminate;               /* 1 at shutdown, 0 for a refresh */
    int count;                   /* instances (or operations) still up */
    connectorchild_t *initiator; /* never paused or closed; NULL at shutdown */
    void *found; /* connector-refresh.cpp's own: each instance's connection at the close pass */
} cc_close_t;
/* 1 when every thread paused (or only incoming instances and readers are left). *children
 * receives every instance asked (made when NULL); hand it to connector_unlockall, then free
 * it. */
int connector_lockall(connectorchild_t *initiator, pbuf_t **children);
void connector_unlockall(connectorchild_t *initiator, pbuf_t *children);
/* Entered by a thread that no instance lock pauses for each step that reads the connectors'
 * settings or list: a refresh waits for the steps under way and holds off new ones from
 * connector_lockall to connector_unlockall. 1 when entered; 0 when msecs (< 0: no limit)
 * passed with the gate closed. Taken before any instance lock. */
int connector_gate_enter(int msecs);
void connector_gate_leave(void);
/* The step of a walk of the list (or a look-up by name) on an instance's own thread, such as
 * a session serving a request, that may come after a wait longer than the pause's bound (a
 * reply written to a peer that does not read, a login read from a store): inside the gate, the
 * instance counted as paused while the gate is closed, and once out of it parked at its
 * refreshlock when a refresh asked it to meanwhile (never inside the gate). Short, with no
 * check point, no blocking wait and no write to a peer inside: a walk takes what it needs of
 * the list (the connectors' pointers, which stay valid) and uses it after the step. On any
 * other thread (a reader, the refresh's own, one that no instance lock pauses and that takes
 * connector_gate_enter itself) nothing: enter returns 0. Hand its result to leave. */
int connector_own_step_enter(void);
void connector_own_step_leave(int entered);
int cc_testandclear(connectorchild_t *cc);
int cc_testandclear_reader(connectorchild_t *cc);
void connector_verifyall(void);
void connector_gentlecloseall(int terminate, connectorchild_t *initiator);
void connectorchild_closeall0(connectorchild_t *cc, cc_close_t *close);
void connectorchild_closeall1(connectorchild_t *cc, cc_close_t *close);
void connectorchild_closeall2(connectorchild_t *cc, cc_close_t *close);
void cc_clear_logouts(connectorchild_t *cc);
int cc_clear_logins(connectorchild_t *cc);
/* mode 1 close (queue to the failover target), 2 bounce sessions, 0 reopen: 0, or 5. */
int connector_force_close(connector_t *connector, int mode, int instance, const char *userName);

#ifdef __cplusplus
}

/* Scope form of connector_gate_enter / connector_gate_leave. */
class connector_gate_t {
   public:
    connector_gate_t() { connector_gate_enter(-1); }
    ~connector_gate_t() { connector_gate_leave(); }
    connector_gate_t(const connector_gate_t &) = delete;
    connector_gate_t &operator=(const connector_gate_t &) = delete;
};

/* Scope form of connector_own_step_enter / connector_own_step_leave. */
class connector_own_step_t {
   public:
    connector_own_step_t() : entered_(connector_own_step_enter()) {}
    ~connector_own_step_t() { connector_own_step_leave(entered_); }
    connector_own_step_t(const connector_own_step_t &) = delete;
    connector_own_step_t &operator=(const connector_own_step_t &) = delete;

   private:
    int entered_;
};
#endif

#endif
