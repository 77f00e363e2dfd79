// Fuzz target: QRP frames as a client sends them, both through the socket reader (framing,
// limits, a peer closing mid-frame) and through the in-memory option parser.
#include <stdint.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "foundation/io.h"
#include "messages/keyword.h"
#include "messages/option.h"
#include "messages/qrp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static bool ready = [] {
        qrp_init_options();
        qrp_set_limits(4096, 256, 65536);
        return true;
    }();
    (void)ready;
    if (size > 60000) return 0;
    qrp_oh_t *oh = qrp_options_alloc(8);
    vbuf_t chunk;
    vbuf_init0(&chunk);
    vbuf_append2(&chunk, reinterpret_cast<const char *>(data), (int)size);
    qrp_process_chunk(&chunk, oh);
    vbuf_freeptr(&chunk);
    qrp_oh_clear(oh);

    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) == 0) {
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
        for (int i = 0; i < 64; i++) {
            deadline_t d;
            deadline_init(10, &d);
            if (qrp_read_operation_with_deadline(fb, oh, &d) < 0) break;
            qrp_oh_clear(oh);
        }
        fd_fb_release(fb);
        fd_fb_release(fd);
        fd_free(fd);
    }
    qrp_options_free(oh);
    return 0;
}
