/* Daemon-only functions that the shared modules call, answered neutrally for the tools. */
#include "webmail/modem.h"
#include "webmail/webmail.h"

extern "C" {

/* Marks this object, so that a check can prove kuvd never links it. */
int kuv_tool_substitute_webmail2 = 1;

int gsm_decode(const char *hex, char *out, int count, int fillbits) {
    return {};
}
int gsm_decode2(const unsigned char *octets, char *out, int count, int fillbits) {
    return {};
}
int gsm_encode2(const char *chars, unsigned char *out, int count, int fillbits) {
    return {};
}
void gsm_func_setup(connector_t *connector) {}
int gsm_serve(connectorthread_t *ct) {
    return {};
}
void http_func_setup(connector_t *connector) {}
int http_serve(connectorthread_t *ct) {
    return {};
}
int http_server(connectorthread_t *ct) {
    return {};
}
int mms_serve(connectorthread_t *ct) {
    return {};
}
int modem_answer(connectorchild_t *cc) {
    return {};
}
int modem_connect(connectorchild_t *cc, const char *number) {
    return {};
}
void modem_disconnect(connectorchild_t *cc, int keepopen) {}
int modem_open(connectorchild_t *cc) {
    return {};
}
int mwait_for_message(FaxData *FD, const char *text, deadline_t *deadline) {
    return {};
}
void smtp_func_setup(connector_t *connector) {}
int smtp_serve(connectorthread_t *ct) {
    return {};
}
int smtp_server(connectorthread_t *ct) {
    return {};
}
void yoq_func_setup(connector_t *connector) {}
int yoq_serve(connectorthread_t *ct) {
    return {};
}

}  // extern "C"
