// Fuzz target: a byte stream as a CIMD2 or SMSCI peer would send it, cut into frames at the
// end bytes and decoded frame after frame in both forms (header and field scanner, checksum);
// each decoded operation is written again, read back, and turned into its log line.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <initializer_list>

#include "smsc/cimd2.h"

namespace {

void one(const char *body, int len, int sub) {
    cimd2_op_t op;
    cimd2_op_init(&op, nullptr, 0);
    int rc = cimd2_decode_frame(&op, body, len, sub, "fuzz");
    if (rc == 0) {
        vbuf_t out, a, b, c;
        vbuf_init0(&out);
        vbuf_init0(&a);
        vbuf_init0(&b);
        vbuf_init0(&c);
        cimd2_encode_pdu(&op, &out, sub);
        // What we write must read back as a frame of the same operation.
        int skip = 1, end = sub == 4 ? 2 : 1;
        if (int(out.len) < skip + end) abort();
        cimd2_op_t again;
        cimd2_op_init(&again, nullptr, 0);
        // (A field written "always" may hold the unset -1, which reads back as a bad number,
        // so only the header and the checksum must come back whole.)
        int rc2 =
            cimd2_decode_frame(&again, out.ptr + skip, int(out.len) - skip - end, sub, "fuzz");
        if (rc2 == CIMD2_READ_BADCHECKSUM || again.header_ok != 1 ||
            again.header.operation != op.header.operation)
            abort();
        cimd2_op_clear(&again);
        cimd2_pdudump_text(&op, &a, &b, &c);
        vbuf_freeptr(&out);
        vbuf_freeptr(&a);
        vbuf_freeptr(&b);
        vbuf_freeptr(&c);
    }
    cimd2_op_clear(&op);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // An exact copy, so that a read past the input is caught.
    char *buf = static_cast<char *>(malloc(size ? size : 1));
    if (size) memcpy(buf, data, size);
    for (int sub : {0, 4}) {
        char start = sub == 4 ? '<' : 0x02, stop = sub == 4 ? '\r' : 0x03;
        size_t at = 0;
        for (int n = 0; n < 64 && at < size; n++) {
            const char *s = static_cast<const char *>(memchr(buf + at, start, size - at));
            if (!s) break;
            size_t from = size_t(s - buf) + 1;
            const char *e = static_cast<const char *>(memchr(buf + from, stop, size - from));
            size_t to = e ? size_t(e - buf) : size;
            one(buf + from, int(to - from), sub);
            at = to + 1;
        }
    }
    free(buf);
    return 0;
}
