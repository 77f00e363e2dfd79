// The web and mail connectors and the QRP server for programs that do not have them: a server
// of one connection ends at once, a session loop idles until its instance must end. A test may
// count the calls to see which one the engine chose.
#include "support/webmail_standin.h"

#include <atomic>
#include <map>
#include <mutex>
#include <string>

#include "connectors/connector.h"
#include "foundation/util.h"
#include "services/qrp.h"
#include "webmail/webmail.h"

namespace {

std::mutex calls_mutex;
std::map<std::string, int> calls;

int called(const char *name) {
    std::lock_guard<std::mutex> lk(calls_mutex);
    calls[name]++;
    return -1;
}

// An outgoing loop without its protocol: nothing to send, so it waits for the end.
int idle_loop(const char *name, connectorthread_t *ct) {
    called(name);
    for (;;) {
        ct_update(ct);
        if (ct_early_exit(ct, 1)) return 0;
        xpause(100);
    }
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

extern "C" {

int http_serve(connectorthread_t *ct) {
    return idle_loop("http_serve", ct);
}
int smtp_serve(connectorthread_t *ct) {
    return idle_loop("smtp_serve", ct);
}
int gsm_serve(connectorthread_t *ct) {
    return idle_loop("gsm_serve", ct);
}
int yoq_serve(connectorthread_t *ct) {
    return idle_loop("yoq_serve", ct);
}
int mms_serve(connectorthread_t *ct) {
    return idle_loop("mms_serve", ct);
}
int dll_serve(connectorthread_t *ct) {
    return idle_loop("dll_serve", ct);
}
int http_server(connectorthread_t *) {
    return called("http_server");
}
int smtp_server(connectorthread_t *) {
    return called("smtp_server");
}

}  // extern "C"
