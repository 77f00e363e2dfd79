// Fuzz target: cookie texts (Set-Cookie, Set-Cookie2, Cookie) parsed into a jar and written
// back as Cookie and Set-Cookie fields.
#include <stdint.h>

#include <string>

#include "foundation/vbuf.h"
#include "webmail/cookie.h"
#include "webmail/http.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 20000) return 0;
    std::string text(reinterpret_cast<const char *>(data), size);
    cookiejar_t *jar = cookiejar_create();
    cookieparse(jar, text.c_str(), "www.example.com", "/a/b");
    cookieparse(jar, text.c_str(), "www.example.com", "/a/b");  // updates in place
    http_request_t *req = http_request_create();
    vbuf_append(&req->host, "www.example.com:80");
    vbuf_append(&req->url, "/a/b/c");
    vbuf_t out;
    vbuf_init0(&out);
    cookie_appendformatted(jar, req, &out);
    cookie_appendformattedreply(jar, req, &out);
    vbuf_freeptr(&out);
    http_request_free(req);
    cookiejar_expire(jar);
    cookiejar_free(jar);
    return 0;
}
