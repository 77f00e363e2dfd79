// Fuzz target: DLRMSG_ templates as an operator may write them, parsed and then filled in for
// the notification text. The parts must cover the text exactly (each "@" and its keyword
// dropped), and the text filled in stays within what the parts and values can give.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "connectors/connector-types.h"
#include "foundation/vbuf.h"
#include "smsc/ucp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 4096) return 0;
    std::string text(reinterpret_cast<const char *>(data), size);
    text = text.c_str();  // the configuration hands over a C string
    pbuf_t *parts = acision_parse_msg(text.c_str());
    size_t covered = 0;
    for (int i = 0; i < pbuf_size(parts); i++) {
        auto *p = static_cast<acision_msgpart_t *>(pbuf_getat(parts, i));
        if (p->len < 0 || (p->len > 0 && !p->text) || size_t(p->len) > text.size()) abort();
        if (p->text && text.compare(covered, size_t(p->len), p->text, size_t(p->len)) != 0) abort();
        covered += size_t(p->len);
        if (p->key < ACISION_NONE || p->key > ACISION_MADT2) abort();
        if (covered < text.size()) {
            if (text[covered] != '@') abort();
            covered++;
            while (covered < text.size() && ((text[covered] >= 'A' && text[covered] <= 'Z') ||
                                             (text[covered] >= '0' && text[covered] <= '9')))
                covered++;
        }
    }
    if (covered != text.size()) abort();
    // Filled in, each keyword gives at most its longest value (MERS texts are below 128).
    vbuf_t out;
    vbuf_init0(&out);
    acision_fill(nullptr, &out, parts, "src", "dst", "010203040506", 65283, 0);
    if (out.len > text.size() + size_t(pbuf_size(parts)) * 128) abort();
    vbuf_freeptr(&out);
    pbuf_free(parts);
    return 0;
}
