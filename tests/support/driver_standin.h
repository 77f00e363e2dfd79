// Stand-ins of the protocol drivers' set-up functions until the drivers exist: each set-up
// the connector configuration calls is recorded with the connector's name and handed to the
// hook, through which a test-owned driver fills the connector's function slots.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "connectors/connector.h"

namespace kuvtest {

struct DriverSetup {
    std::string function;   // "smpp_func_setup" ...
    std::string connector;  // the connector's name
};

// Every set-up call since the last clear, in order.
std::vector<DriverSetup> &driver_setups();
// Called by every set-up stand-in after recording; empty by default.
extern std::function<void(const char *function, connector_t *connector)> driver_setup_hook;

}  // namespace kuvtest
