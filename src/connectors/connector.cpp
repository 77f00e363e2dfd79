// Connectors, their instances and thread snapshots: creation and release, the name index,
// one-access accessors of states and flags, session and address counts, instances in use
// and wake-ups.
// It owns the list of connectors and their index by name (see connector.h on reading them
// without a lock), and each connector's locks, instances and sessions. The locks are those
// that connector_t and connectorchild_t list in connector-types.h: here a connector's childlock
// guards its instances, registerlock the sessions in use and sessions_lock the sessions by
// user; its flag words change under flaglock and an instance's states and flags under its
// threadlock, each change an atomic store, so that the accessors read them without a lock.
// Failures are results (NULL for a lookup that finds nothing, -1 for a connect that could
// not be made), with debug lines in the connector's log.
#include "connectors/connector.h"
#include "connectors/connector-logline.h"

#include <string.h>
#include <strings.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "connectors/connector-address.h"
#include "connectors/connector-pacing.h"
#include "connectors/connector-parse.h"
#include "connectors/connector-session.h"
#include "connectors/connectorqueue.h"
#include "connectors/connectorstate.h"
#include "connectors/csm.h"
#include "connectors/merge.h"
#include "connectors/proxy.h"
#include "foundation/io.h"
#include "foundation/log.h"
#include "foundation/logfile.h"
#include "foundation/memory.h"
#include "foundation/pbuf.h"
#include "foundation/tree.h"
#include "messages/keyword.h"
#include "messages/option.h"
#include "messages/queue.h"
#include "messages/udh.h"
#include "services/access.h"
#include "services/plugin.h"
#include "smsc/smpp.h"

#define CCLOG(cc, level, ...) CLOG(cc, level, __VA_ARGS__)

namespace {

mutex_t *refcounter_lock = nullptr;

// Log lines can name an instance through this even when it is NULL or has no name yet; both cases
// give the fixed text "(<unknown>,-1)".
const char *cc_nameno(connectorchild_t *cc) {
    return cc && cc->nameno ? cc->nameno : "(<unknown>,-1)";
}

// Initialises the caller's buffer as a lookup key holding text. The caller releases its storage
// with vbuf_freeptr once the tree call is done, as the lookups and inserts below do.
void key_of(vbuf_t *key, const char *text) {
    vbuf_init0(key);
    vbuf_append(key, text);
}

void sessions_value_free(void *p) {
    kuvuser_sessions_free(p);
}

// Release function of the trees of addresses that kuvuser_ips_lookup_or_create makes: the tree
// owns each entry, and the entry owns its copy of the address text.
void ips_value_free(void *p) {
    auto *ips = static_cast<kuvuser_ips_t *>(p);
    if (!ips) return;
    zot_free(ips->ip);
    zot_free(ips);
}

// Release function of a connector's deathrow list, which makes that list the owner of its
// instances. The children list is created with PBUF_NOFREE and owns nothing, so an instance put on
// deathrow is destroyed once, when deathrow is freed.
void child_free(void *p) {
    connectorchild_destroy(static_cast<connectorchild_t *>(p));
}

// Builds the display name used in log lines, for example "(smsc1,3)" for instance 3 of a connector
// named smsc1. It is built once, at creation, so the log does not have to format it again for
// every line.
void set_nameno(connectorchild_t *cc) {
    const char *name = cc->connector && cc->connector->name ? cc->connector->name : "<unknown>";
    int n = snprintf(cc->namenobuf, sizeof cc->namenobuf, "(%s,%d)", name, cc->instance);
    // snprintf returns the length the whole text needs, without its terminating zero. A value
    // equal to the buffer size therefore already means a cut text, and the test has to be a strict
    // "less than".
    if (n >= 0 && n < (int)sizeof cc->namenobuf) {
        cc->nameno = cc->namenobuf;
        return;
    }
    // A long connector name: the display name moves to the heap.
    std::string s = std::string("(") + name + "," + std::to_string(cc->instance) + ")";
    // This copy belongs to the instance. connectorchild_destroy compares nameno with namenobuf to
    // tell whether there is a heap copy to free.
    cc->nameno = xstrdup(s.c_str());
}

// Tells connectorchild_destroy whether anything is left to hand back. The three lists are counted
// one after the other, each under its own lock, so the sum is exact only when no other thread
// still adds to them; a missing list counts as 0.
bool holds_operations(connectorchild_t *cc) {
    int n = 0;
    for (auto [list, lock] : {std::pair{cc->opssent, cc->opssent_lock},
                              std::pair{cc->pending_messages, cc->pending_messages_lock},
                              std::pair{cc->pending_replies, cc->pending_replies_lock}}) {
        mutex_guard_t g(lock);
        n += list ? pbuf_size(list) : 0;
    }
    return n > 0;
}

// The state words change under threadlock, each change one atomic store, so that a reader
// of one of them alone needs no lock; a reader of several together still takes threadlock.
// Under userlock, after each change of cc->username.
void username_changed(connectorchild_t *cc) {
    // The plain read of the old value is enough because userlock keeps changes apart. The release
    // store pairs with the acquire load in ct_update2, which copies the name again only when this
    // count differs from the one it saw last.
    __atomic_store_n(&cc->username_gen, cc->username_gen + 1, __ATOMIC_RELEASE);
}

thread_state_t state_of(connectorchild_t *cc) {
    return __atomic_load_n(&cc->threadstate, __ATOMIC_ACQUIRE);
}

}  // namespace

extern "C" {

// Created with PBUF_NOFREE, as the name index is: neither owns the connectors, so freeing the list
// or the tree leaves the connector objects themselves alone.
pbuf_t *connectors = nullptr;
tree_t *connector_tree = nullptr;

// May be called repeatedly: each object is made only if it is missing. connector_add calls it too,
// so a connector can be added before any explicit start-up. The checks take no lock, so the first
// call must not race with another.
void connector_init(void) {
    if (!refcounter_lock) refcounter_lock = mutex_create();
    if (!connectors) connectors = pbuf_create(16, 16, PBUF_NOFREE);
    if (!connector_tree) connector_tree = tree_create(PBUF_NOFREE);
}

/* ---- creation and release ---- */

connector_t *connector_create(const char *name) {
    auto *c = static_cast<connector_t *>(zot_calloc(1, sizeof(connector_t)));
    c->conntype = CONNECTOR_CONNTYPE_TCP;
    c->loglevel = cc_loglevel;
    c->dlr_loglevel = dlr_loglevel;
    c->name = xstrdup(name ? name : "");
    c->lock = mutex_create();
    // Thread start would otherwise create it; an instance made before that (tests, tools)
    // needs it too, and making it here costs nothing.
    c->childlock = mutex_create();
    c->flaglock = mutex_create();
    c->queuelock = mutex_create();
    c->queuesizelock = mutex_create();
    c->registerlock = mutex_create();
    c->reroutelock = mutex_create();
    c->mergelock = mutex_create();
    c->merge_in_lock = mutex_create();
    c->retry_offset_lock = mutex_create();
    c->expire_at_lock = mutex_create();
    c->sessions_lock = mutex_create();
    c->log_lock = mutex_create();
    // The connector's own throughput counter (kuvstat's AVG columns); its instances have theirs.
    c->qstats = qstats_create();
    // The release function given to each tree decides ownership: merge parts and sessions are
    // freed with their tree, whereas the queues are only referred to.
    c->parts = tree_create(qe_mergeinfo_release);
    c->queues = tree_create(PBUF_NOFREE);
    c->merge_in_entries = pbuf_create(8, 8, PBUF_NOFREE);
    c->sessions = tree_create(sessions_value_free);
    c->rotate_params = static_cast<rotate_params_t *>(zot_calloc(1, sizeof(rotate_params_t)));
    c->oh_default = qrp_options_alloc(4);
    c->oh_forced = qrp_options_alloc(4);
    c->fd.nfd = 0;
    c->fd.fds = nullptr;
    c->children = pbuf_create(4, 8, PBUF_NOFREE);
    c->deathrow = pbuf_create(4, 8, child_free);

    // Unset message settings until a section configures them.
    c->default_vp = c->force_vp = CONNECTOR_UNSET;
    c->max_vp = -1;
    // Here -1 means "not configured". Zero could not serve for that, since it is a value a section
    // may set.
    c->default_dlr_in = c->default_dlr_out = c->force_dlr_in = c->force_dlr_out = -1;
    for (auto &a : c->addressinfo)
        for (auto &b : a)
            for (auto &t : b) {
                t.ton = -1;
                t.npi = -1;
                t.address = nullptr;
            }
    const int tonnpi[6] = {3, 0, 5, 0, -1, -1};
    memcpy(c->tonnpi_values, tonnpi, sizeof tonnpi);
    c->default_charcode_text_in = c->default_charcode_text_out = CONNECTOR_UNSET;
    c->force_charcode = CONNECTOR_UNSET;
    c->force_dcs = c->force_dcs_text = -1;
    c->dcs_for_ia5 = 1;
    c->dcs_for_latin1 = 3;

    // Instance -1 stands for the connector itself, mainly so that its log lines have an instance
    // to go through. It is not put in children, so walks of the instances and connector_getstate
    // do not see it. It comes last because creating it reads fields of the connector, such as its
    // name.
    c->dummychild = connectorchild_create(c, -1);
    xlog_cb2(connectorchild_logcheck, c->dummychild, c->name, XLOG_FAC_CONNECTOR | XLOG_DEBUG2,
             "%s: %s queue at %p\n", __func__, c->name, (void *)c->queues);
    return c;
}

// Puts the connector in the list and in the index under its name. Lookups by name go through the
// index and walks go through the list, so a connector has to be in both. The name must not change
// afterwards, or the index would still hold the old key.
void connector_add(connector_t *connector) {
    if (!connector) return;
    connector_init();
    pbuf_append(connectors, connector);
    vbuf_t key;
    key_of(&key, connector->name);
    tree_setvalue(connector_tree, &key, connector);
    vbuf_freeptr(&key);
}

static void typed_address_clear(typed_address_t *t) {
    t->ton = -1;
    t->npi = -1;
    vbuf_destroy_ptr(&t->address);
}

// Serves two uses. With everything 0 it resets the settings so that a configuration can be read
// again, and leaves the name, locks, queues and instances alone. With everything set it is the
// first stage of connector_free and also lets those go, except for what the later stages there
// still need.
void connector_clear(connector_t *connector, int everything) {
    if (!connector) return;
    CCLOG(connector->dummychild, XLOG_DEBUG, "%s: %s enter\n", __func__, connector->name);
    zot_free(connector->dlr_failover);
    connector->dlr_failover = nullptr;
    zot_free(connector->xauth);
    connector->xauth = nullptr;
    zot_free(connector->route);
    connector->route = nullptr;
    zot_free(connector->default_protocolid);
    connector->default_protocolid = nullptr;
    zot_free(connector->force_protocolid);
    connector->force_protocolid = nullptr;
    zot_free(connector->quotedreply_separator);
    connector->quotedreply_separator = nullptr;
    for (auto &a : connector->addressinfo)
        for (auto &b : a)
            for (auto &t : b) typed_address_clear(&t);
    // Only the contents go, so that a refresh can fill the same option sets again. The sets
    // themselves are released in connector_free.
    if (connector->oh_default) qrp_oh_clear(connector->oh_default);
    if (connector->oh_forced) qrp_oh_clear(connector->oh_forced);
    connector->dcs_for_ia5 = 1;
    connector->dcs_for_latin1 = 3;
    connector->force_charcode = CONNECTOR_UNSET;
    // A refresh does not set the protocol up again, so the SMPP status map gets its
    // built-in rows back here before the UCP_TO_SMPP_MAP file is read on top.
    smpp_cleanup_connector(connector);
    if (!everything && connector->protocol == PROTOCOL_SMPP) populate_ucp_to_smpp_map(connector);
    connector_clear_settings(connector, everything);
    connector_clear_adaptation(connector, everything);
    if (!everything) return;
    if (connector->dummychild) {
        connectorinfo_free(connector->dummychild->info);
        // Cleared because connector_free destroys the dummy instance later, and
        // connectorchild_destroy frees its info as well; a pointer left here would be freed twice.
        connector->dummychild->info = nullptr;
    }
    access_connector_free(connector);
    zot_free(connector->name);
    connector->name = nullptr;
    qstats_free(connector->qstats);
    connector->qstats = nullptr;
    // childlock and sessions_lock are left out on purpose. connector_free still needs the second
    // in connector_sessions_free, and it destroys childlock itself after the dummy instance and
    // the children list are gone.
    mutex_t **locks[] = {
        &connector->lock,           &connector->flaglock,      &connector->queuelock,
        &connector->queuesizelock,  &connector->registerlock,  &connector->reroutelock,
        &connector->mergelock,      &connector->merge_in_lock, &connector->retry_offset_lock,
        &connector->expire_at_lock, &connector->log_lock};
    for (mutex_t **l : locks) {
        mutex_destroy(*l);
        *l = nullptr;
    }
    tree_free_ptr(&connector->queues);
    pbuf_free_ptr(&connector->urlhandlers);
    pbuf_free_ptr(&connector->merge_in_entries);
}

// Releases a connector in stages that depend on each other: ended instances, settings and locks,
// sessions, dummy instance, and the object last. The children list does not own its items, so
// instances still in it are not destroyed here; they have to be on deathrow before the call.
void connector_free(connector_t *connector) {
    if (!connector) return;
    // Ended instances go first, while the queue they may hand entries back to still exists.
    pbuf_free_ptr(&connector->deathrow);
    connector_clear(connector, 1);
    protodriver_free(connector->protodriver);
    connector->protodriver = nullptr;
    connector_sessions_free(connector);
    zot_free(connector->rotate_params);
    connector->rotate_params = nullptr;
    qrp_options_free(connector->oh_default);
    qrp_options_free(connector->oh_forced);
    connector->oh_default = connector->oh_forced = nullptr;
    tree_free_ptr(&connector->parts);
    fdinfo_clear(&connector->fd);  // the listening sockets of an incoming connector
    cc_stage_clear(connector);
    connectorchild_destroy(connector->dummychild);
    connector->dummychild = nullptr;
    pbuf_free_ptr(&connector->children);
    mutex_destroy(connector->childlock);
    zot_free(connector);
}

// Ends the instances of all connectors and drops the name index. It does not free the connector
// objects or the list that holds them. It works in two passes, so that every childlock exists
// until the last instance of the last connector has ended.
void connectors_clear(void) {
    if (connectors) {
        for (int i = 0; i < pbuf_size(connectors); i++) {
            auto *c = static_cast<connector_t *>(pbuf_getat(connectors, i));
            if (!c) continue;
            pbuf_t *ending = nullptr;
            {
                mutex_guard_t g(c->childlock);
                for (int j = 0; c->children && j < pbuf_size(c->children); j++) {
                    void *cc = pbuf_getat(c->children, j);
                    // Moving the pointer hands the instance over to a list that frees its items.
                    // The children list is dropped right after, without freeing them, so no
                    // instance has two owners.
                    if (cc) pbuf_append(c->deathrow, cc);
                }
                CCLOG(c->dummychild, XLOG_DEBUG2,
                      "%s: %s at %p with children at %p and %d on deathrow at %p\n", __func__,
                      c->name, (void *)c, (void *)c->children, pbuf_size(c->deathrow),
                      (void *)c->deathrow);
                pbuf_free_ptr(&c->children);
                ending = c->deathrow;
                // Taken off the connector while the lock is held, so that this function alone owns
                // the list when it frees it below without the lock.
                c->deathrow = nullptr;
            }
            // Outside childlock: an instance that still holds entries requeues them, and the
            // queue wakes the connector's instances under that lock.
            pbuf_free(ending);
            connectorchild_destroy(c->dummychild);
            c->dummychild = nullptr;
            list_destroy(c->unrouted);
            c->unrouted = nullptr;
            tree_free_ptr(&c->parts);
            fdinfo_clear(&c->fd);
            cc_stage_clear(c);
            if (c->oh_default) qrp_oh_clear(c->oh_default);
            if (c->oh_forced) qrp_oh_clear(c->oh_forced);
        }
        for (int i = 0; i < pbuf_size(connectors); i++) {
            auto *c = static_cast<connector_t *>(pbuf_getat(connectors, i));
            if (!c) continue;
            mutex_destroy(c->childlock);
            // Only now, in a second pass. An entry requeued while one connector's instances ended
            // may have woken instances through a childlock, so no childlock is destroyed until all
            // that is over.
            c->childlock = nullptr;
        }
    }
    tree_free_ptr(&connector_tree);
    mutex_destroy(refcounter_lock);
    refcounter_lock = nullptr;
}

// Builds an instance with its connection, operation lists and locks, in state NULL and not listed
// anywhere. connector may be NULL, which leaves out the settings taken from it.
// connector_createchild gives the instance its place and its info; the dummy instance comes
// straight from here and starts without info.
connectorchild_t *connectorchild_create(connector_t *connector, int instance) {
    auto *cc = static_cast<connectorchild_t *>(zot_calloc(1, sizeof(connectorchild_t)));
    cc->connector = connector;
    cc->instance = instance;
    cc->FD = fd_create();
    cc->opssent = pbuf_create(10, 10, PBUF_NOFREE);
    cc->pending_messages = pbuf_create(10, 10, PBUF_NOFREE);
    cc->pending_replies = pbuf_create(10, 10, PBUF_NOFREE);
    cc->opssent_lock = mutex_create();
    cc->pending_messages_lock = mutex_create();
    cc->pending_replies_lock = mutex_create();
    cc->queuelock = mutex_create();
    cc->readerlock = mutex_create();
    cc->refreshlock = mutex_create();
    cc->threadlock = mutex_create();
    cc->trnlock = mutex_create();
    cc->userlock = mutex_create();
    cc->qstats = qstats_create();
    cc->cond = zotcond_create();
    cc->bindtype = -1;
    cc->lastlevel = -1;
    set_nameno(cc);
    if (connector) {
        {
            mutex_guard_t g(cc->trnlock);
            cc->trn = connector->first_trn;
        }
        cc->proxyinfo =
            proxyinfo_create(connector->proxy_flags & (PROXYCONFIG_RAW | PROXYCONFIG_MULTI));
        // Both limits must be positive for a filter to exist. Otherwise error_limit stays NULL
        // from the zeroed allocation.
        if (connector->error_limit_interval > 0 && connector->error_limit_maxcount > 0) {
            cc->error_limit = error_filter_create(connector->error_limit_interval,
                                                  connector->error_limit_maxcount);
            CCLOG(cc, XLOG_DEBUG2, "%s: %s error limit interval %d maxcount %d\n", __func__,
                  cc->nameno, connector->error_limit_interval, connector->error_limit_maxcount);
        }
    }
    // No reader runs yet, hence DEAD. The writer's state NULL is told apart from IDLE so that
    // cc_setstate2 can recognise the first change to IDLE and not report it as an event.
    cc->readerthreadstate = ZOTTHREADSTATE_DEAD;
    cc->threadstate = ZOTTHREADSTATE_NULL;
    return cc;
}

// Takes the first free slot, or a new one at the end, and uses its index as the instance number.
// With slots 0 and 2 taken and 1 empty, the new instance is 1 and current_instances stays 3; with
// 0 to 2 all taken it becomes 3, and current_instances becomes 4.
connectorchild_t *connector_createchild(connector_t *connector) {
    if (!connector) return nullptr;
    connectorchild_t *cc;
    {
        mutex_guard_t g(connector->childlock);
        if (!connector->children) connector->children = pbuf_create(4, 8, PBUF_NOFREE);
        int n = pbuf_size(connector->children);
        int slot = 0;
        while (slot < n && pbuf_getat(connector->children, slot)) slot++;
        CCLOG(connector->dummychild, XLOG_DEBUG2, "%s: %s Creating child %d\n", __func__,
              connector->name, slot);
        cc = connectorchild_create(connector, slot);
        // No notify function is passed: childlock is held here, and a new instance becoming idle
        // is not a change to report.
        cc_setstate2(cc, ZOTTHREADSTATE_IDLE, nullptr);
        if (slot < n)
            pbuf_putat(connector->children, slot, cc);
        else
            pbuf_append(connector->children, cc);
        // Counted in the same hold (a reused slot is already): a walk of the instances up to
        // current_instances finds every listed one.
        if (cc->instance + 1 > connector->current_instances)
            connector->current_instances = cc->instance + 1;
    }
    // Made after the lock is released, so a walk of the instances can meet this one before it has
    // its info. connectorinfo_logcheck copes with that: it answers a missing info with "log it".
    cc->info = connectorinfo_create(cc);
    cc_clear_error(cc);
    return cc;
}

// Ends an instance for good. The order matters: its thread is joined first, remaining operations
// are handed back while the lists, locks and connection still exist, the protocol driver then
// releases its own data, and only after that do locks and lists go. The caller must have taken the
// instance out of every list that others walk.
void connectorchild_destroy(connectorchild_t *cc) {
    if (!cc) return;
    // Its thread has ended or is ending (death row, a stop): nothing is freed under it.
    if (cc->threadentry) zotthread_join(cc->threadentry);
    cc->threadentry = nullptr;
    // An instance that ends still holding operations (its session was never handed back)
    // hands them back now, as a closed session does: the entries of written requests are
    // retried, those waiting to be written requeued, and every record is freed.
    if (holds_operations(cc)) connector_ccops_flush(cc);
    fd_free(cc->FD);
    cc->FD = nullptr;
    // The driver's release function gets the whole instance, so it runs while the locks and the
    // connector pointer are still in place.
    if (cc->connector && cc->connector->func_trninfo_free) cc->connector->func_trninfo_free(cc);
    http_plugin_info_free(cc);
    // Nothing runs on the instance any more; the names are let go under their lock all the
    // same, as every other use has them.
    {
        mutex_guard_t g(cc->userlock);
        zot_free(cc->systemid);
        cc->systemid = nullptr;
        zot_free(cc->username);
        cc->username = nullptr;
    }
    mutex_t **locks[] = {
        &cc->opssent_lock, &cc->pending_messages_lock, &cc->pending_replies_lock, &cc->queuelock,
        &cc->readerlock,   &cc->refreshlock,           &cc->threadlock,           &cc->trnlock,
        &cc->userlock};
    for (mutex_t **l : locks) {
        mutex_destroy(*l);
        *l = nullptr;
    }
    pbuf_free_ptr(&cc->pending_messages);
    pbuf_free_ptr(&cc->pending_replies);
    pbuf_free_ptr(&cc->opssent);
    connectorinfo_free(cc->info);
    error_filter_free(cc->error_limit);
    qstats_free(cc->qstats);
    csm_free(cc->csm);
    cc->csm = nullptr;
    proxyinfo_free(cc->proxyinfo);
    cc->proxyinfo = nullptr;
    zotcond_free(cc->cond);
    if (cc->nameno != cc->namenobuf) zot_free(cc->nameno);
    zot_free(cc->remoteip);
    zot_free(cc->remoteport);
    vbuf_freeptr(&cc->inaddr.name);
    vbuf_freeptr(&cc->remoteaddr.name);
    zot_free(cc);
}

// A snapshot of an instance for one thread, which can then read states and flags without locks.
// Only the clock is filled in here; states and counts stay zero until ct_update is called, as
// connector_connect does next.
connectorthread_t *connectorthread_create(connectorchild_t *cc, int flags) {
    auto *ct = static_cast<connectorthread_t *>(zot_calloc(1, sizeof(connectorthread_t)));
    ct->cc = cc;
    ct->flags = flags;
    ct_update2(ct, 0);
    return ct;
}

void connectorthread_free(connectorthread_t *ct) {
    if (!ct) return;
    vbuf_destroy(ct->username);
    // Protocol data is released through the function stored beside it, since its layout is known
    // only to the code that set it. Without such a function it is left alone.
    if (ct->protoinfo_free && ct->protoinfo) ct->protoinfo_free(ct->protoinfo);
    zot_free(ct);
}

void connectorthread_free_ptr(connectorthread_t **ct) {
    if (!ct) return;
    connectorthread_free(*ct);
    *ct = nullptr;
}

int connector_connect(connectorchild_t *cc) {
    if (!cc || !cc->connector) return -1;
    // The caller is not the instance's own thread: a snapshot of its own, taken now, lets
    // the driver's login see the instance as it is.
    connectorthread_t *ct = connectorthread_create(cc, 0);
    ct_update(ct);
    int rc = connector_connect_ct(ct);
    connectorthread_free(ct);
    return rc;
}

udh_t *connector_createudh(connector_t *) {
    return udh_create(0);
}

void protodriver_free(protodriver_t *driver) {
    zot_free(driver);
}

// Copies what identifies an instance: its number, log level and name, and the user name and
// password from the connector's default options. All texts are copies owned by the info, so it
// stays valid when the settings are cleared. It does not follow later changes of the connector.
connectorinfo_t *connectorinfo_create(connectorchild_t *cc) {
    auto *info = static_cast<connectorinfo_t *>(zot_calloc(1, sizeof(connectorinfo_t)));
    if (!cc) return info;
    info->instance = cc->instance;
    connector_t *c = cc->connector;
    if (!c) return info;
    info->loglevel = c->loglevel;
    info->name = xstrdup(c->name ? c->name : "");
    const char *u = c->oh_default ? qrp_oh_get(c->oh_default, QRP_KEY_USERNAME) : nullptr;
    const char *p = c->oh_default ? qrp_oh_get(c->oh_default, QRP_KEY_PASSWORD) : nullptr;
    info->username = u ? xstrdup(u) : nullptr;
    info->password = p ? xstrdup(p) : nullptr;
    return info;
}

void connectorinfo_free(connectorinfo_t *info) {
    if (!info) return;
    zot_free(info->name);
    zot_free(info->username);
    zot_free(info->password);
    zot_free(info);
}

int connectorinfo_logcheck(void *obj, int flags) {
    auto *info = static_cast<connectorinfo_t *>(obj);
    return !info || info->loglevel >= XLOG_LEVEL(flags);
}

/* ---- lookup ---- */

connector_t *connector_getbyname2(const char *name, int find_gone) {
    if (!name || !connector_tree) return nullptr;
    size_t len = strlen(name);
    while (len > 0 && (name[len - 1] == ' ' || name[len - 1] == '\t')) len--;
    if (len == 0) return nullptr;
    vbuf_t key;
    vbuf_init0(&key);
    vbuf_append2(&key, name, (int)len);
    auto *c = static_cast<connector_t *>(tree_getvalue(connector_tree, &key));
    vbuf_freeptr(&key);
    if (c && !find_gone && (connector_getflags(c, CONNECTOR_FLAGS2) & CONNECTOR_FLAG2_REMOVED))
        return nullptr;
    return c;
}

connector_t *connector_getbyname(const char *name) {
    return connector_getbyname2(name, 0);
}

const char *connector_name(connector_t *connector) {
    return connector ? connector->name : nullptr;
}

// Comparison function for qsort over an array of connector pointers, hence the extra level of
// indirection. A NULL connector or one without a name sorts as an empty text, before all named
// ones.
int connector_order_by_name(const void *a, const void *b) {
    auto *ca = *static_cast<connector_t *const *>(a);
    auto *cb = *static_cast<connector_t *const *>(b);
    return strcmp(ca && ca->name ? ca->name : "", cb && cb->name ? cb->name : "");
}

connectorchild_t *connector_getdummychild(connector_t *connector) {
    return connector ? connector->dummychild : nullptr;
}

connectorinfo_t *connectorchild_getinfo(connectorchild_t *cc) {
    return cc ? cc->info : nullptr;
}

// Works as a plain index because connector_createchild makes the instance number equal to the
// slot. NULL is the answer for a negative number, one past the end, or a slot that is empty. The
// lock covers only the lookup, not the later use of the instance.
connectorchild_t *connector_getchild(connector_t *connector, int instance) {
    if (!connector || instance < 0) return nullptr;
    mutex_guard_t g(connector->childlock);
    if (!connector->children || instance >= pbuf_size(connector->children)) return nullptr;
    return static_cast<connectorchild_t *>(pbuf_getat(connector->children, instance));
}

// Returns a copy of the list without its empty slots, so that callers can work through the
// instances without holding childlock. The caller frees the list with pbuf_free, which leaves the
// instances alone. A NULL connector gives an empty list rather than NULL, so a loop over it needs
// no check.
pbuf_t *connector_get_children(connector_t *connector) {
    pbuf_t *list = pbuf_create(4, 8, PBUF_NOFREE);
    if (!connector) return list;
    mutex_guard_t g(connector->childlock);
    for (int i = 0; connector->children && i < pbuf_size(connector->children); i++) {
        void *cc = pbuf_getat(connector->children, i);
        if (cc) pbuf_append(list, cc);
    }
    return list;
}

// Calls func for the slots of all connectors not marked as removed. It runs with that connector's
// childlock held, so func must not need that lock itself, and it gets NULL for an empty slot.
// Functions such as cc_signalone therefore test for NULL first.
void connector_foreach(void (*func)(connectorchild_t *cc, void *arg), void *arg) {
    if (!func || !connectors) return;
    for (int i = 0; i < pbuf_size(connectors); i++) {
        auto *c = static_cast<connector_t *>(pbuf_getat(connectors, i));
        if (!c || (connector_getflags(c, CONNECTOR_FLAGS2) & CONNECTOR_FLAG2_REMOVED)) continue;
        mutex_guard_t g(c->childlock);
        for (int j = 0; c->children && j < pbuf_size(c->children); j++)
            func(static_cast<connectorchild_t *>(pbuf_getat(c->children, j)), arg);
    }
}

// Collects the connectors first and calls func afterwards, so sorting by name reorders a private
// list and leaves the shared one as it was. No lock of a connector is held during the calls, so
// func may take them.
void connector_foreach_live(void (*func)(connector_t *c, void *arg), void *arg, int by_name) {
    if (!func) return;
    std::vector<connector_t *> list;
    for (int i = 0; connectors && i < pbuf_size(connectors); i++) {
        auto *c = static_cast<connector_t *>(pbuf_getat(connectors, i));
        if (c && !(connector_getflags(c, CONNECTOR_FLAGS2) & CONNECTOR_FLAG2_REMOVED))
            list.push_back(c);
    }
    if (by_name && !list.empty())
        qsort(list.data(), list.size(), sizeof list[0], connector_order_by_name);
    for (connector_t *c : list) func(c, arg);
}

// Shows the instances that are not idle, each as a small record. The children are copied first so
// that func runs without childlock; by default they come in slot order, and by_instance sorts them
// by number.
void connector_foreach_shown_instance(connector_t *c, int by_instance,
                                      void (*func)(const connector_shown_instance_t *in, void *arg),
                                      void *arg) {
    if (!c || !func) return;
    pbuf_t *children = connector_get_children(c);
    std::vector<connectorchild_t *> kids;
    for (int i = 0; i < pbuf_size(children); i++)
        kids.push_back(static_cast<connectorchild_t *>(pbuf_getat(children, i)));
    pbuf_free(children);
    if (by_instance)
        std::sort(kids.begin(), kids.end(), [](connectorchild_t *a, connectorchild_t *b) {
            return a->instance < b->instance;
        });
    for (connectorchild_t *cc : kids) {
        connector_shown_instance_t in{cc, cc_getstate(cc), 0, "", ""};
        if (in.state == ZOTTHREADSTATE_IDLE) continue;
        in.bindtype = cc_getbindtype(cc);
        std::string remoteip, user;
        {
            // Address and user name can be replaced by another thread, so they are copied under
            // userlock. The record points into these local copies, which last only until func
            // returns: func must copy what it wants to keep.
            mutex_guard_t g(cc->userlock);
            if (cc->remoteip) remoteip = cc->remoteip;
            if (cc->username) user = cc->username;
        }
        in.remoteip = remoteip.c_str();
        in.username = user.c_str();
        func(&in, arg);
    }
}

// The test passed to list_extractbyfunc by connector_queue_extractqe. It compares addresses, not
// contents, so exactly the given entry is meant, not one that looks like it.
int connector_isnodeqe(void *item, void *qe) {
    return item == qe;
}

QE *connector_queue_extractqe(list_t *list, QE *qe) {
    if (!list || !qe) return nullptr;
    return static_cast<QE *>(list_extractbyfunc(list, connector_isnodeqe, qe));
}

const char *connector_gettypestr(int type) {
    return type == CONNECTOR_TYPE_INCOMING ? "IN" : type == CONNECTOR_TYPE_OUTGOING ? "OUT" : "UNK";
}

// The state is the index into the table, so BOUND is 8. Values without a name, and those outside
// the table such as -1 or 9, give an empty text and never NULL, so the result can go straight into
// a format.
const char *connector_getstatestr(int state) {
    static const char *const names[] = {"", "CONN", "IDLE", "ERROR", "DEAD", "", "", "", "BOUND"};
    if (state < 0 || state >= (int)(sizeof names / sizeof names[0])) return "";
    return names[state];
}

// The place of a name is its protocol number, for example 8 for SMPP, so names may be added at the
// end but not moved. Numbers outside 0 to 20 give an empty text.
const char *connector_getprotocolstr(int protocol) {
    static const char *const names[] = {"NONE", "QRP",  "HTTP", "SMTP", "UCP", "CIMD", "CIMD2",
                                        "TAP",  "SMPP", "OIS",  "GSM",  "YOQ", "cdr",  "FAX",
                                        "MM1",  "EAIF", "MM7",  "PAP",  "CMG", "DLL",  "ROUTE"};
    if (protocol < 0 || protocol >= (int)(sizeof names / sizeof names[0])) return "";
    return names[protocol];
}

/* ---- instance states and flags ---- */

thread_state_t cc_getstate(connectorchild_t *cc) {
    if (!cc) return ZOTTHREADSTATE_DEAD;
    return state_of(cc);
}

thread_state_t cc_getreaderstate(connectorchild_t *cc) {
    if (!cc) return ZOTTHREADSTATE_DEAD;
    return __atomic_load_n(&cc->readerthreadstate, __ATOMIC_ACQUIRE);
}

int cc_getflags(connectorchild_t *cc) {
    if (!cc) return 0;
    // Changed only under threadlock, each change one atomic store: a reader needs no lock.
    return __atomic_load_n(&cc->flags, __ATOMIC_ACQUIRE);
}

// One load tests all four flags that ask for the session to end, so the answer is about a single
// moment.
int cc_close_asked(connectorchild_t *cc) {
    return (cc_getflags(cc) &
            (CC_FLAG_ABORT | CC_FLAG_BOUNCE | CC_FLAG_DROP | CC_FLAG_TERMINATE)) != 0;
}

// Records why a session ended; the first reason wins. The exchange succeeds only while endreason
// is NULL, so a later consequence of the same end cannot replace the cause. cc_new_connection sets
// it back to NULL. Only the pointer is stored, so reason must outlive the session, as a string
// literal does.
void cc_note_end(connectorchild_t *cc, const char *reason) {
    if (!cc || !reason) return;
    const char *none = nullptr;
    __atomic_compare_exchange_n(&cc->endreason, &none, reason, false, __ATOMIC_ACQ_REL,
                                __ATOMIC_ACQUIRE);
}

// Clears loginby once the login has been seen. The look without the lock keeps the usual case
// cheap, when it is 0 already; the change itself is made under userlock, as connector_set_au and
// connector_set_username do.
void cc_login_seen(connectorchild_t *cc) {
    if (!cc || !__atomic_load_n(&cc->loginby, __ATOMIC_ACQUIRE)) return;
    mutex_guard_t g(cc->userlock);
    __atomic_store_n(&cc->loginby, 0, __ATOMIC_RELEASE);
}

int cc_session_ending(connectorchild_t *cc) {
    return cc && (__atomic_load_n(&cc->unbindreceived, __ATOMIC_ACQUIRE) != 0 ||
                  __atomic_load_n(&cc->logoutsent, __ATOMIC_ACQUIRE) != 0);
}

int cc_getbindtype(connectorchild_t *cc) {
    if (!cc) return 0;
    return __atomic_load_n(&cc->bindtype, __ATOMIC_ACQUIRE);
}

void cc_setbindtype(connectorchild_t *cc, int bindtype) {
    if (!cc) return;
    mutex_guard_t g(cc->threadlock);
    __atomic_store_n(&cc->bindtype, bindtype, __ATOMIC_RELEASE);
}

// Changes the writer's state and tells notify about it. Setting the state it already has still
// clears a pending bounce, but is neither logged nor notified. notify runs after threadlock is
// released, so it may read or change the instance.
void cc_setstate2(connectorchild_t *cc, thread_state_t state,
                  void (*notify)(connectorchild_t *cc, thread_state_t state)) {
    if (!cc) return;
    thread_state_t old;
    {
        mutex_guard_t g(cc->threadlock);
        old = cc->threadstate;
        __atomic_store_n(&cc->threadstate, state, __ATOMIC_RELEASE);
        // In these states there is no session left for a bounce to close. A flag left standing
        // would otherwise hit the next one.
        if (state == ZOTTHREADSTATE_IDLE || state == ZOTTHREADSTATE_ERROR ||
            state == ZOTTHREADSTATE_DEAD)
            __atomic_fetch_and(&cc->flags, ~CC_FLAG_BOUNCE, __ATOMIC_RELEASE);
    }
    if (old == state) return;
    CCLOG(cc, XLOG_DEBUG, "%s: %s state 0x%02x -> 0x%02x\n", __func__, cc_nameno(cc), old, state);
    // The step from NULL to IDLE belongs to the creation of an instance and is no event for
    // anyone.
    if (notify && !(old == ZOTTHREADSTATE_NULL && state == ZOTTHREADSTATE_IDLE)) notify(cc, state);
}

void cc_setstate(connectorchild_t *cc, thread_state_t state) {
    if (!cc) return;
    cc_setstate2(cc, state, cc->connector ? notify_state_change : nullptr);
}

void cc_setreaderstate(connectorchild_t *cc, thread_state_t state) {
    if (!cc) return;
    thread_state_t old;
    {
        mutex_guard_t g(cc->threadlock);
        old = cc->readerthreadstate;
        __atomic_store_n(&cc->readerthreadstate, state, __ATOMIC_RELEASE);
    }
    CCLOG(cc, XLOG_DEBUG, "%s: %s reader state 0x%02x -> 0x%02x\n", __func__, cc_nameno(cc), old,
          state);
}

// Adds flags and then does what they require at once. The calls on the connection and on the state
// machine come after threadlock is released, since they may look at the instance themselves.
void cc_setflags(connectorchild_t *cc, int flags) {
    if (!cc) return;
    int old, now;
    {
        mutex_guard_t g(cc->threadlock);
        old = __atomic_fetch_or(&cc->flags, flags, __ATOMIC_RELEASE);
        now = old | flags;
    }
    CCLOG(cc, XLOG_DEBUG2, "%s: %s 0x%02x | 0x%02x => 0x%02x\n", __func__, cc_nameno(cc), old,
          flags, now);
    // A reader blocked on the connection must return at once.
    if (flags & CC_FLAG_ABORT) fd_abort(cc->FD);
    if (cc->csm) {
        // One event at most per call: when TERMINATE comes together with BOUNCE, as cc_signalone
        // sends them, the state machine gets the terminate and not the unbind as well.
        if (flags & CC_FLAG_TERMINATE)
            csm_handle_event(cc->csm, CSM_EVENT_TERMINATE, nullptr);
        else if (flags & (CC_FLAG_BOUNCE | CC_FLAG_DROP))
            csm_handle_event(cc->csm, CSM_EVENT_UNBIND, nullptr);
    }
}

// Returns the flags as they were before, so a caller can tell whether a flag had been set. With
// flags 0x06 and 0x02 to clear, 0x04 remains and 0x06 is returned.
int cc_clearflags(connectorchild_t *cc, int flags) {
    if (!cc) return 0;
    int old, now;
    {
        mutex_guard_t g(cc->threadlock);
        old = __atomic_fetch_and(&cc->flags, ~flags, __ATOMIC_RELEASE);
        now = old & ~flags;
    }
    CCLOG(cc, XLOG_DEBUG2, "%s: %s 0x%02x & ~0x%02x => 0x%02x\n", __func__, cc_nameno(cc), old,
          flags, now);
    return old;
}

// Reports a failure once. The flag is tested in the thread's snapshot and then cleared both there
// and in the instance, so a second call gives 0 until the flag is set again and ct_update has
// brought it into the snapshot.
int ct_isfailed(connectorthread_t *ct) {
    if (!ct || !(ct->cc_flags & CC_FLAG_FAILED)) return 0;
    cc_clearflags(ct->cc, CC_FLAG_FAILED);
    ct->cc_flags &= ~CC_FLAG_FAILED;
    return CC_FLAG_FAILED;
}

int cc_is_paused(connectorchild_t *cc) {
    return (cc_getflags(cc) & (CC_FLAG_WRITER_PAUSED | CC_FLAG_READER_PAUSED)) != 0;
}

int connector_state_bound_or_connected(thread_state_t state) {
    return state == ZOTTHREADSTATE_BOUND || state == ZOTTHREADSTATE_CONNECTED;
}

int connector_isconnected(connectorchild_t *cc) {
    return cc && connector_state_bound_or_connected(cc_getstate(cc));
}

// Idle in the wide sense: everything except BOUND and CONNECTED, so ERROR and DEAD count too, as
// does a NULL instance. Use cc_getstate to test for the IDLE state itself.
int cc_isidle(connectorchild_t *cc) {
    return !connector_isconnected(cc);
}

// The result tells whether there was anything to do: 0 when a session was up and the state has
// been changed to IDLE, 1 when it was not up. An instance in ERROR or DEAD keeps that state.
int cc_setidle(connectorchild_t *cc) {
    if (!cc) return 1;
    thread_state_t old = state_of(cc);
    if (connector_state_bound_or_connected(old)) {
        cc_setstate(cc, ZOTTHREADSTATE_IDLE);
        return 0;
    }
    return 1;
}

// Decides from the snapshot, so the answer is as old as the thread's last ct_update.
int ct_should_connect(connectorthread_t *ct) {
    return ct && (ct->state == ZOTTHREADSTATE_IDLE || ct->state == ZOTTHREADSTATE_ERROR);
}

void cc_clear_error(connectorchild_t *cc) {
    if (!cc) return;
    cc->lastlevel = -1;
    cc->lastcommand = 0;
    cc->lasterror = 0;
}

// Called for data read, but acts only on the first since CC_FLAG_NOTREAD was set; after that the
// single flag test ends it. The count of failed connects goes back to 0 here, on data received,
// rather than when the connection is opened, because a peer may accept a connection and say
// nothing.
void connector_readok(connectorchild_t *cc) {
    if (!cc || !(cc_getflags(cc) & CC_FLAG_NOTREAD)) return;
    cc_clearflags(cc, CC_FLAG_NOTREAD);
    cc_first_unit_read(cc);
    CCLOG(cc, XLOG_DEBUG2, "%s: %s\n", __func__, cc_nameno(cc));
    cc->failedconnects = 0;
}

void cc_first_unit_read(connectorchild_t *cc) {
    // A client that needs no login has said what it came for.
    if (cc && cc_login_bound_to_first_unit(cc->connector)) cc_login_seen(cc);
}

// Puts a new connection on the instance and resets what belonged to the session before it:
// numbering, the marks of a received unbind or a sent logout, and the reason it ended. The
// driver's own numbering data is set up last, when the rest already describes the new session.
void cc_new_connection(connectorchild_t *cc, int fd) {
    if (!cc) return;
    {
        // A bounce, or a close once the session has answered (DROP), asked before this
        // connection came was for the session before it (a close of every session bounces
        // idle instances too). Together with the count, so that such a close either finds
        // this connection counted (and leaves it alone) or its drop is cleared here.
        mutex_guard_t g(cc->threadlock);
        __atomic_store_n(&cc->connections, cc->connections + 1, __ATOMIC_RELEASE);
        __atomic_fetch_and(&cc->flags, ~(CC_FLAG_DROP | CC_FLAG_BOUNCE), __ATOMIC_RELEASE);
    }
    fd_fb_create(cc->FD, fd);
    {
        mutex_guard_t g(cc->trnlock);
        __atomic_store_n(&cc->trn, cc->connector ? cc->connector->first_trn : 0, __ATOMIC_RELEASE);
    }
    __atomic_store_n(&cc->unbindreceived, 0, __ATOMIC_RELEASE);
    __atomic_store_n(&cc->login_reply_owed, 0, __ATOMIC_RELEASE);
    __atomic_store_n(&cc->logoutsent, 0, __ATOMIC_RELEASE);
    // Makes room for the reason this session will end with; cc_note_end stores one only where it
    // finds NULL.
    __atomic_store_n(&cc->endreason, nullptr, __ATOMIC_RELEASE);
    if (cc->connector && cc->connector->func_trninfo_init) cc->connector->func_trninfo_init(cc);
}

// Takes a void pointer so that it can be passed as a callback. Besides the instance's own flags it
// looks at the connector: once that is marked as removed, all its instances should end, without a
// flag set on each. A NULL object gives 0.
int connector_shouldterminate(void *obj) {
    auto *cc = static_cast<connectorchild_t *>(obj);
    if (!cc) return 0;
    if (cc_getflags(cc) & (CC_FLAG_ABORT | CC_FLAG_REFRESH | CC_FLAG_TERMINATE)) return 1;
    return (connector_getflags(cc->connector, CONNECTOR_FLAGS2) & CONNECTOR_FLAG2_REMOVED) != 0;
}

// Refreshes a thread's snapshot; what selects the states, the counts or both, and the clock is
// taken in every case. The snapshot spares the thread a lock per look, at the price of being as
// old as the last call.
void ct_update2(connectorthread_t *ct, int what) {
    if (!ct) return;
    multitime_now(&ct->now);
    ct->next = ct->now.realtime.tv_sec + 1;
    connectorchild_t *cc = ct->cc;
    if (!cc) return;
    connector_t *c = cc->connector;
    if (what & CT_UPDATE_STATES) {
        {
            // These values are read under one hold of the lock, so that they fit together: a state
            // is not paired with flags from before it changed.
            mutex_guard_t g(cc->threadlock);
            ct->state = cc->threadstate;
            ct->reader_state = cc->readerthreadstate;
            ct->cc_flags = cc->flags;
            ct->bindtype = (bindtype_t)cc->bindtype;
            ct->proxy_state = cc->proxy_state;
            // The adaptive window, when there is one, is read by its owner through wsinfo.
            ct->opsmaxoutstanding = c ? c->opsmaxoutstanding : 0;
            ct->opsmaxpending = c ? c->opsmaxpending : 0;
        }
        connector_get_all_flags(c, ct->connector_flags);
        // The name is copied again only after it has changed: a change that comes after
        // the look at the count is as one that comes after a copy under the lock.
        if (c && c->type == CONNECTOR_TYPE_INCOMING &&
            (!ct->username ||
             __atomic_load_n(&cc->username_gen, __ATOMIC_ACQUIRE) != ct->username_gen)) {
            mutex_guard_t g(cc->userlock);
            // Name and count are taken under the same lock, so the count stored is the one that
            // belongs to this copy. Only incoming connectors need it, as their user is known only
            // from the login.
            vbuf_setvbuf(&ct->username, cc->username, -1);
            ct->username_gen = cc->username_gen;
        }
    }
    if (what & CT_UPDATE_COUNTS) {
        // Each list's size at one moment, without its lock; the three were never one
        // snapshot (each had its own lock).
        ct->opssent = pbuf_size_atomic(cc->opssent);
        ct->pending_messages = pbuf_size_atomic(cc->pending_messages);
        ct->pending_replies = pbuf_size_atomic(cc->pending_replies);
    }
}

void ct_update(connectorthread_t *ct) {
    ct_update2(ct, CT_UPDATE_ALL);
}

void connector_thread_getstate(connectorchild_t *cc, int *counts) {
    if (!cc || !counts) return;
    thread_state_t s = cc_getstate(cc);
    if (s >= 0 && s < ZOTTHREADSTATE_LAST) counts[s]++;
}

// Sums up the instances in one state. One bound instance makes the connector BOUND, and failing
// that one connected makes it CONNECTED, but IDLE or ERROR needs all of them. Two idle and one in
// error thus give DEAD, as does a connector without instances.
thread_state_t connector_getstate(connector_t *connector) {
    if (!connector) return ZOTTHREADSTATE_DEAD;
    int counts[ZOTTHREADSTATE_LAST] = {0};
    int total = 0;
    {
        mutex_guard_t g(connector->childlock);
        for (int i = 0; connector->children && i < pbuf_size(connector->children); i++) {
            auto *cc = static_cast<connectorchild_t *>(pbuf_getat(connector->children, i));
            if (!cc) continue;
            total++;
            connector_thread_getstate(cc, counts);
        }
    }
    int state;
    if (total == 0)
        state = ZOTTHREADSTATE_DEAD;
    else if (counts[ZOTTHREADSTATE_BOUND])
        state = ZOTTHREADSTATE_BOUND;
    else if (counts[ZOTTHREADSTATE_CONNECTED])
        state = ZOTTHREADSTATE_CONNECTED;
    else if (counts[ZOTTHREADSTATE_IDLE] == total)
        state = ZOTTHREADSTATE_IDLE;
    else if (counts[ZOTTHREADSTATE_ERROR] == total)
        state = ZOTTHREADSTATE_ERROR;
    else
        state = ZOTTHREADSTATE_DEAD;
    int flags[3];
    connector_get_all_flags(connector, flags);
    // Hold and forced close are added as offsets to the state, so the result can lie outside the
    // plain thread states. A caller must allow for the offsets before it compares the result with
    // one of them.
    if (flags[CONNECTOR_FLAGS1] & CONNECTOR_FLAG_HOLD) state += CONNECTOR_STATE_HOLD;
    if (flags[CONNECTOR_FLAGS2] & CONNECTOR_FLAG2_FORCED_CLOSE) {
        // Has to come before the offset is added, while state is still a plain one. An idle
        // connector that was closed by force will not connect by itself, so it counts as DEAD.
        if (state == ZOTTHREADSTATE_IDLE) state = ZOTTHREADSTATE_DEAD;
        state += CONNECTOR_STATE_FORCED_CLOSE;
    }
    return state;
}

/* ---- connector flags ---- */

static int *flagword(connector_t *connector, connector_flagword_t index) {
    switch (index) {
        case CONNECTOR_FLAGS1:
            return &connector->flags;
        case CONNECTOR_FLAGS2:
            return &connector->flags2;
        case CONNECTOR_FLAGS3:
            return &connector->flags3;
        default:
            return nullptr;
    }
}

// Every thread of a connector reads its flag words many times per message, and they change
// rarely: a reader takes a word as it stands, in one atomic load, instead of the lock that
// every message would otherwise pass between the threads. Changes still go one at a time
// under the lock, each stored whole.
int connector_getflags(connector_t *connector, connector_flagword_t index) {
    if (!connector) return 0;
    int *w = flagword(connector, index);
    if (!w) return 0;
    return __atomic_load_n(w, __ATOMIC_ACQUIRE);
}

void connector_setflags(connector_t *connector, connector_flagword_t index, int flags) {
    if (!connector) return;
    int *w = flagword(connector, index);
    if (!w) return;
    mutex_guard_t g(connector->flaglock);
    __atomic_fetch_or(w, flags, __ATOMIC_RELEASE);
}

void connector_clearflags(connector_t *connector, connector_flagword_t index, int flags) {
    if (!connector) return;
    int *w = flagword(connector, index);
    if (!w) return;
    mutex_guard_t g(connector->flaglock);
    __atomic_fetch_and(w, ~flags, __ATOMIC_RELEASE);
}

// out must have room for three words, in the order of the CONNECTOR_FLAGS indexes, since
// connector_getstate picks them out by those. Each word is whole, but the three loads are
// separate: a change of two words can be seen half done.
void connector_get_all_flags(connector_t *connector, int *out) {
    if (!out) return;
    if (!connector) {
        out[0] = out[1] = out[2] = 0;
        return;
    }
    out[0] = __atomic_load_n(&connector->flags, __ATOMIC_ACQUIRE);
    out[1] = __atomic_load_n(&connector->flags2, __ATOMIC_ACQUIRE);
    out[2] = __atomic_load_n(&connector->flags3, __ATOMIC_ACQUIRE);
}

// Tells whether delivery reports can be expected from the protocol. Test the result for zero or
// not, not for 1: for SMTP it is the flag bit itself. UCP and CIMD2 qualify only as outgoing
// connectors, and protocols not listed count as supporting reports.
int connector_dlrsupport(connector_t *connector) {
    if (!connector) return 0;
    switch (connector->protocol) {
        case PROTOCOL_QRP:
        case PROTOCOL_HTTP:
        case PROTOCOL_OIS:
        case PROTOCOL_GSM:
        case PROTOCOL_YOQ:
        case PROTOCOL_FAX:
            return 0;
        case PROTOCOL_SMTP:
            // A mail connector reports deliveries only when it asks for delivery notices.
            return connector_getflags(connector, CONNECTOR_FLAGS1) & CONNECTOR_FLAG_DSN;
        case PROTOCOL_UCP:
        case PROTOCOL_CIMD2:
            return connector->type == CONNECTOR_TYPE_OUTGOING ? 1 : 0;
        default:
            return 1;
    }
}

// An xauth that is not set at all gives 0. One that is set but empty counts the same as "basic",
// which is compared without regard to case.
int connector_uses_xauth(connector_t *connector) {
    return connector && connector->xauth &&
           (connector->xauth[0] == 0 || strcasecmp(connector->xauth, "basic") == 0);
}

// Applies to character codes 4 and 32 only. A message of several parts, where the header has
// concatmax above 1, gives 0 whatever the flag says.
int connector_disabled_downgrade(connector_t *connector, int charcode, udh_t *udh) {
    if (charcode != 4 && charcode != 32) return 0;
    if (udh && udh->concatmax > 1) return 0;
    return (connector_getflags(connector, CONNECTOR_FLAGS2) &
            CONNECTOR_FLAG2_DISABLE_UCS2_DOWNGRADE) != 0;
}

int connector_disabled_upgrade(connector_t *connector, int charcode, int allowed) {
    if (charcode != 1 && charcode != 3) return 0;
    if (!(allowed & 0x1a7)) return 0;
    return !(connector_getflags(connector, CONNECTOR_FLAGS3) & CONNECTOR_FLAG3_ENABLE_UCS2_UPGRADE);
}

/* ---- users and sessions ---- */

void connector_set_au(connectorchild_t *cc, accessuser_t *au) {
    if (!cc) return;
    char *user = nullptr;
    if (au) {
        // The name is copied under the user's own lock, which is released before userlock is
        // taken, so the two are not held together here.
        mutex_guard_t g(au->lock);
        user = au->user ? xstrdup(au->user) : nullptr;
        CCLOG(cc, XLOG_DEBUG, "%s: %s enter for `%s' at %p which now has %d sessions\n", __func__,
              cc_nameno(cc), user ? user : "", (void *)au, au->sessions);
    }
    {
        mutex_guard_t g(cc->userlock);
        // Atomic as well: connector_formatsource looks without the lock whether there is one.
        __atomic_store_n(&cc->au, au, __ATOMIC_RELEASE);
        zot_free(cc->username);
        cc->username = user;
        username_changed(cc);
        __atomic_store_n(&cc->loginby, 0, __ATOMIC_RELEASE);
    }
    CCLOG(cc, XLOG_DEBUG2, "%s: %s done\n", __func__, cc_nameno(cc));
}

// Gives the user back and forgets the name. cc_remove_session finds its count by the name, so it
// has to run before this; afterwards it would return without counting down.
void connector_logout(connectorchild_t *cc) {
    if (!cc) return;
    mutex_guard_t g(cc->userlock);
    accessuser_t *au = cc->au;
    __atomic_store_n(&cc->au, nullptr, __ATOMIC_RELEASE);
    if (au) accessuser_release(cc, au);
    zot_free(cc->username);
    cc->username = nullptr;
    username_changed(cc);
}

// For callers that already hold userlock. The old name is freed before the new one is copied, so
// name must not point to cc->username itself.
void connector_set_username_locked(connectorchild_t *cc, const char *name) {
    if (!cc) return;
    CCLOG(cc, XLOG_DEBUG, "%s: %s enter for `%s'\n", __func__, cc_nameno(cc), name ? name : "");
    zot_free(cc->username);
    cc->username = name ? xstrdup(name) : nullptr;
    username_changed(cc);
}

void connector_set_username(connectorchild_t *cc, const char *name) {
    if (!cc) return;
    mutex_guard_t g(cc->userlock);
    connector_set_username_locked(cc, name);
    __atomic_store_n(&cc->loginby, 0, __ATOMIC_RELEASE);
}

// Gives a copy, so the caller can use the name without the lock. out is initialised in any case
// and stays empty for an outgoing connector or a session without a name.
void connector_get_username(connectorchild_t *cc, vbuf_t *out) {
    if (!out) return;
    vbuf_init(out);
    if (!cc || !cc->connector || cc->connector->type != CONNECTOR_TYPE_INCOMING) return;
    {
        mutex_guard_t g(cc->userlock);
        if (cc->username) vbuf_append(out, cc->username);
    }
    CCLOG(cc, XLOG_DEBUG, "%s: %s return `%s'\n", __func__, cc_nameno(cc), vbuf_tostring(out));
}

// bit may hold several bits, and then all are needed: with mask 0x05, asking for 0x04 succeeds,
// while 0x06 leaves 0x04 and fails.
int connector_havepermission(connectorchild_t *cc, int bit) {
    if (!cc) return 0;
    int mask = access_getpermission(cc);
    CCLOG(cc, XLOG_DEBUG2, "%s: %s got permission mask 0x%02x want bit 0x%02x\n", __func__,
          cc_nameno(cc), mask, bit);
    return (mask & bit) == bit;
}

// The tree and the entry it returns are guarded by sessions_lock, which this function does not
// take. The caller holds it for the lookup and for as long as it uses the entry, as cc_add_session
// does.
kuvuser_sessions_t *kuvuser_sessions_lookup(connector_t *connector, const char *user) {
    if (!connector || !connector->sessions || !user) return nullptr;
    vbuf_t key;
    key_of(&key, user);
    auto *s = static_cast<kuvuser_sessions_t *>(tree_getvalue(connector->sessions, &key));
    vbuf_freeptr(&key);
    return s;
}

kuvuser_ips_t *kuvuser_ips_lookup(kuvuser_sessions_t *sessions, const char *ip) {
    if (!sessions || !sessions->ips || !ip) return nullptr;
    vbuf_t key;
    key_of(&key, ip);
    auto *i = static_cast<kuvuser_ips_t *>(tree_getvalue(sessions->ips, &key));
    vbuf_freeptr(&key);
    return i;
}

// The tree of addresses is made with the first address. A new entry starts with count 0, so the
// caller has to count its session itself. Needs the same lock as the lookup, since finding and
// adding must be one step: two threads could otherwise both add the address.
kuvuser_ips_t *kuvuser_ips_lookup_or_create(kuvuser_sessions_t *sessions, const char *ip) {
    if (!sessions || !ip) return nullptr;
    kuvuser_ips_t *i = kuvuser_ips_lookup(sessions, ip);
    if (i) return i;
    if (!sessions->ips) sessions->ips = tree_create(ips_value_free);
    i = static_cast<kuvuser_ips_t *>(zot_calloc(1, sizeof(kuvuser_ips_t)));
    i->ip = xstrdup(ip);
    vbuf_t key;
    key_of(&key, ip);
    tree_setvalue(sessions->ips, &key, i);
    vbuf_freeptr(&key);
    return i;
}

void kuvuser_sessions_free(void *p) {
    auto *s = static_cast<kuvuser_sessions_t *>(p);
    if (!s) return;
    tree_free(s->ips);
    zot_free(s);
}

void connector_sessions_free(connector_t *connector) {
    if (!connector) return;
    {
        mutex_guard_t g(connector->sessions_lock);
        tree_free_ptr(&connector->sessions);
    }
    mutex_destroy(connector->sessions_lock);
    connector->sessions_lock = nullptr;
}

// Counts a session under its user and address, for a logged-in user only; without au or a name
// nothing happens. Two sessions of one user from one address give count 2, and from two addresses
// 1 each. userlock is taken before sessions_lock, here and in the two functions below; keep that
// order, or two threads could block each other.
void cc_add_session(connectorchild_t *cc) {
    if (!cc || !cc->connector) return;
    connector_t *c = cc->connector;
    mutex_guard_t u(cc->userlock);
    if (!cc->au || !cc->username) return;
    const char *ip = cc->remoteip ? cc->remoteip : "";
    mutex_guard_t g(c->sessions_lock);
    kuvuser_sessions_t *s = kuvuser_sessions_lookup(c, cc->username);
    if (!s) {
        s = static_cast<kuvuser_sessions_t *>(zot_calloc(1, sizeof(kuvuser_sessions_t)));
        vbuf_t key;
        key_of(&key, cc->username);
        tree_setvalue(c->sessions, &key, s);
        vbuf_freeptr(&key);
    }
    kuvuser_ips_t *i = kuvuser_ips_lookup_or_create(s, ip);
    i->count++;
    CCLOG(cc, XLOG_DEBUG2, "%s: %s user `%s' IP `%s' gets new session count %d\n", __func__,
          cc_nameno(cc), cc->username, ip, i->count);
}

// The counterpart of cc_add_session. It finds the entry by user name and address, so both must be
// unchanged since the session was counted. The entry stays when its count reaches 0 and is used
// again by the next session from that address.
void cc_remove_session(connectorchild_t *cc) {
    if (!cc || !cc->connector) return;
    connector_t *c = cc->connector;
    mutex_guard_t u(cc->userlock);
    if (!cc->username) return;
    const char *ip = cc->remoteip ? cc->remoteip : "";
    mutex_guard_t g(c->sessions_lock);
    kuvuser_ips_t *i = kuvuser_ips_lookup(kuvuser_sessions_lookup(c, cc->username), ip);
    if (!i) return;
    if (i->count > 0) i->count--;
    CCLOG(cc, XLOG_DEBUG2, "%s: %s user `%s' IP `%s' gets new session count %d\n", __func__,
          cc_nameno(cc), cc->username, ip, i->count);
}

namespace {
struct other_ips_arg {
    connectorchild_t *cc;
    const char *mine;
    pbuf_t *list;
};
// Visits one address of the user. The instance's own is skipped, and so are those with count 0,
// which stay in the tree after their last session has ended.
void collect_other_ip(void *value, void *p) {
    auto *i = static_cast<kuvuser_ips_t *>(value);
    auto *a = static_cast<other_ips_arg *>(p);
    if (!i || !i->ip || strcmp(i->ip, a->mine) == 0) return;
    CCLOG(a->cc, XLOG_DEBUG2, "%s: %s found ip `%s' with %d sessions\n", __func__, cc_nameno(a->cc),
          i->ip, i->count);
    if (i->count > 0) pbuf_append(a->list, xstrdup(i->ip));
}
}  // namespace

// Adds to list the other addresses from which the same user has sessions now. They are copies made
// with xstrdup and stay valid after the locks are released; they belong to the list's owner, who
// has to free them.
void cc_get_other_ips(connectorchild_t *cc, pbuf_t *list) {
    if (!cc || !cc->connector || !list || !cc->remoteip) return;
    connector_t *c = cc->connector;
    mutex_guard_t u(cc->userlock);
    if (!cc->username) return;
    mutex_guard_t g(c->sessions_lock);
    kuvuser_sessions_t *s = kuvuser_sessions_lookup(c, cc->username);
    if (!s || !s->ips) return;
    other_ips_arg a{cc, cc->remoteip, list};
    tree_foreach(s->ips, collect_other_ip, &a);
}

/* ---- sessions in use ---- */

void connector_registerinstance(connectorchild_t *cc) {
    if (!cc || !cc->connector) return;
    connector_t *c = cc->connector;
    int inuse, maxinuse;
    {
        mutex_guard_t g(c->registerlock);
        inuse = ++c->inuse;
        if (c->inuse > c->maxinuse) c->maxinuse = c->inuse;
        maxinuse = c->maxinuse;
    }
    CCLOG(cc, XLOG_DEBUG, "%s: %s now %d instances in use, maxinuse %d\n", __func__, cc_nameno(cc),
          inuse, maxinuse);
}

void connector_unregisterinstance(connectorchild_t *cc) {
    if (!cc || !cc->connector) return;
    connector_t *c = cc->connector;
    int inuse;
    {
        mutex_guard_t g(c->registerlock);
        inuse = --c->inuse;
    }
    CCLOG(cc, XLOG_DEBUG, "%s: %s now %d instances in use\n", __func__, cc_nameno(cc), inuse);
}

// sessionid serves as the mark that this instance has been counted, so a repeated call does
// nothing. cc_unregister_instance clears it, and together they keep inuse in step however often
// either is called.
void cc_register_instance(connectorchild_t *cc) {
    if (!cc || cc->sessionid > 0) return;
    cc->sessionid = 1;
    connector_registerinstance(cc);
}

// Returns 1 only when this call took the instance out of the count, so a caller can tie work to be
// done once per session to it. A second call gives 0 and does not bring inuse below its true
// value.
int cc_unregister_instance(connectorchild_t *cc) {
    if (!cc || cc->sessionid <= 0) return 0;
    cc->sessionid = 0;
    connector_unregisterinstance(cc);
    return 1;
}

void connector_instances_inuse(connector_t *connector, int *inuse, int *maxinuse) {
    if (!connector) {
        if (inuse) *inuse = 0;
        if (maxinuse) *maxinuse = 0;
        return;
    }
    mutex_guard_t g(connector->registerlock);
    if (inuse) *inuse = connector->inuse;
    if (maxinuse) *maxinuse = connector->maxinuse;
}

/* ---- wake-ups and signals ---- */

void cc_wakeup(connectorchild_t *cc, int event) {
    if (!cc) return;
    CCLOG(cc, XLOG_DEBUG2, "%s: %s enter\n", __func__, cc_nameno(cc));
    // A state machine that accepts the event takes care of it by itself. If it does not, the
    // condition is signalled below regardless of sleepers, since the count of wakes is kept for
    // instances without a state machine.
    if (csm_handle_event(cc->csm, (csm_event_t)event, nullptr)) return;
    if (!cc->csm) {
        // Counted before the sleepers are read, while a waiter counts itself before it reads
        // this count (connector_waitfornext): either the waiter is seen and signalled under
        // the condition's lock, or it sees the count moved and looks again. A writer busy
        // with its turn holds that lock from its look until its wait; the reader waking it for
        // every read would queue behind it.
        __atomic_add_fetch(&cc->wakes, 1, __ATOMIC_SEQ_CST);
        // Nobody is waiting, so signalling can be skipped: the increase of wakes just made is what
        // a waiter sees when it comes. Both operations are sequentially consistent because the two
        // sides each write one counter and read the other; with weaker ordering both could miss
        // the change.
        if (__atomic_load_n(&cc->sleepers, __ATOMIC_SEQ_CST) == 0) return;
    }
    zotcond_signal(cc->cond);
}

void connector_wakeup(connector_t *connector, int event) {
    if (!connector) return;
    CCLOG(connector->dummychild, XLOG_DEBUG2, "%s: %s enter\n", __func__, connector->name);
    // Works on a copy, so childlock is not held while the instances are signalled or their state
    // machines run.
    pbuf_t *children = connector_get_children(connector);
    for (int i = 0; i < pbuf_size(children); i++)
        cc_wakeup(static_cast<connectorchild_t *>(pbuf_getat(children, i)), event);
    pbuf_free(children);
}

// Asks one instance to end; the unused second parameter makes it fit connector_foreach, which also
// explains the test for NULL. The instance is only flagged and ends by itself. An outgoing
// instance with a proxy partner is left alone.
void cc_signalone(connectorchild_t *cc, void *) {
    if (!cc) return;
    CCLOG(cc, XLOG_DEBUG2, "%s: %s Please terminate yourself, state 0x%02x readerstate 0x%02x\n",
          __func__, cc_nameno(cc), cc_getstate(cc), cc_getreaderstate(cc));
    if (cc->connector && cc->connector->type == CONNECTOR_TYPE_OUTGOING &&
        connector_getmyproxycc(cc)) {
        CCLOG(cc, XLOG_DEBUG2, "%s: %s not closing outgoing proxy\n", __func__, cc_nameno(cc));
        return;
    }
    cc_setflags(cc, cc->csm ? CC_FLAG_TERMINATE | CC_FLAG_BOUNCE : CC_FLAG_TERMINATE);
}

// The abort flag makes cc_setflags call fd_abort, so a reader blocked on the connection returns.
// TERMINATE, which cc_signalone uses, does not do that.
void cc_signalreader(connectorchild_t *cc) {
    if (!cc) return;
    CCLOG(cc, XLOG_DEBUG2, "%s: %s Please terminate yourself, state 0x%02x readerstate 0x%02x\n",
          __func__, cc_nameno(cc), cc_getstate(cc), cc_getreaderstate(cc));
    cc_setflags(cc, CC_FLAG_ABORT);
}

void cc_bounce(connectorchild_t *cc) {
    if (!cc) return;
    CCLOG(cc, XLOG_DEBUG2, "%s: %s signalling a bounce\n", __func__, cc_nameno(cc));
    cc_setflags(cc, CC_FLAG_BOUNCE);
}

// Keeps the connector from being used for some seconds. The connector's hold is only ever
// extended: with holduntil at 100, a pause until 90 changes nothing and one until 120 moves it to
// 120. The instance's own maxfailedtime is set to the new time in either case.
void connector_pause(connectorchild_t *cc, int seconds) {
    if (!cc) return;
    time_t until = get_timing_secs(nullptr) + seconds;
    cc->maxfailedtime = until;
    connector_t *c = cc->connector;
    if (!c) return;
    mutex_guard_t g(c->reroutelock);
    if (c->holduntil.tv_sec < until) {
        c->holduntil.tv_sec = until;
        c->holduntil.tv_usec = 0;
    }
}

// The monotonic clock in microseconds, the unit of a session's hold.
static int64_t hold_clock_us(void) {
    struct timeval now;
    get_timing_tv(&now);
    return (int64_t)now.tv_sec * 1000000 + now.tv_usec;
}

// Holds the sending of this session for delay from now on. Holds do not add up: the one that ends
// last counts. A delay that is NULL or zero changes nothing.
void cc_hold_sending(connectorchild_t *cc, const struct timeval *delay) {
    if (!cc || !delay || !timerisset(delay)) return;
    int64_t until = hold_clock_us() + (int64_t)delay->tv_sec * 1000000 + delay->tv_usec;
    int64_t was = __atomic_load_n(&cc->sendhold_us, __ATOMIC_ACQUIRE);
    // A failed exchange loads the current value into was, and the loop then tests again. So if
    // another thread has meanwhile set a later end, the loop stops and that end stays; if it set
    // an earlier one, the exchange is tried again.
    while (was < until && !__atomic_compare_exchange_n(&cc->sendhold_us, &was, until, false,
                                                       __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
    }
    // After a successful exchange was still holds the old, smaller value, so this is true exactly
    // when this call set the hold.
    if (was < until)
        CCLOG(cc, XLOG_DEBUG, "%s: %s session held for %ld.%06ld seconds\n", __func__,
              cc_nameno(cc), (long)delay->tv_sec, (long)delay->tv_usec);
}

// Tells whether the session is still held and, in left, for how long: 1500000 microseconds become
// 1 second and 500000 microseconds. A hold that has run out is not cleared; it simply lies in the
// past. left is written only when the result is 1.
int cc_sending_held(connectorchild_t *cc, struct timeval *left) {
    if (!cc) return 0;
    int64_t until = __atomic_load_n(&cc->sendhold_us, __ATOMIC_ACQUIRE);
    if (until == 0) return 0;
    int64_t d = until - hold_clock_us();
    if (d <= 0) return 0;
    if (left) {
        left->tv_sec = (time_t)(d / 1000000);
        left->tv_usec = (suseconds_t)(d % 1000000);
    }
    return 1;
}

}  // extern "C"
