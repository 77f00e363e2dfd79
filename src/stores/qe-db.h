/* The queue-entry store: a copy on disk of every queued message so that queues survive a
 * restart, kept in a Tokyo Cabinet hash file or in LevelDB (which takes over, one way, the
 * entries of a hash file left from earlier runs), chosen once at start-up. */
#ifndef KUV_STORES_QE_DB_H
#define KUV_STORES_QE_DB_H

#include <stdio.h>
#include <time.h>

#include "foundation/vbuf.h"
#include "messages/queue.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct connector_s connector_t;
typedef struct service_t service_t;
typedef struct qe_match_s qe_match_t;

/* Back-end numbers beyond those the daemon's selection gives. */
#define BACKEND_MYSQL 1
#define BACKEND_FILE 2

/* Bits of QE.flags that say where copies of an entry live. */
#define QE_FLAG_DB_TC 0x2
#define QE_FLAG_NOSAVE 0x8
#define QE_FLAG_DB_LEVELDB 0x100
#define QE_FLAG_DB_SERVICE 0x400

/* One back-end's operations; an empty slot does nothing and gives 0 or NULL. */
typedef struct qe_db_ops_s {
    int (*init)(void);
    void (*shutdown)(void);
    int (*save)(connector_t *connector, QE *qe, vbuf_t *buf);
    int (*remove)(QE *qe);
    void (*release)(QE *qe);
    int (*loadall)(void);
    void (*export_)(FILE *fp);
    QE *(*next)(qe_match_t *match);
    int (*queuesize)(connector_t *connector);
    int queue_internally;
} qe_db_ops_t;

/* Filled by the HTTP-service back end when it is linked in; until then selecting the
 * service leaves the store without persistence, and saves fail. */
extern const qe_db_ops_t *qe_db_service_ops;

void qe_db_setbackend(int backend);
void qe_db_use_service(service_t *service);
service_t *qe_db_get_service(void);
int qe_db_init(void);
void qe_db_shutdown(void);
int qe_db_getid(QE *qe);
int qe_db_save(connector_t *connector, QE *qe, vbuf_t *buf);
int qe_db_remove(QE *qe);
void qe_db_release(QE *qe);
int qe_db_loadall(void);
void qe_export(FILE *fp);
QE *qe_db_next(qe_match_t *match);
int qe_db_queuesize(connector_t *connector);
int qe_db_queue_internally(void);
int qe_db_save_all(void);
/* Saves the entry into this thread's open group when the store writes groups (LevelDB):
 * it reaches the store with the group's commit, in one write with the rest of the group.
 * Other back ends save it at once. 0 or the save's result. */
int qe_db_save_grouped(connector_t *connector, QE *qe);
/* Writes this thread's group: 0 (also when it is empty), or -1 when the write failed and
 * none of its entries is stored. */
int qe_db_commit_group(void);
/* Searching, moving and expiring inside the store: no back-end offers them, so the engine
 * works on its in-memory lists; each answers 0 or NULL. */
int qe_db_queuesize_cc(connectorchild_t *cc);
QE *qe_db_extractid(const char *id);
QE *qe_db_find(qe_match_t *match);
int qe_db_collect(qe_match_t *match, pbuf_t *out);
int qe_db_move(connector_t *from, connector_t *to);
int qe_db_reroute(connector_t *connector);
int qe_db_expire(connector_t *connector, time_t now);

/* Shared steps of the file back-ends. */
typedef int (*qe_db_store_fn)(connector_t *connector, QE *qe, const vbuf_t *value);
typedef int (*qe_db_load_fn)(QE *qe, const char *connname, void *arg);
int qe_db_pack_and_store(connector_t *connector, QE *qe, vbuf_t *buf, qe_db_store_fn store);
/* 0 when the record was loaded, -1 when it is corrupt. */
int qe_db_add_from_data(const char *key, int keylen, const char *value, int valuelen, time_t now,
                        qe_db_load_fn load, void *arg, int flags);
QE *qe_db_unpack_qe(const char *value, int len, time_t now, vbuf_t *connname);

/* The back ends themselves. */
int qe_tc_init(void);
int qe_tc_init2(int flags);
void qe_tc_shutdown(void);
int qe_tc_save(connector_t *connector, QE *qe, vbuf_t *buf);
int qe_tc_remove(QE *qe);
int qe_tc_loadall(void);
void qe_tc_export(FILE *fp);
int qe_leveldb_init(void);
void qe_leveldb_shutdown(void);
int qe_leveldb_save(connector_t *connector, QE *qe, vbuf_t *buf);
int qe_leveldb_remove(QE *qe);
int qe_leveldb_loadall(void);
void qe_leveldb_export(FILE *fp);

#ifdef __cplusplus
}
#endif

#endif
