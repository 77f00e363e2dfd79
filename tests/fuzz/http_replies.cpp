// Fuzz target: what the outgoing HTTP connector reads of a peer's reply body (Swapcom status
// lines, the Mobileway body, the Syniverse HLR fields, the gateway's own "-1" and batch "ok"
// rules) and its URL templates, with the input as the body, the template and the text.
#include <stdint.h>
#include <string.h>

#include <string>

#include "foundation/memory.h"
#include "foundation/vbuf.h"
#include "webmail/httpclient.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 20000) return 0;
    const char *text = reinterpret_cast<const char *>(data);
    int n = static_cast<int>(size);
    for (int kind = 0; kind < 5; kind++) {
        http_response_t *res = http_response_create();
        res->status = 200;
        vbuf_append2(&res->data, text, n);
        switch (kind) {
            case 0:
                http_parse_response_swapcom(res);
                break;
            case 1:
                http_parse_response_mobileway(res);
                break;
            case 2:
                http_parse_response_syniverse(nullptr, res);
                break;
            default:
                http_parse_response_default(nullptr, res, kind == 4);
                break;
        }
        http_response_destroy(res);
    }
    message_t *m = message_create();
    m->id = xstrdup("42");
    m->sourceaddr = xstrdup("Info");
    m->destaddr = xstrdup("123");
    m->message = vbuf_create(64, 64);
    vbuf_append2(m->message, text, n);
    for (int charcode : {3, 4, 32}) {
        m->charcode = charcode;
        vbuf_t out;
        vbuf_init0(&out);
        http_dynamic_expand(nullptr, text, n, nullptr, m, &out);
        vbuf_freeptr(&out);
    }
    message_free(m);
    return 0;
}
