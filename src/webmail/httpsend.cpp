// Message submission by /bin/send: the request's parameters become one queue entry, copied
// for each further destination, and every destination gets exactly one result.
#include <limits.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "connectors/connector-address.h"
#include "connectors/connector-convert.h"
#include "connectors/connector-intake.h"
#include "connectors/connector-logline.h"
#include "connectors/connector-pacing.h"
#include "connectors/connector-route.h"
#include "connectors/connector-send.h"
#include "connectors/connector.h"
#include "connectors/qeutil.h"
#include "foundation/log.h"
#include "foundation/memory.h"
#include "foundation/recode.h"
#include "foundation/string.h"
#include "foundation/util.h"
#include "messages/dlr.h"
#include "messages/keyword.h"
#include "messages/queue.h"
#include "services/access.h"
#include "services/plugin.h"
#include "webmail/httpserver.h"

namespace {

// These texts are passed to http_request_set_response as the parts on either side of an address.
// The sender text goes with code 9 and the receiver text with code 8, both when formatting refuses
// an address up front and when the engine refuses it later.
const char kSender[] = "Sender (SOURCEADDR) ";
const char kReceiver[] = "Receiver (DESTADDR) ";
const char kNotAllowed[] = " not allowed, rejected";

// Gives 0 to 15 for a hex digit in either case, so -1 is free to mean "not a digit". The unsigned
// parameter keeps bytes above 127 from arriving as negative numbers.
int hexval(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Copies by length, so zero bytes inside a value survive. A missing buffer and a null pointer both
// become an empty string, which leaves callers a single case to test.
std::string text_of(const vbuf_t *v) {
    return v && v->ptr ? std::string(v->ptr, v->len) : std::string();
}

// Only a missing or empty value yields defval. Other text goes through strtol, so "12x" gives 12
// and "abc" gives 0 rather than the default.
long number(const vbuf_t *v, long defval) {
    std::string s = text_of(v);
    if (s.empty()) return defval;
    return strtol(s.c_str(), nullptr, 10);
}

// How much the request has answered so far; a handler that answered moves it on.
int results(const http_request_t *req) {
    // The sum is a mark to compare for equality, not a number of results: text bytes and response
    // parts are added together so that growth in either one shows.
    return int(req->statustext.len) + (req->response_parts ? pbuf_size(req->response_parts) : 0);
}

}  // namespace

extern "C" {

// Returns the number of bytes written, or -1 for an odd length, a null input with a length, or a
// character that is not hex. Zero length is valid and gives 0. On a bad digit the bytes before it
// have already been written, so out is of no use after -1.
int http_send_decode_hex(const char *hex, int len, char *out) {
    if (len < 0 || (len & 1) || (len > 0 && !hex)) return -1;
    // Byte i is written only after digits 2i and 2i+1 have been read, and i never runs ahead of
    // 2i. Input and output may therefore be the same buffer, which send_message relies on.
    for (int i = 0; i < len / 2; i++) {
        int hi = hexval(static_cast<unsigned char>(hex[2 * i]));
        int lo = hexval(static_cast<unsigned char>(hex[2 * i + 1]));
        if (hi < 0 || lo < 0) return -1;
        out[i] = static_cast<char>(hi << 4 | lo);
    }
    return len / 2;
}

// Returns the length of the header in out, its leading length byte included, or -1. The buffer
// must hold HTTP_SEND_MAXUDH bytes; the first check keeps the decoded bytes within it even though
// they start at out + 1.
int http_send_decode_udh(const char *hex, int len, unsigned char *out) {
    // Decoded one byte in, leaving room for a length byte to be put in front.
    if (len < 2 || len / 2 > HTTP_SEND_MAXUDH - 1) return -1;
    // An odd digit count passes the check above, because len / 2 rounds down, and is turned away
    // here by the decoder.
    int n = http_send_decode_hex(hex, len, reinterpret_cast<char *>(out) + 1);
    if (n < 0) return -1;
    // A header given without its length byte gets one: the count of the bytes given.
    if (out[1] == n - 1) {
        // The first byte already counts the rest, so the header is complete and only has to move
        // to the front. For 050003CC0201, n is 6 and the first byte is 5, so 6 is returned with
        // the bytes unchanged. The ranges overlap, hence memmove.
        memmove(out, out + 1, size_t(n));
        return n;
    }
    if (n + 1 > HTTP_SEND_MAXUDH || n > 255) return -1;
    // For 0003CC0201, n is 5 and the first byte is 0 rather than 4, so 5 is put in front and 6 is
    // returned. The length must fit one byte, which is why n above 255 is refused.
    out[0] = static_cast<unsigned char>(n);
    return n + 1;
}

// Takes over qe: each path here frees it or hands it to connector_handle_received, so the caller
// must not touch it afterwards. A nonzero return means refused. Plugin refusals have their result
// set here, while a refusal by connector_handle_received is left for the caller to report.
int http_receive_one(connectorchild_t *cc, QE *qe, http_request_t *req) {
    connector_t *c = cc->connector;
    pluginresponse_t *response = nullptr;
    int r = connector_plugin(cc, 1, qe, &response);
    if (r != 0) {
        const char *err = response ? response->errormessage : nullptr;
        // A negative plugin return is replaced by the response's own error code, or 1 without a
        // response; a positive one is kept. If that error code is 0 it also becomes 1, since 0
        // would tell the caller that the entry was accepted.
        if (r < 0) r = response ? response->errorcode : 1;
        if (r == 0) r = 1;
        if (err && *err)
            http_request_set_response(req, nullptr, r, "Plugin failed: ", nullptr, err);
        else
            http_request_set_response(req, nullptr, r, "Plugin failed", nullptr, nullptr);
        // err points into the response, so the response can be freed only after the result has
        // been set.
        if (response) pluginresponse_free(response);
        qe_free(qe);
        return r;
    }
    if (response) pluginresponse_free(response);
    // This test comes after the plugin call, so it sees the message type as the plugin left it. A
    // missing type counts as 1.
    if (qe_option_getint(qe, QRP_KEY_MSGTYPE, 1) == DLR_MSGTYPE_DLR) {
        if (!(connector_getflags(c, CONNECTOR_FLAGS2) & CONNECTOR_FLAG2_ALLOW_INJECT_DLR)) {
            CLOG(cc, XLOG_INFO,
                 "%s: %s injecting delivery report not allowed (consider using "
                 "ALLOW_INJECT_DLR)\n",
                 __func__, ccname(cc));
            http_request_set_response(req, nullptr, 10, "Injecting delivery report not allowed",
                                      nullptr, nullptr);
            qe_free(qe);
            // The result is already given, so 0 is returned to keep send_dest_refused from adding
            // another one for the same destination.
            return 0;
        }
        // The original id takes precedence, and the report id is used only when there is none.
        // With neither, the keyword stays empty.
        const char *orig = qe_option_get(qe, QRP_KEY_ORIGID);
        if (!orig) orig = qe_option_get(qe, QRP_KEY_DLRID);
        dlrinfo_t *info = dlrinfo_create();
        info->network_error = qe_option_getint(qe, QRP_KEY_NETWORK_ERROR, 0);
        info->bufferedstatus = qe_option_getint(qe, QRP_KEY_BUFFEREDSTATUS, -1);
        const char *state = qe_option_get(qe, QRP_KEY_MESSAGESTATE);
        info->status = qrp_getstatus(state ? state : "");
        info->npdus = qe_option_getint(qe, QRP_KEY_PDUSEQMAX, 0);
        if (orig) vbuf_append(&info->keyword, orig);
        const char *s = qe_option_get(qe, QRP_KEY_SOURCEADDR);
        const char *d = qe_option_get(qe, QRP_KEY_DESTADDR);
        // Missing and empty addresses are folded together here so that both reach
        // dlr_extract_and_send as null. The entry is freed only after that call, once everything
        // read from it has been used.
        std::string source = s ? s : "", dest = d ? d : "";
        qeid_t id{};
        dlr_extract_and_send(cc, source.empty() ? nullptr : source.c_str(),
                             dest.empty() ? nullptr : dest.c_str(), info, &id);
        qe_free(qe);
        return 0;
    }
    qeid_t id{};
    vbuf_t reason;
    vbuf_init0(&reason);
    r = connector_handle_received(cc, qe, &id, &reason);
    if (r == 0) http_request_set_response(req, id.s, 0, "OK", nullptr, nullptr);
    vbuf_freeptr(&reason);
    return r;
}

// Handles one destination, whose entry may be split into several. With dupit set it works on a
// copy and the caller keeps qe; without it, qe is consumed whatever the outcome. Returns 0, or the
// first nonzero code from formatting, splitting or receiving.
int http_handle_received(connectorchild_t *cc, QE *qe, vbuf_t *sourceaddr, vbuf_t *destaddr,
                         http_request_t *req, int dupit, int event) {
    throttle_control_cc(cc);
    if (dupit) qe = qe_duplicate(qe);
    int r = connector_setformattedaddresses(cc, qe, sourceaddr, destaddr);
    if (r != 0) {
        qe_free(qe);
        return r;
    }
    // The entries are the engine's or freed here one by one; the list owns none.
    pbuf_t *list = pbuf_create(4, 4, [](void *) {});
    r = connector_pre_split(cc, qe, sourceaddr, destaddr, list, &event);
    int i = 0, n = pbuf_size(list);
    if (r != 0 && n == 0) qe_free(qe);  // the split refused it before listing it
    // The loop stops at the first refusal, but its increment still runs, stepping past the entry
    // http_receive_one has consumed. With three entries and the second refused, i ends at 2, so
    // only the third is freed below; the first has already gone through. If the split itself
    // failed after listing entries, i is still 0 and all of them are freed.
    for (; r == 0 && i < n; i++)
        r = http_receive_one(cc, static_cast<QE *>(pbuf_getat(list, i)), req);
    for (; i < n; i++) qe_free(static_cast<QE *>(pbuf_getat(list, i)));
    pbuf_free(list);
    return r;
}

}  // extern "C"

namespace {

// The name the submission's log lines carry, whichever of its steps writes them.
constexpr char kSendFn[] = "http_exec_send";

// send_t - what a submission carries from one step to the next
struct send_t {
    // The request, connector and posted data are borrowed and have no initial value;
    // http_exec_send fills them in before the first step runs.
    http_request_t *req;
    connectorchild_t *cc;
    connector_t *c;
    postdata_t *pd;
    // Owned by the submission from send_createqe until send_to_dests gives it away and sets it to
    // null. http_exec_send frees whatever is still here.
    QE *qe = nullptr;
    std::vector<vbuf_t> dests;
    // Parallel to dests: entry i holds the formatting result of destination i, with 0 meaning
    // accepted. Refused destinations keep their place so that the indexes match.
    std::vector<int> destrc;
    vbuf_t source;
    int msgtype = 0;
    int forced = 0;
    int ndest = 0;
    int flags[3] = {0, 0, 0};
    bool allowroute = false;
    int charcode = 0;
    // In these fields -1, or CONNECTOR_UNSET for vp, means the request gave no value. They are
    // collected while the options are read and applied in send_message, so the order of the
    // parameters does not matter to them.
    int dlr = -1, dcs = -1, udhi = 0, vp = CONNECTOR_UNSET, dlr_given = 0;
    int ston = -1, snpi = -1, dton = -1, dnpi = -1;
};

// send_authorize - log the request's user in; false when refused, with its result given
bool send_authorize(send_t &s) {
    http_request_t *req = s.req;
    std::string user = text_of(&s.pd->username), pass = text_of(&s.pd->password),
                imp = text_of(&s.pd->impersonated);
    // The old name is freed and cleared before http_authorize fills the same pointer, so that a
    // failed login cannot leave an earlier user's name on the request.
    zot_free(req->username);
    req->username = nullptr;
    int r = http_authorize(s.cc, req, user.empty() ? nullptr : user.c_str(),
                           pass.empty() ? nullptr : pass.c_str(),
                           imp.empty() ? nullptr : imp.c_str(), &req->username, nullptr);
    if (r != 0) {
        http_request_set_response(req, nullptr, r,
                                  r == ACCESS_NO_CREDITS ? "Out of credits" : "Login failed",
                                  nullptr, nullptr);
        return false;
    }
    return true;
}

// send_addresses - format the source and each destination; false when none may be sent
bool send_addresses(send_t &s) {
    http_request_t *req = s.req;
    postdata_t *pd = s.pd;
    // The request's type wins, then a positive connector default, then 1. It is settled first
    // because both the source and the destination formatting depend on it.
    s.msgtype = pd->msgtype ? pd->msgtype : (s.c->default_msgtype > 0 ? s.c->default_msgtype : 1);
    vbuf_appendbuf(&s.source, &pd->sourceaddr);
    if (connector_formatsource(s.cc, &s.source, s.msgtype, &s.forced) != 0) {
        http_request_set_response(req, nullptr, 9, kSender, &s.source, kNotAllowed);
        return false;
    }
    s.ndest = pd->dests ? pbuf_size(pd->dests) : 0;
    if (s.ndest == 0) {
        http_request_set_response(req, nullptr, 8, "Recipient (DESTADDR) is missing", nullptr,
                                  nullptr);
        return false;
    }
    s.dests.resize(size_t(s.ndest));
    s.destrc.resize(size_t(s.ndest));
    int accepted = 0;
    for (int i = 0; i < s.ndest; i++) {
        vbuf_init0(&s.dests[size_t(i)]);
        vbuf_appendbuf(&s.dests[size_t(i)], static_cast<vbuf_t *>(pbuf_getat(pd->dests, i)));
        // A refused destination does not stop the loop. If at least one is accepted the submission
        // goes on, and send_to_dests reports the refused ones in their turn. Only when none is
        // left are their results given here, one each.
        s.destrc[size_t(i)] = connector_formatdest(s.cc, &s.dests[size_t(i)], s.msgtype);
        if (s.destrc[size_t(i)] == 0) accepted++;
    }
    if (accepted == 0) {
        for (auto &d : s.dests)
            http_request_set_response(req, nullptr, 8, kReceiver, &d, kNotAllowed);
        return false;
    }
    return true;
}

// send_createqe - the entry, with the request's origin, message type and user
bool send_createqe(send_t &s) {
    http_request_t *req = s.req;
    // Stored in s at once, so that the cleanup in http_exec_send frees the entry if a later step
    // refuses the request.
    QE *qe = s.qe = connector_createqe(s.cc);
    if (!qe) return false;
    if (req->remote_host) qe_option_replace(qe, QRP_KEY_REMOTEIP, req->remote_host);
    if (req->remote_port) qe_option_replace(qe, QRP_KEY_REMOTEPORT, req->remote_port);
    qe_option_replaceint(qe, QRP_KEY_MSGTYPE, s.msgtype);
    if (req->username) qe_option_replace(qe, QRP_KEY_USERNAME, req->username);
    return true;
}

// send_option_value - an option the later steps apply; false when the key is none of them
bool send_option_value(send_t &s, pdentry_t *e) {
    switch (e->key->key) {
        case QRP_KEY_SOURCEADDRTON:
            // When formatting forced the source address, the submitter's type and plan no longer
            // describe it, so they are dropped in favour of -1. The destination values below have
            // no such condition.
            s.ston = s.forced ? -1 : int(number(&e->value, -1));
            return true;
        case QRP_KEY_SOURCEADDRNPI:
            s.snpi = s.forced ? -1 : int(number(&e->value, -1));
            return true;
        case QRP_KEY_DESTADDRTON:
            s.dton = int(number(&e->value, -1));
            return true;
        case QRP_KEY_DESTADDRNPI:
            s.dnpi = int(number(&e->value, -1));
            return true;
        case QRP_KEY_VP:
            s.vp = int(number(&e->value, CONNECTOR_UNSET));
            return true;
        case QRP_KEY_DLR:
            s.dlr = int(number(&e->value, -1));
            s.dlr_given = 1;
            return true;
        case QRP_KEY_DELTIME: {
            long secs = number(&e->value, 0);
            // The parameter is a delay in seconds, while the entry stores a point in time: at
            // clock value 1000, a delay of 60 is stored as 1060. Zero or negative delays store
            // nothing, yet the key still counts as handled.
            if (secs > 0)
                qe_option_replaceint64(s.qe, QRP_KEY_DELTIME, int64_t(xgetsecs2(kSendFn)) + secs);
            return true;
        }
        case QRP_KEY_CHARCODE: {
            std::string t = text_of(&e->value);
            int cs = charcode_parse(t.c_str());
            // A name that does not parse leaves the charset taken from the request in force.
            if (cs > 0) s.charcode = cs;
            return true;
        }
        case QRP_KEY_UDHI:
            s.udhi = number(&e->value, 0) == 1;
            return true;
        case QRP_KEY_DCS:
            s.dcs = int(number(&e->value, -1));
            return true;
        default:
            return false;
    }
}

// send_option_copied - an option copied into the entry, where the connector lets it in
void send_option_copied(send_t &s, pdentry_t *e, const char *v, int len) {
    connectorchild_t *cc = s.cc;
    QE *qe = s.qe;
    switch (e->key->key) {
        case QRP_KEY_ROUTE:
        case QRP_KEY_ROUTEDLR:
            // Either the connector's flag or the user's permission is enough. Without both the
            // option is dropped silently and the message still goes out.
            if (s.allowroute || connector_havepermission(cc, ACCESS_PERM_HTTPROUTE))
                qe_option_replace2(qe, e->key->key, v, len);
            break;
        case QRP_KEY_STATUS:
            // A status is taken only when the request itself is a delivery report; on other
            // messages it is ignored.
            if (s.msgtype == DLR_MSGTYPE_DLR) qe_option_replace2(qe, e->key->key, v, len);
            break;
        case QRP_KEY_QPRIORITY:
            if (s.flags[CONNECTOR_FLAGS3] & CONNECTOR_FLAG3_ALLOW_QPRIORITY)
                qe_option_replace2(qe, e->key->key, v, len);
            break;
        case QRP_KEY_XUSERNAME:
            if (s.allowroute || connector_havepermission(cc, ACCESS_PERM_XUSERNAME))
                qe_option_replace2(qe, e->key->key, v, len);
            break;
        case QRP_KEY_XSER_EXTRA: {
            // The value arrives as hex and is stored as raw bytes. The extra byte keeps the buffer
            // non-empty for an empty value. Invalid hex drops this option alone, unlike a bad UDH,
            // which refuses the whole request.
            std::string bytes(size_t(len / 2 + 1), '\0');
            int bn = http_send_decode_hex(v, len, bytes.data());
            if (bn >= 0) qe_option_replace2(qe, e->key->key, bytes.data(), bn);
            break;
        }
        case QRP_KEY_ORIGIN:
            break;
        default:
            // Report addresses and header lines are the configuration's and the
            // plugins' to set, never a submitter's: they carry credentials.
            if (qrp_is_submittable(e->key)) {
                qe_option_replace2(qe, e->key->key, v, len);
            } else {
                CLOG(cc, XLOG_DEBUG, "%s: %s option `%s' not taken from a request\n", kSendFn,
                     ccname(cc), e->key->keyword ? e->key->keyword : "");
            }
            break;
    }
}

// send_option - one parameter of the request into the entry; false when it refuses the request
bool send_option(send_t &s, pdentry_t *e) {
    connectorchild_t *cc = s.cc;
    const char *v = e->value.ptr ? e->value.ptr : "";
    int len = int(e->value.len);
    // Entries without a known key, or with one outside 1 to 229, are kept as custom options if the
    // connector allows it and a name exists. Otherwise they are only logged; an unknown parameter
    // does not refuse the request.
    if (!e->key || e->key->key < 1 || e->key->key > 229) {
        const char *name = e->key ? e->key->keyword : e->keyname;
        if (s.flags[CONNECTOR_FLAGS2] & CONNECTOR_FLAG2_ALLOW_CUSTOM_OPTIONS_IN && name)
            qe_option_add_custom(s.qe, name, int(strlen(name)), v, len);
        else
            CLOG(cc, XLOG_DEBUG, "%s: %s invalid key `%s'\n", kSendFn, ccname(cc),
                 name ? name : "");
        return true;
    }
    if (send_option_value(s, e)) return true;
    if (e->key->key == QRP_KEY_UDH) {
        unsigned char udh[HTTP_SEND_MAXUDH];
        int ulen = http_send_decode_udh(v, len, udh);
        int consumed = 0;
        // A return of 0 is not enough: the entry must also hold a header afterwards, otherwise the
        // value counts as inconsistent.
        if (ulen < 0 || qe_update_udh(s.qe, udh, &consumed, ulen, 0) != 0 || !s.qe->udh) {
            http_request_set_response(s.req, nullptr, 15, "Inconsistent UDH values:", &e->value,
                                      nullptr);
            return false;
        }
        return true;
    }
    send_option_copied(s, e, v, len);
    return true;
}

// send_options - every parameter of the request in turn; false when one refused it
bool send_options(send_t &s) {
    // The flags, allowroute and the starting charset must be in place before the loop, since the
    // option handlers read them. A negative request charset means none and becomes 0, and a
    // charset parameter may still replace it.
    connector_get_all_flags(s.c, s.flags);
    s.allowroute = s.flags[CONNECTOR_FLAGS1] & CONNECTOR_FLAG_ALLOWROUTE;
    s.charcode = s.req->charset < 0 ? 0 : s.req->charset;
    int n = pbuf_size(s.pd->entries);
    for (int i = 0; i < n; i++)
        if (!send_option(s, static_cast<pdentry_t *>(pbuf_getat(s.pd->entries, i)))) return false;
    return true;
}

// send_message - the entry's addressing, validity, coding and text; false when refused
bool send_message(send_t &s) {
    connectorchild_t *cc = s.cc;
    connector_t *c = s.c;
    http_request_t *req = s.req;
    QE *qe = s.qe;
    // This has to precede qe_parsedcs below. The charset is then read back from the entry, so a
    // value set while parsing the DCS decides how the text is decoded.
    if (s.charcode > 0) qe_option_replaceint(qe, QRP_KEY_CHARCODE, s.charcode);
    if (s.dlr >= 0 && s.dlr_given) qe_option_replaceint(qe, QRP_KEY_DLR, s.dlr);
    // The test looks at the parameter as posted, so a message holding nothing but a header is not
    // empty here.
    if (s.pd->message.len == 0 && (s.flags[CONNECTOR_FLAGS1] & CONNECTOR_FLAG_REJECT_EMPTY)) {
        http_request_set_response(req, nullptr, 11, "Empty message body not allowed.", nullptr,
                                  nullptr);
        return false;
    }
    connector_setaddrton(c, qe, ADDRESSINFO_SOURCE, ADDRESSINFO_IN, s.ston);
    connector_setaddrnpi(c, qe, ADDRESSINFO_SOURCE, ADDRESSINFO_IN, s.snpi);
    connector_setaddrton(c, qe, ADDRESSINFO_DEST, ADDRESSINFO_IN, s.dton);
    connector_setaddrnpi(c, qe, ADDRESSINFO_DEST, ADDRESSINFO_IN, s.dnpi);
    connector_checkvp(cc, qe, s.vp);
    if (s.dcs >= 0) qe_parsedcs(qe, s.dcs);
    s.charcode = qe_option_getint(qe, QRP_KEY_CHARCODE, s.charcode);
    std::string msg = text_of(&s.pd->message);
    if ((s.charcode == 2 || s.charcode == 4) && !msg.empty()) {
        // For these two charsets the text is posted as hex digits and decoded over itself, then
        // cut to the new length: ten digits become five bytes.
        int bn = http_send_decode_hex(msg.data(), int(msg.size()), msg.data());
        if (bn < 0) {
            CLOG(cc, XLOG_INFO, "%s: %s rejecting invalid message data on the way in\n", kSendFn,
                 ccname(cc));
            http_request_set_response(req, nullptr, 11, "Invalid message data.", nullptr, nullptr);
            return false;
        }
        msg.resize(size_t(bn));
    }
    int consumed = 0;
    if (s.udhi) {
        // The header is taken from the start of the decoded text, so this must follow the hex
        // step. The check on consumed keeps the remaining length passed on below from going
        // negative. If 6 of 14 bytes are consumed, the other 8 are formatted as the text.
        if (qe_update_udh(qe, msg.data(), &consumed, int(msg.size()), 0) != 0 || !qe->udh ||
            consumed > int(msg.size())) {
            http_request_set_response(req, nullptr, 15, "Inconsistent UDH values.", nullptr,
                                      nullptr);
            return false;
        }
    }
    connector_formatmessage_in(cc, qe, msg.data() + consumed, int(msg.size()) - consumed);
    return true;
}

// send_dest_refused - the status and result of a destination the engine refused
void send_dest_refused(send_t &s, vbuf_t *d, int r2, int before) {
    http_request_t *req = s.req;
    // The code picks both the HTTP status and the wording. Codes 8 and 9 name the address
    // concerned, and running out of credits has a status of its own.
    if (r2 == 8) {
        req->status = HTTP_STATUS_500_INTERNALSERVERERROR;
        http_request_set_response(req, nullptr, 8, kReceiver, d, kNotAllowed);
    } else if (r2 == 9) {
        req->status = HTTP_STATUS_500_INTERNALSERVERERROR;
        http_request_set_response(req, nullptr, 9, kSender, &s.source, kNotAllowed);
    } else if (r2 == ACCESS_NO_CREDITS) {
        req->status = HTTP_STATUS_402_PAYMENTREQUIRED;
        CLOG(s.cc, XLOG_WARNING, "%s: %s Invalid credits for %s, IP %s.\n", kSendFn, ccname(s.cc),
             req->username ? req->username : "", req->remote_host ? req->remote_host : "");
        // The client is told which destination went without.
        http_request_set_response(req, nullptr, 16, "Out of credits", nullptr, nullptr);
    } else {
        req->status = HTTP_STATUS_500_INTERNALSERVERERROR;
        // A refusal that already gave its result (a plugin's) gives no second one.
        if (results(req) == before)
            http_request_set_response(req, nullptr, r2, "Message rejected", nullptr, nullptr);
    }
}

// send_to_dests - the entry, copied for each further destination; each gets one result
void send_to_dests(send_t &s) {
    http_request_t *req = s.req;
    int last = s.ndest - 1;
    // With three destinations, the first two work on copies and the third on the entry itself,
    // which saves one duplication. The entry must therefore stay intact until the last round.
    for (int i = 0; i < s.ndest; i++) {
        vbuf_t *d = &s.dests[size_t(i)];
        if (s.destrc[size_t(i)] != 0) {
            req->status = HTTP_STATUS_500_INTERNALSERVERERROR;
            http_request_set_response(req, nullptr, 8, kReceiver, d, kNotAllowed);
            // A refused last destination never reaches http_handle_received, which would have
            // consumed the entry, so it is freed here.
            if (i == last) qe_free(s.qe);
            continue;
        }
        int before = results(req);
        int r2 = http_handle_received(s.cc, s.qe, &s.source, d, req, i != last, 0);
        if (r2 != 0) send_dest_refused(s, d, r2, before);
    }
    // The last destination took the entry itself.
    s.qe = nullptr;
}

}  // namespace

extern "C" {

// Returns 0 once the destinations have been processed, even if some or all were refused there;
// their outcome is in the results and the status. A return of -1 means that the request stopped
// before that.
int http_exec_send(http_request_t *req) {
    connectorchild_t *cc = req->cc;
    connector_t *c = cc->connector;
    // Checked before the parameters are parsed, so a busy server spends no work on a request it
    // will turn away.
    if (connectors_totalqueuesizeexceeded(c, req->ct)) {
        req->status = HTTP_STATUS_503_SERVERBUSY;
        http_request_set_response(req, nullptr, 17, "Server busy", nullptr, nullptr);
        return -1;
    }
    postdata_t *pd = http_request_parse_postdata(cc, req);
    if (!pd) {
        http_request_set_response(req, nullptr, 2, "Mandatory parameters are missing", nullptr,
                                  nullptr);
        return -1;
    }
    send_t s;
    s.req = req;
    s.cc = cc;
    s.c = c;
    s.pd = pd;
    vbuf_init0(&s.source);
    int rc = -1;
    // The order matters: the login sets the user name and the address step the message type, both
    // of which send_createqe stores, and the options write into the entry it creates. The chain
    // stops at the first step that fails.
    if (send_authorize(s) && send_addresses(s) && send_createqe(s) && send_options(s) &&
        send_message(s)) {
        send_to_dests(s);
        rc = 0;
    }
    // Cleanup is shared by success and failure. After send_to_dests the pointer is null, so an
    // entry already given away is not freed twice.
    if (s.qe) qe_free(s.qe);
    for (auto &d : s.dests) vbuf_freeptr(&d);
    vbuf_freeptr(&s.source);
    postdata_free(pd);
    return rc;
}

}  // extern "C"
