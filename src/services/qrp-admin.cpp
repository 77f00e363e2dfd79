// Administration over QRP: holding and closing connectors and the information listings an
// operator's console reads. Permissions and logons are checked by the dispatcher before any
// of these run.
#include <string.h>

#include <string>
#include <vector>

#include "connectors/connector-logline.h"
#include "connectors/connector-pacing.h"
#include "connectors/connector-refresh.h"
#include "connectors/connector-send.h"
#include "connectors/connector.h"
#include "connectors/connectorgroup.h"
#include "connectors/connectorqueue.h"
#include "foundation/log.h"
#include "foundation/pbuf.h"
#include "foundation/recode.h"
#include "foundation/string.h"
#include "foundation/util.h"
#include "foundation/vbuf.h"
#include "messages/keyword.h"
#include "messages/option.h"
#include "services/kuvd.h"
#include "services/qrp.h"
#include "services/zentrax.h"
#include "stores/db.h"

namespace {

// A connector by name, looked up inside a step of the refresh gate (NULL: none).
connector_t *named(const char *name) {
    connector_own_step_t step;
    return connector_getbyname(name);
}

// A listing that found nothing still answers: with RETCODE 0 alone.
void post_listing(connectorchild_t *cc, int reply_op, qrp_oh_t *reply) {
    // An empty reply is replaced by a null one here, but it stays the caller's in both cases, and
    // the caller destroys it after this returns.
    if (qrp_oh_noptions(reply) == 0)
        qrp_post_operation(cc, reply_op, nullptr, QRP_RC_OK);
    else
        qrp_post_operation(cc, reply_op, reply, QRP_RC_OK);
}

// Both checks come before anything changes: an absent or empty name is answered with
// QRP_RC_MISSING, a name without a connector with QRP_RC_UNKNOWN_CONNECTOR, and the hold state is
// touched only after that.
void serve_hold(connectorchild_t *cc, const qrp_oh_t *request) {
    const int reply_op = QRP_OP_CONNECTORHOLD + QRP_OP_REPLY;
    const char *name = qrp_oh_get(request, QRP_KEY_CONNECTOR);
    if (!name || !*name) {
        qrp_post_operation(cc, reply_op, nullptr, QRP_RC_MISSING);
        return;
    }
    connector_t *c = named(name);
    if (!c) {
        qrp_post_operation(cc, reply_op, nullptr, QRP_RC_UNKNOWN_CONNECTOR);
        return;
    }
    // An absent STATUS counts as 0, a false hold flag. Any other number counts as true, yet the
    // reply echoes it as sent: STATUS 5 holds the connector and comes back as 5.
    int status = qrp_oh_getint(request, QRP_KEY_STATUS, 0);
    connector_hold(cc, c, status != 0);
    qrp_oh_t reply;
    qrp_oh_init(&reply, 2);
    qrp_option_addint(&reply, QRP_KEY_RETCODE, QRP_RC_OK);
    qrp_option_addint(&reply, QRP_KEY_STATUS, status);
    qrp_post_operation(cc, reply_op, &reply, QRP_RC_OK);
    qrp_oh_destroy(&reply);
}

// REFRESH (closeall 1) and RELOAD (0): the refresh's result, then every line of warning or
// worse it logged, from any thread, so that the operator sees why it failed, and what else it
// has to say (a listener moved, a setting that waits for a restart, another refresh running).
void serve_reload(connectorchild_t *cc, int op, int closeall) {
    // Starts as NULL because the count and the free below both treat NULL as a run without
    // captured lines.
    pbuf_t *lines = nullptr;
    int rc = kuvd_refresh_run(closeall, cc, nullptr, &lines);
    int n = lines ? pbuf_size(lines) : 0;
    CLOG(cc, XLOG_DEBUG2, "%s: %s captured %d log messages\n", __func__, ccname(cc), n);
    qrp_oh_t reply;
    // Sized for the RETCODE and one MESSAGE per captured line, so 3 lines give 4.
    qrp_oh_init(&reply, n + 1);
    qrp_option_addint(&reply, QRP_KEY_RETCODE, rc);
    for (int i = 0; i < n; i++) {
        // The trimming works on a copy, so the list's own text stays as logged. The empty test
        // must come first, since back() needs a character. A line of nothing but white space still
        // goes out, as an empty MESSAGE.
        std::string line = static_cast<const char *>(pbuf_getat(lines, i));
        while (!line.empty() && strchr(" \t\r\n", line.back())) line.pop_back();
        qrp_option_add2(&reply, QRP_KEY_MESSAGE, line.data(), int(line.size()));
    }
    if (lines) pbuf_free(lines);
    // The reply number is derived from op because REFRESH and RELOAD share this function and each
    // client expects the answer to its own request.
    qrp_post_operation(cc, op + QRP_OP_REPLY, &reply, rc);
    qrp_oh_destroy(&reply);
}

// DBREQUEST: the client's own SQL on a named profile, for holders of the SQL permission.
void serve_dbrequest(connectorchild_t *cc, const qrp_oh_t *request) {
    const int reply_op = QRP_OP_DBREQUEST + QRP_OP_REPLY;
    const char *dbname = qrp_oh_get(request, QRP_KEY_DBNAME);
    int sqllen = 0;
    const char *sql = qrp_oh_get2(request, QRP_KEY_DBSQL, &sqllen);
    dbprofile_t *profile = dbname ? db_findprofile(dbname) : nullptr;
    // An absent or unknown profile and an absent or empty statement share one answer. Nothing is
    // allocated yet, so this path has nothing to release.
    if (!profile || !sql || sqllen <= 0) {
        qrp_post_operation(cc, reply_op, nullptr, QRP_RC_UNKNOWN_CONNECTOR);
        return;
    }
    vbuf_t text;
    vbuf_init0(&text);
    vbuf_append2(&text, sql, sqllen);
    dbresult_t *res = db_fetch_sql2(profile, &text, CHARCODE_UTF8);
    // Released before the result is tested, so the early return below needs no cleanup of its own.
    vbuf_freeptr(&text);
    // QRP_RC_NO_DATA stands for no result object at all. An error recorded inside a result travels
    // as its err, behind whatever rows were fetched.
    if (!res) {
        qrp_post_operation(cc, reply_op, nullptr, QRP_RC_NO_DATA);
        return;
    }
    qrp_oh_t reply;
    qrp_oh_init(&reply, 16);
    int ncols = res->colnames ? pbuf_size(res->colnames) : 0;
    // The last id is sent only for a statement without columns: an insert that left lastid 42
    // gives ID 42, while a select gives 0 whatever lastid holds.
    qrp_option_addint64(&reply, QRP_KEY_ID, ncols > 0 ? 0 : res->lastid);
    for (int i = 0; i < ncols; i++)
        qrp_option_add(&reply, QRP_KEY_DBNAME,
                       static_cast<const char *>(pbuf_getat(res->colnames, i)));
    while (dbrow_t *row = dbresult_fetchrow(res)) {
        for (int i = 0; i < res->nfields; i++) {
            vbuf_t *field = dbrow_field(row, i);
            if (!field || !field->ptr) continue;
            // Hex lets any byte value travel as text. A field of 3 bytes gets a buffer of 7, two
            // digits for each byte and one to spare, and n, not the buffer's size, is the length
            // sent.
            std::string hex(size_t(field->len) * 2 + 1, '\0');
            int n = hex_encode2(hex.data(), field->ptr, int(field->len));
            qrp_option_add2(&reply, QRP_KEY_DBDATA, hex.data(), n);
        }
    }
    // Read after the last fetch, so that an error set while fetching counts too, and copied out
    // because res is freed before the log line and the reply use it.
    int rc = res->err;
    qrp_option_addint(&reply, QRP_KEY_RETCODE, rc);
    dbresult_free(res);
    CLOG(cc, XLOG_DEBUG, "%s: done, ret = %d\n", __func__, rc);
    qrp_post_operation(cc, reply_op, &reply, rc);
    qrp_oh_destroy(&reply);
}

// Adds one INSTANCE and STATE pair to the reply that arg carries; add_profile runs it once for
// each handle, after the profile's own options.
void add_handle(DBH *dbh, void *arg) {
    auto *oh = static_cast<qrp_oh_t *>(arg);
    qrp_option_addint(oh, QRP_KEY_INSTANCE, dbh->instance);
    qrp_option_addint(oh, QRP_KEY_STATE, int(dbh->state));
}

void count_handle(DBH *, void *arg) {
    ++*static_cast<int *>(arg);
}

// Walks the handles twice, because INSTANCES has to stand before the pairs it announces. A profile
// with 2 handles gives 4 options of its own and then 2 pairs, 8 in all.
void add_profile(dbprofile_t *p, void *arg) {
    auto *oh = static_cast<qrp_oh_t *>(arg);
    int handles = 0;
    dbprofile_foreach_instance(p, count_handle, &handles);
    // The lock covers just the reading of the three texts; both walks over the handles run outside
    // it. A NULL text is written as an empty one, so every profile has the same keys.
    dbprofile_lock(p);
    qrp_option_add(oh, QRP_KEY_NAME, p->name ? p->name : "");
    qrp_option_add(oh, QRP_KEY_TYPE, p->dbtype ? p->dbtype : "");
    qrp_option_add(oh, QRP_KEY_DBNAME, p->dbname ? p->dbname : "");
    dbprofile_unlock(p);
    qrp_option_addint(oh, QRP_KEY_INSTANCES, handles);
    dbprofile_foreach_instance(p, add_handle, oh);
}

void serve_dbinfo(connectorchild_t *cc, const qrp_oh_t *request) {
    const int reply_op = QRP_OP_GETDBINFO + QRP_OP_REPLY;
    qrp_oh_t reply;
    qrp_oh_init(&reply, 16);
    const char *name = qrp_oh_get(request, QRP_KEY_DBNAME);
    // Only an absent name lists all profiles; an empty one is looked up like any other and refused
    // when no profile matches.
    if (name) {
        dbprofile_t *p = db_findprofile(name);
        if (!p) {
            qrp_post_operation(cc, reply_op, nullptr, QRP_RC_UNKNOWN_CONNECTOR);
            // The reply was initialised before the lookup, so this early return has to destroy it
            // as well.
            qrp_oh_destroy(&reply);
            return;
        }
        add_profile(p, &reply);
    } else {
        db_foreachprofile(add_profile, &reply);
    }
    post_listing(cc, reply_op, &reply);
    qrp_oh_destroy(&reply);
}

// The counters run on the monotonic clock, not on the wall-clock time the listing's queue
// sizes are reckoned by.
void add_qstats(qrp_oh_t *oh, qstats_t *stats) {
    // The two tables are read with the same index, so their order must match. Without counters
    // each average is sent as "0.00", and the three keys are present in any case.
    static const int kKeys[] = {QRP_KEY_QSTATS1, QRP_KEY_QSTATS5, QRP_KEY_QSTATS15};
    static const int kMinutes[] = {DURATION_1MIN, DURATION_5MIN, DURATION_15MIN};
    time_t now = get_timing_secs(nullptr);
    for (int i = 0; i < 3; i++) {
        char buf[32];
        snprintf(buf, sizeof buf, "%.2f",
                 stats ? qstats_calc_average(stats, kMinutes[i], now) : 0.0);
        qrp_option_add(oh, kKeys[i], buf);
    }
}

const int kStateBound = 8;

// A record starts at INSTANCE and has no fixed length, since MODE, REMOTEIP and USERNAME may be
// missing; a reader has to split by key, not by count.
void add_instance(const connector_shown_instance_t *in, void *arg) {
    auto *oh = static_cast<qrp_oh_t *>(arg);
    qrp_option_addint(oh, QRP_KEY_INSTANCE, in->cc->instance);
    qrp_option_addint(oh, QRP_KEY_STATE, in->state);
    // The bind type is reported only for an instance in the bound state, and only when it is above
    // 0.
    if (in->state == kStateBound && in->bindtype > 0)
        qrp_option_addint(oh, QRP_KEY_MODE, in->bindtype);
    if (*in->remoteip) qrp_option_add(oh, QRP_KEY_REMOTEIP, in->remoteip);
    if (*in->username) qrp_option_add(oh, QRP_KEY_USERNAME, in->username);
    add_qstats(oh, in->cc->qstats);
}

// STATE and the QSTATS keys occur both for the connector and for its instances, so only their
// position tells them apart: the connector's own options must all be added before the first
// instance.
void add_connector(qrp_oh_t *oh, connectorchild_t *asking, connector_t *c, time_t now) {
    qrp_option_add(oh, QRP_KEY_CONNECTOR, c->name ? c->name : "");
    qrp_option_addint(oh, QRP_KEY_TYPE, c->type);
    qrp_option_addint(oh, QRP_KEY_PROTOCOL, int(c->protocol));
    qrp_option_addint(oh, QRP_KEY_INSTANCES, c->instances);
    int inuse = 0, maxinuse = 0;
    connector_instances_inuse(c, &inuse, &maxinuse);
    qrp_option_addint(oh, QRP_KEY_INSTANCES_INUSE, inuse);
    qrp_option_addint(oh, QRP_KEY_MAXINSTANCES, maxinuse);
    qrp_option_addint(oh, QRP_KEY_STATE, connector_getstate(c));
    qrp_option_addint(oh, QRP_KEY_QUEUESIZE, connector_queuesize(c, now, 1));
    add_qstats(oh, c->qstats);
    // A negative limit is left out of the reply, while a limit of 0 is sent.
    if (c->maxqueuesize >= 0) qrp_option_addint(oh, QRP_KEY_MAXQUEUESIZE, c->maxqueuesize);
    if (c->maxqueuesize_soft >= 0)
        qrp_option_addint(oh, QRP_KEY_MAXQUEUESIZE_SOFT, c->maxqueuesize_soft);
    CLOG(asking, XLOG_DEBUG2, "%s: %s fetch data for instances\n", __func__, ccname(asking));
    connector_foreach_shown_instance(c, 1, add_instance, oh);
}

void serve_connectorinfo(connectorchild_t *cc, const qrp_oh_t *request) {
    const int reply_op = QRP_OP_GETCONNECTORINFO + QRP_OP_REPLY;
    const char *name = qrp_oh_get(request, QRP_KEY_CONNECTOR);
    CLOG(cc, XLOG_DEBUG, "%s: %s %s\n", __func__, ccname(cc), name ? name : "all connectors");
    std::vector<connector_t *> list;
    if (name) {
        connector_t *c = named(name);
        if (!c) {
            qrp_post_operation(cc, reply_op, nullptr, QRP_RC_UNKNOWN_CONNECTOR);
            return;
        }
        list.push_back(c);
    } else {
        // The step lasts to the end of this block: it covers the collecting, not the building of
        // the reply.
        connector_own_step_t step;
        connector_foreach_live(
            [](connector_t *c, void *arg) {
                // The list travels through arg because the callback captures nothing, which lets
                // it serve as a plain function pointer.
                static_cast<std::vector<connector_t *> *>(arg)->push_back(c);
            },
            &list, 1);
    }
    // Taken once, so that the queue sizes of all connectors in one listing are reckoned from the
    // same moment.
    time_t now = time(nullptr);
    qrp_oh_t reply;
    qrp_oh_init(&reply, 32);
    for (connector_t *c : list) add_connector(&reply, cc, c, now);
    post_listing(cc, reply_op, &reply);
    qrp_oh_destroy(&reply);
}

}  // namespace

extern "C" {

// Gives 1 when the operation belongs here, even if the answer posted was a refusal, and 0 with
// nothing posted for any other, which leaves the reply to the caller.
int qrp_serve_adminop(connectorthread_t *ct, int op, qrp_oh_t *request) {
    connectorchild_t *cc = ct->cc;
    const int reply_op = op + QRP_OP_REPLY;
    switch (op) {
        case QRP_OP_CONNECTORHOLD:
            serve_hold(cc, request);
            return 1;
        case QRP_OP_FORCECLOSE: {
            const char *name = qrp_oh_get(request, QRP_KEY_CONNECTOR);
            int rc = connector_force_close(name ? named(name) : nullptr,
                                           qrp_oh_getint(request, QRP_KEY_MODE, -1),
                                           qrp_oh_getint(request, QRP_KEY_INSTANCE, -1),
                                           qrp_oh_get(request, QRP_KEY_XUSERNAME));
            qrp_post_operation(cc, reply_op, nullptr, rc);
            return 1;
        }
        case QRP_OP_GETCONNECTORINFO:
            serve_connectorinfo(cc, request);
            return 1;
        case QRP_OP_REFRESH:
            serve_reload(cc, op, 1);
            return 1;
        case QRP_OP_RELOAD:
            serve_reload(cc, op, 0);
            return 1;
        case QRP_OP_DBREQUEST:
            serve_dbrequest(cc, request);
            return 1;
        case QRP_OP_GETDBINFO:
            serve_dbinfo(cc, request);
            return 1;
        case QRP_OP_GETPLUGININFO:
            // No plugin runtime keeps request queues yet: nothing to list.
            qrp_post_operation(cc, reply_op, nullptr, QRP_RC_OK);
            return 1;
        case QRP_OP_GETGROUPINFO: {
            qrp_oh_t reply;
            qrp_oh_init(&reply, 16);
            {
                // The inner block ends the step before the reply is posted, so the sending is not
                // part of it.
                connector_own_step_t step;  // the groups and their connectors
                qrp_gengroupinfo(&reply);
            }
            post_listing(cc, reply_op, &reply);
            qrp_oh_destroy(&reply);
            return 1;
        }
        case QRP_OP_GETZENTRAXINFO: {
            // The link's records (none without a link), then the result.
            qrp_oh_t reply;
            qrp_oh_init(&reply, 16);
            int rc = qrp_genzentraxinfo(&reply);
            // Added after the records because the result is known only once they are generated. It
            // also means the reply is never empty, so post_listing is not needed.
            qrp_option_addint(&reply, QRP_KEY_RETCODE, rc);
            qrp_post_operation(cc, reply_op, &reply, rc);
            qrp_oh_destroy(&reply);
            return 1;
        }
    }
    return 0;
}

}  // extern "C"
