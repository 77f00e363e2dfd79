// SMPP message operations on the receiving side: a submit_sm, deliver_sm or data_sm becomes
// a queue entry for the engine's intake and is answered with the entry's id; query_sm,
// cancel_sm and replace_sm from applications; deferred answers of proxied sessions.
#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <string>

#include "connectors/connector-address.h"
#include "connectors/connector-convert.h"
#include "connectors/connector-intake.h"
#include "connectors/connector-log.h"
#include "connectors/connector-pacing.h"
#include "connectors/connector-route.h"
#include "connectors/connector.h"
#include "connectors/connectorqueue.h"
#include "connectors/merge.h"
#include "connectors/proxy.h"
#include "connectors/qeutil.h"
#include "connectors/routelog.h"
#include "foundation/memory.h"
#include "foundation/vbufenc.h"
#include "messages/dlr-cancel.h"
#include "messages/dlr.h"
#include "messages/keyword.h"
#include "messages/option.h"
#include "messages/queue.h"
#include "messages/udh.h"
#include "services/access.h"
#include "smsc/smpp-private.h"
#include "smsc/smpp.h"

namespace {

// An empty value writes nothing, so a field absent from the op leaves the entry's option as it was
// instead of replacing it with an empty one.
void put_bytes(QE *qe, int key, const vbuf_t *v) {
    if (v->len > 0) qe_option_replace2(qe, key, v->ptr, int(v->len));
}

// Carries the target entry through the void pointer that custom_in takes as its second argument.
struct custom_in_arg {
    QE *qe;
};

// TLVs the codec kept in the op's option set under tags of the custom range.
void custom_in(qrp_option_t *o, void *argp) {
    auto *a = static_cast<custom_in_arg *>(argp);
    // Both bounds are inclusive. Tags below 0x1400 are left out here; those the engine knows are
    // copied field by field in smpp_handle_submit.
    if (o->key < 0x1400 || o->key > 0x10000) return;
    int len = 0;
    const char *v = qrp_option_get2(o, &len);
    if (!v) return;
    vbuf_t t;
    vbuf_init0(&t);
    // The option's text is the tag in decimal, a colon and the value as upper-case hex, so tag
    // 0x1401 starts with "5121:". It is added rather than replaced because several TLVs can share
    // the one key.
    sappendf(&t, "%d:", o->key);
    vbuf_t hex;
    vbuf_init0(&hex);
    vbuf_appendhex2(&hex, v, len);
    vbuf_toupper(&hex);
    vbuf_appendbuf(&t, &hex);
    qe_option_add2(a->qe, QRP_KEY_SMPPOPTION, t.ptr, int(t.len));
    vbuf_freeptr(&hex);
    vbuf_freeptr(&t);
}

// Writes the id in the notation the connector uses towards its client. With the HEXID flag and a
// positive number, 255 goes out as "FF", and smpp_message_id_in turns that back into "255" when
// the client sends it in a later request. Without the flag, or with idnum 0, the text is sent as
// it stands; with no text either, the id stays empty.
void put_message_id(connectorchild_t *cc, smpp_op_t *resp, const char *idtext, int64_t idnum) {
    vbuf_init(&resp->messageid);
    if ((connector_getflags(cc->connector, CONNECTOR_FLAGS1) & CONNECTOR_FLAG_HEXID) && idnum > 0)
        sappendf(&resp->messageid, "%lX", static_cast<unsigned long>(idnum));
    else if (idtext)
        vbuf_append(&resp->messageid, idtext);
}

// An answer made on another thread (the partner's answer to a request passed on arrives on
// the thread of the connector that carried it): written from here it could land in the middle
// of a frame the session's writer is putting out, so it goes to the instance's reply list, as
// the reader's own answers do, and the writer sends it. An instance without a session (the
// tools) has no writer and the frame goes straight out.
void push_late_response(connectorchild_t *target, smpp_op_t *resp) {
    // A temporary thread object stands in for the session's own, because smpp_send_response works
    // on a thread rather than on an instance. It lives for this one send. The states are refreshed
    // first, since the test below decides by ct->state whether the instance has a session.
    connectorthread_t *ct = connectorthread_create(target, 0);
    ct_update2(ct, CT_UPDATE_STATES);
    if (ct->state != ZOTTHREADSTATE_NULL) ct->flags |= CT_FLAG_READER;
    smpp_send_response(ct, resp);
    connectorthread_free(ct);
}

}  // namespace

extern "C" {

// Keeps what a deferred answer needs once the request itself is gone: the operation, the
// transaction number and the session to answer. smpp_post_response reads it back. The block comes
// from zot_calloc, which is why smpp_handle_message registers zot_free as its release function.
smpp_pd_t *smpp_pd_create(connectorchild_t *cc, unsigned int operation, int trn) {
    auto *pd = static_cast<smpp_pd_t *>(zot_calloc(1, sizeof(smpp_pd_t)));
    pd->operation = operation;
    pd->trn = trn;
    pd->cc = cc;
    return pd;
}

// Tells whether the peer may send messages on this session: 1 if so, 0 if not. The session must be
// bound and not closing, and the bind type must allow the direction. The bind type is seen from
// the side that bound: a client bound to us as receiver only takes messages, and where we bound to
// the partner as transmitter, only we send.
int smpp_can_receive(connectorthread_t *ct) {
    connectorchild_t *cc = ct->cc;
    connector_t *c = cc->connector;
    int bt = cc_getbindtype(cc);
    int ret = 1;
    if (cc_getstate(cc) != ZOTTHREADSTATE_BOUND)
        ret = 0;
    else if (c->type == CONNECTOR_TYPE_INCOMING && bt == BINDTYPE_RX)
        ret = 0;
    else if (c->type != CONNECTOR_TYPE_INCOMING && bt == BINDTYPE_TX)
        ret = 0;
    int flags = cc_getflags(cc);
    // Closing overrides the checks above, so a session that is still bound but on its way down
    // takes no new messages.
    if (flags & CC_FLAG_CLOSING) ret = 0;
    SLOG(cc, XLOG_DEBUG2, "%s: %s connector mode %d ct->bindtype %d flags 0x%02x => ret %d\n",
         __func__, ccname(cc), c->mode, bt, flags, ret);
    return ret;
}

// Splits a received body into user data header and text and stores both in the entry. Returns 0 or
// the SMPP status to answer with. The entry stays the caller's in either case, so a caller that
// gives up on an error has to free it. Shared by submit and replace.
int smpp_set_message(connectorthread_t *ct, QE *qe, const void *bytes, int len, int udhi) {
    connectorchild_t *cc = ct->cc;
    const char *p = static_cast<const char *>(bytes);
    int consumed = 0;
    int rc = 0;
    // On a CDMA connector a header is looked for whether or not udhi is set; otherwise only the
    // UDH indicator makes the bytes be read as a header.
    if (ct->connector_flags[0] & CONNECTOR_FLAG_CDMA) {
        rc = qe_update_udh(qe, p, &consumed, len, 1);
        SLOG(cc, XLOG_DEBUG, "%s: %s cdma udhlen=%d\n", __func__, ccname(cc), consumed);
    } else if (udhi) {
        rc = qe_update_udh(qe, p, &consumed, len, 0);
        SLOG(cc, XLOG_DEBUG, "%s: %s udhlen=%d\n", __func__, ccname(cc), consumed);
    }
    // A failed parse is fatal if the client announced a header or if bytes were already consumed.
    // On a CDMA connector without udhi, a parse that consumed nothing just means there is no
    // header, and the whole body goes on as text.
    if (consumed > 0 || (udhi && rc != 0)) {
        if (rc != 0 || !qe->udh) return SMPP_ESME_RINVOPTPARSTREAM;
        qe_option_replace2(qe, QRP_KEY_ORIGINAL_UDH, p, consumed);
    }
    if (consumed > len) consumed = len;
    // Only what follows the header is treated as text: of 140 bytes with a 6 byte header, the last
    // 134 are passed on.
    connector_formatmessage_in(cc, qe, p + consumed, len - consumed);
    int mlen = 0;
    // Measured after formatting, so what counts is the text as stored in the entry, not the length
    // received. A missing option leaves mlen at 0 and counts as empty.
    qe_option_get2(qe, QRP_KEY_MESSAGE, &mlen);
    if ((ct->connector_flags[0] & CONNECTOR_FLAG_REJECT_EMPTY) && mlen == 0) {
        const char *dest = qe_option_get(qe, QRP_KEY_DESTADDR);
        if (dest && *dest)
            SLOG(cc, XLOG_INFO, "%s: %s rejecting empty message to %s on the way in\n", __func__,
                 ccname(cc), dest);
        else
            SLOG(cc, XLOG_INFO, "%s: %s rejecting empty message on the way in\n", __func__,
                 ccname(cc));
        return SMPP_ESME_RINVMSGLEN;
    }
    return 0;
}

// Builds a queue entry from the op's fields. On 0 the finished entry is handed over in resp->qe;
// on an error it has been freed here and the return value is the SMPP status for the client.
// Numeric op fields use a negative value for "not sent", which is why many tests below are >= 0: a
// plain 0 is a real value there.
int smpp_handle_submit(connectorthread_t *ct, smpp_op_t *op, connectorresp_t *resp,
                       connectorchild_t *proxycc) {
    connectorchild_t *cc = ct->cc;
    connector_t *c = cc->connector;
    SLOG(cc, XLOG_DEBUG, "%s: %s enter op 0x%02lx\n", __func__, ccname(cc),
         static_cast<unsigned long>(op->header.command_id));
    // Throttling and the queue limit come before the entry is created, so a refusal here has
    // nothing to free.
    throttle_control_cc(cc);
    if (connectors_totalqueuesizeexceeded(c, ct)) return SMPP_ESME_RMSGQFUL;
    QE *qe = connector_createqe(cc);
    if (!qe) return SMPP_ESME_RSYSERR;
    int rc = connector_setaddresses(cc, qe, &op->sourceaddr, &op->destaddr);
    if (rc != 0) {
        qe_free(qe);
        // connector_setaddresses reports 8 for a refused destination and 9 for a refused source;
        // other failures become a system error.
        return rc == 8 ? SMPP_ESME_RINVDSTADR : rc == 9 ? SMPP_ESME_RINVSRCADR : SMPP_ESME_RSYSERR;
    }
    // A source forced by the connector keeps no TON/NPI of the client's.
    bool forced_source =
        c->addressinfo[ADDRESSINFO_FORCED][ADDRESSINFO_SOURCE][ADDRESSINFO_IN].address != nullptr;
    connector_setaddrton(c, qe, ADDRESSINFO_SOURCE, ADDRESSINFO_IN,
                         forced_source ? -1 : op->sourceaddrton);
    connector_setaddrnpi(c, qe, ADDRESSINFO_SOURCE, ADDRESSINFO_IN,
                         forced_source ? -1 : op->sourceaddrnpi);
    connector_setaddrton(c, qe, ADDRESSINFO_DEST, ADDRESSINFO_IN, op->destaddrton);
    connector_setaddrnpi(c, qe, ADDRESSINFO_DEST, ADDRESSINFO_IN, op->destaddrnpi);

    const char *forced_st = connector_foption_get(c, QRP_KEY_SERVICETYPE);
    if (forced_st)
        qe_option_replace(qe, QRP_KEY_SERVICETYPE, forced_st);
    else
        put_bytes(qe, QRP_KEY_SERVICETYPE, &op->service_type);
    if (op->data_coding >= 0) qe_parsedcs(qe, op->data_coding);

    int udhi = 0;
    unsigned int cmd = op->header.command_id;
    if (op->esm_class >= 0) {
        // Bit 0x40 announces a user data header, 0x80 asks for a reply path and the low two bits
        // are the messaging mode. An esm_class of 0x43 thus gives udhi 1 and mode 3. The mode is
        // read only for submit_sm and data_sm, not for deliver_sm.
        udhi = (op->esm_class & 0x40) != 0;
        if (op->esm_class & 0x80) qe_option_replaceint(qe, QRP_KEY_REPLYPATH, 1);
        if ((cmd == SMPP_SUBMIT_SM || cmd == SMPP_DATA_SM) && (op->esm_class & 0x03))
            qe_option_replaceint(qe, QRP_KEY_MESSAGEMODE, op->esm_class & 0x03);
    }
    put_bytes(qe, QRP_KEY_SOURCESUBADDRESS, &op->source_sub_address);
    if (op->sourceport >= 0) qe_option_replaceint(qe, QRP_KEY_SOURCEPORT, op->sourceport);
    put_bytes(qe, QRP_KEY_DESTSUBADDRESS, &op->dest_sub_address);
    if (op->destport >= 0) qe_option_replaceint(qe, QRP_KEY_DESTPORT, op->destport);
    // The levels are not kept apart: 1, 2 and 3 are all stored as priority 1.
    if (op->priority_flag > 0) qe_option_replaceint(qe, QRP_KEY_PRIORITY, 1);
    if (op->protocol_id > 0) qe_option_replaceint(qe, QRP_KEY_PROTOCOLID, op->protocol_id);
    if (op->registered_delivery > 0) {
        // The low two bits pick the receipt type through the table, and bit 0x10, intermediate
        // notification, adds 2. So 0x01 gives 1, 0x02 gives 8, and 0x11 gives 1 | 2 = 3.
        static const int map[4] = {0, 1, 8, 16};
        int dlr = map[op->registered_delivery & 3];
        if (op->registered_delivery & 0x10) dlr |= 2;
        qe_option_replaceint(qe, QRP_KEY_DLR, dlr);
    }
    time_t now = time(nullptr);
    if (op->schedule_delivery_time.len > 0) {
        SLOG(cc, XLOG_DEBUG2, "%s: %s got delivery time `%s'\n", __func__, ccname(cc),
             vbuf_tostring(&op->schedule_delivery_time));
        // The result is an offset in seconds from now, and the same now is added back to get the
        // absolute time. Zero or a negative result sets no delivery time, so the message is not
        // held back.
        int secs = smpp_parsevp(cc, vbuf_tostring(&op->schedule_delivery_time), now);
        if (secs > 0) qe_option_replaceint64(qe, QRP_KEY_DELTIME, int64_t(now) + secs);
    }
    int vp = CONNECTOR_UNSET;
    // Only a full 16 character time string is parsed. If the length differs or the parse yields
    // INT_MIN, qos_time_to_live is used instead, and if that is INT_MIN too, the validity counts
    // as unset.
    if (op->validity_period.len == 16)
        vp = smpp_parsevp(cc, vbuf_tostring(&op->validity_period), now);
    if (vp == INT_MIN || op->validity_period.len != 16)
        vp = op->qos_time_to_live == INT_MIN ? CONNECTOR_UNSET : op->qos_time_to_live;
    // A validity given on a proxied session is stored as the client sent it. In the other cases,
    // an unset validity included, connector_checkvp settles it.
    if (proxycc && vp != CONNECTOR_UNSET)
        qe_option_replaceint(qe, QRP_KEY_VP, vp);
    else
        connector_checkvp(cc, qe, vp);
    if (op->sar_total_segments >= 0)
        qe_option_replaceint(qe, QRP_KEY_CONCATSMSMAX, op->sar_total_segments);
    if (op->sar_segment_seqnum >= 0)
        qe_option_replaceint(qe, QRP_KEY_CONCATSMSSEQ, op->sar_segment_seqnum);
    if (op->sar_msg_ref_num >= 0)
        qe_option_replaceint(qe, QRP_KEY_CONCATSMSREF, op->sar_msg_ref_num);
    // The subunit counts from 1 and the message class from 0: subunit 1 becomes class 0, subunit 2
    // class 1. Subunit 0 means unspecified and sets no class.
    if (op->dest_addr_subunit > 0)
        qe_option_replaceint(qe, QRP_KEY_MSGCLASS, op->dest_addr_subunit - 1);
    if (qrp_option_t *u = qrp_option_get0(&op->oh, SMPP_TAG_USSD_SERVICE_OP))
        qe_option_replaceint(qe, QRP_KEY_SMPP_USSD_SERVICE_OP, qrp_option_getint(u, 0));
    put_bytes(qe, QRP_KEY_ITSSESSIONINFO, &op->its_session_info);
    // The first byte is left out of the stored id, so a 5 byte field stores its last 4 bytes and a
    // 1 byte field stores nothing.
    if (op->billing_id.len > 1)
        qe_option_replace2(qe, QRP_KEY_BILLINGID, op->billing_id.ptr + 1,
                           int(op->billing_id.len) - 1);

    // A non-empty message_payload takes precedence over the short message field.
    const vbuf_t *msg = op->message_payload.len > 0 ? &op->message_payload : &op->shortmessage;
    rc = smpp_set_message(ct, qe, msg->ptr, int(msg->len), udhi);
    if (rc != 0) {
        qe_free(qe);
        return rc;
    }
    if (op->more_messages_to_send >= 0)
        qe_option_replaceint(qe, QRP_KEY_MMS, op->more_messages_to_send);
    if (ct->connector_flags[1] & CONNECTOR_FLAG2_ALLOW_CUSTOM_OPTIONS_IN) {
        custom_in_arg a{qe};
        for (int i = 0; i < pbuf_size(&op->oh.options); i++) {
            auto *o = static_cast<qrp_option_t *>(pbuf_getat(&op->oh.options, i));
            // Options marked as deleted can still sit in the set's buffer and must not be copied.
            if (o && !qrp_option_isdeleted(o)) custom_in(o, &a);
        }
    }
    // The plugin runs last so that it sees the complete entry. A negative result becomes a system
    // error; a positive one goes to the client unchanged as the SMPP status.
    rc = connector_plugin(cc, 1, qe, nullptr);
    if (rc != 0) {
        qe_free(qe);
        return rc < 0 ? SMPP_ESME_RSYSERR : rc;
    }
    resp->qe = qe;
    return 0;
}

// Takes one incoming message from bind check to queue. The return value is the SMPP status; 0 with
// resp->delayed set means the answer is sent later and not by the caller. If id is given, it
// receives the text of the assigned id.
int smpp_handle_message(connectorthread_t *ct, smpp_op_t *op, connectorresp_t *resp,
                        connectorchild_t *proxycc, vbuf_t *id) {
    connectorchild_t *cc = ct->cc;
    unsigned int cmd = op->header.command_id;
    if (!smpp_can_receive(ct)) return SMPP_ESME_RINVBNDSTS;
    // The bits in 0x3C hold the message type. A receipt with esm_class 0x04 takes this branch,
    // while 0x40, just a header indicator, masks to 0 and goes on as an ordinary message.
    if (op->esm_class >= 0 && (op->esm_class & 0x3C)) {
        // Taken in and answered on the reader's lane, after this read's answers.
        if (!proxycc && smpp_receipt_handoff(ct, op)) {
            resp->delayed = 1;
            return 0;
        }
        return smpp_handle_dlr(ct, op, &op->header, resp, proxycc);
    }
    // Receipts have left by now, so this credit check applies to ordinary messages only.
    if (cc_check_credits(cc) != 0) return SMPP_ESME_RSYSERR;
    int status = smpp_handle_submit(ct, op, resp, proxycc);
    if (status != 0) return status;
    QE *qe = resp->qe;
    // From here the entry passes to the merge or the intake, so the response gives up its pointer
    // to it.
    resp->qe = nullptr;
    if (proxycc) {
        // Set before the intake gets the entry, because the partner's answer may come in on
        // another thread and has to find the hook and its data in place.
        qe->proxydata = smpp_pd_create(cc, cmd, op->header.trn);
        qe->proxydata_free = zot_free;
        qe->post_response = smpp_post_response;
        resp->delayed = 1;
    }
    // A part that MERGE_IN takes is answered with its own id; the set is routed later.
    if (!proxycc) {
        vbuf_t partid;
        vbuf_init0(&partid);
        if (merge_in_add(ct, qe, &partid)) {
            if (id) sset(id, vbuf_tostring(&partid));
            // The number is given as 0, so a part's id goes out as text even on a HEXID connector.
            // A deliver_sm answer carries no message id.
            if (cmd != SMPP_DELIVER_SM) put_message_id(cc, resp->respop, vbuf_tostring(&partid), 0);
            vbuf_freeptr(&partid);
            return 0;
        }
        vbuf_freeptr(&partid);
    }
    qeid_t qid;
    qid.i = 0;
    qid.s[0] = 0;
    // Its id was drawn for it in smpp_handle_submit: no report record can carry it yet.
    connector_intake_mark_new(qe);
    int rc = connector_handle_received(cc, qe, &qid, &resp->respop->additional_status_info_text);
    // The mark is removed before the result is looked at, so it does not outlast the call on
    // failure either.
    connector_intake_mark_new(nullptr);
    if (rc != 0) {
        // The refusal is known now, so it is answered at once even on a proxied session, where a
        // delayed answer had been planned.
        resp->delayed = 0;
        return smpp_status_from_intake(rc);
    }
    if (id) sset(id, qid.s);
    // For a proxied message the id is filled in by smpp_post_response when the partner has
    // answered.
    if (!proxycc && cmd != SMPP_DELIVER_SM) put_message_id(cc, resp->respop, qid.s, qid.i);
    return 0;
}

// Turns an id sent by a client into the engine's decimal text and returns 0. With the HEXID flag
// "1F" becomes "31"; without it the parse stops at the F and the id is refused. On -1, out is
// initialised but empty, so the caller can free it either way.
int smpp_message_id_in(connector_t *connector, const vbuf_t *id, vbuf_t *out) {
    vbuf_init(out);
    if (!id || id->len == 0) return -1;
    const char *s = vbuf_tostring(id);
    bool hex =
        connector && (connector_getflags(connector, CONNECTOR_FLAGS1) & CONNECTOR_FLAG_HEXID);
    char *end = nullptr;
    errno = 0;
    unsigned long long v = strtoull(s, &end, hex ? 16 : 10);
    // errno shows overflow, which is why it is cleared before the call. A leading sign is tested
    // because strtoull accepts "-1" and returns a huge positive number. Zero is not a valid id.
    if (errno || !end || *end || end == s || *s == '-' || *s == '+' || v == 0) return -1;
    sappendf(out, "%llu", v);
    return 0;
}

// Answers from the route log. A message that is not found there is still answered with success,
// with the state that stands for an unknown status.
int smpp_handle_query(connectorchild_t *cc, smpp_op_t *op, connectorresp_t *resp) {
    vbuf_t id;
    vbuf_init0(&id);
    if (smpp_message_id_in(cc->connector, &op->messageid, &id) != 0) {
        vbuf_freeptr(&id);
        return SMPP_ESME_RINVMSGID;
    }
    SLOG(cc, XLOG_DEBUG, "%s: %s smscid=%s\n", __func__, ccname(cc), vbuf_tostring(&id));
    int status = QRP_STATUS_UNKNOWN;
    routelogentry_t *entry = routelog_find(vbuf_tostring(&id));
    if (entry) {
        // Another account's message is none of the caller's business (an administrator's
        // excepted): answered as a message the caller cannot query.
        const char *owner = qrp_oh_get(entry->oh, QRP_KEY_USERNAME);
        // An entry without a recorded owner can be queried by any caller; the permission matters
        // only when the owner is someone else.
        if (owner && *owner && !connector_havepermission(cc, ACCESS_PERM_ANYQUEUE) &&
            cc_username(cc) != owner) {
            SLOG(cc, XLOG_DEBUG, "%s: %s message %s is not the caller's\n", __func__, ccname(cc),
                 vbuf_tostring(&id));
            routelogentry_free(entry);
            vbuf_freeptr(&id);
            return SMPP_ESME_RQUERYFAIL;
        }
        // Copied out before the entry is freed; owner is read from the same entry and must not be
        // used after that either.
        status = qrp_oh_getint(entry->oh, QRP_KEY_STATUS, QRP_STATUS_UNKNOWN);
        routelogentry_free(entry);
    } else {
        SLOG(cc, XLOG_DEBUG2, "%s: %s can't find message %s\n", __func__, ccname(cc),
             vbuf_tostring(&id));
    }
    smpp_op_t *r = resp->respop;
    vbuf_init(&r->messageid);
    // The client gets its id back exactly as it sent it, not in the decimal form used for the
    // lookup.
    vbuf_appendbuf(&r->messageid, &op->messageid);
    r->message_state = smpp_statusfromqrp(status);
    r->error_code = 0;
    SLOG(cc, XLOG_DEBUG, "%s: %s exit\n", __func__, ccname(cc));
    vbuf_freeptr(&id);
    return 0;
}

// Cancels the messages that match the given source, destination and id, in any combination.
// Messages still queued here are deleted, and for those already passed on the cancel is forwarded.
int smpp_handle_cancel(connectorchild_t *cc, smpp_op_t *op) {
    connector_t *c = cc->connector;
    SLOG(cc, XLOG_DEBUG, "%s: %s enter source `%s' dest `%s' id `%s'\n", __func__, ccname(cc),
         vbuf_tostring(&op->sourceaddr), vbuf_tostring(&op->destaddr),
         vbuf_tostring(&op->messageid));
    // The addresses are adapted as those of a DELETE message would be on the way in.
    if (op->sourceaddr.len > 0) {
        int rc = connector_formatsource(cc, &op->sourceaddr, DLR_MSGTYPE_DELETE, nullptr);
        if (rc != 0) {
            connector_log(XLOG_INFO, CONNECTOR_EVENT_DELETE, cc,
                          logdata_create2(LOGDATA_FLAG_DELETE, rc, vbuf_tostring(&op->sourceaddr)));
            return SMPP_ESME_RINVSRCADR;
        }
    }
    if (op->destaddr.len > 0) {
        int rc = connector_formatdest(cc, &op->destaddr, DLR_MSGTYPE_DELETE);
        if (rc != 0) {
            connector_log(XLOG_INFO, CONNECTOR_EVENT_DELETE, cc,
                          logdata_create2(LOGDATA_FLAG_DELETE, rc, vbuf_tostring(&op->destaddr)));
            return SMPP_ESME_RINVDSTADR;
        }
    }
    vbuf_t id;
    vbuf_init0(&id);
    // An id that does not parse is used as it came, unlike in query and replace, where it is
    // refused. The search then compares it as plain text.
    if (op->messageid.len > 0 && smpp_message_id_in(c, &op->messageid, &id) != 0)
        vbuf_appendbuf(&id, &op->messageid);
    std::string desc;
    auto add = [&desc](const char *name, const vbuf_t *v) {
        if (v->len == 0) return;
        if (!desc.empty()) desc += ", ";
        desc += name;
        desc += vbuf_tostring(v);
    };
    add("sourceaddr=", &op->sourceaddr);
    add("destaddr=", &op->destaddr);
    add("messageid=", &id);
    // The description doubles as the check for criteria: empty means that no address or id was
    // given. Such a request has to stop here, as it would leave the deletion below nothing but the
    // owner to select by.
    if (desc.empty()) {
        vbuf_freeptr(&id);
        return SMPP_ESME_RCANCELFAIL;
    }
    connector_log(XLOG_INFO, CONNECTOR_EVENT_DELETE, cc,
                  logdata_create2(LOGDATA_FLAG_OK | LOGDATA_FLAG_DELETE, 0, desc.c_str()));
    pbuf_t *forwarded = nullptr;
    // The caller's own messages only, unless it may delete anyone's.
    std::string caller = cc_username(cc);
    bool anyone = connector_havepermission(cc, ACCESS_PERM_DELETE) != 0;
    // Criteria that were not given are passed as null, and so is the owner when the caller may
    // delete anyone's messages.
    pbuf_t *found = dlr_delete_qe_of(cc, anyone ? nullptr : caller.c_str(),
                                     op->sourceaddr.len ? vbuf_tostring(&op->sourceaddr) : nullptr,
                                     op->destaddr.len ? vbuf_tostring(&op->destaddr) : nullptr,
                                     id.len ? vbuf_tostring(&id) : nullptr, &forwarded);
    vbuf_freeptr(&id);
    // Either list can be null, which counts as zero messages.
    int nfound = found ? pbuf_size(found) : 0;
    int nforward = forwarded ? pbuf_size(forwarded) : 0;
    SLOG(cc, XLOG_DEBUG, "%s: %s got %d responses, %d to forward\n", __func__, ccname(cc),
         nfound + nforward, nforward);
    // Has to run before the forwarded list is freed below.
    if (nforward > 0) dlr_forward_cancel(cc, forwarded, op->sourceaddrton, op->sourceaddrnpi);
    // Freeing the descriptions of messages still queued here deletes those messages.
    pbuf_free(found);
    pbuf_free(forwarded);
    // Nothing cancelled is no success: the client would count a message gone that goes out.
    return nfound + nforward > 0 ? 0 : SMPP_ESME_RCANCELFAIL;
}

// Takes the queued message out, swaps its text and receipt request, and queues it again. Only a
// message still waiting in a queue can be replaced; if none matches, the answer is an invalid
// message id.
int smpp_handle_replace(connectorthread_t *ct, smpp_op_t *op) {
    connectorchild_t *cc = ct->cc;
    SLOG(cc, XLOG_DEBUG, "%s: %s enter messageid=`%s' source=`%s'\n", __func__, ccname(cc),
         vbuf_tostring(&op->messageid), vbuf_tostring(&op->sourceaddr));
    if (op->messageid.len == 0) return SMPP_ESME_RINVMSGID;
    vbuf_t id;
    vbuf_init0(&id);
    if (smpp_message_id_in(cc->connector, &op->messageid, &id) != 0) {
        vbuf_freeptr(&id);
        return SMPP_ESME_RINVMSGID;
    }
    qe_match_t match;
    qe_match_init(cc, &match, nullptr, QE_MATCH_NEED_MESSAGEIDIN | QE_MATCH_NEED_SOURCEADDR);
    std::string wanted = vbuf_tostring(&id), source = vbuf_tostring(&op->sourceaddr);
    // The match only borrows the buffers of the two local strings. They must outlive the search,
    // and the pointers are reset before qe_match_clear so that it does not release memory the
    // strings own.
    match.id = wanted.data();
    match.source = source.empty() ? nullptr : source.data();
    QE *qe = connector_find_qe(&match);
    // Read before the match is cleared; it names the connector whose queue the entry goes back to.
    connector_t *target = match.target;
    match.id = match.source = nullptr;
    qe_match_clear(&match);
    if (!qe) {
        SLOG(cc, XLOG_DEBUG2, "%s: %s no queued message %s\n", __func__, ccname(cc),
             vbuf_tostring(&id));
        vbuf_freeptr(&id);
        return SMPP_ESME_RINVMSGID;
    }
    vbuf_freeptr(&id);
    SLOG(cc, XLOG_DEBUG2, "%s: %s found qe %s\n", __func__, ccname(cc), qe_id_s(qe));
    qe_option_delete(qe, QRP_KEY_MESSAGE);
    const vbuf_t *text = op->message_payload.len > 0 ? &op->message_payload : &op->shortmessage;
    smpp_set_message(ct, qe, text->ptr, int(text->len), 0);
    dlr_modify_status(cc, qe, op->registered_delivery > 0 ? DLRVALUE_FINAL : 0);
    // Returns the entry to the connector it was found on, or to the caller's own if the match
    // named none.
    connector_addqe(target ? target : cc->connector, qe);
    return 0;
}

// Sends the deferred answer of a proxied message once its outcome is known; smpp_handle_message
// installs it as the entry's post_response hook. Without proxy data there is nothing to answer,
// which also makes a second call for the same entry harmless.
void smpp_post_response(connectorchild_t *cc, QE *qe, int status) {
    auto *pd = static_cast<smpp_pd_t *>(qe->proxydata);
    if (!pd) return;
    // The session recorded with the request comes first; the proxy partner of cc is the fallback.
    connectorchild_t *target = pd->cc ? pd->cc : connector_getmyproxycc(cc);
    SLOG(cc, XLOG_DEBUG2, "%s: enter for qe %s proxy-cc `%s'\n", __func__, qe_id_s(qe),
         target ? ccname(target) : "nil");
    if (!target) return;
    // An idle instance has no session waiting for this answer, so it is dropped, but the proxy
    // data is still released below.
    if (cc_isidle(target)) {
        SLOG(cc, XLOG_DEBUG2, "%s: %s is idle, ignoring reply for qe %s\n", __func__,
             ccname(target), qe_id_s(qe));
    } else {
        SLOG(cc, XLOG_DEBUG, "%s: %s qe %s operation 0x%02x trn %d status %d\n", __func__,
             ccname(target), qe_id_s(qe), pd->operation, pd->trn, status);
        char area[512];
        smpp_op_t resp;
        smpp_op_init(&resp, area, sizeof area);
        // A response has the request's command id with the top bit set: submit_sm 0x00000004 is
        // answered as 0x80000004. The transaction number is repeated so that the client can match
        // the answer to its request.
        resp.header.command_id = pd->operation | SMPP_RESP;
        resp.header.trn = pd->trn;
        resp.header.command_status =
            status == 0 ? 0 : connector_proxied_error(target, status, 255, nullptr);
        // Only a successful answer carries an id, and a deliver_sm answer carries none.
        if (status == 0 && pd->operation != SMPP_DELIVER_SM)
            put_message_id(target, &resp, qe_id_s(qe), qe_id_i(qe));
        push_late_response(target, &resp);
        smpp_op_clear(&resp);
    }
    // Frees the data and clears all the hooks together, so neither a later call nor the freeing of
    // the entry touches it again.
    if (qe->proxydata_free) qe->proxydata_free(qe->proxydata);
    qe->proxydata = nullptr;
    qe->proxydata_free = nullptr;
    qe->post_response = nullptr;
}

}  // extern "C"
