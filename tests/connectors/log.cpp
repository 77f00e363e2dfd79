// The connector event log and the PDU log: event lines byte for byte after their time stamp,
// the connection lines of the PDU log, and the SQL rows of both logs on the private server.
#include <gtest/gtest.h>

#include <functional>
#include <regex>
#include <string>

#include "connectors/connector-log.h"
#include "connectors/connector-logline.h"
#include "connectors/connector-split.h"
#include "connectors/connector.h"
#include "foundation/log.h"
#include "foundation/memory.h"
#include "foundation/string.h"
#include "messages/keyword.h"
#include "messages/queue.h"
#include "services/kuvd.h"
#include "stores/mysql.h"
#include "support/dbquery.h"
#include "support/logcapture.h"
#include "support/mariadb.h"
#include "support/testdir.h"

namespace {

// Fixture for the log tests: one connector named "smsc" with one instance, numbered 0, which is
// the "(0)" of the expected lines. Tests change the connector's fields directly, and each test
// gets a new connector, so such a change lasts for one test only.
class LogTest : public ::testing::Test {
   protected:
    void SetUp() override {
        qrp_init_options();
        c_ = connector_create("smsc");
        // Level 4 is the threshold the event cases count on: an event logged at 4 is written, one
        // logged at 5 is not.
        c_->loglevel = 4;
        cc_ = connectorchild_create(c_, 0);
    }
    void TearDown() override {
        // Many tests make no entry, so this also runs with a null qe_. The instance goes before
        // the connector it was created on.
        qe_free0(qe_);
        connectorchild_destroy(cc_);
        connector_free(c_);
    }

    // An entry with exactly the options given (no time stamps).
    QE *entry(std::initializer_list<std::pair<int, std::string>> opts) {
        // The fixture owns the entry, and the old pointer is overwritten here without being freed.
        // A test that calls this more than once has to free the earlier entry first, as the loop
        // in EventLines does.
        qe_ = qe_create();
        // These options are taken out first so that nothing set at creation gets into an expected
        // line. An entry left without a message type is still logged as type 1, hence the "025:1"
        // in lines whose case gave none.
        for (int key : {QRP_KEY_STARTSECS, QRP_KEY_STARTMSECS, QRP_KEY_MSGTYPE, QRP_KEY_STATUS,
                        QRP_KEY_QPRIORITY})
            qe_option_delete(qe_, key);
        for (auto &o : opts)
            qe_option_replace2(qe_, o.first, o.second.data(), static_cast<int>(o.second.size()));
        return qe_;
    }

    // The event lines written to the connector's own log, each without its time stamp.
    static std::vector<std::string> events(const kuvtest::LogCapture &log) {
        std::vector<std::string> out;
        for (auto &l : log.lines()) {
            // Event lines come whole from the event log, without a logger prefix.
            if (l.flags != (XLOG_FAC_CONNECTOR | XLOG_INFO) || l.name != "smsc" || l.text != l.msg)
                continue;
            // The first " (" opens the instance number, so what stands before it is the time
            // stamp. A line without it is kept whole and then shows up in the failed comparison.
            size_t at = l.text.find(" (");
            out.push_back(at == std::string::npos ? l.text : l.text.substr(at));
        }
        return out;
    }

    kuvtest::TestDir dir_;
    connector_t *c_ = nullptr;
    connectorchild_t *cc_ = nullptr;
    // The entry last made by entry(), or null.
    QE *qe_ = nullptr;
};

// The shared line macros of an instance and a connector: each follows the connector's own
// level for its facility, goes to the connector's destination, and works out its arguments
// only when the line is written.
TEST_F(LogTest, InstanceAndConnectorLinesFollowTheConnectorsLevels) {
    // The two levels differ on purpose: an INFO line passes for the connector facility but not for
    // the DLR facility, which shows that each macro looks at its own level.
    c_->loglevel = XLOG_INFO;
    c_->dlr_loglevel = XLOG_WARNING;
    int made = 0;
    auto arg = [&made] { return ++made; };
    struct row_t {
        const char *what;
        std::function<void()> write;
        int flags;  // of the line written, 0 for none
    };
    const row_t rows[] = {
        {"CLOG on", [&] { CLOG(cc_, XLOG_INFO, "line %d\n", arg()); },
         XLOG_FAC_CONNECTOR | XLOG_INFO},
        {"CLOG off", [&] { CLOG(cc_, XLOG_DEBUG, "line %d\n", arg()); }, 0},
        {"DLRLOG on", [&] { DLRLOG(cc_, XLOG_WARNING, "line %d\n", arg()); },
         XLOG_FAC_DLR | XLOG_WARNING},
        {"DLRLOG off", [&] { DLRLOG(cc_, XLOG_INFO, "line %d\n", arg()); }, 0},
        {"CONNLOG on", [&] { CONNLOG(c_, XLOG_INFO, "line %d\n", 1); },
         XLOG_FAC_CONNECTOR | XLOG_INFO},
        {"CONNLOG off", [&] { CONNLOG(c_, XLOG_DEBUG, "line %d\n", 1); }, 0},
    };
    for (const row_t &r : rows) {
        SCOPED_TRACE(r.what);
        kuvtest::LogCapture log;
        made = 0;
        r.write();
        auto lines = log.lines();
        if (!r.flags) {
            EXPECT_TRUE(lines.empty());
            EXPECT_EQ(made, 0) << "the arguments of a line that is off are not worked out";
            continue;
        }
        ASSERT_EQ(lines.size(), 1u);
        // The whole value is compared, so both the facility and the level must be right.
        EXPECT_EQ(lines[0].flags, r.flags);
        EXPECT_EQ(lines[0].name, "smsc");
        EXPECT_EQ(lines[0].msg, "line 1\n");
    }
}

TEST_F(LogTest, EventLines) {
    qepdu_t pdu{};
    // The PDU gives only the number of the part; the total comes from the entry's PDUSEQMAX
    // option. Together 2 and 3 are logged as "pdu=2/3", and the option is also listed by itself as
    // "133:3".
    pdu.seqno = 2;
    struct Case {
        const char *name;
        std::function<void()> write;
        std::string want;  // "" : nothing written
    } cases[] = {
        {"second PDU of three",
         [&] {
             entry({{QRP_KEY_ID, "7"}, {QRP_KEY_DESTADDR, "123"}});
             qe_option_replaceint(qe_, QRP_KEY_PDUSEQMAX, 3);
             pdu.qe = qe_;
             connector_log_qepdu(cc_, &pdu, logdata_create2(LOGDATA_FLAG_OK, 0, nullptr));
         },
         " (0) SEND OK (pdu=2/3) 001:7 008:123 025:1 133:3\n"},
        {"with names",
         [&] {
             // The connector is shared by all cases, so the flag is cleared again at the end;
             // otherwise the later cases would log names where they expect option numbers.
             c_->flags3 |= CONNECTOR_FLAG3_LOG_NAMES;
             entry({{QRP_KEY_ID, "7"}, {QRP_KEY_DESTADDR, "123"}});
             connector_log_qe(cc_, CONNECTOR_EVENT_SEND, qe_, logdata_create2(1, 0, nullptr));
             c_->flags3 &= ~CONNECTOR_FLAG3_LOG_NAMES;
         },
         " (0) SEND OK ID:7 DESTADDR:123 MSGTYPE:1\n"},
        {"connect failed with host",
         [&] {
             // The code and the text of the log data are joined by a space within one pair of
             // quotes: -111 and the host become "-111 smsc.example".
             connector_log(4, CONNECTOR_EVENT_CONNECT, cc_,
                           logdata_create2(0, -111, "smsc.example"));
         },
         " (0) CONNECT ERR (info=\"-111 smsc.example\")\n"},
        {"reject without reason",
         [&] { connector_log(4, CONNECTOR_EVENT_REJECT, cc_, logdata_create1(0, 3)); },
         " (0) REJECT ERR (info=\"3\")\n"},
        {"LOGMESSAGE 4 of 10 bytes",
         [&] {
             // Only the first four bytes are logged, in hex: "abcd" becomes 61626364, while 017
             // still gives the full length of 10. The limit goes back to 0 for the cases that
             // follow.
             c_->logmessage = 4;
             entry({{QRP_KEY_MESSAGE, "abcdefghij"}});
             connector_log_qe(cc_, CONNECTOR_EVENT_RECEIVE, qe_, logdata_create1(1, 0));
             c_->logmessage = 0;
         },
         " (0) RECEIVE OK 016:61626364 017:10 025:1\n"},
        {"report, message text not logged",
         [&] {
             // Message type 5 adds the "(dlr)" mark before the options, and neither the text nor
             // its length is listed.
             entry({{QRP_KEY_MESSAGE, "abc"}, {QRP_KEY_MSGTYPE, "5"}});
             connector_log_qe(cc_, CONNECTOR_EVENT_SEND, qe_, logdata_create1(1, 0));
         },
         " (0) SEND OK (dlr) 025:5\n"},
        {"relayed login, password left out",
         [&] {
             entry({{QRP_KEY_ID, "7"}, {QRP_KEY_PASSWORD, "s3cret"}, {QRP_KEY_MSGTYPE, "18"}});
             connector_log_qe(cc_, CONNECTOR_EVENT_RECEIVE, qe_, logdata_create1(1, 0));
         },
         " (0) RECEIVE OK 001:7 025:18\n"},
        {"tunnelled report never logged",
         [&] {
             entry({{QRP_KEY_MSGTYPE, "20"}});
             connector_log_qe(cc_, CONNECTOR_EVENT_SEND, qe_, logdata_create1(1, 0));
         },
         ""},
        {"above the connector's level",
         [&] { connector_log(5, CONNECTOR_EVENT_LOGIN, cc_, logdata_create1(1, 0)); }, ""},
    };
    for (auto &tc : cases) {
        SCOPED_TRACE(tc.name);
        kuvtest::LogCapture log;
        // Frees the entry of the case before; the last one is left to TearDown. The pointer is
        // then cleared because some cases make no entry, and the next round would otherwise find
        // the freed one.
        qe_free0(qe_);
        qe_ = nullptr;
        tc.write();
        auto got = events(log);
        if (tc.want.empty()) {
            EXPECT_TRUE(got.empty()) << (got.empty() ? "" : got[0]);
        } else {
            // Stops here unless there is exactly one line, so got[0] below exists.
            ASSERT_EQ(got.size(), 1u);
            EXPECT_EQ(got[0], tc.want);
        }
    }
}

// The argument after the event is 0 for a connection made by this side and 1 for an incoming one.
// Five calls give four lines, as the login adds none.
TEST_F(LogTest, ConnectionLinesOfThePduLog) {
    c_->flags |= CONNECTOR_FLAG_PDULOG;
    kuvtest::LogCapture log;
    // The error is passed negative and logged without its sign: -111 reads "errno 111".
    connector_logpdu_connection(cc_, CONNECTOR_EVENT_CONNECT, 0, -111, "10.0.0.1", "10.0.0.1",
                                "2775", nullptr);
    // An IPv6 address is put in brackets, which keeps its colons apart from the one before the
    // port.
    connector_logpdu_connection(cc_, CONNECTOR_EVENT_CONNECT, 0, 0, "::1", "::1", "2775",
                                "TLSv1.3");
    connector_logpdu_connection(cc_, CONNECTOR_EVENT_CONNECT, 1, 0, "10.0.0.2", "10.0.0.9", nullptr,
                                nullptr);
    connector_logpdu_connection(cc_, CONNECTOR_EVENT_DISCONNECT, 1, 0, "10.0.0.2", nullptr, nullptr,
                                nullptr);
    connector_logpdu_connection(cc_, CONNECTOR_EVENT_LOGIN, 1, 0, "10.0.0.2", nullptr, nullptr,
                                nullptr);
    std::vector<std::string> got;
    // The mask leaves only the facility bits, so PDU lines count whatever their level.
    for (auto &l : log.lines())
        if ((l.flags & 0xf0) == XLOG_FAC_PDU) got.push_back(l.msg);
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[0], "(smsc,0) Connection to 10.0.0.1:2775 failed with errno 111\n");
    // The thread number differs from run to run, so these lines are matched by pattern: 16
    // upper-case hex digits.
    EXPECT_TRUE(std::regex_match(
        got[1], std::regex("\\(smsc,0\\) Connected to \\[::1\\]:2775, using SSL protocol "
                           "`TLSv1\\.3', handled by thread [0-9A-F]{16}\n")))
        << got[1];
    EXPECT_TRUE(std::regex_match(got[2], std::regex("\\(smsc,0\\) Incoming connection from "
                                                    "10\\.0\\.0\\.2 at 10\\.0\\.0\\.9 accepted, "
                                                    "handled by thread [0-9A-F]{16}\n")))
        << got[2];
    EXPECT_EQ(got[3], "(smsc,0) Disconnected from 10.0.0.2\n");
}

// No default profile is set in this fixture, so the database log has nowhere to write and
// connector_logpdu returns 0 both times. The second call must not repeat the message.
TEST_F(LogTest, PduLogToSqlWithoutProfileIsSaidOnce) {
    c_->flags2 |= CONNECTOR_FLAG2_PDULOGDB;
    kuvtest::LogCapture log;
    EXPECT_EQ(connector_logpdu(cc_), 0);
    EXPECT_EQ(connector_logpdu(cc_), 0);
    int said = 0;
    for (auto &m : log.messages())
        if (m.find("LOGPDUDB requires a default DB profile") != std::string::npos) said++;
    EXPECT_EQ(said, 1);
}

// Adds a default database profile on the private server and two fresh log tables to the fixture
// above, so row counts and row numbers start anew in each test.
class LogSqlTest : public LogTest {
   protected:
    void SetUp() override {
        KUV_REQUIRE_MARIADB();
        LogTest::SetUp();
        socket_ = kuvtest::mariadb_socket();
        db_add_registrar(DB_TYPE_MYSQL, "MYSQL", db_mysql_register);
        db_createall_config("");
        dbprofile_config_t cfg = kuvtest::mariadb_profile(socket_.c_str(), 1);
        ASSERT_EQ(db_createone_config("main", &cfg), 0);
        // run() and first() go through this global, so it has to be set before the first statement
        // below.
        globalprofile = db_findprofile("main");
        // Creating the table anew restarts logid at 1, which lets a test pick its second row with
        // logid=2.
        run("DROP TABLE IF EXISTS pdulog");
        run("CREATE TABLE pdulog (logid INTEGER AUTO_INCREMENT PRIMARY KEY, created DATETIME, "
            "msecs INTEGER, rw CHAR(1), connector VARCHAR(64), instance INTEGER, operation "
            "VARCHAR(255), trn INTEGER, status INTEGER, pdu TEXT)");
        run("DROP TABLE IF EXISTS connectorlog");
        run("CREATE TABLE connectorlog (logid INTEGER AUTO_INCREMENT PRIMARY KEY, instance "
            "INTEGER, retcode INTEGER, smscop INTEGER, scts DATETIME, connector VARCHAR(64), "
            "remoteip VARCHAR(64), reason VARCHAR(255), id BIGINT, destaddr VARCHAR(32), "
            "msgtype INTEGER, messagelen INTEGER, pduseq INTEGER, pduseqmax INTEGER)");
    }
    void TearDown() override {
        // Cleared before the profiles are destroyed, so that the global is not left pointing at
        // one of them.
        globalprofile = nullptr;
        db_destroy();
        db_clear_registrars();
        LogTest::TearDown();
    }
    void run(const char *sql) {
        vbuf_t *v = vbuf_createbuf(sql);
        // A failed assertion leaves only this helper: the test is marked failed, but its caller
        // goes on.
        ASSERT_EQ(db_run_sql(globalprofile, v), 0) << sql;
        vbuf_destroy(v);
    }
    std::string first(const std::string &sql) {
        return kuvtest::db_first_value(globalprofile, sql);
    }
    std::string socket_;
};

TEST_F(LogSqlTest, PduRowKeepsEveryValueAsGiven) {
    // Holds both kinds of quote and ends in a backslash, which in an SQL string could swallow the
    // closing quote if it were not escaped.
    const char *name = "we'ird\"name\\";
    // The name is heap memory held by the connector, so the old one is freed and a heap copy, not
    // the literal, takes its place.
    zot_free(c_->name);
    c_->name = xstrdup(name);
    c_->flags2 |= CONNECTOR_FLAG2_PDULOGDB;
    // With a default profile the result is 2, where the test without one gets 0.
    EXPECT_EQ(connector_logpdu(cc_), 2);
    connector_logpdu_db(cc_, 1, 42, 0, "submit_sm", "short_message:'x\"");
    EXPECT_EQ(first("SELECT connector FROM pdulog"), name);
    EXPECT_EQ(first("SELECT CONCAT(rw,'|',instance,'|',operation,'|',trn,'|',status,'|',pdu) "
                    "FROM pdulog"),
              "R|0|submit_sm|42|0|short_message:'x\"");
    // Writes the second row. A connection line has no transaction number, so trn is NULL; its text
    // goes into the operation column and pdu stays empty.
    connector_logpdu_connection(cc_, CONNECTOR_EVENT_DISCONNECT, 0, 0, "10.0.0.1", nullptr, nullptr,
                                nullptr);
    // CONCAT gives NULL as soon as one part is NULL, so trn is checked through ISNULL, which gives
    // 1.
    EXPECT_EQ(first("SELECT CONCAT(rw,'|',operation,'|',pdu,'|',ISNULL(trn)) FROM pdulog "
                    "WHERE logid=2"),
              "W|Disconnected from 10.0.0.1||1");
}

TEST_F(LogSqlTest, EventRowHasTheEntryColumnsAndNoText) {
    // The mask has one bit for each event number. Only the send bit is set, so the login below
    // adds no row although its level would pass.
    c_->logdb_mask = 1 << CONNECTOR_EVENT_SEND;
    entry({{QRP_KEY_ID, "7"}, {QRP_KEY_DESTADDR, "123"}, {QRP_KEY_MESSAGE, "hello"}});
    qe_option_replaceint(qe_, QRP_KEY_PDUSEQMAX, 3);
    qepdu_t pdu{};
    pdu.seqno = 2;
    pdu.qe = qe_;
    connector_log_qepdu(cc_, &pdu, logdata_create2(0, 8, "refused"));
    connector_log(4, CONNECTOR_EVENT_LOGIN, cc_, logdata_create1(1, 0));  // not in the mask
    EXPECT_EQ(first("SELECT COUNT(*) FROM connectorlog"), "1");
    // The 8 is the code from the log data, 5 the length of "hello", and 2 and 3 come from the PDU
    // and the entry.
    EXPECT_EQ(first("SELECT CONCAT(instance,'|',retcode,'|',smscop,'|',connector,'|',id,'|',"
                    "destaddr,'|',messagelen,'|',pduseq,'|',pduseqmax) FROM connectorlog"),
              "0|8|4|smsc|7|123|5|2|3");
    // The column holds the event line with its time stamp, so the test searches for the fixed
    // part. PDU number and info share one pair of brackets, separated by a comma.
    std::string reason = first("SELECT reason FROM connectorlog");
    EXPECT_NE(reason.find(" (0) SEND ERR (pdu=2/3,info=\"8 refused\")"), std::string::npos)
        << reason;
}

}  // namespace
