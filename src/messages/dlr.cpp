// Delivery-report tracking: records, their hold counts, the maps by id and by SMSC id, the
// ordered lists of the expiry and the trim, report requests (enqueue, submission, the SMSC's
// acceptance) and the matching of incoming reports into report messages.
#include "messages/dlr.h"

#include <errno.h>
#include <inttypes.h>
#include <stdlib.h>
#include <string.h>

#include <list>
#include <map>
#include <string>
#include <unordered_map>
#include <utility>

#include "connectors/connector.h"
#include "foundation/lock.h"
#include "foundation/log.h"
#include "foundation/memory.h"
#include "foundation/util.h"
#include "messages/keyword.h"
#include "messages/queue.h"
#include "services/access.h"
#include "stores/dlr-db.h"

#define DLOG(level, ...) xlog(XLOG_FAC_DLR | (level), __VA_ARGS__)

namespace {

using OKey = std::pair<time_t, std::string>;
using OList = std::map<OKey, dlr_t *>;

// Where a record sits in the ordered lists; kept beside the record so that a record can be
// taken out of a list after its times changed.
struct Node {
    dlr_t *dlr = nullptr;
    OList::iterator trim, exp, expd;
    bool in_trim = false, in_exp = false, in_expd = false;
};

using KwOrder = std::list<std::pair<std::string, pbuf_t *>>;

// A SMSC id that arrived while another operation held the record: applied when the holder
// gives the record back, so the id is never lost.
struct PendingUpdate {
    std::string keyword;
    bool has_keyword = false;
    bool charge_set = false;
    std::string charge;  // empty with charge_set: delete ORIGINAL_CHARGE
};

struct State {
    bool initialised = false;
    mutex_t *busy_lock = nullptr;
    mutex_t *load_lock = nullptr;
    std::unordered_map<std::string, Node> idmap;
    KwOrder kworder;  // keyword arrays in the order their keywords entered the map
    std::unordered_map<std::string, KwOrder::iterator> kwmap;
    OList trimlist, list_expires, list_expired;
    std::unordered_map<std::string, PendingUpdate> pending;
    dlr_settings_t settings = {1000000, 1005000, 3600, {1, 0}, QRP_STATUS_UNKNOWN, -1, 1};
};

State &st() {
    static State *s = new State();
    return *s;
}

// A lock that exists before dlr_init (records may be built and freed without the module).
mutex_t *busy_lock() {
    State &s = st();
    if (!s.busy_lock) s.busy_lock = mutex_create();
    return s.busy_lock;
}

char *dupstr(const char *s) {
    return s ? xstrdup(s) : nullptr;
}

void setstr(char **field, const char *s) {
    if (*field == s) return;
    char *n = dupstr(s);
    zot_free(*field);
    *field = n;
}

const char *nn(const char *s) {
    return s ? s : "";
}

[[maybe_unused]] const char *connname(connectorchild_t *cc) {
    return (cc && cc->connector && cc->connector->name) ? cc->connector->name : "";
}

const char *ccname(connectorchild_t *cc) {
    return (cc && cc->nameno) ? cc->nameno : "";
}

bool nonempty(const char *s) {
    return s && *s;
}

// Keyword arrays, busy_lock held.
void kw_remove_locked(dlr_t *dlr, const char *kw) {
    if (!nonempty(kw)) return;
    State &s = st();
    auto it = s.kwmap.find(kw);
    if (it == s.kwmap.end()) return;
    pbuf_t *arr = it->second->second;
    pbuf_removebyfunc_ro(arr, pbuf_cmp_pointer, dlr);
    if (pbuf_size(arr) == 0) {
        pbuf_free(arr);
        s.kworder.erase(it->second);
        s.kwmap.erase(it);
    }
}

void kw_add_locked(dlr_t *dlr) {
    const char *kw = dlr->keyword_without_0;
    if (!nonempty(kw)) return;
    State &s = st();
    auto it = s.kwmap.find(kw);
    pbuf_t *arr;
    if (it == s.kwmap.end()) {
        arr = pbuf_create(4, 8, PBUF_NOFREE);
        s.kworder.emplace_back(kw, arr);
        s.kwmap.emplace(kw, std::prev(s.kworder.end()));
    } else {
        arr = it->second->second;
    }
    pbuf_append(arr, dlr);
}

void lists_remove_locked(Node &n) {
    State &s = st();
    if (n.in_trim) s.trimlist.erase(n.trim);
    if (n.in_exp) s.list_expires.erase(n.exp);
    if (n.in_expd) s.list_expired.erase(n.expd);
    n.in_trim = n.in_exp = n.in_expd = false;
}

// Takes a record out of every structure, busy_lock held. Only the entry that is this record
// leaves idmap: another record may have replaced it under the same id.
void detach_locked(dlr_t *dlr) {
    State &s = st();
    if (dlr->id) {
        auto it = s.idmap.find(dlr->id);
        if (it != s.idmap.end() && it->second.dlr == dlr) {
            lists_remove_locked(it->second);
            s.idmap.erase(it);
        }
        s.pending.erase(dlr->id);
    }
    kw_remove_locked(dlr, dlr->keyword_without_0);
}

void free_parts(pbuf_t *parts) {
    if (parts) pbuf_free(parts);
}

// Applies an SMSC id that came while the record was held; busy_lock held, busy 0.
bool apply_pending_locked(dlr_t *dlr) {
    State &s = st();
    if (!dlr->id || s.pending.empty()) return false;
    auto it = s.pending.find(dlr->id);
    if (it == s.pending.end()) return false;
    PendingUpdate up = std::move(it->second);
    s.pending.erase(it);
    if (dlr->flags & DLR_FLAG_FREEIT) return false;
    if (up.has_keyword) {
        kw_remove_locked(dlr, dlr->keyword_without_0);
        setstr(&dlr->keyword, up.keyword.c_str());
        dlr_set_keyword_without_0(dlr);
        kw_add_locked(dlr);
        DLOG(5, "%s: dlr %s gets keyword `%s' after its holder released it\n", __func__, dlr->id,
             nn(dlr->keyword));
    }
    if (up.charge_set) {
        if (up.charge.empty())
            qrp_option_delete(&dlr->options, QRP_KEY_ORIGINAL_CHARGE);
        else
            qrp_option_replace(&dlr->options, QRP_KEY_ORIGINAL_CHARGE, up.charge.c_str());
    }
    dlr->flags |= DLR_FLAG_DIRTY;
    return true;
}

int cmp_time32(time_t a, time_t b) {
    int32_t d = static_cast<int32_t>(static_cast<uint32_t>(a) - static_cast<uint32_t>(b));
    return d < 0 ? -1 : d > 0 ? 1 : 0;
}

int cmp_by(const dlr_t *a, const dlr_t *b, time_t ta, time_t tb) {
    int c = cmp_time32(ta, tb);
    if (c) return c;
    return strcmp(nn(a->id), nn(b->id));
}

}  // namespace

extern "C" {

/* ---- addresses ---- */

typed_address_t *typed_address_create(void) {
    auto *ta = static_cast<typed_address_t *>(zot_calloc(1, sizeof(typed_address_t)));
    return ta;
}

void typed_address_free(typed_address_t *ta) {
    if (!ta) return;
    vbuf_destroy_ptr(&ta->address);
    zot_free(ta);
}

void typed_address_set(typed_address_t *ta, const char *text, int ton, int npi) {
    if (!ta) return;
    vbuf_destroy_ptr(&ta->address);
    ta->address = vbuf_createbuf(text ? text : "");
    ta->ton = ton;
    ta->npi = npi;
    DLOG(6, "%s: save address `%s' ton %d npi %d\n", __func__, nn(text), ton, npi);
}

void typed_address_set_qe(typed_address_t *ta, QE *qe, int key) {
    if (!ta || !qe) return;
    qe_option_addvbuf(qe, key, ta->address);
    if (key == QRP_KEY_SOURCEADDR || key == QRP_KEY_DESTADDR) {
        qe_option_addint(qe, key + 1, ta->ton);
        qe_option_addint(qe, key + 2, ta->npi);
    }
}

/* ---- records ---- */

dlr_t *dlr_create(void) {
    auto *dlr = static_cast<dlr_t *>(zot_calloc(1, sizeof(dlr_t)));
    dlr->sourceaddrin = typed_address_create();
    dlr->destaddrin = typed_address_create();
    State &s = st();
    dlr->delay = s.settings.dlr_delay;
    qrp_oh_init(&dlr->options, 4);
    return dlr;
}

void dlr_free(dlr_t *dlr) {
    if (!dlr) return;
    zot_free(dlr->id);
    zot_free(dlr->sourceaddr);
    typed_address_free(dlr->sourceaddrin);
    zot_free(dlr->destaddr);
    typed_address_free(dlr->destaddrin);
    zot_free(dlr->keyword);
    zot_free(dlr->keywordin);
    zot_free(dlr->connectorname);
    zot_free(dlr->route);
    zot_free(dlr->xusername);
    zot_free(dlr->dlraddress);
    zot_free(dlr->dlrpid);
    zot_free(dlr->pluginarg);
    zot_free(dlr->filename);
    free_parts(dlr->parts);
    qrp_oh_destroy(&dlr->options);
    zot_free(dlr->remoteip);
    zot_free(dlr);
}

void dlr_set_keyword_without_0(dlr_t *dlr) {
    if (!dlr) return;
    if (!dlr->keyword) {
        dlr->keyword_without_0 = nullptr;
        return;
    }
    const char *p = dlr->keyword;
    while (*p == '0') p++;
    dlr->keyword_without_0 = p;
}

int dlr_compare(const void *a, const void *b) {
    auto *x = static_cast<const dlr_t *>(a);
    auto *y = static_cast<const dlr_t *>(b);
    return cmp_by(x, y, x->created, y->created);
}

int dlr_compare_expires(const void *a, const void *b) {
    auto *x = static_cast<const dlr_t *>(a);
    auto *y = static_cast<const dlr_t *>(b);
    return cmp_by(x, y, x->expires, y->expires);
}

int dlr_compare_expired(const void *a, const void *b) {
    auto *x = static_cast<const dlr_t *>(a);
    auto *y = static_cast<const dlr_t *>(b);
    return cmp_by(x, y, x->expired, y->expired);
}

void dlr_cache(dlr_t *dlr) {
    if (!dlr || !dlr->id) return;
    dlr_set_keyword_without_0(dlr);
    State &s = st();
    mutex_guard_t g(busy_lock());
    auto it = s.idmap.find(dlr->id);
    if (it != s.idmap.end() && it->second.dlr != dlr) {
        // Another record under the same id is replaced: it leaves every structure, and goes
        // now unless an operation holds it (then its last release frees it).
        dlr_t *old = it->second.dlr;
        lists_remove_locked(it->second);
        s.idmap.erase(it);
        kw_remove_locked(old, old->keyword_without_0);
        if (old->busy > 0) {
            old->flags |= DLR_FLAG_FREEIT | DLR_FLAG_KEEP_STORED;
        } else {
            dlr_free(old);
        }
        it = s.idmap.end();
    }
    if (it == s.idmap.end()) it = s.idmap.emplace(dlr->id, Node{}).first;
    Node &n = it->second;
    n.dlr = dlr;
    kw_add_locked(dlr);
    if (n.in_trim) s.trimlist.erase(n.trim);
    if (n.in_exp) s.list_expires.erase(n.exp);
    n.trim = s.trimlist.emplace(OKey(dlr->created, dlr->id), dlr).first;
    n.exp = s.list_expires.emplace(OKey(dlr->expires, dlr->id), dlr).first;
    n.in_trim = n.in_exp = true;
}

int dlr_save(dlr_t *dlr) {
    if (!dlr) return 0;
    DLOG(5, "%s: saving dlr %s at %p with keyword `%s'\n", __func__, nn(dlr->id), (void *)dlr,
         nn(dlr->keyword));
    dlr_cache(dlr);
    if (st().settings.persistdlrs == 1) return dlr_db_save(dlr);
    return 0;
}

dlr_t *dlr_extractbyid(const char *id) {
    if (!id) return nullptr;
    DLOG(5, "%s: looking up dlr for id `%s' (length %d)\n", __func__, id, (int)strlen(id));
    dlr_t *found = nullptr;
    {
        State &s = st();
        mutex_guard_t g(busy_lock());
        auto it = s.idmap.find(id);
        if (it != s.idmap.end()) {
            dlr_t *d = it->second.dlr;
            if (d->busy == 0 && !(d->flags & DLR_FLAG_FREEIT)) {
                d->busy++;
                found = d;
            }
        }
    }
    if (!found) found = dlr_db_extractbyid(id);
    if (found)
        DLOG(5, "%s: found dlr with id `%s' at %p\n", __func__, id, (void *)found);
    else
        DLOG(5, "%s: did not find dlr with id `%s'\n", __func__, id);
    return found;
}

dlr_t *dlr_extractbyqe(QE *qe) {
    if (!qe) return nullptr;
    int type = qe_option_getint(qe, QRP_KEY_MSGTYPE, 0);
    if (type == DLR_MSGTYPE_DLR || type == DLR_MSGTYPE_QUERY_RESP || type == DLR_MSGTYPE_MODIFY)
        return nullptr;
    const char *id = qe_id_s(qe);
    if (!nonempty(id)) return nullptr;
    return dlr_extractbyid(id);
}

void dlr_release(dlr_t *dlr) {
    if (!dlr) return;
    mutex_lock(busy_lock());
    if (dlr->busy <= 0) {
        mutex_unlock(busy_lock());
        return;
    }
    if (--dlr->busy > 0) {
        mutex_unlock(busy_lock());
        return;
    }
    apply_pending_locked(dlr);
    if (dlr->flags & DLR_FLAG_DIRTY) dlr_db_save(dlr);
    if (dlr->flags & DLR_FLAG_FREEIT)
        dlr_remove_locked(dlr);
    else
        mutex_unlock(busy_lock());
}

void dlr_remove(dlr_t *dlr) {
    if (!dlr) return;
    mutex_lock(busy_lock());
    dlr_remove_locked(dlr);
}

void dlr_remove_locked(dlr_t *dlr) {
    if (!dlr) {
        mutex_unlock(busy_lock());
        return;
    }
    if (!dlr->id) {
        mutex_unlock(busy_lock());
        dlr_free(dlr);
        return;
    }
    DLOG(5, "%s: dlr %s at %p with keyword `%s' busy %d freeit %d keep %d\n", __func__, dlr->id,
         (void *)dlr, nn(dlr->keyword), dlr->busy, (dlr->flags & DLR_FLAG_FREEIT) ? 1 : 0,
         (dlr->flags & DLR_FLAG_KEEP_STORED) ? 1 : 0);
    if (dlr->busy > 0) {
        dlr->flags |= DLR_FLAG_FREEIT;
        mutex_unlock(busy_lock());
        return;
    }
    dlr->busy++;
    detach_locked(dlr);
    mutex_unlock(busy_lock());
    dlr_unlink(dlr);
    if (!(dlr->flags & DLR_FLAG_KEEP_STORED)) dlr_db_remove(dlr);
    DLOG(6, "%s: free dlr %s at %p freeit %d\n", __func__, dlr->id, (void *)dlr,
         (dlr->flags & DLR_FLAG_FREEIT) ? 1 : 0);
    dlr_free(dlr);
}

int dlr_keepifneeded(dlr_t *dlr, int status) {
    if (!dlr) return 1;
    mutex_lock(busy_lock());
    if (dlr_permanentstatus(status)) {
        DLOG(5, "%s: oktoremove `%s' at %p\n", __func__, nn(dlr->id), (void *)dlr);
        dlr->flags |= DLR_FLAG_OKTOREMOVE;
    }
    if (dlr->flags & DLR_FLAG_OKTOREMOVE) {
        dlr->flags |= DLR_FLAG_FREEIT;
        dlr->flags &= ~(DLR_FLAG_KEEP_STORED | DLR_FLAG_DIRTY);
        mutex_unlock(busy_lock());
        dlr_release(dlr);
        return 0;
    }
    mutex_unlock(busy_lock());
    dlr_save(dlr);
    dlr_release(dlr);
    return 1;
}

int dlr_permanentstatus(int status) {
    switch (status) {
        case QRP_STATUS_DELIVERED:
        case QRP_STATUS_FAILED:
        case QRP_STATUS_DELETED:
        case QRP_STATUS_EXPIRED:
        case QRP_STATUS_REJECTED:
        case QRP_STATUS_CANCELED:
        case QRP_STATUS_ORPHANED:
            return 1;
        default:
            return 0;
    }
}

int dlr_get_expires_status(connector_t *connector) {
    if (connector && connector->dlr_expires_status != 0) {
        DLOG(6, "%s: %s connector specific dlr_expires_status %d\n", __func__, nn(connector->name),
             connector->dlr_expires_status);
        return connector->dlr_expires_status;
    }
    int v = st().settings.expires_status;
    DLOG(6, "%s: default dlr_expires_status %d\n", __func__, v);
    return v;
}

void dlr_setsubmitted2(dlr_t *dlr, time_t t) {
    if (!dlr) return;
    dlr->submitted = t;
    DLOG(6, "%s: dlr %s sets submitted to %ld\n", __func__, nn(dlr->id), (long)t);
}

void dlr_setdone2(dlr_t *dlr, time_t t) {
    if (!dlr) return;
    dlr->donets = t;
    DLOG(6, "%s: dlr %s sets done to %ld\n", __func__, nn(dlr->id), (long)t);
}

// GAP: legacy spool files belong to the spool tree (dirinfo_unlink), not built yet; a record
// read from one keeps its file name, and nothing is deleted until the tree exists.
void dlr_unlink(dlr_t *) {}

/* ---- module life ---- */

int dlr_init(void) {
    State &s = st();
    busy_lock();
    if (!s.load_lock) s.load_lock = mutex_create();
    s.initialised = true;
    DLOG(6, "%s: started\n", __func__);
    int rc = dlr_db_init();
    // GAP: the legacy "dlrs.dat" file is read here once its loader exists.
    DLOG(5, "%s: done, return %d\n", __func__, rc);
    return rc;
}

// GAP: the configuration getters are not on main yet; until they are, the settings keep
// their defaults or what dlr_settings_set installed.
void dlr_refresh(struct dynconf3_s *) {
    const dlr_settings_t &v = st().settings;
    DLOG(5, "%s: dlrs_maxsize=%d dlrssize_reject=%d dlrvp=%d expires_status=%d expires_error=%d\n",
         __func__, v.dlrssize, v.dlrssize_reject, v.dlrvp, v.expires_status, v.expires_error);
}

void dlr_settings_get(dlr_settings_t *out) {
    if (!out) return;
    mutex_guard_t g(busy_lock());
    *out = st().settings;
}

void dlr_settings_set(const dlr_settings_t *in) {
    if (!in) return;
    mutex_guard_t g(busy_lock());
    st().settings = *in;
}

int dlr_count(void) {
    mutex_guard_t g(busy_lock());
    return static_cast<int>(st().list_expires.size());
}

void dlr_flush(int forced) {
    State &s = st();
    mutex_guard_t g(busy_lock());
    for (auto &kv : s.idmap) {
        dlr_t *d = kv.second.dlr;
        if (forced || s.settings.persistdlrs == 0) dlr_db_save(d);
    }
    for (auto &kv : s.idmap) dlr_free(kv.second.dlr);
    s.idmap.clear();
    s.trimlist.clear();
    s.list_expires.clear();
    s.list_expired.clear();
    for (auto &kw : s.kworder) pbuf_free(kw.second);
    s.kworder.clear();
    s.kwmap.clear();
    s.pending.clear();
}

void dlr_shutdown(void) {
    State &s = st();
    DLOG(5, "%s: enter\n", __func__);
    if (!s.initialised) return;
    {
        mutex_guard_t g(busy_lock());
        DLOG(6, "%s: trimlist has %d entries\n", __func__, (int)s.trimlist.size());
    }
    dlr_flush(0);
    dlr_db_shutdown();
    mutex_destroy(s.load_lock);
    s.load_lock = nullptr;
    s.initialised = false;
    DLOG(5, "%s: done\n", __func__);
}

/* ---- incoming reports ---- */

dlrinfo_t *dlrinfo_create(void) {
    auto *info = static_cast<dlrinfo_t *>(zot_calloc(1, sizeof(dlrinfo_t)));
    info->bufferedstatus = -1;
    info->network_error = -1;
    info->npdus = -1;
    vbuf_t *bufs[] = {&info->keyword,  &info->err,        &info->infotext,     &info->mcc,
                      &info->mnc,      &info->msc,        &info->imsi,         &info->sourceaddr,
                      &info->destaddr, &info->statustext, &info->service_type, &info->part_id};
    for (vbuf_t *b : bufs) vbuf_init0(b);
    return info;
}

void dlrinfo_free(dlrinfo_t *info) {
    if (!info) return;
    vbuf_t *bufs[] = {&info->keyword,  &info->err,        &info->infotext,     &info->mcc,
                      &info->mnc,      &info->msc,        &info->imsi,         &info->sourceaddr,
                      &info->destaddr, &info->statustext, &info->service_type, &info->part_id};
    for (vbuf_t *b : bufs) vbuf_freeptr(b);
    zot_free(info->proxydata);
    zot_free(info);
}

void dlrinfo_free_ptr(dlrinfo_t **infop) {
    if (!infop) return;
    dlrinfo_free(*infop);
    *infop = nullptr;
}

}  // extern "C"

/* ---- matching ---- */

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

int findinbuf(pbuf_t *arr, dlrfindarg_t *arg) {
    for (int i = 0; i < pbuf_size(arr); i++) {
        auto *d = static_cast<dlr_t *>(pbuf_getat(arr, i));
        if (d && arg->func(d, arg)) {
            arg->perfect = d;
            return 1;
        }
    }
    return 0;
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
    DLOG(6, "%s: %d chars matched, minmatch is %d\n", __func__, n, arg->minmatchlengthdest);
    if (n > arg->minmatchlengthdest) {
        arg->minmatchlengthdest = n;
        arg->best = r;
    }
    return 0;
}

int dlr_isnode_nokeyword(dlr_t *r, dlrfindarg_t *arg) {
    DLOG(6, "%s: sourceaddr=%s destaddr=%s dlr:id=%s sourceaddr=%s destaddr=%s\n", __func__,
         arg->sourceaddr ? arg->sourceaddr : "null", arg->destaddr ? arg->destaddr : "null",
         r->id ? r->id : "null", r->sourceaddr ? r->sourceaddr : "null",
         r->destaddr ? r->destaddr : "null");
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
    DLOG(6, "%s: at %d, sourcelen %d destlen %d\n", __func__, 0, s, d);
    if ((s > arg->minmatchlengthsource && d >= arg->minmatchlengthdest) ||
        (s >= arg->minmatchlengthsource && d > arg->minmatchlengthdest)) {
        arg->minmatchlengthsource = s;
        arg->minmatchlengthdest = d;
        arg->best = r;
    }
    return 0;
}

dlr_t *dlr_extract_in_kwmap(dlrfindarg_t *arg, const char *keyword, int keywordlen) {
    State &s = st();
    dlr_t *result = nullptr;
    if (keyword && keywordlen > 0) {
        std::string kw(keyword, static_cast<size_t>(keywordlen));
        auto it = s.kwmap.find(kw);
        if (it == s.kwmap.end() && arg->keywordint > 0) {
            // An id equal as a number ("+12345" for "12345") is filed under its plain form.
            kw = std::to_string(arg->keywordint);
            it = s.kwmap.find(kw);
        }
        if (it == s.kwmap.end()) {
            result = nullptr;
        } else {
            pbuf_t *arr = it->second->second;
            DLOG(6, "%s: got pbuf %p with %d entries for keyword `%s'\n", __func__, (void *)arr,
                 pbuf_size(arr), kw.c_str());
            findinbuf(arr, arg);
            result = arg->perfect ? arg->perfect : arg->best;
            if (result) kw_remove_locked(result, kw.c_str());
        }
    } else {
        for (auto &e : s.kworder) {
            if (arg->perfect) break;
            DLOG(6, "%s: searching for dlr in pbuf %p with %d entries\n", __func__,
                 (void *)e.second, pbuf_size(e.second));
            if (findinbuf(e.second, arg)) {
                DLOG(6, "%s: found dlr %s\n", __func__, nn(arg->perfect->id));
                kw_remove_locked(arg->perfect, e.first.c_str());
                break;
            }
        }
        result = arg->perfect ? arg->perfect : arg->best;
    }
    DLOG(6, "%s: return dlr `%s' at %p\n", __func__, result ? nn(result->id) : "", (void *)result);
    return result;
}

}  // extern "C"

extern "C" {

dlr_t *dlr_findbykeyword(dlrfindarg_t *arg) {
    if (!arg) return nullptr;
    DLOG(6, "%s: %s enter for key `%s'/`%s'\n", __func__, ccname(arg->cc), nn(arg->keyword),
         nn(arg->destaddr));
    mutex_guard_t g(busy_lock());
    int len = arg->keyword ? static_cast<int>(strlen(arg->keyword)) : 0;
    dlr_t *d = dlr_db_extract(arg, arg->keyword, len);
    if (d) {
        d->busy++;
        DLOG(6, "%s: %s dlr %s at %p keywordin `%s' busy %d freeit %d\n", __func__, ccname(arg->cc),
             nn(d->id), (void *)d, nn(d->keywordin), d->busy, (d->flags & DLR_FLAG_FREEIT) ? 1 : 0);
        DLOG(6, "%s: found dlr `%s' at %p with flags 0x%02x\n", __func__, nn(d->id), (void *)d,
             d->flags);
    }
    return d;
}

dlr_t *dlr_extract(connectorchild_t *cc, const char *keyword, dlrinfo_t *info) {
    dlrfindarg_t arg = {};
    arg.info = info;
    arg.cc = cc;
    arg.func = dlr_isnode;
    arg.sourceaddr = info ? vbuf_tostring(&info->sourceaddr) : nullptr;
    arg.destaddr = info ? vbuf_tostring(&info->destaddr) : nullptr;
    connector_t *conn = cc ? cc->connector : nullptr;
    int minmatch = conn ? conn->dlrminmatchlength : 0;
    arg.minmatchlengthdest = arg.minmatchlengthsource = minmatch - 1;
    DLOG(5, "%s: %s sourceaddr=%s destaddr=%s keyword=%s\n", __func__, ccname(cc),
         nn(arg.sourceaddr), nn(arg.destaddr), nn(keyword));
    if (nonempty(keyword)) {
        const char *p = keyword;
        while (*p == '0') p++;
        if (!*p) return nullptr;
        arg.keyword = p;
        int64_t v = decimal_value(keyword);
        arg.keywordint = (v >= 1 && v <= INT64_MAX - 1) ? v : 0;
    }
    if (connector_getflags(conn, 0) & CONNECTOR_FLAG_DLRIGNOREKEYWORD) {
        arg.func = dlr_isnode_nokeyword;
        arg.keyword = nullptr;
        arg.keywordint = 0;
    } else if (!arg.keyword) {
        return nullptr;
    }
    return dlr_findbykeyword(&arg);
}

}  // extern "C"
