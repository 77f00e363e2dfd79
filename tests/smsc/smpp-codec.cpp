// SMPP codec: golden PDUs byte for byte, decoding rules of every layout and of TLVs, the
// framing limits and the nacks they call for, message placement, times and HEXID ids.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <string>
#include <vector>

#include "smsc/smpp.h"
#include "support/bytes.h"
#include "support/smpp-golden.h"

using kuvtest::Buf;
using kuvtest::Bytes;
using kuvtest::cat;
using kuvtest::hx;
using kuvtest::str;

namespace {

// An op that is cleared with the test.
struct Op {
    smpp_op_t op;
    explicit Op(unsigned int id = 0, int status = 0, int trn = 1) {
        smpp_op_init(&op, nullptr, 0);
        op.header.command_id = id;
        op.header.command_status = status;
        op.header.trn = trn;
    }
    ~Op() { smpp_op_clear(&op); }
    // A copy would share the buffers of the original, and both destructors would clear them.
    Op(const Op &) = delete;
    Op &operator=(const Op &) = delete;
    smpp_op_t *operator->() { return &op; }
    smpp_op_t *get() { return &op; }
};

void set(vbuf_t *v, const std::string &s) {
    // The buffer is set up anew without freeing anything, so the field should be empty before. The
    // length is passed on, which lets values with NULs inside through.
    vbuf_init(v);
    vbuf_append2(v, s.data(), int(s.size()));
}

std::string text(const vbuf_t &v) {
    // An empty buffer may have a null pointer, which std::string must not be given. The length is
    // used so that text after a NUL is compared too.
    return std::string(v.ptr ? v.ptr : "", v.len);
}

Bytes encode(smpp_op_t *op, int version = 34) {
    Buf out;
    // The status is checked here, so cases where encoding has to fail call smpp_op_encode
    // themselves.
    EXPECT_EQ(smpp_op_encode(op, &out.v, version), 0);
    return out.bytes();
}

// Decodes a whole PDU as a session of that version would.
smpp_frame_t decode(const Bytes &pdu, smpp_op_t *op, int version = 34) {
    // used and skip are dropped, as the input is a single PDU; tests that walk through a stream
    // call smpp_frame_decode directly.
    size_t used = 0;
    uint32_t skip = 0;
    return smpp_frame_decode(pdu.data(), pdu.size(), op, version, &used, &skip);
}

}  // namespace

TEST(SmppCodec, CommandNamesCoverTheTableAndUnknownIds) {
    for (const auto &g : kuvtest::smpp_command_names())
        EXPECT_STREQ(smpp_opname(g.first), g.second) << std::hex << g.first;
    EXPECT_STREQ(smpp_opname(0x00000010), "UNKNOWN");
    EXPECT_STREQ(smpp_opname(0x80000102), "UNKNOWN");
    EXPECT_STREQ(smpp_keyname(SMPP_KEY_PASSWORD), "PASSWORD");
    EXPECT_STREQ(smpp_keyname(SMPP_TAG_MESSAGE_PAYLOAD), "MESSAGEPAYLOAD");
    EXPECT_STREQ(smpp_keyname(SMPP_KEY_SOURCEADDR_READABLE), "SOURCEADDR_READABLE");
    // An unknown key gives a null pointer, unlike an unknown command, which gives the text
    // UNKNOWN.
    EXPECT_EQ(smpp_keyname(0x1405), nullptr);
}

TEST(SmppCodec, BindTransceiverIsEncodedByteForByteAndDecodesBack) {
    Op op(SMPP_BIND_TRANSCEIVER, 0, 1);
    set(&op->system_id, "user");
    set(&op->password, "pw");
    op->interface_version = 0x34;
    op->addr_ton = 0;
    op->addr_npi = 0;
    // The length 1D is 29: 16 of header and 13 of body, made up of 5 for "user" and its NUL, 3 for
    // "pw", 1 for the empty system_type, 3 single octets and 1 for the empty address_range.
    Bytes golden = hx("0000001D 00000009 00000000 00000001 75736572 00 7077 00 00 34 00 00 00");
    EXPECT_EQ(encode(op.get()), golden);

    Op in;
    ASSERT_EQ(decode(golden, in.get()), SMPP_FRAME_OK);
    EXPECT_EQ(in->header.command_id, SMPP_BIND_TRANSCEIVER);
    EXPECT_EQ(in->header.datalen, 13);
    EXPECT_EQ(text(in->system_id), "user");
    EXPECT_EQ(text(in->password), "pw");
    EXPECT_EQ(in->system_type.len, 0u);
    EXPECT_EQ(in->interface_version, 0x34);
    EXPECT_EQ(in->addr_ton, 0);
    EXPECT_EQ(in->address_range.len, 0u);
}

TEST(SmppCodec, BindResponseCarriesScInterfaceVersionOnlyAbove33AndNoBodyOnError) {
    struct Case {
        int status, scversion;
        // 0210 is the tag of sc_interface_version, followed by its length 1 and the value. At 0x33
        // it is left out, and a status other than 0 drops system_id as well.
        const char *body;
    } cases[] = {
        {0, 0x34, "6B757600 0210 0001 34"},
        {0, 0x50, "6B757600 0210 0001 50"},
        {0, 0x33, "6B757600"},
        {5, 0x34, ""},
        {13, 0x34, ""},
        {14, 0x34, ""},
    };
    for (const Case &c : cases) {
        Op op(SMPP_BIND_TRANSCEIVER_RESP, c.status, 7);
        set(&op->system_id, "kuv");
        op->sc_interface_version = c.scversion;
        Bytes body = hx(c.body);
        Bytes header = hx("00000000 80000009 00000000 00000007");
        // One octet is enough for the length, since these PDUs stay far below 256 octets. Octet 11
        // is the low one of the status, which fills octets 8 to 11.
        header[3] = uint8_t(16 + body.size());
        header[11] = uint8_t(c.status);
        EXPECT_EQ(encode(op.get()), cat({header, body})) << c.status << "/" << c.scversion;
    }
}

TEST(SmppCodec, HeaderOnlyCommandsHaveNoBody) {
    for (unsigned id : {SMPP_UNBIND, SMPP_UNBIND_RESP, SMPP_ENQUIRE_LINK, SMPP_ENQUIRE_LINK_RESP,
                        SMPP_GENERIC_NACK, SMPP_REPLACE_SM_RESP, SMPP_CANCEL_SM_RESP}) {
        Op op(id, 0, 5);
        Bytes got = encode(op.get());
        ASSERT_EQ(got.size(), 16u) << std::hex << id;
        EXPECT_EQ(got[3], 0x10);
    }
    Buf nack;
    // The nack repeats the sequence number it is given, so the sender can tell which PDU was
    // turned down.
    smpp_build_nack(&nack.v, 2, 0x01020304);
    EXPECT_EQ(nack.bytes(), hx("00000010 80000000 00000002 01020304"));
}

TEST(SmppCodec, SubmitSmRoundTripsWithTlvsOnA34Session) {
    Op op(SMPP_SUBMIT_SM, 0, 9);
    set(&op->service_type, "CMT");
    op->sourceaddrton = 5;
    op->sourceaddrnpi = 0;
    set(&op->sourceaddr, "Kuv");
    op->destaddrton = 1;
    op->destaddrnpi = 1;
    set(&op->destaddr, "4912345");
    // Says that the short message starts with a user data header, the six octets before "hi"
    // below.
    op->esm_class = 0x40;
    op->protocol_id = 0;
    op->priority_flag = 1;
    set(&op->validity_period, "000001000000000R");
    op->registered_delivery = 0x11;
    op->data_coding = 8;
    set(&op->shortmessage, std::string("\x05\x00\x03\x2a\x02\x01hi", 8));
    op->user_message_reference = 4464;
    op->sar_total_segments = 2;
    set(&op->its_session_info, std::string("\x01\x02", 2));
    // Tags without a field of their own in the record travel in the option list. They are written
    // after the fields that have one, in the order they were added.
    qrp_option_add2(&op->oh, 0x1401, "AB", 2);
    qrp_option_addint(&op->oh, SMPP_TAG_USSD_SERVICE_OP, 0x12);
    Bytes wire = encode(op.get());
    // The user_message_reference of entry 70000 (4464) sits right after the short message.
    Bytes tail = hx("0204 0002 1170 020E 0001 02 1383 0002 0102 1401 0002 4142 0501 0001 12");
    // Without this check the iterator arithmetic below could start before the beginning of wire.
    ASSERT_GT(wire.size(), tail.size());
    EXPECT_EQ(Bytes(wire.end() - long(tail.size()), wire.end()), tail);

    Op in;
    ASSERT_EQ(decode(wire, in.get()), SMPP_FRAME_OK);
    EXPECT_EQ(text(in->service_type), "CMT");
    EXPECT_EQ(in->sourceaddrton, 5);
    EXPECT_EQ(text(in->sourceaddr), "Kuv");
    EXPECT_EQ(text(in->destaddr), "4912345");
    EXPECT_EQ(in->esm_class, 0x40);
    EXPECT_EQ(in->priority_flag, 1);
    EXPECT_EQ(text(in->validity_period), "000001000000000R");
    EXPECT_EQ(in->registered_delivery, 0x11);
    EXPECT_EQ(in->data_coding, 8);
    EXPECT_EQ(in->sm_length, 8);
    EXPECT_EQ(text(in->shortmessage), std::string("\x05\x00\x03\x2a\x02\x01hi", 8));
    EXPECT_EQ(in->user_message_reference, 4464);
    EXPECT_EQ(in->sar_total_segments, 2);
    EXPECT_EQ(text(in->its_session_info), std::string("\x01\x02", 2));
    EXPECT_STREQ(qrp_oh_get(&in->oh, 0x1401), "AB");
    EXPECT_EQ(qrp_oh_getint(&in->oh, SMPP_TAG_USSD_SERVICE_OP, -1), 0x12);

    // A 3.3 session neither writes nor reads them.
    Bytes v33 = encode(op.get(), 33);
    // The difference is exactly the TLVs, so the mandatory part takes the same room in both
    // versions.
    EXPECT_EQ(v33.size(), wire.size() - tail.size());
    Op in33;
    // The bytes here still contain the TLVs; a 3.3 session accepts the PDU and leaves them unread,
    // so the reference keeps its mark for absent.
    ASSERT_EQ(decode(wire, in33.get(), 33), SMPP_FRAME_OK);
    EXPECT_EQ(in33->user_message_reference, -1);
    EXPECT_EQ(qrp_oh_noptions(&in33->oh), 0);
}

TEST(SmppCodec, UserMessageReferenceFollowsTheEntryId) {
    // The low 16 bits of the id: 70000 - 65536 = 4464. Values above 32767 are not used and give
    // -1.
    EXPECT_EQ(smpp_user_message_reference(70000), 4464);
    EXPECT_EQ(smpp_user_message_reference(98304), -1);   // 0x18000: negative as 16 bits
    EXPECT_EQ(smpp_user_message_reference(100000), -1);  // 0x86A0
    EXPECT_EQ(smpp_user_message_reference(32767), 32767);
    Op op(SMPP_SUBMIT_SM);
    op->user_message_reference = smpp_user_message_reference(98304);
    // With -1 no TLV is written, so the field reads back as absent and not as some 16-bit number.
    Bytes wire = encode(op.get());
    Op in;
    ASSERT_EQ(decode(wire, in.get()), SMPP_FRAME_OK);
    EXPECT_EQ(in->user_message_reference, -1);
}

TEST(SmppCodec, DeliverSmDropsTimesAndDefaultMessageOnBothSides) {
    Op op(SMPP_DELIVER_SM);
    set(&op->schedule_delivery_time, "000001000000000R");
    set(&op->validity_period, "000001000000000R");
    // Like the two times above, this is set so that the test can show it does not reach the wire.
    op->replace_if_present = 1;
    set(&op->shortmessage, "x");
    Bytes wire = encode(op.get());
    // Header, service_type, 2+1 source, 2+1 dest, esm, pid, prio, two empty times, rd, rip,
    // dcs, default id, sm_length, 1 octet.
    EXPECT_EQ(wire.size(), 16u + 1 + 3 + 3 + 3 + 2 + 5 + 1);
    Bytes sub = wire;
    // Octet 7 is the low one of command_id. Read as deliver_sm, the fields might be empty because
    // the decoder drops them; read as submit_sm, they show what was really written.
    sub[7] = 0x04;  // the same body as submit_sm: times are read there
    Op in;
    ASSERT_EQ(decode(sub, in.get()), SMPP_FRAME_OK);
    EXPECT_EQ(in->replace_if_present, 0);
    EXPECT_EQ(in->schedule_delivery_time.len, 0u);
}

TEST(SmppCodec, MessagePlacementUsesShortMessageUpTo254Octets) {
    std::string udh("\x05\x00\x03\x01\x02\x01", 6);
    std::string t200(200, 'a'), t250(250, 'b');
    {
        Op op(SMPP_SUBMIT_SM);
        // 6 + 200 = 206 octets fit, so header and text go together into the short message. The
        // return value is their joint length.
        EXPECT_EQ(smpp_place_message(op.get(), udh.data(), 6, t200.data(), 200, 0), 206);
        EXPECT_EQ(op->shortmessage.len, 206u);
        EXPECT_EQ(op->message_payload.len, 0u);
        Bytes wire = encode(op.get());
        Op in;
        ASSERT_EQ(decode(wire, in.get()), SMPP_FRAME_OK);
        EXPECT_EQ(in->sm_length, 206);
        EXPECT_EQ(text(in->shortmessage), udh + t200);
    }
    {
        Op op(SMPP_SUBMIT_SM);
        // 6 + 250 = 256 is over 254, so the whole message moves to the payload TLV and sm_length
        // is 0. The message is not split between the two places.
        EXPECT_EQ(smpp_place_message(op.get(), udh.data(), 6, t250.data(), 250, 0), 256);
        EXPECT_EQ(op->shortmessage.len, 0u);
        Bytes wire = encode(op.get());
        Op in;
        ASSERT_EQ(decode(wire, in.get()), SMPP_FRAME_OK);
        EXPECT_EQ(in->sm_length, 0);
        EXPECT_EQ(text(in->message_payload), udh + t250);
    }
    {
        Op op(SMPP_DATA_SM);
        // The flag asks for the payload TLV even though two octets would fit a short message.
        EXPECT_EQ(smpp_place_message(op.get(), nullptr, 0, "hi", 2, SMPP_MSG_PAYLOAD), 2);
        Bytes wire = encode(op.get(), 33);  // data_sm carries TLVs on every session
        Op in;
        ASSERT_EQ(decode(wire, in.get()), SMPP_FRAME_OK);
        EXPECT_EQ(text(in->message_payload), "hi");
    }
}

TEST(SmppCodec, ReplaceSmRefusesWhatShortMessageCannotCarry) {
    std::string t254(254, 'r'), t255(255, 'r');
    Op ok(SMPP_REPLACE_SM);
    // With this flag there is no payload TLV to fall back on, so 254 octets is the most that can
    // be placed.
    EXPECT_EQ(smpp_place_message(ok.get(), nullptr, 0, t254.data(), 254, SMPP_MSG_NOTLV), 254);
    set(&ok->messageid, "10");
    Bytes wire = encode(ok.get());
    Op in;
    ASSERT_EQ(decode(wire, in.get()), SMPP_FRAME_OK);
    EXPECT_EQ(text(in->shortmessage), t254);
    EXPECT_EQ(text(in->messageid), "10");

    Op big(SMPP_REPLACE_SM);
    // placed by hand below
    EXPECT_EQ(smpp_place_message(big.get(), nullptr, 0, t255.data(), 255, SMPP_MSG_NOTLV), -1);
    set(&big->shortmessage, t255);
    Buf out;
    // The encoder checks the length again for a message put in without smpp_place_message. It
    // leaves the output empty, so no half-written PDU can be sent.
    EXPECT_EQ(smpp_op_encode(big.get(), &out.v, 34), -1);
    EXPECT_EQ(out.v.len, 0u);

    // The same limit holds for submit_sm. In the single octet of sm_length, 256 would wrap to 0.
    Op sub(SMPP_SUBMIT_SM);
    set(&sub->shortmessage, std::string(256, 's'));
    EXPECT_EQ(smpp_op_encode(sub.get(), &out.v, 34), -1);
    EXPECT_EQ(out.v.len, 0u);
}

TEST(SmppCodec, ResponsesEncodeTheirMessageIdOrStatusText) {
    {
        Op op(SMPP_SUBMIT_SM_RESP, 0, 3);
        set(&op->messageid, "FF");
        EXPECT_EQ(encode(op.get()), hx("00000013 80000004 00000000 00000003 464600"));
        Op refused(SMPP_SUBMIT_SM_RESP, 69, 3);
        set(&refused->messageid, "FF");
        // A refused submit has the header alone, although an id was set.
        EXPECT_EQ(encode(refused.get()).size(), 16u);
    }
    {
        Op op(SMPP_DATA_SM_RESP, 20, 4);
        set(&op->additional_status_info_text, std::string("full\0\0", 6));
        // After the header come an empty message id, then tag 001D with length 5. The text was set
        // with two NULs at its end and goes out with one.
        EXPECT_EQ(encode(op.get()),
                  hx("0000001A 80000103 00000014 00000004 00 001D 0005 66756C6C00"));
    }
    {
        Op op(SMPP_QUERY_SM_RESP, 0, 5);
        set(&op->messageid, "10");
        op->message_state = 7;
        Bytes wire = encode(op.get());
        // The body is the id "10" with its NUL, an empty final date, the state 7 and an error code
        // of 0, six octets in all.
        EXPECT_EQ(wire, hx("00000016 80000003 00000000 00000005 313000 00 07 00"));
        Op in;
        ASSERT_EQ(decode(wire, in.get()), SMPP_FRAME_OK);
        EXPECT_EQ(in->message_state, 7);
    }
}

TEST(SmppCodec, CStringWithoutNulOrShortMessageBeyondTheBodyDoesNotDecode) {
    // system_id runs to the end of the body without its NUL.
    Bytes bad = hx("00000014 00000009 00000000 00000002 75736572");
    Op op;
    EXPECT_EQ(decode(bad, op.get()), SMPP_FRAME_BADBODY);
    // A request that cannot be read is still owed an answer, and a generic nack gives it one.
    EXPECT_EQ(smpp_nack_wanted(&op->header), 1);
    // sm_length 5 with two octets left.
    Op sub(SMPP_SUBMIT_SM);
    set(&sub->shortmessage, "hello");
    Bytes wire = encode(sub.get(), 33);
    // Encoded for 3.3 there are no TLVs, so the PDU ends with the five letters. Taking three away
    // leaves two, while sm_length still says 5.
    wire.resize(wire.size() - 3);
    // The length in the header has to match the shortened PDU, or the decoder would wait for the
    // missing octets instead of looking at the body.
    wire[3] = uint8_t(wire.size());
    Op in;
    EXPECT_EQ(decode(wire, in.get(), 33), SMPP_FRAME_BADBODY);
    // A response that does not decode is never answered.
    Bytes badresp = hx("00000013 80000004 00000000 00000002 414243");
    Op resp;
    EXPECT_EQ(decode(badresp, resp.get()), SMPP_FRAME_BADBODY);
    EXPECT_EQ(smpp_nack_wanted(&resp->header), 0);
    // An empty submit_sm_resp body is fine.
    Op empty;
    // A response with an error status may come without a body, so a missing message id is not a
    // decoding error there.
    EXPECT_EQ(decode(hx("00000010 80000004 00000045 00000002"), empty.get()), SMPP_FRAME_OK);
}

TEST(SmppCodec, TlvRunningPastTheBodyEndsTheTlvsButKeepsTheMandatoryPart) {
    // The second TLV, 0426, announces nine octets and has one. Reading stops there, while the id
    // and the reference before it are kept.
    Bytes body = hx("6964 00 0204 0002 0102 0426 0009 01");  // message_id "id", TLV, bad TLV
    Bytes pdu = cat({hx("00000000 80000005 00000000 00000001"), body});
    pdu[3] = uint8_t(pdu.size());
    Op op;
    ASSERT_EQ(decode(pdu, op.get()), SMPP_FRAME_OK);
    EXPECT_EQ(text(op->messageid), "id");
    EXPECT_EQ(op->user_message_reference, 0x0102);
    EXPECT_EQ(op->more_messages_to_send, -1);

    struct Case {
        const char *tlvs;
        // Expected values, where -1 and INT32_MIN stand for a TLV that was not read.
        int umr, qos, mms;
    } cases[] = {
        {"0426 0000 0204 0002 0001", -1, INT32_MIN, -1},   // a byte TLV of length 0 stops
        {"0204 0001 01 0426 0001 01", -1, INT32_MIN, -1},  // a short TLV of length 1 stops
        {"0017 0003 000001 0426 0001 01", -1, INT32_MIN, -1},
        {"0017 0004 00000E10 0426 0002 0103", -1, 3600, 1},  // longer values read the first
        {"0204 0002 0001 FF", 1, INT32_MIN, -1},  // fewer than four bytes left are ignored
    };
    // In the first three cases a sound TLV follows the malformed one, and its absence from the
    // record shows that reading stopped instead of going on to the next tag.
    for (const Case &c : cases) {
        // The last 00 of the first part is an empty message id, so the TLVs start right after it.
        Bytes p = cat({hx("00000000 80000005 00000000 00000001 00"), hx(c.tlvs)});
        p[3] = uint8_t(p.size());
        Op o;
        ASSERT_EQ(decode(p, o.get()), SMPP_FRAME_OK) << c.tlvs;
        EXPECT_EQ(o->user_message_reference, c.umr) << c.tlvs;
        EXPECT_EQ(o->qos_time_to_live, c.qos) << c.tlvs;
        EXPECT_EQ(o->more_messages_to_send, c.mms) << c.tlvs;
    }
}

TEST(SmppCodec, ReceiptTlvsAndUnknownTagsAreKept) {
    // 001E holds "123" with two NULs, which are dropped; 0423 is kept with the zero octet inside
    // it. 1405 and 0019 have no field in the record and are looked up in the option list.
    Bytes tlvs =
        hx("001E 0005 3132330000 0427 0001 02 0423 0003 030001 1405 0002 01FF 0019 0001 01");
    Bytes pdu = cat({hx("00000000 00000005 00000000 00000001"),
                     hx("00 00 00 00 00 00 00 04 00 00 "
                        "00 00 00 00 00 00 00"),
                     tlvs});
    pdu[3] = uint8_t(pdu.size());
    Op op;
    ASSERT_EQ(decode(pdu, op.get()), SMPP_FRAME_OK);
    EXPECT_EQ(op->esm_class, 4);
    EXPECT_EQ(text(op->receipted_message_id), "123");
    // The state from a receipt's TLV has its own field, apart from message_state, which the query
    // response fills.
    EXPECT_EQ(op->message_state2, 2);
    EXPECT_EQ(text(op->network_error_code), std::string("\x03\x00\x01", 3));
    int len = 0;
    const char *v = qrp_oh_get2(&op->oh, 0x1405, &len);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(std::string(v, len), "\x01\xFF");
    EXPECT_EQ(qrp_oh_getint(&op->oh, 0x0019, -1), 1);
}

TEST(SmppCodec, FrameLimitsAskForANackAndSayWhatToSkip) {
    struct Case {
        // The length includes the 16 octets of the header: 100016 announces a body of 100000 and
        // still passes, 100017 is the first that does not.
        uint32_t command_length;
        smpp_frame_t result;
        uint32_t skip;
    } cases[] = {
        {16, SMPP_FRAME_OK, 0},
        {100016, SMPP_FRAME_OK, 0},
        {100017, SMPP_FRAME_TOOLONG, 100001},
        {0xFFFFFFFF, SMPP_FRAME_TOOLONG, 0xFFFFFFEF},
        {0x7FFFFFFF, SMPP_FRAME_TOOLONG, 0x7FFFFFEF},
        {0x80000000, SMPP_FRAME_TOOLONG, 0x7FFFFFF0},
        {0x8000000F, SMPP_FRAME_TOOLONG, 0x7FFFFFFF},
        {0x80000010, SMPP_FRAME_TOOLONG, 0x80000000},
        {15, SMPP_FRAME_TOOSHORT, 0},
        {12, SMPP_FRAME_TOOSHORT, 0},
        {0, SMPP_FRAME_TOOSHORT, 0},
    };
    // The lengths around 0x80000000 show that the arithmetic is unsigned: 0x80000000 - 16 gives
    // 0x7FFFFFF0 to skip and not a negative number.
    for (const Case &c : cases) {
        Bytes h = hx("00000000 00000015 00000000 0000002A");
        h[0] = uint8_t(c.command_length >> 24);
        h[1] = uint8_t(c.command_length >> 16);
        h[2] = uint8_t(c.command_length >> 8);
        h[3] = uint8_t(c.command_length);
        smpp_header_t hdr;
        smpp_parse_header(h.data(), &hdr);
        // The sequence number is read whatever the length says, since the nack needs it.
        EXPECT_EQ(hdr.trn, 42);
        // Starts at a value no case expects, so a 0 in the result was written by the check.
        uint32_t skip = 7;
        EXPECT_EQ(smpp_frame_check(&hdr, &skip), c.result) << c.command_length;
        EXPECT_EQ(skip, c.skip) << c.command_length;
    }
}

TEST(SmppCodec, OversizedBodyIsSkippedAndTheNextHeaderIsReadAfterIt) {
    // A stream: a submit_sm announcing 100001 body bytes, its body, then enquire_link.
    Bytes stream = hx("000186B1 00000004 00000000 00000009");
    stream.resize(stream.size() + 100001, 0x41);
    Bytes enq = hx("00000010 00000015 00000000 0000000A");
    stream.insert(stream.end(), enq.begin(), enq.end());

    Op op;
    size_t used = 0;
    uint32_t skip = 0;
    ASSERT_EQ(smpp_frame_decode(stream.data(), stream.size(), op.get(), 34, &used, &skip),
              SMPP_FRAME_TOOLONG);
    // Only the header counts as used. Passing over the body is left to the caller, who finds its
    // size in skip.
    EXPECT_EQ(used, 16u);
    EXPECT_EQ(skip, 100001u);
    EXPECT_EQ(op->header.trn, 9);
    Buf nack;
    smpp_build_nack(&nack.v, SMPP_ESME_RINVCMDLEN, op->header.trn);
    EXPECT_EQ(nack.bytes(), hx("00000010 80000000 00000002 00000009"));

    // If the body were not skipped, its 0x41 octets would be read as the next header.
    size_t at = used + skip;
    Op next;
    ASSERT_EQ(
        smpp_frame_decode(stream.data() + at, stream.size() - at, next.get(), 34, &used, &skip),
        SMPP_FRAME_OK);
    EXPECT_EQ(next->header.command_id, SMPP_ENQUIRE_LINK);
    EXPECT_EQ(next->header.trn, 10);

    // Exactly 100000 body bytes: read and handled.
    Bytes max = hx("000186B0 00000015 00000000 0000000B");
    max.resize(max.size() + 100000, 0);
    Op big;
    // 186B0 is 100016. An enquire_link has no fields to read, yet a body of the largest size is
    // accepted with it.
    EXPECT_EQ(decode(max, big.get()), SMPP_FRAME_OK);
    EXPECT_EQ(big->header.datalen, 100000);
}

TEST(SmppCodec, PartialInputAsksForTheBytesStillMissing) {
    Op sub(SMPP_SUBMIT_SM, 0, 3);
    set(&sub->shortmessage, "partial");
    Bytes wire = encode(sub.get());
    // Nothing, one octet short of a header, a bare header, and one octet short of the PDU.
    for (size_t n : {size_t(0), size_t(15), size_t(16), wire.size() - 1}) {
        Op op;
        size_t used = 0;
        uint32_t skip = 0;
        EXPECT_EQ(smpp_frame_decode(wire.data(), n, op.get(), 34, &used, &skip), SMPP_FRAME_NEED);
        // With SMPP_FRAME_NEED, used is the total needed from the start of the PDU: 16 until the
        // length can be read, then the whole PDU.
        EXPECT_EQ(used, n < 16 ? 16u : wire.size());
    }
}

TEST(SmppCodec, BadCStringThenEnquireLinkInOneStream) {
    // The body ABCD has no NUL, so the first text of the submit_sm never ends.
    Bytes stream = cat({hx("00000014 00000004 00000000 00000001 41424344"),
                        hx("00000010 00000015 00000000 00000002")});
    Op first;
    size_t used = 0;
    uint32_t skip = 0;
    EXPECT_EQ(smpp_frame_decode(stream.data(), stream.size(), first.get(), 34, &used, &skip),
              SMPP_FRAME_BADBODY);
    // The header was sound, so the bad body is counted as used and the stream goes on at the next
    // PDU: 0x14 is 20.
    EXPECT_EQ(used, 20u);
    Op second;
    // used is both the old offset and the output. The arguments are worked out before the call
    // writes to it.
    EXPECT_EQ(smpp_frame_decode(stream.data() + used, stream.size() - used, second.get(), 34, &used,
                                &skip),
              SMPP_FRAME_OK);
    EXPECT_EQ(second->header.command_id, SMPP_ENQUIRE_LINK);
}

TEST(SmppCodec, BindDecodeStartsFromVersion33AndUnknownBodiesStayUndecoded) {
    Bytes v33 = hx("00000019 00000002 00000000 00000001 6100 6200 00 33 01 01 00");
    Op op;
    ASSERT_EQ(decode(v33, op.get()), SMPP_FRAME_OK);
    // The body is nine octets: two one-letter texts with their NULs, an empty one, the version,
    // two address octets and an empty range.
    EXPECT_EQ(op->interface_version, 0x33);
    EXPECT_EQ(op->addr_ton, 1);
    Bytes multi = hx("00000013 00000021 00000000 00000001 FFFFFF");
    Op m;
    EXPECT_EQ(decode(multi, m.get()), SMPP_FRAME_OK);
    // submit_multi is not taken apart: its three octets, which would make no valid fields, are
    // kept in data as they came.
    EXPECT_EQ(m->data.len, 3u);
    EXPECT_EQ(m->header.command_id, SMPP_SUBMIT_MULTI);
}

TEST(SmppTime, RelativeAndAbsoluteTimesReadAndWriteBack) {
    time_t now = 1700000000;  // 2023-11-14 22:13:20 UTC; tests run in UTC
    struct Case {
        const char *text;
        // Seconds from now. In relative times a month counts 31 days and a year twelve such
        // months: 372 * 86400 = 32140800, and one month and a second is 2678401.
        int secs;
    } cases[] = {
        {"000001000000000R", 86400}, {"010000000000000R", 32140800}, {"000100000001000R", 2678401},
        {"231114221320000+", 0},     {"231114231320004+", 0},  // one hour ahead, one hour east
        {"231114211320004-", 0},                               // one hour behind, one hour west
        {"231115221320000+", 86400}, {"231114221320000X", 0},        {"", 0},
    };
    // An unknown zone sign and an empty text both read as 0, while the null pointer in the next
    // check gives -1.
    for (const Case &c : cases) EXPECT_EQ(smpp_parsevp(nullptr, c.text, now), c.secs) << c.text;
    EXPECT_EQ(smpp_parsevp(nullptr, nullptr, now), -1);
    // 99 years do not fit 32 bits: the furthest time stands for them.
    EXPECT_EQ(smpp_parsevp(nullptr, "990000000000000R", now), 2147483647);

    Buf rel;
    // 86400 + 3661 is one day, one hour, one minute and one second, hence the four 01 groups.
    smpp_print_reltime(&rel.v, 86400 + 3661);
    EXPECT_EQ(rel.str(), "000001010101000R");
    EXPECT_EQ(smpp_parsevp(nullptr, rel.v.ptr, now), 86400 + 3661);
    Buf abs;
    smpp_print_abstime(&abs.v, now + 600, nullptr);
    EXPECT_EQ(abs.str(), "231114222320000+");
    EXPECT_EQ(smpp_parsevp(nullptr, abs.v.ptr, now), 600);
    Buf tz;
    // A zone text passed in takes the place of the last three characters; the clock digits stay as
    // in the call without one.
    smpp_print_abstime(&tz.v, now, "04+");
    EXPECT_EQ(tz.str(), "231114221320004+");
}

// A thread prints the same second again from what it kept; a changed zone setting is not
// answered from there.
TEST(SmppTime, AbsoluteTimeFollowsTheZoneWhenTheSameSecondIsPrintedAgain) {
    time_t now = 1700000000;  // 2023-11-14 22:13:20 UTC
    const char *was = getenv("TZ");
    // Copied, because the pointer from getenv may no longer hold the old value once setenv has
    // run.
    std::string saved = was ? was : "";
    auto print = [&](time_t when) {
        Buf b;
        smpp_print_abstime(&b.v, when, nullptr);
        return b.str();
    };
    // The order of the rows matters: the same second comes twice under one zone, then under
    // another, and at the end under the first again, so a kept text that ignored the zone would
    // show.
    struct Case {
        const char *zone;
        time_t when;
        const char *text;
    } cases[] = {
        {"UTC", now, "231114221320000+"},
        {"UTC", now, "231114221320000+"},
        {"UTC", now + 1, "231114221321000+"},
        {"UTC", now, "231114221320000+"},
        {"XST-5:30", now, "231115034320022+"},  // five and a half hours east: 22 quarters
        {"XST-5:30", now, "231115034320022+"},
        {"XST3", now, "231114191320012-"},  // three hours west
        {"UTC", now, "231114221320000+"},
    };
    for (const Case &c : cases) {
        // In TZ a minus sign means east of Greenwich. XST-5:30 moves 22:13:20 to 03:43:20 on the
        // next day and gives 5.5 * 4 = 22 quarter hours.
        setenv("TZ", c.zone, 1);
        tzset();
        EXPECT_EQ(print(c.when), c.text) << c.zone << " " << long(c.when);
        // The same, with the variable read by the caller.
        Buf b;
        smpp_print_localtime(&b.v, c.when, getenv("TZ"));
        EXPECT_EQ(b.str(), c.text) << c.zone;
    }
    // Unset and empty are different settings, so a variable that was not there is removed again.
    // The tzset at the end lets later tests print in the old zone.
    if (was)
        setenv("TZ", saved.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}

TEST(SmppHexId, HexIdsBecomeDecimalUpTo128Bits) {
    struct Case {
        const char *in, *out;
        // 32 hex digits are the full 128 bits; the case of 33 digits is refused.
        int rc;
    } cases[] = {
        {"1A", "26", 0},
        {"FF", "255", 0},
        {"ff", "255", 0},
        {"0", "0", 0},
        {"00000000000000000", "0", 0},
        {"FFFFFFFFFFFFFFFF", "18446744073709551615", 0},
        {"FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF", "340282366920938463463374607431768211455", 0},
        {"123456789012345678901234567890123", "123456789012345678901234567890123", -1},
        {"12G4", "12G4", -1},
    };
    for (const Case &c : cases) {
        Buf id(std::string(c.in));
        // The buffer is both input and output. When the conversion fails, it keeps the text it
        // came with, as the last two cases show.
        EXPECT_EQ(smpp_hex_to_decimal(nullptr, &id.v), c.rc) << c.in;
        EXPECT_EQ(id.str(), c.out) << c.in;
    }
}

TEST(SmppHexId, DecimalIdsBecomeHexForCancelAndAnswers) {
    struct Case {
        const char *in;
        // The least number of digits, filled up with zeros on the left; 0 asks for no filling. It
        // never cuts: 2 to the power 64 needs 17 digits and gets them although 8 are asked for.
        int digits;
        const char *out;
    } cases[] = {
        {"255", 8, "000000FF"},
        {"10", 0, "A"},
        {"255", 0, "FF"},
        {"18446744073709551616", 8, "10000000000000000"},
        {"340282366920938463463374607431768211455", 8, "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF"},
    };
    for (const Case &c : cases) {
        Buf out;
        EXPECT_EQ(smpp_decimal_to_hex(c.in, c.digits, &out.v), 0) << c.in;
        EXPECT_EQ(out.str(), c.out) << c.in;
    }
    // An empty text, a letter, 2 to the power 128, which is one more than fits, and a sign. The
    // output stays empty in each case.
    for (const char *bad : {"", "12a", "340282366920938463463374607431768211456", "-1"}) {
        Buf out;
        EXPECT_EQ(smpp_decimal_to_hex(bad, 8, &out.v), -1) << bad;
        EXPECT_EQ(out.v.len, 0u);
    }
    // A client's "10" under HEXID is message 16, not 10.
    Buf q(std::string("10"));
    ASSERT_EQ(smpp_hex_to_decimal(nullptr, &q.v), 0);
    EXPECT_EQ(q.str(), "16");
}

TEST(SmppStatus, IntakeResultsAndMessageStatesMapAsAgreed) {
    EXPECT_EQ(smpp_status_from_intake(0), 0);
    // Different intake results may share a status, here 11 and 20, so the result cannot be told
    // back from the status.
    EXPECT_EQ(smpp_status_from_intake(11), 69);
    EXPECT_EQ(smpp_status_from_intake(20), 69);
    EXPECT_EQ(smpp_status_from_intake(19), 98);
    EXPECT_EQ(smpp_status_from_intake(17), 20);
    EXPECT_EQ(smpp_status_from_intake(1), 20);
    EXPECT_EQ(SMPP_ESME_RINVOPTPARSTREAM, 192);
    // Pairs of input and expected output. The two tables are not inverses: 8 goes out as 1, and 1
    // comes back as 2.
    int fromqrp[][2] = {{1, 2}, {2, 1}, {8, 1}, {10, 1}, {3, 5}, {4, 4},
                        {7, 4}, {5, 3}, {6, 8}, {0, 7},  {9, 7}, {11, 7}};
    for (auto &p : fromqrp) EXPECT_EQ(smpp_statusfromqrp(p[0]), p[1]) << p[0];
    int toqrp[][2] = {{1, 2}, {2, 1},  {3, 5}, {4, 4},  {5, 3},
                      {7, 3}, {6, 10}, {8, 6}, {0, 11}, {9, 11}};
    for (auto &p : toqrp) EXPECT_EQ(smpp_statustoqrp(p[0]), p[1]) << p[0];
}

TEST(SmppCodec, GoldenPdusDecodeAndEncodeBackUnchanged) {
    for (const auto &g : kuvtest::smpp_golden_pdus()) {
        Bytes wire = hx(g.hex);
        Op op;
        ASSERT_EQ(decode(wire, op.get()), SMPP_FRAME_OK) << g.name;
        EXPECT_EQ(op->header.command_id, g.command_id) << g.name;
        std::string name = g.name;
        // Bodies the gateway never writes itself, and a receipt id that gains its NUL only
        // through the receipt builder.
        if (name == "submit_multi" || name == "alert_notification" || name == "deliver_sm_receipt")
            continue;
        EXPECT_EQ(encode(op.get()), wire) << g.name;
    }
}

TEST(SmppCodec, InterfaceVersionsTravelAsTheirDecimalDigits) {
    // The two decimal digits become the two hex digits of the octet, so 34 is sent as 0x34, which
    // is 52, and not as the number 34 itself.
    int pairs[][2] = {{33, 0x33}, {34, 0x34}, {50, 0x50}};
    for (auto &p : pairs) {
        EXPECT_EQ(smpp_version_to_wire(p[0]), p[1]);
        EXPECT_EQ(smpp_version_from_wire(p[1]), p[0]);
    }
    // A received 0x50 is above the 34 a connector may allow; 0x00 reads as 0.
    EXPECT_GT(smpp_version_from_wire(0x50), 34);
    EXPECT_EQ(smpp_version_from_wire(0x00), 0);
}

// A record set up again after use, with or without the caller's storage, reads as a fresh one:
// every number at its mark for absent, every text empty (also read as a C string), no TLV;
// and the same PDU decodes and encodes to the same bytes each time.
TEST(SmppCodec, ARecordSetUpAgainAfterUseIsBlank) {
    // Longer than the 254 octets of a short message and than the 64 octets of area, so the rounds
    // with storage meet a body that does not fit it.
    std::string longtext(300, 'x');
    Bytes wire;
    {
        Op op(SMPP_SUBMIT_SM, 0, 9);
        set(&op->sourceaddr, "4670000001");
        set(&op->destaddr, "4670123456");
        op->data_coding = 8;
        set(&op->message_payload, longtext);
        set(&op->receipted_message_id, "abc");
        qrp_option_add2(&op->oh, 0x1401, "AB", 2);
        wire = encode(op.get());
    }
    char area[64];
    smpp_op_t op;
    Bytes first;
    // Rounds 0 and 2 run without storage, 1 and 3 with it, all on the same record, so anything
    // left from the round before would show in the checks below.
    for (int round = 0; round < 4; round++) {
        bool storage = round % 2 == 1;
        smpp_op_init(&op, storage ? area : nullptr, storage ? sizeof area : 0);
        const int absent_minus_one[] = {op.addr_ton,
                                        op.addr_npi,
                                        op.data_coding,
                                        op.destaddrnpi,
                                        op.destaddrton,
                                        op.destport,
                                        op.esm_class,
                                        op.interface_version,
                                        op.more_messages_to_send,
                                        op.registered_delivery,
                                        op.sar_msg_ref_num,
                                        op.sar_segment_seqnum,
                                        op.sar_total_segments,
                                        op.sm_length,
                                        op.sourceaddrnpi,
                                        op.sourceaddrton,
                                        op.source_network_type,
                                        op.sourceport,
                                        op.user_message_reference};
        for (int v : absent_minus_one) EXPECT_EQ(v, -1) << "round " << round;
        const int absent_zero[] = {
            op.dest_addr_subunit,  op.error_code,           op.message_state,
            op.message_state2,     op.priority_flag,        op.protocol_id,
            op.replace_if_present, op.sc_interface_version, op.sm_default_msg_id,
            op.header.datalen,     op.header.trn,           op.header.command_status};
        for (int v : absent_zero) EXPECT_EQ(v, 0) << "round " << round;
        // This number has a mark of its own, not the -1 or 0 of the groups above.
        EXPECT_EQ(op.qos_time_to_live, INT32_MIN);
        EXPECT_EQ(op.header.command_id, 0u);
        EXPECT_EQ(qrp_oh_noptions(&op.oh), 0);
        // data is the text that starts out in the caller's storage.
        EXPECT_EQ(op.data.ptr == area, storage);
        const vbuf_t *texts[] = {&op.data,
                                 &op.address_range,
                                 &op.billing_id,
                                 &op.destaddr,
                                 &op.dest_sub_address,
                                 &op.its_session_info,
                                 &op.messageid,
                                 &op.message_payload,
                                 &op.network_error_code,
                                 &op.password,
                                 &op.receipted_message_id,
                                 &op.schedule_delivery_time,
                                 &op.service_type,
                                 &op.shortmessage,
                                 &op.additional_status_info_text,
                                 &op.source_sub_address,
                                 &op.sourceaddr,
                                 &op.sourceaddr_readable,
                                 &op.system_id,
                                 &op.system_type,
                                 &op.validity_period};
        for (const vbuf_t *t : texts) {
            EXPECT_EQ(t->len, 0u) << "round " << round;
            EXPECT_EQ(t->maxlen, 0u);
            // The cast is needed because vbuf_tostring takes a buffer it may change, while the
            // table holds const pointers.
            EXPECT_STREQ(vbuf_tostring(const_cast<vbuf_t *>(t)), "");
        }
        op.header.command_id = SMPP_SUBMIT_SM;
        op.header.trn = 9;
        ASSERT_EQ(decode(wire, &op), SMPP_FRAME_OK);
        EXPECT_EQ(text(op.message_payload), longtext);
        EXPECT_EQ(text(op.sourceaddr), "4670000001");
        EXPECT_STREQ(qrp_oh_get(&op.oh, 0x1401), "AB");
        Bytes again = encode(&op);
        // The first round sets the bytes that the later ones have to match, with and without
        // storage.
        if (round == 0) first = again;
        EXPECT_EQ(again, first) << "round " << round;
        smpp_op_clear(&op);
    }
}

// A header lands the same in a buffer with room, one just too small for it, a limited one and
// one on its inline store, after what the buffer held; it reads back word for word.
TEST(SmppCodec, HeaderBytesAreTheSameInEveryBuffer) {
    // The first field, the length, is left at 0: the word written comes from the third argument of
    // smpp_build_header, 0x8000. The negative status goes out as fffffffe.
    const smpp_header_t h = {0, 0x80000004u, -2, 0x7f00ff01};
    const Bytes want = hx("00008000 80000004 fffffffe 7f00ff01");
    // Four octets, a header of 16 and the closing NUL make 21, so 21 and 22 lie right at the edge.
    // 0 stands for a buffer without a store from the caller.
    for (size_t size : {size_t(64), size_t(21), size_t(22), size_t(0)}) {
        for (int limited = 0; limited < 2; limited++) {
            char store[64];
            vbuf_t v;
            if (size)
                vbuf_initbuf(&v, store, size);
            else
                vbuf_init0(&v);
            // 40 is more than the 20 octets written, so the limit is present but must not cut
            // anything.
            if (limited) vbuf_setmaxlen(&v, 40);
            vbuf_append2(&v, "\x01\x02\x03\x04", 4);
            smpp_build_header(&v, &h, 0x8000);
            Bytes got(v.ptr, v.ptr + v.len);
            ASSERT_EQ(got.size(), 20u) << size << " " << limited;
            EXPECT_EQ(Bytes(got.begin(), got.begin() + 4), hx("01020304"));
            EXPECT_EQ(Bytes(got.begin() + 4, got.end()), want) << size << " " << limited;
            // The octet after the contents is a NUL that the length does not count.
            EXPECT_EQ(v.ptr[v.len], 0);
            smpp_header_t back;
            smpp_parse_header(v.ptr + 4, &back);
            // Reading turns the length of the whole PDU into that of its body, so the 16 octets of
            // the header come off.
            EXPECT_EQ(back.datalen, 0x8000 - 16);
            EXPECT_EQ(back.command_id, h.command_id);
            EXPECT_EQ(back.command_status, h.command_status);
            EXPECT_EQ(back.trn, h.trn);
            vbuf_freeptr(&v);
        }
    }
}
