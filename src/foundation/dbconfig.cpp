/*
 * Moves configuration between the cfg_ database tables and files in a dbconfig directory. For
 * loading, dynconf_load_from_db writes the tables as .cfg files into a directory named after their
 * newest change and hands that name back as the stamp; dynconf_read_dbconfig parses that
 * directory, or the one behind the lastok link when there is no usable stamp. The lastok functions
 * record a stamp as that link and in the kuvsystem table. The second half goes the other way:
 * dynconf_init_dbconfig walks the parsed sections and stores connectors, plugins and satellite
 * pools as rows, with its callbacks sharing one import_info_t.
 */
#include "foundation/dbconfig.h"

#include <dirent.h>
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "foundation/dynconf3.h"
#include "foundation/log.h"
#include "foundation/util.h"
#include "foundation/vbufenc.h"
#include "services/kuvd.h"
#include "stores/db.h"
#include "stores/seqno.h"

namespace {

// The newest change across these tables names the export directory, so a table left out here could
// change without a new export being made.
const char *const cfg_tables[] = {"cfg_connectors", "cfg_connectoroptions", "cfg_plugins",
                                  "cfg_satpools", "cfg_general"};

// The result has exactly one slash added where needed: "/opt/kuv" and "/opt/kuv/" both give
// "/opt/kuv/dbconfig", and a missing or empty base gives a relative or root path.
std::string dbconfig_dir() {
    std::string base = kuvdir ? kuvdir : ".";
    if (base.empty() || base.back() != '/') base += '/';
    return base + "dbconfig";
}

// The newest `updated` of one table in seconds, or -1 when the table cannot be read.
long dynconfig_get_last_updated_in_table(DBH *dbh, const char *table) {
    vbuf_t sql;
    vbuf_init0(&sql);
    // COALESCE turns the NULL of an empty table into 0, which keeps "nothing there" apart from the
    // -1 of a failed query.
    vbuf_append(&sql, "SELECT UNIX_TIMESTAMP(COALESCE(MAX(updated), 0)) FROM ");
    db_appendtablename(&sql, table);
    dbresult_t *res = dbh_fetch_sql(dbh, &sql, 3);
    vbuf_freeptr(&sql);
    if (!res) return -1;
    long v = static_cast<long>(dbrow_int64(dbresult_fetchrow(res), 0, 0));
    dbresult_free(res);
    xlog(XLOG_DEBUG2, "%s: table `%s' last updated at %ld\n", __func__, table, v);
    return v;
}

long dynconfig_get_last_updated(DBH *dbh, const char **failed) {
    long newest = 0;
    for (const char *t : cfg_tables) {
        long v = dynconfig_get_last_updated_in_table(dbh, t);
        // One unreadable table fails the whole lookup, since a maximum over the others could name
        // an export that lacks its changes.
        if (v < 0) {
            *failed = t;
            return -1;
        }
        if (v > newest) newest = v;
    }
    return newest;
}

int make_dir(const std::string &path) {
    if (mkdir(path.c_str(), 0777) == 0) return 0;
    // An existing name is reported as 1 and not as a failure: open_in_subdir accepts it, while
    // export_tables takes it as a sign that the export was already made.
    return errno == EEXIST ? 1 : -1;
}

// Creates the file in the export directory, and the directories when they are missing.
FILE *open_in_subdir(const std::string &dir, const char *name) {
    std::string top = dbconfig_dir();
    // The parent comes first in the array, because mkdir creates just the last part of a path.
    const std::string *dirs[] = {&top, &dir};
    for (const std::string *d : dirs) {
        if (make_dir(*d) < 0) {
            xlog(XLOG_ERROR, "%s: could not create directory `%s', errno %d\n", __func__,
                 d->c_str(), errno);
            return nullptr;
        }
    }
    std::string path = dir + "/" + name;
    xlog(XLOG_DEBUG, "%s: create config file from DB in `%s'\n", __func__, path.c_str());
    FILE *fp = fopen(path.c_str(), "w");
    if (!fp)
        xlog(XLOG_ERROR, "%s: could not create file `%s', errno %d\n", __func__, path.c_str(),
             errno);
    return fp;
}

std::string text_of(dbrow_t *row, int col) {
    vbuf_t *v = dbrow_field(row, col);
    // A NULL column and an empty one both become an empty string, which the print functions treat
    // as no value.
    return v ? std::string(vbuf_tostring(v), vbuf_length(v)) : std::string();
}

// Each line of a note needs its own mark, or its second line would be read as configuration.
// "a\nb" becomes "# a\n# b\n"; a newline at the very end starts no further comment line.
void print_as_comment(std::string &out, const std::string &note) {
    if (note.empty()) return;
    out += "# ";
    for (size_t i = 0; i < note.size(); i++) {
        out += note[i];
        if (note[i] == '\n' && i + 1 < note.size()) out += "# ";
    }
    if (note.back() != '\n') out += '\n';
}

// An empty value leaves out the equals sign too, so the key stands alone on its line, the form
// also used for flags.
void print_param(std::string &out, const char *key, const std::string &value) {
    out += key;
    if (!value.empty()) {
        out += '=';
        out += value;
    }
    out += '\n';
}

void dbconfig_print_option(std::string &out, const char *key, const std::string &value) {
    if (!value.empty()) print_param(out, key, value);
}

// Zero is not written, so the reader of the file sees the option as absent. A negative number is
// written, unlike in dbconfig_print_flag.
void dbconfig_print_option_int(std::string &out, const char *key, long value) {
    if (value != 0) print_param(out, key, std::to_string(value));
}

// A flag is written as a bare key when positive; 0 and negative numbers leave no line at all.
void dbconfig_print_flag(std::string &out, const char *key, long value) {
    if (value > 0) print_param(out, key, "");
}

// Runs the query; a failure is -1, no rows 0, otherwise the result set in *res.
int query(DBH *dbh, vbuf_t *sql, dbresult_t **res) {
    *res = dbh_fetch_sql(dbh, sql, 3);
    // The statement is freed whatever the outcome, so the loaders must not use or free it after
    // calling this.
    vbuf_freeptr(sql);
    if (!*res) return -1;
    // An empty result is released here, so a caller getting 0 has nothing to free and writes no
    // file.
    if ((*res)->nrows == 0) {
        dbresult_free_ptr(res);
        return 0;
    }
    return 1;
}

int write_file(const std::string &dir, const char *name, const std::string &text) {
    FILE *fp = open_in_subdir(dir, name);
    if (!fp) return -1;
    bool ok = fwrite(text.data(), 1, text.size(), fp) == text.size();
    // Buffered text may reach the disk only when the file is closed, so a failing fclose counts as
    // a failed write.
    if (fclose(fp) != 0) ok = false;
    return ok ? 0 : -1;
}

// The join gives one row per enabled option with the connector's columns repeated. A connector
// without enabled options yields no row and therefore no section.
int dbconfig_load_connectors(DBH *dbh, const std::string &dir) {
    vbuf_t sql;
    vbuf_init0(&sql);
    vbuf_append(&sql, "SELECT c.id, c.name, c.note, co.keyname, co.value, co.note FROM ");
    db_appendtablename(&sql, "cfg_connectors");
    vbuf_append(&sql, " AS c CROSS JOIN ");
    db_appendtablename(&sql, "cfg_connectoroptions");
    vbuf_append(&sql,
                " AS co ON c.id=co.connectorid WHERE c.id IS NOT NULL AND c.name IS NOT NULL AND "
                "c.disabled=0 AND co.keyname IS NOT NULL AND co.disabled=0 ORDER BY "
                "c.connector_order, c.name, co.keyorder, co.keyname");
    dbresult_t *res;
    int rc = query(dbh, &sql, &res);
    if (rc <= 0) return rc;
    std::string out, current;
    bool first = true;
    while (dbrow_t *row = dbresult_fetchrow(res)) {
        std::string id = text_of(row, 0);
        // A change of id starts the next section. The first flag keeps a closing bracket from
        // being written before there is a section to close.
        if (first || id != current) {
            if (!first) out += ">\n\n";
            first = false;
            current = id;
            std::string name = text_of(row, 1);
            xlog(XLOG_DEBUG, "%s: load data for connector `%s'\n", __func__, name.c_str());
            print_as_comment(out, text_of(row, 2));
            out += "CONNECTOR " + name + " <\n";
        }
        // Column 5 is the note of the option, printed directly above it; the connector's own note,
        // column 2, is printed once above the section.
        print_as_comment(out, text_of(row, 5));
        print_param(out, text_of(row, 3).c_str(), text_of(row, 4));
    }
    // The loop closes a section only when the next one begins, so the last one is closed here. At
    // least one section is open, since query returned rows.
    out += ">\n\n";
    dbresult_free(res);
    return write_file(dir, "connectors.cfg", out);
}

// These options belong to no section, so they are written as plain lines, in keyorder and then by
// name.
int dbconfig_load_general(DBH *dbh, const std::string &dir) {
    vbuf_t sql;
    vbuf_init0(&sql);
    vbuf_append(&sql, "SELECT keyname, value FROM ");
    db_appendtablename(&sql, "cfg_general");
    vbuf_append(&sql, " WHERE keyname IS NOT NULL ORDER BY keyorder, keyname");
    dbresult_t *res;
    int rc = query(dbh, &sql, &res);
    if (rc <= 0) return rc;
    std::string out;
    while (dbrow_t *row = dbresult_fetchrow(res))
        print_param(out, text_of(row, 0).c_str(), text_of(row, 1));
    dbresult_free(res);
    return write_file(dir, "general.cfg", out);
}

int dbconfig_load_plugins(DBH *dbh, const std::string &dir) {
    vbuf_t sql;
    vbuf_init0(&sql);
    vbuf_append(&sql,
                "SELECT e.name, e.instances, e.offset, e.library, e.config, e.note, e.dbprofile "
                "FROM ");
    db_appendtablename(&sql, "cfg_plugins");
    vbuf_append(&sql, " AS e WHERE e.name IS NOT NULL AND e.disabled=0");
    dbresult_t *res;
    int rc = query(dbh, &sql, &res);
    if (rc <= 0) return rc;
    std::string out;
    while (dbrow_t *row = dbresult_fetchrow(res)) {
        // Column numbers follow the SELECT and not the order of the output: the note is column 5
        // and the database profile column 6.
        print_as_comment(out, text_of(row, 5));
        out += "PLUGIN " + text_of(row, 0) + " <\n";
        dbconfig_print_option_int(out, "INSTANCES", dbrow_int64(row, 1, 0));
        dbconfig_print_option_int(out, "OFFSET", dbrow_int64(row, 2, 0));
        dbconfig_print_option(out, "LIBRARY", text_of(row, 3));
        dbconfig_print_option(out, "CONFIG", text_of(row, 4));
        dbconfig_print_option(out, "DBPROFILE", text_of(row, 6));
        out += ">\n\n";
    }
    dbresult_free(res);
    return write_file(dir, "plugins.cfg", out);
}

int dbconfig_load_satpools(DBH *dbh, const std::string &dir) {
    // The softfail column is asked for only when the schema number is above 43. It comes last in
    // the SELECT, so the other column numbers are the same either way, and column 8 is read under
    // the same condition.
    bool softfail = globalprofile_schema > 43;
    vbuf_t sql;
    vbuf_init0(&sql);
    vbuf_append(&sql,
                "SELECT e.name, e.threaded, e.quoted_reply, e.ignore_destaddr, e.random, "
                "e.expire, e.addressrange, e.note");
    if (softfail) vbuf_append(&sql, ", e.softfail ");
    vbuf_append(&sql, " FROM ");
    db_appendtablename(&sql, "cfg_satpools");
    vbuf_append(&sql, " AS e WHERE name IS NOT NULL AND e.disabled=0");
    dbresult_t *res;
    int rc = query(dbh, &sql, &res);
    if (rc <= 0) return rc;
    std::string out;
    while (dbrow_t *row = dbresult_fetchrow(res)) {
        print_as_comment(out, text_of(row, 7));
        out += "SATPOOL " + text_of(row, 0) + " <\n";
        dbconfig_print_flag(out, "THREADED", dbrow_int64(row, 1, 0));
        dbconfig_print_flag(out, "QUOTEDREPLY", dbrow_int64(row, 2, 0));
        dbconfig_print_flag(out, "IGNORE_DESTADDR", dbrow_int64(row, 3, 0));
        dbconfig_print_flag(out, "RANDOM", dbrow_int64(row, 4, 0));
        dbconfig_print_option_int(out, "EXPIRE", dbrow_int64(row, 5, 0));
        dbconfig_print_option(out, "ADDRESSRANGE", text_of(row, 6));
        if (softfail) dbconfig_print_flag(out, "SOFTFAIL", dbrow_int64(row, 8, 0));
        out += ">\n\n";
    }
    dbresult_free(res);
    return write_file(dir, "satpools.cfg", out);
}

// Returns 0 with a stamp after a new export, 0 without one when there is nothing to export, 14
// when a table cannot be read and -1 when a directory or file cannot be written.
int export_tables(DBH *dbh, vbuf_t *stamp) {
    const char *failed = "";
    long newest = dynconfig_get_last_updated(dbh, &failed);
    // Zero means that no table holds a change time, so there is nothing to name a directory after.
    if (newest == 0) {
        xlog(XLOG_INFO, "%s: Found no entries with column 'updated' set\n", __func__);
        return 0;
    }
    if (newest < 0) {
        xlog(XLOG_ERROR, "%s: Can't access database table `%s'\n", __func__, failed);
        return 14;
    }
    std::string top = dbconfig_dir();
    if (make_dir(top) < 0) {
        xlog(XLOG_WARNING, "%s: Directory `%s' can't be created.\n", __func__, top.c_str());
        return -1;
    }
    time_t t = static_cast<time_t>(newest);
    // The change time is taken in local time, so the directory name depends on the time zone of
    // the process.
    struct tm tm;
    localtime_r(&t, &tm);
    char name[64];
    // The century is fixed in the format and only two digits are computed: a tm_year of 130 gives
    // 30 and is printed as 2030.
    snprintf(name, sizeof name, "20%02d-%02d-%02d_%02d:%02d:%02d", (tm.tm_year + 1900 - 2000) % 100,
             tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    std::string dir = top + "/" + name;
    int made = make_dir(dir);
    // The directory name stands for the state of the tables, so an existing one means this state
    // was exported before. The stamp stays empty, which makes dynconf_read_dbconfig turn to
    // lastok.
    if (made == 1) {
        xlog(XLOG_DEBUG2, "%s: Directory `%s' already exists, no need to import anything.\n",
             __func__, dir.c_str());
        return 0;
    }
    if (made < 0) {
        xlog(XLOG_WARNING, "%s: Directory `%s' can't be created.\n", __func__, dir.c_str());
        return -1;
    }
    // The first loader to fail ends the export. A loader that finds no rows returns 0, so an empty
    // table just leaves its file out.
    if (dbconfig_load_connectors(dbh, dir) < 0 || dbconfig_load_general(dbh, dir) < 0 ||
        dbconfig_load_plugins(dbh, dir) < 0 || dbconfig_load_satpools(dbh, dir) < 0)
        return -1;
    // The stamp is filled in only now, after the loaders have succeeded, so a caller never gets
    // the name of an export that failed.
    vbuf_append(stamp, name);
    return 0;
}

}  // namespace

extern "C" {

int dynconf_load_from_db(vbuf_t *stamp) {
    // The buffer is reset before the early returns, so a stamp from a previous load cannot be
    // mistaken for the result of this one.
    vbuf_init(stamp);
    if (!globalprofile) {
        xlog(XLOG_WARNING, "%s: DBCONFIG requires a DB section and DBPROFILE\n", __func__);
        return 14;
    }
    DBH *dbh = dbh_fetch(globalprofile);
    if (!dbh) return 14;
    int rc = export_tables(dbh, stamp);
    // The handle is given back on success and failure alike; export_tables and the loaders only
    // borrow it.
    dbh_release(dbh);
    return rc;
}

int dynconf_update_lastok(const char *stamp) {
    // Without a stamp the existing link is left as it is, so the last good configuration can still
    // be reached.
    if (!stamp || !*stamp) return -1;
    std::string link = dbconfig_dir() + "/lastok";
    // symlink refuses to replace an existing name, so the old link has to go first. The result is
    // ignored because there may be no link yet.
    unlink(link.c_str());
    // The target is the bare stamp and not a full path. It is resolved relative to the link's own
    // directory, where the export directories also are.
    if (symlink(stamp, link.c_str()) != 0) {
        xlog(XLOG_DEBUG2, "%s: could not create symlink from `%s' to `%s'\n", __func__, stamp,
             link.c_str());
        return -1;
    }
    xlog(XLOG_DEBUG2, "%s: Created symlink from `%s' to `%s'\n", __func__, stamp, link.c_str());
    return 0;
}

void dynconf_remove_current(void) {
    std::string current = dbconfig_dir() + "/current";
    xlog(XLOG_DEBUG, "%s: Couldn't use the configuration in `%s', removing the symlink\n", __func__,
         current.c_str());
    zot_unlink(current.c_str());
}

int dbconfig_store_lastok(long nodeid, const char *stamp) {
    if (!globalprofile || !stamp) return -1;
    std::string key = "dbconfig_lastok";
    // Each numbered node gets a row of its own: node 3 writes dbconfig_lastok_3, while a node id
    // of 0 or less uses the plain key.
    if (nodeid > 0) {
        key += '_';
        key += std::to_string(nodeid);
    }
    xlog(XLOG_DEBUG, "%s: Set kuvsystem.%s to `%s'\n", __func__, key.c_str(), stamp);
    DBH *dbh = dbh_fetch(globalprofile);
    if (!dbh) return -1;
    vbuf_t sql;
    vbuf_init0(&sql);
    vbuf_append(&sql, "INSERT INTO ");
    db_appendtablename(&sql, "kuvsystem");
    vbuf_append(&sql, " (keyname, value) VALUES (");
    db_appendstring(dbh, &sql, key.c_str());
    vbuf_append(&sql, ", ");
    db_appendstring(dbh, &sql, stamp);
    // The first store inserts the row and later ones overwrite its value. This relies on a unique
    // key over keyname; without one each call would add another row.
    vbuf_append(&sql, ") ON DUPLICATE KEY UPDATE value=");
    db_appendstring(dbh, &sql, stamp);
    int rc = dbh_run_sql(dbh, &sql);
    vbuf_freeptr(&sql);
    dbh_release(dbh);
    return rc;
}

int dynconf_parsedir(dynconf3_t *dc, DIR *dir, const char *path) {
    // readdir gives the names in no particular order, so the result must not depend on which file
    // is parsed first.
    while (struct dirent *e = readdir(dir)) {
        size_t len = strlen(e->d_name);
        // The length test comes first, so that the offset of the last four characters is valid; it
        // also passes over a file named just ".cfg".
        if (len <= 4 || strcmp(e->d_name + len - 4, ".cfg") != 0) continue;
        std::string file = std::string(path) + "/" + e->d_name;
        int rc = dynconf3_parsefile(dc, file.c_str(), 1);
        // The first file that fails ends the reading; what earlier files put into dc stays there.
        // Closing the directory is left to the caller.
        if (rc != 0) {
            xlog(XLOG_DEBUG, "%s: dynconf_parsefile returned %d for `%s'\n", __func__, rc,
                 file.c_str());
            return rc;
        }
    }
    return 0;
}

// Tries the directory of the stamp first and lastok second. The variable used follows the
// directory actually opened, since the file paths are built from it.
int dynconf_read_dbconfig(dynconf3_t *dc, const vbuf_t *stamp) {
    std::string top = dbconfig_dir();
    std::string stampdir, lastok = top + "/lastok";
    DIR *dir = nullptr;
    std::string used;
    if (stamp && vbuf_length(stamp) > 0) {
        stampdir = top + "/" + vbuf_tostring(stamp);
        dir = opendir(stampdir.c_str());
        xlog(XLOG_DEBUG, "%s: opendir `%s' returned %p\n", __func__, stampdir.c_str(),
             static_cast<void *>(dir));
        used = stampdir;
    }
    // Reached with dir still NULL both when there is no stamp and when its directory cannot be
    // opened.
    if (!dir) {
        dir = opendir(lastok.c_str());
        xlog(XLOG_DEBUG, "%s: opendir `%s' returned %p\n", __func__, lastok.c_str(),
             static_cast<void *>(dir));
        used = lastok;
    }
    if (dir) {
        xlog(XLOG_INFO, "%s: Reading configuration files from `%s'\n", __func__, used.c_str());
        int rc = dynconf_parsedir(dc, dir, used.c_str());
        closedir(dir);
        return rc;
    }
    // A stamp means an export was just made, so finding neither directory is an error. Without a
    // stamp nothing was ever exported and the caller carries on with 0.
    if (stamp && vbuf_length(stamp) > 0) {
        xlog(XLOG_ERROR, "%s: Can't open neither `%s' nor sibling directory `%s'\n", __func__,
             lastok.c_str(), vbuf_tostring(stamp));
        return -1;
    }
    xlog(XLOG_INFO, "%s: Can't open `%s', but that is ok since the DB seems empty\n", __func__,
         lastok.c_str());
    return 0;
}

void dynconf3_update_dbconfig(dynconf3_t *dc, const char *stamp) {
    // Without a NODEID the value is 0; seqno_validate_nodeid has the last word on the number that
    // ends up in the key.
    long nodeid = seqno_validate_nodeid(dynconf3_get_long_value(dc, CONF_NODEID, 0));
    dbconfig_store_lastok(nodeid, stamp);
}

}  // extern "C"

// ---- --initdbconfig: configuration files into the cfg_ tables ----
namespace {

// State handed to the section callbacks through their void pointer. The counters run over the
// whole import, while id, i and sql belong to the row or connector being written and are set anew
// for each.
struct import_info_t {
    int nconnectors = 0, nplugins = 0, nsatpools = 0;
    DBH *dbh = nullptr;
    int i = 0;         // next keyorder of the connector being written
    int64_t id = -1;   // row id being written
    int keyorder = 0;  // stays 0
    // Points to a statement buffer on the stack of the function building it, so it is set back to
    // NULL before that buffer is freed.
    vbuf_t *sql = nullptr;
    std::string prefix;  // the base directory followed by "/"
};

// Copies the value and frees the buffer, so callers own nothing but the string. A missing option
// and an empty one look the same.
std::string section_str(conf_section_t *s, conf_name_t n) {
    vbuf_t *b = nullptr;
    dynconf3_section_get_string_value(s, n, &b);
    std::string out = b ? std::string(vbuf_tostring(b), vbuf_length(b)) : std::string();
    vbuf_destroy(b);
    return out;
}

// With the prefix "/opt/kuv/", "/opt/kuv/lib/a.so" is stored as "lib/a.so". The slash at the end
// of the prefix keeps "/opt/kuv2/a.so" from matching.
std::string trimmed_path(const import_info_t *info, const std::string &path) {
    if (!info->prefix.empty() && path.compare(0, info->prefix.size(), info->prefix) == 0)
        return path.substr(info->prefix.size());
    return path;
}

// Writes into whatever statement info->sql points to, so that has to be set beforehand. The length
// is passed along, so the text need not end at a zero byte.
void append_string(import_info_t *info, const std::string &text) {
    db_appendstring2(info->dbh, info->sql, text.data(), static_cast<int>(text.size()));
}

void append_int(import_info_t *info, long value) {
    vbuf_appendint(info->sql, value);
}

// A row id from a one-column query; -1 without one.
int64_t dynconf_get_id(import_info_t *info, vbuf_t *sql) {
    dbresult_t *res = dbh_fetch_sql(info->dbh, sql, 3);
    int64_t id = dbrow_int64(dbresult_fetchrow(res), 0, -1);
    dbresult_free(res);
    return id;
}

// Gives -1 when no row has that name, which the callers take as the signal to insert one.
int64_t select_id(import_info_t *info, const char *table, const char *name) {
    vbuf_t sql;
    vbuf_init0(&sql);
    vbuf_append(&sql, "SELECT id FROM ");
    db_appendtablename(&sql, table);
    vbuf_append(&sql, " WHERE name=");
    db_appendstring(info->dbh, &sql, name);
    int64_t id = dynconf_get_id(info, &sql);
    vbuf_freeptr(&sql);
    return id;
}

long dynconf_get_connector_order(import_info_t *info) {
    vbuf_t sql;
    vbuf_init0(&sql);
    // New connectors go to the end: a highest order of 7 gives 8, and an empty table gives 1
    // through COALESCE.
    vbuf_append(&sql, "SELECT COALESCE(MAX(connector_order), 0) + 1 FROM ");
    db_appendtablename(&sql, "cfg_connectors");
    int64_t order = dynconf_get_id(info, &sql);
    vbuf_freeptr(&sql);
    return order > 0 ? static_cast<long>(order) : 1;
}

// Finds the connector or creates it. A row already present keeps its order and its other columns,
// as only a new name leads to an INSERT.
int64_t dynconf_get_connector_id(import_info_t *info, const char *name) {
    int64_t id = select_id(info, "cfg_connectors", name);
    if (id > 0) return id;
    long order = dynconf_get_connector_order(info);
    vbuf_t sql;
    vbuf_init0(&sql);
    vbuf_append(&sql, "INSERT INTO ");
    db_appendtablename(&sql, "cfg_connectors");
    vbuf_append(&sql, " (name, connector_order, updated) VALUES (");
    db_appendstring(info->dbh, &sql, name);
    vbuf_append(&sql, ", ");
    vbuf_appendint(&sql, order);
    vbuf_append(&sql, ", NOW())");
    // The INSERT is run through the fetching call because the new row's id is read from the
    // result's lastid.
    dbresult_t *res = dbh_fetch_sql(info->dbh, &sql, 3);
    vbuf_freeptr(&sql);
    id = res ? res->lastid : -1;
    dbresult_free(res);
    return id;
}

// Adds one value group to the INSERT begun by dynconf_import_connector. The second option of
// connector 7 becomes ", (7, 2, key, value, NOW())".
void dynconf_import_connector_value(conf_value_t *value, conf_value_info_t *vi) {
    auto *info = static_cast<import_info_t *>(vi->arg);
    // An option without a table entry has no declared type and is stored as an integer.
    conf_type_t type = vi->entry ? vi->entry->type : CONF_TYPE_INTEGER;
    const char *key = dynconf3_get_keyname(vi->name);
    xlog(XLOG_DEBUG2, "%s: section has option %d (`%s') of type %d\n", __func__,
         static_cast<int>(vi->name), key ? key : "", static_cast<int>(type));
    // Options without a name are skipped before i is raised, so the numbering has no gaps and i
    // counts exactly the groups written.
    if (!key) return;
    vbuf_t *sql = info->sql;
    // i still holds the count of groups already written at this point, so the first one gets no
    // comma. It is raised only further down, where it becomes the keyorder.
    vbuf_append(sql, info->i > 0 ? ", (" : "(");
    vbuf_appendint64(sql, info->id);
    vbuf_append(sql, ", ");
    vbuf_appendint(sql, ++info->i);
    vbuf_append(sql, ", ");
    append_string(info, key);
    vbuf_append(sql, ", ");
    std::string text = value->string_value ? vbuf_tostring(value->string_value) : "";
    switch (type) {
        case CONF_TYPE_ADDRESS:
        case CONF_TYPE_DATABASE_PROFILE:
        case CONF_TYPE_OPTIONAL_STRING:
        case CONF_TYPE_STRING:
        case CONF_TYPE_CONNECTOR_NAME:
            xlog(XLOG_DEBUG2, "%s: store string `%s'\n", __func__, text.c_str());
            append_string(info, text);
            break;
        case CONF_TYPE_DIRECTORY_NAME:
        case CONF_TYPE_EXECUTABLE_FILE:
        case CONF_TYPE_FILE_NAME:
            // Paths below the base directory are stored relative to it, so the rows do not depend
            // on where that directory is.
            text = trimmed_path(info, text);
            xlog(XLOG_DEBUG2, "%s: store trimmed path `%s'\n", __func__, text.c_str());
            append_string(info, text);
            break;
        case CONF_TYPE_FLOAT: {
            char num[64];
            // Six decimals are stored, so 1.5 becomes 1.500000 and finer digits are lost. The
            // number goes into the statement as it is, not as a string.
            snprintf(num, sizeof num, "%f", value->float_value);
            xlog(XLOG_DEBUG2, "%s: store float %lf\n", __func__, value->float_value);
            vbuf_append(sql, num);
            break;
        }
        case CONF_TYPE_LOGLEVEL:
            // Levels are read back by name, so the name is stored rather than the number.
            if (value->long_value >= 0 && value->long_value <= 6) {
                std::string name = levelnames[value->long_value];
                // Trailing blanks in the level names are cut off, so that the bare name is stored.
                name.erase(name.find_last_not_of(' ') + 1);
                xlog(XLOG_DEBUG2, "%s: store string `%s'\n", __func__, name.c_str());
                append_string(info, name);
                break;
            }
            // A level outside 0 to 6 has no name in the table and is stored as its number.
            [[fallthrough]];
        default:
            xlog(XLOG_DEBUG2, "%s: store integer %ld\n", __func__,
                 static_cast<long>(value->long_value));
            vbuf_appendint64(sql, value->long_value);
            break;
    }
    vbuf_append(sql, ", NOW())");
}

// Replaces the options of one connector as a whole: the old rows are deleted and one INSERT with a
// value group per option follows, so options no longer in the file disappear from the table.
void dynconf_import_connector(const char *name, conf_section_t *section, void *arg) {
    auto *info = static_cast<import_info_t *>(arg);
    info->id = dynconf_get_connector_id(info, name);
    // Without an id the DELETE and INSERT would have no connector to refer to, so the section is
    // skipped and not counted.
    if (info->id <= 0) {
        xlog(XLOG_WARNING, "%s: can't get id for connector `%s'\n", __func__, name);
        return;
    }
    vbuf_t sql;
    vbuf_init0(&sql);
    vbuf_append(&sql, "DELETE FROM ");
    db_appendtablename(&sql, "cfg_connectoroptions");
    vbuf_append(&sql, " WHERE connectorid=");
    vbuf_appendint64(&sql, info->id);
    dbh_run_sql(info->dbh, &sql);
    // The same buffer is used again, so the DELETE text must be cleared before the INSERT is
    // built.
    vbuf_init(&sql);
    vbuf_append(&sql, "INSERT INTO ");
    db_appendtablename(&sql, "cfg_connectoroptions");
    vbuf_append(&sql, " (connectorid, keyorder, keyname, value, updated) VALUES ");
    // Both fields have to be set before the walk, since the callback appends to this statement and
    // numbers the options from i.
    info->sql = &sql;
    info->i = 0;
    dynconf3_section_foreach_value(section, dynconf_import_connector_value, info);
    // A section without values of its own leaves the connector without options.
    if (info->i > 0) dbh_run_sql(info->dbh, &sql);
    info->sql = nullptr;
    vbuf_freeptr(&sql);
    info->nconnectors++;
}

// Writes a row of cfg_plugins or cfg_satpools: an UPDATE of the row with that name, else an
// INSERT. Integer columns always, text columns only when not empty.
void import_row(import_info_t *info, const char *table, const char *name,
                const std::vector<std::pair<const char *, long>> &ints,
                const std::vector<std::pair<const char *, std::string>> &texts) {
    int64_t id = select_id(info, table, name);
    vbuf_t sql;
    vbuf_init0(&sql);
    info->sql = &sql;
    // Ids count as found only when positive, so the -1 of a missing row leads to the INSERT
    // branch.
    if (id > 0) {
        vbuf_append(&sql, "UPDATE ");
        db_appendtablename(&sql, table);
        vbuf_append(&sql, " SET name=");
        append_string(info, name);
        vbuf_append(&sql, ", updated=NOW()");
        // Column names are copied in unescaped, so they have to be constants, as both callers
        // pass. The backticks keep them from being read as SQL words.
        for (const auto &[col, v] : ints) {
            vbuf_append(&sql, ", `");
            vbuf_append(&sql, col);
            vbuf_append(&sql, "`=");
            append_int(info, v);
        }
        for (const auto &[col, v] : texts) {
            // An empty text is left out of the UPDATE, so the row keeps the value it already has
            // in that column.
            if (v.empty()) continue;
            vbuf_append(&sql, ", `");
            vbuf_append(&sql, col);
            vbuf_append(&sql, "`=");
            append_string(info, v);
        }
        vbuf_append(&sql, " WHERE id=");
        vbuf_appendint64(&sql, id);
    } else {
        vbuf_append(&sql, "INSERT INTO ");
        db_appendtablename(&sql, table);
        vbuf_append(&sql, " (name, updated");
        // Names and values are written by separate loops. They must run in the same order and skip
        // the same empty texts, or values would end up under the wrong columns.
        for (const auto &c : ints) vbuf_append(&sql, (std::string(", `") + c.first + "`").c_str());
        for (const auto &c : texts)
            if (!c.second.empty()) vbuf_append(&sql, (std::string(", `") + c.first + "`").c_str());
        vbuf_append(&sql, ") VALUES (");
        append_string(info, name);
        vbuf_append(&sql, ", NOW()");
        for (const auto &c : ints) {
            vbuf_append(&sql, ", ");
            append_int(info, c.second);
        }
        for (const auto &c : texts) {
            if (c.second.empty()) continue;
            vbuf_append(&sql, ", ");
            append_string(info, c.second);
        }
        vbuf_append(&sql, ")");
    }
    dbh_run_sql(info->dbh, &sql);
    info->sql = nullptr;
    vbuf_freeptr(&sql);
}

// A section that does not give INSTANCES is stored with 1. The library path is cut like the file
// options of a connector, while config is stored as written.
void dynconf_import_plugin(const char *name, conf_section_t *s, void *arg) {
    auto *info = static_cast<import_info_t *>(arg);
    import_row(info, "cfg_plugins", name,
               {{"instances", dynconf3_section_get_long_value(s, CONF_PLUGIN_INSTANCES, 1)},
                {"offset", dynconf3_section_get_long_value(s, CONF_PLUGIN_OFFSET, 0)}},
               {{"library", trimmed_path(info, section_str(s, CONF_PLUGIN_LIBRARY))},
                {"config", section_str(s, CONF_PLUGIN_CONFIG)},
                {"dbprofile", section_str(s, CONF_PLUGIN_DBPROFILE)}});
    info->nplugins++;
}

// Unset options are stored as 0, which the export leaves out again, so an absent flag stays absent
// on the way back.
void dynconf_import_satpool(const char *name, conf_section_t *s, void *arg) {
    auto *info = static_cast<import_info_t *>(arg);
    import_row(
        info, "cfg_satpools", name,
        {{"threaded", dynconf3_section_get_long_value(s, CONF_SAT_THREADED, 0)},
         {"quoted_reply", dynconf3_section_get_long_value(s, CONF_SAT_QUOTEDREPLY, 0)},
         {"ignore_destaddr", dynconf3_section_get_long_value(s, CONF_SAT_IGNORE_DESTADDR, 0)},
         {"random", dynconf3_section_get_long_value(s, CONF_SAT_RANDOM, 0)},
         {"expire", dynconf3_section_get_long_value(s, CONF_SAT_EXPIRE, 0)}},
        {{"addressrange", section_str(s, CONF_SAT_ADDRESSRANGE)}});
    info->nsatpools++;
}

const char *plural(int n) {
    // Zero takes the plural too: "0 plugins", "1 plugin", "2 plugins".
    return n == 1 ? "" : "s";
}

}  // namespace

extern "C" {

void dynconf_init_dbconfig(dynconf3_t *dc) {
    import_info_t info;
    info.dbh = dbh_fetch(globalprofile);
    if (!info.dbh) {
        xlog(XLOG_WARNING, "%s: this operation requires a DB section and DBPROFILE\n", __func__);
        return;
    }
    // The slash is part of the prefix so that trimmed_path matches whole directory names and
    // leaves no slash at the front of the stored path.
    info.prefix = std::string(kuvdir ? kuvdir : "") + "/";
    // The sections share one database handle and one info object; each callback finishes its
    // statements before the next section begins.
    dynconf3_foreach_section(dc, CONF_SECTION_CONNECTOR, dynconf_import_connector, &info);
    dynconf3_foreach_section(dc, CONF_SECTION_PLUGIN, dynconf_import_plugin, &info);
    dynconf3_foreach_section(dc, CONF_SECTION_SATPOOL, dynconf_import_satpool, &info);
    dbh_release(info.dbh);
    // The summary is meant for the person running the command, so logging to standard output is
    // switched on for these two messages and then put back as it was.
    int old = logstdout;
    logstdout = 1;
    xlog(XLOG_INFO,
         "Added %d connector%s, %d plugin%s, %d sat pool%s to configuration in database.\n",
         info.nconnectors, plural(info.nconnectors), info.nplugins, plural(info.nplugins),
         info.nsatpools, plural(info.nsatpools));
    xlog(XLOG_INFO, "Not importing general options into the database.\n");
    logstdout = old;
}

}  // extern "C"
