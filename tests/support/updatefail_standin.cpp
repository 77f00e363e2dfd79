// Until the retry scheme classifies failures: a failed entry is completed as failed.
#include "connectors/connector.h"
#include "messages/keyword.h"

extern "C" void connector_update_and_fail(connectorchild_t *cc, QE *qe, int, int event, int flags,
                                          int status) {
    if (qe) connector_terminateqe2(cc, qe, event, flags, QRP_STATUS_FAILED, status, nullptr);
}
