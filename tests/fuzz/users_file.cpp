// Fuzz target: a users file (name, password, keyword items) as an operator may leave it,
// read into a store as a connector's USERS setting reads it.
#include <stdint.h>

#include <string>

#include "services/access.h"
#include "support/testdir.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static kuvtest::TestDir dir;
    if (size > 65536) return 0;
    dir.write("users", std::string(reinterpret_cast<const char *>(data), size));
    accessuserholder_t *auh = nullptr;
    accessuser_load_holder(&auh, nullptr, (dir.path() + "/users").c_str());
    accessuserholder_free(auh);
    return 0;
}
