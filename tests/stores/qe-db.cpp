// The queue-entry store on real Tokyo Cabinet and LevelDB files: save, remove and load
// back, the one-way migration from the hash file, the rebuild of a corrupt hash file from
// the queues in memory, and entries that survive a SIGKILL of the saving process.
#include <gtest/gtest.h>

#include <signal.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "connectors/connector.h"
#include "foundation/list.h"
#include "foundation/memory.h"
#include "foundation/tree.h"
#include "messages/keyword.h"
#include "services/kuvd.h"
#include "stores/qe-db.h"
#include "stores/seqno.h"
#include "stores/tcdb.h"
#include "support/crashchild.h"
#include "support/engine_standin.h"
#include "support/fakeclock.h"
#include "support/lists.h"
#include "support/logcapture.h"
#include "support/storedir.h"

namespace {

// A copy of one loaded entry's fields as plain values. The sink frees the entry as soon as it has
// been called, so the tests compare against these copies and hold no pointer into the store's
// data.
struct Loaded {
    std::string id, dest, msg;
    int flags;
    // Filled from the entry's holduntil seconds, which the load is expected to set from the clock.
    time_t created;
    int64_t big;
};

// Collects what the store hands back to the engine.
struct Sink {
    std::vector<Loaded> got;
    Sink() {
        // The callback captures this object and sits in a global, so one Sink at a time receives
        // entries, and a second one would take over from the first. The destructor clears the
        // global before the captured pointer goes stale.
        kuvtest::engine_sink = [this](const char *call, QE *qe) {
            if (strcmp(call, "connector_load_one") == 0) {
                // An option that is absent comes back as a null pointer, from which a std::string
                // must not be built, so it is recorded as empty text. A missing option 300 shows
                // up as -1.
                const char *d = qe_option_get(qe, QRP_KEY_DESTADDR);
                const char *m = qe_option_get(qe, QRP_KEY_MESSAGE);
                got.push_back({qe_id_s(qe), d ? d : "", m ? m : "", qe->flags, qe->holduntil.tv_sec,
                               qe_option_getint64(qe, 300, -1)});
            }
            // The sink owns what it is handed. Entries that arrive through another engine call are
            // freed too, just not recorded.
            qe_free0(qe);
        };
    }
    ~Sink() { kuvtest::engine_sink = nullptr; }
    std::set<std::string> ids() const {
        // A set hides duplicates and order, so a test that must notice an entry loaded twice also
        // checks the size of got.
        std::set<std::string> s;
        for (auto &l : got) s.insert(l.id);
        return s;
    }
};

// Builds an entry that the caller owns and must free. The id has to be numeric, since it is also
// added to option 300.
QE *make_qe(const std::string &id, const std::string &dest) {
    QE *qe = qe_create_at(100);
    qe_option_add(qe, QRP_KEY_ID, id.c_str());
    qe_option_add(qe, QRP_KEY_DESTADDR, dest.c_str());
    qe_option_add(qe, QRP_KEY_MESSAGE, ("body of " + id).c_str());
    // The sum lies above 32 bits on purpose: id "2" gives 4294967298, which would come back as 2
    // if the store cut it to 32 bits.
    qe_option_addint64(qe, 300, 0x100000000LL + atoi(id.c_str()));
    return qe;
}

// Opens the chosen back-end for one scope and closes it at the end, so that a following scope
// reads from the files. Declare it after the StoreDir and before the Sink: destruction then runs
// sink, store, directory.
struct Backend {
    explicit Backend(int b) {
        qe_db_setbackend(b);
        // A constructor cannot leave through a fatal assertion, so a failed open is recorded and
        // the test goes on.
        EXPECT_EQ(qe_db_init(), 0);
    }
    ~Backend() { qe_db_shutdown(); }
};

class QeDb : public ::testing::TestWithParam<int> {};

// Runs once per back-end. The first scope saves three entries and removes one, then closes the
// store. The second opens it again, so what it loads can only come from disk.
TEST_P(QeDb, SavedEntriesComeBackAndRemovedOnesDoNot) {
    kuvtest::StoreDir dir;
    connector_t conn{};
    conn.name = const_cast<char *>("smpp1");
    {
        Backend be(GetParam());
        EXPECT_EQ(qe_db_queue_internally(), 1);
        for (const char *id : {"1", "2", "3"}) {
            QE *qe = make_qe(id, std::string("dest") + id);
            EXPECT_EQ(qe_db_save(&conn, qe, nullptr), 0);
            // The flag on the entry tells which store holds it, and a load has to set the same
            // flag again.
            EXPECT_TRUE(qe->flags &
                        (GetParam() == BACKEND_TC ? QE_FLAG_DB_TC : QE_FLAG_DB_LEVELDB));
            if (strcmp(id, "2") == 0) {
                EXPECT_EQ(qe_db_remove(qe), 0);
            }
            qe_free0(qe);
        }
    }
    // Set before the load, because the loaded entries are expected to carry this clock's time and
    // not the 100 that make_qe passed at creation.
    kuvtest::FakeClock clock(1800000000);
    Backend be(GetParam());
    Sink sink;
    EXPECT_EQ(qe_db_loadall(), 0);
    // Checked ahead of the ids, since a set of two ids would also match if one entry had been
    // loaded twice.
    ASSERT_EQ(sink.got.size(), 2u);
    EXPECT_EQ(sink.ids(), (std::set<std::string>{"1", "3"}));
    for (auto &l : sink.got) {
        EXPECT_EQ(l.dest, "dest" + l.id);
        EXPECT_EQ(l.msg, "body of " + l.id);
        EXPECT_EQ(l.big, 0x100000000LL + std::stoi(l.id));
        EXPECT_EQ(l.created, 1800000000);
        EXPECT_TRUE(l.flags & (GetParam() == BACKEND_TC ? QE_FLAG_DB_TC : QE_FLAG_DB_LEVELDB));
    }
}

TEST_P(QeDb, NoSaveEntriesAndEntriesWithoutIdAreNotWritten) {
    kuvtest::StoreDir dir;
    {
        Backend be(GetParam());
        QE *qe = make_qe("5", "d");
        // For a no-save entry both save and remove report success without touching a store, which
        // is why neither store flag may appear on it.
        qe->flags |= QE_FLAG_NOSAVE;
        EXPECT_EQ(qe_db_save(nullptr, qe, nullptr), 0);
        EXPECT_EQ(qe->flags & (QE_FLAG_DB_TC | QE_FLAG_DB_LEVELDB), 0);
        EXPECT_EQ(qe_db_remove(qe), 0);
        qe_free0(qe);
        QE *noid = qe_create_at(1);
        // A missing id is a failure, unlike the no-save case above, which counts as done.
        EXPECT_EQ(qe_db_save(nullptr, noid, nullptr), -1);
        qe_free0(noid);
    }
    // Reopening shows that neither of the two entries reached the files.
    Backend be(GetParam());
    Sink sink;
    EXPECT_EQ(qe_db_loadall(), 0);
    EXPECT_TRUE(sink.got.empty());
}

INSTANTIATE_TEST_SUITE_P(Backends, QeDb, ::testing::Values(BACKEND_TC, BACKEND_LEVELDB),
                         [](const auto &info) {
                             // Test names may hold only letters, digits and underscores, so the
                             // suffixes are plain words that replace the default index.
                             return info.param == BACKEND_TC ? "TC" : "LevelDB";
                         });

TEST(QeDbRecord, ValuesWithoutNulOrReservedWordAreRefused) {
    vbuf_t name;
    vbuf_init0(&name);
    // The smallest valid record: four letters, the NUL that ends the name, and a four-byte
    // reserved word, 9 bytes in all. The literal's own closing NUL is a tenth byte and is not
    // passed.
    const char ok[] = "conn\0\0\0\0\0";
    QE *qe = qe_db_unpack_qe(ok, 9, 7, &name);
    ASSERT_TRUE(qe);
    EXPECT_STREQ(vbuf_tostring(&name), "conn");
    qe_free0(qe);
    // With 8 bytes the reserved word is one byte short. The call after it passes four letters with
    // no NUL, so the end of the name cannot be found.
    EXPECT_EQ(qe_db_unpack_qe(ok, 8, 7, &name), nullptr);
    EXPECT_EQ(qe_db_unpack_qe("conn", 4, 7, &name), nullptr);
    vbuf_freeptr(&name);
}

TEST(QeDbMigration, HashEntriesLoadFirstAndTheFileGoesWhenEmpty) {
    kuvtest::StoreDir dir;
    {
        Backend be(BACKEND_TC);
        for (const char *id : {"10", "11"}) {
            QE *qe = make_qe(id, "old");
            ASSERT_EQ(qe_db_save(nullptr, qe, nullptr), 0);
            qe_free0(qe);
        }
    }
    ASSERT_TRUE(dir.exists("qe.hdb"));
    Backend be(BACKEND_LEVELDB);
    std::vector<QE *> kept;
    // Unlike Sink, this callback keeps the entries, because the test removes them from the store
    // later. It must therefore free them itself at the end.
    kuvtest::engine_sink = [&](const char *, QE *qe) { kept.push_back(qe); };
    EXPECT_EQ(qe_db_loadall(), 0);
    // Cleared before the next assertion, which may return early: the callback refers to the local
    // vector kept.
    kuvtest::engine_sink = nullptr;
    ASSERT_EQ(kept.size(), 2u);
    // Masking both flags shows that the loaded entries belong to the hash file alone. Loading does
    // not move them to LevelDB; the old file drains as they are removed.
    for (QE *qe : kept) EXPECT_EQ(qe->flags & (QE_FLAG_DB_TC | QE_FLAG_DB_LEVELDB), QE_FLAG_DB_TC);
    // A new entry goes to LevelDB only.
    QE *fresh = make_qe("12", "new");
    ASSERT_EQ(qe_db_save(nullptr, fresh, nullptr), 0);
    EXPECT_EQ(fresh->flags & (QE_FLAG_DB_TC | QE_FLAG_DB_LEVELDB), QE_FLAG_DB_LEVELDB);
    EXPECT_EQ(qe_db_remove(kept[0]), 0);
    // One of the two old records is left, so the file has to stay. Removing the second empties it
    // and the file goes while the store is still open; entry "12" in LevelDB does not hold it
    // back.
    EXPECT_TRUE(dir.exists("qe.hdb"));
    EXPECT_EQ(qe_db_remove(kept[1]), 0);
    EXPECT_FALSE(dir.exists("qe.hdb"));
    for (QE *qe : kept) qe_free0(qe);
    qe_free0(fresh);
}

TEST(QeDbMigration, EmptyHashFileIsRemovedAtInit) {
    // Opening and closing the hash back-end without a save leaves a file with no records, which
    // the LevelDB start then deletes without waiting for a load.
    kuvtest::StoreDir dir;
    { Backend be(BACKEND_TC); }
    ASSERT_TRUE(dir.exists("qe.hdb"));
    Backend be(BACKEND_LEVELDB);
    EXPECT_FALSE(dir.exists("qe.hdb"));
}

// A connector being reset, the only one, with one queued entry "30" for the user "user".
struct ResettingConnector {
    connector_t conn{};
    vbuf_t key;
    // Initialised before the constructor body runs, so it holds the previous connector list, which
    // the destructor puts back for the tests that follow.
    pbuf_t *saved = connectors;
    ResettingConnector() {
        conn.name = const_cast<char *>("resetting");
        conn.flags2 = CONNECTOR_FLAG2_REMOVED;
        conn.flaglock = mutex_create();
        conn.queuelock = mutex_create();
        // Freeing is chained: tree_free destroys the list through this callback, and the list
        // frees its entries through its own.
        conn.queues = tree_create([](void *l) { list_destroy(static_cast<list_t *>(l)); });
        list_t *list =
            list_create(LISTTYPE_LL, nullptr, [](void *qe) { qe_free0(static_cast<QE *>(qe)); });
        vbuf_init0(&key);
        vbuf_append(&key, "user");
        tree_setvalue(conn.queues, &key, list);
        list_insert(list, make_qe("30", "queued"));
        // The connector is a member of this struct, so the list must not free it.
        connectors = pbuf_create(1, 1, PBUF_NOFREE);
        pbuf_append(connectors, &conn);
    }
    ~ResettingConnector() {
        // The global list is put back first, so that it no longer leads to this connector while
        // its queues and locks are taken apart. The locks go after the queues.
        pbuf_free(connectors);
        connectors = saved;
        tree_free(conn.queues);
        mutex_destroy(conn.queuelock);
        mutex_destroy(conn.flaglock);
        vbuf_freeptr(&key);
    }
};

// Saves entry "20" and a record "21" that cannot be read back into the hash file.
void write_hash_file_with_a_corrupt_record() {
    Backend be(BACKEND_TC);
    TCHDB *db = nullptr;
    QE *qe = make_qe("20", "x");
    ASSERT_EQ(qe_db_save(nullptr, qe, nullptr), 0);
    qe_free0(qe);
    // The store lets go of its file before the same file is opened directly below.
    qe_db_shutdown();
    ASSERT_EQ(tc_init("qe", &db, -1), 0);
    // The length 11 covers exactly the visible characters, so the stored value has no NUL and
    // cannot be unpacked. Key "21" sits beside the valid "20".
    tchdbput(db, "21", 2, "no nul here", 11);
    tc_close(db);
    // Opens the store again so that the shutdown in the Backend destructor has an open store to
    // close.
    qe_db_init();
}

// A corrupt record has the hash file rebuilt from the queues in memory, including those of a
// connector that is being reset.
TEST(QeDbRebuild, CorruptHashRecordRefillsFromEveryQueue) {
    kuvtest::register_list_types();
    kuvtest::StoreDir dir;
    write_hash_file_with_a_corrupt_record();
    // Created after the file was written, so entry "30" exists in memory and in no file until the
    // rebuild puts it there.
    ResettingConnector resetting;
    {
        Backend be(BACKEND_TC);
        Sink sink;
        kuvtest::LogCapture log;
        EXPECT_EQ(qe_db_loadall(), 0);
        // The readable record is still delivered although its neighbour is corrupt. Entry "30" is
        // not, since it already sits in a queue.
        EXPECT_EQ(sink.ids(), (std::set<std::string>{"20"}));
        EXPECT_TRUE(log.contains("recreating `qe'"));
    }
    {
        Backend be(BACKEND_TC);
        Sink sink;
        EXPECT_EQ(qe_db_loadall(), 0);
        // Shows what the rebuild wrote. Entry "20" is gone because the sink freed it and put it in
        // no queue, while "30" was in the connector's queue.
        EXPECT_EQ(sink.ids(), (std::set<std::string>{"30"}));
    }
}

// The rebuilt file replaces the old one only once whole: a kill while it is written (the
// child's file-size limit, that of an empty store file, stops it at its first entry) leaves
// the old file's entries to the next start.
TEST(QeDbRebuild, AKillInsideTheRebuildLeavesTheOldFileWhole) {
    kuvtest::register_list_types();
    kuvtest::StoreDir dir;
    write_hash_file_with_a_corrupt_record();
    TCHDB *empty = nullptr;
    ASSERT_EQ(tc_init("empty", &empty, -1), 0);
    tc_close(empty);
    ResettingConnector resetting;
    // The child starts with the queue set up above, so its rebuild has "30" to write. Its exit
    // with 0 is reached only if the limit did not stop it, and the next assertion then fails.
    int status = kuvtest::run_in_child([&] {
        kuvtest::cap_file_size_at(dir.spooldir() + "/empty.hdb");
        Backend be(BACKEND_TC);
        Sink sink;
        qe_db_loadall();
        _exit(0);
    });
    ASSERT_TRUE(WIFSIGNALED(status)) << "child ended with status " << WEXITSTATUS(status);
    // This is the signal the system sends when a write would pass the file-size limit; by default
    // it ends the process.
    EXPECT_EQ(WTERMSIG(status), SIGXFSZ);
    Backend be(BACKEND_TC);
    Sink sink;
    EXPECT_EQ(qe_db_loadall(), 0);
    // "20" comes from the old file. Had the unfinished file replaced it, "20" would be missing.
    EXPECT_EQ(sink.ids(), (std::set<std::string>{"20"}));
}

TEST(QeDbIds, EntriesGetIdsFromTheSequence) {
    kuvtest::StoreDir dir;
    seqno_settings_t s{0, 1, 0};
    ASSERT_EQ(qe_seqno_init_with(&s, BACKEND_LEVELDB), 0);
    QE *qe = qe_create_at(1);
    EXPECT_EQ(qe_db_getid(qe), 0);
    EXPECT_STREQ(qe_id_s(qe), "1");
    // A second call succeeds but leaves the id alone, so asking twice neither changes an entry's
    // id nor uses up a number.
    EXPECT_EQ(qe_db_getid(qe), 0);
    EXPECT_STREQ(qe_id_s(qe), "1");
    qe_free0(qe);
    qe_seqno_shutdown();
    // Ids beyond 32 bits (a node number in front) read back alike as number and as text.
    seqno_settings_t node{9, 100, 0};
    ASSERT_EQ(qe_seqno_init_with(&node, BACKEND_LEVELDB), 0);
    int64_t prev = 0;
    for (int i = 0; i < 2; i++) {
        QE *e = qe_create_at(1);
        ASSERT_EQ(qe_db_getid(e), 0);
        int64_t id = qe_id_i(e);
        EXPECT_GT(id, 9 * SEQNO_NODE_FACTOR);
        // In the first round prev is 0 and there is nothing to compare with. The second id must
        // follow directly on the first.
        if (prev) {
            EXPECT_EQ(id, prev + 1);
        }
        prev = id;
        EXPECT_EQ(qe_option_getint64(e, QRP_KEY_ID, 0), id);
        const char *text = qe_option_get(e, QRP_KEY_ID);
        EXPECT_EQ(std::string(text ? text : ""), std::to_string(id));
        qe_free0(e);
    }
    qe_seqno_shutdown();
}

// A child takes ids, saves entries and reports each save that returned; killed at a random
// point, a fresh load finds every reported entry intact and no id was used twice.
void durability_round(int backend, std::mt19937 &rng) {
    kuvtest::StoreDir dir;
    int kill_after = std::uniform_int_distribution<int>(1, 300)(rng);
    auto r = kuvtest::run_and_kill(
        [backend](int fd) {
            seqno_settings_t s{0, 20, 0};
            // Failures in the child end it with status 2, since a test assertion there would not
            // reach the parent. The loop has no end of its own, so a healthy child runs until it
            // is killed.
            if (qe_seqno_init_with(&s, BACKEND_LEVELDB) != 0) _exit(2);
            qe_db_setbackend(backend);
            if (qe_db_init() != 0) _exit(2);
            std::vector<std::string> live;
            for (int i = 0;; i++) {
                QE *qe = qe_create_at(1);
                if (qe_db_getid(qe) != 0) _exit(2);
                std::string id = qe_id_s(qe);
                qe_option_add(qe, QRP_KEY_DESTADDR, ("d" + id).c_str());
                qe_option_add(qe, QRP_KEY_MESSAGE, ("body of " + id).c_str());
                qe_option_addint64(qe, 300, 0x100000000LL + std::stoll(id));
                if (qe_db_save(nullptr, qe, nullptr) != 0) _exit(2);
                // Sent only after the save has returned 0, so an id reported with "+" is one the
                // store has promised to keep.
                kuvtest::crash_ack(fd, "+" + id);
                // Every third entry completes again, so removals are cut too.
                if (i % 3 == 2) {
                    kuvtest::crash_ack(fd, "~" + id);  // removal under way
                    if (qe_db_remove(qe) != 0) _exit(2);
                    kuvtest::crash_ack(fd, "-" + id);
                }
                qe_free0(qe);
            }
        },
        kill_after, 500);
    ASSERT_TRUE(r.killed);
    std::set<std::string> saved, removed, pending_remove;
    for (auto &a : r.acked) {
        // A report is one marker character and the id: "+12" splits into '+' and "12".
        std::string id = a.substr(1);
        if (a[0] == '+') {
            ASSERT_TRUE(saved.insert(id).second) << "id handed out twice: " << id;
        } else if (a[0] == '~') {
            pending_remove.insert(id);
        } else {
            removed.insert(id);
        }
    }
    qe_db_setbackend(backend);
    ASSERT_EQ(qe_db_init(), 0);
    Sink sink;
    ASSERT_EQ(qe_db_loadall(), 0);
    qe_db_shutdown();
    std::map<std::string, Loaded> got;
    for (auto &l : sink.got) ASSERT_TRUE(got.emplace(l.id, l).second);
    for (auto &id : saved) {
        // Tested first, because a confirmed removal also has its id in pending_remove and would
        // otherwise be excused instead of checked.
        if (removed.count(id)) {
            EXPECT_FALSE(got.count(id)) << "removed entry came back: " << id;
            continue;
        }
        auto it = got.find(id);
        // A removal cut by the kill may or may not have reached the store.
        if (it == got.end() && pending_remove.count(id)) continue;
        ASSERT_NE(it, got.end()) << "saved entry lost: " << id;
        EXPECT_EQ(it->second.dest, "d" + id);
        EXPECT_EQ(it->second.msg, "body of " + id);
        EXPECT_EQ(it->second.big, 0x100000000LL + std::stoll(id));
    }
    // At most the one entry being saved or removed at the kill differs from the reports.
    EXPECT_LE(got.size(), saved.size() - removed.size() + 2);
    // Ids drawn now are new.
    seqno_settings_t s{0, 20, 0};
    ASSERT_EQ(qe_seqno_init_with(&s, BACKEND_LEVELDB), 0);
    for (int i = 0; i < 30; i++) {
        std::string id = std::to_string(getseqno2());
        EXPECT_FALSE(saved.count(id)) << id;
    }
    qe_seqno_shutdown();
}

// Entries saved in groups, each group committed in one write before its entries are
// answered: killed anywhere (inside a commit, between a commit and the answers), a fresh load
// finds every answered entry, and of each group either all entries or none.
TEST(QeDbDurability, GroupCommitIsWholeAndCoversEveryAnsweredEntry) {
    std::mt19937 rng(std::random_device{}());
    for (int round = 0; round < 4; round++) {
        kuvtest::StoreDir dir;
        int kill_after = std::uniform_int_distribution<int>(1, 400)(rng);
        auto r = kuvtest::run_and_kill(
            [](int fd) {
                seqno_settings_t s{0, 100, 0};
                if (qe_seqno_init_with(&s, BACKEND_LEVELDB) != 0) _exit(2);
                qe_db_setbackend(BACKEND_LEVELDB);
                if (qe_db_init() != 0) _exit(2);
                // A fixed seed gives each round the same run of group sizes, so that the kill
                // point is what varies.
                std::mt19937 sizes(7);
                for (int g = 0;; g++) {
                    int n = std::uniform_int_distribution<int>(1, 30)(sizes);
                    std::vector<QE *> group;
                    std::string members = "g";
                    for (int i = 0; i < n; i++) {
                        QE *qe = qe_create_at(1);
                        if (qe_db_getid(qe) != 0) _exit(2);
                        qe_option_add(qe, QRP_KEY_MESSAGE,
                                      (std::string("body of ") + qe_id_s(qe)).c_str());
                        if (qe_db_save_grouped(nullptr, qe) != 0) _exit(2);
                        members += std::string(" ") + qe_id_s(qe);
                        group.push_back(qe);
                    }
                    // The members are announced before the commit, as in "g 5 6 7". If the kill
                    // falls between the commit and the answers, the parent still knows which
                    // entries belong together.
                    kuvtest::crash_ack(fd, members);
                    if (qe_db_commit_group() != 0) _exit(2);
                    for (QE *qe : group) {
                        kuvtest::crash_ack(fd, std::string("+") + qe_id_s(qe));
                        qe_free0(qe);
                    }
                }
            },
            kill_after, 300);
        ASSERT_TRUE(r.killed);
        std::vector<std::vector<std::string>> groups;
        std::set<std::string> answered;
        for (auto &a : r.acked) {
            if (a[0] == '+') {
                answered.insert(a.substr(1));
                continue;
            }
            groups.emplace_back();
            // Skips "g ". For "g 5 6" the loop cuts "5" from position 2, then finds no further
            // space, takes the end of the text instead and cuts "6".
            size_t at = 2;
            while (at < a.size()) {
                size_t sp = a.find(' ', at);
                if (sp == std::string::npos) sp = a.size();
                groups.back().push_back(a.substr(at, sp - at));
                at = sp + 1;
            }
        }
        qe_db_setbackend(BACKEND_LEVELDB);
        ASSERT_EQ(qe_db_init(), 0);
        Sink sink;
        ASSERT_EQ(qe_db_loadall(), 0);
        qe_db_shutdown();
        std::map<std::string, Loaded> got;
        for (auto &l : sink.got) got.emplace(l.id, l);
        for (auto &id : answered) {
            auto it = got.find(id);
            ASSERT_NE(it, got.end()) << "answered entry lost: " << id;
            EXPECT_EQ(it->second.msg, "body of " + id);
        }
        size_t members = 0;
        for (auto &g : groups) {
            size_t found = 0;
            for (auto &id : g) found += got.count(id);
            // A group of three passes with 0 or 3 entries found; 1 or 2 means that the commit was
            // split.
            EXPECT_TRUE(found == 0 || found == g.size()) << "a group came back in part";
            members += g.size();
        }
        // Groups are announced before they are committed, so no entry can load that is outside the
        // announced ones.
        EXPECT_LE(got.size(), members);
    }
}

// An entry saved again with more in it grows, and its record moves to the end of the file:
// a kill right inside that write leaves it as it was, and every other entry in place.
TEST(QeDbDurability, AKillInsideAGrowingSaveLosesNoEntryTokyoCabinet) {
    kuvtest::StoreDir dir;
    const std::vector<std::string> ids{"11", "12", "13", "14", "15", "16"};
    {
        Backend b(BACKEND_TC);
        for (auto &id : ids) {
            QE *qe = make_qe(id, "d" + id);
            ASSERT_EQ(qe_db_save(nullptr, qe, nullptr), 0);
            qe_free0(qe);
        }
    }
    std::string file = dir.spooldir() + "/qe.hdb";
    int status = kuvtest::run_in_child([&] {
        qe_db_setbackend(BACKEND_TC);
        if (qe_db_init() != 0) _exit(2);
        QE *qe = make_qe("13", "d13");
        // 100000 bytes cannot fit where the short record was, which forces the record to move. The
        // message is replaced, since make_qe has already set one.
        qe_option_replace(qe, QRP_KEY_MESSAGE, std::string(100000, 'm').c_str());
        // Set after the store is open and just before the save, so the limit, today's file size,
        // is met by the growing write.
        kuvtest::cap_file_size_at(file);
        qe_db_save(nullptr, qe, nullptr);
        _exit(0);
    });
    ASSERT_TRUE(WIFSIGNALED(status)) << "child ended with status " << WEXITSTATUS(status);
    EXPECT_EQ(WTERMSIG(status), SIGXFSZ);
    Backend b(BACKEND_TC);
    Sink sink;
    ASSERT_EQ(qe_db_loadall(), 0);
    std::map<std::string, std::string> got;
    for (auto &l : sink.got) got[l.id] = l.msg;
    ASSERT_EQ(got.size(), ids.size());
    // Entry "13" must show its old short body too: the cut save may not leave a mixture or a hole.
    for (auto &id : ids) EXPECT_EQ(got[id], "body of " + id);
}

TEST(QeDbDurability, SigkillLosesNoSavedEntryLevelDb) {
    std::mt19937 rng(std::random_device{}());
    for (int i = 0; i < 4; i++) durability_round(BACKEND_LEVELDB, rng);
}

TEST(QeDbDurability, SigkillLosesNoSavedEntryTokyoCabinet) {
    std::mt19937 rng(std::random_device{}());
    for (int i = 0; i < 4; i++) durability_round(BACKEND_TC, rng);
}

}  // namespace

namespace {

TEST(QeDbSelection, ServiceKeepsTheQueuesAndTcIsTheDefault) {
    EXPECT_EQ(qe_db_queue_internally(), 1);
    int dummy;
    // The address of a local integer stands for a service. It is only compared, so the calls made
    // while it is selected must not look inside it.
    auto *svc = reinterpret_cast<service_t *>(&dummy);
    qe_db_use_service(svc);
    EXPECT_EQ(qe_db_get_service(), svc);
    EXPECT_EQ(qe_db_queue_internally(), 0);
    // With a service selected, init and loadall succeed without a store directory having been set
    // up.
    EXPECT_EQ(qe_db_init(), 0);
    EXPECT_EQ(qe_db_loadall(), 0);
    qe_db_setbackend(BACKEND_NONE);  // changes nothing
    EXPECT_EQ(qe_db_queue_internally(), 0);
    // Choosing a real back-end drops the service again, which also leaves the global selection as
    // the other tests expect it.
    qe_db_setbackend(BACKEND_TC);
    EXPECT_EQ(qe_db_queue_internally(), 1);
}

}  // namespace
