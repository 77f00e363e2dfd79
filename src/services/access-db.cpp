// Accounts of a database user store: one account loaded from its kuvuser row (and its
// kuvuseraccess rows), the changeable columns read again at every validation so that changes
// apply without a refresh, and the login attempts and outside locks written back.
#include <arpa/inet.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <string>

#include "connectors/connector-pacing.h"
#include "foundation/log.h"
#include "foundation/memory.h"
#include "foundation/pbuf.h"
#include "foundation/periodic.h"
#include "foundation/string.h"
#include "foundation/util.h"
#include "foundation/vbuf.h"
#include "services/access.h"
#include "services/filterlist.h"
#include "services/ipaccess.h"
#include "services/kuvd.h"
#include "stores/db.h"
#include "stores/sat.h"

namespace {

// Columns re-read at every reload, in the order of both queries.
const char *const CHANGEABLE =
    ",u.satpoolcreate,u.route,u.routedlr,u.routesat,u.forcesourceaddr"
    ",u.throughput,u.maxsessions,u.idletimeout,u.lockeduntil"
    ",u.failedlogins";

// A NULL instance gives a NULL store, so callers test the store alone and may then use cc without
// a check of its own.
accessuserholder_t *auh_of(const connectorchild_t *cc) {
    return cc ? access_connector_store(cc->connector) : nullptr;
}

// Schema of the global profile; without one the tables are taken as current.
int schema() {
    // The fallback of 47 lies above each threshold tested here (40, 41, 45, 46), so an unset
    // schema selects all the optional columns. With schema 45, expired and crypt_password are
    // read, while valid_sources and throttle come back as NULL.
    return globalprofile_schema < 0 ? 47 : globalprofile_schema;
}

// Text of a column, NULL for an SQL NULL or an empty value.
const char *text(dbrow_t *row, int col) {
    // Folding the empty value into NULL lets callers treat a blank column and an unset one alike
    // with a single test.
    vbuf_t *v = dbrow_field(row, col);
    return v && vbuf_length(v) > 0 ? vbuf_tostring(v) : nullptr;
}

// Replaces an owned string. The old text is freed before the new one is copied, so src must not
// point into *dst.
void setstr(char **dst, const char *src) {
    zot_free(*dst);
    *dst = src && *src ? xstrdup(src) : nullptr;
}

// The changeable columns: tail of the expired column and the ones above.
void append_changeable(vbuf_t *sql) {
    // A column the schema lacks is selected as NULL instead of being left out, which keeps the
    // later columns at the same numbers. For expired, NULL reads as 0 through dbrow_int's default,
    // so the account counts as not expired.
    vbuf_append(sql, schema() > 40 ? ", u.expires_at < NOW() as expired" : ", NULL");
    vbuf_append(sql, CHANGEABLE);
    vbuf_append(sql, schema() > 45 ? ", u.valid_sources" : ", NULL");
    vbuf_append(sql, schema() > 46 ? ", u.throttle" : ", NULL");
}

// A "|"-separated list of source addresses; an empty entry ends it.
void set_valid_sources(accessuser_t *au, const char *value) {
    pbuf_clear(au->valid_source_addresses);
    std::string rest = value;
    while (true) {
        size_t bar = rest.find('|');
        // Without a further bar, find gives npos and substr takes the whole remainder, which makes
        // this the last entry.
        std::string entry = rest.substr(0, bar);
        size_t b = entry.find_first_not_of(" \t"), e = entry.find_last_not_of(" \t");
        if (b == std::string::npos) break;
        pbuf_append(au->valid_source_addresses, xstrdup(entry.substr(b, e - b + 1).c_str()));
        if (bar == std::string::npos) break;
        rest.erase(0, bar + 1);
    }
}

// Applies the changeable columns starting at column base (the one after "expired").
void apply_changeable(accessuser_t *au, dbrow_t *row, int base) {
    // Offsets follow the select order: 0 to 9 are the columns of CHANGEABLE, 10 is valid_sources
    // and 11 is throttle. A column added or moved in the queries must be moved here too. The
    // caller holds the account's lock, or the account is new and not yet shared.
    const char *pool = text(row, base);
    au->satpool_create = pool ? satpool_find(pool) : nullptr;
    setstr(&au->route, text(row, base + 1));
    setstr(&au->routedlr, text(row, base + 2));
    setstr(&au->routesat, text(row, base + 3));
    setstr(&au->forcesourceaddr, text(row, base + 4));
    // An empty column leaves the present rates and throttle alone. A stored 0 is different: both
    // rates become 0 and the throttle is given -1 in each direction.
    if (text(row, base + 5)) {
        int rate = dbrow_int(row, base + 5, 0);
        au->throughput_in = au->throughput_out = rate;
        au->throttle = throttle_update(au->throttle, rate > 0 ? rate : -1, rate > 0 ? rate : -1);
    }
    au->maxsessions = dbrow_int(row, base + 6, 0);
    au->idletimeout = dbrow_int(row, base + 7, 0);
    // The length tells the two forms apart: "2030-01-31" has 10 characters and gives 0,
    // "2030-01-31 12:00:00" has 19 and is parsed. An empty column also gives 0, which ends a lock
    // still held in memory.
    const char *locked = text(row, base + 8);
    // A date alone (a day, no time) locks nobody.
    au->lockeduntil = locked && strlen(locked) > 17 ? calc_parsetime(locked, -1) : 0;
    // The row's count replaces the one in memory, so a refusal counted there outlasts a reload
    // once smsc_login_mark_write has stored it.
    au->failedlogins = dbrow_int(row, base + 9, 0);
    if (const char *vs = text(row, base + 10)) set_valid_sources(au, vs);
    setstr(&au->throttleName, text(row, base + 11));
}

// One kuvuseraccess row (address number, width, text) as a rule of list.
void add_access_row(pbuf_t **list, dbrow_t *row, int col) {
    // The text column wins when it is filled; the number is used otherwise.
    std::string host;
    if (const char *s = text(row, col + 2)) {
        host = s;
    } else {
        uint32_t n = static_cast<uint32_t>(dbrow_int64(row, col, 0));
        char quad[INET_ADDRSTRLEN];
        snprintf(quad, sizeof quad, "%u.%u.%u.%u", n >> 24, (n >> 16) & 0xff, (n >> 8) & 0xff,
                 n & 0xff);
        host = quad;
    }
    // The list is made on demand, so a caller may start with a NULL one and still find it NULL
    // when there were no rows.
    if (!*list) *list = ipaccess_list_create();
    ipaccess_add(list, host.c_str(), dbrow_int(row, col + 1, 0));
}

// Checks the separators and nothing else: "$6$salt$hash" has its three "$" and passes, while a
// string with the two-character salt does not start with "$" and fails. Whether the id is
// supported shows later, in accessuser_validate.
bool crypt_form_ok(const char *s) {
    // "$" id "$" salt "$" rest
    if (!s || s[0] != '$') return false;
    const char *a = strchr(s + 1, '$');
    return a && strchr(a + 1, '$');
}

void usergroup(accessuser_t *au, const char *group) {
    // With no group, or one for which accessuser_group_perms answers a negative number, the
    // account keeps the permissions it was created with.
    if (!group) return;
    int perms = accessuser_group_perms(group, 1);
    if (perms >= 0) au->perms = perms;
}

// Formats in the time zone of the process. The text takes 19 characters, so the buffer has room to
// spare.
std::string local_time(time_t t) {
    struct tm tm;
    localtime_r(&t, &tm);
    char buf[32];
    strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    return buf;
}

// The reload's row: the credit expression's verdict, expired, the changeable columns.
constexpr int kReloadExpired = 1, kReloadBase = 2;
// accessuser_getau_db's row: expired, then the changeable columns after crypt_password; with
// an address check, the address rows from column kGetauAccess.
constexpr int kGetauExpired = 16, kGetauBase = 18, kGetauAccess = 30;

// The address rows of the account userid for the instance's connector; NULL when they cannot
// be read. Holds no lock.
pbuf_t *fetch_access_rows(connectorchild_t *cc, accessuserholder_t *auh, int userid) {
    // NULL and an empty list mean different things to the callers: on NULL they keep the rows they
    // already have, while an empty list replaces them, as the account then has no rows for this
    // connector.
    DBH *dbh = dbh_fetch(auh->dbprofile);
    if (!dbh) return nullptr;
    vbuf_t *sql = vbuf_create(256, 64);
    vbuf_append(sql, "SELECT ipaddress, ipwidth, ipstr FROM ");
    db_appendtablename(sql, "kuvuseraccess");
    vbuf_append(sql, " WHERE userid=");
    vbuf_append(sql, std::to_string(userid).c_str());
    vbuf_append(sql, " AND ( connector=");
    db_appendstring(dbh, sql, cname(cc ? cc->connector : nullptr));
    vbuf_append(sql, " OR connector='*' )");
    dbresult_t *res = dbh_fetch_sql(dbh, sql, 3);
    // The handle goes back before the rows are turned into rules, so other logins can use it
    // meanwhile.
    dbh_release(dbh);
    vbuf_destroy(sql);
    if (!res) return nullptr;
    pbuf_t *list = ipaccess_list_create();
    while (dbrow_t *r = dbresult_fetchrow(res)) add_access_row(&list, r, 0);
    dbresult_free(res);
    return list;
}

// The caller holds the account's lock during the query as well, so other users of the account wait
// for the database here. accessuser_reload avoids that by fetching before it locks.
int reload_locked(connectorchild_t *cc, accessuser_t *au, const char *creditexpr) {
    accessuser_fresh_t f{};
    accessuser_fetch_reload(cc, au->userid, creditexpr, &f);
    int rc = accessuser_apply_reload(cc, au, &f, creditexpr);
    accessuser_fresh_free(&f);
    return rc;
}

}  // namespace

extern "C" {

int accessuser_db_password_ok(connectorchild_t *cc, accessuser_t *au, const char *password) {
    const char *func = "accessuser_getau_db";
    if (!au || !password) return 0;
    // A filled crypt_password decides alone: when it is malformed or does not match, the login is
    // refused without falling back to the MD5 or plain password.
    if (au->crypt_password && *au->crypt_password) {
        if (!crypt_form_ok(au->crypt_password)) {
            xlog(XLOG_WARNING,
                 "%s: %s crypt_password has incorrect format for user `%s', please see 'man 3 "
                 "crypt' for details.\n",
                 func, ccname(cc), nn(au->user));
            return 0;
        }
        if (!accessuser_validate(cc, au, au->user, password)) {
            xlog(XLOG_DEBUG2,
                 "%s: %s given password does not match the contents in the crypt_password "
                 "column\n",
                 func, ccname(cc));
            return 0;
        }
        return 1;
    }
    if (!(au->flags & ACCESSUSER_FLAG_MD5))
        xlog(XLOG_DEBUG2, "%s: %s provided password `%s', database has `%s'\n", func, ccname(cc),
             "***", "***");
    return accessuser_validate(cc, au, au->user, password);
}

}  // extern "C"

namespace {

// Builds a new account that the caller owns. NULL stands alike for no store, no database, an
// unknown or expired name and a wrong password. With fresh, the result set is handed over too, so
// that one query serves both a new account and the reload of one already in memory.
accessuser_t *getau_db(connectorchild_t *cc, const char *user, const char *password, int checkaddr,
                       int checkpassword, accessuser_fresh_t *fresh) {
    const char *func = "accessuser_getau_db";
    accessuserholder_t *auh = auh_of(cc);
    if (!auh || !user || !*user) return nullptr;
    // Under the store's lock: a refresh sets the profile anew while a login may be waiting
    // for its rows.
    dbprofile_t *profile;
    {
        mutex_guard_t g(auh->lock);
        profile = auh->dbprofile;
    }
    if (!profile) return nullptr;
    // A loopback peer that PERMIT_LOCALHOST lets in needs no address row.
    bool addrrows = checkaddr;
    // Clearing checkaddr drops the join from the query; addrrows remembers that the rows were
    // asked for, so they can still be read separately for fresh.
    if (checkaddr && ipaccess_isok(nullptr, &cc->remoteaddr)) checkaddr = 0;
    DBH *dbh = dbh_fetch(profile);
    if (!dbh) return nullptr;
    vbuf_t *sql = vbuf_create(1024, 256);
    // The numbers used below depend on this order: 0 to 15 are the columns named here, 16 is
    // expired, 17 crypt_password, 18 to 29 the changeable ones and 30 to 32 the address. Inserting
    // a column means changing the literals and the kGetau constants together.
    vbuf_append(sql,
                "SELECT u.userid, u.username, u.password, u.creditssend, u.usergroup"
                ", u.routing, u.clientconfig , u.md5password, u.creditssenddec"
                ", u.charges, u.charge_balance>0, u.mode, u.cert_fingerprint, u.min_vp"
                ", u.max_vp, u.dlr_delay");
    vbuf_append(sql, schema() > 40 ? ", u.expires_at < NOW() as expired" : ", NULL");
    vbuf_append(sql, schema() > 41 ? ", u.crypt_password" : ", NULL");
    vbuf_append(sql, CHANGEABLE);
    vbuf_append(sql, schema() > 45 ? ", u.valid_sources" : ", NULL");
    vbuf_append(sql, schema() > 46 ? ", u.throttle" : ", NULL");
    if (checkaddr) vbuf_append(sql, ", ua.ipaddress, ua.ipwidth, ua.ipstr");
    vbuf_append(sql, " FROM ");
    db_appendtablename(sql, "kuvuser");
    vbuf_append(sql, " u");
    if (checkaddr) {
        vbuf_append(sql, ", ");
        db_appendtablename(sql, "kuvuseraccess");
        vbuf_append(sql, " ua");
    }
    vbuf_append(sql, " WHERE u.username=");
    db_appendstring(dbh, sql, user);
    // This is an inner join: an account without an address row for the connector or '*' yields
    // nothing and is refused like an unknown name. With several address rows the account's columns
    // repeat in each, and the first row is enough to fill the account.
    if (checkaddr) {
        vbuf_append(sql, " AND u.userid=ua.userid  AND ( ua.connector=");
        db_appendstring(dbh, sql, cname(cc ? cc->connector : nullptr));
        vbuf_append(sql, " OR ua.connector='*' )");
    }
    dbresult_t *res = dbh_fetch_sql(dbh, sql, 3);
    dbh_release(dbh);
    vbuf_destroy(sql);
    dbrow_t *row = res ? dbresult_fetchrow(res) : nullptr;
    // The collation may call names equal that differ in case or trailing blanks.
    if (!row || strcmp(nn(text(row, 1)), user) != 0 || dbrow_int(row, kGetauExpired, 0) == 1) {
        dbresult_free(res);
        return nullptr;
    }
    const char *md5 = text(row, 7);
    // A filled md5password takes precedence over the plain password, and the "md5:" prefix marks
    // which of the two accessuser_create is given.
    std::string pw = md5 ? std::string("md5:") + md5 : nn(text(row, 2));
    accessuser_t *au = accessuser_create(user, pw.c_str(), ACCESS_PERMS_USER);
    au->userid = dbrow_int(row, 0, 0);
    setstr(&au->crypt_password, text(row, 17));
    // Tested before the rest is filled in, as soon as the account holds its password forms; a
    // refusal has to free both the account and the result.
    if (checkpassword && !accessuser_db_password_ok(cc, au, password)) {
        accessuser_free(au);
        dbresult_free(res);
        return nullptr;
    }
    // The comparison in SQL is NULL when charge_balance is NULL, and such accounts count credits
    // instead. A balance of 0 gives the text "0", which is not empty, so that account still runs
    // on its balance.
    const char *positive = text(row, 10);
    if (positive) {
        au->flags |= ACCESSUSER_FLAG_BALANCE;
        xlog(XLOG_DEBUG2, "%s: %s user %s has positive charge_balance? `%s'\n", func, ccname(cc),
             user, positive);
    } else {
        au->flags |= ACCESSUSER_FLAG_CREDITS;
        au->creditssend.i = dbrow_int(row, 3, 0);
        au->creditssend.d = dbrow_int(row, 8, 0);
    }
    apply_changeable(au, row, kGetauBase);
    usergroup(au, text(row, 4));
    setstr(&au->routelistname, text(row, 5));
    setstr(&au->clientconfig, text(row, 6));
    setstr(&au->cert_fp, text(row, 12));
    const char *charges = text(row, 9);
    au->charges = charges ? filterlist_findbyname(charges) : nullptr;
    const char *mode = text(row, 11);
    if (mode && strcmp(mode, "RX") == 0) au->flags |= ACCESSUSER_FLAG_RX;
    // INT_MIN stands for an unset limit, so that a stored 0 remains distinct from it.
    au->min_vp = dbrow_int(row, 13, INT_MIN);
    au->max_vp = dbrow_int(row, 14, INT_MIN);
    if (const char *d = text(row, 15)) tv_parse(&au->dlr_delay, d);
    xlog(XLOG_DEBUG2,
         "%s: %s user %s has route `%s', routedlr `%s', routelist `%s, clientconfig `%s', "
         "routesat `%s', forcesourceaddr `%s', charges `%s', mode `%s', creditssend %d.%d, group "
         "`%s', perms=%02x, with min_vp %d max_vp %d dlr_delay %ld.%06ld\n",
         func, ccname(cc), user, nn(au->route), nn(au->routedlr), nn(au->routelistname),
         nn(au->clientconfig), nn(au->routesat), nn(au->forcesourceaddr), nn(charges), nn(mode),
         au->creditssend.i, au->creditssend.d, nn(text(row, 4)), au->perms, au->min_vp, au->max_vp,
         (long)au->dlr_delay.tv_sec, (long)au->dlr_delay.tv_usec);
    if (checkaddr) {
        // The first row was already fetched for the account's own columns. Without the rewind its
        // address would be missing from the list.
        res->currow = 0;
        while (dbrow_t *r = dbresult_fetchrow(res)) add_access_row(&au->access, r, kGetauAccess);
        au->access_loaded_at = get_timing_secs(nullptr);
    }
    if (!fresh) {
        dbresult_free(res);
        return au;
    }
    // The same columns serve an account of the name already loaded.
    fresh->userid = au->userid;
    // From here the result belongs to fresh and is freed by accessuser_fresh_free, not here.
    fresh->res = res;
    fresh->rc = ACCESS_DENIED;
    fresh->reloaded = 1;
    fresh->expired_col = kGetauExpired;
    fresh->base = kGetauBase;
    time_t now = get_timing_secs(nullptr);
    if (checkaddr) {
        // A second list is built from the same rows because au->access goes with au, which the
        // login frees when the name is already loaded. This one can be moved into that loaded
        // account.
        fresh->access = ipaccess_list_create();
        res->currow = 0;
        while (dbrow_t *r = dbresult_fetchrow(res)) add_access_row(&fresh->access, r, kGetauAccess);
        fresh->access_at = au->access_loaded_at;
        fresh->access_userid = au->userid;
    } else if (addrrows) {
        // The query had no address columns for this peer, but the account is shared with sessions
        // from elsewhere, so its rows are read by userid.
        accessuser_fetch_ipaccess(cc, au->userid, now, fresh);
    }
    return au;
}

}  // namespace

extern "C" {

accessuser_t *accessuser_getau_db(connectorchild_t *cc, const char *user, const char *password,
                                  int checkaddr, int checkpassword) {
    return getau_db(cc, user, password, checkaddr, checkpassword, nullptr);
}

// The password is not compared here; the caller does that with accessuser_db_password_ok. An
// expired account is still refused. fresh must be released with accessuser_fresh_free, also when
// NULL is returned.
accessuser_t *accessuser_getau_db_fresh(connectorchild_t *cc, const char *user, int checkaddr,
                                        accessuser_fresh_t *fresh) {
    return getau_db(cc, user, nullptr, checkaddr, 0, fresh);
}

int accessuser_reload(connectorchild_t *cc, accessuser_t *au, const char *creditexpr) {
    if (!au) return ACCESS_DENIED;
    accessuserholder_t *auh = auh_of(cc);
    // Accounts outside a database store have nothing to read again, so they pass.
    if (!auh || !auh->dbname) return ACCESS_OK;
    // Read before the account's lock is taken: its other users do not wait for the database.
    accessuser_fresh_t f{};
    accessuser_fetch_reload(cc, au->userid, creditexpr, &f);
    int rc;
    {
        mutex_guard_t g(au->lock);
        rc = accessuser_apply_reload(cc, au, &f, creditexpr);
    }
    accessuser_fresh_free(&f);
    return rc;
}

// For callers that already hold the account's lock, as access_validate2 does.
int accessuser_reload_locked(connectorchild_t *cc, accessuser_t *au, const char *creditexpr) {
    return au ? reload_locked(cc, au, creditexpr) : ACCESS_DENIED;
}

void accessuser_load_ipaccess(connectorchild_t *cc, accessuser_t *au, time_t now) {
    accessuserholder_t *auh = auh_of(cc);
    // At most one successful read per second: rows loaded at second 100 are kept for calls at 100
    // and read again at 101. A failed read leaves both list and time as they were, so the next
    // call tries again. The account's lock is not taken here.
    if (!au || !auh || !auh->dbprofile || au->access_loaded_at >= now) return;
    if (pbuf_t *list = fetch_access_rows(cc, auh, au->userid)) {
        pbuf_free(au->access);
        au->access = list;
        au->access_loaded_at = now;
    }
}

void accessuser_fetch_reload(connectorchild_t *cc, int userid, const char *creditexpr,
                             accessuser_fresh_t *f) {
    const char *func = "accessuser_reload";
    accessuserholder_t *auh = auh_of(cc);
    // f must not hold a result yet, as the pointer is overwritten without being freed.
    f->userid = userid;
    f->res = nullptr;
    // Tells accessuser_apply_reload that the columns were asked for. After
    // accessuser_fetch_ipaccess alone it stays 0 and a reload from f is denied.
    f->reloaded = 1;
    xlog(XLOG_DEBUG, "%s: %s enter, dbprofile `%s', userid %d\n", func, ccname(cc),
         auh ? nn(auh->dbname) : "", userid);
    if (!auh || !auh->dbname) {
        f->rc = ACCESS_OK;
        return;
    }
    if (!auh->dbprofile) {
        xlog(XLOG_WARNING, "%s: %s Can't find dbqueue `%s'!\n", func, ccname(cc), auh->dbname);
        f->rc = ACCESS_DENIED;
        return;
    }
    // The constant keeps column 0 filled when no credit check is wanted, so expired stays at 1 and
    // the changeable columns start at 2 either way. A given expression becomes part of the SQL as
    // it stands and can name columns of u.
    const char *expr = creditexpr && *creditexpr ? creditexpr : "1";
    vbuf_t *sql = vbuf_create(512, 128);
    vbuf_append(sql, "SELECT ");
    vbuf_append(sql, expr);
    append_changeable(sql);
    vbuf_append(sql, " FROM ");
    db_appendtablename(sql, "kuvuser");
    vbuf_append(sql, " u WHERE u.userid=");
    vbuf_append(sql, std::to_string(userid).c_str());
    // A failed query leaves this NULL, and the rc set below then makes the reload a denial.
    f->res = db_fetch_sql(auh->dbprofile, sql);
    vbuf_destroy(sql);
    f->rc = ACCESS_DENIED;  // without a row
    f->expired_col = kReloadExpired;
    f->base = kReloadBase;
}

void accessuser_fetch_ipaccess(connectorchild_t *cc, int userid, time_t now,
                               accessuser_fresh_t *f) {
    accessuserholder_t *auh = auh_of(cc);
    if (!auh || !auh->dbprofile) return;
    // If the rows cannot be read, f keeps no list of this account, and accessuser_apply_ipaccess
    // leaves the account's present rules in force.
    if (pbuf_t *list = fetch_access_rows(cc, auh, userid)) {
        pbuf_free(f->access);
        f->access = list;
        f->access_at = now;
        f->access_userid = userid;
    }
}

int accessuser_apply_reload(connectorchild_t *cc, accessuser_t *au, const accessuser_fresh_t *f,
                            const char *creditexpr) {
    const char *func = "accessuser_reload";
    if (!au || !f->reloaded) return ACCESS_DENIED;
    // Without a result the fetch has already decided: ACCESS_OK for a store without a database,
    // ACCESS_DENIED when its profile or the query failed.
    if (!f->res) return f->rc;
    // Read for the account of this name as it was then: one renamed or made again since is
    // not this one.
    if (f->userid != au->userid) return ACCESS_DENIED;
    // getau_db may have walked the rows to their end while collecting addresses, so reading starts
    // over.
    f->res->currow = 0;
    dbrow_t *row = dbresult_fetchrow(f->res);
    if (!row || dbrow_int(row, f->expired_col, 0) == 1) return ACCESS_DENIED;
    // Applied before the credit verdict, so new limits and locks take effect even when the message
    // is then rejected.
    apply_changeable(au, row, f->base);
    // ctime ends its text with a newline, which is why the format has none and the case without a
    // lock supplies "\n".
    xlog(XLOG_DEBUG, "%s: %s fails=%d, timeout=%d, maxsessions=%d, throughput=%d, lockeduntil=%s",
         func, ccname(cc), au->failedlogins, au->idletimeout, au->maxsessions, au->throughput_in,
         au->lockeduntil ? ctime(&au->lockeduntil) : "\n");
    if (!creditexpr || !*creditexpr) return ACCESS_OK;
    const char *verdict = text(row, 0);
    int v = dbrow_int(row, 0, 0);
    xlog(XLOG_DEBUG, "%s: %s user %s returns `%s' (%d) for query `%s'\n", func, ccname(cc),
         nn(au->user), nn(verdict), v, creditexpr);
    // Any non-zero number passes, 2 as well as 1. An SQL NULL takes the default 0 and is rejected
    // like a 0.
    if (v != 0) return ACCESS_OK;
    std::string t = std::string("query `") + creditexpr + "' returns `" + nn(verdict) +
                    "' instead of `1' on connector " + cname(cc ? cc->connector : nullptr) +
                    " for user " + nn(au->user) + ", so the message is rejected";
    vbuf_t line;
    vbuf_init0(&line);
    vbuf_append(&line, t.c_str());
    periodic_entry(cc, 0, &line);
    vbuf_freeptr(&line);
    return ACCESS_NO_CREDITS;
}

void accessuser_apply_ipaccess(accessuser_t *au, accessuser_fresh_t *f) {
    // The userid must match, so that rows read for an earlier account of the same name are not
    // given to its successor. The caller holds the account's lock.
    if (!au || !f->access || f->access_userid != au->userid) return;
    // Another validation may have put in rows read later.
    if (au->access_loaded_at >= f->access_at) return;
    pbuf_free(au->access);
    // The list changes owner. Clearing f->access afterwards keeps accessuser_fresh_free from
    // freeing rules the account now uses.
    au->access = f->access;
    au->access_loaded_at = f->access_at;
    f->access = nullptr;
}

// Releases what f holds but not f itself. The pointers are cleared, so a second call does nothing
// more.
void accessuser_fresh_free(accessuser_fresh_t *f) {
    if (!f) return;
    dbresult_free(f->res);
    f->res = nullptr;
    pbuf_free(f->access);
    f->access = nullptr;
}

// Copies what the later write needs, since the login may free the account before write_attempts
// runs. Without an account the userid stays 0, which the write takes as nothing to record.
login_mark_t smsc_login_mark(accessuser_t *au, const char *column, time_t when) {
    login_mark_t m{};
    m.when = when;
    // Maps the argument to one of two literals, as the name goes into the UPDATE unquoted;
    // anything but "lastlogin" counts as a failed login.
    m.column = strcmp(column, "lastlogin") == 0 ? "lastlogin" : "lastfailedlogin";
    if (!au) return m;
    mutex_guard_t g(au->lock);
    m.userid = au->userid;
    m.failedlogins = au->failedlogins;
    m.lockeduntil = au->lockeduntil;
    return m;
}

// Returns 0 when there is nothing to record, -1 when the profile or a handle is lacking, and
// otherwise the result of the UPDATE. The caller holds no lock, since this waits for the database.
int smsc_login_mark_write(connectorchild_t *cc, const login_mark_t *mark, const char *ip) {
    accessuserholder_t *auh = auh_of(cc);
    // Attempts are recorded only for accounts of a database store.
    if (!auh || !auh->dbname || !mark || mark->userid == 0) return 0;
    int userid = mark->userid, failedlogins = mark->failedlogins;
    time_t lockeduntil = mark->lockeduntil, when = mark->when;
    xlog(XLOG_DEBUG, "%s: %s enter userid %d\n", __func__, ccname(cc), userid);
    if (!auh->dbprofile) {
        xlog(XLOG_WARNING, "%s: %s Can't find dbqueue `%s'!\n", __func__, ccname(cc), auh->dbname);
        return -1;
    }
    DBH *dbh = dbh_fetch(auh->dbprofile);
    if (!dbh) return -1;
    vbuf_t *sql = vbuf_create(256, 64);
    vbuf_append(sql, "UPDATE ");
    db_appendtablename(sql, "kuvuser");
    vbuf_append(sql, " SET ");
    vbuf_append(sql, mark->column);
    vbuf_append(sql, "='");
    vbuf_append(sql, local_time(when).c_str());
    vbuf_append(sql, "', lastipstr=");
    db_appendstring(dbh, sql, ip ? ip : "");
    vbuf_append(sql, ", failedlogins=");
    vbuf_append(sql, std::to_string(failedlogins).c_str());
    // Without a lock the column is left out and keeps its old value; an earlier lock needs no
    // clearing because its time has passed.
    if (lockeduntil > 0) {
        vbuf_append(sql, ", lockeduntil='");
        vbuf_append(sql, local_time(lockeduntil).c_str());
        vbuf_append(sql, "'");
    }
    vbuf_append(sql, " WHERE userid=");
    vbuf_append(sql, std::to_string(userid).c_str());
    int ret = dbh_run_sql(dbh, sql);
    dbh_release(dbh);
    vbuf_destroy(sql);
    xlog(XLOG_DEBUG, "%s: %s exit, ret=%d\n", __func__, ccname(cc), ret);
    return ret;
}

void access_lock_user(connectorchild_t *cc, int seconds) {
    accessuserholder_t *auh = auh_of(cc);
    if (!auh || !auh->dbname || !auh->dbprofile) return;
    int userid;
    {
        // Held just long enough to copy the userid, so the instance's other users do not wait for
        // the UPDATE.
        mutex_guard_t g(cc->userlock);
        if (!cc->au) return;
        userid = cc->au->userid;
    }
    vbuf_t *sql = vbuf_create(128, 64);
    vbuf_append(sql, "UPDATE ");
    db_appendtablename(sql, "kuvuser");
    // An INTERVAL: a plain number added to NOW() is added to its digits, not to seconds.
    vbuf_append(sql, " SET lockeduntil=NOW() + INTERVAL ");
    vbuf_append(sql, std::to_string(seconds).c_str());
    vbuf_append(sql, " SECOND WHERE userid=");
    vbuf_append(sql, std::to_string(userid).c_str());
    // Changes the row alone: the account in memory learns of the lock at its next reload, through
    // the lockeduntil column. With 60 seconds the statement adds INTERVAL 60 SECOND to the
    // database's own clock.
    db_run_sql(auh->dbprofile, sql);
    vbuf_destroy(sql);
}

}  // extern "C"
