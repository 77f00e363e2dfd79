// The version of the SQL tables in the global profile's database: checked at start-up, so
// that the daemon never runs on tables that are too old or newer than it knows, and brought
// up to date by --upgradedb (or printed by --upgradesql) one step at a time, each step ending
// with the new version written, so an interrupted upgrade continues where it stopped.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <string>
#include <vector>

#include "foundation/log.h"
#include "foundation/recode.h"
#include "foundation/vbuf.h"
#include "services/kuvd.h"
#include "stores/db.h"

namespace {

// A fixed table of steps is turned into SQL text and either run or printed. kuv_upgradeschema()
// reads the stored version, has statements() list all that lies between it and the current one,
// and hands the list to kuv_runsql(), which stops at the first failed critical statement.
// kuv_versioncheck() uses the same stored version but only decides whether the daemon may start.
// The global profile must be set before any of this does real work. Raising this constant needs a
// matching at() entry, because it sets both the size of the table and the last version written.
constexpr int kSchemaCurrent = 47;

// Gives messages a printable name even when the global profile or its name is null, so the result
// can go straight to a %s.
const char *profile_name() {
    return globalprofile && globalprofile->name ? globalprofile->name : "(unknown)";
}

// A piece of an upgrade statement: literal text, or one of the profile's SQL words.
struct Piece {
    // Decides which field counts: when it is not 0, make() asks the database layer for the word
    // and never looks at text, which is why T and D can leave text null.
    int word;  // 0: text; DB_SQL_DATETIME or DB_SQL_VARCHAR
    const char *text;
};
constexpr Piece T{DB_SQL_VARCHAR, nullptr};
constexpr Piece D{DB_SQL_DATETIME, nullptr};
// Keeps the pointer and copies nothing, so the text must live as long as the piece. The literals
// in steps() do; set_version() passes a local string that is used up before it returns.
Piece S(const char *text) {
    return Piece{0, text};
}

// One statement kept as data, in the order make() writes it: verb, table, then the pieces of args.
// With no args the statement ends after the table name, as the DROP TABLE entries need.
struct Change {
    const char *verb;  // "ALTER TABLE" unless given
    const char *table;
    std::vector<Piece> args;
    // Not 0 means a failure ends the whole upgrade. With 0 the failure is passed over and later
    // statements still run, so a column or index that is already there doesn't block the way.
    int critical;
};

// One step from its version to the next: the tables it describes first, then its changes.
struct Step {
    // Each table named here gets a critical DESCRIBE before the step changes anything, so a
    // missing table stops the run while the step has not yet touched the database.
    std::vector<const char *> describe;
    std::vector<Change> changes;
    // Step 16 writes its own version and describes routelog once more before its last change.
    std::vector<Change> after_version;
};

// Not critical unless the caller says so: a failed ALTER is then passed over and the step's new
// version is still written.
Change alter(const char *table, std::vector<Piece> args, int critical = 0) {
    return Change{"ALTER TABLE", table, std::move(args), critical};
}

// For changes whose text is the same for every profile. A column type that depends on the
// profile's SQL words needs alter() with T or D pieces instead.
Change alter_text(const char *table, const char *text, int critical = 0) {
    return alter(table, {S(text)}, critical);
}

// Builds the arguments of one long ALTER. Each text piece closes the column before it with its
// length and opens the next one, so the type word always falls between two texts: "ADD extra1 ",
// T, "(255), ADD extra2 ", T and so on. The pieces must stay in this order.
std::vector<Piece> extra_columns() {
    std::vector<Piece> a = {S("ADD created "),
                            D,
                            S(", ADD company "),
                            T,
                            S("(64), ADD phone "),
                            T,
                            S("(80), ADD forcesourceaddr "),
                            T,
                            S("(64), ADD extra1 "),
                            T};
    static const char *const more[] = {
        "(255), ADD extra2 ", "(255), ADD extra3 ", "(255), ADD extra4 ", "(255), ADD extra5 ",
        "(255), ADD extra6 ", "(255), ADD extra7 ", "(255), ADD extra8 ", "(255), ADD extra9 "};
    for (const char *m : more) {
        a.push_back(S(m));
        a.push_back(T);
    }
    // The loop ends on the type word of extra9, which still lacks its length; this closes it.
    a.push_back(S("(255)"));
    return a;
}

// The steps, indexed by the version they start from plus one (index 0: no version row).
const std::vector<Step> &steps() {
    // Built once, on the first call, and kept until the program ends, so the references that
    // steps() hands out stay valid.
    static const std::vector<Step> all = [] {
        // 48 entries for the starting versions -1 to 46, at indexes 0 to 47. The size is set
        // before at() is used, so the references it returns are not moved by growth.
        std::vector<Step> s(kSchemaCurrent + 1);
        auto at = [&](int from) -> Step & { return s[size_t(from + 1)]; };
        // Without a version row the UPDATE of set_version() would match nothing and no progress
        // could be recorded. The row is therefore inserted first, and as a critical change.
        at(-1) = {
            {"kuvsystem"},
            {Change{
                "INSERT INTO", "kuvsystem", {S("(keyname,value) VALUES ('kuvschema','0')")}, 1}},
            {}};
        at(0) = {{"kuvuser"},
                 {alter("kuvuser", {S("ADD route "), T, S("(80)"), S(", ADD routedlr "), T,
                                    S("(80)"), S(", ADD routing "), T, S("(255)"),
                                    S(", ADD clientconfig "), T, S("(255)")})},
                 {}};
        // CHANGE takes the old and the new column name, so giving the same name twice keeps the
        // name and alters only the type.
        at(1) = {
            {"kuvuseraccess", "connectorlog"},
            {alter("kuvuseraccess", {S("CHANGE connector connector "), T, S("(255) NOT NULL")}),
             alter("connectorlog", {S("CHANGE reason reason "), T, S("(255) NOT NULL")})},
            {}};
        at(2) = {{"kuvuser"}, {alter("kuvuser", {S("ADD satpoolcreate "), T, S("(80)")})}, {}};
        at(3) = {{"connectorlog"},
                 {alter_text("connectorlog",
                             "ADD INDEX idx_connectorlog_sourceaddr (sourceaddr), ADD INDEX "
                             "idx_connectorlog_destaddr (destaddr)")},
                 {}};
        at(4) = {
            {"connectorlog"}, {alter_text("connectorlog", "ADD messagelen INTEGER default 0")}, {}};
        at(5) = {{"kuvuser"},
                 {alter("kuvuser",
                        {S("CHANGE password password "), T, S("(20), ADD md5password CHAR(32)")})},
                 {}};
        at(6) = {{"messageoption", "connectorlog"},
                 {alter_text("messageoption", "ADD INDEX idx_messageoption_key (optionkey)"),
                  alter_text("connectorlog", "ADD INDEX idx_connectorlog_smscop (smscop)")},
                 {}};
        at(7) = {
            {"connectorlog"},
            {alter("connectorlog", {S("ADD msgtype INTEGER, ADD qpriority INTEGER, ADD senderts "
                                      "INTEGER, ADD vlr "),
                                    T, S("(32), ADD imsi "), T, S("(64)")})},
            {}};
        at(8) = {{"kuvuser"}, {alter("kuvuser", {S("ADD routesat "), T, S("(80)")})}, {}};
        at(9) = {{"connectorlog"},
                 {alter_text("connectorlog",
                             "ADD aclentrywhoid INTEGER, ADD aclentrywhereid INTEGER, ADD deltime "
                             "INTEGER, ADD origid INTEGER, ADD serviceid INTEGER")},
                 {}};
        at(10) = {{"kuvuser"}, {alter("kuvuser", extra_columns())}, {}};
        at(11) = {
            {"routelog"}, {alter("routelog", {S("CHANGE username username "), T, S("(20)")})}, {}};
        at(12) = {{"connectorlog"},
                  {alter_text(
                      "connectorlog",
                      "ADD sourceaddrton INTEGER(1), ADD sourceaddrnpi INTEGER(1), ADD "
                      "destaddrton INTEGER(1), ADD destaddrnpi INTEGER(1), ADD smscid CHAR (80)")},
                  {}};
        at(13) = {{"routelog"}, {alter("routelog", {S("ADD reasontext "), T, S("(255)")})}, {}};
        at(14) = {{"kuvuser", "routelog"},
                  {alter("kuvuser", {S("CHANGE created created "), D}),
                   alter_text("routelog", "ADD lastdlrsecs INTEGER, ADD lastdlrmsecs INTEGER")},
                  {}};
        at(15) = {
            {"kuvuser"}, {alter_text("kuvuser", " ADD creditssenddec INTEGER DEFAULT 0")}, {}};
        at(16) = {{"routelog", "pbentry"},
                  {alter_text("routelog", "ADD npdus INTEGER"),
                   alter_text("routelog", "DROP COLUMN retcode"),
                   alter_text("routelog", "ADD starttime DATETIME"),
                   Change{"UPDATE",
                          "routelog",
                          {S("SET starttime = FROM_UNIXTIME(startsecs) WHERE starttime = 0")},
                          0},
                   alter_text("routelog", "ADD endtime DATETIME"),
                   Change{"UPDATE",
                          "routelog",
                          {S("SET endtime = FROM_UNIXTIME(endsecs) WHERE endtime = 0")},
                          0},
                   alter_text("routelog", "ADD INDEX idx_routelog_starttime (starttime)"),
                   alter_text("routelog", "ADD INDEX idx_routelog_username (username)"),
                   alter_text("pbentry", "CHANGE destaddr destaddr CHAR (64)")},
                  {Change{"DESCRIBE", "routelog", {}, 1},
                   alter_text("routelog", "ADD bufferedstatus INTEGER")}};
        at(17) = {{"routelog"}, {alter_text("routelog", "ADD msgtype INTEGER")}, {}};
        // A new default applies to rows inserted later; rows that already hold NULL keep it, so
        // the UPDATE has to set them to 1.
        at(18) = {{"routelog"},
                  {alter_text("routelog", "CHANGE npdus npdus INTEGER DEFAULT 1"),
                   Change{"UPDATE", "routelog", {S("SET npdus = 1 WHERE npdus IS NULL")}, 0}},
                  {}};
        at(19) = {{"routelog"}, {alter_text("routelog", "ADD origid INTEGER DEFAULT NULL")}, {}};
        // A step without changes still checks, through its DESCRIBE, that the table exists before
        // the version moves on. The table itself must have been created beforehand.
        at(20) = {{"monthlysummary"}, {}, {}};
        // Names the same column as the step from 15. Where that step has already added it, this
        // ADD fails, and as it is not critical the upgrade goes on.
        at(21) = {
            {"kuvuser"}, {alter_text("kuvuser", " ADD creditssenddec INTEGER DEFAULT 0")}, {}};
        at(22) = {{"kuvuser"}, {alter("kuvuser", {S("ADD charges "), T, S("(255)")})}, {}};
        {
            Step st;
            st.describe = {"connectorlog", "messagebody", "messageoption",
                           "routelog",     "kuvuser",     "monthlysummary"};
            for (const char *t : {"connectorlog", "messagebody", "messageoption"})
                st.changes.push_back(alter_text(t, "CHANGE id id BIGINT NOT NULL"));
            // Critical, as is the kuvuser change after it: if either fails, the run ends before
            // version 24 is recorded.
            st.changes.push_back(
                alter_text("routelog",
                           "CHANGE msgid msgid BIGINT NOT NULL, ADD charge NUMERIC(8,4), "
                           "ADD charge_cost NUMERIC(8,4), ADD charge_price_id INTEGER "
                           "NULL, ADD charge_cost_price_id INTEGER NULL",
                           1));
            st.changes.push_back(alter_text("kuvuser", " ADD charge_balance NUMERIC(13,4)", 1));
            st.changes.push_back(alter_text(
                "monthlysummary", " ADD charge NUMERIC(13,4), ADD charge_cost NUMERIC(13,4)"));
            // These tables may be absent, so they are not in the describe list, where a missing
            // one would stop the upgrade; IF EXISTS covers that case here.
            for (const char *t : {"billing", "contentprovider", "tariffs", "storage_dlr",
                                  "storage_kwsession", "storage_qe", "storage_satentry"})
                st.changes.push_back(Change{"DROP TABLE IF EXISTS", t, {}, 0});
            at(23) = st;
        }
        at(24) = {{"messagebody", "messageoption"},
                  {alter_text("messagebody", "ADD PRIMARY KEY (id)"),
                   alter_text("messagebody", "DROP INDEX idx_mbody"),
                   alter_text("messageoption", "ADD rowid BIGINT AUTO_INCREMENT PRIMARY KEY")},
                  {}};
        // From here on new text columns are written as plain VARCHAR instead of the profile's own
        // word, so they come out the same for every profile.
        at(25) = {{"kuvuser", "kuvuseraccess"},
                  {alter_text("kuvuser", " ADD lastipstr VARCHAR(80)"),
                   alter_text("kuvuseraccess", " ADD ipstr VARCHAR(80)")},
                  {}};
        at(26) = {{"kuvuser"}, {alter_text("kuvuser", " ADD mode VARCHAR(64)")}, {}};
        at(27) = {
            {"routelog"}, {alter_text("routelog", "ADD INDEX idx_routelog_origid (origid)")}, {}};
        at(28) = {{"kuvuser"}, {alter_text("kuvuser", " ADD cert_fingerprint VARCHAR(40)")}, {}};
        at(29) = {{"routelog"},
                  {alter_text(
                      "routelog",
                      " ADD dlrvalue INTEGER (1), ADD sourceaddrton INTEGER (1), ADD sourceaddrnpi "
                      "INTEGER (1), ADD destaddrton INTEGER (1), ADD destaddrnpi INTEGER (1)")},
                  {}};
        at(30) = {{"pdulog"}, {}, {}};
        at(31) = {{"cfg_connectors", "cfg_connectoroptions", "cfg_general"}, {}, {}};
        // AFTER needs its column to exist: charge_cost and charge_cost_price_id come from the
        // critical routelog change of the step from 23.
        at(32) = {{"routelog", "kuvuser"},
                  {alter_text("routelog",
                              " ADD charge_reseller NUMERIC(8,4) AFTER charge_cost, ADD "
                              "charge_reseller_price_id INTEGER NULL AFTER charge_cost_price_id"),
                   alter_text("kuvuser", " ADD parent_id INTEGER(11) AFTER userid")},
                  {}};
        {
            Step st;
            st.describe = {"routelog", "cfg_connectors", "cfg_connectoroptions", "cfg_general"};
            st.changes.push_back(alter_text("routelog", " ADD charcode INTEGER AFTER npdus"));
            for (const char *t : {"cfg_connectors", "cfg_connectoroptions", "cfg_general"})
                st.changes.push_back(alter_text(t, " ADD updated DATETIME NOT NULL"));
            at(33) = st;
        }
        // The old index has to go first, since a table can't have two indexes of one name. If two
        // rows share a keyname, adding the unique index fails.
        at(34) = {{"kuvsystem"},
                  {alter_text("kuvsystem", "DROP INDEX idx_kuvsystem_keyname"),
                   alter_text("kuvsystem", "ADD UNIQUE INDEX idx_kuvsystem_keyname (keyname)")},
                  {}};
        at(35) = {{"cfg_plugins", "cfg_satpools"}, {}, {}};
        {
            // Filling both lists in one loop doesn't mix the statements: statements() writes out
            // all the describes of a step before its first change.
            Step st;
            for (const char *t :
                 {"cfg_connectors", "cfg_connectoroptions", "cfg_plugins", "cfg_satpools"}) {
                st.describe.push_back(t);
                // AFTER updated relies on that column. The step from 33 adds it to cfg_connectors
                // and cfg_connectoroptions; no step adds it to cfg_plugins or cfg_satpools, so
                // those two must have it from their creation.
                st.changes.push_back(
                    alter_text(t, "ADD disabled TINYINT default 0 NOT NULL AFTER updated"));
                st.changes.push_back(alter_text(t, "ADD note VARCHAR(20000)"));
            }
            at(36) = st;
        }
        // One ALTER for each column, so that a column which already exists makes only its own
        // statement fail and the others are still added.
        at(37) = {{"kuvuser"},
                  {alter_text("kuvuser", " ADD min_vp INTEGER"),
                   alter_text("kuvuser", " ADD max_vp INTEGER"),
                   alter_text("kuvuser", " ADD dlr_delay DECIMAL (4,3)"),
                   alter_text("kuvuser", " ADD charge_balance_postpaid_limit DECIMAL (13,4)")},
                  {}};
        at(38) = {{"cfg_plugins"},
                  {alter_text("cfg_plugins", "ADD dbprofile VARCHAR(64) AFTER disabled")},
                  {}};
        at(39) = {
            {"routelog"},
            {alter_text(
                "routelog",
                "ADD mcc SMALLINT, ADD mnc SMALLINT, ADD dlr_mcc SMALLINT, ADD dlr_mnc SMALLINT")},
            {}};
        at(40) = {{"kuvuser"}, {alter_text("kuvuser", "ADD expires_at DATETIME")}, {}};
        at(41) = {{"kuvuser"}, {alter_text("kuvuser", "ADD crypt_password VARCHAR(255)")}, {}};
        // Takes away again the key column that the step from 24 added.
        at(42) = {{"messageoption"}, {alter_text("messageoption", "DROP COLUMN rowid")}, {}};
        at(43) = {
            {"cfg_satpools"}, {alter_text("cfg_satpools", "ADD softfail TINYINT default 0")}, {}};
        at(44) = {{"kuvuser"}, {alter_text("kuvuser", "ADD creditslookup INTEGER default 0")}, {}};
        at(45) = {{"kuvuser"}, {alter_text("kuvuser", "ADD valid_sources VARCHAR(255)")}, {}};
        at(46) = {{"kuvuser"}, {alter_text("kuvuser", "ADD throttle VARCHAR(255)")}, {}};
        return s;
    }();
    return all;
}

// Joins verb, table and pieces into one statement. With VARCHAR as the profile's word, {"ADD
// satpoolcreate ", T, "(80)"} on kuvuser becomes ALTER TABLE kuvuser ADD satpoolcreate
// VARCHAR(80). No space is put between pieces, so the texts must bring their own. The caller owns
// cmd.sql and must destroy it.
db_cmd_t make(DBH *dbh, const char *verb, const char *table, const std::vector<Piece> &args,
              int critical) {
    db_cmd_t cmd{critical, dbh, vbuf_create(128, 128)};
    vbuf_append(cmd.sql, verb);
    vbuf_append(cmd.sql, " ");
    db_appendtablename(cmd.sql, table);
    if (!args.empty()) {
        vbuf_append(cmd.sql, " ");
        for (const Piece &p : args) {
            if (p.word)
                db_appendsql(dbh, cmd.sql, p.word);
            else
                vbuf_append(cmd.sql, p.text);
        }
    }
    return cmd;
}

// Always critical, and takes the word for describing from the database layer, since it can differ
// between databases. The caller owns the buffer, as with make().
db_cmd_t describe(DBH *dbh, const char *table) {
    db_cmd_t cmd{1, dbh, vbuf_create(64, 64)};
    db_appendsql(dbh, cmd.sql, DB_SQL_DESCRIBE);
    vbuf_append(cmd.sql, " ");
    db_appendtablename(cmd.sql, table);
    return cmd;
}

// Critical, because if later steps ran after a failed update, the stored version would lag behind
// the tables.
db_cmd_t set_version(DBH *dbh, int version) {
    std::string args = "SET value=" + std::to_string(version) + " WHERE keyname='kuvschema'";
    // The piece borrows the characters of args, which is fine only because make() has written them
    // into its own buffer before args goes out of scope.
    return make(dbh, "UPDATE", "kuvsystem", {S(args.c_str())}, 1);
}

// The statements from version `from` up to the current one; empty for an unknown version.
std::vector<db_cmd_t> statements(DBH *dbh, int from) {
    std::vector<db_cmd_t> out;
    // Keeps the index below inside the table: v + 1 runs from 0 to 47. The current version and
    // anything newer give an empty list too.
    if (from < -1 || from >= kSchemaCurrent) return out;
    // From 45, for example, two steps follow: describe kuvuser, add valid_sources, write 46, then
    // describe kuvuser, add throttle, write 47. That makes six statements.
    for (int v = from; v < kSchemaCurrent; v++) {
        const Step &st = steps()[size_t(v + 1)];
        for (const char *t : st.describe) out.push_back(describe(dbh, t));
        for (const Change &c : st.changes)
            out.push_back(make(dbh, c.verb, c.table, c.args, c.critical));
        // For the step from 16 this writes 16, describes routelog, adds bufferedstatus, and then
        // the common line below writes 17.
        if (!st.after_version.empty()) {
            out.push_back(set_version(dbh, v));
            // A DESCRIBE entry goes through describe() rather than make(), so that it gets the
            // database's own word and not the literal verb.
            for (const Change &c : st.after_version)
                out.push_back(c.args.empty() && strcmp(c.verb, "DESCRIBE") == 0
                                  ? describe(dbh, c.table)
                                  : make(dbh, c.verb, c.table, c.args, c.critical));
        }
        // Has to be the last statement of a step: the stored version then moves only after every
        // critical statement before it has succeeded.
        out.push_back(set_version(dbh, v + 1));
    }
    return out;
}

// One line of standard input, trimmed; false at its end.
bool read_answer(std::string &answer) {
    char line[80];
    // Reads at most 79 characters; the rest of a longer line stays in the input for the next read.
    if (!fgets(line, sizeof line, stdin)) return false;
    answer = line;
    size_t b = answer.find_first_not_of(" \t\r\n");
    size_t e = answer.find_last_not_of(" \t\r\n");
    // For "  yes\r\n" b is 2 and e is 4, so substr(2, 3) gives "yes". A line of blanks alone has
    // no such positions and becomes an empty answer.
    answer = b == std::string::npos ? "" : answer.substr(b, e - b + 1);
    return true;
}

}  // namespace

extern "C" {

// Returns 0 once a version has been read, and -1 without a global profile, when the query gives no
// result or when no usable row is found. In the -1 cases *version is left alone, so callers set it
// to -1 beforehand. A null version is allowed and just tests for the row.
int kuv_loadversions(int *version) {
    if (!globalprofile) return -1;
    vbuf_t *sql = vbuf_create(96, 64);
    vbuf_append(sql, "SELECT keyname,value FROM ");
    db_appendtablename(sql, "kuvsystem");
    vbuf_append(sql, " WHERE keyname='kuvschema'");
    dbresult_t *res = db_fetch_sql(globalprofile, sql);
    vbuf_destroy(sql);
    int rc = -1;
    while (dbrow_t *row = res ? dbresult_fetchrow(res) : nullptr) {
        vbuf_t *key = dbrow_field(row, 0), *value = dbrow_field(row, 1);
        if (!key) continue;
        xlog(XLOG_DEBUG2, "%s: keyname `%s', value `%s'\n", __func__, vbuf_tostring(key),
             value ? vbuf_tostring(value) : "");
        if (!value) continue;
        // The query already asks for this key, but a database may compare without regard to case;
        // this comparison is exact, and a different spelling ends the search.
        if (strcmp(vbuf_tostring(key), "kuvschema") != 0) break;
        // Text that is not a number gives 0, which kuv_versioncheck() then treats as a version
        // that is too old.
        int v = atoi(vbuf_tostring(value));
        xlog(XLOG_DEBUG, "%s: got kuv schema version %d from the database\n", __func__, v);
        if (version) *version = v;
        rc = 0;
    }
    dbresult_free(res);
    return rc;
}

// Returns 0 to go on and -1 to refuse the start. Version 47 passes silently, 39 to 46 pass with a
// warning, and 38 and below or 48 and above are refused. Without a global profile there is nothing
// to check and the answer is 0.
int kuv_versioncheck(void) {
    if (!globalprofile) return 0;
    int version = -1;
    // A missing version row ends here with the same message as a failed query, since both come
    // back as -1.
    if (kuv_loadversions(&version) != 0 || version < 0) {
        pipelog(1, XLOG_CRITICAL, "kuvd: can't open database profile %s\n", profile_name());
        return -1;
    }
    // Set before the version is judged, so it holds the version really found, also for the older
    // ones that are let through.
    globalprofile_schema = version;
    if (version == kSchemaCurrent) return 0;
    // 39 is the oldest version the daemon still runs on. The test further down uses the same
    // number, and the two must change together, or a version between them would get the wrong
    // message.
    if (version >= 39 && version < kSchemaCurrent) {
        xlog(XLOG_WARNING,
             "kuvd: database profile %s has old schema version %d, and should be upgraded to "
             "version %d.\nThe current version is ok, but some functionality may be missing.\n"
             "Please run the SQL script to create new tables, and then run kuvd --upgradedb.\n",
             profile_name(), version, kSchemaCurrent);
        return 0;
    }
    if (version < 39)
        pipelog(1, XLOG_CRITICAL,
                "kuvd: database profile %s has old schema version %d, and must be upgraded to "
                "version %d.\nPlease run the SQL script to create new tables, and then run kuvd "
                "--upgradedb.\n",
                profile_name(), version, kSchemaCurrent);
    else
        pipelog(1, XLOG_CRITICAL,
                "kuvd: database profile %s has schema version %d, which is newer than the "
                "current version %d.\nRunning would possibly lead to corrupted data! Aborting!\n",
                profile_name(), version, kSchemaCurrent);
    return -1;
}

// With apply 0 it only prints each statement, ended by a semicolon, and touches no database.
// Otherwise it runs them in order and returns 0 or the error of the critical statement that
// failed. The buffers stay the caller's.
int kuv_runsql(db_cmd_t *cmds, int n, int apply) {
    int result = 0;
    const char *failed = nullptr;
    for (int i = 0; i < n; i++) {
        if (failed) break;  // nothing after a failed critical statement
        const char *sql = vbuf_tostring(cmds[i].sql);
        xlog(XLOG_DEBUG, "%s: %s command: %s\n", __func__, apply ? "updating with" : "run", sql);
        if (!apply) {
            fprintf(stderr, "%s;\n", sql);
            continue;
        }
        fprintf(stderr, "Applying: %s\n", sql);
        time_t start = time(nullptr);
        int err = 0;
        int rc = db_exec(cmds[i].dbh, cmds[i].sql, CHARCODE_LATIN1, &err);
        // Frees what the statement left on the handle, such as the rows of a DESCRIBE, which
        // nobody reads: only success or failure counts here.
        dbresult_free_ptr(&cmds[i].dbh->dbresult);
        int secs = int(time(nullptr) - start);
        // The clock counts whole seconds, so a quick statement would show 0; it is reported as 1.
        fprintf(stderr, " completed in %d secs.\n", secs < 1 ? 1 : secs);
        if (rc != 0 && cmds[i].critical) {
            // The database may fail without giving an error number; 14 then stands in, so that a
            // failed critical statement never returns 0.
            result = err ? err : 14;
            // Points into the statement's own buffer, so the caller must not destroy the buffers
            // before this function has returned.
            failed = sql;
        }
    }
    // Named for kuv_upgradeschema: tests/services/schema.cpp matches this text.
    if (failed) pipelog(1, XLOG_ERROR, "%s: failed SQL command: %s\n", "kuv_upgradeschema", failed);
    return result;
}

// Returns 0 when nothing was needed or all critical statements succeeded, -1 when it could not
// begin or the user declined, and otherwise the error from kuv_runsql(). *steps_found is a flag
// and not a count: 1 as soon as the stored version differs from the current one, even if the user
// then declines.
int kuv_upgradeschema(int apply, int *steps_found) {
    if (steps_found) *steps_found = 0;
    if (!globalprofile) {
        fputs("The DBPROFILE option is not set to a valid DB profile.\n", stderr);
        return -1;
    }
    int version = -1;
    // The result is not needed: on failure version stays -1 and the list starts with the first
    // step, whose critical DESCRIBE of kuvsystem ends the run if that table can't be read.
    kuv_loadversions(&version);
    if (version == kSchemaCurrent) return 0;
    if (steps_found) *steps_found = 1;
    if (apply) {
        fputs("\n*** KUV is about to modify your database tables! ***\n\n", stderr);
        fputs(
            "You can display the sql statements which will be applied by running \"kuvd "
            "--upgradesql\".\n\n",
            stderr);
        fputs(
            "If you have large tables (for example routelog) this can take a long time "
            "(hours).\n\n",
            stderr);
        if (!yes_entered) {
            fputs("Have you made a complete backup and want to continue (yes/no)? ", stderr);
            fflush(stderr);
            std::string answer;
            // Only a lower-case "yes" goes on. End of input counts as a refusal, so a run without
            // a terminal changes nothing unless yes_entered is set.
            if (!read_answer(answer) || answer != "yes") return -1;
        }
    }
    // Needed for printing as well, because the SQL words in the statements are chosen through this
    // handle.
    DBH *dbh = dbh_fetch(globalprofile);
    if (!dbh) return -1;
    std::vector<db_cmd_t> cmds = statements(dbh, version);
    int rc = kuv_runsql(cmds.data(), int(cmds.size()), apply);
    // The order matters: the buffers are in use until kuv_runsql() returns, and each command holds
    // the handle, which is therefore given back last.
    for (db_cmd_t &c : cmds) vbuf_destroy(c.sql);
    dbh_release(dbh);
    return rc;
}

}  // extern "C"
