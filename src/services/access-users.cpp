// User accounts and the per-connector user store: creating and freeing accounts, clearing a
// store for a new load (accounts still in use are retired, not freed), reading a users file,
// and the lookups by name that routing, delivery and the HTTP server make.
#include "connectors/connectorgroup.h"
#include "services/access.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <unistd.h>

#include <mutex>
#include <set>
#include <string>
#include <utility>

#include "connectors/connector-config.h"
#include "connectors/connector-pacing.h"
#include "connectors/connector.h"
#include "foundation/dynconf3.h"
#include "foundation/log.h"
#include "foundation/memory.h"
#include "foundation/pbuf.h"
#include "foundation/regexp.h"
#include "foundation/secretfile.h"
#include "foundation/string.h"
#include "foundation/tree.h"
#include "foundation/util.h"
#include "foundation/vbuf.h"
#include "stores/db.h"
#include "stores/sat.h"

namespace {

void setstr(char **dst, const char *src) {
    zot_free(*dst);
    *dst = src ? xstrdup(src) : nullptr;
}

// A tree key holding the bytes of a NUL-terminated text.
struct TextKey {
    vbuf_t v;
    explicit TextKey(const char *s) {
        vbuf_init0(&v);
        vbuf_append(&v, nn(s));
    }
    ~TextKey() { vbuf_freeptr(&v); }
    TextKey(const TextKey &) = delete;
    TextKey &operator=(const TextKey &) = delete;
};

void accessuser_free_any(void *p) {
    accessuser_free(static_cast<accessuser_t *>(p));
}

int match_any(void *, void *) {
    return 1;
}

int match_value(void *value, void *arg) {
    return value == arg;
}

// The users-file expressions: the line, one item of its extra list, keyword [= value], and
// one round of a VALID_SOURCES list.
const char *const ENTRY_RE = "\\s*([^=\\s]+)\\s*(=\\s*(.*\\S)\\s*)?";
const char *const SOURCES_RE = "\\s*([^|\\s]+)(\\s*\\|\\s*(.*))?";

// Keywords whose value is a secret and never reaches a log line.
bool secret_keyword(const char *key) {
    return strcmp(key, "CRYPT_PASSWORD") == 0;
}

// An extra list as it may be shown: every secret value replaced by "***".
std::string masked_extra(const std::string &extra) {
    std::string out;
    size_t i = 0;
    while (i < extra.size()) {
        size_t end = extra.find_first_of(", \t", i);
        if (end == std::string::npos) end = extra.size();
        std::string item = extra.substr(i, end - i);
        size_t eq = item.find('=');
        if (eq != std::string::npos && secret_keyword(item.substr(0, eq).c_str()))
            item = item.substr(0, eq + 1) + "***";
        size_t next = extra.find_first_not_of(", \t", end);
        if (next == std::string::npos) next = extra.size();
        out += item + extra.substr(end, next - end);
        i = next;
    }
    return out;
}

// A users-file line as it may be shown, the password replaced too. The line reader prints a
// failing line as the callback leaves it, so the callback leaves it this way.
std::string masked_line(const std::string &user, const std::string &extra) {
    std::string out = user;
    out += " ***";
    if (!extra.empty()) {
        out += ' ';
        out += masked_extra(extra);
    }
    return out;
}

// matcher_match without its trace line: the users file's lines and items carry passwords,
// which must not reach the log at any level. Same groups, same result.
int quiet_match(regexp_matcher_t *matcher, const char *subject) {
    if (!matcher || !subject || !matcher->regexp) return -1;
    pbuf_clear(matcher->results);
    const uint32_t pairs = 30;
    pcre2_match_data *md = pcre2_match_data_create(pairs, nullptr);
    int rc = pcre2_match(matcher->regexp, reinterpret_cast<PCRE2_SPTR>(subject),
                         PCRE2_ZERO_TERMINATED, 0, PCRE2_ANCHORED, md, nullptr);
    if (rc == 0) rc = static_cast<int>(pairs);
    if (rc > 0) {
        const PCRE2_SIZE *ov = pcre2_get_ovector_pointer(md);
        for (int i = 0; i < rc; i++) {
            if (ov[2 * i] == PCRE2_UNSET || ov[2 * i + 1] <= ov[2 * i]) continue;
            pbuf_putat(
                matcher->results, i,
                vbuf_createbuf2(subject + ov[2 * i], static_cast<int>(ov[2 * i + 1] - ov[2 * i])));
        }
    }
    pcre2_match_data_free(md);
    return rc;
}

// An account leaving its store: sessions still holding it keep it valid until the last one
// releases it; one that no session holds is freed.
void retire_user(accessuserholder_t *auh, accessuser_t *au) {
    mutex_lock(au->lock);
    int sessions = au->sessions;
    mutex_unlock(au->lock);
    if (sessions > 0)
        pbuf_append(auh->deadusers, au);
    else
        accessuser_free(au);
}

// Puts the account into the store under its name; an account of the same name read before
// is replaced (freed, or retired when sessions hold it) and leaves the AUTHIP map.
void holder_put(accessuserholder_t *auh, accessuser_t *au) {
    mutex_guard_t g(auh->lock);
    TextKey key(au->user);
    auto *old = static_cast<accessuser_t *>(tree_getvalue(auh->accessusers, &key.v));
    tree_setvalue(auh->accessusers, &key.v, au);
    if (!old || old == au) return;
    if (auh->authip) tree_removebyfunc(auh->authip, match_value, old);
    retire_user(auh, old);
}

// Frees an account of a row that failed, never put into the store, with the AUTHIP entries
// its items entered (an address it made ambiguous stays so: it logs in nobody).
void holder_drop(accessuserholder_t *auh, accessuser_t *au) {
    {
        mutex_guard_t g(auh->lock);
        if (auh->authip) tree_removebyfunc(auh->authip, match_value, au);
    }
    accessuser_free(au);
}

void verify_one(void *p, void *) {
    auto *au = static_cast<accessuser_t *>(p);
    const char *func = "accessuser_verify";
    // A user's route may name a connector group as well as a connector.
    if (nonempty(au->route) && !connector_getbyname(au->route) && !connectorgroup_get(au->route))
        xlog(XLOG_WARNING, "%s: Route%s to undefined connector %s for user %s\n", func, "",
             au->route, au->user);
    if (nonempty(au->routedlr) && !connector_getbyname(au->routedlr))
        xlog(XLOG_WARNING, "%s: Route%s to undefined connector %s for user %s\n", func, " DLR",
             au->routedlr, au->user);
    if (nonempty(au->routesat) && !connector_getbyname(au->routesat))
        xlog(XLOG_WARNING, "%s: Route%s to undefined connector %s for user %s\n", func,
             " SAT replies", au->routesat, au->user);
}

void free_one(void *p, void *) {
    accessuser_free(static_cast<accessuser_t *>(p));
}

// The user's throttle at its THROUGHPUT speeds (messages per second; -1 or 0: none); the
// engine paces the user's sessions by it.
void user_throttle(accessuser_t *au) {
    au->throttle = throttle_update(au->throttle, au->throughput_in > 0 ? au->throughput_in : -1,
                                   au->throughput_out > 0 ? au->throughput_out : -1);
}

long parse_long(const char *s) {
    return strtol(s, nullptr, 10);
}

// Empties a store for a new table, under its lock: accounts still held by sessions are retired
// and stay valid for them; the others are freed.
void holder_retire_all(accessuserholder_t *auh) {
    pbuf_t *all = tree_extractbyfunc(auh->accessusers, match_any, nullptr);
    for (int i = 0; all && i < pbuf_size(all); i++) {
        auto *au = static_cast<accessuser_t *>(pbuf_getat(all, i));
        if (au) retire_user(auh, au);
    }
    pbuf_free(all);
    tree_clear(auh->accessusers);
    if (auh->authip) tree_clear(auh->authip);
    free_char_ptr(&auh->dbname);
    auh->dbprofile = nullptr;
}

}  // namespace

extern "C" {

accessuserholder_t **access_connector_auh(connector_t *connector) {
    return connector ? &connector->auh : nullptr;
}

accessuserholder_t *access_connector_store(const connector_t *connector) {
    return connector ? connector->auh : nullptr;
}

void access_connector_free(connector_t *connector) {
    if (!connector || !connector->auh) return;
    accessuserholder_free(connector->auh);
    connector->auh = nullptr;
}

void accessuser_init(accessuser_t *au) {
    if (!au) return;
    memset(au, 0, sizeof(*au));
    au->dlr_delay.tv_sec = -1;
    au->throughput_in = au->throughput_out = -1;
}

accessuser_t *accessuser_create(const char *user, const char *password, int perms) {
    auto *au = static_cast<accessuser_t *>(zot_calloc(1, sizeof(accessuser_t)));
    accessuser_init(au);
    au->user = xstrdup(nn(user));
    if (password && strncasecmp(password, "md5:", 4) == 0) {
        au->password = xstrdup(password + 4);
        au->flags |= ACCESSUSER_FLAG_MD5;
    } else {
        au->password = xstrdup(nn(password));
    }
    au->perms = perms;
    au->valid_source_addresses = pbuf_create(0, 8, nullptr);
    au->lock = mutex_create();
    return au;
}

void accessuser_free_user(accessuser_t *au) {
    if (au) free_char_ptr(&au->user);
}

void accessuser_free(accessuser_t *au) {
    if (!au) return;
    accessuser_free_user(au);
    if (au->password) memset(au->password, 0, strlen(au->password));
    zot_free(au->password);
    zot_free(au->clientconfig);
    zot_free(au->route);
    zot_free(au->routedlr);
    zot_free(au->routesat);
    zot_free(au->forcesourceaddr);
    zot_free(au->cert_fp);
    zot_free(au->crypt_password);
    zot_free(au->throttleName);
    zot_free(au->routelistname);
    pbuf_free(au->access);
    pbuf_free(au->valid_source_addresses);
    throttle_destroy(au->throttle);
    mutex_destroy(au->lock);
    zot_free(au);
}

accessuserholder_t *accessuserholder_create(void) {
    auto *auh = static_cast<accessuserholder_t *>(zot_calloc(1, sizeof(accessuserholder_t)));
    auh->accessusers = tree_create(PBUF_NOFREE);
    auh->deadusers = pbuf_create(0, 8, accessuser_free_any);
    auh->lock = mutex_create();
    return auh;
}

void accessuserholder_free(accessuserholder_t *auh) {
    if (!auh) return;
    tree_foreach(auh->accessusers, free_one, nullptr);
    tree_free(auh->accessusers);
    pbuf_free(auh->deadusers);
    tree_free(auh->authip);
    zot_free(auh->dbname);
    mutex_destroy(auh->lock);
    zot_free(auh);
}

void accessuserholder_clear(accessuserholder_t **auhp) {
    if (!auhp) return;
    if (!*auhp) {
        *auhp = accessuserholder_create();
        return;
    }
    accessuserholder_t *auh = *auhp;
    mutex_guard_t g(auh->lock);
    holder_retire_all(auh);
}

}  // extern "C"

namespace {

// State of one users-file read, with the row last handed to the line reader: the row that
// stopped the read when it failed.
struct users_read_t {
    accessuser_parseinfo_t pi;
    int row;
};

int users_read_line(void *context, vbuf_t *line, int row) {
    auto *st = static_cast<users_read_t *>(context);
    st->row = row;
    return accessuser_read_line(&st->pi, line, row);
}

// Users files already warned about in this start or reload (several connectors may share one).
std::mutex loose_lock;
std::set<std::string> loose_warned;

// A users file holds every password of its accounts: one readable by others is worth a
// warning, once per start or reload.
void warn_if_loose(const char *filename) {
    char path[4096], text[4400];
    config_file_path(filename, path, sizeof path);
    if (!secretfile_loose(path, "every password of its accounts", text, sizeof text)) return;
    {
        std::lock_guard<std::mutex> g(loose_lock);
        if (!loose_warned.insert(path).second) return;
    }
    xlog(XLOG_WARNING, "%s\n", text);
    fprintf(stderr, "%s\n", text);
}

// Reads a users file into the store auh: 0, or non-zero with *failed_row the row that failed
// (0 when the file could not be read at all).
int holder_read_file(accessuserholder_t *auh, connector_t *connector, const char *filename,
                     int *failed_row) {
    *failed_row = 0;
    warn_if_loose(filename);
    regexp_matcher_t m[5] = {};
    int rc = 0;
    if (matcher_init(&m[0], REGEXP_MATCHER_USERLIST) != 0 ||
        matcher_init(&m[1], REGEXP_MATCHER_LIST_HEAD) != 0 ||
        matcher_init_regexp(&m[2], ENTRY_RE) != 0 ||
        matcher_init(&m[3], REGEXP_MATCHER_HOST_PORT) != 0 ||
        matcher_init_regexp(&m[4], SOURCES_RE) != 0) {
        rc = -1;
    } else {
        users_read_t st = {{connector, auh, &m[0], &m[1], &m[2], &m[3], &m[4]}, 0};
        rc = config_read_with_row(filename, &st, users_read_line);
        if (rc != 0) *failed_row = st.row;
    }
    for (auto &x : m) matcher_destroy(&x);
    return rc;
}

int holder_count(accessuserholder_t *auh) {
    mutex_guard_t g(auh->lock);
    return tree_count(auh->accessusers);
}

// The "Parse failed" line names the row but not what it cost: the operator is told which
// accounts the connector runs with, on standard error and in the log.
void report_users_failure(connector_t *connector, const char *filename, int failed_row,
                          int accounts, bool kept) {
    const char *cname = cname_or(connector, "<unknown>");
    char path[4096];
    config_file_path(filename, path, sizeof path);
    std::string text;
    if (failed_row > 0 && !kept) {
        text = "the accounts after row " + std::to_string(failed_row) + " of the users file " +
               path + " were not loaded: connector `" + cname + "' runs with the " +
               std::to_string(accounts) + " read before them";
    } else if (failed_row > 0) {
        text = std::string("the users file ") + path + " fails on row " +
               std::to_string(failed_row) + ": connector `" + cname + "' keeps the " +
               std::to_string(accounts) + " accounts it ran with";
    } else {
        int err = access(path, R_OK) != 0 ? errno : 0;
        text = std::string("the users file ") + path + " of connector `" + cname +
               "' could not be loaded" + (err ? std::string(": ") + strerror(err) : "") +
               (kept ? "; it keeps the " + std::to_string(accounts) + " accounts it ran with"
                     : "; it runs without accounts");
    }
    // Named for accessuser_load: the users-file tests (tests/e2e/mistakes.cpp) match this text.
    fprintf(stderr, "%s: %s\n", "accessuser_load", text.c_str());
    fflush(stderr);
    xlog(XLOG_ERROR, "%s: %s\n", "accessuser_load", text.c_str());
    // A refresh's load: its standard error is that of the --refresh or --reload.
    connector_refresh_notes_add(("accessuser_load: " + text + "\n").c_str());
}

}  // namespace

extern "C" {

accessuser_t *accessuserholder_find(accessuserholder_t *auh, const char *user) {
    if (!auh || !nonempty(user)) return nullptr;
    TextKey key(user);
    return static_cast<accessuser_t *>(tree_getvalue(auh->accessusers, &key.v));
}

int accessuser_read_line(void *context, vbuf_t *line, int row) {
    (void)row;
    auto *pi = static_cast<accessuser_parseinfo_t *>(context);
    const char *cname = cname_or(pi->connector, "<unknown>");
    int n = quiet_match(pi->userline, vbuf_tostring(line));
    if (n == 1) return 0;
    if (n < 3) return -1;
    std::string user = matcher_result(pi->userline, 1);
    std::string password = matcher_result(pi->userline, 2);
    std::string extra = n > 3 ? matcher_result(pi->userline, 3) : "";
    xlog(XLOG_DEBUG, "%s: %s user=%s, password=%s, extra=%s\n", __func__, cname, user.c_str(),
         "***", masked_extra(extra).c_str());

    accessuser_t *au = accessuser_create(user.c_str(), password.c_str(), ACCESS_PERMS_USER);
    int rc = 0;
    const char *pos = extra.c_str();
    while (*pos && rc == 0) {
        int m = quiet_match(pi->listhead, pos);
        if (m < 2) {
            xlog(XLOG_ERROR, "%s: %s Invalid parameter `%s' for user %s\n", __func__, cname, pos,
                 user.c_str());
            rc = -1;
            break;
        }
        std::string item = matcher_result(pi->listhead, 1);
        pos += strlen(matcher_result(pi->listhead, 0));
        rc = accessuser_apply_item(pi, au, item.c_str());
    }
    if (rc != 0) {
        // A row that fails gives no account: a slip in a restriction must not let the user in
        // with less of it than the file says. The rows before it keep theirs.
        holder_drop(pi->auh, au);
        std::string shown = masked_line(user, extra);
        vbuf_init(line);
        vbuf_append(line, shown.c_str());
    } else {
        holder_put(pi->auh, au);
    }
    return rc;
}

int accessuser_group_perms(const char *name, int ignore_case) {
    static const struct {
        const char *name;
        int perms;
    } groups[] = {{"GUEST", ACCESS_PERMS_GUEST},
                  {"USER", ACCESS_PERMS_USER},
                  {"ADMIN", ACCESS_PERMS_ADMIN},
                  {"INTERNAL", ACCESS_PERMS_INTERNAL}};
    if (!name) return -1;
    for (const auto &g : groups)
        if ((ignore_case ? strcasecmp(name, g.name) : strcmp(name, g.name)) == 0) return g.perms;
    return -1;
}

int accessuser_apply_item(accessuser_parseinfo_t *pi, accessuser_t *au, const char *item) {
    const char *func = "accessuser_read_line";
    const char *cname = cname_or(pi->connector, "<unknown>");
    int n = quiet_match(pi->entry, item);
    if (n < 2) {
        xlog(XLOG_ERROR, "%s: %s Invalid parameter `%s' for user %s\n", func, cname, item,
             au->user);
        return -1;
    }
    std::string key = matcher_result(pi->entry, 1);
    bool hasvalue = n >= 4;
    std::string valuestr = hasvalue ? matcher_result(pi->entry, 3) : "";
    const char *value = valuestr.c_str();
    if (hasvalue)
        xlog(XLOG_DEBUG2, "%s: %s user `%s' var `%s' value `%s'\n", func, cname, au->user,
             key.c_str(), secret_keyword(key.c_str()) ? "***" : value);
    else
        xlog(XLOG_DEBUG2, "%s: %s user `%s' var `%s' no value\n", func, cname, au->user,
             key.c_str());

    int perms = accessuser_group_perms(key.c_str(), 0);
    if (perms >= 0) {
        au->perms = perms;
        return 0;
    }
    if (!hasvalue) {
        xlog(XLOG_WARNING, "%s: %s missing value for parameter `%s', for user `%s'\n", func, cname,
             key.c_str(), au->user);
        return -1;
    }

    if (key == "MODE") {
        if (strcmp(value, "RX") != 0) {
            xlog(XLOG_WARNING, "%s: %s invalid MODE `%s' for user `%s'\n", func, cname, value,
                 au->user);
            return -1;
        }
        au->flags |= ACCESSUSER_FLAG_RX;
    } else if (key == "ROUTE") {
        setstr(&au->route, value);
    } else if (key == "ROUTEDLR") {
        setstr(&au->routedlr, value);
    } else if (key == "ROUTESAT") {
        setstr(&au->routesat, value);
    } else if (key == "ROUTING") {
        setstr(&au->routelistname, value);
    } else if (key == "CLIENTCONFIG") {
        setstr(&au->clientconfig, value);
    } else if (key == "THROUGHPUT") {
        au->throughput_in = au->throughput_out = static_cast<int>(parse_long(value));
        user_throttle(au);
    } else if (key == "THROUGHPUT_IN") {
        au->throughput_in = static_cast<int>(parse_long(value));
        user_throttle(au);
    } else if (key == "THROUGHPUT_OUT") {
        au->throughput_out = static_cast<int>(parse_long(value));
        user_throttle(au);
    } else if (key == "MAXSESSIONS") {
        au->maxsessions = static_cast<int>(parse_long(value));
    } else if (key == "SATPOOL_CREATE") {
        au->satpool_create = satpool_find(value);
    } else if (key == "FORCE_SOURCEADDR_IN") {
        setstr(&au->forcesourceaddr, value);
    } else if (key == "AUTHIP") {
        if (accessuserholder_authip_parse(pi->auh, pi->connector, au, value, pi->hostport) != 0)
            return -1;
    } else if (key == "CERT_FINGERPRINT") {
        setstr(&au->cert_fp, value);
    } else if (key == "MIN_VP") {
        au->min_vp = static_cast<int>(parse_long(value));
    } else if (key == "MAX_VP") {
        au->max_vp = static_cast<int>(parse_long(value));
    } else if (key == "DLR_DELAY") {
        tv_parse(&au->dlr_delay, value);
    } else if (key == "CRYPT_PASSWORD") {
        setstr(&au->crypt_password, value);
    } else if (key == "VALID_SOURCES") {
        std::string rest = value;
        while (true) {
            int m = quiet_match(pi->sourcelist, rest.c_str());
            if (m < 2) {
                xlog(XLOG_ERROR, "%s: %s Invalid parameter `%s' for user %s\n", func, cname, item,
                     au->user);
                return -1;
            }
            pbuf_append(au->valid_source_addresses, xstrdup(matcher_result(pi->sourcelist, 1)));
            if (m < 3) break;  // no "|" after this address
            rest = matcher_result(pi->sourcelist, 3);
        }
    } else if (key == "THROTTLE") {
        setstr(&au->throttleName, value);
    } else {
        xlog(XLOG_ERROR, "%s: %s Invalid keyword `%s' for user %s\n", func, cname, key.c_str(),
             au->user);
        return -1;
    }
    return 0;
}

int accessuser_load_holder(accessuserholder_t **auhp, connector_t *connector,
                           const char *filename) {
    const char *cname = cname_or(connector, "<unknown>");
    xlog(XLOG_DEBUG, "%s: %s enter\n", __func__, cname);
    accessuserholder_clear(auhp);
    if (!nonempty(filename)) {
        xlog(XLOG_DEBUG, "%s: %s No file\n", __func__, cname);
        return 0;
    }
    int failed_row = 0;
    int rc = holder_read_file(*auhp, connector, filename, &failed_row);
    if (rc != 0) report_users_failure(connector, filename, failed_row, holder_count(*auhp), false);
    return rc;
}

void access_files_reread(void) {
    std::lock_guard<std::mutex> g(loose_lock);
    loose_warned.clear();
}

int accessuser_load(connector_t *connector, const char *filename) {
    if (!connector) return -1;
    return accessuser_load_holder(access_connector_auh(connector), connector, filename);
}

int accessuser_load_refresh(connector_t *connector, const char *filename) {
    if (!connector) return -1;
    accessuserholder_t **slot = access_connector_auh(connector);
    // Without accounts of its own from a file there is nothing running to keep.
    if (!nonempty(filename) || !*slot || (*slot)->dbname || holder_count(*slot) == 0)
        return accessuser_load_holder(slot, connector, filename);
    xlog(XLOG_DEBUG, "%s: %s enter\n", __func__, cname_or(connector, "<unknown>"));
    accessuserholder_t *fresh = accessuserholder_create();
    int failed_row = 0;
    int rc = holder_read_file(fresh, connector, filename, &failed_row);
    accessuserholder_t *auh = *slot;
    if (rc != 0) {
        report_users_failure(connector, filename, failed_row, holder_count(auh), true);
    } else {
        // The new table replaces the running one in one step: a login sees the one or the
        // other, never an empty store between them.
        mutex_guard_t g(auh->lock);
        holder_retire_all(auh);
        std::swap(auh->accessusers, fresh->accessusers);
        std::swap(auh->authip, fresh->authip);
    }
    accessuserholder_free(fresh);
    return rc;
}

void connector_set_userdb(connector_t *connector, const char *profilename) {
    if (!connector) return;
    xlog(XLOG_DEBUG2, "%s: %s enter, will use dbprofile %s\n", __func__,
         cname_or(connector, "<unknown>"), nn(profilename));
    accessuserholder_t **slot = access_connector_auh(connector);
    accessuserholder_clear(slot);
    accessuserholder_t *auh = *slot;
    {
        mutex_guard_t g(auh->lock);
        setstr(&auh->dbname, profilename);
        auh->dbprofile = nonempty(profilename) ? db_findprofile(profilename) : nullptr;
    }
    xlog(XLOG_DEBUG, "%s: %s done\n", __func__, cname_or(connector, "<unknown>"));
}

void accessuser_verify(accessuserholder_t *auh) {
    if (!auh) return;
    mutex_guard_t g(auh->lock);
    tree_foreach(auh->accessusers, verify_one, nullptr);
}

accessuser_t *accessuser_getau(connectorchild_t *cc, const char *user) {
    accessuserholder_t *auh = cc ? access_connector_store(cc->connector) : nullptr;
    if (!auh || !nonempty(user)) return nullptr;
    accessuser_t *au;
    bool fromdb;
    {
        mutex_guard_t g(auh->lock);
        au = accessuserholder_find(auh, user);
        if (au) {
            if (nonempty(au->routesat))
                xlog(XLOG_DEBUG2, "%s: %s got user %s with routesat %s\n", __func__, nn(cc->nameno),
                     au->user, au->routesat);
            else
                xlog(XLOG_DEBUG2, "%s: %s got user %s at %p with flags 0x%02x\n", __func__,
                     nn(cc->nameno), au->user, static_cast<void *>(au), au->flags);
            accessuser_addsession(au);
            return au;
        }
        fromdb = auh->dbprofile != nullptr;
    }
    if (!fromdb) return nullptr;
    // Read with the store's lock let go: a slow database holds up this caller only. Another
    // one may have put the account in meanwhile; its copy is kept.
    accessuser_t *loaded = accessuser_getau_db(cc, user, nullptr, 1, 0);
    if (!loaded) return nullptr;
    {
        mutex_guard_t g(auh->lock);
        au = accessuserholder_find(auh, user);
        if (!au) {
            au = loaded;
            loaded = nullptr;
            au->flags |= ACCESSUSER_FLAG_TEMP;
            TextKey key(user);
            tree_setvalue(auh->accessusers, &key.v, au);
            xlog(XLOG_DEBUG2, "%s: %s loaded temporary user %s at %p with flags 0x%02x\n", __func__,
                 nn(cc->nameno), au->user, static_cast<void *>(au), au->flags);
        }
        accessuser_addsession(au);
    }
    accessuser_free(loaded);
    return au;
}

int accessuser_getau_info(connectorchild_t *cc, const char *user, accessuser_t *info) {
    accessuserholder_t *auh = cc ? access_connector_store(cc->connector) : nullptr;
    if (!auh || !nonempty(user) || !info) return -1;
    mutex_guard_t g(auh->lock);
    accessuser_t *au = accessuserholder_find(auh, user);
    if (au) {
        mutex_guard_t ag(au->lock);
        info->userid = au->userid;
        info->flags = au->flags;
        info->charges = au->charges;
        setstr(&info->user, au->user);
    } else if (auh->dbprofile) {
        // Read with the store's lock let go: nothing of the store is kept from it.
        g.unlock();
        au = accessuser_getau_db(cc, user, nullptr, 0, 0);
        if (au) {
            info->userid = au->userid;
            info->flags = au->flags;
            info->charges = au->charges;
            setstr(&info->user, au->user);
            accessuser_free(au);
        }
    }
    return 0;
}

void au_validate_source(accessuser_t *au, vbuf_t *source) {
    if (!au || !source || !au->valid_source_addresses) return;
    int n = pbuf_size(au->valid_source_addresses);
    if (n == 0) return;
    const char *src = vbuf_tostring(source);
    for (int i = 0; i < n; i++) {
        auto *s = static_cast<const char *>(pbuf_getat(au->valid_source_addresses, i));
        if (s && src && strcmp(s, src) == 0) return;
    }
    auto *first = static_cast<const char *>(pbuf_getat(au->valid_source_addresses, 0));
    vbuf_init(source);
    vbuf_append(source, nn(first));
}

}  // extern "C"
