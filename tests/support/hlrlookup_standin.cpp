// Neutral stand-in for the HLR lookup reply: no lookup waits; the call is recorded for tests
// (the message stays the caller's).
#include "webmail/hlrlookup.h"

#include "support/engine_standin.h"

extern "C" void hlrlookup_reply(connectorchild_t *cc, QE *qe) {
    kuvtest::engine_record("hlrlookup_reply", cc, qe, 0, nullptr, false);
}
