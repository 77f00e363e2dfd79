// Fuzz target: responses read by the HTTP client half (status line, header fields with
// Set-Cookie into a jar, bodies by length, by chunks or to the close), several in a row.
#include <stdint.h>
#include <unistd.h>

#include "foundation/io.h"
#include "foundation/pool.h"
#include "webmail/cookie.h"
#include "webmail/http.h"
#include "support/fuzzfeed.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 60000) return 0;
    int peer = kuvtest::fuzz_connection(data, size);
    if (peer < 0) return 0;
    FaxData *FD = fd_create();
    fd_fb_create(FD, peer);
    cookiejar_t *jar = cookiejar_create();
    for (int i = 0; i < 4; i++) {
        deadline_t d;
        deadline_init(10, &d);
        http_response_t *res = http_read_reqresponse(nullptr, FD, &d, jar);
        int status = res->status;
        http_response_destroy(res);
        if (status < 0) break;
    }
    cookiejar_expire(jar);
    cookiejar_free(jar);
    fd_fb_release(FD);
    fd_free(FD);
    return 0;
}
