// The test-owned UCP SMSC as other tests rely on it: it logs clients in, answers submits with
// distinct time stamps, and misbehaves exactly as told; its frames read back through the
// driver's codec.
#include <gtest/gtest.h>

#include <string>

#include "smsc/ucp.h"
#include "support/ucppeer.h"

namespace {

using kuvtest::UcpFrame;

// A refused login leaves the connection open, so the right password is tried on the same one.
TEST(UcpPeer, LoginAndSubmits) {
    kuvtest::UcpPeer smsc;
    smsc.user = "kuv";
    smsc.password = "pw";
    ASSERT_GT(smsc.start(), 0);
    kuvtest::UcpClient c;
    ASSERT_TRUE(c.connect_to(smsc.port()));
    UcpFrame r;
    ASSERT_TRUE(c.login("kuv", "nope", &r));
    EXPECT_EQ(r.field(0) + "/" + r.field(1), "N/07");
    ASSERT_TRUE(c.login("kuv", "pw", &r));
    EXPECT_EQ(r.field(0), "A");
    std::string stamps[2];
    for (auto &s : stamps) {
        c.request(51, kuvtest::ucp_peer_submit_fields("4670", "123", "hi"));
        ASSERT_TRUE(c.read_match('R', 51, &r, 5000));
        ASSERT_TRUE(r.sum_ok);
        // The third field is the recipient, a colon and the time stamp; "4670:" is five characters
        // long, so the stamp starts at offset 5.
        ASSERT_EQ(r.field(2).substr(0, 5), "4670:");
        s = r.field(2).substr(5);
        // The driver's reader takes the answer as the SMSC meant it.
        ucp_op_t op;
        ucp_op_init(&op, nullptr, 0);
        size_t used = 0;
        ASSERT_EQ(ucp_frame_decode(nullptr, r.raw.data(), r.raw.size(), &op, &used), 0);
        EXPECT_EQ(std::string(op.field_scts.ptr, op.field_scts.len), s);
        ucp_op_clear(&op);
    }
    // Both submits can fall within one second, yet their stamps must differ, since a stamp is what
    // identifies a message later.
    EXPECT_NE(stamps[0], stamps[1]);
    EXPECT_EQ(smsc.count(51), 2u);
    ASSERT_EQ(smsc.acks().size(), 2u);
    EXPECT_EQ(smsc.acks()[1].scts, stamps[1]);
}

// The mode is switched between submits on one open connection. SHORT_FRAME has to come last,
// because the half frame stays in the stream and would spoil the reading of any answer after it.
TEST(UcpPeer, MisbehavesOnDemand) {
    kuvtest::UcpPeer smsc;
    ASSERT_GT(smsc.start(), 0);
    kuvtest::UcpClient c;
    ASSERT_TRUE(c.connect_to(smsc.port()));
    UcpFrame r;
    auto submit = [&] { c.request(51, kuvtest::ucp_peer_submit_fields("4670", "123", "hi")); };

    smsc.mode = kuvtest::UcpPeer::BAD_CHECKSUM;
    submit();
    ASSERT_TRUE(c.read(&r, 5000));
    EXPECT_FALSE(r.sum_ok);
    ucp_op_t op;
    ucp_op_init(&op, nullptr, 0);
    size_t used = 0;
    // The frame is complete, so the driver's decoder must report the checksum and not ask for more
    // data.
    EXPECT_EQ(ucp_frame_decode(nullptr, r.raw.data(), r.raw.size(), &op, &used), UCP_READ_BADSUM);
    ucp_op_clear(&op);

    smsc.mode = kuvtest::UcpPeer::NACK_NO_EC;
    submit();
    ASSERT_TRUE(c.read(&r, 5000));
    // A refusal without an error code: both the code and the text after it are empty.
    EXPECT_EQ(r.field(0) + "/" + r.field(1) + "/" + r.field(2), "N//");

    smsc.mode = kuvtest::UcpPeer::NACK_ALL;
    submit();
    ASSERT_TRUE(c.read(&r, 5000));
    EXPECT_EQ(r.field(0) + "/" + r.field(1), "N/04");

    smsc.mode = kuvtest::UcpPeer::SILENT;
    submit();
    // Silence can only be shown by waiting, so 300 ms is kept short against the 5000 ms allowed
    // for real answers.
    EXPECT_FALSE(c.read(&r, 300));

    smsc.mode = kuvtest::UcpPeer::SHORT_FRAME;
    submit();
    EXPECT_FALSE(c.read(&r, 300)) << "half a frame never completes";
    // Submits count when they arrive, whatever the answer: one for each of the five modes, the
    // silent one included.
    EXPECT_EQ(smsc.count(51), 5u);
}

}  // namespace
