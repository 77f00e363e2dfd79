/* The report facility's log line, for the report module and the modules on a report's road. */
#ifndef KUV_MESSAGES_DLR_LOG_H
#define KUV_MESSAGES_DLR_LOG_H

#include "connectors/connector-logline.h"
#include "foundation/log.h"
#include "foundation/string.h"

/* Tested before the call: a report's road passes a score of debug lines that are mostly off. */
#define DLOG(level, ...)                                                                    \
    do {                                                                                    \
        if (xlog_wanted(XLOG_FAC_DLR | (level))) xlog(XLOG_FAC_DLR | (level), __VA_ARGS__); \
    } while (0)

#endif
