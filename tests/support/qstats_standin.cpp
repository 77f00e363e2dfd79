// The per-minute counters move on by themselves in the daemon; here nothing moves.
#include "connectors/connector.h"

extern "C" {

void qstats_check(qstats_t *, time_t) {}

}  // extern "C"
