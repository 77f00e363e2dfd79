/* Configuration store: reads server.cfg and the KUV_ environment into typed values, keeps
 * the current configuration, and answers the getters. A configuration is built by one thread
 * and is read-only afterwards (but for the loop-report bit of its sections), so the section
 * getters run without a lock; only the current-configuration pointer and the shared line
 * pattern need the configuration lock. */
#include "foundation/dynconf3.h"

#include <ctype.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <math.h>
#include <netdb.h>
#include <arpa/inet.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include "foundation/log.h"
#include "foundation/memory.h"
#include "foundation/recode.h"
#include "foundation/tcp.h"
#include "foundation/url.h"
#include "foundation/util.h"
#include "messages/keyword.h"

extern char **environ;

namespace {

/* The line grammar of configuration files; the match result selects the action. */
const char *const LINE_PATTERN =
    "(?:^#.*)|(>(?:\\s+#.*)?)|(?:([A-Z]+)\\s+([^\\s]+)\\s+<(?:\\s+#.*)?)|"
    "(?:(?:([^=]+)(?:=(.*[^\\s]+))?)?(?:\\s+#.*))|(?:(?:([^=]+)(?:=(.*))?)?)";
const char *const ENV_PATTERN = "(KUV_([^_]+)_(.+)__([^=]+)=(.*))|(KUV_([^=]+)=(.*))";

const char *const SECTION_WORDS[CONF_SECTION_COUNT] = {
    "", "CONNECTOR", "CONNECTORGROUP", "DB", "DOMAIN", "PLUGIN", "SATPOOL", "SERVICE", "THROTTLE"};

const uint32_t CONF_SECTION_BUCKETS = 251;

/* Shown in place of a secret in the debug trace of values being set. */
const char *const MASK = "********";

mutex_t *conf_lock;
mutex_t *env_lock;
pbuf_t *entries;
TCMAP *section_names[CONF_SECTION_COUNT];
dynconf3_t *current;
pbuf_t *env_lines;
/* A compiled pattern with its match block. Configuration lines and KUV_ variables carry
 * passwords, and the general-purpose matcher traces every subject it sees, so these two
 * patterns are matched here directly. */
struct pattern_t {
    pcre2_code *code = nullptr;
    pcre2_match_data *md = nullptr;
    const char *subject = nullptr;
    int rc = 0;

    void init(const char *re) {
        int err = 0;
        PCRE2_SIZE off = 0;
        /* Anchored when compiled, not per match: the JIT refuses match-time anchoring. */
        code =
            pcre2_compile((PCRE2_SPTR)re, PCRE2_ZERO_TERMINATED, PCRE2_ANCHORED, &err, &off, NULL);
        if (!code) {
            xlog(XLOG_ERROR, "%s: pattern does not compile at %ld: `%s'\n", __func__, (long)off,
                 re);
            return;
        }
        pcre2_jit_compile(code, PCRE2_JIT_COMPLETE); /* an interpreter fallback is fine */
        md = pcre2_match_data_create_from_pattern(code, NULL);
    }
    void destroy() {
        pcre2_match_data_free(md);
        pcre2_code_free(code);
        md = nullptr;
        code = nullptr;
    }
    /* Anchored at the start; the highest group set plus 1, or negative for no match. */
    int match(const char *subj, size_t len) {
        subject = subj;
        rc = code ? pcre2_match(code, (PCRE2_SPTR)subj, len, 0, 0, md, NULL) : -1;
        return rc;
    }
    /* Text of a group of the last match, "" when it did not take part. */
    std::string group(int i) const {
        if (i <= 0 || i >= rc) return std::string();
        PCRE2_SIZE *ov = pcre2_get_ovector_pointer(md);
        if (ov[2 * i] == PCRE2_UNSET) return std::string();
        return std::string(subject + ov[2 * i], ov[2 * i + 1] - ov[2 * i]);
    }
};

pattern_t line_pattern;
pattern_t env_pattern;
config_reader_t file_reader;
/* The file being read by file_reader and the one where the open section began (under
 * conf_lock), for messages about sections. */
std::string reading_path;
std::string section_path;
/* The row being read, and the row and line of the open CONNECTOR section's ADDRESS (0 when it
 * has none from the file), so that a fault the section shows only when it closes is reported
 * at the line that holds it. */
int reading_row;
std::string reading_line;
int address_row;
std::string address_line;

void conf_entry_free(void *p) {
    conf_entry_t *e = (conf_entry_t *)p;
    vbuf_freeptr(&e->name);
    zot_free(e);
}

void conf_value_free(void *p) {
    conf_value_t *v = (conf_value_t *)p;
    vbuf_destroy(v->string_value);
    refcounter_free(v->url_value);
    zot_free(v);
}

void conf_value_list_free(void *p) {
    pbuf_free((pbuf_t *)p);
}

void url_free_void(void *p) {
    url_free((url_t *)p);
}

/* Indexed by option number, grown in steps on first use: a section of a handful of options
 * should not pay for a slot per keyword of the table. */
pbuf_t *value_lists_create(void) {
    return pbuf_create(1, 128, conf_value_list_free);
}

void section_free(conf_section_t *s) {
    if (!s) return;
    pbuf_free(s->values);
    zot_free(s);
}

conf_section_t *section_from_value(const void *vbuf, int vsiz) {
    conf_section_t *s = NULL;
    if (vbuf && vsiz == (int)sizeof(s)) memcpy(&s, vbuf, sizeof(s));
    return s;
}

conf_section_t *section_lookup(const TCMAP *map, const char *name, int len) {
    int vsiz = 0;
    const void *v = tcmapget(map, name, len, &vsiz);
    return section_from_value(v, vsiz);
}

/* The section of the record at the map's iterator (kbuf from tcmapiternext). */
conf_section_t *section_at(const char *kbuf) {
    int vsiz = 0;
    const void *v = tcmapiterval(kbuf, &vsiz);
    return section_from_value(v, vsiz);
}

std::string complete_path(const char *name) {
    if (name[0] == '/') return name;
    std::string p = kuvdir_get();
    p += '/';
    p += name;
    return p;
}

int section_no_by_word(const char *word) {
    for (int i = 1; i < CONF_SECTION_COUNT; ++i)
        if (strcmp(word, SECTION_WORDS[i]) == 0) return i;
    return -1;
}

int keyword_lookup(TCMAP *map, const char *kw, size_t len) {
    int sz = 0;
    const void *v = tcmapget(map, kw, (int)len, &sz);
    if (!v || sz != (int)sizeof(int32_t)) return CONF_NO_NAME;
    int32_t n;
    memcpy(&n, v, sizeof(n));
    return n;
}

/* Whole text one integer in C notation (leading blanks and sign allowed)? */
bool parse_whole_integer(const char *text, long long *out) {
    errno = 0;
    char *end = NULL;
    long long v = strtoll(text, &end, 0);
    if (end == text || *end != '\0' || errno == ERANGE) return false;
    *out = v;
    return true;
}

conf_value_t *list_first(const pbuf_t *values, int name) {
    return (conf_value_t *)pbuf_getat((pbuf_t *)pbuf_getat(values, name), 0);
}

conf_entry_t *entry_of(int name) {
    return (conf_entry_t *)pbuf_getat(entries, name);
}

bool is_secret(int name) {
    switch (name) {
        case CONF_CONNECTOR_AUTHCODE:
        case CONF_CONNECTOR_PASSWORD:
        case CONF_CONNECTOR_XAUTHPASSWORD:
        case CONF_CONNECTOR_SSL_PASSWORD:
        case CONF_DB_PASSWORD:
        case CONF_SSL_PASSWORD:
            return true;
        default:
            return false;
    }
}

/* A refused line is shown to the operator, but a value whose keyword names a password, key or
 * secret (in any file the line reader serves) is hidden: the line may be refused precisely
 * because the secret stands in the wrong place. */
std::string line_for_log(const char *line) {
    const char *eq = strchr(line, '=');
    if (!eq) return line;
    std::string key(line, size_t(eq - line));
    for (auto &c : key) c = char(toupper((unsigned char)c));
    for (const char *word : {"PASSWORD", "SECRET", "AUTHCODE"})
        if (key.find(word) != std::string::npos)
            return std::string(line, size_t(eq - line + 1)) + MASK;
    return line;
}

/* An endpoint may carry "user:password@" per alternative: keep the user, hide the password. */
std::string mask_address(const char *text) {
    std::string out;
    const char *p = text;
    while (true) {
        const char *bar = strchr(p, '|');
        std::string alt = bar ? std::string(p, bar - p) : std::string(p);
        size_t start = alt.find("://");
        start = start == std::string::npos ? 0 : start + 3;
        size_t at = alt.find('@', start);
        size_t slash = alt.find('/', start);
        if (at != std::string::npos && (slash == std::string::npos || at < slash)) {
            size_t colon = alt.find(':', start);
            if (colon != std::string::npos && colon < at)
                alt.replace(colon + 1, at - colon - 1, MASK);
        }
        out += alt;
        if (!bar) break;
        out += '|';
        p = bar + 1;
    }
    return out;
}

/* Reading ------------------------------------------------------------------------------ */

int dc3_start_section(dynconf3_t *dc, const char *type, const char *name) {
    xlog(XLOG_DEBUG2, "%s: start section type `%s' named `%s'\n", __func__, type, name);
    free_char_ptr(&dc->current_section_name);
    dc->current_section_name = xstrdup(name);
    int no = section_no_by_word(type);
    if (no < 0) return -1;
    TCMAP *map = dc->sections[no];
    size_t len = strlen(name);
    conf_section_t *s = section_lookup(map, name, (int)len);
    if (!s) {
        s = (conf_section_t *)zot_calloc(1, sizeof(*s));
        s->conf = dc;
        s->section_no = (conf_section_no_t)no;
        s->values = value_lists_create();
        tcmapput(map, name, (int)len, &s, sizeof(s));
    }
    dc->current_section = s;
    dc->name_map = section_names[no];
    return 0;
}

/* Reports a section still open (opened on a row of a file and not closed by ">"): true
 * when there is one. */
bool dc3_section_unclosed(dynconf3_t *dc) {
    if (!dc->current_section || dc->section_row <= 0) return false;
    // Named for config_reader_read, the read that ends here: tests/foundation/dynconf3.cpp and
    // tests/connectors/parse.cpp match these texts.
    fprintf(stderr, "%s: Section %s `%s' that begins on row %d in file %s has no closing `>'\n",
            "config_reader_read", dc->section_word,
            (dc->current_section_name ? dc->current_section_name : ""), dc->section_row,
            section_path.c_str());
    xlog(XLOG_WARNING, "%s: Section %s `%s' that begins on row %d in file %s has no closing `>'\n",
         "config_reader_read", dc->section_word,
         (dc->current_section_name ? dc->current_section_name : ""), dc->section_row,
         section_path.c_str());
    return true;
}

void reading_state_general(dynconf3_t *dc) {
    dc->section_row = 0;
    address_row = 0;
    dc->current_section = NULL;
    free_char_ptr(&dc->current_section_name);
    dc->name_map = section_names[CONF_SECTION_GENERAL];
}

void dc3_end_section(dynconf3_t *dc) {
    xlog(XLOG_DEBUG2, "%s: end current section\n", __func__);
    reading_state_general(dc);
}

conf_value_t *chain_first(conf_section_t *s, int name);

bool url_lacks_port(const url_t *u) {
    if (vbuf_length(&u->port) == 0) return true;
    for (int i = 0; i < pbuf_size(u->alternatives); ++i) {
        const url_t *alt = (const url_t *)pbuf_getat(u->alternatives, i);
        if (alt && vbuf_length(&alt->port) == 0) return true;
    }
    return false;
}

/* An incoming connector listens on its ADDRESS, so an ADDRESS without a port would only have
 * the connector dropped when it is built, leaving a daemon that runs without it. TYPE and
 * PROTOCOL may come after ADDRESS or from an INHERIT parent, so this is asked when the
 * section closes; the refusal names the ADDRESS line. True when refused (and reported). */
bool dc3_refuse_portless_listener(dynconf3_t *dc) {
    conf_section_t *s = dc->current_section;
    if (!s || s->section_no != CONF_SECTION_CONNECTOR || address_row <= 0) return false;
    conf_value_t *virt = list_first(s->values, CONF_CONNECTOR_VIRTUAL);
    if (virt && virt->long_value > 0) return false;
    conf_value_t *address = list_first(s->values, CONF_CONNECTOR_ADDRESS);
    conf_value_t *type = chain_first(s, CONF_CONNECTOR_TYPE);
    conf_value_t *protocol = chain_first(s, CONF_CONNECTOR_PROTOCOL);
    if (!address || (address->flags & CONF_VALUE_FROM_ENV) || !address->string_value || !type ||
        !type->string_value || strcmp(vbuf_tostring(type->string_value), "INCOMING") != 0)
        return false;
    // A ROUTE connector takes no TYPE and listens nowhere.
    if (protocol && protocol->string_value &&
        strcmp(vbuf_tostring(protocol->string_value), "ROUTE") == 0)
        return false;
    // ADDRESS=MX names no endpoint; the connector refuses it on an incoming one itself.
    const char *text = vbuf_tostring(address->string_value);
    if (strcmp(text, "MX") == 0 || strcmp(text, "#MX") == 0) return false;
    url_t *u = url_create(text);
    bool lacks = u && url_lacks_port(u);
    url_free(u);
    if (!lacks) return false;
    const char *name = dc->current_section_name ? dc->current_section_name : "";
    // Named for dc3_end_section and config_reader_read: tests/e2e/mistakes.cpp matches these texts.
    fprintf(stderr,
            "%s: option `ADDRESS' of incoming connector `%s' has no port: give one from 1 to "
            "65535\n",
            "dc3_end_section", name);
    fprintf(stderr, "%s: Parse failed on row %d in file %s: `%s'\n", "config_reader_read",
            address_row, section_path.c_str(), address_line.c_str());
    xlog(XLOG_ERROR,
         "%s: option `ADDRESS' of incoming connector `%s' has no port: give one from 1 to 65535\n",
         "dc3_end_section", name);
    xlog(XLOG_WARNING, "%s: Parse failed on row %d in file %s: `%s'\n", "config_reader_read",
         address_row, section_path.c_str(), address_line.c_str());
    return true;
}

// The value parsers from here to parse_by_type log as conf_entry_set, the call they serve:
// tests/foundation/dynconf3.cpp and tests/e2e/mistakes.cpp match those texts.
bool refuse_integer(const char *kw, const char *text, long long *out) {
    if (*text == '\0') {
        *out = 0;
        return false;
    }
    long long v;
    if (!parse_whole_integer(text, &v) || v == LLONG_MAX || v == LLONG_MIN) {
        xlog(XLOG_WARNING, "%s: option `%s' has invalid integer value `%s'\n", "conf_entry_set", kw,
             text);
        return true;
    }
    *out = v;
    return false;
}

/* Opens a file the way the daemon will later read it; O_NOATIME is refused for files that the
 * daemon's user does not own, which says nothing about whether the file can be read. */
int open_for_check(const char *path) {
    int fd = open(path, O_RDONLY | O_NOATIME);
    if (fd < 0 && errno == EPERM) fd = open(path, O_RDONLY);
    return fd;
}

/* The first port text of an endpoint or of its alternatives that is no number from 1 to
 * 65535, or "" when all are (an endpoint without a port passes). */
std::string url_bad_port(const url_t *u) {
    auto bad = [](const vbuf_t *port) {
        const char *p = vbuf_notnull(port);
        int n = vbuf_length(port);
        if (n == 0) return false;
        long v = 0;
        for (int i = 0; i < n; ++i) {
            if (p[i] < '0' || p[i] > '9' || i >= 6) return true;
            v = v * 10 + (p[i] - '0');
        }
        return v < 1 || v > 65535;
    };
    if (bad(&u->port)) return std::string(vbuf_notnull(&u->port), size_t(vbuf_length(&u->port)));
    for (int i = 0; i < pbuf_size(u->alternatives); ++i) {
        const url_t *alt = (const url_t *)pbuf_getat(u->alternatives, i);
        if (alt && bad(&alt->port))
            return std::string(vbuf_notnull(&alt->port), size_t(vbuf_length(&alt->port)));
    }
    return std::string();
}

/* What a setting's text parses to, before it is stored as one more value of its keyword. */
struct parsed_value_t {
    long long lv = 0;
    double fv = 0;
    std::string sv;           /* a completed path */
    const char *sp = nullptr; /* or the text as given */
    bool has_string = false;
    url_t *url = NULL;
};

// parse_address - an endpoint whose every port is a number from 1 to 65535; -1 when refused
int parse_address(const char *kw, int name, const char *text, parsed_value_t *pv) {
    const char *fn = "conf_entry_set";
    // The cluster's own and peers' addresses carry options after a comma (secret=,
    // rsa=): only the address itself is checked.
    std::string address = text;
    if (name == CONF_ZENTRAX_ME || name == CONF_ZENTRAX_PEER)
        address = address.substr(0, address.find(','));
    url_t *url = url_create(address.c_str());
    if (!url) {
        xlog(XLOG_ERROR, "%s: option `%s' has invalid address `%s'\n", fn, kw, text);
        return -1;
    }
    std::string bad = url_bad_port(url);
    if (!bad.empty()) {
        // A port beyond 65535 would wrap and 0 would listen on a port of the system's
        // choosing: either way the gateway would not be where the configuration says.
        fprintf(stderr, "%s: option `%s' has port `%s', not a number from 1 to 65535\n", fn, kw,
                bad.c_str());
        xlog(XLOG_ERROR, "%s: option `%s' has port `%s', not a number from 1 to 65535\n", fn, kw,
             bad.c_str());
        url_free(url);
        return -1;
    }
    pv->url = url;
    pv->sp = text;
    pv->has_string = true;
    return 0;
}

// parse_boolean - bare, empty or 1 for on, 0 for off; -1 for anything else
int parse_boolean(const char *kw, const char *text, parsed_value_t *pv) {
    if (!text || !*text || strcmp(text, "1") == 0) {
        pv->lv = 1;
    } else if (strcmp(text, "0") == 0) {
        pv->lv = 0;
    } else {
        xlog(XLOG_WARNING, "%s: option `%s' has invalid boolean value `%s'\n", "conf_entry_set", kw,
             text);
        return -1;
    }
    return 0;
}

// parse_directory - a completed path to a directory that can be read; -1 when it cannot
int parse_directory(const char *kw, const char *text, parsed_value_t *pv) {
    const char *fn = "conf_entry_set";
    pv->sv = complete_path(text);
    while (pv->sv.size() > 1 && pv->sv.back() == '/') pv->sv.pop_back();
    DIR *d = opendir(pv->sv.c_str());
    if (!d) {
        // Said on standard error too: the "Parse failed" line alone does not say why.
        int e = errno;
        fprintf(stderr, "%s: option `%s' names the directory `%s', which cannot be read: %s\n", fn,
                kw, pv->sv.c_str(), strerror(e));
        xlog(XLOG_ERROR, "%s: option `%s' has invalid value `%s' - cannot access this directory\n",
             fn, kw, text);
        return -1;
    }
    closedir(d);
    pv->has_string = true;
    return 0;
}

// parse_file - a completed path to a file that opens (and runs, for an executable); -1 if not
int parse_file(conf_type_t type, const char *kw, const char *text, parsed_value_t *pv) {
    const char *fn = "conf_entry_set";
    pv->sv = complete_path(text);
    int fd = open_for_check(pv->sv.c_str());
    if (fd < 0) {
        int e = errno;
        fprintf(stderr, "%s: option `%s' names the file `%s', which cannot be opened: %s\n", fn, kw,
                pv->sv.c_str(), strerror(e));
        xlog(XLOG_ERROR, "%s: option `%s' refers to file `%s', which cannot be opened (errno=%d)\n",
             fn, kw, pv->sv.c_str(), e);
        return -1;
    }
    struct stat st;
    bool exec_ok = fstat(fd, &st) == 0 && (st.st_mode & S_IXUSR);
    close(fd);
    if (type == CONF_TYPE_EXECUTABLE_FILE && !exec_ok) {
        xlog(XLOG_ERROR, "%s: option `%s' refers to file `%s', which is not executable\n", fn, kw,
             pv->sv.c_str());
        return -1;
    }
    pv->has_string = true;
    return 0;
}

// parse_float - a decimal that keeps its text as given; -1 when out of range
int parse_float(const char *kw, const char *text, parsed_value_t *pv) {
    errno = 0;
    pv->fv = strtod(text, NULL);
    if (errno == ERANGE && (pv->fv == HUGE_VAL || pv->fv == -HUGE_VAL)) {
        xlog(XLOG_WARNING, "%s: option `%s' has invalid decimal value `%s'\n", "conf_entry_set", kw,
             text);
        return -1;
    }
    pv->sp = text;
    pv->has_string = true;
    return 0;
}

// parse_bounded_integer - an integer within the range of its type; -1 when refused
int parse_bounded_integer(conf_type_t type, const char *kw, int name, const char *text,
                          parsed_value_t *pv) {
    const char *fn = "conf_entry_set";
    if (refuse_integer(kw, text, &pv->lv)) return -1;
    long long lv = pv->lv;
    switch (type) {
        case CONF_TYPE_NON_NEGATIVE_INTEGER:
            if (lv < 0) {
                xlog(XLOG_ERROR, "%s: option `%s' has invalid integer value `%s'\n", fn, kw, text);
                return -1;
            }
            break;
        case CONF_TYPE_NON_ZERO_INTEGER:
            /* SHMKEY 0 names the built-in control segment key. */
            if (lv == 0 && name != CONF_SHMKEY) {
                xlog(XLOG_ERROR, "%s: option `%s' has invalid integer value `%s'\n", fn, kw, text);
                return -1;
            }
            break;
        case CONF_TYPE_TON:
        case CONF_TYPE_NPI:
            if (lv < 0 || lv > 255) {
                xlog(XLOG_ERROR, "%s: option `%s' has invalid integer value `%s' (parsed as %ld)\n",
                     fn, kw, text, (long)lv);
                return -1;
            }
            break;
        default:
            break;
    }
    return 0;
}

// parse_port - a port number or a service name from 1 to 65535; -1 for anything else
int parse_port(const char *kw, const char *text, parsed_value_t *pv) {
    long long p = 0;
    bool numeric = *text == '\0' || parse_whole_integer(text, &p);
    if (!numeric) {
        struct servent se, *res = NULL;
        char buf[1024];
        if (getservbyname_r(text, "tcp", &se, buf, sizeof(buf), &res) == 0 && res)
            p = ntohs((uint16_t)res->s_port);
        else
            p = -1;
    }
    /* A port outside 1..65535 would be truncated by whoever binds or connects. */
    if (p < 1 || p > 65535) {
        xlog(XLOG_WARNING, "%s: option `%s' has unrecognized port `%s'\n", "conf_entry_set", kw,
             text);
        return -1;
    }
    pv->lv = p;
    return 0;
}

// parse_named_value - a charcode, log level, TLS version or status by its name; -1 when a
// TLS version is unknown (an unknown charcode or status is said and takes its default)
int parse_named_value(conf_type_t type, const char *kw, const char *text, parsed_value_t *pv) {
    const char *fn = "conf_entry_set";
    switch (type) {
        case CONF_TYPE_CHARCODE:
            pv->lv = charcode_parse(text);
            if (pv->lv < 0) {
                xlog(XLOG_ERROR, "%s: option `%s' has invalid value `%s'\n", fn, kw, text);
                pv->lv = 0;
            }
            return 0;
        case CONF_TYPE_LOGLEVEL:
            pv->lv = getloglevelfromstr(text);
            return 0;
        case CONF_TYPE_SSL_VERSION:
            pv->lv = ssl_version_by_name(text);
            if (pv->lv == 0) {
                xlog(XLOG_ERROR, "%s: option `%s' has invalid value `%s'\n", fn, kw, text);
                return -1;
            }
            return 0;
        case CONF_TYPE_STATUS:
            pv->lv = qrp_getstatus(text);
            if (pv->lv <= 0) {
                xlog(XLOG_ERROR, "%s: option `%s' has invalid value `%s'\n", fn, kw, text);
                pv->lv = 11;
            }
            return 0;
        default:
            return 0;
    }
}

// parse_by_type - the text read as the keyword's type says; -1 when the type refuses it
int parse_by_type(conf_type_t type, const char *kw, int name, const char *text,
                  parsed_value_t *pv) {
    switch (type) {
        case CONF_TYPE_ADDRESS:
            return parse_address(kw, name, text, pv);
        case CONF_TYPE_BOOLEAN:
            return parse_boolean(kw, text, pv);
        case CONF_TYPE_DATABASE_PROFILE:
        case CONF_TYPE_OPTIONAL_STRING:
        case CONF_TYPE_CONNECTOR_NAME:
            pv->sp = text ? text : "";
            pv->has_string = true;
            return 0;
        case CONF_TYPE_STRING:
            if (!*text) {
                xlog(XLOG_ERROR, "%s: option `%s' cannot be an empty string\n", "conf_entry_set",
                     kw);
                return -1;
            }
            pv->sp = text;
            pv->has_string = true;
            return 0;
        case CONF_TYPE_DIRECTORY_NAME:
            return parse_directory(kw, text, pv);
        case CONF_TYPE_FILE_NAME:
        case CONF_TYPE_EXECUTABLE_FILE:
            return parse_file(type, kw, text, pv);
        case CONF_TYPE_FLOAT:
            return parse_float(kw, text, pv);
        case CONF_TYPE_INTEGER:
        case CONF_TYPE_NON_NEGATIVE_INTEGER:
        case CONF_TYPE_NON_ZERO_INTEGER:
        case CONF_TYPE_TON:
        case CONF_TYPE_NPI:
            return parse_bounded_integer(type, kw, name, text, pv);
        case CONF_TYPE_PORT:
            return parse_port(kw, text, pv);
        case CONF_TYPE_CHARCODE:
        case CONF_TYPE_LOGLEVEL:
        case CONF_TYPE_SSL_VERSION:
        case CONF_TYPE_STATUS:
            return parse_named_value(type, kw, text, pv);
    }
    return 0;
}

// conf_value_append - the parsed value stored as one more value of the keyword's list
void conf_value_append(pbuf_t *lists, pbuf_t *list, int name, parsed_value_t *pv, int from_env) {
    conf_value_t *v = (conf_value_t *)zot_calloc(1, sizeof(*v));
    v->flags = from_env ? CONF_VALUE_FROM_ENV : 0;
    v->long_value = pv->lv;
    v->float_value = pv->fv;
    if (pv->has_string) {
        const char *sp = pv->sp ? pv->sp : pv->sv.c_str();
        v->string_value = vbuf_createbuf2(sp, (int)strlen(sp));
    }
    if (pv->url) v->url_value = refcounter_create(pv->url, url_free_void);
    if (!list) {
        list = pbuf_create(1, 0, conf_value_free);
        pbuf_putat(lists, name, list);
    }
    pbuf_append(list, v);
}

// conf_entry_set - one more value for a keyword, unless the environment set it already;
// -1 when its text is refused
int conf_entry_set(dynconf3_t *dc, conf_entry_t *entry, const char *kw, int name, const char *text,
                   int from_env) {
    pbuf_t *lists = dc->current_section ? dc->current_section->values : dc->values;
    pbuf_t *list = (pbuf_t *)pbuf_getat(lists, name);
    conf_value_t *first = (conf_value_t *)pbuf_getat(list, 0);
    if (!from_env && first && (first->flags & CONF_VALUE_FROM_ENV)) {
        xlog(XLOG_DEBUG, "%s: Option `%s' already set from the environment\n", __func__, kw);
        return 0;
    }
    conf_type_t type = entry->type;
    if (!text && type != CONF_TYPE_BOOLEAN && type != CONF_TYPE_OPTIONAL_STRING) {
        xlog(XLOG_WARNING, "%s: option `%s' cannot be empty\n", __func__, kw);
        return -1;
    }
    parsed_value_t pv;
    if (parse_by_type(type, kw, name, text, &pv) != 0) return -1;
    conf_value_append(lists, list, name, &pv, from_env);
    return 0;
}

int dc3_add_value(dynconf3_t *dc, const char *kw, const char *text, int from_env) {
    TCMAP *map = dc->name_map ? dc->name_map : section_names[CONF_SECTION_GENERAL];
    size_t len = strlen(kw);
    int name = keyword_lookup(map, kw, len);
    if (name == CONF_NO_NAME) {
        /* A numeric suffix ("ADDRESS_2") adds one more value to the plain keyword. */
        const char *us = strrchr(kw, '_');
        long long dummy;
        if (us && (us[1] == '\0' || parse_whole_integer(us + 1, &dummy)))
            name = keyword_lookup(map, kw, us - kw);
    }
    if (name == CONF_NO_NAME) {
        // A general setting put inside a section reads as an unknown keyword there; the
        // operator who put it there needs to hear where it belongs.
        if (map != section_names[CONF_SECTION_GENERAL] &&
            keyword_lookup(section_names[CONF_SECTION_GENERAL], kw, len) != CONF_NO_NAME) {
            fprintf(stderr,
                    "%s: `%s' is a general setting, not one of a %s section: put it before the "
                    "first section\n",
                    __func__, kw, dc->section_word[0] ? dc->section_word : "named");
            xlog(XLOG_ERROR,
                 "%s: `%s' is a general setting, not one of a %s section: put it before the "
                 "first section\n",
                 __func__, kw, dc->section_word[0] ? dc->section_word : "named");
            return -1;
        }
        xlog(XLOG_INFO, "%s: unknown keyword `%s'\n", __func__, kw);
        return -1;
    }
    conf_entry_t *entry = entry_of(name);
    if (!entry) return -1;
    if (name == CONF_CONNECTOR_ADDRESS && !from_env && dc->current_section &&
        dc->current_section->section_no == CONF_SECTION_CONNECTOR && address_row == 0) {
        address_row = reading_row;
        address_line = reading_line;
    }
    if (entry->importance == CONF_UNUSED) {
        xlog(XLOG_INFO,
             "%s: keyword `%s' is no longer used and can safely be removed from the "
             "configuration\n",
             __func__, kw);
        return 0;
    }
    const char *shown = text ? text : "";
    std::string masked;
    if (text && is_secret(name)) {
        shown = MASK;
    } else if (text && entry->type == CONF_TYPE_ADDRESS) {
        masked = mask_address(text);
        shown = masked.c_str();
    }
    xlog(XLOG_DEBUG2, "%s: set `%s' (key %d) to `%s'\n", __func__, kw, name, shown);
    return conf_entry_set(dc, entry, kw, name, text, from_env);
}

int dc3_read_line(void *context, vbuf_t *line, int row) {
    dynconf3_t *dc = (dynconf3_t *)context;
    pattern_t *m = &line_pattern;
    reading_row = row;
    reading_line = line_for_log(vbuf_tostring(line));
    switch (m->match(vbuf_tostring(line), vbuf_length(line))) {
        case 2:
            if (dc3_refuse_portless_listener(dc)) {
                file_reader.flags |= CONFIG_READER_REPORTED;
                return -1;
            }
            dc3_end_section(dc);
            return 0;
        case 4: {
            // Without its ">" a section would swallow the next one's lines, or the general
            // options that follow it.
            if (dc3_section_unclosed(dc)) return -1;
            int rc = dc3_start_section(dc, m->group(2).c_str(), m->group(3).c_str());
            if (rc == 0) {
                dc->section_row = row;
                section_path = reading_path;
                snprintf(dc->section_word, sizeof dc->section_word, "%s", m->group(2).c_str());
            }
            return rc;
        }
        case 5:
            return dc3_add_value(dc, m->group(4).c_str(), NULL, 0);
        case 6:
            return dc3_add_value(dc, m->group(4).c_str(), m->group(5).c_str(), 0);
        case 7:
            return dc3_add_value(dc, m->group(6).c_str(), NULL, 0);
        case 8:
            return dc3_add_value(dc, m->group(6).c_str(), m->group(7).c_str(), 0);
        default:
            return 0;
    }
}

/* Variable names cannot hold "-": section names spell it "_DASH_". */
std::string undash(const std::string &in) {
    std::string out;
    out.reserve(in.size());
    for (size_t i = 0; i < in.size();) {
        if (in.compare(i, 6, "_DASH_") == 0) {
            out += '-';
            i += 6;
        } else {
            out += in[i++];
        }
    }
    return out;
}

void dc3_load_environment(dynconf3_t *dc) {
    mutex_guard_t guard(env_lock);
    if (!env_lines) {
        env_lines = pbuf_create(16, 0, NULL);
        for (char **e = environ; e && *e; ++e)
            if (strncmp(*e, "KUV", 3) == 0) pbuf_append(env_lines, xstrdup(*e));
    }
    pattern_t *m = &env_pattern;
    for (int i = 0; i < pbuf_size(env_lines); ++i) {
        const char *line = (const char *)pbuf_getat(env_lines, i);
        int rc = m->match(line, strlen(line));
        if (rc == 6) {
            std::string type = m->group(2);
            std::string name = undash(m->group(3));
            std::string kw = m->group(4);
            std::string val = m->group(5);
            if (section_no_by_word(type.c_str()) < 0) continue;
            if (dc3_start_section(dc, type.c_str(), name.c_str()) == 0)
                dc3_add_value(dc, kw.c_str(), val.c_str(), 1);
        } else if (rc == 9) {
            reading_state_general(dc);
            std::string kw = m->group(7);
            std::string val = m->group(8);
            dc3_add_value(dc, kw.c_str(), val.c_str(), 1);
        }
    }
}

/* Reads one configuration file into dc under conf_lock. A section the file leaves open goes
 * on in the next file read into dc. */
int dc3_read_file(dynconf3_t *dc, const char *filename) {
    reading_path =
        filename[0] == '/' ? std::string(filename) : std::string(kuvdir_get()) + "/" + filename;
    return config_reader_read(&file_reader, filename, dc);
}

int dc3_read_default_files(dynconf3_t *dc) {
    mutex_guard_t guard(conf_lock);
    file_reader.flags &= ~CONFIG_READER_MISSING_OK;
    int rc = dc3_read_file(dc, "server.cfg");
    // server.cfg is read first and alone: a section it leaves open has lost its ">".
    if (rc == 0) return dc3_section_unclosed(dc) ? -1 : 0;
    // The reader only traces a file it cannot open; the user is told which and why.
    std::string path = std::string(kuvdir_get()) + "/server.cfg";
    if (access(path.c_str(), R_OK) != 0) {
        int err = errno;
        fprintf(stderr, "kuvd: Could not read the configuration file %s: %s\n", path.c_str(),
                strerror(err));
        xlog(XLOG_ERROR, "kuvd: Could not read the configuration file %s: %s\n", path.c_str(),
             strerror(err));
    }
    return rc;
}

int dynconf3_verify_mandatory_options(dynconf3_t *dc) {
    int missing = 0;
    for (int no = 0; no < CONF_SECTION_COUNT; ++no) {
        TCMAP *map = dc->sections[no];
        tcmapiterinit(map);
        int ksiz;
        const char *kbuf;
        while ((kbuf = (const char *)tcmapiternext(map, &ksiz)) != NULL) {
            conf_section_t *s = section_at(kbuf);
            if (!s) continue;
            for (const conftable_row_t &row : conftable_rows) {
                if (row.section_no != no) continue;
                conf_entry_t *e = entry_of(row.name);
                if (!e || e->importance != CONF_MANDATORY) continue;
                if (pbuf_size((pbuf_t *)pbuf_getat(s->values, row.name)) > 0) continue;
                std::string sname(kbuf, ksiz);
                xlog(XLOG_INFO, "%s: section `%s' is missing the mandatory option `%s'\n", __func__,
                     sname.c_str(), row.keyword);
                missing = 1;
            }
        }
    }
    return missing ? -1 : 0;
}

/* Sections and INHERIT ---------------------------------------------------------------- */

/* The sections visited by one lookup along the INHERIT chain. */
class chain_t {
   public:
    explicit chain_t(conf_section_t *start) { add(start); }
    bool contains(conf_section_t *s) const {
        for (size_t i = 0; i < n_; ++i)
            if (at(i) == s) return true;
        return false;
    }
    void add(conf_section_t *s) {
        if (n_ < INLINE)
            inline_[n_] = s;
        else
            more_.push_back(s);
        ++n_;
    }
    size_t size() const { return n_; }
    conf_section_t *at(size_t i) const { return i < INLINE ? inline_[i] : more_[i - INLINE]; }

   private:
    static constexpr size_t INLINE = 8;
    conf_section_t *inline_[INLINE];
    std::vector<conf_section_t *> more_;
    size_t n_ = 0;
};

conf_section_t *section_get_parent(conf_section_t *s, chain_t &visited) {
    if (s->section_no != CONF_SECTION_CONNECTOR) return NULL;
    conf_value_t *iv = list_first(s->values, CONF_CONNECTOR_INHERIT);
    if (!iv || !iv->string_value) return NULL;
    const char *pname = vbuf_tostring(iv->string_value);
    conf_section_t *parent = section_lookup(s->conf->sections[CONF_SECTION_CONNECTOR], pname,
                                            vbuf_length(iv->string_value));
    if (!parent) return NULL;
    if (visited.contains(parent)) {
        uint32_t old =
            __atomic_fetch_or(&parent->flags, CONF_SECTION_LOOP_REPORTED, __ATOMIC_RELAXED);
        if (!(old & CONF_SECTION_LOOP_REPORTED))
            xlog(XLOG_ERROR, "%s: INHERIT loop detected for connector `%s'\n", __func__, pname);
        return NULL;
    }
    visited.add(parent);
    return parent;
}

conf_value_t *chain_first(conf_section_t *s, int name) {
    if (!s) return NULL;
    conf_value_t *v = list_first(s->values, name);
    if (v || s->section_no != CONF_SECTION_CONNECTOR) return v;
    chain_t visited(s);
    while ((s = section_get_parent(s, visited)) != NULL)
        if ((v = list_first(s->values, name)) != NULL) return v;
    return NULL;
}

void append_values(pbuf_t *list, conf_type_t type, pbuf_t *dest) {
    for (int i = 0; i < pbuf_size(list); ++i) {
        conf_value_t *v = (conf_value_t *)pbuf_getat(list, i);
        if (!v) continue;
        if (type == CONF_TYPE_ADDRESS) {
            url_t *u = url_create(vbuf_notnull(v->string_value));
            if (u) pbuf_append(dest, u);
        } else if (type == CONF_TYPE_STRING) {
            pbuf_append(dest, vbuf_dup(v->string_value));
        }
    }
}

void walk_sections(dynconf3_t *dc, conf_section_no_t no, dynconf3_section_fn cb, void *arg) {
    if (no == CONF_SECTION_GENERAL) {
        conf_section_t general = {0, dc, CONF_SECTION_GENERAL, dc->values};
        cb("general", &general, arg);
        return;
    }
    if ((int)no < 0 || no >= CONF_SECTION_COUNT) return;
    TCMAP *map = dc->sections[no];
    tcmapiterinit(map);
    int ksiz;
    const char *kbuf;
    while ((kbuf = (const char *)tcmapiternext(map, &ksiz)) != NULL) {
        conf_section_t *s = section_at(kbuf);
        /* TC keeps a NUL behind every key, so the key is the name as a C string. */
        if (s) cb(kbuf, s, arg);
    }
}

}  // namespace

/* Line reader --------------------------------------------------------------------------- */

void config_reader_init(config_reader_t *reader, config_linereader_fn callback, int flags) {
    if (!reader) return;
    reader->flags = flags;
    reader->linereader = callback;
    reader->linereader_with_row = NULL;
}

void config_reader_init_with_row(config_reader_t *reader, config_linereader_with_row_fn callback,
                                 int flags) {
    if (!reader) return;
    reader->flags = flags;
    reader->linereader = NULL;
    reader->linereader_with_row = callback;
}

void config_file_path(const char *filename, char *path, size_t size) {
    if (filename[0] == '/')
        snprintf(path, size, "%s", filename);
    else
        snprintf(path, size, "%s/%s", kuvdir_get(), filename);
}

int config_reader_read(config_reader_t *reader, const char *filename, void *context) {
    if (!reader || !filename) return 0;
    char path[4096];
    config_file_path(filename, path, sizeof(path));
    FILE *fp = fopen(path, "r");
    if (!fp) {
        if (reader->flags & CONFIG_READER_MISSING_OK) return 0;
        xlog(XLOG_DEBUG, "%s: Could not load config file '%s'\n", __func__, path);
        return -1;
    }
    xlog(XLOG_DEBUG, "%s: Reading `%s'\n", __func__, path);
    vbuf_t line;
    vbuf_init0(&line);
    int row = 0, rc = 0;
    while (vbuf_gets(&line, fp) >= 0) {
        ++row;
        if (!(reader->flags & CONFIG_READER_KEEP_COMMENTS)) vbuf_cuton(&line, '#');
        vbuf_chop_all(&line, " \t\r\v\f");
        if (vbuf_length(&line) == 0) continue;
        if (reader->linereader_with_row)
            rc = reader->linereader_with_row(context, &line, row);
        else if (reader->linereader)
            rc = reader->linereader(context, &line);
        if (rc != 0) {
            if (reader->flags & CONFIG_READER_REPORTED) {
                reader->flags &= ~CONFIG_READER_REPORTED;
                break;
            }
            std::string shown = line_for_log(vbuf_tostring(&line));
            fprintf(stderr, "%s: Parse failed on row %d in file %s: `%s'\n", __func__, row, path,
                    shown.c_str());
            xlog(XLOG_WARNING, "%s: Parse failed on row %d in file %s: `%s'\n", __func__, row, path,
                 shown.c_str());
            break;
        }
    }
    fclose(fp);
    vbuf_freeptr(&line);
    return rc;
}

int config_read(const char *filename, void *context, config_linereader_fn callback) {
    config_reader_t reader;
    config_reader_init(&reader, callback, 0);
    return config_reader_read(&reader, filename, context);
}

int config_read_with_row(const char *filename, void *context,
                         config_linereader_with_row_fn callback) {
    config_reader_t reader;
    config_reader_init_with_row(&reader, callback, 0);
    return config_reader_read(&reader, filename, context);
}

/* Life cycle ---------------------------------------------------------------------------- */

void dc3_add_entry(conf_section_no_t section_no, const char *keyword, conf_name_t name,
                   conf_type_t type, conf_importance_t importance) {
    if ((int)section_no < 0 || section_no >= CONF_SECTION_COUNT || !keyword) return;
    conf_entry_t *e = (conf_entry_t *)zot_calloc(1, sizeof(*e));
    e->type = type;
    e->importance = importance;
    vbuf_init0(&e->name);
    vbuf_append(&e->name, keyword);
    pbuf_putat(entries, name, e);
    int32_t n = name;
    tcmapput(section_names[section_no], keyword, (int)strlen(keyword), &n, sizeof(n));
}

void dc3_init_tables(void) {
    mutex_guard_t guard(conf_lock);
    for (const conftable_row_t &row : conftable_rows)
        dc3_add_entry(row.section_no, row.keyword, row.name, row.type, row.importance);
}

void dynconf3_init(void) {
    conf_lock = mutex_create();
    env_lock = mutex_create();
    entries = pbuf_create(CONFTABLE_NAMES, 0, conf_entry_free);
    for (auto &m : section_names) m = tcmapnew();
    line_pattern.init(LINE_PATTERN);
    env_pattern.init(ENV_PATTERN);
    config_reader_init_with_row(&file_reader, dc3_read_line, CONFIG_READER_KEEP_COMMENTS);
    dc3_init_tables();
}

dynconf3_t *dynconf3_new(void) {
    dynconf3_t *dc = (dynconf3_t *)zot_calloc(1, sizeof(*dc));
    dc->values = value_lists_create();
    /* Few sections per type: a small bucket array keeps building a configuration cheap. */
    for (auto &m : dc->sections) m = tcmapnew2(CONF_SECTION_BUCKETS);
    dc3_load_environment(dc);
    reading_state_general(dc);
    if (dc3_read_default_files(dc) != 0 || dynconf3_verify_mandatory_options(dc) != 0) {
        dynconf3_free(dc);
        return NULL;
    }
    return dc;
}

int dynconf3_parsefile(dynconf3_t *dc, const char *filename, int missing_ok) {
    if (!dc) return 0;
    mutex_guard_t guard(conf_lock);
    if (missing_ok)
        file_reader.flags |= CONFIG_READER_MISSING_OK;
    else
        file_reader.flags &= ~CONFIG_READER_MISSING_OK;
    return dc3_read_file(dc, filename);
}

void dynconf3_free(dynconf3_t *dc) {
    if (!dc) return;
    pbuf_free(dc->values);
    for (auto &map : dc->sections) {
        if (!map) continue;
        tcmapiterinit(map);
        int ksiz;
        const char *kbuf;
        while ((kbuf = (const char *)tcmapiternext(map, &ksiz)) != NULL) {
            section_free(section_at(kbuf));
        }
        tcmapdel(map);
    }
    zot_free(dc->current_section_name);
    zot_free(dc);
}

void dynconf3_destroy(void) {
    if (conf_lock) {
        mutex_lock(conf_lock);
        pbuf_free_ptr(&entries);
        dynconf3_free(current);
        current = NULL;
        mutex_unlock(conf_lock);
        mutex_destroy(conf_lock);
        conf_lock = NULL;
    }
    if (env_lock) {
        mutex_lock(env_lock);
        pbuf_free_ptr(&env_lines);
        mutex_unlock(env_lock);
        mutex_destroy(env_lock);
        env_lock = NULL;
    }
    for (auto &m : section_names) {
        if (m) tcmapdel(m);
        m = NULL;
    }
    line_pattern.destroy();
    env_pattern.destroy();
}

/* The current configuration ------------------------------------------------------------- */

void dynconf3_use(dynconf3_t *dc) {
    mutex_guard_t guard(conf_lock);
    if (current != dc) dynconf3_free(current);
    if (dc) dc->activated_at = xgetsecs2("dynconf3_use");
    current = dc;
}

void dynconf3_discard(dynconf3_t *dc) {
    dynconf3_free(dc);
}

time_t dynconf3_activated_at(void) {
    mutex_guard_t guard(conf_lock);
    return current ? current->activated_at : 0;
}

/* GENERAL getters ----------------------------------------------------------------------- */

long dynconf3_get_long_value(dynconf3_t *dc, conf_name_t name, long defval) {
    if (dc) {
        conf_value_t *v = list_first(dc->values, name);
        return v ? (long)v->long_value : defval;
    }
    mutex_guard_t guard(conf_lock);
    conf_value_t *v = current ? list_first(current->values, name) : NULL;
    return v ? (long)v->long_value : defval;
}

double dynconf3_get_float_value(dynconf3_t *dc, conf_name_t name, double defval) {
    if (dc) {
        conf_value_t *v = list_first(dc->values, name);
        return v ? v->float_value : defval;
    }
    mutex_guard_t guard(conf_lock);
    conf_value_t *v = current ? list_first(current->values, name) : NULL;
    return v ? v->float_value : defval;
}

void dynconf3_get_string_value(dynconf3_t *dc, conf_name_t name, vbuf_t **bufp) {
    if (!bufp) return;
    if (*bufp)
        vbuf_init(*bufp);
    else
        *bufp = vbuf_create(0, 0);
    if (!dc) return;
    mutex_guard_t guard(conf_lock);
    conf_value_t *v = list_first(dc->values, name);
    if (v && v->string_value) vbuf_appendbuf(*bufp, v->string_value);
}

refcounter_t *dynconf3_get_url_value(dynconf3_t *dc, conf_name_t name) {
    if (!dc) return NULL;
    mutex_guard_t guard(conf_lock);
    conf_value_t *v = list_first(dc->values, name);
    return v ? v->url_value : NULL;
}

void dynconf3_append_pbuf(dynconf3_t *dc, conf_name_t name, conf_type_t type, pbuf_t *dest) {
    if (!dc || !dest) return;
    mutex_guard_t guard(conf_lock);
    append_values((pbuf_t *)pbuf_getat(dc->values, name), type, dest);
}

/* Sections ------------------------------------------------------------------------------ */

conf_section_t *dynconf3_find_section(dynconf3_t *dc, conf_section_no_t section_no,
                                      const char *name) {
    if (!dc || !name || (int)section_no < 0 || section_no >= CONF_SECTION_COUNT) return NULL;
    mutex_guard_t guard(conf_lock);
    return section_lookup(dc->sections[section_no], name, (int)strlen(name));
}

void dynconf3_foreach_section(dynconf3_t *dc, conf_section_no_t section_no,
                              dynconf3_section_fn callback, void *arg) {
    if (!dc || !callback) return;
    mutex_guard_t guard(conf_lock);
    walk_sections(dc, section_no, callback, arg);
}

void dynconf3_foreach_section_type(dynconf3_section_fn callback, void *arg) {
    mutex_guard_t guard(conf_lock);
    if (!current || !callback) return;
    for (int no = 0; no < CONF_SECTION_COUNT; ++no) {
        dynconf3_foreach_section_type_t t = {(conf_section_no_t)no, arg};
        walk_sections(current, (conf_section_no_t)no, callback, &t);
    }
}

long dynconf3_section_get_long_value(conf_section_t *section, conf_name_t name, long defval) {
    conf_value_t *v = chain_first(section, name);
    return v ? (long)v->long_value : defval;
}

long dynconf3_section_get_long_value_or_empty(conf_section_t *section, conf_name_t name,
                                              long defval, int *found) {
    conf_value_t *v = chain_first(section, name);
    if (found) *found = v ? 1 : 0;
    return v ? (long)v->long_value : defval;
}

long dynconf3_section_get_long_value_without_inheritance(conf_section_t *section, conf_name_t name,
                                                         long defval) {
    conf_value_t *v = section ? list_first(section->values, name) : NULL;
    return v ? (long)v->long_value : defval;
}

void dynconf3_section_get_string_value_or_empty(conf_section_t *section, conf_name_t name,
                                                vbuf_t **bufp, int *found) {
    if (found) *found = 0;
    if (!bufp) return;
    if (*bufp) vbuf_init(*bufp);
    conf_value_t *v = chain_first(section, name);
    if (!v) return;
    if (!*bufp) *bufp = vbuf_create(0, 0);
    if (v->string_value) vbuf_appendbuf(*bufp, v->string_value);
    if (found) *found = 1;
}

void dynconf3_section_get_string_value(conf_section_t *section, conf_name_t name, vbuf_t **bufp) {
    dynconf3_section_get_string_value_or_empty(section, name, bufp, NULL);
}

char *dynconf3_section_get_string_value_or(conf_section_t *section, conf_name_t name,
                                           const vbuf_t *defval, vbuf_t **workbufp) {
    vbuf_t *local = NULL;
    vbuf_t **bufp = workbufp ? workbufp : &local;
    dynconf3_section_get_string_value(section, name, bufp);
    char *result = NULL;
    if (vbuf_length(*bufp) > 0)
        result = vbuf_steal(*bufp);
    else if (vbuf_length(defval) > 0)
        result = xstrndup(vbuf_tostring(defval), vbuf_length(defval));
    vbuf_destroy(local);
    return result;
}

refcounter_t *dynconf3_section_get_url_value(conf_section_t *section, conf_name_t name) {
    conf_value_t *v = chain_first(section, name);
    return v ? v->url_value : NULL;
}

void dynconf3_section_append_pbuf(conf_section_t *section, conf_name_t name, conf_type_t type,
                                  pbuf_t *dest) {
    if (!section || !dest) return;
    chain_t chain(section);
    for (conf_section_t *s = section; (s = section_get_parent(s, chain)) != NULL;) {
    }
    for (size_t i = chain.size(); i-- > 0;)
        append_values((pbuf_t *)pbuf_getat(chain.at(i)->values, name), type, dest);
}

void dynconf3_section_foreach_value(conf_section_t *section, dynconf3_value_fn callback,
                                    void *arg) {
    if (!section || !callback) return;
    for (int n = 1; n < pbuf_size(section->values); ++n) {
        pbuf_t *list = (pbuf_t *)pbuf_getat(section->values, n);
        for (int i = 0; i < pbuf_size(list); ++i) {
            conf_value_t *v = (conf_value_t *)pbuf_getat(list, i);
            if (!v) continue;
            conf_value_info_t info = {(conf_name_t)n, entry_of(n), arg};
            callback(v, &info);
        }
    }
}

const char *dynconf3_get_keyname(conf_name_t name) {
    conf_entry_t *e = entry_of(name);
    return e ? vbuf_tostring(&e->name) : NULL;
}
