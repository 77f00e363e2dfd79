// Route matching: a message is tested against every entry of a routing file in order, the
// findings are ranked (plugin, prefix or condition, keyword, keyword session, weak keyword,
// "*" keyword, incoming connector), and the chosen target picks its outgoing connector by
// failover or round robin, or lets its connector group pick. Entries are read without a lock:
// lists only change while the connector threads are paused.
#include <ctype.h>
#include <string.h>
#include <strings.h>

#include <string>

#include "connectors/connector-route.h"
#include "connectors/connector.h"
#include "connectors/connectorgroup.h"
#include "foundation/log.h"
#include "foundation/memory.h"
#include "foundation/pbuf.h"
#include "foundation/string.h"
#include "foundation/url.h"
#include "foundation/vbuf.h"
#include "foundation/wildcard.h"
#include "messages/keyword.h"
#include "messages/option.h"
#include "messages/queue.h"
#include "services/filterlist.h"
#include "services/plugin.h"
#include "services/routelist.h"
#include "stores/kwsession.h"

namespace {

// Gives pbuf the void pointer signature it needs to free the options that a target owns.
void option_free(void *p) {
    qrp_option_free(static_cast<qrp_option_t *>(p));
}

// The state of one routelist_route call. The upper fields are the message's values, read once
// before the scan; the lower ones are what the scan found. plugin_route is set only together with
// plugin_entry and a STOP, so a name in it belongs to that entry.
struct rle_matcharg_t {
    const char *sourceaddr;
    const char *destaddr;
    const char *in;
    const char *keyword;
    const char *destnetwork;
    QE *qe;
    connectorchild_t *cc;
    bool session_looked_up;
    kwsession_t *session;
    int result;
    routelistentry_t *keyword_entry;
    routelistentry_t *star_entry;
    routelistentry_t *weak_entry;
    routelistentry_t *connector_entry;
    routelistentry_t *prefix_entry;
    routelistentry_t *plugin_entry;
    std::string plugin_route;
};

// GO_ON moves to the next entry, STOP ends the scan of the whole list for this message.
enum { GO_ON = 0, STOP = 1 };

// PCRE2_ANCHORED ties the match to the start of the text but not to its end: the pattern 49
// matches 4917 and not 0049. The match data is made for each call, so threads can share one
// compiled pattern. A matching error is negative like a plain miss and counts as no match.
bool regexp_matches(const pcre2_code *re, const char *text) {
    if (!re || !text) return false;
    pcre2_match_data *md = pcre2_match_data_create_from_pattern(re, nullptr);
    int rc = pcre2_match(re, reinterpret_cast<PCRE2_SPTR>(text), PCRE2_ZERO_TERMINATED, 0,
                         PCRE2_ANCHORED, md, nullptr);
    pcre2_match_data_free(md);
    return rc >= 0;
}

// ASCII letters folded to lower case, other bytes as they are (as strncasecmp does in the C
// locale the daemon runs in).
struct fold_table {
    unsigned char to[256];
    // The empty to() initialises the array, which a constexpr constructor needs before C++20. 'A'
    // (65) maps to 97, while '[' (91) stays 91.
    constexpr fold_table() : to() {
        for (int c = 0; c < 256; c++) to[c] = (c >= 'A' && c <= 'Z') ? c + 32 : c;
    }
};
constexpr fold_table fold;

// Whether the address begins with the prefix of that length, letters in either case. In line:
// a long routing file is many short prefixes, mostly refused within their first few bytes,
// where a library call costs more than the compare.
inline bool starts_with_caseless(const char *addr, const char *prefix, int len) {
    // Read as unsigned because the bytes index the table: 0xE4 in a signed char would be index
    // -28.
    auto *a = reinterpret_cast<const unsigned char *>(addr);
    auto *p = reinterpret_cast<const unsigned char *>(prefix);
    // A length of 0 matches every address. len must not exceed the prefix's real length, since the
    // address's NUL stops the loop only against a prefix byte that is not NUL itself.
    for (int i = 0; i < len; i++)
        if (fold.to[a[i]] != fold.to[p[i]]) return false;  // the address's NUL stops it
    return true;
}

// The first form that applies decides: regular expression, wildcard, '=' for the exact address,
// else a plain prefix. "=4917" accepts only 4917, while "4917" also accepts 491712345. The '='
// form is case-sensitive, the plain one is not. index() relies on this order when it picks the
// prefixes it may test by itself.
bool rle_matchaddr(const routeprefix_t *p, const char *addr) {
    if (!addr || !p->prefix) return false;
    if (p->re) return regexp_matches(p->re, addr);
    if (p->usewildcardmatch) return xstr_wildcardmatch(p->prefix, addr) != 0;
    if (p->prefix[0] == '=') return strcmp(addr, p->prefix + 1) == 0;
    return starts_with_caseless(addr, p->prefix, p->len);
}

bool matches_prefix(const routelistentry_t *e, const rle_matcharg_t *m) {
    // A message without a destination matches no prefix at all.
    if (!m->destaddr || !e->prefixes) return false;
    // The array is read in place: this runs for every entry of every message routed.
    for (int i = 0, n = e->prefixes->used; i < n; i++) {
        auto *p = static_cast<const routeprefix_t *>(e->prefixes->ptr[i]);
        if (!p) continue;
        // Each prefix says which address it tests, and one hit is enough. A missing source address
        // is refused in rle_matchaddr.
        const char *addr = p->option == ROUTEPREFIX_SOURCE ? m->sourceaddr : m->destaddr;
        if (rle_matchaddr(p, addr)) return true;
    }
    return false;
}

// Looks the session up when the first keyword entry gets this far, and only once per message. The
// separate flag is needed because a null session is a valid answer. A list whose keyword entries
// are never reached therefore routes without regard to sessions. routelist_route gives the session
// back at its end.
void lookup_session(rle_matcharg_t *m) {
    if (m->session_looked_up) return;
    m->session_looked_up = true;
    m->session = kwsession_find(nn(m->sourceaddr), nn(m->destaddr));
}

// The keyword tests of a matched entry: 1 recorded (stop), 0 go on.
int keyword_tests(routelistentry_t *e, rle_matcharg_t *m) {
    lookup_session(m);
    bool star = e->filter.kw && strcmp(e->filter.kw, "*") == 0;
    // An open session outranks a "*" keyword, so such an entry is passed over and the scan may
    // still find a prefix or a real keyword further down.
    if (m->session && star) return GO_ON;
    // The -1 differs from GO_ON: rle_match then still tries the entry by its incoming connector
    // instead of leaving it.
    if (!routelist_keywordok(e, m->keyword, m->destaddr)) return -1;
    if (star)
        m->star_entry = e;
    else if (e->filter.flags & ROUTEFILTER_WEAK)
        m->weak_entry = e;
    else
        m->keyword_entry = e;
    return STOP;
}

// Tests one entry. A different incoming connector or destination network rules it out; after that
// conditions, plugin, prefix with keyword, and incoming connector are tried in turn. The first
// finding stops the scan, so the order of the entries in the file matters more than the kind of
// match.
int rle_match(routelistentry_t *e, rle_matcharg_t *m) {
    if (m->result != 0) return STOP;
    bool has_in = e->in && *e->in;
    // A message that names no incoming connector passes this test, but it can't match by connector
    // further down.
    if (has_in && m->in) {
        bool same = e->in_re ? regexp_matches(e->in_re, m->in) : strcmp(e->in, m->in) == 0;
        if (!same) return GO_ON;
    }
    if (e->filter.destnetwork &&
        (!m->destnetwork || strcmp(e->filter.destnetwork, m->destnetwork) != 0))
        return GO_ON;
    // Conditions that hold are enough alone: neither prefix nor keyword is looked at, and the
    // entry ranks as a prefix match. Conditions that fail don't rule the entry out; its plugin and
    // prefixes are still tried.
    if (e->filter.conditions && pbuf_size(e->filter.conditions) > 0 &&
        conditions_match(e->filter.conditions, m->qe)) {
        m->prefix_entry = e;
        return STOP;
    }
    if (e->plugin) {
        pluginresponse_t *resp = nullptr;
        int rc = connector_call_single_plugin(m->cc, e->plugin, 5, m->qe, &resp);
        // A plugin's non-zero code ends routing altogether: routelist_route hands it out as the
        // error and picks no connector, even if a later entry would match.
        if (rc != 0) {
            m->result = rc;
            pluginresponse_free(resp);
            return STOP;
        }
        m->plugin_entry = e;
        // The name is copied before the response is freed. A plugin that names no route leaves the
        // decision to the entry's own prefixes and to later entries.
        bool named = resp && resp->route && *resp->route;
        if (named) m->plugin_route = resp->route;
        pluginresponse_free(resp);
        if (named) return STOP;
    }
    if (matches_prefix(e, m)) {
        if (!e->filter.kw) {
            m->prefix_entry = e;
            return STOP;
        }
        int r = keyword_tests(e, m);
        if (r >= 0) return r;
    }
    // Reached when no prefix matched or the keyword failed. An entry that names the message's
    // incoming connector can still match by that alone: with connector a and prefix 49, a message
    // from a to 44123 is recorded here, if the entry has no keyword.
    if (!has_in || !m->in) return GO_ON;
    if (!e->filter.kw) {
        m->connector_entry = e;
        return STOP;
    }
    return keyword_tests(e, m) == STOP ? STOP : GO_ON;
}

// A null slot counts as removed, so this test must come before connector_down, which passes its
// argument straight on.
bool connector_removed(connector_t *c) {
    return !c || (connector_getflags(c, CONNECTOR_FLAGS2) & CONNECTOR_FLAG2_REMOVED);
}

bool connector_down(connector_t *c) {
    if (connector_getflags(c, CONNECTOR_FLAGS2) & CONNECTOR_FLAG2_FORCED_CLOSE) return true;
    thread_state_t s = connector_getstate(c);
    return s == ZOTTHREADSTATE_ERROR || s == ZOTTHREADSTATE_DEAD;
}

}  // namespace

// Builds the compact list that routelist_route scans first. It holds plain pointers to the entries
// and their prefix texts, so it must be built again whenever either changes. Null entries get no
// record, which makes scan shorter than entries; routelist_route notices that and takes the full
// loop.
void routelist_entries_t::index() {
    scan.clear();
    scan.reserve(size_t(pbuf_size(entries)));
    for (int i = 0; i < pbuf_size(entries); i++) {
        auto *e = static_cast<routelistentry_t *>(pbuf_getat(entries, i));
        if (!e) continue;
        routelist_scan_t sc = {e, nullptr, 0};
        // Plain means that without its one prefix the entry can't match in any other way. A
        // keyword doesn't spoil this, because with no incoming connector set it is tested only
        // after the prefix has matched.
        bool plain = !(e->in && *e->in) && !e->filter.destnetwork &&
                     !(e->filter.conditions && pbuf_size(e->filter.conditions) > 0) && !e->plugin &&
                     pbuf_size(e->prefixes) == 1;
        auto *p = plain ? static_cast<const routeprefix_t *>(pbuf_getat(e->prefixes, 0)) : nullptr;
        // Only a destination prefix compared by its first bytes qualifies. For the others
        // sc.prefix stays null, which sends the entry to the full match.
        if (p && p->option == ROUTEPREFIX_DEST && p->prefix && !p->re && !p->usewildcardmatch &&
            p->prefix[0] != '=') {
            sc.prefix = p->prefix;
            sc.len = p->len;
        }
        scan.push_back(sc);
    }
}

extern "C" {

/* ---- route targets ---- */

routetarget_t *routetarget_create(void) {
    // Zeroed memory means no group, URL or plugin argument, and failover rather than round robin
    // until lb is set.
    auto *t = static_cast<routetarget_t *>(zot_calloc(1, sizeof(routetarget_t)));
    t->lock = mutex_create();
    // The target only refers to its connectors: PBUF_NOFREE keeps them alive when the list is
    // cleared or freed. The options below are owned and go through option_free.
    t->outs = pbuf_create(4, 4, PBUF_NOFREE);
    t->username = vbuf_create(0, 0);
    t->options = pbuf_create(4, 4, option_free);
    return t;
}

// Never returns null: a null target gives an empty one. The connector pointers are shared, while
// user name and options are rebuilt, since each target frees its own.
routetarget_t *routetarget_dup(const routetarget_t *target) {
    routetarget_t *t = routetarget_create();
    if (!target) return t;
    if (target->outs) pbuf_appendall(t->outs, target->outs);
    if (target->username) vbuf_appendbuf(t->username, target->username);
    for (int i = 0; target->options && i < pbuf_size(target->options); i++) {
        auto *o = static_cast<const qrp_option_t *>(pbuf_getat(target->options, i));
        if (!o) continue;
        int len = 0;
        const char *text = qrp_option_get2(o, &len);
        pbuf_append(t->options, qrp_option_create_string(o->key, text, len));
    }
    return t;
}

// The group and the connectors are not freed, as the target doesn't own them. No thread may still
// be using the target, because its lock goes first.
void routetarget_free(routetarget_t *target) {
    if (!target) return;
    mutex_destroy(target->lock);
    pbuf_free(target->outs);
    vbuf_destroy(target->username);
    zot_free(target->url);
    zot_free(target->pluginarg);
    pbuf_free(target->options);
    zot_free(target);
}

// Adds one name to a target, which holds either single connectors or one group, never both. A
// connector is looked up first and so hides a group of the same name. What doesn't fit or isn't
// found is logged and skipped, and the result is 0 in each case: "a,grp" keeps a, "grp,a" keeps
// grp.
int rle_addout(routetarget_t *target, const char *name, const char *filename) {
    if (!target || !name || !*name) return 0;
    connector_t *c = connector_getbyname(name);
    if (c) {
        if (target->group) {
            if (filename)
                xlog(XLOG_WARNING,
                     "%s: route target in file `%s' already contains a group, can't add "
                     "individual connector `%s'\n",
                     __func__, filename, name);
            else
                xlog(XLOG_WARNING,
                     "%s: route target already contains a group, can't add individual connector "
                     "`%s'\n",
                     __func__, name);
            return 0;
        }
        pbuf_append(target->outs, c);
        xlog(XLOG_DEBUG, "%s: added connector `%s', list size now %d\n", __func__, name,
             pbuf_size(target->outs));
        return 0;
    }
    connectorgroup_t *g = connectorgroup_get(name);
    if (g) {
        if (target->group || pbuf_size(target->outs) > 0) {
            const char *what = target->group ? "a group, can't add additional group"
                                             : "individual connectors, can't add connector group";
            if (filename)
                xlog(XLOG_WARNING, "%s: route target in file `%s' already contains %s `%s'\n",
                     __func__, filename, what, name);
            else
                xlog(XLOG_WARNING, "%s: route target already contains %s `%s'\n", __func__, what,
                     name);
            return 0;
        }
        target->group = g;
        return 0;
    }
    if (filename)
        xlog(XLOG_WARNING, "%s: route target connector `%s' not found in file `%s', ignored\n",
             __func__, name, filename);
    else
        xlog(XLOG_WARNING, "%s: route target connector `%s' not found, ignored\n", __func__, name);
    return 0;
}

int routelist_out_add(routetarget_t *target, const char *names, const char *filename) {
    if (!target) return 0;
    pbuf_clear(target->outs);
    if (!names) return 0;
    std::string all = names;
    size_t start = 0;
    // The last name has no comma, so comma becomes the text's size and start ends one past it,
    // which stops the loop. "a,,b" adds a and b. Blanks around a name are not trimmed.
    while (start <= all.size()) {
        size_t comma = all.find(',', start);
        if (comma == std::string::npos) comma = all.size();
        std::string name = all.substr(start, comma - start);
        if (!name.empty()) rle_addout(target, name.c_str(), filename);
        start = comma + 1;
    }
    return 0;
}

// Without a keyword in the entry all messages pass; with one, the entry must also have a keyword
// destination or nothing passes.
int routelist_keywordok(const routelistentry_t *e, const char *keyword, const char *destaddr) {
    if (!e || !e->filter.kw) return 1;
    const char *dest = e->filter.kwdestaddr;
    if (!dest || !*dest) return 0;
    if (strcmp(e->filter.kw, "*") != 0) {
        if (!keyword) return 0;
        // Compares only the length of the entry's keyword, in either case: STOP also accepts
        // "stopped". The "*" keyword skips this test and so accepts a message without any keyword.
        if (strncasecmp(keyword, e->filter.kw, strlen(e->filter.kw)) != 0) return 0;
    }
    if (strcmp(dest, "*") == 0) return 1;
    return destaddr && xstr_wildcardmatch(dest, destaddr) ? 1 : 0;
}

// Writes the target's settings into the message. The options come last, so one with the key of the
// user name or plugin argument replaces the value set before it.
void routelist_apply_target(connectorchild_t *cc, QE *qe, routetarget_t *target) {
    if (!qe || !target) return;
    if (target->username && vbuf_length(target->username) > 0)
        qe_option_replace(qe, QRP_KEY_XUSERNAME, vbuf_tostring(target->username));
    if (target->url && *target->url) {
        // Every message gets its own endpoint: a target is shared by every thread routing
        // through its entry, so it keeps the text and never hands its own copy away.
        url_t *u = url_create(target->url);
        // If no URL can be made from the text, the message keeps the one it had.
        if (u) {
            url_free(qe->url);
            qe->url = u;
            xlog(XLOG_DEBUG, "%s: %s Message using URL %s\n", __func__, ccname(cc), target->url);
        }
    }
    if (target->pluginarg) qe_option_replace(qe, QRP_KEY_PLUGINARG, target->pluginarg);
    // All keys are deleted before any option is added. In a single loop, the second of two options
    // with the same key would delete the first.
    for (int i = 0; target->options && i < pbuf_size(target->options); i++) {
        auto *o = static_cast<qrp_option_t *>(pbuf_getat(target->options, i));
        if (o) qe_option_delete(qe, o->key);
    }
    for (int i = 0; target->options && i < pbuf_size(target->options); i++) {
        auto *o = static_cast<qrp_option_t *>(pbuf_getat(target->options, i));
        if (!o) continue;
        int len = 0;
        const char *text = qrp_option_get2(o, &len);
        xlog(XLOG_DEBUG2, "%s: add option %d = `%.*s'\n", __func__, o->key, len, nn(text));
        qe_option_add2(qe, o->key, nn(text), len);
    }
}

// Picks the outgoing connector of a target. A group decides for itself; otherwise the list is
// walked once under the lock, which guards the position shared by all threads. Failover starts at
// the first connector, round robin after the last one used.
connector_t *rle_getnext(routetarget_t *target, QE *qe, int *error) {
    if (!target) return nullptr;
    if (target->group) return connectorgroup_get_next_target(target->group, qe, error);
    mutex_lock(target->lock);
    int n = pbuf_size(target->outs);
    int start = target->lb ? target->indexlastout + 1 : 0;
    // Brings any stored position into 0 to n-1, also after the list has shrunk. With three
    // connectors and a last position of 2, start is 3 and becomes 0.
    if (n > 0) start = ((start % n) + n) % n;
    // Drops the names left by an earlier routing of the same message, which may not fit this
    // target.
    if (qe) {
        pbuf_free(qe->preferredroute);
        qe->preferredroute = nullptr;
    }
    time_t now = 0;
    bool full = false;
    int chosen = -1, last = start - 1;
    for (int k = 0; k < n; k++) {
        int i = (start + k) % n;
        last = i;
        auto *c = static_cast<connector_t *>(pbuf_getat(target->outs, i));
        if (connector_removed(c) || connector_down(c)) continue;
        if (connector_maxqueuesize_reached(c, &now)) {
            full = true;
            continue;
        }
        chosen = i;
        break;
    }
    // On failover, the connectors passed over are noted by name in list order. If a is down, b is
    // full and c is taken, the message carries a and b.
    if (chosen >= 0 && !target->lb && chosen > 0 && qe) {
        auto *taken = static_cast<connector_t *>(pbuf_getat(target->outs, chosen));
        for (int i = 0; i < chosen; i++) {
            auto *c = static_cast<connector_t *>(pbuf_getat(target->outs, i));
            if (!c) continue;
            xlog(XLOG_DEBUG2, "%s: Sending qe to connector %d, adding %s to the preferred list.\n",
                 nn(taken->name), chosen, nn(c->name));
            if (!qe->preferredroute) qe->preferredroute = pbuf_create(2, 2, nullptr);
            pbuf_append(qe->preferredroute, xstrdup(nn(c->name)));
        }
    }
    // When none was usable, the next round robin call starts one place further: with three
    // connectors and start 0, last is 2, 3 is stored, and the next start is 4 % 3 = 1.
    target->indexlastout = chosen >= 0 ? chosen : last + 1;
    connector_t *out = nullptr;
    if (chosen >= 0) {
        out = static_cast<connector_t *>(pbuf_getat(target->outs, chosen));
    } else if (full) {
        if (error) *error = 17;
    } else if (n > 0) {
        auto *first = static_cast<connector_t *>(pbuf_getat(target->outs, 0));
        if (!connector_removed(first)) out = first;
    }
    mutex_unlock(target->lock);
    (void)__func__;
    return out;
}

// Finds the connector for a message and applies the matched target to it. Null means no route;
// error is written only for a plugin's code or by rle_getnext, so the caller must set it
// beforehand to tell a plain miss from a failure.
connector_t *routelist_route(connectorchild_t *cc, routelist_t *list, QE *qe, int *error) {
    if (!list || !qe) return nullptr;
    // The entries published when the call starts serve it to the end (targets included).
    std::shared_ptr<routelist_entries_t> held;
    if (list->pub) held = list->pub->get();
    pbuf_t *entries = list->pub ? (held ? held->entries : nullptr) : list->entries;
    int n = entries ? pbuf_size(entries) : 0;
    rle_matcharg_t m{};
    m.in = qe_option_get(qe, QRP_KEY_CONNECTOR);
    xlog(XLOG_DEBUG, "%s: %s in=%s n=%d\n", __func__, ccname(cc), nn(m.in), n);
    if (n == 0) return nullptr;
    m.sourceaddr = qe_option_get(qe, QRP_KEY_SOURCEADDR);
    m.destaddr = qe_option_get(qe, QRP_KEY_DESTADDR);
    m.keyword = qe_option_get(qe, QRP_KEY_KEYWORD);
    m.destnetwork = qe_option_get(qe, QRP_KEY_DESTNETWORK);
    m.qe = qe;
    m.cc = cc;
    // The compact list is used only if it has a record for each entry; three entries with one null
    // give two records and take the loop below.
    if (held && held->scan.size() == size_t(n)) {
        // A plain prefix entry whose prefix the destination lacks is passed over here, as the
        // full match would; the rest get the full match.
        for (const routelist_scan_t &sc : held->scan) {
            if (sc.prefix && (!m.destaddr || !starts_with_caseless(m.destaddr, sc.prefix, sc.len)))
                continue;
            if (rle_match(sc.entry, &m) == STOP) break;
        }
    } else {
        for (int i = 0; i < n; i++) {
            auto *e = static_cast<routelistentry_t *>(entries->ptr[i]);
            if (e && rle_match(e, &m) == STOP) break;
        }
    }
    connector_t *out = nullptr;
    bool renew_session = false;
    if (m.result != 0) {
        if (error) *error = m.result;
    } else {
        routetarget_t *target = nullptr;
        bool from_plugin = false;
        const char *who = ccname(cc);
        // The scan stops at its first finding, so this chain mainly settles how that finding ranks
        // against the session: prefix and keyword beat it, while it beats a weak keyword and an
        // incoming connector.
        if (m.plugin_entry && !m.plugin_route.empty()) {
            xlog(XLOG_DEBUG, "%s: %s route from a plugin\n", __func__, who);
            target = m.plugin_entry->target;
            from_plugin = true;
        } else if (m.prefix_entry) {
            xlog(XLOG_DEBUG, "%s: %s matching prefix\n", __func__, who);
            target = m.prefix_entry->target;
        } else if (m.keyword_entry) {
            xlog(XLOG_DEBUG, "%s: %s matching keyword\n", __func__, who);
            target = m.keyword_entry->target;
            // With a lifetime set, the session lets later messages between the same two addresses
            // follow this target without the keyword.
            if (m.keyword_entry->filter.kwsessionlifetime > 0)
                kwsession_add(nn(m.sourceaddr), nn(m.destaddr), target,
                              m.keyword_entry->filter.kwsessionlifetime);
        } else if (m.session) {
            xlog(XLOG_DEBUG, "%s: %s matching session\n", __func__, who);
            target = m.session->target;
            renew_session = true;
        } else if (m.weak_entry) {
            xlog(XLOG_DEBUG, "%s: %s matching weak keyword\n", __func__, who);
            target = m.weak_entry->target;
            if (m.weak_entry->filter.kwsessionlifetime > 0)
                kwsession_add(nn(m.sourceaddr), nn(m.destaddr), target,
                              m.weak_entry->filter.kwsessionlifetime);
        } else if (m.star_entry) {
            xlog(XLOG_DEBUG, "%s: %s match '*'\n", __func__, who);
            target = m.star_entry->target;
        } else if (m.connector_entry) {
            xlog(XLOG_DEBUG, "%s: %s matching connector\n", __func__, who);
            target = m.connector_entry->target;
        } else {
            xlog(XLOG_DEBUG, "%s: %s no match\n", __func__, who);
        }
        if (from_plugin) {
            // The plugin's name replaces the choice from the target's list, so neither failover
            // nor the down and full tests apply. An unknown or removed connector gives no route,
            // and no other finding is tried instead.
            out = connector_getbyname(m.plugin_route.c_str());
            if (out && (connector_getflags(out, CONNECTOR_FLAGS2) & CONNECTOR_FLAG2_REMOVED))
                out = nullptr;
        } else if (target) {
            out = rle_getnext(target, qe, error);
        }
        // Without a connector the target's settings are not applied to the message.
        if (out) {
            xlog(XLOG_DEBUG, "%s: %s routing to %s\n", __func__, who, nn(out->name));
            // The engine's routing step remembers the connector for later parts of a
            // concatenated message (cmr_add); a second record here would be a duplicate.
            routelist_apply_target(cc, qe, target);
        }
    }
    // Done last because the target may come from the session. Exactly one of the two calls is made
    // for a session found, also after a plugin error; one that was outranked is released without
    // being renewed.
    if (m.session) {
        if (renew_session)
            kwsession_update(m.session);
        else
            kwsession_release(m.session);
    }
    return out;
}

}  // extern "C"
