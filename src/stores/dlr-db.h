/* The delivery-report store: a copy on disk of the report records that the tracking keeps
 * in memory, so that they survive a restart. A dispatcher over back-end operations chosen
 * once at start-up (a Tokyo Cabinet hash file, or LevelDB). */
#ifndef KUV_STORES_DLR_DB_H
#define KUV_STORES_DLR_DB_H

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
