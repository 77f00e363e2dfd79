// The routing decision: which connector a received entry goes to, consulted in a fixed
// order of sources (report routes for reports; else throttle route, plugins, the message's
// ROUTE, the user's route, the connector's ROUTE and the routing files), then the target's
// redirect and the loop guard. Route targets are resolved by connector name here; groups,
// the session proxy and the concatenated-message memory are not consulted in this form.
#include <string.h>

#include <string>

#include "connectors/connector-complete.h"
#include "connectors/connector-intake.h"
#include "connectors/connector-refresh.h"
#include "connectors/connector-route.h"
#include "connectors/connector.h"
#include "connectors/connector-account.h"
#include "connectors/connectorgroup.h"
#include "connectors/orphan.h"
#include "connectors/proxy.h"
#include "connectors/connectorqueue.h"
#include "connectors/qeutil.h"
#include "foundation/log.h"
#include "foundation/memory.h"
#include "foundation/string.h"
#include "messages/dlr-log.h"
#include "messages/keyword.h"
#include "messages/queue.h"
#include "services/access.h"
#include "services/plugin.h"
#include "services/routelist.h"

namespace {

}  // namespace

extern "C" {

// Leaves the four strings null after freeing them, so a second call, or a read of the connector
// before new settings arrive, finds no stale pointer. A null connector is ignored.
void connector_clear_routing(connector_t *connector) {
    if (!connector) return;
    zot_free(connector->routedlr);
    zot_free(connector->redirect);
    zot_free(connector->copy_to);
    zot_free(connector->parsemessage);
    connector->routedlr = connector->redirect = connector->copy_to = connector->parsemessage =
        nullptr;
    connector_autowap_free(connector);
}

/* ---- plugins ---- */

namespace {

// Set while a route worker routes an entry that another session received.
thread_local bool routing_for_another = false;

// The routes of the account logged in on the session, noted on the entry. Every session of
// the account takes the account's lock for every message: the values are copied out under it
// (short, they stay on the stack) and the entry's options, which allocate, are set after it.
void stamp_user_route(connectorchild_t *cc, QE *qe) {
    if (!cc) return;
    std::string route, routelist, routesat;
    // With a view of the account for this entry the values come from the view and neither lock is
    // taken. A view without an account ends the step with the entry's options untouched.
    if (const cc_account_view_t *v = cc_account_view_for(cc, qe)) {
        // Read when the entry was made, in this intake.
        if (!v->has_au) return;
        route = v->route;
        routelist = v->routelist;
        routesat = v->routesat;
    } else {
        // The session's userlock is taken first and the account's lock inside it: the outer one
        // keeps cc->au in place while its lock is reached. Keep this order wherever both are held.
        mutex_guard_t g(cc->userlock);
        if (!cc->au) return;
        mutex_guard_t ga(cc->au->lock);
        if (nonempty(cc->au->route)) route = cc->au->route;
        if (nonempty(cc->au->routelistname)) routelist = cc->au->routelistname;
        if (nonempty(cc->au->routesat)) routesat = cc->au->routesat;
    }
    // An empty value is not written, so an option the entry already carries under that key stays
    // as it was and can still decide the route in connector_xroute2.
    if (!route.empty()) qe_option_replace(qe, QRP_KEY_AUROUTE, route.c_str());
    if (!routelist.empty()) qe_option_replace(qe, QRP_KEY_AUROUTELIST, routelist.c_str());
    if (!routesat.empty()) qe_option_replace(qe, QRP_KEY_ROUTESAT, routesat.c_str());
}

}  // namespace

// Prepares one run through a chain of plugins. The request is allocated here, while cc, and the qe
// or dlrinfo the callers add, are borrowed. ret starts at 0, which connector_plugincall needs in
// order to call anything. Pair with pluginarg_destroy.
void pluginarg_init(pluginarg_t *arg, int function, connectorchild_t *cc) {
    memset(arg, 0, sizeof *arg);
    arg->request = static_cast<pluginrequest_t *>(zot_calloc(1, sizeof(pluginrequest_t)));
    arg->request->function = function;
    arg->request->cc = cc;
}

// Frees what the run itself gathered: the carried route and route_data, the request and its text
// buffer. The response behind responsep is not freed, since it goes to the caller, and neither are
// the borrowed cc, qe and dlrinfo.
void pluginarg_destroy(pluginarg_t *arg) {
    zot_free(arg->route);
    zot_free(arg->route_data);
    arg->route = nullptr;
    arg->route_data = nullptr;
    if (arg->request) vbuf_destroy(arg->request->vbuf);
    zot_free(arg->request);
    arg->request = nullptr;
}

// Runs one plugin and folds its answer into arg for the next one. A nonzero ret from an earlier
// plugin makes this return at once, which is why the callers' loops go through the whole list
// without a break.
void connector_plugincall(pluginusage_t *plugin, pluginarg_t *arg) {
    if (!plugin || !arg || arg->ret != 0) return;
    // Tested before the previous response is freed, so a plugin that does not offer this function
    // leaves the answer of the one before it in place.
    if (!pluginconfig_have(plugin->config, arg->request->function)) return;
    // Holds the previous response's route across the call, because that response is freed before
    // the plugin runs. If the first plugin answers route "a" and the second answers with a
    // response but no route, the second response leaves here with "a".
    char *carried = nullptr;
    if (arg->responsep && *arg->responsep) {
        if (nonempty((*arg->responsep)->route)) carried = xstrdup((*arg->responsep)->route);
        pluginresponse_free(*arg->responsep);
        *arg->responsep = nullptr;
    }
    // The plugin works on a duplicate, so its own argument and the route and route_data gathered
    // so far are set there and arg->request stays unchanged for the next plugin.
    pluginrequest_t *req = pluginrequest_dup(arg->request);
    if (nonempty(plugin->arg)) req->ccarg = xstrdup(plugin->arg);
    if (arg->route) req->route = xstrdup(arg->route);
    if (arg->route_data) {
        req->route_data = xstrdup(arg->route_data);
        xlog(XLOG_DEBUG2, "%s: %s send previously set route_data `%s'\n", __func__,
             ccname(arg->request->cc), arg->route_data);
    }
    pluginresponse_t *resp = nullptr;
    // A hook may hold the instance past a refresh's pause: a refresh that goes ahead without
    // it comes after what it read before, and it goes on only once the refresh has ended.
    connector_refresh_publish();
    arg->ret = plugin_call(plugin->config, req, arg->responsep ? &resp : nullptr);
    connector_refresh_rejoin();
    if (arg->responsep && resp) {
        // The response takes over the carried string, and clearing the pointer keeps the zot_free
        // further down from freeing it a second time. The old route is freed first because it may
        // be an allocated empty string.
        if (!nonempty(resp->route) && carried) {
            zot_free(resp->route);
            resp->route = carried;
            carried = nullptr;
        }
        // A copy is kept in arg as well as in the response: the next plugin is shown this route in
        // its request, and the response may be freed by then.
        if (nonempty(resp->route)) {
            zot_free(arg->route);
            arg->route = xstrdup(resp->route);
        }
        if (nonempty(resp->route_data)) {
            zot_free(arg->route_data);
            arg->route_data = xstrdup(resp->route_data);
            xlog(XLOG_DEBUG2, "%s: %s save route_data `%s'\n", __func__, ccname(arg->request->cc),
                 arg->route_data);
        }
        *arg->responsep = resp;
    } else if (resp) {
        pluginresponse_free(resp);
    }
    zot_free(carried);
    // Logged where a response was asked for, so a nonzero result in connector_plugin_result or
    // connector_plugin_dlr, which set no responsep, stops the chain without an event.
    if (arg->responsep && arg->request->cc && arg->ret != 0)
        connector_log_qe(arg->request->cc, CONNECTOR_EVENT_RECEIVE, arg->request->qe,
                         logdata_create1(0, arg->ret));
}

// Calls the connector's plugins in list order until one returns nonzero, and returns that value or
// 0. The caller owns the response and frees it. With no connector or no plugins *responsep is not
// written, so set it to null before the call.
int connector_plugin(connectorchild_t *cc, int function, QE *qe, pluginresponse_t **responsep) {
    connector_t *c = cc ? cc->connector : nullptr;
    if (!c || pbuf_size(c->plugins) == 0) return 0;
    pluginarg_t arg;
    pluginarg_init(&arg, function, cc);
    arg.request->qe = qe;
    pluginresponse_t *last = nullptr;
    arg.responsep = &last;
    for (int i = 0; i < pbuf_size(c->plugins); i++)
        connector_plugincall(static_cast<pluginusage_t *>(pbuf_getat(c->plugins, i)), &arg);
    int ret = arg.ret;
    if (responsep)
        *responsep = last;
    else
        pluginresponse_free(last);
    pluginarg_destroy(&arg);
    return ret;
}

// The same contract as connector_plugin for one given plugin, without looking at the connector's
// own list. A null plugin gives 0 and leaves *responsep unwritten.
int connector_call_single_plugin(connectorchild_t *cc, pluginusage_t *plugin, int function, QE *qe,
                                 pluginresponse_t **responsep) {
    if (!plugin) return 0;
    pluginarg_t arg;
    pluginarg_init(&arg, function, cc);
    arg.request->qe = qe;
    pluginresponse_t *last = nullptr;
    arg.responsep = &last;
    connector_plugincall(plugin, &arg);
    int ret = arg.ret;
    if (responsep)
        *responsep = last;
    else
        pluginresponse_free(last);
    pluginarg_destroy(&arg);
    return ret;
}

// Tells the plugins about an outcome: status travels in the request's result and text in a buffer
// that pluginarg_destroy frees. No response is collected, so no route passes from one plugin to
// the next, yet a nonzero return still keeps the later ones from being called.
void connector_plugin_result(connectorchild_t *cc, int function, QE *qe, int status,
                             const char *text) {
    connector_t *c = cc ? cc->connector : nullptr;
    if (!c || pbuf_size(c->plugins) == 0) return;
    xlog(XLOG_DEBUG, "%s: %s enter function %d qe %s status %d\n", __func__, ccname(cc), function,
         qe ? qe_id_s(qe) : "", status);
    pluginarg_t arg;
    pluginarg_init(&arg, function, cc);
    arg.request->qe = qe;
    arg.request->result = status;
    if (text) arg.request->vbuf = vbuf_createbuf(text);
    for (int i = 0; i < pbuf_size(c->plugins); i++)
        connector_plugincall(static_cast<pluginusage_t *>(pbuf_getat(c->plugins, i)), &arg);
    pluginarg_destroy(&arg);
}

void connector_plugin_dlr(connectorchild_t *cc, int function, dlrinfo_t *dlrinfo) {
    connector_t *c = cc ? cc->connector : nullptr;
    if (!c || pbuf_size(c->plugins) == 0) return;
    pluginarg_t arg;
    pluginarg_init(&arg, function, cc);
    arg.request->dlrinfo = dlrinfo;
    for (int i = 0; i < pbuf_size(c->plugins); i++)
        connector_plugincall(static_cast<pluginusage_t *>(pbuf_getat(c->plugins, i)), &arg);
    pluginarg_destroy(&arg);
}

// Returns a route the caller must free, or null. A route is given when the plugins returned 0, an
// error code when they returned nonzero, so the two never come together. Nonzero with an error
// code of 0 yields neither, and connector_xroute2 then goes on to its next source.
char *connector_plugin_route(connectorchild_t *cc, QE *qe, int *errorcode) {
    if (errorcode) *errorcode = 0;
    pluginresponse_t *resp = nullptr;
    int ret = connector_plugin(cc, 5, qe, &resp);
    if (!resp) return nullptr;
    xlog(XLOG_DEBUG2, "%s: %s return %d, outconnector `%s'\n", __func__, ccname(cc), ret,
         nn(resp->route));
    char *route = nullptr;
    if (ret != 0 && resp->errorcode != 0 && errorcode) *errorcode = resp->errorcode;
    if (ret == 0 && nonempty(resp->route)) route = xstrdup(resp->route);
    pluginresponse_free(resp);
    return route;
}

// The response's error code replaces the return value when both are nonzero: return 1 with code 42
// gives 42, return 1 without a code gives 1, and return 0 gives 0 whatever the code is.
int connector_plugin_before_send(connectorchild_t *cc, QE *qe, vbuf_t *errormessage) {
    pluginresponse_t *resp = nullptr;
    int ret = connector_plugin(cc, 2, qe, &resp);
    xlog(XLOG_DEBUG2, "%s: %s return %d, response at %p, error code %d\n", __func__, ccname(cc),
         ret, (void *)resp, resp ? resp->errorcode : 0);
    // Initialised even when there is no error, so the caller can read it after any outcome. Pass a
    // buffer that holds nothing yet, since its previous contents are not freed here.
    if (errormessage) vbuf_init(errormessage);
    if (ret != 0 && resp && resp->errorcode != 0) {
        if (errormessage && resp->errormessage) vbuf_append(errormessage, resp->errormessage);
        ret = resp->errorcode;
    }
    pluginresponse_free(resp);
    return ret;
}

/* ---- the decision ---- */

connector_t *connector_follow_redirect(connectorchild_t *cc, connector_t *target, QE *qe) {
    // Follows a single hop: the redirect of the connector found here is not looked at, so two
    // connectors redirecting to each other cannot spin. The named redirect goes first, then the
    // redirect routelist, and when neither yields a connector the target itself stands. An error
    // from the routelist is dropped.
    if (!target) return nullptr;
    if (nonempty(target->redirect)) {
        connector_t *r = connector_getbyname(target->redirect);
        if (r) {
            xlog(XLOG_DEBUG, "%s: %s redirected qe `%s' from %s to %s\n", __func__, ccname(cc),
                 qe_id_s(qe), nn(target->name), nn(r->name));
            return r;
        }
    }
    if (target->redirect_routelist) {
        int err = 0;
        connector_t *r = routelist_route(cc, target->redirect_routelist, qe, &err);
        if (r) return r;
    }
    return target;
}

// The first source that has a value decides, even when its name resolves to nothing: the result is
// then null and later sources are not tried. flag lets the connector's own ROUTE take part. The
// target is returned before its redirect is followed, and err, when given, starts at 0.
connector_t *connector_xroute2(connectorchild_t *cc, QE *qe, int flag, int *err) {
    if (err) *err = 0;
    if (!qe) return nullptr;
    connector_t *c = cc ? cc->connector : nullptr;
    // An entry without the option counts as type 1, an ordinary message. Reports, type 5, end
    // inside this block, so plugins, user routes and routing files are not consulted for them.
    if (qe_option_getint(qe, QRP_KEY_MSGTYPE, 1) == 5) {
        connector_engine_settings_t s;
        connector_engine_settings_get(&s);
        const char *name = nullptr, *why = nullptr;
        // The order matters: a ROUTE on the report itself beats the connector's ROUTEDLR, which
        // beats the global one, and the report's own ROUTEDLR comes last.
        if (nonempty(qe_option_get(qe, QRP_KEY_ROUTE))) {
            name = qe_option_get(qe, QRP_KEY_ROUTE);
            why = "ROUTE on dlr";
        } else if (c && nonempty(c->routedlr)) {
            name = c->routedlr;
            why = "ROUTEDLR on connector";
        } else if (nonempty(s.routedlr)) {
            name = s.routedlr;
            why = "global ROUTEDLR";
        } else if (nonempty(qe_option_get(qe, QRP_KEY_ROUTEDLR))) {
            name = qe_option_get(qe, QRP_KEY_ROUTEDLR);
            why = "ROUTEDLR on dlr";
        }
        // name may point into the settings held in s, so it is copied before they are released.
        // Both ways out of this block must release s.
        std::string keep = nn(name);
        if (!name) {
            DLOG(XLOG_DEBUG, "%s: %s unroutable dlr\n", __func__, ccname(cc));
            connector_engine_settings_release(&s);
            return nullptr;
        }
        DLOG(XLOG_DEBUG, "%s: %s dlr routed to %s, %s\n", __func__, ccname(cc), keep.c_str(), why);
        connector_engine_settings_release(&s);
        return connector_get_routing_target(cc, qe, keep.c_str(), err);
    }
    routelist_t *global_routelist = connector_engine_routelist();

    // Tested before the account is stamped and the plugins are called, so an entry with a
    // throttling route passes through neither.
    const char *tr = qe_option_get(qe, QRP_KEY_THROTTLING_ROUTE);
    if (nonempty(tr)) {
        std::string name = tr;
        connector_t *t = connector_get_routing_target(cc, qe, name.c_str(), err);
        xlog(XLOG_DEBUG2, "%s: %s routed by throttling, out=%s\n", __func__, ccname(cc),
             cname_or(t, "'not found'"));
        return t;
    }
    // A route worker's own session is not the sender's: the sender's account was noted on the
    // entry before it was queued for the workers.
    if (!routing_for_another) stamp_user_route(cc, qe);
    int perr = 0;
    char *proute = connector_plugin_route(cc, qe, &perr);
    // A rejection ends the routing with a null target and the code in err. Callers have to look at
    // err, since a null target alone also means that no route was found.
    if (perr != 0) {
        xlog(XLOG_WARNING, "%s: %s plugin rejected the message with error code %d\n", __func__,
             ccname(cc), perr);
        if (err) *err = perr;
        zot_free(proute);
        return nullptr;
    }
    if (proute) {
        connector_t *t = connector_get_routing_target(cc, qe, proute, err);
        if (t)
            xlog(XLOG_DEBUG2, "%s: %s plugin routed to %s\n", __func__, ccname(cc), proute);
        else
            xlog(XLOG_WARNING, "%s: %s plugin routed to %s, which doesn't exist\n", __func__,
                 ccname(cc), proute);
        zot_free(proute);
        return t;
    }
    const char *mr = qe_option_get(qe, QRP_KEY_ROUTE);
    if (nonempty(mr)) {
        std::string name = mr;
        connector_t *t = connector_get_routing_target(cc, qe, name.c_str(), err);
        if (xlog_wanted(XLOG_DEBUG2))
            xlog(XLOG_DEBUG2, "%s: %s route on message, out=%s\n", __func__, ccname(cc),
                 cname_or(t, "'not found'"));
        return t;
    }
    const char *ur = qe_option_get(qe, QRP_KEY_AUROUTE);
    if (nonempty(ur)) {
        std::string name = ur;
        connector_t *t = connector_get_routing_target(cc, qe, name.c_str(), err);
        if (xlog_wanted(XLOG_DEBUG2))
            xlog(XLOG_DEBUG2, "%s: %s route for user, out=%s\n", __func__, ccname(cc),
                 cname_or(t, "'not found'"));
        return t;
    }
    // The list is narrowed in steps: global, then the connector's, then the account's. With an
    // account list the connector's ROUTE is skipped too. Without one, and with flag set, a
    // connector ROUTE wins over the connector's routelist, which then serves connectors that have
    // no ROUTE or calls with flag 0.
    routelist_t *rl = global_routelist;
    if (c && c->routelist) {
        rl = c->routelist;
        if (xlog_wanted(XLOG_DEBUG2))
            xlog(XLOG_DEBUG2, "%s: %s using connector routelist\n", __func__, ccname(cc));
    }
    const char *url = qe_option_get(qe, QRP_KEY_AUROUTELIST);
    if (nonempty(url)) {
        // Only this file: it is read once after a refresh, by whichever session needs it first.
        rl = routelist_load(nullptr, url);
        routelist_loadit(rl);
    } else if (flag && c && nonempty(c->route)) {
        connector_t *t = connector_get_routing_target(cc, qe, c->route, err);
        if (xlog_wanted(XLOG_DEBUG2))
            xlog(XLOG_DEBUG2, "%s: %s route for connector, out=%s\n", __func__, ccname(cc),
                 cname_or(t, "'not found'"));
        return t;
    }
    return routelist_route(cc, rl, qe, err);
}

connector_t *connector_xroute(connectorchild_t *cc, QE *qe, int flag) {
    connector_t *t = connector_xroute2(cc, qe, flag, nullptr);
    // Dropped before the redirect is looked at, so the redirect of a removed connector is not
    // followed. The error code of connector_xroute2 is not passed on: a plugin's rejection looks
    // here like no route.
    if (t && (connector_getflags(t, CONNECTOR_FLAGS2) & CONNECTOR_FLAG2_REMOVED)) t = nullptr;
    return connector_follow_redirect(cc, t, qe);
}

// Routes an entry outside the session that received it. The account is looked up from the user
// name on the entry and lent to a temporary session, so that stamp_user_route finds its routes as
// it would on the sender's. Nothing is queued; the target is just returned.
connector_t *connector_route2(connector_t *connector, QE *qe, int flag) {
    if (!connector || !qe) return nullptr;
    // A holder of its own for this call: the shared placeholder lent an account would let
    // two concurrent reroutes see each other's user.
    connectorchild_t *holder = connectorchild_create(connector, -1);
    const char *user = qe_option_get(qe, QRP_KEY_USERNAME);
    accessuser_t *au = nonempty(user) ? accessuser_getau(holder, user) : nullptr;
    {
        // Set under userlock because stamp_user_route reads au under that lock.
        mutex_guard_t g(holder->userlock);
        holder->au = au;
    }
    connector_t *t = connector_xroute(holder, qe, flag);
    {
        mutex_guard_t g(holder->userlock);
        holder->au = nullptr;
    }
    // The order is fixed: au is detached from the holder first, then released through the holder,
    // and the holder is destroyed last because the release still needs it.
    if (au) accessuser_release(holder, au);
    connectorchild_destroy(holder);
    return t;
}

// The last step shared by the paths of connector_doroute2. The redirect is applied here, once, so
// callers pass the target as routed. A null target is handed on to connector_addqe_and_log as it
// is.
int connector_routeto(connectorchild_t *cc, QE *qe, int flags, connector_t *target, qeid_t *id) {
    if (!qe) return 0;
    target = connector_follow_redirect(cc, target, qe);
    return connector_addqe_and_log(cc, target, qe, flags, id);
}

// Takes the entry over: it ends up queued through connector_routeto, freed on a routing error or
// terminated by the loop guard, so the caller must not use it afterwards. Returns the plugin's or
// routing's error code, 20 for a loop, or the result of connector_routeto.
int connector_doroute2(connectorchild_t *cc, QE *qe, int flags, qeid_t *id) {
    if (!qe) return 0;
    int err = 0;
    connector_t *c = cc ? cc->connector : nullptr;
    // A session paired by the proxy sends its messages to its partner (a client's to the
    // partner chosen for it, an SMSC's back to the client's session), pinned to that instance.
    int instance = -1;
    connector_t *partner =
        cc && cc->proxyinfo ? proxy_nextroutingtarget(cc, qe, &instance, nullptr) : nullptr;
    if (partner) {
        // A report on a connector with its own ROUTEDLR leaves the pairing when that connector
        // exists. It is then neither pinned to the partner's instance nor marked as proxied, as
        // that instance number belongs to the partner.
        if (qe_option_getint(qe, QRP_KEY_MSGTYPE, 1) == 5 && c && c->routedlr) {
            connector_t *dlrtarget = connector_getbyname(c->routedlr);
            if (dlrtarget) partner = dlrtarget;
        } else {
            qe_option_replaceint(qe, QRP_KEY_INSTANCE, instance);
            qe->flags |= QE_FLAG_PROXIED;
        }
        // A paired session's entry returns here, before the concatenation memory, the routing
        // sources and the loop guard below.
        return connector_routeto(cc, qe, flags, partner, id);
    }
    // A later part of a concatenated message follows the connector its first part took.
    connector_t *target = qe_option_get(qe, QRP_KEY_THROTTLING_ROUTE) ? nullptr : cmr_route(cc, qe);
    // Reached for a first or single part, and for an entry with a throttling route, which skips
    // the memory so that connector_xroute2 can apply that route.
    if (!target) {
        target = connector_xroute2(cc, qe, 1, &err);
        if (err != 0) {
            qe_free(qe);
            return err;
        }
        // Given the target as routed, before its redirect, because connector_routeto applies the
        // redirect again for each part.
        cmr_add(qe, c, target);
    }
    // The guard applies to PROTOCOL_ROUTE connectors; on other protocols a message may be routed
    // to the connector it came from. Code 20 goes both into the termination and back to the
    // caller.
    if (target && target == c && c->protocol == PROTOCOL_ROUTE) {
        xlog(XLOG_ERROR,
             "%s: %s message `%s' routed back to the same connector and is therefore killed to "
             "avoid a loop\n",
             __func__, ccname(cc), qe_id_s(qe));
        connector_terminateqe(cc, qe, CONNECTOR_EVENT_REJECT, 0, QRP_STATUS_REJECTED, 20);
        return 20;
    }
    if (target && (connector_getflags(target, CONNECTOR_FLAGS2) & CONNECTOR_FLAG2_REMOVED))
        target = nullptr;
    return connector_routeto(cc, qe, flags, target, id);
}

int connector_doroute(connectorchild_t *cc, QE *qe, int flags, qeid_t *id) {
    connector_t *c = cc ? cc->connector : nullptr;
    // With an unrouted list the session leaves the decision to a route worker. The 0 returned then
    // means accepted for routing: id is not filled in, and a rejection found later does not reach
    // this caller.
    if (c && c->unrouted) {
        xlog(XLOG_DEBUG2, "%s: %s Queueing %s for routing\n", __func__, ccname(cc), qe_id_s(qe));
        // Must come before the insert: the worker runs on another session and cannot find the
        // sender's account, and once the entry is on the list a worker may take it at any moment.
        stamp_user_route(cc, qe);
        list_insertx(c->unrouted, qe);
        return 0;
    }
    return connector_doroute2(cc, qe, flags, id);
}

// Goes to connector_doroute2 directly, since connector_doroute would put the entry back on the
// unrouted list. The flag makes connector_xroute2 keep the account routes already stamped on the
// entry, and being per thread it does not affect sessions routing their own messages meanwhile. It
// must be cleared again before the thread routes anything else.
int connector_doroute_unrouted(connectorchild_t *cc, QE *qe, int flags) {
    routing_for_another = true;
    int rc = connector_doroute2(cc, qe, flags, nullptr);
    routing_for_another = false;
    return rc;
}

}  // extern "C"
