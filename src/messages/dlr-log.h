/* Log lines and small text helpers shared by the report module's source files only. */
#ifndef KUV_MESSAGES_DLR_LOG_H
#define KUV_MESSAGES_DLR_LOG_H

#include "connectors/connector-logline.h"
#include "foundation/log.h"

#define DLOG(level, ...) xlog(XLOG_FAC_DLR | (level), __VA_ARGS__)

/* The text, or "" for none. */
static inline const char *nn(const char *s) {
    return s ? s : "";
}

static inline bool nonempty(const char *s) {
    return s && *s;
}

#endif
