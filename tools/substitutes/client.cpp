/* Daemon-only functions that the shared modules call, answered neutrally for the tools. */
#include "foundation/memory.h"
#include "services/flood.h"
#include "webmail/hlrlookup.h"

extern "C" {

/* Marks this object, so that a check can prove kuvd never links it. */
int kuv_tool_substitute_client = 1;

void flood_free(flood_t *filter) {
    if (filter) zot_free(filter);
}
flood_t *flood_from_string(const char *text) {
    return {};
}
int flood_isok(connectorchild_t *cc, QE *qe, time_t now) {
    return {};
}
void hlrlookup_reply(connectorchild_t *cc, QE *qe) {}

}  // extern "C"
