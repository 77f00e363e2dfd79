// The life of report records beyond their reports: expiry reports and the removal of
// long-expired records with a settable clock, the trim towards DLRSSIZE, the export of every
// record; records from earlier runs: the legacy "dlr-" spool files (queued before the import
// and found after it), the legacy "dlrs.dat" (whole, damaged and cut short, read at start),
// admission of stored records. Fixtures are written in the legacy formats.
#include "messages/dlr-expire.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "connectors/connector-types.h"
#include "foundation/lock.h"
#include "foundation/memory.h"
#include "messages/dlr.h"
#include "messages/keyword.h"
#include "messages/queue.h"
#include "stores/dirinfo.h"
#include "stores/dlr-db.h"
#include "support/connfixture.h"
#include "support/dlrfixture.h"
#include "support/engine_standin.h"
#include "support/fakeclock.h"
#include "support/storedir.h"

namespace {

// Each test starts with tracking already running on an empty spool and a fresh mirror of the spool
// directories. A file written by a test counts in that mirror once spoolfile has registered it,
// and the tests check both the disk and the count.
class DlrLegacy : public ::testing::Test {
   protected:
    void SetUp() override {
        dlr_settings_.memory_only();
        dirinfo_init();
        ASSERT_EQ(dlr_init(), 0);
    }
    // A record read from a spool file still reaches its directory's node when it goes, so the
    // mirror is cleared only after the tracking has shut down. The settings come back last.
    void TearDown() override {
        dlr_load_clear();
        dlr_shutdown();
        dirinfo_clear();
        dlr_settings_.restore();
    }

    // Writes spool/dlr/000/000/000/<name> and registers its directory in the mirror.
    std::string spoolfile(const std::string &name, const std::string &content, dirinfo_t **leaf) {
        std::string dir = dir_.spooldir() + "/dlr";
        mkdir(dir.c_str(), 0700);
        dirinfo_t *node = dlrinfo;
        // Each level is made twice, on disk and in the mirror, so the node and the path stay in
        // step. The results of mkdir are ignored because a second call in one test finds the
        // directories already there.
        for (const char *level : {"000", "000", "000"}) {
            dir += std::string("/") + level;
            mkdir(dir.c_str(), 0700);
            node = dirinfo_getchild(node, level);
        }
        std::string path = dir + "/" + name;
        FILE *fp = fopen(path.c_str(), "w");
        fputs(content.c_str(), fp);
        fclose(fp);
        // Raises the leaf's count by one for the new file. The loader lowers it again when the
        // file is deleted, which is why the tests expect 1 and then 0.
        dirinfo_addchild(node);
        *leaf = node;
        return path;
    }

    // Looks a record up and gives the hold back; the copy of its fields is returned.
    bool lookup(const char *id, dlr_t *copy) {
        // The result is a plain struct copy: its strings still belong to the record. They can be
        // read only while the record stays in memory, and the hold taken here is already given
        // back.
        dlr_t *d = dlr_extractbyid(id);
        if (!d) return false;
        *copy = *d;
        dlr_release(d);
        return true;
    }

    kuvtest::StoreDir dir_;
    kuvtest::DlrSettingsGuard dlr_settings_;
};

TEST_F(DlrLegacy, SpoolFilesAreLoadedBeforeAndAfterTheImport) {
    dirinfo_t *leaf = nullptr;
    // The content mixes regular lines with awkward ones: a second blank and a plus sign before a
    // number, a date without digits, an unknown key and a repeated key. None of them may stop the
    // lines after it from being read.
    std::string first = spoolfile("dlr-123.dat",
                                  "status: 1\nflags: 16\ncreated: 1700000000\n"
                                  "expires:  +1700086400\nstate: 3\nconnector: smsc1\n"
                                  "username: alice\nkeyword: 00ab\ndestaddrin: 4670001\n"
                                  "destaddr: 4670001\nsubmitted: none\nunknown: x\n"
                                  "flags: 18\n",
                                  &leaf);
    // Before the import the file is merely queued. It stays counted in its directory until
    // dlr_import reads it.
    EXPECT_GE(dlr_load(first.c_str(), leaf), 1);
    EXPECT_EQ(leaf->count, 1);
    ASSERT_EQ(dlr_import(1), 0);
    EXPECT_NE(access(first.c_str(), F_OK), 0);  // read and deleted
    EXPECT_EQ(leaf->count, 0);

    dlr_t d;
    // The id comes from the file name: dlr-123.dat gives 123, and the content has no line for it.
    ASSERT_TRUE(lookup("123", &d));
    EXPECT_EQ(d.status, 1);
    // Only the low byte is compared, so flags kept in higher bits do not disturb the check. The
    // file says 16 first and 18 later.
    EXPECT_EQ(d.flags & 0xff, 18);  // the later line wins
    EXPECT_EQ(d.created, 1700000000);
    EXPECT_EQ(d.expires, 1700086400);
    EXPECT_EQ(d.submitted, 0);  // no digits: nothing set
    EXPECT_STREQ(d.connectorname, "smsc1");
    EXPECT_STREQ(d.xusername, "alice");
    EXPECT_STREQ(d.keyword, "00ab");
    EXPECT_STREQ(d.destaddrin->address->ptr, "4670001");

    // The spool loader runs after the import: its files are loaded, not forgotten.
    std::string later = spoolfile("dlr-456.dat.old", "status: 2\nconnector: smsc2\n", &leaf);
    // No second import follows, so the record must be in memory and the file gone when this call
    // is back. The name also shows that text after .dat does not become part of the id.
    dlr_load(later.c_str(), leaf);
    ASSERT_TRUE(lookup("456", &d));
    EXPECT_STREQ(d.connectorname, "smsc2");
    EXPECT_NE(access(later.c_str(), F_OK), 0);

    dlr_fileinfo_t *missing = dlr_fileinfo_create();
    missing->path = xstrdup((dir_.spooldir() + "/dlr/dlr-9.dat").c_str());
    // A path that cannot be opened gives no record, and the file info still belongs to the caller,
    // who frees it.
    EXPECT_EQ(dlr_do_load(missing), nullptr);
    dlr_fileinfo_free(missing);
}

// A record is a run of lines starting with an exclamation mark, read by position: id, created,
// expires, destination, SMSC id, originator's id, connector, route, user and flags. The eleventh
// line has no field and must be passed over without harming the record or the one after it.
const char *const record_a =
    "!a1\n!1700000000\n!1700086400\n!4670001\n!smsc-id-1\n!orig-1\n!smsc1\n!route1\n!bob\n!16\n"
    "!extra line\n";
// Fields without a value keep their line, as a bare exclamation mark. Leaving one out would move
// the later values into the wrong fields.
const char *const record_b = "!b2\n!1700000100\n!1700086500\n!4670002\n!\n!\n!smsc2\n!\n!\n!0\n";

TEST_F(DlrLegacy, WholeDlrsDatIsLoadedAndDeleted) {
    dir_.write("dlrs.dat", std::string(record_a) + "\n" + record_b);
    EXPECT_EQ(dlrs_load(), 2);
    EXPECT_FALSE(dir_.exists("../dlrs.dat"));
    EXPECT_EQ(access(dir_.file("dlrs.dat").c_str(), F_OK), -1);
    // The .broken file is where a damaged dlrs.dat ends up, so a fully readable one must not
    // produce it.
    EXPECT_EQ(access(dir_.file("dlrs.dat.broken").c_str(), F_OK), -1);
    dlr_t d;
    ASSERT_TRUE(lookup("a1", &d));
    EXPECT_EQ(d.created, 1700000000);
    EXPECT_EQ(d.expires, 1700086400);
    EXPECT_STREQ(d.destaddr, "4670001");
    EXPECT_STREQ(d.keyword, "smsc-id-1");
    EXPECT_STREQ(d.keywordin, "orig-1");
    EXPECT_STREQ(d.connectorname, "smsc1");
    EXPECT_STREQ(d.route, "route1");
    EXPECT_STREQ(d.xusername, "bob");
    EXPECT_EQ(d.flags & 0xff, 16);
    ASSERT_TRUE(lookup("b2", &d));
    EXPECT_STREQ(d.connectorname, "smsc2");
    EXPECT_EQ(dlrs_load(), 0);  // nothing left to read
}

TEST_F(DlrLegacy, DamagedDlrsDatKeepsEveryReadableRecordAndIsKeptAside) {
    struct Case {
        const char *name;
        std::string content;
        std::vector<const char *> loaded;
    } cases[] = {
        {"bad first line", std::string("garbage\n") + record_a + "\n" + record_b, {"a1", "b2"}},
        {"bad line between records",
         std::string(record_a) + "\nnot a record\nstill not\n" + record_b,
         {"a1", "b2"}},
        {"cut short", std::string(record_a) + "\n!c3\n!1700000000\n", {"a1"}},
    };
    // The cases share one tracking, so a1 is already in memory when the second and third cases
    // read it again. The returned number counts it all the same.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Takes away the file kept aside by the previous case, so that the comparison below can
        // only succeed with the content of this one.
        unlink(dir_.file("dlrs.dat.broken").c_str());
        dir_.write("dlrs.dat", c.content);
        // Damage costs no more than the lines it covers, and reading picks up again at the next
        // record. The first two cases give 2. The third gives 1, because c3 ends after two of its
        // ten fields.
        EXPECT_EQ(dlrs_load(), int(c.loaded.size()));
        EXPECT_EQ(access(dir_.file("dlrs.dat").c_str(), F_OK), -1);
        EXPECT_EQ(dir_.read("dlrs.dat.broken"), c.content);  // kept aside, unchanged
        dlr_t d;
        for (const char *id : c.loaded) EXPECT_TRUE(lookup(id, &d)) << id;
        EXPECT_FALSE(lookup("c3", &d));
    }
}

TEST_F(DlrLegacy, DlrsDatIsReadWhenTheTrackingStarts) {
    // SetUp has already started the tracking without a dlrs.dat, so it is stopped and started
    // again with the file in place. The record must be there after dlr_init, with no import.
    dlr_shutdown();
    dir_.write("dlrs.dat", record_a);
    ASSERT_EQ(dlr_init(), 0);
    dlr_t d;
    ASSERT_TRUE(lookup("a1", &d));
    EXPECT_STREQ(d.keyword, "smsc-id-1");
    EXPECT_EQ(access(dir_.file("dlrs.dat").c_str(), F_OK), -1);
}

TEST_F(DlrLegacy, RemovingARecordReadFromASpoolFileDeletesTheFile) {
    dirinfo_t *leaf = nullptr;
    std::string path = spoolfile("dlr-77.dat", "status: 1\nkeyword: k77\n", &leaf);
    // Here the file is read directly instead of being queued for the import. On this road the file
    // outlives the reading and is tied to its record, while the import deletes what it has read.
    dlr_fileinfo_t *info = dlr_fileinfo_create();
    info->path = xstrdup(path.c_str());
    // The directory node has to travel with the path, since removing the record later lowers this
    // node's count as well as deleting the file.
    info->dir = leaf;
    ASSERT_NE(dlr_do_load(info), nullptr);
    dlr_fileinfo_free(info);
    EXPECT_EQ(access(path.c_str(), F_OK), 0);  // still there while the record lives
    EXPECT_EQ(leaf->count, 1);
    dlr_t *d = dlr_extractbyid("77");
    ASSERT_NE(d, nullptr);
    // The file info was freed above, so the record must have a path of its own to find the file
    // again.
    EXPECT_STREQ(d->filename, path.c_str());
    dlr_remove(d);   // held: marked only
    dlr_release(d);  // the last release removes it, and its file with it
    EXPECT_EQ(dlr_extractbyid("77"), nullptr);
    EXPECT_NE(access(path.c_str(), F_OK), 0);
    EXPECT_EQ(leaf->count, 0);
}

TEST_F(DlrLegacy, AdmissionOfStoredRecords) {
    time_t now = 1700000000;
    dlr_t *d = dlr_create();
    // The limit is one day past the expiry. A record expired for 86401 seconds is refused, one
    // expired for exactly 86400 is still admitted.
    d->expires = now - 86401;
    EXPECT_EQ(dlr_allow_load(d, now), 0);
    d->expires = now - 86400;
    EXPECT_EQ(dlr_allow_load(d, now), 1);

    // The settings are read, changed in one field and written back, so the others keep their
    // values.
    dlr_settings_t s;
    dlr_settings_get(&s);
    s.dlrssize = 1;
    dlr_settings_set(&s);
    d->id = xstrdup("k1");
    d->busy = 1;
    dlr_cache_from_load(d);
    dlr_t copy;
    ASSERT_TRUE(lookup("k1", &copy));
    EXPECT_TRUE(copy.flags & DLR_FLAG_STORED);
    dlr_t *other = dlr_create();
    // Not yet older than a day, so its age cannot be the reason for the refusal. With k1 in memory
    // and a limit of 1, the size is.
    other->expires = now;
    EXPECT_EQ(dlr_allow_load(other, now), 0);  // DLRSSIZE reached

    // A second copy of a record already in memory is dropped.
    other->id = xstrdup("k1");
    // The route tells the two copies apart: the first has none, so finding no route below proves
    // that the first one stayed.
    other->route = xstrdup("second");
    dlr_cache_from_load(other);
    ASSERT_TRUE(lookup("k1", &copy));
    EXPECT_EQ(copy.route, nullptr);
}

TEST(DlrExport, XmlFormHasOnlyTheFieldsThatAreSet) {
    dlr_t *d = dlr_create();
    d->id = xstrdup("abc");
    d->status = 1;
    vbuf_t out;
    vbuf_init0(&out);
    dlr_export_one(&out, d);
    // The whole text is compared, so a field written although it was not set would show up here.
    EXPECT_EQ(std::string(out.ptr, out.len), "<dlr>\n <id>abc</id>\n <status>1</status>\n</dlr>\n");
    // The type of number is 1 and must appear, the numbering plan is 0 and counts as not set. The
    // angle brackets in the address would break the XML if they were written as they are.
    typed_address_set(d->destaddrin, "46<7>", 1, 0);
    vbuf_init(&out);
    dlr_export_one(&out, d);
    std::string text(out.ptr, out.len);
    EXPECT_NE(text.find(" <destaddrton>1</destaddrton>\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("destaddrnpi"), std::string::npos) << text;
    EXPECT_EQ(text.find("46<7>"), std::string::npos) << text;  // written as character data
    vbuf_freeptr(&out);
    dlr_free(d);
}

/* ---- expiry, trim and export ---- */

using Conn = kuvtest::TestConn;

// The lifetime of a record when the connector sets no DLREXPIRES.
const time_t kLifetime = 262800;

// One connector serves as originator and, where a test needs it, as SMSC. Records go to a LevelDB
// store in the test's own directory, so a test can shut down and call start() again to see what
// the store kept. Time moves only when a test advances the clock, and reports end up in the
// recorder.
class DlrExpiry : public ::testing::Test {
   protected:
    kuvtest::StoreDir dir;
    kuvtest::FakeClock clock{1700000000};
    Conn in{"smppin"};
    kuvtest::EngineRecorder rec;
    kuvtest::ConnectorList conns;
    kuvtest::DlrSettingsGuard saved;

    void SetUp() override {
        qrp_init_options();
        conns.install({&in});
        start();
    }
    void TearDown() override {
        rec.clear();
        dlr_shutdown();
        // The backend choice outlasts the fixture, so it is put back for the tests that follow,
        // once the tracking no longer uses the store.
        dlr_db_setbackend(DLR_BACKEND_TC);
        conns.restore();
        saved.restore();
    }
    // Kept apart from SetUp so that a test can restart the tracking. The backend is chosen first,
    // then the tracking starts, and the import brings the stored records into memory.
    void start() {
        dlr_db_setbackend(DLR_BACKEND_LEVELDB);
        ASSERT_EQ(dlr_init(), 0);
        ASSERT_EQ(dlr_import(1), 0);
    }
    // A dlrssize of -1 means no trimming, and an expires_error of -1 leaves the buffered status
    // out of the expiry report. Settings not named here keep their values.
    void settings(int dlrssize, int expires_status = QRP_STATUS_UNKNOWN, int expires_error = -1) {
        dlr_settings_t s;
        dlr_settings_get(&s);
        s.dlrssize = dlrssize;
        s.dlrssize_reject = -1;
        s.expires_status = expires_status;
        s.expires_error = expires_error;
        dlr_settings_set(&s);
    }
    // A message queued with a report request; its record is created at the clock's time.
    void add(const char *id, dlrvalue_t request) {
        // The record stands on its own once dlr_add has returned, so the message can be freed
        // right away.
        QE *qe = kuvtest::dlr_message(id, "4670123456", nullptr);
        ASSERT_EQ(dlr_add(&in.cc, qe, request), 0);
        qe_free0(qe);
    }
    bool exists(const char *id) { return kuvtest::dlr_exists(id); }
    // The hold keeps the record from being removed in the meantime, and the lock protects the
    // flags, which other operations change too.
    void setflag(const char *id, int flag) {
        dlr_t *d = dlr_extractbyid(id);
        ASSERT_NE(d, nullptr);
        dlr_lock();
        d->flags |= flag;
        dlr_unlock();
        dlr_release(d);
    }
    // Expiry reports and reports made from receipts both reach the originator through this call,
    // so the list holds the two kinds together. Fetch it again after rec.clear().
    std::vector<const kuvtest::EngineCall *> reports() {
        return rec.of("connector_handle_received");
    }
};

TEST_F(DlrExpiry, ExpiryReportComesWhenTheExpiryTimeIsReached) {
    struct Case {
        const char *name, *id;
        int connector_status, global_status, error;
        int status, bufferedstatus;
    } cases[] = {
        {"global default", "101", 0, QRP_STATUS_UNKNOWN, -1, QRP_STATUS_UNKNOWN, -1},
        {"global setting and error", "102", 0, QRP_STATUS_EXPIRED, 42, QRP_STATUS_EXPIRED, 42},
        {"connector setting", "103", QRP_STATUS_FAILED, QRP_STATUS_EXPIRED, -1, QRP_STATUS_FAILED,
         -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        rec.clear();
        settings(1000, c.global_status, c.error);
        // A connector status of 0 means that the connector sets none and the global one applies.
        // The third case sets both, and the connector's wins.
        in.c.dlr_expires_status = c.connector_status;
        add(c.id, DLRVALUE_FINAL);
        // The record was created at the current clock time T and expires at T + 262800. At T +
        // 262799 the turn must leave it alone.
        clock.advance(kLifetime - 1);
        dlr_checkexpire();
        EXPECT_TRUE(reports().empty());
        EXPECT_TRUE(exists(c.id));

        clock.advance(1);  // expires equals now: due
        dlr_checkexpire();
        auto r = reports();
        ASSERT_EQ(r.size(), 1u);
        QE *qe = r[0]->qe;
        EXPECT_EQ(qe_option_getint(qe, QRP_KEY_MSGTYPE, 0), DLR_MSGTYPE_DLR);
        EXPECT_EQ(qe_option_getint(qe, QRP_KEY_STATUS, 0), c.status);
        EXPECT_STREQ(qe_option_get(qe, QRP_KEY_ORIGID), c.id);
        EXPECT_STREQ(qe_option_get(qe, QRP_KEY_ROUTEDLR), "smppin");
        // The default of -1 stands for an absent option, so the cases without an error check that
        // none is sent.
        EXPECT_EQ(qe_option_getint(qe, QRP_KEY_BUFFEREDSTATUS, -1), c.bufferedstatus);
        EXPECT_FALSE(exists(c.id));  // finished with its expiry report
        dlr_checkexpire();
        EXPECT_EQ(reports().size(), 1u);
    }
    in.c.dlr_expires_status = 0;
}

TEST_F(DlrExpiry, HeldRecordExpiresOnceItsHolderGivesItBack) {
    settings(1000);
    add("301", DLRVALUE_FINAL);
    dlr_t *held = dlr_extractbyid("301");
    ASSERT_NE(held, nullptr);
    clock.advance(kLifetime + 10);
    // A held record is passed over without a report and without being marked. Its expiry is only
    // put off, and the first turn after the release catches up on it.
    dlr_checkexpire();
    EXPECT_TRUE(reports().empty());
    EXPECT_EQ(held->busy, 1);  // the expiry's own hold is given back
    dlr_release(held);
    dlr_checkexpire();
    ASSERT_EQ(reports().size(), 1u);
    EXPECT_FALSE(exists("301"));
}

TEST_F(DlrExpiry, ProxiedFakeAndReportedRecordsProduceNoExpiryReport) {
    struct Case {
        const char *id;
        dlrvalue_t request;
        int flag;
        bool stays;
    } cases[] = {
        {"201", DLRVALUE_FINAL | DLRVALUE_PROXY, 0, false},
        {"202", DLRVALUE_FINAL | DLRVALUE_FAKE, 0, false},
        {"203", DLRVALUE_INTERMEDIATE, DLR_FLAG_PASSED_ON, true},
    };
    settings(1000);
    // The third record gets its flag by hand, which saves playing a whole intermediate report
    // through the tracking.
    for (const Case &c : cases) {
        add(c.id, c.request);
        if (c.flag) setflag(c.id, c.flag);
    }
    clock.advance(kLifetime);
    dlr_checkexpire();
    // The second turn at the same time shows that nothing was merely postponed: no report comes
    // late and the third record still stays.
    dlr_checkexpire();
    EXPECT_TRUE(reports().empty());
    for (const Case &c : cases) EXPECT_EQ(exists(c.id), c.stays) << c.id;
    // The fake record's status still reaches the route log; the proxied one goes silently.
    auto logged = rec.of("routelog_updatestatus");
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0]->target, "202");  // the fake one
    // The record that passed on its intermediate report stays findable for an hour, then goes
    // like any expired one, still without a report.
    clock.advance(3601);
    dlr_checkexpire();
    EXPECT_FALSE(exists("203"));
    EXPECT_TRUE(reports().empty());
}

// Without a size limit, records that passed on a report or came back expired from the store
// still leave memory an hour after their expiry.
TEST_F(DlrExpiry, PassedOnAndExpiredRecordsLeaveWithoutASizeLimit) {
    settings(-1);
    for (int i = 0; i < 200; i++) {
        std::string id = "7" + std::to_string(i);
        add(id.c_str(), DLRVALUE_INTERMEDIATE | DLRVALUE_FINAL);
        // Even numbers come back as expired, odd ones as having passed on a report, so 100 records
        // take each way out.
        setflag(id.c_str(), i % 2 ? DLR_FLAG_PASSED_ON : DLR_FLAG_EXPIRED);
    }
    auto held = [&] {
        int n = 0;
        for (int i = 0; i < 200; i++) n += exists(("7" + std::to_string(i)).c_str()) ? 1 : 0;
        return n;
    };
    EXPECT_EQ(held(), 200);
    clock.advance(kLifetime);
    dlr_checkexpire();
    EXPECT_EQ(held(), 200);  // still findable for an hour
    // Past their expiry these records are no longer counted, although all 200 can still be found.
    // A zero count therefore does not mean that memory is empty.
    EXPECT_EQ(dlr_count(), 0);
    clock.advance(3601);
    dlr_checkexpire();
    EXPECT_EQ(held(), 0);
    EXPECT_TRUE(reports().empty());
}

TEST_F(DlrExpiry, RecordOfARemovedConnectorIsDroppedAnHourAfterItsExpiry) {
    settings(1000);
    add("401", DLRVALUE_FINAL);
    // With its connector removed there is nobody to report the expiry to, so the record is kept
    // past its expiry instead of being finished.
    in.c.flags2 |= CONNECTOR_FLAG2_REMOVED;
    clock.advance(kLifetime);
    dlr_checkexpire();
    EXPECT_TRUE(reports().empty());
    EXPECT_TRUE(exists("401"));  // a late report from the SMSC can still find it
    dlr_t *held = dlr_extractbyid("401");
    ASSERT_NE(held, nullptr);
    clock.advance(3601);
    dlr_checkexpire();  // ancient, but held: set aside
    EXPECT_EQ(held->busy, 1);
    // Being set aside leaves no removal mark, unlike dlr_remove on a held record. The release
    // therefore keeps the record, and it takes another turn to remove it.
    dlr_release(held);
    EXPECT_TRUE(exists("401"));
    dlr_checkexpire();
    EXPECT_FALSE(exists("401"));
    EXPECT_TRUE(reports().empty());
    in.c.flags2 &= ~CONNECTOR_FLAG2_REMOVED;
}

TEST_F(DlrExpiry, ExpiredRecordAwaitingTheProxyAnswerStaysUntilTheAnswer) {
    settings(1000);
    // In this state the report is handed over with a callback and not yet settled. The record must
    // live until that callback is called.
    rec.proxy_state = 2;
    add("501", DLRVALUE_FINAL);
    clock.advance(kLifetime);
    dlr_checkexpire();
    auto r = reports();
    ASSERT_EQ(r.size(), 1u);
    QE *qe = r[0]->qe;
    ASSERT_EQ(qe->dlr_post_response, dlr_post_response);
    clock.advance(7200);
    dlr_checkexpire();  // long expired, but the report still waits for its answer
    // The waiting report itself holds the record. That one hold is what keeps the turn, two hours
    // after the expiry, from removing it.
    EXPECT_EQ(static_cast<dlr_response_t *>(qe->dlr_proxydata)->dlr->busy, 1);
    // The answer gives back the hold, and the record leaves with it without waiting for another
    // turn.
    dlr_post_response(&in.cc, qe, 0);
    EXPECT_FALSE(exists("501"));
    dlr_checkexpire();
}

TEST_F(DlrExpiry, TrimRemovesTheOldestUntilFewerThanDlrssizeRemain) {
    struct Case {
        const char *name;
        int dlrssize;
        bool hold_oldest;
        std::vector<const char *> left;
    } cases[] = {
        {"five records, size 3", 3, false, {"603", "604"}},
        {"oldest held", 3, true, {"600", "604"}},
        {"size 0", 0, false, {}},
        {"no trimming", -1, false, {"600", "601", "602", "603", "604"}},
    };
    const char *ids[] = {"600", "601", "602", "603", "604"};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The limit is lifted while the records are added, so that all five exist before the trim
        // under test.
        settings(-1);
        for (const char *id : ids) {
            add(id, DLRVALUE_FINAL);
            // One second between the records gives them distinct ages, so the oldest is known: 600
            // first, 604 last.
            clock.advance(1);
        }
        settings(c.dlrssize);
        dlr_t *held = c.hold_oldest ? dlr_extractbyid("600") : nullptr;
        // Trimming goes on until fewer than the limit remain: from five records with a limit of 3,
        // three go and two stay. A held record is skipped but still counts, so with 600 held the
        // trim takes 601, 602 and 603.
        dlr_checkexpire();
        // In the cases that hold nothing this passes a null pointer, which dlr_release accepts.
        dlr_release(held);
        EXPECT_TRUE(reports().empty());  // trimmed without a report
        EXPECT_EQ(dlr_count(), (int)c.left.size());
        for (const char *id : c.left) EXPECT_TRUE(exists(id)) << id;

        // The store holds what memory holds.
        dlr_shutdown();
        // This must come before start(), because loading refuses records once the limit is
        // reached, and the count would then say nothing about the store.
        settings(-1);
        start();
        EXPECT_EQ(dlr_count(), (int)c.left.size());
        for (const char *id : c.left) EXPECT_TRUE(exists(id)) << id;
        // Empties memory and store for the next case, which uses the same ids again.
        for (const char *id : ids) {
            dlr_t *d = dlr_extractbyid(id);
            if (d) {
                dlr_remove(d);
                dlr_release(d);
            }
        }
        ASSERT_EQ(dlr_count(), 0);
    }
}

TEST_F(DlrExpiry, StoredRecordsLongExpiredGetTheirExpiryReportAfterARestart) {
    settings(1000);
    time_t now = 1700000000;
    struct Stored {
        const char *id;
        time_t expired_since;
        int flags;
        bool loaded, report;
    } stored[] = {
        {"901", 86400, 0, true, true},
        {"902", 86401, 0, false, false},
        {"903", 86400, DLR_FLAG_PASSED_ON, true, false},
        {"904", 86400, DLR_FLAG_EXPIRED, true, false},
    };
    // The records are built by hand because dlr_add would give them an expiry in the future. The
    // creation time is moved back as well, so that each still has the usual lifetime between its
    // two times.
    for (const Stored &r : stored) {
        dlr_t *d = dlr_create();
        d->id = xstrdup(r.id);
        d->status = DLRVALUE_FINAL;
        d->connectorname = xstrdup("smppin");
        d->created = now - kLifetime - r.expired_since;
        d->expires = now - r.expired_since;
        d->flags = r.flags;
        dlr_cache(d);
        ASSERT_EQ(dlr_db_save(d), 0);
    }
    dlr_shutdown();
    start();
    // The day's limit applies on loading: 901 is exactly one day past its expiry and comes back,
    // 902 is one second older and does not.
    for (const Stored &r : stored) EXPECT_EQ(exists(r.id), r.loaded) << r.id;
    // Of the three that were loaded, just 901 is still owed a report. The flags of 903 and 904 say
    // that theirs is already settled.
    dlr_checkexpire();
    std::set<std::string> reported;
    for (auto *call : reports()) reported.insert(qe_option_get(call->qe, QRP_KEY_ORIGID));
    for (const Stored &r : stored) EXPECT_EQ(reported.count(r.id) == 1, r.report) << r.id;
    clock.advance(3601);
    dlr_checkexpire();
    EXPECT_FALSE(exists("903"));
    EXPECT_FALSE(exists("904"));
}

// Records leaving by expiry or by the trim while their receipts come: each record leaves
// once, either matched by its receipt or taken by the expiry (with its expiry report) or the
// trim (without a report); no record gets two reports, a receipt finds nothing once its
// record is gone, and nothing is left.
TEST_F(DlrExpiry, RecordsLeavingByExpiryOrTrimWhileTheirReceiptsComeLeaveOnce) {
    struct Case {
        const char *name;
        long advance;   // seconds the clock moves before the receipts come
        int dlrssize;   // -1: no trim
        bool reported;  // every record gets a report (its receipt's or its expiry's)
    } cases[] = {
        {"expiry", kLifetime, -1, true},
        {"trim", 0, 0, false},
    };
    constexpr int kRecords = 600;
    int serial = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        rec.clear();
        settings(-1);
        std::vector<std::string> ids, smscids;
        for (int i = 0; i < kRecords; i++) {
            // The serial keeps the ids of the two cases apart: 900000 to 900599 in the first,
            // 900600 to 901199 in the second. A leftover of the first case could otherwise be
            // taken for a record of the second.
            ids.push_back(std::to_string(900000 + serial * kRecords + i));
            smscids.push_back("x" + ids.back());
            QE *qe = kuvtest::dlr_message(ids.back().c_str(), "4670123456", nullptr);
            ASSERT_EQ(dlr_add(&in.cc, qe, DLRVALUE_FINAL), 0);
            ASSERT_EQ(dlr_update(&in.cc, qe, smscids.back().c_str()), 0);
            qe_free0(qe);
        }
        serial++;
        clock.advance(c.advance);
        // Set after the records have been added, so that the limit of 0 in the trim case does not
        // affect them before the race begins.
        settings(c.dlrssize);
        std::atomic<bool> done{false};
        // Runs turn after turn while the main thread delivers the receipts, so each record can be
        // claimed from both sides at once.
        std::thread remover([&] {
            while (!done.load()) dlr_checkexpire();
        });
        // Gives 1 when the receipt found its record and 0 when the record was already gone. These
        // results are what the reports are checked against.
        auto receipt = [&](const std::string &smscid) {
            dlrinfo_t *info = dlrinfo_create();
            vbuf_append(&info->keyword, smscid.c_str());
            info->status = QRP_STATUS_DELIVERED;
            return dlr_extract_and_send(&in.cc, "", "4670123456", info, nullptr);
        };
        std::vector<int> matched(kRecords);
        for (int i = 0; i < kRecords; i++) matched[size_t(i)] = receipt(smscids[size_t(i)]);
        done = true;
        // The recorder is read from here on, which has to wait until the other thread can no
        // longer add calls to it.
        remover.join();
        dlr_checkexpire();  // what the last turn set aside

        int n = 0;
        for (int i = 0; i < kRecords; i++) {
            EXPECT_EQ(receipt(smscids[size_t(i)]), 0) << ids[size_t(i)];
            EXPECT_FALSE(exists(ids[size_t(i)].c_str())) << ids[size_t(i)];
            n += matched[size_t(i)];
        }
        std::map<std::string, int> per_id;
        for (const kuvtest::EngineCall *r : reports())
            per_id[qe_option_get(r->qe, QRP_KEY_ORIGID)]++;
        for (auto &[id, count] : per_id) EXPECT_EQ(count, 1) << id;
        // In the expiry case either side produces a report, so there are 600 whoever wins. In the
        // trim case only matched receipts do: if 40 of them win, 560 records go silently and 40
        // reports remain.
        EXPECT_EQ(reports().size(), c.reported ? size_t(kRecords) : size_t(n));
        // The total alone could hide a lost report behind a wrong one, so each matched receipt is
        // also checked against the id it reported.
        for (int i = 0; i < kRecords; i++)
            if (matched[size_t(i)] == 1) {
                EXPECT_EQ(per_id.count(ids[size_t(i)]), 1u);
            }
        EXPECT_EQ(dlr_count(), 0);
    }
}

TEST_F(DlrExpiry, ExportWritesEveryRecordInMemory) {
    settings(1000);
    const char *ids[] = {"701", "702", "703"};
    for (const char *id : ids) add(id, DLRVALUE_FINAL);
    FILE *fp = fopen(dir.file("kuv.xml").c_str(), "w");
    ASSERT_NE(fp, nullptr);
    dlr_export(fp);
    fclose(fp);
    std::string text = dir.read("kuv.xml");
    size_t elements = 0;
    // The search resumes one character after the last hit, so each opening tag is counted once.
    for (size_t at = 0; (at = text.find("<dlr>\n", at)) != std::string::npos; at++) elements++;
    EXPECT_EQ(elements, 3u);
    for (const char *id : ids) {
        dlr_t *d = dlr_extractbyid(id);
        ASSERT_NE(d, nullptr);
        vbuf_t one;
        vbuf_init0(&one);
        // Each record is written once more on its own and must appear in the file in the same
        // form. The order of the records is left open.
        dlr_export_one(&one, d);
        dlr_release(d);
        EXPECT_NE(text.find(std::string(one.ptr, one.len)), std::string::npos) << id;
        vbuf_freeptr(&one);
    }
}

}  // namespace
