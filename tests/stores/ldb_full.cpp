// The LevelDB layer on a disk that fills: a write that fails is reported and leaves nothing
// behind (a restart does not bring it back), a removal that could not be written is held and
// written once the disk has room, the store's failing state lasts until then, and every record
// written before or after the failure is there after a reopen (LevelDB's log writer counted a
// failed append as written, and the next start dropped what followed it). Needs root for the
// tmpfs that plays the disk.
#include <gtest/gtest.h>

#include <string>

#include "foundation/vbuf.h"
#include "stores/ldb.h"
#include "stores/storehealth.h"
#include "support/smalldisk.h"
#include "support/storedir.h"

namespace {

// What a read finds: the value, "" when absent.
std::string read(ldb_t *db, const std::string &key) {
    vbuf_t v;
    vbuf_init0(&v);
    ldb_read_vbuf2(db, key.data(), int(key.size()), &v);
    std::string s(vbuf_notnull(&v), size_t(vbuf_length(&v)));
    vbuf_freeptr(&v);
    return s;
}

TEST(LdbFullDisk, FailedWritesLeaveNothingAndHeldRemovalsLandOnceThereIsRoom) {
    kuvtest::StoreDir dir;
    kuvtest::SmallDisk disk(dir.spooldir(), "8m");
    if (!disk.why().empty()) GTEST_SKIP() << disk.why();
    ldb_t *db = ldb_open_deferrable("full", 0);
    ASSERT_TRUE(db);
    std::string value(900, 'v');
    ASSERT_EQ(ldb_update_record_now(db, "delivered", -1, "entry", 5), 0);
    ASSERT_GT(disk.fill(), 0);
    int written = 0;
    std::string failed;
    for (int i = 0; i < 100000 && failed.empty(); i++) {
        std::string key = "before" + std::to_string(i);
        if (ldb_update_record_now(db, key.c_str(), -1, value.data(), int(value.size())) == 0)
            written++;
        else
            failed = key;
    }
    ASSERT_FALSE(failed.empty()) << "the full disk took every write";
    EXPECT_EQ(store_health_failing(), 1);
    EXPECT_EQ(read(db, failed), "") << "a failed write is not seen";
    // The removal of a delivered entry, held by a scope whose write fails: its end says so,
    // and the removal stays seen and held.
    ldb_defer_begin();
    ldb_update_record3(db, "delivered", -1, nullptr, 0);
    EXPECT_EQ(ldb_defer_end(), -1);
    EXPECT_EQ(read(db, "delivered"), "");

    disk.free_space();
    EXPECT_EQ(ldb_flush_deferred(), 0) << "the held removal is written once there is room";
    for (int i = 0; i < 100; i++) {
        std::string key = "after" + std::to_string(i);
        ASSERT_EQ(ldb_update_record_now(db, key.c_str(), -1, value.data(), int(value.size())), 0);
    }
    EXPECT_EQ(store_health_failing(), 0);
    ldb_close(db);

    db = ldb_open_deferrable("full", 0);
    ASSERT_TRUE(db);
    for (int i = 0; i < written; i++)
        EXPECT_EQ(read(db, "before" + std::to_string(i)), value) << "before" << i;
    EXPECT_EQ(read(db, failed), "") << "a failed write does not come back with the restart";
    EXPECT_EQ(read(db, "delivered"), "") << "the removal written late holds";
    for (int i = 0; i < 100; i++)
        EXPECT_EQ(read(db, "after" + std::to_string(i)), value) << "after" << i;
    ldb_close(db);
}

}  // namespace
