/* What a message taken in on an incoming session needs of the session's account, read once
 * under the session's user lock and the account's lock when the message's entry is made, and
 * used by the later steps of the same intake on the same thread instead of a lock pair each. */
#ifndef KUV_CONNECTORS_CONNECTOR_ACCOUNT_H
#define KUV_CONNECTORS_CONNECTOR_ACCOUNT_H

#include <string>

#include "connectors/connector-types.h"

struct cc_account_view_t {
    bool has_au; /* an account was logged in on the session */
    /* Empty where the account has none. */
    std::string route, routelist, routesat, throttle_name;
    int min_vp, max_vp;
    bool has_force_source; /* FORCE_SOURCEADDR_IN set (force_source, possibly empty) */
    std::string force_source;
    bool checks_sources; /* a list of valid sources to check the source against */
};

/* Notes the account's values for the entry qe just made on cc; the caller holds cc->userlock. */
void cc_account_view_take_locked(connectorchild_t *cc, const QE *qe);
/* The values this thread noted for qe on cc, or NULL: the entry is another, the intake has
 * ended, or the session's user has changed since. The caller then reads the account under
 * its locks. */
const cc_account_view_t *cc_account_view_for(const connectorchild_t *cc, const QE *qe);
/* Ends this thread's intake of its entry: its values are not used again. */
void cc_account_view_drop(void);

#endif
