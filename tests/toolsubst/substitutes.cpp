// The tools' link substitutes, linked as the tools link them: neutral answers, a driver
// library that does not exist, and the shared modules' settings at their defaults.
#include <gtest/gtest.h>

#include "connectors/connector-address.h"
#include "connectors/connector.h"
#include "foundation/dynconf3.h"
#include "services/acl.h"
#include "stores/dlr-db.h"
#include "stores/qe-db.h"
#include "webmail/webmail.h"

namespace {

TEST(ToolSubstitutes, AnswerNeutrally) {
    EXPECT_EQ(dynconf3_get_long_value(nullptr, CONF_NO_NAME, 30), 30);
    EXPECT_EQ(dll_open("/nonexistent/driver.so"), nullptr);
    EXPECT_EQ(qe_db_queue_internally(), 1) << "queued entries stay in memory";
    EXPECT_EQ(dlr_db_queue_internally(), 1);
}

// Address checks in a tool answer as the daemon's with no list configured: every sender and
// receiver passes, empty or not, and the shared engine's check lets it through.
TEST(ToolSubstitutes, AddressChecksPassAsWithNoLists) {
    EXPECT_EQ(security_docheck(nullptr, "4670000001", ACL_USER_DESTADDR), ACL_ACCESS_OK);
    EXPECT_EQ(security_docheck(nullptr, "4670000001", ACL_USER_SOURCEADDR), ACL_ACCESS_OK);
    EXPECT_EQ(security_docheck(nullptr, "", ACL_USER_DESTADDR), ACL_ACCESS_OK);
    connector_t *c = connector_create(nullptr);
    ASSERT_NE(c, nullptr);
    connectorchild_t *cc = connectorchild_create(c, 0);
    ASSERT_NE(cc, nullptr);
    EXPECT_EQ(connector_check_address(cc, "4670000001", ACL_USER_DESTADDR), 0);
    EXPECT_EQ(connector_check_address(cc, "SENDER", ACL_USER_SOURCEADDR), 0);
    connectorchild_destroy(cc);
    connector_free(c);
}

}  // namespace
