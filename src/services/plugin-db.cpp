// Database profiles whose SQL a plugin serves (PLUGIN in a DB section): each operation of the
// profile becomes a call of the plugin's database hooks. The statement and destination
// buffers stay the caller's (the requests borrow them), and the texts of the profile are lent.
#include <stdlib.h>
#include <string.h>

#include "foundation/log.h"
#include "foundation/memory.h"
#include "foundation/pbuf.h"
#include "foundation/recode.h"
#include "foundation/string.h"
#include "foundation/vbuf.h"
#include "services/plugin.h"
#include "stores/db.h"

namespace {

// The driver data of one open handle.
struct db_plugin_t {
    // Kept to test whether the db_appendsql and db_appendid hooks exist before a request is built.
    pluginq_t *plugin;
    // What the plugin returned when it opened the connection. It goes out with each later request,
    // and an answer to a statement may replace it.
    void *handle;
    // Used by live_config for a comparison of addresses, never followed there, so it may outlive
    // the config it names.
    http_pluginconfig_t *pluginconfig;
};

// NULL for a handle that was never opened or is closed.
db_plugin_t *data_of(DBH *dbh) {
    return dbh ? static_cast<db_plugin_t *>(dbh->dbh) : nullptr;
}

// A request carrying the profile's connection data; vbuf is the caller's.
pluginrequest_t *db_request(DBH *dbh, int function, vbuf_t *vbuf) {
    dbprofile_t *p = dbh->profile;
    pluginrequest_t *r = pluginrequest_create();
    r->function = function;
    r->strings[0] = p->host;
    r->strings[1] = p->dbname;
    r->strings[2] = p->username;
    r->strings[3] = p->password;
    // The profile keeps the port as text; without one the request carries 0.
    char *port = vbuf_tostring(&p->port);
    r->value1 = port ? atoi(port) : 0;
    r->vbuf = vbuf;
    r->borrowed = PLUGINREQUEST_BORROWED;
    if (db_plugin_t *d = data_of(dbh)) r->handle = d->handle;
    return r;
}

// The plugin still registered under the profile's name: none once the registry is gone.
http_pluginconfig_t *live_config(DBH *dbh) {
    // The name is looked up again at each use instead of following the stored pointer, which would
    // dangle once plugin_shutdown has freed the plugins.
    db_plugin_t *d = data_of(dbh);
    if (!d) return nullptr;
    http_pluginconfig_t *c = plugin_find(dbh->profile->pluginname);
    return c == d->pluginconfig ? c : nullptr;
}

// Opens the connection through the plugin's queue and stores the driver data in the handle. Each
// failure returns -1 before dbh->dbh is touched, so the handle changes only on success.
int db_plugin_init(DBH *dbh) {
    dbprofile_t *p = dbh ? dbh->profile : nullptr;
    if (!p) return -1;
    if (!p->pluginname || !*p->pluginname) {
        xlog(XLOG_ERROR, "%s: DB %s missing plugin name\n", __func__, nn(p->name));
        return -1;
    }
    xlog(XLOG_DEBUG, "%s: %s connecting to plugin %s\n", __func__, nn(p->name), p->pluginname);
    http_pluginconfig_t *config = plugin_find(p->pluginname);
    if (!config) {
        xlog(XLOG_ERROR, "%s: DB %s can't find plugin %s\n", __func__, nn(p->name), p->pluginname);
        return -1;
    }
    char *port = vbuf_tostring(&p->port);
    xlog(XLOG_DEBUG2, "%s: Connecting to %s@%s:%s, %s/%s\n", __func__, nn(p->dbname), nn(p->host),
         nn(port), nn(p->username), "***");
    pluginrequest_t *r = db_request(dbh, 20, nullptr);
    // db_request copies the handle of an earlier open if there is one; a new connection has to
    // start without it.
    r->handle = nullptr;
    pluginresponse_t *resp = nullptr;
    int rc = plugin_call(config, r, &resp);
    // After a result of 1 the request is still ours to free. After any other result it is left
    // alone, here and at the other calls.
    if (rc == 1) pluginrequest_free(r);
    // No response means failure even when rc is 0, since the connection handle could only come
    // from it.
    if (!resp) {
        xlog(XLOG_ERROR, "%s: could not call init function for DB profile %s, result=%d\n",
             __func__, nn(p->name), rc);
        return -1;
    }
    if (rc != 0) {
        xlog(XLOG_ERROR, "%s: DB profile %s could not be opened, rc=%d, errno=%d, error=%s\n",
             __func__, nn(p->name), rc, resp->errorcode, nn(resp->errormessage));
        pluginresponse_free(resp);
        return -1;
    }
    auto *d = static_cast<db_plugin_t *>(zot_calloc(1, sizeof(db_plugin_t)));
    d->plugin = config->queue;
    d->handle = resp->handle;
    d->pluginconfig = config;
    zot_free(dbh->dbh);
    dbh->dbh = d;
    // A plugin that names no character set gets 3. The value sits in the profile, so it applies to
    // all handles of that profile, and db_plugin_exec converts fields from it.
    p->charset = resp->value1 ? resp->value1 : 3;
    pluginresponse_free(resp);
    return 0;
}

// The local driver data is freed whether or not the plugin could be told, so a second close finds
// nothing and returns.
void db_plugin_close(DBH *dbh) {
    db_plugin_t *d = data_of(dbh);
    if (!d) return;
    http_pluginconfig_t *config = live_config(dbh);
    // Once the plugin's workers are stopped (shutdown) there is nobody to tell.
    if (config && pluginq_instances(config->queue) > 0) {
        pluginrequest_t *r = db_request(dbh, 21, nullptr);
        int rc = plugin_call(config, r, nullptr);
        if (rc == 1) pluginrequest_free(r);
        xlog(XLOG_DEBUG, "%s: close DB %s returned %d, status %d\n", __func__,
             nn(dbh->profile->name), rc, 0);
    }
    zot_free(d);
    dbh->dbh = nullptr;
}

// One db_exec call; the response (or none) in *respp.
int exec_once(DBH *dbh, const vbuf_t *sql, pluginresponse_t **respp) {
    http_pluginconfig_t *config = live_config(dbh);
    *respp = nullptr;
    if (!config) return -1;
    // The cast is needed because the request's buffer field is not const.
    pluginrequest_t *r = db_request(dbh, 22, const_cast<vbuf_t *>(sql));
    xlog(XLOG_DEBUG, "%s: %s run %s\n", __func__, nn(dbh->profile->name), sql ? nn(sql->ptr) : "");
    int rc = plugin_call(config, r, respp);
    if (rc == 1) pluginrequest_free(r);
    pluginresponse_t *resp = *respp;
    xlog(XLOG_DEBUG, "%s: %s exec `%s' returned %d, status %d, err %d: %s\n", __func__,
         nn(dbh->profile->name), sql ? nn(sql->ptr) : "", rc, resp ? resp->result : -1,
         resp ? resp->errorcode : 0, resp ? nn(resp->errormessage) : "");
    // A call that brought no answer (no db_exec, no worker, no time left) failed.
    if (!resp && rc == 0) rc = -1;
    return rc;
}

// The close clears dbh->dbh, so if the new open fails the handle stays closed and later statements
// return -1 at once.
int reopen(DBH *dbh) {
    db_plugin_close(dbh);
    return db_plugin_init(dbh);
}

// Runs one statement and builds the handle's result from the answer, with fields converted to
// charcode. 0 on success; *err is preset to -1 for the early exits and otherwise gets the code of
// the last call.
int db_plugin_exec(DBH *dbh, const vbuf_t *sql, int charcode, int *err) {
    if (err) *err = -1;
    if (!data_of(dbh)) return -1;
    if (!data_of(dbh)->handle && reopen(dbh) != 0) return -1;
    pluginresponse_t *resp = nullptr;
    int rc = exec_once(dbh, sql, &resp);
    // A result of -3 leads to one reopen and one repeat of the statement. A second -3 is returned
    // to the caller, so this cannot loop.
    if (rc == -3) {
        pluginresponse_free(resp);
        resp = nullptr;
        if (reopen(dbh) != 0) return -1;
        rc = exec_once(dbh, sql, &resp);
    }
    if (err) *err = rc;
    if (rc != 0 || !resp) {
        pluginresponse_free(resp);
        return rc ? rc : -1;
    }
    // Read again because a reopen has replaced the driver data.
    db_plugin_t *d = data_of(dbh);
    if (resp->handle) d->handle = resp->handle;
    xlog(XLOG_DEBUG, "%s: %s returned %d, status %d, %d rows with %d cols\n", __func__,
         nn(dbh->profile->name), rc, resp->result, resp->value1, resp->value2);
    // The previous result is dropped only now, so a failed statement leaves it in place.
    dbresult_free_ptr(&dbh->dbresult);
    dbresult_t *res = dbresult_create(resp->value2);
    res->nrows = resp->value1;
    res->lastid = resp->value3;
    for (int c = 0; c < pbuf_size(resp->data2); c++) {
        const char *name = static_cast<const char *>(pbuf_getat(resp->data2, c));
        // Names are copied because the response that owns them is freed below.
        pbuf_append(res->colnames, xstrdup(nn(name)));
    }
    int fromset = dbh->profile->charset;
    for (int r = 0; r < pbuf_size(resp->data); r++) {
        auto *row = static_cast<pbuf_t *>(pbuf_getat(resp->data, r));
        dbrow_t *out = dbrow_create(resp->value2);
        // Bounded by the column count and by the row's own length: with 3 columns and a row of 2
        // fields, the third is left unset.
        for (int f = 0; f < resp->value2 && f < pbuf_size(row); f++) {
            auto *v = static_cast<vbuf_t *>(pbuf_getat(row, f));
            // A missing field is skipped rather than stored as an empty text, so the two stay
            // distinct.
            if (!v) continue;
            xlog(XLOG_DEBUG2, "%s: row %d field %d has length %d: %.*s\n", __func__, r, f,
                 (int)v->len, (int)v->len, nn(v->ptr));
            vbuf_t *conv = xstrcharset(v->ptr, (int)v->len, fromset, charcode);
            pbuf_putat(out->fields, f, conv);
        }
        pbuf_append(res->rows, out);
    }
    // Rows actually delivered outweigh the reported count: 2 rows with a reported 7 give 2. With
    // no rows the reported number stands, so a statement that returns 5 and no rows keeps 5.
    res->nrows = pbuf_size(res->rows) ? pbuf_size(res->rows) : res->nrows;
    dbh->dbresult = res;
    pluginresponse_free(resp);
    return 0;
}

// The word and table-name calls need the hook itself: only a library plugin has them.
int call_into(DBH *dbh, int function, vbuf_t *dest, const qrp_option_t *option, int value1,
              const char *table) {
    http_pluginconfig_t *config = live_config(dbh);
    if (!config) return -1;
    pluginrequest_t *r = db_request(dbh, function, dest);
    r->option = option;
    // db_request has put the port into value1. Function 25 keeps it there, while the other calls
    // overwrite it with their type or word.
    if (function != 25) r->value1 = value1;
    r->strings[4] = table;
    int rc = plugin_call(config, r, nullptr);
    if (rc == 1) pluginrequest_free(r);
    return rc;
}

// The plugin writes straight into sql. The result is dropped, so a failed call is not reported to
// the caller.
void db_plugin_appendquoted(DBH *dbh, vbuf_t *sql, const qrp_option_t *option, int type) {
    call_into(dbh, 23, sql, option, type, nullptr);
}

// Returns 1 only when the hook exists and its call returned 0, else 0.
int db_plugin_appendsql(DBH *dbh, vbuf_t *sql, int word) {
    db_plugin_t *d = data_of(dbh);
    if (!d || !d->plugin || !d->plugin->db_appendsql) return 0;
    return call_into(dbh, 24, sql, nullptr, word, nullptr) == 0 ? 1 : 0;
}

void db_plugin_appendid(DBH *dbh, vbuf_t *sql, const char *table) {
    db_plugin_t *d = data_of(dbh);
    if (!d || !d->plugin || !d->plugin->db_appendid) return;
    // The prefix goes in before the plugin adds its part, and only after the hook test, so without
    // a hook sql stays unchanged.
    vbuf_append(sql, db_tableprefix());
    call_into(dbh, 25, sql, nullptr, 0, table);
}

}  // namespace

// Only sets the profile's function pointers; the plugin itself is looked up when a handle is
// opened, so it need not be registered yet.
extern "C" void db_plugin_register(dbprofile_t *profile) {
    if (!profile) return;
    profile->func_init = db_plugin_init;
    profile->func_close = db_plugin_close;
    profile->func_exec = db_plugin_exec;
    profile->func_appendquoted = db_plugin_appendquoted;
    profile->func_appendsql = db_plugin_appendsql;
    profile->func_appendid = db_plugin_appendid;
}
