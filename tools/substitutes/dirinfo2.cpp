/* Daemon-only functions that the shared modules call, answered neutrally for the tools. */
#include "stores/dirinfo.h"

extern "C" {

void dirinfo_unlink(dirinfo_t *node, const char *path) {}

}  // extern "C"
