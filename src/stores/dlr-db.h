/* The delivery-report store: a copy on disk of the report records that the tracking keeps
 * in memory, so that they survive a restart. A dispatcher over back-end operations chosen
 * once at start-up (a Tokyo Cabinet hash file, or LevelDB). */
#ifndef KUV_STORES_DLR_DB_H
#define KUV_STORES_DLR_DB_H

#include <stdint.h>

#include "messages/dlr.h"

#ifdef __cplusplus
extern "C" {
#endif

#define DLR_BACKEND_TC 3
#define DLR_BACKEND_LEVELDB 4

/* Counters of one loading pass. */
typedef struct dlr_loadall_t {
    int readonly;
    int nskipped;
    int nloaded;
} dlr_loadall_t;

/* The back-end operations; an empty slot does nothing and gives 0 or NULL. */
typedef struct dlr_db_ops_t {
    int (*init)(void);
    void (*shutdown)(void);
    int (*save)(dlr_t *dlr);
    dlr_t *(*extractbyid)(const char *id);
    dlr_t *(*extract)(dlrfindarg_t *arg, const char *keyword, int keywordlen);
    int (*remove)(dlr_t *dlr);
    int (*loadall)(int readonly);
    void (*cleanup)(void);
    void (*expire)(void);
    void (*del)(void *selection);
    void (*delete_for_user)(connectorchild_t *cc, pbuf_t *array);
    void (*clear)(void);
} dlr_db_ops_t;

void dlr_db_setbackend(int backend);
int dlr_db_init(void);
void dlr_db_shutdown(void);
int dlr_db_save(dlr_t *dlr);
dlr_t *dlr_db_extractbyid(const char *id);
dlr_t *dlr_db_extract(dlrfindarg_t *arg, const char *keyword, int keywordlen);
void dlr_db_remove(dlr_t *dlr);
int dlr_db_loadall(int readonly);
void dlr_db_cleanup(void);
void dlr_db_expire(void);
void dlr_db_delete(void *selection);
void dlr_db_delete_for_user(connectorchild_t *cc, pbuf_t *array);
void dlr_db_clear(void);
int dlr_db_queue_internally(void);

/* A record's write taken while the tracking holds the record's lock and made once the lock is
 * released, so that threads waiting for the record do not wait for the store. Writes of one id
 * are numbered in the order they were taken (the lock orders them): a write finding a later
 * one of the same id already made is dropped, so a stale copy never overwrites a newer record
 * nor brings a removed one back. A write is made once, by the thread that took it (it points
 * into itself and into that thread's packing buffer: never copied). */
#define DLR_DB_WRITE_SAVE 1
#define DLR_DB_WRITE_REMOVE 2
typedef struct dlr_db_write_t {
    int op;         /* 0: nothing to write; DLR_DB_WRITE_SAVE or DLR_DB_WRITE_REMOVE */
    int in_tc;      /* the record has a copy in an older hash file, which goes with this write */
    int in_leveldb; /* a removal: the record may be in LevelDB */
    uint64_t version;
    uint64_t hash;   /* the id's hash (dlr_idhash), which picks the write's stripe */
    int later_taken; /* set by the make: a later write of the id was taken meanwhile */
    vbuf_t key;
    vbuf_t *value;    /* the packed record of a save: the thread's packing buffer or own_value */
    vbuf_t own_value; /* used when the thread's buffer carries another write */
} dlr_db_write_t;
/* The record's lock held. Takes the write of op (the record packed for a save) and sets the
 * record's flags as the write leaves them: 0 taken (or nothing to write: w->op 0), 1 when the
 * back-end writes in place only (the caller calls dlr_db_save or dlr_db_remove as before). */
int dlr_db_write_take(dlr_t *dlr, int op, dlr_db_write_t *w);
/* The lock released: makes the write unless a later one of its id was made; 0 written or
 * superseded, -1 failed (a failed save leaves the record's flags as the take set them). */
int dlr_db_write_make(dlr_db_write_t *w);
/* Writes of ids taken and not yet made (0 when none is on its way). */
int dlr_db_writes_pending(void);

/* The Tokyo Cabinet back-end: the hash file "dlr" in the spool directory. */
int dlr_tc_init2(int flags);
int dlr_tc_init(void);
void dlr_tc_shutdown(void);
int dlr_tc_save(dlr_t *dlr);
int dlr_tc_remove(dlr_t *dlr);
void dlr_tc_remove_if_empty(void);
int dlr_tc_loadall(int readonly);

/* The LevelDB back-end: the database "dlr"; takes over the records of an older hash file. */
int dlr_leveldb_init(void);
void dlr_leveldb_shutdown(void);
int dlr_leveldb_save(dlr_t *dlr);
int dlr_leveldb_remove(dlr_t *dlr);
int dlr_leveldb_loadall(int readonly);

#ifdef __cplusplus
}
#endif

#endif
