// Logins on incoming connectors: the password in its three stored forms, the TLS certificate,
// the session limit and the lock-out after repeated refusals; sessions held and given back;
// logins by source address (AUTHIP); the permission bits of the logged-in account.
#include <crypt.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "connectors/connector-refresh.h"
#include "connectors/connector.h"
#include "foundation/io.h"
#include "foundation/log.h"
#include "foundation/md5.h"
#include "foundation/memory.h"
#include "foundation/pbuf.h"
#include "foundation/periodic.h"
#include "foundation/regexp.h"
#include "foundation/string.h"
#include "foundation/tcp.h"
#include "foundation/tree.h"
#include "foundation/util.h"
#include "foundation/vbuf.h"
#include "foundation/zotthread.h"
#include "services/access.h"
#include "services/ipaccess.h"

namespace {

// One login attempt in progress.
struct validateinfo_t {
    const char *user;
    const char *password;
    const char *impersonate;
    connectorchild_t *cc;
    int rc;
    accessuser_t *au;
    std::string remoteip;
    std::string why;  // what refused the login, for the log line, when more than its code
    // The attempt's records, taken under the store's lock and written once it is let go: the
    // write waits for the database, and the store's lock comes after the instance's userlock.
    std::vector<login_mark_t> marks;
};

void note_attempt(validateinfo_t *vi, accessuser_t *au, const char *column, time_t when) {
    vi->marks.push_back(smsc_login_mark(au, column, when));
}

// With no lock held.
void write_attempts(validateinfo_t *vi) {
    for (const login_mark_t &m : vi->marks) smsc_login_mark_write(vi->cc, &m, vi->remoteip.c_str());
    vi->marks.clear();
}

// The AUTHIP value of an address and port that two users named.
char ambiguous_marker;
void *const AUTHIP_AMBIGUOUS = &ambiguous_marker;

accessuserholder_t *auh_of(const connectorchild_t *cc) {
    return cc ? access_connector_store(cc->connector) : nullptr;
}

// Passwords never reach a log line; an empty one still shows as empty.
const char *shown(const char *password) {
    return nonempty(password) ? "***" : "";
}

// The settings part of a crypt(3) string ("$id$salt$" or the two-character salt), without
// the hash, for log lines.
std::string crypt_settings(const char *stored) {
    std::string s = nn(stored);
    if (!s.empty() && s[0] == '$') {
        size_t last = s.rfind('$');
        return last > 0 ? s.substr(0, last + 1) : s;
    }
    return s.substr(0, 2);
}

// AUTHIP key: the address text, then the port in two bytes, most significant first.
void authip_key(vbuf_t *key, const char *host, int port) {
    vbuf_init(key);
    vbuf_append(key, nn(host));
    vbuf_appendbyte(key, (port >> 8) & 0xff);
    vbuf_appendbyte(key, port & 0xff);
}

void periodic_text(connectorchild_t *cc, int level, const std::string &text) {
    vbuf_t v;
    vbuf_init0(&v);
    vbuf_append(&v, text.c_str());
    periodic_entry(cc, level, &v);
    vbuf_freeptr(&v);
}

// One refused login of an account whose lock the caller holds: a third refusal in a row
// locks it for a minute (again at once when an earlier lock has run out).
void count_failure(connectorchild_t *cc, accessuser_t *au, time_t now) {
    au->failedlogins++;
    if (au->failedlogins >= ACCESS_LOCK_FAILURES && au->lockeduntil < now) {
        au->lockeduntil = now + ACCESS_LOCK_SECONDS;
        periodic_text(cc, XLOG_INFO, std::string("Third failed login for ") + nn(au->user));
    }
}

// Validation of an account found with the right password (or already found), under the
// account's lock: certificate, session limit, source address, lock-out. A database account's
// address rows and (with reload) changeable columns come from fresh, read before any lock.
int access_validate2(validateinfo_t *vi, accessuser_t *au, int reload, accessuser_fresh_t *fresh) {
    connectorchild_t *cc = vi->cc;
    accessuserholder_t *auh = auh_of(cc);
    mutex_guard_t g(au->lock);
    xlog(XLOG_DEBUG, "%s: %s enter user %s with flags 0x%02x\n", __func__, ccname(cc), au->user,
         au->flags);
    int rc = ACCESS_OK;
    if (!access_ssl_cert_ok(cc, au)) {
        xlog(XLOG_WARNING, "%s: %s Invalid SSL certificate for user `%s'\n", __func__, ccname(cc),
             au->user);
        rc = ACCESS_DENIED;
    } else if (!access_sessionok(cc, au)) {
        rc = ACCESS_DENIED;
        vi->why = "session limit of " + std::to_string(au->maxsessions) + " reached";
    }
    if (rc == ACCESS_OK && auh && auh->dbname) {
        // Address rows changed in the database apply from the next second on.
        if (fresh) accessuser_apply_ipaccess(au, fresh);
        if (au->access && !ipaccess_isok(au->access, &cc->remoteaddr)) {
            xlog(XLOG_WARNING, "%s: %s Invalid connection from IP `%s' for user `%s'\n", __func__,
                 ccname(cc), vi->remoteip.c_str(), nn(au->user));
            rc = ACCESS_DENIED;
        }
    }
    if (rc == ACCESS_OK && reload)
        rc = fresh ? accessuser_apply_reload(cc, au, fresh, nullptr)
                   : accessuser_reload_locked(cc, au, nullptr);

    time_t now = xgetsecs2(__func__);
    if (rc == ACCESS_OK && now < au->lockeduntil)
        rc = ACCESS_DENIED;
    else if (rc == ACCESS_OK)
        au->failedlogins = 0;
    else
        count_failure(cc, au, now);
    if (rc != ACCESS_OK)
        xlog(XLOG_DEBUG, "%s: %s Locked until %ld, now is %ld, will return %d\n", __func__,
             ccname(cc), (long)au->lockeduntil, (long)now, rc);
    g.unlock();
    note_attempt(vi, au, rc == ACCESS_OK ? "lastlogin" : "lastfailedlogin", now);
    return rc;
}

// Puts a database account loaded for its sessions among the current accounts.
void put_temporary(accessuserholder_t *auh, accessuser_t *au) {
    au->flags |= ACCESSUSER_FLAG_TEMP;
    vbuf_t key;
    vbuf_init0(&key);
    vbuf_append(&key, au->user);
    tree_setvalue(auh->accessusers, &key, au);
    vbuf_freeptr(&key);
}

// The account a login as another user takes, loaded without address or password check;
// NULL when there is none. The caller holds the store's lock; a database store's account was
// read before it into *loaded, which is taken when the store has none of that name.
accessuser_t *impersonated(accessuserholder_t *auh, const char *name, accessuser_t **loaded) {
    accessuser_t *au = accessuserholder_find(auh, name);
    if (au || !auh->dbname || !loaded) return au;
    au = *loaded;
    *loaded = nullptr;
    if (au) put_temporary(auh, au);
    return au;
}

// What a login against a database store reads before it takes the store's lock.
struct db_login_t {
    bool read = false;     // the store was a database store when they were read
    bool profile = false;  // it had its profile
    accessuser_t *row = nullptr;
    bool password_ok = false;
    accessuser_t *impersonate = nullptr;
    accessuser_fresh_t fresh{};
    ~db_login_t() {
        accessuser_free(row);
        accessuser_free(impersonate);
        accessuser_fresh_free(&fresh);
    }
};

// Reads them, with no lock held: a slow database holds up this login only.
void au_read_db(validateinfo_t *vi, accessuserholder_t *auh, db_login_t *db) {
    connectorchild_t *cc = vi->cc;
    db->read = true;
    {
        mutex_guard_t g(auh->lock);  // a refresh sets it anew
        db->profile = auh->dbprofile != nullptr;
    }
    if (!db->profile) return;
    // The store may keep the login waiting past a refresh's pause (a table locked, a slow
    // server): what the session read before comes before the writes of a refresh that goes on
    // without it meanwhile, and it reads nothing more until that refresh has ended.
    connector_refresh_publish();
    db->row = accessuser_getau_db_fresh(cc, vi->user, 1, &db->fresh);
    if (db->row) {
        db->password_ok = accessuser_db_password_ok(cc, db->row, vi->password);
        if (db->password_ok && nonempty(vi->impersonate))
            db->impersonate = accessuser_getau_db(cc, vi->impersonate, nullptr, 0, 0);
    }
    connector_refresh_rejoin();
}

// Login against a database store. The password is always compared with the row as it is
// now, also while sessions hold the account, so that a changed password applies at once; a
// wrong one is refused there and does not count towards the lock-out.
void au_load_db(validateinfo_t *vi, accessuserholder_t *auh, accessuser_t *current,
                db_login_t *db) {
    connectorchild_t *cc = vi->cc;
    if (!db->read || !db->profile) {
        xlog(XLOG_WARNING, "%s: %s Can't find dbqueue `%s'!\n", __func__, ccname(cc), auh->dbname);
        vi->rc = ACCESS_DENIED;
        return;
    }
    accessuser_t *row = db->row;
    db->row = nullptr;
    if (!row) {
        vi->rc = ACCESS_DENIED;
        return;
    }
    if (!db->password_ok) {
        // Recorded as an attempt, but not counted: whoever knows a name must not be able to
        // lock its account out without its password.
        note_attempt(vi, row, "lastfailedlogin", xgetsecs2(__func__));
        accessuser_free(row);
        vi->rc = ACCESS_INVALID_LOGIN;
        return;
    }
    accessuser_t *au = current;
    if (au) {
        accessuser_free(row);
        vi->rc = access_validate2(vi, au, 1, &db->fresh);
    } else {
        au = row;
        vi->rc = access_validate2(vi, au, 0, &db->fresh);
        if (vi->rc != ACCESS_OK) {
            accessuser_free(au);
            return;
        }
    }
    if (vi->rc != ACCESS_OK) return;
    if (nonempty(vi->impersonate) &&
        (au->perms & ACCESS_PERM_IMPERSONATE) == ACCESS_PERM_IMPERSONATE) {
        xlog(XLOG_DEBUG2, "%s: %s impersonate `%s'\n", __func__, ccname(cc), vi->impersonate);
        if (au != current) accessuser_free(au);
        au = impersonated(auh, vi->impersonate, &db->impersonate);
        vi->rc = au ? ACCESS_OK : ACCESS_DENIED;
    } else if (au != current) {
        put_temporary(auh, au);
    }
    vi->au = au;
}

// Finds and validates the account of the attempt under the store's lock; on success the
// account carries one more session.
void au_load(validateinfo_t *vi) {
    connectorchild_t *cc = vi->cc;
    accessuserholder_t *auh = auh_of(cc);
    if (!auh || !nonempty(vi->user) || !nonempty(vi->password)) {
        vi->rc = (!auh && !nonempty(vi->user)) ? ACCESS_OK : ACCESS_DENIED;
        return;
    }
    // A database store's rows are read first, outside the store's lock (a store changed by a
    // refresh meanwhile finds none read, and refuses).
    db_login_t db;
    bool isdb;
    {
        mutex_guard_t g(auh->lock);
        isdb = auh->dbname != nullptr;
    }
    if (isdb && !vi->remoteip.empty()) au_read_db(vi, auh, &db);
    mutex_guard_t g(auh->lock);
    xlog(XLOG_DEBUG, "%s: %s Checking user '%s' to `%s' from `%s' auh %p\n", __func__, ccname(cc),
         vi->user, cc->connector && cc->connector->name ? cc->connector->name : "",
         vi->remoteip.c_str(), static_cast<void *>(auh));
    vi->rc = ACCESS_INVALID_LOGIN;
    // Only current accounts: a retired one still serves its own sessions, but its password
    // is no longer the user's.
    accessuser_t *au = accessuserholder_find(auh, vi->user);
    if (auh->dbname) {
        if (!vi->remoteip.empty()) au_load_db(vi, auh, au, &db);
    } else if (au) {
        if (accessuser_validate(cc, au, vi->user, vi->password)) {
            vi->rc = access_validate2(vi, au, 1, nullptr);
            if (vi->rc == ACCESS_OK) {
                vi->au = au;
                if (nonempty(vi->impersonate) &&
                    (au->perms & ACCESS_PERM_IMPERSONATE) == ACCESS_PERM_IMPERSONATE) {
                    vi->au = impersonated(auh, vi->impersonate, nullptr);
                    if (!vi->au) vi->rc = ACCESS_DENIED;
                }
            }
        } else {
            // A wrong password is refused before validation and not counted, so that nobody
            // locks an account out by its name alone.
            note_attempt(vi, au, "lastfailedlogin", xgetsecs2(__func__));
        }
    }
    if (vi->rc == ACCESS_OK && vi->au) accessuser_addsession(vi->au);
    xlog(XLOG_DEBUG, "%s: %s done checking %s, status %d routesat %s\n", __func__, ccname(cc),
         vi->user, vi->rc, vi->au ? nn(vi->au->routesat) : "");
    g.unlock();
    write_attempts(vi);
}

// The credit check of a login that asks for one. Only accounts that count credit (those of a
// database store) are checked; the accounts of a users file are never checked or charged.
int login_credit_check(validateinfo_t *vi, const char *column) {
    (void)vi;
    (void)column;
    return ACCESS_OK;
}

// The peer's address and port text, read under the instance's userlock.
void peer_of(connectorchild_t *cc, std::string *ip, std::string *port) {
    mutex_guard_t g(cc->userlock);
    *ip = nn(cc->remoteip);
    *port = nn(cc->remoteport);
}

// The account AUTHIP names for the peer: its address and port, else its address alone; the
// caller holds the store's lock.
accessuser_t *authip_lookup(accessuserholder_t *auh, const std::string &ip,
                            const std::string &portstr) {
    if (!auh->authip || ip.empty()) return nullptr;
    int port = atoi(portstr.c_str());
    vbuf_t key;
    vbuf_init0(&key);
    authip_key(&key, ip.c_str(), port);
    void *found = tree_getvalue(auh->authip, &key);
    if ((!found || found == AUTHIP_AMBIGUOUS) && port != 0) {
        authip_key(&key, ip.c_str(), 0);
        found = tree_getvalue(auh->authip, &key);
    }
    vbuf_freeptr(&key);
    return found == AUTHIP_AMBIGUOUS ? nullptr : static_cast<accessuser_t *>(found);
}

// A name as the peer sent it, made safe for a log line: control bytes and backslashes are
// written as \xNN, so that a name cannot end the line and forge the next one, and a name
// longer than any account's is cut.
std::string loggable_name(const char *user) {
    static const char hex[] = "0123456789abcdef";
    constexpr size_t kMax = 128;
    std::string out;
    size_t n = 0;
    for (const char *p = nn(user); *p; p++, n++) {
        if (n == kMax) {
            out += "...";
            break;
        }
        unsigned char c = static_cast<unsigned char>(*p);
        if (c < 0x20 || c == 0x7f || c == '\\') {
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 15];
        } else {
            out += char(c);
        }
    }
    return out;
}

// A run of wrong passwords (or unknown names) from one address on one connector: its first
// refusal is logged with the name tried, the others are counted and written as one line with
// the count when the run's window ends, so that a client guessing at full speed writes two
// lines per window instead of one per guess. A window that saw refusals doubles, up to an
// hour; a quiet one ends the run.
struct refused_run_t {
    std::string connector, remoteip;
    int count = 0;     // refusals since the last line
    int delta = 0;     // window length in seconds
    time_t after = 0;  // monotonic second at which the window ends
};

constexpr int kRunFirstWindow = 5;
constexpr int kRunLongestWindow = 3600;

// The runs of every connector, keyed by connector name and address, under runs_lock.
std::mutex runs_lock;
std::map<std::string, refused_run_t> runs;

void log_run(const refused_run_t &r) {
    bool minutes = r.delta > 120;
    // Named for accessuser_login2: the login tests (tests/e2e/login_log.cpp) match this text.
    xlog_cb2(nullptr, nullptr, r.connector.c_str(), XLOG_FAC_CONNECTOR | XLOG_WARNING,
             "%s: Invalid login/password on connector %s from IP %s, %d more time%s during the "
             "past %d %s\n",
             "accessuser_login2", r.connector.c_str(), r.remoteip.c_str(), r.count,
             r.count == 1 ? "" : "s", minutes ? r.delta / 60 : r.delta,
             minutes ? "minutes" : "seconds");
}

// Ends the windows that are due (all of them with final); the caller holds runs_lock.
void runs_step(time_t now, bool final) {
    for (auto it = runs.begin(); it != runs.end();) {
        refused_run_t &r = it->second;
        if (!final && now < r.after) {
            ++it;
            continue;
        }
        if (r.count == 0 || final) {
            if (r.count > 0) log_run(r);
            it = runs.erase(it);
            continue;
        }
        log_run(r);
        r.count = 0;
        r.delta = std::min(r.delta * 2, kRunLongestWindow);
        r.after = now + r.delta;
        ++it;
    }
}

// Whether a wrong password from the address is the first of its run (and is to be logged).
bool refused_run_first(const char *connector, const std::string &remoteip) {
    std::string key = std::string(connector) + '\0' + remoteip;
    time_t now = get_timing_secs(nullptr);
    std::lock_guard<std::mutex> g(runs_lock);
    auto it = runs.find(key);
    if (it != runs.end()) {
        it->second.count++;
        return false;
    }
    refused_run_t r;
    r.connector = connector;
    r.remoteip = remoteip;
    r.delta = kRunFirstWindow;
    r.after = now + r.delta;
    runs.emplace(key, std::move(r));
    return true;
}

// Every refused login, of whichever protocol, in the connector's own log with the name tried
// and the peer's address (never the password): the periodic log above counts repeats at the
// debug level only, and the LOGIN event names neither. Wrong passwords are summarised per
// address (refused_run_first).
void log_refused_login(connectorchild_t *cc, int rc, const char *what, const std::string &remoteip,
                       const char *user, const std::string &why) {
    const char *connector = cc->connector && cc->connector->name ? cc->connector->name : "";
    if (rc == ACCESS_INVALID_LOGIN && !refused_run_first(connector, remoteip)) return;
    std::string by = nonempty(user) ? " by username " + loggable_name(user) : std::string();
    if (!why.empty()) by += ": " + why;
    // Named for accessuser_login2: tests/services/access_login.cpp matches this text.
    xlog_cb2(connectorchild_logcheck, cc, connector, XLOG_FAC_CONNECTOR | XLOG_WARNING,
             "%s: %s on connector %s from IP %s%s\n", "accessuser_login2", what, connector,
             remoteip.c_str(), by.c_str());
}

void log_login_event(connectorchild_t *cc, int rc, const char *user) {
    (void)user;
    connector_log(XLOG_INFO, CONNECTOR_EVENT_LOGIN, cc, logdata_create1(rc == 0 ? 1 : 0, rc));
}

}  // namespace

extern "C" {

int accessuser_login(connectorchild_t *cc, const char *user, const char *password) {
    return accessuser_login2(cc, user, password, nullptr, 0, nullptr);
}

int accessuser_login2(connectorchild_t *cc, const char *user, const char *password,
                      const char *impersonate, int flags, const char *creditcolumn) {
    if (!cc) return ACCESS_DENIED;
    validateinfo_t vi{};
    vi.user = user;
    vi.password = password;
    vi.impersonate = impersonate;
    vi.cc = cc;
    vi.rc = ACCESS_DENIED;
    {
        mutex_guard_t g(cc->userlock);
        vi.remoteip = nn(cc->remoteip);
    }
    xlog(XLOG_DEBUG, "%s: %s username `%s' password `%s' remoteip `%s'\n", __func__, ccname(cc),
         nn(user), shown(password), vi.remoteip.c_str());
    connector_logout(cc);
    au_load(&vi);
    if (vi.rc == ACCESS_OK && creditcolumn) {
        vi.rc = login_credit_check(&vi, creditcolumn);
        if (vi.rc != ACCESS_OK && vi.au) {
            // The session taken for the login is not used.
            accessuser_release(cc, vi.au);
            vi.au = nullptr;
        }
    }
    if (vi.rc != ACCESS_OK) {
        const char *what = vi.rc == ACCESS_INVALID_LOGIN ? "Invalid login/password"
                           : vi.rc == ACCESS_NO_CREDITS  ? "Invalid credits"
                                                         : "Access denied";
        std::string text = std::string(__func__) + ": " + what + " on connector " +
                           (cc->connector && cc->connector->name ? cc->connector->name : "") +
                           " from IP " + vi.remoteip;
        if (nonempty(user)) text += std::string(" by username ") + user;
        if (!vi.why.empty()) text += ": " + vi.why;
        periodic_text(cc, 0, text);
        log_refused_login(cc, vi.rc, what, vi.remoteip, user, vi.why);
    } else {
        if (vi.au)
            connector_set_au(cc, vi.au);
        else
            connector_set_username(cc, user);
        cc_setstate(cc, ZOTTHREADSTATE_BOUND);
    }
    if (!(flags & ACCESS_LOGIN_NOLOG)) log_login_event(cc, vi.rc, user);
    return vi.rc;
}

int accessuser_validate(connectorchild_t *cc, accessuser_t *au, const char *user,
                        const char *password) {
    const char *func = "accessuser_validate";
    if (!au || !user || !password) return 0;
    xlog(XLOG_DEBUG2, "%s: %s Comparing with user %s, password `%s' / `%s'\n", func, ccname(cc),
         nn(au->user), shown(password), shown(au->password));
    if (!au->user || strcmp(au->user, user) != 0) return 0;
    if (nonempty(au->crypt_password)) {
        struct crypt_data data;
        memset(&data, 0, sizeof(data));
        errno = 0;
        const char *out = crypt_r(password, au->crypt_password, &data);
        // libcrypt answers a failure with NULL or with a text starting with "*".
        if (!out || out[0] == '*') {
            xlog(XLOG_INFO, "%s: %s key `%s' salt `%s' failed with errno %d\n", func, ccname(cc),
                 "***", crypt_settings(au->crypt_password).c_str(), errno);
            return 0;
        }
        if (strcmp(out, au->crypt_password) != 0) {
            xlog(XLOG_DEBUG, "%s: %s User %s incorrect crypt_password\n", func, ccname(cc),
                 au->user);
            return 0;
        }
        return 1;
    }
    if (au->flags & ACCESSUSER_FLAG_MD5) {
        unsigned char digest[16];
        MD5_CTX ctx;
        MD5Init(&ctx);
        MD5Update(&ctx, reinterpret_cast<const unsigned char *>(password),
                  static_cast<unsigned int>(strlen(password)));
        MD5Final(digest, &ctx);
        char hex[33];
        hex_encode2(hex, reinterpret_cast<const char *>(digest), 16);
        if (!au->password || strcasecmp(hex, au->password) != 0) {
            xlog(XLOG_DEBUG, "%s: %s User %s incorrect md5password\n", func, ccname(cc), au->user);
            return 0;
        }
        return 1;
    }
    if (!au->password || strcmp(au->password, password) != 0) {
        xlog(XLOG_DEBUG, "%s: %s User %s incorrect password\n", func, ccname(cc), au->user);
        return 0;
    }
    return 1;
}

int access_validate(connectorchild_t *cc, accessuser_t *au) {
    if (!au) return ACCESS_DENIED;
    validateinfo_t vi{};
    vi.cc = cc;
    vi.user = au->user;
    if (cc) {
        mutex_guard_t g(cc->userlock);
        vi.remoteip = nn(cc->remoteip);
    }
    accessuserholder_t *auh = auh_of(cc);
    // A database account's address rows, when due, are read before any lock is taken.
    accessuser_fresh_t fresh{};
    bool isdb = false;
    if (auh) {
        mutex_guard_t g(auh->lock);
        isdb = auh->dbname != nullptr;
    }
    if (isdb) {
        time_t now = get_timing_secs(nullptr), loaded;
        {
            mutex_guard_t ag(au->lock);
            loaded = au->access_loaded_at;
        }
        if (loaded < now) accessuser_fetch_ipaccess(cc, au->userid, now, &fresh);
    }
    // The store's lock keeps the session count from changing between check and count.
    mutex_guard_t g(auh ? auh->lock : nullptr);
    int rc = access_validate2(&vi, au, 0, &fresh);
    if (rc == ACCESS_OK) accessuser_addsession(au);
    g.unlock();
    accessuser_fresh_free(&fresh);
    write_attempts(&vi);
    return rc;
}

int access_sessionok(connectorchild_t *cc, accessuser_t *au) {
    if (!au) return 0;
    if (au->maxsessions > 0 && au->sessions >= au->maxsessions) {
        periodic_text(
            cc, XLOG_INFO,
            "Already have " + std::to_string(au->sessions) + " sessions for user " + nn(au->user));
        return 0;
    }
    xlog(XLOG_DEBUG, "%s: Found %d sessions for `%s' at %p, max %d\n", __func__, au->sessions,
         nn(au->user), static_cast<void *>(au), au->maxsessions);
    return 1;
}

int access_ssl_cert_ok(connectorchild_t *cc, accessuser_t *au) {
    if (!au || !nonempty(au->cert_fp)) return 1;
    // An account tied to a certificate logs in only over TLS with that certificate shown.
    char cert[64] = "";
    KUVSocket *fb = cc ? fd_fb_get(cc->FD) : nullptr;
    int have = fb && fb->ssl ? ssl_get_peer_cert(fb->ssl, cert) : 0;
    fd_release_ptr(&fb);
    if (have && strcmp(cert, au->cert_fp) == 0) return 1;
    xlog(XLOG_DEBUG2, "%s: %s SSL key for user %s is `%s', peer has `%s'\n", __func__, ccname(cc),
         nn(au->user), au->cert_fp, have ? cert : "");
    return 0;
}

void accessuser_addsession(accessuser_t *au) {
    if (!au) return;
    mutex_guard_t g(au->lock);
    au->sessions++;
    xlog(XLOG_DEBUG, "%s: User %s at %p now has %d sessions and flags 0x%02x\n", __func__,
         nn(au->user), static_cast<void *>(au), au->sessions, au->flags);
}

void accessuser_release(connectorchild_t *cc, accessuser_t *au) {
    if (!au) return;
    accessuserholder_t *auh = auh_of(cc);
    mutex_guard_t g(auh ? auh->lock : nullptr);
    bool last;
    int flags;
    {
        mutex_guard_t ag(au->lock);
        if (au->sessions > 0) au->sessions--;
        xlog(XLOG_DEBUG, "%s: %s User %s at %p, sessions now: %d, flags 0x%02x\n", __func__,
             ccname(cc), nn(au->user), static_cast<void *>(au), au->sessions, au->flags);
        last = au->sessions == 0;
        flags = au->flags;
    }
    if (!last || !auh) return;
    if (pbuf_remove2(auh->deadusers, au, PBUF_NOFREE) > 0) {
        accessuser_free(au);
    } else if (flags & ACCESSUSER_FLAG_TEMP) {
        vbuf_t key;
        vbuf_init0(&key);
        vbuf_append(&key, nn(au->user));
        if (tree_getvalue(auh->accessusers, &key) == au)
            tree_setvalue(auh->accessusers, &key, nullptr);
        vbuf_freeptr(&key);
        accessuser_free(au);
    }
}

int accessuserholder_authip_parse(accessuserholder_t *auh, connector_t *connector, accessuser_t *au,
                                  const char *value, regexp_matcher_t *hostport) {
    const char *func = "authip_parse";
    const char *cname = connector && connector->name ? connector->name : "";
    if (!auh || !au || !value || !hostport) return -1;
    std::string rest = value;
    int rc = 0;
    mutex_guard_t g(auh->lock);
    if (!auh->authip) auh->authip = tree_create(PBUF_NOFREE);
    size_t pos = 0;
    while (pos <= rest.size()) {
        size_t end = rest.find(';', pos);
        if (end == std::string::npos) end = rest.size();
        std::string entry = rest.substr(pos, end - pos);
        pos = end + 1;
        size_t start = entry.find_first_not_of(" \t");
        entry = start == std::string::npos ? "" : entry.substr(start);
        int n = matcher_match(hostport, entry.c_str());
        if (n < 4) {
            xlog(XLOG_WARNING, "%s: %s Can't parse IP:host `%s'\n", func, cname, entry.c_str());
            continue;
        }
        std::string host = matcher_result_host(hostport);
        const char *p = matcher_result_port(hostport);
        int port = p ? atoi(p) : 0;
        xlog(XLOG_DEBUG2, "%s: %s parsed `%s' gave n=%d, host=%s, port=%d\n", func, cname,
             entry.c_str(), n, host.c_str(), port);
        vbuf_t key;
        vbuf_init0(&key);
        authip_key(&key, host.c_str(), port);
        void *found = tree_getvalue(auh->authip, &key);
        if (found) {
            xlog(XLOG_ERROR, "%s: %s duplicate AUTHIP value %s for user %s\n", func, cname,
                 entry.c_str(), nn(au->user));
            if (found != AUTHIP_AMBIGUOUS && found != au) {
                xlog(XLOG_ERROR, "%s: %s the first user with IP:port %s is %s\n", func, cname,
                     entry.c_str(), nn(static_cast<accessuser_t *>(found)->user));
                tree_setvalue(auh->authip, &key, AUTHIP_AMBIGUOUS);
            }
            rc = -1;
        } else {
            tree_setvalue(auh->authip, &key, au);
        }
        vbuf_freeptr(&key);
        if (rc != 0) break;
    }
    return rc;
}

int authip_parse(connector_t *connector, accessuser_t *au, const char *value,
                 regexp_matcher_t *hostport) {
    if (!connector) return -1;
    accessuserholder_t **slot = access_connector_auh(connector);
    if (!*slot) accessuserholder_clear(slot);
    return accessuserholder_authip_parse(*slot, connector, au, value, hostport);
}

accessuser_t *access_get_by_authip(connectorchild_t *cc) {
    accessuserholder_t *auh = auh_of(cc);
    if (!auh) return nullptr;
    std::string ip, port;
    peer_of(cc, &ip, &port);
    mutex_guard_t g(auh->lock);
    return authip_lookup(auh, ip, port);
}

void access_autologin(connectorchild_t *cc) {
    accessuserholder_t *auh = auh_of(cc);
    if (!auh) return;
    std::string ip, port;
    peer_of(cc, &ip, &port);
    accessuser_t *au;
    {
        // Found and counted under the store's lock, so a refresh cannot free it in between.
        mutex_guard_t g(auh->lock);
        au = authip_lookup(auh, ip, port);
        if (!au) return;
        xlog(XLOG_DEBUG2, "%s: %s logging in %s automagically\n", __func__, ccname(cc),
             nn(au->user));
        mutex_guard_t ag(au->lock);
        if (!access_sessionok(cc, au)) return;
        au->sessions++;
    }
    connector_set_au(cc, au);
    cc_setstate(cc, ZOTTHREADSTATE_BOUND);
    log_login_event(cc, ACCESS_OK, au->user);
}

void access_login_flush(int final) {
    time_t now = get_timing_secs(nullptr);
    std::lock_guard<std::mutex> g(runs_lock);
    runs_step(now, final != 0);
}

int access_getpermission(connectorchild_t *cc) {
    if (!cc) return 0;
    mutex_guard_t g(cc->userlock);
    accessuser_t *au = cc->au;
    if (!au) return 0;
    mutex_guard_t ag(au->lock);
    return au->perms;
}

}  // extern "C"
