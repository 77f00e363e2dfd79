// Fuzz target: mail messages as an SMTP peer delivers them (headers, nested multiparts,
// transfer encodings, charsets), parsed under the flags the first byte picks.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "foundation/vbuf.h"
#include "messages/mimeparse.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1 || size > 65536) return 0;
    static const int sets[] = {MIMEFLAG_GSM, MIMEFLAG_LATIN1, MIMEFLAG_UCS2, MIMEFLAG_8BIT};
    const int flags = sets[data[0] & 3] | (data[0] & 0x0D);  // subject, e-mail, sender bits
    const int len = (int)(size - 1);
    char *msg = static_cast<char *>(malloc(len ? len : 1));
    memcpy(msg, data + 1, len);
    mimemail_free(mime_parse(msg, len, (data[0] & 0x40) ? 160 : 0, flags, nullptr));
    free(msg);
    return 0;
}
