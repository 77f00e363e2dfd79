// The PDU log selection and its SQL rows as the unit tests see them: tests choose what
// connector_logpdu answers and read the rows the drivers hand to connector_logpdu_db.
#pragma once

#include <string>
#include <vector>

namespace kuvtest {

struct PduRow {
    int incoming, trn, status;
    std::string operation, pdu;
};

// What connector_logpdu answers for every instance (0 by default: no PDU log).
extern int pdulog_selection;
extern std::vector<PduRow> pdulog_rows;

}  // namespace kuvtest
