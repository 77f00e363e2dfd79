/* Daemon-only functions that the shared modules call, answered neutrally for the tools. */
#include "stores/sat.h"

extern "C" {

/* Marks this object, so that a check can prove kuvd never links it. */
int kuv_tool_substitute_sat2 = 1;

int sat_create(connectorchild_t *cc, QE *qe, int incoming, vbuf_t *sourceaddr, vbuf_t *destaddr) {
    return {};
}
void sat_for_all_pools(void (*func)(satpool_t *pool, void *arg), void *arg) {}
int sat_restore(connectorchild_t *cc, QE *qe, int incoming, vbuf_t *sourceaddr, vbuf_t *destaddr) {
    return {};
}
satpool_t *satpool_find(const char *name) {
    return {};
}

}  // extern "C"
