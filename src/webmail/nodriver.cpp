// Connectors whose protocol has no driver yet. They stay configured (so that server.cfg,
// refresh and the queues work for them) but never exchange a message.
#include "webmail/nodriver.h"

#include "connectors/connector-logline.h"
#include "foundation/log.h"
#include "foundation/util.h"

extern "C" {

void nodriver_setup(connector_t *c, const char *protocol) {
    if (!c) return;
    xlog_cb(connectorchild_logcheck, connector_getdummychild(c), c->rotate_params, XLOG_WARNING,
            "%s: connector %s: %s has no driver yet, the connector exchanges no messages\n",
            "connector_createone", c->name ? c->name : "", protocol);
}

int nodriver_serve(connectorthread_t *ct, const char *protocol) {
    if (!ct) return 0;
    connectorchild_t *cc = ct->cc;
    CLOG(cc, XLOG_DEBUG, "%s: %s no %s driver, the queue waits until the instance ends\n", __func__,
         ccname(cc), protocol);
    // Short naps keep a stop or refresh as prompt as for any other idle instance.
    for (;;) {
        ct_update(ct);
        if (ct_early_exit(ct, 1)) return 0;
        xpause(100);
    }
}

int nodriver_server(connectorthread_t *ct, const char *protocol) {
    connectorchild_t *cc = ct ? ct->cc : nullptr;
    CLOG(cc, XLOG_DEBUG, "%s: %s no %s server, closing the connection\n", __func__, ccname(cc),
         protocol);
    return -1;
}

}  // extern "C"
