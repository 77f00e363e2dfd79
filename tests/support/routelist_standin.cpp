// Neutral stand-ins for route targets: targets hold the stand-in engine's connectors (or one
// of its connector groups) and their SET options.
#include "services/routelist.h"

#include "connectors/connector.h"
#include "foundation/log.h"
#include "foundation/memory.h"
#include "foundation/pbuf.h"
#include "foundation/vbuf.h"
#include "messages/option.h"

namespace {

// Gives qrp_option_free the void pointer signature that pbuf_create takes for its element
// destructor. With it the options list owns its entries, and freeing the list frees them too.
void option_free(void *p) {
    qrp_option_free(static_cast<qrp_option_t *>(p));
}

}  // namespace

extern "C" {

// Relies on zeroed memory for the members not set here: group, url and pluginarg start out null,
// and rle_addout takes a null group to mean that none was chosen.
routetarget_t *routetarget_create(void) {
    auto *t = static_cast<routetarget_t *>(zot_calloc(1, sizeof(routetarget_t)));
    t->lock = mutex_create();
    // The connectors are borrowed from the engine, so this list must not free them; the options
    // list below owns what it holds.
    t->outs = pbuf_create(4, 4, PBUF_NOFREE);
    t->username = vbuf_create(0, 0);
    t->options = pbuf_create(4, 4, option_free);
    return t;
}

// A null target gives an empty new target, not null, so the caller has something to free in either
// case.
routetarget_t *routetarget_dup(const routetarget_t *target) {
    routetarget_t *t = routetarget_create();
    if (!target) return t;
    // Both targets then point to the same connectors, which works because neither list owns them.
    if (target->outs) pbuf_appendall(t->outs, target->outs);
    if (target->username) vbuf_appendbuf(t->username, target->username);
    // Each SET option is copied as a string option of the same key and value.
    for (int i = 0; target->options && i < pbuf_size(target->options); i++) {
        auto *o = static_cast<const qrp_option_t *>(pbuf_getat(target->options, i));
        if (!o) continue;
        int len = 0;
        const char *text = qrp_option_get2(o, &len);
        // The new option belongs to t alone, so original and copy can be freed in either order.
        pbuf_append(t->options, qrp_option_create_string(o->key, text, len));
    }
    return t;
}

// Frees what the target owns; the connectors in outs and the group stay with the engine.
void routetarget_free(routetarget_t *target) {
    if (!target) return;
    mutex_destroy(target->lock);
    pbuf_free(target->outs);
    vbuf_destroy(target->username);
    zot_free(target->url);
    zot_free(target->pluginarg);
    pbuf_free(target->options);
    zot_free(target);
}

// Adds the connector or group called name. Each path returns 0, so a refusal shows only in the log
// and in the unchanged target; filename serves the log text alone.
int rle_addout(routetarget_t *target, const char *name, const char *filename) {
    if (!target || !name) return 0;
    // A target holds either one group or individual connectors. This test comes before the lookup,
    // so once a group is set each further name is refused here, known or not.
    if (target->group) {
        if (filename)
            xlog(XLOG_WARNING,
                 "%s: route target in file `%s' already contains a group, can't add individual "
                 "connector `%s'\n",
                 "rle_addout", filename, name);
        else
            xlog(XLOG_WARNING,
                 "%s: route target already contains a group, can't add individual connector "
                 "`%s'\n",
                 "rle_addout", name);
        return 0;
    }
    // Connectors are looked up first, so a connector hides a group of the same name.
    connector_t *c = connector_getbyname(name);
    if (!c) {
        connectorgroup_t *g = connectorgroup_get(name);
        if (g) {
            // With one connector already in outs, naming a group ends here and outs keeps its one
            // entry.
            if (target->group || pbuf_size(target->outs) > 0) {
                const char *what = target->group
                                       ? "a group, can't add additional group"
                                       : "individual connectors, can't add connector group";
                if (filename)
                    xlog(XLOG_WARNING, "%s: route target in file `%s' already contains %s `%s'\n",
                         "rle_addout", filename, what, name);
                else
                    xlog(XLOG_WARNING, "%s: route target already contains %s `%s'\n", "rle_addout",
                         what, name);
                return 0;
            }
            target->group = g;
            return 0;
        }
        if (filename)
            xlog(XLOG_WARNING, "%s: route target connector `%s' not found in file `%s', ignored\n",
                 "rle_addout", name, filename);
        else
            xlog(XLOG_WARNING, "%s: route target connector `%s' not found, ignored\n", "rle_addout",
                 name);
        return 0;
    }
    // Names are not compared with earlier ones: adding the same connector twice gives a list of
    // size 2.
    pbuf_append(target->outs, c);
    xlog(XLOG_DEBUG, "%s: added connector `%s', list size now %d\n", "rle_addout", name,
         pbuf_size(target->outs));
    return 0;
}

}  // extern "C"
