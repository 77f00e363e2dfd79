// UCP sessions on both sides: the transaction-number table of an instance, writing frames
// through the engine's send window, login (60) as client and as SMSC, keep-alive (31),
// reading and dispatching received frames, answers written at once or later, and the driver
// slots of a UCP connector.
#include <errno.h>
#include <string.h>

#include <string>

#include "connectors/connector-convert.h"
#include "connectors/connector-intake.h"
#include "connectors/connector-log.h"
#include "connectors/connector-refresh.h"
#include "connectors/connector-session.h"
#include "connectors/connector-split.h"
#include "connectors/connector-window.h"
#include "connectors/connector.h"
#include "connectors/csm.h"
#include "connectors/connectorqueue.h"
#include "connectors/proxy.h"
#include "connectors/qeutil.h"
#include "foundation/io.h"
#include "foundation/log.h"
#include "foundation/memory.h"
#include "foundation/periodic.h"
#include "foundation/pool.h"
#include "foundation/string.h"
#include "foundation/util.h"
#include "messages/keyword.h"
#include "messages/queue.h"
#include "services/access.h"
#include "smsc/smpp-private.h"
#include "smsc/ucp.h"
#include "stores/qe-db.h"

namespace {

// Instances without a state machine take no events; the call then does nothing, so callers need no
// check of their own.
void send_event(connectorchild_t *cc, csm_event_t event, void *arg) {
    if (cc->csm) csm_handle_event(cc->csm, event, arg);
}

// The pointer is good only while trnlock is held, because ucp_trninfo_free releases the table
// under that lock. The result is null before the first init and after a free.
ucp_trninfo_t *table(connectorchild_t *cc) {
    return static_cast<ucp_trninfo_t *>(cc->trndata);
}

// A login frame's field part with the password (fifth field) shown as ***.
std::string masked_login(const char *fields, int len) {
    std::string s(fields, size_t(len));
    size_t at = 0;
    for (int i = 0; i < 4 && at != std::string::npos; i++) {
        at = s.find('/', at);
        if (at != std::string::npos) at++;
    }
    if (at == std::string::npos || at > s.size()) return s;
    size_t end = s.find('/', at);
    if (end == std::string::npos) end = s.size();
    if (end > at) s.replace(at, end - at, "***");
    return s;
}

// The frame text for a debug line: every byte as it goes out, except a login's password.
std::string frame_for_log(const ucp_op_t *op, const vbuf_t *frame) {
    std::string s(frame->ptr ? frame->ptr : "", frame->len);
    // Only a login request carries a password, so answers to operation 60 and all other operations
    // skip the masking.
    if (op->header.operation == UCP_OP_SESSION_MANAGEMENT && op->header.o_r != 'R' &&
        s.size() > UCP_HEADER_SIZE + 4) {
        // The field part begins after the one start byte and the header; op->data.len gives its
        // length, so the checksum and end byte behind it are kept as they are.
        size_t fstart = 1 + UCP_HEADER_SIZE;
        size_t flen = size_t(op->data.len);
        if (fstart + flen <= s.size())
            s = s.substr(0, fstart) + masked_login(s.data() + fstart, int(flen)) +
                s.substr(fstart + flen);
    }
    // The start and end bytes are control characters, which would garble a log line.
    for (char &c : s)
        if (c == UCP_STX || c == UCP_ETX) c = '.';
    return s;
}

// Prepares an answer that echoes the request's number and operation. The zero in a_or_n means "not
// decided yet": ucp_process_op turns an answer still in that state into a NACK, so a handler has
// to set 'A' or 'N' itself or mark the answer as delayed.
void init_response(ucp_op_t *resp, char *area, size_t size, int trn, int operation) {
    ucp_op_init(resp, area, size);
    resp->header.trn = trn;
    resp->header.operation = operation;
    resp->header.o_r = 'R';
    resp->a_or_n = 0;
}

// Operation 60 with a user name and a password (either may be NULL: "0" and no PWD).
int push_login(connectorthread_t *ct, int styp, const char *user, const char *pw, int pwlen) {
    connector_t *c = ct->cc->connector;
    char area[4096];
    ucp_op_t op;
    ucp_op_init(&op, area, sizeof area);
    op.header.operation = UCP_OP_SESSION_MANAGEMENT;
    op.header.o_r = 'O';
    vbuf_append(&op.field_oadc, user && *user ? user : "0");
    const char *v = connector_option_get(c, QRP_KEY_AUTHTON);
    if (v) vbuf_append(&op.field_oton, v);
    v = connector_option_get(c, QRP_KEY_AUTHNPI);
    if (v) vbuf_append(&op.field_onpi, v);
    op.field_styp = styp;
    for (int i = 0; pw && i < pwlen; i++) {
        // The cast keeps bytes above 127 from turning into negative indexes. The table holds two
        // characters per byte value, so 'A' (65) takes the two characters at index 130 and the
        // field grows to twice the password's length.
        int b = static_cast<unsigned char>(pw[i]);
        vbuf_append2(&op.field_pwd, &vbuf_hex[2 * b], 2);
    }
    v = connector_option_get(c, QRP_KEY_INTERFACEVERSION);
    vbuf_append(&op.field_vers, v && *v ? v : "0100");
    op.field_opid = connector_getprotocolid(c, nullptr, -1);
    int rc = ucp_push_record(ct, &op, nullptr, 0);
    // The password's hex form leaves memory with the frame.
    if (op.field_pwd.ptr) memset(op.field_pwd.ptr, 0, op.field_pwd.len);
    ucp_op_clear(&op);
    return rc;
}

// The credentials a proxy partner logs in with: the connector's own, else those of the
// client's login that the master relayed (from the relayed entry, else the master's record).
struct credentials_t {
    std::string user, pw;
    bool has_pw = false;
    // Runs on each way out of the function that owns the object, so the early returns in
    // ucp_login_relayed need no wiping of their own.
    ~credentials_t() { std::fill(pw.begin(), pw.end(), '\0'); }
};

// Fills user and password separately, so a connector with its own user name but no password takes
// just the password from the relayed login. An empty user name counts as missing, while an empty
// password that is present counts as set, because has_pw and not the length decides.
void relayed_credentials(connectorchild_t *cc, QE *qe, credentials_t *cr) {
    connector_t *c = cc->connector;
    const char *u = connector_option_get(c, QRP_KEY_USERNAME);
    if (u && *u) cr->user = u;
    int pwlen = 0;
    const char *pw = connector_option_get2(c, QRP_KEY_PASSWORD, &pwlen);
    if (pw) {
        cr->pw.assign(pw, size_t(pwlen > 0 ? pwlen : 0));
        cr->has_pw = true;
    }
    if (!cr->user.empty() && cr->has_pw) return;
    // Fills only what is still missing, so the connector's own values win over relayed ones.
    auto take = [&](QE *from) {
        if (!from) return;
        if (cr->user.empty()) {
            const char *x = qe_option_get(from, QRP_KEY_USERNAME);
            if (x) cr->user = x;
        }
        if (!cr->has_pw) {
            int len = 0;
            const char *x = qe_option_get2(from, QRP_KEY_PASSWORD, &len);
            if (x) {
                cr->pw.assign(x, size_t(len > 0 ? len : 0));
                cr->has_pw = true;
            }
        }
    };
    // With an entry at hand the master's record is not consulted, even if the entry lacks one of
    // the two values.
    if (qe) {
        take(qe);
        return;
    }
    connectorchild_t *master = connector_getmyproxycc(cc);
    if (!master || !master->proxyinfo) return;
    // login_qe belongs to the master's record, which other threads can reach; its strings are
    // copied into cr while the lock is held, so nothing points into the entry afterwards.
    mutex_guard_t g(master->proxyinfo->lock);
    take(master->proxyinfo->login_qe);
}

// The answer to a login made for a proxy master goes back to it as an entry with STATUS.
void report_relayed_login(connectorchild_t *cc, int status) {
    QE *qe = qe_create();
    qe_option_replaceint(qe, QRP_KEY_MSGTYPE, 18);
    qe_option_replaceint(qe, QRP_KEY_STATUS, status);
    proxy_login_reply(cc, qe, 0);
}

// Checks a client's login and ends in one of three ways: an answer left in resp, an answer put off
// until the proxy partners have replied (delayed), or a NACK with *refused set. After a refusal
// ucp_process_op sends the NACK first and then ends the session.
void login_received(connectorthread_t *ct, ucp_op_t *op, ucp_resp_t *cr, bool *refused) {
    connectorchild_t *cc = ct->cc;
    ucp_op_t *resp = cr->respop;
    if (op->field_styp != 1) {
        SLOG(cc, XLOG_WARNING, "%s: %s unsupported STYP %d\n", __func__, ccname(cc),
             op->field_styp);
        ucp_set_response_error(resp, UCP_EC_NOT_SUPPORTED, nullptr);
        return;
    }
    // Two hex digits make one byte: a field of 6 characters gives a buffer of 4, of which 3 are
    // used and the rest is cut off by the resize below. A field that does not decode leaves an
    // empty password, which then goes through the normal access check.
    std::string pw(op->field_pwd.len / 2 + 1, '\0');
    int pwlen = op->field_pwd.len > 0
                    ? hex_decode2(op->field_pwd.ptr, pw.data(), int(op->field_pwd.len))
                    : 0;
    pw.resize(size_t(pwlen < 0 ? 0 : pwlen));
    SLOG(cc, XLOG_DEBUG, "%s: %s login proxy state %d\n", __func__, ccname(cc), ct->proxy_state);
    const char *user = op->field_oadc.len > 0 ? vbuf_tostring(&op->field_oadc) : nullptr;
    if (accessuser_login(cc, user, pw.c_str()) == ACCESS_OK) {
        // With partners connected, a good local check is not yet the answer. The request's
        // transaction number travels with the entry, so that ucp_post_login_response can answer
        // under the same number later.
        if (ct->proxy_state == PROXY_CONNECTED) {
            // The partners log in for the client; the first answer among them is its answer.
            QE *qe = connector_createqe(cc);
            if (qe) {
                qe_option_replaceint(qe, QRP_KEY_MSGTYPE, 18);
                if (user) qe_option_replace(qe, QRP_KEY_USERNAME, user);
                qe_option_replace2(qe, QRP_KEY_PASSWORD, pw.data(), int(pw.size()));
                // The password must never reach the queue store's files.
                qe->flags |= QE_FLAG_INMEMORY | QE_FLAG_NOSAVE;
                proxy_login(cc, qe, op->header.trn, ucp_post_login_response);
                cr->delayed = 1;
            } else {
                ucp_set_response_error(resp, UCP_EC_NOT_ALLOWED, nullptr);
            }
        } else {
            // The writer sends nothing of the queue until this answer is in its write.
            __atomic_store_n(&cc->login_reply_owed, 1, __ATOMIC_RELEASE);
            cc_setstate(cc, ZOTTHREADSTATE_BOUND);
            resp->a_or_n = 'A';
        }
        send_event(cc, CSM_EVENT_GOT_BIND_REQUEST, nullptr);
    } else {
        ucp_set_response_error(resp, UCP_EC_AUTH_FAILURE, nullptr);
        *refused = true;
    }
    // The password leaves memory as soon as it is checked (or handed on).
    std::fill(pw.begin(), pw.end(), '\0');
    ct_update(ct);
}

}  // namespace

extern "C" {

/* Transaction numbers ---------------------------------------------------------------------- */

void ucp_trninfo_init(connectorchild_t *cc) {
    // Gives a new session an empty table. An existing table is reused and its marks cleared, so
    // numbers left busy by an earlier session are free again. The starting number is kept when it
    // lies in 1 to 99, so numbering goes on from there.
    if (!cc) return;
    SLOG(cc, XLOG_DEBUG2, "%s: %s\n", __func__, ccname(cc));
    mutex_guard_t g(cc->trnlock);
    if (!cc->trndata) cc->trndata = zot_calloc(1, sizeof(ucp_trninfo_t));
    memset(table(cc)->busy, 0, sizeof table(cc)->busy);
    // Requests are numbered 1 to 99: a FIRST_TRN outside them starts at 1.
    if (cc->trn < 1 || cc->trn > 99) cc->trn = 1;
}

void ucp_trninfo_free(connectorchild_t *cc) {
    if (!cc) return;
    SLOG(cc, XLOG_DEBUG2, "%s: %s info at %p\n", __func__, ccname(cc), cc->trndata);
    mutex_guard_t g(cc->trnlock);
    zot_free(cc->trndata);
    cc->trndata = nullptr;
}

// Takes the next free number and marks it busy; the caller must hold trnlock, as ucp_trninc does.
// The search starts at cc->trn and wraps from 99 to 1, so with cc->trn at 98 and both 98 and 99
// busy it returns 1 and leaves cc->trn at 2. Returns -1 when there is no table or all 99 numbers
// are busy.
int ucp_find_free_trn(connectorchild_t *cc) {
    ucp_trninfo_t *t = table(cc);
    if (!t) return -1;
    int start = cc->trn;
    if (start < 1 || start > 99) start = 1;
    int i = start;
    do {
        int next = i + 1 > 99 ? 1 : i + 1;
        if (!t->busy[i]) {
            t->busy[i] = 1;
            // Moving the start past the number just taken means that a number freed a moment ago
            // is not handed out again until the others have had their turn.
            cc->trn = next;
            return i;
        }
        i = next;
    } while (i != start);
    return -1;
}

// Blocks until a number is free, and gives up with -1 only when the thread is ending. A caller can
// therefore wait here for as long as 99 requests stay unanswered.
int ucp_trninc(connectorthread_t *ct) {
    connectorchild_t *cc = ct->cc;
    for (;;) {
        {
            // The lock ends with this inner block, before the pause: ucp_clear_trn needs it to
            // free a number, so pausing with it held would keep the table full.
            mutex_guard_t g(cc->trnlock);
            if (!cc->trndata) cc->trndata = zot_calloc(1, sizeof(ucp_trninfo_t));
            SLOG(cc, XLOG_DEBUG2, "%s: %s enter starting at %d\n", __func__, ccname(cc), cc->trn);
            int trn = ucp_find_free_trn(cc);
            if (trn > 0) {
                SLOG(cc, XLOG_DEBUG, "%s: %s use trn %d\n", __func__, ccname(cc), trn);
                return trn;
            }
            SLOG(cc, XLOG_ERROR,
                 "%s: %s Can't find a free trn value! Pausing, and trying again...\n", __func__,
                 ccname(cc));
        }
        if (ct_is_terminating(ct)) return -1;
        xpause(1000);
    }
}

void ucp_clear_trn(connectorchild_t *cc, int trn) {
    if (!cc || !cc->trndata) return;
    SLOG(cc, XLOG_DEBUG, "%s: %s clear trn %d\n", __func__, ccname(cc), trn);
    // Numbers from a received header reach the table as an index, so one outside the array must be
    // turned away here.
    if (trn < 0 || trn >= UCP_NTRN) return;
    mutex_guard_t g(cc->trnlock);
    ucp_trninfo_t *t = table(cc);
    // Looked at again under the lock, because ucp_trninfo_free may have run since the first check.
    if (!t) return;
    if (!t->busy[trn])
        SLOG(cc, XLOG_WARNING, "%s: %s Tried to clear trn %d, which was already free.\n", __func__,
             ccname(cc), trn);
    t->busy[trn] = 0;
}

/* Writing ---------------------------------------------------------------------------------- */

int ucp_push_record(connectorthread_t *ct, ucp_op_t *op, qepdu_t *pdu, int message) {
    connectorchild_t *cc = ct->cc;
    bool request = op->header.o_r != 'R';
    oppending_t *pend = oppending_create();
    if (request) {
        int trn = ucp_trninc(ct);
        if (trn < 0) {
            oppending_free(pend);
            return -1;
        }
        op->header.trn = trn;
    }
    // Encoding comes after the number is chosen, since the number is part of the header in the
    // encoded frame.
    ucp_op_encode(op, &pend->vbuf, request ? 0 : 1);
    // Tested first so that the masked copy of the frame is built only when the line will be
    // written.
    if (connectorchild_logcheck(cc, XLOG_FAC_CONNECTOR | XLOG_DEBUG2))
        SLOG(cc, XLOG_DEBUG2, "%s: %s buf=<%s>\n", __func__, ccname(cc),
             frame_for_log(op, &pend->vbuf).c_str());
    ucp_pdudump(cc, op, 0);
    // The instance's state is read under its lock: only for a line that is written.
    if (connectorchild_logcheck(cc, XLOG_FAC_CONNECTOR | XLOG_DEBUG))
        SLOG(cc, XLOG_DEBUG, "%s: %s len=%d trn=%d ct-state %d cc-state %d\n", __func__, ccname(cc),
             int(pend->vbuf.len), op->header.trn, int(ct->state), int(cc_getstate(cc)));
    if (ct->state == ZOTTHREADSTATE_NULL) {
        // Without a session (the tools) the frame goes straight to the connection.
        int rc = fd_write_vbuf(cc->FD, &pend->vbuf);
        if (pdu) qepdu_free(pdu);
        oppending_free(pend);
        return rc < 0 ? rc : 0;
    }
    // The same number and operation come back in the header of the answer, and ucp_process_resp
    // passes both on to connector_handle_response.
    pend->trn = op->header.trn;
    pend->operation = static_cast<unsigned long>(op->header.operation);
    pend->qepdu = pdu;
    int flags = 0;
    // The flags add up by kind: a login request has LOGIN and REQUEST, the answer to a login just
    // LOGIN, a keep-alive request REQUEST and ACTIVITY, and the answer to a submit just ACTIVITY.
    // Logins are thus not counted as activity.
    if (op->header.operation == UCP_OP_SESSION_MANAGEMENT) flags |= OP_FLAG_LOGIN;
    if (message) flags |= OP_FLAG_MESSAGE;
    if (request) flags |= OP_FLAG_REQUEST;
    if (op->header.operation != UCP_OP_SESSION_MANAGEMENT) flags |= OP_FLAG_ACTIVITY;
    pend->flags = flags;
    int trn = op->header.trn;
    int rc = ct_add_pending(ct, pend);
    // A request that never went out frees its number for the next one.
    if (rc < 0 && request) ucp_clear_trn(cc, trn);
    return rc;
}

void ucp_set_response_error(ucp_op_t *resp, int ec, const char *sm) {
    resp->a_or_n = 'N';
    resp->field_ec = ec;
    // Starts the text afresh, so nothing that was put there before is sent along with the new
    // error code.
    vbuf_init(&resp->field_sm);
    if (sm) vbuf_append(&resp->field_sm, sm);
}

void ucp_set_response_error_int(ucp_op_t *resp, int ec, int number) {
    // The longest 32-bit value, -2147483648, needs 11 characters and the closing zero, so 16 is
    // enough.
    char text[16];
    snprintf(text, sizeof text, "%d", number);
    ucp_set_response_error(resp, ec, text);
}

// An answer made on some other thread (a forwarded request's answer arrives on the thread of
// the connector that carried it): it joins the instance's reply list and its writer puts it on
// the connection, so two threads never write one connection at once. Only an instance without
// a session (the tools) has the frame written here.
static int push_late_response(connectorchild_t *cc, ucp_op_t *resp) {
    connectorthread_t *ct = connectorthread_create(cc, 0);
    // ucp_push_record chooses between the reply list and a direct write by ct->state, so the new
    // thread object needs the instance's states before the push.
    ct_update2(ct, CT_UPDATE_STATES);
    int rc = ucp_push_record(ct, resp, nullptr, 0);
    connectorthread_free(ct);
    return rc;
}

// Sends a plain ACK with no fields filled in, for a request whose number and operation are all
// that the caller still has.
void ucp_push_reply(connectorchild_t *cc, int trn, int operation) {
    char area[256];
    ucp_op_t resp;
    init_response(&resp, area, sizeof area, trn, operation);
    resp.a_or_n = 'A';
    push_late_response(cc, &resp);
    ucp_op_clear(&resp);
}

/* Answers written later ---------------------------------------------------------------------- */

ucp_pd_t *ucp_pd_create(int trn, int operation, const char *destaddr, const vbuf_t *scts) {
    auto *pd = static_cast<ucp_pd_t *>(zot_calloc(1, sizeof(ucp_pd_t)));
    pd->trn = trn;
    pd->operation = operation;
    vbuf_init0(&pd->destaddr);
    vbuf_init0(&pd->scts);
    if (destaddr) vbuf_append(&pd->destaddr, destaddr);
    if (scts && scts->len > 0) vbuf_appendbuf(&pd->scts, scts);
    return pd;
}

// Takes a void pointer so that it fits an entry's proxydata_free slot; null is accepted.
void ucp_pd_free(void *p) {
    auto *pd = static_cast<ucp_pd_t *>(p);
    if (!pd) return;
    vbuf_freeptr(&pd->destaddr);
    vbuf_freeptr(&pd->scts);
    zot_free(pd);
}

// Writes the answer that was put off, using the data stored with the entry, and uses that data up.
// Status 0 gives an ACK with the destination and time stamp; another value is mapped to an error
// code and perhaps a text.
void ucp_post_response2(connectorchild_t *cc, QE *qe, int status) {
    auto *pd = static_cast<ucp_pd_t *>(qe->proxydata);
    if (!pd) return;
    char area[4096];
    ucp_op_t resp;
    init_response(&resp, area, sizeof area, pd->trn, pd->operation);
    if (status == 0) {
        resp.a_or_n = 'A';
        vbuf_appendbuf(&resp.field_adc, &pd->destaddr);
        vbuf_appendbuf(&resp.field_scts, &pd->scts);
    } else {
        vbuf_t sm;
        vbuf_init0(&sm);
        int ec = connector_proxied_error(cc, status, 27, &sm);
        ucp_set_response_error(&resp, ec, sm.len > 0 ? vbuf_tostring(&sm) : nullptr);
        vbuf_freeptr(&sm);
    }
    push_late_response(cc, &resp);
    ucp_op_clear(&resp);
    // The data is freed here and the three slots are cleared, so a second call finds no proxydata
    // and returns, and releasing the entry does not free the data again.
    ucp_pd_free(pd);
    qe->proxydata = nullptr;
    qe->proxydata_free = nullptr;
    qe->post_response = nullptr;
}

// Finds the instance whose client is waiting: the proxy partner of cc if there is one, else the
// instance stored with the request. Without either, or without stored data, no answer is written.
void ucp_post_response(connectorchild_t *cc, QE *qe, int status) {
    auto *pd = static_cast<ucp_pd_t *>(qe ? qe->proxydata : nullptr);
    if (!pd) return;
    connectorchild_t *target = connector_getmyproxycc(cc);
    if (!target) target = pd->cc;
    if (!target) return;
    SLOG(target, XLOG_DEBUG, "%s: %s qe %s operation %d status %d\n", __func__, ccname(target),
         qe_id_s(qe), pd->operation, status);
    ucp_post_response2(target, qe, status);
}

// Finishes a login that login_received put off: sends the ACK or NACK under the client's number
// trn, tells the state machine, and on a refusal ends the session. It takes over qe and frees it,
// so the caller must not use the entry afterwards.
void ucp_post_login_response(connectorchild_t *cc, QE *qe, int trn) {
    SLOG(cc, XLOG_DEBUG2, "%s: %s enter\n", __func__, ccname(cc));
    // Without the partner's answer there is nothing to say yes to.
    if (!qe) {
        qe = qe_create();
        qe_option_replaceint(qe, QRP_KEY_STATUS, UCP_EC_NOT_ALLOWED);
    }
    int status = qe_option_getint(qe, QRP_KEY_STATUS, 0);
    // Data from an earlier use of the entry is released with its own function before the slot is
    // overwritten, since the pointer would otherwise be lost.
    if (qe->proxydata && qe->proxydata_free) qe->proxydata_free(qe->proxydata);
    qe->proxydata = ucp_pd_create(trn, UCP_OP_SESSION_MANAGEMENT, nullptr, nullptr);
    qe->proxydata_free = ucp_pd_free;
    cc_setstate(cc, ZOTTHREADSTATE_BOUND);
    ucp_post_response2(cc, qe, status);
    send_event(cc, CSM_EVENT_BIND_RESPONSE_SENT, nullptr);
    qe_free(qe);
    // A client the partner refused is ended as one refused here, once the writer has put its
    // NACK (waiting on the reply list) on the connection: ending at once would close the
    // session under it.
    if (status != 0) {
        for (int i = 0; i < 200; i++) {
            {
                // The lock is held just for the look at the list and is dropped before the pause,
                // so the writer can take the NACK off it. After 200 rounds the session is ended
                // even if the list is not empty.
                mutex_guard_t g(cc->pending_replies_lock);
                if (pbuf_size(cc->pending_replies) == 0) break;
            }
            xpause(10);
        }
        if (cc->csm)
            csm_handle_event(cc->csm, CSM_EVENT_READ_FATAL, nullptr);
        else
            cc_setidle(cc);
    }
}

/* Login and keep-alive -------------------------------------------------------------------- */

int ucp_op_session_management(connectorthread_t *ct, int styp) {
    connector_t *c = ct->cc->connector;
    int pwlen = 0;
    // The length is fetched along with the password, so one that contains a zero byte is sent
    // whole.
    const char *pw = connector_option_get2(c, QRP_KEY_PASSWORD, &pwlen);
    return push_login(ct, styp, connector_option_get(c, QRP_KEY_USERNAME), pw, pwlen);
}

// Chooses how a session becomes bound. A proxied outgoing instance goes through the relayed login;
// one with a password sends operation 60; one without a password is bound at once. A return of 0
// after sending means that the login is on its way, not accepted: ucp_process_resp sets BOUND when
// the ACK arrives.
int ucp_login(connectorthread_t *ct, QE *qe) {
    connectorchild_t *cc = ct->cc;
    if (cc_getproxystate(cc) != PROXY_FREE && cc->connector->type != CONNECTOR_TYPE_INCOMING)
        return ucp_login_relayed(ct, qe);
    const char *pw = connector_option_get(cc->connector, QRP_KEY_PASSWORD);
    if (pw) return ucp_op_session_management(ct, 1) < 0 ? -1 : 0;
    cc_setstate(cc, ZOTTHREADSTATE_BOUND);
    return 0;
}

// May run twice for one connection, once from ucp_login and once for the relayed entry, and qe may
// be null. The state and the LOGIN_SENT flag let only the first call send a login; later calls
// return 0.
int ucp_login_relayed(connectorthread_t *ct, QE *qe) {
    connectorchild_t *cc = ct->cc;
    SLOG(cc, XLOG_DEBUG, "%s: %s qe `%s' state %d proxy state %d flags 0x%02x\n", __func__,
         ccname(cc), qe ? qe_id_s(qe) : "", int(cc_getstate(cc)), cc_getproxystate(cc),
         cc_getproxyflags(cc));
    // One login per connection, whichever comes first: the engine's or the relayed entry
    // (both on the instance's own thread).
    if (cc_getstate(cc) == ZOTTHREADSTATE_BOUND) return 0;
    if (cc_getproxyflags(cc) & PROXY_FLAG_LOGIN_SENT) return 0;
    // Set before sending. It is cleared when the answer has been handled in ucp_process_resp, or
    // below when no login went out, so that a later attempt is not blocked.
    cc_setproxyflag(cc, PROXY_FLAG_LOGIN_SENT);
    credentials_t cr;
    relayed_credentials(cc, qe, &cr);
    if (!cr.has_pw) {
        // Nothing to log in with: the session counts as logged in, as without a proxy.
        cc_clearproxyflag(cc, PROXY_FLAG_LOGIN_SENT);
        cc_setstate(cc, ZOTTHREADSTATE_BOUND);
        // The master's client is still waiting for a verdict, so success is reported even though
        // nothing was sent.
        report_relayed_login(cc, 0);
        return 0;
    }
    int rc = push_login(ct, 1, cr.user.c_str(), cr.pw.data(), int(cr.pw.size()));
    if (rc < 0) cc_clearproxyflag(cc, PROXY_FLAG_LOGIN_SENT);
    return rc < 0 ? -1 : 0;
}

// Sends the keep-alive as a normal request: it takes a transaction number and can block in
// ucp_trninc when none is free. Its answer comes back through ucp_process_resp, past the login
// branches.
int ucp_op_mt_alert(connectorthread_t *ct) {
    connectorchild_t *cc = ct->cc;
    SLOG(cc, XLOG_DEBUG, "%s: %s enter\n", __func__, ccname(cc));
    char area[1024];
    ucp_op_t op;
    ucp_op_init(&op, area, sizeof area);
    op.header.operation = UCP_OP_MT_ALERT;
    op.header.o_r = 'O';
    const char *user = connector_option_get(cc->connector, QRP_KEY_USERNAME);
    vbuf_append(&op.field_adc, user && *user ? user : "0");
    vbuf_append(&op.field_npid, "0539");
    int rc = ucp_push_record(ct, &op, nullptr, 0);
    ucp_op_clear(&op);
    return rc;
}

/* Reading and dispatch ---------------------------------------------------------------------- */

int ucp_accept_incoming(connectorthread_t *ct, ucp_op_t *resp) {
    connectorchild_t *cc = ct->cc;
    if (ct->state == ZOTTHREADSTATE_BOUND && cc->connector->mode != 1) return 1;
    SLOG(cc, XLOG_DEBUG, "%s: %s refusing operation %d in state %d, mode %d\n", __func__,
         ccname(cc), resp->header.operation, int(ct->state), cc->connector->mode);
    ucp_set_response_error(resp, UCP_EC_NOT_ALLOWED, nullptr);
    return 0;
}

// Serves one received request. The state check, the handlers and the hand-over of a message each
// adjust one shared answer, which is sent at the end unless a handler has delayed it. If id is
// given, it receives the identifier of an entry that was accepted.
void ucp_process_op(connectorthread_t *ct, ucp_op_t *op, vbuf_t *id) {
    connectorchild_t *cc = ct->cc;
    int o = op->header.operation;
    int trn = op->header.trn;
    char area[4096];
    ucp_op_t resp;
    init_response(&resp, area, sizeof area, trn, o);
    ucp_resp_t cr = {0, nullptr, &resp};
    bool refused_login = false;
    bool accepted = true;
    // A login must not be listed here: it arrives before the session is bound, and the check would
    // refuse the very request that binds it.
    switch (o) {
        case 1:
        case 3:
        case 30:
        case 51:
        case 52:
        case 55:
        case 56:
        case 57:
            accepted = ucp_accept_incoming(ct, &resp) != 0;
            break;
        default:
            break;
    }
    if (accepted) {
        switch (o) {
            case UCP_OP_CALL_INPUT:
            case UCP_OP_CALL_INPUT_SUPP:
            case UCP_OP_SMS_MSG_TRANSFER:
            case UCP_OP_SUBMIT_SHORT_MESSAGE:
            case UCP_OP_DELIVERY_SHORT_MESSAGE:
                // Credits are checked before the handler runs, so a refused message never becomes
                // an entry.
                if (cc_check_credits(cc) != 0)
                    ucp_set_response_error(&resp, UCP_EC_NOT_ALLOWED, nullptr);
                else
                    ucp_handle_submit(ct, op, &cr, trn, o);
                break;
            case UCP_OP_DELIVERY_NOTIFICATION:
                ucp_handle_dlr(ct, op);
                resp.a_or_n = 'A';
                break;
            case UCP_OP_MT_ALERT:
                resp.a_or_n = 'A';
                break;
            case UCP_OP_MODIFY_SHORT_MESSAGE:
                ucp_handle_modify(ct, op, &cr, trn);
                break;
            case UCP_OP_INQUIRY_MESSAGE:
                ucp_handle_inquiry(cc, op, &cr, trn);
                break;
            case UCP_OP_DELETE_MESSAGE:
                ucp_handle_delete(cc, op, &cr, trn);
                break;
            case UCP_OP_RESPONSE_INQUIRY_MESSAGE:
                ucp_handle_submit(ct, op, &cr, trn, o);
                if (cr.qe) qe_option_replaceint(cr.qe, QRP_KEY_MSGTYPE, 15);
                break;
            case UCP_OP_SESSION_MANAGEMENT:
                login_received(ct, op, &cr, &refused_login);
                break;
            default:
                break;
        }
    }
    // A handler that built an entry leaves it in cr.qe, and it is handed over here, before the
    // answer goes out. The client therefore gets its ACK only after the message has been taken.
    if (cr.qe) {
        qeid_t qid;
        memset(&qid, 0, sizeof qid);
        int rc = connector_handle_received(cc, cr.qe, &qid, &resp.field_sm);
        SLOG(cc, XLOG_DEBUG2, "%s: %s connector_handle_received returned %d for qe `%s'\n",
             __func__, ccname(cc), rc, qid.s);
        // A failed hand-over overrules whatever the handler decided, including a delayed answer,
        // since no later event would produce one. If no text was supplied, the return code is sent
        // as text, so 5 becomes "5".
        if (rc != 0) {
            resp.a_or_n = 'N';
            resp.field_ec = UCP_EC_NOT_ALLOWED;
            if (resp.field_sm.len == 0) sappendf(&resp.field_sm, "%d", rc);
            cr.delayed = 0;
        } else if (id) {
            vbuf_append(id, qid.s);
        }
        cr.qe = nullptr;
    }
    if (!cr.delayed) {
        // Catches operations without a case above and handlers that left the answer undecided, so
        // the sender still gets a reply.
        if (resp.a_or_n == 0) ucp_set_response_error(&resp, UCP_EC_NOT_SUPPORTED, nullptr);
        ucp_push_record(ct, &resp, nullptr, 0);
    }
    ucp_op_clear(&resp);
    if (o == UCP_OP_SESSION_MANAGEMENT) {
        if (refused_login) {
            // The client reads its NACK before the connection goes.
            xpause(1000);
            cc_setidle(cc);
        } else if (!cr.delayed) {
            // A relayed login is answered later, and the machine told then.
            send_event(cc, CSM_EVENT_BIND_RESPONSE_SENT, nullptr);
        }
    }
}

// Handles an answer to one of our requests. A login answer first changes the session's state; then
// any answer goes to connector_handle_response, and a relayed login is also reported to the
// master.
void ucp_process_resp(connectorthread_t *ct, ucp_op_t *op) {
    connectorchild_t *cc = ct->cc;
    connector_t *c = cc->connector;
    int o = op->header.operation;
    // A NACK is a failure whatever its EC says; one without a code counts as a syntax error.
    int status = op->a_or_n == 'A' ? 0 : (op->field_ec > 0 ? op->field_ec : UCP_EC_SYNTAX);
    // Worked out once before the state changes below, so that the two later uses agree even after
    // cc_setidle has run.
    bool partner = o == UCP_OP_SESSION_MANAGEMENT && c->type != CONNECTOR_TYPE_INCOMING &&
                   cc_getproxystate(cc) != PROXY_FREE;
    if (o == UCP_OP_SESSION_MANAGEMENT) {
        // An instance that accepts connections sends no login, so an answer to one is a protocol
        // error and goes no further.
        if (c->type == CONNECTOR_TYPE_INCOMING) {
            SLOG(cc, XLOG_WARNING, "%s: %s Invalid bind response from IP %s.\n", __func__,
                 ccname(cc), cc->remoteip ? cc->remoteip : "");
            connector_connect_error(cc, nullptr, CONNECTOR_EVENT_LOGIN, 0, 4);
            return;
        }
        if (status != 0 && partner) {
            // A refused relayed login ends the partner's session; the master hears why.
            connector_log(XLOG_INFO, CONNECTOR_EVENT_LOGIN, cc, logdata_create2(0, status, ""));
            cc_setidle(cc);
        } else if (status != 0) {
            connector_connect_error(cc, nullptr, CONNECTOR_EVENT_LOGIN, 0, status);
        } else {
            cc_setstate(cc, ZOTTHREADSTATE_BOUND);
            // The count of failed attempts starts over once a login has succeeded.
            cc->failedconnects = 0;
            connector_log(XLOG_INFO, CONNECTOR_EVENT_LOGIN, cc,
                          logdata_create2(LOGDATA_FLAG_OK, 0, ""));
        }
    }
    // The time stamp is passed on only with an ACK; the text goes along in both cases, as a NACK
    // can explain itself there.
    connector_handle_response(
        ct, op->header.trn, static_cast<unsigned long>(o), status,
        status == 0 && op->field_scts.len > 0 ? vbuf_tostring(&op->field_scts) : nullptr, status,
        op->field_sm.len > 0 ? vbuf_tostring(&op->field_sm) : nullptr, 0);
    if (partner) {
        // Cleared before the report, so that a login started afterwards is not stopped by the flag
        // of the finished one.
        cc_clearproxyflag(cc, PROXY_FLAG_LOGIN_SENT);
        report_relayed_login(cc, status);
    }
    // The event points at a local variable, so the state machine must read the status during the
    // call and not keep the pointer.
    if (o == UCP_OP_SESSION_MANAGEMENT) send_event(cc, CSM_EVENT_GOT_BIND_RESPONSE, &status);
}

void ucp_process(connectorthread_t *ct, ucp_op_t *op, vbuf_t *id) {
    connectorchild_t *cc = ct->cc;
    // Refreshes the thread's copy of the states first: both ucp_accept_incoming and
    // ucp_push_record decide by ct->state.
    ct_update2(ct, CT_UPDATE_STATES);
    SLOG(cc, XLOG_DEBUG, "%s: %s operation=%d\n", __func__, ccname(cc), op->header.operation);
    ucp_pdudump(cc, op, 1);
    if (op->header.o_r == 'O')
        ucp_process_op(ct, op, id);
    else
        ucp_process_resp(ct, op);
}

// Reads one frame and serves it. Returns 0 when a frame was processed, -1 for a complete frame
// that was rejected, and otherwise the reader's own result.
int ucp_readop(connectorthread_t *ct, deadline_t *deadline) {
    connectorchild_t *cc = ct->cc;
    char area[4096];
    ucp_op_t op;
    // The header is zeroed because the error paths below look at it, and a read can stop before it
    // has been filled in.
    op.header = ucp_header_t{};
    int ready = 0;
    int rc = ucp_read_frame(cc, &op, area, sizeof area, deadline, &ready);
    SLOG(cc, XLOG_DEBUG, "%s: %s read_operation returned %d\n", __func__, ccname(cc), rc);
    // Nothing had begun: there is no record to clear.
    if (!ready) return rc;
    if (rc == 0) {
        profiling_t prof;
        profiling_init(&prof);
        // Timing starts after the read, so waiting for the peer does not count towards the
        // operation.
        profiling_start(&prof);
        vbuf_t id;
        // The identifier is collected for the profiling line; the dispatch itself does not need
        // it.
        char idarea[64];
        vbuf_initbuf(&id, idarea, sizeof idarea);
        ucp_process(ct, &op, &id);
        if (profiling_on()) {
            vbuf_t what;
            vbuf_init0(&what);
            vbuf_append(&what, "incoming ");
            vbuf_append(&what, ucp_opname(op.header.operation));
            if (op.header.o_r == 'R') vbuf_append(&what, "_RESP");
            profiling_complete_op(&prof, &what, ccname(cc), &id, 0);
            vbuf_freeptr(&what);
        }
        vbuf_freeptr(&id);
        ucp_op_clear(&op);
        return 0;
    }
    if (rc == UCP_READ_BADSUM || rc == UCP_READ_BADFIELDS || rc == UCP_READ_UNSUPPORTED) {
        // The frame was read to its end; a request hears why it was not served, a response
        // cannot be told and is dropped.
        cc_first_unit_read(cc);
        if (op.header.o_r == 'O') {
            char rarea[256];
            ucp_op_t resp;
            // The number and operation are taken from the rejected frame's header, so the sender
            // can match the NACK to its request.
            init_response(&resp, rarea, sizeof rarea, op.header.trn, op.header.operation);
            int ec = rc == UCP_READ_BADSUM      ? UCP_EC_CHECKSUM
                     : rc == UCP_READ_BADFIELDS ? UCP_EC_SYNTAX
                                                : UCP_EC_NOT_SUPPORTED;
            ucp_set_response_error(&resp, ec, nullptr);
            ucp_push_record(ct, &resp, nullptr, 0);
            ucp_op_clear(&resp);
        } else {
            SLOG(cc, XLOG_WARNING, "%s: %s dropping response trn %d operation %d (%s)\n", __func__,
                 ccname(cc), op.header.trn, op.header.operation,
                 rc == UCP_READ_BADSUM ? "bad checksum" : "fields do not parse");
        }
        // The three reasons are folded into -1, as they have been answered or logged here and the
        // caller need not tell them apart.
        rc = -1;
    }
    ucp_op_clear(&op);
    return rc;
}

/* Driver slots ------------------------------------------------------------------------------ */

namespace {
int ucp_send_slot(connectorthread_t *ct, qepdu_t *pdu) {
    return ucp_send(ct, pdu);
}
}  // namespace

// Connects the generic connector engine to the functions above; from then on they are reached
// through these slots. Slots set to null mark steps for which this protocol supplies no function,
// such as a logout.
void ucp_func_setup(connector_t *connector) {
    connector->func_login = ucp_login;
    connector->func_send = ucp_send_slot;
    connector->func_readoperation = ucp_readop;
    connector->func_keepalive = ucp_op_mt_alert;
    connector->func_trninfo_init = ucp_trninfo_init;
    connector->func_clear_trn = ucp_clear_trn;
    connector->func_trninfo_free = ucp_trninfo_free;
    connector->func_logout = nullptr;
    connector->func_pollreceive = nullptr;
    connector->func_update_id = nullptr;
    connector->func_update_retries = nullptr;
}

}  // extern "C"
