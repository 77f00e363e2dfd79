// General settings the daemon hands on at start-up and at every refresh: the internal
// character code of text, the delay of new connections after a disconnect, and the bounds on
// what an HTTP peer may make the gateway hold.
#include <gtest/gtest.h>

#include <string>

#include "connectors/connector-complete.h"
#include "connectors/connector-convert.h"
#include "foundation/dynconf3.h"
#include "foundation/recode.h"
#include "services/kuvd-engine.h"
#include "support/testdir.h"
#include "webmail/http.h"

namespace {

TEST(EngineSettings, ReadAgainAtEveryRefresh) {
    kuvtest::TestDir dir;
    dynconf3_init();
    struct Case {
        const char *cfg;
        int charcode, sleep;
        http_limits_t http;
    } cases[] = {
        {"DEFAULT_CHARCODE_TEXT=UTF-8\nREFRESH_SLEEP=3\nHTTP_MAXHEADERLINE=1024\n"
         "HTTP_MAXHEADERS=10\nHTTP_MAXBODY=4096\nHTTP_MAXCOOKIES=5\nHTTP_MAXCOOKIEBYTES=512\n",
         charcode_parse("UTF-8"),
         3,
         {1024, 10, 4096, 5, 512}},
        // unset again: back to the defaults
        {"",
         0,
         0,
         {HTTP_MAXHEADERLINE_DEFAULT, HTTP_MAXHEADERS_DEFAULT, HTTP_MAXBODY_DEFAULT,
          HTTP_JAR_MAXCOOKIES_DEFAULT, HTTP_JAR_MAXBYTES_DEFAULT}},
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
        http_limits_t got;
        http_limits_get(&got);
        EXPECT_EQ(got.maxheaderline, c.http.maxheaderline);
        EXPECT_EQ(got.maxheaders, c.http.maxheaders);
        EXPECT_EQ(got.maxbody, c.http.maxbody);
        EXPECT_EQ(got.jar_maxcookies, c.http.jar_maxcookies);
        EXPECT_EQ(got.jar_maxbytes, c.http.jar_maxbytes);
        dynconf3_discard(dc);
    }
    dynconf3_destroy();
}

}  // namespace
