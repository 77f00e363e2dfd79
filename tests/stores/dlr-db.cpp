// The report store: records written at every save survive a SIGKILL and come back at the
// next start, hash-file records move into LevelDB, expired ones are left out at loading, a
// damaged hash file is rewritten from memory, and a write that fails leaves the record marked
// for the next attempt.
#include "stores/dlr-db.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "connectors/connector-intake.h"
#include "foundation/lock.h"
#include "foundation/memory.h"
#include "messages/dlr.h"
#include "messages/keyword.h"
#include "messages/queue.h"
#include "stores/ldb.h"
#include "stores/tcdb.h"
#include "support/crashchild.h"
#include "support/connfixture.h"
#include "support/engine_standin.h"
#include "support/fakeclock.h"
#include "support/filesizelimit.h"
#include "support/logcapture.h"
#include "support/storedir.h"

namespace {

using Conn = kuvtest::TestConn;

void request(Conn &in, Conn &out, const std::string &id, const std::string &smscid) {
    QE *qe = qe_create();
    qe_option_replace(qe, QRP_KEY_ID, id.c_str());
    qe_option_replace(qe, QRP_KEY_DESTADDR, "4670123456");
    ASSERT_EQ(dlr_add(&in.cc, qe, 1), 0);
    dlr_update(&out.cc, qe, smscid.c_str());
    qe_free0(qe);
}

// The SMSC id of the record of id (message ids are numbers), or "<none>" without a record.
std::string keyword_of(const std::string &id) {
    dlr_t *d = dlr_extractbyid(id.c_str());
    if (!d) return "<none>";
    std::string kw = d->keyword ? d->keyword : "";
    dlr_release(d);
    return kw;
}

// The SMSC's report "delivered" for the record filed under smscid, taken in through the
// output connector; dlr_extract_and_send's answer (1: matched and handed on).
int deliver_report(Conn &out, const std::string &smscid) {
    dlrinfo_t *info = dlrinfo_create();
    vbuf_append(&info->keyword, smscid.c_str());
    info->status = QRP_STATUS_DELIVERED;
    return dlr_extract_and_send(&out.cc, "", "4670123456", info, nullptr);
}

// In a forked child: the report store on LevelDB, every record written.
void start_persistent_child() {
    dlr_settings_t s;
    dlr_settings_get(&s);
    s.persistdlrs = 1;
    dlr_settings_set(&s);
    dlr_db_setbackend(DLR_BACKEND_LEVELDB);
    if (dlr_init() != 0) _exit(2);
}

class DlrDb : public ::testing::Test {
   protected:
    kuvtest::StoreDir dir;
    Conn in{"in"}, out{"out"};
    void SetUp() override { qrp_init_options(); }
    void start(int backend) {
        dlr_db_setbackend(backend);
        ASSERT_EQ(dlr_init(), 0);
        ASSERT_EQ(dlr_db_loadall(0), 0);
    }
};

TEST_F(DlrDb, RecordsSurviveAKillAndAreMatchedAfterReload) {
    for (int round = 0; round < 3; round++) {
        SCOPED_TRACE(round);
        auto r = kuvtest::run_and_kill(
            [&](int fd) {
                dlr_db_setbackend(DLR_BACKEND_LEVELDB);
                if (dlr_init() != 0) _exit(2);
                for (int i = 0;; i++) {
                    std::string id = std::to_string(round * 100000 + i);
                    request(in, out, id, "s" + id);
                    kuvtest::crash_ack(fd, id);
                }
            },
            20 + round * 37, 300);
        ASSERT_TRUE(r.killed);
    }
    start(DLR_BACKEND_LEVELDB);
    kuvtest::EngineRecorder rec;
    int checked = 0;
    for (int round = 0; round < 3; round++) {
        for (int i = 0; i < 20 + round * 37; i++) {
            std::string id = std::to_string(round * 100000 + i);
            ASSERT_EQ(keyword_of(id), "s" + id);
            EXPECT_EQ(deliver_report(out, "s" + id), 1);
            checked++;
        }
    }
    EXPECT_EQ(rec.of("connector_handle_received").size(), (size_t)checked);
    dlr_shutdown();
    // Finished records are gone from the store too.
    start(DLR_BACKEND_LEVELDB);
    EXPECT_EQ(keyword_of("0"), "<none>");
    dlr_shutdown();
}

// A record saved again with more in it grows and moves to the end of the hash file: a kill
// right inside that write leaves it as it was, and every other record in place.
TEST_F(DlrDb, AKillInsideAGrowingHashFileSaveLosesNoRecord) {
    start(DLR_BACKEND_TC);
    for (int i = 0; i < 6; i++) request(in, out, std::to_string(600 + i), "k" + std::to_string(i));
    dlr_shutdown();
    std::string file = dir.spooldir() + "/dlr.hdb";
    int status = kuvtest::run_in_child([&] {
        dlr_db_setbackend(DLR_BACKEND_TC);
        if (dlr_init() != 0 || dlr_db_loadall(0) != 0) _exit(2);
        dlr_t *d = dlr_extractbyid("602");
        if (!d) _exit(3);
        d->keyword = xstrdup(std::string(100000, 'k').c_str());
        d->keyword_without_0 = d->keyword;
        kuvtest::cap_file_size_at(file);
        dlr_db_save(d);
        _exit(0);
    });
    ASSERT_TRUE(WIFSIGNALED(status)) << "child ended with status " << WEXITSTATUS(status);
    EXPECT_EQ(WTERMSIG(status), SIGXFSZ);
    start(DLR_BACKEND_TC);
    EXPECT_EQ(dlr_count(), 6);
    for (int i = 0; i < 6; i++)
        EXPECT_EQ(keyword_of(std::to_string(600 + i)), "k" + std::to_string(i));
    dlr_shutdown();
}

TEST_F(DlrDb, HashFileRecordsMoveIntoLevelDb) {
    start(DLR_BACKEND_TC);
    for (int i = 0; i < 5; i++) request(in, out, std::to_string(500 + i), "k" + std::to_string(i));
    dlr_shutdown();
    ASSERT_TRUE(dir.exists("dlr.hdb"));

    start(DLR_BACKEND_LEVELDB);
    for (int i = 0; i < 5; i++)
        EXPECT_EQ(keyword_of(std::to_string(500 + i)), "k" + std::to_string(i));
    // Each save into LevelDB drops the hash-file copy; the last one drops the file.
    for (int i = 0; i < 5; i++) {
        dlr_t *d = dlr_extractbyid((std::to_string(500 + i)).c_str());
        ASSERT_NE(d, nullptr);
        EXPECT_TRUE(d->flags & DLR_FLAG_IN_TC);
        EXPECT_EQ(dlr_save(d), 0);
        EXPECT_FALSE(d->flags & DLR_FLAG_IN_TC);
        EXPECT_TRUE(d->flags & DLR_FLAG_IN_LEVELDB);
        dlr_release(d);
    }
    EXPECT_FALSE(dir.exists("dlr.hdb"));
    dlr_shutdown();
    start(DLR_BACKEND_LEVELDB);
    for (int i = 0; i < 5; i++)
        EXPECT_EQ(keyword_of(std::to_string(500 + i)), "k" + std::to_string(i));
    EXPECT_FALSE(dir.exists("dlr.hdb"));
    dlr_shutdown();
}

TEST_F(DlrDb, ExpiredRecordsAreLeftOutAtLoading) {
    start(DLR_BACKEND_TC);
    time_t now = time(nullptr);
    for (int i = 0; i < 10; i++) {
        dlr_t *d = dlr_create();
        d->id = xstrdup(("e" + std::to_string(i)).c_str());
        d->created = now - 400000;
        d->expires = i < 3 ? now - 90000 : now + 1000;
        dlr_cache(d);
        ASSERT_EQ(dlr_db_save(d), 0);
    }
    dlr_shutdown();
    start(DLR_BACKEND_TC);
    EXPECT_EQ(dlr_count(), 7);
    EXPECT_EQ(keyword_of("e0"), "<none>");
    EXPECT_EQ(keyword_of("e5"), "");
    dlr_shutdown();
}

TEST_F(DlrDb, ReadOnlyLoadingRewritesADamagedHashFileFromMemory) {
    start(DLR_BACKEND_TC);
    for (int i = 0; i < 3; i++) request(in, out, std::to_string(900 + i), "w" + std::to_string(i));
    dlr_shutdown();
    TCHDB *raw = nullptr;
    ASSERT_EQ(tc_init("dlr", &raw, -1), 0);
    ASSERT_TRUE(tchdbput2(raw, "999", "\xff\xff\xff\xff"));  // cannot be decoded
    tc_close(raw);

    dlr_db_setbackend(DLR_BACKEND_TC);
    ASSERT_EQ(dlr_init(), 0);
    ASSERT_EQ(dlr_db_loadall(1), 0);
    EXPECT_EQ(dlr_count(), 3);
    dlr_shutdown();

    // The file now holds exactly the records that memory held.
    raw = nullptr;
    ASSERT_EQ(tc_init("dlr", &raw, -1), 0);
    EXPECT_EQ(tchdbrnum(raw), 3u);
    int len = 0;
    void *v = tchdbget(raw, "999", 3, &len);
    EXPECT_EQ(v, nullptr);
    free(v);
    tc_close(raw);
    start(DLR_BACKEND_TC);
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(keyword_of(std::to_string(900 + i)), "w" + std::to_string(i));
    dlr_shutdown();
}

TEST_F(DlrDb, AFailedWriteKeepsTheRecordMarkedForTheNextRelease) {
    start(DLR_BACKEND_LEVELDB);
    request(in, out, "77", "fk");
    dlr_t *d = dlr_extractbyid("77");
    ASSERT_NE(d, nullptr);
    EXPECT_TRUE(d->flags & DLR_FLAG_STORED);
    dlr_leveldb_shutdown();  // the database is gone: writes fail
    d->flags &= ~DLR_FLAG_STORED;
    d->flags |= DLR_FLAG_DIRTY;
    EXPECT_NE(dlr_db_save(d), 0);
    EXPECT_TRUE(d->flags & DLR_FLAG_DIRTY);
    EXPECT_FALSE(d->flags & DLR_FLAG_STORED);
    ASSERT_EQ(dlr_leveldb_init(), 0);
    dlr_release(d);  // the last release retries
    d = dlr_extractbyid("77");
    ASSERT_NE(d, nullptr);
    EXPECT_FALSE(d->flags & DLR_FLAG_DIRTY);
    EXPECT_TRUE(d->flags & DLR_FLAG_STORED);
    dlr_release(d);
    dlr_shutdown();
}

}  // namespace

namespace {

// A save whose record the file cannot take (a file-size limit: the library's write of it fails
// with EFBIG, which the library itself takes for a good write) is reported as failed with that
// error, leaves the record marked for the next attempt and the file as it was; once the file
// can grow the next release stores it.
TEST_F(DlrDb, ASaveTheFileCannotTakeIsReportedWithItsErrorAndLeavesNothing) {
    start(DLR_BACKEND_TC);
    request(in, out, "81", "fa");
    request(in, out, "82", "fb");
    std::string path = dir.spooldir() + "/dlr.hdb";
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    std::string grown(3000, 'p');
    {
        kuvtest::FileSizeLimit limit(st.st_size);
        kuvtest::LogCapture log;
        dlr_t *d = dlr_extractbyid("82");
        ASSERT_NE(d, nullptr);
        zot_free(d->xusername);
        d->xusername = xstrdup(grown.c_str());
        d->flags &= ~DLR_FLAG_STORED;
        d->flags |= DLR_FLAG_DIRTY;
        EXPECT_NE(dlr_db_save(d), 0) << "a record the file could not take is reported as stored";
        EXPECT_TRUE(d->flags & DLR_FLAG_DIRTY);
        EXPECT_FALSE(d->flags & DLR_FLAG_STORED);
        std::string said;
        for (const std::string &m : log.messages()) said += m;
        EXPECT_NE(said.find("File too large"), std::string::npos) << said;
        EXPECT_EQ(said.find("success"), std::string::npos) << said;
        limit.lift();
        dlr_release(d);  // the last release writes it again
    }
    dlr_shutdown();
    start(DLR_BACKEND_TC);
    EXPECT_EQ(keyword_of("81"), "fa");
    dlr_t *d = dlr_extractbyid("82");
    ASSERT_NE(d, nullptr);
    EXPECT_STREQ(d->xusername, grown.c_str());
    dlr_release(d);
    dlr_shutdown();
}

// A record held in both databases (a save into LevelDB cut short before the hash-file copy
// went) is loaded once, and finishing it deletes both copies.
TEST_F(DlrDb, RecordInBothDatabasesIsDeletedFromBothWhenFinished) {
    start(DLR_BACKEND_LEVELDB);
    request(in, out, "700", "a700");
    dlr_shutdown();
    start(DLR_BACKEND_TC);
    request(in, out, "700", "b700");
    dlr_shutdown();
    ASSERT_TRUE(dir.exists("dlr.hdb"));

    start(DLR_BACKEND_LEVELDB);
    EXPECT_EQ(dlr_count(), 1);
    EXPECT_EQ(keyword_of("700"), "b700");  // the hash file is read first
    kuvtest::EngineRecorder rec;
    EXPECT_EQ(deliver_report(out, "b700"), 1);
    EXPECT_EQ(keyword_of("700"), "<none>");
    dlr_shutdown();
    EXPECT_FALSE(dir.exists("dlr.hdb"));

    start(DLR_BACKEND_LEVELDB);
    EXPECT_EQ(dlr_count(), 0);
    EXPECT_EQ(keyword_of("700"), "<none>");
    dlr_shutdown();
}

}  // namespace

namespace {

// A rebuild file left by a start that was cut short does not bring its records back.
TEST_F(DlrDb, RebuildFileLeftByAnEarlierStartIsNotMergedIn) {
    start(DLR_BACKEND_TC);
    request(in, out, "901", "x1");
    dlr_shutdown();
    std::string hdb = dir.spooldir() + "/dlr.hdb";
    ASSERT_EQ(rename(hdb.c_str(), (dir.spooldir() + "/dlr-rebuild.hdb").c_str()), 0);

    start(DLR_BACKEND_TC);
    EXPECT_EQ(dlr_count(), 0);
    request(in, out, "902", "x2");
    dlr_shutdown();
    EXPECT_FALSE(dir.exists("dlr-rebuild.hdb"));
    start(DLR_BACKEND_TC);
    EXPECT_EQ(keyword_of("901"), "<none>");
    EXPECT_EQ(keyword_of("902"), "x2");
    dlr_shutdown();
}

}  // namespace

namespace {

// The last records leave the hash file from several threads at once (saves move them into
// LevelDB, removals delete them): the file goes once, and nothing else is lost.
TEST_F(DlrDb, HashFileEmptiedFromSeveralThreadsAtOnce) {
    const int rounds = 4, n = 40, nthreads = 4;
    auto id = [](int round, int i) { return std::to_string(3000 + round * 100 + i); };
    for (int round = 0; round < rounds; round++) {
        SCOPED_TRACE(round);
        start(DLR_BACKEND_TC);
        for (int i = 0; i < n; i++) request(in, out, id(round, i), "m" + id(round, i));
        dlr_shutdown();
        ASSERT_TRUE(dir.exists("dlr.hdb"));
        start(DLR_BACKEND_LEVELDB);
        std::vector<std::thread> threads;
        for (int t = 0; t < nthreads; t++)
            threads.emplace_back([&, t] {
                for (int i = t; i < n; i += nthreads) {
                    dlr_t *d = dlr_extractbyid(id(round, i).c_str());
                    if (!d) continue;
                    if (i % 2)
                        dlr_remove(d);  // held: removed at the release
                    else
                        dlr_save(d);
                    dlr_release(d);
                }
            });
        for (auto &th : threads) th.join();
        EXPECT_FALSE(dir.exists("dlr.hdb"));
        dlr_shutdown();
    }
    start(DLR_BACKEND_LEVELDB);
    EXPECT_FALSE(dir.exists("dlr.hdb"));
    for (int round = 0; round < rounds; round++)
        for (int i = 0; i < n; i++)
            EXPECT_EQ(keyword_of(id(round, i)), i % 2 ? "<none>" : "m" + id(round, i))
                << id(round, i);
    dlr_shutdown();
}

}  // namespace

namespace {

// Two writes of one record taken one after the other (as two releases under the record's
// lock would) and made in either order: what the later one left is what comes back after a
// reopen, a save or a removal.
TEST_F(DlrDb, AWriteTakenEarlierNeverOverwritesALaterOne) {
    const int S = DLR_DB_WRITE_SAVE, R = DLR_DB_WRITE_REMOVE;
    const struct {
        int first, later;
        bool later_made_first;
        const char *left;
    } cases[] = {
        {S, S, false, "new"},   {S, S, true, "new"}, {S, R, false, "<none>"},
        {S, R, true, "<none>"}, {R, S, true, "new"}, {R, S, false, "new"},
    };
    start(DLR_BACKEND_LEVELDB);
    auto setkw = [](dlr_t *d, const char *kw) {
        zot_free(d->keyword);
        d->keyword = xstrdup(kw);
        d->flags |= DLR_FLAG_DIRTY;
    };
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(n);
        dlr_t *d = dlr_create();
        d->id = xstrdup(std::to_string(6100 + n++).c_str());
        d->expires = time(nullptr) + 1000;
        dlr_db_write_t stored, a, b;
        setkw(d, "stored");
        ASSERT_EQ(dlr_db_write_take(d, S, &stored), 0);
        ASSERT_EQ(dlr_db_write_make(&stored), 0);
        setkw(d, "old");
        ASSERT_EQ(dlr_db_write_take(d, c.first, &a), 0);
        setkw(d, "new");
        ASSERT_EQ(dlr_db_write_take(d, c.later, &b), 0);
        EXPECT_EQ(dlr_db_writes_pending(), 2);
        dlr_db_write_t *one = &a, *two = &b;  // the writes point into themselves: not copied
        if (c.later_made_first) std::swap(one, two);
        EXPECT_EQ(dlr_db_write_make(one), 0);
        EXPECT_EQ(dlr_db_write_make(two), 0);
        EXPECT_EQ(dlr_db_writes_pending(), 0);
        dlr_free(d);
    }
    dlr_shutdown();
    start(DLR_BACKEND_LEVELDB);
    for (int i = 0; i < n; i++) EXPECT_EQ(keyword_of(std::to_string(6100 + i)), cases[i].left) << i;
    dlr_shutdown();
}

// Threads take writes of the same record under a lock (as the tracking takes them under the
// record's shard) and make them after letting go of it, in whatever order the threads then
// run: after each round the record comes back from a reopen as the last write taken left it.
TEST_F(DlrDb, WritesMadeOutOfOrderByThreadsLeaveTheLastOneTaken) {
    const int rounds = 100, nthreads = 6, iters = 6;
    start(DLR_BACKEND_LEVELDB);
    std::mutex lock;
    dlr_t *d = dlr_create();
    d->id = xstrdup("8100");
    d->expires = time(nullptr) + 1000;
    std::string left = "<none>";
    for (int round = 0; round < rounds; round++) {
        SCOPED_TRACE(round);
        std::vector<std::thread> threads;
        for (int t = 0; t < nthreads; t++)
            threads.emplace_back([&, t] {
                for (int i = 0; i < iters; i++) {
                    bool remove = (round + t + i) % 7 == 0;
                    dlr_db_write_t w;
                    {
                        std::lock_guard<std::mutex> g(lock);
                        std::string kw = std::to_string(round) + "_" + std::to_string(t) + "_" +
                                         std::to_string(i);
                        zot_free(d->keyword);
                        d->keyword = xstrdup(kw.c_str());
                        int op = remove ? DLR_DB_WRITE_REMOVE : DLR_DB_WRITE_SAVE;
                        ASSERT_EQ(dlr_db_write_take(d, op, &w), 0);
                        if (w.op) left = remove ? "<none>" : kw;
                    }
                    std::this_thread::yield();
                    EXPECT_EQ(dlr_db_write_make(&w), 0);
                }
            });
        for (auto &th : threads) th.join();
        EXPECT_EQ(dlr_db_writes_pending(), 0);
        dlr_shutdown();
        start(DLR_BACKEND_LEVELDB);
        ASSERT_EQ(keyword_of("8100"), left);
    }
    dlr_free(d);
    dlr_shutdown();
}

// Threads hold, change and give back the same few records at once, some through a save by
// the holder, some through a dirty release, some finishing the record (and another thread
// filing it again): once they are done the store holds exactly what memory holds, after a
// reopen too. A write made after its shard is released must never let an older copy land last.
TEST_F(DlrDb, RecordsChangedAndFinishedByManyThreadsAtOnceAreStoredAsMemoryHoldsThem) {
    const int nids = 4, nthreads = 6, iters = 3000;
    start(DLR_BACKEND_LEVELDB);
    auto id = [](int i) { return std::to_string(7300 + i); };
    for (int i = 0; i < nids; i++) request(in, out, id(i), "k" + id(i));
    std::atomic<bool> finished[nids];
    for (auto &f : finished) f = false;
    std::vector<std::thread> threads;
    for (int t = 0; t < nthreads; t++)
        threads.emplace_back([&, t] {
            unsigned r = 12345u + (unsigned)t * 7919u;
            for (int i = 0; i < iters; i++) {
                r = r * 1103515245u + 12345u;
                int k = (int)((r >> 8) % nids);
                std::string kw = "t" + std::to_string(t) + "_" + std::to_string(i);
                int what = (int)((r >> 16) % 16);
                if (what == 0) {
                    // Filed again after another thread finished it.
                    bool was = true;
                    if (finished[k].compare_exchange_strong(was, false))
                        request(in, out, id(k), kw);
                    continue;
                }
                if (what < 6) {
                    QE *qe = qe_create();
                    qe_option_replace(qe, QRP_KEY_ID, id(k).c_str());
                    dlr_update(&out.cc, qe, kw.c_str());  // saved by the holder
                    qe_free0(qe);
                    continue;
                }
                dlr_t *d = dlr_extractbyid(id(k).c_str());
                if (!d) continue;  // held by another thread, or finished
                if (what == 6) {
                    dlr_remove(d);  // removed at the release
                    dlr_release(d);
                    finished[k] = true;
                    continue;
                }
                d->submitted = (time_t)(t * iters + i);
                {
                    // Flags are read by other threads under the record's lock.
                    mutex_guard_t g(dlr_record_lock(d));
                    d->flags |= DLR_FLAG_DIRTY;  // written at the release
                }
                dlr_release(d);
            }
        });
    for (auto &th : threads) th.join();
    EXPECT_EQ(dlr_db_writes_pending(), 0);
    std::vector<std::string> held(nids);
    std::vector<time_t> submitted(nids, -1);
    for (int i = 0; i < nids; i++) {
        held[i] = keyword_of(id(i));
        dlr_t *d = dlr_extractbyid(id(i).c_str());
        if (d) {
            submitted[i] = d->submitted;
            dlr_release(d);
        }
    }
    dlr_shutdown();
    start(DLR_BACKEND_LEVELDB);
    for (int i = 0; i < nids; i++) {
        EXPECT_EQ(keyword_of(id(i)), held[i]) << id(i);
        dlr_t *d = dlr_extractbyid(id(i).c_str());
        EXPECT_EQ(d ? d->submitted : -1, submitted[i]) << id(i);
        if (d) dlr_release(d);
    }
    dlr_shutdown();
}

}  // namespace

namespace {

// A record filed again under its id while another operation holds the old one: the old one,
// released with changes of its own, leaves without writing over the record that took its id.
TEST_F(DlrDb, AReplacedRecordReleasedDirtyDoesNotOverwriteItsReplacement) {
    start(DLR_BACKEND_LEVELDB);
    request(in, out, "7700", "first");
    dlr_t *old = dlr_extractbyid("7700");
    ASSERT_NE(old, nullptr);
    request(in, out, "7700", "second");  // the old record is held: a new one replaces it
    old->flags |= DLR_FLAG_DIRTY;
    dlr_release(old);
    EXPECT_EQ(keyword_of("7700"), "second");
    dlr_shutdown();
    start(DLR_BACKEND_LEVELDB);
    EXPECT_EQ(keyword_of("7700"), "second");
    dlr_shutdown();
}

}  // namespace

namespace {

// The time a message went out is stored with the SMSC's answer rather than on its own. A kill
// after the answer finds both; a kill between the two finds the record as enqueued or newer,
// and the message sent again is answered and matched as ever; a stop between the two writes
// the time.
TEST_F(DlrDb, TheSubmissionTimeIsStoredWithTheSmscAnswerOrAtTheStop) {
    const time_t enqueued = 1700000000, sent = 1700000100;
    const struct {
        const char *name;
        bool answered;
        bool stopped;  // a clean stop instead of a kill
    } cases[] = {
        {"killed after the answer", true, false},
        {"killed before the answer", false, false},
        {"stopped before the answer", false, true},
    };
    kuvtest::FakeClock clock(enqueued);
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string id = std::to_string(5000 + n++), smscid = "t" + id;
        auto steps = [&] {
            clock.set(enqueued);
            start_persistent_child();
            QE *qe = qe_create();
            qe_option_replace(qe, QRP_KEY_ID, id.c_str());
            qe_option_replace(qe, QRP_KEY_DESTADDR, "4670123456");
            if (dlr_add(&in.cc, qe, 1) != 0) _exit(3);
            clock.set(sent);
            vbuf_t *src = vbuf_createbuf("Shop"), *dst = vbuf_createbuf("4670123456");
            dlr_setsubmitted_or_fake(&out.cc, qe, src, dst);
            vbuf_destroy(src);
            vbuf_destroy(dst);
            if (c.answered) dlr_update(&out.cc, qe, smscid.c_str());
            qe_free0(qe);
        };
        if (c.stopped) {
            ASSERT_EQ(kuvtest::run_in_child([&] {
                          steps();
                          dlr_shutdown();
                      }),
                      0);
        } else {
            auto r = kuvtest::run_and_kill(
                [&](int fd) {
                    steps();
                    kuvtest::crash_ack(fd, id);
                    for (;;) pause();
                },
                1);
            ASSERT_TRUE(r.killed);
        }
        clock.set(sent + 50);
        start(DLR_BACKEND_LEVELDB);
        dlr_t *d = dlr_extractbyid(id.c_str());
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(d->created, enqueued);
        if (c.answered || c.stopped) {
            EXPECT_EQ(d->submitted, sent);
        } else {
            EXPECT_TRUE(d->submitted == 0 || d->submitted == sent) << d->submitted;
        }
        EXPECT_STREQ(d->keyword ? d->keyword : "", c.answered ? smscid.c_str() : "");
        dlr_release(d);
        if (!c.answered) {
            // Sent again after the restart and answered this time.
            QE *qe = qe_create();
            qe_option_replace(qe, QRP_KEY_ID, id.c_str());
            qe_option_replace(qe, QRP_KEY_DESTADDR, "4670123456");
            dlr_update(&out.cc, qe, smscid.c_str());
            qe_free0(qe);
        }
        kuvtest::EngineRecorder rec;
        EXPECT_EQ(deliver_report(out, smscid), 1);
        EXPECT_EQ(rec.of("connector_handle_received").size(), 1u);
        EXPECT_EQ(keyword_of(id), "<none>");
        dlr_shutdown();
    }
}

// A finished report taken in as part of a read leaves its record in the store until the
// read's entries (the report's own among them) are written: a kill before that finds the
// record, so that the report the SMSC sends again is matched, even when another thread writes
// out every held record meanwhile; once the read is done the record is gone. A report taken
// in outside any read has its record's removal written at once, as before.
TEST_F(DlrDb, AFinishedReportsRecordLeavesTheStoreOnlyAfterItsReadsEntries) {
    const struct {
        const char *name;
        bool in_read;
        bool read_done;  // the read ended (its entries stored) before the kill
        bool record_left;
    } cases[] = {
        {"killed inside the read", true, false, true},
        {"killed after the read", true, true, false},
        {"taken in outside a read", false, false, false},
    };
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string id = std::to_string(7000 + n++), smscid = "f" + id;
        auto r = kuvtest::run_and_kill(
            [&](int fd) {
                start_persistent_child();
                request(in, out, id, smscid);
                if (ldb_flush_deferred() != 0) _exit(3);
                connectorthread_t ct = {};
                ct.cc = &out.cc;
                // As a reader or its lane takes in a read: records held, one intake.
                ldb_defer_begin();
                if (c.in_read) connector_intake_begin(&ct);
                kuvtest::EngineRecorder rec;
                if (deliver_report(out, smscid) != 1) _exit(4);
                if (rec.of("connector_handle_received").size() != 1) _exit(5);
                if (c.read_done) connector_intake_end(&ct);
                // Another thread's commit writes out every record held so far.
                if (ldb_flush_deferred() != 0) _exit(6);
                kuvtest::crash_ack(fd, id);
                for (;;) pause();
            },
            1);
        ASSERT_TRUE(r.killed);
        ASSERT_EQ(r.acked.size(), 1u);
        start(DLR_BACKEND_LEVELDB);
        EXPECT_EQ(keyword_of(id), c.record_left ? smscid : "<none>");
        dlr_shutdown();
    }
}

// With PERSISTDLRS off a record is never written, so its removal has nothing to write: a
// finished report taken in inside a read (as the receipt lane takes them) removes the record
// without touching the store, and the report's entry is handed on once.
TEST_F(DlrDb, AFinishedReportOfARecordNeverStoredLeavesNothingToRemove) {
    dlr_settings_t s;
    dlr_settings_get(&s);
    s.persistdlrs = 0;
    dlr_settings_set(&s);
    start(DLR_BACKEND_LEVELDB);
    for (bool in_read : {true, false}) {
        SCOPED_TRACE(in_read ? "inside a read" : "outside a read");
        std::string id = in_read ? "8100" : "8101", smscid = "n" + id;
        request(in, out, id, smscid);
        connectorthread_t ct = {};
        ct.cc = &out.cc;
        ldb_defer_begin();
        if (in_read) connector_intake_begin(&ct);
        kuvtest::EngineRecorder rec;
        ASSERT_EQ(deliver_report(out, smscid), 1);
        EXPECT_EQ(rec.of("connector_handle_received").size(), 1u);
        if (in_read) connector_intake_end(&ct);
        ASSERT_EQ(ldb_flush_deferred(), 0);
        ldb_defer_end();
        EXPECT_EQ(keyword_of(id), "<none>");
        EXPECT_EQ(dlr_db_writes_pending(), 0);
    }
    dlr_shutdown();
    start(DLR_BACKEND_LEVELDB);
    EXPECT_EQ(dlr_count(), 0);
    dlr_shutdown();
}

}  // namespace
