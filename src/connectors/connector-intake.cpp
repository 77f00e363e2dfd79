// Message intake: every received entry passes the same refusals in a fixed order (proxy
// session closing, keyed throttles, report store full, flood filter, validity) before it
// is routed and the sender is charged. From connector_handle_received on the engine owns
// the entry: each refusal frees it before answering its code.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>
#include <errno.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <atomic>
#include <string>
#include <vector>

#include "connectors/connector-address.h"
#include "connectors/connector-convert.h"
#include "connectors/connector-intake.h"
#include "connectors/connector-pacing.h"
#include "connectors/connector-refresh.h"
#include "connectors/connector-route.h"
#include "connectors/connector-send.h"
#include "connectors/connector-window.h"
#include "connectors/connector.h"
#include "connectors/connector-account.h"
#include "connectors/connectorqueue.h"
#include "connectors/connectorstate.h"
#include "connectors/csm.h"
#include "connectors/throttle.h"
#include "foundation/bytes.h"
#include "foundation/log.h"
#include "foundation/memory.h"
#include "foundation/recode.h"
#include "foundation/string.h"
#include "foundation/util.h"
#include "messages/dlr-cancel.h"
#include "messages/dlr-log.h"
#include "messages/dlr.h"
#include "messages/keyword.h"
#include "messages/mime.h"
#include "messages/mimeparse.h"
#include "messages/mm1.h"
#include "messages/queue.h"
#include "messages/template.h"
#include "messages/udh.h"
#include "messages/wap.h"
#include "connectors/qeutil.h"
#include "connectors/routelog.h"
#include "services/plugin.h"
#include "services/access.h"
#include "services/flood.h"
#include "services/kuvd.h"
#include "stores/qe-db.h"
#include "stores/routestatus.h"
#include "webmail/webmail.h"

namespace {

mutex_t *settings_lock() {
    static mutex_t *m = mutex_create();
    return m;
}

connector_engine_settings_t engine_settings = {-1, -1, 0, nullptr, nullptr};
// The numbers and the routing list as last set, for the intake's checks of every message: a
// copy under the settings lock would make each intake thread take that one lock per message.
std::atomic<int> engine_maxtotal{-1}, engine_maxtotal_soft{-1}, engine_noexpire{0};
std::atomic<routelist_t *> engine_routelist{nullptr};

struct totalcount_t {
    mutex_t *lock = nullptr;
    int count = 0;
    time_t second = -1;
} totalcount;

time_t mono_secs() {
    struct timespec ts;
    util_clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec;
}

// Text without the white space around it.
std::string trimmed(const char *p, size_t n) {
    size_t b = 0, e = n;
    while (b < e && (p[b] == ' ' || p[b] == '\t' || p[b] == '\r' || p[b] == '\n')) b++;
    while (e > b && (p[e - 1] == ' ' || p[e - 1] == '\t' || p[e - 1] == '\r' || p[e - 1] == '\n'))
        e--;
    return std::string(p + b, e - b);
}

// Whether a numeric option is present: numeric options keep no text to test.
bool has_number(QE *qe, int key) {
    return qe_option_getint(qe, key, INT32_MIN) != INT32_MIN ||
           qe_option_getint(qe, key, INT32_MAX) != INT32_MAX;
}

const char autowap_pattern[] = "(\\s|^)(https?://[\\S]+)";

/* ---- the intake of one read ---- */

struct deferred_entry {
    connector_t *target;
    QE *qe;
    bool grouped;  // its save waits for the read's group commit
};

struct intake_read {
    connectorchild_t *cc = nullptr;  // the instance whose read is open on this thread
    bool group = false;              // saves of the read are committed together
    std::vector<deferred_entry> entries;
    std::vector<oppending_t *> replies;
    // Work that must not reach the stores before the read's entries do (a finished report
    // record's removal, for one): run once they are written.
    std::vector<std::pair<void (*)(void *), void *>> after_store;
};

thread_local intake_read intake;
thread_local const QE *new_entry = nullptr;  // connector_intake_mark_new

// The entries of a read join their queues: run once the read's last reply is written (or
// dropped with its session), on the thread that wrote it.
void publish_entries(void *arg) {
    auto *entries = static_cast<std::vector<deferred_entry> *>(arg);
    // The entries for one connector that follow each other join its queues together.
    std::vector<QE *> run;
    run.reserve(entries->size());
    for (size_t i = 0; i < entries->size(); i++) {
        run.push_back((*entries)[i].qe);
        connector_t *target = (*entries)[i].target;
        if (i + 1 == entries->size() || (*entries)[i + 1].target != target) {
            connector_add_to_user_all(target, run.data(), static_cast<int>(run.size()));
            run.clear();
        }
    }
    delete entries;
}

}  // namespace

// A message the store could not keep is refused, and then nothing of it goes on: its sender
// hears that it was not taken, so it is not routed (a retry of the sender would be a duplicate,
// and a receipt for it would come under an id the sender was never given). What was made for it
// before the save is undone: its report record, its record when it was saved alone, and the
// route log says it was rejected.
void connector_refuse_unstored(connectorchild_t *cc, connector_t *target, QE *qe) {
    // One line a message, below the default level: under a full disk every message comes here,
    // and the general log says once that the store cannot be written.
    xlog(XLOG_DEBUG, "%s: %s could not save qe `%s', refusing it\n", __func__, ccname(cc),
         qe_id_s(qe));
    if (qe->wants_dlr) dlr_removeforqe(cc, qe);
    if (qe->flags & QE_FLAG_DB_LEVELDB) qe_db_remove(qe);
    routelog_update(qe, QRP_STATUS_REJECTED, target ? target->name : nullptr, false, false);
    qe_free(qe);
}

namespace {

// SMPP frames: command_id at bytes 4..7, command_status at 8..11. A positive answer to a
// message whose entry did not reach the store becomes the answer a save that fails at once
// gets (ESME_RMSGQFUL), which carries no body.
void fail_smpp_reply(oppending_t *op) {
    const uint32_t submit_resp = 0x80000004u, deliver_resp = 0x80000005u, data_resp = 0x80000103u,
                   rmsgqful = 0x14;
    if (vbuf_length(&op->vbuf) < 16) return;
    auto *p = reinterpret_cast<unsigned char *>(op->vbuf.ptr);
    uint32_t id = bytes_get_be32(p + 4);
    if (id != submit_resp && id != deliver_resp && id != data_resp) return;
    if (bytes_get_be32(p + 8) != 0) return;
    bytes_put_be32(p, 16);
    bytes_put_be32(p + 8, rmsgqful);
    op->vbuf.len = 16;
}

}  // namespace

/* ---- the account values of an intake ---- */

namespace {

// The account values of this thread's entry in intake, for the entry (and the session's user
// as it was) they were read for.
struct account_view_slot {
    bool valid = false;
    const connectorchild_t *cc = nullptr;
    const QE *qe = nullptr;
    int32_t startsecs = 0, startmsecs = 0;  // an entry made since at the same address differs
    int username_gen = 0;
    cc_account_view_t view;
};
thread_local account_view_slot account_view;

void assign_nonempty(std::string *to, const char *from) {
    if (nonempty(from))
        to->assign(from);
    else
        to->clear();
}

}  // namespace

void cc_account_view_take_locked(connectorchild_t *cc, const QE *qe) {
    account_view_slot &s = account_view;
    s.valid = false;
    if (!cc || !qe) return;
    s.cc = cc;
    s.qe = qe;
    s.startsecs = qe->startsecs.value;
    s.startmsecs = qe->startmsecs.value;
    s.username_gen = __atomic_load_n(&cc->username_gen, __ATOMIC_ACQUIRE);
    cc_account_view_t &v = s.view;
    accessuser_t *au = cc->au;
    v.has_au = au != nullptr;
    if (au) {
        mutex_guard_t a(au->lock);
        assign_nonempty(&v.route, au->route);
        assign_nonempty(&v.routelist, au->routelistname);
        assign_nonempty(&v.routesat, au->routesat);
        assign_nonempty(&v.throttle_name, au->throttleName);
        v.min_vp = au->min_vp;
        v.max_vp = au->max_vp;
        v.has_force_source = au->forcesourceaddr != nullptr;
        assign_nonempty(&v.force_source, au->forcesourceaddr);
        v.checks_sources = pbuf_size(au->valid_source_addresses) > 0;
    }
    s.valid = true;
}

const cc_account_view_t *cc_account_view_for(const connectorchild_t *cc, const QE *qe) {
    const account_view_slot &s = account_view;
    if (!s.valid || !cc || s.cc != cc || s.qe != qe || s.startsecs != qe->startsecs.value ||
        s.startmsecs != qe->startmsecs.value ||
        // A login, logout or new user of the session since: the account is read anew.
        s.username_gen != __atomic_load_n(&cc->username_gen, __ATOMIC_ACQUIRE))
        return nullptr;
    return &s.view;
}

void cc_account_view_drop(void) {
    account_view.valid = false;
}

extern "C" {

/* ---- settings ---- */

void connector_engine_settings_get(connector_engine_settings_t *out) {
    mutex_guard_t g(settings_lock());
    *out = engine_settings;
    out->routedlr = engine_settings.routedlr ? xstrdup(engine_settings.routedlr) : nullptr;
}

void connector_engine_settings_release(connector_engine_settings_t *s) {
    if (!s) return;
    zot_free(s->routedlr);
    s->routedlr = nullptr;
}

void connector_engine_settings_set(const connector_engine_settings_t *in) {
    mutex_guard_t g(settings_lock());
    zot_free(engine_settings.routedlr);
    engine_settings = *in;
    engine_settings.routedlr = in->routedlr ? xstrdup(in->routedlr) : nullptr;
    engine_maxtotal.store(in->maxtotalqueuesize, std::memory_order_release);
    engine_maxtotal_soft.store(in->maxtotalqueuesize_soft, std::memory_order_release);
    engine_noexpire.store(in->noexpire, std::memory_order_release);
    engine_routelist.store(in->routelist, std::memory_order_release);
}

routelist_t *connector_engine_routelist(void) {
    return engine_routelist.load(std::memory_order_acquire);
}

void connector_totalqueuesize_init(void) {
    if (!totalcount.lock) totalcount.lock = mutex_create();
    totalcount.second = -1;
}

void connector_totalqueuesize_clear(void) {
    mutex_destroy(totalcount.lock);
    totalcount.lock = nullptr;
}

int connector_autowap_compile(connector_t *connector) {
    if (!connector) return -1;
    int err = 0;
    PCRE2_SIZE off = 0;
    auto pat = reinterpret_cast<PCRE2_SPTR>(autowap_pattern);
    if (!connector->wap_regexp_in)
        connector->wap_regexp_in =
            pcre2_compile(pat, PCRE2_ZERO_TERMINATED, 0, &err, &off, nullptr);
    if (!connector->wap_regexp_in_utf8)
        connector->wap_regexp_in_utf8 =
            pcre2_compile(pat, PCRE2_ZERO_TERMINATED, PCRE2_UTF | PCRE2_UCP, &err, &off, nullptr);
    return (connector->wap_regexp_in && connector->wap_regexp_in_utf8) ? 0 : -1;
}

void connector_autowap_free(connector_t *connector) {
    if (!connector) return;
    pcre2_code_free(static_cast<pcre2_code *>(connector->wap_regexp_in));
    pcre2_code_free(static_cast<pcre2_code *>(connector->wap_regexp_in_utf8));
    connector->wap_regexp_in = nullptr;
    connector->wap_regexp_in_utf8 = nullptr;
}

/* ---- creating an entry ---- */

namespace {

// The session's user name, on an entry of an incoming connector; the entry holds no name.
// A new entry (take_view) also has what its intake needs of the account noted, under the
// same lock.
void add_username(connectorchild_t *cc, QE *qe, bool take_view) {
    if (!cc || !cc->connector || cc->connector->type != CONNECTOR_TYPE_INCOMING) return;
    mutex_guard_t g(cc->userlock);
    if (nonempty(cc->username)) {
        qe_option_add(qe, QRP_KEY_USERNAME, cc->username);
        if (xlog_wanted(XLOG_DEBUG))
            xlog(XLOG_DEBUG, "%s: %s return `%s'\n", __func__, ccname(cc), cc->username);
    }
    if (take_view) cc_account_view_take_locked(cc, qe);
}

}  // namespace

void connector_get_qe_username(connectorchild_t *cc, QE *qe) {
    if (!qe) return;
    qe_option_delete(qe, QRP_KEY_USERNAME);
    add_username(cc, qe, false);
}

QE *connector_createqe(connectorchild_t *cc) {
    time_t secs = 0;
    long usecs = 0;
    xgettime2(&secs, &usecs);
    // The one reading of the clock: the entry's hold time and its STARTSECS and STARTMSECS.
    QE *qe = qe_create_started(secs, usecs);
    if (!qe) return nullptr;
    // A new entry holds none of the options set below: each is added, which a replace would
    // do after a look-up and delete that find nothing.
    if (cc) {
        if (nonempty(cc->remoteip)) qe_option_add(qe, QRP_KEY_REMOTEIP, cc->remoteip);
        if (nonempty(cc->remoteport)) qe_option_add(qe, QRP_KEY_REMOTEPORT, cc->remoteport);
        add_username(cc, qe, true);
        connector_t *c = cc->connector;
        if (c) {
            if (c->default_vp != CONNECTOR_UNSET) qe_option_addint(qe, QRP_KEY_VP, c->default_vp);
            qe_option_add(qe, QRP_KEY_CONNECTOR, nn(c->name));
            qe_option_addint(qe, QRP_KEY_QPRIORITY, c->qpriority);
            // The plain header every connector gives its entries, kept in the entry's block.
            qe_plain_udh(qe);
            const char *origin = connector_option_get(c, QRP_KEY_ORIGIN);
            if (origin) qe_option_add(qe, QRP_KEY_ORIGIN, origin);
        }
        qe_db_getid(qe);
        // Every message passes here: the call and its arguments only when the line is kept.
        if (__atomic_load_n(&xloglevel, __ATOMIC_RELAXED) >= XLOG_DEBUG2)
            xlog(XLOG_DEBUG2, "%s: %s qe `%s' created with holduntil %ld.%06ld\n", __func__,
                 ccname(cc), qe_id_s(qe), static_cast<long>(qe->holduntil.tv_sec),
                 static_cast<long>(qe->holduntil.tv_usec));
    } else if (__atomic_load_n(&xloglevel, __ATOMIC_RELAXED) >= XLOG_DEBUG2) {
        xlog(XLOG_DEBUG2, "%s: qe created at %p by %s at %ld.%06ld\n", __func__,
             static_cast<void *>(qe), "unknown", static_cast<long>(secs), usecs);
    }
    return qe;
}

/* ---- report request ---- */

int connector_should_create_dlr2(connectorchild_t *cc, int qedlr) {
    connector_t *c = cc ? cc->connector : nullptr;
    int v;
    if (c && c->force_dlr_in >= 0) {
        v = c->force_dlr_in;
        // A forced local report gives way to a real report the message asked for.
        if ((v & 4) && qedlr > 0 && !(qedlr & 4)) v = qedlr;
    } else {
        v = qedlr >= 0 ? qedlr : (c ? c->default_dlr_in : -1);
    }
    if (v < 0) v = 0;
    DLOG(XLOG_DEBUG, "%s: %s dlr value %d\n", __func__, ccname(cc), v);
    return v;
}

int connector_should_create_dlr(connectorchild_t *cc, QE *qe) {
    int qedlr = has_number(qe, QRP_KEY_DLR) ? qe_option_getint(qe, QRP_KEY_DLR, -1) : -1;
    int v = connector_should_create_dlr2(cc, qedlr);
    if (v <= 0)
        qe_option_delete(qe, QRP_KEY_DLR);
    else
        qe_option_replaceint(qe, QRP_KEY_DLR, v);
    return v;
}

/* ---- text steps ---- */

// The text/plain part of an MMS (depth first, first found), or NULL.
static mimepart_t *first_text_part(mimepart_t *part) {
    if (!part) return nullptr;
    if (part->body && part->content_type && strcasecmp(part->content_type, "text/plain") == 0)
        return part;
    for (int i = 0; i < pbuf_size(part->parts); i++)
        if (mimepart_t *p = first_text_part(static_cast<mimepart_t *>(pbuf_getat(part->parts, i))))
            return p;
    return nullptr;
}

void connector_parse_message(connectorchild_t *cc, QE *qe) {
    connector_t *c = cc ? cc->connector : nullptr;
    if (!c || !nonempty(c->parsemessage) || !qe) return;
    int msgtype = qe_option_getint(qe, QRP_KEY_MSGTYPE, 1);
    if (msgtype != 1 && msgtype != 7) return;
    vbuf_t text, kept;
    vbuf_init0(&text);
    vbuf_init0(&kept);
    int len = 0;
    const char *msg = qe_get_message(qe, &len, nullptr);
    if (msgtype == 1) {
        int charcode = qe_option_getint(qe, QRP_KEY_CHARCODE, 0);
        if (charcode == 0) charcode = 3;
        if (charcode == 3)
            vbuf_append2(&text, msg ? msg : "", len);
        else
            recode(msg ? msg : "", len, charcode, &text, QRP_ENCODING_LATIN1);
    } else {
        vbuf_append2(&kept, msg ? msg : "", len);
        int slen = 0;
        const char *subject = qe_option_get2(qe, QRP_KEY_SUBJECT, &slen);
        if (subject) {
            vbuf_append2(&text, subject, slen);
        } else {
            if (!qe->mms) mms_createfromqe(qe);
            mimepart_t *part = first_text_part(qe->mms ? qe->mms->body : nullptr);
            if (!part) {
                vbuf_freeptr(&text);
                vbuf_freeptr(&kept);
                return;
            }
            if (part->charset > 0 && part->charset != 3)
                recode(vbuf_tostring(part->body), vbuf_length(part->body), part->charset, &text,
                       QRP_ENCODING_LATIN1);
            else
                vbuf_appendbuf(&text, part->body);
            xlog(XLOG_DEBUG2, "%s: %s found text/plain part `%s', len %d\n", __func__, ccname(cc),
                 vbuf_tostring(&text), vbuf_length(&text));
        }
    }
    xlog(XLOG_DEBUG2, "%s: %s parse %d chars in charset %d using '%s'\n", __func__, ccname(cc),
         vbuf_length(&text), 3, c->parsemessage);
    qrp_oh_t oh;
    qrp_oh_init(&oh, 8);
    parse_message(&oh, c->parsemessage, vbuf_tostring(&text), vbuf_length(&text), 140, 3);
    bool gotmessage = false;
    for (int i = 0; i < pbuf_size(&oh.options); i++) {
        auto *o = static_cast<qrp_option_t *>(pbuf_getat(&oh.options, i));
        if (!o || o->key <= 0 || qrp_option_isdeleted(o)) continue;
        int n = 0;
        const char *v = qrp_option_get2(o, &n);
        qe_option_replace2(qe, o->key, v, n);
        if (o->key == QRP_KEY_MESSAGE) gotmessage = true;
        if (o->key == QRP_KEY_KEYWORD)
            xlog(XLOG_DEBUG, "%s: %s keyword %.*s\n", __func__, ccname(cc), n, v);
    }
    if (msgtype == 7)
        qe_option_replace2(qe, QRP_KEY_MESSAGE, vbuf_tostring(&kept), vbuf_length(&kept));
    else if (gotmessage)
        qe_option_replaceint(qe, QRP_KEY_CHARCODE, 3);
    qrp_oh_destroy(&oh);
    vbuf_freeptr(&text);
    vbuf_freeptr(&kept);
}

void connector_autowap(connectorchild_t *cc, QE *qe) {
    connector_t *c = cc ? cc->connector : nullptr;
    if (!c || !c->wap_regexp_in || !qe) return;
    int msgtype = qe_option_getint(qe, QRP_KEY_MSGTYPE, 1);
    vbuf_t text;
    vbuf_init0(&text);
    int len = 0;
    const char *msg = qe_get_message(qe, &len, nullptr);
    if (msgtype == 1) {
        vbuf_append2(&text, msg ? msg : "", len);
    } else if (msgtype == 6) {
        vbuf_t mail;
        vbuf_init0(&mail);
        vbuf_append(&mail, nn(qe_option_get(qe, QRP_KEY_HEADER)));
        vbuf_append(&mail, "\n");
        vbuf_append2(&mail, msg ? msg : "", len);
        mimemail_t *m = mime_parse2(&mail, 30000, 6, 0, 0, nullptr, 0);
        if (m) {
            if (m->body) vbuf_appendbuf(&text, m->body);
            mimemail_free(m);
        }
        vbuf_freeptr(&mail);
    } else {
        xlog(XLOG_DEBUG2, "%s: %s will not handle msgtype %d\n", __func__, ccname(cc), msgtype);
        return;
    }
    pcre2_code *re = static_cast<pcre2_code *>(c->wap_regexp_in);
    if (qe_option_getint(qe, QRP_KEY_CHARCODE, 0) == 4) {
        vbuf_t utf8;
        vbuf_init0(&utf8);
        recode(vbuf_tostring(&text), vbuf_length(&text), 4, &utf8, QRP_ENCODING_UTF8);
        vbuf_freeptr(&text);
        text = utf8;
        re = static_cast<pcre2_code *>(c->wap_regexp_in_utf8);
    }
    pcre2_match_data *md = pcre2_match_data_create_from_pattern(re, nullptr);
    int rc = pcre2_match(re, reinterpret_cast<PCRE2_SPTR>(vbuf_tostring(&text)), vbuf_length(&text),
                         0, 0, md, nullptr);
    if (rc < 3) {
        pcre2_match_data_free(md);
        vbuf_freeptr(&text);
        return;
    }
    PCRE2_SIZE *ov = pcre2_get_ovector_pointer(md);
    const char *t = vbuf_tostring(&text);
    std::string url = trimmed(t + ov[4], ov[5] - ov[4]);
    std::string pre = trimmed(t, ov[0]);
    std::string post = trimmed(t + ov[1], vbuf_length(&text) - ov[1]);
    pcre2_match_data_free(md);
    xlog(XLOG_DEBUG, "%s: %s extracted URL: `%.*s' from message %s\n", __func__, ccname(cc),
         static_cast<int>(url.size()), url.data(), qe_id_s(qe));
    xlog(XLOG_DEBUG2, "%s: %s extracted pre of %d bytes: `%.*s'\n", __func__, ccname(cc),
         static_cast<int>(pre.size()), static_cast<int>(pre.size()), pre.data());
    xlog(XLOG_DEBUG2, "%s: %s extracted post of %d bytes: `%.*s'\n", __func__, ccname(cc),
         static_cast<int>(post.size()), static_cast<int>(post.size()), post.data());
    std::string desc;
    if (pre.empty() && post.empty()) {
        desc = trimmed(t, vbuf_length(&text));
    } else {
        desc = pre;
        if (!pre.empty() && !post.empty()) desc += " ";
        desc += post;
        xlog(XLOG_DEBUG, "%s: %s cleaned body: `%s'\n", __func__, ccname(cc), desc.c_str());
    }
    vbuf_freeptr(&text);
    if (!nonempty(qe_id_s(qe))) qe_db_getid(qe);
    wapdata_t *wd = wapdata_create();
    vbuf_append2(&wd->href, url.data(), static_cast<int>(url.size()));
    wd->si_desc = xstrdup(desc.c_str());
    vbuf_t out;
    vbuf_init0(&out);
    wsp_buildheader_push(&out, static_cast<int>(qe_id_i(qe)), 0x2E, nullptr, 0, nullptr, 0,
                         nullptr);
    wap_builddata_push(&out, 2, 5, wd);
    wapdata_free(wd);
    qe_option_replace2(qe, QRP_KEY_MESSAGE, vbuf_tostring(&out), vbuf_length(&out));
    qe_option_replaceint(qe, QRP_KEY_MSGTYPE, 9);
    qe_option_replaceint(qe, QRP_KEY_CHARCODE, 2);
    vbuf_freeptr(&out);
}

/* ---- limits ---- */

int connectors_totalqueuesizeexceeded(connector_t *connector, connectorthread_t *ct) {
    const int maxtotal = engine_maxtotal.load(std::memory_order_acquire);
    const int maxtotal_soft = engine_maxtotal_soft.load(std::memory_order_acquire);
    if (maxtotal <= 0 && maxtotal_soft <= 0) return 0;
    int f[3] = {0, 0, 0};
    if (ct)
        memcpy(f, ct->connector_flags, sizeof f);
    else
        connector_get_all_flags(connector, f);
    const char *name = connector ? nn(connector->name) : "";
    xlog(XLOG_DEBUG2, "%s: %s got flags 0x%02x%02x\n", __func__, name, f[CONNECTOR_FLAGS2],
         f[CONNECTOR_FLAGS1]);
    if (f[CONNECTOR_FLAGS1] & CONNECTOR_FLAG_IGNOREMAXTOTALQUEUESIZE) {
        xlog(XLOG_DEBUG2, "%s: %s ignored\n", __func__, name);
        return 0;
    }
    if (!totalcount.lock) connector_totalqueuesize_init();
    time_t mono = ct ? ct->now.monotonic.tv_sec : mono_secs();
    int total;
    {
        mutex_guard_t g(totalcount.lock);
        if (totalcount.second != mono) {
            totalcount.count = connectors_totalqueuesize(xgetsecs2(__func__));
            totalcount.second = mono;
        }
        total = totalcount.count;
    }
    xlog(XLOG_DEBUG2, "%s: %s got total %d\n", __func__, name, total);
    if (maxtotal > 0 && total > maxtotal) return 1;
    if (maxtotal_soft > 0 && total > maxtotal_soft) {
        xlog(XLOG_DEBUG, "%s: %s Total size %d, sleeping 0.1 second\n", __func__, name, total);
        xpause(100);
    }
    xlog(XLOG_DEBUG2, "%s: %s done, return NO\n", __func__, name);
    return 0;
}

int cc_check_credits(connectorchild_t *cc) {
    int rc = access_checkcredit_for_pdus(cc, 1, nullptr);
    if (rc != 0) {
        char user[128] = "";
        if (cc) {
            mutex_guard_t g(cc->userlock);
            snprintf(user, sizeof user, "%s", nn(cc->username));
        }
        // The event log line is the credit check's own, for every intake alike.
        xlog(XLOG_INFO, "%s: %s credit check refused user `%s' with %d\n", __func__, ccname(cc),
             user, rc);
    }
    return rc;
}

/* ---- intake ---- */

int cc_handled_by_throttling(connectorchild_t *cc, QE *qe, throttling_result_t *result, int *ret) {
    int verdict = cc && cc->connector
                      ? cc_throttle_in(cc, qe, result)
                      : throttling_check(nullptr, qe, 1, xgetsecs2(__func__), result);
    if (verdict != THROTTLING_REJECT && verdict != THROTTLING_DROP) return 0;
    notify_throttle(cc, nn(result->status_info_text));
    qe_free(qe);
    *ret = verdict == THROTTLING_REJECT ? 17 : 0;
    return 1;
}

int connector_handle_received(connectorchild_t *cc, QE *qe, qeid_t *id, vbuf_t *status_info_text) {
    // The account values noted when the entry was made serve this intake only.
    struct view_end {
        ~view_end() { cc_account_view_drop(); }
    } view_end;
    if (!qe) return 0;
    // An instance's thread or reader that a refresh went ahead without (it waited in a plugin
    // or for a slow peer past the pause's bound) waits for the refresh's end before anything
    // of it reads the connectors' list and settings, which the refresh is changing now.
    connector_checkrefresh_own();
    // Entries answered earlier in the same read are done before anything received after them.
    cc_complete_answered();
    if (xlog_wanted(XLOG_DEBUG)) xlog(XLOG_DEBUG, "%s: %s enter\n", __func__, ccname(cc));
    qe_id_copy(qe, id);
    int msgtype = qe_option_getint(qe, QRP_KEY_MSGTYPE, 1);
    switch (msgtype) {
        case 5:
        case 13:
        case 14:
        case 16:
        case 18:
            qe_option_delete(qe, QRP_KEY_DLR);
            qe->wants_dlr = 0;
            break;
        case 17:
            qe->wants_dlr = 0;
            break;
        default: {
            throttling_result_t result;
            throttling_result_init(&result);
            int ret = 0;
            if (cc_handled_by_throttling(cc, qe, &result, &ret)) {
                if (status_info_text) {
                    vbuf_init(status_info_text);
                    vbuf_append(status_info_text, nn(result.status_info_text));
                }
                throttling_result_destroy(&result);
                return ret;
            }
            if (nonempty(result.reroute_to))
                qe_option_replace(qe, QRP_KEY_THROTTLING_ROUTE, result.reroute_to);
            else
                qe_option_delete(qe, QRP_KEY_THROTTLING_ROUTE);
            throttling_result_destroy(&result);
            qe->wants_dlr = static_cast<dlrvalue_t>(connector_should_create_dlr(cc, qe));
            if (qe->wants_dlr != 0 && !dlr_allow_new()) {
                qe_free(qe);
                return 17;
            }
        }
    }
    if (qe->udh && udh_length(qe->udh) == 0) qe_update_udh(qe, "", nullptr, 0, 0);
    connector_parse_message(cc, qe);
    connector_autowap(cc, qe);
    connector_t *c = cc ? cc->connector : nullptr;
    if (c) {
        time_t mono = mono_secs();
        int rc = flood_isok(cc, qe, mono);
        if (rc != 0) {
            qe_free(qe);
            return rc;
        }
        qstats_inc(cc->qstats, mono);
        qstats_inc(c->qstats, mono);
        if (c->force_destport_in > 0)
            qe_option_replaceint(qe, QRP_KEY_DESTPORT, c->force_destport_in);
        if (c->force_sourceport_in > 0)
            qe_option_replaceint(qe, QRP_KEY_SOURCEPORT, c->force_sourceport_in);
    }
    if (!engine_noexpire.load(std::memory_order_acquire) && (!cc || cc_proxy_state(cc) == 0) &&
        has_number(qe, QRP_KEY_VP) && qe_option_getint(qe, QRP_KEY_VP, 0) <= 0) {
        qe_free(qe);
        return 19;
    }
    qeid_t got;
    got.i = 0;
    got.s[0] = 0;
    int rc = connector_doroute(cc, qe, msgtype == 5 ? 5 : 1, &got);
    if (rc != 0) return rc;
    // Handed to the route workers, the enqueue reports nothing yet: the id of the entry
    // taken above stays, so the sender still learns its message id.
    if (id && got.s[0]) *id = got;
    if (msgtype != 21) access_charge(cc);
    return 0;
}

/* ---- the intake of one read ---- */

void connector_intake_begin(connectorthread_t *ct) {
    if (!ct || !ct->cc || !ct->cc->connector || intake.cc) return;
    intake.cc = ct->cc;
    intake.group = persistfiles && ct->cc->connector->protocol == PROTOCOL_SMPP;
    // The route log's records of the read's new entries join its chain together, under one
    // hold of the lock that every intake thread takes for each message, instead of one hold
    // each. Only where the read's replies wait for its end: the entries are seen by others
    // only once stored, and a reply written during the read would find its entry's record
    // not yet held. An entry handed on at once has the records joined first.
    if (intake.group) qeinfo_db_gather_begin();
}

int connector_intake_holds_replies(void) {
    return intake.cc && intake.group ? 1 : 0;
}

int connector_intake_defer(connector_t *target, QE *qe, int *rc) {
    *rc = 0;
    // A proxied entry answers through its partner's response, not through this read.
    if (!intake.cc || !target || !qe || qe->post_response) return 0;
    qe_setmerging(qe, 0);
    qe_option_replaceint(qe, QRP_KEY_PDUSEQMAX, 0);
    int saved = 0;
    if (persistfiles)
        saved = intake.group ? qe_db_save_grouped(target, qe) : qe_db_save(target, qe, nullptr);
    if (saved != 0) {
        // Not stored: refused, and the sender hears of it.
        connector_refuse_unstored(intake.cc, target, qe);
        *rc = 1;
        return 1;
    }
    intake.entries.push_back({target, qe, saved == 0 && intake.group && persistfiles});
    return 1;
}

void connector_intake_mark_new(QE *qe) {
    new_entry = qe;
}

const QE *connector_intake_swap_new(const QE *qe) {
    const QE *was = new_entry;
    new_entry = qe;
    return was;
}

int connector_intake_is_new(const QE *qe) {
    return qe && qe == new_entry;
}

int connector_intake_take_new(const QE *qe) {
    if (!qe || qe != new_entry) return 0;
    new_entry = nullptr;
    return 1;
}

int connector_intake_hold_reply(connectorchild_t *cc, oppending_t *op) {
    if (!cc || intake.cc != cc || !op) return 0;
    if (intake.group) {
        intake.replies.push_back(op);
        return 1;
    }
    // Stored already: the reply goes out as it comes (a driver may wait for it within the
    // read), and the entries taken so far follow it.
    if (!intake.entries.empty() && !op->after_write) {
        auto *entries = new std::vector<deferred_entry>();
        entries->swap(intake.entries);
        op->after_write = publish_entries;
        op->after_write_arg = entries;
    }
    return 0;
}

int connector_intake_join_after(void (*fn)(void *), void *arg, void (*next)(void *),
                                void *next_arg) {
    if (fn != publish_entries || next != publish_entries || !arg || !next_arg || arg == next_arg)
        return 0;
    auto *into = static_cast<std::vector<deferred_entry> *>(arg);
    auto *from = static_cast<std::vector<deferred_entry> *>(next_arg);
    into->insert(into->end(), from->begin(), from->end());
    delete from;
    return 1;
}

int connector_intake_after_entries(void (*fn)(void *), void *arg,
                                   void (*each)(const char *id, void *ctx), void *ctx) {
    if (fn != publish_entries || !arg) return 0;
    auto *entries = static_cast<std::vector<deferred_entry> *>(arg);
    if (each)
        for (const deferred_entry &d : *entries) each(qe_id_s(d.qe), ctx);
    return int(entries->size());
}

int connector_intake_refuse_after(connectorchild_t *cc, void (*fn)(void *), void *arg) {
    if (fn != publish_entries || !arg) return 0;
    auto *entries = static_cast<std::vector<deferred_entry> *>(arg);
    for (deferred_entry &d : *entries) connector_refuse_unstored(cc, d.target, d.qe);
    delete entries;
    return 1;
}

int connector_intake_after_store(void (*fn)(void *), void *arg) {
    if (!intake.cc || !fn) return 0;
    intake.after_store.emplace_back(fn, arg);
    return 1;
}

namespace {

// What waited for the read's entries to be written, run once they are: whether or not the
// store took them (entries it failed are kept in memory and their senders told), nothing is
// left to wait for.
void run_after_store() {
    std::vector<std::pair<void (*)(void *), void *>> due;
    due.swap(intake.after_store);
    for (auto &[fn, arg] : due) fn(arg);
    due.clear();
    if (intake.after_store.empty()) intake.after_store.swap(due);  // keeps the storage
}

// The read's entries stored (committed together where the read groups them) and its replies
// handed to the writer; the entries join their queues once the last reply is written.
void store_and_answer(connectorchild_t *cc) {
    if (intake.entries.empty() && intake.replies.empty()) {
        run_after_store();
        return;
    }
    bool grouped = false;
    for (const deferred_entry &d : intake.entries) grouped = grouped || d.grouped;
    if (grouped && qe_db_commit_group() != 0) {
        // Every positive answer of the read becomes a refusal, so every entry of the read is
        // refused with it: one saved alone is taken out of the store again.
        for (deferred_entry &d : intake.entries) {
            if (d.grouped) d.qe->flags &= ~QE_FLAG_DB_LEVELDB;
            connector_refuse_unstored(cc, d.target, d.qe);
        }
        intake.entries.clear();
        for (oppending_t *op : intake.replies) fail_smpp_reply(op);
    }
    // Before the replies: what it writes is written or held by then, and the writer writes
    // out what is held before it writes replies, so that a peer that has its reply finds
    // nothing of it left in the stores.
    run_after_store();
    std::vector<deferred_entry> *entries = nullptr;
    if (!intake.entries.empty()) {
        entries = new std::vector<deferred_entry>();
        entries->swap(intake.entries);
    }
    if (entries && !intake.replies.empty()) {
        intake.replies.back()->after_write = publish_entries;
        intake.replies.back()->after_write_arg = entries;
        entries = nullptr;
    }
    std::vector<oppending_t *> replies;
    replies.swap(intake.replies);
    cc_add_pending_replies(cc, replies.data(), int(replies.size()), CSM_EVENT_DATA_TO_SEND);
    if (entries) publish_entries(entries);
    // Keeps the storage for the next read.
    replies.clear();
    intake.replies.swap(replies);
}

}  // namespace

void connector_intake_end(connectorthread_t *ct) {
    cc_run_after_writes();
    if (!ct || !intake.cc || intake.cc != ct->cc) return;
    connectorchild_t *cc = intake.cc;
    intake.cc = nullptr;
    if (intake.group) qeinfo_db_gather_end();  // held before the entries' commit
    store_and_answer(cc);
}

/* ---- relayed deletes ---- */

QE *connector_build_forward_delete_qe(connectorchild_t *cc, dlr_messageinfo_t *info,
                                      int sourceaddrton, int sourceaddrnpi) {
    if (!info) return nullptr;
    QE *qe = connector_createqe(cc);
    if (!qe) return nullptr;
    qe_option_replaceint(qe, QRP_KEY_MSGTYPE, DLR_MSGTYPE_DELETE);
    if (nonempty(info->keyword)) qe_option_replace(qe, QRP_KEY_MESSAGEID, info->keyword);
    vbuf_t src, dst;
    vbuf_init0(&src);
    vbuf_init0(&dst);
    vbuf_append(&dst, nn(info->destaddr));
    if (sourceaddrton < 0 && sourceaddrnpi < 0) {
        xlog(XLOG_DEBUG, "%s: %s forwarding delete request for `%s', id `%s', keyword `%s'\n",
             __func__, ccname(cc), nn(info->destaddr), nn(info->id), nn(info->keyword));
    } else {
        vbuf_append(&src, nn(info->sourceaddr));
        qe_option_replaceint(qe, QRP_KEY_SOURCEADDRTON, sourceaddrton);
        qe_option_replaceint(qe, QRP_KEY_SOURCEADDRNPI, sourceaddrnpi);
        xlog(XLOG_DEBUG, "%s: %s forwarding delete request for `%s' -> `%s', keyword `%s'\n",
             __func__, ccname(cc), nn(info->sourceaddr), nn(info->destaddr), nn(info->keyword));
    }
    connector_setformattedaddresses(cc, qe, &src, &dst);
    vbuf_freeptr(&src);
    vbuf_freeptr(&dst);
    return qe;
}

/* ---- decoded message records ---- */

namespace {

bool port_key(int key) {
    return key == QRP_KEY_SOURCEPORT || key == QRP_KEY_DESTPORT || key == QRP_KEY_CONCATSMSREF ||
           key == QRP_KEY_CONCATSMSSEQ || key == QRP_KEY_CONCATSMSMAX;
}

// A number when the whole text is one (white space around it allowed), else -1.
int32_t numeric_or_minus1(const char *s, int len) {
    std::string t(s ? s : "", s ? static_cast<size_t>(len) : 0);
    char *end = nullptr;
    errno = 0;
    long v = strtol(t.c_str(), &end, 10);
    if (end == t.c_str() || errno != 0 || v < INT32_MIN || v > INT32_MAX) return -1;
    while (*end == ' ' || *end == '\t') end++;
    return *end ? -1 : static_cast<int32_t>(v);
}

void copy_record_options(QE *qe, qrp_oh_t *oh) {
    if (!oh) return;
    for (int i = 0; i < pbuf_size(&oh->options); i++) {
        auto *o = static_cast<qrp_option_t *>(pbuf_getat(&oh->options, i));
        if (!o || o->key <= 0 || qrp_option_isdeleted(o)) continue;
        if (port_key(o->key)) {
            int32_t v;
            if (o->valuetype == QRP_TYPE_INT) {
                v = qrp_option_getint(o, -1);
            } else {
                int n = 0;
                const char *t = qrp_option_get2(o, &n);
                v = numeric_or_minus1(t, n);
            }
            qe_option_replaceint(qe, o->key, v);
            continue;
        }
        if (qrp_issystemkwh(qrp_getkwhfromkey(o->key))) continue;
        qe_option_add0(qe, qrp_option_dup(o));
    }
}

}  // namespace

QE *connector_message_to_qe(connectorchild_t *cc, message_t *message, qeid_t *id, int *ret) {
    int dummy = 0;
    if (!ret) ret = &dummy;
    *ret = 0;
    if (id) {
        id->i = 0;
        id->s[0] = 0;
    }
    if (!message) {
        *ret = 1;
        return nullptr;
    }
    throttle_control_cc(cc);
    int rc = access_checkcredit_for_pdus(cc, 1, nullptr);
    if (rc != 0) {
        *ret = rc;
        return nullptr;
    }
    connector_t *c = cc ? cc->connector : nullptr;
    if (connectors_totalqueuesizeexceeded(c, nullptr)) {
        *ret = 17;
        return nullptr;
    }
    QE *qe = connector_createqe(cc);
    if (!qe) {
        *ret = 1;
        return nullptr;
    }
    vbuf_t src, dst;
    vbuf_init0(&src);
    vbuf_init0(&dst);
    vbuf_append(&src, nn(message->sourceaddr));
    vbuf_append(&dst, nn(message->destaddr));
    rc = connector_setaddresses(cc, qe, &src, &dst);
    vbuf_freeptr(&src);
    vbuf_freeptr(&dst);
    if (rc != 0) {
        qe_free(qe);
        *ret = rc;
        return nullptr;
    }
    const vbuf_t *forced_source =
        c ? c->addressinfo[ADDRESSINFO_FORCED][ADDRESSINFO_SOURCE][ADDRESSINFO_IN].address
          : nullptr;
    bool source_forced = forced_source && vbuf_length(forced_source) > 0;
    connector_setaddrton(c, qe, 0, 0, source_forced ? -1 : message->sourceaddr_ton);
    connector_setaddrnpi(c, qe, 0, 0, source_forced ? -1 : message->sourceaddr_npi);
    connector_setaddrton(c, qe, 1, 0, message->destaddr_ton);
    connector_setaddrnpi(c, qe, 1, 0, message->destaddr_npi);

    if (message->udh && udh_length(message->udh) > 0) {
        vbuf_t bytes;
        vbuf_init0(&bytes);
        udh_generate(message->udh, &bytes);
        rc = qe_update_udh(qe, vbuf_tostring(&bytes), nullptr, vbuf_length(&bytes), 0);
        vbuf_freeptr(&bytes);
        if (rc != 0) {
            qe_free(qe);
            *ret = 15;
            return nullptr;
        }
    }
    // 0 is "not given" for both: a record carries a data coding scheme or a character code.
    if (message->dcs != 0)
        message->charcode = qe_parsedcs(qe, message->dcs);
    else if (message->charcode != 0)
        qe_option_replaceint(qe, QRP_KEY_CHARCODE, message->charcode);

    const char *text = message->message ? vbuf_tostring(message->message) : "";
    int textlen = message->message ? vbuf_length(message->message) : 0;
    int n = connector_formatmessage_in(cc, qe, text, textlen);
    if (n == 0 && (connector_getflags(c, CONNECTOR_FLAGS1) & CONNECTOR_FLAG_REJECT_EMPTY)) {
        xlog(XLOG_INFO, "%s: %s rejecting empty message %s\n", __func__, ccname(cc), qe_id_s(qe));
        qe_free(qe);
        *ret = 11;
        return nullptr;
    }
    connector_checkvp(cc, qe, message->vp >= 0 ? message->vp : CONNECTOR_UNSET);
    if (message->dlr > 0) qe_option_replaceint(qe, QRP_KEY_DLR, message->dlr);
    copy_record_options(qe, message->oh);
    return qe;
}

int connector_handle_message(connectorchild_t *cc, message_t *message, qeid_t *id) {
    int ret = 0;
    QE *qe = connector_message_to_qe(cc, message, id, &ret);
    if (!qe) return ret;
    if (message && nonempty(message->username))
        qe_option_replace(qe, QRP_KEY_USERNAME, message->username);
    ret = connector_plugin(cc, 1, qe, nullptr);
    if (ret != 0) {
        qe_free(qe);
        return ret;
    }
    return connector_handle_received(cc, qe, id, nullptr);
}

}  // extern "C"
