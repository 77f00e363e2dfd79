// The OIS codec against golden frames written from the layouts, and against the tests' own
// peer: header and LOGIN bytes, the body walk with frames cut at every length, address and
// string edge cases, DELIVERSM escaping and 7-bit packing of every byte, and the PDU log
// texts (the password never shown).
#include <gtest/gtest.h>

#include <string>

#include "smsc/ois.h"
#include "support/oispeer.h"

namespace {

namespace ois = kuvtest::ois;

std::string hex(const std::string &s) {
    static const char d[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : s) {
        out += d[c >> 4];
        out += d[c & 15];
    }
    return out;
}

std::string unhex(const std::string &h) {
    std::string out;
    std::string digits;
    for (char c : h)
        if (c != ' ') digits += c;
    for (size_t i = 0; i + 1 < digits.size(); i += 2)
        out += char(std::stoi(digits.substr(i, 2), nullptr, 16));
    return out;
}

struct Op {
    char area[512];
    ois_op_t op;
    Op() { ois_op_init(&op, area, sizeof area); }
    ~Op() { ois_op_clear(&op); }
    std::string encode() {
        vbuf_t out;
        vbuf_init0(&out);
        ois_encode_pdu(&op, &out);
        std::string s(out.ptr, out.len);
        vbuf_freeptr(&out);
        return s;
    }
    int parse(int kuv_op, const std::string &body) {
        op.header.kuv_op = int8_t(kuv_op);
        return ois_parse_body(&op, body.data(), body.size(), "test");
    }
    std::string str(const vbuf_t &v) { return std::string(v.ptr ? v.ptr : "", v.len); }
};

void set(vbuf_t *v, const std::string &s) {
    vbuf_init(v);
    vbuf_append2(v, s.data(), int(s.size()));
}

TEST(OisCodec, LoginAndLoginRespGoldenFrames) {
    Op login;
    login.op.header.operation = OIS_OP_LOGIN;
    login.op.header.trn = 1;
    set(&login.op.username, "user");
    set(&login.op.password, "abc   ");
    EXPECT_EQ(login.encode(), unhex("01000000 00 0D 0000 0B00 04 75736572 616263202020"));

    Op resp;
    resp.op.header.operation = OIS_OP_LOGIN;
    resp.op.header.result = 1;
    resp.op.header.trn = 1;
    resp.op.result = 0;
    EXPECT_EQ(resp.encode(), unhex("01000000 01 0D 0000 0100 00"));
    // Without a RESULT the response has no body.
    Op bare;
    bare.op.header.operation = OIS_OP_LOGIN;
    bare.op.header.result = 1;
    EXPECT_EQ(bare.encode(), unhex("00000000 01 0D 0000 0000"));
}

TEST(OisCodec, HeaderIsLittleEndianAndAResultFlagAboveOneIsRefused) {
    ois_header_t h{};
    std::string bytes = unhex("78563412 01 09 ABCD 0201");
    ASSERT_EQ(ois_parse_header(bytes.data(), &h), 0);
    EXPECT_EQ(h.trn, 0x12345678u);
    EXPECT_EQ(h.result, 1);
    EXPECT_EQ(h.operation, 9);
    EXPECT_EQ(h.kuv_op, 109);
    EXPECT_EQ(h.datalen, 0x0102);
    bytes[4] = 2;
    EXPECT_EQ(ois_parse_header(bytes.data(), &h), -1);
    EXPECT_STREQ(ois_opname(109), "DELIVERSM_RESP");
    EXPECT_STREQ(ois_opname(12), "UNKNOWN");
    EXPECT_STREQ(ois_opname(117), "UNKNOWN");
    EXPECT_EQ(ois_fieldname(69), nullptr);
    EXPECT_STREQ(ois_fieldname(58), "PASSWORD");
}

TEST(OisCodec, LoginPasswordIsCutOrPaddedToSix) {
    struct Case {
        const char *given, *sent;
    } cases[] = {{"abc", "abc   "}, {"abcdefgh", "abcdef"}, {"", "      "}};
    for (const Case &c : cases) {
        Op login;
        login.op.header.operation = OIS_OP_LOGIN;
        set(&login.op.username, "user");
        set(&login.op.password, c.given);
        std::string f = login.encode();
        EXPECT_EQ(f.substr(f.size() - 6), c.sent) << c.given;
    }
}

TEST(OisCodec, SubmitParsesFieldByFieldAndTopBitOfSmerefnoIsKept) {
    ois::Submit s;
    s.smeref = 0x80000005u;
    s.vptype = 2;
    s.vprel = 167;
    s.srr = 255;
    s.options = 0x12;
    s.dest_ton = 5;
    Op p;
    ASSERT_EQ(p.parse(OIS_OP_SUBMITSM, ois::submit_body(s)), 0);
    EXPECT_EQ(p.str(p.op.msisdn), "4670123456");
    EXPECT_EQ(p.op.dest_addr_ton, 5);
    EXPECT_EQ(p.op.dest_addr_npi, 1);
    // DUPMSGBEHAVIOR and SMEREFNO are read into the option set; their members are the writer's.
    EXPECT_EQ(uint32_t(qrp_oh_getint(&p.op.oh, OIS_FIELD_SMEREFNO, 0)), 0x80000005u);
    EXPECT_EQ(qrp_oh_getint(&p.op.oh, OIS_FIELD_DUPMSGBEHAVIOR, -1), 2);
    EXPECT_EQ(p.op.sme_ref_no, 0u);
    EXPECT_EQ(p.op.dup_msg_behavior, 0);
    EXPECT_EQ(p.op.vp_type, 2);
    EXPECT_EQ(p.op.vp_relative, 167);
    EXPECT_EQ(p.op.status_report_request, 255);
    EXPECT_EQ(p.op.submission_options, 0x12);
    EXPECT_EQ(p.str(p.op.sm_text), "hello");
    EXPECT_EQ(p.op.sm_text_size_c, 5);
    EXPECT_EQ(qrp_oh_getint(&p.op.oh, OIS_FIELD_SUBLOGICALSMENUMBER, -1), 0);
    // VPTYPE 1 carries a 14-byte absolute time, kept in the option set.
    s.vptype = 1;
    Op a;
    ASSERT_EQ(a.parse(OIS_OP_SUBMITSM, ois::submit_body(s)), 0);
    EXPECT_STREQ(qrp_oh_get(&a.op.oh, OIS_FIELD_VPABS), "26010112000000");
}

TEST(OisCodec, SubmitCutAtEveryLengthIsRefusedNeverReadPast) {
    std::string full = ois::submit_body(ois::Submit{});
    for (size_t n = 0; n < full.size(); n++) {
        // An exact-size heap copy, so that a read past the end is an error under ASan.
        std::string cut = full.substr(0, n);
        Op p;
        EXPECT_EQ(p.parse(OIS_OP_SUBMITSM, cut), -1) << "length " << n;
    }
    Op whole;
    EXPECT_EQ(whole.parse(OIS_OP_SUBMITSM, full), 0);
}

TEST(OisCodec, ZeroLengthsAndShortAddressesAreReadSafely) {
    // A zero user name length is an empty name; the password follows at once.
    Op login;
    ASSERT_EQ(login.parse(OIS_OP_LOGIN, std::string(1, '\0') + "abc   "), 0);
    EXPECT_EQ(login.op.username.len, 0u);
    EXPECT_EQ(login.str(login.op.password), "abc   ");
    // A zero text length is an empty text and the fields after it are read as they are.
    ois::Submit s;
    s.text = "";
    s.sublogical = 0x0102;
    Op sub;
    ASSERT_EQ(sub.parse(OIS_OP_SUBMITSM, ois::submit_body(s)), 0);
    EXPECT_EQ(sub.op.sm_text.len, 0u);
    EXPECT_EQ(qrp_oh_getint(&sub.op.oh, OIS_FIELD_SUBLOGICALSMENUMBER, -1), 0x0102);
    // Address lengths below 2 (not covering the type and NPI bytes) or beyond the body.
    for (int len : {0, 1, 200}) {
        std::string body = ois::submit_body(ois::Submit{});
        body[0] = char(len);
        Op bad;
        EXPECT_EQ(bad.parse(OIS_OP_SUBMITSM, body), -1) << len;
    }
}

TEST(OisCodec, ResponsesAndTheirOptionalParts) {
    Op ok;
    ASSERT_EQ(ok.parse(100, unhex("00 FFFFFFFF") + std::string(14, '0')), 0);
    EXPECT_EQ(ok.op.result, 0);
    EXPECT_EQ(int32_t(ok.op.smsc_ref_no), -1);
    Op refused;
    ASSERT_EQ(refused.parse(115, unhex("05")), 0);
    EXPECT_EQ(refused.op.result, 5);
    Op empty;
    EXPECT_EQ(empty.parse(100, ""), 0);
    EXPECT_EQ(empty.op.result, -1);
    Op shortok;
    EXPECT_EQ(shortok.parse(100, unhex("00 0102")), -1);
    Op lr;
    EXPECT_EQ(lr.parse(113, ""), -1);
}

TEST(OisCodec, EscapesOfTheTextTable) {
    struct Case {
        std::string in, out;
    } cases[] = {{"\n", "^J"},   {"~", "\\~"},   {"\x7f", "^~"}, {"\xff", "~~"},
                 {"\\", "\\\\"}, {"^", "\\^"},   {"`", "\\`"},   {"\x80", "~@"},
                 {"\xa0", "` "}, {"\xfe", "`~"}, {"abc", "abc"}};
    for (const Case &c : cases) {
        vbuf_t out;
        vbuf_init0(&out);
        ois_encode_message(c.in.data(), int(c.in.size()), &out);
        EXPECT_EQ(std::string(out.ptr, out.len), c.out) << hex(c.in);
        EXPECT_EQ(ois::escape(c.in), c.out);
        vbuf_freeptr(&out);
    }
}

TEST(OisCodec, EveryByteEscapedPackedUnpackedAndUnescapedBackToItself) {
    for (int b = 0; b < 256; b++) {
        std::string text = "a" + std::string(1, char(b)) + "z";
        Op d;
        ASSERT_EQ(ois_set_message_coded(&d.op, nullptr, 0, text.data(), int(text.size())), 0);
        // The peer reads what the driver wrote ...
        std::string chars = ois::unpack7(d.str(d.op.sm_text), d.op.sm_text_size_c);
        bool ok = false;
        EXPECT_EQ(ois::unescape(chars, &ok), text) << b;
        EXPECT_TRUE(ok);
        // ... and the driver reads what the peer wrote.
        std::string esc = ois::escape(text);
        Op r;
        set(&r.op.sm_text, ois::pack7(esc));
        r.op.sm_text_size_c = int16_t(esc.size());
        vbuf_t back;
        vbuf_init0(&back);
        ASSERT_EQ(ois_get_message_coded(&r.op, &back), 0);
        EXPECT_EQ(std::string(back.ptr, back.len), text) << b;
        vbuf_freeptr(&back);
    }
    // All 256 bytes in one text, UDH first.
    std::string all;
    for (int b = 0; b < 256; b++) all += char(b);
    Op d;
    EXPECT_EQ(ois_set_message_coded(&d.op, "\x05\x00", 2, all.data(), 100), 0);
    vbuf_t back;
    vbuf_init0(&back);
    ASSERT_EQ(ois_get_message_coded(&d.op, &back), 0);
    EXPECT_EQ(std::string(back.ptr, back.len), std::string("\x05\x00", 2) + all.substr(0, 100));
    vbuf_freeptr(&back);
    // Beyond 255 escaped characters a frame cannot carry the text.
    EXPECT_EQ(ois_set_message_coded(&d.op, nullptr, 0, all.data(), 256), -1);
}

TEST(OisCodec, LongTextsAndTheLimitOf255EscapedCharacters) {
    // Texts longer than any buffer the coder works through come back whole; one that ends in an
    // escape without its byte keeps what came before it and is refused.
    std::string text;
    for (int i = 0; i < 3000; i++) text += char((i * 7) & 0xFF);
    std::string esc = ois::escape(text);
    vbuf_t out;
    vbuf_init0(&out);
    vbuf_t back;
    vbuf_init0(&back);
    ois_encode_message(text.data(), int(text.size()), &out);
    EXPECT_EQ(std::string(out.ptr, out.len), esc);
    EXPECT_EQ(ois_decode_message(esc.data(), int(esc.size()), &back), 0);
    EXPECT_EQ(std::string(back.ptr, back.len), text);
    for (size_t around : {size_t(511), size_t(512), size_t(1023), esc.size()}) {
        // Whole escapes only: the first prefix of the text whose escaped form reaches the mark.
        size_t k = 0, escaped = 0;
        while (k < text.size() && escaped < around)
            escaped += ois::escape(text.substr(k++, 1)).size();
        std::string dangling = ois::escape(text.substr(0, k)) + "~";
        vbuf_init(&back);
        EXPECT_EQ(ois_decode_message(dangling.data(), int(dangling.size()), &back), -1) << k;
        EXPECT_EQ(std::string(back.ptr, back.len), text.substr(0, k)) << k;
    }
    vbuf_freeptr(&out);
    vbuf_freeptr(&back);
    // The escaped length decides, the UDH counted in.
    struct Case {
        std::string udh, text;
        int rc;
    } cases[] = {{"", std::string(255, 'a'), 0},       {"", std::string(256, 'a'), -1},
                 {"", std::string(253, 'a') + "~", 0}, {"", std::string(254, 'a') + "~", -1},
                 {"\x01", std::string(251, 'a'), 0},   {"\x01", std::string(252, 'a') + "\n", -1}};
    for (const Case &c : cases) {
        Op d;
        EXPECT_EQ(ois_set_message_coded(&d.op, c.udh.data(), int(c.udh.size()), c.text.data(),
                                        int(c.text.size())),
                  c.rc)
            << c.text.size();
        if (c.rc != 0) continue;
        EXPECT_EQ(d.op.sm_text_size_c, int(ois::escape(c.udh + c.text).size()));
        vbuf_init0(&back);
        ASSERT_EQ(ois_get_message_coded(&d.op, &back), 0);
        EXPECT_EQ(std::string(back.ptr, back.len), c.udh + c.text);
        vbuf_freeptr(&back);
    }
}

TEST(OisCodec, ATextShorterThanItsSizeOrWithADanglingEscapeIsMalformed) {
    Op d;
    vbuf_t out;
    vbuf_init0(&out);
    // SMTEXTSIZEC against the octets that carry it: n septets need (7n + 7) / 8 octets.
    struct Case {
        std::string chars;
        int size, octets;
        int rc;
    } cases[] = {{"abc", 3, 3, 0},        {"abc", 3, 2, -1},      {"abc", 200, 3, -1},
                 {"abcdefgh", 8, 7, 0},   {"abcdefgh", 8, 6, -1}, {"abcdefghi", 9, 8, 0},
                 {"abcdefghi", 9, 7, -1}, {"", 0, 0, 0},          {"a", 1, 0, -1}};
    for (const Case &c : cases) {
        std::string packed = ois::pack7(c.chars).substr(0, size_t(c.octets));
        set(&d.op.sm_text, packed);
        d.op.sm_text_size_c = int16_t(c.size);
        vbuf_init(&out);
        EXPECT_EQ(ois_get_message_coded(&d.op, &out), c.rc) << c.chars << " " << c.octets;
        if (c.rc == 0) {
            EXPECT_EQ(std::string(out.ptr, out.len), c.chars);
        }
    }
    vbuf_init(&out);
    set(&d.op.sm_text, ois::pack7("ab~"));
    d.op.sm_text_size_c = 3;
    EXPECT_EQ(ois_get_message_coded(&d.op, &out), -1);
    vbuf_freeptr(&out);
}

TEST(OisCodec, PduLogTextsShowFieldsAndMaskThePassword) {
    Op resp;
    resp.op.header.operation = OIS_OP_LOGIN;
    resp.op.header.result = 1;
    resp.op.header.trn = 1;
    resp.op.result = 0;
    resp.encode();
    vbuf_t a, b, c;
    vbuf_init0(&a);
    vbuf_init0(&b);
    vbuf_init0(&c);
    ois_pdudump_text(&resp.op, &a, &b, &c);
    EXPECT_EQ(std::string(a.ptr, a.len), "113 (LOGIN_RESP)");
    EXPECT_EQ(std::string(b.ptr, b.len), "trn:1");
    EXPECT_EQ(std::string(c.ptr, c.len), "datalen:1 RESULT:0");

    Op login;
    ASSERT_EQ(login.parse(OIS_OP_LOGIN, ois::login("user", "secret")), 0);
    vbuf_init(&c);
    ois_pdudump_text(&login.op, nullptr, nullptr, &c);
    std::string fields(c.ptr, c.len);
    EXPECT_NE(fields.find("USERNAME:user PASSWORD:***"), std::string::npos) << fields;
    EXPECT_EQ(fields.find("secret"), std::string::npos) << fields;

    Op sub;
    ois::Submit s;
    s.text = "hi";
    ASSERT_EQ(sub.parse(OIS_OP_SUBMITSM, ois::submit_body(s)), 0);
    vbuf_init(&c);
    ois_pdudump_text(&sub.op, nullptr, nullptr, &c);
    fields.assign(c.ptr, c.len);
    EXPECT_NE(fields.find(" MSISDN:4670123456 "), std::string::npos) << fields;
    EXPECT_NE(fields.find(" DUPMSGBEHAVIOR:2 "), std::string::npos) << fields;
    EXPECT_NE(fields.find(" SMTEXT:6869"), std::string::npos) << fields;
    EXPECT_EQ(fields.find("DCS:"), std::string::npos) << fields;  // 0 is not shown
    vbuf_freeptr(&a);
    vbuf_freeptr(&b);
    vbuf_freeptr(&c);
}

}  // namespace
