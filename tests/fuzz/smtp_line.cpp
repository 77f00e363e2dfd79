// Fuzz target: the lines an SMTP client sends the server, through the socket reader that only
// CR LF ends (bare CR, bare LF and NUL inside a line, lines beyond the limit, a peer closing
// mid-line); each line read must be within the limit and hold no CR LF.
#include <stdint.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "foundation/io.h"
#include "foundation/vbuf.h"
#include "webmail/smtp.h"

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
    KUVSocket *fb = fd_fb_get(fd);
    vbuf_t line;
    vbuf_init0(&line);
    for (int i = 0; i < 256; i++) {
        deadline_t d;
        deadline_init(10, &d);
        int bare = 0;
        int n = smtp_read_crlf_line(fb, &line, &d, &bare);
        if (n == -3) continue;
        if (n < 0) break;
        if (n > SMTP_MAXLINE || n != vbuf_length(&line)) __builtin_trap();
        const char *l = vbuf_notnull(&line);
        for (int k = 0; k + 1 < n; k++)
            if (l[k] == '\r' && l[k + 1] == '\n') __builtin_trap();
        if (!bare && (memchr(l, '\r', size_t(n)) || memchr(l, '\n', size_t(n)))) __builtin_trap();
    }
    vbuf_freeptr(&line);
    fd_fb_release(fb);
    fd_fb_release(fd);
    fd_free(fd);
    return 0;
}
