// The engine's PDU log selection and SQL rows as a driver's log-line tests see them (linked in
// with --wrap by those tests only): no instance logs PDUs unless a test asks, and rows are kept.
#include "support/pdulog_standin.h"

#include "connectors/connector-types.h"

namespace kuvtest {
int pdulog_selection = 0;
std::vector<PduRow> pdulog_rows;
}  // namespace kuvtest

extern "C" {

int __wrap_connector_logpdu(connectorchild_t *) {
    return kuvtest::pdulog_selection;
}

void __wrap_connector_logpdu_db(connectorchild_t *, int incoming, int trn, int status,
                         const char *operation, const char *pdu) {
    kuvtest::pdulog_rows.push_back(
        {incoming, trn, status, operation ? operation : "", pdu ? pdu : ""});
}

}  // extern "C"
