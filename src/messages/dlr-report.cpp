// Incoming reports and report messages: how a report finds its record (by the SMSC's id, or
// by its addresses), the entry a matched report (or a report the system makes itself)
// becomes, filled from its record and routed back to where the message came from, and the
// record kept or removed after it.
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "connectors/connector-window.h"
#include "connectors/connector.h"
#include "connectors/proxy.h"
#include "connectors/qeutil.h"
#include "connectors/routelog.h"
#include "foundation/lock.h"
#include "foundation/log.h"
#include "foundation/memory.h"
#include "foundation/periodic.h"
#include "foundation/util.h"
#include "messages/dlr-log.h"
#include "messages/dlr.h"
#include "messages/dlr-unmatched.h"
#include "messages/keyword.h"
#include "messages/queue.h"
#include "stores/failedaddr.h"
#include "stores/kwstore.h"
#include "webmail/hlrlookup.h"

/* ---- matching an incoming report to its record ---- */

namespace {

// The whole text as a decimal number when it is entirely decimal (an optional sign first);
// 0 when it is not, or its value is 0 or out of the 64-bit range.
int64_t decimal_value(const char *s) {
    if (!nonempty(s)) return 0;
    const char *p = s;
    if (*p == '+' || *p == '-') p++;
    if (!*p) return 0;
    for (const char *q = p; *q; q++)
        if (*q < '0' || *q > '9') return 0;
    errno = 0;
    char *end = nullptr;
    long long v = strtoll(s, &end, 10);
    if (errno == ERANGE || (end && *end)) return 0;
    if (v == INT64_MIN || v == INT64_MAX) return 0;
    return v;
}

}  // namespace

extern "C" {

int dlr_matchend(const char *a, const char *b) {
    if (!a || !b) return 0;
    int la = static_cast<int>(strlen(a)), lb = static_cast<int>(strlen(b));
    int m = la < lb ? la : lb;
    int n = 0;
    while (n < m && a[la - 1 - n] == b[lb - 1 - n]) n++;
    return n;
}

int dlr_isnode(dlr_t *r, dlrfindarg_t *arg) {
    if (arg->perfect || r->busy > 0 || (r->flags & DLR_FLAG_FREEIT)) return 0;
    if (!r->id) {
        if (!arg->id0) arg->id0 = r;
        return 0;
    }
    if (!arg->keyword || !r->keyword) return 0;
    if (r->keyword_without_0 && strcmp(r->keyword_without_0, arg->keyword) != 0) {
        if (arg->keywordint == 0) return 0;
        int64_t v = decimal_value(r->keyword_without_0);
        if (v == 0 || v != arg->keywordint) return 0;
    }
    if (arg->minmatchlengthdest < 0 && arg->minmatchlengthsource < 0) return 1;
    if (!arg->destaddr || !r->destaddr) return 0;
    if (strcmp(arg->destaddr, r->destaddr) == 0) return 1;
    int n = dlr_matchend(r->destaddr, arg->destaddr);
    DLOG(XLOG_DEBUG2, "%s: %d chars matched, minmatch is %d\n", __func__, n,
         arg->minmatchlengthdest);
    if (n > arg->minmatchlengthdest) {
        arg->minmatchlengthdest = n;
        arg->best = r;
    }
    return 0;
}

int dlr_isnode_nokeyword(dlr_t *r, dlrfindarg_t *arg) {
    DLOG(XLOG_DEBUG2, "%s: sourceaddr=%s destaddr=%s dlr:id=%s sourceaddr=%s destaddr=%s\n",
         __func__, arg->sourceaddr ? arg->sourceaddr : "null",
         arg->destaddr ? arg->destaddr : "null", r->id ? r->id : "null",
         r->sourceaddr ? r->sourceaddr : "null", r->destaddr ? r->destaddr : "null");
    if (arg->perfect || r->busy > 0 || (r->flags & DLR_FLAG_FREEIT)) return 0;
    if (!r->id) {
        if (!arg->id0) arg->id0 = r;
        return 0;
    }
    if (arg->minmatchlengthdest >= 0 && (!arg->destaddr || !r->destaddr)) return 0;
    if (arg->minmatchlengthsource >= 0 && (!arg->sourceaddr || !r->sourceaddr)) return 0;
    bool srceq = arg->sourceaddr && r->sourceaddr && strcmp(arg->sourceaddr, r->sourceaddr) == 0;
    bool dsteq = arg->destaddr && r->destaddr && strcmp(arg->destaddr, r->destaddr) == 0;
    if (srceq && dsteq) return 1;
    int s = dlr_matchend(r->sourceaddr, arg->sourceaddr);
    int d = dlr_matchend(r->destaddr, arg->destaddr);
    DLOG(XLOG_DEBUG2, "%s: at %d, sourcelen %d destlen %d\n", __func__, 0, s, d);
    if ((s > arg->minmatchlengthsource && d >= arg->minmatchlengthdest) ||
        (s >= arg->minmatchlengthsource && d > arg->minmatchlengthdest)) {
        arg->minmatchlengthsource = s;
        arg->minmatchlengthdest = d;
        arg->best = r;
    }
    return 0;
}

dlr_t *dlr_extract(connectorchild_t *cc, const char *keyword, dlrinfo_t *info) {
    dlrfindarg_t arg = {};
    arg.info = info;
    arg.cc = cc;
    arg.func = dlr_isnode;
    arg.certain = 1;
    arg.sourceaddr = info ? vbuf_tostring(&info->sourceaddr) : nullptr;
    arg.destaddr = info ? vbuf_tostring(&info->destaddr) : nullptr;
    connector_t *conn = cc ? cc->connector : nullptr;
    int minmatch = conn ? conn->dlrminmatchlength : 0;
    arg.minmatchlengthdest = arg.minmatchlengthsource = minmatch - 1;
    DLOG(XLOG_DEBUG, "%s: %s sourceaddr=%s destaddr=%s keyword=%s\n", __func__, ccname(cc),
         nn(arg.sourceaddr), nn(arg.destaddr), nn(keyword));
    if (nonempty(keyword)) {
        const char *p = keyword;
        while (*p == '0') p++;
        if (!*p) return nullptr;
        arg.keyword = p;
        int64_t v = decimal_value(keyword);
        arg.keywordint = (v >= 1 && v <= INT64_MAX - 1) ? v : 0;
    }
    if (connector_getflags(conn, CONNECTOR_FLAGS1) & CONNECTOR_FLAG_DLRIGNOREKEYWORD) {
        arg.func = dlr_isnode_nokeyword;
        arg.keyword = nullptr;
        arg.keywordint = 0;
    } else if (!arg.keyword) {
        return nullptr;
    }
    return dlr_findbykeyword(&arg);
}

}  // extern "C"

// The protocol error-code map of a connector (declared here: the map type's header and the
// engine's header name its structure differently).
extern "C" int map_get(map_t *map, int key, int defval);

namespace {

void opt_str(QE *qe, int key, const char *v) {
    if (nonempty(v)) qe_option_add(qe, key, v);
}

void copy_live_option(qrp_option_t *o, void *argp) {
    QE *qe = static_cast<QE *>(argp);
    if (o->key > 0 && !qrp_option_isdeleted(o)) qe_option_replace0(qe, qrp_option_dup(o));
}

void replace_nonempty(QE *qe, int key, const vbuf_t *v) {
    if (v && vbuf_length(v) > 0) qe_option_replace_vbuf(qe, key, v);
}

void fill_report(connectorchild_t *cc, QE *qe, dlr_t *dlr, const char *sourceaddr,
                 dlrinfo_t *info) {
    (void)cc;
    if (dlr) {
        if (dlr->sourceaddrin && vbuf_length(dlr->sourceaddrin->address) > 0)
            typed_address_set_qe(dlr->sourceaddrin, qe, QRP_KEY_SOURCEADDR);
        else
            opt_str(qe, QRP_KEY_SOURCEADDR, dlr->sourceaddr);
        opt_str(qe, QRP_KEY_XUSERNAME, dlr->xusername);
        opt_str(qe, QRP_KEY_PLUGINARG, dlr->pluginarg);
        opt_str(qe, QRP_KEY_MESSAGEIDIN, dlr->keywordin);
        opt_str(qe, QRP_KEY_DLRADDRESS, dlr->dlraddress);
        opt_str(qe, QRP_KEY_DLRPID, dlr->dlrpid);
        if (dlr->submitted > 0) qe_option_addtime(qe, QRP_KEY_SUBMITTS, dlr->submitted);
        if (dlr->donets > 0) qe_option_addtime(qe, QRP_KEY_DONETS, dlr->donets);
        for (int i = 0; i < qrp_oh_noptions(&dlr->options); i++) {
            auto *o = static_cast<qrp_option_t *>(pbuf_getat(&dlr->options.options, i));
            if (o) copy_live_option(o, qe);
        }
        opt_str(qe, QRP_KEY_REMOTEIP_OUT, dlr->remoteip);
    } else {
        opt_str(qe, QRP_KEY_SOURCEADDR, sourceaddr);
    }
    if (info) {
        replace_nonempty(qe, QRP_KEY_IMSI, &info->imsi);
        replace_nonempty(qe, QRP_KEY_MCC, &info->mcc);
        replace_nonempty(qe, QRP_KEY_MNC, &info->mnc);
        replace_nonempty(qe, QRP_KEY_MSC, &info->msc);
        if (vbuf_length(&info->err) > 0) qe_option_addvbuf(qe, QRP_KEY_REASONTEXT, &info->err);
        if (info->mess) qe_option_add2(qe, QRP_KEY_MESSAGE, info->mess, info->messlen);
        if (info->bufferedstatus > 0)
            qe_option_addint(qe, QRP_KEY_BUFFEREDSTATUS, info->bufferedstatus);
        if (info->message_error > 0)
            qe_option_addint(qe, QRP_KEY_MESSAGE_ERROR, info->message_error);
        if (info->network_error >= 0)
            qe_option_addint(qe, QRP_KEY_NETWORK_ERROR, info->network_error);
        if (vbuf_length(&info->infotext) > 0)
            qe_option_addvbuf(qe, QRP_KEY_SMPP_DLR_TEXT, &info->infotext);
    }
}

// Where the reports of an instance may go, as read once for a batch of them
// (dlr_batch_begin); cc NULL outside a batch.
struct BatchView {
    connectorchild_t *cc = nullptr;
    bool partner = false;
    int proxystate = 0;
};
thread_local BatchView tl_batch;

// A report whose record went no longer needs the keyword store's entry of its message.
void forget_keyword(QE *qe, connector_t *conn) {
    if (qe)
        kwstore_remove(conn, qe_option_get(qe, QRP_KEY_SOURCEADDR),
                       qe_option_get(qe, QRP_KEY_DESTADDR), qe_option_get(qe, QRP_KEY_MESSAGEIDIN));
}

}  // namespace

extern "C" {

void dlr_addroute(QE *qe, dlr_t *dlr) {
    if (!qe || !dlr) return;
    if (nonempty(dlr->route)) {
        qe_option_replace(qe, QRP_KEY_ROUTE, dlr->route);
    } else if (nonempty(dlr->connectorname)) {
        DLOG(XLOG_DEBUG, "%s: connector %s\n", __func__, dlr->connectorname);
        qe_option_replace(qe, QRP_KEY_ROUTEDLR, dlr->connectorname);
    }
}

QE *dlr_createqe(connector_t *connector, dlr_t *dlr, int status) {
    time_t secs;
    long usecs;
    xgettime2(&secs, &usecs);
    const dlr_settings_t *set = dlr_settings_live();
    struct timeval delay = dlr ? dlr->delay : set->dlr_delay;
    struct timeval at = {secs + delay.tv_sec, usecs + delay.tv_usec};
    if (at.tv_usec >= 1000000) {
        at.tv_sec++;
        at.tv_usec -= 1000000;
    }
    QE *qe = qe_create_at_timeval(&at);
    if (!qe) return nullptr;
    if (dlr)
        DLOG(XLOG_DEBUG, connector ? "%s: %s dlr id %s\n" : "%s: %.0sdlr id %s\n", __func__,
             connector ? nn(connector->name) : "", nn(dlr->id));
    else
        DLOG(XLOG_DEBUG, connector ? "%s: %s dlr is NULL\n" : "%s: %.0sdlr is NULL\n", __func__,
             connector ? nn(connector->name) : "");
    qe_option_replaceint(qe, QRP_KEY_MSGTYPE, DLR_MSGTYPE_DLR);
    qe_option_replaceint(qe, QRP_KEY_STATUS, status);
    if (connector && connector->name) qe_option_replace(qe, QRP_KEY_CONNECTOR, connector->name);
    qe_option_replacetime(qe, QRP_KEY_STARTSECS, secs);
    qe_option_replaceint(qe, QRP_KEY_STARTMSECS, static_cast<int32_t>(usecs / 1000));
    qe_option_replaceint(qe, QRP_KEY_VP, set->dlrvp);
    if (dlr) {
        opt_str(qe, QRP_KEY_ORIGID, dlr->id);
        if (dlr->destaddrin) typed_address_set_qe(dlr->destaddrin, qe, QRP_KEY_DESTADDR);
        dlr_addroute(qe, dlr);
    }
    return qe;
}

dlr_response_t *dlr_response_create(dlr_t *dlr, int status) {
    auto *r = static_cast<dlr_response_t *>(zot_calloc(1, sizeof(dlr_response_t)));
    r->dlr = dlr;
    r->status = status;
    return r;
}

void dlr_keep_or_remove(QE *qe, dlr_t *dlr, int status) {
    if (!dlr) return;
    connector_t *conn = dlr->connectorname ? connector_getbyname(dlr->connectorname) : nullptr;
    if (dlr_keepifneeded(dlr, status)) return;
    forget_keyword(qe, conn);
}

void dlr_post_response(connectorchild_t *cc, QE *qe, int status) {
    (void)status;
    if (!qe) return;
    auto *resp = static_cast<dlr_response_t *>(qe->dlr_proxydata);
    if (resp && qe->dlr_post_response == dlr_post_response) {
        DLOG(XLOG_DEBUG2,
             "%s: %s enter for qe %s at %p proxydata at %p dlr at %p delivery status %d\n",
             __func__, ccname(cc), qe_id_s(qe), (void *)qe, qe->proxydata, (void *)resp->dlr,
             resp->status);
        dlr_keep_or_remove(qe, resp->dlr, resp->status);
        zot_free(resp);
        qe->dlr_proxydata = nullptr;
        qe->dlr_post_response = nullptr;
    }
    if (qe->post_response) {
        DLOG(XLOG_DEBUG2, "%s: %s calling old post_response with proxydata %p\n", __func__,
             ccname(cc), qe->proxydata);
        qe_response_func_t f = qe->post_response;
        qe->post_response = nullptr;
        f(cc, qe, 0);
    }
}

void dlr_batch_begin(connectorchild_t *cc) {
    tl_batch = BatchView();
    if (!cc) return;
    tl_batch.partner = connector_getmyproxycc(cc) != nullptr;
    tl_batch.proxystate = cc_getproxystate(cc);
    tl_batch.cc = cc;
}

void dlr_batch_end(void) {
    tl_batch = BatchView();
}

}  // extern "C"

namespace {

// dlr_send_parts - the report handed to the record of each part of a record of parts; 1 when
// any part's report was taken
int dlr_send_parts(connectorchild_t *cc, dlr_t *dlr, const char *sourceaddr, const char *destaddr,
                   dlrinfo_t *info, int status) {
    DLOG(XLOG_DEBUG2, "%s: %s dlr has %d additional parts\n", __func__, ccname(cc),
         pbuf_size(dlr->parts));
    int result = 0;
    for (int i = 0; i < pbuf_size(dlr->parts); i++) {
        auto *pid = static_cast<const char *>(pbuf_getat(dlr->parts, i));
        if (!pid) continue;
        dlr_t *p = dlr_extractbyid(pid);
        DLOG(XLOG_DEBUG2, "%s: %s qeid %s => dlr at %p\n", __func__, ccname(cc), pid, (void *)p);
        if (!p) continue;
        if (p->submitted == 0) p->submitted = dlr->submitted;
        if (p->donets == 0) p->donets = dlr->donets;
        result |= dlr_send2(cc, p, sourceaddr, destaddr, info, nullptr);
    }
    dlr_keepifneeded(dlr, status);
    return result;
}

// dlr_requested_values - the report values of the request that a report of this status can
// meet; a final status also notes the destination's delivery or failure
int dlr_requested_values(const dlr_t *dlr, int status, const char *destaddr) {
    int r = dlr->status;
    if (dlr_permanentstatus(status)) {
        vbuf_t dest;
        vbuf_init0(&dest);
        if (destaddr) vbuf_append(&dest, destaddr);
        failure_update(&dest, status == QRP_STATUS_DELIVERED);
        vbuf_freeptr(&dest);
        r &= DLRVALUE_FINAL | DLRVALUE_NONE_WHEN_DELIVERED | DLRVALUE_ONLY_WHEN_DELIVERED;
    } else {
        r &= DLRVALUE_INTERMEDIATE;
    }
    return r;
}

// dlr_route_t - where an instance's reports may go: to a partner of a paired session, or
// (direct) home, where no proxy answers for them
struct dlr_route_t {
    bool partner = false;
    int proxystate = 0;
    std::string partnername;  // "" when read for the batch
    bool direct = false;
};

// dlr_route_of - the instance's route for reports, as read for the batch or asked now
dlr_route_t dlr_route_of(connectorchild_t *cc) {
    dlr_route_t route;
    if (cc && tl_batch.cc == cc) {
        route.partner = tl_batch.partner;
        route.proxystate = tl_batch.proxystate;
    } else {
        connectorchild_t *p = connector_getmyproxycc(cc);
        route.partner = p != nullptr;
        route.proxystate = cc_getproxystate(cc);
        if (p) route.partnername = ccname(p);
    }
    route.direct = !route.partner && route.proxystate <= 1;
    return route;
}

// dlr_decision_t - what a record's flags decide for its report
struct dlr_decision_t {
    int r = 0;  // the report values that apply
    bool expired = false, fake = false;
    int none = 0;       // 1: none when delivered, 2: only when delivered
    bool ask = false;   // the record's callback decides first
    bool pass = false;  // the report goes on
    bool hlr = false;   // it answers an HLR lookup
    int kept = -1;      // -1: the record is still held and goes to the general path
};

// dlr_mark_passed - the record marked as passed on (its lock held), and whether it answers an
// HLR lookup
void dlr_mark_passed(dlr_t *dlr, dlr_decision_t *d) {
    dlr->flags |= DLR_FLAG_PASSED_ON;
    d->hlr = (dlr->flags & DLR_FLAG_HLR_LOOKUP) != 0;
    d->pass = true;
}

// dlr_decide - in one hold of the record, whether its report goes on: unless a callback must be
// asked first, the record is marked passed on there, and a report that no proxy answers for is
// done with its record in that same hold (*dlrp becomes NULL, the record may be gone)
dlr_decision_t dlr_decide(dlr_t **dlrp, int status, int r, const dlr_route_t &route,
                          mutex_t *rlock) {
    dlr_t *dlr = *dlrp;
    dlr_decision_t d;
    mutex_lock(rlock);
    int flags = dlr->flags;
    d.expired = (flags & DLR_FLAG_EXPIRED) != 0;
    d.fake = (flags & DLR_FLAG_FAKE) != 0;
    if (d.expired) r = DLRVALUE_FINAL;
    if (d.fake) r = 0;
    if ((r & DLRVALUE_NONE_WHEN_DELIVERED) && status == QRP_STATUS_DELIVERED) {
        d.none = 1;
        r = 0;
    } else if ((r & DLRVALUE_ONLY_WHEN_DELIVERED) && status != QRP_STATUS_DELIVERED) {
        d.none = 2;
        r = 0;
    }
    d.r = r;
    d.ask = r && dlr->callback;
    if (!d.ask && (route.partner || r != 0)) dlr_mark_passed(dlr, &d);
    if (!d.ask && (!d.pass || route.direct)) {
        mutex_hand_over(rlock);                         // dlr_keepifneeded_locked lets it go
        d.kept = dlr_keepifneeded_locked(dlr, status);  // the record may be gone from here on
        *dlrp = nullptr;
    } else {
        mutex_unlock(rlock);
    }
    return d;
}

// dlr_ask_callback - the record's callback asked: its 0 withholds the report, unless a partner
// takes it
void dlr_ask_callback(dlr_t *dlr, int status, const dlr_route_t &route, mutex_t *rlock,
                      dlr_decision_t *d) {
    if (dlr->callback(dlr, status, dlr->callbackdata) == 0) d->r = 0;
    if (route.partner || d->r != 0) {
        mutex_guard_t g(rlock);
        dlr_mark_passed(dlr, d);
    }
}

// dlr_pass_on - the report sent on: through a proxy, which answers for the record later, or
// home, where the record is kept or removed now; an HLR lookup's is its reply
void dlr_pass_on(connectorchild_t *cc, QE *qe, dlr_t *dlr, int status, dlrinfo_t *info,
                 qeid_t *qeid, const dlr_route_t &route, const dlr_decision_t &d,
                 connector_t *home) {
    DLOG(XLOG_DEBUG2, "%s: %s proxy state %d proxyinstance `%s' with proxydata at %p\n", __func__,
         ccname(cc), route.proxystate,
         !route.partner              ? "nil"
         : route.partnername.empty() ? "(as read for the batch)"
                                     : route.partnername.c_str(),
         info ? info->proxydata : nullptr);
    if (!route.direct) {
        qe->dlr_post_response = dlr_post_response;
        qe->dlr_proxydata = dlr_response_create(dlr, status);
        if (info) {
            qe->post_response = info->post_response;
            qe->proxydata = info->proxydata;
            info->proxydata = nullptr;
        }
    } else if (d.kept < 0) {
        dlr_keep_or_remove(qe, dlr, status);
    } else if (d.kept == 0) {
        forget_keyword(qe, home);
    }
    if (d.hlr) {
        connector_log_qe(cc, CONNECTOR_EVENT_RECEIVE, qe, logdata_create1(1, 0));
        hlrlookup_reply(cc, qe);
        qe_free(qe);
    } else {
        connector_handle_received(cc, qe, qeid, nullptr);
    }
}

}  // namespace

extern "C" {

// dlr_send2 - a report matched to its record becomes a report message, sent on when the request
// asks for one of its kind; 1 once the record had it, 0 without a record or a report message,
// and for a record of parts whether any part had it
int dlr_send2(connectorchild_t *cc, dlr_t *dlr, const char *sourceaddr, const char *destaddr,
              dlrinfo_t *info, qeid_t *qeid) {
    DLOG(XLOG_DEBUG2, "%s: %s enter\n", __func__, ccname(cc));
    int status = info ? info->status : 0;
    if (dlr && dlr->submitted == 0) dlr->submitted = xgetsecs2(__func__);
    if (dlr && dlr->parts && pbuf_size(dlr->parts) > 0)
        return dlr_send_parts(cc, dlr, sourceaddr, destaddr, info, status);
    connector_t *conn = cc ? cc->connector : nullptr;
    QE *qe = dlr_createqe(conn, dlr, status);
    if (!qe) {
        dlr_release(dlr);
        return 0;
    }
    fill_report(cc, qe, dlr, sourceaddr, info);
    connector_plugin_result(cc, 4, qe, status, nullptr);
    if (!dlr) {
        qe_free(qe);
        return 0;
    }
    DLOG(XLOG_DEBUG,
         "%s: %s Update dlr, status=%d, dlrstatus=0x%x, source=%s, dest=%s/%s, kw=`%s'/`%s' "
         "flags=0x%02x\n",
         __func__, ccname(cc), status, dlr->status, nn(dlr->sourceaddr), nn(dlr->destaddr),
         nn(destaddr), nn(dlr->keyword), nn(dlr->keywordin), dlr->flags);
    int r = dlr_requested_values(dlr, status, destaddr);
    // Where the report may go is asked before the record is held, so that one hold reads its
    // flags and, unless a callback must be asked first, marks it passed on. A report that no
    // proxy answers for is done with its record in that same hold: the record is kept or
    // removed there and then, as the rest of the report needs none of it but its id.
    dlr_route_t route = dlr_route_of(cc);
    std::string id = nn(dlr->id);
    connector_t *home =
        route.direct && dlr->connectorname ? connector_getbyname(dlr->connectorname) : nullptr;
    int dlrstatus = dlr->status;
    mutex_t *rlock = dlr_record_lock(dlr);
    dlr_decision_t d = dlr_decide(&dlr, status, r, route, rlock);
    if (d.expired) DLOG(XLOG_DEBUG2, "%s: %s expired dlr\n", __func__, ccname(cc));
    if (d.fake) DLOG(XLOG_DEBUG2, "%s: %s fake\n", __func__, ccname(cc));
    if (d.none)
        DLOG(XLOG_DEBUG2, "%s: %s dlr->status %d mgpstatus %d => no dlr\n", __func__, ccname(cc),
             dlrstatus, status);
    if (d.ask) dlr_ask_callback(dlr, status, route, rlock, &d);
    if (!d.pass) {
        qe_free(qe);
        if (d.kept < 0) dlr_keepifneeded(dlr, status);
    } else {
        dlr_pass_on(cc, qe, dlr, status, info, qeid, route, d, home);
    }
    routelog_updatestatus(id.c_str(), info);
    DLOG(XLOG_DEBUG, "%s: %s exit\n", __func__, ccname(cc));
    return 1;
}

void dlr_send(connectorchild_t *cc, QE *qe, int status, int protostatus, const char *errtext) {
    if (!qe) return;
    DLOG(XLOG_DEBUG, "%s: %s QE=%s type=%d protostatus=%d errbuf=`%s' charge `%s'\n", __func__,
         ccname(cc), qe_id_s(qe), qe_option_getint(qe, QRP_KEY_MSGTYPE, 0), protostatus,
         nn(errtext), nn(qe_option_get(qe, QRP_KEY_CHARGE)));
    dlr_t *d = dlr_extractbyqe(qe);
    if (!d) return;
    const char *src = qe_option_get(qe, QRP_KEY_ORIGSOURCEADDR);
    if (!src) src = qe_option_get(qe, QRP_KEY_SOURCEADDR);
    dlr_update_charge(cc, d, qe);
    dlrinfo_t *info = dlrinfo_create();
    info->cc = cc;
    connector_t *conn = cc ? cc->connector : nullptr;
    if ((connector_getflags(conn, CONNECTOR_FLAGS2) & CONNECTOR_FLAG2_SET_DLR_TEXT) &&
        qe_option_getint(qe, QRP_KEY_MSGTYPE, DLR_MSGTYPE_NORMAL) == DLR_MSGTYPE_NORMAL) {
        int len = 0, fl = 0;
        const char *m = qe_get_message(qe, &len, &fl);
        if (m) {
            vbuf_append2(&info->infotext, m, len < 20 ? len : 20);
            DLOG(XLOG_DEBUG2, "%s: %s sending dlr text `%s'\n", __func__, ccname(cc),
                 vbuf_tostring(&info->infotext));
        }
    }
    info->message_error = protostatus;
    if (errtext) vbuf_append(&info->err, errtext);
    info->status = status;
    if (d->keywordin) vbuf_append(&info->keyword, d->keywordin);
    const int keys[] = {QRP_KEY_IMSI, QRP_KEY_MSC, QRP_KEY_MCC, QRP_KEY_MNC};
    vbuf_t *bufs[] = {&info->imsi, &info->msc, &info->mcc, &info->mnc};
    for (int i = 0; i < 4; i++) {
        const char *v = qe_option_get(qe, keys[i]);
        if (nonempty(v)) vbuf_append(bufs[i], v);
    }
    const char *dst = qe_option_get(qe, QRP_KEY_DESTADDR);
    if (src) vbuf_append(&info->sourceaddr, src);
    if (dst) vbuf_append(&info->destaddr, dst);
    connector_plugin_dlr(cc, 8, info);
    dlr_send2(cc, d, src, dst, info, nullptr);
    dlrinfo_free(info);
}

}  // extern "C"

namespace {

// A report that names no message cannot be matched: said once a session (its connector, its
// instance and its peer), its repeats counted. One whose id was too long to be a message id
// says that instead: its SMSC sent an id, only not one kuvd keeps.
void log_no_id(connectorchild_t *cc, const dlrinfo_t *info) {
    connector_t *conn = cc ? cc->connector : nullptr;
    std::string line = std::string("dlr_extract_and_send: ") + ccname(cc) +
                       " receipt on connector `" + nn(conn ? conn->name : nullptr) + "'";
    if (cc && nonempty(cc->remoteip))
        line += std::string(" from ") + cc->remoteip + ":" + nn(cc->remoteport);
    if (info->refused_idlen > 0) {
        std::string key = line + " dropped: its message id is too long";
        line += " dropped: its message id of " + std::to_string(info->refused_idlen) +
                " characters is too long (at most 64)";
        periodic_entry_at(XLOG_FAC_DLR | XLOG_WARNING, key.c_str(), line.c_str());
        return;
    }
    line += " dropped: it names no message id";
    periodic_entry_at(XLOG_FAC_DLR | XLOG_WARNING, line.c_str(), line.c_str());
}

// After a search that found the report's id on more than one message (and so gave it to
// none): says so, once, its repeats counted, and true.
bool log_ambiguous(connectorchild_t *cc, const std::string &smscid) {
    const char *ids = dlr_last_ambiguity();
    if (!nonempty(ids)) return false;
    std::string who = std::string("dlr_extract_and_send: ") + ccname(cc);
    std::string line =
        who + " receipt for SMSC id `" + smscid + "' dropped: messages `" + ids + "' have that id";
    periodic_entry_at(
        XLOG_FAC_DLR | XLOG_WARNING,
        (who + " receipts dropped: their SMSC id names more than one message").c_str(),
        line.c_str());
    return true;
}

// Takes a report in; with answer, one that finds no record yet may wait (DLR_HELD).
int take_in(connectorchild_t *cc, const char *sourceaddr, const char *destaddr, dlrinfo_t *info,
            qeid_t *id, dlr_hold_answer_t answer, uint64_t ctx) {
    if (!info) return 0;
    // A submission answered earlier in the same read is done before its report is matched.
    cc_complete_answered();
    if (!info->cc) info->cc = cc;
    connector_t *conn = cc ? cc->connector : nullptr;
    std::string smscid = vbuf_length(&info->keyword) > 0 ? vbuf_tostring(&info->keyword) : "";
    std::string partid = vbuf_length(&info->part_id) > 0 ? vbuf_tostring(&info->part_id) : "";
    DLOG(XLOG_DEBUG2, "%s: %s handling incoming dlr from `%s' to `%s', smscid `%s' partid `%s'\n",
         __func__, ccname(cc), nn(sourceaddr), nn(destaddr), smscid.c_str(), partid.c_str());
    auto drop = [&](int rc) {
        if (info->qe) qe_free(info->qe);
        info->qe = nullptr;
        dlrinfo_free(info);
        return rc;
    };
    if (vbuf_length(&info->err) > 0) {
        std::string code = vbuf_tostring(&info->err);
        int il = vbuf_length(&info->infotext);
        if (code == "000" && info->status != QRP_STATUS_DELIVERED &&
            info->status != QRP_STATUS_RELAYED && il >= 1 && il <= 5)
            code = vbuf_tostring(&info->infotext);
        bool hex = (connector_getflags(conn, CONNECTOR_FLAGS2) & CONNECTOR_FLAG2_DLR_ERR_HEX) != 0;
        errno = 0;
        char *end = nullptr;
        long v = strtol(code.c_str(), &end, hex ? 16 : 10);
        if (errno == ERANGE || v > INT32_MAX || v < INT32_MIN) {
            DLOG(XLOG_INFO, "%s: %s invalid status `%s'\n", __func__, ccname(cc), code.c_str());
        } else if (v != 0) {
            int mapped =
                (conn && conn->errorcode_map)
                    ? map_get(conn->errorcode_map, static_cast<int>(v), static_cast<int>(v))
                    : static_cast<int>(v);
            info->bufferedstatus = mapped;
            DLOG(XLOG_DEBUG2, "%s: %s parsed `%s' into %ld, mapped to %d\n", __func__, ccname(cc),
                 code.c_str(), v, mapped);
        }
    }
    if (sourceaddr) vbuf_append(&info->sourceaddr, sourceaddr);
    if (destaddr) vbuf_append(&info->destaddr, destaddr);
    connector_plugin_dlr(cc, 8, info);
    int strip = conn ? conn->dlr_idstrip : 0;
    if (!smscid.empty() && strip > 0) {
        if (static_cast<int>(smscid.size()) <= strip) {
            // Once per receipt of such an SMSC: said once, its repeats counted.
            std::string who = std::string("dlr_extract_and_send: ") + ccname(cc);
            periodic_entry_at(
                XLOG_FAC_DLR | XLOG_WARNING,
                (who + " can't strip the configured bytes from message ids").c_str(),
                (who + " can't strip " + std::to_string(strip) + " bytes from message id `" +
                 smscid + "' with length " + std::to_string(smscid.size()))
                    .c_str());
            return drop(0);
        }
        smscid.erase(0, static_cast<size_t>(strip));
    }
    if (smscid.empty() && partid.empty()) {
        log_no_id(cc, info);
        return drop(0);
    }
    if (!partid.empty())
        return dlr_report_finish(cc, sourceaddr, destaddr, info, dlr_extractbyid(partid.c_str()),
                                 smscid.c_str(), id);
    // A report of an id that others still wait for goes behind them; one that finds no record
    // may wait for the answer that brings its id.
    bool behind = answer && dlr_unmatched_waiting(smscid.c_str());
    dlr_t *d = behind ? nullptr : dlr_extract(cc, smscid.c_str(), info);
    // An id on more than one message waits for nothing: no answer makes it certain.
    bool ambiguous = !d && !behind && log_ambiguous(cc, smscid);
    if (!d && answer && !ambiguous &&
        dlr_unmatched_hold(cc, sourceaddr, destaddr, info, smscid.c_str(), answer, ctx))
        return DLR_HELD;
    if (!d && behind) d = dlr_extract(cc, smscid.c_str(), info);
    if (!d && behind) ambiguous = log_ambiguous(cc, smscid);
    if (!d && answer && !ambiguous && !(conn && conn->dlr_failover)) {
        std::string who = std::string("dlr_extract_and_send: ") + ccname(cc);
        periodic_entry_at(XLOG_FAC_DLR | XLOG_WARNING,
                          (who + " dlrs matched no message, dropped").c_str(),
                          (who + " dlr `" + smscid + "' matched no message, dropped").c_str());
    }
    return dlr_report_finish(cc, sourceaddr, destaddr, info, d, smscid.c_str(), id);
}

}  // namespace

extern "C" {

int dlr_extract_and_send(connectorchild_t *cc, const char *sourceaddr, const char *destaddr,
                         dlrinfo_t *info, qeid_t *id) {
    return take_in(cc, sourceaddr, destaddr, info, id, nullptr, 0);
}

int dlr_extract_and_send_or_hold(connectorchild_t *cc, const char *sourceaddr, const char *destaddr,
                                 dlrinfo_t *info, dlr_hold_answer_t answer, uint64_t ctx) {
    return take_in(cc, sourceaddr, destaddr, info, nullptr, answer, ctx);
}

int dlr_report_finish(connectorchild_t *cc, const char *sourceaddr, const char *destaddr,
                      dlrinfo_t *info, dlr_t *d, const char *smscid, qeid_t *id) {
    connector_t *conn = cc ? cc->connector : nullptr;
    auto drop = [&](int rc) {
        if (info->qe) qe_free(info->qe);
        info->qe = nullptr;
        dlrinfo_free(info);
        return rc;
    };
    if (d) {
        if (info->sdate > 0) dlr_setsubmitted2(d, info->sdate);
        if (info->ddate > 0) dlr_setdone2(d, info->ddate);
    } else if (nonempty(smscid) && conn && conn->dlr_failover) {
        DLOG(XLOG_DEBUG2, "%s: %s can't find the DLR with keyword `%s', passing it on to `%s'\n",
             __func__, ccname(cc), smscid, conn->dlr_failover);
        if (info->qe) qe_free(info->qe);
        info->qe = nullptr;
        connector_t *fo = connector_getbyname(conn->dlr_failover);
        if (!fo) {
            std::string line = std::string("dlr_extract_and_send: ") + ccname(cc) +
                               " can't find failover connector `" + conn->dlr_failover + "'";
            periodic_entry_at(XLOG_FAC_DLR | XLOG_WARNING, line.c_str(), line.c_str());
            return drop(0);
        }
        QE *t = connector_createqe(cc);
        if (!t) return drop(0);
        qe_option_replaceint(t, QRP_KEY_MSGTYPE, DLR_MSGTYPE_TUNNEL_DLR);
        qe_option_replace(t, QRP_KEY_MESSAGEIDIN, smscid);
        qe_option_replaceint(t, QRP_KEY_STATUS, info->status);
        if (nonempty(sourceaddr)) qe_option_replace(t, QRP_KEY_SOURCEADDR, sourceaddr);
        if (nonempty(destaddr)) qe_option_replace(t, QRP_KEY_DESTADDR, destaddr);
        if (info->bufferedstatus > 0)
            qe_option_replaceint(t, QRP_KEY_BUFFEREDSTATUS, info->bufferedstatus);
        connector_routeto(cc, t, 1, fo, nullptr);
        return drop(1);
    }
    int rc = dlr_send2(cc, d, sourceaddr, destaddr, info, id);
    if (info->qe) {
        if (d)
            qe_free(info->qe);
        else
            connector_handle_received(cc, info->qe, id, nullptr);
        info->qe = nullptr;
    }
    dlrinfo_free(info);
    return rc;
}

}  // extern "C"
