// Steering of the plugin calls that the connector engine makes: a test sets a hook for the
// length of its run and clears it after; unset, the daemon's own function answers.
#pragma once

#include <atomic>
#include <functional>

#include "connectors/connector.h"
#include "services/plugin.h"

namespace kuvtest {

// Answers plugin_call for every plugin; while set, every plugin has every function.
extern std::function<int(pluginrequest_t *request, pluginresponse_t **response)> plugin_hook;

}  // namespace kuvtest
