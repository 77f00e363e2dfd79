// Logins on a connector with a users file: the three password forms, the session limit,
// lock-out after repeated refusals, TLS certificates, AUTHIP logins, permissions, and that
// no password ever reaches a log line.
#include <gtest/gtest.h>

#include <crypt.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "foundation/io.h"
#include "foundation/tcp.h"
#include "foundation/zotthread.h"
#include "services/access.h"
#include "support/fakeclock.h"
#include "support/tlscerts.h"
#include "access_fixture.h"

namespace {

using kuvtest::AccessTest;
using kuvtest::TlsPair;

// Serves three ways below: as the stored form in the users file, as a password that must be
// refused, and as text that must not turn up in the log.
const char *const kPasswordMd5 = "5f933566e6a228758725650790720349";  // MD5 of "password"

// Hashes with the system's crypt_r, taking method and salt from the setting. A null result becomes
// an empty string, so a caller has to check the prefix before it relies on the hash.
std::string crypt_of(const char *password, const char *setting) {
    // crypt_r keeps its state in this struct and wants it zeroed before the first call.
    struct crypt_data data = {};
    const char *out = crypt_r(password, setting, &data);
    return out ? out : "";
}

TEST_F(AccessTest, PasswordFormsAndRefusals) {
    std::string sha512 = crypt_of("cryptpw", "$6$saltsalt$");
    // Stops here if the system's crypt lacks this method; otherwise the missing hash would show up
    // later as a puzzling refusal of carl.
    ASSERT_EQ(sha512.rfind("$6$saltsalt$", 0), 0u);
    // The md5 prefix and the digest are accepted in either case. The line for broken loads as
    // well: an unusable crypt setting is only noticed when somebody logs in.
    ASSERT_EQ(load("alice pw\n"
                   "bob md5:" +
                   std::string(kPasswordMd5) + "\n" +
                   "upper MD5:5F4DCC3B5AA765D61D8327DEB882CF99\n"
                   "carl unused CRYPT_PASSWORD=" +
                   sha512 + "\n" + "broken unused CRYPT_PASSWORD=$9$nosuchmethod$\n"),
              0);
    // Credentials that do not match give ACCESS_INVALID_LOGIN, and an unknown name gets the same
    // code as a wrong password. A null or empty name or password gives ACCESS_DENIED.
    struct Case {
        const char *user, *password;
        int rc;
    } cases[] = {
        {"alice", "pw", ACCESS_OK},
        {"alice", "PW", ACCESS_INVALID_LOGIN},
        {"nobody", "pw", ACCESS_INVALID_LOGIN},
        {"bob", "password", ACCESS_OK},
        {"bob", kPasswordMd5, ACCESS_INVALID_LOGIN},  // the digest itself is no password
        {"upper", "password", ACCESS_OK},
        {"carl", "cryptpw", ACCESS_OK},
        {"carl", "unused", ACCESS_INVALID_LOGIN},  // crypt form replaces the plain one
        {"broken", "unused", ACCESS_INVALID_LOGIN},
        {"alice", "", ACCESS_DENIED},
        {"alice", nullptr, ACCESS_DENIED},
        {"", "pw", ACCESS_DENIED},
        {nullptr, "pw", ACCESS_DENIED},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.user ? c.user : "(null)") + "/" +
                     (c.password ? c.password : "(null)"));
        connectorchild_t *cc = &conn_.cc[0];
        EXPECT_EQ(accessuser_login(cc, c.user, c.password), c.rc);
        if (c.rc == ACCESS_OK) {
            ASSERT_NE(cc->au, nullptr);
            EXPECT_STREQ(cc->au->user, c.user);
            EXPECT_EQ(cc->au->sessions, 1);
            EXPECT_EQ(conn_.username(0), c.user);
            EXPECT_EQ(cc->threadstate, ZOTTHREADSTATE_BOUND);
        } else {
            EXPECT_EQ(cc->au, nullptr);
        }
        // Gives back the session of an accepted row, so that the next accepted row finds a count
        // of 1 again and a refused row finds no account.
        connector_logout(cc);
        // Set back by hand, or the BOUND check of a later row could pass on the state an earlier
        // row left behind.
        cc->threadstate = ZOTTHREADSTATE_CONNECTED;
    }
    // Neither the refusals nor the accepted and closed logins may leave a session counted.
    EXPECT_EQ(conn_.find("alice")->sessions, 0);
    // The crypt setting from the file is written out here while the password tried is masked.
    EXPECT_TRUE(logged("accessuser_validate: (smppin,0) key `***' salt `$9$nosuchmethod$' failed"));
    EXPECT_TRUE(
        logged("accessuser_login2: Invalid login/password on connector smppin from IP "
               "127.0.0.1 by username nobody"));
    EXPECT_TRUE(
        logged("accessuser_login2: Access denied on connector smppin from IP 127.0.0.1 "
               "by username alice"));
}

// Nothing is loaded, so the connector has no user store. A login without a name then binds the
// instance without an account, while naming a user is denied because there is nothing to check it
// against.
TEST_F(AccessTest, WithoutUserStoreOnlyANamelessLoginPasses) {
    connectorchild_t *cc = &conn_.cc[0];
    EXPECT_EQ(accessuser_login(cc, nullptr, nullptr), ACCESS_OK);
    EXPECT_EQ(cc->au, nullptr);
    EXPECT_EQ(cc->threadstate, ZOTTHREADSTATE_BOUND);
    EXPECT_EQ(accessuser_login(cc, "alice", "pw"), ACCESS_DENIED);
}

// The limit belongs to the account, not to the instance: alice's single session on instance 0
// makes the same login fail on instance 1.
TEST_F(AccessTest, SessionLimitRefusesTheSessionBeyondIt) {
    ASSERT_EQ(load("alice pw MAXSESSIONS=1\nbob pw MAXSESSIONS=2\n"), 0);
    EXPECT_EQ(accessuser_login(&conn_.cc[0], "alice", "pw"), ACCESS_OK);
    EXPECT_EQ(accessuser_login(&conn_.cc[1], "alice", "pw"), ACCESS_DENIED);
    EXPECT_TRUE(logged("Already have 1 sessions for user alice"));
    EXPECT_EQ(conn_.find("alice")->sessions, 1);
    EXPECT_EQ(conn_.cc[1].au, nullptr);

    // A new login on the same instance gives its own session back first.
    EXPECT_EQ(accessuser_login(&conn_.cc[0], "alice", "pw"), ACCESS_OK);
    // Frees the only session, which is what lets instance 1 in on the next line.
    connector_logout(&conn_.cc[0]);
    EXPECT_EQ(accessuser_login(&conn_.cc[1], "alice", "pw"), ACCESS_OK);

    // Both logins fit bob's limit of 2; alice's session, still open on instance 1, does not count
    // against him.
    EXPECT_EQ(accessuser_login(&conn_.cc[0], "bob", "pw"), ACCESS_OK);
    EXPECT_EQ(accessuser_login(&conn_.cc[2], "bob", "pw"), ACCESS_OK);
    EXPECT_EQ(conn_.find("bob")->sessions, 2);
}

// Eight threads log in to one account, each on its own instance. Checking the limit and adding the
// session must be one step under a lock: if two threads could both read a count of 1, both would
// enter and the count would reach 3.
TEST_F(AccessTest, ConcurrentLoginsNeverPassTheSessionLimit) {
    ASSERT_EQ(load("alice pw MAXSESSIONS=2\n"), 0);
    std::vector<std::thread> threads;
    std::atomic<int> ok{0};
    for (auto &cc : conn_.cc)
        threads.emplace_back([&ok, &cc] {
            if (accessuser_login(&cc, "alice", "pw") == ACCESS_OK) ok++;
        });
    // All threads must be done before the counts are read. Nobody logs out, so exactly two logins
    // succeed in whatever order they run.
    for (auto &t : threads) t.join();
    EXPECT_EQ(ok.load(), 2);
    EXPECT_EQ(conn_.find("alice")->sessions, 2);
}

// Follows one account through the failure count. Only a refusal that comes after the right
// password adds to it, so someone guessing passwords cannot lock the owner out.
TEST_F(AccessTest, WrongPasswordsNeitherCountNorLockTheAccount) {
    kuvtest::FakeClock clock;
    ASSERT_EQ(load("alice pw MAXSESSIONS=1\n"), 0);
    // The pointer stays good for the whole test because the users file is not loaded again.
    accessuser_t *au = conn_.find("alice");
    connectorchild_t *cc = &conn_.cc[0];
    // 3 is the value of ACCESS_INVALID_LOGIN, and the 10 expected further down is that of
    // ACCESS_DENIED.
    for (int i = 0; i < 10; i++) EXPECT_EQ(accessuser_login(cc, "alice", "guess"), 3);
    EXPECT_EQ(au->failedlogins, 0);
    EXPECT_EQ(au->lockeduntil, 0);
    EXPECT_FALSE(logged("Third failed login for alice"));
    // Takes the only session, so that from here on the right password on instance 1 is refused by
    // the limit.
    EXPECT_EQ(accessuser_login(cc, "alice", "pw"), ACCESS_OK);

    // Refusals with the right password count, and wrong passwords between them neither add
    // to the count nor reset it.
    for (int i = 0; i < 2; i++) EXPECT_EQ(accessuser_login(&conn_.cc[1], "alice", "pw"), 10);
    EXPECT_EQ(accessuser_login(&conn_.cc[1], "alice", "guess"), ACCESS_INVALID_LOGIN);
    // Two refusals by the limit with one wrong password after them leave 2; the next refusal by
    // the limit makes 3 and sets the lock.
    EXPECT_EQ(au->failedlogins, 2);
    EXPECT_EQ(au->lockeduntil, 0);
    EXPECT_EQ(accessuser_login(&conn_.cc[1], "alice", "pw"), 10);
    // The fake clock has not moved yet, so the lock runs from its starting time of 1700000000.
    EXPECT_EQ(au->lockeduntil, 1700000000 + ACCESS_LOCK_SECONDS);
    EXPECT_TRUE(logged("Third failed login for alice"));

    // The right password is refused while the lock lasts, and that refusal does not count.
    connector_logout(cc);
    // The session was given back just above, so the lock alone can cause this refusal. At 59
    // seconds it still holds; two more seconds make 61, and the login passes.
    clock.advance(59);
    EXPECT_EQ(accessuser_login(cc, "alice", "pw"), ACCESS_DENIED);
    EXPECT_EQ(au->failedlogins, 3);
    EXPECT_EQ(cc->au, nullptr);
    clock.advance(2);
    EXPECT_EQ(accessuser_login(cc, "alice", "pw"), ACCESS_OK);
    // A successful login clears the count, so old refusals do not add up with later ones.
    EXPECT_EQ(au->failedlogins, 0);
}

// The same lock without any wrong password before it. After three refusals by the limit the
// session is given back, yet the account stays closed until the lock has run out.
TEST_F(AccessTest, RepeatedRefusalsWithTheRightPasswordLockToo) {
    kuvtest::FakeClock clock;
    ASSERT_EQ(load("alice pw MAXSESSIONS=1\n"), 0);
    ASSERT_EQ(accessuser_login(&conn_.cc[0], "alice", "pw"), ACCESS_OK);
    for (int i = 0; i < 3; i++) EXPECT_EQ(accessuser_login(&conn_.cc[1], "alice", "pw"), 10);
    EXPECT_TRUE(logged("Third failed login for alice"));
    connector_logout(&conn_.cc[0]);
    EXPECT_EQ(accessuser_login(&conn_.cc[1], "alice", "pw"), ACCESS_DENIED);
    clock.advance(ACCESS_LOCK_SECONDS + 1);
    EXPECT_EQ(accessuser_login(&conn_.cc[1], "alice", "pw"), ACCESS_OK);
}

// An account with CERT_FINGERPRINT needs the right password and a TLS peer showing that very
// certificate. An account without the keyword is not held to either TLS or a certificate.
TEST_F(AccessTest, CertificateFingerprintNeedsTlsAndThatCertificate) {
    kuvtest::TlsCerts certs(dir_.path());
    ASSERT_EQ(
        load("alice pw CERT_FINGERPRINT=" + certs.client_sha1() + "\n" +
             "wrong pw CERT_FINGERPRINT=0000000000000000000000000000000000000000\n" + "plain pw\n"),
        0);
    connectorchild_t *cc = &conn_.cc[0];

    // No TLS at all.
    EXPECT_EQ(accessuser_login(cc, "alice", "pw"), ACCESS_DENIED);
    EXPECT_TRUE(logged("Invalid SSL certificate for user `alice'"));
    EXPECT_EQ(accessuser_login(cc, "plain", "pw"), ACCESS_OK);

    // The two server contexts differ in the CA file, given to srv_ca only. The two client contexts
    // differ in the certificate, which anon does not have.
    sslinfo_t *srv_any = ssl_init(certs.server_file().c_str(), nullptr, nullptr, 0);
    sslinfo_t *srv_ca = ssl_init(certs.server_file().c_str(), nullptr, certs.ca_file().c_str(), 0);
    sslinfo_t *anon = ssl_init(nullptr, nullptr, certs.ca_file().c_str(), 0);
    sslinfo_t *withcert =
        ssl_init(certs.client_file().c_str(), nullptr, certs.ca_file().c_str(), 0);
    ASSERT_TRUE(srv_any && srv_ca && anon && withcert);
    struct Case {
        const char *what;
        sslinfo_t *server, *client;
        const char *user;
        int rc;
    } cases[] = {
        {"TLS without a client certificate", srv_any, anon, "alice", ACCESS_DENIED},
        {"the certificate named", srv_ca, withcert, "alice", ACCESS_OK},
        {"another certificate", srv_ca, withcert, "wrong", ACCESS_DENIED},
        {"no certificate asked", srv_ca, withcert, "plain", ACCESS_OK},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TlsPair tls(c.server, c.client);
        ASSERT_TRUE(tls.ok);
        // The instance only borrows the descriptor, which tls frees at the end of each round. It
        // is therefore logged out and FD cleared before that, or the fixture's own logout would
        // later meet a freed pointer.
        cc->FD = tls.server;
        EXPECT_EQ(accessuser_login(cc, c.user, "pw"), c.rc);
        connector_logout(cc);
        cc->FD = nullptr;
    }
    for (sslinfo_t *s : {srv_any, srv_ca, anon, withcert}) sslinfo_free(s);
}

TEST_F(AccessTest, AuthipLogsInByAddressAndPort) {
    ASSERT_EQ(load("anyport pw AUTHIP=10.0.0.1\n"
                   "port5000 pw AUTHIP=10.0.0.1:5000;[10.0.0.3]:7\n"
                   "limited pw AUTHIP=10.0.0.2 MAXSESSIONS=1\n"),
              0);
    struct Case {
        const char *ip, *port, *user;  // user NULL: nobody logs in
    } cases[] = {
        {"10.0.0.1", "5000", "port5000"}, {"10.0.0.1", "5001", "anyport"},
        {"10.0.0.1", nullptr, "anyport"}, {"10.0.0.3", "7", "port5000"},
        {"10.0.0.9", "5000", nullptr},    {"10.0.0.2", "1", "limited"},
        {"10.0.0.2", "2", nullptr},  // the session limit holds here too
    };
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; i++) {
        const Case &c = cases[i];
        SCOPED_TRACE(std::string(c.ip) + ":" + (c.port ? c.port : "-"));
        // Rows alternate between two instances, so the last two rows, both for limited, run on
        // instances 1 and 0.
        connectorchild_t *cc = &conn_.cc[i % 2];
        conn_.set_peer(i % 2, c.ip, c.port);
        access_autologin(cc);
        if (c.user) {
            ASSERT_NE(cc->au, nullptr);
            EXPECT_STREQ(cc->au->user, c.user);
            EXPECT_EQ(conn_.username(i % 2), c.user);
            EXPECT_EQ(cc->threadstate, ZOTTHREADSTATE_BOUND);
            // The session of limited stays open, which is what makes the last row run into
            // MAXSESSIONS=1.
            if (strcmp(c.user, "limited") != 0) connector_logout(cc);
        } else {
            EXPECT_EQ(cc->au, nullptr);
        }
        cc->threadstate = ZOTTHREADSTATE_CONNECTED;
    }
    EXPECT_TRUE(logged("logging in port5000 automagically"));
}

// One address for two users leaves no clear owner. The load stops at the second line, and
// afterwards the address logs in neither user, not even the first.
TEST_F(AccessTest, AuthipAddressOfTwoUsersStopsTheFileAndLogsInNobody) {
    EXPECT_NE(load("first pw AUTHIP=10.0.0.1\nsecond pw AUTHIP=10.0.0.1\nthird pw\n"), 0);
    EXPECT_TRUE(logged("duplicate AUTHIP value 10.0.0.1 for user second"));
    EXPECT_TRUE(logged("the first user with IP:port 10.0.0.1 is first"));
    EXPECT_EQ(conn_.find("third"), nullptr);
    conn_.set_peer(0, "10.0.0.1", "5");
    EXPECT_EQ(access_get_by_authip(&conn_.cc[0]), nullptr);
    access_autologin(&conn_.cc[0]);
    EXPECT_EQ(conn_.cc[0].au, nullptr);
}

TEST_F(AccessTest, PermissionsOfTheLoggedInAccount) {
    ASSERT_EQ(load("root pw ADMIN\nuser pw\n"), 0);
    EXPECT_EQ(access_getpermission(&conn_.cc[0]), 0);
    ASSERT_EQ(accessuser_login(&conn_.cc[0], "root", "pw"), 0);
    EXPECT_EQ(access_getpermission(&conn_.cc[0]), ACCESS_PERMS_ADMIN);
    // The administrator's set does not include the right to impersonate.
    EXPECT_EQ(access_getpermission(&conn_.cc[0]) & ACCESS_PERM_IMPERSONATE, 0);
    // There is no logout in between: the new login replaces root's account on the instance, and
    // root's permissions must go with it.
    ASSERT_EQ(accessuser_login(&conn_.cc[0], "user", "pw"), 0);
    EXPECT_EQ(access_getpermission(&conn_.cc[0]), ACCESS_PERMS_USER);
}

// access_validate takes an account already looked up and asks for no password, but it still
// applies the session limit and counts the session.
TEST_F(AccessTest, ValidatingAFoundAccountAddsASession) {
    ASSERT_EQ(load("alice pw MAXSESSIONS=1\n"), 0);
    accessuser_t *au = conn_.find("alice");
    EXPECT_EQ(access_validate(&conn_.cc[0], au), ACCESS_OK);
    EXPECT_EQ(au->sessions, 1);
    EXPECT_EQ(access_validate(&conn_.cc[1], au), ACCESS_DENIED);
    EXPECT_EQ(au->sessions, 1);
    // The session was counted on the account directly, so it is given back through the account.
    accessuser_release(&conn_.cc[0], au);
}

// Nearly all passwords here share the text s3cret, so one search finds any of them, right or
// wrong. bob's is an ordinary word that log lines contain anyway, so his digest is searched for
// instead.
TEST_F(AccessTest, NoLogLineHoldsAPassword) {
    std::string hash = crypt_of("s3cret-crypt", "$6$abcdefgh$");
    ASSERT_EQ(load("alice s3cret-plain\n"
                   "bob md5:" +
                   std::string(kPasswordMd5) + "\n" + "carl s3cret-unused CRYPT_PASSWORD=" + hash +
                   "\n" + "dora s3cret-unused2 CRYPT_PASSWORD=$9$badmethod$\n"),
              0);
    const char *attempts[][2] = {
        {"alice", "s3cret-plain"}, {"alice", "s3cret-wrong"},   {"bob", "password"},
        {"bob", "s3cret-wrong2"},  {"carl", "s3cret-crypt"},    {"carl", "s3cret-wrong3"},
        {"dora", "s3cret-wrong4"}, {"nobody", "s3cret-wrong5"},
    };
    // The results do not matter here; the logins run only for the lines they log.
    for (auto &a : attempts) {
        accessuser_login(&conn_.cc[0], a[0], a[1]);
        connector_logout(&conn_.cc[0]);
    }
    // Shows that the detailed lines really were captured. Without this, the empty searches below
    // would also pass on a log that recorded nothing.
    EXPECT_TRUE(logged("username `alice' password `***' remoteip `127.0.0.1'"));
    EXPECT_TRUE(logged("Comparing with user alice, password `***' / `***'"));
    for (const char *secret : {"s3cret", kPasswordMd5, hash.c_str()})
        EXPECT_EQ(lines_with(secret), std::vector<std::string>{}) << secret;
}

}  // namespace
