/* SAT pools: configured ranges of addresses that stand in for a message's source address so
 * that replies find their way back. This module reads the SATPOOL sections and their address
 * ranges, gives messages a pool address (a SAT session) and maps replies back through it, and
 * loads, expires, saves and exports the sessions that stores/sat-db keeps. */
#ifndef KUV_STORES_SAT_H
#define KUV_STORES_SAT_H

#include <stdint.h>
#include <stdio.h>
#include <time.h>

#include <tcutil.h>

#include "foundation/list.h"
#include "foundation/lock.h"
#include "foundation/pbuf.h"
#include "foundation/tree.h"
#include "foundation/vbuf.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct connectorchild_s connectorchild_t;
typedef struct dynconf3_s dynconf3_t;
typedef struct dirinfo_t dirinfo_t;
typedef struct QE QE;
typedef struct satlist_s satlist_t;

#define SATPOOL_THREADED 0x1
#define SATPOOL_QUOTEDREPLY 0x2
#define SATPOOL_IGNORE_DESTADDR 0x4
#define SATPOOL_RANDOM 0x8
#define SATPOOL_SOFTFAIL 0x10

typedef struct satpool_t {
    int32_t flags;
    int32_t expire; /* seconds */
    int32_t next;   /* unused: the next index is kept per destination */
    tree_t *entries;
    char *first_address;
    char *last_address;
    pbuf_t *addresses; /* owned strings */
    vbuf_t name;
    mutex_t *lock;
    list_t *list_expires;
    TCMAP *source_map;
    TCMAP *sat_map;
} satpool_t;

/* Where copies of a session live (satentry_t.flags). */
#define SATENTRY_FLAG_FILE 0x1
#define SATENTRY_FLAG_TC 0x2
#define SATENTRY_FLAG_LEVELDB 0x4

#define SAT_UUID_LEN 16

/* One SAT session: the sender's own address behind a pool address for one destination. */
typedef struct satentry_s {
    int32_t id; /* 0 for sessions made here; exported when non-zero */
    int32_t flags;
    int32_t origmessage_charset;
    time_t expire;         /* on the clock of xgetsecs2 */
    satlist_t *list;       /* the destination list holding it, not owned */
    vbuf_t sourceaddr;     /* the sender's own address */
    vbuf_t sat_sourceaddr; /* the pool address */
    vbuf_t reference;
    vbuf_t username;
    vbuf_t *route; /* owned, may be NULL */
    vbuf_t messageid;
    vbuf_t *references;     /* owned, may be NULL */
    vbuf_t *origmessage;    /* owned, may be NULL; UTF-8 */
    vbuf_t *sourcefullname; /* owned, may be NULL */
    vbuf_t *destfullname;   /* owned, may be NULL */
    vbuf_t *subject;        /* owned, may be NULL */
    vbuf_t destaddr;        /* the real destination (THREADED with IGNORE_DESTADDR) */
    dirinfo_t *dirinfo;     /* spool node of a legacy file, not owned */
    vbuf_t filename;
    unsigned char *uuid; /* owned, SAT_UUID_LEN bytes, or NULL until first saved */
} satentry_t;

/* The state of one restore. */
typedef struct satinfo_s {
    connectorchild_t *cc;
    QE *qe;
    vbuf_t *sourceaddr; /* the replying party */
    vbuf_t *destaddr;   /* the pool address */
    int32_t rc;
} satinfo_t;

/* Argument of a walk over every session. */
#define SATARG_FORMAT_STORE 0
#define SATARG_FORMAT_XML 1
typedef struct satarg_s {
    list_t *list;
    time_t now;
    int format;
    FILE *fp;
    const char *destaddr;
    const char *poolname;
} satarg_t;

/* Every pool in configuration order (owning them), NULL before satpool_createall. */
extern pbuf_t *satpools;
/* The largest session lifetime of any pool, seconds; stored whole by each configuration pass
 * and read atomically. */
extern int satpool_maxexpire;

/* Answers whether addr is free; nextix is the index after it. */
typedef int (*sat_free_test_fn)(void *object, const char *addr, int nextix);

/* An empty pool of that name (no addresses yet). */
satpool_t *satpool_create(const char *name);
void satpool_free(satpool_t *pool);
/* Adds the addresses of an ADDRESSRANGE value: single addresses, "low-high" ranges, lists
 * separated by blanks or commas, and "@file" (relative to the base directory). Then sorts
 * the list and sets first_address and last_address. Returns the number of addresses. */
int satpool_setaddresses(satpool_t *pool, const char *value);
int satpool_size(const satpool_t *pool);
/* Between first_address and last_address in byte order. */
int satpool_contains(const satpool_t *pool, const char *addr);
/* A cyclic search from startix; *nextp receives the index after the address found. */
const char *sat_find_free_number(connectorchild_t *cc, satpool_t *pool, int startix, int *nextp,
                                 sat_free_test_fn test, void *object);
/* key = first "/" second. */
void sat_buildkey(vbuf_t *key, const char *first, const char *second);

/* Pools from the SATPOOL sections. The first call creates the registry and, with init_db,
 * opens the store; later calls (refresh) update flags and lifetimes of known pools and add
 * new ones. 0, the store's error, or -1 when a section had no usable address. */
int satpool_createall(dynconf3_t *dc, int init_db);
satpool_t *satpool_find(const char *name);
void satpools_free(void);
void sat_for_all_pools(void (*func)(satpool_t *pool, void *arg), void *arg);
/* Whether sessions are saved at every change (PERSISTFILES, read when the registry is made). */
int sat_persistfiles(void);
void sat_set_persistfiles(int on);

/* The connector engine's calls for every message. sat_create: 0, or 17 when the pool has no
 * free address; may replace sourceaddr by a pool address. sat_restore: 0, 8 (no session for
 * the pool address) or 9 (no session for the replying party); may replace both addresses. */
int sat_create(connectorchild_t *cc, QE *qe, int incoming, vbuf_t *sourceaddr, vbuf_t *destaddr);
int sat_restore(connectorchild_t *cc, QE *qe, int incoming, vbuf_t *sourceaddr, vbuf_t *destaddr);
void satentry_populate_from_qe(connectorchild_t *cc, QE *qe, satpool_t *pool, satentry_t *entry,
                               const char *destaddr);
void satentry_copy_to_qe(connectorchild_t *cc, satpool_t *pool, satinfo_t *info, satentry_t *entry);

satentry_t *satentry_create(void);
void satentry_free(satentry_t *entry);

/* Loading. An entry that is not added is freed; 0 or -1. */
int satentry_load(satpool_t *pool, const char *path, time_t now);
int sat_add_loaded(const char *key, int keylen, const char *value, int valuelen, int flags,
                   time_t now);
/* As sat_add_loaded; *reason (when given) receives why a record was not taken: one of the
 * SAT_REJECT_ values, or 0. */
#define SAT_REJECT_UNREADABLE 1
#define SAT_REJECT_NOPOOL 2
#define SAT_REJECT_DUPLICATE 3
#define SAT_REJECT_OUTSIDE 4
#define SAT_REJECT_EXPIRED 808
int sat_add_loaded_why(const char *key, int keylen, const char *value, int valuelen, int flags,
                       time_t now, int *reason);
int sat_add_for_pool(const char *poolname, const char *destaddr, satentry_t *entry, time_t now);
int sat_add_entry(satpool_t *pool, const char *destaddr, satentry_t *entry, time_t now);

/* Expiry and removal. */
void satpools_expire(void);
int satentry_isexpired(satentry_t *entry, time_t now);
void satentry_expire(satentry_t *entry);
void satentry_remove(satentry_t *entry, int fromexpire);

/* Saving and export. */
void satentry_persist(satentry_t *entry, satarg_t *arg);
void satpools_persistall(void);
void satpools_shutdown(void);
void sat_export(FILE *fp);
/* The "<sat>" element of one session. */
void sat_persist_xml(vbuf_t *out, satentry_t *entry, const char *poolname, const char *destaddr);

#ifdef __cplusplus
}
#endif

#endif
