// A message queued on a connector that saves no SMSC ids and moved by an operator to one that
// does: once sent there, the keyword store holds it under the id its client was given, with
// the id the SMSC answered, as for a message routed there from the start.
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "e2e/kuvd_stand.h"
#include "foundation/memory.h"
#include "foundation/util.h"
#include "services/kuvd.h"
#include "stores/kwstore.h"
#include "support/nodepeer.h"
#include "support/ports.h"
#include "support/qrpclient.h"

#ifndef KUVD_BIN
#error "KUVD_BIN names the kuvd program under test"
#endif

namespace {

TEST(MovedSmscIds, AMessageMovedToAConnectorThatSavesSmscIdsIsRecorded) {
    std::string why = kuvtest::NodePeer::missing();
    if (!why.empty()) GTEST_SKIP() << why;
    kuvtest::NodePeer smsc("smpp-peer.js", {"server"});
    std::string line;
    ASSERT_TRUE(smsc.until("listening", line, 15000));
    int smsc_port = std::stoi(kuvtest::json_field(line, "port"));
    int qrp_port = kuvtest::free_port();
    int key = 0x65000000 | ((getpid() & 0xffff) << 8);
    // "out" has no SMSC behind it, so the message waits there until it is moved.
    kuvtest::KuvdStand kuvd(key, kuvtest::free_port(),
                            "alice secret ROUTE=out\nadmin adminpw ADMIN ROUTE=out\n",
                            "CONNECTOR saver <\nTYPE=OUTGOING\nPROTOCOL=SMPP\nADDRESS=127.0.0.1:" +
                                std::to_string(smsc_port) +
                                "\nINSTANCES=1\nUSERNAME=kuv\nPASSWORD=pw\nSAVE_SMSCIDS=1\n>\n"
                                "CONNECTOR qrp <\nTYPE=INCOMING\nPROTOCOL=QRP\nADDRESS=127.0.0.1:" +
                                std::to_string(qrp_port) + "\nINSTANCES=2\nUSERS=users.txt\n>\n");
    ASSERT_TRUE(kuvd.start()) << kuvd.dir().read("kuvd.out");
    std::string id;
    {
        kuvtest::NodePeer client(
            "smpp-peer.js",
            {"client", std::to_string(kuvd.in_port()), "system_id=alice", "password=secret",
             "source=4911", "destination=4922", "text=moved later"});
        ASSERT_TRUE(client.until("submit_sm_resp", line, 20000));
        id = kuvtest::json_field(line, "message_id");
        client.wait(15000);
    }
    ASSERT_FALSE(id.empty()) << line;
    for (int i = 0; i < 100 && !kuvtest::port_open(qrp_port); i++) usleep(50000);
    kuvtest::QrpClient admin(qrp_port);
    ASSERT_EQ(admin.call(1, {{22, "admin"}, {23, "adminpw"}}).code(), 0);
    ASSERT_EQ(admin.call(33, {{59, "out"}, {60, "saver"}}).code(), 0);
    ASSERT_TRUE(smsc.until("\"submit_sm\"", line, 30000)) << kuvd.dir().read("log/connector.saver");
    std::string smscid = kuvtest::json_field(line, "message_id");
    ASSERT_FALSE(smscid.empty()) << line;
    // The answer is recorded by the sending thread: the stop waits for it.
    admin.call(3);
    EXPECT_EQ(kuvd.stop(), 0);

    char *old_spooldir = spooldir, *old_kuvdir = kuvdir;
    spooldir = xstrdup(kuvd.dir().spooldir().c_str());
    kuvdir = xstrdup(kuvd.dir().path().c_str());
    kwstore_db_setbackend(BACKEND_TC);
    ASSERT_EQ(kwstore_init(), 0);
    pbuf_t *found = kwstore_get(nullptr, "4911", "4922", id.c_str());
    ASSERT_EQ(pbuf_size(found), 1) << kuvd.dir().read("log/connector.saver");
    auto *e = static_cast<kwentry_t *>(pbuf_getat(found, 0));
    EXPECT_STREQ(e->kw_out, smscid.c_str());
    pbuf_free(found);
    kwstore_shutdown();
    kwstore_db_setbackend(BACKEND_NONE);
    zot_free(spooldir);
    zot_free(kuvdir);
    spooldir = old_spooldir;
    kuvdir = old_kuvdir;
}

}  // namespace
