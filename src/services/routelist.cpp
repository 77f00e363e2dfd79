// Routing files: one shared list per file name, read with the configuration line reader.
// Connectors and users register the files they name; a refresh reads each once. Busy
// instances go on routing while that happens, so a list's entries are never changed in
// place: a reading builds a new set aside and publishes it whole, and a matching call keeps
// the set it took (a shared reference) until it ends, the old set going with its last reader.
#include <ctype.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>

#include "connectors/connector.h"
#include "foundation/conftable.h"
#include "foundation/dynconf3.h"
#include "foundation/log.h"
#include "foundation/memory.h"
#include "foundation/regexp.h"
#include "foundation/string.h"
#include "foundation/url.h"
#include "foundation/vbuf.h"
#include "messages/keyword.h"
#include "messages/option.h"
#include "services/filterlist.h"
#include "services/plugin.h"
#include "services/routelist.h"
#include "stores/kwsession.h"

namespace {

// Guards the registry map, the registering of lists and each reading of a file. It is made once
// and outlives routelist_shutdown, which drops the map but leaves the lock for a later start.
mutex_t *routelist_lock = nullptr;
// Counts registries: a list found in an earlier one is gone.
std::atomic<unsigned> registry_generation{1};
// Owns its lists: the pointers handed out by routelist_load stay valid until routelist_shutdown
// frees them. Null before the first use and again after a shutdown.
std::map<std::string, routelist_t *> *registry = nullptr;

// The lock is made by call_once, but the map is tested under the lock on each call, because a
// shutdown sets it back to null and the next user needs a new one.
void ensure_registry(void) {
    // Programs and tests that never ran routelist_init still get a working registry.
    static std::once_flag once;
    std::call_once(once, [] {
        if (!routelist_lock) routelist_lock = mutex_create();
    });
    mutex_lock(routelist_lock);
    if (!registry) registry = new std::map<std::string, routelist_t *>();
    mutex_unlock(routelist_lock);
}

void entry_free_void(void *p) {
    routelistentry_free(static_cast<routelistentry_t *>(p));
}

// Makes the set the list's current one; `entries` follows it for readers of a list at rest.
void publish(routelist_t *l, std::shared_ptr<routelist_entries_t> set) {
    // The raw pointer has to be taken before the move on the next line leaves `set` null. It owns
    // nothing: the published set keeps the entries alive.
    l->entries = set->entries;
    l->pub->set(std::move(set));
}

void prefix_free(void *p) {
    auto *rp = static_cast<routeprefix_t *>(p);
    if (!rp) return;
    zot_free(rp->prefix);
    if (rp->re) pcre2_code_free(rp->re);
    zot_free(rp);
}

bool has_any(const char *s, const char *chars) {
    return s && strpbrk(s, chars) != nullptr;
}

std::string regexp_error(int code) {
    PCRE2_UCHAR msg[256];
    pcre2_get_error_message(code, msg, sizeof msg);
    return reinterpret_cast<const char *>(msg);
}

// The members not set here start as zero, which lets routelistentry_free take an entry abandoned
// halfway through a line.
routelistentry_t *entry_create(void) {
    auto *e = static_cast<routelistentry_t *>(zot_calloc(1, sizeof(routelistentry_t)));
    e->in = xstrdup("");
    e->prefixes = pbuf_create(2, 4, prefix_free);
    e->target = routetarget_create();
    return e;
}

// A prefix of the entry: "/re" is an expression anchored at the start of the address (kept as
// plain text when it does not compile), wildcard characters make a whole-address pattern.
void routelist_prefix_add(routelistentry_t *e, const char *prefix, int option) {
    auto *rp = static_cast<routeprefix_t *>(zot_calloc(1, sizeof(routeprefix_t)));
    rp->option = option;
    rp->prefix = xstrdup(prefix);
    rp->len = int(strlen(prefix));
    // The stored prefix and its length keep the leading slash; only the text after it goes into
    // the expression.
    if (prefix[0] == '/') {
        std::string re;
        // The caret is added only when the file did not write one: "/49" and "/^49" both compile
        // as "^49". A lone "/" becomes "^", which matches any address.
        if (prefix[1] != '^') re += '^';
        re += prefix + 1;
        int err = 0;
        PCRE2_SIZE off = 0;
        rp->re = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(re.c_str()), re.size(), 0, &err, &off,
                               nullptr);
        if (!rp->re)
            xlog(XLOG_INFO, "%s: Parse error of routing regexp %s at %ld: %s\n", __func__, prefix,
                 long(off), regexp_error(err).c_str());
    }
    // Also reached by an expression that failed to compile: "/4[9" then counts as a wildcard
    // pattern because of its bracket, while "/4(9" is left as a plain prefix.
    if (!rp->re) rp->usewildcardmatch = has_any(prefix, "*?[]") ? 1 : 0;
    pbuf_append(e->prefixes, rp);
}

// config_read hands its callback a single context pointer, so the entry and the matcher travel
// together; the matcher is set up once for the whole file.
struct prefixfile_arg {
    routelistentry_t *entry;
    regexp_matcher_t *matcher;
};

// Group 1 is the optional selector and group 2 the address. Only "<" makes a source prefix;
// another selector or none makes a destination prefix. Lines that do not match or have no address
// are passed over, and the reading goes on.
int prefixfile_line(void *context, vbuf_t *line) {
    auto *a = static_cast<prefixfile_arg *>(context);
    if (matcher_match(a->matcher, vbuf_tostring(line)) < 0) return 0;
    const char *word = matcher_result(a->matcher, 2);
    if (!word || !*word) return 0;
    const char *sel = matcher_result(a->matcher, 1);
    routelist_prefix_add(a->entry, word,
                         sel && sel[0] == '<' ? ROUTEPREFIX_SOURCE : ROUTEPREFIX_DEST);
    return 0;
}

// All prefixes of the named file go into the one entry, so they share the target and the options
// of the routing line that named the file.
void read_prefix_file(routelistentry_t *e, const char *name) {
    regexp_matcher_t m = {};
    if (matcher_init(&m, REGEXP_MATCHER_ROUTE_PREFIX) != 0) return;
    prefixfile_arg a{e, &m};
    config_read(name, &a, prefixfile_line);
    matcher_destroy(&m);
}

// Accepts both letter cases and writes *v only when it returns true.
bool hexval(char c, int *v) {
    if (c >= '0' && c <= '9')
        *v = c - '0';
    else if (c >= 'a' && c <= 'f')
        *v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
        *v = c - 'A' + 10;
    else
        return false;
    return true;
}

// "dest:keyword" with "\\" for a backslash and "\XX" for the byte of two hex digits.
int routelist_parsekeyword(routelistentry_t *e, const char *value) {
    // The first colon divides the value, so later ones belong to the keyword: "123:a:b" gives
    // destination "123" and keyword "a:b".
    const char *colon = strchr(value, ':');
    if (!colon) {
        xlog(XLOG_ERROR, "%s: Syntax error %s\n", __func__, value);
        return -1;
    }
    std::string kw;
    for (const char *p = colon + 1; *p; p++) {
        if (*p != '\\') {
            kw.push_back(*p);
            continue;
        }
        // A backslash as the last character has nothing to escape and refuses the whole value,
        // unlike an unknown escape in the middle, which is kept as written.
        if (!p[1]) {
            xlog(XLOG_ERROR, "%s: Syntax error, stray \\ in: %s\n", __func__, value);
            return -1;
        }
        int hi = 0, lo = 0;
        if (p[1] == '\\') {
            kw.push_back('\\');
            p++;
        } else if (hexval(p[1], &hi) && p[2] && hexval(p[2], &lo)) {
            // For "\41" this is 4 * 16 + 1 = 65, the letter A. Two digits are skipped here and the
            // loop's own p++ passes the last of the three characters.
            kw.push_back(char(hi * 16 + lo));
            p += 2;
        } else {
            // Not an escape, so the backslash stands for itself and the next character is taken by
            // the next turn: "\4z" stays as those three characters.
            kw.push_back('\\');
        }
    }
    // The old strings go only after the whole value has parsed, so a refused value leaves an
    // earlier keyword untouched and a good one replaces it.
    zot_free(e->filter.kwdestaddr);
    zot_free(e->filter.kw);
    e->filter.kwdestaddr = xstrndup(value, size_t(colon - value));
    e->filter.kw = xstrndup(kw.data(), kw.size());
    xlog(XLOG_DEBUG, "%s: added dest=`%s', kw=`%s'\n", __func__, e->filter.kwdestaddr,
         e->filter.kw);
    return 0;
}

// Frees the old string before copying, so v must not point into the string that *p holds.
void setstr(char **p, const char *v) {
    zot_free(*p);
    *p = xstrdup(v);
}

int routelist_parseoption(routelistentry_t *e, const std::string &word, const char *filename,
                          int row) {
    routetarget_t *t = e->target;
    // The one option without a value, so it has to be recognised before the test for "=". The
    // index -1 says that no connector has been used yet.
    if (word == "LB") {
        t->lb = 1;
        t->indexlastout = -1;
        return 0;
    }
    size_t eq = word.find('=');
    if (eq == std::string::npos) {
        xlog(XLOG_ERROR, "%s: Syntax error in options, '=' missing, file=%s, row %d\n", __func__,
             filename, row);
        return -1;
    }
    // Longer names are no option of ours; they are refused as unknown, shown cut short.
    std::string name = word.substr(0, eq);
    std::string value = word.substr(eq + 1);
    if (name.size() > 255) {
        xlog(XLOG_ERROR, "%s: Unknown option %s, file=%s, row=%d\n", __func__,
             name.substr(0, 255).c_str(), filename, row);
        return -1;
    }
    // Both names fill the same filter fields, and the flag is set or cleared each time, so the
    // last of them on a line decides keyword and weakness alike.
    if (name == "KEYWORD" || name == "WEAKKEYWORD") {
        if (routelist_parsekeyword(e, value.c_str()) != 0) return -1;
        if (name == "WEAKKEYWORD")
            e->filter.flags |= ROUTEFILTER_WEAK;
        else
            e->filter.flags &= ~ROUTEFILTER_WEAK;
        return 0;
    }
    if (name == "DESTNETWORK") {
        setstr(&e->filter.destnetwork, value.c_str());
        return 0;
    }
    if (name == "USERNAME") {
        vbuf_init(t->username);
        vbuf_append(t->username, value.c_str());
        return 0;
    }
    if (name == "KEYWORDSESSION") {
        // Text without leading digits also gives 0 here and so ends in the same notice.
        e->filter.kwsessionlifetime = int(strtol(value.c_str(), nullptr, 10));
        if (e->filter.kwsessionlifetime == 0)
            xlog(XLOG_INFO,
                 "%s: Keyword session lifetime is 0, will be ignored, file=%s, row %d.\n", __func__,
                 filename, row);
        return 0;
    }
    if (name == "URL") {
        // Parsed only as a check; the target keeps the text as it was written, not the parsed
        // form.
        url_t *u = url_create(value.c_str());
        if (!u) {
            xlog(XLOG_INFO, "%s: Address %s invalid url, file %s, row %d.\n", __func__,
                 value.c_str(), filename, row);
            return -1;
        }
        url_free(u);
        setstr(&t->url, value.c_str());
        return 0;
    }
    if (name == "PLUGINARG") {
        setstr(&t->pluginarg, value.c_str());
        return 0;
    }
    if (name.compare(0, 4, "SET:") == 0) {
        std::string kw = name.substr(4);
        const qrp_kwh_t *kwh = qrp_getkwh(kw.c_str());
        // Whatever entry the lookup returns, its keyword must equal the given name exactly, or the
        // option is refused.
        if (!kwh || !kwh->keyword || kw != kwh->keyword) {
            xlog(XLOG_ERROR, "%s: Can't set unknown option %s, file=%s, row=%d\n", __func__,
                 kw.c_str(), filename, row);
            return -1;
        }
        // The value is fixed in the routing file, so every message taking the route would get the
        // same one; for this key that is refused even though the name is known.
        if (kwh->key == QRP_KEY_ID) {
            xlog(XLOG_ERROR, "%s: Not allowed to set option %s, file=%s, row=%d\n", __func__,
                 kw.c_str(), filename, row);
            return -1;
        }
        // Appended without looking for an earlier one, so setting the same key twice leaves two
        // options, in the order of the line.
        pbuf_append(t->options,
                    qrp_option_create_string(kwh->key, value.data(), int(value.size())));
        return 0;
    }
    xlog(XLOG_ERROR, "%s: Unknown option %s, file=%s, row=%d\n", __func__, name.c_str(), filename,
         row);
    return -1;
}

// Option words are separated by commas and/or white space.
int parse_options(routelistentry_t *e, const char *opts, const char *filename, int row) {
    // There is no quoting, so a value cannot hold a comma or white space as such. A keyword can
    // write them as hex escapes: "KEYWORD=123:a\20b" carries a space, since hex 20 is 32. The
    // first refused word ends the parsing.
    const char *p = opts;
    while (*p) {
        while (*p && (*p == ',' || isspace(static_cast<unsigned char>(*p)))) p++;
        // Separators at the end of the line lead here and are no error.
        if (!*p) break;
        const char *w = p;
        while (*p && *p != ',' && !isspace(static_cast<unsigned char>(*p))) p++;
        if (routelist_parseoption(e, std::string(w, size_t(p - w)), filename, row) != 0) return -1;
    }
    return 0;
}

int read_line(void *context, vbuf_t *line, int row) {
    return routelist_parseline(static_cast<routelist_t *>(context), vbuf_tostring(line), row);
}

// Called with the registry lock held. A registered list gets a new empty set, so that calls still
// matching keep theirs; a list made by hand has no such readers' set and is emptied where it
// stands.
void list_clear(routelist_t *l) {
    if (l->pub)
        publish(l, std::make_shared<routelist_entries_t>());
    else
        pbuf_clear(l->entries);
    // Relaxed is enough, as nothing is handed over with a 0: a thread that still sees 1 simply
    // goes on with the set published at the time.
    __atomic_store_n(&l->loaded, 0, __ATOMIC_RELAXED);
}

// Reads a list that is not loaded; the caller holds the registry lock, so one caller reads a
// file while others sharing it wait and then find it loaded.
int loadit_locked(routelist_t *list) {
    // Tested again under the lock, because another caller may have read the file while this one
    // waited. Changes of the flag are made under the same lock, so a plain read will do.
    if (!list || list->loaded) return 1;
    int ok;
    if (!list->pub) {
        // A list made by hand gets the lines appended to the entries it already has.
        ok = config_read_with_row(list->filename, list, read_line) == 0 ? 1 : 0;
    } else {
        auto set = std::make_shared<routelist_entries_t>();
        routelist_t aside = {set->entries, list->filename, 1, nullptr};
        // A failure does not hold back the set: the entries read up to then are published below
        // and replace the earlier ones, and only the return value tells.
        ok = config_read_with_row(list->filename, &aside, read_line) == 0 ? 1 : 0;
        // Has to come before publishing, since readers share the set from then on and take no lock
        // while they use it.
        set->index();
        publish(list, std::move(set));
    }
    // Marked loaded also when the file failed: it is not read again before the next refresh.
    // Set once the entries are published, so that a caller finding it set routes on them.
    __atomic_store_n(&list->loaded, 1, __ATOMIC_RELEASE);
    return ok;
}

}  // namespace

// The free function passed here is what lets the destructor's single pbuf_free release the entries
// too.
routelist_entries_t::routelist_entries_t() : entries(pbuf_create(8, 16, entry_free_void)) {}

extern "C" {

// Borrowed from the registry: set by routelist_refresh, null when no ROUTING file is configured
// and after a shutdown.
routelist_t *globalroutelist = nullptr;

// Takes finished and half-built entries alike. The plugin's configuration is only referred to and
// stays; its argument is a separate copy from the target's, so each is freed once.
void routelistentry_free(routelistentry_t *e) {
    if (!e) return;
    zot_free(e->in);
    if (e->in_re) pcre2_code_free(e->in_re);
    pbuf_free(e->prefixes);
    zot_free(e->filter.kw);
    zot_free(e->filter.kwdestaddr);
    zot_free(e->filter.destnetwork);
    pbuf_free(e->filter.conditions);
    if (e->plugin) zot_free(e->plugin->arg);
    zot_free(e->plugin);
    routetarget_free(e->target);
    zot_free(e);
}

// A line that is malformed, blank or refused is dropped with 0 and the file goes on. Only a plugin
// line naming an unknown plugin returns -1.
int routelist_parseline(routelist_t *list, const char *line, int row) {
    if (!list || !line) return 0;
    const char *filename = nn(list->filename);
    regexp_matcher_t m = {};
    if (matcher_init(&m, REGEXP_MATCHER_ROUTE_LIST) != 0) return 0;
    if (matcher_match(&m, line) < 0) {
        xlog(XLOG_ERROR, "%s: Invalid format in file `%s' row %d: %s\n", __func__, filename, row,
             line);
        matcher_destroy(&m);
        return 0;
    }
    // The expression has two forms. After "!" the plugin name is group 3 and the options group 4;
    // otherwise the selector is group 6, the first word 7, the targets 8 and the options 9. They
    // are copied into strings because the matcher is destroyed before they are used.
    std::string bang = matcher_result(&m, 2);
    std::string first = matcher_result(&m, bang == "!" ? 3 : 7);
    std::string sel = matcher_result(&m, 6);
    std::string targetword = matcher_result(&m, 8);
    std::string opts = matcher_result(&m, bang == "!" ? 4 : 9);
    matcher_destroy(&m);
    if (first.empty()) return 0;  // nothing but white space

    routelistentry_t *e = entry_create();
    if (bang == "!") {
        http_pluginconfig_t *config = plugin_find(first.c_str());
        if (!config) {
            xlog(XLOG_ERROR, "%s: cannot find plugin `%s'\n", __func__, first.c_str());
            routelistentry_free(e);
            return -1;
        }
        e->plugin = static_cast<pluginusage_t *>(zot_calloc(1, sizeof(pluginusage_t)));
        e->plugin->config = config;
    } else {
        char s = sel.empty() ? 0 : sel[0];
        switch (s) {
            case 0:
                // Without a selector the word names the incoming connector. One of these
                // characters is enough to make it an expression, so "sms.1" is compiled and its
                // dot stands for any character. Unlike a bad prefix expression, a bad one here
                // drops the line.
                if (has_any(first.c_str(), "*.?[")) {
                    int err = 0;
                    PCRE2_SIZE off = 0;
                    e->in_re = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(first.c_str()),
                                             first.size(), PCRE2_ANCHORED, &err, &off, nullptr);
                    if (!e->in_re) {
                        xlog(XLOG_INFO,
                             "%s: Parse error of routing regexp %s in routing file `%s' at %ld: "
                             "%s\n",
                             __func__, first.c_str(), filename, long(off),
                             regexp_error(err).c_str());
                        routelistentry_free(e);
                        return 0;
                    }
                } else if (!connector_getbyname(first.c_str())) {
                    // A plain name is looked up while the file is being read, so connectors have
                    // to be defined before the routing files that name them are loaded; otherwise
                    // their lines are dropped.
                    xlog(
                        XLOG_WARNING,
                        "%s: Routing file `%s' has incoming connector `%s', which is not defined\n",
                        __func__, filename, first.c_str());
                    routelistentry_free(e);
                    return 0;
                }
                setstr(&e->in, first.c_str());
                break;
            // Both characters mark a destination prefix.
            case '%':
            case '>':
                routelist_prefix_add(e, first.c_str(), ROUTEPREFIX_DEST);
                break;
            case '<':
                routelist_prefix_add(e, first.c_str(), ROUTEPREFIX_SOURCE);
                break;
            case '@':
                read_prefix_file(e, first.c_str());
                break;
            case '?':
                e->filter.conditions = conditions_parse(first.c_str());
                if (!e->filter.conditions)
                    xlog(XLOG_ERROR, "%s: can't parse condition line: %s\n", __func__,
                         first.c_str());
                break;
            default:
                break;
        }
        // Done for lines without "!" only; the target of a plugin entry gets options but no
        // connectors.
        routelist_out_add(e->target, targetword.c_str(), filename);
    }
    // One bad option drops the whole line, together with the options already applied to the entry.
    if (parse_options(e, opts.c_str(), filename, row) != 0) {
        routelistentry_free(e);
        return 0;
    }
    // PLUGINARG is parsed into the target like any option, so the copy for the plugin can only be
    // made after the options.
    if (e->plugin && e->target->pluginarg && *e->target->pluginarg)
        e->plugin->arg = xstrdup(e->target->pluginarg);
    // From here the list owns the entry. Appending keeps the entries in file order.
    pbuf_append(list->entries, e);
    return 0;
}

int routelist_init(int load_kwsessions) {
    ensure_registry();
    if (load_kwsessions) return kwsessions_init();
    return 0;
}

// Only registers the name and does not open the file: a new list is empty and not loaded until
// routelist_loadit or routelist_loadall reads it.
routelist_t *routelist_load(routelist_t *previous, const char *filename) {
    // A session routing by its user's file asks for the same list with every message: the
    // thread's last answer serves while the registry that gave it lives.
    thread_local struct {
        unsigned generation;
        std::string name;
        routelist_t *list;
    } last = {0, {}, nullptr};
    // With a previous list there is something to clear under the lock, so only a call without one
    // may use the remembered answer.
    bool plain_lookup = !previous && filename && *filename;
    if (plain_lookup && last.list &&
        last.generation == registry_generation.load(std::memory_order_acquire) &&
        last.name == filename)
        return last.list;
    ensure_registry();
    mutex_lock(routelist_lock);
    // Comes before the test of the name, so a call without a file name returns the previous list
    // emptied. If the name is that of the previous list, the same list comes back marked for
    // reading again.
    if (previous) list_clear(previous);
    if (!filename || !*filename) {
        mutex_unlock(routelist_lock);
        return previous;
    }
    // A reference into the map: a name not seen before is inserted with a null pointer, and
    // filling the slot below registers the list.
    routelist_t *&slot = (*registry)[filename];
    if (!slot) {
        slot = static_cast<routelist_t *>(zot_calloc(1, sizeof(routelist_t)));
        slot->filename = xstrdup(filename);
        slot->pub = new routelist_pub_s;
        // Publishing an empty set at once means that a reader coming before the first reading
        // finds no entries rather than a null set.
        publish(slot, std::make_shared<routelist_entries_t>());
    }
    routelist_t *l = slot;
    // Relaxed is enough here, as the generation is raised only with this lock held.
    if (plain_lookup) last = {registry_generation.load(std::memory_order_relaxed), filename, l};
    mutex_unlock(routelist_lock);
    return l;
}

int routelist_loadit(routelist_t *list) {
    // The acquire pairs with the release store in loadit_locked: whoever sees the flag set also
    // sees the entries published before it. A null list counts as loaded.
    if (!list || __atomic_load_n(&list->loaded, __ATOMIC_ACQUIRE)) return 1;
    ensure_registry();
    mutex_lock(routelist_lock);
    int ok = loadit_locked(list);
    mutex_unlock(routelist_lock);
    return ok;
}

int routelist_loadall(void) {
    ensure_registry();
    int ok = 1;
    mutex_lock(routelist_lock);
    // A failure does not end the loop, so the other files are still read. Lists already loaded
    // count as success, and a failed file therefore shows only in the call that tried it.
    for (auto &kv : *registry)
        if (!loadit_locked(kv.second)) ok = 0;
    mutex_unlock(routelist_lock);
    return ok;
}

void routelist_refresh(dynconf3_t *dc) {
    ensure_registry();
    // Marked for reading, not emptied: until its new entries are published a list answers
    // from the ones it had.
    mutex_lock(routelist_lock);
    for (auto &kv : *registry) __atomic_store_n(&kv.second->loaded, 0, __ATOMIC_RELAXED);
    mutex_unlock(routelist_lock);
    vbuf_t *name = nullptr;
    dynconf3_get_string_value(dc, CONF_ROUTING, &name);
    // Has to come before routelist_loadall, so that a ROUTING file named for the first time is
    // registered and read in the same pass.
    globalroutelist = routelist_load(nullptr, name ? vbuf_tostring(name) : nullptr);
    vbuf_destroy(name);
    if (!routelist_loadall())
        xlog(XLOG_WARNING, "%s: one or more routing files failed to load\n", __func__);
}

const char *routelist_filename(const routelist_t *list) {
    return list ? list->filename : nullptr;
}

void routelist_shutdown(void) {
    // NULL when no list was ever registered: mutex_lock takes that as no lock.
    mutex_lock(routelist_lock);
    if (registry) {
        for (auto &kv : *registry) {
            delete kv.second->pub;  // the entries go with their last reader
            zot_free(kv.second->filename);
            zot_free(kv.second);
        }
        delete registry;
        registry = nullptr;
        // Makes the answers remembered by each thread in routelist_load invalid, since the lists
        // they point to have just been freed.
        registry_generation.fetch_add(1, std::memory_order_release);
    }
    globalroutelist = nullptr;
    mutex_unlock(routelist_lock);
}

}  // extern "C"
