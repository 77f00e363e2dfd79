/* Daemon-only functions that the shared modules call, answered neutrally for the tools. */
#include "stores/scts.h"

extern "C" {

time_t scts_db_for(const vbuf_t *destaddr, time_t now) {
    return {};
}
void scts_db_shutdown(void) {}

}  // extern "C"
