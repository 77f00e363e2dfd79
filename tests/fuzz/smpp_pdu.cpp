// Fuzz target: a byte stream as an SMPP peer would send it, framed and decoded PDU after PDU
// on sessions of 3.3 and 3.4; each decoded PDU is encoded again and turned into its log line.
#include <stdint.h>
#include <initializer_list>
#include <stdlib.h>
#include <string.h>

#include "smsc/smpp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // An exact copy, so that a read past the input is caught.
    uint8_t *buf = static_cast<uint8_t *>(malloc(size ? size : 1));
    if (size) memcpy(buf, data, size);
    for (int version : {33, 34}) {
        size_t at = 0;
        for (int n = 0; n < 64 && at < size; n++) {
            smpp_op_t op;
            smpp_op_init(&op, nullptr, 0);
            size_t used = 0;
            uint32_t skip = 0;
            smpp_frame_t r = smpp_frame_decode(buf + at, size - at, &op, version, &used, &skip);
            if (r == SMPP_FRAME_OK) {
                vbuf_t out, f;
                vbuf_init0(&out);
                vbuf_init0(&f);
                if (smpp_op_encode(&op, &out, version) == 0) {
                    smpp_op_t again;
                    smpp_op_init(&again, nullptr, 0);
                    size_t u2 = 0;
                    uint32_t s2 = 0;
                    if (smpp_frame_decode(out.ptr, out.len, &again, version, &u2, &s2) ==
                            SMPP_FRAME_NEED ||
                        u2 != out.len)
                        abort();  // what we write must frame as one whole PDU
                    smpp_op_clear(&again);
                }
                smpp_pdudump_text(&op.header, &op, 0, &f, &f, &f);
                vbuf_freeptr(&out);
                vbuf_freeptr(&f);
            }
            smpp_op_clear(&op);
            if (r == SMPP_FRAME_NEED || r == SMPP_FRAME_TOOSHORT) break;
            at += used;
            if (r == SMPP_FRAME_TOOLONG) {
                if (skip > size - at) break;
                at += skip;
            }
        }
    }
    free(buf);
    return 0;
}
