// Addresses of messages: of a message to send and of a received one, and the connector's
// MAPPING of texts. For now only the forced and default values of the connector apply: prefix
// rules, rewrites, SAT sessions and masquerading come with the address adaptation.
#include "connectors/connector.h"
#include "foundation/log.h"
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

int mapping_apply(mapping_t *mapping, mapping_type_t, const char *, int, vbuf_t *) {
    (void)mapping;
    return -1;
}

int connector_getaddresses(connectorchild_t *cc, QE *qe, vbuf_t *source, vbuf_t *destination) {
    if (!qe || !destination) return 8;
    connector_t *c = cc ? cc->connector : nullptr;
    if (source) qe_option_to_vbuf(qe, QRP_KEY_SOURCEADDR, source);
    if (c && c->protocol == PROTOCOL_PAP && qe_option_get(qe, QRP_KEY_MMSDESTADDR))
        qe_option_to_vbuf(qe, QRP_KEY_MMSDESTADDR, destination);
    else
        qe_option_to_vbuf(qe, QRP_KEY_DESTADDR, destination);
    xlog_cb2(connectorchild_logcheck, cc, c ? c->name : nullptr, XLOG_FAC_CONNECTOR | XLOG_DEBUG,
             "%s: %s preparing source `%s' dest `%s'\n", __func__,
             cc && cc->nameno ? cc->nameno : "", source ? vbuf_tostring(source) : "",
             vbuf_tostring(destination));
    if (c) {
        typed_address_t *fd =
            &c->addressinfo[ADDRESSINFO_FORCED][ADDRESSINFO_DEST][ADDRESSINFO_OUT];
        if (fd->address && vbuf_length(fd->address) > 0) {
            vbuf_init(destination);
            vbuf_appendbuf(destination, fd->address);
        }
    }
    if (vbuf_length(destination) == 0) {
        int type = qe_option_getint(qe, QRP_KEY_MSGTYPE, 1);
        bool allowed = type == 13 || type == 14 || type == 17 || type == 18 ||
                       (type == 1 && qe_option_getint(qe, QRP_KEY_MSGSUBTYPE, 0) == 131);
        if (!allowed) return 8;
    }
    if (!source || !c) return 0;
    typed_address_t *fs = &c->addressinfo[ADDRESSINFO_FORCED][ADDRESSINFO_SOURCE][ADDRESSINFO_OUT];
    typed_address_t *ds = &c->addressinfo[ADDRESSINFO_DEFAULT][ADDRESSINFO_SOURCE][ADDRESSINFO_OUT];
    if (fs->address && vbuf_length(fs->address) > 0) {
        vbuf_init(source);
        vbuf_appendbuf(source, fs->address);
    } else if (vbuf_length(source) == 0 && ds->address) {
        vbuf_appendbuf(source, ds->address);
    }
    return 0;
}

// Received messages: the forced address, else the message's own, else the default.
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
