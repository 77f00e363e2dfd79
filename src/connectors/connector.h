/* What the foundation, message and store layers use of the connector engine: the members
 * of the connector and instance records they read, and the engine calls they make. The
 * engine links the real functions; the tools and the unit tests link neutral stand-ins.
 * Only the members read by those layers are declared here. */
#ifndef KUV_CONNECTORS_CONNECTOR_H
#define KUV_CONNECTORS_CONNECTOR_H

#include <stdint.h>
#include <time.h>

#include "foundation/lock.h"
#include "foundation/vbuf.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct pbuf_t pbuf_t;
typedef struct tree_t tree_t;
typedef struct rotate_params_s rotate_params_t;
typedef struct accessuser_s accessuser_t;
typedef struct QE QE;
typedef struct dlrinfo_t dlrinfo_t;
typedef struct dlr_messageinfo_t dlr_messageinfo_t;
typedef struct map_s map_t;
typedef struct satpool_t satpool_t;
typedef struct dirinfo_t dirinfo_t;
typedef struct logdata_t logdata_t;
typedef struct proxyentryinfo_t proxyentryinfo_t;

typedef enum protocol_e {
    PROTOCOL_NONE = 0,
    PROTOCOL_QRP = 1,
    PROTOCOL_HTTP = 2,
    PROTOCOL_SMTP = 3,
    PROTOCOL_UCP = 4,
    PROTOCOL_CIMD = 5,
    PROTOCOL_CIMD2 = 6,
    PROTOCOL_TAP = 7,
    PROTOCOL_SMPP = 8,
    PROTOCOL_OIS = 9,
    PROTOCOL_GSM = 10,
    PROTOCOL_YOQ = 11,
    PROTOCOL_FAX = 13,
    PROTOCOL_MM1 = 14,
    PROTOCOL_EAIF = 15,
    PROTOCOL_MM7 = 16,
    PROTOCOL_PAP = 17,
    PROTOCOL_CMGPAP = 18,
    PROTOCOL_DLL = 19,
    PROTOCOL_ROUTE = 20
} protocol_t;

typedef enum subprotocol_e {
    SUBPROTOCOL_DEFAULT = 0,
    SUBPROTOCOL_MOBILEWAY = 1,
    SUBPROTOCOL_SWAPCOM = 2,
    SUBPROTOCOL_TMOBILE = 3,
    SUBPROTOCOL_SMSCI = 4,
    SUBPROTOCOL_PPG = 5,
    SUBPROTOCOL_DYNAMIC = 6,
    SUBPROTOCOL_SYNIVERSE_HLR = 7,
    SUBPROTOCOL_TYNTEC_HLR = 8,
    SUBPROTOCOL_JSON = 9
} subprotocol_t;

/* Connector types. */
#define CONNECTOR_TYPE_INCOMING 1
#define CONNECTOR_TYPE_OUTGOING 2

/* Bits of the three flag words read by the lower layers (connector_getflags index 0, 1, 2). */
#define CONNECTOR_FLAG_DLRIGNOREKEYWORD 0x100
#define CONNECTOR_FLAG_USEDELTIME 0x8000
#define CONNECTOR_FLAG2_DLR_ERR_HEX 0x2
#define CONNECTOR_FLAG2_REMOVED 0x400
#define CONNECTOR_FLAG2_SET_DLR_TEXT 0x80000
#define CONNECTOR_FLAG3_DLR_TO_SAME_IP 0x400

/* Events of the connector event log. */
typedef enum connector_event_e {
    CONNECTOR_EVENT_CONNECT = 0,
    CONNECTOR_EVENT_DISCONNECT = 1,
    CONNECTOR_EVENT_LOGIN = 2,
    CONNECTOR_EVENT_LOGOUT = 3,
    CONNECTOR_EVENT_SEND = 4,
    CONNECTOR_EVENT_RECEIVE = 5,
    CONNECTOR_EVENT_TRUNCATE = 6,
    CONNECTOR_EVENT_REJECT = 7,
    CONNECTOR_EVENT_EXECFAIL = 8,
    CONNECTOR_EVENT_MAXFAIL = 9,
    CONNECTOR_EVENT_EXPIRE = 10,
    CONNECTOR_EVENT_FILTER = 11,
    CONNECTOR_EVENT_PLUGIN = 12,
    CONNECTOR_EVENT_PACKET = 13,
    CONNECTOR_EVENT_QUERY = 14,
    CONNECTOR_EVENT_DELETE = 15
} connector_event_t;

/* One configured connector. */
typedef struct connector_s {
    char *name;
    int type; /* CONNECTOR_TYPE_INCOMING or CONNECTOR_TYPE_OUTGOING */
    protocol_t protocol;
    subprotocol_t subprotocol;
    int mms_charcode;               /* MMS_TEXT_CHARSET, 0 when unset */
    rotate_params_t *rotate_params; /* the connector's ROTATELOGS, all fields 0 when unset */
    pbuf_t *urlhandlers;            /* http_pluginconfig_t, or NULL */
    mutex_t *flaglock;              /* guards flags, flags2, flags3 */
    int flags, flags2, flags3;
    mutex_t *queuelock; /* guards queues */
    tree_t *queues;     /* per-user queue lists */
    satpool_t *satpool_create, *satpool_create_in;
    pbuf_t *satpool_lookup, *satpool_lookup_in; /* satpool_t in configured order, or NULL */
    int dlrminmatchlength;
    int dlr_idstrip;
    char *dlr_failover; /* DLR_FAILOVER connector name, or NULL */
    int dlr_expires_status;
    map_t *errorcode_map; /* ERRORCODE_MAP, or NULL */
} connector_t;

/* One running instance of a connector. */
typedef struct connectorchild_s {
    connector_t *connector;
    char *nameno;     /* "(name,instance)", written after the function name in log lines */
    accessuser_t *au; /* the logged-in user, or NULL; read under userlock */
    mutex_t *userlock;
    char *remoteip; /* remote address of the session */
} connectorchild_t;

/* A thread's snapshot of its instance. */
typedef struct connectorthread_s {
    connectorchild_t *cc;
    vbuf_t *username; /* the user logged in on the session */
} connectorthread_t;

/* What a sending instance asks the queue-entry store for. */
typedef struct qe_match_s {
    connectorchild_t *cc;
    vbuf_t *username; /* the user that the instance serves */
} qe_match_t;

/* One route-status record. */
typedef struct qeinfo_s {
    int status; /* qrp_status_t */
    time_t startsecs;
    vbuf_t username;
} qeinfo_t;

/* A connector group (CONNECTORGROUP section): a route target may name one instead of
 * connectors. Groups are never freed while the process runs. */
typedef struct connectorgroup_t {
    char *name;
} connectorgroup_t;

/* All configured connectors. */
extern pbuf_t *connectors;
/* Every connector group (connectorgroup_t), or NULL before the first is made. */
extern pbuf_t *groups;

/* Connectors, instances and their log. */
connector_t *connector_getbyname(const char *name);
int connector_getflags(connector_t *connector, int index);
connectorchild_t *connector_getdummychild(connector_t *connector);
long connector_option_getint(connector_t *connector, int key, long defval);
const char *connector_option_get2(connector_t *connector, int key, int *len);
const char *connector_getprotocolstr(int protocol);
/* The level test of connector log lines (an xlog_check_fn over a connectorchild_t): 1 when
 * the connector's own LOGLEVEL (DLR_LOGLEVEL for the report facility) admits the line, and
 * for a NULL instance. */
int connectorchild_logcheck(void *cc, int flags);
void connector_log(int level, int event, connectorchild_t *cc, logdata_t *data);
logdata_t *logdata_create1(int flags, int errorcode);
/* Writes the message's event line; consumes data. */
void connector_log_qe(connectorchild_t *cc, int event, QE *qe, logdata_t *data);
void connectorgroup_foreach(void (*func)(const char *name, pbuf_t *items, void *arg), void *arg);
/* The group of that name unless it left the configuration, else NULL. */
connectorgroup_t *connectorgroup_get(const char *name);
/* The stop test of connects and handshakes (a kuv_func_stop_t over a connectorchild_t). */
int connector_shouldterminate(void *cc);
void cc_setflags(connectorchild_t *cc, int flags);
void connector_disconnect(connectorchild_t *cc);
connectorchild_t *connector_getmyproxycc(connectorchild_t *cc);
int cc_getproxystate(connectorchild_t *cc);

/* Messages. From connector_handle_received and connector_routeto on the engine owns the
 * message (it frees it on every refusal). */
QE *connector_createqe(connectorchild_t *cc);
QE *connector_build_forward_delete_qe(connectorchild_t *cc, dlr_messageinfo_t *info, int ton,
                                      int npi);
int connector_setformattedaddresses(connectorchild_t *cc, QE *qe, vbuf_t *source,
                                    vbuf_t *destination);
/* The report request to send with the message at sending time (a dlrvalue_t), or 0. */
int connector_dlrvalue(connectorchild_t *cc, QE *qe, vbuf_t *sourceaddr, vbuf_t *destaddr);
int connector_handle_received(connectorchild_t *cc, QE *qe, vbuf_t *idbuf, vbuf_t *statustext);
int connector_routeto(connectorchild_t *cc, QE *qe, int flags, connector_t *target, vbuf_t *idbuf);
void connector_terminateqe(connectorchild_t *cc, QE *qe, int event, int eventflags, int status,
                           int errorcode);
void connector_delete_qe(connectorchild_t *cc, const char *id);
/* The caller owns the message it gets. */
QE *connector_queue_extractid_anywhere(const char *id, const char *username, int admin, int *status,
                                       connector_t **found, const char *connname);
void connector_plugin_dlr(connectorchild_t *cc, int func, dlrinfo_t *info);
void connector_plugin_result(connectorchild_t *cc, int func, QE *qe, int status, const char *text);
void qe_free(QE *qe);
void qe_free2(QE *qe, int unlink);
void qe_unlink(QE *qe);
void proxyentryinfo_free(proxyentryinfo_t *info);

/* Queues. */
int connector_add_to_user(connector_t *connector, QE *qe, int save, int isnew);
int connector_load_one(QE *qe, const char *connname, int *save);
void orphans_foreach(void (*func)(QE *qe, void *arg), void *arg, int unlock);
int queues_loadfile(const char *dir, const char *filename, dirinfo_t *node);
int queues_insert(QE *qe);
int connector_queuesize(connector_t *connector, time_t now, int withstore);

/* Route status. */
void qeinfo_init(qeinfo_t *info);
void qeinfo_destroy(qeinfo_t *info);
/* B+tree order of route-status keys: shorter first, equal lengths by their bytes. */
int qeinfo_compare(const char *a, int lena, const char *b, int lenb);
void qeinfo_update(qeinfo_t *info, int status, QE *qe);
void routelog_updatestatus(const char *id, dlrinfo_t *info);

/* The PDU log (drivers write their own lines). Bit 1: the text PDU log is wanted for the
 * instance; bit 2: the SQL PDU log. */
int connector_logpdu(connectorchild_t *cc);
/* One pdulog row; trn and status below 0 leave their columns out. */
void connector_logpdu_db(connectorchild_t *cc, int incoming, int trn, int status,
                         const char *operation, const char *pdu);

#ifdef __cplusplus
}
#endif

#endif
