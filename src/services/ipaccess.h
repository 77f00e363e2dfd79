/* Address lists of incoming connections: the global IP_DENY and IP_ALLOW lists, a
 * connector's ACCESS rules and the database users' addresses, as the accept step of the
 * connector engine applies them. */
#ifndef KUV_SERVICES_IPACCESS_H
#define KUV_SERVICES_IPACCESS_H

#include "foundation/tcp.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct connectorchild_s connectorchild_t;
typedef struct dynconf3_s dynconf3_t;
typedef struct dbprofile_t dbprofile_t;
typedef struct pbuf_t pbuf_t;

/* One rule of an address list: an address and its prefix width in bits (-1 given: the whole
 * address, kept as the family's full width). */
typedef struct ipaccess_s {
    kuv_ipaddr_t addr;
    int ipwidth;
} ipaccess_t;

/* PERMIT_LOCALHOST, IP_DENY, IP_ALLOW and IP_ACCESS_TIMEOUT of the configuration; the lists
 * are replaced whole. */
void ipaccess_refresh(dynconf3_t *dc);
/* The same from values at hand: deny and allow are list values (NULL: empty). */
void ipaccess_configure(const char *deny, const char *allow, int permit_localhost,
                        int access_timeout);
/* With on, list entries are read as numeric addresses only: names are not resolved. */
void ipaccess_set_numeric_only(int on);
/* Frees the global lists and the per-connector cache. */
void ipaccess_cleanup(void);

/* 1 when an IP_DENY entry matches the address. */
int ipaccess_globally_denied(const kuv_ipaddr_t *addr);
/* 1 when an IP_ALLOW entry matches; count (may be NULL) receives the number of entries. */
int ipaccess_globally_allowed(const kuv_ipaddr_t *addr, int *count);
/* 1 unless the instance's connector keeps its users in a database whose address rules let
 * nobody connect from the instance's remote address. */
int access_ok_for_anybody(connectorchild_t *cc);
/* 1 when some kuvuseraccess row of the connector (or of "*") covers the address, or the
 * SQL check is off (IP_ACCESS_TIMEOUT 0). */
int ipaccess_ok_for_anybody(dbprofile_t *profile, const kuv_ipaddr_t *addr, const char *name);

/* An empty list that owns its rules. */
pbuf_t *ipaccess_list_create(void);
/* Resolves host and adds one rule per address to *list (created when NULL; it owns the
 * rules); 0, or -1 when the host does not resolve. */
int ipaccess_add(pbuf_t **list, const char *host, int width);
/* The rules of one list value added to *list (created when NULL). */
void accessaddr_parse_to_pbuf(const char *text, pbuf_t **list);
/* The rules of every ACCESS value (vbuf_t) added to *list. */
void ipaccess_parse_vbufs(pbuf_t *texts, pbuf_t **list);
/* 1 when the address is covered by the rule. */
int ipaccess_findaccess(const ipaccess_t *rule, const kuv_ipaddr_t *addr);
/* 1 when PERMIT_LOCALHOST lets the loopback address pass or a rule of list matches. */
int ipaccess_isok(pbuf_t *list, const kuv_ipaddr_t *addr);

#ifdef __cplusplus
}
#endif

#endif
