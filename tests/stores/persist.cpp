// Spool record lines and the export file's children: what the writers put down, what the
// readers accept, and values that come back byte for byte through libxml2.
#include <gtest/gtest.h>

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <string>

#include "foundation/string.h"
#include "foundation/vbuf.h"
#include "stores/persist.h"

namespace {

// Holds the output of the writers and readers for one test. The destructor frees the storage
// behind b, so a Buf stays where it was made: a memberwise copy would share b.ptr and free it
// twice. str() goes by b.len, so NUL bytes inside the value are kept.
struct Buf {
    vbuf_t b;
    Buf() { vbuf_init3(&b, 64, 64); }
    ~Buf() { vbuf_freeptr(&b); }
    std::string str() const { return std::string(b.ptr, b.len); }
};

TEST(PersistLines, WritersOmitEmptyValuesButNotZero) {
    Buf out;
    // The last argument is a length: -1 takes the whole string, 3 cuts "12345" to "123", and 0
    // drops the line although the text is not empty.
    persist_appendstring(&out.b, "sourceaddr", "4670001", -1);
    persist_appendstring(&out.b, "destaddr", "12345", 3);
    persist_appendstring(&out.b, "skipped", "abc", 0);
    persist_appendstring(&out.b, "skipped", nullptr, -1);
    vbuf_t *v = vbuf_createbuf("alice");
    vbuf_t *empty = vbuf_createbuf("");
    persist_appendvbuf(&out.b, "username", v);
    persist_appendvbuf(&out.b, "skipped", empty);
    // Zero is written in a spool line, whereas persist_appendxml_int leaves it out of the export.
    persist_appendint(&out.b, "lb", 0);
    persist_appendint(&out.b, "lifetime", -5);
    vbuf_destroy(v);
    vbuf_destroy(empty);
    EXPECT_EQ(out.str(),
              "sourceaddr: 4670001\ndestaddr: 123\nusername: alice\nlb: 0\nlifetime: -5\n");
}

TEST(PersistLines, ReadersMatchOnlyTheirKey) {
    Buf v;
    EXPECT_EQ(persist_parsestring("destaddr: 467", "destaddr", &v.b), 1);
    EXPECT_EQ(v.str(), "467");
    // v still holds "467" here, so the empty result also shows that a match replaces the old
    // content instead of appending to it.
    EXPECT_EQ(persist_parsestring("destaddr: ", "destaddr", &v.b), 1);
    EXPECT_EQ(v.str(), "");
    EXPECT_EQ(persist_parsestring("destaddrx: 1", "destaddr", &v.b), 0);
    // The string reader insists on the space after the colon.
    EXPECT_EQ(persist_parsestring("destaddr:1", "destaddr", &v.b), 0);
    EXPECT_EQ(persist_parsestring("dest", "destaddr", &v.b), 0);

    // Numbers follow the C prefixes: 0x1f is 31 and 010 is octal 8. The character after the colon
    // is passed over unchecked, so "lb:x12" yields 12, while "lb: x" has no digits left and does
    // not match.
    struct {
        const char *line;
        int match;
        int value;
    } cases[] = {
        {"lb: 1", 1, 1}, {"lb: 0x1f", 1, 31}, {"lb: 010", 1, 8}, {"lb: -3", 1, -3},
        {"lb: x", 0, 0}, {"lb:", 0, 0},       {"lbx: 1", 0, 0},  {"lb:x12", 1, 12},
    };
    for (auto &c : cases) {
        int out = 0;
        EXPECT_EQ(persist_parseint(c.line, "lb", &out), c.match) << c.line;
        if (c.match) {
            EXPECT_EQ(out, c.value) << c.line;
        }
    }
}

TEST(PersistLines, TimesKeepSixtyFourBits) {
    // The value needs more than 32 bits, so a narrower step in the parsing would change it.
    time_t t = 0;
    ASSERT_EQ(persist_parsetime("expires: 4102444800123", "expires", &t), 1);
    EXPECT_EQ((int64_t)t, 4102444800123LL);
}

TEST(PersistXml, ChildrenAndOmissions) {
    Buf out;
    persist_appendxml_int(&out.b, "lb", 0);
    persist_appendxml_int(&out.b, "lifetime", 3600);
    persist_appendxml_time(&out.b, "expires", 4102444800LL);
    persist_appendxml_string(&out.b, "username", "a<b&'c\"");
    persist_appendxml_string(&out.b, "none", "");
    persist_appendxml_string(&out.b, "none", nullptr);
    // The explicit length carries raw bytes; each becomes two upper-case hex digits, 01 FF giving
    // "01FF".
    vbuf_t *m = vbuf_createbuf2("\x01\xff", 2);
    persist_appendxml_vbuf_hex(&out.b, "message", m);
    vbuf_destroy(m);
    EXPECT_EQ(out.str(),
              " <lifetime>3600</lifetime>\n <expires>4102444800</expires>\n"
              " <username>a&lt;b&amp;&apos;c&quot;</username>\n"
              " <message encoding='hex'>01FF</message>\n");
}

// Reads the export children back as the import does: safe parser options, hex decoded where
// the element says so.
std::string reread(const std::string &doc, const char *child) {
    xmlDocPtr d = xmlReadMemory(doc.data(), (int)doc.size(), "kuv.xml", nullptr,
                                XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    if (!d) return "<parse failed>";
    std::string result = "<missing>";
    // The line breaks between children are text nodes, hence the type check. The loop runs on
    // after a match, so the last child of that name wins.
    for (xmlNodePtr n = xmlDocGetRootElement(d)->children; n; n = n->next) {
        if (n->type != XML_ELEMENT_NODE || strcmp((const char *)n->name, child) != 0) continue;
        xmlChar *text = xmlNodeGetContent(n);
        xmlChar *enc = xmlGetProp(n, BAD_CAST "encoding");
        std::string t((const char *)text);
        if (enc && strcmp((const char *)enc, "hex") == 0) {
            // Two digits make one byte, plus one spare: "6101" gets 3 bytes, decodes to 2, and
            // resize cuts the rest.
            std::string raw(t.size() / 2 + 1, '\0');
            int len = hex_decode2(t.data(), raw.data(), (int)t.size());
            raw.resize(len);
            t = raw;
        }
        xmlFree(enc);
        xmlFree(text);
        result = t;
    }
    xmlFreeDoc(d);
    return result;
}

TEST(PersistXml, EveryByteValueComesBackThroughTheParser) {
    std::string all;
    for (int c = 1; c < 256; c++) all.push_back((char)c);
    // The NUL case needs its length of 6, or the string would end at "nul"; the loop above starts
    // at 1 for that reason. A bare CR would be read back as LF by an XML parser, so it tests the
    // escaping.
    const std::string values[] = {
        "plain text",
        "tab\tlf\ncr\r",
        std::string("nul\0in", 6),
        "\x1b\x02\x7f",
        "\xc3\xa5\xe4",
        "<&>\"'",
        all,
    };
    for (const auto &v : values) {
        Buf out;
        // A document needs a single root element, and reread looks only at that root's children.
        vbuf_append(&out.b, "<kuv>\n");
        vbuf_t *vb = vbuf_createbuf2(v.data(), (int)v.size());
        persist_appendxml_vbuf(&out.b, "message", vb);
        vbuf_destroy(vb);
        vbuf_append(&out.b, "</kuv>\n");
        EXPECT_EQ(reread(out.str(), "message"), v) << out.str();
    }
}

TEST(PersistXml, SafeTextStaysReadable) {
    Buf out;
    persist_appendxml_string(&out.b, "subject", "Re: hello");
    // One control byte turns the whole value to hex, the readable "a" included: 61 01.
    persist_appendxml_string(&out.b, "body", "a\x01");
    EXPECT_EQ(out.str(), " <subject>Re: hello</subject>\n <body encoding='hex'>6101</body>\n");
}

}  // namespace
