/* The logger of kuvlfa and hostprobe: every line at or below the level goes to standard output
 * with the local time to the millisecond in front; no facility, thread or level name, no file. */
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/time.h>
#include <time.h>

#include "foundation/log.h"

extern "C" {

/* Marks this object, so that a check can prove kuvd never links it. */
int kuv_tool_substitute_log2 = 1;

int xloglevel = XLOG_INFO;
/* Timing lines are a log facility of their own, which the tools never switch on. */
int profiling_enabled = 0;

int log_gettime(char *buf, time_t *now) {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    time_t secs = tv.tv_sec;
    struct tm tm;
    localtime_r(&secs, &tm);
    char text[64];
    snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d.%03d", tm.tm_year + 1900,
             tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, int(tv.tv_usec / 1000));
    memcpy(buf, text, 23);  // "YYYY-MM-DD hh:mm:ss.mmm" and its NUL fill the 24 bytes
    buf[23] = '\0';
    if (now) *now = secs;
    return 24;
}

static void print_line(int flags, const char *format, va_list ap) {
    if (XLOG_LEVEL(flags) > xloglevel) return;
    char stamp[32];
    log_gettime(stamp, nullptr);
    fputs(stamp, stdout);
    fputc(' ', stdout);
    vfprintf(stdout, format, ap);
    fflush(stdout);
}

void xlog(int flags, const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    print_line(flags, format, ap);
    va_end(ap);
}

void xlog_cb(xlog_check_fn cb, void *obj, const rotate_params_t *rp, int flags, const char *format,
             ...) {
    va_list ap;
    va_start(ap, format);
    print_line(flags, format, ap);
    va_end(ap);
}

void xlog_wuj(wuj_client_t *client, int level, const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    vfprintf(stdout, format, ap);
    va_end(ap);
    fflush(stdout);
}

}  // extern "C"
