// Credit shared by the nodes of a cluster (USE_KUVUSER_CREDIT with NODEID): every node keeps
// per user and credit column two grow-only counters in kuvuser_credits, p (what it added) and
// n (what it subtracted), in a row of its own node id. A user's balance is the sum of p minus
// the sum of n over every node's rows, written back into kuvuser by a summing whose interval
// doubles from a second to about an hour for users nobody charges.
//
// Values from peers arrive on another thread; they are only queued there and stored by the
// main thread at its next flush, so no SQL runs under another module's locks. Only then are
// they handed back to the link, which confirms them to their sender: a value that never
// reached the table is still unconfirmed, and its sender keeps sending it.
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <algorithm>
#include <deque>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "foundation/conftable.h"
#include "foundation/dynconf3.h"
#include "foundation/log.h"
#include "foundation/pbuf.h"
#include "foundation/vbuf.h"
#include "services/access.h"
#include "services/kuvd.h"
#include "services/zentrax.h"
#include "stores/db.h"
#include "stores/seqno.h"

namespace {

int nodeid = 0;

// The summing schedule of one (user, column).
struct user_replication_info_t {
    time_t replicate_after = 0;  // monotonic second after which the next summing is due
    int delta = 1;               // the current interval in seconds
    int flags = 0;               // 0x01: summing needed at the next flush
    double p = 0, n = 0;         // the largest values of this node's own row seen so far
};

std::mutex user_info_lock;
std::map<std::pair<std::string, std::string>, user_replication_info_t> user_info;

// Peers' values waiting for the main thread.
struct counter_value_t {
    std::string name;  // as the link named it, to confirm it by
    std::string user, column;
    unsigned nodeid;
    double p, n;
};
std::mutex received_lock;
std::deque<counter_value_t> received;

// Credit is given and taken by raising p or n of this node's own rows in the table; the
// rows are read once a second so that such a change is summed and sent to the peers at once,
// not at the pair's next summing, which may be an hour away. own_rows_seen is the count and
// sums of the rows at their last reading: while it stands, nothing needs reading row by row.
// Main thread only.
time_t own_rows_at = 0;
std::string own_rows_seen;

// While the database does not answer, the rows are not read every second: a statement on a
// lost connection would wait for the server, and one that waits long enough ends the daemon,
// so an idle node would end at every outage. The statements fail at once instead and the
// next try comes after 1 s, 2 s, 4 s ... at most kDbRetryMax s. db_retry_delay is 0 while
// the database answers. Main thread only.
constexpr int kDbRetryMax = 16;
time_t db_retry_at = 0;
int db_retry_delay = 0;

// The outage is said once, and its end.
void note_db_answer(bool lost, time_t now) {
    if (lost) {
        if (db_retry_delay == 0)
            xlog(XLOG_WARNING,
                 "%s: the database of profile %s does not answer; the credit rows are read again "
                 "once it does\n",
                 __func__, globalprofile->name);
        db_retry_delay = db_retry_delay ? std::min(2 * db_retry_delay, kDbRetryMax) : 1;
        db_retry_at = now + db_retry_delay;
    } else if (db_retry_delay) {
        xlog(XLOG_WARNING, "%s: the database of profile %s answers again\n", __func__,
             globalprofile->name);
        db_retry_delay = 0;
    }
}

// Differences below the finest amount (1e-9) are rounding, not changes.
constexpr double kAmountEps = 5e-10;

// The rows of other nodes hold what those nodes sent, and nothing else: per (user, column,
// node) the values this node wrote there from the link, or found there at its first look. A
// row that differs was changed by hand, which would give this node a balance no other node
// has (the merge keeps the larger value, so a raise would stand until the owner's own value
// passed it). It is set back. others_seen as own_rows_seen. Main thread only.
std::map<std::tuple<std::string, std::string, unsigned>, std::pair<double, double>> others;
time_t others_at = 0;
std::string others_seen;

// charge_balance is written by the summing alone (and lowered by each charge at once): the
// count and sum of the column as the last summing left them. A change beyond that is a
// balance written by hand, which the credit check would otherwise take as it stands until the
// user's next summing, up to an hour away. Main thread only.
std::string balances_seen;

time_t monotonic_now() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec;
}

int schema_version() {
    return globalprofile_schema < 0 ? 47 : globalprofile_schema;
}

// "UPDATE kuvuser e SET e.charge_balance = (the sum over every node) ... WHERE e.username".
void sum_into_kuvuser(DBH *dbh, const std::string &user) {
    vbuf_t *sql = vbuf_create(512, 128);
    vbuf_append(sql, "UPDATE ");
    db_appendtablename(sql, "kuvuser");
    vbuf_append(sql, " e SET e.charge_balance = (SELECT SUM(ec.p) - SUM(ec.n) FROM ");
    db_appendtablename(sql, "kuvuser_credits");
    vbuf_append(sql, " ec WHERE ec.username = e.username AND ec.colname = 'charge_balance')");
    if (schema_version() > 44) {
        vbuf_append(sql, ", e.creditslookup = (SELECT SUM(ec2.p) - SUM(ec2.n) FROM ");
        db_appendtablename(sql, "kuvuser_credits");
        vbuf_append(sql, " ec2 WHERE ec2.username = e.username AND ec2.colname = 'creditslookup')");
    }
    vbuf_append(sql, " WHERE e.username = ");
    db_appendstring(dbh, sql, user.c_str());
    dbh_run_sql(dbh, sql);
    vbuf_destroy(sql);
}

// Reads this node's own row of the pair and remembers values that grew.
void user_info_reload(DBH *dbh, const std::string &user, const std::string &column,
                      user_replication_info_t &info) {
    vbuf_t *sql = vbuf_create(256, 128);
    vbuf_append(sql, "SELECT p, n FROM ");
    db_appendtablename(sql, "kuvuser_credits");
    vbuf_append(sql, " WHERE username =");
    db_appendstring(dbh, sql, user.c_str());
    vbuf_append(sql, " AND nodeid = ");
    vbuf_appendint(sql, nodeid);
    vbuf_append(sql, " AND colname = ");
    db_appendstring(dbh, sql, column.c_str());
    dbresult_t *res = dbh_fetch_sql(dbh, sql, 3);
    vbuf_destroy(sql);
    dbrow_t *row = res ? dbresult_fetchrow(res) : nullptr;
    if (row) {
        vbuf_t *fp = dbrow_field(row, 0), *fn = dbrow_field(row, 1);
        double p = fp ? atof(vbuf_tostring(fp)) : 0, n = fn ? atof(vbuf_tostring(fn)) : 0;
        xlog(XLOG_DEBUG2,
             "%s: nodeid %d username `%s' colname `%s' p %.9lf db_p %.9lf n %.9lf db_n %.9lf\n",
             __func__, nodeid, user.c_str(), column.c_str(), info.p, p, info.n, n);
        if (p > info.p || n > info.n) {
            xlog(XLOG_DEBUG2, "%s: nodeid %d username `%s' colname `%s' got updated values\n",
                 __func__, nodeid, user.c_str(), column.c_str());
            // The values the cluster link carries to the peers.
            if (p > info.p) info.p = p;
            if (n > info.n) info.n = n;
            std::string name = user + "/" + column;
            zx_counter_value_t v{name.c_str(), uint32_t(nodeid), 0, info.p, info.n};
            zx_set_counter(zx, &v);
        }
    }
    dbresult_free(res);
}

// A peer's value into its own row: the larger of stored and received wins, written with
// every decimal an amount has. 0, or -1 when the statement failed.
int store_received(DBH *dbh, const counter_value_t &v) {
    char num[64];
    vbuf_t *sql = vbuf_create(512, 128);
    vbuf_append(sql, "INSERT INTO ");
    db_appendtablename(sql, "kuvuser_credits");
    vbuf_append(sql, " (nodeid, username, colname, p, n) VALUES (");
    vbuf_appendint(sql, int(v.nodeid));
    vbuf_append(sql, ", ");
    db_appendstring(dbh, sql, v.user.c_str());
    vbuf_append(sql, ", ");
    db_appendstring(dbh, sql, v.column.c_str());
    snprintf(num, sizeof num, ", %.9lf, %.9lf", v.p, v.n);
    vbuf_append(sql, num);
    vbuf_append(sql, ") ON DUPLICATE KEY UPDATE p = GREATEST(COALESCE(p, 0), ");
    snprintf(num, sizeof num, "%.9lf", v.p);
    vbuf_append(sql, num);
    vbuf_append(sql, "), n = GREATEST(COALESCE(n, 0), ");
    snprintf(num, sizeof num, "%.9lf", v.n);
    vbuf_append(sql, num);
    vbuf_append(sql, ")");
    int rc = dbh_run_sql(dbh, sql);
    vbuf_destroy(sql);
    // The row is now the larger of what it held and what came: known, it stays known.
    auto it = others.find({v.user, v.column, v.nodeid});
    if (rc == 0 && it != others.end()) {
        it->second.first = std::max(it->second.first, v.p);
        it->second.second = std::max(it->second.second, v.n);
    }
    return rc;
}

// The counters of a row only grow; one lowered by hand would leave this node's balance apart
// from every other node's, which keep the larger value. It is set back and logged.
void restore_lowered(DBH *dbh, const std::string &user, const std::string &column, double p,
                     double n, const user_replication_info_t &info) {
    // Named for user_ops_sum, the turn it belongs to: tests/e2e/cluster.cpp matches this text.
    xlog(XLOG_WARNING,
         "%s: the kuvuser_credits row of node %d for `%s' %s was lowered (p %.4lf to %.4lf, n "
         "%.4lf to %.4lf) and is set back: p and n only grow; take credit by raising n\n",
         "user_ops_sum", nodeid, user.c_str(), column.c_str(), info.p, p, info.n, n);
    char num[64];
    vbuf_t *sql = vbuf_create(256, 128);
    vbuf_append(sql, "UPDATE ");
    db_appendtablename(sql, "kuvuser_credits");
    snprintf(num, sizeof num, " SET p = GREATEST(p, %.9lf)", info.p);
    vbuf_append(sql, num);
    snprintf(num, sizeof num, ", n = GREATEST(n, %.9lf)", info.n);
    vbuf_append(sql, num);
    vbuf_append(sql, " WHERE nodeid = ");
    vbuf_appendint(sql, nodeid);
    vbuf_append(sql, " AND username = ");
    db_appendstring(dbh, sql, user.c_str());
    vbuf_append(sql, " AND colname = ");
    db_appendstring(dbh, sql, column.c_str());
    dbh_run_sql(dbh, sql);
    vbuf_destroy(sql);
}

bool known_column(const std::string &c);

// The count and sums of a query's first row as text, "" when it failed.
std::string aggregate(DBH *dbh, vbuf_t *sql, int fields) {
    dbresult_t *res = dbh_fetch_sql(dbh, sql, 3);
    std::string seen;
    if (dbrow_t *row = res ? dbresult_fetchrow(res) : nullptr)
        for (int i = 0; i < fields; i++) {
            vbuf_t *f = dbrow_field(row, i);
            seen += f ? vbuf_tostring(f) : "-";
            seen += "/";
        }
    dbresult_free(res);
    return seen;
}

// This node's own rows as they stand, once a second: a pair whose row grew is marked for
// summing (which sends it to the peers), one whose row was lowered is set back. Called with
// user_info_lock held.
void own_rows_check(DBH *dbh, time_t now) {
    if (now == own_rows_at) return;
    own_rows_at = now;
    vbuf_t *sql = vbuf_create(256, 128);
    vbuf_append(sql, "SELECT COUNT(*), SUM(p), SUM(n) FROM ");
    db_appendtablename(sql, "kuvuser_credits");
    vbuf_append(sql, " WHERE nodeid = ");
    vbuf_appendint(sql, nodeid);
    std::string seen = aggregate(dbh, sql, 3);
    if (seen.empty() || seen == own_rows_seen) {
        vbuf_destroy(sql);
        return;
    }
    vbuf_init(sql);
    vbuf_append(sql, "SELECT username, colname, p, n FROM ");
    db_appendtablename(sql, "kuvuser_credits");
    vbuf_append(sql, " WHERE nodeid = ");
    vbuf_appendint(sql, nodeid);
    dbresult_t *res = dbh_fetch_sql(dbh, sql, 3);
    vbuf_destroy(sql);
    bool lowered = false;
    while (dbrow_t *row = res ? dbresult_fetchrow(res) : nullptr) {
        vbuf_t *fu = dbrow_field(row, 0), *fc = dbrow_field(row, 1), *fp = dbrow_field(row, 2),
               *fn = dbrow_field(row, 3);
        if (!fu || !fc || !known_column(vbuf_tostring(fc))) continue;
        double p = fp ? atof(vbuf_tostring(fp)) : 0, n = fn ? atof(vbuf_tostring(fn)) : 0;
        auto [it, fresh] = user_info.try_emplace({vbuf_tostring(fu), vbuf_tostring(fc)});
        user_replication_info_t &info = it->second;
        if (fresh || p > info.p + kAmountEps || n > info.n + kAmountEps) {
            info.flags |= 0x01;
            info.delta = 1;
        }
        if (!fresh && (p < info.p - kAmountEps || n < info.n - kAmountEps)) {
            restore_lowered(dbh, it->first.first, it->first.second, p, n, info);
            lowered = true;
        }
    }
    dbresult_free(res);
    // A row set back changed the sums: read again next second, to see it stand.
    own_rows_seen = lowered ? std::string() : seen;
}


// Other nodes' rows as they stand, once a second: a row that is not what its node sent is set
// back to it and logged, and its user summed again.
void other_rows_check(DBH *dbh, time_t now) {
    if (now == others_at) return;
    others_at = now;
    vbuf_t *sql = vbuf_create(256, 128);
    vbuf_append(sql, "SELECT COUNT(*), SUM(p), SUM(n) FROM ");
    db_appendtablename(sql, "kuvuser_credits");
    vbuf_append(sql, " WHERE nodeid <> ");
    vbuf_appendint(sql, nodeid);
    std::string seen = aggregate(dbh, sql, 3);
    if (seen.empty() || seen == others_seen) {
        vbuf_destroy(sql);
        return;
    }
    vbuf_init(sql);
    vbuf_append(sql, "SELECT nodeid, username, colname, p, n FROM ");
    db_appendtablename(sql, "kuvuser_credits");
    vbuf_append(sql, " WHERE nodeid <> ");
    vbuf_appendint(sql, nodeid);
    dbresult_t *res = dbh_fetch_sql(dbh, sql, 3);
    bool restored = false;
    std::vector<std::pair<std::string, std::string>> summed;
    while (dbrow_t *row = res ? dbresult_fetchrow(res) : nullptr) {
        vbuf_t *fi = dbrow_field(row, 0), *fu = dbrow_field(row, 1), *fc = dbrow_field(row, 2),
               *fp = dbrow_field(row, 3), *fn = dbrow_field(row, 4);
        if (!fi || !fu || !fc || !known_column(vbuf_tostring(fc))) continue;
        unsigned id = unsigned(atol(vbuf_tostring(fi)));
        double p = fp ? atof(vbuf_tostring(fp)) : 0, n = fn ? atof(vbuf_tostring(fn)) : 0;
        auto [it, fresh] =
            others.try_emplace({vbuf_tostring(fu), vbuf_tostring(fc), id}, std::make_pair(p, n));
        double kp = it->second.first, kn = it->second.second;
        if (fresh || (std::abs(p - kp) <= kAmountEps && std::abs(n - kn) <= kAmountEps)) continue;
        const std::string &user = std::get<0>(it->first), &column = std::get<1>(it->first);
        // Named for user_ops_sum, the turn it belongs to: tests/e2e/cluster.cpp matches this text.
        xlog(XLOG_WARNING,
             "%s: the kuvuser_credits row of node %u for `%s' %s was changed here (p %.4lf to "
             "%.4lf, n %.4lf to %.4lf) and is set back: it holds what node %u sends; give or "
             "take credit in this node's own row\n",
             "user_ops_sum", id, user.c_str(), column.c_str(), kp, p, kn, n, id);
        char num[96];
        vbuf_t *up = vbuf_create(256, 128);
        vbuf_append(up, "UPDATE ");
        db_appendtablename(up, "kuvuser_credits");
        snprintf(num, sizeof num, " SET p = %.9lf, n = %.9lf WHERE nodeid = ", kp, kn);
        vbuf_append(up, num);
        vbuf_appendint(up, int(id));
        vbuf_append(up, " AND username = ");
        db_appendstring(dbh, up, user.c_str());
        vbuf_append(up, " AND colname = ");
        db_appendstring(dbh, up, column.c_str());
        dbh_run_sql(dbh, up);
        vbuf_destroy(up);
        summed.emplace_back(user, column);
        restored = true;
    }
    dbresult_free(res);
    vbuf_destroy(sql);
    for (auto &[user, column] : summed) {
        user_replication_info_t &info = user_info[{user, column}];
        info.flags |= 0x01;
        info.delta = 1;
    }
    // A row set back changed the sums: read again next second, to see it stand.
    others_seen = restored ? std::string() : seen;
}

// The count and sum of charge_balance in kuvuser.
std::string balances_aggregate(DBH *dbh) {
    vbuf_t *sql = vbuf_create(128, 64);
    vbuf_append(sql, "SELECT COUNT(charge_balance), SUM(charge_balance) FROM ");
    db_appendtablename(sql, "kuvuser");
    std::string seen = aggregate(dbh, sql, 2);
    vbuf_destroy(sql);
    return seen;
}

// A charge_balance changed since the last summing: the users whose balance is not the sum of
// their rows are summed in this turn, and said unless their rows changed (a charge, a value
// from a peer), which marked them already. Called with user_info_lock held.
void balances_check(DBH *dbh) {
    if (balances_seen.empty()) return;
    std::string seen = balances_aggregate(dbh);
    if (seen.empty() || seen == balances_seen) return;
    vbuf_t *sql = vbuf_create(512, 128);
    vbuf_append(sql, "SELECT e.username, e.charge_balance, s.total FROM ");
    db_appendtablename(sql, "kuvuser");
    vbuf_append(sql, " e JOIN (SELECT username, SUM(p) - SUM(n) AS total FROM ");
    db_appendtablename(sql, "kuvuser_credits");
    vbuf_append(sql,
                " WHERE colname = 'charge_balance' GROUP BY username) s ON s.username = "
                "e.username WHERE ABS(e.charge_balance - s.total) > ");
    vbuf_append(sql, "0.0001");
    dbresult_t *res = dbh_fetch_sql(dbh, sql, 3);
    vbuf_destroy(sql);
    while (dbrow_t *row = res ? dbresult_fetchrow(res) : nullptr) {
        vbuf_t *fu = dbrow_field(row, 0), *fb = dbrow_field(row, 1), *ft = dbrow_field(row, 2);
        if (!fu) continue;
        user_replication_info_t &info = user_info[{vbuf_tostring(fu), "charge_balance"}];
        bool marked = info.flags & 0x01;
        info.flags |= 0x01;
        info.delta = 1;
        if (marked) continue;
        // Named for user_ops_sum, the turn it belongs to: tests/e2e/cluster.cpp matches this text.
        xlog(XLOG_WARNING,
             "%s: the charge_balance of `%s' (%s) is not the sum of the nodes' counters (%s) and "
             "is summed again: give or take credit in kuvuser_credits\n",
             "user_ops_sum", vbuf_tostring(fu), fb ? vbuf_tostring(fb) : "NULL",
             ft ? vbuf_tostring(ft) : "NULL");
    }
    dbresult_free(res);
}

bool known_column(const std::string &c) {
    for (int i = 0; i < COL_COUNT; i++)
        if (c == user_column_name(i)) return true;
    return false;
}

// Every (user, column) of the table, marked for summing.
void mark_all(void) {
    if (!globalprofile) return;
    vbuf_t *sql = vbuf_create(128, 64);
    vbuf_append(sql, "SELECT username, colname FROM ");
    db_appendtablename(sql, "kuvuser_credits");
    vbuf_append(sql, " GROUP BY 1, 2");
    dbresult_t *res = db_fetch_sql(globalprofile, sql);
    vbuf_destroy(sql);
    while (dbrow_t *row = res ? dbresult_fetchrow(res) : nullptr) {
        vbuf_t *u = dbrow_field(row, 0), *c = dbrow_field(row, 1);
        if (u && c) user_needs_summing(vbuf_tostring(u), vbuf_tostring(c));
    }
    dbresult_free(res);
}

void counter_received(const zx_counter_value_t *v) {
    user_counter_cb(v->name, v->nodeid, v->p, v->n);
}

void start_link(dynconf3_t *dc, const char *me, const char *listen) {
    zx = zx_init(me, uint32_t(nodeid), listen && *listen ? listen : nullptr);
    if (!zx) {
        // Named for user_ops_init: tests/e2e/cluster_setup.cpp matches this text.
        xlog(XLOG_ERROR, "%s: ZENTRAX_ME is set, but Zentrax cannot be started\n", "user_ops_init");
        return;
    }
    zx_set_counter_cb(zx, counter_received);
    pbuf_t peers;
    pbuf_init(&peers, 4, 4, reinterpret_cast<pbuf_freefunc_t>(vbuf_destroy));
    dynconf3_append_pbuf(dc, CONF_ZENTRAX_PEER, CONF_TYPE_STRING, &peers);
    xlog(XLOG_DEBUG2, "%s: found %d peers\n", __func__, pbuf_size(&peers));
    for (int i = 0; i < pbuf_size(&peers); i++) {
        auto *v = static_cast<vbuf_t *>(pbuf_getat(&peers, i));
        if (zx_contact(zx, vbuf_tostring(v)) != 0)
            xlog(XLOG_ERROR, "%s: ZENTRAX_PEER `%s' gives no address\n", __func__,
                 vbuf_tostring(v));
    }
    pbuf_destroy(&peers);
}

}  // namespace

extern "C" {

int user_ops_nodeid(void) {
    return nodeid;
}

int verify_kuvuser_credits(void) {
    const char *func = "verify_kuvuser_credits";
    vbuf_t *sql = vbuf_create(64, 32);
    vbuf_append(sql, "DESCRIBE ");
    db_appendtablename(sql, "kuvuser_credits");
    dbresult_t *res = globalprofile ? db_fetch_sql(globalprofile, sql) : nullptr;
    vbuf_destroy(sql);
    if (!res) {
        xlog(XLOG_WARNING,
             "%s: USE_KUVUSER_CREDIT is set, but the kuvuser_credits table cannot be found.\n",
             func);
        use_kuvuser_credit = 0;
        return -1;
    }
    const char *const wanted[] = {"id", "nodeid", "username", "colname", "p", "n"};
    bool have[6] = {false, false, false, false, false, false};
    while (dbrow_t *row = dbresult_fetchrow(res)) {
        vbuf_t *f = dbrow_field(row, 0);
        for (int i = 0; f && i < 6; i++)
            if (strcmp(vbuf_tostring(f), wanted[i]) == 0) have[i] = true;
    }
    dbresult_free(res);
    int rc = 0;
    for (int i = 0; i < 6; i++)
        if (!have[i]) {
            xlog(XLOG_WARNING, "%s: the kuvuser_credits table is missing the %s column\n", func,
                 wanted[i]);
            rc = -1;
        }
    if (rc) use_kuvuser_credit = 0;
    return rc;
}

int user_ops_init(dynconf3_t *dc) {
    const char *func = "user_ops_init";
    nodeid = get_nodeid(dc);
    bool wanted = dynconf3_get_long_value(dc, CONF_USE_KUVUSER_CREDIT, 0) != 0;
    vbuf_t *zme = nullptr;
    dynconf3_get_string_value(dc, CONF_ZENTRAX_ME, &zme);
    bool linked = zme && zme->len > 0;
    vbuf_destroy(zme);
    // A cluster link that is configured but not started is said once, with the reason: the
    // node otherwise runs as if alone, and nothing else tells the operator so.
    auto not_started = [&](const char *why) {
        if (linked)
            xlog(XLOG_ERROR, "%s: ZENTRAX_ME is set, but the cluster link is not started: %s\n",
                 func, why);
    };
    if (nodeid > 0) {
        use_kuvuser_credit = wanted ? 1 : 0;
        if (use_kuvuser_credit && verify_kuvuser_credits() != 0) {
            not_started(
                "the kuvuser_credits table of the DBPROFILE database is missing or incomplete "
                "(it is created by src/stores/schema.sql), so USE_KUVUSER_CREDIT is off");
            return 0;
        }
        if (!use_kuvuser_credit) {
            not_started("USE_KUVUSER_CREDIT is not set, so there is no credit to share");
            return 0;
        }
        // Balances written while this node was down are summed at the first turn, whether or
        // not a link tells about them.
        if (use_kuvuser_credit) mark_all();
        vbuf_t *me = nullptr, *listen = nullptr;
        dynconf3_get_string_value(dc, CONF_ZENTRAX_ME, &me);
        dynconf3_get_string_value(dc, CONF_ZENTRAX_LISTEN, &listen);
        if (me && me->len > 0 && !zx) start_link(dc, vbuf_tostring(me), vbuf_tostring(listen));
        vbuf_destroy(me);
        vbuf_destroy(listen);
    } else {
        if (wanted)
            xlog(XLOG_WARNING,
                 "%s: USE_KUVUSER_CREDIT is set, but NODEID is not. USE_KUVUSER_CREDIT is "
                 "therefore disabled.\n",
                 func);
        use_kuvuser_credit = 0;
        not_started("NODEID is not set (or not from 1 to 8999)");
    }
    return 0;
}

void user_info_shutdown(void) {
    zx_shutdown(&zx);
    {
        std::lock_guard<std::mutex> g(user_info_lock);
        user_info.clear();
        own_rows_at = 0;
        own_rows_seen.clear();
        others.clear();
        others_at = 0;
        others_seen.clear();
        balances_seen.clear();
    }
    std::lock_guard<std::mutex> g(received_lock);
    received.clear();
}

void user_ops_reload(void) {
    if (use_kuvuser_credit) mark_all();
}

void user_ops_reload_peers(dynconf3_t *dc) {
    const char *func = "user_ops_reload";
    if (!zx || !dc) return;
    pbuf_t peers;
    pbuf_init(&peers, 4, 4, reinterpret_cast<pbuf_freefunc_t>(vbuf_destroy));
    dynconf3_append_pbuf(dc, CONF_ZENTRAX_PEER, CONF_TYPE_STRING, &peers);
    for (int i = 0; i < pbuf_size(&peers); i++) {
        const char *value = vbuf_tostring(static_cast<vbuf_t *>(pbuf_getat(&peers, i)));
        if (zx_has_peer(zx, value)) continue;
        if (zx_contact(zx, value) == 0)
            xlog(XLOG_INFO, "%s: ZENTRAX_PEER `%s' added, contacting it\n", func, value);
        else
            xlog(XLOG_ERROR, "%s: ZENTRAX_PEER `%s' gives no address\n", func, value);
    }
    pbuf_destroy(&peers);
}

void user_needs_summing(const char *user, const char *colname) {
    if (!user || !colname) return;
    std::lock_guard<std::mutex> g(user_info_lock);
    user_replication_info_t &info = user_info[{user, colname}];
    info.flags |= 0x01;
    info.delta = 1;
}

void user_counter_cb(const char *name, unsigned peer, double p, double n) {
    if (!name) return;
    xlog(XLOG_DEBUG, "%s: Zentrax update: key %s nodeid %d p %.9lf n %.9lf\n", __func__, name,
         int(peer), p, n);
    const char *slash = strchr(name, '/');
    counter_value_t v{name,
                      slash ? std::string(name, size_t(slash - name)) : name,
                      slash ? slash + 1 : "charge_balance",
                      peer,
                      p,
                      n};
    std::lock_guard<std::mutex> g(received_lock);
    received.push_back(std::move(v));
}

void user_ops_sum(int summarize) {
    if (!summarize || !use_kuvuser_credit || !globalprofile) return;
    std::deque<counter_value_t> got;
    {
        std::lock_guard<std::mutex> g(received_lock);
        got.swap(received);
    }
    time_t now = monotonic_now();
    {
        std::lock_guard<std::mutex> g(user_info_lock);
        if (got.empty() && user_info.empty() && now == own_rows_at) return;
    }
    DBH *dbh = db_retry_delay && now < db_retry_at ? nullptr : dbh_fetch(globalprofile);
    if (!dbh) {
        // Kept for the next turn: the values only grow, so a later store loses nothing.
        std::lock_guard<std::mutex> g(received_lock);
        for (auto &v : got) received.push_back(std::move(v));
        return;
    }
    dbh_set_nowait(dbh, 1);
    // Several values of one counter become one, the largest. A value whose statement failed
    // is tried again next turn; its sender, never told it arrived, also sends it again.
    std::map<std::pair<std::string, unsigned>, counter_value_t> due;
    for (auto &v : got) {
        if (!known_column(v.column)) continue;
        auto [it, fresh] = due.try_emplace({v.name, v.nodeid}, v);
        if (!fresh) {
            it->second.p = std::max(it->second.p, v.p);
            it->second.n = std::max(it->second.n, v.n);
        }
    }
    std::vector<counter_value_t> retry;
    bool lost = false;
    for (auto &[key, v] : due) {
        if (lost || store_received(dbh, v) != 0) {
            lost = dbh->state == DB_STATE_ERROR;
            retry.push_back(std::move(v));
            continue;
        }
        // In the table now: the link may confirm it to the peer.
        zx_counter_value_t stored{v.name.c_str(), v.nodeid, 0, v.p, v.n};
        zx_counter_stored(zx, &stored);
        user_needs_summing(v.user.c_str(), v.column.c_str());
    }
    if (!retry.empty()) {
        std::lock_guard<std::mutex> g(received_lock);
        for (auto &v : retry) received.push_back(std::move(v));
    }
    if (lost) {
        note_db_answer(true, now);
        dbh_release(dbh);
        return;
    }
    static std::mt19937_64 rng{std::random_device{}()};
    std::lock_guard<std::mutex> g(user_info_lock);
    const bool reads = now != own_rows_at;
    own_rows_check(dbh, now);
    other_rows_check(dbh, now);
    balances_check(dbh);
    // The summing of a database that stopped answering waits, with its schedule, for the next
    // try.
    if (reads || !due.empty()) {
        lost = dbh->state == DB_STATE_ERROR;
        note_db_answer(lost, now);
        if (lost) {
            own_rows_at = 0;
            dbh_release(dbh);
            return;
        }
    }
    for (auto &[key, info] : user_info) {
        if (info.flags & 0x01) {
            info.flags &= ~0x01;
        } else if (now > info.replicate_after) {
            info.delta *= 2;
            if (info.delta >= 3600) info.delta = 3600 - int(int64_t(rng()) % 300);
        } else {
            continue;
        }
        info.replicate_after = now + info.delta;
        sum_into_kuvuser(dbh, key.first);
        user_info_reload(dbh, key.first, key.second, info);
    }
    balances_seen = balances_aggregate(dbh);
    dbh_release(dbh);
}

}  // extern "C"
