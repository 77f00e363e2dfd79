// Message intake: every received entry passes the same refusals in a fixed order (proxy
// session closing, keyed throttles, report store full, flood filter, validity) before it
// is routed and the sender is charged. From connector_handle_received on the engine owns
// the entry: each refusal frees it before answering its code.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>
#include <stdint.h>
#include <string.h>

#include <string>

#include "connectors/connector.h"
#include "connectors/connectorqueue.h"
#include "connectors/throttle.h"
#include "foundation/log.h"
#include "foundation/memory.h"
#include "foundation/recode.h"
#include "foundation/util.h"
#include "messages/dlr.h"
#include "messages/keyword.h"
#include "messages/mimeparse.h"
#include "messages/queue.h"
#include "messages/template.h"
#include "messages/udh.h"
#include "messages/wap.h"
#include "services/access.h"
#include "stores/qe-db.h"

namespace {

#define DLOG(level, ...) xlog(XLOG_FAC_DLR | (level), __VA_ARGS__)

const char *nn(const char *s) {
    return s ? s : "";
}

const char *ccname(connectorchild_t *cc) {
    return (cc && cc->nameno) ? cc->nameno : "";
}

bool nonempty(const char *s) {
    return s && *s;
}

mutex_t *settings_lock() {
    static mutex_t *m = mutex_create();
    return m;
}

connector_engine_settings_t engine_settings = {-1, -1, 0, nullptr, nullptr};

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

}  // namespace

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

void connector_get_qe_username(connectorchild_t *cc, QE *qe) {
    if (!qe) return;
    qe_option_delete(qe, QRP_KEY_USERNAME);
    if (!cc || !cc->connector || cc->connector->type != CONNECTOR_TYPE_INCOMING) return;
    mutex_guard_t g(cc->userlock);
    if (nonempty(cc->username)) {
        qe_option_replace(qe, QRP_KEY_USERNAME, cc->username);
        xlog(5, "%s: %s return `%s'\n", __func__, ccname(cc), cc->username);
    }
}

QE *connector_createqe(connectorchild_t *cc) {
    time_t secs = 0;
    long usecs = 0;
    xgettime2(&secs, &usecs);
    QE *qe = qe_create_at2(secs, usecs);
    if (!qe) return nullptr;
    if (cc) {
        if (nonempty(cc->remoteip)) qe_option_replace(qe, QRP_KEY_REMOTEIP, cc->remoteip);
        if (nonempty(cc->remoteport)) qe_option_replace(qe, QRP_KEY_REMOTEPORT, cc->remoteport);
        connector_get_qe_username(cc, qe);
        connector_t *c = cc->connector;
        if (c) {
            if (c->default_vp != CONNECTOR_UNSET)
                qe_option_replaceint(qe, QRP_KEY_VP, c->default_vp);
            qe_option_replace(qe, QRP_KEY_CONNECTOR, nn(c->name));
            qe_option_replaceint(qe, QRP_KEY_QPRIORITY, c->qpriority);
            udh_free(qe->udh);
            qe->udh = connector_createudh(c);
            const char *origin = connector_option_get(c, QRP_KEY_ORIGIN);
            if (origin) qe_option_replace(qe, QRP_KEY_ORIGIN, origin);
        }
        qe_db_getid(qe);
        xlog(6, "%s: %s qe `%s' created with holduntil %ld.%06ld\n", __func__, ccname(cc),
             qe_id_s(qe), static_cast<long>(qe->holduntil.tv_sec),
             static_cast<long>(qe->holduntil.tv_usec));
    } else {
        xlog(6, "%s: qe created at %p by %s at %ld.%06ld\n", __func__, static_cast<void *>(qe),
             "unknown", static_cast<long>(secs), usecs);
    }
    qe_option_replacetime(qe, QRP_KEY_STARTSECS, secs);
    qe_option_replaceint(qe, QRP_KEY_STARTMSECS, static_cast<int32_t>(usecs / 1000));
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
    DLOG(5, "%s: %s dlr value %d\n", __func__, ccname(cc), v);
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

void connector_parse_message(connectorchild_t *cc, QE *qe) {
    connector_t *c = cc ? cc->connector : nullptr;
    if (!c || !nonempty(c->parsemessage) || !qe) return;
    // Only plain text messages are parsed in this form of intake; MMS bodies are not read.
    if (qe_option_getint(qe, QRP_KEY_MSGTYPE, 1) != 1) return;
    int len = 0;
    const char *msg = qe_get_message(qe, &len, nullptr);
    int charcode = qe_option_getint(qe, QRP_KEY_CHARCODE, 0);
    if (charcode == 0) charcode = 3;
    vbuf_t text;
    vbuf_init0(&text);
    if (charcode == 3)
        vbuf_append2(&text, msg ? msg : "", len);
    else
        recode(msg ? msg : "", len, charcode, &text, 1 << 2);
    xlog(6, "%s: %s parse %d chars in charset %d using '%s'\n", __func__, ccname(cc),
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
        if (o->key == QRP_KEY_KEYWORD) xlog(5, "%s: %s keyword %.*s\n", __func__, ccname(cc), n, v);
    }
    if (gotmessage) qe_option_replaceint(qe, QRP_KEY_CHARCODE, 3);
    qrp_oh_destroy(&oh);
    vbuf_freeptr(&text);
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
        xlog(6, "%s: %s will not handle msgtype %d\n", __func__, ccname(cc), msgtype);
        return;
    }
    pcre2_code *re = static_cast<pcre2_code *>(c->wap_regexp_in);
    if (qe_option_getint(qe, QRP_KEY_CHARCODE, 0) == 4) {
        vbuf_t utf8;
        vbuf_init0(&utf8);
        recode(vbuf_tostring(&text), vbuf_length(&text), 4, &utf8, 1 << 5);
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
    xlog(5, "%s: %s extracted URL: `%.*s' from message %s\n", __func__, ccname(cc),
         static_cast<int>(url.size()), url.data(), qe_id_s(qe));
    xlog(6, "%s: %s extracted pre of %d bytes: `%.*s'\n", __func__, ccname(cc),
         static_cast<int>(pre.size()), static_cast<int>(pre.size()), pre.data());
    xlog(6, "%s: %s extracted post of %d bytes: `%.*s'\n", __func__, ccname(cc),
         static_cast<int>(post.size()), static_cast<int>(post.size()), post.data());
    std::string desc;
    if (pre.empty() && post.empty()) {
        desc = trimmed(t, vbuf_length(&text));
    } else {
        desc = pre;
        if (!pre.empty() && !post.empty()) desc += " ";
        desc += post;
        xlog(5, "%s: %s cleaned body: `%s'\n", __func__, ccname(cc), desc.c_str());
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
    connector_engine_settings_t s;
    connector_engine_settings_get(&s);
    connector_engine_settings_release(&s);
    if (s.maxtotalqueuesize <= 0 && s.maxtotalqueuesize_soft <= 0) return 0;
    int f[3] = {0, 0, 0};
    if (ct)
        memcpy(f, ct->connector_flags, sizeof f);
    else
        connector_get_all_flags(connector, f);
    const char *name = connector ? nn(connector->name) : "";
    xlog(6, "%s: %s got flags 0x%02x%02x\n", __func__, name, f[1], f[0]);
    if (f[0] & CONNECTOR_FLAG_IGNOREMAXTOTALQUEUESIZE) {
        xlog(6, "%s: %s ignored\n", __func__, name);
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
    xlog(6, "%s: %s got total %d\n", __func__, name, total);
    if (s.maxtotalqueuesize > 0 && total > s.maxtotalqueuesize) return 1;
    if (s.maxtotalqueuesize_soft > 0 && total > s.maxtotalqueuesize_soft) {
        xlog(5, "%s: %s Total size %d, sleeping 0.1 second\n", __func__, name, total);
        xpause(100);
    }
    xlog(6, "%s: %s done, return NO\n", __func__, name);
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
        connector_log(XLOG_INFO, CONNECTOR_EVENT_RECEIVE, cc, logdata_create1(0, rc));
        xlog(4, "%s: %s credit check refused user `%s' with %d\n", __func__, ccname(cc), user, rc);
    }
    return rc;
}

/* ---- intake ---- */

int cc_handled_by_throttling(connectorchild_t *cc, QE *qe, throttling_result_t *result, int *ret) {
    connector_t *c = cc ? cc->connector : nullptr;
    time_t now = xgetsecs2(__func__);
    int verdict = throttling_check(nullptr, qe, 1, now, result);
    if (verdict == THROTTLING_PASS && c)
        verdict = throttling_check_list(c->throttle_in, qe, 1, now, result);
    if (verdict != THROTTLING_REJECT && verdict != THROTTLING_DROP) return 0;
    qe_free(qe);
    *ret = verdict == THROTTLING_REJECT ? 17 : 0;
    return 1;
}

int connector_handle_received(connectorchild_t *cc, QE *qe, qeid_t *id, vbuf_t *status_info_text) {
    if (!qe) return 0;
    xlog(5, "%s: %s enter\n", __func__, ccname(cc));
    if (id) {
        id->i = qe_id_i(qe);
        snprintf(id->s, sizeof id->s, "%s", qe_id_s(qe));
    }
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
    connector_engine_settings_t s;
    connector_engine_settings_get(&s);
    connector_engine_settings_release(&s);
    if (!s.noexpire && (!cc || cc->proxy_state == 0) && has_number(qe, QRP_KEY_VP) &&
        qe_option_getint(qe, QRP_KEY_VP, 0) <= 0) {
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

}  // extern "C"
