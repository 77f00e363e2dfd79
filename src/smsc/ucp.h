/* The UCP/EMI driver: the in-memory form of one operation, the frame codec (header, fields,
 * checksum), the PDU log line, sessions (transaction numbers, login, keep-alive, dispatch)
 * and the message operations on both sides. The codec is pure over buffers so that the
 * sessions, the tools and the fuzzers share it. */
#ifndef KUV_SMSC_UCP_H
#define KUV_SMSC_UCP_H

#include <stddef.h>
#include <stdint.h>
#include <time.h>

#include "foundation/vbuf.h"
#include "messages/option.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct connectorchild_s connectorchild_t;
typedef struct connectorthread_s connectorthread_t;
typedef struct connector_s connector_t;
typedef struct qepdu_s qepdu_t;
typedef struct QE QE;
typedef struct deadline deadline_t;

/* Framing. */
#define UCP_STX 0x02
#define UCP_ETX 0x03
#define UCP_HEADER_SIZE 14
/* The length counts everything between STX and ETX: header, fields and checksum. */
#define UCP_MIN_LENGTH 16
#define UCP_MAX_LENGTH 69999
/* Transaction numbers 0 to 99; requests use 1 to 99. */
#define UCP_NTRN 100

/* Results of reading a frame beyond 0, -1 (nothing complete by the deadline) and -2 (a
 * corrupted header, or the connection gone). The frame was read to its end, so the stream
 * stays in step; a request among them is answered with a NACK. */
#define UCP_READ_BADSUM (-3)      /* the checksum does not match: EC 01 */
#define UCP_READ_BADFIELDS (-4)   /* the fields do not parse: EC 02 */
#define UCP_READ_UNSUPPORTED (-5) /* a request no field list reads: EC 03 */

/* Error codes of a NACK. */
#define UCP_EC_CHECKSUM 1
#define UCP_EC_SYNTAX 2
#define UCP_EC_NOT_SUPPORTED 3
#define UCP_EC_NOT_ALLOWED 4
#define UCP_EC_AUTH_FAILURE 7

/* Operations. */
#define UCP_OP_CALL_INPUT 1
#define UCP_OP_CALL_INPUT_MULTI 2
#define UCP_OP_CALL_INPUT_SUPP 3
#define UCP_OP_SMS_MSG_TRANSFER 30
#define UCP_OP_MT_ALERT 31
#define UCP_OP_SUBMIT_SHORT_MESSAGE 51
#define UCP_OP_DELIVERY_SHORT_MESSAGE 52
#define UCP_OP_DELIVERY_NOTIFICATION 53
#define UCP_OP_MODIFY_SHORT_MESSAGE 54
#define UCP_OP_INQUIRY_MESSAGE 55
#define UCP_OP_DELETE_MESSAGE 56
#define UCP_OP_RESPONSE_INQUIRY_MESSAGE 57
#define UCP_OP_RESPONSE_DELETE_MESSAGE 58
#define UCP_OP_SESSION_MANAGEMENT 60
#define UCP_OP_PROVISIONING_ACTIONS 61
#define UCP_OP_SUBSCRIBER_INFO 95
#define UCP_OP_CHARGING_INFORMATION 96
#define UCP_OP_PROTOCOL_VERSION 99

/* Field numbers; 98 and 99 exist in responses only (the ACK/NACK character, and the
 * recipient and time stamp of an acknowledgement). */
enum {
    UCP_FIELD_ADC = 1,
    UCP_FIELD_OADC = 2,
    UCP_FIELD_AC = 3,
    UCP_FIELD_NRQ = 4,
    UCP_FIELD_NADC = 5,
    UCP_FIELD_NT = 6,
    UCP_FIELD_NPID = 7,
    UCP_FIELD_LRQ = 8,
    UCP_FIELD_LRAD = 9,
    UCP_FIELD_LPID = 10,
    UCP_FIELD_DD = 11,
    UCP_FIELD_DDT = 12,
    UCP_FIELD_VP = 13,
    UCP_FIELD_RPID = 14,
    UCP_FIELD_SCTS = 15,
    UCP_FIELD_DST = 16,
    UCP_FIELD_RSN = 17,
    UCP_FIELD_DSCTS = 18,
    UCP_FIELD_MT = 19,
    UCP_FIELD_NB = 20,
    UCP_FIELD_MSG = 21,
    UCP_FIELD_MMS = 22,
    UCP_FIELD_PR = 23,
    UCP_FIELD_DCS = 24,
    UCP_FIELD_MCLS = 25,
    UCP_FIELD_RPI = 26,
    UCP_FIELD_CPG = 27,
    UCP_FIELD_RPLY = 28,
    UCP_FIELD_OTOA = 29,
    UCP_FIELD_HPLMN = 30,
    UCP_FIELD_XSER = 31,
    UCP_FIELD_MVP = 32,
    UCP_FIELD_EC = 33,
    UCP_FIELD_SM = 34,
    UCP_FIELD_OTON = 35,
    UCP_FIELD_ONPI = 36,
    UCP_FIELD_STYP = 37,
    UCP_FIELD_PWD = 38,
    UCP_FIELD_NPWD = 39,
    UCP_FIELD_VERS = 40,
    UCP_FIELD_LADC = 41,
    UCP_FIELD_LTON = 42,
    UCP_FIELD_LNPI = 43,
    UCP_FIELD_OPID = 44,
    UCP_FIELD_RES1 = 45,
    UCP_FIELD_RES2 = 46,
    UCP_FIELD_ACK = 98,
    UCP_FIELD_ADC_SCTS = 99
};

typedef struct ucp_header {
    int trn;     /* 0 to 99 */
    int datalen; /* written: the field part's length; read: the whole length until the body is
                  * parsed, then the field part's. Held in full (up to 69999), never wrapped. */
    char o_r;    /* 'O' request, 'R' response */
    int operation;
} ucp_header_t;

/* One operation being read or written. Int members hold -1 when absent where
 * ucp_op_init says so, else 0; text members are empty when absent. */
typedef struct ucp_op_t {
    ucp_header_t header;
    qrp_oh_t oh; /* received fields without a member of their own, by field number */
    char a_or_n; /* 'A' or 'N' of a response; 0 while undecided */
    int field_dd, field_dst, field_ec, field_lrq, field_mcls, field_mt, field_nb, field_nt,
        field_nrq, field_opid, field_pr, field_styp;
    vbuf_t field_ac, field_adc, field_ddt, field_dscts, field_hplmn, field_lpid, field_lrad,
        field_msg, field_mvp, field_nadc, field_npid, field_oadc, field_onpi, field_otoa,
        field_oton, field_pwd, field_rpi, field_rpid, field_rsn, field_scts, field_sm, field_vers,
        field_vp, field_xser;
    vbuf_t data; /* the field part, read or being written */
} ucp_op_t;

/* The transaction-number table of an instance (its trndata), under trnlock. */
typedef struct ucp_trninfo_s {
    unsigned char busy[UCP_NTRN];
} ucp_trninfo_t;

/* The outcome of handling one received request (the SMPP driver's connectorresp_t with a
 * UCP response record). */
typedef struct ucp_resp_s {
    int delayed; /* 1: the response is written later */
    QE *qe;      /* the entry made from the request, handed to intake */
    ucp_op_t *respop;
} ucp_resp_t;

/* A request whose answer waits for a proxied partner, kept as the entry's proxy data. */
typedef struct ucp_pd_s {
    int trn;
    int operation;
    vbuf_t destaddr; /* the recipient echoed in the ACK */
    vbuf_t scts;     /* the time stamp echoed in the ACK */
    connectorchild_t *cc;
} ucp_pd_t;

/* ---- Frames, fields and the PDU log line ---- */

const char *ucp_opname(int operation); /* "UNKNOWN" for unassigned numbers */
/* The meaning of an error code (EC) of a negative answer, NULL for one the protocol does not
 * name. */
const char *ucp_error_text(int ec);
const char *ucp_fieldname(int field);  /* NULL for unassigned numbers */
extern const int ucp_binaryfields[];   /* ended by -1; empty */

/* buf/size: caller storage the field part uses first (may be NULL/0). */
void ucp_op_init(ucp_op_t *op, char *buf, size_t size);
void ucp_op_clear(ucp_op_t *op);

/* The two hexadecimal digits' value: the byte sum modulo 256. */
int ucp_checksum(const void *bytes, size_t len);

/* Reading. ucp_parse_header: 0, or -2 for a corrupted header (a byte that is not printable,
 * a missing slash, a transaction, length or operation character that is not a digit, a length
 * outside 16 to 69999). ucp_parse_data: body holds what follows the header (fields, checksum,
 * ETX); 0, UCP_READ_BADSUM, UCP_READ_BADFIELDS or UCP_READ_UNSUPPORTED. Neither reads
 * beyond its bytes. cc may be NULL (log lines then carry no instance). */
int ucp_parse_header(connectorchild_t *cc, const char *bytes, ucp_op_t *op);
int ucp_parse_data(connectorchild_t *cc, ucp_op_t *op, const char *body, int len);
int ucp_parse_fields(ucp_op_t *op, const char **pos, const char *end, const int *list);
int ucp_getfield(const char **pos, const char *end, ucp_op_t *op, int field);
/* Splits "recipient:timestamp" at the first ':'; both are emptied first. */
void ucp_parse_sm(const char *text, int len, vbuf_t *recipient, vbuf_t *scts);
/* Reads one frame from the instance's connection: 0, -1, -2, UCP_READ_ codes, or another
 * negative read result of the connection layer. */
int ucp_read_header(connectorchild_t *cc, ucp_op_t *op, deadline_t *deadline);
int ucp_read_operation(connectorchild_t *cc, ucp_op_t *op, deadline_t *deadline);
/* As ucp_read_operation for a record not yet set up: once a frame has begun it is set up
 * (ucp_op_init with buf/size) and *ready set to 1; only then does the caller clear it. */
int ucp_read_frame(connectorchild_t *cc, ucp_op_t *op, char *buf, size_t size,
                   deadline_t *deadline, int *ready);
/* The frame at the front of len bytes (anything before its STX is passed over): 0, 1 when
 * more bytes are needed, or the codes above. *used: the bytes consumed (on -2 up to and with
 * the bad header). */
int ucp_frame_decode(connectorchild_t *cc, const void *buf, size_t len, ucp_op_t *op, size_t *used);

/* Writing. ucp_op_encode writes the field part into op->data (the ACK or NACK for a
 * response), then appends the whole frame to out. */
void ucp_op_encode(ucp_op_t *op, vbuf_t *out, int response);
void ucp_op_build_record(ucp_header_t *header, vbuf_t *out, const vbuf_t *fields);
void ucp_build_header(vbuf_t *out, const ucp_header_t *header, int length);
void ucp_append_ack(ucp_op_t *op, vbuf_t *data);
void ucp_op_encode_addresses(ucp_op_t *op, vbuf_t *data);
void ucp_op_encode_message(ucp_op_t *op, vbuf_t *data);
void ucp_op_encode_call_input(ucp_op_t *op, vbuf_t *data);
void ucp_op_encode_call_input_supp(ucp_op_t *op, vbuf_t *data);
void ucp_op_encode_msg_transfer(ucp_op_t *op, vbuf_t *data);
void ucp_op_encode_mt_alert(ucp_op_t *op, vbuf_t *data);
void ucp_op_encode_op5x(ucp_op_t *op, vbuf_t *data);
void ucp_op_encode_bind(ucp_op_t *op, vbuf_t *data);

/* The PDU log line: its three texts, and the line itself when connector_logpdu asks. */
void ucp_pdudump_text(const ucp_op_t *op, vbuf_t *cmdtext, vbuf_t *trntext, vbuf_t *fieldtext);
void ucp_pdudump(connectorchild_t *cc, const ucp_op_t *op, int incoming);
void ucp_pdudump_fields(const ucp_op_t *op, vbuf_t *out);
void ucp_pdudump_int(vbuf_t *buf, int value, int field, int threshold);
void ucp_pdudump_vbuf(vbuf_t *buf, const vbuf_t *text, int field, int flags);

/* ---- Sessions ---- */

int ucp_login(connectorthread_t *ct, QE *qe);
int ucp_op_session_management(connectorthread_t *ct, int styp);
int ucp_op_mt_alert(connectorthread_t *ct);
int ucp_readop(connectorthread_t *ct, deadline_t *deadline);
void ucp_process(connectorthread_t *ct, ucp_op_t *op, vbuf_t *id);
void ucp_process_op(connectorthread_t *ct, ucp_op_t *op, vbuf_t *id);
void ucp_process_resp(connectorthread_t *ct, ucp_op_t *op);
/* message: the frame carries a message PDU. 0 or the writer's result; -1 when no
 * transaction number could be had. */
int ucp_push_record(connectorthread_t *ct, ucp_op_t *op, qepdu_t *pdu, int message);
int ucp_trninc(connectorthread_t *ct);
int ucp_find_free_trn(connectorchild_t *cc);
void ucp_trninfo_init(connectorchild_t *cc);
void ucp_trninfo_free(connectorchild_t *cc);
void ucp_clear_trn(connectorchild_t *cc, int trn);
int ucp_accept_incoming(connectorthread_t *ct, ucp_op_t *resp);
void ucp_set_response_error(ucp_op_t *resp, int ec, const char *sm);
void ucp_set_response_error_int(ucp_op_t *resp, int ec, int number);
void ucp_post_response(connectorchild_t *cc, QE *qe, int status);
void ucp_post_response2(connectorchild_t *cc, QE *qe, int status);
void ucp_post_login_response(connectorchild_t *cc, QE *qe, int trn);
/* Writes a plain ACK with that number and operation. */
void ucp_push_reply(connectorchild_t *cc, int trn, int operation);
ucp_pd_t *ucp_pd_create(int trn, int operation, const char *destaddr, const vbuf_t *scts);
void ucp_pd_free(void *pd);

/* ---- Sending ---- */

/* 0 handed to the writer, 11 refused as empty, 13 not handed over. */
int ucp_send(connectorthread_t *ct, qepdu_t *pdu);
int ucp_op_submit_short_message(connectorthread_t *ct, qepdu_t *pdu, ucp_op_t *op);
int ucp_op_delivery_short_message(connectorthread_t *ct, qepdu_t *pdu, ucp_op_t *op);
int ucp_op_call_input(connectorthread_t *ct, qepdu_t *pdu, ucp_op_t *op);
int ucp_op_call_input_supp(connectorthread_t *ct, qepdu_t *pdu, ucp_op_t *op);
int ucp_op_sms_msg_transfer(connectorthread_t *ct, qepdu_t *pdu, ucp_op_t *op);
int ucp_op_delete_message(connectorthread_t *ct, qepdu_t *pdu, ucp_op_t *op);
int ucp_op_response_inquiry_message(connectorthread_t *ct, qepdu_t *pdu, ucp_op_t *op);
int ucp_op_response_delete_message(connectorthread_t *ct, qepdu_t *pdu, ucp_op_t *op);
/* flags: 1 the alphanumeric check, 2 AC. *ton (may be NULL) gets the source's TON. */
#define UCP_ADDR_ALPHA 1
#define UCP_ADDR_AC 2
void ucp_addaddressinfo(ucp_op_t *op, connectorchild_t *cc, qepdu_t *pdu, int *ton, int flags);
void ucp_append_alphanumeric(connectorchild_t *cc, const char *addr, vbuf_t *out);
int ucp_addmessage(ucp_op_t *op, qepdu_t *pdu);
void ucp_adddefdelivery(connectorthread_t *ct, ucp_op_t *op, QE *qe);
void ucp_addvp(connectorthread_t *ct, ucp_op_t *op, QE *qe);
/* Appends the local time of now plus secs (rounded up to whole minutes) as DDMMYYhhmm. */
void ucp_calcvp(vbuf_t *out, time_t now, long secs);
const char *ucp_ton2otoa(int ton); /* "1139", "5039" or NULL */
/* NADC from a DLRADDRESS URL: 0 with out filled, -1 (out empty) when it gives none. */
int ucp_nadc_from_url(connectorchild_t *cc, const char *dlraddress, vbuf_t *out);
void ucp_xser_append(connectorthread_t *ct, vbuf_t *out, qepdu_t *pdu);
void ucp_xser_add(vbuf_t *out, int type, const void *data, int len);
void ucp_xser_addhex(vbuf_t *out, int type, const char *hex, int hexlen);
void ucp_xser_add_extra(QE *qe, vbuf_t *out);

/* ---- Receiving ---- */

void ucp_handle_submit(connectorthread_t *ct, ucp_op_t *op, ucp_resp_t *resp, int trn,
                       int operation);
/* 0, or -1 when XSER is invalid or the text is empty on a REJECT_EMPTY connector. */
int ucp_parse_xser_and_msg(connectorchild_t *cc, QE *qe, ucp_op_t *op);
/* 0, or -1 for an invalid UDH or an element that runs past the field. */
int ucp_xser_parse(connectorchild_t *cc, QE *qe, const char *hex, int len, int *dcs_seen);
/* Seconds from now of a UCP time DDMMYYhhmm; INT32_MIN when missing or not 10 characters. */
long ucp_parsevp(connectorchild_t *cc, const char *text, time_t now);
void ucp_otoa2ton(const char *otoa, int *ton, int *npi);
/* An alphanumeric OADC (length prefix, then packed GSM 7-bit as hex) into ISO-8859-1 text;
 * 0, or -1 when the prefix is not hexadecimal or asks for more than the field holds. */
int ucp_decode_alphanumeric(const char *oadc, int len, vbuf_t *out);
void ucp_handle_dlr(connectorthread_t *ct, ucp_op_t *op);
int ucp_statustoqrp(int dst);

/* ---- Operations of the service module (modify, inquiry, delete; notifications) ----
 * Called by the dispatcher and by ucp_send. Each handler sets the response (ACK or NACK) or
 * marks it delayed; one that leaves it undecided gets NACK 03. */
void ucp_handle_modify(connectorthread_t *ct, ucp_op_t *op, ucp_resp_t *resp, int trn);
void ucp_handle_inquiry(connectorchild_t *cc, ucp_op_t *op, ucp_resp_t *resp, int trn);
void ucp_handle_delete(connectorchild_t *cc, ucp_op_t *op, ucp_resp_t *resp, int trn);
/* The builder of operation 53 (like the others: 0, or 11 when nothing is to be sent). */
int ucp_op_delivery_notification(connectorthread_t *ct, qepdu_t *pdu, ucp_op_t *op);

#ifdef __cplusplus
}
#endif

/* ---- Notification texts, error-code maps and the modify, inquiry and delete service ---- */

#ifdef __cplusplus
extern "C" {
#endif

typedef struct dynconf3_s dynconf3_t;
typedef struct pbuf_t pbuf_t;
typedef struct mutex_s mutex_t;

/* The values a notification template substitutes. */
typedef enum acision_key_e {
    ACISION_NONE = 0,
    ACISION_MOAD = 1,  /* the source of the reported message */
    ACISION_MRAD = 2,  /* its destination */
    ACISION_MERR = 3,  /* the error code, decimal */
    ACISION_MERS = 4,  /* the error code's text */
    ACISION_MSCTS = 5, /* the id the client was given */
    ACISION_MADD4 = 6, /* the date, YYYY-MM-DD */
    ACISION_MADT2 = 7  /* the time of day, hh:mm:ss */
} acision_key_t;

/* One part of a template: a text (or none) followed by the value of a key. A template is a
 * pbuf_t of parts that owns them. */
typedef struct acision_msgpart_s {
    char *text; /* NULL for none */
    int len;
    acision_key_t key;
} acision_msgpart_t;

/* Template slots, by report status: 1 delivered, 3 failed, 4 deleted, 8 buffered. */
#define UCP_ACISION_SLOTS 11

acision_msgpart_t *acision_msgpart_create(const char *text, acision_key_t key);
/* No text for length 0. */
acision_msgpart_t *acision_msgpart_create2(const char *text, int len, acision_key_t key);
void acision_msgpart_free(acision_msgpart_t *part);
/* 1 when the len bytes of text are the keyword exactly. */
int kwmatch(const char *text, int len, const char *keyword);
/* A template from the configuration syntax ("@MRAD" and the like); never NULL. */
pbuf_t *acision_parse_msg(const char *text);

/* Fills the connector's function slots with the UCP driver's. */
void ucp_func_setup(connector_t *connector);

/* Set-up while a UCP connector is configured: the templates and the global message-error
 * map once per process (from the GENERAL settings taken last), the connector's SMPP-to-EC
 * map, and the global MERR texts from merrfile when not yet read. */
void ucp_load_maps(connector_t *connector, const char *merrfile);
/* Takes the GENERAL settings they are made from (before the connector sections are read). */
void ucp_general_settings(dynconf3_t *dc);
/* The connector keywords. 0, or -1 when the file cannot be read (the rows read so far
 * stay). The MERR reader with a NULL connector reads the global map. */
int ucp_read_esme_to_ec_map(connector_t *connector, const char *filename);
int ucp_read_smpp_nec_to_ucp_map(connector_t *connector, const char *filename);
int ucp_read_merr_to_mers_map(connector_t *connector, const char *filename);
/* Once all connectors are built: the global network-error map, once per process. */
void ucp_populate_network_tree(void);
/* 1 and both outputs set when the code is mapped, else 0. */
int ucp_from_network_error(connectorchild_t *cc, int code, int *rsn, int *merr);
int ucp_from_message_error(int code, int *rsn, int *merr);
/* Appends the text of a MERR code, or nothing for an unknown one. */
void append_mers(connectorchild_t *cc, vbuf_t *buffer, int merr);
/* Appends the notification text for a report as upper-case hexadecimal. */
void ucp_format_dlr_amsg(connectorchild_t *cc, vbuf_t *buffer, const char *source,
                         const char *dest, const char *messageid, int status, int merr,
                         time_t when);
/* Appends a template filled in with the values (plain text). */
void acision_fill(connectorchild_t *cc, vbuf_t *text, pbuf_t *tpl, const char *source,
                  const char *dest, const char *messageid, int merr, time_t when);
/* The template for a report status, or NULL. */
pbuf_t *ucp_get_acision_msg(connectorchild_t *cc, int status);
void ucp_cleanup_connector(connector_t *connector);
void ucp_cleanup(void);

/* The fields of a delivery notification (53) for a report entry, before they are put into
 * an operation: everything but the frame. Texts are owned by the record. */
typedef struct ucp_dlrfields_s {
    int dst;      /* 0 delivered, 1 buffered, 2 failed */
    int rsn, merr;
    vbuf_t adc, otoa, oadc, scts, dscts, rsntext, msg; /* msg as hexadecimal */
} ucp_dlrfields_t;
void ucp_dlrfields_init(ucp_dlrfields_t *fields);
void ucp_dlrfields_clear(ucp_dlrfields_t *fields);
/* Fills the record from the report entry; username is the session's user (Acision mode),
 * now the current time. */
void ucp_dlrfields_build(connectorchild_t *cc, QE *qe, const char *username, time_t now,
                         ucp_dlrfields_t *fields);
/* DELIVERED gives 0; INPROCESS, QUEUED and RELAYED 1; everything else 2. */
int ucp_statusfromqrp(int status);


/* The collector of one inquiry or delete: the ACK waits until count is 0. */
typedef struct query_master_s {
    int trn;
    mutex_t *lock;
    int count; /* forwarded requests unanswered, plus one while the request forwards */
    int hits;  /* messages reported as buffered */
    char *source, *dest;
    connectorchild_t *cc; /* the client's instance */
    int operation;        /* 55 or 56 */
} query_master_t;

/* One forwarded request, the proxy data of its entry. */
typedef struct query_child_s {
    vbuf_t messageid; /* the id the client knows */
    query_master_t *master;
    int answered;
} query_child_t;

/* The arguments of an inquiry. */
typedef struct modify_arg_s {
    int aclen;
    const char *ac, *source, *dest, *scts, *keyword;
    QE *qe;
} modify_arg_t;

query_master_t *query_master_create(connectorchild_t *cc, int trn, int operation,
                                    const char *source, const char *dest);
void query_master_free(query_master_t *master);
query_child_t *query_child_create(const char *messageid, query_master_t *master);
void query_child_free(query_child_t *child);
void handle_query_response(connectorchild_t *cc, QE *qe, int status);
void handle_delete_response(connectorchild_t *cc, QE *qe, int status);
/* Answer texts for the client (operations 57 and 58); messageid NULL for none. */
void ucp_post_inquiry_response(connectorchild_t *cc, const char *source, const char *dest,
                               const char *messageid);
void ucp_post_delete_response(connectorchild_t *cc, const char *source, const char *dest,
                              const char *messageid, int status);
/* The ids of a delete's MSG (hexadecimal of ids separated by blanks): 0 with *ids NULL for
 * an empty MSG (every message), 0 with a list (char *, owned), or -1 when MSG is not
 * even-length hexadecimal or names no id. */
int ucp_delete_ids(const char *hex, int len, pbuf_t **ids);
void ucp_forward_query(connectorchild_t *cc, query_master_t *master, const char *source,
                       const char *dest, struct dlr_messageinfo_t *record);
void ucp_forward_modify(connectorthread_t *ct, ucp_op_t *op, ucp_resp_t *resp, int trn,
                        int dlrvalue);
/* Copies one option of a modify request onto the queued entry. */
void ucp_modify_qe(qrp_option_t *option, QE *qe);

/* ---- The login of a proxy partner ----
 * Logs in for the client of a proxy master, once per connection: with the connector's USERNAME
 * and PASSWORD, else those of the relayed login (the entry, else the master's record). Without
 * any password the session counts as logged in and the master is told so at once. 0 or -1. */
int ucp_login_relayed(connectorthread_t *ct, QE *qe);

#ifdef __cplusplus
}
#endif

#endif
