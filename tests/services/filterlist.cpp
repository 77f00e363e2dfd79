// Condition lines and conditional-result lists: parsing (keys, operators, values, errors),
// each operator on text and number options, absent options, custom options and SMPP
// optional-parameter tags, and result files read on first use and again after a refresh.
#include <gtest/gtest.h>

#include <string>

#include "foundation/log.h"
#include "foundation/vbuf.h"
#include "messages/keyword.h"
#include "messages/queue.h"
#include "services/filterlist.h"
#include "support/lists.h"
#include "support/logcapture.h"
#include "support/storedir.h"

namespace {

// The fixture's message is what every expected value rests on: DESTADDR is the text 4670123,
// SOURCEADDR the text 123 and DCS the number 8. KEYWORD is never set, so the tests use it as the
// absent option; adding it here would turn several expectations around.
class Conditions : public ::testing::Test {
   protected:
    kuvtest::StoreDir dir;
    kuvtest::LogCapture log;
    QE *qe = nullptr;

    void SetUp() override {
        xloglevel = XLOG_DEBUG2;
        kuvtest::register_list_types();
        qrp_init_options();
        filterlists_init();
        qe = qe_create();
        qe_option_replace(qe, QRP_KEY_DESTADDR, "4670123");
        qe_option_replace(qe, QRP_KEY_SOURCEADDR, "123");
        qe_option_replaceint(qe, QRP_KEY_DCS, 8);
    }
    void TearDown() override {
        qe_free0(qe);
        filterlists_cleanup();
    }
    // -1: the line does not parse; else whether it holds for qe.
    int holds(const char *line) {
        pbuf_t *c = conditions_parse(line);
        // A refused line gives null, while an empty one gives a list of no conditions, so -1
        // cannot be mixed up with a line that merely fails to match.
        if (!c) return -1;
        int r = conditions_match(c, qe);
        pbuf_free(c);
        return r;
    }
};

// The rows mark the line between dropped and refused input. A key and operator with nothing after
// them add no condition, so "DESTADDR=" parses to an empty list, whereas a comma with no key
// behind it refuses the whole line. Blanks before the key and around the operator are skipped, but
// one after the value stays, hence "23 " with its trailing blank. Keys may also be plain numbers,
// decimal or hexadecimal.
TEST_F(Conditions, Parse) {
    struct Case {
        const char *line;
        int count;  // -1: refused
        int key0, op0;
        const char *value0;
    } cases[] = {
        {"DESTADDR^46,SOURCEADDR=123", 2, QRP_KEY_DESTADDR, CONDITION_OP_BEGINS, "46"},
        {"  DESTADDR  $  23 ,  DCS>3", 2, QRP_KEY_DESTADDR, CONDITION_OP_ENDS, "23 "},
        {"8~^46[0-9]+$", 1, 8, CONDITION_OP_REGEXP, "^46[0-9]+$"},
        {"0x1401<AB", 1, 0x1401, CONDITION_OP_LT, "AB"},
        {"0=x", 1, 0, CONDITION_OP_EQ, "x"},
        {"*MYOPT=abc", 1, CUSTOM_OPTION, CONDITION_OP_EQ, "abc"},
        {"DESTADDR=", 0, 0, 0, nullptr},
        {"DESTADDR=1,SOURCEADDR>", 1, QRP_KEY_DESTADDR, CONDITION_OP_EQ, "1"},
        {"", 0, 0, 0, nullptr},
        {"NOSUCHKEY=1", -1, 0, 0, nullptr},
        {"DESTADDR!1", -1, 0, 0, nullptr},
        {"DESTADDR", -1, 0, 0, nullptr},
        {"=1", -1, 0, 0, nullptr},
        {"DESTADDR~(", -1, 0, 0, nullptr},
        {"DESTADDR=1,", -1, 0, 0, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        pbuf_t *conds = conditions_parse(c.line);
        if (c.count < 0) {
            EXPECT_EQ(conds, nullptr);
            continue;
        }
        ASSERT_NE(conds, nullptr);
        EXPECT_EQ(pbuf_size(conds), c.count);
        // Only the first condition is compared in detail; the rows with count 0 have none to
        // fetch.
        if (c.count > 0) {
            auto *k = static_cast<condition_t *>(pbuf_getat(conds, 0));
            EXPECT_EQ(k->key, c.key0);
            EXPECT_EQ(k->op, c.op0);
            EXPECT_STREQ(qrp_option_get(&k->value), c.value0);
        }
        pbuf_free(conds);
    }
    // Positions count from 0: DESTADDR fills 0 to 7, so the operator is looked for at 8.
    EXPECT_TRUE(log.contains("unknown operator at pos 8: DESTADDR!1"));
    EXPECT_TRUE(log.contains("regexp `(' error at"));
}

// All conditions of a line must hold. In the last row DESTADDR is equal and the absent KEYWORD
// passes, but 8 is not above 100, so the result is 0. An expression may match anywhere unless
// anchored: 70.2 finds 7012 inside 4670123, while ^70 fails because the text starts with 46.
TEST_F(Conditions, Match) {
    struct Case {
        const char *line;
        int holds;
    } cases[] = {
        {"DESTADDR^46,SOURCEADDR=123", 1},
        {"DESTADDR^46,SOURCEADDR=12", 0},
        {"DESTADDR^4670123456", 0},  // a shorter option fails
        {"DESTADDR$123", 1},
        {"DESTADDR~70.2", 1},
        {"DESTADDR~^70", 0},
        {"DESTADDR<5", 1},  // text: 46 sorts before 5
        {"DESTADDR>5", 0},
        {"DCS>3", 1},  // number: 8 > 3
        {"DCS<10", 1},
        {"DCS=8", 1},
        {"DCS^8", 1},
        {"DCS~8", 0},          // no expressions on numbers
        {"KEYWORD=HELLO", 1},  // absent: = ^ $ hold
        {"KEYWORD^X", 1},
        {"KEYWORD$X", 1},
        {"KEYWORD<X", 0},
        {"KEYWORD>X", 0},
        {"KEYWORD~^$", 1},
        {"DESTADDR=4670123,KEYWORD=x,DCS>100", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(holds(c.line), c.holds);
    }
    // These texts come from rows of the table, the first from DCS~8, and must be spelled exactly
    // as they are logged.
    EXPECT_TRUE(log.contains("unsupported value type for regexp matching of key"));
    EXPECT_TRUE(log.contains("no, comparision with option"));
    // Having no list at all counts as having no conditions, which holds.
    EXPECT_EQ(conditions_match(nullptr, qe), 1);
}

TEST_F(Conditions, CustomOptionsAndSmppTags) {
    EXPECT_EQ(holds("*MYOPT=abc"), 0) << "no custom option";
    // 5 and 3 are the lengths of MYOPT and abc, and must change along with them.
    qe_option_add_custom(qe, "MYOPT", 5, "abc", 3);
    EXPECT_EQ(holds("*MYOPT=abc"), 1);
    EXPECT_EQ(holds("*MYOPT^ab"), 1);
    // An absent custom option fails on =, unlike the absent KEYWORD in Match, which holds.
    EXPECT_EQ(holds("*OTHER=abc"), 0);
    EXPECT_TRUE(log.contains("no, qe has custom key `MYOPT'"));

    EXPECT_EQ(holds("0x1401^AB"), 0);
    qe_option_add(qe, QRP_KEY_SMPPOPTION, "0x1402:ABC");
    EXPECT_EQ(holds("0x1401^AB"), 0) << "another tag";
    // 5121 is 0x1401, so the tag matches by its number and not by how it is written.
    qe_option_add(qe, QRP_KEY_SMPPOPTION, "5121:ABC");
    EXPECT_EQ(holds("0x1401^AB"), 1) << "decimal tag";
    // 5122 is 0x1402: the option added first is still found beside the second one, so the search
    // does not stop at the first SMPP option.
    EXPECT_EQ(holds("5122=ABC"), 1);
    EXPECT_EQ(holds("5122=AB"), 0);
}

TEST_F(Conditions, ResultLists) {
    // Each line is a result, a TAB and its conditions. Comment lines and empty lines count for
    // nothing, which leaves the three results expected in the log, and "# Sweden" is cut off the
    // value 46. The order matters: 4670123 begins with both 4670 and 46, and the first line that
    // holds gives 0.5.
    dir.write("prices.txt",
              "# price table\n"
              "0.5\tDESTADDR^4670\n"
              "\n"
              "0.7\tDESTADDR^46# Sweden\n"
              "1.0\t\n");
    filterlist_t *l = filterlist_findbyname("prices.txt");
    ASSERT_NE(l, nullptr);
    // One name gives one shared list, so a pointer kept by a caller also sees what a later refresh
    // brings.
    EXPECT_EQ(filterlist_findbyname("prices.txt"), l);
    EXPECT_EQ(filterlist_findbyname(""), nullptr);
    EXPECT_EQ(filterlist_findbyname(nullptr), nullptr);
    vbuf_t *out = vbuf_create(0, 0);
    EXPECT_EQ(filterlist_match(l, qe, out), 1);
    EXPECT_STREQ(vbuf_tostring(out), "0.5");
    EXPECT_TRUE(log.contains("found 3 conditional results"));
    qe_option_replace(qe, QRP_KEY_DESTADDR, "4612");
    // The same buffer serves every call: a match replaces the earlier text, so 0.7 is expected and
    // not 0.50.7.
    EXPECT_EQ(filterlist_match(l, qe, out), 1);
    EXPECT_STREQ(vbuf_tostring(out), "0.7");
    qe_option_replace(qe, QRP_KEY_DESTADDR, "47");
    EXPECT_EQ(filterlist_match(l, qe, out), 1);
    EXPECT_STREQ(vbuf_tostring(out), "1.0") << "no conditions: holds";

    // Read again only after a refresh.
    dir.write("prices.txt", "2.0\tDESTADDR^47\n");
    // The destination is still 47, which the new file would answer with 2.0; getting 1.0 proves
    // that the lines in memory were used.
    EXPECT_EQ(filterlist_match(l, qe, out), 1);
    EXPECT_STREQ(vbuf_tostring(out), "1.0");
    filterlists_refresh();
    EXPECT_EQ(filterlist_match(l, qe, out), 1);
    EXPECT_STREQ(vbuf_tostring(out), "2.0");

    // A line without TAB stops the file; the list stays unread and gives no result.
    dir.write("prices.txt", "3.0\tDESTADDR^47\nbroken line\n4.0\tDESTADDR^4\n");
    filterlists_refresh();
    // The line for 3.0 stands above the broken one and would hold for 47, yet a partly read list
    // must not answer.
    EXPECT_EQ(filterlist_match(l, qe, out), 0);
    EXPECT_TRUE(log.contains("missing Tab on line 2"));
    EXPECT_EQ(pbuf_size(l->condlist), 1) << "lines above it stay";
    EXPECT_EQ(l->flags & FILTERLIST_LOADED, 0);
    dir.write("prices.txt", "3.0\tDESTADDR^47\n");
    // No refresh comes before this call. The flag left unset by the failed read is enough to have
    // the repaired file read.
    EXPECT_EQ(filterlist_match(l, qe, out), 1) << "tried again at every use";
    EXPECT_STREQ(vbuf_tostring(out), "3.0");

    filterlist_t *missing = filterlist_findbyname("/nonexistent/prices.txt");
    EXPECT_EQ(filterlist_match(missing, qe, out), 0);
    EXPECT_TRUE(log.contains("can't open /nonexistent/prices.txt"));
    EXPECT_EQ(filterlist_match(nullptr, qe, out), 0);
    EXPECT_EQ(filterlist_match(l, nullptr, out), 0);
    vbuf_destroy(out);
}

}  // namespace
