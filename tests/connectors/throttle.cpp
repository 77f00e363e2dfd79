// Keyed throttles from given times: sections read from a real configuration file, rings kept
// in a real LevelDB store under a private spool, verdicts checked at chosen seconds.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "connectors/connector.h"
#include "connectors/throttle.h"
#include "foundation/dynconf3.h"
#include "foundation/log.h"
#include "messages/keyword.h"
#include "messages/queue.h"
#include "stores/ldb.h"
#include "support/lists.h"
#include "support/logcapture.h"
#include "support/storedir.h"

namespace {

// Every verdict is asked for at T0 plus some seconds and never at the current time, so expiry can
// be tested to the second without waiting.
const time_t T0 = 1760000000;

// Gives each test its own store directory and log capture. A test passes sections to configure(),
// which loads them as the daemon's configuration, then calls check() at chosen seconds and looks
// at the verdict, the log or the stored rings. Calling configure() again acts as a refresh; with
// throttling_cleanup() in between it acts as a restart.
class Throttle : public ::testing::Test {
   protected:
    void SetUp() override {
        kuvtest::register_list_types();
        qrp_init_options();
        xloglevel = XLOG_DEBUG2;
        dynconf3_init();
    }
    // The order matters: throttles go first, while the configurations they were initialised from
    // still exist, then each configuration, then the dynconf3 module itself.
    void TearDown() override {
        throttling_cleanup();
        for (dynconf3_t *dc : confs_) dynconf3_free(dc);
        dynconf3_destroy();
    }

    // ASSERT in a void helper returns only from the helper, so a failed load is recorded but the
    // calling test runs on. That is why tests check what throttling_find() returns before using
    // it.
    void configure(const std::string &cfg) {
        dir.write("server.cfg", cfg);
        dynconf3_t *dc = dynconf3_new();
        ASSERT_NE(dc, nullptr) << cfg;
        // Stored before throttling_init() so that TearDown() frees the configuration even when the
        // init fails. Earlier ones stay alive across a refresh.
        confs_.push_back(dc);
        ASSERT_EQ(throttling_init(dc), 0);
    }

    // The body must end with a newline, because the closing bracket follows it directly:
    // "LIMIT=3\n" gives a last line of its own holding only ">".
    static std::string section(const std::string &name, const std::string &body) {
        return "THROTTLE " + name + " <\n" + body + ">\n";
    }

    // The caller owns the entry and frees it with qe_free0(). The fixed default source means that
    // throttles keyed on SOURCEADDR see all of these messages as one key.
    static QE *message(const char *dest, const char *source = "123") {
        QE *qe = qe_create();
        qe_option_replace(qe, QRP_KEY_DESTADDR, dest);
        qe_option_replace(qe, QRP_KEY_SOURCEADDR, source);
        return qe;
    }

    // The verdict for one message to dest at second now, with the result's text.
    static int check(const char *name, const char *dest, time_t now, int incoming = 1,
                     std::string *text = nullptr, int *delay = nullptr) {
        QE *qe = message(dest);
        throttling_result_t r;
        throttling_result_init(&r);
        int v = throttling_check(name, qe, incoming, now, &r);
        // Text and delay are copied out before the result is cleaned up. A result without a text
        // reads as "", which is what the tests expect for a pass.
        if (text) *text = r.status_info_text ? r.status_info_text : "";
        if (delay) *delay = r.delay;
        throttling_result_cleanup(&r);
        qe_free0(qe);
        return v;
    }

    // Matches a whole message exactly, including its final newline, so a changed word or a missing
    // "\n" makes it false.
    bool said(const std::string &msg) const {
        auto m = log.messages();
        return std::find(m.begin(), m.end(), msg) != m.end();
    }

    kuvtest::StoreDir dir;
    kuvtest::LogCapture log;
    std::vector<dynconf3_t *> confs_;
};

TEST_F(Throttle, FourthMessageToOneDestinationWithinTheHourIsRefused) {
    configure(section("t", "KEYS=DESTADDR\nTIMESPAN=1h\nLIMIT=3\nMODE=REJECT\n"));
    EXPECT_TRUE(
        said("Using mode `REJECT' allowing 3 messages over 1 hour, using 1 message "
             "option: DESTADDR\n"));
    for (int i = 0; i < 3; i++) EXPECT_EQ(check("t", "4670000001", T0 + i), THROTTLING_PASS);
    std::string text;
    EXPECT_EQ(check("t", "4670000001", T0 + 10, 1, &text), THROTTLING_REJECT);
    EXPECT_EQ(text, "REJECT by t");
    EXPECT_EQ(check("t", "4670000002", T0 + 10), THROTTLING_PASS) << "another key";
    // The oldest time is T0, and T0 + 3600 still lies within the span; only T0 + 3601 is past it.
    // That pass also shows that refused messages take no slot: had the refusal at T0 + 10 replaced
    // T0, the oldest would be T0 + 1 and T0 + 3601 would still be refused.
    EXPECT_EQ(check("t", "4670000001", T0 + 3600), THROTTLING_REJECT) << "oldest + span";
    EXPECT_EQ(check("t", "4670000001", T0 + 3601), THROTTLING_PASS) << "one second later";
}

TEST_F(Throttle, ModesDecideWhatAnOverLimitMessageGets) {
    // The target must exist before configure(), since a section that reroutes to an unknown
    // connector is removed as invalid.
    connector_t *other = connector_create("other");
    connector_add(other);
    configure(section("dc", "KEYS=DESTADDR\nTIMESPAN=60\nLIMIT=1\n") +
              section("delay", "KEYS=DESTADDR\nTIMESPAN=60\nLIMIT=1\nMODE=DELAY\n") +
              section("log", "KEYS=DESTADDR\nTIMESPAN=60\nLIMIT=1\nMODE=LOG\n") +
              section("drop", "KEYS=DESTADDR\nTIMESPAN=60\nLIMIT=1\nMODE=DROP\n") +
              section("rr", "KEYS=DESTADDR\nTIMESPAN=60\nLIMIT=1\nMODE=REROUTE:other\n") +
              section("why",
                      "KEYS=DESTADDR\nTIMESPAN=60\nLIMIT=1\nMODE=REJECT\nREASON=Too "
                      "many messages\n"));
    // Each case sends a message at T0 and a second at T0 + 10. With a span of 60 the first second
    // that passes is T0 + 61, hence the delay of 61 - 10 = 51. Without a MODE the direction
    // decides: incoming is rejected, outgoing is delayed.
    struct Case {
        const char *name;
        int incoming;
        int verdict;
        const char *text;
        int delay;
    } cases[] = {
        {"dc", 1, THROTTLING_REJECT, "REJECT by dc", 0},
        {"dc", 0, THROTTLING_PASS, "", 51},
        {"delay", 1, THROTTLING_PASS, "", 51},
        {"log", 1, THROTTLING_PASS, "", 0},
        {"drop", 1, THROTTLING_DROP, "DROP by drop", 0},
        {"rr", 1, THROTTLING_REROUTE, "REROUTE by rr", 0},
        {"why", 1, THROTTLING_REJECT, "Too many messages: REJECT by why", 0},
    };
    for (const Case &k : cases) {
        // The direction is part of the destination, so the two "dc" cases use the keys 46dc1 and
        // 46dc0 and do not fill each other's ring.
        std::string dest = std::string("46") + k.name + std::to_string(k.incoming);
        ASSERT_EQ(check(k.name, dest.c_str(), T0, k.incoming), THROTTLING_PASS) << k.name;
        std::string text;
        // No case expects -1, so a delay that was never written cannot pass for a correct 0.
        int delay = -1;
        EXPECT_EQ(check(k.name, dest.c_str(), T0 + 10, k.incoming, &text, &delay), k.verdict)
            << k.name;
        EXPECT_EQ(text, k.text) << k.name;
        EXPECT_EQ(delay, k.delay) << k.name;
    }
    connectors_clear();
}

TEST_F(Throttle, SpansAndLimitsAreShaped) {
    // A bare 30 becomes 60, while 30s stays 30. Two weeks are cut to 604800 seconds, one week,
    // which is also logged.
    struct Span {
        const char *value;
        int seconds;
    } spans[] = {{"30", 60}, {"30s", 30}, {"2w", 604800}, {"10m", 600}, {"3d", 259200}};
    for (const Span &s : spans) {
        configure(section("s", std::string("KEYS=DESTADDR\nLIMIT=1\nTIMESPAN=") + s.value + "\n"));
        throttling_config_t *t = throttling_find("s");
        ASSERT_NE(t, nullptr) << s.value;
        EXPECT_EQ(t->timespan, s.seconds) << s.value;
    }
    EXPECT_TRUE(
        said("throttling_config_set_timespan: invalid TIMESPAN value `2w' for throttle "
             "section `s', lowered to 1 week\n"));
    // A ring holds limit times, each standing for limit2 messages, so the product is the limit in
    // effect. It has at most 256 slots and the product never exceeds the value asked for: 1000 is
    // 250 * 4 and 1001 is 143 * 7 exactly, but 1009 becomes 252 * 4 = 1008 and 70000 becomes 256 *
    // 256 = 65536.
    struct Limit {
        long value;
        int limit, limit2;
    } limits[] = {{10, 10, 1},       {256, 256, 1},     {257, 256, 1},    {300, 150, 2},
                  {1000, 250, 4},    {1001, 143, 7},    {1009, 252, 4},   {4096, 256, 16},
                  {65535, 256, 255}, {65536, 256, 256}, {70000, 256, 256}};
    for (const Limit &l : limits) {
        configure(
            section("l", "KEYS=DESTADDR\nTIMESPAN=1h\nLIMIT=" + std::to_string(l.value) + "\n"));
        throttling_config_t *t = throttling_find("l");
        ASSERT_NE(t, nullptr) << l.value;
        EXPECT_EQ(t->limit, l.limit) << l.value;
        EXPECT_EQ(t->limit2, l.limit2) << l.value;
    }
}

TEST_F(Throttle, InvalidSectionsAreRemoved) {
    // Each body has one fault: a zero limit, an unknown reroute target, a missing target, an
    // unknown mode, an unknown keyword beside a good one, and trailing text after the time span.
    const char *bodies[] = {
        "KEYS=DESTADDR\nTIMESPAN=1h\nLIMIT=0\n",
        "KEYS=DESTADDR\nTIMESPAN=1h\nLIMIT=3\nMODE=REROUTE:nosuch\n",
        "KEYS=DESTADDR\nTIMESPAN=1h\nLIMIT=3\nMODE=REROUTE\n",
        "KEYS=DESTADDR\nTIMESPAN=1h\nLIMIT=3\nMODE=SOMETIMES\n",
        "KEYS=DESTADDR NOSUCHKEYWORD\nTIMESPAN=1h\nLIMIT=3\n",
        "KEYS=DESTADDR\nTIMESPAN=1h:2\nLIMIT=3\n",
    };
    for (const char *body : bodies) {
        // All bodies use the same section name and so log the same line; without clearing, the
        // first removal would satisfy the check for the later ones.
        log.clear();
        configure(section("bad", body));
        EXPECT_EQ(throttling_find("bad"), nullptr) << body;
        EXPECT_TRUE(said("throttling_config_init: removing invalid throttle `bad'\n")) << body;
        // A removed throttle is no throttle: its checks pass.
        EXPECT_EQ(check("bad", "4670000001", T0), THROTTLING_PASS) << body;
    }
}

TEST_F(Throttle, ALargeLimitCountsGroupsOfMessages) {
    // A limit of 1000 is kept as 250 times of 4 messages each. The loop sends 100 messages a
    // second from T0 to T0 + 9, which fills the ring exactly, and its oldest group dates from T0.
    configure(section("big", "KEYS=DESTADDR\nTIMESPAN=1h\nLIMIT=1000\nMODE=REJECT\n"));
    for (int i = 0; i < 1000; i++)
        ASSERT_EQ(check("big", "4670000001", T0 + i / 100), THROTTLING_PASS) << i;
    EXPECT_EQ(check("big", "4670000001", T0 + 100), THROTTLING_REJECT);
    EXPECT_EQ(check("big", "4670000001", T0 + 3601), THROTTLING_PASS);
}

TEST_F(Throttle, RingsSurviveARestartInTheStore) {
    std::string cfg = section("t", "KEYS=DESTADDR SOURCEADDR\nTIMESPAN=1h\nLIMIT=2\nMODE=REJECT\n");
    configure(cfg);
    EXPECT_EQ(check("t", "4670000001", T0), THROTTLING_PASS);
    EXPECT_EQ(check("t", "4670000001", T0 + 1), THROTTLING_PASS);
    // Stands in for the daemon's stop: the next configure() has only the store to learn the two
    // earlier times from.
    throttling_cleanup();
    EXPECT_TRUE(dir.exists("leveldb/throttle-t"));
    configure(cfg);
    EXPECT_EQ(check("t", "4670000001", T0 + 2), THROTTLING_REJECT) << "still over its limit";
    EXPECT_EQ(check("t", "4670000009", T0 + 2), THROTTLING_PASS);
}

TEST_F(Throttle, AFullRingReshapedSmallerKeepsTheNewestTimes) {
    throttling_entry_t *e = throttling_entry_create(10, 1);
    for (int i = 0; i < 10; i++) throttling_entry_add_ts(e, T0 + i);
    throttling_entry_update_limit(e, 5, 1);
    // Sorted because slot order in a ring need not be time order; the position of the oldest time
    // is checked separately through next.
    std::vector<time_t> kept(e->timestamps, e->timestamps + 5);
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(kept, (std::vector<time_t>{T0 + 5, T0 + 6, T0 + 7, T0 + 8, T0 + 9}));
    EXPECT_EQ(e->timestamps[e->next], T0 + 5) << "next is the oldest of a full ring";
    throttling_entry_free(e);

    // Through a refresh: the stored ring of ten meets a section of five.
    configure(section("t", "KEYS=DESTADDR\nTIMESPAN=1h\nLIMIT=10\nMODE=REJECT\n"));
    for (int i = 0; i < 10; i++) ASSERT_EQ(check("t", "4670000001", T0 + i), THROTTLING_PASS);
    // No cleanup here, so this is a refresh of a running throttle. If the oldest five times were
    // kept instead, T0 would have aged out and the check at T0 + 3605 would pass.
    configure(section("t", "KEYS=DESTADDR\nTIMESPAN=1h\nLIMIT=5\nMODE=REJECT\n"));
    EXPECT_EQ(check("t", "4670000001", T0 + 3605), THROTTLING_REJECT)
        << "T0+5 is newest-five's oldest";
    EXPECT_EQ(check("t", "4670000001", T0 + 3606), THROTTLING_PASS);
}

TEST_F(Throttle, RecordsRoundTripAndForeignBytesAreNoRing) {
    configure(section("t", "KEYS=DESTADDR\nTIMESPAN=1h\nLIMIT=300\n"));
    throttling_config_t *t = throttling_find("t");
    ASSERT_NE(t, nullptr);
    throttling_entry_t *e = throttling_entry_create(t->limit, t->limit2);
    // The limit of 300 is stored as 150 * 2, so five messages fill two groups and start a third.
    // Each slot keeps the time of its group's first message: T0, T0 + 2 and T0 + 4.
    for (int i = 0; i < 5; i++) throttling_entry_add_ts(e, T0 + i);
    vbuf_t buf;
    vbuf_init0(&buf);
    ASSERT_EQ(throttling_entry_to_cbor(e, &buf), 0);
    throttling_entry_t *back = throttling_entry_from_cbor(t, buf.ptr, buf.len);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->next, e->next);
    EXPECT_EQ(back->counter, e->counter);
    EXPECT_EQ(back->limit2, 2);
    EXPECT_EQ(std::vector<time_t>(back->timestamps, back->timestamps + 3),
              (std::vector<time_t>{T0, T0 + 2, T0 + 4}));
    vbuf_freeptr(&buf);
    throttling_entry_free(back);
    throttling_entry_free(e);
    const char array[] = {char(0x81), 0x01};
    EXPECT_EQ(throttling_entry_from_cbor(t, array, sizeof array), nullptr);
    EXPECT_EQ(throttling_entry_from_cbor(t, "junk", 4), nullptr);
}

TEST_F(Throttle, TrimmingDropsAgedRingsAndUnreadableRecords) {
    configure(section("t", "KEYS=DESTADDR\nTIMESPAN=60\nLIMIT=2\nMODE=REJECT\n"));
    throttling_config_t *t = throttling_find("t");
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(check("t", "4670000001", T0), THROTTLING_PASS);
    EXPECT_EQ(check("t", "4670000002", T0 + 50), THROTTLING_PASS);
    // Written straight to the store, past the throttle, to plant a value that is no ring. The
    // lengths are explicit because the value contains a NUL byte.
    ASSERT_EQ(ldb_update_record3(t->db, "garbage-key", 11, "\xff\x00", 2), 0);
    auto records = [&] {
        int n = 0;
        ldb_foreach(
            t->db,
            [](const char *, size_t, const char *, size_t, time_t, void *arg) {
                ++*static_cast<int *>(arg);
                return true;
            },
            &n);
        return n;
    };
    ASSERT_EQ(records(), 3);
    // The store walk has a tiny budget: a few turns see every record.
    for (int i = 0; i < 10; i++) throttling_trim_one(t, T0 + 100);
    EXPECT_EQ(records(), 1) << "the aged ring and the unreadable record are gone";
    EXPECT_TRUE(log.contains("deleting an undecodable record"));
    EXPECT_EQ(check("t", "4670000002", T0 + 100), THROTTLING_PASS);
}

TEST_F(Throttle, ListsStopAtTheFirstVerdictOtherThanPass) {
    configure("THROTTLE_IN=first\n" +
              section("first", "KEYS=SOURCEADDR\nTIMESPAN=1h\nLIMIT=5\nMODE=REJECT\n") +
              section("second", "KEYS=DESTADDR\nTIMESPAN=1h\nLIMIT=1\nMODE=DROP\n"));
    EXPECT_EQ(check(nullptr, "4670000001", T0, 1), THROTTLING_PASS);
    // The list holds string literals, so it must not free its elements.
    pbuf_t *names = pbuf_create(2, 2, PBUF_NOFREE);
    pbuf_append(names, const_cast<char *>("nosuch"));
    pbuf_append(names, const_cast<char *>("second"));
    QE *qe = message("4670000001");
    throttling_result_t r;
    throttling_result_init(&r);
    EXPECT_EQ(throttling_check_list(names, qe, 1, T0, &r), THROTTLING_PASS);
    // The unknown name is skipped with a log line and the walk goes on to "second", whose single
    // slot was taken at T0.
    EXPECT_EQ(throttling_check_list(names, qe, 1, T0 + 1, &r), THROTTLING_DROP);
    EXPECT_STREQ(r.status_info_text, "DROP by second");
    EXPECT_TRUE(said("throttling_check: ignoring non-existent throttle `nosuch'\n"));
    throttling_result_cleanup(&r);
    qe_free0(qe);
    pbuf_free(names);
    // The global incoming list: five messages of one source, then refused.
    for (int i = 1; i < 5; i++) EXPECT_EQ(check(nullptr, "4670000002", T0 + i, 1), THROTTLING_PASS);
    // The throttle "first" is keyed on the source, so a new destination does not help: the check
    // at T0 and the four in the loop used its limit of 5. The explicit list above did not count
    // against it.
    EXPECT_EQ(check(nullptr, "4670000003", T0 + 9, 1), THROTTLING_REJECT);
    EXPECT_EQ(check(nullptr, "4670000003", T0 + 9, 0), THROTTLING_PASS) << "no outgoing list";
}

}  // namespace
