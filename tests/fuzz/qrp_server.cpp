// Fuzz target: what a QRP client may send to the server, as one stream on a socket: operation
// frames served by the session loop, or a batch stream after BEGINBATCH, whose frames are parsed
// and turned into queue entries (taken by the engine's recording stand-in, which frees them).
// The first byte picks the way (bit 0: batch) and the connector (bit 1: one with the users
// "fuzz" (administrator, password "fuzzpw") and "plain" (password "plainpw"), so that a seeded
// logon reaches the operations behind it, phonebooks among them, which without a database
// answer by their refusals; else one without users, where only an empty name logs on).
// Whatever the bytes, the server answers or ends cleanly and keeps nothing.
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <stdint.h>
#include <sys/socket.h>
#include <unistd.h>

#include "connectors/connector.h"
#include "foundation/io.h"
#include "foundation/log.h"
#include "messages/keyword.h"
#include "messages/qrp.h"
#include "services/access.h"
#include "services/qrp.h"

namespace {

connector_t *qrp_connector(const char *name) {
    connector_t *c = connector_create(name);
    c->type = CONNECTOR_TYPE_INCOMING;
    c->protocol = PROTOCOL_QRP;
    c->default_vp = CONNECTOR_UNSET;
    c->loglevel = XLOG_CRITICAL;
    connector_add(c);
    return c;
}

connectorchild_t *instance(bool with_users) {
    static connectorchild_t *plain = nullptr, *users = nullptr;
    if (!plain) {
        signal(SIGPIPE, SIG_IGN);
        xloglevel = XLOG_CRITICAL;
        qrp_init_options();
        qrp_set_limits(4096, 256, 65536);
        plain = connectorchild_create(qrp_connector("fuzzqrp"), 0);
        connector_t *c = qrp_connector("fuzzqrpu");
        char path[] = "/tmp/fuzz-qrp-users-XXXXXX";
        int fd = mkstemp(path);
        if (fd < 0) abort();
        static const char kUsers[] = "fuzz fuzzpw ADMIN\nplain plainpw\n";
        if (write(fd, kUsers, sizeof kUsers - 1) != ssize_t(sizeof kUsers - 1)) abort();
        close(fd);
        int rc = accessuser_load(c, path);
        unlink(path);
        if (rc != 0) abort();
        users = connectorchild_create(c, 0);
    }
    return with_users ? users : plain;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1 || size > 8192) return 0;
    connectorchild_t *cc = instance((data[0] & 2) != 0);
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
