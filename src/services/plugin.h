/* The plugin runtime: configured plugins and URL handlers, the records a plugin library's
 * hooks receive (a library written in C includes this header), the calls of the engine's
 * plugin points, database profiles served by plugins, and the lifecycle the daemon drives.
 * Programs without the daemon link neutral stand-ins. */
#ifndef KUV_SERVICES_PLUGIN_H
#define KUV_SERVICES_PLUGIN_H

#include <nng/nng.h>
#include <pthread.h>
#include <stdint.h>
#include <time.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct vbuf_t vbuf_t;
typedef struct pool pool_t;
typedef struct dbprofile_t dbprofile_t;
typedef struct connectorchild_s connectorchild_t;
typedef struct connectorinfo_s connectorinfo_t;
typedef struct QE QE;
typedef struct dlrinfo_t dlrinfo_t;
typedef struct qrp_option qrp_option_t;
typedef struct pbuf_t pbuf_t;
typedef struct qrp_oh qrp_oh_t;
typedef struct http_request_s http_request_t;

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

typedef struct pluginq_t pluginq_t;
typedef struct pluginrequest_s pluginrequest_t;
typedef struct pluginresponse_s pluginresponse_t;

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
    char *connectors;            /* CONNECTORS: whose state HTTP and WUJ calls carry, NULL all */
    void *dead_handle;           /* the library retired by the last reload */
    pthread_mutex_t *lock;       /* flags, presence bytes, library handles, callback, calls */
    int calls;     /* hook calls running in the library, so it is never closed under them */
    void *retired; /* the runtime's: retired libraries still in use by a call */
    struct qstats_s *qstats;  /* completed calls per minute, kept over refreshes */
    struct refcounter_s *url; /* an HTTP plugin's endpoint (url_t), replaced on refresh */
    long maxreply;            /* MAXREPLY: most bytes of an HTTP plugin's reply read */
    char *cafile;             /* SSL_CAFILE: what an https plugin's certificate is checked by */
} http_pluginconfig_t;

/* A hook of a library plugin: config is what create_config returned. */
typedef int (*plugin_hook_t)(void *config, pluginrequest_t *request, pluginresponse_t *response);

/* The queue and hook table of one plugin. */
struct pluginq_t {
    int offset;    /* OFFSET: added to a positive hook result, twice to a positive error code */
    int instances; /* workers (library) or pooled objects */
    int flags;     /* 1: GENERATE_TPDU */
    char *name;    /* the section name; names the log file "plugin." + name */
    void *queue;   /* the runtime's: waiting requests */
    void *threads; /* the runtime's: the workers */
    pthread_mutex_t lock;
    void *config;    /* what create_config returned */
    char *dbprofile; /* DBPROFILE */
    plugin_hook_t before_receive, before_route, before_send, after_send, before_dlr, after_dlr,
        route, after_reload, db_init, db_close, db_exec, db_appendquoted, db_appendsql, db_appendid;
    void *(*create_config)(const char *name, const char *config);
    void (*destroy_config)(void *config);
    void *(*thread_start)(void *config, http_pluginconfig_t *pluginconfig);
    void (*thread_stop)(void *threadlocal);
    void *testit;
    pool_t *thread_pool;
};

/* One worker of a library plugin. */
typedef struct pluginthread_t {
    int state;    /* ZOTTHREADSTATE_IDLE, ZOTTHREADSTATE_DEAD; 0x40 asks it to stop */
    int instance; /* 0-based */
    int flags;    /* 1: reload pending */
    pthread_mutex_t lock;
    http_pluginconfig_t *config;
    connectorchild_t *cc; /* whose request it serves, or NULL */
    void *threadlocal;    /* what thread_start returned */
    pthread_t thread;
} pluginthread_t;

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

/* One call of a plugin function; the texts are owned, vbuf too unless PLUGINREQUEST_BORROWED. */
struct pluginrequest_s {
    int function;
    void *responseq; /* the runtime's: where the worker hands the response over */
    connectorchild_t *cc;
    QE *qe;
    connectorinfo_t *ci; /* the connection's information, filled just before the call */
    int result;          /* after_send and after_dlr: the status */
    char *ccarg;
    void *handle;           /* database calls: the plugin's connection */
    const char *strings[5]; /* database calls: host, database, user, password, table (borrowed) */
    vbuf_t *vbuf;           /* the statement or destination of a database call */
    void *threadlocal;      /* the worker's thread_start object, filled just before the call */
    const qrp_option_t *option; /* database quoting: the option whose value is quoted */
    int value1;
    int value2;
    int still_waiting; /* 1 while the caller waits for the response */
    int borrowed;      /* PLUGINREQUEST_BORROWED: vbuf stays the caller's */
    char *route;
    char *route_data;
    dlrinfo_t *dlrinfo;
};

#define PLUGINREQUEST_BORROWED 1

/* A plugin's answer; the texts are owned. */
struct pluginresponse_s {
    int result; /* 0 to go on, else a result code */
    int errorcode;
    char *errormessage;
    char *route;
    int value1, value2, value3; /* database results */
    void *handle;               /* database: a (new) connection handle */
    pbuf_t *data;               /* database rows: each a db_row_create list of vbuf_t, NULL empty */
    pbuf_t *data2;              /* database column names: texts */
    char *route_data;
};

/* One plugin of a connector: its configuration and the connector's argument text. */
typedef struct pluginusage_s {
    http_pluginconfig_t *config;
    char *arg;
} pluginusage_t;

/* 0 to go on, else a refusal code; takes the request. A response is stored when asked. */
int plugin_call(http_pluginconfig_t *config, pluginrequest_t *request, pluginresponse_t **response);
int pluginconfig_have(http_pluginconfig_t *config, int function);
pluginrequest_t *pluginrequest_create(void);
pluginrequest_t *pluginrequest_dup(const pluginrequest_t *request);
void pluginrequest_free(pluginrequest_t *request);
pluginresponse_t *pluginresponse_create(void);
void pluginresponse_free(pluginresponse_t *response);
void pluginresponse_free_ptr(pluginresponse_t **response);
pluginusage_t *pluginusage_create(void);
void pluginusage_xfree(pluginusage_t *usage);
/* A database row of a plugin's response: nfields empty fields (vbuf_t, NULL for none). */
pbuf_t *db_row_create(int nfields);
void db_row_free(pbuf_t *row);
/* "unknown" for numbers without a function. */
const char *plugin_function_name(int function);
/* The first function whose name begins with length characters of name (a negative length:
 * all of it), -1 when none does. */
int plugin_function_no(const char *name, int length);
void plugin_foreach(void (*func)(http_pluginconfig_t *cfg, void *arg), void *arg);
struct connector_s;
/* Calls func with each connector named in names (separated by commas or white space, in that
 * order, unknown names skipped); with no names, with every configured connector that is not
 * removed. */
void plugin_foreach_connector(const char *names, void (*func)(struct connector_s *c, void *arg),
                              void *arg);

/* What a library URL handler reads and fills: void handler(http_plugindata_t *data). */
typedef enum http_pluginoperation_e {
    HTTP_OPERATION_HANDLE_DATA = 0,  /* the first call */
    HTTP_OPERATION_AFTER_RECEIVE = 1 /* the second, after the message in oh was submitted */
} http_pluginoperation_t;

typedef struct http_plugindata_t {
    vbuf_t *document; /* the request URL after the handler's prefix */
    vbuf_t *body;     /* the query string of a GET, the body of a POST */
    char messageid[40];
    http_pluginoperation_t operation;
    int status;    /* the HTTP status; between the calls the submission's result code */
    vbuf_t *reply; /* the reply body */
    int contenttype;
    int transferencoding;
    qrp_oh_t *oh;   /* options of a message to submit */
    vbuf_t *source; /* a report to inject: its addresses, SMSC id, times, status and texts */
    vbuf_t *dest;
    vbuf_t *keyword;
    time_t submitdate;
    time_t donedate;
    int dlrstatus; /* above 0: a report is injected */
    vbuf_t *reason;
    vbuf_t *message;
    vbuf_t *username; /* the handler's: who the request is authorised as */
    vbuf_t *password;
} http_plugindata_t;

typedef void (*http_urlhandler_t)(http_plugindata_t *data);

/* The state of one URL-handler library on one connection. */
typedef struct plugininfo_t {
    http_pluginconfig_t *config;
    void *driverinfo;              /* the handler's own */
    void (*func_free)(void *info); /* NULL: plain memory; (void *)-1: not freed */
} plugininfo_t;

http_plugindata_t *http_plugindata_create(void);
void http_plugindata_free(http_plugindata_t *data);
/* 1 when a URL handler of the connection's connector took the request, else 0. */
int http_call_plugin(http_request_t *req);
/* The first handler not failed whose prefix begins document, in the connector's order. */
http_pluginconfig_t *http_plugin_find_handler(connectorchild_t *cc, const char *document);
plugininfo_t *http_plugin_find_or_create_info(connectorchild_t *cc, const char *document);
/* Frees the URL-handler state of a connection. */
void http_plugin_info_free(connectorchild_t *cc);

/* Lifecycle, in the daemon's order: read the PLUGIN sections (-1 when one failed), start the
 * workers and signal a reload (-1 when a worker could not start), stop, free. */
typedef struct dynconf3_s dynconf3_t;
int plugin_createall(dynconf3_t *dc);
int plugins_start(dynconf3_t *dc);
void plugin_stop_all(void);
void plugin_shutdown(void);
/* The worker threads of every library plugin. */
int plugin_thread_count(void);

/* The runtime's inner steps, shared by its files. */
int plugin_call_via_worker(http_pluginconfig_t *config, pluginrequest_t *request,
                           pluginresponse_t **response);
/* The response of one call (NULL for a configuration without a kind). */
pluginresponse_t *plugin_make_call(http_pluginconfig_t *config, pluginrequest_t *request,
                                   void *threadlocal);
void plugin_make_call_c(http_pluginconfig_t *config, pluginrequest_t *request,
                        pluginresponse_t *response, void *threadlocal);
/* While a worker serves a request: 1 when its caller still waits, and then held from giving up
 * until plugin_caller_release (called only after a 1); a request of the runtime's own (no
 * caller) gives 1. */
int plugin_caller_hold(pluginrequest_t *request);
void plugin_caller_release(pluginrequest_t *request);
/* The queue's INSTANCES now: a refresh or a stop changes them under the callers' feet, so
 * they are read under the queue's lock. */
int pluginq_instances(pluginq_t *queue);
/* A new queue with its request and worker lists; freed with its configuration. */
pluginq_t *pluginq_create(const char *name, int instances);
void pluginq_free(pluginq_t *queue);
/* Starts or ends workers to match the queue's instances: -1 when a thread could not start. */
int plugin_start_threads(http_pluginconfig_t *config);
/* Each worker reloads and makes its after_reload call; waits a bounded time for them. */
void plugin_signal_reload(http_pluginconfig_t *config);
void plugin_stopqueue(http_pluginconfig_t *config);
int plugin_queue_thread_count(http_pluginconfig_t *config);
/* How long plugin_signal_reload waits for a worker, in milliseconds (tests shorten it). */
extern int plugin_reload_wait_ms;
/* PLUGIN_TIMEOUT: seconds a caller waits for a library worker. */
extern int plugin_timeout;

/* What the connectors' configuration pass uses of the plugin runtime. */
typedef struct connector_s connector_t;
http_pluginconfig_t *http_pluginconfig_create(void);
void http_pluginconfig_free(http_pluginconfig_t *config);
/* Opens filename and looks up function; 0 when either is missing. */
int http_pluginconfig_open(http_pluginconfig_t *config);
/* A missing file marks the configuration failed (1), a changed one to be reloaded (4). */
void http_pluginconfig_checktimestamp(http_pluginconfig_t *config);
/* Reopens a library marked for reload, with the configuration's lock held; 1 when ready. */
int http_pluginconfig_reload(http_pluginconfig_t *config);
int http_pluginconfig_get_flags(http_pluginconfig_t *config);
void http_pluginconfig_set_flags(http_pluginconfig_t *config, int flags);
/* The configuration of the PLUGIN section of that name, or NULL. */
http_pluginconfig_t *plugin_find(const char *name);
/* HTTP plugins: each call a JSON POST to the plugin's URL and the function name, the reply
 * lines of key = value. */
typedef struct plugin_http_threadlocal_s {
    void *curl_handle;
    struct curl_slist *headers;
    vbuf_t *respbuf;
    pluginthread_t *worker; /* the pooled object this handle belongs to */
    long maxreply;          /* the plugin's MAXREPLY when the handle was made */
    int overflow;           /* the reply went past maxreply: the transfer was cut */
} plugin_http_threadlocal_t;

#define PLUGIN_HTTP_MAXREPLY_DEFAULT (1024 * 1024)

/* Makes config an HTTP plugin: pool hooks, kind and the message functions present. */
void plugin_http_init(http_pluginconfig_t *config);
/* Gives config the endpoint of address and makes it an HTTP plugin; -1 when unparsable. */
int plugin_http_set_url(http_pluginconfig_t *config, const char *address);
void *plugin_http_thread_start(void *config, http_pluginconfig_t *pluginconfig);
void plugin_http_thread_stop(void *threadlocal);
/* One POST of the request; *timedout set when the caller no longer waits. 1. */
int plugin_http_make_call(pluginthread_t *worker, pluginrequest_t *request,
                          pluginresponse_t *response, int *timedout);
/* A call in the caller's thread with a pooled handle: 0 to go on, else a result code. */
int plugin_http_call_via_pool(http_pluginconfig_t *config, pluginrequest_t *request,
                              pluginresponse_t **response);
/* The end of a call made with a pooled handle: counted, the request freed, the response handed
 * to the caller (or freed when it wants none); returns the call's result. */
int plugin_pooled_call_done(http_pluginconfig_t *config, pluginrequest_t *request,
                            pluginresponse_t *resp, pluginresponse_t **response);
void plugin_http_signal_reload(http_pluginconfig_t *config);
void plugin_http_stop(http_pluginconfig_t *config);
/* Reads a reply of key = value lines into response, the entry's options (set once the whole
 * reply is read) and the report's fields; stops at the first line of another form. */
void plugin_http_read_reply(const char *text, int len, pluginresponse_t *response, QE *qe,
                            dlrinfo_t *dlrinfo, connectorchild_t *cc);
/* The JSON body of a call; with mask the connector's password is written as "***". */
void plugin_http_body(http_pluginconfig_t *config, pluginrequest_t *request, vbuf_t *out, int mask);

/* Starts the WUJ client of a script driver library; non-zero on success. */
int dll_wuj_open(connector_t *connector, const char *script, const char *config);

#ifdef __cplusplus
}
#endif

#endif
