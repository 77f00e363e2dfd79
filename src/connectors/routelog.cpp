// The route log in its minimal form: no rows are kept (as with ROUTELOGSIZE 0).
#include "connectors/routelog.h"

#include "foundation/memory.h"
#include "messages/option.h"

extern "C" {

void routelog_add(QE *, int, const char *, int, int) {}

void routelog_update(QE *, int, const char *, int, int) {}

routelogentry_t *routelog_find(const char *) {
    return nullptr;
}

void routelogentry_free(routelogentry_t *entry) {
    if (!entry) return;
    zot_free(entry->id);
    qrp_oh_free_ptr(&entry->oh);
    zot_free(entry);
}

}  // extern "C"
