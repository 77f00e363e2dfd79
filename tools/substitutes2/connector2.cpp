/* The connector core as kuvlfa and hostprobe see it: no connector runs, so every question gets
 * a neutral answer; only the name tables are the daemon's, for what the shared modules print. */
#include "connectors/connector-convert.h"
#include "connectors/connector-log.h"
#include "connectors/connector-refresh.h"
#include "connectors/connector-route.h"
#include "connectors/connector.h"
#include "connectors/connectorgroup.h"
#include "connectors/proxy.h"
#include "foundation/memory.h"
#include "foundation/pbuf.h"
#include "messages/dlr.h"

extern "C" {

/* Marks this object, so that a check can prove kuvd never links it. */
int kuv_tool_substitute_connector2 = 1;

int connector_dlrvalue(connectorchild_t *cc, QE *qe, vbuf_t *sourceaddr, vbuf_t *destaddr) {
    return 0;
}
const char *connector_option_get(connector_t *connector, int key) {
    return nullptr;
}
const char *connector_option_get2(connector_t *connector, int key, int *len) {
    // The length is zeroed along with the null result, so a caller that looks only at the length
    // sees an empty value. A null len is accepted.
    if (len) *len = 0;
    return nullptr;
}
long connector_option_getint(connector_t *connector, int key, long defval) {
    // Hands back the caller's own default, so each numeric option behaves as if it were not set.
    return defval;
}
int connector_getaddrton(connector_t *connector, QE *qe, int sourcedest, int inout,
                         const char *address) {
    return 0;
}
// The result points into the connector and is not a copy: it must not be used after
// connector_clear has freed the name.
const char *connector_name(connector_t *connector) {
    return connector ? connector->name : nullptr;
}
int connector_shouldterminate(void *cc) {
    return 0;
}
void dlr_free(dlr_t *dlr) {}
void dlr_setsubmitted_or_fake(connectorchild_t *cc, QE *qe, vbuf_t *source, vbuf_t *dest) {}
void proxy_clear(proxyconfig_t *proxy) {}
connectorchild_t *connector_getmyproxycc(connectorchild_t *cc) {
    return nullptr;
}
// Whatever a shared module wants to log is logged.
int connector_logcheck(connector_t *connector, int flags) {
    return 1;
}
int connectorchild_logcheck(void *cc, int flags) {
    return 1;
}
void connector_log(int level, int event, connectorchild_t *cc, logdata_t *data) {}
// The null result can go straight to connector_log, which ignores its data argument.
logdata_t *logdata_create2(int flags, int errorcode, const char *reason) {
    return nullptr;
}
// Releases the structure itself as well as its members, whatever the value of everything, so the
// caller's pointer is dead afterwards. A null connector is ignored.
void connector_clear(connector_t *connector, int everything) {
    if (!connector) return;
    if (connector->urlhandlers) pbuf_free(connector->urlhandlers);
    // The members go before the structure, because their pointers are read out of it.
    zot_free(connector->name);
    zot_free(connector);
}
int connector_uses_xauth(connector_t *connector) {
    return 0;
}
const char *connector_getprotocolstr(int protocol) {
    // The position in the table is the protocol number, so a new name belongs at the end: 2 gives
    // "HTTP" and 20, the last, gives "ROUTE".
    static const char *const names[] = {"UNK", "QRP",  "HTTP", "SMTP", "UCP", "CIMD", "CIMD2",
                                        "TAP", "SMPP", "OIS",  "GSM",  "YOQ", "cdr",  "FAX",
                                        "MM1", "EAIF", "MM7",  "PAP",  "CMG", "DLL",  "ROUTE"};
    // Negative numbers and those from 21 up give an empty string, so the result can be printed
    // without a null check.
    if (protocol < 0 || protocol >= int(sizeof names / sizeof names[0])) return "";
    return names[protocol];
}
int connector_checkrefresh(connectorchild_t *cc, int isreader) {
    return 0;
}
int connector_getflags(connector_t *connector, connector_flagword_t index) {
    return 0;
}
int connector_get_vp(connector_t *connector, QE *qe) {
    return 0;
}
// func is not called even once, so whatever arg points to stays as the caller set it.
void connectorgroup_foreach(void (*func)(const char *name, pbuf_t *items, void *arg), void *arg) {}
const char *connector_getstatestr(int state) {
    // The empty entries at 5 to 7 keep "BOUND" at index 8; those states print as nothing, just
    // like one out of range.
    static const char *const names[] = {"", "CONN", "IDLE", "ERROR", "DEAD", "", "", "", "BOUND"};
    if (state < 0 || state >= int(sizeof names / sizeof names[0])) return "";
    return names[state];
}
const char *connector_gettypestr(int type) {
    return type == CONNECTOR_TYPE_INCOMING ? "IN" : type == CONNECTOR_TYPE_OUTGOING ? "OUT" : "UNK";
}
// Leaves *responsep unwritten, so a caller that reads it must set it beforehand.
int connector_call_single_plugin(connectorchild_t *cc, pluginusage_t *plugin, int function, QE *qe,
                                 pluginresponse_t **responsep) {
    return 0;
}

}  // extern "C"
