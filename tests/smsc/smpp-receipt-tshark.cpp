// tshark's SMPP dissector on the receipts we write: the deliver_sm and data_sm of a report
// carry the receipt text and the TLVs message_state, receipted_message_id and
// network_error_code, each read by the dissector as we meant it and nothing malformed.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "connectors/qeutil.h"
#include "messages/dlr.h"
#include "messages/keyword.h"
#include "messages/queue.h"
#include "smsc/smpp.h"
#include "support/bytes.h"
#include "support/connfixture.h"
#include "support/testdir.h"
#include "support/tshark.h"

using kuvtest::Bytes;

namespace {

using kuvtest::Capture;
using kuvtest::dissect;
using kuvtest::have_tshark;

// Encodes op for a 3.4 session and returns the bytes in a vector of their own, copied before the
// encoder's buffer is freed. A failed encode is reported, but the test goes on.
Bytes encoded(smpp_op_t *op) {
    vbuf_t out;
    vbuf_init0(&out);
    EXPECT_EQ(smpp_op_encode(op, &out, 34), 0);
    Bytes b(reinterpret_cast<unsigned char *>(out.ptr),
            reinterpret_cast<unsigned char *>(out.ptr) + out.len);
    vbuf_freeptr(&out);
    return b;
}

}  // namespace

TEST(SmppReceiptTshark, DissectorReadsOurReceipts) {
    if (!have_tshark()) GTEST_SKIP() << "tshark is not installed (scripts/setup installs it)";
    // tzset makes the changed TZ take effect in this process, so that dates in the receipt text do
    // not depend on the machine's zone.
    setenv("TZ", "UTC", 1);
    tzset();
    kuvtest::TestDir dir;
    kuvtest::TestConn conn("in", PROTOCOL_SMPP);
    connectorthread_t ct{};
    ct.cc = &conn.cc;
    QE *qe = qe_create_at(1700000000);
    qe_option_addtime(qe, QRP_KEY_STARTSECS, 1700000000);
    // The engine's id in decimal. With the HEXID flag set below it goes out as FF, and both the
    // text and the TLV are checked for that form.
    qe_option_replace(qe, QRP_KEY_MESSAGEIDIN, "255");
    qe_option_replaceint(qe, QRP_KEY_STATUS, QRP_STATUS_FAILED);
    qe_option_replaceint(qe, QRP_KEY_NETWORK_ERROR, 0x0102);
    qe_option_replaceint(qe, QRP_KEY_MSGTYPE, DLR_MSGTYPE_DLR);
    conn.c.flags |= CONNECTOR_FLAG_HEXID;

    Capture cap;
    std::vector<std::string> texts;
    // The order of the commands is the order of the packets, and so of the rows: row 0 is the
    // deliver_sm and row 1 the data_sm.
    for (unsigned cmd : {SMPP_DELIVER_SM, SMPP_DATA_SM}) {
        smpp_op_t op;
        smpp_op_init(&op, nullptr, 0);
        op.header = {0, cmd, 0, cmd == SMPP_DELIVER_SM ? 7 : 8};
        op.esm_class = 4;
        op.data_coding = 0;
        vbuf_append(&op.sourceaddr, "4922");
        vbuf_append(&op.destaddr, "4911");
        vbuf_t text;
        vbuf_init0(&text);
        smpp_receipt_text(&conn.cc, qe, &text);
        texts.emplace_back(text.ptr, text.len);
        // The last argument chooses where the text goes: message_payload for data_sm,
        // short_message otherwise. The two checks at the end of the test, on length and on
        // payload, depend on it.
        smpp_place_message(&op, nullptr, 0, text.ptr, int(text.len), cmd == SMPP_DATA_SM);
        vbuf_freeptr(&text);
        smpp_set_receipt_optionals(&ct, &op, qe, cmd);
        // The packet is encoded while op still holds its fields; smpp_op_clear comes after.
        cap.add(encoded(&op));
        smpp_op_clear(&op);
    }
    qe_free(qe);
    std::string pcap = dir.file("receipts.pcap");
    cap.save(pcap);

    // The position of a name here is its column in a row, so r[3] is message_state and r[8] the
    // payload. A new field belongs at the end, or the indexes below must move with it.
    std::vector<std::string> fields = {"smpp.command_id",           "_ws.malformed",
                                       "smpp.esm.submit.msg_type",  "smpp.message_state",
                                       "smpp.receipted_message_id", "smpp.network_error.type",
                                       "smpp.network_error.code",   "smpp.sm_length",
                                       "smpp.message_payload"};
    auto rows = dissect(dir, pcap, fields);
    // Fatal, because both rows are indexed below without another look at the size.
    ASSERT_EQ(rows.size(), 2u) << "tshark did not read the capture";
    EXPECT_EQ(texts[0].substr(0, 6), "id:FF ");
    for (size_t i = 0; i < 2; i++) {
        const auto &r = rows[i];
        EXPECT_EQ(r[0], i == 0 ? "0x00000005" : "0x00000103");
        EXPECT_TRUE(r[1].empty()) << "malformed for tshark: " << i;
        EXPECT_EQ(r[2], "0x01");  // the message type "SMSC delivery receipt"
        EXPECT_EQ(r[3], "5");     // UNDELIVERABLE
        // 255 in hexadecimal, without the NUL that ends the TLV on the wire.
        EXPECT_EQ(r[4], "FF");
        EXPECT_EQ(r[5], "3");  // GSM
        // The network error comes out as the two bytes set on the entry, behind the type byte
        // checked above.
        EXPECT_EQ(r[6], "0x0102");
    }
    // The text as bytes: in short_message of the deliver_sm, in message_payload of data_sm.
    EXPECT_EQ(rows[0][7], std::to_string(texts[0].size()));
    std::string hex;
    // Unsigned, so that a byte above 0x7F is not sign-extended and printed as eight digits. Each
    // byte gives two lower-case digits, to compare with the payload as tshark prints it.
    for (unsigned char ch : texts[1]) {
        char b[3];
        snprintf(b, sizeof b, "%02x", ch);
        hex += b;
    }
    EXPECT_EQ(rows[1][8], hex);
}
