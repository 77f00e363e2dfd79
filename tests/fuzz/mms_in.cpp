// Fuzz target: bodies of incoming MM7 and PAP requests as a peer sends them. The first line
// is the request's Content-Type; the rest is the body, decoded by both readers with a queue
// entry as a request would be (content parts classified, SI, SL and provisioning documents
// compiled into WAP pushes).
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <string>

#include "messages/mm1.h"
#include "messages/queue.h"
#include "messages/rfc822.h"
#include "foundation/memory.h"
#include "messages/wsp.h"
#include "webmail/mmsin.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static bool ready = (wsp_init(), true);
    (void)ready;
    if (size > 65536) return 0;
    std::string in(reinterpret_cast<const char *>(data), size);
    size_t nl = in.find('\n');
    if (nl == std::string::npos) return 0;
    std::string type = in.substr(0, nl);
    for (int reader = 0; reader < 2; reader++) {
        http_request_t *req = http_request_create();
        rfc822_addfield(&req->headers, "Content-Type", type.c_str());
        vbuf_append2(&req->data, in.data() + nl + 1, int(size - nl - 1));
        QE *qe = qe_create();
        int status = 1000;
        char *version = nullptr;
        mms_t *mms = reader == 0 ? mm7_decode(nullptr, req, qe, &status, &version)
                                 : pap_decode(nullptr, req, qe, &status);
        if (mms) mms_destroy(mms);
        zot_free(version);
        qe_free0(qe);
        http_request_free(req);
    }
    return 0;
}
