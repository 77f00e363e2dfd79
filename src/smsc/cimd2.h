/* The CIMD2 driver and its SMSCI variant: the in-memory form of one operation, the two frame
 * forms (CIMD2 with STX, checksum and ETX; SMSCI with "<" and CR LF), the field scanner, the
 * PDU log line, and the sessions and operations towards SMSCs and client applications. */
#ifndef KUV_SMSC_CIMD2_H
#define KUV_SMSC_CIMD2_H

#include <stddef.h>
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
typedef struct deadline deadline_t;
typedef struct QE QE;

typedef enum cimd2_op_no_e {
    CIMD2_OP_LOGIN = 1,
    CIMD2_OP_LOGOUT = 2,
    CIMD2_OP_SUBMIT_MESSAGE = 3,
    CIMD2_OP_ENQUIRE_MESSAGE_STATUS = 4,
    CIMD2_OP_DELIVERY_REQUEST = 5,
    CIMD2_OP_CANCEL_MESSAGE = 6,
    CIMD2_OP_SET = 8,
    CIMD2_OP_GET = 9,
    CIMD2_OP_DELIVER_MESSAGE = 20,
    CIMD2_OP_DELIVER_STATUS_REPORT = 23,
    CIMD2_OP_ALIVE = 40,
    CIMD2_OP_LOGIN_RESP = 51,
    CIMD2_OP_LOGOUT_RESP = 52,
    CIMD2_OP_SUBMIT_MESSAGE_RESP = 53,
    CIMD2_OP_ENQUIRE_MESSAGE_STATUS_RESP = 54,
    CIMD2_OP_DELIVERY_REQUEST_RESP = 55,
    CIMD2_OP_CANCEL_MESSAGE_RESP = 56,
    CIMD2_OP_SET_RESP = 58,
    CIMD2_OP_GET_RESP = 59,
    CIMD2_OP_DELIVER_MESSAGE_RESP = 70,
    CIMD2_OP_DELIVER_STATUS_REPORT_RESPONSE = 73,
    CIMD2_OP_ALIVE_RESPONSE = 90,
    CIMD2_OP_GENERAL_ERROR_RESPONSE = 98,
    CIMD2_OP_NACK = 99,
    /* Not an operation: makes room in the type for any number a received header carries. */
    CIMD2_OP_ANY = 0x7FFFFFFF
} cimd2_op_no_t;

typedef enum cimd2_field_no_e {
    CIMD2_FIELD_USERIDENTITY = 10,
    CIMD2_FIELD_PASSWORD = 11,
    CIMD2_FIELD_DESTADDR = 21,
    CIMD2_FIELD_ORIGADDR = 23,
    CIMD2_FIELD_ORIGADDRALPHANUM = 27,
    CIMD2_FIELD_ORIGVISITEDMSCADDR = 28,
    CIMD2_FIELD_DCS = 30,
    CIMD2_FIELD_UDH = 32,
    CIMD2_FIELD_USERDATA = 33,
    CIMD2_FIELD_USERDATABINARY = 34,
    CIMD2_FIELD_TRANSPORTTYPE = 41,
    CIMD2_FIELD_MSGTYPE = 42,
    CIMD2_FIELD_MMS = 44,
    CIMD2_FIELD_OPERATIONTIMER = 45,
    CIMD2_FIELD_VPREL = 50,
    CIMD2_FIELD_VPABS = 51,
    CIMD2_FIELD_PROTOCOLID = 52,
    CIMD2_FIELD_DELTIMEREL = 53,
    CIMD2_FIELD_DELTIMEABS = 54,
    CIMD2_FIELD_REPLYPATH = 55,
    CIMD2_FIELD_STATUSREPORTREQ = 56,
    CIMD2_FIELD_CANCELENABLED = 58,
    CIMD2_FIELD_CANCELMODE = 59,
    CIMD2_FIELD_SCTS = 60,
    CIMD2_FIELD_STATUSCODE = 61,
    CIMD2_FIELD_STATUSERRORCODE = 62,
    CIMD2_FIELD_DISCHARGETIME = 63,
    CIMD2_FIELD_TARIFFCLASS = 64,
    CIMD2_FIELD_SERVICEDESCRIPTION = 65,
    CIMD2_FIELD_MESSAGECOUNT = 66,
    CIMD2_FIELD_PRIORITY = 67,
    CIMD2_FIELD_DLRMODE = 68,
    CIMD2_FIELD_GETPARAMETER = 500,
    CIMD2_FIELD_MCTIME = 501,
    CIMD2_FIELD_ERRORCODE = 900,
    CIMD2_FIELD_ERRORTEXT = 901
} cimd2_field_no_t;

/* The subprotocol number of SMSCI (the connector's subprotocol). */
#define CIMD2_SUBPROTOCOL_SMSCI 4

#define CIMD2_STX 0x02
#define CIMD2_ETX 0x03
#define CIMD2_TAB 0x09

/* The longest frame read: CIMD2 messages are a few hundred bytes, so a peer that sends more
 * without an end byte is garbling the stream. */
#define CIMD2_MAXFRAME 16384

/* Results of the frame reader besides 0, -1 and -2: the frame was read to its end but did not
 * parse (answered with GENERAL_ERROR_RESPONSE), or its checksum was wrong (NACK). */
#define CIMD2_READ_MALFORMED (-3)
#define CIMD2_READ_BADCHECKSUM (-4)

/* Error codes of GENERAL_ERROR_RESPONSE: a syntax error, a value of the wrong form. */
#define CIMD2_ERR_SYNTAX 2
#define CIMD2_ERR_FORMAT 8

typedef struct cimd2_header_s {
    int trn;
    cimd2_op_no_t operation;
} cimd2_header_t;

typedef struct cimd2_op_s {
    cimd2_header_t header;
    qrp_oh_t oh; /* fields without a member of their own, by number, every occurrence */
    int field_cancelmode;
    int field_dcs;
    int field_deltimerel;
    int field_dlrmode;
    int field_errorcode;
    int field_messagecount;
    int field_priority;
    int field_protocolid;
    int field_replypath;
    int field_service_description;
    int field_statuscode;
    int field_statuserrorcode;
    int field_status_report_req;
    int field_tariff_class;
    int field_vprel;
    vbuf_t field_deltimeabs;
    vbuf_t field_destaddr;
    vbuf_t field_dischargetime;
    vbuf_t field_errortext;
    vbuf_t field_origaddr;
    vbuf_t field_origaddr_alphanum;
    vbuf_t field_password;
    vbuf_t field_scts;
    vbuf_t field_udh;
    vbuf_t field_userdata;
    vbuf_t field_userdata_binary;
    vbuf_t field_useridentity;
    vbuf_t field_vpabs;
    vbuf_t data; /* the field part as read */
    /* Set by the reader: the GENERAL_ERROR_RESPONSE code of a frame that did not parse (0
     * when it did), and whether the header was readable (its trn can be answered). */
    int frame_error;
    int header_ok;
} cimd2_op_t;

typedef struct cimd2_build_arg_s {
    cimd2_op_t op;
    qepdu_t *qepdu; /* NULL for session operations and responses */
} cimd2_build_arg_t;

/* Fills the record from the connector and the PDU; non-zero refuses (nothing is sent). */
typedef int (*cimd2_build_func_t)(connectorthread_t *ct, cimd2_build_arg_t *arg);

/* Records. */
void cimd2_op_init(cimd2_op_t *op, char *buf, size_t size);
void cimd2_op_clear(cimd2_op_t *op);
void cimd2_op_clear_ptr(cimd2_op_t **op);

/* Names: "UNKNOWN" / NULL for numbers without one. */
const char *cimd2_opname(int operation);
/* The meaning of an error code of a negative answer, NULL for one the protocol does not
 * name. */
const char *cimd2_error_text(int code);
const char *cimd2_fieldname(int field);
/* Option-set fields the PDU log shows in hexadecimal, ended by -1. */
extern const int cimd2_binaryfields[];

/* Field writers. */
void cimd2_add_field2(vbuf_t *buf, int field, const char *data, int len);
void cimd2_add_field_vbuf(vbuf_t *buf, int field, const vbuf_t *value);
void cimd2_add_fieldint(vbuf_t *buf, int field, int value);
void cimd2_add_fieldint_above(vbuf_t *buf, int field, int value, int threshold);
void cimd2_add_hexfield(vbuf_t *buf, int field, const void *data, int len);

/* Per-operation field writers. */
void cimd2_encode_login(const cimd2_op_t *op, vbuf_t *buf);
void cimd2_encode_enquire(const cimd2_op_t *op, vbuf_t *buf);
void cimd2_encode_submit_message(const cimd2_op_t *op, vbuf_t *buf);
void cimd2_encode_delivery_request(const cimd2_op_t *op, vbuf_t *buf);
void cimd2_encode_cancel_message(const cimd2_op_t *op, vbuf_t *buf);
void cimd2_encode_deliver_message(const cimd2_op_t *op, vbuf_t *buf);
void cimd2_encode_deliver_dlr(const cimd2_op_t *op, vbuf_t *buf);
void cimd2_encode_login_resp(const cimd2_op_t *op, vbuf_t *buf);
void cimd2_encode_submit_message_resp(const cimd2_op_t *op, vbuf_t *buf);
void cimd2_encode_enquire_resp(const cimd2_op_t *op, vbuf_t *buf);
void cimd2_encode_delivery_request_resp(const cimd2_op_t *op, vbuf_t *buf);
void cimd2_encode_cancel_message_resp(const cimd2_op_t *op, vbuf_t *buf);
void cimd2_encode_deliver_message_resp(const cimd2_op_t *op, vbuf_t *buf);

/* Appends the complete frame of the record, SMSCI form when subprotocol is 4. */
void cimd2_encode_pdu(const cimd2_op_t *op, vbuf_t *out, int subprotocol);

/* Parsing over bytes. The header (without the frame start and, for SMSCI, without its TAB;
 * CIMD2 with its TAB): 0, or -1 when it is not a header of that form. */
int cimd2_parse_header(const char *bytes, int len, int subprotocol, cimd2_header_t *header);
/* Stores one received field; 0, or CIMD2_ERR_FORMAT for a numeric field whose value is not
 * a decimal number. */
int cimd2_set_field(cimd2_op_t *op, int field, const char *value, int len);
/* Parses op->data (the field part, checksum included for CIMD2). headersum: the byte sum of
 * the frame before the field part (STX and header). 0, -1 a syntax error (op->frame_error 2 or
 * 8), CIMD2_READ_BADCHECKSUM. logname may be NULL. */
int cimd2_parse_data(cimd2_op_t *op, int subprotocol, unsigned headersum, const char *logname);
/* Decodes one frame body (the bytes between the frame start and the end byte) into op; the
 * reader's results (0, CIMD2_READ_MALFORMED, CIMD2_READ_BADCHECKSUM). Reads nothing beyond
 * len. */
int cimd2_decode_frame(cimd2_op_t *op, const char *body, int len, int subprotocol,
                       const char *logname);

/* Reading from an instance's connection. */
int cimd2_read_operation(connectorchild_t *cc, cimd2_op_t *op, deadline_t *deadline);

/* The PDU log line: its texts, and the line itself (when connector_logpdu asks). */
void cimd2_pdudump_text(const cimd2_op_t *op, vbuf_t *optext, vbuf_t *trntext, vbuf_t *fields);
void cimd2_pdudump(connectorchild_t *cc, const cimd2_op_t *op, int incoming);

/* ---- Sessions and operations ---- */

int cimd2_statusfromqrp(int status);
int cimd2_statustoqrp(int code);
void cimd2_add_error(cimd2_op_t *op, int code, const char *text);

void cimd2_func_setup(connector_t *connector);
int cimd2_op_login(connectorthread_t *ct, QE *qe);
int cimd2_op_logout(connectorthread_t *ct);
int cimd2_op_keepalive(connectorthread_t *ct);
void cimd2_op_pollreceive(connectorthread_t *ct, void *arg);
int cimd2_send(connectorthread_t *ct, qepdu_t *pdu);
int cimd2_readop(connectorthread_t *ct, deadline_t *deadline);

int cimd2_push_op(connectorthread_t *ct, cimd2_build_func_t build, cimd2_build_arg_t *arg);
int cimd2_push_response(connectorthread_t *ct, cimd2_op_t *resp);
/* The operation a PDU goes out as (cimd2_op_no_t). */
int cimd2_select_send_op(connectorthread_t *ct, qepdu_t *pdu);
/* Handles one received operation (the reader calls it after cimd2_read_operation); id, when
 * given, gets the id of the entry a received message became. */
int cimd2_process(connectorthread_t *ct, cimd2_op_t *op, vbuf_t *id);

#ifdef __cplusplus
}
#endif

#endif
