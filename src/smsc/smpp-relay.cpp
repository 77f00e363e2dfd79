// The SMPP PDU log line: one line per PDU read or written, in the connector's "pdu.<name>"
// file and, when asked for, as a pdulog row. The log analyser reads these lines back, so the
// field names and their order are fixed. Bind passwords never reach the log.
// Also the status an SMPP session answers with for a UCP proxy partner's error code: a
// built-in table with the connector's UCP_TO_SMPP_MAP file on top.
#include <limits.h>

#include "connectors/connector-convert.h"
#include "connectors/connector-log.h"
#include "connectors/connector-pacing.h"
#include "connectors/connector-split.h"
#include "connectors/connector-window.h"
#include "connectors/connector.h"
#include "connectors/connectorqueue.h"
#include "connectors/csm.h"
#include "connectors/merge.h"
#include "connectors/proxy.h"
#include "connectors/qeutil.h"
#include "foundation/io.h"
#include "foundation/log.h"
#include "foundation/util.h"
#include "messages/keyword.h"
#include "messages/queue.h"
#include "foundation/vbufenc.h"
#include "stores/tcdb.h"
#include "smsc/smpp-private.h"
#include "smsc/smpp.h"

namespace {

// One row ties a log field to an integer operand through a pointer to member, so smpp_pdudump_text
// handles the whole group with one loop. A new integer field needs a row here and no other code.
struct intfield_t {
    int key;
    int smpp_op_t::*member;
    // With -1 a zero is still logged, with 0 a zero is left out, and with INT_MIN only INT_MIN
    // itself is left out, so negative values appear too.
    int limit; /* written when the value is above this */
};

// Row order is the order of the fields in the line, so moving a row changes what the analyser
// reads. As an example of the limits, data_coding 0 is written because 0 is above -1, while
// priority_flag 0 is skipped because it is not above 0.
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

// T_PLAIN copies the bytes as they are, T_HEX writes them as hex for operands that may hold binary
// data, and T_SECRET writes three asterisks whatever the length, so not even the length shows.
enum { T_PLAIN = 0, T_HEX = 1, T_SECRET = 2 };

// The text counterpart of intfield_t. It has no limit, since an empty buffer is what marks a field
// as absent.
struct textfield_t {
    int key;
    vbuf_t smpp_op_t::*member;
    int form;
};

// These follow all the integer fields in the line, in row order. The password row is the only
// T_SECRET one, and that form alone keeps bind passwords out of the log, so any new operand that
// carries a credential needs it as well.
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
    // Both ends of the range are included: {8, 11, 255} gives codes 8, 9, 10 and 11 the status
    // 255.
    int first, last, status;
};

// The ranges do not overlap, so the order of the rows does not matter. Codes 39 to 102 have no
// row, nor has anything above 104. The statuses are written in decimal.
const ucpmap_row_t ucp_to_smpp_rows[] = {
    {1, 1, 8},     {2, 2, 255},   {3, 4, 3},     {5, 5, 100},    {6, 6, 11},
    {7, 7, 13},    {8, 11, 255},  {12, 13, 6},   {14, 21, 255},  {22, 22, 98},
    {23, 23, 21},  {24, 24, 194}, {25, 25, 255}, {26, 26, 21},   {27, 27, 12},
    {28, 30, 255}, {31, 32, 21},  {33, 38, 255}, {103, 103, 21}, {104, 104, 20},
};

// The leading space is the separator between fields, so callers add none of their own before or
// after a value.
void field_name(vbuf_t *out, int key) {
    vbuf_appendbyte(out, ' ');
    vbuf_append(out, smpp_keyname(key));
    vbuf_appendbyte(out, ':');
}

}  // namespace

extern "C" {

// Appends the three parts of a log line to the caller's buffers without clearing them first. Each
// buffer may be null, and its part is then skipped. A null op gives only the data length in the
// field part, which is how the raw relay logs its PDUs. With hidetext set, the message payload and
// the short message are left out and everything else stays.
void smpp_pdudump_text(const smpp_header_t *h, const smpp_op_t *op, int hidetext, vbuf_t *optext,
                       vbuf_t *statustext, vbuf_t *fieldtext) {
    if (optext) {
        char buf[16];
        // The text takes ten characters and a terminator, which fits the 16 bytes for any 32-bit
        // command id.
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
        // The limit itself is excluded: for a limit of 0, a value of 1 is written and 0 is not.
        if (v <= f.limit) continue;
        field_name(out, f.key);
        vbuf_appendint(out, v);
    }
    for (const textfield_t &f : textfields) {
        const vbuf_t &v = op->*f.member;
        // An operand that was sent empty and one that was not sent look the same in the log, as
        // both are left out.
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
    // The op's option list comes after the table fields and before the message text, and hidetext
    // has no effect on it.
    qrp_print(&op->oh, out, smpp_keyname, smpp_binaryfields);
    if (!hidetext) {
        // Both text operands are written in hex, so a line break or a zero byte in a message
        // cannot split the log line.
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

// Bit 0 of connector_logpdu asks for the line in the file and bit 1 for the database row; with
// neither set, it returns before any formatting is done. Bit 0 of pduflags hides the message text
// in both places.
void smpp_pdudump2(connectorchild_t *cc, const smpp_header_t *h, const smpp_op_t *op, int incoming,
                   int pduflags) {
    if (!cc || !h) return;
    int want = connector_logpdu(cc);
    if (!(want & 3)) return;
    vbuf_t optext, statustext, fieldtext;
    vbuf_init0(&optext);
    vbuf_init0(&statustext);
    vbuf_init0(&fieldtext);
    // The status text is built only for the file, because the database call takes the status and
    // transaction number as integers.
    smpp_pdudump_text(h, op, pduflags & 1, &optext, (want & 1) ? &statustext : nullptr, &fieldtext);
    if (want & 1) {
        connector_t *c = cc->connector;
        // A PDU read with command id 4, status 0 and trn 7 gives the instance name, then "Read
        // op:0x00000004", the operation name in brackets, "status:0 trn:7" and the fields from
        // "datalen:" on.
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

// The usual form, with no flags, so the message text is included.
void smpp_pdudump(connectorchild_t *cc, const smpp_header_t *h, const smpp_op_t *op, int incoming) {
    smpp_pdudump2(cc, h, op, incoming, 0);
}

// Does nothing when the connector already has a map, so a repeated call cannot undo lines read
// from a file. The connector owns the map until smpp_cleanup_connector frees it.
void populate_ucp_to_smpp_map(connector_t *connector) {
    if (!connector || connector->ucp_to_smpp_map) return;
    map_t *map = map_create(MAP_INT);
    // Each range is spread into one map entry per code, so {14, 21, 255} adds eight entries.
    for (const ucpmap_row_t &r : ucp_to_smpp_rows)
        for (int code = r.first; code <= r.last; code++) map_add(map, code, r.status);
    connector->ucp_to_smpp_map = map;
}

// Returns -1 when the connector or the file name is missing, otherwise the result of map_read.
int smpp_read_ucp_to_smpp_map(connector_t *connector, const char *filename) {
    if (!connector || !filename) return -1;
    // The file's lines replace the built-in rows of their codes, so the table comes first
    // even when the keyword is read before the protocol's set-up.
    populate_ucp_to_smpp_map(connector);
    return map_read(connector->ucp_to_smpp_map, filename);
}

// Clearing the pointer after the free makes a second call harmless and lets
// populate_ucp_to_smpp_map build a fresh table later.
void smpp_cleanup_connector(connector_t *connector) {
    if (!connector || !connector->ucp_to_smpp_map) return;
    map_free(connector->ucp_to_smpp_map);
    connector->ucp_to_smpp_map = nullptr;
}

}  // extern "C"

/* The raw relay --------------------------------------------------------------------------- */
// With PROXYRAW an SMPP client's PDUs travel almost unchanged to a partner session: each as a
// RAW queue entry holding its header and body, sequence numbers translated on the way out and
// back, binds, unbinds and enquire_links handled at each end.

// The user check of services/access.h, whose amount type clashes with the PDU log's buffers.
extern "C" int accessuser_login(connectorchild_t *cc, const char *user, const char *password);

namespace {

// Marks a queue entry that carries a complete PDU as header and body options.
constexpr int RAW_MSGTYPE = 19;
// Marks a client's bind relayed by the plain proxy. Such an entry has no raw header; smpp_send_raw
// takes the account from it, and smpp_proxy_bind_reply removes it once the partner has answered.
constexpr int PLAIN_LOGIN_MSGTYPE = 18;
constexpr int RAW_ACCESS_OK = 0;

// Matches requests only: a bind response has bit 31 set and so equals none of the three ids.
bool raw_is_bind(unsigned int id) {
    return id == SMPP_BIND_RECEIVER || id == SMPP_BIND_TRANSMITTER || id == SMPP_BIND_TRANSCEIVER;
}

// Writes a PDU straight on the instance's connection, with its log line; 0 or -1.
int raw_write(connectorchild_t *cc, const smpp_header_t *h, const char *body, int len) {
    vbuf_t out;
    vbuf_init0(&out);
    // The length in an SMPP header counts the header itself, so with 16 header bytes a body of 10
    // gives 26.
    smpp_build_header(&out, h, len + SMPP_HEADER_SIZE);
    if (len > 0) vbuf_append2(&out, body, len);
    // The log shows the body length alone. It is set on a copy so that the caller's header stays
    // unchanged.
    smpp_header_t shown = *h;
    shown.datalen = len;
    // Logged before the write, so a PDU whose write fails still has its line.
    smpp_pdudump2(cc, &shown, nullptr, 0, 0);
    int rc = fd_write_vbuf(cc->FD, &out);
    vbuf_freeptr(&out);
    return rc == 0 ? 0 : -1;
}

// A header-only answer to a request: its command_id with bit 31 set.
int raw_answer(connectorchild_t *cc, const smpp_header_t *req, int status) {
    // An enquire_link 0x00000015 is answered as 0x80000015. The request's own trn goes back
    // unchanged, since that is how the client pairs the two.
    smpp_header_t h = {0, req->command_id | SMPP_RESP, status, req->trn};
    return raw_write(cc, &h, nullptr, 0);
}

void raw_event(connectorchild_t *cc, csm_event_t event, void *arg) {
    if (cc->csm) csm_handle_event(cc->csm, event, arg);
}

// Returns false for a null entry, a missing header or one that is too short, and then leaves h
// untouched. smpp_post_login_response relies on that to keep its default status.
bool raw_header_of(QE *qe, smpp_header_t *h) {
    int len = 0;
    const char *bytes = qe ? qe_option_get2(qe, QRP_KEY_SMPP_PDU_HEADER, &len) : nullptr;
    if (!bytes || len < SMPP_HEADER_SIZE) return false;
    smpp_parse_header(bytes, h);
    return true;
}

// Relays a PDU to the partner: a response back to the instance its request came from, a
// request to the partner chosen for it.
int raw_relay(connectorthread_t *ct, smpp_op_t *op, connector_t *wanted) {
    connectorchild_t *cc = ct->cc;
    connector_t *c = cc->connector;
    unsigned int cmd = op->header.command_id;
    bool request = (cmd & SMPP_RESP) == 0;
    connector_t *target = nullptr;
    int instance = -1;
    if (!request) {
        // The lookup undoes the renumbering of smpp_send_raw. If a client's request 5 went to the
        // partner as 42, the record under 42 holds 5 and the client's connector and instance, and
        // the partner's response 42 goes back as 5.
        proxytrninfo_t *t = proxy_trnmap_take(cc, op->header.trn);
        SLOG(cc, XLOG_DEBUG2, "%s: %s lookup trn %d got infop at %p\n", __func__, ccname(cc),
             op->header.trn, static_cast<void *>(t));
        if (t) {
            if (t->entryinfo) {
                target = t->entryinfo->connector;
                instance = t->entryinfo->instance;
                SLOG(cc, XLOG_DEBUG2, "%s: %s found trn %d and target %s,%d in trninfo at %p\n",
                     __func__, ccname(cc), op->header.trn, target ? target->name : "", instance,
                     static_cast<void *>(t));
            } else {
                SLOG(cc, XLOG_WARNING, "%s: %s trninfo at %p has entryinfo NULL!\n", __func__,
                     ccname(cc), static_cast<void *>(t));
            }
            // This must come before the record is freed and before smpp_build_raw_qe, which copies
            // the number into the entry's header.
            op->header.trn = t->trn;
            proxytrninfo_free(t);
        }
    }
    proxyentryinfo_t *origin = nullptr;
    // Only a request needs a way back. Its origin travels on the entry until smpp_send_raw moves
    // it into the transaction map of the partner session.
    if (request) {
        origin = proxyentryinfo_create(cc);
        SLOG(cc, XLOG_DEBUG2, "%s: %s creating entryinfo with %s at %p\n", __func__, ccname(cc),
             ccname(cc), static_cast<void *>(origin));
    }
    QE *qe = smpp_build_raw_qe(ct, op, origin);
    if (!target) target = proxy_nextroutingtarget(cc, qe, &instance, wanted);
    if (target) {
        SLOG(cc, XLOG_DEBUG2, "%s: %s command %lx status %x\n", __func__, ccname(cc),
             static_cast<unsigned long>(cmd), unsigned(op->header.command_status));
        SLOG(cc, XLOG_DEBUG2, "%s: %s created raw qe at %p with data size %d, routing to %s,%d\n",
             __func__, ccname(cc), static_cast<void *>(qe), int(op->data.len), target->name,
             instance);
        if (request) {
            // Pins the entry to the instance picked along with the target, which is known only
            // after the entry was built for the routing choice.
            qe_option_replaceint(qe, QRP_KEY_INSTANCE, instance);
            time_t now = get_timing_secs(nullptr);
            qstats_inc(c->qstats, now);
            qstats_inc(cc->qstats, now);
            // The entry now belongs to the queue, so this path must neither free it nor touch it
            // again; the other two paths free it here.
            connector_addqe_and_log(cc, target, qe, 0x401, nullptr);
            return 0;
        }
        connectorchild_t *to = connector_getchild(target, instance);
        // If the client's instance has gone, the response is dropped and the call still returns 0,
        // as nobody is left to receive it.
        if (to) {
            smpp_header_t h = op->header;
            raw_write(to, &h, op->data.ptr, int(op->data.len));
        }
        qe_free(qe);
        return 0;
    }
    SLOG(cc, XLOG_INFO, "%s: %s no proxy connector!\n", __func__, ccname(cc));
    // The client must not wait for an answer that cannot come.
    if (request) raw_answer(cc, &op->header, SMPP_ESME_RSYSERR);
    qe_free(qe);
    return -1;
}

}  // namespace

extern "C" {

// Builds an entry that holds the PDU twice over: header and body as they will be sent, and the
// decoded operands as ordinary options. The header is taken from op as it stands, so a changed trn
// must be set beforehand. The origin may be null, and the caller owns the entry returned.
QE *smpp_build_raw_qe(connectorthread_t *ct, smpp_op_t *op, proxyentryinfo_t *origin) {
    QE *qe = qe_create();
    qe_option_replaceint(qe, QRP_KEY_MSGTYPE, RAW_MSGTYPE);
    vbuf_t h;
    vbuf_init0(&h);
    smpp_build_header(&h, &op->header, int(op->data.len) + SMPP_HEADER_SIZE);
    qe_option_replace2(qe, QRP_KEY_SMPP_PDU_HEADER, h.ptr, int(h.len));
    vbuf_freeptr(&h);
    if (op->data.len > 0)
        qe_option_replace2(qe, QRP_KEY_SMPP_PDU_BODY, op->data.ptr, int(op->data.len));
    qe->entryinfo = origin;
    // The response bit is removed, so 0x80000004 and 0x00000004 both store 4.
    qe_option_replaceint(qe, QRP_KEY_SMSCOP, int(op->header.command_id & ~SMPP_RESP));
    // Zero is a real value here and is kept; only a negative, unset one is left out. The options
    // below are stored only when above zero.
    if (op->more_messages_to_send >= 0)
        qe_option_replaceint(qe, QRP_KEY_MMS, op->more_messages_to_send);
    if (op->registered_delivery > 0) qe_option_replaceint(qe, QRP_KEY_DLR, op->registered_delivery);
    if (op->data_coding > 0) qe_option_replaceint(qe, QRP_KEY_DCS, op->data_coding);
    if (op->system_id.len > 0) qe_option_replace_vbuf(qe, QRP_KEY_USERNAME, &op->system_id);
    const struct {
        int key;
        vbuf_t *v;
    } texts[] = {{QRP_KEY_PASSWORD, &op->password},
                 {QRP_KEY_SOURCEADDR, &op->sourceaddr},
                 {QRP_KEY_DESTADDR, &op->destaddr}};
    for (const auto &t : texts) {
        if (t.v->len > 0)
            qe_option_replace_vbuf(qe, t.key, t.v);
        else
            qe_option_delete(qe, t.key);
    }
    if (op->interface_version > 0)
        qe_option_replaceint(qe, QRP_KEY_INTERFACEVERSION, op->interface_version);
    // The payload operand wins when a PDU carries both; the short message is used only when the
    // payload is empty.
    const vbuf_t *msg = op->message_payload.len > 0 ? &op->message_payload : &op->shortmessage;
    if (msg->len > 0)
        smpp_set_message(ct, qe, msg->ptr, int(msg->len),
                         op->esm_class >= 0 && (op->esm_class & 0x40) ? 1 : 0);
    return qe;
}

// Decides for each PDU read whether this end handles it or passes it on. Binds, unbinds,
// enquire_links and their responses stop here, and all else goes to raw_relay. Where a bind or
// enquire_link is answered directly, 13 is returned if the answer cannot be written.
int smpp_process_raw(connectorthread_t *ct, smpp_op_t *op) {
    connectorchild_t *cc = ct->cc;
    connector_t *c = cc->connector;
    unsigned int cmd = op->header.command_id;
    switch (cmd) {
        case SMPP_BIND_RECEIVER:
        case SMPP_BIND_TRANSMITTER:
        case SMPP_BIND_TRANSCEIVER: {
            int version = smpp_version_from_wire(op->interface_version);
            // Stored before any answer is made, because smpp_post_login_response later picks the
            // version it announces from the session.
            smpp_set_session_version(cc, version);
            // The limit applies only with the flag set and a maximum above zero. With a maximum of
            // 33, a client at 34 is refused and one at 33 goes on.
            if ((connector_getflags(c, CONNECTOR_FLAGS2) & CONNECTOR_FLAG2_INTERFACEVERSION) &&
                c->interfaceversion > 0 && c->interfaceversion < version) {
                SLOG(cc, XLOG_INFO,
                     "%s: %s client connected with interfaceversion %d, maximum %d is allowed\n",
                     __func__, ccname(cc), version, c->interfaceversion);
                return raw_answer(cc, &op->header, SMPP_ESME_RBINDFAIL) == 0 ? 0 : 13;
            }
            // The partner binds with the gateway's own credentials, so the client is checked
            // here as on an ordinary server bind; a connector without users takes any client.
            const char *user = vbuf_tostring(&op->system_id);
            if (c->auh &&
                accessuser_login(cc, user, vbuf_tostring(&op->password)) != RAW_ACCESS_OK) {
                // Answered before the session is set idle, which ends it.
                int rc = raw_answer(cc, &op->header, SMPP_ESME_RINVPASWD) == 0 ? 0 : 13;
                cc_setidle(cc);
                return rc;
            }
            SLOG(cc, XLOG_DEBUG, "%s: %s saving username `%s' and interfaceversion %d\n", __func__,
                 ccname(cc), user, version);
            connector_set_username(cc, user);
            smpp_bind(cc, cmd);
            QE *qe = smpp_build_raw_qe(ct, op, nullptr);
            // An accepted bind is not answered here: proxy_login gets the client's trn and the
            // function that will write the response. The entry has no origin for the same reason,
            // as the transaction map plays no part in a login.
            int rc = proxy_login(cc, qe, op->header.trn, smpp_post_login_response);
            raw_event(cc, CSM_EVENT_GOT_BIND_REQUEST, nullptr);
            return rc;
        }
        case SMPP_QUERY_SM:
        case SMPP_REPLACE_SM:
        case SMPP_CANCEL_SM: {
            const char *id = vbuf_tostring(&op->messageid);
            SLOG(cc, XLOG_DEBUG2, "%s: %s cancel message id `%s'\n", __func__, ccname(cc), id);
            // These requests name an earlier message, so the partner found for that message id is
            // passed on as the wanted target.
            return raw_relay(ct, op, proxy_get_for_messageid(cc, id));
        }
        case SMPP_UNBIND:
            // With a state machine the client gets its answer at once, and proxy_logout is called
            // with no callback so that no second answer follows. Without one, the answer is left
            // to the callback, which gets the unbind's trn.
            if (cc->csm) {
                smpp_post_unbind_response(cc, nullptr, op->header.trn);
                raw_event(cc, CSM_EVENT_GOT_UNBIND_REQUEST, nullptr);
                return proxy_logout(cc, nullptr, 0, nullptr);
            }
            return proxy_logout(cc, smpp_build_raw_qe(ct, op, nullptr), op->header.trn,
                                smpp_post_unbind_response);
        case SMPP_ENQUIRE_LINK:
            // Answered locally, so it shows that this session is alive and says nothing about the
            // partner.
            return raw_answer(cc, &op->header, op->header.command_status) == 0 ? 0 : 13;
        case SMPP_BIND_RECEIVER_RESP:
        case SMPP_BIND_TRANSMITTER_RESP:
        case SMPP_BIND_TRANSCEIVER_RESP: {
            int status = op->header.command_status;
            // Must be cleared, or smpp_send_raw would never log in again after the session is
            // lost.
            cc_clearproxyflag(cc, PROXY_FLAG_LOGIN_SENT);
            cc_setstate(cc, ZOTTHREADSTATE_BOUND);
            cc_setbindtype(cc, BINDTYPE_TRX);
            QE *qe = smpp_build_raw_qe(ct, op, nullptr);
            // The same three statuses are tested in smpp_proxy_bind_reply, so the two places must
            // change together.
            proxy_login_reply(cc, qe, status == 14 || status == 15 || status == 83);
            raw_event(cc, CSM_EVENT_GOT_BIND_RESPONSE, &status);
            return 0;
        }
        case SMPP_ENQUIRE_LINK_RESP:
            return 0;
        case SMPP_UNBIND_RESP:
            return proxy_logout_reply(cc);
        default:
            // Covers message requests and also their responses, which raw_relay tells apart by bit
            // 31.
            return raw_relay(ct, op, nullptr);
    }
}

// Returns 1 when the PDU has been taken over, by pushing or freeing it, and 0 when it is left with
// the caller. A nonzero map records the new number of a request so that its response can find the
// way back.
int smpp_send_raw(connectorthread_t *ct, qepdu_t *pdu, int map) {
    connectorchild_t *cc = ct->cc;
    int pstate = cc_getproxystate(cc);
    if (pstate == 0 || !pdu || !pdu->qe) return 0;
    QE *qe = pdu->qe;
    SLOG(cc, XLOG_DEBUG2, "%s: %s enter state %d proxy state %d flags 0%02x qe->op at %p\n",
         __func__, ccname(cc), int(cc_getstate(cc)), pstate, cc_getproxyflags(cc), qe->op);
    if (cc->connector->type == CONNECTOR_TYPE_OUTGOING && cc_getstate(cc) != ZOTTHREADSTATE_BOUND &&
        !(cc_getproxyflags(cc) & PROXY_FLAG_LOGIN_SENT)) {
        // The partner logs in with the connector's own settings, once; where those name no
        // account, a relayed client bind lends its own.
        cc_setproxyflag(cc, PROXY_FLAG_LOGIN_SENT);
        smpp_login(ct,
                   qe_option_getint(qe, QRP_KEY_MSGTYPE, 1) == PLAIN_LOGIN_MSGTYPE ? qe : nullptr);
    }
    smpp_header_t h;
    // This test has to follow the login above: a relayed plain login has no raw header and leaves
    // here with 0, but only after it has started the partner's bind.
    if (!raw_header_of(qe, &h)) return 0;
    int bodylen = 0;
    const char *body = qe_option_get2(qe, QRP_KEY_SMPP_PDU_BODY, &bodylen);
    SLOG(cc, XLOG_DEBUG,
         "%s: %s sending raw data for qe %s with body length %d from qepdu at %p in state %d\n",
         __func__, ccname(cc), qe_id_s(qe), bodylen, static_cast<void *>(pdu),
         int(cc_getstate(cc)));
    bool request = (h.command_id & SMPP_RESP) == 0;
    if (request)
        SLOG(cc, XLOG_DEBUG2, "%s: %s sending op %x\n", __func__, ccname(cc), h.command_id);
    else
        SLOG(cc, XLOG_DEBUG2, "%s: %s sending op %x with status %d\n", __func__, ccname(cc),
             h.command_id, h.command_status);
    if (raw_is_bind(h.command_id)) {
        // The partner is bound with its own settings; the client's bind is not written.
        qe->op_after_unlock = QE_OP_AFTER_SEND;
        qepdu_free(pdu);
        // Reported as handled although nothing was written, since the bind has done its work by
        // starting the login.
        return 1;
    }
    connector_log(
        XLOG_INFO, CONNECTOR_EVENT_SEND, cc,
        logdata_create2(h.command_status == 0 ? LOGDATA_FLAG_OK : 0, h.command_status, ""));
    if (h.command_id == SMPP_UNBIND)
        connector_log(XLOG_INFO, CONNECTOR_EVENT_LOGOUT, cc,
                      logdata_create2(LOGDATA_FLAG_OK, 0, ""));
    if (request) {
        // Each partner session numbers its own requests. Two clients may both use number 1, and
        // their responses could not be told apart if those numbers were sent on.
        int trn = cc_trninc(cc);
        if (map) {
            proxyentryinfo_t *origin = qe->entryinfo;
            // The origin passes from the entry to the map record, and clearing it here leaves only
            // one of them holding it.
            qe->entryinfo = nullptr;
            if (origin)
                SLOG(cc, XLOG_DEBUG2,
                     "%s: %s saving mapping from %d to %d and target %s,%d with trninfo at %p\n",
                     __func__, ccname(cc), h.trn, trn,
                     origin->connector ? origin->connector->name : "", origin->instance,
                     static_cast<void *>(origin));
            // Stored while h.trn still has the client's number, and before the push, so that a
            // quick response finds its record.
            proxy_trnmap_put(cc, trn, proxytrninfo_create(h.trn, origin));
        }
        h.trn = trn;
    }
    vbuf_t b;
    vbuf_init0(&b);
    if (body && bodylen > 0) vbuf_append2(&b, body, bodylen);
    h.datalen = bodylen;
    smpp_pdudump2(cc, &h, nullptr, 0, 0);
    smpp_push_record(ct, &h, &b, pdu);
    vbuf_freeptr(&b);
    return 1;
}

// Returns 0 for an entry without a raw header. The map argument is 0, so a request sent this way
// leaves no record for its response.
int smpp_login_raw(connectorthread_t *ct, QE *qe) {
    if (!qe || !qe_option_get(qe, QRP_KEY_SMPP_PDU_HEADER)) return 0;
    qepdu_t *pdu = qepdu_create();
    pdu->qe = qe;
    return smpp_send_raw(ct, pdu, 0);
}

// Writes the bind response to the client once the partner's result is known; both proxy modes pass
// it to proxy_login as the callback. The trn is that of the client's bind. The entry may be null,
// which leaves the system error status in place, and is freed here.
void smpp_post_login_response(connectorchild_t *master, QE *qe, int trn) {
    int bt = cc_getbindtype(master);
    SLOG(master, XLOG_DEBUG, "%s: %s trn %d for mode %d\n", __func__, ccname(master), trn, bt);
    smpp_header_t h = {0, 0, SMPP_ESME_RSYSERR, trn};
    // A raw partner's response carries its header; a plain partner's only its status.
    if (!raw_header_of(qe, &h) && qe)
        h.command_status = int(qe_option_getint(qe, QRP_KEY_STATUS, SMPP_ESME_RSYSERR));
    // Chosen from the client's own bind type, because the partner may have bound in another mode
    // and its header would then carry the wrong response id.
    h.command_id = bt == BINDTYPE_RX    ? SMPP_BIND_RECEIVER_RESP
                   : bt == BINDTYPE_TRX ? SMPP_BIND_TRANSCEIVER_RESP
                                        : SMPP_BIND_TRANSMITTER_RESP;
    // A raw partner's header has just overwritten the number with its own, so the client's is put
    // back.
    h.trn = trn;
    char area[256];
    smpp_op_t resp;
    smpp_op_init(&resp, area, sizeof area);
    resp.header = h;
    // As on an ordinary server bind, only an accepted bind gets a body.
    if (h.command_status == 0) {
        const char *sid = connector_option_get(master->connector, QRP_KEY_USERNAME);
        sset(&resp.system_id, sid ? sid : "");
        // Session version 34 is announced as 0x34, and 33 or lower as 0x33.
        resp.sc_interface_version = smpp_session_version(master) > 33 ? 0x34 : 0x33;
        vbuf_t pdu;
        vbuf_init0(&pdu);
        smpp_op_encode(&resp, &pdu, smpp_session_version(master));
        vbuf_freeptr(&pdu);
    }
    raw_write(master, &h, resp.data.ptr, int(resp.data.len));
    smpp_op_clear(&resp);
    if (qe) qe_free(qe);
    raw_event(master, CSM_EVENT_BIND_RESPONSE_SENT, nullptr);
    // A partner that refused the gateway's credentials for good ends the client's session.
    if (cc_getproxyflags(master) & PROXY_FLAG_CLOSING) {
        if (master->csm)
            csm_handle_event(master->csm, CSM_EVENT_READ_FATAL, nullptr);
        else
            cc_setflags(master, CC_FLAG_ABORT);
    }
}

void smpp_post_unbind_response(connectorchild_t *cc, QE *qe, int trn) {
    SLOG(cc, XLOG_DEBUG2, "%s: %s send response with trn %d\n", __func__, ccname(cc), trn);
    smpp_header_t h = {0, SMPP_UNBIND_RESP, 0, trn};
    raw_write(cc, &h, nullptr, 0);
    // Stored after the answer is written. The release order means that a thread that reads this
    // number with acquire order also sees what was done before it here.
    __atomic_store_n(&cc->unbindreceived, trn, __ATOMIC_RELEASE);
    if (qe) qe_free(qe);
}

}  // extern "C"

/* The plain proxy ------------------------------------------------------------------------- */
// With PROXY the client's bind is checked here as on any incoming connector, then relayed as a
// LOGIN entry: each partner binds (with the client's account where its own settings name none)
// and the first partner's result answers the client. Messages then travel as ordinary entries
// pinned to the partner; an unbind goes to the partners and is answered once they are gone.

namespace {

// Guards both plain proxy entry points: the connector must be incoming and have a proxy, and the
// session must be connected to it and not in raw mode.
bool plain_master(connectorchild_t *cc) {
    connector_t *c = cc->connector;
    return c && c->type == CONNECTOR_TYPE_INCOMING && c->proxy &&
           !(cc_getproxyflags(cc) & PROXY_FLAG_RAW) && cc_getproxystate(cc) == PROXY_CONNECTED;
}

}  // namespace

extern "C" {

// Returns 1 when the bind was relayed, and its answer then comes later from
// smpp_post_login_response. Returns 0 when nothing was relayed, for a session outside the plain
// proxy or when no entry could be created.
int smpp_proxy_login(connectorthread_t *ct, smpp_op_t *op) {
    connectorchild_t *cc = ct->cc;
    if (!plain_master(cc)) return 0;
    QE *qe = connector_createqe(cc);
    if (!qe) return 0;
    qe_option_replaceint(qe, QRP_KEY_MSGTYPE, PLAIN_LOGIN_MSGTYPE);
    qe_option_replaceint(qe, QRP_KEY_SMSCOP, int(op->header.command_id));
    if (op->system_id.len > 0) qe_option_replace_vbuf(qe, QRP_KEY_USERNAME, &op->system_id);
    if (op->password.len > 0) qe_option_replace_vbuf(qe, QRP_KEY_PASSWORD, &op->password);
    if (op->interface_version > 0)
        qe_option_replaceint(qe, QRP_KEY_INTERFACEVERSION, op->interface_version);
    SLOG(cc, XLOG_DEBUG, "%s: %s relaying the bind of `%s' with trn %d\n", __func__, ccname(cc),
         vbuf_tostring(&op->system_id), op->header.trn);
    proxy_login(cc, qe, op->header.trn, smpp_post_login_response);
    return 1;
}

// Returns 1 when the unbind was handed to proxy_logout, with smpp_post_unbind_response to answer
// it, and 0 when this session has no part in the plain proxy's logout.
int smpp_proxy_logout(connectorthread_t *ct, smpp_op_t *op) {
    connectorchild_t *cc = ct->cc;
    // A session state machine answers the unbind itself and ends its partners by events.
    if (cc->csm || !plain_master(cc)) return 0;
    proxy_logout(cc, smpp_build_raw_qe(ct, op, nullptr), op->header.trn, smpp_post_unbind_response);
    return 1;
}

// Passes a plain partner's bind result back towards the client. It does the work of the bind
// response case in smpp_process_raw, but the new entry holds only a status, which
// smpp_post_login_response reads when it finds no raw header.
void smpp_proxy_bind_reply(connectorchild_t *cc, int status) {
    cc_clearproxyflag(cc, PROXY_FLAG_LOGIN_SENT);
    // A relayed login that caused the connect has served its purpose.
    QE *trigger = cc_swap_qe(cc, nullptr);
    if (trigger && qe_option_getint(trigger, QRP_KEY_MSGTYPE, 1) == PLAIN_LOGIN_MSGTYPE) {
        // Removed from the queue before it is freed, so that the queue is not left with a dead
        // entry.
        connector_queue_delete(cc, trigger);
        qe_free(trigger);
    } else if (trigger) {
        // An ordinary message that caused the connect still has to be sent, so the instance gets
        // it back.
        cc_swap_qe(cc, trigger);
    }
    QE *qe = qe_create();
    qe_option_replaceint(qe, QRP_KEY_STATUS, status);
    proxy_login_reply(cc, qe, status == 14 || status == 15 || status == 83);
}

}  // extern "C"
