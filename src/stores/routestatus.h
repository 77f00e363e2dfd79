/* The route-status store: a compact status record per message (last status, start time,
 * user) for the route log when it is not kept in SQL, bounded to ROUTELOGSIZE records with
 * the oldest dropped first. A Tokyo Cabinet B+tree ordered by id, or LevelDB with an
 * insertion chain that finds the oldest records without a scan. */
#ifndef KUV_STORES_ROUTESTATUS_H
#define KUV_STORES_ROUTESTATUS_H

#include <time.h>

#include "connectors/connector-types.h"
#include "messages/queue.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct qeinfo_db_ops_s {
    int (*init)(void);
    void (*shutdown)(void);
    void (*update)(QE *qe, int status);
    void (*set_status)(const char *id, int status);
    int (*find)(const char *id, qeinfo_t *info);
    void (*trim)(int maxsize, time_t now);
    /* update for an id drawn a moment ago (a store that cannot skip the look uses update) */
    void (*add_new)(QE *qe, int status);
} qeinfo_db_ops_t;

void qeinfo_db_setbackend(int backend);
int qeinfo_db_init(void);
void qeinfo_db_shutdown(void);
void qeinfo_db_update(QE *qe, int status);
/* As qeinfo_db_update for an entry whose id was drawn for it a moment ago: no record can
 * carry that id yet, so none is looked for. */
void qeinfo_db_add_new(QE *qe, int status);
void qeinfo_db_set_status(const char *id, int status);
/* 1 with the record filled in (the caller's record is initialised with qeinfo_init), else 0. */
int qeinfo_db_find(const char *id, qeinfo_t *info);
/* The id of the newest record the store holds (LevelDB: the end of its chain), 0 when none or
 * when the ids are not numbers; the start-up moves the id sequence past it. */
int64_t qeinfo_db_newest_id(void);
void qeinfo_db_trim(int maxsize, time_t now);
/* Between these two, the new records of the calling thread (qeinfo_db_add_new) are packed as
 * they come and join the chain some dozens at a time, under one hold of the chain's lock and in
 * one write with their links; the end joins the rest. A look of the same thread at one of them
 * (find, update, status) joins them first. For a thread whose new entries no other thread sees
 * before the end (a batch of receipts, published once stored). */
void qeinfo_db_gather_begin(void);
void qeinfo_db_gather_end(void);
/* While gathering: what is gathered joins the chain now, before an entry of the thread is seen
 * by others (one handed on at once instead of with the batch). */
void qeinfo_db_gather_join(void);
/* Marks the calling thread (on non-zero) as one that leaves its trims to the daemon's
 * housekeeping turn (qeinfo_db_trim_due): a trim it would make is noted instead, unless none
 * noted has been made for a few seconds, when it trims itself as before. */
void qeinfo_db_trim_elsewhere(int on);
/* Makes the trim that threads leaving theirs noted, if any; for the housekeeping turn. */
void qeinfo_db_trim_due(void);

int qeinfo_tc_init(void);
int qeinfo_tc_init2(int flags);
void qeinfo_tc_shutdown(void);
void qeinfo_tc_update(QE *qe, int status);
void qeinfo_tc_set_status(const char *id, int status);
int qeinfo_tc_find(const char *id, qeinfo_t *info);
void qeinfo_tc_trim(int maxsize, time_t now);

int qeinfo_leveldb_init(void);
void qeinfo_leveldb_shutdown(void);
void qeinfo_leveldb_update(QE *qe, int status);
void qeinfo_leveldb_add_new(QE *qe, int status);
void qeinfo_leveldb_set_status(const char *id, int status);
int qeinfo_leveldb_find(const char *id, qeinfo_t *info);
void qeinfo_leveldb_trim(int maxsize, time_t now);
/* Number of route-status records in LevelDB (the chain keys are not counted). */
int qeinfo_leveldb_count_records(void);

#ifdef __cplusplus
}
#endif

#endif
