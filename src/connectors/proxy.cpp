// The session proxy: proxy records of the instances, the pairing of a client session with
// partner instances, the relay of bind and unbind, the choice of a partner for each message
// and the release of pairings. The protocol work is the drivers'.
//
// Lock order: the configuration's lock, then the master's lock, then a partner's lock; a
// connector's childlock is taken while reserving under the first two; flaglock is a leaf.
#include "connectors/proxy.h"

#include <stdio.h>
#include <string.h>

#include <unordered_map>
#include <vector>

#include "connectors/connector-complete.h"
#include "connectors/connector-logline.h"
#include "connectors/connector-parse.h"
#include "connectors/connector.h"
#include "connectors/connectorqueue.h"
#include "connectors/orphan.h"
#include "connectors/qeutil.h"
#include "foundation/log.h"
#include "foundation/memory.h"
#include "messages/keyword.h"
#include "messages/queue.h"

namespace {

using trnmap_t = std::unordered_map<int, proxytrninfo_t *>;

// The map sits in the record as an untyped pointer, so this cast is the one place that knows its
// real type. It must match the type proxyinfo_create allocates and proxyinfo_free deletes.
trnmap_t *trnmap_of(proxyinfo_t *pi) {
    return static_cast<trnmap_t *>(pi->trnmap);
}

// Adapter with the untyped signature pbuf_create expects, so that the entries list can release its
// own records.
void free_entryinfo(void *p) {
    proxyentryinfo_free(static_cast<proxyentryinfo_t *>(p));
}

// The paired instances of cc as they exist now; the caller holds cc's record lock.
std::vector<connectorchild_t *> paired_locked(proxyinfo_t *pi) {
    // The result holds plain pointers looked up at this moment. Callers take this copy under the
    // lock and work through it after letting go, which is why several of them test the pairing
    // again before they act.
    std::vector<connectorchild_t *> out;
    for (int i = 0; i < pbuf_size(pi->entries); i++) {
        auto *e = static_cast<proxyentryinfo_t *>(pbuf_getat(pi->entries, i));
        connectorchild_t *x = e ? proxyentryinfo_child(e) : nullptr;
        if (x) out.push_back(x);
    }
    return out;
}

// Takes the record's lock itself, so code that already holds that lock calls paired_locked
// instead.
std::vector<connectorchild_t *> paired(connectorchild_t *cc) {
    if (!cc || !cc->proxyinfo) return {};
    mutex_guard_t g(cc->proxyinfo->lock);
    return paired_locked(cc->proxyinfo);
}

// A pairing is identified by connector and instance number together, since instance numbers are
// only meaningful within one connector.
bool refers_to(const proxyentryinfo_t *e, const connectorchild_t *cc) {
    return e && e->connector == cc->connector && e->instance == cc->instance;
}

// Whether the record lists cc; the caller holds the record's lock. A partner's reference to
// its master outlives the master's session when that ends without releasing it: the master
// instance may meanwhile serve a new client with other partners, whom the old partner's
// answers must not reach.
bool lists(proxyinfo_t *pi, const connectorchild_t *cc) {
    for (int i = 0; i < pbuf_size(pi->entries); i++)
        if (refers_to(static_cast<proxyentryinfo_t *>(pbuf_getat(pi->entries, i)), cc)) return true;
    return false;
}

// Resolves a partner name on first use; a name that is not a configured connector is tried
// again next time.
connector_t *proxy_get_connector(connectorchild_t *master, proxyentry_t *entry) {
    // The resolved pointer is cached in the shared configuration entry. Both callers hold the
    // configuration's lock, which keeps two masters from writing it at the same time.
    if (!entry) return nullptr;
    if (!entry->connector) {
        entry->connector = connector_getbyname(entry->name);
        if (!entry->connector)
            CLOG(master, XLOG_WARNING, "%s: %s can't find proxy connector `%s'\n", __func__,
                 ccname(master), entry->name ? entry->name : "");
    }
    return entry->connector;
}

// The masters (or partners) of cc; logs how many.
std::vector<connectorchild_t *> proxy_get_proxy_ccs(connectorchild_t *cc) {
    std::vector<connectorchild_t *> out = paired_locked(cc->proxyinfo);
    CLOG(cc, XLOG_DEBUG2, "%s: %s found %d proxies\n", __func__, ccname(cc), int(out.size()));
    return out;
}

// Copies the raw mark in both directions, set or cleared, so the partner ends up equal to its
// master whatever it carried before. It runs after the reservation, because proxy_find_free_child
// resets the partner's flags to 0.
void give_raw_flag(connectorchild_t *master, connectorchild_t *partner) {
    if (cc_getproxyflags(master) & PROXY_FLAG_RAW)
        cc_setproxyflag(partner, PROXY_FLAG_RAW);
    else
        cc_clearproxyflag(partner, PROXY_FLAG_RAW);
}

bool usable_partner(connectorchild_t *master, connectorchild_t *x) {
    int flags, state;
    {
        mutex_guard_t g(x->proxyinfo->flaglock);
        flags = x->proxyinfo->flags;
    }
    state = cc_getproxystate(x);
    CLOG(master, XLOG_DEBUG2, "%s: %s proxycc %s has proxy state %d and flags 0x%02x\n", __func__,
         ccname(master), ccname(x), state, flags);
    // State 0 means the instance is no longer paired, and a closing partner is about to lose its
    // pairing. A partner that is only reserved, in state 1, already counts as usable before its
    // login has been answered.
    return !(flags & PROXY_FLAG_CLOSING) && state >= 1 && state <= 3;
}

// Moves current forward one entry at a time, wrapping, the starting entry tested last; the
// caller holds the master's record lock.
connectorchild_t *proxy_find_entry(connectorchild_t *master, connector_t *wanted) {
    proxyinfo_t *pi = master->proxyinfo;
    int n = pbuf_size(pi->entries);
    for (int step = 0; step < n; step++) {
        // With three entries and current at 2 the order tested is 0, 1, 2. When nothing fits, n
        // steps bring current back to where it started, so a second search with another filter
        // begins from the same place.
        pi->current = (pi->current + 1) % n;
        auto *e = static_cast<proxyentryinfo_t *>(pbuf_getat(pi->entries, pi->current));
        if (!e) {
            CLOG(master, XLOG_DEBUG2, "%s: %s entry %d is NULL, continuing\n", __func__,
                 ccname(master), pi->current);
            continue;
        }
        // A null wanted accepts an entry of whichever connector; otherwise the others are passed
        // over, yet current still moves across them.
        if (wanted && e->connector != wanted) continue;
        connectorchild_t *x = proxyentryinfo_child(e);
        if (!x) {
            CLOG(master, XLOG_DEBUG2, "%s: %s entry %d is %s,%d which is null\n", __func__,
                 ccname(master), pi->current, e->connector ? e->connector->name : "", e->instance);
            continue;
        }
        if (usable_partner(master, x)) return x;
    }
    return nullptr;
}

// Ends cc's pairing and tells its machine; with master given, only a pairing with that
// master: a partner that ended its session and was paired anew since the master's list was
// taken keeps its new pairing.
void end_pairing(connectorchild_t *cc, connectorchild_t *master) {
    {
        // The membership test, the closing mark and the clearing share one hold of the lock, so no
        // new pairing can slip in between the test and the clearing.
        mutex_guard_t g(cc->proxyinfo->lock);
        if (master && !lists(cc->proxyinfo, master)) {
            CLOG(cc, XLOG_DEBUG2, "%s: %s is no partner of %s any more\n", __func__, ccname(cc),
                 ccname(master));
            return;
        }
        CLOG(cc, XLOG_DEBUG2, "%s: %s shutting down, clearing proxy list with %d entries\n",
             __func__, ccname(cc), pbuf_size(cc->proxyinfo->entries));
        cc_setproxyflag(cc, PROXY_FLAG_CLOSING);
        pbuf_clear(cc->proxyinfo->entries);
    }
    // The wake-up comes after the list is empty and the lock is released, so the machine finds its
    // pairing gone and can take the record's lock itself. The proxy state is not changed here;
    // proxy_logout_reply sets it to 0 when it meets an empty list.
    cc_wakeup(cc, CSM_EVENT_ALL_PROXIES_GONE);
    CLOG(cc, XLOG_DEBUG2, "%s: %s done\n", __func__, ccname(cc));
}

}  // namespace

extern "C" {

/* Records ---------------------------------------------------------------------------------- */

// An instance takes its raw and multi marks straight from its connector's proxy configuration
// (proxyinfo_create), so the two sets of bits must stay the same.
static_assert(PROXY_FLAG_RAW == PROXYCONFIG_RAW && PROXY_FLAG_MULTI == PROXYCONFIG_MULTI,
              "proxy flags and proxy configuration marks differ");

proxyinfo_t *proxyinfo_create(int flags) {
    auto *pi = static_cast<proxyinfo_t *>(zot_calloc(1, sizeof(proxyinfo_t)));
    // Other configuration bits, such as the load balancing mark, are masked off, because the
    // remaining bit positions of flags belong to the session marks.
    pi->flags = flags & (PROXY_FLAG_RAW | PROXY_FLAG_MULTI);
    // Minus one means no partner has been chosen yet: proxy_routingtarget then answers null, and
    // the first rotation starts at entry 0.
    pi->current = -1;
    pi->flaglock = mutex_create();
    pi->lock = mutex_create();
    pi->entries = pbuf_create(2, 2, free_entryinfo);
    pi->trnmap = new trnmap_t();
    return pi;
}

void proxyinfo_free(proxyinfo_t *pi) {
    if (!pi) return;
    pbuf_free(pi->entries);
    trnmap_t *m = trnmap_of(pi);
    // The map holds bare pointers, so requests still unanswered must be released one by one before
    // the map is deleted. Each takes its entry record along with it.
    for (auto &kv : *m) proxytrninfo_free(kv.second);
    delete m;
    if (pi->login_qe) qe_free(pi->login_qe);
    mutex_destroy(pi->flaglock);
    mutex_destroy(pi->lock);
    zot_free(pi);
}

// Stores connector and instance number rather than a pointer to the instance, so the record can
// outlive the instance it names. A null cc gives connector null and instance -1, which
// proxyentryinfo_child resolves to null.
proxyentryinfo_t *proxyentryinfo_create(connectorchild_t *cc) {
    auto *e = static_cast<proxyentryinfo_t *>(zot_calloc(1, sizeof(proxyentryinfo_t)));
    e->connector = cc ? cc->connector : nullptr;
    e->instance = cc ? cc->instance : -1;
    xlog(XLOG_DEBUG2, "%s: entryinfo at %p\n", __func__, static_cast<void *>(e));
    return e;
}

// The copy is flat: it has its own storage and needs its own proxyentryinfo_free, while the
// connector pointer is shared and not owned.
proxyentryinfo_t *proxyentryinfo_dup(const proxyentryinfo_t *info) {
    if (!info) return nullptr;
    auto *e = static_cast<proxyentryinfo_t *>(zot_calloc(1, sizeof(proxyentryinfo_t)));
    *e = *info;
    return e;
}

void proxyentryinfo_free(proxyentryinfo_t *info) {
    if (!info) return;
    xlog(XLOG_DEBUG2, "%s: entryinfo at %p\n", __func__, static_cast<void *>(info));
    zot_free(info);
}

// Looks the instance up afresh on each call, so callers must expect null even for an entry that
// resolved earlier.
connectorchild_t *proxyentryinfo_child(const proxyentryinfo_t *info) {
    if (!info || !info->connector) return nullptr;
    return connector_getchild(info->connector, info->instance);
}

// Takes over entryinfo, which proxytrninfo_free releases together with the record. An entry that
// is also held in a pairing list has to be duplicated first, or it would be freed twice.
proxytrninfo_t *proxytrninfo_create(int trn, proxyentryinfo_t *entryinfo) {
    auto *t = static_cast<proxytrninfo_t *>(zot_calloc(1, sizeof(proxytrninfo_t)));
    t->trn = trn;
    t->entryinfo = entryinfo;
    xlog(XLOG_DEBUG2, "%s: new at %p with entryinfo at %p\n", __func__, static_cast<void *>(t),
         static_cast<void *>(entryinfo));
    return t;
}

void proxytrninfo_free(proxytrninfo_t *info) {
    if (!info) return;
    xlog(XLOG_DEBUG2, "%s: trninfo at %p entryinfo at %p\n", __func__, static_cast<void *>(info),
         static_cast<void *>(info->entryinfo));
    proxyentryinfo_free(info->entryinfo);
    zot_free(info);
}

// Ownership of info passes to this function in every case; without a proxy record to keep it in,
// it is freed at once. The caller must not use the pointer afterwards unless it takes it back with
// proxy_trnmap_take.
void proxy_trnmap_put(connectorchild_t *cc, int key, proxytrninfo_t *info) {
    if (!cc || !cc->proxyinfo) {
        proxytrninfo_free(info);
        return;
    }
    mutex_guard_t g(cc->proxyinfo->lock);
    trnmap_t *m = trnmap_of(cc->proxyinfo);
    auto it = m->find(key);
    if (it != m->end()) {
        // A request reusing the number of one still unanswered: the older one is forgotten.
        CLOG(cc, XLOG_DEBUG2, "%s: %s clearing old proxytrninfo for key %d with trninfo at %p\n",
             __func__, ccname(cc), key, static_cast<void *>(it->second));
        proxytrninfo_free(it->second);
        m->erase(it);
    }
    // A null info stores nothing, so a call with null simply forgets whatever was kept under the
    // key.
    if (info) (*m)[key] = info;
}

// Removes the record from the map and hands it to the caller, who must free it. A second take with
// the same key returns null, so one request is matched at most once.
proxytrninfo_t *proxy_trnmap_take(connectorchild_t *cc, int key) {
    if (!cc || !cc->proxyinfo) return nullptr;
    mutex_guard_t g(cc->proxyinfo->lock);
    trnmap_t *m = trnmap_of(cc->proxyinfo);
    auto it = m->find(key);
    if (it == m->end()) return nullptr;
    proxytrninfo_t *t = it->second;
    m->erase(it);
    return t;
}

/* State and flags -------------------------------------------------------------------------- */

int cc_getproxystate(connectorchild_t *cc) {
    if (!cc) return 0;
    return cc_proxy_state(cc);
}

// The states used here are 0 for unpaired, 1 for an instance reserved as a partner, 2 for a
// master, and 3 for a partner whose login reply was not fatal. Code that stores proxy_state
// directly skips the log line, the clearing of the closing mark and the wake-up done here.
void cc_setproxystate(connectorchild_t *cc, int state) {
    if (!cc) return;
    int old;
    {
        mutex_guard_t g(cc->threadlock);
        old = cc->proxy_state;
        __atomic_store_n(&cc->proxy_state, state, __ATOMIC_RELEASE);
    }
    CLOG(cc, XLOG_DEBUG2, "%s: %s proxy state %d -> %d\n", __func__, ccname(cc), old, state);
    // Going back to unpaired also drops the closing mark, which would otherwise make
    // usable_partner refuse the instance in its next pairing.
    if (state == 0) cc_clearproxyflag(cc, PROXY_FLAG_CLOSING);
    if ((state == 1 || state == 2) && !cc->csm) cc_wakeup(cc, CSM_EVENT_OK_TO_CONNECT);
}

int cc_getproxyflags(connectorchild_t *cc) {
    if (!cc || !cc->proxyinfo) return 0;
    // Changed only under flaglock, each change one atomic store: a reader needs no lock.
    return __atomic_load_n(&cc->proxyinfo->flags, __ATOMIC_ACQUIRE);
}

// Returns the flags as they stand after this change. For example, bits 0x04 on an old value of
// 0x01 give 0x05, and setting them again changes nothing.
int cc_setproxyflag(connectorchild_t *cc, int bits) {
    if (!cc || !cc->proxyinfo) return 0;
    int old, now;
    {
        mutex_guard_t g(cc->proxyinfo->flaglock);
        old = __atomic_fetch_or(&cc->proxyinfo->flags, bits, __ATOMIC_RELEASE);
        now = old | bits;
    }
    CLOG(cc, XLOG_DEBUG2, "%s: %s proxy flags 0x%02x -> 0x%02x\n", __func__, ccname(cc), old, now);
    // The flush belongs to the change from not closing to closing, so repeated calls do not
    // trigger it again. It happens after flaglock is released, as that lock is a leaf and nothing
    // else may be taken under it.
    if ((bits & PROXY_FLAG_CLOSING) && !(old & PROXY_FLAG_CLOSING) && !cc->csm)
        connector_ccops_flush(cc);
    return now;
}

void cc_clearproxyflag(connectorchild_t *cc, int bits) {
    if (!cc || !cc->proxyinfo) return;
    int old, now;
    {
        mutex_guard_t g(cc->proxyinfo->flaglock);
        old = __atomic_fetch_and(&cc->proxyinfo->flags, ~bits, __ATOMIC_RELEASE);
        now = old & ~bits;
    }
    CLOG(cc, XLOG_DEBUG2, "%s: %s proxy flags 0x%02x -> 0x%02x\n", __func__, ccname(cc), old, now);
}

/* Pairing ---------------------------------------------------------------------------------- */

void connector_clearmyproxy(connectorchild_t *cc) {
    if (!cc || !cc->proxyinfo) return;
    cc_clearproxyflag(cc, PROXY_FLAG_CLOSING);
    {
        mutex_guard_t g(cc->proxyinfo->lock);
        pbuf_clear(cc->proxyinfo->entries);
        cc->proxyinfo->current = -1;
    }
    {
        mutex_guard_t g(cc->threadlock);
        __atomic_store_n(&cc->proxy_state, 0, __ATOMIC_RELEASE);
    }
}

// Returns an instance already reserved for the caller, or null when none is free. The caller has
// to complete the pairing, since the instance stays in state 1 and is passed over by later
// searches until something sets it back to 0.
connectorchild_t *proxy_find_free_child(connectorchild_t *master, connector_t *partner) {
    if (!partner) return nullptr;
    connectorchild_t *found = nullptr;
    {
        mutex_guard_t g(partner->childlock);
        int n = partner->children ? pbuf_size(partner->children) : 0;
        CLOG(master, XLOG_DEBUG, "%s: %s checking amongst %d children for %s\n", __func__,
             ccname(master), n, partner->name);
        for (int i = 0; i < n && !found; i++) {
            auto *x = static_cast<connectorchild_t *>(pbuf_getat(partner->children, i));
            if (!x || !x->proxyinfo) continue;
            // The test and the change of state happen under the instance's own threadlock, so two
            // masters searching at once cannot both find state 0 and reserve the same instance.
            mutex_guard_t t(x->threadlock);
            CLOG(master, XLOG_DEBUG2,
                 "%s: %s cc has state %d readerstate %d proxy state %d flags "
                 "0x%02x\n",
                 __func__, ccname(x), int(x->threadstate), int(x->readerthreadstate),
                 cc_proxy_state(x), x->flags);
            // A machine not yet stepped has no session either.
            bool idle =
                x->threadstate == ZOTTHREADSTATE_IDLE || x->threadstate == ZOTTHREADSTATE_NULL;
            // The abort flag matters because proxy_disconnect_slave sets the state to 0 while the
            // old session is still being torn down. Without this test such an instance could be
            // reserved too early.
            if (idle && x->proxy_state == 0 && !(x->flags & CC_FLAG_ABORT)) {
                __atomic_store_n(&x->proxy_state, 1, __ATOMIC_RELEASE);
                found = x;
            }
        }
    }
    if (found) {
        {
            mutex_guard_t g(found->proxyinfo->flaglock);
            // Wipes marks left by an earlier session, such as closing or idle at end, before the
            // instance is woken. Raw is wiped too, which is why give_raw_flag has to follow every
            // reservation.
            __atomic_store_n(&found->proxyinfo->flags, 0, __ATOMIC_RELEASE);
        }
        CLOG(found, XLOG_DEBUG2, "%s: %s proxy state 0 -> 1\n", __func__, ccname(found));
        if (!found->csm) cc_wakeup(found, CSM_EVENT_OK_TO_CONNECT);
    }
    return found;
}

// Enters each side in the other's list, so answers find the master and requests find the partner.
// A drop_old of 0 keeps the master's existing partners and adds one more; the partner's old list
// is always cleared, since it serves one master at a time.
void proxy_connect(connectorchild_t *master, connectorchild_t *partner, int drop_old) {
    CLOG(master, XLOG_DEBUG, "%s: %s connecting with %s proxymaster flags 0x%02x\n", __func__,
         ccname(master), ccname(partner), cc_getproxyflags(master) & PROXY_FLAG_RAW);
    {
        // Master first, then partner, as the lock order demands. Holding both means no other
        // thread sees a pairing that is entered on one side only.
        mutex_guard_t gm(master->proxyinfo->lock);
        mutex_guard_t gp(partner->proxyinfo->lock);
        if (drop_old) pbuf_clear(master->proxyinfo->entries);
        pbuf_clear(partner->proxyinfo->entries);
        {
            mutex_guard_t g(master->threadlock);
            __atomic_store_n(&master->proxy_state, 2, __ATOMIC_RELEASE);
        }
        pbuf_append(master->proxyinfo->entries, proxyentryinfo_create(partner));
        pbuf_append(partner->proxyinfo->entries, proxyentryinfo_create(master));
    }
    give_raw_flag(master, partner);
}

int connector_getnextproxyinstance(connectorchild_t *master) {
    connector_t *c = master->connector;
    proxyconfig_t *pc = c ? c->proxy : nullptr;
    if (!pc) return 0;
    connector_t *target = nullptr;
    connectorchild_t *partner = nullptr;
    {
        mutex_guard_t g(pc->lock);
        int n = pbuf_size(pc->entries);
        if (n == 0) return 0;
        // The remembered index is checked against the present size, because it is used below as
        // the start of the pass.
        if (pc->next >= n || pc->next < 0) pc->next = 0;
        bool lb = (pc->flags & PROXYCONFIG_LB) != 0;
        int start = pc->next;
        // One full pass at most: an entry that does not resolve or has no free instance is
        // passed over, so that a busy first partner does not keep the second from serving.
        for (int tried = 0; tried < n && !partner; tried++) {
            int ix = (start + tried) % n;
            auto *e = static_cast<proxyentry_t *>(pbuf_getat(pc->entries, ix));
            CLOG(master, XLOG_DEBUG2, "%s: %s proxies at %p index %d gives entry at %p\n", __func__,
                 ccname(master), static_cast<void *>(pc), ix, static_cast<void *>(e));
            target = proxy_get_connector(master, e);
            if (!target) {
                // Failover moves on for good past a partner that is not configured.
                if (!lb) pc->next = (ix + 1) % n;
                continue;
            }
            CLOG(master, XLOG_DEBUG2, "%s: %s no proxy found, looking for a new instance\n",
                 __func__, ccname(master));
            // The reservation is made while the configuration's lock is held, so masters of the
            // same connector choose one after the other and each sees the index left by the one
            // before.
            partner = proxy_find_free_child(master, target);
            if (!partner)
                CLOG(master, XLOG_ERROR, "%s: %s can't find free proxy instance on connector %s\n",
                     __func__, ccname(master), target->name);
        }
        // Load balancing advances by one from the start, whichever entry served. With three
        // entries and a start of 1 the order tried is 1, 2, 0 and the next session starts at 2.
        // Failover leaves the index alone when a partner is merely busy, so the next session tries
        // the preferred one first again.
        if (lb) pc->next = (start + 1) % n;
    }
    if (!partner) return 0;
    proxy_connect(master, partner, 1);
    return 1;
}

// Reserves one instance from each configured entry instead of a single one. It returns 1 whenever
// the connector has a proxy configuration, however many entries yielded an instance; the size of
// the master's list tells how many did.
int proxy_connect_multi(connectorchild_t *master) {
    connector_t *c = master->connector;
    proxyconfig_t *pc = c->proxy;
    CLOG(master, XLOG_DEBUG, "%s: %s enter with %d proxy slaves\n", __func__, ccname(master),
         pc ? pbuf_size(pc->entries) : 0);
    if (!pc) return 0;
    std::vector<connectorchild_t *> partners;
    {
        mutex_guard_t g(pc->lock);
        mutex_guard_t gm(master->proxyinfo->lock);
        pbuf_clear(master->proxyinfo->entries);
        {
            // The master is in state 2 before the first partner is reserved, because the
            // reservation may already wake that partner.
            mutex_guard_t t(master->threadlock);
            __atomic_store_n(&master->proxy_state, 2, __ATOMIC_RELEASE);
        }
        for (int i = 0; i < pbuf_size(pc->entries); i++) {
            auto *e = static_cast<proxyentry_t *>(pbuf_getat(pc->entries, i));
            connector_t *target = proxy_get_connector(master, e);
            connectorchild_t *x = target ? proxy_find_free_child(master, target) : nullptr;
            if (!x) {
                CLOG(master, XLOG_DEBUG2, "%s: %s no free child for connector %s\n", __func__,
                     ccname(master), e && e->name ? e->name : "");
                continue;
            }
            {
                // Each partner's lock is held only while its own list is rewritten, nested inside
                // the master's lock, so no two partner locks are ever held together here.
                mutex_guard_t gp(x->proxyinfo->lock);
                pbuf_clear(x->proxyinfo->entries);
                pbuf_append(x->proxyinfo->entries, proxyentryinfo_create(master));
            }
            pbuf_append(master->proxyinfo->entries, proxyentryinfo_create(x));
            partners.push_back(x);
        }
    }
    for (connectorchild_t *x : partners) give_raw_flag(master, x);
    return 1;
}

// The old pairing is cleared first in both modes, so a failed search leaves the master unpaired in
// state 0 and not tied to partners of an earlier session. Returns 0 when no pairing could be made.
int connector_getproxyinstance(connectorchild_t *master) {
    if (!master || !master->proxyinfo) return 0;
    connector_clearmyproxy(master);
    if (cc_getproxyflags(master) & PROXY_FLAG_MULTI) return proxy_connect_multi(master);
    return connector_getnextproxyinstance(master);
}

connectorchild_t *connector_getmyproxycc(connectorchild_t *cc) {
    if (!cc || !cc->proxyinfo) return nullptr;
    connectorchild_t *first = nullptr;
    // An instance without partners, the common case, is told without the record's lock.
    if (pbuf_size_atomic(cc->proxyinfo->entries) > 0) {
        mutex_guard_t g(cc->proxyinfo->lock);
        // The size is read again under the lock, since the list may have been emptied after the
        // unlocked look.
        if (pbuf_size(cc->proxyinfo->entries) > 0)
            first = proxyentryinfo_child(
                static_cast<proxyentryinfo_t *>(pbuf_getat(cc->proxyinfo->entries, 0)));
    }
    CLOG(cc, XLOG_DEBUG2, "%s: %s first proxy partner of %d is %p %s\n", __func__, ccname(cc),
         cc->instance, static_cast<void *>(first), first ? ccname(first) : "");
    return first;
}

/* Relay ------------------------------------------------------------------------------------ */

void proxy_send_to(connectorchild_t *master, connectorchild_t *partner, QE *qe) {
    int mflags = cc_getproxyflags(master);
    CLOG(master, XLOG_DEBUG2, "%s: %s routing new qe to %s,%d (disconnect flag is 0x%02x)\n",
         __func__, ccname(master), partner->connector->name, partner->instance,
         mflags & PROXY_FLAG_CLOSING);
    qe_option_replaceint(qe, QRP_KEY_INSTANCE, partner->instance);
    qe->flags |= QE_FLAG_PROXIED;
    // The mark is set before the message is queued, so it is in place when the partner works on
    // it. proxy_logout_reply later reads it to decide whether to make the partner idle.
    if (mflags & PROXY_FLAG_CLOSING) cc_setproxyflag(partner, PROXY_FLAG_IDLE_AT_END);
    connector_addqe_and_log(master, partner->connector, qe, CONNECTOR_ADDQE_NO_ROUTELOG, nullptr);
}

// The caller holds the master's record lock and keeps ownership of qe, as each partner receives
// its own duplicate. A partner whose duplicate could not be made is skipped.
void proxy_send_to_all(connectorchild_t *master, QE *qe) {
    for (connectorchild_t *x : paired_locked(master->proxyinfo)) {
        QE *copy = qe_duplicate(qe);
        if (copy) proxy_send_to(master, x, copy);
    }
}

void proxy_wakeup_all(connectorchild_t *cc, int event) {
    if (!cc || !cc->proxyinfo) return;
    // Works on a copy of the list, so the record lock is not held while the machines run and they
    // may take it themselves. Partners without a machine are passed over.
    for (connectorchild_t *x : paired(cc))
        if (x->csm) csm_handle_event(x->csm, static_cast<csm_event_t>(event), nullptr);
}

// Takes ownership of qe: the record keeps it in login_qe until the next login replaces it or
// proxyinfo_free releases it. The partners get duplicates, and the answer comes back later through
// proxy_login_reply.
int proxy_login(connectorchild_t *master, QE *qe, int trn, proxy_response_func_t func) {
    proxyinfo_t *pi = master->proxyinfo;
    if (!pi) {
        if (qe) qe_free(qe);
        return 0;
    }
    {
        mutex_guard_t g(pi->lock);
        CLOG(master, XLOG_DEBUG, "%s: %s enter with trn %d and %d proxy partners\n", __func__,
             ccname(master), trn, pbuf_size(pi->entries));
        // The answered mark, the transaction number and the response function are all set before
        // anything is sent. A quick partner therefore finds the data of this login and not that of
        // an earlier one.
        cc_clearproxyflag(master, PROXY_FLAG_LOGIN_ANSWERED);
        pi->login_trn = trn;
        pi->post_login_response = func;
        if (pi->login_qe) qe_free(pi->login_qe);
        pi->login_qe = qe;
        int bt = cc_getbindtype(master);
        // The partners must know the bind type before they are woken with CSM_EVENT_BIND below.
        for (connectorchild_t *x : paired_locked(pi)) cc_setbindtype(x, bt);
        if (qe) proxy_send_to_all(master, qe);
    }
    // Comes after the lock is released, because proxy_wakeup_all takes the same lock to copy the
    // list.
    proxy_wakeup_all(master, CSM_EVENT_BIND);
    return 0;
}

// Takes ownership of qe. Each master gets at most one answer per login: with two partners, the
// first reply goes to the client, and the second only adds the closing mark if it is fatal.
void proxy_login_reply(connectorchild_t *partner, QE *qe, int fatal) {
    std::vector<connectorchild_t *> masters;
    {
        mutex_guard_t g(partner->proxyinfo->lock);
        CLOG(partner, XLOG_DEBUG, "%s: %s enter with %d proxy partners, fatal: %s\n", __func__,
             ccname(partner), pbuf_size(partner->proxyinfo->entries), fatal ? "yes" : "no");
        if (!fatal) {
            mutex_guard_t t(partner->threadlock);
            __atomic_store_n(&partner->proxy_state, 3, __ATOMIC_RELEASE);
        }
        // The masters are copied out so that the partner's lock is free before a master's lock is
        // taken below; holding it would reverse the lock order.
        masters = proxy_get_proxy_ccs(partner);
    }
    for (connectorchild_t *m : masters) {
        proxy_response_func_t func = nullptr;
        int trn = 0;
        QE *copy = nullptr;
        {
            mutex_guard_t g(m->proxyinfo->lock);
            if (!lists(m->proxyinfo, partner)) {
                CLOG(m, XLOG_DEBUG2, "%s: %s is no partner of %s any more, answer dropped\n",
                     __func__, ccname(partner), ccname(m));
                continue;
            }
            int mflags = cc_getproxyflags(m);
            CLOG(m, XLOG_DEBUG2,
                 "%s: %s proxy cc %d is %s in state %d, would send login reply with trn %d master "
                 "proxy flags 0x%02x\n",
                 __func__, ccname(partner), m->instance, ccname(m), cc_getproxystate(m),
                 m->proxyinfo->login_trn, mflags);
            if (fatal) cc_setproxyflag(m, PROXY_FLAG_CLOSING);
            // The test and the setting of the mark lie under the master's record lock, so two
            // partners answering at the same moment cannot both pass.
            if (!(mflags & PROXY_FLAG_LOGIN_ANSWERED)) {
                cc_setproxyflag(m, PROXY_FLAG_LOGIN_ANSWERED);
                func = m->proxyinfo->post_login_response;
                trn = m->proxyinfo->login_trn;
                if (func && qe) {
                    copy = qe_duplicate(qe);
                    // The copy arrives with the partner's view of the instance and has to carry
                    // the master's own number before it goes to the master's client side.
                    if (copy) qe_option_replaceint(copy, QRP_KEY_INSTANCE, m->instance);
                }
            }
        }
        // The response is written outside the record lock: the writer may wake instances.
        if (func) func(m, copy, trn);
    }
    if (qe) qe_free(qe);
}

// With both a response function and partners, the answer is put off until proxy_disconnect_slave
// removes the last partner. Otherwise the master is marked closing at once. In both cases qe is
// used up.
int proxy_logout(connectorchild_t *master, QE *qe, int trn, proxy_response_func_t func) {
    proxyinfo_t *pi = master->proxyinfo;
    if (!pi) {
        if (qe) qe_free(qe);
        return 0;
    }
    CLOG(master, XLOG_DEBUG, "%s: %s enter with trn %d and %d proxy partners\n", __func__,
         ccname(master), trn, pbuf_size(pi->entries));
    bool answer_now = false;
    {
        mutex_guard_t g(pi->lock);
        bool partners = pbuf_size(pi->entries) > 0;
        if (func && partners) {
            // The client waits for its answer until the last partner is gone: marked as
            // logging out, the session takes no more requests, but a closing mark would
            // let it end before the answer could be written.
            cc_setproxyflag(master, PROXY_FLAG_LOGOUT_SENT);
            // The partners are marked directly here because proxy_send_to passes the mark on only
            // when the master is closing, which it is not in this branch.
            for (connectorchild_t *x : paired_locked(pi))
                cc_setproxyflag(x, PROXY_FLAG_IDLE_AT_END);
        } else {
            cc_setproxyflag(master, PROXY_FLAG_CLOSING);
        }
        pi->logout_trn = trn;
        // Stored only while there are partners to wait for. Without them the function is called
        // directly after the lock is released, and a stored copy could lead to a second answer.
        pi->post_logout_response = partners ? func : nullptr;
        answer_now = func && !partners;
        if (qe) proxy_send_to_all(master, qe);
    }
    if (qe) qe_free(qe);
    // No partner is left to wait for.
    if (answer_now) func(master, nullptr, trn);
    return 0;
}

/* Release ---------------------------------------------------------------------------------- */

void proxy_disconnect(connectorchild_t *cc) {
    if (!cc || !cc->proxyinfo) return;
    end_pairing(cc, nullptr);
}

// Takes partner out of the master's list and returns -1 if it was not there, otherwise the number
// of remaining partners in state 2 or 3. A result of 0 does not prove the list empty: one
// remaining partner still in state 1 also gives 0.
int proxy_disconnect_slave(connectorchild_t *master, connectorchild_t *partner) {
    // Set before the state goes to 0 below, so that proxy_find_free_child does not hand the
    // instance out while its session is still ending.
    cc_setflags(partner, CC_FLAG_ABORT);
    proxyinfo_t *pi = master->proxyinfo;
    int remain;
    std::vector<connectorchild_t *> rest;
    proxy_response_func_t func = nullptr;
    int trn = 0;
    {
        mutex_guard_t g(pi->lock);
        bool found = false;
        for (int i = 0; i < pbuf_size(pi->entries) && !found; i++) {
            auto *e = static_cast<proxyentryinfo_t *>(pbuf_getat(pi->entries, i));
            if (refers_to(e, partner)) {
                pbuf_remove(pi->entries, e);
                found = true;
            }
        }
        {
            mutex_guard_t t(partner->threadlock);
            // Stored directly rather than through cc_setproxystate, which would also clear the
            // closing mark that proxy_logout_reply has just set on the partner.
            __atomic_store_n(&partner->proxy_state, 0, __ATOMIC_RELEASE);
        }
        if (!found) {
            // A stale pairing: the master serves another session now and keeps it.
            CLOG(master, XLOG_DEBUG2, "%s: %s is no partner of %s any more\n", __func__,
                 ccname(partner), ccname(master));
            return -1;
        }
        remain = pbuf_size(pi->entries);
        CLOG(master, XLOG_DEBUG2, "%s: %s %d proxies remain\n", __func__, ccname(master), remain);
        if (remain > 0) {
            rest = paired_locked(pi);
        } else if (pi->post_logout_response) {
            CLOG(master, XLOG_DEBUG, "%s: %s no more slaves, sending back unbind with trn %d\n",
                 __func__, ccname(master), pi->logout_trn);
            func = pi->post_logout_response;
            trn = pi->logout_trn;
            // Taking the function out under the lock makes sure the unbind is answered once. With
            // two partners and transaction number 7, the first to leave gives remain 1 and no
            // answer; the second gives remain 0 and the client is answered with 7.
            pi->post_logout_response = nullptr;
        } else {
            CLOG(master, XLOG_DEBUG, "%s: %s all slaves seems to have died\n", __func__,
                 ccname(master));
        }
    }
    // Called without the record lock, since writing the answer may lead back into code that takes
    // it.
    if (func) func(master, nullptr, trn);
    if (remain == 0) return 0;
    int alive = 0;
    for (connectorchild_t *x : rest) {
        mutex_guard_t g(x->proxyinfo->lock);
        int st = cc_getproxystate(x);
        CLOG(master, XLOG_DEBUG2, "%s: %s slave %s has proxy state %d and flags 0x%02x\n", __func__,
             ccname(master), ccname(x), st, cc_getproxyflags(x));
        if (st == 2 || st == 3) alive++;
    }
    return alive;
}

// Ends the session of cc from either side, with its state deciding which: a partner leaves its
// masters, a master releases its partners. The result is 1 on every path.
int proxy_logout_reply(connectorchild_t *cc) {
    if (!cc || !cc->proxyinfo) return 1;
    // Read before anything is changed, because proxy_disconnect_slave sets a partner's state to 0
    // and the branch below needs the role it had.
    int state = cc_getproxystate(cc);
    cc_setproxyflag(cc, PROXY_FLAG_CLOSING);
    std::vector<connectorchild_t *> others;
    {
        mutex_guard_t g(cc->proxyinfo->lock);
        CLOG(cc, XLOG_DEBUG,
             "%s: %s enter with proxy state %d flags 0x%02x and %d proxy partners\n", __func__,
             ccname(cc), state, cc_getproxyflags(cc), pbuf_size(cc->proxyinfo->entries));
        // Reached for instance by a partner whose list end_pairing has already emptied. Nobody is
        // left to tell, so only the state returns to 0 and the instance can be reserved again.
        if (pbuf_size(cc->proxyinfo->entries) == 0) {
            mutex_guard_t t(cc->threadlock);
            __atomic_store_n(&cc->proxy_state, 0, __ATOMIC_RELEASE);
            return 1;
        }
        others = paired_locked(cc->proxyinfo);
        // The list is moved out and cleared in one hold of the lock, so a second call finds it
        // empty and does not release the same partners again. The lock must also be free before a
        // master's lock is taken.
        pbuf_clear(cc->proxyinfo->entries);
    }
    CLOG(cc, XLOG_DEBUG2, "%s: %s proxy state %d, handling %d masters/slaves\n", __func__,
         ccname(cc), state, int(others.size()));
    if (state == 1 || state == 3) {
        std::vector<connectorchild_t *> masters;
        for (connectorchild_t *m : others) {
            int left = proxy_disconnect_slave(m, cc);
            // Minus one means the master has since been paired with others; it is left out of the
            // second loop so that its new session is not touched.
            if (left < 0) continue;
            masters.push_back(m);
            CLOG(cc, XLOG_DEBUG2,
                 "%s: disconnected slave %s master %s has proxy state %d, %d "
                 "slaves left\n",
                 __func__, ccname(cc), ccname(m), cc_getproxystate(m), left);
        }
        connector_ccops_flush(cc);
        for (connectorchild_t *m : masters) {
            // A response function called in the loop above may have changed the master meanwhile,
            // so only one still in state 2 is looked at.
            if (cc_getproxystate(m) != 2) continue;
            int n, alive = 0, mflags;
            std::vector<connectorchild_t *> rest;
            {
                mutex_guard_t g(m->proxyinfo->lock);
                n = pbuf_size(m->proxyinfo->entries);
                rest = paired_locked(m->proxyinfo);
                mflags = cc_getproxyflags(m);
            }
            for (connectorchild_t *x : rest) {
                int st = cc_getproxystate(x);
                thread_state_t ts = cc_getstate(x);
                // Stricter than the count from proxy_disconnect_slave, as the thread must be
                // connected or bound too. The number only chooses the log line; the action depends
                // on the list being empty.
                if ((st == 1 || st == 3) &&
                    (ts == ZOTTHREADSTATE_CONNECTED || ts == ZOTTHREADSTATE_BOUND))
                    alive++;
            }
            CLOG(cc, XLOG_DEBUG2, "%s: %s has %d slaves, %d are alive, proxy flags 0x%02x\n",
                 __func__, ccname(m), n, alive, mflags);
            if (n == 0) {
                CLOG(cc, XLOG_DEBUG2, "%s: %s no more slaves, disconnecting\n", __func__,
                     ccname(m));
                // By now proxy_disconnect_slave has already delivered a pending unbind answer, so
                // the closing mark set here cannot cut it off.
                proxy_disconnect(m);
            } else if (mflags & PROXY_FLAG_CLOSING) {
                CLOG(cc, XLOG_DEBUG2, "%s: %s is disconnecting, no further action\n", __func__,
                     ccname(m));
            } else if (alive == 0) {
                CLOG(cc, XLOG_DEBUG2,
                     "%s: %s slaves remain, but probably dying, so no further action\n", __func__,
                     ccname(m));
            }
        }
        // Placed last in the partner's branch, when the masters have been told and the mark from
        // the unbind is no longer needed for anything else.
        if (cc_getproxyflags(cc) & PROXY_FLAG_IDLE_AT_END) cc_setidle(cc);
    } else if (state == 2) {
        for (connectorchild_t *x : others) {
            CLOG(cc, XLOG_DEBUG2, "%s: %s disconnecting and freeing slave %s\n", __func__,
                 ccname(cc), ccname(x));
            // Passing cc limits this to partners that still list it, so one that has been paired
            // anew since the copy was taken keeps its new master.
            if (x->proxyinfo) end_pairing(x, cc);
        }
        connector_ccops_flush(cc);
    }
    return 1;
}

void proxy_disconnect_me(connectorchild_t *cc) {
    if (!cc || !cc->proxyinfo) return;
    int state = cc_getproxystate(cc);
    CLOG(cc, XLOG_DEBUG, "%s: %s enter with proxy state %d and flags 0x%02x\n", __func__,
         ccname(cc), state, cc_getproxyflags(cc));
    // An instance in state 0 is left entirely alone. Calling proxy_logout_reply directly would put
    // a closing mark on it.
    if (state >= 1 && state <= 3) proxy_logout_reply(cc);
}

/* Routing ---------------------------------------------------------------------------------- */

connector_t *proxy_nextroutingtarget(connectorchild_t *master, QE *qe, int *instance,
                                     connector_t *wanted) {
    if (!master || !master->proxyinfo) return nullptr;
    proxyinfo_t *pi = master->proxyinfo;
    connectorchild_t *found = nullptr;
    int previous;
    // Without partners there is nothing to choose, nor anything of the record to change.
    if (pbuf_size_atomic(pi->entries) == 0) return nullptr;
    {
        mutex_guard_t g(pi->lock);
        int n = pbuf_size(pi->entries);
        if (n == 0) return nullptr;
        previous = pi->current;
        bool more = qe && qe_option_getint(qe, QRP_KEY_MMS, 0) > 0;
        bool follows = pi->sequence_open != 0;
        // Remembers for the next call whether this message announced more. For messages with the
        // option at 1, 1 and 0, all three stay on one partner: the third has more false but
        // follows true. The fourth finds both false and rotates again.
        pi->sequence_open = more ? 1 : 0;
        if (more || follows) {
            // A message announcing more to come, and the one that follows it, stay on the
            // partner of the sequence, untested.
            if (pi->current < 0 || pi->current >= n) pi->current = 0;
            // Neither wanted nor the CMR choice is consulted inside a sequence. If the partner's
            // instance no longer exists the result is null; the message is not moved to another
            // partner.
            found = proxyentryinfo_child(
                static_cast<proxyentryinfo_t *>(pbuf_getat(pi->entries, pi->current)));
        } else {
            if (pi->current >= n) pi->current = 0;
            // Starting from -1 the index becomes n - 1, so the first step of proxy_find_entry
            // lands on entry 0.
            if (pi->current < 0) pi->current = n - 1;
            CLOG(master, XLOG_DEBUG2, "%s: %s checking among %d entries, starting at %d\n",
                 __func__, ccname(master), n, pi->current);
            if (wanted) {
                // A connector named by the caller is binding: if none of its partners is usable
                // the result is null. The CMR suggestion below is only a preference and falls back
                // to whichever partner is usable.
                found = proxy_find_entry(master, wanted);
            } else {
                connector_t *cmr = qe ? cmr_route(master, qe) : nullptr;
                if (cmr) {
                    CLOG(master, XLOG_DEBUG2, "%s: %s CMR wants connector %s\n", __func__,
                         ccname(master), cmr->name);
                    found = proxy_find_entry(master, cmr);
                }
                if (!found) found = proxy_find_entry(master, nullptr);
            }
        }
    }
    CLOG(master, XLOG_DEBUG2, "%s: %s previous entry was %d, now using %d, returning %p\n",
         __func__, ccname(master), previous, pi->current, static_cast<void *>(found));
    if (!found) return nullptr;
    // Reports the connector really chosen, which may differ from the one cmr_route suggested. As
    // the early return above shows, neither this nor the instance output is touched when no
    // partner was found.
    if (qe) cmr_add(qe, master->connector, found->connector);
    if (instance) *instance = found->instance;
    return found->connector;
}

// Finds the partner connector by the start of a message id, so prefix "AB" matches "AB123". The
// first match in list order wins, so overlapping prefixes depend on the order of pairing. The
// rotation is not moved, and the partner's state is not tested.
connector_t *proxy_get_for_messageid(connectorchild_t *master, const char *messageid) {
    if (!master || !master->proxyinfo || !messageid) return nullptr;
    for (connectorchild_t *x : paired(master)) {
        const char *prefix = x->connector->messageid_prefix;
        // An empty prefix has to be skipped, because a comparison over zero characters would match
        // every id.
        if (!prefix || !*prefix) {
            CLOG(master, XLOG_DEBUG2, "%s: %s no messageid prefix defined\n", __func__,
                 ccname(master));
            continue;
        }
        size_t len = strlen(prefix);
        CLOG(master, XLOG_DEBUG2, "%s: %s incoming id %s compared with %d chars: %s\n", __func__,
             ccname(master), messageid, int(len), prefix);
        if (strncmp(messageid, prefix, len) == 0) return x->connector;
    }
    return nullptr;
}

// Tells the connector of the latest choice without moving on. It is null before the first choice,
// when current is -1, and when the list has shrunk below current.
connector_t *proxy_routingtarget(connectorchild_t *cc) {
    if (!cc || !cc->proxyinfo) return nullptr;
    mutex_guard_t g(cc->proxyinfo->lock);
    int n = pbuf_size(cc->proxyinfo->entries);
    int cur = cc->proxyinfo->current;
    if (cur < 0 || cur >= n) return nullptr;
    auto *e = static_cast<proxyentryinfo_t *>(pbuf_getat(cc->proxyinfo->entries, cur));
    return e ? e->connector : nullptr;
}

// Writes one log line with the pairing, each partner in the form " name,3". Entries are printed
// from the stored connector and number, so a partner whose instance is gone still appears.
void proxy_printslave(connectorchild_t *cc, const char *func, const char *text) {
    if (!cc) return;
    vbuf_t line;
    vbuf_init0(&line);
    if (cc->proxyinfo) {
        mutex_guard_t g(cc->proxyinfo->lock);
        for (int i = 0; i < pbuf_size(cc->proxyinfo->entries); i++) {
            auto *e = static_cast<proxyentryinfo_t *>(pbuf_getat(cc->proxyinfo->entries, i));
            if (!e) continue;
            vbuf_append(&line, " ");
            vbuf_append(&line, e->connector ? e->connector->name : "");
            // Large enough for each int: a comma, at most 11 characters as in -2147483648, and the
            // closing zero make 13.
            char num[16];
            snprintf(num, sizeof num, ",%d", e->instance);
            vbuf_append(&line, num);
        }
    }
    CLOG(cc, XLOG_DEBUG2, "%s: %s %s%s\n", func ? func : "", ccname(cc), text ? text : "",
         vbuf_notnull(&line));
    vbuf_freeptr(&line);
}

}  // extern "C"
