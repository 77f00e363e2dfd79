// The driver-library connector: the shared library list that driver and plugin libraries
// are opened through, the connector's set-up and the instance loop that sends each entry
// through a dialog with the driver (dll-dialog.cpp) and renews the driver's state now and then.
#include <dlfcn.h>

#include <mutex>
#include <string>
#include <vector>

#include "connectors/connector-build.h"
#include "connectors/connector-complete.h"
#include "connectors/connector-convert.h"
#include "connectors/connector-log.h"
#include "connectors/connector-logline.h"
#include "connectors/connector-pacing.h"
#include "connectors/connector-parse.h"
#include "connectors/connector-send.h"
#include "connectors/connector-session.h"
#include "connectors/connector-threads.h"
#include "connectors/connector-window.h"
#include "connectors/connector.h"
#include "connectors/connectorqueue.h"
#include "foundation/log.h"
#include "foundation/memory.h"
#include "foundation/string.h"
#include "foundation/util.h"
#include "messages/keyword.h"
#include "messages/queue.h"
#include "smsc/ucp.h"
#include "webmail/dll.h"
#include "webmail/webmail.h"

namespace {

// One record per open library, counted by use, so that a library shared by connectors and
// plugins stays loaded while any of them holds it. Opening and closing happen while
// connectors and plugins are built or freed, normally one thread at a time; the lock keeps
// concurrent users of the list safe all the same.
std::mutex used_dlls_lock;
std::vector<dll_usage_t> *used_dlls = nullptr;

}  // namespace

extern "C" {

/* Shared libraries ------------------------------------------------------------------------ */

void *dll_open2(const char *filename, int global) {
    if (!filename) return nullptr;
    void *handle = dlopen(filename, RTLD_NOW | (global ? RTLD_GLOBAL : RTLD_LOCAL));
    // On failure the loader's text stays for the caller, which logs it with its own name.
    if (!handle) return nullptr;
    std::lock_guard<std::mutex> g(used_dlls_lock);
    if (!used_dlls) used_dlls = new std::vector<dll_usage_t>();
    for (auto &u : *used_dlls) {
        if (u.handle != handle) continue;
        // dlopen counted the same library once more; the list keeps one count per use.
        dlclose(handle);
        u.count++;
        xlog(XLOG_DEBUG2,
             "%s: return existing dll usage for %s at %p with handle at %p, now with count %d\n",
             __func__, filename, static_cast<void *>(&u), handle, u.count);
        return handle;
    }
    used_dlls->push_back({1, handle});
    xlog(XLOG_DEBUG2, "%s: return new dll usage for %s at %p with handle at %p\n", __func__,
         filename, static_cast<void *>(&used_dlls->back()), handle);
    return handle;
}

void *dll_open(const char *filename) {
    return dll_open2(filename, 1);
}

int dll_retain(void *handle) {
    if (!handle) return 0;
    std::lock_guard<std::mutex> g(used_dlls_lock);
    if (!used_dlls) return 0;
    for (auto &u : *used_dlls)
        if (u.handle == handle) {
            u.count++;
            return 1;
        }
    return 0;
}

void dll_close(void *handle) {
    if (!handle) return;
    std::lock_guard<std::mutex> g(used_dlls_lock);
    if (!used_dlls) return;
    for (size_t i = 0; i < used_dlls->size(); i++) {
        dll_usage_t &u = (*used_dlls)[i];
        if (u.handle != handle) continue;
        if (--u.count == 0) {
            used_dlls->erase(used_dlls->begin() + long(i));
            dlclose(handle);
        }
        xlog(XLOG_DEBUG, "%s: %d entries remain after removing %p\n", __func__,
             int(used_dlls->size()), handle);
        break;
    }
    if (used_dlls->empty()) {
        delete used_dlls;
        used_dlls = nullptr;
    }
}

/* Set-up ---------------------------------------------------------------------------------- */

/* Without a RETRYSCHEME rule, a message whose request failed on the way (no reply, a dialog
 * failed without a code of its own, a server error) goes again; a refusal (a 4xx reply or
 * the driver's own error code) is final. */
void dll_update_retries(connectorchild_t *cc, int level, int command, int status) {
    if (!cc) return;
    CLOG(cc, XLOG_DEBUG, "%s: %s level %d command %d status %d\n", __func__, ccname(cc), level,
         command, status);
    cc->retryflags = 0;
    if (level == 0) {
        cc->retryflags = RETRYINFO_RETRY | RETRYINFO_FAILEDCONNECT;
        return;
    }
    if (status < 0 || status == 2 || (status >= 500 && status <= 599))
        cc->retryflags = RETRYINFO_RETRY;
}

void dll_func_setup(connector_t *connector) {
    if (!connector) return;
    connector->func_update_retries = dll_update_retries;
    connector->func_pollreceive = dll_poll;
    connector->func_logout = dll_logout;
    connector->func_trninfo_init = ucp_trninfo_init;
}

void dll_protodriver_init(dll_encoder_arg_t *arg) {
    if (!arg || !arg->ct) return;
    connectorchild_t *cc = arg->ct->cc;
    protodriver_t *d = cc->connector->protodriver;
    if (!d) return;
    if (d->init) reinterpret_cast<dll_instance_func_t>(d->init)(cc);
    dll_call_func(cc, DLL_FUNCNO_TRANSPORT_INIT, arg, 1);
}

void dll_protodriver_free(dll_encoder_arg_t *arg) {
    if (!arg || !arg->ct) return;
    connectorchild_t *cc = arg->ct->cc;
    protodriver_t *d = cc->connector->protodriver;
    if (!d) return;
    if (d->funcexists[DLL_FUNCNO_TRANSPORT_FREE]) {
        dll_call_func(cc, DLL_FUNCNO_TRANSPORT_FREE, arg, 1);
        cc->transportinfo = nullptr;
    }
    if (d->func_free) {
        reinterpret_cast<dll_instance_func_t>(d->func_free)(cc);
        cc->driverinfo = nullptr;
    }
}

int dll_renew_if_due(connectorthread_t *ct, dll_encoder_arg_t *arg, time_t *last_init) {
    if (!ct || !arg || !last_init) return 0;
    connectorchild_t *cc = ct->cc;
    time_t now = get_timing_secs(nullptr);
    if (now - *last_init <= 300 + cc->instance) return 0;
    CLOG(cc, XLOG_DEBUG, "%s: %s renewing the driver\n", __func__, ccname(cc));
    dll_logout(ct);
    dll_protodriver_free(arg);
    dll_protodriver_init(arg);
    *last_init = now;
    return 1;
}

/* Polls and logouts ----------------------------------------------------------------------- */

void dll_poll(connectorthread_t *ct, void *argp) {
    auto *arg = static_cast<dll_encoder_arg_t *>(argp);
    if (!ct || !arg) return;
    connectorchild_t *cc = ct->cc;
    arg->smscop = cc->connector->smscop;
    CLOG(cc, XLOG_DEBUG, "%s: %s polling\n", __func__, ccname(cc));
    int closeit = 0, error = 0;
    dll_dialog(ct, DLL_FUNCNO_ENCODE_POLL, arg, &closeit, &error);
    if (closeit) arg->forceclose = 1;
}

int dll_logout(connectorthread_t *ct) {
    if (!ct) return 0;
    connectorchild_t *cc = ct->cc;
    if (!webmail_connected(cc)) {
        // A session that never connected (or was dropped) is no longer bound either.
        if (cc_getstate(cc) == ZOTTHREADSTATE_BOUND) cc_setidle(cc);
        return 0;
    }
    CLOG(cc, XLOG_DEBUG, "%s: %s logging out\n", __func__, ccname(cc));
    dll_encoder_arg_t *arg = dll_encoder_arg_create(ct);
    int closeit = 0, error = 0;
    dll_dialog(ct, DLL_FUNCNO_ENCODE_LOGOUT, arg, &closeit, &error);
    dll_encoder_arg_free(arg);
    webmail_drop_connection(cc);
    cc_setidle(cc);
    ct->state = ZOTTHREADSTATE_IDLE;
    return 0;
}

/* The instance loop ------------------------------------------------------------------------ */

}  // extern "C"

namespace {

// The message dialog of one entry and its outcome.
void dll_send_entry(connectorthread_t *ct, dll_encoder_arg_t *arg, QE *qe, profiling_t *prof,
                    int *closeit) {
    connectorchild_t *cc = ct->cc;
    connector_t *c = cc->connector;
    protodriver_t *d = c->protodriver;
    arg->smscop = int(qe_option_getint(qe, QRP_KEY_SMSCOP, c->smscop));
    qe_option_replaceint(qe, QRP_KEY_PDUSEQMAX, 1);
    qe->npdusacked = 0;
    qe->npdusnaked = 0;
    arg->error = 0;
    int error = 0;
    int status = dll_dialog(ct, DLL_FUNCNO_ENCODE_MESSAGE, arg, closeit, &error);
    if (!arg->error) arg->error = error;
    CLOG(cc, XLOG_DEBUG, "%s: %s job done, status %d error %d\n", __func__, ccname(cc), status,
         arg->error);
    if (profiling_on()) {
        vbuf_t op;
        vbuf_init0(&op);
        vbuf_append(&op, "sending message ");
        vbuf_append(&op, qe_id_s(qe));
        vbuf_append(&op, " on ");
        vbuf_append(&op, ccname(cc));
        profiling_complete(prof, &op);
        vbuf_freeptr(&op);
    }
    if (status != 0) {
        // A failure without an error code of its own still fails: 0 would read as success.
        int code = arg->error ? arg->error : status;
        connector_after_send(ct, qe, 1, code, vbuf_nonempty_string(arg->errortext), 0);
        *closeit = 1;
    } else if (d->flags & PROTODRIVER_FLAG_SELFCOMPLETE) {
        ct_update(ct);
        qstats_inc(c->qstats, ct->now.monotonic.tv_sec);
        qstats_inc(cc->qstats, ct->now.monotonic.tv_sec);
    } else {
        connector_after_send(ct, qe, 1, 0, nullptr, CONNECTOR_EVENTFLAG_SUCCESS);
    }
}

// The driver table as it was when the instance set its driver up. A refresh empties the
// connector's table and reads it again; a connector the refresh removed keeps it empty, yet
// its instance still holds what its driver and transport made.
struct driver_snapshot_t {
    protodriver_t table;
    std::string library;  // the loaded object the driver's functions live in
};

std::string object_of(protodriver_func_t f) {
    Dl_info info;
    if (!f || !dladdr(reinterpret_cast<void *>(f), &info) || !info.dli_fname) return "";
    return info.dli_fname;
}

driver_snapshot_t snapshot_of(protodriver_t *d) {
    driver_snapshot_t s;
    s.table = *d;
    s.library = object_of(d->func_free ? d->func_free : d->transport_free);
    return s;
}

// Frees the instance's driver and transport data through the snapshot when the connector's
// table no longer has them, as long as the library they came from is still loaded.
void release_leftovers(connectorchild_t *cc, const driver_snapshot_t &s) {
    const protodriver_t &t = s.table;
    if (cc->transportinfo && t.transport_free) {
        if (reinterpret_cast<void *>(t.transport_free) ==
            reinterpret_cast<void *>(httptransport_free))
            httptransport_free(cc);
        else if (!s.library.empty() && object_of(t.transport_free) == s.library)
            reinterpret_cast<dll_instance_func_t>(t.transport_free)(cc);
    }
    if (cc->driverinfo && t.func_free && !s.library.empty() && object_of(t.func_free) == s.library)
        reinterpret_cast<dll_instance_func_t>(t.func_free)(cc);
    cc->transportinfo = nullptr;
    cc->driverinfo = nullptr;
}

}  // namespace

extern "C" {

int dll_serve(connectorthread_t *ct) {
    if (!ct) return 0;
    connectorchild_t *cc = ct->cc;
    connector_t *c = cc->connector;
    protodriver_t *d = c->protodriver;
    if (!d) return 0;
    dll_encoder_arg_t *arg = dll_encoder_arg_create(ct);
    ct->flags |= CT_FLAG_READER | CT_FLAG_WRITER;
    dll_protodriver_init(arg);
    driver_snapshot_t snapshot = snapshot_of(d);
    profiling_t prof;
    profiling_init(&prof);
    time_t last_init = get_timing_secs(nullptr);
    const bool pollable = c->pollreceive > 0 && d->funcexists[DLL_FUNCNO_ENCODE_POLL];
    for (;;) {
        const int step = ct_outgoing_step(ct);
        if (step < 0) break;
        if (step == 0) continue;
        if (connector_maxfailsleep(ct)) continue;
        // Without polls the instance sleeps until an entry comes; with them it looks again
        // within a tenth of a second, so a poll is never late by more than that.
        QE *qe = ct_getqeorwait(ct, pollable ? 0 : QE_MATCH_WAIT, nullptr);
        bool turn = qe != nullptr || check_pollreceive(ct, 1, arg);
        if (turn) {
            ct_update(ct);
            cc_register_instance(cc);
            profiling_start(&prof);
            if (qe && connector_plugin_before_send2(cc, qe) != 0) turn = false;
        }
        if (turn) {
            CLOG(cc, XLOG_DEBUG2,
                 "%s: %s checking if we should connect, qe is `%s' at %p, state is 0x%02x\n",
                 __func__, ccname(cc), qe ? qe_id_s(qe) : "", static_cast<void *>(qe),
                 cc_getstate(cc));
            throttle_control(c->throttle, THROTTLE_SEND, c->name);
            arg->message = nullptr;
            arg->qe = nullptr;
            arg->forceclose = 0;
            int closeit =
                (connector_getflags(c, CONNECTOR_FLAGS1) & CONNECTOR_FLAG_FORCECLOSE) != 0;
            message_t *message = nullptr;
            if (qe && !(d->flags & PROTODRIVER_FLAG_QEONLY)) {
                message = message_create();
                int status = 0;
                if (qe_unpack(ct, qe, message, &status) != 0) {
                    CLOG(cc, XLOG_WARNING, "%s: %s could not unpack message id=%s status=%d\n",
                         __func__, ccname(cc), qe_id_s(qe), status);
                    message_free(message);
                    connector_retry_or_terminate(cc, qe, 11, CONNECTOR_EVENT_SEND, 0,
                                                 status ? status : 2, nullptr);
                    qe = nullptr;
                    turn = false;
                }
            }
            if (turn) {
                arg->message = message;
                arg->qe = qe;
                int login_ok = 1;
                if (cc_getstate(cc) != ZOTTHREADSTATE_BOUND) {
                    if (d->funcexists[DLL_FUNCNO_ENCODE_LOGIN]) {
                        int lclose = 0, lerror = 0;
                        int st = dll_dialog(ct, DLL_FUNCNO_ENCODE_LOGIN, arg, &lclose, &lerror);
                        CLOG(cc, XLOG_DEBUG, "%s: %s login %s status %d\n", __func__, ccname(cc),
                             nn(c->authusername), st);
                        if (st != 0) {
                            login_ok = 0;
                            arg->message = nullptr;
                            arg->qe = nullptr;
                            message_free(message);
                            message = nullptr;
                            connector_connect_error(cc, qe, CONNECTOR_EVENT_LOGIN, 0,
                                                    lerror ? lerror : st);
                            qe = nullptr;
                            dll_logout(ct);
                        } else {
                            cc_setstate(cc, ZOTTHREADSTATE_BOUND);
                            ct->state = ZOTTHREADSTATE_BOUND;
                            connector_log(XLOG_INFO, CONNECTOR_EVENT_LOGIN, cc,
                                          logdata_create2(LOGDATA_FLAG_OK, 0, nn(c->authusername)));
                        }
                    } else {
                        cc_setstate(cc, ZOTTHREADSTATE_BOUND);
                        ct->state = ZOTTHREADSTATE_BOUND;
                    }
                }
                if (login_ok && qe) {
                    dll_send_entry(ct, arg, qe, &prof, &closeit);
                    if (c->msgdelay > 0) xpause(c->msgdelay * 100);
                }
                arg->message = nullptr;
                arg->qe = nullptr;
                message_free(message);
                vbuf_destroy(arg->errortext);
                arg->errortext = nullptr;
                if (login_ok) {
                    cc->lastop = get_timing_secs(nullptr);
                    if (closeit) dll_logout(ct);
                    if ((webmail_connected(cc) || !qe) && check_pollreceive(ct, 0, arg) &&
                        arg->forceclose)
                        dll_logout(ct);
                }
            }
        }
        if (dll_renew_if_due(ct, arg, &last_init)) snapshot = snapshot_of(d);
        if (!turn && pollable) xpause(100);
    }
    CLOG(cc, XLOG_DEBUG, "%s: %s exit, state=%d\n", __func__, ccname(cc), int(cc_getstate(cc)));
    cc_unregister_instance(cc);
    dll_logout(ct);
    dll_protodriver_free(arg);
    release_leftovers(cc, snapshot);
    dll_encoder_arg_free(arg);
    profiling_release(&prof);
    ucp_trninfo_free(cc);
    return 0;
}

}  // extern "C"
