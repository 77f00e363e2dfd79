// The connector state store: a forced close written to LevelDB outlives the store being
// closed and opened again (as a restart does), an empty state deletes the record, and a hash
// file of an earlier installation is read, written alongside and removed once empty.
#include <gtest/gtest.h>
#include <tchdb.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "connectors/connector-refresh.h"
#include "connectors/connector.h"
#include "connectors/connectorstate.h"
#include "foundation/log.h"
#include "foundation/tree.h"
#include "foundation/vbuf.h"
#include "services/kuvd.h"
#include "stores/ldb.h"
#include "stores/record.h"
#include "stores/tcdb.h"
#include "support/crashchild.h"
#include "support/lists.h"
#include "support/logcapture.h"
#include "support/storedir.h"

namespace {

// Each test runs in a store directory of its own. The restarts are played within one process: the
// state store is shut down and opened again, and fresh() puts a new connector in place of the old
// one, so a flag that is still set can only have come from the store.
class State : public ::testing::Test {
   protected:
    void SetUp() override {
        kuvtest::register_list_types();
        xloglevel = XLOG_DEBUG2;
    }
    void TearDown() override {
        // The store is closed before the connectors go. A test that has already shut it down comes
        // through here a second time.
        connectorstate_shutdown();
        connectors_clear();
    }

    // A connector as its first configuration makes it: the stored state applied, then added.
    static connector_t *fresh(const char *name) {
        // An old connector of the same name is taken out of both the list and the name tree before
        // it is freed, or they would keep a pointer to freed memory. Setting the tree value to
        // null leaves the name without a connector.
        if (connector_t *old = connector_getbyname(name)) {
            pbuf_remove(connectors, old);
            vbuf_t key;
            vbuf_init0(&key);
            vbuf_append(&key, name);
            tree_setvalue(connector_tree, &key, nullptr);
            vbuf_freeptr(&key);
            connector_free(old);
        }
        connector_t *c = connector_create(name);
        // The state is loaded before the connector is added, so it is never listed as open while
        // its stored state says closed.
        connectorstate_load(c);
        connector_add(c);
        return c;
    }
    static bool forced(connector_t *c) {
        return (connector_getflags(c, CONNECTOR_FLAGS2) & CONNECTOR_FLAG2_FORCED_CLOSE) != 0;
    }
    std::string tcfile() const {
        vbuf_t path;
        vbuf_init0(&path);
        // The path is asked of the hash file store itself, so the test looks where that store
        // would put the file.
        tc_getdbpath("connectorstate", &path);
        std::string p = vbuf_tostring(&path);
        vbuf_freeptr(&path);
        return p;
    }
    static bool exists(const std::string &path) { return access(path.c_str(), F_OK) == 0; }

    kuvtest::StoreDir dir;
    kuvtest::LogCapture log;
};

TEST_F(State, AForcedCloseOutlivesARestartAndReopeningDeletesTheRecord) {
    ASSERT_EQ(connectorstate_init(BACKEND_LEVELDB), 0);
    connector_t *c = fresh("smsc");
    EXPECT_FALSE(forced(c));
    connector_setflags(c, CONNECTOR_FLAGS2, CONNECTOR_FLAG2_FORCED_CLOSE);
    EXPECT_EQ(connectorstate_save(c), 0);
    // Closing the store here makes the next init read what was really written, not something still
    // held in memory.
    connectorstate_shutdown();

    ASSERT_EQ(connectorstate_init(BACKEND_LEVELDB), 0);
    c = fresh("smsc");
    EXPECT_TRUE(forced(c));
    // The record belongs to one name: a connector without a record starts open.
    EXPECT_FALSE(forced(fresh("other")));
    connector_clearflags(c, CONNECTOR_FLAGS2, CONNECTOR_FLAG2_FORCED_CLOSE);
    EXPECT_EQ(connectorstate_save(c), 0);
    // LevelDB lets a database be opened only once at a time, so the state store must let go of it
    // before ldb_open below.
    connectorstate_shutdown();

    ldb_t *db = ldb_open("connectorstate");
    ASSERT_NE(db, nullptr);
    vbuf_t value;
    vbuf_init0(&value);
    // A missing key is not an error for this read: it returns 0 and leaves the value empty, so the
    // length is what shows the deletion.
    EXPECT_EQ(ldb_read_vbuf2(db, "smsc", 4, &value), 0);
    EXPECT_EQ(value.len, 0u) << "an empty state deletes the record";
    vbuf_freeptr(&value);
    ldb_close(db);
    EXPECT_FALSE(exists(tcfile())) << "no hash file is made beside LevelDB";
}

TEST_F(State, ALegacyHashFileIsReadAndRemovedOnceEmpty) {
    {
        // The old file is written directly through the hash file store, with the packed flags
        // under the connector's name, and closed before the state store opens it.
        TCHDB *db = nullptr;
        ASSERT_EQ(tc_init2("connectorstate", &db, 0, 0), 0);
        vbuf_t v;
        vbuf_init0(&v);
        storage_pack_connectorstate_flags(&v, CONNECTORSTATE_FORCED_CLOSE);
        ASSERT_TRUE(tchdbput(db, "smsc", 4, v.ptr, int(v.len)));
        vbuf_freeptr(&v);
        tc_close(db);
    }
    ASSERT_TRUE(exists(tcfile()));
    ASSERT_EQ(connectorstate_init(BACKEND_LEVELDB), 0);
    connector_t *c = fresh("smsc");
    EXPECT_TRUE(forced(c));
    EXPECT_TRUE(exists(tcfile())) << "still holds the record";
    connector_clearflags(c, CONNECTOR_FLAGS2, CONNECTOR_FLAG2_FORCED_CLOSE);
    // Saving the now empty state deletes the only record in the old file, and with it the file.
    connectorstate_save(c);
    EXPECT_FALSE(exists(tcfile())) << "removed once it holds no record";
    connectorstate_shutdown();
    ASSERT_EQ(connectorstate_init(BACKEND_LEVELDB), 0);
    // If either store still held the record, the connector would come up closed here.
    EXPECT_FALSE(forced(fresh("smsc")));
}

// With BACKEND_TC the hash file is the store itself and not a leftover, so it stays.
TEST_F(State, TheHashFileBackEnd) {
    ASSERT_EQ(connectorstate_init(BACKEND_TC), 0);
    connector_t *c = fresh("smsc");
    connector_setflags(c, CONNECTOR_FLAGS2, CONNECTOR_FLAG2_FORCED_CLOSE);
    connectorstate_save(c);
    connectorstate_shutdown();
    ASSERT_EQ(connectorstate_init(BACKEND_TC), 0);
    EXPECT_TRUE(forced(fresh("smsc")));
    EXPECT_TRUE(exists(tcfile()));
}

TEST_F(State, AForcedCloseOutlivesAKilledProcessAndReopeningClearsIt) {
    kuvtest::CrashResult r = kuvtest::run_and_kill(
        [](int ack) {
            // Returning without an acknowledgement makes the check of r.acked in the parent fail.
            if (connectorstate_init(BACKEND_LEVELDB) != 0) return;
            connector_t *c = fresh("smsc");
            // No connectorstate_save follows: forcing the close has to store the state by itself,
            // and before it returns, since the process is killed without a shutdown once it has
            // acknowledged.
            connector_force_close(c, 1, -1, nullptr);
            kuvtest::crash_ack(ack, "closed");
            // pause() returns after a handled signal, so the loop keeps the child alive until it
            // is killed.
            for (;;) pause();
        },
        1);
    ASSERT_EQ(r.acked, std::vector<std::string>{"closed"});
    ASSERT_TRUE(r.killed);
    ASSERT_EQ(connectorstate_init(BACKEND_LEVELDB), 0);
    connector_t *c = fresh("smsc");
    EXPECT_TRUE(forced(c));
    // The second argument 0 reopens the connector. This too must reach the store without a
    // separate save, as the last restart below checks.
    EXPECT_EQ(connector_force_close(c, 0, -1, nullptr), 0);
    EXPECT_FALSE(forced(c));
    connectorstate_shutdown();
    ASSERT_EQ(connectorstate_init(BACKEND_LEVELDB), 0);
    EXPECT_FALSE(forced(fresh("smsc"))) << "reopening deleted the record";
}

}  // namespace
