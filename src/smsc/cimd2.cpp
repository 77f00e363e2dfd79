// CIMD2 sessions and operations: the driver slots, the requests sent as a client of an SMSC
// (LOGIN, SUBMIT_MESSAGE, enquiries, cancels, DELIVERY_REQUEST, ALIVE) and as an SMSC towards
// client applications (DELIVER_MESSAGE, DELIVER_STATUS_REPORT), and the handling of every
// received operation: messages become queue entries, reports go to the report tracking.
#include <limits.h>
#include <string.h>
#include <time.h>

#include <string>

#include "connectors/connector-address.h"
#include "connectors/connector-convert.h"
#include "connectors/connector-intake.h"
#include "connectors/connector-log.h"
#include "connectors/connector-logline.h"
#include "connectors/connector-pacing.h"
#include "connectors/connector-route.h"
#include "connectors/connector-session.h"
#include "connectors/connector-split.h"
#include "connectors/connector-window.h"
#include "connectors/connector.h"
#include "connectors/connectorqueue.h"
#include "connectors/csm.h"
#include "connectors/qeutil.h"
#include "connectors/routelog.h"
#include "foundation/io.h"
#include "foundation/log.h"
#include "foundation/memory.h"
#include "foundation/pbuf.h"
#include "foundation/periodic.h"
#include "foundation/util.h"
#include "messages/dlr-cancel.h"
#include "messages/dlr.h"
#include "messages/keyword.h"
#include "messages/queue.h"
#include "messages/udh.h"
#include "services/access.h"
#include "smsc/cimd2.h"
#include "stores/kwstore.h"
#include "stores/scts.h"

#define DLOG_(cc, level, ...) CLOG(cc, level, __VA_ARGS__)

namespace {

// These four are the values of QRP_KEY_SMSCOP and QRP_KEY_MSGTYPE that cimd2_select_send_op tests
// for. An entry with other values is sent as an ordinary message, so they must equal the codes
// that queue entries carry.
constexpr int SMSCOP_DELETE = 6;
constexpr int SMSCOP_QUERY = 8;
constexpr int MSGTYPE_DLR = 5;
constexpr int MSGTYPE_QUERY = 13;

// A session without a state machine drops the event, so callers can report one without testing
// cc->csm first.
void send_event(connectorchild_t *cc, csm_event_t event, void *arg) {
    if (cc->csm) csm_handle_event(cc->csm, event, arg);
}

// A negative len means "up to the terminating zero". A null text still initialises the value and
// leaves it empty, so the result of an option lookup can be passed in directly.
void sset(vbuf_t *v, const char *text, int len = -1) {
    vbuf_init(v);
    if (text) vbuf_append2(v, text, len < 0 ? int(strlen(text)) : len);
}

// Times are written in the CIMD2 notation through this one helper; calc_parsetime with
// PROTOCOL_CIMD2 is the reading side in handle_submit and handle_report.
void put_time(vbuf_t *v, time_t when) {
    vbuf_init(v);
    calc_prototime(v, when, PROTOCOL_CIMD2, nullptr, 0);
}

// Upper-case hexadecimal into bytes; false (nothing appended) for an odd length or a non-hex
// character.
bool unhex(const vbuf_t *in, vbuf_t *out) {
    // An empty input counts as a failure too, so a caller that looks only at the output sees zero
    // bytes in either case.
    if (in->len == 0 || (in->len & 1)) return false;
    auto nib = [](char ch) -> int {
        if (ch >= '0' && ch <= '9') return ch - '0';
        if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
        if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
        return -1;
    };
    // The whole input is checked before the first byte is appended, which keeps the output
    // untouched when a bad digit comes late.
    for (uint32_t i = 0; i < in->len; i += 2)
        if (nib(in->ptr[i]) < 0 || nib(in->ptr[i + 1]) < 0) return false;
    // Each pair gives high digit times 16 plus low digit: "0A1F" becomes 0*16+10 = 10 and 1*16+15
    // = 31. Lower-case digits are taken as well.
    for (uint32_t i = 0; i < in->len; i += 2)
        vbuf_appendbyte(out, nib(in->ptr[i]) * 16 + nib(in->ptr[i + 1]));
    return true;
}

// Two upper-case hexadecimal digits per byte.
void appendhex(vbuf_t *out, const char *p, int n) {
    for (int i = 0; i < n; i++) {
        // The cast matters where char is signed: byte FF would otherwise be -1 and index before
        // the start of vbuf_hex. As 255 it picks the two characters at offset 510.
        unsigned b = static_cast<unsigned char>(p[i]);
        vbuf_append2(out, vbuf_hex + 2 * b, 2);
    }
}

bool is_incoming(connectorchild_t *cc) {
    return cc->connector && cc->connector->type == CONNECTOR_TYPE_INCOMING;
}

// A session with no connector attached is encoded with subprotocol 0.
int subprotocol_of(connectorchild_t *cc) {
    return cc->connector ? cc->connector->subprotocol : 0;
}

/* Building ----------------------------------------------------------------------------------- */

// The source address of a PDU into ORIGADDR, or ORIGADDRALPHANUM when the TON rule calls it
// alphanumeric.
void put_source(connectorthread_t *ct, cimd2_op_t *op, qepdu_t *pdu) {
    connector_t *c = ct->cc->connector;
    const char *src = vbuf_tostring(&pdu->sourceaddr);
    // Without a source address neither field is set, and the PDU goes out with no originator.
    if (!src || !*src) return;
    // The type of number decides the field: 5 means alphanumeric in GSM numbering. handle_submit
    // does the reverse, turning an address from the alphanumeric field into type 5.
    int ton = connector_getaddrton(c, pdu->qe, ADDRESSINFO_SOURCE, ADDRESSINFO_OUT, src);
    sset(ton == 5 ? &op->field_origaddr_alphanum : &op->field_origaddr, src);
}

// Returns non-zero to make cimd2_push_op give up before a transaction number is taken. It acts
// only with CONNECTOR_FLAG_REJECT_EMPTY set, and a message without text but with a user data
// header counts as non-empty.
int reject_if_empty(connectorthread_t *ct, qepdu_t *pdu) {
    if (!(ct->connector_flags[0] & CONNECTOR_FLAG_REJECT_EMPTY)) return 0;
    if (pdu->msg.len > 0 || pdu->udh) return 0;
    DLOG_(ct->cc, XLOG_INFO, "%s: %s rejecting empty message %s on the way out\n", __func__,
          ccname(ct->cc), qe_id_s(pdu->qe));
    return 11;
}

// The header travels as upper-case hexadecimal in a field of its own, apart from the text. The
// conversion to upper case covers whatever case udh_generatehex writes.
void set_udh(cimd2_op_t *op, qepdu_t *pdu) {
    if (!pdu->udh) return;
    vbuf_init(&op->field_udh);
    udh_generatehex(pdu->udh, &op->field_udh);
    vbuf_toupper(&op->field_udh);
}

// Fills exactly one of the two user data fields. Character codes 2 and 4 go out as hexadecimal,
// two characters per byte, so the bytes 0A FF become "0AFF"; other codes go out as text. The data
// coding scheme is worked out from the same character code, so that the receiver reads the field
// the way it was written.
void set_userdata(connectorthread_t *ct, cimd2_op_t *op, qepdu_t *pdu) {
    if (pdu->charcode == 2 || pdu->charcode == 4) {
        vbuf_init(&op->field_userdata_binary);
        appendhex(&op->field_userdata_binary, pdu->msg.ptr, int(pdu->msg.len));
    } else {
        // A TAB inside a value would end the field.
        vbuf_init(&op->field_userdata);
        vbuf_append2(&op->field_userdata, pdu->msg.ptr, int(pdu->msg.len));
        for (uint32_t i = 0; i < op->field_userdata.len; i++)
            if (op->field_userdata.ptr[i] == CIMD2_TAB) op->field_userdata.ptr[i] = ' ';
    }
    op->field_dcs = qe_calculate_dcs(ct, pdu->qe, pdu->charcode);
}

// Fills the operation from the queue entry and the PDU. Optional fields are set only when the
// entry or the connector supplies a usable value; the rest stay as cimd2_op_init left them. A
// non-zero result means that nothing may be sent.
int build_submit(connectorthread_t *ct, cimd2_build_arg_t *arg) {
    connectorchild_t *cc = ct->cc;
    connector_t *c = cc->connector;
    qepdu_t *pdu = arg->qepdu;
    QE *qe = pdu->qe;
    cimd2_op_t *op = &arg->op;
    set_udh(op, pdu);
    if (int rc = reject_if_empty(ct, pdu)) return rc;
    sset(&op->field_destaddr, vbuf_tostring(&pdu->destaddr));
    put_source(ct, op, pdu);
    // Every priority above zero is sent as 1; finer levels are not passed on.
    if (connector_getpriovalue(cc, qe, 0, 1) > 0) op->field_priority = 1;
    set_userdata(ct, op, pdu);
    // The validity is a number of seconds from now. It is sent either as a one-byte relative GSM
    // 03.40 value or as an absolute time: with 3600 the absolute form is the current time plus one
    // hour. Unset, zero and negative values send no validity at all.
    int vp = connector_get_vp(c, qe);
    if (vp != CONNECTOR_UNSET && vp > 0) {
        if (ct->connector_flags[1] & CONNECTOR_FLAG2_RELATIVE_VP)
            op->field_vprel = gsm340_calcvp(vp);
        else
            put_time(&op->field_vpabs, time(nullptr) + vp);
    }
    // With CONNECTOR_FLAG_USEDELTIME set, the delivery time is left out of the request.
    if (!(ct->connector_flags[0] & CONNECTOR_FLAG_USEDELTIME)) {
        int64_t deltime = qe_option_getint64(qe, QRP_KEY_DELTIME, 0);
        if (deltime > 0) {
            if (ct->connector_flags[2] & CONNECTOR_FLAG3_RELATIVE_DELTIME) {
                // QRP_KEY_DELTIME is an absolute time, so the relative form needs the distance
                // from the entry's start time, or from now if it has none. Start 1000 and delivery
                // 4600 give 3600 seconds, which is one hour, or 11 in the GSM 03.40 code ((11+1)*5
                // minutes). A distance of zero or less sends no field.
                int64_t start = qe_option_getint64(qe, QRP_KEY_STARTSECS, int64_t(time(nullptr)));
                if (deltime - start > 0)
                    op->field_deltimerel = gsm340_calcvp(long(deltime - start));
            } else {
                put_time(&op->field_deltimeabs, time_t(deltime));
            }
        }
    }
    // For the protocol id, tariff class and service description, -1 stands for "not given",
    // because 0 is a legal value that must be sent.
    int pid = connector_getprotocolid(c, qe, -1);
    if (pid >= 0) op->field_protocolid = pid;
    if (qe_option_getint(qe, QRP_KEY_REPLYPATH, 0) > 0) op->field_replypath = 1;
    int tc = qe_option_getint(qe, QRP_KEY_TARIFFCLASS, -1);
    if (tc >= 0) op->field_tariff_class = tc;
    int sd = qe_option_getint(qe, QRP_KEY_SERVICEDESCRIPTION, -1);
    if (sd >= 0) op->field_service_description = sd;
    // The intermediate bit is tested first, since any non-zero dlr would also satisfy the second
    // test. handle_submit reads 63 back as dlr 3 and every other positive value as dlr 1.
    if (pdu->dlr & DLRVALUE_INTERMEDIATE)
        op->field_status_report_req = 63;
    else if (pdu->dlr)
        op->field_status_report_req = 62;
    return 0;
}

// The message towards a client application carries no validity, priority or report request. Its
// time stamp is the entry's start time, and that stamp is what the receiving side of
// DELIVER_MESSAGE stores as the message id.
int build_deliver(connectorthread_t *ct, cimd2_build_arg_t *arg) {
    connector_t *c = ct->cc->connector;
    qepdu_t *pdu = arg->qepdu;
    cimd2_op_t *op = &arg->op;
    set_udh(op, pdu);
    if (int rc = reject_if_empty(ct, pdu)) return rc;
    sset(&op->field_destaddr, vbuf_tostring(&pdu->destaddr));
    put_source(ct, op, pdu);
    put_time(&op->field_scts, time_t(qe_option_getint64(pdu->qe, QRP_KEY_STARTSECS, 0)));
    set_userdata(ct, op, pdu);
    int pid = connector_getprotocolid(c, pdu->qe, -1);
    if (pid >= 0) op->field_protocolid = pid;
    return 0;
}

// The client finds its message by destination and time stamp, so the stamp must be the one it was
// given at submit time. handle_submit stores that under QRP_KEY_MESSAGEIDIN, the key read here.
int build_report(connectorthread_t *ct, cimd2_build_arg_t *arg) {
    qepdu_t *pdu = arg->qepdu;
    QE *qe = pdu->qe;
    cimd2_op_t *op = &arg->op;
    sset(&op->field_destaddr, vbuf_tostring(&pdu->destaddr));
    sset(&op->field_scts, qe_option_get(qe, QRP_KEY_MESSAGEIDIN));
    op->field_statuscode =
        cimd2_statusfromqrp(qe_option_getint(qe, QRP_KEY_STATUS, QRP_STATUS_UNKNOWN));
    // Status codes 1 (in process) and 4 (delivered) are no failures and carry error code 0; every
    // other status is sent with 20.
    op->field_statuserrorcode = (op->field_statuscode == 1 || op->field_statuscode == 4) ? 0 : 20;
    // The discharge time falls back in steps: completion time, then submit time, then the present
    // moment. The field is therefore filled for every report.
    int64_t when = qe_option_getint64(qe, QRP_KEY_DONETS, 0);
    if (when <= 0) when = qe_option_getint64(qe, QRP_KEY_SUBMITTS, 0);
    if (when <= 0) when = int64_t(time(nullptr));
    put_time(&op->field_dischargetime, time_t(when));
    if (ct->connector_flags[1] & CONNECTOR_FLAG2_SOURCEADDR_IN_DLR) put_source(ct, op, pdu);
    return 0;
}

int build_enquire(connectorthread_t *, cimd2_build_arg_t *arg) {
    QE *qe = arg->qepdu->qe;
    sset(&arg->op.field_destaddr, qe_option_get(qe, QRP_KEY_DESTADDR));
    sset(&arg->op.field_scts, qe_option_get(qe, QRP_KEY_MESSAGEIDIN));
    return 0;
}

// Builds a cancel whose default mode follows from what the entry names, using the meanings
// handle_cancel gives them: no destination gives 1 (all of the user's messages), destination and
// time stamp give 2 (one message), destination alone gives 0 (all to that destination).
// QRP_KEY_CANCELMODE overrides the choice.
int build_cancel(connectorthread_t *, cimd2_build_arg_t *arg) {
    QE *qe = arg->qepdu->qe;
    cimd2_op_t *op = &arg->op;
    sset(&op->field_destaddr, qe_option_get(qe, QRP_KEY_DESTADDR));
    sset(&op->field_scts, qe_option_get(qe, QRP_KEY_MESSAGEIDIN));
    int def = op->field_destaddr.len == 0 ? 1 : op->field_scts.len > 0 ? 2 : 0;
    op->field_cancelmode = qe_option_getint(qe, QRP_KEY_CANCELMODE, def);
    return 0;
}

int build_login(connectorthread_t *ct, cimd2_build_arg_t *arg) {
    connector_t *c = ct->cc->connector;
    sset(&arg->op.field_useridentity, connector_option_get(c, QRP_KEY_USERNAME));
    sset(&arg->op.field_password, connector_option_get(c, QRP_KEY_PASSWORD));
    return 0;
}

// Mode 1 is the one handle_delivery_request answers by setting CC_FLAG_ONE, as opposed to 2, which
// sets CC_FLAG_ALL.
int build_poll(connectorthread_t *, cimd2_build_arg_t *arg) {
    arg->op.field_dlrmode = 1;
    return 0;
}

// Takes over both pend and pdu. Within a reader or writer thread they go to the pending list;
// otherwise the bytes are written here and both are freed, so no record is left to match a
// response against. The caller must not touch either afterwards.
int push_buf(connectorthread_t *ct, cimd2_op_t *op, oppending_t *pend, qepdu_t *pdu) {
    connectorchild_t *cc = ct->cc;
    int no = op->header.operation;
    if (!(ct->flags & (CT_FLAG_READER | CT_FLAG_WRITER))) {
        // A snapshot outside the instance's threads (kuvsend, a deferred answer) writes at once.
        int rc = fd_write_vbuf(cc->FD, &pend->vbuf);
        if (pdu) qepdu_free(pdu);
        oppending_free(pend);
        return rc;
    }
    // The transaction number is kept because cimd2_process hands the number of a response to
    // connector_handle_response to find the request it belongs to.
    pend->trn = op->header.trn;
    pend->operation = no;
    pend->qepdu = pdu;
    int flags = 0;
    if (no == CIMD2_OP_LOGIN) flags |= OP_FLAG_LOGIN;
    if (no == CIMD2_OP_LOGOUT) flags |= OP_FLAG_LOGOUT;
    if (no == CIMD2_OP_SUBMIT_MESSAGE || no == CIMD2_OP_DELIVER_MESSAGE ||
        no == CIMD2_OP_DELIVER_STATUS_REPORT)
        flags |= OP_FLAG_MESSAGE;
    // A LOGOUT is the one operation not marked as activity.
    if (no != CIMD2_OP_LOGOUT) flags |= OP_FLAG_ACTIVITY;
    if (no <= 50) flags |= OP_FLAG_REQUEST;
    pend->flags = flags;
    return ct_add_pending(ct, pend);
}

// Turns the operation into bytes owned by the pending record. From then on the record no longer
// depends on op, which lets the callers clear op, and the stack area behind it, right after the
// push.
int push_encoded(connectorthread_t *ct, cimd2_op_t *op, qepdu_t *pdu) {
    connectorchild_t *cc = ct->cc;
    cimd2_pdudump(cc, op, 0);
    oppending_t *pend = oppending_create();
    cimd2_encode_pdu(op, &pend->vbuf, subprotocol_of(cc));
    // The encoded LOGIN contains the password in clear, so its raw bytes stay out of the dump.
    if (op->header.operation != CIMD2_OP_LOGIN)
        xpdudump("cimd2 write", pend->vbuf.ptr, pend->vbuf.len);
    return push_buf(ct, op, pend, pdu);
}

// Common path of all requests: initialise, build, number, encode, queue, clear. If the build
// function refuses, its code is returned and pdu has not been taken over; once the build has
// succeeded, pdu belongs to push_buf.
int push_request(connectorthread_t *ct, int opno, cimd2_build_func_t build, qepdu_t *pdu) {
    // On the stack: one request per message goes through here.
    cimd2_build_arg_t arg;
    char area[256];
    cimd2_op_init(&arg.op, area, sizeof area);
    arg.op.header.operation = cimd2_op_no_t(opno);
    arg.qepdu = pdu;
    int rc = cimd2_push_op(ct, build, &arg);
    cimd2_op_clear(&arg.op);
    return rc;
}

/* Receiving ----------------------------------------------------------------------------------- */

bool bound(connectorchild_t *cc) {
    return cc_getstate(cc) == ZOTTHREADSTATE_BOUND;
}

// SUBMIT_MESSAGE or DELIVER_MESSAGE into a queue entry (*out), or an error on the response. A
// delivery carries the SMSC's own time stamp as its id; a submit gets one handed out here.
void handle_submit(connectorthread_t *ct, cimd2_op_t *op, cimd2_op_t *resp, QE **out,
                   bool deliver) {
    connectorchild_t *cc = ct->cc;
    connector_t *c = cc->connector;
    throttle_control_cc(cc);
    // The queue limit is tested before an entry is created, so a client sending into a full system
    // costs as little as possible.
    if (connectors_totalqueuesizeexceeded(c, ct)) {
        cimd2_add_error(resp, 9, "Too many queued messages.");
        return;
    }
    QE *qe = connector_createqe(cc);
    if (!qe) {
        cimd2_add_error(resp, 9, "Message rejected.");
        return;
    }
    vbuf_t source;
    vbuf_init0(&source);
    int ton = -1;
    // The plain originator wins if both fields are present. Type 5 is noted only for the
    // alphanumeric field; -1 leaves the type of number open for connector_setaddrton.
    if (op->field_origaddr.len > 0) {
        vbuf_appendbuf(&source, &op->field_origaddr);
    } else if (op->field_origaddr_alphanum.len > 0) {
        vbuf_appendbuf(&source, &op->field_origaddr_alphanum);
        ton = 5;
    }
    int rc = connector_setaddresses(cc, qe, &source, &op->field_destaddr);
    vbuf_freeptr(&source);
    // Result 8 blames the destination and 9 the originator, which become the CIMD2 errors 300 and
    // 306; anything else is reported with the general code 9.
    if (rc != 0) {
        if (rc == 8)
            cimd2_add_error(resp, 300, "Incorrect destination address");
        else if (rc == 9)
            cimd2_add_error(resp, 306, "Incorrect originator address");
        else
            cimd2_add_error(resp, 9, "Address error");
        qe_free(qe);
        return;
    }
    // With a forced source address configured, the type taken from the received field describes an
    // address that is no longer in use, so it is dropped.
    if (c->addressinfo[ADDRESSINFO_FORCED][ADDRESSINFO_SOURCE][ADDRESSINFO_IN].address) ton = -1;
    connector_setaddrton(c, qe, ADDRESSINFO_SOURCE, ADDRESSINFO_IN, ton);
    connector_setaddrnpi(c, qe, ADDRESSINFO_SOURCE, ADDRESSINFO_IN, -1);
    connector_setaddrton(c, qe, ADDRESSINFO_DEST, ADDRESSINFO_IN, -1);
    connector_setaddrnpi(c, qe, ADDRESSINFO_DEST, ADDRESSINFO_IN, -1);
    // The entry's own start time is the base for the time stamp, the validity and the delivery
    // time below, which keeps the three consistent with each other.
    time_t now = time_t(qe_option_getint64(qe, QRP_KEY_STARTSECS, int64_t(time(nullptr))));
    if (deliver) {
        if (op->field_scts.len > 0)
            qe_option_replace2(qe, QRP_KEY_MESSAGEIDIN, op->field_scts.ptr,
                               int(op->field_scts.len));
    } else {
        const char *dest = qe_option_get(qe, QRP_KEY_DESTADDR);
        if (dest && *dest) {
            // Clients tell messages apart by destination and time stamp, so each message to
            // one destination gets a second of its own.
            sset(&resp->field_destaddr, dest);
            time_t stamp = scts_db_for(&resp->field_destaddr, now);
            put_time(&resp->field_scts, stamp);
            qe_option_replace2(qe, QRP_KEY_MESSAGEIDIN, resp->field_scts.ptr,
                               int(resp->field_scts.len));
        }
    }
    // Only 63 asks for intermediate reports as well (dlr 3). Any other positive value gives dlr 1.
    if (op->field_status_report_req > 0)
        qe_option_replaceint(qe, QRP_KEY_DLR, op->field_status_report_req == 63 ? 3 : 1);
    // INT_MIN tells connector_checkvp that the client gave no validity. It cannot be -1 or 0,
    // because an absolute time at or before the start yields such values. The relative field wins
    // over the absolute one; an absolute time one hour after the start gives 3600.
    int vp = INT_MIN;
    if (op->field_vprel >= 0)
        vp = int(gsm340_parsevp(op->field_vprel));
    else if (op->field_vpabs.len > 0)
        vp = int(calc_parsetime(vbuf_tostring(&op->field_vpabs), PROTOCOL_CIMD2) - now);
    connector_checkvp(cc, qe, vp);
    time_t deltime = 0;
    if (op->field_deltimerel >= 0)
        deltime = now + gsm340_parsevp(op->field_deltimerel);
    else if (op->field_deltimeabs.len > 0)
        deltime = calc_parsetime(vbuf_tostring(&op->field_deltimeabs), PROTOCOL_CIMD2);
    // A delivery time that is missing (0), past or equal to the start is not stored, and the
    // message is then due at once.
    if (deltime > now) qe_option_replaceint64(qe, QRP_KEY_DELTIME, int64_t(deltime));
    if (op->field_protocolid >= 0)
        qe_option_replaceint(qe, QRP_KEY_PROTOCOLID, op->field_protocolid);
    if (op->field_replypath > 0) qe_option_replaceint(qe, QRP_KEY_REPLYPATH, 1);
    if (op->field_tariff_class >= 0)
        qe_option_replaceint(qe, QRP_KEY_TARIFFCLASS, op->field_tariff_class);
    // Levels 1 to 4 all become priority 1; other values leave the entry's priority alone.
    if (op->field_priority >= 1 && op->field_priority <= 4)
        qe_option_replaceint(qe, QRP_KEY_PRIORITY, 1);
    if (op->field_service_description >= 0)
        qe_option_replaceint(qe, QRP_KEY_SERVICEDESCRIPTION, op->field_service_description);
    if (op->field_dcs > 0) qe_parsedcs(qe, op->field_dcs);
    int udhlen = 0;
    // The header has to be in the entry before connector_formatmessage_in runs on the text.
    // Unreadable hexadecimal leaves udh empty, skips the parsing and ends in the same refusal as a
    // header that does not parse.
    if (op->field_udh.len > 0) {
        vbuf_t udh;
        vbuf_init0(&udh);
        unhex(&op->field_udh, &udh);
        int consumed = 0;
        if (udh.len > 0) qe_update_udh(qe, udh.ptr, &consumed, int(udh.len), 0);
        if (!qe->udh) {
            vbuf_freeptr(&udh);
            cimd2_add_error(resp, 8, "Inconsistent UDH values");
            qe_free(qe);
            return;
        }
        udhlen = int(udh.len);
        // The header is also kept byte for byte as received, next to the parsed form in qe->udh.
        qe_option_replace2(qe, QRP_KEY_ORIGINAL_UDH, udh.ptr, udhlen);
        vbuf_freeptr(&udh);
    }
    int textlen;
    if (op->field_userdata_binary.len > 0) {
        vbuf_t bytes;
        vbuf_init0(&bytes);
        unhex(&op->field_userdata_binary, &bytes);
        textlen = connector_formatmessage_in(cc, qe, bytes.ptr ? bytes.ptr : "", int(bytes.len));
        vbuf_freeptr(&bytes);
    } else {
        textlen =
            connector_formatmessage_in(cc, qe, op->field_userdata.ptr ? op->field_userdata.ptr : "",
                                       int(op->field_userdata.len));
    }
    // The test uses the length after formatting, not the length received. A message with only a
    // header is let through, as in reject_if_empty on the way out.
    if ((ct->connector_flags[0] & CONNECTOR_FLAG_REJECT_EMPTY) && textlen == 0 && udhlen == 0) {
        DLOG_(cc, XLOG_INFO, "%s: %s rejecting empty message to %s on the way in\n", __func__,
              ccname(cc), vbuf_tostring(&op->field_destaddr));
        cimd2_add_error(resp, 8, "Empty message not allowed");
        qe_free(qe);
        return;
    }
    // The plugin runs last, on the complete entry. A positive result is used as the CIMD2 error
    // code itself; a negative one is reported as 9.
    rc = connector_plugin(cc, 1, qe, nullptr);
    if (rc != 0) {
        cimd2_add_error(resp, rc < 0 ? 9 : rc, "Message rejected by a plugin");
        qe_free(qe);
        return;
    }
    *out = qe;
}

// Looks for the message in two places of decreasing directness. One still held here is in process,
// status 1. One already passed on takes its status from the route log, if that still has the
// entry. Otherwise the answer is error 7.
void handle_enquire(connectorchild_t *cc, cimd2_op_t *op, cimd2_op_t *resp) {
    DLOG_(cc, XLOG_DEBUG, "%s: %s enter for destaddr `%s' scts `%s'\n", __func__, ccname(cc),
          vbuf_tostring(&op->field_destaddr), vbuf_tostring(&op->field_scts));
    if (op->field_destaddr.len == 0) {
        cimd2_add_error(resp, 400, "Destination address missing");
        return;
    }
    if (op->field_scts.len == 0) {
        cimd2_add_error(resp, 401, "Message ID missing");
        return;
    }
    pbuf_t *forwarded = nullptr;
    pbuf_t *held = kwstore_query(cc, nullptr, vbuf_tostring(&op->field_destaddr),
                                 vbuf_tostring(&op->field_scts), &forwarded, 0);
    if (held && pbuf_size(held) > 0) {
        vbuf_appendbuf(&resp->field_destaddr, &op->field_destaddr);
        sset(&resp->field_scts, static_cast<const char *>(pbuf_getat(held, 0)));
        resp->field_statuscode = 1;
    } else if (forwarded && pbuf_size(forwarded) > 0) {
        auto *info = static_cast<dlr_messageinfo_t *>(pbuf_getat(forwarded, 0));
        vbuf_appendbuf(&resp->field_destaddr, &op->field_destaddr);
        // The id known for the forwarded message goes back to the client; if there is none, its
        // own time stamp is echoed.
        sset(&resp->field_scts, info->id ? info->id : vbuf_tostring(&op->field_scts));
        int status = QRP_STATUS_INPROCESS;
        // In process is the assumption until the route log says otherwise. The lookup prefers the
        // queue entry id over the message id and is skipped when both are missing. The entry it
        // returns is released here.
        const char *rid = info->qeid_s ? info->qeid_s : info->id;
        if (routelogentry_t *e = rid ? routelog_find(rid) : nullptr) {
            int st = qrp_oh_getint(e->oh, QRP_KEY_STATUS, QRP_STATUS_INPROCESS);
            DLOG_(cc, XLOG_DEBUG2, "%s: %s routelog changed status from %d to %d\n", __func__,
                  ccname(cc), status, st);
            status = st;
            routelogentry_free(e);
        }
        resp->field_statuscode = cimd2_statusfromqrp(status);
        if (info->sent_at > 0) put_time(&resp->field_dischargetime, info->sent_at);
    } else {
        cimd2_add_error(resp, 7, "Can't find message");
    }
    // The strings inside held are freed one by one before their container. resp keeps its own copy
    // of the first, made by sset.
    if (held) {
        for (int i = 0; i < pbuf_size(held); i++) zot_free(pbuf_getat(held, i));
        pbuf_free(held);
    }
    pbuf_free(forwarded);
}

void handle_delivery_request(connectorchild_t *cc, cimd2_op_t *op, cimd2_op_t *resp) {
    // A request without a mode is treated as mode 1, one message. Mode 0 only reports the queue
    // size; modes 1 and 2 only set a flag on the session, and no message is sent from here.
    int mode = op->field_dlrmode < 0 ? 1 : op->field_dlrmode;
    DLOG_(cc, XLOG_DEBUG, "%s: %s enter mode %d\n", __func__, ccname(cc), mode);
    switch (mode) {
        case 0: {
            int n = connectorchild_queuesize(cc);
            resp->field_messagecount = n;
            DLOG_(cc, XLOG_DEBUG, "%s: %s return queue size %d\n", __func__, ccname(cc), n);
            break;
        }
        case 1:
            cc_setflags(cc, CC_FLAG_ONE);
            break;
        case 2:
            cc_setflags(cc, CC_FLAG_ALL);
            break;
        default:
            cimd2_add_error(resp, 501, "Invalid mode");
            break;
    }
}

// Cancels in two rounds, first among the tracked reports and queue entries through dlr_delete_qe,
// then in the keyword store. In each round, messages that have already gone to another SMSC are
// passed to dlr_forward_cancel. scts may be null, which happens for mode 0 without a time stamp.
void cancel_for(connectorchild_t *cc, const char *dest, const char *scts) {
    pbuf_t *forwarded = nullptr;
    pbuf_t *found = dlr_delete_qe(cc, nullptr, dest, scts, &forwarded);
    int nf = found ? pbuf_size(found) : 0, nw = forwarded ? pbuf_size(forwarded) : 0;
    DLOG_(cc, XLOG_DEBUG, "%s: %s got %d responses, %d to forward\n", __func__, ccname(cc), nf + nw,
          nw);
    if (nw > 0) dlr_forward_cancel(cc, forwarded, -1, -1);
    pbuf_free(found);
    pbuf_free(forwarded);
    // Reset before reuse: the old list has just been freed, and if kwstore_query left the pointer
    // alone it would be read and freed a second time.
    forwarded = nullptr;
    pbuf_t *held = kwstore_query(cc, nullptr, dest, scts, &forwarded, 1);
    int nh = held ? pbuf_size(held) : 0;
    nw = forwarded ? pbuf_size(forwarded) : 0;
    DLOG_(cc, XLOG_DEBUG, "%s: %s got %d responses from kwstore, %d to forward\n", __func__,
          ccname(cc), nh + nw, nw);
    if (nw > 0) dlr_forward_cancel(cc, forwarded, -1, -1);
    if (held) {
        for (int i = 0; i < nh; i++) zot_free(pbuf_getat(held, i));
        pbuf_free(held);
    }
    pbuf_free(forwarded);
}

void handle_cancel(connectorthread_t *ct, cimd2_op_t *op, cimd2_op_t *resp) {
    connectorchild_t *cc = ct->cc;
    int mode = op->field_cancelmode;
    DLOG_(cc, XLOG_DEBUG, "%s: %s enter mode %d dest `%s' scts `%s'\n", __func__, ccname(cc), mode,
          vbuf_tostring(&op->field_destaddr), vbuf_tostring(&op->field_scts));
    // Empty fields become null, which is what the checks for modes 0 and 2 below test.
    const char *dest = op->field_destaddr.len ? vbuf_tostring(&op->field_destaddr) : nullptr;
    const char *scts = op->field_scts.len ? vbuf_tostring(&op->field_scts) : nullptr;
    switch (mode) {
        // Mode 1 ignores destination and time stamp. It deletes the messages of the logged-in user
        // on every connector not marked as removed, then the user's report entries.
        case 1: {
            vbuf_t user;
            vbuf_init0(&user);
            connector_get_username(cc, &user);
            if (connectors) {
                for (int i = 0; i < pbuf_size(connectors); i++) {
                    auto *c = static_cast<connector_t *>(pbuf_getat(connectors, i));
                    if (c && !(connector_getflags(c, CONNECTOR_FLAGS2) & CONNECTOR_FLAG2_REMOVED))
                        connector_deletemessages(c, vbuf_tostring(&user), 0);
                }
            }
            vbuf_freeptr(&user);
            dlr_delete_for_user(ct);
            break;
        }
        // Mode 2 needs both time stamp and destination, so it checks the first and falls through
        // to mode 0 for the second. With both missing the client sees error 600, not 601.
        case 2:
            if (!scts) {
                cimd2_add_error(resp, 600, "Service center time stamp missing");
                break;
            }
            [[fallthrough]];
        case 0:
            if (!dest) {
                cimd2_add_error(resp, 601, "Destination address missing");
                break;
            }
            cancel_for(cc, dest, scts);
            break;
        default:
            cimd2_add_error(resp, 602, "Invalid mode");
            break;
    }
}

// The time stamp in the report serves as the message id, so it becomes the keyword under which the
// original message is looked up. Status, discharge time and error are filled in only if the peer
// sent them. Nothing is put on the response, so the peer gets a plain acknowledgement even if no
// message matches.
void handle_report(connectorchild_t *cc, cimd2_op_t *op) {
    dlrinfo_t *info = dlrinfo_create();
    if (op->field_statuscode >= 0) info->status = cimd2_statustoqrp(op->field_statuscode);
    if (op->field_dischargetime.len > 0) {
        DLOG_(cc, XLOG_DEBUG2, "%s: %s got dischargetime `%s'\n", __func__, ccname(cc),
              vbuf_tostring(&op->field_dischargetime));
        info->ddate = calc_parsetime(vbuf_tostring(&op->field_dischargetime), PROTOCOL_CIMD2);
    }
    if (op->field_statuserrorcode >= 0) {
        char b[16];
        snprintf(b, sizeof b, "%d", op->field_statuserrorcode);
        sset(&info->err, b);
    }
    vbuf_appendbuf(&info->keyword, &op->field_scts);
    // Copies are taken so that an absent address can be passed on as null and not as an empty
    // string.
    std::string source = op->field_origaddr.len > 0 ? vbuf_tostring(&op->field_origaddr)
                         : op->field_origaddr_alphanum.len > 0
                             ? vbuf_tostring(&op->field_origaddr_alphanum)
                             : "";
    std::string dest = vbuf_tostring(&op->field_destaddr);
    dlr_extract_and_send(cc, source.empty() ? nullptr : source.c_str(),
                         dest.empty() ? nullptr : dest.c_str(), info, nullptr);
}

void handle_enquire_resp(connectorchild_t *cc, cimd2_op_t *op) {
    DLOG_(cc, XLOG_DEBUG, "%s: %s enter for destaddr `%s' scts `%s', with errorcode %d\n", __func__,
          ccname(cc), vbuf_tostring(&op->field_destaddr), vbuf_tostring(&op->field_scts),
          op->field_errorcode);
    // A negative code means the peer sent no error field. The answer then goes to the log as one
    // line such as "destaddr:123 scts:456", with absent parts left out and the trailing blank
    // removed.
    if (op->field_errorcode < 0) {
        std::string text;
        auto part = [&text](const char *name, const vbuf_t *v) {
            if (v->len == 0) return;
            text += name;
            text += vbuf_tostring(v);
            text += ' ';
        };
        part("destaddr:", &op->field_destaddr);
        part("scts:", &op->field_scts);
        part("dischargetime:", &op->field_dischargetime);
        while (!text.empty() && text.back() == ' ') text.pop_back();
        connector_log(XLOG_INFO, CONNECTOR_EVENT_QUERY, cc,
                      logdata_create2(LOGDATA_FLAG_OK | LOGDATA_FLAG_QUERY, 0, text.c_str()));
    } else {
        connector_log(XLOG_INFO, CONNECTOR_EVENT_QUERY, cc,
                      logdata_create2(LOGDATA_FLAG_QUERY, op->field_errorcode,
                                      vbuf_tostring(&op->field_errortext)));
    }
}

// The reader's answer to a frame it could not take.
void answer_bad_frame(connectorthread_t *ct, cimd2_op_t *op, int rc) {
    connectorchild_t *cc = ct->cc;
    bool readable = op->header_ok != 0;
    if (op->header_ok == 1 && op->header.operation >= 50) {
        // Answering a response would start a ping-pong: it is logged and dropped.
        DLOG_(cc, XLOG_WARNING, "%s: %s dropping %s trn %d: %s\n", __func__, ccname(cc),
              cimd2_opname(op->header.operation), op->header.trn,
              rc == CIMD2_READ_BADCHECKSUM ? "bad checksum" : "malformed fields");
        return;
    }
    char area[256];
    cimd2_op_t resp;
    cimd2_op_init(&resp, area, sizeof area);
    // If the header could not be read there is no number to refer to, and the answer carries 0.
    resp.header.trn = readable ? op->header.trn : 0;
    // A bad checksum means damage on the line and gets a NACK; a frame that arrived whole but does
    // not parse gets a general error with either the format or the syntax code.
    if (rc == CIMD2_READ_BADCHECKSUM) {
        resp.header.operation = CIMD2_OP_NACK;
    } else {
        resp.header.operation = CIMD2_OP_GENERAL_ERROR_RESPONSE;
        resp.field_errorcode =
            op->frame_error == CIMD2_ERR_FORMAT ? CIMD2_ERR_FORMAT : CIMD2_ERR_SYNTAX;
    }
    cimd2_push_response(ct, &resp);
    cimd2_op_clear(&resp);
}

}  // namespace

extern "C" {

// Several states share a code: in process and relayed both leave as 1, so a relayed message comes
// back from cimd2_statustoqrp as in process. States without a code are sent as 0.
int cimd2_statusfromqrp(int status) {
    switch (status) {
        case QRP_STATUS_DELIVERED:
            return 4;
        case QRP_STATUS_INPROCESS:
            return 1;
        case QRP_STATUS_FAILED:
            return 3;
        case QRP_STATUS_DELETED:
            return 8;
        case QRP_STATUS_EXPIRED:
            return 2;
        case QRP_STATUS_CANCELED:
            return 9;
        case QRP_STATUS_RELAYED:
            return 1;
        default:
            return 0;
    }
}

// Codes 8 and 9 both become deleted. Codes not listed here, 0 among them, are taken as unknown and
// do not cause an error.
int cimd2_statustoqrp(int code) {
    switch (code) {
        case 1:
            return QRP_STATUS_INPROCESS;
        case 2:
            return QRP_STATUS_EXPIRED;
        case 3:
            return QRP_STATUS_FAILED;
        case 4:
            return QRP_STATUS_DELIVERED;
        case 7:
            return QRP_STATUS_CANCELED;
        case 8:
        case 9:
            return QRP_STATUS_DELETED;
        default:
            return QRP_STATUS_UNKNOWN;
    }
}

// The latest code replaces an earlier one, but the first text stays. cimd2_process relies on this
// when it puts the engine's reason in place before adding the generic message.
void cimd2_add_error(cimd2_op_t *op, int code, const char *text) {
    op->field_errorcode = code;
    if (op->field_errortext.len == 0 && text) vbuf_append(&op->field_errortext, text);
}

/* Writing ------------------------------------------------------------------------------------- */

int cimd2_push_op(connectorthread_t *ct, cimd2_build_func_t build, cimd2_build_arg_t *arg) {
    if (build) {
        int rc = build(ct, arg);
        if (rc != 0) return rc;
    }
    arg->op.header.trn = cc_trninc(ct->cc);
    qepdu_t *pdu = arg->qepdu;
    // The PDU now belongs to push_buf, which may free it at once; clearing the pointer keeps arg
    // from referring to it.
    arg->qepdu = nullptr;
    return push_encoded(ct, &arg->op, pdu);
}

// The caller must have set operation and transaction number: a response repeats the number of its
// request, so none is taken from the session's counter here.
int cimd2_push_response(connectorthread_t *ct, cimd2_op_t *resp) {
    return push_encoded(ct, resp, nullptr);
}

/* Slots --------------------------------------------------------------------------------------- */

int cimd2_op_login(connectorthread_t *ct, QE *) {
    DLOG_(ct->cc, XLOG_DEBUG, "%s: %s\n", __func__, ccname(ct->cc));
    return push_request(ct, CIMD2_OP_LOGIN, build_login, nullptr);
}

int cimd2_op_logout(connectorthread_t *ct) {
    DLOG_(ct->cc, XLOG_DEBUG, "%s: %s\n", __func__, ccname(ct->cc));
    int rc = push_request(ct, CIMD2_OP_LOGOUT, nullptr, nullptr);
    // Why the session is logged out (idle timeout, a close asked for, an expired request).
    const char *why = __atomic_load_n(&ct->cc->endreason, __ATOMIC_ACQUIRE);
    connector_log(XLOG_INFO, CONNECTOR_EVENT_LOGOUT, ct->cc,
                  logdata_create2(LOGDATA_FLAG_OK, rc, why ? why : "logout"));
    return rc;
}

int cimd2_op_keepalive(connectorthread_t *ct) {
    DLOG_(ct->cc, XLOG_DEBUG, "%s: %s\n", __func__, ccname(ct->cc));
    return push_request(ct, CIMD2_OP_ALIVE, nullptr, nullptr);
}

void cimd2_op_pollreceive(connectorthread_t *ct, void *) {
    DLOG_(ct->cc, XLOG_DEBUG, "%s: %s\n", __func__, ccname(ct->cc));
    push_request(ct, CIMD2_OP_DELIVERY_REQUEST, build_poll, nullptr);
}

// The order of the tests matters. Queries and deletes come first, since they say what to do with a
// message and apply whatever the connector's direction. Reports come next, and only a plain
// message depends on whether we act as the SMSC (DELIVER) or as the client (SUBMIT). An entry
// without its own operation code uses the connector's.
int cimd2_select_send_op(connectorthread_t *ct, qepdu_t *pdu) {
    connector_t *c = ct->cc->connector;
    QE *qe = pdu->qe;
    int smscop = qe_option_getint(qe, QRP_KEY_SMSCOP, c->smscop);
    int msgtype = qe_option_getint(qe, QRP_KEY_MSGTYPE, 1);
    if (smscop == SMSCOP_QUERY || msgtype == MSGTYPE_QUERY) return CIMD2_OP_ENQUIRE_MESSAGE_STATUS;
    if (smscop == SMSCOP_DELETE) return CIMD2_OP_CANCEL_MESSAGE;
    if (msgtype == MSGTYPE_DLR) return CIMD2_OP_DELIVER_STATUS_REPORT;
    if (c->type == CONNECTOR_TYPE_INCOMING) return CIMD2_OP_DELIVER_MESSAGE;
    return CIMD2_OP_SUBMIT_MESSAGE;
}

int cimd2_send(connectorthread_t *ct, qepdu_t *pdu) {
    DLOG_(ct->cc, XLOG_DEBUG, "%s: %s\n", __func__, ccname(ct->cc));
    int no = cimd2_select_send_op(ct, pdu);
    cimd2_build_func_t build = build_submit;
    switch (no) {
        case CIMD2_OP_ENQUIRE_MESSAGE_STATUS:
            build = build_enquire;
            break;
        case CIMD2_OP_CANCEL_MESSAGE:
            build = build_cancel;
            break;
        case CIMD2_OP_DELIVER_STATUS_REPORT:
            build = build_report;
            break;
        case CIMD2_OP_DELIVER_MESSAGE:
            build = build_deliver;
            break;
        default:
            break;
    }
    return push_request(ct, no, build, pdu);
}

/* Receiving ------------------------------------------------------------------------------------ */

int cimd2_process(connectorthread_t *ct, cimd2_op_t *op, vbuf_t *id) {
    connectorchild_t *cc = ct->cc;
    connector_t *c = cc->connector;
    int no = op->header.operation;
    // Only a request is answered: a response from the peer needs no record of ours, and the
    // outgoing path, which reads one response per message, is spared making and clearing one.
    bool request = no < 50;
    char rarea[1024];
    cimd2_op_t resp;
    if (request)
        cimd2_op_init(&resp, rarea, sizeof rarea);
    else
        memset(&resp, 0, sizeof resp);
    QE *qe = nullptr;
    ct_update(ct);
    DLOG_(cc, XLOG_DEBUG, "%s: %s op %d (%s)\n", __func__, ccname(cc), no, cimd2_opname(no));
    cimd2_pdudump(cc, op, 1);
    csm_event_t event = CSM_EVENT_NONE;
    int eventarg = 0;
    bool login_ok = false;
    switch (no) {
        case CIMD2_OP_LOGIN: {
            // Missing credentials are passed as null, so accessuser_login can tell them from a
            // value.
            const char *user =
                op->field_useridentity.len ? vbuf_tostring(&op->field_useridentity) : nullptr;
            const char *pw = op->field_password.len ? vbuf_tostring(&op->field_password) : nullptr;
            if (accessuser_login(cc, user, pw) == ACCESS_OK) {
                cc_setstate(cc, ZOTTHREADSTATE_BOUND);
                cc_setbindtype(cc, BINDTYPE_TRX);
                event = CSM_EVENT_GOT_BIND_REQUEST;
                login_ok = true;
            } else {
                cimd2_add_error(&resp, 100, "Invalid login");
            }
            break;
        }
        case CIMD2_OP_LOGOUT:
            connector_log(XLOG_INFO, CONNECTOR_EVENT_LOGOUT, cc,
                          logdata_create2(LOGDATA_FLAG_OK, 0, "by the peer"));
            event = CSM_EVENT_GOT_UNBIND_REQUEST;
            break;
        case CIMD2_OP_SUBMIT_MESSAGE:
        case CIMD2_OP_DELIVER_MESSAGE:
            // A session that is not logged in and one whose mode excludes incoming messages get
            // the same error. Credits are checked only after that, before any entry is created.
            if (!bound(cc) || c->mode == 1)
                cimd2_add_error(&resp, 1, "Bound as TX, won't accept incoming messages.");
            else if (cc_check_credits(cc) != 0)
                cimd2_add_error(&resp, 9, "Not enough credits");
            else
                handle_submit(ct, op, &resp, &qe, no == CIMD2_OP_DELIVER_MESSAGE);
            break;
        case CIMD2_OP_ENQUIRE_MESSAGE_STATUS:
            handle_enquire(cc, op, &resp);
            break;
        case CIMD2_OP_DELIVERY_REQUEST:
            handle_delivery_request(cc, op, &resp);
            break;
        case CIMD2_OP_CANCEL_MESSAGE:
            handle_cancel(ct, op, &resp);
            break;
        case CIMD2_OP_DELIVER_STATUS_REPORT:
            handle_report(cc, op);
            break;
        case CIMD2_OP_LOGIN_RESP:
            // A login response on a connection where the peer is the client makes no sense. It is
            // reported as a connect error, and the early return skips both the pending-request
            // handling and the state machine; resp holds nothing to clear, because this is a
            // response.
            if (is_incoming(cc)) {
                DLOG_(cc, XLOG_WARNING, "%s: %s Invalid bind response from IP %s.\n", __func__,
                      ccname(cc), cc->remoteip ? cc->remoteip : "");
                connector_connect_error(cc, nullptr, CONNECTOR_EVENT_LOGIN, 0, 1);
                return 0;
            }
            // Both a missing error field and an explicit 0 count as success. eventarg carries the
            // result to the state machine, 0 for a successful login.
            if (op->field_errorcode <= 0) {
                cc_setstate(cc, ZOTTHREADSTATE_BOUND);
                cc->failedconnects = 0;
                connector_log(XLOG_INFO, CONNECTOR_EVENT_LOGIN, cc,
                              logdata_create1(LOGDATA_FLAG_OK, 0));
                eventarg = 0;
            } else {
                connector_connect_error(cc, nullptr, CONNECTOR_EVENT_LOGIN, 0, op->field_errorcode);
                eventarg = op->field_errorcode;
            }
            event = CSM_EVENT_GOT_BIND_RESPONSE;
            break;
        case CIMD2_OP_LOGOUT_RESP:
            // The peer has confirmed the logout: the reader goes idle, the session falls back from
            // bound to connected, and the abort flag is set.
            cc_setreaderstate(cc, ZOTTHREADSTATE_IDLE);
            cc_setstate(cc, ZOTTHREADSTATE_CONNECTED);
            cc_setflags(cc, CC_FLAG_ABORT);
            event = CSM_EVENT_GOT_UNBIND_RESPONSE;
            break;
        case CIMD2_OP_ENQUIRE_MESSAGE_STATUS_RESP:
            handle_enquire_resp(cc, op);
            break;
        default:
            break;
    }

    if (qe) {
        qeid_t qid;
        qid.i = 0;
        qid.s[0] = 0;
        vbuf_t refusal;
        vbuf_init0(&refusal);
        // The response waits for the engine's verdict, so a client gets a positive answer only for
        // a message that was taken. The entry is not touched again after this call.
        int rc = connector_handle_received(cc, qe, &qid, &refusal);
        if (rc != 0) {
            // The engine's own reason, when it gave one, goes before the generic text.
            if (resp.field_errortext.len == 0 && refusal.len > 0)
                vbuf_appendbuf(&resp.field_errortext, &refusal);
            cimd2_add_error(&resp, 9, "Message rejected.");
        } else {
            if (id) {
                vbuf_init(id);
                vbuf_append(id, qid.s);
            }
        }
        vbuf_freeptr(&refusal);
    }

    // The stamp may already be on the response when the refusal comes late, from the header check,
    // the plugin or the engine.
    if ((no == CIMD2_OP_SUBMIT_MESSAGE || no == CIMD2_OP_DELIVER_MESSAGE) &&
        resp.field_errorcode >= 0) {
        // A refused message has no id: the client must not take the time stamp for one.
        vbuf_init(&resp.field_scts);
        vbuf_init(&resp.field_destaddr);
    }
    int ret = 0;
    if (request) {
        // A response code is the request code plus 50, so operation 3 is answered as 53; the
        // branch below subtracts 50 to get back to the request.
        resp.header.operation = cimd2_op_no_t(no + 50);
        resp.header.trn = op->header.trn;
        ret = cimd2_push_response(ct, &resp);
    } else {
        int status = op->field_errorcode > 0 ? op->field_errorcode : 0;
        // NACK and GENERAL_ERROR_RESPONSE refuse the request they name, with or without a code.
        if ((no == CIMD2_OP_NACK || no == CIMD2_OP_GENERAL_ERROR_RESPONSE) && status == 0)
            status = no;
        const char *scts = op->field_scts.len ? vbuf_tostring(&op->field_scts) : nullptr;
        const char *etext = op->field_errortext.len ? vbuf_tostring(&op->field_errortext) : nullptr;
        connector_handle_response(ct, op->header.trn, (unsigned long)(no - 50), status, scts,
                                  status, etext, no == CIMD2_OP_LOGOUT_RESP);
    }
    // Events follow the response, so the state machine does not move on before the answer is
    // queued. eventarg is a local variable: its address is valid only during this call.
    if (event != CSM_EVENT_NONE)
        send_event(cc, event, event == CSM_EVENT_GOT_BIND_RESPONSE ? &eventarg : nullptr);
    if (login_ok) send_event(cc, CSM_EVENT_BIND_RESPONSE_SENT, nullptr);
    if (no == CIMD2_OP_LOGOUT) {
        // A LOGOUT numbered 0 is an unbind all the same: the mark must not read as "none".
        __atomic_store_n(&cc->unbindreceived, op->header.trn != 0 ? op->header.trn : -1,
                         __ATOMIC_RELEASE);
    }
    if (request) cimd2_op_clear(&resp);
    return ret;
}

// Reads and handles one operation. A malformed frame or bad checksum is answered and returns -1;
// other read results are passed on unchanged without an answer. The operation is cleared on each
// way out.
int cimd2_readop(connectorthread_t *ct, deadline_t *deadline) {
    connectorchild_t *cc = ct->cc;
    char area[4096];
    cimd2_op_t op;
    cimd2_op_init(&op, area, sizeof area);
    int rc = cimd2_read_operation(cc, &op, deadline);
    DLOG_(cc, XLOG_DEBUG, "%s: %s read_operation returned %d\n", __func__, ccname(cc), rc);
    if (rc == CIMD2_READ_MALFORMED || rc == CIMD2_READ_BADCHECKSUM) {
        answer_bad_frame(ct, &op, rc);
        cimd2_op_clear(&op);
        return -1;
    }
    if (rc != 0) {
        cimd2_op_clear(&op);
        return rc;
    }
    profiling_t prof;
    profiling_init(&prof);
    profiling_start(&prof);
    vbuf_t id;
    vbuf_init0(&id);
    rc = cimd2_process(ct, &op, &id);
    if (profiling_on()) {
        vbuf_t what;
        vbuf_init0(&what);
        vbuf_append(&what, "operation ");
        vbuf_append(&what, cimd2_opname(op.header.operation));
        // For a login the profile names the user identity only; the password is left out.
        if (op.header.operation == CIMD2_OP_LOGIN) {
            vbuf_append(&what, " for ");
            vbuf_appendbuf(&what, &op.field_useridentity);
        }
        profiling_complete_op(&prof, &what, ccname(cc), &id, 1);
        vbuf_freeptr(&what);
    }
    vbuf_freeptr(&id);
    profiling_release(&prof);
    cimd2_op_clear(&op);
    return rc;
}

// Connects the generic session code to this protocol. The slots are plain function pointers on the
// connector, so they have to be set before a session on it logs in, reads or sends.
void cimd2_func_setup(connector_t *connector) {
    connector->func_keepalive = cimd2_op_keepalive;
    connector->func_login = cimd2_op_login;
    connector->func_logout = cimd2_op_logout;
    connector->func_pollreceive = cimd2_op_pollreceive;
    connector->func_readoperation = cimd2_readop;
    connector->func_send = cimd2_send;
}

}  // extern "C"
