// Neutral stand-ins for what completion and sessions call in parts of the engine and the
// gateway services that are still to come: the per-PDU charge and the session proxy. Each
// call is recorded while an EngineRecorder lives.
#include "connectors/connector.h"
#include "support/engine_standin.h"

extern "C" {

void access_chargemore(connectorchild_t *cc, QE *qe) {
    kuvtest::engine_record("access_chargemore", cc, qe, 0, nullptr, false);
}

}  // extern "C"
