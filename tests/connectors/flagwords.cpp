// The connector's flag words: every reader and writer of a word names it (CONNECTOR_FLAGS1 ..
// CONNECTOR_FLAGS3), and every bit tested or changed against a word is one of that word's
// bits. A bit of another word reads or changes an unrelated setting without a sign, so the
// sources themselves are read here for such a mix.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

#include "connectors/connector.h"

namespace {

// A bare number does not pass for a word.
static_assert(!std::is_invocable_v<decltype(&connector_getflags), connector_t *, int>);
static_assert(!std::is_invocable_v<decltype(&connector_setflags), connector_t *, int, int>);
static_assert(!std::is_invocable_v<decltype(&connector_clearflags), connector_t *, int, int>);
static_assert(
    std::is_invocable_v<decltype(&connector_getflags), connector_t *, connector_flagword_t>);
// connector_get_all_flags fills its array in the order of the words.
static_assert(CONNECTOR_FLAGS1 == 0 && CONNECTOR_FLAGS2 == 1 && CONNECTOR_FLAGS3 == 2);

// The word a bit name belongs to by its prefix (1 for CONNECTOR_FLAG_, 2 for CONNECTOR_FLAG2_,
// 3 for CONNECTOR_FLAG3_).
int word_of_bit(const std::string &name) {
    if (name.rfind("CONNECTOR_FLAG2_", 0) == 0) return 2;
    if (name.rfind("CONNECTOR_FLAG3_", 0) == 0) return 3;
    return 1;
}

// The end of the balanced argument list that opens just before text[i].
size_t close_paren(const std::string &text, size_t i) {
    int depth = 0;
    for (; i < text.size(); i++) {
        char ch = text[i];
        if (ch == '(' || ch == '[' || ch == '{') depth++;
        if (ch == ')' || ch == ']' || ch == '}') {
            if (depth == 0) return i;
            depth--;
        }
    }
    return text.size();
}

// The operand that a word read at text[i] meets: up to the end of the expression that holds
// the read (a closing bracket of an outer one, a statement's or argument's end, a condition).
std::string operand_after(const std::string &text, size_t i) {
    int depth = 0;
    size_t j = i;
    for (; j < text.size(); j++) {
        char ch = text[j];
        if (ch == '(' || ch == '[') depth++;
        if (ch == ')' || ch == ']') {
            if (depth == 0) break;
            depth--;
        }
        if (depth == 0 && (ch == ';' || ch == ',' || ch == '?' || ch == ':' || ch == '{')) break;
        if (depth == 0 && (text.compare(j, 2, "&&") == 0 || text.compare(j, 2, "||") == 0)) break;
    }
    return text.substr(i, j - i);
}

// The next read or change of a flag word in text from pos: where its arguments (or, for an
// array filled by connector_get_all_flags, what follows its index) begin, whether it is a read,
// and the word of an array's index (0 for a call, whose word is an argument).
struct access_t {
    size_t at;
    bool read;
    int word;
};
bool next_access(const std::string &text, size_t pos, access_t *a) {
    static const std::regex call(R"(^connector_(get|set|clear)flags\s*\()");
    static const std::regex index(R"(^\[\s*CONNECTOR_FLAGS([123])\s*\])");
    for (;;) {
        size_t c = text.find("connector_", pos), i = text.find("[", pos);
        if (c == std::string::npos && i == std::string::npos) return false;
        size_t at = std::min(c, i);
        std::smatch m;
        auto from = text.begin() + at;
        auto to = text.begin() + std::min(text.size(), at + 64);
        if (at == c && std::regex_search(from, to, m, call)) {
            *a = {at + m.length(0), m[1].str() == "get", 0};
            return true;
        }
        if (at == i && std::regex_search(from, to, m, index)) {
            *a = {at + m.length(0), true, std::stoi(m[1].str())};
            return true;
        }
        pos = at + 1;
    }
}

// Each bit name of the wrong word in text, as "word N: NAME".
std::vector<std::string> wrong_words(const std::string &text) {
    static const std::regex word(R"(^\s*[^,]*,\s*CONNECTOR_FLAGS([123])\s*(,|$))");
    static const std::regex bit(R"(\bCONNECTOR_FLAG[23]?_[A-Z0-9_]+)");
    std::vector<std::string> found;
    if (text.find("CONNECTOR_FLAGS") == std::string::npos) return found;
    access_t a;
    for (size_t pos = 0; next_access(text, pos, &a); pos = a.at) {
        int w = a.word;
        std::string bits;
        if (w) {
            bits = operand_after(text, a.at);
        } else {
            size_t close = close_paren(text, a.at);
            std::string args = text.substr(a.at, close - a.at);
            std::smatch wm;
            if (!std::regex_search(args, wm, word)) continue;  // a declaration, a forwarder
            w = std::stoi(wm[1].str());
            bits = a.read ? operand_after(text, close + 1)
                          : args.substr(wm.position(0) + wm.length(0));
        }
        for (std::sregex_iterator b(bits.begin(), bits.end(), bit), end; b != end; ++b)
            if (word_of_bit(b->str()) != w)
                found.push_back("word " + std::to_string(w) + ": " + b->str());
    }
    return found;
}

// The reader finds each kind of mix it is there for, and passes the right uses.
TEST(FlagWords, TheReaderSeesABitOfAnotherWord) {
    struct Case {
        const char *text;
        std::vector<std::string> found;
    } cases[] = {
        {"if (connector_getflags(c, CONNECTOR_FLAGS2) & CONNECTOR_FLAG2_REMOVED) return;", {}},
        {"if (connector_getflags(c, CONNECTOR_FLAGS1) & CONNECTOR_FLAG2_REMOVED) return;",
         {"word 1: CONNECTOR_FLAG2_REMOVED"}},
        {"x = (connector_getflags(cc->connector, CONNECTOR_FLAGS3) &\n"
         "     (CONNECTOR_FLAG3_CSM | CONNECTOR_FLAG_HOLD)) != 0;",
         {"word 3: CONNECTOR_FLAG_HOLD"}},
        // The next condition is a test of its own.
        {"if ((connector_getflags(c, CONNECTOR_FLAGS1) & CONNECTOR_FLAG_HOLD) &&\n"
         "    (connector_getflags(c, CONNECTOR_FLAGS2) & CONNECTOR_FLAG2_MERGE)) {}",
         {}},
        {"connector_setflags(c, CONNECTOR_FLAGS2, CONNECTOR_FLAG2_SPLIT | CONNECTOR_FLAG3_TLS);",
         {"word 2: CONNECTOR_FLAG3_TLS"}},
        {"connector_clearflags(const_cast<connector_t *>(c), CONNECTOR_FLAGS1, "
         "CONNECTOR_FLAG_CDMA);",
         {}},
        {"if (flags[CONNECTOR_FLAGS2] & CONNECTOR_FLAG_NODLR) {}",
         {"word 2: CONNECTOR_FLAG_NODLR"}},
        {"int connector_getflags(connector_t *connector, connector_flagword_t index);", {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(wrong_words(c.text), c.found);
    }
}

// No source of the gateway, its tools or its tests tests a bit against another word.
TEST(FlagWords, EveryBitIsTestedAgainstItsOwnWord) {
    namespace fs = std::filesystem;
    const fs::path root(KUV_SOURCE_DIR);
    int files = 0, mixes = 0;
    for (const char *dir : {"src", "tools", "tests", "bench"}) {
        if (!fs::exists(root / dir)) continue;
        for (const auto &e : fs::recursive_directory_iterator(root / dir)) {
            const fs::path &p = e.path();
            if (!e.is_regular_file() || p.filename() == "flagwords.cpp") continue;
            const std::string ext = p.extension().string();
            if (ext != ".cpp" && ext != ".h" && ext != ".c") continue;
            std::ifstream in(p);
            std::stringstream text;
            text << in.rdbuf();
            files++;
            for (const std::string &f : wrong_words(text.str())) {
                ADD_FAILURE() << fs::relative(p, root).string() << ": " << f;
                mixes++;
            }
        }
    }
    EXPECT_GT(files, 100);
    EXPECT_EQ(mixes, 0);
}

}  // namespace
