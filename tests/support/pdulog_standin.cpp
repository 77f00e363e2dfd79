// Neutral stand-ins for the engine's PDU log selection and SQL rows (the daemon links the
// real ones): no instance logs PDUs unless a test asks, and rows are kept for the test.
#include "support/pdulog_standin.h"

#include "connectors/connector.h"

namespace kuvtest {
int pdulog_selection = 0;
std::vector<PduRow> pdulog_rows;
}  // namespace kuvtest

extern "C" {

int connector_logpdu(connectorchild_t *) {
    return kuvtest::pdulog_selection;
}

void connector_logpdu_db(connectorchild_t *, int incoming, int trn, int status,
                         const char *operation, const char *pdu) {
    kuvtest::pdulog_rows.push_back(
        {incoming, trn, status, operation ? operation : "", pdu ? pdu : ""});
}

}  // extern "C"
