// A request's parameters (query string or body, form-URL pairs or a JSON object) as post
// data, and the authorisation of a request against the connector's users. A kept-alive
// connection keeps its user between requests; a request that names that user with a password
// has the password checked again.
#include <ctype.h>
#include <stdlib.h>
#include <string.h>

#include <json-parser/json.h>

#include <string>

#include "connectors/connector-logline.h"
#include "connectors/connector.h"
#include "foundation/log.h"
#include "foundation/lock.h"
#include "foundation/memory.h"
#include "foundation/recode.h"
#include "foundation/string.h"
#include "foundation/util.h"
#include "messages/keyword.h"
#include "services/access.h"
#include "webmail/http.h"

namespace {

constexpr size_t kMaxName = 64;  // bytes of an undecoded parameter name

// Starts the buffer over before filling it, so that of several parameters with the same name the
// last one counts.
void set_buf(vbuf_t *b, const char *v, int len) {
    vbuf_init(b);
    vbuf_append2(b, v, len);
}

// Decodes in the copy, which works because unescaping does not make text longer. A negative result
// from unescape_url gives an empty string.
std::string decoded(const std::string &s) {
    std::string d = s;
    int n = unescape_url(d.data(), static_cast<int>(d.size()));
    d.resize(n >= 0 ? static_cast<size_t>(n) : 0);
    return d;
}

// 1 when password is that of the account named user (or the connector keeps no user store,
// where nobody has a password to check).
int password_matches(connectorchild_t *cc, const char *user, const char *password) {
    accessuserholder_t *auh = cc->connector ? access_connector_store(cc->connector) : nullptr;
    if (!auh) return 1;
    // The lock covers both the lookup and the validation, because au points into the store and
    // must not change or vanish between the two.
    mutex_guard_t g(auh->lock);
    accessuser_t *au = accessuserholder_find(auh, user);
    // An unknown user counts as a wrong password.
    return au ? accessuser_validate(cc, au, user, password) : 0;
}

}  // namespace

extern "C" {

pdentry_t *pdentry_create(void) {
    auto *e = static_cast<pdentry_t *>(zot_calloc(1, sizeof(pdentry_t)));
    vbuf_init0(&e->value);
    return e;
}

// Takes a void pointer because postdata_create hands it to the entries list as the function that
// frees an element.
void pdentry_free(void *obj) {
    auto *e = static_cast<pdentry_t *>(obj);
    if (!e) return;
    zot_free(e->keyname);
    vbuf_freeptr(&e->value);
    zot_free(e);
}

static void vbuf_free_obj(void *obj) {
    vbuf_destroy(static_cast<vbuf_t *>(obj));
}

postdata_t *postdata_create(void) {
    auto *pd = static_cast<postdata_t *>(zot_calloc(1, sizeof(postdata_t)));
    // Both lists own their elements through the free functions given here: an appended object
    // belongs to the list and must not be freed by whoever added it.
    pd->dests = pbuf_create(4, 4, vbuf_free_obj);
    pd->entries = pbuf_create(4, 4, pdentry_free);
    // The same six buffers are listed again in postdata_free. A new buffer field has to be added
    // in both places.
    vbuf_t *bufs[] = {&pd->id,       &pd->sourceaddr, &pd->username,
                      &pd->password, &pd->message,    &pd->impersonated};
    for (vbuf_t *b : bufs) vbuf_init0(b);
    return pd;
}

void postdata_free(postdata_t *pd) {
    if (!pd) return;
    pbuf_free(pd->dests);
    pbuf_free(pd->entries);
    vbuf_t *bufs[] = {&pd->id,       &pd->sourceaddr, &pd->username,
                      &pd->password, &pd->message,    &pd->impersonated};
    for (vbuf_t *b : bufs) vbuf_freeptr(b);
    zot_free(pd);
}

// Also clears the caller's pointer, so that a second call finds null instead of freed memory.
void postdata_free_ptr(postdata_t **pd) {
    if (!pd) return;
    postdata_free(*pd);
    *pd = nullptr;
}

// Recodes UTF-8 to Latin-1, whereas postdata_add stores the bytes as given. Both parsers therefore
// send SOURCEADDR here and not through postdata_add.
void postdata_add_sourceaddr(postdata_t *pd, const char *value, int len) {
    if (!pd || !value) return;
    vbuf_init(&pd->sourceaddr);
    xstrcharset2(value, len, CHARCODE_UTF8, CHARCODE_LATIN1, &pd->sourceaddr);
}

// Sorts one decoded parameter into its field. Known fields are overwritten, destinations add up,
// and everything else becomes an entry. Empty values are dropped, so an empty parameter looks the
// same as one that was not sent.
void postdata_add(postdata_t *pd, const char *key, const char *value, int len) {
    if (!pd || !key || !value || len <= 0) return;
    const qrp_kwh_t *kwh = qrp_getkwh(key);
    switch (kwh ? kwh->key : 0) {
        case QRP_KEY_ID:
            set_buf(&pd->id, value, len);
            return;
        case QRP_KEY_SOURCEADDR:
            set_buf(&pd->sourceaddr, value, len);
            return;
        case QRP_KEY_DESTADDR:
            pbuf_append(pd->dests, vbuf_createbuf2(value, len));
            return;
        case QRP_KEY_MESSAGE:
            set_buf(&pd->message, value, len);
            return;
        case QRP_KEY_USERNAME:
            set_buf(&pd->username, value, len);
            return;
        case QRP_KEY_PASSWORD:
            set_buf(&pd->password, value, len);
            return;
        case QRP_KEY_MSGTYPE:
            // atoi needs a closing zero, which a counted value may not have, hence the copy.
            pd->msgtype = atoi(std::string(value, static_cast<size_t>(len)).c_str());
            return;
        case QRP_KEY_IMPERSONATED:
            set_buf(&pd->impersonated, value, len);
            return;
        default:
            break;
    }
    pdentry_t *e = pdentry_create();
    // An entry is identified in one of two ways: by its keyword in key, or, when the name is no
    // known keyword, by a copy of the name in keyname. Readers must check key for null first.
    e->key = kwh;
    if (!kwh) e->keyname = xstrdup(key);
    vbuf_append2(&e->value, value, len);
    pbuf_append(pd->entries, e);
}

postdata_t *postdata_parse_len(const char *text, int len) {
    if (!text) return nullptr;
    postdata_t *pd = postdata_create();
    std::string pending, name;
    bool have_name = false;
    // Runs of ordinary bytes are taken whole; only the four separators need a decision.
    for (int i = 0; i <= len;) {
        int j = i;
        while (j < len && text[j] != '=' && text[j] != '&' && text[j] != '\r' && text[j] != '\n')
            j++;
        pending.append(text + i, static_cast<size_t>(j - i));
        // The end of the text acts as a last "&", which is why the loop also runs for i equal to
        // len. For "A=1" the first pass stores the name A, the second reads "1" up to j = 3 and
        // adds the pair, and i becomes 4, which ends the loop.
        char c = j < len ? text[j] : '&';
        i = j + 1;
        if (c == '=') {
            // The limit applies to the name before decoding. A name of 65 bytes clears have_name,
            // and its value is then skipped without failing the request.
            have_name = pending.size() <= kMaxName;
            if (have_name) name = decoded(pending);
            pending.clear();
            continue;
        }
        if (!pending.empty() && have_name) {
            // Decoding comes after splitting, so an encoded separator stays part of the value:
            // "a%26b" arrives as "a&b". A value that cannot be decoded gets length 0.
            int n = unescape_url(pending.data(), static_cast<int>(pending.size()));
            n = n >= 0 ? n : 0;
            if (name == "SOURCEADDR")
                postdata_add_sourceaddr(pd, pending.data(), n);
            else
                postdata_add(pd, name.c_str(), pending.data(), n);
        }
        pending.clear();
    }
    return pd;
}

postdata_t *postdata_parse(const char *text) {
    return text ? postdata_parse_len(text, static_cast<int>(strlen(text))) : nullptr;
}

// Reads the top-level members of a JSON object and returns null for anything else. Integers and
// strings are taken; other value types are skipped without an error.
postdata_t *postdata_parse_json(const char *text, int len) {
    if (!text || len <= 0) return nullptr;
    json_value *root = json_parse(text, static_cast<size_t>(len));
    if (!root) return nullptr;
    if (root->type != json_object) {
        json_value_free(root);
        return nullptr;
    }
    postdata_t *pd = postdata_create();
    for (unsigned i = 0; i < root->u.object.length; i++) {
        const json_object_entry &m = root->u.object.values[i];
        std::string name(m.name, m.name_length);
        // Upper case here makes the names match in any spelling, both in the comparisons below and
        // in the keyword lookup.
        for (auto &ch : name) ch = static_cast<char>(toupper(static_cast<unsigned char>(ch)));
        const json_value *v = m.value;
        if (v->type == json_integer) {
            // Numbers go the same way as text: {"msgtype": 2} is added as "2", which postdata_add
            // turns back into a number.
            std::string num = std::to_string(static_cast<long long>(v->u.integer));
            postdata_add(pd, name.c_str(), num.data(), static_cast<int>(num.size()));
        } else if (v->type == json_string) {
            const char *s = v->u.string.ptr;
            int n = static_cast<int>(v->u.string.length);
            if (name == "MESSAGE") {
                // The message text stays in UTF-8, while the other strings are recoded to Latin-1
                // below.
                postdata_add(pd, name.c_str(), s, n);
            } else if (name == "SOURCEADDR") {
                postdata_add_sourceaddr(pd, s, n);
            } else {
                vbuf_t latin1;
                vbuf_init0(&latin1);
                xstrcharset2(s, n, CHARCODE_UTF8, CHARCODE_LATIN1, &latin1);
                if (name == "UDH") {
                    // After the recoding each character up to U+00FF is one raw byte, and the
                    // bytes are stored as hex digits: 05 00 03 becomes "050003", with room for 2 *
                    // 3 + 1 characters. Counted lengths keep the zero bytes in between.
                    std::string hex(static_cast<size_t>(vbuf_length(&latin1)) * 2 + 1, '\0');
                    int hn = hex_encode2(hex.data(), vbuf_tostring(&latin1), vbuf_length(&latin1));
                    postdata_add(pd, name.c_str(), hex.data(), hn);
                } else {
                    postdata_add(pd, name.c_str(), vbuf_tostring(&latin1), vbuf_length(&latin1));
                }
                vbuf_freeptr(&latin1);
            }
        }
    }
    // Freed last, since names and strings are read from the tree until then; postdata holds copies
    // of its own.
    json_value_free(root);
    return pd;
}

// A POST body comes first; a GET, or a POST without a body, falls back to the query string behind
// the "?". The result points into the request, so it must not be freed and ends with the request's
// buffers. Null means that there are no parameters.
const char *http_request_get_data(http_request_t *req, int *lenp, int *data_type) {
    if (lenp) *lenp = 0;
    if (!req) return nullptr;
    const char *result = nullptr;
    int len = 0;
    if (req->nmethod == HTTP_METHOD_POST && vbuf_length(&req->data) > 0) {
        if (data_type) *data_type = req->request_contenttype;
        result = vbuf_tostring(&req->data);
        len = vbuf_length(&req->data);
    } else if (req->nmethod == HTTP_METHOD_GET || req->nmethod == HTTP_METHOD_POST) {
        const char *q = strchr(vbuf_tostring(&req->url), '?');
        if (q) {
            result = q + 1;
            len = static_cast<int>(strlen(result));
        }
    }
    if (lenp) *lenp = len;
    return result;
}

postdata_t *http_request_parse_postdata(connectorchild_t *cc, http_request_t *req) {
    (void)cc;
    // The preset type matters: http_request_get_data leaves it alone for a query string, which is
    // thus parsed as form pairs even if the request names JSON as its content type.
    int type = HTTP_CONTENTTYPE_TEXT, len = 0;
    const char *text = http_request_get_data(req, &len, &type);
    if (!text) return nullptr;
    if (type != HTTP_CONTENTTYPE_JSON) return postdata_parse_len(text, len);
    if (req->charset == CHARCODE_UTF8) return postdata_parse_json(text, len);
    vbuf_t utf8;
    vbuf_init0(&utf8);
    // The JSON parser works on UTF-8, so a body in another charset is recoded into a temporary
    // buffer first.
    xstrcharset2(text, len, req->charset, CHARCODE_UTF8, &utf8);
    req->charset = CHARCODE_UTF8;
    postdata_t *pd = postdata_parse_json(vbuf_tostring(&utf8), vbuf_length(&utf8));
    vbuf_freeptr(&utf8);
    return pd;
}

// Returns 1 when the user already on the connection can serve this request. A request that names
// nobody is served by whoever is logged in. On success *current_user is a copy that the caller
// must free; otherwise it is null.
int http_already_logged_in(connectorchild_t *cc, const char *username, const char *password,
                           const char *impersonated, char **current_user) {
    if (current_user) *current_user = nullptr;
    if (!cc) return 0;
    vbuf_t cur;
    vbuf_init0(&cur);
    connector_get_username(cc, &cur);
    int ok = vbuf_length(&cur) > 0;
    // The impersonated name goes first, because after such a login the connection carries that
    // account. With "bob" on the connection, a request by alice for bob matches on bob, and the
    // password check below is then made against alice.
    const char *name = nonempty(impersonated) ? impersonated
                       : nonempty(username)   ? username
                                              : nullptr;
    if (ok && name && strcmp(vbuf_tostring(&cur), name) != 0) ok = 0;
    // A name with a password is a login: the password must still be the account's, else a
    // wrong password would pass on a connection that someone else logged in.
    if (ok && nonempty(username) && nonempty(password) && !password_matches(cc, username, password))
        ok = 0;
    if (ok && current_user) *current_user = xstrdup(vbuf_tostring(&cur));
    vbuf_freeptr(&cur);
    return ok;
}

// Returns 0 when the request may go on. Otherwise the error code is returned and, given a request,
// its status is set to 402 for missing credits or 401 for everything else. On success *usernamep
// is a copy for the caller to free.
int http_authorize(connectorchild_t *cc, http_request_t *req, const char *username,
                   const char *password, const char *impersonated, char **usernamep,
                   const char *credits_column) {
    bool xauth = cc && cc->connector && cc->connector->xauth;
    // With xauth the credentials of the request header replace those passed in, even when the
    // header had none. Parameters cannot stand in for them.
    if (xauth && req) {
        username = req->authusername;
        password = req->authpassword;
    }
    char *current = nullptr;
    int rc;
    // A connection that keeps its user skips the login, so its credits are checked here, for one
    // PDU. The login path gets the credit column itself.
    if (http_already_logged_in(cc, username, password, impersonated, &current))
        rc = access_checkcredit_for_pdus(cc, 1, credits_column);
    else
        rc = accessuser_login2(cc, username, password, impersonated, ACCESS_LOGIN_NOLOG,
                               credits_column);
    if (rc != 0) {
        if (req) {
            req->status = rc == ACCESS_NO_CREDITS ? HTTP_STATUS_402_PAYMENTREQUIRED
                                                  : HTTP_STATUS_401_UNAUTHORIZED;
            if (xauth) req->wwwprompt = 1;
        }
        // A name can be held at this point: the user was recognised, but the credit check failed.
        zot_free(current);
        return rc;
    }
    if (usernamep) {
        // The account logged in names the message: the impersonated one only when the login
        // was allowed to impersonate (the login then took that account), never a name given.
        if (current) {
            *usernamep = current;
            // Ownership has passed to the caller. Without this line the zot_free below would
            // release the string just handed out.
            current = nullptr;
        } else {
            vbuf_t now;
            vbuf_init0(&now);
            connector_get_username(cc, &now);
            *usernamep = xstrdup(vbuf_tostring(&now));
            vbuf_freeptr(&now);
        }
    }
    zot_free(current);
    return rc;
}

}  // extern "C"
