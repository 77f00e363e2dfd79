// The status an SMPP session answers with for a UCP proxy partner's error code: the built-in
// rows, a UCP_TO_SMPP_MAP file read on top of them, and the map's life with its connector.
#include <gtest/gtest.h>

#include "connectors/connector.h"
#include "smsc/smpp.h"
#include "stores/tcdb.h"
#include "support/testdir.h"

namespace {

const int kDefault = 255;  // the caller's answer for a code the map does not know

struct Connector {
    connector_t *c = connector_create("smpp");
    Connector() {
        c->protocol = PROTOCOL_SMPP;
        smpp_func_setup(c);
    }
    ~Connector() { connector_free(c); }
    int status(int ucp) { return map_get(c->ucp_to_smpp_map, ucp, kDefault); }
};

TEST(SmppUcpMap, BuiltInRows) {
    Connector k;
    ASSERT_NE(k.c->ucp_to_smpp_map, nullptr);
    const std::pair<int, int> rows[] = {
        {1, 8},   {2, 255},  {3, 3},    {4, 3},    {5, 100},  {6, 11},   {7, 13},
        {8, 255}, {11, 255}, {12, 6},   {13, 6},   {14, 255}, {21, 255}, {22, 98},
        {23, 21}, {24, 194}, {25, 255}, {26, 21},  {27, 12},  {28, 255}, {30, 255},
        {31, 21}, {32, 21},  {33, 255}, {38, 255}, {103, 21}, {104, 20},
    };
    for (const auto &[ucp, smpp] : rows) EXPECT_EQ(k.status(ucp), smpp) << "UCP " << ucp;
    // Codes outside the table fall to the caller's default, whatever it is.
    for (int ucp : {0, 39, 100, 102, 105, -1})
        EXPECT_EQ(map_get(k.c->ucp_to_smpp_map, ucp, -7), -7) << "UCP " << ucp;
}

TEST(SmppUcpMap, FileLinesReplaceTheirCodesOnly) {
    kuvtest::TestDir dir;
    dir.write("ucp2smpp.map", "# ours\n24 88\n\n200 17\n");
    Connector k;
    EXPECT_EQ(smpp_read_ucp_to_smpp_map(k.c, "ucp2smpp.map"), 0);
    EXPECT_EQ(k.status(24), 88);
    EXPECT_EQ(k.status(200), 17);
    EXPECT_EQ(k.status(5), 100);
    // A missing file leaves the map as it was and says so.
    EXPECT_NE(smpp_read_ucp_to_smpp_map(k.c, "nowhere.map"), 0);
    EXPECT_EQ(k.status(24), 88);
}

TEST(SmppUcpMap, AFileReadBeforeTheSetUpStillHasTheBuiltInRows) {
    kuvtest::TestDir dir;
    dir.write("m", "24 88\n");
    connector_t *c = connector_create("early");
    EXPECT_EQ(smpp_read_ucp_to_smpp_map(c, dir.file("m").c_str()), 0);
    c->protocol = PROTOCOL_SMPP;
    smpp_func_setup(c);  // keeps the map it finds
    EXPECT_EQ(map_get(c->ucp_to_smpp_map, 24, kDefault), 88);
    EXPECT_EQ(map_get(c->ucp_to_smpp_map, 1, kDefault), 8);
    connector_free(c);
}

TEST(SmppUcpMap, RebuiltWhenTheConnectorIsReadAgain) {
    kuvtest::TestDir dir;
    dir.write("m", "24 88\n");
    Connector k;
    ASSERT_EQ(smpp_read_ucp_to_smpp_map(k.c, "m"), 0);
    // A refresh clears the connector without setting the protocol up again: the built-in
    // rows are back and the file's are gone until the keyword is read again.
    connector_clear(k.c, 0);
    ASSERT_NE(k.c->ucp_to_smpp_map, nullptr);
    EXPECT_EQ(k.status(24), 194);
    smpp_cleanup_connector(k.c);
    EXPECT_EQ(k.c->ucp_to_smpp_map, nullptr);
    EXPECT_EQ(k.status(24), kDefault);
    smpp_cleanup_connector(k.c);  // nothing left to free
}

TEST(SmppUcpMap, OtherProtocolsGetNoMap) {
    connector_t *c = connector_create("ucp");
    c->protocol = PROTOCOL_UCP;
    connector_clear(c, 0);
    EXPECT_EQ(c->ucp_to_smpp_map, nullptr);
    connector_free(c);
}

}  // namespace
