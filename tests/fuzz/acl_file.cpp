// Fuzz target: an address list file (BLACKLIST, WHITELIST) as an operator may leave it, read
// as the daemon reads it and then asked about a few addresses of both kinds; the first line
// of the input is also taken as a FLOOD value.
#include <stdint.h>

#include <string>

#include "services/acl.h"
#include "services/flood.h"
#include "support/testdir.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static kuvtest::TestDir dir;
    if (size > 65536) return 0;
    std::string text(reinterpret_cast<const char *>(data), size);
    dir.write("list", text);
    for (int type : {ACL_TYPE_BLACK, ACL_TYPE_WHITE}) {
        acl_t *acl = acl_load("list", type);
        for (const char *address : {"", "1", "4912345", "46*", "[", "abc def"})
            for (int kind : {ACL_USER_SOURCEADDR, ACL_USER_DESTADDR}) xacl_get(acl, address, kind);
        acl_destroy(acl);
    }
    flood_free(flood_from_string(text.substr(0, text.find('\n')).c_str()));
    return 0;
}
