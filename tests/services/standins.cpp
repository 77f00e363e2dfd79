// The neutral stand-ins of the engine and gateway services that the lower layers' tests
// link: they behave as a gateway with the given connectors and nothing else configured.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "connectors/connector.h"
#include "connectors/connectorqueue.h"
#include "connectors/qeutil.h"
#include "connectors/routelog.h"
#include "foundation/log.h"
#include "foundation/memory.h"
#include "foundation/pbuf.h"
#include "foundation/tree.h"
#include "foundation/vbuf.h"
#include "messages/option.h"
#include "messages/queue.h"
#include "support/engine_standin.h"
#include "services/kuvd.h"
#include "services/plugin.h"
#include "services/routelist.h"
#include "services/service.h"
#include "support/logcapture.h"

namespace {

class Standins : public ::testing::Test {
   protected:
    void SetUp() override {
        // The connectors are members of the fixture, so the list and the tree are both created
        // with PBUF_NOFREE and must not release them.
        connectors = pbuf_create(4, 4, PBUF_NOFREE);
        for (auto *c : {&smsc1_, &smsc2_}) {
            c->flaglock = mutex_create();
            pbuf_append(connectors, c);
        }
        // The names have to be set before the loop below, which builds the tree keys from them.
        smsc1_.name = const_cast<char *>("smsc1");
        smsc2_.name = const_cast<char *>("smsc2");
        // The tree is a global, so the previous one is kept here and put back by TearDown.
        saved_tree_ = connector_tree;
        connector_tree = tree_create(PBUF_NOFREE);
        for (auto *c : {&smsc1_, &smsc2_}) {
            vbuf_t key;
            vbuf_init0(&key);
            vbuf_append(&key, c->name);
            tree_setvalue(connector_tree, &key, c);
            vbuf_freeptr(&key);
        }
    }
    // The containers go first and the locks last, so no listed connector is left with a destroyed
    // lock.
    void TearDown() override {
        tree_free(connector_tree);
        connector_tree = saved_tree_;
        pbuf_free_ptr(&connectors);
        mutex_destroy(smsc1_.flaglock);
        mutex_destroy(smsc2_.flaglock);
    }
    connector_t smsc1_{}, smsc2_{};
    tree_t *saved_tree_ = nullptr;
};

TEST_F(Standins, ConnectorsAreFoundByNameUnlessRemoved) {
    EXPECT_EQ(connector_getbyname("smsc2"), &smsc2_);
    EXPECT_EQ(connector_getbyname("smsc3"), nullptr);
    EXPECT_EQ(connector_getbyname(nullptr), nullptr);
    // The connector stays in the tree, so it is this flag alone that hides it from the lookup by
    // name. Its flag words can still be read through the pointer.
    smsc2_.flags2 = CONNECTOR_FLAG2_REMOVED;
    smsc2_.flags3 = 0x400;
    EXPECT_EQ(connector_getbyname("smsc2"), nullptr);
    EXPECT_EQ(connector_getflags(&smsc2_, CONNECTOR_FLAGS2), CONNECTOR_FLAG2_REMOVED);
    EXPECT_EQ(connector_getflags(&smsc2_, CONNECTOR_FLAGS3), CONNECTOR_FLAG3_DLR_TO_SAME_IP);
    // A flag word outside the known ones reads as 0, just like a null connector.
    EXPECT_EQ(connector_getflags(&smsc2_, static_cast<connector_flagword_t>(3)), 0);
    EXPECT_EQ(connector_getflags(nullptr, CONNECTOR_FLAGS1), 0);
    EXPECT_STREQ(connector_getprotocolstr(PROTOCOL_CIMD2), "CIMD2");
    EXPECT_STREQ(connector_getprotocolstr(PROTOCOL_CMGPAP), "CMG");
    // No option is set, so the caller's default of 77 comes back.
    EXPECT_EQ(connector_option_getint(&smsc1_, 66, 77), 77);
    // Starts at 5 to show that a missing option also resets the length to 0.
    int len = 5;
    EXPECT_EQ(connector_option_get2(&smsc1_, 70, &len), nullptr);
    EXPECT_EQ(len, 0);
    EXPECT_EQ(connectorchild_logcheck(nullptr, XLOG_DEBUG2), 1);
}

TEST_F(Standins, RouteTargetsHoldConnectors) {
    kuvtest::LogCapture cap;
    xloglevel = 5;
    routetarget_t *t = routetarget_create();
    // The file name only matters for a connector that isn't found: smsc2 is added without any
    // mention of routes.txt. Of the four calls two add a connector, but each one logs a message.
    rle_addout(t, "smsc1", nullptr);
    rle_addout(t, "smsc2", "routes.txt");
    rle_addout(t, "nosuch", "routes.txt");
    rle_addout(t, "nosuch", nullptr);
    ASSERT_EQ(pbuf_size(t->outs), 2);
    EXPECT_EQ(pbuf_getat(t->outs, 0), &smsc1_);
    auto m = cap.messages();
    ASSERT_EQ(m.size(), 4u);
    EXPECT_EQ(m[0], "rle_addout: added connector `smsc1', list size now 1\n");
    EXPECT_EQ(m[1], "rle_addout: added connector `smsc2', list size now 2\n");
    EXPECT_EQ(m[2],
              "rle_addout: route target connector `nosuch' not found in file `routes.txt', "
              "ignored\n");
    EXPECT_EQ(m[3], "rle_addout: route target connector `nosuch' not found, ignored\n");

    // Sets both what a copy takes over (user name, options, connectors) and what it leaves at its
    // defaults (lb, url), so that the checks below can tell them apart.
    vbuf_append(t->username, "alice");
    t->lb = 1;
    t->url = xstrdup("http://127.0.0.1/");
    pbuf_append(t->options, qrp_option_create_int(27, 42));
    pbuf_append(t->options, qrp_option_create_string(4, "hello", 5));
    routetarget_t *d = routetarget_dup(t);
    ASSERT_EQ(pbuf_size(d->options), 2);
    auto *o = static_cast<qrp_option_t *>(pbuf_getat(d->options, 0));
    EXPECT_EQ(o->key, 27);
    EXPECT_EQ(o->valuetype, QRP_TYPE_STRING);
    // An integer option is held as text: 42 given as a number is read back as the string "42".
    EXPECT_STREQ(qrp_option_get(o), "42");
    EXPECT_STREQ(qrp_option_get(static_cast<qrp_option_t *>(pbuf_getat(d->options, 1))), "hello");
    EXPECT_EQ(pbuf_size(d->outs), 2);
    // The copy has its own list, but the entries point to the same connectors.
    EXPECT_EQ(pbuf_getat(d->outs, 1), &smsc2_);
    EXPECT_STREQ(vbuf_tostring(d->username), "alice");
    EXPECT_EQ(d->lb, 0);
    EXPECT_EQ(d->url, nullptr);
    // Original and copy are released separately, so neither may own memory of the other. The
    // connectors must survive both, as the fixture still uses them.
    routetarget_free(t);
    routetarget_free(d);
    routetarget_free(nullptr);
    // Copying null gives an empty target, not null, and the caller has to free it.
    routetarget_t *e = routetarget_dup(nullptr);
    EXPECT_EQ(pbuf_size(e->outs), 0);
    routetarget_free(e);
}

// The callback has no argument for a context, so it reports through this global. The -1 means that
// it has not been called.
int backend_seen = -1;
void note_backend(backend_t b) {
    backend_seen = b;
}

TEST(StandinServices, NothingConfigured) {
    EXPECT_EQ(service_find("qe"), nullptr);
    EXPECT_EQ(service_perform(nullptr, nullptr, "/qe/next", nullptr, "{}", nullptr),
              SERVICE_NOT_TRIED);
    EXPECT_EQ(kuv_envp, nullptr);
    EXPECT_EQ(globalprofile, nullptr);
    EXPECT_EQ(globalprofile_schema, -1);
    EXPECT_EQ(seqno_start, -1);
    // With no configuration the default passed in is handed to the callback. A default of
    // BACKEND_NONE leaves nothing to choose, and the call fails with -1.
    EXPECT_EQ(kuv_backend_set(nullptr, 353, BACKEND_LEVELDB, nullptr, note_backend), 0);
    EXPECT_EQ(backend_seen, BACKEND_LEVELDB);
    EXPECT_EQ(kuv_backend_set(nullptr, 353, BACKEND_NONE, nullptr, note_backend), -1);
    int plugins = 0;
    // The lambda captures nothing, so it converts to a plain function pointer, and the counter
    // travels through the void pointer instead.
    plugin_foreach_ro([](http_pluginconfig_t *, void *arg) { ++*static_cast<int *>(arg); },
                      &plugins);
    EXPECT_EQ(plugins, 0);
}

// Messages handed to the engine go to the test's sink, or are released.
TEST(StandinServices, EngineTakesMessagesOver) {
    std::vector<std::string> calls;
    std::vector<QE *> taken;
    // The sink becomes the owner of each message it is given, so the test collects them and frees
    // them below.
    kuvtest::engine_sink = [&](const char *call, QE *qe) {
        calls.push_back(call);
        taken.push_back(qe);
    };
    QE *a = connector_createqe(nullptr);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(connector_handle_received(nullptr, a, nullptr, nullptr), 0);
    EXPECT_EQ(connector_routeto(nullptr, connector_createqe(nullptr), 0, nullptr, nullptr), 0);
    EXPECT_EQ(calls, (std::vector<std::string>{"connector_handle_received", "connector_routeto"}));
    EXPECT_EQ(taken[0], a);
    for (QE *qe : taken) qe_free(qe);
    // The lambda refers to local variables of this test, so it must not stay installed after they
    // are gone.
    kuvtest::engine_sink = nullptr;
    // Without a sink they are freed (the sanitizer build would report a leak otherwise).
    connector_add_to_user(nullptr, connector_createqe(nullptr), 1, 1);
    queues_insert(connector_createqe(nullptr));
    qe_free2(connector_createqe(nullptr), 1);
    qe_free(nullptr);
}

TEST(StandinServices, RouteStatusRecords) {
    qeinfo_t info;
    qeinfo_init(&info);
    EXPECT_EQ(info.status, 0);
    EXPECT_EQ(vbuf_length(&info.username), 0);
    // The text is long so that the record owns separately allocated memory, which qeinfo_destroy()
    // then has to release.
    vbuf_append(&info.username, "a long enough user name to leave the inline store");
    qeinfo_update(&info, 1, nullptr);
    EXPECT_EQ(info.status, 1);
    qeinfo_destroy(&info);
    // Length decides before content: "zz" sorts before "aaa" because 2 is less than 3. Only names
    // of equal length are compared by their characters.
    EXPECT_LT(qeinfo_compare("zz", 2, "aaa", 3), 0);
    EXPECT_GT(qeinfo_compare("ab", 2, "aa", 2), 0);
    EXPECT_EQ(qeinfo_compare("ab", 2, "ab", 2), 0);
}

}  // namespace
