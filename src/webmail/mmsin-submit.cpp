// Queueing a decoded MMS for its recipients (one entry each, or one entry for all when the
// connector allows it), PAP result notifications handed to the report store, and the PDU
// log record of an incoming request.
#include <inttypes.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>

#include <string>

#include "connectors/connector-address.h"
#include "connectors/connector-intake.h"
#include "connectors/connector-log.h"
#include "connectors/connector-logline.h"
#include "connectors/connector-pacing.h"
#include "connectors/connector-route.h"
#include "connectors/connector.h"
#include "connectors/qeutil.h"
#include "foundation/log.h"
#include "foundation/string.h"
#include "messages/dlr.h"
#include "messages/keyword.h"
#include "services/access.h"
#include "services/plugin.h"
#include "webmail/mm7docs.h"
#include "webmail/mmsin.h"

namespace {

// One recipient of a submission.
struct address_t {
    int msgtype = -1; /* 9 for a WAP push recipient */
    int addrtype = -1;
    std::string orig;      /* as the request named it */
    std::string formatted; /* after the connector's destination rules */
};

void address_free(void *p) {
    delete static_cast<address_t *>(p);
}

// Turns one recipient string into an address_t on st->dests. A refused one is not added but clears
// allok, and mms_submit then queues nothing, even for recipients that passed.
void mms_fixdestaddr(const char *text, ccqe_t *st) {
    auto *a = new address_t;
    a->orig = text ? text : "";
    const char *p = a->orig.c_str();
    if (strncasecmp(p, "wappush=", 8) == 0) {
        a->msgtype = 9;
        p += 8;
    }
    // A PAP address names the push gateway after the type ("4690/TYPE=PLMN@ppg.example"):
    // the recipient ends before it.
    std::string bare = p;
    size_t type = bare.find("/TYPE=");
    if (type == std::string::npos) type = bare.find("/type=");
    if (type != std::string::npos && bare.find('@', type) != std::string::npos)
        bare.resize(bare.find('@', type));
    p = bare.c_str();
    int len = 0;
    mms_getaddrtype(p, &a->addrtype, &len);
    vbuf_t dest;
    vbuf_init0(&dest);
    // Only the first len bytes, as counted by mms_getaddrtype, go on to the destination rules;
    // orig keeps the full text for QRP_KEY_MMSDESTADDR.
    vbuf_append2(&dest, p, len);
    int r = connector_formatdest(st->cc, &dest, a->msgtype == 9 ? 9 : 7);
    a->formatted = vbuf_tostring(&dest);
    vbuf_freeptr(&dest);
    if (r != 0) {
        CLOG(st->cc, XLOG_INFO, "%s: %s recipient %s refused\n", __func__, ccname(st->cc),
             a->orig.c_str());
        st->allok = 0;
        delete a;
        return;
    }
    pbuf_append(st->dests, a);
}

// The entry for the recipient: the decoded one for the last, a copy for every other.
QE *entry_for_recipient(ccqe_t *st) {
    // destno counts the recipients still to be served. With three of them it goes 3, 2, 1, 0: two
    // duplicates, then the decoded entry itself. The original has to go last, because nothing is
    // left to copy once it is handed over. Clearing st->qe keeps mms_submit from freeing an entry
    // it no longer owns.
    st->destno--;
    if (st->destno > 0) return qe_duplicate(st->qe);
    QE *qe = st->qe;
    st->qe = nullptr;
    return qe;
}

// The before-receive plugins: 0 when none refused; a refused entry is freed.
int before_receive(connectorchild_t *cc, QE *qe) {
    pluginresponse_t *response = nullptr;
    int r = connector_plugin(cc, 1, qe, &response);
    // The response is released whatever the verdict. On a refusal the entry is gone when this
    // returns, so a caller must not touch it again and must clear allok itself.
    if (response) pluginresponse_free(response);
    if (r == 0) return 0;
    CLOG(cc, XLOG_INFO, "%s: %s a plugin refused the message\n", __func__, ccname(cc));
    qe_free(qe);
    return -1;
}

// The sender and the recipient's formatted address on the entry; false (the entry freed and
// the request marked not all queued) when the connector refuses them.
bool set_addresses(ccqe_t *st, QE *qe, const address_t *a) {
    vbuf_t src, dst;
    vbuf_init0(&src);
    vbuf_init0(&dst);
    vbuf_appendbuf(&src, &st->sourceaddr);
    vbuf_append(&dst, a->formatted.c_str());
    int r = connector_setformattedaddresses(st->cc, qe, &src, &dst);
    vbuf_freeptr(&src);
    vbuf_freeptr(&dst);
    if (r == 0) return true;
    qe_free(qe);
    st->allok = 0;
    return false;
}

// Queues one recipient's entry or, for a result notification, sends a report instead. A failure
// clears allok without stopping the loop in mms_submit, so later recipients still get their turn.
void mms_submitone(address_t *a, ccqe_t *st) {
    connectorchild_t *cc = st->cc;
    throttle_control_cc(cc);
    QE *qe = entry_for_recipient(st);
    if (!qe) {
        st->allok = 0;
        return;
    }
    CLOG(cc, XLOG_DEBUG, "%s: %s Inserting qe with address %s and type %d\n", __func__, ccname(cc),
         a->formatted.c_str(), a->addrtype);
    if (!set_addresses(st, qe, a)) return;
    if (before_receive(cc, qe) != 0) {
        st->allok = 0;
        return;
    }
    qe_option_replace(qe, QRP_KEY_MMSDESTADDR, a->orig.c_str());
    if (a->addrtype > 0) qe_option_replaceint(qe, QRP_KEY_DESTADDRTYPE, a->addrtype);
    // A push gateway names the recipient of a result notification as the push did
    // ("WAPPUSH=..."): the notification stays a report rather than becoming a new push.
    int type = qe_option_getint(qe, QRP_KEY_MSGTYPE, 1);
    // An entry of type 1 for a "WAPPUSH=" recipient becomes type 9 here, while one that
    // submit_report marked DLR_MSGTYPE_DLR keeps its type and takes the branch below.
    if (a->msgtype > 0 && type != DLR_MSGTYPE_DLR) {
        qe_option_replaceint(qe, QRP_KEY_MSGTYPE, a->msgtype);
        type = a->msgtype;
    }
    CLOG(cc, XLOG_DEBUG2, "%s: %s Message has type %d\n", __func__, ccname(cc), type);
    qeid_t id{};
    if (type == DLR_MSGTYPE_DLR) {
        dlrinfo_t *info = dlrinfo_create();
        // The status and the push id come from the decoded message, so it has to outlive this
        // step; submit_report destroys it only after mms_submit has returned.
        info->status = st->mms ? st->mms->status : 0;
        if (st->mms && st->mms->pushid) vbuf_append(&info->keyword, st->mms->pushid);
        dlr_extract_and_send(cc, vbuf_tostring(&st->sourceaddr), a->formatted.c_str(), info, &id);
        qe_free(qe);
        st->queued++;
    } else {
        vbuf_t reason;
        vbuf_init0(&reason);
        // The entry is given away here: it is neither freed nor read afterwards, whether the
        // connector accepts it or not.
        int r = connector_handle_received(cc, qe, &id, &reason);
        if (r == 0) {
            st->queued++;
        } else {
            CLOG(cc, XLOG_INFO, "%s: %s entry for %s refused (%d %s)\n", __func__, ccname(cc),
                 a->formatted.c_str(), r, vbuf_tostring(&reason));
            st->allok = 0;
        }
        vbuf_freeptr(&reason);
    }
    CLOG(cc, XLOG_DEBUG, "%s: %s exit\n", __func__, ccname(cc));
}

// One entry carries the whole list: the first recipient is its destination and the others are
// extra addresses on it. It adds 1 to queued however many recipients there are, and a refusal hits
// them together.
void mms_submit_multi(ccqe_t *st) {
    connectorchild_t *cc = st->cc;
    throttle_control_cc(cc);
    QE *qe = st->qe;
    st->qe = nullptr;
    auto *first = static_cast<address_t *>(pbuf_getat(st->dests, 0));
    if (!set_addresses(st, qe, first)) return;
    qe_option_replace(qe, QRP_KEY_MMSDESTADDR, first->orig.c_str());
    // Starts at 1 because recipient 0 is already the destination. Adding rather than replacing
    // keeps one option per recipient, and it is done before the plugins run so that they get the
    // complete entry.
    for (int i = 1; i < pbuf_size(st->dests); i++)
        qe_option_add(qe, QRP_KEY_EXTRA_DESTADDR,
                      static_cast<address_t *>(pbuf_getat(st->dests, i))->formatted.c_str());
    if (before_receive(cc, qe) != 0) {
        st->allok = 0;
        return;
    }
    qeid_t id{};
    if (connector_handle_received(cc, qe, &id, nullptr) == 0)
        st->queued++;
    else
        st->allok = 0;
}

void append_sep(vbuf_t *vbuf) {
    if (vbuf->len > 0) vbuf_appendbyte(vbuf, ' ');
}

}  // namespace

extern "C" {

// Takes over qe in every case, and the caller must not use it afterwards. Returns 0 only when
// nothing was refused; on -1, queued tells a partial success from none. With three recipients and
// one refused by connector_handle_received, the result is -1 with queued at 2.
int mms_submit(connectorchild_t *cc, QE *qe, mms_t *mms, const char *sourceaddr, int *queued) {
    ccqe_t st{};
    st.cc = cc;
    st.qe = qe;
    st.mms = mms;
    st.allok = 1;
    st.dests = pbuf_create(4, 4, address_free);
    vbuf_init0(&st.sourceaddr);
    if (sourceaddr) vbuf_append(&st.sourceaddr, sourceaddr);
    CLOG(cc, XLOG_DEBUG, "%s: %s enter from `%s'\n", __func__, ccname(cc),
         sourceaddr ? sourceaddr : "");
    // The order matters: the first address found is the main destination of a shared entry. Any of
    // the three lists may be null.
    for (pbuf_t *list : {mms->to, mms->cc, mms->bcc})
        for (int i = 0; list && i < pbuf_size(list); i++)
            mms_fixdestaddr(static_cast<const char *>(pbuf_getat(list, i)), &st);
    int n = pbuf_size(st.dests);
    if (n == 0) st.allok = 0;
    connector_t *c = cc ? cc->connector : nullptr;
    // Addresses, queue size and credit for n messages are checked before anything is queued, so a
    // failure here leaves no recipient served.
    if (st.allok) {
        if (connectors_totalqueuesizeexceeded(c, nullptr)) {
            st.allok = 0;
        } else if (access_checkcredit_for_pdus(cc, n, nullptr) != 0) {
            st.allok = 0;
        } else if (n > 1 && (connector_getflags(c, CONNECTOR_FLAGS3) &
                             CONNECTOR_FLAG3_ALLOW_MULTIPLE_RECIPIENTS)) {
            mms_submit_multi(&st);
        } else {
            st.destno = n;
            for (int i = 0; i < n; i++)
                mms_submitone(static_cast<address_t *>(pbuf_getat(st.dests, i)), &st);
        }
    }
    if (st.qe) qe_free(st.qe);  // nobody took it
    CLOG(cc, XLOG_DEBUG2, "%s: %s exit, allok=%s\n", __func__, ccname(cc), st.allok ? "yes" : "no");
    pbuf_free(st.dests);
    vbuf_freeptr(&st.sourceaddr);
    if (queued) *queued = st.queued;
    return st.allok ? 0 : -1;
}

void mms_appendattrib(vbuf_t *vbuf, const char *name, const char *value) {
    if (!value) return;
    append_sep(vbuf);
    vbuf_append(vbuf, name);
    vbuf_appendbyte(vbuf, ':');
    vbuf_append(vbuf, value);
}

// Takes -1 as absent. Values below 10 print in decimal and others in hexadecimal: 7 under DLR
// gives "DLR:7" and 132 under TYPE gives "TYPE:0x84".
void mms_appendattrib_int(vbuf_t *vbuf, const char *name, int64_t value) {
    if (value == -1) return;
    append_sep(vbuf);
    char text[40];
    snprintf(text, sizeof text, value < 10 ? "%s:%" PRId64 : "%s:0x%" PRIx64, name, value);
    vbuf_append(vbuf, text);
}

void mms_pdudump(connectorchild_t *cc, mms_t *mms) {
    int want = cc ? connector_logpdu(cc) : 0;
    if (!want || !mms) return;
    connector_t *c = cc->connector;
    vbuf_t rec;
    vbuf_init3(&rec, 4096, 4096);
    mms_appendattrib_int(&rec, "TYPE", mms->messagetype);
    mms_appendattrib(&rec, "PUSHID", mms->pushid);
    mms_appendattrib(&rec, "TRANSACTIONID", mms->transactionid);
    if (c->protocol == PROTOCOL_PAP || c->protocol == PROTOCOL_CMGPAP) {
        char v[40];
        snprintf(v, sizeof v, " PAPVERSION:%d.%d", mms->papmajor, mms->papminor);
        vbuf_append(&rec, v);
    }
    mms_appendattrib(&rec, "FROM", mms->from);
    mms_appendattrib(&rec, "CONTENT-LOCATION", mms->contentlocation);
    mms_appendattrib(&rec, "MESSAGEID", mms->messageid);
    mms_appendattrib(&rec, "EXPIRYDATE", mms->expirydate);
    mms_appendattrib_int(&rec, "DLR", mms->dlr);
    // The test for -1 comes before the cast, which would turn it into 4294967295 and have it
    // logged. The cast keeps a value with its top bit set from being sign-extended to 64 bits.
    mms_appendattrib_int(&rec, "DATE", mms->date == -1 ? -1 : int64_t(uint32_t(mms->date)));
    mms_appendattrib_int(&rec, "MESSAGE-CLASS", mms->messageclass);
    mms_appendattrib_int(&rec, "MESSAGE-SIZE",
                         mms->messagesize == -1 ? -1 : int64_t(uint32_t(mms->messagesize)));
    mms_appendattrib_int(&rec, "MESSAGE-TYPE", mms->messagetype);
    mms_appendattrib_int(&rec, "MMS-VERSION", mms->mmsversion);
    mms_appendattrib_int(&rec, "PRIORITY", mms->priority);
    mms_appendattrib_int(&rec, "READ-REPLY", mms->readreply);
    mms_appendattrib_int(&rec, "REPORT-ALLOWED", mms->reportallowed);
    mms_appendattrib_int(&rec, "RESP-STATUS", mms->respstatus);
    mms_appendattrib_int(&rec, "SENDER-VISIBILITY", mms->sendervisibility);
    mms_appendattrib_int(&rec, "STATUS", mms->status);
    if (mms->qe) mms_pdudump_oh(cc, &mms->qe->oh, &rec);
    // The two lowest bits of want are independent: 1 sends the record to the log, 2 to the
    // database, and 3 does both.
    if (want & 1)
        xlog_cb2(connectorchild_logcheck, cc, c->name, XLOG_FAC_PDU | XLOG_INFO, "%s Read %s\n",
                 ccname(cc), vbuf_tostring(&rec));
    if (want & 2) connector_logpdu_db(cc, 1, -1, -1, "", vbuf_tostring(&rec));
    vbuf_freeptr(&rec);
}

}  // extern "C"
