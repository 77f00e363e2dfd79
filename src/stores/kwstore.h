/* The keyword store: messages indexed by the address pair they came in with, so that a
 * client's later enquiry, cancel or modify request naming a message by its addresses and id
 * finds it, still queued here or already forwarded to the service centre under the centre's
 * own id. Tokyo Cabinet files that rotate by size and age out, or one LevelDB database. */
#ifndef KUV_STORES_KWSTORE_H
#define KUV_STORES_KWSTORE_H

#include <stdint.h>
#include <time.h>

#include "foundation/pbuf.h"
#include "foundation/vbuf.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct QE QE;
typedef struct connector_s connector_t;
typedef struct connectorchild_s connectorchild_t;
typedef struct dynconf3_s dynconf3_t;

/* Bit of QE.flags: recording the entry in the keyword store failed or was refused once, so
 * every later attempt for it fails at once. */
#define QE_FLAG_KWSTORE_FAILED 0x20

/* Age in seconds given to a new entry's expire_at. */
#define KWSTORE_ENTRY_LIFETIME 259200

/* One entry. One with kw_out is a forwarded entry, one without a local entry. */
typedef struct kwentry_s {
    int32_t dlr;      /* report request of the message, else 0 */
    time_t expire_at; /* memory only */
    time_t sent_at;
    vbuf_t key;       /* the address key the entry is stored under */
    char *source_in;  /* not filled by the store */
    char *dest_in;    /* not filled by the store */
    char *source_out; /* outgoing source address (forwarded entries) */
    char *dest_out;   /* outgoing destination address (forwarded entries) */
    char *kw;         /* the message id the sending client knows (MESSAGEIDIN) */
    char *kw_out;     /* the service centre's message id (forwarded entries) */
    vbuf_t qeid_s;    /* the queue entry's id */
} kwentry_t;

typedef enum kwstore_process_op_e {
    PROCESS_UPDATE = 1,
    PROCESS_REMOVE = 2,
    PROCESS_GET = 3
} kwstore_process_op_t;

/* Recording and looking up. */
int kwstore_add(connectorchild_t *cc, QE *qe, const char *source_out, const char *dest_out,
                const char *kw_out);
/* A new array of copies of the matching entries (owning them), or NULL. */
pbuf_t *kwstore_get(connectorchild_t *cc, const char *source_in, const char *dest_in,
                    const char *kw_in);
/* The ids (char *) of the local entries that match, or NULL; with forwarded given, one
 * report-forwarding record (dlr_messageinfo_t) per forwarded match in a new array; with
 * deleteit, each local match's queued message is deleted. */
pbuf_t *kwstore_query(connectorchild_t *cc, const char *sourceaddr, const char *destaddr,
                      const char *kw, pbuf_t **forwarded, int deleteit);
/* Told when a final report for that id is not kept. Both back-ends keep the entry, so that
 * later enquiries still find the message; the hash files age out by rotation. */
void kwstore_remove(connector_t *connector, const char *source_in, const char *dest_in,
                    const char *kw_in);

/* Life cycle. */
int kwstore_init(void);
void kwstore_refresh(dynconf3_t *dc);
void kwstore_shutdown(void);

/* Entries. */
kwentry_t *kwentry_create(void);
kwentry_t *kwentry_create_with_key(const char *key);
kwentry_t *kwentry_create2(const char *key, const char *qeid_s, const char *source_out,
                           const char *dest_out, const char *kw_in, const char *kw_out);
kwentry_t *kwentry_clone(const kwentry_t *entry);
void kwentry_free(kwentry_t *entry);
/* The same, as an element free function of a pointer array. */
void kwentry_free_ptr(void *entry);

/* "source-dest", or the destination alone when use_source is 0. */
void kwstore_build_key(vbuf_t *key, const char *source_in, const char *dest_in, int use_source);
/* Whether keys of this connector (or, for a forwarded entry, of the connector that received
 * the message) carry the source address: not for CIMD2, whose requests name a message by
 * destination and time stamp only. */
int kwstore_use_source(connector_t *connector, QE *qe, const char *kw_out);
/* The common step of update, get and removal on one store file or database (db is the
 * back-end's handle); 1 when kw_in matched an entry, else 0. */
int kwstore_process_record(void *db, int process_cmd, const vbuf_t *key, const char *kw_in,
                           kwentry_t *kwentry_in, pbuf_t **kwentries_found);
/* One entry's record, as the store keeps it. */
void kwstore_pack_entry(vbuf_t *buf, const kwentry_t *entry);
/* Every complete entry of a stored value, each given the key; NULL for none. */
pbuf_t *kwstore_unpack_entries(const char *bytes, int len, const vbuf_t *key);

/* The back-end operation set. */
typedef struct kwstore_db_ops_s {
    int (*backend_init)(void);
    void (*backend_shutdown)(void);
    void (*backend_refresh)(dynconf3_t *dc);
    int (*backend_add)(kwentry_t *entry, const char *source_in, const char *dest_in,
                       const char *kw_in);
    pbuf_t *(*backend_get)(const char *source_in, const char *dest_in, const char *kw_in,
                           int use_source);
    int (*backend_remove)(const char *source_in, const char *dest_in, const char *kw_in,
                          int use_source);
    void (*backend_clear)(void);
    void (*backend_expire)(void);
    pbuf_t *(*backend_get_entries)(void *db, const vbuf_t *key);
    int (*backend_update_record)(void *db, const vbuf_t *key, const vbuf_t *value);
} kwstore_db_ops_t;

/* BACKEND_TC (3) or BACKEND_LEVELDB (4); any other value empties the slots. */
void kwstore_db_setbackend(int backend);
int kwstore_db_init(void);
void kwstore_db_shutdown(void);
void kwstore_db_refresh(dynconf3_t *dc);
int kwstore_db_add(kwentry_t *entry, const char *source_in, const char *dest_in, const char *kw_in);
pbuf_t *kwstore_db_get(const char *source_in, const char *dest_in, const char *kw_in,
                       int use_source);
int kwstore_db_remove(const char *source_in, const char *dest_in, const char *kw_in,
                      int use_source);
void kwstore_db_clear(void);
void kwstore_db_expire(void);
pbuf_t *kwstore_db_get_entries(void *db, const vbuf_t *key);
int kwstore_db_update_record(void *db, const vbuf_t *key, const vbuf_t *value);

/* Tokyo Cabinet: "kwstore-1.hdb" is the current file, higher numbers older ones. */
int kwstore_tc_init(void);
void kwstore_tc_shutdown(void);
void kwstore_tc_refresh(dynconf3_t *dc);
int kwstore_tc_add(kwentry_t *entry, const char *source_in, const char *dest_in, const char *kw_in);
pbuf_t *kwstore_tc_get(const char *source_in, const char *dest_in, const char *kw_in,
                       int use_source);
int kwstore_tc_remove(const char *source_in, const char *dest_in, const char *kw_in,
                      int use_source);
pbuf_t *kwstore_tc_get_entries(void *db, const vbuf_t *key);
int kwstore_tc_update_record(void *db, const vbuf_t *key, const vbuf_t *value);
int kwstore_add_record(kwentry_t *entry);
int kwstore_process_all(int process_cmd, const vbuf_t *key, const char *kw_in,
                        kwentry_t *kwentry_in, pbuf_t **kwentries_found);
void kwstore_init_table(void);
void kwstore_check_rotate(time_t now);
void kwstore_rotate_files(time_t now);

/* LevelDB: the database "kwstore", never rotated. */
int kwstore_leveldb_init(void);
void kwstore_leveldb_shutdown(void);
void kwstore_leveldb_refresh(dynconf3_t *dc);
int kwstore_leveldb_add(kwentry_t *entry, const char *source_in, const char *dest_in,
                        const char *kw_in);
pbuf_t *kwstore_leveldb_get(const char *source_in, const char *dest_in, const char *kw_in,
                            int use_source);
int kwstore_leveldb_remove(const char *source_in, const char *dest_in, const char *kw_in,
                           int use_source);
pbuf_t *kwstore_leveldb_get_entries(void *db, const vbuf_t *key);
/* Ageing under LevelDB: drops the oldest entries until none is older than KWSTORE_EXPIRES
 * and at most KWSTORE_MAXENTRIES remain (the main loop's expiry turn, with now); the count of
 * entries the ageing index holds. */
void kwstore_leveldb_trim(time_t now);
void kwstore_leveldb_expire(void);
long kwstore_leveldb_count(void);
int kwstore_leveldb_update_record(void *db, const vbuf_t *key, const vbuf_t *value);

/* Settings as the last refresh left them. */
long kwstore_get_expires(void);
long kwstore_get_maxentries(void);
int64_t kwstore_get_rotate_size(void);
int kwstore_get_rotate_count(void);

#ifdef __cplusplus
}
#endif

#endif
