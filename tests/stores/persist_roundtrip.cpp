// A gateway's whole state through "kuv.xml": queued messages, reports, SAT sessions and
// keyword sessions exported, imported into an empty base directory and exported again give
// the same file byte for byte; values that XML cannot carry as they are (control bytes,
// bytes from 0x80) and times past 2038 included.
#include <gtest/gtest.h>

#include <limits.h>
#include <sys/stat.h>
#include <stdio.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "connectors/connector-types.h"
#include "foundation/memory.h"
#include "foundation/pbuf.h"
#include "messages/dlr-expire.h"
#include "messages/dlr.h"
#include "messages/keyword.h"
#include "messages/option.h"
#include "messages/queue.h"
#include "services/kuvd.h"
#include "services/routelist.h"
#include "stores/dirinfo.h"
#include "stores/kwsession.h"
#include "stores/persist.h"
#include "stores/qe-db.h"
#include "stores/sat.h"
#include "support/connfixture.h"
#include "support/dlrfixture.h"
#include "support/engine_standin.h"
#include "support/fakeclock.h"
#include "support/lists.h"
#include "support/satfixture.h"
#include "support/storedir.h"

namespace {

const std::string pools_cfg =
    "SATPOOL plain <\nADDRESSRANGE=4670000-4670009\n>\n"
    "SATPOOL threaded <\nADDRESSRANGE=100-109\nTHREADED=1\nQUOTEDREPLY=1\nIGNORE_DESTADDR=1\n>\n";

using Conn = kuvtest::TestConn;

vbuf_t *owned(const std::string &bytes) {
    vbuf_t *v = vbuf_create(0, 0);
    vbuf_append2(v, bytes.data(), (int)bytes.size());
    return v;
}

void set(vbuf_t *v, const std::string &bytes) {
    vbuf_init(v);
    vbuf_append2(v, bytes.data(), (int)bytes.size());
}

// Everything a gateway in one base directory holds, opened as the daemon opens it.
class Gateway {
   public:
    explicit Gateway(kuvtest::StoreDir &dir, int backend = BACKEND_LEVELDB)
        : pools_(dir, pools_cfg, backend) {
        EXPECT_EQ(pools_.rc(), 0);
        dirinfo_init();
        dlr_settings_.memory_only();
        EXPECT_EQ(dlr_init(), 0);
        qe_db_setbackend(backend);
        kwsession_db_setbackend(backend);
        EXPECT_EQ(kwsessions_init(), 0);
    }
    ~Gateway() {
        kwsessions_shutdown();
        qe_db_shutdown();
        qe_db_setbackend(BACKEND_TC);
        dlr_load_clear();
        dlr_shutdown();
        dlr_settings_.restore();
        pools_.stop();
        dirinfo_clear();
    }

   private:
    kuvtest::SatPools pools_;
    kuvtest::DlrSettingsGuard dlr_settings_;
};

class RoundTrip : public ::testing::Test {
   protected:
    void SetUp() override {
        kuvtest::register_list_types();
        ASSERT_NE(getcwd(cwd_, sizeof cwd_), nullptr);
        conns_.install({&c1_, &c2_}, {&g1_});
    }
    void TearDown() override {
        conns_.restore();
        persistfiles = 1;
        EXPECT_EQ(chdir(cwd_), 0);
    }

    kuvtest::FakeClock clock_{1800000000};
    Conn c1_{"c1"}, c2_{"c2"};
    connectorgroup_t g1_{const_cast<char *>("g1"),     -1,      0,      0, 1, 0, 0,
                         CONNECTORGROUP_TYPE_FAILOVER, nullptr, nullptr};
    kuvtest::ConnectorList conns_;
    char cwd_[PATH_MAX];
};

void fill_first_gateway() {
    ASSERT_EQ(qe_db_init(), 0);
    std::string bytes;
    for (int i = 0; i < 256; i++) bytes += (char)i;
    QE *qe = qe_create_at(1800000000);
    qe_option_add(qe, QRP_KEY_ID, "501");
    qe_option_add2(qe, QRP_KEY_DESTADDR, "46\x01\xe9", 4);
    qe_option_add2(qe, QRP_KEY_MESSAGE, bytes.data(), (int)bytes.size());
    qe_option_add(qe, QRP_KEY_CONNECTOR, "c1");
    qe_option_addint64(qe, 300, 0x100000007LL);
    ASSERT_EQ(qe_db_save(nullptr, qe, nullptr), 0);
    qe_free0(qe);

    dlr_t *d = dlr_create();
    d->id = xstrdup("501");
    d->status = 3;
    d->created = 1800000000;
    d->expires = 4102444800;  // past 2038
    d->keyword = xstrdup("00ff");
    dlr_set_keyword_without_0(d);
    d->pluginarg = xstrdup("arg\x01 \xe9");
    if (!d->destaddrin) d->destaddrin = typed_address_create();
    typed_address_set(d->destaddrin, "4670001", 1, 1);
    dlr_save(d);

    time_t now = 1800000000;
    satentry_t *e = satentry_create();
    set(&e->sourceaddr, "4670123");
    set(&e->sat_sourceaddr, "4670003");
    set(&e->username, "alice");
    e->subject = owned("Re: caf\xe9 \x01");
    e->expire = now + 3600;
    ASSERT_EQ(sat_add_entry(satpool_find("plain"), "4670999", e, now), 0);
    e = satentry_create();
    set(&e->sourceaddr, "alice@example.org");
    set(&e->sat_sourceaddr, "104");
    set(&e->reference, "501");
    set(&e->messageid, "<m1@example.org>");
    set(&e->destaddr, "4670555");  // its own destination, apart from the list's "x"
    e->origmessage = owned("quoted\x02text");
    e->origmessage_charset = 32;
    e->route = owned("c2");
    e->expire = now + 7200;
    ASSERT_EQ(sat_add_entry(satpool_find("threaded"), "x", e, now), 0);

    routetarget_t *t = routetarget_create();
    rle_addout(t, "c1", nullptr);
    rle_addout(t, "c2", nullptr);
    t->lb = 1;
    vbuf_append(t->username, "bob");
    pbuf_append(t->options, qrp_option_create_string(7, "nine\x01", 5));
    kwsession_add("4670001", "4670002", t, 600);
    routetarget_free(t);
    t = routetarget_create();
    rle_addout(t, "g1", nullptr);
    kwsession_add("4670003", "4670004", t, 60);
    routetarget_free(t);
}

TEST_F(RoundTrip, ExportImportExportGivesTheSameFile) {
    std::string first;
    {
        kuvtest::StoreDir a;
        ASSERT_EQ(chdir(a.path().c_str()), 0);
        Gateway gw(a);
        fill_first_gateway();
        kuvtest::EngineRecorder rec;
        ASSERT_EQ(export_spool(), 0);
        first = a.read("kuv.xml");
    }
    for (const char *part : {"<qe>\n", "<dlr>\n", "<sat>\n", "<keywordsession>\n"})
        EXPECT_NE(first.find(part), std::string::npos) << part;
    EXPECT_NE(first.find(" <expires>4102444800</expires>\n"), std::string::npos);
    EXPECT_NE(first.find(" <origmessage encoding='hex'>71756F7465640274657874</origmessage>\n"),
              std::string::npos);

    std::string second;
    {
        kuvtest::StoreDir b;
        ASSERT_EQ(chdir(b.path().c_str()), 0);
        b.write("kuv.xml", first);
        Gateway gw(b);
        {
            kuvtest::EngineRecorder rec;
            ASSERT_EQ(persist_importxml(), 0);
            // The daemon's shutdown after the import saves the queued entries.
            auto queued = rec.of("queues_insert");
            ASSERT_EQ(queued.size(), 1u);
            ASSERT_EQ(qe_db_save(nullptr, queued[0]->qe, nullptr), 0);
        }
        // A later start loads what the import saved.
        kwsessions_shutdown();
        ASSERT_EQ(kwsessions_init(), 0);
        ASSERT_EQ(kwsessions_load(), 0);
        ASSERT_EQ(rename("kuv.xml", "kuv-imported.xml"), 0);
        kuvtest::EngineRecorder rec;
        ASSERT_EQ(export_spool(), 0);
        second = b.read("kuv.xml");
    }
    EXPECT_EQ(second, first);
}

// One record that cannot be imported does not cost the others, and the SAT sessions read
// are saved all the same.
TEST_F(RoundTrip, ABadSessionRecordIsSkippedAndTheRestImported) {
    kuvtest::StoreDir b;
    ASSERT_EQ(chdir(b.path().c_str()), 0);
    b.write("kuv.xml",
            "<kuv>\n"
            "<sat>\n <pool>nosuchpool</pool>\n <destaddr>1</destaddr>\n</sat>\n"
            "<keywordsession>\n <sourceaddr>A</sourceaddr>\n <destaddr>B</destaddr>\n"
            " <out>c1</out>\n <set>\n <key>0</key>\n <value encoding='hex'>41</value>\n </set>\n"
            "</keywordsession>\n"
            "<qe>\n <id>7</id>\n</qe>\n"
            "<sat>\n <pool>plain</pool>\n <destaddr>4670999</destaddr>\n"
            " <expire>1800003600</expire>\n <sourceaddr>4670123</sourceaddr>\n"
            " <sat_sourceaddr>4670004</sat_sourceaddr>\n</sat>\n"
            "<keywordsession>\n <sourceaddr>C</sourceaddr>\n <destaddr>D</destaddr>\n"
            " <expires>1800000600</expires>\n <out>c2</out>\n</keywordsession>\n"
            "</kuv>\n");
    {
        Gateway gw(b);
        kuvtest::EngineRecorder rec;
        EXPECT_EQ(persist_importxml(), 2);
        EXPECT_EQ(rec.of("queues_insert").size(), 1u);
        EXPECT_EQ(kuvtest::sat_sessions("plain"), 1);
    }
    // Both imported sessions are in their stores at the next start.
    Gateway gw(b);
    ASSERT_EQ(kwsessions_load(), 0);
    kwsession_t *s = kwsession_find("C", "D");
    ASSERT_NE(s, nullptr);
    kwsession_release(s);
    EXPECT_EQ(kwsession_find("A", "B"), nullptr);
}

// A file of another root imports nothing, but the SAT sessions in memory are saved all the
// same (here with PERSISTFILES off, so that nothing else saved them).
TEST_F(RoundTrip, AForeignRootStillSavesTheSatSessions) {
    kuvtest::StoreDir b;
    ASSERT_EQ(chdir(b.path().c_str()), 0);
    {
        kuvtest::SatPools pools(b, "PERSISTFILES=0\n" + pools_cfg, BACKEND_LEVELDB);
        ASSERT_EQ(pools.rc(), 0);
        // A message given a pool address: with PERSISTFILES off its session is not saved.
        kuvtest::SatConn conn("out");
        conn.create_from("plain");
        ASSERT_EQ(kuvtest::sat_send(conn, "4670123", "4670999").rc, 0);
        b.write("kuv.xml", "<other>\n<qe>\n <id>1</id>\n</qe>\n</other>\n");
        kuvtest::EngineRecorder rec;
        qe_db_setbackend(BACKEND_LEVELDB);
        EXPECT_EQ(persist_importxml(), 0);
        EXPECT_TRUE(rec.of("queues_insert").empty());
        qe_db_shutdown();
        qe_db_setbackend(BACKEND_TC);
        sat_set_persistfiles(1);  // nothing more to save at the shutdown below
    }
    kuvtest::SatPools pools(b, pools_cfg, BACKEND_LEVELDB);
    ASSERT_EQ(sat_db_loadall(), 0);
    EXPECT_EQ(kuvtest::sat_sessions("plain"), 1);
}

// Session spool files left by earlier versions: the walk hands each to its module, which
// reads it into memory and its store and deletes it.
TEST_F(RoundTrip, TheWalkLoadsSessionSpoolFiles) {
    kuvtest::StoreDir b;
    Gateway gw(b);
    for (const char *d : {"kwsession", "kwsession/000", "kwsession/000/000",
                          "kwsession/000/000/000", "sat", "sat/plain", "sat/plain/000"})
        mkdir((b.spooldir() + "/" + d).c_str(), 0700);
    b.write("spool/kwsession/000/000/000/kwsession-41-42.dat",
            "sourceaddr: A\ndestaddr: B\nexpires: 1800000600\nlifetime: 600\nout: c1\n");
    b.write("spool/sat/plain/000/sat-1.dat",
            "poolname: plain\ndestaddr: 4670999\nsourceaddr: 4670123\nsat: 4670004\n"
            "expire: 1800003600\n");
    persist_load();
    kwsession_t *s = kwsession_find("A", "B");
    ASSERT_NE(s, nullptr);
    kwsession_release(s);
    EXPECT_EQ(kuvtest::sat_sessions("plain"), 1);
    EXPECT_FALSE(b.exists("kwsession/000/000/000/kwsession-41-42.dat"));
    EXPECT_FALSE(b.exists("sat/plain/000/sat-1.dat"));
}

// The bytes that XML cannot carry as they are, and those it carries only as references,
// behind a readable prefix.
std::string odd(const std::string &prefix) {
    return prefix + "\x01\x1f\x7f\x80\xe9\xff\t\r\n<&>'\"";
}

// Every text member of every kind of record holds such bytes; every number is set.
void fill_every_field() {
    ASSERT_EQ(qe_db_init(), 0);
    QE *qe = qe_create_at(1800000000);
    qe_option_add(qe, QRP_KEY_ID, "601");
    qe_option_add(qe, QRP_KEY_DESTADDR, odd("dest").c_str());
    qe_option_add(qe, QRP_KEY_SOURCEADDR, odd("src").c_str());
    qe_option_add(qe, QRP_KEY_USERNAME, odd("user").c_str());
    std::string with_nul = std::string("a\0b", 3) + odd("c");
    qe_option_add2(qe, 250, with_nul.data(), (int)with_nul.size());
    qe_option_add2(qe, QRP_KEY_MESSAGE, with_nul.data(), (int)with_nul.size());
    ASSERT_EQ(qe_db_save(nullptr, qe, nullptr), 0);
    qe_free0(qe);

    dlr_t *d = dlr_create();
    d->id = xstrdup("601");
    d->status = 3;
    d->flags = 0x21;
    d->created = 1800000000;
    d->expires = 4102444800;
    d->expired = 4102444801;
    d->submitted = 4102444802;
    d->donets = 4102444803;
    char **texts[] = {&d->sourceaddr,    &d->destaddr, &d->keyword,   &d->keywordin,
                      &d->connectorname, &d->route,    &d->xusername, &d->dlraddress,
                      &d->dlrpid,        &d->pluginarg};
    int n = 0;
    for (char **t : texts) *t = xstrdup(odd("t" + std::to_string(n++)).c_str());
    dlr_set_keyword_without_0(d);
    typed_address_set(d->sourceaddrin, odd("sin").c_str(), 1, 1);
    typed_address_set(d->destaddrin, odd("din").c_str(), 5, 9);
    dlr_save(d);

    time_t now = 1800000000;
    satentry_t *e = satentry_create();
    set(&e->sourceaddr, odd("src"));
    set(&e->sat_sourceaddr, "104");
    set(&e->reference, odd("ref"));
    set(&e->username, odd("user"));
    set(&e->messageid, odd("<mid>"));
    set(&e->destaddr, odd("own"));
    e->route = owned(odd("route"));
    e->references = owned(odd("refs"));
    e->origmessage = owned(with_nul);
    e->origmessage_charset = 32;
    e->sourcefullname = owned(odd("Sv\xe9n"));
    e->destfullname = owned(odd("Ann"));
    e->subject = owned(odd("Re:"));
    e->expire = now + 7200;
    ASSERT_EQ(sat_add_entry(satpool_find("threaded"), "x", e, now), 0);

    routetarget_t *t = routetarget_create();
    rle_addout(t, "c2", nullptr);
    t->lb = 1;
    vbuf_append(t->username, odd("bob").c_str());
    pbuf_append(t->options, qrp_option_create_string(7, odd("v").c_str(), (int)odd("v").size()));
    kwsession_add(odd("A").c_str(), odd("B").c_str(), t, 600);
    routetarget_free(t);
}

// The records of the given kinds, in file order.
std::string records_of(const std::string &file, std::initializer_list<const char *> kinds) {
    std::string out;
    for (const char *kind : kinds) {
        std::string open = std::string("<") + kind + ">\n",
                    close = std::string("</") + kind + ">\n";
        for (size_t at = file.find(open); at != std::string::npos; at = file.find(open, at + 1)) {
            size_t end = file.find(close, at);
            if (end == std::string::npos) break;
            out += file.substr(at, end + close.size() - at);
        }
    }
    return out;
}

// Whatever a record holds comes back: in memory after the import, and from the stores
// after a restart of the importing gateway.
void every_field_trip(int backend) {
    std::string first;
    {
        kuvtest::StoreDir a;
        ASSERT_EQ(chdir(a.path().c_str()), 0);
        Gateway gw(a, backend);
        fill_every_field();
        kuvtest::EngineRecorder rec;
        ASSERT_EQ(export_spool(), 0);
        first = a.read("kuv.xml");
    }
    // The kinds in their order: queue entries, reports, SAT sessions, keyword sessions.
    size_t qe_at = first.find("<qe>\n"), dlr_at = first.find("<dlr>\n"),
           sat_at = first.find("<sat>\n"), kw_at = first.find("<keywordsession>\n");
    EXPECT_LT(qe_at, dlr_at);
    EXPECT_LT(dlr_at, sat_at);
    EXPECT_LT(sat_at, kw_at);
    EXPECT_NE(kw_at, std::string::npos);
    // Each kind carries the odd bytes, so that losing one would show.
    for (const char *kind : {"qe", "dlr", "sat", "keywordsession"})
        EXPECT_NE(records_of(first, {kind}).find("encoding='hex'"), std::string::npos) << kind;

    kuvtest::StoreDir b;
    ASSERT_EQ(chdir(b.path().c_str()), 0);
    b.write("kuv.xml", first);
    std::string second;
    {
        Gateway gw(b, backend);
        {
            kuvtest::EngineRecorder rec;
            ASSERT_EQ(persist_importxml(), 0);
            auto queued = rec.of("queues_insert");
            ASSERT_EQ(queued.size(), 1u);
            ASSERT_EQ(qe_db_save(nullptr, queued[0]->qe, nullptr), 0);
        }
        kwsessions_shutdown();
        ASSERT_EQ(kwsessions_init(), 0);
        ASSERT_EQ(kwsessions_load(), 0);
        ASSERT_EQ(rename("kuv.xml", "kuv-imported.xml"), 0);
        kuvtest::EngineRecorder rec;
        ASSERT_EQ(export_spool(), 0);
        second = b.read("kuv.xml");
        ASSERT_EQ(rename("kuv.xml", "kuv-second.xml"), 0);
    }
    EXPECT_EQ(second, first);

    // A new start of the same base directory: the sessions come from their stores.
    Gateway gw(b, backend);
    ASSERT_EQ(qe_db_init(), 0);
    ASSERT_EQ(sat_db_loadall(), 0);
    ASSERT_EQ(kwsessions_load(), 0);
    kuvtest::EngineRecorder rec;
    ASSERT_EQ(export_spool(), 0);
    std::string third = b.read("kuv.xml");
    EXPECT_EQ(records_of(third, {"qe", "sat", "keywordsession"}),
              records_of(first, {"qe", "sat", "keywordsession"}));
}

// Over either kind of store.
TEST_F(RoundTrip, EveryFieldOfEveryRecordKeepsItsBytes) {
    for (int backend : {BACKEND_LEVELDB, BACKEND_TC}) {
        SCOPED_TRACE(backend == BACKEND_TC ? "Tokyo Cabinet" : "LevelDB");
        every_field_trip(backend);
    }
}

// A keyword session that names no lifetime or expiry lives an hour from the import; the
// load-balancing flag and the target's user come from the record.
TEST_F(RoundTrip, AKeywordSessionWithoutTimesLivesAnHourFromTheImport) {
    kuvtest::StoreDir b;
    ASSERT_EQ(chdir(b.path().c_str()), 0);
    b.write("kuv.xml",
            "<kuv>\n<keywordsession>\n <sourceaddr>E</sourceaddr>\n <destaddr>F</destaddr>\n"
            " <username>carol</username>\n <lb>1</lb>\n <out>c1</out>\n <out>c2</out>\n"
            " <set>\n  <key>12</key>\n  <value encoding='hex'>6F6E650074776F</value>\n </set>\n"
            "</keywordsession>\n</kuv>\n");
    {
        Gateway gw(b);
        kuvtest::EngineRecorder rec;
        EXPECT_EQ(persist_importxml(), 0);
    }
    Gateway gw(b);
    ASSERT_EQ(kwsessions_load(), 0);
    kwsession_t *s = kwsession_find("E", "F");
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->lifetime, 3600);
    EXPECT_EQ(s->expires, 1800000000 + 3600);
    ASSERT_NE(s->target, nullptr);
    EXPECT_EQ(s->target->lb, 1);
    EXPECT_EQ(std::string(vbuf_tostring(s->target->username)), "carol");
    EXPECT_EQ(pbuf_size(s->target->outs), 2);
    ASSERT_EQ(pbuf_size(s->target->options), 1);
    auto *o = static_cast<qrp_option_t *>(pbuf_getat(s->target->options, 0));
    int len = 0;
    const char *v = qrp_option_get2(o, &len);
    EXPECT_EQ(o->key, 12);
    EXPECT_EQ(std::string(v, len), "one");  // the value ends at its first NUL
    kwsession_release(s);
}

}  // namespace
