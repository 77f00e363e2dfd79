/* The QRP server of an incoming QRP connector: the engine hands it one accepted connection
 * and it serves the client until it logs off, times out or the instance must end. Requests
 * are operations (LOGON, SENDMESSAGE, batches, queue and administration operations), each
 * answered by its reply operation (number plus 100) with a result code in RETCODE. */
#ifndef KUV_SERVICES_QRP_H
#define KUV_SERVICES_QRP_H

#include "foundation/vbuf.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct connectorthread_s connectorthread_t;
typedef struct connectorchild_s connectorchild_t;
typedef struct qrp_oh qrp_oh_t;
typedef struct QE QE;
typedef struct qeid_s qeid_t;
typedef struct DBH DBH;

/* Operation numbers; a reply is the operation plus QRP_OP_REPLY. */
#define QRP_OP_LOGON 1
#define QRP_OP_SENDMESSAGE 2
#define QRP_OP_LOGOFF 3
#define QRP_OP_BEGINBATCH 4
#define QRP_OP_ENDBATCH 5
#define QRP_OP_GETCONNECTORINFO 6
#define QRP_OP_REFRESH 7
#define QRP_OP_GETCONNECTORQUEUE 8
#define QRP_OP_GETORPHANS 9
#define QRP_OP_QUERYMESSAGE 10
#define QRP_OP_DELETEMESSAGE 11
#define QRP_OP_GETROUTELOG 14
#define QRP_OP_PBCREATE 20
#define QRP_OP_PBDELETE 21
#define QRP_OP_PBADD 22
#define QRP_OP_PBUPDATE 23
#define QRP_OP_PBREMOVE 24
#define QRP_OP_PBLIST 25
#define QRP_OP_REQUESTMESSAGE 26
#define QRP_OP_CONNECTORHOLD 27
#define QRP_OP_DBREQUEST 28
#define QRP_OP_GETFIRSTMESSAGE 29
#define QRP_OP_CONFIRMMESSAGE 30
#define QRP_OP_GETDBINFO 31
#define QRP_OP_RELOAD 32
#define QRP_OP_MOVEMESSAGE 33
#define QRP_OP_FORCECLOSE 34
#define QRP_OP_RESCHEDULEMESSAGE 35
#define QRP_OP_GETPLUGININFO 36
#define QRP_OP_GETGROUPINFO 37
#define QRP_OP_GETZENTRAXINFO 38
#define QRP_OP_REPLY 100

/* Result codes of the replies (RETCODE). */
#define QRP_RC_OK 0
#define QRP_RC_MISSING 2
#define QRP_RC_UNKNOWN_CONNECTOR 5
#define QRP_RC_UNSUPPORTED 6
#define QRP_RC_NO_MESSAGE 7
#define QRP_RC_MMS_FAILED 8
#define QRP_RC_DENIED 10
#define QRP_RC_BAD_DATA 11
#define QRP_RC_NO_DATA 14
#define QRP_RC_BAD_UDH 15
#define QRP_RC_QUEUE_FULL 17

/* Serves one connection until it ends; the engine closes it afterwards. */
int qrp_server(connectorthread_t *ct);
/* One operation within one second: its number, -1 when nothing came in time, -2 when the
 * connection ended or did not start a frame. */
int qrp_read_operation2(connectorchild_t *cc, qrp_oh_t *oh);
/* Sends one reply: with oh NULL a set holding only RETCODE = rc, else oh as it is. The PDU log
 * line is written first. 0 when written, 13 when the connection is gone, else the writer's -1. */
int qrp_post_operation(connectorchild_t *cc, int op, qrp_oh_t *oh, int rc);
/* The same for a frame already encoded (qrp_encode_head ... qrp_encode_end). */
int qrp_post_frame(connectorchild_t *cc, int op, const vbuf_t *frame);
/* The PDU log line of one operation (passwords shown as "***"). */
void qrp_pdudump(connectorchild_t *cc, int op, const qrp_oh_t *oh, int incoming);
/* CREDITS (the logged-on user's balance) added to a reply when the account has one. */
void qrp_add_credits(connectorchild_t *cc, qrp_oh_t *reply);
/* LOGON; 1 when the session must end. */
int qrp_handle_login(connectorchild_t *cc, const char *username, vbuf_t *proftext,
                     const qrp_oh_t *request);

/* SENDMESSAGE of a logged-on client. */
void qrp_handle_send_message(connectorthread_t *ct, vbuf_t *proftext, qrp_oh_t *request);
/* The messages of a batch, after BEGINBATCH_RESP; answers ENDBATCH_RESP. */
void qrp_process_batch(connectorchild_t *cc);
/* A request turned into a queue entry and handed to the engine: 0 when accepted (id, when
 * given, gets its id), else a result code (reason, when given, may get the engine's text).
 * hexmessage: MESSAGE, UDH and XSER_EXTRA come as hexadecimal digits. */
int job_to_queue(connectorchild_t *cc, qrp_oh_t *request, qeid_t *id, int hexmessage,
                 vbuf_t *reason);
/* The queue operations (look-up, delete, move, reschedule, listings): 1 when op was one of
 * them and its reply was sent, else 0. Run after the logon and permission checks. */
int qrp_serve_queueop(connectorthread_t *ct, int op, qrp_oh_t *request);
/* Delivery to the client (REQUESTMESSAGE, GETFIRSTMESSAGE, CONFIRMMESSAGE), alike. */
int qrp_serve_delivery(connectorthread_t *ct, int op, qrp_oh_t *request);
/* An entry fetched and not confirmed when the session ends goes back to the queue. */
void qrp_release_held(connectorchild_t *cc);
/* The administration operations (connector listing, refresh and reload, hold, forced close, SQL,
 * database, plugin, group and cluster listings), alike. */
int qrp_serve_adminop(connectorthread_t *ct, int op, qrp_oh_t *request);
/* The phonebook operations (PBCREATE to PBLIST), alike. */
int qrp_serve_phonebook(connectorthread_t *ct, int op, qrp_oh_t *request);
/* PBCREATE, PBDELETE, PBADD, PBUPDATE or PBREMOVE on the global profile's books for username;
 * isadmin: the caller holds the phonebook permission (every book). The result code: 0, 2 for a
 * missing option or a PBID or PBTYPE that is no decimal number, 10 for a shared book without
 * the permission or another user's book, 14 without a database handle or result, else the
 * database's error code. */
int pb_action(const qrp_oh_t *request, int op, const char *username, int isadmin);
/* The PBLIST reply into reply: RETCODE, then a book's entries (PBID given) or the books the
 * user may read. Returns 0, or 2 or 10 (nothing added) when PBID is no number or names a book
 * the user may not read. Without a database handle nothing is added. */
int pb_genlist_to(const qrp_oh_t *request, const char *username, int isadmin, qrp_oh_t *reply);
/* The same written as option lines of an encoded frame (qrp_encode_option), the rows going
 * from the database straight into out as they arrive. */
int pb_genlist_encode(const qrp_oh_t *request, const char *username, int isadmin, vbuf_t *out);
/* The type of a book by its id (kind 1) or by one of its entries' ids (kind 2); 0 for none. */
int pb_gettype(DBH *dbh, int64_t id, int kind);
/* A message by id into oh (its options): 0, 7 unknown, 10 another user's and the caller
 * lacks the right to see every queue. */
int connector_query_message(connectorchild_t *cc, const char *id, qrp_oh_t *oh,
                            const char *username);
/* A received report built from the entry's options and matched; the matching's result. */
int inject_dlr(connectorchild_t *cc, QE *qe, int bufferedstatus, qeid_t *id);

#ifdef __cplusplus
}
#endif

#endif
