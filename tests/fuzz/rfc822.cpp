// Fuzz target: header blocks read from a connection (SMTP, HTTP), with folding, fields
// without a colon and lines cut by the end of the connection.
#include <stdint.h>
#include <unistd.h>

#include "foundation/io.h"
#include "foundation/pbuf.h"
#include "messages/rfc822.h"
#include "support/fuzzfeed.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 60000) return 0;
    int peer = kuvtest::fuzz_connection(data, size);
    if (peer < 0) return 0;
    FaxData *fd = fd_create();
    fd_fb_create(fd, peer);
    for (int i = 0; i < 8; i++) {
        deadline_t d;
        deadline_init(10, &d);
        pbuf_t *headers = rfc822_readheaders(fd, &d);
        if (!headers) break;
        rfc822_findheaderornull(headers, "Content-Type");
        pbuf_free(headers);
    }
    fd_fb_release(fd);
    fd_free(fd);
    return 0;
}
