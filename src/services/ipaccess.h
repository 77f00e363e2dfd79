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

/* 1 when an IP_DENY entry matches the address. */
int ipaccess_globally_denied(const kuv_ipaddr_t *addr);
/* 1 when an IP_ALLOW entry matches; count (may be NULL) receives the number of entries. */
int ipaccess_globally_allowed(const kuv_ipaddr_t *addr, int *count);
/* 1 unless the instance's connector keeps its users in a database whose address rules let
 * nobody connect from the instance's remote address. */
int access_ok_for_anybody(connectorchild_t *cc);

typedef struct pbuf_t pbuf_t;
/* One rule of an address list: an address and its prefix width in bits (-1 given: the whole
 * address, kept as the family's full width). */
typedef struct ipaccess_s {
    kuv_ipaddr_t addr;
    int ipwidth;
} ipaccess_t;
/* An empty list that owns its rules. */
pbuf_t *ipaccess_list_create(void);
/* Resolves host and adds one rule per address to *list (created when NULL; it owns the
 * rules); 0, or -1 when the host does not resolve. */
int ipaccess_add(pbuf_t **list, const char *host, int width);
/* The rules of every ACCESS value (vbuf_t) added to *list. */
void ipaccess_parse_vbufs(pbuf_t *texts, pbuf_t **list);
/* 1 when PERMIT_LOCALHOST lets the loopback address pass or a rule of list matches. */
int ipaccess_isok(pbuf_t *list, const kuv_ipaddr_t *addr);

#ifdef __cplusplus
}
#endif

#endif
