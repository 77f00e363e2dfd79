// The private MariaDB server of the test run. Test files that include this header are run
// inside the CTest fixture that starts the server (tests/support/mariadb-server) and get its
// socket through the environment; they skip with a clear message when it is not there.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "stores/db.h"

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

}  // namespace kuvtest

// Put at the top of a test that needs the server.
#define KUV_REQUIRE_MARIADB()                                                             \
    do {                                                                                  \
        if (kuvtest::mariadb_socket().empty())                                            \
            GTEST_SKIP() << "no private MariaDB server (run through ctest/scripts/test)"; \
    } while (0)
