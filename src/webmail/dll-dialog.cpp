// Dialogs with a driver library: the driver encodes a request, the transport carries it and
// brings the reply back for decoding, until the driver is done; what the driver found on the
// way (the SMSC id of the sent message, reports, received messages) goes to the engine.
#include <string.h>

#include <string>

#include "connectors/connector-build.h"
#include "connectors/connector-intake.h"
#include "connectors/connector-logline.h"
#include "connectors/connector-refresh.h"
#include "connectors/connector-send.h"
#include "connectors/connector-session.h"
#include "connectors/connector.h"
#include "foundation/log.h"
#include "foundation/memory.h"
#include "foundation/string.h"
#include "foundation/util.h"
#include "messages/dlr.h"
#include "messages/keyword.h"
#include "messages/queue.h"
#include "services/plugin.h"
#include "webmail/dll.h"

namespace {

// Tells the two kinds of driver apart: with perlinfo set, dll_call_func passes the encoder calls
// to dll_wuj_call instead of calling the library's own function pointers.
bool is_wuj(connector_t *c) {
    return c && c->perlinfo;
}

// Gives dlrinfo_free the void pointer signature a pbuf wants, so that freeing wuj_dlrs also
// releases reports nobody took out.
void dlrinfo_free_void(void *p) {
    dlrinfo_free(static_cast<dlrinfo_t *>(p));
}

// Only ever sets the bit. A flag already in the block survives a connector without the option,
// which is why dll_dialog assigns flags afresh before its first call here.
void set_ignore_flag(connectorchild_t *cc, dll_encoder_arg_t *arg) {
    if (connector_getflags(cc->connector, CONNECTOR_FLAGS3) &
        CONNECTOR_FLAG3_DLL_IGNORE_TRANSPORT_STATUS)
        arg->flags |= DLL_ARGFLAG_IGNORE_TRANSPORT_STATUS;
}

int nreports(const dll_encoder_arg_t *arg) {
    return pbuf_size(arg->dlrs) + pbuf_size(arg->wuj_dlrs);
}

}  // namespace

extern "C" {

/* Argument blocks ---------------------------------------------------------------------- */

dll_http_request_t *dll_http_request_create(void) {
    // The zeroed block already means protocol 0, the default; only the content type needs a value
    // of its own, because "none" is -1 and not 0.
    auto *r = static_cast<dll_http_request_t *>(zot_calloc(1, sizeof(dll_http_request_t)));
    r->contenttype = -1;
    vbuf_init0(&r->urldata);
    vbuf_init0(&r->headers);
    return r;
}

void dll_http_request_free(dll_http_request_t *req) {
    if (!req) return;
    vbuf_freeptr(&req->urldata);
    vbuf_freeptr(&req->headers);
    zot_free(req);
}

// One block serves many calls, so its lists are made once here. Whatever is still in dlrs,
// wuj_dlrs or messages is freed with its list, while qes has no free function because its entries
// belong to someone else.
dll_encoder_arg_t *dll_encoder_arg_create(connectorthread_t *ct) {
    auto *a = static_cast<dll_encoder_arg_t *>(zot_calloc(1, sizeof(dll_encoder_arg_t)));
    a->ct = ct;
    vbuf_init3(&a->vbuf, 1024, 1024);
    a->dlrs = pbuf_create(4, 4, message_free);
    a->wuj_dlrs = pbuf_create(4, 4, dlrinfo_free_void);
    a->messages = pbuf_create(4, 4, message_free);
    a->qes = pbuf_create(4, 4, nullptr);
    a->httpdata = dll_http_request_create();
    a->outbuf = vbuf_create(256, 256);
    return a;
}

// Clears only what belongs to a single request or reply. Flags, error, message, qe, credentials
// and the collected lists stay as they are, so a caller that needs them reset must do it itself,
// as dll_dialog does with flags and forceclose.
void dll_encoder_arg_init(dll_encoder_arg_t *arg) {
    if (!arg) return;
    vbuf_init(&arg->vbuf);
    vbuf_init(arg->outbuf);
    vbuf_init(arg->receipt);
    if (arg->httpdata) {
        vbuf_init(&arg->httpdata->urldata);
        vbuf_init(&arg->httpdata->headers);
        arg->httpdata->protocol = 0;
        arg->httpdata->contenttype = -1;
    }
}

// Frees what the block owns. The message, qe and ct pointers are borrowed and stay with the
// caller.
void dll_encoder_arg_free(dll_encoder_arg_t *arg) {
    if (!arg) return;
    vbuf_freeptr(&arg->vbuf);
    zot_free(arg->username);
    zot_free(arg->password);
    vbuf_destroy(arg->receipt);
    pbuf_free(arg->dlrs);
    pbuf_free(arg->wuj_dlrs);
    pbuf_free(arg->messages);
    pbuf_free(arg->qes);
    vbuf_destroy(arg->errortext);
    dll_http_request_free(arg->httpdata);
    vbuf_destroy(arg->outbuf);
    zot_free(arg);
}

/* Calling the driver ------------------------------------------------------------------- */

int dll_call_func(connectorchild_t *cc, int funcno, dll_encoder_arg_t *arg, int first) {
    // funcno indexes funcexists, so the range 1 to 39 has to be checked before the lookup. A
    // result of 0 therefore means either "done" or "no such function"; a caller that must know the
    // difference looks at funcexists first.
    if (!cc || !arg || funcno <= 0 || funcno >= 40) return 0;
    connector_t *c = cc->connector;
    protodriver_t *d = c->protodriver;
    if (!d || !d->funcexists[funcno]) return 0;
    arg->first = first;
    // These four run in this process even for a WUJ driver, since they are handled before the
    // is_wuj test. The older write and read calls come after it and go to the plugin process for
    // such a driver.
    switch (funcno) {
        case DLL_FUNCNO_TRANSPORT_FREE:
            if (d->transport_free) reinterpret_cast<dll_instance_func_t>(d->transport_free)(cc);
            return 0;
        case DLL_FUNCNO_TRANSPORT_INIT:
            if (d->transport_init) reinterpret_cast<dll_instance_func_t>(d->transport_init)(cc);
            return 0;
        case DLL_FUNCNO_TRANSPORT_WRITE2:
            return d->write2 ? reinterpret_cast<dll_encoder_t>(d->write2)(cc, arg) : 0;
        case DLL_FUNCNO_TRANSPORT_READ2:
            return d->read2 ? reinterpret_cast<dll_encoder_t>(d->read2)(cc, arg) : 0;
        default:
            break;
    }
    if (is_wuj(c)) return dll_wuj_call(cc, funcno, arg);
    protodriver_func_t f = nullptr;
    switch (funcno) {
        case DLL_FUNCNO_ENCODE_LOGIN:
            f = d->encodelogin;
            break;
        case DLL_FUNCNO_ENCODE_MESSAGE:
            f = d->encodemessage;
            break;
        case DLL_FUNCNO_ENCODE_POLL:
            f = d->encodepoll;
            break;
        case DLL_FUNCNO_ENCODE_LOGOUT:
            f = d->encodelogout;
            break;
        // The older status call takes the message and error as plain parameters and returns
        // nothing, so it cannot share the common encoder call at the end.
        case DLL_FUNCNO_SET_MESSAGE_STATUS:
            if (d->setmessagestatus)
                reinterpret_cast<dll_setmessagestatus_t>(d->setmessagestatus)(cc, arg->message,
                                                                              arg->error);
            return 0;
        case DLL_FUNCNO_SET_MESSAGE_STATUS2:
            f = d->setmessagestatus2;
            break;
        case DLL_FUNCNO_TRANSPORT_WRITE:
            return d->write ? reinterpret_cast<dll_write_t>(d->write)(cc, &arg->vbuf) : 0;
        case DLL_FUNCNO_TRANSPORT_READ:
            return d->read ? reinterpret_cast<dll_read_t>(d->read)(cc, &arg->vbuf, &arg->forceclose,
                                                                   &arg->error)
                           : 0;
        default:
            return 0;
    }
    return f ? reinterpret_cast<dll_encoder_t>(f)(cc, arg) : 0;
}

/* Handing on what the driver returned --------------------------------------------------- */

void dll_handle_dlr(message_t *report, connectorchild_t *cc) {
    if (!report || !cc) return;
    CLOG(cc, XLOG_DEBUG2, "%s: %s sourceaddr=%s, destaddr=%s, keyword=%s\n", __func__, ccname(cc),
         nn(report->sourceaddr), nn(report->destaddr), nn(report->receipt));
    // A report arrives in the shape of a message; it is recast here as a dlrinfo_t, with the
    // receipt as the keyword. The new info is handed over to dlr_extract_and_send, while the
    // report remains the caller's to free.
    dlrinfo_t *info = dlrinfo_create();
    info->status = report->status;
    if (report->oh) {
        info->sdate = qrp_oh_getint64(report->oh, QRP_KEY_SUBMITTS, 0);
        info->ddate = qrp_oh_getint64(report->oh, QRP_KEY_DONETS, 0);
    }
    info->received_at = time(nullptr);
    // A report without a delivery time counts as delivered on arrival; the submit time has no such
    // substitute and stays 0.
    if (!info->ddate) info->ddate = info->received_at;
    if (report->receipt) vbuf_append(&info->keyword, report->receipt);
    qeid_t id{};
    dlr_extract_and_send(cc, report->sourceaddr, report->destaddr, info, &id);  // takes info
}

void dll_handle_incoming_dlrinfos(connectorchild_t *cc, dll_encoder_arg_t *arg) {
    if (!cc || !arg || pbuf_size(arg->wuj_dlrs) == 0) return;
    CLOG(cc, XLOG_DEBUG2, "%s: enter with %d received dlrs\n", __func__, pbuf_size(arg->wuj_dlrs));
    bool allow =
        connector_getflags(cc->connector, CONNECTOR_FLAGS2) & CONNECTOR_FLAG2_ALLOW_INJECT_DLR;
    // The list is emptied even when the connector may not inject reports, so refused ones are
    // freed now and do not come up again at the next hand-over.
    while (auto *info = static_cast<dlrinfo_t *>(pbuf_extractfirst(arg->wuj_dlrs))) {
        if (!allow) {
            dlrinfo_free(info);
            continue;
        }
        // Copies are needed because info changes hands in the call below: pointers into its own
        // buffers could dangle once it is freed there. An empty address is passed on as null.
        std::string src(vbuf_tostring(&info->sourceaddr) ? vbuf_tostring(&info->sourceaddr) : "");
        std::string dst(vbuf_tostring(&info->destaddr) ? vbuf_tostring(&info->destaddr) : "");
        if (!info->received_at) info->received_at = time(nullptr);
        qeid_t id{};
        dlr_extract_and_send(cc, src.empty() ? nullptr : src.c_str(),
                             dst.empty() ? nullptr : dst.c_str(), info, &id);
    }
}

int dll_dohandle_message(message_t *message, connectorchild_t *cc) {
    if (!message || !cc) return 2;
    qeid_t id{};
    int rc = connector_handle_message(cc, message, &id);
    // The raw code stays in the message for the driver's status call, whereas the return value is
    // narrowed to 0 or 2.
    message->status = rc;
    CLOG(cc, XLOG_DEBUG2, "%s: %s incoming message got status %d id `%s'\n", __func__, ccname(cc),
         rc, id.s);
    if (rc != 0) return 2;
    // The message takes the id of the new entry only on success; a refused one keeps the id it
    // came with.
    zot_free(message->id);
    message->id = xstrdup(id.s);
    return 0;
}

void dll_handle_message(message_t *message, dll_encoder_arg_t *arg) {
    if (!message || !arg || !arg->ct) return;
    connectorchild_t *cc = arg->ct->cc;
    int rc = dll_dohandle_message(message, cc);
    // The driver hears of the outcome through its status call, with the received message in
    // the block in place of the outgoing one.
    message_t *outgoing = arg->message;
    int error = arg->error;
    arg->message = message;
    arg->error = rc == 0 ? 0 : 2;
    // The driver reads the outcome from the borrowed message and error fields. Both are put back
    // afterwards, because this can run in the middle of a dialog whose outgoing message and last
    // error are still needed.
    dll_call_func(cc, DLL_FUNCNO_SET_MESSAGE_STATUS2, arg, 0);
    arg->message = outgoing;
    arg->error = error;
}

void dll_handle_incoming(connectorchild_t *cc, dll_encoder_arg_t *arg) {
    if (!cc || !arg) return;
    connector_t *c = cc->connector;
    // A receipt can only be stored against the entry it belongs to; without a current qe it is
    // dropped below.
    if (arg->receipt && vbuf_length(arg->receipt) > 0 && arg->qe) {
        const char *receipt = vbuf_tostring(arg->receipt);
        xlog(XLOG_FAC_DLR | XLOG_DEBUG, "%s: %s DLR updating qe %s with smscid `%s'\n", __func__,
             ccname(cc), qe_id_s(arg->qe), receipt);
        qe_option_replace(arg->qe, QRP_KEY_SCTS, receipt);
        dlr_update(cc, arg->qe, receipt);
    }
    // The receipt is consumed on every pass, used or not. Clearing the pointer matters because
    // dll_dialog comes here several times per round and would otherwise apply or free the same one
    // again.
    vbuf_destroy(arg->receipt);
    arg->receipt = nullptr;
    if (pbuf_size(arg->dlrs) > 0) {
        bool allow = connector_getflags(c, CONNECTOR_FLAGS2) & CONNECTOR_FLAG2_ALLOW_INJECT_DLR;
        // Extraction takes the report off the list, so it must be freed here whether or not
        // injection is allowed.
        while (auto *m = static_cast<message_t *>(pbuf_extractfirst(arg->dlrs))) {
            if (allow) dll_handle_dlr(m, cc);
            message_free(m);
        }
    }
    dll_handle_incoming_dlrinfos(cc, arg);
    while (auto *m = static_cast<message_t *>(pbuf_extractfirst(arg->messages))) {
        dll_handle_message(m, arg);
        message_free(m);
    }
}

/* The dialog ------------------------------------------------------------------------------ */

int dll_dialog(connectorthread_t *ct, int funcno, dll_encoder_arg_t *arg, int *closep,
               int *errorp) {
    int dummy_close = 0, dummy_error = 0;
    if (!closep) closep = &dummy_close;
    if (!errorp) errorp = &dummy_error;
    *closep = 0;
    *errorp = 0;
    if (!ct || !arg) return 2;
    connectorchild_t *cc = ct->cc;
    connector_t *c = cc->connector;
    protodriver_t *d = c->protodriver;
    // Emptying the block comes before the existence check, so even a missing function leaves no
    // old request or reply behind.
    dll_encoder_arg_init(arg);
    if (funcno < 1 || funcno > 39 || !d || !d->funcexists[funcno]) {
        CLOG(cc, XLOG_DEBUG2, "%s: %s function %d (%s) does not exist\n", __func__, ccname(cc),
             funcno, nn(plugin_function_name(funcno)));
        return 0;
    }
    // The incoming "on hold" bit and the outgoing "hold" bit are the same value, 0x2. A driver
    // that leaves it alone thus asks for no change, one that clears it on a held connector asks
    // for release, and one that sets it on a running connector asks for a hold.
    arg->flags =
        connector_getflags(c, CONNECTOR_FLAGS1) & CONNECTOR_FLAG_HOLD ? DLL_ARGFLAG_ONHOLD : 0;
    set_ignore_flag(cc, arg);
    arg->forceclose = 0;
    int status = dll_call_func(cc, funcno, arg, 1);
    const bool has_write2 = d->funcexists[DLL_FUNCNO_TRANSPORT_WRITE2];
    const bool has_read2 = d->funcexists[DLL_FUNCNO_TRANSPORT_READ2];
    // Status 1 means the block holds a request to be carried; any other value ends the dialog. One
    // dialog may take several rounds, for instance when a decoded reply leads to a follow-up
    // request.
    while (status == 1) {
        dll_handle_incoming(cc, arg);
        if (cc_getflags(cc) & CC_FLAG_DROP) *closep = 1;
        // Tested in each round, not just the first, so a connection lost between two requests is
        // set up again before the next write.
        if (!webmail_connected(cc)) {
            CLOG(cc, XLOG_DEBUG2, "%s: %s Connecting...\n", __func__, ccname(cc));
            if (connector_connect_ct(ct) != 0) {
                status = 2;
                *closep = 1;
                break;
            }
            CLOG(cc, XLOG_DEBUG, "%s: %s Connected!\n", __func__, ccname(cc));
            // Without a login the session is bound as soon as it is connected.
            if (!d->funcexists[DLL_FUNCNO_ENCODE_LOGIN]) {
                cc_setstate(cc, ZOTTHREADSTATE_BOUND);
                ct->state = ZOTTHREADSTATE_BOUND;
            }
        }
        status = dll_call_func(
            cc, has_write2 ? DLL_FUNCNO_TRANSPORT_WRITE2 : DLL_FUNCNO_TRANSPORT_WRITE, arg, 1);
        if (status == 2) {
            *closep = 1;
            break;
        }
        // The request has been sent and its buffer now receives the reply. The built-in transport
        // appends the body, so without this the driver would decode its own request followed by
        // the answer.
        dll_encoder_arg_init(arg);
        set_ignore_flag(cc, arg);
        arg->forceclose = 0;
        if (has_read2)
            status = dll_call_func(cc, DLL_FUNCNO_TRANSPORT_READ2, arg, 1);
        else if (d->funcexists[DLL_FUNCNO_TRANSPORT_READ])
            status = dll_call_func(cc, DLL_FUNCNO_TRANSPORT_READ, arg, 1);
        else
            status = 0;
        CLOG(cc, XLOG_DEBUG, "%s: %s transport.read returned %d, error=%d flags=0x%02x\n", __func__,
             ccname(cc), status, arg->error, arg->flags);
        if (arg->forceclose) *closep = 1;
        // Only a nonzero error is copied, so a later round without one does not wipe out an
        // earlier value.
        if (arg->error) *errorp = arg->error;
        if (status == 2) {
            *closep = 1;
            break;
        }
        dll_handle_incoming(cc, arg);
        // The same function is called again with first 0 to decode. If it returns 1, the buffer
        // goes to the next write as it stands, so a library driver must have replaced the reply
        // with its new request.
        status = dll_call_func(cc, funcno, arg, 0);
        CLOG(cc, XLOG_DEBUG, "%s: %s got status %d, %d dlrs, %d messages, flags 0x%02x\n", __func__,
             ccname(cc), status, nreports(arg), pbuf_size(arg->messages), arg->flags);
        // A reply the driver rejects does not close the connection by itself; forceclose decides.
        // A failed write or read, in contrast, always asks for closing.
        if (status == 2 || arg->forceclose) *closep = arg->forceclose;
        dll_handle_incoming(cc, arg);
        // Checked after the hand-over, so what the last reply brought is kept although the dialog
        // then ends as failed.
        if ((arg->flags & DLL_ARGFLAG_STOP_ON_TERMINATE) && ct_is_terminating(ct)) {
            status = 2;
            break;
        }
        if (status == 2) break;
        // Only a change the driver asks for: a hold an administrator set stays while the
        // driver merely passes the flag through.
        const bool held = connector_getflags(c, CONNECTOR_FLAGS1) & CONNECTOR_FLAG_HOLD;
        if (held != bool(arg->flags & DLL_ARGFLAG_HOLD)) connector_hold(cc, c, held ? 0 : 1);
    }
    // Catches what the loop did not hand on: findings of a first call that returned no request, or
    // of a round left early. Lists already emptied cost nothing here.
    dll_handle_incoming(cc, arg);
    CLOG(cc, XLOG_DEBUG2, "%s: %s return for funcno=%d status=%d\n", __func__, ccname(cc), funcno,
         status);
    return status;
}

}  // extern "C"
