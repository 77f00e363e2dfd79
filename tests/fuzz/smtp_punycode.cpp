// Fuzz target: punycode labels of received mail addresses and the encoder the client runs on
// recipients' domains. A decoded label must encode back to itself (case aside), and an
// address decoded label by label must stay within what its labels can grow to.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <vector>

#include "foundation/vbuf.h"
#include "webmail/smtp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 4096) return 0;
    const char *in = reinterpret_cast<const char *>(data);
    std::vector<uint32_t> cps(size + 1);
    uint32_t n = uint32_t(size + 1);
    if (punycode_decode(uint32_t(size), in, &n, cps.data(), nullptr) == punycode_success) {
        if (n > size + 1) abort();
        std::vector<char> out(4 * size + 16);
        uint32_t m = uint32_t(out.size());
        int rc = punycode_encode(n, cps.data(), nullptr, &m, out.data());
        if (rc == punycode_success && (m != size || strncasecmp(out.data(), in, m) != 0)) {
            // Only the canonical form comes back; any other spelling of the same code points
            // must at least decode to them.
            std::vector<uint32_t> again(n + 1);
            uint32_t k = n + 1;
            if (punycode_decode(m, out.data(), &k, again.data(), nullptr) != punycode_success ||
                k != n || memcmp(again.data(), cps.data(), n * sizeof(uint32_t)) != 0)
                abort();
        }
    }
    vbuf_t addr;
    vbuf_init0(&addr);
    vbuf_append2(&addr, in, int(size));
    smtp_puny_decode(&addr);
    // Each label of n bytes gives at most n code points of 4 bytes each.
    if (vbuf_length(&addr) > int(4 * size + 4)) abort();
    vbuf_freeptr(&addr);
    return 0;
}
