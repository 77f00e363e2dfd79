// Named HTTP services for the unit tests: registered by name and address on the daemon's own
// registry, the way a SERVICE section registers them.
#pragma once

#include <string>

#include "services/service.h"

namespace kuvtest {

// Registers (or gives a new address to) a service; an empty address leaves it without an
// endpoint. The pointer stays valid until service_clear().
inline service_t *service_add(const std::string &name, const std::string &address) {
    services_init();
    return services_register(name.c_str(), address.c_str(), 1);
}

inline void service_clear() {
    services_cleanup();
}

}  // namespace kuvtest
