// Fuzz target: the decoding of WUJ messages that plugin server processes send back, the
// encoding of what it decoded (the daemon re-sends decoded values, e.g. "qe" lists), and a
// plugin reply taken back into a queue entry, its report and the response.
#include <stdint.h>
#include <stdlib.h>

#include <initializer_list>

#include "connectors/connector-types.h"
#include "connectors/qeutil.h"
#include "foundation/log.h"
#include "messages/dlr.h"
#include "messages/keyword.h"
#include "messages/queue.h"
#include "services/wuj.h"

namespace {

void take_back(wuj_data_t *reply) {
    QE *qe = qe_create();
    qe_option_replace(qe, QRP_KEY_DESTADDR, "4711");
    qe_option_replace(qe, QRP_KEY_MESSAGE, "hello");
    dlrinfo_t d{};
    for (vbuf_t *v : {&d.mnc, &d.mcc, &d.msc, &d.imsi, &d.sourceaddr, &d.destaddr, &d.service_type})
        vbuf_init0(v);
    pluginrequest_t *r = pluginrequest_create();
    r->function = 1;
    r->qe = qe;
    r->dlrinfo = &d;
    pluginresponse_t *resp = pluginresponse_create();
    plugin_wuj_decode_response(r, resp, reply);
    pluginresponse_free(resp);
    pluginrequest_free(r);
    for (vbuf_t *v : {&d.mnc, &d.mcc, &d.msc, &d.imsi, &d.sourceaddr, &d.destaddr, &d.service_type})
        vbuf_freeptr(v);
    qe_free(qe);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static bool ready = [] {
        qrp_init_options();
        return true;
    }();
    (void)ready;
    if (size > 65536) return 0;
    wuj_data_t *d = wuj_deserialize(data, size);
    if (!d) return 0;
    size_t n = 0;
    free(wuj_serialize(d, &n, XLOG_DEBUG2));
    take_back(d);
    wuj_data_free(d);
    return 0;
}
