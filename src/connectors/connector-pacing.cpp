// Throughput pacing and counting. A pacer keeps the times at which the last `max` messages of
// one direction passed and holds the next one until a period has gone by since the message
// `max` places before it; its lock is held across the wait so that threads sharing it pass one
// by one. A counter keeps transactions per minute for the 1-, 5- and 15-minute averages shown
// in status answers.
#include <math.h>
#include <sys/time.h>

#include "connectors/connector-logline.h"
#include "connectors/connector-pacing.h"
#include "foundation/dynconf3.h"
#include "foundation/lock.h"
#include "foundation/log.h"
#include "foundation/memory.h"
#include "foundation/util.h"
#include "services/access.h"

struct throttle1_s {
    int max;
    int next;
    int period;
    struct timeval *times;
};

struct throttle_t {
    int throttle_count;
    throttle_state_t throttle_state;
    time_t throttle_start;
    time_t throttle_last;
    throttle1_t *throttle_in;
    throttle1_t *throttle_out;
    mutex_t *lock;
    vbuf_t *typebuf;
};

// cur_ntrans is added to without the lock while the minute has not run out; starttime is
// written under the lock by atomic stores, so that an adder may read it alone. Everything
// else, and every reader of several fields together, goes under the lock.
struct qstats_s {
    int cur_ntrans;
    int ntrans[15];
    time_t starttime;
    mutex_t *lock;
};

namespace {

// The pacer a rate asks for: max and period, or false for no pacer.
bool rate_shape(int rate, int *max, int *period) {
    if (rate < 0 || rate > 1999) return false;
    *max = rate == 0 ? 1 : rate;
    *period = rate == 0 ? 2 : 1;
    return true;
}

throttle1_t **direction_slot(throttle_t *t, int direction) {
    return direction == THROTTLETYPE_RECEIVE ? &t->throttle_in : &t->throttle_out;
}

}  // namespace

extern "C" {

/* ---- one direction ---- */

throttle1_t *throttle1_create(int rate) {
    int max, period;
    if (!rate_shape(rate, &max, &period)) return nullptr;
    auto *p = static_cast<throttle1_t *>(zot_calloc(1, sizeof(throttle1_t)));
    p->max = max;
    p->period = period;
    p->times = static_cast<struct timeval *>(zot_calloc(max, sizeof(struct timeval)));
    return p;
}

void throttle1_free(throttle1_t *pacer) {
    if (!pacer) return;
    zot_free(pacer->times);
    zot_free(pacer);
}

void throttle1_increase_time(struct timeval *tv, int msecs) {
    tv->tv_usec += static_cast<long>(msecs) * 1000;
    if (tv->tv_usec > 1000000) {
        tv->tv_sec += tv->tv_usec / 1000000;
        tv->tv_usec %= 1000000;
    }
}

int throttle1_pause_required(throttle1_t *pacer, const struct timeval *now) {
    int ix = pacer->next;
    pacer->next = (pacer->next + 1) % pacer->max;
    struct timeval *slot = &pacer->times[ix];
    int wait = 0;
    struct timeval diff {
        0, 0
    };
    struct timeval oldest = *slot;
    if (slot->tv_sec != 0) {
        tv_diff(slot, now, &diff);
        if (diff.tv_sec < pacer->period)
            wait = static_cast<int>((pacer->period - diff.tv_sec) * 1000 - diff.tv_usec / 1000);
        if (wait < 0) wait = 0;
    }
    xlog(XLOG_FAC_THROTTLE | XLOG_DEBUG2,
         "%s: current ix %d next ix %d oldest %ld.%06ld now is %ld.%06ld => diff is %ld.%06ld "
         "period %d => delay %d\n",
         __func__, ix, pacer->next, (long)oldest.tv_sec, (long)oldest.tv_usec, (long)now->tv_sec,
         (long)now->tv_usec, (long)diff.tv_sec, (long)diff.tv_usec, pacer->period, wait);
    *slot = *now;
    throttle1_increase_time(slot, wait);
    return wait;
}

/* ---- the throttle of a connector or user ---- */

throttle_t *throttle_create0(void) {
    auto *t = static_cast<throttle_t *>(zot_calloc(1, sizeof(throttle_t)));
    t->throttle_state = THROTTLE_NOT;
    t->lock = mutex_create();
    t->typebuf = vbuf_create(32, 32);
    return t;
}

throttle_t *throttle_create(int receive_rate, int send_rate) {
    if (receive_rate == -1 && send_rate == -1) return nullptr;
    throttle_t *t = throttle_create0();
    t->throttle_in = throttle1_create(receive_rate);
    t->throttle_out = throttle1_create(send_rate);
    return t;
}

void throttle_setspeed2(throttle_t *throttle, int receive_rate, int send_rate) {
    if (!throttle) return;
    mutex_guard_t g(throttle->lock);
    if (receive_rate >= 0) {
        throttle1_free(throttle->throttle_in);
        throttle->throttle_in = throttle1_create(receive_rate);
    }
    if (send_rate >= 0) {
        throttle1_free(throttle->throttle_out);
        throttle->throttle_out = throttle1_create(send_rate);
    }
}

throttle_t *throttle_setspeed(throttle_t *throttle, int direction, int rate) {
    if (!throttle) throttle = throttle_create0();
    mutex_guard_t g(throttle->lock);
    throttle1_t **slot = direction_slot(throttle, direction);
    throttle1_free(*slot);
    *slot = throttle1_create(rate);
    return throttle;
}

throttle_t *throttle_update(throttle_t *throttle, int receive_rate, int send_rate) {
    if (!throttle) return throttle_create(receive_rate, send_rate);
    mutex_guard_t g(throttle->lock);
    int rates[2] = {receive_rate, send_rate};
    throttle1_t **slots[2] = {&throttle->throttle_in, &throttle->throttle_out};
    for (int i = 0; i < 2; i++) {
        int max = 0, period = 0;
        bool want = rate_shape(rates[i], &max, &period);
        throttle1_t *cur = *slots[i];
        if (cur && want && cur->max == max && cur->period == period) continue;  // keeps history
        if (!cur && !want) continue;
        throttle1_free(cur);
        *slots[i] = want ? throttle1_create(rates[i]) : nullptr;
    }
    return throttle;
}

int throttle_getspeed(throttle_t *throttle, int direction) {
    if (!throttle) return -1;
    mutex_guard_t g(throttle->lock);
    throttle1_t *p = *direction_slot(throttle, direction);
    return p ? p->max : -1;
}

void throttle_build_typebuf(vbuf_t *label, const char *connector, const char *user) {
    vbuf_init(label);
    if (connector) {
        vbuf_append(label, "connector:");
        vbuf_append(label, connector);
    } else {
        vbuf_append(label, "user:");
        vbuf_append(label, user ? user : "");
    }
}

void throttle_log_reset(throttle_t *throttle) {
    if (throttle->throttle_state == THROTTLE_LOGGED)
        xlog(XLOG_FAC_THROTTLE | XLOG_INFO,
             "%s: sustained throttling reset (type=%s), active for %ld secs, %d messages\n",
             __func__, vbuf_tostring(throttle->typebuf),
             (long)(throttle->throttle_last - throttle->throttle_start + 1),
             throttle->throttle_count);
    throttle->throttle_state = THROTTLE_NOT;
}

void throttle_check(throttle_t *throttle, int direction, const char *connector, const char *user) {
    if (!throttle) return;
    mutex_guard_t g(throttle->lock);
    throttle1_t *pacer = *direction_slot(throttle, direction);
    if (!pacer) return;
    struct timeval now;
    if (gettimeofday(&now, nullptr) != 0) return;
    int wait = throttle1_pause_required(pacer, &now);
    if (wait == 0) {
        throttle_log_reset(throttle);
        return;
    }
    if (vbuf_length(throttle->typebuf) == 0)
        throttle_build_typebuf(throttle->typebuf, connector, user);
    xlog(XLOG_FAC_THROTTLE | XLOG_DEBUG2, "%s: throttle %p type %d sleeps %d ms\n", __func__,
         static_cast<void *>(throttle), direction, wait);
    switch (throttle->throttle_state) {
        case THROTTLE_NOT:
            throttle->throttle_start = now.tv_sec;
            throttle->throttle_state = THROTTLE_ACTIVE;
            throttle->throttle_count = 0;
            xlog(XLOG_FAC_THROTTLE | XLOG_DEBUG2, "%s: throttle %p activated at %ld\n", __func__,
                 static_cast<void *>(throttle), (long)now.tv_sec);
            break;
        case THROTTLE_ACTIVE: {
            int limit =
                static_cast<int>(dynconf3_get_long_value(nullptr, CONF_THROTTLE_WARNING_LIMIT, 10));
            if (now.tv_sec - throttle->throttle_start >= limit) {
                xlog(XLOG_FAC_THROTTLE | XLOG_WARNING,
                     "%s: sustained (>%d secs) throttling active (type=%s)\n", __func__, limit,
                     vbuf_tostring(throttle->typebuf));
                throttle->throttle_state = THROTTLE_LOGGED;
            }
            break;
        }
        case THROTTLE_LOGGED:
            break;
    }
    throttle->throttle_count++;
    throttle->throttle_last = now.tv_sec;
    xpause(wait);
}

void throttle_control(throttle_t *throttle, int direction, const char *name) {
    throttle_check(throttle, direction, name, nullptr);
}

void throttle_control_cc(connectorchild_t *cc) {
    if (!cc) return;
    CLOG(cc, XLOG_DEBUG2, "%s: %s enter\n", __func__, ccname(cc));
    {
        mutex_guard_t g(cc->userlock);
        if (cc->au) {
            mutex_guard_t ga(cc->au->lock);
            throttle_check(cc->au->throttle, THROTTLETYPE_RECEIVE, nullptr, cc->au->user);
        }
    }
    connector_t *c = cc->connector;
    if (c) throttle_control(c->throttle, THROTTLETYPE_RECEIVE, c->name);
}

void throttle_destroy(throttle_t *throttle) {
    if (!throttle) return;
    throttle_log_reset(throttle);
    mutex_destroy(throttle->lock);
    vbuf_destroy(throttle->typebuf);
    throttle1_free(throttle->throttle_in);
    throttle1_free(throttle->throttle_out);
    zot_free(throttle);
}

/* ---- transaction counters ---- */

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

void qstats_rotate(qstats_t *stats, time_t now) {
    long d = (now - stats->starttime - 60) / 60 + 1;
    if (d < 1) d = 1;
    for (int i = 14; i >= d; i--) stats->ntrans[i] = stats->ntrans[i - d];
    for (int i = 1; i < d && i < 15; i++) stats->ntrans[i] = 0;
    stats->ntrans[0] = __atomic_exchange_n(&stats->cur_ntrans, 0, __ATOMIC_ACQ_REL);
    __atomic_store_n(&stats->starttime, now, __ATOMIC_RELEASE);
}

void qstats_check_locked(qstats_t *stats, time_t now) {
    if (stats->starttime == 0) __atomic_store_n(&stats->starttime, now, __ATOMIC_RELEASE);
    if (now > stats->starttime + 60) qstats_rotate(stats, now);
}

void qstats_check(qstats_t *stats, time_t now) {
    if (!stats) return;
    mutex_guard_t g(stats->lock);
    qstats_check_locked(stats, now);
}

void qstats_inc2(qstats_t *stats, int n, time_t now) {
    if (!stats) return;
    // Within the current minute an add needs no lock: a turn of the minute that comes
    // between the look at starttime and the add counts it in the new minute, as it would
    // had the add waited for the lock behind that turn.
    time_t start = __atomic_load_n(&stats->starttime, __ATOMIC_ACQUIRE);
    if (start == 0 || now > start + 60) {
        mutex_guard_t g(stats->lock);
        qstats_check_locked(stats, now);
        __atomic_fetch_add(&stats->cur_ntrans, n, __ATOMIC_RELAXED);
        return;
    }
    __atomic_fetch_add(&stats->cur_ntrans, n, __ATOMIC_RELAXED);
}

void qstats_inc(qstats_t *stats, time_t now) {
    qstats_inc2(stats, 1, now);
}

// Level `level` of the smoothing: the oldest minute used enters exactly, the newer ones and
// the current rate rounded down, each weighted by x against the older levels.
double qstats_calc(qstats_t *stats, int duration, int level, double x, time_t t) {
    if (level == 0) {
        double cur = __atomic_load_n(&stats->cur_ntrans, __ATOMIC_RELAXED);
        if (duration == 1) return cur / t;
        return qstats_calc(stats, duration, 1, x, t) * x + floor(cur / t) * (1 - x);
    }
    if (level + 1 >= duration) return stats->ntrans[level - 1] / 60.0;
    return qstats_calc(stats, duration, level + 1, x, t) * x +
           floor(stats->ntrans[level - 1] / 60.0) * (1 - x);
}

double qstats_calc_average(qstats_t *stats, int duration, time_t now) {
    if (!stats) return 0;
    mutex_guard_t g(stats->lock);
    time_t t = now - stats->starttime;
    if (t <= 0) t = 1;
    double x = pow(10.0, -1.0 / duration);
    return qstats_calc(stats, duration, 0, x, t);
}

/* Counts of a counter, for status answers and tests: the current minute, then 15 past ones. */
void qstats_get(qstats_t *stats, int *current, int *past, time_t *starttime) {
    if (!stats) return;
    mutex_guard_t g(stats->lock);
    if (current) *current = __atomic_load_n(&stats->cur_ntrans, __ATOMIC_RELAXED);
    if (past)
        for (int i = 0; i < 15; i++) past[i] = stats->ntrans[i];
    if (starttime) *starttime = stats->starttime;
}

}  // extern "C"
