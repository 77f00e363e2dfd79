/* Message intake: the GENERAL settings it reads, the entry made of a received message, its
 * checks and the intake of one read (connector-intake.cpp). */
#ifndef KUV_CONNECTORS_CONNECTOR_INTAKE_H
#define KUV_CONNECTORS_CONNECTOR_INTAKE_H

#include "connectors/connector-types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* GENERAL settings of intake and routing, read at each refresh. */
typedef struct connector_engine_settings_s {
    int maxtotalqueuesize;      /* MAXTOTALQUEUESIZE, -1 none */
    int maxtotalqueuesize_soft; /* MAXTOTALQUEUESIZE_SOFT, -1 none */
    int noexpire;               /* NOEXPIRE */
    char *routedlr;             /* ROUTEDLR, or NULL; owned by the settings */
    routelist_t *routelist;     /* ROUTING, or NULL */
} connector_engine_settings_t;
/* get hands out a copy whose texts the caller releases with connector_engine_settings_release. */
void connector_engine_settings_get(connector_engine_settings_t *out);
void connector_engine_settings_release(connector_engine_settings_t *s);
void connector_engine_settings_set(const connector_engine_settings_t *in);
/* The ROUTING list last set, without a copy of the other settings. */
routelist_t *connector_engine_routelist(void);
void connector_totalqueuesize_init(void);
void connector_totalqueuesize_clear(void);
int connector_autowap_compile(connector_t *connector);
void connector_autowap_free(connector_t *connector);
void connector_get_qe_username(connectorchild_t *cc, QE *qe);
int connector_should_create_dlr(connectorchild_t *cc, QE *qe);
int connector_should_create_dlr2(connectorchild_t *cc, int qedlr);
void connector_parse_message(connectorchild_t *cc, QE *qe);
void connector_autowap(connectorchild_t *cc, QE *qe);
int connectors_totalqueuesizeexceeded(connector_t *connector, connectorthread_t *ct);
int cc_check_credits(connectorchild_t *cc);
/* A decoded message record taken in: the entry built from it (or NULL with *ret the code:
 * a credit code, 8, 9, 11, 15 or 17), and intake of it with the before_receive plugins. */
QE *connector_message_to_qe(connectorchild_t *cc, message_t *message, qeid_t *id, int *ret);
int connector_handle_message(connectorchild_t *cc, message_t *message, qeid_t *id);

/* The intake of one read. While open on a reader, an entry taken in
 * joins its queue only once the reply that follows it is on the connection, so that nothing
 * about an entry (a report) can overtake its answer. On an SMPP session the read's entries are
 * stored in one store write batch committed at the end of the read, and the read's replies
 * are held until then (a failed batch turns its status-0 replies into errors); other sessions
 * store each entry at once and their replies go out as they come. */
void connector_intake_begin(connectorthread_t *ct);
void connector_intake_end(connectorthread_t *ct);
/* 1 while an intake is open on this thread that holds its replies until its end. */
int connector_intake_holds_replies(void);
/* 1 when the open intake took the entry for target (*rc: 0, or 1 when it could not be stored
 * and is kept in memory), else 0 and the caller queues it. */
int connector_intake_defer(connector_t *target, QE *qe, int *rc);
/* A new message the store could not keep, refused to its sender: what was made for it (its
 * report record, its stored record, its route-log state) is undone and the entry freed. */
void connector_refuse_unstored(connectorchild_t *cc, connector_t *target, QE *qe);
/* 1 when the open intake of cc holds the reply until its end. */
int connector_intake_hold_reply(connectorchild_t *cc, oppending_t *op);
/* Joins the after-write call (next, next_arg) into the one due before it (fn, arg) when both
 * hand a read's entries to their queues: 1 when joined (next_arg is then taken and freed),
 * else 0. The entries of several reads written in one write then join their queues together,
 * in the order read. */
int connector_intake_join_after(void (*fn)(void *), void *arg, void (*next)(void *),
                                void *next_arg);
/* The number of entries the after-write call (fn, arg) hands to their queues (0: none, or
 * another call); each's id given to `each` when it is not NULL. */
int connector_intake_after_entries(void (*fn)(void *), void *arg,
                                   void (*each)(const char *id, void *ctx), void *ctx);
/* Refuses the entries of such a call instead of queueing them (their answers were refusals):
 * 1 when it did (arg is then taken and freed), else 0. */
int connector_intake_refuse_after(connectorchild_t *cc, void (*fn)(void *), void *arg);
/* A driver names the entry it just made with a new id (NULL when done with it). The first
 * connector_intake_take_new(qe) on this thread answers 1 for it, and its report record is
 * then made without first looking for one under its id; connector_intake_is_new asks the same
 * without taking the mark (its route-status record is made the same way). */
void connector_intake_mark_new(QE *qe);
int connector_intake_take_new(const QE *qe);
int connector_intake_is_new(const QE *qe);
/* The same mark for a caller that puts back the one it found (returned) when done. */
const QE *connector_intake_swap_new(const QE *qe);

/* Runs fn(arg) on this thread once the entries taken in by the intake under way on it are
 * written (at connector_intake_end, after their store, also when it failed); 0 when no intake
 * is under way on this thread, and the caller does the work itself. */
int connector_intake_after_store(void (*fn)(void *), void *arg);

#ifdef __cplusplus
}
#endif

#endif
