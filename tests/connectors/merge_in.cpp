// Merging incoming parts (MERGE_IN) over the real "merge" store: every part gets its own UUID,
// the set is queued as one entry once complete, an incomplete set survives a restart of the
// merge module, and a merged message without a route ends REJECTED 20 with a report per part.
#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "connectors/engine_fixture.h"
#include "connectors/merge.h"
#include "connectors/qeutil.h"
#include "foundation/memory.h"
#include "foundation/recode.h"
#include "foundation/util.h"
#include "foundation/zotthread.h"
#include "messages/udh.h"
#include "stores/ldb.h"
#include "support/mariadb.h"
#include "support/userdb.h"

namespace {

using kuvtest::EngineTest;

class MergeIn : public EngineTest {
   protected:
    connector_t *in = nullptr, *out = nullptr;
    connectorchild_t *cc = nullptr;
    connectorthread_t ct{};
    bool running = false;
    std::unique_ptr<kuvtest::UserDb> users;

    void SetUp() override {
        EngineTest::SetUp();
        in = make("in", CONNECTOR_TYPE_INCOMING);
        in->flags3 |= CONNECTOR_FLAG3_MERGE_IN;
        out = make("out");
        route_to("out");
        cc = child(in);
        ct.cc = cc;
        // The sender is a database account paying the default charge for what it sends.
        users = std::make_unique<kuvtest::UserDb>("mi_");
        if (users->ok()) {
            users->add("alice", ", charge_balance", ", 1");
            kuvtest::UserDb::use(in);
            login(cc, "alice");
            accounts.back()->userid = std::stoi(users->column("userid", "alice"));
            accounts.back()->flags = ACCESSUSER_FLAG_BALANCE;
        }
        start();
    }
    // What the sender has paid since the start, "" without the database.
    std::string paid() {
        if (!users->ok()) return "";
        return users->run("SELECT 1 - charge_balance FROM mi_kuvuser");
    }
    void TearDown() override {
        stop();
        drain(out);
        drain(in);
        zot_free(in->route);
        in->route = nullptr;
        access_connector_free(in);
        users.reset();
        EngineTest::TearDown();
    }

    void start() {
        zotthread_init();
        ASSERT_EQ(merge_in_init(), 0);
        running = true;
    }
    void stop() {
        if (!running) return;
        merge_in_shutdown();
        merge_in_cleanup();
        // The worker has ended; its table entry goes once the thread has returned.
        for (int i = 0; i < 100 && zotthread_table && pbuf_size(zotthread_table) > 0; i++) {
            zotthread_joinzombies();
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        running = false;
    }
    void route_to(const char *name) {
        zot_free(in->route);
        in->route = name ? xstrdup(name) : nullptr;
    }

    static QE *part(int seq, int max, const std::string &text, int code = CHARCODE_GSM7) {
        QE *qe = qe_create();
        qe_option_replace(qe, QRP_KEY_SOURCEADDR, "123");
        qe_option_replace(qe, QRP_KEY_DESTADDR, "4670123456");
        qe_option_replace2(qe, QRP_KEY_MESSAGE, text.data(), static_cast<int>(text.size()));
        qe_option_replaceint(qe, QRP_KEY_CHARCODE, code);
        qe_option_replace(qe, QRP_KEY_CONNECTOR, "in");
        qe->udh = udh_create(0);
        qe->udh->concatref = 42;
        qe->udh->concatmax = max;
        qe->udh->concatseq = seq;
        return qe;
    }

    // Offers the part; the id answered, "" when it was not taken (the part is then freed).
    std::string add(QE *qe) {
        vbuf_t id;
        vbuf_init0(&id);
        std::string got;
        if (merge_in_add(&ct, qe, &id)) {
            got = vbuf_tostring(&id);
        } else {
            qe_free2(qe, 0);
        }
        vbuf_freeptr(&id);
        return got;
    }

    static std::string text(QE *qe) {
        int len = 0;
        const char *p = qe_get_message(qe, &len, nullptr);
        return p ? std::string(p, len) : "";
    }

    // Rows in the merge store (the module must be stopped).
    static int rows() {
        ldb_t *db = ldb_open("merge");
        if (!db) return -1;
        int n = ldb_foreach(
            db, [](const char *, size_t, const char *, size_t, time_t, void *) { return true; },
            nullptr);
        ldb_close(db);
        return n;
    }
};

TEST_F(MergeIn, PartsOutOfOrderGetOwnIdsAndOneMergedEntry) {
    std::set<std::string> ids;
    ids.insert(add(part(3, 3, "three")));
    ids.insert(add(part(1, 3, "one ")));
    EXPECT_EQ(queued(out), 0);
    ids.insert(add(part(2, 3, "two ")));
    EXPECT_EQ(ids.size(), 3u);
    for (const std::string &id : ids) EXPECT_EQ(id.size(), 36u) << id;
    if (users->ok()) {
        EXPECT_EQ(paid(), "0.0003") << "each part pays on receipt";
    }
    ASSERT_EQ(queued(out), 1);
    QE *merged = peek(out);
    EXPECT_EQ(text(merged), "one two three");
    ASSERT_EQ(pbuf_size(merged->merged_parts), 3);
    pbuf_t partids;
    pbuf_init(&partids, 4, 8, PBUF_NOFREE);
    qrp_option_getpbuf(&merged->oh, QRP_KEY_PART_ID, &partids);
    ASSERT_EQ(pbuf_size(&partids), 3);
    for (int i = 0; i < 3; i++) {
        auto *p = static_cast<QE *>(pbuf_getat(merged->merged_parts, i));
        EXPECT_STREQ(static_cast<const char *>(pbuf_getat(&partids, i)), qe_id_s(p));
        EXPECT_EQ(p->udh->concatseq, i + 1);
        EXPECT_TRUE(p->flags & QE_FLAG_MERGED_PART);
    }
    pbuf_destroy(&partids);
    EXPECT_EQ(qe_option_get(merged, QRP_KEY_MESSAGEIDIN), nullptr);
    stop();
    EXPECT_EQ(rows(), 0);
    for (int i = 0; i < 3; i++) qe_free2(static_cast<QE *>(pbuf_getat(merged->merged_parts, i)), 0);
}

TEST_F(MergeIn, MixedCodesMergeToUcs2AndOneEightBitPartJoinsRaw) {
    add(part(1, 2, "ab", CHARCODE_GSM7));
    add(part(2, 2, std::string("\0c", 2), CHARCODE_UCS2));
    ASSERT_EQ(queued(out), 1);
    QE *merged = peek(out);
    EXPECT_EQ(text(merged), std::string("\0a\0b\0c", 6));
    EXPECT_EQ(qe_option_getint(merged, QRP_KEY_CHARCODE, -1), CHARCODE_UCS2);
    for (int i = 0; i < 2; i++) qe_free2(static_cast<QE *>(pbuf_getat(merged->merged_parts, i)), 0);
    drain(out);
    add(part(1, 2, "\x01\x02", CHARCODE_8BIT));
    add(part(2, 2, "ab", CHARCODE_GSM7));
    merged = peek(out);
    ASSERT_NE(merged, nullptr);
    EXPECT_EQ(text(merged),
              "\x01\x02"
              "ab");
    EXPECT_EQ(qe_option_getint(merged, QRP_KEY_CHARCODE, -1), CHARCODE_8BIT);
    for (int i = 0; i < 2; i++) qe_free2(static_cast<QE *>(pbuf_getat(merged->merged_parts, i)), 0);
}

TEST_F(MergeIn, WhatIsNoPartGoesToTheIntake) {
    struct {
        int seq, max;
    } cases[] = {{0, 3}, {4, 3}, {1, 1}};
    for (auto &c : cases) EXPECT_EQ(add(part(c.seq, c.max, "x")), "") << c.seq << "/" << c.max;
    QE *plain = part(1, 2, "x");
    udh_free(plain->udh);
    plain->udh = nullptr;
    EXPECT_EQ(add(plain), "");
    in->flags3 &= ~CONNECTOR_FLAG3_MERGE_IN;
    EXPECT_EQ(add(part(1, 2, "x")), "");
    EXPECT_EQ(queued(out), 0);
}

TEST_F(MergeIn, PartNotStoredGoesToTheIntakeUncharged) {
    stop();  // the store is closed: no row can be written
    QE *qe = part(1, 2, "x");
    vbuf_t id;
    vbuf_init0(&id);
    EXPECT_EQ(merge_in_add(&ct, qe, &id), 0);
    vbuf_freeptr(&id);
    // The intake charges it once; it must not be merged in memory behind the sender's back.
    if (users->ok()) {
        EXPECT_EQ(paid(), "0.0000");
    }
    EXPECT_EQ(qe_option_get(qe, QRP_KEY_MESSAGEIDIN), nullptr);
    EXPECT_EQ(pbuf_size(in->merge_in_entries), 0);
    qe_free2(qe, 0);
}

TEST_F(MergeIn, IncompleteSetSurvivesARestart) {
    add(part(1, 3, "a"));
    add(part(3, 3, "c"));
    stop();
    EXPECT_EQ(rows(), 2);
    EXPECT_EQ(pbuf_size(in->merge_in_entries), 0);
    start();
    EXPECT_EQ(pbuf_size(in->merge_in_entries), 1);
    add(part(2, 3, "b"));
    ASSERT_EQ(queued(out), 1);
    QE *merged = peek(out);
    EXPECT_EQ(text(merged), "abc");
    for (int i = 0; i < 3; i++) qe_free2(static_cast<QE *>(pbuf_getat(merged->merged_parts, i)), 0);
    stop();
    EXPECT_EQ(rows(), 0);
}

TEST_F(MergeIn, SamePartTwiceReplacesTheEarlierAndItsRow) {
    add(part(1, 2, "old"));
    add(part(1, 2, "new"));
    stop();
    EXPECT_EQ(rows(), 1);
    start();
    add(part(2, 2, "+"));
    ASSERT_EQ(queued(out), 1);
    QE *merged = peek(out);
    EXPECT_EQ(text(merged), "new+");
    for (int i = 0; i < 2; i++) qe_free2(static_cast<QE *>(pbuf_getat(merged->merged_parts, i)), 0);
}

TEST_F(MergeIn, ExpiredSetIsRoutedPartByPart) {
    // The worker looks at the sets on the real clock every second: it would find this set
    // expired too and could be routing it while the look below finds nothing left. Only the
    // test's own clock is to decide here; the store stays open.
    merge_in_shutdown();
    time_t now = 0;
    xgettime(&now, nullptr);
    // Parts stored long ago, as after a restart: their wait is over at the next look.
    QE *p1 = part(1, 3, "a"), *p2 = part(2, 3, "b");
    qe_db_getid(p1);
    qe_db_getid(p2);
    merge_add_part(cc, p1, now - 60);
    merge_add_part(cc, p2, now - 60);
    EXPECT_EQ(queued(out), 0);
    merge_connector(in, now);
    EXPECT_EQ(queued(out), 2);
    EXPECT_EQ(pbuf_size(in->merge_in_entries), 0);
}

TEST_F(MergeIn, MergedMessageWithoutRouteIsRejectedWithAReportPerPart) {
    route_to(nullptr);
    std::vector<std::string> ids;
    for (int seq : {1, 2}) {
        QE *qe = part(seq, 2, "x");
        qe_option_replaceint(qe, QRP_KEY_DLR, DLRVALUE_FINAL);
        ids.push_back(add(qe));
    }
    EXPECT_EQ(queued(out), 0);
    EXPECT_TRUE(log.contains("which got rc 20"));
    // Each part's report goes back towards its sender, to the id that part was given.
    int reports = 0;
    for (const std::string &line : log.messages())
        if (line.find("handling incoming dlr") != std::string::npos) reports++;
    EXPECT_EQ(reports, 2);
}

}  // namespace
