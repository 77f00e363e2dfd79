// The private MariaDB server of the test run. Test files that include this header are run
// inside the CTest fixture that starts the server (tests/support/mariadb-server) and get its
// socket through the environment; they skip with a clear message when it is not there.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "stores/db.h"
#include "stores/mysql.h"

namespace kuvtest {

// Socket path of the private server, or "" when the fixture did not provide one.
inline std::string mariadb_socket() {
    const char *d = getenv("KUV_TEST_MYSQL_DIR");
    return d ? std::string(d) + "/mysqld.sock" : "";
}

// Stops and starts the private server again (same data), for reconnection tests.
inline bool mariadb_restart() {
#ifdef KUV_TEST_MYSQL_SCRIPT
    const char *dir = getenv("KUV_TEST_MYSQL_DIR");
    if (!dir) return false;
    std::string cmd =
        std::string("'" KUV_TEST_MYSQL_SCRIPT "' restart '") + dir + "' >/dev/null 2>&1";
    return system(cmd.c_str()) == 0;
#else
    return false;
#endif
}

// The private server stopped (halt) or started again on the same data, for outage tests; true
// when the script did it.
inline bool mariadb_script(const char *what) {
#ifdef KUV_TEST_MYSQL_SCRIPT
    const char *dir = getenv("KUV_TEST_MYSQL_DIR");
    if (!dir) return false;
    std::string cmd =
        std::string("'" KUV_TEST_MYSQL_SCRIPT "' ") + what + " '" + dir + "' >/dev/null 2>&1";
    return system(cmd.c_str()) == 0;
#else
    (void)what;
    return false;
#endif
}
inline bool mariadb_halt() {
    return mariadb_script("halt");
}
inline bool mariadb_start() {
    return mariadb_script("start");
}

// A MySQL profile on the private server (database "kuvtest" as root) through socket, which
// must outlive the returned set-up.
inline dbprofile_config_t mariadb_profile(const char *socket, long instances) {
    dbprofile_config_t cfg{};
    cfg.type = "MYSQL";
    cfg.instances = instances;
    cfg.host = "localhost";
    cfg.dbname = "kuvtest";
    cfg.username = "root";
    cfg.socket = socket;
    return cfg;
}

// The profile `name' on the private server through socket (which must outlive it), with the
// profiles' tables under prefix; null when it could not be made.
inline dbprofile_t *mariadb_open_profile(const char *name, const std::string &socket,
                                         const char *prefix) {
    db_add_registrar(DB_TYPE_MYSQL, "MYSQL", db_mysql_register);
    db_createall_config(prefix);
    dbprofile_config_t cfg = mariadb_profile(socket.c_str(), 1);
    if (db_createone_config(name, &cfg) != 0) return nullptr;
    return db_findprofile(name);
}

#ifdef KUV_SOURCE_DIR
// The project's statement (src/stores/schema.sql) that creates table, for the table named
// prefix + table; "" when the schema has none.
inline std::string schema_statement(const std::string &table, const std::string &prefix) {
    std::ifstream in(std::string(KUV_SOURCE_DIR) + "/src/stores/schema.sql");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::string lead = "CREATE TABLE IF NOT EXISTS ";
    size_t at = text.find(lead + table + " (");
    if (at == std::string::npos) return "";
    std::string stmt = text.substr(at, text.find(';', at) - at);
    stmt.insert(lead.size(), prefix);
    return stmt;
}
#endif

}  // namespace kuvtest

// Put at the top of a test that needs the server.
#define KUV_REQUIRE_MARIADB()                                                             \
    do {                                                                                  \
        if (kuvtest::mariadb_socket().empty())                                            \
            GTEST_SKIP() << "no private MariaDB server (run through ctest/scripts/test)"; \
    } while (0)
