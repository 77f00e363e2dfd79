// Neutral stand-ins for the engine's session-user calls (attach, detach and name the account
// of an instance, set its session state) as the engine's object module does them. Delete this
// file once src/connectors/connector.cpp provides them.
#include "connectors/connector.h"
#include "foundation/lock.h"
#include "foundation/memory.h"
#include "services/access.h"

extern "C" {

void connector_set_au(connectorchild_t *cc, accessuser_t *au) {
    if (!cc) return;
    char *user = nullptr;
    if (au) {
        mutex_guard_t g(au->lock);
        user = au->user ? xstrdup(au->user) : nullptr;
    }
    mutex_guard_t g(cc->userlock);
    cc->au = au;
    zot_free(cc->username);
    cc->username = user;
}

void connector_logout(connectorchild_t *cc) {
    if (!cc) return;
    mutex_guard_t g(cc->userlock);
    accessuser_t *au = cc->au;
    cc->au = nullptr;
    if (au) accessuser_release(cc, au);
    zot_free(cc->username);
    cc->username = nullptr;
}

void connector_set_username(connectorchild_t *cc, const char *name) {
    if (!cc) return;
    mutex_guard_t g(cc->userlock);
    zot_free(cc->username);
    cc->username = name ? xstrdup(name) : nullptr;
}

void cc_setstate(connectorchild_t *cc, thread_state_t state) {
    if (!cc) return;
    mutex_guard_t g(cc->threadlock);
    cc->threadstate = state;
}

}  // extern "C"
