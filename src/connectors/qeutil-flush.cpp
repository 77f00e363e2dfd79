// Emptying every queue at shutdown.
#include "connectors/connector.h"
#include "connectors/qeutil.h"
#include "foundation/log.h"
#include "foundation/pbuf.h"
#include "foundation/tree.h"

namespace {

int take_all(void *, void *) {
    return 1;
}

}  // namespace

extern "C" void queues_flush(int flush) {
    for (int i = 0; connectors && i < pbuf_size(connectors); i++) {
        auto *c = static_cast<connector_t *>(pbuf_getat(connectors, i));
        if (!c || (connector_getflags(c, CONNECTOR_FLAGS2) & CONNECTOR_FLAG2_REMOVED)) continue;
        connectorchild_t *dummy = connector_getdummychild(c);
        xlog_cb2(connectorchild_logcheck, dummy, c->name, XLOG_FAC_CONNECTOR | XLOG_DEBUG,
                 "%s: %s flushing queues\n", __func__, c->name);
        queue_clear(dummy, c->unrouted, flush);
        // The lists leave the tree before they are destroyed, so nothing found through it
        // later points at freed memory.
        pbuf_t *lists;
        {
            mutex_guard_t g(c->queuelock);
            lists = c->queues ? tree_extractbyfunc(c->queues, take_all, nullptr) : nullptr;
        }
        for (int j = 0; lists && j < pbuf_size(lists); j++) {
            auto *list = static_cast<list_t *>(pbuf_getat(lists, j));
            queue_clear(dummy, list, flush);
            list_destroy(list);
        }
        pbuf_free(lists);
    }
    orphans_flush(flush);
}
