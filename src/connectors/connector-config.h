/* Reading the CONNECTOR sections into connectors: the configuration pass, its keyword table and
 * the settings a refresh changes (connector-config.cpp, connector-config-settings.cpp). */
#ifndef KUV_CONNECTORS_CONNECTOR_CONFIG_H
#define KUV_CONNECTORS_CONNECTOR_CONFIG_H

#include "connectors/connector-types.h"
#include "foundation/conftable.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Connector configuration: CONNECTOR sections read into connectors. */

/* Bits of logdb_mask, by event (connector_event_t). */
#define CONNECTOR_LOGDB_CONNECT 0x3u
#define CONNECTOR_LOGDB_LOGIN 0xcu
#define CONNECTOR_LOGDB_MESSAGE 0x3ff0u
#define CONNECTOR_LOGDB_ALL 0xffffffffu

/* One configuration pass over the CONNECTOR sections. */
typedef struct creation_s {
    int disable_messagebody, disable_messageoption; /* GENERAL values */
    int pdulog, pdulogdb;                           /* GENERAL values, 0 or 1 */
    int update;                                     /* 1 when re-creating a running configuration */
    int test;                                       /* 1 in verify mode */
    int rc;                                         /* -1 once a section or keyword failed */
    time_t now;
    vbuf_t *smpptz, *logdb_events, *ucp_merr_to_mers_map, *ssl_keyfile, *ssl_password;
    dynconf3_t *dc3;
    connector_t *connector; /* the connector being configured */
    vbuf_t *vbuf;           /* scratch text of the reading functions */
} creation_t;

/* GENERAL ROUTEDLR (or NULL) and CONNECTORLOGDB, set at every pass. */
extern char *routedlr;
extern int connectorlogdb;

/* 0, or 1 for a verify pass (test 1) in which some section failed. */
int connector_createall(dynconf3_t *dc3, int update, int test);
void connector_createone(const char *name, conf_section_t *section, creation_t *ctx);
/* What would keep the connector sections of dc from running, checked before they are taken:
 * an unknown or missing PROTOCOL, an address a new or moved listener cannot bind. One
 * line per problem is appended to why; the number of problems. */
int connector_sections_precheck(dynconf3_t *dc, vbuf_t *why);
/* What a refresh did with a running connector's setting otherwise than reading it anew (a
 * listener moved to its new ADDRESS, a PROTOCOL or TYPE that waits for a restart): logged at
 * level, naming the connector, and kept for whoever asked for the refresh. */
void connector_refresh_note(int level, const char *format, ...)
    __attribute__((format(printf, 2, 3)));
/* Appends the lines noted since the last call to out (NULL: drops them) and forgets them. */
void connector_refresh_notes_take(vbuf_t *out);
/* Keeps a line (ending in a line feed) for whoever asked for the refresh, without logging it:
 * for what the log says in other words already. */
void connector_refresh_notes_add(const char *line);
/* on 1: a refresh's pause of the threads and close of the sessions stop waiting (the daemon
 * is being stopped); 0 lets them wait again. */
void connector_refresh_cancel(int on);
void connector_reset_instances(connector_t *connector);
/* Direction bit 1: outgoing only, bit 2: incoming only; mask: bit (1 << protocol). */
int connector_valid_option(creation_t *ctx, conf_name_t key, int direction, int protomask);
int connector_outok(connector_t *connector, const char *text);
int connector_validprotocol(creation_t *ctx, connector_t *connector, const char *text, int mask,
                            const char *names);
void connector_set_flag(conf_section_t *section, conf_name_t key, int *word, int bit);
int connector_set_flag2(conf_section_t *section, creation_t *ctx, conf_name_t key, int direction,
                        int mask, int *word, int bit);
int connector_set_int2(conf_section_t *section, creation_t *ctx, conf_name_t key, int direction,
                       int mask, int *value);
void connector_update_if_set(conf_section_t *section, conf_name_t key, int *value);
int connector_set_vbuf(conf_section_t *section, conf_name_t key, vbuf_t **buf);
int connector_set_vbuf2(conf_section_t *section, creation_t *ctx, conf_name_t key, int direction,
                        int mask, vbuf_t **buf);
int connector_set_string(conf_section_t *section, creation_t *ctx, conf_name_t key, char **text);
int connector_set_string2(conf_section_t *section, creation_t *ctx, conf_name_t key, int direction,
                          int mask, char **text);
/* How many users files have stopped on a row they could not read since the process began:
 * start-up refuses to run with part of an account table. */
int connector_usersfile_failures(void);
int connector_set_option(conf_section_t *section, creation_t *ctx, conf_name_t key, int option);
int connector_set_option2(conf_section_t *section, creation_t *ctx, conf_name_t key, int direction,
                          int mask, int option);
int connector_set_foption(conf_section_t *section, creation_t *ctx, conf_name_t key, int option);

#ifdef __cplusplus
}
#endif

#endif
