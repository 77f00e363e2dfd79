/* Small shared services: the clock with the configured time offset (and a settable clock
 * source so that time-dependent behaviour can be tested), the time formats of the SMSC
 * protocols, GSM validity periods, frame checksums, the base and spool directories, timeval
 * arithmetic and a few command-line helpers of the programs. */
#ifndef KUV_FOUNDATION_UTIL_H
#define KUV_FOUNDATION_UTIL_H

#include <stddef.h>
#include <stdint.h>
#include <sys/time.h>
#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct vbuf_t vbuf_t;
typedef struct dynconf3_s dynconf3_t;

/* Seconds added to the wall clock by xgetsecs2, xgettime2 and xgettime. */
extern int time_offset;
/* Base and spool directory, set once at start-up (kuvdir_init, spooldir_init). */
extern char *kuvdir;
extern char *spooldir;

/* The clock source behind every time function of the system: clock_gettime unless a test
 * installs its own. util_set_clock(NULL) restores the real clock. */
typedef int (*util_clock_fn)(clockid_t clk, struct timespec *ts);
void util_set_clock(util_clock_fn fn);
int util_clock_gettime(clockid_t clk, struct timespec *ts);

/* One moment read from both clocks: the wall clock (with the time offset) and the monotonic
 * clock, each as seconds and microseconds. */
typedef struct multitime_s {
    struct timeval realtime;
    struct timeval monotonic;
} multitime_t;
/* Fills both parts of t from the current clocks. */
void multitime_now(multitime_t *t);

void set_time_offset(int offset);
time_t xgetsecs2(const char *funcname);
/* Wall clock plus offset; either pointer may be NULL. Returns the seconds. */
time_t xgettime2(time_t *secs, long *usecs);
time_t xgettime(time_t *secs, int *msecs);
/* Monotonic seconds: ts NULL reads the coarse clock, else the precise one into ts. */
time_t get_timing_secs(struct timespec *ts);
void get_timing_tv(struct timeval *tv);
void xpause(int ms);

/* Flags of calc_prototime. The protocol arguments are protocol_t numbers of the connector
 * engine (UCP, CIMD2, SMPP and GSM have forms of their own, any other the long form). */
#define PROTOTIME_RELATIVE 1
#define PROTOTIME_SECONDS 2

/* Appends secs (local time) in the protocol's format; tz, when given, replaces the time-zone
 * part of the SMPP and GSM forms. Returns the buffer's length afterwards. */
int calc_prototime(vbuf_t *vbuf, time_t secs, int protocol, const char *tz, int flags);
/* Seconds since the epoch of a local time in the protocol's format; 0 when it does not fit. */
time_t calc_parsetime(const char *ptr, int protocol);
/* Appends the local time tid (0: now) as YYYYMMDDhhmmss. */
int gettimestamp(vbuf_t *vbuf, time_t tid);
long gsm340_parsevp(int vp);
int gsm340_calcvp(long xsecs);

int calc_checksum(const void *buf, int len);
/* Appends the two upper-case hex digits of the checksum of the bytes from offset on. */
int append_checksum(vbuf_t *vbuf, size_t offset);
int unescape_url(char *url, int len);
char *kuvdir_init(void);
/* The base directory in use: kuvdir once set, before that KUVDIR, else "/etc/kuv". */
const char *kuvdir_get(void);
/* The spool directory from SPOOLDIR (absolute, or below the base directory), else "spool"
 * below the base directory; created with mode 0700 when missing and proven writable. A heap
 * string, or NULL after logging why the directory cannot be used. */
char *spooldir_init(dynconf3_t *dc3);
/* What the last failed spooldir_init could not do, with the directory and the reason. */
const char *spooldir_problem(void);
int zot_unlink(const char *name);
void xpdudump(const char *text, const void *data, size_t len);

void tv_assign2(struct timeval *tv, long secs, long usecs);
void tv_assign(struct timeval *tv, long secs, long msecs);
int tv_compare(const struct timeval *tv1, const struct timeval *tv2);
void tv_diff(const struct timeval *tv_from, const struct timeval *tv_to, struct timeval *diff);
void tv_add(struct timeval *tv, const struct timeval *extra);
int tv_parse(struct timeval *tv, const char *ptr);

void fail_invalidoption(const char *command, const char *ptr);
/* 1 when a tool's argument asks for its help: "--help", "-help" or "-h". */
int is_help_option(const char *arg);
void checkarg(const char *option, int curarg, int maxarg);
int stty_getwinsize(int *rows, int *cols);
void swap_2bytes(void *data);
void swap_4bytes(void *data);

#ifdef __cplusplus
}
#endif

#endif
