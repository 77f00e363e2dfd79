// User stores read from a users file: the line format and its keywords, the failures that
// stop a read, replacing and retiring accounts at a reload, and the lookups by name.
#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>

#include <string>

#include "connectors/connector-pacing.h"
#include "connectors/connector.h"
#include "foundation/pbuf.h"
#include "foundation/tree.h"
#include "foundation/vbuf.h"
#include "services/access.h"
#include "support/fakeclock.h"
#include "access_fixture.h"

namespace {

using kuvtest::AccessTest;

const char *const kPasswordMd5 = "5f933566e6a228758725650790720349";  // MD5 of "password"

// Copies the listed addresses into strings, in list order, so that a test can compare the whole
// list at once.
std::vector<std::string> sources(const accessuser_t *au) {
    std::vector<std::string> out;
    for (int i = 0; i < pbuf_size(au->valid_source_addresses); i++)
        out.push_back(static_cast<const char *>(pbuf_getat(au->valid_source_addresses, i)));
    return out;
}

// Shows the defaults. A delay that was not given reads -1, not 0, while maxsessions and userid
// start at 0. A maxsessions of 0 does not refuse logins, as the reload test below shows with an
// account that has no limit.
TEST_F(AccessTest, NameAndPasswordAloneMakeAUserAccount) {
    ASSERT_EQ(load("alice pw\n"), 0);
    accessuser_t *au = conn_.find("alice");
    ASSERT_NE(au, nullptr);
    EXPECT_STREQ(au->password, "pw");
    EXPECT_EQ(au->perms, ACCESS_PERMS_USER);
    EXPECT_EQ(au->flags, 0);
    EXPECT_EQ(au->maxsessions, 0);
    EXPECT_EQ(au->route, nullptr);
    EXPECT_EQ(au->dlr_delay.tv_sec, -1);
    EXPECT_EQ(au->userid, 0);
    EXPECT_TRUE(sources(au).empty());
}

// The prefix is cut off and remembered as a flag, so the password field holds the bare digest.
// MODE=RX is a second flag in the same field, and the items may be separated by a comma and a
// space.
TEST_F(AccessTest, Md5PasswordWithRouteSessionLimitAndReceiveOnlyMode) {
    ASSERT_EQ(load(std::string("bob MD5:") + kPasswordMd5 + " ROUTE=out, MAXSESSIONS=2, MODE=RX\n"),
              0);
    accessuser_t *au = conn_.find("bob");
    ASSERT_NE(au, nullptr);
    EXPECT_STREQ(au->password, kPasswordMd5);
    EXPECT_EQ(au->flags, ACCESSUSER_FLAG_MD5 | ACCESSUSER_FLAG_RX);
    EXPECT_STREQ(au->route, "out");
    EXPECT_EQ(au->maxsessions, 2);
    EXPECT_EQ(au->perms, ACCESS_PERMS_USER);
}

// Covers the line format along with the keywords: a comment line, a comment after an entry, and
// items separated by spaces or by a comma alone. Group names stand without a value.
TEST_F(AccessTest, EveryKeywordSetsItsField) {
    ASSERT_EQ(load("# the operators\n"
                   "g pw GUEST\n"
                   "a pw ADMIN\n"
                   "i pw INTERNAL ROUTEDLR=dlrout ROUTESAT=satout CLIENTCONFIG=cfg\n"
                   "t pw THROUGHPUT=5,THROUGHPUT_OUT=7 MIN_VP=60 MAX_VP=3600 DLR_DELAY=1.5\n"
                   "c pw CERT_FINGERPRINT=AB12 CRYPT_PASSWORD=$6$salt$hash THROTTLE=slow\n"
                   "v pw VALID_SOURCES=111|222|333 FORCE_SOURCEADDR_IN=444 ROUTING=r.txt\n"
                   "s pw SATPOOL_CREATE=nosuchpool   # a pool that is not configured\n"),
              0);
    EXPECT_EQ(conn_.find("g")->perms, ACCESS_PERMS_GUEST);
    EXPECT_EQ(conn_.find("a")->perms, ACCESS_PERMS_ADMIN);
    accessuser_t *i = conn_.find("i");
    EXPECT_EQ(i->perms, ACCESS_PERMS_INTERNAL);
    EXPECT_STREQ(i->routedlr, "dlrout");
    EXPECT_STREQ(i->routesat, "satout");
    EXPECT_STREQ(i->clientconfig, "cfg");
    accessuser_t *t = conn_.find("t");
    EXPECT_EQ(t->throughput_in, 5);
    EXPECT_EQ(t->throughput_out, 7);
    // The speeds make the throttle the engine paces the user's sessions with.
    ASSERT_NE(t->throttle, nullptr);
    // THROUGHPUT limits what the user sends to us, the receive side, and THROUGHPUT_OUT the send
    // side.
    EXPECT_EQ(throttle_getspeed(t->throttle, THROTTLETYPE_RECEIVE), 5);
    EXPECT_EQ(throttle_getspeed(t->throttle, THROTTLETYPE_SEND), 7);
    EXPECT_EQ(t->min_vp, 60);
    EXPECT_EQ(t->max_vp, 3600);
    // The fraction is kept: 1.5 becomes 1 second and 500000 microseconds.
    EXPECT_EQ(t->dlr_delay.tv_sec, 1);
    EXPECT_EQ(t->dlr_delay.tv_usec, 500000);
    accessuser_t *c = conn_.find("c");
    EXPECT_STREQ(c->cert_fp, "AB12");
    // The crypt string is stored as written, without a check that it is a usable hash.
    EXPECT_STREQ(c->crypt_password, "$6$salt$hash");
    EXPECT_STREQ(c->throttleName, "slow");
    accessuser_t *v = conn_.find("v");
    EXPECT_EQ(sources(v), (std::vector<std::string>{"111", "222", "333"}));
    EXPECT_STREQ(v->forcesourceaddr, "444");
    EXPECT_STREQ(v->routelistname, "r.txt");
    accessuser_t *s = conn_.find("s");
    ASSERT_NE(s, nullptr);
    // An unknown pool does not fail the line; the account is made and simply has no pool.
    EXPECT_EQ(s->satpool_create, nullptr);
}

// A failing line gives no account, whatever items came before its fault: a slip in a
// restriction must not let the user in with less of it than the file says.
// The one table of group names: the users file names a group in capitals, the database's
// usergroup column in any case.
TEST(AccessGroups, NamesAndTheirPermissions) {
    // A result of -1 means no such group, and a null or empty name gives it too. The same name,
    // admin, fails when case matters and is found when it does not.
    const struct {
        const char *name;
        int ignore_case, perms;
    } rows[] = {
        {"GUEST", 0, ACCESS_PERMS_GUEST},
        {"USER", 0, ACCESS_PERMS_USER},
        {"ADMIN", 0, ACCESS_PERMS_ADMIN},
        {"INTERNAL", 0, ACCESS_PERMS_INTERNAL},
        {"admin", 0, -1},
        {"admin", 1, ACCESS_PERMS_ADMIN},
        {"Internal", 1, ACCESS_PERMS_INTERNAL},
        {"ROOT", 1, -1},
        {"", 1, -1},
        {nullptr, 1, -1},
    };
    for (const auto &r : rows)
        EXPECT_EQ(accessuser_group_perms(r.name, r.ignore_case), r.perms)
            << (r.name ? r.name : "NULL") << " ignore_case " << r.ignore_case;
}

// Each faulty line stands on row 2, between a good line for alice and one for dave. Reading stops
// there: alice stays, while neither the faulty line nor anything after it gives an account.
TEST_F(AccessTest, AFailingLineStopsTheReadGivesNoAccountAndKeepsWhatCameBefore) {
    // Spaces around the equals sign leave ROUTE without a value, and a trailing bar in
    // VALID_SOURCES counts as an empty entry. The AUTHIP row names the same address twice within
    // one line, which is refused just as it is between two users.
    struct Case {
        const char *line;
        const char *message;  // in the log; empty: the parse failure alone
    } cases[] = {
        {"carol", ""},
        {"carol pw ROUTE = out", "missing value for parameter `ROUTE', for user `carol'"},
        {"carol pw ROUTE=out, MODDE=RX", "Invalid keyword `MODDE' for user carol"},
        {"carol pw MODE=TX", "invalid MODE `TX' for user `carol'"},
        {"carol pw ROUTE=out COLOUR=red", "Invalid keyword `COLOUR' for user carol"},
        {"carol pw VALID_SOURCES=1|2|", "Invalid parameter `VALID_SOURCES=1|2|' for user carol"},
        {"carol pw AUTHIP=10.0.0.9;10.0.0.9", "duplicate AUTHIP value 10.0.0.9 for user carol"},
        // A failing line for a name read before leaves that account as it was.
        {"alice other MODE=TX", "invalid MODE `TX' for user `alice'"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        // Drops the lines of the previous row, whose parse failure would otherwise satisfy the
        // checks of this one.
        log_.clear();
        // The failure must reach standard error as well as the log, so both are looked at. The
        // capture has to be ended before the next round starts another.
        testing::internal::CaptureStderr();
        int rc = load(std::string("alice pw\n") + c.line + "\ndave pw\n");
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(rc, 0);
        accessuser_t *alice = conn_.find("alice");
        ASSERT_NE(alice, nullptr);
        // Matters for the last row, where the faulty line tries to give alice another password:
        // the account must not be half replaced.
        EXPECT_STREQ(alice->password, "pw");
        EXPECT_EQ(conn_.find("carol"), nullptr);
        EXPECT_EQ(conn_.find("dave"), nullptr);
        // Nothing of the failing line is left for an automatic login either.
        EXPECT_TRUE(conn_.auh()->authip == nullptr || tree_count(conn_.auh()->authip) == 0);
        EXPECT_NE(err.find("Parse failed on row 2 in file"), std::string::npos) << err;
        EXPECT_TRUE(logged("Parse failed on row 2"));
        // What the failure cost is said as well, not only where it happened.
        const std::string cost = "accessuser_load: the accounts after row 2 of the users file " +
                                 dir_.path() + "/users were not loaded: connector `" +
                                 conn_.c.name + "' runs with the 1 read before them\n";
        EXPECT_NE(err.find(cost), std::string::npos) << err;
        EXPECT_TRUE(logged(cost));
        if (*c.message) {
            EXPECT_TRUE(logged(c.message));
        }
    }
}

// A plain load clears the old accounts first, so a missing file leaves the connector with none. A
// null name clears them too but counts as success, and the empty store remains.
TEST_F(AccessTest, MissingFileFailsAndNoFileOnlyClears) {
    ASSERT_EQ(load("alice pw\n"), 0);
    EXPECT_NE(accessuser_load(&conn_.c, "nosuchfile"), 0);
    EXPECT_TRUE(logged("Could not load config file"));
    EXPECT_EQ(conn_.find("alice"), nullptr);
    // Puts an account back, so that the check after the null name has something to see removed.
    ASSERT_EQ(load("alice pw\n"), 0);
    EXPECT_EQ(accessuser_load(&conn_.c, nullptr), 0);
    EXPECT_NE(conn_.auh(), nullptr);
    EXPECT_EQ(conn_.find("alice"), nullptr);
}

// The second line replaces the first as a whole and is not merged into it: the route given only on
// the first line is gone.
TEST_F(AccessTest, ALaterLineForTheSameUserReplacesTheAccount) {
    ASSERT_EQ(load("alice one ROUTE=a\nalice two\n"), 0);
    accessuser_t *au = conn_.find("alice");
    ASSERT_NE(au, nullptr);
    EXPECT_STREQ(au->password, "two");
    EXPECT_EQ(au->route, nullptr);
}

// A reload may not free an account that a session still points to. Such an account leaves the name
// lookup, moves to deadusers and lives until its last session ends.
TEST_F(AccessTest, ReloadRetiresAccountsInUseAndFreesTheRest) {
    ASSERT_EQ(load("alice old ROUTE=first\ncarol pw\n"), 0);
    ASSERT_EQ(accessuser_login(&conn_.cc[0], "alice", "old"), 0);
    // Kept for comparing later. It stays valid only as long as instance 0 is logged in.
    accessuser_t *before = conn_.cc[0].au;

    ASSERT_EQ(load("alice new ROUTE=second\n"), 0);
    accessuser_t *now = conn_.find("alice");
    ASSERT_NE(now, nullptr);
    // Both accounts exist at this moment, so two different pointers really mean two accounts.
    EXPECT_NE(now, before);
    EXPECT_EQ(conn_.find("carol"), nullptr);
    // The session keeps the account it logged in with, unchanged.
    EXPECT_EQ(conn_.cc[0].au, before);
    EXPECT_STREQ(before->route, "first");
    // Only alice's old account is waiting there; carol had no session, so there was no reason to
    // keep hers.
    EXPECT_EQ(pbuf_size(conn_.auh()->deadusers), 1);

    // Only the current password logs in, even while the old account still serves a session.
    EXPECT_EQ(accessuser_login(&conn_.cc[1], "alice", "old"), ACCESS_INVALID_LOGIN);
    EXPECT_EQ(accessuser_login(&conn_.cc[1], "alice", "new"), ACCESS_OK);
    EXPECT_EQ(conn_.cc[1].au, now);

    // The last session of the retired account frees it (the sanitizer checks the rest).
    connector_logout(&conn_.cc[0]);
    // From here on the old pointer must not be used again.
    EXPECT_EQ(pbuf_size(conn_.auh()->deadusers), 0);
}

// A refresh's load of a running connector: a file that loads whole replaces the table at once
// (sessions keep their retired accounts); one that stops on a row leaves the running table.
TEST_F(AccessTest, ARefreshLoadTakesAWholeFileAndOtherwiseKeepsTheRunningAccounts) {
    // Two accounts, one with a session and one without, since a failed refresh has to keep both.
    ASSERT_EQ(load("alice old ROUTE=first\ncarol pw\n"), 0);
    ASSERT_EQ(accessuser_login(&conn_.cc[0], "alice", "old"), 0);
    accessuser_t *before = conn_.cc[0].au;

    // The first content has a good row before the broken one, so a load that changed the running
    // table row by row would show dave.
    const char *const contents[] = {"dave pw\nbroken\n", nullptr};  // nullptr: no file
    for (const char *content : contents) {
        SCOPED_TRACE(content ? content : "no file");
        if (content)
            dir_.write("users", content);
        else
            std::remove(dir_.file("users").c_str());
        testing::internal::CaptureStderr();
        EXPECT_NE(accessuser_load_refresh(&conn_.c, "users"), 0);
        std::string err = testing::internal::GetCapturedStderr();
        // The same pointer, not merely the same name: the running account was left alone rather
        // than read again.
        EXPECT_EQ(conn_.find("alice"), before);
        EXPECT_NE(conn_.find("carol"), nullptr);
        EXPECT_EQ(conn_.find("dave"), nullptr);
        // Both messages state how many accounts go on, here alice and carol. The one for a missing
        // file also carries the system's error text.
        const std::string said =
            content ? "the users file " + dir_.path() + "/users fails on row 2: connector `" +
                          conn_.c.name + "' keeps the 2 accounts it ran with\n"
                    : "the users file " + dir_.path() + "/users of connector `" + conn_.c.name +
                          "' could not be loaded: No such file or directory; it keeps the 2 "
                          "accounts it ran with\n";
        EXPECT_NE(err.find(said), std::string::npos) << err;
        EXPECT_TRUE(logged(said));
    }

    // The failed attempts must not get in the way of a later good file, which now replaces the
    // table.
    dir_.write("users", "alice new ROUTE=second\n");
    ASSERT_EQ(accessuser_load_refresh(&conn_.c, "users"), 0);
    accessuser_t *now = conn_.find("alice");
    ASSERT_NE(now, nullptr);
    EXPECT_NE(now, before);
    EXPECT_STREQ(now->route, "second");
    EXPECT_EQ(conn_.find("carol"), nullptr);
    EXPECT_EQ(conn_.cc[0].au, before);
    // alice's old account is retired for the sake of her session. carol is gone and not counted
    // here, as nothing was using her account.
    EXPECT_EQ(pbuf_size(conn_.auh()->deadusers), 1);
    EXPECT_EQ(accessuser_login(&conn_.cc[1], "alice", "new"), ACCESS_OK);
    connector_logout(&conn_.cc[0]);
    EXPECT_EQ(pbuf_size(conn_.auh()->deadusers), 0);
}

// accessuser_getau hands out the account itself and counts a session that the caller must release.
// accessuser_getau_info fills the caller's own struct instead and counts nothing.
TEST_F(AccessTest, LookupsByNameCountSessionsOfCurrentAccounts) {
    ASSERT_EQ(load("alice pw ROUTESAT=satout\n"), 0);
    accessuser_t *au = accessuser_getau(&conn_.cc[0], "alice");
    ASSERT_NE(au, nullptr);
    EXPECT_EQ(au->sessions, 1);
    EXPECT_TRUE(logged("got user alice with routesat satout"));
    EXPECT_EQ(accessuser_getau(&conn_.cc[0], "nobody"), nullptr);
    EXPECT_EQ(accessuser_getau(&conn_.cc[0], nullptr), nullptr);

    accessuser_t info;
    // The struct is on the stack, so it is initialised before the call and its contents are freed
    // by accessuser_free_user afterwards.
    accessuser_init(&info);
    EXPECT_EQ(accessuser_getau_info(&conn_.cc[0], "alice", &info), 0);
    EXPECT_STREQ(info.user, "alice");
    EXPECT_EQ(au->sessions, 1);  // no session for the copy
    accessuser_free_user(&info);
    EXPECT_EQ(accessuser_getau_info(&conn_.cc[0], nullptr, &info), -1);

    accessuser_release(&conn_.cc[0], au);
    EXPECT_EQ(au->sessions, 0);
    // Reaching zero sessions frees a retired account but not a current one, which is why the
    // pointer may still be read here.
    EXPECT_EQ(conn_.find("alice"), au);  // an account of a users file stays
    // Releasing no account is allowed and does nothing to the others.
    accessuser_release(&conn_.cc[0], nullptr);

    // A connector that never loaded a users file has no store; both lookups then report failure.
    kuvtest::AccessConn nostore("other");
    EXPECT_EQ(accessuser_getau(&nostore.cc[0], "alice"), nullptr);
    EXPECT_EQ(accessuser_getau_info(&nostore.cc[0], "alice", &info), -1);
}

// A source that is not on the list, or is empty, is replaced by the first one listed: 999 becomes
// 111, while 222 stays. With no list, or with no account at all, the source is left as it is.
TEST_F(AccessTest, ValidSourcesReplaceAnUnlistedSource) {
    ASSERT_EQ(load("alice pw VALID_SOURCES=111|222\nbob pw\n"), 0);
    struct Case {
        const char *user, *source, *expect;
    } cases[] = {
        {"alice", "222", "222"}, {"alice", "999", "111"}, {"alice", "", "111"},
        {"bob", "999", "999"},   {nullptr, "999", "999"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.user ? c.user : "(none)") + " " + c.source);
        vbuf_t *src = vbuf_createbuf(c.source);
        // The buffer is changed in place, so the result is read from the same object.
        au_validate_source(c.user ? conn_.find(c.user) : nullptr, src);
        EXPECT_STREQ(vbuf_tostring(src), c.expect);
        vbuf_destroy(src);
    }
}

// Loading accepts routes to connectors that do not exist; the separate verify step finds them. It
// only logs, with one line for each kind of route.
TEST_F(AccessTest, VerifyNamesRoutesToUndefinedConnectors) {
    ASSERT_EQ(load("alice pw ROUTE=gone ROUTEDLR=gone2 ROUTESAT=gone3\n"), 0);
    accessuser_verify(conn_.auh());
    EXPECT_TRUE(logged("accessuser_verify: Route to undefined connector gone for user alice"));
    EXPECT_TRUE(logged("Route DLR to undefined connector gone2 for user alice"));
    EXPECT_TRUE(logged("Route SAT replies to undefined connector gone3 for user alice"));
}

// The first line is good and the second fails on MODE=TX, so both the normal log line for a user
// and the echo of a faulty row are tested.
TEST_F(AccessTest, UsersFileSecretsStayOutOfLogAndErrorOutput) {
    testing::internal::CaptureStderr();
    int rc = load(
        "alice s3cret-one CRYPT_PASSWORD=$6$x$s3cret-hash\n"
        "bob s3cret-two CRYPT_PASSWORD=$6$y$s3cret-hash2 MODE=TX\n");
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(rc, 0);
    EXPECT_EQ(err.find("s3cret"), std::string::npos) << err;
    // The echo still shows the user name and the keyword, enough to find the row in the file, with
    // the password masked.
    EXPECT_NE(err.find("`bob *** CRYPT_PASSWORD="), std::string::npos) << err;
    EXPECT_TRUE(logged("user=alice, password=***, extra=CRYPT_PASSWORD=***"));
    EXPECT_EQ(lines_with("s3cret"), std::vector<std::string>{});
}

}  // namespace
