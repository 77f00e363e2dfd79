// The engine as intake, routing and the queues see it: real connectors and instances, the
// LevelDB queue-entry store and the report tracker in a private spool, the orphan queue,
// and the line driver for sessions over loopback. Everything queued is freed at the end.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "connectors/connector-config.h"
#include "connectors/connector-intake.h"
#include "connectors/connector-route.h"
#include "connectors/connector.h"
#include "connectors/connectorqueue.h"
#include "connectors/orphan.h"
#include "connectors/qeutil.h"
#include "foundation/list.h"
#include "foundation/memory.h"
#include "foundation/tree.h"
#include "messages/dlr.h"
#include "messages/keyword.h"
#include "messages/queue.h"
#include "services/access.h"
#include "services/kuvd.h"
#include "services/routelist.h"
#include "stores/qe-db.h"
#include "support/dlrfixture.h"
#include "support/linedriver.h"
#include "support/lists.h"
#include "support/logcapture.h"
#include "support/storedir.h"

namespace kuvtest {

class EngineTest : public ::testing::Test {
   public:
    StoreDir dir;
    LogCapture log;
    DlrSettingsGuard dlrsettings;
    std::vector<connector_t *> made;
    std::vector<connectorchild_t *> children;
    std::vector<accessuser_t *> accounts;
    routelist_t *global_routing = nullptr;  // GENERAL ROUTING, set by routing()

    void SetUp() override {
        // Every debug line reaches the capture (the capture puts the levels back).
        xloglevel = cc_loglevel = dlr_loglevel = 6;
        register_list_types();
        qrp_init_options();
        qe_db_setbackend(BACKEND_LEVELDB);
        ASSERT_EQ(qe_db_init(), 0);
        dlr_init();
        dlrsettings.memory_only();
        orphans_init();
        settings(-1, 0, nullptr);
        connector_totalqueuesize_init();
    }

    void TearDown() override {
        routelist_shutdown();
        global_routing = nullptr;
        for (connectorchild_t *cc : children) {
            connector_logout(cc);
            connectorchild_destroy(cc);
        }
        queues_flush(0);
        orphans_cleanup();
        for (connector_t *c : made) {
            access_connector_free(c);
            connector_clear_routing(c);
            connector_free(c);
        }
        for (accessuser_t *au : accounts) accessuser_free(au);
        pbuf_free(connectors);
        connectors = nullptr;
        connector_engine_settings_t s{-1, -1, 0, nullptr, nullptr};
        connector_engine_settings_set(&s);
        dlr_shutdown();
        qe_db_shutdown();
    }

    // GENERAL settings of intake and routing.
    void settings(int maxtotal, int noexpire, const char *routedlr) {
        connector_engine_settings_t s{maxtotal, -1, noexpire, const_cast<char *>(routedlr),
                                      global_routing};
        connector_engine_settings_set(&s);
    }

    // A routing file of these lines in the base directory becomes the global one.
    void routing(const std::string &lines, const char *name = "routing.txt") {
        dir.write(name, lines);
        global_routing = routelist_load(global_routing, name);
        routelist_loadit(global_routing);
        settings(-1, 0, nullptr);
    }

    connector_t *make(const char *name, int type = CONNECTOR_TYPE_OUTGOING,
                      protocol_t protocol = PROTOCOL_SMPP) {
        connector_t *c = connector_create(name);
        c->type = type;
        c->protocol = protocol;
        c->qpriority = 3;
        c->default_vp = CONNECTOR_UNSET;
        c->default_dlr_in = -1;
        c->force_dlr_in = -1;
        linedriver_setup(c);
        connector_add(c);
        made.push_back(c);
        return c;
    }

    connectorchild_t *child(connector_t *c) {
        connectorchild_t *cc = connector_createchild(c);
        children.push_back(cc);
        return cc;
    }

    // Logs a user in on the instance.
    void login(connectorchild_t *cc, const char *user) {
        accessuser_t *au = accessuser_create(user, "pw", ACCESS_PERMS_USER);
        accounts.push_back(au);
        connector_set_au(cc, au);
    }

    // Entries queued on the connector (every list).
    static int queued(connector_t *c) { return connector_queuesize(c, 0, 0); }

    // Takes every entry off the connector's lists.
    static void drain(connector_t *c) {
        mutex_guard_t g(c->queuelock);
        tree_foreach(
            c->queues,
            [](void *l, void *) {
                while (QE *qe = static_cast<QE *>(list_extractfirst(static_cast<list_t *>(l))))
                    qe_free2(qe, 0);
            },
            nullptr);
    }

    // The first entry on the connector's shared list, left in place.
    static QE *peek(connector_t *c, const char *key = CONNECTOR_QUEUE_SHARED) {
        list_t *l = connector_getqueue_for(c, nullptr, 0, key, nullptr);
        QE *found = nullptr;
        list_foreach(
            l,
            [](void *item, void *arg) {
                QE **f = static_cast<QE **>(arg);
                if (!*f) *f = static_cast<QE *>(item);
            },
            &found);
        return found;
    }

    // The first entry on the list once one arrives; another thread may still be queueing it.
    static QE *peek_wait(connector_t *c, int ms = 5000) {
        for (int waited = 0;; waited += 10) {
            if (QE *qe = peek(c)) return qe;
            if (waited >= ms) return nullptr;
            usleep(10000);
        }
    }

    // An entry as a driver hands it over.
    static QE *entry(connectorchild_t *cc, const char *dest = "4670123456") {
        QE *qe = connector_createqe(cc);
        qe_option_replace(qe, QRP_KEY_SOURCEADDR, "123");
        qe_option_replace(qe, QRP_KEY_DESTADDR, dest);
        qe_option_replace(qe, QRP_KEY_MESSAGE, "hello");
        return qe;
    }
};

}  // namespace kuvtest
