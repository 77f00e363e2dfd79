// Connector groups and queue limits. A group lives from the first configuration that names
// it until the process ends: each configuration rebuilds it in place under its lock, so a
// routing thread choosing a member waits for the rebuild, and the object (and its log file)
// stays the same. A member at its hard queue limit is never chosen, not even as the last
// resort, so a full connector does not keep taking messages it cannot hold.
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "connectors/connector.h"
#include "connectors/connectorgroup.h"
#include "connectors/connectorqueue.h"
#include "foundation/conftable.h"
#include "foundation/dynconf3.h"
#include "foundation/log.h"
#include "foundation/memory.h"
#include "foundation/pbuf.h"
#include "foundation/string.h"
#include "foundation/util.h"
#include "foundation/vbuf.h"
#include "messages/keyword.h"
#include "messages/option.h"
#include "messages/queue.h"

namespace {

// Walks the list for an exact, case-sensitive name and returns stale groups too, which is how
// connectorgroup_create_one finds the object of a group that left the configuration and rebuilds
// it instead of adding a second one. A null name ends the loop at once and gives nullptr.
connectorgroup_t *find_any(const char *name) {
    for (int i = 0; name && i < pbuf_size(groups); i++) {
        auto *g = static_cast<connectorgroup_t *>(pbuf_getat(groups, i));
        if (g && g->name && strcmp(g->name, name) == 0) return g;
    }
    return nullptr;
}

void group_free_void(void *g) {
    connectorgroup_free(static_cast<connectorgroup_t *>(g));
}

// Rejects a connector that is being forced closed or whose thread is in the ERROR or DEAD state;
// every other state passes. This is only the first choice: the fallback pass in
// connectorgroup_get_next_target_locked ignores it.
bool usable_state(connector_t *c) {
    if (connector_getflags(c, CONNECTOR_FLAGS2) & CONNECTOR_FLAG2_FORCED_CLOSE) return false;
    thread_state_t s = connector_getstate(c);
    return s != ZOTTHREADSTATE_ERROR && s != ZOTTHREADSTATE_DEAD;
}

// Appends a copy of the connector's name, not the pointer, to the message's list, creating that
// list on the first call. The caller decides which members belong there and in what order.
void add_preferred(QE *qe, connector_t *c) {
    if (!qe->preferredroute) qe->preferredroute = pbuf_create(2, 2, nullptr);
    // Named for connectorgroup_get_next_target_locked: tests/connectors/group.cpp reads it.
    xlog(XLOG_DEBUG2, "%s: adding `%s' to preferred list of targets\n",
         "connectorgroup_get_next_target_locked", nn(c->name));
    pbuf_append(qe->preferredroute, xstrdup(nn(c->name)));
}

// Carries the test flag into each section's callback and the result back out. rc starts at 0 and
// can only drop to -1, so one bad section marks the whole pass as failed while later sections are
// still built.
struct create_arg_t {
    int test;
    int rc;
};

void create_cb(const char *name, conf_section_t *section, void *arg) {
    auto *a = static_cast<create_arg_t *>(arg);
    if (connectorgroup_create_one(name, section, a->test) != 0) a->rc = -1;
}

// The release function of a list of configuration values: the list calls it with void *.
void group_value_free(void *value) {
    vbuf_destroy(static_cast<vbuf_t *>(value));
}

}  // namespace

extern "C" {

// Created on first use by connectorgroup_create_one or connectorgroup_create_all, with
// group_free_void as the release function of its entries. Groups are added here but not taken out
// on a reconfiguration; they are only marked stale.
pbuf_t *groups = nullptr;

// Euclid's algorithm on absolute values: gcd(12, 8) goes to (8, 4), then (4, 0), and returns 4.
// When one argument is 0 the result is the other one's absolute value.
int gcd(int a, int b) {
    if (a < 0) a = -a;
    if (b < 0) b = -b;
    while (b != 0) {
        int t = a % b;
        a = b;
        b = t;
    }
    return a;
}

// Destroys the lock, so no thread may hold it or wait for it. The group is not taken off `groups`
// here, so this suits the list's own release call or a group that is not on the list.
void connectorgroup_free(connectorgroup_t *group) {
    if (!group) return;
    pbuf_free(group->items);
    mutex_destroy(group->lock);
    zot_free(group->name);
    zot_free(group);
}

// The by-name look-up for routing: a stale group is still in `groups`, but here it counts as
// absent.
connectorgroup_t *connectorgroup_get(const char *name) {
    connectorgroup_t *g = find_any(name);
    return g && !(g->flags & CONNECTORGROUP_FLAG_STALE) ? g : nullptr;
}

// Calls func with the group's lock held, so func must not enter connectorgroup_get_next_target or
// anything else that takes the same lock. The items pointer is null for a new group to which no
// member was added.
void connectorgroup_foreach(void (*func)(const char *name, pbuf_t *items, void *arg), void *arg) {
    if (!func) return;
    for (int i = 0; i < pbuf_size(groups); i++) {
        auto *g = static_cast<connectorgroup_t *>(pbuf_getat(groups, i));
        if (!g || (g->flags & CONNECTORGROUP_FLAG_STALE)) continue;
        mutex_lock(g->lock);
        func(g->name, g->items, arg);
        mutex_unlock(g->lock);
    }
}

// Takes no lock itself; connectorgroup_create_one calls it with the group's lock held. Besides
// appending, it keeps the figures that the weighted scan needs: members of weight 4 and 6 in an LB
// group give max_weight 6, total_weight 10 and gcd 2.
int connectorgroup_add(connectorgroup_t *group, connector_t *connector, int weight) {
    if (!group || !connector) return -1;
    // This also catches a configured weight that is not a number, since atoi turns it into 0. The
    // member is left out and the rest of the group is still built.
    if (weight < 1) {
        xlog(XLOG_INFO, "%s: group `%s' ignores connector %s as weight < 1\n", __func__,
             nn(group->name), nn(connector->name));
        return -1;
    }
    if (weight >= 1000) {
        xlog(XLOG_INFO, "%s: connector `%s' in group `%s' given weight %d, lowered to 999\n",
             __func__, nn(connector->name), nn(group->name), weight);
        weight = 999;
    }
    if (!group->items) group->items = pbuf_create(4, 4, nullptr);
    auto *item = static_cast<connectoritem_t *>(zot_calloc(1, sizeof(connectoritem_t)));
    item->weight = weight;
    item->connector = connector;
    pbuf_append(group->items, item);
    if (weight > group->max_weight) group->max_weight = weight;
    group->total_weight += weight;
    // The first member sets the divisor outright. Folding it into the initial value of 1 would
    // keep the divisor at 1 for good, as gcd(1, w) is 1.
    if (group->type == CONNECTORGROUP_TYPE_LB)
        group->gcd = pbuf_size(group->items) == 1 ? weight : gcd(group->gcd, weight);
    xlog(XLOG_DEBUG, "%s: adding connector `%s' with weight %d to group `%s', total weight %d\n",
         __func__, nn(connector->name), weight, nn(group->name), group->total_weight);
    return 0;
}

// Resets an existing group or makes a new one, then reads the type and the members from the
// section. The lock taken in either branch is held until the end, so a thread choosing a target
// sees the finished group and not a half-filled one.
int connectorgroup_create_one(const char *name, conf_section_t *section, int test) {
    if (!name || !section) return -1;
    if (!groups) groups = pbuf_create(4, 4, group_free_void);
    connectorgroup_t *g = find_any(name);
    if (g) {
        mutex_lock(g->lock);
        // With -1 the next LB scan starts at index 0, which matters because the new member list
        // may be shorter than the old one.
        g->current = -1;
        g->flags = 0;
        g->gcd = 1;
        g->max_weight = g->total_weight = 0;
        g->type = CONNECTORGROUP_TYPE_FAILOVER;
        // The old members go before the new ones are read; connectorgroup_add creates a fresh list
        // when it finds none.
        pbuf_free_ptr(&g->items);
        xlog(XLOG_DEBUG2, "%s: find existing group `%s' at %p\n", __func__, name, (void *)g);
    } else {
        g = static_cast<connectorgroup_t *>(zot_calloc(1, sizeof(connectorgroup_t)));
        g->name = xstrdup(name);
        g->lock = mutex_create();
        g->current = -1;
        g->gcd = 1;
        g->type = CONNECTORGROUP_TYPE_FAILOVER;
        pbuf_append(groups, g);
        mutex_lock(g->lock);
        xlog(XLOG_DEBUG2, "%s: creating new group `%s' at %p\n", __func__, name, (void *)g);
    }

    int rc = 0;
    vbuf_t *text = nullptr;
    // The type has to be settled before the members are added, because connectorgroup_add works
    // out the divisor only for an LB group.
    dynconf3_section_get_string_value(section, CONF_CONNECTORGROUP_TYPE, &text);
    const char *type = vbuf_notnull(text);
    // The comparison is case-sensitive: `lb` counts as unknown, so the group becomes FAILOVER, and
    // in a test pass the section also returns -1.
    if (strcmp(type, "LB") == 0) {
        g->type = CONNECTORGROUP_TYPE_LB;
    } else if (strcmp(type, "FAILOVER") == 0) {
        g->type = CONNECTORGROUP_TYPE_FAILOVER;
    } else {
        xlog(XLOG_DEBUG, "%s: connector group `%s' has unknown type `%s', default to FAILOVER\n",
             __func__, name, type);
        g->type = CONNECTORGROUP_TYPE_FAILOVER;
        if (test) rc = -1;
    }
    vbuf_destroy(text);
    xlog(XLOG_DEBUG2, "%s: group `%s' has type %d\n", __func__, name, (int)g->type);

    pbuf_t *values = pbuf_create(4, 4, group_value_free);
    dynconf3_section_append_pbuf(section, CONF_CONNECTORGROUP_CONNECTOR, CONF_TYPE_STRING, values);
    for (int i = 0; i < pbuf_size(values); i++) {
        std::string entry = vbuf_tostring(static_cast<vbuf_t *>(pbuf_getat(values, i)));
        xlog(XLOG_DEBUG2, "%s: connector entry `%s'\n", __func__, entry.c_str());
        std::string cname = entry;
        int weight = 1;
        // An entry is a name with an optional weight after the first colon: `a:5` gives connector
        // `a` with weight 5, and plain `a` gets weight 1.
        size_t colon = entry.find(':');
        if (colon != std::string::npos) {
            cname = entry.substr(0, colon);
            weight = atoi(entry.c_str() + colon + 1);
        }
        // A missing connector only costs the group that member. It leaves rc alone, so even a test
        // pass does not fail because of it.
        connector_t *c = connector_getbyname(cname.c_str());
        if (!c) {
            xlog(XLOG_WARNING, "%s: group `%s' uses connector `%s' which does not exist\n",
                 __func__, name, cname.c_str());
            continue;
        }
        xlog(XLOG_DEBUG2, "%s: group `%s' uses connector `%s' with weight %d\n", __func__, name,
             cname.c_str(), weight);
        connectorgroup_add(g, c, weight);
    }
    pbuf_free(values);
    /* A group that fails a verify pass stays out of reach by name. */
    g->flags = rc == 0 ? 0 : CONNECTORGROUP_FLAG_STALE;
    mutex_unlock(g->lock);
    return rc;
}

// Marks first and builds second: each section that is rebuilt clears its group's mark, so what is
// still stale afterwards is no longer configured. With a null dc3 every known group stays stale
// and the result is 0. Stale groups are kept in memory, so a pointer that a routing thread already
// holds remains valid.
int connectorgroup_create_all(dynconf3_t *dc3, int test) {
    if (!groups) groups = pbuf_create(4, 4, group_free_void);
    for (int i = 0; i < pbuf_size(groups); i++) {
        auto *g = static_cast<connectorgroup_t *>(pbuf_getat(groups, i));
        if (!g) continue;
        mutex_lock(g->lock);
        g->flags |= CONNECTORGROUP_FLAG_STALE;
        mutex_unlock(g->lock);
    }
    create_arg_t arg = {test, 0};
    if (dc3) dynconf3_foreach_section(dc3, CONF_SECTION_CONNECTORGROUP, create_cb, &arg);
    return arg.rc;
}

// A negative limit means no limit. With a soft limit of 80 and a hard one of 100, a size of 79
// returns 0 at once, 85 returns 0 after the pause, and 100 returns 1. A hard limit of 0 makes the
// connector count as full at any size.
int connector_maxqueuesize_reached(connector_t *connector, time_t *now) {
    if (!connector) return 0;
    int hard = connector->maxqueuesize, soft = connector->maxqueuesize_soft;
    if (hard < 0 && soft < 0) return 0;
    // The time read is handed back through now, so a scan over many members reads the clock once
    // and measures them all against the same second.
    time_t t = now ? *now : 0;
    if (t == 0) {
        t = get_timing_secs(nullptr);
        if (now) *now = t;
    }
    int size = connector_queuesize(connector, t, 1);
    if (hard >= 0 && size >= hard) {
        xlog(XLOG_DEBUG, "%s: %s current queue size %d >= max %d, message can't be routed here\n",
             __func__, nn(connector->name), size, hard);
        return 1;
    }
    // Slows the producer down instead of refusing it. The calling thread sleeps with whatever
    // locks it holds, which during a member scan includes the group's lock.
    if (soft >= 0 && size >= soft) {
        xlog(XLOG_DEBUG, "%s: %s current queue size %d >= soft max %d, pausing\n", __func__,
             nn(connector->name), size, soft);
        usleep(100 * 1000);
    }
    return 0;
}

// Scans the members once for a usable one with room, then tries the fallbacks. There is no early
// return, so every path reaches the unlock at the end; a new exit must release the lock as well.
// FAILOVER takes the first fit in configured order. LB is a weighted round robin: in a new group
// with A of weight 4 and B of weight 2, the divisor is 2 and the choices run A, A, B and then
// repeat.
connector_t *connectorgroup_get_next_target_locked(connectorgroup_t *group, QE *qe, int *err) {
    if (err) *err = 0;
    // Drops what an earlier routing attempt left on the message, so that its preferred list and
    // group name describe this choice only.
    if (qe) {
        pbuf_free(qe->preferredroute);
        qe->preferredroute = nullptr;
        qe_option_delete(qe, QRP_KEY_GROUP);
    }
    int n = pbuf_size(group->items);
    bool lb = group->type == CONNECTORGROUP_TYPE_LB;
    // LB goes on after the member last looked at, while FAILOVER begins at the top each time so
    // that the configured order is the priority. A start past the end wraps: with three members
    // and current at 2, start is 3 and becomes 0.
    int start = lb ? group->current + 1 : 0;
    if (start < 0 || start >= n) start = 0;
    time_t now = 0;
    int chosen = -1, last = group->current;
    /* Members not passed over by weight or removal, in scan order: the last resort. */
    std::vector<int> fallbacks;
    for (int k = 0; k < n && chosen < 0; k++) {
        int i = (start + k) % n;
        last = i;
        auto *item = static_cast<connectoritem_t *>(pbuf_getat(group->items, i));
        if (!item || !item->connector) continue;
        if (lb) {
            // Each pass over index 0 lowers the threshold by the divisor and, at 0 or below,
            // resets it to the largest weight. For weights 4 and 2 the threshold goes 4, 2, 4, 2,
            // so the lighter member takes part only in the rounds at 2.
            if (i == 0) {
                group->current_weight -= group->gcd;
                if (group->current_weight <= 0) group->current_weight = group->max_weight;
            }
            if (item->weight < group->current_weight) continue;
        }
        connector_t *c = item->connector;
        if (connector_getflags(c, CONNECTOR_FLAGS2) & CONNECTOR_FLAG2_REMOVED) continue;
        fallbacks.push_back(i);
        if (!usable_state(c)) continue;
        if (connector_maxqueuesize_reached(c, &now)) {
            if (err) *err = 17;
            continue;
        }
        chosen = i;
    }
    // The position is kept even when nothing was chosen, so the next call moves on instead of
    // repeating the same scan.
    if (lb) group->current = last;
    if (chosen < 0) {
        // Only members that were in a bad state or full got this far unchosen. The queue is
        // measured again, so one that drained since the first pass can be taken now.
        for (int i : fallbacks) {
            auto *item = static_cast<connectoritem_t *>(pbuf_getat(group->items, i));
            /* Whatever its state, but never one whose queue is full. */
            if (connector_maxqueuesize_reached(item->connector, &now)) {
                if (err) *err = 17;
                continue;
            }
            xlog(XLOG_DEBUG2, "%s: no perfect fit, will use `%s' as fallback\n", __func__,
                 nn(item->connector->name));
            chosen = i;
            break;
        }
    }
    connector_t *target = nullptr;
    if (chosen >= 0) {
        target = static_cast<connectoritem_t *>(pbuf_getat(group->items, chosen))->connector;
        // In a FAILOVER group the members ahead of the chosen one are noted on the message: if A
        // is dead and B is chosen, the list holds A. LB has no such order of preference, so
        // nothing is noted.
        if (qe && !lb)
            for (int i = 0; i < chosen; i++)
                add_preferred(
                    qe, static_cast<connectoritem_t *>(pbuf_getat(group->items, i))->connector);
        if (qe) qe_option_replace(qe, QRP_KEY_GROUP, nn(group->name));
        // Clears the 17 that a full member may have set on the way, since a target was found after
        // all.
        if (err) *err = 0;
        xlog_group(nn(group->name), "Routing message %s to %s\n", qe ? qe_id_s(qe) : "",
                   nn(target->name));
    } else {
        xlog_group(nn(group->name), "Found no valid route for message %s\n", qe ? qe_id_s(qe) : "");
    }
    mutex_unlock(group->lock);
    return target;
}

// Only takes the lock; the locked variant releases it, so there must be no unlock here.
connector_t *connectorgroup_get_next_target(connectorgroup_t *group, QE *qe, int *err) {
    if (!group) {
        if (err) *err = 0;
        return nullptr;
    }
    mutex_lock(group->lock);
    return connectorgroup_get_next_target_locked(group, qe, err);
}

// A connector wins over a group of the same name. The message's old routing marks are cleared here
// as well, because a direct hit never reaches the group code that would clear them.
connector_t *connector_get_routing_target(connectorchild_t *, QE *qe, const char *name, int *err) {
    if (err) *err = 0;
    if (qe) {
        pbuf_free(qe->preferredroute);
        qe->preferredroute = nullptr;
        qe_option_delete(qe, QRP_KEY_GROUP);
    }
    if (!name || !*name) return nullptr;
    // A connector named directly is returned as it is, with no test of its state or queue limit in
    // this function.
    if (connector_t *c = connector_getbyname(name)) {
        if (xlog_wanted(XLOG_DEBUG2))
            xlog(XLOG_DEBUG2, "%s: found connector `%s'\n", __func__, name);
        return c;
    }
    connectorgroup_t *g = connectorgroup_get(name);
    if (!g) return nullptr;
    if (xlog_wanted(XLOG_DEBUG2))
        xlog(XLOG_DEBUG2, "%s: found group `%s' at %p\n", __func__, name, (void *)g);
    return connectorgroup_get_next_target(g, qe, err);
}

// Writes a flat run of options in which each INSTANCE opens a new member. The number is the index
// in the list, so a null entry leaves a gap in the numbering.
int qrp_gengroupinfo_one(qrp_oh_t *oh, connectorgroup_t *group) {
    if (!oh || !group) return 0;
    mutex_lock(group->lock);
    qrp_option_add(oh, QRP_KEY_NAME, nn(group->name));
    qrp_option_addint(oh, QRP_KEY_TYPE, (int32_t)group->type);
    for (int i = 0; i < pbuf_size(group->items); i++) {
        auto *item = static_cast<connectoritem_t *>(pbuf_getat(group->items, i));
        if (!item) continue;
        qrp_option_addint(oh, QRP_KEY_INSTANCE, i);
        qrp_option_add(oh, QRP_KEY_CONNECTORNAME, item->connector ? nn(item->connector->name) : "");
        qrp_option_addint(oh, QRP_KEY_PRIORITY, item->weight);
    }
    mutex_unlock(group->lock);
    return 0;
}

// Each group is locked by itself, so the reply is consistent within a group but is not one
// snapshot of all groups.
int qrp_gengroupinfo(qrp_oh_t *oh) {
    for (int i = 0; i < pbuf_size(groups); i++)
        qrp_gengroupinfo_one(oh, static_cast<connectorgroup_t *>(pbuf_getat(groups, i)));
    return 0;
}

}  // extern "C"
