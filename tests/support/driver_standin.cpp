// Stand-ins of the driver set-up functions; the real drivers replace them one by one.
#include "support/driver_standin.h"

#include "smsc/ucp.h"

namespace kuvtest {

std::function<void(const char *function, connector_t *connector)> driver_setup_hook;

std::vector<DriverSetup> &driver_setups() {
    static std::vector<DriverSetup> calls;
    return calls;
}

}  // namespace kuvtest

namespace {

void setup(const char *function, connector_t *connector) {
    kuvtest::driver_setups().push_back(
        {function, connector && connector->name ? connector->name : ""});
    if (kuvtest::driver_setup_hook) kuvtest::driver_setup_hook(function, connector);
}

}  // namespace

extern "C" {
void yoq_func_setup(connector_t *c) {
    setup("yoq_func_setup", c);
}
void http_func_setup(connector_t *c) {
    setup("http_func_setup", c);
}
void smtp_func_setup(connector_t *c) {
    setup("smtp_func_setup", c);
}
void gsm_func_setup(connector_t *c) {
    setup("gsm_func_setup", c);
}
void dll_func_setup(connector_t *c) {
    setup("dll_func_setup", c);
}

}
