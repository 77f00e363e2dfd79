// Fuzz target: the reader of HTTP plugins' replies (lines of key = value), with a message and
// a report for its "qe." and "dlrinfo." keys to change.
#include <stdint.h>
#include <string.h>

#include <initializer_list>

#include "foundation/vbuf.h"
#include "messages/dlr.h"
#include "messages/keyword.h"
#include "messages/queue.h"
#include "services/plugin.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 65536) return 0;
    static bool ready = false;
    if (!ready) {
        qrp_init_options();
        ready = true;
    }
    QE *qe = qe_create();
    qe_option_add(qe, QRP_KEY_MESSAGE, "hello");
    qe_option_add(qe, QRP_KEY_DESTADDR, "4912345");
    dlrinfo_t info;
    memset(&info, 0, sizeof info);
    for (vbuf_t *v : {&info.mcc, &info.mnc, &info.msc, &info.imsi}) vbuf_init0(v);
    pluginresponse_t *resp = pluginresponse_create();
    plugin_http_read_reply(reinterpret_cast<const char *>(data), int(size), resp, qe, &info,
                           nullptr);
    // What the reply set travels on in the next call's body.
    vbuf_t body;
    vbuf_init0(&body);
    pluginrequest_t *req = pluginrequest_create();
    req->qe = qe;
    plugin_http_body(nullptr, req, &body, 1);
    pluginrequest_free(req);
    vbuf_freeptr(&body);
    for (vbuf_t *v : {&info.mcc, &info.mnc, &info.msc, &info.imsi}) vbuf_freeptr(v);
    pluginresponse_free(resp);
    qe_free_ptr(&qe);
    return 0;
}
