/* No TLS in kuvlfa and hostprobe: no session is ever made, so nothing is read or written. */
#include <stdlib.h>

#include "foundation/tcp.h"

extern "C" {

/* Marks this object, so that a check can prove kuvd never links it. */
int kuv_tool_substitute_ssl2 = 1;

SSL *ssl_new(sslinfo_t *sslinfo, int fd, int is_outgoing, const char *host, vbuf_t *ssl_version,
             kuv_func_stop_t stopfunc, void *obj) {
    return nullptr;
}
int ssl_read(SSL *ssl, void *buf, int size) {
    return 0;
}
int ssl_write(SSL *ssl, const void *buf, int size) {
    return 0;
}
int ssl_pending(SSL *ssl) {
    return 0;
}
void ssl_destroy(SSL *ssl) {}
uint64_t ssl_random(void) {
    return uint64_t(random());
}

}  // extern "C"
