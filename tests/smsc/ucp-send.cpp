// UCP message operations on the sending side: the builders fill the record from a PDU, its
// entry and the connector, and ucp_send picks the operation and writes the frame over a real
// loopback socket to the test's peer.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "connectors/connector-convert.h"
#include "connectors/connector-split.h"
#include "connectors/connector-window.h"
#include "connectors/connector.h"
#include "connectors/engine_fixture.h"
#include "foundation/util.h"
#include "messages/keyword.h"
#include "messages/queue.h"
#include "messages/udh.h"
#include "smsc/ucp.h"
#include "support/ucppeer.h"

namespace {

using kuvtest::EngineTest;
using kuvtest::UcpFrame;

// Copies by length, since the buffers may hold binary data, and gives an empty string for a null
// pointer.
std::string text(const vbuf_t &v) {
    return std::string(v.ptr ? v.ptr : "", v.len);
}

// Builds the expected stamp with the library's own conversion, because a fixed string would depend
// on the time zone. The text is copied out before the buffer is released.
std::string ucptime(time_t t) {
    vbuf_t v;
    vbuf_init0(&v);
    calc_prototime(&v, t, PROTOCOL_UCP, nullptr, 0);
    std::string s = text(v);
    vbuf_freeptr(&v);
    return s;
}

// Tests call open() first, then either run one builder through build() and look at the record, or
// call ucp_send and read the frame from peer. Entries belong to the fixture, PDUs to whoever holds
// them last.
class UcpSend : public EngineTest {
   public:
    connector_t *c = nullptr;
    connectorchild_t *cc = nullptr;
    connectorthread_t *ct = nullptr;
    kuvtest::UcpLink peer;
    std::vector<QE *> entries;

    // Can be called again within a test to get a connector of another type; the previous thread is
    // freed first. Each call in the operation table uses another name.
    void open(int type = CONNECTOR_TYPE_OUTGOING, const char *name = "c") {
        if (ct) connectorthread_free(ct);
        c = make(name, type, PROTOCOL_UCP);
        ucp_func_setup(c);
        // Far above the single request a case sends, so the window cannot hold back the frame a
        // test waits for.
        c->opsmaxoutstanding = 99;
        c->opsmaxpending = 99;
        cc = child(c);
        int sv[2];
        // A connected pair of Unix stream sockets needs neither port nor accept: one end goes to
        // the connector child, the other to the test's peer.
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        cc_new_connection(cc, sv[0]);
        peer.reset(sv[1]);
        // Set after the connection is in place and without a login exchange, so that messages can
        // be sent at once.
        cc_setstate(cc, ZOTTHREADSTATE_BOUND);
        ct = connectorthread_create(cc, CT_FLAG_READER | CT_FLAG_WRITER);
        ct_update2(ct, CT_UPDATE_ALL);
    }

    // Entries are freed last, because PDUs and the thread may refer to them until then. The check
    // on ct covers a test that failed before open() got that far.
    void TearDown() override {
        if (ct) connectorthread_free(ct);
        EngineTest::TearDown();
        for (QE *qe : entries) qe_free0(qe);
    }

    // Called after each change of connector flags and before the next build, so that the thread
    // works with the new settings.
    void refresh() { ct_update2(ct, CT_UPDATE_ALL); }

    // The fixture keeps the entry until TearDown, so one entry can serve several PDUs in a row.
    QE *newentry() {
        QE *qe = qe_create();
        qe_option_replace(qe, QRP_KEY_SOURCEADDR, "123");
        qe_option_replace(qe, QRP_KEY_DESTADDR, "4670");
        entries.push_back(qe);
        return qe;
    }

    // The PDU refers to the entry without owning it. The text is added by length, which lets
    // binary data through; in the tests below, charcode 2 is used for binary data and 16 for
    // digits.
    qepdu_t *pdu(QE *qe, const std::string &msg, int charcode = 1, int dlr = 0) {
        qepdu_t *p = qepdu_create();
        p->qe = qe;
        p->charcode = charcode;
        p->dlr = dlr;
        p->seqno = 1;
        vbuf_append(&p->sourceaddr, "123");
        vbuf_append(&p->destaddr, "4670");
        vbuf_append2(&p->msg, msg.data(), int(msg.size()));
        return p;
    }

    // Runs a builder on a fresh record; the builder's result.
    struct Built {
        // The record works without a caller's area, hence the null pointer and size 0.
        ucp_op_t op;
        int rc;
        Built() { ucp_op_init(&op, nullptr, 0); }
        ~Built() { ucp_op_clear(&op); }
    };
    // Fills in the header before the builder runs and frees the PDU after it. What the tests read
    // from the record later must therefore not point into the PDU.
    void build(int operation, int (*fn)(connectorthread_t *, qepdu_t *, ucp_op_t *), qepdu_t *p,
               Built *b) {
        b->op.header.operation = operation;
        b->op.header.o_r = 'O';
        b->rc = fn(ct, p, &b->op);
        qepdu_free(p);
    }
};

TEST_F(UcpSend, MessageTypesAndLengths) {
    open();
    // Ten octets with the top bit set, which is 10 x 8 = 80 bits and 20 hex digits.
    std::string eight(10, '\x81');
    {
        Built b;
        build(51, ucp_op_submit_short_message, pdu(newentry(), eight, 2), &b);
        ASSERT_EQ(b.rc, 0);
        EXPECT_EQ(b.op.field_mt, 4);
        EXPECT_EQ(b.op.field_nb, 80);
        EXPECT_EQ(b.op.field_msg.len, 20u);
        vbuf_t out;
        vbuf_init0(&out);
        ucp_op_encode(&b.op, &out, 0);
        UcpFrame f;
        std::string s(out.ptr, out.len);
        vbuf_freeptr(&out);
        ASSERT_TRUE(kuvtest::ucp_peer_take(s, &f));
        // The number 80 goes out padded to four digits.
        EXPECT_EQ(f.field(19), "0080");
    }
    {
        Built b;
        // The same binary data goes out as MT 3 in operation 1, where a 51 uses MT 4.
        build(1, ucp_op_call_input, pdu(newentry(), eight, 2), &b);
        EXPECT_EQ(b.op.field_mt, 3);
    }
    {
        // Digits go out as digits: the reader takes MT 2 text unchanged.
        Built b;
        build(51, ucp_op_submit_short_message, pdu(newentry(), "12", 16), &b);
        EXPECT_EQ(b.op.field_mt, 2);
        EXPECT_EQ(text(b.op.field_msg), "12");
    }
    {
        Built b;
        build(51, ucp_op_submit_short_message, pdu(newentry(), "hi"), &b);
        EXPECT_EQ(b.op.field_mt, 3);
        // Text is sent as the hex of its characters: h is 68 and i is 69.
        EXPECT_EQ(text(b.op.field_msg), "6869");
    }
    {
        Built b;
        build(30, ucp_op_sms_msg_transfer, pdu(newentry(), "hi"), &b);
        EXPECT_EQ(b.op.field_mt, -1) << "30 carries no MT";
    }
}

TEST_F(UcpSend, EmptyMessageOnRejectEmptyIsRefused) {
    open();
    Built b;
    // Without the flag an empty message is built normally, so the refusal below comes from the
    // flag alone.
    build(51, ucp_op_submit_short_message, pdu(newentry(), ""), &b);
    EXPECT_EQ(b.rc, 0);
    connector_setflags(c, CONNECTOR_FLAGS1, CONNECTOR_FLAG_REJECT_EMPTY);
    refresh();
    Built r;
    build(51, ucp_op_submit_short_message, pdu(newentry(), ""), &r);
    EXPECT_EQ(r.rc, 11);
    EXPECT_TRUE(log.contains("ucp_op_submit_short_message: (c,0) rejecting empty message"));
}

TEST_F(UcpSend, SourceTonGivesOtoa) {
    open();
    QE *alpha = newentry();
    qe_option_replaceint(alpha, QRP_KEY_SOURCEADDRTON, 5);
    qepdu_t *p = pdu(alpha, "hi");
    // Drops the "123" that pdu() put in, so the address is just "abc".
    vbuf_init(&p->sourceaddr);
    vbuf_append(&p->sourceaddr, "abc");
    Built b;
    build(51, ucp_op_submit_short_message, p, &b);
    EXPECT_EQ(text(b.op.field_otoa), "5039");
    EXPECT_EQ(text(b.op.field_oadc), "0661F118");
    vbuf_t back;
    vbuf_init0(&back);
    // Sends the packed address back through the receiving side's decoder, so both directions have
    // to agree on the length prefix and the packing.
    ASSERT_EQ(ucp_decode_alphanumeric(b.op.field_oadc.ptr, int(b.op.field_oadc.len), &back), 0);
    EXPECT_EQ(text(back), "abc");
    vbuf_freeptr(&back);

    QE *intl = newentry();
    qe_option_replaceint(intl, QRP_KEY_SOURCEADDRTON, 1);
    Built i;
    build(51, ucp_op_submit_short_message, pdu(intl, "hi"), &i);
    EXPECT_EQ(text(i.op.field_otoa), "1139");
    EXPECT_EQ(text(i.op.field_oadc), "123");
}

TEST_F(UcpSend, NotificationAddressAndPid) {
    open();
    struct Case {
        const char *dlraddress;
        const char *nadc;
    } cases[] = {
        {"http://10.1.2.3:8080/", "0100010020038080"},
        {"http://10.1.2.3:80/", "0100010020030080"},
        {"http://10.1.2.3:800/", "0100010020030800"},
        {"http://10.1.2.3:65535/", ""},  // does not fit four digits
        {"http://example.org:80/", ""},
        {"not a url at all", ""},
    };
    for (const auto &k : cases) {
        QE *qe = newentry();
        qe_option_replace(qe, QRP_KEY_DLRADDRESS, k.dlraddress);
        Built b;
        build(51, ucp_op_submit_short_message, pdu(qe, "hi", 1, 1), &b);
        EXPECT_EQ(text(b.op.field_nadc), k.nadc) << k.dlraddress;
    }
    EXPECT_TRUE(log.contains("port 65535 of `http://10.1.2.3:65535/' does not fit NADC"));

    QE *qe = newentry();
    // A PID from the entry is padded to four digits, 39 to 0039.
    qe_option_replace(qe, QRP_KEY_DLRPID, "39");
    Built b;
    build(51, ucp_op_submit_short_message, pdu(qe, "hi"), &b);
    EXPECT_EQ(text(b.op.field_npid), "0039");
    // With no PID in the entry, the connector's option is used, and it goes out exactly as
    // configured.
    connector_option_add(c, QRP_KEY_DLRPID, "39");
    Built k;
    build(51, ucp_op_submit_short_message, pdu(newentry(), "hi"), &k);
    EXPECT_EQ(text(k.op.field_npid), "39");
}

TEST_F(UcpSend, ReportRequestLastResortDeferralAndValidity) {
    open();
    // Report bits are turned into NRQ and NT: 1 gives NT 3, 8 gives 2 and 16 gives 1. When 1 and
    // 16 are both set, 16 decides. Bit 2 alone still asks for a report, but NT stays unset, which
    // the record shows as -1.
    struct Case {
        int dlr, nrq, nt;
    } cases[] = {{0, 0, -1}, {1, 1, 3}, {8, 1, 2}, {16, 1, 1}, {1 | 16, 1, 1}, {2, 1, -1}};
    for (const auto &k : cases) {
        Built b;
        build(51, ucp_op_submit_short_message, pdu(newentry(), "hi", 1, k.dlr), &b);
        EXPECT_EQ(b.op.field_nrq, k.nrq) << k.dlr;
        EXPECT_EQ(b.op.field_nt, k.nt) << k.dlr;
        EXPECT_EQ(b.op.field_lrq, 1) << "no UCP_LRQ option still asks for the last resort";
        EXPECT_EQ(b.op.field_lrad.len, 0u);
    }
    QE *nolrq = newentry();
    // An explicit 0 leaves LRQ out of the frame, whereas a missing option counts as 1.
    qe_option_replaceint(nolrq, QRP_KEY_UCP_LRQ, 0);
    Built n;
    build(51, ucp_op_submit_short_message, pdu(nolrq, "hi"), &n);
    EXPECT_EQ(n.op.field_lrq, -1);

    QE *later = newentry();
    time_t when = time(nullptr) + 3600;
    qe_option_replaceint64(later, QRP_KEY_DELTIME, when);
    // Validity is rounded up to whole minutes, so 61 seconds become 120.
    qe_option_replaceint(later, QRP_KEY_VP, 61);
    // The builder reads the clock itself. Taking the time on both sides of the call allows for a
    // clock that moves on in between.
    time_t before = time(nullptr);
    Built d;
    build(51, ucp_op_submit_short_message, pdu(later, "hi"), &d);
    time_t after = time(nullptr);
    EXPECT_EQ(d.op.field_dd, 1);
    EXPECT_EQ(text(d.op.field_ddt), ucptime(when));
    std::string vp = text(d.op.field_vp);
    EXPECT_TRUE(vp == ucptime(before + 120) || vp == ucptime(after + 120)) << vp;

    // With this flag the same entry goes out without deferral: DD is 0 and DDT stays empty
    // although DELTIME is set.
    connector_setflags(c, CONNECTOR_FLAGS1, CONNECTOR_FLAG_USEDELTIME);
    refresh();
    Built u;
    build(51, ucp_op_submit_short_message, pdu(later, "hi"), &u);
    EXPECT_EQ(u.op.field_dd, 0);
    EXPECT_EQ(u.op.field_ddt.len, 0u);
}

TEST_F(UcpSend, ExtraServices) {
    open();
    QE *qe = newentry();
    // 26 letters are more than the element takes: it is cut to 20, A to T, and its length octet is
    // 0x14.
    qe_option_replace(qe, QRP_KEY_BILLINGID, "ABCDEFGHIJKLMNOPQRSTUVWXYZ");
    qe_option_replaceint(qe, QRP_KEY_MESSAGEMODE, 2);
    qe_option_add2(qe, QRP_KEY_XSER_EXTRA, "\x10\x02\xAA\xBB", 4);
    Built b;
    build(51, ucp_op_submit_short_message, pdu(qe, "hi"), &b);
    std::string x = text(b.op.field_xser);
    EXPECT_EQ(x.substr(0, 4), "0201") << x;
    EXPECT_NE(x.find("0C14" + kuvtest::ucp_peer_hex("ABCDEFGHIJKLMNOPQRST")), std::string::npos)
        << x;
    EXPECT_NE(x.find("0D0101"), std::string::npos) << x;
    EXPECT_EQ(x.substr(x.size() - 8), "1002AABB") << "kept elements go out unchanged";

    connector_setflags(c, CONNECTOR_FLAGS1, CONNECTOR_FLAG_MTBILLING);
    refresh();
    // With this flag the last four of the 20 places hold the part count and the part number. Three
    // parts and the seqno 1 from pdu() give 0301, so only the 16 letters A to P remain.
    qe_option_replaceint(qe, QRP_KEY_PDUSEQMAX, 3);
    Built m;
    build(51, ucp_op_submit_short_message, pdu(qe, "hi"), &m);
    EXPECT_NE(text(m.op.field_xser).find("0C14" + kuvtest::ucp_peer_hex("ABCDEFGHIJKLMNOP0301")),
              std::string::npos)
        << text(m.op.field_xser);

    // A received element comes back out of the receiving side's parse the same.
    QE *in = newentry();
    // The 8 counts hex digits, not octets. Parsing into an entry and building from it must give
    // back the same element, so the two sides cannot drift apart unnoticed.
    ASSERT_EQ(ucp_xser_parse(cc, in, "1002AABB", 8, nullptr), 0);
    Built r;
    build(51, ucp_op_submit_short_message, pdu(in, "hi"), &r);
    std::string rx = text(r.op.field_xser);
    EXPECT_EQ(rx.substr(rx.size() - 8), "1002AABB");
}

TEST_F(UcpSend, OperationByMessageTypeAndSmscop) {
    // Without options the connector type decides: 51 on outgoing, 52 on incoming. SMSCOP 2, 3, 4
    // and 5 choose 52, 1, 3 and 30, and message types 14, 15 and 16 choose 56, 57 and 58. A
    // report, type 5, stays a 53 even with SMSCOP 3.
    struct Case {
        const char *name;
        int type;
        int msgtype, smscop;
        int op;
    } cases[] = {
        {"outgoing", CONNECTOR_TYPE_OUTGOING, -1, -1, 51},
        {"incoming", CONNECTOR_TYPE_INCOMING, -1, -1, 52},
        {"SEND2", CONNECTOR_TYPE_OUTGOING, -1, 2, 52},
        {"SEND3", CONNECTOR_TYPE_OUTGOING, -1, 3, 1},
        {"SEND4", CONNECTOR_TYPE_OUTGOING, -1, 4, 3},
        {"SEND5", CONNECTOR_TYPE_OUTGOING, -1, 5, 30},
        {"DELETE", CONNECTOR_TYPE_OUTGOING, 14, -1, 56},
        {"QUERY_RESP", CONNECTOR_TYPE_INCOMING, 15, -1, 57},
        {"DELETE_RESP", CONNECTOR_TYPE_INCOMING, 16, -1, 58},
        {"report keeps its SMSCOP 1", CONNECTOR_TYPE_INCOMING, 5, 3, 53},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        open(k.type, k.name);
        QE *qe = newentry();
        if (k.msgtype >= 0) qe_option_replaceint(qe, QRP_KEY_MSGTYPE, k.msgtype);
        if (k.smscop >= 0) qe_option_replaceint(qe, QRP_KEY_SMSCOP, k.smscop);
        qepdu_t *p = pdu(qe, "hi");
        // After a successful send the PDU stays with the outstanding request, so the test must not
        // free it directly. The entry is released below, found by the transaction number read from
        // the frame.
        int rc = ucp_send(ct, p);
        ASSERT_EQ(rc, 0);
        UcpFrame f;
        ASSERT_TRUE(peer.read(&f, 3000));
        EXPECT_EQ(f.op, k.op);
        EXPECT_EQ(f.o_r, 'O');
        EXPECT_TRUE(f.sum_ok);
        // No answer comes here: the outstanding request goes with its PDU.
        opsent_free(connector_queue_extractopsent(cc, f.trn, 0));
    }
}

// A forwarded inquiry or modify is refused rather than sent as a new message.
TEST_F(UcpSend, ForwardedQueryAndModifyAreNotSentAsMessages) {
    for (int msgtype : {13, 17}) {
        SCOPED_TRACE(msgtype);
        open(CONNECTOR_TYPE_OUTGOING, "smsc");
        QE *qe = newentry();
        qe_option_replaceint(qe, QRP_KEY_MSGTYPE, msgtype);
        qepdu_t *p = pdu(qe, "");
        EXPECT_EQ(ucp_send(ct, p), 11);
        // A refused PDU stays with the caller, unlike one that was sent, so it is freed here.
        qepdu_free(p);
        UcpFrame f;
        // The return code alone would not show a frame that went out anyway, so the peer also
        // listens for 300 ms and must receive nothing.
        EXPECT_FALSE(peer.read(&f, 300));
    }
}

}  // namespace
