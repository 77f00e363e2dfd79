// The route log, in SQL (ROUTELOGDB) or in the route-status store. Every statement is keyed by
// the message id's text, so UUID ids are found again as decimal ones are; an id that comes
// from a client is checked to be one of this gateway's before it reaches any statement.
#include "connectors/routelog.h"

#include <string.h>

#include <string>
#include <vector>

#include "connectors/connector-intake.h"
#include "connectors/merge.h"
#include "foundation/conftable.h"
#include "foundation/dynconf3.h"
#include "foundation/log.h"
#include "foundation/memory.h"
#include "foundation/util.h"
#include "messages/keyword.h"
#include "messages/option.h"
#include "messages/queue.h"
#include "services/kuvd.h"
#include "stores/db.h"
#include "stores/routestatus.h"

extern "C" {
// The size passed to qeinfo_db_trim after an add to the status store. At 0, routelog_add,
// routelog_update, routelog_updatestatus and routelog_find return at once; with ROUTELOGDB
// routelog_refresh sets it to 100 whatever was configured.
int routelog_maxsize = 100000;
// 1 sends the log to SQL, 0 to the status store. routelog_load may put it back to 0 after
// routelog_refresh has set it, when SQL cannot be used.
int routelogdb = 0;
}

namespace {

// Set once qeinfo_db_init has returned 0, so that routelog_load does not open a store that
// routelog_init has opened already.
bool store_open = false;

// How a column's value is written.
enum form_t { F_TEXT, F_INT, F_INT64, F_TIME };

// Ties an option key to its column in the routelog table and to the form its value takes there.
struct column_t {
    int key;
    const char *name;
    form_t form;
    bool schema40; /* a column only from schema version 40 on */
};

// Options with a column of their own in routelog. USERNAME and XUSERNAME are missing because they
// compete for one column and are settled in user_of. MESSAGE goes to messagebody, and other keys
// become rows of messageoption, so adding a line here moves that key out of messageoption.
const column_t columns[] = {
    {QRP_KEY_SOURCEADDR, "sourceaddr", F_TEXT, false},
    {QRP_KEY_SOURCEADDRTON, "sourceaddrton", F_TEXT, false},
    {QRP_KEY_SOURCEADDRNPI, "sourceaddrnpi", F_TEXT, false},
    {QRP_KEY_DESTADDR, "destaddr", F_TEXT, false},
    {QRP_KEY_DESTADDRTON, "destaddrton", F_TEXT, false},
    {QRP_KEY_DESTADDRNPI, "destaddrnpi", F_TEXT, false},
    {QRP_KEY_DLR, "dlrvalue", F_INT, false},
    {QRP_KEY_MSGTYPE, "msgtype", F_INT, false},
    {QRP_KEY_CHARCODE, "charcode", F_INT, false},
    {QRP_KEY_CONNECTOR, "inconnector", F_TEXT, false},
    {QRP_KEY_OUTCONNECTOR, "outconnector", F_TEXT, false},
    {QRP_KEY_SMSCID, "smscid", F_TEXT, false},
    {QRP_KEY_STARTSECS, "starttime", F_TIME, false},
    {QRP_KEY_STARTMSECS, "startmsecs", F_INT, false},
    {QRP_KEY_ENDSECS, "endtime", F_TIME, false},
    {QRP_KEY_ENDMSECS, "endmsecs", F_INT, false},
    {QRP_KEY_NOTE, "note", F_TEXT, false},
    {QRP_KEY_REASON, "reason", F_TEXT, false},
    {QRP_KEY_PDUSEQMAX, "npdus", F_INT, false},
    {QRP_KEY_ORIGID, "origid", F_INT, false},
    {QRP_KEY_REASONTEXT, "reasontext", F_TEXT, false},
    {QRP_KEY_LASTDLRSECS, "lastdlrsecs", F_INT64, false},
    {QRP_KEY_LASTDLRMSECS, "lastdlrmsecs", F_INT, false},
    {QRP_KEY_BUFFEREDSTATUS, "bufferedstatus", F_INT, false},
    {QRP_KEY_CHARGE, "charge", F_TEXT, false},
    {QRP_KEY_CHARGE_COST, "charge_cost", F_TEXT, false},
    {QRP_KEY_CHARGE_PRICE_ID, "charge_price_id", F_INT, false},
    {QRP_KEY_CHARGE_COST_PRICE_ID, "charge_cost_price_id", F_INT, false},
    {QRP_KEY_CHARGE_RESELLER, "charge_reseller", F_TEXT, false},
    {QRP_KEY_CHARGE_RESELLER_PRICE_ID, "charge_reseller_price_id", F_INT, false},
    {QRP_KEY_MCC, "mcc", F_INT, true},
    {QRP_KEY_MNC, "mnc", F_INT, true},
    {QRP_KEY_DLR_MCC, "dlr_mcc", F_INT, true},
    {QRP_KEY_DLR_MNC, "dlr_mnc", F_INT, true},
};

// The default branch serves F_TEXT.
int valuetype(form_t f) {
    switch (f) {
        case F_INT:
            return QRP_TYPE_INT;
        case F_INT64:
            return QRP_TYPE_INT64;
        case F_TIME:
            return QRP_TYPE_TIME;
        default:
            return QRP_TYPE_STRING;
    }
}

// A globalprofile_schema of 0 or more takes precedence over the version in the handle's profile.
// With neither known the result is -1, which column_of treats like any version below 40.
int schema_version(DBH *dbh) {
    if (globalprofile_schema >= 0) return globalprofile_schema;
    return dbh && dbh->profile ? dbh->profile->schema_version : -1;
}

// Returns null both for a key without a column and for a column the schema does not have yet, and
// the callers then treat the key as an ordinary option. QRP_KEY_MCC, for example, goes to column
// mcc at schema 40 but to a messageoption row at 39.
const column_t *column_of(int key, int schema) {
    for (const column_t &c : columns)
        if (c.key == key) return c.schema40 && schema < 40 ? nullptr : &c;
    return nullptr;
}

// Keys the option walks pass over without changing their state. The id and the status still reach
// the row, because write_db writes them itself as msgid and status.
bool stays_out(int key) {
    return key == QRP_KEY_ID || key == QRP_KEY_REMOTEIP || key == QRP_KEY_STATUS ||
           key == QRP_KEY_MESSAGE_NOT_PERSISTED;
}

// Values that may hold arbitrary bytes and are therefore stored as hex digits in messageoption.
// The message text is not listed since body_sql does its own hex conversion.
bool is_binary(int key) {
    return key == QRP_KEY_UDH || key == QRP_KEY_HEADER || key == QRP_KEY_SMPP_PDU_HEADER ||
           key == QRP_KEY_SMPP_PDU_BODY || key == QRP_KEY_ORIGINAL_UDH;
}

// Writes a quoted literal with two upper-case digits per byte, high half first: the byte 0x4A
// becomes 4A, and length 0 gives ''. The cast to unsigned char matters, as a negative char would
// otherwise index before the start of digits.
void append_hex(vbuf_t *sql, const char *p, int len) {
    static const char digits[] = "0123456789ABCDEF";
    vbuf_appendbyte(sql, '\'');
    for (int i = 0; i < len; i++) {
        auto b = static_cast<unsigned char>(p[i]);
        vbuf_appendbyte(sql, digits[b >> 4]);
        vbuf_appendbyte(sql, digits[b & 15]);
    }
    vbuf_appendbyte(sql, '\'');
}

void append_id(DBH *dbh, vbuf_t *sql, const char *id) {
    db_appendstring(dbh, sql, id);
}

// Writes an assignment for the SET list of an UPDATE. The CASE reads the row's present status, so
// it has no place in an INSERT, where write_db puts the plain number.
void append_status(vbuf_t *sql, int status) {
    vbuf_append(sql, "status=");
    // A final status already in the row outlives the later "orphaned", "relayed", "unknown".
    if (status == QRP_STATUS_ORPHANED || status == QRP_STATUS_RELAYED ||
        status == QRP_STATUS_UNKNOWN) {
        // With "relayed" arriving, a row at status 2 stays at 2, while a row at 8 takes the new
        // value.
        vbuf_append(sql, "CASE WHEN status<8 THEN status ELSE ");
        vbuf_append(sql, std::to_string(status).c_str());
        vbuf_append(sql, " END");
    } else {
        vbuf_append(sql, std::to_string(status).c_str());
    }
}

void append_value(DBH *dbh, vbuf_t *sql, const qrp_option_t *o, int type) {
    db_appendquoted(dbh, sql, o, type);
}

// The data column of messageoption takes every kind of option, so numbers are written in string
// form too, and binary keys as hex. A binary option without a value is stored as ''.
void append_option_value(DBH *dbh, vbuf_t *sql, const qrp_option_t *o) {
    if (is_binary(o->key)) {
        int len = 0;
        const char *p = qrp_option_get2(o, &len);
        append_hex(sql, p ? p : "", p ? len : 0);
    } else {
        append_value(dbh, sql, o, QRP_TYPE_STRING);
    }
}

// Tells whether the value still has to be written. live_option sets QRP_STATE_SAVED on what it has
// handled, which keeps the next update down to what changed since.
bool is_fresh(const qrp_option_t *o) {
    return o->state == QRP_STATE_NEW || o->state == QRP_STATE_UPDATED;
}

// Collects the pieces of all statements while the options are walked; write_db runs them
// afterwards. Each piece in cols and vals starts with ", " so that it can follow the msgid and
// status parts directly, and a new piece must do the same.
struct sqlparts {
    DBH *dbh;
    QE *qe;
    std::string id;
    int schema;
    bool body, options, insert;
    vbuf_t cols, vals;  // insert: column list and values; update: assignments
    vbuf_t optinsert;   // messageoption insert values
    std::vector<std::string> optupdates;
    std::string optdeletes;
    std::string bodysql;
    std::string username;
    bool have_charcode = false, have_destaddr = false;
};

// Adds one "(id, key, value)" group, with a comma before every group but the first, so that a
// single INSERT stores all new options.
void add_optvalue(sqlparts *p, const qrp_option_t *o) {
    if (vbuf_length(&p->optinsert) > 0) vbuf_appendbyte(&p->optinsert, ',');
    vbuf_append(&p->optinsert, " (");
    append_id(p->dbh, &p->optinsert, p->id.c_str());
    vbuf_append(&p->optinsert, ", ");
    vbuf_append(&p->optinsert, std::to_string(o->key).c_str());
    vbuf_append(&p->optinsert, ", ");
    append_option_value(p->dbh, &p->optinsert, o);
    vbuf_appendbyte(&p->optinsert, ')');
}

// Builds the messagebody statement without running it. Missing data is written as '', so an update
// with an empty text blanks the stored one and leaves its row in place. There is one bodysql per
// write, and a later call replaces the earlier statement.
void body_sql(sqlparts *p, const qrp_option_t *o, bool insert) {
    int len = 0;
    const char *data = qrp_option_get2(o, &len);
    vbuf_t s;
    vbuf_init0(&s);
    if (insert) {
        vbuf_append(&s, "INSERT INTO ");
        db_appendtablename(&s, "messagebody");
        vbuf_append(&s, " (id, data) VALUES (");
        append_id(p->dbh, &s, p->id.c_str());
        vbuf_append(&s, ", ");
        append_hex(&s, data ? data : "", data ? len : 0);
        vbuf_appendbyte(&s, ')');
    } else {
        vbuf_append(&s, "UPDATE ");
        db_appendtablename(&s, "messagebody");
        vbuf_append(&s, " SET data=");
        append_hex(&s, data ? data : "", data ? len : 0);
        vbuf_append(&s, " WHERE id=");
        append_id(p->dbh, &s, p->id.c_str());
    }
    p->bodysql.assign(vbuf_tostring(&s), vbuf_length(&s));
    vbuf_freeptr(&s);
}

// Empty values are ignored, so an empty XUSERNAME does not displace a USERNAME taken before it.
void user_of(sqlparts *p, const qrp_option_t *o) {
    int len = 0;
    const char *u = qrp_option_get2(o, &len);
    if (!u || len <= 0) return;
    // XUSERNAME comes after USERNAME in the walk, so it wins.
    if (o->key == QRP_KEY_XUSERNAME || p->username.empty()) p->username.assign(u, len);
}

// Sorts each fresh option to the place it is stored in: the user name, a routelog column, the
// message body or a messageoption row. It only gathers text in sqlparts and runs no SQL.
void live_option(qrp_option_t *o, void *arg) {
    auto *p = static_cast<sqlparts *>(arg);
    // Noted so that write_db adds its default for these two columns only when the option is
    // missing; a default next to the option's own value would name the column twice in the INSERT.
    if (o->key == QRP_KEY_CHARCODE) p->have_charcode = true;
    if (o->key == QRP_KEY_DESTADDR) p->have_destaddr = true;
    if (!is_fresh(o) || stays_out(o->key)) return;
    // Marked at once: some options of the walk are temporaries that do not outlive it.
    qrp_state_t was = o->state;
    // The previous state is kept in was, because the choice between INSERT and UPDATE further down
    // depends on it. The mark is set even if the body or options switch then keeps the value from
    // being written.
    o->state = QRP_STATE_SAVED;
    if (o->key == QRP_KEY_USERNAME || o->key == QRP_KEY_XUSERNAME) {
        user_of(p, o);
        return;
    }
    if (const column_t *c = column_of(o->key, p->schema)) {
        vbuf_append(&p->cols, ", ");
        vbuf_append(&p->cols, c->name);
        if (p->insert) {
            vbuf_append(&p->vals, ", ");
            append_value(p->dbh, &p->vals, o, valuetype(c->form));
            // The start time fills two columns, starttime in the database's time form and
            // startsecs as a plain number. routelog_createfromdbrow falls back on the number when
            // starttime gives no value.
            if (o->key == QRP_KEY_STARTSECS) {
                vbuf_append(&p->cols, ", startsecs");
                vbuf_append(&p->vals, ", ");
                append_value(p->dbh, &p->vals, o, QRP_TYPE_INT64);
            }
        } else {
            vbuf_appendbyte(&p->cols, '=');
            append_value(p->dbh, &p->cols, o, valuetype(c->form));
            // On an update the end time is likewise also written as a number, which is the
            // fallback when the row is read back.
            if (o->key == QRP_KEY_ENDSECS) {
                vbuf_append(&p->cols, ", endsecs=");
                append_value(p->dbh, &p->cols, o, QRP_TYPE_INT);
            }
        }
        return;
    }
    if (o->key == QRP_KEY_MESSAGE) {
        int len = 0;
        qrp_option_get2(o, &len);
        // An insert makes no messagebody row for an empty text. An update writes even an empty
        // text, since it may have to replace one stored earlier.
        if (p->body && (len > 0 || !p->insert)) body_sql(p, o, p->insert);
        return;
    }
    if (!p->options) return;
    // A new option has no messageoption row yet, even when the message itself is being updated, so
    // it joins the INSERT. An option in state UPDATED was stored before and gets an UPDATE of its
    // own below.
    if (p->insert || was == QRP_STATE_NEW) {
        add_optvalue(p, o);
        return;
    }
    vbuf_t s;
    vbuf_init0(&s);
    vbuf_append(&s, "UPDATE ");
    db_appendtablename(&s, "messageoption");
    vbuf_append(&s, " SET data=");
    append_option_value(p->dbh, &s, o);
    vbuf_append(&s, " WHERE optionkey=");
    vbuf_append(&s, std::to_string(o->key).c_str());
    vbuf_append(&s, " AND id=");
    append_id(p->dbh, &s, p->id.c_str());
    p->optupdates.emplace_back(vbuf_tostring(&s), vbuf_length(&s));
    vbuf_freeptr(&s);
}

// Callback of the second walk, made for updates only, which takes removed options out of the
// stored record. An option still in state NEW was never written, so there is nothing to take out.
void deleted_option(qrp_option_t *o, void *arg) {
    auto *p = static_cast<sqlparts *>(arg);
    if (o->state == QRP_STATE_NEW || stays_out(o->key)) return;
    // Gone from the row now: a later update has nothing more to remove.
    qrp_state_t was = o->state;
    o->state = QRP_STATE_NEW;
    if (const column_t *c = column_of(o->key, p->schema)) {
        vbuf_append(&p->cols, ", ");
        vbuf_append(&p->cols, c->name);
        // The column stays and loses its value: text columns become NULL, numbers and times 0.
        vbuf_append(&p->cols, c->form == F_TEXT ? "=NULL" : "=0");
        return;
    }
    // The row keeps its user name even after the option is gone from the entry.
    if (o->key == QRP_KEY_USERNAME || o->key == QRP_KEY_XUSERNAME) return;
    if (o->key == QRP_KEY_MESSAGE) {
        if (!p->body) return;
        int len = 0;
        qrp_option_get2(o, &len);
        // Three cases: a text changed since the last write is stored in its last form; a saved
        // text of length 0 has its row deleted; a saved text with content keeps its row, so
        // dropping the option from the entry does not erase the logged message.
        if (was == QRP_STATE_UPDATED) {
            body_sql(p, o, false);
        } else if (len == 0) {
            vbuf_t s;
            vbuf_init0(&s);
            vbuf_append(&s, "DELETE FROM ");
            db_appendtablename(&s, "messagebody");
            vbuf_append(&s, " WHERE id=");
            append_id(p->dbh, &s, p->id.c_str());
            p->bodysql.assign(vbuf_tostring(&s), vbuf_length(&s));
            vbuf_freeptr(&s);
        }
        return;
    }
    if (!p->options) return;
    // Keys are joined with commas for the IN list of one DELETE, as in "12,40".
    if (!p->optdeletes.empty()) p->optdeletes += ",";
    p->optdeletes += std::to_string(o->key);
}

// Runs the statement and empties the buffer, so the caller can build the next statement in the
// same one.
void run(DBH *dbh, vbuf_t *sql) {
    dbh_run_sql(dbh, sql);
    vbuf_init(sql);
}

// The same for a finished statement held in a std::string, copied to a temporary buffer because
// dbh_run_sql takes a vbuf_t.
void run_text(DBH *dbh, const std::string &text) {
    vbuf_t sql;
    vbuf_init0(&sql);
    vbuf_append2(&sql, text.data(), static_cast<int>(text.size()));
    dbh_run_sql(dbh, &sql);
    vbuf_freeptr(&sql);
}

// Works in two steps: the walks collect the statement parts and mark the options as saved, then
// the statements run, the routelog row first. Without a global profile or a handle it returns
// before the walks, so the options keep their state and a later call can still write them.
void write_db(QE *qe, int status, const char *outconname, int body, int options, bool insert) {
    if (!globalprofile) return;
    DBH *dbh = dbh_fetch(globalprofile);
    if (!dbh) return;
    sqlparts p;
    p.dbh = dbh;
    p.qe = qe;
    p.id = qe_id_s(qe);
    p.schema = schema_version(dbh);
    p.body = body != 0;
    p.options = options != 0;
    p.insert = insert;
    vbuf_init0(&p.cols);
    vbuf_init0(&p.vals);
    vbuf_init0(&p.optinsert);
    qe_foreach_option2(qe, live_option, &p, 0);
    // An insert has no earlier row from which anything could be removed.
    if (!insert) qe_foreach_option2(qe, deleted_option, &p, 1);

    vbuf_t sql;
    vbuf_init0(&sql);
    if (insert) {
        // An insert gives charcode and destaddr a value even when the entry has no such option: 0
        // and the empty string.
        if (!p.have_charcode) {
            vbuf_append(&p.cols, ", charcode");
            vbuf_append(&p.vals, ", 0");
        }
        if (!p.username.empty()) {
            vbuf_append(&p.cols, ", username");
            vbuf_append(&p.vals, ", ");
            db_appendstring2(dbh, &p.vals, p.username.data(), static_cast<int>(p.username.size()));
        }
        if (!p.have_destaddr) {
            vbuf_append(&p.cols, ", destaddr");
            vbuf_append(&p.vals, ", ''");
        }
        if (outconname) {
            vbuf_append(&p.cols, ", outconnector");
            vbuf_append(&p.vals, ", ");
            db_appendstring(dbh, &p.vals, outconname);
        }
        // With SOURCEADDR as the one fresh option, and neither user name nor outconname, the
        // column list reads "msgid, status, sourceaddr, charcode, destaddr", and the values follow
        // in the same order. Every addition to cols therefore needs its counterpart in vals at the
        // same point.
        vbuf_append(&sql, "INSERT INTO ");
        db_appendtablename(&sql, "routelog");
        vbuf_append(&sql, " (msgid, status");
        vbuf_appendbuf(&sql, &p.cols);
        vbuf_append(&sql, ") VALUES (");
        append_id(dbh, &sql, p.id.c_str());
        vbuf_append(&sql, ", ");
        vbuf_append(&sql, std::to_string(status).c_str());
        vbuf_appendbuf(&sql, &p.vals);
        vbuf_appendbyte(&sql, ')');
        run(dbh, &sql);
    } else {
        vbuf_append(&sql, "UPDATE ");
        db_appendtablename(&sql, "routelog");
        vbuf_append(&sql, " SET ");
        // The status is assigned on every update, which keeps the SET list valid when no option
        // has changed and gives the following pieces something for their leading comma to follow.
        append_status(&sql, status);
        if (outconname) {
            vbuf_append(&sql, ", outconnector=");
            db_appendstring(dbh, &sql, outconname);
        }
        vbuf_appendbuf(&sql, &p.cols);
        if (!p.username.empty()) {
            vbuf_append(&sql, ", username=");
            db_appendstring2(dbh, &sql, p.username.data(), static_cast<int>(p.username.size()));
        }
        vbuf_append(&sql, " WHERE msgid=");
        append_id(dbh, &sql, p.id.c_str());
        run(dbh, &sql);
        // The deletion runs before the INSERT below, so a key that was removed and then set anew
        // ends up with its new row.
        if (!p.optdeletes.empty()) {
            vbuf_append(&sql, "DELETE FROM ");
            db_appendtablename(&sql, "messageoption");
            vbuf_append(&sql, " WHERE id=");
            append_id(dbh, &sql, p.id.c_str());
            vbuf_append(&sql, " AND optionkey IN (");
            vbuf_append(&sql, p.optdeletes.c_str());
            vbuf_appendbyte(&sql, ')');
            run(dbh, &sql);
        }
    }
    // Shared by both modes: an insert puts all its options here, an update just those that are new
    // to the message.
    if (vbuf_length(&p.optinsert) > 0) {
        vbuf_append(&sql, "INSERT INTO ");
        db_appendtablename(&sql, "messageoption");
        vbuf_append(&sql, " (id, optionkey, data) VALUES");
        vbuf_appendbuf(&sql, &p.optinsert);
        run(dbh, &sql);
    }
    for (const std::string &u : p.optupdates) run_text(dbh, u);
    if (!p.bodysql.empty()) run_text(dbh, p.bodysql);
    // The handle is kept until here because it serves for quoting the values as well as for
    // running the statements.
    dbh_release_ptr(&dbh);
    vbuf_freeptr(&sql);
    vbuf_freeptr(&p.cols);
    vbuf_freeptr(&p.vals);
    vbuf_freeptr(&p.optinsert);
}

bool written_before(QE *qe) {
    return qe_any_option_stored(qe) != 0;
}

// Without a field value no option is added, so a reader can tell a missing value from an empty
// text.
void add_text(qrp_oh_t *oh, int key, dbrow_t *row, int col) {
    vbuf_t *v = dbrow_field(row, col);
    if (v) qrp_option_add2(oh, key, vbuf_tostring(v), vbuf_length(v));
}

void add_int(qrp_oh_t *oh, int key, dbrow_t *row, int col) {
    if (dbrow_field(row, col)) qrp_option_addint(oh, key, dbrow_int(row, col, 0));
}

// Takes the time from col and, if that has no value, the seconds from the column fallback; -1
// means there is no second source. For the start time these are 18, the converted starttime, and
// 1, the plain startsecs.
void add_time(qrp_oh_t *oh, int key, dbrow_t *row, int col, int fallback) {
    if (dbrow_field(row, col))
        qrp_option_addtime(oh, key, static_cast<time_t>(dbrow_int64(row, col, 0)));
    else if (fallback >= 0 && dbrow_field(row, fallback))
        qrp_option_addint64(oh, key, dbrow_int64(row, fallback, 0));
}

// The numbers are positions in the SELECT list of routelogentry_loaddb, so the two have to be
// changed together. The caller owns the result and frees it with routelogentry_free.
routelogentry_t *routelog_createfromdbrow(dbrow_t *row) {
    auto *e = static_cast<routelogentry_t *>(zot_calloc(1, sizeof(routelogentry_t)));
    vbuf_t *id = dbrow_field(row, 0);
    e->id = xstrdup(id ? vbuf_tostring(id) : "");
    e->oh = qrp_options_alloc(16);
    qrp_oh_t *oh = e->oh;
    add_time(oh, QRP_KEY_STARTSECS, row, 18, 1);
    add_int(oh, QRP_KEY_STARTMSECS, row, 2);
    add_time(oh, QRP_KEY_ENDSECS, row, 19, 3);
    add_int(oh, QRP_KEY_ENDMSECS, row, 4);
    add_int(oh, QRP_KEY_STATUS, row, 5);
    add_text(oh, QRP_KEY_USERNAME, row, 6);
    add_text(oh, QRP_KEY_SOURCEADDR, row, 7);
    add_text(oh, QRP_KEY_DESTADDR, row, 8);
    add_text(oh, QRP_KEY_REASON, row, 9);
    add_text(oh, QRP_KEY_NOTE, row, 10);
    add_text(oh, QRP_KEY_SMSCID, row, 11);
    add_text(oh, QRP_KEY_CONNECTOR, row, 12);
    add_text(oh, QRP_KEY_OUTCONNECTOR, row, 13);
    add_text(oh, QRP_KEY_REASONTEXT, row, 14);
    add_int(oh, QRP_KEY_PDUSEQMAX, row, 15);
    add_int(oh, QRP_KEY_MSGTYPE, row, 16);
    add_text(oh, QRP_KEY_ORIGID, row, 17);
    add_time(oh, QRP_KEY_LASTDLRSECS, row, 20, -1);
    add_int(oh, QRP_KEY_CHARCODE, row, 21);
    // The values came from the database, so they are marked as saved and do not count as fresh.
    for (int i = 0; i < pbuf_size(&oh->options); i++) {
        auto *o = static_cast<qrp_option_t *>(pbuf_getat(&oh->options, i));
        if (o) o->state = QRP_STATE_SAVED;
    }
    return e;
}

}  // namespace

extern "C" {

// Accepts 1 to 40 decimal digits or a UUID of exactly 36 characters in either letter case. "12345"
// passes; "12a" fails, being neither all digits nor 36 long. Null and empty text give 0.
int routelog_valid_id(const char *id) {
    if (!id || !*id) return 0;
    size_t n = strlen(id);
    if (n > 40) return 0;
    bool digits = true;
    for (size_t i = 0; i < n; i++)
        if (id[i] < '0' || id[i] > '9') digits = false;
    if (digits) return 1;
    // A UUID in its text form: 8-4-4-4-12 hex digits.
    if (n != 36) return 0;
    for (size_t i = 0; i < n; i++) {
        char ch = id[i];
        bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        // Position and character must agree both ways: a dash at index 8 passes, while a dash at 9
        // or a digit at 13 is refused.
        if (dash != (ch == '-')) return 0;
        if (!dash &&
            !((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f') || (ch >= 'A' && ch <= 'F')))
            return 0;
    }
    return 1;
}

// Only reads the settings. Opening the status store is left to routelog_init, and checking that
// SQL is usable to routelog_load.
void routelog_refresh(dynconf3_t *dc) {
    routelog_maxsize = static_cast<int>(dynconf3_get_long_value(dc, CONF_ROUTELOGSIZE, 100000));
    routelogdb = dynconf3_get_long_value(dc, CONF_ROUTELOGDB, 0) > 0 ? 1 : 0;
    if (routelogdb) routelog_maxsize = 100;
    xlog(XLOG_DEBUG, "%s: routelog size=%d\n", __func__, routelog_maxsize);
}

// With ROUTELOGDB it returns 0 without having checked the database, so routelog_load has to follow
// once the global profile is set up.
int routelog_init(dynconf3_t *dc) {
    routelog_refresh(dc);
    if (routelogdb) return 0;
    int rc = qeinfo_db_init();
    store_open = rc == 0;
    return rc;
}

void routelog_load(void) {
    xlog(XLOG_DEBUG, "%s: enter\n", __func__);
    if (!routelogdb) return;
    if (!globalprofile) {
        xlog(XLOG_ERROR, "%s: Can't use ROUTELOGDB without DBPROFILE\n", __func__);
        routelogdb = 0;
    } else {
        // The handle is fetched only to see whether there is one, and is given back at once.
        DBH *dbh = dbh_fetch(globalprofile);
        if (!dbh) {
            xlog(XLOG_ERROR,
                 "%s: Can't find handler for the global database queue, ROUTELOGDB ignored!\n",
                 __func__);
            routelogdb = 0;
        }
        dbh_release_ptr(&dbh);
    }
    // The log goes on in the status store, opened as if ROUTELOGDB had been off at start-up.
    if (!routelogdb && !store_open) store_open = qeinfo_db_init() == 0;
}

// Clearing store_open lets a later routelog_load open the store again.
void routelog_destroy(void) {
    qeinfo_db_shutdown();
    store_open = false;
}

// Goes straight to an INSERT without looking for an existing row. routelog_add makes that check
// first and is the call for entries that may have been logged before.
void routelog_add_db(QE *qe, int status, const char *outconname, int enable_messagebody,
                     int enable_messageoption) {
    write_db(qe, status, outconname, enable_messagebody, enable_messageoption, true);
}

void routelog_update_db(QE *qe, int status, const char *outconname, int enable_messagebody,
                        int enable_messageoption) {
    write_db(qe, status, outconname, enable_messagebody, enable_messageoption, false);
}

// Logs an entry for the first time, or passes it on to routelog_update when its options show that
// it was written before. A caller therefore need not know which of the two applies.
void routelog_add(QE *qe, int status, const char *outconname, int enable_messagebody,
                  int enable_messageoption) {
    if (!qe || routelog_maxsize == 0) return;
    // Only the SQL log marks the options it wrote. An entry new to this intake (its id drawn a
    // moment ago) was written nowhere, so with the log in the status store the walk over all
    // its fields that would say so is left out: every message taken in passes here.
    bool fresh = !routelogdb && connector_intake_is_new(qe);
    if (!fresh && written_before(qe)) {
        routelog_update(qe, status, outconname, enable_messagebody, enable_messageoption);
        return;
    }
    int msgtype = qe_option_getint(qe, QRP_KEY_MSGTYPE, 1);
    // Entries of these two types start no record, while one without a type counts as 1 and is
    // logged. The test comes after the branch to routelog_update, so it does not hold back an
    // entry written earlier.
    if (msgtype == 15 || msgtype == 20) return;
    if (xlog_wanted(XLOG_DEBUG))
        xlog(XLOG_DEBUG, "%s: id=%s status=%d\n", __func__, qe_id_s(qe), status);
    if (routelogdb) {
        routelog_add_db(qe, status, outconname, enable_messagebody, enable_messageoption);
    } else {
        // An id known to be new goes to qeinfo_db_add_new; any other may already have a record and
        // takes the update call.
        if (fresh)
            qeinfo_db_add_new(qe, status);
        else
            qeinfo_db_update(qe, status);
        qeinfo_db_trim(routelog_maxsize, qe_option_gettime(qe, QRP_KEY_STARTSECS, 0));
    }
}

void routelog_update(QE *qe, int status, const char *outconname, int enable_messagebody,
                     int enable_messageoption) {
    if (!qe || routelog_maxsize == 0) return;
    if (xlog_wanted(XLOG_DEBUG))
        xlog(XLOG_DEBUG, "%s: id=`%s' status=%d flags=0x%02x\n", __func__, qe_id_s(qe), status,
             qe->flags);
    // An entry with this flag changes no record in either form of the log. It has already appeared
    // in the debug line above.
    if (qe->flags & QE_FLAG_MERGED_PART) return;
    if (routelogdb)
        routelog_update_db(qe, status, outconname, enable_messagebody, enable_messageoption);
    else
        qeinfo_db_update(qe, status);
}

// Records a delivery report for which there is only the id and no queue entry. The status store
// takes just the status; SQL also gets the time of the report and the details in info. An id
// without a row changes nothing there.
void routelog_updatestatus(const char *id, dlrinfo_t *info) {
    if (!id || !info || routelog_maxsize == 0) return;
    if (!routelogdb) {
        qeinfo_db_set_status(id, info->status);
        return;
    }
    if (!routelog_valid_id(id) || !globalprofile) return;
    time_t secs = 0;
    int msecs = 0;
    xgettime(&secs, &msecs);
    DBH *dbh = dbh_fetch(globalprofile);
    if (!dbh) return;
    vbuf_t sql;
    vbuf_init0(&sql);
    vbuf_append(&sql, "UPDATE ");
    db_appendtablename(&sql, "routelog");
    vbuf_append(&sql, " SET ");
    append_status(&sql, info->status);
    vbuf_append(&sql, ", lastdlrsecs=");
    vbuf_append(&sql, std::to_string(static_cast<long long>(secs)).c_str());
    vbuf_append(&sql, ", lastdlrmsecs=");
    vbuf_append(&sql, std::to_string(msecs).c_str());
    // A negative bufferedstatus, or an npdus of 0 or less, leaves the value already in the row
    // untouched.
    if (info->bufferedstatus >= 0) {
        vbuf_append(&sql, ", bufferedstatus=");
        vbuf_append(&sql, std::to_string(info->bufferedstatus).c_str());
    }
    if (info->npdus > 0) {
        vbuf_append(&sql, ", npdus=");
        vbuf_append(&sql, std::to_string(info->npdus).c_str());
    }
    // An orphaned message is given the present moment as its end, in the time column as well as in
    // the two number columns. The temporary option is there because db_appendquoted formats a
    // value taken from an option.
    if (info->status == QRP_STATUS_ORPHANED) {
        qrp_option_t t;
        qrp_option_init_time(&t, QRP_KEY_ENDSECS, secs);
        vbuf_append(&sql, ", endtime=");
        db_appendquoted(dbh, &sql, &t, QRP_TYPE_TIME);
        qrp_option_clear(&t);
        vbuf_append(&sql, ", endsecs=");
        vbuf_append(&sql, std::to_string(static_cast<long long>(secs)).c_str());
        vbuf_append(&sql, ", endmsecs=");
        vbuf_append(&sql, std::to_string(msecs).c_str());
    }
    vbuf_append(&sql, " WHERE msgid=");
    append_id(dbh, &sql, id);
    dbh_run_sql(dbh, &sql);
    dbh_release_ptr(&dbh);
    vbuf_freeptr(&sql);
}

// Gives null when the log is not in SQL, when the id has the wrong form, and when no row is found.
routelogentry_t *routelogentry_loaddb(const char *id) {
    if (!routelogdb || !globalprofile) return nullptr;
    if (!routelog_valid_id(id)) {
        xlog(XLOG_DEBUG, "%s: `%s' is no message id, not looked up\n", __func__, id ? id : "");
        return nullptr;
    }
    DBH *dbh = dbh_fetch(globalprofile);
    if (!dbh) return nullptr;
    vbuf_t sql;
    vbuf_init0(&sql);
    // The order of this list is a contract with routelog_createfromdbrow, which reads by position:
    // msgid is 0, the two converted times are 18 and 19, lastdlrsecs is 20 and charcode 21.
    vbuf_append(&sql,
                "SELECT msgid, startsecs, startmsecs, endsecs, endmsecs, status, username, "
                "sourceaddr, destaddr, reason, note, smscid, inconnector, outconnector, "
                "reasontext, npdus, msgtype, origid, unix_timestamp(starttime), "
                "unix_timestamp(endtime), lastdlrsecs, charcode FROM ");
    db_appendtablename(&sql, "routelog");
    vbuf_append(&sql, " WHERE msgid=");
    append_id(dbh, &sql, id);
    dbresult_t *res = dbh_fetch_sql(dbh, &sql, 3);
    dbh_release_ptr(&dbh);
    vbuf_freeptr(&sql);
    routelogentry_t *e = nullptr;
    dbrow_t *row = res ? dbresult_fetchrow(res) : nullptr;
    if (row) {
        e = routelog_createfromdbrow(row);
        xlog(XLOG_DEBUG, "%s: loaded routelogentry %s, username %s, status %d\n", __func__, e->id,
             qrp_oh_get(e->oh, QRP_KEY_USERNAME) ? qrp_oh_get(e->oh, QRP_KEY_USERNAME) : "",
             qrp_oh_getint(e->oh, QRP_KEY_STATUS, 0));
    }
    dbresult_free(res);
    return e;
}

// In SQL mode the entry carries the full set of logged fields; from the status store it has the
// status and, if known, the user name. Callers must cope with the other options being absent.
routelogentry_t *routelog_find(const char *id) {
    if (!id || !*id || routelog_maxsize == 0) return nullptr;
    if (routelogdb) return routelogentry_loaddb(id);
    qeinfo_t info;
    qeinfo_init(&info);
    routelogentry_t *e = nullptr;
    if (qeinfo_db_find(id, &info) == 1) {
        e = static_cast<routelogentry_t *>(zot_calloc(1, sizeof(routelogentry_t)));
        e->id = xstrdup(id);
        e->oh = qrp_options_alloc(4);
        qrp_option_addint(e->oh, QRP_KEY_STATUS, info.status);
        if (vbuf_length(&info.username) > 0)
            qrp_option_addbuf(e->oh, QRP_KEY_USERNAME, &info.username);
    }
    // Releases the user name buffer whether or not a record was found, which is why qeinfo_init
    // has to come before the lookup.
    qeinfo_destroy(&info);
    return e;
}

// Accepts null, and otherwise frees the id, the options and the entry itself, so nothing taken
// from the entry may be used afterwards.
void routelogentry_free(routelogentry_t *entry) {
    if (!entry) return;
    zot_free(entry->id);
    qrp_oh_free_ptr(&entry->oh);
    zot_free(entry);
}

}  // extern "C"
