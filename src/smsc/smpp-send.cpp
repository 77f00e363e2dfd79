// SMPP message operations on the sending side: one PDU record of a queue entry becomes a
// submit_sm, deliver_sm, data_sm, query_sm, cancel_sm or replace_sm, and goes to the engine's
// send window. Receipt texts and receipt TLVs come from smpp-receipt.cpp.
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <string>

#include "connectors/connector-convert.h"
#include "connectors/connector-split.h"
#include "connectors/proxy.h"
#include "connectors/qeutil.h"
#include "foundation/memory.h"
#include "foundation/util.h"
#include "foundation/vbufenc.h"
#include "messages/keyword.h"
#include "messages/queue.h"
#include "messages/udh.h"
#include "smsc/smpp-private.h"
#include "smsc/smpp.h"

namespace {

// Every type other than CONNECTOR_TYPE_INCOMING counts as outgoing, and only on such connectors
// does smpp_get_esm_class put a message mode into esm_class.
bool outgoing(connector_t *c) {
    return c->type != CONNECTOR_TYPE_INCOMING;
}

// The version is a two-digit number such as 33, 34 or 50, stored on the session when it binds, so
// callers compare it with "> 33" or ">= 50". It is the session's version, not the connector's
// configured maximum.
int version_of(connectorthread_t *ct) {
    return smpp_session_version(ct->cc);
}

// A service type that is not found is passed on with length 0, whatever the lookup left in len.
void set_service_type(connectorthread_t *ct, smpp_op_t *op, QE *qe) {
    int len = 0;
    const char *st = connector_fqeoption_get2(ct->cc->connector, qe, QRP_KEY_SERVICETYPE, &len);
    sset(&op->service_type, st, st ? len : 0);
}

// One address with the rules of its side (source or destination) into text, TON and NPI.
void put_address(connectorthread_t *ct, QE *qe, int side, const vbuf_t *addr, vbuf_t *text,
                 int *ton, int *npi, vbuf_t *readable) {
    connector_t *c = ct->cc->connector;
    // A missing address is looked up as the empty string, so the TON and NPI rules below still run
    // for it.
    const char *a = addr ? vbuf_tostring(addr) : "";
    if (!a) a = "";
    *ton = connector_getaddrton(c, qe, side, ADDRESSINFO_OUT, a);
    *npi = connector_getaddrnpi(c, qe, side, ADDRESSINFO_OUT, a);
    // TON 5 is alphanumeric in SMPP. Under this flag such a source goes out in encoded form, so
    // the plain text is kept in readable for callers that asked for it. A destination is never
    // encoded here, and on the ordinary path readable is left untouched.
    if (side == ADDRESSINFO_SOURCE && *ton == 5 &&
        (ct->connector_flags[0] & CONNECTOR_FLAG_SOURCEADDR_GSM)) {
        vbuf_init(text);
        encode_alphanumeric_address(a, text);
        if (readable) sset(readable, a);
        return;
    }
    sset(text, a);
}

// A receipt travels against the direction of its message, so its two addresses trade places unless
// CONNECTOR_FLAG_REVDLR is set: an entry from A to B goes out with B as source_addr and A as
// destination_addr. The side passed to put_address follows the entry's field and not the PDU's, so
// each address keeps the TON and NPI rules of the side it has in the entry.
void add_addresses(connectorthread_t *ct, smpp_op_t *op, QE *qe, qepdu_t *pdu) {
    bool swapped = smpp_is_dlr(qe) && !(ct->connector_flags[0] & CONNECTOR_FLAG_REVDLR);
    if (swapped) {
        put_address(ct, qe, ADDRESSINFO_DEST, &pdu->destaddr, &op->sourceaddr, &op->sourceaddrton,
                    &op->sourceaddrnpi, &op->sourceaddr_readable);
        put_address(ct, qe, ADDRESSINFO_SOURCE, &pdu->sourceaddr, &op->destaddr, &op->destaddrton,
                    &op->destaddrnpi, nullptr);
    } else {
        put_address(ct, qe, ADDRESSINFO_SOURCE, &pdu->sourceaddr, &op->sourceaddr,
                    &op->sourceaddrton, &op->sourceaddrnpi, &op->sourceaddr_readable);
        put_address(ct, qe, ADDRESSINFO_DEST, &pdu->destaddr, &op->destaddr, &op->destaddrton,
                    &op->destaddrnpi, nullptr);
    }
}

// Used for query_sm and replace_sm, which have no destination field. There is no exchange of
// addresses here, even for a receipt entry.
void add_sourceaddress(connectorthread_t *ct, smpp_op_t *op, QE *qe, qepdu_t *pdu) {
    put_address(ct, qe, ADDRESSINFO_SOURCE, &pdu->sourceaddr, &op->sourceaddr, &op->sourceaddrton,
                &op->sourceaddrnpi, &op->sourceaddr_readable);
}

// Absolute or relative SMPP times of the entry.
void print_delivery_time(connectorthread_t *ct, smpp_op_t *op, QE *qe) {
    connector_t *c = ct->cc->connector;
    // With this flag the schedule field is left as it was, and the entry's delivery time does not
    // reach the PDU.
    if (ct->connector_flags[0] & CONNECTOR_FLAG_USEDELTIME) return;
    // The default of -1 makes a missing time fall under the same test as zero or a negative one:
    // no schedule is printed.
    long deltime = qe_option_getint(qe, QRP_KEY_DELTIME, -1);
    if (deltime <= 0) return;
    vbuf_init(&op->schedule_delivery_time);
    // The relative form is the distance from the entry's STARTSECS to its delivery time: with
    // STARTSECS 1000000 and DELTIME 1000600, 600 seconds are printed. A delivery time before the
    // start prints nothing.
    if (ct->connector_flags[2] & CONNECTOR_FLAG3_RELATIVE_DELTIME) {
        long rel = deltime - qe_option_getint(qe, QRP_KEY_STARTSECS, 0);
        if (rel < 0) return;
        smpp_print_reltime(&op->schedule_delivery_time, rel);
    } else {
        // Here DELTIME is taken as seconds since the epoch and printed in the connector's time
        // zone.
        smpp_print_abstime(&op->schedule_delivery_time, time_t(deltime), smpp_connector_tz(c));
    }
    SLOG(ct->cc, XLOG_DEBUG, "%s: %s deltime=%s\n", __func__, ccname(ct->cc),
         vbuf_tostring(&op->schedule_delivery_time));
}

// The validity is a number of seconds counted from now. With 3600 the relative form prints 3600
// seconds and the absolute form prints the current time plus one hour. A negative value becomes 0
// in the relative form and a moment already past in the absolute one.
void print_validity_period(connectorthread_t *ct, smpp_op_t *op, QE *qe) {
    connector_t *c = ct->cc->connector;
    int vp = connector_get_vp(c, qe);
    // CONNECTOR_UNSET is the mark for "no validity given" and must be tested before the value is
    // used as a number; smpp_build_data makes the same test.
    if (vp == CONNECTOR_UNSET) return;
    vbuf_init(&op->validity_period);
    if (ct->connector_flags[1] & CONNECTOR_FLAG2_RELATIVE_VP)
        smpp_print_reltime(&op->validity_period, vp < 0 ? 0 : vp);
    else
        smpp_print_abstime(&op->validity_period, time(nullptr) + vp, smpp_connector_tz(c));
}

// Maps the message class to the SMPP subunit: class 0 gives 1 (display), 2 gives 3 (smart card)
// and 3 gives 4 (external unit). Class 1, which is also the default for an entry without a class,
// gives 0 (unknown) instead of following the plus-one rule.
int dest_addr_subunit(QE *qe) {
    int cls = qe_option_getint(qe, QRP_KEY_MSGCLASS, 1);
    return cls == 1 ? 0 : cls + 1;
}

// Must run after smpp_build_message, which may still fill in the concatenation reference read
// here. smpp_build_submit calls it only above version 3.3, because older sessions have no optional
// parameters.
void set_optionals(connectorthread_t *ct, smpp_op_t *op, QE *qe, qepdu_t *pdu) {
    connector_t *c = ct->cc->connector;
    int version = version_of(ct);
    if (!(ct->connector_flags[0] & CONNECTOR_FLAG_NOUSERMESSAGEREFERENCE))
        op->user_message_reference = smpp_user_message_reference(long(qe_id_i(qe)));
    // The header's ports and concatenation values travel as TLVs in this mode. smpp_get_esm_class
    // tests the same flag and then leaves out the header bit 0x40, so the two must change
    // together.
    if ((ct->connector_flags[0] & CONNECTOR_FLAG_UDHVIAOPTIONAL) && pdu->udh) {
        udh_t *u = pdu->udh;
        // A negative value marks a part that the header does not have. Zero is a real value and is
        // sent.
        if (u->sourceport >= 0) op->sourceport = u->sourceport;
        if (u->destport >= 0) op->destport = u->destport;
        if (u->concatref >= 0) op->sar_msg_ref_num = u->concatref;
        if (u->concatmax >= 0) op->sar_total_segments = u->concatmax;
        if (u->concatseq >= 0) op->sar_segment_seqnum = u->concatseq;
    }
    op->more_messages_to_send = qe_option_getint(qe, QRP_KEY_MMS, -1);
    int len = 0;
    const char *v = qe_option_get2(qe, QRP_KEY_SOURCESUBADDRESS, &len);
    if (v) sset(&op->source_sub_address, v, len);
    v = qe_option_get2(qe, QRP_KEY_DESTSUBADDRESS, &len);
    if (v) sset(&op->dest_sub_address, v, len);
    v = qe_option_get2(qe, QRP_KEY_ITSSESSIONINFO, &len);
    if (v) sset(&op->its_session_info, v, len);
    // The billing TLV is built for version 5.0 and later only. One prefix byte goes before the
    // entry's value, the connector's own if positive and otherwise 128, so a 4-byte id makes a
    // 5-byte TLV.
    if (version >= 50) {
        v = qe_option_get2(qe, QRP_KEY_BILLINGID, &len);
        if (v) {
            vbuf_init(&op->billing_id);
            vbuf_appendbyte(&op->billing_id, c->billing_prefix > 0 ? c->billing_prefix : 128);
            vbuf_append2(&op->billing_id, v, len);
        }
    }
}

// Reads a tag written in decimal or as "0x" hexadecimal; -1 when it is neither.
long parse_tag(const char *s, size_t n) {
    // The text is not terminated at n, so it is copied before strtol sees it; the limit of 30
    // keeps that copy short.
    if (n == 0 || n > 30) return -1;
    std::string t(s, n);
    char *end = nullptr;
    errno = 0;
    // The base is chosen here and not left to strtol, so a leading zero does not mean octal: "010"
    // is 10, and "0x1401" is 5121. A bare "0x" is read as decimal and fails at the x.
    long v = (t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X'))
                 ? strtol(t.c_str() + 2, &end, 16)
                 : strtol(t.c_str(), &end, 10);
    // Refuses overflow, trailing characters and text without digits. A negative number does get
    // through, and the callers' range checks turn it away.
    if (errno || !end || *end || end == t.c_str()) return -1;
    return v;
}

// Appends one byte for each pair of digits, so "1F2a" gives 0x1F and 0x2A. On false, out may
// already hold the pairs before the bad one, and the caller must discard it.
bool hexbytes(const char *s, int n, vbuf_t *out) {
    // n counts characters, not bytes. Empty text and an odd count are refused before anything is
    // appended.
    if (n <= 0 || (n & 1)) return false;
    for (int i = 0; i < n; i += 2) {
        auto nib = [](char ch) -> int {
            if (ch >= '0' && ch <= '9') return ch - '0';
            if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
            if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
            return -1;
        };
        int hi = nib(s[i]), lo = nib(s[i + 1]);
        if (hi < 0 || lo < 0) return false;
        vbuf_appendbyte(out, hi * 16 + lo);
    }
    return true;
}

// Carries the thread and the operation through the void pointer of the option walk. It lives on
// the stack of add_optionals and is valid only during that walk.
struct custom_arg {
    connectorthread_t *ct;
    smpp_op_t *op;
};

// Called once for each added option of the entry. Two keys become TLVs, one written as "tag:hex"
// and one with a length-prefixed tag name and raw bytes. Other keys and malformed values are
// passed over without an error, so a bad option does not stop the message.
void add_custom(qrp_option_t *o, void *argp) {
    auto *a = static_cast<custom_arg *>(argp);
    connectorchild_t *cc = a->ct->cc;
    int len = 0;
    const char *v = qrp_option_get2(o, &len);
    if (!v) return;
    if (o->key == QRP_KEY_SMPPOPTION) {
        // The search is bounded by len because the value is handled by length, not by a
        // terminator.
        const char *colon = static_cast<const char *>(memchr(v, ':', size_t(len)));
        if (!colon) return;
        long tag = parse_tag(v, size_t(colon - v));
        // Vendor-specific SMPP tags begin at 0x1400, so an entry cannot use this way to add a
        // standard TLV such as message_payload. The upper bound is the 16-bit tag field, and the
        // -1 of a failed parse is refused here too.
        if (tag < 0x1400 || tag > 0xFFFF) return;
        vbuf_t bytes;
        vbuf_init0(&bytes);
        // What remains after the colon: for "0x1400:0A0B" len is 11 and the colon is at 6, which
        // leaves 4 digits, or 2 bytes.
        int hl = len - int(colon - v) - 1;
        if (hexbytes(colon + 1, hl, &bytes) && bytes.len > 0) {
            SLOG(cc, XLOG_DEBUG2, "%s: %s Add custom field 0x%x (%d bytes): %.*s\n", __func__,
                 ccname(cc), int(tag), int(bytes.len), hl, colon + 1);
            qrp_option_add2(&a->op->oh, int(tag), bytes.ptr, int(bytes.len));
        }
        vbuf_freeptr(&bytes);
    } else if (o->key == QRP_KEY_CUSTOM_OPTION) {
        // One byte N, N bytes of name (the tag), then the value (the TLV's bytes).
        if (len < 1) return;
        // Read as unsigned, since a name length above 127 could otherwise turn negative and pass
        // the check below.
        int nlen = static_cast<unsigned char>(v[0]);
        // The name must fit inside the option. Equality is allowed and means an empty value, which
        // is still added as a TLV of length 0. For example, a 10-byte option with N = 6 and the
        // name "0x1401" has a value of 3 bytes.
        if (nlen + 1 > len) return;
        long tag = parse_tag(v + 1, size_t(nlen));
        if (tag < 0x1400 || tag > 0xFFFF) return;
        const char *val = v + 1 + nlen;
        int vlen = len - 1 - nlen;
        SLOG(cc, XLOG_DEBUG2, "%s: %s custom option 0x%x = `%.*s'\n", __func__, ccname(cc),
             int(tag), vlen, val);
        qrp_option_add2(&a->op->oh, int(tag), val, vlen);
    }
}

// The tag comes from the connector's settings, where zero or less means the value is not sent.
// Unlike the tags in add_custom, it may lie below 0x1400.
void add_key_tlv(connectorthread_t *ct, smpp_op_t *op, int tag, int key, const char *v, int len) {
    if (tag <= 0 || !v || len <= 0) return;
    SLOG(ct->cc, XLOG_DEBUG2,
         "%s: %s qrp key %d had length %d: `%.*s', send as smpp field 0x%02x\n", __func__,
         ccname(ct->cc), key, len, len, v, tag);
    // The payload has a field of its own in the operation, so it is set there and not added to the
    // list of extra TLVs.
    if (tag == SMPP_TAG_MESSAGE_PAYLOAD) {
        sset(&op->message_payload, v, len);
        return;
    }
    qrp_option_add2(&op->oh, tag, v, len);
}

void add_optionals(connectorthread_t *ct, smpp_op_t *op, QE *qe) {
    connector_t *c = ct->cc->connector;
    // This flag gates the TLVs with configured tags below as well as the entry's custom options.
    if (!(ct->connector_flags[1] & CONNECTOR_FLAG2_ALLOW_CUSTOM_OPTIONS_OUT)) return;
    custom_arg a{ct, op};
    // Both keys live only among the entry's added options: its fixed fields, which a walk of
    // every option would turn into temporary options one by one, never hold them.
    qe_foreach_oh_option(qe, add_custom, &a);
    int l1 = 0, l2 = 0;
    const char *mnc = qe_option_get2(qe, QRP_KEY_MNC, &l1);
    const char *mcc = qe_option_get2(qe, QRP_KEY_MCC, &l2);
    add_key_tlv(ct, op, c->smpp_key_for_mnc, QRP_KEY_MNC, mnc, l1);
    add_key_tlv(ct, op, c->smpp_key_for_mcc, QRP_KEY_MCC, mcc, l2);
    // The joined value needs both parts and puts the MNC first: MNC "01" and MCC "262" give
    // "01262". It is sent in addition to the separate TLVs when their tags are configured too. The
    // key of -1 serves only the log line.
    if (c->smpp_key_for_mncmcc > 0 && mnc && mcc && l1 > 0 && l2 > 0) {
        std::string both = std::string(mnc, size_t(l1)) + std::string(mcc, size_t(l2));
        add_key_tlv(ct, op, c->smpp_key_for_mncmcc, -1, both.data(), int(both.size()));
    }
    int len = 0;
    const char *v = qe_option_get2(qe, QRP_KEY_MSC, &len);
    add_key_tlv(ct, op, c->smpp_key_for_msc, QRP_KEY_MSC, v, len);
    v = qe_option_get2(qe, QRP_KEY_IMSI, &len);
    add_key_tlv(ct, op, c->smpp_key_for_imsi, QRP_KEY_IMSI, v, len);
}

}  // namespace

extern "C" {

// Types 5 and 20 are handled as receipts throughout this code: addresses, text, esm_class and
// registered_delivery all depend on this answer. An entry without a type counts as type 1, an
// ordinary message.
int smpp_is_dlr(QE *qe) {
    int t = qe_option_getint(qe, QRP_KEY_MSGTYPE, 1);
    return t == 5 || t == 20;
}

// Turns the entry's receipt mask into registered_delivery. The first matching bit decides the low
// part: 1 gives 1, 8 gives 2, and 16 gives 3 from version 5.0 on. Bit 2 adds 0x10, the
// intermediate notification. So mask 3 gives 0x11, mask 9 gives 1, and mask 16 on a 3.4 session
// gives 0.
int smpp_dlrvalue(int dlr, int version, int isreceipt) {
    // A receipt never asks for a receipt of its own.
    if (isreceipt) return 0;
    int v = 0;
    if (dlr & 1)
        v = 1;
    else if (dlr & 8)
        v = 2;
    else if (version >= 50 && (dlr & 16))
        v = 3;
    if (dlr & 2) v |= 0x10;
    return v;
}

// Combines mode, header, receipt and reply-path bits. An ordinary submit_sm with a user data
// header and a reply path, but no mode, gives 0x40 | 0x80 = 0xC0.
int smpp_get_esm_class(connectorthread_t *ct, QE *qe, qepdu_t *pdu, unsigned int command_id) {
    connector_t *c = ct->cc->connector;
    int esm = 0;
    if (outgoing(c)) {
        int mode = qe_option_getint(qe, QRP_KEY_MESSAGEMODE, 0);
        // Mode 2 is accepted only for data_sm; smpp_send switches such entries to data_sm on
        // sessions above 3.3. Other values leave the mode bits at 0, the SMSC's default.
        if (mode == 1 || mode == 3 || (mode == 2 && command_id == SMPP_DATA_SM)) esm = mode;
    }
    if (pdu->udh && !(ct->connector_flags[0] & CONNECTOR_FLAG_UDHVIAOPTIONAL)) esm |= 0x40;
    // The receipt bit depends on the direction: submit_sm carries a delivery acknowledgement
    // (0x08), while deliver_sm and data_sm carry a delivery receipt (0x04).
    if (smpp_is_dlr(qe)) esm |= command_id == SMPP_SUBMIT_SM ? 0x08 : 0x04;
    if (qe_option_getint(qe, QRP_KEY_REPLYPATH, 0) == 1) esm |= 0x80;
    return esm;
}

// Builds the header and text and hands both to smpp_place_message, whose result is returned:
// callers take 0 as an empty message, and smpp_build_replace takes a negative one as a text that
// does not fit. op->header.command_id must already be set, as smpp_push_op does before it calls a
// builder.
int smpp_build_message(connectorthread_t *ct, smpp_op_t *op, qepdu_t *pdu, int flags) {
    connectorchild_t *cc = ct->cc;
    QE *qe = pdu->qe;
    vbuf_t udh;
    vbuf_init0(&udh);
    if (pdu->udh) {
        if (ct->connector_flags[0] & CONNECTOR_FLAG_CDMA) {
            if (!(ct->connector_flags[1] & CONNECTOR_FLAG2_CDMA_NO_PORTS)) {
                udh_generate_cdma(pdu->udh, &udh);
                // A missing reference is taken from the low 16 bits of the queue id, so id 70000
                // gives 4464. It is written into the PDU's own header record after the CDMA header
                // was generated, so it serves the later set_optionals call and not these bytes.
                if (udh.len > 0 && pdu->udh->concatref == -1)
                    pdu->udh->concatref = int(qe_id_i(qe) & 0xFFFF);
            }
            // When no CDMA header was made, the ordinary one is used, unless its values go out as
            // TLVs.
            if (udh.len == 0 && !(ct->connector_flags[0] & CONNECTOR_FLAG_UDHVIAOPTIONAL))
                udh_generate(pdu->udh, &udh);
        } else if (!(ct->connector_flags[0] & CONNECTOR_FLAG_UDHVIAOPTIONAL)) {
            udh_generate(pdu->udh, &udh);
        }
    }
    vbuf_t text;
    vbuf_init0(&text);
    // A receipt's text is generated from the entry, and pdu->msg is not used for it.
    if (flags & SMPP_BUILD_RECEIPT)
        smpp_receipt_text(cc, qe, &text);
    else
        vbuf_appendbuf(&text, &pdu->msg);
    int place = (flags & SMPP_BUILD_PAYLOAD) ? SMPP_MSG_PAYLOAD : 0;
    // replace_sm has no optional parameters, so the text must not be moved into a payload TLV.
    if (op->header.command_id == SMPP_REPLACE_SM) place |= SMPP_MSG_NOTLV;
    int n = smpp_place_message(op, udh.ptr, int(udh.len), text.ptr, int(text.len), place);
    vbuf_freeptr(&udh);
    vbuf_freeptr(&text);
    return n;
}

// Builds both submit_sm and deliver_sm; arg->command_id tells which. A result other than 0 makes
// smpp_push_op stop before encoding, and the PDU record then stays with the engine, which fails
// it.
int smpp_build_submit(connectorthread_t *ct, smpp_build_arg_t *arg) {
    connectorchild_t *cc = ct->cc;
    connector_t *c = cc->connector;
    qepdu_t *pdu = arg->qepdu;
    QE *qe = pdu->qe;
    smpp_op_t *op = &arg->op;
    unsigned int id = arg->command_id;
    int version = version_of(ct);
    SLOG(cc, XLOG_DEBUG, "%s: %s enter version=%d\n", __func__, ccname(cc), version);
    bool receipt = smpp_is_dlr(qe);
    // A receipt cannot go out as submit_sm on a 3.3 session. This is decided before any field is
    // built.
    if (receipt && id == SMPP_SUBMIT_SM && version <= 33) return 6;
    int n = smpp_build_message(ct, op, pdu, receipt ? SMPP_BUILD_RECEIPT : 0);
    if (n == 0 && (ct->connector_flags[0] & CONNECTOR_FLAG_REJECT_EMPTY)) return 11;
    set_service_type(ct, op, qe);
    add_addresses(ct, op, qe, pdu);
    op->esm_class = smpp_get_esm_class(ct, qe, pdu, id);
    op->protocol_id = connector_getprotocolid(c, qe, 0);
    op->priority_flag = connector_getpriovalue(cc, qe, 0, 1);
    // Delivery time and validity are filled in for submit_sm only; SMPP leaves both unused in
    // deliver_sm.
    if (id == SMPP_SUBMIT_SM) {
        print_delivery_time(ct, op, qe);
        print_validity_period(ct, op, qe);
    }
    op->registered_delivery = smpp_dlrvalue(pdu->dlr, version, receipt);
    if (id == SMPP_SUBMIT_SM) {
        // A positive connector setting wins over the entry's own option.
        int rip = c->replace_if_present > 0 ? c->replace_if_present
                                            : qe_option_getint(qe, QRP_KEY_REPLACEIFPRESENT, 0);
        if (rip > 0) op->replace_if_present = rip;
    }
    op->data_coding = qe_calculate_dcs(ct, qe, pdu->charcode);
    // Everything below travels as TLVs, which SMPP has only from version 3.4 on.
    if (version > 33) {
        set_optionals(ct, op, qe, pdu);
        if (receipt) smpp_set_receipt_optionals(ct, op, qe, id);
        if (ct->connector_flags[0] & CONNECTOR_FLAG_USESUBUNIT)
            op->dest_addr_subunit = dest_addr_subunit(qe);
        if (id == SMPP_SUBMIT_SM) {
            // The entry's value comes before the connector's default, and a negative result sends
            // no TLV. The value is cut to one byte, so 258 would go out as 2.
            int ussd = qe_option_getint(qe, QRP_KEY_SMPP_USSD_SERVICE_OP, c->ussd_service_op);
            if (ussd >= 0) qrp_option_addint(&op->oh, SMPP_TAG_USSD_SERVICE_OP, ussd & 0xFF);
        }
        add_optionals(ct, op, qe);
    }
    return 0;
}

// Makes no version check of its own: smpp_send turns data_sm into a submit or deliver on sessions
// up to 3.3. The text is placed in message_payload, since data_sm has no short_message field.
int smpp_build_data(connectorthread_t *ct, smpp_build_arg_t *arg) {
    connectorchild_t *cc = ct->cc;
    connector_t *c = cc->connector;
    qepdu_t *pdu = arg->qepdu;
    QE *qe = pdu->qe;
    smpp_op_t *op = &arg->op;
    SLOG(cc, XLOG_DEBUG, "%s: %s\n", __func__, ccname(cc));
    bool receipt = smpp_is_dlr(qe);
    int n =
        smpp_build_message(ct, op, pdu, SMPP_BUILD_PAYLOAD | (receipt ? SMPP_BUILD_RECEIPT : 0));
    if (n == 0 && (ct->connector_flags[0] & CONNECTOR_FLAG_REJECT_EMPTY)) return 11;
    set_service_type(ct, op, qe);
    add_addresses(ct, op, qe, pdu);
    op->esm_class = smpp_get_esm_class(ct, qe, pdu, SMPP_DATA_SM);
    op->registered_delivery = smpp_dlrvalue(pdu->dlr, version_of(ct), receipt);
    op->data_coding = qe_calculate_dcs(ct, qe, pdu->charcode);
    set_optionals(ct, op, qe, pdu);
    if (receipt) smpp_set_receipt_optionals(ct, op, qe, SMPP_DATA_SM);
    // Set on every data_sm, whereas smpp_build_submit does it only under
    // CONNECTOR_FLAG_USESUBUNIT.
    op->dest_addr_subunit = dest_addr_subunit(qe);
    int snt = qe_option_getint(qe, QRP_KEY_SOURCENETWORKTYPE, -1);
    // The network type is a one-byte TLV; a missing or out-of-range value leaves the field alone.
    if (snt >= 0 && snt <= 255) op->source_network_type = snt;
    int vp = connector_get_vp(c, qe);
    // data_sm has no validity_period, so the validity goes out as a time to live in seconds, with
    // negative values raised to 0.
    if (vp != CONNECTOR_UNSET) op->qos_time_to_live = vp < 0 ? 0 : vp;
    add_optionals(ct, op, qe);
    return 0;
}

int smpp_build_query(connectorthread_t *ct, smpp_build_arg_t *arg) {
    qepdu_t *pdu = arg->qepdu;
    QE *qe = pdu->qe;
    SLOG(ct->cc, XLOG_DEBUG, "%s: %s enter for qe %s\n", __func__, ccname(ct->cc), qe_id_s(qe));
    int len = 0;
    // Query and replace name the message by MESSAGEIDIN, while a cancel reads MESSAGEID.
    const char *id = qe_option_get2(qe, QRP_KEY_MESSAGEIDIN, &len);
    sset(&arg->op.messageid, id, id ? len : 0);
    add_sourceaddress(ct, &arg->op, qe, pdu);
    return 0;
}

// Cancels either by message id or, when the entry has none, by the source and destination
// addresses alone.
int smpp_build_cancel(connectorthread_t *ct, smpp_build_arg_t *arg) {
    connectorchild_t *cc = ct->cc;
    qepdu_t *pdu = arg->qepdu;
    QE *qe = pdu->qe;
    smpp_op_t *op = &arg->op;
    SLOG(cc, XLOG_DEBUG, "%s: %s enter, qe %s\n", __func__, ccname(cc), qe_id_s(qe));
    set_service_type(ct, op, qe);
    const char *id = qe_option_get(qe, QRP_KEY_MESSAGEID);
    if (id) {
        // A cancel by id names no destination.
        vbuf_init(&pdu->destaddr);
        // The stored type and plan go together with the address, and all of this must happen
        // before add_addresses, which reads the destination again. The entry itself is changed
        // here, not a copy.
        qe_option_delete(qe, QRP_KEY_DESTADDRTON);
        qe_option_delete(qe, QRP_KEY_DESTADDRNPI);
        vbuf_init(&op->messageid);
        // Ids up to 128 bits, as the response side reads them back.
        if (!(ct->connector_flags[0] & CONNECTOR_FLAG_HEXID) ||
            smpp_decimal_to_hex(id, 8, &op->messageid) != 0)
            sset(&op->messageid, id);
    }
    add_addresses(ct, op, qe, pdu);
    SLOG(cc, XLOG_DEBUG, "%s: %s cancel message from `%s' to `%s', messageid `%s'\n", __func__,
         ccname(cc), vbuf_tostring(&op->sourceaddr), vbuf_tostring(&op->destaddr),
         vbuf_tostring(&op->messageid));
    return 0;
}

int smpp_build_replace(connectorthread_t *ct, smpp_build_arg_t *arg) {
    qepdu_t *pdu = arg->qepdu;
    QE *qe = pdu->qe;
    smpp_op_t *op = &arg->op;
    int len = 0;
    const char *id = qe_option_get2(qe, QRP_KEY_MESSAGEIDIN, &len);
    sset(&op->messageid, id, id ? len : 0);
    add_sourceaddress(ct, op, qe, pdu);
    print_delivery_time(ct, op, qe);
    print_validity_period(ct, op, qe);
    // Any positive mask becomes a plain 1; the finer values of smpp_dlrvalue are not used for a
    // replacement.
    op->registered_delivery = pdu->dlr > 0 ? 1 : 0;
    // replace_sm carries no TLVs: a text beyond short_message is refused, not sent empty.
    if (smpp_build_message(ct, op, pdu, 0) < 0) {
        SLOG(ct->cc, XLOG_WARNING, "%s: %s message of qe %s too long for replace_sm\n", __func__,
             ccname(ct->cc), qe_id_s(qe));
        return -1;
    }
    return 0;
}

// On success the PDU record passes on to the send window. When the builder refuses, its code is
// returned and the record remains with the caller. The other smpp_op functions below that take a
// PDU record work in the same way.
int smpp_op_submit_and_deliver_sm(connectorthread_t *ct, qepdu_t *pdu, unsigned int command_id) {
    return smpp_push_op_qepdu(ct, command_id, smpp_build_submit, pdu);
}

int smpp_op_data_sm(connectorthread_t *ct, qepdu_t *pdu) {
    return smpp_push_op_qepdu(ct, SMPP_DATA_SM, smpp_build_data, pdu);
}

int smpp_op_query_sm(connectorthread_t *ct, qepdu_t *pdu) {
    return smpp_push_op_qepdu(ct, SMPP_QUERY_SM, smpp_build_query, pdu);
}

int smpp_op_cancel_sm(connectorthread_t *ct, qepdu_t *pdu) {
    return smpp_push_op_qepdu(ct, SMPP_CANCEL_SM, smpp_build_cancel, pdu);
}

int smpp_op_replace_sm(connectorthread_t *ct, qepdu_t *pdu) {
    return smpp_push_op_qepdu(ct, SMPP_REPLACE_SM, smpp_build_replace, pdu);
}

// Picks the operation in a fixed order: a paired session's raw path first, then the entry's
// message type, then the operation code. A result of 0 means the record has been dealt with and
// must not be used again.
int smpp_send(connectorthread_t *ct, qepdu_t *pdu) {
    connectorchild_t *cc = ct->cc;
    connector_t *c = cc->connector;
    QE *qe = pdu->qe;
    int msgtype = qe_option_getint(qe, QRP_KEY_MSGTYPE, 1);
    SLOG(cc, XLOG_DEBUG2, "%s: %s enter for qe %s, msgtype %d state 0x%02x\n", __func__, ccname(cc),
         qe_id_s(qe), msgtype, int(ct->state));
    // A paired session binds on its first entry; raw entries (and a relayed unbind) are
    // written as they came, with sequence numbers mapped in raw mode only.
    if (cc_getproxystate(cc) != 0 &&
        smpp_send_raw(ct, pdu, (cc_getproxyflags(cc) & PROXY_FLAG_RAW) ? 1 : 0))
        return 0;
    // Entries of this type are not written to the session. The entry is marked to be freed once
    // unlocked, and the mark is set before the PDU record is released.
    if (msgtype == 18) {
        qe->op_after_unlock = QE_OP_FREE;
        qepdu_free(pdu);
        return 0;
    }
    int version = version_of(ct);
    // The entry's own code comes first, then a positive connector setting, then 1.
    int code = qe_option_getint(qe, QRP_KEY_SMSCOP, c->smscop > 0 ? c->smscop : 1);
    // SMPP 3.3 has no data_sm, so such an entry goes out as an ordinary submit or deliver.
    if (version <= 33 && code == 2) code = 1;
    // Mode 2 can only be expressed in data_sm (see smpp_get_esm_class), so it overrides whatever
    // code was chosen above.
    if (version > 33 && qe_option_getint(qe, QRP_KEY_MESSAGEMODE, 0) == 2) code = 2;
    // The three message types tested here win over the code, so a cancel entry stays a cancel even
    // on a connector set to data_sm.
    if (msgtype == 14) return smpp_op_cancel_sm(ct, pdu);
    if (msgtype == 17) return smpp_op_replace_sm(ct, pdu);
    if (msgtype == 13) return smpp_op_query_sm(ct, pdu);
    switch (code) {
        // Towards a client that connected to us a message is a deliver_sm; on the other connector
        // types it is a submit_sm.
        case 1:
            return smpp_op_submit_and_deliver_sm(
                ct, pdu, c->type == CONNECTOR_TYPE_INCOMING ? SMPP_DELIVER_SM : SMPP_SUBMIT_SM);
        case 2:
            return smpp_op_data_sm(ct, pdu);
        case 6:
            return smpp_op_cancel_sm(ct, pdu);
        case 7:
            return smpp_op_replace_sm(ct, pdu);
        case 8:
            return smpp_op_query_sm(ct, pdu);
        // An unknown code sends nothing, and the PDU record is left untouched for the caller.
        default:
            return -1;
    }
}

}  // extern "C"
