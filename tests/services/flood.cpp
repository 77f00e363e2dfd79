// The flood filter: FLOOD values, the sliding count per destination (refusals counting too),
// the recency list and its trimming.
#include "connectors/qeutil.h"
#include "services/flood.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "connectors/connector-types.h"
#include "messages/keyword.h"
#include "messages/queue.h"
#include "support/connfixture.h"

namespace {

using kuvtest::TestConn;

TEST(Flood, ValuesGiveWindowAndCountOrNoFilter) {
    struct Case {
        const char *text;
        int interval, allowed;  // interval -1: no filter
    } cases[] = {
        {"10:3", 10, 3},    {"1m:5", 60, 5},       {"2h : 1", 7200, 1},
        {"1D:7", 86400, 7}, {"1w:2", 604800, 2},   {"5q:2", 5, 2},
        {"0:3", 0, 3},      {"10:0", 10, 0},       {"10", -1, 0},
        {"10x5", -1, 0},    {"10:5 ", -1, 0},      {"", -1, 0},
        {"0m:3", -1, 0},    {"10:1000001", -1, 0}, {"99999999999w:1", -1, 0},
    };
    for (const Case &c : cases) {
        flood_t *f = flood_from_string(c.text);
        if (c.interval < 0) {
            EXPECT_EQ(f, nullptr) << c.text;
        } else {
            ASSERT_NE(f, nullptr) << c.text;
            EXPECT_EQ(f->interval, c.interval) << c.text;
            EXPECT_EQ(f->count, c.allowed + 1) << c.text;
        }
        flood_free(f);
    }
    EXPECT_EQ(flood_from_string(nullptr), nullptr);
}

class FloodCheck : public ::testing::Test {
   protected:
    TestConn conn{"in"};
    void use(const char *value) { conn.c.flood_filter = flood_from_string(value); }
    void TearDown() override { flood_free(conn.c.flood_filter); }
    int send(const char *dest, time_t now) {
        QE *qe = qe_create();
        if (dest) qe_option_add(qe, QRP_KEY_DESTADDR, dest);
        int rc = flood_isok(&conn.cc, qe, now);
        qe_free(qe);
        return rc;
    }
};

TEST_F(FloodCheck, AtMostCountPerWindowAndRefusalsCountToo) {
    use("10:3");
    // time, destination, expected
    struct Step {
        time_t at;
        const char *dest;
        int want;
    } steps[] = {
        {100, "1", 0}, {101, "1", 0}, {102, "1", 0},
        {103, "1", 8}, {103, "2", 0},  // another destination has its own count
        {109, "1", 8},                 // still within 10 s of the third message
        {119, "1", 0},                 // ten quiet seconds after the last refusal
        {119, "1", 0}, {119, "1", 0},  // 109 is now a whole window old
        {119, "1", 8},
    };
    for (const Step &s : steps) EXPECT_EQ(send(s.dest, s.at), s.want) << s.at << " " << s.dest;
    EXPECT_EQ(conn.cc.flags & CC_FLAG_DROP, CC_FLAG_DROP);
}

TEST_F(FloodCheck, EdgesOfCountAndWindow) {
    EXPECT_EQ(send("1", 5), 0);  // no filter
    use("10:0");
    EXPECT_EQ(send("1", 5), 8);
    EXPECT_EQ(send("2", 500), 8);
    flood_free(conn.c.flood_filter);
    use("0:1");
    for (int i = 0; i < 5; ++i) EXPECT_EQ(send("1", 5), 0);
    EXPECT_EQ(send(nullptr, 5), 8);  // no destination
}

TEST_F(FloodCheck, RecencyListStaysWholeAndQuietDestinationsAreForgotten) {
    use("10:5");
    flood_t *f = conn.c.flood_filter;
    for (const char *d : {"a", "a", "b", "a", "c", "c"}) send(d, 100);
    long inmap = 0;
    int forward = 0, backward = 0;
    flood_get_count(f, &inmap, &forward, &backward);
    EXPECT_EQ(inmap, 3);
    EXPECT_EQ(forward, 3);
    EXPECT_EQ(backward, 3);
    // Least recently used first: b, a, c.
    EXPECT_STREQ(vbuf_tostring(&f->list.next->key), "b");
    EXPECT_STREQ(vbuf_tostring(&f->list.prev->key), "c");
    send("c", 105);
    // b and a last heard at 100: within interval+1 at 111, gone at 112.
    send("c", 111);
    flood_get_count(f, &inmap, &forward, &backward);
    EXPECT_EQ(inmap, 3);
    send("c", 112);
    flood_get_count(f, &inmap, &forward, &backward);
    EXPECT_EQ(inmap, 1);
    EXPECT_EQ(forward, 1);
    EXPECT_EQ(backward, 1);
}

}  // namespace
