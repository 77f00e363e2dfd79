// The daemon's calls into the connector engine and the gateway services still to come. Each
// function stands at one point of start-up, refresh, the main loop or shutdown and lists the
// calls that belong there, in their order; until those modules exist the daemon runs as a
// gateway without connectors, plugins, lists or credit operations. Where a store below already
// exists, the function opens or closes it itself (keyword sessions, route status).
#include "connectors/connectorqueue.h"
#include "services/kuvd-engine.h"
#include "connectors/connector.h"
#include "connectors/connectorstate.h"
#include "connectors/merge.h"
#include "connectors/orphan.h"
#include "connectors/qeutil.h"
#include "connectors/routelog.h"
#include "connectors/throttle.h"
#include "foundation/dynconf3.h"
#include "foundation/log.h"
#include "foundation/recode.h"
#include "foundation/pbuf.h"
#include "foundation/vbuf.h"
#include "services/access.h"
#include "services/acl.h"
#include "services/filterlist.h"
#include "services/ipaccess.h"
#include "services/kuvd.h"
#include "services/plugin.h"
#include "services/routelist.h"
#include "services/service.h"
#include "smsc/ucp.h"

#include "connectors/connector-complete.h"
#include "connectors/connector-config.h"
#include "connectors/connector-convert.h"
#include "connectors/connector-intake.h"
#include "connectors/connector-refresh.h"
#include "connectors/connector-threads.h"
#include "stores/kwsession.h"
#include "stores/routestatus.h"
#include "webmail/http.h"
#include "webmail/webmail.h"

extern "C" {

// connector_init (the connector layer); services_init (the empty table of named HTTP
// services).
void kuvd_engine_setup(void) {
    connector_init();
    services_init();
}

// connector_totalqueuesize_clear; the default charge text is freed; services_cleanup. The
// engine's copy of the global settings (ROUTEDLR) goes with them.
void kuvd_engine_release(void) {
    connector_totalqueuesize_clear();
    services_cleanup();
    connector_engine_settings_t none = {-1, -1, 0, nullptr, nullptr};
    connector_engine_settings_set(&none);
}

// yoqhelper_init: the fork helper of external-program connectors, server mode only.
int kuvd_yoqhelper_start(void) {
    return yoqhelper_init();
}

// The configuration whose PLUGIN sections were read last, for plugins_start's PLUGIN_TIMEOUT.
static dynconf3_t *plugins_dc;

// plugin_createall (-1 fails the start).
int kuvd_plugins_create(dynconf3_t *dc) {
    plugins_dc = dc;
    return plugin_createall(dc);
}

// plugins_start.
int kuvd_plugins_start(void) {
    return plugins_start(plugins_dc);
}

// kuv_upgradeschema (apply), with whether steps were found in *steps.
int kuvd_schema_upgrade(int apply, int *steps) {
    return kuv_upgradeschema(apply, steps);
}

// kuv_versioncheck of the global profile (-1 fails the start).
int kuvd_schema_check(void) {
    return kuv_versioncheck();
}

// routelist_init (routing files and keyword-session routing), which opens the keyword-session
// store; load: stored sessions are loaded later.
int kuvd_routelist_init(dynconf3_t *, int load) {
    filterlists_init();
    return routelist_init(load);
}

// orphans_init.
int kuvd_orphans_init(dynconf3_t *) {
    return orphans_init() ? 0 : -1;
}

// connectorstate_init on the chosen back end.
int kuvd_connectorstate_init(int backend) {
    return connectorstate_init(backend);
}

// connector_createall (update, testonly): creates or updates every connector.
int kuvd_connectors_create(dynconf3_t *dc, int update, int testonly) {
    return connector_createall(dc, update, testonly);
}

// routelist_refresh: every routing file read again.
void kuvd_routelist_refresh(dynconf3_t *dc) {
    routelist_refresh(dc);
}

// services_create_all: the SERVICE sections.
int kuvd_services_create_all(dynconf3_t *dc) {
    return services_create_all(dc);
}

// routelog_init, which opens the route-status store unless ROUTELOGDB is set.
int kuvd_routelog_init(dynconf3_t *dc) {
    return routelog_init(dc);
}

// connector_verifyall: --verify checks every connector's user lists.
void kuvd_connector_verifyall(void) {
    connector_verifyall();
}

// user_ops_init: credit operations and the cluster link.
int kuvd_user_ops_init(dynconf3_t *dc) {
    credits_configure(dc);
    return user_ops_init(dc);
}

// routelog_load.
void kuvd_engine_load(void) {
    routelog_load();
}

// queues_load: the legacy "queues.dat" (after dirinfo_init).
void kuvd_queues_load(void) {
    queues_load();
}

// connector_totalqueuesize_init.
void kuvd_engine_ready(void) {
    connector_totalqueuesize_init();
}

// merge_in_init: the merge thread of incoming concatenated messages.
void kuvd_merge_start(void) {
    merge_in_init();
}

// connector_reroute_if_needed: queues of connectors no longer configured.
void kuvd_engine_go(void) {
    connector_reroute_if_needed();
}

// connector_gentlecloseall (initiator skipped; terminate ends the sessions).
void kuvd_connectors_closeall(connectorchild_t *initiator, int terminate) {
    connector_gentlecloseall(terminate, initiator);
}

namespace {
// The instances paused by the last connector_lockall, with the instance that asked; the
// refresh hands them back to connector_unlockall.
pbuf_t *paused_children = nullptr;
connectorchild_t *paused_initiator = nullptr;
}  // namespace

// connector_lockall: every instance but the initiator paused within 45 s; -1 when not all
// paused.
int kuvd_connectors_lockall(connectorchild_t *initiator) {
    paused_initiator = initiator;
    return connector_lockall(initiator, &paused_children) == 1 ? 0 : -1;
}

// connector_unlockall.
void kuvd_connectors_unlockall(void) {
    if (!paused_children) return;
    connector_unlockall(paused_initiator, paused_children);
    pbuf_free(paused_children);
    paused_children = nullptr;
    paused_initiator = nullptr;
}

// connector_start_threads: instances with fewer threads than configured.
void kuvd_connectors_start_threads(void) {
    connector_start_threads();
}

// throttling_init: the keyed throttles.
void kuvd_refresh_throttles(dynconf3_t *dc) {
    throttling_init(dc);
}

// orphans_refresh: the orphan queue settings (ORPHANSSIZE, default 10000).
void kuvd_refresh_orphans(dynconf3_t *dc) {
    orphans_refresh(dc);
}

// routelog_refresh; routelist_refresh; orphans_reroute.
void kuvd_refresh_routing(dynconf3_t *dc) {
    routelog_refresh(dc);
    routelist_refresh(dc);
    orphans_reroute();
}

// acl_load of BLACKLIST and WHITELIST, replacing both lists (the connector threads are held
// while a refresh runs).
void kuvd_refresh_lists(dynconf3_t *dc) {
    vbuf_t *black = nullptr, *white = nullptr;
    dynconf3_get_string_value(dc, CONF_BLACKLIST, &black);
    dynconf3_get_string_value(dc, CONF_WHITELIST, &white);
    acl_global_load(black ? vbuf_tostring(black) : nullptr, white ? vbuf_tostring(white) : nullptr);
    vbuf_destroy(black);
    vbuf_destroy(white);
}

// MAXTOTALQUEUESIZE, MAXTOTALQUEUESIZE_SOFT; filterlists_refresh; DISABLE_CREDITS ("%s:
// disabling user credits\n" at 5); DEFAULT_CHARGE ("0.0001" when empty); REFRESH_SLEEP. The
// engine takes the queue limits, NOEXPIRE, the global ROUTEDLR and the global routing file
// (read just before by kuvd_refresh_routing) in one set.
void kuvd_refresh_limits(dynconf3_t *dc) {
    filterlists_refresh();
    connector_engine_settings_t s = {-1, -1, 0, nullptr, globalroutelist};
    s.maxtotalqueuesize = int(dynconf3_get_long_value(dc, CONF_MAXTOTALQUEUESIZE, -1));
    s.maxtotalqueuesize_soft = int(dynconf3_get_long_value(dc, CONF_MAXTOTALQUEUESIZE_SOFT, -1));
    s.noexpire = int(dynconf3_get_long_value(dc, CONF_NOEXPIRE, 0));
    vbuf_t *routedlr = nullptr;
    dynconf3_get_string_value(dc, CONF_ROUTEDLR, &routedlr);
    if (routedlr && vbuf_length(routedlr) > 0) s.routedlr = vbuf_tostring(routedlr);
    connector_engine_settings_set(&s);  // copies the text
    vbuf_destroy(routedlr);
    refresh_sleep = int(dynconf3_get_long_value(dc, CONF_REFRESH_SLEEP, 0));
}

// ipaccess_refresh: the IP access lists.
void kuvd_refresh_access(dynconf3_t *dc) {
    ipaccess_refresh(dc);
}

// user_ops_reload.
void kuvd_user_ops_reload(dynconf3_t *dc) {
    credits_configure(dc);
    user_ops_reload();
    user_ops_reload_peers(dc);
}

// DEFAULT_CHARCODE_TEXT ("%s: using internal charcode %d (%s)\n" at 5) and
// CONNECTORLOG_NAMES.
// (CONNECTORLOG_NAMES is each connector's LOG_NAMES default, read with its section.)
void kuvd_update_connector_settings(dynconf3_t *dc) {
    default_charcode_text = int(dynconf3_get_long_value(dc, CONF_DEFAULT_CHARCODE_TEXT, 0));
    // What an HTTP peer may make the gateway hold; 0 or unset keeps each default.
    http_limits_t limits = {
        int(dynconf3_get_long_value(dc, CONF_HTTP_MAXHEADERLINE, HTTP_MAXHEADERLINE_DEFAULT)),
        int(dynconf3_get_long_value(dc, CONF_HTTP_MAXHEADERS, HTTP_MAXHEADERS_DEFAULT)),
        int(dynconf3_get_long_value(dc, CONF_HTTP_MAXBODY, HTTP_MAXBODY_DEFAULT)),
        int(dynconf3_get_long_value(dc, CONF_HTTP_MAXCOOKIES, HTTP_JAR_MAXCOOKIES_DEFAULT)),
        int(dynconf3_get_long_value(dc, CONF_HTTP_MAXCOOKIEBYTES, HTTP_JAR_MAXBYTES_DEFAULT))};
    http_limits_set(&limits);
    xlog(XLOG_DEBUG, "%s: using internal charcode %d (%s)\n", __func__, default_charcode_text,
         charset_name(default_charcode_text));
}

// Unless NOEXPIRE: connector_checkexpire; orphans_expire.
void kuvd_expire_queues(void) {
    connector_checkexpire();
    orphans_expire();
}

// cmr_expire: concatenated-message routing memory.
void kuvd_cmr_expire(void) {
    cmr_expire();
}

// user_ops_flush(1); throttling_trim; the counts of wrong passwords that are due; the
// warning about a connector whose every instance is busy.
void kuvd_after_turn(void) {
    user_ops_flush(1);
    throttling_trim();
    access_login_flush(0);
    connector_watch_instances();
}

// merge_in_shutdown; connector_shutdown; connectorstate_shutdown.
void kuvd_engine_shutdown(void) {
    merge_in_shutdown();
    connector_shutdown();
    connectorstate_shutdown();
    throttling_cleanup();
    ipaccess_cleanup();
}

// plugin_stop_all.
void kuvd_plugins_stop(void) {
    plugin_stop_all();
}

// queues_flush (flush): with flush set every queued entry is saved to the queue-entry store.
void kuvd_queues_flush(int flush) {
    queues_flush(flush);
}

// services_stop_all.
void kuvd_services_stop_all(void) {
    services_stop_all();
}

// orphans_cleanup; routelog_destroy (closing the route-status store); connectors_clear;
// plugin_shutdown. (The caller goes on with dns_destroy, pools_shutdown, db_destroy; then the
// list of connectors is freed here too.)
void kuvd_engine_clear(void) {
    orphans_cleanup();
    routelog_destroy();
    // Instances whose threads outlived the stop are set aside and freed once ended.
    connector_clear_leftovers();
    connectors_clear();
    plugins_dc = nullptr;
    plugin_shutdown();
}

// user_ops_shutdown.
void kuvd_user_ops_shutdown(void) {
    user_ops_shutdown();
}

// user_ops_flush(0): what the last turn collected, written while the profiles are open.
void kuvd_user_ops_flush(void) {
    user_ops_flush(0);
}

// yoqhelper_shutdown.
void kuvd_yoqhelper_stop(void) {
    yoqhelper_shutdown();
}

// cmr_destroy.
void kuvd_cmr_destroy(void) {
    cmr_destroy();
}

// acl_destroy of the black and the white list; routelist_shutdown.
void kuvd_lists_shutdown(void) {
    acl_global_destroy();
    routelist_shutdown();
    filterlists_cleanup();
}

// ucp_cleanup; merge_in_cleanup.
void kuvd_drivers_cleanup(void) {
    ucp_cleanup();
    merge_in_cleanup();
}

// The worker threads of every plugin.
int kuvd_plugin_thread_count(void) {
    return plugin_thread_count();
}

// count_cc over every running instance: UCP, CIMD, CIMD2, SMPP and OIS one thread and, unless
// the connector runs the session state machine, one possible reader (added to *readers); no
// protocol none; any other one.
int kuvd_connector_thread_count(int *readers) {
    int threads = 0, possible = 0;
    for (int i = 0; connectors && i < pbuf_size(connectors); i++) {
        auto *c = static_cast<connector_t *>(pbuf_getat(connectors, i));
        if (!c || c->protocol == PROTOCOL_NONE) continue;
        bool session = c->protocol == PROTOCOL_UCP || c->protocol == PROTOCOL_CIMD ||
                       c->protocol == PROTOCOL_CIMD2 || c->protocol == PROTOCOL_SMPP ||
                       c->protocol == PROTOCOL_OIS;
        bool csm = (connector_getflags(c, CONNECTOR_FLAGS3) & CONNECTOR_FLAG3_CSM) != 0;
        pbuf_t *children = connector_get_children(c);
        for (int j = 0; j < pbuf_size(children); j++) {
            if (!pbuf_getat(children, j)) continue;
            threads++;
            if (session && !csm) possible++;
        }
        pbuf_free(children);
    }
    if (readers) *readers = possible;
    return threads;
}

}  // extern "C"
