// What the daemon asks of WUJ plugin servers: the function names that travel, the function
// mask turned into presence bytes, the state maps sent along (the connection, a database
// profile, every connector and group), script driver libraries, and the client pools of
// script URL handlers.
#include <stdio.h>
#include <string.h>
#include <time.h>

#include <string>

#include "connectors/connector-build.h"
#include "connectors/connector-logline.h"
#include "connectors/connector-pacing.h"
#include "connectors/connector.h"
#include "connectors/connectorgroup.h"
#include "connectors/connectorqueue.h"
#include "foundation/log.h"
#include "foundation/memory.h"
#include "foundation/pool.h"
#include "foundation/string.h"
#include "messages/keyword.h"
#include "services/wuj.h"
#include "stores/db.h"

namespace {

// Builds the messages that tell a WUJ server about connectors, groups and database profiles, and
// manages the clients that carry them. One function number serves as the bit in a server's mask,
// the index into the presence bytes and the key to the name that travels. dll_wuj_open starts a
// server briefly to learn its mask and installs dll_wuj_init and dll_wuj_free, which give each
// connector instance a client of its own. Script URL handlers share clients through a pool kept in
// their configuration.
struct FunctionName {
    int no;
    const char *name;
};

// The numbers are positions in the function mask, so they must stay as they are and below 40,
// where the loops over the mask end. Gaps such as 11 to 19 and 31 come out as "unknown". Two
// numbers may share a name: 35 and 36 are both "transport_write".
constexpr FunctionName kFunctions[] = {
    {1, "before_receive"},
    {2, "before_send"},
    {3, "after_send"},
    {4, "after_dlr"},
    {5, "route"},
    {6, "before_route"},
    {7, "after_reload"},
    {8, "before_dlr"},
    {9, "create_config"},
    {10, "destroy_config"},
    {20, "db_init"},
    {21, "db_close"},
    {22, "db_exec"},
    {23, "db_appendquoted"},
    {24, "db_appendsql"},
    {25, "db_appendid"},
    {26, "driver_init"},
    {27, "driver_encodelogin"},
    {28, "driver_encodemessage"},
    {29, "driver_encodepoll"},
    {30, "driver_encodelogout"},
    {32, "driver_set_message_status"},
    {33, "transport_init"},
    {34, "transport_free"},
    {35, "transport_write"},
    {36, "transport_write"},
    {37, "transport_read"},
    {38, "transport_read"},
    {39, "url_handler"},
};

// Seconds that do not jump when the system clock is set, so a clock change can neither hold back
// the state maps nor repeat them.
time_t monotonic_seconds() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec;
}

// An empty or missing list admits every name; otherwise a whole item must match exactly.
bool listed(const char *names, const char *name) {
    if (!names || !*names) return true;
    std::string all = names;
    size_t start = 0;
    while (start <= all.size()) {
        // Comma and space each end an item, so "a, b" gives "a", an empty item and "b". The empty
        // one matches no connector that has a name.
        size_t comma = all.find_first_of(", ", start);
        std::string item =
            all.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        if (item == name) return true;
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return false;
}

const char *type_name(int type) {
    if (type == CONNECTOR_TYPE_INCOMING) return "IN";
    if (type == CONNECTOR_TYPE_OUTGOING) return "OUT";
    return "UNK";
}

// One connector's snapshot as a map named after it. The caller passes wall-clock time for the
// queue size and averages, not the monotonic seconds used to pace the sending.
wuj_named_value_t *connector_state_map(connector_t *c, time_t now) {
    wuj_named_value_t *m = wuj_named_value_create_map(c->name, -1);
    pbuf_t **v = &m->values;
    wuj_append_int(v, "type", c->type);
    wuj_append_string(v, "type_name", type_name(c->type), -1);
    wuj_append_int(v, "protocol", c->protocol);
    wuj_append_string(v, "protocol_name", connector_getprotocolstr(c->protocol), -1);
    wuj_append_int(v, "instances", c->instances);
    int inuse, maxinuse;  // counted by the instances as they bind, under registerlock
    connector_instances_inuse(c, &inuse, &maxinuse);
    wuj_append_int(v, "inuse", inuse);
    wuj_append_int(v, "maxinuse", maxinuse);
    int state = connector_getstate(c);
    wuj_append_int(v, "state", state);
    wuj_append_string(v, "state_name", connector_getstatestr(state), -1);
    wuj_append_int(v, "queuesize", connector_queuesize(c, now, 0));
    // Averages over 1, 5 and 15, sent as 0 when the connector keeps no queue statistics, so that
    // the three keys are present either way.
    wuj_append_pair(v, wuj_named_value_create_decimal(
                           "qstat1", c->qstats ? qstats_calc_average(c->qstats, 1, now) : 0));
    wuj_append_pair(v, wuj_named_value_create_decimal(
                           "qstat5", c->qstats ? qstats_calc_average(c->qstats, 5, now) : 0));
    wuj_append_pair(v, wuj_named_value_create_decimal(
                           "qstat15", c->qstats ? qstats_calc_average(c->qstats, 15, now) : 0));
    // A negative limit is left out of the map, while 0 is sent as a real value.
    if (c->maxqueuesize >= 0) wuj_append_int(v, "maxqueuesize", c->maxqueuesize);
    if (c->maxqueuesize_soft >= 0) wuj_append_int(v, "maxqueuesize_soft", c->maxqueuesize_soft);
    wuj_append_string(v, "note", c->note, -1);
    return m;
}

// Carries the destination list through the untyped argument of connectorgroup_foreach.
struct GroupWalk {
    pbuf_t **list;
};

// Called once for each group by connectorgroup_foreach. Items without a connector are skipped, but
// the group is still sent even if that leaves it with no members.
void group_map(const char *name, pbuf_t *items, void *arg) {
    auto *w = static_cast<GroupWalk *>(arg);
    wuj_named_value_t *g = wuj_named_value_create_map(name, -1);
    for (int i = 0; i < pbuf_size(items); i++) {
        auto *item = static_cast<connectoritem_t *>(pbuf_getat(items, i));
        if (!item || !item->connector) continue;
        wuj_named_value_t *m = wuj_named_value_create_map(item->connector->name, -1);
        wuj_append_int(&m->values, "weight", item->weight);
        wuj_append_pair(&g->values, m);
    }
    wuj_append_list(w->list, g);
}

/* A client of a script URL handler's pool. */
void *url_client_create(void *arg) {
    auto *config = static_cast<http_pluginconfig_t *>(arg);
    std::string name = nn(config->connector_name);
    name += "-";
    name += nn(config->prefix);
    wuj_client_t *c = wuj_client_create(config->server, name.c_str(), config->filename);
    if (c) c->loglevel = config->loglevel;
    return c;
}

// The exit command goes first because freeing a client does not end its process. If no server is
// running, wuj_cmd returns at once without starting one.
void url_client_destroy(void *p) {
    auto *c = static_cast<wuj_client_t *>(p);
    if (!c) return;
    wuj_data_t *bye = wuj_data_create(WUJ_CMD_EXIT);
    wuj_cmd(c, bye, nullptr);
    wuj_data_free(bye);
    wuj_client_free(c);
}

}  // namespace

extern "C" {

const char *plugin_function_name(int function) {
    for (const FunctionName &f : kFunctions)
        if (f.no == function) return f.name;
    return "unknown";
}

// Matches by prefix: the first entry that begins with the given length bytes wins, so the order of
// the table matters. "before_r" gives 1 (before_receive) and "before_ro" gives 6 (before_route). A
// negative length means a terminated string, and no match gives -1. The reverse of
// plugin_function_name is not exact: 35 becomes "transport_write", which comes back as 36.
int plugin_function_no(const char *name, int length) {
    if (!name) return -1;
    // The names a server may send back, in the order a prefix is tried: before_dlr, the
    // database functions and url_handler never come back by name.
    static constexpr FunctionName kByName[] = {
        {1, "before_receive"},
        {2, "before_send"},
        {3, "after_send"},
        {4, "after_dlr"},
        {5, "route"},
        {6, "before_route"},
        {7, "after_reload"},
        {9, "create_config"},
        {10, "destroy_config"},
        {26, "driver_init"},
        {27, "driver_encodelogin"},
        {28, "driver_encodemessage"},
        {29, "driver_encodepoll"},
        {30, "driver_encodelogout"},
        {32, "driver_set_message_status"},
        {33, "transport_init"},
        {34, "transport_free"},
        {36, "transport_write"},
        {38, "transport_read"},
    };
    size_t len = length < 0 ? strlen(name) : (size_t)length;
    for (const FunctionName &f : kByName)
        if (strncmp(f.name, name, len) == 0) return f.no;
    return -1;
}

// Writes entries 1 to 39, clearing those whose bit is unset, so a second call leaves nothing from
// an earlier mask. Bit 0 is ignored. A mask of 0x24 has bits 2 and 5 set and marks before_send and
// route as present.
void plugin_wuj_set_function_mask(http_pluginconfig_t *config, uint64_t mask) {
    if (!config) return;
    for (int n = 1; n < 40; n++) {
        config->functions[n] = (mask >> n) & 1 ? 1 : 0;
        if (config->functions[n])
            xlog(XLOG_DEBUG2, "%s: it has function %d: `%s'\n", __func__, n,
                 plugin_function_name(n));
    }
}

// NULL when the name is empty or no such profile exists; otherwise the map belongs to the caller.
wuj_named_value_t *plugin_wuj_dbprofile_map(const char *name) {
    if (!name || !*name) return nullptr;
    dbprofile_t *p = db_findprofile(name);
    if (!p) return nullptr;
    wuj_named_value_t *m = wuj_named_value_create_map("dbprofile", -1);
    pbuf_t **v = &m->values;
    wuj_append_string(v, "dbname", p->dbname, -1);
    wuj_append_string(v, "host", p->host, -1);
    wuj_append_string(v, "port", vbuf_tostring(&p->port), vbuf_length(&p->port));
    wuj_append_string(v, "username", p->username, -1);
    wuj_append_string(v, "password", p->password, -1);
    wuj_append_string(v, "socket", p->socket, -1);
    return m;
}

// The settings of the one connector that this instance runs, as opposed to the state map, which
// describes every connector's load. Returns NULL without a connector.
pbuf_t *plugin_wuj_connector_map(connectorchild_t *cc) {
    pbuf_t *list = nullptr;
    if (!cc || !cc->connector) return nullptr;
    connector_t *c = cc->connector;
    wuj_append_string(&list, "name", c->name, -1);
    wuj_append_int(&list, "instance", cc->instance);
    wuj_append_int(&list, "loglevel", c->loglevel);
    // The option lookup reports the length separately, and it is used only when a value came back.
    // This keeps the user name's length from being applied to a missing password.
    int len = 0;
    const char *user = connector_option_get2(c, QRP_KEY_USERNAME, &len);
    wuj_append_string(&list, "username", user, user ? len : 0);
    const char *pass = connector_option_get2(c, QRP_KEY_PASSWORD, &len);
    wuj_append_string(&list, "password", pass, pass ? len : 0);
    wuj_append_int(&list, "forceclose",
                   connector_getflags(c, CONNECTOR_FLAGS2) & CONNECTOR_FLAG2_FORCED_CLOSE ? 1 : 0);
    wuj_append_string(&list, "note", c->note, -1);
    wuj_append_pair(&list, plugin_wuj_dbprofile_map(c->dbprofile_name));
    return list;
}

// Adds the connector and group maps to an outgoing message, at most once per second for each
// thread-local record, so that a burst of calls does not carry the same state each time. Without a
// record the maps go into every message. names limits the connectors but not the groups.
void plugin_wuj_add_state(plugin_wuj_threadlocal_t *tl, wuj_data_t *data, const char *names) {
    if (!data) return;
    time_t now = monotonic_seconds();
    if (tl) tl->now = now;
    if (!tl || tl->connectors_sent_at != now) {
        // Two clocks on purpose: now decides whether the maps are due, and wall is what the queue
        // statistics are measured against.
        time_t wall = time(nullptr);
        for (int i = 0; i < pbuf_size(connectors); i++) {
            auto *c = static_cast<connector_t *>(pbuf_getat(connectors, i));
            if (c && c->name && listed(names, c->name))
                wuj_append_pair(&data->connectors, connector_state_map(c, wall));
        }
        if (tl) tl->connectors_sent_at = now;
    }
    if (!tl || tl->groups_sent_at != now) {
        GroupWalk w = {&data->groups};
        connectorgroup_foreach(group_map, &w);
        if (tl) tl->groups_sent_at = now;
    }
}

/* Script driver libraries ------------------------------------------------------------ */

int dll_wuj_open(connector_t *connector, const char *script, const char *config) {
    if (!connector || !script) return 0;
    CONNFILELOG(connector, XLOG_DEBUG, "%s: %s name `%s' config `%s'\n", __func__,
                nn(connector->name), script, nn(config));
    const char *server = connector_perl_server();
    if (!server || !*server) return 0;
    http_pluginconfig_t *pc = http_pluginconfig_create();
    pc->lang = HTTP_PLUGIN_LANG_WUJ;
    pc->filename = xstrdup(script);
    pc->configstr = xstrdup(nn(config));
    pc->server = xstrdup(server);
    pc->loglevel = connector->loglevel;
    pc->instances = 1;
    // wuj_client_create only opens the listening address. The process is started by wuj_start,
    // which also waits for its greeting and fills in function_mask.
    wuj_client_t *client = wuj_client_create(server, connector->name, script);
    int ok = 0;
    if (client) {
        client->loglevel = connector->loglevel;
        if (wuj_start(client) == 0) {
            plugin_wuj_set_function_mask(pc, client->function_mask);
            // An existing driver structure is kept and updated in place. It is touched only after
            // a successful start, so a failed open leaves the previous driver working as before.
            if (!connector->protodriver)
                connector->protodriver =
                    static_cast<protodriver_t *>(zot_calloc(1, sizeof(protodriver_t)));
            protodriver_t *d = connector->protodriver;
            for (int n = 1; n < 40; n++) d->funcexists[n] = pc->functions[n];
            // Both hooks are installed whatever the mask says, because each instance needs its
            // client created and released even when the script has no driver_init.
            d->init = reinterpret_cast<protodriver_func_t>(dll_wuj_init);
            d->func_free = reinterpret_cast<protodriver_func_t>(dll_wuj_free);
            wuj_data_t *bye = wuj_data_create(WUJ_CMD_EXIT);
            wuj_cmd(client, bye, nullptr);
            wuj_data_free(bye);
            ok = 1;
        } else {
            /* A server that did not come up properly is not left behind. */
            wuj_data_t *bye = wuj_data_create(WUJ_CMD_EXIT);
            wuj_cmd(client, bye, nullptr);
            wuj_data_free(bye);
        }
        wuj_client_free(client);
    }
    // Ownership of pc passes to the connector on success, replacing the earlier configuration. On
    // failure pc is freed and the earlier one stays.
    if (ok) {
        if (connector->perlinfo) http_pluginconfig_free(connector->perlinfo);
        connector->perlinfo = pc;
    } else {
        http_pluginconfig_free(pc);
    }
    return ok;
}

// Gives one connector instance its own record and client, since a client serves one thread at a
// time. Needs the perlinfo left by dll_wuj_open.
void dll_wuj_init(connectorchild_t *cc) {
    if (!cc || !cc->connector || !cc->connector->perlinfo) return;
    connector_t *c = cc->connector;
    http_pluginconfig_t *pc = c->perlinfo;
    auto *tl =
        static_cast<plugin_wuj_threadlocal_t *>(zot_calloc(1, sizeof(plugin_wuj_threadlocal_t)));
    // -1 can never equal a monotonic second, so the first message carries the full state even if
    // it is built in second 0.
    tl->connectors_sent_at = tl->groups_sent_at = -1;
    tl->client = wuj_client_create(pc->server, c->name, pc->filename);
    if (tl->client) tl->client->loglevel = c->loglevel;
    // Stored before the early return below, so that dll_wuj_free finds the record even if the
    // client failed or the script has no driver_init.
    cc->driverinfo = tl;
    int has = pc->functions[DLL_FUNCNO_DRIVER_INIT];
    xlog(XLOG_DEBUG2, "%s: config has 'driver_init'? %s\n", __func__, has ? "yes" : "no");
    // Without driver_init nothing is sent, and the instance's server stays unstarted until the
    // first command that needs it.
    if (!has || !tl->client) return;
    wuj_data_t *msg = wuj_data_create(WUJ_CMD_CALL_DRIVER_INIT);
    msg->connector = plugin_wuj_connector_map(cc);
    msg->plugin_arg = vbuf_createbuf(nn(pc->configstr));
    msg->dbprofile = plugin_wuj_dbprofile_map(c->dbprofile_name);
    wuj_data_t *reply = nullptr;
    // This first command also starts the server. The outcome is only logged; a failing driver_init
    // does not undo the set-up.
    int rc = wuj_cmd(tl->client, msg, &reply);
    xlog(XLOG_DEBUG2, "%s: wuj_cmd returned %d and result %d\n", __func__, rc,
         reply ? reply->result : 0);
    wuj_data_free(reply);
    wuj_data_free(msg);
}

// Undoes dll_wuj_init. The server is told to exit while its client still exists, then the client
// goes, then the record that points to it. Clearing driverinfo makes a second call harmless.
void dll_wuj_free(connectorchild_t *cc) {
    if (!cc || !cc->driverinfo) return;
    auto *tl = static_cast<plugin_wuj_threadlocal_t *>(cc->driverinfo);
    if (tl->client) {
        wuj_data_t *bye = wuj_data_create(WUJ_CMD_EXIT);
        wuj_cmd(tl->client, bye, nullptr);
        wuj_data_free(bye);
        wuj_client_free(tl->client);
    }
    pbuf_free(tl->connectors);
    pbuf_free(tl->groups);
    zot_free(tl);
    cc->driverinfo = nullptr;
}

/* Script URL handlers ---------------------------------------------------------------- */

pool_t *plugin_wuj_get_info_pool(http_pluginconfig_t *config, connector_t *connector) {
    if (!config || !connector) return nullptr;
    if (config->wuj_pool) return config->wuj_pool;
    // The name and log level must be in config before the pool exists, because url_client_create
    // reads both from it.
    zot_free(config->connector_name);
    config->connector_name = xstrdup(nn(connector->name));
    config->loglevel = connector->loglevel;
    /* Pooled clients take the prefix into their name, with "/" made harmless. */
    char pname[64];
    // The configuration's address makes the pool name distinct among live configurations. A
    // connector with 0 or fewer instances still gets a pool of one.
    snprintf(pname, sizeof pname, "wuj:%p", (void *)config);
    config->wuj_pool = pool_create(pname, connector->instances > 0 ? connector->instances : 1,
                                   url_client_create, config, url_client_destroy);
    return config->wuj_pool;
}

}  // extern "C"
