// Cutting a queue entry into PDUs: the text in the code chosen for sending, the part length
// that one short message holds, cut points that never split an escaped or surrogate
// character, and the concatenation element that numbers the parts.
#include <stdint.h>
#include <string.h>

#include "connectors/connector-address.h"
#include "connectors/connector-convert.h"
#include "connectors/connector-log.h"
#include "connectors/connector-split.h"
#include "connectors/connector.h"
#include "connectors/connector-logline.h"
#include "connectors/qeutil.h"
#include "foundation/log.h"
#include "foundation/memory.h"
#include "foundation/recode.h"
#include "messages/keyword.h"
#include "messages/mimeparse.h"
#include "messages/queue.h"
#include "messages/udh.h"

namespace {

mutex_t refno_mutex = {PTHREAD_MUTEX_INITIALIZER};

// Never defined in this file: it is only a tag that gives PDU records a ReuseStock of their own,
// which qepdu_create takes from and qepdu_free gives back to.
struct pdu_records;
using pdu_stock = ReuseStock<pdu_records>;

constexpr int kMsgTypeEmail = 6;
constexpr int kMsgTypeDlr = 5;
constexpr int kMsgTypeWapPush = 9;
constexpr int kMsgTypeRaw = 19;

constexpr int kCharcodeGsm7 = 1;
constexpr int kCharcode8bit = 2;
constexpr int kCharcodeUcs2 = 4;

// Room for text in one part: octets for 8-bit and UCS-2, septets for every other code.
int part_room(int charcode, int maxoctets, int udhlen) {
    // The header shares the part with the text. With maxoctets 140 and udhlen 6, 134 octets are
    // left, which hold 134 * 8 / 7 = 153 septets; without a header the result is 160.
    int octets = maxoctets - udhlen;
    if (charcode == kCharcode8bit || charcode == kCharcodeUcs2) return octets;
    return octets * 8 / 7;
}

// The length of the next part when more than maxpartlen bytes remain.
int cut_length(connector_t *c, int charcode, const unsigned char *p, int remaining,
               int maxpartlen) {
    // Called only when remaining exceeds maxpartlen, so every index read below lies inside the
    // text. The result can be shorter than maxpartlen, even 0, and the caller has to check for
    // that.
    int len = maxpartlen;
    if (charcode == kCharcodeGsm7) {
        // An escape byte belongs to the character after it.
        while (len > 0 && p[len - 1] == 0x1B) len--;
    } else if (charcode == kCharcodeUcs2) {
        int pos = 0;
        while (pos < remaining) {
            // The mask matches a surrogate's high byte, so a pair counts as one unit of 4 bytes.
            // With a limit of 134 and a pair starting at 132, the step to 136 is refused and the
            // cut falls at 132.
            int unit = ((p[pos] & 0xF8) == 0xD8) ? 4 : 2;
            if (pos + unit > maxpartlen) break;
            pos += unit;
        }
        len = pos;
    }
    if (c && c->protocol == PROTOCOL_CIMD2) {
        // CIMD2 escapes are "_" and two characters: keep them in one part.
        if (len > 1 && p[len - 1] == '_')
            len -= 1;
        else if (len > 2 && p[len - 2] == '_')
            len -= 2;
    }
    return len;
}

}  // namespace

extern "C" {

// Shared by all callers of connector_split, so change it only with refno_lock held. It runs from 0
// to 255, and the first message cut gets 1.
int refno = 0;
mutex_t *refno_lock = &refno_mutex;

qepdu_t *qepdu_create(void) {
    // One for every part sent, made by the writer and mostly freed by the reader: kept records
    // travel back in batches instead of one locked return to the writer's heap each.
    auto *pdu = static_cast<qepdu_t *>(pdu_stock::take());
    // The stock may have nothing to give, and only then is a new record allocated.
    if (!pdu) pdu = static_cast<qepdu_t *>(zot_malloc(sizeof(qepdu_t)));
    if (!pdu) return nullptr;
    // A reused record still carries the values of its last use, so it is cleared whole. This has
    // to come before the buffers are set up, as msg is tied to msgbuf inside the same record.
    memset(pdu, 0, sizeof *pdu);
    vbuf_init0(&pdu->sourceaddr);
    vbuf_init0(&pdu->destaddr);
    vbuf_initbuf(&pdu->msg, pdu->msgbuf, sizeof(pdu->msgbuf));
    return pdu;
}

// Releases the header and the three buffers, which belong to the PDU. The queue entry in qe is
// only pointed to, and several parts can share it, so it is left alone.
void qepdu_free(qepdu_t *pdu) {
    if (!pdu) return;
    udh_free(pdu->udh);
    vbuf_freeptr(&pdu->msg);
    vbuf_freeptr(&pdu->sourceaddr);
    vbuf_freeptr(&pdu->destaddr);
    pdu_stock::give(pdu);
}

void qepdu_free_ptr(qepdu_t **pdu) {
    if (!pdu) return;
    qepdu_free(*pdu);
    *pdu = nullptr;
}

// Fills out with the text as it will be sent and returns 0, or 11 when a mail can't be parsed.
// charcode_out is set only on success, and the caller must measure parts by it, since conversion
// can pick another code than the entry's.
int cc_get_message_body_to_send(connectorchild_t *cc, QE *qe, int msgtype, vbuf_t *out,
                                int *charcode_out, int *msgflags) {
    connector_t *c = cc ? cc->connector : nullptr;
    int charcode = connector_getcharcode(c, qe);
    CLOG(cc, XLOG_DEBUG, "%s: %s enter msgtype=%d charcode=%d\n", __func__, ccname(cc), msgtype,
         charcode);
    vbuf_init(out);
    int len = 0, flags = 0;
    const char *text = qe_get_message(qe, &len, &flags);
    if (msgflags) *msgflags = flags & QEPDU_FLAG_NOT_PERSISTED;
    int allowed = c ? c->supported_output_encodings : 0;

    vbuf_t body;
    vbuf_init0(&body);
    switch (msgtype) {
        case kMsgTypeEmail: {
            vbuf_t mail;
            vbuf_init0(&mail);
            int hlen = 0;
            // The header is stored apart from the text, so both are joined again into one mail for
            // the parser. Without a stored header the text is parsed alone.
            const char *header = qe_option_get2(qe, QRP_KEY_HEADER, &hlen);
            if (header) {
                vbuf_append2(&mail, header, hlen);
                vbuf_appendbyte(&mail, '\n');
            }
            if (text) vbuf_append2(&mail, text, len);
            int usesubject = connector_getflags(c, CONNECTOR_FLAGS1) & CONNECTOR_FLAG_USESUBJECT;
            int usesender = connector_getflags(c, CONNECTOR_FLAGS1) & CONNECTOR_FLAG_USESENDER;
            mimemail_t *parsed =
                mime_parse2(&mail, 30000, msgtype, usesubject, usesender, nullptr, charcode);
            vbuf_freeptr(&mail);
            if (!parsed) return 11;
            if (parsed->body) vbuf_appendbuf(&body, parsed->body);
            int mailcode = parsed->charset;
            mimemail_free(parsed);
            // The parser's charset replaces the entry's before the downgrade check and the
            // conversion below, which both depend on it.
            if (mailcode > 0) {
                charcode = mailcode;
                CLOG(cc, XLOG_DEBUG2, "%s: %s using parsed charset %d for pdu's\n", __func__,
                     ccname(cc), charcode);
            }
            // From here text points into body, so body must not be freed until
            // connector_formatmessage2 has read it.
            text = body.ptr;
            len = static_cast<int>(body.len);
            break;
        }
        case kMsgTypeWapPush:
            // A push goes out as 8-bit data without conversion. The code and ports are written to
            // the entry itself; a port that is missing or not positive gets the default, 9200 as
            // source or 2948 as destination.
            qe_option_replaceint(qe, QRP_KEY_CHARCODE, kCharcode8bit);
            if (qe_option_getint(qe, QRP_KEY_SOURCEPORT, -1) <= 0)
                qe_option_replaceint(qe, QRP_KEY_SOURCEPORT, 9200);
            if (qe_option_getint(qe, QRP_KEY_DESTPORT, -1) <= 0)
                qe_option_replaceint(qe, QRP_KEY_DESTPORT, 2948);
            if (text) vbuf_append2(out, text, len);
            if (charcode_out) *charcode_out = kCharcode8bit;
            return 0;
        case kMsgTypeDlr:
            // Only the first byte of this type's text goes on to conversion.
            if (len > 1) len = 1;
            break;
    }

    if (connector_disabled_downgrade(c, charcode, qe->udh)) {
        // The masks work one after the other: 0x3f becomes 0x1a here, and 0x02 if the upgrade
        // check below also clears its bits. That check is given the set already narrowed here.
        allowed &= ~0x25;
        CLOG(cc, XLOG_DEBUG2,
             "%s: %s disabled downgrade for charcode %d, allowed outputs = 0x%02x\n", __func__,
             ccname(cc), charcode, allowed);
    } else {
        CLOG(cc, XLOG_DEBUG2,
             "%s: %s enabled downgrade for charcode %d, allowed outputs = 0x%02x\n", __func__,
             ccname(cc), charcode, allowed);
    }
    int original = qe_option_getint(qe, QRP_KEY_ORIGINAL_CHARCODE, 0);
    if (connector_disabled_upgrade(c, original, allowed)) {
        allowed &= ~0x18;
        CLOG(cc, XLOG_DEBUG2,
             "%s: %s disabled upgrade for charcode %d, allowed outputs are now 0x%02x\n", __func__,
             ccname(cc), original, allowed);
    }
    int preferred = charcode_other(charcode, c ? c->default_charcode_text_out : 0);
    int used = connector_formatmessage2(c, qe, charcode, preferred, allowed, MAPPINGTYPE_OUT,
                                        text ? text : "", len, out);
    vbuf_freeptr(&body);
    CLOG(cc, XLOG_DEBUG2,
         "%s: %s qe `%s' with charcode %d (%s) will be sent with charcode %d (%s)\n", __func__,
         ccname(cc), qe_id_s(qe), charcode, charset_name(charcode), used, charset_name(used));
    if (charcode_out) *charcode_out = used;
    return 0;
}

// Appends the entry's PDUs to list, which may already hold others, and returns 0 or an error code.
// When the cutting loop fails with 15 or 18, parts already made stay in list. Each PDU keeps a
// pointer to qe, so the entry has to outlive them.
int connector_split(connectorchild_t *cc, pbuf_t *list, QE *qe, int *event) {
    connector_t *c = cc ? cc->connector : nullptr;
    int msgtype = qe_option_getint(qe, QRP_KEY_MSGTYPE, 1);
    int start = pbuf_size(list);

    // A raw entry becomes one PDU with no addresses, text or header of its own; whoever sends it
    // has to work from qe.
    if (msgtype == kMsgTypeRaw) {
        qepdu_t *pdu = qepdu_create();
        pdu->qe = qe;
        pdu->seqno = start + 1;
        pbuf_append(list, pdu);
        CLOG(cc, XLOG_DEBUG2, "%s: %s created qepdu at %p for qe %s at %p\n", __func__, ccname(cc),
             static_cast<void *>(pdu), qe_id_s(qe), static_cast<void *>(qe));
        return 0;
    }

    vbuf_t source, dest;
    vbuf_init0(&source);
    vbuf_init0(&dest);
    int rc = connector_getaddresses(cc, qe, &source, &dest);
    if (rc != 0) {
        vbuf_freeptr(&source);
        vbuf_freeptr(&dest);
        return rc;
    }
    int dlr = connector_dlrvalue(cc, qe, &source, &dest);

    char area[4096];
    vbuf_t text;
    vbuf_initbuf(&text, area, sizeof(area));
    int charcode = 0, msgflags = 0;
    rc = cc_get_message_body_to_send(cc, qe, msgtype, &text, &charcode, &msgflags);
    if (rc != 0) {
        if (event) *event = CONNECTOR_EVENT_REJECT;
        vbuf_freeptr(&text);
        vbuf_freeptr(&source);
        vbuf_freeptr(&dest);
        return rc;
    }

    int msglen = static_cast<int>(text.len);
    int udhlen = qe->udh ? udh_length(qe->udh) : 0;
    int messagelength = c ? c->messagelength : 160;
    // 32-bit arithmetic as configured limits expect: an unlimited length wraps, never traps.
    int maxoctets = static_cast<int32_t>(static_cast<uint32_t>(messagelength) * 7u) / 8;
    CLOG(cc, XLOG_DEBUG, "%s: %s msglen=%d maxoctets=%d udhlen=%d charcode=%d\n", __func__,
         ccname(cc), msglen, maxoctets, udhlen, charcode);
    int maxpartlen = part_room(charcode, maxoctets, udhlen);
    // A part of a concatenated message is never split again.
    if (maxpartlen < msglen && qe->udh && qe->udh->concatref >= 0) maxpartlen = msglen;
    int longmessage = c ? c->longmessage : 1;
    if (maxpartlen < msglen && longmessage > 1) {
        // Cutting needs a header in each part: one octet for its length and five for the
        // concatenation element. From no header udhlen becomes 6, so 140 octets leave 153 septets.
        // A header of 7 without the element becomes 12 and leaves 146.
        if (udhlen == 0) udhlen = 1;
        bool has_concat = qe->udh && qe->udh->concatref != -1 &&
                          (qe->udh->concatmax > 1 || (qe->udh->flags & UDH_FLAG_FORCE_CONCAT));
        if (!has_concat) udhlen += 5;
        maxpartlen = part_room(charcode, maxoctets, udhlen);
    }
    // No room for text while text remains would make empty parts up to LONGMESSAGE.
    if (maxpartlen < 0 || (maxpartlen == 0 && msglen > 0)) {
        vbuf_freeptr(&text);
        vbuf_freeptr(&source);
        vbuf_freeptr(&dest);
        return 15;
    }

    // A reference numbers the parts of a message that is cut: one that fits never needs one.
    int ref = 0;
    // The number is copied to ref under the lock, so another thread's increment can't change the
    // one this message uses.
    if (maxpartlen < msglen) {
        mutex_lock(refno_lock);
        refno = (refno + 1) % 256;
        ref = refno;
        mutex_unlock(refno_lock);
    }
    CLOG(cc, XLOG_DEBUG, "%s: %s longmode=%d maxnpdus=%d messagelength=%d maxpartlen=%d\n",
         __func__, ccname(cc), c ? c->longmode : 0, longmessage, messagelength, maxpartlen);

    const unsigned char *p = reinterpret_cast<const unsigned char *>(text.ptr);
    int offset = 0, remaining = msglen;
    rc = 0;
    // A LONGMESSAGE below 1 still lets the first part go: with none the entry would be
    // neither sent nor failed, and stay in no queue at all.
    const int maxparts = longmessage > 1 ? longmessage : 1;
    // The test comes last so that an empty text still makes one PDU.
    do {
        int made = pbuf_size(list) - start;
        if (made >= maxparts) {
            // Reached with text left over. With maxpartlen 153 and two parts allowed, 400 septets
            // leave 94 here. Truncating logs this and keeps rc 0, so the parts made are still
            // sent; rejecting returns 18. Any other longmode drops the rest without a log entry.
            if (c && c->longmode == 0) {  // TRUNCATE
                connector_log_qe(cc, CONNECTOR_EVENT_TRUNCATE, qe,
                                 logdata_create2(0, 0, "Truncated"));
            } else if (c && c->longmode == 1) {  // REJECT
                if (event) *event = CONNECTOR_EVENT_REJECT;
                rc = 18;
            }
            break;
        }
        int partlen = remaining <= maxpartlen
                          ? remaining
                          : cut_length(c, charcode, p + offset, remaining, maxpartlen);
        if (partlen <= 0 && remaining > 0) {
            rc = 15;  // a cut that backs off to nothing would never end
            break;
        }
        qepdu_t *pdu = qepdu_create();
        pdu->flags = msgflags & QEPDU_FLAG_NOT_PERSISTED;
        vbuf_appendbuf(&pdu->sourceaddr, &source);
        vbuf_appendbuf(&pdu->destaddr, &dest);
        // Counts over the whole list, not the message: with two PDUs already there, the first part
        // gets 3. concatseq below starts at 1 for each message.
        pdu->seqno = pbuf_size(list) + 1;
        // Only the first part carries the report value, so a message in three parts doesn't ask
        // three times.
        pdu->dlr = made == 0 ? dlr : 0;
        if (partlen > 0) vbuf_append2(&pdu->msg, p + offset, partlen);
        pdu->charcode = charcode;
        // Each part needs its own header, because qepdu_free releases it and the numbers below
        // differ from part to part.
        if (udhlen > 0)
            pdu->udh = qe->udh ? udh_duplicate(qe->udh) : udh_create(UDH_FLAG_FORCE_CONCAT);
        pdu->qe = qe;
        pbuf_append(list, pdu);
        offset += partlen;
        remaining -= partlen;
    } while (remaining > 0);

    if (rc == 0) {
        int npdus = pbuf_size(list) - start;
        qe_option_replaceint(qe, QRP_KEY_PDUSEQMAX, npdus);
        // Numbering waits until the loop is done, since the total is known only then and
        // truncation can lower it.
        if (npdus > 1) {
            for (int i = 0; i < npdus; i++) {
                auto *pdu = static_cast<qepdu_t *>(pbuf_getat(list, start + i));
                if (!pdu || !pdu->udh) break;
                // A concatmax of -1 marks a header not yet numbered. Otherwise the entry came with
                // its own numbering, and that is kept.
                if (pdu->udh->concatmax == -1) {
                    pdu->udh->concatref = ref;
                    pdu->udh->concatseq = i + 1;
                    pdu->udh->concatmax = npdus;
                } else if (qe->udh) {
                    pdu->udh->concatref = qe->udh->concatref;
                    pdu->udh->concatseq = qe->udh->concatseq;
                    pdu->udh->concatmax = qe->udh->concatmax;
                }
            }
        }
    }
    vbuf_freeptr(&text);
    vbuf_freeptr(&source);
    vbuf_freeptr(&dest);
    return rc;
}

}  // extern "C"
