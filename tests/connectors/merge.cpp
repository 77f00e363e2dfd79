// Reassembly before sending (MERGE): parts taken from a queue wait on their connector until
// the set is complete and leave as one entry; duplicates, bad headers and timeouts release
// parts alone, and the table never keeps an entry without parts.
#include <sys/time.h>

#include <string>
#include <vector>

#include "connectors/connectorqueue.h"
#include "connectors/engine_fixture.h"
#include "connectors/merge.h"
#include "connectors/qeutil.h"
#include "foundation/recode.h"
#include "messages/udh.h"

namespace {

using kuvtest::EngineTest;

// Runs connector_merge and its neighbours on one outgoing connector with MERGE set. Most tests
// call them directly with a made-up clock such as 100 or 1000, so waits run out without sleeping.
// A null result means the part was parked; any other result is the entry to send now.
class Merge : public EngineTest {
   protected:
    connector_t *out = nullptr;
    connectorchild_t *cc = nullptr;
    std::vector<QE *> owned;  // freed at the end unless handed on

    void SetUp() override {
        EngineTest::SetUp();
        out = make("out");
        out->flags2 |= CONNECTOR_FLAG2_MERGE;
        cc = child(out);
    }
    // Parts and merged entries are freed one by one, before the base fixture is torn down. A
    // merged entry's parts are listed in owned separately from it.
    void TearDown() override {
        for (QE *qe : owned) qe_free2(qe, 0);
        EngineTest::TearDown();
    }

    // Part seq of max of reference ref with its own text and a NOTE naming it.
    static QE *part(int seq, int max, const char *text, int ref = 7,
                    const char *dest = "4670123456") {
        // seq and max go in unchecked, so a header such as part 4 of 3 can be built. The caller
        // owns the entry.
        QE *qe = qe_create();
        qe_db_getid(qe);
        qe_option_replace(qe, QRP_KEY_SOURCEADDR, "123");
        qe_option_replace(qe, QRP_KEY_DESTADDR, dest);
        qe_option_replace(qe, QRP_KEY_MESSAGE, text);
        qe_option_replace(qe, QRP_KEY_NOTE, (std::string("part") + std::to_string(seq)).c_str());
        qe->udh = udh_create(0);
        qe->udh->concatref = ref;
        qe->udh->concatmax = max;
        qe->udh->concatseq = seq;
        return qe;
    }

    // Null is let through so that a merge result can be wrapped directly. Pass an entry only once,
    // since each pointer in the list is freed.
    QE *keep(QE *qe) {
        if (qe) owned.push_back(qe);
        return qe;
    }

    // Counts sets, not parts: parts 2 and 3 of one message parked together give 1.
    int table() { return tree_count(out->parts); }

    static std::string text(QE *qe) {
        int len = 0;
        // The length is taken along because UCS2 text holds zero bytes, which would end a plain C
        // string early.
        const char *p = qe_get_message(qe, &len, nullptr);
        return p ? std::string(p, len) : "";
    }
};

TEST_F(Merge, SetFetchedOutOfOrderLeavesAsOneEntry) {
    QE *p1 = keep(part(1, 3, "one ")), *p2 = keep(part(2, 3, "two ")),
       *p3 = keep(part(3, 3, "three"));
    // Copied before the merge, to compare with the id of the merged entry afterwards.
    std::vector<std::string> ids = {qe_id_s(p1), qe_id_s(p2), qe_id_s(p3)};
    EXPECT_EQ(connector_merge(cc, p2, 100), nullptr);
    EXPECT_EQ(connector_merge(cc, p3, 100), nullptr);
    EXPECT_TRUE(qe_ismerging(p2) && qe_ismerging(p3));
    EXPECT_EQ(table(), 1);
    // Part 1 fills the last gap, so this call returns the joined entry instead of null.
    QE *merged = keep(connector_merge(cc, p1, 101));
    ASSERT_NE(merged, nullptr);
    EXPECT_NE(merged, p1);
    EXPECT_EQ(text(merged), "one two three");
    // A new id; part 1's options without its concatenation data.
    EXPECT_FALSE(std::string(qe_id_s(merged)).empty());
    for (const std::string &id : ids) EXPECT_NE(qe_id_s(merged), id);
    EXPECT_STREQ(qe_option_get(merged, QRP_KEY_NOTE), "part1");
    // Parts are listed by sequence number, not by arrival, which was 2, 3, 1.
    ASSERT_EQ(pbuf_size(merged->parts), 3);
    EXPECT_EQ(pbuf_getat(merged->parts, 0), p1);
    EXPECT_EQ(pbuf_getat(merged->parts, 1), p2);
    EXPECT_EQ(pbuf_getat(merged->parts, 2), p3);
    EXPECT_TRUE(!merged->udh || merged->udh->concatmax == -1);
    EXPECT_EQ(table(), 0);
    EXPECT_TRUE(log.contains("Found all 3 parts"));
}

TEST_F(Merge, SecondCopyOfAPartSendsTheFirstAlone) {
    QE *a = keep(part(2, 2, "x")), *b = keep(part(2, 2, "y"));
    EXPECT_EQ(connector_merge(cc, a, 100), nullptr);
    // The later copy takes over the slot and the earlier one comes back to be sent alone, no
    // longer marked as merging.
    EXPECT_EQ(connector_merge(cc, b, 100), a);
    EXPECT_FALSE(qe_ismerging(a));
    // The log counts slots from zero, so sequence number 2 is part 1.
    EXPECT_TRUE(log.contains("part 1 has already been seen"));
    QE *merged = keep(connector_merge(cc, keep(part(1, 2, "w")), 100));
    ASSERT_NE(merged, nullptr);
    EXPECT_EQ(text(merged), "wy");
    EXPECT_EQ(pbuf_getat(merged->parts, 1), b);
}

TEST_F(Merge, EntriesThatAreNoValidPartPassUnchanged) {
    struct {
        int seq, max;
        bool udh;
        const char *log;
    } cases[] = {
        {0, 3, true, "has invalid concat info"},
        {4, 3, true, "has invalid concat info"},
        {1, 1, true, "doesn't have multiple parts"},
        {1, 3, false, "has no udh"},
    };
    for (auto &c : cases) {
        QE *qe = keep(part(c.seq, c.max, "t"));
        if (!c.udh) {
            // The pointer is cleared as well, because the entry itself is freed in TearDown.
            udh_free(qe->udh);
            qe->udh = nullptr;
        }
        EXPECT_EQ(connector_merge(cc, qe, 100), qe) << c.log;
        EXPECT_FALSE(qe_ismerging(qe));
        EXPECT_TRUE(log.contains(c.log)) << c.log;
    }
    EXPECT_EQ(table(), 0);
    // Without MERGE nothing is parked and nothing is logged.
    out->flags2 &= ~CONNECTOR_FLAG2_MERGE;
    // A valid part 1 of 2, which would be parked if the flag were still set.
    QE *qe = keep(part(1, 2, "t"));
    EXPECT_EQ(connector_merge(cc, qe, 100), qe);
    EXPECT_EQ(table(), 0);
}

TEST_F(Merge, IncompleteSetIsReleasedPartByPartAndLeavesTheTable) {
    QE *p1 = keep(part(1, 3, "a")), *p2 = keep(part(2, 3, "b"));
    EXPECT_EQ(connector_merge(cc, p1, 1000), nullptr);
    EXPECT_EQ(connector_merge(cc, p2, 1004), nullptr);  // renews the wait: 1014
    // Part 1 alone would have been due at 1010. The wait is 10 seconds from the latest part and
    // holds for the whole set, so 1004 moves it to 1014.
    EXPECT_EQ(connector_merge_expired(cc, 1013), nullptr);
    // Nothing due: the next scan comes a second later at the earliest.
    EXPECT_EQ(out->expire_merge_after, 1014);
    // Each call releases one part, lowest sequence number first, so the caller repeats it until
    // null.
    EXPECT_EQ(connector_merge_expired(cc, 1015), p1);
    EXPECT_FALSE(qe_ismerging(p1));
    EXPECT_EQ(connector_merge_expired(cc, 1015), p2);
    // Its last part gone, the entry is gone too.
    EXPECT_EQ(table(), 0);
    EXPECT_EQ(connector_merge_expired(cc, 1015), nullptr);
    // The released parts leaving later change nothing.
    connector_queue_delete(cc, p1);
    EXPECT_EQ(table(), 0);
}

TEST_F(Merge, LeavingPartEmptiesItsSlotAndTheLastRemovesTheEntry) {
    QE *p1 = keep(part(1, 3, "a")), *p3 = keep(part(3, 3, "c"));
    connector_merge(cc, p1, 100);
    connector_merge(cc, p3, 100);
    // Another entry with the same key but not the parked one: nothing changes.
    QE *other = keep(part(1, 3, "z"));
    // The parked part is recognised by its pointer, not by key and sequence number, which are
    // equal here.
    connector_unmerge(cc, other);
    EXPECT_EQ(table(), 1);
    // Deleting takes the part out of its slot but does not free it; TearDown still does that. Part
    // 3 keeps the set in the table.
    connector_queue_delete(cc, p1);
    EXPECT_EQ(table(), 1);
    connector_queue_delete(cc, p3);
    EXPECT_EQ(table(), 0);
}

TEST_F(Merge, FetchHandsOutTheMergedEntryOnly) {
    // These parts belong to the queue once added, so they are not kept here.
    for (int seq : {2, 3, 1}) EXPECT_EQ(connector_add_to_user(out, part(seq, 3, "p"), 0, 1), 0);
    struct timeval now;
    gettimeofday(&now, nullptr);
    // A single fetch parks parts 2 and 3, goes on to part 1 and returns the joined entry.
    QE *merged = keep(connector_getqeorwait(cc, 0, nullptr, &now, nullptr, nullptr));
    ASSERT_NE(merged, nullptr);
    EXPECT_EQ(text(merged), "ppp");
    ASSERT_EQ(pbuf_size(merged->parts), 3);
    // The parts have left the queue with the merge and are now the test's to free.
    for (int i = 0; i < 3; i++) keep(static_cast<QE *>(pbuf_getat(merged->parts, i)));
    EXPECT_EQ(queued(out), 0);
    EXPECT_EQ(connector_getqeorwait(cc, 0, nullptr, &now, nullptr, nullptr), nullptr);
}

TEST_F(Merge, TargetCharacterCodeOfTheJoinedText) {
    auto coded = [&](const std::string &body, int code) {
        QE *qe = keep(qe_create());
        qe_option_replace2(qe, QRP_KEY_MESSAGE, body.data(), static_cast<int>(body.size()));
        // A code of -1 leaves the option unset, for parts that name no character code.
        if (code >= 0) qe_option_replaceint(qe, QRP_KEY_CHARCODE, code);
        return qe;
    };
    // One UCS2 part makes the target UCS2: "ab" widens to four bytes and with the two of "c" gives
    // 6. An 8-bit part makes the target 8-bit and the bytes are joined as they are. Without codes
    // the target is 0.
    struct {
        std::vector<std::pair<std::string, int>> parts;
        int target;
        std::string joined;
    } cases[] = {
        {{{"ab", CHARCODE_GSM7}, {"cd", CHARCODE_GSM7}}, CHARCODE_GSM7, "abcd"},
        {{{"ab", CHARCODE_GSM7}, {std::string("\0c", 2), CHARCODE_UCS2}},
         CHARCODE_UCS2,
         std::string("\0a\0b\0c", 6)},
        {{{"\x01\xff", CHARCODE_8BIT}, {"ab", CHARCODE_GSM7}},
         CHARCODE_8BIT,
         "\x01\xff"
         "ab"},
        {{{"ab", -1}, {"cd", -1}}, 0, "abcd"},
    };
    for (auto &c : cases) {
        pbuf_t parts;
        // The list only borrows its entries, so destroying it leaves them to TearDown.
        pbuf_init(&parts, 2, 8, PBUF_NOFREE);
        for (auto &p : c.parts) pbuf_append(&parts, coded(p.first, p.second));
        EXPECT_EQ(merge_get_target_charcode(&parts), c.target);
        QE *merged = keep(qe_create());
        EXPECT_EQ(merge_bodies(cc, merged, &parts), static_cast<int>(c.joined.size()));
        EXPECT_EQ(text(merged), c.joined);
        // The default of -1 tells a missing option from a stored 0, so the code must be written
        // even when no part had one.
        EXPECT_EQ(qe_option_getint(merged, QRP_KEY_CHARCODE, -1), c.target);
        EXPECT_EQ(qe_option_getint(merged, QRP_KEY_ORIGINAL_CHARCODE, -1), c.target);
        pbuf_destroy(&parts);
    }
}

}  // namespace
