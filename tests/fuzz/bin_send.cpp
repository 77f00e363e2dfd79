// Fuzz target: the parameters of a /bin/send request, through the checks of its hexadecimal
// values (UDH, XSER_EXTRA, a binary MESSAGE) and the results they give, written as text
// lines, JSON and XML.
#include <stdint.h>
#include <string.h>

#include <string>

#include "foundation/vbuf.h"
#include "messages/keyword.h"
#include "webmail/httpserver.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // The comma expression runs the option setup once per process, before the first request is
    // parsed.
    static bool ready = (qrp_init_options(), true);
    (void)ready;
    if (size > 20000) return 0;
    postdata_t *pd = postdata_parse_len(reinterpret_cast<const char *>(data), int(size));
    if (!pd) return 0;
    for (int type : {HTTP_CONTENTTYPE_TEXT, HTTP_CONTENTTYPE_JSON, HTTP_CONTENTTYPE_XML}) {
        http_request_t *req = http_request_create();
        req->response_contenttype = http_contenttype_t(type);
        for (int i = 0; i < pbuf_size(pd->entries); i++) {
            auto *e = static_cast<pdentry_t *>(pbuf_getat(pd->entries, i));
            unsigned char udh[HTTP_SEND_MAXUDH];
            int n = http_send_decode_udh(e->value.ptr, int(e->value.len), udh);
            // A result above the buffer size would mean that the decoder wrote, or claims, more
            // than udh holds.
            if (n > HTTP_SEND_MAXUDH) __builtin_trap();
            // The first octet of a UDH counts the octets after it, so a decoded header of 6 must
            // start with 5.
            if (n > 0 && udh[0] != n - 1) __builtin_trap();
            // Two digits make one octet, so 4 digits need 2, with one octet to spare.
            std::string bytes(e->value.len / 2 + 1, '\0');
            http_send_decode_hex(e->value.ptr, int(e->value.len), bytes.data());
            http_request_set_response(req, e->keyname, n, "Inconsistent UDH values:", &e->value,
                                      nullptr);
        }
        std::string msg(pd->message.ptr ? pd->message.ptr : "", pd->message.len);
        // Decodes in place: an octet takes two digits, so the output must not overtake the digits
        // still unread.
        int n = http_send_decode_hex(msg.data(), int(msg.size()), msg.data());
        if (n > int(pd->message.len / 2)) __builtin_trap();
        // The last argument holds characters that need escaping in JSON or XML.
        http_request_set_response(req, nullptr, 0, "OK", &pd->message, "\"\\<&>");
        http_request_build_response(req);
        http_request_free(req);
    }
    postdata_free(pd);
    return 0;
}
