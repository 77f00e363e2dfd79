// Address lists. A list is a sequence of entries in file order: patterns, single exact
// addresses, and runs of exact addresses kept in one map, so a long file of plain numbers
// costs one lookup while patterns still apply in the order the operator wrote them.
#include "services/acl.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "connectors/connector-log.h"
#include "connectors/connector-logline.h"
#include "connectors/connector.h"
#include "foundation/dynconf3.h"
#include "foundation/log.h"
#include "foundation/memory.h"
#include "foundation/periodic.h"
#include "foundation/string.h"
#include "foundation/wildcard.h"
#include "messages/keyword.h"
#include "messages/queue.h"

namespace {

using exactmap_t = std::unordered_map<std::string, acl_action_t>;

// The global lists are replaced whole at a refresh while instances go on checking: a check
// keeps the lists it took until it ends, and a list is freed with its last user.
// (A lock held for the pointer copies only: the thread checker follows it, unlike the lock
// bit of the library's atomic shared pointer.)
using shared_acl = std::shared_ptr<acl_t>;
// Guards the two pointers below. It is never held during a load or a lookup, so a slow list file
// cannot stall the checks.
std::mutex global_lock;
shared_acl blacklist, whitelist;
}  // namespace

// A flag, 0 or 1, not a count. It is written only under global_lock, but read without it so that
// the common case without lists takes no lock.
int acl_global_lists = 0;

namespace {

// acl_destroy as the deleter lets whichever holder drops the last reference free the list. Without
// a file name the pointer stays empty, which means "no such list" and differs from a loaded list
// without entries.
shared_acl load_global(const char *filename, int type) {
    acl_t *acl = acl_load(filename, type);
    return acl ? shared_acl(acl, acl_destroy) : shared_acl();
}

// Passed through the config reader to acl_load_line. The list type travels here because acl_load
// does not store it in the acl_t.
struct loadstate_t {
    acl_t *acl;
    int type;
};

// The argument of xacl_matchuser: address goes in, action comes out and is written only on a
// match.
struct lookup_t {
    const char *address;
    acl_action_t action;
};

// No list anywhere (most daemons): every address passes, as the walk of security_findaddress
// would find.
bool no_lists(const connector_t *c) {
    return !__atomic_load_n(&acl_global_lists, __ATOMIC_ACQUIRE) &&
           (!c || (!c->aclblack && !c->aclwhite));
}

// Independent of the locale, and well defined for bytes above 0x7f, where isspace on a negative
// char is not.
bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

void entry_free(void *p) {
    aclentry_destroy(static_cast<aclentry_t *>(p));
}

/* The action of a line's word in a list of the given type (see the list file format). */
acl_action_t line_action(const char *fn, int type, const std::string &word,
                         const std::string &address) {
    // No word means the list's natural action: a bare address is refused by a black list and
    // admitted by a white one.
    if (word.empty()) return type == ACL_TYPE_WHITE ? ACL_ACCESS_OK : ACL_ACCESS_REJECT;
    if (word == "LOG") return ACL_ACCESS_LOG;
    if (type == ACL_TYPE_WHITE && word == "OK") return ACL_ACCESS_OK;
    if (type == ACL_TYPE_BLACK && word == "REJECT") return ACL_ACCESS_REJECT;
    // Reached when a known word stands in the wrong type of list, such as OK in a black list or
    // REJECT in a white one.
    xlog(XLOG_ERROR, "%s: Invalid action `%s' for address `%s' forcing REJECT\n", fn, word.c_str(),
         address.c_str());
    return ACL_ACCESS_REJECT;
}

}  // namespace

extern "C" {

acl_t *acl_create(void) {
    return static_cast<acl_t *>(zot_calloc(1, sizeof(acl_t)));
}

// The map was made with new and the rest with the C allocators, so each part must be released by
// its own counterpart. For a single address or a pattern, tree is null and the delete does
// nothing.
void aclentry_destroy(aclentry_t *entry) {
    if (!entry) return;
    zot_free(entry->user);
    delete static_cast<exactmap_t *>(entry->tree);
    zot_free(entry);
}

void acl_destroy(acl_t *acl) {
    if (!acl) return;
    pbuf_free(acl->sourceaddrlist);
    pbuf_free(acl->destaddrlist);
    zot_free(acl);
}

// Appends to the list of the given kind, which is created at its first address. Adding a, b, 4*, c
// in turn gives three entries: a map of a and b, the pattern 4*, and c alone. Within one run a
// repeated address takes the action added last; across a pattern the earlier entry is met first
// and wins.
void acl_add(acl_t *acl, const char *address, acl_action_t action, int kind) {
    if (!acl || !address) return;
    pbuf_t **list = kind == ACL_USER_DESTADDR ? &acl->destaddrlist : &acl->sourceaddrlist;
    if (!*list) *list = pbuf_create(100, 100, entry_free);
    int n = pbuf_size(*list);
    aclentry_t *last = n > 0 ? static_cast<aclentry_t *>(pbuf_getat(*list, n - 1)) : nullptr;
    bool pattern = xstr_containswildcard(address) != 0;
    // Only the last entry may take the address in. Joining an earlier run would move it ahead of a
    // pattern that was written before it.
    if (!pattern && last && !(last->flags & ACLENTRY_FLAG_WILDCARD)) {
        auto *tree = static_cast<exactmap_t *>(last->tree);
        // The second address of a run turns the single entry into a map, so the first one must
        // move in with its action. From then on the entry's own action is no longer used.
        if (!tree) {
            tree = new exactmap_t;
            xlog(XLOG_DEBUG2, "%s: moving user %s to tree at %p\n", __func__, last->user,
                 (void *)tree);
            (*tree)[last->user] = last->action;
            last->tree = tree;
            last->user[0] = 0;
        }
        xlog(XLOG_DEBUG2, "%s: saving user %s in tree at %p\n", __func__, address, (void *)tree);
        (*tree)[address] = action;
        return;
    }
    auto *entry = static_cast<aclentry_t *>(zot_calloc(1, sizeof(aclentry_t)));
    entry->flags = pattern ? ACLENTRY_FLAG_WILDCARD : 0;
    entry->user = xstrdup(address);
    entry->action = action;
    pbuf_append(*list, entry);
}

// A line is the address up to the first tab, then optionally an action and a kind. For "46*", a
// tab and "LOG destaddr", the pattern 46* goes to the destination list with LOG.
int acl_load_line(void *state, vbuf_t *line) {
    auto *st = static_cast<loadstate_t *>(state);
    const char *p = vbuf_tostring(line);
    const char *tab = strchr(p, '\t');
    std::string address(p, tab ? size_t(tab - p) : strlen(p));
    if (address.empty()) {
        // Only white space may stand on a line without an address.
        for (const char *q = p; *q; ++q)
            if (!is_space(*q)) return -1;
        return 0;
    }
    std::string word, kindword;
    bool haskind = false;
    if (tab) {
        const char *q = tab;
        while (is_space(*q)) ++q;
        size_t len = 0;
        for (const char *w : {"REJECT", "LOG", "OK"}) {
            size_t wl = strlen(w);
            // The word must end at white space or the end of the line, so "OKAY" is not read as
            // OK. When nothing matches, word stays empty and line_action picks the default.
            if (strncmp(q, w, wl) == 0 && (q[wl] == 0 || is_space(q[wl]))) {
                len = wl;
                break;
            }
        }
        // The kind is looked for only behind a recognised action; otherwise the entry counts as a
        // source address.
        if (len > 0) {
            word.assign(q, len);
            q += len;
            const char *k = q;
            while (is_space(*k)) ++k;
            if (k > q && *k) {
                const char *e = k;
                while (*e && !is_space(*e)) ++e;
                kindword.assign(k, size_t(e - k));
                haskind = true;
            }
        }
    }
    int kind = ACL_USER_SOURCEADDR;
    if (haskind) {
        xlog(XLOG_DEBUG2, "%s: Got usertype `%s'\n", __func__, kindword.c_str());
        if (strcasecmp(kindword.c_str(), "destaddr") == 0)
            kind = ACL_USER_DESTADDR;
        else if (strcasecmp(kindword.c_str(), "sourceaddr") != 0)
            xlog(XLOG_ERROR, "%s: Invalid usertype `%s' for address `%s' forcing SOURCEADDR\n",
                 __func__, kindword.c_str(), address.c_str());
    }
    acl_action_t action = line_action(__func__, st->type, word, address);
    acl_add(st->acl, address.c_str(), action, kind);
    xlog(XLOG_DEBUG, "%s: acl user %s added, action %d, type %d\n", __func__, address.c_str(),
         int(action), kind);
    return 0;
}

// The caller owns the result and frees it with acl_destroy.
acl_t *acl_load(const char *filename, int type) {
    if (!filename || !*filename) return nullptr;
    xlog(XLOG_DEBUG, "%s: file `%s'\n", __func__, filename);
    loadstate_t st = {acl_create(), type};
    // A missing file leaves a list without entries (a black list then refuses nothing, a
    // white list everything), which an operator must hear of at every load; a line that does
    // not parse ends the reading and keeps what came before it.
    char path[4096];
    config_file_path(filename, path, sizeof(path));
    // The probe serves only the error message. The reader opens the file by itself and, with
    // CONFIG_READER_MISSING_OK, is told to accept its absence.
    FILE *probe = fopen(path, "r");
    if (!probe)
        xlog(XLOG_ERROR, "%s: cannot read %s list file `%s': %s\n", __func__,
             type == ACL_TYPE_WHITE ? "white" : "black", path, strerror(errno));
    else
        fclose(probe);
    config_reader_t reader;
    config_reader_init(&reader, acl_load_line, CONFIG_READER_MISSING_OK);
    config_reader_read(&reader, filename, &st);
    return st.acl;
}

int xacl_matchuser(aclentry_t *entry, void *arg) {
    auto *lk = static_cast<lookup_t *>(arg);
    if (entry->flags & ACLENTRY_FLAG_WILDCARD) {
        if (!xstr_wildcardmatch(entry->user, lk->address)) return 0;
        lk->action = entry->action;
        return 1;
    }
    // Tested before the string comparison, because an entry with a map has an empty user that
    // stands for no address.
    if (entry->tree) {
        auto *tree = static_cast<exactmap_t *>(entry->tree);
        auto it = tree->find(lk->address);
        if (it == tree->end()) return 0;
        lk->action = it->second;
        return 1;
    }
    if (strcmp(entry->user, lk->address) != 0) return 0;
    lk->action = entry->action;
    return 1;
}

// The first matching entry in file order decides. NONE matters to the caller: a black list lets
// such an address go on, a white list refuses it. So a white list with destination entries only
// must answer OK for a source address.
acl_action_t xacl_get(acl_t *acl, const char *address, int kind) {
    xlog(XLOG_DEBUG, "%s: address=%s, type=%d\n", __func__, address ? address : "", kind);
    if (!acl || !address) return ACL_ACCESS_NONE;
    pbuf_t *list = kind == ACL_USER_DESTADDR ? acl->destaddrlist : acl->sourceaddrlist;
    pbuf_t *other = kind == ACL_USER_DESTADDR ? acl->sourceaddrlist : acl->destaddrlist;
    // A list that names only the other kind of address has nothing against this one.
    if (!list || pbuf_size(list) == 0)
        return other && pbuf_size(other) > 0 ? ACL_ACCESS_OK : ACL_ACCESS_NONE;
    lookup_t lk = {address, ACL_ACCESS_NONE};
    int n = pbuf_size(list);
    for (int i = 0; i < n; ++i) {
        auto *entry = static_cast<aclentry_t *>(pbuf_getat(list, i));
        if (entry && xacl_matchuser(entry, &lk)) {
            xlog(XLOG_DEBUG2, "%s: found address=%s, type=%d action=%d\n", __func__, address, kind,
                 int(lk.action));
            return lk.action;
        }
    }
    return ACL_ACCESS_NONE;
}

// Asks the connector's black list, the general black list, then the two white lists in the same
// order. A refusal ends the walk; OK or LOG from an earlier list does not, so an address must pass
// every list present. The result is only OK or REJECT. logging and refusing are written only when
// they apply, so the caller must set them to null first; if several lists log, the last one is
// named.
int security_findaddress(connectorchild_t *cc, const char *address, int kind, const char **logging,
                         const char **refusing) {
    connector_t *c = cc ? cc->connector : nullptr;
    if (no_lists(c)) return ACL_ACCESS_OK;
    bool globals = __atomic_load_n(&acl_global_lists, __ATOMIC_ACQUIRE);
    // Both are copied under one lock, so they come from the same load. They must outlive steps,
    // which holds their raw pointers.
    shared_acl black, white;
    if (globals) {
        std::lock_guard<std::mutex> g(global_lock);
        black = blacklist;
        white = whitelist;
    }
    struct step_t {
        acl_t *list;
        const char *name;
        const char *logline;
        bool white;
        bool last;
    } steps[] = {
        {c ? c->aclblack : nullptr, "Connector Blacklist", "%s: connector->black returned %d\n",
         false, false},
        {black.get(), "General Blacklist", "%s: global->black returned %d\n", false, false},
        {c ? c->aclwhite : nullptr, "Connector Whitelist", "%s: connector->white returned %d\n",
         true, false},
        {white.get(), "General Whitelist", "%s: global->white returned %d\n", true, true},
    };
    for (const step_t &s : steps) {
        if (!s.list) continue;
        acl_action_t a = xacl_get(s.list, address, kind);
        xlog(XLOG_DEBUG, s.logline, __func__, int(a));
        // A white list refuses whatever it does not name. LOG there counts as named, so the
        // address is admitted and reported.
        if (a == ACL_ACCESS_REJECT || (s.white && a == ACL_ACCESS_NONE)) {
            if (refusing) *refusing = s.name;
            return ACL_ACCESS_REJECT;
        }
        if (a == ACL_ACCESS_LOG) {
            if (logging) *logging = s.name;
            if (s.last) return ACL_ACCESS_OK;
        }
        if (s.last && a == ACL_ACCESS_OK) return ACL_ACCESS_OK;
    }
    // Reached only without a general white list, since that step returns for every action.
    return ACL_ACCESS_OK;
}

// Appends to text, which must be initialised. An unknown IP or connector name leaves a gap while
// the words around it stay.
void security_build_entry(connectorchild_t *cc, vbuf_t *text, const char *kindword,
                          const char *address, const char *verb, const char *listname) {
    vbuf_append(text, kindword);
    vbuf_append(text, " ");
    vbuf_append(text, address);
    vbuf_append(text, " from IP ");
    if (cc && cc->remoteip) vbuf_append(text, cc->remoteip);
    vbuf_append(text, " acccessing connector ");
    if (cc && cc->connector && cc->connector->name) vbuf_append(text, cc->connector->name);
    vbuf_append(text, " ");
    vbuf_append(text, verb);
    vbuf_append(text, " by the ");
    vbuf_append(text, listname);
}

// An empty address is accepted before any list is asked, even where a white list would refuse it.
int security_docheck(connectorchild_t *cc, const char *address, int kind) {
    if (!address || !*address) return ACL_ACCESS_OK;
    const char *kindword = kind == ACL_USER_SOURCEADDR ? "Sender" : "Receiver";
    CLOG(cc, XLOG_DEBUG, "%s: %s %s address `%s'\n", __func__, ccname(cc), kindword, address);
    if (no_lists(cc ? cc->connector : nullptr)) return ACL_ACCESS_OK;
    const char *logging = nullptr, *refusing = nullptr;
    int rc = security_findaddress(cc, address, kind, &logging, &refusing);
    if (!logging && !refusing) return rc;
    // One address can give two lines, for instance logged by a black list and then rejected by a
    // white list that does not name it.
    for (const auto &[list, verb] :
         {std::pair{logging, "logged"}, std::pair{refusing, "rejected"}}) {
        if (!list) continue;
        vbuf_t line;
        vbuf_init0(&line);
        security_build_entry(cc, &line, kindword, address, verb, list);
        periodic_entry(cc, XLOG_INFO, &line);
        vbuf_freeptr(&line);
    }
    return rc;
}

int security_check(connectorchild_t *cc, QE *qe, int kind) {
    int key;
    if (kind == ACL_USER_SOURCEADDR)
        key = QRP_KEY_SOURCEADDR;
    else if (kind == ACL_USER_DESTADDR)
        key = QRP_KEY_DESTADDR;
    else
        return ACL_ACCESS_OK;
    int rc = security_docheck(cc, qe_option_get(qe, key), kind);
    if (rc != ACL_ACCESS_OK)
        connector_log_qe(cc, CONNECTOR_EVENT_REJECT, qe, logdata_create2(0, 3, "acl"));
    return rc;
}

// A null or empty name removes that list.
void acl_global_load(const char *black, const char *white) {
    // Both read before either is published, so no check sees a half-made list.
    shared_acl b = load_global(black, ACL_TYPE_BLACK);
    shared_acl w = load_global(white, ACL_TYPE_WHITE);
    {
        std::lock_guard<std::mutex> g(global_lock);
        // The swap puts the old lists into b and w, which outlive the lock, so freeing a long list
        // does not hold up the checks.
        blacklist.swap(b);
        whitelist.swap(w);
        // Set for a list without entries too, so a white list whose file is missing is still asked
        // and refuses.
        __atomic_store_n(&acl_global_lists, blacklist || whitelist ? 1 : 0, __ATOMIC_RELEASE);
    }  // the lists replaced go here, or with their last check
}

void acl_global_destroy(void) {
    acl_global_load(nullptr, nullptr);
}

}  // extern "C"
