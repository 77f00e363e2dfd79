// Address lists: how list values are cut into prefix rules, the prefix match, the global
// lists read from the configuration with PERMIT_LOCALHOST, and the per-connector union of
// the kuvuseraccess rows on the private MariaDB server, cached for IP_ACCESS_TIMEOUT seconds.
#include "services/ipaccess.h"

#include <arpa/inet.h>
#include <netdb.h>

#include <fstream>
#include <string>

#include "foundation/dynconf3.h"
#include "foundation/pbuf.h"
#include "services/kuvd.h"
#include "stores/mysql.h"
#include "support/dbquery.h"
#include "support/fakeclock.h"
#include "support/logcapture.h"
#include "support/mariadb.h"
#include "support/testdir.h"

namespace {

// Turns a numeric address into the form the checks take. AI_NUMERICHOST keeps name lookups out,
// and text that is no address leaves the structure zeroed apart from its name buffer. The caller
// must free that buffer with vbuf_freeptr.
kuv_ipaddr_t addr_of(const char *text) {
    kuv_ipaddr_t a{};
    vbuf_init0(&a.name);
    addrinfo hints{}, *res = nullptr;
    hints.ai_flags = AI_NUMERICHOST;
    if (getaddrinfo(text, nullptr, &hints, &res) == 0) {
        // With no socket type in the hints, getaddrinfo may list the same address several times;
        // the first entry is enough.
        ipaddr_set(&a, res->ai_addr, res->ai_addrlen);
        freeaddrinfo(res);
    }
    return a;
}

bool covered(pbuf_t *list, const char *ip) {
    kuv_ipaddr_t a = addr_of(ip);
    int rc = ipaccess_isok(list, &a);
    vbuf_freeptr(&a.name);
    return rc == 1;
}

class IpAccess : public ::testing::Test {
   protected:
    // The setting outlives the test object, so TearDown puts it back to 0 for tests that run later
    // in the same process.
    void SetUp() override { ipaccess_set_numeric_only(1); }
    void TearDown() override {
        ipaccess_cleanup();
        ipaccess_set_numeric_only(0);
    }
};

// Bits behind the width are ignored in the rule as well as in the address. With /20 the upper four
// bits of the third byte still count: 31 and 16 both start with 0001, 32 with 0010. With /33 the
// top bit of the third IPv6 group decides: it is 0 in 7fff and 1 in 8000.
TEST_F(IpAccess, PrefixWidthsMatchTheirLeadingBits) {
    struct Case {
        const char *list, *ip;
        bool match;
    } cases[] = {
        {"10.0.31.255/20", "10.0.16.1", true},
        {"10.0.31.255/20", "10.0.32.1", false},
        {"10.0.0.0/8", "10.1.2.3", true},
        {"192.168.1.5", "192.168.1.5", true},  // no width: the whole address
        {"192.168.1.5", "192.168.1.6", false},
        {"0.0.0.0/0", "203.0.113.9", true},  // width 0: every address of the family
        {"0.0.0.0/0", "::1", false},
        {"::/0", "2001:db8::1", true},
        {"2001:db8::/33", "2001:db8:7fff::1", true},
        {"2001:db8::/33", "2001:db8:8000::1", false},
        {"10.0.0.1/40", "10.0.0.1", false},  // wider than the address
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(std::string(k.list) + " " + k.ip);
        pbuf_t *list = nullptr;
        accessaddr_parse_to_pbuf(k.list, &list);
        EXPECT_EQ(covered(list, k.ip), k.match);
        pbuf_free(list);
    }
}

TEST_F(IpAccess, ValuesAreCutAtBlanksAndInABlankFreeTailAtCommas) {
    struct Case {
        const char *value;
        int rules;
        bool invalid;
    } cases[] = {
        {"10.0.0.0/8 192.168.1.5", 2, false},
        {"10.0.0.1,10.0.0.2,10.0.0.3", 3, false},
        {"10.0.0.1 10.0.0.2,10.0.0.3", 3, false},
        // The entry before the blank keeps its comma and does not resolve; the rest count.
        {"10.0.0.1, 10.0.0.2", 1, true},
        {"  10.0.0.1   ", 1, false},
        {"not-an-address 10.0.0.9", 1, true},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.value);
        // A new capture for each row keeps the message of one bad value from counting for the
        // next.
        kuvtest::LogCapture log;
        pbuf_t *list = nullptr;
        accessaddr_parse_to_pbuf(k.value, &list);
        ASSERT_NE(list, nullptr);
        EXPECT_EQ(pbuf_size(list), k.rules);
        // The message quotes the whole value, not just the entry that failed.
        EXPECT_EQ(log.contains(std::string("Invalid format: ") + k.value + "."), k.invalid);
        pbuf_free(list);
    }
}

TEST_F(IpAccess, ConfigurationBuildsTheGlobalListsAndTheLoopbackRule) {
    kuvtest::TestDir dir;
    dynconf3_init();
    dir.write("server.cfg",
              "IP_ALLOW=127.0.0.0/30\nIP_ALLOW=127.0.0.9\nIP_DENY=10.0.0.0/8\n"
              "PERMIT_LOCALHOST=1\n");
    dynconf3_t *dc = dynconf3_new();
    ASSERT_EQ(dynconf3_parsefile(dc, dir.file("server.cfg").c_str(), 0), 0);
    ipaccess_refresh(dc);
    // The configuration is freed before the first check, so the global lists must not point into
    // it.
    dynconf3_free(dc);
    dynconf3_destroy();

    struct Case {
        const char *ip;
        int denied, allowed;
        bool local;
    } cases[] = {
        {"127.0.0.2", 0, 1, false}, {"127.0.0.9", 0, 1, false}, {"127.0.0.5", 0, 0, false},
        {"10.9.9.9", 1, 0, false},  {"127.0.0.1", 0, 1, true},  {"::1", 0, 0, true},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.ip);
        kuv_ipaddr_t a = addr_of(k.ip);
        // Starting at -1 shows that the call fills in the count even for an address it does not
        // allow.
        int count = -1;
        EXPECT_EQ(ipaccess_globally_denied(&a), k.denied);
        EXPECT_EQ(ipaccess_globally_allowed(&a, &count), k.allowed);
        EXPECT_GE(count, 2);  // both IP_ALLOW values count
        // PERMIT_LOCALHOST passes 127.0.0.1 and ::1 on any list, even an empty one.
        EXPECT_EQ(ipaccess_isok(nullptr, &a) == 1, k.local);
        vbuf_freeptr(&a.name);
    }
    ipaccess_configure(nullptr, nullptr, 0, 0);
    kuv_ipaddr_t a = addr_of("127.0.0.1");
    EXPECT_EQ(ipaccess_isok(nullptr, &a), 0);
    vbuf_freeptr(&a.name);
}

class IpAccessSql : public IpAccess {
   protected:
    kuvtest::TestDir dir_;
    std::string socket_;
    dbprofile_t *profile_ = nullptr;

    void SetUp() override {
        IpAccess::SetUp();
        KUV_REQUIRE_MARIADB();
        socket_ = kuvtest::mariadb_socket();
        db_add_registrar(DB_TYPE_MYSQL, "MYSQL", db_mysql_register);
        // The prefix is what makes the table ia_kuvuseraccess below the one that the access check
        // reads.
        db_createall_config("ia_");
        dbprofile_config_t cfg = kuvtest::mariadb_profile(socket_.c_str(), 1);
        ASSERT_EQ(db_createone_config("users", &cfg), 0);
        profile_ = db_findprofile("users");
        // A run that was cut short may have left the table behind, with rows that would admit
        // addresses.
        run("DROP TABLE IF EXISTS ia_kuvuseraccess");
        run("CREATE TABLE ia_kuvuseraccess (id INTEGER NOT NULL AUTO_INCREMENT, userid INTEGER "
            "NOT NULL, connector VARCHAR(255) NOT NULL, ipaddress INTEGER UNSIGNED NULL, ipwidth "
            "INTEGER NULL, ipstr VARCHAR(80) NULL, PRIMARY KEY(id))");
    }
    void TearDown() override {
        // TearDown also runs when SetUp stopped early, and then there may be no profile to query.
        // The table has to go before db_destroy, while the profile can still be used.
        if (profile_) run("DROP TABLE IF EXISTS ia_kuvuseraccess");
        db_destroy();
        db_clear_registrars();
        IpAccess::TearDown();
    }
    std::string run(const std::string &sql) { return kuvtest::db_first_value(profile_, sql); }
    bool ok(const char *ip, const char *connector) {
        kuv_ipaddr_t a = addr_of(ip);
        int rc = ipaccess_ok_for_anybody(profile_, &a, connector);
        vbuf_freeptr(&a.name);
        return rc == 1;
    }
};

TEST_F(IpAccessSql, RowsOfTheConnectorOrOfAllConnectorsAdmit) {
    ipaccess_configure(nullptr, nullptr, 0, 60);
    run("INSERT INTO ia_kuvuseraccess (userid, connector, ipaddress, ipwidth) VALUES "
        "(1, 'IN', INET_ATON('10.1.0.0'), 16), (2, '*', INET_ATON('192.0.2.7'), 32)");
    // A name that needs quoting reaches the query as data.
    run("INSERT INTO ia_kuvuseraccess (userid, connector, ipstr, ipwidth) VALUES "
        "(3, 'O''Brien\\\\', '198.51.100.0', 24)");
    kuvtest::LogCapture log;
    EXPECT_TRUE(ok("10.1.200.3", "IN"));
    EXPECT_TRUE(ok("192.0.2.7", "IN"));
    // Both spellings mean O'Brien followed by one backslash: C++ halves the four in the INSERT to
    // two, and SQL reads those two as one.
    EXPECT_TRUE(ok("198.51.100.4", "O'Brien\\"));
    EXPECT_FALSE(ok("10.2.0.1", "IN"));
    EXPECT_TRUE(log.contains(
        "cannot find any user who is allowed to connect to connector IN from 10.2.0.1"));
    EXPECT_FALSE(ok("10.1.0.1", "OTHER"));
    // The check is off without IP_ACCESS_TIMEOUT.
    ipaccess_configure(nullptr, nullptr, 0, 0);
    // The same call was refused above while the timeout was 60.
    EXPECT_TRUE(ok("10.2.0.1", "IN"));
}

TEST_F(IpAccessSql, AnAddresslessRowOpensEveryIpv4Address) {
    ipaccess_configure(nullptr, nullptr, 0, 60);
    run("INSERT INTO ia_kuvuseraccess (userid, connector, ipstr) VALUES (1, 'IN', '')");
    // 203 and 10 already differ in their first bit, so no rule wider than 0 bits could admit both
    // addresses.
    EXPECT_TRUE(ok("203.0.113.77", "IN"));
    EXPECT_TRUE(ok("10.0.0.1", "IN"));
    EXPECT_FALSE(ok("2001:db8::1", "IN"));
}

TEST_F(IpAccessSql, ARowAddedTakesEffectWhenTheCacheRunsOut) {
    kuvtest::FakeClock clock;
    ipaccess_configure(nullptr, nullptr, 0, 60);
    // This call matters for more than its result: it caches that IN has no rows, and the cache
    // time runs from here. The row is inserted only afterwards.
    EXPECT_FALSE(ok("10.5.5.5", "IN"));
    run("INSERT INTO ia_kuvuseraccess (userid, connector, ipaddress) VALUES "
        "(1, 'IN', INET_ATON('10.5.5.5'))");
    clock.advance(59);
    EXPECT_FALSE(ok("10.5.5.5", "IN"));  // still the cached rows
    // The cached rows are now exactly 60 seconds old, and that is enough for a new query. The row
    // has no width, so it stands for the single address 10.5.5.5.
    clock.advance(1);
    EXPECT_TRUE(ok("10.5.5.5", "IN"));
}

}  // namespace
