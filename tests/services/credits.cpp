// Credit checks and charging of database users on the private MariaDB server: the credit
// expression, the check cached per second, the default charge at receipt, the correction
// after sending with its prices, and the collected updates written per flush.
#include <gtest/gtest.h>

#include <netdb.h>
#include <time.h>

#include <stdio.h>
#include <stdlib.h>

#include <fstream>
#include <string>

#include "foundation/dynconf3.h"
#include "foundation/tree.h"
#include "messages/keyword.h"
#include "messages/queue.h"
#include "services/access.h"
#include "services/ipaccess.h"
#include "services/kuvd.h"
#include "stores/mysql.h"
#include "support/dbquery.h"
#include "support/mariadb.h"
#include "services/service.h"
#include "support/services.h"
#include "support/testdir.h"
#include "access_fixture.h"

namespace {

const char *const kTables[] = {"kuvuser", "kuvuseraccess"};

class Credits : public kuvtest::AccessTest {
   protected:
    dbprofile_t *profile_ = nullptr;

    void SetUp() override {
        AccessTest::SetUp();
        KUV_REQUIRE_MARIADB();
        std::string socket = kuvtest::mariadb_socket();
        db_add_registrar(DB_TYPE_MYSQL, "MYSQL", db_mysql_register);
        db_createall_config("cr_");
        dbprofile_config_t cfg = kuvtest::mariadb_profile(socket.c_str(), 1);
        ASSERT_EQ(db_createone_config("users", &cfg), 0);
        profile_ = db_findprofile("users");
        globalprofile_schema = 47;
        for (const char *t : kTables) run(std::string("DROP TABLE IF EXISTS cr_") + t);
        create_tables();
        connector_set_userdb(&conn_.c, "users");
        for (int i = 0; i < kuvtest::AccessConn::kInstances; i++) peer(i);
    }
    void peer(int i) {
        conn_.set_peer(i, "127.0.0.1", "40000");
        kuv_ipaddr_t &a = conn_.cc[i].remoteaddr;
        vbuf_freeptr(&a.name);
        a = kuv_ipaddr_t{};
        vbuf_init0(&a.name);
        addrinfo hints{}, *res = nullptr;
        hints.ai_flags = AI_NUMERICHOST;
        ASSERT_EQ(getaddrinfo("127.0.0.1", nullptr, &hints, &res), 0);
        ipaddr_set(&a, res->ai_addr, res->ai_addrlen);
        freeaddrinfo(res);
    }
    void TearDown() override {
        for (auto &x : conn_.cc) connector_logout(&x);
        for (auto &x : conn_.cc) vbuf_freeptr(&x.remoteaddr.name);
        user_ops_shutdown();
        ipaccess_cleanup();
        if (profile_)
            for (const char *t : kTables) run(std::string("DROP TABLE IF EXISTS cr_") + t);
        globalprofile_schema = -1;
        db_destroy();
        db_clear_registrars();
        AccessTest::TearDown();
    }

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
                    stmt.insert(at + 27, "cr_");
                    stmt.resize(stmt.find_last_of(';'));
                    ASSERT_NE(run(stmt), "<failed>") << stmt;
                }
            }
            stmt.clear();
        }
    }
    std::string run(const std::string &sql) { return kuvtest::db_first_value(profile_, sql); }
    std::string col(const char *column, const char *user) {
        return run(std::string("SELECT ") + column + " FROM cr_kuvuser WHERE username='" + user +
                   "'");
    }
    // Logs in instance i as a new user with these column values.
    void user(int i, const std::string &name, const std::string &columns,
              const std::string &values) {
        run("INSERT INTO cr_kuvuser (username, password" + columns + ") VALUES ('" + name +
            "', 'pw'" + values + ")");
        run("INSERT INTO cr_kuvuseraccess (userid, connector, ipstr) SELECT userid, '*', '' FROM "
            "cr_kuvuser WHERE username='" +
            name + "'");
        ASSERT_EQ(accessuser_login2(&conn_.cc[i], name.c_str(), "pw", nullptr, 0, nullptr),
                  ACCESS_OK);
    }
    accessuser_t account(const char *name, int flags) {
        accessuser_t au{};
        au.user = const_cast<char *>(name);
        au.userid = std::stoi(col("userid", name));
        au.flags = flags;
        return au;
    }
    // The statements run on the server that contain this text.
    std::vector<std::string> statements(const std::string &text) {
        std::vector<std::string> out;
        for (const auto &l : lines_with("Running via backend: "))
            if (l.find(text) != std::string::npos)
                out.push_back(l.substr(l.find("Running via backend: ") + 21));
        for (auto &s : out)
            while (!s.empty() && s.back() == '\n') s.pop_back();
        return out;
    }
    void set_flags(int index, int bits) {
        if (index == 1)
            conn_.c.flags2 |= bits;
        else
            conn_.c.flags3 |= bits;
    }
};

TEST_F(Credits, CheckRefusesWhatTheCreditsDoNotCover) {
    ASSERT_NO_FATAL_FAILURE(user(0, "cred", ", creditssend", ", 2"));
    ASSERT_NO_FATAL_FAILURE(user(1, "bal", ", charge_balance", ", 0.0002"));
    ASSERT_NO_FATAL_FAILURE(user(2, "post", ", creditssend, allowpostpaid", ", 0, 1"));
    struct Case {
        int instance, pdus;
        const char *column;
        int rc;
    } cases[] = {
        {0, 2, nullptr, ACCESS_OK}, {0, 3, nullptr, ACCESS_NO_CREDITS},
        {1, 2, nullptr, ACCESS_OK}, {1, 3, nullptr, ACCESS_NO_CREDITS},
        {2, 9, nullptr, ACCESS_OK}, {0, 1, "creditslookup", ACCESS_NO_CREDITS},
    };
    for (const auto &c : cases)
        EXPECT_EQ(access_checkcredit_for_pdus(&conn_.cc[c.instance], c.pdus, c.column), c.rc)
            << c.instance << " " << c.pdus;
    EXPECT_FALSE(statements("charge_balance >= 3 * 0.0001 AS cansend").empty());
    // The row gone: the account no longer counts.
    run("DELETE FROM cr_kuvuser WHERE username='cred'");
    EXPECT_EQ(access_checkcredit_for_pdus(&conn_.cc[0], 1, nullptr), ACCESS_DENIED);
    // No account logged in: nothing to check.
    EXPECT_EQ(access_checkcredit_for_pdus(&conn_.cc[3], 1, nullptr), ACCESS_OK);
}

TEST_F(Credits, CachedReadsQueryOncePerSecond) {
    set_flags(2, CONNECTOR_FLAG3_CACHE_USER_READS);
    ASSERT_NO_FATAL_FAILURE(user(0, "cache", ", creditssend", ", 5"));
    size_t before = statements("creditssend >= 1").size();
    time_t t0 = time(nullptr);
    EXPECT_EQ(access_checkcredit_for_pdus(&conn_.cc[0], 1, nullptr), ACCESS_OK);
    EXPECT_EQ(access_checkcredit_for_pdus(&conn_.cc[0], 1, nullptr), ACCESS_OK);
    size_t queries = statements("creditssend >= 1").size() - before;
    if (time(nullptr) == t0)
        EXPECT_EQ(queries, 1u);
    else
        EXPECT_LE(queries, 2u);  // the second fell into the next second
}

TEST_F(Credits, CreditCorrectionsAreWrittenAtOnce) {
    ASSERT_NO_FATAL_FAILURE(user(0, "cred", ", creditssend", ", 10"));
    accessuser_t au = account("cred", ACCESSUSER_FLAG_CREDITS);
    struct Case {
        const char *charge;
        int parts;
        const char *want;  // the assignment written, or "" for none
    } cases[] = {
        {"1", 1, ""},
        {"2", 1, "creditssend = creditssend-1"},
        {"0.5", 1, "creditssenddec = creditssenddec+500000000"},
        {"1.5", 2, "creditssend = creditssend-2"},
        {"", 3, "creditssend = creditssend-2"},  // one credit per part
        {"0.05;x", 1, ""},                       // not a price: one credit
        {"0.05); DROP TABLE x; --", 1, ""},      // nor this
    };
    for (const auto &c : cases) {
        QE *qe = qe_create();
        qe_option_replace(qe, QRP_KEY_CHARGE, c.charge);
        size_t before = statements("UPDATE cr_kuvuser SET ").size();
        accessuser_adjust(&conn_.cc[0], profile_, qe, nullptr, &au, c.parts, "0.0001", 0, 1);
        auto now = statements("UPDATE cr_kuvuser SET ");
        if (!*c.want) {
            EXPECT_EQ(now.size(), before) << c.charge;
        } else {
            ASSERT_EQ(now.size(), before + 1) << c.charge;
            EXPECT_EQ(now.back(), std::string("UPDATE cr_kuvuser SET ") + c.want +
                                      " WHERE userid=" + std::to_string(au.userid));
        }
        qe_free0(qe);
    }
    EXPECT_EQ(col("creditssend", "cred"), "5");
    EXPECT_EQ(col("creditssenddec", "cred"), "500000000");
    EXPECT_TRUE(logged("is not an amount"));
}

TEST_F(Credits, BalanceChargesOfOneTurnMakeOneStatement) {
    ASSERT_NO_FATAL_FAILURE(user(0, "bal", ", charge_balance", ", 1"));
    set_flags(2, CONNECTOR_FLAG3_BATCH_USER_UPDATES);
    access_charge(&conn_.cc[0]);
    accessuser_t au = account("bal", ACCESSUSER_FLAG_BALANCE);
    QE *qe = qe_create();
    qe_option_replace(qe, QRP_KEY_CHARGE, "0.05");
    accessuser_adjust(&conn_.cc[0], profile_, qe, nullptr, &au, 2, "0.0001", 1, 1);
    qe_free0(qe);
    EXPECT_TRUE(
        statements("UPDATE cr_kuvuser SET charge_balance").empty());  // batched: nothing yet
    user_ops_flush(1);
    auto sql = statements("UPDATE cr_kuvuser SET charge_balance");
    ASSERT_EQ(sql.size(), 1u);
    EXPECT_EQ(sql[0],
              "UPDATE cr_kuvuser SET charge_balance = charge_balance + 0.0001 - ( + 0.0001 + 2 * "
              "0.05 ) WHERE userid=" +
                  std::to_string(au.userid));
    EXPECT_EQ(col("charge_balance", "bal"), "0.9000");
    user_ops_flush(1);  // emptied by the flush: nothing is written twice
    EXPECT_EQ(statements("UPDATE cr_kuvuser SET charge_balance").size(), 1u);
    vbuf_t balance;
    vbuf_init0(&balance);
    EXPECT_EQ(access_get_charge_balance(&conn_.cc[0], &balance, nullptr, nullptr), 0);
    EXPECT_STREQ(vbuf_tostring(&balance), "0.9000");
    EXPECT_EQ(access_get_charge_balance(&conn_.cc[0], &balance, "password", "bal"), -1);
    vbuf_freeptr(&balance);
}

TEST_F(Credits, AfterSendingOnlyAcknowledgedPartsAreCharged) {
    ASSERT_NO_FATAL_FAILURE(user(0, "bal", ", charge_balance", ", 1"));
    set_flags(1, CONNECTOR_FLAG2_NOCHARGEFAILED);
    accessuser_t au = account("bal", ACCESSUSER_FLAG_BALANCE);
    QE *qe = qe_create();
    qe_option_replace(qe, QRP_KEY_CHARGE, "0.05");
    qe_option_addint(qe, QRP_KEY_PDUSEQMAX, 3);
    qe->npdusacked = 1;
    qe->npdusnaked = 2;
    // A report is never corrected; the message itself, for its one acknowledged part.
    qe_option_addint(qe, QRP_KEY_MSGTYPE, 5);
    access_chargemore(&conn_.cc[0], qe);
    EXPECT_TRUE(statements("UPDATE cr_kuvuser SET charge_balance").empty());
    qe_option_replace(qe, QRP_KEY_MSGTYPE, "1");
    access_chargemore(&conn_.cc[0], qe);
    qe_free0(qe);
    auto sql = statements("UPDATE cr_kuvuser SET charge_balance");
    ASSERT_EQ(sql.size(), 1u);
    EXPECT_EQ(sql[0],
              "UPDATE cr_kuvuser SET charge_balance = charge_balance + 0 - ( + 0.05 ) "
              "WHERE userid=" +
                  std::to_string(au.userid));
}

// DISABLE_CREDITS stops both charges, the one at intake and the correction after sending,
// for a user whose store would take them; with it gone both are written again.
TEST_F(Credits, DisabledCreditsChargeNeitherAtIntakeNorAfterSending) {
    ASSERT_NO_FATAL_FAILURE(user(0, "bal", ", charge_balance", ", 1"));
    QE *qe = qe_create();
    qe_option_replace(qe, QRP_KEY_CHARGE, "0.05");
    qe_option_addint(qe, QRP_KEY_PDUSEQMAX, 1);
    qe->npdusacked = 1;
    auto charge_both = [&]() {
        access_charge(&conn_.cc[0]);
        access_chargemore(&conn_.cc[0], qe);
        user_ops_flush(1);
        return statements("UPDATE cr_kuvuser SET charge_balance").size();
    };
    kuvtest::TestDir dir;
    dir.write("server.cfg", "DISABLE_CREDITS=1\n");
    dynconf3_init();
    dynconf3_t *dc = dynconf3_new();
    ASSERT_NE(dc, nullptr);
    ASSERT_EQ(dynconf3_parsefile(dc, dir.file("server.cfg").c_str(), 0), 0);
    dynconf3_use(dc);
    EXPECT_EQ(charge_both(), 0u);
    EXPECT_EQ(col("charge_balance", "bal"), "1.0000");
    dynconf3_destroy();
    EXPECT_EQ(charge_both(), 2u);
    qe_free0(qe);
}

TEST_F(Credits, AnUpdateThatNeverReachedTheServerWaitsForTheNextFlush) {
    dbprofile_config_t cfg = kuvtest::mariadb_profile("/nonexistent/kuv.sock", 1);
    ASSERT_EQ(db_createone_config("gone", &cfg), 0);
    dbprofile_t *gone = db_findprofile("gone");
    ASSERT_NE(gone, nullptr);
    accessuser_t au{};
    au.user = const_cast<char *>("bal");
    au.userid = 7;
    au.flags = ACCESSUSER_FLAG_BALANCE;
    user_add_op(gone, &au, COL_CHARGE_BALANCE, "", 0, " + 0.0001", 9);
    user_ops_flush(1);
    user_ops_flush(1);
    auto kept = lines_with("is kept for the next turn");
    ASSERT_EQ(kept.size(), 2u);
    EXPECT_NE(kept[1].find("UPDATE cr_kuvuser SET charge_balance = charge_balance - ( + 0.0001 ) "
                           "WHERE userid=7"),
              std::string::npos)
        << kept[1];
    EXPECT_FALSE(logged("unknown outcome"));
    // One that failed on a live connection may have been applied: reported, never repeated.
    user_add_op(profile_, &au, COL_CHARGE_BALANCE, " + nosuchcolumn", 15, "", 0);
    user_ops_flush(1);
    user_ops_flush(1);
    EXPECT_EQ(lines_with("unknown outcome").size(), 1u);
    EXPECT_EQ(statements("nosuchcolumn").size(), 1u);
}

// python3's http.server as the credit service: answers each POST with the next status of its
// list ("sleep" answers 200 only after the caller's 10 s time-out) and prints every body.
class CreditService {
   public:
    CreditService(const kuvtest::TestDir &dir, const std::string &statuses) {
        dir.write("credits.py",
                  "import http.server,sys,time\n"
                  "statuses=sys.argv[1].split(',')\n"
                  "class H(http.server.BaseHTTPRequestHandler):\n"
                  "  def do_POST(self):\n"
                  "    body=self.rfile.read(int(self.headers['Content-Length']))\n"
                  "    print(self.path+' '+body.decode(),flush=True)\n"
                  "    s=statuses.pop(0)\n"
                  "    if s=='sleep':\n"
                  "      time.sleep(11); s='200'\n"
                  "    self.send_response(int(s)); self.send_header('Content-Length','0')\n"
                  "    self.end_headers()\n"
                  "  def log_message(self,*a): pass\n"
                  "srv=http.server.HTTPServer(('127.0.0.1',0),H)\n"
                  "srv.timeout=20\n"
                  "print(srv.server_address[1],flush=True)\n"
                  "for _ in statuses[:]: srv.handle_request()\n");
        pipe_ = popen(("python3 '" + dir.file("credits.py") + "' " + statuses).c_str(), "r");
        char line[64] = {0};
        if (pipe_ && fgets(line, sizeof line, pipe_)) port_ = atoi(line);
    }
    ~CreditService() {
        if (pipe_) pclose(pipe_);
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    // The next request line the service printed.
    std::string next() {
        char line[1024] = {0};
        if (!pipe_ || !fgets(line, sizeof line, pipe_)) return "";
        std::string s(line);
        while (!s.empty() && s.back() == '\n') s.pop_back();
        return s;
    }

   private:
    FILE *pipe_ = nullptr;
    int port_ = 0;
};

// A credit service takes the update instead of SQL; SQL writes it only when the service was
// not reached or refused it, never after a reply that may have followed the service applying it.
TEST_F(Credits, TheCreditServiceTakesUpdatesAndSqlOnlyWhatItRefused) {
    std::string socket = kuvtest::mariadb_socket();
    dbprofile_config_t cfg = kuvtest::mariadb_profile(socket.c_str(), 1);
    cfg.credit_service = "credits";
    ASSERT_EQ(db_createone_config("svc", &cfg), 0);
    dbprofile_t *svc = db_findprofile("svc");
    ASSERT_NE(svc, nullptr);
    accessuser_t au{};
    au.user = const_cast<char *>("bal");
    au.userid = 7;
    au.flags = ACCESSUSER_FLAG_BALANCE;
    CreditService service(dir_, "200,500,200,sleep");
    ASSERT_NE(service.url(), "http://127.0.0.1:0");
    struct Case {
        const char *adds, *subs;
        const char *body;  // what the service gets
        bool sql;          // written by SQL
    } cases[] = {
        {" + 0.0001", "",
         R"({ "userid": 7, "column": "charge_balance", "adds": " + 0.0001", "subs": "" })", false},
        {" + 0.0002", " + 2 * 0.05",
         R"({ "userid": 7, "column": "charge_balance", "adds": " + 0.0002", "subs": " + 2 * 0.05" })",
         true},
        {" + \"0.0004\\", "",
         R"({ "userid": 7, "column": "charge_balance", "adds": " + \"0.0004\\", "subs": "" })",
         false},
        {" + 0.0003", "",
         R"({ "userid": 7, "column": "charge_balance", "adds": " + 0.0003", "subs": "" })", false},
    };
    for (const auto &c : cases) {
        // A fresh endpoint each time: a refusal holds the endpoint off for the next updates.
        kuvtest::service_add("credits", service.url());
        size_t before = statements("SET charge_balance = charge_balance").size();
        user_add_op(svc, &au, COL_CHARGE_BALANCE, c.adds, int(strlen(c.adds)), c.subs,
                    int(strlen(c.subs)));
        user_ops_flush(1);
        EXPECT_EQ(service.next(), std::string("/credits/update ") + c.body);
        auto sql = statements("SET charge_balance = charge_balance");
        ASSERT_EQ(sql.size(), before + (c.sql ? 1 : 0)) << c.adds;
        if (c.sql) {
            EXPECT_NE(sql.back().find(c.adds), std::string::npos) << sql.back();
        }
    }
    EXPECT_EQ(lines_with("may have arrived, not repeated").size(), 1u);
    // The service gone: not reached, so SQL writes it.
    kuvtest::service_add("credits", "http://127.0.0.1:1");
    user_add_op(svc, &au, COL_CHARGE_BALANCE, " + 0.0005", 9, "", 0);
    user_ops_flush(1);
    auto sql = statements("SET charge_balance = charge_balance + 0.0005");
    EXPECT_EQ(sql.size(), 1u);
    kuvtest::service_clear();

    // The daemon's own service whose only endpoint refused the last update is held off: the
    // next one is not sent at all, and SQL writes both.
    services_init();
    CreditService refusing(dir_, "500");
    services_register("credits", refusing.url().c_str(), 1);
    for (const char *adds : {" + 0.0006", " + 0.0007"}) {
        user_add_op(svc, &au, COL_CHARGE_BALANCE, adds, 9, "", 0);
        user_ops_flush(1);
        EXPECT_EQ(statements(std::string("SET charge_balance = charge_balance") + adds).size(), 1u)
            << adds;
    }
    EXPECT_EQ(
        refusing.next(),
        std::string("/credits/update ") +
            R"({ "userid": 7, "column": "charge_balance", "adds": " + 0.0006", "subs": "" })");
    services_cleanup();
}

// A message merged from parts at intake took the default once per part; its correction
// gives back what each part took, though the engine has ended the parts by then.
TEST_F(Credits, AMergedMessageIsCorrectedForEveryPartReceived) {
    ASSERT_NO_FATAL_FAILURE(user(0, "bal", ", charge_balance", ", 1"));
    ASSERT_NO_FATAL_FAILURE(user(1, "cred", ", creditssend", ", 10"));
    connector_add(&conn_.c);
    struct Case {
        const char *user, *charge, *column, *want;
    } cases[] = {
        {"bal", "0.05", "charge_balance",
         "charge_balance = charge_balance + 3 * 0.0001 - ( + 3 * 0.05 )"},
        // Three credits taken at receipt pay for the three parts.
        {"cred", "", "creditssend", ""},
        {"cred", "2", "creditssend", "creditssend = creditssend-3"},
    };
    for (const auto &c : cases) {
        QE *qe = qe_create();
        qe_option_replace(qe, QRP_KEY_CONNECTOR, conn_.c.name);
        qe_option_replace(qe, QRP_KEY_USERNAME, c.user);
        qe_option_replace(qe, QRP_KEY_CHARGE, c.charge);
        qe_option_addint(qe, QRP_KEY_PDUSEQMAX, 1);
        for (const char *id : {"p1", "p2", "p3"}) qe_option_add(qe, QRP_KEY_PART_ID, id);
        std::string set = std::string("UPDATE cr_kuvuser SET ") + c.column;
        size_t before = statements(set).size();
        access_chargemore(&conn_.cc[0], qe);
        qe_free0(qe);
        auto now = statements(set);
        if (!*c.want) {
            EXPECT_EQ(now.size(), before) << c.user << " " << c.charge;
        } else {
            ASSERT_EQ(now.size(), before + 1) << c.user << " " << c.charge;
            EXPECT_EQ(now.back().substr(0, now.back().find(" WHERE")),
                      std::string("UPDATE cr_kuvuser SET ") + c.want);
        }
    }
    pbuf_remove(connectors, &conn_.c);
    vbuf_t key;
    vbuf_init0(&key);
    vbuf_append(&key, conn_.c.name);
    tree_setvalue(connector_tree, &key, nullptr);
    vbuf_freeptr(&key);
    EXPECT_EQ(col("charge_balance", "bal"), "0.8503");
    EXPECT_EQ(col("creditssend", "cred"), "7");
}

TEST_F(Credits, AFileStoreUserIsNeitherCheckedNorCharged) {
    access_connector_free(&conn_.c);
    ASSERT_EQ(load("file pw\n"), 0);
    ASSERT_EQ(accessuser_login(&conn_.cc[0], "file", "pw"), ACCESS_OK);
    size_t before = statements("").size();
    EXPECT_EQ(access_checkcredit_for_pdus(&conn_.cc[0], 100, nullptr), ACCESS_OK);
    access_charge(&conn_.cc[0]);
    user_ops_flush(1);
    EXPECT_EQ(statements("").size(), before);
}

}  // namespace
