// What the files of the section reader share: the state of reading one section, the row of
// the keyword table, the protocol masks and direction bits of the key tables, and the row
// functions that connector-config-settings.cpp supplies to the one table in
// connector-config.cpp. Only the section reader includes this.
#ifndef KUV_CONNECTORS_CONNECTOR_CONFIG_ROWS_H
#define KUV_CONNECTORS_CONNECTOR_CONFIG_ROWS_H

#include <stddef.h>

#include <string>

#include "connectors/connector-config.h"
#include "connectors/connector-logline.h"
#include "connectors/connector.h"
#include "foundation/dynconf3.h"
#include "foundation/log.h"
#include "foundation/memory.h"

namespace connector_config {

inline const char *const FN = "connector_createone";

/* Protocol masks of the key tables. */
constexpr int P(protocol_t p) {
    return 1 << (int)p;
}
constexpr int M_CIMD2 = P(PROTOCOL_CIMD2), M_UCP = P(PROTOCOL_UCP), M_SMPP = P(PROTOCOL_SMPP),
              M_OIS = P(PROTOCOL_OIS), M_HTTP = P(PROTOCOL_HTTP), M_SMTP = P(PROTOCOL_SMTP),
              M_GSM = P(PROTOCOL_GSM), M_YOQ = P(PROTOCOL_YOQ), M_DLL = P(PROTOCOL_DLL),
              M_QRP = P(PROTOCOL_QRP), M_MM1 = P(PROTOCOL_MM1), M_MM7 = P(PROTOCOL_MM7),
              M_EAIF = P(PROTOCOL_EAIF), M_PAP = P(PROTOCOL_PAP), M_CMGPAP = P(PROTOCOL_CMGPAP);
constexpr int M_WINDOWED = M_CIMD2 | M_UCP | M_SMPP | M_OIS;
/* Web and MMS connectors: HTTP authentication, URLs. */
constexpr int M_WEB = M_HTTP | M_DLL | M_MM1 | M_EAIF | M_MM7 | M_PAP | M_CMGPAP;

/* Direction bits of connector_valid_option. */
constexpr int OUT_ONLY = 1, IN_ONLY = 2;

inline bool has_protocol(int mask, const connector_t *c) {
    return (mask & (1 << (int)c->protocol)) != 0;
}
inline bool is_incoming(const connector_t *c) {
    return c->type == CONNECTOR_TYPE_INCOMING;
}
inline bool is_outgoing(const connector_t *c) {
    return c->type == CONNECTOR_TYPE_OUTGOING;
}
inline const char *keyname(conf_name_t key) {
    const char *n = dynconf3_get_keyname(key);
    return n ? n : "";
}
inline void replace_text(char **field, const char *text) {
    zot_free(*field);
    *field = text ? xstrdup(text) : nullptr;
}

/* The state of reading one section. */
struct reader_t {
    creation_t *ctx;
    conf_section_t *section;
    connector_t *c;
    const char *name;
    int isnew;
    int tls_wanted;
    /* What the authentication checks at the end of the section look at. */
    int have_authusername, have_authpassword;
    /* The rejection of verify mode for a condition the tables mark as fatal there. */
    int fatal() const { return ctx->test ? -1 : 0; }
};

struct keyword_row_t;
typedef int (*keyword_fn)(reader_t *r, const keyword_row_t *row);

/* One row of the keyword table: the keyword (CONF_NO_NAME for a step that reads none), the
 * function that reads it, and what the function needs of the row. */
struct keyword_row_t {
    conf_name_t key;
    keyword_fn read;
    int direction;
    int mask;
    int word;  /* flag rows: 0, 1 or 2; option rows: the option key */
    int bit;   /* flag rows: the bit */
    size_t at; /* number and text rows: offset of the member in connector_t */
};

inline int *word_of(connector_t *c, int word) {
    return word == 0 ? &c->flags : word == 1 ? &c->flags2 : &c->flags3;
}
inline int *int_at(connector_t *c, size_t at) {
    return (int *)((char *)c + at);
}
inline char **text_at(connector_t *c, size_t at) {
    return (char **)((char *)c + at);
}

/* Generic rows of the settings file: a text member, a default or forced option (text or
 * number), one slot of addressinfo. */
int row_text(reader_t *r, const keyword_row_t *row);
int row_option(reader_t *r, const keyword_row_t *row);
int row_option_int(reader_t *r, const keyword_row_t *row);
int row_foption(reader_t *r, const keyword_row_t *row);
int row_foption_int(reader_t *r, const keyword_row_t *row);
int row_address_info(reader_t *r, const keyword_row_t *row);

/* Endpoint, security and session (connector-config-settings.cpp). */
int row_force_vp(reader_t *r, const keyword_row_t *row);
int row_prompt(reader_t *r, const keyword_row_t *row);
int row_charcode(reader_t *r, const keyword_row_t *row);
int row_proxy(reader_t *r, const keyword_row_t *row);
int row_interfaceversion(reader_t *r, const keyword_row_t *row);
int row_hexid(reader_t *r, const keyword_row_t *row);
int row_modem(reader_t *r, const keyword_row_t *row);
int row_initstring(reader_t *r, const keyword_row_t *row);
int row_userdb(reader_t *r, const keyword_row_t *row);
int row_access(reader_t *r, const keyword_row_t *row);
int row_quotedsubject(reader_t *r, const keyword_row_t *row);
int row_msgdelay(reader_t *r, const keyword_row_t *row);
int row_throughput(reader_t *r, const keyword_row_t *row);
int row_throughput_out(reader_t *r, const keyword_row_t *row);
int row_mapping(reader_t *r, const keyword_row_t *row);
int row_xauth_user(reader_t *r, const keyword_row_t *row);
int row_xauth(reader_t *r, const keyword_row_t *row);
int row_auth_checks(reader_t *r, const keyword_row_t *row);
int row_error_limit(reader_t *r, const keyword_row_t *row);
int row_modem_bps(reader_t *r, const keyword_row_t *row);
int row_smpptz(reader_t *r, const keyword_row_t *row);
int row_tcpsourceip(reader_t *r, const keyword_row_t *row);
int row_simulate(reader_t *r, const keyword_row_t *row);
int row_quotedreply_separator(reader_t *r, const keyword_row_t *row);
int row_obsolete_window(reader_t *r, const keyword_row_t *row);
int row_windowsize(reader_t *r, const keyword_row_t *row);
int row_opsmaxexpired(reader_t *r, const keyword_row_t *row);
int row_longmessage(reader_t *r, const keyword_row_t *row);
int row_maxmessagelength(reader_t *r, const keyword_row_t *row);
int row_longmode(reader_t *r, const keyword_row_t *row);
int row_mode(reader_t *r, const keyword_row_t *row);
int row_idletimeout(reader_t *r, const keyword_row_t *row);
int row_first_trn(reader_t *r, const keyword_row_t *row);

/* Message content, coding, validity and reports. */
int row_default_charcodes(reader_t *r, const keyword_row_t *row);
int row_default_msgtype(reader_t *r, const keyword_row_t *row);
int row_regexp_list(reader_t *r, const keyword_row_t *row);
int row_autowappush(reader_t *r, const keyword_row_t *row);
int row_dlr_text_format(reader_t *r, const keyword_row_t *row);
int row_messages_per_request(reader_t *r, const keyword_row_t *row);
int row_charcode_convert_log(reader_t *r, const keyword_row_t *row);

/* Addresses, access and routing. */
int row_replaceprefix(reader_t *r, const keyword_row_t *row);
int row_valid_destaddr(reader_t *r, const keyword_row_t *row);
int row_masquerade(reader_t *r, const keyword_row_t *row);
int row_satpool_create(reader_t *r, const keyword_row_t *row);
int row_satpool_lookup(reader_t *r, const keyword_row_t *row);
int row_failover_all(reader_t *r, const keyword_row_t *row);
int row_routing_file(reader_t *r, const keyword_row_t *row);
int row_tonnpi_default(reader_t *r, const keyword_row_t *row);
int row_flood(reader_t *r, const keyword_row_t *row);
/* BLACKLIST or WHITELIST: the file name, and the list loaded from it. */
int row_acl(reader_t *r, const keyword_row_t *row);
int row_names(reader_t *r, const keyword_row_t *row);
/* CHARGES: the price list of that name from the condition-list registry. */
int row_charges(reader_t *r, const keyword_row_t *row);

/* Protocol-specific. */
int row_localdomains(reader_t *r, const keyword_row_t *row);
int row_localips(reader_t *r, const keyword_row_t *row);
int row_domain_check(reader_t *r, const keyword_row_t *row);
int row_ussd_service_op(reader_t *r, const keyword_row_t *row);
int row_errorcode_map(reader_t *r, const keyword_row_t *row);
int row_driver_map(reader_t *r, const keyword_row_t *row);
int row_sca_number(reader_t *r, const keyword_row_t *row);
int row_billing_prefix(reader_t *r, const keyword_row_t *row);

}  // namespace connector_config

#endif
