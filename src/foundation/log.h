/* The logger every module reports through: a flags byte carries the level (low four bits)
 * and the facility (high four bits); the calling thread composes the line prefix (time,
 * thread, level name) and writes its own line under the one process-wide log lock. The log
 * files themselves (destinations, rotation) plug in as the writer installed below. */
#ifndef KUV_FOUNDATION_LOG_H
#define KUV_FOUNDATION_LOG_H

#include <stdarg.h>
#include <stddef.h>
#include <time.h>

#include "foundation/lock.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Levels: the low four bits of the flags byte. */
#define XLOG_FATAL 0
#define XLOG_CRITICAL 1
#define XLOG_ERROR 2
#define XLOG_WARNING 3
#define XLOG_INFO 4
#define XLOG_DEBUG 5
#define XLOG_DEBUG2 6

/* Facilities: the high four bits. */
#define XLOG_FAC_GENERAL 0x00
#define XLOG_FAC_CONNECTOR 0x10
#define XLOG_FAC_WUJ 0x20
#define XLOG_FAC_PLUGIN 0x40
#define XLOG_FAC_PDU 0x50
#define XLOG_FAC_DLR 0x60
#define XLOG_FAC_PROFILING 0x70
#define XLOG_FAC_SAT 0x80
#define XLOG_FAC_DB 0x90
#define XLOG_FAC_SERVICE 0xa0
#define XLOG_FAC_ZENTRAX 0xb0
#define XLOG_FAC_GROUP 0xc0
#define XLOG_FAC_THROTTLE 0xd0

#define XLOG_LEVEL(flags) ((flags)&0x0f)
#define XLOG_FACILITY(flags) ((flags)&0xf0)

/* Room log_gettime needs, NUL included. */
#define LOG_TIMEBUF_SIZE 27

/* Level names as written into a line, blank-padded to nine characters. */
extern const char *const levelnames[7];

/* Thresholds (all 4 at start). Written under the log lock by log_setlevels and the
 * command line; read without it, as single words: by threads that a refresh does not stop,
 * with __atomic_load_n. */
extern int xloglevel;
extern int cc_loglevel;
extern int dlr_loglevel;
extern int sat_loglevel;
/* Echo every written line to standard output. */
extern int logstdout;
/* Profiling lines are written whenever this is set, whatever the level. A refresh sets it
 * (atomically) while every thread looks: read it with profiling_on (periodic.cpp). */
extern int profiling_enabled;
int profiling_on(void);

/* 0 when xlog would surely drop a line of these flags: a caller on the road of every message
 * tests it first, so that a debug line that is off costs neither the call nor the making of
 * its arguments. The DLR and SAT facilities' own levels are tested here too; any other
 * facility is left to xlog. */
static inline int xlog_wanted(int flags) {
    int level = XLOG_LEVEL(flags);
    if (level <= __atomic_load_n(&xloglevel, __ATOMIC_RELAXED)) return 1;
    switch (XLOG_FACILITY(flags)) {
        case 0:
            return 0;
        case XLOG_FAC_DLR:
            return level <= __atomic_load_n(&dlr_loglevel, __ATOMIC_RELAXED);
        case XLOG_FAC_SAT:
            return level <= __atomic_load_n(&sat_loglevel, __ATOMIC_RELAXED);
        default:
            return 1;
    }
}

/* Rotation settings, defined with the log files (foundation/logfile). */
typedef struct rotate_params_s rotate_params_t;
typedef struct wuj_client_s wuj_client_t;
typedef struct pbuf_t pbuf_t;
typedef struct dynconf3_s dynconf3_t;

/* Level test of xlog_cb, xlog_cb2 and xlog_cb3: (object, flags) -> 1 to write. */
typedef int (*xlog_check_fn)(void *obj, int flags);

void xlog(int flags, const char *format, ...) __attribute__((format(printf, 2, 3)));
void vxlog(int flags, const char *format, va_list ap);
void xlog_cb(xlog_check_fn cb, void *obj, const rotate_params_t *rp, int flags, const char *format,
             ...) __attribute__((format(printf, 5, 6)));
void xlog_cb2(xlog_check_fn cb, void *obj, const char *name, int flags, const char *format, ...)
    __attribute__((format(printf, 5, 6)));
void xlog_cb3(xlog_check_fn cb, void *obj, const char *name, const rotate_params_t *rp, int flags,
              const char *format, ...) __attribute__((format(printf, 6, 7)));
/* Each line of text as a log line of its own, after head: a value's line breaks never reach a
 * log line, so a text of several lines (problems found in a configuration) is logged so. */
void xlog_lines(int flags, const char *head, const char *text);
void xlog_group(const char *name, const char *format, ...) __attribute__((format(printf, 2, 3)));
void xlog_wuj(wuj_client_t *client, int level, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
void xlog_throttle(const char *name, int level, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
/* A finished connector event line; the caller has tested the connector's level. */
void xlogconnector(int flags, const char *name, const rotate_params_t *rp, const char *line,
                   time_t now);

/* Writes the time text of the line prefix (LOG_TIMEBUF_SIZE bytes suffice); stores the
 * seconds in *now when given; returns the text length plus one. */
int log_gettime(char *buf, time_t *now);
int getloglevelfromstr(const char *str);

/* At every configuration refresh: clears the global rotation settings and reads NOLOGSERVER
 * and LOGYEAR. */
void logserver_initvalues(dynconf3_t *dc);
/* The four thresholds from DEBUG, LOGLEVEL, CONNECTOR_LOGLEVEL, DLR_LOGLEVEL and SAT_LOGLEVEL;
 * does nothing when both fromcmd and first are set (command-line levels win at start-up). */
void log_setlevels(dynconf3_t *dc, int fromcmd, int first);
void log_enable_flushlogs(void);
/* Collects the message of every line of level 3 or lower (from the writers that capture)
 * until log_get_captured hands the list over; the caller frees it with pbuf_free, which
 * releases the strings too. */
void log_capture(void);
pbuf_t *log_get_captured(void);
/* The calling thread serves a session (on 1) or no longer does (0): a capture asked for on
 * another thread (a refresh's) leaves its lines out, since they are its session's own. */
void log_session_thread(int on);

/* The writer side. A log_line_t is one composed line as the writer gets it. */
typedef struct log_line_s {
    int flags;                     /* level and facility as the caller gave them */
    const char *name;              /* destination name (connector, plugin ...) or NULL */
    const rotate_params_t *rotate; /* the caller's rotation settings, NULL for the global */
    const char *text;              /* the whole line, prefix included, NUL-terminated */
    size_t len;
    size_t msg; /* offset of the caller's message in text */
    time_t now; /* time of the line, seconds */
} log_line_t;

typedef struct log_writer_s {
    /* Writes one line; runs with the log lock held and must not log. Returns 1 when it
     * rotated the general or the debug file by size, else 0. */
    int (*write)(void *arg, const log_line_t *line);
    /* A configuration refresh clears the global rotation settings (log lock held). */
    void (*clear_rotation)(void *arg);
    void *arg;
} log_writer_t;

/* Sets up the log layer (the log lock); until then, and after log_close, log calls do
 * nothing. Both are called by the log files' logserver_alloc and logserver_free. */
int log_open(void);
void log_close(void);
int log_isopen(void);
mutex_t *log_getlock(void);
/* Installs the writer (copied); NULL leaves lines to standard output only. The previous
 * writer is stored in *old when old is given. */
void log_set_writer(const log_writer_t *writer, log_writer_t *old);

/* State the writer reads with the log lock held. */
int log_get_debug(void);
void log_set_debug(int on);
/* Whether every line is flushed at once (NOLOGSERVER or start-up). */
int log_flush_every_line(void);

/* Setting values, as logserver_initvalues and log_setlevels derive them from the
 * configuration. */
void log_set_nologserver(int on);
void log_set_logyear(int on);
/* cc, dlr and sat below 0 take the new xloglevel; debug above 0 forces level 6. */
void log_setlevels_values(int debug, int loglevel, int cc, int dlr, int sat);

#ifdef __cplusplus
}
#endif

#endif
