/* What the lower layers use of the plugin runtime: the plugin configurations that the log
 * files walk (plugin and WUJ log names), the WUJ client records that the logger reads, and
 * the plugin hooks of database profiles. The runtime itself lives with the daemon; programs
 * without it link neutral stand-ins. Only the members read below are declared here. */
#ifndef KUV_SERVICES_PLUGIN_H
#define KUV_SERVICES_PLUGIN_H

#include <nng/nng.h>
#include <stdint.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct vbuf_t vbuf_t;
typedef struct pool pool_t;
typedef struct dbprofile_t dbprofile_t;

/* The daemon's end of one WUJ plugin server process (services/wuj.h). */
typedef struct wuj_client_s {
    int loglevel;           /* the client's own level threshold */
    vbuf_t *name;           /* the plugin's name; names the log file "wuj." + name */
    vbuf_t *server;         /* the program started */
    vbuf_t *url;            /* "abstract://" and a random number: where the socket listens */
    nng_socket socket;      /* pair socket */
    pid_t pid;              /* the running server, 0 when none */
    uint64_t function_mask; /* as the server announced it when it started */
    nng_aio *read_aio;      /* receive operation */
    nng_msg *read_msg;      /* the last message received, taken by the reader */
    vbuf_t *filename;       /* the plugin file handed to the server */
} wuj_client_t;

/* The queue and hook table of one plugin. */
typedef struct pluginq_t {
    char *name; /* the section name; names the log file "plugin." + name */
} pluginq_t;

/* One configured plugin, or one URL handler of a connector. */
typedef struct http_pluginconfig_t {
    pluginq_t *queue;            /* none for a URL handler */
    pool_t *wuj_pool;            /* clients of a plugin served by a WUJ plugin process, else NULL */
    int flags;                   /* 1 failed to load, 2 marked for removal, 4 to be reloaded */
    long timestamp;              /* modification time of the file when it was loaded */
    char *filename;              /* the library (or script) */
    char *function;              /* a URL handler's function name */
    char *prefix;                /* the URL path prefix a handler answers */
    char *server;                /* the WUJ server program of a script */
    void *handle;                /* the loaded library, or NULL */
    void *callback;              /* a URL handler's function */
    int instances;               /* of its plugin; a URL handler has one */
    unsigned long requests;      /* requests answered, kept over refreshes */
    int lang;                    /* HTTP_PLUGIN_LANG_ */
    unsigned char functions[40]; /* presence byte per function number */
    char *configstr;             /* CONFIG, or a script driver's LIBRARY_CONFIG */
    char *connector_name;        /* whose settings a script URL handler's clients take */
    int loglevel;                /* of the WUJ client logs */
} http_pluginconfig_t;

/* Kinds of http_pluginconfig_t.lang. */
#define HTTP_PLUGIN_LANG_INVALID 0
#define HTTP_PLUGIN_LANG_C 1
#define HTTP_PLUGIN_LANG_HTTP 2
#define HTTP_PLUGIN_LANG_WUJ 3

/* Calls func with each configured plugin in order, without a lock and without changing the
 * list (the log files walk it with the log lock held). */
void plugin_foreach_ro(void (*func)(http_pluginconfig_t *cfg, void *arg), void *arg);
/* Makes the profile's PLUGIN serve its SQL through the plugin database hooks. */
void db_plugin_register(dbprofile_t *profile);

/* The plugin calls of the engine's plugin points. */
typedef struct connectorchild_s connectorchild_t;
typedef struct QE QE;
typedef struct dlrinfo_t dlrinfo_t;

/* One call of a plugin function; the texts are owned. */
typedef struct pluginrequest_s {
    int function;
    connectorchild_t *cc;
    QE *qe;
    int result;
    char *ccarg;
    vbuf_t *vbuf;
    char *route;
    char *route_data;
    dlrinfo_t *dlrinfo;
} pluginrequest_t;

/* A plugin's answer; the texts are owned. */
typedef struct pluginresponse_s {
    int errorcode;
    char *errormessage;
    char *route;
    char *route_data;
} pluginresponse_t;

/* One plugin of a connector: its configuration and the connector's argument text. */
typedef struct pluginusage_s {
    http_pluginconfig_t *config;
    char *arg;
} pluginusage_t;

/* 0 to go on, else a refusal code; takes the request. A response is stored when asked. */
int plugin_call(http_pluginconfig_t *config, pluginrequest_t *request, pluginresponse_t **response);
int pluginconfig_have(http_pluginconfig_t *config, int function);
pluginrequest_t *pluginrequest_dup(const pluginrequest_t *request);
void pluginrequest_free(pluginrequest_t *request);
void pluginresponse_free(pluginresponse_t *response);

/* What the connectors' configuration pass uses of the plugin runtime. */
typedef struct connector_s connector_t;
http_pluginconfig_t *http_pluginconfig_create(void);
void http_pluginconfig_free(http_pluginconfig_t *config);
/* Opens filename and looks up function; 0 when either is missing. */
int http_pluginconfig_open(http_pluginconfig_t *config);
/* A missing file marks the configuration failed (1), a changed one to be reloaded (4). */
void http_pluginconfig_checktimestamp(http_pluginconfig_t *config);
/* The configuration of the PLUGIN section of that name, or NULL. */
http_pluginconfig_t *plugin_find(const char *name);
/* Starts the WUJ client of a script driver library; non-zero on success. */
int dll_wuj_open(connector_t *connector, const char *script, const char *config);

#ifdef __cplusplus
}
#endif

#endif
