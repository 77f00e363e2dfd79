// Steering of the services that the connector engine calls (plugins, credit, charging): a
// test sets a hook for the length of its run and clears it after; unset, the daemon's own
// function answers.
#pragma once

#include <atomic>
#include <functional>

#include "connectors/connector.h"
#include "services/plugin.h"

namespace kuvtest {

// Answers plugin_call for every plugin; while set, every plugin has every function.
extern std::function<int(pluginrequest_t *request, pluginresponse_t **response)> plugin_hook;
// Messages charged with access_charge.
extern std::atomic<int> charges;
// Answers access_checkcredit_for_pdus while set (non-zero refuses); unset, credit never runs out.
extern std::function<int(connectorchild_t *cc, int npdus)> credit_hook;

}  // namespace kuvtest
