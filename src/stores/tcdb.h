/* The Tokyo Cabinet layer every store goes through: where a store's hash or B+tree file
 * lives under the spool directory, opening it with the gateway's fixed tuning, moving a
 * damaged file aside, removing an emptied store file. Also map_t, the integer-keyed map of
 * the protocol error-code tables, and walks over in-memory maps keyed by strings. */
#ifndef KUV_STORES_TCDB_H
#define KUV_STORES_TCDB_H

#include <stdbool.h>
#include <stdint.h>
#include <tcbdb.h>
#include <tchdb.h>
#include <tcutil.h>

#include "foundation/lock.h"
#include "foundation/vbuf.h"

#ifdef __cplusplus
extern "C" {
#endif

/* tc_init2 flags. */
#define TC_INIT_EXISTING 1 /* open only an existing file; a missing one gives 0, no database */
#define TC_INIT_KEEP 2     /* never move aside a file that fails to open */

void tc_getdbpath(const char *name, vbuf_t *out);
void tc_getdbpath_b(const char *name, vbuf_t *out);

/* 0 or -1. size above 0 adds extra mapped memory. A file is moved aside to ".broken" only
 * when the library says it is damaged (never with TC_INIT_KEEP). */
int tc_init2(const char *name, TCHDB **out, int64_t size, int flags);
int tc_init(const char *name, TCHDB **out, int64_t size);
int tc_init_b(const char *name, TCBDB **out, int64_t size, TCCMP cmp, int flags);
/* A plain writer on an existing file, untuned and without thread-safe mode. */
int tc_open(const char *name, TCHDB **out);

void tc_close(TCHDB *db);
void tc_close_b(TCBDB *db);
/* A store's hash file with its lock. tc_store_open creates the lock when there is none and
 * opens the file under it unless it is open already (a second handle on the same file would
 * write past the first one's view of it); it returns what tc_init2 returns. tc_store_close
 * closes the file and destroys the lock (shutdown). */
int tc_store_open(const char *name, TCHDB **db, mutex_t **lock, int64_t size, int flags);
void tc_store_close(TCHDB **db, mutex_t **lock);
/* When the database holds no record: close it and clear *db under *lock, then unlink the
 * store's file. The lock stays (its store destroys it at shutdown), so threads that test the
 * handle under it never meet a destroyed lock. lock may be NULL (or hold NULL) when the
 * caller serialises itself. */
void tc_close_and_remove_empty(TCHDB **db, mutex_t **lock, const char *name);
void tc_close_and_remove_empty_b(TCBDB **db, mutex_t **lock, const char *name);
void tc_remove(const char *name);
/* Empties a store whose records were corrupt: close, unlink, reopen. */
int tc_recreate(const char *name, TCHDB **db);
/* Rebuilds a store whose records were corrupt without emptying its file first, for callers
 * that write every record again from memory: tc_rebuild_begin closes *db and opens a fresh
 * file name"-rebuild" in its place (removing one a rebuild cut short left), which the
 * caller's saves fill through *db; tc_rebuild_end closes that and, when ok, renames it over
 * the store's file, else drops it; then it reopens the store's file into *db. A kill before
 * the rename leaves the old file whole. 0, or -1 when no file could be opened (logged; *db is
 * the old file again when the rebuild could not begin, NULL when nothing could be opened). */
int tc_rebuild_begin(const char *name, TCHDB **db);
int tc_rebuild_end(const char *name, TCHDB **db, int ok);
/* Renames path to path".broken"; 0, or -1 (logged) when the rename failed. An unfinished
 * change's log (path".wal") goes along, so that it never meets a new file at path. */
int tc_move(const char *path);
/* Unlinks a store file and its unfinished change's log, if any. */
void tc_unlink(const char *path);

/* One change of a store file as a transaction (tc_atomic below). Tokyo Cabinet moves a
 * record that has grown by marking its old place free before it writes the copy and links
 * it, and its auto-defragmentation shifts records the same way: a process killed in between
 * leaves a link on a free block, and the record (with every record chained below it) is
 * gone. Inside a transaction the library first logs what it overwrites (path".wal"), and the
 * next open after a kill rolls the unfinished change back, so a kill costs at most the change
 * in flight. A B+tree file also writes its cached pages at the end of each transaction, so
 * a change is in the file once it returned, as a hash file's is. Transactions do not nest
 * (a second begin on a handle waits for the first to end): callers hold their store's lock
 * around them and never start one inside another. These return whether the transaction
 * began; when it did not (no log file: a full disk, say) the failure is logged under func and
 * the caller makes its change unprotected. A log file that cannot be opened also makes the
 * library refuse every later transaction on that handle, until the file is opened again. */
int tc_tran_begin(TCHDB *db, const char *func);
int tc_tran_begin_b(TCBDB *db, const char *func);
/* Ends a transaction begun above: commits when ok, rolls back otherwise. Returns whether the
 * change stands (ok and committed); on failure *ecode holds the library's error code from
 * before any rollback. */
int tc_tran_end(TCHDB *db, int ok, int *ecode);
int tc_tran_end_b(TCBDB *db, int ok, int *ecode);

/* Whether a Tokyo Cabinet error code says that the file itself is damaged (as opposed to
 * missing, locked, unreadable for lack of rights or resources). */
int tc_ecode_is_damage(int ecode);

/* map_t: integer keys, values by type. */
typedef enum maptype_e {
    MAP_INT = 0,
    MAP_INT_INT = 1,
    MAP_STRING = 2,
    MAP_INT_STRING = 3
} maptype_t;

typedef struct map_s {
    maptype_t maptype;
    TCMAP *map;
} map_t;

map_t *map_create(maptype_t type);
void map_free(map_t *map);
void map_add(map_t *map, int key, int value);
void map_add2(map_t *map, int key, int value1, int value2);
void map_add_string(map_t *map, int key, const char *text);
void map_add_int_string(map_t *map, int key, int value, const char *text);
int map_get(map_t *map, int key, int defval);
int map_get_values(map_t *map, int key, int *value1, int *value2);
int map_get_string(map_t *map, int key, vbuf_t *out);
int map_get_int_string(map_t *map, int key, int defval, vbuf_t *out);
/* One line of a mapping file (comments and blanks already gone): 0, or -1 when it holds
 * too few items. */
int map_reader(void *map, vbuf_t *line);
/* Reads a mapping file with the configuration file reader; its result. */
int map_read(map_t *map, const char *filename);

/* Keys are NUL-terminated strings, values pointers: func gets each pointer in map order. */
void tcmap_foreach(TCMAP *map, void (*func)(void *value, void *arg), void *arg);
void tcmap_foreach_ro(TCMAP *map, void (*func)(void *value, void *arg), void *arg);

#ifdef __cplusplus
}

/* Runs change() (true on success) on db as one transaction, or unprotected when none could
 * begin. Returns whether it succeeded; on failure *ecode holds the library's error code. */
template <class F>
bool tc_atomic(TCHDB *db, const char *func, int *ecode, F &&change) {
    *ecode = 0;
    if (!tc_tran_begin(db, func)) {
        if (change()) return true;
        *ecode = tchdbecode(db);
        return false;
    }
    return tc_tran_end(db, change() ? 1 : 0, ecode) != 0;
}
template <class F>
bool tc_atomic(TCBDB *db, const char *func, int *ecode, F &&change) {
    *ecode = 0;
    if (!tc_tran_begin_b(db, func)) {
        if (change()) return true;
        *ecode = tcbdbecode(db);
        return false;
    }
    return tc_tran_end_b(db, change() ? 1 : 0, ecode) != 0;
}
#endif

#endif
