/* The SMPP 3.3/3.4 driver: the in-memory form of one PDU, the wire codec (header, mandatory
 * parameters, TLVs), framing checks over byte buffers, SMPP times and the PDU log line. The
 * codec is pure over buffers so that sessions, the tools and the fuzzers share it. */
#ifndef KUV_SMSC_SMPP_H
#define KUV_SMSC_SMPP_H

#include <stddef.h>
#include <stdint.h>
#include <time.h>

#include "foundation/vbuf.h"
#include "messages/option.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct connectorchild_s connectorchild_t;

/* Command ids; responses have bit 31 set. */
#define SMPP_RESP 0x80000000u
#define SMPP_GENERIC_NACK 0x80000000u
#define SMPP_BIND_RECEIVER 0x00000001u
#define SMPP_BIND_TRANSMITTER 0x00000002u
#define SMPP_QUERY_SM 0x00000003u
#define SMPP_SUBMIT_SM 0x00000004u
#define SMPP_DELIVER_SM 0x00000005u
#define SMPP_UNBIND 0x00000006u
#define SMPP_REPLACE_SM 0x00000007u
#define SMPP_CANCEL_SM 0x00000008u
#define SMPP_BIND_TRANSCEIVER 0x00000009u
#define SMPP_OUTBIND 0x0000000Bu
#define SMPP_ENQUIRE_LINK 0x00000015u
#define SMPP_SUBMIT_MULTI 0x00000021u
#define SMPP_ALERT_NOTIFICATION 0x00000102u
#define SMPP_DATA_SM 0x00000103u
#define SMPP_BIND_RECEIVER_RESP 0x80000001u
#define SMPP_BIND_TRANSMITTER_RESP 0x80000002u
#define SMPP_QUERY_SM_RESP 0x80000003u
#define SMPP_SUBMIT_SM_RESP 0x80000004u
#define SMPP_DELIVER_SM_RESP 0x80000005u
#define SMPP_UNBIND_RESP 0x80000006u
#define SMPP_REPLACE_SM_RESP 0x80000007u
#define SMPP_CANCEL_SM_RESP 0x80000008u
#define SMPP_BIND_TRANSCEIVER_RESP 0x80000009u
#define SMPP_ENQUIRE_LINK_RESP 0x80000015u
#define SMPP_SUBMIT_MULTI_RESP 0x80000021u
#define SMPP_DATA_SM_RESP 0x80000103u

/* Response statuses the driver sends. */
#define SMPP_ESME_ROK 0
#define SMPP_ESME_RINVMSGLEN 1
#define SMPP_ESME_RINVCMDLEN 2
#define SMPP_ESME_RINVCMDID 3
#define SMPP_ESME_RINVBNDSTS 4
#define SMPP_ESME_RALYBND 5
#define SMPP_ESME_RSYSERR 8
#define SMPP_ESME_RINVSRCADR 10
#define SMPP_ESME_RINVDSTADR 11
#define SMPP_ESME_RINVMSGID 12
#define SMPP_ESME_RBINDFAIL 13
#define SMPP_ESME_RINVPASWD 14
#define SMPP_ESME_RCANCELFAIL 17
#define SMPP_ESME_RMSGQFUL 20
#define SMPP_ESME_RSUBMITFAIL 69
#define SMPP_ESME_RQUERYFAIL 103
#define SMPP_ESME_RINVEXPIRY 98
#define SMPP_ESME_RINVOPTPARSTREAM 192

/* Framing: the header, and the largest body a peer may announce. */
#define SMPP_HEADER_SIZE 16
#define SMPP_MAX_DATALEN 100000
/* Octets of short_message; longer messages travel in message_payload. */
#define SMPP_MAX_SHORTMESSAGE 254

/* Parameter keys: mandatory parameters 0x10000 plus their number, TLVs their tag. */
#define SMPP_KEY_SYSTEMID 0x10001
#define SMPP_KEY_PASSWORD 0x10002
#define SMPP_KEY_SYSTEMTYPE 0x10003
#define SMPP_KEY_INTERFACEVERSION 0x10004
#define SMPP_KEY_ADDRTON 0x10005
#define SMPP_KEY_SOURCEADDRTON 0x10006
#define SMPP_KEY_DESTADDRTON 0x10007
#define SMPP_KEY_ESMEADDRTON 0x10008
#define SMPP_KEY_ADDRNPI 0x10009
#define SMPP_KEY_SOURCEADDRNPI 0x1000A
#define SMPP_KEY_DESTADDRNPI 0x1000B
#define SMPP_KEY_ESMEADDRNPI 0x1000C
#define SMPP_KEY_ADDRESSRANGE 0x1000D
#define SMPP_KEY_SOURCEADDR 0x1000E
#define SMPP_KEY_DESTADDR 0x1000F
#define SMPP_KEY_ESMEADDR 0x10020
#define SMPP_KEY_SERVICETYPE 0x10021
#define SMPP_KEY_ESMCLASS 0x10022
#define SMPP_KEY_PROTOCOLID 0x10023
#define SMPP_KEY_PRIORITYFLAG 0x10024
#define SMPP_KEY_SCHEDULEDELIVERYTIME 0x10025
#define SMPP_KEY_VALIDITYPERIOD 0x10026
#define SMPP_KEY_REGISTEREDDELIVERY 0x10027
#define SMPP_KEY_REPLACEIFPRESENT 0x10028
#define SMPP_KEY_DATACODING 0x10029
#define SMPP_KEY_SMDEFAULTMSGID 0x1002A
#define SMPP_KEY_SMLENGTH 0x1002B
#define SMPP_KEY_SHORTMESSAGE 0x1002C
#define SMPP_KEY_MESSAGEID 0x1002D
#define SMPP_KEY_NUMBEROFDESTS 0x1002E
#define SMPP_KEY_DESTFLAG 0x1002F
#define SMPP_KEY_NOUNSUCCESS 0x10030
#define SMPP_KEY_DLNAME 0x10031
#define SMPP_KEY_MESSAGESTATE 0x10032
#define SMPP_KEY_FINALDATE 0x10033
#define SMPP_KEY_ERRORCODE 0x10034
#define SMPP_KEY_SOURCEADDR_READABLE 0x1001000E

#define SMPP_TAG_DEST_ADDR_SUBUNIT 0x0005
#define SMPP_TAG_SOURCE_NETWORK_TYPE 0x000E
#define SMPP_TAG_QOS_TIME_TO_LIVE 0x0017
#define SMPP_TAG_ADDITIONAL_STATUS_INFO_TEXT 0x001D
#define SMPP_TAG_RECEIPTED_MESSAGE_ID 0x001E
#define SMPP_TAG_SOURCE_SUBADDRESS 0x0202
#define SMPP_TAG_DEST_SUBADDRESS 0x0203
#define SMPP_TAG_USER_MESSAGE_REFERENCE 0x0204
#define SMPP_TAG_SOURCE_PORT 0x020A
#define SMPP_TAG_DESTINATION_PORT 0x020B
#define SMPP_TAG_SAR_MSG_REF_NUM 0x020C
#define SMPP_TAG_SAR_TOTAL_SEGMENTS 0x020E
#define SMPP_TAG_SAR_SEGMENT_SEQNUM 0x020F
#define SMPP_TAG_SC_INTERFACE_VERSION 0x0210
#define SMPP_TAG_NETWORK_ERROR_CODE 0x0423
#define SMPP_TAG_MESSAGE_PAYLOAD 0x0424
#define SMPP_TAG_MORE_MESSAGES_TO_SEND 0x0426
#define SMPP_TAG_MESSAGE_STATE 0x0427
#define SMPP_TAG_USSD_SERVICE_OP 0x0501
#define SMPP_TAG_BILLING_IDENTIFICATION 0x060B
#define SMPP_TAG_ITS_SESSION_INFO 0x1383

typedef struct smpp_header_t {
    int datalen; /* body length: command_length less 16 */
    unsigned int command_id;
    int command_status;
    int trn; /* sequence_number */
} smpp_header_t;

/* One decoded or to-be-encoded PDU. Integer members hold -1 when absent unless noted;
 * text members are empty when absent. */
typedef struct smpp_op_t {
    smpp_header_t header;
    qrp_oh_t oh; /* parameters without a member, by key */
    vbuf_t data; /* the body as read, or being encoded */
    int addr_ton, addr_npi;
    int data_coding;
    int dest_addr_subunit; /* absent: 0 */
    int destaddrnpi, destaddrton;
    int destport;
    int error_code; /* absent: 0 */
    int esm_class;
    int interface_version;
    int message_state;  /* absent: 0 */
    int message_state2; /* absent: 0 */
    int more_messages_to_send;
    int priority_flag;    /* absent: 0 */
    int protocol_id;      /* absent: 0 */
    int qos_time_to_live; /* absent: INT32_MIN */
    int registered_delivery;
    int replace_if_present; /* absent: 0 */
    int sar_msg_ref_num, sar_segment_seqnum, sar_total_segments;
    int sc_interface_version; /* absent: 0 */
    int sm_default_msg_id;    /* absent: 0 */
    int sm_length;
    int sourceaddrnpi, sourceaddrton;
    int source_network_type;
    int sourceport;
    int user_message_reference;
    vbuf_t address_range;
    vbuf_t billing_id;
    vbuf_t destaddr;
    vbuf_t dest_sub_address;
    vbuf_t its_session_info;
    vbuf_t messageid;
    vbuf_t message_payload;
    vbuf_t network_error_code;
    vbuf_t password;
    vbuf_t receipted_message_id;
    vbuf_t schedule_delivery_time;
    vbuf_t service_type;
    vbuf_t shortmessage;
    vbuf_t additional_status_info_text;
    vbuf_t source_sub_address;
    vbuf_t sourceaddr;
    vbuf_t sourceaddr_readable;
    vbuf_t system_id;
    vbuf_t system_type;
    vbuf_t validity_period;
} smpp_op_t;

/* Reply context of a request whose response is written later. */
typedef struct smpp_pd_t {
    unsigned int operation;
    int trn;
    connectorchild_t *cc;
} smpp_pd_t;

/* Names. */
const char *smpp_opname(unsigned int command_id); /* "UNKNOWN" when unassigned */
const char *smpp_keyname(int key);                /* NULL when the key has no name */
/* Keys whose values the PDU log writes in hexadecimal, ended by -1. */
extern const int smpp_binaryfields[];

/* Objects. buf/size: caller storage the body uses first (may be NULL/0). */
void smpp_op_init(smpp_op_t *op, char *buf, size_t size);
void smpp_op_clear(smpp_op_t *op);
void smpp_op_free(smpp_op_t *op);

/* Header. */
void smpp_build_header(vbuf_t *out, const smpp_header_t *header, int length);
void smpp_parse_header(const void *bytes16, smpp_header_t *header);

/* Mandatory fields. */
void smpp_add_field_string(vbuf_t *buf, const char *text, int length);
void smpp_add_field_byte(vbuf_t *buf, int value);
void smpp_add_field_vbuf(vbuf_t *buf, const vbuf_t *text);

/* TLVs. */
void smpp_encode_optional_field(vbuf_t *buf, int tag, const void *data, int count, int width);
void smpp_encode_optional_byte(vbuf_t *buf, int tag, int value);
void smpp_encode_optional_short(vbuf_t *buf, int tag, int value);
void smpp_encode_optional_int(vbuf_t *buf, int tag, int value);
void smpp_encode_optional_vbuf(vbuf_t *buf, int tag, const vbuf_t *value);
void smpp_op_encode_optionals(smpp_op_t *op, vbuf_t *body);

/* Encodes op's body (into op->data) by its command_id for a session of that interface
 * version (33, 34, 50), then appends header and body to out. -1, with out unchanged, when
 * the PDU cannot be carried (a short_message above its limit). */
int smpp_op_encode(smpp_op_t *op, vbuf_t *out, int version);

/* Decodes a body into op by op->header.command_id; TLVs are read only for versions above
 * 33. 0, or -1 when the body does not decode. Reads nothing beyond len. */
int smpp_decode_body(smpp_op_t *op, const void *body, size_t len, int version, const char *logname);
/* The same over op->data. */
int smpp_decode_opdata(smpp_op_t *op, int version, const char *logname);

/* Framing of a received header. */
typedef enum smpp_frame_e {
    SMPP_FRAME_OK = 0,       /* the body (maybe empty) follows */
    SMPP_FRAME_NEED = 1,     /* smpp_frame_decode: more bytes are needed */
    SMPP_FRAME_TOOLONG = 2,  /* body above the limit: nack status 2, skip the body */
    SMPP_FRAME_TOOSHORT = 3, /* command_length below 16: nack status 2, end the session */
    SMPP_FRAME_BADBODY = 4   /* the body does not decode: nack status 2 when a request */
} smpp_frame_t;
/* OK, TOOLONG (with *skip the body bytes to pass over) or TOOSHORT. */
smpp_frame_t smpp_frame_check(const smpp_header_t *header, uint32_t *skip);
/* Decodes the PDU at the front of len bytes. *used: bytes consumed (the whole PDU; the header
 * alone for TOOLONG and TOOSHORT), or for NEED the bytes that must be there first. *skip:
 * for TOOLONG, the announced body bytes still to pass over. */
smpp_frame_t smpp_frame_decode(const void *buf, size_t len, smpp_op_t *op, int version,
                               size_t *used, uint32_t *skip);
/* Appends a header-only generic_nack. */
void smpp_build_nack(vbuf_t *out, int status, int trn);
/* 1 when a PDU that failed to frame or decode is answered with a generic_nack. */
int smpp_nack_wanted(const smpp_header_t *header);

/* Message part: places an optional user data header and the message into short_message, or
 * into message_payload when together above 254 octets or flag 1 is set. Flag 4: the PDU has
 * no TLVs (replace_sm), so what does not fit short_message is refused with -1. Else the
 * number of octets placed. */
#define SMPP_MSG_PAYLOAD 1
#define SMPP_MSG_NOTLV 4
int smpp_place_message(smpp_op_t *op, const void *udh, int udhlen, const void *msg, int msglen,
                       int flags);

/* Interface versions are held in decimal (33, 34, 50) and travel as their two digits read
 * as hexadecimal (0x34); a received one is turned back digit by digit. */
int smpp_version_to_wire(int version);
int smpp_version_from_wire(int wire);

/* user_message_reference of an entry id: its low 16 bits as a signed number, or -1 (not
 * sent) when that is negative. */
int smpp_user_message_reference(long id);

/* Times. Relative: years of 32140800 s, months of 2678400 s, then "000R"; absolute: local
 * time, tenths 0 and tz or the local offset in quarter hours. */
int smpp_print_reltime(vbuf_t *out, long secs);
int smpp_print_abstime(vbuf_t *out, time_t when, const char *tz);
/* smpp_print_abstime in the local zone, for a caller that has read the TZ variable itself
 * (zone: its text, NULL when unset) to print several times at once. */
int smpp_print_localtime(vbuf_t *out, time_t when, const char *zone);
/* Seconds from now of an SMPP time text: -1 without text, 0 for an unknown form. */
int smpp_parsevp(connectorchild_t *cc, const char *text, time_t now);

/* Message ids under HEXID. In place: hexadecimal to decimal (up to 32 digits, as 128 bits);
 * 0, or -1 when the id is left unchanged. */
int smpp_hex_to_decimal(connectorchild_t *cc, vbuf_t *id);
/* Appends a decimal id (up to 128 bits) as upper-case hexadecimal of at least mindigits
 * digits; 0, or -1 (nothing appended) when the text is not such a number. */
int smpp_decimal_to_hex(const char *dec, int mindigits, vbuf_t *out);

/* Status tables. */
int smpp_statusfromqrp(int status);
int smpp_statustoqrp(int message_state);
/* The name and meaning of a command_status ("ESME_RTHROTTLED: throttling error"), NULL for a
 * status the protocol does not name. */
const char *smpp_status_text(int command_status);
/* The response status for a result of the engine's intake. */
int smpp_status_from_intake(int result);

/* The PDU log line: texts, and the line itself (written when connector_logpdu asks). */
void smpp_pdudump_text(const smpp_header_t *header, const smpp_op_t *op, int hidetext,
                       vbuf_t *optext, vbuf_t *statustext, vbuf_t *fieldtext);
void smpp_pdudump2(connectorchild_t *cc, const smpp_header_t *header, const smpp_op_t *op,
                   int incoming, int pduflags);
void smpp_pdudump(connectorchild_t *cc, const smpp_header_t *header, const smpp_op_t *op,
                  int incoming);

/* ---- Sessions, message operations and receipts of the driver ---- */

typedef struct connectorthread_s connectorthread_t;
typedef struct qepdu_s qepdu_t;
typedef struct QE QE;
typedef struct connector_s connector_t;
typedef struct deadline deadline_t;
typedef struct dlrinfo_t dlrinfo_t;

/* The outcome of handling one received request: a deferred answer, the entry made from it
 * (handed to intake) and the response being filled. */
typedef struct connectorresp_s {
    int delayed;
    QE *qe;
    smpp_op_t *respop;
} connectorresp_t;

/* One PDU being built for sending. */
typedef struct smpp_build_arg_t {
    unsigned int command_id;
    const char *username, *password; /* a bind */
    qepdu_t *qepdu;                  /* the engine's PDU record, or NULL */
    smpp_op_t op;
    char buf[1024];
} smpp_build_arg_t;
/* Fills arg->op; a non-zero result refuses the PDU (nothing is sent). */
typedef int (*smpp_build_func_t)(connectorthread_t *ct, smpp_build_arg_t *arg);

/* Reading one PDU: 0 a PDU, -1 none by the deadline (not a byte of its header came), -2 the
 * end of the session (the connection closed, or a header or body stopped partway), -3 a body
 * read to its end that did not decode, 2 a length out of bounds (the header read with its
 * command_id set to 0, nothing of the body). smpp_read_and_process answers a 2, and a -3 that
 * wants an answer, with generic_nack status 2; it gives -1 for a -3, 2 for a 2 whose body it
 * passed over and -2 for one it could not, and for a PDU what smpp_process gave. */
int smpp_read_operation(connectorchild_t *cc, smpp_op_t *op, deadline_t *deadline);
int smpp_read_and_process(connectorthread_t *ct, smpp_op_t *op, deadline_t *deadline);
int smpp_readop(connectorthread_t *ct, deadline_t *deadline);
int smpp_process(connectorthread_t *ct, smpp_op_t *op, vbuf_t *id);

/* Writing. */
int smpp_push_op(connectorthread_t *ct, unsigned int command_id, smpp_build_func_t build,
                 smpp_build_arg_t *arg);
int smpp_push_op_qepdu(connectorthread_t *ct, unsigned int command_id, smpp_build_func_t build,
                       qepdu_t *pdu);
int smpp_push_record(connectorthread_t *ct, const smpp_header_t *header, const vbuf_t *body,
                     qepdu_t *pdu);
/* Encodes a response and writes it (with its PDU log line); 0 or the push result. */
int smpp_send_response(connectorthread_t *ct, smpp_op_t *resp);

/* Session operations. */
int smpp_login(connectorthread_t *ct, QE *qe);
int smpp_op_bind(connectorthread_t *ct, unsigned int command_id, const char *system_id,
                 const char *password);
int smpp_logout(connectorthread_t *ct);
int smpp_op_unbind(connectorthread_t *ct);
int smpp_op_enquire_link(connectorthread_t *ct);
void smpp_keepalive(connectorthread_t *ct, void *arg);
void smpp_update_retries(connectorchild_t *cc, int level, int command, int status);
void smpp_bind(connectorchild_t *cc, unsigned int command_id);
int smpp_handle_login(connectorthread_t *ct, smpp_op_t *op);
int smpp_do_login(connectorthread_t *ct, smpp_op_t *op);
/* The command of a client bind: mode 1 transmitter, 2 receiver, else transceiver (but
 * transmitter below version 34). */
unsigned int smpp_bind_command(int mode, int version);

/* Sending side. */
int smpp_send(connectorthread_t *ct, qepdu_t *pdu);
int smpp_op_submit_and_deliver_sm(connectorthread_t *ct, qepdu_t *pdu, unsigned int command_id);
int smpp_op_data_sm(connectorthread_t *ct, qepdu_t *pdu);
int smpp_op_query_sm(connectorthread_t *ct, qepdu_t *pdu);
int smpp_op_cancel_sm(connectorthread_t *ct, qepdu_t *pdu);
int smpp_op_replace_sm(connectorthread_t *ct, qepdu_t *pdu);
int smpp_build_submit(connectorthread_t *ct, smpp_build_arg_t *arg);
int smpp_build_data(connectorthread_t *ct, smpp_build_arg_t *arg);
int smpp_build_query(connectorthread_t *ct, smpp_build_arg_t *arg);
int smpp_build_cancel(connectorthread_t *ct, smpp_build_arg_t *arg);
int smpp_build_replace(connectorthread_t *ct, smpp_build_arg_t *arg);
#define SMPP_BUILD_PAYLOAD 1
#define SMPP_BUILD_RECEIPT 2
int smpp_build_message(connectorthread_t *ct, smpp_op_t *op, qepdu_t *pdu, int flags);
int smpp_is_dlr(QE *qe);
/* registered_delivery of a report request (dlrvalue_t bits) on a session of that version. */
int smpp_dlrvalue(int dlr, int version, int isreceipt);
int smpp_get_esm_class(connectorthread_t *ct, QE *qe, qepdu_t *pdu, unsigned int command_id);

/* Receiving side. */
int smpp_can_receive(connectorthread_t *ct);
int smpp_handle_submit(connectorthread_t *ct, smpp_op_t *op, connectorresp_t *resp,
                       connectorchild_t *proxycc);
int smpp_set_message(connectorthread_t *ct, QE *qe, const void *bytes, int len, int udhi);
/* A received submit_sm, deliver_sm or data_sm, answered through resp (the dispatcher). */
int smpp_handle_message(connectorthread_t *ct, smpp_op_t *op, connectorresp_t *resp,
                        connectorchild_t *proxycc, vbuf_t *id);
int smpp_handle_query(connectorchild_t *cc, smpp_op_t *op, connectorresp_t *resp);
int smpp_handle_cancel(connectorchild_t *cc, smpp_op_t *op);
int smpp_handle_replace(connectorthread_t *ct, smpp_op_t *op);
/* A client's message id under HEXID (hexadecimal) or not (decimal), as the decimal text the
 * engine keeps; 0, or -1 when it is not such a number. */
int smpp_message_id_in(connector_t *connector, const vbuf_t *id, vbuf_t *out);
void smpp_post_response(connectorchild_t *cc, QE *qe, int status);
smpp_pd_t *smpp_pd_create(connectorchild_t *cc, unsigned int operation, int trn);

/* Receipts. */
/* Appends the receipt text of a report entry in the connector's DLR_TEXT_FORMAT layout. */
void smpp_receipt_text(connectorchild_t *cc, QE *qe, vbuf_t *out);
const char *smpp_statustextfromqrp(int status);
void smpp_set_network_error_code(connectorchild_t *cc, smpp_op_t *op, QE *qe);
void smpp_set_receipt_optionals(connectorthread_t *ct, smpp_op_t *op, QE *qe,
                                unsigned int command_id);
/* Hands a receipt read by an outgoing reader to the reader's lane of its handset, which takes
 * it in and answers it (cc_lane_post_obj, with the record as decoded, not decoded again): 1 when
 * handed over, 0 when the caller handles it. */
int smpp_receipt_handoff(connectorthread_t *ct, const smpp_op_t *op);
/* A decoded receipt as its lane takes it in: a copy of what smpp_handle_dlr reads of op (its
 * header, message_state2, texts and parameters without a member). smpp_receipt_take takes it
 * in as smpp_handle_dlr takes op in without a proxy partner; smpp_receipt_free frees it. */
typedef struct smpp_receipt_t smpp_receipt_t;
smpp_receipt_t *smpp_receipt_copy(const smpp_op_t *op);
int smpp_receipt_take(connectorthread_t *ct, smpp_receipt_t *r, connectorresp_t *resp);
void smpp_receipt_free(smpp_receipt_t *r);
int smpp_handle_dlr(connectorthread_t *ct, smpp_op_t *op, const smpp_header_t *header,
                    connectorresp_t *resp, connectorchild_t *proxycc);
void smpp_handle_dlr_body(connectorchild_t *cc, dlrinfo_t *info);
void smpp_handle_dlr_body_normal(connectorchild_t *cc, dlrinfo_t *info);
int smpp_initialize_regexps(void);
void smpp_update_id(connectorchild_t *cc, connector_t *target, QE *qe);

/* Fills the connector's function slots with the SMPP driver's. */
void smpp_func_setup(connector_t *connector);

/* The status an SMPP session answers with for a UCP proxy partner's error code: the
 * built-in map (given when the connector has none), a UCP_TO_SMPP_MAP file read on top
 * (map_read's result), freed when the connector is cleared. */
void populate_ucp_to_smpp_map(connector_t *connector);
int smpp_read_ucp_to_smpp_map(connector_t *connector, const char *filename);
void smpp_cleanup_connector(connector_t *connector);

/* The raw relay of PROXYRAW sessions. smpp_send_raw: 1 when it handled the PDU, 0 when the
 * normal path applies; map asks for the translation of sequence numbers. */
int smpp_process_raw(connectorthread_t *ct, smpp_op_t *op);
int smpp_send_raw(connectorthread_t *ct, qepdu_t *pdu, int map);
int smpp_login_raw(connectorthread_t *ct, QE *qe);
QE *smpp_build_raw_qe(connectorthread_t *ct, smpp_op_t *op, struct proxyentryinfo_t *origin);
void smpp_post_login_response(connectorchild_t *master, QE *qe, int trn);
void smpp_post_unbind_response(connectorchild_t *cc, QE *qe, int trn);

#ifdef __cplusplus
}
#endif

#endif
