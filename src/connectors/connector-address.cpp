// Addresses and texts as each connector wants them: the forced and default addresses, prefix
// rules and rewrites of both directions, the reply-address pools, the reversible masquerading
// of sent sources, and the MAPPING file that swaps byte sequences of a text. Drivers call
// connector_setaddresses for what they receive and connector_getaddresses for what they send,
// so that no driver reads the address settings itself.
#include <ctype.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <string>

#include "connectors/connector-address.h"
#include "connectors/connector-log.h"
#include "connectors/connector-logline.h"
#include "connectors/connector-pacing.h"
#include "connectors/connector.h"
#include "connectors/connector-account.h"
#include "foundation/dynconf3.h"
#include "foundation/log.h"
#include "foundation/memory.h"
#include "foundation/regexp.h"
#include "messages/keyword.h"
#include "messages/queue.h"
#include "services/access.h"
#include "services/acl.h"
#include "stores/failedaddr.h"
#include "stores/sat.h"

namespace {

// The text of a configured address: NULL when unset, possibly "" when set empty.
const char *addrtext(connector_t *c, int kind, int which, int dir) {
    if (!c) return nullptr;
    const vbuf_t *a = c->addressinfo[kind][which][dir].address;
    return a ? vbuf_tostring(a) : "";
}

const char *addrtext_or_null(connector_t *c, int kind, int which, int dir) {
    if (!c || !c->addressinfo[kind][which][dir].address) return nullptr;
    return addrtext(c, kind, which, dir);
}

void setvbuf(vbuf_t *v, const char *text, int len) {
    vbuf_init(v);
    if (text && len > 0) vbuf_append2(v, text, len);
}

bool starts_with(const vbuf_t *v, const char *prefix, int plen) {
    return plen > 0 && vbuf_length(v) >= plen && memcmp(vbuf_tostring(v), prefix, plen) == 0;
}

// An address a peer sent holding a control byte (a line break, a NUL inside) is no address:
// it is refused as it arrives, before it reaches the queue, a log line or a peer further on.
bool has_control(const vbuf_t *v) {
    if (!v) return false;
    const unsigned char *p = reinterpret_cast<const unsigned char *>(vbuf_tostring(v));
    for (int i = 0, n = vbuf_length(v); i < n; i++)
        if (p[i] < 0x20 || p[i] == 0x7f) return true;
    return false;
}

// Room on the stack for a received address while the rules work on it (addresses of every
// usual length fit; a longer one moves to the heap).
constexpr size_t kAddressRoom = 64;

// Whether connector_formataddr has nothing to do for a received address: nothing forces it,
// no default fills it, no prefix rule or rewrite applies and no mail part is cut. Most
// connectors have no such rule, and the address then is as received.
bool received_as_is(const connector_t *c, int msgtype, const char *force, const char *def,
                    const vbuf_t *address, const pbuf_t *replacements, const sublist_t *rewrite) {
    if (force) return false;
    if (address->len == 0) return !def;
    return pbuf_size(replacements) <= 0 && !rewrite &&
           !(msgtype == 6 && c && c->default_msgtype == 1);
}

// Whether every step of connector_setaddresses_forced leaves both received addresses as they are:
// no rule of either side applies, nobody is logged in (a user's forced source, source list or
// pool), nothing is masqueraded and no SAT pool takes or maps back received messages. The
// usual case, which then needs no copies of the driver's buffers.
inline __attribute__((always_inline)) bool received_untouched(connectorchild_t *cc, int msgtype,
                                                              const vbuf_t *source,
                                                              const vbuf_t *destination) {
    connector_t *c = cc ? cc->connector : nullptr;
    if (!c) return true;
    if (__atomic_load_n(&cc->au, __ATOMIC_ACQUIRE) || c->masqkey || c->satpool_create_in ||
        pbuf_size(c->satpool_lookup_in) > 0)
        return false;
    return received_as_is(
               c, msgtype,
               addrtext_or_null(c, ADDRESSINFO_FORCED, ADDRESSINFO_SOURCE, ADDRESSINFO_IN),
               addrtext_or_null(c, ADDRESSINFO_DEFAULT, ADDRESSINFO_SOURCE, ADDRESSINFO_IN), source,
               c->replacements_source_in, c->regexp_sourceaddr_in) &&
           received_as_is(c, msgtype,
                          addrtext_or_null(c, ADDRESSINFO_FORCED, ADDRESSINFO_DEST, ADDRESSINFO_IN),
                          nullptr, destination, c->replacements_in, c->regexp_destaddr_in);
}

// The key of a masquerade: the rotation and the 32-bit word of characters 2 to 5, each
// character widened as a signed byte (so a high character sets the bits above its own).
void masq_key(const char *key, unsigned *rot, uint32_t *word) {
    *rot = static_cast<unsigned char>(key[0]) & 31;
    uint32_t k = 0;
    size_t n = strlen(key);
    for (size_t i = 1; i < 5; i++) {
        int32_t ch = i < n ? static_cast<int32_t>(static_cast<int8_t>(key[i])) : 0;
        k |= static_cast<uint32_t>(ch) << (8 * (i - 1));
    }
    *word = k;
}

uint32_t rotl(uint32_t v, unsigned s) {
    return s ? (v << s) | (v >> (32 - s)) : v;
}

uint32_t rotr(uint32_t v, unsigned s) {
    return s ? (v >> s) | (v << (32 - s)) : v;
}

// The leading decimal number of a span, read the way strtoul reads it (white space, one sign,
// digits until the first other character); false when the span holds no number.
bool span_number(const char *p, int len, uint64_t *value) {
    int i = 0;
    while (i < len && isspace(static_cast<unsigned char>(p[i]))) i++;
    bool neg = false;
    if (i < len && (p[i] == '+' || p[i] == '-')) neg = p[i++] == '-';
    int start = i;
    uint64_t v = 0;
    while (i < len && p[i] >= '0' && p[i] <= '9') v = v * 10 + (p[i++] - '0');
    if (i == start) return false;
    *value = neg ? static_cast<uint64_t>(-static_cast<int64_t>(v)) : v;
    return true;
}

int hexval(int c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

struct mapping_load_info_t {
    int state; /* 0 outside, 1 IN section, 2 OUT section */
    const char *filename;
    mapping_t *mapping;
    pbuf_t *table;
    regexp_matcher_t matcher;
};

void mapping_table_free(pbuf_t *table) {
    for (int i = 0; i < pbuf_size(table); i++)
        mappingentry_free(static_cast<mappingentry_t *>(pbuf_getat(table, i)));
    pbuf_free(table);
}

int mapping_load_line(mapping_load_info_t *info, vbuf_t *line, int row) {
    const char *text = vbuf_tostring(line);
    if (vbuf_length(line) == 0) return 0;
    int rc = matcher_match(&info->matcher, text);
    std::string w1 = rc > 1 ? matcher_result(&info->matcher, 1) : "";
    std::string w2 = rc > 2 ? matcher_result(&info->matcher, 2) : "";
    bool two = rc > 2 && !w1.empty() && !w2.empty();
    bool close = text[0] == '>' && !two;
    bool ok = false;
    if (info->state == 0) {
        if (two && w2 == "<" && (w1 == "IN" || w1 == "OUT")) {
            info->state = w1 == "IN" ? 1 : 2;
            info->table = pbuf_create(8, 8, PBUF_NOFREE);
            ok = true;
        }
    } else if (close) {
        pbuf_t **slot = info->state == 1 ? &info->mapping->in : &info->mapping->out;
        mapping_table_free(*slot);
        *slot = info->table;
        info->table = nullptr;
        info->state = 0;
        ok = true;
    } else if (two) {
        mappingentry_t *e = mapping_createentry(w1.c_str(), w2.c_str());
        if (e) {
            pbuf_append(info->table, e);
            ok = true;
        }
    }
    if (ok) return 0;
    xlog(XLOG_WARNING, "%s: syntax error on line %d in mapping file `%s'\n", __func__, row,
         info->filename);
    return -1;
}

// The received source; user: whether someone was logged in on the instance when the
// message came (a login since counts from the next one).
// The source formatted with the account's forced source (user_force, when it has one) or
// else the connector's.
void format_source_text(connector_t *c, vbuf_t *source, int msgtype, int *forced,
                        const char *user_force) {
    const char *force =
        user_force ? user_force
                   : addrtext_or_null(c, ADDRESSINFO_FORCED, ADDRESSINFO_SOURCE, ADDRESSINFO_IN);
    if (force && *force && forced) *forced = 1;
    const char *def = addrtext_or_null(c, ADDRESSINFO_DEFAULT, ADDRESSINFO_SOURCE, ADDRESSINFO_IN);
    pbuf_t *replacements = c ? c->replacements_source_in : nullptr;
    sublist_t *rewrite = c ? c->regexp_sourceaddr_in : nullptr;
    if (!received_as_is(c, msgtype, force, def, source, replacements, rewrite))
        connector_formataddr(c, msgtype, force, def, source, 0, replacements, 0, rewrite);
}

int format_source(connectorchild_t *cc, vbuf_t *source, int msgtype, int *forced, bool user) {
    connector_t *c = cc ? cc->connector : nullptr;
    if (!source) return 0;
    if (!user) {
        format_source_text(c, source, msgtype, forced, nullptr);
    } else {
        mutex_guard_t g(cc->userlock);
        accessuser_t *au = cc->au;
        // A reload of the account replaces its forced source and its list of valid sources
        // under the account's lock: they are read under it.
        mutex_guard_t a(au ? au->lock : nullptr);
        format_source_text(c, source, msgtype, forced, au ? au->forcesourceaddr : nullptr);
        if (au) au_validate_source(au, source);
    }
    return connector_check_address(cc, vbuf_tostring(source), 0) ? 9 : 0;
}

// As format_source, with the account's values noted for the entry in this intake; only for
// an account without a list of valid sources (the caller tells).
int format_source_noted(connectorchild_t *cc, vbuf_t *source, int msgtype, int *forced,
                        const cc_account_view_t *v) {
    format_source_text(cc ? cc->connector : nullptr, source, msgtype, forced,
                       v->has_au && v->has_force_source ? v->force_source.c_str() : nullptr);
    return connector_check_address(cc, vbuf_tostring(source), 0) ? 9 : 0;
}

// The formatted addresses into the entry; an empty one leaves the entry without one.
void store_addresses(connectorchild_t *cc, QE *qe, vbuf_t *source, vbuf_t *destination) {
    qe_option_set_vbuf(qe, QRP_KEY_SOURCEADDR, source);
    qe_option_set_vbuf(qe, QRP_KEY_DESTADDR, destination);
    CLOG(cc, XLOG_DEBUG, "%s: %s saving source `%s' dest `%s'\n", __func__, ccname(cc),
         source ? vbuf_tostring(source) : "", destination ? vbuf_tostring(destination) : "");
}

}  // namespace

extern "C" {

/* ---- prefix replacements ---- */

replace_t *replace_create(const char *oldstr, const char *newstr) {
    auto *r = static_cast<replace_t *>(zot_calloc(1, sizeof(replace_t)));
    r->oldstr = vbuf_createbuf(oldstr ? oldstr : "");
    r->newstr = vbuf_createbuf(newstr ? newstr : "");
    return r;
}

void replace_free(replace_t *replace) {
    if (!replace) return;
    vbuf_destroy(replace->oldstr);
    vbuf_destroy(replace->newstr);
    zot_free(replace);
}

void connector_clear_replacements(pbuf_t *list) {
    for (int i = 0; i < pbuf_size(list); i++)
        replace_free(static_cast<replace_t *>(pbuf_getat(list, i)));
    pbuf_free(list);
}

void connector_replace_prefix(const replace_t *replace, vbuf_t *address) {
    if (!replace || !address) return;
    int oldlen = vbuf_length(replace->oldstr);
    if (oldlen == 0) {
        vbuf_insertbuf(address, replace->newstr);
        return;
    }
    if (starts_with(address, vbuf_tostring(replace->oldstr), oldlen))
        vbuf_replacehead(address, oldlen, replace->newstr);
}

/* ---- rewriting and checking one address ---- */

void connector_formataddr(connector_t *connector, int msgtype, const char *force, const char *def,
                          vbuf_t *address, int removekey, pbuf_t *replacements, int requirekey,
                          sublist_t *rewrite) {
    if (!address) return;
    if (force) {
        setvbuf(address, force, static_cast<int>(strlen(force)));
    } else if (vbuf_length(address) == 0 && def) {
        setvbuf(address, def, static_cast<int>(strlen(def)));
    }
    if (vbuf_length(address) == 0) return;
    // Kept only for the debug line that shows a rewrite.
    connectorchild_t *logcc = connector ? connector->dummychild : nullptr;
    bool logs = cc_logs(logcc, XLOG_DEBUG);
    std::string before;
    if (logs) before.assign(vbuf_tostring(address), vbuf_length(address));
    if (msgtype == 6 && connector && connector->default_msgtype == 1) {
        const char *at = strchr(vbuf_tostring(address), '@');
        if (at) vbuf_truncateat(address, at);
    }
    int len = 0;
    const char *remove =
        removekey > 0 ? connector_option_get2(connector, removekey, &len) : nullptr;
    if (remove && starts_with(address, remove, len)) vbuf_truncatehead(address, len);
    const char *require =
        requirekey > 0 ? connector_option_get2(connector, requirekey, &len) : nullptr;
    if (require && len > 0 && !starts_with(address, require, len))
        vbuf_insert2(address, require, len);
    for (int i = 0; i < pbuf_size(replacements); i++)
        connector_replace_prefix(static_cast<replace_t *>(pbuf_getat(replacements, i)), address);
    if (rewrite) {
        vbuf_t out;
        vbuf_init0(&out);
        if (sublist_exec(rewrite, vbuf_tostring(address), &out) > 0) {
            vbuf_init(address);
            vbuf_appendbuf(address, &out);
        }
        vbuf_freeptr(&out);
    }
    if (logs && (before.size() != static_cast<size_t>(vbuf_length(address)) ||
                 memcmp(before.data(), vbuf_tostring(address), before.size()) != 0))
        xlog_cb2(connectorchild_logcheck, logcc, cname(connector), XLOG_FAC_CONNECTOR | XLOG_DEBUG,
                 "%s: %s Rewrote `%s' -> `%s'\n", __func__, cname(connector), before.c_str(),
                 vbuf_tostring(address));
}

namespace {

// The lists' verdict on one address; a refusal is a REJECT event naming the address and where
// it came from.
__attribute__((noinline)) int ask_lists(connectorchild_t *cc, const char *address, int kind) {
    if (security_docheck(cc, address, kind) == ACL_ACCESS_OK) return 0;
    std::string reason = address ? address : "";
    if (cc && cc->remoteip && *cc->remoteip) reason.append(" ").append(cc->remoteip);
    connector_log(XLOG_WARNING, CONNECTOR_EVENT_REJECT, cc, logdata_create2(0, 3, reason.c_str()));
    return -1;
}

// connector_check_address, inline where every received message passes.
inline __attribute__((always_inline)) int check_address(connectorchild_t *cc, const char *address,
                                                        int kind) {
    const connector_t *c = cc ? cc->connector : nullptr;
    if (c && !__atomic_load_n(&acl_global_lists, __ATOMIC_ACQUIRE) && !c->aclblack &&
        !c->aclwhite && (!address || !*address || !cc_logs(cc, XLOG_DEBUG)))
        return 0;
    return ask_lists(cc, address, kind);
}

}  // namespace

// The connector's and the global black and white lists decide. With no list anywhere (the
// usual case) every address passes, and the lists are asked only for the debug line they
// write of each address that is not empty.
int connector_check_address(connectorchild_t *cc, const char *address, int kind) {
    return check_address(cc, address, kind);
}

/* ---- received addresses ---- */

namespace {

// The checks of a formatted received destination (connector_formatdest's last steps): the
// connector's pattern of valid destinations, then, for an address or a message type that
// needs none, the failed-address pause and the lists.
inline __attribute__((always_inline)) int check_dest(connectorchild_t *cc, vbuf_t *destination,
                                                     int msgtype) {
    connector_t *c = cc ? cc->connector : nullptr;
    if (c && c->valid_destaddr_in) {
        pcre2_match_data *md = pcre2_match_data_create(30, nullptr);
        int rc = pcre2_match(c->valid_destaddr_in,
                             reinterpret_cast<PCRE2_SPTR>(vbuf_tostring(destination)),
                             vbuf_length(destination), 0, 0, md, nullptr);
        pcre2_match_data_free(md);
        CLOG(cc, XLOG_DEBUG2, "%s: pcre2_match returned %d for `%s'\n", __func__, rc,
             vbuf_tostring(destination));
        if (rc < 0) return 8;
    }
    if (msgtype == 13 || msgtype == 14 || destination->len > 0) {
        if (failure_blocked(destination)) return 8;
        return check_address(cc, vbuf_tostring(destination), 1) ? 8 : 0;
    }
    return 8;
}

}  // namespace

int connector_formatsource(connectorchild_t *cc, vbuf_t *source, int msgtype, int *forced) {
    if (has_control(source)) return 9;
    // A logged-in user's settings are read under the instance's user lock; an instance with
    // nobody logged in (sessions of outgoing connectors, modems, most of the daemon's own
    // work) has none to read and takes no lock.
    return format_source(cc, source, msgtype, forced,
                         cc && __atomic_load_n(&cc->au, __ATOMIC_ACQUIRE));
}

int connector_formatdest(connectorchild_t *cc, vbuf_t *destination, int msgtype) {
    connector_t *c = cc ? cc->connector : nullptr;
    if (!destination || has_control(destination)) return 8;
    qe_unmasq(c, destination);
    const char *force = addrtext_or_null(c, ADDRESSINFO_FORCED, ADDRESSINFO_DEST, ADDRESSINFO_IN);
    pbuf_t *replacements = c ? c->replacements_in : nullptr;
    sublist_t *rewrite = c ? c->regexp_destaddr_in : nullptr;
    if (!received_as_is(c, msgtype, force, nullptr, destination, replacements, rewrite))
        connector_formataddr(c, msgtype, force, nullptr, destination, 0, replacements, 0, rewrite);
    return check_dest(cc, destination, msgtype);
}

int connector_setformattedaddresses(connectorchild_t *cc, QE *qe, vbuf_t *source,
                                    vbuf_t *destination) {
    if (!qe) return 0;
    int rc = sat_restore(cc, qe, 1, source, destination);
    if (rc == 0) rc = sat_create(cc, qe, 1, source, destination);
    if (rc != 0) return rc;
    store_addresses(cc, qe, source, destination);
    return 0;
}

namespace {

// connector_setaddresses_forced, which connector_setaddresses (every received message) reaches
// without a second call.
inline __attribute__((always_inline)) int set_addresses(connectorchild_t *cc, QE *qe,
                                                        vbuf_t *source, vbuf_t *destination,
                                                        int *forced) {
    if (!qe) return 0;
    vbuf_t none;
    vbuf_init0(&none);
    if (!source) source = &none;
    if (!destination) destination = &none;
    if (has_control(source)) return 9;
    if (has_control(destination)) return 8;
    if (source->len > 0) qe_option_replace_vbuf(qe, QRP_KEY_ORIGSOURCEADDR, source);
    if (destination->len > 0) qe_option_replace_vbuf(qe, QRP_KEY_ORIGDESTADDR, destination);
    int msgtype = qe_option_getint(qe, QRP_KEY_MSGTYPE, 1);
    // The driver's buffers stay as received: where a rule may change an address, the rules
    // work on copies.
    if (received_untouched(cc, msgtype, source, destination)) {
        // Nothing forces, fills or rewrites either address and nothing is masqueraded (see
        // received_untouched): what format_source and connector_formatdest do then is their
        // checks alone. No SAT pool to ask.
        int rc = check_address(cc, vbuf_tostring(source), 0) ? 9 : 0;
        if (rc == 0) rc = check_dest(cc, destination, msgtype);
        if (rc == 0) store_addresses(cc, qe, source, destination);
        return rc;
    }
    char srcroom[kAddressRoom], dstroom[kAddressRoom];
    vbuf_t src, dst;
    vbuf_initbuf(&src, srcroom, sizeof srcroom);
    vbuf_initbuf(&dst, dstroom, sizeof dstroom);
    vbuf_appendbuf(&src, source);
    vbuf_appendbuf(&dst, destination);
    const cc_account_view_t *v = cc_account_view_for(cc, qe);
    int rc = v && !v->checks_sources ? format_source_noted(cc, &src, msgtype, forced, v)
                                     : connector_formatsource(cc, &src, msgtype, forced);
    if (rc == 0) rc = connector_formatdest(cc, &dst, msgtype);
    if (rc == 0) rc = connector_setformattedaddresses(cc, qe, &src, &dst);
    vbuf_freeptr(&src);
    vbuf_freeptr(&dst);
    return rc;
}

}  // namespace

int connector_setaddresses_forced(connectorchild_t *cc, QE *qe, vbuf_t *source, vbuf_t *destination,
                                  int *forced) {
    return set_addresses(cc, qe, source, destination, forced);
}

int connector_setaddresses(connectorchild_t *cc, QE *qe, vbuf_t *source, vbuf_t *destination) {
    return set_addresses(cc, qe, source, destination, nullptr);
}

/* ---- addresses of a message to send ---- */

int connector_getaddresses(connectorchild_t *cc, QE *qe, vbuf_t *source, vbuf_t *destination) {
    if (!qe || !destination) return 8;
    connector_t *c = cc ? cc->connector : nullptr;
    if (source) qe_option_to_vbuf(qe, QRP_KEY_SOURCEADDR, source);
    if (c && c->protocol == PROTOCOL_PAP && qe_option_get(qe, QRP_KEY_MMSDESTADDR))
        qe_option_to_vbuf(qe, QRP_KEY_MMSDESTADDR, destination);
    else
        qe_option_to_vbuf(qe, QRP_KEY_DESTADDR, destination);
    CLOG(cc, XLOG_DEBUG, "%s: %s preparing source `%s' dest `%s'\n", __func__, ccname(cc),
         source ? vbuf_tostring(source) : "", vbuf_tostring(destination));
    if (source) {
        sat_restore(cc, qe, 0, source, destination);
        int rc = sat_create(cc, qe, 0, source, destination);
        if (rc != 0) return rc;
    }
    int msgtype = qe_option_getint(qe, QRP_KEY_MSGTYPE, 1);
    connector_formataddr(c, msgtype,
                         addrtext_or_null(c, ADDRESSINFO_FORCED, ADDRESSINFO_DEST, ADDRESSINFO_OUT),
                         nullptr, destination, QRP_KEY_REMOVEPREFIX, c ? c->replacements : nullptr,
                         QRP_KEY_REQUIREPREFIX, c ? c->regexp_destaddr : nullptr);
    if (vbuf_length(destination) == 0) {
        bool allowed = msgtype == 13 || msgtype == 14 || msgtype == 17 || msgtype == 18 ||
                       (msgtype == 1 && qe_option_getint(qe, QRP_KEY_MSGSUBTYPE, 0) == 131);
        if (!allowed) return 8;
    }
    if (connector_check_address(cc, vbuf_tostring(destination), 1)) return 8;
    if (!source) return 0;
    connector_formataddr(
        c, msgtype, addrtext_or_null(c, ADDRESSINFO_FORCED, ADDRESSINFO_SOURCE, ADDRESSINFO_OUT),
        addrtext_or_null(c, ADDRESSINFO_DEFAULT, ADDRESSINFO_SOURCE, ADDRESSINFO_OUT), source,
        QRP_KEY_REMOVEPREFIX_SOURCEADDR, c ? c->replacements_source : nullptr,
        QRP_KEY_REQUIREPREFIX_SOURCEADDR, c ? c->regexp_sourceaddr : nullptr);
    if (connector_check_address(cc, vbuf_tostring(source), 0)) return 9;
    qe_masq(c, source);
    return 0;
}

/* ---- masquerading ---- */

int masquerade(const char *key, const char *text, int len, char *out, int *outlen) {
    if (!key || strlen(key) > 5) return -1;
    unsigned rot;
    uint32_t word;
    masq_key(key, &rot, &word);
    int room = outlen ? *outlen : 0;
    int written = 0;
    for (int pos = 0; pos < len; pos += 9) {
        int n = len - pos < 9 ? len - pos : 9;
        bool last = pos + n >= len;
        if (room < (last ? 11 : 10)) return -3;
        uint64_t v;
        if (!span_number(text + pos, n, &v)) return -2;
        uint32_t m = rotl(static_cast<uint32_t>(v), rot) ^ word;
        if (last) {
            out[written++] = static_cast<char>('0' + n);
            room--;
        }
        char digits[16];
        snprintf(digits, sizeof digits, "%010u", m);
        memcpy(out + written, digits, 10);
        written += 10;
        room -= 10;
    }
    if (outlen) *outlen = written;
    return 0;
}

int demasquerade(const char *key, const char *text, int len, char *out, int *outlen) {
    if (!key || strlen(key) > 5) return -1;
    unsigned rot;
    uint32_t word;
    masq_key(key, &rot, &word);
    int room = outlen ? *outlen : 0;
    int written = 0;
    int pos = 0;
    while (pos < len) {
        int count = 9;
        if (len - pos <= 11) count = text[pos++] - '0';
        // The count is one digit of a received address: anything else is no block of ours.
        if (count < 0 || count > 9 || room < count) return -2;
        int n = len - pos < 10 ? len - pos : 10;
        uint64_t v;
        if (n <= 0 || !span_number(text + pos, n, &v)) return -2;
        uint32_t m = rotr(static_cast<uint32_t>(v) ^ word, rot);
        char digits[24];
        int d = snprintf(digits, sizeof digits, "%0*u", count, m);
        if (d > room) return -2;
        memcpy(out + written, digits, d);
        written += d;
        pos += 10;
        room -= count;
    }
    if (outlen) *outlen = written;
    return 0;
}

int qe_domasq(connector_t *connector, const char *address, int len, char *out, int *outlen) {
    int rc = masquerade(connector->masqkey, address + connector->prefixlength, len, out, outlen);
    return rc;
}

int qe_dounmasq(connector_t *connector, const char *address, int len, char *out, int *outlen) {
    return demasquerade(connector->masqkey, address + connector->prefixlength, len, out, outlen);
}

namespace {

void masq_inplace(connector_t *c, vbuf_t *address, bool restore, const char *func) {
    int total = vbuf_length(address);
    int prefix = c->prefixlength > 0 ? c->prefixlength : 0;
    int n = total - prefix;
    if (n <= 0) return;
    int room = restore ? prefix + ((n - 2) / 10) * 9 + 20 : prefix + ((n - 1) / 9) * 10 + 12;
    std::string out(static_cast<size_t>(room) + 1, '\0');
    int outlen = room;
    const char *addr = vbuf_tostring(address);
    int rc = restore ? qe_dounmasq(c, addr, n, out.data(), &outlen)
                     : qe_domasq(c, addr, n, out.data(), &outlen);
    if (rc != 0) {
        xlog_cb2(connectorchild_logcheck, c->dummychild, c->name, XLOG_FAC_CONNECTOR | XLOG_WARNING,
                 "%s: %s Masquerade error %d for address %.*s\n", func, cname(c), rc, total, addr);
        return;
    }
    std::string old(addr, static_cast<size_t>(total));
    vbuf_init(address);
    vbuf_append2(address, old.data(), prefix);
    vbuf_append2(address, out.data(), outlen);
    xlog_cb2(connectorchild_logcheck, c->dummychild, c->name, XLOG_FAC_CONNECTOR | XLOG_DEBUG,
             restore ? "%s: %s Unmasqed %.*s -> %.*s\n" : "%s: %s Masqed %.*s -> %.*s\n", func,
             cname(c), total, old.c_str(), vbuf_length(address), vbuf_tostring(address));
}

}  // namespace

void qe_masq(connector_t *connector, vbuf_t *address) {
    if (!connector || !connector->masqkey || !address) return;
    masq_inplace(connector, address, false, __func__);
}

void qe_unmasq(connector_t *connector, vbuf_t *address) {
    if (!connector || !connector->masqkey || !address || vbuf_length(address) == 0) return;
    masq_inplace(connector, address, true, __func__);
}

/* ---- mapping files ---- */

void mappingentry_free(mappingentry_t *entry) {
    if (!entry) return;
    vbuf_destroy(entry->in);
    vbuf_destroy(entry->out);
    zot_free(entry);
}

void mapping_free(mapping_t *mapping) {
    if (!mapping) return;
    mapping_table_free(mapping->in);
    mapping_table_free(mapping->out);
    zot_free(mapping);
}

// A field is read item by item: two hex digits for one byte, commas between items, or a
// quoted part taken byte for byte that ends the field. Hex digits running into a quote and a
// quote that never closes are refused, as is anything else unexpected.
int mapping_parse(const char *field, vbuf_t *buffer) {
    if (!field || !buffer) return -1;
    int start = vbuf_length(buffer);
    const char *p = field;
    while (*p) {
        if (*p == '"') {
            const char *end = strchr(p + 1, '"');
            if (!end) return -1;
            vbuf_append2(buffer, p + 1, static_cast<int>(end - p - 1));
            return vbuf_length(buffer) - start;
        }
        int h1 = hexval(*p);
        if (h1 < 0) return -1;
        int h2 = hexval(p[1]);
        if (h2 < 0) {
            if (p[1] == ',' || p[1] == '\0') {
                xlog(XLOG_ERROR, "%s: Invalid hex value: `%s' in a mapping file.\n", __func__,
                     field);
            }
            return -1;
        }
        vbuf_appendbyte(buffer, h1 * 16 + h2);
        p += 2;
        if (*p == ',') {
            p++;
            if (*p == '\0') return -1;
        } else if (*p != '\0') {
            return -1;
        }
    }
    return vbuf_length(buffer) - start;
}

mappingentry_t *mapping_createentry(const char *from, const char *to) {
    vbuf_t *in = vbuf_create(16, 32);
    vbuf_t *out = vbuf_create(16, 32);
    if (mapping_parse(from, in) <= 0 || mapping_parse(to, out) < 0) {
        vbuf_destroy(in);
        vbuf_destroy(out);
        return nullptr;
    }
    auto *e = static_cast<mappingentry_t *>(zot_calloc(1, sizeof(mappingentry_t)));
    e->in = in;
    e->out = out;
    return e;
}

mapping_t *mapping_load(const char *filename) {
    xlog(XLOG_DEBUG, "%s: file=%s\n", __func__, filename ? filename : "");
    if (!filename) return nullptr;
    mapping_load_info_t info{};
    info.filename = filename;
    info.mapping = static_cast<mapping_t *>(zot_calloc(1, sizeof(mapping_t)));
    if (matcher_init(&info.matcher, REGEXP_MATCHER_MAPPING_ENTRY) != 0) {
        mapping_free(info.mapping);
        return nullptr;
    }
    int rc = config_read_with_row(filename, &info, [](void *ctx, vbuf_t *line, int row) {
        return mapping_load_line(static_cast<mapping_load_info_t *>(ctx), line, row);
    });
    matcher_destroy(&info.matcher);
    if (rc == 0 && info.state != 0) {
        xlog(XLOG_ERROR, "%s: File `%s' seems to be missing a final '>'\n", __func__, filename);
        rc = -1;
    }
    mapping_table_free(info.table);
    if (rc != 0) {
        mapping_free(info.mapping);
        return nullptr;
    }
    return info.mapping;
}

int mapping_apply(mapping_t *mapping, mapping_type_t type, const char *msg, int len, vbuf_t *out) {
    if (!mapping || !out || (type != MAPPINGTYPE_IN && type != MAPPINGTYPE_OUT)) return -1;
    pbuf_t *table = type == MAPPINGTYPE_IN ? mapping->in : mapping->out;
    if (pbuf_size(table) == 0) return -1;
    int start = vbuf_length(out);
    int n = pbuf_size(table);
    for (int pos = 0; pos < len;) {
        int matched = 0;
        for (int i = 0; i < n; i++) {
            auto *e = static_cast<mappingentry_t *>(pbuf_getat(table, i));
            int el = vbuf_length(e->in);
            if (el > len - pos || memcmp(msg + pos, vbuf_tostring(e->in), el) != 0) continue;
            vbuf_appendbuf(out, e->out);
            matched = el;
            break;
        }
        if (matched) {
            pos += matched;
        } else {
            vbuf_appendbyte(out, static_cast<unsigned char>(msg[pos]));
            pos++;
        }
    }
    xlog(XLOG_DEBUG, "%s: Changed `%.*s' to `%.*s'\n", __func__, len, msg, vbuf_length(out) - start,
         vbuf_tostring(out) + start);
    return vbuf_length(out) - start;
}

/* ---- release ---- */

void connector_clear_adaptation(connector_t *connector, int everything) {
    if (!connector) return;
    pbuf_t **lists[] = {&connector->replacements, &connector->replacements_in,
                        &connector->replacements_source, &connector->replacements_source_in};
    for (pbuf_t **l : lists) {
        connector_clear_replacements(*l);
        *l = nullptr;
    }
    sublist_t **rules[] = {&connector->regexp_destaddr, &connector->regexp_destaddr_in,
                           &connector->regexp_sourceaddr, &connector->regexp_sourceaddr_in};
    for (sublist_t **r : rules) {
        sublist_free(*r);
        *r = nullptr;
    }
    pcre2_code_free(connector->valid_destaddr_in);
    connector->valid_destaddr_in = nullptr;
    char **texts[] = {&connector->masqkey, &connector->failover, &connector->failover_all};
    for (char **t : texts) {
        zot_free(*t);
        *t = nullptr;
    }
    mapping_free(connector->mapping);
    connector->mapping = nullptr;
    // A refresh updates the pacer in place (throttle_update) so that it keeps its history.
    if (!everything) return;
    throttle_destroy(connector->throttle);
    connector->throttle = nullptr;
}

}  // extern "C"
