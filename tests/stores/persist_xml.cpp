// The export file "kuv.xml" and its import into an empty base directory: queued messages and
// reports come back byte for byte (control bytes and 64-bit times included), an existing file
// is never written over, and a bad record or a store that cannot open is reported instead of
// leaving a half-done import behind. Also the loading of report spool files by the walk.
#include <gtest/gtest.h>

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "foundation/log.h"
#include "foundation/memory.h"
#include "messages/dlr-expire.h"
#include "messages/dlr.h"
#include "messages/keyword.h"
#include "messages/option.h"
#include "messages/queue.h"
#include "services/kuvd.h"
#include "stores/dirinfo.h"
#include "stores/persist.h"
#include "stores/qe-db.h"
#include "support/fuzzcase.h"
#include "support/dlrfixture.h"
#include "support/engine_standin.h"
#include "support/fakeclock.h"
#include "support/logcapture.h"
#include "support/storedir.h"

namespace {

// Every live option of an entry as key and bytes, with its hold-until time and tries.
struct Snapshot {
    std::map<int, std::vector<std::string>> options;
    time_t holduntil = 0;
    int tries = 0;
};

Snapshot snapshot(QE *qe) {
    Snapshot s;
    qe_foreach_option(
        qe,
        [](qrp_option_t *o, void *arg) {
            int len = 0;
            const char *p = qrp_option_get2(o, &len);
            static_cast<Snapshot *>(arg)->options[o->key].push_back(p ? std::string(p, len)
                                                                      : std::string());
        },
        &s);
    s.holduntil = qe->holduntil.tv_sec;
    s.tries = qe->tries;
    return s;
}

std::string all_bytes() {
    std::string s;
    for (int i = 0; i < 256; i++) s += (char)i;
    return s;
}

// A base directory that is also the working directory, where "kuv.xml" lives.
class Xml : public ::testing::Test {
   protected:
    void SetUp() override {
        qrp_init_options();
        ASSERT_NE(getcwd(cwd_, sizeof cwd_), nullptr);
        ASSERT_EQ(chdir(dir_.path().c_str()), 0);
        dirinfo_init();
        dlr_settings_.memory_only();
        ASSERT_EQ(dlr_init(), 0);
    }
    void TearDown() override {
        dlr_load_clear();
        dlr_shutdown();
        dlr_settings_.restore();
        dirinfo_clear();
        qe_db_shutdown();
        qe_db_setbackend(BACKEND_TC);
        persistfiles = 1;
        EXPECT_EQ(chdir(cwd_), 0);
        qrp_options_shutdown();
    }

    std::string read_export() const { return dir_.read("kuv.xml"); }

    kuvtest::StoreDir dir_;
    char cwd_[PATH_MAX];
    kuvtest::DlrSettingsGuard dlr_settings_;
};

// Entries with bytes that XML cannot carry as they are, times past 2038, every option kind.
std::vector<QE *> sample_entries() {
    std::vector<QE *> out;
    QE *a = qe_create_at(1700000000);
    qe_option_add(a, QRP_KEY_ID, "101");
    qe_option_add2(a, QRP_KEY_DESTADDR,
                   "46\x01"
                   "70",
                   5);
    qe_option_add2(a, QRP_KEY_SOURCEADDR, "Caf\xe9 <&>", 9);
    std::string bytes = all_bytes();
    qe_option_add2(a, QRP_KEY_MESSAGE, bytes.data(), (int)bytes.size());
    qe_option_add(a, QRP_KEY_CONNECTOR, "smpp1");
    qe_option_add2(a, 250, "tab\there\r\n\x7f", 12);
    qe_option_addint64(a, 300, 0x100000005LL);
    qe_option_replaceint(a, QRP_KEY_MSGTYPE, 2);
    qe_option_replaceint(a, QRP_KEY_QPRIORITY, 7);
    a->holduntil.tv_sec = 4102444800;  // 2100
    a->tries = 3;
    out.push_back(a);
    QE *b = qe_create_at(1700000001);
    qe_option_add(b, QRP_KEY_ID, "102");
    qe_option_add(b, QRP_KEY_DESTADDR, "4670002");
    qe_option_add2(b, QRP_KEY_MESSAGE, "\0\0", 2);
    out.push_back(b);
    return out;
}

TEST_F(Xml, QueuedMessagesComeBackByteForByte) {
    std::map<std::string, Snapshot> before;
    std::string exported;
    {
        qe_db_setbackend(BACKEND_LEVELDB);
        ASSERT_EQ(qe_db_init(), 0);
        kuvtest::EngineRecorder rec;
        auto entries = sample_entries();
        for (QE *qe : entries) {
            ASSERT_EQ(qe_db_save(nullptr, qe, nullptr), 0);
            before[qe_id_s(qe)] = snapshot(qe);
        }
        // An orphan is exported too.
        QE *orphan = qe_create_at(1700000002);
        qe_option_add(orphan, QRP_KEY_ID, "103");
        qe_option_add(orphan, QRP_KEY_DESTADDR, "orphaned\x02");
        orphan->holduntil.tv_sec = 4102444800;  // 2100
        orphan->tries = 2;
        before["103"] = snapshot(orphan);
        rec.orphans.push_back(orphan);
        ASSERT_EQ(export_spool(), 0);
        rec.orphans.clear();
        qe_free0(orphan);
        for (QE *qe : entries) qe_free0(qe);
        exported = read_export();
        qe_db_shutdown();
    }
    ASSERT_EQ(exported.rfind("<kuv>\n", 0), 0u);
    ASSERT_EQ(exported.substr(exported.size() - 7), "</kuv>\n");
    EXPECT_NE(exported.find(" <message encoding='hex'>00010203"), std::string::npos);

    // Into an empty base directory.
    kuvtest::StoreDir other;
    ASSERT_EQ(chdir(other.path().c_str()), 0);
    other.write("kuv.xml", exported);
    kuvtest::EngineRecorder rec;
    persistfiles = 0;
    EXPECT_EQ(persist_importxml(), 0);
    EXPECT_EQ(persistfiles, 1);
    auto inserted = rec.of("queues_insert");
    ASSERT_EQ(inserted.size(), before.size());
    for (auto *call : inserted) {
        std::string id = qe_id_s(call->qe);
        ASSERT_TRUE(before.count(id)) << id;
        Snapshot got = snapshot(call->qe);
        EXPECT_EQ(got.options, before[id].options) << id;
        // The store keeps no hold-until time or tries (a loaded entry is due at once); the
        // orphan in memory has them.
        if (id == "103") {
            EXPECT_EQ(got.holduntil, (time_t)4102444800);
            EXPECT_EQ(got.tries, 2);
        }
    }
    ASSERT_EQ(chdir(dir_.path().c_str()), 0);
}

TEST_F(Xml, AnExistingFileIsNeverWrittenOver) {
    dir_.write("kuv.xml", "mine\n");
    kuvtest::LogCapture log;
    EXPECT_EQ(export_spool(), -1);
    EXPECT_EQ(read_export(), "mine\n");
    EXPECT_TRUE(log.contains("file `kuv.xml' already exists"));
}

TEST_F(Xml, ReportsComeBackWithTheirSixtyFourBitTimes) {
    dir_.write("kuv.xml",
               "<kuv>\n<dlr>\n <id>r1</id>\n <status>3</status>\n <flags>16</flags>\n"
               " <created>5000000000</created>\n <expires>5000086400</expires>\n"
               " <sourceaddr>4670001</sourceaddr>\n <sourceaddrin>+4670001</sourceaddrin>\n"
               " <sourceaddrton>1</sourceaddrton>\n <sourceaddrnpi>1</sourceaddrnpi>\n"
               " <destaddrin encoding='hex'>3132013334</destaddrin>\n"
               " <keyword>00ab</keyword>\n <connectorname>smsc1</connectorname>\n"
               " <pluginarg>A&amp;B &#xE9;</pluginarg>\n</dlr>\n</kuv>\n");
    EXPECT_EQ(persist_importxml(), 0);
    dlr_t *d = dlr_extractbyid("r1");
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->status, 3);
    EXPECT_EQ(d->flags, 16);
    EXPECT_EQ(d->created, (time_t)5000000000);
    EXPECT_EQ(d->expires, (time_t)5000086400);
    EXPECT_STREQ(d->sourceaddr, "4670001");
    EXPECT_STREQ(d->keyword, "00ab");
    EXPECT_STREQ(d->keyword_without_0, "ab");
    EXPECT_STREQ(d->connectorname, "smsc1");
    EXPECT_STREQ(d->pluginarg, "A&B \xe9");
    ASSERT_NE(d->sourceaddrin, nullptr);
    EXPECT_STREQ(d->sourceaddrin->address->ptr, "+4670001");
    EXPECT_EQ(d->sourceaddrin->ton, 1);
    EXPECT_EQ(d->sourceaddrin->npi, 1);
    ASSERT_NE(d->destaddrin, nullptr);
    EXPECT_EQ(std::string(d->destaddrin->address->ptr, d->destaddrin->address->len),
              std::string("12\x01"
                          "34",
                          5));

    // The record as the report module writes it reads back the same.
    vbuf_t out;
    vbuf_init0(&out);
    dlr_export_one(&out, d);
    std::string again(out.ptr, out.len);
    EXPECT_NE(again.find(" <created>5000000000</created>\n"), std::string::npos);
    EXPECT_NE(again.find(" <destaddrin encoding='hex'>3132013334</destaddrin>\n"),
              std::string::npos);
    vbuf_freeptr(&out);
    dlr_release(d);
}

TEST_F(Xml, ControlBytesInReportTextsSurviveATrip) {
    dlr_t *ctl = dlr_create();
    ctl->id = xstrdup("r2");
    ctl->keyword = xstrdup("k\x02w");
    ctl->pluginarg = xstrdup("a\x1f\xe9");
    vbuf_t out;
    vbuf_init0(&out);
    vbuf_append(&out, "<kuv>\n");
    dlr_export_one(&out, ctl);
    vbuf_append(&out, "</kuv>\n");
    dlr_free(ctl);
    std::string text(out.ptr, out.len);
    vbuf_freeptr(&out);
    EXPECT_NE(text.find(" <keyword encoding='hex'>6B0277</keyword>\n"), std::string::npos) << text;
    dir_.write("kuv.xml", text);
    EXPECT_EQ(persist_importxml(), 0);
    dlr_t *d = dlr_extractbyid("r2");
    ASSERT_NE(d, nullptr);
    EXPECT_STREQ(d->keyword, "k\x02w");
    EXPECT_STREQ(d->pluginarg, "a\x1f\xe9");
    dlr_release(d);
}

// One bad record is reported and skipped; everything before and after it is imported.
TEST_F(Xml, BadRecordsAreSkippedAndReported) {
    dir_.write("kuv.xml",
               "<kuv>\n"
               "<qe>\n <id>1</id>\n <destaddr>111</destaddr>\n</qe>\n"
               "<qe>\n <id>2</id>\n <message encoding='hex'>4G</message>\n</qe>\n"
               "<something>ignored</something>\n"
               "<dlr>\n <id>d1</id>\n <created>soon</created>\n</dlr>\n"
               "<qe>\n <id>3</id>\n <nosuchkeyword>x</nosuchkeyword>\n"
               " <holduntil>4102444800</holduntil>\n</qe>\n"
               "<dlr>\n <id>d2</id>\n</dlr>\n"
               "</kuv>\n");
    kuvtest::EngineRecorder rec;
    kuvtest::LogCapture log;
    EXPECT_EQ(persist_importxml(), 2);
    std::vector<std::string> ids;
    for (auto *c : rec.of("queues_insert")) ids.push_back(qe_id_s(c->qe));
    EXPECT_EQ(ids, (std::vector<std::string>{"1", "3"}));
    EXPECT_EQ(rec.of("queues_insert")[1]->qe->holduntil.tv_sec, (time_t)4102444800);
    EXPECT_TRUE(log.contains("skipped the qe record on line 6"));
    EXPECT_TRUE(log.contains("skipped the dlr record on line 11"));
    EXPECT_TRUE(log.contains("3 records imported, 2 skipped"));
    dlr_t *d = dlr_extractbyid("d2");
    EXPECT_NE(d, nullptr);
    dlr_release(d);
    EXPECT_EQ(dlr_extractbyid("d1"), nullptr);
}

// A report without an id could never be found again: it is skipped with a line, and freed.
TEST_F(Xml, ReportWithoutAnIdIsSkipped) {
    std::string found = kuvtest::fuzz_case("xml_import", "import-dlr-without-id.xml");
    ASSERT_FALSE(found.empty());
    dir_.write("kuv.xml", found);
    kuvtest::LogCapture log;
    EXPECT_EQ(persist_importxml(), 1);
    EXPECT_TRUE(log.contains("skipping a dlr record without an id"));
    EXPECT_TRUE(log.contains("0 records imported, 1 skipped"));
}

// Without its message store the import would lose every entry at the shutdown that saves
// them: it stops before anything changes.
TEST_F(Xml, AStoreThatCannotOpenStopsTheImportBeforeAnyChange) {
    dir_.write("kuv.xml", "<kuv>\n<qe>\n <id>1</id>\n</qe>\n<dlr>\n <id>d1</id>\n</dlr>\n</kuv>\n");
    mkdir((dir_.spooldir() + "/leveldb").c_str(), 0700);
    dir_.write("spool/leveldb/qe", "not a database\n");
    qe_db_setbackend(BACKEND_LEVELDB);
    kuvtest::EngineRecorder rec;
    kuvtest::LogCapture log;
    persistfiles = 0;
    EXPECT_EQ(persist_importxml(), -1);
    EXPECT_TRUE(rec.of("queues_insert").empty());
    EXPECT_EQ(dlr_extractbyid("d1"), nullptr);
    EXPECT_EQ(persistfiles, 0);
    EXPECT_TRUE(log.contains("nothing imported"));
}

TEST_F(Xml, MissingBrokenAndForeignFiles) {
    kuvtest::EngineRecorder rec;
    {
        kuvtest::LogCapture log;
        EXPECT_EQ(persist_importxml(), -1);
        EXPECT_TRUE(log.contains("Can't open XML file 'kuv.xml'"));
    }
    dir_.write("kuv.xml", "<kuv>\n<qe>\n <id>1</id>\n</kuv>\n");
    {
        kuvtest::LogCapture log;
        EXPECT_EQ(persist_importxml(), -1);
        EXPECT_TRUE(log.contains("`kuv.xml' is not well-formed XML (line "));
        EXPECT_TRUE(log.contains("nothing imported"));
    }
    qe_db_shutdown();
    // A root of another name imports nothing.
    dir_.write("kuv.xml", "<other>\n<qe>\n <id>1</id>\n</qe>\n</other>\n");
    EXPECT_EQ(persist_importxml(), 0);
    EXPECT_TRUE(rec.of("queues_insert").empty());
}

// Report spool files found by the walk go to the report module, which reads and removes
// them; the mirror counts them where they lay.
TEST_F(Xml, TheWalkLoadsReportSpoolFiles) {
    ASSERT_EQ(dlr_import(1), 0);
    std::string dir = dir_.spooldir() + "/dlr";
    for (const char *level : {"", "/000", "/000", "/000"}) {
        dir += level;
        mkdir(dir.c_str(), 0700);
    }
    dir_.write("spool/dlr/000/000/000/dlr-77.dat",
               "status: 1\nflags: 16\ncreated: 1700000000\nexpires: 1700086400\nstate: 3\n"
               "connector: smsc1\nusername: alice\nkeyword: 77\ndestaddrin: 4670001\n"
               "destaddr: 4670001\n");
    persist_load();
    dlr_t *d = dlr_extractbyid("77");
    ASSERT_NE(d, nullptr);
    EXPECT_STREQ(d->destaddr, "4670001");
    dlr_release(d);
    EXPECT_FALSE(dir_.exists("dlr/000/000/000/dlr-77.dat"));
}

// The daemon opens the message store at start-up, before the import runs: the import uses
// that store instead of opening it a second time (which LevelDB refuses, and which would
// leave two handles on one Tokyo Cabinet file).
TEST_F(Xml, TheImportUsesAStoreThatIsAlreadyOpen) {
    for (int backend : {BACKEND_LEVELDB, BACKEND_TC}) {
        SCOPED_TRACE(backend);
        qe_db_setbackend(backend);
        ASSERT_EQ(qe_db_init(), 0);
        dir_.write("kuv.xml",
                   "<kuv>\n<qe>\n <id>11</id>\n <destaddr>111</destaddr>\n</qe>\n</kuv>\n");
        {
            kuvtest::EngineRecorder rec;
            EXPECT_EQ(persist_importxml(), 0);
            auto queued = rec.of("queues_insert");
            ASSERT_EQ(queued.size(), 1u);
            EXPECT_EQ(qe_db_save(nullptr, queued[0]->qe, nullptr), 0);
        }
        qe_db_shutdown();
        // What was saved through the open store is there at the next start.
        ASSERT_EQ(qe_db_init(), 0);
        ASSERT_EQ(unlink("kuv.xml"), 0);
        {
            kuvtest::EngineRecorder rec;
            ASSERT_EQ(export_spool(), 0);
        }
        EXPECT_NE(read_export().find(" <id>11</id>\n"), std::string::npos);
        ASSERT_EQ(unlink("kuv.xml"), 0);
        qe_db_shutdown();
    }
}

}  // namespace
