/* Daemon-only functions that the shared modules call, answered neutrally for the tools. */
#include "services/routelist.h"

extern "C" {

/* Marks this object, so that a check can prove kuvd never links it. */
int kuv_tool_substitute_routelist2 = 1;

routelist_t *routelist_load(routelist_t *previous, const char *filename) {
    return {};
}
int routelist_loadall(void) {
    return {};
}
int routelist_loadit(routelist_t *list) {
    return {};
}
connector_t *routelist_route(connectorchild_t *cc, routelist_t *list, QE *qe, int *error) {
    return {};
}
routetarget_t *routetarget_dup(const routetarget_t *target) {
    return {};
}
void routetarget_free(routetarget_t *target) {}

}  // extern "C"
