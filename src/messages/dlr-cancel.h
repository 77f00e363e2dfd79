/* Cancelling and modifying tracked messages: an originator's cancel of one message (by its
 * addresses and id) or of all its user's messages, and a change of a message's report
 * request. The report records are what remembers, per message, the id the originator knows
 * it by and the id the SMSC gave it, so these operations select records and act on them. */
#ifndef KUV_MESSAGES_DLR_CANCEL_H
#define KUV_MESSAGES_DLR_CANCEL_H

#include <stdint.h>
#include <time.h>

#include "foundation/pbuf.h"
#include "messages/dlr.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct connectorthread_s connectorthread_t;
typedef struct kwentry_s kwentry_t;

/* dlr_messageinfo_t.flags: delete the message from its queue when the description is freed. */
#define DLR_MESSAGEINFO_DELETE_QE 0x1

/* Which id dlr_matching_keyword gives for a selected record. */
#define DLR_MATCH_INCOMING 0 /* the originator's id */
#define DLR_MATCH_SMSC 1     /* the SMSC's id when the SMSC accepted the message */

/* What one cancel acts on: a message still queued or one an SMSC holds. */
typedef struct dlr_messageinfo_t {
    int32_t flags;
    time_t sent_at; /* from a keyword-store entry */
    char *id;       /* the message id */
    char *keyword;  /* the id to cancel at the SMSC, or the originator's id */
    dlr_t *dlr;     /* held by the description, or NULL */
    connectorchild_t *cc;
    char *destaddr;
    char *sourceaddr;
    char *qeid_s; /* the message id text of a keyword-store entry */
} dlr_messageinfo_t;

/* One selection of records and what it found. */
typedef struct dlr_query_t {
    const char *sourceaddr; /* NULL or empty: not part of the selection */
    const char *destaddr;   /* NULL or empty: not part of the selection */
    const char *keyword;    /* NULL: not part of the selection */
    pbuf_t *result;         /* cancel: descriptions of queued messages; modify: the records */
    pbuf_t *forwarded;      /* descriptions of messages an SMSC holds */
    pbuf_t *fakes;          /* fake records to remove */
    connectorchild_t *cc;
    const char *owner; /* NULL: any sender's; else only messages this user sent */
} dlr_query_t;

/* Cancels by source, destination and id: returns the descriptions of messages still queued
 * (freeing them deletes those messages); *forwarded gets those an SMSC holds. The caller frees
 * both arrays. */
pbuf_t *dlr_delete_qe(connectorchild_t *cc, const char *sourceaddr, const char *destaddr,
                      const char *keyword, pbuf_t **forwarded);
/* dlr_delete_qe limited to the messages owner sent (any sender's when owner is NULL). */
pbuf_t *dlr_delete_qe_of(connectorchild_t *cc, const char *owner, const char *sourceaddr,
                         const char *destaddr, const char *keyword, pbuf_t **forwarded);
/* Hands one delete message per description to the engine. */
void dlr_forward_cancel(connectorchild_t *cc, pbuf_t *forwarded, int ton, int npi);
/* Cancels every message of the thread's logged-in user that an SMSC accepted. */
void dlr_delete_for_user(connectorthread_t *ct);

dlr_messageinfo_t *dlr_messageinfo_create(const char *id, const char *keyword);
dlr_messageinfo_t *dlr_messageinfo_create2(dlr_t *dlr, const char *id, const char *keyword);
dlr_messageinfo_t *dlr_messageinfo_create_full(dlr_t *dlr, const char *sourceaddr,
                                               const char *destaddr, const char *keyword);
dlr_messageinfo_t *dlr_messageinfo_create_from_kwentry(const kwentry_t *entry);
/* Gives the record back, deletes the queued message when asked, frees the description. */
void dlr_messageinfo_free(dlr_messageinfo_t *info);
/* The same, as an element free function of a pointer array. */
void dlr_messageinfo_free_ptr(void *info);

/* Changes the records that a modify operation selects: 0 removes them, a value with the fake
 * bit marks them fake, any other value marks them not fake. */
void dlr_modify(connectorchild_t *cc, const char *sourceaddr, const char *destaddr,
                const char *keyword, int value);
/* Changes the report request of one message to the wanted value. */
void dlr_modify_status(connectorchild_t *cc, QE *qe, dlrvalue_t wanted);
void dlr_setfakeforqe(connectorchild_t *cc, QE *qe, int fake);
void dlr_removeforqe(connectorchild_t *cc, QE *qe);

/* The id that the selection compared (see DLR_MATCH_*), or NULL when the record is not
 * selected. */
const char *dlr_matching_keyword(dlr_query_t *query, dlr_t *dlr, int side);

/* The per-record steps of the walks (dlr_lock held). */
int dlr_delete_entry(dlr_t *dlr, void *query);
void dlr_append_for_deletion(dlr_query_t *query, dlr_t *dlr, const char *keyword);
int dlr_modify_entry(dlr_t *dlr, void *query);
int dlr_delete_for_username_in_pbuf(pbuf_t *records, void *arg);
int dlr_delete_for_username(dlr_t *dlr, void *arg);
void dlr_append_delete_qe(pbuf_t *messages, QE *qe);

#ifdef __cplusplus
}
#endif

#endif
