// The SMPP PDU log line: one line per PDU read or written, in the connector's "pdu.<name>"
// file and, when asked for, as a pdulog row. The log analyser reads these lines back, so the
// field names and their order are fixed. Bind passwords never reach the log.
// Also the status an SMPP session answers with for a UCP proxy partner's error code: a
// built-in table with the connector's UCP_TO_SMPP_MAP file on top.
#include <limits.h>

#include "connectors/connector.h"
#include "foundation/log.h"
#include "foundation/vbufenc.h"
#include "stores/tcdb.h"
#include "smsc/smpp.h"

namespace {

struct intfield_t {
    int key;
    int smpp_op_t::*member;
    int limit; /* written when the value is above this */
};

const intfield_t intfields[] = {
    {SMPP_KEY_ADDRTON, &smpp_op_t::addr_ton, -1},
    {SMPP_KEY_ADDRNPI, &smpp_op_t::addr_npi, -1},
    {SMPP_KEY_DATACODING, &smpp_op_t::data_coding, -1},
    {SMPP_KEY_DESTADDRNPI, &smpp_op_t::destaddrnpi, -1},
    {SMPP_TAG_DEST_ADDR_SUBUNIT, &smpp_op_t::dest_addr_subunit, 0},
    {SMPP_KEY_DESTADDRTON, &smpp_op_t::destaddrton, -1},
    {SMPP_TAG_DESTINATION_PORT, &smpp_op_t::destport, -1},
    {SMPP_KEY_ESMCLASS, &smpp_op_t::esm_class, -1},
    {SMPP_KEY_INTERFACEVERSION, &smpp_op_t::interface_version, -1},
    {SMPP_KEY_MESSAGESTATE, &smpp_op_t::message_state, 0},
    {SMPP_TAG_MESSAGE_STATE, &smpp_op_t::message_state2, 0},
    {SMPP_TAG_MORE_MESSAGES_TO_SEND, &smpp_op_t::more_messages_to_send, -1},
    {SMPP_KEY_PRIORITYFLAG, &smpp_op_t::priority_flag, 0},
    {SMPP_KEY_PROTOCOLID, &smpp_op_t::protocol_id, 0},
    {SMPP_TAG_QOS_TIME_TO_LIVE, &smpp_op_t::qos_time_to_live, INT_MIN},
    {SMPP_KEY_REGISTEREDDELIVERY, &smpp_op_t::registered_delivery, -1},
    {SMPP_KEY_REPLACEIFPRESENT, &smpp_op_t::replace_if_present, 0},
    {SMPP_TAG_SAR_MSG_REF_NUM, &smpp_op_t::sar_msg_ref_num, -1},
    {SMPP_TAG_SAR_SEGMENT_SEQNUM, &smpp_op_t::sar_segment_seqnum, -1},
    {SMPP_TAG_SAR_TOTAL_SEGMENTS, &smpp_op_t::sar_total_segments, -1},
    {SMPP_TAG_SC_INTERFACE_VERSION, &smpp_op_t::sc_interface_version, 0},
    {SMPP_KEY_SMDEFAULTMSGID, &smpp_op_t::sm_default_msg_id, 0},
    {SMPP_KEY_SOURCEADDRNPI, &smpp_op_t::sourceaddrnpi, -1},
    {SMPP_KEY_SOURCEADDRTON, &smpp_op_t::sourceaddrton, -1},
    {SMPP_TAG_SOURCE_PORT, &smpp_op_t::sourceport, -1},
    {SMPP_TAG_USER_MESSAGE_REFERENCE, &smpp_op_t::user_message_reference, -1},
};

enum { T_PLAIN = 0, T_HEX = 1, T_SECRET = 2 };

struct textfield_t {
    int key;
    vbuf_t smpp_op_t::*member;
    int form;
};

const textfield_t textfields[] = {
    {SMPP_TAG_ADDITIONAL_STATUS_INFO_TEXT, &smpp_op_t::additional_status_info_text, T_HEX},
    {SMPP_TAG_BILLING_IDENTIFICATION, &smpp_op_t::billing_id, T_HEX},
    {SMPP_KEY_DESTADDR, &smpp_op_t::destaddr, T_PLAIN},
    {SMPP_TAG_DEST_SUBADDRESS, &smpp_op_t::dest_sub_address, T_HEX},
    {SMPP_TAG_ITS_SESSION_INFO, &smpp_op_t::its_session_info, T_HEX},
    {SMPP_KEY_MESSAGEID, &smpp_op_t::messageid, T_PLAIN},
    {SMPP_TAG_NETWORK_ERROR_CODE, &smpp_op_t::network_error_code, T_HEX},
    {SMPP_KEY_PASSWORD, &smpp_op_t::password, T_SECRET},
    {SMPP_TAG_RECEIPTED_MESSAGE_ID, &smpp_op_t::receipted_message_id, T_PLAIN},
    {SMPP_KEY_SCHEDULEDELIVERYTIME, &smpp_op_t::schedule_delivery_time, T_PLAIN},
    {SMPP_KEY_SERVICETYPE, &smpp_op_t::service_type, T_PLAIN},
    {SMPP_TAG_SOURCE_SUBADDRESS, &smpp_op_t::source_sub_address, T_HEX},
    {SMPP_KEY_SOURCEADDR, &smpp_op_t::sourceaddr, T_PLAIN},
    {SMPP_KEY_SOURCEADDR_READABLE, &smpp_op_t::sourceaddr_readable, T_PLAIN},
    {SMPP_KEY_SYSTEMID, &smpp_op_t::system_id, T_PLAIN},
    {SMPP_KEY_SYSTEMTYPE, &smpp_op_t::system_type, T_PLAIN},
    {SMPP_KEY_VALIDITYPERIOD, &smpp_op_t::validity_period, T_PLAIN},
};

// UCP error codes and the SMPP command_status each answers with; codes not listed fall to
// the caller's default.
struct ucpmap_row_t {
    int first, last, status;
};

const ucpmap_row_t ucp_to_smpp_rows[] = {
    {1, 1, 8},     {2, 2, 255},   {3, 4, 3},     {5, 5, 100},    {6, 6, 11},
    {7, 7, 13},    {8, 11, 255},  {12, 13, 6},   {14, 21, 255},  {22, 22, 98},
    {23, 23, 21},  {24, 24, 194}, {25, 25, 255}, {26, 26, 21},   {27, 27, 12},
    {28, 30, 255}, {31, 32, 21},  {33, 38, 255}, {103, 103, 21}, {104, 104, 20},
};

void field_name(vbuf_t *out, int key) {
    vbuf_appendbyte(out, ' ');
    vbuf_append(out, smpp_keyname(key));
    vbuf_appendbyte(out, ':');
}

}  // namespace

extern "C" {

void smpp_pdudump_text(const smpp_header_t *h, const smpp_op_t *op, int hidetext, vbuf_t *optext,
                       vbuf_t *statustext, vbuf_t *fieldtext) {
    if (optext) {
        char buf[16];
        snprintf(buf, sizeof buf, "0x%08x", h->command_id);
        vbuf_append(optext, buf);
        vbuf_append(optext, " (");
        vbuf_append(optext, smpp_opname(h->command_id));
        vbuf_append(optext, ")");
    }
    if (statustext) {
        vbuf_append(statustext, "status:");
        vbuf_appendint(statustext, h->command_status);
        vbuf_append(statustext, " trn:");
        vbuf_appendint(statustext, h->trn);
    }
    if (!fieldtext) return;
    vbuf_t *out = fieldtext;
    vbuf_append(out, "datalen:");
    vbuf_appendint(out, h->datalen);
    if (!op) return;
    for (const intfield_t &f : intfields) {
        int v = op->*f.member;
        if (v <= f.limit) continue;
        field_name(out, f.key);
        vbuf_appendint(out, v);
    }
    for (const textfield_t &f : textfields) {
        const vbuf_t &v = op->*f.member;
        if (v.len == 0) continue;
        field_name(out, f.key);
        if (f.form == T_SECRET)
            vbuf_append(out, "***");
        else if (f.form == T_HEX)
            vbuf_appendhex2(out, v.ptr, int(v.len));
        else
            vbuf_append2(out, v.ptr, int(v.len));
        vbuf_chop(out, 0);
    }
    qrp_print(&op->oh, out, smpp_keyname, smpp_binaryfields);
    if (!hidetext) {
        if (op->message_payload.len) {
            field_name(out, SMPP_TAG_MESSAGE_PAYLOAD);
            vbuf_appendhex2(out, op->message_payload.ptr, int(op->message_payload.len));
        }
        if (op->shortmessage.len) {
            field_name(out, SMPP_KEY_SHORTMESSAGE);
            vbuf_appendhex2(out, op->shortmessage.ptr, int(op->shortmessage.len));
        }
    }
}

void smpp_pdudump2(connectorchild_t *cc, const smpp_header_t *h, const smpp_op_t *op, int incoming,
                   int pduflags) {
    if (!cc || !h) return;
    int want = connector_logpdu(cc);
    if (!(want & 3)) return;
    vbuf_t optext, statustext, fieldtext;
    vbuf_init0(&optext);
    vbuf_init0(&statustext);
    vbuf_init0(&fieldtext);
    smpp_pdudump_text(h, op, pduflags & 1, &optext, (want & 1) ? &statustext : nullptr, &fieldtext);
    if (want & 1) {
        connector_t *c = cc->connector;
        xlog_cb3(nullptr, nullptr, c ? c->name : nullptr, c ? c->rotate_params : nullptr,
                 XLOG_FAC_PDU | XLOG_INFO, "%s %s op:%s %s %s\n", cc->nameno ? cc->nameno : "",
                 incoming ? "Read" : "Write", vbuf_tostring(&optext), vbuf_tostring(&statustext),
                 vbuf_tostring(&fieldtext));
    }
    if (want & 2)
        connector_logpdu_db(cc, incoming, h->trn, h->command_status, vbuf_tostring(&optext),
                            vbuf_tostring(&fieldtext));
    vbuf_freeptr(&optext);
    vbuf_freeptr(&statustext);
    vbuf_freeptr(&fieldtext);
}

void smpp_pdudump(connectorchild_t *cc, const smpp_header_t *h, const smpp_op_t *op, int incoming) {
    smpp_pdudump2(cc, h, op, incoming, 0);
}

void populate_ucp_to_smpp_map(connector_t *connector) {
    if (!connector || connector->ucp_to_smpp_map) return;
    map_t *map = map_create(MAP_INT);
    for (const ucpmap_row_t &r : ucp_to_smpp_rows)
        for (int code = r.first; code <= r.last; code++) map_add(map, code, r.status);
    connector->ucp_to_smpp_map = map;
}

int smpp_read_ucp_to_smpp_map(connector_t *connector, const char *filename) {
    if (!connector || !filename) return -1;
    // The file's lines replace the built-in rows of their codes, so the table comes first
    // even when the keyword is read before the protocol's set-up.
    populate_ucp_to_smpp_map(connector);
    return map_read(connector->ucp_to_smpp_map, filename);
}

void smpp_cleanup_connector(connector_t *connector) {
    if (!connector || !connector->ucp_to_smpp_map) return;
    map_free(connector->ucp_to_smpp_map);
    connector->ucp_to_smpp_map = nullptr;
}

}  // extern "C"
