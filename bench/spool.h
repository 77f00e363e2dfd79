// A private spool directory for one benchmark (or one measured batch): made fresh under /tmp,
// set as the process's spool directory so the stores open their files there, and removed
// with the previous spool directory put back afterwards. Also the raw LevelDB file that
// store benchmarks measure their baseline against.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>

#include "foundation/util.h"
#include "stores/ldb.h"

namespace kuvbench {

struct Spool {
    std::string path;
    char *old;
    Spool() {
        char tmpl[] = "/tmp/kuv-bench-XXXXXX";
        const char *made = mkdtemp(tmpl);
        if (!made) abort();
        path = made;
        old = spooldir;
        spooldir = path.data();
    }
    ~Spool() {
        spooldir = old;
        std::filesystem::remove_all(path);
    }
    Spool(const Spool &) = delete;
    Spool &operator=(const Spool &) = delete;
};

// A LevelDB database "raw" in a spool directory of its own, opened without the store's
// layer above it; db is NULL when it cannot open.
struct RawLevelDb {
    Spool spool;
    ldb_t *db = ldb_open2("raw", 1);
    ~RawLevelDb() {
        if (db) ldb_close(db);
    }
};

}  // namespace kuvbench
