// General settings the daemon hands to the connector engine at start-up and at every refresh:
// the internal character code of text and the delay of new connections after a disconnect.
#include <gtest/gtest.h>

#include <string>

#include "connectors/connector.h"
#include "foundation/dynconf3.h"
#include "foundation/recode.h"
#include "services/kuvd-engine.h"
#include "support/testdir.h"

namespace {

TEST(EngineSettings, ReadAgainAtEveryRefresh) {
    kuvtest::TestDir dir;
    dynconf3_init();
    struct Case {
        const char *cfg;
        int charcode, sleep;
    } cases[] = {
        {"DEFAULT_CHARCODE_TEXT=UTF-8\nREFRESH_SLEEP=3\n", charcode_parse("UTF-8"), 3},
        {"", 0, 0},  // unset again: back to the defaults
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.cfg);
        dir.write("server.cfg", c.cfg);
        dynconf3_t *dc = dynconf3_new();
        ASSERT_NE(dc, nullptr);
        kuvd_update_connector_settings(dc);
        kuvd_refresh_limits(dc);
        EXPECT_EQ(default_charcode_text, c.charcode);
        EXPECT_EQ(refresh_sleep, c.sleep);
        dynconf3_discard(dc);
    }
    dynconf3_destroy();
}

}  // namespace
