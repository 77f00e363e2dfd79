/* Splitting an entry into the PDUs its protocol sends, and the PDU record (connector-split.cpp). */
#ifndef KUV_CONNECTORS_CONNECTOR_SPLIT_H
#define KUV_CONNECTORS_CONNECTOR_SPLIT_H

#include "connectors/connector-types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* One protocol operation's share of an entry: its text, header and prepared addresses. */
typedef struct qepdu_s {
    int charcode; /* code of msg: 1 GSM-7, 2 8-bit, 3 ISO-8859-1, 4 UCS-2, 16 numeric, 32 UTF-8 */
    int seqno;    /* part number from 1 */
    int dlr;      /* report request (dlrvalue_t); only the first PDU asks */
    QE *qe;       /* not owned */
    udh_t *udh;   /* owned, or NULL */
    vbuf_t sourceaddr;
    vbuf_t destaddr;
    vbuf_t msg; /* on msgbuf while it fits */
    char msgbuf[256];
    int flags; /* QEPDU_FLAG_NOT_PERSISTED */
} qepdu_t;

/* Bit of qepdu_t.flags: the text came from MESSAGE_NOT_PERSISTED. */
#define QEPDU_FLAG_NOT_PERSISTED 0x1

/* The concatenation reference shared by every connector, under refno_lock. */
extern int refno;
extern mutex_t *refno_lock;

qepdu_t *qepdu_create(void);
void qepdu_free(qepdu_t *pdu);
void qepdu_free_ptr(qepdu_t **pdu);
/* 0, or 11 when a mail body cannot be parsed; msgflags bit 0x1: MESSAGE_NOT_PERSISTED. */
int cc_get_message_body_to_send(connectorchild_t *cc, QE *qe, int msgtype, vbuf_t *out,
                                int *charcode, int *msgflags);
/* Appends the entry's PDUs to list (which owns them); 0 or a result code (8, 9, 11, 15, 18
 * or a SAT code). event (may be NULL) becomes CONNECTOR_EVENT_REJECT for 11 and 18. */
int connector_split(connectorchild_t *cc, pbuf_t *list, QE *qe, int *event);

#ifdef __cplusplus
}
#endif

#endif
