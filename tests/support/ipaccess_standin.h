// IP_DENY and IP_ALLOW of the engine's tests: exact numeric addresses ("127.0.0.1", "::1").
#pragma once

#include <string>
#include <vector>

namespace kuvtest {

// Replaces both lists; empty lists (the start) refuse nobody.
void ipaccess_set(const std::vector<std::string> &deny, const std::vector<std::string> &allow);
// PERMIT_LOCALHOST: 127.0.0.1 and ::1 pass every ACCESS list.
void ipaccess_set_permit_localhost(bool on);

}  // namespace kuvtest
