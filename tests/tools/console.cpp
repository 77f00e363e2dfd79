// The console's line parser: words, quoted words, the syntax error that ends the console,
// and the bounds of 256 bytes a line and 10 arguments, refused rather than cut.
#include "tools/console.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct Parsed {
    bool ok;
    int fatal;
    std::string cmd;
    std::vector<std::string> args;
};

Parsed parse(const std::string &line) {
    Parsed p{false, 0, "", {}};
    testing::internal::CaptureStdout();
    cmd_t *c = parsecmd(line.c_str(), &p.fatal);
    testing::internal::GetCapturedStdout();
    if (!c) return p;
    p.ok = true;
    p.cmd = c->cmd;
    for (char *a : c->args)
        if (a) p.args.push_back(a);
    xcmd_free(c);
    return p;
}

TEST(Parsecmd, WordsAndQuotes) {
    struct Case {
        const char *line;
        const char *cmd;
        std::vector<std::string> args;
    } cases[] = {
        {"send 123 \"two words\"\n", "send", {"123", "two words"}},
        {"  delete   0x10  \n", "delete", {"0x10"}},
        {"send 1 a\"b\n", "send", {"1", "a\"b"}},   // a quote inside a plain word
        {"send 1 \"\" x", "send", {"1", "", "x"}},  // two quotes: an empty argument
        {"send 1 \"open to the end", "send", {"1", "open to the end"}},
        {"help\tqueue", "help\tqueue", {}},  // only the blank separates
        {"   \n", "", {}},
    };
    for (const Case &c : cases) {
        Parsed p = parse(c.line);
        ASSERT_TRUE(p.ok) << c.line;
        EXPECT_EQ(p.cmd, c.cmd) << c.line;
        EXPECT_EQ(p.args, c.args) << c.line;
    }
}

TEST(Parsecmd, ACloseQuoteFollowedByACharacterIsASyntaxError) {
    testing::internal::CaptureStdout();
    int fatal = 0;
    EXPECT_EQ(parsecmd("send 1 \"a\"b\n", &fatal), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Syntax error\n");
    EXPECT_EQ(fatal, 1);
}

TEST(Parsecmd, BoundsAreRefusedNotCut) {
    // 255 characters and the line end fit; one more does not.
    std::string longest = "send 1 " + std::string(255 - 7, 'x');
    Parsed p = parse(longest + "\n");
    ASSERT_TRUE(p.ok);
    EXPECT_EQ(p.args.at(1).size(), 248u);
    p = parse(longest + "y\n");
    EXPECT_FALSE(p.ok);
    EXPECT_EQ(p.fatal, 0) << "the console goes on";

    std::string ten = "send", eleven;
    for (int i = 0; i < 10; i++) ten += " a";
    eleven = ten + " b";
    EXPECT_EQ(parse(ten).args.size(), 10u);
    p = parse(eleven);
    EXPECT_FALSE(p.ok);
    EXPECT_EQ(p.fatal, 0);
    p = parse(std::string(5000, 'q'));
    EXPECT_FALSE(p.ok);
}

}  // namespace
