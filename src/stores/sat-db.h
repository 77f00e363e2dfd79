/* Where SAT sessions live: per pool and destination in memory, found by the sender's address
 * or by the pool address, ordered by expiry; and on disk in a Tokyo Cabinet hash file or a
 * LevelDB database (which takes over the hash file's sessions), behind one set of operations
 * chosen at start-up. Allocation of a pool address for a new session happens here. */
#ifndef KUV_STORES_SAT_DB_H
#define KUV_STORES_SAT_DB_H

#include <time.h>

#include "connectors/connector.h" /* SAT_CCLOG: connectorchild_logcheck */
#include "foundation/list.h"
#include "foundation/lock.h"
#include "foundation/log.h"
#include "foundation/vbuf.h"
#include "stores/sat.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The sessions of one destination within one pool. */
struct satlist_s {
    int32_t current;      /* where the next free-address search starts */
    satpool_t *pool;      /* not owned */
    vbuf_t destaddr;      /* the destination key: the address, or "x" with IGNORE_DESTADDR */
    list_t *list_expires; /* owns the sessions */
    mutex_t *lock;
};

/* The object of the free-address test. */
typedef struct sat_tc_info_s {
    satlist_t *list;
    const char *destaddr;
} sat_tc_info_t;

/* Log lines of the SAT facility; those about a connector instance go through its log check. */
#define SAT_LOG(level, ...) xlog(XLOG_FAC_SAT | (level), __VA_ARGS__)
#define SAT_CCLOG(cc, level, ...)                                            \
    do {                                                                     \
        if (cc)                                                              \
            xlog_cb(connectorchild_logcheck, (cc),                           \
                    (cc)->connector ? (cc)->connector->rotate_params : NULL, \
                    XLOG_FAC_SAT | (level), __VA_ARGS__);                    \
        else                                                                 \
            xlog(XLOG_FAC_SAT | (level), __VA_ARGS__);                       \
    } while (0)

#define SAT_MAP_BY_SOURCE 0
#define SAT_MAP_BY_SAT 1

typedef struct sat_db_ops_s {
    int (*backend_init)(void);
    void (*backend_shutdown)(void);
    void (*backend_pool_init)(satpool_t *pool);
    void (*backend_pool_clear)(satpool_t *pool);
    int (*backend_loadall)(void);
    int (*backend_save)(satentry_t *entry);
    int (*backend_save_data)(satentry_t *entry, const vbuf_t *record);
    void (*backend_remove)(satentry_t *entry, int fromexpire);
    void (*backend_remove_entry)(satentry_t *entry);
    void (*backend_expire)(time_t now);
    int (*backend_create)(connectorchild_t *cc, QE *qe, satpool_t *pool, vbuf_t *sourceaddr,
                          const char *key, const char *destaddr);
    void (*backend_restore)(connectorchild_t *cc, satpool_t *pool, satinfo_t *info,
                            const char *key);
    void (*backend_persist)(satarg_t *arg);
    int (*backend_add_if_new)(satpool_t *pool, const char *key, satentry_t *entry);
    void (*backend_clear)(void);
} sat_db_ops_t;

/* BACKEND_TC (3) or BACKEND_LEVELDB (4); other values change nothing. */
void sat_db_setbackend(int backend);

/* The dispatchers. */
int sat_db_init(void);
void sat_db_shutdown(void);
void sat_db_pool_init(satpool_t *pool);
void sat_db_pool_clear(satpool_t *pool);
int sat_db_loadall(void);
int sat_db_save(satentry_t *entry);
int sat_db_save_data(satentry_t *entry, const vbuf_t *record);
void sat_db_remove(satentry_t *entry, int fromexpire);
void sat_db_remove_entry(satentry_t *entry);
void sat_db_expire(time_t now);
int sat_db_create(connectorchild_t *cc, QE *qe, satpool_t *pool, vbuf_t *sourceaddr,
                  const char *key, const char *destaddr);
void sat_db_restore(connectorchild_t *cc, satpool_t *pool, satinfo_t *info, const char *key);
void sat_db_persist(satarg_t *arg);
int sat_db_add_if_new(satpool_t *pool, const char *key, satentry_t *entry);
void sat_db_clear(void);
void sat_db_export(FILE *fp);
int sat_file_remove(satentry_t *entry);

/* The record of a session: the holding list's destination key and pool name travel with it. */
void storage_pack_sat(vbuf_t *buf, const satentry_t *entry, const char *listaddr,
                      const char *poolname);
/* A new session, or NULL (unreadable); *poolname and *listaddr receive the names. */
satentry_t *storage_unpack_sat(const char *bytes, int len, vbuf_t *poolname, vbuf_t *listaddr);

/* In-memory side, shared by both back ends. */
int satentry_compare_expire(const void *a, const void *b);
/* The destination list of key, locked; NULL when absent and createit is 0. */
satlist_t *satpool_getlist(satpool_t *pool, const char *key, int createit);
void satlist_free(satlist_t *list);
/* 0 with *result set and its list still locked, or 17. Pool lock held. */
int sat_find_next(connectorchild_t *cc, satpool_t *pool, const char *sourceaddr, const char *key,
                  satentry_t **result);
/* A session by (first "/" key) in one of the maps, or NULL. Pool lock held. */
satentry_t *satpool_map_get(satpool_t *pool, int which, const char *first, const char *key);

void sat_tc_pool_init(satpool_t *pool);
void sat_tc_pool_clear(satpool_t *pool);
int sat_tc_save(satentry_t *entry);
void sat_tc_remove(satentry_t *entry, int fromexpire);
void sat_tc_expire(time_t now);
int sat_tc_create(connectorchild_t *cc, QE *qe, satpool_t *pool, vbuf_t *sourceaddr,
                  const char *key, const char *destaddr);
void sat_tc_restore(connectorchild_t *cc, satpool_t *pool, satinfo_t *info, const char *key);
void sat_tc_persist(satarg_t *arg);
int sat_tc_add_if_new(satpool_t *pool, const char *key, satentry_t *entry);

/* Tokyo Cabinet disk side: the hash file "sat". */
int sat_tc_init2(int flags);
int sat_tc_init(void);
void sat_tc_shutdown(void);
int sat_tc_save_data(satentry_t *entry, const vbuf_t *record);
void sat_tc_remove_entry(satentry_t *entry);
void sat_tc_remove_if_empty(void);
int sat_tc_loadall(void);

/* LevelDB disk side: the database "sat". */
int sat_leveldb_init(void);
void sat_leveldb_shutdown(void);
int sat_leveldb_save_data(satentry_t *entry, const vbuf_t *record);
void sat_leveldb_remove_entry(satentry_t *entry);
int sat_leveldb_loadall(void);

#ifdef __cplusplus
}
#endif

#endif
