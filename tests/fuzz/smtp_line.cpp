// Fuzz target: the lines an SMTP client sends the server, through the socket reader that only
// CR LF ends (bare CR, bare LF and NUL inside a line, lines beyond the limit, a peer closing
// mid-line); each line read must be within the limit and hold no CR LF.
#include <stdint.h>
#include <string.h>
#include <unistd.h>

#include "foundation/io.h"
#include "foundation/vbuf.h"
#include "webmail/smtp.h"
#include "support/fuzzfeed.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 60000) return 0;
    int peer = kuvtest::fuzz_connection(data, size);
    if (peer < 0) return 0;
    FaxData *fd = fd_create();
    fd_fb_create(fd, peer);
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
