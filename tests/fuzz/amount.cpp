// Fuzz target: amount texts (prices of options, routing, price lists and settings); what
// parses is written back, multiplied and summed.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "foundation/vbuf.h"
#include "foundation/vbufenc.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 128) return 0;
    char *text = static_cast<char *>(malloc(size + 1));
    memcpy(text, data, size);
    text[size] = 0;
    amount_t a;
    if (amount_parseptr(&a, text) == 0) {
        if ((a.i < 0 && a.d > 0) || (a.i > 0 && a.d < 0) || a.d >= 1000000000 || a.d <= -1000000000)
            abort();
        vbuf_t *out = vbuf_create(64, 64);
        vbuf_appendamount(out, a);
        amount_t back;
        if (amount_parse_all(&back, out->ptr) != 0 || back.i != a.i || back.d != a.d) abort();
        vbuf_destroy(out);
        amount_t r;
        amount_multiply(a, size ? data[0] - 128 : 3, &r);
        amount_add(&r, a);
        amount_neg(&r);
    }
    amount_parse_all(&a, text);
    free(text);
    return 0;
}
