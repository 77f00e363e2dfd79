/* The life of report records beyond their reports: the periodic expiry (expiry reports,
 * removal of long-expired records) and the trim towards DLRSSIZE; records from earlier runs
 * (admission of stored records, the legacy "dlrs.dat" and "dlr-" spool files); the export. */
#ifndef KUV_MESSAGES_DLR_EXPIRE_H
#define KUV_MESSAGES_DLR_EXPIRE_H

#include <stdio.h>
#include <time.h>

#include "foundation/vbuf.h"
#include "messages/dlr.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A legacy spool file awaiting loading. */
typedef struct dlr_fileinfo_t {
    dirinfo_t *dir;
    char *path; /* owned */
} dlr_fileinfo_t;

dlr_fileinfo_t *dlr_fileinfo_create(void);
void dlr_fileinfo_free(dlr_fileinfo_t *info);

/* The expiry job of the main loop: expiry reports for records whose time has come, removal
 * of records that expired more than an hour ago, then the trim. */
void dlr_checkexpire(void);
void dlr_expire_lists(void);
/* Expires one record that the caller holds; the hold is given back. */
void dlr_expire(dlr_t *dlr);
/* dlr_expire, counting: returns the new count (0 without a counter). */
int dlr_doexpire(dlr_t *dlr, int *counter);
/* 1 when now is more than an hour past the record's expiry (or its expiry report). */
int dlr_isancient(dlr_t *dlr, time_t now);
/* Removes the oldest records, without a report, while DLRSSIZE or more are kept. */
void dlr_trim(void);

/* 0 when the stored record expired more than a day ago or the tracking is full, else 1. */
int dlr_allow_load(dlr_t *dlr, time_t now);
void dlr_cache_from_load(dlr_t *dlr);
/* 0, or -1 when the store could not be loaded. */
int dlr_import(int convert);
/* Queues a legacy spool file for dlr_import; once the import has run, loads it at once. */
long dlr_load(const char *path, dirinfo_t *dir);
dlr_t *dlr_do_load(dlr_fileinfo_t *info);
/* Reads the legacy "dlrs.dat" of the base directory. Returns the number of records read. */
int dlrs_load(void);
char *dlr_getfilename(char *buf);
/* Appends the record's "<dlr>" element. */
void dlr_export_one(vbuf_t *out, const dlr_t *dlr);
/* Writes every record in memory as a "<dlr>" element (the export file's reports). */
void dlr_export(FILE *fp);
/* Forgets the queued files and that the import ran (shutdown). */
void dlr_load_clear(void);

#ifdef __cplusplus
}
#endif

#endif
