// User data headers: byte-exact parsing and writing of the GSM form, refusal of malformed
// headers without reading past their end, and the CDMA port form.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "foundation/log.h"
#include "foundation/vbuf.h"
#include "messages/udh.h"
#include "support/bytes.h"
#include "support/logcapture.h"

namespace {

using kuvtest::Buf;
using kuvtest::Bytes;

// Buf owns the buffer for the time of the call, and the result is a copy that can be compared
// directly with a byte list.
Bytes generate(const udh_t *udh) {
    Buf b;
    udh_generate(udh, &b.v);
    return b.bytes();
}

// Parses from a heap copy of exactly the given bytes, so that AddressSanitizer sees any
// read past them.
udh_t *parse_exact(const Bytes &in, int *consumed, udh_t *reuse = nullptr) {
    // At least one byte is allocated so that an empty input still has a valid address, and the
    // copy is skipped then because an empty vector's data may be null.
    unsigned char *heap = new unsigned char[in.size() ? in.size() : 1];
    if (!in.empty()) memcpy(heap, in.data(), in.size());
    udh_t *udh = udh_parse(reuse, heap, consumed, static_cast<int>(in.size()));
    // The input is gone before the header is returned, so a header that kept pointers into it
    // would be caught on its first use.
    delete[] heap;
    return udh;
}

}  // namespace

// A header is a count of the bytes that follow, then elements made of type, length and data. 05 00
// 03 2A 02 01 means 5 bytes follow, holding element 0 with 3 data bytes: reference 42, 2 parts,
// part 1.
TEST(UdhParse, KnownElementsRoundTrip) {
    struct Case {
        const char *what;
        Bytes in;
        // -1 stands for a value that the header did not carry, except that port_tag is 5 unless
        // 8-bit ports were read. Ports come destination first: 0B 84 is 2948 and 23 F0 is 9200.
        int ref, max, seq, port_tag, src, dst;
    } cases[] = {
        {"8-bit concatenation", {0x05, 0x00, 0x03, 0x2A, 0x02, 0x01}, 42, 2, 1, 5, -1, -1},
        {"16-bit concatenation", {0x06, 0x08, 0x04, 0x01, 0x2C, 0x03, 0x02}, 300, 3, 2, 5, -1, -1},
        {"16-bit ports", {0x06, 0x05, 0x04, 0x0B, 0x84, 0x23, 0xF0}, -1, -1, -1, 5, 9200, 2948},
        {"8-bit ports", {0x04, 0x04, 0x02, 0xE2, 0x40}, -1, -1, -1, 4, 64, 226},
        {"ports then concatenation",
         {0x0B, 0x05, 0x04, 0x0B, 0x84, 0x23, 0xF0, 0x00, 0x03, 0x07, 0x03, 0x03},
         7,
         3,
         3,
         5,
         9200,
         2948},
        {"16-bit concatenation with a small reference is written 8-bit",
         {0x06, 0x08, 0x04, 0x00, 0x2A, 0x02, 0x01},
         42,
         2,
         1,
         5,
         -1,
         -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        int consumed = -1;
        udh_t *udh = parse_exact(c.in, &consumed);
        ASSERT_NE(udh, nullptr);
        EXPECT_EQ(consumed, static_cast<int>(c.in.size()));
        EXPECT_EQ(udh->concatref, c.ref);
        EXPECT_EQ(udh->concatmax, c.max);
        EXPECT_EQ(udh->concatseq, c.seq);
        EXPECT_EQ(udh->port_tag, c.port_tag);
        EXPECT_EQ(udh->sourceport, c.src);
        EXPECT_EQ(udh->destport, c.dst);
        Bytes out = generate(udh);
        // Writing picks the shortest form by the reference's value, not by the element it came
        // from: 00 2A fits in one byte, so element 8 comes back as element 0 and the header is one
        // byte shorter.
        if (c.in[1] == 0x08 && c.ref <= 255)
            EXPECT_EQ(out, (Bytes{0x05, 0x00, 0x03, 0x2A, 0x02, 0x01}));
        else
            EXPECT_EQ(out, c.in);
        // The length counts the leading count byte as well, so it equals the full size of what is
        // written.
        EXPECT_EQ(udh_length(udh), static_cast<int>(out.size()));
        udh_free(udh);
    }
}

TEST(UdhParse, ParsesOnlyTheHeaderOfALongerMessage) {
    // The user data that follows the header is not part of it.
    Bytes in = {0x05, 0x00, 0x03, 0x2A, 0x02, 0x02, 'h', 'e', 'l', 'l', 'o'};
    int consumed = 0;
    udh_t *udh = parse_exact(in, &consumed);
    ASSERT_NE(udh, nullptr);
    // The count byte says 5, and with the byte itself that makes 6. A caller finds the message
    // text at this offset.
    EXPECT_EQ(consumed, 6);
    EXPECT_EQ(udh->concatseq, 2);
    udh_free(udh);
}

// Every length is checked twice, against the bytes left and against what a known element type
// requires. In "one stray byte", the first element takes 5 of the 6 bytes, and the single byte
// left cannot hold both a type and a length.
TEST(UdhParse, MalformedHeadersAreRefused) {
    struct Case {
        const char *what;
        Bytes in;
    } cases[] = {
        {"sequence above the number of parts", {0x05, 0x00, 0x03, 0x01, 0x02, 0x03}},
        {"concatenation element of the wrong length", {0x06, 0x00, 0x04, 0x01, 0x02, 0x03, 0x04}},
        {"16-bit ports element of the wrong length", {0x05, 0x05, 0x03, 0x01, 0x02, 0x03}},
        {"8-bit ports element of the wrong length", {0x03, 0x04, 0x01, 0x01}},
        {"shift table element of the wrong length", {0x04, 0x24, 0x02, 0x01, 0x02}},
        {"element longer than the header", {0x03, 0x00, 0x03, 0x01}},
        {"element length past the end of a stored element", {0x04, 0x0A, 0x05, 0x01, 0x02}},
        {"second element runs past the end",
         {0x08, 0x00, 0x03, 0x01, 0x02, 0x01, 0x0A, 0xFF, 0x00}},
        {"one stray byte after the elements", {0x06, 0x00, 0x03, 0x01, 0x02, 0x01, 0x0A}},
        {"a lone byte", {0x01, 0x0A}},
        {"header length past the available bytes", {0x05, 0x00, 0x03, 0x01, 0x02}},
        {"header length 255 with 3 bytes", {0xFF, 0x00, 0x03}},
        {"no bytes at all", {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        int consumed = -1;
        EXPECT_EQ(parse_exact(c.in, &consumed), nullptr);
        // The start value -1 shows that consumed is written on a refusal too.
        EXPECT_NE(consumed, -1);

        // A header handed in for reuse is freed by the failure (AddressSanitizer would
        // report it as leaked otherwise).
        udh_t *reuse = udh_create(0);
        // The second parse passes no consumed pointer, which is allowed. The reused header belongs
        // to the parser from here on, so the test must not free it.
        EXPECT_EQ(parse_exact(c.in, nullptr, reuse), nullptr);
    }
    // Missing data is refused even though the length claims 5 bytes.
    EXPECT_EQ(udh_parse(nullptr, nullptr, nullptr, 5), nullptr);
    unsigned char one = 0;
    int consumed = 9;
    // No bytes available is a refusal with consumed 0, unlike a single zero byte, which is a valid
    // empty header.
    EXPECT_EQ(udh_parse(udh_create(0), &one, &consumed, 0), nullptr);
    EXPECT_EQ(consumed, 0);
}

TEST(UdhParse, RefusalsAreLogged) {
    kuvtest::LogCapture log;
    // The level has to let these messages through, since the checks below search the captured log
    // for their exact text.
    xloglevel = 5;
    EXPECT_EQ(parse_exact({0xFF, 0x00, 0x03}, nullptr), nullptr);
    EXPECT_TRUE(log.contains("udh_parse: Invalid UDH length len=255 maxlen=3.\n"));
    // The element claims 3 data bytes, but of the 3 bytes after the count its type and length use
    // 2, which leaves the 1 named in the message.
    EXPECT_EQ(parse_exact({0x03, 0x00, 0x03, 0x01}, nullptr), nullptr);
    EXPECT_TRUE(
        log.contains("udh_parse: Invalid field length 3 for type 0 with only 1 bytes left\n"));
    EXPECT_EQ(parse_exact({0x06, 0x00, 0x04, 0x01, 0x02, 0x03, 0x04}, nullptr), nullptr);
    EXPECT_TRUE(log.contains("udh_parse: Invalid field length 4 for type 0, wanted 3\n"));
    EXPECT_EQ(parse_exact({0x05, 0x00, 0x03, 0x01, 0x02, 0x03}, nullptr), nullptr);
    EXPECT_TRUE(log.contains("udh_parse: UDH has seq no 3 which is larger than seq max 2\n"));
    // The elements end after 5 bytes while the header announces 6, and both numbers appear in the
    // message.
    EXPECT_EQ(parse_exact({0x06, 0x00, 0x03, 0x01, 0x02, 0x01, 0x0A}, nullptr), nullptr);
    EXPECT_TRUE(log.contains("udh_parse: Invalid length 5, len=6 (3)\n"));
}

// The single count byte is consumed, but writing the empty header gives no bytes at all, so this
// form does not survive a round trip.
TEST(UdhParse, ZeroLengthHeaderIsEmpty) {
    int consumed = 0;
    udh_t *udh = parse_exact({0x00}, &consumed);
    ASSERT_NE(udh, nullptr);
    EXPECT_EQ(consumed, 1);
    EXPECT_EQ(udh->concatref, -1);
    EXPECT_EQ(udh->destport, -1);
    EXPECT_EQ(pbuf_size(&udh->fields), 0);
    EXPECT_TRUE(generate(udh).empty());
    EXPECT_EQ(udh_length(udh), 0);
    udh_free(udh);
}

TEST(UdhParse, OtherElementsAreKeptAsTheyCame) {
    // Two text-formatting elements (repeatable) and two 0x06 elements (the later one wins).
    Bytes in = {0x15, 0x0A, 0x03, 0x00, 0x05, 0x01, 0x0A, 0x03, 0x05, 0x02, 0x02,
                0x06, 0x01, 0x11, 0x06, 0x01, 0x22, 0x21, 0x00, 0x70, 0x01, 0x7F};
    int consumed = 0;
    udh_t *udh = parse_exact(in, &consumed);
    ASSERT_NE(udh, nullptr);
    // 0x15 is 21, and with the count byte that makes 22.
    EXPECT_EQ(consumed, static_cast<int>(in.size()));
    ASSERT_EQ(pbuf_size(&udh->fields), 5);
    auto field = [&](int i) { return static_cast<udhfield_t *>(pbuf_getat(&udh->fields, i)); };
    EXPECT_EQ(field(0)->type, 0x0A);
    EXPECT_EQ(field(1)->type, 0x0A);
    EXPECT_EQ(field(2)->type, 0x06);
    // The later 0x06 element takes the place of the earlier one in the list, so it sits at index 2
    // and the order of the others is unchanged.
    EXPECT_EQ(std::string(field(2)->data.ptr, field(2)->data.len), "\x22");
    EXPECT_EQ(field(3)->type, 0x21);
    // An element without data is kept as well, with length 0, and is written back as 21 00.
    EXPECT_EQ(field(3)->data.len, 0u);
    EXPECT_EQ(field(4)->type, 0x70);

    Bytes want = {0x12, 0x0A, 0x03, 0x00, 0x05, 0x01, 0x0A, 0x03, 0x05, 0x02,
                  0x02, 0x06, 0x01, 0x22, 0x21, 0x00, 0x70, 0x01, 0x7F};
    // The dropped element 06 01 11 makes the header 3 bytes shorter, so its count falls from 0x15
    // to 0x12.
    EXPECT_EQ(generate(udh), want);

    // The original is freed before the copy is written, so the copy must have its own elements.
    udh_t *copy = udh_duplicate(udh);
    udh_free(udh);
    EXPECT_EQ(generate(copy), want);
    udh_free(copy);
}

TEST(UdhParse, LanguageShiftTablesAreReadNotWritten) {
    // Element 24 goes into shift_table and not into the element list, which is why nothing is left
    // to write.
    udh_t *udh = parse_exact({0x03, 0x24, 0x01, 0x02}, nullptr);
    ASSERT_NE(udh, nullptr);
    EXPECT_EQ(udh->shift_table, 2);
    EXPECT_EQ(udh->locking_table, 0);
    EXPECT_TRUE(generate(udh).empty());
    udh_free(udh);

    // Element 25 sets the locking table and element 24 the shift table. Of the three elements just
    // the concatenation is written back, so the count drops from 11 to 5.
    udh = parse_exact({0x0B, 0x25, 0x01, 0x03, 0x24, 0x01, 0x03, 0x00, 0x03, 0x09, 0x02, 0x01},
                      nullptr);
    ASSERT_NE(udh, nullptr);
    EXPECT_EQ(udh->locking_table, 3);
    EXPECT_EQ(udh->shift_table, 3);
    EXPECT_EQ(generate(udh), (Bytes{0x05, 0x00, 0x03, 0x09, 0x02, 0x01}));
    udh_free(udh);
}

// Parsing into a given header empties its element list but does not reset the other values, so a
// caller that wants a clean start must initialize the header first.
TEST(UdhParse, ReusedHeaderKeepsValuesUntilOverwritten) {
    udh_t *udh = udh_create(0);
    udh->destport = 5000;
    udh->sourceport = 0;
    // The entry is a null pointer, so emptying the list has to cope with one.
    pbuf_append(&udh->fields, nullptr);  // an element list that is emptied by the parse
    udh = parse_exact({0x05, 0x00, 0x03, 0x2A, 0x02, 0x01}, nullptr, udh);
    ASSERT_NE(udh, nullptr);
    EXPECT_EQ(udh->destport, 5000);
    EXPECT_EQ(udh->concatref, 42);
    EXPECT_EQ(pbuf_size(&udh->fields), 0);
    udh_free(udh);
}

// A header in its holder's storage (here the test's stack): parsed into with elements kept,
// failed, duplicated and freed, udh_free gives back the elements and never the storage (the
// sanitizer reports a free of stack memory); a duplicate is a header of its own.
TEST(UdhHeld, FreedElementsButNotItsStorage) {
    // The count 9 covers a concatenation element of 5 bytes and an unknown element of 4, which is
    // the part that needs storage of its own.
    const Bytes with_element = {0x09, 0x00, 0x03, 0x2A, 0x02, 0x01, 0x70, 0x02, 0x01, 0x02};
    udh_t held;
    udh_init(&held, 0);
    // This mark tells udh_free that the struct belongs to its holder. udh_create and udh_duplicate
    // make headers without it.
    EXPECT_EQ(held.held, 1);
    EXPECT_EQ(held.concatref, -1);
    EXPECT_EQ(held.destport, -1);
    EXPECT_EQ(held.port_tag, 5);
    EXPECT_TRUE(generate(&held).empty());

    udh_t *udh = parse_exact(with_element, nullptr, &held);
    // Parsing into a given header returns that same header, so callers may go on with either
    // pointer.
    ASSERT_EQ(udh, &held);
    EXPECT_EQ(pbuf_size(&held.fields), 1);
    udh_t *copy = udh_duplicate(&held);
    EXPECT_EQ(copy->held, 0);
    EXPECT_EQ(generate(copy), with_element);
    // Freeing the held header must leave the duplicate's elements alone, which writing the
    // duplicate again confirms.
    udh_free(&held);
    EXPECT_EQ(generate(copy), with_element);
    udh_free(copy);

    // A failed parse frees what it was given: for a held header, its elements only.
    udh_init(&held, UDH_FLAG_FORCE_CONCAT);
    ASSERT_EQ(parse_exact(with_element, nullptr, &held), &held);
    // Announces 9 bytes but has just 2 after the count, so the parse fails while the header still
    // holds the element from before.
    const unsigned char cut[] = {0x09, 0x00, 0x03};
    EXPECT_EQ(udh_parse(&held, cut, nullptr, sizeof cut), nullptr);
    // The header was freed by the failed parse, so it is initialized again before its next use.
    udh_init(&held, 0);
    EXPECT_EQ(udh_parse_cdma(&held, cut, nullptr, sizeof cut), nullptr);
}

// The fields are set by hand, so this also covers combinations that a parse would not produce. The
// port form depends on tag and size together: tag 4 writes 8-bit ports while both fit in a byte,
// but 2948 does not, so the 16-bit element is written.
TEST(UdhGenerate, FromFields) {
    struct Case {
        const char *what;
        // A lone part is left out unless the flag forces it, and its unset sequence of -1 then
        // goes out as its low byte FF. With reference 0x1FF the 16-bit form is needed, while 0x103
        // parts and part 0x102 shrink to 03 and 02.
        int flags, ref, max, seq, port_tag, src, dst;
        Bytes want;
    } cases[] = {
        {"16-bit reference", 0, 300, 3, 2, 5, -1, -1, {0x06, 0x08, 0x04, 0x01, 0x2C, 0x03, 0x02}},
        {"single part: nothing", 0, 7, 1, 1, 5, -1, -1, {}},
        {"single part forced, sequence unset",
         UDH_FLAG_FORCE_CONCAT,
         7,
         1,
         -1,
         5,
         -1,
         -1,
         {0x05, 0x00, 0x03, 0x07, 0x01, 0xFF}},
        {"8-bit port tag with small ports",
         0,
         -1,
         -1,
         -1,
         4,
         64,
         226,
         {0x04, 0x04, 0x02, 0xE2, 0x40}},
        {"8-bit port tag with a large port",
         0,
         -1,
         -1,
         -1,
         4,
         64,
         2948,
         {0x06, 0x05, 0x04, 0x0B, 0x84, 0x00, 0x40}},
        {"unset source port is 0",
         0,
         -1,
         -1,
         -1,
         5,
         -1,
         2948,
         {0x06, 0x05, 0x04, 0x0B, 0x84, 0x00, 0x00}},
        {"source port alone writes nothing", 0, -1, -1, -1, 5, 2948, -1, {}},
        {"values beyond a byte keep their low byte",
         0,
         0x1FF,
         0x103,
         0x102,
         5,
         -1,
         -1,
         {0x06, 0x08, 0x04, 0x01, 0xFF, 0x03, 0x02}},
        {"nothing set", 0, -1, -1, -1, 5, -1, -1, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        udh_t *udh = udh_create(c.flags);
        udh->concatref = c.ref;
        udh->concatmax = c.max;
        udh->concatseq = c.seq;
        udh->port_tag = c.port_tag;
        udh->sourceport = c.src;
        udh->destport = c.dst;
        EXPECT_EQ(generate(udh), c.want);
        // Checks that the length can be had without writing and agrees with the bytes written,
        // down to 0 where nothing is written.
        EXPECT_EQ(udh_length(udh), static_cast<int>(c.want.size()));
        udh_free(udh);
    }
    Buf b;
    // The old text shows that writing replaces the buffer's content and does not append, even when
    // there is no header.
    vbuf_append(&b.v, "old");
    udh_generate(nullptr, &b.v);
    EXPECT_EQ(b.v.len, 0u);
    EXPECT_EQ(udh_length(nullptr), 0);
}

TEST(UdhGenerate, PortTagFourWithA16BitPortAfterParse) {
    udh_t *udh = parse_exact({0x04, 0x04, 0x02, 0xE2, 0x40}, nullptr);
    ASSERT_NE(udh, nullptr);
    // The parse left port_tag at 4, and it stays there. The new port is too large for a byte, so
    // both ports go out in 16 bits, the source 64 as 00 40.
    udh->destport = 2948;
    EXPECT_EQ(generate(udh), (Bytes{0x06, 0x05, 0x04, 0x0B, 0x84, 0x00, 0x40}));
    udh_free(udh);
}

TEST(UdhGenerate, Hex) {
    udh_t *udh = parse_exact({0x06, 0x05, 0x04, 0x0B, 0x84, 0x23, 0xF0}, nullptr);
    ASSERT_NE(udh, nullptr);
    Buf hex;
    vbuf_append(&hex.v, "leftover");
    // Returns the number of hex digits, two for each of the 7 bytes.
    EXPECT_EQ(udh_generatehex(udh, &hex.v), 14);
    EXPECT_EQ(hex.str(), "0605040B8423F0");
    udh_free(udh);
    // A missing header still clears the buffer, so no digits from the call before remain.
    EXPECT_EQ(udh_generatehex(nullptr, &hex.v), 0);
    EXPECT_EQ(hex.str(), "");
}

TEST(UdhGenerate, HeaderStaysWithin256BytesAndWholeElements) {
    // Three stored elements of 100 bytes do not all fit behind the concatenation element:
    // the header holds only whole elements, so a receiver can always parse it.
    udh_t *udh = udh_create(0);
    // Set before the parse so that the concatenation element, which is written first, takes its 5
    // bytes from the space.
    udh->concatref = 1;
    udh->concatmax = 2;
    udh->concatseq = 1;
    // Two 100-byte elements come from a parse into this header (which keeps its
    // concatenation values), the third is moved over from a second header.
    Bytes in = {0};
    for (int type : {0x0A, 0x0B}) {
        in.push_back(type);
        in.push_back(100);
        in.insert(in.end(), 100, static_cast<unsigned char>(type));
    }
    // The count is filled in last, when the size is known: two elements of 102 bytes make it 204.
    in[0] = static_cast<unsigned char>(in.size() - 1);
    udh = parse_exact(in, nullptr, udh);
    ASSERT_NE(udh, nullptr);
    Bytes third = {102, 0x0C, 100};
    third.insert(third.end(), 100, 0x0C);
    udh_t *other = parse_exact(third, nullptr);
    ASSERT_NE(other, nullptr);
    // Takes the element out of the other list, so it has one owner and freeing the other header
    // does not free it.
    pbuf_append(&udh->fields, pbuf_extractfirst(&other->fields));
    udh_free(other);

    Bytes out = generate(udh);
    ASSERT_LE(out.size(), 256u);
    // Count byte, concatenation and two elements make 210 bytes. A third would make 312, so it is
    // left out whole and not cut short.
    EXPECT_EQ(out.size(), 1u + 5 + 102 + 102);
    EXPECT_EQ(out[0], out.size() - 1);
    int consumed = 0;
    // Parsing the result proves that the count byte matches the elements actually written, not
    // those that were stored.
    udh_t *back = parse_exact(out, &consumed);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(pbuf_size(&back->fields), 2);
    EXPECT_EQ(consumed, static_cast<int>(out.size()));
    udh_free(back);
    udh_free(udh);
}

TEST(UdhCdma, PortsOnlyInTheFirstPart) {
    udh_t *udh = udh_create(0);
    udh->concatseq = 1;
    udh->sourceport = 100;
    udh->destport = 200;
    Buf b;
    udh_generate_cdma(udh, &b.v);
    // There is no count byte and no element type, just two 16-bit numbers with the source first,
    // the reverse of the GSM order: 100 is 00 64 and 200 is 00 C8.
    EXPECT_EQ(b.bytes(), (Bytes{0x00, 0x64, 0x00, 0xC8}));
    udh->concatseq = 2;
    // Later parts carry no ports, so the buffer is emptied instead of keeping the bytes of the
    // first part.
    udh_generate_cdma(udh, &b.v);
    EXPECT_TRUE(b.bytes().empty());

    // Unset sequence and count become 1; an unset port is written as FF FF.
    udh->concatseq = -1;
    udh->concatmax = -1;
    udh->sourceport = -1;
    udh_generate_cdma(udh, &b.v);
    EXPECT_EQ(b.bytes(), (Bytes{0xFF, 0xFF, 0x00, 0xC8}));
    // Writing changes the header here: a caller that passes one with unset numbering gets it back
    // as part 1 of 1.
    EXPECT_EQ(udh->concatseq, 1);
    EXPECT_EQ(udh->concatmax, 1);

    // No ports: nothing, and the header is left as it was.
    udh->destport = -1;
    udh->concatseq = -1;
    udh_generate_cdma(udh, &b.v);
    EXPECT_TRUE(b.bytes().empty());
    EXPECT_EQ(udh->concatseq, -1);
    udh_free(udh);
}

TEST(UdhCdma, ParseReadsPortsOfTheFirstPart) {
    // The fifth byte belongs to the message text and must not be counted as consumed.
    const unsigned char in[] = {0x00, 0x64, 0x00, 0xC8, 'x'};
    udh_t *udh = udh_create(0);
    // The form does not say which part it belongs to, so the caller has to set the sequence before
    // parsing.
    udh->concatseq = 1;
    int consumed = -1;
    udh = udh_parse_cdma(udh, in, &consumed, sizeof(in));
    ASSERT_NE(udh, nullptr);
    EXPECT_EQ(consumed, 4);
    EXPECT_EQ(udh->sourceport, 100);
    EXPECT_EQ(udh->destport, 200);

    udh->concatseq = 2;
    udh->sourceport = -1;
    udh = udh_parse_cdma(udh, in, &consumed, sizeof(in));
    ASSERT_NE(udh, nullptr);
    // For a later part the bytes are all message text: the header comes back unchanged and nothing
    // is consumed, which is not a failure.
    EXPECT_EQ(consumed, 0);
    EXPECT_EQ(udh->sourceport, -1);

    // Too few bytes or no header: the header is freed and nothing comes back.
    EXPECT_EQ(udh_parse_cdma(udh, in, &consumed, 3), nullptr);
    // The header was freed by the failed call above, so these calls pass none or a new one. The
    // new one is freed by the parser as well.
    EXPECT_EQ(udh_parse_cdma(nullptr, in, &consumed, 4), nullptr);
    EXPECT_EQ(udh_parse_cdma(udh_create(0), nullptr, &consumed, 4), nullptr);
}
