/* Named SQL database profiles: each DB section becomes a profile served by a driver through
 * six hooks, with a pool of handles that one thread at a time borrows. On top of the hooks:
 * running SQL with character-set conversion and a per-profile log, quoting of values and SQL
 * words in the driver's dialect, table names with TABLE_PREFIX, and result sets of rows. */
#ifndef KUV_STORES_DB_H
#define KUV_STORES_DB_H

#include <stdint.h>
#include <time.h>

#include "foundation/lock.h"
#include "foundation/pbuf.h"
#include "foundation/pool.h"
#include "foundation/vbuf.h"
#include "messages/option.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct service_t service_t;
typedef struct dynconf3_s dynconf3_t;

typedef enum db_type_e { DB_TYPE_MYSQL = 0, DB_TYPE_MONGODB = 1 } db_type_t;

typedef enum db_state_e { DB_STATE_CLOSED = 0, DB_STATE_BOUND = 1, DB_STATE_ERROR = 2 } db_state_t;

/* Words of db_appendsql. */
#define DB_SQL_DESCRIBE 1
#define DB_SQL_DATETIME 2
#define DB_SQL_VARCHAR 3

/* Bit of DBH.flags: close and reopen the connection before its next use. */
#define DBH_FLAG_RELOAD 1
/* Bit of DBH.flags: a lost connection is tried once and the statement fails at once, instead
 * of waiting for the server (dbh_set_nowait; cleared when the handle is given back). */
#define DBH_FLAG_NOWAIT 2

typedef struct dbprofile_t dbprofile_t;
typedef struct DBH DBH;

/* One row: a slot per column holding the value, NULL for an SQL NULL or an empty value. */
typedef struct dbrow_t {
    pbuf_t *fields;
} dbrow_t;

/* The rows of one statement; owns its rows and column names. */
typedef struct dbresult_t {
    int64_t lastid; /* insert id of a statement without result columns */
    int currow;     /* next row for dbresult_fetchrow */
    int err;        /* error code of the run */
    int nfields;
    int nrows;
    pbuf_t *rows;     /* of dbrow_t */
    pbuf_t *colnames; /* of owned texts */
    void *rs;         /* the driver's result object while rows are read */
} dbresult_t;

typedef int (*db_func_init_t)(DBH *dbh);
typedef void (*db_func_appendquoted_t)(DBH *dbh, vbuf_t *sql, const qrp_option_t *option,
                                       int valuetype);
typedef int (*db_func_appendsql_t)(DBH *dbh, vbuf_t *sql, int word);
typedef void (*db_func_appendid_t)(DBH *dbh, vbuf_t *sql, const char *table);
typedef void (*db_func_close_t)(DBH *dbh);
typedef int (*db_func_exec_t)(DBH *dbh, const vbuf_t *sql, int charcode, int *err);
/* One row as the driver hands it over: values[i] is NULL for an SQL NULL or an empty value,
 * else lengths[i] bytes in the caller's character code (not NUL-terminated). Valid only
 * during the call. */
typedef void (*db_row_func_t)(void *arg, int nfields, const char *const *values,
                              const int *lengths);
typedef int (*db_func_stream_t)(DBH *dbh, const vbuf_t *sql, int charcode, int *err,
                                db_row_func_t func, void *arg);

struct dbprofile_t {
    db_type_t type;
    int32_t instances;
    int charset; /* character code on the server side: 0, 3 or 32 */
    int32_t write_concern;
    int32_t schema_version;
    char *dbtype;
    char *name;
    char *host;
    char *dbname;
    char *username;
    char *password;
    char *socket;
    char *pluginname;
    char *replicaname;
    mutex_t *lock;     /* guards the reloadable fields (a refresh rewrites them) and charset */
    pbuf_t *addresses; /* of url_t, owned: the endpoints in the order they are tried */
    vbuf_t port;       /* number or service name */
    pool_t *dbhs;      /* the handle pool, named after the profile */
    db_func_init_t func_init;
    db_func_appendquoted_t func_appendquoted;
    db_func_appendsql_t func_appendsql;
    db_func_appendid_t func_appendid;
    db_func_close_t func_close;
    db_func_exec_t func_exec;
    /* Rows handed over as the server sends them, with no result set (NULL: not offered). */
    db_func_stream_t func_stream;
    char *credit_service_name;
    /* CA file and CA directory that the server's certificate must chain to; with either,
     * the connection uses TLS and the certificate and host name are verified. */
    char *ssl_ca;
    char *ssl_capath;
    /* 1 once a statement gave up waiting for the server (read and written atomically): the
     * daemon is ending, and no statement waits for it any more. */
    int given_up;
};

struct DBH {
    dbprofile_t *profile;
    int32_t instance; /* the pool's size when the handle was made: 0, 1, 2 ... */
    int flags;        /* DBH_FLAG_RELOAD */
    db_state_t state;
    void *dbh;            /* the driver's connection */
    dbresult_t *dbresult; /* result set of the last statement, taken over by the caller */
    mutex_t *lock;        /* held by the driver while it uses the connection */
    time_t opened_at;     /* monotonic seconds of the last successful open */
};

typedef void (*db_registrar_t)(dbprofile_t *profile);

typedef struct db_registrar_entry_t {
    db_type_t type;
    const char *dbtype;
    db_registrar_t registrar;
} db_registrar_entry_t;

/* The values of one DB section, as read from the configuration. Texts are borrowed. */
typedef struct dbprofile_config_t {
    const char *type;             /* TYPE */
    const char *plugin;           /* PLUGIN */
    long instances;               /* INSTANCES (default 1) */
    const char *host;             /* HOST */
    long port;                    /* PORT (default 3306) */
    const char *dbname;           /* DBNAME */
    const char *username;         /* USERNAME */
    const char *password;         /* PASSWORD */
    const char *socket;           /* SOCKET */
    const char *credit_service;   /* CREDIT_SERVICE */
    const char *ssl_ca;           /* SSL_CA: CA file for verifying the server, or NULL */
    const char *ssl_capath;       /* SSL_CAPATH: directory of CA certificates, or NULL */
    const char *const *addresses; /* ADDRESS values */
    int naddresses;
} dbprofile_config_t;

/* Driver registrations. */
void db_add_registrar(db_type_t type, const char *dbtype, db_registrar_t registrar);
void db_clear_registrars(void);
db_registrar_entry_t *db_matchregistrar(const char *dbtype);

/* Profiles: one per DB section; TABLE_PREFIX is read too. -1 when a section was rejected.
 * db_reloadall rereads the sections at a refresh. */
int db_createall(dynconf3_t *dc);
void db_reloadall(dynconf3_t *dc);
/* The same from values at hand: TABLE_PREFIX (starting the profile list), then each section. */
int db_createall_config(const char *tableprefix);
int db_createone_config(const char *name, const dbprofile_config_t *cfg);
void db_reload_one_config(const char *name, const dbprofile_config_t *cfg);
void db_destroy(void);
dbprofile_t *db_findprofile(const char *name);
void db_foreachprofile(void (*func)(dbprofile_t *profile, void *arg), void *arg);
void dbprofile_foreach_instance(dbprofile_t *profile, void (*func)(DBH *dbh, void *arg), void *arg);
void dbprofile_lock(dbprofile_t *profile) KUV_ACQUIRE(profile->lock);
void dbprofile_unlock(dbprofile_t *profile) KUV_RELEASE(profile->lock);
service_t *db_get_credit_service(dbprofile_t *profile);

/* Handles: lent to one thread from dbh_fetch to dbh_release. */
DBH *dbh_fetch(dbprofile_t *profile);
void dbh_release(DBH *dbh);
void dbh_release_ptr(DBH **dbh);
void dbh_flag_reload(DBH *dbh);
/* For the borrower that has the handle until dbh_release: on (1) a statement on a lost
 * connection fails at once, leaving the handle in DB_STATE_ERROR, where it would otherwise
 * wait for the server. */
void dbh_set_nowait(DBH *dbh, int on);
void db_close(DBH *dbh);

/* Running SQL. charcode is the code of the SQL text and of the results the caller wants. */
int db_exec(DBH *dbh, const vbuf_t *sql, int charcode, int *err);
dbresult_t *dbh_fetch_sql(DBH *dbh, const vbuf_t *sql, int charcode);
/* 0 when the statement succeeded, else -1. */
int dbh_run_sql(DBH *dbh, const vbuf_t *sql);
/* Runs a statement and hands each row to func as it arrives, without gathering a result set
 * (a driver without that way, or a profile whose log shows results, reads the set first).
 * 0 when the statement ran and every row was handed over; -1 otherwise, and rows handed
 * before a failure must then be dropped by the caller. */
int dbh_stream_sql(DBH *dbh, const vbuf_t *sql, int charcode, db_row_func_t func, void *arg);
dbresult_t *db_fetch_sql2(dbprofile_t *profile, const vbuf_t *sql, int charcode);
dbresult_t *db_fetch_sql(dbprofile_t *profile, const vbuf_t *sql);
int db_run_sql(dbprofile_t *profile, const vbuf_t *sql);

/* Quoting: every value from outside reaches SQL through these. */
void db_appendquoted(DBH *dbh, vbuf_t *sql, const qrp_option_t *option, int valuetype);
void db_append_quoted_option(vbuf_t *sql, const qrp_option_t *option, int valuetype);
void db_appendstring2(DBH *dbh, vbuf_t *sql, const char *text, int len);
void db_appendstring(DBH *dbh, vbuf_t *sql, const char *text);
void db_append_vbuf(DBH *dbh, vbuf_t *sql, const vbuf_t *text);
void db_appendsql(DBH *dbh, vbuf_t *sql, int word);
void db_appendid(DBH *dbh, vbuf_t *sql, const char *table);
void db_appendtablename(vbuf_t *sql, const char *name);
/* Appends SQL for a log line with the password and values of secret-named columns as ***. */
void db_append_masked(vbuf_t *out, const vbuf_t *sql, const char *password);
/* The TABLE_PREFIX in force ("" when unset). */
const char *db_tableprefix(void);

/* Result sets and rows. */
dbresult_t *dbresult_create(int nfields);
void dbresult_free(dbresult_t *res);
void dbresult_free_ptr(dbresult_t **res);
dbrow_t *dbresult_fetchrow(dbresult_t *res);
dbrow_t *dbresult_get_row(dbresult_t *res, int index);
dbrow_t *dbrow_create(int nfields);
void dbrow_free(dbrow_t *row);
vbuf_t *dbrow_field(dbrow_t *row, int column);
int dbrow_int(dbrow_t *row, int column, int defval);
int64_t dbrow_int64(dbrow_t *row, int column, int64_t defval);
double dbrow_double(dbrow_t *row, int column, double defval);

#ifdef __cplusplus
}
#endif

#endif
