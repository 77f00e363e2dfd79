/* What the lower layers use of the plugin runtime: the WUJ client records that the logger
 * reads and the plugin tables walked by the log files and the database profiles. The
 * runtime itself lives with the daemon; programs without it link neutral stand-ins. */
#ifndef KUV_SERVICES_PLUGIN_H
#define KUV_SERVICES_PLUGIN_H

#ifdef __cplusplus
extern "C" {
#endif

/* One pooled client of a plugin that runs in a WUJ plugin process. */
typedef struct wuj_client_s {
    int loglevel; /* the client's own level threshold */
    char *name;   /* the plugin's name, shared by all its clients */
} wuj_client_t;

#ifdef __cplusplus
}
#endif

#endif
