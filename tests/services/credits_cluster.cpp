// Credit shared by cluster nodes, on the private MariaDB server: with USE_KUVUSER_CREDIT and
// NODEID the global profile's charges grow this node's row of kuvuser_credits, the summing
// writes every node's p minus n into kuvuser, peers' values are stored by the flush with the
// larger value winning, and the start turns the feature off when NODEID or the table fails.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "foundation/dynconf3.h"
#include "foundation/vbuf.h"
#include "services/access.h"
#include "services/kuvd.h"
#include "services/zentrax.h"
#include "support/logcapture.h"
#include "support/mariadb.h"
#include "support/testdir.h"
#include "support/userdb.h"

namespace {

const char *const kCreditsTable =
    "CREATE TABLE cc_kuvuser_credits (id INTEGER NOT NULL AUTO_INCREMENT, nodeid INTEGER NOT "
    "NULL, username VARCHAR(64) NOT NULL, colname VARCHAR(32) NOT NULL, p DECIMAL(24,9) NOT "
    "NULL DEFAULT 0, n DECIMAL(24,9) NOT NULL DEFAULT 0, PRIMARY KEY(id), UNIQUE KEY "
    "(nodeid, username, colname))";

class CreditsCluster : public ::testing::Test {
   protected:
    void SetUp() override {
        KUV_REQUIRE_MARIADB();
        users_ = std::make_unique<kuvtest::UserDb>("cc_");
        ASSERT_TRUE(users_->ok());
        run("DROP TABLE IF EXISTS cc_kuvuser_credits");
        globalprofile = db_findprofile("users");
        globalprofile_schema = 47;
        level_ = xloglevel;
        xloglevel = XLOG_DEBUG2;
    }
    void TearDown() override {
        if (!users_) return;
        xloglevel = level_;
        run("DROP TABLE IF EXISTS cc_kuvuser_credits");
        run("DROP TABLE IF EXISTS cc_kuvuser_credits_away");
        use_kuvuser_credit = 0;
        globalprofile = nullptr;
        globalprofile_schema = -1;
        users_.reset();
    }
    std::string run(const std::string &sql) { return users_->run(sql); }
    // user_ops_init with these GENERAL lines.
    void init(const std::string &general) {
        dynconf3_init();
        dir_.write("server.cfg", general);
        dynconf3_t *dc = dynconf3_new();
        ASSERT_EQ(dynconf3_parsefile(dc, dir_.file("server.cfg").c_str(), 0), 0);
        EXPECT_EQ(user_ops_init(dc), 0);
        dynconf3_free(dc);
        dynconf3_destroy();
    }
    accessuser_t account(const char *name) {
        accessuser_t au{};
        au.user = const_cast<char *>(name);
        au.userid = std::stoi(users_->column("userid", name));
        au.flags = ACCESSUSER_FLAG_BALANCE;
        return au;
    }
    std::string row(int node, const char *user, const char *column = "charge_balance") {
        return run("SELECT CONCAT(p, '/', n) FROM cc_kuvuser_credits WHERE nodeid = " +
                   std::to_string(node) + " AND username = '" + user + "' AND colname = '" +
                   column + "'");
    }

    std::unique_ptr<kuvtest::UserDb> users_;
    kuvtest::TestDir dir_;
    kuvtest::LogCapture log_;
    int level_ = 4;
};

TEST_F(CreditsCluster, ANodeGrowsItsOwnRowAndTheSummingWritesTheBalance) {
    run(kCreditsTable);
    users_->add("bal", ", charge_balance", ", 1");
    // Another node's charges, already replicated here.
    run("INSERT INTO cc_kuvuser_credits (nodeid, username, colname, p, n) VALUES (5, 'bal', "
        "'charge_balance', 0.5, 0.1)");
    init("NODEID=3\nUSE_KUVUSER_CREDIT=1\n");
    ASSERT_EQ(use_kuvuser_credit, 1);
    accessuser_t au = account("bal");
    user_add_op(globalprofile, &au, COL_CHARGE_BALANCE, " + 0.0001", 9, " + 2 * 0.05", 11);
    user_ops_flush(1);
    EXPECT_EQ(row(3, "bal"), "0.000100000/0.100000000");
    EXPECT_EQ(users_->column("charge_balance", "bal"), "0.3001");
    bool statement = false;
    for (const auto &l : log_.lines())
        statement =
            statement ||
            l.text.find(
                "INSERT INTO cc_kuvuser_credits (nodeid, username, colname, p, "
                "n) VALUES (3, 'bal', 'charge_balance', + 0.0001, + 2 * 0.05) "
                "ON DUPLICATE KEY UPDATE p = p + 0.0001, n = n + 2 * 0.05") != std::string::npos;
    EXPECT_TRUE(statement);
    // Each flush grows the same row; kuvuser itself is never charged directly.
    user_add_op(globalprofile, &au, COL_CHARGE_BALANCE, "", 0, " + 0.00003", 10);
    user_ops_flush(1);
    EXPECT_EQ(row(3, "bal"), "0.000100000/0.100030000");
    EXPECT_EQ(users_->column("charge_balance", "bal"), "0.3001");  // four decimals kept
    EXPECT_EQ(run("SELECT SUM(p) - SUM(n) FROM cc_kuvuser_credits"), "0.300070000");
}

TEST_F(CreditsCluster, PeersValuesAreStoredByTheFlushTheLargerWinning) {
    run(kCreditsTable);
    users_->add("bal", ", charge_balance", ", 0");
    init("NODEID=3\nUSE_KUVUSER_CREDIT=1\n");
    // From the link's thread: only queued there.
    std::thread peer([] {
        user_counter_cb("bal/charge_balance", 7, 2.000000003, 0.5);
        user_counter_cb("bal", 7, 1.0, 0.25);  // older, and the column by default
        user_counter_cb("bal/nosuchcolumn", 7, 9.0, 0);
    });
    peer.join();
    EXPECT_EQ(row(7, "bal"), "");
    user_ops_flush(1);
    EXPECT_EQ(row(7, "bal"), "2.000000003/0.500000000") << "nine decimals, the larger kept";
    EXPECT_EQ(run("SELECT COUNT(*) FROM cc_kuvuser_credits"), "1");
    EXPECT_EQ(users_->column("charge_balance", "bal"), "1.5000");
}

// A peer's value whose statement fails is not lost: the next flush stores it.
TEST_F(CreditsCluster, APeersValueIsStoredAfterAFailedStatement) {
    run(kCreditsTable);
    users_->add("bal", ", charge_balance", ", 0");
    init("NODEID=3\nUSE_KUVUSER_CREDIT=1\n");
    user_counter_cb("bal", 7, 1.0, 0.000000001);
    user_counter_cb("bal", 7, 2.0, 0);  // the same row, larger p
    run("RENAME TABLE cc_kuvuser_credits TO cc_kuvuser_credits_away");
    user_ops_flush(1);
    run("RENAME TABLE cc_kuvuser_credits_away TO cc_kuvuser_credits");
    EXPECT_EQ(row(7, "bal"), "");
    user_ops_flush(1);
    EXPECT_EQ(row(7, "bal"), "2.000000000/0.000000001");
    EXPECT_EQ(users_->column("charge_balance", "bal"), "2.0000");
}

TEST_F(CreditsCluster, ARefreshSumsEveryUserOfTheTable) {
    run(kCreditsTable);
    users_->add("quiet", ", charge_balance", ", 0");
    init("NODEID=3\nUSE_KUVUSER_CREDIT=1\n");
    run("INSERT INTO cc_kuvuser_credits (nodeid, username, colname, p, n) VALUES (4, 'quiet', "
        "'charge_balance', 3, 1), (6, 'quiet', 'charge_balance', 0, 0.5)");
    user_ops_flush(1);
    EXPECT_EQ(users_->column("charge_balance", "quiet"), "0.0000");
    user_ops_reload();
    user_ops_flush(1);
    EXPECT_EQ(users_->column("charge_balance", "quiet"), "1.5000");
}

// What a peer's CREDIT field raises reaches the table through the main thread's flush: the
// complete records of a field cut short are stored, nothing of the cut one.
TEST_F(CreditsCluster, APeersCreditFieldReachesTheTable) {
    run(kCreditsTable);
    users_->add("bal", ", charge_balance", ", 0");
    init("NODEID=3\nUSE_KUVUSER_CREDIT=1\n");
    vbuf_t data;
    vbuf_init0(&data);
    vbuf_append2(&data, "bal/charge_balance", 19);
    zx_counter_value_t a{"", 1, 0, 5, 0.00003}, b{"", 2, 0, 0, 0.00006}, cut{"", 4, 0, 9, 0};
    zx_credit_append_record(&data, &a);
    zx_credit_append_record(&data, &b);
    zx_credit_append_record(&data, &cut);
    zx_pn_set_t *set = zx_pn_set_create();
    EXPECT_EQ(zx_pn_handle_credit(
                  set, 2, reinterpret_cast<const unsigned char *>(data.ptr), uint32_t(data.len - 1),
                  [](void *, const zx_counter_value_t *v) {
                      user_counter_cb(v->name, v->nodeid, v->p, v->n);
                  },
                  nullptr),
              2);
    vbuf_freeptr(&data);
    zx_pn_set_free(set);
    user_ops_flush(1);
    EXPECT_EQ(row(1, "bal"), "5.000000000/0.000030000");
    EXPECT_EQ(row(2, "bal"), "0.000000000/0.000060000");
    EXPECT_EQ(row(4, "bal"), "");
    EXPECT_EQ(users_->column("charge_balance", "bal"), "4.9999");
    EXPECT_EQ(run("SELECT SUM(p) - SUM(n) FROM cc_kuvuser_credits"), "4.999910000");
}

TEST_F(CreditsCluster, TheStartTurnsTheFeatureOffWhenItCannotWork) {
    struct Case {
        const char *table;  // statement making the table, "" for none
        const char *general;
        const char *logged;
        int on;
    } cases[] = {
        {kCreditsTable, "USE_KUVUSER_CREDIT=1\n",
         "USE_KUVUSER_CREDIT is set, but NODEID is not. USE_KUVUSER_CREDIT is therefore "
         "disabled.",
         0},
        {"", "NODEID=3\nUSE_KUVUSER_CREDIT=1\n",
         "USE_KUVUSER_CREDIT is set, but the kuvuser_credits table cannot be found.", 0},
        {"CREATE TABLE cc_kuvuser_credits (id INTEGER, nodeid INTEGER, username VARCHAR(64), "
         "colname VARCHAR(32), p DECIMAL(24,9))",
         "NODEID=3\nUSE_KUVUSER_CREDIT=1\n", "the kuvuser_credits table is missing the n column",
         0},
        {kCreditsTable, "NODEID=3\nUSE_KUVUSER_CREDIT=1\nZENTRAX_ME=127.0.0.1\n",
         "ZENTRAX_ME is set, but Zentrax cannot be started", 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.general);
        run("DROP TABLE IF EXISTS cc_kuvuser_credits");
        if (*c.table) run(c.table);
        init(c.general);
        EXPECT_EQ(use_kuvuser_credit, c.on);
        EXPECT_TRUE(log_.contains(c.logged));
    }
}

}  // namespace
