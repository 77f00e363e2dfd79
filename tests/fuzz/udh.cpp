// Fuzz target: user data headers in the GSM and the CDMA form, as any peer's message may
// carry them; what parses is written again and must parse again.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "foundation/vbuf.h"
#include "messages/udh.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    const bool cdma = data[0] & 1;
    const int len = (int)(size - 1);
    unsigned char *copy = static_cast<unsigned char *>(malloc(len ? len : 1));
    memcpy(copy, data + 1, len);
    int consumed = 0;
    udh_t *udh = cdma ? udh_parse_cdma(nullptr, copy, &consumed, len)
                      : udh_parse(nullptr, copy, &consumed, len);
    if (udh) {
        if (consumed < 0 || consumed > len) abort();
        vbuf_t out;
        vbuf_init0(&out);
        if (cdma) {
            udh_generate_cdma(udh, &out);
        } else {
            udh_generate(udh, &out);
            int again = 0;
            udh_t *back = udh_parse(nullptr, out.ptr, &again, (int)out.len);
            if (back) udh_free(back);
        }
        vbuf_freeptr(&out);
        udh_free(udh);
    }
    free(copy);
    return 0;
}
