// Steering of the services that the connector engine calls (credit, charging): a
// test sets a hook for the length of its run and clears it after; unset, the daemon's own
// function answers.
#pragma once

#include <atomic>
#include <functional>

#include "connectors/connector.h"

namespace kuvtest {

// Messages charged with access_charge.
extern std::atomic<int> charges;
// Answers access_checkcredit_for_pdus while set (non-zero refuses); unset, credit never runs out.
extern std::function<int(connectorchild_t *cc, int npdus)> credit_hook;

}  // namespace kuvtest
