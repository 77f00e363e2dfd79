// Named HTTP services of the unit tests: a test registers a service by name and URL, and
// service_perform then sends real requests to it with libcurl.
#pragma once

#include <string>

typedef struct service_t service_t;

namespace kuvtest {

// Registers (or replaces) a service; the pointer stays valid until service_clear().
service_t *service_add(const std::string &name, const std::string &url);
void service_clear();
// Total time-out of one call in milliseconds (10000 unless a test shortens it; 0 restores).
void service_set_timeout_ms(long ms);

}  // namespace kuvtest
