// The Tokyo Cabinet layer on real files: paths, opening existing files only, moving aside
// only what the library calls damaged, removal of emptied store files, recreation, changes
// made as transactions that a process killed inside them leaves undone; and map_t with its
// mapping-file lines.
#include <gtest/gtest.h>

#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "foundation/vbuf.h"
#include "stores/storehealth.h"
#include "stores/tcdb.h"
#include "support/crashchild.h"
#include "support/filesizelimit.h"
#include "support/logcapture.h"
#include "support/smalldisk.h"
#include "support/storedir.h"

namespace {

std::string str(vbuf_t *v) {
    return std::string(v->ptr, v->len);
}

TEST(TcPaths, HashAndBtreeUnderSpoolDir) {
    kuvtest::StoreDir dir;
    vbuf_t v;
    vbuf_init0(&v);
    tc_getdbpath("qe", &v);
    EXPECT_EQ(str(&v), dir.spooldir() + "/qe.hdb");
    tc_getdbpath_b("qeinfo", &v);
    EXPECT_EQ(str(&v), dir.spooldir() + "/qeinfo.bdb");
    vbuf_freeptr(&v);
}

TEST(TcInit, ExistingOnlyWithMissingFileGivesNothingAndLogsNoError) {
    kuvtest::StoreDir dir;
    kuvtest::LogCapture log;
    TCHDB *db = reinterpret_cast<TCHDB *>(1);
    EXPECT_EQ(tc_init2("qe", &db, -1, TC_INIT_EXISTING), 0);
    EXPECT_EQ(db, nullptr);
    EXPECT_FALSE(dir.exists("qe.hdb"));
    for (auto &l : log.lines()) EXPECT_GT(XLOG_LEVEL(l.flags), XLOG_ERROR) << l.msg;
}

TEST(TcInit, CreatesPutsAndReopens) {
    kuvtest::StoreDir dir;
    TCHDB *db = nullptr;
    ASSERT_EQ(tc_init("st", &db, -1), 0);
    ASSERT_TRUE(db);
    EXPECT_TRUE(tchdbput2(db, "k", "v"));
    tc_close(db);
    ASSERT_EQ(tc_init2("st", &db, 1 << 20, TC_INIT_EXISTING), 0);
    ASSERT_TRUE(db);
    char *v = tchdbget2(db, "k");
    EXPECT_STREQ(v, "v");
    free(v);
    tc_close(db);
}

// A full disk fails the writes of a store and ends nothing else: the library writes part of a
// file through a shared mapping, and a write to a page the disk has no block for ended the
// process with SIGBUS. Once the disk has room the store takes writes again.
TEST(TcInit, FullDiskFailsWritesInsteadOfEndingTheProcess) {
    kuvtest::StoreDir dir;
    kuvtest::SmallDisk disk(dir.spooldir(), "48m");
    if (!disk.why().empty()) GTEST_SKIP() << disk.why();
    TCHDB *db = nullptr;
    ASSERT_EQ(tc_init("full", &db, -1), 0);
    ASSERT_GT(disk.fill(), 0);
    std::string value(700, 'v');
    int failed = 0, i = 0;
    for (; i < 200000 && failed == 0; i++)
        if (!tchdbput2(db, ("key" + std::to_string(i)).c_str(), value.c_str())) failed++;
    EXPECT_EQ(failed, 1) << "the full disk never failed a write";
    disk.free_space();
    tc_close(db);
    ASSERT_EQ(tc_init2("full", &db, -1, TC_INIT_EXISTING | TC_INIT_KEEP), 0);
    ASSERT_TRUE(db);
    EXPECT_TRUE(tchdbput2(db, "after", "room again"));
    tc_close(db);
}

TEST(TcInit, DamagedFileIsMovedAsideAndLogged) {
    kuvtest::StoreDir dir;
    kuvtest::LogCapture log;
    dir.write("spool/qe.hdb", std::string(300, 'x'));
    dir.write("spool/qe.hdb.wal", "log of an unfinished change");
    TCHDB *db = nullptr;
    EXPECT_EQ(tc_init("qe", &db, -1), -1);
    EXPECT_EQ(db, nullptr);
    EXPECT_FALSE(dir.exists("qe.hdb"));
    EXPECT_TRUE(dir.exists("qe.hdb.broken"));
    // Its log goes with it: left, it would be played into the next file made at the path.
    EXPECT_FALSE(dir.exists("qe.hdb.wal"));
    EXPECT_EQ(dir.read("spool/qe.hdb.broken.wal"), "log of an unfinished change");
    EXPECT_TRUE(log.contains("tc_move: moving `" + dir.spooldir() + "/qe.hdb' to `"));
    // The next start creates a new empty file.
    ASSERT_EQ(tc_init("qe", &db, -1), 0);
    EXPECT_EQ(tchdbrnum(db), 0u);
    tc_close(db);
}

TEST(TcInit, KeepFlagLeavesDamagedFileInPlace) {
    kuvtest::StoreDir dir;
    kuvtest::LogCapture log;
    dir.write("spool/seqno.hdb", "not a database at all, but long enough to hold a header....");
    TCHDB *db = nullptr;
    EXPECT_EQ(tc_init2("seqno", &db, -1, TC_INIT_EXISTING | TC_INIT_KEEP), -1);
    EXPECT_TRUE(dir.exists("seqno.hdb"));
    EXPECT_FALSE(dir.exists("seqno.hdb.broken"));
}

TEST(TcInit, FileThatCannotBeOpenedForLackOfRightsStays) {
    if (geteuid() == 0) GTEST_SKIP() << "root opens any file";
    kuvtest::StoreDir dir;
    TCHDB *db = nullptr;
    ASSERT_EQ(tc_init("qe", &db, -1), 0);
    tc_close(db);
    std::string p = dir.spooldir() + "/qe.hdb";
    ASSERT_EQ(chmod(p.c_str(), 0400), 0);
    kuvtest::LogCapture log;
    EXPECT_EQ(tc_init("qe", &db, -1), -1);
    EXPECT_TRUE(dir.exists("qe.hdb"));
    EXPECT_FALSE(dir.exists("qe.hdb.broken"));
    EXPECT_TRUE(log.contains("left in place"));
    chmod(p.c_str(), 0600);
}

TEST(TcMove, FailedRenameIsReported) {
    kuvtest::StoreDir dir;
    kuvtest::LogCapture log;
    EXPECT_EQ(tc_move((dir.spooldir() + "/nothing.hdb").c_str()), -1);
    EXPECT_TRUE(log.contains("could not move"));
}

int cmp_bytes(const char *a, int al, const char *b, int bl, void *) {
    if (al != bl) return al - bl;
    return memcmp(a, b, al);
}

TEST(TcRemoveEmpty, HashAndBtreeLoseOnlyTheirOwnFile) {
    kuvtest::StoreDir dir;
    TCHDB *h = nullptr;
    TCBDB *b = nullptr;
    ASSERT_EQ(tc_init("x", &h, -1), 0);
    ASSERT_EQ(tc_init_b("x", &b, -1, cmp_bytes, 0), 0);
    mutex_t *hl = mutex_create(), *bl = mutex_create();
    tchdbput2(h, "a", "1");
    tc_close_and_remove_empty(&h, &hl, "x");
    EXPECT_TRUE(h);
    EXPECT_TRUE(dir.exists("x.hdb"));
    tchdbout2(h, "a");
    tc_close_and_remove_empty_b(&b, &bl, "x");
    EXPECT_EQ(b, nullptr);
    EXPECT_FALSE(dir.exists("x.bdb"));
    EXPECT_TRUE(dir.exists("x.hdb"));
    tc_close_and_remove_empty(&h, &hl, "x");
    EXPECT_EQ(h, nullptr);
    EXPECT_FALSE(dir.exists("x.hdb"));
    // The locks outlive their files: the stores destroy them at shutdown.
    ASSERT_NE(hl, nullptr);
    ASSERT_NE(bl, nullptr);
    tc_close_and_remove_empty(&h, &hl, "x");  // already closed: nothing happens
    mutex_destroy(hl);
    mutex_destroy(bl);
}

// Threads that find the handle set, then take the lock, meet a closed file, never a
// destroyed lock or a closed handle.
TEST(TcRemoveEmpty, ConcurrentRemovalsAndLookupsAreSafe) {
    kuvtest::StoreDir dir;
    for (int round = 0; round < 20; round++) {
        TCHDB *h = nullptr;
        ASSERT_EQ(tc_init("race", &h, -1), 0);
        mutex_t *l = mutex_create();
        std::atomic<int> lookups{0};
        auto remover = [&] { tc_close_and_remove_empty(&h, &l, "race"); };
        auto reader = [&] {
            for (int i = 0; i < 50; i++) {
                if (!__atomic_load_n(&h, __ATOMIC_ACQUIRE)) continue;
                mutex_lock(l);
                if (h && tchdbrnum(h) == 0) lookups++;
                mutex_unlock(l);
            }
        };
        std::thread a(remover), b(reader), c(remover), d(reader);
        a.join();
        b.join();
        c.join();
        d.join();
        EXPECT_EQ(h, nullptr);
        EXPECT_FALSE(dir.exists("race.hdb"));
        mutex_destroy(l);
    }
}

TEST(TcRecreate, EmptiesTheStore) {
    kuvtest::StoreDir dir;
    TCHDB *h = nullptr;
    ASSERT_EQ(tc_init("r", &h, -1), 0);
    tchdbput2(h, "a", "1");
    kuvtest::LogCapture log;
    EXPECT_EQ(tc_recreate("r", &h), 0);
    ASSERT_TRUE(h);
    EXPECT_EQ(tchdbrnum(h), 0u);
    EXPECT_TRUE(
        log.contains("tc_recreate: one or more records were corrupt or had expired, "
                     "recreating `r'"));
    tc_close(h);
}

// A rebuild fills a fresh file while the old one stays whole, and the fresh one takes the
// store's place only when the caller says the rewrite went well: a file a rebuild cut short
// left goes first, and a change log beside the old file goes with it, never to be played
// into the new one.
TEST(TcRebuild, ReplacesTheStoreOnlyWhenWholeAndDropsStaleFilesAndLogs) {
    kuvtest::StoreDir dir;
    TCHDB *h = nullptr;
    ASSERT_EQ(tc_init("r", &h, -1), 0);
    tchdbput2(h, "old", "1");
    dir.write("spool/r-rebuild.hdb", "left by a kill");
    dir.write("spool/r-rebuild.hdb.wal", "w");
    kuvtest::LogCapture log;
    ASSERT_EQ(tc_rebuild_begin("r", &h), 0);
    EXPECT_TRUE(log.contains("recreating `r'"));
    ASSERT_TRUE(h);
    EXPECT_EQ(tchdbrnum(h), 0u);
    EXPECT_FALSE(dir.exists("r-rebuild.hdb.wal"));
    tchdbput2(h, "new", "2");
    EXPECT_EQ(tc_rebuild_end("r", &h, 0), -1);
    ASSERT_TRUE(h);
    EXPECT_EQ(tchdbget2(h, "new"), nullptr);
    char *v = tchdbget2(h, "old");
    EXPECT_STREQ(v, "1");
    free(v);
    EXPECT_FALSE(dir.exists("r-rebuild.hdb"));

    ASSERT_EQ(tc_rebuild_begin("r", &h), 0);
    tchdbput2(h, "new", "2");
    dir.write("spool/r.hdb.wal", "w");
    EXPECT_EQ(tc_rebuild_end("r", &h, 1), 0);
    ASSERT_TRUE(h);
    EXPECT_EQ(tchdbget2(h, "old"), nullptr);
    v = tchdbget2(h, "new");
    EXPECT_STREQ(v, "2");
    free(v);
    for (const char *f : {"r.hdb.wal", "r-rebuild.hdb", "r-rebuild.hdb.wal"})
        EXPECT_FALSE(dir.exists(f)) << f;
    tc_close(h);
}

// Each way a store file goes also removes the log of a change a killed process left in it,
// which nothing else would ever clear.
TEST(TcRemove, UnfinishedChangeLogGoesWithItsFile) {
    kuvtest::StoreDir dir;
    TCHDB *h = nullptr;
    TCBDB *b = nullptr;
    ASSERT_EQ(tc_init("gone", &h, -1), 0);
    tc_close(h);
    dir.write("spool/gone.hdb.wal", "w");
    tc_remove("gone");
    EXPECT_FALSE(dir.exists("gone.hdb"));
    EXPECT_FALSE(dir.exists("gone.hdb.wal"));

    ASSERT_EQ(tc_init("r", &h, -1), 0);
    dir.write("spool/r.hdb.wal", "w");
    ASSERT_EQ(tc_recreate("r", &h), 0);
    EXPECT_FALSE(dir.exists("r.hdb.wal"));
    tc_close(h);

    ASSERT_EQ(tc_init("e", &h, -1), 0);
    ASSERT_EQ(tc_init_b("e", &b, -1, cmp_bytes, 0), 0);
    dir.write("spool/e.hdb.wal", "w");
    dir.write("spool/e.bdb.wal", "w");
    tc_close_and_remove_empty(&h, nullptr, "e");
    tc_close_and_remove_empty_b(&b, nullptr, "e");
    for (const char *f : {"e.hdb", "e.hdb.wal", "e.bdb", "e.bdb.wal"})
        EXPECT_FALSE(dir.exists(f)) << f;
}

// Kill points of a change made with tc_atomic, on both kinds of file: inside the write that
// moves a grown record to the end of the file, inside the write of a new record, and right
// after a change returned (a B+tree keeps changes in its page cache until it writes them).
enum class KillAt { GrowingMove, NewRecord, AfterPut, AfterOut };

struct KillCase {
    const char *name;
    bool btree;
    KillAt at;
};

class TcKill : public ::testing::TestWithParam<KillCase> {
   protected:
    kuvtest::StoreDir dir;
    // Big enough to pass the room the library adds to the file ahead of its writes.
    const std::string big = std::string(100000, 'g');
    const std::vector<std::string> keys{"a", "b", "c", "d", "e", "f", "g", "h"};

    bool btree() const { return GetParam().btree; }
    std::string file() const { return dir.spooldir() + (btree() ? "/k.bdb" : "/k.hdb"); }
    bool put(void *db, const std::string &k, const std::string &v) {
        int ecode = 0;
        if (btree()) {
            auto *b = static_cast<TCBDB *>(db);
            return tc_atomic(b, "test", &ecode, [&] {
                return tcbdbput(b, k.data(), (int)k.size(), v.data(), (int)v.size());
            });
        }
        auto *h = static_cast<TCHDB *>(db);
        return tc_atomic(h, "test", &ecode, [&] {
            return tchdbput(h, k.data(), (int)k.size(), v.data(), (int)v.size());
        });
    }
    bool out(void *db, const std::string &k) {
        int ecode = 0;
        if (btree()) {
            auto *b = static_cast<TCBDB *>(db);
            return tc_atomic(b, "test", &ecode,
                             [&] { return tcbdbout(b, k.data(), (int)k.size()); });
        }
        auto *h = static_cast<TCHDB *>(db);
        return tc_atomic(h, "test", &ecode, [&] { return tchdbout(h, k.data(), (int)k.size()); });
    }
    void *open() {
        if (btree()) {
            TCBDB *b = nullptr;
            return tc_init_b("k", &b, -1, cmp_bytes, 0) == 0 ? b : nullptr;
        }
        TCHDB *h = nullptr;
        return tc_init("k", &h, -1) == 0 ? h : nullptr;
    }
    void close(void *db) {
        if (btree())
            tc_close_b(static_cast<TCBDB *>(db));
        else
            tc_close(static_cast<TCHDB *>(db));
    }
    // A value short enough for a failure message.
    static std::string brief(const std::string &v) {
        return v.size() <= 40 ? v : std::to_string(v.size()) + " bytes of " + v[0];
    }
    // Every record, key to value (brief).
    std::map<std::string, std::string> contents() {
        std::map<std::string, std::string> m;
        void *db = open();
        EXPECT_TRUE(db);
        if (!db) return m;
        for (auto &k : std::vector<std::string>{"a", "b", "c", "d", "e", "f", "g", "h", "new"}) {
            int sz = 0;
            char *v = btree() ? static_cast<char *>(tcbdbget(static_cast<TCBDB *>(db), k.data(),
                                                             (int)k.size(), &sz))
                              : static_cast<char *>(tchdbget(static_cast<TCHDB *>(db), k.data(),
                                                             (int)k.size(), &sz));
            if (v) m[k] = brief(std::string(v, sz));
            free(v);
        }
        close(db);
        return m;
    }
};

TEST_P(TcKill, AKilledChangeIsWholeOrUndoneAndNothingStoredBeforeIsLost) {
    void *db = open();
    ASSERT_TRUE(db);
    std::map<std::string, std::string> stored;
    for (auto &k : keys) {
        ASSERT_TRUE(put(db, k, "value of " + k));
        stored[k] = "value of " + k;
    }
    close(db);
    KillAt at = GetParam().at;
    int status = kuvtest::run_in_child([&] {
        void *d = open();
        if (!d) _exit(2);
        switch (at) {
            case KillAt::GrowingMove:
                kuvtest::cap_file_size_at(file());
                put(d, "a", big);
                break;
            case KillAt::NewRecord:
                kuvtest::cap_file_size_at(file());
                put(d, "new", big);
                break;
            case KillAt::AfterPut:
                if (!put(d, "a", "changed")) _exit(5);
                raise(SIGKILL);
                break;
            case KillAt::AfterOut:
                if (!out(d, "b")) _exit(5);
                raise(SIGKILL);
                break;
        }
        _exit(6);
    });
    ASSERT_TRUE(WIFSIGNALED(status)) << "child ended with status " << WEXITSTATUS(status);
    if (at == KillAt::GrowingMove || at == KillAt::NewRecord) {
        EXPECT_EQ(WTERMSIG(status), SIGXFSZ);
    } else {
        EXPECT_EQ(WTERMSIG(status), SIGKILL);
        if (at == KillAt::AfterPut) stored["a"] = "changed";
        if (at == KillAt::AfterOut) stored.erase("b");
    }
    EXPECT_EQ(contents(), stored);
    std::string base = btree() ? "k.bdb" : "k.hdb";
    // The log was played back and emptied (the library keeps an emptied one in place).
    EXPECT_EQ(dir.read("spool/" + base + ".wal"), "");
    EXPECT_FALSE(dir.exists(base + ".broken"));
    // The file takes changes again, the one cut short included.
    db = open();
    ASSERT_TRUE(db);
    EXPECT_TRUE(put(db, "a", big));
    EXPECT_TRUE(put(db, "new", "n"));
    close(db);
    stored["a"] = brief(big);
    stored["new"] = "n";
    EXPECT_EQ(contents(), stored);
}

INSTANTIATE_TEST_SUITE_P(Files, TcKill,
                         ::testing::Values(KillCase{"HashGrowingMove", false, KillAt::GrowingMove},
                                           KillCase{"HashNewRecord", false, KillAt::NewRecord},
                                           KillCase{"HashAfterPut", false, KillAt::AfterPut},
                                           KillCase{"HashAfterOut", false, KillAt::AfterOut},
                                           KillCase{"BtreeGrowingMove", true, KillAt::GrowingMove},
                                           KillCase{"BtreeNewRecord", true, KillAt::NewRecord},
                                           KillCase{"BtreeAfterPut", true, KillAt::AfterPut},
                                           KillCase{"BtreeAfterOut", true, KillAt::AfterOut}),
                         [](const ::testing::TestParamInfo<KillCase> &i) {
                             return std::string(i.param.name);
                         });

// A transaction that cannot begin (here: a folder where the library makes its log) is
// logged, and the change is made all the same. (The library then holds the handle for
// broken and begins no more transactions on it: the next change opens the file again.)
TEST(TcAtomic, ChangeGoesAheadUnprotectedWhenNoTransactionBegins) {
    kuvtest::StoreDir dir;
    TCHDB *h = nullptr;
    ASSERT_EQ(tc_init("nolog", &h, -1), 0);
    ASSERT_EQ(mkdir((dir.spooldir() + "/nolog.hdb.wal").c_str(), 0700), 0);
    kuvtest::LogCapture log;
    int ecode = 0;
    EXPECT_TRUE(tc_atomic(h, "nolog_put", &ecode, [&] { return tchdbput2(h, "k", "v"); }));
    EXPECT_TRUE(
        log.contains("nolog_put: the store cannot be written (could not begin a transaction"));
    EXPECT_FALSE(tc_atomic(h, "nolog_out", &ecode, [&] { return tchdbout2(h, "none"); }));
    EXPECT_NE(ecode, 0);
    EXPECT_TRUE(tc_atomic(h, "nolog_put", &ecode, [&] { return tchdbput2(h, "k2", "v2"); }));
    tc_close(h);
    rmdir((dir.spooldir() + "/nolog.hdb.wal").c_str());
    ASSERT_EQ(tc_init("nolog", &h, -1), 0);
    for (const char *k : {"k", "k2"}) {
        char *v = tchdbget2(h, k);
        EXPECT_STREQ(v, k[1] ? "v2" : "v");
        free(v);
    }
    // With a transaction, a failed change is rolled back and still reports its error.
    EXPECT_FALSE(tc_atomic(h, "out", &ecode, [&] { return tchdbout2(h, "none"); }));
    EXPECT_EQ(ecode, TCENOREC);
    tc_close(h);
}

// A failed write of the transaction log leaves the library holding the handle for broken, and
// it refuses every later transaction on it: the next change opens the file again, so that
// transactions come back as soon as the log can be written, on a hash file and a B+tree file
// alike, with what they held before. A save (tc_atomic_only) is not made without one.
TEST(TcAtomic, TransactionsComeBackOnceTheLogCanBeWrittenAgain) {
    kuvtest::StoreDir dir;
    kuvtest::LogCapture log;
    TCHDB *h = nullptr;
    TCBDB *b = nullptr;
    ASSERT_EQ(tc_init("back", &h, -1), 0);
    ASSERT_EQ(tc_init_b("backb", &b, -1, cmp_bytes, 0), 0);
    int ecode = 0;
    ASSERT_TRUE(tchdbput2(h, "a", "1"));
    ASSERT_TRUE(tcbdbput2(b, "a", "1"));
    for (int i = 0; i < 1000; i++) tcbdbput2(b, ("x" + std::to_string(i)).c_str(), "v");
    // The library makes its log at the first transaction: a folder in its place fails it.
    std::string hwal = dir.spooldir() + "/back.hdb.wal", bwal = dir.spooldir() + "/backb.bdb.wal";
    ASSERT_EQ(mkdir(hwal.c_str(), 0700), 0);
    ASSERT_EQ(mkdir(bwal.c_str(), 0700), 0);
    EXPECT_FALSE(tc_atomic_only(h, "put", &ecode, [&] { return tchdbput2(h, "b", "2"); }));
    EXPECT_NE(ecode, 0);
    EXPECT_FALSE(tc_atomic_only(b, "put", &ecode, [&] { return tcbdbput2(b, "b", "2"); }));
    EXPECT_NE(ecode, 0);
    EXPECT_TRUE(h->fatal && b->hdb->fatal) << "the library no longer holds the handles for broken";
    rmdir(hwal.c_str());
    rmdir(bwal.c_str());
    EXPECT_TRUE(tc_atomic_only(h, "put", &ecode, [&] { return tchdbput2(h, "c", "3"); }));
    EXPECT_TRUE(tc_atomic_only(b, "put", &ecode, [&] { return tcbdbput2(b, "c", "3"); }));
    EXPECT_FALSE(h->fatal);
    EXPECT_FALSE(b->hdb->fatal);
    tc_close(h);
    tc_close_b(b);
    ASSERT_EQ(tc_init("back", &h, -1), 0);
    ASSERT_EQ(tc_init_b("backb", &b, -1, cmp_bytes, 0), 0);
    for (const char *k : {"a", "b", "c"}) {
        char *hv = tchdbget2(h, k), *bv = tcbdbget2(b, k);
        const char *want = *k == 'b' ? nullptr : (*k == 'a' ? "1" : "3");
        EXPECT_STREQ(hv, want) << k;
        EXPECT_STREQ(bv, want) << k;
        free(hv);
        free(bv);
    }
    tc_close(h);
    tc_close_b(b);
}

// A record the file cannot take (a file-size limit: the write fails with EFBIG, which the
// library takes for a good write) fails its change with the system's error, and the change is
// rolled back: the file reads as before, and takes the record once it can grow.
TEST(TcAtomic, ARecordTheFileCannotTakeFailsAndIsRolledBack) {
    kuvtest::StoreDir dir;
    TCHDB *h = nullptr;
    TCBDB *b = nullptr;
    ASSERT_EQ(tc_init("grow", &h, -1), 0);
    ASSERT_EQ(tc_init_b("growb", &b, -1, cmp_bytes, 0), 0);
    int ecode = 0;
    ASSERT_TRUE(tc_atomic_only(h, "put", &ecode, [&] { return tchdbput2(h, "a", "1"); }));
    ASSERT_TRUE(tc_atomic_only(b, "put", &ecode, [&] { return tcbdbput2(b, "a", "1"); }));
    struct stat hs, bs;
    ASSERT_EQ(stat((dir.spooldir() + "/grow.hdb").c_str(), &hs), 0);
    ASSERT_EQ(stat((dir.spooldir() + "/growb.bdb").c_str(), &bs), 0);
    std::string big(20000, 'v');
    {
        kuvtest::FileSizeLimit limit(std::max(hs.st_size, bs.st_size) + 4096);
        EXPECT_FALSE(
            tc_atomic_only(h, "hput", &ecode, [&] { return tchdbput2(h, "b", big.c_str()); }));
        EXPECT_EQ(ecode, TCEWRITE);
        EXPECT_STREQ(tc_errmsg(ecode), "write error: File too large");
        EXPECT_FALSE(tc_atomic_only(b, "bput", &ecode, [&] {
            for (int i = 0; i < 1000; i++) tcbdbput2(b, ("x" + std::to_string(i)).c_str(), "v");
            return tcbdbput2(b, "b", big.c_str());
        }));
        EXPECT_EQ(ecode, TCEWRITE);
        EXPECT_STREQ(tc_errmsg(ecode), "write error: File too large");
    }
    EXPECT_EQ(store_health_failing(), 1);
    for (bool again : {false, true}) {
        SCOPED_TRACE(again);
        char *hv = tchdbget2(h, "b"), *bv = tcbdbget2(b, "b");
        EXPECT_EQ(hv, nullptr);
        EXPECT_EQ(bv, nullptr);
        free(hv);
        free(bv);
        hv = tchdbget2(h, "a");
        bv = tcbdbget2(b, "a");
        EXPECT_STREQ(hv, "1");
        EXPECT_STREQ(bv, "1");
        free(hv);
        free(bv);
        if (again) break;
        tc_close(h);
        tc_close_b(b);
        ASSERT_EQ(tc_init("grow", &h, -1), 0);
        ASSERT_EQ(tc_init_b("growb", &b, -1, cmp_bytes, 0), 0);
    }
    EXPECT_TRUE(tc_atomic_only(h, "put", &ecode, [&] { return tchdbput2(h, "b", big.c_str()); }));
    EXPECT_TRUE(tc_atomic_only(b, "put", &ecode, [&] { return tcbdbput2(b, "b", big.c_str()); }));
    tc_close(h);
    tc_close_b(b);
}

// Stores under a steady flow meet a full disk at many different moments (the sizes of their
// records vary the moment): saves and removals of a hash file, changes of a B+tree file, as
// the queue and its route status make them. Once the disk has room, every change succeeds
// again, and the files take transactions as a fresh handle sees them. (The library changes a
// bucket through its mapping even where the undo record of that change did not fit into the
// log: without room reserved for the log, an aborted change could leave the B+tree naming a
// page the abort removed, and every later change there failed with a read error.)
TEST(TcAtomic, ChangesMeetingAFullDiskAtAnyMomentLeaveFilesThatTakeChangesAgain) {
    for (int variant = 0; variant < 40; variant++) {
        SCOPED_TRACE(variant);
        kuvtest::StoreDir dir;
        kuvtest::SmallDisk disk(dir.spooldir(), "32m");
        if (!disk.why().empty()) GTEST_SKIP() << disk.why();
        TCHDB *h = nullptr;
        TCBDB *b = nullptr;
        ASSERT_EQ(tc_init("flow", &h, -1), 0);
        ASSERT_EQ(tc_init_b("flowb", &b, -1, cmp_bytes, 0), 0);
        const std::string value(300 + variant * 13, 'v');
        int next = 0;
        // One message's changes; the number of them that failed.
        auto step = [&] {
            int failed = 0, ecode = 0;
            std::string k = std::to_string(next);
            failed += !tc_atomic_only(h, "save", &ecode,
                                      [&] { return tchdbput2(h, k.c_str(), value.c_str()); });
            failed += !tc_atomic_only(b, "info", &ecode, [&] {
                return tcbdbput2(b, k.c_str(), value.c_str() + 200);
            });
            if (next >= 40) {
                std::string old = std::to_string(next - 40);
                failed += !tc_remove_record(h, "remove", old.c_str(), int(old.size()), &ecode);
            }
            next++;
            return failed;
        };
        int failed = 0;
        for (int n = 0; n < 100 + variant * 37; n++) failed += step();
        ASSERT_EQ(failed, 0) << "changes failed before the disk was full";
        ASSERT_GT(disk.fill(), 0);
        failed = 0;
        for (int n = 0; n < 60; n++) failed += step();
        EXPECT_GT(failed, 0) << "the full disk failed no change";
        disk.free_space();
        for (int n = 0; n < 20; n++) step();  // the store's health settles
        failed = 0;
        for (int n = 0; n < 100; n++) failed += step();
        EXPECT_EQ(failed, 0) << "changes still fail once the disk has room";
        EXPECT_EQ(store_health_failing(), 0);
        tc_close(h);
        tc_close_b(b);
        // The file as the next start finds it.
        ASSERT_EQ(tc_init_b("flowb", &b, -1, cmp_bytes, TC_INIT_EXISTING), 0);
        ASSERT_TRUE(b);
        failed = 0;
        for (int n = 0; n < 100; n++) {
            int ecode = 0;
            std::string k = std::to_string(next++);
            failed +=
                !tc_atomic_only(b, "info", &ecode, [&] { return tcbdbput2(b, k.c_str(), "x"); });
        }
        EXPECT_EQ(failed, 0) << "the reopened B+tree file refuses changes";
        tc_close_b(b);
    }
}

// A B+tree change that fails after it changed the tree is rolled back whole, also when it
// spread over several of the tree's pages.
TEST(TcAtomic, AFailedBtreeChangeLeavesNothing) {
    kuvtest::StoreDir dir;
    TCBDB *b = nullptr;
    ASSERT_EQ(tc_init_b("undo", &b, -1, cmp_bytes, 0), 0);
    int ecode = 0;
    ASSERT_TRUE(tc_atomic_only(b, "put", &ecode, [&] { return tcbdbput2(b, "a", "1"); }));
    EXPECT_FALSE(tc_atomic_only(b, "put", &ecode, [&] {
        for (int i = 0; i < 1000; i++) tcbdbput2(b, ("x" + std::to_string(i)).c_str(), "v");
        return false;
    }));
    for (int round = 0; round < 2; round++) {
        SCOPED_TRACE(round);
        EXPECT_EQ(tcbdbrnum(b), 1u);
        char *v = tcbdbget2(b, "x5");
        EXPECT_EQ(v, nullptr);
        free(v);
        v = tcbdbget2(b, "a");
        EXPECT_STREQ(v, "1");
        free(v);
        tc_close_b(b);
        ASSERT_EQ(tc_init_b("undo", &b, -1, cmp_bytes, 0), 0);
    }
    tc_close_b(b);
}

TEST(Map, TypesAndLookups) {
    map_t *m = map_create(MAP_INT_STRING);
    map_add_int_string(m, 5, 7, "text");
    map_add_int_string(m, 6, 8, nullptr);
    vbuf_t v;
    vbuf_init0(&v);
    EXPECT_EQ(map_get_int_string(m, 5, -1, &v), 7);
    EXPECT_EQ(str(&v), "text");
    EXPECT_EQ(map_get_int_string(m, 6, -1, &v), 8);
    EXPECT_EQ(str(&v), "");
    EXPECT_EQ(map_get_int_string(m, 9, -1, &v), -1);
    map_free(m);
    EXPECT_EQ(map_get(nullptr, 1, 42), 42);
    EXPECT_EQ(map_get_values(nullptr, 1, nullptr, nullptr), 0);
    m = map_create(MAP_INT);
    map_add(m, -3, 4);
    map_add(m, -3, 5);
    EXPECT_EQ(map_get(m, -3, 0), 5);
    map_free(m);
    vbuf_freeptr(&v);
}

struct ReaderCase {
    maptype_t type;
    const char *line;
    int result, v1, v2;
    const char *text;
};

TEST(MapReader, LinesPerType) {
    const ReaderCase cases[] = {
        {MAP_INT, "1 2", 0, 2, 0, nullptr},
        {MAP_INT, "1", -1, 0, 0, nullptr},
        {MAP_INT_INT, "1 2", 0, 2, 0, nullptr},
        {MAP_INT_INT, "1 2 3", 0, 2, 3, nullptr},
        {MAP_INT_INT, "1", -1, 0, 0, nullptr},
        {MAP_STRING, "1   some text here", 0, 0, 0, "some text here"},
        {MAP_STRING, "1", -1, 0, 0, nullptr},
        {MAP_INT_STRING, "1 9", 0, 9, 0, ""},
        {MAP_INT_STRING, "1 9 rest of it", 0, 9, 0, "rest of it"},
        {MAP_INT_STRING, "1", -1, 0, 0, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        map_t *m = map_create(c.type);
        vbuf_t line, out;
        vbuf_init0(&line);
        vbuf_init0(&out);
        vbuf_append(&line, c.line);
        EXPECT_EQ(map_reader(m, &line), c.result);
        if (c.result == 0) {
            int a = -1, b = -1;
            if (c.type == MAP_INT) {
                EXPECT_EQ(map_get(m, 1, -1), c.v1);
            }
            if (c.type == MAP_INT_INT) {
                EXPECT_EQ(map_get_values(m, 1, &a, &b), 1);
                EXPECT_EQ(a, c.v1);
                EXPECT_EQ(b, c.v2);
            }
            if (c.type == MAP_STRING) {
                EXPECT_EQ(map_get_string(m, 1, &out), 1);
                EXPECT_EQ(str(&out), c.text);
            }
            if (c.type == MAP_INT_STRING) {
                EXPECT_EQ(map_get_int_string(m, 1, -1, &out), c.v1);
                EXPECT_EQ(str(&out), c.text);
            }
        }
        map_free(m);
        vbuf_freeptr(&line);
        vbuf_freeptr(&out);
    }
}

TEST(TcmapForeach, VisitsEveryPointer) {
    TCMAP *m = tcmapnew();
    int a = 1, b = 2;
    int *pa = &a, *pb = &b;
    tcmapput(m, "a", 2, &pa, sizeof pa);
    tcmapput(m, "b", 2, &pb, sizeof pb);
    int sum = 0;
    tcmap_foreach_ro(
        m, [](void *p, void *arg) { *static_cast<int *>(arg) += *static_cast<int *>(p); }, &sum);
    EXPECT_EQ(sum, 3);
    tcmapdel(m);
}

}  // namespace

namespace {

TEST(MapRead, FileStopsAtTheFirstShortLineKeepingEarlierKeys) {
    kuvtest::StoreDir dir;
    dir.write("errors.map", "# code map\n1 2 3\n\n4 5\n6\n7 8 9\n");
    map_t *m = map_create(MAP_INT_INT);
    EXPECT_NE(map_read(m, dir.file("errors.map").c_str()), 0);
    int a = 0, b = 0;
    EXPECT_EQ(map_get_values(m, 1, &a, &b), 1);
    EXPECT_EQ(b, 3);
    EXPECT_EQ(map_get_values(m, 4, &a, &b), 1);
    EXPECT_EQ(b, 0);
    EXPECT_EQ(map_get_values(m, 7, &a, &b), 0);
    map_free(m);
}

}  // namespace
