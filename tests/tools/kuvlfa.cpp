// kuvlfa's analyser on small log fixtures: pairing by trn per instance, the latency in
// microseconds, its bucket, the filter, and what is silently dropped; then the program itself
// over a log directory.
#define PCRE2_CODE_UNIT_WIDTH 8
#include "tools/lfa.h"

#include <gtest/gtest.h>
#include <math.h>
#include <pcre2.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "tests/support/testdir.h"

namespace {

// Feeds the lines to a fresh analyser and returns everything it printed, end of input included.
struct Options {
    // Copied into kuv_t by analyse(). An empty key is how the tests ask for no filter or no split.
    std::string filter_key, filter_value, split_key;
    double tolerance = 1.0;
    // Set to keep the hand-written line reader out, so that a run with it and a run without it can
    // be compared.
    bool pattern_only = false;
};

// Runs one analyser from kuv_init() to kuv_free() with its output going to memory. Closing the
// sessions prints the totals, so it has to come after the last line and before the stream is
// closed.
std::string analyse(const std::vector<std::string> &lines, const Options &o) {
    char *buf = nullptr;
    size_t len = 0;
    FILE *out = open_memstream(&buf, &len);
    kuv_t k;
    EXPECT_EQ(kuv_init(&k), 0);
    k.out = out;
    k.filter_key = o.filter_key;
    k.filter_value = o.filter_value;
    k.split_key = o.split_key;
    k.tolerance = o.tolerance;
    k.pattern_only = o.pattern_only;
    for (const std::string &l : lines) kuv_handle_line(&k, l.data(), l.size());
    kuv_close_sessions(&k);
    kuv_free(&k);
    // buf and len are only dependable once the memory stream is flushed or closed, so the string
    // is built after this. The buffer then belongs to the caller and is freed by hand.
    fclose(out);
    std::string s(buf, len);
    free(buf);
    return s;
}

// Shorthand for the tests that set at most a filter; the other options keep their defaults.
std::string analyse(const std::vector<std::string> &lines, const std::string &filter_key = "",
                    const std::string &filter_value = "") {
    Options o;
    o.filter_key = filter_key;
    o.filter_value = filter_value;
    return analyse(lines, o);
}

// Returns the lines that contain what, in their order and without the line end, so tests can count
// the hits and index them.
std::vector<std::string> grep(const std::string &text, const std::string &what) {
    std::vector<std::string> hits;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        std::string line = text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
        if (line.find(what) != std::string::npos) hits.push_back(line);
        // A last line without a line end has been looked at by now. Going on would add 1 to npos,
        // which wraps to 0 and starts the text over for ever.
        if (nl == std::string::npos) break;
        pos = nl + 1;
    }
    return hits;
}

// The date is fixed, so the latencies in these tests follow from the time of day alone.
std::string line(const std::string &time, const std::string &inst, const std::string &rest) {
    return "2026-12-15 " + time + " INFO  (smsc," + inst + ") " + rest;
}

// Two requests are open at once and the later one is answered first, so a reply has to find its
// request by trn and not by order.
TEST(Kuvlfa, AReplyIsTimedFromItsRequestInMicroseconds) {
    std::string out = analyse({
        line("12:34:56.123456", "1", "Write op:0x00000004 (SUBMIT_SM) status:0 trn:5"),
        line("12:34:56.200000", "1", "Write op:0x00000015 (ENQUIRE_LINK) trn:6"),
        line("12:34:56.300000", "1", "Read op:0x80000015 (ENQUIRE_LINK_RESP) trn:6"),
        line("12:34:56.373457", "1", "Read op:0x80000004 (SUBMIT_SM_RESP) status:0 trn:5"),
    });
    auto hits = grep(out, "session_update_pdu: at");
    ASSERT_EQ(hits.size(), 1u) << out;  // the ENQUIRE_LINK pair is not timed
    // 56.373457 s less 56.123456 s is 0.250001 s, hence 250001.
    EXPECT_NE(hits[0].find("at 2026-12-15_12:34:56 trn 5 x_n 250001 medians"), std::string::npos)
        << hits[0];
    EXPECT_NE(out.find("Total outgoing roundtrips on connector smsc: 1,"), std::string::npos)
        << out;
}

// Buckets are half powers of two: 2 log2(1000) is 19.93, so 1000 goes to 20, and INT64_MAX would
// give 126 but is held at 63. The table pins 3 to bucket 3 where the formula gives 4, which is why
// the sweep below starts at 4.
TEST(Kuvlfa, BucketOfALatency) {
    struct Case {
        int64_t latency;
        int bucket;
    } cases[] = {{2, 2}, {3, 3}, {4, 4}, {1000, 20}, {1234567890, 61}, {INT64_MAX, 63}};
    for (const Case &c : cases) EXPECT_EQ(buckets_value_to_index(c.latency), c.bucket) << c.latency;
    // Either side of every bucket's edge and of every power of two, against the defining
    // formula ceil(2 log2 x).
    for (int e = 4; e < 72; e++) {
        // Even e gives a power of two, odd e a rounded edge between two of them: e = 5 is 5.66, so
        // edge is 6 and the values 4 to 8 are tried.
        int64_t edge = int64_t(llround(pow(2.0, e / 2.0)));
        for (int64_t x = std::max<int64_t>(4, edge - 2); x <= edge + 2; x++) {
            // The sweep runs past the last bucket on purpose: from e = 64 on the formula exceeds
            // 63 and the cap is what gets tested.
            int want = std::min(63, int(ceil(2.0 * log2(double(x)))));
            ASSERT_EQ(buckets_value_to_index(x), want) << x;
        }
    }
    EXPECT_EQ(buckets_index_to_value(2), 2);
    // An index maps back to the upper edge of its bucket, 2^(20/2) = 1024, so the 1000 put into
    // bucket 20 above reads back as 1024.
    EXPECT_EQ(buckets_index_to_value(20), 1024);
}

// The values sit where a hand-made conversion goes astray: halves, which printf rounds to even
// (2.5 gives "2", 1.5 gives "2"), the sign kept on a zero (-0.4 gives "-0"), carries into a new
// digit (999999.5) and numbers too large for an integer type.
TEST(Kuvlfa, MediansAreWrittenAsPrintfWholeNumbers) {
    for (double v : {-1.0, 0.0,      -0.0,      -0.4,      -0.5,       0.5,      1.5,     2.5,
                     -2.5, 249999.5, 250001.49, -123456.7, 1e14 + 0.5, 3e15,     1e300,   9.0,
                     9.5,  10.0,     99.49,     999999.5,  -1000000.0, 1e14 - 1, 1e15 - 1}) {
        // 1e300 prints 301 digits, so 400 bytes hold every value here. lfa_append_whole() returns
        // the end of what it wrote and leaves the terminating NUL to its caller.
        char mine[400], ref[400];
        *lfa_append_whole(mine, v) = 0;
        snprintf(ref, sizeof ref, "%.0f", v);
        EXPECT_STREQ(mine, ref) << v;
    }
}

// The latency must be 40, from the second request; from the first it would be 1000040. The reply
// with trn 8 has no request, and the one on instance 4 must not take the request that instance 3
// sent under the same trn.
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

// Request 1 has status 1 and is dropped, so its reply finds nothing although that reply has status
// 0. Request 2 has no status and is kept, and the status 1 of its reply does not stop the timing.
// The filter thus bites on the request.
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

// Each pair tries one edge on its own trn, so a wrong result can be traced to its pair by the trn
// in the output.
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
    // Five pairs go in and three are timed. trn 3 would come out as minus one second, and the
    // comma in the stamp of trn 4 passes the line pattern but can not be read as a time.
    ASSERT_EQ(hits.size(), 3u) << out;
    // 3000 s are 3000000000 microseconds, above 2147483647, the largest signed 32-bit number.
    EXPECT_NE(hits[0].find("trn 1 x_n 3000000000 "), std::string::npos) << hits[0];
    // Found although the request says "0999" and the reply "0": both read as instance 0.
    EXPECT_NE(hits[1].find("trn 2 x_n 10 "), std::string::npos) << hits[1];
    EXPECT_NE(hits[2].find("trn 5 x_n 500 "), std::string::npos) << hits[2];
    // The model works on ln(1 + microseconds), which is not a number for a latency below -1, so
    // one negative latency let through would show here.
    EXPECT_EQ(out.find("nan"), std::string::npos) << out;
    EXPECT_NE(out.find("session_close: connector smsc instance 2000000000"), std::string::npos);
    EXPECT_NE(out.find("Total outgoing roundtrips on connector smsc: 3,"), std::string::npos)
        << out;
}

TEST(Kuvlfa, AnEmptyLogDirectoryPrintsOnlyTheClosingLine) {
    kuvtest::TestDir home;
    // KUVLFA_BIN is a string literal joined in at compile time. The program takes its base
    // directory from KUVDIR, and the quotes keep the path one word for the shell.
    std::string cmd = "KUVDIR='" + home.path() + "' " KUVLFA_BIN " > '" + home.path() + "/out'";
    int st = system(cmd.c_str());
    // system() returns a wait status, not an exit status, so it has to be taken apart before the
    // comparison.
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 0);
    EXPECT_EQ(home.read("out"), "kuv_close_sessions: closing sessions on 0 connectors\n");
}

// The order of reading decides the result: if pdu.out came first, its reply would meet no request
// and nothing would be timed.
TEST(Kuvlfa, AConnectorsRotatedFilesAreReadOldestFirst) {
    kuvtest::TestDir home;
    std::string log = home.path() + "/log";
    // The request sits in the rotated file, its reply in the current one.
    std::ofstream(log + "/pdu.out.1")
        << line("10:00:00.000000", "1", "Write op:0x00000004 (SUBMIT_SM) trn:9") << "\n";
    // Both files are written within moments of each other; the old date makes the rotated one
    // clearly the older.
    ASSERT_EQ(system(("touch -d '2020-01-01' '" + log + "/pdu.out.1'").c_str()), 0);
    std::ofstream(log + "/pdu.out")
        << line("10:00:00.000900", "1", "Read op:0x80000004 (SUBMIT_SM_RESP) trn:9") << "\n";
    // One run covers two things: -c out picks the connector, and the unknown -e must be reported
    // without stopping the work. The two streams go to separate files so that each message can be
    // looked for where it belongs.
    std::string cmd = "KUVDIR='" + home.path() + "' " KUVLFA_BIN " -c out -e x > '" + home.path() +
                      "/out' 2> '" + home.path() + "/err'";
    int st = system(cmd.c_str());
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 2) << "an unknown option is an error, the rest still runs";
    std::string out = home.read("out"), err = home.read("err");
    EXPECT_NE(out.find(": will examine connector `out'\n"), std::string::npos) << out;
    EXPECT_NE(out.find("trn 9 x_n 900 "), std::string::npos) << out;
    EXPECT_NE(err.find(": unknown option key `e'\n"), std::string::npos) << err;
    // The figures say their unit before the first of them.
    size_t unit = out.find(
        ": latencies are in microseconds; base levels and adjustments in "
        "ln(1 + microseconds)\n");
    EXPECT_NE(unit, std::string::npos) << out;
    EXPECT_LT(unit, out.find("x_n")) << out;
}

// Help, and the errors a user makes: each with its message and a status that is not 0.
TEST(Kuvlfa, HelpAndErrorsAnswerWithTheirStatus) {
    kuvtest::TestDir home;  // its log directory stays empty
    // An empty out_has or err_has is found in any text and so demands nothing; a row that wants
    // silence on stderr says so with err_empty.
    struct Case {
        std::string args;
        int status;
        std::string out_has, err_has;
        bool err_empty;
    } cases[] = {
        {"--help", 0, "Usage: kuvlfa [-c connector]", "", true},
        {"-h", 0, "microseconds", "", true},
        {"--verbose", 2, "closing sessions on 0 connectors", ": unknown option `--verbose'\nRun \"",
         false},
        {"-c nosuch", 1, "", ": no PDU log for connector `nosuch': can not open `", false},
        {"'" + home.path() + "/none.log'", 1, "", ": can not open `" + home.path() + "/none.log'",
         false},
        {"-k novalue", 2, ": the -k parameter must be 'key=value'\n", "--help", false},
    };
    for (const Case &c : cases) {
        std::string cmd = "KUVDIR='" + home.path() + "' " KUVLFA_BIN " " + c.args + " > '" +
                          home.path() + "/out' 2> '" + home.path() + "/err'";
        int st = system(cmd.c_str());
        ASSERT_TRUE(WIFEXITED(st));
        EXPECT_EQ(WEXITSTATUS(st), c.status) << c.args;
        std::string out = home.read("out"), err = home.read("err");
        EXPECT_NE(out.find(c.out_has), std::string::npos) << c.args << "\n" << out;
        EXPECT_NE(err.find(c.err_has), std::string::npos) << c.args << "\n" << err;
        if (c.err_empty) {
            EXPECT_EQ(err, "") << c.args;
        }
        // An unknown long option has to be named whole, as `--verbose', and not taken as a run of
        // one-letter keys starting with v.
        EXPECT_EQ(err.find("unknown option key `v'"), std::string::npos) << c.args << "\n" << err;
    }
    // A base directory without a log directory is an error too.
    std::string cmd = "KUVDIR='" + home.path() + "/nothing' " KUVLFA_BIN " > '" + home.path() +
                      "/out' 2> '" + home.path() + "/err'";
    int st = system(cmd.c_str());
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 1);
    // The program adds "/log/" to KUVDIR itself, and the failure shows on both streams: the path
    // on stdout, the general message on stderr.
    EXPECT_NE(home.read("out").find("can not open directory `" + home.path() + "/nothing/log/'"),
              std::string::npos);
    EXPECT_NE(home.read("err").find("can not open the log directory"), std::string::npos)
        << home.read("err");
}

// The hand-written reader of the common line must find what the pattern finds, group by group,
// wherever it answers at all; where it declines, the pattern alone decides.
struct Reading {
    // The return value of the reader or the pattern: above 0, the number of groups filled in.
    int rc = 0;
    // Offsets laid out as PCRE2 does it: group g runs from ov[2g] up to but not including ov[2g +
    // 1], and group 0 is the whole match. Nothing beyond the first rc groups may be read, since
    // the array starts out unset.
    size_t ov[2 * LFA_GROUPS];
};

Reading by_pattern(kuv_t *k, const std::string &l) {
    Reading r;
    r.rc = lfa_match_pattern(k, l.data(), l.size(), r.ov);
    return r;
}

// "" when the two agree (or the hand reader declines), else what differs.
std::string disagreement(kuv_t *k, const std::string &l, bool *recognised) {
    Reading fast;
    fast.rc = lfa_match_common(l.data(), l.size(), fast.ov);
    *recognised = fast.rc > 0;
    // Declining is no disagreement, so the caller learns of it through recognised and can tell it
    // from a match that agreed.
    if (fast.rc <= 0) return "";
    Reading pat = by_pattern(k, l);
    // Checked before the offsets, because with different counts one side would have groups the
    // other never filled.
    if (pat.rc != fast.rc)
        return "rc " + std::to_string(fast.rc) + " against " + std::to_string(pat.rc);
    // The start and end of a group have to match even when it took no part, so both sides must
    // mark such a group the same way.
    for (int g = 0; g < fast.rc; g++)
        if (fast.ov[2 * g] != pat.ov[2 * g] || fast.ov[2 * g + 1] != pat.ov[2 * g + 1])
            return "group " + std::to_string(g);
    return "";
}

// A row with false demands that the hand reader declines, not that the line is no match: the row
// starting with "x" is one the pattern still finds. Lines are passed with their length, so the row
// with NUL bytes inside needs the explicit 33; without it the text would end at the first NUL.
TEST(KuvlfaReader, TheCommonLineReaderAgreesWithThePattern) {
    const std::string t = "2026-12-15 12:34:56.123456";
    struct Case {
        std::string line;
        bool recognised;
    } cases[] = {
        {t + " INFO  (out,0) Write op:0x00000004 (SUBMIT_SM) status:0 trn:5", true},
        {t + " INFO (out,12) Read op:0x80000004 (SUBMIT_SM_RESP) trn:5", true},
        {t + " INFO (out,1) Read", true},
        {t + " INFO (out,1) Write ", true},
        {t + " INFO (out,1) Readx op:1", true},             // (Read|Write) needs no space after
        {t + " INFO (out,1) Read op: 0x4 (X) a:b", true},   // one space after "op:" is taken
        {t + " INFO (out,1) Read op:  0x4 (X) a:b", true},  // two are not: all goes to the rest
        {t + " INFO (out,1) Read op:", true},
        {t + " INFO (out,1) Read op: ", true},
        {t + " INFO (out,1) Read (SUBMIT_SM) trn:1", true},
        {t + " INFO (out,1) Read op:4 () trn:1", true},    // "()" is no name
        {t + " INFO (out,1) Read op:4 (SUB trn:1", true},  // nor an unclosed one
        {t + " INFO (out,1) Read op:4 (A (B) C) trn:1", true},
        {t + " INFO (out,1) Read op:4 (A)(B) trn:1", true},
        {t + " INFO (out,1) Read op:4 (A)trn:1", true},
        {t + " INFO (a b(c),7) Read trn:1", true},  // the name runs to the first comma
        {t + " INFO (a b(c,d),7) Read trn:1", false},
        {t + "\tINFO (out,1) Read trn:1", false},
        {t + " INFO(x (out,1) Read trn:1", true},
        {t + " (out,1) Read trn:1", false},  // no level word
        {t + "  INFO (out,1) Read trn:1", false},
        {t + " INFO (out,) Read trn:1", false},
        {t + " INFO (,1) Read trn:1", false},
        {t + " INFO (out,1x) Read trn:1", false},
        {t + " INFO (out,1)Read trn:1", false},
        {t + " INFO (out,1) Connected to 1.2.3.4:2775", false},
        {t + " INFO (out,1) Disconnected from 1.2.3.4:2775", false},
        {t + " INFO (out,1) Incoming connection from 1.2.3.4:40000 x", false},
        {t + " INFO (out,1) read trn:1", false},
        {"2026-12-15 12:34:56,123456 INFO (out,1) Read trn:1", true},  // '.' is any byte
        {"2026-12-15 12:34:56\n123456 INFO (out,1) Read trn:1", false},
        {t + " INFO (out,1) Read op:0x4 (X) trn:1\ntrn:2", false},  // '.*' stops at LF
        {t + " INFO (o\nut,1) Read op:0x\n4 (X\nY) trn:1", true},   // the classes take it
        {"x" + t + " INFO (out,1) Read trn:1", false},  // the pattern finds it further on
        {"2026-12-1a 12:34:56.123456 INFO (out,1) Read trn:1", false},
        {t + " INFO (out,1) Read op:4 (X) trn:1 " + t + " INFO (in,2) Write", true},
        {t + " INFO (out," + std::string(40, '9') + ") Read trn:1", true},
        {t + std::string(" INFO (o\0t,1) Read op:\0 (\0) trn:\0", 33), true},
        {"", false},
        {t, false},
    };
    // One analyser serves all rows, as matching needs no more of it than what kuv_init() set up.
    kuv_t k;
    ASSERT_EQ(kuv_init(&k), 0);
    for (const Case &c : cases) {
        bool recognised = false;
        EXPECT_EQ(disagreement(&k, c.line, &recognised), "") << c.line;
        EXPECT_EQ(recognised, c.recognised) << c.line;
        // For a declined line there may be no match at all, so the check on the offsets below
        // would have nothing to read.
        if (!recognised) continue;
        Reading r = by_pattern(&k, c.line);
        EXPECT_EQ(r.ov[0], 0u) << c.line; /* the pattern matched from the first byte too */
    }
    kuv_free(&k);
}

// A random log of common lines, near misses and other line kinds: kuvlfa prints the same bytes
// whether or not the hand reader takes part, under each usual set of options.
TEST(KuvlfaReader, ARandomLogGivesTheSameOutputWithAndWithoutTheCommonLineReader) {
    // The seed is fixed so that a line that fails comes up again on the next run.
    std::mt19937 rng(20261215);
    // Picks one entry evenly, so an entry written more than once is that much likelier: ") " three
    // times and ")" once gives three in four.
    auto pick = [&](std::initializer_list<const char *> v) {
        return std::string(v.begin()[rng() % v.size()]);
    };
    std::vector<std::string> lines;
    int recognised = 0;
    int64_t clock = 0;
    kuv_t k;
    ASSERT_EQ(kuv_init(&k), 0);
    for (int i = 0; i < 20000; i++) {
        // Mostly forward in small steps, now and then back a little or on by hours.
        clock += rng() % 20 == 0 ? int64_t(rng() % 7200) * 1000000 - 200000 : rng() % 3000;
        // The clock counts microseconds from the start of the 14th. For example 3723000042 is 3723
        // s and 42 microseconds and is stamped 01:02:03.000042.
        int64_t sec = clock / 1000000;
        char stamp[40];
        snprintf(stamp, sizeof stamp, "2026-12-%02d %02d:%02d:%02d.%06d", int(14 + sec / 86400),
                 int(sec / 3600 % 24), int(sec / 60 % 60), int(sec % 60), int(clock % 1000000));
        std::string l = stamp;
        l += pick({" INFO  ", " DEBUG ", " WARNING ", " INFO(x ", "  INFO "});
        // The ")" without a blank puts the verb straight after the bracket, a near miss that the
        // hand reader declines.
        l += "(" + pick({"out", "in", "smsc", "a b", "out"}) + "," + std::to_string(rng() % 5) +
             pick({") ", ") ", ") ", ")"});
        // One draw settles the verb, the code and the name together, so that most lines are
        // consistent and replies have requests to meet.
        bool reply = rng() % 2;
        // Requests written and replies read, as an outgoing connector logs them, mostly.
        l += rng() % 8 ? (reply ? "Read" : "Write")
                       : pick({"Read", "Write", "Connected to 1.2.3.4:2775",
                               "Disconnected from 1.2.3.4:2775", "Readout"});
        // The empty entry joins the code to the verb, as in "Read0x80000004", which still matches
        // because the verb needs no blank after it.
        l += pick({" op:", " op:", " op:", " op: ", " op:  ", ""});
        l += reply ? "0x80000004" : "0x00000004";
        if (rng() % 500 == 0)
            l += " (BIND_TRANSMITTER_RESP)"; /* drops every pending request */
        else
            l += reply ? pick({" (SUBMIT_SM_RESP)", " (SUBMIT_SM_RESP)", " (DELIVER_SM_RESP)",
                               " (ENQUIRE_LINK_RESP)", " (SUBMIT_SM_RESP"})
                       : pick({" (SUBMIT_SM)", " (SUBMIT_SM)", " (DELIVER_SM)", " (ENQUIRE_LINK)",
                               " ()"});
        // Up to five extra pairs, some with an empty key or a double blank. A " trn:" among them
        // does not count, since the last value of a key wins and one more trn follows.
        int params = rng() % 6;
        for (int p = 0; p < params; p++) {
            l += pick({" status:", " trn:", " DATACODING:", " ESMCLASS:", " kw:", "  x:", " :"});
            l += std::to_string(rng() % 4);
        }
        // With just 50 numbers, requests repeat and replies often find one waiting; a wide range
        // would leave hardly anything timed.
        l += " trn:" + std::to_string(rng() % 50);
        // About one line in 50 has a byte overwritten at a random place, the time stamp included,
        // with a line feed, a tab, a blank, a bracket or a comma.
        if (rng() % 50 == 0) l[rng() % l.size()] = "\n\t (),:"[rng() % 6];
        bool fast = false;
        EXPECT_EQ(disagreement(&k, l, &fast), "") << l;
        recognised += fast;
        lines.push_back(l);
    }
    kuv_free(&k);
    EXPECT_GT(recognised, 5000); /* the hand reader does take its share */
    // The first set keeps the defaults, so the plain run is compared as well.
    Options sets[4];
    sets[1].split_key = "kw";
    sets[2].filter_key = "status";
    sets[2].filter_value = "0";
    sets[3].split_key = "op";
    sets[3].tolerance = 0.5;
    // Taken by reference because the loop switches pattern_only on for the second run; everything
    // else stays equal between the two.
    for (Options &o : sets) {
        std::string fast = analyse(lines, o);
        o.pattern_only = true;
        std::string pattern = analyse(lines, o);
        // Guards against two outputs that agree because hardly anything was timed.
        EXPECT_GT(grep(pattern, "session_update_pdu: at").size(), 100u);
        // Compared with == inside EXPECT_TRUE so that a failure does not print two outputs of
        // 20000 lines.
        EXPECT_TRUE(fast == pattern) << "split " << o.split_key << " filter " << o.filter_key;
    }
}

// The key:value walk against the pair pattern it follows, matched from left to right as a
// global match goes: every known key's field reads its last value as strtol would, the split
// and filter keys keep their last value, whatever the spacing, colons and lengths (short and
// long parameter texts take different ways through the walk).
TEST(KuvlfaReader, KeyValuePairsAreThoseOfThePairPattern) {
    // The test works out the expected fields with PCRE2 and strtol and holds pdu_parse_params()
    // against them.
    int err = 0;
    PCRE2_SIZE off = 0;
    // A key has neither blank nor colon, while a value runs to the next blank and may hold colons:
    // "kw:a:b" gives kw the value "a:b".
    pcre2_code *pair = pcre2_compile((PCRE2_SPTR) "([^ :]+):([^ ]+) *", PCRE2_ZERO_TERMINATED, 0,
                                     &err, &off, nullptr);
    ASSERT_NE(pair, nullptr);
    pcre2_match_data *md = pcre2_match_data_create_from_pattern(pair, nullptr);
    // The pieces are joined with nothing between them, so keys run into values and colons double
    // up. The number of 20 digits is above LONG_MAX, which strtol answers with LONG_MAX.
    static const char *const pieces[] = {
        "trn", "status", "ESMCLASS", "DATACODING", "REGISTEREDDELIVERY",   "kw",  "x",  ":", " ",
        "  ",  "1",      "-3",       "007",        "99999999999999999999", "a:b", "+4", "z"};
    std::mt19937 rng(66);
    kuv_t k;
    ASSERT_EQ(kuv_init(&k), 0);
    k.split_key = "kw";
    k.filter_key = "x";
    // Reads a value the way the parser should: "007" is 7, "+4" is 4 and "-3z" is -3, while a
    // value with no number at its start, such as "z", gives the default.
    auto number = [](const std::string &v, long none) {
        char *end = nullptr;
        long n = strtol(v.c_str(), &end, 10);
        return end == v.c_str() || v.empty() || v[0] == ' ' ? none : n;
    };
    for (int n = 0; n < 30000; n++) {
        std::string text;
        // From 0 to 23 pieces, so an empty text and texts on both sides of the short and long ways
        // occur.
        int count = int(rng() % 24);
        for (int i = 0; i < count; i++) text += pieces[rng() % (sizeof pieces / sizeof *pieces)];
        std::map<std::string, std::string> last;
        // A match gives 3 groups: the whole, the key and the value. The search goes on where the
        // last match ended, past its trailing blanks, and storing by key lets a later value
        // replace an earlier one.
        for (size_t at = 0; at < text.size();) {
            if (pcre2_match(pair, (PCRE2_SPTR)text.data(), text.size(), at, 0, md, nullptr) < 3)
                break;
            PCRE2_SIZE *ov = pcre2_get_ovector_pointer(md);
            last[text.substr(ov[2], ov[3] - ov[2])] = text.substr(ov[4], ov[5] - ov[4]);
            at = ov[1];
        }
        // A new pdu_t each round, so no value can carry over from the text before.
        pdu_t pdu;
        pdu_parse_params(&k, text.data(), text.size(), &pdu);
        // A key that is absent and a value that is no number give the same default: -1 for trn,
        // since 0 can be a real one, and 0 for the other fields.
        auto field = [&](const char *key, long none) {
            return last.count(key) ? number(last[key], none) : none;
        };
        ASSERT_EQ(pdu.trn, field("trn", -1)) << text;
        // The expected number is cut to int as the field is, so a value too large for int is
        // compared in the form it is stored in. trn above is compared at full width.
        ASSERT_EQ(pdu.status, int(field("status", 0))) << text;
        ASSERT_EQ(pdu.esm_class, int(field("ESMCLASS", 0))) << text;
        ASSERT_EQ(pdu.data_coding, int(field("DATACODING", 0))) << text;
        ASSERT_EQ(pdu.registered_delivery, int(field("REGISTEREDDELIVERY", 0))) << text;
        ASSERT_EQ(pdu.split_value, last.count("kw") ? last["kw"] : "") << text;
        // The flag is checked beside the value because it tells whether the filter key was seen at
        // all, which a request without that key depends on.
        ASSERT_EQ(pdu.has_filter, last.count("x") > 0) << text;
        ASSERT_EQ(pdu.filter_value, last.count("x") ? last["x"] : "") << text;
    }
    kuv_free(&k);
    pcre2_match_data_free(md);
    pcre2_code_free(pair);
}

}  // namespace
