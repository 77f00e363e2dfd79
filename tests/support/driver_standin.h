// The protocol drivers' set-up as the configuration tests see it: each set-up the connector
// configuration calls is recorded with the connector's name and handed to the hook, through
// which a test-owned driver fills the connector's function slots (without a hook, the real
// set-up runs).
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "connectors/connector-types.h"

namespace kuvtest {

struct DriverSetup {
    std::string function;   // "smpp_func_setup" ...
    std::string connector;  // the connector's name
};

// Every set-up call since the last clear, in order.
std::vector<DriverSetup> &driver_setups();
// Called after recording in place of the real set-up; empty by default.
extern std::function<void(const char *function, connector_t *connector)> driver_setup_hook;

}  // namespace kuvtest
