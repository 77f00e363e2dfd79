// Charging a database user through a running kuvd under load: batched updates collapse into
// one statement per column and main-loop turn (the server's general log counts them), and a
// daemon killed again and again never charges more than what reached the SMSC.
#include <gtest/gtest.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <regex>
#include <string>

#include "e2e/crashrun.h"
#include "e2e/kuvd_stand.h"
#include "stores/mysql.h"
#include "support/dbquery.h"
#include "support/httprecorder.h"
#include "support/mariadb.h"
#include "support/nodepeer.h"
#include "support/ports.h"
#include "support/qrpclient.h"

namespace {

class CreditsE2e : public ::testing::Test {
   protected:
    void SetUp() override {
        std::string why = kuvtest::NodePeer::missing();
        if (!why.empty()) GTEST_SKIP() << why;
        KUV_REQUIRE_MARIADB();
        socket_ = kuvtest::mariadb_socket();
        db_ = kuvtest::mariadb_open_profile("t", socket_, "e2ec_");
        ASSERT_TRUE(db_);
        for (const char *t : {"kuvuser", "kuvuseraccess"}) {
            run(std::string("DROP TABLE IF EXISTS e2ec_") + t);
            std::string stmt = kuvtest::schema_statement(t, "e2ec_");
            ASSERT_NE(stmt, "") << t;
            ASSERT_NE(run(stmt), "<failed>") << stmt;
        }
    }
    void TearDown() override {
        if (!db_) return;
        run("SET GLOBAL general_log = 0");
        kuvtest::drop_user_tables(db_, "e2ec_");
        db_destroy();
        db_clear_registrars();
    }
    std::string run(const std::string &sql) { return kuvtest::db_first_value(db_, sql); }
    // alice, allowed from 127.0.0.1 on every connector, with this balance.
    void alice(const char *balance) {
        run(std::string("INSERT INTO e2ec_kuvuser (username, password, route, charge_balance) "
                        "VALUES ('alice', 'secret', 'out', ") +
            balance + ")");
        run("INSERT INTO e2ec_kuvuseraccess (userid, connector, ipaddress, ipwidth) SELECT "
            "userid, '*', INET_ATON('127.0.0.1'), 32 FROM e2ec_kuvuser");
    }
    // more: further keys of the users profile.
    std::string general(const std::string &more = "") const {
        return "TABLE_PREFIX=e2ec_\nDEFAULT_CHARGE=0.01\nDB users <\nTYPE=MYSQL\n"
               "HOST=localhost\nSOCKET=" +
               socket_ + "\nDBNAME=kuvtest\nUSERNAME=root\n" + more + ">\n";
    }
    static int key() {
        static int n = 0;
        return 0x6c000000 | ((getpid() & 0xffff) << 8) | (n++ & 0xff);
    }

    std::string socket_;
    dbprofile_t *db_ = nullptr;
};

// The text of a field of the credit service's body, as a recorded request carries it (a JSON
// string within the request's JSON line).
std::string field(const std::string &request, const std::string &name) {
    std::smatch m;
    std::regex r("\\\\\"" + name + "\\\\\": \\\\\"([^\\\\]*)\\\\\"");
    return std::regex_search(request, m, r) ? m[1].str() : std::string();
}

// Every count of matches of re in text.
int count(const std::string &text, const std::string &re) {
    std::regex r(re);
    return int(
        std::distance(std::sregex_iterator(text.begin(), text.end(), r), std::sregex_iterator()));
}

TEST_F(CreditsE2e, BatchedUpdatesMakeOneStatementPerColumnAndTurn) {
    alice("10");
    kuvtest::NodePeer smsc("smpp-load.js", {"smsc", "log=1"});
    std::string line;
    ASSERT_TRUE(smsc.until("listening", line, 15000));
    kuvtest::KuvdStand kuvd(key(), std::stoi(kuvtest::json_field(line, "port")), "",
                            "LOGLEVEL=6\n" + general(),
                            "USERDB_FORCE=users\nBATCH_USER_UPDATES=1\nCACHE_USER_READS=1\n");
    ASSERT_TRUE(kuvd.start()) << kuvd.dir().read("kuvd.out");
    run("SET GLOBAL log_output = 'TABLE'");
    run("TRUNCATE TABLE mysql.general_log");
    run("SET GLOBAL general_log = 1");
    kuvtest::NodePeer client("smpp-load.js",
                             {"batch", std::to_string(kuvd.in_port()), "system_id=alice",
                              "password=secret", "n=200", "window=20", "timeout=60000"});
    ASSERT_TRUE(client.until("\"done\"", line, 90000));
    EXPECT_EQ(kuvtest::json_field(line, "acked"), "200") << line;
    int submits = 0;
    while (submits < 200 && smsc.line(line, 20000))
        if (line.rfind("S ", 0) == 0) submits++;
    EXPECT_EQ(submits, 200);
    EXPECT_EQ(kuvd.stop(), 0);
    run("SET GLOBAL general_log = 0");
    std::string updates =
        run("SELECT COUNT(*) FROM mysql.general_log WHERE argument LIKE 'UPDATE e2ec_kuvuser SET "
            "charge_balance%'");
    // Each message collects 21 characters of terms (the default, then its correction), so
    // beyond one statement a turn come only the early flushes of texts past 1024 characters.
    std::string log = kuvd.dir().read("log/debug");
    int flushes = count(log, "user_ops_flush: flush 1 sql operation\\n");
    int turns = count(log, "do_things: Enter");
    printf("%s UPDATE statements for 200 messages in %d turns\n", updates.c_str(), turns);
    EXPECT_EQ(count(log, "user_ops_flush: flush [0-9]+ sql operations"), 0)
        << "one user, one column: never more than one statement per flush";
    EXPECT_EQ(std::stoi(updates), flushes);
    EXPECT_LE(flushes, turns + 200 * 21 / 1024 + 2);
    EXPECT_LT(flushes, 40) << updates << " statements for 400 charges";
    EXPECT_EQ(run("SELECT charge_balance FROM e2ec_kuvuser"), "8.0000");
}

// Ten SIGKILLs while alice sends: every charge is written at most once, so once the queue
// has drained she has paid at most the price of each distinct message the SMSC got; what a
// kill lost (at most a turn of collected charges each) is reported.
TEST_F(CreditsE2e, SigkillsNeverChargeMoreThanWasDelivered) {
    alice("1000");
    kuvtest::CrashStand stand;
    stand.users = "";
    stand.extra_general = general();
    stand.extra_in = "USERDB_FORCE=users\nBATCH_USER_UPDATES=1\nCACHE_USER_READS=1\n";
    stand.system_id = "alice";
    kuvtest::CrashRun crash;
    kuvtest::CrashReport r = crash.run(key(), 10, 1500, unsigned(time(nullptr)), stand);
    kuvtest::CrashRun::print(r, stdout);
    ASSERT_EQ(r.error, "");
    EXPECT_EQ(r.kills, 10);
    ASSERT_GT(r.distinct, 0);
    EXPECT_EQ(r.missing, 0) << "seed " << r.seed;
    double charged = 1000 - std::stod(run("SELECT charge_balance FROM e2ec_kuvuser"));
    double most = r.distinct * 0.01;
    printf("charged %.4f for %d distinct messages delivered (at most %.4f): shortfall %.4f\n",
           charged, r.distinct, most, most - charged);
    EXPECT_LE(charged, most + 1e-9) << "seed " << r.seed;
    EXPECT_GE(charged, 0);
    RecordProperty("shortfall", std::to_string(most - charged));
}

// A node of a cluster alone: alice's charges grow the node's own row of kuvuser_credits, and
// the summing soon sets her balance to every node's p minus n.
TEST_F(CreditsE2e, ANodeSumsItsChargesIntoTheBalance) {
    alice("0");
    run("CREATE TABLE e2ec_kuvsystem (keyname VARCHAR(64) NOT NULL, value TEXT NULL, PRIMARY "
        "KEY(keyname))");
    run("INSERT INTO e2ec_kuvsystem VALUES ('kuvschema', '47')");
    run("CREATE TABLE e2ec_kuvuser_credits (id INTEGER NOT NULL AUTO_INCREMENT, nodeid INTEGER "
        "NOT NULL, username VARCHAR(64) NOT NULL, colname VARCHAR(32) NOT NULL, p DECIMAL(24,9) "
        "NOT NULL DEFAULT 0, n DECIMAL(24,9) NOT NULL DEFAULT 0, PRIMARY KEY(id), UNIQUE KEY "
        "(nodeid, username, colname))");
    // What another node took in: her credit.
    run("INSERT INTO e2ec_kuvuser_credits (nodeid, username, colname, p, n) VALUES (1, 'alice', "
        "'charge_balance', 10, 0)");
    kuvtest::NodePeer smsc("smpp-load.js", {"smsc", "log=1"});
    std::string line;
    ASSERT_TRUE(smsc.until("listening", line, 15000));
    kuvtest::KuvdStand kuvd(key(), std::stoi(kuvtest::json_field(line, "port")), "",
                            "NODEID=3\nUSE_KUVUSER_CREDIT=1\nDBPROFILE=users\n" + general(),
                            "USERDB_FORCE=users\n");
    ASSERT_TRUE(kuvd.start()) << kuvd.dir().read("kuvd.out");
    // The first turn sums what the other node wrote: her credit.
    for (int i = 0; i < 100 && run("SELECT charge_balance FROM e2ec_kuvuser") != "10.0000"; i++)
        usleep(100000);
    kuvtest::NodePeer client("smpp-load.js",
                             {"batch", std::to_string(kuvd.in_port()), "system_id=alice",
                              "password=secret", "n=3", "window=1", "timeout=30000"});
    ASSERT_TRUE(client.until("\"done\"", line, 60000));
    EXPECT_EQ(kuvtest::json_field(line, "acked"), "3") << line;
    int submits = 0;
    while (submits < 3 && smsc.line(line, 20000))
        if (line.rfind("S ", 0) == 0) submits++;
    EXPECT_EQ(submits, 3);
    // Each message: the default at receipt, then the same price after sending.
    std::string balance, own;
    for (int i = 0; i < 100; i++) {
        balance = run("SELECT charge_balance FROM e2ec_kuvuser");
        own = run("SELECT n - p FROM e2ec_kuvuser_credits WHERE nodeid = 3");
        if (balance == "9.9700" && own == "0.030000000") break;
        usleep(100000);
    }
    EXPECT_EQ(own, "0.030000000");
    EXPECT_EQ(balance, "9.9700");
    EXPECT_EQ(kuvd.stop(), 0);
}

// The users profile hands its batched updates to a SERVICE section: while the service takes
// them SQL writes nothing; with the service's endpoint down they are written by SQL instead.
TEST_F(CreditsE2e, UpdatesGoToTheCreditServiceAndBySqlWhenItIsNotReached) {
    for (bool up : {true, false}) {
        SCOPED_TRACE(up ? "service up" : "service down");
        run("DELETE FROM e2ec_kuvuseraccess");
        run("DELETE FROM e2ec_kuvuser");
        alice("10");
        kuvtest::TestDir dir;
        kuvtest::HttpRecorder service(dir, R"({"/credits/update": [[200, "OK"]]})");
        ASSERT_GT(service.port(), 0);
        std::string url =
            up ? service.url() : "http://127.0.0.1:" + std::to_string(kuvtest::free_port());
        kuvtest::NodePeer smsc("smpp-load.js", {"smsc", "log=1"});
        std::string line;
        ASSERT_TRUE(smsc.until("listening", line, 15000));
        kuvtest::KuvdStand kuvd(key(), std::stoi(kuvtest::json_field(line, "port")), "",
                                "LOGLEVEL=6\n" + general("CREDIT_SERVICE=credits\n") +
                                    "SERVICE credits <\nURL=" + url + "\n>\n",
                                "USERDB_FORCE=users\nBATCH_USER_UPDATES=1\n");
        ASSERT_TRUE(kuvd.start()) << kuvd.dir().read("kuvd.out");
        kuvtest::NodePeer client("smpp-load.js",
                                 {"batch", std::to_string(kuvd.in_port()), "system_id=alice",
                                  "password=secret", "n=3", "window=1", "timeout=30000"});
        ASSERT_TRUE(client.until("\"done\"", line, 60000));
        EXPECT_EQ(kuvtest::json_field(line, "acked"), "3") << line;
        int submits = 0;
        while (submits < 3 && smsc.line(line, 20000))
            if (line.rfind("S ", 0) == 0) submits++;
        EXPECT_EQ(submits, 3);
        std::string balance;
        if (up) {
            // Every message's charge reaches the service before the daemon stops (what is left
            // at the stop would be written by SQL): the default taken at receipt, then the
            // price after sending against the default given back. Both may go in one turn's
            // request or in two, as the turns fall.
            int adds = 0, subs = 0;
            for (int i = 0; i < 200 && (adds < 3 || subs < 6); i++) {
                adds = subs = 0;
                for (auto &r : service.requests()) {
                    adds += count(field(r, "adds"), "\\+ 0\\.01");
                    subs += count(field(r, "subs"), "\\+ 0\\.01");
                }
                if (adds < 3 || subs < 6) usleep(100000);
            }
            EXPECT_EQ(adds, 3);
            EXPECT_EQ(subs, 6);
            for (auto &r : service.requests()) {
                EXPECT_NE(r.find("\"target\": \"/credits/update\""), std::string::npos) << r;
                EXPECT_NE(r.find("\\\"column\\\": \\\"charge_balance\\\""), std::string::npos) << r;
            }
        } else {
            for (int i = 0; i < 100 && balance != "9.9700"; i++) {
                balance = run("SELECT charge_balance FROM e2ec_kuvuser");
                if (balance != "9.9700") usleep(100000);
            }
        }
        EXPECT_EQ(kuvd.stop(), 0);
        balance = run("SELECT charge_balance FROM e2ec_kuvuser");
        EXPECT_EQ(balance, up ? "10.0000" : "9.9700");
        std::string log = kuvd.dir().read("log/service.credits");
        EXPECT_NE(log.find("POST "), std::string::npos) << log;
        EXPECT_NE(log.find(up ? "HTTP_STATUS:200 RESPONSE:OK" : "CURL_CODE:7"), std::string::npos)
            << log;
        if (!up) {
            EXPECT_TRUE(service.requests().empty());
        }
    }
}

// What a submitter whose credit has run out is told, on each road, and the line of the
// connector's log that tells the refusal from a system error: SMPP's submit_sm_resp says
// 0x08 (ESME_RSYSERR), HTTP 402 with "Out of credits", QRP result 16, SMTP "554 no valid
// recipients" after the data.
TEST_F(CreditsE2e, ACreditRefusalAsEachRoadAnswersIt) {
    alice("0");
    kuvtest::NodePeer smsc("smpp-load.js", {"smsc"});
    std::string line;
    ASSERT_TRUE(smsc.until("listening", line, 15000));
    int web = kuvtest::free_port(), qrp = kuvtest::free_port(), mail = kuvtest::free_port();
    kuvtest::KuvdStand kuvd(
        key(), std::stoi(kuvtest::json_field(line, "port")), "",
        general() + "CONNECTOR web <\nTYPE=INCOMING\nPROTOCOL=HTTP\nADDRESS=127.0.0.1:" +
            std::to_string(web) +
            "\nINSTANCES=2\nUSERDB_FORCE=users\n>\nCONNECTOR qrp <\nTYPE=INCOMING\nPROTOCOL=QRP\n"
            "ADDRESS=127.0.0.1:" +
            std::to_string(qrp) +
            "\nINSTANCES=1\nUSERDB_FORCE=users\n>\nCONNECTOR mailin <\nTYPE=INCOMING\n"
            "PROTOCOL=SMTP\nINSTANCES=1\nUSERDB_FORCE=users\nADDRESS=127.0.0.1:" +
            std::to_string(mail) + "\n>\n",
        "USERDB_FORCE=users\n");
    ASSERT_TRUE(kuvd.start()) << kuvd.dir().read("kuvd.out");
    for (int port : {web, qrp, mail})
        for (int i = 0; i < 100 && !kuvtest::port_open(port); i++) usleep(50000);
    auto output = [](const std::string &cmd) {
        std::string out;
        if (FILE *p = popen(cmd.c_str(), "r")) {
            char buf[4096];
            size_t n;
            while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
            pclose(p);
        }
        return out;
    };

    // SMPP: the bind passes, the submit_sm gets 0x08 (ESME_RSYSERR).
    {
        kuvtest::NodePeer client("smpp-peer.js", {"client", std::to_string(kuvd.in_port()),
                                                  "system_id=alice", "password=secret",
                                                  "destination=4977"});
        std::string bind = "none", submit = "none";
        for (int i = 0; i < 50 && client.line(line, 20000); i++) {
            if (line.find("bind_transceiver_resp") != std::string::npos)
                bind = kuvtest::json_field(line, "command_status");
            if (line.find("submit_sm_resp") != std::string::npos) {
                submit = kuvtest::json_field(line, "command_status");
                break;
            }
            if (line.find("\"close\"") != std::string::npos) break;
        }
        client.wait(15000);
        EXPECT_EQ(bind, "0");
        EXPECT_EQ(submit, "8");
    }
    // HTTP
    std::string http = output("curl -s -i --max-time 20 'http://127.0.0.1:" + std::to_string(web) +
                              "/bin/send?USERNAME=alice&PASSWORD=secret&DESTADDR=4977&MESSAGE=hi'");
    EXPECT_EQ(http.rfind("HTTP/1.1 402", 0), 0u) << http;
    EXPECT_NE(http.find("\r\n\r\n-1\n16\nOut of credits\r\n"), std::string::npos) << http;
    // QRP
    {
        kuvtest::QrpClient c(qrp);
        kuvtest::QrpFrame r = c.call(1, {{22, "alice"}, {23, "secret"}});
        EXPECT_EQ(r.code(), 0);
        r = c.call(2, {{8, "4977"}, {16, "6869"}});
        EXPECT_EQ(r.code(), 16);
    }
    // SMTP
    kuvd.dir().write("mail.py",
                     "import smtplib, sys\n"
                     "s = smtplib.SMTP('127.0.0.1', int(sys.argv[1]), timeout=20)\n"
                     "print(s.ehlo()[0])\n"
                     "try:\n"
                     "    print(s.login('alice', 'secret'))\n"
                     "except smtplib.SMTPException as e:\n"
                     "    print('login', e)\n"
                     "try:\n"
                     "    s.sendmail('4911@gw.example', ['4977@gw.example'], 'Subject: hi\\n\\nhello\\n')\n"
                     "    print('sent')\n"
                     "except smtplib.SMTPException as e:\n"
                     "    print('send', e)\n");
    std::string smtp = output("/usr/bin/python3 '" + kuvd.dir().file("mail.py") + "' " +
                              std::to_string(mail) + " 2>&1");
    EXPECT_EQ(smtp, "250\n(235, b'Go Ahead')\nsend (554, b'no valid recipients')\n");
    EXPECT_EQ(kuvd.stop(), 0);
    for (const char *name : {"in", "web", "qrp", "mailin"}) {
        SCOPED_TRACE(name);
        EXPECT_NE(output("cat " + kuvd.dir().logdir() + "/connector." + name + " " +
                         kuvd.dir().logdir() + "/connector." + name + ".* 2>/dev/null")
                      .find("RECEIVE ERR (info=\"16 credit check refused user `alice': not enough "
                            "credit\")"),
                  std::string::npos);
    }
}

}  // namespace
