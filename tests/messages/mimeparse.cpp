// The MIME parser: header values and parameters, encoded subjects, option headers, part
// trees with decoded bodies, the text body in each target code, round trips through the
// writer, and a table of truncated and hostile messages that must end in a defined result.
#include "messages/mimeparse.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "connectors/connector-types.h"
#include "foundation/memory.h"
#include "foundation/recode.h"
#include "messages/keyword.h"

namespace {

struct MailDeleter {
    void operator()(mimemail_t *m) const { mimemail_free(m); }
};
using Mail = std::unique_ptr<mimemail_t, MailDeleter>;

class MimeParse : public ::testing::Test {
   protected:
    static void SetUpTestSuite() { qrp_init_options(); }
    static Mail parse(const std::string &msg, int flags = MIMEFLAG_LATIN1, int maxsize = 0) {
        return Mail(mime_parse(msg.data(), (int)msg.size(), maxsize, flags, nullptr));
    }
};

std::string body_of(const mimemail_t *m) {
    return std::string(vbuf_notnull(m->body), vbuf_length(m->body));
}

mimepart_t *part_at(const pbuf_t *list, int i) {
    return (mimepart_t *)pbuf_getat(list, i);
}

std::string bytes_of(const mimepart_t *p) {
    return p->body ? std::string(vbuf_notnull(p->body), vbuf_length(p->body)) : std::string();
}

const char *kMixed =
    "From: Ann <ann@example.com>\r\n"
    "To: 4670123\r\n"
    "Subject: hello\r\n"
    "MIME-Version: 1.0\r\n"
    "Content-Type: multipart/mixed; boundary=\"b\"\r\n"
    "\r\n"
    "preamble\r\n"
    "--b\r\n"
    "Content-Type: text/plain; charset=iso-8859-1\r\n"
    "Content-Transfer-Encoding: quoted-printable\r\n"
    "\r\n"
    "caf=E9\r\n"
    "line two\r\n"
    "--b\r\n"
    "Content-Type: image/gif; name=\"x.gif\"\r\n"
    "Content-Transfer-Encoding: base64\r\n"
    "Content-ID: <g1>\r\n"
    "\r\n"
    "R0lGODlh\r\n"
    "--b--\r\n"
    "epilogue\r\n";

TEST_F(MimeParse, MultipartMixedWithTextAndImage) {
    Mail m = parse(kMixed);
    ASSERT_TRUE(m);
    EXPECT_STREQ(m->from, "Ann <ann@example.com>");
    EXPECT_STREQ(m->to, "4670123");
    EXPECT_STREQ(vbuf_notnull(&m->subject), "hello");
    EXPECT_EQ(body_of(m.get()), "caf\xE9\nline two");
    EXPECT_EQ(m->charset, CHARCODE_LATIN1);
    ASSERT_EQ(pbuf_size(m->parts), 1);
    mimepart_t *mp = part_at(m->parts, 0);
    EXPECT_STREQ(mp->content_type, "multipart/mixed");
    EXPECT_EQ(mp->body, nullptr);
    ASSERT_EQ(pbuf_size(mp->parts), 2);
    EXPECT_EQ(mime_countnamedleafs(m->parts), 2);
    mimepart_t *gif = part_at(mp->parts, 1);
    EXPECT_STREQ(gif->content_type, "image/gif");
    EXPECT_STREQ(gif->name, "x.gif");
    EXPECT_STREQ(gif->id, "<g1>");
    EXPECT_EQ(bytes_of(gif), "GIF89a");
    EXPECT_EQ(mime_findpart(m->parts, "g1"), gif);
    EXPECT_NE(rfc822_findheader(gif->headers, "content-id"), nullptr);
    EXPECT_EQ(pbuf_size(m->headers), 5);
    EXPECT_EQ(pbuf_size(m->headerstack), 0);
    EXPECT_EQ(pbuf_size(m->boundarystack), 0);
}

TEST_F(MimeParse, HeaderValueAndParameters) {
    Mail m = parse(
        "Content-Type: text/plain; charset=\"UTF-8\"; name=a.txt\r\n"
        "Content-Disposition: attachment; filename=b.txt\r\n"
        "X-Other: x\r\n\r\nhi");
    ASSERT_TRUE(m);
    mimepart_t *p = part_at(m->parts, 0);
    EXPECT_STREQ(p->content_type, "text/plain");
    EXPECT_STREQ(p->name, "a.txt");  // before the disposition's filename
    EXPECT_EQ(p->charset, CHARCODE_LATIN1);
    EXPECT_EQ(body_of(m.get()), "hi");
    // Without a name the disposition's filename names the part; a folded line is one field.
    Mail d = parse(
        "Content-Type: application/octet-stream\r\n"
        "Content-Disposition: attachment;\r\n filename=\"c d.bin\"\r\n\r\nAB\r\nC");
    ASSERT_TRUE(d);
    EXPECT_STREQ(part_at(d->parts, 0)->name, "c d.bin");
    EXPECT_EQ(body_of(d.get()), "AB\nC");  // octet-stream joins the body without CR
    EXPECT_EQ(d->charset, CHARCODE_8BIT);
}

TEST_F(MimeParse, EncodedSubjects) {
    struct Case {
        const char *subject, *expect;
    } cases[] = {
        {"=?iso-8859-1?q?caf=E9?=", "caf\xC3\xA9"},
        {"=?ISO-8859-1?Q?a_b?= and =?utf-8?b?w6k=?=", "a b and \xC3\xA9"},
        {"plain; with \"quotes\"", "plain; with \"quotes\""},
        {"start =?utf-8?q?never closed", "start "},
        {"=?x", "=?x"},
        {"folded\r\n line", "folded line"},
    };
    for (const Case &c : cases) {
        Mail m = parse(std::string("Subject: ") + c.subject + "\r\n\r\nx");
        ASSERT_TRUE(m) << c.subject;
        EXPECT_STREQ(vbuf_notnull(&m->subject), c.expect) << c.subject;
    }
}

TEST_F(MimeParse, TopLevelFieldsAndOptions) {
    Mail m = parse(
        "X-Priority: 1 (Highest)\r\n"
        "Message-ID: <m1@x>\r\n"
        "References: <r1@x>\r\n"
        "X-KUV-Option-ROUTE: out1\r\n"
        "x-kuv-option-USERNAME: x\r\n"
        "X-KUV-Option-DESTADDR: 123\r\n"
        "X-KUV-Option-ORIGIN: o\r\n"
        "X-KUV-Option-PRIORITY: 3\r\n"
        "X-KUV-Option-NOSUCHWORD: 3\r\n"
        "\r\nbody");
    ASSERT_TRUE(m);
    EXPECT_EQ(m->priority, 1);
    EXPECT_STREQ(qrp_oh_get(&m->oh, QRP_KEY_ROUTE), "out1");
    EXPECT_STREQ(qrp_oh_get(&m->oh, QRP_KEY_PRIORITY), "3");
    EXPECT_EQ(qrp_oh_get(&m->oh, QRP_KEY_USERNAME), nullptr);
    EXPECT_EQ(qrp_oh_get(&m->oh, QRP_KEY_DESTADDR), nullptr);
    EXPECT_EQ(qrp_oh_get(&m->oh, QRP_KEY_ORIGIN), nullptr);
    EXPECT_STREQ(qrp_oh_get(&m->oh, QRP_KEY_MESSAGEID), "<m1@x>");
    EXPECT_STREQ(qrp_oh_get(&m->oh, QRP_KEY_REFERENCES), "<r1@x>");
    EXPECT_EQ(parse("X-Priority: HIGH\r\n\r\n")->priority, 1);
    EXPECT_EQ(parse("X-Priority: 3\r\n\r\n")->priority, 0);
}

TEST_F(MimeParse, EmailModeKeepsTheRest) {
    Mail m = parse("From: a\r\nSubject: s\r\n\r\nline1\r\n--x\r\n", MIMEFLAG_EMAIL);
    ASSERT_TRUE(m);
    EXPECT_EQ(body_of(m.get()), "\r\nline1\r\n--x\r\n");
    EXPECT_EQ(m->parts, nullptr);
    EXPECT_EQ(pbuf_size(m->headers), 2);
}

TEST_F(MimeParse, UnknownTextCharsetFailsTheParse) {
    EXPECT_FALSE(parse("Content-Type: text/plain; charset=koi8-r\r\n\r\nx"));
    std::string multi = std::string(kMixed);
    multi.replace(multi.find("iso-8859-1"), 10, "koi8-r");
    EXPECT_FALSE(parse(multi));
}

TEST_F(MimeParse, AlternativeCountsOnce) {
    Mail m = parse(
        "Content-Type: multipart/alternative; boundary=q\r\n\r\n"
        "--q\r\nContent-Type: text/plain\r\n\r\nt\r\n"
        "--q\r\nContent-Type: text/html\r\n\r\n<b>t</b>\r\n--q--\r\n");
    ASSERT_TRUE(m);
    ASSERT_EQ(pbuf_size(part_at(m->parts, 0)->parts), 2);
    EXPECT_EQ(mime_countnamedleafs(m->parts), 1);
    EXPECT_EQ(body_of(m.get()), "t");
}

TEST_F(MimeParse, ConvertedBodies) {
    struct Case {
        const char *charset;
        int target;
        std::string in, out;
        int code;
    } cases[] = {
        {"ISO-8859-1", MIMEFLAG_GSM, "a\xE9@", std::string("a\x05\x00", 3), 1},
        {"latin1", MIMEFLAG_UCS2, "a\xE9", std::string("\0a\0\xE9", 4), 4},
        {"iso-8859-15", MIMEFLAG_8BIT, "a\r\nb", "a\nb", 3},
        {"windows-1252", MIMEFLAG_LATIN1, "a\r\n", "a\n", 3},
        {"us-ascii", MIMEFLAG_GSM, "a@", std::string("a\0", 2), 1},
        {"utf-8", MIMEFLAG_8BIT, "\xC3\xA9", std::string("\0\xE9", 2), 4},
        {"UTF8", MIMEFLAG_LATIN1, "\xC3\xA9\xE2\x82\xAC", "\xE9 ", 3},
        {"utf-8", MIMEFLAG_GSM, "\xC3\xA9", "\x05", 1},
        {"ucs-2", MIMEFLAG_8BIT, std::string("\0a\0\r\0\n\x01\r", 8),
         std::string("\0a\0\n\x01\r", 6), 4},
        {"ucs2", MIMEFLAG_GSM, "xx", "", 0},
        {"8bit", MIMEFLAG_8BIT, "\x01\r\x02", "\x01\x02", 2},
        {"8bit", MIMEFLAG_LATIN1, "x", "", 0},
        {"gsm-7", MIMEFLAG_LATIN1, "a\x05", "a\xE9", 3},
        {"IA5", MIMEFLAG_UCS2, "a", std::string("\0a", 2), 4},
        {"ia5", MIMEFLAG_GSM, "a\x05", "a\x05", 1},
    };
    for (const Case &c : cases) {
        Mail m(mimemail_create());
        m->mimeflags = c.target;
        m->body = vbuf_create(0, 0);
        int code = 0;
        ASSERT_EQ(mime_append_converted(m->body, m.get(), c.in.data(), (int)c.in.size(), c.charset,
                                        &code),
                  0)
            << c.charset;
        EXPECT_EQ(body_of(m.get()), c.out) << c.charset << " " << c.target;
        EXPECT_EQ(code, c.code) << c.charset << " " << c.target;
    }
    Mail m(mimemail_create());
    m->body = vbuf_create(0, 0);
    int code = 9;
    EXPECT_EQ(mime_append_converted(m->body, m.get(), "x", 1, "koi8-r", &code), -1);
    EXPECT_EQ(mime_append_converted(m->body, m.get(), "a\r\nb", 4, nullptr, &code), 0);
    EXPECT_EQ(code, 9);
    EXPECT_EQ(body_of(m.get()), "a\nb");
}

TEST_F(MimeParse, BodyLimit) {
    std::string msg = "Content-Type: text/plain; charset=iso-8859-1\r\n\r\n" + std::string(50, 'a');
    Mail m = parse(msg, MIMEFLAG_GSM, 10);
    ASSERT_TRUE(m);
    EXPECT_EQ(vbuf_length(m->body), 10);
    // UCS-2 is cut between characters.
    Mail u = parse(msg, MIMEFLAG_UCS2, 11);
    ASSERT_TRUE(u);
    EXPECT_EQ(vbuf_length(u->body), 10);
}

TEST_F(MimeParse, FlagsFromCharcodes) {
    EXPECT_EQ(mime_charcode2flag(0), MIMEFLAG_8BIT);
    EXPECT_EQ(mime_charcode2flag(3), MIMEFLAG_LATIN1);
    EXPECT_EQ(mime_charcode2flag(4), MIMEFLAG_UCS2);
    EXPECT_EQ(mime_charcode2flag(1), MIMEFLAG_GSM);
    EXPECT_EQ(mime_charcode2flag(32), MIMEFLAG_GSM);
    vbuf_t *v = vbuf_createbuf("Subject: s\r\n\r\nrest");
    Mail e(mime_parse2(v, 0, MIME_MSGTYPE_EMAIL, 1, 1, "bb", 3));
    ASSERT_TRUE(e);
    EXPECT_EQ(e->mimeflags, MIMEFLAG_EMAIL | MIMEFLAG_LATIN1);
    EXPECT_STREQ(e->boundary, "bb");
    Mail s(mime_parse2(v, 0, 1, 1, 1, nullptr, 4));
    ASSERT_TRUE(s);
    EXPECT_EQ(s->mimeflags, MIMEFLAG_USESUBJECT | MIMEFLAG_USESENDER | MIMEFLAG_UCS2);
    vbuf_destroy(v);
}

// Writing a tree and parsing it back gives the same tree and the same bytes.
struct Spec {
    const char *type;
    const char *id;
    const char *name;
    std::string body;
};

mimepart_t *make_part(const Spec &s) {
    mimepart_t *p = mimepart_create();
    if (s.type) p->content_type = xstrdup(s.type);
    if (s.id) p->id = xstrdup(s.id);
    if (s.name) p->name = xstrdup(s.name);
    p->body = vbuf_createbuf2(s.body.data(), (int)s.body.size());
    return p;
}

std::string write_message(mimepart_t *root, connectorchild_t *cc = nullptr) {
    vbuf_t h, b;
    vbuf_init0(&h);
    vbuf_init0(&b);
    vbuf_append(&h, "From: sender\r\nMIME-Version: 1.0\r\n");
    mimeinfo_t info{0, &h, &b, "Rt", cc};
    mime_encodepart(root, &info);
    std::string out = std::string(h.ptr, h.len) + std::string(b.ptr, b.len);
    vbuf_freeptr(&h);
    vbuf_freeptr(&b);
    return out;
}

std::string main_type(const char *t) {
    std::string s(t ? t : "");
    return s.substr(0, s.find(';'));
}

void expect_same_tree(const pbuf_t *a, const pbuf_t *b) {
    ASSERT_EQ(pbuf_size(a), pbuf_size(b));
    for (int i = 0; i < pbuf_size(a); i++) {
        mimepart_t *x = part_at(a, i), *y = part_at(b, i);
        EXPECT_EQ(main_type(x->content_type), main_type(y->content_type));
        EXPECT_STREQ(x->name, y->name);
        EXPECT_EQ(bytes_of(x), bytes_of(y)) << x->content_type;
        EXPECT_EQ(x->parts != nullptr, y->parts != nullptr);
        if (x->parts) expect_same_tree(x->parts, y->parts);
    }
}

TEST_F(MimeParse, RoundTripsThroughTheWriter) {
    std::string binary;
    for (int i = 0; i < 256 * 3; i++) binary += (char)(i * 7);
    std::string longtext = "=start and trailing space \r\n" + std::string(200, 'x') + " =\r\nend";
    for (const char *outer : {"multipart/mixed", "multipart/related"}) {
        mimepart_t *root = mimepart_create();
        root->content_type = xstrdup(outer);
        root->parts = pbuf_create(8, 8, mimemail_freepart_obj);
        pbuf_append(root->parts,
                    make_part({"text/plain; charset=iso-8859-1", nullptr, "l.txt", "caf\xE9"}));
        pbuf_append(root->parts, make_part({"text/plain; charset=utf-8", "<u>", nullptr,
                                            "\xE2\x82\xAC " + longtext}));
        pbuf_append(root->parts, make_part({"image/png", "<img>", "i.png", binary}));
        pbuf_append(root->parts, make_part({"application/xml", nullptr, nullptr, "<a b=\"1\"/>"}));
        mimepart_t *alt = mimepart_create();
        alt->content_type = xstrdup("multipart/alternative");
        alt->parts = pbuf_create(2, 8, mimemail_freepart_obj);
        pbuf_append(alt->parts, make_part({"text/plain; charset=us-ascii", nullptr, nullptr, "t"}));
        pbuf_append(alt->parts, make_part({"text/html", nullptr, nullptr, "<p>t</p>"}));
        pbuf_append(root->parts, alt);
        pbuf_append(root->parts, make_part({"application/octet-stream", nullptr, "z", binary}));

        std::string wire = write_message(root);
        Mail m = parse(wire, MIMEFLAG_8BIT);
        ASSERT_TRUE(m) << wire;
        EXPECT_STREQ(m->from, "sender");
        ASSERT_EQ(pbuf_size(m->parts), 1);
        expect_same_tree(root->parts, part_at(m->parts, 0)->parts);
        EXPECT_EQ(mime_countnamedleafs(m->parts), 6);
        EXPECT_STREQ(part_at(part_at(m->parts, 0)->parts, 1)->id, "<u>");

        // Parsed, written and parsed again: the same tree once more.
        std::string again = write_message(part_at(m->parts, 0));
        Mail m2 = parse(again, MIMEFLAG_8BIT);
        ASSERT_TRUE(m2);
        expect_same_tree(m->parts, m2->parts);
        mimemail_freepart(root);
    }
}

TEST_F(MimeParse, RoundTripMm7Utf8Text) {
    connector_t conn{};
    conn.protocol = PROTOCOL_MM7;
    conn.mms_charcode = 32;
    connectorchild_t cc{};
    cc.connector = &conn;
    mimepart_t *root = mimepart_create();
    root->content_type = xstrdup("multipart/related");
    root->parts = pbuf_create(2, 8, mimemail_freepart_obj);
    pbuf_append(root->parts, make_part({"text/plain", nullptr, "t.txt", "caf\xE9"}));
    std::string wire = write_message(root, &cc);
    Mail m = parse(wire, MIMEFLAG_LATIN1);
    ASSERT_TRUE(m);
    mimepart_t *t = part_at(part_at(m->parts, 0)->parts, 0);
    EXPECT_EQ(bytes_of(t), "caf\xC3\xA9");
    EXPECT_EQ(t->charset, CHARCODE_LATIN1);
    EXPECT_EQ(body_of(m.get()), "caf\xE9");
    mimemail_freepart(root);
}

// Hostile and damaged input: every case ends in a defined result under the sanitizers.
std::string nested(int depth) {
    std::string head, tail;
    for (int i = 0; i < depth; i++) {
        head += "Content-Type: multipart/mixed; boundary=n" + std::to_string(i) + "\r\n\r\n--n" +
                std::to_string(i) + "\r\n";
        tail = "\r\n--n" + std::to_string(i) + "--\r\n" + tail;
    }
    return head + "Content-Type: text/plain\r\n\r\ndeep" + tail;
}

TEST_F(MimeParse, HostileInputTable) {
    enum Want { FAIL, OK, EITHER };
    struct Case {
        const char *what;
        std::string msg;
        Want want;
        int leaves;  // checked when OK
    } cases[] = {
        {"empty", "", OK, 0},
        {"only a header", "Subject: x", OK, 1},
        {"header without colon", "garbage line\r\n\r\nbody", OK, 1},
        {"first boundary missing",
         "Content-Type: multipart/mixed; boundary=zz\r\n\r\nno delimiter at all", OK, 0},
        {"no boundary parameter", "Content-Type: multipart/mixed\r\n\r\n--zz\r\n\r\nx", OK, 0},
        {"empty boundary parameter", "Content-Type: multipart/mixed; boundary=\"\"\r\n\r\n--\r\n",
         OK, 0},
        {"closing delimiter missing",
         "Content-Type: multipart/mixed; boundary=zz\r\n\r\n--zz\r\n\r\na\r\n--zz\r\n\r\nb", OK, 2},
        {"delimiter at the very end",
         "Content-Type: multipart/mixed; boundary=zz\r\n\r\n--zz\r\n\r\na\r\n--zz", OK, 1},
        {"nested within the limit", nested(MIME_MAXDEPTH - 1), OK, 1},
        {"nested beyond the limit", nested(MIME_MAXDEPTH + 5), FAIL, 0},
        {"header line without end", "X-Long: " + std::string(MIME_MAXHEADERLINE + 10, 'a'), FAIL,
         0},
        {"endless folding",
         "X-Fold: a" + std::string(MIME_MAXHEADERLINE, ' ') + "\r\n" +
             [] {
                 std::string s;
                 for (int i = 0; i < 20000; i++) s += "\r\n x";
                 return s;
             }(),
         FAIL, 0},
        {"too many header fields",
         [] {
             std::string s;
             for (int i = 0; i <= MIME_MAXHEADERFIELDS; i++) s += "X-A: b\r\n";
             return s + "\r\n";
         }(),
         FAIL, 0},
        {"too many parts",
         [] {
             std::string s = "Content-Type: multipart/mixed; boundary=p\r\n\r\n";
             for (int i = 0; i <= MIME_MAXPARTS; i++) s += "\r\n--p\r\n\r\nx";
             return s;
         }(),
         FAIL, 0},
        {"boundary beyond 250 bytes",
         "Content-Type: multipart/mixed; boundary=" + std::string(400, 'b') + "\r\n\r\n--" +
             std::string(400, 'b') + "\r\n\r\nx\r\n--" + std::string(400, 'b') + "--\r\n",
         OK, 1},
        {"NUL in the headers", std::string("Subject: a\0b\r\n\r\nx", 17), OK, 1},
        {"NUL in a base64 body",
         std::string("Content-Type: image/gif\r\nContent-Transfer-Encoding: base64\r\n\r\nR0\0lG",
                     67),
         OK, 1},
        {"broken base64 and quoted-printable",
         "Content-Type: multipart/mixed; boundary=zz\r\n\r\n--zz\r\n"
         "Content-Transfer-Encoding: base64\r\n\r\n!!!=\r\n--zz\r\n"
         "Content-Transfer-Encoding: quoted-printable\r\n\r\n=\r\n=Z\r\n=4\r\n--zz--\r\n",
         OK, 2},
        {"lone CRs and LFs", "Subject: a\rb\n\n\r\r\nbody\r", OK, 1},
        {"bare LF message",
         "Content-Type: multipart/mixed; boundary=zz\n\n--zz\nContent-Type: text/plain\n\nx\n", OK,
         0},
        {"bad charset in nested part",
         nested(3).replace(nested(3).find("text/plain"), 10, "text/plain; charset=koi8-r"), FAIL,
         0},
        {"wap multipart",
         "Content-Type: application/vnd.wap.multipart.related; boundary=w\r\n\r\n"
         "--w\r\n\r\na\r\n--w--",
         OK, 1},
    };
    for (const Case &c : cases) {
        Mail m = parse(c.msg);
        if (c.want == FAIL) {
            EXPECT_FALSE(m) << c.what;
        } else if (c.want == OK) {
            ASSERT_TRUE(m) << c.what;
            EXPECT_EQ(mime_countnamedleafs(m->parts), c.leaves) << c.what;
        }
        if (m) {
            EXPECT_EQ(pbuf_size(m->headerstack), 0) << c.what;
            EXPECT_EQ(pbuf_size(m->boundarystack), 0) << c.what;
        }
    }
}

TEST_F(MimeParse, EveryTruncationAndByteFlip) {
    std::string wire = kMixed;
    for (size_t n = 0; n <= wire.size(); n++) {
        std::string cut = wire.substr(0, n);
        // A cut inside the charset name leaves a charset nobody knows: refused. Any other cut
        // is only a shorter message.
        Mail m = parse(cut);
        bool in_charset = n > wire.find("charset=") && n < wire.find("iso-8859-1") + 10;
        if (!in_charset) {
            ASSERT_TRUE(m) << "cut at " << n;
            EXPECT_LE(mime_countnamedleafs(m->parts), 2);
        }
        // Only what lies within the given length is read: no NUL after it is relied on.
        std::unique_ptr<char[]> exact(new char[n ? n : 1]);
        memcpy(exact.get(), cut.data(), n);
        mimemail_free(mime_parse(exact.get(), (int)n, 0, MIMEFLAG_GSM, nullptr));
    }
    std::mt19937 rng(14);
    const char specials[] = {'\r', '\n', '-', '"', ';', '=', ':', '\0', '?', 'b'};
    for (int round = 0; round < 2000; round++) {
        std::string s = wire;
        for (int k = 0; k < 4; k++) s[rng() % s.size()] = specials[rng() % sizeof specials];
        mimemail_free(mime_parse(s.data(), (int)s.size(), 64, MIMEFLAG_GSM, nullptr));
    }
    EXPECT_FALSE(mime_parse(nullptr, 0, 0, 0, nullptr));
    EXPECT_FALSE(mime_parse("x", -1, 0, 0, nullptr));
}

TEST_F(MimeParse, NestedMultipartKeepsItsShape) {
    Mail m = parse(nested(3) + "");
    ASSERT_TRUE(m);
    mimepart_t *p = part_at(m->parts, 0);
    for (int i = 0; i < 2; i++) {
        ASSERT_EQ(pbuf_size(p->parts), 1) << "level " << i;
        p = part_at(p->parts, 0);
    }
    ASSERT_EQ(pbuf_size(p->parts), 1);
    EXPECT_EQ(bytes_of(part_at(p->parts, 0)), "deep");
    // A sibling after a nested multipart is found past the inner epilogue.
    Mail s = parse(
        "Content-Type: multipart/mixed; boundary=o\r\n\r\n--o\r\n"
        "Content-Type: multipart/alternative; boundary=i\r\n\r\n--i\r\n\r\nin\r\n--i--\r\n"
        "inner epilogue\r\n--o\r\nContent-Type: image/gif\r\n\r\nGIF\r\n--o--\r\n");
    ASSERT_TRUE(s);
    mimepart_t *outer = part_at(s->parts, 0);
    ASSERT_EQ(pbuf_size(outer->parts), 2);
    EXPECT_EQ(bytes_of(part_at(outer->parts, 1)), "GIF");
}

}  // namespace
