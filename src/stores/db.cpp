/*
 * Keeps named database profiles, each with a pool of handles, and runs SQL on those handles
 * through hooks that a backend fills in. Registrars have to be added first: db_createall turns
 * configuration sections into profiles, and db_createone_config looks up the registrar that sets a
 * profile's hooks. A statement then goes from dbh_fetch through db_exec to the backend, its result
 * is detached from the handle, and dbh_release returns the handle to the pool. The registrar list,
 * the profile list and the table prefix are shared by the whole process, while a profile's
 * reloadable fields are replaced under its own lock. Statements and rows are masked before they
 * reach the log.
 */
#include "stores/db.h"

#include <ctype.h>
#include <stdio.h>
#include <strings.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <string>
#include <string_view>
#include <vector>

#include "foundation/dynconf3.h"
#include "foundation/log.h"
#include "foundation/memory.h"
#include "foundation/periodic.h"
#include "foundation/recode.h"
#include "foundation/url.h"
#include "foundation/vbufenc.h"
#include "services/plugin.h"
#include "services/service.h"

namespace {

// Owned entries, emptied by db_clear_registrars; db_destroy leaves them alone, so profiles can be
// created again afterwards without registering the backends anew.
pbuf_t *registrars = nullptr;
// Owns the profiles through dbprofile_free, so a pointer handed out by db_findprofile is borrowed
// and ends with db_destroy.
pbuf_t *dbs = nullptr;
char *tableprefix = nullptr;

// Destructor of the registrar list. The registrar is called with a null profile as its entry goes
// away, so a registrar has to accept null as well as a profile to fill.
void db_registrar_entry_free(void *obj) {
    auto *e = static_cast<db_registrar_entry_t *>(obj);
    if (!e) return;
    if (e->registrar) e->registrar(nullptr);
    zot_free(e);
}

// Stores an empty string as null, so code that reads a profile needs just a null test to see
// whether a setting was given.
char *dup_or_null(const char *s) {
    return s && *s ? xstrdup(s) : nullptr;
}

// Copies the new value before freeing the old one, so value may point into the text being
// replaced.
void replace_text(char **field, const char *value) {
    char *old = *field;
    *field = dup_or_null(value);
    zot_free(old);
}

void dbprofile_free(void *obj) {
    auto *p = static_cast<dbprofile_t *>(obj);
    if (!p) return;
    // The pool goes first: clearing it runs dbh_free on its handles, which calls the profile's
    // func_close and so still needs the hooks and fields freed below.
    if (p->dbhs) {
        pool_clear(p->dbhs);
        pool_destroy(p->dbhs);
    }
    pbuf_free(p->addresses);
    vbuf_freeptr(&p->port);
    zot_free(p->dbtype);
    zot_free(p->name);
    zot_free(p->host);
    zot_free(p->dbname);
    zot_free(p->username);
    zot_free(p->password);
    zot_free(p->socket);
    zot_free(p->pluginname);
    zot_free(p->replicaname);
    zot_free(p->credit_service_name);
    zot_free(p->ssl_ca);
    zot_free(p->ssl_capath);
    if (p->lock) mutex_destroy(p->lock);
    zot_free(p);
}

// Returns non-zero for a match, the opposite sense of strcmp, because it serves as a yes/no test
// for pbuf_find.
int db_cmpname(const void *obj, const void *arg) {
    auto *p = static_cast<const dbprofile_t *>(obj);
    return p && p->name && strcmp(p->name, static_cast<const char *>(arg)) == 0;
}

dbprofile_t *db_findprofile_internal(const char *name) {
    if (!dbs || !name) return nullptr;
    return static_cast<dbprofile_t *>(pbuf_find(dbs, db_cmpname, name));
}

// The endpoint list: HOST:PORT first, then every ADDRESS; without HOST the first endpoint
// supplies host, port, account and database.
void dbprofile_set_reloadable_fields(dbprofile_t *p, const dbprofile_config_t *cfg) {
    // The caller holds p->lock. The setters below drop the old strings, so a pointer read from
    // these fields must not be kept past an unlock.
    pbuf_clear(p->addresses);
    replace_text(&p->host, cfg->host);
    replace_text(&p->dbname, cfg->dbname);
    replace_text(&p->username, cfg->username);
    replace_text(&p->password, cfg->password);
    replace_text(&p->socket, cfg->socket);
    replace_text(&p->credit_service_name, cfg->credit_service);
    replace_text(&p->ssl_ca, cfg->ssl_ca);
    replace_text(&p->ssl_capath, cfg->ssl_capath);
    vbuf_init(&p->port);
    // A missing, zero or negative port becomes 3306, so the endpoint built below has a port in any
    // case: host `db1` with port 0 gives `db1:3306`.
    vbuf_appendint(&p->port, cfg->port > 0 ? cfg->port : 3306);
    if (p->host) {
        vbuf_t ep;
        vbuf_init0(&ep);
        vbuf_append(&ep, p->host);
        vbuf_appendbyte(&ep, ':');
        vbuf_appendbuf(&ep, &p->port);
        // Text that url_create turns down is left out of the list, so addresses holds parsed
        // entries alone.
        if (url_t *u = url_create(vbuf_tostring(&ep))) pbuf_append(p->addresses, u);
        vbuf_freeptr(&ep);
    }
    for (int i = 0; i < cfg->naddresses; i++) {
        if (!cfg->addresses[i] || !*cfg->addresses[i]) continue;
        if (url_t *u = url_create(cfg->addresses[i])) pbuf_append(p->addresses, u);
    }
    // With a HOST the configured values stand. Without one and with no usable address, host stays
    // null.
    if (p->host || pbuf_size(p->addresses) == 0) return;
    auto *first = static_cast<url_t *>(pbuf_getat(p->addresses, 0));
    // An entry may hold several alternatives; the first of them then stands for the entry.
    if (pbuf_size(first->alternatives) > 0)
        first = static_cast<url_t *>(pbuf_getat(first->alternatives, 0));
    replace_text(&p->host, vbuf_tostring(&first->host));
    vbuf_init(&p->port);
    vbuf_appendbuf(&p->port, &first->port);
    // Account and password from the URL win over the configured ones only when the URL has them;
    // an address without them keeps what was set above.
    if (vbuf_length(&first->username) > 0)
        replace_text(&p->username, vbuf_tostring(&first->username));
    if (vbuf_length(&first->password) > 0)
        replace_text(&p->password, vbuf_tostring(&first->password));
    const char *path = vbuf_tostring(&first->path);
    // Drops the leading slash, so a path of `/shop` selects database `shop`; an empty path or a
    // bare `/` keeps the configured name.
    if (*path && strcmp(path, "/") != 0) replace_text(&p->dbname, path[0] == '/' ? path + 1 : path);
}

// Pool callback that makes one handle. It returns a handle even when the backend cannot be opened:
// the handle is marked DB_STATE_ERROR, and db_exec or dbh_stream_sql tries func_init again at its
// next statement. Whoever fetches a handle therefore can't take it for connected.
void *dbh_create(void *arg) {
    auto *profile = static_cast<dbprofile_t *>(arg);
    DBH *dbh = static_cast<DBH *>(zot_calloc(1, sizeof(DBH)));
    dbh->profile = profile;
    // The creator runs inside pool_fetch, with the pool's lock held.
    dbh->instance = pool_size_locked(profile->dbhs);
    dbh->lock = mutex_create();
    if (!profile->func_init || profile->func_init(dbh) != 0) {
        xlog(XLOG_ERROR, "%s: Init failed, profile=%s, dbtype=%s\n", __func__, profile->name,
             profile->dbtype ? profile->dbtype : "");
        dbh->state = DB_STATE_ERROR;
        return dbh;
    }
    dbh->state = DB_STATE_BOUND;
    // Takes a copy of charset under the lock, so the checks and the log line below work on one
    // value even if it is changed meanwhile.
    mutex_lock(profile->lock);
    int cs = profile->charset;
    mutex_unlock(profile->lock);
    if (cs != 0 && cs != 3 && cs != 32)
        xlog(XLOG_DEBUG, "%s: Database profile %s has strange charset %d\n", __func__,
             profile->name, cs);
    return dbh;
}

void dbh_free(void *obj) {
    auto *dbh = static_cast<DBH *>(obj);
    if (!dbh) return;
    // A result left on the handle is freed here because db_close does not touch it; db_close in
    // turn leaves the handle's memory to this function.
    dbresult_free(dbh->dbresult);
    db_close(dbh);
    zot_free(dbh);
}

// Gives dbh_flag_reload the two-argument shape pool_signal calls.
void flag_reload(void *obj, void *) {
    dbh_flag_reload(static_cast<DBH *>(obj));
}

// Profile logs are written at DEBUG only: statements and rows may carry personal data.
int db_log_check(void *, int flags) {
    return XLOG_LEVEL(flags) <= __atomic_load_n(&xloglevel, __ATOMIC_RELAXED) ? 1 : 0;
}

// Asked before masking a statement or summarising a result, so that work is not spent on text that
// would be dropped. It also decides whether dbh_stream_sql may stream.
bool db_log_enabled() {
    return XLOG_DEBUG <= __atomic_load_n(&xloglevel, __ATOMIC_RELAXED);
}

// A case-blind substring test, so `user_password`, `PWD_HASH` and `client_secret` all match. It
// errs towards hiding: a column called `passage` is masked too.
bool secret_name(std::string_view name) {
    std::string lower;
    for (char c : name) lower += static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return lower.find("pass") != std::string::npos || lower.find("secret") != std::string::npos ||
           lower.find("pwd") != std::string::npos;
}

// Backtick and dot count as part of a word so that a qualified name stays whole: `u`.`password` is
// read as one word and secret_name finds `pass` in it.
bool ident_char(char c) {
    return isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '`' || c == '.';
}

// Copies text for the log with the profile's password and the literal assigned to any
// column named like a secret (password=..., secret = '...') replaced by ***.
void append_masked(vbuf_t *out, std::string_view text, const char *password) {
    // A password under three characters is not searched for: a single letter would match all over
    // a statement and turn the log into stars.
    std::string_view pw = password && strlen(password) >= 3 ? password : "";
    size_t i = 0, n = text.size();
    // The last whole word copied, kept across rounds so that BY can be recognised by the
    // IDENTIFIED before it.
    std::string_view prev;
    while (i < n) {
        if (!pw.empty() && text.compare(i, pw.size(), pw) == 0) {
            vbuf_append(out, "***");
            i += pw.size();
            continue;
        }
        // Starts a word only at its first character. After a password was replaced in mid-word,
        // the rest of that word falls through to the plain copy at the bottom.
        if (ident_char(text[i]) && (i == 0 || !ident_char(text[i - 1]))) {
            size_t j = i;
            while (j < n && ident_char(text[j])) j++;
            vbuf_append2(out, text.data() + i, static_cast<int>(j - i));
            std::string_view word = text.substr(i, j - i);
            // IDENTIFIED BY '...' and PASSWORD('...') carry a secret without an '='.
            bool by = word.size() == 2 && strncasecmp(word.data(), "by", 2) == 0 &&
                      prev.size() == 10 && strncasecmp(prev.data(), "identified", 10) == 0;
            bool secret = by || secret_name(word);
            prev = word;
            i = j;
            if (!secret) continue;
            // k looks ahead while i stays at the end of the word. If no value follows, as in
            // `SELECT password FROM t`, the next round goes on from i and the spaces are copied
            // unchanged.
            size_t k = i;
            while (k < n && text[k] == ' ') k++;
            if (!by && k < n && text[k] == '(') {
                k++;
            } else if (!by) {
                if (k >= n || text[k] != '=') continue;
                k++;
            }
            while (k < n && text[k] == ' ') k++;
            // Copies what was skipped, for example ` = ` or `(`, so the masked statement keeps its
            // shape.
            vbuf_append2(out, text.data() + i, static_cast<int>(k - i));
            i = k;
            // Traced for `password = 'ab''c'`: the scan steps over a and b, takes the doubled
            // quote as one unit, passes c and stops at the last quote, giving `password = '***'`.
            if (i < n && (text[i] == '\'' || text[i] == '"')) {
                char q = text[i++];
                while (i < n) {
                    // A backslash pair is skipped before quotes are looked at, so the `\'` that
                    // db_append_quoted_option writes does not end the literal early and leave its
                    // tail in the log. The i + 1 < n tests keep i from passing n.
                    if (text[i] == '\\' && i + 1 < n) {
                        i += 2;
                    } else if (text[i] == q && i + 1 < n && text[i + 1] == q) {
                        i += 2;
                    } else if (text[i] == q) {
                        break;
                    } else {
                        i++;
                    }
                }
                vbuf_appendbyte(out, q);
                vbuf_append(out, "***");
                // If the text ended before a closing quote, none is added, so a cut-off statement
                // is still seen as cut off.
                if (i < n) vbuf_appendbyte(out, q), i++;
            } else if (i < n && isdigit(static_cast<unsigned char>(text[i]))) {
                while (i < n && ident_char(text[i])) i++;
                vbuf_append(out, "***");
            }
            continue;
        }
        vbuf_appendbyte(out, text[i++]);
    }
}

// Masks first and escapes second. The other way round, added backslashes could change the text so
// that a password holding a quote or backslash no longer matched.
void append_escaped(vbuf_t *out, std::string_view text, const char *password) {
    vbuf_t masked;
    vbuf_init0(&masked);
    append_masked(&masked, text, password);
    const char *p = vbuf_tostring(&masked);
    // Goes by length, not by terminator, so a value with a NUL byte inside is written to its end.
    for (int i = 0; i < vbuf_length(&masked); i++) {
        if (p[i] == '"' || p[i] == '\\') vbuf_appendbyte(out, '\\');
        vbuf_appendbyte(out, p[i]);
    }
    vbuf_freeptr(&masked);
}

void append_member(vbuf_t *out, const char *name, std::string_view value, const char *password) {
    vbuf_appendbyte(out, '"');
    vbuf_append(out, name);
    vbuf_append(out, "\": \"");
    append_escaped(out, value, password);
    vbuf_appendbyte(out, '"');
}

// Numbers go through append_member and so appear in quotes, as in "nrows": "3". No password is
// passed, since digits from a counter need no masking.
void append_number(vbuf_t *out, const char *name, int64_t value) {
    char num[32];
    snprintf(num, sizeof num, "%lld", static_cast<long long>(value));
    append_member(out, name, num, nullptr);
}

// Writes a result as text for the log: on one line when there are neither rows nor an insert id,
// spread over several lines otherwise.
void result_summary(vbuf_t *out, const dbresult_t *res, const char *password) {
    bool expanded = res->nrows > 0 || res->lastid > 0;
    const char *sep = expanded ? "\n" : " ";
    vbuf_append(out, "result: {");
    if (expanded) vbuf_append(out, "\n");
    vbuf_appendbyte(out, ' ');
    append_number(out, "returncode", res->err);
    if (res->lastid > 0) {
        vbuf_append(out, sep);
        vbuf_appendbyte(out, ' ');
        append_number(out, "insertid", res->lastid);
    }
    if (res->nrows > 0) {
        vbuf_append(out, ",\n ");
        append_number(out, "nrows", res->nrows);
        vbuf_append(out, ",\n \"rows\": [");
        // Counts by the rows actually stored rather than by nrows, so a differing nrows cannot
        // lead to a read past the list.
        for (int r = 0; r < pbuf_size(res->rows); r++) {
            auto *row = static_cast<dbrow_t *>(pbuf_getat(res->rows, r));
            if (r) vbuf_appendbyte(out, ',');
            vbuf_append(out, "\n  {");
            for (int c = 0; c < res->nfields; c++) {
                if (c) vbuf_appendbyte(out, ',');
                vbuf_append(out, "\n   ");
                const char *cname = static_cast<const char *>(pbuf_getat(res->colnames, c));
                if (!cname) cname = "";
                vbuf_t *v = dbrow_field(row, c);
                std::string_view value =
                    v ? std::string_view(vbuf_tostring(v), vbuf_length(v)) : std::string_view();
                // A column whose name looks secret shows *** whatever it holds, while a null field
                // shows as empty text, so a missing value can be told from a hidden one. Other
                // values still pass through the masking in append_member.
                append_member(out, cname, secret_name(cname) && v ? "***" : value, password);
            }
            vbuf_append(out, "\n  }");
        }
        vbuf_append(out, "\n ]");
    }
    vbuf_append(out, sep);
    vbuf_append(out, "}");
}

}  // namespace

extern "C" {

// Keeps the dbtype pointer without copying it, so the string has to outlive the entry; a literal
// does.
void db_add_registrar(db_type_t type, const char *dbtype, db_registrar_t registrar) {
    if (!registrars) registrars = pbuf_create(4, 0, db_registrar_entry_free);
    auto *e = static_cast<db_registrar_entry_t *>(zot_calloc(1, sizeof(db_registrar_entry_t)));
    e->type = type;
    e->dbtype = dbtype;
    e->registrar = registrar;
    pbuf_append(registrars, e);
}

void db_clear_registrars(void) {
    pbuf_free_ptr(&registrars);
}

// Compares without regard to case and returns the first match, so of two registrars added for the
// same type the earlier one is used.
db_registrar_entry_t *db_matchregistrar(const char *dbtype) {
    if (!registrars || !dbtype) return nullptr;
    for (int i = 0; i < pbuf_size(registrars); i++) {
        auto *e = static_cast<db_registrar_entry_t *>(pbuf_getat(registrars, i));
        if (e && e->dbtype && strcasecmp(e->dbtype, dbtype) == 0) return e;
    }
    return nullptr;
}

// Replaces the table prefix but keeps profiles that already exist; the list is created only when
// there is none.
int db_createall_config(const char *prefix) {
    zot_free(tableprefix);
    tableprefix = xstrdup(prefix ? prefix : "");
    if (!dbs) dbs = pbuf_create(4, 0, dbprofile_free);
    return 0;
}

// Checks everything before it allocates, so a rejected configuration leaves nothing to undo.
// Returns 0 both for a new profile and for one skipped because it has no instances, and -1 for a
// rejected one.
int db_createone_config(const char *name, const dbprofile_config_t *cfg) {
    if (!name || !cfg) return -1;
    xlog(XLOG_DEBUG2, "%s: profile `%s'\n", __func__, name);
    // Zero instances means the profile is switched off, which is not an error; a negative count
    // goes on and becomes 1 below.
    if (cfg->instances == 0) {
        xlog(XLOG_DEBUG, "%s: No instances for %s, skipping...\n", __func__, name);
        return 0;
    }
    bool has_type = cfg->type && *cfg->type;
    if (!has_type && !(cfg->plugin && *cfg->plugin)) {
        xlog(XLOG_ERROR, "%s: Missing database type for profile %s\n", __func__, name);
        return -1;
    }
    db_registrar_entry_t *reg = has_type ? db_matchregistrar(cfg->type) : nullptr;
    if (!reg) {
        xlog(XLOG_ERROR, "%s: Unrecognized database type `%s' for profile `%s'\n", __func__,
             cfg->type ? cfg->type : "", name);
        return -1;
    }
    // A caller that skipped db_createall_config gets the list here, along with an empty table
    // prefix.
    if (!dbs) db_createall_config(nullptr);
    auto *p = static_cast<dbprofile_t *>(zot_calloc(1, sizeof(dbprofile_t)));
    p->instances = static_cast<int32_t>(cfg->instances < 0 ? 1 : cfg->instances);
    p->dbtype = xstrdup(cfg->type);
    p->name = xstrdup(name);
    p->lock = mutex_create();
    p->schema_version = -1;
    vbuf_init0(&p->port);
    p->addresses = pbuf_create(2, 0, [](void *u) { url_free(static_cast<url_t *>(u)); });
    // The profile is not in the list yet, so nobody competes for the lock; it is held because
    // dbprofile_set_reloadable_fields is written to run under it.
    mutex_lock(p->lock);
    dbprofile_set_reloadable_fields(p, cfg);
    p->pluginname = dup_or_null(cfg->plugin);
    mutex_unlock(p->lock);
    // The pool keeps p as the argument for dbh_create, so p must stay valid for as long as the
    // pool does. Handles are made when they are fetched, so the hooks may still be empty at this
    // point.
    p->dbhs = pool_create(name, p->instances, dbh_create, p, dbh_free);
    // Registering fills the hooks.
    p->type = reg->type;
    if (p->pluginname)
        db_plugin_register(p);
    else if (reg->registrar)
        reg->registrar(p);
    // Appended last, once the hooks are set: from here on db_findprofile can return the profile
    // and a fetch can call func_init.
    pbuf_append(dbs, p);
    return 0;
}

// Applies a changed section to a live profile in place, so pointers to the profile and its handles
// stay valid. Type, plugin and hooks are not touched and keep their values from creation. An
// unknown name is created as a new profile if it asks for instances.
void db_reload_one_config(const char *name, const dbprofile_config_t *cfg) {
    if (!name || !cfg) return;
    xlog(XLOG_DEBUG, "%s: enter for profile `%s'\n", __func__, name);
    dbprofile_t *p = db_findprofile_internal(name);
    xlog(XLOG_DEBUG2, "%s: current profile `%s' at %p\n", __func__, name, static_cast<void *>(p));
    if (!p) {
        if (cfg->instances > 0 && db_createone_config(name, cfg) != 0)
            xlog(XLOG_ERROR, "%s: profile `%s' rejected\n", __func__, name);
        return;
    }
    p->instances = static_cast<int32_t>(cfg->instances);
    xlog(XLOG_DEBUG2, "%s: profile %s now has %d instances\n", __func__, name, p->instances);
    // Under the profile's lock, which a handle being made meanwhile reads them under
    // (db_mysql_init): a refresh does not wait for the threads that fetch handles.
    mutex_lock(p->lock);
    dbprofile_set_reloadable_fields(p, cfg);
    mutex_unlock(p->lock);
    // Flags the handles after the new values are in place, so a handle that acts on the flag reads
    // the new settings and not the old ones.
    pool_signal(p->dbhs, flag_reload, nullptr);
}

// Frees the profiles and, through dbprofile_free, their pools. Fetched handles have to be released
// before this, since a handle reaches its pool through its profile.
void db_destroy(void) {
    xlog(XLOG_DEBUG, "%s: enter\n", __func__);
    pbuf_free_ptr(&dbs);
    free_char_ptr(&tableprefix);
    xlog(XLOG_DEBUG, "%s: exit\n", __func__);
}

// Returns null for an unknown or null name. The profile still belongs to the list, so the caller
// must not free it.
dbprofile_t *db_findprofile(const char *name) {
    xlog(XLOG_DEBUG, "%s: enter, has %d dbs, look for `%s'\n", __func__, pbuf_size(dbs),
         name ? name : "");
    dbprofile_t *p = db_findprofile_internal(name);
    if (p) xlog(XLOG_DEBUG2, "%s: found profile %s\n", __func__, p->name);
    return p;
}

// Calls func in the order the profiles were added. The size is read again each round, so a profile
// appended by func is visited too.
void db_foreachprofile(void (*func)(dbprofile_t *, void *), void *arg) {
    if (!dbs || !func) return;
    for (int i = 0; i < pbuf_size(dbs); i++)
        if (auto *p = static_cast<dbprofile_t *>(pbuf_getat(dbs, i))) func(p, arg);
}

void dbprofile_foreach_instance(dbprofile_t *profile, void (*func)(DBH *, void *), void *arg) {
    if (!profile || !func) return;
    pool_signal(profile->dbhs, reinterpret_cast<pool_signal_t>(func), arg);
}

// The lock of a profile that may be NULL (then none: mutex_lock and mutex_unlock take NULL as
// no lock), named so that the analysis follows it whether or not there is one.
static mutex_t *lock_of(dbprofile_t *profile) KUV_RETURN_CAPABILITY(profile->lock) {
    return profile ? profile->lock : nullptr;
}

void dbprofile_lock(dbprofile_t *profile) {
    mutex_lock(lock_of(profile));
}

void dbprofile_unlock(dbprofile_t *profile) {
    mutex_unlock(lock_of(profile));
}

service_t *db_get_credit_service(dbprofile_t *profile) {
    if (!profile || !profile->credit_service_name) return nullptr;
    return service_find(profile->credit_service_name);
}

// Borrows a handle that the caller must give back with dbh_release. It can come in the error
// state, which the next statement tries to repair.
DBH *dbh_fetch(dbprofile_t *profile) {
    if (!profile) return nullptr;
    return static_cast<DBH *>(pool_fetch(profile->dbhs));
}

// Cleans the handle before giving it back, because another thread may own it as soon as
// pool_release has run. A leftover result is freed and NOWAIT is cleared so that the next borrower
// does not inherit it; a RELOAD flag is left standing, as it concerns the connection and not the
// borrower.
void dbh_release(DBH *dbh) {
    if (!dbh) return;
    dbresult_free_ptr(&dbh->dbresult);
    dbh_set_nowait(dbh, 0);
    pool_release(dbh->profile->dbhs, dbh);
}

void dbh_release_ptr(DBH **dbh) {
    if (!dbh) return;
    dbh_release(*dbh);
    *dbh = nullptr;
}

void dbh_flag_reload(DBH *dbh) {
    if (!dbh) return;
    // A reload may flag a handle while its borrower changes NOWAIT. Both are read-modify-write on
    // the same flags, and without the lock one change could undo the other.
    mutex_lock(dbh->lock);
    dbh->flags |= DBH_FLAG_RELOAD;
    mutex_unlock(dbh->lock);
}

void dbh_set_nowait(DBH *dbh, int on) {
    // db_close sets the lock to null, so a closed handle is left alone here.
    if (!dbh || !dbh->lock) return;
    mutex_lock(dbh->lock);
    if (on)
        dbh->flags |= DBH_FLAG_NOWAIT;
    else
        dbh->flags &= ~DBH_FLAG_NOWAIT;
    mutex_unlock(dbh->lock);
}

// Closes the connection but does not free the handle; dbh_free does that. The backend's func_close
// runs while the lock still exists, and the lock is nulled afterwards so that a second call does
// not destroy it again.
void db_close(DBH *dbh) {
    if (!dbh) return;
    if (dbh->profile && dbh->profile->func_close) dbh->profile->func_close(dbh);
    dbh->state = DB_STATE_CLOSED;
    if (dbh->lock) mutex_destroy(dbh->lock);
    dbh->lock = nullptr;
}

// Runs one statement and leaves its result in dbh->dbresult, owned by the handle until
// dbh_fetch_sql detaches it or the next statement frees it. Returns the backend's code, or -1 when
// the statement was never run. err may be null.
int db_exec(DBH *dbh, const vbuf_t *sql, int charcode, int *err) {
    if (err) *err = 0;
    // Drops the previous result before any check, so that after an early return the caller does
    // not find an old result and take it for this statement's.
    if (dbh) dbresult_free_ptr(&dbh->dbresult);
    if (!dbh || !sql) {
        xlog(XLOG_ERROR, "db_exec: Invalid argument\n");
        return -1;
    }
    dbprofile_t *p = dbh->profile;
    if (!p->func_exec) {
        xlog(XLOG_ERROR, "db_exec: No implementation available\n");
        return -1;
    }
    profiling_t prof;
    profiling_init(&prof);
    profiling_start(&prof);
    // Second chance for a handle whose opening failed in dbh_create. If it fails again the state
    // stays at error, so the following statement tries once more.
    if (dbh->state == DB_STATE_ERROR && p->func_init) {
        if (p->func_init(dbh) != 0) {
            xlog(XLOG_ERROR, "db_exec: Could not reopen database.\n");
            profiling_release(&prof);
            return -1;
        }
        dbh->state = DB_STATE_BOUND;
    }
    std::string_view text(vbuf_tostring(sql), vbuf_length(sql));
    // Read once, so that a statement and its result are logged together or not at all, even if the
    // log level changes while the statement runs.
    bool logging = db_log_enabled();
    if (logging) {
        vbuf_t shown;
        vbuf_init0(&shown);
        append_masked(&shown, text, p->password);
        xlog(XLOG_DEBUG2, "%s: Running via backend: %s\n", __func__, vbuf_tostring(&shown));
        xlog_cb2(db_log_check, nullptr, p->name, XLOG_FAC_DB | XLOG_DEBUG, "(%s,%d) %s\n", p->name,
                 dbh->instance, vbuf_tostring(&shown));
        vbuf_freeptr(&shown);
    }
    int rc = p->func_exec(dbh, sql, charcode, err);
    if (dbh->dbresult && logging) {
        vbuf_t summary;
        vbuf_init0(&summary);
        result_summary(&summary, dbh->dbresult, p->password);
        xlog_cb2(db_log_check, nullptr, p->name, XLOG_FAC_DB | XLOG_DEBUG, "(%s,%d) %s\n", p->name,
                 dbh->instance, vbuf_tostring(&summary));
        vbuf_freeptr(&summary);
    }
    profiling_complete(&prof, sql);
    profiling_release(&prof);
    return rc;
}

// Runs a statement and hands its result to the caller, who frees it with dbresult_free. Null means
// failure, an empty statement, or a backend that left no result.
dbresult_t *dbh_fetch_sql(DBH *dbh, const vbuf_t *sql, int charcode) {
    if (!dbh || !sql || vbuf_length(sql) == 0) return nullptr;
    vbuf_t converted;
    vbuf_init0(&converted);
    const vbuf_t *run = sql;
    // charcode 3 is sent as it stands; any other is converted to the profile's charset, which is
    // copied under the lock so the conversion runs without holding it.
    if (charcode != 3) {
        mutex_lock(dbh->profile->lock);
        int cs = dbh->profile->charset;
        mutex_unlock(dbh->profile->lock);
        // A zero return keeps the original text, so the statement still runs when there is no
        // converted text to use.
        if (xstrcharset2(vbuf_tostring(sql), vbuf_length(sql), charcode, cs, &converted) != 0)
            run = &converted;
    }
    int err = 0;
    int rc = db_exec(dbh, run, charcode, &err);
    vbuf_freeptr(&converted);
    // Detaches the result from the handle. Otherwise dbh_release or the next statement would free
    // it under the caller.
    dbresult_t *res = dbh->dbresult;
    dbh->dbresult = nullptr;
    if (rc != 0) {
        // A failed statement must not look like an empty success to the caller.
        dbresult_free(res);
        return nullptr;
    }
    if (res) res->err = err;
    return res;
}

// Passes a result to func row by row and returns 0 or -1. Null and empty fields both arrive as a
// null pointer with length 0: a row of "7", null and "" gives lengths 1, 0, 0. When the rows are
// gathered first, the pointers hold just for the duration of the call, since the arrays are reused
// and the result is freed afterwards.
int dbh_stream_sql(DBH *dbh, const vbuf_t *sql, int charcode, db_row_func_t func, void *arg) {
    if (!dbh || !sql || vbuf_length(sql) == 0 || !func) return -1;
    dbprofile_t *p = dbh->profile;
    // The database log shows each result's rows, which only a gathered set can give.
    if (!p->func_stream || db_log_enabled()) {
        dbresult_t *res = dbh_fetch_sql(dbh, sql, charcode);
        if (!res) return -1;
        // At least one element, so data() gives func a real array even for a result without
        // columns.
        std::vector<const char *> values(size_t(res->nfields > 0 ? res->nfields : 1));
        std::vector<int> lengths(values.size());
        while (dbrow_t *row = dbresult_fetchrow(res)) {
            for (int i = 0; i < res->nfields; i++) {
                vbuf_t *f = dbrow_field(row, i);
                bool set = f && f->ptr && f->len > 0;
                values[size_t(i)] = set ? f->ptr : nullptr;
                lengths[size_t(i)] = set ? int(f->len) : 0;
            }
            func(arg, res->nfields, values.data(), lengths.data());
        }
        dbresult_free(res);
        return 0;
    }
    // This path does not go through db_exec, so it repeats the steps needed from there: dropping
    // the old result, converting, profiling and reopening a failed handle.
    dbresult_free_ptr(&dbh->dbresult);
    vbuf_t converted;
    vbuf_init0(&converted);
    const vbuf_t *run = sql;
    if (charcode != 3) {
        mutex_lock(p->lock);
        int cs = p->charset;
        mutex_unlock(p->lock);
        if (xstrcharset2(vbuf_tostring(sql), vbuf_length(sql), charcode, cs, &converted) != 0)
            run = &converted;
    }
    profiling_t prof;
    profiling_init(&prof);
    profiling_start(&prof);
    int rc = 0;
    if (dbh->state == DB_STATE_ERROR && p->func_init) {
        if (p->func_init(dbh) != 0) {
            xlog(XLOG_ERROR, "%s: Could not reopen database.\n", __func__);
            // Records the failure instead of returning, so that the profiling and the converted
            // text are released by the shared lines at the end.
            rc = -1;
        } else {
            dbh->state = DB_STATE_BOUND;
        }
    }
    int err = 0;
    if (rc == 0) rc = p->func_stream(dbh, run, charcode, &err, func, arg);
    profiling_complete(&prof, run);
    profiling_release(&prof);
    vbuf_freeptr(&converted);
    return rc == 0 ? 0 : -1;
}

// For statements whose rows do not matter. Success is told by the presence of a result, so a
// backend has to leave one even for a statement that yields no rows.
int dbh_run_sql(DBH *dbh, const vbuf_t *sql) {
    dbresult_t *res = dbh_fetch_sql(dbh, sql, 3);
    if (!res) return -1;
    dbresult_free(res);
    return 0;
}

// Fetches a handle, runs one statement and releases it. Consecutive calls may land on different
// handles, so statements that must share a connection, such as a transaction, need dbh_fetch and
// dbh_fetch_sql instead.
dbresult_t *db_fetch_sql2(dbprofile_t *profile, const vbuf_t *sql, int charcode) {
    if (!sql || vbuf_length(sql) == 0) return nullptr;
    DBH *dbh = dbh_fetch(profile);
    if (!dbh) return nullptr;
    dbresult_t *res = dbh_fetch_sql(dbh, sql, charcode);
    // Safe for res, which dbh_fetch_sql has already detached; a result still on the handle would
    // be freed by this call.
    dbh_release(dbh);
    return res;
}

dbresult_t *db_fetch_sql(dbprofile_t *profile, const vbuf_t *sql) {
    return db_fetch_sql2(profile, sql, 3);
}

int db_run_sql(dbprofile_t *profile, const vbuf_t *sql) {
    dbresult_t *res = db_fetch_sql(profile, sql);
    if (!res) return -1;
    dbresult_free(res);
    return 0;
}

// Default way to write a value, used when the backend has no func_appendquoted. Text is escaped
// with backslashes as MySQL reads them, so `it's` becomes `'it\'s'`; a backend with other quoting
// rules has to supply the hook. An unknown type appends nothing.
void db_append_quoted_option(vbuf_t *sql, const qrp_option_t *option, int valuetype) {
    if (!sql) return;
    switch (valuetype) {
        case QRP_TYPE_INT:
            vbuf_appendint(sql, qrp_option_getint(option, 0));
            break;
        case QRP_TYPE_STRING: {
            int len = 0;
            const char *s = qrp_option_get2(option, &len);
            vbuf_appendbyte(sql, '\'');
            // Runs over len bytes and not to a terminator, which is how a NUL inside the value
            // gets here. A null string leaves the two quotes, an empty literal.
            for (int i = 0; s && i < len; i++) {
                // A NUL would end the statement text early in some clients; MySQL reads \0.
                if (s[i] == '\0') {
                    vbuf_append(sql, "\\0");
                    continue;
                }
                if (s[i] == '\'' || s[i] == '\\') vbuf_appendbyte(sql, '\\');
                vbuf_appendbyte(sql, s[i]);
            }
            vbuf_appendbyte(sql, '\'');
            break;
        }
        case QRP_TYPE_TIME: {
            time_t t = qrp_option_gettime(option, 0);
            // Times are written in the local zone of this process, so whoever reads them back must
            // assume the same zone.
            struct tm tm;
            localtime_r(&t, &tm);
            vbuf_appendbyte(sql, '\'');
            vbuf_appendtm(sql, &tm, ' ');
            vbuf_appendbyte(sql, '\'');
            break;
        }
        case QRP_TYPE_INT64:
            vbuf_appendint64(sql, qrp_option_getint64(option, 0));
            break;
        default:
            break;
    }
}

// Handles an absent or deleted option before the backend is asked, so func_appendquoted does not
// see one. It is written as NULL for strings and as 0 for the other types, which keeps the
// statement's list of values complete.
void db_appendquoted(DBH *dbh, vbuf_t *sql, const qrp_option_t *option, int valuetype) {
    if (!sql) return;
    if (!option || qrp_option_isdeleted(option)) {
        vbuf_append(sql, valuetype == QRP_TYPE_STRING ? "NULL" : "0");
        return;
    }
    if (dbh && dbh->profile && dbh->profile->func_appendquoted)
        dbh->profile->func_appendquoted(dbh, sql, option, valuetype);
    else
        db_append_quoted_option(sql, option, valuetype);
}

// A negative len means text ends at its NUL. Null text appends nothing at all, neither NULL nor
// quotes, so a caller that needs a value in that place has to write it.
void db_appendstring2(DBH *dbh, vbuf_t *sql, const char *text, int len) {
    if (!text) return;
    if (len < 0) len = static_cast<int>(strlen(text));
    qrp_option_t opt;
    // Wraps the text in a temporary option so that strings take the same quoting path, backend
    // hook included, as other values.
    qrp_option_init_string(&opt, 1, text, len);
    db_appendquoted(dbh, sql, &opt, QRP_TYPE_STRING);
    qrp_option_clear(&opt);
}

void db_appendstring(DBH *dbh, vbuf_t *sql, const char *text) {
    db_appendstring2(dbh, sql, text, -1);
}

// Passes the length along, so bytes after a NUL in the buffer are quoted too rather than cut off.
void db_append_vbuf(DBH *dbh, vbuf_t *sql, const vbuf_t *text) {
    if (!text) return;
    db_appendstring2(dbh, sql, vbuf_tostring(text), vbuf_length(text));
}

// Lets the backend spell a keyword its own way. Exactly 1 from func_appendsql means it has written
// the word; after any other value the default spelling is appended, so a hook that returns
// something else must not have written anything.
void db_appendsql(DBH *dbh, vbuf_t *sql, int word) {
    if (dbh && dbh->profile && dbh->profile->func_appendsql &&
        dbh->profile->func_appendsql(dbh, sql, word) == 1)
        return;
    switch (word) {
        case DB_SQL_DESCRIBE:
            vbuf_append(sql, "DESCRIBE");
            break;
        case DB_SQL_DATETIME:
            vbuf_append(sql, "DATETIME");
            break;
        case DB_SQL_VARCHAR:
            vbuf_append(sql, "VARCHAR");
            break;
        default:
            break;
    }
}

// There is no default here: without func_appendid the statement stays as it was.
void db_appendid(DBH *dbh, vbuf_t *sql, const char *table) {
    if (dbh && dbh->profile && dbh->profile->func_appendid)
        dbh->profile->func_appendid(dbh, sql, table);
}

// Joins prefix and name without quoting, so prefix `a_` and name `users` give `a_users`. The name
// should come from the program and not from input.
void db_appendtablename(vbuf_t *sql, const char *name) {
    if (tableprefix) vbuf_append(sql, tableprefix);
    vbuf_append(sql, name);
}

void db_append_masked(vbuf_t *out, const vbuf_t *sql, const char *password) {
    if (!out || !sql) return;
    append_masked(out, std::string_view(vbuf_tostring(sql), vbuf_length(sql)), password);
}

const char *db_tableprefix(void) {
    return tableprefix ? tableprefix : "";
}

// The rows belong to the result and are freed with it. The column names are stored without a
// destructor, so whoever adds them keeps them valid for the life of the result. nrows starts at 0
// and is kept apart from the row list, so code that adds rows sets it as well.
dbresult_t *dbresult_create(int nfields) {
    auto *res = static_cast<dbresult_t *>(zot_calloc(1, sizeof(dbresult_t)));
    res->nfields = nfields;
    res->rows = pbuf_create(8, 0, [](void *r) { dbrow_free(static_cast<dbrow_t *>(r)); });
    res->colnames = pbuf_create(nfields > 0 ? nfields : 1, 0, nullptr);
    return res;
}

void dbresult_free(dbresult_t *res) {
    if (!res) return;
    xlog(XLOG_DEBUG2, "%s: enter for %d rows\n", __func__, res->nrows);
    pbuf_free(res->rows);
    pbuf_free(res->colnames);
    zot_free(res);
}

void dbresult_free_ptr(dbresult_t **res) {
    if (!res) return;
    dbresult_free(*res);
    *res = nullptr;
}

// Moves the result's own cursor forward and returns null once past the end, again on further
// calls. The row stays owned by the result and must not be freed by the caller.
dbrow_t *dbresult_fetchrow(dbresult_t *res) {
    if (!res || res->currow >= pbuf_size(res->rows)) return nullptr;
    return static_cast<dbrow_t *>(pbuf_getat(res->rows, res->currow++));
}

// Leaves the cursor of dbresult_fetchrow where it is, so both ways of reading can be mixed.
dbrow_t *dbresult_get_row(dbresult_t *res, int index) {
    if (!res || index < 0) return nullptr;
    return static_cast<dbrow_t *>(pbuf_getat(res->rows, index));
}

dbrow_t *dbrow_create(int nfields) {
    auto *row = static_cast<dbrow_t *>(zot_calloc(1, sizeof(dbrow_t)));
    row->fields = pbuf_create(nfields > 0 ? nfields : 1, 0,
                              [](void *v) { vbuf_destroy(static_cast<vbuf_t *>(v)); });
    // Fills the row with null fields so that each column index exists from the start; a column
    // that is never set then reads as null.
    for (int i = 0; i < nfields; i++) pbuf_append(row->fields, nullptr);
    return row;
}

void dbrow_free(dbrow_t *row) {
    if (!row) return;
    pbuf_free(row->fields);
    zot_free(row);
}

vbuf_t *dbrow_field(dbrow_t *row, int column) {
    if (!row || column < 0) return nullptr;
    return static_cast<vbuf_t *>(pbuf_getat(row->fields, column));
}

// A null field, a missing row and a negative column all give defval, so callers need not test for
// them first.
int dbrow_int(dbrow_t *row, int column, int defval) {
    vbuf_t *v = dbrow_field(row, column);
    return v ? vbuf_atoi(v, defval) : defval;
}

int64_t dbrow_int64(dbrow_t *row, int column, int64_t defval) {
    vbuf_t *v = dbrow_field(row, column);
    return v ? vbuf_atoi64(v, defval) : defval;
}

double dbrow_double(dbrow_t *row, int column, double defval) {
    if (!row) return defval;
    vbuf_t *v = dbrow_field(row, column);
    return v ? strtod(vbuf_tostring(v), nullptr) : 0.0;
}

}  // extern "C"

// ---- configuration glue (DB sections) ----
namespace {

// Copies the value out and frees the buffer at once. A setting that is not there gives an empty
// string, which dup_or_null later stores as null.
std::string section_text(conf_section_t *s, conf_name_t n) {
    vbuf_t *b = nullptr;
    dynconf3_section_get_string_value(s, n, &b);
    std::string out = b ? std::string(vbuf_tostring(b), vbuf_length(b)) : std::string();
    vbuf_destroy(b);
    return out;
}

// One DB section's values, kept alive while a profile is made from them.
struct db_section_t {
    std::string type, plugin, host, dbname, username, password, socket, credit, ssl_ca, ssl_capath;
    std::vector<std::string> addresses;
    std::vector<const char *> ptrs;
    // Points into the strings and vectors above, so it is valid only while this object lives. Do
    // not copy or move the object: the copy's cfg would still point into the original.
    dbprofile_config_t cfg{};

    explicit db_section_t(conf_section_t *s) {
        type = section_text(s, CONF_DB_TYPE);
        plugin = section_text(s, CONF_DB_PLUGIN);
        host = section_text(s, CONF_DB_HOST);
        dbname = section_text(s, CONF_DB_DBNAME);
        username = section_text(s, CONF_DB_USERNAME);
        password = section_text(s, CONF_DB_PASSWORD);
        socket = section_text(s, CONF_DB_SOCKET);
        credit = section_text(s, CONF_DB_CREDIT_SERVICE);
        ssl_ca = section_text(s, CONF_DB_SSL_CA);
        ssl_capath = section_text(s, CONF_DB_SSL_CAPATH);
        pbuf_t *list = pbuf_create(2, 0, [](void *v) { vbuf_destroy(static_cast<vbuf_t *>(v)); });
        dynconf3_section_append_pbuf(s, CONF_DB_ADDRESS, CONF_TYPE_STRING, list);
        for (int i = 0; i < pbuf_size(list); i++)
            if (auto *v = static_cast<vbuf_t *>(pbuf_getat(list, i)))
                addresses.emplace_back(vbuf_tostring(v), vbuf_length(v));
        pbuf_free(list);
        // Collected in a second pass, after addresses has its final size. While the vector grows
        // it moves its strings, and pointers taken earlier could be left dangling.
        for (const std::string &a : addresses) ptrs.push_back(a.c_str());
        cfg.type = type.c_str();
        cfg.plugin = plugin.c_str();
        // A section that says nothing about instances gets 1, so a profile is switched off only by
        // an explicit 0.
        cfg.instances = dynconf3_section_get_long_value(s, CONF_DB_INSTANCES, 1);
        cfg.host = host.c_str();
        cfg.port = dynconf3_section_get_long_value(s, CONF_DB_PORT, 3306);
        cfg.dbname = dbname.c_str();
        cfg.username = username.c_str();
        cfg.password = password.c_str();
        cfg.socket = socket.c_str();
        cfg.credit_service = credit.c_str();
        cfg.ssl_ca = ssl_ca.empty() ? nullptr : ssl_ca.c_str();
        cfg.ssl_capath = ssl_capath.empty() ? nullptr : ssl_capath.c_str();
        cfg.addresses = ptrs.data();
        cfg.naddresses = static_cast<int>(ptrs.size());
    }
};

void create_section(const char *name, conf_section_t *s, void *arg) {
    db_section_t v(s);
    // A rejected section sets the overall result to -1 but does not stop the rest; the code is
    // never set back to 0 by a later success.
    if (db_createone_config(name, &v.cfg) != 0) *static_cast<int *>(arg) = -1;
}

void reload_section(const char *name, conf_section_t *s, void *) {
    db_section_t v(s);
    db_reload_one_config(name, &v.cfg);
}

}  // namespace

extern "C" {

// Sets the prefix and then creates a profile for each DB section. Backends must have been added
// with db_add_registrar by now, or their sections are rejected as unrecognized. On -1 the profiles
// that did succeed are kept.
int db_createall(dynconf3_t *dc) {
    vbuf_t *prefix = nullptr;
    dynconf3_get_string_value(dc, CONF_TABLE_PREFIX, &prefix);
    db_createall_config(vbuf_tostring(prefix));
    vbuf_destroy(prefix);
    int rc = 0;
    dynconf3_foreach_section(dc, CONF_SECTION_DB, create_section, &rc);
    xlog(XLOG_DEBUG2, "%s: registered %d database profiles\n", __func__, pbuf_size(dbs));
    return rc;
}

// Visits the sections present in the new configuration. A profile whose section has gone is left
// running as it was, and the table prefix is not read again.
void db_reloadall(dynconf3_t *dc) {
    dynconf3_foreach_section(dc, CONF_SECTION_DB, reload_section, nullptr);
}

}  // extern "C"
