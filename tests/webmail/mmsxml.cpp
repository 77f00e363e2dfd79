// Reading MM7, PAP, SI and SL documents: what each element gives, the statuses of refused
// documents, expiry in UTC whatever the host's zone, and documents that try to reach files,
// the network or expand without bound.
#include "webmail/mmsxml.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "foundation/util.h"
#include "messages/keyword.h"
#include "messages/queue.h"

namespace {

// Feeds hand-written documents to mms_parse_xml and checks the three places where results land:
// the return value, the fields of the parseinfo, and the options of the queue entry hung on it. A
// fixture owns one parseinfo and one queue entry per test and stops the wall clock, so relative
// times come out as exact numbers. Tests that try several documents clear the parseinfo between
// them, while the queue entry and its options carry over. A derived fixture repeats the expiry
// cases under different host time zones. The last tests use a temporary file, a loopback listener
// and nested entities to see what the parser refuses to fetch or expand.
const time_t NOW = 1709629200;  // 2024-03-05T09:00:00Z

// Freezes only the wall clock. Other clock ids go through to the system, so code that measures
// elapsed time still sees it advance.
int fixed_clock(clockid_t clk, struct timespec *ts) {
    if (clk != CLOCK_REALTIME) return clock_gettime(clk, ts);
    ts->tv_sec = NOW;
    ts->tv_nsec = 0;
    return 0;
}

// Holds the parseinfo and the queue entry that a parse fills. The parseinfo only borrows the
// entry: parseinfo_clear leaves the qe pointer in place, which is why tests can clear and parse
// again without setting it anew, and the fixture frees the entry itself.
class MmsXml : public ::testing::Test {
   protected:
    void SetUp() override {
        util_set_clock(fixed_clock);
        qe_ = qe_create();
        pi_ = parseinfo_t{};
        pi_.qe = qe_;
    }
    void TearDown() override {
        // Cleared while the queue entry it points to still exists; the real clock comes back last,
        // for the tests that follow.
        parseinfo_clear(&pi_);
        qe_free0(qe_);
        util_set_clock(nullptr);
    }
    int parse(const std::string &doc) { return mms_parse_xml(doc.data(), (int)doc.size(), &pi_); }
    static std::string soap(const std::string &body, const std::string &header = "") {
        return "<?xml version=\"1.0\"?><env:Envelope "
               "xmlns:env=\"http://schemas.xmlsoap.org/soap/envelope/\"><env:Header>" +
               header + "</env:Header><env:Body>" + body + "</env:Body></env:Envelope>";
    }
    // The transaction id sits in the SOAP header with blanks around it, so a test that expects
    // "t-1" also checks trimming. The inner elements follow the version inside the body.
    static std::string submit(const std::string &inner) {
        return soap(
            "<SubmitReq xmlns=\"x\"><MM7Version>5.3.0</MM7Version>" + inner + "</SubmitReq>",
            "<mm7:TransactionID xmlns:mm7=\"x\"> t-1 </mm7:TransactionID>");
    }
    // Needs a parse that created pi_.mms and an index below the size of the list, so callers
    // assert the size first.
    std::string to(int i) const { return (const char *)pbuf_getat(pi_.mms->to, i); }
    QE *qe_ = nullptr;
    parseinfo_t pi_{};
};

TEST_F(MmsXml, SubmitReqRecipientsAndSender) {
    ASSERT_EQ(parse(submit("<Recipients><To><Number>123</Number><RFC2822Address>a@b.example"
                           "</RFC2822Address></To><Cc><ShortCode>555</ShortCode></Cc></Recipients>"
                           "<SenderIdentification><VASPID>v</VASPID><SenderAddress> 4670 "
                           "</SenderAddress></SenderIdentification><Subject>Hi &amp; bye</Subject>"
                           "<Priority>High</Priority><DeliveryReport>TRUE</DeliveryReport>"
                           "<Content href=\"cid:part1\"/>")),
              0);
    EXPECT_EQ(pi_.messagetype, 128);
    ASSERT_NE(pi_.mms, nullptr);
    EXPECT_STREQ(pi_.mms->transactionid, "t-1");
    // The id from the SOAP header belongs to the message, so the field of the same name directly
    // in the parseinfo stays null.
    EXPECT_EQ(pi_.transactionid, nullptr);
    EXPECT_STREQ(pi_.mm7version, "5.3.0");
    ASSERT_EQ(pbuf_size(pi_.mms->to), 2);
    // A bare number gains the /TYPE=PLMN suffix, while the mail address from the same To element
    // is kept as written. Entries follow document order.
    EXPECT_EQ(to(0), "123/TYPE=PLMN");
    EXPECT_EQ(to(1), "a@b.example");
    ASSERT_EQ(pbuf_size(pi_.mms->cc), 1);
    EXPECT_STREQ((const char *)pbuf_getat(pi_.mms->cc, 0), "555/TYPE=PLMN");
    // The short code in Cc sets this option although the To list came first; it is one value for
    // the whole entry, not one per recipient.
    EXPECT_EQ(qe_option_getint(qe_, QRP_KEY_DESTADDRTON, -1), 6);
    // The address is taken from SenderAddress with its blanks trimmed; the VASPID that precedes it
    // does not end up here.
    EXPECT_STREQ(pi_.mms->from, "4670");
    EXPECT_STREQ(qe_option_get(qe_, QRP_KEY_SUBJECT), "Hi & bye");
    EXPECT_EQ(pi_.mms->priority, 130);
    EXPECT_EQ(qe_option_getint(qe_, QRP_KEY_DLR, 0), 1);
    EXPECT_EQ(qe_option_getint(qe_, QRP_KEY_MSGTYPE, 0), 7);
    EXPECT_EQ(qe_option_getint(qe_, QRP_KEY_MSGSUBTYPE, 0), 128);
    // The cid: scheme is stripped, leaving the bare id.
    EXPECT_STREQ(pi_.contentid, "part1");
}

TEST_F(MmsXml, SenderKinds) {
    // A ton or type of -1 means that the case does not check that option, so the plain Number case
    // checks only the address.
    const struct {
        const char *xml, *from;
        int ton, type;
    } cases[] = {
        {"<SenderIdentification><SenderAddress><RFC2822Address> m@x.example </RFC2822Address>"
         "</SenderAddress></SenderIdentification>",
         "m@x.example", 5, 4},
        {"<Sender><ShortCode>72000</ShortCode></Sender>", "72000", 6, -1},
        {"<Sender><Number>4670</Number></Sender>", "4670", -1, -1},
    };
    for (const auto &c : cases) {
        parseinfo_clear(&pi_);
        // These options live in the queue entry, which parseinfo_clear does not reset. Without the
        // deletes, a value left by the previous case could satisfy the next one.
        qe_option_delete(qe_, QRP_KEY_SOURCEADDRTON);
        qe_option_delete(qe_, QRP_KEY_SOURCEADDRTYPE);
        ASSERT_EQ(parse(submit(c.xml)), 0) << c.xml;
        EXPECT_STREQ(pi_.mms->from, c.from);
        if (c.ton >= 0) {
            EXPECT_EQ(qe_option_getint(qe_, QRP_KEY_SOURCEADDRTON, -1), c.ton);
        }
        if (c.type >= 0) {
            EXPECT_EQ(qe_option_getint(qe_, QRP_KEY_SOURCEADDRTYPE, -1), c.type);
        }
    }
}

TEST_F(MmsXml, RefusedRequests) {
    // An empty recipient number has a status of its own, 2002. The other empty elements, and a
    // delivery time before 1970, give 2007.
    const struct {
        const char *inner;
        int status;
    } cases[] = {{"<Recipients><To><Number/></To></Recipients>", 2002},
                 {"<MessageClass/>", 2007},
                 {"<EarliestDeliveryTime>1969-01-01T00:00:00Z</EarliestDeliveryTime>", 2007},
                 {"<Content/>", 2007},
                 {"<Priority></Priority>", 2007}};
    for (const auto &c : cases) {
        parseinfo_clear(&pi_);
        EXPECT_EQ(parse(submit(c.inner)), -1) << c.inner;
        EXPECT_EQ(pi_.mm7status, c.status) << c.inner;
    }
    parseinfo_clear(&pi_);
    // An unknown request in a well-formed envelope is not a parse failure: the result is 0 and
    // only mm7status tells of the refusal, so a caller must look at both.
    EXPECT_EQ(parse("<Envelope><Body><Other/></Body></Envelope>"), 0);
    EXPECT_EQ(pi_.mm7status, 4003);
    EXPECT_EQ(pi_.messagetype, -1);
    parseinfo_clear(&pi_);
    // A document cut off before its end sets the MM7 and the PAP status together.
    EXPECT_EQ(parse("<Envelope><Body>"), -1);
    EXPECT_EQ(pi_.mm7status, 2007);
    EXPECT_EQ(pi_.papstatus, 2000);
}

class MmsXmlZone : public MmsXml, public ::testing::WithParamInterface<const char *> {
   protected:
    void SetUp() override {
        const char *old = getenv("TZ");
        had_ = old != nullptr;
        // Copied into a string because the setenv below may invalidate the pointer from getenv.
        // had_ keeps an unset TZ apart from an empty one, so that TearDown can restore either.
        saved_ = old ? old : "";
        setenv("TZ", GetParam(), 1);
        tzset();
        MmsXml::SetUp();
    }
    void TearDown() override {
        MmsXml::TearDown();
        if (had_)
            setenv("TZ", saved_.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }
    bool had_ = false;
    std::string saved_;
};

// Expiry counts from the peer's TimeStamp (or now) in UTC; the host's zone plays no part.
TEST_P(MmsXmlZone, ValidityPeriodFromExpiryDate) {
    // With the clock at 09:00Z, 08:00Z plus one day leaves 23 hours, 82800 seconds. 17:00+09:00 is
    // 08:00Z, and two hours on is 10:00Z, so 3600 remain. Without a TimeStamp the duration counts
    // from now, and a date already past gives 0 rather than a negative number.
    const struct {
        const char *inner;
        int vp;
    } cases[] = {
        {"<TimeStamp>2024-03-05T08:00:00Z</TimeStamp><ExpiryDate>P1D</ExpiryDate>", 82800},
        {"<TimeStamp>2024-03-05T17:00:00+09:00</TimeStamp><ExpiryDate>PT2H</ExpiryDate>", 3600},
        {"<ExpiryDate>PT1H</ExpiryDate>", 3600},
        {"<ExpiryDate>2024-03-06T09:00:00Z</ExpiryDate>", 86400},
        {"<ExpiryDate>2024-03-01T00:00:00Z</ExpiryDate>", 0},
    };
    for (const auto &c : cases) {
        parseinfo_clear(&pi_);
        ASSERT_EQ(parse(submit(c.inner)), 0) << c.inner;
        EXPECT_EQ(qe_option_getint(qe_, QRP_KEY_VP, -1), c.vp) << c.inner;
    }
    // Still holds the last case, since clearing happens at the start of each pass: the expiry is
    // also kept as the text that was sent.
    EXPECT_STREQ(pi_.mms->expirydate, "2024-03-01T00:00:00Z");
}

// Tokyo is nine hours ahead of UTC, so a conversion through local time would put the results off
// by 32400 seconds there while still passing under UTC.
INSTANTIATE_TEST_SUITE_P(Zones, MmsXmlZone, ::testing::Values("UTC", "Asia/Tokyo"));

TEST_F(MmsXml, RepliesAndFaults) {
    ASSERT_EQ(parse(soap("<SubmitRsp><MM7Version>5.3.0</MM7Version><Status><StatusCode>1000"
                         "</StatusCode><StatusText>Success</StatusText></Status><MessageID>m-9"
                         "</MessageID></SubmitRsp>")),
              0);
    EXPECT_EQ(pi_.messagetype, 129);
    EXPECT_EQ(pi_.mm7status, 1000);
    EXPECT_STREQ(pi_.messageid, "m-9");
    // A reply fills the status and the message id but creates no message structure.
    EXPECT_EQ(pi_.mms, nullptr);
    // The status is the number that begins the faultstring, with C prefixes honoured: 0x10 reads
    // as 16 and 010 as octal 8. Text without a number, or no faultstring at all, falls back to
    // 2000. A fault is still reported as message type 129, like a SubmitRsp.
    const struct {
        const char *fault;
        int status;
    } faults[] = {{"<faultcode>env:Server</faultcode><faultstring>4001 Bad id</faultstring>", 4001},
                  {"<faultcode>env:Client</faultcode><faultstring>no number</faultstring>", 2000},
                  {"<faultcode>SOAP-ENV:Client</faultcode>", 2000},
                  {"<faultstring>0x10</faultstring>", 16},
                  {"<faultstring>010</faultstring>", 8}};
    for (const auto &f : faults) {
        parseinfo_clear(&pi_);
        ASSERT_EQ(parse(soap(std::string("<env:Fault>") + f.fault + "</env:Fault>")), 0);
        EXPECT_EQ(pi_.mm7status, f.status) << f.fault;
        EXPECT_EQ(pi_.messagetype, 129);
    }
    parseinfo_clear(&pi_);
    // An empty StatusCode does not take the fallback used for faults; the reply is refused.
    EXPECT_EQ(parse(soap("<SubmitRsp><Status><StatusCode/></Status></SubmitRsp>")), -1);
    EXPECT_EQ(pi_.mm7status, 2007);
}

TEST_F(MmsXml, PapVersionAndRefusals) {
    const char *pap20 =
        "<?xml version=\"1.0\"?><!DOCTYPE pap PUBLIC \"-//WAPFORUM//DTD PAP 2.0//EN\" "
        "\"http://www.wapforum.org/DTD/pap_2.0.dtd\">";
    // The version comes from the DOCTYPE and stays 0.0 without one; it is set even when the
    // document is then refused, as in the first case.
    const struct {
        std::string doc;
        int result, status, major, minor;
    } cases[] = {
        {std::string(pap20) + "<pap/>", -1, 2000, 2, 0},
        {"<pap><push-message push-id=\"p\"><address/></push-message></pap>", -1, 2000, 0, 0},
        {"<pap><push-message push-id=\"p\" replace-push-id=\"q\"/></pap>", -1, 3011, 0, 0},
        {"<pap><push-message progress-notes-requested=\"True\"/></pap>", -1, 3001, 0, 0},
        {"<pap><push-message deliver-before-timestamp=\"junk\"/></pap>", -1, 2000, 0, 0},
        {std::string(pap20) + "<pap><cancel-message/></pap>", 0, 1000, 2, 0},
    };
    for (const auto &c : cases) {
        parseinfo_clear(&pi_);
        // Preset to success because an accepted document leaves the status alone, as the
        // cancel-message case shows; a refusal overwrites it.
        pi_.papstatus = 1000;
        EXPECT_EQ(parse(c.doc), c.result) << c.doc;
        EXPECT_EQ(pi_.papstatus, c.status) << c.doc;
        EXPECT_EQ(pi_.papmajor, c.major) << c.doc;
        EXPECT_EQ(pi_.papminor, c.minor) << c.doc;
    }
}

TEST_F(MmsXml, PushMessage) {
    pi_.papstatus = 1000;
    ASSERT_EQ(parse("<pap product-name=\"p\"><push-message push-id=\"p-1\" "
                    "ppg-notify-requested-to=\"http://127.0.0.1:1/r\" "
                    "deliver-before-timestamp=\"2024-03-05T10:00:00Z\" "
                    "deliver-after-timestamp=\"2024-03-05T09:30:00Z\">"
                    "<address address-value=\"wappush=u@x.example/type=user@ppg\"/>"
                    "<address address-value=\"4670\"/><quality-of-service priority=\"low\"/>"
                    "</push-message></pap>"),
              0);
    EXPECT_EQ(pi_.messagetype, 144);
    ASSERT_NE(pi_.mms, nullptr);
    EXPECT_STREQ(pi_.mms->pushid, "p-1");
    EXPECT_STREQ(pi_.dlrurl, "http://127.0.0.1:1/r");
    ASSERT_EQ(pbuf_size(pi_.mms->to), 2);
    // An address that already carries a type is kept whole, while the bare number after it gets
    // the PLMN suffix.
    EXPECT_EQ(to(0), "wappush=u@x.example/type=user@ppg");
    EXPECT_EQ(to(1), "4670/TYPE=PLMN");
    // The two limits are stored differently: deliver-before becomes seconds from now (10:00 less
    // 09:00 is 3600), deliver-after an absolute time, 09:30.
    EXPECT_EQ(qe_option_getint(qe_, QRP_KEY_VP, -1), 3600);
    EXPECT_EQ(qe_option_gettime(qe_, QRP_KEY_DELTIME, 0), NOW + 1800);
    EXPECT_EQ(pi_.mms->priority, 128);
    EXPECT_EQ(qe_option_getint(qe_, QRP_KEY_MSGSUBTYPE, 0), 128);
}

TEST_F(MmsXml, SiAndSl) {
    ASSERT_EQ(parse("<sl href=\"http://a.example/x\"/>"), 0);
    EXPECT_STREQ(pi_.href, "http://a.example/x");
    parseinfo_clear(&pi_);
    ASSERT_EQ(
        parse("<si><indication href=\"http://b.example/\" si-id=\"1\">News</indication></si>"), 0);
    EXPECT_STREQ(pi_.href, "http://b.example/");
    // The text of the indication becomes the content name.
    EXPECT_STREQ(pi_.contentname, "News");
    parseinfo_clear(&pi_);
    // An unknown root element is passed over with result 0, not refused.
    EXPECT_EQ(parse("<other/>"), 0);
}

// A document naming a file or a listener as an entity or as its DTD gets neither read:
// the entity stays a reference, and nothing connects to the listener.
TEST_F(MmsXml, OutsideEntitiesAreNotFetched) {
    char dir[] = "/tmp/kuv-mmsxml-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string secret = std::string(dir) + "/secret";
    FILE *f = fopen(secret.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs("TOPSECRET", f);
    fclose(f);

    int ls = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(ls, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t alen = sizeof a;
    // The port is still zero here, so the system picks a free one; getsockname then reads it back
    // for the URL. Listening must start before the parses, as the kernel then completes a
    // connection without an accept and keeps it queued for the check at the end.
    ASSERT_EQ(bind(ls, (sockaddr *)&a, sizeof a), 0);
    ASSERT_EQ(listen(ls, 4), 0);
    ASSERT_EQ(getsockname(ls, (sockaddr *)&a, &alen), 0);
    std::string url = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/x";

    // Covers an external entity given as a file URL, as a bare path and as a network address, then
    // an external DTD, and last a parameter entity, which is referenced inside the DTD itself and
    // so needs nothing from the body.
    const std::string docs[] = {
        "<!DOCTYPE si [<!ENTITY x SYSTEM \"file://" + secret +
            "\">]><si><indication href=\"h\">&x;</indication></si>",
        "<!DOCTYPE si [<!ENTITY x SYSTEM \"" + secret +
            "\">]><si><indication href=\"h\">&x;</indication></si>",
        "<!DOCTYPE si [<!ENTITY x SYSTEM \"" + url +
            "\">]><si><indication href=\"h\">&x;</indication></si>",
        "<!DOCTYPE si SYSTEM \"" + url + "\"><si><indication href=\"h\">n</indication></si>",
        "<!DOCTYPE si [<!ENTITY % p SYSTEM \"" + url + "\"> %p;]><si/>",
    };
    for (const auto &d : docs) {
        parseinfo_clear(&pi_);
        // The result is ignored: refusing the document and accepting it with the reference left
        // unexpanded are both fine, as long as the file's text does not show up.
        parse(d);
        if (pi_.contentname) {
            EXPECT_EQ(std::string(pi_.contentname).find("TOPSECRET"), std::string::npos) << d;
        }
    }
    // Non-blocking, so that accept returns at once with EAGAIN when no connection is queued
    // instead of hanging the test.
    fcntl(ls, F_SETFL, O_NONBLOCK);
    int c = accept(ls, nullptr, nullptr);
    EXPECT_EQ(c, -1) << "the parser connected to the listener";
    EXPECT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK);
    if (c >= 0) close(c);
    close(ls);
    unlink(secret.c_str());
    rmdir(dir);
}

TEST_F(MmsXml, BillionLaughsDoesNotExpand) {
    std::string d = "<?xml version=\"1.0\"?><!DOCTYPE si [<!ENTITY l0 \"lol\">";
    // Each level refers ten times to the one below, so l9 would expand to 10^9 copies of "lol",
    // about 3 GB.
    for (int i = 1; i <= 9; i++)
        d += "<!ENTITY l" + std::to_string(i) + " \"" + [&] {
            std::string s;
            for (int k = 0; k < 10; k++) s += "&l" + std::to_string(i - 1) + ";";
            return s;
        }() + "\">";
    d += "]><si><indication href=\"h\">&l9;</indication></si>";
    parse(d);
    // A null name passes, since the parser may refuse the document; if there is text, it must be
    // no longer than an unexpanded reference or a short remnant.
    if (pi_.contentname) {
        EXPECT_LT(strlen(pi_.contentname), 64u);
    }
}

}  // namespace
