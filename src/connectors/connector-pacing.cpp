// Per-minute transaction counters of connectors and instances.
#include "connectors/connector.h"
#include "foundation/lock.h"
#include "foundation/log.h"
#include "foundation/memory.h"

struct qstats_s {
    mutex_t *lock;
    long count;
};

extern "C" {

qstats_t *qstats_create(void) {
    auto *s = static_cast<qstats_t *>(zot_calloc(1, sizeof(qstats_t)));
    s->lock = mutex_create();
    return s;
}

void qstats_free(qstats_t *stats) {
    if (!stats) return;
    mutex_destroy(stats->lock);
    zot_free(stats);
}

// Minimal until throughput pacing lands: no THROUGHPUT pacer holds anyone back, and the
// counter only adds up transactions.
void throttle_control(throttle_t *, int, const char *) {}

void qstats_inc2(qstats_t *stats, int n, time_t) {
    if (!stats) return;
    mutex_guard_t g(stats->lock);
    stats->count += n;
}

}  // extern "C"

// Counting received messages and the receive pacing of an instance, in their minimal form:
// the count of the current minute only, and no pacer (no THROUGHPUT is configured yet).
extern "C" {

void qstats_inc(qstats_t *stats, time_t) {
    if (!stats) return;
    mutex_guard_t g(stats->lock);
    stats->count++;
}

void throttle_control_cc(connectorchild_t *cc) {
    xlog(6, "%s: %s enter\n", __func__, (cc && cc->nameno) ? cc->nameno : "");
}

}  // extern "C"
