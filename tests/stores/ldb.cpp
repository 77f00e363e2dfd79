// The LevelDB layer on real databases: paths, opening without create, the shared options'
// lifetime, reads, writes, deletes and the walk.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/vbuf.h"
#include "stores/ldb.h"
#include "support/logcapture.h"
#include "support/storedir.h"

namespace {

std::string str(vbuf_t *v) {
    return std::string(v->ptr, v->len);
}

TEST(Ldb, OpenWithoutCreateOnMissingDirGivesNullSilently) {
    kuvtest::StoreDir dir;
    kuvtest::LogCapture log;
    EXPECT_EQ(ldb_open2("nothing", nullptr, 0), nullptr);
    for (auto &l : log.lines()) EXPECT_GT(XLOG_LEVEL(l.flags), XLOG_ERROR) << l.msg;
    EXPECT_TRUE(dir.exists("leveldb"));
    EXPECT_FALSE(dir.exists("leveldb/nothing"));
}

TEST(Ldb, SharedOptionsLiveWhileADatabaseIsOpen) {
    kuvtest::StoreDir dir;
    EXPECT_EQ(ldb_open_count(), 0);
    leveldb_t *a = ldb_open("a");
    leveldb_t *b = ldb_open("b");
    ASSERT_TRUE(a && b);
    EXPECT_EQ(ldb_open_count(), 2);
    ldb_close(a);
    ldb_close(b);
    EXPECT_EQ(ldb_open_count(), 0);
    a = ldb_open("a");
    ASSERT_TRUE(a);
    EXPECT_EQ(ldb_update_record3(a, "k", -1, "v", 1), 0);
    ldb_close(a);
}

TEST(Ldb, ReadWriteDeleteAndWalk) {
    kuvtest::StoreDir dir;
    leveldb_t *db = ldb_open("qe");
    ASSERT_TRUE(db);
    vbuf_t v, k;
    vbuf_init0(&v);
    vbuf_init0(&k);
    std::string bin("a\0b", 3);
    EXPECT_EQ(ldb_update_record3(db, "k1", -1, bin.data(), 3), 0);
    EXPECT_EQ(ldb_read_vbuf2(db, "k1", 2, &v), 0);
    EXPECT_EQ(str(&v), bin);
    vbuf_append(&k, "k2");
    vbuf_init(&v);
    vbuf_append(&v, "x");
    EXPECT_EQ(ldb_update_record(db, &k, &v), 0);
    std::vector<std::string> keys;
    EXPECT_EQ(ldb_foreach(
                  db,
                  [](const char *key, size_t kl, const char *, size_t, time_t, void *arg) {
                      static_cast<std::vector<std::string> *>(arg)->emplace_back(key, kl);
                      return true;
                  },
                  &keys),
              2);
    EXPECT_EQ(keys, (std::vector<std::string>{"k1", "k2"}));
    // The walk stops when told.
    EXPECT_EQ(
        ldb_foreach(
            db, [](const char *, size_t, const char *, size_t, time_t, void *) { return false; },
            nullptr),
        1);
    EXPECT_EQ(ldb_update_record2(db, "k1", 2, nullptr), 0);
    vbuf_append(&v, "stale");
    EXPECT_EQ(ldb_read_vbuf2(db, "k1", -1, &v), 0);
    EXPECT_EQ(v.len, 0u);
    // NULL database or key: 0, target untouched.
    vbuf_append(&v, "keep");
    EXPECT_EQ(ldb_read_vbuf2(nullptr, "k2", -1, &v), 0);
    EXPECT_EQ(str(&v), "keep");
    EXPECT_EQ(ldb_update_record3(nullptr, "k", -1, "v", 1), 0);
    ldb_close(db);
    // Values survive a reopen.
    db = ldb_open2("qe", nullptr, 0);
    ASSERT_TRUE(db);
    EXPECT_EQ(ldb_read_vbuf(db, &k, &v), 0);
    EXPECT_EQ(str(&v), "x");
    ldb_close(db);
    vbuf_freeptr(&v);
    vbuf_freeptr(&k);
}

TEST(Ldb, SecondOpenOfALockedDatabaseIsAnError) {
    kuvtest::StoreDir dir;
    leveldb_t *db = ldb_open("locked");
    ASSERT_TRUE(db);
    kuvtest::LogCapture log;
    EXPECT_EQ(ldb_open("locked"), nullptr);
    EXPECT_TRUE(log.contains("leveldb_open returned error"));
    EXPECT_EQ(ldb_open_count(), 1);
    ldb_close(db);
}

}  // namespace
