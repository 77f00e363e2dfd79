// The UCP frame codec over byte buffers: golden frames written and read back and decoded by
// tshark's ucp dissector, the header checks, the checksum, field lists of requests and
// responses, and the PDU log texts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/vbuf.h"
#include "smsc/ucp.h"
#include "support/testdir.h"
#include "support/tshark.h"
#include "support/ucppeer.h"

namespace {

// Adds only STX and ETX. The length and checksum inside inner are the literal ones, so the golden
// frames do not depend on the code under test.
std::string frame(const std::string &inner) {
    return "\x02" + inner + "\x03";
}

// The frame encoded from op, as text.
std::string encode(ucp_op_t *op, bool response) {
    vbuf_t out;
    vbuf_init0(&out);
    ucp_op_encode(op, &out, response ? 1 : 0);
    // Copied before the buffer is freed.
    std::string s(out.ptr, out.len);
    vbuf_freeptr(&out);
    return s;
}

// Decodes on construction and clears on destruction, so a test can look at rc, used and op at
// once. area is handed to op as working space and lives exactly as long as it.
struct Decoded {
    ucp_op_t op;
    char area[512];
    int rc;
    size_t used = 0;
    explicit Decoded(const std::string &bytes) {
        ucp_op_init(&op, area, sizeof area);
        rc = ucp_frame_decode(nullptr, bytes.data(), bytes.size(), &op, &used);
    }
    ~Decoded() { ucp_op_clear(&op); }
    // A field that was empty may have no buffer, so a null ptr reads as "".
    std::string text(const vbuf_t &v) const { return std::string(v.ptr ? v.ptr : "", v.len); }
};

// The golden frames, each with how the codec writes it.
struct Golden {
    const char *name;
    std::string bytes;
};

// The length counts everything between STX and ETX: 14 for the header, the fields with their
// slashes, and 2 for the checksum. The checksum is the sum of the octets before it modulo 256: the
// keep-alive ack adds up to 876, and 876 - 768 is 108, written 6C. The tests use the entries by
// index, so their order is fixed.
std::vector<Golden> goldens() {
    return {{"keep-alive", frame("01/00023/O/31/0/0539/24")},
            {"keep-alive ack", frame("01/00019/R/31/A//6C")},
            {"login", frame("01/00041/O/60/user///1/7077//0100//////81")},
            {"submit ack", frame("02/00040/R/51/A//4912345:010125120000/8A")},
            {"submit nack 02", frame("03/00022/R/51/N/02//08")}};
}

TEST(UcpFrame, EncoderWritesTheGoldenFrames) {
    auto g = goldens();
    ucp_op_t op;

    ucp_op_init(&op, nullptr, 0);
    // Transaction number, data length, O or R, operation. The length starts as 0 and the encoder
    // works it out.
    op.header = {1, 0, 'O', UCP_OP_MT_ALERT};
    vbuf_append(&op.field_adc, "0");
    vbuf_append(&op.field_npid, "0539");
    EXPECT_EQ(encode(&op, false), g[0].bytes);
    // Encoding also stores the data length in op: "0/0539/" is 7 octets, the frame's 23 less 14 of
    // header and 2 of checksum.
    EXPECT_EQ(op.header.datalen, 7);
    ucp_op_clear(&op);

    ucp_op_init(&op, nullptr, 0);
    op.header = {1, 0, 'R', UCP_OP_MT_ALERT};
    op.a_or_n = 'A';
    EXPECT_EQ(encode(&op, true), g[1].bytes);
    ucp_op_clear(&op);

    ucp_op_init(&op, nullptr, 0);
    op.header = {1, 0, 'O', UCP_OP_SESSION_MANAGEMENT};
    vbuf_append(&op.field_oadc, "user");
    // Fields left unset still get their slash, which gives the runs of empty fields in the golden
    // login.
    op.field_styp = 1;
    vbuf_append(&op.field_pwd, "7077");
    vbuf_append(&op.field_vers, "0100");
    EXPECT_EQ(encode(&op, false), g[2].bytes);
    ucp_op_clear(&op);

    ucp_op_init(&op, nullptr, 0);
    op.header = {2, 0, 'R', UCP_OP_SUBMIT_SHORT_MESSAGE};
    op.a_or_n = 'A';
    vbuf_append(&op.field_adc, "4912345");
    vbuf_append(&op.field_scts, "010125120000");
    EXPECT_EQ(encode(&op, true), g[3].bytes);
    ucp_op_clear(&op);

    ucp_op_init(&op, nullptr, 0);
    op.header = {3, 0, 'R', UCP_OP_SUBMIT_SHORT_MESSAGE};
    // The code is written with two digits, 02, and a null text leaves the SM field empty but
    // present.
    ucp_set_response_error(&op, UCP_EC_SYNTAX, nullptr);
    EXPECT_EQ(encode(&op, true), g[4].bytes);
    ucp_op_clear(&op);
}

TEST(UcpFrame, ReaderTakesTheGoldenFramesApart) {
    auto g = goldens();
    {
        Decoded d(g[0].bytes);
        ASSERT_EQ(d.rc, 0);
        // used covers STX and ETX as well: 25 for a frame whose length says 23.
        EXPECT_EQ(d.used, g[0].bytes.size());
        EXPECT_EQ(d.op.header.trn, 1);
        EXPECT_EQ(d.op.header.o_r, 'O');
        EXPECT_EQ(d.op.header.operation, 31);
        EXPECT_EQ(d.op.header.datalen, 7);
        EXPECT_EQ(d.text(d.op.field_adc), "0");
        EXPECT_EQ(d.text(d.op.field_npid), "0539");
    }
    {
        Decoded d(g[2].bytes);
        ASSERT_EQ(d.rc, 0);
        EXPECT_EQ(d.text(d.op.field_oadc), "user");
        EXPECT_EQ(d.op.field_styp, 1);
        EXPECT_EQ(d.text(d.op.field_pwd), "7077");
        // VERS is written from field_vers but read back from the option list, so a reader of
        // decoded logins has to look there.
        EXPECT_STREQ(qrp_oh_get(&d.op.oh, UCP_FIELD_VERS), "0100");
    }
    {
        Decoded d(g[3].bytes);
        ASSERT_EQ(d.rc, 0);
        EXPECT_EQ(d.op.a_or_n, 'A');
        EXPECT_EQ(d.text(d.op.field_adc), "4912345");
        EXPECT_EQ(d.text(d.op.field_scts), "010125120000");
    }
    {
        Decoded d(g[4].bytes);
        ASSERT_EQ(d.rc, 0);
        EXPECT_EQ(d.op.a_or_n, 'N');
        // The two digits 02 come back as the number 2.
        EXPECT_EQ(d.op.field_ec, 2);
        EXPECT_EQ(d.op.field_sm.len, 0u);
    }
}

TEST(UcpFrame, TsharkDecodesTheGoldenFrames) {
    if (!kuvtest::have_tshark()) GTEST_SKIP() << "tshark is not installed";
    kuvtest::TestDir dir;
    kuvtest::Capture cap;
    auto g = goldens();
    for (const auto &f : g) cap.add(kuvtest::Bytes(f.bytes.begin(), f.bytes.end()));
    std::string pcap = dir.file("ucp.pcap");
    cap.save(pcap);
    auto rows = kuvtest::dissect(
        dir, pcap,
        {"ucp.hdr.TRN", "ucp.hdr.LEN", "ucp.hdr.O_R", "ucp.hdr.OT", "_ws.malformed", "ucp.parm.AdC",
         "ucp.parm.OAdC", "ucp.parm.ACK", "ucp.parm.EC", "ucp.parm.PWD", "ucp.parm.VERS"},
        "ucp");
    ASSERT_EQ(rows.size(), g.size()) << "tshark did not read the capture";
    // In the order of goldens(). The dissector prints numbers without leading zeros, so 01 is "1"
    // and 00023 is "23".
    const char *trn[] = {"1", "1", "1", "2", "3"};
    const char *len[] = {"23", "19", "41", "40", "22"};
    const char *ot[] = {"31", "31", "60", "51", "51"};
    for (size_t i = 0; i < g.size(); i++) {
        EXPECT_EQ(rows[i][0], trn[i]) << g[i].name;
        EXPECT_EQ(rows[i][1], len[i]) << g[i].name;
        EXPECT_EQ(rows[i][3], ot[i]) << g[i].name;
        EXPECT_TRUE(rows[i][4].empty()) << g[i].name << " is malformed for tshark";
    }
    // The columns follow the list given to dissect: 5 is AdC, 6 OAdC, 8 EC, 9 PWD and 10 VERS.
    EXPECT_EQ(rows[0][5], "0");
    EXPECT_EQ(rows[2][6], "user");
    EXPECT_EQ(rows[2][9], "pw");  // the dissector shows the password decoded
    EXPECT_EQ(rows[2][10], "0100");
    EXPECT_EQ(rows[4][8], "2");
}

TEST(UcpFrame, ChecksumIsVerified) {
    std::string good = kuvtest::ucp_peer_frame(7, 'O', 31, {"0", "0539"});
    // The last argument spoils the checksum; the rest is the same frame.
    std::string bad = kuvtest::ucp_peer_frame(7, 'O', 31, {"0", "0539"}, 1);
    EXPECT_EQ(Decoded(good).rc, 0);
    Decoded d(bad);
    EXPECT_EQ(d.rc, UCP_READ_BADSUM);
    EXPECT_EQ(d.used, bad.size()) << "the whole frame is passed over";
    // The header is filled in even when the sum is wrong, so the caller still knows which
    // transaction the frame belonged to.
    EXPECT_EQ(d.op.header.trn, 7);
    EXPECT_EQ(d.op.header.operation, 31);
    // Lower-case hexadecimal is the same sum.
    std::string lower = good;
    // The two digits just before ETX. The sum here is 2A, six more than the golden 24 because the
    // transaction number is 07 and not 01, so the change to 2a does alter the frame.
    for (size_t i = lower.size() - 3; i < lower.size() - 1; i++) lower[i] = char(tolower(lower[i]));
    EXPECT_EQ(Decoded(lower).rc, 0);
}

// A header is 14 characters with its slashes, and the smallest length allows for the two checksum
// digits too: 15 is refused because 14 + 2 is 16.
TEST(UcpFrame, HeaderChecks) {
    struct Case {
        const char *header;
        int rc;
    } cases[] = {
        {"01/00023/O/31/", 0},
        {"0A/00023/O/31/", -2},  // transaction number not decimal
        {"01/00023/O/3x/", -2},  // operation not decimal
        {"01/0002x/O/31/", -2},  // length not decimal
        {"01/00015/O/31/", -2},  // no room for the checksum
        {"01/00000/O/31/", -2},
        {"01/69999/O/31/", 0},   // longest there is
        {"01/65540/O/31/", 0},   // beyond 16 bits, held in full
        {"01|00023/O/31/", -2},  // missing slashes
        {"01/00023|O/31/", -2},
        {"01/00023/O|31/", -2},
        {"01/00023/O/31|", -2},
        {"01/00\x01"
         "23/O/31/",
         -2},  // not printable
    };
    for (const auto &c : cases) {
        ucp_op_t op;
        ucp_op_init(&op, nullptr, 0);
        EXPECT_EQ(ucp_parse_header(nullptr, c.header, &op), c.rc) << c.header;
        if (c.rc == 0) {
            // atoi starts after "01/" and stops at the next slash. At this stage datalen is the
            // length from the header, 23 for the first row; a full decode leaves only the fields'
            // share, 7 for the keep-alive.
            EXPECT_EQ(op.header.datalen, atoi(c.header + 3)) << c.header;
        }
        ucp_op_clear(&op);
    }
}

TEST(UcpFrame, FieldListsOfRequestsAndResponses) {
    std::vector<std::string> f32 = kuvtest::ucp_peer_submit_fields("4912345", "1234", "hi");
    // The submit helper gives 33 fields; dropping the last makes a list that is one short.
    f32.pop_back();
    struct Case {
        const char *name;
        std::string bytes;
        int rc;
    } cases[] = {
        {"51 with 33 fields",
         kuvtest::ucp_peer_frame(1, 'O', 51, kuvtest::ucp_peer_submit_fields("1", "2", "x")), 0},
        {"51 with 32 fields", kuvtest::ucp_peer_frame(1, 'O', 51, f32), UCP_READ_BADFIELDS},
        {"02 is not read", kuvtest::ucp_peer_frame(1, 'O', 2, {"1", "2"}), UCP_READ_UNSUPPORTED},
        {"61 is not read", kuvtest::ucp_peer_frame(1, 'O', 61, {"1"}), UCP_READ_UNSUPPORTED},
        {"95 is not read", kuvtest::ucp_peer_frame(1, 'O', 95, {"1"}), UCP_READ_UNSUPPORTED},
        {"96 is not read", kuvtest::ucp_peer_frame(1, 'O', 96, {"1"}), UCP_READ_UNSUPPORTED},
        {"99 is not read", kuvtest::ucp_peer_frame(1, 'O', 99, {"1"}), UCP_READ_UNSUPPORTED},
        {"N/02/ lacks SM", kuvtest::ucp_peer_frame(1, 'R', 51, {"N", "02"}), UCP_READ_BADFIELDS},
        {"response without fields", kuvtest::ucp_peer_frame(1, 'R', 51, {}), UCP_READ_BADFIELDS},
        {"01", kuvtest::ucp_peer_frame(1, 'O', 1, {"1", "2", "", "3", "4142"}), 0},
        {"03",
         kuvtest::ucp_peer_frame(
             1, 'O', 3,
             {"1", "2", "", "0", "", "", "", "", "", "", "", "", "1", "0101251200", "3", "41"}),
         0},
        {"30",
         kuvtest::ucp_peer_frame(1, 'O', 30, {"1", "2", "", "1", "", "0539", "", "", "", "41"}), 0},
    };
    // The field list is judged by operation and by O or R: too few fields give BADFIELDS, an
    // operation the reader does not take gives UNSUPPORTED.
    for (const auto &c : cases) EXPECT_EQ(Decoded(c.bytes).rc, c.rc) << c.name;

    Decoded nack(kuvtest::ucp_peer_frame(4, 'R', 51, {"N", "", ""}));
    ASSERT_EQ(nack.rc, 0);
    EXPECT_EQ(nack.op.a_or_n, 'N');
    // An empty error code is accepted and reads as 0.
    EXPECT_EQ(nack.op.field_ec, 0);

    // An acknowledgement whose SM has no colon cannot be split into address and time. It is still
    // accepted, and both fields stay empty.
    Decoded nocolon(kuvtest::ucp_peer_frame(4, 'R', 51, {"A", "", "4912345"}));
    ASSERT_EQ(nocolon.rc, 0);
    EXPECT_EQ(nocolon.op.field_adc.len, 0u);
    EXPECT_EQ(nocolon.op.field_scts.len, 0u);

    // Index 10 is the "03" row, so a row inserted above it would shift this check to another
    // frame.
    Decoded supp(cases[10].bytes);
    EXPECT_EQ(supp.op.field_dd, 1);
    EXPECT_EQ(supp.text(supp.op.field_ddt), "0101251200");
    EXPECT_EQ(supp.op.field_mt, 3);
    EXPECT_EQ(supp.text(supp.op.field_msg), "41");
}

TEST(UcpFrame, DecodeWaitsForWholeFramesAndSkipsNoise) {
    std::string f = kuvtest::ucp_peer_frame(9, 'O', 31, {"0", "0539"});
    std::string noisy = "xx\x03" + f;
    // Nothing at all, noise only, noise with part of a header, and everything but the closing ETX:
    // each asks for more input with 1 and is no error.
    for (size_t cut : {size_t(0), size_t(3), size_t(10), noisy.size() - 1}) {
        Decoded d(noisy.substr(0, cut));
        EXPECT_EQ(d.rc, 1) << cut;
    }
    Decoded d(noisy + "trailing");
    EXPECT_EQ(d.rc, 0);
    // used takes in the three octets of noise before the frame but none of the text after it, so
    // the next decode would start at "trailing".
    EXPECT_EQ(d.used, noisy.size());
    EXPECT_EQ(d.op.header.trn, 9);
}

TEST(UcpFrame, EncodedRequestsReadBackField1ForField) {
    ucp_op_t op;
    ucp_op_init(&op, nullptr, 0);
    op.header = {12, 0, 'O', UCP_OP_SUBMIT_SHORT_MESSAGE};
    vbuf_append(&op.field_adc, "4670");
    vbuf_append(&op.field_oadc, "1234");
    op.field_nrq = 1;
    vbuf_append(&op.field_nadc, "0100010020038080");
    op.field_nt = 3;
    vbuf_append(&op.field_npid, "0539");
    op.field_lrq = 1;
    vbuf_append(&op.field_vp, "0101251201");
    op.field_mt = 4;
    // 80 bits are 10 octets, which matches the 20 hexadecimal digits of the message below.
    op.field_nb = 80;
    vbuf_append(&op.field_msg, "00112233445566778899");
    op.field_pr = 2;
    op.field_mcls = 1;
    vbuf_append(&op.field_otoa, "1139");
    vbuf_append(&op.field_xser, "0201F5");
    std::string bytes = encode(&op, false);
    ucp_op_clear(&op);
    kuvtest::UcpFrame pf;
    // The peer's parser is given a copy, so bytes stays whole for the codec's own decoder below.
    std::string copy = bytes;
    ASSERT_TRUE(kuvtest::ucp_peer_take(copy, &pf));
    EXPECT_TRUE(pf.sum_ok);
    // Reading with the peer helper first keeps an error shared by encoder and decoder from
    // cancelling out. All 33 fields must be there, the unset ones empty.
    ASSERT_EQ(pf.fields.size(), 33u);
    // Fields count from 0, so 19 is the twentieth.
    EXPECT_EQ(pf.field(19), "0080") << "NB in four digits";
    Decoded d(bytes);
    ASSERT_EQ(d.rc, 0);
    EXPECT_EQ(d.op.field_nrq, 1);
    EXPECT_EQ(d.op.field_nt, 3);
    EXPECT_EQ(d.op.field_lrq, 1);
    EXPECT_EQ(d.op.field_mt, 4);
    EXPECT_EQ(d.op.field_pr, 2);
    EXPECT_EQ(d.op.field_mcls, 1);
    EXPECT_EQ(d.text(d.op.field_nadc), "0100010020038080");
    EXPECT_EQ(d.text(d.op.field_otoa), "1139");
    EXPECT_EQ(d.text(d.op.field_xser), "0201F5");
    EXPECT_EQ(d.text(d.op.field_msg), "00112233445566778899");
}

TEST(UcpFrame, PduLogTexts) {
    std::string ack = kuvtest::ucp_peer_frame(5, 'R', 51, {"A", "", "4912345:010125120000"});
    Decoded d(ack);
    ASSERT_EQ(d.rc, 0);
    vbuf_t cmd, trn, fields;
    vbuf_init0(&cmd);
    vbuf_init0(&trn);
    vbuf_init0(&fields);
    ucp_pdudump_text(&d.op, &cmd, &trn, &fields);
    EXPECT_STREQ(vbuf_tostring(&cmd), "51 (SUBMIT_SHORT_MESSAGE_RESP)");
    EXPECT_STREQ(vbuf_tostring(&trn), "trn:5 ACK:A");
    // datalen is the 24 octets of "A//4912345:010125120000/", and SM is shown as the two parts it
    // was split into.
    EXPECT_STREQ(vbuf_tostring(&fields), "datalen:24 ADC:4912345 SCTS:010125120000");

    // A NACK shows EC and SM (in hexadecimal); an unnamed option "?", its number and hex.
    ucp_op_t n;
    ucp_op_init(&n, nullptr, 0);
    n.header = {6, 0, 'R', 51};
    ucp_set_response_error(&n, 4, "no");
    // The texts are compared whole, so each buffer is started anew before its next use.
    vbuf_init(&cmd);
    vbuf_init(&trn);
    vbuf_init(&fields);
    ucp_pdudump_text(&n, &cmd, &trn, &fields);
    EXPECT_STREQ(vbuf_tostring(&trn), "trn:6 NACK:N");
    // datalen is 0 because this op was built by hand and never encoded. "no" appears as 6E6F.
    EXPECT_STREQ(vbuf_tostring(&fields), "datalen:0 EC:4 SM:6E6F");
    ucp_op_clear(&n);

    ucp_op_init(&n, nullptr, 0);
    n.header = {7, 0, 'O', 31};
    vbuf_append(&n.field_adc, "0");
    // 50 lies beyond the last named field, 46, so the dump falls back to the question mark and
    // shows "AB" as 4142.
    qrp_option_add(&n.oh, 50, "AB");
    vbuf_init(&fields);
    ucp_pdudump_fields(&n, &fields);
    EXPECT_STREQ(vbuf_tostring(&fields), "datalen:0 ADC:0 ?50:4142");
    ucp_op_clear(&n);

    // A login's password is never shown, the new one neither.
    Decoded login(kuvtest::ucp_peer_frame(
        1, 'O', 60, {"user", "", "", "1", "7077", "6E6577", "0100", "", "", "", "", ""}));
    ASSERT_EQ(login.rc, 0);
    vbuf_init(&fields);
    ucp_pdudump_fields(&login.op, &fields);
    std::string text = vbuf_tostring(&fields);
    EXPECT_NE(text.find("PWD:***"), std::string::npos) << text;
    EXPECT_NE(text.find("NPWD:***"), std::string::npos) << text;
    // A mask alone is not enough: the digits as they were sent must not appear anywhere in the
    // text.
    EXPECT_EQ(text.find("7077"), std::string::npos) << text;
    EXPECT_EQ(text.find("6E6577"), std::string::npos) << text;
    vbuf_freeptr(&cmd);
    vbuf_freeptr(&trn);
    vbuf_freeptr(&fields);
}

// An operation without a name gives the text "UNKNOWN", but a field number outside 1 to 46 gives
// null, which a caller has to test before printing it.
TEST(UcpFrame, Names) {
    EXPECT_STREQ(ucp_opname(51), "SUBMIT_SHORT_MESSAGE");
    EXPECT_STREQ(ucp_opname(60), "SESSION_MANAGEMENT");
    EXPECT_STREQ(ucp_opname(50), "UNKNOWN");
    EXPECT_STREQ(ucp_fieldname(1), "ADC");
    EXPECT_STREQ(ucp_fieldname(46), "RES2");
    EXPECT_EQ(ucp_fieldname(0), nullptr);
    EXPECT_EQ(ucp_fieldname(47), nullptr);
}

}  // namespace
