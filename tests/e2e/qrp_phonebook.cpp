// Phonebooks over QRP through the real daemon, kept in the private MariaDB server as the
// daemon's global profile (tables with a prefix of this test): who may create, read and change
// which book, what a request must carry, and that nothing but a number reaches a statement as
// a book or entry id.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "e2e/kuvd_stand.h"
#include "messages/option.h"
#include "services/kuvd.h"
#include "services/qrp.h"
#include "stores/db.h"
#include "stores/mysql.h"
#include "support/dbquery.h"
#include "support/mariadb.h"
#include "support/ports.h"
#include "support/qrpclient.h"

#ifndef KUVD_BIN
#error "KUVD_BIN names the kuvd program under test"
#endif

namespace {

using kuvtest::QrpClient;
using kuvtest::QrpFrame;
using Options = std::vector<std::pair<int, std::string>>;

// The values run from 20 to 25, and a reply carries its request's code plus 100, so PBCREATE is
// answered as 120 and PBLIST as 125.
enum { PBCREATE = 20, PBDELETE, PBADD, PBUPDATE, PBREMOVE, PBLIST };
// K_PBID names a book in PBDELETE, PBADD and PBLIST but an entry in PBUPDATE and PBREMOVE. In
// replies it is an entry id when one book is listed and a book id when the books are.
enum { K_DESTADDR = 8, K_COMPANY = 99, K_NAME = 100, K_PBNAME = 101, K_PBTYPE = 102, K_PBID = 104 };

// One user per line. Only admin has the ADMIN flag, which is what lets him make shared books and
// reach other users' books in these tests.
const char *kUsers = "alice secret ROUTE=out\nbob bobpw ROUTE=out\nadmin adminpw ADMIN ROUTE=out\n";

// Collects the values of a repeated option. A listing repeats the same keys for each row, so the
// tests compare whole columns, order included.
std::vector<std::string> all(const QrpFrame &f, int key) {
    std::vector<std::string> out;
    auto range = f.options.equal_range(key);
    for (auto it = range.first; it != range.second; ++it) out.push_back(it->second);
    return out;
}

// Gives each test fresh tables and a daemon of its own. The test process keeps a second connection
// to the same tables through db, to check what a request really left there.
class QrpPhonebook : public ::testing::Test {
   protected:
    std::unique_ptr<kuvtest::KuvdStand> stand;
    int qrp_port = -1;
    // Stays null until SetUp has opened the profile; TearDown takes null to mean that there are no
    // tables to drop.
    dbprofile_t *db = nullptr;
    std::string socket;

    void SetUp() override {
        KUV_REQUIRE_MARIADB();
        socket = kuvtest::mariadb_socket();
        db = kuvtest::mariadb_open_profile("t", socket, "e2epb_");
        ASSERT_TRUE(db);
        for (const char *t : {"kuvsystem", "pb", "pbentry"}) {
            // Clears what an interrupted run may have left; IF EXISTS lets the first run pass as
            // well.
            run(std::string("DROP TABLE IF EXISTS e2epb_") + t);
            std::string stmt = kuvtest::schema_statement(t, "e2epb_");
            ASSERT_NE(stmt, "") << t;
            ASSERT_NE(run(stmt), "<failed>") << t;
        }
        // Goes in before the daemon starts, so the row is already there when the daemon first
        // opens the database.
        run("INSERT INTO e2epb_kuvsystem (keyname, value) VALUES ('kuvschema', '47')");
        start("DBPROFILE=kuvtest\n");
    }
    void TearDown() override {
        // The daemon goes first, so that nothing uses the tables while they are dropped.
        stand.reset();
        if (!db) return;
        for (const char *t : {"kuvsystem", "pb", "pbentry"})
            run(std::string("DROP TABLE IF EXISTS e2epb_") + t);
        db_destroy();
        db_clear_registrars();
    }
    // Gives the first value of the result as text, which is why counts are compared with strings
    // such as "2". A statement that fails gives "<failed>".
    std::string run(const std::string &sql) { return kuvtest::db_first_value(db, sql); }

    // Replaces any running daemon with one on new ports; the tables and their rows stay. The text
    // in general lands before the DB section, and qrp_extra inside the QRP connector's section.
    // Clients must be made after this call, since qrp_port changes.
    void start(const std::string &general, const std::string &qrp_extra = "") {
        stand.reset();
        qrp_port = kuvtest::free_port();
        // Puts the low 16 bits of the process id in the middle of the key, so test processes
        // running side by side get different ones: pid 0x1234 gives 0x6d123400.
        int key = 0x6d000000 | ((getpid() & 0xffff) << 8);
        stand = std::make_unique<kuvtest::KuvdStand>(
            key, kuvtest::free_port(), kUsers,
            "TABLE_PREFIX=e2epb_\n" + general +
                "DB kuvtest <\nTYPE=MYSQL\nHOST=localhost\nSOCKET=" + socket +
                "\nDBNAME=kuvtest\nUSERNAME=root\n>\nCONNECTOR qrp <\nTYPE=INCOMING\n" +
                "PROTOCOL=QRP\nADDRESS=127.0.0.1:" + std::to_string(qrp_port) +
                "\nINSTANCES=6\nUSERS=users.txt\nALLOWROUTE=0\n" + qrp_extra + ">\n");
        ASSERT_TRUE(stand->start()) << stand->dir().read("kuvd.out");
        // Polls every 50 ms for at most 5 seconds and leaves as soon as the connector's port is
        // open, because a started daemon may not be listening yet.
        for (int i = 0; i < 100 && !kuvtest::port_open(qrp_port); i++) usleep(50000);
    }
    // A failed ASSERT ends only this helper, not the test that called it; the test is still marked
    // as failed.
    static void logon(QrpClient &c, const char *user, const char *password) {
        ASSERT_EQ(c.call(1, {{22, user}, {23, password}}).code(), 0) << user;
    }
    // The id of the book of that name, read from the table.
    std::string book_id(const std::string &name) {
        return run("SELECT pbid FROM e2epb_pb WHERE pbname='" + name + "'");
    }
    // Finds an entry by its number, so a test that uses this must give each entry a different
    // destaddr.
    std::string entry_id(const std::string &destaddr) {
        return run("SELECT id FROM e2epb_pbentry WHERE destaddr='" + destaddr + "'");
    }
};

TEST_F(QrpPhonebook, OwnersSharedBooksAndOthers) {
    QrpClient alice(qrp_port), bob(qrp_port), admin(qrp_port);
    logon(alice, "alice", "secret");
    logon(bob, "bob", "bobpw");
    logon(admin, "admin", "adminpw");

    // A shared book is made only with the phonebook permission.
    QrpFrame r = alice.call(PBCREATE, {{K_PBTYPE, "1"}, {K_PBNAME, "staff"}});
    EXPECT_EQ(r.op, 120);
    EXPECT_EQ(r.code(), 10);
    // The refusal must also leave no row behind, not merely answer 10.
    EXPECT_EQ(run("SELECT COUNT(*) FROM e2epb_pb"), "0");
    EXPECT_EQ(admin.call(PBCREATE, {{K_PBTYPE, "1"}, {K_PBNAME, "staff"}}).code(), 0);
    // The request names no owner, so the username in the row has to come from the logon.
    EXPECT_EQ(run("SELECT CONCAT(pbtype, '/', username) FROM e2epb_pb"), "1/admin");
    EXPECT_EQ(alice.call(PBCREATE, {{K_PBTYPE, "0"}, {K_PBNAME, "mine"}}).code(), 0);
    EXPECT_EQ(bob.call(PBCREATE, {{K_PBTYPE, "0"}, {K_PBNAME, "bobs"}}).code(), 0);
    // The ids are read once here because the later steps still need them after a book is gone:
    // mine is used to check its own deletion.
    const std::string staff = book_id("staff"), mine = book_id("mine"), bobs = book_id("bobs");

    // Entries of her own book; texts reach the table as they were sent.
    EXPECT_EQ(alice
                  .call(PBADD, {{K_PBID, mine},
                                {K_COMPANY, "O'Brien & Co"},
                                {K_NAME, "Pat \"P\" O'Brien"},
                                {K_DESTADDR, "4670111"}})
                  .code(),
              0);
    // An empty company is accepted: the option has to be present, not filled. Leaving an option
    // out is what gives code 2 further down.
    EXPECT_EQ(alice
                  .call(PBADD,
                        {{K_PBID, mine}, {K_COMPANY, ""}, {K_NAME, "Kim"}, {K_DESTADDR, "4670222"}})
                  .code(),
              0);
    r = alice.call(PBLIST, {{K_PBID, mine}});
    EXPECT_EQ(r.op, 125);
    // A listing that succeeds carries the return code twice, once before the rows and once after
    // them, hence two zeros.
    EXPECT_EQ(all(r, 40), (std::vector<std::string>{"0", "0"}));
    EXPECT_EQ(all(r, K_DESTADDR), (std::vector<std::string>{"4670111", "4670222"}));
    EXPECT_EQ(all(r, K_NAME), (std::vector<std::string>{"Pat \"P\" O'Brien", "Kim"}));
    EXPECT_EQ(all(r, K_COMPANY), (std::vector<std::string>{"O'Brien & Co", ""}));
    const std::string kim = entry_id("4670222");
    EXPECT_EQ(all(r, K_PBID), (std::vector<std::string>{entry_id("4670111"), kim}));

    // Without PBID: a user lists his own books and the shared ones, the permission all.
    r = alice.call(PBLIST);
    // Books come in the order they were made, staff before mine, and bobs is left out because it
    // is another user's private book.
    EXPECT_EQ(all(r, K_PBNAME), (std::vector<std::string>{"staff", "mine"}));
    EXPECT_EQ(all(r, K_PBTYPE), (std::vector<std::string>{"1", "0"}));
    EXPECT_EQ(all(r, K_PBID), (std::vector<std::string>{staff, mine}));
    EXPECT_EQ(all(admin.call(PBLIST), K_PBNAME),
              (std::vector<std::string>{"staff", "mine", "bobs"}));

    // Bob neither reads nor changes alice's private book or its entries, nor the shared one.
    struct Case {
        int op;
        Options options;
    } refused[] = {
        {PBDELETE, {{K_PBID, mine}}},
        {PBADD, {{K_PBID, mine}, {K_COMPANY, "x"}, {K_NAME, "x"}, {K_DESTADDR, "1"}}},
        {PBUPDATE, {{K_PBID, kim}, {K_COMPANY, "x"}, {K_NAME, "x"}, {K_DESTADDR, "1"}}},
        {PBREMOVE, {{K_PBID, kim}}},
        {PBLIST, {{K_PBID, mine}}},
        {PBADD, {{K_PBID, staff}, {K_COMPANY, "x"}, {K_NAME, "x"}, {K_DESTADDR, "1"}}},
        {PBDELETE, {{K_PBID, staff}}},
        {PBDELETE, {{K_PBID, "999999"}}},  // no such book: nothing of his
    };
    // A refusal holds a single 10 with no closing code, unlike a listing that went through. The
    // check for a destaddr makes sure that no entry slips out along with the refusal.
    for (const Case &k : refused) {
        r = bob.call(k.op, k.options);
        EXPECT_EQ(r.op, k.op + 100) << k.op;
        EXPECT_EQ(all(r, 40), std::vector<std::string>{"10"}) << k.op;
        EXPECT_FALSE(r.has(K_DESTADDR)) << k.op;
    }
    EXPECT_EQ(run("SELECT COUNT(*) FROM e2epb_pbentry"), "2");
    EXPECT_EQ(run("SELECT COUNT(*) FROM e2epb_pb"), "3");
    // The counts would not show a refused PBUPDATE that took effect anyway, so the name itself is
    // read back.
    EXPECT_EQ(run("SELECT name FROM e2epb_pbentry WHERE id=" + kim), "Kim");
    // ... but he reads the shared book, and the permission reaches alice's.
    r = bob.call(PBLIST, {{K_PBID, staff}});
    EXPECT_EQ(all(r, 40), (std::vector<std::string>{"0", "0"}));
    EXPECT_EQ(all(admin.call(PBLIST, {{K_PBID, mine}}), K_DESTADDR).size(), 2u);

    // Alice changes her own entries; a change must carry every field.
    EXPECT_EQ(alice.call(PBUPDATE, {{K_PBID, kim}, {K_COMPANY, "c"}, {K_NAME, "Kim B"}}).code(), 2);
    EXPECT_EQ(
        alice
            .call(PBUPDATE,
                  {{K_PBID, kim}, {K_COMPANY, "c"}, {K_NAME, "Kim B"}, {K_DESTADDR, "4670333"}})
            .code(),
        0);
    EXPECT_EQ(
        run("SELECT CONCAT(company, '/', name, '/', destaddr) FROM e2epb_pbentry WHERE id=" + kim),
        "c/Kim B/4670333");
    EXPECT_EQ(alice.call(PBREMOVE, {{K_PBID, kim}}).code(), 0);
    EXPECT_EQ(run("SELECT COUNT(*) FROM e2epb_pbentry"), "1");
    // Deleting a book leaves its entries.
    EXPECT_EQ(alice.call(PBDELETE, {{K_PBID, mine}}).code(), 0);
    EXPECT_EQ(run("SELECT COUNT(*) FROM e2epb_pb WHERE pbid=" + mine), "0");
    // The entry left is 4670111, whose book has just been deleted.
    EXPECT_EQ(run("SELECT COUNT(*) FROM e2epb_pbentry"), "1");
    // Bob's own book: empty, listed with RETCODE 0 twice and no entry.
    r = bob.call(PBLIST, {{K_PBID, bobs}});
    EXPECT_EQ(all(r, 40), (std::vector<std::string>{"0", "0"}));
    // The two options are the return codes, so nothing else came for the empty book.
    EXPECT_EQ(r.options.size(), 2u);
    EXPECT_EQ(admin.call(PBDELETE, {{K_PBID, bobs}}).code(), 0);
}

// The requests come from admin, whose permission rules out a 10 for lack of rights, so each 2 is
// about the request itself.
TEST_F(QrpPhonebook, RequestsMissingOptionsOrWithoutANumberAreRefused) {
    QrpClient admin(qrp_port), anon(qrp_port);
    logon(admin, "admin", "adminpw");
    ASSERT_EQ(admin.call(PBCREATE, {{K_PBTYPE, "0"}, {K_PBNAME, "b"}}).code(), 0);
    const std::string id = book_id("b");
    // The ids cover text after a number, a minus sign, a list such as id plus ",0", and an empty
    // value. An empty PBID in PBLIST is refused, not taken as a request without PBID, which would
    // list the books.
    struct Case {
        int op;
        Options options;
        int code;
    } cases[] = {
        {PBCREATE, {{K_PBNAME, "x"}}, 2},
        {PBCREATE, {{K_PBTYPE, "0"}}, 2},
        {PBCREATE, {{K_PBTYPE, "0 OR 1=1"}, {K_PBNAME, "x"}}, 2},
        {PBDELETE, {}, 2},
        {PBDELETE, {{K_PBID, "1 OR 1=1"}}, 2},
        {PBREMOVE, {{K_PBID, "-1"}}, 2},
        {PBADD, {{K_PBID, id}, {K_COMPANY, "c"}, {K_NAME, "n"}}, 2},
        {PBADD, {{K_PBID, id + ",0"}, {K_COMPANY, "c"}, {K_NAME, "n"}, {K_DESTADDR, "1"}}, 2},
        {PBUPDATE, {{K_COMPANY, "c"}, {K_NAME, "n"}, {K_DESTADDR, "1"}}, 2},
        {PBLIST, {{K_PBID, "1 OR 1=1"}}, 2},
        {PBLIST, {{K_PBID, ""}}, 2},
    };
    for (const Case &k : cases) {
        QrpFrame r = admin.call(k.op, k.options);
        EXPECT_EQ(r.op, k.op + 100) << k.op;
        EXPECT_EQ(all(r, 40), std::vector<std::string>{std::to_string(k.code)}) << k.op;
    }
    // The one book must survive: a condition such as "1 OR 1=1" reaching the DELETE would have
    // removed it.
    EXPECT_EQ(run("SELECT COUNT(*) FROM e2epb_pb"), "1");
    EXPECT_EQ(run("SELECT COUNT(*) FROM e2epb_pbentry"), "0");
    // Before a logon nothing is served.
    for (int op = PBCREATE; op <= PBLIST; op++)
        EXPECT_EQ(anon.call(op, {{K_PBID, id}, {K_PBTYPE, "0"}, {K_PBNAME, "x"}}).code(), 10) << op;
}

// Texts go out as ISO-8859-1 whatever the table stores them in: letters beyond ASCII come
// back byte for byte, next to plain ASCII ones and in a long book.
TEST_F(QrpPhonebook, ListedTextsComeBackAsTheyWereSent) {
    QrpClient alice(qrp_port);
    logon(alice, "alice", "secret");
    ASSERT_EQ(alice
                  .call(PBCREATE, {{K_PBTYPE, "0"},
                                   {K_PBNAME,
                                    "Gr\xFC\xDF"
                                    "e"}})
                  .code(),
              0);
    // The table is searched with the UTF-8 form of the name sent: FC became C3 BC and DF became C3
    // 9F. The literal is split before the "e" because that letter is a hex digit and would be read
    // as part of the escape.
    const std::string id = book_id(
        "Gr\xC3\xBC\xC3\x9F"
        "e");
    ASSERT_FALSE(id.empty());
    std::vector<std::string> names;
    // Names vary with i % 3 and companies with i % 2, so ASCII and other letters meet in every
    // combination: entry 0 has only its name beyond ASCII, entry 1 only its company, entry 3 both.
    for (int i = 0; i < 300; i++) {
        names.push_back(i % 3 == 0 ? "M\xFCller " + std::to_string(i)
                                   : "Plain " + std::to_string(i));
        ASSERT_EQ(alice
                      .call(PBADD, {{K_PBID, id},
                                    {K_COMPANY, i % 2 ? "\xC5sa AB" : "Co"},
                                    {K_NAME, names.back()},
                                    {K_DESTADDR, "4670" + std::to_string(i)}})
                      .code(),
                  0);
    }
    QrpFrame r = alice.call(PBLIST, {{K_PBID, id}});
    EXPECT_EQ(all(r, K_NAME), names);
    std::vector<std::string> companies = all(r, K_COMPANY);
    ASSERT_EQ(companies.size(), 300u);
    EXPECT_EQ(companies[0], "Co");
    EXPECT_EQ(companies[1], "\xC5sa AB");
    EXPECT_EQ(all(alice.call(PBLIST), K_PBNAME), std::vector<std::string>{"Gr\xFC\xDF"
                                                                          "e"});
}

TEST_F(QrpPhonebook, WithoutAGlobalProfileEveryOperationAnswers14) {
    // The DB section stays in the configuration and only the DBPROFILE line goes, so the profile
    // is defined but not chosen as the global one. Logon still works, as the users come from a
    // file.
    start("");
    QrpClient alice(qrp_port);
    logon(alice, "alice", "secret");
    EXPECT_EQ(alice.call(PBCREATE, {{K_PBTYPE, "0"}, {K_PBNAME, "x"}}).code(), 14);
    EXPECT_EQ(alice.call(PBREMOVE, {{K_PBID, "1"}}).code(), 14);
    QrpFrame r = alice.call(PBLIST);
    EXPECT_EQ(r.op, 125);
    // Without a profile the listing answers a single 14 and no closing code, unlike one whose
    // statement fails.
    EXPECT_EQ(all(r, 40), std::vector<std::string>{"14"});
    EXPECT_EQ(run("SELECT COUNT(*) FROM e2epb_pb"), "0");
}

// A listing far longer than the reply's first buffer goes out whole and in the table's order,
// the same on the wire as pb_genlist_to gives in process, and the PDU log still shows it; a
// statement that fails answers 14 with none of its rows.
TEST_F(QrpPhonebook, ALongListingGoesOutWholeAndAFailedOneAnswers14) {
    start("DBPROFILE=kuvtest\n", "LOGPDU=1\n");
    QrpClient alice(qrp_port), admin(qrp_port);
    logon(alice, "alice", "secret");
    logon(admin, "admin", "adminpw");
    ASSERT_EQ(alice.call(PBCREATE, {{K_PBTYPE, "0"}, {K_PBNAME, "long"}}).code(), 0);
    const std::string id = book_id("long");
    constexpr int kEntries = 5000;
    // Writes the rows directly, 1000 to a statement, so five statements replace 5000 PBADD
    // requests. Entry 0 gets number 4671100000 and the last one 4671104999.
    for (int i = 0; i < kEntries; i += 1000) {
        std::string sql = "INSERT INTO e2epb_pbentry (pbid, company, name, destaddr) VALUES ";
        for (int j = i; j < i + 1000; j++)
            sql += std::string(j > i ? "," : "") + "(" + id + ",'Company " + std::to_string(j % 7) +
                   "','Person number " + std::to_string(j) + "','4671" +
                   std::to_string(100000 + j) + "')";
        ASSERT_NE(run(sql), "<failed>");
    }
    // The listing is long: a loaded machine under the sanitizers needs more than the usual 10 s.
    const kuvtest::QrpLines &r = alice.call_lines(PBLIST, {{K_PBID, id}}, 60000);
    ASSERT_EQ(r.op, 125);
    // Four options for each entry plus the two return codes: 2 + 4 * 5000 = 20002.
    ASSERT_EQ(r.options.size(), size_t(2 + 4 * kEntries));
    EXPECT_EQ(r.options.front(), (std::pair<int, std::string_view>(40, "0")));
    EXPECT_EQ(r.options.back(), (std::pair<int, std::string_view>(40, "0")));
    // Entry j fills places 1 + 4j to 4 + 4j, after the leading return code; its name is the third
    // of them and its number the fourth. Entry 1 fills 5 to 8, with the name at 7.
    for (int j = 0; j < kEntries; j++) {
        ASSERT_EQ(r.options[size_t(1 + 4 * j + 2)].second, "Person number " + std::to_string(j));
        ASSERT_EQ(r.options[size_t(1 + 4 * j + 3)].second, "4671" + std::to_string(100000 + j));
    }

    // The call below runs in the test process, where the daemon's own settings do not apply, so
    // the global profile is lent to it here. It is cleared right after, before TearDown destroys
    // the profiles.
    globalprofile = db;
    qrp_oh_t request, reply;
    qrp_oh_init(&request, 2);
    qrp_oh_init(&reply, 16);
    qrp_option_add(&request, K_PBID, id.c_str());
    EXPECT_EQ(pb_genlist_to(&request, "alice", 0, &reply), 0);
    globalprofile = nullptr;
    // The reply built in process has no closing return code, so it is one option shorter than the
    // one on the wire: 20001 against 20002.
    ASSERT_EQ(size_t(qrp_oh_noptions(&reply)) + 1, r.options.size());
    for (int i = 0; i < qrp_oh_noptions(&reply); i++) {
        auto *o = static_cast<qrp_option_t *>(pbuf_getat(&reply.options, i));
        ASSERT_EQ(o->key, r.options[size_t(i)].first) << i;
        // The length comes from the buffer, not from a terminator, and a null pointer is compared
        // as empty text.
        ASSERT_EQ(std::string_view(o->vbuf.ptr ? o->vbuf.ptr : "", o->vbuf.len),
                  r.options[size_t(i)].second)
            << i;
    }
    qrp_oh_destroy(&request);
    qrp_oh_destroy(&reply);

    // The administrator skips the owner look-up, so only the listing's statement meets the
    // missing table.
    run("RENAME TABLE e2epb_pbentry TO e2epb_pbentry_away");
    const kuvtest::QrpLines &failed = admin.call_lines(PBLIST, {{K_PBID, id}});
    // The name is restored before anything is checked, because TearDown drops the table only under
    // its usual name.
    run("RENAME TABLE e2epb_pbentry_away TO e2epb_pbentry");
    EXPECT_EQ(failed.op, 125);
    // The 14 takes the place of the leading 0, while the closing code is still 0, so a client must
    // look at the first one to see the failure.
    EXPECT_EQ(failed.options,
              (std::vector<std::pair<int, std::string_view>>{{40, "14"}, {40, "0"}}));
    // The daemon is stopped before its log is read, so no more is being written. The number looked
    // for is that of the last entry, which shows that the log reaches the end of the listing.
    stand->stop();
    EXPECT_NE(stand->dir().read("log/pdu.qrp").find("4671104999"), std::string::npos);
}

}  // namespace
