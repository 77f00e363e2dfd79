// Fuzz target: QRP frames as a client sends them, both through the socket reader (framing,
// limits, a peer closing mid-frame) and through the in-memory option parser.
#include <stdint.h>
#include <string.h>
#include <unistd.h>

#include "foundation/io.h"
#include "messages/keyword.h"
#include "messages/option.h"
#include "messages/qrp.h"
#include "support/fuzzfeed.h"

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

    int peer = kuvtest::fuzz_connection(data, size);
    if (peer >= 0) {
        FaxData *fd = fd_create();
        fd_fb_create(fd, peer);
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
