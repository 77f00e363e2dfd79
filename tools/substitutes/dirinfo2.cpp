/* Daemon-only functions that the shared modules call, answered neutrally for the tools. */
#include "stores/dirinfo.h"

extern "C" {

/* Marks this object, so that a check can prove kuvd never links it. */
int kuv_tool_substitute_dirinfo2 = 1;

void dirinfo_unlink(dirinfo_t *node, const char *path) {}

}  // extern "C"
