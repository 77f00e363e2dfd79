// client.cfg as the tools read it, the option test their command lines share and the texts
// they print for a result code.
#include <gtest/gtest.h>

#include <string>

#include "foundation/memory.h"
#include "foundation/util.h"
#include "support/testdir.h"
#include "tools/client.h"

namespace {

// Each test gets a fresh directory as kuvdir, fills client.cfg there and reads the result from the
// client_* globals. Those globals outlive a test, so SetUp and TearDown both reset state; a value
// left behind would show up in the next test.
class ClientConfig : public ::testing::Test {
   protected:
    kuvtest::TestDir dir;
    void SetUp() override {
        zot_free(kuvdir);
        // A heap copy, since zot_free() releases it in TearDown.
        kuvdir = xstrdup(dir.path().c_str());
        vbuf_init(&client_port);
    }
    void TearDown() override {
        zot_free(kuvdir);
        // The next SetUp hands kuvdir to zot_free() again, so it must not keep the freed pointer.
        kuvdir = nullptr;
        client_set(&client_host, nullptr);
        client_set(&client_username, nullptr);
        client_set(&client_password, nullptr);
        vbuf_freeptr(&client_port);
    }
    // A std::string can not be built from a null pointer; "(null)" also keeps an unset value apart
    // from an empty one.
    static std::string str(const char *s) { return s ? s : "(null)"; }
};

TEST_F(ClientConfig, KeysValuesAndTheirQuirks) {
    dir.write("client.cfg",
              "# a comment\nHOST=first\nPORT=20\n\nab\nHOST=127.0.0.1\nPORT=00\nUSERNAME=\n"
              "PASSWORD=p=w\r\nHOST = x\nnoequals\n");
    // Lines without '=' such as "ab" and "noequals" do not make the read fail.
    ASSERT_EQ(client_config_read(), 0);
    EXPECT_EQ(str(client_host), "127.0.0.1") << "the last HOST counts; \"HOST \" is no key";
    EXPECT_EQ(str(vbuf_tostring(&client_port)), "2000") << "PORT values run together";
    EXPECT_EQ(str(client_username), "") << "an empty value is a value";
    EXPECT_EQ(str(client_password), "p=w\r") << "split at the first '=', CR kept";
}

TEST_F(ClientConfig, AMissingFileIsAFailure) {
    EXPECT_EQ(client_config_read(), -1);
}

TEST(ClientOption, TwoDashesOneOrTheShortName) {
    const struct {
        const char *arg, *name, *shortname;
        bool is;
    } rows[] = {
        {"--host", "--host", nullptr, true}, {"-host", "--host", nullptr, true},
        {"host", "--host", nullptr, false},  {"--hostname", "--host", nullptr, false},
        {"-q", "--quiet", "-q", true},       {"--quiet", "--quiet", "-q", true},
        {"-quiet", "--quiet", "-q", false},
    };
    for (const auto &r : rows) EXPECT_EQ(is(r.arg, r.name, r.shortname), r.is) << r.arg;
}

// A code has no meaning of its own: 16 is no text for a command, "Insufficient credits" for a send
// and "Not enough credits." for a logon.
TEST(ClientResultText, OneTableByWhatWasAsked) {
    const struct {
        client_asked_t asked;
        int code;
        const char *text;
    } rows[] = {
        {CLIENT_ASKED_COMMAND, 2, "Syntax error"},
        {CLIENT_ASKED_COMMAND, 7, "No such message"},
        {CLIENT_ASKED_COMMAND, 10, "Permission denied"},
        {CLIENT_ASKED_COMMAND, 16, nullptr},
        {CLIENT_ASKED_SEND, 10, nullptr},
        {CLIENT_ASKED_SEND, 16, "Insufficient credits"},
        {CLIENT_ASKED_SEND, 17, "High load on server, come back later."},
        {CLIENT_ASKED_LOGON, 3, "Authentication failed."},
        {CLIENT_ASKED_LOGON, 10, "No access to server."},
        {CLIENT_ASKED_LOGON, 16, "Not enough credits."},
        {CLIENT_ASKED_LOGON, 0, nullptr},
        {CLIENT_ASKED_SEND, -1, nullptr},
    };
    for (const auto &r : rows) {
        const char *t = client_result_text(r.asked, r.code);
        // EXPECT_STREQ takes two null pointers as equal and null as different from "", so a
        // nullptr row demands no text at all.
        EXPECT_STREQ(t, r.text) << "asked " << int(r.asked) << ", code " << r.code;
    }
}

}  // namespace
