// The MIME writer byte for byte (plain, MM7, PAP/PPG and CMGPAP forms, nested boundaries,
// header values that try to start lines of their own) and the lookups over a part tree.
#include "messages/mime.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "connectors/connector-types.h"
#include "foundation/memory.h"
#include "support/logcapture.h"

namespace {

// Owns one mimepart_t and builds it by chained calls. The setters return an lvalue, so a chained
// temporary needs std::move before add can take it. After a move p is null and the destructor
// hands that null to mimemail_freepart, which therefore has to accept it.
struct Part {
    mimepart_t *p;
    // The strings are copied to the heap so that the part holds its own. A body arrives as a C
    // string and so can't contain a zero byte.
    explicit Part(const char *type, const char *body = nullptr) : p(mimepart_create()) {
        if (type) p->content_type = xstrdup(type);
        if (body) p->body = vbuf_createbuf(body);
    }
    Part &id(const char *s) {
        p->id = xstrdup(s);
        return *this;
    }
    Part &name(const char *s) {
        p->name = xstrdup(s);
        return *this;
    }
    Part &start(const char *s) {
        p->related_start = xstrdup(s);
        return *this;
    }
    // Takes the child over: the list is made at the first child with mimemail_freepart_obj as its
    // release function, and sub.p is cleared so the child isn't freed twice. The mimepart_t itself
    // stays at its address, so pointers to it remain good.
    Part &add(Part &&sub) {
        if (!p->parts) p->parts = pbuf_create(4, 8, mimemail_freepart_obj);
        pbuf_append(p->parts, sub.p);
        sub.p = nullptr;
        return *this;
    }
    Part &header(const char *k, const char *v) {
        rfc822_addfield(&p->headers, k, v);
        return *this;
    }
    Part(Part &&o) : p(o.p) { o.p = nullptr; }
    ~Part() { mimemail_freepart(p); }
};

// The least a connector needs for the writer to choose a form. cc points at the conn beside it, so
// don't copy one: the copy's cc would still point at the first object's conn.
struct Connector {
    connector_t conn{};
    connectorchild_t cc{};
    Connector(protocol_t proto, int mms_charcode = 0, subprotocol_t sub = SUBPROTOCOL_DEFAULT) {
        conn.protocol = proto;
        conn.subprotocol = sub;
        conn.mms_charcode = mms_charcode;
        cc.connector = &conn;
        // nameno wants a writable pointer but gets a literal here, so nothing may write to it or
        // free it.
        cc.nameno = const_cast<char *>("(mm7,1)");
    }
};

struct Written {
    std::string headers, body;
};

Written write(mimepart_t *part, connectorchild_t *cc = nullptr) {
    vbuf_t h, b;
    vbuf_init0(&h);
    vbuf_init0(&b);
    mimeinfo_t info{0, &h, &b, "B", cc};
    mime_encodepart(part, &info);
    // Copied by length, so zero bytes in the output would survive into the comparison.
    Written w{std::string(h.ptr, h.len), std::string(b.ptr, b.len)};
    // The level counts nesting, and must be back at 0 once the outermost part is closed.
    EXPECT_EQ(info.level, 0);
    vbuf_freeptr(&h);
    vbuf_freeptr(&b);
    return w;
}

// The top multipart puts its own type in the headers, and the body starts straight with the line
// break of the first boundary. The six bytes of "GIF89a" make eight Base64 characters without
// padding.
TEST(MimeWriter, RelatedWithTextAndImage) {
    Part root("multipart/related");
    root.add(Part("text/plain", "Hello"));
    root.add(std::move(Part("image/gif", "GIF89a").id("img1")));
    Written w = write(root.p);
    EXPECT_EQ(w.headers, "Content-Type: multipart/related; boundary=\"B.1\"\r\n");
    EXPECT_EQ(w.body,
              "\r\n--B.1\r\n"
              "Content-Type: text/plain\r\n"
              "Content-Transfer-Encoding: quoted-printable\r\n"
              "\r\n"
              "Hello"
              "\r\n--B.1\r\n"
              "Content-Type: image/gif\r\n"
              "Content-Transfer-Encoding: base64\r\n"
              "Content-Id: <img1>\r\n"
              "\r\n"
              "R0lGODlh"
              "\r\n--B.1--\r\n");
}

// A multipart without a type becomes multipart/related at the top and multipart/mixed further in.
// The four bytes of "%PDF" leave one over after a group of three, hence the "==" at the end, and
// the '=' in the XML must be escaped as =3D.
TEST(MimeWriter, NestedMultipartAndDefaultTypes) {
    Part inner(nullptr);
    inner.add(Part("application/pdf", "%PDF"));
    inner.add(std::move(Part("application/xml", "<a>=</a>").name("x.xml")));
    Part root(nullptr);
    root.start("<s>");
    root.add(std::move(inner));
    Written w = write(root.p);
    EXPECT_EQ(w.headers, "Content-Type: multipart/related; boundary=\"B.1\"; start=\"<s>\"\r\n");
    EXPECT_EQ(w.body,
              "\r\n--B.1\r\n"
              "Content-Type: multipart/mixed; boundary=\"B.2\"\r\n"
              "\r\n--B.2\r\n"
              "Content-Type: application/pdf\r\n"
              "Content-Disposition: attachment\r\n"
              "Content-Transfer-Encoding: base64\r\n"
              "\r\n"
              "JVBERg=="
              "\r\n--B.2\r\n"
              "Content-Type: application/xml; name=\"x.xml\"\r\n"
              "Content-Transfer-Encoding: quoted-printable\r\n"
              "\r\n"
              "<a>=3D</a>"
              "\r\n--B.2--\r\n"
              "\r\n--B.1--\r\n");
}

// A missing type is written as text/plain but encoded as Base64, whereas a part declared
// text/plain goes out as quoted-printable.
TEST(MimeWriter, PartWithoutTypeIsBase64Text) {
    Part root("multipart/mixed");
    root.add(Part(nullptr, "abc"));
    Written w = write(root.p);
    EXPECT_EQ(w.body,
              "\r\n--B.1\r\nContent-Type: text/plain\r\nContent-Transfer-Encoding: base64\r\n"
              "\r\nYWJj\r\n--B.1--\r\n");
}

// Bodies go out raw here. A part's name appears both in the type and as the file name of the
// disposition, and the text part has no transfer encoding line.
TEST(MimeWriter, Cmgpap) {
    Connector c(PROTOCOL_CMGPAP);
    Part root("multipart/mixed");
    root.add(std::move(Part("image/jpeg", "JPG").name("p.jpg")));
    root.add(Part("text/plain", "t"));
    Written w = write(root.p, &c.cc);
    EXPECT_EQ(w.body,
              "\r\n--B.1\r\n"
              "Content-Type: image/jpeg; name=\"p.jpg\"\r\n"
              "Content-Disposition: inline; filename=\"p.jpg\"\r\n"
              "Content-Transfer-Encoding: binary\r\n"
              "\r\nJPG"
              "\r\n--B.1\r\n"
              "Content-Type: text/plain\r\n"
              "Content-Disposition: inline\r\n"
              "\r\nt"
              "\r\n--B.1--\r\n");
}

// The two raw bytes must come through untouched, since no header tells the receiver of an
// encoding.
TEST(MimeWriter, PapPpgHasNoDispositionOrEncoding) {
    Connector c(PROTOCOL_PAP, 0, SUBPROTOCOL_PPG);
    Part root("multipart/related");
    root.add(Part("application/xml", "<pap/>"));
    root.add(Part("application/vnd.wap.sic", "\x01\x02"));
    Written w = write(root.p, &c.cc);
    EXPECT_EQ(w.body,
              "\r\n--B.1\r\nContent-Type: application/xml\r\n\r\n<pap/>"
              "\r\n--B.1\r\nContent-Type: application/vnd.wap.sic\r\n\r\n\x01\x02"
              "\r\n--B.1--\r\n");
}

TEST(MimeWriter, Mm7TextCharsets) {
    {
        // With mms_charcode 32 the Latin-1 byte E9 becomes the UTF-8 pair C3 A9, and then
        // quoted-printable. Having no id, the part uses its name for Content-Location and
        // Content-Id.
        Connector c(PROTOCOL_MM7, 32);
        Part root("multipart/related");
        root.add(std::move(Part("text/plain", "caf\xE9").name("t.txt")));
        Written w = write(root.p, &c.cc);
        EXPECT_EQ(w.body,
                  "\r\n--B.1\r\n"
                  "Content-Type: text/plain; charset=UTF-8; name=\"t.txt\"\r\n"
                  "Content-Location: t.txt\r\n"
                  "Content-Transfer-Encoding: quoted-printable\r\n"
                  "Content-Id: <t.txt>\r\n"
                  "\r\ncaf=C3=A9"
                  "\r\n--B.1--\r\n");
    }
    {
        // Past the first eight ASCII bytes too, and ASCII after the converted byte.
        Connector c(PROTOCOL_MM7, 32);
        Part root("multipart/related");
        // Eighteen ASCII bytes stand before E9, so the conversion starts well into the text, and
        // FF at the very end becomes C3 BF.
        root.add(std::move(Part("text/plain", "0123456789abcdefgh\xE9ij\xFF").name("u.txt")));
        Written w = write(root.p, &c.cc);
        EXPECT_NE(w.body.find("\r\n0123456789abcdefgh=C3=A9ij=C3=BF\r\n--B.1--"), std::string::npos)
            << w.body;
    }
    {
        // With mms_charcode 3 there is no conversion and no charset parameter: E9 leaves as the
        // same single byte. The id stands in for the missing name in Content-Location.
        Connector c(PROTOCOL_MM7, 3);
        Part root("multipart/related");
        root.add(std::move(Part("text/plain", "caf\xE9").id("t1")));
        Written w = write(root.p, &c.cc);
        EXPECT_EQ(w.body,
                  "\r\n--B.1\r\n"
                  "Content-Type: text/plain\r\n"
                  "Content-Location: t1\r\n"
                  "Content-Transfer-Encoding: 7bit\r\n"
                  "Content-Id: <t1>\r\n"
                  "\r\ncaf\xE9"
                  "\r\n--B.1--\r\n");
    }
}

// In the MM7 form a nested multipart also carries a transfer encoding and an id, and text/html
// goes out as binary.
TEST(MimeWriter, Mm7NestedAndGeneratedIds) {
    Connector c(PROTOCOL_MM7);
    Part inner("multipart/alternative");
    inner.id("alt");
    inner.add(Part("text/html", "<b>"));
    Part root("multipart/related");
    root.add(std::move(inner));
    root.add(Part("image/png", "P"));
    Written w = write(root.p, &c.cc);
    // Must come after write, which stores the generated id in the part; the expected text below
    // reads the ids back from the tree.
    mimepart_t *png = (mimepart_t *)pbuf_getat(root.p->parts, 1);
    ASSERT_NE(png->id, nullptr);  // a part without id or name gets its address as id
    EXPECT_EQ(
        w.body,
        std::string("\r\n--B.1\r\n"
                    "Content-Type: multipart/alternative; boundary=\"B.2\"\r\n"
                    "Content-Transfer-Encoding: binary\r\n"
                    "Content-Id: <alt>\r\n"
                    "\r\n--B.2\r\n"
                    "Content-Type: text/html\r\n"
                    "Content-Transfer-Encoding: binary\r\n"
                    "Content-Id: <") +
            ((mimepart_t *)pbuf_getat(((mimepart_t *)pbuf_getat(root.p->parts, 0))->parts, 0))->id +
            ">\r\n\r\n<b>\r\n--B.2--\r\n"
            "\r\n--B.1\r\n"
            "Content-Type: image/png\r\n"
            "Content-Transfer-Encoding: base64\r\n"
            "Content-Id: <" +
            png->id + ">\r\n\r\nUA==\r\n--B.1--\r\n");
}

TEST(MimeWriter, SinglePartAtTopLevelSplitsHeadersFromData) {
    Part single("image/gif", "GIF89a");
    single.id("i");
    Written w = write(single.p);
    EXPECT_EQ(w.headers,
              "Content-Type: image/gif\r\nContent-Transfer-Encoding: base64\r\n"
              "Content-Id: <i>\r\n");
    // The blank line between headers and data is in neither buffer, so a caller that joins them
    // has to add it.
    EXPECT_EQ(w.body, "R0lGODlh");
    // An id that already carries its angle brackets (as parsed ids do) is not wrapped again.
    Part parsed("image/gif", "");
    parsed.id("<i>");
    EXPECT_EQ(write(parsed.p).headers,
              "Content-Type: image/gif\r\nContent-Transfer-Encoding: base64\r\n"
              "Content-Id: <i>\r\n");
}

// A line break in a value must not begin a header of its own. In the type, name and id a CR and an
// LF become one space each, so "\r\n" leaves two, and the quote in the name becomes a space
// because it would end the quoted value. In an extra header the pair shrinks to one space.
TEST(MimeWriter, HeaderValuesCannotStartNewLines) {
    Part root("multipart/mixed");
    Part p("text/plain\r\nX-Evil: 1", "x");
    p.name("a\r\nBcc: victim\".txt").id("i\nX: y");
    p.header("X-Note", "one\r\nX-Injected: yes");
    // A break followed by a tab is a proper folded line and is kept.
    p.header("X-Folded", "one\r\n\ttwo");
    // A break inside a field name drops the whole header: nothing of X-Bad appears in the output.
    p.header("X-Bad\r\nX-Injected", "v");
    root.add(std::move(p));
    Written w = write(root.p);
    EXPECT_EQ(w.body,
              "\r\n--B.1\r\n"
              "X-Note: one X-Injected: yes\r\n"
              "X-Folded: one\r\n\ttwo\r\n"
              "Content-Type: text/plain  X-Evil: 1; name=\"a  Bcc: victim .txt\"\r\n"
              "Content-Transfer-Encoding: quoted-printable\r\n"
              "Content-Id: <i X: y>\r\n"
              "\r\nx\r\n--B.1--\r\n");
}

TEST(MimeWriter, AddHeader) {
    // The list starts as null and the first rfc822_addfield creates it.
    pbuf_t *list = nullptr;
    rfc822_addfield(&list, "Subject", "Hi");
    rfc822_addfield(&list, "X-Lf", "a\nb\n c\r");
    vbuf_t out;
    vbuf_init0(&out);
    mime_addheader((rfc822_headerfield_t *)pbuf_getat(list, 0), &out);
    mime_addheader((rfc822_headerfield_t *)pbuf_getat(list, 1), &out);
    // Three breaks, three outcomes: the LF before 'b' becomes a space, the LF before " c" is a
    // continuation and is written as CRLF, and the final CR becomes a space.
    EXPECT_STREQ(out.ptr, "Subject: Hi\r\nX-Lf: a b\r\n c \r\n");
    vbuf_freeptr(&out);
    pbuf_free(list);
}

// Every form the writer knows, over a grid of content types (in either case), bodies whose
// lengths sit on both sides of the 54-byte Base64 line and the 76-column quoted-printable
// line, ids and names in each spelling, both nested and as the lone top part: the output is
// held to what the writer produced before its speed-ups, as a 64-bit FNV-1a digest per form
// (printed in full when it differs).
TEST(MimeWriter, OutputOfEveryFormIsUnchanged) {
    const char *types[] = {nullptr,      "text/plain",       "TEXT/Plain",      "text/xml",
                           "text/html",  "application/smil", "application/xml", "application/pdf",
                           "image/jpeg", "IMAGE/gif",        "audio/amr"};
    std::vector<std::string> bodies;
    // 54 bytes make one Base64 line of 72 characters and 108 make two, so the lengths around them
    // show whether a line break is missing or doubled at the edge.
    for (size_t n : {0, 1, 2, 3, 52, 53, 54, 55, 56, 107, 108, 109, 163, 1000}) {
        std::string s;
        // At every seventh byte stands a character that quoted-printable treats specially: a line
        // feed at 6 and 27, where the index divides by 3, and '=' at 13 and 20. The others climb
        // from 'a' and pass 0x7F at index 31.
        for (size_t i = 0; i < n; i++) s += char(i % 7 == 6 ? (i % 3 ? '=' : '\n') : 'a' + i % 200);
        bodies.push_back(s);
    }
    // 80 characters need a soft line break, 75 stay just under the limit, and the space and tab
    // before the CRLF must be encoded, as blanks at a line's end can get lost in transport.
    bodies.push_back(std::string(80, 'x') + "\r\n" + std::string(75, 'y') + " \t\r\n\xE9\xFF");
    struct Form {
        const char *name;
        protocol_t proto;
        int charcode;
        subprotocol_t sub;
        // Passes a null connector instead of one with PROTOCOL_NONE. The first two digests are
        // equal because both ways must write the same bytes.
        bool none;
        uint64_t digest;
    } forms[] = {
        {"no connector", PROTOCOL_NONE, 0, SUBPROTOCOL_DEFAULT, true, 0x423a5e5418afc483ULL},
        {"plain", PROTOCOL_NONE, 0, SUBPROTOCOL_DEFAULT, false, 0x423a5e5418afc483ULL},
        {"mm7", PROTOCOL_MM7, 0, SUBPROTOCOL_DEFAULT, false, 0xa9070f1104b672dbULL},
        {"mm7 utf-8", PROTOCOL_MM7, 32, SUBPROTOCOL_DEFAULT, false, 0x57ad73db2bb817e1ULL},
        {"pap ppg", PROTOCOL_PAP, 32, SUBPROTOCOL_PPG, false, 0xb2d1c11f66a9d003ULL},
        {"cmgpap", PROTOCOL_CMGPAP, 0, SUBPROTOCOL_DEFAULT, false, 0x97843abda5ef4af6ULL},
    };
    // Taking the bytes as unsigned keeps those above 0x7F from being sign-extended, which would
    // change the digest. The product wraps at 64 bits, as FNV-1a intends.
    auto fnv = [](const std::string &s, uint64_t h) {
        for (unsigned char c : s) h = (h ^ c) * 1099511628211ULL;
        return h;
    };
    for (Form &f : forms) {
        SCOPED_TRACE(f.name);
        Connector c(f.proto, f.charcode, f.sub);
        connectorchild_t *cc = f.none ? nullptr : &c.cc;
        std::string all;
        Part root("multipart/related");
        root.start("<s0>");
        // Counts leaves across the types and isn't reset. With 15 bodies a type, the second type
        // starts at 15 % 4 = 3, so the same body meets another spelling of id and name than it did
        // before.
        int k = 0;
        for (const char *type : types) {
            Part group(k % 2 ? "multipart/alternative" : nullptr);
            group.id(k % 3 ? "<grp>" : "grp");
            for (const std::string &body : bodies) {
                Part leaf(type, body.c_str());
                // Whichever case is taken, the leaf gets an id or a name. Under MM7 a part with
                // neither would be given its address as id, and the digest would then change from
                // run to run.
                switch (k++ % 4) {
                    case 0:
                        leaf.name("n.bin");
                        break;
                    case 1:
                        leaf.id("i1");
                        break;
                    case 2:
                        leaf.id("<i2>").name("N2.txt");
                        break;
                    default:
                        leaf.name("q\"x.jpg").header("X-K", "v");
                        break;
                }
                // A separate part for the lone form, since writing may store an id in the part and
                // so alter what the nested leaf produces later.
                Part single(type, body.c_str());
                single.id("top");
                Written w = write(single.p, cc);
                // The bars keep headers and body apart, so text that moves from one to the other
                // changes the digest.
                all += w.headers + "|" + w.body + "|";
                group.add(std::move(leaf));
            }
            root.add(std::move(group));
        }
        Written w = write(root.p, cc);
        all += w.headers + "|" + w.body;
        uint64_t digest = fnv(all, 14695981039346656037ULL);
        EXPECT_EQ(digest, f.digest) << std::hex << "0x" << digest << "\n" << all;
    }
}

// A sample tree with four children: 0 is an alternative of text and HTML, 1 a GIF known by its id,
// 2 a SMIL presentation recognizable by its name alone, and 3 a named text. The tests address them
// by these positions.
struct Tree {
    Part root{"multipart/mixed"};
    Tree() {
        Part alt("multipart/alternative");
        alt.add(Part("text/plain", "t"));
        alt.add(Part("text/html", "h"));
        root.add(std::move(alt));
        root.add(std::move(Part("image/gif", "g").id("<a1>")));
        root.add(std::move(Part("application/octet-stream", "s").name("Pres.SMIL")));
        root.add(std::move(Part("text/plain", "x").name("a.txt")));
    }
    // The list still belongs to root, so callers mustn't free it or keep it longer than the Tree.
    pbuf_t *list() { return root.p->parts; }
};

// The key may be an id or a name, in either case, and an id matches with or without its angle
// brackets: "a1" and "<A1>" both find the part stored as "<a1>".
TEST(MimeLookups, FindPart) {
    Tree t;
    mimepart_t *gif = (mimepart_t *)pbuf_getat(t.list(), 1);
    EXPECT_EQ(mime_findpart(t.list(), "a1"), gif);
    EXPECT_EQ(mime_findpart(t.list(), "<A1>"), gif);
    EXPECT_EQ(mime_findpart(t.list(), "a.TXT"), pbuf_getat(t.list(), 3));
    EXPECT_EQ(mime_findpart(t.list(), "nothing"), nullptr);
    // Depth first: the root itself is found through its parent list.
    pbuf_t *top = pbuf_create(1, 8, PBUF_NOFREE);
    // Only borrowed: the list is made with PBUF_NOFREE because the Tree frees its root itself.
    pbuf_append(top, t.root.p);
    EXPECT_EQ(mime_findpart(top, "a1"), gif);
    pbuf_free(top);
    // An empty id is no prefix of everything.
    mimepart_t *empty = mimepart_create();
    empty->id = xstrdup("");
    pbuf_t *two = pbuf_create(2, 8, PBUF_NOFREE);
    // The empty id goes first, so a comparison over zero characters would return this part before
    // the search reached the GIF.
    pbuf_append(two, empty);
    pbuf_append(two, t.root.p);
    EXPECT_EQ(mime_findpart(two, "a1"), gif);
    // The list doesn't own its parts, so this one has to be freed by hand.
    mimemail_freepart(empty);
    pbuf_free(two);
}

TEST(MimeLookups, CountLeafs) {
    Tree t;
    // Five leaves count as four, as the text and HTML are two versions of one content. A name
    // isn't required: the GIF has just an id.
    EXPECT_EQ(mime_countnamedleafs(t.list()), 4);  // the alternative counts once
    Part empty_alt("multipart/alternative");
    empty_alt.p->parts = pbuf_create(1, 8, mimemail_freepart_obj);
    Part root("multipart/mixed");
    root.add(std::move(empty_alt));
    // An alternative with no versions inside adds nothing.
    EXPECT_EQ(mime_countnamedleafs(root.p->parts), 0);
    EXPECT_EQ(mime_countnamedleafs(nullptr), 0);
}

TEST(MimeLookups, FindSmil) {
    {
        Tree t;
        mimepart_t *smil = mime_findsmil(t.list());
        ASSERT_EQ(smil, pbuf_getat(t.list(), 2));
        // The lookup changes the tree: a part chosen by its .smil name has its type rewritten from
        // application/octet-stream, so later code sees a proper SMIL part.
        EXPECT_STREQ(smil->content_type, "application/smil");
    }
    {
        // A real SMIL part at the top wins over a named candidate, wherever it stands.
        Part root(nullptr);
        root.p->parts = pbuf_create(2, 8, mimemail_freepart_obj);
        mimepart_t *named = mimepart_create();
        named->content_type = xstrdup("text/plain");
        named->name = xstrdup("p.smil");
        // The named candidate is put first, so a search that stopped at the first hit would return
        // the wrong part.
        pbuf_append(root.p->parts, named);
        mimepart_t *real = mimepart_create();
        real->content_type = xstrdup("Application/SMIL");
        pbuf_append(root.p->parts, real);
        EXPECT_EQ(mime_findsmil(root.p->parts), real);
    }
    {
        // Inside a multipart a SMIL part is only a candidate, and the last one counts.
        Part root("multipart/related");
        root.add(Part("application/smil", "1"));
        root.add(Part("application/smil", "2"));
        pbuf_t *top = pbuf_create(1, 8, PBUF_NOFREE);
        pbuf_append(top, root.p);
        // The list given holds the multipart, not the SMIL parts, so both are found one level
        // down.
        EXPECT_EQ(mime_findsmil(top), pbuf_getat(root.p->parts, 1));
        pbuf_free(top);
    }
    EXPECT_EQ(mime_findsmil(nullptr), nullptr);
}

TEST(MimeLookups, FreeLogsThePart) {
    kuvtest::LogCapture cap;
    xloglevel = 6;
    mimepart_t *named = mimepart_create();
    named->content_type = xstrdup("image/gif");
    named->name = xstrdup("n.gif");
    mimemail_freepart(named);
    mimepart_t *anon = mimepart_create();
    mimemail_freepart(anon);
    // A missing name or type is logged as "noname" or "notype", so a part fresh from
    // mimepart_create can be freed and logged too.
    EXPECT_TRUE(cap.contains("mimemail_freepart: Clearing part n.gif, type image/gif\n"));
    EXPECT_TRUE(cap.contains("mimemail_freepart: Clearing part noname, type notype\n"));
}

}  // namespace
