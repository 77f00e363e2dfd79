// Logins on a connector whose users live in kuvuser and kuvuseraccess on the private MariaDB
// server: the password forms and groups, address rows, lock and expiry columns, changes made
// in the tables applying at the next login, the attempts written back, lock-out by wrong
// passwords, outside locks, impersonation and lookups for routing.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <crypt.h>
#include <netdb.h>

#include <atomic>
#include <fstream>
#include <string>
#include <thread>

#include "foundation/pbuf.h"
#include "services/access.h"
#include "services/ipaccess.h"
#include "services/kuvd.h"
#include "stores/mysql.h"
#include "support/dbquery.h"
#include "support/mariadb.h"
#include "support/tlscerts.h"
#include "access_fixture.h"

namespace {

const char *const kTables[] = {"kuvuser", "kuvuseraccess"};

class AccessDb : public kuvtest::AccessTest {
   protected:
    std::string socket_;
    dbprofile_t *profile_ = nullptr;

    void SetUp() override {
        AccessTest::SetUp();
        KUV_REQUIRE_MARIADB();
        socket_ = kuvtest::mariadb_socket();
        db_add_registrar(DB_TYPE_MYSQL, "MYSQL", db_mysql_register);
        db_createall_config("ad_");
        dbprofile_config_t cfg = kuvtest::mariadb_profile(socket_.c_str(), 1);
        ASSERT_EQ(db_createone_config("users", &cfg), 0);
        profile_ = db_findprofile("users");
        globalprofile_schema = 47;
        for (const char *t : kTables) run(std::string("DROP TABLE IF EXISTS ad_") + t);
        create_tables();
        connector_set_userdb(&conn_.c, "users");
        for (int i = 0; i < kuvtest::AccessConn::kInstances; i++) peer(i, "127.0.0.1");
    }
    void TearDown() override {
        for (auto &x : conn_.cc) connector_logout(&x);
        if (profile_)
            for (const char *t : kTables) run(std::string("DROP TABLE IF EXISTS ad_") + t);
        for (auto &x : conn_.cc) vbuf_freeptr(&x.remoteaddr.name);
        globalprofile_schema = -1;
        ipaccess_cleanup();
        db_destroy();
        db_clear_registrars();
        AccessTest::TearDown();
    }

    // The user tables of the schema file, under this test's prefix.
    void create_tables() {
        std::ifstream in(std::string(KUV_SOURCE_DIR) + "/src/stores/schema.sql");
        std::string line, stmt;
        while (std::getline(in, line)) {
            if (line.rfind("--", 0) == 0) continue;
            stmt += line + "\n";
            if (line.empty() || line.back() != ';') continue;
            for (const char *t : kTables) {
                std::string head = std::string("CREATE TABLE IF NOT EXISTS ") + t + " (";
                size_t at = stmt.find(head);
                if (at != std::string::npos) {
                    stmt.insert(at + 27, "ad_");
                    stmt.resize(stmt.find_last_of(';'));
                    ASSERT_NE(run(stmt), "<failed>") << stmt;
                }
            }
            stmt.clear();
        }
    }

    std::string run(const std::string &sql) { return kuvtest::db_first_value(profile_, sql); }
    std::string col(const char *column, const char *user) {
        return run(std::string("SELECT ") + column + " FROM ad_kuvuser WHERE username='" + user +
                   "'");
    }
    // A user with a plain password and an address row for every connector.
    void user(const std::string &name, const std::string &columns = "",
              const std::string &values = "") {
        run("INSERT INTO ad_kuvuser (username, password" + columns + ") VALUES ('" + name +
            "', 'pw'" + values + ")");
        run("INSERT INTO ad_kuvuseraccess (userid, connector, ipstr) SELECT userid, '*', '' FROM "
            "ad_kuvuser WHERE username='" +
            name + "'");
    }
    void peer(int i, const char *ip) {
        conn_.set_peer(i, ip, "40000");
        kuv_ipaddr_t &a = conn_.cc[i].remoteaddr;
        vbuf_freeptr(&a.name);
        a = kuv_ipaddr_t{};
        vbuf_init0(&a.name);
        addrinfo hints{}, *res = nullptr;
        hints.ai_flags = AI_NUMERICHOST;
        ASSERT_EQ(getaddrinfo(ip, nullptr, &hints, &res), 0);
        ipaddr_set(&a, res->ai_addr, res->ai_addrlen);
        freeaddrinfo(res);
    }
    int login(int i, const char *name, const char *password, const char *as = nullptr) {
        return accessuser_login2(&conn_.cc[i], name, password, as, 0, nullptr);
    }
};

std::string crypt_of(const char *password, const char *setting) {
    struct crypt_data data = {};
    const char *out = crypt_r(password, setting, &data);
    return out ? out : "";
}

TEST_F(AccessDb, PasswordFormsAndGroupsOfTheRow) {
    run("INSERT INTO ad_kuvuser (username, md5password, usergroup) VALUES "
        "('md5', '5F4DCC3B5AA765D61D8327DEB882CF99', 'admin')");  // MD5 of "password"
    run("INSERT INTO ad_kuvuser (username, crypt_password, usergroup) VALUES ('sha', '" +
        crypt_of("password", "$6$saltsalt$") + "', 'Internal')");
    run("INSERT INTO ad_kuvuser (username, crypt_password) VALUES ('des', '" +
        crypt_of("password", "ab") + "')");
    run("INSERT INTO ad_kuvuser (username, password, usergroup) VALUES "
        "('plain', 'password', 'nosuchgroup'), ('guest', 'password', 'GUEST')");
    run("INSERT INTO ad_kuvuseraccess (userid, connector) SELECT userid, 'smppin' FROM "
        "ad_kuvuser");
    struct Case {
        const char *user, *password;
        int rc, perms;
    } cases[] = {
        {"md5", "password", ACCESS_OK, ACCESS_PERMS_ADMIN},
        {"md5", "Password", ACCESS_INVALID_LOGIN, 0},
        {"sha", "password", ACCESS_OK, ACCESS_PERMS_INTERNAL},
        {"sha", "passwort", ACCESS_INVALID_LOGIN, 0},
        {"des", "password", ACCESS_INVALID_LOGIN, 0},  // crypt form without "$id$salt$"
        {"plain", "password", ACCESS_OK, ACCESS_PERMS_USER},
        {"guest", "password", ACCESS_OK, ACCESS_PERMS_GUEST},
        {"nobody", "password", ACCESS_DENIED, 0},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(std::string(k.user) + "/" + k.password);
        EXPECT_EQ(login(0, k.user, k.password), k.rc);
        EXPECT_EQ(access_getpermission(&conn_.cc[0]), k.perms);
        connector_logout(&conn_.cc[0]);
    }
    EXPECT_TRUE(logged("crypt_password has incorrect format for user `des'"));
    // Every account was temporary and left with its last session.
    EXPECT_EQ(conn_.find("md5"), nullptr);
    for (const auto &l : log_.lines()) {
        EXPECT_EQ(l.text.find("passwort"), std::string::npos) << l.text;
        EXPECT_EQ(l.text.find("Password"), std::string::npos) << l.text;
    }
}

TEST_F(AccessDb, AddressRowsOfTheConnectorDecide) {
    run("INSERT INTO ad_kuvuser (username, password) VALUES ('other', 'pw'), ('star', 'pw'), "
        "('none', 'pw'), ('net', 'pw'), ('o''hara\\\\', 'pw')");
    run("INSERT INTO ad_kuvuseraccess (userid, connector, ipstr) SELECT userid, 'elsewhere', '' "
        "FROM ad_kuvuser WHERE username='other'");
    run("INSERT INTO ad_kuvuseraccess (userid, connector, ipstr) SELECT userid, '*', '' "
        "FROM ad_kuvuser WHERE username IN ('star', 'o''hara\\\\')");
    run("INSERT INTO ad_kuvuseraccess (userid, connector, ipaddress, ipwidth) SELECT userid, "
        "'smppin', INET_ATON('127.0.0.0'), 30 FROM ad_kuvuser WHERE username='net'");
    struct Case {
        const char *user, *ip;
        int rc;
    } cases[] = {
        {"other", "127.0.0.2", ACCESS_DENIED}, {"none", "127.0.0.2", ACCESS_DENIED},
        {"star", "127.0.0.2", ACCESS_OK},      {"net", "127.0.0.3", ACCESS_OK},
        {"net", "127.0.0.5", ACCESS_DENIED},   {"o'hara\\", "127.0.0.2", ACCESS_OK},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(std::string(k.user) + " from " + k.ip);
        peer(1, k.ip);
        EXPECT_EQ(login(1, k.user, "pw"), k.rc);
        connector_logout(&conn_.cc[1]);
    }
    EXPECT_TRUE(logged("Invalid connection from IP `127.0.0.5' for user `net'"));
    // PERMIT_LOCALHOST lets 127.0.0.1 past the rows, not 127.0.0.2.
    ipaccess_configure(nullptr, nullptr, 1, 0);
    peer(1, "127.0.0.1");
    EXPECT_EQ(login(1, "net", "pw"), ACCESS_OK);
    EXPECT_EQ(login(2, "other", "pw"), ACCESS_OK);
    peer(3, "127.0.0.2");
    EXPECT_EQ(login(3, "other", "pw"), ACCESS_DENIED);
}

TEST_F(AccessDb, LockAndExpiryColumns) {
    user("dateonly", ", lockeduntil", ", '2099-01-01'");
    user("locked", ", lockeduntil", ", '2099-01-01 00:00:00'");
    user("past", ", lockeduntil, expires_at", ", '2000-01-01 00:00:00', '2099-01-01 00:00:00'");
    user("expired", ", expires_at", ", '2000-01-01 00:00:00'");
    EXPECT_EQ(login(0, "dateonly", "pw"), ACCESS_OK);
    EXPECT_EQ(login(0, "locked", "pw"), ACCESS_DENIED);
    EXPECT_EQ(login(0, "past", "pw"), ACCESS_OK);
    EXPECT_EQ(login(0, "expired", "pw"), ACCESS_DENIED);

    // Expiry reaches a user who holds a session at his next login.
    user("live");
    ASSERT_EQ(login(1, "live", "pw"), ACCESS_OK);
    run("UPDATE ad_kuvuser SET expires_at='2000-01-01 00:00:00' WHERE username='live'");
    EXPECT_EQ(login(2, "live", "pw"), ACCESS_DENIED);
    EXPECT_EQ(conn_.cc[1].au, conn_.find("live"));  // the first session keeps its account
}

TEST_F(AccessDb, ChangesInTheTableApplyAtTheNextLogin) {
    user("alice", ", valid_sources, route, maxsessions, throughput", ", '111|222', 'out', 5, 7");
    ASSERT_EQ(login(0, "alice", "pw"), ACCESS_OK);
    accessuser_t *au = conn_.cc[0].au;
    ASSERT_NE(au, nullptr);
    EXPECT_EQ(pbuf_size(au->valid_source_addresses), 2);
    EXPECT_STREQ(au->route, "out");
    EXPECT_NE(au->throttle, nullptr);  // THROUGHPUT paces the user's sessions

    run("UPDATE ad_kuvuser SET valid_sources='333', route=NULL, password='new' WHERE "
        "username='alice'");
    // The old password no longer works although a session holds the account.
    EXPECT_EQ(login(1, "alice", "pw"), ACCESS_INVALID_LOGIN);
    EXPECT_EQ(login(1, "alice", "new"), ACCESS_OK);
    EXPECT_EQ(conn_.cc[1].au, au);
    EXPECT_EQ(au->sessions, 2);
    ASSERT_EQ(pbuf_size(au->valid_source_addresses), 1);
    EXPECT_STREQ(static_cast<const char *>(pbuf_getat(au->valid_source_addresses, 0)), "333");
    EXPECT_EQ(au->route, nullptr);
}

TEST_F(AccessDb, AttemptsAreWrittenAndOnlyRefusalsWithTheRightPasswordLockAMinute) {
    user("bob", ", maxsessions", ", 1");
    peer(0, "127.0.0.7");
    ASSERT_EQ(login(0, "bob", "pw"), ACCESS_OK);
    EXPECT_NE(col("lastlogin", "bob"), "");
    EXPECT_EQ(col("lastipstr", "bob"), "127.0.0.7");
    EXPECT_EQ(col("failedlogins", "bob"), "0");

    // Wrong passwords are recorded as attempts but neither counted nor locking.
    for (int i = 1; i <= 4; i++) EXPECT_EQ(login(1, "bob", "guess"), ACCESS_INVALID_LOGIN);
    EXPECT_NE(col("lastfailedlogin", "bob"), "");
    EXPECT_EQ(col("failedlogins", "bob"), "0");
    EXPECT_FALSE(logged("Third failed login for bob"));

    // The session limit refuses the right password three times: that locks.
    for (int i = 1; i <= 3; i++) {
        EXPECT_EQ(login(1, "bob", "pw"), ACCESS_DENIED);
        EXPECT_EQ(col("failedlogins", "bob"), std::to_string(i));
    }
    EXPECT_TRUE(logged("Third failed login for bob"));
    EXPECT_EQ(col("TIMESTAMPDIFF(SECOND, lastfailedlogin, lockeduntil)", "bob"), "60");
    connector_logout(&conn_.cc[0]);
    EXPECT_EQ(login(1, "bob", "pw"), ACCESS_DENIED);
    EXPECT_EQ(col("failedlogins", "bob"), "3");  // a refusal by the lock is not counted
}

TEST_F(AccessDb, AnOutsideLockHoldsForItsSeconds) {
    user("carol");
    ASSERT_EQ(login(0, "carol", "pw"), ACCESS_OK);
    access_lock_user(&conn_.cc[0], 30);
    std::string left = col("TIMESTAMPDIFF(SECOND, NOW(), lockeduntil)", "carol");
    EXPECT_GE(std::stoi(left), 28) << left;
    EXPECT_LE(std::stoi(left), 30) << left;
    EXPECT_EQ(login(1, "carol", "pw"), ACCESS_DENIED);
}

TEST_F(AccessDb, OnlyInternalImpersonates) {
    user("admin", ", usergroup", ", 'ADMIN'");
    user("internal", ", usergroup", ", 'INTERNAL'");
    user("dave");
    ASSERT_EQ(login(0, "admin", "pw", "dave"), ACCESS_OK);
    EXPECT_EQ(conn_.username(0), "admin");
    ASSERT_EQ(login(1, "internal", "pw", "dave"), ACCESS_OK);
    EXPECT_EQ(conn_.username(1), "dave");
    EXPECT_EQ(access_getpermission(&conn_.cc[1]), ACCESS_PERMS_USER);
    EXPECT_EQ(login(2, "internal", "pw", "nosuchuser"), ACCESS_DENIED);
}

TEST_F(AccessDb, CertificateFingerprintColumnBindsThatCertificate) {
    kuvtest::TlsCerts certs(dir_.path());
    user("alice", ", cert_fingerprint", ", '" + certs.client_sha1() + "'");
    user("wrong", ", cert_fingerprint", ", '0000000000000000000000000000000000000000'");
    connectorchild_t *cc = &conn_.cc[0];
    EXPECT_EQ(login(0, "alice", "pw"), ACCESS_DENIED);  // plain TCP
    EXPECT_TRUE(logged("Invalid SSL certificate for user `alice'"));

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
        {"no client certificate", srv_any, anon, "alice", ACCESS_DENIED},
        {"the certificate named", srv_ca, withcert, "alice", ACCESS_OK},
        {"another certificate", srv_ca, withcert, "wrong", ACCESS_DENIED},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        kuvtest::TlsPair tls(c.server, c.client);
        ASSERT_TRUE(tls.ok);
        cc->FD = tls.server;
        EXPECT_EQ(login(0, c.user, "pw"), c.rc);
        connector_logout(cc);
        cc->FD = nullptr;
    }
    for (sslinfo_t *s : {srv_any, srv_ca, anon, withcert}) sslinfo_free(s);
}

TEST_F(AccessDb, LookupsLoadTemporaryAccounts) {
    user("erin", ", routesat", ", 'sat'");
    accessuser_t *au = accessuser_getau(&conn_.cc[0], "erin");
    ASSERT_NE(au, nullptr);
    EXPECT_STREQ(au->routesat, "sat");
    EXPECT_EQ(conn_.find("erin"), au);
    accessuser_t info;
    accessuser_init(&info);
    EXPECT_EQ(accessuser_getau_info(&conn_.cc[0], "erin", &info), 0);
    EXPECT_EQ(info.userid, au->userid);
    EXPECT_STREQ(info.user, "erin");
    accessuser_free_user(&info);
    accessuser_release(&conn_.cc[0], au);
    EXPECT_EQ(conn_.find("erin"), nullptr);
    EXPECT_EQ(accessuser_getau(&conn_.cc[0], "nobody"), nullptr);
}

// A login that waits for a slow database holds up nobody else on the store: while a table
// lock taken from another connection stalls bert's login in its query, a lookup of anna, who
// is in the store already, is answered; bert's login goes through once the lock is let go.
TEST_F(AccessDb, ALoginWaitingForTheDatabaseHoldsUpNoLookupOnTheStore) {
    user("anna");
    user("bert");
    ASSERT_EQ(login(0, "anna", "pw"), ACCESS_OK);
    dbprofile_config_t cfg = kuvtest::mariadb_profile(socket_.c_str(), 1);
    ASSERT_EQ(db_createone_config("locker", &cfg), 0);
    ASSERT_EQ(db_createone_config("watch", &cfg), 0);
    dbprofile_t *watch = db_findprofile("watch");
    DBH *locker = dbh_fetch(db_findprofile("locker"));
    ASSERT_NE(locker, nullptr);
    vbuf_t *lock = vbuf_createbuf("LOCK TABLES ad_kuvuser WRITE, ad_kuvuseraccess WRITE");
    ASSERT_EQ(dbh_run_sql(locker, lock), 0);
    vbuf_destroy(lock);

    std::atomic<int> bert_rc{-100};
    std::thread bert([&] { bert_rc = login(1, "bert", "pw"); });
    // bert's query waits for the lock.
    auto waiting = [&] {
        return kuvtest::db_first_value(watch,
                                       "SELECT COUNT(*) FROM information_schema.processlist "
                                       "WHERE state LIKE 'Waiting for table%'") != "0";
    };
    for (int i = 0; i < 1000 && !waiting(); i++) usleep(10000);
    bool stalled = waiting();
    std::atomic<bool> found{false};
    std::thread lookup([&] {
        accessuser_t *au = accessuser_getau(&conn_.cc[2], "anna");
        found = au != nullptr;
        if (au) accessuser_release(&conn_.cc[2], au);
    });
    for (int i = 0; i < 1000 && !found; i++) usleep(10000);
    bool found_while_locked = found;

    vbuf_t *unlock = vbuf_createbuf("UNLOCK TABLES");
    dbh_run_sql(locker, unlock);
    vbuf_destroy(unlock);
    dbh_release(locker);
    lookup.join();
    bert.join();
    EXPECT_TRUE(stalled) << "bert's login never waited for the lock";
    EXPECT_TRUE(found_while_locked) << "the lookup waited for bert's query";
    EXPECT_TRUE(found);
    EXPECT_EQ(bert_rc, ACCESS_OK);
}

}  // namespace
