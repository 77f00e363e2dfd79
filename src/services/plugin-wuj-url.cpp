// URL handlers served by a WUJ server: the request goes to a pooled client of the handler,
// the reply's credentials authorise the request, its messages are taken in as received on
// the connection, each followed by a second call that tells the server the intake's result
// and gives the HTTP reply; its reports are then handed to the driver layer's intake.
#include <ctype.h>
#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include "connectors/connector-logline.h"
#include "connectors/connector-route.h"
#include "connectors/connector.h"
#include "connectors/qeutil.h"
#include "foundation/log.h"
#include "foundation/memory.h"
#include "foundation/pool.h"
#include "foundation/string.h"
#include "messages/keyword.h"
#include "messages/queue.h"
#include "services/wuj.h"
#include "webmail/dll.h"
#include "webmail/http.h"
#include "webmail/webmail.h"

namespace {

// Serves one HTTP request with a first server call for the request data and one further call for
// each message that reaches the intake, all on the same pooled client. The decoder turns the
// reply's message maps into queue entries, resolving field names through the keyword table.
// Credentials are checked after decoding, so entries may already exist when authorisation fails,
// and they are then freed. Accepted entries go through the connector's plugin and the intake one
// at a time, and reports follow after the last message. The request object collects the status,
// body and content type along the way.
std::string text_of(const wuj_named_value_t *v) {
    if (!v) return "";
    if (v->valuetype == WUJ_TYPE_INT64) return std::to_string(v->int64value);
    if (v->valuetype == WUJ_TYPE_STRING && v->strvalue)
        return std::string(vbuf_tostring(v->strvalue), size_t(vbuf_length(v->strvalue)));
    return "";
}

// A status given as a number, a number in text, or a status name.
int status_of(const wuj_named_value_t *v, int def) {
    if (!v) return def;
    // INT64_MIN marks "not a number", so 0 and ordinary negative numbers still count as given
    // statuses. Other text is looked up as a name, and an unknown name falls back to the default:
    // with a default of 200 the status stays 200.
    int64_t n = wuj_named_value_get_int(v, INT64_MIN);
    if (n != INT64_MIN) return int(n);
    int s = qrp_getstatus(text_of(v).c_str());
    return s >= 0 ? s : def;
}

void store_field(QE *qe, const std::string &key, const wuj_named_value_t *v) {
    // These four names are matched in lower case, before the upper-casing below, and skip the
    // user-settable test. A value that is not a number is stored as 0.
    if (key == "destaddr_ton" || key == "destaddr_npi" || key == "sourceaddr_ton" ||
        key == "sourceaddr_npi") {
        int k = key == "destaddr_ton"     ? QRP_KEY_DESTADDRTON
                : key == "destaddr_npi"   ? QRP_KEY_DESTADDRNPI
                : key == "sourceaddr_ton" ? QRP_KEY_SOURCEADDRTON
                                          : QRP_KEY_SOURCEADDRNPI;
        qe_option_replaceint(qe, k, int32_t(wuj_named_value_get_int(v, 0)));
        return;
    }
    std::string upper = key;
    for (char &ch : upper) ch = char(toupper(static_cast<unsigned char>(ch)));
    int k = qrp_getkey(upper.c_str());
    const qrp_kwh_t *kwh = k > 0 ? qrp_getkwhfromkey(k) : nullptr;
    // A key with a keyword must be user settable; one without must lie between 900 and 999. So 950
    // without a keyword is stored and 899 is dropped. An unresolved name, with k at 0 or less, has
    // no keyword and is dropped by the same range test.
    if (kwh ? !qrp_is_user_settable(kwh) : (k < 900 || k > 999)) return;
    plugin_wuj_store_qe_option(qe, k, v);
}

}  // namespace

extern "C" {

// On -1 the entries decoded before the failure stay in `out`, and the caller has to free them.
// `result` is written only when a tpdu does not parse, so the caller must set it beforehand.
int http_plugin_wuj_decode_qe(connectorchild_t *cc, const wuj_named_value_t *v, pbuf_t *out,
                              int *result) {
    if (!v) return -1;
    if (v->valuetype == WUJ_TYPE_ARRAY) {
        // The first failing element ends the walk: if the second of three maps is bad, `out` holds
        // one entry and the third is not looked at.
        for (int i = 0; i < pbuf_size(v->values); i++)
            if (http_plugin_wuj_decode_qe(
                    cc, static_cast<const wuj_named_value_t *>(pbuf_getat(v->values, i)), out,
                    result) != 0)
                return -1;
        return 0;
    }
    if (v->valuetype != WUJ_TYPE_MAP) return 0;
    QE *qe = nullptr;
    // The tpdu is looked up before the loop over the fields because it creates the entry itself.
    // The other fields are then stored on top of it, wherever the tpdu stands in the map.
    if (const wuj_named_value_t *t = wuj_named_value_find(v->values, "tpdu")) {
        std::string hex = text_of(t);
        qe = gsm_unpack_tpdu(cc, hex.c_str(), int(hex.size()));
        if (!qe) {
            xlog(XLOG_WARNING, "%s: could not parse this data as a tpdu\n", __func__);
            if (result) *result = 11;
            return -1;
        }
    } else {
        qe = connector_createqe(cc);
    }
    if (!qe) return -1;
    for (int i = 0; i < pbuf_size(v->values); i++) {
        auto *e = static_cast<const wuj_named_value_t *>(pbuf_getat(v->values, i));
        if (!e || !e->key) continue;
        std::string key = vbuf_tostring(e->key);
        xlog(XLOG_DEBUG2, "%s: got field `%s' with type %d\n", __func__, key.c_str(),
             int(e->valuetype));
        if (key == "tpdu" || key == "len") continue;
        store_field(qe, key, e);
    }
    pbuf_append(out, qe);
    return 0;
}

void http_plugin_call_wuj(http_request_t *req, plugininfo_t *info) {
    connectorchild_t *cc = req ? req->cc : nullptr;
    http_pluginconfig_t *config = info ? info->config : nullptr;
    if (!config) return;
    xlog(XLOG_DEBUG2, "%s: handle url prefix `%s' in %s run by %s, calling %s\n", __func__,
         nn(config->prefix), nn(config->filename), nn(config->server), nn(config->function));
    if (!cc || !cc->connector) return;
    pool_t *pool = plugin_wuj_get_info_pool(config, cc->connector);
    auto *client = static_cast<wuj_client_t *>(pool_fetch(pool));
    if (!client) return;
    wuj_data_t *msg = wuj_data_create(WUJ_CMD_CALL_URL_HANDLER);
    msg->function_name = vbuf_createbuf(nn(config->function));
    msg->connector = plugin_wuj_connector_map(cc);
    wuj_append_int(&msg->args, "operation", HTTP_OPERATION_HANDLE_DATA);
    int len = 0, type = 0;
    const char *data = http_request_get_data(req, &len, &type);
    if (data && len > 0) wuj_append_string(&msg->args, "data", data, len);
    wuj_data_t *reply = nullptr;
    int rc = wuj_cmd(client, msg, &reply);
    // Set before the reply is read, because `status_of` gets it as the default for a status that
    // is neither a number nor a known name.
    req->status = http_status_t(200);
    std::string user, pass;
    int result = 0;
    // The entries are handed on or freed one by one below.
    pbuf_t *entries = pbuf_create(2, 2, PBUF_NOFREE);
    dll_encoder_arg_t *reports = nullptr;
    bool decoded = rc == 0 && reply;
    if (decoded) {
        pbuf_t *args = reply->args;
        // The credentials are copied into strings because the reply is freed before
        // `http_authorize` reads them.
        user = text_of(wuj_named_value_find(args, "username"));
        pass = text_of(wuj_named_value_find(args, "password"));
        if (const wuj_named_value_t *s = wuj_named_value_find(args, "status"))
            req->status = http_status_t(status_of(s, int(req->status)));
        if (const wuj_named_value_t *m = wuj_named_value_find(args, "messages"))
            decoded = http_plugin_wuj_decode_qe(cc, m, entries, &result) == 0;
        // Reports go through the driver layer's intake, which applies the connector's
        // ALLOW_INJECT_DLR; the block is only made when the reply carries any.
        if (const wuj_named_value_t *d = wuj_named_value_find(args, "dlrs")) {
            reports = dll_encoder_arg_create(nullptr);
            wuj_decode_dlrs(d, reports->wuj_dlrs);
        }
    }
    wuj_data_free_ptr(&reply);
    // Authorisation is tried only when the whole reply was decoded. An empty name or password is
    // passed as null, the same as one the reply left out.
    bool accepted = decoded && http_authorize(cc, req, user.empty() ? nullptr : user.c_str(),
                                              pass.empty() ? nullptr : pass.c_str(), nullptr,
                                              nullptr, nullptr) == 0;
    for (int i = 0; i < pbuf_size(entries); i++) {
        auto *qe = static_cast<QE *>(pbuf_getat(entries, i));
        if (!accepted) {
            qe_free(qe);
            continue;
        }
        wuj_named_value_map_replace_int(msg->args, "operation", HTTP_OPERATION_AFTER_RECEIVE);
        // A nonzero answer drops this entry alone: the server gets no second call for it, `result`
        // keeps its earlier value and the loop goes on.
        if (connector_plugin(cc, 1, qe, nullptr) != 0) {
            qe_free(qe);
            continue;
        }
        qeid_t id{};
        // After this call the loop no longer frees the entry, whatever status comes back.
        result = connector_handle_received(cc, qe, &id, nullptr);
        xlog(XLOG_DEBUG2, "%s: incoming message got status %d id `%s'\n", __func__, result, id.s);
        // The second call carries the intake's result instead of the request data.
        pbuf_t *kept = nullptr;
        // Besides "data" and "message" the list holds just "operation", an integer, so copying
        // integers is enough. "message" has to go because from the second accepted entry on, the
        // list still carries the previous entry's result.
        for (int j = 0; j < pbuf_size(msg->args); j++) {
            auto *a = static_cast<wuj_named_value_t *>(pbuf_getat(msg->args, j));
            const char *k = a && a->key ? vbuf_tostring(a->key) : "";
            if (strcmp(k, "data") == 0 || strcmp(k, "message") == 0) continue;
            wuj_append_int(&kept, k, a->int64value);
        }
        // The old list is freed after the loop, since the keys read there point into it.
        pbuf_free(msg->args);
        msg->args = kept;
        wuj_named_value_t *m = wuj_named_value_create_map("message", -1);
        wuj_append_int(&m->values, "status", result);
        if (result == 0) wuj_append_string(&m->values, "id", id.s, -1);
        wuj_append_pair(&msg->args, m);
        if (wuj_cmd(client, msg, &reply) == 0 && reply) {
            if (const wuj_named_value_t *d = wuj_named_value_find(reply->args, "data")) {
                // The text is reset before appending, so with several messages the body comes from
                // the last reply that carried data.
                vbuf_init(&req->statustext);
                std::string body = text_of(d);
                vbuf_append2(&req->statustext, body.data(), int(body.size()));
            }
            if (const wuj_named_value_t *ct = wuj_named_value_find(reply->args, "content-type"))
                req->response_contenttype = http_contenttype_t(wuj_named_value_get_int(ct, 1));
        }
        wuj_data_free_ptr(&reply);
    }
    pbuf_free(entries);
    if (accepted && reports) dll_handle_incoming(cc, reports);
    dll_encoder_arg_free(reports);
    // 11 comes from the decoder or from the last intake and overrides the status the reply asked
    // for: a reply with status 200 and an unreadable tpdu ends as 400.
    if (result == 11) req->status = http_status_t(400);
    wuj_data_free(msg);
    pool_release(pool, client);
}

}  // extern "C"
