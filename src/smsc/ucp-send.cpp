// UCP message operations on the sending side: one PDU of a queue entry becomes a submit (51)
// towards an SMSC, or a deliver (52), call input (01, 03), transfer (30), delete (56) or an
// answer text (57, 58) towards a client, and goes to the engine's send window.
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <algorithm>
#include <string>

#include "connectors/connector-convert.h"
#include "connectors/connector-split.h"
#include "connectors/connector.h"
#include "connectors/proxy.h"
#include "connectors/qeutil.h"
#include "foundation/log.h"
#include "foundation/recode.h"
#include "foundation/url.h"
#include "foundation/util.h"
#include "foundation/vbufenc.h"
#include "messages/keyword.h"
#include "messages/queue.h"
#include "messages/udh.h"
#include "smsc/smpp-private.h"
#include "smsc/ucp.h"

namespace {

// The values 14, 15 and 16 are defined again in ucp-service.cpp, which stores them in the entries
// it queues; ucp_send picks the operation from them, so the two sets must stay equal.
constexpr int MSGTYPE_DLR = 5;
constexpr int MSGTYPE_DELETE = 14;
constexpr int MSGTYPE_QUERY_RESP = 15;
constexpr int MSGTYPE_DELETE_RESP = 16;

// A builder returns 0 when the op may be sent; another value stops the send and becomes the result
// of ucp_send unchanged.
typedef int (*builder_t)(connectorthread_t *ct, qepdu_t *pdu, ucp_op_t *op);

void append_hex(vbuf_t *out, const void *bytes, int len) {
    vbuf_appendhex2(out, bytes, len);
}

void set_text(vbuf_t *v, const char *text, int len = -1) {
    vbuf_init(v);
    if (text) vbuf_append2(v, text, len);
}

const char *pdu_text(const vbuf_t *v) {
    return v->len > 0 ? vbuf_tostring(v) : "";
}

// Gives 11 only for a length of exactly 0 on a connector with the reject flag; otherwise 0, and an
// empty message goes out. The length must be the one ucp_addmessage returned, so builders call
// this after it.
int reject_empty(connectorthread_t *ct, const char *builder, qepdu_t *pdu, int len) {
    if (len != 0 || !(ct->connector_flags[0] & CONNECTOR_FLAG_REJECT_EMPTY)) return 0;
    SLOG(ct->cc, XLOG_INFO, "%s: %s rejecting empty message %s on the way out\n", builder,
         ccname(ct->cc), qe_id_s(pdu->qe));
    return 11;
}

void put_msgclass_and_replypath(ucp_op_t *op, QE *qe) {
    int mcls = qe_option_getint(qe, QRP_KEY_MSGCLASS, -1);
    if (mcls >= 0) op->field_mcls = mcls;
    int len = 0;
    const char *rpi = qe_option_get2(qe, QRP_KEY_REPLYPATH, &len);
    if (rpi) set_text(&op->field_rpi, rpi, len);
}

}  // namespace

extern "C" {

// Only types 1 and 5 have a code here; for others, including the -1 of an undetermined type, the
// null result makes the submit builder leave OTOA out.
const char *ucp_ton2otoa(int ton) {
    if (ton == 1) return "1139";
    if (ton == 5) return "5039";
    return nullptr;
}

// The period is rounded up to whole minutes before it is added to the time: 90 seconds give (90 +
// 59) / 60 * 60 = 120, while 60 stay 60.
void ucp_calcvp(vbuf_t *out, time_t now, long secs) {
    long rounded = (secs + 59) / 60 * 60;
    vbuf_init(out);
    calc_prototime(out, now + rounded, PROTOCOL_UCP, nullptr, 0);
}

void ucp_append_alphanumeric(connectorchild_t *cc, const char *addr, vbuf_t *out) {
    SLOG(cc, XLOG_DEBUG2, "%s: %s addr=%s\n", __func__, ccname(cc), addr);
    vbuf_t gsm;
    vbuf_init0(&gsm);
    conv_iso88591_to_gsm(addr, int(strlen(addr)), &gsm, ' ');
    vbuf_init(out);
    encode_alphanumeric_address(vbuf_tostring(&gsm), out);
    vbuf_freeptr(&gsm);
}

// Fills ADC and OADC from the PDU, and the authentication code when UCP_ADDR_AC is set, the
// entry's own before the connector's. Without UCP_ADDR_ALPHA the type of the source is not looked
// up, so an alphanumeric source is copied as it is and ton receives -1.
void ucp_addaddressinfo(ucp_op_t *op, connectorchild_t *cc, qepdu_t *pdu, int *ton, int flags) {
    connector_t *c = cc->connector;
    QE *qe = pdu->qe;
    set_text(&op->field_adc, pdu_text(&pdu->destaddr));
    const char *src = pdu->sourceaddr.len > 0 ? vbuf_tostring(&pdu->sourceaddr) : "00";
    int srcton = -1;
    if (flags & UCP_ADDR_ALPHA) {
        srcton = connector_getaddrton(c, qe, ADDRESSINFO_SOURCE, ADDRESSINFO_OUT, src);
        SLOG(cc, XLOG_DEBUG2, "%s: %s sourceaddrton=%d\n", __func__, ccname(cc), srcton);
    }
    if (srcton == 5) {
        SLOG(cc, XLOG_DEBUG2, "%s: %s sourceaddr=%s\n", __func__, ccname(cc), src);
        ucp_append_alphanumeric(cc, src, &op->field_oadc);
    } else {
        set_text(&op->field_oadc, src);
    }
    if (ton) *ton = srcton;
    if (flags & UCP_ADDR_AC) {
        int len = 0;
        const char *ac = qe_option_get2(qe, QRP_KEY_AUTHCODE, &len);
        if (!ac) ac = connector_option_get2(c, QRP_KEY_AUTHCODE, &len);
        if (ac) set_text(&op->field_ac, ac, len);
    }
}

// Sets MT and, for binary, NB, then writes the text to MSG. The result is the length of the
// original bytes, not of the hexadecimal: 5 bytes become 10 characters but return 5, which is what
// reject_empty tests.
int ucp_addmessage(ucp_op_t *op, qepdu_t *pdu) {
    int o = op->header.operation;
    int len = int(pdu->msg.len);
    bool numeric = pdu->charcode == 16;
    // A transfer (30) gets no MT from here; the test on MT further down, not the charcode alone,
    // therefore decides whether digits go out unconverted.
    if (o != UCP_OP_SMS_MSG_TRANSFER) {
        // Binary (charcode 2 or 4) is marked as MT 4 only in operations 50 to 59; in a call input
        // the same charcode falls through to MT 3. NB counts bits, so 140 bytes give 1120.
        if ((pdu->charcode == 2 || pdu->charcode == 4) && o >= 50 && o <= 59) {
            op->field_mt = 4;
            op->field_nb = 8 * len;
        } else if (numeric) {
            op->field_mt = 2;
        } else {
            op->field_mt = 3;
        }
    }
    vbuf_init(&op->field_msg);
    // A numeric message travels as its digits: the reader takes MT 2 text unchanged.
    if (numeric && op->field_mt == 2)
        vbuf_append2(&op->field_msg, pdu->msg.ptr, len);
    else
        append_hex(&op->field_msg, pdu->msg.ptr, len);
    return len;
}

// A connector with the USEDELTIME flag gets no deferred delivery fields. A missing time reads as
// -1 and is skipped, whereas 0 is accepted; DD and DDT are set together because DD announces the
// time in DDT.
void ucp_adddefdelivery(connectorthread_t *ct, ucp_op_t *op, QE *qe) {
    if (ct->connector_flags[0] & CONNECTOR_FLAG_USEDELTIME) return;
    int64_t deltime = qe_option_getint64(qe, QRP_KEY_DELTIME, -1);
    if (deltime < 0) return;
    op->field_dd = 1;
    vbuf_init(&op->field_ddt);
    calc_prototime(&op->field_ddt, time_t(deltime), PROTOCOL_UCP, nullptr, 0);
}

// Zero or a negative period other than CONNECTOR_UNSET is passed on only when the child has a
// proxy; elsewhere only a positive one is sent and the field otherwise stays empty.
void ucp_addvp(connectorthread_t *ct, ucp_op_t *op, QE *qe) {
    connectorchild_t *cc = ct->cc;
    int vp = connector_get_vp(cc->connector, qe);
    if (vp > 0 || (vp != CONNECTOR_UNSET && connector_getmyproxycc(cc)))
        ucp_calcvp(&op->field_vp, time(nullptr), vp);
}

// Turns a URL with a dotted IPv4 host into digits: octets 10, 0, 0 and 5 with port 5000 become
// 0100000000055000, and without a port just the first twelve digits. A host name, a URL that does
// not parse or a port above 9999 gives -1 and leaves out empty.
int ucp_nadc_from_url(connectorchild_t *cc, const char *dlraddress, vbuf_t *out) {
    vbuf_init(out);
    url_t *url = url_create(dlraddress);
    SLOG(cc, XLOG_DEBUG2, "%s: %s parsing dlraddress `%s' gave url at %p\n", __func__, ccname(cc),
         dlraddress, static_cast<void *>(url));
    if (!url) return -1;
    const char *host = vbuf_tostring(&url->host);
    SLOG(cc, XLOG_DEBUG2, "%s: %s parsing host `%s'\n", __func__, ccname(cc), host);
    unsigned a, b, c, d;
    char tail;
    int rc = -1;
    // The extra %c catches trailing characters: a bare address yields exactly 4 conversions, while
    // one followed by a letter yields 5 and is refused. Width 3 still admits 999, hence the range
    // checks.
    if (sscanf(host, "%3u.%3u.%3u.%3u%c", &a, &b, &c, &d, &tail) == 4 && a < 256 && b < 256 &&
        c < 256 && d < 256) {
        long port = url->port.len > 0 ? strtol(vbuf_tostring(&url->port), nullptr, 10) : -1;
        if (port > 9999) {
            // Four digits are all the field has room for: no address rather than a wrong one.
            SLOG(cc, XLOG_WARNING, "%s: %s port %ld of `%s' does not fit NADC, none sent\n",
                 __func__, ccname(cc), port, dlraddress);
        } else {
            sappendf(out, "%03u%03u%03u%03u", a, b, c, d);
            if (port >= 0) sappendf(out, "%04ld", port);
            SLOG(cc, XLOG_DEBUG2, "%s: %s using new format %.*s\n", __func__, ccname(cc),
                 int(out->len), out->ptr);
            rc = 0;
        }
    }
    url_free(url);
    return rc;
}

// Appends one item as type, length and data, all in hexadecimal: type 2 with the single byte 0
// becomes 020100. The length has one byte, so len must not exceed 255.
void ucp_xser_add(vbuf_t *out, int type, const void *data, int len) {
    unsigned char tl[2] = {static_cast<unsigned char>(type), static_cast<unsigned char>(len)};
    append_hex(out, tl, 2);
    append_hex(out, data, len);
}

// For data that is hexadecimal already: hexlen counts characters and must be even, so 0500 with
// hexlen 4 is announced as 2 bytes.
void ucp_xser_addhex(vbuf_t *out, int type, const char *hex, int hexlen) {
    unsigned char tl[2] = {static_cast<unsigned char>(type),
                           static_cast<unsigned char>(hexlen / 2)};
    append_hex(out, tl, 2);
    vbuf_append2(out, hex, hexlen);
}

// Each non-empty value is converted to hexadecimal as it is, with no type or length added, so the
// option must already hold whole items in binary.
void ucp_xser_add_extra(QE *qe, vbuf_t *out) {
    qe_foreach_keyed_option(
        qe, QRP_KEY_XSER_EXTRA,
        [](qrp_option_t *o, void *arg) {
            int len = 0;
            const char *v = qrp_option_get2(o, &len);
            if (v && len > 0) append_hex(static_cast<vbuf_t *>(arg), v, len);
        },
        out);
}

void ucp_xser_append(connectorthread_t *ct, vbuf_t *out, qepdu_t *pdu) {
    QE *qe = pdu->qe;
    if (pdu->udh) {
        vbuf_t u;
        vbuf_init0(&u);
        udh_generate(pdu->udh, &u);
        if (u.len > 0) ucp_xser_add(out, 0x01, u.ptr, int(u.len));
        vbuf_freeptr(&u);
    }
    int dcs = qe_calculate_dcs(ct, qe, pdu->charcode);
    unsigned char d = static_cast<unsigned char>(dcs < 0 ? 0 : dcs);
    ucp_xser_add(out, 0x02, &d, 1);
    int len = 0;
    const char *bid = qe_option_get2(qe, QRP_KEY_BILLINGID, &len);
    if (bid) {
        std::string v(bid, size_t(len));
        // With this flag the id is cut to 16 characters and four digits follow, the maximum
        // sequence number and the PDU's own: 3 and 1 append 0301. The clamps to 0..99 keep each
        // number at two digits, so the value stays within the 20 characters that the other branch
        // allows.
        if (ct->connector_flags[0] & CONNECTOR_FLAG_MTBILLING) {
            if (v.size() > 16) v.resize(16);
            int max = std::clamp(qe_option_getint(qe, QRP_KEY_PDUSEQMAX, 1), 0, 99);
            int seq = std::clamp(pdu->seqno, 0, 99);
            char tail[32];
            snprintf(tail, sizeof tail, "%02d%02d", max, seq);
            v += tail;
        } else if (v.size() > 20) {
            v.resize(20);
        }
        ucp_xser_add(out, 0x0C, v.data(), int(v.size()));
    }
    if (qe_option_getint(qe, QRP_KEY_MESSAGEMODE, 0) == 2) {
        unsigned char one = 1;
        ucp_xser_add(out, 0x0D, &one, 1);
    }
    ucp_xser_add_extra(qe, out);
}

/* Builders ----------------------------------------------------------------------------------- */

int ucp_op_submit_short_message(connectorthread_t *ct, qepdu_t *pdu, ucp_op_t *op) {
    connectorchild_t *cc = ct->cc;
    connector_t *c = cc->connector;
    QE *qe = pdu->qe;
    int ton = -1;
    ucp_addaddressinfo(op, cc, pdu, &ton, UCP_ADDR_ALPHA | UCP_ADDR_AC);
    if (pdu->dlr > 0) op->field_nrq = 1;
    const char *dlraddr = qe_option_get(qe, QRP_KEY_DLRADDRESS);
    // When the entry has an address that cannot be converted, NADC stays empty; the connector's
    // default is used only when the entry has none.
    if (dlraddr) {
        ucp_nadc_from_url(cc, dlraddr, &op->field_nadc);
    } else {
        int len = 0;
        const char *v = connector_option_get2(c, QRP_KEY_DLRADDRESS, &len);
        if (v) set_text(&op->field_nadc, v, len);
    }
    // The bits are tested from the highest down and one NT is chosen: a dlr of 17 has bits 16 and
    // 1 and gives NT 1, not 3.
    if (pdu->dlr & 16)
        op->field_nt = 1;
    else if (pdu->dlr & 8)
        op->field_nt = 2;
    else if (pdu->dlr & 1)
        op->field_nt = 3;
    const char *pid = qe_option_get(qe, QRP_KEY_DLRPID);
    if (pid) {
        // Pads to four characters with leading zeros, so 39 becomes 0039; longer values pass
        // whole.
        size_t n = strlen(pid);
        vbuf_init(&op->field_npid);
        for (size_t i = n; i < 4; i++) vbuf_appendbyte(&op->field_npid, '0');
        vbuf_append(&op->field_npid, pid);
    } else {
        int len = 0;
        const char *v = connector_option_get2(c, QRP_KEY_DLRPID, &len);
        if (v) set_text(&op->field_npid, v, len);
    }
    // A missing option counts as 1, so LRQ is set unless the entry turns it off with 0 or less;
    // address and PID are added only if the entry has them.
    if (qe_option_getint(qe, QRP_KEY_UCP_LRQ, 1) >= 1) {
        op->field_lrq = 1;
        int len = 0;
        const char *v = qe_option_get2(qe, QRP_KEY_LRADDR, &len);
        if (v) set_text(&op->field_lrad, v, len);
        v = qe_option_get2(qe, QRP_KEY_LRPID, &len);
        if (v) set_text(&op->field_lpid, v, len);
    }
    ucp_adddefdelivery(ct, op, qe);
    ucp_addvp(ct, op, qe);
    int plen = 0;
    const char *rpid = connector_getprotocolid_string(c, qe, &plen);
    if (rpid && plen > 0) set_text(&op->field_rpid, rpid, plen);
    int len = ucp_addmessage(op, pdu);
    if (int rc = reject_empty(ct, __func__, pdu, len)) return rc;
    int prio = connector_getpriovalue(cc, qe, 0, 2);
    if (prio > 0) op->field_pr = prio;
    put_msgclass_and_replypath(op, qe);
    const char *otoa = ucp_ton2otoa(ton);
    if (otoa) set_text(&op->field_otoa, otoa);
    vbuf_init(&op->field_xser);
    ucp_xser_append(ct, &op->field_xser, pdu);
    return 0;
}

// A deliver asks for neither the source type nor the authentication code, so the source goes out
// as the PDU has it. The time stamp in SCTS is the moment of building, not of the message's
// arrival.
int ucp_op_delivery_short_message(connectorthread_t *ct, qepdu_t *pdu, ucp_op_t *op) {
    connectorchild_t *cc = ct->cc;
    QE *qe = pdu->qe;
    SLOG(cc, XLOG_DEBUG, "%s: %s enter\n", __func__, ccname(cc));
    ucp_addaddressinfo(op, cc, pdu, nullptr, 0);
    int pid = connector_getprotocolid(cc->connector, qe, -1);
    if (pid >= 0) sappendf(&op->field_rpid, "%d", pid);
    vbuf_init(&op->field_scts);
    calc_prototime(&op->field_scts, time(nullptr), PROTOCOL_UCP, nullptr, PROTOTIME_SECONDS);
    int len = ucp_addmessage(op, pdu);
    if (int rc = reject_empty(ct, __func__, pdu, len)) return rc;
    put_msgclass_and_replypath(op, qe);
    vbuf_init(&op->field_xser);
    ucp_xser_append(ct, &op->field_xser, pdu);
    return 0;
}

int ucp_op_call_input(connectorthread_t *ct, qepdu_t *pdu, ucp_op_t *op) {
    ucp_addaddressinfo(op, ct->cc, pdu, nullptr, UCP_ADDR_ALPHA | UCP_ADDR_AC);
    int len = ucp_addmessage(op, pdu);
    return reject_empty(ct, __func__, pdu, len);
}

int ucp_op_call_input_supp(connectorthread_t *ct, qepdu_t *pdu, ucp_op_t *op) {
    ucp_addaddressinfo(op, ct->cc, pdu, nullptr, UCP_ADDR_AC);
    ucp_adddefdelivery(ct, op, pdu->qe);
    int len = ucp_addmessage(op, pdu);
    return reject_empty(ct, __func__, pdu, len);
}

int ucp_op_sms_msg_transfer(connectorthread_t *ct, qepdu_t *pdu, ucp_op_t *op) {
    ucp_addaddressinfo(op, ct->cc, pdu, nullptr, UCP_ADDR_AC);
    ucp_adddefdelivery(ct, op, pdu->qe);
    ucp_addvp(ct, op, pdu->qe);
    int len = ucp_addmessage(op, pdu);
    return reject_empty(ct, __func__, pdu, len);
}

namespace {
// Reads the addresses from the entry's options rather than from the PDU, without recoding them or
// falling back to "00" or to the connector's code; an absent option leaves its field untouched.
void service_addresses(connectorthread_t *ct, const char *fn, qepdu_t *pdu, ucp_op_t *op) {
    SLOG(ct->cc, XLOG_DEBUG, "%s: %s enter\n", fn, ccname(ct->cc));
    QE *qe = pdu->qe;
    int len = 0;
    const char *v = qe_option_get2(qe, QRP_KEY_DESTADDR, &len);
    if (v) set_text(&op->field_adc, v, len);
    v = qe_option_get2(qe, QRP_KEY_SOURCEADDR, &len);
    if (v) set_text(&op->field_oadc, v, len);
    v = qe_option_get2(qe, QRP_KEY_AUTHCODE, &len);
    if (v) set_text(&op->field_ac, v, len);
}
}  // namespace

int ucp_op_delete_message(connectorthread_t *ct, qepdu_t *pdu, ucp_op_t *op) {
    service_addresses(ct, __func__, pdu, op);
    return 0;
}

int ucp_op_response_inquiry_message(connectorthread_t *ct, qepdu_t *pdu, ucp_op_t *op) {
    service_addresses(ct, __func__, pdu, op);
    int len = ucp_addmessage(op, pdu);
    return reject_empty(ct, __func__, pdu, len);
}

int ucp_op_response_delete_message(connectorthread_t *ct, qepdu_t *pdu, ucp_op_t *op) {
    service_addresses(ct, __func__, pdu, op);
    int len = ucp_addmessage(op, pdu);
    return reject_empty(ct, __func__, pdu, len);
}

// Picks the operation and its builder, then builds the op on the stack and pushes it. The result
// is 0 on success, 11 for an entry that is not to be sent, and 13 when the push or the relayed
// login fails.
int ucp_send(connectorthread_t *ct, qepdu_t *pdu) {
    connectorchild_t *cc = ct->cc;
    connector_t *c = cc->connector;
    QE *qe = pdu->qe;
    int msgtype = qe_option_getint(qe, QRP_KEY_MSGTYPE, 1);
    // A delivery notification ignores both SMSCOP settings; otherwise a connector configured for
    // delivers (2) would send it as operation 52 instead of 53.
    int smscop = msgtype == MSGTYPE_DLR
                     ? 1
                     : qe_option_getint(qe, QRP_KEY_SMSCOP, c->smscop > 0 ? c->smscop : 1);
    if (msgtype == 18) {
        // A client's login relayed by a proxy master: the partner logs in for it, once; the
        // entry itself is never sent.
        if (cc_getproxystate(cc) != PROXY_FREE && ucp_login_relayed(ct, qe) != 0) return 13;
        // The entry is only marked here, to be freed after the unlock, while the PDU is freed at
        // once.
        qe->op_after_unlock = QE_OP_FREE;
        qepdu_free(pdu);
        return 0;
    }
    int operation;
    bool message = false;
    builder_t build;
    // A forwarded inquiry or modify (message types 13 and 17) has no UCP operation towards an
    // SMSC: sent as 51 it would reach the subscriber as a new, empty message.
    if (msgtype == 13 || msgtype == 17) {
        SLOG(cc, XLOG_WARNING, "%s: %s qe %s of message type %d has no UCP operation, not sent\n",
             __func__, ccname(cc), qe_id_s(qe), msgtype);
        return 11;
    }
    // Message types are tested before smscop, so an answer or delete keeps its operation whatever
    // the connector is configured for. An smscop of 1 or one not listed ends in the last branches:
    // 53 for a notification, 51 unless the connector is incoming, else 52.
    if (msgtype == MSGTYPE_QUERY_RESP) {
        operation = 57, build = ucp_op_response_inquiry_message;
    } else if (msgtype == MSGTYPE_DELETE_RESP) {
        operation = 58, build = ucp_op_response_delete_message;
    } else if (msgtype == MSGTYPE_DELETE) {
        operation = 56, build = ucp_op_delete_message;
    } else if (smscop == 2) {
        operation = 52, build = ucp_op_delivery_short_message, message = true;
    } else if (smscop == 3) {
        operation = 1, build = ucp_op_call_input, message = true;
    } else if (smscop == 4) {
        operation = 3, build = ucp_op_call_input_supp, message = true;
    } else if (smscop == 5) {
        operation = 30, build = ucp_op_sms_msg_transfer, message = true;
    } else if (smscop == 6) {
        operation = 56, build = ucp_op_delete_message;
    } else if (smscop == 12) {
        operation = 57, build = ucp_op_response_inquiry_message;
    } else if (smscop == 13) {
        operation = 58, build = ucp_op_response_delete_message;
    } else if (msgtype == MSGTYPE_DLR) {
        operation = 53, build = ucp_op_delivery_notification;
    } else if (c->type != CONNECTOR_TYPE_INCOMING) {
        operation = 51, build = ucp_op_submit_short_message, message = true;
    } else {
        operation = 52, build = ucp_op_delivery_short_message, message = true;
    }
    SLOG(cc, XLOG_DEBUG2, "%s: %s qe %s msgtype %d smscop %d => operation %d\n", __func__,
         ccname(cc), qe_id_s(qe), msgtype, smscop, operation);
    char area[4096], msgarea[1024];
    ucp_op_t op;
    ucp_op_init(&op, area, sizeof area);
    // The message as hexadecimal outgrows a field's own store on nearly every frame: it gets
    // caller storage too (a longer one still moves to the heap).
    vbuf_initbuf(&op.field_msg, msgarea, sizeof msgarea);
    op.header.operation = operation;
    op.header.o_r = 'O';
    int rc = build(ct, pdu, &op);
    if (rc == 0 && ucp_push_record(ct, &op, pdu, message ? 1 : 0) < 0) rc = 13;
    ucp_op_clear(&op);
    return rc;
}

}  // extern "C"
