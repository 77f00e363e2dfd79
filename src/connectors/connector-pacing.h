/* Throughput pacing of a connector and its transaction counts (connector-pacing.cpp). */
#ifndef KUV_CONNECTORS_CONNECTOR_PACING_H
#define KUV_CONNECTORS_CONNECTOR_PACING_H

#include "connectors/connector-types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Pacing and transaction counts. */
qstats_t *qstats_create(void);
void qstats_free(qstats_t *stats);
typedef enum throttle_type_e { THROTTLETYPE_SEND = 0, THROTTLETYPE_RECEIVE = 1 } throttle_type_t;
#define THROTTLE_RECEIVE THROTTLETYPE_RECEIVE
#define THROTTLE_SEND THROTTLETYPE_SEND
void throttle_control(throttle_t *throttle, int direction, const char *name);
void throttle_control_cc(connectorchild_t *cc);
void qstats_inc(qstats_t *stats, time_t now);
void qstats_inc2(qstats_t *stats, int n, time_t now);
/* State of a run of holds of a throttle. */
typedef enum throttle_state_e {
    THROTTLE_NOT = 0,
    THROTTLE_ACTIVE = 1,
    THROTTLE_LOGGED = 2
} throttle_state_t;
typedef enum qstats_duration_e {
    DURATION_1MIN = 1,
    DURATION_5MIN = 5,
    DURATION_15MIN = 15
} qstats_duration_t;
typedef struct throttle1_s throttle1_t; /* the pacer of one direction */
/* A rate of 0 to 1999 messages per second (0: one every two seconds) makes a pacer; any other
 * rate none. throttle_create gives NULL when both rates are -1. */
throttle_t *throttle_create(int receive_rate, int send_rate);
throttle_t *throttle_create0(void);
throttle_t *throttle_setspeed(throttle_t *throttle, int direction, int rate);
void throttle_setspeed2(throttle_t *throttle, int receive_rate, int send_rate);
/* An unchanged rate keeps its pacer and the pacer's history. */
throttle_t *throttle_update(throttle_t *throttle, int receive_rate, int send_rate);
int throttle_getspeed(throttle_t *throttle, int direction);
void throttle_check(throttle_t *throttle, int direction, const char *connector, const char *user);
void throttle_destroy(throttle_t *throttle);
void throttle_log_reset(throttle_t *throttle);
void throttle_build_typebuf(vbuf_t *label, const char *connector, const char *user);
throttle1_t *throttle1_create(int rate);
void throttle1_free(throttle1_t *pacer);
/* Milliseconds to wait; books the slot for now plus that wait. */
int throttle1_pause_required(throttle1_t *pacer, const struct timeval *now);
void throttle1_increase_time(struct timeval *tv, int msecs);
void qstats_check(qstats_t *stats, time_t now);
void qstats_check_locked(qstats_t *stats, time_t now);
void qstats_rotate(qstats_t *stats, time_t now);
/* Transactions per second over 1, 5 or 15 minutes (qstats_duration_t). now is monotonic
 * seconds (get_timing_secs), the clock the counts are kept by; wall-clock time makes every
 * average 0. */
double qstats_calc_average(qstats_t *stats, int duration, time_t now);
void qstats_get(qstats_t *stats, int *current, int *past, time_t *starttime);

#ifdef __cplusplus
}
#endif

#endif
