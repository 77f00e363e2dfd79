// The message id sequence on real files: the window written and synced before its ids go
// out, restarts and crashes, node numbers, --seqno, the legacy stores and UUID texts.
#include <gtest/gtest.h>

#include <signal.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "services/kuvd.h"
#include "stores/ldb.h"
#include "stores/seqno.h"
#include "stores/storehealth.h"
#include "stores/tcdb.h"
#include "support/crashchild.h"
#include "support/logcapture.h"
#include "support/storedir.h"

namespace {

int start(long nodeid = 0, long window = 1, int uuid = 0, int backend = BACKEND_LEVELDB) {
    seqno_settings_t s{nodeid, window, uuid};
    return qe_seqno_init_with(&s, backend);
}

const int64_t N = SEQNO_NODE_FACTOR;

// A reservation nearing the window's end has the next window written ahead: the file changes
// (from before) before its sync, and the window is taken into use after the sync; after a
// restart the ids go on past last. held: the reservation of ids the window holds is made.
void expect_written_ahead(kuvtest::StoreDir &dir, const std::string &before, int64_t last,
                          bool held = false) {
    if (held)
        ASSERT_EQ(seqno_reserve_held(1), 1);
    else
        ASSERT_EQ(seqno_reserve(1), 0);
    for (int i = 0; i < 5000 && (dir.read("spool/seqno2") == before || seqno_left() <= 2); i++)
        usleep(1000);
    EXPECT_NE(dir.read("spool/seqno2"), before);
    EXPECT_GT(seqno_left(), 2);
    qe_seqno_shutdown();
    ASSERT_EQ(start(), 0);
    EXPECT_GT(getseqno2(), last);
    qe_seqno_shutdown();
}

TEST(Seqno, FreshStartGivesOneAndReservesTheNext) {
    kuvtest::StoreDir dir;
    ASSERT_EQ(start(), 0);
    EXPECT_EQ(getseqno2(), 1);
    EXPECT_EQ(dir.read("spool/seqno2"), "2\n");
    EXPECT_EQ(getseqno2(), 2);
    EXPECT_EQ(dir.read("spool/seqno2"), "3\n");
    qe_seqno_shutdown();
    EXPECT_EQ(dir.read("spool/seqno2"), "3\n");
}

TEST(Seqno, WindowIsWrittenOncePerWindowAndRestartContinuesAfterIt) {
    kuvtest::StoreDir dir;
    ASSERT_EQ(start(0, 100), 0);
    EXPECT_EQ(getseqno2(), 1);
    EXPECT_EQ(dir.read("spool/seqno2"), "101\n");
    for (int i = 2; i <= 100; i++) ASSERT_EQ(getseqno2(), i);
    EXPECT_EQ(dir.read("spool/seqno2"), "101\n");
    EXPECT_EQ(getseqno2(), 101);
    EXPECT_EQ(dir.read("spool/seqno2"), "201\n");
    qe_seqno_shutdown();
    // As after a crash that left 101 in the file.
    dir.write("spool/seqno2", "101\n");
    ASSERT_EQ(start(0, 100), 0);
    EXPECT_EQ(getseqno2(), 102);
    qe_seqno_shutdown();
}

TEST(Seqno, LongerOldNumberIsOverwrittenFromOffsetZero) {
    kuvtest::StoreDir dir;
    dir.write("spool/seqno2", "9\n99999\n");
    ASSERT_EQ(start(), 0);
    EXPECT_EQ(getseqno2(), 10);
    EXPECT_EQ(dir.read("spool/seqno2").substr(0, 3), "11\n");
    qe_seqno_shutdown();
    ASSERT_EQ(start(), 0);
    EXPECT_EQ(getseqno2(), 12);
    qe_seqno_shutdown();
}

TEST(Seqno, NodeIdIsPutInFrontAndValidated) {
    kuvtest::StoreDir dir;
    dir.write("spool/seqno2", "15\n");
    {
        kuvtest::LogCapture log;
        ASSERT_EQ(start(7), 0);
        EXPECT_TRUE(log.contains("qe_seqno_init_with: NODEID set to 7"));
    }
    int64_t id = getseqno2();
    EXPECT_EQ(id, 7 * N + 16);
    EXPECT_EQ(seqno_nodeno(id), 7);
    qe_seqno_shutdown();
    {
        kuvtest::LogCapture log;
        ASSERT_EQ(start(9000), 0);
        EXPECT_TRUE(log.contains("NODEID can not be higher than 8999 => value 9000 ignored"));
        EXPECT_TRUE(log.contains("NODEID changed from 7 to 0"));
    }
    EXPECT_EQ(getseqno2(), 17 + 1);
    qe_seqno_shutdown();
}

TEST(Seqno, CounterWrapsWithinTheNode) {
    kuvtest::StoreDir dir;
    dir.write("spool/seqno2", std::to_string(3 * N + N - 1) + "\n");
    ASSERT_EQ(start(3), 0);
    EXPECT_EQ(seqno_get_next(3 * N + N - 1), 3 * N);
    EXPECT_EQ(getseqno2(), 3 * N);
    EXPECT_EQ(getseqno2(), 3 * N + 1);
    qe_seqno_shutdown();
}

TEST(Seqno, StartValueWinsAndLegacyHashFileIsDeletedUnread) {
    kuvtest::StoreDir dir;
    TCHDB *h = nullptr;
    ASSERT_EQ(tc_init("seqno", &h, -1), 0);
    int64_t v = 777;
    tchdbput(h, "seqno", 5, &v, 8);
    tc_close(h);
    seqno_start = 5000;
    ASSERT_EQ(start(2), 0);
    seqno_start = -1;
    EXPECT_EQ(getseqno2(), 2 * N + 5000);
    EXPECT_FALSE(dir.exists("seqno.hdb"));
    qe_seqno_shutdown();
}

TEST(Seqno, LegacyStoresGiveTheStartValue) {
    kuvtest::StoreDir dir;
    // A hash file holding a 4-byte value.
    TCHDB *h = nullptr;
    ASSERT_EQ(tc_init("seqno", &h, -1), 0);
    int32_t v4 = 41;
    tchdbput(h, "seqno", 5, &v4, 4);
    tc_close(h);
    ASSERT_EQ(start(), 0);
    EXPECT_EQ(getseqno2(), 42);
    qe_seqno_shutdown();
    EXPECT_EQ(dir.read("spool/seqno2"), "43\n");
}

TEST(Seqno, LegacyHashFileThatCannotBeOpenedStopsTheStart) {
    kuvtest::StoreDir dir;
    dir.write("spool/seqno.hdb", std::string(400, 'z'));
    EXPECT_EQ(start(), -1);
    EXPECT_TRUE(dir.exists("seqno.hdb"));
    EXPECT_FALSE(dir.exists("seqno.hdb.broken"));
    qe_seqno_shutdown();
}

TEST(Seqno, OldTextFilesAreReadOnceAndDeleted) {
    kuvtest::StoreDir dir;
    dir.write("seqno", "300\n");
    ASSERT_EQ(start(), 0);
    EXPECT_EQ(getseqno2(), 301);
    EXPECT_TRUE(dir.read("seqno").empty());
    qe_seqno_shutdown();
}

TEST(Seqno, LevelDbValueIsUsedWhenTheIdFileHasNone) {
    kuvtest::StoreDir dir;
    ldb_t *db = ldb_open("seqno");
    ASSERT_TRUE(db);
    ASSERT_EQ(ldb_update_record3(db, "seqno", 5, "123", 3), 0);
    ldb_close(db);
    ASSERT_EQ(start(), 0);
    EXPECT_EQ(getseqno2(), 124);
    qe_seqno_shutdown();
}

TEST(Seqno, FailedWindowWriteHandsOutNoId) {
    kuvtest::StoreDir dir;
    // Every write to this file fails with "No space left on device".
    ASSERT_EQ(symlink("/dev/full", (dir.spooldir() + "/seqno2").c_str()), 0);
    ASSERT_EQ(start(), 0);
    kuvtest::LogCapture log;
    int64_t id = 99;
    char text[40] = "";
    EXPECT_EQ(xgetseqno(&id, text), -1);
    EXPECT_EQ(id, 99);
    EXPECT_EQ(getseqno2(), -1);
    EXPECT_TRUE(log.contains("could not write the id window end"));
    qe_seqno_shutdown();
}

// A failing id file is the stores' failing state: one line in the log for it however many
// messages draw ids meanwhile, not one a draw.
TEST(Seqno, FailingIdFileIsSaidOnceNotOnceADraw) {
    kuvtest::StoreDir dir;
    // Not failing from a test before it in this process.
    for (int i = 0; i < 100 && store_health_failing(); i++) store_health_ok();
    ASSERT_EQ(symlink("/dev/full", (dir.spooldir() + "/seqno2").c_str()), 0);
    ASSERT_EQ(start(), 0);
    kuvtest::LogCapture log;
    for (int i = 0; i < 200; i++) ASSERT_EQ(getseqno2(), -1);
    int said = 0;
    for (const std::string &m : log.messages())
        if (m.find("could not write the id window end") != std::string::npos) said++;
    EXPECT_EQ(said, 1);
    EXPECT_TRUE(log.contains("write_idfile: the store cannot be written"));
    EXPECT_EQ(store_health_failing(), 1);
    EXPECT_GE(store_health_failures(), 200u);
    qe_seqno_shutdown();
    // Writes that succeed again end it, and the log says so.
    ASSERT_EQ(unlink((dir.spooldir() + "/seqno2").c_str()), 0);
    ASSERT_EQ(start(), 0);
    for (int i = 0; i < 100; i++) ASSERT_GT(getseqno2(), 0);
    EXPECT_EQ(store_health_failing(), 0);
    EXPECT_TRUE(log.contains("the store can be written again"));
    qe_seqno_shutdown();
}

// A reader holding several messages reserves their ids with one write; the window is no
// smaller than IDWINDOW and a reservation the window already covers writes nothing.
TEST(Seqno, ReservationCoversTheMessagesOfOneRead) {
    struct Case {
        long window, reserve;
        const char *file;  // after the reservation
        long left;
    } cases[] = {{1, 5, "6\n", 5}, {100, 5, "101\n", 100}, {1, 1, "2\n", 1}};
    for (const Case &c : cases) {
        kuvtest::StoreDir dir;
        ASSERT_EQ(start(0, c.window), 0);
        EXPECT_EQ(seqno_left(), 0);
        ASSERT_EQ(seqno_reserve(c.reserve), 0);
        EXPECT_EQ(dir.read("spool/seqno2"), c.file) << c.window << " " << c.reserve;
        EXPECT_EQ(seqno_left(), c.left);
        ASSERT_EQ(seqno_reserve(c.left), 0);
        EXPECT_EQ(dir.read("spool/seqno2"), c.file);
        for (long i = 1; i <= c.left; i++) ASSERT_EQ(getseqno2(), i);
        EXPECT_EQ(dir.read("spool/seqno2"), c.file);
        EXPECT_EQ(seqno_left(), 0);
        EXPECT_EQ(getseqno2(), c.left + 1);
        qe_seqno_shutdown();
        // Restarted after a crash: what was reserved is never given again.
        ASSERT_EQ(start(0, c.window), 0);
        EXPECT_GT(getseqno2(), c.left + 1);
        qe_seqno_shutdown();
    }
    kuvtest::StoreDir dir;
    ASSERT_EQ(symlink("/dev/full", (dir.spooldir() + "/seqno2").c_str()), 0);
    ASSERT_EQ(start(), 0);
    kuvtest::LogCapture log;
    EXPECT_EQ(seqno_reserve(3), -1);
    EXPECT_EQ(seqno_left(), 0);
    EXPECT_EQ(getseqno2(), -1);
    qe_seqno_shutdown();
}

// Reads reserving one right after another are a steady flow: the window grows and the next
// one is written by the helper while this one is in use; a restart still continues after
// everything handed out.
TEST(Seqno, SteadyReservationsHaveTheNextWindowWrittenAhead) {
    kuvtest::StoreDir dir;
    ASSERT_EQ(start(), 0);
    int64_t last = 0;
    ASSERT_EQ(seqno_reserve(10), 0);
    EXPECT_EQ(dir.read("spool/seqno2"), "11\n");
    for (int i = 0; i < 10; i++) last = getseqno2();
    ASSERT_EQ(seqno_reserve(10), 0);  // at once: the window grows beyond the read
    long grown = seqno_left();
    EXPECT_GT(grown, 10);
    EXPECT_LE(grown, 10 + 8192);
    // Nearly using the window up has the next one written without a wait.
    std::string before = dir.read("spool/seqno2");
    while (seqno_left() > 2) last = getseqno2();
    expect_written_ahead(dir, before, last);
}

// A reservation of ids the window holds writes nothing and finds too few as it finds them;
// in a steady flow it has the next window written ahead as a reservation has.
TEST(Seqno, AReservationOfHeldIdsWritesNothingAndAsksAheadInASteadyFlow) {
    {
        kuvtest::StoreDir dir;
        ASSERT_EQ(start(), 0);
        std::string fresh = dir.read("spool/seqno2");
        EXPECT_EQ(seqno_reserve_held(1), 0);  // none held yet
        EXPECT_EQ(dir.read("spool/seqno2"), fresh);
        ASSERT_EQ(seqno_reserve(5), 0);
        std::string file = dir.read("spool/seqno2");
        for (long n : {1L, 5L}) EXPECT_EQ(seqno_reserve_held(n), 1) << n;
        EXPECT_EQ(seqno_reserve_held(6), 0);
        EXPECT_EQ(seqno_left(), 5);
        EXPECT_EQ(dir.read("spool/seqno2"), file);
        qe_seqno_shutdown();
        EXPECT_EQ(seqno_reserve_held(1), 0);  // closed
    }
    kuvtest::StoreDir dir;
    ASSERT_EQ(start(), 0);
    int64_t last = 0;
    ASSERT_EQ(seqno_reserve(10), 0);
    for (int i = 0; i < 10; i++) last = getseqno2();
    ASSERT_EQ(seqno_reserve(10), 0);  // at once: a steady flow
    std::string before = dir.read("spool/seqno2");
    while (seqno_left() > 2) last = getseqno2();
    expect_written_ahead(dir, before, last, true);
}

// Once windows are written ahead, the flow stays steady across a pause longer than the gap
// between reads that starts it: a single draw finding the window used up writes one as large
// as the reads', and a reservation nearing the end still has the next written ahead.
TEST(Seqno, ASteadyFlowKeepsItsWindowsAheadAcrossAPause) {
    kuvtest::StoreDir dir;
    ASSERT_EQ(start(), 0);
    ASSERT_EQ(seqno_reserve(10), 0);
    for (int i = 0; i < 10; i++) getseqno2();
    ASSERT_EQ(seqno_reserve(10), 0);  // at once: a steady flow
    while (seqno_left() > 0) getseqno2();
    int64_t last = getseqno2();
    EXPECT_GT(seqno_left(), 0);
    usleep(120 * 1000);
    while (seqno_left() > 2) last = getseqno2();
    std::string before = dir.read("spool/seqno2");
    expect_written_ahead(dir, before, last);
}

TEST(Seqno, UuidNeedsSchema46) {
    kuvtest::StoreDir dir;
    {
        ASSERT_EQ(start(0, 1, 1), 0);
        kuvtest::LogCapture log;
        int64_t id = 0;
        char text[40];
        ASSERT_EQ(xgetseqno(&id, text), 0);
        EXPECT_STREQ(text, "1");
        EXPECT_TRUE(log.contains("global option UUID requires database schema 46 or later"));
        // Numeric ids come from the plain draw as numbers, their text left unwritten.
        strcpy(text, "untouched");
        ASSERT_EQ(seqno_draw(&id, text), 0);
        EXPECT_EQ(id, 2);
        EXPECT_STREQ(text, "untouched");
        qe_seqno_shutdown();
    }
    int dummy;
    globalprofile = reinterpret_cast<dbprofile_t *>(&dummy);
    globalprofile_schema = 46;
    ASSERT_EQ(start(0, 1, 1), 0);
    int64_t a = 0, b = 0;
    char ta[40], tb[40];
    ASSERT_EQ(xgetseqno(&a, ta), 0);
    ASSERT_EQ(xgetseqno(&b, tb), 0);
    EXPECT_EQ(strlen(ta), 36u);
    EXPECT_STRNE(ta, tb);
    EXPECT_EQ(b, a + 1);
    int64_t c = 0;
    char tc[40] = "";
    ASSERT_EQ(seqno_draw(&c, tc), 1);
    EXPECT_EQ(c, b + 1);
    EXPECT_EQ(strlen(tc), 36u);
    EXPECT_STRNE(tc, tb);
    qe_seqno_shutdown();
    globalprofile = nullptr;
    globalprofile_schema = -1;
}

TEST(Seqno, ConcurrentDrawsAreUnique) {
    kuvtest::StoreDir dir;
    ASSERT_EQ(start(1, 7), 0);
    std::vector<std::vector<int64_t>> got(8);
    std::vector<std::thread> th;
    for (int t = 0; t < 8; t++)
        th.emplace_back([&got, t] {
            for (int i = 0; i < 500; i++) got[t].push_back(getseqno2());
        });
    for (auto &t : th) t.join();
    std::set<int64_t> all;
    for (auto &g : got)
        for (int64_t v : g) {
            EXPECT_GT(v, 0);
            all.insert(v);
        }
    EXPECT_EQ(all.size(), 4000u);
    EXPECT_EQ(*all.rbegin(), N + 4000);
    qe_seqno_shutdown();
}

// Drawers taking ids from the window on disk (seqno_draw) run alongside drawers and readers
// that reserve under the lock, across many small windows and a wrap of the node's counter:
// every id is unique, and each id drawn is below the window end the file holds afterwards.
TEST(Seqno, DrawsInAndOutOfTheLockShareTheWindowsUniquely) {
    for (long window : {1L, 3L, 64L}) {
        kuvtest::StoreDir dir;
        seqno_start = N - 300;  // the counter wraps within the run
        ASSERT_EQ(start(3, window), 0);
        seqno_start = -1;
        std::vector<std::vector<int64_t>> got(6);
        std::vector<std::thread> th;
        for (int t = 0; t < 6; t++)
            th.emplace_back([&got, t] {
                for (int i = 0; i < 400; i++) {
                    int64_t id = -1;
                    if (t % 3 == 0) {
                        char text[40];
                        if (seqno_draw(&id, text) != 0) id = -1;
                    } else if (t % 3 == 1) {
                        if (seqno_reserve(1 + i % 5) != 0) break;
                        id = getseqno2();
                    } else {
                        id = getseqno2();
                    }
                    got[t].push_back(id);
                }
            });
        for (auto &t : th) t.join();
        std::set<int64_t> all;
        for (auto &g : got)
            for (int64_t v : g) {
                EXPECT_EQ(v / N, 3) << v;
                EXPECT_TRUE(all.insert(v).second) << v;
            }
        EXPECT_EQ(all.size(), 2400u);
        // After the wrap the ids are the node's first ones, and the file covers all of them.
        int64_t end = std::stoll(dir.read("spool/seqno2"));
        for (int64_t v : all) {
            if (v >= 3 * N + 10000) continue;  // drawn before the wrap
            EXPECT_LT(v, end) << v;
        }
        qe_seqno_shutdown();
    }
}

// A child draws ids and reports each one; killed at a random point, then a new start must
// never give an id that the child handed out.
TEST(SeqnoDurability, NoIdRepeatsAfterSigkill) {
    std::mt19937 rng(std::random_device{}());
    for (int round = 0; round < 6; round++) {
        kuvtest::StoreDir dir;
        long window = round % 2 ? 1 : 50;
        int kill_after = std::uniform_int_distribution<int>(1, 400)(rng);
        auto r = kuvtest::run_and_kill(
            [window](int fd) {
                seqno_settings_t s{4, window, 0};
                if (qe_seqno_init_with(&s, BACKEND_LEVELDB) != 0) _exit(2);
                for (;;) {
                    int64_t id = getseqno2();
                    if (id < 0) _exit(2);
                    kuvtest::crash_ack(fd, std::to_string(id));
                }
            },
            kill_after, 300);
        ASSERT_TRUE(r.killed);
        ASSERT_GE((int)r.acked.size(), kill_after);
        std::set<int64_t> seen;
        for (auto &a : r.acked) ASSERT_TRUE(seen.insert(std::stoll(a)).second) << a;
        ASSERT_EQ(start(4, window), 0);
        for (int i = 0; i < 200; i++) {
            int64_t id = getseqno2();
            ASSERT_GT(id, *seen.rbegin());
            ASSERT_TRUE(seen.insert(id).second);
        }
        qe_seqno_shutdown();
    }
}

// Where the id file cannot be opened, the legacy hash file is the one place that keeps the
// window's end. Its 4-byte value grows to 8 bytes at the first window, and the grown record
// moves to the end of the file: the child's file size is capped at the file's, so that it dies
// inside that write after the old place is marked free. The next start must still read the old
// value and so give no id again that the value covers.
TEST(SeqnoDurability, AKillInsideAMovingWriteOfTheLegacyHashFileLosesNoWindow) {
    kuvtest::StoreDir dir;
    TCHDB *h = nullptr;
    ASSERT_EQ(tc_init("seqno", &h, -1), 0);
    int32_t v4 = 41;
    ASSERT_TRUE(tchdbput(h, "seqno", 5, &v4, 4));
    tc_close(h);
    // A folder in the id file's place never opens as a file.
    ASSERT_TRUE(std::filesystem::create_directory(dir.spooldir() + "/seqno2"));
    std::string file = dir.spooldir() + "/seqno.hdb";
    int status = kuvtest::run_in_child([&] {
        if (start(0, 1, 0, BACKEND_TC) != 0) _exit(2);
        kuvtest::cap_file_size_at(file);
        getseqno2();
        _exit(0);
    });
    ASSERT_TRUE(WIFSIGNALED(status)) << "child ended with status " << WEXITSTATUS(status);
    EXPECT_EQ(WTERMSIG(status), SIGXFSZ);
    ASSERT_EQ(start(0, 1, 0, BACKEND_TC), 0);
    EXPECT_EQ(getseqno2(), 42);
    EXPECT_EQ(getseqno2(), 43);
    qe_seqno_shutdown();
    EXPECT_FALSE(dir.exists("seqno.hdb.wal"));
    ASSERT_EQ(start(0, 1, 0, BACKEND_TC), 0);
    EXPECT_EQ(getseqno2(), 44);
    qe_seqno_shutdown();
}

// Several intakes drawing at once with IDWINDOW=1, some reserving for a read of several
// messages, share the syncs of the id file: killed at a random point, every id any of them was
// given is unique and below what a new start gives.
TEST(SeqnoDurability, ConcurrentDrawersKilledRepeatNoId) {
    std::mt19937 rng(std::random_device{}());
    for (int round = 0; round < 4; round++) {
        kuvtest::StoreDir dir;
        int kill_after = std::uniform_int_distribution<int>(50, 800)(rng);
        auto r = kuvtest::run_and_kill(
            [](int fd) {
                seqno_settings_t s{2, 1, 0};
                if (qe_seqno_init_with(&s, BACKEND_LEVELDB) != 0) _exit(2);
                std::vector<std::thread> th;
                for (int t = 0; t < 6; t++)
                    th.emplace_back([fd, t] {
                        for (long n = 1;; n = n % 7 + 1) {
                            // Half of the drawers reserve for a read of n messages first.
                            if (t % 2 && seqno_left() == 0 && seqno_reserve(n) != 0) _exit(2);
                            int64_t id = getseqno2();
                            if (id < 0) _exit(2);
                            kuvtest::crash_ack(fd, std::to_string(id));
                        }
                    });
                for (auto &t : th) t.join();
            },
            kill_after, 300);
        ASSERT_TRUE(r.killed);
        std::set<int64_t> seen;
        for (auto &a : r.acked) ASSERT_TRUE(seen.insert(std::stoll(a)).second) << a;
        ASSERT_EQ(start(2, 1), 0);
        int64_t next = getseqno2();
        EXPECT_GT(next, *seen.rbegin());
        qe_seqno_shutdown();
    }
}

}  // namespace
