// Fuzz target: a byte stream as a UCP peer would send it, framed and parsed frame after frame;
// each parsed frame is encoded again (it must read back as one whole frame) and turned into
// its log texts.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "smsc/ucp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // An exact copy, so that a read past the input is caught.
    uint8_t *buf = static_cast<uint8_t *>(malloc(size ? size : 1));
    if (size) memcpy(buf, data, size);
    size_t at = 0;
    for (int n = 0; n < 64 && at < size; n++) {
        ucp_op_t op;
        ucp_op_init(&op, nullptr, 0);
        size_t used = 0;
        int rc = ucp_frame_decode(nullptr, buf + at, size - at, &op, &used);
        if (rc == 0) {
            if (op.header.trn < 0 || op.header.trn > 99) abort();
            vbuf_t out, t;
            vbuf_init0(&out);
            vbuf_init0(&t);
            ucp_op_encode(&op, &out, op.header.o_r == 'R');
            ucp_op_t again;
            ucp_op_init(&again, nullptr, 0);
            size_t u2 = 0;
            int r2 = ucp_frame_decode(nullptr, out.ptr, out.len, &again, &u2);
            // What we write frames as one whole frame with a good checksum.
            if (r2 == 1 || r2 == -2 || r2 == UCP_READ_BADSUM || u2 != out.len) abort();
            ucp_op_clear(&again);
            ucp_pdudump_text(&op, &t, &t, &t);
            vbuf_freeptr(&out);
            vbuf_freeptr(&t);
        }
        ucp_op_clear(&op);
        if (rc == 1) break;
        at += used ? used : 1;
    }
    free(buf);
    return 0;
}
