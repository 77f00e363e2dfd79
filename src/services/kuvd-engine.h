/* The daemon's calls into the connector engine and the gateway services that are still being
 * built (connector layer, orphans, route log, merge thread, plugins, the fork helper, named
 * HTTP services, routing files, lists, credit operations, schema check). Start-up, the main
 * loop, refresh and shutdown call them here in their fixed order; each one names the calls it
 * stands for, so wiring the real modules in touches this pair only. */
#ifndef KUV_SERVICES_KUVD_ENGINE_H
#define KUV_SERVICES_KUVD_ENGINE_H

#ifdef __cplusplus
extern "C" {
#endif

typedef struct dynconf3_s dynconf3_t;
typedef struct connectorchild_s connectorchild_t;

/* Entry. */
void kuvd_engine_setup(void);
void kuvd_engine_release(void);

/* Start-up, in the order of the sequence. Results: 0 on success. */
int kuvd_yoqhelper_start(void);
int kuvd_plugins_create(dynconf3_t *dc);
int kuvd_plugins_start(void);
int kuvd_schema_upgrade(int apply, int *steps);
int kuvd_schema_check(void);
int kuvd_routelist_init(dynconf3_t *dc, int load);
int kuvd_orphans_init(dynconf3_t *dc);
int kuvd_connectorstate_init(int backend);
int kuvd_connectors_create(dynconf3_t *dc, int update, int testonly);
void kuvd_routelist_refresh(dynconf3_t *dc);
int kuvd_services_create_all(dynconf3_t *dc);
int kuvd_routelog_init(dynconf3_t *dc);
void kuvd_connector_verifyall(void);
int kuvd_user_ops_init(dynconf3_t *dc);
void kuvd_engine_load(void);
void kuvd_queues_load(void);
void kuvd_engine_ready(void);
void kuvd_merge_start(void);
void kuvd_engine_go(void);

/* Refresh. */
void kuvd_connectors_closeall(connectorchild_t *initiator, int terminate);
int kuvd_connectors_lockall(connectorchild_t *initiator);
void kuvd_connectors_unlockall(void);
void kuvd_connectors_start_threads(void);
void kuvd_refresh_throttles(dynconf3_t *dc);
void kuvd_refresh_orphans(dynconf3_t *dc);
void kuvd_refresh_routing(dynconf3_t *dc);
void kuvd_refresh_lists(dynconf3_t *dc);
void kuvd_refresh_limits(dynconf3_t *dc);
void kuvd_refresh_access(dynconf3_t *dc);
void kuvd_user_ops_reload(dynconf3_t *dc);
void kuvd_update_connector_settings(dynconf3_t *dc);

/* Main loop. */
void kuvd_expire_queues(void);
void kuvd_cmr_expire(void);
void kuvd_after_turn(void);

/* Shutdown. */
void kuvd_engine_shutdown(void);
void kuvd_plugins_stop(void);
void kuvd_queues_flush(int flush);
void kuvd_services_stop_all(void);
void kuvd_engine_clear(void);
void kuvd_user_ops_shutdown(void);
/* Writes the collected credit updates; at shutdown before the database profiles close. */
void kuvd_user_ops_flush(void);
void kuvd_yoqhelper_stop(void);
void kuvd_cmr_destroy(void);
void kuvd_lists_shutdown(void);
void kuvd_drivers_cleanup(void);

/* The thread estimate. */
int kuvd_plugin_thread_count(void);
int kuvd_connector_thread_count(int *readers);

#ifdef __cplusplus
}
#endif

#endif
