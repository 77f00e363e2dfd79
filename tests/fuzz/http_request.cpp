// Fuzz target: requests read by the HTTP server half from a connection (request line, header
// fields with their limits, bodies by length or chunks), several in a row as on a kept-alive
// connection, each answered.
#include <signal.h>
#include <stdint.h>
#include <unistd.h>

#include "connectors/connector-types.h"
#include "foundation/io.h"
#include "foundation/pool.h"
#include "webmail/http.h"
#include "support/fuzzfeed.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 60000) return 0;
    signal(SIGPIPE, SIG_IGN);  // replies go to a peer that has gone
    int peer = kuvtest::fuzz_connection(data, size);
    if (peer < 0) return 0;
    connectorchild_t cc = {};
    cc.FD = fd_create();
    fd_fb_create(cc.FD, peer);
    for (int i = 0; i < 8; i++) {
        int timeout = 0;
        http_request_t *req = http_read_requestline(&cc, &timeout);
        if (!req) break;
        deadline_t d;
        deadline_init(10, &d);
        int rc = http_read_headers(req, &d);
        if (rc == 0) rc = http_readbody(req, &d, cc.FD);
        if (rc == 0) {
            req->status = 200;
            vbuf_append(&req->statustext, "ok");
            http_send_response(req);
        }
        http_request_free(req);
        if (rc != 0) break;
    }
    fd_fb_release(cc.FD);
    fd_free(cc.FD);
    return 0;
}
