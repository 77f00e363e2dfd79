// The readers of incoming MMS requests on the seeds of their fuzz target: what a PAP push's
// content becomes on the queue entry (WAP pushes with their ports and type, indications as
// they came), what an MM7 SubmitReq gives, and the statuses of refused documents.
#include "webmail/mmsin.h"

#include <gtest/gtest.h>

#include <string>

#include "foundation/memory.h"
#include "messages/keyword.h"
#include "messages/queue.h"
#include "messages/wsp.h"
#include "support/fuzzcase.h"

namespace {

struct Decoded {
    mms_t *mms = nullptr;
    QE *qe = nullptr;
    int status = 1000;
    ~Decoded() {
        if (mms) mms_destroy(mms);
        if (qe) qe_free0(qe);
    }
};

// A seed: the first line is the Content-Type, the rest the body.
void decode(const std::string &seed, bool mm7, Decoded *d) {
    size_t nl = seed.find('\n');
    ASSERT_NE(nl, std::string::npos);
    std::string type = seed.substr(0, nl), body = seed.substr(nl + 1);
    d->qe = qe_create();
    if (mm7) {
        http_request_t *req = http_request_create();
        rfc822_addfield(&req->headers, "Content-Type", type.c_str());
        vbuf_append2(&req->data, body.data(), int(body.size()));
        char *version = nullptr;
        d->mms = mm7_decode(nullptr, req, d->qe, &d->status, &version);
        EXPECT_STREQ(version, "6.8.0");
        zot_free(version);
        http_request_free(req);
    } else {
        d->mms =
            mms_decodepap(nullptr, d->qe, type.c_str(), body.data(), int(body.size()), &d->status);
    }
}

class MmsInDecode : public ::testing::Test {
   protected:
    static void SetUpTestSuite() { wsp_init(); }
};

TEST_F(MmsInDecode, PushContentBecomesTheEntry) {
    struct Case {
        const char *seed;
        int doctype, msgtype, destport, sourceport;
        unsigned char first; /* first byte of MESSAGE */
    } cases[] = {
        // WAP pushes: a WSP push PDU (type 6 after the transaction id).
        {"pap_si", 144, 9, -1, -1, 0},
        {"pap_sl", 144, 9, -1, -1, 0},
        {"pap_prov", 144, 9, 49999, -1, 0},
        // An indication goes as it came, the binary PDU.
        {"pap_indication", 130, 7, -1, -1, 0x8c},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.seed);
        Decoded d;
        decode(kuvtest::fuzz_case("mms_in", c.seed), false, &d);
        ASSERT_NE(d.mms, nullptr) << d.status;
        EXPECT_EQ(d.mms->messagetype, c.doctype);
        EXPECT_STREQ(d.mms->pushid, "p1");
        EXPECT_EQ(qe_option_getint(d.qe, QRP_KEY_MSGTYPE, 1), c.msgtype);
        EXPECT_EQ(qe_option_getint(d.qe, QRP_KEY_DESTPORT, -1), c.destport);
        EXPECT_EQ(qe_option_getint(d.qe, QRP_KEY_SOURCEPORT, -1), c.sourceport);
        int len = 0;
        const char *msg = qe_option_get2(d.qe, QRP_KEY_MESSAGE, &len);
        ASSERT_NE(msg, nullptr);
        ASSERT_GT(len, 2);
        if (c.msgtype == 9) {
            EXPECT_EQ((unsigned char)msg[1], 6) << "a WSP push PDU";
        } else {
            EXPECT_EQ((unsigned char)msg[0], c.first);
        }
        // The report address of the push is not taken: only the request for a report.
        EXPECT_EQ(qe_option_get(d.qe, QRP_KEY_DLRADDRESS), nullptr);
        if (c.msgtype == 7) {
            EXPECT_EQ(qe_option_getint(d.qe, QRP_KEY_DLR, 0), 1);
        }
    }
}

TEST_F(MmsInDecode, SubmitReqAndResultNotification) {
    Decoded s;
    decode(kuvtest::fuzz_case("mms_in", "submitreq"), true, &s);
    ASSERT_NE(s.mms, nullptr) << s.status;
    EXPECT_EQ(s.status, 1000);
    EXPECT_EQ(s.mms->messagetype, 128);
    EXPECT_STREQ(s.mms->transactionid, "tid-42");
    EXPECT_NE(qe_option_get(s.qe, QRP_KEY_MESSAGE), nullptr) << "the content part";
    Decoded r;
    decode(kuvtest::fuzz_case("mms_in", "resultnotification"), false, &r);
    ASSERT_NE(r.mms, nullptr) << r.status;
    EXPECT_EQ(r.mms->messagetype, 148);
    EXPECT_EQ(r.mms->status, 1);  // delivered
    EXPECT_STREQ(r.mms->pushid, "p9");
}

TEST_F(MmsInDecode, RefusedDocuments) {
    const std::string head =
        "<?xml version=\"1.0\"?>\n<!DOCTYPE pap PUBLIC \"-//WAPFORUM//DTD PAP %s//EN\" "
        "\"http://www.wapforum.org/DTD/pap_2.0.dtd\">\n";
    auto pap = [&](const char *version, const std::string &body) {
        std::string h = head;
        h.replace(h.find("%s"), 2, version);
        return "application/xml\n" + h + body;
    };
    struct Case {
        std::string seed;
        int status;
    } cases[] = {
        {pap("2.1",
             "<pap><push-message push-id=\"a\"><address address-value=\"1\"/>"
             "</push-message></pap>"),
         3002},
        {pap("2.0", "<pap><cancel-message push-id=\"a\"/></pap>"), 3001},
        {pap("2.0", "<pap><push-response push-id=\"a\"/></pap>"), 3001},
        {"application/xml\n<pap", 2000},
        {"multipart/related; boundary=\"x\"\n--x\r\nContent-Type: "
         "text/plain\r\n\r\nno\r\n--x--\r\n",
         2000},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.seed);
        Decoded d;
        decode(c.seed, false, &d);
        EXPECT_EQ(d.mms, nullptr);
        EXPECT_EQ(d.status, c.status);
    }
    // A PAP 1.0 push is taken.
    Decoded old;
    decode(pap("1.0",
               "<pap><push-message push-id=\"a\"><address address-value=\"1\"/>"
               "</push-message></pap>"),
           false, &old);
    EXPECT_NE(old.mms, nullptr) << old.status;
}

}  // namespace
