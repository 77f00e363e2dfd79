// Message-body templates: a received text cut into options by the keywords of a template.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "messages/keyword.h"
#include "messages/option.h"
#include "messages/template.h"

namespace {

using Options = std::vector<std::pair<std::string, std::string>>;

// The keyword table is set up and torn down around each test, since both parse_message and the
// name lookup in parse work with keywords.
class Template : public ::testing::Test {
   protected:
    void SetUp() override { qrp_init_options(); }
    void TearDown() override { qrp_options_shutdown(); }

    // The options that parse_message appends, as keyword and value, in slot order.
    static Options parse(const char *tmpl, const std::string &msg, int kwmaxlen = 140,
                         int charcode = 3) {
        // In these tests charcode 3 stands for Latin-1 and 1 for GSM 7-bit.
        qrp_oh_t *oh = qrp_options_alloc(8);
        parse_message(oh, tmpl, msg.data(), static_cast<int>(msg.size()), kwmaxlen, charcode);
        Options out;
        for (int i = 0; i < qrp_oh_noptions(oh); i++) {
            const qrp_option_t *o = static_cast<qrp_option_t *>(oh->options.ptr[i]);
            int len = 0;
            const char *p = qrp_option_get2(o, &len);
            // Built from pointer and length because a value can contain a zero byte, as the GSM
            // test shows. The copy also lets the option list be freed before returning.
            out.emplace_back(qrp_getkeyword(o->key), std::string(p, len));
        }
        qrp_options_free(oh);
        return out;
    }
};

}  // namespace

// Each template word takes one value up to the separator that follows it, except MESSAGE, which
// takes all the rest, so a DESTADDR after it gets nothing. MESSAGE also gets the keyword back in
// front: "ABC 555 hello" gives KEYWORD "ABC", DESTADDR "555" and MESSAGE "ABC hello".
TEST_F(Template, CutsTheTextByKeywordsAndSeparators) {
    struct Case {
        // Template words may also be key numbers, as in "8 16", which cuts like "DESTADDR
        // MESSAGE". An unknown word such as FOO takes no text, while ORIGIN uses up "home" without
        // leaving an option.
        const char *tmpl;
        std::string msg;
        // Cuts the keyword, and MESSAGE sees the cut form too: with 3, "HELLO WORLD" becomes "HEL"
        // and "HEL WORLD".
        int kwmaxlen;
        // Order matters and a key may come twice, as SUBJECT does around KEYWORD. Two blanks in
        // the text enclose an empty value, whereas two commas in the template count as one.
        Options want;
    } cases[] = {
        {"KEYWORD MESSAGE", "STOP now", 140, {{"KEYWORD", "STOP"}, {"MESSAGE", "STOP now"}}},
        {"KEYWORD DESTADDR MESSAGE",
         "ABC 555 hello",
         140,
         {{"KEYWORD", "ABC"}, {"DESTADDR", "555"}, {"MESSAGE", "ABC hello"}}},
        {"KEYWORD MESSAGE", "HELLO WORLD", 3, {{"KEYWORD", "HEL"}, {"MESSAGE", "HEL WORLD"}}},
        {"KEYWORD", "STOP ", 140, {{"KEYWORD", "STOP"}}},
        {"KEYWORD MESSAGE", "single", 140, {{"KEYWORD", "single"}}},
        {"FOO MESSAGE", "hi there", 140, {{"MESSAGE", "hi there"}}},
        {"KEYWORD,SUBJECT", "a,b", 140, {{"KEYWORD", "a"}, {"SUBJECT", "b"}}},
        {"KEYWORD,,SUBJECT", "a,b", 140, {{"KEYWORD", "a"}, {"SUBJECT", "b"}}},
        {"SUBJECT,KEYWORD,SUBJECT",
         "x,y,z",
         140,
         {{"SUBJECT", "x"}, {"KEYWORD", "y"}, {"SUBJECT", "z"}}},
        {"KEYWORD MESSAGE DESTADDR",
         "go on now",
         140,
         {{"KEYWORD", "go"}, {"MESSAGE", "go on now"}}},
        {"ORIGIN MESSAGE", "home text", 140, {{"MESSAGE", "text"}}},
        {"DESTADDR MESSAGE", "555 text", 140, {{"DESTADDR", "555"}, {"MESSAGE", "text"}}},
        {"KEYWORD SUBJECT", "a  b", 140, {{"KEYWORD", "a"}, {"SUBJECT", ""}}},
        {"16 8", "text 123", 140, {{"MESSAGE", "text 123"}}},
        {"8 16", "123 text", 140, {{"DESTADDR", "123"}, {"MESSAGE", "text"}}},
        {"", "anything", 140, {}},
        {"KEYWORD MESSAGE", "", 140, {{"KEYWORD", ""}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.tmpl) + " | " + c.msg);
        EXPECT_EQ(parse(c.tmpl, c.msg, c.kwmaxlen), c.want);
    }
}

TEST_F(Template, ControlCharactersEndValuesInLatin1) {
    // A separator other than a blank still stops at a line end, a tab or any other control
    // character, and a blank separator stops at every kind of white space.
    EXPECT_EQ(parse("KEYWORD,SUBJECT", "ab\ncd,ef"),
              (Options{{"KEYWORD", "ab"}, {"SUBJECT", "cd,ef"}}));
    // The carriage return ends SUBJECT, and "ef" is dropped because the template has no word left
    // to take it.
    EXPECT_EQ(parse("KEYWORD,SUBJECT", "ab,cd\ref"),
              (Options{{"KEYWORD", "ab"}, {"SUBJECT", "cd"}}));
    // The tab ends the keyword, yet MESSAGE keeps it between the two words instead of a blank.
    EXPECT_EQ(parse("KEYWORD MESSAGE", "STOP\tall"),
              (Options{{"KEYWORD", "STOP"}, {"MESSAGE", "STOP\tall"}}));
    // The literal is split so that the 3 is not read as part of the hex escape. 0x7F ends DESTADDR
    // in place of the semicolon, which then stays inside SUBJECT.
    EXPECT_EQ(parse("DESTADDR;SUBJECT", std::string("12\x7f"
                                                    "3;x")),
              (Options{{"DESTADDR", "12"}, {"SUBJECT", "3;x"}}));
    // The last value of a template is ended by a control character too, so the "z" is lost.
    EXPECT_EQ(parse("SUBJECT", "a\x01z"), (Options{{"SUBJECT", "a"}}));

    // In other character codes only the separator ends a value (and, in GSM 7-bit, a line
    // feed where the separator is a blank).
    EXPECT_EQ(parse("KEYWORD,SUBJECT", "ab\ncd,ef", 140, 2),
              (Options{{"KEYWORD", "ab\ncd"}, {"SUBJECT", "ef"}}));
    // The same line feed ends the value here but not in the next check, where the separator is a
    // comma.
    EXPECT_EQ(parse("KEYWORD MESSAGE", "ab\ncd ef", 140, 1),
              (Options{{"KEYWORD", "ab"}, {"MESSAGE", "ab\ncd ef"}}));
    EXPECT_EQ(parse("KEYWORD,SUBJECT", "ab\ncd,ef", 140, 1),
              (Options{{"KEYWORD", "ab\ncd"}, {"SUBJECT", "ef"}}));
}

TEST_F(Template, ValuesOtherThanKeywordsAreConvertedToLatin1) {
    // GSM 7-bit: 0x00 is "@", 0x7B is "ä"; the keyword itself is kept unconverted.
    std::string gsm = std::string("K\x00", 2) + " " + std::string("\x7B\x00", 2);
    // The strings in gsm are built with explicit lengths, since a zero byte would otherwise end
    // them.
    Options got = parse("KEYWORD SUBJECT", gsm, 140, 1);
    EXPECT_EQ(got, (Options{{"KEYWORD", std::string("K\x00", 2)}, {"SUBJECT", "\xE4@"}}));
}

TEST_F(Template, MissingInputsDoNothing) {
    qrp_oh_t *oh = qrp_options_alloc(8);
    parse_message(oh, nullptr, "text", 4, 140, 3);
    parse_message(oh, "MESSAGE", nullptr, 4, 140, 3);
    parse_message(nullptr, "MESSAGE", "text", 4, 140, 3);
    EXPECT_EQ(qrp_oh_noptions(oh), 0);
    // A length of -1 means that the text runs up to its terminating zero.
    parse_message(oh, "MESSAGE", "text", -1, 140, 3);
    EXPECT_STREQ(qrp_oh_get(oh, QRP_KEY_MESSAGE), "text");
    qrp_options_free(oh);
}

TEST_F(Template, OverlongTemplateKeywordIsLookedUpByItsStart) {
    // The 300 letters match no keyword, so like any unknown word they take no text and MESSAGE
    // receives all of it.
    std::string tmpl = std::string(300, 'A') + " MESSAGE";
    EXPECT_EQ(parse(tmpl.c_str(), "x y"), (Options{{"MESSAGE", "x y"}}));
}
