/* SAT pools: configured ranges of addresses that stand in for a message's source address so
 * that replies find their way back. This module reads the address ranges, keeps the pool
 * registry and searches a pool for an address that is free for one destination. */
#ifndef KUV_STORES_SAT_H
#define KUV_STORES_SAT_H

#include <stdint.h>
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

#ifdef __cplusplus
}
#endif

#endif
