// Outgoing mail text: encoded header words (python3's email package decodes them back), the
// header block with the message's options, the MIME headers by output code, report mails in
// both forms and the transparency of the data.
#include <gtest/gtest.h>
#include <stdio.h>

#include <string>

#include "connectors/connector.h"
#include "connectors/qeutil.h"
#include "foundation/memory.h"
#include "messages/keyword.h"
#include "messages/queue.h"
#include "messages/mime.h"
#include "messages/udh.h"
#include "support/testdir.h"
#include "webmail/mmsout.h"
#include "webmail/smtp.h"

namespace {

// Calls the functions that build mail text directly, with no connection, and compares the bytes
// they leave in a vbuf. The helpers follow one pattern: initialise the buffer, let the function
// fill it, copy it to a string and free it, so the checks work on plain strings. In the fixture
// the header is shaped by three things together: the options on the queue entry, the flags on the
// connector, and the output code and report flag given as arguments. Python serves as an
// independent reader for the encoded words and the multipart mail.
struct Keywords : ::testing::Environment {
    void SetUp() override { qrp_init_options(); }
};
const auto *keywords = ::testing::AddGlobalTestEnvironment(new Keywords);

// Takes the length from the buffer, so a NUL in the text would not cut it short. vbuf_notnull is
// used because std::string must not be built from a null pointer.
std::string str(const vbuf_t &v) {
    return std::string(vbuf_notnull(&v), size_t(vbuf_length(&v)));
}

// Gives back whatever was written even on refusal, which lets the table check that a refused value
// leaves no partial text. rc may be left out when only the text matters.
std::string value(const std::string &in, int *rc = nullptr) {
    vbuf_t v;
    vbuf_init0(&v);
    int r = smtp_append_value(&v, in.data(), int(in.size()));
    if (rc) *rc = r;
    std::string out = str(v);
    vbuf_freeptr(&v);
    return out;
}

TEST(SmtpCompose, HeaderValues) {
    // ASCII passes unchanged, text that fits Latin-1 becomes an ISO-8859-1 word, and anything
    // beyond it, like the euro sign, a UTF-8 word. So ü, C3 BC in UTF-8, turns into =FC. A blank
    // is written as an underscore, hence a real underscore must be =5F, and ? and = become =3F and
    // =3D. CR and LF are refused even where the text would be encoded anyway.
    struct Case {
        std::string in, out;
        int rc;
    } cases[] = {
        {"Hello world", "Hello world", 0},
        {"Gr\xC3\xBC\xC3\x9F"
         "e aus Bern",
         "=?ISO-8859-1?Q?Gr=FC=DFe_aus_Bern?=", 0},
        {"\xE2\x82\xAC 5? a_b=c", "=?UTF-8?Q?=E2=82=AC_5=3F_a=5Fb=3Dc?=", 0},
        {"", "", 0},
        {"hi\r\nBcc: x@evil.example", "", -1},
        {"hi\nthere", "", -1},
        {"\xC3\xBC\r", "", -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.in);
        int rc = 0;
        EXPECT_EQ(value(c.in, &rc), c.out);
        EXPECT_EQ(rc, c.rc);
    }
    // python's email package reads the words back to the texts they came from.
    std::string script =
        "from email.header import decode_header, make_header\n"
        "print(str(make_header(decode_header(\"" +
        value(
            "Gr\xC3\xBC\xC3\x9F"
            "e aus Bern") +
        "\"))))\n"
        "print(str(make_header(decode_header(\"" +
        value("\xE2\x82\xAC 5? a_b=c") + "\"))))\n";
    FILE *p = popen(("/usr/bin/python3 -c '" + script + "'").c_str(), "r");
    ASSERT_NE(p, nullptr);
    char line[256];
    ASSERT_NE(fgets(line, sizeof line, p), nullptr);
    EXPECT_STREQ(line,
                 "Gr\xC3\xBC\xC3\x9F"
                 "e aus Bern\n");
    ASSERT_NE(fgets(line, sizeof line, p), nullptr);
    EXPECT_STREQ(line, "\xE2\x82\xAC 5? a_b=c\n");
    pclose(p);
}

class SmtpComposeMail : public ::testing::Test {
   protected:
    connector_t *c = nullptr;
    connectorchild_t *cc = nullptr;
    QE *qe = nullptr;
    void SetUp() override {
        c = connector_create("mail");
        c->protocol = PROTOCOL_SMTP;
        cc = connector_createchild(c);
        qe = qe_create();
        qe_option_add(qe, QRP_KEY_DESTADDR, "d@b.example");
    }
    void TearDown() override {
        qe_free(qe);
        pbuf_append(c->deathrow, cc);
        connector_free(c);
    }
    // A refusal comes back as "<refused>", which cannot be mistaken for a header block. The buffer
    // is freed in both cases, and the addresses are fixed so that tests vary only the options,
    // flags and arguments.
    std::string header(int charcode_out = 0, int dlr = 0, const char *subject = "") {
        vbuf_t v;
        vbuf_init0(&v);
        int rc =
            smtp_genheader(&v, cc, qe, "s@a.example", "d@b.example", subject, charcode_out, dlr);
        std::string out = rc == 0 ? str(v) : "<refused>";
        vbuf_freeptr(&v);
        return out;
    }
    // Matches a complete line by the CRLF on both sides, so a longer value does not pass for a
    // shorter one. The very first line has no CRLF before it and cannot be found this way.
    static bool has(const std::string &h, const std::string &line) {
        return h.find("\r\n" + line + "\r\n") != std::string::npos;
    }
};

TEST_F(SmtpComposeMail, PlainMessageHeader) {
    std::string h = header(0, 0,
                           "Gr\xC3\xBC\xC3\x9F"
                           "e");
    // The 35 bytes are 19 for the From line with its CRLF and 16 for the To line up to its CR;
    // From must come first.
    EXPECT_EQ(h.substr(0, 35), "From: s@a.example\r\nTo: d@b.example\r");
    EXPECT_TRUE(has(h, "Subject: =?ISO-8859-1?Q?Gr=FC=DFe?="));
    EXPECT_NE(h.find("\r\nDate: "), std::string::npos);
    EXPECT_NE(h.find("\r\nMessage-ID: <"), std::string::npos);
    EXPECT_NE(h.find("@localhost.localdomain>\r\n"), std::string::npos);
    // The queue entry has no source address option here, so this value comes from the sender
    // passed to smtp_genheader().
    EXPECT_TRUE(has(h, "X-KUV-Option-SOURCEADDR: s@a.example"));
    EXPECT_TRUE(has(h, "X-KUV-Option-DESTADDR: d@b.example"));
    // Nothing numeric was set: no numeric option headers.
    EXPECT_EQ(h.find("TON:"), std::string::npos);
    EXPECT_EQ(h.find("X-KUV-Option-DLR"), std::string::npos);
    EXPECT_EQ(h.find("X-KUV-Option-DCS"), std::string::npos);
    EXPECT_TRUE(has(h, "Content-Type: text/plain; charset=iso-8859-1"));
    // The name and value take 43 bytes and the two CRLFs four, 47 in all. The blank line has to be
    // last, as the body is appended straight after it.
    EXPECT_EQ(h.substr(h.size() - 47), "Content-Transfer-Encoding: quoted-printable\r\n\r\n");
}

// An option may yield two headers: priority 1 gives X-Priority beside its own X-KUV-Option line.
// References gets the In-Reply-To id added at its end, so <r@x> becomes <r@x> <a@x>.
TEST_F(SmtpComposeMail, OptionsTravelAsHeaders) {
    qe_option_replaceint(qe, QRP_KEY_DCS, 8);
    qe_option_replaceint(qe, QRP_KEY_PRIORITY, 1);
    qe_option_add(qe, QRP_KEY_INREPLYTO, "<a@x>");
    qe_option_add(qe, QRP_KEY_REFERENCES, "<r@x>");
    qe_option_add(qe, QRP_KEY_SUBJECT, "kept out of the walk");
    qe_option_add_custom(qe, "colour", 6, "blue", 4);
    // The first octet counts the five that follow; the header carries all six as hex,
    // 050003010201.
    unsigned char udh[] = {5, 0, 3, 1, 2, 1};
    qe->udh = udh_parse(nullptr, udh, nullptr, sizeof udh);
    c->flags |= CONNECTOR_FLAG_SUPPRESS_KUVHEADERS;
    std::string h = header(1, 1);
    EXPECT_EQ(h.find("\r\nDate: "), std::string::npos);
    EXPECT_TRUE(has(h, "X-KUV-Option-DLR: 1"));
    EXPECT_TRUE(has(h, "X-KUV-Option-DCS: 8"));
    EXPECT_TRUE(has(h, "X-KUV-Option-PRIORITY: 1"));
    EXPECT_TRUE(has(h, "X-Priority: 1"));
    EXPECT_TRUE(has(h, "In-Reply-To: <a@x>"));
    EXPECT_TRUE(has(h, "References: <r@x> <a@x>"));
    EXPECT_TRUE(has(h, "X-KUV-Option-SUBJECT: kept out of the walk"));
    EXPECT_TRUE(has(h, "X-KUV-Option-UDH: 050003010201"));
    EXPECT_TRUE(has(h, "X-KUV-Option-CHARCODE: 1"));
    EXPECT_TRUE(has(h, "Content-Type: text/plain; charset=GSM-7"));
    EXPECT_EQ(h.find("colour"), std::string::npos);
    // Custom options stay out until this flag allows them, so the header is built a second time
    // from the same entry.
    c->flags2 |= CONNECTOR_FLAG2_ALLOW_CUSTOM_OPTIONS_OUT;
    EXPECT_NE(header(1, 1).find("\r\nX-KUV-Option-colour"), std::string::npos);
}

TEST_F(SmtpComposeMail, LineEndsInOptionValuesRefuseTheHeader) {
    for (int key : {int(QRP_KEY_INREPLYTO), int(QRP_KEY_REFERENCES), int(QRP_KEY_KEYWORD)}) {
        SCOPED_TRACE(key);
        qe_option_replace(qe, key, "x\r\nBcc: evil@x.example");
        EXPECT_EQ(header(), "<refused>");
        // Removed again so that each round tests one key alone, and so that the last check below
        // can show that the entry itself is still accepted.
        qe_option_delete(qe, key);
    }
    EXPECT_EQ(header(0, 0, "a\nb"), "<refused>");
    EXPECT_NE(header(), "<refused>");
}

// Status 1, 3 and 10 become the actions delivered, failed and relayed in the DSN form. Without the
// DSN flag the report is just two lines of text with the bare status number.
TEST_F(SmtpComposeMail, ReportMails) {
    struct Case {
        bool dsn;
        int status;
        const char *subject, *action;
    } cases[] = {
        {true, 10, "Delivery notification (success)", "Action: relayed (10)"},
        {true, 1, "Delivery notification (success)", "Action: delivered (1)"},
        {true, 3, "Delivery notification (failure)", "Action: failed (3)"},
        {false, 3, "Delivery receipt", nullptr},
    };
    qe_option_add(qe, QRP_KEY_MESSAGEIDIN, "QE42");
    qe_option_replaceint(qe, QRP_KEY_MSGTYPE, 5);
    for (const Case &k : cases) {
        SCOPED_TRACE(k.status);
        c->flags = k.dsn ? CONNECTOR_FLAG_DSN : 0;
        qe_option_replaceint(qe, QRP_KEY_STATUS, k.status);
        vbuf_t body, subject;
        vbuf_init0(&body);
        vbuf_init0(&subject);
        smtp_builddlr(cc, qe, &body, &subject);
        EXPECT_EQ(str(subject), k.subject);
        std::string b = str(body);
        if (k.action) {
            EXPECT_NE(b.find("\r\n" + std::string(k.action) + "\r\n"), std::string::npos);
            EXPECT_NE(b.find("Your message (id QE42) was successfully delivered to d@b.example."),
                      std::string::npos);
            EXPECT_NE(b.find("Original-Envelope-ID: QE42\r\n"), std::string::npos);
            // Nine bytes: the closing boundary --abc-- and its CRLF. The header built below must
            // name the same boundary, or a reader could not split the report into its parts.
            EXPECT_EQ(b.substr(b.size() - 9), "--abc--\r\n");
            std::string h = header(3);
            EXPECT_NE(h.find("multipart/report; report-type=delivery-status;\r\n\tboundary=abc"),
                      std::string::npos);
            EXPECT_TRUE(has(h, "X-KUV-Option-MSGTYPE: 5"));
            EXPECT_TRUE(has(h, "X-KUV-Option-ORIGID: QE42"));
        } else {
            EXPECT_EQ(b, "Message: QE42\r\nStatus: 3\r\n");
        }
        vbuf_freeptr(&body);
        vbuf_freeptr(&subject);
    }
}

// An MMS leaves as a MIME mail of its parts; python's email package reads them back.
TEST_F(SmtpComposeMail, MmsMail) {
    // The list is created with a function that frees its parts, so the strings put into a part
    // below are heap copies and not literals.
    pbuf_t *parts = pbuf_create(4, 4, mimemail_freepart_obj);
    mimepart_t *text = mimepart_create();
    text->content_type = xstrdup("text/plain");
    text->name = xstrdup("text.txt");
    text->body = vbuf_createbuf("Hi there");
    pbuf_append(parts, text);
    mms_encodebody(parts, qe);
    // The parts are gone before the mail is built, so smtp_mmstomime() works from what
    // mms_encodebody() stored in the queue entry.
    pbuf_free(parts);
    c->mimeboundary = xstrdup("kuvmms");
    vbuf_t v;
    vbuf_init0(&v);
    ASSERT_EQ(smtp_mmstomime(&v, cc, qe, "s@a.example", "d@b.example", "pic", 0), 0);
    std::string mail = str(v);
    vbuf_freeptr(&v);
    EXPECT_NE(mail.find("\r\nMime-Version: 1.0\r\n"), std::string::npos) << mail;
    kuvtest::TestDir dir;
    dir.write("mms.eml", mail);
    // The mail goes through a file because a pipe opened for reading cannot also feed the script.
    // walk() visits the multipart container as well, which the script skips, leaving one line per
    // real part.
    FILE *p = popen(("/usr/bin/python3 -c 'import email,sys\n"
                     "m=email.message_from_binary_file(open(sys.argv[1],\"rb\"))\n"
                     "print(m[\"Subject\"], m.is_multipart())\n"
                     "for x in m.walk():\n"
                     "  if not x.is_multipart(): print(x.get_content_type(), "
                     "x.get_payload(decode=True).decode())' '" +
                     dir.file("mms.eml") + "'")
                        .c_str(),
                    "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    char buf[1024];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    EXPECT_EQ(out, "pic True\ntext/plain Hi there\n") << mail;
}

// Every line end, be it CRLF, LF or a bare CR, comes out as CRLF, and a dot at the start of a line
// is doubled: ".x\n..y\n" gives "..x", "...y" and the closing dot. A missing last line end is
// added, but one already there is not repeated, and empty input yields the closing dot line alone.
TEST(SmtpCompose, Transparency) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"a\r\n.\r\nb", "a\r\n..\r\nb\r\n.\r\n"},
        {".x\n..y\n", "..x\r\n...y\r\n.\r\n"},
        {"a\r.\rb", "a\r\n..\r\nb\r\n.\r\n"},  // a bare CR ends a line for some servers
        {"", ".\r\n"},
        {"end\r\n", "end\r\n.\r\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.in);
        vbuf_t v;
        vbuf_init0(&v);
        smtp_dotstuff(&v, c.in.data(), int(c.in.size()));
        EXPECT_EQ(str(v), c.out);
        vbuf_freeptr(&v);
    }
}

}  // namespace
