/* Address rules of a connector: forced and default addresses, prefix replacements, masquerading
 * and mapping files (connector-address.cpp). */
#ifndef KUV_CONNECTORS_CONNECTOR_ADDRESS_H
#define KUV_CONNECTORS_CONNECTOR_ADDRESS_H

#include "connectors/connector-types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Address rules (forced and default values here; adaptation is built with its module). */
int connector_getaddresses(connectorchild_t *cc, QE *qe, vbuf_t *source, vbuf_t *destination);
/* Address rules of a received message (forced and default values in this form): 0, 8 bad
 * destination, 9 bad source. */
int connector_setaddresses(connectorchild_t *cc, QE *qe, vbuf_t *source, vbuf_t *destination);
int mapping_apply(mapping_t *mapping, mapping_type_t type, const char *msg, int len, vbuf_t *out);
/* One prefix replacement of a REPLACEPREFIX list. */
typedef struct replace_s {
    vbuf_t *oldstr;
    vbuf_t *newstr;
} replace_t;
/* One entry of a mapping table: the bytes looked for and those put in their place. */
typedef struct mappingentry_s {
    vbuf_t *in;
    vbuf_t *out;
} mappingentry_t;
/* A loaded MAPPING file: the tables (mappingentry_t in file order) of each direction. */
struct mapping_s {
    pbuf_t *in;
    pbuf_t *out;
};
replace_t *replace_create(const char *oldstr, const char *newstr);
void replace_free(replace_t *replace);
void connector_replace_prefix(const replace_t *replace, vbuf_t *address);
void connector_formataddr(connector_t *connector, int msgtype, const char *force, const char *def,
                          vbuf_t *address, int removekey, pbuf_t *replacements, int requirekey,
                          sublist_t *rewrite);
/* 0 allowed, -1 refused; usertype 0 a sender, 1 a receiver. */
int connector_check_address(connectorchild_t *cc, const char *address, int usertype);
int connector_formatsource(connectorchild_t *cc, vbuf_t *source, int msgtype, int *forced);
int connector_formatdest(connectorchild_t *cc, vbuf_t *destination, int msgtype);
/* connector_setaddresses with the forced-source flag (set to 1 when a forced source applied). */
int connector_setaddresses_forced(connectorchild_t *cc, QE *qe, vbuf_t *source, vbuf_t *destination,
                                  int *forced);
/* 0; -1 key longer than 5; -2 a block without a number (or no room, restoring); -3 no room. */
int masquerade(const char *key, const char *text, int len, char *out, int *outlen);
int demasquerade(const char *key, const char *text, int len, char *out, int *outlen);
int qe_domasq(connector_t *connector, const char *address, int len, char *out, int *outlen);
int qe_dounmasq(connector_t *connector, const char *address, int len, char *out, int *outlen);
void qe_masq(connector_t *connector, vbuf_t *address);
void qe_unmasq(connector_t *connector, vbuf_t *address);
mapping_t *mapping_load(const char *filename);
void mapping_free(mapping_t *mapping);
void mappingentry_free(mappingentry_t *entry);
mappingentry_t *mapping_createentry(const char *from, const char *to);
/* Bytes put in buffer, or -1 for a field that does not parse. */
int mapping_parse(const char *field, vbuf_t *buffer);
/* Frees the address, failover and mapping settings, and with everything the pacer. */
void connector_clear_adaptation(connector_t *connector, int everything);

#ifdef __cplusplus
}
#endif

#endif
