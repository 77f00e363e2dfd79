// Credit shared by cluster nodes, on the private MariaDB server: with USE_KUVUSER_CREDIT and
// NODEID the global profile's charges grow this node's row of kuvuser_credits, the summing
// writes every node's p minus n into kuvuser, peers' values are stored by the flush with the
// larger value winning, and the start turns the feature off when NODEID or the table fails.
#include <gtest/gtest.h>
#include <nng/nng.h>
#include <nng/protocol/pipeline0/pull.h>
#include <nng/protocol/pipeline0/push.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <string.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "foundation/dynconf3.h"
#include "foundation/vbuf.h"
#include "services/access.h"
#include "services/kuvd.h"
#include "services/zentrax.h"
#include "support/logcapture.h"
#include "support/mariadb.h"
#include "support/ports.h"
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
        user_info_shutdown();  // the link too, when one was started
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
    // Each flush grows the same row; the balance follows at once and the summing keeps it exact.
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

// Polls cond every 50 ms, for at most 30 s.
template <class F>
bool eventually(F cond) {
    for (int i = 0; i < 600; i++) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return cond();
}

const char kSecret[] = "the cluster secret of this test";

// Node 7, a peer made by hand: it listens on its own port for what the node sends it and
// sends the node its value of bal's credit, signed with the cluster secret.
class HandPeer {
   public:
    HandPeer(int port, int node_port) : port_(port) {
        ok_ = nng_pull0_open(&in_) == 0 && nng_push0_open(&out_) == 0;
        nng_socket_set_ms(in_, NNG_OPT_RECVTIMEO, 30000);
        ok_ =
            ok_ &&
            nng_listen(in_, ("tcp://127.0.0.1:" + std::to_string(port)).c_str(), nullptr, 0) == 0 &&
            nng_dial(out_, ("tcp://127.0.0.1:" + std::to_string(node_port)).c_str(), nullptr, 0) ==
                0;
    }
    ~HandPeer() {
        nng_close(in_);
        nng_close(out_);
    }
    bool ok() const { return ok_; }
    // One message: who it is, then the value (p, n) of bal or, without, an empty field.
    bool say(bool credit, double p = 0, double n = 0) {
        vbuf_t f;
        vbuf_init0(&f);
        std::string me = "tcp://127.0.0.1:" + std::to_string(port_);
        me.push_back('\0');
        me.append("\x07\0\0\0", 4);
        zx_append_field(&f, ZX_FIELD_ME, me.data(), uint32_t(me.size()));
        if (credit) {
            vbuf_t c;
            vbuf_init0(&c);
            vbuf_append2(&c, "bal/charge_balance", 19);
            zx_counter_value_t v{"", 7, 0, p, n};
            zx_credit_append_record(&c, &v);
            zx_append_field(&f, ZX_FIELD_CREDIT, c.ptr, uint32_t(c.len));
            vbuf_freeptr(&c);
        } else {
            zx_append_field(&f, ZX_FIELD_EMPTY, nullptr, 0);
        }
        std::string m(1, '\0');
        m.append(f.ptr, size_t(f.len));
        vbuf_freeptr(&f);
        for (uint64_t x : {uint64_t(4242), ++seq_})
            for (int i = 0; i < 8; i++) m.push_back(char(x >> (8 * i)));
        unsigned char mac[32];
        unsigned int len = 32;
        HMAC(EVP_sha256(), kSecret, int(strlen(kSecret)),
             reinterpret_cast<const unsigned char *>(m.data()), m.size(), mac, &len);
        m.append(reinterpret_cast<char *>(mac), 32);
        return nng_send(out_, m.data(), m.size(), 0) == 0;
    }
    // The node's next message (false when none came): its records of node 7's bal.
    bool hear(std::vector<zx_counter_value_t> *records) {
        records->clear();
        nng_msg *msg = nullptr;
        if (int rv = nng_recvmsg(in_, &msg, 0); rv != 0) {
            error_ = nng_strerror(rv);
            return false;
        }
        auto *body = static_cast<const unsigned char *>(nng_msg_body(msg));
        size_t len = nng_msg_len(msg);
        if (len > 1 + 48)
            zx_parse_fields(
                body + 1, len - 1 - 48,
                [](void *a, uint32_t field, const unsigned char *d, uint32_t flen) {
                    if (field == ZX_FIELD_CREDIT)
                        zx_credit_decode(
                            d, flen,
                            [](void *r, const zx_counter_value_t *v) {
                                if (strcmp(v->name, "bal/charge_balance") == 0 && v->nodeid == 7)
                                    static_cast<std::vector<zx_counter_value_t> *>(r)->push_back(
                                        *v);
                            },
                            a);
                    return 0;
                },
                records);
        nng_msg_free(msg);
        return true;
    }

    // Why the last hear failed.
    const char *error() const { return error_; }

   private:
    int port_;
    bool ok_ = false;
    const char *error_ = "";
    uint64_t seq_ = 0;
    nng_socket in_ = NNG_SOCKET_INITIALIZER, out_ = NNG_SOCKET_INITIALIZER;
};

// A peer's value is confirmed (sent back to it) only once the main thread has it in the
// table: while the statement fails the peer hears nothing of it and keeps sending it; once
// stored, it is confirmed once.
TEST_F(CreditsCluster, APeersValueIsConfirmedOnlyOnceStored) {
    run(kCreditsTable);
    users_->add("bal", ", charge_balance", ", 0");
    dir_.write("secret", std::string(kSecret) + "\n");
    int port = kuvtest::free_port();
    init("NODEID=3\nUSE_KUVUSER_CREDIT=1\nZENTRAX_ME=127.0.0.1:" + std::to_string(port) +
         ", secret=" + dir_.file("secret") + "\n");
    ASSERT_TRUE(zx);
    HandPeer peer(kuvtest::free_port(), port);
    ASSERT_TRUE(peer.ok());
    auto merges = [&] {
        int n = 0;
        for (const auto &m : log_.messages())
            n += m.find("Merge credits from node 7") != std::string::npos;
        return n;
    };
    run("RENAME TABLE cc_kuvuser_credits TO cc_kuvuser_credits_away");
    ASSERT_TRUE(peer.say(true, 1.0, 0.000000001));
    ASSERT_TRUE(eventually([&] { return merges() == 1; }));
    user_ops_flush(1);  // the statement fails
    // Several rounds: nothing of the value comes back, and the peer sends it again each time.
    std::vector<zx_counter_value_t> records;
    int sent = 1;
    for (int round = 0; round < 3; round++) {
        ASSERT_TRUE(peer.hear(&records)) << peer.error();
        EXPECT_TRUE(records.empty()) << "confirmed before it was stored";
        ASSERT_TRUE(peer.say(true, 1.0, 0.000000001));
        sent++;
    }
    ASSERT_TRUE(eventually([&] { return merges() == sent; })) << merges() << " of " << sent;
    run("RENAME TABLE cc_kuvuser_credits_away TO cc_kuvuser_credits");
    user_ops_flush(1);
    EXPECT_EQ(row(7, "bal"), "1.000000000/0.000000001");
    EXPECT_EQ(users_->column("charge_balance", "bal"), "1.0000");
    // Stored: the next rounds carry it back once, as a confirmation; the peer, answered,
    // only says it is there.
    int confirmations = 0, after = 0;
    for (int heard = 0; heard < 12 && after < 3; heard++) {
        ASSERT_TRUE(peer.hear(&records)) << peer.error();
        for (const auto &r : records) {
            EXPECT_EQ(r.flags, 1u);
            EXPECT_EQ(r.p, 1.0);
            EXPECT_EQ(r.n, 0.000000001);
        }
        if (confirmations > 0 && records.empty()) after++;
        confirmations += int(records.size());
        ASSERT_TRUE(peer.say(false));
    }
    EXPECT_EQ(confirmations, 1);
    EXPECT_EQ(after, 3);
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
        // A configured link that the node does not start says so, once, with the reason.
        {"", "NODEID=3\nUSE_KUVUSER_CREDIT=1\nZENTRAX_ME=127.0.0.1:9,secret=s\n",
         "ZENTRAX_ME is set, but the cluster link is not started: the kuvuser_credits table of "
         "the DBPROFILE database is missing or incomplete",
         0},
        {kCreditsTable, "NODEID=3\nZENTRAX_ME=127.0.0.1:9,secret=s\n",
         "ZENTRAX_ME is set, but the cluster link is not started: USE_KUVUSER_CREDIT is not set",
         0},
        {kCreditsTable, "USE_KUVUSER_CREDIT=1\nZENTRAX_ME=127.0.0.1:9,secret=s\n",
         "ZENTRAX_ME is set, but the cluster link is not started: NODEID is not set", 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.general);
        run("DROP TABLE IF EXISTS cc_kuvuser_credits");
        if (*c.table) run(c.table);
        log_.clear();
        init(c.general);
        EXPECT_EQ(use_kuvuser_credit, c.on);
        EXPECT_TRUE(log_.contains(c.logged));
        int said = 0;
        for (const auto &m : log_.messages())
            said += m.find("the cluster link is not started") != std::string::npos;
        EXPECT_EQ(said, strstr(c.logged, "not started") ? 1 : 0);
        EXPECT_EQ(zx == nullptr, c.on == 0 || strstr(c.logged, "cannot be started") != nullptr);
        user_info_shutdown();
    }
}

// Credit is given and taken in the node's own row; a row lowered by hand is set back, since
// every other node keeps the larger value, and the operator is told.
TEST_F(CreditsCluster, ARowLoweredByHandIsSetBackAndLogged) {
    run(kCreditsTable);
    users_->add("bal", ", charge_balance", ", 0");
    run("INSERT INTO cc_kuvuser_credits (nodeid, username, colname, p, n) VALUES (3, 'bal', "
        "'charge_balance', 5, 1)");
    init("NODEID=3\nUSE_KUVUSER_CREDIT=1\n");
    user_ops_flush(1);
    ASSERT_EQ(users_->column("charge_balance", "bal"), "4.0000");
    run("UPDATE cc_kuvuser_credits SET p = 3 WHERE nodeid = 3");
    for (int i = 0; i < 50 && row(3, "bal") != "5.000000000/1.000000000"; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        user_ops_flush(1);
    }
    EXPECT_EQ(row(3, "bal"), "5.000000000/1.000000000");
    EXPECT_TRUE(
        log_.contains("the kuvuser_credits row of node 3 for `bal' charge_balance was "
                      "lowered (p 5.0000 to 3.0000, n 1.0000 to 1.0000) and is set back"));
    // Taking credit the way that works: n raised, summed without a refresh.
    run("UPDATE cc_kuvuser_credits SET n = n + 1.5 WHERE nodeid = 3");
    for (int i = 0; i < 50 && users_->column("charge_balance", "bal") != "2.5000"; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        user_ops_flush(1);
    }
    EXPECT_EQ(users_->column("charge_balance", "bal"), "2.5000");
}

}  // namespace
