// Fuzz target: the character-set readers and the recoder, on texts in every source
// code a peer may declare, towards every allowed output set.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <initializer_list>

#include "foundation/recode.h"
#include "foundation/vbuf.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2 || size > 8192) return 0;
    static const int codes[] = {CHARCODE_UNKNOWN, CHARCODE_GSM7,    CHARCODE_8BIT, CHARCODE_LATIN1,
                                CHARCODE_UCS2,    CHARCODE_NUMERIC, CHARCODE_UTF8};
    const int src = codes[data[0] % 7];
    const int allowed = data[1] | ((data[0] & 0x80) ? QRP_ENCODING_HEX : 0);
    const int len = (int)(size - 2);
    char *text = static_cast<char *>(malloc(len ? len : 1));
    memcpy(text, data + 2, len);
    vbuf_t out;
    vbuf_init0(&out);
    recode(text, len, src, &out, allowed);
    // The count of what the GSM reading passes over never exceeds the text.
    if (recode_gsm7_lost(text, len) > len) abort();
    vbuf_init(&out);
    conv_ucs2_to_utf8(text, len, &out);
    vbuf_init(&out);
    conv_utf8_to_ucs2(text, len, &out);
    vbuf_init(&out);
    conv_utf8_to_gsm(text, len, &out, '?');
    vbuf_init(&out);
    conv_utf8_to_latin1(text, len, &out, '?');
    vbuf_init(&out);
    conv_7bit_to_gsm(text, len, &out, '?');
    vbuf_init(&out);
    conv_gsm_to_iso88591(text, len, &out, '?');
    vbuf_init(&out);
    conv_iso88591_to_gsm(text, len, &out, '?');
    vbuf_freeptr(&out);
    for (int dest : {CHARCODE_UTF8, CHARCODE_UCS2, CHARCODE_GSM7, CHARCODE_LATIN1}) {
        vbuf_t *v = xstrcharset(text, len, src, dest);
        if (v) vbuf_destroy(v);
    }
    char *name = static_cast<char *>(malloc(len + 1));
    memcpy(name, text, len);
    name[len] = 0;
    charcode_parse(name);
    free(name);
    free(text);
    return 0;
}
