// The keywords of a CONNECTOR section beyond identity and logging: endpoint, login and
// session timing, message content and reports, addresses, access and routing, and the
// settings of single protocols. Each function reads one keyword (or a run of keywords that
// belong together) as its row of the keyword table in connector-config.cpp comes up; a
// non-zero result fails the section.
#include <ctype.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <string>

#include "connectors/connector-address.h"
#include "connectors/connector-config-rows.h"
#include "connectors/connector-config.h"
#include "connectors/connector-intake.h"
#include "connectors/connector-pacing.h"
#include "connectors/connector-parse.h"
#include "connectors/connector.h"
#include "foundation/dynconf3.h"
#include "foundation/io.h"
#include "foundation/list.h"
#include "foundation/log.h"
#include "foundation/memory.h"
#include "foundation/pbuf.h"
#include "foundation/recode.h"
#include "foundation/regexp.h"
#include "foundation/units.h"
#include "foundation/vbuf.h"
#include "messages/keyword.h"
#include "messages/option.h"
#include "services/access.h"
#include "services/acl.h"
#include "services/filterlist.h"
#include "services/flood.h"
#include "services/ipaccess.h"
#include "services/routelist.h"
#include "smsc/smpp.h"
#include "smsc/ucp.h"
#include "stores/sat.h"
#include "stores/tcdb.h"

namespace connector_config {

namespace {

/* The values of a repeatable keyword (vbuf_t each, owned by the array). */
pbuf_t *values_of(reader_t *r, conf_name_t key) {
    // The array owns its vbufs through this callback, so pbuf_free on the result releases them all
    // and callers must copy any text they keep, as row_names does. A section without the keyword
    // gives an array of size 0, not a null pointer.
    pbuf_t *values = pbuf_create(2, 2, [](void *v) { vbuf_destroy(static_cast<vbuf_t *>(v)); });
    dynconf3_section_append_pbuf(r->section, key, CONF_TYPE_STRING, values);
    return values;
}

/* The keyword's text when it is present and allowed on this connector. */
bool text_of(reader_t *r, const keyword_row_t *row, const char **value) {
    // The text lands in the context's scratch buffer, which other rows reuse. The pointer handed
    // out is therefore good only until the next read into r->ctx->vbuf, and a member that outlives
    // the row needs its own copy. On false, *value is left as the caller set it.
    if (!connector_set_vbuf2(r->section, r->ctx, row->key, row->direction, row->mask,
                             &r->ctx->vbuf))
        return false;
    *value = vbuf_notnull(r->ctx->vbuf);
    return true;
}

/* The keyword's number when it is present and allowed on this connector. */
bool number_of(reader_t *r, const keyword_row_t *row, long *value) {
    // The value alone cannot tell a missing keyword from an explicit 0, since 0 is also the
    // default passed in, so the found flag decides.
    int found = 0;
    long v = dynconf3_section_get_long_value_or_empty(r->section, row->key, 0, &found);
    // The order matters: connector_valid_option is asked only about a keyword that is really
    // there, so an absent one is never judged against the row's direction and protocol mask. On
    // false the caller's *value stays untouched.
    if (!found || !connector_valid_option(r->ctx, row->key, row->direction, row->mask))
        return false;
    *value = v;
    return true;
}

/* Work that must not hold the flag lock: loading logs through the connector. */
template <typename F>
auto unlocked(connector_t *c, F work) KUV_REQUIRES(c->flaglock) {
    // The caller holds c->flaglock on entry and holds it again on return, but other threads may
    // change the connector in between, so members read before the call can be out of date after
    // it. The work must return a value, because its result is stored across the relock; a void
    // callable would not compile.
    mutex_unlock(c->flaglock);
    auto result = work();
    mutex_lock(c->flaglock);
    return result;
}

}  // namespace

/* Generic rows ------------------------------------------------------------------------- */

/* Only a keyword that is present replaces the text: a protocol default (the SMSCI prompt
 * awaited by WAITFOR) stays otherwise. */
int row_text(reader_t *r, const keyword_row_t *row) {
    // row->at must be the offset of a char * member, as text_at casts it blindly. The setter's
    // result is dropped, so this row never fails the section.
    connector_set_string2(r->section, r->ctx, row->key, row->direction, row->mask,
                          text_at(r->c, row->at));
    return 0;
}

// Stores the keyword as a default option under the key in row->word. A row with neither direction
// nor mask takes the plain setter; one with either goes through the variant that is given both
// restrictions.
int row_option(reader_t *r, const keyword_row_t *row) {
    if (row->direction || row->mask)
        connector_set_option2(r->section, r->ctx, row->key, row->direction, row->mask, row->word);
    else
        connector_set_option(r->section, r->ctx, row->key, row->word);
    return 0;
}

// The numeric counterpart of row_option. number_of applies the row's direction and mask, and an
// explicit 0 is stored like any other number, while an absent keyword leaves oh_default alone.
int row_option_int(reader_t *r, const keyword_row_t *row) {
    long v = 0;
    if (number_of(r, row, &v)) qrp_option_replaceint(r->c->oh_default, row->word, (int32_t)v);
    return 0;
}

// Writes to the forced options instead of the defaults. The row's direction and mask are not
// passed on here, so setting them in a table row of this kind has no effect.
int row_foption(reader_t *r, const keyword_row_t *row) {
    connector_set_foption(r->section, r->ctx, row->key, row->word);
    return 0;
}

// Same path as row_option_int, but the number goes to oh_forced. Here direction and mask do count,
// because number_of checks them.
int row_foption_int(reader_t *r, const keyword_row_t *row) {
    long v = 0;
    if (number_of(r, row, &v)) qrp_option_replaceint(r->c->oh_forced, row->word, (int32_t)v);
    return 0;
}

/* word: kind * 4 + field * 2 + direction of the addressinfo slot; bit: 0 address, 1 TON,
 * 2 NPI. An empty address is a value of its own (an empty source on every message). */
int row_address_info(reader_t *r, const keyword_row_t *row) {
    // The three low bits of word select the slot. For example, word 5 is 1 * 4 + 0 * 2 + 1 and
    // gives addressinfo[1][0][1], while word 1 gives addressinfo[0][0][1], the slot
    // row_tonnpi_default falls back on.
    typed_address_t &slot =
        r->c->addressinfo[(row->word >> 2) & 1][(row->word >> 1) & 1][row->word & 1];
    if (row->bit == 0) {
        // An absent keyword leaves the slot's address as it was. A present but empty one passes
        // this test and replaces the address with an empty vbuf, which is different from a null
        // address.
        if (!connector_set_vbuf(r->section, row->key, &r->ctx->vbuf)) return 0;
        // The slot's previous vbuf is released first, then the slot gets a vbuf of its own,
        // because r->ctx->vbuf is overwritten by later rows.
        vbuf_destroy(slot.address);
        slot.address = vbuf_createbuf(vbuf_notnull(r->ctx->vbuf));
        return 0;
    }
    // TON and NPI share this path. The found flag lets an explicit 0 be stored, whereas a missing
    // keyword keeps the slot's present number.
    int found = 0;
    long v = dynconf3_section_get_long_value_or_empty(r->section, row->key, 0, &found);
    if (!found) return 0;
    if (row->bit == 1)
        slot.ton = (int32_t)v;
    else
        slot.npi = (int32_t)v;
    return 0;
}

/* Endpoint, security and session --------------------------------------------------------- */

int row_force_vp(reader_t *r, const keyword_row_t *row) {
    // An absent keyword keeps force_vp. A present one is either empty, which stores the marker -2,
    // or goes through atoi, so that "60" stores 60.
    if (!connector_set_vbuf(r->section, row->key, &r->ctx->vbuf)) return 0;
    /* An empty value removes the validity period of received messages. */
    r->c->force_vp = vbuf_length(r->ctx->vbuf) == 0 ? -2 : atoi(vbuf_tostring(r->ctx->vbuf));
    return 0;
}

int row_prompt(reader_t *r, const keyword_row_t *row) {
    const char *value = nullptr;
    if (!text_of(r, row, &value)) return 0;
    // The stored prompt ends in a newline that the configuration does not contain: "login:" is
    // kept as "login:" plus "\n". The temporary string lives until replace_text has made its copy.
    replace_text(&r->c->prompt, (std::string(value) + "\n").c_str());
    return 0;
}

// One function serves several integer members: row->at picks the member and has to be the offset
// of an int in connector_t. An absent or disallowed keyword leaves the member unchanged.
int row_charcode(reader_t *r, const keyword_row_t *row) {
    long v = 0;
    if (number_of(r, row, &v)) *int_at(r->c, row->at) = (int)v;
    return 0;
}

int row_proxy(reader_t *r, const keyword_row_t *row) {
    connector_t *c = r->c;
    const char *value = nullptr;
    if (!text_of(r, row, &value)) return 0;
    // The new configuration is parsed before the old one is released. When proxy_parse yields
    // null, the connector keeps the proxy it had and the section carries on.
    proxyconfig_t *config = proxy_parse(value);
    if (!config) return 0;
    // The raw bit has to be set before config->flags is copied to c->proxy_flags below, otherwise
    // the two would disagree for PROXYRAW.
    if (row->key == CONF_CONNECTOR_PROXYRAW) config->flags |= PROXYCONFIG_RAW;
    // From here the connector owns config, and the proxy of an earlier reading is freed exactly
    // once before the pointer is replaced.
    proxyconfig_free(c->proxy);
    c->proxy = config;
    c->proxy_flags = config->flags;
    /* Parts of a concatenated message must reach the partner of their first part. */
    c->flags |= CONNECTOR_FLAG_CMR;
    return 0;
}

int row_interfaceversion(reader_t *r, const keyword_row_t *row) {
    connector_t *c = r->c;
    const char *value = nullptr;
    if (!text_of(r, row, &value)) return 0;
    // MM7 versions are kept as text and skip the number check below; c->interfaceversion and the
    // version flag are not touched for that protocol.
    if (c->protocol == PROTOCOL_MM7) {
        replace_text(&c->interfaceversion_str, value);
        return 0;
    }
    char *end = nullptr;
    // Base 0 accepts decimal, a 0x prefix and octal with a leading zero, so "34" and "0x22" both
    // give 34.
    long v = strtol(value, &end, 0);
    // An empty value, or text left over after the number such as "34a", fails the section in every
    // mode, not just in verify mode.
    if (!*value || *end) {
        CONNFILELOG(
            c, XLOG_ERROR,
            "%s: %s INTERFACEVERSION value should be `33', `34' or `50' (without the quotes)\n", FN,
            r->name);
        return -1;
    }
    c->interfaceversion = (int)v;
    c->flags2 |= CONNECTOR_FLAG2_INTERFACEVERSION;
    /* Version 3.3 peers know message ids only in hexadecimal. */
    if (v <= 33) {
        // A version of 33 sets the hexadecimal flag and 34 does not. HEXID_SET is raised beside it
        // to record that the id format has been decided, just as row_hexid does for an explicit
        // keyword.
        c->flags |= CONNECTOR_FLAG_HEXID;
        c->flags2 |= CONNECTOR_FLAG2_HEXID_SET;
    }
    return 0;
}

int row_hexid(reader_t *r, const keyword_row_t *row) {
    // The mask restricts the keyword to SMPP. HEXID_SET goes into flags2 and depends on the
    // setter's result, not on the value of HEXID, so code can tell a chosen id format from one
    // that was merely left at its default.
    if (connector_set_flag2(r->section, r->ctx, row->key, 0, M_SMPP, &r->c->flags,
                            CONNECTOR_FLAG_HEXID))
        r->c->flags2 |= CONNECTOR_FLAG2_HEXID_SET;
    return 0;
}

int row_modem(reader_t *r, const keyword_row_t *row) {
    connector_t *c = r->c;
    // Naming a modem also changes the kind of connection, so everything below is skipped when the
    // keyword is missing and the connector keeps its conntype.
    if (!connector_set_string(r->section, r->ctx, row->key, &c->modem)) return 0;
    c->conntype = CONNECTOR_CONNTYPE_MODEM;
    // A modem connector runs at most one instance. Only a larger number is lowered, so a count of
    // 0, which other rows use to disable a connector, stays 0.
    if (c->instances > 1) c->instances = 1;
    return 0;
}

int row_initstring(reader_t *r, const keyword_row_t *row) {
    connector_t *c = r->c;
    if (!connector_set_string(r->section, r->ctx, row->key, &c->initstring)) return 0;
    // This looks at the member row_modem fills, so MODEM has to be read before INITSTRING in the
    // table for a new modem connector to pass.
    if (c->modem) return 0;
    CONNFILELOG(c, XLOG_ERROR, "%s: %s INITSTRING only supported for MODEM connectors\n", FN,
                r->name);
    // fatal() is -1 only in verify mode. In a normal start the message is logged, the text stays
    // stored and the section is still accepted; many rows below use this same split between a hard
    // -1 and fatal().
    return r->fatal();
}

// Users files that stopped on a row (connector_usersfile_failures).
int usersfile_failures = 0;

/* USERDB and USERDB_FORCE; the second one ends the reading of the user store. */
int row_userdb(reader_t *r, const keyword_row_t *row) {
    connector_t *c = r->c;
    mutex_assert_held(c->flaglock);  // connector_createone reads every row under it
    bool force = row->key == CONF_CONNECTOR_USERDB_FORCE;
    // USERDB_FORCE drops the USERS setting when it is taken, so the check for both being set
    // cannot trip afterwards. Plain USERDB leaves c->users alone.
    if (connector_set_string2(r->section, r->ctx, row->key, IN_ONLY, 0, &c->userdb) && force)
        replace_text(&c->users, nullptr);
    // The plain USERDB row only stores the name. Loading waits for the USERDB_FORCE row, which
    // runs its second half even when that keyword is absent, because only then is it settled which
    // store applies.
    if (!force) return 0;

    if (c->users && c->userdb) {
        CONNFILELOG(c, XLOG_ERROR, "%s: Can't use both USERS and USERDB in connector <%s>\n", FN,
                    r->name);
        // Two user stores on one connector fail the section in every mode, since nothing here
        // could choose between them.
        return -1;
    }
    if (c->users) {
        // A running connector keeps its accounts when the file no longer loads whole.
        int errors = unlocked(c, [&] {
            // The two loaders differ in what a failure leaves behind: a new connector is filled
            // directly, while a known one goes through the refresh variant, which spares the
            // accounts it already has.
            return r->isnew ? accessuser_load(c, c->users) : accessuser_load_refresh(c, c->users);
        });
        if (errors) {
            // The counter is atomic because connector_usersfile_failures reads it without
            // c->flaglock. Relaxed order is enough, as the number guards no other data. It is
            // counted outside verify mode too, where the return below lets the section pass.
            __atomic_add_fetch(&usersfile_failures, 1, __ATOMIC_RELAXED);
            CONNFILELOG(c, XLOG_ERROR,
                        "%s: Errors when loading the users file %s for connector %s\n", FN,
                        c->users, r->name);
            return r->fatal();
        }
    } else if (c->userdb) {
        // The lambda returns a dummy 0 because unlocked() stores the result of the work and cannot
        // take one that returns void.
        unlocked(c, [&] {
            connector_set_userdb(c, c->userdb);
            return 0;
        });
    }
    return 0;
}

int row_access(reader_t *r, const keyword_row_t *row) {
    connector_t *c = r->c;
    pbuf_t *values = values_of(r, row->key);
    // The size is tested first so that a missing ACCESS is not checked against the direction. The
    // parsed entries are collected in c->aah, which the rest of this function inspects.
    if (pbuf_size(values) > 0 && connector_valid_option(r->ctx, row->key, IN_ONLY, 0))
        ipaccess_parse_vbufs(values, &c->aah);
    pbuf_free(values);
    // What follows only writes log lines about an incoming connector without a user store. It
    // relies on c->users and c->userdb being final, so this row belongs after the USERDB rows.
    if (!is_incoming(c) || c->users || c->userdb) return 0;
    bool mms = c->protocol == PROTOCOL_MM1 || c->protocol == PROTOCOL_EAIF ||
               c->protocol == PROTOCOL_MM7 || c->protocol == PROTOCOL_PAP ||
               c->protocol == PROTOCOL_CMGPAP;
    if (mms && pbuf_size(c->aah) == 0) {
        // An MMS peer is checked by its login or by this connector's own address list.
        CONNFILELOG(c, XLOG_WARNING,
                    "%s: Connector %s has neither USERS, USERDB nor ACCESS set: every request is "
                    "refused.\n",
                    FN, r->name);
        return 0;
    }
    // Both branches concern a connector that asks for no login. With an address list the message
    // is informational; without one it becomes a warning, as neither check is configured.
    if (pbuf_size(c->aah) > 0)
        CONNFILELOG(c, XLOG_INFO,
                    "%s: Connector %s has neither USERS nor USERDB set, access does not require "
                    "authentication.\n",
                    FN, r->name);
    else
        CONNFILELOG(c, XLOG_WARNING,
                    "%s: Connector %s has neither USERS nor USERDB set, access does not require "
                    "authentication. Consider restricting access using the ACCESS option.\n",
                    FN, r->name);
    return 0;
}

int row_quotedsubject(reader_t *r, const keyword_row_t *row) {
    const char *value = nullptr;
    if (!text_of(r, row, &value)) return 0;
    // strlen counts bytes, so exactly two single-byte characters pass: "[]" is accepted, "[" and
    // "[[]" are not. The failure is a hard -1 and the previous text stays.
    if (strlen(value) != 2) {
        CONNFILELOG(r->c, XLOG_ERROR,
                    "%s: Invalid value for QUOTEDSUBJECT, must be a string with 2 characters\n",
                    FN);
        return -1;
    }
    replace_text(&r->c->quotedsubject, value);
    return 0;
}

int row_msgdelay(reader_t *r, const keyword_row_t *row) {
    // The keyword counts in units of 100 of the member. The current value is first converted to
    // that unit so that an absent keyword writes back what was there: 500 becomes 5 and returns as
    // 500, while a configured 3 stores 300.
    int tenths = r->c->msgdelay / 100;
    connector_update_if_set(r->section, row->key, &tenths);
    r->c->msgdelay = tenths * 100;
    return 0;
}

int row_throughput(reader_t *r, const keyword_row_t *row) {
    connector_t *c = r->c;
    int found = 0;
    long v = dynconf3_section_get_long_value_or_empty(r->section, row->key, 0, &found);
    if (!found) return 0;
    int rate = (int)v;
    // The general keyword writes all three rates and the directional ones only their own, so
    // THROUGHPUT has to be read first. With THROUGHPUT=10 and THROUGHPUT_IN=4 the result is 4
    // incoming and 10 outgoing; in the reverse order the 4 would be lost.
    switch (row->key) {
        case CONF_CONNECTOR_THROUGHPUT:
            c->throughput = c->throughput_in = c->throughput_out = rate;
            CONNFILELOG(c, XLOG_DEBUG, "%s: %s setting THROUGHPUT to %d\n", FN, r->name, rate);
            break;
        case CONF_CONNECTOR_THROUGHPUT_IN:
            c->throughput_in = rate;
            CONNFILELOG(c, XLOG_DEBUG, "%s: %s setting incoming THROUGHPUT to %d\n", FN, r->name,
                        rate);
            break;
        default:
            c->throughput_out = rate;
            CONNFILELOG(c, XLOG_DEBUG, "%s: %s setting outgoing THROUGHPUT to %d\n", FN, r->name,
                        rate);
            break;
    }
    return 0;
}

/* After the last of the three rates: the connector's pacer follows them (a rate of 0 or none
 * sets no pacer for that direction); an unchanged rate keeps the pacer's history. */
int row_throughput_out(reader_t *r, const keyword_row_t *row) {
    // This row's own keyword has to be applied before the pacer is built, since the code below
    // reads the final c->throughput_out.
    row_throughput(r, row);
    connector_t *c = r->c;
    // Nothing is needed when there is no pacer and no rate. An existing pacer is still updated
    // when both rates have gone to 0, otherwise a refresh that removes the limits would leave the
    // old ones active.
    if (!c->throttle && c->throughput_in <= 0 && c->throughput_out <= 0) return 0;
    // The result must be stored back, because the first call passes a null pacer and gets a new
    // one. Rates of 10 in and 0 out are passed as 10 and -1.
    c->throttle = throttle_update(c->throttle, c->throughput_in > 0 ? c->throughput_in : -1,
                                  c->throughput_out > 0 ? c->throughput_out : -1);
    return 0;
}

int row_mapping(reader_t *r, const keyword_row_t *row) {
    connector_t *c = r->c;
    const char *value = nullptr;
    // The old mapping goes before the keyword is looked at, so a refresh whose section no longer
    // has it, or has it empty, ends without a mapping. A file that cannot be read also leaves the
    // pointer null.
    mapping_free(c->mapping);
    c->mapping = nullptr;
    if (!text_of(r, row, &value) || !*value) return 0;
    c->mapping = mapping_load(value);
    if (!c->mapping) {
        CONNFILELOG(c, XLOG_ERROR, "%s: %s can't read %s `%s'\n", FN, r->name, keyname(row->key),
                    value);
        return r->fatal();
    }
    return 0;
}

int row_xauth_user(reader_t *r, const keyword_row_t *row) {
    connector_t *c = r->c;
    bool user = row->key == CONF_CONNECTOR_XAUTHUSERNAME;
    char **field = user ? &c->authusername : &c->authpassword;
    // Only an outgoing connector takes these two keywords. The member and its have_ mark change
    // together, so the mark means that this very section supplied the value.
    if (!connector_set_string2(r->section, r->ctx, row->key, OUT_ONLY, 0, field)) return 0;
    if (user) {
        r->have_authusername = 1;
        /* The name and the password travel joined by a colon. */
        if (strchr(*field, ':')) {
            CONNFILELOG(c, XLOG_DEBUG, "%s: Invalid character in XAUTHUSERNAME %s, connector %s\n",
                        FN, *field, r->name);
            return -1;
        }
    } else {
        r->have_authpassword = 1;
    }
    return 0;
}

int row_xauth(reader_t *r, const keyword_row_t *row) {
    connector_t *c = r->c;
    // These two look at the plain USERNAME and PASSWORD options, so the rows that store them have
    // to come before this one for the default further down to see them.
    bool login = qrp_oh_get(c->oh_default, QRP_KEY_USERNAME) != nullptr;
    bool password = qrp_oh_get(c->oh_default, QRP_KEY_PASSWORD) != nullptr;
    int found = 0;
    dynconf3_section_get_string_value_or_empty(r->section, row->key, &r->ctx->vbuf, &found);
    if (found) {
        const char *value = vbuf_notnull(r->ctx->vbuf);
        CONNFILELOG(c, XLOG_DEBUG2, "%s: connector `%s' got xauth `%s'\n", FN, r->name, value);
        std::string chosen = value;
        int rc = 0;
        // Web and MMS connectors know only BASIC here, compared without regard to case, and an
        // empty value means BASIC too. The spelling from the configuration is kept when it
        // matches.
        if (has_protocol(M_WEB, c)) {
            if (chosen.empty()) chosen = "BASIC";
            if (strcasecmp(chosen.c_str(), "BASIC") != 0) {
                CONNFILELOG(c, XLOG_ERROR, "%s: Invalid XAUTH=%s for connector %s, forcing BASIC\n",
                            FN, value, r->name);
                chosen = "BASIC";
                // The result is held back in rc so that the fallback is stored below before the
                // row returns. In normal operation the connector then runs with BASIC; verify mode
                // rejects the section.
                rc = r->fatal();
            }
        } else if (c->protocol == PROTOCOL_SMTP) {
            CONNFILELOG(c, XLOG_DEBUG, "%s: %s Using xauth `%s'\n", FN, r->name, value);
            // SMTP takes three methods, compared without regard to case. An empty value also
            // passes and is stored as it is.
            if (!chosen.empty() && strcasecmp(value, "PLAIN") != 0 &&
                strcasecmp(value, "LOGIN") != 0 && strcasecmp(value, "CRAM-MD5") != 0) {
                CONNFILELOG(c, XLOG_ERROR,
                            "%s: Invalid XAUTH=%s for connector %s, forcing CRAM-MD5\n", FN, value,
                            r->name);
                chosen = "CRAM-MD5";
                rc = r->fatal();
            }
        } else {
            CONNFILELOG(c, XLOG_ERROR, "%s: %s Invalid xauth %s\n", FN, r->name, value);
            // A protocol outside the two groups has no use for the keyword, and naming it there
            // fails the section in every mode.
            return -1;
        }
        replace_text(&c->xauth, chosen.c_str());
        if (rc) return rc;
    } else if (is_outgoing(c) && c->protocol == PROTOCOL_SMTP && (login || c->authusername) &&
               (password || c->authpassword) && (c->tls >= 1 || c->sslinfo)) {
        // LOGIN merely base64-encodes the name and password, so this default is tied to a
        // connection with TLS or SSL. Without either, xauth stays unset here and row_auth_checks
        // later picks CRAM-MD5 for an SMTP connector that has a USERNAME.
        replace_text(&c->xauth, "LOGIN");
        CONNFILELOG(c, XLOG_DEBUG,
                    "%s: No XAUTH given for connector %s, defaulting to %s as %s is set.\n", FN,
                    r->name, "LOGIN", c->tls >= 1 ? "TLS" : "SSL");
    }
    // row_auth_checks tests whether c->xauth is null, not what it says. Giving it a non-null text
    // here sends a connector with XAUTHUSERNAME or XAUTHPASSWORD but no XAUTH through the XAUTH
    // checks there.
    if (!c->xauth && (c->authusername || c->authpassword)) replace_text(&c->xauth, "");
    return 0;
}

/* The combinations of login settings, after every other keyword. */
int row_auth_checks(reader_t *r, const keyword_row_t *) {
    connector_t *c = r->c;
    bool login = qrp_oh_get(c->oh_default, QRP_KEY_USERNAME) != nullptr;
    bool password = qrp_oh_get(c->oh_default, QRP_KEY_PASSWORD) != nullptr;
    const char *name = r->name;
    // Disabling means zero instances: the section is accepted in normal operation but starts
    // nothing, while verify mode rejects it. Each format passed in must take exactly two strings,
    // FN and the connector name.
    auto disable = [&](const char *format) {
        CONNFILELOG(c, XLOG_ERROR, format, FN, name);
        c->instances = 0;
        return r->fatal();
    };
    if (is_incoming(c)) {
        bool store = c->users || c->userdb;
        // An SMTP listener with a user store needs a method to offer, so CRAM-MD5 is filled in.
        // The connector stays enabled, but verify mode still reports the omission as a failure.
        if (store && !c->xauth && c->protocol == PROTOCOL_SMTP) {
            replace_text(&c->xauth, "CRAM-MD5");
            CONNFILELOG(c, XLOG_WARNING,
                        "%s: Must use XAUTH for %s when USERS/USERDB present. Using default %s.\n",
                        FN, name, "CRAM-MD5");
            return r->fatal();
        }
        if (!store && c->xauth)
            return disable(
                "%s: Must use USERS/USERDB for %s when XAUTH present. Connector disabled.\n");
        return 0;
    }
    if (!is_outgoing(c)) return 0;
    // XAUTHUSERNAME takes precedence: once it is present, the XAUTH pair alone decides and
    // USERNAME is not examined. Its password is mandatory.
    if (c->xauth && c->authusername) {
        if (!c->authpassword)
            return disable(
                "%s: Must use XAUTHPASSWORD for %s when XAUTHUSERNAME present. Connector "
                "disabled.\n");
        // Both kinds of password are configured. The plain one remains in the default options and
        // only a warning is written; the connector is not disabled.
        if (password) {
            CONNFILELOG(c, XLOG_WARNING,
                        "%s: PASSWORD ignored for %s when XAUTHUSERNAME/XAUTHPASSWORD present.\n",
                        FN, name);
            return r->fatal();
        }
        return 0;
    }
    if (c->xauth) {
        // Without XAUTHUSERNAME the plain pair has to serve. Only when both halves are missing is
        // the connector disabled; one of them is enough to pass.
        if (!login && !password)
            return disable(
                "%s: Must use USERNAME/PASSWORD or XAUTHUSERNAME/XAUTHPASSWORD for %s when XAUTH "
                "present. Connector disabled.\n");
        return 0;
    }
    // Reached only while c->xauth is still null, so neither an explicit XAUTH nor the LOGIN
    // default of row_xauth is ever overwritten here.
    if (c->protocol == PROTOCOL_SMTP && login) {
        replace_text(&c->xauth, "CRAM-MD5");
        CONNFILELOG(c, XLOG_ERROR,
                    "%s: Must use XAUTH for %s when USERNAME present. Using default %s.\n", FN,
                    name, "CRAM-MD5");
        return r->fatal();
    }
    if (c->protocol == PROTOCOL_CMGPAP)
        return disable("%s: Must use XAUTH for CMGPAP connector %s. Connector disabled.\n");
    return 0;
}

int row_error_limit(reader_t *r, const keyword_row_t *row) {
    connector_t *c = r->c;
    if (!connector_set_vbuf(r->section, row->key, &r->ctx->vbuf)) return 0;
    const char *value = vbuf_notnull(r->ctx->vbuf);
    /* The interval takes the time units of the rotation settings. */
    int64_t parsed[2] = {0, 0};
    int count = 0;
    char unit = 0;
    // The shared parser fills at most the two slots of parsed that this row expects, along with
    // their count and the unit letter. On this and the next failure the connector keeps its
    // earlier limits.
    if (dynconf_parse_rotate_values("ERROR_LIMIT", value, parsed, &count, &unit) != 0) {
        CONNFILELOG(c, XLOG_ERROR, "%s: %s Can't parse ERROR_LIMIT value `%s'\n", FN, r->name,
                    value);
        return r->fatal();
    }
    // Both parts are required, so an interval with no maximum count is refused although it parses.
    if (count != 2) {
        CONNFILELOG(c, XLOG_ERROR,
                    "%s: %s ERROR_LIMIT value `%s' is not in the form `interval:maxcount'\n", FN,
                    r->name, value);
        return r->fatal();
    }
    // Only the interval is scaled by the unit; the count is taken as written. For "10:3" the
    // interval is 10 times the unit's factor and the maximum is 3.
    c->error_limit_interval = (int)(parsed[0] * dynconf_time_unit(unit));
    c->error_limit_maxcount = (int)parsed[1];
    return 0;
}

int row_modem_bps(reader_t *r, const keyword_row_t *row) {
    connector_t *c = r->c;
    long v = 0;
    if (!number_of(r, row, &v)) return 0;
    // get_speed returns a negative number for a rate it does not support. The check comes before
    // the assignment, so the message can print the rate that stays in force.
    if (v > 0 && get_speed((int)v) < 0) {
        CONNFILELOG(c, XLOG_ERROR,
                    "%s: Connector %s has invalid MODEM_BPS value %d, using the default %d\n", FN,
                    r->name, (int)v, c->modem_bps);
        return r->fatal();
    }
    // Zero and negative values are ignored without a message and leave the present rate.
    if (v > 0) c->modem_bps = (int)v;
    return 0;
}

int row_smpptz(reader_t *r, const keyword_row_t *row) {
    connector_t *c = r->c;
    // Only SMPP uses the zone here. For other protocols the member is cleared, so nothing stays
    // behind from an earlier reading.
    if (c->protocol != PROTOCOL_SMPP) {
        replace_text(&c->tz, nullptr);
        return 0;
    }
    // An absent keyword falls back to the global value in the context, copied into the scratch
    // buffer so that one line below serves both sources. A keyword that is present but empty does
    // not fall back: it ends as a null c->tz.
    if (!connector_set_vbuf(r->section, row->key, &r->ctx->vbuf))
        vbuf_setvbuf(&r->ctx->vbuf, vbuf_notnull(r->ctx->smpptz), vbuf_length(r->ctx->smpptz));
    replace_text(&c->tz, vbuf_length(r->ctx->vbuf) > 0 ? vbuf_tostring(r->ctx->vbuf) : nullptr);
    return 0;
}

/* Session window, lengths, mode and idleness. */

int row_obsolete_window(reader_t *r, const keyword_row_t *row) {
    int found = 0;
    long v = dynconf3_section_get_long_value_or_empty(r->section, row->key, 0, &found);
    if (!found || !connector_valid_option(r->ctx, row->key, 0, M_WINDOWED)) return 0;
    // These are the same two members row_windowsize writes, so when a section has both keywords
    // the row that runs later decides.
    r->c->opsmaxpending = r->c->opsmaxoutstanding = (int)v;
    CONNFILELOG(r->c, XLOG_WARNING, "%s: %s %s is obsolete. Please use WINDOWSIZE instead.\n", FN,
                r->name, keyname(row->key));
    return 0;
}

int row_windowsize(reader_t *r, const keyword_row_t *row) {
    connector_t *c = r->c;
    int found = 0;
    dynconf3_section_get_string_value_or_empty(r->section, row->key, &r->ctx->vbuf, &found);
    if (!found) return 0;
    const char *value = vbuf_tostring(r->ctx->vbuf);
    // The same value as r->fatal(), taken once because several branches return it.
    int fatal = r->ctx->test ? -1 : 0;
    // The word must be lower case. It raises a flag and leaves both window members as they are, so
    // they still hold the protocol default or an earlier number.
    if (strcmp(value, "auto") == 0) {
        if (has_protocol(M_WINDOWED, c)) {
            c->flags2 |= CONNECTOR_FLAG2_WINDOWSIZE;
            return 0;
        }
        CONNFILELOG(c, XLOG_DEBUG,
                    "%s: %s WINDOWSIZE can only be used with CIMD2, OIS, SMPP and UCP\n", FN,
                    r->name);
        return fatal;
    }
    char *end = nullptr;
    long n = strtol(value, &end, 10);
    // Only a value with no leading number is refused; strtol stops at the first other character,
    // so "10 " still counts as 10.
    if (end == value) {
        CONNFILELOG(c, XLOG_WARNING, "%s: Connector %s has non-numeric parameter `%s': `%s'\n", FN,
                    r->name, "WINDOWSIZE", value);
        return fatal;
    }
    int rc = 0;
    if (c->protocol == PROTOCOL_UCP) {
        // A UCP transaction reference has two digits, which bounds the operations that can be open
        // at once. A value of 120 is lowered to 99 and still stored below; rc merely makes verify
        // mode fail afterwards.
        if (n > 99) {
            CONNFILELOG(
                c, XLOG_WARNING,
                "%s: %s WINDOWSIZE can be at most 99 for a UCP connector. Lowering it to 99.\n", FN,
                r->name);
            n = 99;
            rc = fatal;
        }
    } else if (!has_protocol(M_CIMD2 | M_SMPP | M_OIS, c)) {
        CONNFILELOG(c, XLOG_WARNING,
                    "%s: %s WINDOWSIZE can only be used with CIMD2, OIS, SMPP and UCP\n", FN,
                    r->name);
        return fatal;
    }
    // The limits on pending and on outstanding operations always move together here, as in
    // row_obsolete_window.
    c->opsmaxpending = c->opsmaxoutstanding = (int)n;
    return rc;
}

int row_opsmaxexpired(reader_t *r, const keyword_row_t *row) {
    connector_set_int2(r->section, r->ctx, row->key, 0, M_WINDOWED, &r->c->opsmaxexpired);
    return 0;
}

int row_longmessage(reader_t *r, const keyword_row_t *row) {
    connector_t *c = r->c;
    // The clamp below also covers the value already in the member when the keyword is absent. The
    // result is always between 1 and 255: 0 becomes 1 without a message and 300 becomes 255 with
    // one.
    connector_update_if_set(r->section, row->key, &c->longmessage);
    if (c->longmessage < 1) c->longmessage = 1;
    if (c->longmessage > 255) {
        CONNFILELOG(c, XLOG_DEBUG,
                    "%s: Value %d for LONGMESSAGE on connector %s too large, set to 255.\n", FN,
                    c->longmessage, r->name);
        c->longmessage = 255;
    }
    return 0;
}

int row_maxmessagelength(reader_t *r, const keyword_row_t *row) {
    // Only an incoming SMTP connector takes this limit; elsewhere the member keeps its default.
    connector_set_int2(r->section, r->ctx, row->key, IN_ONLY, M_SMTP, &r->c->maxmessagelength);
    return 0;
}

int row_longmode(reader_t *r, const keyword_row_t *row) {
    int found = 0;
    dynconf3_section_get_string_value_or_empty(r->section, row->key, &r->ctx->vbuf, &found);
    if (!found) return 0;
    const char *value = vbuf_tostring(r->ctx->vbuf);
    // The words are matched exactly, in upper case. TRUNCATE stores 0 and REJECT stores 1;
    // anything else fails the section in every mode and leaves longmode unchanged.
    if (strcmp(value, "TRUNCATE") == 0)
        r->c->longmode = 0;
    else if (strcmp(value, "REJECT") == 0)
        r->c->longmode = 1;
    else {
        CONNFILELOG(r->c, XLOG_WARNING, "%s: Unrecognized LONGMODE setting `%s' on connector %s\n",
                    FN, value, r->name);
        return -1;
    }
    return 0;
}

int row_mode(reader_t *r, const keyword_row_t *row) {
    int found = 0;
    dynconf3_section_get_string_value_or_empty(r->section, row->key, &r->ctx->vbuf, &found);
    if (!found) return 0;
    const char *value = vbuf_tostring(r->ctx->vbuf);
    // The stored numbers are 1 for TX, 2 for RX and 3 for TRX, which is the sum of the other two.
    // The comparison is exact, so lower-case words are refused.
    if (strcmp(value, "TX") == 0)
        r->c->mode = 1;
    else if (strcmp(value, "RX") == 0)
        r->c->mode = 2;
    else if (strcmp(value, "TRX") == 0)
        r->c->mode = 3;
    else {
        CONNFILELOG(r->c, XLOG_WARNING, "%s: Unrecognized MODE setting `%s' on connector %s\n", FN,
                    value, r->name);
        return -1;
    }
    return 0;
}

int row_idletimeout(reader_t *r, const keyword_row_t *row) {
    connector_t *c = r->c;
    connector_update_if_set(r->section, row->key, &c->idletimeout);
    int rc = 0;
    // KEEPALIVE must have been read already. With a keepalive of 60, an idle timeout of 60 is
    // raised to 70, since an equal value could close the session just as the keepalive is due. An
    // idle timeout of 0 is not compared at all.
    if (c->idletimeout > 0 && c->keepalive >= c->idletimeout) {
        CONNFILELOG(
            c, XLOG_WARNING,
            "%s: %s The IDLETIMEOUT value (%d) must be higher than the KEEPALIVE value (%d), "
            "idletimeout will be changed to %d\n",
            FN, r->name, c->idletimeout, c->keepalive, c->keepalive + 10);
        // Changed only after the message, which prints the configured value next to the corrected
        // one.
        c->idletimeout = c->keepalive + 10;
        rc = r->ctx->test ? -1 : 0;
    }
    // This check is independent of the one above, which is why that one records its result in rc
    // instead of returning. It only warns, and it needs the protocol's func_keepalive to be filled
    // in before this row.
    if (c->keepalive > 0 && !c->func_keepalive)
        CONNFILELOG(c, XLOG_WARNING,
                    "%s: option KEEPALIVE is not supported for protocol %s on connector %s\n", FN,
                    connector_getprotocolstr(c->protocol), r->name);
    return rc;
}

int row_first_trn(reader_t *r, const keyword_row_t *row) {
    connector_update_if_set(r->section, row->key, &r->c->first_trn);
    return 0;
}

int row_tcpsourceip(reader_t *r, const keyword_row_t *row) {
    // For YOQ the keyword is passed over silently: no option is stored and the section does not
    // fail.
    if (r->c->protocol == PROTOCOL_YOQ) return 0;
    connector_set_option2(r->section, r->ctx, row->key, OUT_ONLY, 0, QRP_KEY_TCPSOURCEIP);
    return 0;
}

int row_simulate(reader_t *r, const keyword_row_t *row) {
    // The default is 0 rather than the current value, so a refresh without the keyword switches
    // simulation off again. Any positive number stores 1.
    r->c->simulate = dynconf3_section_get_long_value(r->section, row->key, 0) > 0 ? 1 : 0;
    return 0;
}

// The second copy takes its text from r->ctx->vbuf, which connector_set_option has filled, so no
// other read may come between the two calls.
int row_quotedreply_separator(reader_t *r, const keyword_row_t *row) {
    /* The text conversion reads the member; plugins see the option. */
    if (connector_set_option(r->section, r->ctx, row->key, QRP_KEY_QUOTEDREPLY_SEPARATOR))
        replace_text(&r->c->quotedreply_separator, vbuf_notnull(r->ctx->vbuf));
    return 0;
}

/* Message content, coding, validity and reports ------------------------------------------ */

/* DEFAULT_CHARCODE_TEXT with its _IN and _OUT forms, read together as one setting. */
int row_default_charcodes(reader_t *r, const keyword_row_t *) {
    connector_t *c = r->c;
    int rc = 0;
    int found_both = 0, found_in = 0, found_out = 0;
    long both = dynconf3_section_get_long_value_or_empty(
        r->section, CONF_CONNECTOR_DEFAULT_CHARCODE_TEXT, 0, &found_both);
    long in = dynconf3_section_get_long_value_or_empty(
        r->section, CONF_CONNECTOR_DEFAULT_CHARCODE_TEXT_IN, both, &found_in);
    long out = dynconf3_section_get_long_value_or_empty(
        r->section, CONF_CONNECTOR_DEFAULT_CHARCODE_TEXT_OUT, both, &found_out);
    // Each direction falls back to the common value on its own. With only the common keyword at
    // GSM7 both directions get GSM7; adding the _IN form at LATIN1 changes incoming text alone.
    if (!found_in) in = both;
    if (!found_out) out = both;
    const char *pname = connector_getprotocolstr(c->protocol);
    // YOQ, DLL and HTTP may also use UTF8; further down, UCS2 is accepted for outgoing text on YOQ
    // and DLL only.
    bool wide = has_protocol(M_YOQ | M_DLL | M_HTTP, c);

    if (found_both || found_in) {
        if (in == CHARCODE_GSM7 || in == CHARCODE_LATIN1) {
            // GSM7 and LATIN1 set the soft default as well, while the UTF8 branch leaves that
            // member as it was.
            c->default_charcode_text_in = c->default_charcode_text_in_soft = (int)in;
            c->flags2 |= CONNECTOR_FLAG2_CHARCODE_CONVERT;
        } else if (in == CHARCODE_UTF8 && wide) {
            c->default_charcode_text_in = (int)in;
            c->flags2 |= CONNECTOR_FLAG2_CHARCODE_CONVERT;
        } else {
            CONNFILELOG(
                c, XLOG_WARNING,
                "%s: Connector %s has invalid value %d for DEFAULT_CHARCODE_TEXT/_IN. The only "
                "valid values for protocol %s are %s.\n",
                FN, r->name, (int)in, pname, wide ? "GSM7, LATIN1 and UTF8" : "GSM7 and LATIN1");
            rc = r->fatal();
        }
    }
    bool json = c->protocol == PROTOCOL_HTTP && c->subprotocol == SUBPROTOCOL_JSON;
    // HTTP connectors with the JSON subprotocol ignore the outgoing setting without a message; a
    // bad incoming value is still reported above.
    if ((found_both || found_out) && !json) {
        bool lib = has_protocol(M_YOQ | M_DLL, c);
        bool taken = true;
        // A reference, so the switch edits the connector's mask of output encodings in place.
        int &enc = c->supported_output_encodings;
        switch (out) {
            case CHARCODE_LATIN1:
                // Clears bits 1 and 4 and sets 32, so a mask of 7 becomes 2 | 32 = 34.
                enc = (enc & ~(1 | 4)) | 32;
                break;
            case CHARCODE_GSM7:
                enc &= ~32;
                break;
            case CHARCODE_UCS2:
                enc &= ~(1 | 2 | 4 | 8 | 32);
                taken = lib;
                break;
            case CHARCODE_UTF8:
                // UTF8 keeps only what lies outside 1, 16 and 32, so a mask of 63 becomes 14.
                enc &= ~(1 | 16 | 32);
                taken = wide;
                break;
            default:
                taken = false;
                break;
        }
        if (taken) {
            c->default_charcode_text_out = (int)out;
            c->flags2 |= CONNECTOR_FLAG2_CHARCODE_CONVERT;
        } else {
            CONNFILELOG(
                c, XLOG_WARNING,
                "%s: Connector %s has invalid value %d for DEFAULT_CHARCODE_TEXT/_OUT. The only "
                "valid values for protocol %s are %s.\n",
                FN, r->name, (int)out, pname,
                lib                            ? "GSM7, LATIN1, UTF8 and UCS2"
                : c->protocol == PROTOCOL_HTTP ? "GSM7, LATIN1 and UTF8"
                                               : "GSM7 and LATIN1");
            // An incoming failure already recorded in rc is kept, and both messages appear in one
            // pass over the section.
            if (!rc) rc = r->fatal();
        }
    }
    // The UTF8 default applies only while no outgoing code has been chosen, so it has to come
    // after the switch above; an explicit setting is left alone.
    if (c->protocol == PROTOCOL_HTTP && c->subprotocol == SUBPROTOCOL_DYNAMIC &&
        c->default_charcode_text_out == CONNECTOR_UNSET) {
        c->default_charcode_text_out = CHARCODE_UTF8;
        c->flags2 |= CONNECTOR_FLAG2_CHARCODE_CONVERT;
    }
    if (json) c->flags2 |= CONNECTOR_FLAG2_CHARCODE_CONVERT;
    // A global default text code turns conversion on for every connector read, even if its own
    // section sets none of the three keywords.
    if (dynconf3_get_long_value(r->ctx->dc3, CONF_DEFAULT_CHARCODE_TEXT, 0) > 0)
        c->flags2 |= CONNECTOR_FLAG2_CHARCODE_CONVERT;
    return rc;
}

// Shows the combined outcome of the character-code rows, so its place in the table must be after
// them. It changes nothing.
int row_charcode_convert_log(reader_t *r, const keyword_row_t *) {
    connector_t *c = r->c;
    CONNFILELOG(c, XLOG_DEBUG2, "%s: %s convert? %s default_out %d force_charcode %d in_soft %d\n",
                FN, r->name, (c->flags2 & CONNECTOR_FLAG2_CHARCODE_CONVERT) ? "yes" : "no",
                c->default_charcode_text_out, c->force_charcode, c->default_charcode_text_in_soft);
    return 0;
}

int row_default_msgtype(reader_t *r, const keyword_row_t *row) {
    connector_t *c = r->c;
    int rc = 0;
    if (connector_set_vbuf(r->section, row->key, &r->ctx->vbuf)) {
        const char *value = vbuf_notnull(r->ctx->vbuf);
        static const struct {
            const char *word;
            int type;
        } types[] = {{"NORMAL", 1}, {"SMS", 1}, {"EMAIL", 6}, {"MMS", 7}, {"FAX", 8}};
        // None of the table's types is 0, so 0 can stand for a word that was not found. The words
        // match exactly, and NORMAL and SMS mean the same type.
        int type = 0;
        for (const auto &t : types)
            if (strcmp(value, t.word) == 0) type = t.type;
        if (!type) {
            CONNFILELOG(c, XLOG_ERROR, "%s: %s Unrecognized DEFAULT_MSGTYPE `%s'\n", FN, r->name,
                        value);
            // The unknown word is replaced by type 1, which is stored below; in normal operation
            // the section is accepted with it.
            type = 1;
            rc = r->fatal();
        }
        c->default_msgtype = type;
    }
    // Checked even without the keyword, because the type may come from the protocol default.
    // PARSEMESSAGE goes only with types 1 and 7; with another type the connector gets zero
    // instances, while the return value still reflects just the keyword itself.
    if (c->parsemessage && c->default_msgtype != 1 && c->default_msgtype != 7) {
        const char *type = c->default_msgtype == 6   ? "EMAIL"
                           : c->default_msgtype == 8 ? "FAX"
                                                     : "MMS";
        CONNFILELOG(c, XLOG_WARNING, "%s: Can't use PARSEMESSAGE with DEFAULT_MSGTYPE=%s\n", FN,
                    type);
        c->instances = 0;
    }
    // Only a warning, and it needs the DOMAIN option to have been stored by an earlier row.
    if (is_incoming(c) && c->protocol == PROTOCOL_SMTP && c->default_msgtype == 6 &&
        !qrp_oh_get(c->oh_default, QRP_KEY_DOMAIN))
        CONNFILELOG(c, XLOG_WARNING, "%s: Missing domain name for incoming SMTP connector %s\n", FN,
                    r->name);
    return rc;
}

int row_regexp_list(reader_t *r, const keyword_row_t *row) {
    connector_t *c = r->c;
    // row->at must be the offset of a sublist_t * member; the cast only reuses text_at's
    // arithmetic.
    auto **list = (sublist_t **)text_at(c, row->at);
    pbuf_t *values = values_of(r, row->key);
    // The list is rebuilt from scratch each time, so rules removed from the section disappear on a
    // refresh instead of piling up.
    sublist_free(*list);
    *list = connector_parseregexplist(values);
    pbuf_free(values);
    /* Mail addresses of an incoming SMTP connector lose their domain by default. */
    bool in_rule = row->key == CONF_CONNECTOR_REGEXP_SOURCEADDR_IN ||
                   row->key == CONF_CONNECTOR_REGEXP_DESTADDR_IN;
    // The default applies only if the section gave no rule of its own. It also reads
    // c->default_msgtype, so DEFAULT_MSGTYPE has to come first in the table.
    if (in_rule && !*list && is_incoming(c) && c->protocol == PROTOCOL_SMTP &&
        c->default_msgtype == 1) {
        // The rule cuts everything from the first @ on: 123@host becomes 123.
        static const char rule[] = "s/@.*//";
        sublist_append(list, rule, (int)strlen(rule));
        CONNFILELOG(c, XLOG_DEBUG, "%s: %s using default %s `s/@.*//'\n", FN, r->name,
                    keyname(row->key));
    }
    return 0;
}

int row_autowappush(reader_t *r, const keyword_row_t *row) {
    connector_t *c = r->c;
    // Absent, zero and negative all mean off. Otherwise connector_autowap_compile has to return 0,
    // or the section fails in every mode.
    if (dynconf3_section_get_long_value(r->section, row->key, 0) <= 0) return 0;
    if (connector_autowap_compile(c) == 0) return 0;
    CONNFILELOG(c, XLOG_ERROR, "%s: AUTOWAPPUSH_IN value gives regexp parse error `%s' at %ld.\n",
                FN, "(\\s|^)(https?://[\\S]+)", 0L);
    return -1;
}

int row_dlr_text_format(reader_t *r, const keyword_row_t *row) {
    long v = 0;
    if (!number_of(r, row, &v)) return 0;
    // Only 0 to 7 are stored. A number outside that range leaves the earlier layout in place, and
    // verify mode rejects the section.
    if (v >= 0 && v <= 7) {
        r->c->dlr_text_format = (int)v;
        return 0;
    }
    CONNFILELOG(r->c, XLOG_ERROR, "%s: %s DLR_TEXT_FORMAT %ld is not a receipt layout (0 to 7)\n",
                FN, r->name, v);
    return r->fatal();
}

int row_messages_per_request(reader_t *r, const keyword_row_t *row) {
    long v = 0;
    /* More than one message per request leaves no session state machine (see CSM). */
    if (number_of(r, row, &v)) r->c->messages_per_request = (int)v;
    return 0;
}

/* Addresses, access and routing ------------------------------------------------------------ */

int row_replaceprefix(reader_t *r, const keyword_row_t *row) {
    auto **list = (pbuf_t **)text_at(r->c, row->at);
    pbuf_t *values = values_of(r, row->key);
    // The old replacements are cleared before the new list is stored, so a refresh does not add to
    // them. The parsed values are freed afterwards, so the list must not refer to them.
    connector_clear_replacements(*list);
    *list = connector_parsereplacelist(values);
    pbuf_free(values);
    return 0;
}

int row_valid_destaddr(reader_t *r, const keyword_row_t *row) {
    connector_t *c = r->c;
    pbuf_t *values = values_of(r, row->key);
    int rc = 0;
    // Without the keyword the member is left as it is. A list that does not compile yields null
    // and fails the section in every mode, but values is still freed on the way out.
    if (pbuf_size(values) > 0) {
        c->valid_destaddr_in = connector_compile_regexplist(c, values);
        if (!c->valid_destaddr_in) rc = -1;
    }
    pbuf_free(values);
    return rc;
}

int row_masquerade(reader_t *r, const keyword_row_t *row) {
    connector_t *c = r->c;
    if (!connector_set_vbuf(r->section, row->key, &r->ctx->vbuf)) return 0;
    std::string value = vbuf_notnull(r->ctx->vbuf);
    if (value.empty()) return 0;
    size_t colon = value.find(':');
    // Without a colon, find gives npos and substr then takes the whole text. "ABCDE:3" gives the
    // key ABCDE with length 3, and "ABCDE" alone gives the same key with length 0.
    std::string key = value.substr(0, colon);
    int length = 0;
    if (key.size() != 5) {
        CONNFILELOG(c, XLOG_ERROR, "%s: Connector %s, MASQUERADE key must be 5 characters long.\n",
                    FN, r->name);
        return -1;
    }
    if (colon != std::string::npos) {
        const char *digits = value.c_str() + colon + 1;
        char *end = nullptr;
        long v = strtol(digits, &end, 10);
        // Rejects a colon with no number after it and a negative length, as in "ABCDE:" and
        // "ABCDE:-1".
        if (end == digits || v < 0) {
            CONNFILELOG(c, XLOG_ERROR,
                        "%s: Connector %s, MASQUERADE key has invalid length part.\n", FN, r->name);
            return -1;
        }
        length = (int)v;
    }
    // Key and length are stored only after both have been checked, so a rejected value leaves the
    // earlier pair intact.
    replace_text(&c->masqkey, key.c_str());
    c->prefixlength = length;
    CONNFILELOG(c, XLOG_DEBUG, "%s: Connector %s uses masquerade key %s, with prefix length %d\n",
                FN, r->name, key.c_str(), length);
    return 0;
}

int row_satpool_create(reader_t *r, const keyword_row_t *row) {
    connector_t *c = r->c;
    satpool_t **slot =
        row->key == CONF_CONNECTOR_SATPOOL_CREATE ? &c->satpool_create : &c->satpool_create_in;
    *slot = nullptr;
    // The slot has just been set to null, so an absent or empty keyword leaves the connector
    // without a pool for this direction.
    if (!connector_set_vbuf(r->section, row->key, &r->ctx->vbuf) || vbuf_length(r->ctx->vbuf) == 0)
        return 0;
    *slot = satpool_find(vbuf_tostring(r->ctx->vbuf));
    // Pools are looked up by name, so they must exist before the connector's section is read. An
    // unknown name fails the section in every mode.
    if (*slot) return 0;
    CONNFILELOG(c, XLOG_ERROR, "%s: Connector %s, can't find satpool %s\n", FN, r->name,
                vbuf_tostring(r->ctx->vbuf));
    return -1;
}

int row_satpool_lookup(reader_t *r, const keyword_row_t *row) {
    connector_t *c = r->c;
    pbuf_t **slot =
        row->key == CONF_CONNECTOR_SATPOOL_LOOKUP ? &c->satpool_lookup : &c->satpool_lookup_in;
    pbuf_t *names = values_of(r, row->key);
    // The previous list is released and rebuilt from the names in the section. The names are freed
    // right after the lookup, so the list must not keep pointers into them.
    pbuf_free(*slot);
    *slot = connector_findsatpools(c, names);
    pbuf_free(names);
    return 0;
}

/* FAILOVER_ALL_TO_SELF, after FAILOVER_ALL: the two cannot both hold. */
int row_failover_all(reader_t *r, const keyword_row_t *row) {
    connector_t *c = r->c;
    connector_set_flag(r->section, row->key, &c->flags2, CONNECTOR_FLAG2_FAILOVER_ALL_TO_SELF);
    // Both settings are final only at this row, which is why the conflict is resolved here.
    // FAILOVER_ALL_TO_SELF wins and the other text is dropped.
    if (!(c->flags2 & CONNECTOR_FLAG2_FAILOVER_ALL_TO_SELF) || !c->failover_all) return 0;
    CONNFILELOG(c, XLOG_ERROR,
                "%s: %s Options FAILOVER_ALL and FAILOVER_ALL_TO_SELF are mutually exclusive, and "
                "can't both be set. FAILOVER_ALL ignored.\n",
                FN, r->name);
    replace_text(&c->failover_all, nullptr);
    return r->fatal();
}

int row_routing_file(reader_t *r, const keyword_row_t *row) {
    connector_t *c = r->c;
    mutex_assert_held(c->flaglock);  // connector_createone reads every row under it
    bool redirect = row->key == CONF_CONNECTOR_REDIRECT_ROUTING;
    char **name = redirect ? &c->redirect_routing : &c->routing;
    routelist_t **list = redirect ? &c->redirect_routelist : &c->routelist;
    // The result is not checked: without the keyword the name keeps its present value, which may
    // be null, and the load below runs all the same.
    connector_set_string(r->section, r->ctx, row->key, name);
    /* The routing file keeps or replaces the connector's previous list. */
    routelist_t *previous = *list;
    // The name and the previous list are copied to locals while the lock is held, so the lambda
    // does not read those members once it is released.
    const char *file = *name;
    *list = unlocked(c, [&] { return routelist_load(previous, file); });
    return 0;
}

int row_tonnpi_default(reader_t *r, const keyword_row_t *row) {
    connector_t *c = r->c;
    int index = row->word;
    int current = c->tonnpi_values[index];
    /* The TON and NPI of other addresses follow the outgoing default source. */
    if (index == 4) current = c->addressinfo[0][0][1].ton;
    // Indexes 4 and 5 take TON and NPI from the slot that row_address_info fills, so its rows must
    // run first. If the source has TON 1 and the section sets nothing for index 4,
    // tonnpi_values[4] becomes 1, even when it held another number before.
    if (index == 5) current = c->addressinfo[0][0][1].npi;
    c->tonnpi_values[index] = (int)dynconf3_section_get_long_value(r->section, row->key, current);
    return 0;
}

int row_flood(reader_t *r, const keyword_row_t *row) {
    connector_t *c = r->c;
    // The old filter is dropped first, so removing the keyword, or leaving it empty, turns flood
    // control off on a refresh. c->flood is dereferenced only after the setter has reported a
    // text.
    flood_free(c->flood_filter);
    c->flood_filter = nullptr;
    if (!connector_set_string(r->section, r->ctx, row->key, &c->flood) || !*c->flood) return 0;
    /* interval[unit]:count; a value without a count, or that does not parse, fails the section. */
    c->flood_filter = flood_from_string(c->flood);
    if (c->flood_filter) return 0;
    CONNFILELOG(c, XLOG_ERROR, "%s: Connector %s has invalid FLOOD value `%s'\n", FN, r->name,
                c->flood);
    return -1;
}

int row_acl(reader_t *r, const keyword_row_t *row) {
    connector_t *c = r->c;
    bool white = row->key == CONF_CONNECTOR_WHITELIST;
    acl_t **list = white ? &c->aclwhite : &c->aclblack;
    // The list is discarded even if the keyword is absent, then loaded again from whatever file
    // name the member holds.
    acl_destroy(*list);
    *list = nullptr;
    // Updates the file name through row->at, which must therefore be the member that belongs to
    // the same keyword as the list chosen above.
    row_text(r, row);
    const char *file = *text_at(c, row->at);
    if (file && *file) *list = acl_load(file, white ? ACL_TYPE_WHITE : ACL_TYPE_BLACK);
    return 0;
}

int row_charges(reader_t *r, const keyword_row_t *row) {
    connector_t *c = r->c;
    // Reset first, so a refresh without the keyword ends with no price list. Only the pointer to
    // the registry's list is kept; the name is a local copy, freed below.
    c->charges = nullptr;
    char *name = nullptr;
    /* The list is read on its first match, so that a refresh of the lists alone reaches it. */
    if (connector_set_string2(r->section, r->ctx, row->key, OUT_ONLY, 0, &name))
        c->charges = filterlist_findbyname(name);
    zot_free(name);
    return 0;
}

/* Repeatable names (NOTIFY, THROTTLE_IN, THROTTLE_OUT) as owned char * texts. */
int row_names(reader_t *r, const keyword_row_t *row) {
    auto **slot = (pbuf_t **)text_at(r->c, row->at);
    // The array is created on the first value only, so a section without the keyword leaves a null
    // pointer instead of an empty array, and readers of the member have to allow for that.
    pbuf_free(*slot);
    *slot = nullptr;
    pbuf_t *values = values_of(r, row->key);
    for (int i = 0; i < pbuf_size(values); ++i) {
        if (!*slot) *slot = pbuf_create(2, 2, zot_free);
        // Copied because the vbufs are destroyed together with values below; the new array
        // releases its texts with zot_free.
        pbuf_append(*slot, xstrdup(vbuf_notnull((vbuf_t *)pbuf_getat(values, i))));
    }
    pbuf_free(values);
    return 0;
}

/* Protocol-specific --------------------------------------------------------------------- */

int row_localdomains(reader_t *r, const keyword_row_t *row) {
    connector_t *c = r->c;
    const char *value = nullptr;
    if (!text_of(r, row, &value)) return 0;
    // A keyword that is present must yield at least one domain. Otherwise the member is null and
    // the section fails in every mode.
    c->localdomains = connector_parsedomains(value);
    if (c->localdomains) return 0;
    CONNFILELOG(c, XLOG_ERROR, "%s: Connector %s has no domain in LOCALDOMAINS `%s'\n", FN, r->name,
                value);
    return -1;
}

int row_localips(reader_t *r, const keyword_row_t *row) {
    connector_t *c = r->c;
    const char *value = nullptr;
    if (text_of(r, row, &value)) {
        c->localips = connector_parseips(value);
        if (!c->localips) return -1;
    }
    // Runs even when LOCALIPS is absent, since that is one of the cases it has to catch, and so
    // LOCALDOMAINS must be read before. With only one of the two set the comparison is true and
    // the section fails; with both or neither it passes.
    if ((c->localdomains != nullptr) != (c->localips != nullptr)) {
        CONNFILELOG(c, XLOG_ERROR,
                    "%s: Connector %s must use both LOCALDOMAINS and LOCALIPS, or neither\n", FN,
                    r->name);
        return -1;
    }
    return 0;
}

int row_domain_check(reader_t *r, const keyword_row_t *row) {
    connector_t *c = r->c;
    connector_set_option(r->section, r->ctx, row->key, QRP_KEY_DOMAIN);
    // Runs whether or not the keyword is present. It looks at the option just stored and at the
    // MAILDOMAINS flag, which an earlier row has to have set.
    if (c->protocol != PROTOCOL_SMTP || !(c->flags & CONNECTOR_FLAG_MAILDOMAINS) ||
        qrp_oh_get(c->oh_default, QRP_KEY_DOMAIN))
        return 0;
    CONNFILELOG(c, XLOG_WARNING, "%s: Missing default domain for MX connector %s\n", FN, r->name);
    return r->fatal();
}

int row_ussd_service_op(reader_t *r, const keyword_row_t *row) {
    long v = 0;
    if (!number_of(r, row, &v)) return 0;
    // The value travels as a single octet in SMPP, hence the limit of 255. Anything outside the
    // range is not stored.
    if (v >= 0 && v <= 255) {
        r->c->ussd_service_op = (int)v;
        return 0;
    }
    CONNFILELOG(r->c, XLOG_ERROR,
                "%s: %s Value %d for USSD_SERVICE_OP is invalid, must be between 0 and 255.\n", FN,
                r->name, (int)v);
    return r->fatal();
}

int row_errorcode_map(reader_t *r, const keyword_row_t *row) {
    connector_t *c = r->c;
    if (!connector_set_vbuf(r->section, row->key, &r->ctx->vbuf) || vbuf_length(r->ctx->vbuf) == 0)
        return 0;
    // The file is read into a fresh map that replaces the old one only when the whole read
    // succeeds. On failure the new map is freed and the connector keeps the mapping it had.
    map_t *map = map_create(MAP_INT_INT);
    if (map_read(map, vbuf_tostring(r->ctx->vbuf)) == 0) {
        map_free(c->errorcode_map);
        c->errorcode_map = map;
        return 0;
    }
    map_free(map);
    CONNFILELOG(c, XLOG_ERROR, "%s: %s can't read ERRORCODE_MAP `%s'\n", FN, r->name,
                vbuf_tostring(r->ctx->vbuf));
    return r->fatal();
}

/* The UCP and SMPP error-code map files: their readers belong to the drivers, which lay a
 * file over their built-in rows and know each map's line layout. */
int row_driver_map(reader_t *r, const keyword_row_t *row) {
    connector_t *c = r->c;
    const char *value = nullptr;
    // An absent or empty name leaves the driver's map as it is and is not an error.
    if (!text_of(r, row, &value) || !*value) return 0;
    int rc = 0;
    switch (row->key) {
        case CONF_CONNECTOR_UCP_TO_SMPP_MAP:
            rc = smpp_read_ucp_to_smpp_map(c, value);
            break;
        case CONF_CONNECTOR_SMPP_ESME_TO_UCP_EC_MAP:
            rc = ucp_read_esme_to_ec_map(c, value);
            break;
        case CONF_CONNECTOR_SMPP_NEC_TO_UCP_MAP:
            rc = ucp_read_smpp_nec_to_ucp_map(c, value);
            break;
        // Any key not named above ends up here, so a new map keyword given to this function needs
        // its own case, or its file would be read in the wrong layout.
        default:
            rc = ucp_read_merr_to_mers_map(c, value);
            break;
    }
    if (rc != 0) {
        CONNFILELOG(c, XLOG_ERROR, "%s: %s can't read %s `%s'\n", FN, r->name, keyname(row->key),
                    value);
        return r->fatal();
    }
    return 0;
}

int row_sca_number(reader_t *r, const keyword_row_t *row) {
    long v = 0;
    // Zero and negative numbers count as not set, so the default option under row->word is then
    // left untouched.
    if (number_of(r, row, &v) && v > 0)
        qrp_option_replaceint(r->c->oh_default, row->word, (int32_t)v);
    return 0;
}

int row_billing_prefix(reader_t *r, const keyword_row_t *row) {
    long v = 0;
    if (number_of(r, row, &v)) r->c->billing_prefix = (int)v;
    return 0;
}

}  // namespace connector_config

// The C entry point to the total kept by row_userdb. That total covers all connectors and only
// grows, so a caller interested in one reload has to compare the values before and after it.
extern "C" int connector_usersfile_failures(void) {
    return __atomic_load_n(&connector_config::usersfile_failures, __ATOMIC_RELAXED);
}
