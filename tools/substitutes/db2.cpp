/* Daemon-only functions that the shared modules call, answered neutrally for the tools. */
#include "stores/db.h"

extern "C" {

/* Marks this object, so that a check can prove kuvd never links it. */
int kuv_tool_substitute_db2 = 1;

void db_appendquoted(DBH *dbh, vbuf_t *sql, const qrp_option_t *option, int valuetype) {}
void db_appendstring(DBH *dbh, vbuf_t *sql, const char *text) {}
void db_appendstring2(DBH *dbh, vbuf_t *sql, const char *text, int len) {}
void db_appendtablename(vbuf_t *sql, const char *name) {}
DBH *dbh_fetch(dbprofile_t *profile) {
    return {};
}
dbresult_t *dbh_fetch_sql(DBH *dbh, const vbuf_t *sql, int charcode) {
    return {};
}
void dbh_release_ptr(DBH **dbh) {}
int dbh_run_sql(DBH *dbh, const vbuf_t *sql) {
    return {};
}
dbrow_t *dbresult_fetchrow(dbresult_t *res) {
    return {};
}
void dbresult_free(dbresult_t *res) {}
vbuf_t *dbrow_field(dbrow_t *row, int column) {
    return {};
}
int dbrow_int(dbrow_t *row, int column, int defval) {
    return {};
}
int64_t dbrow_int64(dbrow_t *row, int column, int64_t defval) {
    return {};
}

}  // extern "C"
