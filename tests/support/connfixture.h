// Connector instances as the engine would hand them to the trackers and stores, and the
// daemon's connector and group lists swapped for a test's own, so that lookups by name find
// the test's connectors and the previous lists come back afterwards.
#pragma once

#include <initializer_list>

#include "connectors/connector.h"
#include "foundation/lock.h"
#include "foundation/log.h"
#include "foundation/memory.h"
#include "foundation/pbuf.h"
#include "foundation/tree.h"
#include "foundation/vbuf.h"

namespace kuvtest {

// One connector with one instance of it; c.name and cc.nameno are the given name.
struct TestConn {
    connector_t c = {};
    connectorchild_t cc = {};
    explicit TestConn(const char *name, protocol_t protocol = protocol_t{}) {
        c.name = xstrdup(name);
        c.protocol = protocol;
        c.flaglock = mutex_create();
        // The connector's own level admits every line, so the global levels decide.
        c.loglevel = c.dlr_loglevel = XLOG_DEBUG2;
        cc.connector = &c;
        cc.nameno = xstrdup(name);
    }
    ~TestConn() {
        mutex_destroy(c.flaglock);
        zot_free(c.name);
        zot_free(cc.nameno);
        zot_free(c.dlr_failover);
    }
    TestConn(const TestConn &) = delete;
    TestConn &operator=(const TestConn &) = delete;
};

// The global `connectors` (and `groups`, when a test gives any) replaced by lists that hold
// the test's own objects without owning them; restore() frees them and puts the daemon's
// lists back, and runs at destruction if the test did not call it.
class ConnectorList {
   public:
    ConnectorList() = default;
    ConnectorList(const ConnectorList &) = delete;
    ConnectorList &operator=(const ConnectorList &) = delete;
    ~ConnectorList() { restore(); }

    void install(std::initializer_list<TestConn *> conns,
                 std::initializer_list<connectorgroup_t *> grps = {}) {
        restore();
        installed_ = true;
        saved_connectors_ = connectors;
        connectors = pbuf_create(4, 4, PBUF_NOFREE);
        saved_tree_ = connector_tree;
        connector_tree = tree_create(PBUF_NOFREE);
        for (TestConn *t : conns) {
            pbuf_append(connectors, &t->c);
            vbuf_t key;
            vbuf_init0(&key);
            vbuf_append(&key, t->c.name);
            tree_setvalue(connector_tree, &key, &t->c);
            vbuf_freeptr(&key);
        }
        with_groups_ = grps.size() > 0;
        if (with_groups_) {
            saved_groups_ = groups;
            groups = pbuf_create(2, 2, PBUF_NOFREE);
            for (connectorgroup_t *g : grps) pbuf_append(groups, g);
        }
    }
    void restore() {
        if (!installed_) return;
        installed_ = false;
        pbuf_free(connectors);
        connectors = saved_connectors_;
        tree_free(connector_tree);
        connector_tree = saved_tree_;
        if (with_groups_) {
            pbuf_free(groups);
            groups = saved_groups_;
        }
    }

   private:
    bool installed_ = false, with_groups_ = false;
    pbuf_t *saved_connectors_ = nullptr, *saved_groups_ = nullptr;
    tree_t *saved_tree_ = nullptr;
};

}  // namespace kuvtest
