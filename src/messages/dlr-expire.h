/* Report records from earlier runs and in the export: admission of stored records at
 * start-up, the legacy record file "dlrs.dat" and the legacy per-record "dlr-" spool files,
 * and the XML form of a record. */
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
/* Forgets the queued files and that the import ran (shutdown). */
void dlr_load_clear(void);

#ifdef __cplusplus
}
#endif

#endif
