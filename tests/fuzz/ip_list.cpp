// Fuzz target: an address list value (IP_ALLOW, IP_DENY, ACCESS) cut into prefix rules and
// matched against addresses of both families. Names are not resolved: no DNS while fuzzing.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdint.h>
#include <string.h>

#include <string>

#include "foundation/pbuf.h"
#include "foundation/vbuf.h"
#include "services/ipaccess.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static bool ready = [] {
        ipaccess_set_numeric_only(1);
        return true;
    }();
    (void)ready;
    if (size > 4096) return 0;
    std::string value(reinterpret_cast<const char *>(data), size);
    pbuf_t *list = nullptr;
    accessaddr_parse_to_pbuf(value.c_str(), &list);
    kuv_ipaddr_t a{};
    vbuf_init0(&a.name);
    sockaddr_in v4{};
    v4.sin_family = AF_INET;
    inet_pton(AF_INET, "10.0.16.1", &v4.sin_addr);
    ipaddr_set(&a, reinterpret_cast<sockaddr *>(&v4), sizeof v4);
    ipaccess_isok(list, &a);
    sockaddr_in6 v6{};
    v6.sin6_family = AF_INET6;
    inet_pton(AF_INET6, "2001:db8::1", &v6.sin6_addr);
    ipaddr_set(&a, reinterpret_cast<sockaddr *>(&v6), sizeof v6);
    ipaccess_isok(list, &a);
    vbuf_freeptr(&a.name);
    pbuf_free(list);
    return 0;
}
