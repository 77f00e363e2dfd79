// Fuzz target: a QRP frame that comes in slices, as a client's answer to a pushed message does
// (read a second at a time, the reader looking at the session between slices). Whatever the
// cuts, the resumed reader must give what the session's reader gives the same bytes in one
// piece: the same operation or verdict and the same options. Input: two bytes that place the
// cuts, two bytes (big-endian) of the frame limit (the line limit is a quarter of it), then the
// bytes the client sends.
#include <stdint.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "foundation/io.h"
#include "foundation/util.h"
#include "messages/keyword.h"
#include "messages/option.h"
#include "messages/qrp.h"

namespace {

struct Pair {
    int sv[2] = {-1, -1};
    FaxData *fd = nullptr;
    KUVSocket *fb = nullptr;
    Pair() {
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return;
        int bufsize = 1 << 17;
        setsockopt(sv[1], SOL_SOCKET, SO_SNDBUF, &bufsize, sizeof bufsize);
        setsockopt(sv[0], SOL_SOCKET, SO_RCVBUF, &bufsize, sizeof bufsize);
        fd = fd_create();
        fd_fb_create(fd, sv[0]);
        fb = fd_fb_get(fd);
    }
    ~Pair() {
        if (sv[1] >= 0) close(sv[1]);
        if (fd) {
            fd_fb_release(fb);
            fd_fb_release(fd);
            fd_free(fd);
        }
    }
    void send(const uint8_t *p, size_t n) {
        while (n > 0) {
            ssize_t w = write(sv[1], p, n);
            if (w <= 0) return;
            p += w;
            n -= size_t(w);
        }
    }
    void end() {
        close(sv[1]);
        sv[1] = -1;
    }
};

std::string encoded(int op, const qrp_oh_t *oh) {
    vbuf_t v;
    vbuf_init0(&v);
    qrp_encode(op < 0 ? 0 : op, oh, &v);
    std::string s(vbuf_notnull(&v), size_t(vbuf_length(&v)));
    vbuf_freeptr(&v);
    return std::to_string(op) + ":" + s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 4 || size > 60000) return 0;
    static const bool options_ready = (qrp_init_options(), true);
    (void)options_ready;
    unsigned cuts = unsigned(data[0]) << 8 | data[1];
    int maxframe = int(unsigned(data[2]) << 8 | data[3]);
    if (maxframe < 16) maxframe = 16;
    qrp_set_limits(maxframe / 4, 64, maxframe);
    const uint8_t *bytes = data + 4;
    size_t n = size - 4;

    std::string whole, sliced;
    {
        Pair p;
        if (!p.fd) return 0;
        p.send(bytes, n);
        p.end();
        qrp_oh_t *oh = qrp_options_alloc(8);
        deadline_t d;
        deadline_init(10, &d);
        int op = qrp_read_operation_with_deadline(p.fb, oh, &d);
        whole = encoded(op, oh);
        qrp_options_free(oh);
    }
    {
        Pair p;
        if (!p.fd) return 0;
        qrp_oh_t *oh = qrp_options_alloc(8);
        qrp_frame_read_t r;
        qrp_frame_read_init(&r);
        // Up to four slices, each ended by a wait that passes (the reader keeps what came).
        size_t at = 0;
        int op = QRP_READ_AGAIN;
        for (int slice = 0; slice < 4 && op == QRP_READ_AGAIN && at < n; slice++) {
            size_t len = (cuts >> (4 * slice) & 0xf) * (n / 16 + 1);
            if (len > n - at) len = n - at;
            p.send(bytes + at, len);
            at += len;
            deadline_t d;
            deadline_init_usecs(0, 1000, &d);
            op = qrp_read_operation_resume(p.fb, oh, &r, &d);
        }
        if (op == QRP_READ_AGAIN) {
            p.send(bytes + at, n - at);
            p.end();
            deadline_t d;
            deadline_init(10, &d);
            op = qrp_read_operation_resume(p.fb, oh, &r, &d);
            if (op == QRP_READ_AGAIN) op = -1;
        }
        sliced = encoded(op, oh);
        qrp_frame_read_free(&r);
        qrp_options_free(oh);
    }
    if (whole != sliced) __builtin_trap();
    return 0;
}
