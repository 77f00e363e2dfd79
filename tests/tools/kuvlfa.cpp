// kuvlfa's analyser on small log fixtures: pairing by trn per instance, the latency in
// microseconds, its bucket, the filter, and what is silently dropped; then the program itself
// over a log directory.
#include "tools/lfa.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <fstream>
#include <string>
#include <vector>

#include "tests/support/testdir.h"

namespace {

// Feeds the lines to a fresh analyser and returns everything it printed, end of input included.
std::string analyse(const std::vector<std::string> &lines, const std::string &filter_key = "",
                    const std::string &filter_value = "") {
    char *buf = nullptr;
    size_t len = 0;
    FILE *out = open_memstream(&buf, &len);
    kuv_t k;
    EXPECT_EQ(kuv_init(&k), 0);
    k.out = out;
    k.filter_key = filter_key;
    k.filter_value = filter_value;
    for (const std::string &l : lines) kuv_handle_line(&k, l.data(), l.size());
    kuv_close_sessions(&k);
    kuv_free(&k);
    fclose(out);
    std::string s(buf, len);
    free(buf);
    return s;
}

std::vector<std::string> grep(const std::string &text, const std::string &what) {
    std::vector<std::string> hits;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        std::string line = text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
        if (line.find(what) != std::string::npos) hits.push_back(line);
        if (nl == std::string::npos) break;
        pos = nl + 1;
    }
    return hits;
}

std::string line(const std::string &time, const std::string &inst, const std::string &rest) {
    return "2026-12-15 " + time + " INFO  (smsc," + inst + ") " + rest;
}

TEST(Kuvlfa, AReplyIsTimedFromItsRequestInMicroseconds) {
    std::string out = analyse({
        line("12:34:56.123456", "1", "Write op:0x00000004 (SUBMIT_SM) status:0 trn:5"),
        line("12:34:56.200000", "1", "Write op:0x00000015 (ENQUIRE_LINK) trn:6"),
        line("12:34:56.300000", "1", "Read op:0x80000015 (ENQUIRE_LINK_RESP) trn:6"),
        line("12:34:56.373457", "1", "Read op:0x80000004 (SUBMIT_SM_RESP) status:0 trn:5"),
    });
    auto hits = grep(out, "session_update_pdu: at");
    ASSERT_EQ(hits.size(), 1u) << out;  // the ENQUIRE_LINK pair is not timed
    EXPECT_NE(hits[0].find("at 2026-12-15_12:34:56 trn 5 x_n 250001 medians"), std::string::npos)
        << hits[0];
    EXPECT_NE(out.find("Total outgoing roundtrips on connector smsc: 1,"), std::string::npos)
        << out;
}

TEST(Kuvlfa, BucketOfALatency) {
    struct Case {
        int64_t latency;
        int bucket;
    } cases[] = {{2, 2}, {3, 3}, {4, 4}, {1000, 20}, {1234567890, 61}, {INT64_MAX, 63}};
    for (const Case &c : cases) EXPECT_EQ(buckets_value_to_index(c.latency), c.bucket) << c.latency;
    EXPECT_EQ(buckets_index_to_value(2), 2);
    EXPECT_EQ(buckets_index_to_value(20), 1024);
}

TEST(Kuvlfa, MediansAreWrittenAsPrintfWholeNumbers) {
    for (double v : {-1.0, 0.0, -0.0, -0.4, -0.5, 0.5, 1.5, 2.5, -2.5, 249999.5, 250001.49,
                     -123456.7, 1e14 + 0.5, 3e15, 1e300}) {
        char mine[400], ref[400];
        *lfa_append_whole(mine, v) = 0;
        snprintf(ref, sizeof ref, "%.0f", v);
        EXPECT_STREQ(mine, ref) << v;
    }
}

TEST(Kuvlfa, ARepeatedTrnIsTimedFromTheSecondRequestAndAnUnmatchedReplyIsSilent) {
    std::string out = analyse({
        line("10:00:00.000000", "3", "Write op:0x00000004 (SUBMIT_SM) trn:7"),
        line("10:00:01.000000", "3", "Write op:0x00000004 (SUBMIT_SM) trn:7"),
        line("10:00:01.000040", "3", "Read op:0x80000004 (SUBMIT_SM_RESP) trn:7"),
        line("10:00:02.000000", "3", "Read op:0x80000004 (SUBMIT_SM_RESP) trn:8"),
        line("10:00:03.000000", "4", "Read op:0x80000004 (SUBMIT_SM_RESP) trn:7"),
    });
    auto hits = grep(out, "session_update_pdu: at");
    ASSERT_EQ(hits.size(), 1u) << out;
    EXPECT_NE(hits[0].find("trn 7 x_n 40 "), std::string::npos) << hits[0];
}

TEST(Kuvlfa, AStatusFilterIgnoresOtherStatusesButKeepsARequestWithoutOne) {
    std::string out = analyse(
        {
            line("10:00:00.000000", "1", "Write op:0x00000004 (SUBMIT_SM) status:1 trn:1"),
            line("10:00:00.000100", "1", "Read op:0x80000004 (SUBMIT_SM_RESP) status:0 trn:1"),
            line("10:00:00.000000", "1", "Write op:0x00000004 (SUBMIT_SM) trn:2"),
            line("10:00:00.000200", "1", "Read op:0x80000004 (SUBMIT_SM_RESP) status:1 trn:2"),
            line("10:00:00.000000", "1", "Write op:0x00000004 (SUBMIT_SM) status:0 trn:3"),
            line("10:00:00.000300", "1", "Read op:0x80000004 (SUBMIT_SM_RESP) status:0 trn:3"),
        },
        "status", "0");
    auto hits = grep(out, "session_update_pdu: at");
    ASSERT_EQ(hits.size(), 2u) << out;
    EXPECT_NE(hits[0].find("trn 2 x_n 200 "), std::string::npos) << hits[0];
    EXPECT_NE(hits[1].find("trn 3 x_n 300 "), std::string::npos) << hits[1];
}

TEST(Kuvlfa, LongLatenciesHugeInstancesAndBackwardClocksStaySound) {
    std::string out = analyse({
        // 3000 s does not fit 32 bits of microseconds.
        line("10:00:00.000000", "2000000000", "Write op:0x00000004 (SUBMIT_SM) trn:1"),
        line("10:50:00.000000", "2000000000", "Read op:0x80000004 (SUBMIT_SM_RESP) trn:1"),
        // A leading 0 reads as octal; "0999" stops at the 0.
        line("11:00:00.000000", "0999", "Write op:0x00000004 (SUBMIT_SM) trn:2"),
        line("11:00:00.000010", "0", "Read op:0x80000004 (SUBMIT_SM_RESP) trn:2"),
        // A reply stamped before its request, and one whose time stamp cannot be read.
        line("12:00:00.000000", "2000000000", "Write op:0x00000004 (SUBMIT_SM) trn:3"),
        line("11:59:59.000000", "2000000000", "Read op:0x80000004 (SUBMIT_SM_RESP) trn:3"),
        line("12:00:01.000000", "2000000000", "Write op:0x00000004 (SUBMIT_SM) trn:4"),
        line("12:00:01,000001", "2000000000", "Read op:0x80000004 (SUBMIT_SM_RESP) trn:4"),
        line("12:00:02.000000", "2000000000", "Write op:0x00000004 (SUBMIT_SM) trn:5"),
        line("12:00:02.000500", "2000000000", "Read op:0x80000004 (SUBMIT_SM_RESP) trn:5"),
    });
    auto hits = grep(out, "session_update_pdu: at");
    ASSERT_EQ(hits.size(), 3u) << out;
    EXPECT_NE(hits[0].find("trn 1 x_n 3000000000 "), std::string::npos) << hits[0];
    EXPECT_NE(hits[1].find("trn 2 x_n 10 "), std::string::npos) << hits[1];
    EXPECT_NE(hits[2].find("trn 5 x_n 500 "), std::string::npos) << hits[2];
    EXPECT_EQ(out.find("nan"), std::string::npos) << out;
    EXPECT_NE(out.find("session_close: connector smsc instance 2000000000"), std::string::npos);
    EXPECT_NE(out.find("Total outgoing roundtrips on connector smsc: 3,"), std::string::npos)
        << out;
}

TEST(Kuvlfa, AnEmptyLogDirectoryPrintsOnlyTheClosingLine) {
    kuvtest::TestDir home;
    std::string cmd = "KUVDIR='" + home.path() + "' " KUVLFA_BIN " > '" + home.path() + "/out'";
    int st = system(cmd.c_str());
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 0);
    EXPECT_EQ(home.read("out"), "kuv_close_sessions: closing sessions on 0 connectors\n");
}

TEST(Kuvlfa, AConnectorsRotatedFilesAreReadOldestFirst) {
    kuvtest::TestDir home;
    std::string log = home.path() + "/log";
    // The request sits in the rotated file, its reply in the current one.
    std::ofstream(log + "/pdu.out.1")
        << line("10:00:00.000000", "1", "Write op:0x00000004 (SUBMIT_SM) trn:9") << "\n";
    ASSERT_EQ(system(("touch -d '2020-01-01' '" + log + "/pdu.out.1'").c_str()), 0);
    std::ofstream(log + "/pdu.out")
        << line("10:00:00.000900", "1", "Read op:0x80000004 (SUBMIT_SM_RESP) trn:9") << "\n";
    std::string cmd = "KUVDIR='" + home.path() + "' " KUVLFA_BIN " -c out -e x > '" + home.path() +
                      "/out' 2> '" + home.path() + "/err'";
    int st = system(cmd.c_str());
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 0);
    std::string out = home.read("out"), err = home.read("err");
    EXPECT_NE(out.find(": will examine connector `out'\n"), std::string::npos) << out;
    EXPECT_NE(out.find("trn 9 x_n 900 "), std::string::npos) << out;
    EXPECT_NE(err.find(": unknown option key `e'\n"), std::string::npos) << err;
}

}  // namespace
