/*
 * Runs SQL for a database profile over MySQL client connections: it opens them, reopens them when
 * they drop, and returns rows recoded to the caller's character set. db_mysql_register puts the
 * entry points into the profile, and statements then arrive with a DBH, which holds one
 * connection. Exec and stream both get that connection locked, send the statement through the
 * retry loop, read the rows and unlock; exec keeps the whole result in the DBH, while stream hands
 * each row to a callback. Handles of one profile share its settings, its lock and its given-up
 * mark. Where both locks are held, the handle's is taken before the profile's.
 */
#include "stores/mysql.h"

#include <netdb.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <errmsg.h>
#include <mysql.h>

#include <vector>

#include "foundation/log.h"
#include "foundation/logfile.h"
#include "foundation/memory.h"
#include "foundation/recode.h"
#include "foundation/url.h"
#include "foundation/util.h"
#include "foundation/vbufenc.h"

// How long a statement keeps trying to reopen its connection. The test is for more than this many
// seconds and follows a failed try: with 15, a failure at 15 elapsed seconds still leads to
// another try, one at 16 gives up.
int db_mysql_panic_secs = 15;

namespace {

// Called once per profile that a statement gave up on; without it the process ends at once.
db_mysql_panic_t panic_handler = nullptr;

// Nothing here clears the mark once give_up has set it, so from then on every wait on this profile
// is cut to a single try.
bool profile_given_up(const dbprofile_t *profile) {
    return __atomic_load_n(&profile->given_up, __ATOMIC_SEQ_CST) != 0;
}

// The end of a statement's wait for its profile: the first to give up on a profile says so
// and asks the daemon to end (a stop like any other, so that the queues are saved and every
// thread is joined). Ending the process from the thread that waited, as exit() would, runs
// the static destructors while the other threads still work on what they destroy.
void give_up(dbprofile_t *profile) {
    int was = 0;
    // Only the thread that turns 0 into 1 goes on; others that time out on the same profile return
    // here, so the handler runs once per profile and the callers just report their statement as
    // failed.
    if (!__atomic_compare_exchange_n(&profile->given_up, &was, 1, false, __ATOMIC_SEQ_CST,
                                     __ATOMIC_SEQ_CST))
        return;
    xlog(XLOG_CRITICAL, "%s: DB profile %s can't be reopened. Panic exit.\n", __func__,
         profile->name);
    // The log is flushed before the handler or _exit gets control, since _exit would not write out
    // what is still buffered.
    logserver_flush();
    db_mysql_panic_t handler = __atomic_load_n(&panic_handler, __ATOMIC_SEQ_CST);
    if (handler) {
        handler(profile->name);
        return;
    }
    // A program without a stop of its own: nothing but the flushed output is kept.
    fflush(nullptr);
    _exit(1);
}

// An empty value counts as ASCII.
bool is_ascii(const char *p, int len) {
    for (int i = 0; i < len; i++)
        if (static_cast<unsigned char>(p[i]) >= 0x80) return false;
    return true;
}

// Replaces an owned string. A null value leaves the field as it is, and equal text keeps the old
// pointer, which is the usual case when the profile's own setting was used to connect.
void set_text(char **field, const char *value) {
    if (!value) return;
    if (*field && strcmp(*field, value) == 0) return;
    // The copy is made before the old string is freed, so value may point into the string being
    // replaced.
    char *old = *field;
    *field = xstrdup(value);
    zot_free(old);
}

// Retry actions by server error number.
enum class retry { none, reconnect_slow, reconnect, again };

// Decides what db_mysql_do_query does after a failed statement: a deadlock (1213) is run again on
// the same connection, a lost one (such as 2006 or 2013) is reopened after a short pause, 1047
// after a longer one. Any other error, a syntax error for example, is final, as repeating the
// statement would not help.
retry classify(unsigned int err) {
    switch (err) {
        case 1047:
            return retry::reconnect_slow;
        case 1213:
            return retry::again;
        case 2006:
        case 2013:
        case 4031:
            return retry::reconnect;
        default:
            return retry::none;
    }
}

// A statement as error lines show it: masked, and only while debug lines are written, since
// statements carry addresses and message texts.
class shown_sql {
   public:
    // The text is built once here, so the level in force at construction decides what every later
    // text() call shows. The profile's password goes to the masking so that it can be hidden too.
    shown_sql(DBH *dbh, const vbuf_t *sql) {
        vbuf_init0(&buf_);
        if (XLOG_DEBUG <= __atomic_load_n(&xloglevel, __ATOMIC_RELAXED))
            db_append_masked(&buf_, sql, dbh->profile ? dbh->profile->password : nullptr);
        else
            vbuf_append(&buf_, "(shown at DEBUG)");
    }
    // The pointer from text() is good only while the object lives.
    ~shown_sql() { vbuf_freeptr(&buf_); }
    const char *text() { return vbuf_tostring(&buf_); }

   private:
    vbuf_t buf_;
};

}  // namespace

extern "C" {

void db_mysql_register(dbprofile_t *profile) {
    if (!profile) return;
    profile->func_init = db_mysql_init;
    profile->func_close = db_mysql_close;
    profile->func_exec = db_mysql_exec;
    profile->func_stream = db_mysql_stream;
    profile->func_appendquoted = db_mysql_appendquoted;
    profile->func_appendsql = nullptr;
    profile->func_appendid = nullptr;
}

// Needs an open connection. It stops at the first statement that fails, and the caller then leaves
// the profile's charset at its earlier value.
int db_mysql4_useutf8(MYSQL *conn) {
    static const char *const stmts[] = {"SET CHARACTER SET UTF8", "SET NAMES UTF8"};
    for (const char *s : stmts) {
        int rc = mysql_real_query(conn, s, strlen(s));
        xlog(XLOG_DEBUG, "%s: Exec `%s' -> return code %d\n", __func__, s, rc);
        if (rc != 0) return -1;
    }
    return 0;
}

// Makes one connection attempt; null when it fails. Each setting is chosen on its own: a nonempty
// part of the endpoint wins, otherwise the profile's value is used. A success writes the chosen
// settings back to the profile, so the caller must hold the profile's lock, as db_mysql_init does.
MYSQL *db_mysql_initprofile(dbprofile_t *profile, url_t *endpoint, int port) {
    MYSQL *conn = mysql_init(nullptr);
    if (!conn) {
        xlog(XLOG_ERROR, "%s: can't initialize mysql\n", __func__);
        return nullptr;
    }
    // With a CA named the connection uses TLS, and the server's certificate and host name
    // are verified: a server that cannot prove itself is refused.
    my_bool verify = profile->ssl_ca || profile->ssl_capath ? 1 : 0;
    if (profile->ssl_ca) mysql_optionsv(conn, MYSQL_OPT_SSL_CA, profile->ssl_ca);
    if (profile->ssl_capath) mysql_optionsv(conn, MYSQL_OPT_SSL_CAPATH, profile->ssl_capath);
    mysql_optionsv(conn, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &verify);
    // The statements that switch the character set need a connection, so the name is given
    // to the connect and the statements follow it.
    mysql_optionsv(conn, MYSQL_SET_CHARSET_NAME, "utf8");
    const char *host = endpoint ? vbuf_nonempty_string(&endpoint->host) : nullptr;
    if (!host) host = profile->host;
    const char *user = endpoint ? vbuf_nonempty_string(&endpoint->username) : nullptr;
    if (!user) user = profile->username;
    const char *password = endpoint ? vbuf_nonempty_string(&endpoint->password) : nullptr;
    if (!password) password = profile->password;
    const char *db = nullptr;
    if (endpoint) {
        const char *path = vbuf_nonempty_string(&endpoint->path);
        // The path of a URL carries the database name: "/mail" gives "mail", while "/" alone gives
        // nothing and falls back to the profile's dbname.
        if (path && *path == '/') path++;
        if (path && *path) db = path;
    }
    if (!db) db = profile->dbname;
    xlog(XLOG_DEBUG2, "%s: Connecting to %s@%s:%d, %s/%s, socket `%s'\n", __func__, db ? db : "",
         host ? host : "", port, user ? user : "", password ? "***" : "",
         profile->socket ? profile->socket : "");
    if (!mysql_real_connect(conn, host, user, password, db, static_cast<unsigned>(port),
                            profile->socket, 0)) {
        xlog(XLOG_ERROR, "%s: profile %s could not be opened, errno=%d, error=%s\n", __func__,
             profile->name, mysql_errno(conn), mysql_error(conn));
        // The handle from mysql_init has to be closed even though the connect failed, and only
        // after its error text has been logged.
        mysql_close(conn);
        return nullptr;
    }
    // Exec and stream read this charset as the encoding of the rows they fetch, so it changes only
    // when both statements succeeded.
    if (db_mysql4_useutf8(conn) == 0) profile->charset = 32;
    set_text(&profile->host, host);
    vbuf_init(&profile->port);
    // The port that worked is kept as a number, so a service name is looked up only until the
    // first successful connect.
    vbuf_appendint(&profile->port, port);
    set_text(&profile->username, user);
    set_text(&profile->password, password);
    set_text(&profile->dbname, db);
    return conn;
}

// Turns the profile's port text into a number. "3307" is used directly; text that atoi reads as 0
// is looked up as a service name, and empty text is looked up as "mysql".
MYSQL *db_mysql_init_with_url(dbprofile_t *profile, url_t *endpoint) {
    // The profile's port applies to every endpoint, whatever port the endpoint names.
    int port = atoi(vbuf_tostring(&profile->port));
    if (port > 0) return db_mysql_initprofile(profile, endpoint, port);
    const char *service = vbuf_length(&profile->port) > 0 ? vbuf_tostring(&profile->port) : "mysql";
    struct addrinfo hints;
    memset(&hints, 0, sizeof hints);
    hints.ai_flags = AI_PASSIVE;
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo *res = nullptr;
    // No host is given because only the port is wanted; the host name is left to the connect
    // itself.
    int rc = getaddrinfo(nullptr, service, &hints, &res);
    if (rc != 0) {
        if (strcmp(service, "mysql") != 0) {
            xlog(XLOG_ERROR, "%s: Service lookup failure: %s\n", __func__, gai_strerror(rc));
            return nullptr;
        }
        // Only the default service name has a fallback; a configured name that can't be looked up
        // fails the open instead of quietly connecting to another port.
        return db_mysql_initprofile(profile, endpoint, 3306);
    }
    MYSQL *conn = nullptr;
    // The lookup can return several entries, for IPv4 and IPv6 for example. Each one with a port
    // costs a connection attempt until one succeeds.
    for (struct addrinfo *ai = res; ai && !conn; ai = ai->ai_next) {
        int p = 0;
        if (ai->ai_family == AF_INET)
            p = ntohs(reinterpret_cast<struct sockaddr_in *>(ai->ai_addr)->sin_port);
        else if (ai->ai_family == AF_INET6)
            p = ntohs(reinterpret_cast<struct sockaddr_in6 *>(ai->ai_addr)->sin6_port);
        if (p > 0) conn = db_mysql_initprofile(profile, endpoint, p);
    }
    freeaddrinfo(res);
    return conn;
}

// Callback for url_perform, with the DBH as its argument; the new connection, or null, is left in
// the handle, where db_mysql_init looks for it.
int db_mysql_init_url(url_t *endpoint, void *arg) {
    auto *dbh = static_cast<DBH *>(arg);
    dbh->dbh = db_mysql_init_with_url(dbh->profile, endpoint);
    return dbh->dbh ? 0 : -1;
}

// Replaces the handle's connection with a new one. It does not take the handle's lock itself;
// db_mysql_ensured_connection calls it with that lock held.
int db_mysql_init(DBH *dbh) {
    if (!dbh) {
        xlog(XLOG_ERROR, "%s: No database handle\n", __func__);
        return -1;
    }
    dbprofile_t *profile = dbh->profile;
    // Held through all the attempts, because connecting reads and rewrites the profile's settings.
    // Handles of one profile therefore connect one after another.
    mutex_lock(profile->lock);
    if (dbh->dbh) mysql_close(static_cast<MYSQL *>(dbh->dbh));
    dbh->dbh = nullptr;
    int n = pbuf_size(profile->addresses);
    // With a socket only the first address is used, for its user, password and database, and the
    // port is 0. Without any address no attempt is made and the open fails, socket or not.
    if (n > 0 && profile->socket) {
        dbh->dbh = db_mysql_initprofile(profile,
                                        static_cast<url_t *>(pbuf_getat(profile->addresses, 0)), 0);
    } else {
        // Addresses are tried in their listed order, and the first that connects ends the loop.
        for (int i = 0; i < n && !dbh->dbh; i++)
            url_perform(static_cast<url_t *>(pbuf_getat(profile->addresses, i)), db_mysql_init_url,
                        dbh);
    }
    bool ok = dbh->dbh != nullptr;
    if (ok) xlog(XLOG_DEBUG, "%s profile %s ok\n", __func__, profile->name);
    mutex_unlock(profile->lock);
    return ok ? 0 : -1;
}

// Takes no lock. The null it leaves makes a second close do nothing and makes the next
// db_mysql_ensured_connection reopen.
void db_mysql_close(DBH *dbh) {
    if (!dbh || !dbh->dbh) return;
    xlog(XLOG_DEBUG, "db_mysql_close: profile %s\n", dbh->profile ? dbh->profile->name : "");
    mysql_close(static_cast<MYSQL *>(dbh->dbh));
    dbh->dbh = nullptr;
}

void db_mysql_set_panic(db_mysql_panic_t handler) {
    __atomic_store_n(&panic_handler, handler, __ATOMIC_SEQ_CST);
}

// Returns with the handle's lock held in every case, a null result included, so each caller must
// unlock exactly once. An open connection is returned as it is, without testing it; a dead one
// shows only when a statement fails.
MYSQL *db_mysql_ensured_connection(DBH *dbh) {
    mutex_lock(dbh->lock);
    // Read after the lock is taken, so time spent waiting for another thread's statement does not
    // count towards the panic limit.
    time_t start = get_timing_secs(nullptr);
    int level = XLOG_WARNING;
    // The flag asks for one fresh connection and is cleared as it is honoured. The reopening is
    // then expected and logged at debug level only.
    if (dbh->flags & DBH_FLAG_RELOAD) {
        dbh->flags &= ~DBH_FLAG_RELOAD;
        db_mysql_close(dbh);
        level = XLOG_DEBUG;
    }
    if (dbh->dbh) return static_cast<MYSQL *>(dbh->dbh);
    // A caller that has something else to do meanwhile, and every caller once the daemon is
    // ending because of this profile, gets one try.
    const bool once = (dbh->flags & DBH_FLAG_NOWAIT) || profile_given_up(dbh->profile);
    if (!once) xlog(level, "%s: NULL database handle, trying to reopen\n", __func__);
    for (;;) {
        if (db_mysql_init(dbh) == 0) break;
        if (once || profile_given_up(dbh->profile)) {
            dbh->state = DB_STATE_ERROR;
            return nullptr;
        }
        if (get_timing_secs(nullptr) - start > db_mysql_panic_secs) {
            give_up(dbh->profile);
            dbh->state = DB_STATE_ERROR;
            return nullptr;
        }
        // The handle stays locked during the sleep, so other threads that want it wait here too.
        sleep(1);
    }
    dbh->state = DB_STATE_BOUND;
    dbh->opened_at = get_timing_secs(nullptr);
    return static_cast<MYSQL *>(dbh->dbh);
}

// Sends the statement, repeating it as classify says. The caller holds the handle's lock, and it
// is held again on every return. *conn is replaced after a reopen and is null if that failed, so
// callers must use it and not an earlier copy. *err keeps the last error even when a later attempt
// succeeds: only the return value tells success.
int db_mysql_do_query(DBH *dbh, MYSQL **conn, const vbuf_t *sql, int *err) {
    if (!*conn) {
        if (err) *err = CR_SERVER_GONE_ERROR;
        return -1;
    }
    // The bound ends a run of repeated failures: a statement that deadlocks every time is sent 60
    // times, without a pause, and then fails.
    for (int attempt = 1; attempt <= 60; attempt++) {
        if (mysql_real_query(*conn, vbuf_tostring(sql), vbuf_length(sql)) == 0) return 0;
        unsigned int e = mysql_errno(*conn);
        if (err) *err = static_cast<int>(e);
        shown_sql shown(dbh, sql);
        xlog(XLOG_ERROR, "%s: err=%d errno=%d: `%s', sql=`%s'\n", __func__, -1, e,
             mysql_error(*conn), shown.text());
        switch (classify(e)) {
            case retry::none:
                return -1;
            case retry::again:
                xlog(XLOG_DEBUG, "%s: Got a deadlock, retrying operation.\n", __func__);
                break;
            case retry::reconnect_slow:
                xlog(XLOG_WARNING, "%s: got error 1047 (communication error) for sql `%s'\n",
                     __func__, shown.text());
                db_mysql_close(dbh);
                // The lock is released for the pause so that others can use the handle;
                // db_mysql_ensured_connection takes it again. If another thread has reopened the
                // connection by then, that one is used.
                mutex_unlock(dbh->lock);
                xpause(1000);
                *conn = db_mysql_ensured_connection(dbh);
                if (!*conn) return -1;
                break;
            case retry::reconnect:
                db_mysql_close(dbh);
                mutex_unlock(dbh->lock);
                xpause(100);
                *conn = db_mysql_ensured_connection(dbh);
                if (!*conn) return -1;
                xlog(XLOG_INFO, "%s: Database reopened.\n", __func__);
                break;
        }
    }
    return -1;
}

// The names are copied because the field data belongs to the result set, which is freed before the
// caller reads them.
void db_mysql_getcolnames(dbresult_t *res, MYSQL_RES *rs) {
    unsigned int n = mysql_num_fields(rs);
    MYSQL_FIELD *fields = mysql_fetch_fields(rs);
    for (unsigned int i = 0; i < n; i++)
        pbuf_append(res->colnames, xstrdup(fields[i].name ? fields[i].name : ""));
}

void db_mysql_free_result_ptr(MYSQL_RES **rs) {
    if (!rs || !*rs) return;
    mysql_free_result(*rs);
    *rs = nullptr;
}

// Leaves the result in dbh->dbresult, where the next exec on the handle frees it; a caller must be
// done with it by then. On failure there is no result.
int db_mysql_exec(DBH *dbh, const vbuf_t *sql, int charcode, int *err) {
    if (!dbh) {
        xlog(XLOG_ERROR, "%s: No database handle\n", __func__);
        return -1;
    }
    dbresult_free_ptr(&dbh->dbresult);
    MYSQL *conn = db_mysql_ensured_connection(dbh);
    if (db_mysql_do_query(dbh, &conn, sql, err) != 0) {
        mutex_unlock(dbh->lock);
        return -1;
    }
    unsigned int nfields = mysql_field_count(conn);
    dbresult_t *res = dbresult_create(static_cast<int>(nfields));
    dbh->dbresult = res;
    // A statement without columns, such as an INSERT, has no rows to fetch; its result carries
    // only the last generated id.
    if (nfields == 0) {
        res->lastid = static_cast<int64_t>(mysql_insert_id(conn));
        mutex_unlock(dbh->lock);
        return 0;
    }
    // The whole result is read into memory here, which is what makes the row count below known
    // before the first row is fetched.
    MYSQL_RES *rs = mysql_store_result(conn);
    if (!rs) {
        xlog(XLOG_ERROR, "%s: Resultset error\n", __func__);
        if (err) *err = static_cast<int>(mysql_errno(conn));
        dbresult_free_ptr(&dbh->dbresult);
        mutex_unlock(dbh->lock);
        return -1;
    }
    res->rs = rs;
    res->nrows = static_cast<int>(mysql_num_rows(rs));
    // The row count is known: one step of growth instead of one per few rows, which for a
    // large result copied the array over and over.
    if (res->rows->chunksize < res->nrows + 1) res->rows->chunksize = res->nrows + 1;
    db_mysql_getcolnames(res, rs);
    mutex_lock(dbh->profile->lock);
    int cs = dbh->profile->charset;
    mutex_unlock(dbh->profile->lock);
    // UTF-8 and ISO-8859-1 share the ASCII range: a value of ASCII bytes alone is the same
    // in either, and most values are, so only the others pay for the recoding.
    const bool ascii_same = (cs == CHARCODE_UTF8 || cs == CHARCODE_LATIN1) &&
                            (charcode == CHARCODE_UTF8 || charcode == CHARCODE_LATIN1);
    while (MYSQL_ROW row = mysql_fetch_row(rs)) {
        unsigned long *lengths = mysql_fetch_lengths(rs);
        dbrow_t *r = dbrow_create(static_cast<int>(nfields));
        for (unsigned int i = 0; i < nfields; i++) {
            // SQL NULL and an empty string both leave the field unset, so a reader of the row
            // can't tell them apart.
            if (!row[i] || lengths[i] == 0) continue;
            const int len = static_cast<int>(lengths[i]);
            // The length comes from the client library, not from a terminator, so values with zero
            // bytes inside stay whole. When the recoding returns 0, the bytes are taken over as
            // they came.
            vbuf_t *v = vbuf_create(len, 0);
            if (ascii_same && is_ascii(row[i], len))
                vbuf_append2(v, row[i], len);
            else if (xstrcharset2(row[i], len, cs, charcode, v) == 0)
                vbuf_append2(v, row[i], len);
            pbuf_putat(r->fields, static_cast<int>(i), v);
        }
        pbuf_append(res->rows, r);
    }
    xlog(XLOG_DEBUG, "%s: fetched %d rows\n", __func__, res->nrows);
    mutex_unlock(dbh->lock);
    // The result drops its reference before the set is freed, so that it is not left pointing at
    // freed memory.
    res->rs = nullptr;
    mysql_free_result(rs);
    return 0;
}

// Calls func once per row without keeping the rows, for results too large to hold. The pointers
// passed are good only during the call, and a NULL or empty value arrives as a null pointer with
// length 0. dbh->dbresult is not touched.
int db_mysql_stream(DBH *dbh, const vbuf_t *sql, int charcode, int *err, db_row_func_t func,
                    void *arg) {
    if (!dbh || !func) return -1;
    MYSQL *conn = db_mysql_ensured_connection(dbh);
    if (db_mysql_do_query(dbh, &conn, sql, err) != 0) {
        mutex_unlock(dbh->lock);
        return -1;
    }
    unsigned int nfields = mysql_field_count(conn);
    if (nfields == 0) {
        mutex_unlock(dbh->lock);
        return 0;
    }
    // Rows are read off the connection one by one, so the handle stays locked until the
    // last: no other statement may run on it before.
    MYSQL_RES *rs = mysql_use_result(conn);
    if (!rs) {
        xlog(XLOG_ERROR, "%s: Resultset error\n", __func__);
        if (err) *err = static_cast<int>(mysql_errno(conn));
        mutex_unlock(dbh->lock);
        return -1;
    }
    mutex_lock(dbh->profile->lock);
    int cs = dbh->profile->charset;
    mutex_unlock(dbh->profile->lock);
    const bool ascii_same = (cs == CHARCODE_UTF8 || cs == CHARCODE_LATIN1) &&
                            (charcode == CHARCODE_UTF8 || charcode == CHARCODE_LATIN1);
    std::vector<const char *> values(nfields);
    std::vector<int> lengths(nfields);
    // One buffer per column, emptied and filled again for each row; values that need no recoding
    // are passed straight from the client's row.
    std::vector<vbuf_t> recoded(nfields);
    for (vbuf_t &v : recoded) vbuf_init0(&v);
    int nrows = 0;
    while (MYSQL_ROW row = mysql_fetch_row(rs)) {
        unsigned long *len = mysql_fetch_lengths(rs);
        for (unsigned int i = 0; i < nfields; i++) {
            values[i] = nullptr;
            lengths[i] = 0;
            if (!row[i] || len[i] == 0) continue;
            const int n = static_cast<int>(len[i]);
            values[i] = row[i];
            lengths[i] = n;
            if (ascii_same && is_ascii(row[i], n)) continue;
            vbuf_t *v = &recoded[i];
            vbuf_truncateat(v, v->ptr);
            if (xstrcharset2(row[i], n, cs, charcode, v) != 0) {
                values[i] = v->ptr;
                lengths[i] = static_cast<int>(v->len);
            }
        }
        func(arg, static_cast<int>(nfields), values.data(), lengths.data());
        nrows++;
    }
    // A row that could not be read ends the loop like the last one: only the error tells.
    unsigned int e = mysql_errno(conn);
    if (e && err) *err = static_cast<int>(e);
    if (e)
        xlog(XLOG_ERROR, "%s: rows broke off after %d: %s\n", __func__, nrows, mysql_error(conn));
    else
        xlog(XLOG_DEBUG, "%s: streamed %d rows\n", __func__, nrows);
    // Freeing an unbuffered result also reads off whatever is left of it, so it comes before the
    // unlock: the next statement needs a connection with nothing pending.
    mysql_free_result(rs);
    mutex_unlock(dbh->lock);
    for (vbuf_t &v : recoded) vbuf_freeptr(&v);
    return e ? -1 : 0;
}

// Appends a value as SQL text. Strings are escaped and quoted here; other types go to the shared
// helper. With a handle this may open the connection, and so wait as a statement would.
void db_mysql_appendquoted(DBH *dbh, vbuf_t *sql, const qrp_option_t *option, int valuetype) {
    switch (valuetype) {
        case QRP_TYPE_STRING: {
            int len = 0;
            const char *s = qrp_option_get2(option, &len);
            // A missing string is written as an empty quoted one, not as NULL.
            if (!s) len = 0;
            MYSQL *conn = nullptr;
            if (dbh) {
                conn = db_mysql_ensured_connection(dbh);
                mutex_unlock(dbh->lock);
            }
            // Escaping can double every byte and adds a terminator: a value of 3 bytes needs up to
            // 7.
            std::vector<char> to(2 * static_cast<size_t>(len) + 1);
            unsigned long n = conn ? mysql_real_escape_string(conn, to.data(), s ? s : "", len)
                                   : mysql_escape_string(to.data(), s ? s : "", len);
            vbuf_appendbyte(sql, '\'');
            xstrcharset2(to.data(), static_cast<int>(n), 3, 32, sql);
            vbuf_appendbyte(sql, '\'');
            break;
        }
        default:
            db_append_quoted_option(sql, option, valuetype);
            break;
    }
}

}  // extern "C"
