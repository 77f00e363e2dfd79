// Fuzz target: the hexadecimal, Base64 and quoted-printable readers that protocols and mail
// bodies go through.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "foundation/string.h"
#include "foundation/vbuf.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 16384) return 0;
    char *text = static_cast<char *>(malloc(size + 1));
    memcpy(text, data, size);
    text[size] = 0;
    char *bytes = static_cast<char *>(malloc(size / 2 + 2));
    hex_decode2(text, bytes, (int)strlen(text));
    valid_hexmessage(text);
    vbuf_t out;
    vbuf_init0(&out);
    xsfrom64(text, &out);
    vbuf_init(&out);
    xfromqp(text, &out, 0);
    vbuf_init(&out);
    xfromqp(text, &out, 1);
    vbuf_freeptr(&out);
    free(bytes);
    free(text);
    return 0;
}
