// The SMPP PDU log line: its exact text for the log analyser, the fields it shows and hides,
// bind passwords masked, and the SQL row beside the text line.
#include <gtest/gtest.h>

#include <string>

#include "smsc/smpp.h"
#include "support/connfixture.h"
#include "support/logcapture.h"
#include "support/pdulog_standin.h"
#include "support/smpp-golden.h"

using kuvtest::hx;

namespace {

// Owns one decoded operation for the length of a test: the constructor initialises op with no
// buffer of its own to work in, and the destructor clears what the decoding put there. Keep it
// uncopied, since a copy would hold the same pointers and clear them a second time.
struct Decoded {
    smpp_op_t op;
    explicit Decoded(const std::string &hex, int version = 34) {
        smpp_op_init(&op, nullptr, 0);
        kuvtest::Bytes b = hx(hex);
        size_t used = 0;
        uint32_t skip = 0;
        // An EXPECT, because gtest's ASSERT macros cannot be used in a constructor. A failed
        // decode is therefore reported while the test runs on with whatever op holds.
        EXPECT_EQ(smpp_frame_decode(b.data(), b.size(), &op, version, &used, &skip), SMPP_FRAME_OK);
    }
    ~Decoded() { smpp_op_clear(&op); }
};

// Renders the fields of op as the PDU record shows them. A non-zero hide leaves the message text
// out. The string is built from pointer and length before the buffer is freed.
std::string fields(const smpp_op_t &op, int hide = 0) {
    vbuf_t f;
    vbuf_init0(&f);
    smpp_pdudump_text(&op.header, &op, hide, nullptr, nullptr, &f);
    std::string s(f.ptr, f.len);
    vbuf_freeptr(&f);
    return s;
}

struct PduLog : ::testing::Test {
    kuvtest::LogCapture log;
    kuvtest::TestConn conn{"in"};
    PduLog() {
        // The prefix is fixed so that tests can spell out whole lines. The old string is freed
        // first and the new one is allocated too, so it can be freed the same way.
        zot_free(conn.cc.nameno);
        conn.cc.nameno = xstrdup("(in,0)");
        // The rows are global and outlive a test, so each test starts by emptying them.
        kuvtest::pdulog_rows.clear();
    }
    // The selection is global as well. Putting it back to 0 is what lets a test that sets none
    // find PDU logging switched off.
    ~PduLog() override { kuvtest::pdulog_selection = 0; }
    std::vector<std::string> pdulines() {
        std::vector<std::string> out;
        for (const auto &l : log.lines())
            if (XLOG_FACILITY(l.flags) == XLOG_FAC_PDU) out.push_back(l.msg);
        return out;
    }
};

}  // namespace

TEST_F(PduLog, EnquireLinkReadLineIsExact) {
    // Selection 1 gives the text line alone, hence the empty row list at the end; 3, used for the
    // bind below, gives the line and the row.
    kuvtest::pdulog_selection = 1;
    Decoded enq("00000010 00000015 00000000 00000005");
    smpp_pdudump(&conn.cc, &enq.op.header, &enq.op, 1);
    auto lines = pdulines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "(in,0) Read op:0x00000015 (ENQUIRE_LINK) status:0 trn:5 datalen:0\n");
    // Reads the first captured line of any facility, so the PDU line must also be the first thing
    // logged.
    EXPECT_EQ(log.lines()[0].name, "in");
    EXPECT_EQ(XLOG_LEVEL(log.lines()[0].flags), XLOG_INFO);
    EXPECT_TRUE(kuvtest::pdulog_rows.empty());
}

TEST_F(PduLog, BindPasswordIsMaskedInTheTextAndTheTable) {
    kuvtest::pdulog_selection = 3;
    // The length 0x1D is 29: 16 bytes of header and 13 of body, namely "user" and its NUL (5),
    // "pw" and its NUL (3), an empty system type (1), the version byte 0x34 (1), and three zero
    // bytes. Hence datalen:13, and INTERFACEVERSION:52 for 0x34.
    Decoded bind("0000001D 00000009 00000000 00000001 75736572 00 7077 00 00 34 00 00 00");
    smpp_pdudump2(&conn.cc, &bind.op.header, &bind.op, 1, 0);
    auto lines = pdulines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0],
              "(in,0) Read op:0x00000009 (BIND_TRANSCEIVER) status:0 trn:1 datalen:13 "
              "ADDRTON:0 ADDRNPI:0 INTERFACEVERSION:52 PASSWORD:*** SYSTEMID:user\n");
    EXPECT_EQ(lines[0].find("pw"), std::string::npos);
    ASSERT_EQ(kuvtest::pdulog_rows.size(), 1u);
    const auto &row = kuvtest::pdulog_rows[0];
    EXPECT_EQ(row.incoming, 1);
    EXPECT_EQ(row.trn, 1);
    EXPECT_EQ(row.status, 0);
    EXPECT_EQ(row.operation, "0x00000009 (BIND_TRANSCEIVER)");
    // The row's text starts at datalen, as direction, operation, status and trn have columns of
    // their own.
    EXPECT_EQ(row.pdu,
              "datalen:13 ADDRTON:0 ADDRNPI:0 INTERFACEVERSION:52 PASSWORD:*** "
              "SYSTEMID:user");
}

// Sets no selection and so relies on the 0 the fixture's destructor leaves behind.
TEST_F(PduLog, NothingIsWrittenWhenTheInstanceDoesNotLogPdus) {
    Decoded enq("00000010 00000015 00000000 00000005");
    smpp_pdudump2(&conn.cc, &enq.op.header, &enq.op, 0, 0);
    EXPECT_TRUE(pdulines().empty());
    EXPECT_TRUE(kuvtest::pdulog_rows.empty());
}

TEST(SmppPduText, FieldsAppearInTheirOrderWithTextsInHexWhereBinary) {
    // submit_sm with a UDH text, user_message_reference, an unnamed TLV and its_session_info.
    smpp_op_t op;
    smpp_op_init(&op, nullptr, 0);
    op.header = {0, SMPP_SUBMIT_SM, 0, 7};
    vbuf_append(&op.sourceaddr, "4911");
    vbuf_append(&op.destaddr, "4922");
    op.sourceaddrton = op.destaddrton = 1;
    op.registered_delivery = 1;
    op.esm_class = 0x40;
    op.data_coding = 0;
    op.user_message_reference = 4464;
    // The length is given because the bytes are binary; they come out as hex digits, 0102.
    vbuf_append2(&op.its_session_info, "\x01\x02", 2);
    vbuf_append(&op.shortmessage, "hi");
    // 0x1405 is 5125 in decimal; a tag without a name is shown as a question mark and that number.
    qrp_option_add2(&op.oh, 0x1405, "\x01\xff", 2);
    qrp_option_addint(&op.oh, SMPP_TAG_USSD_SERVICE_OP, 18);
    vbuf_t wire;
    vbuf_init0(&wire);
    // Encoding has to come before op.data.len is read for the header below. The wire bytes
    // themselves are thrown away.
    ASSERT_EQ(smpp_op_encode(&op, &wire, 34), 0);
    vbuf_freeptr(&wire);
    smpp_op_t in;
    smpp_op_init(&in, nullptr, 0);
    op.header.datalen = int(op.data.len);
    std::string f = fields(op);
    // Numbers come first, then the texts, then the options in the order they were added, and the
    // message last. ESMCLASS:64 is 0x40, and 6869 is "hi".
    EXPECT_EQ(f, "datalen:" + std::to_string(op.data.len) +
                     " DATACODING:0 DESTADDRTON:1 ESMCLASS:64 REGISTEREDDELIVERY:1"
                     " SOURCEADDRTON:1 USERMESSAGEREFERENCE:4464 DESTADDR:4922 ITSSESSIONINFO:0102"
                     " SOURCEADDR:4911 ?5125:01FF USSDSERVICEOP:18 SHORTMESSAGE:6869");
    // The message text stays out when the PDU record hides it.
    EXPECT_EQ(fields(op, 1).find("SHORTMESSAGE"), std::string::npos);
    smpp_op_clear(&in);
    smpp_op_clear(&op);
}

TEST(SmppPduText, ReceiptFieldsLoseTrailingNulsAndPayloadIsHex) {
    // Golden PDUs are picked by position, so inserting one earlier in that list shifts 12 here and
    // 14 below.
    Decoded dlr(kuvtest::smpp_golden_pdus()[12].hex);  // deliver_sm_receipt
    EXPECT_EQ(fields(dlr.op),
              "datalen:31 DATACODING:0 DESTADDRNPI:1 DESTADDRTON:1 ESMCLASS:4 MESSAGESTATE2:2"
              " REGISTEREDDELIVERY:0 SOURCEADDRNPI:1 SOURCEADDRTON:1 DESTADDR:2"
              " RECEIPTEDMESSAGEID:12 SOURCEADDR:1");
    Decoded data(kuvtest::smpp_golden_pdus()[14].hex);  // data_sm
    EXPECT_NE(fields(data.op).find(" MESSAGEPAYLOAD:6869"), std::string::npos);
}
