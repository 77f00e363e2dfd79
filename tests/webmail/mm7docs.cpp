// MM7 and PAP documents the gateway writes: forms of their values, status texts, escaping
// of echoed values (checked by xmllint and by reading the document back), and the text
// forms of MMS headers.
#include "webmail/mm7docs.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <string>

#include "connectors/connector-convert.h"
#include "connectors/connector.h"
#include "foundation/memory.h"
#include "foundation/vbuf.h"
#include "messages/keyword.h"
#include "messages/queue.h"
#include "webmail/mmsxml.h"

namespace {

// A buffer that was never written to may have a null pointer, which std::string must not be given.
// The length comes from the buffer, so bytes of value zero are kept.
std::string text(const vbuf_t *b) {
    return std::string(b->ptr ? b->ptr : "", b->len);
}

// xmllint's verdict on a document: 0 when well-formed.
int xmllint(const std::string &doc) {
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char dir[] = "/tmp/kuv-mm7docs-XXXXXX";
    if (!mkdtemp(dir)) return -1;
    std::string path = std::string(dir) + "/doc.xml";
    FILE *f = fopen(path.c_str(), "w");
    if (!f) return -1;
    fwrite(doc.data(), 1, doc.size(), f);
    fclose(f);
    // The --nonet option keeps xmllint from fetching a DTD over the network, and --noout drops the
    // copy of the document, so that only complaints are printed.
    std::string cmd = "xmllint --noout --nonet " + path + " 2>&1";
    int rc = system(cmd.c_str());
    // The file goes first, since rmdir removes only an empty directory.
    unlink(path.c_str());
    rmdir(dir);
    // A shell that cannot find xmllint exits with 127, so a missing tool fails the test instead of
    // passing for a well-formed document.
    return rc == -1 ? -1 : WEXITSTATUS(rc);
}

// Python's email package's view of a MIME entity: each part's type and Content-ID.
std::string email_structure(const std::string &entity) {
    char dir[] = "/tmp/kuv-mm7mime-XXXXXX";
    if (!mkdtemp(dir)) return "";
    std::string path = std::string(dir) + "/m";
    FILE *f = fopen(path.c_str(), "w");
    if (!f) return "";
    fwrite(entity.data(), 1, entity.size(), f);
    fclose(f);
    // The script walks the entity depth first with the root as the first part. The root gives its
    // type alone, each other part its type and Content-ID, or "None" without one, and each entry
    // ends in a semicolon, as in "multipart/related;application/smil None;". It uses double quotes
    // only, because the shell has it in single quotes.
    std::string cmd =
        "python3 -c 'import email,sys\n"
        "m=email.message_from_binary_file(open(sys.argv[1],\"rb\"))\n"
        "print(\"\".join(p.get_content_type()+(\" \"+str(p[\"Content-ID\"]) if "
        "p is not m else \"\")+\";\" for p in m.walk()))' " +
        path;
    std::string out;
    // If python3 cannot be run, or fails, the result stays empty and the comparison in the test
    // fails.
    if (FILE *p = popen(cmd.c_str(), "r")) {
        char buf[512];
        while (fgets(buf, sizeof buf, p)) out += buf;
        pclose(p);
    }
    unlink(path.c_str());
    rmdir(dir);
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

// The decoded body of part n (in walk order) of a MIME entity, by Python's email package.
std::string email_payload(const std::string &entity, int n) {
    char dir[] = "/tmp/kuv-mm7part-XXXXXX";
    if (!mkdtemp(dir)) return "";
    std::string path = std::string(dir) + "/m";
    FILE *f = fopen(path.c_str(), "w");
    if (!f) return "";
    fwrite(entity.data(), 1, entity.size(), f);
    fclose(f);
    // The root counts as part 0, so 1 is the first part inside a multipart. decode=True undoes the
    // transfer encoding, and the bytes go to the binary output so that Python does not alter line
    // ends or characters.
    std::string cmd =
        "python3 -c 'import email,sys\n"
        "m=email.message_from_binary_file(open(sys.argv[1],\"rb\"))\n"
        "sys.stdout.buffer.write(list(m.walk())[int(sys.argv[2])].get_payload("
        "decode=True))' " +
        path + " " + std::to_string(n);
    std::string out;
    // Read with fread, not line by line as above, because a payload may hold zero bytes.
    if (FILE *p = popen(cmd.c_str(), "r")) {
        char buf[512];
        size_t k;
        while ((k = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, k);
        pclose(p);
    }
    unlink(path.c_str());
    rmdir(dir);
    return out;
}

TEST(Mm7Docs, ExpiryDateForms) {
    // Below 20 days the period is written as a duration without its zero fields: 90061 = 86400 +
    // 3600 + 60 + 1 gives P1DT1H1M1S. 1727999 is one second short of 20 days. From 1728000 on it
    // is an absolute date, the start time plus the period, here 5 March plus 20 days. Zero and
    // negative periods write nothing.
    const struct {
        int64_t vp;
        const char *want;
    } cases[] = {{3600, "PT1H"},
                 {86400, "P1D"},
                 {90061, "P1DT1H1M1S"},
                 {1727999, "P19DT23H59M59S"},
                 {1728000, "2024-03-25T00:00:00Z"},
                 {0, ""},
                 {-5, ""}};
    const time_t ts = 1709596800;  // 2024-03-05T00:00:00Z
    for (const auto &c : cases) {
        vbuf_t b;
        vbuf_init0(&b);
        mms_appendexpirydate(&b, ts, c.vp);
        EXPECT_EQ(text(&b), c.want) << c.vp;
        vbuf_freeptr(&b);
    }
}

// An unknown MM7 code gives a fixed word, while an unknown PAP code is worked into the text, so
// its length varies.
TEST(Mm7Docs, StatusTexts) {
    char t[MMS_STATUSTEXT_SIZE];
    mm7_getstatustext(4001, t, sizeof t);
    EXPECT_STREQ(t, "Improper Identification");
    mm7_getstatustext(9999, t, sizeof t);
    EXPECT_STREQ(t, "Unknown");
    pap_getstatustext(3011, t, sizeof t);
    EXPECT_STREQ(t, "Replacement Not Supported");
    pap_getstatustext(9999, t, sizeof t);
    EXPECT_STREQ(t, "Error 9999, something");
    // The smallest int gives the longest number and must still fit the buffer. It is written as a
    // difference because 2147483648 is too large for an int literal.
    pap_getstatustext(-2147483647 - 1, t, sizeof t);
    EXPECT_STREQ(t, "Error -2147483648, something");
}

TEST(Mm7Docs, SubmitRspWithoutTransactionOrVersion) {
    vbuf_t b;
    vbuf_init0(&b);
    // With no transaction id the document carries 0, and with no version it carries 5.6.0, so both
    // elements are present whatever the peer left out.
    mms_encodesoap_submitresp(nullptr, &b, 128, nullptr, "mid-1", 1000, nullptr);
    std::string d = text(&b);
    EXPECT_EQ(xmllint(d), 0) << d;
    EXPECT_NE(d.find("env:mustUnderstand=\"1\">0</mm7:TransactionID>"), std::string::npos) << d;
    EXPECT_NE(d.find("<MM7Version>5.6.0</MM7Version>"), std::string::npos);
    EXPECT_NE(d.find("<StatusCode>1000</StatusCode>\n<StatusText>Success</StatusText>"),
              std::string::npos);
    EXPECT_NE(d.find("<SubmitRsp xmlns=\"http://www.3gpp.org/ftp/Specs/archive/23_series/23.140/"
                     "schema/REL-5-MM7-1-2\">"),
              std::string::npos);
    EXPECT_NE(d.find("<MessageID>mid-1</MessageID>"), std::string::npos);
    vbuf_freeptr(&b);

    vbuf_init0(&b);
    // Type 135 turns the reply into a DeliverRsp. That form leaves out the message id although one
    // is passed in, and a status without a known text is written as Unknown.
    mms_encodesoap_submitresp(nullptr, &b, 135, "t1", "mid-1", 9999, "5.3.0");
    d = text(&b);
    EXPECT_EQ(xmllint(d), 0) << d;
    EXPECT_NE(d.find("<DeliverRsp"), std::string::npos);
    EXPECT_EQ(d.find("MessageID"), std::string::npos);
    EXPECT_NE(d.find("<StatusText>Unknown</StatusText>"), std::string::npos);
    vbuf_freeptr(&b);
}

// A peer's transaction id and version come back byte for byte, and can neither end the
// element nor inject one.
TEST(Mm7Docs, SubmitRspEscapesEchoedValues) {
    // The id holds each of the characters that XML reserves, a closing tag for its own element and
    // a two byte UTF-8 character, so missing, partial or double escaping each show up when it is
    // read back.
    const char *tid = "a\"<b>&'</mm7:TransactionID><x>\xc3\xa9";
    vbuf_t b;
    vbuf_init0(&b);
    // The version also tries to close its element. Unescaped, the real closing tag would then be
    // left over and xmllint would reject the document.
    mms_encodesoap_submitresp(nullptr, &b, 128, tid, "<m>", 2007, "5.3.0</MM7Version><y/>");
    std::string d = text(&b);
    EXPECT_EQ(xmllint(d), 0) << d;
    // The record must start out zeroed, as parseinfo_clear later releases whatever it holds.
    parseinfo_t pi{};
    ASSERT_EQ(mms_parse_xml(b.ptr, (int)b.len, &pi), 0);
    EXPECT_STREQ(pi.transactionid, tid);
    EXPECT_STREQ(pi.messageid, "<m>");
    EXPECT_EQ(pi.mm7status, 2007);
    EXPECT_STREQ(pi.statustext, "Message Format Corrupt");
    parseinfo_clear(&pi);
    vbuf_freeptr(&b);
}

TEST(Mm7Docs, PapReplies) {
    // The type picks the element: 145, 147 and 149 answer with a push-id, 151 and 153 have none,
    // and a type that is not known, such as 77, becomes a badmessage-response.
    const struct {
        int type;
        const char *element;
        bool pushid;
    } cases[] = {{145, "<push-response push-id=\"p&quot;1\">\n<response-result ", true},
                 {147, "<cancel-response push-id=\"p&quot;1\">\n<cancel-result ", true},
                 {149, "<resultnotification-response push-id=\"p&quot;1\" code", true},
                 {151, "<statusquery-response code", false},
                 {153, "<ccq-response code", false},
                 {77, "<badmessage-response code", false}};
    for (const auto &c : cases) {
        vbuf_t b;
        vbuf_init0(&b);
        // There is no connection here, so no protocol can ask for the message id. That "m1" is
        // passed and must still not appear is part of the check.
        EXPECT_EQ(mms_encodepap_reply(nullptr, &b, c.type, 1001, 2, 0, "p\"1", "m1"), 0);
        std::string d = text(&b);
        EXPECT_EQ(xmllint(d), 0) << d;
        EXPECT_NE(d.find(c.element), std::string::npos) << d;
        // Compared as two truth values, so an unwanted push-id fails just as a missing one does.
        EXPECT_EQ(d.find("push-id") != std::string::npos, c.pushid) << d;
        EXPECT_NE(d.find("code=\"1001\" desc=\"Accepted\"/>"), std::string::npos) << d;
        EXPECT_NE(
            d.find("\"-//WAPFORUM//DTD PAP 2.0//EN\" \"http://www.wapforum.org/DTD/pap_2.0.dtd\""),
            std::string::npos);
        EXPECT_EQ(d.find("message-id"), std::string::npos) << "only CMGPAP names the message";
        // The document ends with its closing tag, without a line break after it.
        EXPECT_EQ(d.back(), '>');
        if (c.type == 145) {
            parseinfo_t pi{};
            ASSERT_EQ(mms_parse_xml(b.ptr, (int)b.len, &pi), 0);
            EXPECT_STREQ(pi.pushid, "p\"1");
            EXPECT_EQ(pi.papstatus, 1001);
            EXPECT_EQ(pi.messagetype, 145);
            EXPECT_EQ(pi.papmajor, 2);
            parseinfo_clear(&pi);
        }
        vbuf_freeptr(&b);
    }
}

// The protocol is read through the connection's connector, so a zeroed pair with that one field
// set is enough. The message id is named for the success code 1000 and left out for the error
// 2001.
TEST(Mm7Docs, PapReplyOfCmgpapNamesTheMessageOnSuccess) {
    connector_t c{};
    c.protocol = PROTOCOL_CMGPAP;
    connectorchild_t cc{};
    cc.connector = &c;
    vbuf_t b;
    // The id holds a quote, which must come out as &quot; because the value stands in an
    // attribute.
    vbuf_init0(&b);
    mms_encodepap_reply(&cc, &b, 145, 1000, 1, 0, "p1", "m\"2");
    EXPECT_EQ(xmllint(text(&b)), 0);
    EXPECT_NE(text(&b).find("<response-result message-id=\"m&quot;2\" code=\"1000\" desc=\"Ok\"/>"),
              std::string::npos)
        << text(&b);
    vbuf_freeptr(&b);
    vbuf_init0(&b);
    mms_encodepap_reply(&cc, &b, 145, 2001, 1, 0, "p1", "m2");
    EXPECT_EQ(text(&b).find("message-id"), std::string::npos);
    EXPECT_NE(text(&b).find("desc=\"Forbidden\""), std::string::npos);
    vbuf_freeptr(&b);
}

TEST(Mm7Docs, ResultNotificationFromReportStatus) {
    // The table gives the report status, the code and state written for it, and the status read
    // back. The way back is not always the way there: 10 is written as pending and read as 8, and
    // 11 shares the state undeliverable with 9 and is read as 9. The two are told apart only by
    // their code.
    const struct {
        int status;
        const char *code, *state;
        int readback;
    } cases[] = {{1, "1000", "delivered", 1},     {10, "1001", "pending", 8},
                 {3, "2000", "rejected", 6},      {7, "2001", "aborted", 7},
                 {5, "2001", "expired", 5},       {9, "2000", "undeliverable", 9},
                 {11, "2001", "undeliverable", 9}};
    for (const auto &c : cases) {
        QE *qe = qe_create();
        // Without an incoming message id among the options, the entry's own id becomes the
        // push-id. The next test shows the other choice.
        snprintf(qe->id_s, sizeof qe->id_s, "id-42");
        qe_option_replaceint(qe, QRP_KEY_STATUS, c.status);
        qe_option_add(qe, QRP_KEY_DESTADDR, "4670\"1");
        mms_t *mms = mms_create();
        // The link goes one way and conveys no ownership: the two are released separately, the MMS
        // before the entry it points to.
        mms->qe = qe;
        vbuf_t h, b;
        vbuf_init0(&h);
        vbuf_init0(&b);
        mms_encodepap_resultnotification(mms, &h, &b);
        std::string d = text(&b);
        EXPECT_EQ(text(&h), "Content-Type: application/xml\r\n");
        EXPECT_EQ(xmllint(d), 0) << d;
        std::string want = std::string("push-id=\"id-42\" code=\"") + c.code +
                           "\" message-state=\"" + c.state + "\"";
        EXPECT_NE(d.find(want), std::string::npos) << d;
        parseinfo_t pi{};
        // The document is read into a second, empty entry, so what is found there can only have
        // come from the document.
        QE *in = qe_create();
        pi.qe = in;
        ASSERT_EQ(mms_parse_xml(b.ptr, (int)b.len, &pi), 0);
        ASSERT_NE(pi.mms, nullptr);
        EXPECT_EQ(pi.mms->status, c.readback) << c.status;
        EXPECT_EQ(pi.papstatus, atoi(c.code));
        ASSERT_EQ(pbuf_size(pi.mms->to), 1);
        // The quote in the address survives the round trip, and the address comes back with the
        // type suffix that the writer added.
        EXPECT_STREQ((const char *)pbuf_getat(pi.mms->to, 0), "4670\"1/TYPE=PLMN");
        parseinfo_clear(&pi);
        qe_free0(in);
        vbuf_freeptr(&h);
        vbuf_freeptr(&b);
        mms_destroy(mms);
        qe_free0(qe);
    }
}

// An incoming message id takes the place of the entry's own id. The header buffer is null here,
// which the function accepts when only the document is wanted.
TEST(Mm7Docs, ResultNotificationTakesTheIncomingMessageId) {
    QE *qe = qe_create();
    qe_option_add(qe, QRP_KEY_MESSAGEIDIN, "in-7");
    mms_t *mms = mms_create();
    mms->qe = qe;
    vbuf_t b;
    vbuf_init0(&b);
    mms_encodepap_resultnotification(mms, nullptr, &b);
    EXPECT_NE(text(&b).find("push-id=\"in-7\""), std::string::npos);
    vbuf_freeptr(&b);
    mms_destroy(mms);
    qe_free0(qe);
}

TEST(Mm7Docs, AddressTypeSuffix) {
    // The function appends the suffix alone and never the address. Nothing is added when a type is
    // already given, whichever it is, or when the address is a mail address.
    const struct {
        const char *addr, *want;
    } cases[] = {{"46701", "/TYPE=PLMN"},
                 {"46701/TYPE=PLMN", ""},
                 {"a@b.example", ""},
                 {"10.0.0.1/TYPE=IPV4", ""}};
    for (const auto &c : cases) {
        vbuf_t b;
        vbuf_init0(&b);
        mms_ensureaddrtype(&b, c.addr);
        EXPECT_EQ(text(&b), c.want) << c.addr;
        vbuf_freeptr(&b);
    }
}

class Rfc822Date : public ::testing::TestWithParam<const char *> {
   protected:
    // Sets the zone under test as the host's zone. The old value is copied, because setenv may
    // overwrite what getenv returned, and had_ keeps an unset variable apart from an empty one.
    void SetUp() override {
        const char *old = getenv("TZ");
        saved_ = old ? old : "";
        had_ = old != nullptr;
        setenv("TZ", GetParam(), 1);
        // The C library has to be told to read TZ again, here and after it is restored.
        tzset();
    }
    // Puts the environment back exactly, removing the variable if there was none, since the other
    // tests share the process.
    void TearDown() override {
        if (had_)
            setenv("TZ", saved_.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }
    std::string saved_;
    bool had_ = false;
};

// The zone written in the date counts, the host's does not.
TEST_P(Rfc822Date, ReadInUtcWithTheZoneApplied) {
    // The valid forms all name this one instant: 11:30 at +0230, 04:00 EST (five hours behind) and
    // 01:00 at -0800 are each 09:00 GMT. Month names match in any case. An unknown month, a
    // missing or incomplete zone, text after the zone and an empty string give 0.
    const time_t base = 1709629200;  // Tue, 5 Mar 2024 09:00:00 GMT
    const struct {
        const char *text;
        time_t want;
    } cases[] = {{"Tue, 5 Mar 2024 09:00:00 GMT", base},
                 {"Tue, 5 Mar 2024 09:00:00 UT", base},
                 {"Tue, 5 Mar 2024 09:00:00 Z", base},
                 {"Tue, 5 mar 2024 11:30:00 +0230", base},
                 {"Tue, 5 Mar 2024 04:00:00 EST", base},
                 {"Tue, 5 Mar 2024 01:00:00 -0800", base},
                 {"Tue, 5 Foo 2024 09:00:00 GMT", 0},
                 {"Tue, 5 Mar 2024 09:00:00", 0},
                 {"Tue, 5 Mar 2024 09:00:00 GMT trailing", 0},
                 {"Tue, 5 Mar 2024 09:00:00 +02", 0},
                 {"", 0}};
    for (const auto &c : cases) EXPECT_EQ(mm7_parsedate(c.text), c.want) << c.text;
}

// The whole table runs once in each zone. Tokyo is nine hours ahead of UTC, so a conversion that
// used the local time would be off by 32400 seconds in one of the runs.
INSTANTIATE_TEST_SUITE_P(Zones, Rfc822Date, ::testing::Values("UTC", "Asia/Tokyo"));

TEST(Mm7Docs, TextHeadersOfAnMms) {
    QE *qe = qe_create();
    mms_t *mms = mms_create();
    mms->qe = qe;
    // Feeds one header field to the decoder the way a parsed message would. The buffers are
    // released before the checks, so a value kept in the MMS, such as its sender, must not point
    // into them.
    auto apply = [&](const char *k, const char *v) {
        rfc822_headerfield_t f;
        vbuf_init0(&f.key);
        vbuf_init0(&f.value);
        vbuf_append(&f.key, k);
        vbuf_append(&f.value, v);
        mms_decodeheader(&f, mms);
        vbuf_freeptr(&f.key);
        vbuf_freeptr(&f.value);
    };
    // The version is packed into one byte as 0x80 plus 16 times the major plus the minor, so 1.2
    // gives 0x92. A missing minor counts as 0. Numbers too large for their bits are cut down:
    // 17.31 becomes major 1 and minor 15.
    const struct {
        const char *value;
        int want;
    } versions[] = {{"1.0", 0x90}, {"1.2", 0x92}, {"1", 0x90}, {"17.31", 0x80 + 16 + 15}};
    for (const auto &v : versions) {
        apply("X-MMS-MMS-Version", v.value);
        EXPECT_EQ(mms->mmsversion, v.want) << v.value;
    }
    // Case does not matter, and a dot does for a hyphen. An incomplete name gives -1, and since
    // the same MMS is used throughout, this also shows that the earlier 134 is overwritten and not
    // kept.
    const struct {
        const char *value;
        int want;
    } types[] = {{"m-send-req", 128}, {"M-Delivery.Ind", 134}, {"m-send", -1}};
    for (const auto &t : types) {
        apply("X-Mms-Message-Type", t.value);
        EXPECT_EQ(mms->messagetype, t.want) << t.value;
    }
    apply("x-mms-message-class", "Advertisement");
    EXPECT_EQ(mms->messageclass, 129);
    apply("X-MMS-Priority", "HIGH");
    EXPECT_EQ(mms->priority, 130);
    apply("From", "+4670/TYPE=PLMN");
    EXPECT_STREQ(mms->from, "+4670/TYPE=PLMN");

    // The odd default of -7 shows whether the option is there at all. A date that cannot be read
    // must leave it as it was.
    const int32_t unset = qe_option_getint(qe, QRP_KEY_VP, -7);
    apply("X-MMS-Expiry", "Tue, 5 Foo 2024 09:00:00 GMT");
    EXPECT_EQ(qe_option_getint(qe, QRP_KEY_VP, -7), unset);
    mms->transporttype = MMS_PAP_PUSH_MESSAGE;
    apply("X-MMS-Expiry", "Tue, 5 Mar 2030 09:00:00 GMT");
    EXPECT_EQ(qe_option_getint(qe, QRP_KEY_VP, -7), unset) << "a push message has its own expiry";
    mms->transporttype = 0;
    // The same field that was ignored for the push message takes effect once the transport type is
    // cleared.
    apply("X-MMS-Expiry", "Tue, 5 Mar 2030 09:00:00 GMT");
    EXPECT_GT(qe_option_getint(qe, QRP_KEY_VP, 0), 0);
    // This date lies far more than 2147483647 seconds ahead, so the period does not fit the 32 bit
    // option and stops at its largest value.
    apply("X-MMS-Expiry", "Tue, 5 Mar 2200 09:00:00 GMT");
    EXPECT_EQ(qe_option_getint(qe, QRP_KEY_VP, 0), INT32_MAX) << "held, not wrapped";
    mms_destroy(mms);
    qe_free0(qe);
}

}  // namespace

namespace {

// The MM7 request of an MMS with a text part, as a connector writes it.
class Mm7Request : public ::testing::Test {
   protected:
    // Builds the smallest complete request: a connector, an entry whose id becomes the transaction
    // id, and an MMS with one text part. cc_ only points to the connector, and mms_ only to the
    // entry.
    void SetUp() override {
        c_ = connector_create("mm7");
        c_->protocol = PROTOCOL_MM7;
        cc_.connector = c_;
        qe_ = qe_create();
        snprintf(qe_->id_s, sizeof qe_->id_s, "q-1");
        mms_ = mms_create();
        mms_->qe = qe_;
        // The list is given the function that frees a part, so a part appended to it belongs to
        // the MMS and needs no release of its own.
        mms_->body->parts = pbuf_create(2, 2, mimemail_freepart_obj);
        mimepart_t *t = mimepart_create();
        t->content_type = xstrdup("text/plain");
        t->name = xstrdup("text.txt");
        t->body = vbuf_createbuf("Hi");
        pbuf_append(mms_->body->parts, t);
        vbuf_init0(&h_);
        vbuf_init0(&b_);
    }
    // The MMS goes before the entry it points to, and the connector last.
    void TearDown() override {
        vbuf_freeptr(&h_);
        vbuf_freeptr(&b_);
        mms_destroy(mms_);
        qe_free0(qe_);
        connector_free(c_);
    }
    // The SOAP part of the body.
    std::string write(const char *src, const char *dst, const char *subject = nullptr) {
        // The buffers are emptied first so that a test can call this repeatedly. Afterwards h_ and
        // b_ hold the headers and the body of the latest call, which DocumentParts also looks at.
        vbuf_freeptr(&h_);
        vbuf_freeptr(&b_);
        vbuf_t s, d;
        vbuf_init0(&s);
        vbuf_init0(&d);
        vbuf_append(&s, src);
        vbuf_append(&d, dst);
        mms_encodesoap(&cc_, &h_, &b_, mms_, subject, &s, &d);
        vbuf_freeptr(&s);
        vbuf_freeptr(&d);
        std::string body = text(&b_);
        size_t from = body.find("<?xml"), to = body.find("</env:Envelope>");
        // Without a complete envelope the result is empty, and the checks on it then fail instead
        // of cutting at a wrong position.
        if (from == std::string::npos || to == std::string::npos) return "";
        // 15 is the length of the closing tag </env:Envelope>, so the tag is included in the part
        // that is returned.
        return body.substr(from, to + 15 - from);
    }
    connector_t *c_ = nullptr;
    connectorchild_t cc_{};
    QE *qe_ = nullptr;
    mms_t *mms_ = nullptr;
    vbuf_t h_, b_;
};

// The document is UTF-8: a UTF-8 subject keeps its bytes, a Latin-1 one becomes character
// references, and neither is converted a second time on its way into the MIME body.
TEST_F(Mm7Request, SubjectCharacters) {
    // The byte E4 on its own is not valid UTF-8, which is how the second subject is told from the
    // first. It is written as the reference &#xE4;, and reserved characters are escaped as usual.
    const struct {
        const char *subject, *want;
    } cases[] = {{"B\xc3\xa4r", "<Subject>B\xc3\xa4r</Subject>"},
                 {"B\xe4r", "<Subject>B&#xE4;r</Subject>"},
                 {"a<b & c", "<Subject>a&lt;b &amp; c</Subject>"}};
    for (const auto &c : cases) {
        std::string soap = write("4670", "4671", c.subject);
        EXPECT_EQ(xmllint(soap), 0) << soap;
        EXPECT_NE(soap.find(c.want), std::string::npos) << soap;
    }
}

TEST_F(Mm7Request, SenderAddressKinds) {
    // The form of the configured address selects the element: a bare short number is a ShortCode,
    // one with the PLMN suffix is a Number without that suffix, and one with an @ is a mail
    // address, escaped like any other text.
    const struct {
        const char *configured, *want;
    } cases[] = {
        {"12345", "<SenderAddress><ShortCode>12345</ShortCode></SenderAddress>"},
        {"1234567/TYPE=PLMN", "<SenderAddress><Number>1234567</Number></SenderAddress>"},
        {"a&b@x.example", "<SenderAddress><RFC2822Address>a&amp;b@x.example</RFC2822Address>"}};
    for (const auto &c : cases) {
        // The previous case's address is removed first, so that only one is configured at a time.
        connector_option_delete(c_, QRP_KEY_SENDERADDRESS);
        connector_option_add(c_, QRP_KEY_SENDERADDRESS, c.configured);
        std::string soap = write("4670", "4671");
        EXPECT_EQ(xmllint(soap), 0) << soap;
        EXPECT_NE(soap.find(c.want), std::string::npos) << soap;
    }
}

TEST_F(Mm7Request, DocumentParts) {
    // The sender is empty and none is configured, so the whole identification element has to be
    // missing, not just be empty.
    std::string soap = write("", "4671");
    EXPECT_EQ(xmllint(soap), 0) << soap;
    EXPECT_EQ(soap.find("SenderIdentification"), std::string::npos) << "nothing to identify";
    EXPECT_NE(soap.find("<Number displayOnly=\"false\">4671</Number></To><Cc></Cc><Bcc></Bcc>"),
              std::string::npos);
    EXPECT_NE(soap.find("<ns1:TransactionID env:mustUnderstand=\"1\" env:encodingStyle=\"\" "
                        "xsi:type=\"xsd:string\""),
              std::string::npos);
    EXPECT_NE(soap.find(">q-1</ns1:TransactionID>"), std::string::npos);
    EXPECT_NE(soap.find("<SubmitReq xmlns="), std::string::npos);
    EXPECT_EQ(soap.find("ExpiryDate"), std::string::npos);
    // The reference must name the Content-ID of the part that holds the message. The structure
    // checked below shows that part as <mmsbody>.
    EXPECT_NE(soap.find("<Content allowAdaptations=\"true\" href=\"cid:mmsbody\">"),
              std::string::npos);
    std::string h = text(&h_);
    EXPECT_NE(h.find("Content-Type: multipart/related; boundary=\""), std::string::npos) << h;
    EXPECT_NE(h.find("type=\"text/xml\""), std::string::npos) << h;
    EXPECT_NE(h.find("SOAPAction: \"\"\r\n"), std::string::npos);
    EXPECT_NE(text(&b_).find("Hi"), std::string::npos);
    EXPECT_EQ(pbuf_size(mms_->body->parts), 1) << "the message keeps its parts";
    // The headers already end in a line break, so one more gives the empty line that separates
    // them from the body. The result is a complete entity for Python to parse.
    EXPECT_EQ(email_structure(h + "\r\n" + text(&b_)),
              "multipart/related;text/xml <mm7-submit>;multipart/mixed <mmsbody>;"
              "text/plain <text.txt>;")
        << h << text(&b_);

    // The same fixture now writes the variant chosen by these two settings: a DeliverReq, a
    // transaction id without the ns1 prefix and no Cc or Bcc. The validity and sending time set
    // next add the two elements that were absent before.
    c_->subprotocol = SUBPROTOCOL_TMOBILE;
    c_->smscop = 2;
    qe_option_replaceint(qe_, QRP_KEY_VP, 90061);
    qe_option_replacetime(qe_, QRP_KEY_SENDERTS, 1709596800);
    soap = write("", "u@x.example");
    EXPECT_EQ(xmllint(soap), 0) << soap;
    EXPECT_NE(soap.find("<DeliverReq"), std::string::npos);
    EXPECT_NE(soap.find("<To><RFC2822Address>u@x.example</RFC2822Address></To></Recipients>"),
              std::string::npos);
    EXPECT_NE(soap.find("<TransactionID env:mustUnderstand"), std::string::npos);
    EXPECT_NE(soap.find("<TimeStamp>2024-03-05T00:00:00.000Z</TimeStamp>"), std::string::npos);
    EXPECT_NE(soap.find("<ExpiryDate>P1DT1H1M1S</ExpiryDate>"), std::string::npos);
}

// Values from messages and configuration cannot break out of their element.
TEST_F(Mm7Request, ValuesAreEscaped) {
    // The value tries to close its own element. If it succeeded the document would no longer be
    // well-formed, or the value read back would be cut short.
    qe_option_add(qe_, QRP_KEY_MMS_RELAY_SERVER_ID, "r</MMSRelayServerID><x>");
    // This one is not read back. It is covered by the check for well-formedness alone.
    c_->vaspid = xstrdup("v<1>");
    std::string soap = write("46\"70<", "4671&", "S<&>\"'");
    EXPECT_EQ(xmllint(soap), 0) << soap;
    parseinfo_t pi{};
    QE *in = qe_create();
    pi.qe = in;
    ASSERT_EQ(mms_parse_xml(soap.data(), (int)soap.size(), &pi), 0);
    ASSERT_NE(pi.mms, nullptr);
    EXPECT_STREQ(pi.mms->from, "46\"70<");
    // The recipient returns with the type suffix although the document carries it as a plain
    // Number element.
    EXPECT_STREQ((const char *)pbuf_getat(pi.mms->to, 0), "4671&/TYPE=PLMN");
    EXPECT_STREQ(qe_option_get(in, QRP_KEY_SUBJECT), "S<&>\"'");
    EXPECT_STREQ(qe_option_get(in, QRP_KEY_MMS_RELAY_SERVER_ID), "r</MMSRelayServerID><x>");
    // The reader drops the "cid:" in front of the reference.
    EXPECT_STREQ(pi.contentid, "mmsbody");
    parseinfo_clear(&pi);
    qe_free0(in);
}

}  // namespace

namespace {

class PapPush : public ::testing::Test {
   protected:
    void SetUp() override {
        c_ = connector_create("pap");
        c_->protocol = PROTOCOL_PAP;
        cc_.connector = c_;
        qe_ = qe_create();
        // The quote in the id makes each PAP test check the escaping of the push-id attribute as
        // well.
        snprintf(qe_->id_s, sizeof qe_->id_s, "q\"2");
        // This message type leads to a push submission. ReportBecomesResultNotification replaces
        // it with 5 and gets a different document.
        qe_option_replaceint(qe_, QRP_KEY_MSGTYPE, 7);
        mms_ = mms_create();
        mms_->qe = qe_;
        mms_->body->parts = pbuf_create(2, 2, mimemail_freepart_obj);
        mimepart_t *t = mimepart_create();
        t->content_type = xstrdup("text/plain");
        t->name = xstrdup("text.txt");
        t->body = vbuf_createbuf("Hi");
        pbuf_append(mms_->body->parts, t);
        vbuf_init0(&h_);
        vbuf_init0(&b_);
    }
    void TearDown() override {
        vbuf_freeptr(&h_);
        vbuf_freeptr(&b_);
        mms_destroy(mms_);
        qe_free0(qe_);
        connector_free(c_);
    }
    // Encodes the message anew and returns the control document, which is part 1 of the multipart
    // body, the root being part 0. The whole entity stays in h_ and b_ for tests that need the
    // other part.
    std::string control() {
        vbuf_freeptr(&h_);
        vbuf_freeptr(&b_);
        vbuf_t s, d;
        vbuf_init0(&s);
        vbuf_init0(&d);
        vbuf_append(&s, "4670");
        vbuf_append(&d, "4671");
        EXPECT_EQ(mms_encodepap(&cc_, &h_, &b_, mms_, "b1", &s, &d), 0);
        vbuf_freeptr(&s);
        vbuf_freeptr(&d);
        return email_payload(text(&h_) + "\r\n" + text(&b_), 1);
    }
    connector_t *c_ = nullptr;
    connectorchild_t cc_{};
    QE *qe_ = nullptr;
    mms_t *mms_ = nullptr;
    vbuf_t h_, b_;
};

TEST_F(PapPush, PushSubmission) {
    qe_option_add(qe_, QRP_KEY_SUBJECT, "Sub");
    std::string ctrl = control();
    EXPECT_EQ(xmllint(ctrl), 0) << ctrl;
    EXPECT_NE(ctrl.find("<push-message push-id=\"q&quot;2\""), std::string::npos) << ctrl;
    EXPECT_NE(ctrl.find("<address address-value=\"4671/TYPE=PLMN\"/>"), std::string::npos);
    // No priority option is set here, and that gives medium. PriorityAndValidity covers the values
    // that are set.
    EXPECT_NE(ctrl.find("priority=\"medium\" delivery-method=\"unconfirmed\""), std::string::npos);
    EXPECT_EQ(ctrl.find("deliver-before-timestamp"), std::string::npos) << "no validity period";
    std::string entity = text(&h_) + "\r\n" + text(&b_);
    // Neither part has a Content-ID, hence the two "None". The MMS itself travels as the second
    // part.
    EXPECT_EQ(email_structure(entity),
              "multipart/related;application/xml None;application/vnd.wap.multipart.mixed None;")
        << entity;
    EXPECT_NE(entity.find("X-MMS-Message-Type: m-send-req\r\n"), std::string::npos);
    EXPECT_NE(entity.find("X-MMS-MMS-Version: 1.0\r\n"), std::string::npos);
    EXPECT_NE(entity.find("X-MMS-Message-Class: personal\r\n"), std::string::npos);
    // The recipient is named in the control document only. The headers of the message itself do
    // not reveal the address.
    EXPECT_NE(entity.find("From: 4670/TYPE=PLMN\r\nTo: Undisclosed-recipients\r\n"),
              std::string::npos)
        << entity;
    EXPECT_NE(entity.find("Subject: Sub\r\n"), std::string::npos);
    EXPECT_EQ(pbuf_size(mms_->body->parts), 1) << "the message keeps its parts";

    // Read back as a PAP request: the push id and the address come through.
    parseinfo_t pi{};
    // Again a separate entry for reading, so that nothing from the fixture's own can be mistaken
    // for a result.
    QE *in = qe_create();
    pi.qe = in;
    pi.papstatus = 1000;
    ASSERT_EQ(mms_parse_xml(ctrl.data(), (int)ctrl.size(), &pi), 0);
    EXPECT_STREQ(pi.mms->pushid, "q\"2");
    EXPECT_STREQ((const char *)pbuf_getat(pi.mms->to, 0), "4671/TYPE=PLMN");
    parseinfo_clear(&pi);
    qe_free0(in);
}

TEST_F(PapPush, PriorityAndValidity) {
    // 1 is high and 2 is low. A value outside these, such as 3, leaves the attribute there but
    // empty, so the document stays well-formed.
    const struct {
        int prio;
        const char *want;
    } cases[] = {{1, "priority=\"high\""}, {2, "priority=\"low\""}, {3, "priority=\"\""}};
    qe_option_replaceint(qe_, QRP_KEY_VP, 3600);
    for (const auto &c : cases) {
        qe_option_replaceint(qe_, QRP_KEY_PRIORITY, c.prio);
        std::string ctrl = control();
        EXPECT_EQ(xmllint(ctrl), 0) << ctrl;
        EXPECT_NE(ctrl.find(c.want), std::string::npos) << ctrl;
        // The time is counted from the moment of writing, so only the century can be compared.
        EXPECT_NE(ctrl.find("deliver-before-timestamp=\"20"), std::string::npos) << ctrl;
    }
}

TEST_F(PapPush, ReportBecomesResultNotification) {
    // With this message type the same call writes a single XML document and no multipart, so h_
    // holds one Content-Type line and a boundary is not needed.
    qe_option_replaceint(qe_, QRP_KEY_MSGTYPE, 5);
    qe_option_replaceint(qe_, QRP_KEY_STATUS, 11);
    vbuf_t s, d;
    vbuf_init0(&s);
    vbuf_init0(&d);
    EXPECT_EQ(mms_encodepap(&cc_, &h_, &b_, mms_, nullptr, &s, &d), 0);
    EXPECT_EQ(text(&h_), "Content-Type: application/xml\r\n");
    EXPECT_NE(text(&b_).find("code=\"2001\" message-state=\"undeliverable\""), std::string::npos);
    EXPECT_EQ(xmllint(text(&b_)), 0);
}

TEST(Mm7Docs, MimeRenderingOfAnMms) {
    mms_t *mms = mms_create();
    mms->body->parts = pbuf_create(2, 2, mimemail_freepart_obj);
    mimepart_t *s = mimepart_create();
    s->content_type = xstrdup("application/smil");
    s->name = xstrdup("s.smil");
    s->body = vbuf_createbuf("<smil/>");
    pbuf_append(mms->body->parts, s);
    vbuf_t out;
    vbuf_init0(&out);
    // The given text is only the stem of the boundary: the writer appends a number, so "fixed"
    // becomes "fixed.1". The output starts with its own headers and can be parsed as it stands.
    mms_encodemime(&out, mms, "fixed");
    std::string e = text(&out);
    EXPECT_NE(e.find("Content-Type: multipart/related; boundary=\"fixed.1\""), std::string::npos)
        << e;
    EXPECT_EQ(email_structure(e), "multipart/related;application/smil None;") << e;
    EXPECT_EQ(email_payload(e, 1), "<smil/>");
    // Writing must only borrow the parts, because mms_destroy below still releases them.
    EXPECT_EQ(pbuf_size(mms->body->parts), 1);
    vbuf_freeptr(&out);
    mms_destroy(mms);
}

}  // namespace

namespace {

// Without an instance the message's own report request stands.
TEST_F(PapPush, ReportAddressIsEscaped) {
    // Only the link is cut. The fixture releases the connector through c_, so the teardown is not
    // affected.
    cc_.connector = nullptr;
    qe_option_replaceint(qe_, QRP_KEY_DLR, 1);
    // The address holds an ampersand and quotes, the characters that would break an attribute
    // value. Both must come out as references.
    qe_option_add(qe_, QRP_KEY_DLRADDRESS, "http://127.0.0.1/r?a=1&b=\"2\"");
    std::string ctrl = control();
    EXPECT_EQ(xmllint(ctrl), 0) << ctrl;
    EXPECT_NE(ctrl.find("ppg-notify-requested-to=\"http://127.0.0.1/r?a=1&amp;b=&quot;2&quot;\""),
              std::string::npos)
        << ctrl;
}

}  // namespace
