// Address adaptation of received messages, in its minimal form: the connector's forced
// addresses replace the message's, its default addresses fill in missing ones; no
// masquerading, mapping files or address lists yet.
#include "connectors/connector.h"
#include "messages/keyword.h"
#include "messages/queue.h"

namespace {

// The forced value, else the message's, else the default; NULL when none.
const char *pick(connector_t *c, int which, const vbuf_t *given) {
    const vbuf_t *forced =
        c ? c->addressinfo[ADDRESSINFO_FORCED][which][ADDRESSINFO_IN].address : nullptr;
    if (forced && vbuf_length(forced) > 0) return vbuf_tostring(forced);
    if (given && vbuf_length(given) > 0) return vbuf_tostring(given);
    const vbuf_t *def =
        c ? c->addressinfo[ADDRESSINFO_DEFAULT][which][ADDRESSINFO_IN].address : nullptr;
    return (def && vbuf_length(def) > 0) ? vbuf_tostring(def) : nullptr;
}

}  // namespace

extern "C" {

int connector_setaddresses(connectorchild_t *cc, QE *qe, vbuf_t *source, vbuf_t *destination) {
    if (!qe) return 0;
    connector_t *c = cc ? cc->connector : nullptr;
    const char *dest = pick(c, ADDRESSINFO_DEST, destination);
    if (!dest) return 8;
    const char *src = pick(c, ADDRESSINFO_SOURCE, source);
    if (src) qe_option_replace(qe, QRP_KEY_SOURCEADDR, src);
    qe_option_replace(qe, QRP_KEY_DESTADDR, dest);
    return 0;
}

}  // extern "C"
