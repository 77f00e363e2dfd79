// Fuzz target: SMPP time texts as a peer may send them in schedule_delivery_time and
// validity_period; a relative result is written back and must read the same.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "smsc/smpp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 64) return 0;
    char *text = static_cast<char *>(malloc(size + 1));
    memcpy(text, data, size);
    text[size] = 0;
    const time_t now = 1700000000;
    int vp = smpp_parsevp(nullptr, text, now);
    if (size == 16 && text[15] == 'R' && vp >= 0) {
        vbuf_t out;
        vbuf_init0(&out);
        smpp_print_reltime(&out, vp);
        if (smpp_parsevp(nullptr, vbuf_tostring(&out), now) != vp) abort();
        vbuf_freeptr(&out);
    }
    free(text);
    return 0;
}
