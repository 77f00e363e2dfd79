/* Parsers of a connector's composite settings: retry schemes, address lists, proxy partners,
 * prefix replacements (connector-parse.cpp). */
#ifndef KUV_CONNECTORS_CONNECTOR_PARSE_H
#define KUV_CONNECTORS_CONNECTOR_PARSE_H

#include "connectors/connector-types.h"
#include "foundation/conftable.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Parsers of composite settings (connector-parse.cpp). */

/* One rule of a retry scheme. */
typedef struct retryinfo_s {
    int level; /* 0 connection, 1 message */
    int command_low, command_high;
    int error_low, error_high;
    int retrytime;
    int connects;
    int maxsleep;
    int maxconnects; /* not used */
    int flags;       /* RETRYINFO_ flags */
    struct timeval holddelay;
} retryinfo_t;

#define RETRYINFO_RETRY 0x1
#define RETRYINFO_DOMAIN 0x2
#define RETRYINFO_FAILEDCONNECT 0x4
#define RETRYINFO_ANY_ERROR 0x4000
#define RETRYINFO_ANY_COMMAND 0x8000

/* 0, or -1 for a line of fewer than three fields. */
int connector_retryscheme_load_line(list_t *list, const char *line);
int connector_retryscheme_load(list_t *list, const char *filename);
/* A new rule list from the files (vbuf_t names) in order. */
list_t *connector_retryscheme_loadlist(pbuf_t *filenames);
void connector_retryscheme_destroy(list_t *list);
/* 1 when the rule matches the key's level, command (command_low) and error (error_low). */
int connector_match_retryinfo(const retryinfo_t *rule, const retryinfo_t *key);
/* The LOGDB_EVENTS mask of a comma-separated word list; 0 when no word is known. */
unsigned connector_parse_logdb_events(const char *text);
/* ADDRESS and SUBADDRESS into ctx->connector; 0, or -1 when the section must fail. */
int connector_setaddress(conf_section_t *section, creation_t *ctx, int *tls_wanted);
/* Owned names (zot_free), or NULL when the text holds none. */
pbuf_t *connector_parsedomains(const char *text);
/* One rule per value (vbuf_t), or NULL for none. */
sublist_t *connector_parseregexplist(pbuf_t *values);
/* The values joined as (v1)|(v2)... into one anchored pattern, or NULL. */
pcre2_code *connector_compile_regexplist(connector_t *connector, pbuf_t *values);
int connector_parse_charcode(connector_t *connector, const char *keyword, const char *text);
/* Releases what the section reading set (from connector_clear); without everything the
 * endpoint (full_url, url, urlhost, address, subaddress) and the TLS context stay. */
void connector_clear_settings(connector_t *connector, int everything);
/* One partner of a PROXY / PROXYRAW list; connector is filled when first resolved. */
typedef struct proxyentry_s {
    char *name;
    connector_t *connector;
} proxyentry_t;
/* Mode marks of proxyconfig_t.flags. */
#define PROXYCONFIG_LB 2
#define PROXYCONFIG_SEVERAL 4
#define PROXYCONFIG_RAW 8
#define PROXYCONFIG_MULTI 16
struct proxyconfig_s {
    int next; /* the partner to try next */
    int flags;
    mutex_t *lock;
    pbuf_t *entries; /* proxyentry_t, owned */
};
/* A new partner list, or NULL for an empty text. */
proxyconfig_t *proxy_parse(const char *text);
void proxyconfig_free(proxyconfig_t *config);
void proxyentry_free(proxyentry_t *entry);
/* The replacements (replace_t) of every value (vbuf_t) in order, freed with
 * connector_clear_replacements, or NULL when there are none. */
pbuf_t *connector_parsereplacelist(pbuf_t *values);
void connector_parsereplaceentry(pbuf_t *list, const char *value);
/* LOCALIPS: ipaccess_t rules (possibly none), or NULL on a parse error. */
pbuf_t *connector_parseips(const char *text);
/* One slot per name (vbuf_t), NULL where no pool has that name; NULL for no names. */
pbuf_t *connector_findsatpools(connector_t *connector, pbuf_t *names);

#ifdef __cplusplus
}
#endif

#endif
