// Address lists: the file format, lookups, the verdict over the connector's and the global
// lists, the report lines, and the connectors' address check that asks them.
#include "services/acl.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "connectors/connector-address.h"
#include "foundation/log.h"
#include "support/connfixture.h"
#include "support/logcapture.h"
#include "support/testdir.h"

namespace {

using kuvtest::LogCapture;
using kuvtest::TestConn;
using kuvtest::TestDir;

// Loads a list from the given file text.
acl_t *load(TestDir &dir, const std::string &text, int type) {
    dir.write("list", text);
    return acl_load("list", type);
}

struct LookupCase {
    const char *file;
    int type;
    const char *address;
    int kind;
    acl_action_t want;
};

TEST(Acl, FileLinesGiveTheirActions) {
    const LookupCase cases[] = {
        // Black list: REJECT and LOG as written, no word means REJECT, OK is forced to REJECT.
        {"123\tREJECT\n", ACL_TYPE_BLACK, "123", ACL_USER_SOURCEADDR, ACL_ACCESS_REJECT},
        {"123\tLOG\n", ACL_TYPE_BLACK, "123", ACL_USER_SOURCEADDR, ACL_ACCESS_LOG},
        {"123\n", ACL_TYPE_BLACK, "123", ACL_USER_SOURCEADDR, ACL_ACCESS_REJECT},
        {"123\tOK\n", ACL_TYPE_BLACK, "123", ACL_USER_SOURCEADDR, ACL_ACCESS_REJECT},
        // White list: no word means OK, REJECT stays REJECT.
        {"123\n", ACL_TYPE_WHITE, "123", ACL_USER_SOURCEADDR, ACL_ACCESS_OK},
        {"123\tREJECT\n", ACL_TYPE_WHITE, "123", ACL_USER_SOURCEADDR, ACL_ACCESS_REJECT},
        // A blank is part of the address: the whole text is the address, default action.
        {"123 REJECT\n", ACL_TYPE_BLACK, "123", ACL_USER_SOURCEADDR, ACL_ACCESS_NONE},
        {"123 REJECT\n", ACL_TYPE_BLACK, "123 REJECT", ACL_USER_SOURCEADDR, ACL_ACCESS_REJECT},
        // An action word must stand alone; anything else after the TAB is no action.
        {"123\tOKAY\n", ACL_TYPE_BLACK, "123", ACL_USER_SOURCEADDR, ACL_ACCESS_REJECT},
        // Address kinds in any case; an unknown word selects the source list.
        {"46*\tLOG\tdestaddr\n", ACL_TYPE_BLACK, "4612", ACL_USER_DESTADDR, ACL_ACCESS_LOG},
        {"46*\tLOG\tDESTADDR\n", ACL_TYPE_BLACK, "4612", ACL_USER_DESTADDR, ACL_ACCESS_LOG},
        {"46*\tLOG\tsourceaddr\n", ACL_TYPE_BLACK, "4612", ACL_USER_SOURCEADDR, ACL_ACCESS_LOG},
        {"46*\tLOG\treceiver\n", ACL_TYPE_BLACK, "4612", ACL_USER_SOURCEADDR, ACL_ACCESS_LOG},
        // Patterns: "?" one character, sets.
        {"12?\n", ACL_TYPE_BLACK, "123", ACL_USER_SOURCEADDR, ACL_ACCESS_REJECT},
        {"12?\n", ACL_TYPE_BLACK, "1234", ACL_USER_SOURCEADDR, ACL_ACCESS_NONE},
        {"1[0-2]\n", ACL_TYPE_BLACK, "11", ACL_USER_SOURCEADDR, ACL_ACCESS_REJECT},
        // Comments and trailing blanks are dropped.
        {"# all of 49\n49*\tLOG   # noisy\n", ACL_TYPE_BLACK, "491", ACL_USER_SOURCEADDR,
         ACL_ACCESS_LOG},
        // The first match in file order decides.
        {"4*\tLOG\n41\tREJECT\n", ACL_TYPE_BLACK, "41", ACL_USER_SOURCEADDR, ACL_ACCESS_LOG},
        // A list naming only the other kind has nothing against this one.
        {"1\tREJECT\tdestaddr\n", ACL_TYPE_BLACK, "1", ACL_USER_SOURCEADDR, ACL_ACCESS_OK},
    };
    TestDir dir;
    for (const LookupCase &c : cases) {
        acl_t *acl = load(dir, c.file, c.type);
        ASSERT_NE(acl, nullptr);
        EXPECT_EQ(xacl_get(acl, c.address, c.kind), c.want)
            << "file `" << c.file << "' address " << c.address;
        acl_destroy(acl);
    }
}

TEST(Acl, ALineStartingWithATabStopsTheReadingAndKeepsEarlierLines) {
    TestDir dir;
    acl_t *acl = load(dir, "111\tREJECT\n\tREJECT\n222\tREJECT\n", ACL_TYPE_BLACK);
    ASSERT_NE(acl, nullptr);
    EXPECT_EQ(xacl_get(acl, "111", ACL_USER_SOURCEADDR), ACL_ACCESS_REJECT);
    EXPECT_EQ(xacl_get(acl, "222", ACL_USER_SOURCEADDR), ACL_ACCESS_NONE);
    acl_destroy(acl);
}

TEST(Acl, NoNameNoListAndAMissingFileAnEmptyOne) {
    EXPECT_EQ(acl_load(nullptr, ACL_TYPE_BLACK), nullptr);
    EXPECT_EQ(acl_load("", ACL_TYPE_BLACK), nullptr);
    TestDir dir;
    LogCapture log;
    acl_t *acl = acl_load("nosuchfile", ACL_TYPE_WHITE);
    ASSERT_NE(acl, nullptr);
    // The operator hears of it at every load, not only in a debug line.
    bool error_line = false;
    for (const kuvtest::LogLine &l : log.lines())
        if ((l.flags & 0x0f) == XLOG_ERROR &&
            l.msg.find("cannot read white list file `" + dir.path() + "/nosuchfile'") !=
                std::string::npos)
            error_line = true;
    EXPECT_TRUE(error_line);
    EXPECT_EQ(xacl_get(acl, "1", ACL_USER_SOURCEADDR), ACL_ACCESS_NONE);
    EXPECT_EQ(xacl_get(nullptr, "1", ACL_USER_SOURCEADDR), ACL_ACCESS_NONE);
    EXPECT_EQ(xacl_get(acl, nullptr, ACL_USER_SOURCEADDR), ACL_ACCESS_NONE);
    acl_destroy(acl);
}

TEST(Acl, ExactRunsShareOneMapAndPatternsKeepTheirPlace) {
    TestDir dir;
    acl_t *acl = load(dir, "1\tLOG\n2\n3*\tLOG\n4\n2\tLOG\n", ACL_TYPE_BLACK);
    ASSERT_NE(acl, nullptr);
    ASSERT_EQ(pbuf_size(acl->sourceaddrlist), 3);
    auto *first = static_cast<aclentry_t *>(pbuf_getat(acl->sourceaddrlist, 0));
    EXPECT_NE(first->tree, nullptr);
    EXPECT_STREQ(first->user, "");
    auto *middle = static_cast<aclentry_t *>(pbuf_getat(acl->sourceaddrlist, 1));
    EXPECT_TRUE(middle->flags & ACLENTRY_FLAG_WILDCARD);
    // "4" and the second "2" form a run of their own after the pattern; the earlier run
    // still answers for 2.
    auto *last = static_cast<aclentry_t *>(pbuf_getat(acl->sourceaddrlist, 2));
    EXPECT_NE(last->tree, nullptr);
    EXPECT_EQ(xacl_get(acl, "1", ACL_USER_SOURCEADDR), ACL_ACCESS_LOG);
    EXPECT_EQ(xacl_get(acl, "2", ACL_USER_SOURCEADDR), ACL_ACCESS_REJECT);
    EXPECT_EQ(xacl_get(acl, "4", ACL_USER_SOURCEADDR), ACL_ACCESS_REJECT);
    EXPECT_EQ(xacl_get(acl, "33", ACL_USER_SOURCEADDR), ACL_ACCESS_LOG);
    acl_destroy(acl);
}

// The four lists of one verdict: the connector's two and the global two.
class Verdict : public ::testing::Test {
   protected:
    TestDir dir;
    TestConn conn{"smsc"};
    void TearDown() override {
        acl_destroy(conn.c.aclblack);
        acl_destroy(conn.c.aclwhite);
        conn.c.aclblack = conn.c.aclwhite = nullptr;
        acl_global_destroy();
    }
    void lists(const char *cblack, const char *gblack, const char *cwhite, const char *gwhite) {
        auto write = [&](const char *name, const char *text) -> const char * {
            if (!text) return nullptr;
            dir.write(name, text);
            return name;
        };
        conn.c.aclblack = acl_load(write("cb", cblack), ACL_TYPE_BLACK);
        conn.c.aclwhite = acl_load(write("cw", cwhite), ACL_TYPE_WHITE);
        acl_global_load(write("gb", gblack), write("gw", gwhite));
    }
};

TEST_F(Verdict, ListsAreAskedInOrderAndWhitelistsRefuseWhatTheyDoNotName) {
    struct Case {
        const char *cblack, *gblack, *cwhite, *gwhite, *address;
        int kind, want;
        const char *logging, *refusing;
    } cases[] = {
        {nullptr, nullptr, nullptr, nullptr, "1", 0, 1, nullptr, nullptr},
        {"1\n", nullptr, nullptr, nullptr, "1", 0, 3, nullptr, "Connector Blacklist"},
        {nullptr, "1\n", nullptr, nullptr, "1", 0, 3, nullptr, "General Blacklist"},
        // The connector's blacklist wins over a whitelist that names the address OK.
        {"1\n", nullptr, "1\tOK\n", "1\n", "1", 0, 3, nullptr, "Connector Blacklist"},
        {nullptr, nullptr, "1\n", nullptr, "2", 0, 3, nullptr, "Connector Whitelist"},
        {nullptr, nullptr, nullptr, "1\n", "2", 0, 3, nullptr, "General Whitelist"},
        // A whitelist of senders only accepts every receiver; one of both kinds does not.
        {nullptr, nullptr, nullptr, "1\n", "9", 1, 1, nullptr, nullptr},
        {nullptr, nullptr, nullptr, "1\n2\tOK\tdestaddr\n", "9", 1, 3, nullptr,
         "General Whitelist"},
        // LOG notes the list and goes on; on the global whitelist it accepts.
        {"1\tLOG\n", nullptr, nullptr, nullptr, "1", 0, 1, "Connector Blacklist", nullptr},
        {"1\tLOG\n", nullptr, nullptr, "1\tLOG\n", "1", 0, 1, "General Whitelist", nullptr},
        {"1\tLOG\n", "1\n", nullptr, nullptr, "1", 0, 3, "Connector Blacklist",
         "General Blacklist"},
    };
    for (const Case &c : cases) {
        lists(c.cblack, c.gblack, c.cwhite, c.gwhite);
        const char *logging = nullptr, *refusing = nullptr;
        EXPECT_EQ(security_findaddress(&conn.cc, c.address, c.kind, &logging, &refusing), c.want)
            << c.address;
        EXPECT_STREQ(logging, c.logging) << c.address;
        EXPECT_STREQ(refusing, c.refusing) << c.address;
        TearDown();
    }
}

TEST_F(Verdict, ReportLinesNameTheListAndEmptyAddressesPassUnasked) {
    lists(nullptr, "7*\tREJECT\tdestaddr\n", nullptr, "55\tLOG\n");
    char ip[] = "10.1.2.3";
    conn.cc.remoteip = ip;
    LogCapture log;
    EXPECT_EQ(security_docheck(&conn.cc, "55", ACL_USER_SOURCEADDR), 1);
    EXPECT_TRUE(log.contains(
        "Sender 55 from IP 10.1.2.3 acccessing connector smsc logged by the General Whitelist"));
    EXPECT_EQ(security_docheck(&conn.cc, "77", ACL_USER_DESTADDR), 3);
    EXPECT_TRUE(
        log.contains("Receiver 77 from IP 10.1.2.3 acccessing connector smsc rejected by the "
                     "General Blacklist"));
    log.clear();
    EXPECT_EQ(security_docheck(&conn.cc, "", ACL_USER_SOURCEADDR), 1);
    EXPECT_EQ(security_docheck(&conn.cc, nullptr, ACL_USER_DESTADDR), 1);
    EXPECT_FALSE(log.contains("address"));
    conn.cc.remoteip = nullptr;
}

TEST_F(Verdict, AMissingGlobalWhitelistRefusesEverySender) {
    acl_global_load(nullptr, "nosuchfile");
    const char *refusing = nullptr;
    EXPECT_EQ(security_findaddress(&conn.cc, "123", ACL_USER_SOURCEADDR, nullptr, &refusing),
              ACL_ACCESS_REJECT);
    EXPECT_STREQ(refusing, "General Whitelist");
}

// Checks go on while a refresh replaces the global lists: each keeps the lists it took, so
// none reads a freed list (the sanitizer's word) and none sees a list half made.
TEST_F(Verdict, ChecksKeepTheGlobalListsTheyTookWhileTheyAreReplaced) {
    std::string black, white;
    for (int i = 0; i < 300; i++) {
        black += "9" + std::to_string(i) + "*\n";
        white += "4" + std::to_string(i) + "*\tOK\n";
    }
    white += "4*\tOK\n";
    dir.write("gb", black);
    dir.write("gw", white);
    acl_global_load("gb", "gw");
    std::atomic<bool> stop{false};
    std::atomic<int> checks{0}, wrong{0};
    std::vector<std::thread> checkers;
    for (int t = 0; t < 4; t++)
        checkers.emplace_back([&] {
            for (int i = 0; i < 20000 && !stop; i++) {
                if (security_findaddress(&conn.cc, "41", ACL_USER_SOURCEADDR, nullptr, nullptr) !=
                        ACL_ACCESS_OK ||
                    security_findaddress(&conn.cc, "91", ACL_USER_SOURCEADDR, nullptr, nullptr) !=
                        ACL_ACCESS_REJECT)
                    wrong++;
                checks++;
            }
        });
    for (int i = 0; i < 100; i++) acl_global_load("gb", "gw");
    stop = true;
    for (std::thread &t : checkers) t.join();
    EXPECT_GT(checks.load(), 0);
    EXPECT_EQ(wrong.load(), 0);
}

TEST_F(Verdict, ConnectorsRefuseListedSendersAndReceivers) {
    lists("666\n666\tREJECT\tdestaddr\n", nullptr, nullptr, nullptr);
    vbuf_t src, dst;
    vbuf_init0(&src);
    vbuf_init0(&dst);
    vbuf_append(&src, "666");
    vbuf_append(&dst, "666");
    EXPECT_EQ(connector_formatsource(&conn.cc, &src, 0, nullptr), 9);
    EXPECT_EQ(connector_formatdest(&conn.cc, &dst, 0), 8);
    vbuf_freeptr(&src);
    vbuf_freeptr(&dst);
    vbuf_append(&src, "123");
    vbuf_append(&dst, "123");
    EXPECT_EQ(connector_formatsource(&conn.cc, &src, 0, nullptr), 0);
    EXPECT_EQ(connector_formatdest(&conn.cc, &dst, 0), 0);
    vbuf_freeptr(&src);
    vbuf_freeptr(&dst);
}

// The address check of the connectors, at a connector log level below debug (where it may
// answer without asking the lists) and at debug: every list still refuses what it names, and
// the debug line of each asked address is written at debug only.
TEST_F(Verdict, AddressChecksHearEveryListAtEveryLogLevel) {
    struct Case {
        const char *cblack, *gblack, *cwhite, *gwhite;
        int want;
    } cases[] = {
        {nullptr, nullptr, nullptr, nullptr, 0}, {"5\n", nullptr, nullptr, nullptr, -1},
        {nullptr, "5\n", nullptr, nullptr, -1},  {nullptr, nullptr, "6\n", nullptr, -1},
        {nullptr, nullptr, nullptr, "6\n", -1},  {nullptr, "6\n", nullptr, nullptr, 0},
    };
    int saved = conn.c.loglevel;
    for (int level : {XLOG_INFO, XLOG_DEBUG}) {
        conn.c.loglevel = level;
        for (const Case &c : cases) {
            lists(c.cblack, c.gblack, c.cwhite, c.gwhite);
            LogCapture log;
            EXPECT_EQ(connector_check_address(&conn.cc, "5", ACL_USER_SOURCEADDR), c.want)
                << level << " " << (c.cblack ? "cb" : "") << (c.gblack ? "gb" : "")
                << (c.cwhite ? "cw" : "") << (c.gwhite ? "gw" : "");
            EXPECT_EQ(log.contains("Sender address `5'"), level >= XLOG_DEBUG) << level;
            EXPECT_EQ(connector_check_address(&conn.cc, "", ACL_USER_SOURCEADDR), 0);
            TearDown();
        }
        // Lists loaded once and gone again leave every address passing.
        lists(nullptr, "5\n", nullptr, nullptr);
        TearDown();
        EXPECT_EQ(connector_check_address(&conn.cc, "5", ACL_USER_SOURCEADDR), 0) << level;
    }
    conn.c.loglevel = saved;
}

}  // namespace
