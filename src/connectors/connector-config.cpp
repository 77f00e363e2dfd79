// Reading of CONNECTOR sections into connectors: the reading functions with their direction
// and protocol rule, the protocol and direction defaults, and the one keyword table whose
// order is the order every section is read in. A refresh reads each section again into the
// connector of the same name, so every keyword starts from the defaults set here.
#include <errno.h>
#include <limits.h>
#include <netdb.h>
#include <stdarg.h>
#include <stdio.h>
#include <sys/socket.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <string>

#include "connectors/connector-config.h"
#include "connectors/connector-convert.h"
#include "connectors/connector-parse.h"
#include "connectors/connector-route.h"
#include "connectors/connector.h"
#include "connectors/connector-config-rows.h"
#include "connectors/connectorstate.h"
#include "foundation/conftable.h"
#include "foundation/dynconf3.h"
#include "foundation/list.h"
#include "foundation/log.h"
#include "foundation/logfile.h"
#include "foundation/memory.h"
#include "foundation/pbuf.h"
#include "foundation/tcp.h"
#include "foundation/url.h"
#include "foundation/vbuf.h"
#include "messages/keyword.h"
#include "messages/option.h"
#include "services/access.h"
#include "services/acl.h"
#include "services/flood.h"
#include "smsc/cimd2.h"
#include "smsc/ois.h"
#include "smsc/smpp.h"
#include "smsc/ucp.h"
#include "stores/tcdb.h"
#include "webmail/webmail.h"

using namespace connector_config;

namespace {

/* What the last refresh has to tell whoever asked for it (connector_refresh_note). */
std::mutex notes_mutex;
// Text collected for the asker of a refresh. connector_refresh_note and
// connector_refresh_notes_add append to it, connector_refresh_notes_take hands it out and empties
// it. It is touched under notes_mutex, which also guards created_protocols below.
std::string notes;
/* The PROTOCOL text each connector was created with: a refresh compares the section's with it,
 * since the protocol, its variant and its TLS together are what the text names. */
std::map<std::string, std::string> created_protocols;

/* The protocols whose incoming connectors listen on a TCP endpoint of their ADDRESS. */
bool listens_on_address(protocol_t p) {
    // Answers for two callers: reread_listener_address, which may move a listener only for such a
    // protocol, and precheck_section, which tries to bind only for such a protocol. A new protocol
    // counts as listening on TCP unless it is excluded here.
    return p != PROTOCOL_YOQ && p != PROTOCOL_GSM && p != PROTOCOL_DLL && p != PROTOCOL_ROUTE;
}

/* The protocols of a mask, as the refusal of a keyword names them. */
std::string add_proto(int mask) {
    // The order of this table is the order of the names in the message, whatever the order of the
    // bits in the mask. M_UCP | M_SMPP therefore gives "SMPP and UCP".
    static const struct {
        protocol_t p;
        const char *name;
    } order[] = {{PROTOCOL_CIMD2, "CIMD2"}, {PROTOCOL_DLL, "DLL"},   {PROTOCOL_YOQ, "YOQ"},
                 {PROTOCOL_GSM, "GSM"},     {PROTOCOL_HTTP, "HTTP"}, {PROTOCOL_MM7, "MM7"},
                 {PROTOCOL_SMPP, "SMPP"},   {PROTOCOL_SMTP, "SMTP"}, {PROTOCOL_UCP, "UCP"}};
    std::string out;
    for (const auto &o : order) {
        if (!(mask & P(o.p))) continue;
        // The joining word goes in before a name only once something has been written, so a mask
        // with one protocol yields the bare name and an empty mask an empty string.
        if (!out.empty()) out += " and ";
        out += o.name;
    }
    return out;
}

/* Generic rows ------------------------------------------------------------------------- */

int row_flag(reader_t *r, const keyword_row_t *row) {
    // A row with a direction or protocol limit goes through connector_set_flag2, which touches the
    // word only when the keyword is present and allowed. A row without limits goes through
    // connector_set_flag, which uses the present bit as the default. Either way an absent keyword
    // leaves the bit as the defaults set it.
    if (row->direction || row->mask)
        connector_set_flag2(r->section, r->ctx, row->key, row->direction, row->mask,
                            word_of(r->c, row->word), row->bit);
    else
        connector_set_flag(r->section, row->key, word_of(r->c, row->word), row->bit);
    return 0;
}

// Reads a number into the int that lies row->at bytes into the connector, as the INT macro
// computed it with offsetof. A member named in an INT row must therefore really be an int. As with
// row_flag, the limits of the row decide which reading function runs, and an absent keyword keeps
// the default.
int row_int(reader_t *r, const keyword_row_t *row) {
    if (row->direction || row->mask)
        connector_set_int2(r->section, r->ctx, row->key, row->direction, row->mask,
                           int_at(r->c, row->at));
    else
        connector_update_if_set(r->section, row->key, int_at(r->c, row->at));
    return 0;
}

/* Identity, instances, logging ----------------------------------------------------------- */

int row_loglevel(reader_t *r, const keyword_row_t *row) {
    // LOGLEVEL and DLR_LOGLEVEL share this function and are told apart by row->key. A section
    // without the keyword takes the process-wide level, cc_loglevel or dlr_loglevel, so a refresh
    // also picks up a changed general level.
    int level = (int)dynconf3_section_get_long_value(
        r->section, row->key, row->key == CONF_CONNECTOR_LOGLEVEL ? cc_loglevel : dlr_loglevel);
    // Stored whole for the log tests, which read the levels without the lock.
    mutex_lock(r->c->log_lock);
    if (row->key == CONF_CONNECTOR_LOGLEVEL)
        __atomic_store_n(&r->c->loglevel, level, __ATOMIC_RELAXED);
    else
        __atomic_store_n(&r->c->dlr_loglevel, level, __ATOMIC_RELAXED);
    mutex_unlock(r->c->log_lock);
    return 0;
}

// Without the keyword nothing is touched, so parameters from an earlier reading stay. The
// structure is allocated once, zeroed, and then reused by later readings, which parse into the
// same memory.
int row_rotatelogs(reader_t *r, const keyword_row_t *row) {
    if (!connector_set_vbuf(r->section, row->key, &r->ctx->vbuf)) return 0;
    if (!r->c->rotate_params)
        r->c->rotate_params = (rotate_params_t *)zot_calloc(1, sizeof(rotate_params_t));
    if (log_parse_rotate_values("ROTATELOGS", vbuf_tostring(r->ctx->vbuf), r->c->rotate_params) !=
        0) {
        CONNFILELOG(r->c, XLOG_ERROR, "%s: connector %s ROTATELOGS invalid syntax `%s'\n", FN,
                    r->name, vbuf_tostring(r->ctx->vbuf));
        // Bad syntax fails the section only when the configuration is being tested. In a real load
        // it is logged and the connector is still set up.
        if (r->ctx->test) return -1;
    }
    return 0;
}

// The section's value wins over the general CONNECTORLOGDB, which in turn defaults to 0. The
// result is all events or none; a selection of events comes from LOGDB_EVENTS, which has a later
// row and replaces this mask.
int row_connectorlogdb(reader_t *r, const keyword_row_t *row) {
    long general = dynconf3_get_long_value(r->ctx->dc3, CONF_CONNECTORLOGDB, 0);
    long on = dynconf3_section_get_long_value(r->section, row->key, general);
    r->c->logdb_mask = on > 0 ? CONNECTOR_LOGDB_ALL : 0;
    return 0;
}

// Runs after row_connectorlogdb and overwrites its mask, so a valid event list switches the
// logging on even where CONNECTORLOGDB is 0. The general list in ctx->logdb_events counts only if
// the section has no LOGDB_EVENTS at all.
int row_logdb_events(reader_t *r, const keyword_row_t *row) {
    int found = 0;
    dynconf3_section_get_string_value_or_empty(r->section, row->key, &r->ctx->vbuf, &found);
    const vbuf_t *text = found ? r->ctx->vbuf : r->ctx->logdb_events;
    // An empty text leaves the mask from CONNECTORLOGDB alone. Since a keyword that is present but
    // empty also counts as found, a section can use it to keep the general event list from
    // applying.
    if (vbuf_length(text) == 0) return 0;
    unsigned mask = connector_parse_logdb_events(vbuf_tostring(text));
    if (mask) {
        r->c->logdb_mask = mask;
        CONNFILELOG(r->c, XLOG_DEBUG, "%s: connector %s uses LOGDB_EVENTS mask 0x%08x\n", FN,
                    r->name, mask);
        return 0;
    }
    // A mask of 0 means that no event was recognised. The connector then logs all events rather
    // than none, and a test of the configuration fails on it.
    CONNFILELOG(r->c, XLOG_ERROR, "%s: connector %s has unknown LOGDB_EVENTS %s, default to ALL\n",
                FN, r->name, vbuf_tostring(text));
    r->c->logdb_mask = CONNECTOR_LOGDB_ALL;
    return r->ctx->test ? -1 : 0;
}

// Both branches write the bit, so the general value decides for a section without the keyword, and
// a section value of 0 turns the flag off even where the general one is on.
int row_log_names(reader_t *r, const keyword_row_t *row) {
    long general = dynconf3_get_long_value(r->ctx->dc3, CONF_CONNECTORLOG_NAMES, 0);
    long on = dynconf3_section_get_long_value(r->section, row->key, general);
    if (on > 0)
        r->c->flags3 |= CONNECTOR_FLAG3_LOG_NAMES;
    else
        r->c->flags3 &= ~CONNECTOR_FLAG3_LOG_NAMES;
    return 0;
}

// Read before TYPE, ADDRESS and PERSISTENT_INSTANCES because they depend on it: row_type tolerates
// a missing TYPE only with no instances, reread_listener_address opens a listener only for a
// connector with instances, and row_persistent_instances takes this number as its default.
int row_instances(reader_t *r, const keyword_row_t *row) {
    r->c->instances = (int)dynconf3_section_get_long_value(r->section, row->key, 0);
    return 0;
}

// One accepted PROTOCOL text and what it stands for. Several texts may share a protocol and differ
// in the variant or in tls, which makes row_protocol ask for a TLS context. A null setup means
// that no driver functions are installed from here.
struct protocol_row_t {
    const char *value;
    protocol_t protocol;
    subprotocol_t subprotocol;
    void (*setup)(connector_t *);
    int tls;
};

// Texts are compared exactly, including case, by row_protocol when a connector is created and by
// precheck_section before a configuration is taken. A text added here is thereby known to both; a
// text missing here makes the section fail in both.
const protocol_row_t protocol_rows[] = {
    {"YOQ", PROTOCOL_YOQ, SUBPROTOCOL_DEFAULT, yoq_func_setup, 0},
    {"QRP", PROTOCOL_QRP, SUBPROTOCOL_DEFAULT, nullptr, 0},
    {"HTTP", PROTOCOL_HTTP, SUBPROTOCOL_DEFAULT, http_func_setup, 0},
    {"HTTPS", PROTOCOL_HTTP, SUBPROTOCOL_DEFAULT, http_func_setup, 1},
    {"HTTP-MOBILEWAY", PROTOCOL_HTTP, SUBPROTOCOL_MOBILEWAY, http_func_setup, 0},
    {"HTTP-SWAPCOM", PROTOCOL_HTTP, SUBPROTOCOL_SWAPCOM, http_func_setup, 0},
    {"HTTP-DYNAMIC", PROTOCOL_HTTP, SUBPROTOCOL_DYNAMIC, http_func_setup, 0},
    {"HTTP-SYNIVERSEHLR", PROTOCOL_HTTP, SUBPROTOCOL_SYNIVERSE_HLR, http_func_setup, 0},
    {"HTTP-TYNTECHLR", PROTOCOL_HTTP, SUBPROTOCOL_TYNTEC_HLR, http_func_setup, 0},
    {"HTTP-JSON", PROTOCOL_HTTP, SUBPROTOCOL_JSON, http_func_setup, 0},
    {"SMTP", PROTOCOL_SMTP, SUBPROTOCOL_DEFAULT, smtp_func_setup, 0},
    {"SMTPS", PROTOCOL_SMTP, SUBPROTOCOL_DEFAULT, smtp_func_setup, 1},
    {"CIMD2", PROTOCOL_CIMD2, SUBPROTOCOL_DEFAULT, cimd2_func_setup, 0},
    {"CIMD2S", PROTOCOL_CIMD2, SUBPROTOCOL_DEFAULT, cimd2_func_setup, 1},
    {"SMSCI", PROTOCOL_CIMD2, SUBPROTOCOL_SMSCI, cimd2_func_setup, 0},
    {"SMSCIS", PROTOCOL_CIMD2, SUBPROTOCOL_SMSCI, cimd2_func_setup, 1},
    {"SMPP", PROTOCOL_SMPP, SUBPROTOCOL_DEFAULT, smpp_func_setup, 0},
    {"SMPPS", PROTOCOL_SMPP, SUBPROTOCOL_DEFAULT, smpp_func_setup, 1},
    {"UCP", PROTOCOL_UCP, SUBPROTOCOL_DEFAULT, ucp_func_setup, 0},
    {"UCPS", PROTOCOL_UCP, SUBPROTOCOL_DEFAULT, ucp_func_setup, 1},
    {"OIS", PROTOCOL_OIS, SUBPROTOCOL_DEFAULT, ois_func_setup, 0},
    {"GSM", PROTOCOL_GSM, SUBPROTOCOL_DEFAULT, gsm_func_setup, 0},
    {"MM1", PROTOCOL_MM1, SUBPROTOCOL_DEFAULT, nullptr, 0},
    {"EAIF", PROTOCOL_EAIF, SUBPROTOCOL_DEFAULT, nullptr, 0},
    {"MM7", PROTOCOL_MM7, SUBPROTOCOL_DEFAULT, nullptr, 0},
    {"MM7-TMOBILE", PROTOCOL_MM7, SUBPROTOCOL_TMOBILE, nullptr, 0},
    {"PAP", PROTOCOL_PAP, SUBPROTOCOL_DEFAULT, nullptr, 0},
    {"PAP-PPG", PROTOCOL_PAP, SUBPROTOCOL_PPG, nullptr, 0},
    {"CMGPAP", PROTOCOL_CMGPAP, SUBPROTOCOL_DEFAULT, nullptr, 0},
    {"DLL", PROTOCOL_DLL, SUBPROTOCOL_DEFAULT, dll_func_setup, 0},
    {"ROUTE", PROTOCOL_ROUTE, SUBPROTOCOL_DEFAULT, nullptr, 0},
};

// Sets protocol, variant and driver functions for a new connector, and only compares the text for
// one that is already running. It must come before TYPE and before any row with a protocol mask,
// because those look at c->protocol.
int row_protocol(reader_t *r, const keyword_row_t *row) {
    connector_t *c = r->c;
    int found = 0;
    dynconf3_section_get_string_value_or_empty(r->section, row->key, &r->ctx->vbuf, &found);
    const char *value = vbuf_tostring(r->ctx->vbuf);
    if (!r->isnew) {
        /* PROTOCOL never changes at a refresh; only HTTPS may switch TLS on. Any other new
         * value waits for a restart, and the operator is told so. */
        if (found && c->protocol == PROTOCOL_HTTP && strcmp(value, "HTTPS") == 0) r->tls_wanted = 1;
        // The creation text is copied out inside the inner block so that the mutex is released
        // before connector_refresh_note runs. That function takes the same mutex, which is not
        // recursive, so calling it with the lock held would hang the refresh.
        std::string was;
        {
            std::lock_guard<std::mutex> lk(notes_mutex);
            std::string &created = created_protocols[r->name];
            // HTTP to HTTPS is the one change a refresh carries out, so the remembered text moves
            // along and no restart notice follows. Later refreshes compare with HTTPS: going back
            // to HTTP then yields the notice that HTTPS stays until a restart.
            if (created == "HTTP" && found && strcmp(value, "HTTPS") == 0) created = value;
            was = created;
        }
        // An empty creation text means that nothing was recorded for this name, so there is
        // nothing to compare with. A configuration test adds no notice either, since notices
        // describe what a real refresh did.
        if (found && !r->ctx->test && !was.empty() && was != value)
            connector_refresh_note(XLOG_WARNING,
                                   "Connector `%s' keeps PROTOCOL %s until a restart: the new "
                                   "PROTOCOL %s takes effect only then\n",
                                   r->name, was.c_str(), value);
        return 0;
    }
    if (!found) {
        CONNFILELOG(c, XLOG_ERROR, "%s: PROTOCOL is missing, connectorname %s, exiting\n", FN,
                    r->name);
        return -1;
    }
    // Checked ahead of the table so that the operator reads what to use instead, not merely that
    // the protocol is invalid.
    if (strcmp(value, "HTTP-WS") == 0) {
        CONNFILELOG(
            c, XLOG_ERROR,
            "%s: Connector %s uses protocol HTTP-WS, which is no longer supported. Consider "
            "using PROTOCOL=DLL instead.\n",
            FN, r->name);
        return -1;
    }
    for (const auto &p : protocol_rows) {
        if (strcmp(value, p.value) != 0) continue;
        c->protocol = p.protocol;
        c->subprotocol = p.subprotocol;
        // tls_wanted is only raised here. The context itself is built by row_ssl_setup, after
        // ADDRESS, TLS and SSL have been read.
        if (p.tls) r->tls_wanted = 1;
        if (p.setup) p.setup(c);
        if (p.protocol == PROTOCOL_MM7)
            replace_text(&c->interfaceversion_str,
                         p.subprotocol == SUBPROTOCOL_TMOBILE ? "REL-5-MM7-1-3" : "REL-5-MM7-1-2");
        // A ROUTE connector needs no TYPE keyword: its direction is fixed here, and row_type
        // returns at once for this protocol.
        if (p.protocol == PROTOCOL_ROUTE) c->type = CONNECTOR_TYPE_OUTGOING;
        // The text is remembered as written, for example "SMPPS" and not just SMPP, so that a
        // later refresh also notices a change of variant or TLS. The entry is replaced if a
        // connector of the same name is created again.
        std::lock_guard<std::mutex> lk(notes_mutex);
        created_protocols[r->name] = value;
        return 0;
    }
    CONNFILELOG(c, XLOG_ERROR, "%s: Invalid protocol %s, connectorname %s, exiting\n", FN, value,
                r->name);
    return -1;
}

// Sets the direction, on which the rows after it depend: the protocol defaults, the address
// handling and the IN_ONLY and OUT_ONLY limits. It has to stay ahead of them in the table.
int row_type(reader_t *r, const keyword_row_t *row) {
    connector_t *c = r->c;
    if (c->protocol == PROTOCOL_ROUTE) return 0;
    int found = 0;
    dynconf3_section_get_string_value_or_empty(r->section, row->key, &r->ctx->vbuf, &found);
    const char *value = vbuf_tostring(r->ctx->vbuf);
    if (!r->isnew) {
        /* TYPE never changes at a refresh either. */
        const char *was = is_incoming(c) ? "INCOMING" : is_outgoing(c) ? "OUTGOING" : nullptr;
        // A running connector with neither direction has no old TYPE to name, so a null was keeps
        // the notice away. The type itself is left as it is in each case.
        if (found && was && !r->ctx->test && strcmp(value, was) != 0)
            connector_refresh_note(XLOG_WARNING,
                                   "Connector `%s' keeps TYPE %s until a restart: the new TYPE %s "
                                   "takes effect only then\n",
                                   r->name, was, value);
        return 0;
    }
    if (!found) {
        // A section without TYPE is an error only if it wants instances. With INSTANCES=0 the
        // connector is kept with type 0, neither incoming nor outgoing, and reading goes on.
        if (c->instances > 0) {
            CONNFILELOG(c, XLOG_ERROR, "%s: TYPE is missing, connectorname %s, exiting\n", FN,
                        r->name);
            return -1;
        }
        c->type = 0;
        return 0;
    }
    if (strcmp(value, "INCOMING") == 0) {
        c->type = CONNECTOR_TYPE_INCOMING;
    } else if (strcmp(value, "OUTGOING") == 0) {
        c->type = CONNECTOR_TYPE_OUTGOING;
    } else {
        CONNFILELOG(c, XLOG_ERROR, "%s: unknown TYPE %s, connectorname %s, exiting\n", FN, value,
                    r->name);
        return -1;
    }
    return 0;
}

/* The defaults of the protocol and the direction, applied right after TYPE. */
int row_protocol_defaults(reader_t *r, const keyword_row_t *) {
    // Works in layers, where a later block may overwrite an earlier one: encodings first, then
    // direction, then address defaults, then protocol specials. All of it must run after PROTOCOL
    // and TYPE and before the remaining keywords, which then override these values for the
    // section.
    connector_t *c = r->c;
    const char *pname = connector_getprotocolstr(c->protocol);

    switch (c->protocol) {
        case PROTOCOL_HTTP:
            c->supported_output_encodings = c->subprotocol == SUBPROTOCOL_JSON ? 64 | 256 : 8 | 32;
            break;
        case PROTOCOL_SMTP:
        case PROTOCOL_DLL:
            c->supported_output_encodings = 8 | 32;
            break;
        case PROTOCOL_UCP:
            // The driver's notification templates and code maps, before its map keywords.
            ucp_load_maps(c, vbuf_tostring(r->ctx->ucp_merr_to_mers_map));
            c->supported_output_encodings = 1 | 16;
            break;
        case PROTOCOL_OIS:
            c->supported_output_encodings = 1 | 16;
            break;
        case PROTOCOL_CIMD2:
        case PROTOCOL_SMPP:
            c->supported_output_encodings = 1 | 16 | 32;
            break;
        case PROTOCOL_GSM:
            c->supported_output_encodings = 2 | 16;
            break;
        case PROTOCOL_MM1:
        case PROTOCOL_EAIF:
        case PROTOCOL_MM7:
        case PROTOCOL_PAP:
        case PROTOCOL_CMGPAP:
            c->supported_output_encodings = 16 | 32;
            break;
        case PROTOCOL_ROUTE:
            break;
        default:
            c->supported_output_encodings = 8 | 16 | 32 | 256;
            break;
    }
    // Only the default for the two HLR variants. The NODLR row comes later and has no limits, so
    // NODLR=0 in the section clears the flag again.
    if (c->protocol == PROTOCOL_HTTP &&
        (c->subprotocol == SUBPROTOCOL_SYNIVERSE_HLR || c->subprotocol == SUBPROTOCOL_TYNTEC_HLR))
        c->flags |= CONNECTOR_FLAG_NODLR;

    if (is_outgoing(c)) {
        if (c->protocol == PROTOCOL_HTTP) c->smscop = 3;
        if (c->protocol == PROTOCOL_SMTP) {
            c->default_charcode_text_out = 3;
            c->flags2 |= CONNECTOR_FLAG2_CHARCODE_CONVERT;
        }
        if (c->protocol == PROTOCOL_CIMD2 && c->subprotocol == SUBPROTOCOL_SMSCI)
            replace_text(&c->waitfor, ">");
        // The refusals in these two branches return -1, which ends the reading of the section. For
        // a new connector that means it is freed and never registered.
        if (c->protocol == PROTOCOL_QRP) {
            CONNFILELOG(c, XLOG_ERROR, "%s: Protocol %s cannot be OUTGOING, connectorname %s\n", FN,
                        pname, r->name);
            return -1;
        }
    } else if (is_incoming(c)) {
        // General default for incoming connectors, in place of the 10 from set_reading_defaults.
        // The protocol switch further down may change it again, and the IDLETIMEOUT row has its
        // turn after that.
        c->idletimeout = 60;
        if (c->protocol == PROTOCOL_CIMD2 && c->subprotocol == SUBPROTOCOL_SMSCI)
            replace_text(&c->prompt, ">\n");
        if (c->protocol == PROTOCOL_GSM || c->protocol == PROTOCOL_YOQ ||
            c->protocol == PROTOCOL_FAX || c->protocol == PROTOCOL_DLL) {
            CONNFILELOG(c, XLOG_ERROR, "%s: Protocol %s cannot be INCOMING, connectorname %s\n", FN,
                        pname, r->name);
            return -1;
        }
    }
    CONNFILELOG(c, XLOG_DEBUG2, "%s: Configuring connector %s, %s, protocol %s\n", FN, r->name,
                is_incoming(c) ? "incoming" : "outgoing", pname);

    c->tonnpi_values[0] = 3;
    c->tonnpi_values[1] = 0;
    c->tonnpi_values[2] = 5;
    c->tonnpi_values[3] = 0;
    switch (c->protocol) {
        case PROTOCOL_UCP:
        case PROTOCOL_CIMD2:
        case PROTOCOL_SMPP:
        case PROTOCOL_OIS:
            c->default_charcode_text_in_soft = 1;
            c->default_charcode_text_out = 1;
            // Index 0 is the default kind, field runs over source and destination, and the last 1
            // is the outgoing direction. The incoming slots keep the -1 from set_reading_defaults.
            for (int field = 0; field < 2; ++field) {
                c->addressinfo[0][field][1].ton = 0;
                c->addressinfo[0][field][1].npi = 0;
            }
            break;
        case PROTOCOL_GSM:
            c->addressinfo[0][1][1].ton = 0;
            c->addressinfo[0][1][1].npi = 0;
            c->flags3 &= ~CONNECTOR_FLAG3_GSMNOSCA_IN;
            break;
        default:
            break;
    }
    switch (c->protocol) {
        case PROTOCOL_QRP:
            c->flags |= CONNECTOR_FLAG_ALLOWROUTE;
            break;
        case PROTOCOL_HTTP:
            if (c->subprotocol == SUBPROTOCOL_MOBILEWAY) replace_text(&c->xauth, "basic");
            // Applies to both directions and comes after the incoming default, so the order
            // matters. An incoming HTTP connector goes from 10 to 60 and ends at 30; an outgoing
            // one goes from 10 straight to 30.
            c->idletimeout = 30;
            // The largest int here makes connector_createone cap the product of LONGMESSAGE and
            // MESSAGELENGTH, so outgoing HTTP ends with INT_MAX as its longest message unless the
            // keywords say otherwise.
            if (is_outgoing(c)) c->messagelength = INT_MAX;
            break;
        case PROTOCOL_CIMD2:
            c->flags2 |= CONNECTOR_FLAG2_RELATIVE_VP;
            break;
        case PROTOCOL_SMPP:
            c->interfaceversion = 34;
            // Overwrites the zeros that the switch above gave the outgoing destination. For SMPP
            // the defaults are therefore 0/0 for the source address and 1/1 for the destination.
            c->addressinfo[0][1][1].ton = 1;
            c->addressinfo[0][1][1].npi = 1;
            c->flags2 |=
                CONNECTOR_FLAG2_ALLOW_CUSTOM_OPTIONS_IN | CONNECTOR_FLAG2_ALLOW_CUSTOM_OPTIONS_OUT;
            break;
        case PROTOCOL_YOQ:
            c->idletimeout = 30;
            c->flags2 |= CONNECTOR_FLAG2_ALLOW_CUSTOM_OPTIONS_OUT;
            break;
        case PROTOCOL_MM1:
        case PROTOCOL_EAIF:
        case PROTOCOL_MM7:
        case PROTOCOL_PAP:
        case PROTOCOL_CMGPAP:
            c->default_msgtype = 7;
            break;
        default:
            break;
    }
    // A value other than -1 tells connector_createone that the maximum is settled, so the product
    // of LONGMESSAGE and MESSAGELENGTH is not computed for SMTP.
    if (c->protocol == PROTOCOL_SMTP) c->maxmessagelength = 30000;
    /* PROTOCOL is read only for a new section; the schema release outlives the reading. */
    if (c->protocol == PROTOCOL_MM7 && !c->interfaceversion_str)
        replace_text(&c->interfaceversion_str,
                     c->subprotocol == SUBPROTOCOL_TMOBILE ? "REL-5-MM7-1-3" : "REL-5-MM7-1-2");
    return 0;
}

/* Endpoint and security ------------------------------------------------------------------ */

/* A running incoming connector whose ADDRESS changed: its listener moves to the new endpoint,
 * opened before the old one closes, so that an endpoint that cannot be had leaves the connector
 * listening where it did. */
int reread_listener_address(reader_t *r) {
    // Everything that can leave the connector where it is comes first: same address, test run,
    // protocol without a TCP listener, empty address, endpoint that cannot be opened. Only then
    // are the address and the listener replaced. All of these cases return 0, so the rest of the
    // section is still read.
    connector_t *c = r->c;
    int found = 0;
    dynconf3_section_get_string_value_or_empty(r->section, CONF_CONNECTOR_ADDRESS, &r->ctx->vbuf,
                                               &found);
    std::string want = found ? vbuf_notnull(r->ctx->vbuf) : "";
    std::string was = c->address ? c->address : "";
    // A test returns here before a socket is opened or a notice is written, so testing a
    // configuration does not disturb the running listener.
    if (want == was || r->ctx->test || !is_incoming(c)) return 0;
    if (!listens_on_address(c->protocol)) {
        connector_refresh_note(XLOG_WARNING,
                               "Connector `%s' keeps ADDRESS %s until a restart: the new ADDRESS "
                               "%s takes effect only then\n",
                               r->name, was.c_str(), want.c_str());
        return 0;
    }
    if (want.empty()) {
        connector_refresh_note(XLOG_ERROR,
                               "Connector `%s' has no ADDRESS: it keeps listening on %s\n", r->name,
                               was.c_str());
        return 0;
    }
    url_t *u = url_create(want.c_str());
    // An address without a port cannot be listened on and counts as unusable, even where no socket
    // is going to be opened now.
    bool usable = u && vbuf_length(&u->port) > 0;
    fdinfo_t fresh = {0, nullptr};
    // The new socket is opened now only if the connector is listening already and the section
    // still wants instances. INSTANCES has been read by this point, so this is the new number. In
    // other cases the address alone is exchanged and fresh stays empty.
    if (usable && c->instances > 0 && fdinfo_isopen(&c->fd)) {
        std::string host = vbuf_notnull(&u->host);
        // An empty host is passed as a null pointer rather than as an empty string. The old
        // listener is still open during this call, so a failure costs nothing but the notice
        // below.
        usable = tcp_make_listener(host.empty() ? nullptr : host.c_str(), vbuf_notnull(&u->port),
                                   &fresh) == 0;
    }
    url_free(u);
    if (!usable) {
        connector_refresh_note(XLOG_ERROR,
                               "Connector `%s' cannot listen on %s: it keeps listening on %s\n",
                               r->name, want.c_str(), was.c_str());
        return 0;
    }
    // The TLS context is not set up again (PROTOCOL is not read again): the new endpoint keeps
    // the old one's TLS.
    int ssl = c->full_url ? c->full_url->ssl : 0;
    // If the address cannot be taken over, the freshly opened listener is given back and the
    // section fails. c->fd has not been touched yet and still holds the old listener.
    if (connector_setaddress(r->section, r->ctx, &r->tls_wanted) != 0) {
        fdinfo_clear(&fresh);
        return -1;
    }
    if (c->full_url && ssl) c->full_url->ssl = ssl;
    /* The instances are paused by the refresh, none of them inside a wait on the listener. An
     * endpoint not open yet is opened with the instances (connector_register_incoming). */
    if (fdinfo_isopen(&fresh)) {
        // The connector gets the new descriptor before the old one is closed, so c->fd does not
        // refer to a closed listener in between.
        fdinfo_t old = c->fd;
        c->fd = fresh;
        fdinfo_clear(&old);
        connector_refresh_note(XLOG_INFO, "Connector `%s' listens on %s now instead of %s\n",
                               r->name, want.c_str(), was.c_str());
    } else {
        // No new socket was opened, either because none was open before or because the section now
        // has no instances. A listener that is still open on the old address is closed here, so
        // that it does not go on serving an endpoint the configuration no longer names.
        fdinfo_clear(&c->fd);
        connector_refresh_note(XLOG_INFO, "Connector `%s' has ADDRESS %s now instead of %s\n",
                               r->name, want.c_str(), was.c_str());
    }
    return 0;
}

// A running connector that is not outgoing goes through the careful move above. New connectors and
// outgoing ones simply take the address over, since they have no listener that could be lost.
int row_address(reader_t *r, const keyword_row_t *) {
    connector_t *c = r->c;
    if (!r->isnew && !is_outgoing(c)) return reread_listener_address(r);
    if (connector_setaddress(r->section, r->ctx, &r->tls_wanted) != 0) return -1;
    // Overrides the idle timeout from the protocol defaults. The IDLETIMEOUT row is read later, so
    // a value in the section still has the last word.
    if (c->protocol == PROTOCOL_SMTP && (c->flags & CONNECTOR_FLAG_MAILDOMAINS))
        c->idletimeout = 300;
    // A hint, not a refusal: the process may have been given the right to bind by other means.
    // Port texts that are not numbers become 0 through atoi and are passed over; 25 without root
    // gives the warning, 1024 does not.
    if (is_incoming(c) && c->full_url && geteuid() != 0) {
        int port = atoi(vbuf_notnull(&c->full_url->port));
        if (port > 0 && port < 1024)
            CONNFILELOG(c, XLOG_WARNING,
                        "%s: Only super-user can bind to ports < 1024, connector %s\n", FN,
                        r->name);
    }
    return 0;
}

// Accepts ALLOW or 1 and FORCE or 2, for SMTP connectors. Any other value, 0 included, ends the
// reading of the section with an error, so switching TLS off means leaving the keyword out. It
// must be read before SSL_KEYFILE, whose row acts on tls_wanted.
int row_tls(reader_t *r, const keyword_row_t *row) {
    if (!connector_set_vbuf2(r->section, r->ctx, row->key, 0, M_SMTP, &r->ctx->vbuf)) return 0;
    const char *value = vbuf_tostring(r->ctx->vbuf);
    int tls;
    if (strcmp(value, "ALLOW") == 0)
        tls = 1;
    else if (strcmp(value, "FORCE") == 0)
        tls = 2;
    else
        tls = atoi(value);
    if (tls != 1 && tls != 2) {
        CONNFILELOG(r->c, XLOG_ERROR, "%s: %s TLS type `%s' invalid\n", FN, r->name, value);
        return -1;
    }
    r->c->tls = tls;
    r->tls_wanted = 1;
    return 0;
}

// Can only add the wish for TLS. With PROTOCOL=HTTPS and SSL=0, tls_wanted stays 1, because the
// protocol row has already raised it.
int row_ssl(reader_t *r, const keyword_row_t *row) {
    if (dynconf3_section_get_long_value(r->section, row->key, 0) > 0) r->tls_wanted = 1;
    return 0;
}

/* SSL_KEYFILE starts the TLS set-up, which reads the other SSL_ keywords itself. */
int row_ssl_setup(reader_t *r, const keyword_row_t *) {
    connector_t *c = r->c;
    creation_t *ctx = r->ctx;
    int own_keyfile = 0;
    vbuf_t *keyfile = nullptr, *password = nullptr, *cafile = nullptr;
    dynconf3_section_get_string_value_or_empty(r->section, CONF_CONNECTOR_SSL_KEYFILE, &keyfile,
                                               &own_keyfile);
    // A key file in the section itself is enough to ask for TLS, without an S protocol, TLS or
    // SSL. The general key file is not: it merely fills in for a section that wants TLS on other
    // grounds.
    if (!r->tls_wanted && !own_keyfile) {
        vbuf_destroy(keyfile);
        return 0;
    }
    if (!own_keyfile && vbuf_length(ctx->ssl_keyfile) > 0) keyfile = vbuf_dup(ctx->ssl_keyfile);
    int own_password = 0;
    dynconf3_section_get_string_value_or_empty(r->section, CONF_CONNECTOR_SSL_PASSWORD, &password,
                                               &own_password);
    // The general pass phrase stands in only if the section does not mention SSL_PASSWORD. An
    // empty SSL_PASSWORD in the section counts as its own value and keeps the general one out.
    if (!own_password && vbuf_length(ctx->ssl_password) > 0) {
        vbuf_destroy(password);
        password = vbuf_dup(ctx->ssl_password);
    }
    dynconf3_section_get_string_value(r->section, CONF_CONNECTOR_SSL_CAFILE, &cafile);

    /* The pass phrase of the key never goes into a log. */
    CONNFILELOG(c, XLOG_DEBUG2, "%s: using keyfile `%s' and password `%s'\n", FN,
                vbuf_notnull(keyfile), vbuf_length(password) > 0 ? "***" : "");

    int rc = 0;
    // A server has to present a certificate, so an incoming connector fails without a key file. An
    // outgoing connector may go on without one and connect as a plain TLS client.
    if (vbuf_length(keyfile) == 0 && is_incoming(c)) {
        CONNFILELOG(c, XLOG_ERROR,
                    "%s: %s Can't use SSL or TLS on an incoming connector without SSL_KEYFILE\n",
                    FN, r->name);
        rc = -1;
    } else {
        int min_proto =
            (int)dynconf3_section_get_long_value(r->section, CONF_CONNECTOR_SSL_MIN_PROTO, 0);
        // 0 means not set, so the section falls back to the general SSL_MIN_PROTO. If that is
        // absent too, 0 is passed on to ssl_init.
        if (min_proto == 0)
            min_proto = (int)dynconf3_get_long_value(ctx->dc3, CONF_SSL_MIN_PROTO, 0);
        // The connector owns its context, and each set-up replaces the former one. When ssl_init
        // fails, c->sslinfo is left null and the section is refused.
        sslinfo_free(c->sslinfo);
        c->sslinfo = ssl_init(vbuf_nonempty_string(keyfile), vbuf_nonempty_string(password),
                              vbuf_nonempty_string(cafile), min_proto);
        if (!c->sslinfo) {
            CONNFILELOG(c, XLOG_ERROR, "%s: SSL configuration was not ok, skipping %s\n", FN,
                        r->name);
            rc = -1;
        } else if (c->full_url) {
            // Marks the parsed address as a TLS endpoint. full_url comes from the ADDRESS row,
            // which is why ADDRESS must be read before this set-up; a connector without an address
            // has nothing to mark.
            c->full_url->ssl = 1;
        }
    }
    vbuf_destroy(keyfile);
    vbuf_destroy(password);
    vbuf_destroy(cafile);
    return rc;
}

int row_tcpsourceport(reader_t *r, const keyword_row_t *row) {
    if (r->c->protocol == PROTOCOL_YOQ) return 0;
    int found = 0;
    long port = dynconf3_section_get_long_value_or_empty(r->section, row->key, 0, &found);
    // Absence is tested before connector_valid_option, since that function logs an error and fails
    // a test. Asked the other way round, every incoming connector would be reported for a keyword
    // it does not have.
    if (!found || !connector_valid_option(r->ctx, row->key, OUT_ONLY, 0)) return 0;
    qrp_option_replaceint(r->c->oh_default, QRP_KEY_TCPSOURCEPORT, (int32_t)port);
    return 0;
}

int row_messagelength(reader_t *r, const keyword_row_t *row) {
    connector_update_if_set(r->section, row->key, &r->c->messagelength);
    return 0;
}

int row_route(reader_t *r, const keyword_row_t *row) {
    /* The default option set answers ROUTE from this member. */
    connector_set_string(r->section, r->ctx, row->key, &r->c->route);
    return 0;
}

int row_routedlr(reader_t *r, const keyword_row_t *row) {
    int found = 0;
    dynconf3_section_get_string_value_or_empty(r->section, row->key, &r->ctx->vbuf, &found);
    // Falls back to the process-wide routedlr if the section is silent. An empty ROUTEDLR in the
    // section counts as found, so it suppresses the fallback, and the length test below then
    // leaves the option unset.
    if (!found && routedlr) vbuf_setvbuf(&r->ctx->vbuf, routedlr, (int)strlen(routedlr));
    if (vbuf_length(r->ctx->vbuf) > 0)
        qrp_option_replace_vbuf(r->c->oh_default, QRP_KEY_ROUTEDLR, r->ctx->vbuf);
    return 0;
}

int row_opsentexpires(reader_t *r, const keyword_row_t *row) {
    connector_update_if_set(r->section, row->key, &r->c->opsentexpires);
    return 0;
}

/* USERS and USERS_FORCE; USERDB_FORCE, read last, loads the store (connector-config-settings). */
int row_users(reader_t *r, const keyword_row_t *row) {
    connector_t *c = r->c;
    /* USERS_FORCE replaces what a template gave and cancels an inherited USERDB. */
    if (connector_set_string2(r->section, r->ctx, row->key, IN_ONLY, 0, &c->users) &&
        row->key == CONF_CONNECTOR_USERS_FORCE)
        replace_text(&c->userdb, nullptr);
    return 0;
}

int row_retryscheme(reader_t *r, const keyword_row_t *row) {
    // The list owns the texts appended to it: the callback destroys each of them when pbuf_free
    // runs at the end. The old scheme goes in either case, so removing RETRYSCHEME from a section
    // leaves the connector with none after a refresh.
    pbuf_t *names = pbuf_create(2, 2, [](void *v) { vbuf_destroy(static_cast<vbuf_t *>(v)); });
    dynconf3_section_append_pbuf(r->section, row->key, CONF_TYPE_STRING, names);
    connector_retryscheme_destroy(r->c->retryscheme);
    r->c->retryscheme = pbuf_size(names) > 0 ? connector_retryscheme_loadlist(names) : nullptr;
    pbuf_free(names);
    return 0;
}

int row_keepalive(reader_t *r, const keyword_row_t *row) {
    connector_update_if_set(r->section, row->key, &r->c->keepalive);
    return 0;
}

int row_static(reader_t *r, const keyword_row_t *row) {
    connector_set_flag2(r->section, r->ctx, row->key, OUT_ONLY, 0, &r->c->flags,
                        CONNECTOR_FLAG_STATIC);
    return 0;
}

int row_persistent_instances(reader_t *r, const keyword_row_t *row) {
    // Defaults to the number of instances, so INSTANCES must have been read. INSTANCES=5 without
    // this keyword means that 5 connections are kept; with PERSISTENT_INSTANCES=2 it is 2.
    r->c->persistent_instances =
        (int)dynconf3_section_get_long_value(r->section, row->key, r->c->instances);
    CONNFILELOG(r->c, XLOG_DEBUG2, "%s: Connector %s will try to keep %d connections alive\n", FN,
                r->name, r->c->persistent_instances);
    return 0;
}

// USERNAME and PASSWORD of an outgoing connector, both stored as default message options. On an
// incoming connector they are refused; an incoming SMPP connector names itself through SYSTEM_ID,
// which fills the same username option.
int row_login_text(reader_t *r, const keyword_row_t *row) {
    int found = 0;
    dynconf3_section_get_string_value_or_empty(r->section, row->key, &r->ctx->vbuf, &found);
    if (!found || !connector_valid_option(r->ctx, row->key, OUT_ONLY, 0)) return 0;
    const char *value = vbuf_tostring(r->ctx->vbuf);
    connector_t *c = r->c;
    if (row->key == CONF_CONNECTOR_USERNAME) {
        // The separator characters of the two protocols: UCP splits fields with a slash and CIMD2
        // with a tab, so a name containing one would break the login message apart. The section is
        // refused instead of sending it.
        if (c->protocol == PROTOCOL_UCP && strchr(value, '/')) {
            CONNFILELOG(c, XLOG_ERROR, "%s: %s UCP usernames can't contain '/' characters\n", FN,
                        r->name);
            return -1;
        }
        if (c->protocol == PROTOCOL_CIMD2 && strchr(value, '\t')) {
            CONNFILELOG(c, XLOG_ERROR, "%s: %s CIMD2 usernames can't contain tab characters\n", FN,
                        r->name);
            return -1;
        }
        qrp_option_replace_vbuf(c->oh_default, QRP_KEY_USERNAME, r->ctx->vbuf);
        return 0;
    }
    // Short OIS passwords are filled up with spaces in the shared buffer before they are stored,
    // so "abc" is kept as "abc" followed by three spaces.
    if (c->protocol == PROTOCOL_OIS && vbuf_length(r->ctx->vbuf) != 6) {
        CONNFILELOG(c, XLOG_WARNING,
                    "%s: %s OIS password must be 6 characters, padding with space\n", FN, r->name);
        while (vbuf_length(r->ctx->vbuf) < 6) vbuf_appendbyte(r->ctx->vbuf, ' ');
    }
    qrp_option_replace_vbuf(c->oh_default, QRP_KEY_PASSWORD, r->ctx->vbuf);
    return 0;
}

int row_dlr_pair(reader_t *r, const keyword_row_t *row) {
    /* DEFAULT_DLR and FORCE_DLR give both directions; the _IN and _OUT rows follow them. */
    connector_t *c = r->c;
    // The found flag keeps an absent keyword from writing. Without it, a missing DEFAULT_DLR_IN
    // would put 0 over what DEFAULT_DLR had just set. With DEFAULT_DLR=1 and DEFAULT_DLR_OUT=0 the
    // result is 1 for incoming and 0 for outgoing. The force values stay at -1 unless a keyword is
    // present.
    int found = 0;
    long v = dynconf3_section_get_long_value_or_empty(r->section, row->key, 0, &found);
    if (!found) return 0;
    switch (row->key) {
        case CONF_CONNECTOR_DEFAULT_DLR:
            c->default_dlr_in = c->default_dlr_out = (int)v;
            break;
        case CONF_CONNECTOR_DEFAULT_DLR_IN:
            c->default_dlr_in = (int)v;
            break;
        case CONF_CONNECTOR_DEFAULT_DLR_OUT:
            c->default_dlr_out = (int)v;
            break;
        case CONF_CONNECTOR_FORCE_DLR:
            c->force_dlr_in = c->force_dlr_out = (int)v;
            break;
        case CONF_CONNECTOR_FORCE_DLR_IN:
            c->force_dlr_in = (int)v;
            break;
        case CONF_CONNECTOR_FORCE_DLR_OUT:
            c->force_dlr_out = (int)v;
            break;
        default:
            break;
    }
    return 0;
}

int row_default_vp(reader_t *r, const keyword_row_t *row) {
    /* The default option set answers VP from this member. */
    connector_update_if_set(r->section, row->key, &r->c->default_vp);
    return 0;
}

int row_max_vp(reader_t *r, const keyword_row_t *row) {
    connector_update_if_set(r->section, row->key, &r->c->max_vp);
    return 0;
}

// The positive spelling of NOBINARYMAPPING, whose flag is on by default. It can only clear the
// flag, and it is read after NOBINARYMAPPING, so BINARYMAPPING=1 wins if a section has both;
// BINARYMAPPING=0 changes nothing.
int row_binarymapping(reader_t *r, const keyword_row_t *row) {
    int found = 0;
    long on = dynconf3_section_get_long_value_or_empty(r->section, row->key, 0, &found);
    if (found && on > 0) r->c->flags &= ~CONNECTOR_FLAG_NOBINARYMAPPING;
    return 0;
}

int row_cdma(reader_t *r, const keyword_row_t *row) {
    connector_set_flag2(r->section, r->ctx, row->key, 0, M_SMPP, &r->c->flags, CONNECTOR_FLAG_CDMA);
    // CDMA brings the UDHVIAOPTIONAL flag with it. This row follows the UDHVIAOPTIONAL row, so the
    // flag ends up set even if the section has UDHVIAOPTIONAL=0.
    if (r->c->flags & CONNECTOR_FLAG_CDMA) r->c->flags |= CONNECTOR_FLAG_UDHVIAOPTIONAL;
    return 0;
}

// PDULOG and PDULOGDB differ only in the word, the bit and the general switch, all picked by
// row->key. The general switch is applied after the section and can only set the bit: where it is
// on, a 0 in the section does not turn the logging off.
int row_pdulog(reader_t *r, const keyword_row_t *row) {
    bool db = row->key == CONF_CONNECTOR_PDULOGDB;
    int *word = db ? &r->c->flags2 : &r->c->flags;
    int bit = db ? CONNECTOR_FLAG2_PDULOGDB : CONNECTOR_FLAG_PDULOG;
    connector_set_flag(r->section, row->key, word, bit);
    if (db ? r->ctx->pdulogdb : r->ctx->pdulog) *word |= bit;
    return 0;
}

int row_dlr_support(reader_t *r, const keyword_row_t *row) {
    /* The default follows protocol, direction and DSN, all read by now. */
    if (connector_dlrsupport(r->c))
        r->c->flags2 |= CONNECTOR_FLAG2_DLR_SUPPORT;
    else
        r->c->flags2 &= ~CONNECTOR_FLAG2_DLR_SUPPORT;
    connector_set_flag(r->section, row->key, &r->c->flags2, CONNECTOR_FLAG2_DLR_SUPPORT);
    return 0;
}

// Tells whether CSM is possible for this connector. It needs one of the listed protocols, for HTTP
// the plain or dynamic variant, and no more than one message per request. MESSAGES_PER_REQUEST
// therefore has to be read before the CSM row, or its default of 1 would be judged instead.
bool csm_capable(const connector_t *c) {
    bool proto = c->protocol == PROTOCOL_UCP || c->protocol == PROTOCOL_CIMD2 ||
                 c->protocol == PROTOCOL_SMPP ||
                 (c->protocol == PROTOCOL_HTTP &&
                  (c->subprotocol == SUBPROTOCOL_DEFAULT || c->subprotocol == SUBPROTOCOL_DYNAMIC));
    return proto && c->messages_per_request <= 1;
}

int row_csm(reader_t *r, const keyword_row_t *row) {
    connector_t *c = r->c;
    if (!csm_capable(c)) {
        c->flags3 &= ~CONNECTOR_FLAG3_CSM;
        return 0;
    }
    bool want = dynconf3_section_get_long_value(r->section, row->key, 0) > 0;
    // Only a new connector takes the value from the section. For a running one the flag was
    // carried through set_reading_defaults, so want is merely compared with it and a difference is
    // logged.
    if (r->isnew) {
        if (want)
            c->flags3 |= CONNECTOR_FLAG3_CSM;
        else
            c->flags3 &= ~CONNECTOR_FLAG3_CSM;
        return 0;
    }
    bool running = (c->flags3 & CONNECTOR_FLAG3_CSM) != 0;
    if (running && !want)
        CONNFILELOG(c, XLOG_INFO,
                    "%s: %s CSM cannot be changed at runtime, so it will stay enabled\n", FN,
                    r->name);
    else if (!running && want)
        CONNFILELOG(c, XLOG_INFO,
                    "%s: %s CSM cannot be changed at runtime, so it will stay disabled\n", FN,
                    r->name);
    return 0;
}

// Depends on the CSM flag as row_csm left it, so its row must stay after CSM. Without CSM the wish
// is refused with a warning, and with an error in a test; the flag then remains off, because
// set_reading_defaults does not carry it over.
int row_dlr_to_same_ip(reader_t *r, const keyword_row_t *row) {
    connector_t *c = r->c;
    if (dynconf3_section_get_long_value(r->section, row->key, 0) <= 0) {
        c->flags3 &= ~CONNECTOR_FLAG3_DLR_TO_SAME_IP;
        return 0;
    }
    if (c->flags3 & CONNECTOR_FLAG3_CSM) {
        c->flags3 |= CONNECTOR_FLAG3_DLR_TO_SAME_IP;
        return 0;
    }
    // Picks the wording: this connector could have CSM but has not switched it on, or its kind
    // does not allow it.
    if (csm_capable(c))
        CONNFILELOG(c, XLOG_WARNING,
                    "%s: %s can not use DLR_TO_SAME_IP, as that requires CSM which is not set\n",
                    FN, r->name);
    else
        CONNFILELOG(
            c, XLOG_WARNING,
            "%s: %s can not use DLR_TO_SAME_IP, as that requires CSM which is not supported for "
            "%s\n",
            FN, r->name, connector_getprotocolstr(c->protocol));
    return r->ctx->test ? -1 : 0;
}

// The general disable switch sets the starting value and the section's keyword overrides it in
// both directions. With bodies disabled in general, ENABLE_MESSAGEBODY=1 in one section still
// enables them for that connector.
int row_routelog_content(reader_t *r, const keyword_row_t *row) {
    bool body = row->key == CONF_CONNECTOR_ENABLE_MESSAGEBODY;
    int bit = body ? CONNECTOR_FLAG3_ENABLE_MESSAGEBODY : CONNECTOR_FLAG3_ENABLE_MESSAGEOPTION;
    int disabled = body ? r->ctx->disable_messagebody : r->ctx->disable_messageoption;
    if (disabled)
        r->c->flags3 &= ~bit;
    else
        r->c->flags3 |= bit;
    connector_set_flag(r->section, row->key, &r->c->flags3, bit);
    return 0;
}

// The arguments are reordered into the field order of keyword_row_t. In the table, word 0 goes
// with CONNECTOR_FLAG_ bits, 1 with CONNECTOR_FLAG2_ and 2 with CONNECTOR_FLAG3_. A wrong pairing
// compiles without complaint and changes an unrelated flag. A dir and mask of 0 mean no limit.
#define FLAG(key, word, bit, dir, mask) \
    { key, row_flag, dir, mask, word, bit, 0 }
// Stores the offset of the member, not its type, so the compiler does not notice a member that is
// not an int.
#define INT(key, member, dir, mask) \
    { key, row_int, dir, mask, 0, 0, offsetof(connector_t, member) }
// Carries no limits and no target. A function used this way has to know its own member, and has to
// call connector_valid_option itself if the keyword is limited.
#define ROW(key, fn) \
    { key, fn, 0, 0, 0, 0, 0 }
/* A text (or list) member read by fn. */
#define MEMBER(key, fn, member, dir, mask) \
    { key, fn, dir, mask, 0, 0, offsetof(connector_t, member) }
#define TEXT(key, member, dir, mask) MEMBER(key, row_text, member, dir, mask)
/* A default (OPT, OPTI for numbers) or forced (FOPT, FOPTI) message option. */
#define OPT(key, option, dir, mask) \
    { key, row_option, dir, mask, option, 0, 0 }
// Same layout as OPT, with a function of its own for numbers. The option number travels in the
// field that flag rows use for the word.
#define OPTI(key, option, dir, mask) \
    { key, row_option_int, dir, mask, option, 0, 0 }
// Forced options take no direction or mask, so their rows apply to any connector.
#define FOPT(key, option) \
    { key, row_foption, 0, 0, option, 0, 0 }
#define FOPTI(key, option) \
    { key, row_foption_int, 0, 0, option, 0, 0 }
/* One slot of addressinfo: kind (0 default, 1 forced), field (0 source, 1 destination),
 * direction (0 in, 1 out); what 0 address, 1 TON, 2 NPI. */
#define ADDR(key, kind, field, dir, what) \
    { key, row_address_info, 0, 0, (kind)*4 + (field)*2 + (dir), what, 0 }
#define TONNPI(key, index) \
    { key, row_tonnpi_default, 0, 0, index, 0, 0 }

/* The reading order: each row reads its keyword as its turn comes. */
const keyword_row_t keyword_table[] = {
    ROW(CONF_CONNECTOR_LOGLEVEL, row_loglevel),
    ROW(CONF_CONNECTOR_DLR_LOGLEVEL, row_loglevel),
    ROW(CONF_CONNECTOR_ROTATELOGS, row_rotatelogs),
    ROW(CONF_CONNECTOR_CONNECTORLOGDB, row_connectorlogdb),
    ROW(CONF_CONNECTOR_LOG_NAMES, row_log_names),
    ROW(CONF_CONNECTOR_LOGDB_EVENTS, row_logdb_events),
    ROW(CONF_CONNECTOR_INSTANCES, row_instances),
    ROW(CONF_CONNECTOR_PROTOCOL, row_protocol),
    ROW(CONF_CONNECTOR_TYPE, row_type),
    ROW(CONF_NO_NAME, row_protocol_defaults),
    FLAG(CONF_CONNECTOR_DSN, 0, CONNECTOR_FLAG_DSN, OUT_ONLY, M_SMTP),
    ROW(CONF_CONNECTOR_ADDRESS, row_address),
    ROW(CONF_CONNECTOR_TLS, row_tls),
    ROW(CONF_CONNECTOR_SSL, row_ssl),
    ROW(CONF_CONNECTOR_SSL_KEYFILE, row_ssl_setup),
    FLAG(CONF_CONNECTOR_FORCECLOSE, 0, CONNECTOR_FLAG_FORCECLOSE, 0, M_HTTP | M_DLL),
    ROW(CONF_CONNECTOR_FORCE_DLR, row_dlr_pair),
    ROW(CONF_CONNECTOR_FORCE_DLR_IN, row_dlr_pair),
    ROW(CONF_CONNECTOR_FORCE_DLR_OUT, row_dlr_pair),
    ROW(CONF_CONNECTOR_FORCE_VP, row_force_vp),
    FLAG(CONF_CONNECTOR_CMR, 0, CONNECTOR_FLAG_CMR, 0, 0),
    MEMBER(CONF_CONNECTOR_PROMPT, row_prompt, prompt, IN_ONLY, 0),
    INT(CONF_CONNECTOR_LOGMESSAGE, logmessage, 0, 0),
    MEMBER(CONF_CONNECTOR_FORCE_CHARCODE, row_charcode, force_charcode, 0, 0),
    FLAG(CONF_CONNECTOR_NOUSERMESSAGEREFERENCE, 0, CONNECTOR_FLAG_NOUSERMESSAGEREFERENCE, 0,
         M_SMPP),
    INT(CONF_CONNECTOR_FORCE_DCS, force_dcs, 0, 0),
    ADDR(CONF_CONNECTOR_FORCE_DESTADDR, 1, 1, 1, 0),
    ADDR(CONF_CONNECTOR_FORCE_DESTADDR_IN, 1, 1, 0, 0),
    ADDR(CONF_CONNECTOR_FORCE_DESTADDRTON, 1, 1, 1, 1),
    ADDR(CONF_CONNECTOR_FORCE_DESTADDRTON_IN, 1, 1, 0, 1),
    ADDR(CONF_CONNECTOR_FORCE_DESTADDRNPI, 1, 1, 1, 2),
    ADDR(CONF_CONNECTOR_FORCE_DESTADDRNPI_IN, 1, 1, 0, 2),
    ADDR(CONF_CONNECTOR_FORCE_SOURCEADDR, 1, 0, 1, 0),
    ADDR(CONF_CONNECTOR_FORCE_SOURCEADDR_IN, 1, 0, 0, 0),
    ADDR(CONF_CONNECTOR_FORCE_SOURCEADDRTON, 1, 0, 1, 1),
    ADDR(CONF_CONNECTOR_FORCE_SOURCEADDRTON_IN, 1, 0, 0, 1),
    ADDR(CONF_CONNECTOR_FORCE_SOURCEADDRNPI, 1, 0, 1, 2),
    ADDR(CONF_CONNECTOR_FORCE_SOURCEADDRNPI_IN, 1, 0, 0, 2),
    FOPT(CONF_CONNECTOR_FORCE_MESSAGE, QRP_KEY_MESSAGE),
    ROW(CONF_CONNECTOR_TCPSOURCEPORT, row_tcpsourceport),
    ROW(CONF_CONNECTOR_TCPSOURCEIP, row_tcpsourceip),
    MEMBER(CONF_CONNECTOR_PROXY, row_proxy, proxy, IN_ONLY, M_SMPP | M_UCP),
    MEMBER(CONF_CONNECTOR_PROXYRAW, row_proxy, proxy, IN_ONLY, M_SMPP | M_UCP),
    MEMBER(CONF_CONNECTOR_INTERFACEVERSION, row_interfaceversion, interfaceversion, 0,
           M_SMPP | M_MM7),
    TEXT(CONF_CONNECTOR_MESSAGEID_PREFIX, messageid_prefix, 0, 0),
    ROW(CONF_CONNECTOR_HEXID, row_hexid),
    FLAG(CONF_CONNECTOR_DLR_ERR_HEX, 1, CONNECTOR_FLAG2_DLR_ERR_HEX, 0, M_SMPP),
    ROW(CONF_CONNECTOR_MODEM, row_modem),
    ROW(CONF_CONNECTOR_MESSAGELENGTH, row_messagelength),
    ROW(CONF_CONNECTOR_INITSTRING, row_initstring),
    ROW(CONF_CONNECTOR_ROUTE, row_route),
    ROW(CONF_CONNECTOR_ROUTEDLR, row_routedlr),
    TEXT(CONF_CONNECTOR_DYNAMIC_DLR_ROUTE, dynamic_dlr_route, 0, 0),
    ROW(CONF_CONNECTOR_OPSENTEXPIRES, row_opsentexpires),
    OPTI(CONF_CONNECTOR_DLREXPIRES, QRP_KEY_DLREXPIRES, 0, 0),
    INT(CONF_CONNECTOR_DLRMINMATCHLENGTH, dlrminmatchlength, 0, 0),
    FLAG(CONF_CONNECTOR_DLRIGNOREKEYWORD, 0, CONNECTOR_FLAG_DLRIGNOREKEYWORD, 0, 0),
    ROW(CONF_CONNECTOR_USERS, row_users),
    ROW(CONF_CONNECTOR_USERDB, row_userdb),
    ROW(CONF_CONNECTOR_USERS_FORCE, row_users),
    ROW(CONF_CONNECTOR_USERDB_FORCE, row_userdb),
    ROW(CONF_CONNECTOR_RETRYSCHEME, row_retryscheme),
    ROW(CONF_CONNECTOR_ACCESS, row_access),
    ROW(CONF_CONNECTOR_KEEPALIVE, row_keepalive),
    ROW(CONF_CONNECTOR_STATIC, row_static),
    ROW(CONF_CONNECTOR_PERSISTENT_INSTANCES, row_persistent_instances),
    TEXT(CONF_CONNECTOR_ADDRESSRANGE, addressrange, OUT_ONLY, M_SMPP),
    TEXT(CONF_CONNECTOR_PARSEMESSAGE, parsemessage, 0, 0),
    FLAG(CONF_CONNECTOR_PRESERVESAR, 0, CONNECTOR_FLAG_PRESERVESAR, 0, 0),
    MEMBER(CONF_CONNECTOR_WHITELIST, row_acl, whitelist, 0, 0),
    MEMBER(CONF_CONNECTOR_BLACKLIST, row_acl, blacklist, 0, 0),
    FLAG(CONF_CONNECTOR_USEPRIORITY, 0, CONNECTOR_FLAG_USEPRIORITY, IN_ONLY, M_SMTP),
    FLAG(CONF_CONNECTOR_USESENDER, 0, CONNECTOR_FLAG_USESENDER, IN_ONLY, M_SMTP),
    FLAG(CONF_CONNECTOR_USESUBJECT, 0, CONNECTOR_FLAG_USESUBJECT, IN_ONLY, M_SMTP),
    FLAG(CONF_CONNECTOR_USEDELTIME, 0, CONNECTOR_FLAG_USEDELTIME, 0, 0),
    TEXT(CONF_CONNECTOR_SEPARATOR, separator, IN_ONLY, M_SMTP),
    OPT(CONF_CONNECTOR_SUBJECT, QRP_KEY_SUBJECT, 0, 0),
    OPT(CONF_CONNECTOR_SOURCEFULLNAME, QRP_KEY_SOURCEFULLNAME, 0, 0),
    OPT(CONF_CONNECTOR_DESTFULLNAME, QRP_KEY_DESTFULLNAME, 0, 0),
    MEMBER(CONF_CONNECTOR_QUOTEDSUBJECT, row_quotedsubject, quotedsubject, OUT_ONLY, M_SMTP),
    INT(CONF_CONNECTOR_POLLRECEIVE, pollreceive, 0, 0),
    TEXT(CONF_CONNECTOR_WAITFOR, waitfor, 0, 0),
    INT(CONF_CONNECTOR_WAITDELAY, waitdelay, 0, 0),
    INT(CONF_CONNECTOR_WAITBEFORECONNECT, waitbeforeconnect, 0, 0),
    INT(CONF_CONNECTOR_MAXFAILEDSLEEP, maxfailedsleep, 0, 0),
    INT(CONF_CONNECTOR_RETRYTIME, retrytime, 0, 0),
    INT(CONF_CONNECTOR_MAXTRIES, qemaxtries, 0, 0),
    INT(CONF_CONNECTOR_MAXFAILEDCONNECTS, maxfailedconnects, 0, 0),
    OPT(CONF_CONNECTOR_AUTHCODE, QRP_KEY_AUTHCODE, 0, M_UCP),
    TEXT(CONF_CONNECTOR_DEFAULT_PROTOCOLID, default_protocolid, 0, 0),
    ROW(CONF_CONNECTOR_USERNAME, row_login_text),
    ROW(CONF_CONNECTOR_PASSWORD, row_login_text),
    OPT(CONF_CONNECTOR_SYSTEM_ID, QRP_KEY_USERNAME, IN_ONLY, M_SMPP),
    OPT(CONF_CONNECTOR_SYSTEMTYPE, QRP_KEY_SYSTEMTYPE, 0, 0),
    OPT(CONF_CONNECTOR_AUTHNPI, QRP_KEY_AUTHNPI, 0, M_UCP | M_SMPP),
    OPT(CONF_CONNECTOR_AUTHTON, QRP_KEY_AUTHTON, 0, M_UCP | M_SMPP),
    ROW(CONF_CONNECTOR_DOMAIN, row_domain_check),
    ROW(CONF_CONNECTOR_DEFAULT_CHARCODE_TEXT, row_default_charcodes),
    ROW(CONF_CONNECTOR_DEFAULT_DLR, row_dlr_pair),
    ROW(CONF_CONNECTOR_DEFAULT_DLR_IN, row_dlr_pair),
    ROW(CONF_CONNECTOR_DEFAULT_DLR_OUT, row_dlr_pair),
    OPT(CONF_CONNECTOR_DEFAULT_DLRADDRESS, QRP_KEY_DLRADDRESS, 0, 0),
    OPT(CONF_CONNECTOR_DEFAULT_DLRPID, QRP_KEY_DLRPID, 0, 0),
    ROW(CONF_CONNECTOR_DEFAULT_MSGTYPE, row_default_msgtype),
    FLAG(CONF_CONNECTOR_SUPPRESS_KUVHEADERS, 0, CONNECTOR_FLAG_SUPPRESS_KUVHEADERS, 0, M_SMTP),
    TEXT(CONF_CONNECTOR_MIMEBOUNDARY, mimeboundary, OUT_ONLY, M_SMTP | M_MM7 | M_PAP | M_CMGPAP),
    INT(CONF_CONNECTOR_DEFAULT_QPRIORITY, qpriority, 0, 0),
    INT(CONF_CONNECTOR_DEFAULT_SMSCOP, smscop, 0, 0),
    ADDR(CONF_CONNECTOR_DEFAULT_SOURCEADDR, 0, 0, 1, 0),
    ADDR(CONF_CONNECTOR_DEFAULT_SOURCEADDR_IN, 0, 0, 0, 0),
    ADDR(CONF_CONNECTOR_DEFAULT_SOURCEADDRTON, 0, 0, 1, 1),
    ADDR(CONF_CONNECTOR_DEFAULT_SOURCEADDRTON_IN, 0, 0, 0, 1),
    ADDR(CONF_CONNECTOR_DEFAULT_SOURCEADDRNPI, 0, 0, 1, 2),
    ADDR(CONF_CONNECTOR_DEFAULT_SOURCEADDRNPI_IN, 0, 0, 0, 2),
    ADDR(CONF_CONNECTOR_DEFAULT_DESTADDRTON, 0, 1, 1, 1),
    ADDR(CONF_CONNECTOR_DEFAULT_DESTADDRTON_IN, 0, 1, 0, 1),
    ADDR(CONF_CONNECTOR_DEFAULT_DESTADDRNPI, 0, 1, 1, 2),
    ADDR(CONF_CONNECTOR_DEFAULT_DESTADDRNPI_IN, 0, 1, 0, 2),
    ROW(CONF_CONNECTOR_DEFAULT_VP, row_default_vp),
    ROW(CONF_CONNECTOR_OPS_MAXPENDING, row_obsolete_window),
    ROW(CONF_CONNECTOR_OPS_MAXOUTSTANDING, row_obsolete_window),
    ROW(CONF_CONNECTOR_WINDOWSIZE, row_windowsize),
    ROW(CONF_CONNECTOR_OPS_MAXEXPIRED, row_opsmaxexpired),
    ROW(CONF_CONNECTOR_LONGMESSAGE, row_longmessage),
    OPT(CONF_CONNECTOR_REQUIREPREFIX, QRP_KEY_REQUIREPREFIX, 0, 0),
    OPT(CONF_CONNECTOR_REQUIREPREFIX_SOURCEADDR, QRP_KEY_REQUIREPREFIX_SOURCEADDR, 0, 0),
    OPT(CONF_CONNECTOR_REMOVEPREFIX, QRP_KEY_REMOVEPREFIX, 0, 0),
    OPT(CONF_CONNECTOR_REMOVEPREFIX_SOURCEADDR, QRP_KEY_REMOVEPREFIX_SOURCEADDR, 0, 0),
    MEMBER(CONF_CONNECTOR_REPLACEPREFIX, row_replaceprefix, replacements, 0, 0),
    MEMBER(CONF_CONNECTOR_REPLACEPREFIX_IN, row_replaceprefix, replacements_in, 0, 0),
    MEMBER(CONF_CONNECTOR_REPLACEPREFIX_SOURCEADDR, row_replaceprefix, replacements_source, 0, 0),
    MEMBER(CONF_CONNECTOR_REPLACEPREFIX_SOURCEADDR_IN, row_replaceprefix, replacements_source_in, 0,
           0),
    MEMBER(CONF_CONNECTOR_REGEXP_MESSAGE, row_regexp_list, regexp_message, 0, 0),
    MEMBER(CONF_CONNECTOR_REGEXP_KEYWORD, row_regexp_list, regexp_keyword, 0, 0),
    MEMBER(CONF_CONNECTOR_REGEXP_SOURCEADDR, row_regexp_list, regexp_sourceaddr, 0, 0),
    MEMBER(CONF_CONNECTOR_REGEXP_SOURCEADDR_IN, row_regexp_list, regexp_sourceaddr_in, 0, 0),
    MEMBER(CONF_CONNECTOR_REGEXP_DESTADDR, row_regexp_list, regexp_destaddr, 0, 0),
    MEMBER(CONF_CONNECTOR_REGEXP_DESTADDR_IN, row_regexp_list, regexp_destaddr_in, 0, 0),
    FLAG(CONF_CONNECTOR_GSMNOSCA, 0, CONNECTOR_FLAG_GSMNOSCA, 0, M_GSM),
    FLAG(CONF_CONNECTOR_GSMNOSCA_IN, 2, CONNECTOR_FLAG3_GSMNOSCA_IN, 0, M_GSM),
    TEXT(CONF_CONNECTOR_GSMSTORE, gsmstore, 0, M_GSM),
    OPT(CONF_CONNECTOR_SERVICETYPE, QRP_KEY_SERVICETYPE, 0, M_SMPP),
    ROW(CONF_CONNECTOR_MAPPING, row_mapping),
    FLAG(CONF_CONNECTOR_NOUCS2MAPPING, 0, CONNECTOR_FLAG_NOUCS2MAPPING, 0, 0),
    FLAG(CONF_CONNECTOR_NOBINARYMAPPING, 0, CONNECTOR_FLAG_NOBINARYMAPPING, 0, 0),
    ROW(CONF_CONNECTOR_BINARYMAPPING, row_binarymapping),
    FLAG(CONF_CONNECTOR_UDHVIAOPTIONAL, 0, CONNECTOR_FLAG_UDHVIAOPTIONAL, 0, M_HTTP | M_SMPP),
    FLAG(CONF_CONNECTOR_USESUBUNIT, 0, CONNECTOR_FLAG_USESUBUNIT, 0, M_SMPP),
    ROW(CONF_CONNECTOR_CDMA, row_cdma),
    FLAG(CONF_CONNECTOR_CDMA_NO_PORTS, 1, CONNECTOR_FLAG2_CDMA_NO_PORTS, 0, M_SMPP),
    FLAG(CONF_CONNECTOR_USE_DCS4_FOR_8BIT, 1, CONNECTOR_FLAG2_USE_DCS4_FOR_8BIT, 0, 0),
    ROW(CONF_CONNECTOR_MAXMESSAGELENGTH, row_maxmessagelength),
    ROW(CONF_CONNECTOR_LONGMODE, row_longmode),
    ROW(CONF_CONNECTOR_MODE, row_mode),
    INT(CONF_CONNECTOR_DELAYFIRSTMESSAGE, delayfirstmessage, 0, 0),
    ROW(CONF_CONNECTOR_MSGDELAY, row_msgdelay),
    ROW(CONF_CONNECTOR_IDLETIMEOUT, row_idletimeout),
    INT(CONF_CONNECTOR_LOGINTIMEOUT, logintimeout, 0, 0),
    ROW(CONF_CONNECTOR_THROUGHPUT, row_throughput),
    ROW(CONF_CONNECTOR_THROUGHPUT_IN, row_throughput),
    ROW(CONF_CONNECTOR_THROUGHPUT_OUT, row_throughput_out),
    ROW(CONF_CONNECTOR_SIMULATE, row_simulate),
    ROW(CONF_CONNECTOR_XAUTHUSERNAME, row_xauth_user),
    ROW(CONF_CONNECTOR_XAUTHPASSWORD, row_xauth_user),
    ROW(CONF_CONNECTOR_XAUTH, row_xauth),
    TEXT(CONF_CONNECTOR_VASID, vasid, OUT_ONLY, M_MM7),
    TEXT(CONF_CONNECTOR_VASPID, vaspid, OUT_ONLY, M_MM7),
    FOPT(CONF_CONNECTOR_FORCE_SERVICETYPE, QRP_KEY_SERVICETYPE),
    FOPT(CONF_CONNECTOR_FORCE_SERVICETYPE_IN, QRP_KEY_SERVICETYPEIN),
    FLAG(CONF_CONNECTOR_MTBILLING, 0, CONNECTOR_FLAG_MTBILLING, 0, M_UCP),
    MEMBER(CONF_CONNECTOR_LOCALDOMAINS, row_localdomains, localdomains, IN_ONLY, M_SMTP),
    MEMBER(CONF_CONNECTOR_LOCALIPS, row_localips, localips, IN_ONLY, M_SMTP),
    FLAG(CONF_CONNECTOR_IGNOREMAXTOTALQUEUESIZE, 0, CONNECTOR_FLAG_IGNOREMAXTOTALQUEUESIZE, 0, 0),
    ROW(CONF_CONNECTOR_FIRST_TRN, row_first_trn),
    ROW(CONF_CONNECTOR_MASQUERADE, row_masquerade),
    ROW(CONF_CONNECTOR_SATPOOL_CREATE, row_satpool_create),
    ROW(CONF_CONNECTOR_SATPOOL_CREATE_IN, row_satpool_create),
    ROW(CONF_CONNECTOR_SATPOOL_LOOKUP, row_satpool_lookup),
    ROW(CONF_CONNECTOR_SATPOOL_LOOKUP_IN, row_satpool_lookup),
    FOPTI(CONF_CONNECTOR_FORCE_PRIORITY, QRP_KEY_PRIORITY),
    INT(CONF_CONNECTOR_DLR_EXPIRES_STATUS, dlr_expires_status, 0, 0),
    TEXT(CONF_CONNECTOR_FORCE_PROTOCOLID, force_protocolid, 0, 0),
    ROW(CONF_CONNECTOR_PDULOG, row_pdulog),
    ROW(CONF_CONNECTOR_PDULOGDB, row_pdulog),
    OPT(CONF_CONNECTOR_SENDERADDRESS, QRP_KEY_SENDERADDRESS, 0, 0),
    TEXT(CONF_CONNECTOR_REDIRECT, redirect, 0, 0),
    TEXT(CONF_CONNECTOR_FAILOVER, failover, 0, 0),
    TEXT(CONF_CONNECTOR_FAILOVER_ALL, failover_all, 0, 0),
    ROW(CONF_CONNECTOR_FAILOVER_ALL_TO_SELF, row_failover_all),
    OPT(CONF_CONNECTOR_ORIGIN, QRP_KEY_ORIGIN, 0, 0),
    ROW(CONF_CONNECTOR_QUOTEDREPLY_SEPARATOR, row_quotedreply_separator),
    FLAG(CONF_CONNECTOR_ALLOWROUTE, 0, CONNECTOR_FLAG_ALLOWROUTE, IN_ONLY, 0),
    FLAG(CONF_CONNECTOR_AUTOMATICTONNPI, 0, CONNECTOR_FLAG_AUTOMATICTONNPI, 0, 0),
    TONNPI(CONF_CONNECTOR_AUTOMATICTONNPI_SHORTCODE_TON, 0),
    TONNPI(CONF_CONNECTOR_AUTOMATICTONNPI_SHORTCODE_NPI, 1),
    TONNPI(CONF_CONNECTOR_AUTOMATICTONNPI_ALPHANUMERIC_TON, 2),
    TONNPI(CONF_CONNECTOR_AUTOMATICTONNPI_ALPHANUMERIC_NPI, 3),
    TONNPI(CONF_CONNECTOR_AUTOMATICTONNPI_DEFAULT_TON, 4),
    TONNPI(CONF_CONNECTOR_AUTOMATICTONNPI_DEFAULT_NPI, 5),
    {CONF_CONNECTOR_MESSAGES_PER_REQUEST, row_messages_per_request, OUT_ONLY, M_HTTP, 0, 0, 0},
    FLAG(CONF_CONNECTOR_SOURCEADDR_GSM, 0, CONNECTOR_FLAG_SOURCEADDR_GSM, 0, M_SMPP),
    OPT(CONF_CONNECTOR_ARCOR_MOD, QRP_KEY_ARCOR_MOD, OUT_ONLY, M_HTTP),
    FLAG(CONF_CONNECTOR_REJECT_EMPTY, 0, CONNECTOR_FLAG_REJECT_EMPTY, 0, 0),
    OPT(CONF_CONNECTOR_SCAADDR, QRP_KEY_SCAADDR, 0, M_GSM),
    {CONF_CONNECTOR_SCAADDRTON, row_sca_number, 0, M_GSM, QRP_KEY_SCAADDRTON, 0, 0},
    {CONF_CONNECTOR_SCAADDRNPI, row_sca_number, 0, M_GSM, QRP_KEY_SCAADDRNPI, 0, 0},
    FLAG(CONF_CONNECTOR_REVDLR, 0, CONNECTOR_FLAG_REVDLR, 0, 0),
    FLAG(CONF_CONNECTOR_REVDLR_IN, 0, CONNECTOR_FLAG_REVDLR_IN, 0, 0),
    ROW(CONF_CONNECTOR_ROUTING, row_routing_file),
    ROW(CONF_CONNECTOR_REDIRECT_ROUTING, row_routing_file),
    MEMBER(CONF_CONNECTOR_MMS_TEXT_CHARSET, row_charcode, mms_charcode, 0, 0),
    FLAG(CONF_CONNECTOR_CHARCODE_CONVERT, 1, CONNECTOR_FLAG2_CHARCODE_CONVERT, 0, 0),
    ROW(CONF_NO_NAME, row_charcode_convert_log),
    ROW(CONF_CONNECTOR_CHARGES, row_charges),
    FLAG(CONF_CONNECTOR_NOCHARGEFAILED, 1, CONNECTOR_FLAG2_NOCHARGEFAILED, OUT_ONLY, 0),
    FLAG(CONF_CONNECTOR_SYSTEM_OPTIONS, 0, CONNECTOR_FLAG_SYSTEM_OPTIONS, 0, M_YOQ),
    FLAG(CONF_CONNECTOR_NODLR, 0, CONNECTOR_FLAG_NODLR, 0, 0),
    ROW(CONF_CONNECTOR_DLR_SUPPORT, row_dlr_support),
    FLAG(CONF_CONNECTOR_USE_RESPONSE, 1, CONNECTOR_FLAG2_USE_RESPONSE, 0, 0),
    INT(CONF_CONNECTOR_FORCE_DESTPORT_IN, force_destport_in, 0, 0),
    INT(CONF_CONNECTOR_FORCE_SOURCEPORT_IN, force_sourceport_in, 0, 0),
    ROW(CONF_CONNECTOR_AUTOWAPPUSH_IN, row_autowappush),
    ROW(CONF_CONNECTOR_SMPPTZ, row_smpptz),
    {CONF_CONNECTOR_MODEM_BPS, row_modem_bps, 0, M_GSM, 0, 0, 0},
    FLAG(CONF_CONNECTOR_RELATIVE_VP, 1, CONNECTOR_FLAG2_RELATIVE_VP, 0, M_CIMD2 | M_SMPP),
    FLAG(CONF_CONNECTOR_RELATIVE_DELTIME, 2, CONNECTOR_FLAG3_RELATIVE_DELTIME, 0, M_CIMD2 | M_SMPP),
    TEXT(CONF_CONNECTOR_LIBRARY_CONFIG, dllconfig, 0, M_DLL),
    FLAG(CONF_CONNECTOR_MERGE, 1, CONNECTOR_FLAG2_MERGE, 0, 0),
    FLAG(CONF_CONNECTOR_MERGE_IN, 2, CONNECTOR_FLAG3_MERGE_IN, 0, 0),
    FLAG(CONF_CONNECTOR_SPLIT, 1, CONNECTOR_FLAG2_SPLIT, 0, 0),
    FLAG(CONF_CONNECTOR_PRE_SPLIT, 1, CONNECTOR_FLAG2_PRE_SPLIT, IN_ONLY, M_HTTP | M_SMTP),
    FLAG(CONF_CONNECTOR_SAVE_SMSCIDS_IN, 1, CONNECTOR_FLAG2_SAVE_SMSCIDS_IN, 0, 0),
    FLAG(CONF_CONNECTOR_SAVE_SMSCIDS_OUT, 1, CONNECTOR_FLAG2_SAVE_SMSCIDS, 0, 0),
    FLAG(CONF_CONNECTOR_SAVE_SMSCIDS, 1, CONNECTOR_FLAG2_SAVE_SMSCIDS, 0, 0),
    {CONF_CONNECTOR_BILLING_PREFIX, row_billing_prefix, 0, M_SMPP, 0, 0, 0},
    FLAG(CONF_CONNECTOR_ACISIONMODE, 1, CONNECTOR_FLAG2_ACISIONMODE, 0, M_UCP),
    {CONF_CONNECTOR_SMPP_ESME_TO_UCP_EC_MAP, row_driver_map, 0, M_UCP, 0, 0, 0},
    {CONF_CONNECTOR_SMPP_NEC_TO_UCP_MAP, row_driver_map, 0, M_UCP, 0, 0, 0},
    {CONF_CONNECTOR_UCP_TO_SMPP_MAP, row_driver_map, 0, M_SMPP, 0, 0, 0},
    {CONF_CONNECTOR_UCP_MERR_TO_MERS_MAP, row_driver_map, 0, M_UCP, 0, 0, 0},
    ROW(CONF_CONNECTOR_ERRORCODE_MAP, row_errorcode_map),
    INT(CONF_CONNECTOR_DEFAULT_NT, default_nt, 0, M_UCP),
    ROW(CONF_CONNECTOR_ERROR_LIMIT, row_error_limit),
    {CONF_CONNECTOR_USSD_SERVICE_OP, row_ussd_service_op, OUT_ONLY, M_SMPP, 0, 0, 0},
    {CONF_CONNECTOR_DLR_TEXT_FORMAT, row_dlr_text_format, 0, M_SMPP, 0, 0, 0},
    FLAG(CONF_CONNECTOR_SET_DLR_TEXT, 1, CONNECTOR_FLAG2_SET_DLR_TEXT, 0, 0),
    FLAG(CONF_CONNECTOR_SUPPRESS_FAKE_DLR, 1, CONNECTOR_FLAG2_SUPPRESS_FAKE_DLR, 0, 0),
    FLAG(CONF_CONNECTOR_SOURCEADDR_IN_DLR, 1, CONNECTOR_FLAG2_SOURCEADDR_IN_DLR, 0, M_CIMD2),
    FLAG(CONF_CONNECTOR_ALLOW_CUSTOM_OPTIONS_IN, 1, CONNECTOR_FLAG2_ALLOW_CUSTOM_OPTIONS_IN, 0, 0),
    FLAG(CONF_CONNECTOR_ALLOW_CUSTOM_OPTIONS_OUT, 1, CONNECTOR_FLAG2_ALLOW_CUSTOM_OPTIONS_OUT, 0,
         0),
    INT(CONF_CONNECTOR_ESMCLASS_CLEARMASK, esmclass_clearmask, 0, M_SMPP),
    FLAG(CONF_CONNECTOR_REROUTE_ON_FAIL, 1, CONNECTOR_FLAG2_REROUTE_ON_FAIL, 0, 0),
    TEXT(CONF_CONNECTOR_DLR_FAILOVER, dlr_failover, 0, 0),
    INT(CONF_CONNECTOR_DLR_IDSTRIP, dlr_idstrip, 0, 0),
    FLAG(CONF_CONNECTOR_ALLOW_INJECT_DLR, 1, CONNECTOR_FLAG2_ALLOW_INJECT_DLR, 0,
         M_QRP | M_HTTP | M_DLL),
    INT(CONF_CONNECTOR_MAXQUEUESIZE, maxqueuesize, 0, 0),
    INT(CONF_CONNECTOR_MAXQUEUESIZE_SOFT, maxqueuesize_soft, 0, 0),
    TEXT(CONF_CONNECTOR_NOTE, note, 0, 0),
    FLAG(CONF_CONNECTOR_DISABLE_UCS2_DOWNGRADE, 1, CONNECTOR_FLAG2_DISABLE_UCS2_DOWNGRADE, 0, 0),
    FLAG(CONF_CONNECTOR_ENABLE_UCS2_UPGRADE, 2, CONNECTOR_FLAG3_ENABLE_UCS2_UPGRADE, 0, 0),
    ROW(CONF_CONNECTOR_VALID_DESTADDR_IN, row_valid_destaddr),
    FLAG(CONF_CONNECTOR_CHARGE_SENT_PDUS, 2, CONNECTOR_FLAG3_CHARGE_SENT_PDUS, 0, 0),
    ROW(CONF_CONNECTOR_MAX_VP, row_max_vp),
    INT(CONF_CONNECTOR_FORCE_DCS_TEXT, force_dcs_text, 0, 0),
    TEXT(CONF_CONNECTOR_DBPROFILE, dbprofile_name, 0, 0),
    INT(CONF_CONNECTOR_FORCE_REPLACEIFPRESENT, replace_if_present, OUT_ONLY, M_SMPP),
    FLAG(CONF_CONNECTOR_DLR_IGNORE_RECEIPTED_MESSAGE_ID, 1,
         CONNECTOR_FLAG2_DLR_IGNORE_RECEIPTED_MESSAGE_ID, 0, 0),
    FLAG(CONF_CONNECTOR_DLL_IGNORE_TRANSPORT_STATUS, 2, CONNECTOR_FLAG3_DLL_IGNORE_TRANSPORT_STATUS,
         0, 0),
    FLAG(CONF_CONNECTOR_ALLOW_QPRIORITY, 2, CONNECTOR_FLAG3_ALLOW_QPRIORITY, IN_ONLY, M_HTTP),
    FLAG(CONF_CONNECTOR_NO_DISCONNECT_ON_EXPIRE, 2, CONNECTOR_FLAG3_NO_DISCONNECT_ON_EXPIRE, 0, 0),
    INT(CONF_CONNECTOR_SMPP_KEY_FOR_MNC, smpp_key_for_mnc, 0, M_SMPP),
    INT(CONF_CONNECTOR_SMPP_KEY_FOR_MCC, smpp_key_for_mcc, 0, M_SMPP),
    INT(CONF_CONNECTOR_SMPP_KEY_FOR_MNCMCC, smpp_key_for_mncmcc, 0, M_SMPP),
    INT(CONF_CONNECTOR_SMPP_KEY_FOR_MSC, smpp_key_for_msc, 0, M_SMPP),
    INT(CONF_CONNECTOR_SMPP_KEY_FOR_IMSI, smpp_key_for_imsi, 0, M_SMPP),
    INT(CONF_CONNECTOR_DCS_FOR_IA5, dcs_for_ia5, 0, 0),
    INT(CONF_CONNECTOR_DCS_FOR_LATIN1, dcs_for_latin1, 0, 0),
    MEMBER(CONF_CONNECTOR_NOTIFY, row_names, notifiers, 0, 0),
    ROW(CONF_CONNECTOR_FLOOD, row_flood),
    ROW(CONF_CONNECTOR_CSM, row_csm),
    ROW(CONF_CONNECTOR_DLR_TO_SAME_IP, row_dlr_to_same_ip),
    FLAG(CONF_CONNECTOR_CACHE_USER_READS, 2, CONNECTOR_FLAG3_CACHE_USER_READS, IN_ONLY, 0),
    FLAG(CONF_CONNECTOR_BATCH_USER_UPDATES, 2, CONNECTOR_FLAG3_BATCH_USER_UPDATES, IN_ONLY, 0),
    FLAG(CONF_CONNECTOR_ALLOW_MULTIPLE_RECIPIENTS, 2, CONNECTOR_FLAG3_ALLOW_MULTIPLE_RECIPIENTS,
         IN_ONLY, M_MM1),
    ROW(CONF_CONNECTOR_ENABLE_MESSAGEBODY, row_routelog_content),
    ROW(CONF_CONNECTOR_ENABLE_MESSAGEOPTION, row_routelog_content),
    TEXT(CONF_CONNECTOR_COPY_TO, copy_to, 0, 0),
    MEMBER(CONF_CONNECTOR_THROTTLE_IN, row_names, throttle_in, 0, 0),
    MEMBER(CONF_CONNECTOR_THROTTLE_OUT, row_names, throttle_out, 0, 0),
    ROW(CONF_NO_NAME, row_auth_checks),
};

}  // namespace

extern "C" {

// General ROUTEDLR value, used by row_routedlr for sections that do not have their own. Null means
// that there is no general value.
char *routedlr = nullptr;
int connectorlogdb = 0;

/* The rule that limits a keyword ------------------------------------------------------ */

int connector_valid_option(creation_t *ctx, conf_name_t key, int direction, int protomask) {
    // The limits are judged against ctx->connector, which connector_createone sets before it reads
    // the first row. Without it the keyword is refused silently, because there is no connector to
    // log for.
    if (!ctx || !ctx->connector) return 0;
    connector_t *c = ctx->connector;
    const char *name = c->name ? c->name : "";
    int ok = 1;
    // Direction is tested before the protocol, and the branches exclude each other, so a keyword
    // that breaks both rules is reported once. A protomask of 0 allows any protocol, and a
    // direction of 0 either direction.
    if ((direction & OUT_ONLY) && is_incoming(c)) {
        CONNFILELOG(c, XLOG_ERROR,
                    "%s: connector `%s' has option `%s', which can only be used with outgoing "
                    "connectors\n",
                    __func__, name, keyname(key));
        ok = 0;
    } else if ((direction & IN_ONLY) && is_outgoing(c)) {
        CONNFILELOG(c, XLOG_ERROR,
                    "%s: connector `%s' has option `%s', which can only be used with incoming "
                    "connectors\n",
                    __func__, name, keyname(key));
        ok = 0;
    } else if (protomask && !has_protocol(protomask, c)) {
        CONNFILELOG(
            c, XLOG_ERROR,
            "%s: connector `%s' has option `%s', which can only be used with the protocols %s\n",
            __func__, name, keyname(key), add_proto(protomask).c_str());
        ok = 0;
    }
    // Outside a test a refused keyword is skipped and the connector still loads. In a test the
    // refusal goes into ctx->rc rather than into the row's return value, so reading continues and
    // one run can report several misplaced keywords.
    if (!ok && ctx->test) ctx->rc = -1;
    return ok;
}

// Milder than connector_valid_option: it warns and answers 0 for an incoming connector but does
// not fail a test. A null connector is accepted.
int connector_outok(connector_t *connector, const char *text) {
    if (!connector || !is_incoming(connector)) return 1;
    CONNFILELOG(connector, XLOG_WARNING,
                "%s: %s only used for outgoing connectors, connectorname %s, ignoring...\n",
                __func__, text ? text : "", connector->name ? connector->name : "");
    return 0;
}

int connector_validprotocol(creation_t *ctx, connector_t *connector, const char *text, int mask,
                            const char *names) {
    // A null connector is refused without a log line, yet it still fails a test through ctx->rc.
    if (connector && has_protocol(mask, connector)) return 1;
    if (connector)
        CONNFILELOG(connector, XLOG_ERROR, "%s: %s %s can only be used with %s\n", __func__,
                    connector->name ? connector->name : "", text ? text : "", names ? names : "");
    if (ctx && ctx->test) ctx->rc = -1;
    return 0;
}

/* Reading functions ------------------------------------------------------------------- */

void connector_set_flag(conf_section_t *section, conf_name_t key, int *word, int bit) {
    if (!word) return;
    // The present state of the bit is the default for the lookup, so a section without the keyword
    // writes the same bit back. If it is found, any value above 0 sets the bit, while 0 and
    // negative values clear it.
    long v = dynconf3_section_get_long_value(section, key, (*word & bit) ? 1 : 0);
    if (v > 0)
        *word |= bit;
    else
        *word &= ~bit;
}

int connector_set_flag2(conf_section_t *section, creation_t *ctx, conf_name_t key, int direction,
                        int mask, int *word, int bit) {
    int found = 0;
    long v = dynconf3_section_get_long_value_or_empty(section, key, 0, &found);
    // Presence is checked first, so that the limit is enforced, and possibly reported, only for a
    // keyword that is really in the section. The result 1 means the word was written; 0 covers
    // both absent and refused.
    if (!found || !word || !connector_valid_option(ctx, key, direction, mask)) return 0;
    if (v > 0)
        *word |= bit;
    else
        *word &= ~bit;
    return 1;
}

// Same pattern as connector_set_flag2 for a whole number. The value is narrowed from long to int,
// and the target keeps its default if the keyword is absent or not allowed.
int connector_set_int2(conf_section_t *section, creation_t *ctx, conf_name_t key, int direction,
                       int mask, int *value) {
    int found = 0;
    long v = dynconf3_section_get_long_value_or_empty(section, key, 0, &found);
    if (!found || !value || !connector_valid_option(ctx, key, direction, mask)) return 0;
    *value = (int)v;
    return 1;
}

void connector_update_if_set(conf_section_t *section, conf_name_t key, int *value) {
    // Passing the current value as the default is what makes an absent keyword a no-op. The caller
    // must have put a meaningful default into it beforehand, as set_reading_defaults does.
    if (value) *value = (int)dynconf3_section_get_long_value(section, key, *value);
}

// Returns whether the keyword is present, even if its text is empty. Callers mostly pass the
// shared ctx->vbuf, so the text is good only until the next keyword is read.
int connector_set_vbuf(conf_section_t *section, conf_name_t key, vbuf_t **buf) {
    int found = 0;
    dynconf3_section_get_string_value_or_empty(section, key, buf, &found);
    return found;
}

int connector_set_vbuf2(conf_section_t *section, creation_t *ctx, conf_name_t key, int direction,
                        int mask, vbuf_t **buf) {
    // An absent keyword and a refused one both give 0. Callers that need to tell them apart have
    // to look at ctx->rc, which changes only in a test.
    if (!connector_set_vbuf(section, key, buf)) return 0;
    if (connector_valid_option(ctx, key, direction, mask)) return 1;
    if (buf && *buf) vbuf_init(*buf);
    return 0;
}

int connector_set_string(conf_section_t *section, creation_t *, conf_name_t key, char **text) {
    vbuf_t *buf = nullptr;
    int found = 0;
    dynconf3_section_get_string_value_or_empty(section, key, &buf, &found);
    // An absent keyword clears the text, unlike in connector_set_string2 below, which then leaves
    // it alone. Removing such a keyword from the section thus takes effect at the next refresh
    // without a separate reset.
    if (text) replace_text(text, found ? vbuf_notnull(buf) : nullptr);
    vbuf_destroy(buf);
    return found;
}

int connector_set_string2(conf_section_t *section, creation_t *ctx, conf_name_t key, int direction,
                          int mask, char **text) {
    vbuf_t *buf = nullptr;
    int found = 0;
    dynconf3_section_get_string_value_or_empty(section, key, &buf, &found);
    // Writes only when the keyword is there, a target is given and the limits allow it. Otherwise
    // the old text stays, so a default set before, such as the prompt of an incoming SMSCI
    // connector, survives a section that says nothing.
    int taken = found && text && connector_valid_option(ctx, key, direction, mask);
    if (taken) replace_text(text, vbuf_notnull(buf));
    vbuf_destroy(buf);
    return taken;
}

namespace {
// Common part of connector_set_option and connector_set_foption. The forced argument picks the
// option set, oh_forced or oh_default; the limits on direction and protocol are not checked here.
int add_option(conf_section_t *section, creation_t *ctx, conf_name_t key, int option, bool forced) {
    if (!ctx || !ctx->connector || !connector_set_vbuf(section, key, &ctx->vbuf)) return 0;
    qrp_oh_t *oh = forced ? ctx->connector->oh_forced : ctx->connector->oh_default;
    qrp_option_addbuf(oh, option, ctx->vbuf);
    return 1;
}
}  // namespace

int connector_set_option(conf_section_t *section, creation_t *ctx, conf_name_t key, int option) {
    return add_option(section, ctx, key, option, false);
}

int connector_set_option2(conf_section_t *section, creation_t *ctx, conf_name_t key, int direction,
                          int mask, int option) {
    int found = 0;
    if (!ctx) return 0;
    dynconf3_section_get_string_value_or_empty(section, key, &ctx->vbuf, &found);
    // connector_valid_option also answers 0 for a missing connector, which is why ctx->connector
    // can be used on the next line without a test of its own.
    if (!found || !connector_valid_option(ctx, key, direction, mask)) return 0;
    qrp_option_addbuf(ctx->connector->oh_default, option, ctx->vbuf);
    return 1;
}

int connector_set_foption(conf_section_t *section, creation_t *ctx, conf_name_t key, int option) {
    return add_option(section, ctx, key, option, true);
}

// Releases what the keywords of a section gave the connector. With everything set, the endpoint
// and the TLS context go too. Pointers are set to null after each release, so that the next
// reading starts empty and a second call does not free the same memory again.
void connector_clear_settings(connector_t *c, int everything) {
    if (!c) return;
    /* The endpoint of a listening connector outlives a refresh: ADDRESS is not read again. */
    if (everything) {
        url_free_ptr(&c->full_url);
        for (char **text : {&c->url, &c->urlhost, &c->address, &c->subaddress})
            replace_text(text, nullptr);
        /* A refresh does not read PROTOCOL again, so an "S" protocol keeps its context
         * unless the TLS set-up builds a new one. */
        sslinfo_free(c->sslinfo);
        c->sslinfo = nullptr;
    }
    // Keyword texts that are dropped in either mode. A new text member that belongs to the
    // connector and is read with row_text needs a place in this list or in another clearing
    // function; otherwise a keyword removed from the section would keep its old value after a
    // refresh.
    for (char **text : {&c->interfaceversion_str,
                        &c->prompt,
                        &c->waitfor,
                        &c->users,
                        &c->routing,
                        &c->separator,
                        &c->addressrange,
                        &c->authusername,
                        &c->authpassword,
                        &c->modem,
                        &c->initstring,
                        &c->messageid_prefix,
                        &c->dynamic_dlr_route,
                        &c->userdb,
                        &c->redirect_routing,
                        &c->blacklist,
                        &c->whitelist,
                        &c->flood,
                        &c->tz,
                        &c->gsmstore,
                        &c->mimeboundary,
                        &c->vasid,
                        &c->vaspid,
                        &c->note,
                        &c->dbprofile_name,
                        &c->dllconfig,
                        &c->quotedsubject})
        replace_text(text, nullptr);
    acl_destroy(c->aclblack);
    acl_destroy(c->aclwhite);
    c->aclblack = c->aclwhite = nullptr;
    flood_free(c->flood_filter);
    c->flood_filter = nullptr;
    /* The price list stays registered for every connector and user that names it. */
    c->charges = nullptr;
    connector_retryscheme_destroy(c->retryscheme);
    c->retryscheme = nullptr;
    /* The routing lists belong to the routing files, shared between connectors. */
    connector_clear_routing(c);
    /* The address rules, masquerading and failover names go with the address adaptation
     * (connector_clear_adaptation). */
    for (sublist_t **list : {&c->regexp_message, &c->regexp_keyword}) {
        sublist_free(*list);
        *list = nullptr;
    }
    /* The UCP-to-SMPP map is the SMPP driver's (smpp_cleanup_connector): it holds the
     * built-in rows again by now. */
    for (map_t **map : {&c->errorcode_map, &c->smpp_to_ucp_ec_map, &c->smpp_nec_to_ucp_rsn_merr_map,
                        &c->merr_to_mers_map}) {
        map_free(*map);
        *map = nullptr;
    }
    for (pbuf_t **list :
         {&c->aah, &c->notifiers, &c->localdomains, &c->localips, &c->satpool_lookup,
          &c->satpool_lookup_in, &c->throttle_in, &c->throttle_out})
        pbuf_free_ptr(list);
    notifier_free_lists(c->notifier_lists);
    c->notifier_lists = nullptr;
    // These two pointers are only dropped, not freed, in contrast to the satpool lookup lists
    // released above.
    c->satpool_create = c->satpool_create_in = nullptr;
    proxyconfig_free(c->proxy);
    c->proxy = nullptr;
    c->proxy_flags = 0;
}

/* One section ------------------------------------------------------------------------- */

namespace {

/* The defaults every reading starts from, before the protocol and the keywords speak. */
void set_reading_defaults(connector_t *c, creation_t *ctx) {
    // A refresh must not undo state that does not come from the section. HOLD is carried over here
    // and FORCED_CLOSE in the next word, while all other bits start again. That also drops the
    // REMOVED bit that reset_all_cb set, so a connector whose section is read again is no longer
    // marked as removed.
    c->flags = CONNECTOR_FLAG_NOBINARYMAPPING | CONNECTOR_FLAG_NOUCS2MAPPING |
               (c->flags & CONNECTOR_FLAG_HOLD);
    c->flags2 = CONNECTOR_FLAG2_SOURCEADDR_IN_DLR | (c->flags2 & CONNECTOR_FLAG2_FORCED_CLOSE);
    // CSM is kept because row_csm does not change it at runtime. The two TLS bits are kept because
    // connector_createone derives tls_wanted from them when PROTOCOL is not read again.
    c->flags3 =
        CONNECTOR_FLAG3_GSMNOSCA_IN |
        (c->flags3 & (CONNECTOR_FLAG3_CSM | CONNECTOR_FLAG3_TLS | CONNECTOR_FLAG3_STARTTLS));
    // The clearing comes before the assignments below, so that it cannot wipe a default just set.
    // The 0 asks for the lighter form that a refresh needs.
    connector_clear(c, 0);
    c->default_msgtype = 1;
    c->idletimeout = 10;
    c->keepalive = 0;
    c->logintimeout = CONNECTOR_LOGINTIMEOUT_DEFAULT;
    c->longmode = 0;
    c->longmessage = 4;
    // -1 stands for not set. If neither the protocol defaults nor a keyword changes it,
    // connector_createone computes the maximum from longmessage and messagelength.
    c->maxmessagelength = -1;
    c->messagelength = 160;
    c->messages_per_request = 1;
    c->mode = 3;
    c->modem_bps = 9600;
    c->opsmaxexpired = 0;
    c->opsmaxoutstanding = c->opsmaxpending = 1;
    c->opsmaxpersession = -1;
    c->prefixlength = 0;
    c->default_nt = 0;
    c->force_vp = INT_MIN;
    c->smscop = 1;
    c->ussd_service_op = -1;
    c->esmclass_clearmask = 0;
    c->maxqueuesize = c->maxqueuesize_soft = -1;
    c->default_charcode_text_in = c->default_charcode_text_in_soft = c->default_charcode_text_out =
        INT_MIN;
    c->replace_if_present = -1;
    c->smpp_key_for_mnc = c->smpp_key_for_mcc = c->smpp_key_for_mncmcc = c->smpp_key_for_msc =
        c->smpp_key_for_imsi = 0;
    c->dlrminmatchlength = 0;
    c->dlr_text_format = 0;
    c->error_limit_interval = c->error_limit_maxcount = 0;
    c->billing_prefix = 0x80;
    c->tls = 0;
    c->refreshat = ctx->now;
    replace_text(&c->separator, " ");
    /* Settings of the session timing that the Parts give defaults for. */
    c->opsentexpires = 30;
    c->first_trn = 1;
    c->maxfailedconnects = 3;
    c->maxfailedsleep = 60;
    c->retrytime = 30;
    c->qemaxtries = 0;
    c->default_dlr_in = c->default_dlr_out = 0;
    // -1 differs from a configured 0, so an explicit FORCE_DLR=0 can be told from a missing
    // keyword.
    c->force_dlr_in = c->force_dlr_out = -1;
    c->default_vp = INT_MIN;
    c->max_vp = -1;
    c->qpriority = 3;
    c->dlr_expires_status = 0;
    c->dlr_idstrip = 0;
    c->force_charcode = INT_MIN;
    c->force_dcs = c->force_dcs_text = -1;
    c->mms_charcode = 0;
    c->logmessage = 0;
    c->msgdelay = 0;
    c->pollreceive = c->delayfirstmessage = c->waitbeforeconnect = c->waitdelay = 0;
    c->simulate = 0;
    c->throughput = c->throughput_in = c->throughput_out = 0;
    c->force_destport_in = c->force_sourceport_in = 0;
    c->conntype = CONNECTOR_CONNTYPE_TCP;
    for (auto &kind : c->addressinfo)
        for (auto &field : kind)
            for (auto &dir : field) {
                // -1 marks the slot as having no TON or NPI, since 0 is a real value. The protocol
                // defaults then fill in the outgoing slots for the protocols that need them.
                dir.ton = -1;
                dir.npi = -1;
            }
}

}  // namespace

namespace {

/* Login texts longer than the bind fields of the connector's SMPP version: strict peers refuse
 * the bind or cut the text, so the operator hears of it when the section loads. */
void smpp_login_sizes_check(connector_t *c, const char *name) {
    struct sizes_t {
        int version;
        const char *shown;
        int system_id, password;
    };
    static const sizes_t sizes[] = {{33, "3.3", 15, 8}, {34, "3.4", 15, 8}, {50, "5.0", 15, 8}};
    // Versions that are not in the table are measured against 3.4, the same version that the SMPP
    // defaults assume.
    const sizes_t *v = &sizes[1];
    for (const sizes_t &s : sizes)
        if (c->interfaceversion == s.version) v = &s;
    bool incoming = c->type == CONNECTOR_TYPE_INCOMING;
    const char *user = connector_option_get(c, QRP_KEY_USERNAME);
    // The limits count characters without the closing zero byte of the field. A system_id of 15
    // characters passes and one of 16 is reported. Nothing is cut or refused here, the login is
    // still tried as configured.
    if (user && (int)strlen(user) > v->system_id)
        CONNFILELOG(c, XLOG_WARNING,
                    "%s: %s %s is %d characters, longer than the %d of an SMPP %s system_id\n", FN,
                    name, incoming ? "SYSTEM_ID" : "USERNAME", (int)strlen(user), v->system_id,
                    v->shown);
    // An incoming connector has no PASSWORD keyword of its own, so only its SYSTEM_ID is measured.
    // For an outgoing one with version 34, a password of 9 characters gives a warning against the
    // limit of 8.
    const char *pw = incoming ? nullptr : connector_option_get(c, QRP_KEY_PASSWORD);
    if (pw && (int)strlen(pw) > v->password)
        CONNFILELOG(c, XLOG_WARNING,
                    "%s: %s PASSWORD is %d characters, longer than the %d of an SMPP %s password\n",
                    FN, name, (int)strlen(pw), v->password, v->shown);
}

}  // namespace

// Turns one section into a connector, or reads it again into the running one of that name.
// Defaults are set first, then the table is run row by row, then derived values are computed. A
// new connector is registered only after all of this succeeded. Failure is reported through
// ctx->rc.
void connector_createone(const char *name, conf_section_t *section, creation_t *ctx) {
    if (!name || !section || !ctx) return;
    // A virtual section is a template for others and makes no connector itself. The keyword is
    // looked up without inheritance, because otherwise each section built on the template would
    // count as virtual too.
    if (dynconf3_section_get_long_value_without_inheritance(section, CONF_CONNECTOR_VIRTUAL, 0) > 0)
        return;

    reader_t r = {};
    r.ctx = ctx;
    r.section = section;
    r.name = name;
    r.c = connector_getbyname2(name, 1);
    r.isnew = r.c == nullptr;
    if (r.isnew) r.c = connector_create(name);
    connector_t *c = r.c;
    // connector_valid_option and the option functions work on ctx->connector, so it has to be set
    // before the first row is read.
    ctx->connector = c;
    if (!ctx->vbuf) ctx->vbuf = vbuf_create(0, 0);

    // Held over the defaults and the whole table, so that code taking the same lock does not see a
    // half-read connector. A row function must not take flaglock itself, nor return past the
    // unlock below.
    mutex_lock(c->flaglock);
    set_reading_defaults(c, ctx);
    // At a refresh PROTOCOL no longer raises tls_wanted, so the wish is recovered from the flags
    // that were carried over. row_ssl_setup then builds the context anew and picks up changed key
    // files.
    if (c->flags3 & CONNECTOR_FLAG3_TLS) r.tls_wanted = 1;
    if (c->flags3 & CONNECTOR_FLAG3_STARTTLS) {
        c->tls = 1;
        r.tls_wanted = 1;
    }
    int rc = 0;
    // Runs the rows strictly in table order, which many of them rely on: PROTOCOL and TYPE before
    // limits and defaults, general keywords before their _IN and _OUT forms, CSM before
    // DLR_TO_SAME_IP. The first row that returns nonzero ends the reading.
    for (const keyword_row_t &row : keyword_table) {
        if (!row.read) continue;
        rc = row.read(&r, &row);
        if (rc != 0) break;
    }
    if (rc == 0 && c->maxmessagelength == -1) {
        /* Outgoing HTTP has the largest message length: the product stays at that. */
        long long product = (long long)c->longmessage * c->messagelength;
        c->maxmessagelength = product > INT_MAX ? INT_MAX : (int)product;
    }
    mutex_unlock(c->flaglock);
    if (rc == 0 && c->protocol == PROTOCOL_SMPP) smpp_login_sizes_check(c, name);
    if (rc == 0) {
        // A NOTIFY value that does not parse leaves the connector without notifiers, but
        // running.
        notifier_free_lists(c->notifier_lists);
        c->notifier_lists = notifier_create_from_list(c->notifiers);
    }

    if (rc != 0) {
        ctx->rc = -1;
        // A new connector was not registered yet, so it can simply be freed. One that is already
        // running stays registered, since other parts of the program may hold on to it.
        if (r.isnew) {
            CONNFILELOG(c, XLOG_WARNING, "%s: removing incorrect connector `%s'\n", FN, name);
            connector_free(c);
        }
        ctx->connector = nullptr;
        return;
    }
    if (r.isnew) {
        // The stored state is loaded before connector_add makes the connector findable, so whoever
        // looks it up finds it complete.
        connectorstate_load(c);
        connector_add(c);
    }
}

/* Checks before a configuration is taken ------------------------------------------------ */

namespace {

// Handed through dynconf3_foreach_section to each section. Messages gather in why, which belongs
// to the caller, and problems counts them.
struct precheck_t {
    vbuf_t *why;
    int problems;
};

// Binds a socket to the endpoint and lets it go again: 0, or the errno of the failure.
int probe_listen(const char *host, const char *port) {
    struct addrinfo hints;
    memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    // AI_PASSIVE turns a null host into the wildcard address, as a listener needs it.
    // AI_NUMERICSERV accepts only numeric ports, so no service name is looked up.
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV | AI_ADDRCONFIG;
    struct addrinfo *res = nullptr;
    // getaddrinfo has error codes of its own that strerror does not understand. They are mapped to
    // one errno value, because the caller prints the result with strerror.
    if (getaddrinfo(host, port, &hints, &res) != 0) return EADDRNOTAVAIL;
    int err = EADDRNOTAVAIL;
    for (struct addrinfo *ai = res; ai; ai = ai->ai_next) {
        int fd = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
        if (fd < 0) {
            err = errno;
            continue;
        }
        int one = 1;
        // Without this option, connections of an earlier listener that still linger in TIME_WAIT
        // could make the bind fail, and the configuration would be refused for a port that is in
        // fact available.
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        // One address that can be bound is enough, and the socket is closed at once so that the
        // real listener can have the port. If none works, the error of the last attempt is
        // returned.
        if (bind(fd, ai->ai_addr, ai->ai_addrlen) == 0) {
            err = 0;
            close(fd);
            break;
        }
        // errno is saved before close, which may overwrite it.
        err = errno;
        close(fd);
    }
    freeaddrinfo(res);
    return err;
}

void precheck_note(precheck_t *pc, const std::string &line) {
    vbuf_append(pc->why, line.c_str());
    pc->problems++;
}

// Looks at one section without creating or changing a connector. The PROTOCOL text is checked for
// each section that is not virtual; the trial bind is made only for an incoming TCP listener that
// would be opened anew or moved. Each early return after the protocol check means there is no
// endpoint to try.
void precheck_section(const char *name, conf_section_t *section, void *arg) {
    auto *pc = static_cast<precheck_t *>(arg);
    if (dynconf3_section_get_long_value_without_inheritance(section, CONF_CONNECTOR_VIRTUAL, 0) > 0)
        return;
    connector_t *running = connector_getbyname2(name, 1);
    vbuf_t *text = nullptr;
    int found = 0;
    protocol_t protocol = PROTOCOL_ROUTE;
    {
        // A running connector keeps its protocol until a restart, but a section that could not
        // start it is refused all the same.
        dynconf3_section_get_string_value_or_empty(section, CONF_CONNECTOR_PROTOCOL, &text, &found);
        std::string value = found ? vbuf_notnull(text) : "";
        vbuf_destroy(text);
        text = nullptr;
        const protocol_row_t *known = nullptr;
        for (const auto &row : protocol_rows)
            if (value == row.value) known = &row;
        if (!found) {
            precheck_note(pc, std::string("Connector `") + name + "' has no PROTOCOL\n");
            return;
        }
        if (!known) {
            precheck_note(pc, std::string("Connector `") + name + "' has an unknown PROTOCOL `" +
                                  value + "'\n");
            return;
        }
        // The text of the section must be valid even for a running connector, but what decides
        // about the listener is the protocol it actually runs, since a refresh does not change
        // that.
        protocol = running ? running->protocol : known->protocol;
    }
    // Only a listener this configuration would newly open, or move, can be refused its
    // address.
    if (!listens_on_address(protocol)) return;
    if (running && running->type != CONNECTOR_TYPE_INCOMING) return;
    // The connector's own listener occupies its present address, so a trial bind there would fail
    // against itself. Only an address that differs from the running one is tried.
    if (running && fdinfo_isopen(&running->fd)) {
        dynconf3_section_get_string_value_or_empty(section, CONF_CONNECTOR_ADDRESS, &text, &found);
        bool moved =
            found && strcmp(vbuf_notnull(text), running->address ? running->address : "") != 0;
        vbuf_destroy(text);
        text = nullptr;
        if (!moved) return;
    }
    // For a new connector the direction has to come from the section. A running one was judged by
    // its own type above, as TYPE does not change at a refresh.
    if (!running) {
        dynconf3_section_get_string_value_or_empty(section, CONF_CONNECTOR_TYPE, &text, &found);
        bool incoming = found && strcmp(vbuf_notnull(text), "INCOMING") == 0;
        vbuf_destroy(text);
        text = nullptr;
        if (!incoming) return;
    }
    // No instances means no listener, so an occupied address is no reason to refuse the
    // configuration.
    if (dynconf3_section_get_long_value(section, CONF_CONNECTOR_INSTANCES, 0) <= 0) return;
    dynconf3_section_get_string_value_or_empty(section, CONF_CONNECTOR_ADDRESS, &text, &found);
    std::string address = found ? vbuf_notnull(text) : "";
    vbuf_destroy(text);
    url_t *u = address.empty() ? nullptr : url_create(address.c_str());
    // An address that does not parse or has no port is not tried and adds no note here. An empty
    // host is passed as null, which probes the wildcard address.
    if (u && vbuf_length(&u->port) > 0) {
        std::string host = vbuf_notnull(&u->host);
        int err = probe_listen(host.empty() ? nullptr : host.c_str(), vbuf_notnull(&u->port));
        if (err != 0)
            precheck_note(pc, std::string("Connector `") + name + "' cannot listen on " + address +
                                  ": " + strerror(err) + "\n");
    }
    url_free(u);
}

}  // namespace

void connector_refresh_note(int level, const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    char *line = nullptr;
    int n = vasprintf(&line, format, ap);
    va_end(ap);
    // After a failed vasprintf the content of line is undefined, so it is neither used nor freed.
    if (n < 0) return;
    // The finished text is passed as an argument and not as the format. Connector names and
    // addresses in it may contain percent signs, which would otherwise be taken for conversions.
    xlog(level, "%s", line);
    {
        // The lock covers only the append, with formatting and logging done outside it. Callers
        // must not hold notes_mutex when they call this function.
        std::lock_guard<std::mutex> lk(notes_mutex);
        notes += line;
    }
    free(line);
}

// Adds a line for the asker of the refresh without logging it, in contrast to
// connector_refresh_note. Null and empty lines are ignored, and a line needs its own newline,
// since none is added.
void connector_refresh_notes_add(const char *line) {
    if (!line || !*line) return;
    std::lock_guard<std::mutex> lk(notes_mutex);
    notes += line;
}

// Copying and emptying happen under one lock, so a note added by another thread is either in this
// result or kept for the next one. A null out discards what has gathered.
void connector_refresh_notes_take(vbuf_t *out) {
    std::lock_guard<std::mutex> lk(notes_mutex);
    if (out) vbuf_append2(out, notes.data(), int(notes.size()));
    notes.clear();
}

// Returns the number of problems found, 0 if there are none, with one line for each in why. All
// sections are visited, so the operator sees the problems together and not one at a time.
int connector_sections_precheck(dynconf3_t *dc, vbuf_t *why) {
    precheck_t pc = {why, 0};
    dynconf3_foreach_section(dc, CONF_SECTION_CONNECTOR, precheck_section, &pc);
    return pc.problems;
}

/* Every section ----------------------------------------------------------------------- */

namespace {

void reset_all_cb(connector_t *c) {
    if (!c) return;
    mutex_lock(c->flaglock);
    // Together with the REMOVED bit this marks a connector as gone until its section is read
    // again. The reading then sets INSTANCES and rebuilds flags2 without the bit, so after a reset
    // followed by a reading, a connector that no section names is left with 0 instances and the
    // mark.
    c->instances = 0;
    // Threads that a refresh does not pause (the merge workers) read the word meanwhile.
    __atomic_fetch_or(&c->flags2, CONNECTOR_FLAG2_REMOVED, __ATOMIC_RELEASE);
    mutex_unlock(c->flaglock);
}

}  // namespace

void connector_reset_instances(connector_t *connector) {
    reset_all_cb(connector);
}

}  // extern "C"
