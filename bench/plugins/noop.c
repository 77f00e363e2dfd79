/* A plugin library that does nothing: its before_receive hook lets every message go on. The
 * road benchmark measures what a library plugin costs a message. */
#include "services/plugin.h"

int before_receive(void *config, pluginrequest_t *request, pluginresponse_t *response) {
    (void)config;
    (void)request;
    (void)response;
    return 0;
}
