// Fuzz target: an OIS body as a peer would send it, for the operation its first byte picks
// (every layout the gateway reads, and some it does not); the parsed operation is encoded
// again and turned into its log line, and a DELIVERSM text is unpacked and unescaped. The
// rest of the input also goes through unpacking and unescaping as a text of its own.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "smsc/ois.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const int ops[] = {0, 9, 13, 100, 109, 113, 115, 15, 4, 5};
    if (size < 1) return 0;
    int kuv_op = ops[data[0] % (sizeof ops / sizeof ops[0])];
    // An exact copy, so that a read past the input is caught.
    size_t len = size - 1;
    uint8_t *body = static_cast<uint8_t *>(malloc(len ? len : 1));
    if (len) memcpy(body, data + 1, len);

    char area[256];
    ois_op_t op;
    ois_op_init(&op, area, sizeof area);
    op.header.kuv_op = int8_t(kuv_op);
    op.header.result = kuv_op >= OIS_RESP ? 1 : 0;
    op.header.operation = char(kuv_op % OIS_RESP);
    int rc = ois_parse_body(&op, body, len, "fuzz");
    vbuf_t a, b, c;
    vbuf_init0(&a);
    vbuf_init0(&b);
    vbuf_init0(&c);
    ois_pdudump_text(&op, &a, &b, &c);
    if (rc == 0 && kuv_op == OIS_OP_DELIVERSM) {
        vbuf_t text;
        vbuf_init0(&text);
        ois_get_message_coded(&op, &text);
        vbuf_freeptr(&text);
    }
    vbuf_t out;
    vbuf_init0(&out);
    ois_encode_pdu(&op, &out);
    if (out.len < OIS_HEADER_SIZE) abort();
    vbuf_freeptr(&out);
    ois_op_clear(&op);

    // The text path alone: the input as a DELIVERSM text of as many septets as its first
    // byte says (often more than it carries), unpacked and unescaped; and a text escaped by
    // the driver must come back unchanged.
    vbuf_t chars, plain;
    vbuf_init0(&chars);
    vbuf_init0(&plain);
    ois_op_t textop;
    ois_op_init(&textop, nullptr, 0);
    // The text is the exact copy itself (not owned), so that reading past it is caught.
    textop.sm_text.ptr = reinterpret_cast<char *>(body);
    textop.sm_text.len = textop.sm_text.size = uint32_t(len);
    textop.sm_text.flags |= VBUF_NOTOWNED;
    textop.sm_text_size_c = int16_t(len ? body[0] : 0);
    ois_get_message_coded(&textop, &plain);
    ois_op_clear(&textop);
    ois_encode_message(body, int(len), &chars);
    vbuf_init(&plain);
    if (ois_decode_message(chars.ptr, int(chars.len), &plain) != 0 || plain.len != len ||
        (len && memcmp(plain.ptr, body, len) != 0))
        abort();
    vbuf_freeptr(&chars);
    vbuf_freeptr(&plain);
    vbuf_freeptr(&a);
    vbuf_freeptr(&b);
    vbuf_freeptr(&c);
    free(body);
    return 0;
}
