/* Driver libraries, plugins, URL handlers and the building of every connector
 * (connector-build.cpp). */
#ifndef KUV_CONNECTORS_CONNECTOR_BUILD_H
#define KUV_CONNECTORS_CONNECTOR_BUILD_H

#include "connectors/connector-types.h"
#include "foundation/conftable.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Driver libraries, plugins, URL handlers; building all connectors ---- */

/* Function numbers of the driver interface: the presence bytes of protodriver_t. */
#define DLL_FUNCNO_DRIVER_INIT 26
#define DLL_FUNCNO_ENCODE_LOGIN 27
#define DLL_FUNCNO_ENCODE_MESSAGE 28
#define DLL_FUNCNO_ENCODE_POLL 29
#define DLL_FUNCNO_ENCODE_LOGOUT 30
#define DLL_FUNCNO_SET_MESSAGE_STATUS 31
#define DLL_FUNCNO_SET_MESSAGE_STATUS2 32
#define DLL_FUNCNO_TRANSPORT_INIT 33
#define DLL_FUNCNO_TRANSPORT_FREE 34
#define DLL_FUNCNO_TRANSPORT_WRITE 35
#define DLL_FUNCNO_TRANSPORT_WRITE2 36
#define DLL_FUNCNO_TRANSPORT_READ 37
#define DLL_FUNCNO_TRANSPORT_READ2 38
#define DLL_FUNCNO_URLHANDLER 39

/* Bits of the word "driver_setup" returns (protodriver_t.flags). */
#define PROTODRIVER_FLAG_TRANSPORT 0x1 /* the library brings its own transport */
#define PROTODRIVER_FLAG_NOLOG 0x4     /* no connector event log lines */

/* The library's own functions; their arguments are the driver-library connector's. */
typedef void (*protodriver_func_t)(void);
typedef int (*protodriver_setup_t)(const char *config, connector_t *connector);
typedef void (*protodriver_shutdown_t)(connector_t *connector);

/* The function table of a driver library, one per connector, in this order. */
struct protodriver_s {
    int flags;
    unsigned char funcexists[40]; /* by DLL_FUNCNO_ */
    protodriver_shutdown_t shutdown;
    protodriver_func_t init, func_free, encodelogin, encodemessage, encodepoll, encodelogout,
        setmessagestatus, setmessagestatus2, transport_init, transport_free, write, read, write2,
        read2;
};

/* Bits of http_pluginconfig_t.flags of a URL handler. */
#define HTTP_PLUGINCONFIG_FAILED 0x1
#define HTTP_PLUGINCONFIG_REMOVE 0x2
#define HTTP_PLUGINCONFIG_RELOAD 0x4

/* The state of one PLUGIN reading. */
typedef struct pluginloadarg_s {
    int fail;
    int flags; /* bit 0: some plugin has before_route */
    connector_t *connector;
    pbuf_t *list; /* pluginusage_t being built */
} pluginloadarg_t;

/* Driver libraries. 1 on success (also without instances: nothing is loaded), else 0. A
 * library is looked for only where the configuration puts it: an absolute path, or a path
 * below the base directory. */
int connector_openlibrary(connector_t *connector, const char *library, const char *config);
void connector_protodriver_setdefault(connector_t *connector);
/* The library's shutdown function called, the library closed, LIBRARY_CONFIG cleared. */
void connector_unload_plugins(connector_t *connector);
/* The path a configured library name is loaded from (owned by the caller). */
char *connector_library_path(const char *name);
/* GENERAL PERL_SERVER of the configuration pass running or last run ("" when unset): the
 * program that serves script libraries and script URL handlers. */
const char *connector_perl_server(void);

/* Plugins: the list of uses, or NULL when a named plugin cannot be used (the section fails).
 * values: vbuf_t texts. flags receives bit 0 when some plugin has before_route. */
pbuf_t *connector_loadplugins(connector_t *connector, pbuf_t *values, int *flags);
void connector_loadpluginlist(pluginloadarg_t *arg, const char *value);
void connector_loadplugin(pluginloadarg_t *arg, const char *name, const char *pluginarg);

/* URL handlers. values: vbuf_t texts; the result owns every handler, failed ones included. */
pbuf_t *connector_parse_urlhandlers(pbuf_t *values);
struct http_pluginconfig_t *connector_parse_urlhandler(const char *value);
/* Merges newconfigs (taken) into *list; 0, or -1 when a kept handler has no instances. */
int connector_set_pluginconfigs(connector_t *connector, pbuf_t **list, pbuf_t *newconfigs);
int http_pluginconfig_equal(const struct http_pluginconfig_t *a,
                            const struct http_pluginconfig_t *b);
int http_pluginconfig_should_remove(const struct http_pluginconfig_t *config);
void connector_append_nonfailed_configs(connector_t *connector, pbuf_t *list, pbuf_t *newconfigs);

/* The three keywords of a section that attach outside code, read after the section's other
 * keywords: LIBRARY_CONFIG and LIBRARY, PLUGIN, URLHANDLER. 0, or -1 when the section fails. */
int connector_read_attachments(conf_section_t *section, creation_t *ctx);
/* Releases what this pass attached to a connector (before connector_free). */
void connector_release_attachments(connector_t *connector);

/* The pass over every connector. */
void connector_reroute_if_gone(connector_t *connector);
void connectors_check_references(int *result);
/* Every name the connector refers to checked (named connector_isok in the configuration's
 * terms; the queue's usability test has that name). */
void connector_isok_config(connector_t *connector, int *result);
void connector_proxy_ok(connector_t *connector, int *result);
void connector_check_reference(connector_t *connector, const char *target, const char *keyword,
                               int *result);
void connector_resetretry(connector_t *connector);
void connector_resetretry_cc(connectorchild_t *cc);

#ifdef __cplusplus
}
#endif

#endif
