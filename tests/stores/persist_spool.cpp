// The spool walk on real directory trees: what it hands to each loader, how it mirrors the
// trees it finds, and the daily cleaning of forgotten files and empty directories, with
// modification times set on disk and the clock set by the test.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "connectors/connector.h"
#include "foundation/list.h"
#include "foundation/lock.h"
#include "foundation/log.h"
#include "foundation/pbuf.h"
#include "foundation/tree.h"
#include "messages/keyword.h"
#include "messages/queue.h"
#include "services/kuvd.h"
#include "stores/dirinfo.h"
#include "stores/persist.h"
#include "stores/qe-db.h"
#include "stores/sat.h"
#include "support/engine_standin.h"
#include "support/fakeclock.h"
#include "support/lists.h"
#include "support/logcapture.h"
#include "support/storedir.h"

namespace {

// The cleaning acts at most once a day and remembers its last run for the whole process:
// every test starts its clock well past the previous one's.
time_t fresh_day() {
    static time_t base = 1900000000;
    base += 100 * 86400;
    return base;
}

class Spool : public ::testing::Test {
   protected:
    void SetUp() override {
        kuvtest::register_list_types();
        dirinfo_init();
        now_ = fresh_day();
        clock_.set(now_);
    }
    void TearDown() override {
        dirinfo_clear();
        persistfiles = 1;
    }

    std::string at(const std::string &rel) const { return dir_.spooldir() + "/" + rel; }

    void mkdirs(const std::string &rel) const {
        std::string path = dir_.spooldir();
        size_t pos = 0;
        while (pos != std::string::npos) {
            size_t next = rel.find('/', pos);
            path = dir_.spooldir() + "/" + rel.substr(0, next);
            mkdir(path.c_str(), 0700);
            pos = next == std::string::npos ? next : next + 1;
        }
    }

    // Sets the modification time of a file or directory to age seconds before the clock.
    void age(const std::string &rel, long secs) const {
        struct timespec ts[2];
        ts[0].tv_sec = ts[1].tv_sec = now_ - secs;
        ts[0].tv_nsec = ts[1].tv_nsec = 0;
        ASSERT_EQ(utimensat(AT_FDCWD, at(rel).c_str(), ts, 0), 0) << rel;
    }

    void file(const std::string &rel, long secs_old, const std::string &content = "x\n") const {
        size_t slash = rel.rfind('/');
        if (slash != std::string::npos) mkdirs(rel.substr(0, slash));
        FILE *fp = fopen(at(rel).c_str(), "w");
        ASSERT_NE(fp, nullptr) << rel;
        fputs(content.c_str(), fp);
        fclose(fp);
        age(rel, secs_old);
    }

    bool exists(const std::string &rel) const { return access(at(rel).c_str(), F_OK) == 0; }

    kuvtest::StoreDir dir_;
    kuvtest::FakeClock clock_;
    time_t now_ = 0;
};

// Records the order in which a walk enters directories and meets files.
struct Trace {
    std::vector<std::string> events;
    std::string root;
    std::string rel(const char *path) const {
        std::string p(path);
        return p.size() > root.size() ? p.substr(root.size() + 1) : ".";
    }
};

TEST_F(Spool, WalkOrderSkipsAndStartingDirectory) {
    file("qe-1.dat", 0);
    file("zzz/a.dat", 0);
    file("kwsession/000/k.dat", 0);
    file("leveldb/qe/LOG", 0);
    file("aaa/b.dat", 0);
    persistinfo_t pi;
    persist_info_init(&pi);
    EXPECT_EQ(std::string(pi.name), dir_.spooldir());
    EXPECT_EQ(pi.filetype, PI_NONE);
    EXPECT_EQ(pi.now, now_);
    Trace t;
    t.root = dir_.spooldir();
    pi.arg = &t;
    pi.prefunc = [](persistinfo_t *p, const char *path) -> void * {
        auto *tr = static_cast<Trace *>(p->arg);
        tr->events.push_back("enter " + tr->rel(path));
        return nullptr;
    };
    pi.filefunc = [](persistinfo_t *p, const char *path, const char *name) {
        auto *tr = static_cast<Trace *>(p->arg);
        tr->events.push_back("file " + tr->rel(path) + " " + name);
    };
    pi.postfunc = [](persistinfo_t *p, const char *path, void *) {
        auto *tr = static_cast<Trace *>(p->arg);
        tr->events.push_back("leave " + tr->rel(path));
    };
    persist_recurse(pi.name, &pi);
    // The keyword sessions come first; the order of the others is the directory's.
    ASSERT_GE(t.events.size(), 4u);
    EXPECT_EQ(t.events[0], "enter .");
    EXPECT_EQ(t.events[1], "enter kwsession");
    EXPECT_EQ(t.events.back(), "leave .");
    auto has = [&](const std::string &e) {
        return std::find(t.events.begin(), t.events.end(), e) != t.events.end();
    };
    EXPECT_TRUE(has("file kwsession/000/k.dat k.dat"));
    EXPECT_TRUE(has("file zzz/a.dat a.dat"));
    EXPECT_TRUE(has("file aaa/b.dat b.dat"));
    EXPECT_FALSE(has("file qe-1.dat qe-1.dat"));  // lies in the starting directory
    for (const std::string &e : t.events) EXPECT_EQ(e.find("leveldb"), std::string::npos) << e;
    // A missing directory is no error and calls nothing.
    t.events.clear();
    persist_recurse(at("missing").c_str(), &pi);
    EXPECT_TRUE(t.events.empty());
}

TEST_F(Spool, LoadingHandsQueueFilesOverAndMirrorsTheTree) {
    file("qe-1.dat", 0, "1 1\n");                 // starting directory: not loaded
    file("elsewhere/qe-2.dat", 0, "1 2\n");       // loaded by its name
    file("qe/000/000/000/qe-3.dat", 0, "1 3\n");  // loaded by its tree
    file("qe/000/000/000/body-3.dat", 0);         // a body, counted but not loaded
    file("qe/000/007/abc/qe-4.dat", 0, "1 4\n");  // named directory, registered
    file("qe/leveldb/000/qe-5.dat", 0, "1 5\n");  // never
    file("leveldb/qe/qe-6.dat", 0, "1 6\n");      // never
    kuvtest::EngineRecorder rec;
    persist_load();
    std::vector<std::string> loaded;
    for (auto *c : rec.of("queues_insert")) loaded.push_back(qe_option_get(c->qe, QRP_KEY_ID));
    std::sort(loaded.begin(), loaded.end());
    EXPECT_EQ(loaded, (std::vector<std::string>{"2", "3", "4"}));
    // A loaded file is gone; the others stay.
    EXPECT_NE(access(at("elsewhere/qe-2.dat").c_str(), F_OK), 0);
    EXPECT_EQ(access(at("qe-1.dat").c_str(), F_OK), 0);
    EXPECT_EQ(access(at("qe/leveldb/000/qe-5.dat").c_str(), F_OK), 0);

    dirinfo_t *root = dirinfo_find(DIRINFO_BASE_QE);
    ASSERT_NE(root, nullptr);
    auto child = [](dirinfo_t *d, int i) {
        return static_cast<dirinfo_t *>(pbuf_getat(d->children, i));
    };
    dirinfo_t *leaf = child(child(child(root, 0), 0), 0);
    ASSERT_NE(leaf, nullptr);
    EXPECT_EQ(leaf->count, 2);
    dirinfo_t *seven = child(child(root, 0), 7);
    ASSERT_NE(seven, nullptr);
    EXPECT_EQ(seven->index, 7);
    // The named directory sits after the numbered places and holds its one file.
    dirinfo_t *abc = nullptr;
    for (int i = 256; i < pbuf_size(seven->children); i++)
        if (auto *c = child(seven, i); c && c->name && std::string(c->name) == "abc") abc = c;
    ASSERT_NE(abc, nullptr);
    EXPECT_EQ(abc->count, 1);
    // New files still go to the numbered leaves only.
    EXPECT_EQ(dirinfo_findslot(DIRINFO_BASE_QE), leaf);
}

TEST_F(Spool, CleaningRemovesForgottenFilesPerTreeAge) {
    const long day = 86400;
    file("qe/000/000/000/qe-20.dat", 11 * day, "1 20\n2 123\n");
    file("qe/000/000/000/qe-21.dat", 9 * day, "1 21\n");
    file("qe/000/000/000/body-22.dat", 11 * day);
    file("qe/leveldb/old", 100 * day);
    file("qe/stray.dat", 100 * day);  // directly in the tree directory: never looked at
    file("dlr/000/000/000/dlr-1.dat", 11 * day);
    file("dlr/000/000/000/dlr-2.dat", 9 * day);
    file("dlr_in/000/000/000/r1", 30 * day);
    file("dlr_in/000/000/000/r2", 32 * day);
    file("trans/000/000/000/t1", 11 * day);
    age("qe/000/000/000", 2 * day);
    kuvtest::LogCapture log;
    xloglevel = dlr_loglevel = XLOG_DEBUG;
    persist_cleanup();
    EXPECT_FALSE(exists("qe/000/000/000/qe-20.dat"));
    EXPECT_TRUE(exists("qe/000/000/000/qe-21.dat"));
    EXPECT_FALSE(exists("qe/000/000/000/body-22.dat"));
    EXPECT_TRUE(exists("qe/leveldb/old"));
    EXPECT_TRUE(exists("qe/stray.dat"));
    EXPECT_FALSE(exists("dlr/000/000/000/dlr-1.dat"));
    EXPECT_TRUE(exists("dlr/000/000/000/dlr-2.dat"));
    EXPECT_TRUE(exists("dlr_in/000/000/000/r1"));
    EXPECT_FALSE(exists("dlr_in/000/000/000/r2"));
    EXPECT_FALSE(exists("trans/000/000/000/t1"));
    EXPECT_TRUE(log.contains("removing forgotten spool file " + at("dlr/000/000/000/dlr-1.dat")));
    bool dlr_facility = false;
    for (const auto &l : log.lines())
        if (l.msg.find("dlr-1.dat") != std::string::npos)
            dlr_facility = XLOG_FACILITY(l.flags) == XLOG_FAC_DLR;
    EXPECT_TRUE(dlr_facility);

    // Within the day nothing happens, whatever has aged meanwhile.
    file("trans/000/000/000/t2", 11 * day);
    clock_.advance(day - 1);
    persist_cleanup();
    EXPECT_TRUE(exists("trans/000/000/000/t2"));
    clock_.advance(1);
    persist_cleanup();
    EXPECT_FALSE(exists("trans/000/000/000/t2"));
}

// SAT files are kept three days beyond the longest session lifetime of the pools.
TEST_F(Spool, SatFilesLiveThreeDaysPastTheLongestSession) {
    int saved = satpool_maxexpire;
    satpool_maxexpire = 7200;
    file("sat/pool1/000/000/000/young", 259200 + 7000);
    file("sat/pool1/000/000/000/old", 259200 + 7300);
    persist_cleanup();
    satpool_maxexpire = saved;
    EXPECT_TRUE(exists("sat/pool1/000/000/000/young"));
    EXPECT_FALSE(exists("sat/pool1/000/000/000/old"));
}

TEST_F(Spool, EmptyDirectoriesGoOnlyWhenOlderThanAnHour) {
    mkdirs("trans/000/000/001");
    mkdirs("trans/000/000/002");
    age("trans/000/000/001", 2 * 3600);
    age("trans/000/000/002", 1800);
    age("trans/000/000", 2 * 3600);
    persist_cleanup();
    EXPECT_FALSE(exists("trans/000/000/001"));
    EXPECT_TRUE(exists("trans/000/000/002"));
    // Its parent held entries during this walk and stays for now.
    EXPECT_TRUE(exists("trans/000/000"));

    // The next day the young one has aged, and the emptied parents go one level a day.
    clock_.advance(86400);
    persist_cleanup();
    EXPECT_FALSE(exists("trans/000/000/002"));
    clock_.advance(86400);
    persist_cleanup();
    EXPECT_FALSE(exists("trans/000/000"));
    clock_.advance(86400);
    persist_cleanup();
    EXPECT_FALSE(exists("trans/000"));
    clock_.advance(86400);
    persist_cleanup();
    EXPECT_FALSE(exists("trans"));  // the tree directory itself as well
}

TEST_F(Spool, NothingIsCleanedWithPersistFilesOff) {
    file("trans/000/000/000/t1", 20 * 86400);
    persistfiles = 0;
    persist_cleanup();
    EXPECT_TRUE(exists("trans/000/000/000/t1"));
    persistfiles = 1;
    persist_cleanup();
    EXPECT_FALSE(exists("trans/000/000/000/t1"));
}

// An entry may wait in a queue for more than ten days (a long validity, a held connector):
// its spool files stay as long as it is queued, on a connector or as an orphan.
TEST_F(Spool, FilesOfQueuedEntriesAreKept) {
    const long old = 11 * 86400;
    file("qe/000/000/000/qe-30.dat", old, "1 30\n8 4670001\n");  // queued on a connector
    file("qe/000/000/000/body-30.dat", old);                     // its body
    file("qe/000/000/000/q-a.dat", old, "8 1\n\n1 31\n2 x\n");   // second entry queued
    file("qe/000/000/000/qe-32.dat", old, "1 32\n");             // orphan
    file("qe/000/000/000/qe-33.dat", old, "1 33\n");             // done long ago
    file("qe/000/000/000/body-34.dat", old);

    kuvtest::EngineRecorder rec;
    connector_t conn{};
    conn.name = const_cast<char *>("smpp");
    conn.flaglock = mutex_create();
    conn.queuelock = mutex_create();
    conn.queues = tree_create([](void *l) { list_destroy(static_cast<list_t *>(l)); });
    list_t *list =
        list_create(LISTTYPE_LL, nullptr, [](void *qe) { qe_free0(static_cast<QE *>(qe)); });
    vbuf_t key;
    vbuf_init0(&key);
    vbuf_append(&key, "user");
    tree_setvalue(conn.queues, &key, list);
    for (const char *id : {"30", "31"}) {
        QE *qe = qe_create_at(now_);
        qe_option_add(qe, QRP_KEY_ID, id);
        list_insert(list, qe);
    }
    QE *orphan = qe_create_at(now_);
    qe_option_add(orphan, QRP_KEY_ID, "32");
    rec.orphans.push_back(orphan);
    pbuf_t *saved = connectors;
    connectors = pbuf_create(1, 1, PBUF_NOFREE);
    pbuf_append(connectors, &conn);

    kuvtest::LogCapture log;
    xloglevel = dlr_loglevel = XLOG_DEBUG;
    persist_cleanup();
    EXPECT_TRUE(exists("qe/000/000/000/qe-30.dat"));
    EXPECT_TRUE(exists("qe/000/000/000/body-30.dat"));
    EXPECT_TRUE(exists("qe/000/000/000/q-a.dat"));
    EXPECT_TRUE(exists("qe/000/000/000/qe-32.dat"));
    EXPECT_FALSE(exists("qe/000/000/000/qe-33.dat"));
    EXPECT_FALSE(exists("qe/000/000/000/body-34.dat"));
    EXPECT_TRUE(log.contains("keeping spool file " + at("qe/000/000/000/qe-32.dat") +
                             ", entry 32 is still queued"));

    // Once the entries left their queues, the next day's cleaning takes their files.
    while (QE *gone = static_cast<QE *>(list_extractfirst(list))) qe_free0(gone);
    rec.orphans.clear();
    clock_.advance(86400);
    persist_cleanup();
    EXPECT_FALSE(exists("qe/000/000/000/qe-30.dat"));
    EXPECT_FALSE(exists("qe/000/000/000/body-30.dat"));
    EXPECT_FALSE(exists("qe/000/000/000/q-a.dat"));
    EXPECT_FALSE(exists("qe/000/000/000/qe-32.dat"));

    pbuf_free(connectors);
    connectors = saved;
    qe_free0(orphan);
    tree_free(conn.queues);
    mutex_destroy(conn.queuelock);
    mutex_destroy(conn.flaglock);
    vbuf_freeptr(&key);
}

// While a service holds the queues nothing here can tell a queued entry from a finished
// one, so no queue-entry file is taken; the other trees are cleaned as usual.
TEST_F(Spool, QueueFilesStayWhileAServiceHoldsTheQueues) {
    file("qe/000/000/000/qe-40.dat", 11 * 86400, "1 40\n");
    file("trans/000/000/000/t1", 11 * 86400);
    qe_db_setbackend(BACKEND_SERVICE);
    persist_cleanup();
    qe_db_setbackend(BACKEND_TC);
    EXPECT_TRUE(exists("qe/000/000/000/qe-40.dat"));
    EXPECT_FALSE(exists("trans/000/000/000/t1"));
}

// Files the loading registered leave the mirror's counts when the cleaning removes them.
TEST_F(Spool, CleaningKeepsTheMirrorCountsRight) {
    file("dlr/000/000/000/dlr-a.dat", 11 * 86400, "");
    file("dlr/000/000/000/dlr-b.dat", 0, "");
    // The two files as the loading registers them.
    dirinfo_t *root = dirinfo_find(DIRINFO_BASE_DLR);
    dirinfo_t *leaf =
        dirinfo_getchild(dirinfo_getchild(dirinfo_getchild(root, "000"), "000"), "000");
    dirinfo_addchild(leaf);
    dirinfo_addchild(leaf);
    persist_cleanup();
    EXPECT_FALSE(exists("dlr/000/000/000/dlr-a.dat"));
    EXPECT_EQ(leaf->count, 1);
}

}  // namespace
