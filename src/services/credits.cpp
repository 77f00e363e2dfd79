// Credit checks and charging of the accounts of database user stores (USERDB). Accounts of a
// users file are never checked or charged. The database side (credit queries and the charge
// updates) is not built yet: until it is, every check passes and nothing is charged, and the
// completion of a message says so in the connector's log.
#include <string.h>

#include "connectors/connector-logline.h"
#include "connectors/connector.h"
#include "foundation/lock.h"
#include "messages/keyword.h"
#include "messages/queue.h"
#include "services/access.h"

namespace {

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

bool has_account(connectorchild_t *cc) {
    if (!cc || !cc->userlock) return false;
    mutex_guard_t g(cc->userlock);
    return cc->au != nullptr;
}

}  // namespace

extern "C" {

int access_checkcredit_for_pdus(connectorchild_t *cc, int, const char *) {
    // No account or no database store: nothing to check. A database account's query is
    // not built yet, so it passes too.
    (void)cc;
    return 0;
}

void access_charge(connectorchild_t *cc) {
    if (!cc || !database_store(cc->connector) || !has_account(cc)) return;
    CLOG(cc, XLOG_DEBUG, "%s: %s charging of database accounts is not built, nothing charged\n",
         __func__, ccname(cc));
}

void access_chargemore(connectorchild_t *cc, QE *qe) {
    if (!qe || never_charged(qe_option_getint(qe, QRP_KEY_MSGTYPE, 1))) return;
    // The submitter: the receiving connector's database account of the message's user;
    // failing that, the sending instance's account when the message names its own price.
    const connector_t *in = connector_getbyname(qe_option_get(qe, QRP_KEY_CONNECTOR));
    const char *user = qe_option_get(qe, QRP_KEY_USERNAME);
    const char *price = qe_option_get(qe, QRP_KEY_CHARGE);
    bool submitter = database_store(in) && user && *user;
    bool sender =
        !submitter && cc && database_store(cc->connector) && price && *price && has_account(cc);
    if (!submitter && !sender) {
        CLOG(cc, XLOG_DEBUG2, "%s: %s no extra charge for message `%s'\n", __func__, ccname(cc),
             qe_id_s(qe));
        return;
    }
    CLOG(cc, XLOG_DEBUG, "%s: %s charging of database accounts is not built, nothing charged\n",
         __func__, ccname(cc));
}

}  // extern "C"
