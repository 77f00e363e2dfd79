// Credit checks and charging of the accounts of database user stores (USERDB), and the
// collected credit updates that the charging writes. Accounts of a users file are never
// checked or charged.
//
// A charge is written at most once: a collected update leaves the collection before its
// statement runs, and is put back only when it never reached the server.
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "connectors/connector-log.h"
#include "connectors/connector-logline.h"
#include "connectors/connector.h"
#include "foundation/conftable.h"
#include "foundation/dynconf3.h"
#include "foundation/lock.h"
#include "foundation/log.h"
#include "foundation/memory.h"
#include "foundation/pbuf.h"
#include "foundation/string.h"
#include "foundation/vbuf.h"
#include "foundation/vbufenc.h"
#include "messages/keyword.h"
#include "messages/option.h"
#include "messages/queue.h"
#include "services/access.h"
#include "services/filterlist.h"
#include "services/kuvd.h"
#include "services/service.h"
#include "stores/db.h"

namespace {

const char *const column_names[COL_COUNT] = {"creditslookup", "creditssend", "creditssenddec",
                                             "charge_balance"};

bool database_store(const connector_t *c) {
    const accessuserholder_t *auh = access_connector_store(c);
    return auh && auh->dbname && *auh->dbname;
}

// Reports, queries, deletions, raw and tunnelled messages are never charged.
bool never_charged(int msgtype) {
    switch (msgtype) {
        case 5:
        case 13:
        case 14:
        case 15:
        case 16:
        case 17:
        case 19:
        case 20:
            return true;
        default:
            return false;
    }
}

bool credits_disabled() {
    return dynconf3_get_long_value(nullptr, CONF_DISABLE_CREDITS, 0) != 0;
}

std::string amount_text(amount_t a) {
    vbuf_t b;
    vbuf_init0(&b);
    vbuf_appendamount(&b, a);
    std::string s(vbuf_tostring(&b));
    vbuf_freeptr(&b);
    return s;
}

// DEFAULT_CHARGE, read at start-up and at every refresh.
std::mutex default_charge_lock;
amount_t default_charge_amount{0, 100000};

// DEFAULT_CHARGE in its written form.
std::string default_charge(amount_t *out = nullptr) {
    amount_t a;
    {
        std::lock_guard<std::mutex> g(default_charge_lock);
        a = default_charge_amount;
    }
    if (out) *out = a;
    return amount_text(a);
}

bool batching(const connector_t *c) {
    return c && (connector_getflags(const_cast<connector_t *>(c), CONNECTOR_FLAGS3) &
                 CONNECTOR_FLAG3_BATCH_USER_UPDATES);
}

// The collected updates: per (profile, userid) the user's name and per column the terms to
// add and to subtract.
struct user_ops_t {
    std::string user;
    std::string adds[COL_COUNT], subs[COL_COUNT];
};

struct sql_update_t {
    dbprofile_t *profile;
    int userid;
    std::string user;
    int column;
    std::string adds, subs;
};

std::mutex user_ops_lock;
std::map<std::pair<dbprofile_t *, int>, user_ops_t> *user_ops;

std::map<std::pair<dbprofile_t *, int>, user_ops_t> &collection() {
    if (!user_ops) user_ops = new std::map<std::pair<dbprofile_t *, int>, user_ops_t>;
    return *user_ops;
}

void add_terms(dbprofile_t *profile, int userid, const char *user, int column,
               const std::string &adds, const std::string &subs, bool *overlong) {
    user_ops_t &ops = collection()[{profile, userid}];
    if (ops.user.empty() && user) ops.user = user;
    ops.adds[column] += adds;
    ops.subs[column] += subs;
    if (overlong) *overlong = ops.adds[column].size() + ops.subs[column].size() > 1024;
}

// The credit service's body: one line of JSON, strings escaped.
void credit_service_body(const sql_update_t &u, vbuf_t *out) {
    vbuf_append(out, "{ \"userid\": ");
    vbuf_appendint(out, u.userid);
    vbuf_append(out, ", \"column\": \"");
    vbuf_append(out, column_names[u.column]);
    vbuf_append(out, "\", \"adds\": \"");
    vbuf_append_json(out, u.adds.c_str(), int(u.adds.size()));
    vbuf_append(out, "\", \"subs\": \"");
    vbuf_append_json(out, u.subs.c_str(), int(u.subs.size()));
    vbuf_append(out, "\" }");
}

// Transfer failures after which the service cannot have seen the request.
bool service_not_reached(int rc) {
    switch (rc) {
        case 1:  // unsupported protocol
        case 2:  // failed init
        case 3:  // malformed URL
        case 5:  // proxy not resolved
        case 6:  // host not resolved
        case 7:  // could not connect
        case SERVICE_NOT_TRIED:
            return true;
        default:
            return false;
    }
}

// Posts the record to the profile's credit service. True when the record is done with:
// written by the service, or of unknown fate there (a time-out or a cut reply may follow
// the service applying it, so SQL must not charge it again). False sends it to SQL: no
// service, not reached, or refused with an HTTP error.
bool credit_service_post(const sql_update_t &u) {
    if (!u.profile || !u.profile->credit_service_name || !*u.profile->credit_service_name)
        return false;
    service_t *service = db_get_credit_service(u.profile);
    if (!service) {
        xlog(XLOG_WARNING, "%s: credit service `%s' is not defined, SQL is used\n", __func__,
             u.profile->credit_service_name);
        return false;
    }
    vbuf_t body;
    vbuf_init0(&body);
    credit_service_body(u, &body);
    int rc = service_perform(service, nullptr, "/credits/update", nullptr, vbuf_tostring(&body),
                             nullptr);
    bool done = true;
    if (rc == 0) {
        xlog(XLOG_DEBUG2, "%s: credit service `%s' took %s\n", __func__,
             u.profile->credit_service_name, vbuf_tostring(&body));
    } else if (rc < 0 || service_not_reached(rc)) {
        xlog(XLOG_WARNING, "%s: credit service `%s' failed with %d, SQL is used for %s\n", __func__,
             u.profile->credit_service_name, rc, vbuf_tostring(&body));
        done = false;
    } else {
        xlog(XLOG_ERROR,
             "%s: credit service `%s' failed with %d after the request may have arrived, not "
             "repeated: %s\n",
             __func__, u.profile->credit_service_name, rc, vbuf_tostring(&body));
    }
    vbuf_freeptr(&body);
    return done;
}

// Whether the profile's updates grow this node's rows of kuvuser_credits instead of kuvuser.
bool cluster_rows(const dbprofile_t *profile) {
    return profile && profile == globalprofile && use_kuvuser_credit && user_ops_nodeid() > 0;
}

void append_quoted(DBH *dbh, vbuf_t *sql, const std::string &text) {
    if (dbh) {
        db_appendstring(dbh, sql, text.c_str());
    } else {  // never run: only logged
        vbuf_append(sql, "'");
        vbuf_append(sql, text.c_str());
        vbuf_append(sql, "'");
    }
}

// "UPDATE kuvuser SET col = col adds - ( subs ) WHERE userid=N".
void build_kuvuser_update(const sql_update_t &u, vbuf_t *sql) {
    const char *col = column_names[u.column];
    vbuf_append(sql, "UPDATE ");
    db_appendtablename(sql, "kuvuser");
    vbuf_append(sql, " SET ");
    vbuf_append(sql, col);
    vbuf_append(sql, " = ");
    vbuf_append(sql, col);
    vbuf_append(sql, u.adds.c_str());
    if (!u.subs.empty()) {
        vbuf_append(sql, " - (");
        vbuf_append(sql, u.subs.c_str());
        vbuf_append(sql, " )");
    }
    vbuf_append(sql, " WHERE userid=");
    vbuf_appendint(sql, u.userid);
}

void build_update_sql(DBH *dbh, const sql_update_t &u, vbuf_t *sql) {
    const char *col = column_names[u.column];
    if (cluster_rows(u.profile)) {
        vbuf_append(sql, "INSERT INTO ");
        db_appendtablename(sql, "kuvuser_credits");
        vbuf_append(sql, " (nodeid, username, colname, p, n) VALUES (");
        vbuf_appendint(sql, user_ops_nodeid());
        vbuf_append(sql, ", ");
        append_quoted(dbh, sql, u.user);
        vbuf_append(sql, ", ");
        append_quoted(dbh, sql, col);
        vbuf_append(sql, ",");
        vbuf_append(sql, u.adds.empty() ? " 0" : u.adds.c_str());
        vbuf_append(sql, ",");
        vbuf_append(sql, u.subs.empty() ? " 0" : u.subs.c_str());
        vbuf_append(sql, ") ON DUPLICATE KEY UPDATE ");
        if (!u.adds.empty()) {
            vbuf_append(sql, "p = p");
            vbuf_append(sql, u.adds.c_str());
        }
        if (!u.adds.empty() && !u.subs.empty()) vbuf_append(sql, ", ");
        if (!u.subs.empty()) {
            vbuf_append(sql, "n = n");
            vbuf_append(sql, u.subs.c_str());
        }
        return;
    }
    build_kuvuser_update(u, sql);
}

// In a cluster the credit check reads the balance that the summing writes, at most once per
// main-loop turn: a burst between two turns would pass a check that its own charges should
// already fail, so a node could spend any amount in one turn. The charge is therefore also
// taken from the balance at once; the next summing (which the flush has marked) replaces it
// with the exact sum over every node's rows.
void charge_balance_now(DBH *dbh, const sql_update_t &u) {
    if (u.column != COL_CHARGE_BALANCE && u.column != COL_CREDITSLOOKUP) return;
    vbuf_t *sql = vbuf_create(256, 128);
    build_kuvuser_update(u, sql);
    dbh_run_sql(dbh, sql);
    vbuf_destroy(sql);
}

void sql_update_flush(sql_update_t &u, std::vector<sql_update_t> &retry) {
    if (credit_service_post(u)) return;
    vbuf_t *sql = vbuf_create(256, 128);
    DBH *dbh = dbh_fetch(u.profile);
    build_update_sql(dbh, u, sql);
    // A handle whose connection was down and could not be opened again never sent the
    // statement: it is written with the next flush. One that failed on a live connection
    // may have been applied, and is not repeated, so that no charge is taken twice.
    bool down = !dbh || dbh->state != DB_STATE_BOUND;
    bool failed = !dbh || dbh_run_sql(dbh, sql) != 0;
    bool unsent = failed && down && (!dbh || dbh->state != DB_STATE_BOUND);
    if (unsent) {
        xlog(XLOG_WARNING, "%s: database not reached, `%s' is kept for the next turn\n", __func__,
             vbuf_tostring(sql));
        retry.push_back(std::move(u));
    } else if (failed) {
        xlog(XLOG_ERROR, "%s: credit update of unknown outcome, not repeated: %s\n", __func__,
             vbuf_tostring(sql));
    } else if (cluster_rows(u.profile)) {
        charge_balance_now(dbh, u);
    }
    dbh_release(dbh);
    vbuf_destroy(sql);
}

int schema_version() {
    return globalprofile_schema < 0 ? 47 : globalprofile_schema;
}

// The price of one part: the message's CHARGE, the price list's value, else the account's
// own unit (one credit, or DEFAULT_CHARGE). A price is taken only when all of it reads.
amount_t part_price(connectorchild_t *cc, QE *qe, filterlist_t *pricelist, int flags) {
    amount_t a;
    const char *charge = qe ? qe_option_get(qe, QRP_KEY_CHARGE) : nullptr;
    if (charge && *charge) {
        if (amount_parse_all(&a, charge) == 0) return a;
        CLOG(cc, XLOG_WARNING, "%s: %s CHARGE `%s' of message `%s' is not an amount, ignored\n",
             __func__, ccname(cc), charge, qe_id_s(qe));
    }
    if (pricelist && qe) {
        vbuf_t res;
        vbuf_init0(&res);
        if (filterlist_match(pricelist, qe, &res)) {
            const char *p = vbuf_tostring(&res);
            if (amount_parse_all(&a, p) == 0) {
                vbuf_freeptr(&res);
                return a;
            }
            CLOG(cc, XLOG_WARNING, "%s: %s price `%s' for message `%s' is not an amount, ignored\n",
                 __func__, ccname(cc), p, qe_id_s(qe));
        }
        vbuf_freeptr(&res);
    }
    if (flags & ACCESSUSER_FLAG_CREDITS) return amount_t{1, 0};
    default_charge(&a);
    return a;
}

// Parts merged into one entry at intake, each charged on receipt. The engine ends (and
// frees) them before the entry itself, and an entry restored after a restart has no list;
// the entry's part ids stay with it either way.
int merged_part_count(QE *qe) {
    int listed = qe->merged_parts ? pbuf_size(qe->merged_parts) : 0;
    pbuf_t ids;
    pbuf_init(&ids, 4, 8, PBUF_NOFREE);
    qrp_option_getpbuf(&qe->oh, QRP_KEY_PART_ID, &ids);
    int named = pbuf_size(&ids);
    pbuf_destroy(&ids);
    return named > listed ? named : listed;
}

void flush_records(std::vector<sql_update_t> &records);

void append_signed(std::string &s, long v) {
    if (v > 0) s += "+";
    s += std::to_string(v);
}

}  // namespace

extern "C" {

void credits_configure(dynconf3_t *dc) {
    vbuf_t *v = nullptr;
    dynconf3_get_string_value(dc, CONF_DEFAULT_CHARGE, &v);
    std::string text = v ? vbuf_tostring(v) : "";
    vbuf_destroy(v);
    amount_t a{0, 100000};
    // Empty, or not all of it an amount: the built-in 0.0001 rather than a wrong price.
    if (!text.empty() && amount_parse_all(&a, text.c_str()) != 0) {
        xlog(XLOG_WARNING, "%s: DEFAULT_CHARGE `%s' is not an amount, 0.0001 is used\n", __func__,
             text.c_str());
        a = amount_t{0, 100000};
    }
    std::lock_guard<std::mutex> g(default_charge_lock);
    default_charge_amount = a;
}

const char *user_column_name(int column) {
    return column >= 0 && column < COL_COUNT ? column_names[column] : nullptr;
}

void user_add_op(dbprofile_t *profile, const accessuser_t *au, int column, const char *adds,
                 int addlen, const char *subs, int sublen) {
    if (!profile || !au || column < 0 || column >= COL_COUNT) return;
    bool overlong = false;
    {
        std::lock_guard<std::mutex> g(user_ops_lock);
        add_terms(profile, au->userid, au->user, column, std::string(adds ? adds : "", addlen),
                  std::string(subs ? subs : "", sublen), &overlong);
    }
    if (overlong) user_ops_flush(0);
}

void user_ops_flush(int summarize) {
    std::vector<sql_update_t> records;
    {
        std::lock_guard<std::mutex> g(user_ops_lock);
        if (user_ops)
            for (auto &[key, ops] : *user_ops)
                for (int c = 0; c < COL_COUNT; c++) {
                    if (ops.adds[c].empty() && ops.subs[c].empty()) continue;
                    if (cluster_rows(key.first))
                        user_needs_summing(ops.user.c_str(), column_names[c]);
                    records.push_back({key.first, key.second, ops.user, c, std::move(ops.adds[c]),
                                       std::move(ops.subs[c])});
                    ops.adds[c].clear();
                    ops.subs[c].clear();
                }
    }
    flush_records(records);
    user_ops_sum(summarize);
}

}  // extern "C"

namespace {

void flush_records(std::vector<sql_update_t> &records) {
    if (records.empty()) return;
    // Named for user_ops_flush: tests/e2e/credits.cpp counts these lines.
    xlog(XLOG_DEBUG2, "%s: flush %d sql operation%s\n", "user_ops_flush", (int)records.size(),
         records.size() == 1 ? "" : "s");
    std::vector<sql_update_t> retry;
    for (auto &r : records) sql_update_flush(r, retry);
    if (retry.empty()) return;
    std::lock_guard<std::mutex> g(user_ops_lock);
    for (auto &r : retry)
        add_terms(r.profile, r.userid, r.user.c_str(), r.column, r.adds, r.subs, nullptr);
}

}  // namespace

extern "C" {

void user_ops_shutdown(void) {
    {
        std::lock_guard<std::mutex> g(user_ops_lock);
        delete user_ops;
        user_ops = nullptr;
    }
    user_info_shutdown();
}

int access_update_user(dbprofile_t *profile, const accessuser_t *au, const char *assignments) {
    if (!assignments || !*assignments) return 1;
    if (!profile || !au) return 0;
    vbuf_t *sql = vbuf_create(256, 128);
    vbuf_append(sql, "UPDATE ");
    db_appendtablename(sql, "kuvuser");
    vbuf_append(sql, " SET ");
    vbuf_append(sql, assignments);
    vbuf_append(sql, " WHERE userid=");
    vbuf_appendint(sql, au->userid);
    int rc = db_run_sql(profile, sql) == 0 ? 1 : 0;
    vbuf_destroy(sql);
    return rc;
}

void accessuser_build_creditcheck_sql(const accessuser_t *au, int npdus, const char *column,
                                      vbuf_t *out) {
    if (!out) return;
    vbuf_init(out);
    if (column && *column) {
        vbuf_append(out, column);
        vbuf_append(out, " >= 1");
    } else if (au && (au->flags & ACCESSUSER_FLAG_CREDITS)) {
        vbuf_append(out, "allowpostpaid or creditssend >= ");
        vbuf_appendint(out, npdus);
    } else if (au && (au->flags & ACCESSUSER_FLAG_BALANCE)) {
        vbuf_append(out,
                    "(allowpostpaid and (charge_balance_postpaid_limit is null or charge_balance > "
                    "charge_balance_postpaid_limit)) or charge_balance >= ");
        if (npdus > 1) {
            vbuf_appendint(out, npdus);
            vbuf_append(out, " * ");
        }
        vbuf_append(out, default_charge().c_str());
        vbuf_append(out, " AS cansend");
    }
}

int access_checkcredit_for_au(connectorchild_t *cc, accessuser_t *au, int npdus,
                              const char *column) {
    if (!cc || !au) return 0;
    const connector_t *c = cc->connector;
    accessuserholder_t *auh = access_connector_store(c);
    if (!auh || !auh->dbname || !auh->dbprofile) return 0;
    int rc = 0;
    std::string user, expr;
    time_t now = time(nullptr);
    {
        mutex_guard_t g(au->lock);
        user = au->user ? au->user : "";
        CLOG(cc, XLOG_DEBUG, "%s: %s Checking for credits for %d pdus, user flags is 0x%02x\n",
             __func__, ccname(cc), npdus, au->flags);
        bool cached = connector_getflags(const_cast<connector_t *>(c), CONNECTOR_FLAGS3) &
                      CONNECTOR_FLAG3_CACHE_USER_READS;
        if (cached && au->credit_check_at == now) return 0;
        au->credit_check_at = now;
        vbuf_t v;
        vbuf_init0(&v);
        accessuser_build_creditcheck_sql(au, npdus, column, &v);
        expr = vbuf_length(&v) > 0 ? vbuf_tostring(&v) : "";
        vbuf_freeptr(&v);
    }
    // The account's row is read with its lock let go: the account's other sessions do not
    // wait for the database.
    accessuser_fresh_t fresh{};
    accessuser_fetch_reload(cc, au->userid, expr.c_str(), &fresh);
    {
        mutex_guard_t g(au->lock);
        rc = accessuser_apply_reload(cc, au, &fresh, expr.c_str());
        if (rc == ACCESS_OK && now < au->lockeduntil) {
            cc_setflags(cc, CC_FLAG_DROP);
            rc = ACCESS_DENIED;
        }
    }
    accessuser_fresh_free(&fresh);
    if (rc) {
        CLOG(cc, XLOG_DEBUG2, "%s: %s access_check_locked returned %d\n", __func__, ccname(cc), rc);
        // Every intake refuses for credit through here (SMPP, UCP, CIMD2, OIS, QRP, HTTP,
        // SMTP, MMS): the connector's event log says so, with the account, as it says its
        // other refusals.
        std::string reason =
            "credit check refused user `" + user + "': " +
            (rc == ACCESS_NO_CREDITS ? "not enough credit" : "account vanished, expired or locked");
        connector_log(XLOG_INFO, CONNECTOR_EVENT_RECEIVE, cc,
                      logdata_create2(0, rc, reason.c_str()));
    }
    return rc;
}

int access_checkcredit_for_pdus(connectorchild_t *cc, int npdus, const char *column) {
    if (!cc || !cc->userlock) return 0;
    // Only a database store checks credits: a session of any other store has nothing to
    // check, and its user (the lock keeps the account alive) is not looked at.
    const accessuserholder_t *auh = access_connector_store(cc->connector);
    if (!auh || !auh->dbname || !auh->dbprofile) return 0;
    mutex_guard_t g(cc->userlock);
    return access_checkcredit_for_au(cc, cc->au, npdus, column);
}

void accessuser_subtract_default(dbprofile_t *profile, const accessuser_t *au, int batched) {
    if (!profile || !au) return;
    if (au->flags & ACCESSUSER_FLAG_CREDITS) {
        user_add_op(profile, au, COL_CREDITSSEND, "", 0, " + 1", 4);
    } else if (au->flags & ACCESSUSER_FLAG_BALANCE) {
        std::string sub = " + " + default_charge();
        user_add_op(profile, au, COL_CHARGE_BALANCE, "", 0, sub.c_str(), (int)sub.size());
    }
    if (!batched) user_ops_flush(0);
}

void accessuser_charge_lookup(dbprofile_t *profile, const accessuser_t *au, int batched) {
    if (!profile || !au || schema_version() <= 44) return;
    user_add_op(profile, au, COL_CREDITSLOOKUP, "", 0, " + 1", 4);
    if (!batched) user_ops_flush(0);
}

void access_charge(connectorchild_t *cc) {
    if (!cc) return;
    const connector_t *c = cc->connector;
    accessuserholder_t *auh = access_connector_store(c);
    // The connector's store is asked first: the setting's look-up takes the configuration's
    // lock, which every session would take for every message even without a store to charge.
    if (!auh || !auh->dbname || !*auh->dbname || credits_disabled()) return;
    if (!auh->dbprofile) {
        CLOG(cc, XLOG_WARNING, "%s: %s Can't find dbqueue `%s'!\n", __func__, ccname(cc),
             auh->dbname);
        return;
    }
    accessuser_t who;
    memset(&who, 0, sizeof who);
    std::string name;
    {
        if (!cc->userlock) return;
        mutex_guard_t g(cc->userlock);
        accessuser_t *au = cc->au;
        if (!au) return;
        mutex_guard_t ag(au->lock);
        if (!au->flags) return;
        CLOG(cc, XLOG_DEBUG,
             "%s: %s subtracting charges from user `%s' with flags 0x%02x and %d sessions\n",
             __func__, ccname(cc), nn(au->user), au->flags, au->sessions);
        who.userid = au->userid;
        who.flags = au->flags;
        name = nn(au->user);
    }
    who.user = const_cast<char *>(name.c_str());
    accessuser_subtract_default(auh->dbprofile, &who, batching(c));
}

void accessuser_adjust(connectorchild_t *cc, dbprofile_t *profile, QE *qe, filterlist_t *pricelist,
                       const accessuser_t *au, int parts, const char *reserved, int batched,
                       int received) {
    if (!profile || !au) return;
    amount_t price = part_price(cc, qe, pricelist, au->flags);
    std::string ptext = amount_text(price);
    CLOG(cc, XLOG_DEBUG, "%s: %s correct charge for message `%s' with %d pdus is %s (per pdu)\n",
         __func__, ccname(cc), qe ? qe_id_s(qe) : "", parts, ptext.c_str());
    if (au->flags & ACCESSUSER_FLAG_CREDITS) {
        // One credit was taken for every part received.
        amount_t d;
        if (amount_multiply(price, parts, &d) != 0 ||
            amount_add(&d, amount_t{-(received > 0 ? received : 1), 0}) != 0) {
            CLOG(cc, XLOG_ERROR, "%s: %s charge of message `%s' (%d x %s) is out of range\n",
                 __func__, ccname(cc), qe ? qe_id_s(qe) : "", parts, ptext.c_str());
            return;
        }
        std::string set;
        if (d.i) {
            set = "creditssend = creditssend";
            append_signed(set, -(long)d.i);
        }
        if (d.d) {
            if (!set.empty()) set += ", ";
            set += "creditssenddec = creditssenddec";
            append_signed(set, -(long)d.d);
        }
        if (!set.empty()) access_update_user(profile, au, set.c_str());
    } else if (au->flags & ACCESSUSER_FLAG_BALANCE) {
        std::string adds = std::string(" + ") + (reserved && *reserved ? reserved : "1");
        std::string subs;
        if (parts) {
            subs = " + ";
            if (parts > 1) subs += std::to_string(parts) + " * ";
            subs += ptext;
        }
        user_add_op(profile, au, COL_CHARGE_BALANCE, adds.c_str(), (int)adds.size(), subs.c_str(),
                    (int)subs.size());
        if (!batched) user_ops_flush(0);
    }
}

void access_chargemore(connectorchild_t *cc, QE *qe) {
    if (!qe || never_charged(qe_option_getint(qe, QRP_KEY_MSGTYPE, 1))) return;
    // The submitter: the receiving connector's database account of the message's user;
    // failing that, the sending instance's account when the message names its own price.
    connector_t *in = connector_getbyname(qe_option_get(qe, QRP_KEY_CONNECTOR));
    const char *user = qe_option_get(qe, QRP_KEY_USERNAME);
    const char *price = qe_option_get(qe, QRP_KEY_CHARGE);
    accessuserholder_t *inh = access_connector_store(in);
    bool submitter = inh && inh->dbname && inh->dbprofile && user && *user;
    bool sender = cc && database_store(cc->connector) && price && *price && cc->userlock;
    // Asked only where there is a store to charge: the setting's look-up takes the
    // configuration's lock, and every completed message comes here.
    if ((submitter || sender || cc_logs(cc, XLOG_DEBUG2)) && credits_disabled()) return;
    accessuser_t who;
    memset(&who, 0, sizeof who);
    dbprofile_t *profile = nullptr;
    const connector_t *store_of = nullptr;
    std::string reserved;
    if (submitter) {
        // Read without a session: an instance of the receiving connector stands for it.
        auto *stub = static_cast<connectorchild_t *>(calloc(1, sizeof(connectorchild_t)));
        stub->connector = in;
        accessuser_getau_info(stub, user, &who);
        free(stub);
        if (!who.user) {
            CLOG(cc, XLOG_DEBUG2, "%s: %s no extra charge for message `%s'\n", __func__, ccname(cc),
                 qe_id_s(qe));
            return;
        }
        CLOG(cc, XLOG_DEBUG2, "%s: %s updating charges for user `%s' after sending MT `%s'\n",
             __func__, ccname(cc), who.user, qe_id_s(qe));
        profile = inh->dbprofile;
        store_of = in;
        reserved = default_charge();
    } else if (sender) {
        mutex_guard_t g(cc->userlock);
        accessuser_t *au = cc->au;
        if (au) {
            mutex_guard_t ag(au->lock);
            who.userid = au->userid;
            who.flags = au->flags;
            who.user = xstrdup(nn(au->user));
        }
        profile = access_connector_store(cc->connector)->dbprofile;
        store_of = cc->connector;
        reserved.assign(1, '0');  // not = "0": GCC 12 warns of an overlap that cannot be
    }
    if (!profile || !who.user) {
        zot_free(who.user);
        CLOG(cc, XLOG_DEBUG2, "%s: %s no extra charge for message `%s'\n", __func__, ccname(cc),
             qe_id_s(qe));
        return;
    }
    int batched = batching(store_of);
    if (qe_option_getint(qe, QRP_KEY_MSGTYPE, 1) == 21) {
        accessuser_charge_lookup(profile, &who, batched);
        zot_free(who.user);
        return;
    }
    int parts = qe_option_getint(qe, QRP_KEY_PDUSEQMAX, 0);
    CLOG(cc, XLOG_DEBUG2, "%s: %s message `%s' has %d pdus %d acked %d nacked\n", __func__,
         ccname(cc), qe_id_s(qe), parts, qe->npdusacked, qe->npdusnaked);
    const connector_t *sending = cc ? cc->connector : nullptr;
    if (sending && (connector_getflags(const_cast<connector_t *>(sending), CONNECTOR_FLAGS2) &
                    CONNECTOR_FLAG2_NOCHARGEFAILED))
        parts = qe->npdusacked;
    int received = 1;
    int merged = merged_part_count(qe);
    if (merged > 1) {
        // The default was taken once per received part.
        reserved = std::to_string(merged) + " * " + reserved;
        received = merged;
        if (parts < merged) parts = merged;
    }
    filterlist_t *pricelist = who.charges ? who.charges : (sending ? sending->charges : nullptr);
    accessuser_adjust(cc, profile, qe, pricelist, &who, parts, reserved.c_str(), batched, received);
    zot_free(who.user);
}

int access_get_charge_balance(connectorchild_t *cc, vbuf_t *out, const char *column,
                              const char *user) {
    if (!out) return -1;
    vbuf_init(out);
    if (!cc) return 0;
    accessuserholder_t *auh = access_connector_store(cc->connector);
    if (!auh || !auh->dbname || !auh->dbprofile) return 0;
    // Only a credit column may be asked for: the name goes into the statement.
    if (column && *column) {
        bool known = false;
        for (const char *n : column_names) known = known || strcmp(n, column) == 0;
        if (!known) return -1;
    }
    int userid = 0;
    if (!user || !*user) {
        if (!cc->userlock) return 0;
        mutex_guard_t g(cc->userlock);
        accessuser_t *au = cc->au;
        if (!au) return 0;
        mutex_guard_t ag(au->lock);
        if (!(column && *column) && !(au->flags & ACCESSUSER_FLAG_BALANCE)) return 0;
        userid = au->userid;
    }
    DBH *dbh = dbh_fetch(auh->dbprofile);
    if (!dbh) return -1;
    vbuf_t *sql = vbuf_create(256, 128);
    vbuf_append(sql, "SELECT ");
    vbuf_append(sql, column && *column ? column : "charge_balance");
    vbuf_append(sql, " from ");
    db_appendtablename(sql, "kuvuser");
    if (user && *user) {
        vbuf_append(sql, " WHERE username = ");
        db_appendstring(dbh, sql, user);
    } else {
        vbuf_append(sql, " WHERE userid = ");
        vbuf_appendint(sql, userid);
    }
    dbresult_t *res = dbh_fetch_sql(dbh, sql, 3);
    dbh_release(dbh);
    vbuf_destroy(sql);
    dbrow_t *row = res ? dbresult_fetchrow(res) : nullptr;
    vbuf_t *v = row ? dbrow_field(row, 0) : nullptr;
    if (v) vbuf_appendbuf(out, v);
    dbresult_free(res);
    return 0;
}

}  // extern "C"
