// Interoperability of the codec with an independent SMPP implementation (npm smpp 0.5.1)
// over loopback: our PDUs to its fake SMSC, and its client's PDUs to us, in both directions
// down to the receipt and the unbind.
#include <gtest/gtest.h>

#include <string>

#include "smsc/smpp.h"
#include "support/nodepeer.h"
#include "support/smppwire.h"

using kuvtest::json_field;
using kuvtest::NodePeer;
using kuvtest::SmppWire;

namespace {

// Bounds each single wait rather than a whole test, so a run with several slow steps can take
// longer than this in total.
const int kWait = 10000;  // ms; generous for a loaded machine

// Owns one smpp_op_t from init to clear. Copying is deleted so that only one wrapper ever clears
// the op's buffers. Without arguments both header fields start at 0, which suits an op that
// wire.read is about to fill.
struct Op {
    smpp_op_t op;
    Op(unsigned id = 0, int trn = 0) {
        smpp_op_init(&op, nullptr, 0);
        op.header.command_id = id;
        op.header.trn = trn;
    }
    ~Op() { smpp_op_clear(&op); }
    Op(const Op &) = delete;
    smpp_op_t *operator->() { return &op; }
    smpp_op_t *get() { return &op; }
};

// Goes by len rather than a terminator, so a zero byte inside a field would still show up in a
// comparison. A buffer that was never filled has a null ptr and must have len 0; it comes out as
// an empty string.
std::string text(const vbuf_t &v) {
    return std::string(v.ptr ? v.ptr : "", v.len);
}

}  // namespace

TEST(SmppNpm, OurClientBindsSubmitsAndGetsTheReceiptFromTheNpmSmsc) {
    // A non-empty reason means the peer cannot be run here, and the test is skipped with that
    // reason instead of failing.
    std::string why = NodePeer::missing();
    if (!why.empty()) GTEST_SKIP() << why;
    NodePeer smsc("smpp-peer.js", {"server"});
    ASSERT_TRUE(smsc.started());
    std::string line;
    ASSERT_TRUE(smsc.until("\"listening\"", line, kWait)) << "the npm SMSC did not start";
    // The peer reports its own port, so the connect has to wait for this line.
    int port = std::stoi(json_field(line, "port"));

    SmppWire wire;
    ASSERT_TRUE(wire.connect(port));
    Op bind(SMPP_BIND_TRANSCEIVER, 1);
    vbuf_append(&bind->system_id, "kuv");
    vbuf_append(&bind->password, "secret");
    bind->interface_version = 0x34;
    bind->addr_ton = bind->addr_npi = 0;
    ASSERT_TRUE(wire.send(bind.get(), 34));
    {
        Op resp;
        ASSERT_EQ(wire.read(resp.get(), 34, kWait), SMPP_FRAME_OK);
        EXPECT_EQ(resp->header.command_id, SMPP_BIND_TRANSCEIVER_RESP);
        EXPECT_EQ(resp->header.command_status, 0);
        EXPECT_EQ(resp->header.trn, 1);
        EXPECT_EQ(text(resp->system_id), "npmsmsc");
    }
    ASSERT_TRUE(smsc.until("\"bind_transceiver\"", line, kWait));
    EXPECT_EQ(json_field(line, "system_id"), "kuv");
    EXPECT_EQ(json_field(line, "password"), "secret");
    // The peer prints the version byte in decimal: 0x34 is 3 * 16 + 4 = 52.
    EXPECT_EQ(json_field(line, "interface_version"), "52");

    Op sub(SMPP_SUBMIT_SM, 2);
    vbuf_append(&sub->sourceaddr, "4911");
    vbuf_append(&sub->destaddr, "4922");
    sub->sourceaddrton = sub->sourceaddrnpi = 1;
    sub->destaddrton = sub->destaddrnpi = 1;
    sub->esm_class = 0;
    sub->registered_delivery = 1;
    sub->data_coding = 0;
    // The reference is cut to 16 bits: 70000 - 65536 = 4464, the value the peer must report
    // further down.
    sub->user_message_reference = smpp_user_message_reference(70000);
    smpp_place_message(sub.get(), nullptr, 0, "hello npm", 9, 0);
    ASSERT_TRUE(wire.send(sub.get(), 34));

    std::string id;
    bool got_resp = false, got_receipt = false;
    // Exactly two PDUs are due, one response and one receipt. Two of the same kind would leave one
    // flag false and fail the check after the loop. The id is stored in the first branch and
    // compared in the second, so it has to outlive the op of each round.
    for (int i = 0; i < 2; i++) {
        Op in;
        ASSERT_EQ(wire.read(in.get(), 34, kWait), SMPP_FRAME_OK);
        if (in->header.command_id == SMPP_SUBMIT_SM_RESP) {
            got_resp = true;
            EXPECT_EQ(in->header.trn, 2);
            EXPECT_EQ(in->header.command_status, 0);
            id = text(in->messageid);
            EXPECT_FALSE(id.empty());
        } else {
            ASSERT_EQ(in->header.command_id, SMPP_DELIVER_SM);
            got_receipt = true;
            EXPECT_EQ(in->esm_class, 4);
            // The receipt travels the other way, so the addresses of the submit are swapped: 4922
            // is now the source and 4911 the destination.
            EXPECT_EQ(text(in->sourceaddr), "4922");
            EXPECT_EQ(text(in->destaddr), "4911");
            EXPECT_EQ(in->message_state2, 2);
            EXPECT_NE(text(in->shortmessage).find("stat:DELIVRD"), std::string::npos);
            EXPECT_EQ(text(in->receipted_message_id), id);  // the resp comes first
            // Repeats the receipt's trn, which ties the answer to its request. The later wait for
            // the peer's deliver_sm_resp line depends on this send.
            Op ack(SMPP_DELIVER_SM_RESP, in->header.trn);
            ASSERT_TRUE(wire.send(ack.get(), 34));
        }
    }
    EXPECT_TRUE(got_resp && got_receipt);
    // The closing quote in the pattern keeps it from matching a submit_sm_resp line.
    ASSERT_TRUE(smsc.until("\"submit_sm\"", line, kWait));
    EXPECT_EQ(json_field(line, "short_message"), "hello npm");
    EXPECT_EQ(json_field(line, "destination_addr"), "4922");
    EXPECT_EQ(json_field(line, "user_message_reference"), "4464");
    EXPECT_EQ(json_field(line, "message_id"), id);
    ASSERT_TRUE(smsc.until("\"deliver_sm_resp\"", line, kWait));
    EXPECT_EQ(json_field(line, "command_status"), "0");

    Op enq(SMPP_ENQUIRE_LINK, 3);
    ASSERT_TRUE(wire.send(enq.get(), 34));
    Op unbind(SMPP_UNBIND, 4);
    ASSERT_TRUE(wire.send(unbind.get(), 34));
    // Both requests went out before either answer is read, so this also checks that the answers
    // come back in the order of the requests.
    for (unsigned want : {SMPP_ENQUIRE_LINK_RESP, SMPP_UNBIND_RESP}) {
        Op in;
        ASSERT_EQ(wire.read(in.get(), 34, kWait), SMPP_FRAME_OK);
        EXPECT_EQ(in->header.command_id, want);
    }
}

TEST(SmppNpm, TheNpmClientBindsAndSubmitsToOurCodec) {
    std::string why = NodePeer::missing();
    if (!why.empty()) GTEST_SKIP() << why;
    SmppWire wire;
    // Listening comes before the client is started, because the port goes to it on its command
    // line.
    int port = wire.listen();
    ASSERT_GT(port, 0);
    NodePeer client("smpp-peer.js", {"client", std::to_string(port), "system_id=app",
                                     "password=pw1", "text=hi there", "receipt=1"});
    ASSERT_TRUE(client.started());
    ASSERT_TRUE(wire.accept(kWait)) << "the npm client did not connect";

    // The package binds as 5.0 unless told; that is a TLV session for us.
    Op bind;
    ASSERT_EQ(wire.read(bind.get(), 34, kWait), SMPP_FRAME_OK);
    ASSERT_EQ(bind->header.command_id, SMPP_BIND_TRANSCEIVER);
    EXPECT_EQ(text(bind->system_id), "app");
    EXPECT_EQ(text(bind->password), "pw1");
    EXPECT_EQ(bind->interface_version, 0x50);
    Op bresp(SMPP_BIND_TRANSCEIVER_RESP, bind->header.trn);
    vbuf_append(&bresp->system_id, "kuv");
    bresp->sc_interface_version = 0x34;
    ASSERT_TRUE(wire.send(bresp.get(), 34));

    Op sub;
    ASSERT_EQ(wire.read(sub.get(), 34, kWait), SMPP_FRAME_OK);
    ASSERT_EQ(sub->header.command_id, SMPP_SUBMIT_SM);
    EXPECT_EQ(text(sub->destaddr), "4922");
    EXPECT_EQ(text(sub->sourceaddr), "4911");
    EXPECT_EQ(text(sub->shortmessage), "hi there");
    EXPECT_EQ(sub->registered_delivery, 1);
    Op sresp(SMPP_SUBMIT_SM_RESP, sub->header.trn);
    vbuf_t hex;
    vbuf_init0(&hex);
    // 255 is 15 * 16 + 15, so the id sent is FF. The receipt below and the client's output are
    // both checked against that form.
    ASSERT_EQ(smpp_decimal_to_hex("255", 0, &hex), 0);  // a HEXID answer
    vbuf_appendbuf(&sresp->messageid, &hex);
    // This buffer belongs to no Op, so nothing else frees it.
    vbuf_freeptr(&hex);
    ASSERT_TRUE(wire.send(sresp.get(), 34));

    Op dlr(SMPP_DELIVER_SM, 77);
    vbuf_append(&dlr->sourceaddr, "4922");
    vbuf_append(&dlr->destaddr, "4911");
    // In SMPP an esm_class of 4 marks a delivery receipt. The id and the state are each given
    // twice, as fields of their own and inside the text, and must agree: FF with id:FF, and state
    // 2 with stat:DELIVRD.
    dlr->esm_class = 4;
    vbuf_append(&dlr->receipted_message_id, "FF");
    dlr->message_state2 = 2;
    std::string rtext =
        "id:FF sub:001 dlvrd:001 submit date:2311142213 done date:2311142214 "
        "stat:DELIVRD err:000 text:hi there";
    smpp_place_message(dlr.get(), nullptr, 0, rtext.data(), int(rtext.size()), 0);
    ASSERT_TRUE(wire.send(dlr.get(), 34));

    bool acked = false, unbound = false;
    // The client may send its unbind before or after its answer to the receipt, so either order
    // passes, but both must arrive. The unbind is answered inside the loop, before the wait for
    // the client to exit.
    for (int i = 0; i < 2; i++) {
        Op in;
        ASSERT_EQ(wire.read(in.get(), 34, kWait), SMPP_FRAME_OK);
        if (in->header.command_id == SMPP_DELIVER_SM_RESP) {
            acked = true;
            EXPECT_EQ(in->header.trn, 77);
            EXPECT_EQ(in->header.command_status, 0);
        } else {
            ASSERT_EQ(in->header.command_id, SMPP_UNBIND);
            unbound = true;
            Op uresp(SMPP_UNBIND_RESP, in->header.trn);
            ASSERT_TRUE(wire.send(uresp.get(), 34));
        }
    }
    EXPECT_TRUE(acked && unbound);
    EXPECT_EQ(client.wait(kWait), 0);
    std::string line;
    // Drains what the client printed before it exited, so that seen() holds its whole output for
    // the checks below.
    while (client.line(line, 2000)) {
    }
    std::string all;
    for (const auto &l : client.seen()) all += l + "\n";
    // The drain loop used this string too, so it is emptied first. If no submit_sm_resp line was
    // seen it stays empty and the FF check fails; if there were several, the last one counts.
    line.clear();
    for (const auto &l : client.seen())
        if (l.find("\"submit_sm_resp\"") != std::string::npos) line = l;
    EXPECT_EQ(json_field(line, "message_id"), "FF");
    EXPECT_NE(all.find("\"receipted_message_id\":\"FF\""), std::string::npos) << all;
    EXPECT_NE(all.find("\"bind_transceiver_resp\""), std::string::npos) << all;
}
