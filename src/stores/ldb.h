/* The LevelDB layer every store goes through: one directory per store under the spool
 * directory's "leveldb" folder, a get/put/delete/iterate interface over byte keys and
 * values, and one pair of read and write options shared by every open database. Each
 * database does its background work (writing its full memory table out as a table, merging
 * tables) on a thread of its own, started when it first has some and ended as it closes:
 * LevelDB's default environment has one such thread for every database of the process, and
 * the busy stores' work queued up behind each other's there. A database whose writes LevelDB
 * keeps refusing after the disk failed it (an error met in that background work lasts as long
 * as the database is open) is closed and opened again once the disk takes writes, and its
 * writes go on without a restart. */
#ifndef KUV_STORES_LDB_H
#define KUV_STORES_LDB_H

#include <stdbool.h>
#include <stddef.h>
#include <time.h>

#include "foundation/vbuf.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef bool (*ldb_foreach_fn)(const char *key, size_t keylen, const char *value, size_t valuelen,
                               time_t now, void *arg);

/* An open database, a batch of records for one write, a walk over a database. */
typedef struct ldb_s ldb_t;
typedef struct ldb_batch_s ldb_batch_t;
typedef struct ldb_iter_s ldb_iter_t;

void ldb_build_path(vbuf_t *out, const char *name);
/* create 0: null (and nothing logged) when the database's directory is missing. */
ldb_t *ldb_open2(const char *name, int create);
ldb_t *ldb_open(const char *name);
/* A store every message passes through: opened with a larger write buffer (fewer, larger
 * tables for LevelDB's background thread to write and merge) and deferrable (below). */
ldb_t *ldb_open_deferrable(const char *name, int rank);
/* The same for a store of small records that mostly go again within seconds: its tables are
 * written without compression, so that its background thread writes and merges them faster
 * (what LevelDB's compression saves on such records is little) and falls behind less, when
 * LevelDB slows every write of the store down. Tables of either kind read the same. */
ldb_t *ldb_open_deferrable_plain(const char *name, int rank);
/* Writes out what is held, then frees the database; the close of the last deferrable one of a
 * rank's domain (the loose one, or the others) also ends and joins that domain's background
 * writer of held records. */
void ldb_close(ldb_t *db);
/* Number of databases open in this process (the shared options live while it is above 0). */
int ldb_open_count(void);

/* keylen -1: key is NUL-terminated. 0 (value, or empty when absent) or -1. */
int ldb_read_vbuf2(ldb_t *db, const char *key, int keylen, vbuf_t *out);
int ldb_read_vbuf(ldb_t *db, const vbuf_t *key, vbuf_t *out);
/* A value length of 0 or less deletes the key. */
int ldb_update_record3(ldb_t *db, const char *key, int keylen, const char *value, int valuelen);
int ldb_update_record2(ldb_t *db, const char *key, int keylen, const vbuf_t *value);
int ldb_update_record(ldb_t *db, const vbuf_t *key, const vbuf_t *value);
/* Records gathered for one write; the batch is emptied and used again by clear. */
ldb_batch_t *ldb_batch_create(void);
void ldb_batch_put(ldb_batch_t *b, const char *key, size_t keylen, const char *value,
                   size_t valuelen);
void ldb_batch_delete(ldb_batch_t *b, const char *key, size_t keylen);
void ldb_batch_clear(ldb_batch_t *b);
void ldb_batch_destroy(ldb_batch_t *b);
/* Applies the batch in one write (one record of the database's log); 0 or -1. */
int ldb_write_batch(ldb_t *db, ldb_batch_t *batch);
/* Records of one write, as ldb_write_batch applies a batch: a value length below 0 removes the
 * key. Held without a batch's encoding when the thread defers; 0 or -1. */
typedef struct ldb_record_s {
    const char *key;
    size_t keylen;
    const char *value;
    int valuelen;
} ldb_record_t;
int ldb_write_records(ldb_t *db, const ldb_record_t *records, int n);
/* The same, written at once whatever the calling thread defers: for what must be on disk
 * before the caller answers anyone. */
int ldb_update_record_now(ldb_t *db, const char *key, int keylen, const char *value, int valuelen);
int ldb_write_batch_now(ldb_t *db, ldb_batch_t *batch);
/* The batch straight to LevelDB: nothing held is written first and nothing counted. 0, or -1
 * with LevelDB's message in *err (free() it) for the caller to report in its own words. */
int ldb_write_batch_direct(ldb_t *db, ldb_batch_t *batch, char **err);
/* What LevelDB itself holds for the key, records held by deferring threads left aside: 1 with
 * the value, 0 when absent, -1 on an error (logged). */
int ldb_read_stored(ldb_t *db, const char *key, int keylen, vbuf_t *out);

/* Deferred writes. A thread between ldb_defer_begin and ldb_defer_end holds its writes to
 * databases marked deferrable and writes them all at the end as one batch a database, each
 * key with its last value or removal (the state the writes leave in the order made; a
 * reader's bookkeeping of one read costs one write of the database's log instead of one a
 * record, and a key written again meanwhile costs one record; a key put and removed again
 * meanwhile that LevelDB does not hold at the flush costs none).
 * Reads see held writes; any other write, a walk or a close writes them out first. The end
 * waits for the thread's own held writes only (another thread's flush may have written
 * them; what others hold is theirs to write) and returns 0, or -1 when one failed (logged).
 * Up to 8 databases are deferrable; the held writes go out database by database, lower rank
 * first. */
void ldb_set_deferrable(ldb_t *db, int rank);
void ldb_defer_begin(void);
int ldb_defer_end(void);
int ldb_flush_deferred(void);
/* The rank of a log whose last records a crash may take with it: its held writes go out by a
 * writer of their own, in the background, a flush every few milliseconds taking every thread's;
 * a scope's end, a mark and ldb_flush_upto wait for none of them (so that a road's scopes and
 * replies do not wait for the log's many updates, and a record updated several times between
 * two such flushes costs one write), nor does what they hold wait for the others' flushes.
 * ldb_flush_deferred, an immediate write to the database, a walk and a close write them out;
 * ldb_defer_end_written ends a scope like ldb_defer_end and waits for them too. A scope's end
 * also waits for them when that writer has fallen far behind. */
#define LDB_RANK_LOOSE (-1)
int ldb_defer_end_written(void);
/* Ends a scope like ldb_defer_end without waiting: the records it holds go out with the
 * next flush, which a background writer starts unless one is under way (a write failure is
 * logged and not returned). For a thread whose held records answer no one: whoever answers
 * for them later flushes first (every immediate write and every batched write to a peer
 * does). With a scope hook set it waits as ldb_defer_end does. */
void ldb_defer_end_async(void);
/* Starts writing out what every thread holds now, in the background writer, unless a flush is
 * under way already; does not wait. A thread that flushes before a write of its own later
 * calls it before it makes its own records, so that its flush finds the others' written. */
void ldb_flush_ahead(void);
/* Marks for writing out only what something depends on. A mark names a flush: once it is
 * written, so is every record held under the mark. ldb_flush_mark: every record held so far by
 * any thread (taken by a thread handing something over, such as an entry joining a queue:
 * whatever the entry's maker held for it was held before); ldb_held_mark: only the calling
 * thread's own held records, also those of a scope it ended without waiting. Either is 0 when
 * nothing it covers is left to write. ldb_flush_upto writes out up to the mark (nothing when it
 * is written already; what was held after it is left to the next flush), runs the scope hook
 * as ldb_flush_deferred does, and returns 0, or -1 when the flush it made failed (logged). */
long ldb_flush_mark(void);
long ldb_held_mark(void);
int ldb_flush_upto(long mark);
/* Whether the calling thread is inside a deferral scope. */
int ldb_deferring(void);
/* A store outside LevelDB that gathers the changes of a scope the same way: the hook runs in
 * the thread whose outermost scope ends and in one that flushes (ldb_flush_deferred), to put
 * that thread's gathered changes on disk; its result (0 or -1) joins theirs. One hook. */
void ldb_set_scope_hook(int (*hook)(void));

/* What a database was asked and what reached LevelDB, counted while counting is on (off by
 * default; KUV_LDB_COUNTS in the environment at the first open turns it on and prints each
 * database's figures as it closes: to the file it names when it begins with '/', else to
 * stderr). */
typedef struct ldb_counts_s {
    unsigned long long puts, deletes, bytes; /* records written to LevelDB, key and value bytes */
    unsigned long long writes;               /* LevelDB write calls (one batch each) */
    unsigned long long holds, folded;        /* records held; of them, replacing one still held */
    unsigned long long reads, held_reads;    /* reads; of them, answered from held records */
    unsigned long long dropped; /* removals not written: the key, put and removed while held,
                                   was found nowhere in LevelDB */
} ldb_counts_t;
void ldb_set_counting(int on);
/* Zeroes the database's counts, or copies them out; 0, or -1 when it has none. */
int ldb_counts(ldb_t *db, ldb_counts_t *out, int reset);

/* Walks every record in key order until the callback returns false; the number visited. */
int ldb_foreach(ldb_t *db, ldb_foreach_fn callback, void *arg);

/* A walk over what LevelDB holds (records held by deferring threads are not seen), from a
 * key on (ldb_iter_seek) or from the first. fill_cache 0: the blocks read are not kept in
 * the block cache (a walk over everything need not push out what the road reads). */
ldb_iter_t *ldb_iter_create(ldb_t *db, int fill_cache);
void ldb_iter_seek(ldb_iter_t *it, const char *key, size_t keylen);
void ldb_iter_seek_to_first(ldb_iter_t *it);
int ldb_iter_valid(const ldb_iter_t *it);
void ldb_iter_next(ldb_iter_t *it);
const char *ldb_iter_key(const ldb_iter_t *it, size_t *len);
const char *ldb_iter_value(const ldb_iter_t *it, size_t *len);
void ldb_iter_destroy(ldb_iter_t *it);

/* Threads doing background work for the open databases (each started with its first job):
 * what a test or a measurement looks at. */
int ldb_background_threads(void);
/* For comparisons: databases opened while this is on do their background work on LevelDB's
 * one shared thread, as every database did before (KUV_LDB_SHARED_BACKGROUND=1 in the
 * environment at the first open turns it on). */
void ldb_set_shared_background(int on);

#ifdef __cplusplus
}
#endif

#endif
