// Keyword sessions: the router's add, find, renew and release; expiry; sessions surviving a
// SIGKILL in either store; the move out of an old hash file into LevelDB; the legacy files
// read at start-up (and kept from then on); the export element; and routing threads that
// keep using a session while other threads replace and expire it.
#include "stores/kwsession.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "connectors/connector.h"
#include "foundation/dynconf3.h"
#include "foundation/lock.h"
#include "foundation/memory.h"
#include "foundation/pbuf.h"
#include "foundation/util.h"
#include "foundation/vbuf.h"
#include "foundation/vbufenc.h"
#include "messages/option.h"
#include "stores/dirinfo.h"
#include "stores/ldb.h"
#include "stores/record.h"
#include "stores/tcdb.h"
#include "support/connfixture.h"
#include "support/crashchild.h"
#include "support/fakeclock.h"
#include "support/lists.h"
#include "support/logcapture.h"
#include "support/storedir.h"

namespace {

constexpr int TC = 3;
constexpr int LEVELDB = 4;

using Conn = kuvtest::TestConn;

routetarget_t *target(std::initializer_list<const char *> outs, const char *user = nullptr) {
    routetarget_t *t = routetarget_create();
    for (const char *o : outs) rle_addout(t, o, nullptr);
    if (user) vbuf_append(t->username, user);
    return t;
}

std::vector<std::string> outs_of(const kwsession_t *s) {
    std::vector<std::string> v;
    for (int i = 0; s->target->outs && i < pbuf_size(s->target->outs); i++)
        v.push_back(static_cast<connector_t *>(pbuf_getat(s->target->outs, i))->name);
    if (s->target->group) v.push_back(std::string("group:") + s->target->group->name);
    return v;
}

class KwSession : public ::testing::Test {
   protected:
    kuvtest::StoreDir dir;
    Conn c1{"c1"}, c2{"c2"}, c3{"c3"};
    connectorgroup_t g1{const_cast<char *>("g1"),     -1,      0,      0, 1, 0, 0,
                        CONNECTORGROUP_TYPE_FAILOVER, nullptr, nullptr};
    kuvtest::ConnectorList conns;
    bool running = false;

    void SetUp() override {
        kuvtest::register_list_types();
        conns.install({&c1, &c2, &c3}, {&g1});
    }
    void TearDown() override {
        stop();
        conns.restore();
    }
    void start(int backend) {
        kwsession_db_setbackend(backend);
        ASSERT_EQ(kwsessions_init(), 0);
        running = true;
        ASSERT_EQ(kwsessions_load(), 0);
    }
    void stop() {
        if (running) kwsessions_shutdown();
        running = false;
    }
    void restart(int backend) {
        stop();
        start(backend);
    }
    // Two sessions on a Tokyo Cabinet file, left with a record that does not decode.
    void two_sessions_and_a_broken_record() {
        start(TC);
        add("A", "1", {"c1"});
        add("A", "2", {"c2"});
        stop();
        TCHDB *hdb = nullptr;
        ASSERT_EQ(tc_init("kwsession", &hdb, -1), 0);
        ASSERT_TRUE(tchdbput(hdb, "broken-record-00", 16, "xx", 2));
        tc_close(hdb);
    }
    // What the router would see for the pair, or an empty list without a session.
    std::vector<std::string> route(const char *src, const char *dst) {
        kwsession_t *s = kwsession_find(src, dst);
        if (!s) return {};
        auto v = outs_of(s);
        kwsession_release(s);
        return v;
    }
    void add(const char *src, const char *dst, std::initializer_list<const char *> outs,
             int lifetime = 600, const char *user = nullptr) {
        routetarget_t *t = target(outs, user);
        kwsession_add(src, dst, t, lifetime);
        routetarget_free(t);
    }
};

using Outs = std::vector<std::string>;

TEST_F(KwSession, RouterAddsFindsRenewsAndReleases) {
    kuvtest::FakeClock clock(1700000000);
    start(LEVELDB);
    routetarget_t *t = target({"c1", "c2"}, "alice");
    t->lb = 1;
    pbuf_append(t->options, qrp_option_create_string(42, "v", 1));
    kwsession_add(nullptr, "B", t, 60);
    kwsession_add("A", nullptr, t, 60);
    EXPECT_EQ(kwsessions_count(), 0);
    kwsession_add("A", "B", t, 60);
    routetarget_free(t);  // the session keeps its own copy

    EXPECT_EQ(kwsession_find(nullptr, "B"), nullptr);
    EXPECT_EQ(kwsession_find("A", "C"), nullptr);
    kwsession_t *s = kwsession_find("A", "B");
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->busy, 1);
    EXPECT_EQ(s->lifetime, 60);
    EXPECT_EQ(s->expires, 1700000060);
    EXPECT_EQ(outs_of(s), (Outs{"c1", "c2"}));
    EXPECT_STREQ(vbuf_tostring(s->target->username), "alice");
    EXPECT_EQ(s->target->lb, 1);
    ASSERT_EQ(pbuf_size(s->target->options), 1);
    EXPECT_TRUE(s->flags & KWSESSION_FLAG_LEVELDB);

    clock.advance(30);
    kwsession_update(s);  // renews and gives the hold back
    EXPECT_EQ(s->expires, 1700000090);
    EXPECT_EQ(s->busy, 0);
    kwsession_update(s);
    kwsession_release(s);
    EXPECT_EQ(s->busy, 0);

    // A second add for the pair replaces target and lifetime and renews; still one session.
    add("A", "B", {"c3"}, 120);
    EXPECT_EQ(kwsessions_count(), 1);
    s = kwsession_find("A", "B");
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(outs_of(s), (Outs{"c3"}));
    EXPECT_EQ(s->lifetime, 120);
    EXPECT_EQ(s->expires, 1700000150);
    kwsession_release(s);
}

TEST_F(KwSession, ExpiryWithTheClock) {
    kuvtest::FakeClock clock(1700000000);
    kuvtest::LogCapture log;
    start(LEVELDB);
    add("A", "B", {"c1"}, 60);
    add("A", "C", {"c1"}, 60);
    add("A", "D", {"c1"}, 600);
    clock.advance(61);
    // A lookup that meets an expired session reports none and deletes its stored copy.
    EXPECT_EQ(kwsession_find("A", "B"), nullptr);
    EXPECT_TRUE(log.contains("kwsession_find_internal: expired source=A"));
    EXPECT_EQ(kwsessions_count(), 2);

    // A held session survives the expiry pass until given back.
    clock.set(1700000000);
    kwsession_t *held = kwsession_find("A", "C");
    ASSERT_NE(held, nullptr);
    clock.set(1700000061);
    kwsessions_expire();
    EXPECT_EQ(kwsessions_count(), 2);
    EXPECT_EQ(outs_of(held), (Outs{"c1"}));
    kwsession_release(held);
    log.clear();
    kwsessions_expire();
    EXPECT_TRUE(log.contains("kwsessions_expire: 1 expired"));
    EXPECT_EQ(kwsessions_count(), 1);

    // Expired sessions left the store with the memory copy.
    restart(LEVELDB);
    EXPECT_EQ(kwsessions_count(), 1);
    EXPECT_EQ(route("A", "D"), (Outs{"c1"}));
}

class KwSessionBackends : public KwSession, public ::testing::WithParamInterface<int> {};

TEST_P(KwSessionBackends, SessionsSurviveAKill) {
    const int backend = GetParam();
    auto r = kuvtest::run_and_kill(
        [&](int fd) {
            kwsession_db_setbackend(backend);
            if (kwsessions_init() != 0) _exit(2);
            for (int i = 0;; i++) {
                std::string src = "src" + std::to_string(i);
                routetarget_t *t = i % 3 == 2 ? target({}) : target({"c1", "c2"}, "u");
                if (i % 3 == 2) rle_addout(t, "g1", nullptr);
                t->lb = i % 2;
                pbuf_append(t->options, qrp_option_create_string(7, src.c_str(), -1));
                kwsession_add(src.c_str(), "dest", t, 3600);
                routetarget_free(t);
                kuvtest::crash_ack(fd, src);
            }
        },
        40, 300);
    ASSERT_TRUE(r.killed);
    ASSERT_GE(r.acked.size(), 40u);
    start(backend);
    for (size_t i = 0; i < r.acked.size(); i++) {
        SCOPED_TRACE(r.acked[i]);
        kwsession_t *s = kwsession_find(r.acked[i].c_str(), "dest");
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(outs_of(s), i % 3 == 2 ? Outs{"group:g1"} : (Outs{"c1", "c2"}));
        EXPECT_EQ(s->target->lb, (int)(i % 2));
        EXPECT_EQ(s->lifetime, 3600);
        ASSERT_EQ(pbuf_size(s->target->options), 1);
        auto *o = static_cast<qrp_option_t *>(pbuf_getat(s->target->options, 0));
        EXPECT_EQ(o->key, 7);
        EXPECT_STREQ(qrp_option_get(o), r.acked[i].c_str());
        kwsession_release(s);
    }
}

// A session given a larger target grows, and its record moves to the end of the hash file: a
// kill right inside that write leaves it as it was, and the other sessions in place.
TEST_F(KwSession, AKillInsideAGrowingHashFileSaveLosesNoSession) {
    start(TC);
    add("A", "B", {"c1"});
    add("C", "B", {"c2"});
    add("E", "B", {"c3"});
    stop();
    std::string file = dir.spooldir() + "/kwsession.hdb";
    int status = kuvtest::run_in_child([&] {
        kwsession_db_setbackend(TC);
        if (kwsessions_init() != 0 || kwsessions_load() != 0) _exit(2);
        kuvtest::cap_file_size_at(file);
        add("C", "B", {"c1", "c2", "c3"}, 600, std::string(100000, 'u').c_str());
        _exit(0);
    });
    ASSERT_TRUE(WIFSIGNALED(status)) << "child ended with status " << WEXITSTATUS(status);
    EXPECT_EQ(WTERMSIG(status), SIGXFSZ);
    start(TC);
    EXPECT_EQ(route("A", "B"), Outs{"c1"});
    EXPECT_EQ(route("C", "B"), Outs{"c2"});
    EXPECT_EQ(route("E", "B"), Outs{"c3"});
}

// A record larger than the packing buffer's first kilobyte.
TEST_P(KwSessionBackends, LargeSessionRoundTrip) {
    start(GetParam());
    std::string big(5000, 'x');
    for (size_t i = 0; i < big.size(); i++) big[i] = (char)('a' + i % 26);
    routetarget_t *t = target({"c1", "c2", "c3"}, big.c_str());
    pbuf_append(t->options, qrp_option_create_string(300, big.data(), (int)big.size()));
    kwsession_add("A", "B", t, 600);
    routetarget_free(t);
    restart(GetParam());
    kwsession_t *s = kwsession_find("A", "B");
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(outs_of(s), (Outs{"c1", "c2", "c3"}));
    EXPECT_EQ(std::string(vbuf_tostring(s->target->username)), big);
    ASSERT_EQ(pbuf_size(s->target->options), 1);
    auto *o = static_cast<qrp_option_t *>(pbuf_getat(s->target->options, 0));
    EXPECT_EQ(o->key, 300);
    int len = 0;
    const char *v = qrp_option_get2(o, &len);
    EXPECT_EQ(std::string(v, len), big);
    kwsession_release(s);
}

INSTANTIATE_TEST_SUITE_P(Stores, KwSessionBackends, ::testing::Values(TC, LEVELDB),
                         [](const auto &info) { return info.param == TC ? "TC" : "LevelDB"; });

TEST_F(KwSession, HashFileSessionsMoveIntoLevelDb) {
    start(TC);
    add("A", "1", {"c1"});
    add("A", "2", {"c2"});
    add("A", "3", {"c1", "c3"});
    stop();
    ASSERT_TRUE(dir.exists("kwsession.hdb"));

    start(LEVELDB);
    EXPECT_EQ(kwsessions_count(), 3);
    for (const char *d : {"1", "2", "3"}) {
        kwsession_t *s = kwsession_find("A", d);
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(s->flags & (KWSESSION_FLAG_TC | KWSESSION_FLAG_LEVELDB), KWSESSION_FLAG_TC);
        kwsession_update(s);  // the renewal writes it to LevelDB and drops the hash copy
        EXPECT_EQ(s->flags & (KWSESSION_FLAG_TC | KWSESSION_FLAG_LEVELDB), KWSESSION_FLAG_LEVELDB);
        EXPECT_EQ(dir.exists("kwsession.hdb"), std::string(d) != "3");
    }
    restart(LEVELDB);
    EXPECT_EQ(route("A", "1"), (Outs{"c1"}));
    EXPECT_EQ(route("A", "2"), (Outs{"c2"}));
    EXPECT_EQ(route("A", "3"), (Outs{"c1", "c3"}));
    EXPECT_FALSE(dir.exists("kwsession.hdb"));
}

// A LevelDB store whose first start still finds an old hash file: a session that expires
// there leaves the hash file too, and the file goes once empty.
TEST_F(KwSession, RemovalUnderLevelDbDeletesTheHashCopy) {
    kuvtest::FakeClock clock(1700000000);
    start(TC);
    add("A", "1", {"c1"}, 10);
    stop();
    start(LEVELDB);
    EXPECT_EQ(kwsessions_count(), 1);
    clock.advance(11);
    kwsessions_expire();
    EXPECT_EQ(kwsessions_count(), 0);
    EXPECT_FALSE(dir.exists("kwsession.hdb"));
    restart(TC);
    EXPECT_EQ(kwsessions_count(), 0);
}

TEST_F(KwSession, GroupTargetsAreStoredAndRestored) {
    start(LEVELDB);
    routetarget_t *t = target({"g1"});
    ASSERT_EQ(t->group, &g1);
    kwsession_add("A", "B", t, 600);
    routetarget_free(t);
    EXPECT_EQ(route("A", "B"), (Outs{"group:g1"}));
    restart(LEVELDB);
    EXPECT_EQ(route("A", "B"), (Outs{"group:g1"}));
    // The group has left the configuration: the session has nowhere to go and is dropped at
    // loading, but stays in the store.
    pbuf_clear(groups);
    restart(LEVELDB);
    EXPECT_EQ(kwsessions_count(), 0);
    pbuf_append(groups, &g1);
    restart(LEVELDB);
    EXPECT_EQ(route("A", "B"), (Outs{"group:g1"}));
}

// Records written before the group field existed, and records whose tail a reader does not
// know, still load.
TEST_F(KwSession, OlderAndNewerRecordsLoad) {
    start(LEVELDB);
    stop();
    ldb_t *db = ldb_open("kwsession");
    ASSERT_NE(db, nullptr);
    // Header (expires far ahead, lifetime 60, lb), destaddr "B", sourceaddr "A", user "u",
    // connectors c2 and c1, option 7 = 9; as the writer without groups produced it.
    const unsigned char old_record[] = {
        0x00, 0x00, 0x00, 0x80, 0, 0,   0, 0,   60,  0, 0, 0,   1, 0, 0,   0,  //
        0,    1,    0,    0,    0, 'B', 2, 1,   0,   0, 0, 'A', 4, 1, 0,   0,
        0,    'u',  3,    2,    0, 0,   0, 'c', '2', 3, 2, 0,   0, 0, 'c', '1',  //
        1,    7,    0,    9,    0, 0,   0};
    ASSERT_EQ(
        ldb_update_record3(db, "0123456789abcdef", 16, (const char *)old_record, sizeof old_record),
        0);
    // A newer record: a group field and then a field of a key this reader does not know.
    std::string newer((const char *)old_record, 16);
    newer += std::string(
        "\x00\x01\x00\x00\x00"
        "D"
        "\x02\x01\x00\x00\x00"
        "C",
        12);
    newer += std::string(
        "\x05\x02\x00\x00\x00"
        "g1",
        7);
    newer += std::string(
        "\x09\x01\x00\x00\x00"
        "x",
        6);
    ASSERT_EQ(ldb_update_record3(db, "fedcba9876543210", 16, newer.data(), (int)newer.size()), 0);
    // An unreadable record is skipped.
    ASSERT_EQ(ldb_update_record3(db, "0000000000000000", 16, "short", 5), 0);
    ldb_close(db);

    start(LEVELDB);
    EXPECT_EQ(kwsessions_count(), 2);
    kwsession_t *s = kwsession_find("A", "B");
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(outs_of(s), (Outs{"c2", "c1"}));
    EXPECT_EQ(s->target->lb, 1);
    EXPECT_STREQ(vbuf_tostring(s->target->username), "u");
    ASSERT_EQ(pbuf_size(s->target->options), 1);
    EXPECT_EQ(memcmp(s->uuid, "0123456789abcdef", 16), 0);
    kwsession_release(s);
    EXPECT_EQ(route("C", "D"), (Outs{"group:g1"}));
}

TEST_F(KwSession, CorruptHashRecordRebuildsTheFileFromMemory) {
    ASSERT_NO_FATAL_FAILURE(two_sessions_and_a_broken_record());

    start(TC);
    EXPECT_EQ(kwsessions_count(), 2);
    restart(TC);
    EXPECT_EQ(kwsessions_count(), 2);
    EXPECT_EQ(route("A", "1"), (Outs{"c1"}));
    EXPECT_EQ(route("A", "2"), (Outs{"c2"}));
}

// The rebuild writes into a fresh file that replaces the old one only once whole: a kill
// while it writes (the child's file-size limit, that of an empty store file, stops it at its
// first record) leaves every session in the old file, and the next start rebuilds again.
TEST_F(KwSession, AKillInsideARebuildLosesNoSession) {
    ASSERT_NO_FATAL_FAILURE(two_sessions_and_a_broken_record());
    TCHDB *hdb = nullptr;
    ASSERT_EQ(tc_init("empty", &hdb, -1), 0);
    tc_close(hdb);
    int status = kuvtest::run_in_child([&] {
        kuvtest::cap_file_size_at(dir.spooldir() + "/empty.hdb");
        kwsession_db_setbackend(TC);
        if (kwsessions_init() != 0) _exit(2);
        kwsessions_load();
        _exit(0);
    });
    ASSERT_TRUE(WIFSIGNALED(status)) << "child ended with status " << WEXITSTATUS(status);
    EXPECT_EQ(WTERMSIG(status), SIGXFSZ);
    start(TC);
    EXPECT_EQ(kwsessions_count(), 2);
    restart(TC);
    EXPECT_EQ(route("A", "1"), (Outs{"c1"}));
    EXPECT_EQ(route("A", "2"), (Outs{"c2"}));
    EXPECT_FALSE(dir.exists("kwsession-rebuild.hdb"));
}

TEST_F(KwSession, WithoutPersistFilesSessionsAreWrittenAtShutdown) {
    dynconf3_init();
    dir.write("server.cfg", "PERSISTFILES=0\n");
    dynconf3_t *dc = dynconf3_new();
    ASSERT_NE(dc, nullptr);
    dynconf3_use(dc);
    start(LEVELDB);
    add("A", "B", {"c1"});
    kwsession_t *s = kwsession_find("A", "B");
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->flags, 0);
    kwsession_update(s);
    EXPECT_EQ(s->flags, 0);
    stop();
    dynconf3_use(nullptr);
    dynconf3_destroy();
    start(LEVELDB);
    EXPECT_EQ(route("A", "B"), (Outs{"c1"}));
}

TEST_F(KwSession, ImportedSessionsAreSavedAndLoadedAtTheNextStart) {
    start(LEVELDB);
    kwsession_t *s = kwsession_create("A", "B");
    s->target = routetarget_create();
    s->lifetime = 3600;
    s->expires = xgetsecs2("test") + 3600;
    rle_addout(s->target, "c2", "kuv.xml");
    EXPECT_EQ(kwsession_save(s), 0);
    kwsession_free2(s, 0);
    EXPECT_EQ(kwsessions_count(), 0);
    restart(LEVELDB);
    EXPECT_EQ(route("A", "B"), (Outs{"c2"}));
}

TEST_F(KwSession, LegacySessionFileIsLoadedAndKept) {
    kuvtest::FakeClock clock(1700000000);
    kuvtest::LogCapture log;
    xloglevel = XLOG_DEBUG;
    // One live session, one expired, one whose only connector is gone, and a last one that
    // the end of the file cuts short before its lifetime line.
    std::string dat =
        "A\nB\n1700000500\nx\n1\n0\nx\nx\nx\nalice\n300\nc1\nc2\n\n"
        "A\nC\n1600000000\nx\n0\n0\nx\nx\nx\n\n300\nc1\n\n"
        "A\nD\n1700000500\nx\n0\n0\nx\nx\nx\n\n300\nnosuch\n\n"
        "A\nE\n1700000500\nx\n0\n0\nx\nx\nx\nbob\n";
    dir.write("kwsessions.dat", dat);
    start(LEVELDB);
    EXPECT_NE(access(dir.file("kwsessions.dat").c_str(), F_OK), 0);
    EXPECT_EQ(kwsessions_count(), 1);
    EXPECT_TRUE(log.contains("kwsessions_load: expired A -> C, skipping"));
    EXPECT_TRUE(log.contains(
        "kwsessions_load: No connectors found, session discarded, sourceaddr=A, destaddr=D"));
    kwsession_t *s = kwsession_find("A", "B");
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(outs_of(s), (Outs{"c1", "c2"}));
    EXPECT_EQ(s->expires, 1700000500);
    EXPECT_EQ(s->lifetime, 300);
    EXPECT_EQ(s->target->lb, 1);
    EXPECT_STREQ(vbuf_tostring(s->target->username), "alice");
    kwsession_release(s);
    // The file is gone, and the session did not go with it.
    restart(LEVELDB);
    EXPECT_EQ(route("A", "B"), (Outs{"c1", "c2"}));
}

// A session of "kwsessions.dat" that the store refuses keeps the file, moved aside, so the
// next start does not lose it.
int refuse_save(kwsession_t *) {
    return -1;
}

TEST_F(KwSession, LegacySessionFileIsKeptWhenAStoreSaveFails) {
    kuvtest::FakeClock clock(1700000000);
    kuvtest::LogCapture log;
    const std::string dat = "A\nB\n1700000500\nx\n1\n0\nx\nx\nx\nalice\n300\nc1\n\n";
    dir.write("kwsessions.dat", dat);
    kwsession_db_setbackend(LEVELDB);
    ASSERT_EQ(kwsessions_init(), 0);
    running = true;
    auto *save = kwsession_db_backend_save;
    kwsession_db_backend_save = refuse_save;
    EXPECT_EQ(kwsessions_load(), 0);
    kwsession_db_backend_save = save;
    EXPECT_NE(access(dir.file("kwsessions.dat").c_str(), F_OK), 0);
    EXPECT_EQ(dir.read("kwsessions.dat.broken"), dat);
    EXPECT_TRUE(log.contains("1 sessions could not be saved"));
}

TEST_F(KwSession, LegacySpoolFilesAreLoadedAndKept) {
    kuvtest::FakeClock clock(1700000000);
    dirinfo_init();
    start(LEVELDB);
    // Written by the session writer itself, then read back as the spool walk would.
    kwsession_t *s = kwsession_create("A", "B");
    s->target = target({"c1", "c3"}, "carol");
    s->target->lb = 1;
    s->lifetime = 900;
    s->expires = 1700000800;
    pbuf_append(s->target->options, qrp_option_create_string(42, "x\ny", 3));
    ASSERT_EQ(kwsession_file_save(s), 0);
    ASSERT_NE(s->filename, nullptr);
    std::string path = s->filename;
    EXPECT_NE(path.find("/spool/kwsession/000/000/000/kwsession-41-42.dat"), std::string::npos);
    EXPECT_EQ(s->flags, KWSESSION_FLAG_FILE);
    dirinfo_t *node = s->dirinfo;
    EXPECT_EQ(node->count, 1);
    kwsession_free2(s, 0);

    // A file in the older form: 32-bit decimal expiry, other numbers in octal or hex.
    std::string other = dir.spooldir() + "/kwsession/000/000/000/kwsession-41-43.dat";
    {
        FILE *fp = fopen(other.c_str(), "w");
        ASSERT_NE(fp, nullptr);
        fputs(
            "sourceaddr: A\ndestaddr: C\nexpires: 1700000700\nlifetime: 0x3c\nout: g1\n"
            "set: 9=4142\nunknown: line\n",
            fp);
        fclose(fp);
        dirinfo_addchild(node);
    }
    EXPECT_EQ(kwsession_load(path.c_str(), node), 0);
    EXPECT_EQ(kwsession_load(other.c_str(), node), 0);
    EXPECT_EQ(kwsession_load((dir.spooldir() + "/nosuch.dat").c_str(), node), -1);
    EXPECT_EQ(node->count, 0);
    EXPECT_FALSE(dir.exists("kwsession/000/000/000/kwsession-41-42.dat"));

    s = kwsession_find("A", "B");
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(outs_of(s), (Outs{"c1", "c3"}));
    EXPECT_EQ(s->expires, 1700000800);
    EXPECT_EQ(s->lifetime, 900);
    EXPECT_EQ(s->target->lb, 1);
    EXPECT_STREQ(vbuf_tostring(s->target->username), "carol");
    ASSERT_EQ(pbuf_size(s->target->options), 1);
    int len = 0;
    const char *v =
        qrp_option_get2(static_cast<qrp_option_t *>(pbuf_getat(s->target->options, 0)), &len);
    EXPECT_EQ(std::string(v, len), "x\ny");
    kwsession_release(s);
    s = kwsession_find("A", "C");
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(outs_of(s), (Outs{"group:g1"}));
    EXPECT_EQ(s->lifetime, 60);
    EXPECT_STREQ(qrp_option_get(static_cast<qrp_option_t *>(pbuf_getat(s->target->options, 0))),
                 "AB");
    kwsession_release(s);

    restart(LEVELDB);
    EXPECT_EQ(route("A", "B"), (Outs{"c1", "c3"}));
    EXPECT_EQ(route("A", "C"), (Outs{"group:g1"}));
    stop();
    dirinfo_clear();
}

TEST_F(KwSession, ExportElement) {
    kwsession_t *s = kwsession_create("A&", "B");
    s->target = target({"c1", "c2"}, "u");
    s->expires = 1700000000;
    pbuf_append(s->target->options, qrp_option_create_string(42, "v1", 2));
    vbuf_t out;
    vbuf_init0(&out);
    kwsession_export_xml(s, &out);
    EXPECT_STREQ(vbuf_tostring(&out),
                 "<keywordsession>\n"
                 " <expires>1700000000</expires>\n"
                 " <sourceaddr>A&amp;</sourceaddr>\n"
                 " <destaddr>B</destaddr>\n"
                 " <username>u</username>\n"
                 " <out>c1</out>\n"
                 " <out>c2</out>\n"
                 " <set>\n"
                 " <key>42</key>\n"
                 " <value encoding='hex'>7631</value>\n"
                 " </set>\n"
                 "</keywordsession>\n");
    vbuf_freeptr(&out);
    kwsession_free2(s, 0);

    // Through the file writer, in list order, with groups named like connectors.
    start(LEVELDB);
    routetarget_t *t = target({"g1"});
    t->lb = 1;
    kwsession_add("Z", "Y", t, 60);
    routetarget_free(t);
    add("M", "N", {"c3"}, 30);
    std::string path = dir.file("kuv.xml");
    FILE *fp = fopen(path.c_str(), "w");
    ASSERT_NE(fp, nullptr);
    kwsession_export(fp);
    fclose(fp);
    std::string xml = dir.read("kuv.xml");
    EXPECT_LT(xml.find("<sourceaddr>M</sourceaddr>"), xml.find("<sourceaddr>Z</sourceaddr>"));
    EXPECT_NE(xml.find(" <lifetime>60</lifetime>\n"), std::string::npos);
    EXPECT_NE(xml.find(" <lb>1</lb>\n <out>g1</out>\n"), std::string::npos);
    EXPECT_NE(xml.find(" <out>c3</out>\n"), std::string::npos);
}

// Routing threads find a session, route with its target and give it back while another
// thread keeps replacing that session's target and the main thread expires sessions. Under
// AddressSanitizer a target freed under a router's hands is reported here.
TEST_F(KwSession, RoutersKeepTheirTargetWhileOthersReplaceIt) {
    start(LEVELDB);
    add("A", "B", {"c1"}, 3600);
    std::atomic<bool> stop_flag{false};
    std::atomic<long> routed{0};
    std::vector<std::thread> routers;
    for (int r = 0; r < 4; r++) {
        routers.emplace_back([&, r] {
            for (int i = 0; i < 3000 && !stop_flag; i++) {
                kwsession_t *s = kwsession_find("A", "B");
                if (!s) continue;
                // What a router reads of the target while it routes; the pause gives the
                // other threads time to replace the session meanwhile.
                const routetarget_t *t = s->target;
                std::this_thread::yield();
                int n = pbuf_size(t->outs);
                for (int k = 0; k < n; k++) {
                    auto *c = static_cast<connector_t *>(pbuf_getat(t->outs, k));
                    if (c->name[0] != 'c') ADD_FAILURE();
                }
                if (vbuf_length(t->username) > 0 && vbuf_tostring(t->username)[0] != 'u')
                    ADD_FAILURE();
                for (int k = 0; k < pbuf_size(t->options); k++)
                    (void)qrp_option_get(static_cast<qrp_option_t *>(pbuf_getat(t->options, k)));
                routed++;
                if ((i + r) % 2)
                    kwsession_update(s);
                else
                    kwsession_release(s);
            }
        });
    }
    std::thread adder([&] {
        for (int i = 0; i < 3000; i++) {
            routetarget_t *t = target({i % 2 ? "c1" : "c2", "c3"}, "user");
            pbuf_append(t->options, qrp_option_create_string(5, "opt", 3));
            kwsession_add("A", "B", t, 3600);
            routetarget_free(t);
        }
        stop_flag = true;
    });
    for (int i = 0; i < 200; i++) kwsessions_expire();
    adder.join();
    for (auto &t : routers) t.join();
    EXPECT_GT(routed.load(), 0);
    EXPECT_EQ(kwsessions_count(), 1);
    kwsession_t *s = kwsession_find("A", "B");
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->busy, 1);
    kwsession_release(s);
    // One stored copy for the pair, whatever the replacements did.
    restart(LEVELDB);
    EXPECT_EQ(kwsessions_count(), 1);
}

}  // namespace

namespace {

// A session with a legacy spool file and a store record: its expiry deletes both.
TEST_F(KwSession, RemovalDeletesEveryCopyItsFlagsName) {
    kuvtest::FakeClock clock(1700000000);
    dirinfo_init();
    for (int backend : {TC, LEVELDB}) {
        SCOPED_TRACE(backend);
        start(backend);
        add("A", "B", {"c1"}, 60);
        kwsession_t *s = kwsession_find("A", "B");
        ASSERT_NE(s, nullptr);
        ASSERT_EQ(kwsession_file_save(s), 0);
        EXPECT_EQ(s->flags, KWSESSION_FLAG_FILE |
                                (backend == TC ? KWSESSION_FLAG_TC : KWSESSION_FLAG_LEVELDB));
        std::string file = s->filename;
        dirinfo_t *node = s->dirinfo;
        kwsession_release(s);
        ASSERT_EQ(access(file.c_str(), F_OK), 0);
        EXPECT_EQ(node->count, 1);
        clock.advance(61);
        kwsessions_expire();
        EXPECT_EQ(kwsessions_count(), 0);
        EXPECT_NE(access(file.c_str(), F_OK), 0);
        EXPECT_EQ(node->count, 0);
        // Loading keeps expired sessions for the next expiry turn: none came back here.
        restart(backend);
        EXPECT_EQ(kwsessions_count(), 0);
        stop();
    }
    dirinfo_clear();
}

}  // namespace

namespace {

// A damaged hash file is moved aside. Under LevelDB the start goes on with what LevelDB
// holds; under Tokyo Cabinet this start fails and the next one begins with an empty file.
TEST_F(KwSession, DamagedHashFileIsMovedAside) {
    const std::string garbage(4096, 'x');
    start(LEVELDB);
    add("A", "B", {"c1"});
    stop();
    dir.write("spool/kwsession.hdb", garbage);
    start(LEVELDB);
    EXPECT_TRUE(dir.exists("kwsession.hdb.broken"));
    EXPECT_FALSE(dir.exists("kwsession.hdb"));
    EXPECT_EQ(route("A", "B"), (Outs{"c1"}));
    stop();

    ASSERT_EQ(unlink((dir.spooldir() + "/kwsession.hdb.broken").c_str()), 0);
    dir.write("spool/kwsession.hdb", garbage);
    kwsession_db_setbackend(TC);
    EXPECT_NE(kwsessions_init(), 0);
    kwsessions_shutdown();
    EXPECT_EQ(dir.read("spool/kwsession.hdb.broken"), garbage);
    start(TC);
    EXPECT_EQ(kwsessions_count(), 0);
    add("A", "C", {"c2"});
    restart(TC);
    EXPECT_EQ(route("A", "C"), (Outs{"c2"}));
}

}  // namespace
