// Address lists and database users as SMPP clients meet them: a real kuvd with npm smpp
// clients bound to 127.0.0.x, IP_ALLOW taking only the addresses it covers, PERMIT_LOCALHOST
// letting only 127.0.0.1 past a connector's ACCESS, and a USERDB connector whose address rows
// on the private MariaDB server decide at accept, a row added while it runs admitting its
// address once IP_ACCESS_TIMEOUT has passed, and a database user's credits bounding what it
// may send.
#include <gtest/gtest.h>
#include <dirent.h>

#include <fstream>
#include <string>

#include "e2e/kuvd_stand.h"
#include "support/dbquery.h"
#include "support/mariadb.h"
#include "support/nodepeer.h"
#include "support/ports.h"
#include "support/qrpclient.h"
#include "support/tlscerts.h"
#include "stores/mysql.h"

namespace {

class AccessE2e : public ::testing::Test {
   protected:
    void SetUp() override {
        std::string why = kuvtest::NodePeer::missing();
        if (!why.empty()) GTEST_SKIP() << why;
        smsc_ =
            std::make_unique<kuvtest::NodePeer>("smpp-peer.js", std::vector<std::string>{"server"});
        std::string line;
        ASSERT_TRUE(smsc_->until("listening", line, 15000));
        smsc_port_ = std::stoi(kuvtest::json_field(line, "port"));
    }
    static int key() {
        static int n = 0;
        return 0x6d000000 | ((getpid() & 0xffff) << 8) | (n++ & 0xff);
    }
    // One client from the local address: the bind's command_status, "closed" when the gateway
    // closed the connection before answering, or "none".
    static std::string bind(int port, const char *local, const char *user = "alice",
                            const char *password = "secret") {
        kuvtest::NodePeer client(
            "smpp-peer.js", {"client", std::to_string(port), std::string("system_id=") + user,
                             std::string("password=") + password, std::string("local=") + local,
                             "destination=4977"});
        std::string line, out = "none";
        for (int i = 0; i < 50 && client.line(line, 20000); i++) {
            if (line.find("bind_transceiver_resp") != std::string::npos) {
                out = kuvtest::json_field(line, "command_status");
                break;
            }
            if (line.find("\"close\"") != std::string::npos ||
                line.find("\"error\"") != std::string::npos) {
                out = "closed";
                break;
            }
        }
        client.wait(15000);
        return out;
    }
    // Every log file of the daemon, joined.
    static std::string logs(kuvtest::KuvdStand &kuvd) {
        std::string all, dir = kuvd.dir().path() + "/log";
        if (DIR *d = opendir(dir.c_str())) {
            while (dirent *e = readdir(d))
                if (e->d_name[0] != '.') all += kuvd.dir().read(std::string("log/") + e->d_name);
            closedir(d);
        }
        return all;
    }

    // The test's own connection to the user tables the daemon reads (prefix e2eu_), made
    // afresh from the project's schema.
    void open_user_tables() {
        socket_ = kuvtest::mariadb_socket();
        db_ = kuvtest::mariadb_open_profile("t", socket_, "e2eu_");
        ASSERT_TRUE(db_);
        for (const char *t : {"kuvuser", "kuvuseraccess"}) {
            run(std::string("DROP TABLE IF EXISTS e2eu_") + t);
            std::string stmt = kuvtest::schema_statement(t, "e2eu_");
            ASSERT_NE(stmt, "") << t;
            ASSERT_NE(run(stmt), "<failed>") << stmt;
        }
    }
    void close_user_tables() {
        for (const char *t : {"kuvuser", "kuvuseraccess"}) run(std::string("DROP TABLE e2eu_") + t);
        db_destroy();
        db_clear_registrars();
    }
    std::string run(const std::string &sql) { return kuvtest::db_first_value(db_, sql); }
    // One message as alice from 127.0.0.2 through the stand's SMPP connector: the status of
    // its submit_sm_resp, of a refused bind, or "closed" when the gateway closed first.
    static std::string submit(kuvtest::KuvdStand &kuvd, const char *dest) {
        kuvtest::NodePeer client(
            "smpp-peer.js",
            {"client", std::to_string(kuvd.in_port()), "system_id=alice", "password=secret",
             "local=127.0.0.2", std::string("destination=") + dest});
        std::string line, out = "none";
        for (int i = 0; i < 50 && client.line(line, 20000); i++) {
            if (line.find("submit_sm_resp") != std::string::npos ||
                (line.find("bind_transceiver_resp") != std::string::npos &&
                 kuvtest::json_field(line, "command_status") != "0")) {
                out = kuvtest::json_field(line, "command_status");
                break;
            }
            if (line.find("\"close\"") != std::string::npos) {
                out = "closed";
                break;
            }
        }
        client.wait(15000);
        return out;
    }
    // The GENERAL lines of a stand whose users come from those tables.
    std::string userdb_general() const {
        return "TABLE_PREFIX=e2eu_\nIP_ACCESS_TIMEOUT=1\nDB users <\nTYPE=MYSQL\nHOST=localhost\n"
               "SOCKET=" +
               socket_ + "\nDBNAME=kuvtest\nUSERNAME=root\n>\n";
    }

    std::unique_ptr<kuvtest::NodePeer> smsc_;
    int smsc_port_ = 0;
    std::string socket_;
    dbprofile_t *db_ = nullptr;
};

TEST_F(AccessE2e, IpAllowTakesTheAddressesItCovers) {
    kuvtest::KuvdStand kuvd(key(), smsc_port_, "alice secret ROUTE=out\n",
                            "IP_ALLOW=127.0.0.0/30 127.0.0.9\n");
    ASSERT_TRUE(kuvd.start()) << kuvd.dir().read("kuvd.out");
    EXPECT_EQ(bind(kuvd.in_port(), "127.0.0.2"), "0");
    EXPECT_EQ(bind(kuvd.in_port(), "127.0.0.9"), "0");
    EXPECT_EQ(bind(kuvd.in_port(), "127.0.0.5"), "closed");
    EXPECT_EQ(kuvd.stop(), 0);
    std::string log = logs(kuvd);
    EXPECT_NE(log.find("IP_ALLOWED is set, but remote address 127.0.0.5 is not covered"),
              std::string::npos)
        << log;
}

TEST_F(AccessE2e, PermitLocalhostPassesOnlyTheLoopbackAddressOnAccess) {
    kuvtest::KuvdStand kuvd(key(), smsc_port_, "alice secret ROUTE=out\n", "PERMIT_LOCALHOST=1\n",
                            "ACCESS=10.0.0.1\n");
    ASSERT_TRUE(kuvd.start()) << kuvd.dir().read("kuvd.out");
    EXPECT_EQ(bind(kuvd.in_port(), "127.0.0.1"), "0");
    EXPECT_EQ(bind(kuvd.in_port(), "127.0.0.2"), "closed");
    EXPECT_EQ(kuvd.stop(), 0);
}

// A bind_transceiver of alice sent over TLS by `openssl s_client` with the certificate file
// given ("" for none): the command_status of the answer, or "none".
std::string tls_bind(int port, const std::string &certfile) {
    std::string cmd =
        "(printf '\\000\\000\\000\\042\\000\\000\\000\\011\\000\\000\\000\\000"
        "\\000\\000\\000\\001alice\\000secret\\000\\000\\064\\000\\000\\000'; sleep 1) | "
        "timeout 5 openssl s_client -quiet -connect 127.0.0.1:" +
        std::to_string(port) +
        (certfile.empty() ? "" : " -cert " + certfile + " -key " + certfile) + " 2>/dev/null";
    std::string out;
    if (FILE *p = popen(cmd.c_str(), "r")) {
        char buf[512];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
        pclose(p);
    }
    const std::string resp("\x80\x00\x00\x09", 4);
    size_t at = out.find(resp);
    if (at == std::string::npos || out.size() < at + 8) return "none";
    unsigned status = 0;
    for (int i = 4; i < 8; i++) status = status << 8 | static_cast<unsigned char>(out[at + i]);
    return std::to_string(status);
}

TEST_F(AccessE2e, CertificateFingerprintBindsOnlyThatCertificate) {
    kuvtest::TestDir certdir;
    kuvtest::TlsCerts certs(certdir.path());
    kuvtest::KuvdStand kuvd(
        key(), smsc_port_, "alice secret ROUTE=out CERT_FINGERPRINT=" + certs.client_sha1() + "\n",
        "", "SSL=1\nSSL_KEYFILE=" + certs.server_file() + "\nSSL_CAFILE=" + certs.ca_file() + "\n");
    ASSERT_TRUE(kuvd.start()) << kuvd.dir().read("kuvd.out");
    EXPECT_EQ(tls_bind(kuvd.in_port(), certs.client_file()), "0");
    std::string other = tls_bind(kuvd.in_port(), certs.server_file());  // another certificate
    EXPECT_NE(other, "0");
    EXPECT_NE(other, "none");
    // Without a certificate the handshake itself fails, as it does for plain TCP.
    EXPECT_NE(tls_bind(kuvd.in_port(), ""), "0");
    EXPECT_NE(bind(kuvd.in_port(), "127.0.0.1"), "0");  // plain TCP
    EXPECT_EQ(kuvd.stop(), 0);
}

TEST_F(AccessE2e, DatabaseRowsDecideAtAcceptAndLogin) {
    KUV_REQUIRE_MARIADB();
    ASSERT_NO_FATAL_FAILURE(open_user_tables());
    run("INSERT INTO e2eu_kuvuser (username, password, route) VALUES ('alice', 'secret', 'out')");
    run("INSERT INTO e2eu_kuvuseraccess (userid, connector, ipaddress, ipwidth) SELECT userid, "
        "'in', INET_ATON('127.0.0.2'), 32 FROM e2eu_kuvuser");

    kuvtest::KuvdStand kuvd(key(), smsc_port_, "", userdb_general(), "USERDB_FORCE=users\n");
    ASSERT_TRUE(kuvd.start()) << kuvd.dir().read("kuvd.out");
    EXPECT_EQ(bind(kuvd.in_port(), "127.0.0.2"), "0") << logs(kuvd);
    EXPECT_NE(bind(kuvd.in_port(), "127.0.0.2", "alice", "Zq9bad"), "0");
    EXPECT_EQ(bind(kuvd.in_port(), "127.0.0.3"), "closed");
    EXPECT_EQ(run("SELECT lastipstr FROM e2eu_kuvuser"), "127.0.0.2");
    // The wrong password is refused and not counted: guessing locks nobody out.
    EXPECT_EQ(run("SELECT failedlogins FROM e2eu_kuvuser"), "0");

    // A row added while the daemon runs admits its address once the cached rows run out.
    run("INSERT INTO e2eu_kuvuseraccess (userid, connector, ipaddress, ipwidth) SELECT userid, "
        "'*', INET_ATON('127.0.0.3'), 32 FROM e2eu_kuvuser");
    std::string status;
    for (int i = 0; i < 20 && status != "0"; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        status = bind(kuvd.in_port(), "127.0.0.3");
    }
    EXPECT_EQ(status, "0");
    EXPECT_EQ(run("SELECT lastipstr FROM e2eu_kuvuser"), "127.0.0.3");
    EXPECT_EQ(kuvd.stop(), 0);
    std::string log = logs(kuvd);
    EXPECT_NE(log.find("cannot find any user who is allowed to connect to connector in from "
                       "127.0.0.3"),
              std::string::npos);
    EXPECT_EQ(log.find("secret"), std::string::npos);  // no password in any log line
    EXPECT_EQ(log.find("Zq9bad"), std::string::npos);
    close_user_tables();
}

// A flood of messages to one destination: with FLOOD=10:3 the fourth within ten seconds is
// refused and its database user locked for thirty seconds, so a new bind within them is
// refused too; messages to another destination pass meanwhile.
TEST_F(AccessE2e, AFloodLocksItsDatabaseUser) {
    KUV_REQUIRE_MARIADB();
    ASSERT_NO_FATAL_FAILURE(open_user_tables());
    // Postpaid: the flood, not the credit, is what stops her.
    run("INSERT INTO e2eu_kuvuser (username, password, route, allowpostpaid) VALUES ('alice', "
        "'secret', 'out', 1)");
    run("INSERT INTO e2eu_kuvuseraccess (userid, connector, ipaddress, ipwidth) SELECT userid, "
        "'in', INET_ATON('127.0.0.2'), 32 FROM e2eu_kuvuser");
    kuvtest::KuvdStand kuvd(key(), smsc_port_, "", userdb_general(),
                            "USERDB_FORCE=users\nFLOOD=10:3\n");
    ASSERT_TRUE(kuvd.start()) << kuvd.dir().read("kuvd.out");
    for (int i = 0; i < 3; i++) EXPECT_EQ(submit(kuvd, "4977"), "0") << i;
    EXPECT_EQ(submit(kuvd, "4988"), "0") << "another destination";
    EXPECT_NE(submit(kuvd, "4977"), "0") << "the fourth to one destination";
    std::string ahead = run("SELECT TIMESTAMPDIFF(SECOND, NOW(), lockeduntil) FROM e2eu_kuvuser");
    EXPECT_GE(atoi(ahead.c_str()), 20) << ahead;
    EXPECT_LE(atoi(ahead.c_str()), 31) << ahead;
    EXPECT_NE(bind(kuvd.in_port(), "127.0.0.2"), "0") << "locked";
    EXPECT_EQ(kuvd.stop(), 0);
    close_user_tables();
}

TEST_F(AccessE2e, FiveCreditsBuyFiveMessages) {
    KUV_REQUIRE_MARIADB();
    ASSERT_NO_FATAL_FAILURE(open_user_tables());
    run("INSERT INTO e2eu_kuvuser (username, password, route, creditssend) VALUES ('alice', "
        "'secret', 'out', 5)");
    run("INSERT INTO e2eu_kuvuseraccess (userid, connector, ipaddress, ipwidth) SELECT userid, "
        "'in', INET_ATON('127.0.0.2'), 32 FROM e2eu_kuvuser");
    kuvtest::KuvdStand kuvd(key(), smsc_port_, "", userdb_general(), "USERDB_FORCE=users\n");
    ASSERT_TRUE(kuvd.start()) << kuvd.dir().read("kuvd.out");
    for (int i = 0; i < 5; i++) EXPECT_EQ(submit(kuvd, "4977"), "0") << i;
    EXPECT_EQ(submit(kuvd, "4977"), "8") << "the sixth finds no credit";
    // Sent at the price of one credit each, nothing more is taken after sending.
    int sent = 0;
    std::string line;
    while (sent < 5 && smsc_->line(line, 20000))
        if (line.find("\"submit_sm\"") != std::string::npos) sent++;
    EXPECT_EQ(sent, 5);
    EXPECT_EQ(kuvd.stop(), 0);
    EXPECT_EQ(run("SELECT creditssend FROM e2eu_kuvuser"), "0");
    close_user_tables();
}

// A QRP client of a database account learns its credit at the logon and with every answer
// to a submission.
TEST_F(AccessE2e, QrpRepliesCarryTheCredit) {
    KUV_REQUIRE_MARIADB();
    ASSERT_NO_FATAL_FAILURE(open_user_tables());
    run("INSERT INTO e2eu_kuvuser (username, password, route, charge_balance) VALUES ('alice', "
        "'secret', 'out', 2.5)");
    run("INSERT INTO e2eu_kuvuseraccess (userid, connector, ipaddress, ipwidth) SELECT userid, "
        "'*', INET_ATON('127.0.0.1'), 32 FROM e2eu_kuvuser");
    int qrp_port = kuvtest::free_port();
    kuvtest::KuvdStand kuvd(key(), smsc_port_, "",
                            userdb_general() +
                                "CONNECTOR qrp <\nTYPE=INCOMING\nPROTOCOL=QRP\nADDRESS=127.0.0.1:" +
                                std::to_string(qrp_port) + "\nINSTANCES=1\nUSERDB_FORCE=users\n>\n",
                            "USERDB_FORCE=users\n");
    ASSERT_TRUE(kuvd.start()) << kuvd.dir().read("kuvd.out");
    for (int i = 0; i < 100 && !kuvtest::port_open(qrp_port); i++) usleep(50000);
    kuvtest::QrpClient c(qrp_port);
    kuvtest::QrpFrame r = c.call(1, {{22, "alice"}, {23, "secret"}});
    ASSERT_EQ(r.code(), 0);
    EXPECT_EQ(r.get(127).rfind("2.5", 0), 0u) << r.get(127);
    r = c.call(2, {{8, "4977"}, {16, "6372656469747320"}});
    EXPECT_EQ(r.code(), 0);
    EXPECT_EQ(r.get(127).rfind("2.4999", 0), 0u) << r.get(127) << " (the default charge taken)";
    EXPECT_EQ(kuvd.stop(), 0);
    close_user_tables();
}

// An HTTP submission whose message splits into more parts than the user's credits: the login
// (one part) passes, the intake refuses, and the client is told so for that destination.
TEST_F(AccessE2e, HttpCreditShortAtIntakeIsAnswered) {
    KUV_REQUIRE_MARIADB();
    ASSERT_NO_FATAL_FAILURE(open_user_tables());
    run("INSERT INTO e2eu_kuvuser (username, password, route, creditssend) VALUES ('alice', "
        "'secret', 'out', 1)");
    run("INSERT INTO e2eu_kuvuseraccess (userid, connector, ipaddress, ipwidth) SELECT userid, "
        "'web', INET_ATON('127.0.0.1'), 32 FROM e2eu_kuvuser");
    int web = kuvtest::free_port();
    kuvtest::KuvdStand kuvd(
        key(), smsc_port_, "",
        userdb_general() + "CONNECTOR web <\nTYPE=INCOMING\nPROTOCOL=HTTP\nADDRESS=127.0.0.1:" +
            std::to_string(web) + "\nINSTANCES=2\nUSERDB_FORCE=users\nPRE_SPLIT=1\n>\n",
        "USERDB_FORCE=users\n");
    ASSERT_TRUE(kuvd.start()) << kuvd.dir().read("kuvd.out");
    for (int i = 0; i < 100 && !kuvtest::port_open(web); i++) usleep(50000);
    auto send = [&](const std::string &text) {
        std::string cmd = "curl -s -i --max-time 20 'http://127.0.0.1:" + std::to_string(web) +
                          "/bin/send?USERNAME=alice&PASSWORD=secret&DESTADDR=4977&MESSAGE=" + text +
                          "'";
        std::string out;
        if (FILE *p = popen(cmd.c_str(), "r")) {
            char buf[4096];
            size_t n;
            while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
            pclose(p);
        }
        return out;
    };
    std::string out = send(std::string(400, 'x'));
    EXPECT_EQ(out.rfind("HTTP/1.1 402", 0), 0u) << out << logs(kuvd);
    EXPECT_NE(out.find("\r\n\r\n-1\n16\nOut of credits\r\n"), std::string::npos) << out;
    // The login passed: the one credit buys a message of one part.
    out = send("short");
    EXPECT_NE(out.find("\n0\nOK\r\n"), std::string::npos) << out;
    EXPECT_EQ(kuvd.stop(), 0);
    close_user_tables();
}

TEST_F(AccessE2e, BatchedChargesAreAllWrittenByTheStop) {
    KUV_REQUIRE_MARIADB();
    ASSERT_NO_FATAL_FAILURE(open_user_tables());
    run("INSERT INTO e2eu_kuvuser (username, password, route, charge_balance) VALUES ('alice', "
        "'secret', 'out', 1)");
    run("INSERT INTO e2eu_kuvuseraccess (userid, connector, ipaddress, ipwidth) SELECT userid, "
        "'in', INET_ATON('127.0.0.2'), 32 FROM e2eu_kuvuser");
    kuvtest::KuvdStand kuvd(key(), smsc_port_, "", userdb_general() + "DEFAULT_CHARGE=0.01\n",
                            "USERDB_FORCE=users\nBATCH_USER_UPDATES=1\nCACHE_USER_READS=1\n");
    ASSERT_TRUE(kuvd.start()) << kuvd.dir().read("kuvd.out");
    for (int i = 0; i < 3; i++) {
        kuvtest::NodePeer client("smpp-peer.js",
                                 {"client", std::to_string(kuvd.in_port()), "system_id=alice",
                                  "password=secret", "local=127.0.0.2", "destination=4977"});
        std::string line, out = "none";
        for (int k = 0; k < 50 && client.line(line, 20000); k++)
            if (line.find("submit_sm_resp") != std::string::npos) {
                out = kuvtest::json_field(line, "command_status");
                break;
            }
        client.wait(15000);
        EXPECT_EQ(out, "0") << i;
    }
    int sent = 0;
    std::string line;
    while (sent < 3 && smsc_->line(line, 20000))
        if (line.find("\"submit_sm\"") != std::string::npos) sent++;
    EXPECT_EQ(sent, 3);
    // The default taken at receipt is replaced by the same price after sending; whatever the
    // last turns collected is written before the daemon ends.
    EXPECT_EQ(kuvd.stop(), 0);
    EXPECT_EQ(run("SELECT charge_balance FROM e2eu_kuvuser"), "0.9700");
    close_user_tables();
}

}  // namespace
