// The keyword store on real files, for both back-ends: local entries per address pair in
// stored order, the forwarded state replacing the local entry of the same id, keys without
// the source on CIMD2, the per-key limit, removal, restarts (also after SIGKILL) and
// concurrent callers; for Tokyo Cabinet the rotation of its numbered files with the
// FakeClock, lookups across them, ageing out, and a current file that survives a failed
// memory-mapping attempt unless it is really damaged.
#include "stores/kwstore.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sys/wait.h>

#include <algorithm>
#include <filesystem>
#include <atomic>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "connectors/connector-types.h"
#include "foundation/dynconf3.h"
#include "foundation/lock.h"
#include "foundation/log.h"
#include "foundation/memory.h"
#include "messages/dlr-cancel.h"
#include "messages/keyword.h"
#include "messages/queue.h"
#include "services/kuvd.h"
#include "stores/ldb.h"
#include "stores/tcdb.h"
#include "support/crashchild.h"
#include "support/connfixture.h"
#include "support/engine_standin.h"
#include "foundation/util.h"
#include "support/fakeclock.h"
#include "support/logcapture.h"
#include "support/storedir.h"

namespace {

// Before the files' real modification times, so that only the ages a test sets count.
const time_t T0 = 1700000000;

using Conn = kuvtest::TestConn;

// A message as the engine records it: ids, the addresses as received, the client's id.
QE *message(const std::string &id, const char *source, const char *dest, const char *kw,
            int dlr = -1, const char *connector = nullptr) {
    QE *qe = qe_create();
    qe_option_replace(qe, QRP_KEY_ID, id.c_str());
    if (source) qe_option_replace(qe, QRP_KEY_ORIGSOURCEADDR, source);
    if (dest) qe_option_replace(qe, QRP_KEY_ORIGDESTADDR, dest);
    if (kw) qe_option_replace(qe, QRP_KEY_MESSAGEIDIN, kw);
    if (dlr >= 0) qe_option_replaceint(qe, QRP_KEY_DLR, dlr);
    if (connector) qe_option_replace(qe, QRP_KEY_CONNECTOR, connector);
    return qe;
}

// Records a local entry (queued, cc the receiving instance).
int add_local(connectorchild_t *cc, const std::string &id, const char *source, const char *dest,
              const char *kw, int dlr = -1) {
    QE *qe = message(id, source, dest, kw, dlr);
    int rc = kwstore_add(cc, qe, nullptr, nullptr, nullptr);
    qe_free0(qe);
    return rc;
}

// Records the forwarded state (the service centre accepted the message under kw_out).
int add_forwarded(const char *connector, const std::string &id, const char *source,
                  const char *dest, const char *kw, const char *kw_out) {
    QE *qe = message(id, source, dest, kw, -1, connector);
    int rc = kwstore_add(nullptr, qe, "out-src", "out-dst", kw_out);
    qe_free0(qe);
    return rc;
}

struct Found {
    std::string key, qeid, kw, source_out, dest_out, kw_out;
    int dlr;
    time_t sent_at;
};

std::string s(const char *p) {
    return p ? p : "<null>";
}

std::vector<Found> get(connectorchild_t *cc, const char *source, const char *dest, const char *kw) {
    std::vector<Found> out;
    pbuf_t *got = kwstore_get(cc, source, dest, kw);
    for (int i = 0; i < pbuf_size(got); i++) {
        auto *e = static_cast<kwentry_t *>(pbuf_getat(got, i));
        out.push_back({vbuf_tostring(&e->key), vbuf_tostring(&e->qeid_s), s(e->kw),
                       s(e->source_out), s(e->dest_out), s(e->kw_out), e->dlr, e->sent_at});
    }
    pbuf_free(got);
    return out;
}

// The kw of each entry found, in order.
std::string kws(connectorchild_t *cc, const char *source, const char *dest,
                const char *kw = nullptr) {
    std::string out;
    for (const Found &f : get(cc, source, dest, kw)) {
        if (!out.empty()) out += ",";
        out += f.kw;
        if (f.kw_out != "<null>") out += ">" + f.kw_out;
    }
    return out;
}

class KwStoreBase {
   protected:
    kuvtest::StoreDir dir;
    kuvtest::FakeClock clock{T0};
    Conn smpp{"smpp", PROTOCOL_SMPP}, cimd{"cimd", PROTOCOL_CIMD2};
    kuvtest::ConnectorList conns;
    int backend = BACKEND_TC;

    void setup(int b) {
        backend = b;
        qrp_init_options();
        dynconf3_init();
        conns.install({&smpp, &cimd});
        configure("");
        start();
    }
    void teardown() {
        kwstore_shutdown();
        kwstore_db_setbackend(BACKEND_NONE);
        conns.restore();
        dynconf3_destroy();
    }
    void start() {
        kwstore_db_setbackend(backend);
        ASSERT_EQ(kwstore_init(), 0);
    }
    void restart() {
        kwstore_shutdown();
        start();
    }
    // Reads settings the way a configuration refresh hands them over.
    void configure(const std::string &cfg) {
        dir.write("server.cfg", cfg);
        dynconf3_t *dc = dynconf3_new();
        ASSERT_NE(dc, nullptr);
        kwstore_tc_refresh(dc);
        dynconf3_free(dc);
    }
};

class KwStore : public KwStoreBase, public ::testing::TestWithParam<int> {
   protected:
    void SetUp() override { setup(GetParam()); }
    void TearDown() override { teardown(); }
};

TEST_P(KwStore, LocalEntriesComeBackPerPairInStoredOrder) {
    ASSERT_EQ(add_local(&smpp.cc, "101", "111", "222", "m1", 1), 0);
    clock.advance(3);
    ASSERT_EQ(add_local(&smpp.cc, "102", "111", "222", "m2"), 0);
    ASSERT_EQ(add_local(&smpp.cc, "103", "111", "333", "m1"), 0);

    auto all = get(&smpp.cc, "111", "222", nullptr);
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].key, "111-222");
    EXPECT_EQ(all[0].qeid, "101");
    EXPECT_EQ(all[0].kw, "m1");
    EXPECT_EQ(all[0].dlr, 1);
    EXPECT_EQ(all[0].sent_at, T0);
    EXPECT_EQ(all[0].kw_out, "<null>");
    EXPECT_EQ(all[0].source_out, "<null>");
    EXPECT_EQ(all[1].qeid, "102");
    EXPECT_EQ(all[1].dlr, 0);
    EXPECT_EQ(all[1].sent_at, T0 + 3);

    EXPECT_EQ(kws(&smpp.cc, "111", "222", "m2"), "m2");
    EXPECT_EQ(kws(&smpp.cc, "111", "222", "nope"), "");
    EXPECT_EQ(kws(&smpp.cc, "111", "333"), "m1");
    EXPECT_EQ(kws(&smpp.cc, "222", "111"), "");
    // Lookups without the addresses the key needs find nothing.
    EXPECT_EQ(kwstore_get(&smpp.cc, nullptr, "222", nullptr), nullptr);
    EXPECT_EQ(kwstore_get(&smpp.cc, "111", nullptr, nullptr), nullptr);

    restart();
    EXPECT_EQ(kws(&smpp.cc, "111", "222"), "m1,m2");
    EXPECT_EQ(kws(&smpp.cc, "111", "333"), "m1");
}

TEST_P(KwStore, ForwardedStateReplacesTheLocalEntryOfTheSameId) {
    ASSERT_EQ(add_local(&smpp.cc, "101", "111", "222", "m1", 9), 0);
    ASSERT_EQ(add_local(&smpp.cc, "102", "111", "222", "m2"), 0);
    clock.advance(10);
    EXPECT_EQ(add_forwarded("smpp", "101", "111", "222", "m1", "SMSC-1"), 0);

    auto got = get(&smpp.cc, "111", "222", "m1");
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].qeid, "101");
    EXPECT_EQ(got[0].kw_out, "SMSC-1");
    EXPECT_EQ(got[0].source_out, "out-src");
    EXPECT_EQ(got[0].dest_out, "out-dst");
    EXPECT_EQ(got[0].sent_at, T0 + 10);
    EXPECT_EQ(kws(&smpp.cc, "111", "222"), "m1>SMSC-1,m2");

    // No local entry with that id (the message was queued where no SMSC ids were saved and
    // moved here since): its forwarded state becomes a record of its own.
    EXPECT_EQ(add_forwarded("smpp", "109", "111", "222", "m9", "SMSC-9"), 0);
    EXPECT_EQ(kws(&smpp.cc, "111", "222"), "m1>SMSC-1,m2,m9>SMSC-9");
    got = get(&smpp.cc, "111", "222", "m9");
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].qeid, "109");
    EXPECT_EQ(got[0].dest_out, "out-dst");

    // A message without the client's id: its forwarded state finds its record by the
    // message's own id, and is recorded once.
    ASSERT_EQ(add_local(&smpp.cc, "103", "111", "222", nullptr), 0);
    EXPECT_EQ(add_forwarded("smpp", "103", "111", "222", nullptr, "SMSC-3"), 0);
    EXPECT_EQ(add_forwarded("smpp", "104", "111", "222", nullptr, "SMSC-4"), 0);
    got = get(&smpp.cc, "111", "222", nullptr);
    ASSERT_EQ(got.size(), 5u);
    EXPECT_EQ(got[3].qeid, "103");
    EXPECT_EQ(got[3].kw_out, "SMSC-3");
    EXPECT_EQ(got[4].qeid, "104");
    EXPECT_EQ(got[4].kw_out, "SMSC-4");

    restart();
    EXPECT_EQ(get(&smpp.cc, "111", "222", nullptr).size(), 5u);
    EXPECT_EQ(kws(&smpp.cc, "111", "222", "m9"), "m9>SMSC-9");
}

TEST_P(KwStore, RecordingAMessageAgainKeepsOneRecord) {
    // Queued, sent, failed and queued again, sent again: with and without the client's id.
    for (const char *kw : {static_cast<const char *>(nullptr), "m5"}) {
        SCOPED_TRACE(kw ? kw : "without the client's id");
        const std::string id = kw ? "105" : "106";
        const char *dest = kw ? "555" : "666";
        ASSERT_EQ(add_local(&smpp.cc, id, "111", dest, kw), 0);
        ASSERT_EQ(add_local(&smpp.cc, id, "111", dest, kw), 0);
        EXPECT_EQ(get(&smpp.cc, "111", dest, nullptr).size(), 1u);
        EXPECT_EQ(add_forwarded("smpp", id, "111", dest, kw, "SMSC-1"), 0);
        ASSERT_EQ(add_local(&smpp.cc, id, "111", dest, kw), 0);
        EXPECT_EQ(add_forwarded("smpp", id, "111", dest, kw, "SMSC-2"), 0);
        EXPECT_EQ(add_forwarded("smpp", id, "111", dest, kw, "SMSC-2"), 0);
        auto got = get(&smpp.cc, "111", dest, nullptr);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].qeid, id);
        EXPECT_EQ(got[0].kw_out, "SMSC-2");
    }
    // Sent first without the client's id, then with it: the message's record, found by the
    // message's own id.
    EXPECT_EQ(add_forwarded("smpp", "107", "111", "777", nullptr, "SMSC-7"), 0);
    EXPECT_EQ(add_forwarded("smpp", "107", "111", "777", "m7", "SMSC-8"), 0);
    EXPECT_EQ(kws(&smpp.cc, "111", "777"), "m7>SMSC-8");
    // Another message of the pair has a record of its own.
    ASSERT_EQ(add_local(&smpp.cc, "108", "111", "777", nullptr), 0);
    EXPECT_EQ(get(&smpp.cc, "111", "777", nullptr).size(), 2u);

    restart();
    EXPECT_EQ(get(&smpp.cc, "111", "555", nullptr).size(), 1u);
    EXPECT_EQ(get(&smpp.cc, "111", "666", nullptr).size(), 1u);
    EXPECT_EQ(get(&smpp.cc, "111", "777", nullptr).size(), 2u);
}

TEST_P(KwStore, MissingAddressesAreRefusedWithoutMarkingTheMessage) {
    QE *qe = message("101", "111", nullptr, "m1");
    EXPECT_EQ(kwstore_add(&smpp.cc, qe, nullptr, nullptr, nullptr), -1);
    EXPECT_EQ(qe->flags & QE_FLAG_KWSTORE_FAILED, 0);
    qe_option_replace(qe, QRP_KEY_ORIGDESTADDR, "222");
    EXPECT_EQ(kwstore_add(&smpp.cc, qe, nullptr, nullptr, nullptr), 0);
    qe_free0(qe);

    qe = message("102", nullptr, "222", "m2");
    EXPECT_EQ(kwstore_add(&smpp.cc, qe, nullptr, nullptr, nullptr), -1);
    EXPECT_EQ(qe->flags & QE_FLAG_KWSTORE_FAILED, 0);
    qe_free0(qe);
    EXPECT_EQ(kws(&smpp.cc, "111", "222"), "m1");
}

TEST_P(KwStore, Cimd2KeysCarryTheDestinationOnly) {
    // Received on CIMD2: no source needed, the key is the destination alone.
    ASSERT_EQ(add_local(&cimd.cc, "201", nullptr, "4670", "c1"), 0);
    ASSERT_EQ(add_local(&cimd.cc, "202", "999", "4670", "c2"), 0);
    auto got = get(&cimd.cc, nullptr, "4670", "c1");
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].key, "4670");
    // A cancel naming destination (and time stamp) finds both, whatever source it names.
    EXPECT_EQ(kws(&cimd.cc, "555", "4670"), "c1,c2");
    // Other protocols need the source and build another key.
    EXPECT_EQ(kwstore_get(&smpp.cc, nullptr, "4670", nullptr), nullptr);
    EXPECT_EQ(kws(&smpp.cc, "999", "4670"), "");

    // The forwarded update follows the receiving connector named in the message.
    EXPECT_EQ(add_forwarded("cimd", "202", "999", "4670", "c2", "S2"), 0);
    EXPECT_EQ(kws(&cimd.cc, nullptr, "4670"), "c1,c2>S2");
    // A receiving connector that is not found means the source is used.
    ASSERT_EQ(add_local(&smpp.cc, "203", "999", "4670", "c3"), 0);
    EXPECT_EQ(add_forwarded("gone", "203", "999", "4670", "c3", "S3"), 0);
    EXPECT_EQ(kws(&smpp.cc, "999", "4670"), "c3>S3");
}

TEST_P(KwStore, PerKeyLimitAppliesToTheHashFilesOnly) {
    configure("KWSTORE_MAXENTRIES=2\n");
    EXPECT_EQ(kwstore_get_maxentries(), 2);
    kuvtest::LogCapture log;
    xloglevel = XLOG_DEBUG;
    ASSERT_EQ(add_local(&smpp.cc, "101", "111", "222", "m1"), 0);
    ASSERT_EQ(add_local(&smpp.cc, "102", "111", "222", "m2"), 0);
    QE *third = message("103", "111", "222", "m3", -1, "smpp");
    int rc = kwstore_add(&smpp.cc, third, nullptr, nullptr, nullptr);
    if (GetParam() == BACKEND_TC) {
        EXPECT_EQ(rc, -1);
        EXPECT_TRUE(log.contains(
            "kwstore_add_record: already 2 records for key 111-222, new entry ignored\n"));
        EXPECT_NE(third->flags & QE_FLAG_KWSTORE_FAILED, 0);
        // The marked message is refused at once later, forwarded state included.
        EXPECT_EQ(kwstore_add(nullptr, third, "a", "b", "S3"), -1);
        EXPECT_EQ(kws(&smpp.cc, "111", "222"), "m1,m2");
        // Another pair is not limited by this one.
        EXPECT_EQ(add_local(&smpp.cc, "104", "111", "333", "m4"), 0);
    } else {
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(kws(&smpp.cc, "111", "222"), "m1,m2,m3");
    }
    qe_free0(third);
}

// A final report does not take the entry away: a later enquiry still finds the message.
TEST_P(KwStore, RemovalKeepsEntriesForLaterEnquiries) {
    ASSERT_EQ(add_local(&smpp.cc, "101", "111", "222", "m1"), 0);
    ASSERT_EQ(add_forwarded("smpp", "101", "111", "222", "m1", "S1"), 0);
    {
        kuvtest::LogCapture log;
        xloglevel = XLOG_DEBUG2;                         // restored with the capture
        kwstore_remove(&smpp.c, "111", "222", nullptr);  // no id: not even looked at
        kwstore_remove(&smpp.c, nullptr, "222", "m1");   // source needed and absent
        EXPECT_FALSE(log.contains("kwstore_remove: enter"));
        kwstore_remove(&smpp.c, "111", "222", "m1");
        EXPECT_TRUE(log.contains("kwstore_remove: enter source `111' dest `222' messageid `m1'"));
    }
    EXPECT_EQ(kws(&smpp.cc, "111", "222"), "m1>S1");
    restart();
    EXPECT_EQ(kws(&smpp.cc, "111", "222"), "m1>S1");
}

TEST_P(KwStore, QueryDeletesQueuedMessagesAndHandsOverForwardedOnes) {
    ASSERT_EQ(add_local(&smpp.cc, "101", "111", "222", "m1"), 0);
    ASSERT_EQ(add_local(&smpp.cc, "102", "111", "222", "m2"), 0);
    ASSERT_EQ(add_local(&smpp.cc, "103", "111", "222", "m3"), 0);
    clock.advance(7);
    ASSERT_EQ(add_forwarded("smpp", "103", "111", "222", "m3", "S3"), 0);

    kuvtest::EngineRecorder rec;
    pbuf_t *fwd = nullptr;
    pbuf_t *ids = kwstore_query(&smpp.cc, "111", "222", nullptr, &fwd, 1);
    ASSERT_EQ(pbuf_size(ids), 2);
    EXPECT_STREQ(static_cast<char *>(pbuf_getat(ids, 0)), "m1");
    EXPECT_STREQ(static_cast<char *>(pbuf_getat(ids, 1)), "m2");
    ASSERT_EQ(pbuf_size(fwd), 1);
    auto *info = static_cast<dlr_messageinfo_t *>(pbuf_getat(fwd, 0));
    EXPECT_STREQ(info->id, "m3");
    EXPECT_STREQ(info->keyword, "S3");
    EXPECT_STREQ(info->qeid_s, "103");
    EXPECT_EQ(info->sent_at, T0 + 7);
    // Each is deleted by id wherever it is queued.
    auto deleted = rec.of("connector_queue_extractid_anywhere");
    ASSERT_EQ(deleted.size(), 2u);
    EXPECT_EQ(deleted[0]->target, "101");
    EXPECT_EQ(deleted[1]->target, "102");
    pbuf_free(ids);
    pbuf_free(fwd);

    // By id, without deleting; with no array for forwarded entries they are listed here.
    ids = kwstore_query(&smpp.cc, "111", "222", "m3", nullptr, 0);
    ASSERT_EQ(pbuf_size(ids), 1);
    EXPECT_STREQ(static_cast<char *>(pbuf_getat(ids, 0)), "m3");
    pbuf_free(ids);
    EXPECT_EQ(rec.of("connector_queue_extractid_anywhere").size(), 2u);

    fwd = nullptr;
    EXPECT_EQ(kwstore_query(&smpp.cc, "111", "999", nullptr, &fwd, 1), nullptr);
    EXPECT_EQ(fwd, nullptr);
    EXPECT_EQ(kwstore_query(&smpp.cc, nullptr, "222", nullptr, &fwd, 1), nullptr);
}

TEST_P(KwStore, ConcurrentCallersOnOnePairLoseNothing) {
    const int threads = 6, per = 40;
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; t++) {
        workers.emplace_back([t, this] {
            for (int i = 0; i < per; i++) {
                std::string kw = "t" + std::to_string(t) + "-" + std::to_string(i);
                std::string id = std::to_string(1000 * (t + 1) + i);
                EXPECT_EQ(add_local(&smpp.cc, id, "111", "222", kw.c_str()), 0);
                if (i % 2 == 0) {
                    EXPECT_EQ(
                        add_forwarded("smpp", id, "111", "222", kw.c_str(), ("S" + kw).c_str()), 0);
                }
                EXPECT_EQ(get(&smpp.cc, "111", "222", kw.c_str()).size(), 1u);
            }
        });
    }
    for (auto &w : workers) w.join();
    auto all = get(&smpp.cc, "111", "222", nullptr);
    ASSERT_EQ(all.size(), size_t(threads * per));
    int forwarded = 0;
    for (const Found &f : all) forwarded += f.kw_out != "<null>";
    EXPECT_EQ(forwarded, threads * per / 2);
}

// Kills a child that records entries (each one acknowledged after its local add and its
// forwarded update returned) and checks that the reopened store holds every acknowledged one.
TEST_P(KwStore, EntriesSurviveAKill) {
    kwstore_shutdown();
    int b = GetParam();
    auto r = kuvtest::run_and_kill(
        [&](int fd) {
            kwstore_db_setbackend(b);
            if (kwstore_init() != 0) _exit(2);
            for (int i = 0;; i++) {
                std::string id = std::to_string(5000 + i), kw = "k" + std::to_string(i);
                std::string dest = "46" + std::to_string(i % 7);
                if (add_local(&smpp.cc, id, "111", dest.c_str(), kw.c_str()) != 0) _exit(3);
                if (add_forwarded("smpp", id, "111", dest.c_str(), kw.c_str(),
                                  ("S" + kw).c_str()) != 0)
                    _exit(4);
                kuvtest::crash_ack(fd, std::to_string(i));
            }
        },
        60, 500);
    ASSERT_TRUE(r.killed);
    ASSERT_GE(r.acked.size(), 60u);
    start();
    for (const std::string &a : r.acked) {
        int i = std::stoi(a);
        std::string kw = "k" + std::to_string(i), dest = "46" + std::to_string(i % 7);
        auto got = get(&smpp.cc, "111", dest.c_str(), kw.c_str());
        ASSERT_EQ(got.size(), 1u) << kw;
        EXPECT_EQ(got[0].qeid, std::to_string(5000 + i));
        EXPECT_EQ(got[0].kw_out, "S" + kw);
    }
}

INSTANTIATE_TEST_SUITE_P(Backends, KwStore, ::testing::Values(BACKEND_TC, BACKEND_LEVELDB),
                         [](const auto &info) {
                             return std::string(info.param == BACKEND_TC ? "TokyoCabinet"
                                                                         : "LevelDB");
                         });

// Ageing under LevelDB: KWSTORE_EXPIRES and KWSTORE_MAXENTRIES keep the store bounded, as
// the rotation of the hash files does, and lookups find only what is left.
class KwStoreAgeing : public KwStoreBase, public ::testing::Test {
   protected:
    void SetUp() override { setup(BACKEND_LEVELDB); }
    void TearDown() override { teardown(); }
    // n entries over 100 pairs, one second apart per hundred; each message has an id of its
    // own (the tag's letter numbers the fill).
    void fill(int n, const std::string &tag) {
        for (int i = 0; i < n; i++) {
            std::string kw = tag + std::to_string(i);
            std::string id = std::to_string((tag[0] - 'a' + 1) * 100000 + i);
            std::string dest = std::to_string(2000 + i % 100);
            ASSERT_EQ(add_local(&smpp.cc, id, "111", dest.c_str(), kw.c_str()), 0);
            if (i % 100 == 99) clock.advance(1);
        }
    }
};

TEST_F(KwStoreAgeing, OldEntriesLeaveAndMaxentriesKeepsTheNewest) {
    configure("KWSTORE_EXPIRES=3600\n");
    fill(10000, "a");
    EXPECT_EQ(kwstore_leveldb_count(), 10000);
    kwstore_db_expire();  // nothing is old yet
    EXPECT_EQ(kwstore_leveldb_count(), 10000);
    EXPECT_EQ(get(&smpp.cc, "111", "2000", nullptr).size(), 100u);
    clock.advance(3601);
    kwstore_db_expire();
    EXPECT_EQ(kwstore_leveldb_count(), 0);
    for (int d = 2000; d < 2100; d++)
        EXPECT_EQ(kws(&smpp.cc, "111", std::to_string(d).c_str()), "") << d;

    configure("KWSTORE_MAXENTRIES=100\n");
    fill(1000, "b");
    kwstore_db_expire();
    EXPECT_EQ(kwstore_leveldb_count(), 100);
    // The newest hundred: one per pair, the last written.
    EXPECT_EQ(kws(&smpp.cc, "111", "2000"), "b900");
    EXPECT_EQ(kws(&smpp.cc, "111", "2099"), "b999");
    restart();
    EXPECT_EQ(kwstore_leveldb_count(), 100);
    fill(1, "c");
    kwstore_db_expire();
    EXPECT_EQ(kwstore_leveldb_count(), 100);
    EXPECT_EQ(kws(&smpp.cc, "111", "2000"), "c0");
}

// The Tokyo Cabinet files: rotation, lookups across them and the opening of the current one.
class KwStoreFiles : public KwStoreBase, public ::testing::Test {
   protected:
    void SetUp() override { setup(BACKEND_TC); }
    void TearDown() override { teardown(); }

    bool exists(int n, const char *suffix = "") {
        return dir.exists("kwstore-" + std::to_string(n) + ".hdb" + suffix);
    }
    std::string path(int n) { return dir.spooldir() + "/kwstore-" + std::to_string(n) + ".hdb"; }
    void set_mtime(int n, time_t t) {
        struct timespec times[2] = {{t, 0}, {t, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, path(n).c_str(), times, 0), 0);
    }
    time_t mtime(int n) {
        struct stat st;
        return stat(path(n).c_str(), &st) == 0 ? st.st_mtime : 0;
    }
    // One message into the current file, then a forwarded update of another message that
    // runs the rotation check 5 seconds after the last one.
    void round(const std::string &kw) {
        ASSERT_EQ(add_local(&smpp.cc, "1" + kw, "111", "222", kw.c_str()), 0);
        clock.advance(5);
        kwstore_check_rotate(xgetsecs2("round"));  // as every forwarded update does
    }
};

TEST_F(KwStoreFiles, RotationKeepsTheCountAndLookupsSpanTheFiles) {
    configure("KWSTORE_ROTATE_SIZE=1k\n");  // every check rotates
    EXPECT_EQ(kwstore_get_rotate_size(), 1024);
    EXPECT_EQ(kwstore_get_rotate_count(), 5);
    for (int r = 1; r <= 4; r++) round("m" + std::to_string(r));
    for (int n = 1; n <= 5; n++) EXPECT_TRUE(exists(n)) << n;
    EXPECT_FALSE(exists(6));
    // Newest first: file 2 holds m4, file 5 holds m1.
    EXPECT_EQ(kws(&smpp.cc, "111", "222"), "m4,m3,m2,m1");

    // Files 1 to 5 present, count 5: file 5 goes, the others move up, a new file 1 opens.
    round("m5");
    for (int n = 1; n <= 5; n++) EXPECT_TRUE(exists(n)) << n;
    EXPECT_FALSE(exists(6));
    EXPECT_EQ(kws(&smpp.cc, "111", "222"), "m5,m4,m3,m2");
    // A lookup by id stops at the newest file that has it.
    EXPECT_EQ(kws(&smpp.cc, "111", "222", "m3"), "m3");
    EXPECT_EQ(kws(&smpp.cc, "111", "222", "m1"), "");

    // An id recorded again in the current file is found there only.
    ASSERT_EQ(add_local(&smpp.cc, "777", "111", "222", "m3"), 0);
    auto got = get(&smpp.cc, "111", "222", "m3");
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].qeid, "777");
    EXPECT_EQ(kws(&smpp.cc, "111", "222"), "m3,m5,m4,m3,m2");

    // The rotated files stay across a restart.
    restart();
    EXPECT_EQ(kws(&smpp.cc, "111", "222"), "m3,m5,m4,m3,m2");
}

TEST_F(KwStoreFiles, ForwardedUpdateReachesTheNewestOlderFileThatHoldsTheEntry) {
    configure("KWSTORE_ROTATE_SIZE=1k:10\n");
    round("m1");  // m1 now in file 2
    ASSERT_TRUE(exists(2));
    kuvtest::LogCapture log;
    xloglevel = XLOG_INFO;
    EXPECT_EQ(add_forwarded("smpp", "1m1", "111", "222", "m1", "S1"), 0);
    auto msgs = log.messages();
    auto first = std::find(msgs.begin(), msgs.end(),
                           std::string("kwstore_process_all: no update in first, continuing\n"));
    auto second =
        std::find(msgs.begin(), msgs.end(), std::string("kwstore_process_all: update in 2 ok\n"));
    ASSERT_NE(first, msgs.end());
    ASSERT_NE(second, msgs.end());
    EXPECT_LT(first, second);
    EXPECT_EQ(kws(&smpp.cc, "111", "222"), "m1>S1");
}

TEST_F(KwStoreFiles, SizeIsCheckedAtMostOncePerFiveSeconds) {
    kuvtest::LogCapture log;
    xloglevel = XLOG_DEBUG2;
    auto checks = [&] {
        int n = 0;
        for (const auto &m : log.messages()) n += m == "kwstore_check_rotate: enter\n";
        return n;
    };
    EXPECT_EQ(add_forwarded("smpp", "1", "1", "2", "a", "S"), 0);
    clock.advance(4);
    EXPECT_EQ(add_forwarded("smpp", "1", "1", "2", "a", "S"), 0);
    EXPECT_EQ(checks(), 1);
    clock.advance(1);
    EXPECT_EQ(add_forwarded("smpp", "1", "1", "2", "a", "S"), 0);
    EXPECT_EQ(checks(), 2);
    EXPECT_FALSE(exists(2));  // 500 MiB by default: no rotation
}

TEST_F(KwStoreFiles, AgedFilesAreDeletedInsteadOfMovedAndLookupsDoNotMakeThemYounger) {
    configure("KWSTORE_ROTATE_SIZE=1k:10\nKWSTORE_EXPIRES=1000\n");
    EXPECT_EQ(kwstore_get_expires(), 1000);
    round("m1");
    round("m2");
    round("m3");  // files 2 (m3), 3 (m2), 4 (m1)
    dir.write("spool/kwstore-3.hdb.idx.sourcedest.lex", "idx3");
    dir.write("spool/kwstore-4.hdb.idx.sourcedest.lex", "idx4");
    time_t now = T0 + 15;
    set_mtime(2, now - 100);
    set_mtime(3, now - 999);
    set_mtime(4, now - 1001);
    // A lookup opens every file but leaves their age alone (an update that finds nothing
    // walks them the same way, then records the message in the current file).
    EXPECT_EQ(kws(&smpp.cc, "111", "222", "none"), "");
    EXPECT_EQ(kws(&smpp.cc, "111", "222"), "m3,m2,m1");
    EXPECT_EQ(mtime(4), now - 1001);

    clock.advance(1);  // now + 6 at the next check: file 3 is past its age too
    round("m4");
    EXPECT_TRUE(exists(2));
    EXPECT_TRUE(exists(3));
    EXPECT_FALSE(exists(4));
    EXPECT_FALSE(exists(5));
    EXPECT_FALSE(exists(4, ".idx.sourcedest.lex"));
    EXPECT_FALSE(exists(5, ".idx.sourcedest.lex"));
    EXPECT_EQ(kws(&smpp.cc, "111", "222"), "m4,m3");
    EXPECT_FALSE(exists(3, ".idx.sourcedest.lex"));
}

// The index and an unfinished change's log left by a killed process (for an older file, which
// nothing has reopened since) move with their file, and go with it when it ages out.
TEST_F(KwStoreFiles, CompanionFilesMoveWithTheirStoreFile) {
    configure("KWSTORE_ROTATE_SIZE=1k:3\n");
    dir.write("spool/kwstore-1.hdb.idx.sourcedest.lex", "idx1");
    round("m1");
    dir.write("spool/kwstore-2.hdb.wal", "wal2");
    round("m2");
    EXPECT_EQ(dir.read("spool/kwstore-3.hdb.idx.sourcedest.lex"), "idx1");
    EXPECT_EQ(dir.read("spool/kwstore-3.hdb.wal"), "wal2");
    for (const char *c : {".idx.sourcedest.lex", ".wal"}) {
        EXPECT_FALSE(exists(1, c)) << c;
        EXPECT_FALSE(exists(2, c)) << c;
    }
    round("m3");  // file 3 is the last one kept: it goes, with both companions
    EXPECT_TRUE(exists(3));
    for (const char *c : {".idx.sourcedest.lex", ".wal"}) EXPECT_FALSE(exists(3, c)) << c;
}

TEST_F(KwStoreFiles, RotateSizeSettings) {
    struct Case {
        const char *cfg;
        int64_t size;
        int count;
    } cases[] = {
        {"", 524288000, 5},
        {"KWSTORE_ROTATE_SIZE=500M:5\n", 524288000, 5},
        {"KWSTORE_ROTATE_SIZE=2k\n", 2048, 5},
        {"KWSTORE_ROTATE_SIZE=3g:2\n", 3221225472LL, 2},
        {"KWSTORE_ROTATE_SIZE=100:0\n", 100, 1},
        {"KWSTORE_ROTATE_SIZE=10gb\n", 536870912, 5},
        {"KWSTORE_ROTATE_SIZE=x\n", 536870912, 5},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.cfg);
        kuvtest::LogCapture log;
        xloglevel = XLOG_DEBUG;
        configure(c.cfg);
        EXPECT_EQ(kwstore_get_rotate_size(), c.size);
        EXPECT_EQ(kwstore_get_rotate_count(), c.count);
        char line[100];
        snprintf(line, sizeof line, "kwstore_tc_refresh: rotatesize %lld, count %d\n",
                 (long long)c.size, c.count);
        EXPECT_TRUE(log.contains(line));
    }
}

// The mapping of a healthy current file fails for the larger sizes (the child's address space
// is capped while it opens the store): every try that fails must leave the file in place, and the
// one that succeeds finds every entry.
TEST_F(KwStoreFiles, HealthyFileSurvivesAFailedMappingAttempt) {
    for (int i = 0; i < 20; i++)
        ASSERT_EQ(add_local(&smpp.cc, std::to_string(100 + i), "111", "222",
                            ("m" + std::to_string(i)).c_str()),
                  0);
    kwstore_shutdown();
    kuvtest::LogCapture log;
    xloglevel = XLOG_DEBUG2;
    auto r = kuvtest::run_and_kill(
        [&](int fd) {
            long pages = 0;
            std::ifstream("/proc/self/statm") >> pages;
            rlim_t vm = rlim_t(pages) * sysconf(_SC_PAGESIZE);
            // Room for a mapping of 500 MiB and about 50 MiB besides while the store opens;
            // the soft limit alone is lowered and put back right afterwards.
            struct rlimit old, rl;
            if (getrlimit(RLIMIT_AS, &old) != 0) _exit(2);
            rl = old;
            rl.rlim_cur = vm + 550ull * 1048576;
            if (setrlimit(RLIMIT_AS, &rl) != 0) _exit(2);
            int rc = kwstore_init();
            setrlimit(RLIMIT_AS, &old);
            if (rc != 0) _exit(3);
            kuvtest::crash_ack(fd, std::to_string(get(&smpp.cc, "111", "222", nullptr).size()));
            kuvtest::crash_ack(
                fd,
                log.contains("kwstore_init_table: could not init kwstore with xmsiz 1048576000\n")
                    ? "failed-first"
                    : "opened-first");
            kwstore_shutdown();
        },
        100);
    EXPECT_FALSE(r.killed);
    ASSERT_EQ(r.acked.size(), 2u);
    EXPECT_EQ(r.acked[0], "20");
    EXPECT_EQ(r.acked[1], "failed-first");
    EXPECT_FALSE(dir.exists("kwstore-1.hdb.broken"));
    start();
    EXPECT_EQ(get(&smpp.cc, "111", "222", nullptr).size(), 20u);
}

// A child dies inside the one write that moves a grown record: its file size is capped at the
// current file's size, so the library's growing of the file for the moved copy ends it with
// SIGXFSZ after the old place is already marked free. The next start must find the pair's
// entries as they were, and the store must take new ones.
TEST_F(KwStoreFiles, AKillInsideAMovingWriteLosesNothingStoredBefore) {
    ASSERT_EQ(add_local(&smpp.cc, "101", "111", "222", "m1"), 0);
    ASSERT_EQ(add_forwarded("smpp", "101", "111", "222", "m1", "S1"), 0);
    ASSERT_EQ(add_local(&smpp.cc, "102", "111", "222", "m2"), 0);
    kwstore_shutdown();
    pid_t pid = fork();
    if (pid == 0) {
        if (kwstore_init() != 0) _exit(2);
        struct stat st;
        if (stat(path(1).c_str(), &st) != 0) _exit(3);
        struct rlimit rl;
        if (getrlimit(RLIMIT_FSIZE, &rl) != 0) _exit(4);
        rl.rlim_cur = rlim_t(st.st_size);
        if (setrlimit(RLIMIT_FSIZE, &rl) != 0) _exit(4);
        add_forwarded("smpp", "102", "111", "222", "m2", "S2");
        _exit(0);
    }
    ASSERT_GT(pid, 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "child ended with status " << WEXITSTATUS(status);
    EXPECT_EQ(WTERMSIG(status), SIGXFSZ);
    start();
    EXPECT_EQ(kws(&smpp.cc, "111", "222"), "m1>S1,m2");
    EXPECT_FALSE(dir.exists("kwstore-1.hdb.wal"));
    EXPECT_FALSE(dir.exists("kwstore-1.hdb.broken"));
    ASSERT_EQ(add_forwarded("smpp", "102", "111", "222", "m2", "S2"), 0);
    ASSERT_EQ(add_local(&smpp.cc, "103", "111", "222", "m3"), 0);
    EXPECT_EQ(kws(&smpp.cc, "111", "222"), "m1>S1,m2>S2,m3");
    restart();
    EXPECT_EQ(kws(&smpp.cc, "111", "222"), "m1>S1,m2>S2,m3");
}

TEST_F(KwStoreFiles, DamagedCurrentFileIsMovedAsideAndANewOneOpens) {
    ASSERT_EQ(add_local(&smpp.cc, "101", "111", "222", "m1"), 0);
    kwstore_shutdown();
    std::string garbage(4096, 'x');
    dir.write("spool/kwstore-1.hdb", garbage);
    start();
    EXPECT_TRUE(dir.exists("kwstore-1.hdb.broken"));
    EXPECT_EQ(dir.read("spool/kwstore-1.hdb.broken"), garbage);
    EXPECT_EQ(kwstore_get(&smpp.cc, "111", "222", nullptr), nullptr);
    EXPECT_EQ(add_local(&smpp.cc, "102", "111", "222", "m2"), 0);
    EXPECT_EQ(kws(&smpp.cc, "111", "222"), "m2");
}

// A current file that cannot be opened at all (here a folder in its place, which is not a
// damaged file and so stays where it is) ends the process with status 1.
TEST_F(KwStoreFiles, CurrentFileThatNeverOpensEndsTheProcess) {
    kwstore_shutdown();
    std::filesystem::remove(path(1));
    ASSERT_TRUE(std::filesystem::create_directory(path(1)));
    pid_t pid = fork();
    if (pid == 0) {
        kwstore_init();
        _exit(0);
    }
    ASSERT_GT(pid, 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_TRUE(std::filesystem::is_directory(path(1)));
    EXPECT_FALSE(dir.exists("kwstore-1.hdb.broken"));
    std::filesystem::remove(path(1));
    start();
}

// Rotations while connector threads add, update and look up: every message is found in its
// forwarded state in whichever file it ended up in.
TEST_F(KwStoreFiles, RotationWhileThreadsAddUpdateAndLookUp) {
    configure("KWSTORE_ROTATE_SIZE=1k:50\n");
    const int threads = 4, per = 60;
    std::atomic<int> done{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; t++) {
        workers.emplace_back([t, &done, this] {
            std::string dest = "d" + std::to_string(t);
            for (int i = 0; i < per; i++) {
                std::string kw = std::to_string(i), id = std::to_string(1000 * t + i);
                EXPECT_EQ(add_local(&smpp.cc, id, "111", dest.c_str(), kw.c_str()), 0);
                EXPECT_EQ(
                    add_forwarded("smpp", id, "111", dest.c_str(), kw.c_str(), ("S" + kw).c_str()),
                    0);
                auto got = get(&smpp.cc, "111", dest.c_str(), kw.c_str());
                EXPECT_EQ(got.size(), 1u);
                if (!got.empty()) {
                    EXPECT_EQ(got[0].kw_out, "S" + kw);
                }
            }
            done++;
        });
    }
    int advanced = 0;
    while (done < threads) {
        if (advanced < 8) {
            clock.advance(5);
            advanced++;
        }
        usleep(2000);
    }
    for (auto &w : workers) w.join();
    for (int t = 0; t < threads; t++) {
        std::string dest = "d" + std::to_string(t);
        EXPECT_EQ(get(&smpp.cc, "111", dest.c_str(), nullptr).size(), size_t(per));
    }
}

}  // namespace

namespace {

// A connector thread that still updates an entry after the store was shut down: the rotation
// check must not move the files or open a new current file behind the shutdown's back.
TEST_F(KwStoreFiles, LateUpdateAfterShutdownNeitherRotatesNorReopens) {
    configure("KWSTORE_ROTATE_SIZE=1k\n");
    ASSERT_EQ(add_local(&smpp.cc, "101", "111", "222", "m1"), 0);
    kwstore_shutdown();
    clock.advance(5);
    // Lost, and said so: the store is closed.
    EXPECT_EQ(add_forwarded("smpp", "101", "111", "222", "m1", "S1"), -1);
    EXPECT_FALSE(exists(2));
    EXPECT_EQ(kwstore_get(&smpp.cc, "111", "222", nullptr), nullptr);
    EXPECT_EQ(add_local(&smpp.cc, "102", "111", "222", "m2"), -1);
    start();
    EXPECT_EQ(kws(&smpp.cc, "111", "222"), "m1");
}

}  // namespace

namespace {

// The common step on one store file or database, driven directly: what each command reads,
// returns and writes back, including the removal command that no operation issues yet.
class KwStoreRecord : public KwStoreBase, public ::testing::TestWithParam<int> {
   protected:
    TCHDB *hdb = nullptr;
    ldb_t *ldb = nullptr;
    void *db = nullptr;
    vbuf_t key;

    void SetUp() override {
        setup(GetParam());
        vbuf_init0(&key);
        vbuf_append(&key, "111-222");
        if (GetParam() == BACKEND_TC) {
            ASSERT_EQ(tc_init("kwrecord", &hdb, -1), 0);
            db = hdb;
        } else {
            ldb = ldb_open("kwrecord");
            ASSERT_NE(ldb, nullptr);
            db = ldb;
        }
    }
    void TearDown() override {
        tc_close(hdb);
        ldb_close(ldb);
        vbuf_freeptr(&key);
        teardown();
    }
    void store(std::initializer_list<const char *> kws) {
        vbuf_t value;
        vbuf_init0(&value);
        int n = 0;
        for (const char *kw : kws) {
            kwentry_t *e = kwentry_create2("111-222", std::to_string(++n).c_str(), nullptr, nullptr,
                                           kw, nullptr);
            kwstore_pack_entry(&value, e);
            kwentry_free(e);
        }
        ASSERT_EQ(kwstore_db_update_record(db, &key, &value), 0);
        vbuf_freeptr(&value);
    }
    // The stored entries as "kw/qeid", in order; "-" when the key holds nothing.
    std::string stored() {
        pbuf_t *entries = kwstore_db_get_entries(db, &key);
        if (!entries) return "-";
        std::string out;
        for (int i = 0; i < pbuf_size(entries); i++) {
            auto *e = static_cast<kwentry_t *>(pbuf_getat(entries, i));
            if (!out.empty()) out += ",";
            out += s(e->kw) + "/" + vbuf_tostring(&e->qeid_s);
            if (e->kw_out) out += ">" + std::string(e->kw_out);
        }
        pbuf_free(entries);
        return out;
    }
    int process(int cmd, const char *kw, kwentry_t *in = nullptr, pbuf_t **found = nullptr) {
        return kwstore_process_record(db, cmd, &key, kw, in, found);
    }
};

TEST_P(KwStoreRecord, EachCommandReadsReturnsAndWritesWhatItShould) {
    store({"m1", "m2", "m3", "m2"});
    ASSERT_EQ(stored(), "m1/1,m2/2,m3/3,m2/4");

    pbuf_t *found = nullptr;
    EXPECT_EQ(process(PROCESS_GET, "m2", nullptr, &found), 1);
    ASSERT_EQ(pbuf_size(found), 2);
    auto *e = static_cast<kwentry_t *>(pbuf_getat(found, 1));
    EXPECT_STREQ(vbuf_tostring(&e->key), "111-222");
    EXPECT_STREQ(vbuf_tostring(&e->qeid_s), "4");
    EXPECT_EQ(e->expire_at, T0 + KWSTORE_ENTRY_LIFETIME);
    pbuf_free(found);
    found = nullptr;
    EXPECT_EQ(process(PROCESS_GET, nullptr, nullptr, &found), 0);
    EXPECT_EQ(pbuf_size(found), 4);
    pbuf_free(found);
    found = nullptr;
    EXPECT_EQ(process(PROCESS_GET, "zz", nullptr, &found), 0);
    EXPECT_EQ(found, nullptr);

    // The new entry takes the place of the match by the client's id or, without one, by the
    // message's own id; nothing matches a message the store does not hold.
    kwentry_t *unknown = kwentry_create2("111-222", "9", "so", "do", nullptr, "S9");
    EXPECT_EQ(process(PROCESS_UPDATE, nullptr, unknown), 0);
    EXPECT_EQ(stored(), "m1/1,m2/2,m3/3,m2/4");
    kwentry_free(unknown);
    kwentry_t *fwd = kwentry_create2("111-222", "3", "so", "do", "m3", "S3");
    EXPECT_EQ(process(PROCESS_UPDATE, nullptr, fwd), 1);
    EXPECT_EQ(stored(), "m1/1,m2/2,m3/3>S3,m2/4");
    EXPECT_EQ(process(PROCESS_UPDATE, "m3", fwd), 1);
    EXPECT_EQ(stored(), "m1/1,m2/2,m3/3>S3,m2/4");
    kwentry_free(fwd);

    // Removal by id leaves every match out and writes the rest back; an unknown id writes
    // nothing; without an id the key goes.
    EXPECT_EQ(process(PROCESS_REMOVE, "m2"), 1);
    EXPECT_EQ(stored(), "m1/1,m3/3>S3");
    EXPECT_EQ(process(PROCESS_REMOVE, "zz"), 0);
    EXPECT_EQ(stored(), "m1/1,m3/3>S3");
    EXPECT_EQ(process(PROCESS_REMOVE, nullptr), 0);
    EXPECT_EQ(stored(), "-");

    // A key that holds nothing: every command returns 0 and writes nothing.
    kuvtest::LogCapture log;
    xloglevel = XLOG_DEBUG;
    for (int cmd : {PROCESS_GET, PROCESS_UPDATE, PROCESS_REMOVE}) {
        found = nullptr;
        EXPECT_EQ(process(cmd, "m1", nullptr, &found), 0);
        EXPECT_EQ(found, nullptr);
    }
    EXPECT_TRUE(log.contains("kwstore_process_record: get failed, cmd=2 key `111-222'\n"));
    EXPECT_FALSE(log.contains("will put"));
    EXPECT_EQ(stored(), "-");
}

INSTANTIATE_TEST_SUITE_P(Backends, KwStoreRecord, ::testing::Values(BACKEND_TC, BACKEND_LEVELDB),
                         [](const auto &info) {
                             return std::string(info.param == BACKEND_TC ? "TokyoCabinet"
                                                                         : "LevelDB");
                         });

}  // namespace
