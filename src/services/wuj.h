/* WUJ: the daemon's side of the external plugin server processes that serve script plugins,
 * script driver libraries and script URL handlers. Messages are CBOR maps carried over an nng
 * pair socket; one client owns one server process and talks to it one call at a time. */
#ifndef KUV_SERVICES_WUJ_H
#define KUV_SERVICES_WUJ_H

#include <stddef.h>
#include <stdint.h>

#include "foundation/pbuf.h"
#include "foundation/vbuf.h"
#include "services/plugin.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct QE QE;
typedef struct connector_s connector_t;
typedef struct connectorchild_s connectorchild_t;
typedef struct dlrinfo_t dlrinfo_t;
typedef struct cbor_item_t cbor_item_t;

/* ---- Messages ---- */

typedef enum wuj_cmd_e {
    WUJ_CMD_NOOP = 0,
    WUJ_CMD_ALIVE = 1,
    WUJ_CMD_EXIT = 2,
    WUJ_CMD_HELLO_WORLD = 3,
    WUJ_CMD_CALL = 4,
    WUJ_CMD_CALL_RESP = 5,
    WUJ_CMD_CALL_URL_HANDLER = 6,
    WUJ_CMD_CALL_URL_HANDLER_RESP = 7,
    WUJ_CMD_CALL_CREATE_CONFIG = 8,
    WUJ_CMD_CALL_CREATE_CONFIG_RESP = 9,
    WUJ_CMD_CALL_DRIVER_INIT = 10,
    WUJ_CMD_CALL_DRIVER_INIT_RESP = 11,
    WUJ_CMD_CALL_DLL_FUNC = 12,
    WUJ_CMD_CALL_DLL_FUNC_RESP = 13
} wuj_cmd_t;

typedef enum wuj_type_e {
    WUJ_TYPE_NONE = 0,
    WUJ_TYPE_STRING = 1,
    WUJ_TYPE_INT64 = 2,
    WUJ_TYPE_ARRAY = 3,
    WUJ_TYPE_MAP = 4
} wuj_type_t;

/* One typed value of nested data. A list of them (pbuf_t owning its elements) stands for a
 * map keyed by their keys. */
typedef struct wuj_named_value_s {
    wuj_type_t valuetype;
    vbuf_t *key; /* NULL for array elements */
    int64_t int64value;
    vbuf_t *strvalue;
    pbuf_t *values; /* children, owned */
} wuj_named_value_t;

/* One message in either direction. Buffers and lists are NULL when unset. */
typedef struct wuj_data_s {
    wuj_cmd_t cmd;
    int status;
    vbuf_t *filename;
    vbuf_t *function_name;
    uint64_t function_mask;
    int32_t result;
    int error_code;
    vbuf_t *error_message;
    pbuf_t *connectors;
    vbuf_t *plugin_arg;
    vbuf_t *route;
    vbuf_t *route_data;
    vbuf_t *tpdu;
    wuj_named_value_t *dbprofile;
    pbuf_t *connector;
    QE *qe_client; /* not owned */
    pbuf_t *qe_server;
    pbuf_t *dlrinfo;
    pbuf_t *groups;
    pbuf_t *args;
    vbuf_t *logmsg; /* the rendering for the client's log */
} wuj_data_t;

wuj_data_t *wuj_data_create(wuj_cmd_t cmd);
void wuj_data_free(wuj_data_t *data);
void wuj_data_free_ptr(wuj_data_t **data);

/* Named values. A string value is never empty: creating one from an absent or empty text
 * gives NULL. Negative lengths mean the whole text. */
wuj_named_value_t *wuj_named_value_create_string(const char *key, const char *text, int length);
wuj_named_value_t *wuj_named_value_create_int(const char *key, int64_t number);
wuj_named_value_t *wuj_named_value_create_decimal(const char *key, double number);
wuj_named_value_t *wuj_named_value_create_array(const char *key, int keylen);
wuj_named_value_t *wuj_named_value_create_map(const char *key, int keylen);
void wuj_named_value_free(wuj_named_value_t *value);
/* A list that owns its named values. */
pbuf_t *wuj_named_value_list_create(void);
void wuj_named_value_map_replace_int(pbuf_t *list, const char *key, int64_t number);
int64_t wuj_named_value_get_int(const wuj_named_value_t *value, int64_t def);
/* The first entry of the list with that key, or NULL. */
wuj_named_value_t *wuj_named_value_find(const pbuf_t *list, const char *key);
/* Appending to *list, which is created when absent; NULL values are ignored. */
void wuj_append_pair(pbuf_t **list, wuj_named_value_t *value);
void wuj_append_int(pbuf_t **list, const char *key, int64_t number);
void wuj_append_string(pbuf_t **list, const char *key, const char *text, int length);
/* An ARRAY or MAP without children is freed instead. */
void wuj_append_list(pbuf_t **list, wuj_named_value_t *value);
/* Per member, a MAP named after the group holding "name" and "weight". */
void wuj_add_group(const char *name, pbuf_t *members, pbuf_t **list);

/* Encoding: the bytes (free with free()) and their size, or NULL. loglevel decides whether
 * "connectors" is rendered into the message's log text. */
unsigned char *wuj_serialize(wuj_data_t *data, size_t *size, int loglevel);
/* Decoding: NULL for anything but a map. */
wuj_data_t *wuj_deserialize(const unsigned char *bytes, size_t length);
/* Adds "qe" built from a queue entry to an encoded map, rendering it into log (may be
 * NULL). 0, or -1 when the CBOR library fails. */
int wuj_cbor_add_qe(cbor_item_t *map, QE *qe, vbuf_t *log);

/* ---- Client and server process ---- */

/* How long a server may take with any awaited message before it is killed. */
#define WUJ_REPLY_TIMEOUT_MS 20000
/* The largest message a server may send; a longer one ends its connection, so the call
 * gets no reply. Read from PLUGIN_MAXREPLY at start-up and refresh; taken by new clients. */
#define WUJ_REPLY_MAX_DEFAULT (1024 * 1024)
extern size_t wuj_reply_max;

int wuj_client_init(wuj_client_t *client, const char *server, const char *name,
                    const char *filename);
wuj_client_t *wuj_client_create(const char *server, const char *name, const char *filename);
void wuj_client_free(wuj_client_t *client);
int wuj_start(wuj_client_t *client);
int wuj_start_server_if_not_running(wuj_client_t *client, wuj_cmd_t cmd);
/* 0, the reply's status, 1 without a reply, or the start's result. *response (may be NULL)
 * receives the reply of a call command. */
int wuj_cmd(wuj_client_t *client, wuj_data_t *data, wuj_data_t **response);
/* 0 when sent. */
int wuj_send(nng_socket socket, wuj_data_t *data, int loglevel);
wuj_data_t *wuj_client_recv(wuj_client_t *client);
void wuj_reap_if_dead(wuj_client_t *client, int wait);

/* ---- Calls of plugins, driver libraries and URL handlers ---- */

/* The thread-local object of a WUJ plugin's worker, and the driver information of a
 * connection of a script driver. */
typedef struct plugin_wuj_threadlocal_s {
    wuj_client_t *client;
    time_t now;
    pbuf_t *connectors;
    time_t connectors_sent_at;
    pbuf_t *groups;
    time_t groups_sent_at;
} plugin_wuj_threadlocal_t;

/* A pooled object of a script URL handler. */
typedef struct plugin_wuj_info_s {
    wuj_client_t *client;
} plugin_wuj_info_t;

/* plugin_function_name and plugin_function_no (services/plugin.h): the name a function
 * number travels under, and back (the second variant of the two transport pairs). */

void plugin_wuj_set_function_mask(http_pluginconfig_t *config, uint64_t mask);

/* The "connector" map of a connection, the "dbprofile" map of a named profile (NULL when
 * there is none), and the "connectors" and "groups" maps, these two at most once per
 * monotonic second of tl (NULL: always). */
pbuf_t *plugin_wuj_connector_map(connectorchild_t *cc);
wuj_named_value_t *plugin_wuj_dbprofile_map(const char *name);
void plugin_wuj_add_state(plugin_wuj_threadlocal_t *tl, wuj_data_t *data, const char *names);

/* WUJ plugins: the kind set on a PLUGIN section served by program server (every function
 * counted as served until a server tells its mask); the pooled worker object's start (a
 * client with a started server, create_config sent) and stop; one call (-1 when the object
 * has no server, else 0 with the reply taken back into response, request->qe and
 * request->dlrinfo); the reply taken back; a value stored under an option key. */
void plugin_wuj_init(http_pluginconfig_t *config, const char *server);
void *plugin_wuj_thread_start(void *unused, http_pluginconfig_t *config);
void plugin_wuj_thread_stop(void *threadlocal);
int plugin_make_call_wuj(http_pluginconfig_t *config, pluginrequest_t *request,
                         pluginresponse_t *response, void *threadlocal);
void plugin_wuj_decode_response(pluginrequest_t *request, pluginresponse_t *response,
                                wuj_data_t *reply);
void plugin_wuj_store_qe_option(QE *qe, int key, const wuj_named_value_t *value);
/* plugin_call of a WUJ plugin, in the caller's thread with a pooled object (takes the
 * request); the pool made or resized to INSTANCES, every object's server replaced, and the
 * pool emptied at stop. */
int plugin_wuj_call(http_pluginconfig_t *config, pluginrequest_t *request,
                    pluginresponse_t **response);
void plugin_wuj_start(http_pluginconfig_t *config);
void plugin_wuj_signal_reload(http_pluginconfig_t *config);
void plugin_wuj_stop(http_pluginconfig_t *config);

/* A request to a script URL handler: the reply's credentials authorise it, its "messages" are
 * taken in (each followed by a second call with the intake's result, whose "data" and
 * "content-type" make the HTTP reply), then its "dlrs" go to the driver layer's intake
 * (dll_handle_incoming); a TPDU that cannot be read answers 400. */
void http_plugin_call_wuj(http_request_t *req, plugininfo_t *info);
/* The entries of a handler reply's "messages" (a map, or an array of them) appended to out;
 * -1 at the first that fails, *result 11 for a TPDU that cannot be read. */
int http_plugin_wuj_decode_qe(connectorchild_t *cc, const wuj_named_value_t *value, pbuf_t *out,
                              int *result);

/* The reports of a reply's "dlrs" (a map, or an array of them) appended to out as dlrinfo_t;
 * driver replies and URL-handler replies are read alike. */
void wuj_decode_dlrs(const wuj_named_value_t *value, pbuf_t *out);

int dll_wuj_open(connector_t *connector, const char *script, const char *config);
void dll_wuj_init(connectorchild_t *cc);
void dll_wuj_free(connectorchild_t *cc);

/* The client pool of a script URL handler, created on first use for the connector's
 * INSTANCES; pooled objects are plugin_wuj_info_t. */
pool_t *plugin_wuj_get_info_pool(http_pluginconfig_t *config, connector_t *connector);

#ifdef __cplusplus
}
#endif

#endif
