// Fuzz target: what a QRP client may send to the server, as one stream on a socket: operation
// frames served by the session loop (a connector without users, so every logon fails and the
// operations meet their checks), or a batch stream after BEGINBATCH, whose frames are parsed
// and turned into queue entries (taken by the engine's recording stand-in, which frees them).
// Whatever the bytes, the server answers or ends cleanly and keeps nothing.
#include <signal.h>
#include <stdint.h>
#include <sys/socket.h>
#include <unistd.h>

#include "connectors/connector.h"
#include "foundation/io.h"
#include "foundation/log.h"
#include "messages/keyword.h"
#include "messages/qrp.h"
#include "services/qrp.h"

namespace {

connectorchild_t *instance() {
    static connectorchild_t *cc = [] {
        signal(SIGPIPE, SIG_IGN);
        xloglevel = XLOG_CRITICAL;
        qrp_init_options();
        qrp_set_limits(4096, 256, 65536);
        connector_t *c = connector_create("fuzzqrp");
        c->type = CONNECTOR_TYPE_INCOMING;
        c->protocol = PROTOCOL_QRP;
        c->default_vp = CONNECTOR_UNSET;
        c->loglevel = XLOG_CRITICAL;
        connector_add(c);
        return connectorchild_create(c, 0);
    }();
    return cc;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1 || size > 8192) return 0;
    connectorchild_t *cc = instance();
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return 0;
    int bufsize = 1 << 18;
    setsockopt(sv[1], SOL_SOCKET, SO_SNDBUF, &bufsize, sizeof bufsize);
    setsockopt(sv[0], SOL_SOCKET, SO_RCVBUF, &bufsize, sizeof bufsize);
    setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &bufsize, sizeof bufsize);
    setsockopt(sv[1], SOL_SOCKET, SO_RCVBUF, &bufsize, sizeof bufsize);
    size_t done = 1;
    while (done < size) {
        ssize_t n = write(sv[1], data + done, size - done);
        if (n <= 0) break;
        done += size_t(n);
    }
    // The client has said all it will; the server's replies still have room to land.
    shutdown(sv[1], SHUT_WR);
    FaxData *fd = fd_create();
    fd_fb_create(fd, sv[0]);
    KUVSocket *fb = fd_fb_get(fd);
    FaxData *own = cc->FD;
    cc->FD = fd;
    if (data[0] & 1) {
        qrp_process_batch(cc);
    } else {
        connectorthread_t *ct = connectorthread_create(cc, 0);
        qrp_server(ct);
        connectorthread_free(ct);
    }
    cc->FD = own;
    fd_fb_release(fb);
    fd_fb_release(fd);
    fd_free(fd);
    close(sv[1]);
    return 0;
}
