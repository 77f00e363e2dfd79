// An administration request whose session a reload went ahead without: the HTTP session's
// login waits on the user store (its table locked by another client of the private MariaDB
// server) past the 45 s the pause waits for it, and is let go while the reload changes the
// connectors (more connectors, the reading of a new plugin section held meanwhile). The
// listing of the connectors it then reads waits for the reload's end: it reads the list only
// once it is whole again, and lists the connectors the reload added. Before, it read the list
// while the reload was appending to it.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "e2e/kuvd_stand.h"
#include "support/dbquery.h"
#include "support/mariadb.h"
#include "support/ports.h"

#ifndef KUV_TESTPLUGIN
#error "KUV_TESTPLUGIN names the test plugin library"
#endif

namespace {

const char kPrefix[] = "e2ra_";

// A table locked for writing by a client of its own (the mariadb program), so that every
// other session's reading of it waits, until release(). Its output goes to the file out.
class TableLock {
   public:
    TableLock(const std::string &socket, const std::string &table, const std::string &out) {
        std::string cmd =
            "mariadb -n --socket='" + socket + "' -u root kuvtest >'" + out + "' 2>&1";
        p_ = popen(cmd.c_str(), "w");
        if (!p_) return;
        fprintf(p_, "LOCK TABLES %s WRITE;\nSELECT 'locked' AS state;\n", table.c_str());
        fflush(p_);
    }
    ~TableLock() { release(); }
    bool started() const { return p_ != nullptr; }
    void release() {
        if (!p_) return;
        fputs("UNLOCK TABLES;\n", p_);
        pclose(p_);
        p_ = nullptr;
    }

   private:
    FILE *p_ = nullptr;
};

// One HTTP request on a connection of its own, its answer read as it comes.
class HttpPeer {
   public:
    explicit HttpPeer(int port) {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(uint16_t(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd_ >= 0 && connect(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
            close(fd_);
            fd_ = -1;
        }
    }
    ~HttpPeer() {
        if (fd_ >= 0) close(fd_);
    }
    bool send(const std::string &text) {
        return fd_ >= 0 &&
               ::send(fd_, text.data(), text.size(), MSG_NOSIGNAL) == ssize_t(text.size());
    }
    // Whether any byte of the answer came within ms.
    bool some(int ms) {
        pollfd p{fd_, POLLIN, 0};
        return fd_ >= 0 && poll(&p, 1, ms) > 0;
    }
    // The answer, read until its body is whole (Content-Length) or the connection ends, for at
    // most ms.
    std::string answer(int ms) {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (fd_ >= 0 && !whole() && std::chrono::steady_clock::now() < end) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0) continue;
            char b[4096];
            ssize_t n = read(fd_, b, sizeof b);
            if (n <= 0) break;
            in_.append(b, size_t(n));
        }
        return in_;
    }

   private:
    bool whole() const {
        size_t head = in_.find("\r\n\r\n");
        if (head == std::string::npos) return false;
        size_t at = in_.find("Content-Length: ");
        if (at == std::string::npos || at > head) return false;
        return in_.size() >= head + 4 + std::stoul(in_.substr(at + 16));
    }
    int fd_ = -1;
    std::string in_;
};

class RefreshAdmin : public ::testing::Test {
   protected:
    void SetUp() override {
        KUV_REQUIRE_MARIADB();
        if (system("command -v mariadb >/dev/null 2>&1") != 0)
            GTEST_SKIP() << "no mariadb client program to lock the user store with";
        socket_ = kuvtest::mariadb_socket();
        db_ = kuvtest::mariadb_open_profile("t", socket_, kPrefix);
        ASSERT_TRUE(db_);
        drop();
        for (const char *t : {"kuvuser", "kuvuseraccess"}) {
            std::string stmt = kuvtest::schema_statement(t, kPrefix);
            ASSERT_NE(stmt, "") << t;
            ASSERT_NE(run(stmt), "<failed>") << stmt;
        }
        run(std::string("INSERT INTO ") + kPrefix +
            "kuvuser (username, password, route) VALUES ('alice', 'secret', 'out')");
        run(std::string("INSERT INTO ") + kPrefix +
            "kuvuseraccess (userid, connector, ipaddress, ipwidth) SELECT userid, '*', "
            "INET_ATON('127.0.0.1'), 32 FROM " +
            kPrefix + "kuvuser");
    }
    void TearDown() override {
        if (!db_) return;
        drop();
        db_destroy();
        db_clear_registrars();
    }
    void drop() { kuvtest::drop_user_tables(db_, kPrefix); }
    std::string run(const std::string &sql) { return kuvtest::db_first_value(db_, sql); }
    // Sessions of the server waiting for a lock on the user table.
    int waiting_for_users() {
        std::string n = run(std::string("SELECT COUNT(*) FROM information_schema.PROCESSLIST "
                                        "WHERE STATE LIKE 'Waiting%' AND INFO LIKE '%") +
                            kPrefix + "kuvuser%'");
        return n.empty() || n == "<failed>" ? 0 : std::stoi(n);
    }

    std::string socket_;
    dbprofile_t *db_ = nullptr;
};

TEST_F(RefreshAdmin, AListingWhoseLoginOutlastedTheReloadsPauseReadsTheConnectorsAfterIt) {
    int nowhere = kuvtest::free_port();
    int web = kuvtest::free_port();
    std::string general = std::string("TABLE_PREFIX=") + kPrefix +
                          "\nDB users <\nTYPE=MYSQL\nHOST=localhost\nSOCKET=" + socket_ +
                          "\nDBNAME=kuvtest\nUSERNAME=root\n>\n"
                          "CONNECTOR web <\nTYPE=INCOMING\nPROTOCOL=HTTP\nADDRESS=127.0.0.1:" +
                          std::to_string(web) + "\nINSTANCES=2\nUSERDB_FORCE=users\n>\n";
    kuvtest::KuvdStand kuvd(0x6f000000 | ((getpid() & 0xffff) << 8) | 0x61, nowhere,
                            "alice secret ROUTE=out\n", general);
    const std::string calls = kuvd.dir().file("calls");
    const std::string base = kuvd.dir().read("server.cfg");
    ASSERT_TRUE(kuvd.start()) << kuvd.dir().read("kuvd.out");
    for (int i = 0; i < 200 && !kuvtest::port_open(web); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    auto seen = [&](const std::string &file, const std::string &what, int secs) {
        for (int i = 0; i < secs * 20; i++) {
            if (kuvd.dir().read(file).find(what) != std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    };

    TableLock lock(socket_, std::string(kPrefix) + "kuvuser", kuvd.dir().file("lock.out"));
    ASSERT_TRUE(lock.started());
    ASSERT_TRUE(seen("lock.out", "locked", 20)) << kuvd.dir().read("lock.out");
    HttpPeer admin(web);
    ASSERT_TRUE(
        admin.send("GET /admin/connectors HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                   "Authorization: Basic YWxpY2U6c2VjcmV0\r\n\r\n"));
    bool waiting = false;
    for (int i = 0; i < 200 && !(waiting = waiting_for_users() > 0); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(waiting) << "the login did not reach the user store";

    kuvd.dir().write("server.cfg",
                     base + kuvtest::held_refresh_sections(KUV_TESTPLUGIN, calls, nowhere));
    auto reload = std::async(std::launch::async, [&] { return kuvd.run({"--reload"}); });
    // After the pause's 45 s the reload goes on without the session, to the new section.
    ASSERT_TRUE(seen("calls", "late holding", 120))
        << kuvd.dir().read("calls") << kuvd.dir().read("log/general");
    lock.release();
    EXPECT_FALSE(admin.some(3000)) << "listed while the reload changed the connectors:\n"
                                   << admin.answer(1000);

    kuvd.dir().write("go2", "");
    std::string answer = admin.answer(30000);
    EXPECT_NE(answer.find("HTTP/1.1 200"), std::string::npos) << answer;
    EXPECT_NE(answer.find("\"name\": \"web\""), std::string::npos) << answer;
    EXPECT_NE(answer.find("\"name\": \"spare15\""), std::string::npos) << answer;
    reload.wait();
    EXPECT_TRUE(seen("log/general", "server_refresh: done, return 0", 30))
        << kuvd.dir().read("log/general");
    EXPECT_EQ(kuvd.stop(), 0);
}

}  // namespace
