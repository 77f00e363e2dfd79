// A private MariaDB server for one benchmark run (tests/support/mariadb-server in a fresh
// directory), or the running one that KUV_TEST_MYSQL_DIR names.
#pragma once

#include <stdlib.h>

#include <string>

namespace kuvbench {

struct MariaDb {
    std::string dir;
    bool own = false;

    static std::string script() {
        return std::string(KUV_SOURCE_DIR) + "/tests/support/mariadb-server";
    }
    bool start() {
        if (const char *d = getenv("KUV_TEST_MYSQL_DIR")) {
            dir.clear();
            dir.append(d);
            return true;
        }
        char tmpl[] = "/tmp/kuvbench-XXXXXX";
        if (!mkdtemp(tmpl)) return false;
        // Appended rather than assigned: GCC 12 warns falsely on the assignment here.
        dir.clear();
        dir.append(tmpl);
        own = true;
        return system(("'" + script() + "' start " + dir + " >/dev/null 2>&1").c_str()) == 0;
    }
    void stop() {
        if (!own) return;
        (void)!system(("'" + script() + "' stop " + dir + " >/dev/null 2>&1").c_str());
        (void)!system(("rm -rf '" + dir + "'").c_str());
        own = false;
    }
};

}  // namespace kuvbench
