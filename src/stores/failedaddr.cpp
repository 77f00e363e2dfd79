/*
 * Keeps one database row per failing destination address and reads from it whether that address is
 * paused. failure_init reads the two settings and passes them to failure_init_values, which checks
 * the table and learns the range of its counter column before the limit is left on. From then on
 * failure_update adds to or deletes the address's row with each outcome, and failure_blocked
 * compares its retry time with the database clock. The settings are plain globals, and a
 * fail_destaddr_max of 0 makes both of those functions return at once. Counting and doubling
 * happen inside one SQL statement, not in this process.
 */
#include "stores/failedaddr.h"

#include <string.h>

#include "foundation/dynconf3.h"
#include "foundation/log.h"
#include "foundation/units.h"
#include "foundation/vbufenc.h"
#include "services/kuvd.h"
#include "stores/db.h"

int fail_destaddr_max = 0;
int max_failure_pause = 86400;
int max_failure_count = 127;

namespace {

const char *const table = "failed_addresses";

// Logged for the operator, not run here. It is pasted into xlog format strings, so its two %s take
// the table name and a literal percent sign would need doubling. The defaults matter:
// failure_update inserts just the address and the retry time, so a new row starts with a count of
// 1 and a delay of 900 seconds.
#define FAILED_TABLE_SQL                                       \
    "CREATE TABLE %s (\n"                                      \
    "  `id` INTEGER NOT NULL AUTO_INCREMENT,\n"                \
    "  `destaddr` VARCHAR (255) NOT NULL,\n"                   \
    "  `failure_count` TINYINT UNSIGNED default 1 NOT NULL,\n" \
    "  `next_delay` INTEGER UNSIGNED default 900 NOT NULL,\n"  \
    "  `retry_after` DATETIME NOT NULL,\n"                     \
    "  PRIMARY KEY(id),\n"                                     \
    "  UNIQUE unique_%s_destaddr (destaddr)\n"                 \
    ");\n"

}  // namespace

extern "C" {

// The whole type text must match, display width included: "smallint(6)" gives 32767, while
// "smallint(8)" or a null type falls through to 127, the smallest limit given here.
long get_max_value_for_type(const char *type) {
    static const struct {
        const char *type;
        long max;
    } types[] = {{"tinyint(3) unsigned", 255},        {"smallint(6)", 32767},
                 {"smallint(5) unsigned", 65535},     {"mediumint(9)", 8388607},
                 {"mediumint(8) unsigned", 16777215}, {"int(11)", 2147483647L},
                 {"int(10) unsigned", 4294967295L}};
    if (type)
        for (const auto &t : types)
            if (strcmp(t.type, type) == 0) return t.max;
    return 127;
}

bool failure_verify_db(void) {
    vbuf_t sql;
    vbuf_init0(&sql);
    DBH *dbh = dbh_fetch(globalprofile);
    db_appendsql(dbh, &sql, DB_SQL_DESCRIBE);
    vbuf_appendbyte(&sql, ' ');
    db_appendtablename(&sql, table);
    dbresult_t *res = dbh_fetch_sql(dbh, &sql, 3);
    dbh_release(dbh);
    vbuf_freeptr(&sql);
    int typecol = -1;
    for (int i = 0; res && i < res->nfields; i++) {
        const char *name = static_cast<const char *>(pbuf_getat(res->colnames, i));
        if (name && strcmp(name, "Type") == 0) typecol = i;
    }
    // One bit per needed column: 1 destaddr, 2 failure_count, 4 next_delay, 8 retry_after, so 15
    // means that the four are present. Rows are counted apart because an empty answer is reported
    // as a missing table.
    int found = 0, rows = 0;
    while (dbrow_t *row = dbresult_fetchrow(res)) {
        rows++;
        vbuf_t *col = dbrow_field(row, 0);
        if (!col) continue;
        const char *c = vbuf_tostring(col);
        if (strcmp(c, "destaddr") == 0) found |= 1;
        if (strcmp(c, "next_delay") == 0) found |= 4;
        if (strcmp(c, "retry_after") == 0) found |= 8;
        if (strcmp(c, "failure_count") == 0) {
            found |= 2;
            vbuf_t *type = dbrow_field(row, typecol);
            max_failure_count =
                static_cast<int>(get_max_value_for_type(type ? vbuf_tostring(type) : nullptr));
        }
    }
    dbresult_free(res);
    if (rows == 0) {
        xlog(XLOG_ERROR,
             "The option FAIL_DESTADDR_MAX is set, but the database table %s is missing. This "
             "table can be created using the SQL below.\n" FAILED_TABLE_SQL,
             table, table, table);
        return false;
    }
    if (found != 15) {
        xlog(XLOG_ERROR,
             "The database table %s used by the FAIL_DESTADDR_MAX option exists, but does not "
             "have all the necessary columns. Please recreate it using the SQL "
             "below.\n" FAILED_TABLE_SQL,
             table, table, table);
        return false;
    }
    return true;
}

// "2h" parses into one number and the unit h, which gives 2 * 3600 = 7200. More than one number,
// or another unit letter, is logged and gives a day.
long failure_parse_pause(const char *max_pause) {
    if (!max_pause || !*max_pause) return 86400;
    int64_t values[2];
    int count = 0;
    char unit = 0;
    if (dynconf_parse_rotate_values("FAIL_DESTADDR_MAX_PAUSE", max_pause, values, &count, &unit) !=
            0 ||
        count != 1 || (unit && !strchr("smhdwSMHDW", unit))) {
        xlog(XLOG_ERROR,
             "%s: The FAIL_DESTADDR_MAX_PAUSE value should be either a number or a number followed "
             "by a time unit (s, m, h, d, w)\n",
             __func__);
        return 86400;
    }
    return static_cast<long>(values[0] * dynconf_time_unit(unit));
}

long failure_init_values(long limit, const char *max_pause) {
    // Set before the checks, so the failure paths below put it back to 0; otherwise updates and
    // lookups would run against an unusable table.
    fail_destaddr_max = static_cast<int>(limit);
    if (limit == 0) return 0;
    if (!globalprofile) {
        xlog(XLOG_ERROR, "The FAIL_DESTADDR_MAX option requires DBPROFILE to be set.\n");
        fail_destaddr_max = 0;
        return -1;
    }
    if (!failure_verify_db()) {
        fail_destaddr_max = 0;
        return -1;
    }
    max_failure_pause = static_cast<int>(failure_parse_pause(max_pause));
    vbuf_t text;
    vbuf_init0(&text);
    vbuf_append_human_delta_time(&text, static_cast<unsigned>(max_failure_pause));
    xlog(XLOG_DEBUG, "%s: Will pause failed addresses for a maximum of %s\n", __func__,
         vbuf_tostring(&text));
    vbuf_freeptr(&text);
    return 0;
}

// With a limit of 3, the first failure inserts a count of 1 and the second makes it 2, both
// without a pause. The third makes it 3: retry_after becomes now + 900 seconds and next_delay
// 1800, so a fourth pauses for 1800. A success deletes the row and the count starts afresh.
void failure_update(const vbuf_t *destaddr, bool is_ok) {
    if (fail_destaddr_max == 0 || !destaddr || !globalprofile) return;
    DBH *dbh = dbh_fetch(globalprofile);
    if (!dbh) return;
    vbuf_t sql;
    vbuf_init0(&sql);
    if (is_ok) {
        vbuf_append(&sql, "DELETE FROM ");
        db_appendtablename(&sql, table);
        vbuf_append(&sql, " WHERE `destaddr` = TRIM(");
        db_append_vbuf(dbh, &sql, destaddr);
        vbuf_append(&sql, ")");
    } else {
        vbuf_append(&sql, "INSERT INTO ");
        db_appendtablename(&sql, table);
        vbuf_append(&sql, " (`destaddr`, `retry_after`) VALUES (TRIM(");
        db_append_vbuf(dbh, &sql, destaddr);
        // The order of the assignments counts: MySQL works them out from left to right, so both
        // CASE tests see the raised failure_count, and retry_after uses next_delay before it is
        // doubled.
        vbuf_append(
            &sql,
            "), NOW()) ON DUPLICATE KEY UPDATE `failure_count` = LEAST(`failure_count` + 1, ");
        // The limit of an int unsigned column, 4294967295, is held as -1 in the int variable; the
        // cast brings the full value back.
        vbuf_appendint64(&sql, static_cast<unsigned>(max_failure_count));
        vbuf_append(&sql, "), `retry_after` = CASE WHEN `failure_count` < ");
        vbuf_appendint(&sql, fail_destaddr_max);
        vbuf_append(&sql,
                    "   THEN NOW()   ELSE GREATEST(`retry_after`, DATE_ADD(NOW(), INTERVAL "
                    "`next_delay` SECOND)) END, `next_delay` = CASE WHEN `failure_count` < ");
        vbuf_appendint(&sql, fail_destaddr_max);
        vbuf_append(&sql, "   THEN `next_delay`   ELSE LEAST(`next_delay` * 2, ");
        vbuf_appendint(&sql, max_failure_pause);
        vbuf_append(&sql, ") END");
    }
    dbh_run_sql(dbh, &sql);
    dbh_release(dbh);
    vbuf_freeptr(&sql);
}

bool failure_blocked(const vbuf_t *destaddr) {
    if (fail_destaddr_max == 0 || !destaddr || !globalprofile) return false;
    DBH *dbh = dbh_fetch(globalprofile);
    if (!dbh) return false;
    vbuf_t sql;
    vbuf_init0(&sql);
    vbuf_append(&sql, "SELECT `retry_after` > NOW() FROM ");
    db_appendtablename(&sql, table);
    vbuf_append(&sql, " WHERE `destaddr` = ");
    db_append_vbuf(dbh, &sql, destaddr);
    dbresult_t *res = dbh_fetch_sql(dbh, &sql, 3);
    dbh_release(dbh);
    vbuf_freeptr(&sql);
    // An address without a row gives the default 0 and is not blocked.
    bool blocked = dbrow_int(dbresult_fetchrow(res), 0, 0) > 0;
    dbresult_free(res);
    return blocked;
}

void failure_init_pause(dynconf3_t *dc) {
    vbuf_t *text = nullptr;
    dynconf3_get_string_value(dc, CONF_FAIL_DESTADDR_MAX_PAUSE, &text);
    max_failure_pause = static_cast<int>(failure_parse_pause(vbuf_tostring(text)));
    vbuf_destroy(text);
}

long failure_init(dynconf3_t *dc) {
    long limit = dynconf3_get_long_value(dc, CONF_FAIL_DESTADDR_MAX, 0);
    vbuf_t *text = nullptr;
    dynconf3_get_string_value(dc, CONF_FAIL_DESTADDR_MAX_PAUSE, &text);
    long rc = failure_init_values(limit, vbuf_tostring(text));
    vbuf_destroy(text);
    return rc;
}

}  // extern "C"
