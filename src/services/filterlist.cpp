// Conditions on message options and the conditional-result lists built from them. A list is
// read on its first use after each refresh, under its own write lock, and matched under the
// read lock; the registry only grows until shutdown, so list pointers stay valid.
#include "services/filterlist.h"

#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <stdint.h>
#include <string.h>

#include <mutex>
#include <string>
#include <vector>

#include "foundation/log.h"
#include "foundation/memory.h"
#include "foundation/util.h"
#include "foundation/vbuf.h"
#include "messages/keyword.h"
#include "messages/queue.h"

namespace {

// The base directory that relative list names are taken under.
const char *basedir() {
    if (kuvdir) return kuvdir;
    const char *env = getenv("KUVDIR");
    return env ? env : "/etc/kuv";
}

std::mutex registry_lock;
std::vector<filterlist_t *> *registry = nullptr;

bool is_keychar(char c) {
    return isalnum(static_cast<unsigned char>(c)) || c == '_';
}

bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

void condition_free_void(void *p) {
    condition_free(static_cast<condition_t *>(p));
}

void conditional_result_free(void *p) {
    auto *r = static_cast<conditional_result_t *>(p);
    if (!r) return;
    pbuf_free(r->conditions);
    zot_free(r->result);
    zot_free(r);
}

// The key of a condition: an exact keyword, else the number the text begins with; a text that
// gives no number above 0 must be a number through and through (so "0" is key 0).
bool parse_key(const std::string &text, int *key) {
    const qrp_kwh_t *kwh = qrp_getkwh(text.c_str());
    if (kwh && kwh->keyword && text == kwh->keyword) {
        *key = kwh->key;
        return true;
    }
    char *end = nullptr;
    long n = strtol(text.c_str(), &end, 0);
    if (n > 0 && n <= 0x7fffffff) {
        *key = int(n);
        return true;
    }
    if (end && *end == '\0' && end != text.c_str()) {
        *key = int(n < 0 ? 0 : n);
        return n == 0;
    }
    return false;
}

condition_t *condition_new(int key, int op) {
    auto *c = static_cast<condition_t *>(zot_calloc(1, sizeof(condition_t)));
    c->key = key;
    c->op = op;
    qrp_option_init_string(&c->value, key, "", 0);
    return c;
}

int op_of(char ch) {
    switch (ch) {
        case '=':
            return CONDITION_OP_EQ;
        case '<':
            return CONDITION_OP_LT;
        case '>':
            return CONDITION_OP_GT;
        case '^':
            return CONDITION_OP_BEGINS;
        case '$':
            return CONDITION_OP_ENDS;
        case '~':
            return CONDITION_OP_REGEXP;
        default:
            return -1;
    }
}

// Byte-order comparison of two texts, the shorter first on a common beginning.
int bytecmp(const char *a, int alen, const char *b, int blen) {
    int n = alen < blen ? alen : blen;
    int r = n > 0 ? memcmp(a, b, size_t(n)) : 0;
    if (r != 0) return r;
    return alen < blen ? -1 : (alen > blen ? 1 : 0);
}

bool regexp_finds(const pcre2_code *re, const char *text, int len) {
    if (!re) return false;
    pcre2_match_data *md = pcre2_match_data_create_from_pattern(re, nullptr);
    int rc = pcre2_match(re, reinterpret_cast<PCRE2_SPTR>(text ? text : ""), PCRE2_SIZE(len), 0, 0,
                         md, nullptr);
    pcre2_match_data_free(md);
    return rc >= 0;
}

// Compares a text against the condition's value.
bool condition_compare(const condition_t *c, const char *text, int len) {
    int vlen = 0;
    const char *v = qrp_option_get2(&c->value, &vlen);
    if (!v) v = "";
    if (!text) {
        text = "";
        len = 0;
    }
    switch (c->op) {
        case CONDITION_OP_EQ:
            return len == vlen && memcmp(text, v, size_t(len)) == 0;
        case CONDITION_OP_LT:
            return bytecmp(text, len, v, vlen) < 0;
        case CONDITION_OP_GT:
            return bytecmp(text, len, v, vlen) > 0;
        case CONDITION_OP_BEGINS:
            return len >= vlen && memcmp(text, v, size_t(vlen)) == 0;
        case CONDITION_OP_ENDS:
            return len >= vlen && memcmp(text + len - vlen, v, size_t(vlen)) == 0;
        case CONDITION_OP_REGEXP:
            return regexp_finds(c->re, text, len);
        default:
            return false;
    }
}

bool number_compare(const condition_t *c, long long have) {
    const char *v = qrp_option_get(&c->value);
    long long want = strtoll(v ? v : "", nullptr, 10);
    switch (c->op) {
        case CONDITION_OP_EQ:
            return have == want;
        case CONDITION_OP_LT:
            return have < want;
        case CONDITION_OP_GT:
            return have > want;
        default:
            return false;
    }
}

struct smppoption_arg {
    const condition_t *c;
    bool holds;
};

void smppoption_visit(qrp_option_t *o, void *p) {
    auto *arg = static_cast<smppoption_arg *>(p);
    if (arg->holds) return;
    int len = 0;
    const char *text = qrp_option_get2(o, &len);
    if (!text) return;
    const char *colon = static_cast<const char *>(memchr(text, ':', size_t(len)));
    if (!colon) return;
    std::string tag(text, size_t(colon - text));
    char *end = nullptr;
    long n = strtol(tag.c_str(), &end, 0);
    if (end == tag.c_str() || n != arg->c->key) return;
    int off = int(colon - text) + 1;
    if (condition_compare(arg->c, text + off, len - off)) arg->holds = true;
}

void first_option_visit(qrp_option_t *o, void *p) {
    auto **first = static_cast<qrp_option_t **>(p);
    if (!*first) *first = o;
}

void set_value_text(condition_t *c, const char *text, size_t len) {
    qrp_option_setstring(&c->value, text, int(len));
}

}  // namespace

extern "C" {

void condition_free(condition_t *condition) {
    if (!condition) return;
    qrp_option_clear(&condition->value);
    if (condition->re) pcre2_code_free(condition->re);
    zot_free(condition->custom_name);
    zot_free(condition);
}

pbuf_t *conditions_parse(const char *line) {
    static const char *const fn = "parse_condition_line";
    if (!line) return nullptr;
    pbuf_t *out = pbuf_create(4, 4, condition_free_void);
    const char *p = line;
    while (is_blank(*p)) p++;
    if (!*p) return out;
    while (true) {
        // The key.
        const char *k = p;
        bool custom = false;
        if (*p == '*') {
            custom = true;
            p++;
        }
        while (is_keychar(*p)) p++;
        std::string keytext(k, size_t(p - k));
        if (keytext.empty()) {
            xlog(XLOG_ERROR, "%s: parse error at pos %d: %s\n", fn, int(p - line), line);
            pbuf_free(out);
            return nullptr;
        }
        int key = 0;
        if (custom) {
            key = CUSTOM_OPTION;
        } else if (!parse_key(keytext, &key)) {
            xlog(XLOG_ERROR, "%s: parse error at pos %d: %s\n", fn, int(k - line), line);
            pbuf_free(out);
            return nullptr;
        }
        // The operator.
        while (is_blank(*p)) p++;
        int op = op_of(*p);
        if (op < 0) {
            xlog(XLOG_ERROR, "%s: unknown operator at pos %d: %s\n", fn, int(p - line), line);
            pbuf_free(out);
            return nullptr;
        }
        p++;
        while (is_blank(*p)) p++;
        // The value runs to the next comma; a line that ends here leaves the condition out.
        if (!*p) break;
        const char *v = p;
        while (*p && *p != ',') p++;
        std::string value(v, size_t(p - v));
        condition_t *c = condition_new(key, op);
        if (custom) c->custom_name = xstrdup(keytext.c_str() + 1);
        set_value_text(c, value.data(), value.size());
        if (op == CONDITION_OP_REGEXP) {
            int err = 0;
            PCRE2_SIZE off = 0;
            c->re = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(value.c_str()), value.size(), 0,
                                  &err, &off, nullptr);
            if (!c->re) {
                PCRE2_UCHAR msg[256];
                pcre2_get_error_message(err, msg, sizeof msg);
                xlog(XLOG_ERROR, "%s: regexp `%s' error at %ld: `%s'\n", fn, value.c_str(),
                     long(off), reinterpret_cast<const char *>(msg));
                condition_free(c);
                pbuf_free(out);
                return nullptr;
            }
        }
        pbuf_append(out, c);
        if (!*p) break;
        p++;  // the comma
        while (is_blank(*p)) p++;
    }
    return out;
}

int condition_match(const condition_t *c, QE *qe) {
    static const char *const fn = "condition_match";
    if (!c || !qe) return 0;
    if (c->key >= 0x1400 && c->key <= 0xFFFF) {
        smppoption_arg arg{c, false};
        qe_foreach_keyed_option(qe, QRP_KEY_SMPPOPTION, smppoption_visit, &arg);
        return arg.holds ? 1 : 0;
    }
    if (c->key == CUSTOM_OPTION) {
        qrp_option_t *first = nullptr;
        qe_foreach_keyed_option(qe, QRP_KEY_CUSTOM_OPTION, first_option_visit, &first);
        if (!first) return 0;
        int len = 0;
        const char *text = qrp_option_get2(first, &len);
        if (!text || len < 1) return 0;
        int namelen = static_cast<unsigned char>(text[0]);
        if (namelen > len - 1) namelen = len - 1;
        const char *name = c->custom_name ? c->custom_name : "";
        if (size_t(namelen) != strlen(name) || memcmp(text + 1, name, size_t(namelen)) != 0) {
            xlog(XLOG_DEBUG2, "%s: no, qe has custom key `%.*s'\n", fn, namelen, text + 1);
            return 0;
        }
        return condition_compare(c, text + 1 + namelen, len - 1 - namelen) ? 1 : 0;
    }
    int type = qe_option_gettype(qe, c->key);
    long long number = 0;
    std::string numtext;
    int len = 0;
    const char *text = nullptr;
    if (type == QRP_TYPE_STRING) {
        text = qe_option_get2(qe, c->key, &len);
    } else if (type == QRP_TYPE_INT || type == QRP_TYPE_TIME) {
        // Number options kept in the entry's own fields have no text: the sentinel tells an
        // absent one.
        const long long none = (long long)INT32_MIN;
        number = type == QRP_TYPE_TIME ? (long long)qe_option_gettime(qe, c->key, (time_t)none)
                                       : (long long)qe_option_getint(qe, c->key, INT32_MIN);
        if (number != none) {
            numtext = std::to_string(number);
            text = numtext.c_str();
            len = int(numtext.size());
        }
    } else if (type == QRP_TYPE_INT64) {
        xlog(XLOG_WARNING, "%s: ignoring key %d with unknown value type\n", fn, c->key);
        return 0;
    }
    if (!text) {
        // An absent option and the value both count as empty text.
        switch (c->op) {
            case CONDITION_OP_EQ:
            case CONDITION_OP_BEGINS:
            case CONDITION_OP_ENDS:
                return 1;
            case CONDITION_OP_REGEXP:
                return regexp_finds(c->re, "", 0) ? 1 : 0;
            default:
                return 0;
        }
    }
    if (type == QRP_TYPE_STRING) return condition_compare(c, text, len) ? 1 : 0;
    if (c->op == CONDITION_OP_REGEXP) {
        xlog(XLOG_WARNING, "%s: unsupported value type for regexp matching of key %d\n", fn,
             c->key);
        return 0;
    }
    if (c->op == CONDITION_OP_BEGINS || c->op == CONDITION_OP_ENDS)
        return condition_compare(c, text, len) ? 1 : 0;
    return number_compare(c, number) ? 1 : 0;
}

int conditions_match(pbuf_t *conditions, QE *qe) {
    for (int i = 0; conditions && i < pbuf_size(conditions); i++) {
        auto *c = static_cast<condition_t *>(pbuf_getat(conditions, i));
        if (!c) continue;
        if (!condition_match(c, qe)) {
            xlog(XLOG_DEBUG2, "%s: no, comparision with option %d failed\n", "conditions_match",
                 c->key);
            return 0;
        }
    }
    return 1;
}

void filterlists_init(void) {
    std::lock_guard<std::mutex> g(registry_lock);
    if (!registry) registry = new std::vector<filterlist_t *>();
}

void filterlists_cleanup(void) {
    std::lock_guard<std::mutex> g(registry_lock);
    if (!registry) return;
    for (filterlist_t *l : *registry) {
        pbuf_free(l->condlist);
        zot_free(l->filename);
        rwlock_free(l->lock);
        zot_free(l);
    }
    delete registry;
    registry = nullptr;
}

filterlist_t *filterlist_findbyname(const char *filename) {
    if (!filename || !*filename) return nullptr;
    std::lock_guard<std::mutex> g(registry_lock);
    if (!registry) registry = new std::vector<filterlist_t *>();
    for (filterlist_t *l : *registry)
        if (strcmp(l->filename, filename) == 0) return l;
    auto *l = static_cast<filterlist_t *>(zot_calloc(1, sizeof(filterlist_t)));
    l->condlist = pbuf_create(8, 8, conditional_result_free);
    l->filename = xstrdup(filename);
    l->lock = rwlock_create();
    registry->push_back(l);
    return l;
}

int filterlist_load(filterlist_t *list) {
    static const char *const fn = "filterlist_load";
    if (!list || !list->filename) return -1;
    std::string path;
    if (list->filename[0] == '/') {
        path = list->filename;
    } else {
        path = basedir();
        path += "/";
        path += list->filename;
    }
    if (path.size() > 4095) {
        xlog(XLOG_ERROR, "%s: filename %s/%s too long\n", fn, basedir(), list->filename);
        return -1;
    }
    FILE *fp = fopen(path.c_str(), "r");
    if (!fp) {
        xlog(XLOG_ERROR, "%s: can't open %s\n", fn, path.c_str());
        return -1;
    }
    pbuf_clear(list->condlist);
    vbuf_t line;
    vbuf_init0(&line);
    int row = 0, rc = 0;
    while (vbuf_gets(&line, fp) >= 0) {
        ++row;
        vbuf_cuton(&line, '#');
        if (vbuf_length(&line) == 0) continue;
        const char *text = vbuf_tostring(&line);
        const char *tab = strchr(text, '\t');
        if (!tab) {
            xlog(XLOG_ERROR, "%s: missing Tab on line %d in %s\n", fn, row, path.c_str());
            rc = -1;
            break;
        }
        pbuf_t *conds = conditions_parse(tab + 1);
        if (!conds) {
            rc = -1;
            break;
        }
        auto *r = static_cast<conditional_result_t *>(zot_calloc(1, sizeof(conditional_result_t)));
        r->result = xstrndup(text, size_t(tab - text));
        r->conditions = conds;
        pbuf_append(list->condlist, r);
    }
    fclose(fp);
    vbuf_freeptr(&line);
    xlog(XLOG_DEBUG2, "%s: found %d conditional results in %s\n", fn, pbuf_size(list->condlist),
         path.c_str());
    if (rc == 0) list->flags |= FILTERLIST_LOADED;
    return rc;
}

int filterlist_match(filterlist_t *list, QE *qe, vbuf_t *result) {
    if (!list || !qe) return 0;
    rwlock_readlock(list->lock);
    if (!(list->flags & FILTERLIST_LOADED)) {
        rwlock_unlock_reader(list->lock);
        rwlock_writelock(list->lock);
        if (!(list->flags & FILTERLIST_LOADED)) filterlist_load(list);
        rwlock_unlock_writer(list->lock);
        rwlock_readlock(list->lock);
        if (!(list->flags & FILTERLIST_LOADED)) {
            rwlock_unlock_reader(list->lock);
            return 0;
        }
    }
    int found = 0;
    for (int i = 0; i < pbuf_size(list->condlist); i++) {
        auto *r = static_cast<conditional_result_t *>(pbuf_getat(list->condlist, i));
        if (!r || !conditions_match(r->conditions, qe)) continue;
        if (result) {
            vbuf_init(result);
            vbuf_append(result, r->result);
        }
        xlog(XLOG_DEBUG, "%s: return %s\n", "filterlist_match", r->result);
        found = 1;
        break;
    }
    rwlock_unlock_reader(list->lock);
    return found;
}

void filterlists_refresh(void) {
    std::lock_guard<std::mutex> g(registry_lock);
    if (!registry) return;
    for (filterlist_t *l : *registry) {
        rwlock_writelock(l->lock);
        l->flags &= ~FILTERLIST_LOADED;
        rwlock_unlock_writer(l->lock);
    }
}

}  // extern "C"
