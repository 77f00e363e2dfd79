// The LevelDB layer coming back from a disk that failed, without root: an environment under
// the databases fails writes on request (support/faultenv.h), partly as a full tmpfs does or
// whole as an I/O error or a read-only disk does. A database that met the failure in its own
// work (a memory table written out) fails every later write with it until it is opened again;
// the layer does that once the disk takes writes again, while other threads read and write
// it, and says so in the log. Nothing written before the failure is lost, and nothing whose
// write failed comes back.
#include <errno.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "foundation/vbuf.h"
#include "stores/ldb-logfile.h"
#include "stores/ldb.h"
#include "stores/storehealth.h"
#include "support/faultenv.h"
#include "support/logcapture.h"
#include "support/storedir.h"

namespace {

std::string read(ldb_t *db, const std::string &key) {
    vbuf_t v;
    vbuf_init0(&v);
    ldb_read_vbuf2(db, key.data(), int(key.size()), &v);
    std::string s(vbuf_notnull(&v), size_t(vbuf_length(&v)));
    vbuf_freeptr(&v);
    return s;
}

int put(ldb_t *db, const std::string &key, const std::string &value) {
    return ldb_update_record_now(db, key.data(), int(key.size()), value.data(), int(value.size()));
}

struct Fault {
    const char *name;
    int err;
    bool partial;
};

class LdbFaults : public ::testing::TestWithParam<Fault> {
   protected:
    void SetUp() override { kuv_ldb::set_base_env(&env); }
    void TearDown() override { kuv_ldb::set_base_env(nullptr); }
    kuvtest::FaultEnv env;
};

TEST_P(LdbFaults, ADatabaseThatFailedInItsOwnWorkTakesWritesOnceTheDiskDoes) {
    kuvtest::StoreDir dir;
    kuvtest::LogCapture log;
    ldb_t *db = ldb_open("faults");
    ASSERT_TRUE(db);
    ASSERT_EQ(put(db, "before", "kept"), 0);
    // A value as large as the memory table: the next write makes LevelDB write the table out,
    // and that write fails.
    ASSERT_EQ(put(db, "large", std::string(5u << 20, 'l')), 0);
    env.fail(GetParam().err, GetParam().partial);
    EXPECT_EQ(put(db, "failed", "lost"), -1);
    // Readers and writers of the database all along, the reopening among them.
    std::atomic<bool> stop{false};
    std::vector<std::thread> users;
    struct Joined {
        std::atomic<bool> &stop;
        std::vector<std::thread> &users;
        ~Joined() { end(); }
        void end() {
            stop.store(true);
            for (std::thread &u : users)
                if (u.joinable()) u.join();
        }
    } joined{stop, users};
    for (int t = 0; t < 4; t++)
        users.emplace_back([&, t] {
            for (int i = 0; !stop.load(); i++) {
                EXPECT_EQ(read(db, "before"), "kept");
                put(db, "user" + std::to_string(t), std::to_string(i));
                if (i % 64 == 0) {
                    ldb_iter_t *it = ldb_iter_create(db, 0);
                    for (ldb_iter_seek_to_first(it); ldb_iter_valid(it); ldb_iter_next(it)) {
                    }
                    ldb_iter_destroy(it);
                }
                usleep(200);
            }
        });
    // Until LevelDB has given the table up (bounded).
    for (int i = 0; i < 1000 && env.tables_given_up() == 0; i++) usleep(10000);
    ASSERT_GT(env.tables_given_up(), 0u) << "LevelDB never wrote its memory table out";
    EXPECT_EQ(put(db, "failed", "lost"), -1);
    EXPECT_EQ(store_health_failing(), 1);
    env.heal();
    // The disk takes writes again: so does the database, within the layer's next look (each
    // write bounded).
    for (int i = 0; i < 100; i++) {
        std::string key = "after" + std::to_string(i);
        int rc = -1;
        for (int n = 0; n < 300 && rc != 0; n++)
            if ((rc = put(db, key, "written")) != 0) usleep(10000);
        ASSERT_EQ(rc, 0) << "the database still refuses every write";
    }
    joined.end();
    EXPECT_EQ(store_health_failing(), 0);
    EXPECT_TRUE(log.contains("the store can be written again"));
    EXPECT_TRUE(log.contains("ldb_reopen: the database `faults' refused every write"));
    EXPECT_EQ(read(db, "before"), "kept");
    EXPECT_EQ(read(db, "large").size(), size_t(5u << 20));
    EXPECT_EQ(read(db, "failed"), "");
    ldb_close(db);

    db = ldb_open("faults");
    ASSERT_TRUE(db);
    EXPECT_EQ(read(db, "before"), "kept");
    EXPECT_EQ(read(db, "large").size(), size_t(5u << 20));
    EXPECT_EQ(read(db, "failed"), "") << "a failed write does not come back with the restart";
    EXPECT_EQ(read(db, "after0"), "written");
    EXPECT_EQ(read(db, "after99"), "written");
    ldb_close(db);
}

// A failure of whole calls that LevelDB did not meet in its own work needs no reopening: the
// first write after it succeeds.
TEST_P(LdbFaults, AWriteThatFailedAloneLeavesTheDatabaseTakingWrites) {
    kuvtest::StoreDir dir;
    kuvtest::LogCapture log;
    ldb_t *db = ldb_open("faults");
    ASSERT_TRUE(db);
    ASSERT_EQ(put(db, "before", "kept"), 0);
    env.fail(GetParam().err, GetParam().partial);
    EXPECT_EQ(put(db, "failed", "lost"), -1);
    env.heal();
    EXPECT_EQ(put(db, "after", "written"), 0);
    EXPECT_FALSE(log.contains("ldb_reopen"));
    ldb_close(db);
    db = ldb_open("faults");
    ASSERT_TRUE(db);
    EXPECT_EQ(read(db, "before"), "kept");
    EXPECT_EQ(read(db, "failed"), "");
    EXPECT_EQ(read(db, "after"), "written");
    ldb_close(db);
}

// Records held by a scope whose flush met the failure are held again, and go out with a flush
// once the database is opened again.
TEST_P(LdbFaults, HeldRecordsOfAFailedFlushLandOnceTheDatabaseIsOpenedAgain) {
    kuvtest::StoreDir dir;
    kuvtest::LogCapture log;
    ldb_t *db = ldb_open("held");
    ASSERT_TRUE(db);
    ldb_set_deferrable(db, 0);
    ASSERT_EQ(put(db, "delivered", "entry"), 0);
    ASSERT_EQ(put(db, "large", std::string(5u << 20, 'l')), 0);
    env.fail(GetParam().err, GetParam().partial);
    ldb_defer_begin();
    ldb_update_record3(db, "delivered", -1, nullptr, 0);
    ldb_update_record3(db, "report", -1, "kept", 4);
    EXPECT_EQ(ldb_defer_end(), -1);
    for (int i = 0; i < 1000 && env.tables_given_up() == 0; i++) usleep(10000);
    ASSERT_GT(env.tables_given_up(), 0u) << "LevelDB never wrote its memory table out";
    EXPECT_EQ(ldb_flush_deferred(), -1);
    env.heal();
    int rc = -1;
    for (int n = 0; n < 300 && rc != 0; n++)
        if ((rc = ldb_flush_deferred()) != 0) usleep(10000);
    EXPECT_EQ(rc, 0) << "the held records never landed";
    EXPECT_TRUE(log.contains("ldb_reopen: the database `held' refused every write"));
    ldb_close(db);
    db = ldb_open("held");
    ASSERT_TRUE(db);
    EXPECT_EQ(read(db, "delivered"), "") << "the removal held";
    EXPECT_EQ(read(db, "report"), "kept");
    EXPECT_EQ(read(db, "large").size(), size_t(5u << 20));
    ldb_close(db);
}

INSTANTIATE_TEST_SUITE_P(Faults, LdbFaults,
                         ::testing::Values(Fault{"FullDisk", ENOSPC, true},
                                           Fault{"IoError", EIO, false},
                                           Fault{"ReadOnly", EROFS, false}),
                         [](const ::testing::TestParamInfo<Fault> &p) {
                             return std::string(p.param.name);
                         });

}  // namespace
