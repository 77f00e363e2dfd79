// Fuzz target: kuvstat's walk of a reply's option stream, for every table, with any order of
// keys and values. The input is a settings byte and then options as key (two bytes), length
// (one byte) and value.
#include <stdint.h>
#include <stdio.h>

#include <string>
#include <vector>

#include "tools/stat.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static bool quiet = [] { return freopen("/dev/null", "w", stdout) != nullptr; }();
    (void)quiet;
    if (size < 1) return 0;
    stat_detailed = data[0] & 1;
    stat_skip_inactive = (data[0] >> 1) & 1;
    stat_format = (data[0] & 4) ? 2 : 1;
    stat_namewidth = (data[0] & 8) ? 14 : 0;
    stat_have_user = (data[0] & 16) != 0;
    stat_selected_user = "alice";
    std::vector<stat_opt_t> opts;
    size_t i = 1;
    while (i + 3 <= size) {
        int key = data[i] | (data[i + 1] << 8);
        size_t len = data[i + 2];
        i += 3;
        if (len > size - i) len = size - i;
        opts.push_back({key, std::string(reinterpret_cast<const char *>(data + i), len)});
        i += len;
    }
    stat_walk_connectors(opts);
    stat_walk_databases(opts);
    stat_walk_plugins(opts);
    stat_walk_groups(opts);
    stat_walk_zentrax(opts);
    return 0;
}
