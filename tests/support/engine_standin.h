// Control over the stand-in connector engine of the unit tests: messages that lower layers
// hand to the engine (received, routed, queued, completed) go to the sink when one is set,
// which then owns them; without a sink the stand-in frees them.
#pragma once

#include <functional>

#include "connectors/connector.h"

namespace kuvtest {

extern std::function<void(const char *call, QE *qe)> engine_sink;

}  // namespace kuvtest
