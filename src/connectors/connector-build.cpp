// Applying a whole configuration to the connector layer: the code a section attaches from
// outside (driver libraries, plugins, URL handlers), every CONNECTOR section read into its
// connector, the connectors that are gone handed over, groups built and every name a
// connector refers to checked. Libraries load only from where the configuration puts them:
// nothing a peer or a message carries names code to load.
#include <dlfcn.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "connectors/connector-build.h"
#include "connectors/connector-complete.h"
#include "connectors/connector-config.h"
#include "connectors/connector-logline.h"
#include "connectors/connector-parse.h"
#include "connectors/connector.h"
#include "connectors/connectorgroup.h"
#include "connectors/connectorqueue.h"
#include "connectors/orphan.h"
#include "foundation/conftable.h"
#include "foundation/dynconf3.h"
#include "foundation/log.h"
#include "foundation/memory.h"
#include "foundation/pbuf.h"
#include "foundation/string.h"
#include "foundation/tree.h"
#include "foundation/util.h"
#include "foundation/vbuf.h"
#include "services/plugin.h"
#include "smsc/ucp.h"
#include "webmail/webmail.h"

namespace {

/* GENERAL PERL_SERVER of the running pass, read before the sections are walked (the walk
 * holds the configuration's lock). */
std::string pass_perl_server;

// Swaps an owned C string for a private copy of text, or for null. The old value is freed before
// the copy is made, so text must not point into the string that *field already holds.
void replace_text(char **field, const char *text) {
    zot_free(*field);
    *field = text ? xstrdup(text) : nullptr;
}

// The length test comes first so that s + n - t can't point before the start of s: with s "a" and
// tail ".pl" it is 1 >= 3, and the answer is false without a comparison. The match is
// case-sensitive, so "x.PL" does not count as perl.
bool ends_with(const char *s, const char *tail) {
    size_t n = strlen(s), t = strlen(tail);
    return n >= t && strcmp(s + n - t, tail) == 0;
}

std::string perl_server() {
    return pass_perl_server;
}

// Refreshes the value for this pass. An absent or empty PERL_SERVER becomes the empty string,
// which the perl branches take as "not set" and refuse on. Assigning here also ends the life of a
// pointer handed out earlier by connector_perl_server.
void read_perl_server(dynconf3_t *dc3) {
    vbuf_t *b = nullptr;
    dynconf3_get_string_value(dc3, CONF_PERL_SERVER, &b);
    pass_perl_server = vbuf_length(b) > 0 ? vbuf_tostring(b) : "";
    vbuf_destroy(b);
}

// Returns the connector's driver table, made zeroed on first use. The table belongs to the
// connector and is reused across reloads: unloading clears its contents but leaves the allocation
// in place.
protodriver_t *driver_of(connector_t *c) {
    if (!c->protodriver)
        c->protodriver = static_cast<protodriver_t *>(zot_calloc(1, sizeof(protodriver_t)));
    return c->protodriver;
}

// A symbol the library lacks comes back as null, which is no error here: mark() then records the
// function as absent.
protodriver_func_t sym(void *handle, const char *name) {
    return reinterpret_cast<protodriver_func_t>(dlsym(handle, name));
}

// Keeps funcexists in step with the function pointer. It has to be called again whenever a pointer
// in the table is replaced.
void mark(protodriver_t *d, int funcno, protodriver_func_t f) {
    d->funcexists[funcno] = f ? 1 : 0;
}

// Points the transport slots at the built-in HTTP code. Only the pointers are set, so the caller
// has to update funcexists itself: connector_openlibrary does it with mark(),
// connector_protodriver_setdefault by hand.
void http_transport(protodriver_t *d) {
    d->transport_init = reinterpret_cast<protodriver_func_t>(httptransport_init);
    d->transport_free = reinterpret_cast<protodriver_func_t>(httptransport_free);
    d->write2 = reinterpret_cast<protodriver_func_t>(httptransport_write);
    d->read2 = reinterpret_cast<protodriver_func_t>(httptransport_read);
}

// Frees the usage record and its argument text but not u->config, which came from plugin_find and
// is only borrowed by the connector.
void pluginusage_free(void *p) {
    auto *u = static_cast<pluginusage_t *>(p);
    if (!u) return;
    zot_free(u->arg);
    zot_free(u);
}

void pluginconfig_free_void(void *p) {
    http_pluginconfig_free(static_cast<http_pluginconfig_t *>(p));
}

/* Text up to the next ':' (all of it without one); *rest after the ':' or NULL. */
std::string take_field(const char *s, const char **rest) {
    // With "a:b:c" this returns "a" and leaves *rest at "b:c". A trailing colon, as in "a:", gives
    // *rest an empty string rather than null, so the caller reads one more, empty field.
    const char *colon = strchr(s, ':');
    if (!colon) {
        *rest = nullptr;
        return s;
    }
    *rest = colon + 1;
    return std::string(s, colon - s);
}

// Strips spaces and tabs at both ends. Text made only of blanks has no first position to cut from,
// so it is caught by the npos test and becomes empty.
std::string trim(const std::string &s) {
    size_t b = s.find_first_not_of(" \t"), e = s.find_last_not_of(" \t");
    return b == std::string::npos ? "" : s.substr(b, e - b + 1);
}

// The release function of a list of configuration values: the list calls it with void *.
void section_value_free(void *value) {
    vbuf_destroy(static_cast<vbuf_t *>(value));
}

// Collects each value the section gives for a keyword that may be repeated. The list owns its
// values and releases them through section_value_free, so the caller frees just the list, and must
// copy any text it wants to keep.
pbuf_t *section_values(conf_section_t *section, conf_name_t key) {
    pbuf_t *values = pbuf_create(2, 2, section_value_free);
    dynconf3_section_append_pbuf(section, key, CONF_TYPE_STRING, values);
    return values;
}

// What a connector's retry clock depends on: where it connects and its retry settings, as
// one text.
std::string retry_basis(connector_t *c) {
    // The text is only compared with another one built the same way, so its layout is free to
    // change. A URL "u" with RETRYTIME 60 and the other two settings 0 gives "u|60|0|0", followed
    // by one part per retry rule.
    std::string s = c->full_url ? vbuf_notnull(&c->full_url->url) : "";
    // Appended piece by piece: "|" + std::to_string(...) inserts at a temporary's front, which
    // g++ 12's Release build reports as an overlapping copy (-Wrestrict).
    for (long v : {(long)c->retrytime, (long)c->maxfailedconnects, (long)c->maxfailedsleep}) {
        s += '|';
        s += std::to_string(v);
    }
    // Each rule adds its fields in list order, so reordering the rules also counts as a change.
    // Level 1, commands 4-4, errors 0-255, retry time 30, a hold delay of 1.5 seconds and zeros
    // elsewhere give "|1 4-4 0-255 30 0 0 1.500000 0".
    list_foreach(
        c->retryscheme,
        [](void *node, void *arg) {
            auto *r = static_cast<const retryinfo_t *>(node);
            char rule[160];
            snprintf(rule, sizeof rule, "|%d %d-%d %d-%d %d %d %d %ld.%06ld %d", r->level,
                     r->command_low, r->command_high, r->error_low, r->error_high, r->retrytime,
                     r->connects, r->maxsleep, (long)r->holddelay.tv_sec,
                     (long)r->holddelay.tv_usec, r->flags);
            *static_cast<std::string *>(arg) += rule;
        },
        &s);
    return s;
}

// Runs once for each CONNECTOR section, with one creation_t shared by the whole walk. A failure is
// noted in ctx->rc and the walk goes on, so a single pass reports the mistakes of all sections.
void createone_cb(const char *name, conf_section_t *section, void *arg) {
    auto *ctx = static_cast<creation_t *>(arg);
    connector_t *before = connector_getbyname2(name, 1);
    // The old settings have to be turned into text before connector_createone reads the section,
    // since afterwards there would be nothing left to compare the new ones with.
    std::string basis = before ? retry_basis(before) : "";
    // Cleared because ctx still holds the connector of the previous section. Without this a
    // section that is left out would be mistaken for that one and its attachments read into the
    // wrong connector.
    ctx->connector = nullptr;
    connector_createone(name, section, ctx);
    connector_t *c = ctx->connector;
    if (!c) return; /* left out (virtual or failed) */
    int rc = connector_read_attachments(section, ctx);
    /* A running connector's instances follow the new retry settings. The re-classification
     * of their last failure must not restart the wait for the next connect, though, when
     * neither the address nor the retry settings changed: a reload every few seconds (a cron
     * job, a provisioning tool) otherwise kept a connector whose SMSC was away from ever
     * trying again, while the wait is meant never to exceed RETRYTIME after the failure. */
    if (before) {
        bool same = basis == retry_basis(c);
        struct timeval held;
        if (same) {
            // The guard covers just the read of holduntil and is gone before connector_resetretry
            // takes childlock, so the two locks are not held together here.
            mutex_guard_t g(c->reroutelock);
            held = c->holduntil;
        }
        connector_resetretry(c);
        if (same) {
            mutex_guard_t g(c->reroutelock);
            // Puts back the wait that the re-classification has just recomputed. If the address or
            // a retry setting changed, this is skipped and the newly computed wait stands.
            c->holduntil = held;
        }
    }
    if (rc == 0) {
        // INSTANCES defaults to 0: such a connector is built and then never listens or
        // connects, which looks like a fault of the peer unless the log says so.
        // A refresh tells whoever asked for it as the start-up tells the starting shell.
        if ((c->type == CONNECTOR_TYPE_INCOMING || c->type == CONNECTOR_TYPE_OUTGOING) &&
            c->instances <= 0) {
            // Named for connector_createall and connector_createone: tests/e2e/mistakes.cpp and
            // tests/connectors/config.cpp match these texts.
            xlog(XLOG_WARNING, "%s: Connector `%s' has INSTANCES 0: no instance runs\n",
                 "connector_createall", name);
            std::string note =
                std::string("Connector `") + name + "' has INSTANCES 0: no instance runs\n";
            connector_refresh_notes_add(note.c_str());
        }
        return;
    }
    // Stays set for the rest of the pass: connector_createall looks at it after all sections are
    // read.
    ctx->rc = -1;
    if (before) return; /* an existing connector keeps what was read before the failure */
    CONNFILELOG(c, XLOG_WARNING, "%s: removing incorrect connector `%s'\n", "connector_createone",
                name);
    // A connector first made in this pass is taken out of both the list and the name tree before
    // it is freed. Otherwise the later loops over connectors, or a lookup by name, would reach
    // released memory.
    pbuf_remove(connectors, c);
    vbuf_t key;
    vbuf_init0(&key);
    vbuf_append(&key, c->name);
    // The entry for the name is overwritten with null rather than deleted, so the key may remain
    // in the tree without a connector behind it.
    tree_setvalue(connector_tree, &key, nullptr);
    vbuf_freeptr(&key);
    // Has to come before connector_free, because the driver's shutdown function is still handed
    // the connector.
    connector_release_attachments(c);
    connector_free(c);
    ctx->connector = nullptr;
}

}  // namespace

extern "C" {

/* Driver libraries ------------------------------------------------------------------- */

const char *connector_perl_server(void) {
    // The pointer stays valid until the next pass reads PERL_SERVER again; a caller that needs the
    // text for longer has to copy it. It is empty, not null, when nothing is configured.
    return pass_perl_server.c_str();
}

// Returns a new string the caller frees with zot_free, or null for a missing or empty name. An
// absolute path is taken as it is; with the base directory "/opt/k", "lib/a.so" becomes
// "/opt/k/lib/a.so".
char *connector_library_path(const char *name) {
    if (!name || !*name) return nullptr;
    if (name[0] == '/') return xstrdup(name);
    /* Never the loader's search path or the working directory: below the base directory. */
    char *base = kuvdir && *kuvdir ? nullptr : kuvdir_init();
    std::string path = base ? base : kuvdir;
    zot_free(base);
    if (path.back() != '/') path += '/';
    path += name;
    return xstrdup(path.c_str());
}

void connector_protodriver_setdefault(connector_t *connector) {
    if (!connector) return;
    protodriver_t *d = driver_of(connector);
    // Having either of the two is enough for the driver to count as bringing its own transport,
    // and then nothing is replaced.
    if (d->funcexists[DLL_FUNCNO_TRANSPORT_INIT] || d->funcexists[DLL_FUNCNO_TRANSPORT_WRITE])
        return;
    CONNFILELOG(connector, XLOG_DEBUG,
                "%s: %s neither transport_init nor transport_write found, using http\n", __func__,
                nn(connector->name));
    http_transport(d);
    // HTTP fills the init, free, write2 and read2 slots, so exactly these are announced. The plain
    // write and read are marked absent so that the table does not offer two ways of sending.
    d->funcexists[DLL_FUNCNO_TRANSPORT_INIT] = 1;
    d->funcexists[DLL_FUNCNO_TRANSPORT_FREE] = 1;
    d->funcexists[DLL_FUNCNO_TRANSPORT_WRITE2] = 1;
    d->funcexists[DLL_FUNCNO_TRANSPORT_READ2] = 1;
    d->funcexists[DLL_FUNCNO_TRANSPORT_WRITE] = 0;
    d->funcexists[DLL_FUNCNO_TRANSPORT_READ] = 0;
}

// Returns 1 on success and 0 on failure, having logged the reason. A connector without instances
// also gets 1 although nothing was loaded, so success does not mean that dllhandle is set.
int connector_openlibrary(connector_t *connector, const char *library, const char *config) {
    if (!connector || !library) return 0;
    if (connector->instances <= 0) return 1;
    const char *name = nn(connector->name);
    // A library or perl driver still attached is shut down first: the memset below would wipe its
    // shutdown pointer, and the new handle would overwrite the only reference to the old one.
    if (connector->dllhandle || connector->perlinfo) connector_unload_plugins(connector);
    protodriver_t *d = driver_of(connector);
    memset(d, 0, sizeof *d);
    char *path = connector_library_path(library);

    // The choice is made on the configured name alone. A perl driver runs through dll_wuj_open and
    // leaves dllhandle unset, and the default HTTP transport is added only once it has started.
    if (ends_with(library, ".pl")) {
        std::string server = perl_server();
        int ok = 0;
        if (server.empty())
            CONNFILELOG(connector, XLOG_ERROR,
                        "%s: %s uses perl which requires PERL_SERVER to be set\n", __func__, name);
        else if (path && dll_wuj_open(connector, path, nn(config)))
            ok = 1;
        else
            CONNFILELOG(connector, XLOG_ERROR, "%s: %s Can't start perl library: %s\n", __func__,
                        name, nn(path));
        zot_free(path);
        if (ok) connector_protodriver_setdefault(connector);
        return ok;
    }

    void *handle = path ? dll_open(path) : nullptr;
    if (!handle) {
        // dlerror is called once and its result kept, because a second call would return null.
        // Without a path no load was tried, so it is not asked at all.
        const char *err = path ? dlerror() : nullptr;
        CONNFILELOG(connector, XLOG_ERROR, "%s: %s Can't open library: %s\n", __func__, name,
                    err ? err : (path ? path : "no base directory for a relative path"));
        zot_free(path);
        return 0;
    }
    // driver_setup is the one symbol a library must have. It is looked up before the handle is
    // stored, so a file without it is closed again and leaves the connector with no library
    // attached.
    auto setup = reinterpret_cast<protodriver_setup_t>(dlsym(handle, "driver_setup"));
    if (!setup) {
        fprintf(stderr, "Can't find driver_setup: %s\n", path);
        dll_close(handle);
        zot_free(path);
        return 0;
    }
    zot_free(path);
    connector->dllhandle = handle;
    // Setup runs before the other symbols are looked up, and the flags it returns decide below
    // whether the library's own transport or the built-in HTTP one is used. The handle is already
    // stored in the connector at this point.
    d->flags = setup(nn(config), connector);
    d->shutdown = reinterpret_cast<protodriver_shutdown_t>(dlsym(handle, "driver_shutdown"));
    d->init = sym(handle, "driver_init");
    d->func_free = sym(handle, "driver_free");
    d->encodelogin = sym(handle, "driver_encodelogin");
    d->encodemessage = sym(handle, "driver_encodemessage");
    d->encodepoll = sym(handle, "driver_encodepoll");
    d->encodelogout = sym(handle, "driver_encodelogout");
    d->setmessagestatus = sym(handle, "driver_setmessagestatus");
    mark(d, DLL_FUNCNO_ENCODE_LOGIN, d->encodelogin);
    mark(d, DLL_FUNCNO_ENCODE_MESSAGE, d->encodemessage);
    mark(d, DLL_FUNCNO_ENCODE_POLL, d->encodepoll);
    mark(d, DLL_FUNCNO_ENCODE_LOGOUT, d->encodelogout);
    // Under this flag all six transport symbols come from the library and may each be missing.
    // Otherwise HTTP fills four slots, and write and read stay null from the memset, so the marks
    // below record them as absent.
    if (d->flags & PROTODRIVER_FLAG_TRANSPORT) {
        d->write = sym(handle, "transport_write");
        d->write2 = sym(handle, "transport_write2");
        d->read = sym(handle, "transport_read");
        d->read2 = sym(handle, "transport_read2");
        d->transport_init = sym(handle, "transport_init");
        d->transport_free = sym(handle, "transport_free");
    } else {
        http_transport(d);
    }
    mark(d, DLL_FUNCNO_TRANSPORT_INIT, d->transport_init);
    mark(d, DLL_FUNCNO_TRANSPORT_FREE, d->transport_free);
    mark(d, DLL_FUNCNO_TRANSPORT_WRITE, d->write);
    mark(d, DLL_FUNCNO_TRANSPORT_WRITE2, d->write2);
    mark(d, DLL_FUNCNO_TRANSPORT_READ, d->read);
    mark(d, DLL_FUNCNO_TRANSPORT_READ2, d->read2);
    return 1;
}

// Can be called repeatedly and on a connector with nothing attached: each part is tested first and
// cleared afterwards. The driver table itself is kept for the next load.
void connector_unload_plugins(connector_t *connector) {
    if (!connector) return;
    int did = 0;
    protodriver_t *d = connector->protodriver;
    // Shutdown must run while the library is still open, since its code lives there.
    if (d && d->shutdown && connector->dllhandle) {
        d->shutdown(connector);
        did = 1;
    }
    if (connector->dllhandle) {
        dll_close(connector->dllhandle);
        connector->dllhandle = nullptr;
        did = 1;
    }
    if (connector->perlinfo) {
        http_pluginconfig_free(connector->perlinfo);
        connector->perlinfo = nullptr;
        did = 1;
    }
    // Drops the function pointers, which would otherwise still lead into the closed library, and
    // with them the funcexists marks.
    if (d) memset(d, 0, sizeof *d);
    replace_text(&connector->dllconfig, nullptr);
    if (did) CONNFILELOG(connector, XLOG_DEBUG2, "%s: %s done\n", __func__, nn(connector->name));
}

/* Plugins ----------------------------------------------------------------------------- */

void connector_loadplugin(pluginloadarg_t *arg, const char *name, const char *pluginarg) {
    connector_t *c = arg->connector;
    http_pluginconfig_t *config = plugin_find(name);
    // A plugin that is known but has no queue is refused just like an unknown one. The failure is
    // only recorded, so the remaining names are still tried and each bad one gets its own log
    // line.
    if (!config || !config->queue) {
        CONNFILELOG(c, XLOG_ERROR, "%s: Connector %s can't load plugin %s\n", __func__, nn(c->name),
                    name);
        arg->fail = 1;
        return;
    }
    auto *use = static_cast<pluginusage_t *>(zot_calloc(1, sizeof(pluginusage_t)));
    use->config = config;
    use->arg = pluginarg ? xstrdup(pluginarg) : nullptr;
    pbuf_append(arg->list, use);
    if (pluginarg)
        CONNFILELOG(c, XLOG_DEBUG, "%s: Connector `%s' uses plugin `%s' with arg `%s'\n", __func__,
                    nn(c->name), name, pluginarg);
    else
        CONNFILELOG(c, XLOG_DEBUG, "%s: Connector `%s' uses plugin `%s'\n", __func__, nn(c->name),
                    name);
    // The bit gathers over all plugins of the connector: one plugin that has this call is enough
    // for connector_loadplugins to set CONNECTOR_FLAG2_BEFORE_ROUTE.
    if (pluginconfig_have(config, 6)) arg->flags |= 1;
}

void connector_loadpluginlist(pluginloadarg_t *arg, const char *value) {
    std::string text = value ? value : "";
    size_t start = 0;
    // The test is <= so that an empty value or a trailing comma still gets one round, which finds
    // an empty item and ends at the break. In "a, b:x:y" the first round loads a, the second b
    // with the argument "x:y".
    while (start <= text.size()) {
        size_t comma = text.find(',', start);
        std::string item = trim(
            text.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        if (!item.empty()) {
            // Only the first colon separates, so the argument may contain more of them, but never
            // a comma. "b:" passes an empty argument while "b" passes null, and a blank after the
            // colon stays part of the argument.
            size_t colon = item.find(':');
            if (colon == std::string::npos)
                connector_loadplugin(arg, item.c_str(), nullptr);
            else
                connector_loadplugin(arg, trim(item.substr(0, colon)).c_str(),
                                     item.substr(colon + 1).c_str());
        }
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
}

// The caller owns the returned list. Null means failure, while values that name no plugin yield an
// empty list, so callers must test the pointer and not the size.
pbuf_t *connector_loadplugins(connector_t *connector, pbuf_t *values, int *flags) {
    if (flags) *flags = 0;
    if (!connector) return nullptr;
    pluginloadarg_t arg = {};
    arg.connector = connector;
    arg.list = pbuf_create(2, 2, pluginusage_free);
    for (int i = 0; i < pbuf_size(values); i++)
        connector_loadpluginlist(&arg, vbuf_tostring(static_cast<vbuf_t *>(pbuf_getat(values, i))));
    // All or nothing: one plugin that can't be loaded discards the whole list, and *flags stays 0.
    if (arg.fail) {
        pbuf_free(arg.list);
        return nullptr;
    }
    if (arg.flags & 1) {
        CONNFILELOG(connector, XLOG_DEBUG, "%s: Connector %s uses plugin call before_route()\n",
                    __func__, nn(connector->name));
        connector_setflags(connector, CONNECTOR_FLAGS2, CONNECTOR_FLAG2_BEFORE_ROUTE);
    }
    if (flags) *flags = arg.flags;
    return arg.list;
}

/* URL handlers ------------------------------------------------------------------------- */

http_pluginconfig_t *connector_parse_urlhandler(const char *value) {
    if (!value) return nullptr;
    const char *rest = value;
    std::string parts[3];
    // Stops after three fields, so in "p:f.so:fn:x" the last part is dropped. "p:f.so" ends with n
    // = 2 and is marked failed further down.
    int n = 0;
    while (rest && n < 3) parts[n++] = take_field(rest, &rest);
    xlog(XLOG_DEBUG, "%s: Got n=%d, prefix `%s', dllname `%s', func `%s'\n", __func__, n,
         parts[0].c_str(), parts[1].c_str(), parts[2].c_str());
    http_pluginconfig_t *config = http_pluginconfig_create();
    char *path = connector_library_path(parts[1].c_str());
    config->filename = path;
    config->function = xstrdup(parts[2].c_str());
    config->prefix = xstrdup(parts[0].c_str());
    int ok = 0;
    if (path && ends_with(path, ".pl")) {
        std::string server = perl_server();
        // For a perl file stat serves two ends: it proves that the file exists, and it supplies
        // the modification time stored as the handler's timestamp.
        struct stat st;
        if (server.empty()) {
            xlog(XLOG_ERROR, "%s: file %s is in perl which requires PERL_SERVER to be set\n",
                 __func__, path);
        } else if (n == 3 && !parts[2].empty() && stat(path, &st) == 0) {
            /* Served by a pool of WUJ plugin processes, made on the first request. */
            config->server = xstrdup(server.c_str());
            config->lang = HTTP_PLUGIN_LANG_WUJ;
            config->timestamp = st.st_mtime;
            config->instances = 1;
            ok = 1;
        }
    } else if (path && n == 3 && !parts[2].empty()) {
        ok = http_pluginconfig_open(config);
    }
    if (!ok) config->flags |= HTTP_PLUGINCONFIG_FAILED;
    return config;
}

pbuf_t *connector_parse_urlhandlers(pbuf_t *values) {
    pbuf_t *list = pbuf_create(2, 2, pluginconfig_free_void);
    for (int i = 0; i < pbuf_size(values); i++)
        pbuf_append(list, connector_parse_urlhandler(
                              vbuf_tostring(static_cast<vbuf_t *>(pbuf_getat(values, i)))));
    return list;
}

// Identity is the file plus the function. The prefix is left out on purpose:
// connector_set_pluginconfigs updates it on the kept handler, so changing a prefix does not
// replace the handler.
int http_pluginconfig_equal(const http_pluginconfig_t *a, const http_pluginconfig_t *b) {
    if (!a || !b) return a == b;
    auto same = [](const char *x, const char *y) {
        return (!x && !y) || (x && y && strcmp(x, y) == 0);
    };
    return same(a->filename, b->filename) && same(a->function, b->function) ? 1 : 0;
}

int http_pluginconfig_should_remove(const http_pluginconfig_t *config) {
    return config && (config->flags & HTTP_PLUGINCONFIG_REMOVE) ? 1 : 0;
}

// Moves the usable entries over to list. Entries flagged for removal, because they matched a kept
// handler or failed to open, stay behind and go when the caller frees newconfigs.
void connector_append_nonfailed_configs(connector_t *connector, pbuf_t *list, pbuf_t *newconfigs) {
    for (int i = 0; i < pbuf_size(newconfigs); i++) {
        auto *config = static_cast<http_pluginconfig_t *>(pbuf_getat(newconfigs, i));
        if (!config || http_pluginconfig_should_remove(config)) continue;
        if (config->flags & HTTP_PLUGINCONFIG_FAILED) {
            config->flags |= HTTP_PLUGINCONFIG_REMOVE; /* freed with the new list */
            continue;
        }
        http_pluginconfig_checktimestamp(config);
        pbuf_append(list, config);
        // Ownership moves with the pointer. Without clearing the slot, freeing newconfigs would
        // release a handler the connector now uses.
        newconfigs->ptr[i] = nullptr; /* now the kept list's */
        xlog(XLOG_DEBUG2,
             "%s: %s url handler in `%s' with func `%s' has flags 0x%02x in config at %p\n",
             __func__, connector ? nn(connector->name) : "", nn(config->filename),
             nn(config->function), config->flags, (void *)config);
    }
}

// Merges freshly parsed handlers into a connector's list while keeping handlers that are already
// there. It takes ownership of newconfigs on each path, so the caller must not use that list
// afterwards.
int connector_set_pluginconfigs(connector_t *connector, pbuf_t **list, pbuf_t *newconfigs) {
    if (!list) {
        pbuf_free(newconfigs);
        return 0;
    }
    if (!*list && !newconfigs) return 0;
    if (connector) {
        xlog(XLOG_DEBUG, "%s: %s %d new handlers, old list at %p\n", __func__, nn(connector->name),
             pbuf_size(newconfigs), (void *)*list);
        // A connector without instances takes no new handlers, and the list it already has is left
        // as it was.
        if (connector->instances <= 0) {
            pbuf_free(newconfigs);
            return 0;
        }
    }
    int rc = 0;
    for (int i = 0; *list && i < pbuf_size(*list); i++) {
        auto *kept = static_cast<http_pluginconfig_t *>(pbuf_getat(*list, i));
        if (kept && kept->instances <= 0) {
            xlog(XLOG_ERROR, "%s: plugin `%s' is used, despite having no instances.\n", __func__,
                 nn(kept->filename));
            // The error is remembered but does not stop the merge: the list below is still brought
            // up to date before -1 is returned.
            rc = -1;
        }
    }
    if (!*list) {
        *list = pbuf_create(2, 2, pluginconfig_free_void);
        connector_append_nonfailed_configs(connector, *list, newconfigs);
        pbuf_free(newconfigs);
        return rc;
    }
    // Mark and sweep: all old handlers are first flagged for removal, and the loop below lifts the
    // flag from those still configured. With newconfigs null the flag stays on all of them. They
    // remain in the list here, since others may look at the flag.
    for (int i = 0; i < pbuf_size(*list); i++) {
        auto *kept = static_cast<http_pluginconfig_t *>(pbuf_getat(*list, i));
        if (!kept) continue;
        kept->flags &=
            ~(HTTP_PLUGINCONFIG_FAILED | HTTP_PLUGINCONFIG_REMOVE | HTTP_PLUGINCONFIG_RELOAD);
        kept->flags |= HTTP_PLUGINCONFIG_REMOVE;
    }
    for (int i = 0; i < pbuf_size(newconfigs); i++) {
        auto *fresh = static_cast<http_pluginconfig_t *>(pbuf_getat(newconfigs, i));
        if (!fresh) continue;
        for (int j = 0; j < pbuf_size(*list); j++) {
            auto *kept = static_cast<http_pluginconfig_t *>(pbuf_getat(*list, j));
            // The failed flag of the fresh entry is not looked at, so a handler that was running
            // survives when its file can't be opened this time: it keeps its old handle, as the
            // swap below needs both.
            if (!kept || !http_pluginconfig_equal(kept, fresh)) continue;
            xlog(XLOG_DEBUG2, "%s: %s used file `%s' func `%s' before in config at %p\n", __func__,
                 connector ? nn(connector->name) : "", nn(kept->filename), nn(kept->function),
                 (void *)kept);
            http_pluginconfig_checktimestamp(kept);
            kept->flags &= ~HTTP_PLUGINCONFIG_REMOVE;
            replace_text(&kept->prefix, fresh->prefix);
            kept->instances = fresh->instances > 0 ? fresh->instances : kept->instances;
            fresh->flags |= HTTP_PLUGINCONFIG_REMOVE;
            /* The kept handler's own reference goes; the new one keeps the library loaded. */
            if (kept->handle && fresh->handle) {
                dll_close(kept->handle);
                kept->handle = fresh->handle;
                fresh->handle = nullptr;
            }
            break;
        }
    }
    connector_append_nonfailed_configs(connector, *list, newconfigs);
    pbuf_free(newconfigs);
    return rc;
}

/* The keywords of one section ------------------------------------------------------- */

int connector_read_attachments(conf_section_t *section, creation_t *ctx) {
    const char *fn = "connector_createone";
    if (!section || !ctx || !ctx->connector) return 0;
    connector_t *c = ctx->connector;

    /* LIBRARY_CONFIG first: the library's set-up is handed it. */
    int found = 0;
    vbuf_t *text = nullptr;
    dynconf3_section_get_string_value_or_empty(section, CONF_CONNECTOR_LIBRARY_CONFIG, &text,
                                               &found);
    replace_text(&c->dllconfig, found ? vbuf_notnull(text) : nullptr);
    // Both variables are used again for LIBRARY, so the result of the previous lookup has to be
    // cleared.
    found = 0;
    dynconf3_section_get_string_value_or_empty(section, CONF_CONNECTOR_LIBRARY, &text, &found);
    int rc = 0;
    if (c->protocol != PROTOCOL_DLL) {
        /* Dropped on another protocol (a verify pass fails). */
        if (found) connector_valid_option(ctx, CONF_CONNECTOR_LIBRARY, 0, 1 << PROTOCOL_DLL);
    } else if (c->instances > 0) {
        /* Without instances nothing is loaded, so no library is asked for either. */
        if (!found || vbuf_length(text) == 0) {
            // connector_createone names these lines: tests/connectors/build.cpp matches their text.
            CONNFILELOG(c, XLOG_ERROR, "%s: No LIBRARY specified for DLL connector %s, exiting\n",
                        fn, nn(c->name));
            rc = -1;
        } else if (!connector_openlibrary(c, vbuf_tostring(text), c->dllconfig)) {
            rc = -1;
        }
    }
    vbuf_destroy(text);
    if (rc != 0) return rc;

    pbuf_t *values = section_values(section, CONF_CONNECTOR_PLUGIN);
    pbuf_t *old = c->plugins;
    c->plugins = nullptr;
    // Cleared before loading because connector_loadplugins only ever sets it; otherwise it would
    // outlive the plugin that asked for it.
    connector_clearflags(c, CONNECTOR_FLAGS2, CONNECTOR_FLAG2_BEFORE_ROUTE);
    if (pbuf_size(values) > 0) {
        int flags = 0;
        c->plugins = connector_loadplugins(c, values, &flags);
        if (!c->plugins) rc = -1;
    }
    pbuf_free(old);
    pbuf_free(values);
    if (rc != 0) return rc;

    values = section_values(section, CONF_CONNECTOR_URLHANDLER);
    if (pbuf_size(values) > 0 && c->type == CONNECTOR_TYPE_INCOMING &&
        c->protocol != PROTOCOL_HTTP) {
        CONNFILELOG(
            c, XLOG_ERROR,
            "%s: Invalid option URLHANDLER on connector %s, supported for incoming HTTP only\n", fn,
            nn(c->name));
        pbuf_free(values);
        // In a test pass the misplaced option fails the connector; in other passes it is logged
        // and ignored, leaving the handlers as they are.
        return ctx->test ? -1 : 0;
    }
    // No URLHANDLER gives null rather than an empty list. If the connector has handlers from
    // before, the merge then flags them for removal; if it has none, it has nothing to do.
    pbuf_t *fresh = pbuf_size(values) > 0 ? connector_parse_urlhandlers(values) : nullptr;
    pbuf_free(values);
    if (connector_set_pluginconfigs(c, &c->urlhandlers, fresh) != 0) rc = -1;
    return rc;
}

// Ends the library first, while plugins and handlers still exist, and leaves each field null, so a
// second call finds nothing to free.
void connector_release_attachments(connector_t *connector) {
    if (!connector) return;
    connector_unload_plugins(connector);
    pbuf_free_ptr(&connector->plugins);
    pbuf_free_ptr(&connector->urlhandlers);
    replace_text(&connector->failover, nullptr);
    replace_text(&connector->failover_all, nullptr);
}

/* The pass over every connector ------------------------------------------------------ */

void connector_reroute_if_gone(connector_t *connector) {
    if (!connector) return;
    int f2 = connector_getflags(connector, CONNECTOR_FLAGS2);
    // Applies to connectors that left the configuration and to those closed by force; the others
    // pass through untouched.
    if (!(f2 & (CONNECTOR_FLAG2_REMOVED | CONNECTOR_FLAG2_FORCED_CLOSE))) return;
    CONNFILELOG(connector, XLOG_WARNING, "%s: %s connector removed from config\n", __func__,
                nn(connector->name));
    // The connection state and the reroute time have separate locks, taken one after the other and
    // both released before connector_reroute_queue is called.
    mutex_lock(connector->lock);
    fdinfo_clear(&connector->fd);
    cc_stage_clear(connector);
    mutex_unlock(connector->lock);
    mutex_lock(connector->reroutelock);
    connector->last_reroute = 0;
    mutex_unlock(connector->reroutelock);
    connector_reroute_queue(connector, 1);
}

void connector_check_reference(connector_t *connector, const char *target, const char *keyword,
                               int *result) {
    // An empty target means the keyword is not in use and is no error. A name is good if it is
    // either a connector or a group, so groups have to be built before this check. *result is only
    // ever lowered to -1, which lets many checks share one variable.
    if (!connector || !target || !*target) return;
    if (connector_getbyname(target) || connectorgroup_get(target)) return;
    CONNFILELOG(connector, XLOG_WARNING, "%s: %s %s target `%s' not found\n", __func__,
                nn(connector->name), nn(keyword), target);
    if (result) *result = -1;
}

void connector_proxy_ok(connector_t *connector, int *result) {
    if (!connector || !connector->proxy) return;
    pbuf_t *entries = connector->proxy->entries;
    for (int i = 0; i < pbuf_size(entries); i++) {
        auto *e = static_cast<proxyentry_t *>(pbuf_getat(entries, i));
        if (!e) continue;
        // The resolved pointer is preferred and the name is looked up only without one. A partner
        // that can't be found is passed over: this check is about the type alone.
        connector_t *partner = e->connector ? e->connector : connector_getbyname(e->name);
        if (!partner || partner->type == CONNECTOR_TYPE_OUTGOING) continue;
        CONNFILELOG(connector, XLOG_ERROR, "%s: %s PROXY target %s must have TYPE=OUTGOING\n",
                    __func__, nn(connector->name), nn(partner->name));
        if (result) *result = -1;
    }
}

void connector_isok_config(connector_t *connector, int *result) {
    if (!connector) return;
    connector_proxy_ok(connector, result);
    connector_check_reference(connector, connector->failover, "FAILOVER", result);
    connector_check_reference(connector, connector->failover_all, "FAILOVER_ALL", result);
    connector_check_reference(connector, connector->dlr_failover, "DLR_FAILOVER", result);
    connector_check_reference(connector, connector->redirect, "REDIRECT", result);
    connector_check_reference(connector, connector->copy_to, "COPY_TO", result);
}

void connectors_check_references(int *result) {
    for (int i = 0; i < pbuf_size(connectors); i++) {
        auto *c = static_cast<connector_t *>(pbuf_getat(connectors, i));
        /* A connector that left the configuration refers to nothing any more. */
        if (c && !(connector_getflags(c, CONNECTOR_FLAGS2) & CONNECTOR_FLAG2_REMOVED))
            connector_isok_config(c, result);
    }
}

// Applies the connector's current retry rules to the last failure of one instance, as if it had
// just been classified, and rebuilds its error limit from the current settings.
void connector_resetretry_cc(connectorchild_t *cc) {
    if (!cc || !cc->connector) return;
    connector_t *c = cc->connector;
    xlog_cb(connectorchild_logcheck, cc, c->rotate_params, XLOG_DEBUG2,
            "%s: %s level %d command %d error %d\n", __func__, nn(cc->nameno), cc->lastlevel,
            cc->lastcommand, cc->lasterror);
    // No new failure has happened, so the count is put back after connector_update_retries; a
    // reload must not bring an instance closer to its limit of failed connects.
    int failed = cc->failedconnects;
    connector_update_retries(cc, cc->lastlevel, cc->lastcommand, cc->lasterror);
    cc->failedconnects = failed;
    error_filter_free(cc->error_limit);
    cc->error_limit = nullptr;
    // Both values must be positive, otherwise the instance runs without a limit. A new filter
    // replaces the old one on each call, so what the old one had gathered is gone.
    if (c->error_limit_interval > 0 && c->error_limit_maxcount > 0)
        cc->error_limit = error_filter_create(c->error_limit_interval, c->error_limit_maxcount);
}

// childlock is held for the whole walk so that the list of instances can't change under it;
// connector_resetretry_cc therefore runs with that lock held.
void connector_resetretry(connector_t *connector) {
    if (!connector) return;
    mutex_lock(connector->childlock);
    for (int i = 0; connector->children && i < pbuf_size(connector->children); i++) {
        auto *cc = static_cast<connectorchild_t *>(pbuf_getat(connector->children, i));
        if (cc) connector_resetretry_cc(cc);
    }
    mutex_unlock(connector->childlock);
}

// Returns 1 only if something failed in a test pass. Otherwise errors are logged, the good
// connectors are used and 0 is returned. The order matters: old libraries let go, general settings
// read, sections walked, gone connectors rerouted, groups built, and only then names checked.
int connector_createall(dynconf3_t *dc3, int update, int test) {
    xlog(XLOG_DEBUG2, "%s: enter\n", __func__);
    creation_t ctx = {};
    ctx.update = update;
    ctx.test = test;
    ctx.now = time(nullptr);
    ctx.dc3 = dc3;
    read_perl_server(dc3);

    connector_init();
    // Every connector gives up its library use below and opens it again when it is read: a
    // use held for the pass keeps a library that stays in use loaded throughout, so that
    // running instances never see it unloaded and loaded anew.
    struct held_libraries_t {
        std::vector<void *> handles;
        ~held_libraries_t() {
            for (void *h : handles) dll_close(h);
        }
    } held;
    for (int i = 0; i < pbuf_size(connectors); ++i) {
        auto *c = static_cast<connector_t *>(pbuf_getat(connectors, i));
        // The extra use must be taken before connector_unload_plugins closes the connector's own.
        // The destructor of held gives it back on either return, by which time the sections have
        // opened their libraries again.
        if (c->dllhandle && dll_retain(c->dllhandle)) held.handles.push_back(c->dllhandle);
        connector_reset_instances(c);
        connector_unload_plugins(c);
    }

    vbuf_t *general_routedlr = nullptr;
    dynconf3_get_string_value(dc3, CONF_ROUTEDLR, &general_routedlr);
    replace_text(&routedlr,
                 vbuf_length(general_routedlr) > 0 ? vbuf_tostring(general_routedlr) : nullptr);
    vbuf_destroy(general_routedlr);
    connectorlogdb = dynconf3_get_long_value(dc3, CONF_CONNECTORLOGDB, 0) > 0;
    // These general values are read once and shared by all sections through ctx. They are
    // destroyed right after the walk, so whatever a connector needs later has to be its own copy.
    dynconf3_get_string_value(dc3, CONF_LOGDB_EVENTS, &ctx.logdb_events);
    dynconf3_get_string_value(dc3, CONF_SMPPTZ, &ctx.smpptz);
    dynconf3_get_string_value(dc3, CONF_UCP_MERR_TO_MERS_MAP, &ctx.ucp_merr_to_mers_map);
    ucp_general_settings(dc3);
    dynconf3_get_string_value(dc3, CONF_SSL_KEYFILE, &ctx.ssl_keyfile);
    dynconf3_get_string_value(dc3, CONF_SSL_PASSWORD, &ctx.ssl_password);
    ctx.pdulog = dynconf3_get_long_value(dc3, CONF_PDULOG, 0) > 0;
    ctx.pdulogdb = dynconf3_get_long_value(dc3, CONF_PDULOGDB, 0) > 0;
    ctx.disable_messagebody = dynconf3_get_long_value(dc3, CONF_DISABLE_MESSAGEBODY, 0) > 0;
    ctx.disable_messageoption = dynconf3_get_long_value(dc3, CONF_DISABLE_MESSAGEOPTION, 0) > 0;
    if (ctx.disable_messagebody)
        xlog(XLOG_DEBUG, "%s: disabling db logging of messagebody\n", __func__);
    if (ctx.disable_messageoption)
        xlog(XLOG_DEBUG, "%s: disabling db logging of messageoption\n", __func__);
    xlog(XLOG_DEBUG2, "%s: Got routedlr `%s', connectorlogdb %s\n", __func__,
         routedlr ? routedlr : "", connectorlogdb ? "yes" : "no");

    dynconf3_foreach_section(dc3, CONF_SECTION_CONNECTOR, createone_cb, &ctx);

    for (vbuf_t *b : {ctx.logdb_events, ctx.smpptz, ctx.ucp_merr_to_mers_map, ctx.ssl_keyfile,
                      ctx.ssl_password, ctx.vbuf})
        vbuf_destroy(b);

    for (int i = 0; i < pbuf_size(connectors); ++i)
        connector_reroute_if_gone(static_cast<connector_t *>(pbuf_getat(connectors, i)));
    if (connectorgroup_create_all(dc3, test) != 0) ctx.rc = -1;
    // Runs after the walk so that a section may refer to a connector defined further down, and
    // after the groups so that a group name is accepted as a target.
    connectors_check_references(&ctx.rc);
    ucp_populate_network_tree();

    if (ctx.rc == -1 && test) {
        if (update)
            xlog(XLOG_ERROR,
                 "Could not create one or more connectors.\nCheck your configuration for errors, "
                 "\"kuvd -verify\".\n");
        else
            xlog(XLOG_ERROR,
                 "Could not create one or more connectors.\nServer not started.\nCheck your "
                 "configuration for errors, \"kuvd -verify\".\nCould it be that kuvd is already "
                 "running?\n");
        xlog(XLOG_CRITICAL, "kuvd: Not able to create connectors.\n");
        return 1;
    }
    // Reached only when the pass is accepted, so orphans are rerouted against the finished set of
    // connectors and groups.
    orphans_reroute();
    return 0;
}

}  // extern "C"
