// Counters of the web, mail and QRP serve calls the engine makes (the programs link with
// --wrap for each, tests/CMakeLists.txt): each call is counted by name, then made for real.
#include "support/webmail_standin.h"

#include <map>
#include <mutex>
#include <string>

#include "connectors/connector-types.h"

namespace {

std::mutex calls_mutex;
std::map<std::string, int> calls;

void called(const char *name) {
    std::lock_guard<std::mutex> lk(calls_mutex);
    calls[name]++;
}

}  // namespace

namespace kuvtest {

int webmail_calls(const char *name) {
    std::lock_guard<std::mutex> lk(calls_mutex);
    auto it = calls.find(name);
    return it == calls.end() ? 0 : it->second;
}

void webmail_note(const char *name) {
    called(name);
}

void webmail_reset() {
    std::lock_guard<std::mutex> lk(calls_mutex);
    calls.clear();
}

}  // namespace kuvtest

#define KUVTEST_SERVE(name)                    \
    int __real_##name(connectorthread_t *ct);  \
    int __wrap_##name(connectorthread_t *ct);  \
    int __wrap_##name(connectorthread_t *ct) { \
        called(#name);                         \
        return __real_##name(ct);              \
    }

extern "C" {
KUVTEST_SERVE(http_serve)
KUVTEST_SERVE(gsm_serve)
KUVTEST_SERVE(yoq_serve)
KUVTEST_SERVE(http_server)
KUVTEST_SERVE(qrp_server)
}
