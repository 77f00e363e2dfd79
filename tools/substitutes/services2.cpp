/* Daemon-only functions that the shared modules call, answered neutrally for the tools. */
#include "services/acl.h"
#include "services/filterlist.h"
#include "services/ipaccess.h"
#include "services/kuvd.h"
#include "services/qrp.h"

extern "C" {

/* Marks this object, so that a check can prove kuvd never links it. */
int kuv_tool_substitute_services2 = 1;

/* Set, so that every address check of the tools gets the answer of security_docheck below. */
int acl_global_lists = 1;
int access_ok_for_anybody(connectorchild_t *cc) {
    return {};
}
void acl_destroy(acl_t *acl) {}
acl_t *acl_load(const char *filename, int type) {
    return {};
}
filterlist_t *filterlist_findbyname(const char *filename) {
    return {};
}
dbprofile_t *globalprofile;
int globalprofile_schema;
int ipaccess_add(pbuf_t **list, const char *host, int width) {
    return {};
}
int ipaccess_globally_allowed(const kuv_ipaddr_t *addr, int *count) {
    return {};
}
int ipaccess_globally_denied(const kuv_ipaddr_t *addr) {
    return {};
}
int ipaccess_isok(pbuf_t *list, const kuv_ipaddr_t *addr) {
    return {};
}
pbuf_t *ipaccess_list_create(void) {
    return {};
}
void ipaccess_parse_vbufs(pbuf_t *texts, pbuf_t **list) {}
int kuvd_refresh(int closeall, connectorchild_t *initiator) {
    return {};
}
int kuvd_refresh_run(int closeall, connectorchild_t *initiator, vbuf_t *notes, pbuf_t **lines) {
    if (lines) *lines = nullptr;
    return {};
}
int persistfiles;
int qrp_server(connectorthread_t *ct) {
    return {};
}
/* The daemon with no black or white list accepts every address; 0 would read as a refusal. */
int security_docheck(connectorchild_t *cc, const char *address, int kind) {
    return ACL_ACCESS_OK;
}

}  // extern "C"
