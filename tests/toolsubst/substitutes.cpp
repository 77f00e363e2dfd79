// The tools' link substitutes, linked as the tools link them: neutral answers, a driver
// library that does not exist, and the shared modules' settings at their defaults.
#include <gtest/gtest.h>

#include "foundation/dynconf3.h"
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

}  // namespace
