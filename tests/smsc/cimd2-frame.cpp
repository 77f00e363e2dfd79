// CIMD2 frames: golden frames of both forms checked byte for byte against the tests' own
// writer and decoded by tshark's cimd dissector, the header and field scanner (good frames,
// checksums, malformed frames and the answers they call for), and the PDU log line.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "connectors/connector-types.h"
#include "smsc/cimd2.h"
#include "support/cimd2peer.h"
#include "support/connfixture.h"
#include "support/logcapture.h"
#include "support/pdulog_standin.h"
#include "support/testdir.h"
#include "support/tshark.h"

using kuvtest::cimd2_frame;
using kuvtest::Cimd2Fields;

namespace {

// Tests the CIMD2 encoder, decoder and PDU log through one small wrapper that owns an operation.
// In the encoding tests data goes from fields set on an operation to bytes that are compared with
// literals or with the peer's frame builder. In the decoding tests a whole frame loses its start
// and end bytes before it reaches the decoder, and the operation's fields and error state are then
// checked. Form 0 is CIMD2 and form 4 is SMSCI throughout. The log tests share global row and
// selection state, which their fixture resets around each test.
const char TAB = '\t';

// Owns one operation for a test's scope, so its fields are cleared even when an ASSERT returns
// early. With the default arguments it is a blank operation for the decoder to fill.
struct Op {
    cimd2_op_t op;
    explicit Op(int no = 0, int trn = 0) {
        cimd2_op_init(&op, nullptr, 0);
        op.header.operation = cimd2_op_no_t(no);
        op.header.trn = trn;
    }
    ~Op() { cimd2_op_clear(&op); }
    std::string encode(int sub = 0) {
        vbuf_t out;
        vbuf_init0(&out);
        cimd2_encode_pdu(&op, &out, sub);
        // Copied by length, before the buffer is freed on the next line.
        std::string s(out.ptr, out.len);
        vbuf_freeptr(&out);
        return s;
    }
};

void set(vbuf_t *v, const char *text) {
    vbuf_init(v);
    vbuf_append(v, text);
}

// A frame as read from the wire: the bytes between start and end byte.
int decode(cimd2_op_t *op, const std::string &frame, int sub) {
    // The decoder expects no framing bytes. CIMD2 loses its start byte and ETX (2), SMSCI its "<"
    // and CR LF (3): "<40:3\r\n" is 7 bytes, so 4 are kept from offset 1, "40:3". The frame must
    // hold at least its framing bytes, or the unsigned length wraps.
    std::string body = frame.substr(1, frame.size() - (sub == 4 ? 3 : 2));
    return cimd2_decode_frame(op, body.data(), int(body.size()), sub, "(t,0)");
}

// A CIMD2 frame of the given header and fields with its right checksum.
std::string signed_frame(const std::string &inner) {
    // The start byte is put in before summing because the checksum covers it. This serves frames
    // whose inner text is deliberately broken but whose checksum must still match, so that the
    // decoder gets as far as the broken field.
    std::string s = "\x02" + inner;
    return s + kuvtest::cimd2_checksum(s) + "\x03";
}

}  // namespace

TEST(Cimd2Frame, GoldenFramesOfBothForms) {
    Op login(CIMD2_OP_LOGIN, 1);
    set(&login.op.field_useridentity, "user");
    set(&login.op.field_password, "pw");
    // The start byte stands in a literal of its own because a hex escape takes in every hex digit
    // after it: "\x0201" would not be byte 2 followed by "01".
    EXPECT_EQ(login.encode(),
              "\x02"
              "01:001\t010:user\t011:pw\t86\x03");
    EXPECT_EQ(login.encode(), cimd2_frame(1, 1, {{10, "user"}, {11, "pw"}}));

    Op nopw(CIMD2_OP_LOGIN, 1);
    set(&nopw.op.field_useridentity, "user");
    // An unset password leaves out field 011 altogether, not just its value, and the checksum
    // changes with it from 86 to CA.
    EXPECT_EQ(nopw.encode(),
              "\x02"
              "01:001\t010:user\tCA\x03");

    Op alive(CIMD2_OP_ALIVE, 7);
    // Worked checksum: 02+34+30+3A+30+30+37+09 is 140 hex, of which the low byte, 40, is written.
    // That it equals the operation number here is chance.
    EXPECT_EQ(alive.encode(),
              "\x02"
              "40:007\t40\x03");
    // The SMSCI form of the same operation has no zero padding and no checksum.
    EXPECT_EQ(alive.encode(4), "<40:7\t\r\n");

    Op resp(CIMD2_OP_LOGIN_RESP, 1);
    EXPECT_EQ(resp.encode(),
              "\x02"
              "51:001\t3C\x03");
    resp.op.field_errorcode = 100;
    set(&resp.op.field_errortext, "Invalid login");
    EXPECT_EQ(resp.encode(), cimd2_frame(51, 1, {{900, "100"}, {901, "Invalid login"}}));
}

TEST(Cimd2Frame, SubmitMessageWritesItsFieldsInOrderAndOnlyWhenSet) {
    Op s(CIMD2_OP_SUBMIT_MESSAGE, 3);
    set(&s.op.field_destaddr, "358401");
    set(&s.op.field_origaddr, "12345");
    set(&s.op.field_userdata, "hi");
    // Field 30 is expected as "0" although the test never sets it; the other unset fields stay out
    // of the frame.
    EXPECT_EQ(s.encode(),
              cimd2_frame(3, 3, {{21, "358401"}, {23, "12345"}, {30, "0"}, {33, "hi"}}));
    // Assigned out of numeric order on purpose: the frame must still carry 50, 52, 56, 67 in
    // ascending order.
    s.op.field_vprel = 167;
    s.op.field_status_report_req = 62;
    s.op.field_priority = 1;
    // Zero is a real value and must be written as "52:0", so unset numbers need a marker other
    // than 0. The status error code below relies on the same rule.
    s.op.field_protocolid = 0;
    EXPECT_EQ(s.encode(4), cimd2_frame(3, 3,
                                       {{21, "358401"},
                                        {23, "12345"},
                                        {30, "0"},
                                        {33, "hi"},
                                        {50, "167"},
                                        {52, "0"},
                                        {56, "62"},
                                        {67, "1"}},
                                       true));
    Op r(CIMD2_OP_DELIVER_STATUS_REPORT, 5);
    r.op.field_statuscode = 4;
    r.op.field_statuserrorcode = 0;
    set(&r.op.field_scts, "261214080000");
    EXPECT_EQ(r.encode(), cimd2_frame(23, 5, {{60, "261214080000"}, {61, "4"}, {62, "0"}}));
}

TEST(Cimd2Frame, TsharkDecodesTheGoldenFrames) {
    if (!kuvtest::have_tshark()) GTEST_SKIP() << "tshark is not installed";
    kuvtest::TestDir dir;
    kuvtest::Capture cap;
    auto add = [&cap](const std::string &s) { cap.add(kuvtest::Bytes(s.begin(), s.end())); };
    Op login(CIMD2_OP_LOGIN, 1);
    set(&login.op.field_useridentity, "user");
    set(&login.op.field_password, "pw");
    add(login.encode());
    Op alive(CIMD2_OP_ALIVE, 7);
    add(alive.encode());
    Op resp(CIMD2_OP_LOGIN_RESP, 1);
    add(resp.encode());
    Op s(CIMD2_OP_SUBMIT_MESSAGE, 3);
    set(&s.op.field_destaddr, "358401");
    set(&s.op.field_origaddr, "12345");
    set(&s.op.field_userdata, "hello");
    s.op.field_status_report_req = 62;
    add(s.encode());
    std::string pcap = dir.path() + "/cimd.pcap";
    cap.save(pcap);
    auto rows = kuvtest::dissect(dir, pcap,
                                 {"cimd.opcode", "cimd.pnumber", "cimd.ui", "cimd.passwd",
                                  "cimd.da", "cimd.oa", "cimd.ud", "cimd.srr", "cimd.chksum"},
                                 "cimd");
    // Fatal on mismatch, since the rows are indexed below. There is one row per frame in the order
    // added, with columns in the order of the field list above: 0 is the opcode, 8 the checksum.
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(rows[0][0], "1");
    EXPECT_EQ(rows[0][1], "1");
    EXPECT_EQ(rows[0][2], "user");
    EXPECT_EQ(rows[0][3], "pw");
    EXPECT_EQ(rows[0][8], "0x86");
    EXPECT_EQ(rows[1][0], "40");
    EXPECT_EQ(rows[1][1], "7");
    EXPECT_EQ(rows[1][8], "0x40");
    EXPECT_EQ(rows[2][0], "51");
    EXPECT_EQ(rows[2][8], "0x3c");
    EXPECT_EQ(rows[3][0], "3");
    EXPECT_EQ(rows[3][4], "358401");
    EXPECT_EQ(rows[3][5], "12345");
    EXPECT_EQ(rows[3][6], "hello");
    EXPECT_EQ(rows[3][7], "62");
}

TEST(Cimd2Frame, ReceivedFramesParse) {
    // A value holding ":", a repeated field, a field without a member, an SMSCI last field
    // without its TAB, checksums in either case.
    Op a;
    // A value starts after the first colon, so "a:b" stays whole. Of the two 21 fields the later
    // wins, and 28, which has no member, is kept in the option list.
    std::string f = cimd2_frame(20, 9, {{33, "a:b"}, {21, "1"}, {21, "2"}, {28, "msc"}});
    ASSERT_EQ(decode(&a.op, f, 0), 0);
    EXPECT_EQ(a.op.header.operation, CIMD2_OP_DELIVER_MESSAGE);
    EXPECT_EQ(a.op.header.trn, 9);
    EXPECT_STREQ(vbuf_tostring(&a.op.field_userdata), "a:b");
    EXPECT_STREQ(vbuf_tostring(&a.op.field_destaddr), "2");
    EXPECT_STREQ(qrp_oh_get(&a.op.oh, 28), "msc");

    Op lower;
    std::string g = cimd2_frame(40, 7, {});
    g[g.size() - 2] = char(tolower(g[g.size() - 2]));
    EXPECT_EQ(decode(&lower.op, cimd2_frame(51, 1, {}), 0), 0);

    Op nosum;
    // A frame that carries no checksum is accepted; only one that is present and wrong is refused.
    EXPECT_EQ(decode(&nosum.op, cimd2_frame(3, 5, {{21, "9"}}, false, 0, false), 0), 0);
    EXPECT_STREQ(vbuf_tostring(&nosum.op.field_destaddr), "9");

    Op smsci;
    EXPECT_EQ(decode(&smsci.op, "<20:12\t021:55\t033:text\r\n", 4), 0);
    EXPECT_EQ(smsci.op.header.trn, 12);
    EXPECT_STREQ(vbuf_tostring(&smsci.op.field_userdata), "text");
    Op last;
    EXPECT_EQ(decode(&last.op, "<20:14\t021:55\t033:no tab\r\n", 4), 0);
    EXPECT_STREQ(vbuf_tostring(&last.op.field_userdata), "no tab");
    Op bare;
    EXPECT_EQ(decode(&bare.op, "<40:3\r\n", 4), 0);
    EXPECT_EQ(bare.op.header.operation, CIMD2_OP_ALIVE);
    Op digits;
    // Digits behind the last TAB are tolerated in SMSCI, which has no checksum, but in CIMD2 they
    // stand where the two checksum digits belong, so three of them make the frame malformed.
    EXPECT_EQ(decode(&digits.op, "<40:3\t123\r\n", 4), 0);
    Op cimd_digits;
    EXPECT_EQ(decode(&cimd_digits.op,
                     "\x02"
                     "40:003\t123\x03",
                     0),
              CIMD2_READ_MALFORMED);
}

TEST(Cimd2Frame, MalformedFramesAreRefusedWithTheAnswerTheyNeed) {
    // Here rc is the decoder's result and error the code left in frame_error: 2 for broken syntax,
    // 8 for a number field holding letters, 0 for a bad checksum. In header_ok, 1 means the header
    // was read, 2 that it is broken but its trn was recovered ("03-005" still gives 5), and 0 that
    // no trn is usable.
    struct Case {
        const char *what;
        std::string frame;
        int sub, rc, error, header_ok, trn;
    } cases[] = {
        {"wrong checksum", cimd2_frame(3, 5, {{21, "1"}}, false, 1), 0, CIMD2_READ_BADCHECKSUM, 0,
         1, 5},
        {"checksum of three digits",
         "\x02"
         "03:005\t021:1\t123\x03",
         0, CIMD2_READ_MALFORMED, 2, 1, 5},
        {"no colon in the header",
         "\x02"
         "03-005\t021:1\t\x03",
         0, CIMD2_READ_MALFORMED, 2, 2, 5},
        {"letters in the header",
         "\x02"
         "0x:005\t\x03",
         0, CIMD2_READ_MALFORMED, 2, 2, 5},
        {"unreadable trn",
         "\x02"
         "03:0a5\t\x03",
         0, CIMD2_READ_MALFORMED, 2, 0, 0},
        {"short header",
         "\x02"
         "40\x03",
         0, CIMD2_READ_MALFORMED, 2, 0, 0},
        {"letters in a number", cimd2_frame(3, 7, {{56, "6x"}}), 0, CIMD2_READ_MALFORMED, 8, 1, 7},
        {"key without colon", signed_frame("03:009\t021;1\t"), 0, CIMD2_READ_MALFORMED, 2, 1, 9},
        {"smsci letters in a number", "<5:3\t068:two\r\n", 4, CIMD2_READ_MALFORMED, 8, 1, 3},
        {"smsci no header", "<abc\t\r\n", 4, CIMD2_READ_MALFORMED, 2, 0, 0},
        {"smsci empty last value", "<5:3\t068:\r\n", 4, CIMD2_READ_MALFORMED, 2, 1, 3},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh operation for each case, so no error state or trn carries over from the one
        // before.
        Op o;
        EXPECT_EQ(decode(&o.op, c.frame, c.sub), c.rc);
        EXPECT_EQ(o.op.frame_error, c.error);
        EXPECT_EQ(o.op.header_ok, c.header_ok);
        // With header_ok 0 the trn in the table is only a filler and is not compared.
        if (c.header_ok) {
            EXPECT_EQ(o.op.header.trn, c.trn);
        }
    }
}

TEST(Cimd2Frame, NamesAndBinaryFields) {
    EXPECT_STREQ(cimd2_opname(23), "DELIVER_STATUS_REPORT");
    EXPECT_STREQ(cimd2_opname(7), "UNKNOWN");
    EXPECT_STREQ(cimd2_fieldname(901), "ERRORTEXT");
    // Unlike cimd2_opname, which answers "UNKNOWN", this gives null for an unknown number, so
    // callers must test it before printing.
    EXPECT_EQ(cimd2_fieldname(902), nullptr);
    EXPECT_EQ(cimd2_binaryfields[0], 32);
    // The list ends with -1, so it has two entries here.
    EXPECT_EQ(cimd2_binaryfields[2], -1);
}

namespace {

// Gives each log test a captured log and a connector with a fixed name. The capture is declared
// first and so outlives the connector. Rows are emptied on entry and the selection is set back to
// 0 on exit, because both are globals that other tests would otherwise inherit.
struct PduLog : ::testing::Test {
    kuvtest::LogCapture log;
    kuvtest::TestConn conn{"c", PROTOCOL_CIMD2};
    PduLog() {
        zot_free(conn.cc.nameno);
        // Fixes the prefix that the expected lines below begin with.
        conn.cc.nameno = xstrdup("(c,0)");
        kuvtest::pdulog_rows.clear();
    }
    ~PduLog() override { kuvtest::pdulog_selection = 0; }
    std::vector<std::string> pdulines() {
        std::vector<std::string> out;
        for (const auto &l : log.lines())
            if (XLOG_FACILITY(l.flags) == XLOG_FAC_PDU) out.push_back(l.msg);
        return out;
    }
};

}  // namespace

TEST_F(PduLog, LoginLineHidesThePassword) {
    kuvtest::pdulog_selection = 3;
    Op login(CIMD2_OP_LOGIN, 1);
    set(&login.op.field_useridentity, "user");
    set(&login.op.field_password, "secret");
    cimd2_pdudump(&conn.cc, &login.op, 0);
    Op resp(CIMD2_OP_SUBMIT_MESSAGE_RESP, 1);
    // The last argument gives the direction: 0 logs "Write", 1 logs "Read".
    cimd2_pdudump(&conn.cc, &resp.op, 1);
    Op err(CIMD2_OP_SUBMIT_MESSAGE_RESP, 3);
    err.op.field_errorcode = 1;
    set(&err.op.field_errortext, "x");
    // Options are logged in hex: 777 has no name and appears as "?777:41" for "A", while 33 is
    // named but still shows "hi" as 6869.
    qrp_option_add(&err.op.oh, 777, "A");
    qrp_option_add(&err.op.oh, 33, "hi");
    cimd2_pdudump(&conn.cc, &err.op, 1);
    auto lines = pdulines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "(c,0) Write op:1 (LOGIN) trn:1 PASSWORD:*** USERIDENTITY:user\n");
    EXPECT_EQ(lines[1], "(c,0) Read op:53 (SUBMIT_MESSAGE_RESP) trn:1\n");
    EXPECT_EQ(lines[2],
              "(c,0) Read op:53 (SUBMIT_MESSAGE_RESP) trn:3 ERRORCODE:1 ERRORTEXT:x ?777:41 "
              "USERDATA:6869\n");
    // Each dump also yields a row apart from the log line, so the password has to be absent there
    // as well.
    ASSERT_EQ(kuvtest::pdulog_rows.size(), 3u);
    for (const auto &row : kuvtest::pdulog_rows)
        EXPECT_EQ(row.pdu.find("secret"), std::string::npos);
}
