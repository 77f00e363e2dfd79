/* The MySQL driver of the database profiles, over MariaDB Connector/C: it opens a pooled
 * handle's connection on the first reachable endpoint, keeps it connected (giving up, and
 * ending the daemon, when the profile stays unreachable), retries statements on deadlocks and lost
 * connections, and reads result sets into rows converted to the caller's character code. */
#ifndef KUV_STORES_MYSQL_H
#define KUV_STORES_MYSQL_H

#include "stores/db.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct st_mysql MYSQL;
typedef struct st_mysql_res MYSQL_RES;
typedef struct url_t url_t;

/* Seconds a statement waits for an unreachable profile before it gives up on it (15). */
extern int db_mysql_panic_secs;

/* What ends the program once a statement gave up on a profile (its name given): the daemon
 * installs its orderly stop, and every statement on the profile fails at once from then on
 * (one try to connect, no wait). Without a handler the process ends with status 1 after its
 * logs and standard output are flushed. */
typedef void (*db_mysql_panic_t)(const char *profile);
void db_mysql_set_panic(db_mysql_panic_t handler);

void db_mysql_register(dbprofile_t *profile);
int db_mysql_init(DBH *dbh);
void db_mysql_close(DBH *dbh);
int db_mysql_exec(DBH *dbh, const vbuf_t *sql, int charcode, int *err);
/* The statement's rows straight from the server (mysql_use_result), one call of func each. */
int db_mysql_stream(DBH *dbh, const vbuf_t *sql, int charcode, int *err, db_row_func_t func,
                    void *arg);
void db_mysql_appendquoted(DBH *dbh, vbuf_t *sql, const qrp_option_t *option, int valuetype);
/* The handle's live connection, NULL when it could not be opened (after one try with
 * DBH_FLAG_NOWAIT or once the profile was given up, else after db_mysql_panic_secs); the
 * handle's lock stays held for the caller either way. */
MYSQL *db_mysql_ensured_connection(DBH *dbh) KUV_ACQUIRE(dbh->lock);
/* Runs sql on *conn with the handle's lock held, reopening the connection (*conn then the new
 * one) on a lost link; the lock is let go only while it waits to reopen. */
int db_mysql_do_query(DBH *dbh, MYSQL **conn, const vbuf_t *sql, int *err) KUV_REQUIRES(dbh->lock);
MYSQL *db_mysql_initprofile(dbprofile_t *profile, url_t *endpoint, int port);
MYSQL *db_mysql_init_with_url(dbprofile_t *profile, url_t *endpoint);
/* An operation of url_perform: opens the handle's (arg) connection on the endpoint. */
int db_mysql_init_url(url_t *endpoint, void *dbh);
int db_mysql4_useutf8(MYSQL *conn);
void db_mysql_getcolnames(dbresult_t *res, MYSQL_RES *rs);
void db_mysql_free_result_ptr(MYSQL_RES **rs);

#ifdef __cplusplus
}
#endif

#endif
