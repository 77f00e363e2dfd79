/* Daemon-only functions that the shared modules call, answered neutrally for the tools. */
#include "services/access.h"

extern "C" {

/* Marks this object, so that a check can prove kuvd never links it. */
int kuv_tool_substitute_access2 = 1;

void access_autologin(connectorchild_t *cc) {}
void access_charge(connectorchild_t *cc) {}
int access_checkcredit_for_pdus(connectorchild_t *cc, int npdus, const char *column) {
    return {};
}
accessuserholder_t **access_connector_auh(connector_t *connector) {
    return {};
}
void access_connector_free(connector_t *connector) {}
accessuserholder_t *access_connector_store(const connector_t *connector) {
    return {};
}
int access_getpermission(connectorchild_t *cc) {
    return {};
}
accessuser_t *accessuser_getau(connectorchild_t *cc, const char *user) {
    return {};
}
int accessuser_load(connector_t *connector, const char *filename) {
    return {};
}
int accessuser_load_refresh(connector_t *connector, const char *filename) {
    return {};
}
int accessuser_login(connectorchild_t *cc, const char *user, const char *password) {
    return {};
}
void accessuser_release(connectorchild_t *cc, accessuser_t *au) {}
void accessuser_verify(accessuserholder_t *auh) {}
void au_validate_source(accessuser_t *au, vbuf_t *source) {}
void connector_set_userdb(connector_t *connector, const char *profilename) {}
void access_chargemore(connectorchild_t *cc, QE *qe) {}
// The HTTP layer's server half asks these; a tool serves no HTTP client, so nobody logs in.
int accessuser_login2(connectorchild_t *cc, const char *user, const char *password,
                      const char *impersonate, int flags, const char *creditcolumn) {
    return ACCESS_DENIED;
}
accessuser_t *accessuserholder_find(accessuserholder_t *auh, const char *user) {
    return {};
}
int accessuser_validate(connectorchild_t *cc, accessuser_t *au, const char *user,
                        const char *password) {
    return 0;
}
// The SMTP server's CRAM-MD5 check of an account; a tool serves no mail client.
int access_validate(connectorchild_t *cc, accessuser_t *au) {
    return ACCESS_DENIED;
}
int access_get_charge_balance(connectorchild_t *cc, vbuf_t *out, const char *column,
                              const char *user) {
    return -1;
}

}  // extern "C"
