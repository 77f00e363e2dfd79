/* The MySQL driver of the database profiles, over MariaDB Connector/C: it opens a pooled
 * handle's connection on the first reachable endpoint, keeps it connected (ending the process
 * when the profile stays unreachable), retries statements on deadlocks and lost connections,
 * and reads result sets into rows converted to the caller's character code. */
#ifndef KUV_STORES_MYSQL_H
#define KUV_STORES_MYSQL_H

#include "stores/db.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct st_mysql MYSQL;
typedef struct st_mysql_res MYSQL_RES;
typedef struct url_t url_t;

/* Seconds a statement waits for an unreachable profile before the process ends (15). */
extern int db_mysql_panic_secs;

void db_mysql_register(dbprofile_t *profile);
int db_mysql_init(DBH *dbh);
void db_mysql_close(DBH *dbh);
int db_mysql_exec(DBH *dbh, const vbuf_t *sql, int charcode, int *err);
/* The statement's rows straight from the server (mysql_use_result), one call of func each. */
int db_mysql_stream(DBH *dbh, const vbuf_t *sql, int charcode, int *err, db_row_func_t func,
                    void *arg);
void db_mysql_appendquoted(DBH *dbh, vbuf_t *sql, const qrp_option_t *option, int valuetype);
/* The handle's live connection; the handle's lock stays held for the caller. */
MYSQL *db_mysql_ensured_connection(DBH *dbh);
int db_mysql_do_query(DBH *dbh, MYSQL **conn, const vbuf_t *sql, int *err);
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
