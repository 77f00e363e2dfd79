// Fuzz target: MM1 PDUs as any MMS client may send them, decoded into a record and an
// entry, with the multipart body read as well.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "foundation/vbuf.h"
#include "messages/mm1.h"
#include "messages/keyword.h"
#include "messages/option.h"
#include "messages/queue.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static bool ready = [] {
        qrp_init_options();
        return true;
    }();
    (void)ready;
    unsigned char *copy = static_cast<unsigned char *>(malloc(size ? size : 1));
    memcpy(copy, data, size);
    QE *qe = qe_create();
    int status = 0;
    vbuf_t text;
    vbuf_init0(&text);
    mms_t *m = mms_decode(qe, copy, (int)size, &status, &text);
    if (m) {
        mms_parse_binarybody(m);
        mms_destroy(m);
    }
    vbuf_freeptr(&text);
    qe_free0(qe);
    free(copy);
    return 0;
}
