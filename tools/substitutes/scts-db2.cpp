/* Daemon-only functions that the shared modules call, answered neutrally for the tools. */
#include "stores/scts.h"

extern "C" {

/* Marks this object, so that a check can prove kuvd never links it. */
int kuv_tool_substitute_scts_db2 = 1;

time_t scts_db_for(const vbuf_t *destaddr, time_t now) {
    return {};
}
void scts_db_shutdown(void) {}

}  // extern "C"
