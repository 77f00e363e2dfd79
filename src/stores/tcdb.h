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
 * around them and never start one inside another.
 *
 * A write that fails (a full disk, a file-size limit) puts the stores in their failing state
 * (stores/storehealth.h), which logs it once with the system's own error, and a write that
 * succeeds ends it; the callers need not log each failure. The library takes a failed write
 * of a record for a good one and goes on as if the record were in the file: a change that
 * left the file shorter than the library believes it is counts as failed and is rolled back.
 * After a failed write of its log the library refuses every later transaction on the handle
 * (its "fatal" state): the next begin opens the file again (its log too), so transactions
 * come back as soon as the disk has room.
 *
 * tc_tran_begin returns whether the transaction began (a failure is reported to the store
 * health under func). */
int tc_tran_begin(TCHDB *db, const char *func);
int tc_tran_begin_b(TCBDB *db, const char *func);
/* Ends a transaction begun above: commits when ok, rolls back otherwise. Returns whether the
 * change stands (ok, in the file and committed); on failure *ecode holds the library's error
 * code from before any rollback (TCEWRITE for a record write the library missed). */
int tc_tran_end(TCHDB *db, const char *func, int ok, int *ecode);
int tc_tran_end_b(TCBDB *db, const char *func, int ok, int *ecode);
/* The last failure of a change on this thread in words: the library's message for ecode and
 * the system's error behind it ("write error: No space left on device"). Valid until the
 * thread's next change. */
const char *tc_errmsg(int ecode);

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

/* For the templates below: a change begins (errno and the thread's error cleared), a change
 * made without a transaction ended (whether it stands; a failure reported). */
void tc_change_begin(TCHDB *db);
bool tc_unprotected_end(TCHDB *db, const char *func, bool ok, int *ecode);

/* Runs change() (true on success) on db as one transaction, or unprotected when none could
 * begin (a removal, which only overwrites what the file holds, is better made unprotected
 * than kept). Returns whether it succeeded; on failure *ecode holds the library's error
 * code. */
template <class F>
bool tc_atomic(TCHDB *db, const char *func, int *ecode, F &&change) {
    *ecode = 0;
    if (!tc_tran_begin(db, func)) {
        tc_change_begin(db);
        return tc_unprotected_end(db, func, change(), ecode);
    }
    return tc_tran_end(db, func, change() ? 1 : 0, ecode) != 0;
}
template <class F>
bool tc_atomic(TCBDB *db, const char *func, int *ecode, F &&change) {
    *ecode = 0;
    if (!tc_tran_begin_b(db, func)) {
        tc_change_begin(db->hdb);
        return tc_unprotected_end(db->hdb, func, change(), ecode);
    }
    return tc_tran_end_b(db, func, change() ? 1 : 0, ecode) != 0;
}
/* Removes a record (tchdbout) as one transaction; when its log cannot be written (a full
 * disk), unprotected: a removal only overwrites what the file holds, so it needs no room, and
 * a removal kept back would bring its record back at the next start. Whether the record is
 * gone (true also when there was none); on failure *ecode holds the library's error code. */
bool tc_remove_record(TCHDB *db, const char *func, const void *key, int ksiz, int *ecode);

/* Runs change() as one transaction, or not at all: when none can begin it fails (*ecode the
 * library's code) and the file is left as it was. For saves, which grow the file: a record
 * the disk cannot take would be linked without being there, and only the transaction's log
 * can undo that. */
template <class F>
bool tc_atomic_only(TCHDB *db, const char *func, int *ecode, F &&change) {
    *ecode = 0;
    if (!tc_tran_begin(db, func)) {
        *ecode = tchdbecode(db);
        if (*ecode == 0) *ecode = TCEMISC;
        return false;
    }
    return tc_tran_end(db, func, change() ? 1 : 0, ecode) != 0;
}
template <class F>
bool tc_atomic_only(TCBDB *db, const char *func, int *ecode, F &&change) {
    *ecode = 0;
    if (!tc_tran_begin_b(db, func)) {
        *ecode = tcbdbecode(db);
        if (*ecode == 0) *ecode = TCEMISC;
        return false;
    }
    return tc_tran_end_b(db, func, change() ? 1 : 0, ecode) != 0;
}
#endif

#endif
