/* A connector's message defaults and text conversions: character codes, TON/NPI, validity and
 * the report request (connector-convert.cpp). */
#ifndef KUV_CONNECTORS_CONNECTOR_CONVERT_H
#define KUV_CONNECTORS_CONNECTOR_CONVERT_H

#include "connectors/connector-types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Message defaults and conversions of a connector. */
extern int default_charcode_text; /* GENERAL DEFAULT_CHARCODE_TEXT, 0 when unset */
/* The result can be NULL: connector_createqe tests it before it copies the connector's origin onto
   a new entry, and it does not free the text. */
const char *connector_option_get(connector_t *connector, int key);
const char *connector_option_getnonnull(connector_t *connector, int key);
void connector_option_add(connector_t *connector, int key, const char *value);
void connector_option_addint(connector_t *connector, int key, int value);
void connector_option_delete(connector_t *connector, int key);
const char *connector_foption_get2(connector_t *connector, int key, int *len);
const char *connector_foption_get(connector_t *connector, int key);
const char *connector_foption_getnonnull(connector_t *connector, int key);
long connector_foption_getint(connector_t *connector, int key, long defval);
void connector_foption_add(connector_t *connector, int key, const char *value);
void connector_foption_addint(connector_t *connector, int key, int value);
void connector_foption_delete(connector_t *connector, int key);
const char *connector_qeoption_get2(connector_t *connector, QE *qe, int key, int *len);
const char *connector_qeoption_get(connector_t *connector, QE *qe, int key);
const char *connector_fqeoption_get2(connector_t *connector, QE *qe, int key, int *len);
const char *connector_fqeoption_get(connector_t *connector, QE *qe, int key);
long connector_fqeoption_getint(connector_t *connector, QE *qe, int key, long defval);
int connector_getprotocolid(connector_t *connector, QE *qe, int defval);
const char *connector_getprotocolid_string(connector_t *connector, QE *qe, int *len);
int connector_getpriovalue(connectorchild_t *cc, QE *qe, int lowvalue, int highvalue);
int connector_getcharcode(connector_t *connector, QE *qe);
int connector_formatmessage2(connector_t *connector, QE *qe, int src_charcode, int dest_charcode,
                             int allowed, mapping_type_t type, const char *msg, int len,
                             vbuf_t *out);
/* connector_message_to_qe calls this once the entry has its addresses, header and character code,
   so set those first. It reads a result of 0 as an empty message, which a connector with
   CONNECTOR_FLAG_REJECT_EMPTY refuses with code 11. */
int connector_formatmessage_in(connectorchild_t *cc, QE *qe, const char *msg, int len);
void connector_formatmessage_out(connectorchild_t *cc, QE *qe, int src_charcode, int *dest_charcode,
                                 vbuf_t *out);
int recode_keep_it(int src_charcode, int allowed, mapping_type_t type);
char *connector_getkeyword(connector_t *connector, QE *qe, int *len);
int connector_automatictype(const char *address, int len);
int connector_getaddrton(connector_t *connector, QE *qe, int sourcedest, int inout,
                         const char *address);
int connector_getaddrnpi(connector_t *connector, QE *qe, int sourcedest, int inout,
                         const char *address);
/* For a decoded record, sourcedest is 0 for the source and 1 for the destination, with inout 0.
   When the connector forces the incoming source address, the value passed for the source is -1,
   since the sender's own type belongs to the address that was replaced: a record with source type
   5 then gives -1, while its destination type is passed unchanged. */
void connector_setaddrton(connector_t *connector, QE *qe, int sourcedest, int inout, int value);
/* Takes the same sourcedest and inout values as connector_setaddrton, and intake likewise passes
   -1 for a forced source. */
void connector_setaddrnpi(connector_t *connector, QE *qe, int sourcedest, int inout, int value);
const char *cc_get_inbound_vp(connectorchild_t *cc, int message_vp, int *vp);
/* A negative validity in a record arrives here as CONNECTOR_UNSET, while 0 is passed on as a given
   value. The entry may already hold the connector's default_vp from connector_createqe. What it
   holds afterwards matters: connector_handle_received refuses a validity of 0 or less with code
   19, unless noexpire is set or the session is proxied. */
void connector_checkvp(connectorchild_t *cc, QE *qe, int foundvp);
int connector_get_vp(connector_t *connector, QE *qe);
int connector_getdlrvalue(connectorchild_t *cc, QE *qe, int *forced);
int qe_unpack(connectorthread_t *ct, QE *qe, message_t *message, int *status);
int connector_proxied_error(connectorchild_t *cc, int code, int defvalue, vbuf_t *errmess);

#ifdef __cplusplus
}
#endif

#endif
