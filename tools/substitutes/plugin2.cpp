/* Daemon-only functions that the shared modules call, answered neutrally for the tools. */
#include "services/plugin.h"

extern "C" {

/* Marks this object, so that a check can prove kuvd never links it. */
int kuv_tool_substitute_plugin2 = 1;

int plugin_call(http_pluginconfig_t *config, pluginrequest_t *request,
                pluginresponse_t **response) {
    return {};
}
void plugin_foreach_ro(void (*func)(http_pluginconfig_t *cfg, void *arg), void *arg) {}
int pluginconfig_have(http_pluginconfig_t *config, int function) {
    return {};
}
pluginrequest_t *pluginrequest_dup(const pluginrequest_t *request) {
    return {};
}
void pluginresponse_free(pluginresponse_t *response) {}
/* The tools have no URL handlers: no request is taken, no connection holds their state. */
int http_call_plugin(http_request_t *req) {
    return {};
}
void http_plugin_info_free(connectorchild_t *cc) {}
const char *plugin_function_name(int function) {
    return "unknown";
}
/* No connector of the tools is served by a script driver. */
int dll_wuj_call(connectorchild_t *cc, int funcno, struct dll_encoder_arg_s *arg) {
    return 2;
}

}  // extern "C"
