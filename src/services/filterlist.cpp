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

// Guards the vector itself; what a list holds is guarded by that list's own lock.
// filterlists_refresh takes this lock first and a list's lock second, while filterlist_match takes
// only the list's lock, so the two cannot wait on each other. Code that holds a list's lock must
// not take this one.
std::mutex registry_lock;
std::vector<filterlist_t *> *registry = nullptr;

// The cast matters because isalnum is undefined for negative char values, which bytes above 127
// can be. A minus sign is no key character, so a key read from a line cannot be negative.
bool is_keychar(char c) {
    return isalnum(static_cast<unsigned char>(c)) || c == '_';
}

// The terminating NUL is not blank, so the skipping loops in conditions_parse stop at the end of
// the line by themselves.
bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

void condition_free_void(void *p) {
    condition_free(static_cast<condition_t *>(p));
}

// The element destructor of a list's condlist. Freeing the conditions array frees its conditions
// too, and the flat layout borrows pointers to both them and the result text, so it must not be
// searched afterwards.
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
    // The lookup's answer counts only if its keyword equals the text exactly; otherwise the text
    // goes on to be tried as a number.
    const qrp_kwh_t *kwh = qrp_getkwh(text.c_str());
    if (kwh && kwh->keyword && text == kwh->keyword) {
        *key = kwh->key;
        return true;
    }
    char *end = nullptr;
    // Base 0 takes hexadecimal and octal too: "0x1400" gives 5120, "010" gives 8 and "12ab" gives
    // 12, since trailing characters are ignored for a positive number.
    long n = strtol(text.c_str(), &end, 0);
    if (n > 0 && n <= 0x7fffffff) {
        *key = int(n);
        return true;
    }
    // Reached for zero, for text without digits and for numbers beyond an int. Only a plain zero
    // succeeds: "0" is key 0, while "0ab" and "abc" fail.
    if (end && *end == '\0' && end != text.c_str()) {
        *key = int(n < 0 ? 0 : n);
        return n == 0;
    }
    return false;
}

// The value starts as an empty string, so qrp_option_clear in condition_free has an initialised
// option to work on even if the caller gives up early. calloc leaves re and custom_name NULL,
// which condition_free accepts.
condition_t *condition_new(int key, int op) {
    auto *c = static_cast<condition_t *>(zot_calloc(1, sizeof(condition_t)));
    c->key = key;
    c->op = op;
    qrp_option_init_string(&c->value, key, "", 0);
    return c;
}

// The -1 for an unknown character, including the NUL at the end of a line, is what
// conditions_parse reports as an unknown operator; the operator codes themselves must stay
// non-negative.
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

// The pattern is searched for anywhere in the text unless it carries its own anchors. The match
// data is created per call, so several readers can use the same compiled pattern at once. Errors
// are negative like "no match" and count as not holding.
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
            // Most lines of a price list differ in their first bytes already.
            return len >= vlen &&
                   (vlen == 0 || (text[0] == v[0] && memcmp(text, v, size_t(vlen)) == 0));
        case CONDITION_OP_ENDS:
            return len >= vlen && memcmp(text + len - vlen, v, size_t(vlen)) == 0;
        case CONDITION_OP_REGEXP:
            return regexp_finds(c->re, text, len);
        default:
            return false;
    }
}

// Numbers compare by size, so 5 is less than 10 here although byte order says otherwise. The value
// is read in base 10 up to its first non-digit: "12ab" counts as 12, and text without a leading
// number counts as 0.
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

// The option text is a tag number, a colon and the value. For "0x1401:abc" the colon is at 6, the
// tag reads as 5121, and the 3 bytes from offset 7 are compared. An option may occur several
// times; one that fits is enough, and later visits then return at once.
void smppoption_visit(qrp_option_t *o, void *p) {
    auto *arg = static_cast<smppoption_arg *>(p);
    if (arg->holds) return;
    int len = 0;
    const char *text = qrp_option_get2(o, &len);
    if (!text) return;
    const char *colon = static_cast<const char *>(memchr(text, ':', size_t(len)));
    if (!colon) return;
    // strtol needs text ending in NUL, and the option's text goes on after the colon, hence the
    // copy.
    std::string tag(text, size_t(colon - text));
    char *end = nullptr;
    long n = strtol(tag.c_str(), &end, 0);
    if (end == tag.c_str() || n != arg->c->key) return;
    int off = int(colon - text) + 1;
    if (condition_compare(arg->c, text + off, len - off)) arg->holds = true;
}

// The visitor returns nothing and so cannot end the walk; it keeps the first option and ignores
// those after it.
void first_option_visit(qrp_option_t *o, void *p) {
    auto **first = static_cast<qrp_option_t **>(p);
    if (!*first) *first = o;
}

// One message option as the conditions read it: its kind, and its text (numbers written
// out); text NULL when the message lacks it.
struct option_view {
    int key = -1;
    int type = 0;
    const char *text = nullptr;
    int len = 0;
    long long number = 0;
    char numtext[24];
};

// Sets every field that view_match reads for the type found, so a slot that held another option
// can be reused. Types other than string, int and time leave text NULL. A number equal to
// INT32_MIN is indistinguishable from an absent one.
void view_fill(QE *qe, int key, option_view *v) {
    v->key = key;
    v->type = qe_option_gettype(qe, key);
    v->text = nullptr;
    v->len = 0;
    if (v->type == QRP_TYPE_STRING) {
        v->text = qe_option_get2(qe, key, &v->len);
    } else if (v->type == QRP_TYPE_INT || v->type == QRP_TYPE_TIME) {
        // Number options kept in the entry's own fields have no text: the sentinel tells an
        // absent one.
        const long long none = (long long)INT32_MIN;
        v->number = v->type == QRP_TYPE_TIME ? (long long)qe_option_gettime(qe, key, (time_t)none)
                                             : (long long)qe_option_getint(qe, key, INT32_MIN);
        if (v->number != none) {
            v->len = snprintf(v->numtext, sizeof v->numtext, "%lld", v->number);
            v->text = v->numtext;
        }
    }
}

// The options a search of a list has read so far: a list's lines mostly test the same few
// options, and each is looked up in the message once per search.
struct option_cache {
    option_view views[8];
    int n = 0;
    // The ninth and later distinct keys take turns in the last slot, so they may be looked up
    // again but still give right answers. Because of that reuse, a returned pointer holds its
    // option only until the next call.
    const option_view *get(QE *qe, int key) {
        for (int i = 0; i < n; i++)
            if (views[i].key == key) return &views[i];
        option_view *v = n < 8 ? &views[n++] : &views[7];
        view_fill(qe, key, v);
        return v;
    }
};

// Decides by type first, then by operator. For numbers, "^" and "$" work on the written digits, so
// 4601 begins with 46, while "=", "<" and ">" compare the numeric values.
int view_match(const condition_t *c, const option_view *v) {
    if (v->type == QRP_TYPE_INT64) {
        xlog(XLOG_WARNING, "%s: ignoring key %d with unknown value type\n", __func__, c->key);
        return 0;
    }
    if (!v->text) {
        // An absent option and the value both count as empty text.
        switch (c->op) {
            case CONDITION_OP_EQ:
            case CONDITION_OP_BEGINS:
            case CONDITION_OP_ENDS:
                return 1;
            case CONDITION_OP_REGEXP:
                // The pattern runs on empty text, so "^$" holds for an absent option and "." does
                // not.
                return regexp_finds(c->re, "", 0) ? 1 : 0;
            default:
                return 0;
        }
    }
    if (v->type == QRP_TYPE_STRING) return condition_compare(c, v->text, v->len) ? 1 : 0;
    if (c->op == CONDITION_OP_REGEXP) {
        xlog(XLOG_WARNING, "%s: unsupported value type for regexp matching of key %d\n", __func__,
             c->key);
        return 0;
    }
    if (c->op == CONDITION_OP_BEGINS || c->op == CONDITION_OP_ENDS)
        return condition_compare(c, v->text, v->len) ? 1 : 0;
    return number_compare(c, v->number) ? 1 : 0;
}

int special_match(const condition_t *c, QE *qe);

// conditions_match with the options read through the search's cache.
int conditions_match_cached(pbuf_t *conditions, QE *qe, option_cache *cache) {
    int n = conditions ? pbuf_size(conditions) : 0;
    for (int i = 0; i < n; i++) {
        auto *c = static_cast<condition_t *>(pbuf_getat(conditions, i));
        if (!c) continue;
        // Keys from 5120 to 65535 and CUSTOM_OPTION are found by walking repeated options, not by
        // a keyed lookup, so they bypass the cache. flat_build and condition_match make the same
        // test; the three and special_match must agree on the range.
        bool special = (c->key >= 0x1400 && c->key <= 0xFFFF) || c->key == CUSTOM_OPTION;
        int ok = special ? special_match(c, qe) : view_match(c, cache->get(qe, c->key));
        if (!ok) {
            xlog(XLOG_DEBUG2, "%s: no, comparision with option %d failed\n", __func__, c->key);
            return 0;
        }
    }
    return 1;
}

void set_value_text(condition_t *c, const char *text, size_t len) {
    qrp_option_setstring(&c->value, text, int(len));
}

// Conditions on SMPP option tags and on the custom option.
int special_match(const condition_t *c, QE *qe) {
    if (c->key >= 0x1400 && c->key <= 0xFFFF) {
        smppoption_arg arg{c, false};
        qe_foreach_keyed_option(qe, QRP_KEY_SMPPOPTION, smppoption_visit, &arg);
        return arg.holds ? 1 : 0;
    }
    if (c->key == CUSTOM_OPTION) {
        qrp_option_t *first = nullptr;
        qe_foreach_keyed_option(qe, QRP_KEY_CUSTOM_OPTION, first_option_visit, &first);
        // A message without a custom option fails whatever the operator, unlike an absent ordinary
        // option in view_match.
        if (!first) return 0;
        int len = 0;
        const char *text = qrp_option_get2(first, &len);
        if (!text || len < 1) return 0;
        // The first byte is the length of the name, followed by the name and then the value. For
        // the byte 3 and "foobar", len is 7, the name is "foo" and the value is the 3 bytes from
        // offset 4. A length that exceeds the text is cut to len - 1, so the reads stay inside it.
        int namelen = static_cast<unsigned char>(text[0]);
        if (namelen > len - 1) namelen = len - 1;
        const char *name = c->custom_name ? c->custom_name : "";
        if (size_t(namelen) != strlen(name) || memcmp(text + 1, name, size_t(namelen)) != 0) {
            xlog(XLOG_DEBUG2, "%s: no, qe has custom key `%.*s'\n", __func__, namelen, text + 1);
            return 0;
        }
        return condition_compare(c, text + 1 + namelen, len - 1 - namelen) ? 1 : 0;
    }
    return 0;
}

// A loaded list laid out for searching: every line's conditions side by side with their
// values at hand, so that a search walks two arrays instead of the owning records.
struct flat_cond {
    const condition_t *c;
    const char *v;
    int vlen;
    bool special;
};
// first is an index into conds and not a pointer, because the vector may move its elements while
// flat_build is still appending. A line with count 0 holds for every message, so lines after it
// are never reached.
struct flat_line {
    int first, count;
    const char *result;
};
struct flat_list {
    std::vector<flat_cond> conds;
    std::vector<flat_line> lines;
};

void flat_free(filterlist_t *list) {
    delete static_cast<flat_list *>(list->flat);
    list->flat = nullptr;
}

// Needs the list's write lock, since it replaces what readers walk. NULL entries are skipped and
// the rest keep file order, which decides which line wins.
void flat_build(filterlist_t *list) {
    flat_free(list);
    auto *f = new flat_list;
    int n = pbuf_size(list->condlist);
    for (int i = 0; i < n; i++) {
        auto *r = static_cast<conditional_result_t *>(pbuf_getat(list->condlist, i));
        if (!r) continue;
        flat_line line{int(f->conds.size()), 0, r->result};
        int m = r->conditions ? pbuf_size(r->conditions) : 0;
        for (int j = 0; j < m; j++) {
            auto *c = static_cast<condition_t *>(pbuf_getat(r->conditions, j));
            if (!c) continue;
            flat_cond fc{c, nullptr, 0,
                         (c->key >= 0x1400 && c->key <= 0xFFFF) || c->key == CUSTOM_OPTION};
            fc.v = qrp_option_get2(&c->value, &fc.vlen);
            if (!fc.v) fc.v = "";
            f->conds.push_back(fc);
            line.count++;
        }
        f->lines.push_back(line);
    }
    list->flat = f;
}

// The first line of a flat list whose conditions hold, or NULL.
const char *flat_search(const flat_list *f, QE *qe) {
    option_cache cache;
    const flat_cond *conds = f->conds.data();
    for (const flat_line &line : f->lines) {
        bool holds = true;
        for (int j = line.first; j < line.first + line.count && holds; j++) {
            const flat_cond &fc = conds[j];
            const condition_t *c = fc.c;
            if (fc.special) {
                holds = special_match(c, qe) != 0;
            } else {
                const option_view *v = cache.get(qe, c->key);
                // Text prefixes, the usual price-list test, are decided here.
                if (v->type == QRP_TYPE_STRING && v->text && c->op == CONDITION_OP_BEGINS)
                    holds = v->len >= fc.vlen && memcmp(v->text, fc.v, size_t(fc.vlen)) == 0;
                else
                    holds = view_match(c, v) != 0;
            }
            // The level is tested before the call because a failed condition is the normal case in
            // a long list; the atomic read allows the level to change meanwhile.
            if (!holds && XLOG_DEBUG2 <= __atomic_load_n(&xloglevel, __ATOMIC_RELAXED))
                xlog(XLOG_DEBUG2, "%s: no, comparision with option %d failed\n", __func__, c->key);
        }
        if (holds) return line.result;
    }
    return nullptr;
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

// Reads key, operator and value in a loop. "DESTADDR^46,SOURCEADDR=123" gives a BEGINS condition
// with "46" and an EQ condition with "123". Each error path frees the conditions gathered so far,
// so the caller gets a whole array or NULL.
pbuf_t *conditions_parse(const char *line) {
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
        // For a custom key the text still includes the star, so "*" alone passes the empty test
        // and yields an empty custom name; the star is dropped when the name is copied.
        std::string keytext(k, size_t(p - k));
        if (keytext.empty()) {
            xlog(XLOG_ERROR, "%s: parse error at pos %d: %s\n", __func__, int(p - line), line);
            pbuf_free(out);
            return nullptr;
        }
        int key = 0;
        if (custom) {
            key = CUSTOM_OPTION;
        } else if (!parse_key(keytext, &key)) {
            xlog(XLOG_ERROR, "%s: parse error at pos %d: %s\n", __func__, int(k - line), line);
            pbuf_free(out);
            return nullptr;
        }
        // The operator.
        while (is_blank(*p)) p++;
        int op = op_of(*p);
        if (op < 0) {
            xlog(XLOG_ERROR, "%s: unknown operator at pos %d: %s\n", __func__, int(p - line), line);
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
                xlog(XLOG_ERROR, "%s: regexp `%s' error at %ld: `%s'\n", __func__, value.c_str(),
                     long(off), reinterpret_cast<const char *>(msg));
                // The condition is not in the array yet, so freeing the array would miss it.
                condition_free(c);
                pbuf_free(out);
                return nullptr;
            }
        }
        pbuf_append(out, c);
        if (!*p) break;
        // After a comma another key must follow: "A=1," comes round with nothing left and fails on
        // the empty key.
        p++;  // the comma
        while (is_blank(*p)) p++;
    }
    return out;
}

// Reads its option afresh on each call; to test several conditions on one message,
// conditions_match saves the repeated lookups.
int condition_match(const condition_t *c, QE *qe) {
    if (!c || !qe) return 0;
    if ((c->key >= 0x1400 && c->key <= 0xFFFF) || c->key == CUSTOM_OPTION)
        return special_match(c, qe);
    option_view v;
    view_fill(qe, c->key, &v);
    return view_match(c, &v);
}

int conditions_match(pbuf_t *conditions, QE *qe) {
    option_cache cache;
    return conditions_match_cached(conditions, qe, &cache);
}

void filterlists_init(void) {
    std::lock_guard<std::mutex> g(registry_lock);
    if (!registry) registry = new std::vector<filterlist_t *>();
}

// Frees the lists themselves, so pointers handed out by filterlist_findbyname are dead afterwards
// and no search may still be running.
void filterlists_cleanup(void) {
    std::lock_guard<std::mutex> g(registry_lock);
    if (!registry) return;
    for (filterlist_t *l : *registry) {
        flat_free(l);
        pbuf_free(l->condlist);
        zot_free(l->filename);
        rwlock_free(l->lock);
        zot_free(l);
    }
    delete registry;
    registry = nullptr;
}

// Names are compared as written, so two spellings of one path give two lists. The search and the
// insertion share one lock hold, which keeps two threads from registering the same name twice.
// calloc leaves FILTERLIST_LOADED unset, so the first match reads the file.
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
    if (!list || !list->filename) return -1;
    std::string path;
    if (list->filename[0] == '/') {
        path = list->filename;
    } else {
        path = kuvdir_get();
        path += "/";
        path += list->filename;
    }
    if (path.size() > 4095) {
        xlog(XLOG_ERROR, "%s: filename %s/%s too long\n", __func__, kuvdir_get(), list->filename);
        return -1;
    }
    // The file is opened before anything is cleared, so a failed open leaves the old lines in
    // memory. filterlist_match still does not use them while the loaded flag is unset, and tries
    // the file again on its next call.
    FILE *fp = fopen(path.c_str(), "r");
    if (!fp) {
        xlog(XLOG_ERROR, "%s: can't open %s\n", __func__, path.c_str());
        return -1;
    }
    pbuf_clear(list->condlist);
    flat_free(list);
    vbuf_t line;
    vbuf_init0(&line);
    int row = 0, rc = 0;
    while (vbuf_gets(&line, fp) >= 0) {
        ++row;
        // A '#' cuts the line wherever it stands, so neither a result nor a value can contain one.
        // Lines left empty are skipped but still counted in row.
        vbuf_cuton(&line, '#');
        if (vbuf_length(&line) == 0) continue;
        const char *text = vbuf_tostring(&line);
        const char *tab = strchr(text, '\t');
        if (!tab) {
            xlog(XLOG_ERROR, "%s: missing Tab on line %d in %s\n", __func__, row, path.c_str());
            rc = -1;
            break;
        }
        // For "0.05", a tab and "DESTADDR^46", the result is the 4 bytes before the tab and the
        // conditions are parsed from the byte after it. Nothing after the tab gives an empty
        // array, a line that holds for every message.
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
    xlog(XLOG_DEBUG2, "%s: found %d conditional results in %s\n", __func__,
         pbuf_size(list->condlist), path.c_str());
    // One bad line makes the whole file unusable: the layout stays NULL and the flag is not set
    // here, so a filterlist_match that asked for the load finds nothing rather than searching half
    // a list.
    if (rc == 0) {
        flat_build(list);
        list->flags |= FILTERLIST_LOADED;
    }
    return rc;
}

int filterlist_match(filterlist_t *list, QE *qe, vbuf_t *result) {
    if (!list || !qe) return 0;
    rwlock_readlock(list->lock);
    if (!(list->flags & FILTERLIST_LOADED)) {
        rwlock_unlock_reader(list->lock);
        rwlock_writelock(list->lock);
        // The read lock had to be given up to take the write lock, so another thread may have
        // loaded the list in between; the second test avoids reading the file twice.
        if (!(list->flags & FILTERLIST_LOADED)) filterlist_load(list);
        rwlock_unlock_writer(list->lock);
        rwlock_readlock(list->lock);
        // Tested again because the load can fail and a refresh can clear the flag before the read
        // lock is back.
        if (!(list->flags & FILTERLIST_LOADED)) {
            rwlock_unlock_reader(list->lock);
            return 0;
        }
    }
    int found = 0;
    const char *hit = list->flat ? flat_search(static_cast<flat_list *>(list->flat), qe) : nullptr;
    if (hit) {
        if (result) {
            // The text is copied before the lock is released, as a reload would free it. Without a
            // hit, result is left as it was.
            vbuf_init(result);
            vbuf_append(result, hit);
        }
        xlog(XLOG_DEBUG, "%s: return %s\n", __func__, hit);
        found = 1;
    }
    rwlock_unlock_reader(list->lock);
    return found;
}

void filterlists_refresh(void) {
    std::lock_guard<std::mutex> g(registry_lock);
    if (!registry) return;
    for (filterlist_t *l : *registry) {
        // Waits for running searches of this list to end. Only the flag is cleared; the old lines
        // stay in memory until the next match reads the file.
        rwlock_writelock(l->lock);
        l->flags &= ~FILTERLIST_LOADED;
        rwlock_unlock_writer(l->lock);
    }
}

}  // extern "C"
