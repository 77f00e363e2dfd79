// Driver calls of connectors whose LIBRARY is a script served by a WUJ plugin process: each
// driver function becomes one call message carrying the argument block, and the reply's
// "args" are taken back into the block (requests, SMSC ids, reports, received messages).
#include <stdlib.h>
#include <string.h>

#include <string>

#include "connectors/connector-logline.h"
#include "connectors/qeutil.h"
#include "foundation/log.h"
#include "foundation/memory.h"
#include "messages/dlr.h"
#include "messages/keyword.h"
#include "messages/option.h"
#include "messages/queue.h"
#include "messages/udh.h"
#include "services/wuj.h"
#include "webmail/dll.h"

namespace {

// Length and bytes must both match, so "dlr" does not match a value named "dlrs". A missing value
// or one without a key, such as an array element, matches nothing.
bool key_is(const wuj_named_value_t *v, const char *key) {
    return v && v->key && vbuf_length(v->key) == int(strlen(key)) &&
           memcmp(vbuf_tostring(v->key), key, strlen(key)) == 0;
}

// Copies by stored length, so NUL bytes inside a text survive. An integer comes back as decimal
// digits (42 gives "42"); an array, a map or a missing value gives an empty string.
std::string text_of(const wuj_named_value_t *v) {
    if (!v) return "";
    if (v->valuetype == WUJ_TYPE_STRING && v->strvalue)
        return std::string(vbuf_tostring(v->strvalue), size_t(vbuf_length(v->strvalue)));
    if (v->valuetype == WUJ_TYPE_INT64) return std::to_string(v->int64value);
    return "";
}

// An integer, or a text read as a decimal number (0 otherwise).
int64_t int_of(const wuj_named_value_t *v) {
    if (!v) return 0;
    if (v->valuetype == WUJ_TYPE_INT64) return v->int64value;
    if (v->valuetype == WUJ_TYPE_STRING) {
        std::string t = text_of(v);
        char *end = nullptr;
        long long n = strtoll(t.c_str(), &end, 10);
        // strtoll leaves end at the start when it finds no digits, which gives 0 here. Trailing
        // text is tolerated: "12abc" gives 12, "abc" gives 0.
        return end && end != t.c_str() ? n : 0;
    }
    return 0;
}

// A status: an integer, or a text naming a status by number or name.
int status_of(const wuj_named_value_t *v) {
    if (v && v->valuetype == WUJ_TYPE_STRING) {
        std::string t = text_of(v);
        // Text is first looked up as a status; a negative answer falls back to reading it as a
        // plain number. An integer value skips the lookup.
        int s = qrp_getstatus(t.c_str());
        if (s >= 0) return s;
        return int(int_of(v));
    }
    return int(int_of(v));
}

// Frees the old string and stores a fresh copy, so the record owns its text. The copy ends at the
// first NUL; use replace_buf where binary bytes must survive.
void replace_text(char **field, const std::string &text) {
    zot_free(*field);
    *field = xstrdup(text.c_str());
}

// Creates the buffer if there is none yet, otherwise reuses it. It is emptied before the append so
// that the new text replaces the old instead of following it.
void replace_buf(vbuf_t **buf, const std::string &text) {
    if (!*buf) *buf = vbuf_create(int(text.size()) + 16, 64);
    vbuf_init(*buf);
    vbuf_append2(*buf, text.data(), int(text.size()));
}

// The fields of a received SMS-DELIVER or SMS-SUBMIT, decoded as an entry, into the record.
bool message_from_tpdu(connectorchild_t *cc, const std::string &hex, message_t *m) {
    // The decoded entry belongs to this function and is freed at the end. When decoding fails, m
    // has not been touched and the caller still owns it.
    QE *qe = gsm_unpack_tpdu(cc, hex.data(), int(hex.size()));
    if (!qe) return false;
    const char *s = qe_option_get(qe, QRP_KEY_SOURCEADDR);
    const char *d = qe_option_get(qe, QRP_KEY_DESTADDR);
    replace_text(&m->sourceaddr, s ? s : "");
    replace_text(&m->destaddr, d ? d : "");
    int len = 0;
    const char *text = qe_option_get2(qe, QRP_KEY_MESSAGE, &len);
    vbuf_destroy(m->message);
    // The length comes from qe_option_get2, so the message may hold NUL bytes. Without a text
    // option the record gets an empty buffer, not a NULL one.
    m->message = vbuf_createbuf2(text ? text : "", text ? len : 0);
    const char *udh = qe_option_get2(qe, QRP_KEY_UDH, &len);
    if (udh && len > 0) {
        int consumed = 0;
        udh_t *u = udh_parse(udh_create(0), udh, &consumed, len);
        // The record's header is swapped only after a successful parse; otherwise it keeps the one
        // it had.
        if (u) {
            udh_free(m->udh);
            m->udh = u;
        }
    }
    // -1 marks a number type or plan that the TPDU did not give; message_map leaves such negative
    // values out when a record is sent.
    m->sourceaddr_ton = qe_option_getint(qe, QRP_KEY_SOURCEADDRTON, -1);
    m->sourceaddr_npi = qe_option_getint(qe, QRP_KEY_SOURCEADDRNPI, -1);
    m->destaddr_ton = qe_option_getint(qe, QRP_KEY_DESTADDRTON, -1);
    m->destaddr_npi = qe_option_getint(qe, QRP_KEY_DESTADDRNPI, -1);
    m->charcode = qe_option_getint(qe, QRP_KEY_CHARCODE, 0);
    m->dlr = qe_option_getint(qe, QRP_KEY_DLR, 0);
    qe_free(qe);
    return true;
}

// One map of "messages": a new record, or NULL when its TPDU could not be read.
message_t *message_of(connectorchild_t *cc, const wuj_named_value_t *map) {
    message_t *m = message_create();
    // The TPDU is looked up in a pass of its own, before the other keys are read. Explicit fields
    // therefore override what it held wherever they stand: a "sourceaddr" listed before "tpdu"
    // still wins.
    for (int i = 0; i < pbuf_size(map->values); i++) {
        auto *v = static_cast<wuj_named_value_t *>(pbuf_getat(map->values, i));
        if (!key_is(v, "tpdu")) continue;
        if (!message_from_tpdu(cc, text_of(v), m)) {
            CLOG(cc, XLOG_WARNING, "%s: could not parse this data as a tpdu\n", __func__);
            // The new record has no other owner yet, so it is released here; decode_messages then
            // skips the NULL and goes on with the next map.
            message_free(m);
            return nullptr;
        }
        // The first "tpdu" counts; a repeated one is ignored.
        break;
    }
    for (int i = 0; i < pbuf_size(map->values); i++) {
        auto *v = static_cast<wuj_named_value_t *>(pbuf_getat(map->values, i));
        if (!v || !v->key) continue;
        if (key_is(v, "charcode"))
            m->charcode = int(int_of(v));
        else if (key_is(v, "dcs"))
            m->dcs = int(int_of(v));
        else if (key_is(v, "dlr"))
            m->dlr = int(int_of(v));
        else if (key_is(v, "sourceaddr_ton"))
            m->sourceaddr_ton = int(int_of(v));
        else if (key_is(v, "sourceaddr_npi"))
            m->sourceaddr_npi = int(int_of(v));
        else if (key_is(v, "destaddr_ton"))
            m->destaddr_ton = int(int_of(v));
        else if (key_is(v, "destaddr_npi"))
            m->destaddr_npi = int(int_of(v));
        else if (key_is(v, "status"))
            m->status = status_of(v);
        else if (key_is(v, "sourceaddr"))
            replace_text(&m->sourceaddr, text_of(v));
        else if (key_is(v, "destaddr"))
            replace_text(&m->destaddr, text_of(v));
        else if (key_is(v, "message"))
            replace_buf(&m->message, text_of(v));
        else if (key_is(v, "username"))
            replace_text(&m->username, text_of(v));
        else if (key_is(v, "udh")) {
            std::string bytes = text_of(v);
            int consumed = 0;
            // Empty bytes are not parsed, so an empty "udh" leaves a header taken from the TPDU in
            // place.
            udh_t *u = bytes.empty()
                           ? nullptr
                           : udh_parse(udh_create(0), bytes.data(), &consumed, int(bytes.size()));
            if (u) {
                udh_free(m->udh);
                m->udh = u;
            }
        } else {
            // Numbered options from 900 to 999 travel with the message.
            std::string k(vbuf_tostring(v->key), size_t(vbuf_length(v->key)));
            char *end = nullptr;
            long key = strtol(k.c_str(), &end, 10);
            // The whole key must be a number in range: "905" is accepted, while "905x" leaves *end
            // at 'x' and is skipped. "tpdu" and unknown names also end here, since strtol stops at
            // their first letter.
            if (k.empty() || !end || *end || key < 900 || key > 999) continue;
            // The option list is created with the first numbered option, so a message without them
            // keeps m->oh as it was.
            if (!m->oh) m->oh = qrp_options_alloc(4);
            if (v->valuetype == WUJ_TYPE_INT64)
                qrp_option_addint64(m->oh, int(key), v->int64value);
            else if (v->valuetype == WUJ_TYPE_STRING) {
                // Stored with its length, so binary option values keep their NUL bytes. Array and
                // map values fall through both branches and add nothing.
                std::string t = text_of(v);
                qrp_option_add2(m->oh, int(key), t.data(), int(t.size()));
            }
        }
    }
    return m;
}

// Builds one report record, which the caller owns. Fields missing from the map keep what
// dlrinfo_create gave them.
dlrinfo_t *dlrinfo_of(const wuj_named_value_t *map) {
    dlrinfo_t *info = dlrinfo_create();
    for (int i = 0; i < pbuf_size(map->values); i++) {
        auto *v = static_cast<wuj_named_value_t *>(pbuf_getat(map->values, i));
        if (!v || !v->key) continue;
        // Rendered before the key is known, so an address or id sent as an integer is accepted as
        // its decimal text.
        std::string t = text_of(v);
        if (key_is(v, "sourceaddr")) {
            vbuf_init(&info->sourceaddr);
            vbuf_append2(&info->sourceaddr, t.data(), int(t.size()));
        } else if (key_is(v, "destaddr")) {
            vbuf_init(&info->destaddr);
            vbuf_append2(&info->destaddr, t.data(), int(t.size()));
        } else if (key_is(v, "origid") || key_is(v, "receipt")) {
            // Two keys feed the same field, so when a map carries both "origid" and "receipt" the
            // later one stands. "status" and "messagestate" share info->status in the same way.
            vbuf_init(&info->keyword);
            vbuf_append2(&info->keyword, t.data(), int(t.size()));
        } else if (key_is(v, "status") || key_is(v, "messagestate")) {
            info->status = status_of(v);
        } else if (key_is(v, "submitts")) {
            info->sdate = time_t(int_of(v));
        } else if (key_is(v, "donets")) {
            info->ddate = time_t(int_of(v));
        }
    }
    return info;
}

// Records nested deeper than this are not decoded: a reply cannot make the walk recurse
// without end.
constexpr int kMaxDepth = 8;

// Accepts a single map or arrays of maps, nested or not, and flattens them into out in their
// original order. Counting starts at 0, so a map inside eight arrays is still read and one inside
// nine is dropped. Integers and texts are ignored.
void decode_messages(connectorchild_t *cc, const wuj_named_value_t *v, pbuf_t *out, int depth) {
    if (!v || depth > kMaxDepth) return;
    if (v->valuetype == WUJ_TYPE_ARRAY) {
        for (int i = 0; i < pbuf_size(v->values); i++)
            decode_messages(cc, static_cast<wuj_named_value_t *>(pbuf_getat(v->values, i)), out,
                            depth + 1);
    } else if (v->valuetype == WUJ_TYPE_MAP) {
        message_t *m = message_of(cc, v);
        // The record passes to out; an unreadable one is left out without stopping its neighbours.
        if (m) pbuf_append(out, m);
    }
}

// Same walk as decode_messages, except that dlrinfo_of does not fail, so each map reached within
// the depth limit adds one report.
void decode_dlrs(const wuj_named_value_t *v, pbuf_t *out, int depth) {
    if (!v || depth > kMaxDepth) return;
    if (v->valuetype == WUJ_TYPE_ARRAY) {
        for (int i = 0; i < pbuf_size(v->values); i++)
            decode_dlrs(static_cast<wuj_named_value_t *>(pbuf_getat(v->values, i)), out, depth + 1);
    } else if (v->valuetype == WUJ_TYPE_MAP) {
        pbuf_append(out, dlrinfo_of(v));
    }
}

// Builds the "message" argument; the caller owns the map until it is appended to a list. Integers
// are sent even when 0, but a NULL or empty string adds no entry, because wuj_append_string
// creates no value for it.
wuj_named_value_t *message_map(const message_t *m) {
    wuj_named_value_t *map = wuj_named_value_create_map("message", -1);
    pbuf_t **v = &map->values;
    wuj_append_string(v, "id", m->id, -1);
    wuj_append_int(v, "charcode", m->charcode);
    wuj_append_int(v, "dcs", m->dcs);
    wuj_append_int(v, "dlr", m->dlr);
    wuj_append_int(v, "status", m->status);
    if (m->sourceaddr_ton >= 0) wuj_append_int(v, "sourceaddr_ton", m->sourceaddr_ton);
    if (m->sourceaddr_npi >= 0) wuj_append_int(v, "sourceaddr_npi", m->sourceaddr_npi);
    if (m->destaddr_ton >= 0) wuj_append_int(v, "destaddr_ton", m->destaddr_ton);
    if (m->destaddr_npi >= 0) wuj_append_int(v, "destaddr_npi", m->destaddr_npi);
    wuj_append_string(v, "sourceaddr", m->sourceaddr, -1);
    wuj_append_string(v, "destaddr", m->destaddr, -1);
    if (m->message)
        wuj_append_string(v, "message", vbuf_tostring(m->message), vbuf_length(m->message));
    wuj_append_string(v, "keyword", m->keyword, -1);
    if (m->udh) {
        vbuf_t bytes;
        vbuf_init0(&bytes);
        // The header is rebuilt as raw bytes in a temporary buffer. The append copies them by
        // length, so the buffer can be freed straight after.
        udh_generate(m->udh, &bytes);
        wuj_append_string(v, "udh", vbuf_tostring(&bytes), vbuf_length(&bytes));
        vbuf_freeptr(&bytes);
    }
    return map;
}

}  // namespace

extern "C" {

// Starts the walk at depth 0. With a NULL list the reports are ignored, which is what happens when
// a call block has no wuj_dlrs.
void wuj_decode_dlrs(const wuj_named_value_t *value, pbuf_t *out) {
    if (out) decode_dlrs(value, out, 0);
}

// Applies the reply to the block in list order. A key that is absent leaves its field as it was
// before the call, and a repeated scalar key overwrites the earlier one, while messages and
// reports accumulate.
void dll_wuj_decode_response(connectorchild_t *cc, dll_encoder_arg_t *arg, const pbuf_t *args) {
    if (!arg) return;
    for (int i = 0; i < pbuf_size(args); i++) {
        auto *v = static_cast<wuj_named_value_t *>(pbuf_getat(args, i));
        // These two describe the request and are not read back, so a plugin that echoes its
        // arguments cannot change them in the block.
        if (!v || !v->key || key_is(v, "first") || key_is(v, "message")) continue;
        if (key_is(v, "contenttype")) {
            // The HTTP fields live in a separate record that a block may lack; without it the
            // value is dropped.
            if (arg->httpdata) arg->httpdata->contenttype = int(int_of(v));
        } else if (key_is(v, "protocol")) {
            if (arg->httpdata) arg->httpdata->protocol = int(int_of(v));
        } else if (key_is(v, "error")) {
            // The same field goes out under the name "retcode" but is read back as "error", so an
            // echoed "retcode" changes nothing.
            arg->error = int(int_of(v));
        } else if (key_is(v, "flags")) {
            arg->flags = int(int_of(v));
        } else if (key_is(v, "forceclose")) {
            arg->forceclose = int(int_of(v));
        } else if (key_is(v, "timeout")) {
            arg->timeout = int(int_of(v));
        } else if (key_is(v, "smscop")) {
            arg->smscop = int(int_of(v));
        } else if (key_is(v, "data")) {
            std::string t = text_of(v);
            vbuf_init(&arg->vbuf);
            vbuf_append2(&arg->vbuf, t.data(), int(t.size()));
        } else if (key_is(v, "errortext")) {
            replace_buf(&arg->errortext, text_of(v));
        } else if (key_is(v, "headers")) {
            if (arg->httpdata) {
                std::string t = text_of(v);
                vbuf_init(&arg->httpdata->headers);
                vbuf_append2(&arg->httpdata->headers, t.data(), int(t.size()));
            }
        } else if (key_is(v, "urldata")) {
            if (arg->httpdata) {
                std::string t = text_of(v);
                vbuf_init(&arg->httpdata->urldata);
                vbuf_append2(&arg->httpdata->urldata, t.data(), int(t.size()));
            }
        } else if (key_is(v, "receipt")) {
            std::string t = text_of(v);
            while (!t.empty() && (t.back() == '\r' || t.back() == '\n')) t.pop_back();
            // Line ends at the tail were cut off above, so "abc\r\n" is stored as "abc"; line
            // breaks inside the text stay.
            replace_buf(&arg->receipt, t);
        } else if (key_is(v, "username")) {
            replace_text(&arg->username, text_of(v));
        } else if (key_is(v, "password")) {
            replace_text(&arg->password, text_of(v));
        } else if (key_is(v, "messages")) {
            if (arg->messages) decode_messages(cc, v, arg->messages, 0);
        } else if (key_is(v, "dlrs")) {
            wuj_decode_dlrs(v, arg->wuj_dlrs);
        }
    }
}

// Returns 2 when there is no connector, block or client to call with, -1 when no reply came, and
// otherwise the reply's own result. The block changes only if a reply arrived.
int dll_wuj_call(connectorchild_t *cc, int funcno, dll_encoder_arg_t *arg) {
    if (!cc || !arg) return 2;
    auto *tl = static_cast<plugin_wuj_threadlocal_t *>(cc->driverinfo);
    if (!tl || !tl->client) return 2;
    const char *name = plugin_function_name(funcno);
    wuj_data_t *msg = wuj_data_create(WUJ_CMD_CALL_DLL_FUNC);
    msg->function_name = vbuf_createbuf(name);
    msg->connector = plugin_wuj_connector_map(cc);
    pbuf_t *args = nullptr;
    wuj_append_int(&args, "first", arg->first);
    wuj_append_int(&args, "flags", arg->flags);
    wuj_append_int(&args, "smscop", arg->smscop);
    wuj_append_int(&args, "retcode", arg->error);
    if (vbuf_length(&arg->vbuf) > 0)
        wuj_append_string(&args, "data", vbuf_tostring(&arg->vbuf), vbuf_length(&arg->vbuf));
    if (arg->message) wuj_append_pair(&args, message_map(arg->message));
    // Every configured connector, at most once a second per instance.
    wuj_data_t *state = wuj_data_create(WUJ_CMD_NOOP);
    plugin_wuj_add_state(tl, state, nullptr);
    if (pbuf_size(state->connectors) > 0) {
        // Extracting moves the values out of state and into the map, so freeing state afterwards
        // does not free what the call is about to send.
        wuj_named_value_t *all = wuj_named_value_create_map("connectors", -1);
        while (void *one = pbuf_extractfirst(state->connectors)) pbuf_append(all->values, one);
        wuj_append_pair(&args, all);
    }
    wuj_data_free(state);
    // From here msg owns the arguments and wuj_data_free(msg) releases them.
    msg->args = args;
    wuj_data_t *reply = nullptr;
    int rc = wuj_cmd(tl->client, msg, &reply);
    CLOG(cc, XLOG_DEBUG2, "%s: wuj_cmd for dll function %s returned %d and result %d\n", __func__,
         name, rc, reply ? reply->result : 0);
    int result = -1;
    if (reply) {
        // The block takes what it needs from the reply before the reply is freed.
        dll_wuj_decode_response(cc, arg, reply->args);
        result = reply->result;
    }
    wuj_data_free(reply);
    wuj_data_free(msg);
    return result;
}

}  // extern "C"
