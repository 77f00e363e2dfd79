/* The OIS driver: the binary frame (a ten-byte little-endian header and a body laid out field
 * by field per operation), the text coding of DELIVERSM (escaping and GSM 7-bit packing), the
 * PDU log line, and the sessions on both sides. The codec works over byte buffers so that the
 * sessions, the tools and the fuzzers share it. */
#ifndef KUV_SMSC_OIS_H
#define KUV_SMSC_OIS_H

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

#define OIS_HEADER_SIZE 10
/* kuv_op of a response: the operation plus this. */
#define OIS_RESP 100

/* Operation numbers. */
#define OIS_OP_SUBMITSM 0
#define OIS_OP_DELETESM 1
#define OIS_OP_REPLACESM 2
#define OIS_OP_DELETEALLSM 3
#define OIS_OP_STATUSREPORT 4
#define OIS_OP_ENQUIRESM 5
#define OIS_OP_CANCELSTATUSREPORT 6
#define OIS_OP_ALERTREQUEST 7
#define OIS_OP_ALERTSME 8
#define OIS_OP_DELIVERSM 9
#define OIS_OP_GETSUBINFO 10
#define OIS_OP_RETRIEVEREQUEST 11
#define OIS_OP_LOGIN 13
#define OIS_OP_UPDATESM 14
#define OIS_OP_EXTSUBMITSM 15
#define OIS_OP_EXTSTATUSREPORT 16

/* Field numbers (only those the driver reads or writes by name). */
#define OIS_FIELD_ACCEPTTIME 1
#define OIS_FIELD_ADDITIONALINFO 2
#define OIS_FIELD_DCS 6
#define OIS_FIELD_DUPMSGBEHAVIOR 11
#define OIS_FIELD_INVOKETIME 15
#define OIS_FIELD_MSISDN 19
#define OIS_FIELD_OPTIONALFIELDIND 24
#define OIS_FIELD_ORIGADDR 25
#define OIS_FIELD_PRIORITY 27
#define OIS_FIELD_PROTOCOLID 28
#define OIS_FIELD_RESULT 30
#define OIS_FIELD_SMTEXT 40
#define OIS_FIELD_SMTEXTSIZEC 42
#define OIS_FIELD_SMEREFNO 43
#define OIS_FIELD_SMSCREFNO 45
#define OIS_FIELD_STATUSREPORTREQ 50
#define OIS_FIELD_SUBLOGICALSMENUMBER 51
#define OIS_FIELD_SUBMISSIONOPTIONS 52
#define OIS_FIELD_VPABS 54
#define OIS_FIELD_VPREL 55
#define OIS_FIELD_VPTYPE 56
#define OIS_FIELD_USERNAME 57
#define OIS_FIELD_PASSWORD 58
#define OIS_FIELD_ORIGADDRTON 65
#define OIS_FIELD_ORIGADDRNPI 66
#define OIS_FIELD_DESTADDRTON 67
#define OIS_FIELD_DESTADDRNPI 68

/* Value types of a layout row. */
#define OIS_TYPE_STRING 1
#define OIS_TYPE_INT 2
#define OIS_TYPE_ADDRESS 3
#define OIS_TYPE_VP 4
#define OIS_TYPE_RESULT 5

/* Lengths the protocol fixes. */
#define OIS_PASSWORD_SIZE 6
#define OIS_USERNAME_MAX 16
#define OIS_ADDRESS_MAX 18
#define OIS_TIME_SIZE 14

/* RESULT values the gateway answers with. */
#define OIS_RESULT_OK 0
#define OIS_RESULT_REFUSED 1
#define OIS_RESULT_PLUGIN 2
#define OIS_RESULT_INVALID 3

typedef struct ois_header_t {
    char result;      /* 0 request, 1 response */
    char operation;   /* 0 to 16 */
    int8_t kuv_op;    /* operation, plus 100 for a response; -1 unset */
    uint16_t datalen; /* body bytes */
    uint32_t trn;
} ois_header_t;

/* One operation. Integer members hold -1 (255 for the 8-bit ones) when unset, except dcs,
 * dup_msg_behavior, the reference numbers and the validity fields, which start at 0. */
typedef struct ois_op_t {
    ois_header_t header;
    int16_t additional_info;
    uint8_t dcs;
    int dest_addr_ton; /* qrp_addrton_t */
    int16_t dest_addr_npi;
    uint8_t dup_msg_behavior;
    int orig_addr_ton; /* qrp_addrton_t */
    int16_t orig_addr_npi;
    int32_t optional_field_ind;
    int8_t priority;
    int16_t protocol_id;
    int8_t result; /* the RESULT field */
    int16_t sm_text_size_c;
    uint32_t smsc_ref_no;
    uint32_t sme_ref_no;
    int16_t status_report_request;
    int32_t sub_logical_sme_number;
    int16_t submission_options;
    uint8_t vp_relative;
    time_t vp_ts; /* not used */
    uint8_t vp_type;
    qrp_oh_t oh; /* fields without a member, by field number */
    vbuf_t accept_time;
    vbuf_t data; /* the body, over the caller's buffer */
    vbuf_t invoke_time;
    vbuf_t msisdn; /* the destination address */
    vbuf_t orig_addr;
    vbuf_t username;
    vbuf_t password;
    vbuf_t sm_text;
} ois_op_t;

/* One row of a body layout; key -1 ends a table. A string of size -1 has as many bytes as
 * the value of the row before it. */
typedef struct ois_param_t {
    int key;
    int valuetype;
    int size;
} ois_param_t;

/* Names: "UNKNOWN" for an operation without one (responses: the name and "_RESP", numbers
 * 100 to 116); NULL for a field without one. */
const char *ois_opname(int kuv_op);
const char *ois_fieldname(int key);
/* Fields whose option-set values the PDU log writes in hexadecimal, ended by -1. */
extern const int ois_binaryfields[];

/* Objects. buf/size: caller storage the body uses first (may be NULL/0). */
void ois_op_init(ois_op_t *op, char *buf, size_t size);
void ois_op_clear(ois_op_t *op);

/* Header. ois_parse_header: 0, or -1 when the result flag is neither 0 nor 1 (the stream is
 * then out of step, since frames carry no start marker). */
void ois_build_header(const ois_header_t *header, unsigned char out[OIS_HEADER_SIZE]);
int ois_parse_header(const void *bytes10, ois_header_t *header);

/* Encodes op (header and the body its kuv_op calls for) and appends the frame to out; the
 * body is rebuilt into op->data and its length set in the header. 0. */
int ois_encode_pdu(ois_op_t *op, vbuf_t *out);

/* Parses op->data by op->header.kuv_op; 0, or -1 when the body is shorter than its layout or
 * malformed (fields read before the fault stay set). Reads nothing beyond the body. */
int ois_parse_data(ois_op_t *op, const char *logname);
/* The same over a body of len bytes (copied into op->data first). */
int ois_parse_body(ois_op_t *op, const void *body, size_t len, const char *logname);
/* Walks one layout over op->data. */
int ois_parse_params(ois_op_t *op, const ois_param_t *table, const char *logname);

/* DELIVERSM text coding. ois_encode_message escapes bytes into 7-bit characters (appended to
 * out); ois_decode_message reverses it, -1 when an escape character ends the text. */
void ois_encode_message(const void *bytes, int len, vbuf_t *out);
int ois_decode_message(const void *chars, int len, vbuf_t *out);
/* Sets op's text for DELIVERSM: UDH and text escaped, SMTEXTSIZEC the escaped length, sm_text
 * the packed septets. -1 when the escaped text is beyond the 255 characters a frame holds. */
int ois_set_message_coded(ois_op_t *op, const void *udh, int udhlen, const void *text, int len);
/* The bytes of a received DELIVERSM text (unpacked and unescaped); 0, or -1 when malformed. */
int ois_get_message_coded(const ois_op_t *op, vbuf_t *out);

/* The PDU log line's three texts, and the line itself (written when connector_logpdu asks). */
void ois_pdudump_text(const ois_op_t *op, vbuf_t *optext, vbuf_t *trntext, vbuf_t *fieldtext);
void ois_pdudump(connectorchild_t *cc, const ois_op_t *op, int incoming);

/* ---- Sessions ---- */

void ois_func_setup(connector_t *connector);
int ois_login(connectorthread_t *ct, QE *qe);
int ois_op_login(connectorthread_t *ct);
int ois_send(connectorthread_t *ct, qepdu_t *pdu);
int ois_op_submit_sm(connectorthread_t *ct, qepdu_t *pdu);
int ois_op_extsubmit_sm(connectorthread_t *ct, qepdu_t *pdu);
int ois_op_deliver_sm(connectorthread_t *ct, qepdu_t *pdu);
/* SUBMISSIONOPTIONS of a PDU: bit 1 reply path, bit 2 a UDH, plus 0x10 with a CHARCODE
 * option, else 0x08. */
int ois_calc_submissionoptions(QE *qe, int has_udh);
/* Encodes op and hands it to the send window (or writes it at once from a snapshot without a
 * session role). pdu: the engine's PDU record it carries, or NULL. */
int ois_push_op(connectorthread_t *ct, ois_op_t *op, qepdu_t *pdu, int message, int incoming);
/* 0 an operation, -1 none by the deadline, -2 the end of the session, -3 a whole frame whose
 * body did not parse (the stream stays in step). */
int ois_read_operation(connectorchild_t *cc, ois_op_t *op, deadline_t *deadline);
int ois_readop(connectorthread_t *ct, deadline_t *deadline);
int ois_process(connectorthread_t *ct, ois_op_t *op, vbuf_t *id);
/* A received SUBMITSM or DELIVERSM as a queue entry: the RESULT to answer (0 with *qe set). */
int ois_handle_submit(connectorthread_t *ct, ois_op_t *op, QE **qe);

#ifdef __cplusplus
}
#endif

#endif
