// HLR lookups of the HTTP server. A lookup waits for its report in the request that asked
// for it; the HTTP server is not built yet, so no request ever waits and a lookup's report
// finds nobody to hand its result to.
#include "webmail/hlrlookup.h"

#include "connectors/connector-logline.h"
#include "messages/keyword.h"
#include "messages/queue.h"

extern "C" void hlrlookup_reply(connectorchild_t *cc, QE *qe) {
    const char *id = qe ? qe_option_get(qe, QRP_KEY_MESSAGEIDIN) : nullptr;
    if (!id) return;
    CLOG(cc, XLOG_DEBUG, "%s: %s no lookup waits for `%s'\n", __func__, ccname(cc), id);
}
