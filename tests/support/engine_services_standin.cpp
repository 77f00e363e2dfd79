// Steering of the credit of intake and routing for the engine's tests (the programs link with
// --wrap for each, tests/CMakeLists.txt): credit answers through the test's credit hook,
// charges are counted; without a hook the daemon's own function answers.
#include "services/access.h"
#include "support/engine_services.h"

namespace kuvtest {
std::atomic<int> charges{0};
std::function<int(connectorchild_t *, int)> credit_hook;
}  // namespace kuvtest

extern "C" {

void __real_access_charge(connectorchild_t *cc);
int __real_access_checkcredit_for_pdus(connectorchild_t *cc, int npdus, const char *column);
void __wrap_access_charge(connectorchild_t *cc);
int __wrap_access_checkcredit_for_pdus(connectorchild_t *cc, int npdus, const char *column);

void __wrap_access_charge(connectorchild_t *cc) {
    kuvtest::charges++;
    __real_access_charge(cc);
}

int __wrap_access_checkcredit_for_pdus(connectorchild_t *cc, int npdus, const char *column) {
    if (!kuvtest::credit_hook) return __real_access_checkcredit_for_pdus(cc, npdus, column);
    return kuvtest::credit_hook(cc, npdus);
}

}  // extern "C"
