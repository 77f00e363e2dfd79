// The protocol drivers' set-up as the configuration tests see it (the programs link with
// --wrap for each set-up, tests/CMakeLists.txt): every call is recorded, then handed to the
// test's hook, or to the real set-up when no hook is set.
#include "support/driver_standin.h"
#include "webmail/webmail.h"

namespace kuvtest {

std::function<void(const char *function, connector_t *connector)> driver_setup_hook;

std::vector<DriverSetup> &driver_setups() {
    static std::vector<DriverSetup> calls;
    return calls;
}

}  // namespace kuvtest

namespace {

bool setup(const char *function, connector_t *connector) {
    kuvtest::driver_setups().push_back(
        {function, connector && connector->name ? connector->name : ""});
    if (!kuvtest::driver_setup_hook) return false;
    kuvtest::driver_setup_hook(function, connector);
    return true;
}

}  // namespace

#define KUVTEST_SETUP(name)                     \
    void __real_##name(connector_t *c);         \
    void __wrap_##name(connector_t *c);         \
    void __wrap_##name(connector_t *c) {        \
        if (!setup(#name, c)) __real_##name(c); \
    }

extern "C" {
KUVTEST_SETUP(yoq_func_setup)
KUVTEST_SETUP(http_func_setup)
KUVTEST_SETUP(gsm_func_setup)
}
