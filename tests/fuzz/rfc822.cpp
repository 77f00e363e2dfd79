// Fuzz target: header blocks read from a connection (SMTP, HTTP), with folding, fields
// without a colon and lines cut by the end of the connection.
#include <stdint.h>
#include <sys/socket.h>
#include <unistd.h>

#include "foundation/io.h"
#include "foundation/pbuf.h"
#include "messages/rfc822.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 60000) return 0;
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
    FaxData *fd = fd_create();
    fd_fb_create(fd, sv[0]);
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
