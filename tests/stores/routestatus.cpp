// The route-status store on real files, for both back-ends: records by id, status changes
// of known ids only, trimming to ROUTELOGSIZE oldest first and at most once a second, the
// LevelDB insertion chain across restarts, the one-way migration from the B+tree file, and
// B+tree records that a killed process had stored.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <ostream>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "connectors/connector-types.h"
#include "connectors/routelog.h"
#include "messages/keyword.h"
#include "messages/queue.h"
#include "services/kuvd.h"
#include "stores/ldb.h"
#include "stores/record.h"
#include "stores/routestatus.h"
#include "stores/tcdb.h"
#include "support/crashchild.h"
#include "support/storedir.h"

namespace {

void add(const std::string &id, time_t start, int status = 1, const char *user = nullptr) {
    QE *qe = qe_create();
    qe_option_replace(qe, QRP_KEY_ID, id.c_str());
    qe_option_replace(qe, QRP_KEY_STARTSECS, std::to_string(start).c_str());
    if (user) qe_option_replace(qe, QRP_KEY_XUSERNAME, user);
    qeinfo_db_update(qe, status);
    qe_free0(qe);
}

// Adds a record for an id drawn a moment ago, as the intake does (gathered on a gathering
// thread).
void add_new(const std::string &id, time_t start, int status = 1) {
    QE *qe = qe_create();
    qe_option_replace(qe, QRP_KEY_ID, id.c_str());
    qe_option_replace(qe, QRP_KEY_STARTSECS, std::to_string(start).c_str());
    qeinfo_db_add_new(qe, status);
    qe_free0(qe);
}

// Adds and trims as the route log does after each new record.
void add_trim(const std::string &id, time_t start, int maxsize) {
    add(id, start);
    qeinfo_db_trim(maxsize, start);
}

bool has(const std::string &id) {
    qeinfo_t info;
    qeinfo_init(&info);
    int found = qeinfo_db_find(id.c_str(), &info);
    qeinfo_destroy(&info);
    return found == 1;
}

// Whether the old B+tree file (open beside LevelDB) still holds the id.
bool in_old_file(const std::string &id) {
    qeinfo_t info;
    qeinfo_init(&info);
    int found = qeinfo_tc_find(id.c_str(), &info);
    qeinfo_destroy(&info);
    return found == 1;
}

// Reads one key of the closed LevelDB store.
std::string ldb_value(const char *key) {
    ldb_t *db = ldb_open2("qeinfo", 0);
    if (!db) return "<no db>";
    vbuf_t v;
    vbuf_init0(&v);
    ldb_read_vbuf2(db, key, -1, &v);
    std::string out(v.ptr ? v.ptr : "", v.len);
    vbuf_freeptr(&v);
    ldb_close(db);
    return out;
}

class RouteStatusTest : public ::testing::TestWithParam<int> {
   protected:
    void SetUp() override {
        qrp_init_options();
        qeinfo_db_setbackend(GetParam());
        ASSERT_EQ(qeinfo_db_init(), 0);
    }
    void TearDown() override { qeinfo_db_shutdown(); }
    kuvtest::StoreDir dir_;
};

TEST_P(RouteStatusTest, RecordsByIdAndStatusChanges) {
    add("1001", 1700000000, 2, "alice");
    qeinfo_t info;
    qeinfo_init(&info);
    ASSERT_EQ(qeinfo_db_find("1001", &info), 1);
    EXPECT_EQ(info.status, 2);
    EXPECT_EQ(info.startsecs, 1700000000);
    EXPECT_EQ(std::string(info.username.ptr, info.username.len), "alice");

    add("1001", 1700000500, 3);  // the start time stays that of the first update
    qeinfo_db_set_status("1001", 7);
    qeinfo_destroy(&info);
    qeinfo_init(&info);
    ASSERT_EQ(qeinfo_db_find("1001", &info), 1);
    EXPECT_EQ(info.status, 7);
    EXPECT_EQ(info.startsecs, 1700000000);
    EXPECT_EQ(std::string(info.username.ptr, info.username.len), "alice");
    qeinfo_destroy(&info);

    qeinfo_db_set_status("2002", 7);  // no record: nothing is created
    EXPECT_FALSE(has("2002"));
    EXPECT_EQ(qeinfo_db_find(nullptr, &info), 0);

    // Reopening finds the same records.
    qeinfo_db_shutdown();
    ASSERT_EQ(qeinfo_db_init(), 0);
    EXPECT_TRUE(has("1001"));
}

TEST_P(RouteStatusTest, TrimKeepsTheNewestOncePerSecond) {
    for (int i = 1; i <= 5; i++) add_trim(std::to_string(100 + i), 1000 + i, 3);
    EXPECT_FALSE(has("101"));
    EXPECT_FALSE(has("102"));
    for (int i = 3; i <= 5; i++) EXPECT_TRUE(has(std::to_string(100 + i)));

    qeinfo_db_trim(1, 1005);  // same second: nothing
    EXPECT_TRUE(has("103"));
    qeinfo_db_trim(1, 1004);  // earlier than the last trim: nothing
    EXPECT_TRUE(has("103"));
    qeinfo_db_trim(1, 1006);
    EXPECT_FALSE(has("103"));
    EXPECT_FALSE(has("104"));
    EXPECT_TRUE(has("105"));
}

// A thread that leaves its trims to the housekeeping turn keeps every record until the turn
// makes the trim it noted; once no turn has made one for a few seconds it trims itself, and
// other threads trim as they always do.
TEST_P(RouteStatusTest, TrimsLeftToTheHousekeepingTurn) {
    std::thread([] {
        qeinfo_db_trim_elsewhere(1);
        // Within three seconds of the first trim noted: all left to the turn.
        for (int i = 1; i <= 4; i++) add_trim(std::to_string(200 + i), 1000 + std::min(i, 3), 2);
    }).join();
    for (int i = 1; i <= 4; i++) EXPECT_TRUE(has(std::to_string(200 + i))) << i;
    qeinfo_db_trim_due();  // to two records, as of the latest second noted
    EXPECT_FALSE(has("201"));
    EXPECT_FALSE(has("202"));
    EXPECT_TRUE(has("203"));
    EXPECT_TRUE(has("204"));
    qeinfo_db_trim_due();  // nothing noted since: nothing
    EXPECT_TRUE(has("203"));

    std::thread([] {
        qeinfo_db_trim_elsewhere(1);
        add_trim("205", 1004, 2);  // noted
        add_trim("206", 1005, 2);  // noted: the turn may still come
        EXPECT_TRUE(has("203"));
        add_trim("207", 1007, 2);  // no turn for three seconds: trimmed here
    }).join();
    for (const char *gone : {"203", "204", "205"}) EXPECT_FALSE(has(gone)) << gone;
    EXPECT_TRUE(has("206"));
    EXPECT_TRUE(has("207"));

    add_trim("208", 1008, 2);  // this thread left nothing: it trims at once
    EXPECT_FALSE(has("206"));
    EXPECT_TRUE(has("207"));
    EXPECT_TRUE(has("208"));
}

INSTANTIATE_TEST_SUITE_P(Backends, RouteStatusTest, ::testing::Values(BACKEND_TC, BACKEND_LEVELDB),
                         [](const auto &info) {
                             return std::string(info.param == BACKEND_TC ? "TC" : "LevelDB");
                         });

class RouteStatusLevelDb : public ::testing::Test {
   protected:
    void SetUp() override {
        qrp_init_options();
        qeinfo_db_setbackend(BACKEND_LEVELDB);
    }
    kuvtest::StoreDir dir_;
};

TEST_F(RouteStatusLevelDb, ChainCountAndRestart) {
    ASSERT_EQ(qeinfo_db_init(), 0);
    // All five in the same second: only the first add trims (nothing).
    for (int i = 1; i <= 5; i++) add_trim(std::to_string(i), 1000, 3);
    EXPECT_EQ(qeinfo_leveldb_count_records(), 5);
    add("3", 1000, 4);  // an update neither extends the chain nor counts
    EXPECT_EQ(qeinfo_leveldb_count_records(), 5);
    qeinfo_db_trim(3, 1001);
    EXPECT_EQ(qeinfo_leveldb_count_records(), 3);
    EXPECT_FALSE(has("1"));
    EXPECT_FALSE(has("2"));
    qeinfo_db_shutdown();
    EXPECT_EQ(ldb_value("first"), "3");
    EXPECT_EQ(ldb_value("last"), "5");
    EXPECT_EQ(ldb_value("next-3"), "4");
    EXPECT_EQ(ldb_value("next-1"), "");

    ASSERT_EQ(qeinfo_db_init(), 0);
    EXPECT_EQ(qeinfo_leveldb_count_records(), 3);
    qeinfo_db_trim(3, 1002);  // nothing extra
    EXPECT_EQ(qeinfo_leveldb_count_records(), 3);
    add_trim("6", 1003, 3);  // joins the chain after the restored last id
    EXPECT_FALSE(has("3"));
    EXPECT_TRUE(has("6"));
    qeinfo_db_shutdown();
    EXPECT_EQ(ldb_value("first"), "4");
    EXPECT_EQ(ldb_value("next-5"), "6");
    EXPECT_EQ(ldb_value("last"), "6");
}

// A gathering thread's new records join the chain in the order made, a chunk at a time and
// the rest at the end; a look at one of them (find, status) joins it first, and one made again
// under the same id is not chained twice. The chain reads back the same after a restart.
TEST_F(RouteStatusLevelDb, GatheredNewRecordsJoinTheChainInTheOrderMade) {
    ASSERT_EQ(qeinfo_db_init(), 0);
    add("1", 1000);
    qeinfo_db_gather_begin();
    for (int i = 2; i <= 100; i++) add_new(std::to_string(i), 1000);
    EXPECT_TRUE(has("100"));  // joined for the look
    EXPECT_EQ(qeinfo_leveldb_count_records(), 100);
    for (int i = 101; i <= 149; i++) add_new(std::to_string(i), 1000);
    qeinfo_db_set_status("149", 7);
    qeinfo_t info;
    qeinfo_init(&info);
    ASSERT_EQ(qeinfo_db_find("149", &info), 1);
    EXPECT_EQ(info.status, 7);
    qeinfo_destroy(&info);
    add_new("150", 1000);
    add_new("150", 1000);  // the same id again: one record
    qeinfo_db_gather_end();
    EXPECT_EQ(qeinfo_leveldb_count_records(), 150);
    qeinfo_db_shutdown();
    {
        ldb_t *db = ldb_open2("qeinfo", 0);
        ASSERT_NE(db, nullptr);
        auto value = [db](const std::string &key) {
            vbuf_t v;
            vbuf_init0(&v);
            ldb_read_vbuf2(db, key.c_str(), -1, &v);
            std::string out(v.ptr ? v.ptr : "", v.len);
            vbuf_freeptr(&v);
            return out;
        };
        EXPECT_EQ(value("first"), "1");
        for (int i = 1; i < 150; i++)
            EXPECT_EQ(value("next-" + std::to_string(i)), std::to_string(i + 1)) << i;
        EXPECT_EQ(value("next-150"), "");
        EXPECT_EQ(value("last"), "150");
        ldb_close(db);
    }

    ASSERT_EQ(qeinfo_db_init(), 0);
    EXPECT_EQ(qeinfo_leveldb_count_records(), 150);
    qeinfo_db_trim(3, 1001);
    EXPECT_FALSE(has("147"));
    for (const char *kept : {"148", "149", "150"}) EXPECT_TRUE(has(kept)) << kept;
    qeinfo_db_gather_begin();
    add_new("151", 1000);
    qeinfo_db_gather_end();
    qeinfo_db_shutdown();
    EXPECT_EQ(ldb_value("first"), "148");
    EXPECT_EQ(ldb_value("next-150"), "151");
    EXPECT_EQ(ldb_value("last"), "151");
}

// An entry handed on at once while its thread gathers (queued without waiting for the batch)
// has its record joined first: another thread finds it and changes its status, and the records
// gathered after it join behind it, the chain unbroken, when gathering ends.
TEST_F(RouteStatusLevelDb, GatheredRecordsJoinedOnDemandAreSeenByOtherThreads) {
    ASSERT_EQ(qeinfo_db_init(), 0);
    add("1", 1000);
    auto status_elsewhere = [](const std::string &id, int set) {
        int found = 0, status = 0;
        std::thread t([&] {
            if (set) qeinfo_db_set_status(id.c_str(), set);
            qeinfo_t info;
            qeinfo_init(&info);
            found = qeinfo_db_find(id.c_str(), &info);
            status = info.status;
            qeinfo_destroy(&info);
        });
        t.join();
        return found ? status : -1;
    };
    qeinfo_db_gather_begin();
    for (int i = 2; i <= 10; i++) add_new(std::to_string(i), 1000);
    qeinfo_db_gather_join();
    EXPECT_EQ(qeinfo_leveldb_count_records(), 10);
    for (int i = 2; i <= 10; i++) EXPECT_EQ(status_elsewhere(std::to_string(i), 0), 1) << i;
    EXPECT_EQ(status_elsewhere("10", 5), 5);
    qeinfo_db_gather_join();  // nothing gathered: nothing changes
    EXPECT_EQ(qeinfo_leveldb_count_records(), 10);
    for (int i = 11; i <= 20; i++) add_new(std::to_string(i), 1000);
    qeinfo_db_gather_end();
    EXPECT_EQ(status_elsewhere("10", 0), 5);
    EXPECT_EQ(status_elsewhere("20", 0), 1);
    EXPECT_EQ(qeinfo_leveldb_count_records(), 20);
    qeinfo_db_shutdown();
    for (int i = 1; i < 20; i++)
        EXPECT_EQ(ldb_value(("next-" + std::to_string(i)).c_str()), std::to_string(i + 1)) << i;
    EXPECT_EQ(ldb_value("last"), "20");
    ASSERT_EQ(qeinfo_db_init(), 0);
    EXPECT_EQ(qeinfo_leveldb_count_records(), 20);
    EXPECT_EQ(status_elsewhere("10", 0), 5);
    qeinfo_db_shutdown();
}

// A record gathered for an id the store already holds replaces it: lookups read the gathered
// one, from memory and from the files after a restart.
TEST_F(RouteStatusLevelDb, AGatheredRecordOfAnIdStoredBeforeIsWhatLookupsRead) {
    ASSERT_EQ(qeinfo_db_init(), 0);
    add("7", 1000, 3, "alice");
    qeinfo_t info;
    qeinfo_init(&info);
    ASSERT_EQ(qeinfo_db_find("7", &info), 1);
    EXPECT_EQ(info.status, 3);
    qeinfo_destroy(&info);
    qeinfo_db_gather_begin();
    QE *qe = qe_create();
    qe_option_replace(qe, QRP_KEY_ID, "7");
    qe_option_replace(qe, QRP_KEY_STARTSECS, "1001");
    qeinfo_db_add_new(qe, 9);
    qe_free0(qe);
    qeinfo_db_gather_end();
    for (int restart = 0; restart < 2; restart++) {
        qeinfo_init(&info);
        ASSERT_EQ(qeinfo_db_find("7", &info), 1) << restart;
        EXPECT_EQ(info.status, 9) << restart;
        EXPECT_EQ(info.startsecs, 1001) << restart;
        qeinfo_destroy(&info);
        qeinfo_db_shutdown();
        if (restart == 0) {
            ASSERT_EQ(qeinfo_db_init(), 0);
        }
    }
}

// Bytes in the LevelDB store's log files: what its writes have appended since it last wrote
// its memory out.
long long log_bytes(const std::string &spooldir) {
    std::string path = spooldir + "/leveldb/qeinfo";
    long long n = 0;
    DIR *d = opendir(path.c_str());
    if (!d) return -1;
    while (struct dirent *e = readdir(d)) {
        std::string name = e->d_name;
        struct stat st;
        if (name.size() > 4 && name.compare(name.size() - 4, 4, ".log") == 0 &&
            stat((path + "/" + name).c_str(), &st) == 0)
            n += st.st_size;
    }
    closedir(d);
    return n;
}

// A stored record as a lookup reads it.
struct Rec {
    bool found = false;
    int status = 0;
    time_t start = 0;
    std::string user;
    bool operator==(const Rec &o) const {
        return found == o.found && status == o.status && start == o.start && user == o.user;
    }
};

std::ostream &operator<<(std::ostream &os, const Rec &r) {
    if (!r.found) return os << "<none>";
    return os << r.status << "/" << r.start << "/" << r.user;
}

Rec record(const std::string &id) {
    qeinfo_t info;
    qeinfo_init(&info);
    Rec r;
    r.found = qeinfo_db_find(id.c_str(), &info) == 1;
    if (r.found) {
        r.status = info.status;
        r.start = info.startsecs;
        r.user.assign(info.username.ptr ? info.username.ptr : "", info.username.len);
    }
    qeinfo_destroy(&info);
    return r;
}

// A record saved or given a status again with nothing new in it is not written again (the
// store's log does not grow); one that changes is, and reads back with the change, reopened
// too.
TEST_F(RouteStatusLevelDb, AnUpdateCarryingNothingNewWritesNothing) {
    ASSERT_EQ(qeinfo_db_init(), 0);
    add("3001", 1700000000, 2, "alice");
    const struct {
        const char *name;
        std::function<void()> run;
        bool writes;
        int status;
        const char *user;
    } steps[] = {
        {"the same status", [] { qeinfo_db_set_status("3001", 2); }, false, 2, "alice"},
        {"saved again, same status", [] { add("3001", 1700000500, 2); }, false, 2, "alice"},
        {"saved again, same user", [] { add("3001", 1700000500, 2, "alice"); }, false, 2, "alice"},
        {"a new status", [] { qeinfo_db_set_status("3001", 7); }, true, 7, "alice"},
        {"saved again, new status", [] { add("3001", 1700000500, 8); }, true, 8, "alice"},
        {"saved again, another user", [] { add("3001", 1700000500, 8, "bob"); }, true, 8, "bob"},
    };
    for (const auto &st : steps) {
        SCOPED_TRACE(st.name);
        long long before = log_bytes(dir_.spooldir());
        ASSERT_GT(before, 0);
        st.run();
        EXPECT_EQ(log_bytes(dir_.spooldir()) > before, st.writes);
        EXPECT_EQ(record("3001"), (Rec{true, st.status, 1700000000, st.user}));
    }
    qeinfo_db_shutdown();
    ASSERT_EQ(qeinfo_db_init(), 0);
    Rec r = record("3001");
    ASSERT_TRUE(r.found);
    EXPECT_EQ(r.status, 8);
    EXPECT_EQ(r.user, "bob");
    EXPECT_EQ(qeinfo_leveldb_count_records(), 1);
    qeinfo_db_shutdown();
}

// Killed while it adds records and trims after each, the store keeps its chain whole: every
// record left is reached from "first", in order, up to "last", and the newest records
// reported are all there.
TEST_F(RouteStatusLevelDb, ChainStaysWholeAcrossSigkill) {
    std::mt19937 rng(std::random_device{}());
    const int keep = 40;
    for (int round = 0; round < 4; round++) {
        kuvtest::StoreDir dir;
        int kill_after = std::uniform_int_distribution<int>(1, 600)(rng);
        auto r = kuvtest::run_and_kill(
            [](int fd) {
                qrp_init_options();
                qeinfo_db_setbackend(BACKEND_LEVELDB);
                if (qeinfo_db_init() != 0) _exit(2);
                for (int i = 1;; i++) {
                    add_trim(std::to_string(i), 1000 + i, keep);
                    kuvtest::crash_ack(fd, std::to_string(i));
                }
            },
            kill_after, 300);
        ASSERT_TRUE(r.killed);
        int newest = std::stoi(r.acked.back());
        std::vector<std::string> chain;
        std::string last = ldb_value("last");
        for (std::string id = ldb_value("first"); !id.empty() && chain.size() < 1000;
             id = ldb_value(("next-" + id).c_str()))
            chain.push_back(id);
        ASSERT_FALSE(chain.empty());
        EXPECT_EQ(chain.back(), last);
        for (size_t i = 1; i < chain.size(); i++)
            EXPECT_EQ(std::stoi(chain[i]), std::stoi(chain[i - 1]) + 1) << "the chain skips";
        EXPECT_GE(std::stoi(last), newest);
        ASSERT_EQ(qeinfo_db_init(), 0);
        // Every record counted is on the chain, and the newest ones reported are kept.
        EXPECT_EQ(qeinfo_leveldb_count_records(), int(chain.size()));
        for (int i = std::max(1, newest - keep + 2); i <= newest; i++)
            EXPECT_TRUE(has(std::to_string(i))) << i;
        qeinfo_db_shutdown();
    }
}

// Savers of new records, of records just saved by another thread and of the same new id at
// once, while trims walk the front of the chain: every record is counted once and reached
// from "first" in joining order up to "last", and the count survives a restart.
TEST_F(RouteStatusLevelDb, ConcurrentSaversAndTrimsKeepTheChainWhole) {
    // Kept 0: every trim walks to the end of the chain, where the savers' records join.
    for (const int keep : {0, 150}) {
        SCOPED_TRACE(keep);
        ASSERT_EQ(qeinfo_db_init(), 0);
        const int threads = 4, per = 400;
        std::vector<std::thread> savers;
        for (int t = 0; t < threads; t++)
            savers.emplace_back([t, keep] {
                for (int i = 0; i < per; i++) {
                    add_trim(std::to_string((t + 1) * 100000 + i), 1000 + i / 40, keep);
                    // Every thread also saves the shared id of this step and the previous
                    // record of its neighbour, found or not.
                    add(std::to_string(900000 + i), 1000 + i / 40);
                    add(std::to_string(((t + 1) % threads + 1) * 100000 + i), 1000);
                }
            });
        for (auto &th : savers) th.join();
        qeinfo_db_trim(keep, 5000);
        EXPECT_EQ(qeinfo_leveldb_count_records(), keep);
        qeinfo_db_shutdown();
        std::vector<std::string> chain;
        for (std::string id = ldb_value("first"); !id.empty() && chain.size() < 5000;
             id = ldb_value(("next-" + id).c_str()))
            chain.push_back(id);
        EXPECT_EQ(int(chain.size()), keep);
        if (keep > 0) {
            ASSERT_FALSE(chain.empty());
            EXPECT_EQ(chain.back(), ldb_value("last"));
        }
        std::sort(chain.begin(), chain.end());
        EXPECT_EQ(std::adjacent_find(chain.begin(), chain.end()), chain.end()) << "an id twice";
        ASSERT_EQ(qeinfo_db_init(), 0);
        EXPECT_EQ(qeinfo_leveldb_count_records(), keep);
        for (const std::string &id : chain) EXPECT_TRUE(has(id)) << id;
        qeinfo_db_shutdown();
    }
}

// Readers taking in reads of new messages at once, each read a deferral scope of 1 to 7 new
// records, the process killed at a random moment: each thread's records are on the chain in
// the order it saved them, no id twice, no record off the chain (the count read at the restart
// is the chain's length) and "last" at its end; when the scopes' ends wait for the log's
// records, every record whose scope had ended is on the chain (else the log's own writer is
// left to write them, and the chain is whole as far as it got). The same for readers that
// gather their new records (reads of up to 150, several chunks, with the other readers' chunks
// joining between a record's gathering and its join, and now and then an id made new twice in
// a read).
TEST_F(RouteStatusLevelDb, ReadersInScopesKeepEveryRecordOnTheChainAcrossSigkill) {
    std::mt19937 rng(std::random_device{}());
    const int threads = 6;
    for (int round = 0; round < 8; round++) {
        const bool gather = round >= 4;
        const bool written = round % 2 == 0;
        SCOPED_TRACE(std::to_string(round) + (gather ? " gathering" : " one by one") +
                     (written ? ", waiting for the log" : ""));
        kuvtest::StoreDir dir;
        int kill_after = std::uniform_int_distribution<int>(50, gather ? 20000 : 3000)(rng);
        auto r = kuvtest::run_and_kill(
            [gather, written](int fd) {
                qrp_init_options();
                qeinfo_db_setbackend(BACKEND_LEVELDB);
                if (qeinfo_db_init() != 0) _exit(2);
                std::vector<std::thread> readers;
                for (int t = 0; t < threads; t++)
                    readers.emplace_back([t, fd, gather, written] {
                        for (long i = 0, seq = 0;; i++) {
                            std::vector<std::string> read;
                            ldb_defer_begin();
                            if (gather) qeinfo_db_gather_begin();
                            for (int n = 0; n <= i % (gather ? 150 : 7); n++) {
                                read.push_back(std::to_string((t + 1) * 1000000L + seq++));
                                if (gather)
                                    add_new(read.back(), 1000);
                                else
                                    add(read.back(), 1000);
                                if (gather && n % 37 == 36) add_new(read.back(), 1000, 2);
                            }
                            if (gather) qeinfo_db_gather_end();
                            if ((written ? ldb_defer_end_written() : ldb_defer_end()) != 0)
                                _exit(4);
                            for (const std::string &id : read) kuvtest::crash_ack(fd, id);
                        }
                    });
                for (auto &th : readers) th.join();
            },
            kill_after, 300);
        ASSERT_TRUE(r.killed);
        std::vector<std::string> chain;
        std::string last;
        {
            ldb_t *db = ldb_open2("qeinfo", 0);
            ASSERT_NE(db, nullptr);
            auto value = [db](const std::string &key) {
                vbuf_t v;
                vbuf_init0(&v);
                ldb_read_vbuf2(db, key.data(), int(key.size()), &v);
                std::string out(v.ptr ? v.ptr : "", v.len);
                vbuf_freeptr(&v);
                return out;
            };
            for (std::string id = value("first"); !id.empty() && chain.size() < 2000000;
                 id = value("next-" + id))
                chain.push_back(id);
            last = value("last");
            ldb_close(db);
        }
        ASSERT_FALSE(chain.empty());
        EXPECT_EQ(chain.back(), last);
        std::vector<long> newest(threads + 1, -1);
        for (const std::string &id : chain) {
            long v = std::stol(id);
            long &prev = newest[v / 1000000];
            EXPECT_GT(v, prev) << "a thread's records out of order";
            prev = v;
        }
        std::vector<std::string> sorted = chain;
        std::sort(sorted.begin(), sorted.end());
        EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end()) << "an id twice";
        if (written) {
            for (const std::string &id : r.acked)
                EXPECT_TRUE(std::binary_search(sorted.begin(), sorted.end(), id)) << id;
        }
        ASSERT_EQ(qeinfo_db_init(), 0);
        EXPECT_EQ(qeinfo_leveldb_count_records(), int(chain.size()));
        if (written) {
            for (const std::string &id : r.acked) EXPECT_TRUE(has(id)) << id;
        }
        qeinfo_db_shutdown();
    }
}

// Every key of the closed LevelDB store, with its value.
std::map<std::string, std::string> ldb_dump() {
    std::map<std::string, std::string> out;
    ldb_t *db = ldb_open2("qeinfo", 0);
    if (!db) return out;
    ldb_foreach(
        db,
        [](const char *key, size_t len, const char *v, size_t vlen, time_t, void *arg) {
            (*static_cast<std::map<std::string, std::string> *>(arg))[std::string(key, len)] =
                std::string(v, vlen);
            return true;
        },
        &out);
    ldb_close(db);
    return out;
}

// Gathering readers (reads of up to 150 new records, a status change of a read's first record
// once it has joined) among savers of records one by one: one chain holds every record once,
// with nothing off it, and a restart reads back exactly what the run's lookups read.
TEST_F(RouteStatusLevelDb, GatheringReadersAmidOtherSaversLeaveOneChainThatReadsBackTheSame) {
    ASSERT_EQ(qeinfo_db_init(), 0);
    const int gatherers = 4, savers = 2, reads = 25;
    std::vector<std::vector<std::string>> made(gatherers + savers);
    std::vector<std::thread> threads;
    for (int t = 0; t < gatherers; t++)
        threads.emplace_back([t, &made] {
            long seq = 0;
            for (int i = 0; i < reads; i++) {
                ldb_defer_begin();
                qeinfo_db_gather_begin();
                size_t from = made[t].size();
                for (int n = 0; n <= (i * 37) % 150; n++) {
                    made[t].push_back(std::to_string((t + 1) * 1000000L + seq++));
                    add_new(made[t].back(), 1000 + i);
                }
                qeinfo_db_gather_end();
                EXPECT_EQ(ldb_defer_end(), 0);
                qeinfo_db_set_status(made[t][from].c_str(), 3);
            }
        });
    for (int t = gatherers; t < gatherers + savers; t++)
        threads.emplace_back([t, &made] {
            for (int i = 0; i < 800; i++) {
                made[t].push_back(std::to_string((t + 1) * 1000000L + i));
                add(made[t].back(), 2000, 5);
            }
        });
    for (auto &th : threads) th.join();
    std::map<std::string, int> seen;
    auto status_of = [](const std::string &id) {
        qeinfo_t info;
        qeinfo_init(&info);
        int status = qeinfo_db_find(id.c_str(), &info) == 1 ? info.status : -1;
        qeinfo_destroy(&info);
        return status;
    };
    for (const auto &ids : made)
        for (const std::string &id : ids) seen[id] = status_of(id);
    EXPECT_EQ(qeinfo_leveldb_count_records(), int(seen.size()));
    for (const auto &[id, status] : seen) EXPECT_NE(status, -1) << id;
    qeinfo_db_shutdown();
    std::map<std::string, std::string> dump = ldb_dump();
    std::vector<std::string> chain;
    for (std::string id = dump["first"]; !id.empty() && chain.size() <= seen.size();
         id = dump.count("next-" + id) ? dump["next-" + id] : std::string())
        chain.push_back(id);
    ASSERT_EQ(chain.size(), seen.size());
    EXPECT_EQ(chain.back(), dump["last"]);
    std::set<std::string> keys{"first", "last"};
    for (size_t i = 0; i < chain.size(); i++) {
        keys.insert(chain[i]);
        if (i + 1 < chain.size()) keys.insert("next-" + chain[i]);
    }
    std::set<std::string> stored;
    for (const auto &kv : dump) stored.insert(kv.first);
    EXPECT_EQ(stored, keys) << "a record or link off the chain";
    std::set<std::string> on_chain(chain.begin(), chain.end());
    for (const auto &[id, status] : seen) EXPECT_TRUE(on_chain.count(id)) << id;
    ASSERT_EQ(qeinfo_db_init(), 0);
    EXPECT_EQ(qeinfo_leveldb_count_records(), int(seen.size()));
    for (const auto &[id, status] : seen) EXPECT_EQ(status_of(id), status) << id;
    qeinfo_db_shutdown();
}

// Trims that run from records of an earlier run into this run's, to the chain's end and on
// after it, leave exactly the records kept with their links: no record or link left off the
// chain, none of the kept ones lost, and "first"/"last" at the ends.
TEST_F(RouteStatusLevelDb, TrimsAcrossRunsLeaveExactlyTheKeptRecordsAndLinks) {
    auto want = [](int from, int to) {  // records from..to chained in order
        std::set<std::string> keys;
        if (from > to) return keys;
        for (int i = from; i <= to; i++) keys.insert(std::to_string(i));
        for (int i = from; i < to; i++) keys.insert("next-" + std::to_string(i));
        keys.insert("first");
        keys.insert("last");
        return keys;
    };
    auto keys_of = [](const std::map<std::string, std::string> &m) {
        std::set<std::string> keys;
        for (const auto &kv : m) keys.insert(kv.first);
        return keys;
    };
    ASSERT_EQ(qeinfo_db_init(), 0);
    for (int i = 1; i <= 6; i++) add(std::to_string(i), 1000);
    qeinfo_db_shutdown();
    ASSERT_EQ(qeinfo_db_init(), 0);
    for (int i = 7; i <= 12; i++) add(std::to_string(i), 1000);
    qeinfo_db_trim(4, 1001);  // 1-6 of the earlier run and 7-8 of this one
    EXPECT_EQ(qeinfo_leveldb_count_records(), 4);
    for (int i = 13; i <= 15; i++) add(std::to_string(i), 1001);
    qeinfo_db_trim(5, 1002);  // 9-10, this run's only
    EXPECT_EQ(qeinfo_leveldb_count_records(), 5);
    qeinfo_db_shutdown();
    std::map<std::string, std::string> m = ldb_dump();
    EXPECT_EQ(keys_of(m), want(11, 15));
    EXPECT_EQ(m["first"], "11");
    EXPECT_EQ(m["last"], "15");
    for (int i = 11; i < 15; i++) EXPECT_EQ(m["next-" + std::to_string(i)], std::to_string(i + 1));

    ASSERT_EQ(qeinfo_db_init(), 0);
    add("16", 1003);
    qeinfo_db_trim(0, 1003);  // to the end, across the runs
    EXPECT_EQ(qeinfo_leveldb_count_records(), 0);
    add("17", 1003);
    add("18", 1003);
    qeinfo_db_trim(1, 1004);
    qeinfo_db_shutdown();
    m = ldb_dump();
    EXPECT_EQ(keys_of(m), want(18, 18));
    EXPECT_EQ(m["first"], "18");
    EXPECT_EQ(m["last"], "18");
}

// The ids this run chained, which trims take instead of walking the store, across the growth
// of what keeps them (thousands of records between trims), trims that take some of them again
// and again (so that what is kept wraps around), and an id too long to be kept among them (an
// old file's record moved in by a status change): the trims leave exactly the newest records
// with their links, and after a restart the walk of the store goes on from there.
TEST_F(RouteStatusLevelDb, TrimsOfThisRunsIdsLeaveExactlyTheNewest) {
    struct Case {
        int records;     // chained in this run, in order
        int per_second;  // records between two trims
        int keep;        // the trims' limit
        int long_at;     // before this record (-1: none) the long id moves in; the old file
                         // gives way at the first trim that reaches the limit, so before that
    };
    const Case cases[] = {
        {9000, 9000, 10, -1},     // one trim of nearly all, the kept ids grown twice
        {20000, 1500, 3000, -1},  // trims of a second each, the kept ids wrapping
        {6000, 700, 500, 300},    // the long id among the kept: the walk goes to this run's rest
        {3000, 400, 4000, 10},    // nothing trimmed until the end
        {5000, 1000, 0, 999},     // everything, the long id just before the first trim
    };
    const std::string long_id(45, '7');
    auto id_of = [](int i) { return std::to_string(1000000000000000000LL + i); };
    for (const Case &c : cases) {
        SCOPED_TRACE(::testing::Message()
                     << "records " << c.records << " keep " << c.keep << " long at " << c.long_at);
        std::filesystem::remove_all(dir_.spooldir() + "/leveldb/qeinfo");
        for (const auto &f : std::filesystem::directory_iterator(dir_.spooldir()))
            if (f.path().filename().string().rfind("qeinfo", 0) == 0)
                std::filesystem::remove_all(f.path());
        if (c.long_at >= 0) {  // the long id's record in the old B+tree file
            TCBDB *bdb = nullptr;
            ASSERT_EQ(tc_init_b(
                          "qeinfo", &bdb, 0,
                          [](const char *a, int la, const char *b, int lb, void *) {
                              return qeinfo_compare(a, la, b, lb);
                          },
                          0),
                      0);
            qeinfo_t info;
            qeinfo_init(&info);
            info.startsecs = 500;
            vbuf_t packed;
            vbuf_init0(&packed);
            storage_pack_qeinfo(&packed, &info);
            ASSERT_TRUE(
                tcbdbput(bdb, long_id.data(), int(long_id.size()), packed.ptr, int(packed.len)));
            vbuf_freeptr(&packed);
            qeinfo_destroy(&info);
            tc_close_b(bdb);
        }
        ASSERT_EQ(qeinfo_db_init(), 0);
        std::vector<std::string> chain;  // in the order joined
        time_t t = 1000;
        for (int i = 0; i < c.records; i++) {
            if (i == c.long_at) {
                qeinfo_db_set_status(long_id.c_str(), 5);
                ASSERT_TRUE(has(long_id));
                chain.push_back(long_id);
            }
            add(id_of(i), t);
            chain.push_back(id_of(i));
            if ((i + 1) % c.per_second == 0) qeinfo_db_trim(c.keep, ++t);
        }
        qeinfo_db_trim(c.keep, ++t);
        size_t kept = std::min(chain.size(), size_t(c.keep));
        std::vector<std::string> want(chain.end() - long(kept), chain.end());
        EXPECT_EQ(qeinfo_leveldb_count_records(), int(kept));
        for (int i = 0; i < c.records; i += 97) {
            bool stays = std::find(want.begin(), want.end(), id_of(i)) != want.end();
            EXPECT_EQ(has(id_of(i)), stays) << id_of(i);
        }
        qeinfo_db_shutdown();
        auto expect_chain = [](const std::vector<std::string> &ids) {
            std::map<std::string, std::string> m = ldb_dump();
            std::map<std::string, std::string> expected;
            for (size_t i = 0; i < ids.size(); i++) {
                ASSERT_EQ(m.count(ids[i]), 1u) << ids[i];
                expected[ids[i]] = m[ids[i]];
                if (i + 1 < ids.size()) expected["next-" + ids[i]] = ids[i + 1];
            }
            if (!ids.empty()) {
                expected["first"] = ids.front();
                expected["last"] = ids.back();
            }
            EXPECT_EQ(m.size(), expected.size());
            EXPECT_TRUE(m == expected);
        };
        expect_chain(want);

        // After a restart nothing of this kind is kept: the trims walk the store.
        ASSERT_EQ(qeinfo_db_init(), 0);
        EXPECT_EQ(qeinfo_leveldb_count_records(), int(kept));
        for (int i = 0; i < 50; i++) {
            add(id_of(c.records + i), t);
            want.push_back(id_of(c.records + i));
        }
        int keep2 = std::max(c.keep / 2, 1);
        qeinfo_db_trim(keep2, ++t);
        want.erase(want.begin(), want.end() - std::min(long(want.size()), long(keep2)));
        EXPECT_EQ(qeinfo_leveldb_count_records(), int(want.size()));
        qeinfo_db_shutdown();
        expect_chain(want);
    }
}

// Trims of many thousand records at once (taken off in several writes, the chain's lock let
// go between them) while savers add new records and rewrite records at the chain's front,
// some of them inside deferral scopes: the chain stays whole, from "first" to "last", with
// exactly the kept records on it and no record stored off it, also after a restart.
TEST_F(RouteStatusLevelDb, LargeTrimsAmidNewRecordsAndUpdatesKeepTheChainWhole) {
    struct Case {
        int threads, per_thread, per_second, keep;
    };
    const Case cases[] = {{4, 6000, 2000, 1000}, {3, 5000, 4000, 0}, {2, 9000, 500, 6000}};
    for (const Case &c : cases) {
        SCOPED_TRACE(::testing::Message() << c.threads << " threads, keep " << c.keep);
        std::filesystem::remove_all(dir_.spooldir() + "/leveldb/qeinfo");
        ASSERT_EQ(qeinfo_db_init(), 0);
        std::atomic<int> seconds{1000};
        std::vector<std::thread> savers;
        for (int t = 0; t < c.threads; t++)
            savers.emplace_back([&, t] {
                for (int i = 0; i < c.per_thread; i++) {
                    bool scoped = i % 3 == 0;
                    if (scoped) ldb_defer_begin();
                    time_t now = seconds.load();
                    if (t == 0 && i % c.per_second == c.per_second - 1) now = ++seconds;
                    add_trim(std::to_string((t + 1) * 1000000 + i), now, c.keep);
                    // A record of this thread some way back, at the front or already trimmed:
                    // rewritten in place, or made anew.
                    if (i >= 50) add(std::to_string((t + 1) * 1000000 + i - 50), now, 7);
                    if (scoped) ldb_defer_end();
                }
            });
        for (auto &th : savers) th.join();
        qeinfo_db_trim(c.keep, seconds.load() + 1);
        EXPECT_EQ(qeinfo_leveldb_count_records(), c.keep);
        qeinfo_db_shutdown();
        std::map<std::string, std::string> m = ldb_dump();
        std::vector<std::string> chain;
        for (auto it = m.find("first"); it != m.end() && chain.size() <= m.size();
             it = m.find("next-" + chain.back()))
            chain.push_back(it->second);
        EXPECT_EQ(int(chain.size()), c.keep);
        if (!chain.empty()) {
            EXPECT_EQ(chain.back(), m["last"]);
            EXPECT_EQ(m.count("next-" + chain.back()), 0u);
        }
        std::set<std::string> on_chain(chain.begin(), chain.end());
        EXPECT_EQ(on_chain.size(), chain.size()) << "an id twice";
        for (const auto &[k, v] : m) {
            if (k == "first" || k == "last") continue;
            if (k.rfind("next-", 0) == 0) {
                EXPECT_TRUE(on_chain.count(k.substr(5))) << "a link off the chain: " << k;
            } else {
                EXPECT_TRUE(on_chain.count(k)) << "a record off the chain: " << k;
            }
        }
        ASSERT_EQ(qeinfo_db_init(), 0);
        EXPECT_EQ(qeinfo_leveldb_count_records(), c.keep);
        qeinfo_db_shutdown();
    }
}

// A trim made outside any deferral scope (the housekeeping turn's) of many chunks' worth, while
// another thread adds records in scopes of its own: as it returns, every removal and the chain's
// new head are on disk (the process is then killed, without closing the store), no scope of the
// trimming thread is left open, and the chain is whole from "first" to "last".
TEST_F(RouteStatusLevelDb, ATrimOutsideAScopeHasItsRemovalsOnDiskAsItReturns) {
    int status = kuvtest::run_in_child([] {
        if (qeinfo_db_init() != 0) _exit(2);
        for (int i = 0; i < 5000; i++) add(std::to_string(100000 + i), 1000);
        std::atomic<bool> stop{false};
        std::thread adder([&] {
            for (int i = 0; !stop.load(); i++) {
                ldb_defer_begin();
                add_new(std::to_string(200000 + i), 1000);
                if (ldb_defer_end() != 0) _exit(3);
            }
        });
        qeinfo_db_trim(10, 1001);
        bool left_open = ldb_deferring() != 0;
        stop = true;
        adder.join();
        if (left_open) _exit(4);
        kill(getpid(), SIGKILL);
        _exit(5);
    });
    ASSERT_TRUE(WIFSIGNALED(status)) << "child ended with status " << WEXITSTATUS(status);
    std::map<std::string, std::string> m = ldb_dump();
    for (int i = 0; i < 4990; i++) {
        std::string id = std::to_string(100000 + i);
        ASSERT_EQ(m.count(id), 0u) << id;
        ASSERT_EQ(m.count("next-" + id), 0u) << id;
    }
    std::vector<std::string> chain;
    for (auto it = m.find("first"); it != m.end() && chain.size() <= m.size();
         it = m.find("next-" + chain.back()))
        chain.push_back(it->second);
    ASSERT_GE(chain.size(), 10u);
    EXPECT_EQ(chain.back(), m["last"]);
    size_t records = 0;
    for (const auto &[k, v] : m) records += k != "first" && k != "last" && k.rfind("next-", 0) != 0;
    EXPECT_EQ(records, chain.size());
    for (const std::string &id : chain) EXPECT_EQ(m.count(id), 1u) << id;
}

// Whether a table file of the closed store holds the bytes as they are (not compressed).
bool tables_hold(const std::string &dir, const std::string &bytes) {
    for (const auto &f : std::filesystem::directory_iterator(dir)) {
        if (f.path().extension() != ".ldb") continue;
        FILE *in = fopen(f.path().c_str(), "rb");
        if (!in) continue;
        std::string data;
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, in)) > 0) data.append(buf, n);
        fclose(in);
        if (data.find(bytes) != std::string::npos) return true;
    }
    return false;
}

// The store writes its tables without compression; tables written with it (by the store before,
// or by a reopen with LevelDB's defaults) read the same: lookups, trims and the chain's links of
// records from compressed tables, and what the store wrote, read back with the defaults.
TEST_F(RouteStatusLevelDb, CompressedAndPlainTablesReadTheSame) {
    const std::string dir = dir_.spooldir() + "/leveldb/qeinfo";
    const std::string user(120, 'u');
    ASSERT_EQ(qeinfo_db_init(), 0);
    for (int i = 1; i <= 40; i++) add(std::to_string(i), 1000, i % 5 + 1, user.c_str());
    qeinfo_db_shutdown();
    // A reopen with the defaults turns the log into a compressed table.
    ldb_t *db = ldb_open2("qeinfo", 0);
    ASSERT_NE(db, nullptr);
    ldb_close(db);
    ASSERT_FALSE(tables_hold(dir, user)) << "the old records are not in a compressed table";

    ASSERT_EQ(qeinfo_db_init(), 0);
    EXPECT_EQ(qeinfo_leveldb_count_records(), 40);
    for (int i = 1; i <= 40; i++) {
        Rec want{true, i % 5 + 1, 1000, user};
        EXPECT_EQ(record(std::to_string(i)), want) << i;
    }
    qeinfo_db_set_status("7", 9);
    for (int i = 41; i <= 50; i++) add(std::to_string(i), 1001, 2, user.c_str());
    qeinfo_db_trim(30, 1002);  // walks the old chain in the compressed table
    EXPECT_EQ(qeinfo_leveldb_count_records(), 30);
    qeinfo_db_shutdown();
    // The store's own reopen turns its log into a plain table.
    ASSERT_EQ(qeinfo_db_init(), 0);
    qeinfo_db_shutdown();
    EXPECT_TRUE(tables_hold(dir, user)) << "the store's records are in a plain table";

    std::map<std::string, std::string> m = ldb_dump();  // read with the defaults
    EXPECT_EQ(m["first"], "21");
    EXPECT_EQ(m["last"], "50");
    for (int i = 21; i < 50; i++) EXPECT_EQ(m["next-" + std::to_string(i)], std::to_string(i + 1));
    EXPECT_EQ(m.count("20"), 0u);
    ASSERT_EQ(qeinfo_db_init(), 0);
    for (int i = 21; i <= 50; i++) {
        Rec want{true, i <= 40 ? i % 5 + 1 : 2, i <= 40 ? 1000 : 1001, user};
        EXPECT_EQ(record(std::to_string(i)), want) << i;
    }
    EXPECT_FALSE(record("7").found);
    qeinfo_db_shutdown();
}

// A message's record rewritten again and again, as its answer, its receipt and the client's
// answer to that do: each update builds on the record as the last write left it, across a
// restart between the steps too, and reads back the same after a restart.
TEST_F(RouteStatusLevelDb, UpdatesBuildOnTheLastWriteAndReadBackTheSameAfterARestart) {
    struct Step {
        char what;  // a: update with start and user (user null: none), s: status only, r: restart
        int status;
        time_t start;
        const char *user;
    };
    struct Case {
        const char *name;
        std::vector<Step> steps;
        Rec want;
    } cases[] = {
        {"taken in, answered, receipt",
         {{'a', 8, 1000, "alice"}, {'a', 10, 1005, nullptr}, {'s', 1, 0, nullptr}},
         {true, 1, 1000, "alice"}},
        {"status of an unknown id", {{'s', 7, 0, nullptr}}, {}},
        {"another user later",
         {{'a', 8, 1000, "alice"}, {'a', 9, 1001, "bob"}, {'s', 1, 0, nullptr}},
         {true, 1, 1000, "bob"}},
        {"a record of an earlier run",
         {{'a', 8, 1000, "erin"},
          {'r', 0, 0, nullptr},
          {'s', 10, 0, nullptr},
          {'a', 1, 1003, nullptr}},
         {true, 1, 1000, "erin"}},
        {"status back and forth",
         {{'a', 8, 1000, "dave"},
          {'s', 10, 0, nullptr},
          {'s', 8, 0, nullptr},
          {'s', 10, 0, nullptr}},
         {true, 10, 1000, "dave"}},
    };
    const std::string id = "5001";
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        kuvtest::StoreDir dir;
        ASSERT_EQ(qeinfo_db_init(), 0);
        for (const Step &st : c.steps) {
            if (st.what == 'r') {
                qeinfo_db_shutdown();
                ASSERT_EQ(qeinfo_db_init(), 0);
                continue;
            }
            if (st.what == 'a')
                add(id, st.start, st.status, st.user);
            else
                qeinfo_db_set_status(id.c_str(), st.status);
        }
        EXPECT_EQ(record(id), c.want);
        qeinfo_db_shutdown();
        ASSERT_EQ(qeinfo_db_init(), 0);
        EXPECT_EQ(record(id), c.want);
        EXPECT_EQ(qeinfo_leveldb_count_records(), c.want.found ? 1 : 0);
        qeinfo_db_shutdown();
    }
}

// A message taken in under an id drawn for it makes its record without looking for one: the
// store it leaves, record, chain links and count, is the one the looking path leaves, through
// later updates, trims and a restart.
TEST_F(RouteStatusLevelDb, RecordsMadeNewLeaveTheStoreTheLookingPathLeaves) {
    auto run = [](bool made_new) {
        kuvtest::StoreDir dir;
        EXPECT_EQ(qeinfo_db_init(), 0);
        for (int i = 1; i <= 6; i++) {
            QE *qe = qe_create();
            qe_option_replace(qe, QRP_KEY_ID, std::to_string(i).c_str());
            qe_option_replace(qe, QRP_KEY_STARTSECS, std::to_string(1000 + i).c_str());
            qe_option_replace(qe, QRP_KEY_XUSERNAME, i % 2 ? "alice" : "bob");
            if (made_new)
                qeinfo_db_add_new(qe, 8);
            else
                qeinfo_db_update(qe, 8);
            qe_free0(qe);
            qeinfo_db_trim(4, 1000 + i);
            if (i == 3) {  // a restart: the chain goes on from the stored last id
                qeinfo_db_shutdown();
                EXPECT_EQ(qeinfo_db_init(), 0);
            }
        }
        add("5", 1010, 10);
        qeinfo_db_set_status("6", 1);
        EXPECT_EQ(qeinfo_leveldb_count_records(), 4);
        qeinfo_db_shutdown();
        return ldb_dump();
    };
    std::map<std::string, std::string> looked = run(false), made = run(true);
    EXPECT_EQ(made, looked);
    EXPECT_EQ(made.count("1"), 0u);
    EXPECT_EQ(made["first"], "3");
    EXPECT_EQ(made["last"], "6");
}

// What a lookup finds in the running process is what the store holds, read back after a
// restart: threads saving, giving statuses to and trimming the same ids at once, the records
// short ids and ids of the widest number, records short or too long to be kept in memory
// beside the store (a long user name), in scopes and outside them.
TEST_F(RouteStatusLevelDb, LookupsFindWhatTheStoreHoldsWhateverWroteItLast) {
    ASSERT_EQ(qeinfo_db_init(), 0);
    const std::string long_user(90, 'u');
    auto id_of = [](int i) {
        return i % 7 == 0 ? std::to_string(9000000000000000000LL + i) : std::to_string(i);
    };
    const int threads = 4, steps = 600, ids = 120;
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; t++)
        workers.emplace_back([&, t] {
            std::mt19937 rng(unsigned(t) * 7919u + 1u);
            for (int i = 0; i < steps; i++) {
                std::string id = id_of(int(rng() % ids) + 1);
                bool scoped = rng() % 2 == 0;
                if (scoped) ldb_defer_begin();
                switch (rng() % 4) {
                    case 0:
                        add(id, 1000 + i, 8, rng() % 3 == 0 ? long_user.c_str() : "alice");
                        break;
                    case 1:
                        add(id, 1000 + i, 10, nullptr);
                        break;
                    case 2:
                        qeinfo_db_set_status(id.c_str(), int(rng() % 5) + 1);
                        break;
                    default:
                        qeinfo_db_trim(ids / 2, 1000 + i);
                        break;
                }
                if (scoped) ldb_defer_end();
            }
        });
    for (auto &w : workers) w.join();
    std::map<std::string, Rec> live;
    for (int i = 1; i <= ids; i++) live[id_of(i)] = record(id_of(i));
    qeinfo_db_shutdown();
    ASSERT_EQ(qeinfo_db_init(), 0);
    int found = 0;
    for (const auto &[id, rec] : live) {
        EXPECT_EQ(record(id), rec) << id;
        found += rec.found ? 1 : 0;
    }
    EXPECT_EQ(qeinfo_leveldb_count_records(), found);
    qeinfo_db_shutdown();
    for (const auto &[k, v] : ldb_dump())
        if (k != "first" && k != "last" && k.rfind("next-", 0) != 0 && !live[k].found)
            ADD_FAILURE() << "stored but not found: " << k;
}

// Ids whose hashes agree in their low 17 bits: whatever the table of recently written records
// (a power of two of sets of at most 2^17, picked by those bits), they all share one set.
std::vector<std::string> ids_of_one_set(size_t n) {
    const size_t sets = size_t(1) << 17;
    auto id_of = [](long i) { return std::to_string(1000000000000000000L + i); };
    auto set_of = [&](const std::string &id) {
        return std::hash<std::string_view>{}(std::string_view(id)) & (sets - 1);
    };
    std::vector<uint8_t> count(sets);
    long i = 0;
    size_t full = sets;
    for (; full == sets; i++) {
        size_t set = set_of(id_of(i));
        if (++count[set] == n) full = set;
    }
    std::vector<std::string> out;
    for (long j = 0; j < i; j++)
        if (set_of(id_of(j)) == full) out.push_back(id_of(j));
    return out;
}

// More ids of one set than it has slots, written in turn, so that each new write pushes
// another's record out: every update and status change builds on the record as the store
// holds it, whether a slot or the store answers the look (inside deferral scopes too, where
// the store answers from what the thread holds), and all read back the same after a restart.
TEST_F(RouteStatusLevelDb, RecordsPushedOutOfTheRecentSlotsBuildOnWhatTheStoreHolds) {
    const std::vector<std::string> ids = ids_of_one_set(9);
    ASSERT_EQ(ids.size(), 9u);
    ASSERT_EQ(qeinfo_db_init(), 0);
    std::map<std::string, Rec> want;
    struct Round {
        bool scoped;     // all writes of the round in one deferral scope
        bool reversed;   // ids taken last to first
        int user_every;  // every so many ids give no user (the record's stays)
    };
    const Round rounds[] = {{false, false, 3}, {true, true, 2}, {false, true, 4}, {true, false, 5}};
    int r = 0;
    for (const Round &round : rounds) {
        SCOPED_TRACE(::testing::Message() << "round " << r);
        if (round.scoped) ldb_defer_begin();
        for (size_t k = 0; k < ids.size(); k++) {
            size_t i = round.reversed ? ids.size() - 1 - k : k;
            const std::string &id = ids[i];
            std::string user = "u" + std::to_string(r) + "-" + std::to_string(i);
            bool no_user = int(i) % round.user_every == 0;
            int status = 10 * r + int(i) + 1;
            add(id, 1000 + r, status, no_user ? nullptr : user.c_str());
            Rec &w = want[id];
            if (!w.found) w.start = 1000 + r;
            w.found = true;
            w.status = status;
            if (!no_user) w.user = user;
            if (i % 2 == 1) {
                qeinfo_db_set_status(id.c_str(), 100 + r);
                w.status = 100 + r;
            }
        }
        for (const std::string &id : ids) EXPECT_EQ(record(id), want[id]) << id;
        if (round.scoped) {
            EXPECT_EQ(ldb_defer_end(), 0);
        }
        r++;
    }
    EXPECT_EQ(qeinfo_leveldb_count_records(), int(ids.size()));
    qeinfo_db_shutdown();
    ASSERT_EQ(qeinfo_db_init(), 0);
    for (const std::string &id : ids) EXPECT_EQ(record(id), want[id]) << id;
    qeinfo_db_shutdown();
}

// A record trimmed away and written again is a new record: chained, counted, and trimmed in
// its turn; a status change of a trimmed record makes none.
TEST_F(RouteStatusLevelDb, ATrimmedRecordWrittenAgainJoinsTheChainAnew) {
    ASSERT_EQ(qeinfo_db_init(), 0);
    add("1", 1000, 8, "alice");
    add("2", 1000, 8, "alice");
    add("1", 1000, 10);
    qeinfo_db_trim(0, 1001);
    EXPECT_EQ(qeinfo_leveldb_count_records(), 0);
    EXPECT_FALSE(has("1"));
    add("1", 1002, 1);
    EXPECT_EQ(qeinfo_leveldb_count_records(), 1);
    EXPECT_EQ(record("1"), (Rec{true, 1, 1002, ""}));
    qeinfo_db_set_status("2", 3);  // gone: not made again
    EXPECT_FALSE(has("2"));
    qeinfo_db_shutdown();
    EXPECT_EQ(ldb_value("first"), "1");
    EXPECT_EQ(ldb_value("last"), "1");
    ASSERT_EQ(qeinfo_db_init(), 0);
    qeinfo_db_trim(0, 1003);
    EXPECT_FALSE(has("1"));
    EXPECT_EQ(qeinfo_leveldb_count_records(), 0);
    qeinfo_db_shutdown();
}

// Records trimmed away, then looked at again in every way the road does (an update, which
// makes the record anew; a status change, which does not; a new record gathered under the id;
// a plain look), inside a deferral scope and outside, with ids of one set of the recently
// written so that new records take the places the trimmed ones leave: each look reads what the
// store holds, and a restart reads back exactly the same, with the chain in the order the
// records were made anew.
TEST_F(RouteStatusLevelDb, LooksAtTrimmedRecordsReadWhatTheStoreHolds) {
    const std::vector<std::string> ids = ids_of_one_set(10);
    ASSERT_GE(ids.size(), 10u);
    for (bool scoped : {false, true}) {
        SCOPED_TRACE(scoped ? "in scopes" : "no scope");
        kuvtest::StoreDir dir;
        ASSERT_EQ(qeinfo_db_init(), 0);
        // The set's four places hold ids 2..5 when the trim removes 0..3.
        for (int i = 0; i < 6; i++) add(ids[i], 1000 + i, 1, "alice");
        qeinfo_db_trim(2, 2000);
        if (scoped) ldb_defer_begin();
        std::vector<std::string> chained = {ids[4], ids[5]};
        std::map<std::string, Rec> want;
        for (int i = 0; i < 4; i++) EXPECT_EQ(record(ids[i]), Rec{}) << i;
        add(ids[2], 3000, 4, "bob");  // made anew
        chained.push_back(ids[2]);
        qeinfo_db_set_status(ids[3].c_str(), 5);  // stays gone
        EXPECT_EQ(record(ids[3]), Rec{});
        EXPECT_EQ(record(ids[2]), (Rec{true, 4, 3000, "bob"}));
        qeinfo_db_gather_begin();
        add_new(ids[0], 3001, 6);
        qeinfo_db_gather_end();
        chained.push_back(ids[0]);
        for (int i = 6; i < 10; i++) {  // new ids of the set take the places left
            add(ids[i], 3002 + i, 7);
            chained.push_back(ids[i]);
        }
        add(ids[3], 3020, 8);  // made anew after the new ids pushed places around
        chained.push_back(ids[3]);
        add(ids[1], 3022, 10);
        chained.push_back(ids[1]);
        add(ids[2], 3021, 9);  // an update of one made anew
        if (scoped) {
            EXPECT_EQ(ldb_defer_end(), 0);
        }
        want[ids[0]] = Rec{true, 6, 3001, ""};
        want[ids[1]] = Rec{true, 10, 3022, ""};
        want[ids[2]] = Rec{true, 9, 3000, "bob"};
        want[ids[3]] = Rec{true, 8, 3020, ""};
        want[ids[4]] = Rec{true, 1, 1004, "alice"};
        want[ids[5]] = Rec{true, 1, 1005, "alice"};
        for (int i = 6; i < 10; i++) want[ids[i]] = Rec{true, 7, 3002 + i, ""};
        for (const auto &[id, rec] : want) EXPECT_EQ(record(id), rec) << id;
        EXPECT_EQ(qeinfo_leveldb_count_records(), int(chained.size()));
        qeinfo_db_shutdown();
        std::map<std::string, std::string> dump = ldb_dump();
        std::vector<std::string> chain;
        for (std::string id = dump["first"]; !id.empty() && chain.size() <= ids.size();
             id = dump.count("next-" + id) ? dump["next-" + id] : std::string())
            chain.push_back(id);
        EXPECT_EQ(chain, chained);
        EXPECT_EQ(dump["last"], chained.back());
        EXPECT_EQ(dump.size(), 2 * chained.size() + 1) << "records and links, first, last";
        ASSERT_EQ(qeinfo_db_init(), 0);
        for (const auto &[id, rec] : want) EXPECT_EQ(record(id), rec) << id << " after a restart";
        qeinfo_db_shutdown();
    }
}

TEST_F(RouteStatusLevelDb, HolesInTheChainAreWalkedOver) {
    ASSERT_EQ(qeinfo_db_init(), 0);
    for (int i = 1; i <= 6; i++) add_trim(std::to_string(i), 1000, 10);
    qeinfo_db_shutdown();
    {
        ldb_t *db = ldb_open2("qeinfo", 0);
        ASSERT_NE(db, nullptr);
        ldb_update_record3(db, "2", 1, nullptr, 0);  // deleted behind the store's back
        ldb_close(db);
    }
    ASSERT_EQ(qeinfo_db_init(), 0);
    EXPECT_EQ(qeinfo_leveldb_count_records(), 5);
    qeinfo_db_trim(3, 1001);
    EXPECT_FALSE(has("1"));
    EXPECT_FALSE(has("3"));
    EXPECT_TRUE(has("4"));
    EXPECT_EQ(qeinfo_leveldb_count_records(), 3);
    qeinfo_db_shutdown();
}

TEST_F(RouteStatusLevelDb, MigratesFromTheBtreeFile) {
    qeinfo_db_setbackend(BACKEND_TC);
    ASSERT_EQ(qeinfo_db_init(), 0);
    for (int i = 1; i <= 10; i++) add(std::to_string(i), 500, 1, "old");
    qeinfo_db_shutdown();
    ASSERT_TRUE(dir_.exists("qeinfo.bdb"));

    qeinfo_db_setbackend(BACKEND_LEVELDB);
    ASSERT_EQ(qeinfo_db_init(), 0);
    EXPECT_FALSE(has("1"));  // lookups read LevelDB only
    EXPECT_TRUE(in_old_file("1"));
    qeinfo_db_set_status("2", 9);  // moves into LevelDB
    qeinfo_t info;
    qeinfo_init(&info);
    ASSERT_EQ(qeinfo_db_find("2", &info), 1);
    EXPECT_EQ(info.status, 9);
    EXPECT_EQ(std::string(info.username.ptr, info.username.len), "old");
    qeinfo_destroy(&info);

    // ROUTELOGSIZE 15: the old ten stay until LevelDB holds five new ones (the copy that the
    // status change saved counts as the first of them).
    time_t t = 1000;
    for (int i = 101; i <= 104; i++) add_trim(std::to_string(i), ++t, 15);
    for (int i = 1; i <= 10; i++) EXPECT_TRUE(in_old_file(std::to_string(i))) << i;
    // Further records shrink the old file from its oldest ids and finally remove it.
    for (int i = 105; i <= 110; i++) add_trim(std::to_string(i), ++t, 15);
    EXPECT_FALSE(in_old_file("1"));
    EXPECT_TRUE(in_old_file("10"));
    for (int i = 111; i <= 125; i++) add_trim(std::to_string(i), ++t, 15);
    EXPECT_FALSE(dir_.exists("qeinfo.bdb"));
    EXPECT_FALSE(in_old_file("10"));
    EXPECT_FALSE(has("2"));  // the copy made by the status change was the oldest
    EXPECT_TRUE(has("125"));
    EXPECT_EQ(qeinfo_leveldb_count_records(), 15);
    qeinfo_db_shutdown();
    // The count is the store's own: fifteen records besides the chain's links.
    ldb_t *db = ldb_open2("qeinfo", 0);
    ASSERT_NE(db, nullptr);
    int records = 0;
    ldb_foreach(
        db,
        [](const char *key, size_t len, const char *, size_t, time_t, void *arg) {
            std::string k(key, len);
            if (k != "first" && k != "last" && k.rfind("next-", 0) != 0) ++*static_cast<int *>(arg);
            return true;
        },
        &records);
    ldb_close(db);
    EXPECT_EQ(records, 15);
}

TEST(RouteStatusTc, TrimsInIdOrderShorterIdsFirst) {
    kuvtest::StoreDir dir;
    qrp_init_options();
    qeinfo_db_setbackend(BACKEND_TC);
    ASSERT_EQ(qeinfo_db_init(), 0);
    for (const char *id : {"100", "9", "99", "1000", "10"}) add(id, 1);
    qeinfo_db_trim(2, 10);
    EXPECT_FALSE(has("9"));
    EXPECT_FALSE(has("10"));
    EXPECT_FALSE(has("99"));
    EXPECT_TRUE(has("100"));
    EXPECT_TRUE(has("1000"));
    qeinfo_db_shutdown();
}

// A B+tree file keeps its changes in the process's page cache: each update is written
// through as it returns, so a kill right after loses none of them; and a kill inside the
// write of a grown page (the child's file-size limit stops it there) leaves what was in the
// file before.
TEST(RouteStatusTc, UpdatesThatReturnedSurviveAKillAndAKillInsideAWriteLosesNone) {
    kuvtest::StoreDir dir;
    qrp_init_options();
    const std::vector<std::string> ids{"501", "502", "503", "504", "505"};
    int status = kuvtest::run_in_child([&] {
        qeinfo_db_setbackend(BACKEND_TC);
        if (qeinfo_db_init() != 0) _exit(2);
        for (auto &id : ids) add(id, 1700000000, 2, "u");
        qeinfo_db_set_status("503", 9);
        raise(SIGKILL);
    });
    ASSERT_TRUE(WIFSIGNALED(status)) << "child ended with status " << WEXITSTATUS(status);
    EXPECT_EQ(WTERMSIG(status), SIGKILL);
    auto check = [&] {
        qeinfo_db_setbackend(BACKEND_TC);
        ASSERT_EQ(qeinfo_db_init(), 0);
        for (auto &id : ids) {
            qeinfo_t info;
            qeinfo_init(&info);
            EXPECT_EQ(qeinfo_db_find(id.c_str(), &info), 1) << id;
            EXPECT_EQ(info.status, id == "503" ? 9 : 2) << id;
            qeinfo_destroy(&info);
        }
        EXPECT_FALSE(has("506"));
        qeinfo_db_shutdown();
    };
    check();
    std::string file = dir.spooldir() + "/qeinfo.bdb";
    status = kuvtest::run_in_child([&] {
        qeinfo_db_setbackend(BACKEND_TC);
        if (qeinfo_db_init() != 0) _exit(2);
        kuvtest::cap_file_size_at(file);
        add("506", 1700000000, 2, std::string(100000, 'u').c_str());
        _exit(0);
    });
    ASSERT_TRUE(WIFSIGNALED(status)) << "child ended with status " << WEXITSTATUS(status);
    EXPECT_EQ(WTERMSIG(status), SIGXFSZ);
    check();
}

}  // namespace

namespace {

// Changes made inside deferral scopes gather in one transaction that the scope's end (or a
// flush, before the thread answers anyone) commits: a kill before that leaves the file as it
// was before the scope's first change, one after finds every change of the scope; a change
// made outside a scope is in the file as it returns, together with what scopes gathered
// before it.
TEST(RouteStatusTc, ScopesCommitTheirChangesAtTheirEndAndAKillBeforeLeavesTheFileAsItWas) {
    enum Ending { KILLED_INSIDE, SCOPE_ENDED, FLUSHED, CHANGE_OUTSIDE };
    struct Case {
        Ending ending;
        bool kept;  // whether the scope's changes are in the file after the kill
    };
    for (Case c : {Case{KILLED_INSIDE, false}, Case{SCOPE_ENDED, true}, Case{FLUSHED, true},
                   Case{CHANGE_OUTSIDE, true}}) {
        SCOPED_TRACE(int(c.ending));
        kuvtest::StoreDir dir;
        qrp_init_options();
        int status = kuvtest::run_in_child([&] {
            qeinfo_db_setbackend(BACKEND_TC);
            if (qeinfo_db_init() != 0) _exit(2);
            add("601", 1700000000, 2, "u");
            ldb_defer_begin();
            add("602", 1700000000, 2, "u");
            add("603", 1700000000, 2, "u");
            qeinfo_db_set_status("601", 9);
            // The scope's own reads, and another thread's, see its changes at once.
            if (!has("602")) _exit(3);
            bool seen = false;
            std::thread([&] { seen = has("603"); }).join();
            if (!seen) _exit(3);
            if (c.ending == SCOPE_ENDED && ldb_defer_end() != 0) _exit(5);
            if (c.ending == FLUSHED && ldb_flush_deferred() != 0) _exit(5);
            if (c.ending == CHANGE_OUTSIDE) std::thread([] { add("604", 1700000000, 2); }).join();
            raise(SIGKILL);
        });
        ASSERT_TRUE(WIFSIGNALED(status)) << "child ended with status " << WEXITSTATUS(status);
        qeinfo_db_setbackend(BACKEND_TC);
        ASSERT_EQ(qeinfo_db_init(), 0);
        qeinfo_t info;
        qeinfo_init(&info);
        EXPECT_EQ(qeinfo_db_find("601", &info), 1);
        EXPECT_EQ(info.status, c.kept ? 9 : 2);
        qeinfo_destroy(&info);
        EXPECT_EQ(has("602"), c.kept);
        EXPECT_EQ(has("603"), c.kept);
        EXPECT_EQ(has("604"), c.ending == CHANGE_OUTSIDE);
        qeinfo_db_shutdown();
    }
}

// Threads in scopes at once share the transaction: whichever scope ends first commits the
// other's changes too, and the other's end finds them written.
TEST(RouteStatusTc, ScopesOfSeveralThreadsAllEndWithTheirChangesInTheFile) {
    kuvtest::StoreDir dir;
    qrp_init_options();
    const int threads = 4, per_thread = 50;
    int status = kuvtest::run_in_child([&] {
        qeinfo_db_setbackend(BACKEND_TC);
        if (qeinfo_db_init() != 0) _exit(2);
        std::vector<std::thread> workers;
        std::atomic<int> failed{0};
        for (int t = 0; t < threads; t++)
            workers.emplace_back([&, t] {
                for (int i = 0; i < per_thread; i += 5) {
                    ldb_defer_begin();
                    for (int j = i; j < i + 5; j++)
                        add(std::to_string(1000 * (t + 1) + j), 1700000000, 2);
                    if (ldb_defer_end() != 0) failed++;
                }
            });
        for (auto &w : workers) w.join();
        if (failed) _exit(5);
        raise(SIGKILL);
    });
    ASSERT_TRUE(WIFSIGNALED(status)) << "child ended with status " << WEXITSTATUS(status);
    qeinfo_db_setbackend(BACKEND_TC);
    ASSERT_EQ(qeinfo_db_init(), 0);
    for (int t = 0; t < threads; t++)
        for (int i = 0; i < per_thread; i++)
            EXPECT_TRUE(has(std::to_string(1000 * (t + 1) + i))) << t << " " << i;
    qeinfo_db_shutdown();
}

// A new record of an id that has one already (an id drawn again) rewrites it in place,
// gathered or not, in this run or the next: the chain holds each id once, so that the count
// stays true and a trim reaches every record.
TEST_F(RouteStatusLevelDb, ANewRecordOfAnIdStoredBeforeIsNotChainedTwice) {
    ASSERT_EQ(qeinfo_db_init(), 0);
    for (int i = 1; i <= 4; i++) add_new(std::to_string(i), 1000);
    add_new("2", 1001, 5);
    qeinfo_db_gather_begin();
    add_new("3", 1002, 6);
    add_new("5", 1003);
    qeinfo_db_gather_end();
    EXPECT_EQ(qeinfo_leveldb_count_records(), 5);
    EXPECT_EQ(record("2"), (Rec{true, 5, 1001, ""}));
    EXPECT_EQ(record("3"), (Rec{true, 6, 1002, ""}));
    qeinfo_db_shutdown();
    EXPECT_EQ(ldb_value("first"), "1");
    for (int i = 1; i < 5; i++)
        EXPECT_EQ(ldb_value(("next-" + std::to_string(i)).c_str()), std::to_string(i + 1)) << i;
    EXPECT_EQ(ldb_value("last"), "5");

    ASSERT_EQ(qeinfo_db_init(), 0);
    add_new("1", 1004, 7);
    EXPECT_EQ(qeinfo_leveldb_count_records(), 5);
    EXPECT_EQ(record("1"), (Rec{true, 7, 1004, ""}));
    qeinfo_db_trim(2, 1005);
    EXPECT_EQ(qeinfo_leveldb_count_records(), 2);
    for (const char *gone : {"1", "2", "3"}) EXPECT_FALSE(has(gone)) << gone;
    for (const char *kept : {"4", "5"}) EXPECT_TRUE(has(kept)) << kept;
    qeinfo_db_shutdown();
    EXPECT_EQ(ldb_value("first"), "4");
    EXPECT_EQ(ldb_value("last"), "5");
}

}  // namespace
