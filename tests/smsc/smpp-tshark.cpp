// An independent reading of our bytes: the golden PDUs and PDUs of our own encoder go into a
// capture file, one TCP segment each towards port 2775, and tshark's SMPP dissector must
// see each as the command we meant, with the fields we wrote and nothing malformed.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "smsc/smpp.h"
#include "support/smpp-golden.h"
#include "support/testdir.h"
#include "support/tshark.h"

using kuvtest::Bytes;
using kuvtest::hx;

namespace {

using kuvtest::Capture;
using kuvtest::dissect;
using kuvtest::have_tshark;

// Values are compared as text, so this gives tshark's form with all eight digits: 4 becomes
// 0x00000004.
std::string hex32(unsigned v) {
    char buf[16];
    snprintf(buf, sizeof buf, "0x%08x", v);
    return buf;
}

// The bytes are copied out before the buffer is freed. A failed encode is reported but still
// returns what was written, so the capture keeps one packet per expectation.
Bytes encoded(smpp_op_t *op, int version = 34) {
    vbuf_t out;
    vbuf_init0(&out);
    EXPECT_EQ(smpp_op_encode(op, &out, version), 0);
    Bytes b(reinterpret_cast<unsigned char *>(out.ptr),
            reinterpret_cast<unsigned char *>(out.ptr) + out.len);
    vbuf_freeptr(&out);
    return b;
}

}  // namespace

TEST(SmppTshark, DissectorReadsEveryGoldenAndEncodedPdu) {
    if (!have_tshark()) GTEST_SKIP() << "tshark is not installed (scripts/setup installs it)";
    kuvtest::TestDir dir;
    // One expected packet: fields maps a tshark field name to the text tshark prints for it, and
    // an empty map checks only the command and the well-formedness.
    struct Expect {
        std::string name;
        unsigned command_id;
        std::map<std::string, std::string> fields;
    };
    // Grows in step with cap: entry i describes packet i, so each cap.add needs its push_back in
    // the same order.
    std::vector<Expect> expect;
    Capture cap;
    for (const auto &g : kuvtest::smpp_golden_pdus()) {
        cap.add(hx(g.hex));
        expect.push_back({g.name, g.command_id, {}});
    }
    // These go by position, so the first two golden PDUs must stay a bind with these credentials
    // and a PDU carrying SC_interface_version. 52 is 0x34 in decimal.
    expect[0].fields = {
        {"smpp.system_id", "user"}, {"smpp.password", "pw"}, {"smpp.interface_version", "52"}};
    expect[1].fields = {{"smpp.SC_interface_version", "52"}};

    // Our encoder: 206 octets in short_message, more in message_payload.
    smpp_op_t sm;
    smpp_op_init(&sm, nullptr, 0);
    sm.header = {0, SMPP_SUBMIT_SM, 0, 100};
    // The header holds a zero octet, so its length is given. 6 octets with 200 of text make 206
    // and fit short_message; with 250 they make 256, above the 254 it can hold.
    std::string udh("\x05\x00\x03\x01\x02\x01", 6), t200(200, 'a'), t250(250, 'b');
    smpp_place_message(&sm, udh.data(), 6, t200.data(), 200, 0);
    // The bit that says the text begins with a user data header.
    sm.esm_class = 0x40;
    // The field has 16 bits: 70000 is 0x11170, of which 0x1170 remains.
    sm.user_message_reference = smpp_user_message_reference(70000);
    cap.add(encoded(&sm));
    expect.push_back({"submit_sm_206",
                      SMPP_SUBMIT_SM,
                      {{"smpp.sm_length", "206"}, {"smpp.user_message_reference", "0x1170"}}});
    // The same op is used again, so the longer text must take the place of the earlier one;
    // sm_length 0 shows that short_message was emptied.
    smpp_place_message(&sm, udh.data(), 6, t250.data(), 250, 0);
    sm.header.trn = 101;
    cap.add(encoded(&sm));
    expect.push_back({"submit_sm_payload", SMPP_SUBMIT_SM, {{"smpp.sm_length", "0"}}});
    smpp_op_clear(&sm);

    smpp_op_t bind;
    smpp_op_init(&bind, nullptr, 0);
    bind.header = {0, SMPP_BIND_TRANSMITTER, 0, 102};
    vbuf_append(&bind.system_id, "client");
    vbuf_append(&bind.password, "secret");
    // 0x33 is 51, which is how tshark prints it.
    bind.interface_version = 0x33;
    cap.add(encoded(&bind));
    expect.push_back({"bind_transmitter_33",
                      SMPP_BIND_TRANSMITTER,
                      {{"smpp.system_id", "client"}, {"smpp.interface_version", "51"}}});
    smpp_op_clear(&bind);

    vbuf_t nack;
    vbuf_init0(&nack);
    smpp_build_nack(&nack, SMPP_ESME_RINVCMDLEN, 103);
    cap.add(Bytes(nack.ptr, nack.ptr + nack.len));
    vbuf_freeptr(&nack);
    expect.push_back({"nack", SMPP_GENERIC_NACK, {{"smpp.command_status", "0x00000002"}}});

    std::string pcap = dir.file("smpp.pcap");
    cap.save(pcap);

    // The order matters: the checks below read the command id as column 0, the length as 1 and the
    // malformed mark as 2.
    std::vector<std::string> fields = {"smpp.command_id", "smpp.command_length", "_ws.malformed",
                                       "_ws.expert.severity"};
    std::vector<std::string> extra;
    for (const auto &e : expect)
        for (const auto &f : e.fields) {
            // A field wanted by several packets is asked for once, so each name has one column.
            bool seen = false;
            for (const auto &x : extra) seen |= x == f.first;
            if (!seen) extra.push_back(f.first);
        }
    fields.insert(fields.end(), extra.begin(), extra.end());
    auto rows = dissect(dir, pcap, fields);
    // Stops the test on a missing or extra row, since the loop below pairs rows and expectations
    // by index.
    ASSERT_EQ(rows.size(), expect.size()) << "tshark did not read the capture";
    for (size_t i = 0; i < expect.size(); i++) {
        const auto &row = rows[i];
        EXPECT_EQ(row[0], hex32(expect[i].command_id)) << expect[i].name;
        EXPECT_FALSE(row[1].empty()) << expect[i].name;
        EXPECT_TRUE(row[2].empty()) << expect[i].name << " is malformed for tshark";
        for (const auto &f : expect[i].fields) {
            // The search needs no end check: every expected name was put into fields above.
            size_t col = 0;
            while (fields[col] != f.first) col++;
            EXPECT_EQ(row[col], f.second) << expect[i].name << " " << f.first;
        }
    }
}
