// Synchronous HLR lookups. A request waits on its own response queue, registered under the
// lookup's message id; the thread that sends the lookup's report posts the result there.
// Registration, posting and giving up all happen under hlrlock, so a reply never touches a
// queue whose waiter has already gone.
#include "connectors/qeutil.h"
#include "webmail/hlrlookup.h"

#include <stdlib.h>
#include <string.h>

#include <map>
#include <mutex>
#include <string>

#include "connectors/connector-address.h"
#include "connectors/connector-logline.h"
#include "connectors/connector-threads.h"
#include "connectors/connector.h"
#include "foundation/list.h"
#include "foundation/log.h"
#include "foundation/vbufenc.h"
#include "foundation/memory.h"
#include "foundation/string.h"
#include "messages/dlr.h"
#include "messages/keyword.h"
#include "messages/option.h"
#include "messages/queue.h"
#include "services/access.h"
#include "webmail/http.h"
#include "webmail/httpserver.h"

namespace {

// Guards the map, and also the lifetime of the queues in it. A waiter destroys its queue only once
// the entry is gone, either taken by a post or erased by hlrlookup_giveup. The mutex is not
// recursive, so nothing called with it held may call back into the functions here that take it.
std::mutex hlrlock;
// Maps a lookup's message id to its waiter's queue. The map only borrows the queues; each belongs
// to the request that created it. It is null before hlr_init and after hlr_cleanup.
std::map<std::string, list_t *> *hlrmap;  // guarded by hlrlock

const int kWaitSeconds = 30;

// Adapter with the void pointer signature that list_create takes.
void free_result(void *p) {
    qrp_options_free(static_cast<qrp_oh_t *>(p));
}

// One answer document: elements opened and closed by level, in XML or JSON.
struct writer {
    // Borrowed; the writer only appends, so the caller empties the buffer first.
    vbuf_t *out;
    bool json;
    // Nesting depth, which also sets the indentation. In JSON the outer brace counts as a level of
    // its own, so the first named element sits at level 1 and its members at level 2.
    int level = 0;
    bool first = true;  // no member written yet at this level (JSON commas)

    void indent() {
        for (int i = 0; i < level; i++) vbuf_append(out, json ? "\t" : " ");
    }
    // Used for JSON only: ends the previous member with a comma where there is one and starts a
    // new line. XML elements end their own lines.
    void sep() {
        if (json && !first) vbuf_append(out, ",");
        if (json && level > 0) vbuf_append(out, "\n");
        first = false;
    }
    void open(const char *name) {
        if (json) {
            // JSON needs an enclosing object around the first name. Opening lookupResponse at
            // level 0 writes the brace, goes to level 1, writes the name there and leaves level 2
            // for its members.
            if (level == 0) {
                vbuf_append(out, "{");
                level++;
                first = true;
            }
            sep();
            indent();
            vbuf_append(out, "\"");
            vbuf_append(out, name);
            vbuf_append(out, "\": {");
        } else {
            indent();
            vbuf_append(out, "<");
            vbuf_append(out, name);
            vbuf_append(out, ">\n");
        }
        level++;
        first = true;
    }
    void close(const char *name) {
        level--;
        if (json) {
            vbuf_append(out, "\n");
            indent();
            vbuf_append(out, "}");
            // Back at level 1, only the brace added by the first open is left, so it is closed too
            // and the level returns to 0. Closing subscriber inside lookupResponse goes from 3 to
            // 2 and does not get here.
            if (level == 1) {
                vbuf_append(out, "\n}");
                level = 0;
            }
        } else {
            indent();
            vbuf_append(out, "</");
            vbuf_append(out, name);
            vbuf_append(out, ">\n");
        }
        // The closed element is itself a member of its parent, so a sibling after it needs a
        // comma.
        first = false;
    }
    void value(const char *name, const char *v) {
        if (json) {
            sep();
            indent();
            vbuf_append(out, "\"");
            vbuf_append(out, name);
            vbuf_append(out, "\": \"");
            vbuf_append_json(out, v, -1);
            vbuf_append(out, "\"");
        } else {
            indent();
            vbuf_append(out, "<");
            vbuf_append(out, name);
            vbuf_append(out, ">");
            vbuf_appendcdata(out, v);
            vbuf_append(out, "</");
            vbuf_append(out, name);
            vbuf_append(out, ">\n");
        }
    }
};

// Replaces whatever text the request held with an error document; the HTTP status is left alone.
void set_error(http_request_t *req, int code, bool json) {
    req->statustext.len = 0;
    writer w{&req->statustext, json};
    std::string c = std::to_string(code);
    w.open("lookupResponse");
    w.open("error");
    w.value("errorcode", c.c_str());
    w.value("errtext", http_hlrlookup_error_text(code));
    w.close("error");
    w.close("lookupResponse");
}

// Builds the document of a successful lookup. The hlr and location parts are left out when the
// report carries none of their values, so a client can't count on them.
void set_answer(http_request_t *req, const char *msisdn, const qrp_oh_t *res, const char *credits) {
    bool json = req->response_contenttype == HTTP_CONTENTTYPE_JSON;
    req->statustext.len = 0;
    writer w{&req->statustext, json};
    const char *mcc = qrp_oh_get(res, QRP_KEY_MCC), *mnc = qrp_oh_get(res, QRP_KEY_MNC),
               *msc = qrp_oh_get(res, QRP_KEY_MSC);
    w.open("lookupResponse");
    w.open("subscriber");
    w.value("msisdn", msisdn);
    w.close("subscriber");
    if (mcc || mnc) {
        w.open("hlr");
        if (mcc) w.value("mcc", mcc);
        if (mnc) w.value("mnc", mnc);
        w.close("hlr");
    }
    if (msc) {
        w.open("location");
        w.value("msc", msc);
        w.close("location");
    }
    // Credits appear in XML answers only, and only when a balance was found.
    if (!json && nonempty(credits)) w.value("credits", credits);
    w.close("lookupResponse");
}

}  // namespace

extern "C" {

void hlr_init(void) {
    std::lock_guard<std::mutex> g(hlrlock);
    if (!hlrmap) hlrmap = new std::map<std::string, list_t *>;
}

// Drops the registrations but not the queues, which their waiters still own and destroy. A post
// after this finds no map and returns -1.
void hlr_cleanup(void) {
    std::lock_guard<std::mutex> g(hlrlock);
    delete hlrmap;
    hlrmap = nullptr;
}

list_t *hlrlookup_respq_create(void) {
    return list_create(LISTTYPE_LL, nullptr, free_result);
}

int hlrlookup_register(const char *id, list_t *respq) {
    // Called before the guard because it takes hlrlock itself.
    hlr_init();
    std::lock_guard<std::mutex> g(hlrlock);
    // emplace never overwrites, so a second registration of an id fails and the first waiter keeps
    // its entry. A null id is stored as the empty string.
    return hlrmap->emplace(id ? id : "", respq).second ? 0 : -1;
}

void *hlrlookup_giveup(const char *id, list_t *respq) {
    std::lock_guard<std::mutex> g(hlrlock);
    // The last look and the removal share one hold of the lock, so a result is either found here
    // or its post fails and leaves it with the poster.
    void *res = list_extractfirst(respq);
    if (hlrmap && id) {
        auto it = hlrmap->find(id);
        // The entry may be gone through a post, or belong to another queue under the same id; only
        // the caller's own is erased.
        if (it != hlrmap->end() && it->second == respq) hlrmap->erase(it);
    }
    return res;
}

// Called with hlrlock held.
static list_t *get_respq_locked(const char *id, int len) {
    if (!hlrmap || !id || len < 0) return nullptr;
    auto it = hlrmap->find(std::string(id, size_t(len)));
    if (it == hlrmap->end()) return nullptr;
    list_t *q = it->second;
    hlrmap->erase(it);
    return q;
}

// The lock is released on return, so it no longer protects the queue handed out; hlrlookup_post
// keeps it held through the insert.
list_t *hlrlookup_get_respq(const char *id, int len) {
    std::lock_guard<std::mutex> g(hlrlock);
    return get_respq_locked(id, len);
}

int hlrlookup_post(const char *id, void *result) {
    // Posted under the lock: a waiter that gives up takes its last look under it too, so the
    // queue is still alive here.
    std::lock_guard<std::mutex> g(hlrlock);
    // Taking the queue ends the registration, so a second report for the same id gets -1. The
    // entry is also gone if the insert fails, and the result then stays with the caller.
    list_t *q = get_respq_locked(id, id ? int(strlen(id)) : 0);
    return q && list_insert(q, result) == 0 ? 0 : -1;
}

// Maps a report to the codes of http_hlrlookup_error_text. A failed lookup with reason 61 gives 8,
// "Call barred", and one with a reason other than 1 or 61 gives 6. A status not listed gives 3.
int hlr_result_code(int status, int reason) {
    switch (status) {
        case QRP_STATUS_DELIVERED:
            return 0;
        case QRP_STATUS_FAILED:
            return reason == 1 ? 5 : reason == 61 ? 8 : 6;
        case QRP_STATUS_EXPIRED:
            return 7;
        case QRP_STATUS_REJECTED:
            return 8;
        default:
            return 3;
    }
}

const char *http_hlrlookup_error_text(int code) {
    static const char *const texts[] = {
        "Unknown subscriber", "Invalid user credentials", "Lookup failed",    "Out of credits",
        "Absent subscriber",  "Invalid MSISDN",           "Lookup timed out", "Call barred"};
    // Codes start at 1 and the table at 0: code 7 reads texts[6], "Lookup timed out". Code 0 and
    // anything above 8 fall outside it.
    return code >= 1 && code <= 8 ? texts[code - 1] : "Unknown error";
}

void http_hlrlookup_set_error_json(http_request_t *req, int code) {
    set_error(req, code, true);
}

void http_hlrlookup_set_error_xml(http_request_t *req, int code) {
    set_error(req, code, false);
}

// Any content type other than JSON is answered in XML.
void http_hlrlookup_set_error(http_request_t *req, int code) {
    if (req->response_contenttype == HTTP_CONTENTTYPE_JSON)
        http_hlrlookup_set_error_json(req, code);
    else
        http_hlrlookup_set_error_xml(req, code);
}

// Runs the whole lookup on the request's thread, which stays blocked until a result, the time
// limit or a stop. Each way out past the first check leaves a document in statustext.
void http_exec_hlrlookup(http_request_t *req) {
    if (!req || !req->cc) return;
    connectorchild_t *cc = req->cc;
    hlr_init();
    postdata_t *pd = http_request_parse_postdata(cc, req);
    std::string msisdn, route;
    bool have_route = false;
    int n = pd && pd->entries ? pbuf_size(pd->entries) : 0;
    // When a key is repeated, the last value wins.
    for (int i = 0; i < n; i++) {
        auto *e = static_cast<pdentry_t *>(pbuf_getat(pd->entries, i));
        if (!e->key) continue;
        std::string v(e->value.ptr ? e->value.ptr : "", e->value.len);
        if (e->key->key == QRP_KEY_MSISDN) {
            msisdn = v;
        } else if (e->key->key == QRP_KEY_ROUTE) {
            route = v;
            have_route = true;
        }
    }
    // This also covers a null pd, which leaves msisdn empty; the code below can therefore use pd
    // without a check.
    if (msisdn.empty()) {
        postdata_free(pd);
        http_hlrlookup_set_error(req, 1);
        return;
    }
    auto text = [](const vbuf_t *b) {
        return b->len ? std::string(b->ptr, b->len) : std::string();
    };
    // Copied out because pd is freed before the credentials are used.
    std::string user = text(&pd->username), pass = text(&pd->password),
                imp = text(&pd->impersonated);
    postdata_free(pd);
    // Clears a name left on the request, since http_authorize gets this field to fill in and later
    // steps charge and report by it.
    zot_free(req->username);
    req->username = nullptr;
    int r = http_authorize(cc, req, user.empty() ? nullptr : user.c_str(),
                           pass.empty() ? nullptr : pass.c_str(),
                           imp.empty() ? nullptr : imp.c_str(), &req->username, "creditslookup");
    if (r != 0) {
        // The document carries the lookup's error code, while the HTTP status remains the one
        // http_authorize set.
        int status = req->status;
        http_hlrlookup_set_error(req, r == ACCESS_NO_CREDITS ? 4 : 2);
        req->status = status;
        return;
    }
    // A route that neither the connector's flag nor the permission allows is dropped without an
    // error, and the lookup goes on without it.
    if (have_route &&
        !((connector_getflags(cc->connector, CONNECTOR_FLAGS1) & CONNECTOR_FLAG_ALLOWROUTE) ||
          connector_havepermission(cc, ACCESS_PERM_HTTPROUTE)))
        have_route = false;
    QE *qe = connector_createqe(cc);
    if (!qe) {
        http_hlrlookup_set_error(req, 3);
        return;
    }
    qe_option_replaceint(qe, QRP_KEY_MSGTYPE, DLR_MSGTYPE_HLR_LOOKUP);
    qe_option_replaceint(qe, QRP_KEY_DLR, 1);
    qe_option_replaceint(qe, QRP_KEY_VP, 15);
    if (have_route) qe_option_replace(qe, QRP_KEY_ROUTE, route.c_str());
    if (nonempty(req->username)) qe_option_replace(qe, QRP_KEY_USERNAME, req->username);
    vbuf_t dest;
    vbuf_init0(&dest);
    vbuf_append(&dest, msisdn.c_str());
    r = connector_setaddresses(cc, qe, nullptr, &dest);
    vbuf_freeptr(&dest);
    if (r != 0) {
        // The message has not been handed over yet, so it is still freed here.
        qe_free(qe);
        http_hlrlookup_set_error(req, 6);
        return;
    }
    list_t *respq = hlrlookup_respq_create();
    qeid_t id{};
    {
        // The hand-over and the registration under one hold: a report that comes at once
        // finds its waiter.
        std::lock_guard<std::mutex> g(hlrlock);
        // From this call on qe is neither used nor freed here, even on a refusal. The id it fills
        // in becomes the registration key.
        r = connector_handle_received(cc, qe, &id, nullptr);
        if (r == 0) hlrmap->emplace(id.s, respq);
    }
    if (r != 0) {
        // Nothing can answer a lookup the engine did not take: say so now.
        CLOG(cc, XLOG_INFO, "%s: %s lookup of %s refused (%d)\n", __func__, ccname(cc),
             msisdn.c_str(), r);
        list_destroy(respq);
        http_hlrlookup_set_error(req, 3);
        return;
    }
    void *res = nullptr;
    // Waits in slices of one second so that a stop of the thread is noticed between them; without
    // a ct there is no such check.
    for (int i = 0; i < kWaitSeconds && !res; i++) {
        res = list_timed_extractfirst(respq, 1000);
        if (res || !req->ct) continue;
        int dobreak = 0, docontinue = 0;
        ct_update_for_incoming(req->ct, &dobreak, &docontinue);
        if (dobreak) break;
    }
    // Needed after a timeout or a stop: a result may have been posted since the last wait, and the
    // registration must go before the queue is destroyed. When a result did arrive, the post has
    // already removed the entry.
    if (!res) res = hlrlookup_giveup(id.s, respq);
    list_destroy(respq);
    auto *result = static_cast<qrp_oh_t *>(res);
    // A stop without a result ends here too and is answered like a timeout.
    if (!result) {
        CLOG(cc, XLOG_INFO, "%s: %s lookup %s of %s timed out\n", __func__, ccname(cc), id.s,
             msisdn.c_str());
        http_hlrlookup_set_error(req, 7);
        return;
    }
    // A result without a status counts as unknown and so becomes code 3.
    int code = hlr_result_code(qrp_oh_getint(result, QRP_KEY_STATUS, QRP_STATUS_UNKNOWN),
                               qrp_oh_getint(result, QRP_KEY_REASON, 0));
    if (code != 0) {
        http_hlrlookup_set_error(req, code);
    } else {
        vbuf_t balance;
        vbuf_init0(&balance);
        if (nonempty(req->username))
            access_get_charge_balance(cc, &balance, "creditslookup", req->username);
        // The balance string lives in the buffer, which is therefore freed only afterwards.
        // Without a username it is empty and the answer omits it.
        set_answer(req, msisdn.c_str(), result, vbuf_tostring(&balance));
        vbuf_freeptr(&balance);
    }
    // Taking the result off the queue made it this function's to free.
    qrp_options_free(result);
}

}  // extern "C"
