// Database profiles whose SQL a plugin serves (PLUGIN in a DB section). The profile's
// operations become plugin calls; as long as no plugin of that name is configured, the
// profile never opens, and every statement on it fails.
#include "foundation/log.h"
#include "services/plugin.h"
#include "stores/db.h"

namespace {

int db_plugin_init(DBH *dbh) {
    dbprofile_t *p = dbh ? dbh->profile : nullptr;
    if (!p) return -1;
    if (!p->pluginname || !*p->pluginname) {
        xlog(XLOG_ERROR, "%s: DB %s missing plugin name\n", __func__, p->name ? p->name : "");
        return -1;
    }
    xlog(XLOG_DEBUG, "%s: %s connecting to plugin %s\n", __func__, p->name ? p->name : "",
         p->pluginname);
    if (!plugin_find(p->pluginname)) {
        xlog(XLOG_ERROR, "%s: DB %s can't find plugin %s\n", __func__, p->name ? p->name : "",
             p->pluginname);
        return -1;
    }
    // The database calls of plugins are not built yet.
    xlog(XLOG_ERROR, "%s: could not call init function for DB profile %s, result=%d\n", __func__,
         p->name ? p->name : "", 17);
    return -1;
}

// A handle that never opened has no plugin connection: nothing to close, quote or write.
void db_plugin_close(DBH *) {}

int db_plugin_exec(DBH *, const vbuf_t *, int, int *err) {
    if (err) *err = -1;
    return -1;
}

void db_plugin_appendquoted(DBH *, vbuf_t *, const qrp_option_t *, int) {}

int db_plugin_appendsql(DBH *, vbuf_t *, int) {
    return 0;
}

void db_plugin_appendid(DBH *, vbuf_t *, const char *) {}

}  // namespace

extern "C" void db_plugin_register(dbprofile_t *profile) {
    if (!profile) return;
    profile->func_init = db_plugin_init;
    profile->func_close = db_plugin_close;
    profile->func_exec = db_plugin_exec;
    profile->func_appendquoted = db_plugin_appendquoted;
    profile->func_appendsql = db_plugin_appendsql;
    profile->func_appendid = db_plugin_appendid;
}
