// A DB section naming a CA talks TLS and verifies the server: a second private MariaDB server
// listens on loopback with a certificate of the test CA; the right CA file or directory is
// accepted, a CA that did not sign the server's certificate is refused.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/x509.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "stores/db.h"
#include "stores/mysql.h"
#include "support/logcapture.h"
#include "support/mariadb.h"
#include "support/testdir.h"
#include "support/tlscerts.h"
#include "support/ports.h"

namespace {

using kuvtest::free_port;

class MysqlTls : public ::testing::Test {
   protected:
    static void SetUpTestSuite() {
        // Unix socket paths are short: the server's directory goes under /tmp.
        char tmpl[] = "/tmp/kuv-mdbtls-XXXXXX";
        if (!mkdtemp(tmpl)) return;
        server_dir_ = new std::string(tmpl);
        certs_dir_ = new kuvtest::TestDir();
        certs_ = new kuvtest::TlsCerts(certs_dir_->path());
        port_ = free_port();
        std::string cmd = "KUV_MDB_PORT=" + std::to_string(port_) + " KUV_MDB_CERT='" +
                          certs_->server_file() + "' '" KUV_TEST_MYSQL_SCRIPT "' start '" +
                          *server_dir_ + "' >'" + certs_dir_->file("server.out") + "' 2>&1";
        started_ = port_ > 0 && system(cmd.c_str()) == 0;
    }
    static void TearDownTestSuite() {
        if (server_dir_) {
            std::string cmd =
                "'" KUV_TEST_MYSQL_SCRIPT "' stop '" + *server_dir_ + "' >/dev/null 2>&1";
            if (system(cmd.c_str()) != 0) ADD_FAILURE() << "the TLS server did not stop";
        }
        delete certs_;
        delete certs_dir_;
        delete server_dir_;
        certs_ = nullptr;
        certs_dir_ = nullptr;
        server_dir_ = nullptr;
    }
    void SetUp() override {
        KUV_REQUIRE_MARIADB();
        ASSERT_TRUE(started_) << "the TLS server did not start (port " << port_
                              << "): " << certs_dir_->read("server.out");
        db_add_registrar(DB_TYPE_MYSQL, "MYSQL", db_mysql_register);
        db_createall_config("");
    }
    void TearDown() override {
        db_destroy();
        db_clear_registrars();
    }
    // The Ssl_cipher of a new connection of a profile verifying with the given CA, or
    // "<refused>" when it could not be opened.
    std::string cipher(const char *name, const char *ca, const char *capath) {
        dbprofile_config_t cfg{};
        cfg.type = "MYSQL";
        cfg.instances = 1;
        cfg.host = "127.0.0.1";
        cfg.port = port_;
        cfg.dbname = "kuvtest";
        cfg.username = "kuv";
        cfg.password = "kuv";
        cfg.ssl_ca = ca;
        cfg.ssl_capath = capath;
        if (db_createone_config(name, &cfg) != 0) return "<no profile>";
        DBH *dbh = dbh_fetch(db_findprofile(name));
        if (!dbh) return "<no handle>";
        std::string out = "<refused>";
        if (dbh->state != DB_STATE_ERROR) {
            vbuf_t *sql = vbuf_createbuf(
                "SELECT VARIABLE_VALUE FROM information_schema.SESSION_STATUS "
                "WHERE VARIABLE_NAME='Ssl_cipher'");
            dbresult_t *res = dbh_fetch_sql(dbh, sql, 3);
            vbuf_destroy(sql);
            out = "<failed>";
            if (res) {
                vbuf_t *f = dbrow_field(dbresult_fetchrow(res), 0);
                out = f ? std::string(vbuf_tostring(f), vbuf_length(f)) : "<null>";
                dbresult_free(res);
            }
        }
        dbh_release(dbh);
        return out;
    }

    static std::string *server_dir_;
    static kuvtest::TestDir *certs_dir_;
    static kuvtest::TlsCerts *certs_;
    static int port_;
    static bool started_;
};

std::string *MysqlTls::server_dir_ = nullptr;
kuvtest::TestDir *MysqlTls::certs_dir_ = nullptr;
kuvtest::TlsCerts *MysqlTls::certs_ = nullptr;
int MysqlTls::port_ = 0;
bool MysqlTls::started_ = false;

TEST_F(MysqlTls, TheRightCaIsAcceptedAndAnotherRefused) {
    kuvtest::LogCapture log;
    std::string good = cipher("good", certs_->ca_file().c_str(), nullptr);
    EXPECT_NE(good, "<refused>");
    EXPECT_NE(good, "");  // the session is encrypted
    EXPECT_EQ(cipher("other", certs_->other_ca_file().c_str(), nullptr), "<refused>");
    EXPECT_TRUE(log.contains("profile other could not be opened"));
}

TEST_F(MysqlTls, ACaDirectoryIsAcceptedToo) {
    // A CA directory holds the certificates under their subject hash.
    kuvtest::TestDir dir;
    FILE *f = fopen(certs_->ca_file().c_str(), "r");
    ASSERT_NE(f, nullptr);
    X509 *ca = PEM_read_X509(f, nullptr, nullptr, nullptr);
    fclose(f);
    ASSERT_NE(ca, nullptr);
    char name[32];
    snprintf(name, sizeof name, "%08lx.0", X509_subject_name_hash(ca));
    X509_free(ca);
    ASSERT_EQ(symlink(certs_->ca_file().c_str(), dir.file(name).c_str()), 0);
    EXPECT_NE(cipher("capath", nullptr, dir.path().c_str()), "<refused>");
}

}  // namespace
