/* The connector event log and the PDU log, to files and SQL (connector-log.cpp). */
#ifndef KUV_CONNECTORS_CONNECTOR_LOG_H
#define KUV_CONNECTORS_CONNECTOR_LOG_H

#include "connectors/connector-types.h"
#include "foundation/log.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The connector event log and PDU log. Record flags: */
#define LOGDATA_FLAG_OK 0x1
#define LOGDATA_FLAG_ORPHANED 0x2
#define LOGDATA_FLAG_DLR 0x4
#define LOGDATA_FLAG_NOTIFICATION 0x8
#define LOGDATA_FLAG_BEGIN 0x10
#define LOGDATA_FLAG_END 0x20
#define LOGDATA_FLAG_QUERY 0x40
#define LOGDATA_FLAG_DELETE 0x80
#define LOGDATA_FLAG_MODIFY 0x200

struct logdata_t {
    int errcode;
    int flags;
    const char *reason; /* not owned; "" counts as none */
    QE *qe;
    qepdu_t *qepdu;
    vbuf_t *udhbuf; /* owned */
    vbuf_t notebuf; /* on notedata: the head of the line, the SQL reason column */
    char notedata[1024];
};

extern const char *const connectorevents[16];

logdata_t *logdata_create2(int flags, int errorcode, const char *reason);
void logdata_free(logdata_t *data);
void connector_log_qepdu(connectorchild_t *cc, qepdu_t *pdu, logdata_t *data);
void logdata_printon(connectorchild_t *cc, logdata_t *data, int event, const char *timebuf,
                     vbuf_t *line);
void logdata_print_option(connectorchild_t *cc, QE *qe, struct qrp_option *option, vbuf_t *line);
void logdata_savedb(connectorchild_t *cc, logdata_t *data, int event, time_t now);
int connector_logpdu(connectorchild_t *cc);
void connector_logpdu_connection(connectorchild_t *cc, int event, int incoming, int error,
                                 const char *remoteip, const char *sockaddr, const char *port,
                                 const char *tlsversion);
void connector_logpdu_db(connectorchild_t *cc, int incoming, int trn, int status,
                         const char *operation, const char *pdu);
int connector_get_loglevels(connector_t *connector, int *dlrlevel);
int connector_logcheck(connector_t *connector, int flags);
/* connector_logcheck inline, for callers that test a line's level before making it: the levels
 * are read whole without the connector's lock (a line that is off costs no call). */
static inline int connector_log_wanted(const connector_t *connector, int flags) {
    if (!connector) return 1;
    int level = XLOG_FACILITY(flags) == XLOG_FAC_DLR
                    ? __atomic_load_n(&connector->dlr_loglevel, __ATOMIC_RELAXED)
                    : __atomic_load_n(&connector->loglevel, __ATOMIC_RELAXED);
    return level >= XLOG_LEVEL(flags);
}

#ifdef __cplusplus
}
#endif

#endif
