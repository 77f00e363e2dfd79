/* What the SMPP session, sending, receiving and receipt files share and nobody else needs:
 * the log line helper, text helpers over vbuf_t, and the session version of an instance. */
#ifndef KUV_SMSC_SMPP_PRIVATE_H
#define KUV_SMSC_SMPP_PRIVATE_H

#include <stdarg.h>
#include <stdio.h>

#include "connectors/connector-logline.h"
#include "connectors/connector-types.h"
#include "foundation/log.h"
#include "foundation/vbuf.h"

/* A body announced beyond the limit is passed over within this many seconds. */
#define SMPP_SKIP_SECONDS 10

/* Lines of the instance's connector, with its own level tested before the call. */
#define SLOG(cc, level, ...) CLOG(cc, level, __VA_ARGS__)
#define SDLOG(cc, level, ...) DLRLOG(cc, level, __VA_ARGS__)

/* Replaces the text of a buffer. */
static inline void sset(vbuf_t *v, const char *text, int len = -1) {
    vbuf_init(v);
    if (text) vbuf_append2(v, text, len < 0 ? -1 : len);
}

static inline void sappendf(vbuf_t *v, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
static inline void sappendf(vbuf_t *v, const char *fmt, ...) {
    char buf[512];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    if (n > 0) vbuf_append2(v, buf, n < int(sizeof buf) ? n : int(sizeof buf) - 1);
}

extern "C" {
/* The interface version of the instance's current session (decimal: 33, 34, 50; 0 before
 * any bind). The instance record has no member of its own for it, so it is kept in the
 * driver's word of the instance (driverinfo) as a number, which needs no release. */
int smpp_session_version(connectorchild_t *cc);
void smpp_set_session_version(connectorchild_t *cc, int version);

/* The SMPPTZ text of a connector for absolute times, or NULL for the local offset. The
 * connector record holds no SMPPTZ yet, so every connector writes the local offset. */
static inline const char *smpp_connector_tz(connector_t *) {
    return nullptr;
}

/* The plain session proxy (PROXY without RAW). smpp_proxy_login and smpp_proxy_logout take
 * a client's bind or unbind on a paired session and relay it to the partners (1), or leave
 * it to the ordinary handling (0); smpp_proxy_bind_reply passes a partner's bind result on
 * to its masters. */
int smpp_proxy_login(connectorthread_t *ct, struct smpp_op_t *op);
int smpp_proxy_logout(connectorthread_t *ct, struct smpp_op_t *op);
void smpp_proxy_bind_reply(connectorchild_t *cc, int status);
}

#endif
