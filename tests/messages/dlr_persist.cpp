// PERSISTDLRS: with it on, every record that was saved comes back after a SIGKILL; with it
// off, records live in memory only, so a killed process leaves nothing in the store, however
// often its records were updated and released.
#include <gtest/gtest.h>

#include <string>

#include "messages/dlr.h"
#include "messages/keyword.h"
#include "messages/queue.h"
#include "stores/dlr-db.h"
#include "support/connfixture.h"
#include "support/crashchild.h"
#include "support/storedir.h"

namespace {

using Conn = kuvtest::TestConn;

// A request, its SMSC id (an update: the record is released dirty), and a hold and release.
void request(Conn &in, Conn &out, const std::string &id) {
    QE *qe = qe_create();
    qe_option_replace(qe, QRP_KEY_ID, id.c_str());
    qe_option_replace(qe, QRP_KEY_DESTADDR, "4670123456");
    if (dlr_add(&in.cc, qe, 1) != 0) _exit(3);
    dlr_update(&out.cc, qe, ("s" + id).c_str());
    qe_free0(qe);
    dlr_t *d = dlr_extractbyid(id.c_str());
    if (!d) _exit(4);
    d->flags |= DLR_FLAG_DIRTY;
    dlr_release(d);
}

TEST(DlrPersist, ASavedRecordOutlivesAKillOnlyWithPersistdlrsOn) {
    const struct {
        int persistdlrs;
        bool survive;
    } cases[] = {{1, true}, {0, false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.persistdlrs);
        kuvtest::StoreDir dir;
        qrp_init_options();
        Conn in{"in"}, out{"out"};
        auto r = kuvtest::run_and_kill(
            [&](int fd) {
                dlr_settings_t s;
                dlr_settings_get(&s);
                s.persistdlrs = c.persistdlrs;
                dlr_settings_set(&s);
                dlr_db_setbackend(DLR_BACKEND_LEVELDB);
                if (dlr_init() != 0) _exit(2);
                for (int i = 0;; i++) {
                    request(in, out, std::to_string(1000 + i));
                    kuvtest::crash_ack(fd, std::to_string(1000 + i));
                }
            },
            40);
        ASSERT_TRUE(r.killed);
        ASSERT_GE(r.acked.size(), 40u);
        dlr_db_setbackend(DLR_BACKEND_LEVELDB);
        ASSERT_EQ(dlr_init(), 0);
        ASSERT_EQ(dlr_db_loadall(0), 0);
        int found = 0;
        for (const std::string &id : r.acked) {
            dlr_t *d = dlr_extractbyid(id.c_str());
            if (!d) continue;
            found++;
            EXPECT_STREQ(d->keyword, ("s" + id).c_str());
            dlr_release(d);
        }
        EXPECT_EQ(found, c.survive ? int(r.acked.size()) : 0);
        if (!c.survive) {
            EXPECT_EQ(dlr_count(), 0);
        }
        dlr_shutdown();
    }
}

}  // namespace
