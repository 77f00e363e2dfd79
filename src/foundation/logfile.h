/* The log files behind the logger: one destination per facility and name in the log
 * directory, opened on demand, reopened after a quiet spell, rotated by size after a line
 * and by period before one, and flushed once a second by the main loop. */
#ifndef KUV_FOUNDATION_LOGFILE_H
#define KUV_FOUNDATION_LOGFILE_H

#include <stdint.h>
#include <stdio.h>
#include <time.h>

#include "foundation/lock.h"
#include "foundation/log.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Rotation settings from a ROTATELOGS value: one global set, one for the debug file, one
 * per connector. */
struct rotate_params_s {
    int secs;     /* rotation period in seconds; 0 or less: none */
    int64_t size; /* size limit in bytes; 0 or less: none */
    int count;    /* rotated files kept */
};

/* One log destination (a facility and a name), kept until shutdown. */
typedef struct logqueue_s {
    int facility;
    char *arg;             /* the name (connector, plugin, profile ...), or NULL */
    char *logfile;         /* full path of the file; the general file for the general facility */
    char *logfile2;        /* the debug file (general facility only), else NULL */
    mutex_t *lock;         /* held while the destination is written, flushed or rotated */
    FILE *fp, *fp2;        /* the open files, or NULL */
    time_t opened_at;      /* second of the last successful open check (the last line) */
    time_t rotated_at;     /* local-time second of the last period rotation, 0 before any */
    time_t sized_at;       /* second of the last size rotation */
    int64_t known, known2; /* bytes the files are known to hold (checked before rotating) */
} logqueue_t;

typedef struct dynconf3_s dynconf3_t;

/* Sets up the log layer with the log files as its writer (before anything logs). */
void logserver_alloc(void);
/* Works out the log directory (creating it when missing) and proves that files can be made
 * there: 0, or -1 with the directory and the reason in why. A daemon that cannot log does not
 * start. */
int logserver_check_dir(char *why, size_t size);
/* Closes and frees every destination; afterwards log calls do nothing. */
void logserver_free(void);
/* Flushes every destination and runs the period rotation (the main loop, once a second). */
void logserver_flush(void);
/* Flushes every destination, without rotating: what a thread that keeps the main loop
 * waiting has written is in the files meanwhile. */
void logserver_flush_files(void);

/* Closes the files of every destination, flushed; the next line of each opens its file again
 * by name. A refresh or reload asks for it, so that a file an outside rotation renamed (or
 * removed) is not written on, a busy connector's included. */
void logserver_reopen(void);

/* Parses a ROTATELOGS value into settings: one value is a period (time unit), two are a
 * size (size unit) and a count of files kept. Returns the number of values, or 0 for a
 * text that is not valid (settings unchanged). */
int log_parse_rotate_values(const char *parameter, const char *value, rotate_params_t *settings);
/* The global and debug settings from ROTATELOGS and ROTATELOGS_DEBUG (each NULL or empty
 * when unset): defaults size 1 GiB, 10 files, no period; the debug file follows ROTATELOGS
 * unless ROTATELOGS_DEBUG is given. */
void log_set_rotate_values(const char *rotatelogs, const char *rotatelogs_debug);
/* log_set_rotate_values from ROTATELOGS and ROTATELOGS_DEBUG of the configuration, at every
 * refresh after the levels. */
void log_update_rotate_values(dynconf3_t *conf);

#ifdef __cplusplus
}
#endif

#endif
