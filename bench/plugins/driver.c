/* A driver library for the driver-library benchmark: each message becomes one form-URL
 * request of its destination and text, and any reply completes it. */
#define _GNU_SOURCE
#include "webmail/dll.h"

int driver_setup(const char *config, connector_t *connector) {
    (void)config;
    (void)connector;
    return 0;
}

int driver_encodemessage(connectorchild_t *cc, dll_encoder_arg_t *a) {
    (void)cc;
    if (!a->first) return 0;
    vbuf_append(&a->vbuf, "to=");
    if (a->message && a->message->destaddr) vbuf_append(&a->vbuf, a->message->destaddr);
    vbuf_append(&a->vbuf, "&text=");
    if (a->message && a->message->message) vbuf_appendbuf(&a->vbuf, a->message->message);
    return 1;
}
