// The route log in its minimal form: no rows are kept (as with ROUTELOGSIZE 0).
#include "connectors/routelog.h"

extern "C" {

void routelog_add(QE *, int, const char *, int, int) {}

void routelog_update(QE *, int, const char *, int, int) {}

}  // extern "C"
