// The outgoing HTTP connector's request formats and reply readers on decoded messages and
// replies: the gateway's own form, URL templates, the batch document, the Swapcom, Mobileway
// and Syniverse replies, and the retry classification of its failures.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "connectors/connector-parse.h"
#include "foundation/vbuf.h"
#include "messages/dlr.h"
#include "messages/keyword.h"
#include "messages/option.h"
#include "messages/queue.h"
#include "messages/udh.h"
#include "support/connfixture.h"
#include "webmail/httpclient.h"

// Holds copies of the report fields, because the wrapper below frees the dlrinfo_t before a test
// gets to look at them.
struct Handed {
    int status;
    std::string keyword, err, msc, mcc, mnc;
};
// Shared by the wrapper, which appends, and the report test, which clears it before each reply so
// that leftovers from an earlier case are not counted.
std::vector<Handed> handed;

// Copies by length and turns a null pointer into an empty string, since a std::string must not be
// built from null.
static std::string str(const vbuf_t &v) {
    return std::string(v.ptr ? v.ptr : "", v.len);
}

// Takes the place of dlr_extract_and_send under the linker's --wrap naming, so a report ends in
// the vector instead of being processed. The wrapper owns info: it has to copy the fields first
// and free the structure afterwards.
extern "C" int __wrap_dlr_extract_and_send(connectorchild_t *, const char *, const char *,
                                           dlrinfo_t *info, qeid_t *) {
    handed.push_back({info->status, str(info->keyword), str(info->err), str(info->msc),
                      str(info->mcc), str(info->mnc)});
    dlrinfo_free(info);
    return 0;
}

namespace {

// The comma expression runs qrp_init_options during static initialisation and yields 0. The
// keyword table is thus built before a test body uses names such as SUBJECT or DESTADDR.
[[maybe_unused]] const int kKeywords = (qrp_init_options(), 0);

// Owns one message for the length of a test. The text is appended by its size and not as a C
// string, so the zero bytes of a UCS-2 text survive, and len is set to the same size.
struct Msg {
    message_t *m = message_create();
    Msg(const char *id, const char *src, const char *dst, const std::string &text, int charcode) {
        m->id = xstrdup(id);
        m->sourceaddr = xstrdup(src);
        m->destaddr = xstrdup(dst);
        m->message = vbuf_create(64, 64);
        vbuf_append2(m->message, text.data(), int(text.size()));
        m->len = int(text.size());
        m->charcode = charcode;
        // With -1 the form has no MSGCLASS parameter; the UCS-2 test sets 1 and gets MSGCLASS=1.
        m->msgclass = -1;
        m->messagetype = 1;
    }
    ~Msg() { message_free(m); }
};

// Returns the request as the connector would write it, with "&" between the pairs. Without a
// connectorinfo_t there are no login parameters, so the result begins at ID.
std::string form(message_t *m, connectorinfo_t *info = nullptr) {
    vbuf_t b;
    vbuf_init0(&b);
    http_gendata_qrp(&b, "&", 1, info, m);
    std::string s(vbuf_tostring(&b), size_t(vbuf_length(&b)));
    vbuf_freeptr(&b);
    return s;
}

// Expands one URL template for a message. The template goes in with its length, and the result is
// copied out before the buffer is released.
std::string expand(const std::string &tmpl, message_t *m) {
    vbuf_t b;
    vbuf_init0(&b);
    http_dynamic_expand(nullptr, tmpl.data(), int(tmpl.size()), nullptr, m, &b);
    std::string s(vbuf_tostring(&b), size_t(vbuf_length(&b)));
    vbuf_freeptr(&b);
    return s;
}

// Stands for a received reply: the HTTP status as a server sent it and the body in data. The
// readers change this object in place, so a test compares its status and fields afterwards.
struct Reply {
    http_response_t *res = http_response_create();
    Reply(int status, const std::string &body) {
        res->status = status;
        vbuf_append2(&res->data, body.data(), int(body.size()));
    }
    ~Reply() { http_response_destroy(res); }
    std::string s(vbuf_t *v) { return std::string(vbuf_tostring(v), size_t(vbuf_length(v))); }
};

TEST(HttpFormats, OwnFormOfAPlainText) {
    Msg a("42", "Info", "123", "Hello world", 3);
    // An array and not a literal, because username points to non-const char. The zeroed info
    // leaves the password null, which is why the expected form has no PASSWORD.
    char user[] = "u";
    connectorinfo_t info{};
    info.username = user;
    EXPECT_EQ(form(a.m, &info),
              "USERNAME=u&ID=42&SOURCEADDR=Info&DESTADDR=123&DELTIME=0&CHARCODE=3&MESSAGE=Hello+"
              "world");
    // A value cannot add a parameter: "&" and "=" in it are encoded.
    Msg b("7", "a&b=c", "1", "x&PASSWORD=y", 3);
    // An option from the message's own list is written between DELTIME and CHARCODE, encoded like
    // the fixed fields.
    qrp_option_add(b.m->oh, QRP_KEY_SUBJECT, "s&t");
    EXPECT_EQ(form(b.m),
              "ID=7&SOURCEADDR=a%26b%3Dc&DESTADDR=1&DELTIME=0&SUBJECT=s%26t&CHARCODE=3&MESSAGE=x%"
              "26PASSWORD%3Dy");
}

TEST(HttpFormats, OwnFormOfReportsUcs2AndNumbers) {
    // A report has type 5 and no text: MSGTYPE, DLRID (from messageid_in) and STATUS appear, while
    // CHARCODE and MESSAGE are left out.
    Msg r("9", "1", "2", "", 0);
    r.m->messagetype = 5;
    r.m->messageid_in = xstrdup("41");
    r.m->status = 1;
    EXPECT_EQ(form(r.m), "ID=9&SOURCEADDR=1&DESTADDR=2&DELTIME=0&MSGTYPE=5&DLRID=41&STATUS=1");
    // The explicit length 4 is needed because the literal begins with a zero byte. With charcode 4
    // the text is written as hex: 00 48 00 69 becomes 00480069. The empty source address gives no
    // SOURCEADDR at all.
    Msg u("10", "", "2", std::string("\0H\0i", 4), 4);
    u.m->destaddr_ton = 1;
    u.m->vp = 600;
    u.m->dlr = 1;
    u.m->msgclass = 1;
    EXPECT_EQ(form(u.m),
              "ID=10&DESTADDR=2&DESTADDRTON=1&DLR=1&VP=600&DELTIME=0&MSGCLASS=1&CHARCODE=4&"
              "MESSAGE=00480069");
}

// A user data header goes in its place among the other parameters, which stay whole: the
// header's hex writer must not start the request afresh.
TEST(HttpFormats, UserDataHeaderKeepsTheRestOfTheRequest) {
    // A concatenation header: 5 bytes follow, element 0 with 3 bytes of data, reference 7, 2 parts
    // in all, this one being part 1.
    static const char kConcat[] = {5, 0, 3, 7, 2, 1};
    Msg a("42", "Info", "123", "Hello", 3);
    a.m->udh = udh_parse(nullptr, kConcat, nullptr, int(sizeof kConcat));
    ASSERT_NE(a.m->udh, nullptr);
    char user[] = "u", pass[] = "p";
    connectorinfo_t info{};
    info.username = user;
    info.password = pass;
    EXPECT_EQ(form(a.m, &info),
              "USERNAME=u&PASSWORD=p&ID=42&SOURCEADDR=Info&DESTADDR=123&DELTIME=0&CHARCODE=3&"
              "UDH=050003070201&MESSAGE=Hello");

    kuvtest::TestConn t("swapcom", PROTOCOL_HTTP);
    t.c.supported_output_encodings = 8 | 32;  // what an HTTP connector takes by default
    // The connection borrows info from the stack. It is declared before t, so it is still there
    // when t is destroyed.
    t.cc.info = &info;
    // The Swapcom writer works from a queue entry instead of a message_t, so the same header and
    // text are set again as options.
    QE *qe = qe_create();
    qe_option_replace(qe, QRP_KEY_MESSAGE, "Hello");
    ASSERT_EQ(qe_update_udh(qe, kConcat, nullptr, int(sizeof kConcat), 0), 0);
    vbuf_t q;
    vbuf_init0(&q);
    http_gendata_swapcom(&q, &t.cc, qe, "Info", "123");
    EXPECT_EQ(std::string(vbuf_tostring(&q), size_t(vbuf_length(&q))),
              "UserName=u&Password=p&DA=123&SOA=Info&Flags=69632&UDH=050003070201&Content=Hello");
    vbuf_freeptr(&q);
    qe_free0(qe);
}

TEST(HttpFormats, UrlTemplates) {
    Msg a("42", "Info", "123", "Hello", 3);
    // An unknown name such as FOO expands to nothing, while an unknown conversion such as xyz
    // leaves the value as it is. Escaped braces come out as plain ones, and a brace that is not
    // closed drops the rest of the template. Conversions apply from left to right: Hello through
    // utf8 and hex gives 48656C6C6F.
    struct Case {
        const char *tmpl, *want;
    } cases[] = {
        {"/lookup?msisdn={DESTADDR}&text={MESSAGE/utf8/hex}", "/lookup?msisdn=123&text=48656C6C6F"},
        {"/x?id={ID}&f={FOO}&m={MESSAGE/xyz}", "/x?id=42&f=&m=Hello"},
        {"/a\\{ID\\}b{SOURCEADDR}", "/a{ID}bInfo"},
        {"/open{DESTADDR", "/open"},
        {"/e{}{/hex}", "/e"},
    };
    for (const auto &c : cases) EXPECT_EQ(expand(c.tmpl, a.m), c.want) << c.tmpl;
    // A text that would end the query is encoded, also in Latin-1 turned into UTF-8.
    Msg b("1", "", "1", "a b&\xE9", 3);
    EXPECT_EQ(expand("/t={MESSAGE}", b.m), "/t=a+b%26%E9");
    EXPECT_EQ(expand("/t={MESSAGE/utf8}", b.m), "/t=a+b%26%C3%A9");
}

TEST(HttpFormats, BatchDocumentEscapesItsElements) {
    Msg a("1", "Sh<op>", "4912", "50% & \"more\"", 3);
    vbuf_t x;
    vbuf_init0(&x);
    arcor_appendmsg(&x, a.m, 0);
    std::string s(vbuf_tostring(&x));
    vbuf_freeptr(&x);
    // Fragments are compared instead of the whole document, so the content of TIMESTAMP does not
    // matter. The sender checks the escaping of angle brackets, the text that of "&" and quotes.
    EXPECT_NE(s.find("<RECEIVER>4912</RECEIVER><ORIGINATOR>Sh&lt;op&gt;</ORIGINATOR>"),
              std::string::npos)
        << s;
    EXPECT_NE(s.find("<SMS TYPE=\"ALPHANUM\">50% &amp; &quot;more&quot;</SMS></SMS2HTTP_MSG>"),
              std::string::npos)
        << s;
    EXPECT_EQ(s.find("<SMS2HTTP_MSG><TIMESTAMP>"), 0u);
}

TEST(HttpFormats, LineReplies) {
    // The last two columns are the status each reader should leave. 500 means it found nothing and
    // kept the initial value, and 0 means the status is not compared, just the return code.
    struct Case {
        const char *name;
        std::string body;
        int swapcom, mobileway;
    } cases[] = {
        {"status 0 is success", "Status=0\n", 200, 500},
        {"the last status line wins", "Status=3\nx\nStatus=12\n", 12, 500},
        {"a last line without LF is not read", "x\nStatus=7", 500, 500},
        {"Mobileway: the line after <body>", "<html>\n<BODY>\n 0 ok\nStatus=9\n", 9, 200},
        {"Mobileway: an error number", "<body>\n17 bad\n", 500, 17},
        {"a line beyond the line buffer",
         "Status=4" + std::string(5000, '9') + "\n<body>\n" + std::string(3000, '1') + "\n", 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Each reader gets its own reply, since both overwrite status. Starting at 500 shows that
        // a 200 was really set by the reader.
        Reply s(500, c.body), m(500, c.body);
        EXPECT_EQ(http_parse_response_swapcom(s.res), 0);
        EXPECT_EQ(http_parse_response_mobileway(m.res), 0);
        if (c.swapcom) {
            EXPECT_EQ(s.res->status, c.swapcom);
        }
        if (c.mobileway) {
            EXPECT_EQ(m.res->status, c.mobileway);
        }
    }
}

TEST(HttpFormats, SyniverseReplies) {
    // Fields are split at "|": the first is the lookup status, the third the id, and the seventh
    // to ninth are msc, mcc and mnc. The sixth has to be empty for those last three to be read.
    Reply a(200, "0|OK|42|123|467||MSC1|240|01\n");
    EXPECT_EQ(http_parse_response_syniverse(nullptr, a.res), 0);
    EXPECT_EQ(a.s(&a.res->hlrstatus), "0");
    EXPECT_EQ(a.s(&a.res->id), "42");
    EXPECT_EQ(a.s(&a.res->msc), "MSC1");
    EXPECT_EQ(a.s(&a.res->mcc), "240");
    EXPECT_EQ(a.s(&a.res->mnc), "01");
    Reply b(200, "5|NO|43|123|467|X|MSC1|240|01");
    EXPECT_EQ(http_parse_response_syniverse(nullptr, b.res), 0);
    EXPECT_EQ(b.s(&b.res->hlrstatus), "5");
    EXPECT_EQ(b.s(&b.res->id), "43");
    EXPECT_EQ(b.s(&b.res->msc), "") << "the sixth field was not empty";
    Reply c(200, "1||44");
    EXPECT_EQ(http_parse_response_syniverse(nullptr, c.res), 0);
    EXPECT_EQ(c.s(&c.res->id), "") << "the scan stops at the empty second field";
    // An HTTP status other than 200 is refused here although the body itself is well formed.
    Reply d(503, "0|OK|42");
    EXPECT_EQ(http_parse_response_syniverse(nullptr, d.res), -1);
}

TEST(HttpFormats, SyniverseRepliesBecomeReports) {
    kuvtest::TestConn t("hlr", PROTOCOL_HTTP);
    // http_handle_hlr_syniverse goes by this subprotocol; the end of the test sets the default one
    // and gets no report.
    t.c.subprotocol = SUBPROTOCOL_SYNIVERSE_HLR;
    // Pairs a lookup status with the report it should become: 0 is delivered, 5 rejected, 7
    // unknown, and the others fail with error 9 or 1.
    struct Case {
        const char *hlrstatus;
        int status;
        const char *err;
    } cases[] = {{"0", QRP_STATUS_DELIVERED, ""}, {"3", QRP_STATUS_FAILED, "9"},
                 {"31", QRP_STATUS_FAILED, "9"},  {"241", QRP_STATUS_FAILED, "9"},
                 {"5", QRP_STATUS_REJECTED, ""},  {"9", QRP_STATUS_FAILED, "1"},
                 {"7", QRP_STATUS_UNKNOWN, ""}};
    for (const auto &c : cases) {
        handed.clear();
        Reply r(200, std::string(c.hlrstatus) + "|T|42|123|467||MSC1|240|01\n");
        // Parsing has to come first, because the handler builds the report from the fields the
        // parser stored in the reply.
        ASSERT_EQ(http_parse_response_syniverse(&t.cc, r.res), 0);
        http_handle_hlr_syniverse(&t.cc, r.res);
        ASSERT_EQ(handed.size(), 1u) << c.hlrstatus;
        EXPECT_EQ(handed[0].status, c.status) << c.hlrstatus;
        EXPECT_EQ(handed[0].err, c.err) << c.hlrstatus;
        EXPECT_EQ(handed[0].keyword, "42");
        EXPECT_EQ(handed[0].msc + handed[0].mcc + handed[0].mnc, "MSC124001");
    }
    // Only the Syniverse connector turns replies into reports.
    handed.clear();
    t.c.subprotocol = SUBPROTOCOL_DEFAULT;
    Reply r(200, "0|OK|42|123|467||MSC1|240|01");
    http_parse_response_syniverse(&t.cc, r.res);
    http_handle_hlr_syniverse(&t.cc, r.res);
    EXPECT_TRUE(handed.empty());
}

TEST(HttpFormats, DefaultReplies) {
    // Without batch, a leading -1 makes the reader return -1 and turns the status into 400. In a
    // batch, the text "failed" also gives 400, but the return code stays 0. An empty body counts
    // as success in both modes.
    struct Case {
        const char *body;
        int batch, rc, status;
    } cases[] = {
        {"-1\n3\nLogin failed", 0, -1, 400},
        {"0\nOK", 0, 0, 200},
        {"", 0, 0, 200},
        {"OK 5", 1, 0, 200},
        {"", 1, 0, 200},
        {"failed", 1, 0, 400},
    };
    for (const auto &c : cases) {
        Reply r(200, c.body);
        EXPECT_EQ(http_parse_response_default(nullptr, r.res, c.batch), c.rc) << c.body;
        EXPECT_EQ(r.res->status, c.status) << c.body;
    }
}

TEST(HttpFormats, RetryClassification) {
    kuvtest::TestConn t("hout", PROTOCOL_HTTP);
    // The number of messages per request matters: 503 asks for a retry and reports a failed
    // connection with one message, but with five it reports the failed connection alone. Status 13
    // is retried either way, and 11 sets neither flag.
    struct Case {
        int status, perrequest;
        bool retried, connfail;
    } cases[] = {
        {13, 1, true, false},  {201, 1, true, false}, {399, 1, true, false}, {404, 1, false, true},
        {503, 1, true, true},  {0, 1, false, true},   {11, 1, false, false}, {13, 5, true, false},
        {400, 5, false, true}, {503, 5, false, true},
    };
    for (const auto &c : cases) {
        t.c.messages_per_request = c.perrequest;
        // Cleared for each case, so that a flag left by the previous status cannot satisfy the
        // check.
        t.cc.retryflags = 0;
        http_update_retries(&t.cc, 1, 0, c.status);
        EXPECT_EQ((t.cc.retryflags & RETRYINFO_RETRY) != 0, c.retried) << c.status;
        EXPECT_EQ((t.cc.retryflags & RETRYINFO_FAILEDCONNECT) != 0, c.connfail) << c.status;
    }
    t.cc.retryflags = 0;
    // The same 503 that set both flags above sets none when the second argument is 0.
    http_update_retries(&t.cc, 0, 0, 503);
    EXPECT_EQ(t.cc.retryflags, 0) << "connection failures are left to the engine";
}

}  // namespace
