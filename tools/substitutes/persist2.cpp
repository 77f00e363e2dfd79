/* Daemon-only functions that the shared modules call, answered neutrally for the tools. */
#include "stores/persist.h"

extern "C" {

/* Marks this object, so that a check can prove kuvd never links it. */
int kuv_tool_substitute_persist2 = 1;

void persist_appendxml_int(vbuf_t *buf, const char *name, int value) {}
void persist_appendxml_string(vbuf_t *buf, const char *name, const char *text) {}
void persist_appendxml_time(vbuf_t *buf, const char *name, int64_t value) {}
void persist_appendxml_vbuf(vbuf_t *buf, const char *name, const vbuf_t *value) {}

}  // extern "C"
