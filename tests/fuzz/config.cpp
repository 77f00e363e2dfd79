// Fuzz target: "server.cfg" as an operator (or a broken editor) leaves it, read the way the
// daemon reads it at start-up and at a refresh, with its connector groups checked as the
// verify pass does.
#include <stdint.h>

#include <string>

#include "connectors/connectorgroup.h"
#include "foundation/dynconf3.h"
#include "support/testdir.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static kuvtest::TestDir dir;
    static bool ready = [] {
        dynconf3_init();
        return true;
    }();
    (void)ready;
    if (size > 65536) return 0;
    dir.write("server.cfg", std::string(reinterpret_cast<const char *>(data), size));
    dynconf3_t *dc = dynconf3_new();
    if (dc) {
        connectorgroup_create_all(dc, 1);
        dynconf3_free(dc);
    }
    return 0;
}
