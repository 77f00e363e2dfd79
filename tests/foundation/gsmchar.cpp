// The GSM tables: every Latin-1 character with a GSM form, every escaped character and the
// codes that deliberately deviate from the standard alphabet are pinned here, because peers
// and stored messages depend on each entry.
#include <gtest/gtest.h>

#include <map>

#include "foundation/gsmchar.h"

namespace {

// Latin-1 characters outside printable ASCII that have a GSM code.
const std::map<int, int> kLatin1Specials = {
    {0xA0, 0x20}, {0xA1, 0x40}, {0xA3, 0x01}, {0xA4, 0x24}, {0xA5, 0x03}, {0xA7, 0x5F},
    {0xBF, 0x60}, {0xC4, 0x5B}, {0xC5, 0x0E}, {0xC6, 0x1C}, {0xC7, 0x09}, {0xC9, 0x1F},
    {0xD1, 0x5D}, {0xD6, 0x5C}, {0xD8, 0x0B}, {0xDC, 0x5E}, {0xDF, 0x1E}, {0xE0, 0x7F},
    {0xE4, 0x7B}, {0xE5, 0x0F}, {0xE6, 0x1D}, {0xE8, 0x04}, {0xE9, 0x05}, {0xEC, 0x07},
    {0xF1, 0x7D}, {0xF2, 0x08}, {0xF6, 0x7C}, {0xF8, 0x0C}, {0xF9, 0x06}, {0xFC, 0x7E},
};

// The eight ASCII characters that need the escape, with the code after it.
const std::map<int, int> kEscaped = {
    {'[', 0x3C}, {'\\', 0x2F}, {']', 0x3E}, {'^', 0x14},
    {'{', 0x28}, {'|', 0x40},  {'}', 0x29}, {'~', 0x3D},
};

int expectedLatin1ToGsm(int c) {
    if (c == '\n' || c == '\r') return c;
    if (c < 0x20 || (c >= 0x7F && c < 0xA0)) return -1;
    if (c < 0x7F) {
        if (c == '$') return 0x02;
        if (c == '@') return 0x00;
        if (c == '_') return 0x11;
        if (c == '`') return -1;
        if (kEscaped.count(c)) return 27;
        return c;
    }
    auto it = kLatin1Specials.find(c);
    return it == kLatin1Specials.end() ? -1 : it->second;
}

}  // namespace

TEST(GsmChar, Latin1ToGsmMatchesTheAlphabet) {
    for (int c = 0; c < 256; c++) {
        SCOPED_TRACE(c);
        EXPECT_EQ(iso88591_to_gsm[c], expectedLatin1ToGsm(c));
        auto esc = kEscaped.find(c);
        EXPECT_EQ(iso88591_to_gsm2[c], esc == kEscaped.end() ? -1 : esc->second);
    }
    // The small c cedilla and the cent sign are not in the alphabet.
    EXPECT_EQ(iso88591_to_gsm[0xE7], -1);
    EXPECT_EQ(iso88591_to_gsm[0xA2], -1);
}

TEST(GsmChar, SevenBitTableDropsTheBarAndHighBytes) {
    for (int c = 0; c < 256; c++) {
        SCOPED_TRACE(c);
        int want = (c < 0x80 && c != '|') ? iso88591_to_gsm[c] : -1;
        EXPECT_EQ(sevenbit_to_gsm[c], want);
    }
}

TEST(GsmChar, GsmToUnicodeInvertsTheLatin1Table) {
    EXPECT_EQ(gsm_to_unicode[0x1B], GSMCHAR_ESCAPE_MARK);
    EXPECT_EQ(gsm_to_unicode[0x09], 0xC7);
    // Every Latin-1 character with a one-code form reads back as itself (the no-break space
    // shares the blank's code).
    for (int c = 0; c < 256; c++) {
        int g = iso88591_to_gsm[c];
        if (g < 0 || g == 27 || c == 0xA0) continue;
        EXPECT_EQ(gsm_to_unicode[g], c) << "latin-1 " << c;
    }
    // The ten Greek capitals of the default alphabet.
    const std::map<int, int> greek = {{0x10, 0x394}, {0x12, 0x3A6}, {0x13, 0x393}, {0x14, 0x39B},
                                      {0x15, 0x3A9}, {0x16, 0x3A0}, {0x17, 0x3A8}, {0x18, 0x3A3},
                                      {0x19, 0x398}, {0x1A, 0x39E}};
    for (auto [g, u] : greek) EXPECT_EQ(gsm_to_unicode[g], u);
    // Each of the 128 codes is either the escape or a distinct character.
    std::map<int, int> seen;
    for (int g = 0; g < 128; g++) {
        if (g == 0x1B) continue;
        EXPECT_GE(gsm_to_unicode[g], 0);
        EXPECT_TRUE(seen.emplace(gsm_to_unicode[g], g).second) << "code " << g;
    }
}

TEST(GsmChar, ExtensionTable) {
    std::map<int, int> want = {{0x14, '^'}, {0x28, '{'}, {0x29, '}'}, {0x2F, '\\'},   {0x3C, '['},
                               {0x3D, '~'}, {0x3E, ']'}, {0x40, '|'}, {0x65, 0x20AC}, {0x1B, ' '}};
    for (int g = 0; g < 128; g++) {
        auto it = want.find(g);
        EXPECT_EQ(gsm_to_iso88591_2[g], it == want.end() ? -1 : it->second) << "code " << g;
    }
    EXPECT_EQ(gsm_to_iso88591_2[0x0A], -1);  // no page break
    for (auto [c, code] : kEscaped) EXPECT_EQ(gsm_to_iso88591_2[code], c);
}
