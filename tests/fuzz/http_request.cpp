// Fuzz target: requests read by the HTTP server half from a connection (request line, header
// fields with their limits, bodies by length or chunks), several in a row as on a kept-alive
// connection, each answered.
#include <signal.h>
#include <stdint.h>
#include <sys/socket.h>
#include <unistd.h>

#include "connectors/connector.h"
#include "foundation/io.h"
#include "foundation/pool.h"
#include "webmail/http.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 60000) return 0;
    signal(SIGPIPE, SIG_IGN);  // replies go to a peer that has gone
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return 0;
    int bufsize = 1 << 17;
    setsockopt(sv[1], SOL_SOCKET, SO_SNDBUF, &bufsize, sizeof bufsize);
    setsockopt(sv[0], SOL_SOCKET, SO_RCVBUF, &bufsize, sizeof bufsize);
    size_t done = 0;
    while (done < size) {
        ssize_t n = write(sv[1], data + done, size - done);
        if (n <= 0) break;
        done += (size_t)n;
    }
    close(sv[1]);
    connectorchild_t cc = {};
    cc.FD = fd_create();
    fd_fb_create(cc.FD, sv[0]);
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
