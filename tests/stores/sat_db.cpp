// The SAT session stores: sessions survive a restart and a SIGKILL under both back ends,
// hash-file sessions move into LevelDB, expired and unusable records are dropped at loading,
// legacy spool files are taken in, and the export element carries every field.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "foundation/log.h"
#include "services/kuvd.h"
#include "stores/ldb.h"
#include "stores/tcdb.h"
#include "support/crashchild.h"
#include "support/fakeclock.h"
#include "support/fuzzcase.h"
#include "support/logcapture.h"
#include "support/qeoption.h"
#include "support/satfixture.h"

namespace {

using kuvtest::option;
using kuvtest::sat_reply;
using kuvtest::sat_send;
using kuvtest::SatConn;
using kuvtest::SatPools;

const char *CFG =
    "SATPOOL P <\nADDRESSRANGE=1000-1999\nEXPIRE=60\n>\n"
    "SATPOOL T <\nADDRESSRANGE=2000-2009\nTHREADED=1\nQUOTEDREPLY=1\nIGNORE_DESTADDR=1\n>\n";

// Captures log lines with the SAT facility's debug lines let through.
struct SatLog : kuvtest::LogCapture {
    SatLog() { sat_loglevel = XLOG_DEBUG2; }
};

// Records in the LevelDB store, read with the store closed.
int leveldb_records() {
    ldb_t *db = ldb_open2("sat", 0);
    if (!db) return -1;
    int n = ldb_foreach(
        db, [](const char *, size_t, const char *, size_t, time_t, void *) { return true; },
        nullptr);
    ldb_close(db);
    return n;
}

int tc_records() {
    TCHDB *db = nullptr;
    if (tc_init2("sat", &db, 0, TC_INIT_EXISTING | TC_INIT_KEEP) != 0 || !db) return -1;
    int n = (int)tchdbrnum(db);
    tc_close(db);
    return n;
}

class SatDb : public ::testing::TestWithParam<int> {
   protected:
    kuvtest::StoreDir dir;
    kuvtest::FakeClock clock{1700000000};
    int backend() const { return GetParam(); }

    // Starts the pools and loads what the store holds, as a daemon's start-up does.
    std::unique_ptr<SatPools> start(const std::string &cfg = CFG, int be = -1) {
        auto p = std::make_unique<SatPools>(dir, cfg, be < 0 ? backend() : be);
        EXPECT_EQ(p->rc(), 0);
        EXPECT_EQ(sat_db_loadall(), 0);
        return p;
    }
};

TEST_P(SatDb, SessionsAndTheirDataSurviveARestart) {
    {
        auto pools = start();
        SatConn out("out");
        out.create_from("P");
        ASSERT_EQ(sat_send(out, "A", "D").source, "1000");
        ASSERT_EQ(sat_send(out, "B", "D").source, "1001");
        out.create_from("T");
        QE *qe = kuvtest::sat_message("4711");
        qe_option_replace(qe, QRP_KEY_MESSAGEID, "<m1@x>");
        qe_option_replace(qe, QRP_KEY_REFERENCES, "<m0@x>");
        qe_option_replace(qe, QRP_KEY_SUBJECT, "Lunch");
        qe_option_replace(qe, QRP_KEY_SOURCEFULLNAME, "Alice");
        qe_option_replace(qe, QRP_KEY_DESTFULLNAME, "Dave");
        qe_option_replace(qe, QRP_KEY_USERNAME, "alice");
        qe_option_replace(qe, QRP_KEY_ROUTESAT, "replies");
        qe_option_replace2(qe, QRP_KEY_MESSAGE, "hi\x01there", 8);
        ASSERT_EQ(sat_send(out, "A", "D", qe).source, "2000");
        qe_free0(qe);
    }
    clock.advance(100);
    auto pools = start();
    EXPECT_EQ(kuvtest::sat_sessions("P"), 2);
    EXPECT_EQ(kuvtest::sat_sessions("T"), 1);
    SatConn out("out");
    out.lookup_in("P");
    out.lookup_in("T");
    out.create_from("P");
    EXPECT_EQ(sat_reply(out, "D", "1001").dest, "B");
    // The loaded lists know which addresses are taken.
    EXPECT_EQ(sat_send(out, "C", "D").source, "1002");
    EXPECT_EQ(sat_send(out, "A", "D").source, "1000");
    QE *reply = kuvtest::sat_message("5000");
    auto r = sat_reply(out, "Z", "2000", reply);
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.dest, "A");
    EXPECT_EQ(r.source, "D");
    EXPECT_EQ(option(reply, QRP_KEY_ORIGID), "4711");
    EXPECT_EQ(option(reply, QRP_KEY_INREPLYTO), "<m1@x>");
    EXPECT_EQ(option(reply, QRP_KEY_REFERENCES), "<m0@x>");
    EXPECT_EQ(option(reply, QRP_KEY_SUBJECT), "Re: Lunch");
    EXPECT_EQ(option(reply, QRP_KEY_DESTFULLNAME), "Alice");
    EXPECT_EQ(option(reply, QRP_KEY_SOURCEFULLNAME), "Dave");
    EXPECT_EQ(option(reply, QRP_KEY_XUSERNAME), "alice");
    EXPECT_EQ(option(reply, QRP_KEY_ROUTE), "replies");
    EXPECT_EQ(option(reply, QRP_KEY_QUOTEDREPLY), std::string("hi\x01there", 8));
    qe_free0(reply);
}

TEST_P(SatDb, SessionsReportedSavedSurviveASigkill) {
    const int acked_before_kill = 25;
    auto r = kuvtest::run_and_kill(
        [&](int fd) {
            SatPools pools(dir, CFG, backend());
            if (pools.rc() != 0 || sat_db_loadall() != 0) _exit(2);
            SatConn out("out");
            out.create_from("P");
            for (int i = 0;; i++) {
                auto s = sat_send(out, "S" + std::to_string(i), "D" + std::to_string(i % 3));
                if (s.rc != 0) _exit(3);
                kuvtest::crash_ack(
                    fd, "S" + std::to_string(i) + " " + s.source + " D" + std::to_string(i % 3));
            }
        },
        acked_before_kill, 500);
    ASSERT_TRUE(r.killed);
    ASSERT_GE(r.acked.size(), (size_t)acked_before_kill);
    auto pools = start();
    SatConn out("out");
    out.lookup_in("P");
    for (auto &line : r.acked) {
        char src[64], sat[64], dst[64];
        ASSERT_EQ(sscanf(line.c_str(), "%63s %63s %63s", src, sat, dst), 3);
        auto rep = sat_reply(out, dst, sat);
        EXPECT_EQ(rep.rc, 0) << line;
        EXPECT_EQ(rep.dest, src) << line;
    }
}

TEST_P(SatDb, WithoutPersistfilesSessionsAreWrittenAtShutdown) {
    std::string cfg = std::string("PERSISTFILES=0\n") + CFG;
    auto r = kuvtest::run_and_kill(
        [&](int fd) {
            SatPools pools(dir, cfg, backend());
            SatConn out("out");
            out.create_from("P");
            for (int i = 0;; i++) {
                sat_send(out, "S" + std::to_string(i), "D");
                kuvtest::crash_ack(fd, std::to_string(i));
            }
        },
        10);
    ASSERT_TRUE(r.killed);
    {
        auto pools = start(cfg);
        EXPECT_EQ(kuvtest::sat_sessions("P"), 0);
        SatConn out("out");
        out.create_from("P");
        sat_send(out, "A", "D");
        sat_send(out, "B", "D");
    }
    auto pools = start(cfg);
    EXPECT_EQ(kuvtest::sat_sessions("P"), 2);
}

TEST_P(SatDb, ExpiredAndRemovedSessionsLeaveTheStore) {
    {
        auto pools = start();
        SatConn out("out");
        out.create_from("P");
        sat_send(out, "A", "D");
        clock.advance(1800);
        sat_send(out, "B", "D");
        clock.advance(1801);
        satpools_expire();  // A's session is gone, with its record
        EXPECT_EQ(kuvtest::sat_sessions("P"), 1);
        sat_send(out, "C", "D");
    }
    // B's session expires while the gateway is down.
    clock.advance(1800);
    {
        SatLog log;
        auto pools = start();
        EXPECT_EQ(kuvtest::sat_sessions("P"), 1);
        SatConn out("out");
        out.lookup_in("P");
        EXPECT_EQ(sat_reply(out, "D", "1002").dest, "C");
        EXPECT_TRUE(log.contains("return at 808"));
    }
    // The expired record did not stay behind to be skipped at every start.
    if (backend() == BACKEND_LEVELDB)
        EXPECT_EQ(leveldb_records(), 1);
    else
        EXPECT_EQ(tc_records(), 1);
}

TEST_P(SatDb, RecordsThatCannotBeTakenAreDropped) {
    {
        auto pools = start();
        SatConn out("out");
        out.create_from("P");
        sat_send(out, "A", "D");
        out.create_from("T");
        sat_send(out, "A", "D");
    }
    // Pool T is gone from the configuration and P's range moved: neither record fits.
    SatLog log;
    {
        auto pools = start("SATPOOL P <\nADDRESSRANGE=3000-3009\n>\n");
        EXPECT_EQ(kuvtest::sat_sessions("P"), 0);
        EXPECT_TRUE(log.contains("ignoring old SAT record with address 1000"));
    }
    if (backend() == BACKEND_TC) {
        EXPECT_EQ(tc_records(), 0);  // rebuilt from memory
    }
}

INSTANTIATE_TEST_SUITE_P(Backends, SatDb, ::testing::Values(BACKEND_TC, BACKEND_LEVELDB),
                         [](const ::testing::TestParamInfo<int> &i) {
                             return i.param == BACKEND_TC ? std::string("TokyoCabinet")
                                                          : std::string("LevelDB");
                         });

class SatStore : public ::testing::Test {
   protected:
    kuvtest::StoreDir dir;
    kuvtest::FakeClock clock{1700000000};
};

// A session taken up again for a longer user name grows, and its record moves to the end of
// the hash file: a kill right inside that write leaves it as it was, and the others in place.
TEST_F(SatStore, AKillInsideAGrowingHashFileSaveLosesNoSession) {
    {
        SatPools pools(dir, CFG, BACKEND_TC);
        ASSERT_EQ(sat_db_loadall(), 0);
        SatConn out("out");
        out.create_from("P");
        for (const char *src : {"A", "B", "C"}) {
            QE *qe = kuvtest::sat_message("1");
            qe_option_replace(qe, QRP_KEY_USERNAME, (std::string("u") + src).c_str());
            sat_send(out, src, "D", qe);
            qe_free0(qe);
        }
    }
    std::string file = dir.spooldir() + "/sat.hdb";
    int status = kuvtest::run_in_child([&] {
        SatPools pools(dir, CFG, BACKEND_TC);
        if (pools.rc() != 0 || sat_db_loadall() != 0) _exit(2);
        SatConn out("out");
        out.create_from("P");
        QE *qe = kuvtest::sat_message("2");
        qe_option_replace(qe, QRP_KEY_USERNAME, std::string(100000, 'b').c_str());
        kuvtest::cap_file_size_at(file);
        sat_send(out, "B", "D", qe);
        _exit(0);
    });
    ASSERT_TRUE(WIFSIGNALED(status)) << "child ended with status " << WEXITSTATUS(status);
    EXPECT_EQ(WTERMSIG(status), SIGXFSZ);
    SatPools pools(dir, CFG, BACKEND_TC);
    ASSERT_EQ(sat_db_loadall(), 0);
    EXPECT_EQ(kuvtest::sat_sessions("P"), 3);
    SatConn out("out");
    out.lookup_in("P");
    int n = 0;
    for (const char *src : {"A", "B", "C"}) {
        QE *reply = kuvtest::sat_message("9");
        EXPECT_EQ(sat_reply(out, "D", std::to_string(1000 + n++), reply).dest, src);
        EXPECT_EQ(option(reply, QRP_KEY_XUSERNAME), std::string("u") + src);
        qe_free0(reply);
    }
}

// A record that cannot be taken has the hash file rebuilt from memory into a fresh file,
// which replaces the old one only once whole: a kill while it is written (the child's
// file-size limit, that of an empty store file, stops it at its first session) leaves every
// session in the old file, and the next start rebuilds again.
TEST_F(SatStore, AKillInsideARebuildLosesNoSession) {
    {
        SatPools pools(dir, CFG, BACKEND_TC);
        ASSERT_EQ(sat_db_loadall(), 0);
        SatConn out("out");
        out.create_from("P");
        for (const char *src : {"A", "B", "C"})
            ASSERT_FALSE(sat_send(out, src, "D").source.empty());
    }
    TCHDB *db = nullptr;
    ASSERT_EQ(tc_init("sat", &db, -1), 0);
    tchdbput(db, "0123456789abcdef", 16, "tiny", 4);
    tc_close(db);
    ASSERT_EQ(tc_init("empty", &db, -1), 0);
    tc_close(db);
    int status = kuvtest::run_in_child([&] {
        kuvtest::cap_file_size_at(dir.spooldir() + "/empty.hdb");
        SatPools pools(dir, CFG, BACKEND_TC);
        if (pools.rc() != 0) _exit(2);
        sat_db_loadall();
        _exit(0);
    });
    ASSERT_TRUE(WIFSIGNALED(status)) << "child ended with status " << WEXITSTATUS(status);
    EXPECT_EQ(WTERMSIG(status), SIGXFSZ);
    for (int round = 0; round < 2; round++) {
        SatPools pools(dir, CFG, BACKEND_TC);
        ASSERT_EQ(sat_db_loadall(), 0);
        EXPECT_EQ(kuvtest::sat_sessions("P"), 3) << round;
    }
    EXPECT_EQ(tc_records(), 3);
}

TEST_F(SatStore, HashFileSessionsMoveIntoLevelDb) {
    {
        SatPools pools(dir, CFG, BACKEND_TC);
        ASSERT_EQ(sat_db_loadall(), 0);
        SatConn out("out");
        out.create_from("P");
        for (int i = 0; i < 5; i++) sat_send(out, "S" + std::to_string(i), "D");
    }
    ASSERT_TRUE(dir.exists("sat.hdb"));
    ASSERT_EQ(tc_records(), 5);
    {
        SatPools pools(dir, CFG, BACKEND_LEVELDB);
        ASSERT_EQ(sat_db_loadall(), 0);
        EXPECT_EQ(kuvtest::sat_sessions("P"), 5);
        // Each session was written to LevelDB while loading and left the hash file.
        EXPECT_FALSE(dir.exists("sat.hdb"));
    }
    EXPECT_EQ(leveldb_records(), 5);
    SatPools pools(dir, CFG, BACKEND_LEVELDB);
    ASSERT_EQ(sat_db_loadall(), 0);
    EXPECT_EQ(kuvtest::sat_sessions("P"), 5);
    SatConn out("out");
    out.lookup_in("P");
    for (int i = 0; i < 5; i++)
        EXPECT_EQ(sat_reply(out, "D", std::to_string(1000 + i)).dest, "S" + std::to_string(i));
}

TEST_F(SatStore, RenewalUnderLevelDbIsNotUndoneByTheHashFile) {
    {
        SatPools pools(dir, CFG, BACKEND_TC);
        ASSERT_EQ(sat_db_loadall(), 0);
        SatConn out("out");
        out.create_from("P");
        sat_send(out, "A", "D");
    }
    {
        SatPools pools(dir, CFG, BACKEND_LEVELDB);
        ASSERT_EQ(sat_db_loadall(), 0);
        clock.advance(3000);
        SatConn out("out");
        out.lookup_in("P");
        EXPECT_EQ(sat_reply(out, "D", "1000").dest, "A");  // renewed for another hour
    }
    // A restart while both copies would still be live, then one past the first lifetime
    // but within the renewed one.
    clock.advance(100);
    {
        SatPools pools(dir, CFG, BACKEND_LEVELDB);
        ASSERT_EQ(sat_db_loadall(), 0);
        EXPECT_EQ(kuvtest::sat_sessions("P"), 1);
    }
    clock.advance(600);
    SatPools pools(dir, CFG, BACKEND_LEVELDB);
    ASSERT_EQ(sat_db_loadall(), 0);
    EXPECT_EQ(kuvtest::sat_sessions("P"), 1);
}

TEST_F(SatStore, DuplicateMappingAtLoadIsDropped) {
    SatPools pools(dir, CFG, BACKEND_LEVELDB);
    SatLog log;
    auto make = [](const char *src) {
        satentry_t *e = satentry_create();
        vbuf_append(&e->sourceaddr, src);
        vbuf_append(&e->sat_sourceaddr, "1005");
        e->expire = 1700000000 + 100;
        return e;
    };
    EXPECT_EQ(sat_add_for_pool("P", "D", make("A"), 1700000000), 0);
    EXPECT_EQ(sat_add_for_pool("P", "D", make("B"), 1700000000), -1);
    EXPECT_TRUE(log.contains("read duplicate mapping"));
    EXPECT_EQ(sat_add_for_pool("nosuch", "D", make("C"), 1700000000), -1);
    // The load checks, in order.
    satentry_t *e = make("");
    EXPECT_EQ(sat_add_for_pool("P", "D", e, 1700000000), -1);
    EXPECT_TRUE(log.contains("return at 792"));
    EXPECT_EQ(sat_add_for_pool("P", "", make("A"), 1700000000), -1);
    EXPECT_TRUE(log.contains("return at 788"));
    e = make("A");
    e->expire = -1;
    EXPECT_EQ(sat_add_for_pool("P", "E", e, 1700000000), -1);
    EXPECT_TRUE(log.contains("return at 800"));
    EXPECT_EQ(kuvtest::sat_sessions("P"), 1);
}

TEST_F(SatStore, LegacySpoolFilesAreTakenInAndDeleted) {
    SatPools pools(dir, CFG, BACKEND_LEVELDB);
    ASSERT_EQ(sat_db_loadall(), 0);
    std::string good = "spool/sat/P/000/000/000/sat-1";
    mkdir(dir.file("spool/sat").c_str(), 0700);
    std::string d = "spool/sat";
    for (const char *part : {"/P", "/000", "/000", "/000"}) {
        d += part;
        mkdir(dir.file(d).c_str(), 0700);
    }
    dir.write(good,
              "destaddr: D\nsourceaddr: A\nsat: 1007\nusername: alice\nreference: 42\n"
              "references: <r>\nroute: back\nmessageid: <m>\nsourcefullname: Alice\n"
              "destfullname: Dave\nsubject: Re: Hi\norigdestaddr: D2\norigmessage: 6869\n"
              "origmessage_charset: 3\nexpire: 1700000500\nunknown: line\n");
    // A file naming another pool goes to that pool; one naming no known pool is dropped.
    dir.write("spool/sat/P/000/000/000/sat-2",
              "poolname: T\ndestaddr: x\nsourceaddr: B\nsat: 2003\nexpire: 1700000500\n");
    dir.write("spool/sat/P/000/000/000/sat-3",
              "poolname: gone\ndestaddr: D\nsourceaddr: C\nsat: 1009\nexpire: 1700000500\n");
    time_t now = 1700000000;
    EXPECT_EQ(satentry_load(satpool_find("P"), dir.file(good).c_str(), now), 0);
    EXPECT_EQ(
        satentry_load(satpool_find("P"), dir.file("spool/sat/P/000/000/000/sat-2").c_str(), now),
        0);
    EXPECT_EQ(
        satentry_load(satpool_find("P"), dir.file("spool/sat/P/000/000/000/sat-3").c_str(), now),
        -1);
    EXPECT_EQ(satentry_load(satpool_find("P"), dir.file("missing").c_str(), now), -1);
    for (const char *f : {"sat-1", "sat-2", "sat-3"})
        EXPECT_FALSE(dir.exists(std::string("sat/P/000/000/000/") + f)) << f;
    EXPECT_EQ(kuvtest::sat_sessions("P"), 1);
    EXPECT_EQ(kuvtest::sat_sessions("T"), 1);
    SatConn out("out");
    out.lookup_in("P");
    out.lookup_in("T");
    QE *reply = kuvtest::sat_message("1");
    EXPECT_EQ(sat_reply(out, "D", "1007", reply).dest, "A");
    EXPECT_EQ(option(reply, QRP_KEY_ORIGID), "42");
    EXPECT_EQ(option(reply, QRP_KEY_ROUTE), "back");
    EXPECT_EQ(option(reply, QRP_KEY_QUOTEDREPLY), "hi");
    EXPECT_EQ(option(reply, QRP_KEY_SUBJECT), "Re: Hi");
    qe_free0(reply);
    // Taken sessions were saved to the store as they were added.
    pools.stop();
    SatPools again(dir, CFG, BACKEND_LEVELDB);
    ASSERT_EQ(sat_db_loadall(), 0);
    EXPECT_EQ(kuvtest::sat_sessions("P"), 1);
    EXPECT_EQ(kuvtest::sat_sessions("T"), 1);
}

TEST_F(SatStore, ExportElementAndTheImportsWayBack) {
    std::string xml;
    {
        SatPools pools(dir, CFG, BACKEND_LEVELDB);
        SatConn out("out");
        out.create_from("T");
        QE *qe = kuvtest::sat_message("4711");
        qe_option_replace(qe, QRP_KEY_SUBJECT, "a<b");
        qe_option_replace(qe, QRP_KEY_USERNAME, "alice");
        qe_option_replace2(qe, QRP_KEY_MESSAGE, "x\x02y", 3);
        ASSERT_EQ(sat_send(out, "A", "D", qe).source, "2000");
        qe_free0(qe);
        char *buf = nullptr;
        size_t len = 0;
        FILE *fp = open_memstream(&buf, &len);
        sat_export(fp);
        fclose(fp);
        xml.assign(buf, len);
        free(buf);
    }
    EXPECT_EQ(xml,
              "<sat>\n"
              " <pool>T</pool>\n"
              " <destaddr>x</destaddr>\n"
              " <expire>1700259200</expire>\n"
              " <sourceaddr>A</sourceaddr>\n"
              " <sat_sourceaddr>2000</sat_sourceaddr>\n"
              " <reference>4711</reference>\n"
              " <username>alice</username>\n"
              " <origmessage encoding='hex'>780279</origmessage>\n"
              " <subject>Re: a&lt;b</subject>\n"
              " <origdestaddr>D</origdestaddr>\n"
              "</sat>\n");

    // What the import does with such an element: a new session added to the named pool.
    SatPools pools(dir, CFG, BACKEND_LEVELDB);
    satentry_t *e = satentry_create();
    e->expire = 1700259200;
    vbuf_append(&e->sourceaddr, "A");
    vbuf_append(&e->sat_sourceaddr, "2000");
    vbuf_append(&e->reference, "4711");
    vbuf_append(&e->destaddr, "D");
    e->origmessage = vbuf_createbuf2("x\x02y", 3);
    ASSERT_EQ(sat_add_entry(satpool_find("T"), "x", e, 1700000000), 0);
    SatConn out("out");
    out.lookup_in("T");
    QE *reply = kuvtest::sat_message("2");
    auto r = sat_reply(out, "D", "2000", reply);
    EXPECT_EQ(r.dest, "A");
    EXPECT_EQ(option(reply, QRP_KEY_QUOTEDREPLY), std::string("x\x02y", 3));
    qe_free0(reply);
}

// The record of an evicted session goes with it: after a restart the pool address belongs to
// the session that took it over, and the store holds no stale copy that could win at loading.
TEST_P(SatDb, EvictedSessionsLeaveTheStore) {
    const std::string cfg = "SATPOOL E <\nADDRESSRANGE=500-501\n>\n";
    {
        auto pools = start(cfg);
        SatConn out("out");
        out.create_from("E");
        ASSERT_EQ(sat_send(out, "A", "D").source, "500");
        clock.advance(1);
        ASSERT_EQ(sat_send(out, "B", "D").source, "501");
        clock.advance(1);
        ASSERT_EQ(sat_send(out, "C", "D").source, "500");  // A's session is evicted
    }
    if (backend() == BACKEND_LEVELDB)
        EXPECT_EQ(leveldb_records(), 2);
    else
        EXPECT_EQ(tc_records(), 2);
    auto pools = start(cfg);
    EXPECT_EQ(kuvtest::sat_sessions("E"), 2);
    SatConn out("out");
    out.lookup_in("E");
    EXPECT_EQ(sat_reply(out, "D", "500").dest, "C");
    EXPECT_EQ(sat_reply(out, "D", "501").dest, "B");
}

// A quoted text far beyond the packing buffer on the stack makes a record that still survives
// a restart whole.
TEST_P(SatDb, LargeSessionSurvivesARestart) {
    std::string text;
    for (int i = 0; text.size() < 20000; i++) text += "line " + std::to_string(i) + "\n";
    {
        auto pools = start();
        SatConn out("out");
        out.create_from("T");
        QE *qe = kuvtest::sat_message("77");
        qe_option_replace2(qe, QRP_KEY_MESSAGE, text.data(), (int)text.size());
        qe_option_replace(qe, QRP_KEY_SUBJECT, std::string(5000, 's').c_str());
        ASSERT_EQ(sat_send(out, "A", "D", qe).source, "2000");
        qe_free0(qe);
    }
    auto pools = start();
    SatConn out("out");
    out.lookup_in("T");
    QE *reply = kuvtest::sat_message("78");
    EXPECT_EQ(sat_reply(out, "D", "2000", reply).dest, "A");
    EXPECT_EQ(option(reply, QRP_KEY_QUOTEDREPLY), text);
    EXPECT_EQ(option(reply, QRP_KEY_SUBJECT), "Re: " + std::string(5000, 's'));
    qe_free0(reply);
}

// Records that cannot be read (too short, or under a key that is not a 16-byte id) are not
// taken. The hash file is rebuilt and gets the live sessions back; LevelDB keeps what it
// could not take and loads the rest.
TEST_P(SatDb, UnreadableRecordsBesideLiveOnes) {
    {
        auto pools = start();
        SatConn out("out");
        out.create_from("P");
        ASSERT_EQ(sat_send(out, "A", "D").source, "1000");
    }
    std::string live;
    const std::string shortkey = "abc", badkey = "0123456789abcdef";
    if (backend() == BACKEND_TC) {
        TCHDB *db = nullptr;
        ASSERT_EQ(tc_init2("sat", &db, 0, TC_INIT_EXISTING | TC_INIT_KEEP), 0);
        ASSERT_NE(db, nullptr);
        tchdbiterinit(db);
        int ksiz = 0;
        char *k = static_cast<char *>(tchdbiternext(db, &ksiz));
        ASSERT_NE(k, nullptr);
        int vsiz = 0;
        char *v = static_cast<char *>(tchdbget(db, k, ksiz, &vsiz));
        live.assign(v, (size_t)vsiz);
        free(v);
        free(k);
        tchdbput(db, shortkey.data(), (int)shortkey.size(), live.data(), (int)live.size());
        tchdbput(db, badkey.data(), (int)badkey.size(), "tiny", 4);
        tc_close(db);
    } else {
        ldb_t *db = ldb_open2("sat", 0);
        ASSERT_NE(db, nullptr);
        ldb_update_record3(db, shortkey.data(), (int)shortkey.size(), "x", 1);
        ldb_update_record3(db, badkey.data(), (int)badkey.size(), "tiny", 4);
        ldb_close(db);
    }
    for (int round = 0; round < 2; round++) {
        auto pools = start();
        EXPECT_EQ(kuvtest::sat_sessions("P"), 1) << round;
        SatConn out("out");
        out.lookup_in("P");
        EXPECT_EQ(sat_reply(out, "D", "1000").dest, "A") << round;
    }
    if (backend() == BACKEND_TC)
        EXPECT_EQ(tc_records(), 1);
    else
        EXPECT_EQ(leveldb_records(), 3);
}

// A damaged store whose record carries a field key beyond the table: the sessions around it
// load, the damaged one is not taken, and the load goes on.
TEST_P(SatDb, RecordWithAKeyBeyondTheTableLeavesTheOthersLoading) {
    {
        auto pools = start();
        SatConn out("out");
        out.create_from("P");
        ASSERT_EQ(sat_send(out, "A", "D").source, "1000");
    }
    const std::string bad = kuvtest::fuzz_case("records", "sat-record-negative-key.bin");
    ASSERT_FALSE(bad.empty());
    const std::string key = "fedcba9876543210";
    if (backend() == BACKEND_TC) {
        TCHDB *db = nullptr;
        ASSERT_EQ(tc_init2("sat", &db, 0, TC_INIT_EXISTING | TC_INIT_KEEP), 0);
        ASSERT_NE(db, nullptr);
        tchdbput(db, key.data(), (int)key.size(), bad.data(), (int)bad.size());
        tc_close(db);
    } else {
        ldb_t *db = ldb_open2("sat", 0);
        ASSERT_NE(db, nullptr);
        ldb_update_record3(db, key.data(), (int)key.size(), bad.data(), (int)bad.size());
        ldb_close(db);
    }
    auto pools = start();
    EXPECT_EQ(kuvtest::sat_sessions("P"), 1);
    SatConn out("out");
    out.lookup_in("P");
    EXPECT_EQ(sat_reply(out, "D", "1000").dest, "A");
}

}  // namespace
