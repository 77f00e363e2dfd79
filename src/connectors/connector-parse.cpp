// Parsers of the CONNECTOR keywords that carry more than one value: retry-scheme files, the
// LOGDB_EVENTS word list, lists of names and rewrite rules, address patterns and character
// codes. The section reader hands them the configured text and stores what they return.
#include <ctype.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "connectors/connector-address.h"
#include "connectors/connector-config.h"
#include "connectors/connector-logline.h"
#include "connectors/connector-parse.h"
#include "connectors/connector.h"
#include "foundation/dynconf3.h"
#include "foundation/list.h"
#include "foundation/log.h"
#include "foundation/memory.h"
#include "foundation/pbuf.h"
#include "foundation/recode.h"
#include "foundation/regexp.h"
#include "foundation/util.h"
#include "foundation/url.h"
#include "foundation/vbuf.h"
#include "messages/keyword.h"
#include "messages/option.h"
#include "services/ipaccess.h"
#include "stores/sat.h"

namespace {

/* A number in C notation (decimal, 0x hexadecimal, leading-0 octal); *end after it. */
int parse_number(const char *text, const char **end) {
    // Base 0 makes strtol pick the notation from the prefix: "31", "0x1F" and "037" all give 31.
    // Text without digits gives 0 and leaves *end at its start.
    char *e = nullptr;
    long v = strtol(text, &e, 0);
    if (end) *end = e;
    return (int)v;
}

/* "n" or "n-m"; a single number gives both ends. */
void parse_range(const char *text, int *low, int *high) {
    // "500-599" gives 500 and 599, and "500" gives 500 and 500. Only a '-' directly after the
    // first number opens a range; other trailing text is ignored.
    const char *end = nullptr;
    *low = parse_number(text, &end);
    *high = *low;
    if (end && *end == '-') *high = parse_number(end + 1, nullptr);
}

// Fits connector_retryscheme_load_line to the callback that config_read takes; context is the list
// that connector_retryscheme_load passes along.
int retryscheme_line(void *context, vbuf_t *line) {
    return connector_retryscheme_load_line((list_t *)context, vbuf_tostring(line));
}

// The NUL is not a separator, so loops that skip or collect characters have to test for the end of
// the text themselves.
bool is_separator(char c) {
    return c == ',' || c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

}  // namespace

extern "C" {

/* Retry schemes ------------------------------------------------------------------------- */

int connector_retryscheme_load_line(list_t *list, const char *line) {
    // A rule is one line of blank-separated fields: command, error, retrytime, then optionally
    // connects, maxsleep, hold delay and flags. The rule is built from the number of fields read
    // and then belongs to the list.
    if (!list || !line) return -1;
    // The widths in the sscanf format are one less than these sizes, leaving room for the NUL;
    // change both together.
    char commands[1024] = "", errors[1024] = "", hold[64] = "";
    int retrytime = 0, connects = 0, maxsleep = 0, flags = 0;
    // n counts the fields converted, so "M4 88 60 3" gives 4. The first %[ does not skip blanks,
    // so a line that arrives here with a leading blank gives 0 and is refused.
    int n = sscanf(line, "%1023[^ \t\n] %1023[^ \t\n] %d %d %d %63[^ \t\n] %d", commands, errors,
                   &retrytime, &connects, &maxsleep, hold, &flags);
    // Command, error and retrytime are required. Leaving before the allocation means that a
    // refused line has nothing to release.
    if (n < 3) return -1;

    retryinfo_t *ri = (retryinfo_t *)zot_calloc(1, sizeof(*ri));
    ri->retrytime = retrytime;
    ri->connects = n >= 4 ? connects : 0;
    ri->maxsleep = n >= 5 ? maxsleep : 0;
    ri->flags = n >= 7 ? flags : 0;
    if (n >= 6) tv_parse(&ri->holddelay, hold);

    // The wildcard bits are or-ed into flags, so the flags column must have been stored before
    // this point. With a wildcard the range stays unset and connector_match_retryinfo does not
    // look at it.
    if (strcmp(errors, "*") == 0)
        ri->flags |= RETRYINFO_ANY_ERROR;
    else
        parse_range(errors, &ri->error_low, &ri->error_high);

    const char *cmd = commands;
    // The command's prefix picks the level: 'C' means 0, 'M' or no prefix means 1. So "C4" is
    // command 4 at level 0, "M4" and "4" are command 4 at level 1, and "C*" is any command at
    // level 0.
    ri->level = 1;
    if (*cmd == 'C') {
        ri->level = 0;
        ++cmd;
    } else if (*cmd == 'M') {
        ++cmd;
    }
    if (strcmp(cmd, "*") == 0)
        ri->flags |= RETRYINFO_ANY_COMMAND;
    else
        parse_range(cmd, &ri->command_low, &ri->command_high);

    xlog(XLOG_DEBUG,
         "%s: Got %d args: level=%d cmd=%d..%d, error=%d..%d, retrytime=%d, connects=%d, "
         "maxsleep=%d, holddelay=%ld.%06ld, flags=%d\n",
         __func__, n, ri->level, ri->command_low, ri->command_high, ri->error_low, ri->error_high,
         ri->retrytime, ri->connects, ri->maxsleep, (long)ri->holddelay.tv_sec,
         (long)ri->holddelay.tv_usec, ri->flags);
    /* Appended, so that a search meets the rules in file order. */
    list_insertx(list, ri);
    return 0;
}

int connector_retryscheme_load(list_t *list, const char *filename) {
    int rc = config_read(filename, list, retryscheme_line);
    xlog(XLOG_DEBUG, "%s: loading `%s' ended with status %d\n", __func__, filename ? filename : "",
         rc);
    return rc;
}

list_t *connector_retryscheme_loadlist(pbuf_t *filenames) {
    // The list frees its rules with plain zot_free, which is enough because a rule holds no
    // allocations of its own. Giving retryinfo_t an allocated field would call for a free function
    // here.
    list_t *list = list_create(LISTTYPE_LL, nullptr, zot_free);
    for (int i = 0; i < pbuf_size(filenames); ++i) {
        // Rules of all files go into one list, in the order of the names. The status of a load is
        // not used here, so a file that fails does not keep the next ones from being read.
        vbuf_t *name = (vbuf_t *)pbuf_getat(filenames, i);
        if (vbuf_length(name) > 0) connector_retryscheme_load(list, vbuf_tostring(name));
    }
    return list;
}

void connector_retryscheme_destroy(list_t *list) {
    if (list) list_destroy(list);
}

int connector_match_retryinfo(const retryinfo_t *rule, const retryinfo_t *key) {
    // The key carries one event in its low fields; its high fields are not read. Both ends of a
    // rule's range are included: a rule "4-5 80-90" matches a level 1 key with command 5 and error
    // 90, but not one with error 91.
    if (!rule || !key || rule->level != key->level) return 0;
    if (!(rule->flags & RETRYINFO_ANY_COMMAND) &&
        (key->command_low < rule->command_low || key->command_low > rule->command_high))
        return 0;
    if (rule->flags & RETRYINFO_ANY_ERROR) return 1;
    return key->error_low >= rule->error_low && key->error_low <= rule->error_high;
}

/* LOGDB_EVENTS -------------------------------------------------------------------------- */

unsigned connector_parse_logdb_events(const char *text) {
    // Each comma-separated word adds its bit to the mask, and unknown words add nothing. Null or
    // empty text gives 0.
    unsigned mask = 0;
    if (!text) return 0;
    const char *p = text;
    while (*p) {
        const char *comma = strchr(p, ',');
        size_t len = comma ? (size_t)(comma - p) : strlen(p);
        std::string word(p, len);
        // rfind with position 0 is a starts-with test, so "LOGINS" counts as LOGIN. Case matters,
        // and a blank before a word keeps it from matching.
        if (word.rfind("CONNECT", 0) == 0)
            mask |= CONNECTOR_LOGDB_CONNECT;
        else if (word.rfind("LOGIN", 0) == 0)
            mask |= CONNECTOR_LOGDB_LOGIN;
        else if (word.rfind("MESSAGE", 0) == 0)
            mask |= CONNECTOR_LOGDB_MESSAGE;
        else if (word.rfind("ALL", 0) == 0)
            mask |= CONNECTOR_LOGDB_ALL;
        // The last word has no comma after it. After a trailing comma p stands on the NUL and the
        // loop condition ends the scan instead.
        if (!comma) break;
        p = comma + 1;
    }
    return mask;
}

/* Lists of names, rewrite rules, patterns ------------------------------------------------ */

pbuf_t *connector_parsedomains(const char *text) {
    if (!text) return nullptr;
    // Created at the first name only, so text that is empty or holds nothing but separators gives
    // null, the same as null text.
    pbuf_t *list = nullptr;
    const char *p = text;
    while (*p) {
        while (*p && is_separator(*p)) ++p;
        const char *start = p;
        while (*p && !is_separator(*p)) ++p;
        // Separators at the end of the text leave p at start, and no empty name may be added for
        // them.
        if (p > start) {
            xlog(XLOG_DEBUG, "%s: Add local domain %.*s\n", __func__, (int)(p - start), start);
            if (!list) list = pbuf_create(4, 4, zot_free);
            // The list holds its own copies and frees them with zot_free, so the configured text
            // need not outlive it.
            pbuf_append(list, xstrndup(start, (size_t)(p - start)));
        }
    }
    return list;
}

sublist_t *connector_parseregexplist(pbuf_t *values) {
    // Stays null when there is no value to append, so callers must accept null as an empty list.
    sublist_t *list = nullptr;
    for (int i = 0; i < pbuf_size(values); ++i) {
        vbuf_t *v = (vbuf_t *)pbuf_getat(values, i);
        if (v) sublist_append(&list, vbuf_tostring(v), vbuf_length(v));
    }
    return list;
}

// Joins the values into one pattern, so that a single match tests them all: "49.*" and "31|32"
// become "(49.*)|(31|32)". The caller owns the compiled code. One value that is not a valid
// expression makes the whole list fail with null.
pcre2_code *connector_compile_regexplist(connector_t *connector, pbuf_t *values) {
    const char *name = connector && connector->name ? connector->name : "";
    std::string joined;
    for (int i = 0; i < pbuf_size(values); ++i) {
        vbuf_t *v = (vbuf_t *)pbuf_getat(values, i);
        if (!v) continue;
        xlog(XLOG_DEBUG, "%s: %s valid destaddr `%s'\n", __func__, name, vbuf_tostring(v));
        if (!joined.empty()) joined += '|';
        // The parentheses keep a '|' inside a value from splitting the joined pattern. They also
        // capture, so a numbered back-reference in a value has to count the groups before it.
        joined += '(';
        joined += vbuf_tostring(v);
        joined += ')';
    }
    int err = 0;
    PCRE2_SIZE off = 0;
    // PCRE2_ANCHORED ties a match to the start of the subject but not to its end: "49" also
    // matches "4912". With no values the pattern is empty and matches any subject.
    pcre2_code *code = pcre2_compile((PCRE2_SPTR)joined.c_str(), joined.size(), PCRE2_ANCHORED,
                                     &err, &off, nullptr);
    if (!code) {
        PCRE2_UCHAR msg[256];
        pcre2_get_error_message(err, msg, sizeof(msg));
        xlog(XLOG_DEBUG, "%s: %s compiled regexp `%s' failed: error `%s' at pos %ld\n", __func__,
             name, joined.c_str(), (const char *)msg, (long)off);
    }
    return code;
}

int connector_parse_charcode(connector_t *connector, const char *keyword, const char *text) {
    // Null text is parsed as an empty string. A negative code is returned unchanged after the
    // warning, so the caller has to test for it before using the value.
    int code = charcode_parse(text ? text : "");
    if (code < 0) {
        if (connector)
            xlog(XLOG_WARNING, "%s: %s has unknown value for %s: `%s'\n", __func__,
                 connector->name ? connector->name : "", keyword ? keyword : "", text ? text : "");
        else
            xlog(XLOG_WARNING, "%s: unknown value for %s: `%s'\n", __func__, keyword ? keyword : "",
                 text ? text : "");
    }
    return code;
}

/* ADDRESS ------------------------------------------------------------------------------- */

namespace {

// For these protocols connector_setaddress also fills url and urlhost and takes credentials out of
// the address.
bool web_protocol(protocol_t p) {
    return p == PROTOCOL_HTTP || p == PROTOCOL_DLL || p == PROTOCOL_MM1 || p == PROTOCOL_EAIF ||
           p == PROTOCOL_MM7 || p == PROTOCOL_PAP || p == PROTOCOL_CMGPAP;
}

// An empty user name or password leaves the default option as it is. connector_setaddress calls
// this for ADDRESS first and SUBADDRESS second, so credentials in the latter win.
void url_to_options(connector_t *c, const url_t *u) {
    if (vbuf_length(&u->username) > 0)
        qrp_option_replace_vbuf(c->oh_default, QRP_KEY_USERNAME, &u->username);
    if (vbuf_length(&u->password) > 0)
        qrp_option_replace_vbuf(c->oh_default, QRP_KEY_PASSWORD, &u->password);
}

// Frees the old text before copying, so value must not point into *field. The field owns its copy
// afterwards.
void set_text(char **field, const vbuf_t *value) {
    zot_free(*field);
    *field = xstrdup(vbuf_notnull(value));
}

}  // namespace

// Tries the forms of ADDRESS in a fixed order: missing, MX, program path, URL. Returns 0, or -1
// after an error. *tls_wanted is only ever set to 1 here, never cleared, so the caller must
// initialise it. A failure late in the function can leave the connector with the new address
// already stored.
int connector_setaddress(conf_section_t *section, creation_t *ctx, int *tls_wanted) {
    if (!ctx || !ctx->connector) return -1;
    connector_t *c = ctx->connector;
    const char *name = c->name ? c->name : "";
    vbuf_t *address = nullptr, *subaddress = nullptr;
    int have_address = 0, have_sub = 0;
    dynconf3_section_get_string_value_or_empty(section, CONF_CONNECTOR_ADDRESS, &address,
                                               &have_address);
    dynconf3_section_get_string_value_or_empty(section, CONF_CONNECTOR_SUBADDRESS, &subaddress,
                                               &have_sub);
    int rc = 0;
    const char *text = vbuf_notnull(address);
    // Declared ahead of the later gotos, since C++ does not allow a jump to done to cross an
    // initialisation in the same scope.
    url_t *u = nullptr;

    // GSM, DLL and ROUTE connectors may go without an address; they return 0 with their address
    // fields untouched.
    if (!have_address || vbuf_length(address) == 0) {
        if (c->protocol != PROTOCOL_GSM && c->protocol != PROTOCOL_DLL &&
            c->protocol != PROTOCOL_ROUTE) {
            CONNFILELOG(c, XLOG_ERROR, "%s: ADDRESS is missing, connectorname %s, exiting\n",
                        __func__, name);
            rc = -1;
        }
        goto done;
    }
    // Has to come before the MX case, which jumps to done, so that an SMTP connector with
    // ADDRESS=MX keeps its SUBADDRESS as well.
    if (c->protocol == PROTOCOL_SMTP && have_sub) set_text(&c->subaddress, subaddress);

    if (strcmp(text, "MX") == 0 || strcmp(text, "#MX") == 0) {
        if (!connector_outok(c, "ADDRESS=MX") ||
            !connector_validprotocol(ctx, c, "ADDRESS=MX",
                                     (1 << PROTOCOL_SMTP) | (1 << PROTOCOL_HTTP) |
                                         (1 << PROTOCOL_CIMD2) | (1 << PROTOCOL_UCP) |
                                         (1 << PROTOCOL_SMPP) | (1 << PROTOCOL_OIS),
                                     "SMTP, HTTP, CIMD2, UCP, SMPP and OIS")) {
            rc = -1;
            goto done;
        }
        // The flag marks the MX case; "localhost:25" only fills full_url and address, so that both
        // hold a well-formed value.
        c->flags |= CONNECTOR_FLAG_MAILDOMAINS;
        url_free(c->full_url);
        c->full_url = url_create("localhost:25");
        zot_free(c->address);
        c->address = xstrdup("localhost:25");
        goto done;
    }

    // Here the address is a program and not a URL, so it must be handled before url_create sees
    // it. A relative path is taken from kuvdir: with "/opt/kuv", "bin/run" becomes
    // "/opt/kuv/bin/run".
    if (c->protocol == PROTOCOL_YOQ) {
        std::string program = text;
        if (text[0] != '/') {
            char *base = kuvdir ? nullptr : kuvdir_init();
            program = std::string(kuvdir ? kuvdir : base) + "/" + text;
            // program already holds a copy of the directory, so base can go.
            zot_free(base);
        }
        zot_free(c->address);
        c->address = xstrdup(program.c_str());
        goto done;
    }

    u = url_create(text);
    if (!u) {
        CONNFILELOG(c, XLOG_ERROR, "%s: %s invalid address format `%s'\n", __func__, name, text);
        rc = -1;
        goto done;
    }
    // The old URL is released only after the new one has parsed, so an invalid ADDRESS leaves the
    // previous full_url and address in place.
    url_free(c->full_url);
    // The connector owns u from here on, which is why the cleanup at done does not free it.
    c->full_url = u;
    zot_free(c->address);
    c->address = xstrdup(text);

    if (web_protocol(c->protocol)) {
        if (have_sub && c->protocol != PROTOCOL_DLL)
            CONNFILELOG(c, XLOG_WARNING, "%s: connector %s, SUBADDRESS is obsolete\n", __func__,
                        name);
        if (u->ssl) *tls_wanted = 1;
        set_text(&c->url, &u->path);
        set_text(&c->urlhost, &u->host);
        url_to_options(c, u);
        // For outgoing connectors SUBADDRESS replaces the path and host taken from ADDRESS, while
        // full_url and address keep ADDRESS. This branch jumps to done and so skips the port check
        // below.
        if (have_sub && c->type == CONNECTOR_TYPE_OUTGOING && c->protocol != PROTOCOL_DLL) {
            url_t *sub = url_create(vbuf_notnull(subaddress));
            if (!sub) {
                CONNFILELOG(c, XLOG_ERROR,
                            "%s: connector %s, Neither SUBADDRESS nor ADDRESS is a proper URL\n",
                            __func__, name);
                rc = -1;
                goto done;
            }
            if (sub->ssl) *tls_wanted = 1;
            set_text(&c->url, &sub->path);
            CONNFILELOG(c, XLOG_DEBUG2, "%s: %s using path `%s'\n", __func__, name, c->url);
            set_text(&c->urlhost, &sub->host);
            url_to_options(c, sub);
            url_free(sub);
            goto done;
        }
    }

    if (vbuf_length(&u->port) == 0 && c->protocol != PROTOCOL_YOQ && c->protocol != PROTOCOL_DLL) {
        CONNFILELOG(c, XLOG_ERROR, "%s: connector %s has an ADDRESS without a port number\n",
                    __func__, name);
        rc = -1;
        goto done;
    }
    // The port selects the TLS mode: on 465 the session is encrypted from the start, on 587 it
    // begins in plain text and is upgraded by STARTTLS. Other ports change nothing here.
    if (c->protocol == PROTOCOL_SMTP) {
        int port = atoi(vbuf_notnull(&u->port));
        if (port == 465) {
            CONNFILELOG(c, XLOG_DEBUG, "%s: connector %s uses port 465, enabling TLS\n", __func__,
                        name);
            c->flags3 |= CONNECTOR_FLAG3_TLS;
            *tls_wanted = 1;
        } else if (port == 587) {
            CONNFILELOG(c, XLOG_DEBUG, "%s: connector %s uses port 587, enabling STARTTLS\n",
                        __func__, name);
            c->tls = 1;
            c->flags3 |= CONNECTOR_FLAG3_STARTTLS;
            *tls_wanted = 1;
        }
    }

// Every exit after the two settings are read must pass through here, as both buffers belong to
// this function.
done:
    vbuf_destroy(address);
    vbuf_destroy(subaddress);
    return rc;
}

/* PROXY and PROXYRAW --------------------------------------------------------------------- */

void proxyentry_free(proxyentry_t *entry) {
    if (!entry) return;
    zot_free(entry->name);
    zot_free(entry);
}

void proxyconfig_free(proxyconfig_t *config) {
    if (!config) return;
    // Frees the entries too, through the callback that proxy_parse gave to the pbuf.
    pbuf_free(config->entries);
    mutex_destroy(config->lock);
    zot_free(config);
}

proxyconfig_t *proxy_parse(const char *text) {
    // Reads names separated by commas or blanks, with an optional mode after a slash: "a:1,b:2/LB"
    // gives the entries a:1 and b:2 and the LB flag. Empty text means no configuration; the caller
    // releases any other result with proxyconfig_free.
    if (!text || !*text) {
        xlog(XLOG_DEBUG2, "%s: empty string, returning NULL\n", __func__);
        return nullptr;
    }
    xlog(XLOG_DEBUG, "%s: parse `%s'\n", __func__, text);
    auto *config = (proxyconfig_t *)zot_calloc(1, sizeof(proxyconfig_t));
    config->lock = mutex_create();
    // The lambda gives proxyentry_free the void * signature that the pbuf calls; casting the
    // function pointer instead would be undefined behaviour.
    config->entries =
        pbuf_create(2, 2, [](void *e) { proxyentry_free(static_cast<proxyentry_t *>(e)); });
    const char *p = text;
    // The first slash ends the names, so a name cannot contain one.
    while (*p && *p != '/') {
        if (is_separator(*p)) {
            ++p;
            continue;
        }
        // *p is neither a slash nor a separator here, so the scan takes at least one character: no
        // entry is empty and the loop always moves on.
        const char *start = p;
        while (*p && *p != '/' && !is_separator(*p)) ++p;
        auto *entry = (proxyentry_t *)zot_calloc(1, sizeof(proxyentry_t));
        entry->name = xstrndup(start, (size_t)(p - start));
        xlog(XLOG_DEBUG2, *p ? "%s: add entry for %s\n" : "%s: add final entry for %s\n", __func__,
             entry->name);
        pbuf_append(config->entries, entry);
    }
    // The mode must fill the rest of the text exactly. Anything else, even "LB" with a blank after
    // it, sets no flag and is not reported.
    if (*p == '/') {
        if (strcmp(p + 1, "LB") == 0)
            config->flags |= PROXYCONFIG_LB;
        else if (strcmp(p + 1, "MULTI") == 0)
            config->flags |= PROXYCONFIG_MULTI;
    }
    // "a,b" sets SEVERAL, "a,b/MULTI" sets both flags, and "a,b/LB" sets LB alone.
    if (pbuf_size(config->entries) > 1 && !(config->flags & PROXYCONFIG_LB))
        config->flags |= PROXYCONFIG_SEVERAL;
    return config;
}

/* Prefix replacements ------------------------------------------------------------------- */

void connector_parsereplaceentry(pbuf_t *list, const char *value) {
    // Reads "old/new" pairs separated by commas: "0049/49,00/+" adds 0049 -> 49 and 00 -> +. Rules
    // are appended, so several values can fill one list.
    if (!list || !value) return;
    const char *p = value;
    while (*p) {
        while (*p == ' ' || *p == '\t') ++p;
        if (!*p) break;
        replace_t *r = replace_create(nullptr, nullptr);
        // Points at the side being filled: oldstr up to the first slash, newstr after it.
        vbuf_t *into = r->oldstr;
        bool slash = false;
        int ended_by = 0; /* the comma or second slash that closed the entry, 0 at the end */
        for (; *p; ++p) {
            char ch = *p;
            // A backslash takes the next character literally, which is how a slash, comma or blank
            // gets into a rule. A backslash at the very end of the text is kept as itself.
            if (ch == '\\' && p[1]) {
                vbuf_appendbyte(into, *++p);
                continue;
            }
            // Unescaped blanks are dropped inside an entry as well, so "00 49/49" reads as
            // "0049/49".
            if (ch == ' ' || ch == '\t') continue;
            if (ch == ',') {
                ended_by = ch;
                ++p;
                break;
            }
            if (ch == '/') {
                if (!slash) {
                    slash = true;
                    into = r->newstr;
                    continue;
                }
                ended_by = ch;
                ++p;
                break;
            }
            vbuf_appendbyte(into, ch);
        }
        // Only an entry with a slash is a rule. One side may be empty: "00/" replaces 00 by
        // nothing.
        if (slash) {
            xlog(XLOG_DEBUG, "%s: Add `%s' -> `%s'\n", __func__, vbuf_tostring(r->oldstr),
                 vbuf_tostring(r->newstr));
            pbuf_append(list, r);
            /* What follows a second slash up to the next comma belongs to no entry. */
            if (ended_by == '/') {
                while (*p && *p != ',') ++p;
                // In "00/49/x,01/1" this drops "x" and goes on with "01/1". Backslashes have no
                // meaning in the skipped part.
                if (*p == ',') ++p;
            }
            continue;
        }
        if (ended_by == ',')
            xlog(XLOG_DEBUG, "%s: Ignore `%s'\n", __func__, vbuf_tostring(r->oldstr));
        // Reached only for an entry without a slash; a rule that was added belongs to the list and
        // must not be freed here.
        replace_free(r);
    }
}

pbuf_t *connector_parsereplacelist(pbuf_t *values) {
    pbuf_t *list = pbuf_create(2, 4, PBUF_NOFREE);  // the rules go with the list's clearing
    for (int i = 0; i < pbuf_size(values); ++i)
        connector_parsereplaceentry(list, vbuf_notnull((vbuf_t *)pbuf_getat(values, i)));
    // Null stands for no rules at all, and an empty list holds no rule that would be lost by
    // freeing it.
    if (pbuf_size(list) == 0) {
        pbuf_free(list);
        return nullptr;
    }
    return list;
}

/* LOCALIPS ------------------------------------------------------------------------------ */

pbuf_t *connector_parseips(const char *text) {
    // All or nothing: one bad address discards the whole list and returns null. Text with only
    // separators gives an empty list instead, so the two cases can be told apart.
    if (!text) return nullptr;
    xlog(XLOG_DEBUG2, "%s: parsing local ips `%s'\n", __func__, text);
    pbuf_t *list = ipaccess_list_create();
    // Accepts the characters of IPv4 and IPv6 addresses only to find where one ends; whether it is
    // a valid address is left to ipaccess_add.
    auto address_char = [](char ch) {
        return isxdigit((unsigned char)ch) || ch == '.' || ch == ':';
    };
    const char *p = text;
    while (*p) {
        if (is_separator(*p)) {
            ++p;
            continue;
        }
        const char *start = p;
        while (address_char(*p)) ++p;
        std::string address(start, (size_t)(p - start));
        int width = -1;
        // Without an address before it the slash is not consumed, so "/8" leaves p at start and
        // ends in the parse error below.
        if (*p == '/' && p > start) {
            const char *w = ++p;
            while (address_char(*p)) ++p;
            width = atoi(std::string(w, (size_t)(p - w)).c_str());
        }
        if (p == start || (*p && !is_separator(*p))) {
            xlog(XLOG_ERROR, "%s: Parse error at pos %d in `%s'\n", __func__, (int)(p - text),
                 text);
            pbuf_free(list);
            return nullptr;
        }
        // The call gets the address of list and may change the pointer, so take no copy of list
        // before it.
        if (ipaccess_add(&list, address.c_str(), width) != 0) {
            xlog(XLOG_ERROR, "%s: Can't parse address %s\n", __func__, address.c_str());
            pbuf_free(list);
            return nullptr;
        }
    }
    return list;
}

/* SAT pools ----------------------------------------------------------------------------- */

pbuf_t *connector_findsatpools(connector_t *connector, pbuf_t *names) {
    if (pbuf_size(names) == 0) return nullptr;
    // Given no free function, since the pools are looked up by satpool_find and not created for
    // this list.
    pbuf_t *pools = pbuf_create(pbuf_size(names), 2, nullptr);
    for (int i = 0; i < pbuf_size(names); ++i) {
        const char *name = vbuf_notnull((vbuf_t *)pbuf_getat(names, i));
        satpool_t *pool = satpool_find(name);
        if (!pool)
            xlog(XLOG_INFO, "%s: %s can't find SAT pool %s\n", __func__,
                 connector && connector->name ? connector->name : "", name);
        // A name that was not found is passed on as null, so code that walks the result must allow
        // for null entries.
        pbuf_append(pools, pool);
    }
    return pools;
}

}  // extern "C"
