// Fuzz target: command lines of the console, of any length and with any quoting, through the
// line parser with its fixed bounds.
#include <stdint.h>
#include <stdio.h>

#include <string>

#include "tools/console.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static bool quiet = [] { return freopen("/dev/null", "w", stdout) != nullptr; }();
    (void)quiet;
    std::string line(reinterpret_cast<const char *>(data), size);
    int fatal = 0;
    cmd_t *cmd = parsecmd(line.c_str(), &fatal);
    xcmd_free(cmd);
    return 0;
}
