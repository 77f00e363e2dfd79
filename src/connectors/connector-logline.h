/* Log lines of an instance or a connector: a level test that follows the connector's own
 * LOGLEVEL (the instance's display name, ccname, is in connector-types.h). Shared by the engine's,
 * the drivers' and the report module's source files. */
#ifndef KUV_CONNECTORS_CONNECTOR_LOGLINE_H
#define KUV_CONNECTORS_CONNECTOR_LOGLINE_H

#include "connectors/connector-log.h"
#include "connectors/connector.h"
#include "foundation/log.h"

/* Whether the instance's connector logs lines of this level: the test the log call makes,
 * made before the line's arguments are worked out; most debug lines of a busy instance stop
 * here. */
static inline bool cc_logs(connectorchild_t *cc, int level) {
    return !cc || !cc->connector ||
           __atomic_load_n(&cc->connector->loglevel, __ATOMIC_RELAXED) >= level;
}

/* The same test for any facility, as connectorchild_logcheck makes it in xlog_cb2 (the report
 * facility follows the connector's DLR level). */
static inline int cc_logs_at(connectorchild_t *cc, int flags) {
    return !cc || connector_log_wanted(cc->connector, flags);
}

/* A line of the instance's connector in a facility, made only when the connector logs it. */
#define CLOG_AT(cc, flags, ...)                                                            \
    do {                                                                                   \
        if (cc_logs_at((cc), (flags)))                                                     \
            xlog_cb2(connectorchild_logcheck, (cc),                                        \
                     ((cc) && (cc)->connector) ? (cc)->connector->name : nullptr, (flags), \
                     __VA_ARGS__);                                                         \
    } while (0)
#define CLOG(cc, level, ...) CLOG_AT(cc, XLOG_FAC_CONNECTOR | (level), __VA_ARGS__)
#define DLRLOG(cc, level, ...) CLOG_AT(cc, XLOG_FAC_DLR | (level), __VA_ARGS__)

/* A line of a connector itself, through its dummy instance. */
#define CONNLOG(c, level, ...)                                                                    \
    xlog_cb2(connectorchild_logcheck, (c) ? (c)->dummychild : nullptr, (c) ? (c)->name : nullptr, \
             XLOG_FAC_CONNECTOR | (level), __VA_ARGS__)

/* A line of a connector itself through its dummy instance's level test, written with the
 * connector's ROTATELOGS settings and the level alone as flags (no facility): the lines of
 * reading, parsing and building connectors and of loading their plugins. */
#define CONNFILELOG(c, level, ...)                                                            \
    xlog_cb(connectorchild_logcheck, connector_getdummychild(c), (c)->rotate_params, (level), \
            __VA_ARGS__)

#endif
