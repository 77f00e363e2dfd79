/* Log lines of an instance inside the engine: a level test that follows the connector's own
 * LOGLEVEL (the instance's display name, ccname, is in connector.h). Shared by the engine's
 * source files only. */
#ifndef KUV_CONNECTORS_CONNECTOR_LOGLINE_H
#define KUV_CONNECTORS_CONNECTOR_LOGLINE_H

#include "connectors/connector.h"
#include "foundation/log.h"

/* Whether the instance's connector logs lines of this level: the test the log call makes,
 * made before the line's arguments are worked out; most debug lines of a busy instance stop
 * here. */
static inline bool cc_logs(connectorchild_t *cc, int level) {
    return !cc || !cc->connector ||
           __atomic_load_n(&cc->connector->loglevel, __ATOMIC_RELAXED) >= level;
}

#define CLOG(cc, level, ...)                                                      \
    do {                                                                          \
        if (cc_logs((cc), (level)))                                               \
            xlog_cb2(connectorchild_logcheck, (cc),                               \
                     ((cc) && (cc)->connector) ? (cc)->connector->name : nullptr, \
                     XLOG_FAC_CONNECTOR | (level), __VA_ARGS__);                  \
    } while (0)

#endif
