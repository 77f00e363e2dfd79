// SMPP sessions: reading one PDU from a session, the dispatcher of received PDUs, writing
// requests and responses through the engine's send window, binds on both sides, unbind,
// enquire_link, and the driver slots of an SMPP connector.
// It keeps no state of its own beyond the PDU being read and answered: a session's state is
// its instance's (connectorchild_t in connector-types.h: states and flags under threadlock, the
// login and unbind marks atomic), written by the instance's own reader and writer threads,
// and what it sends goes through the engine's send window (connector-window.cpp). The one
// lock it takes is the instance's queuelock, for a look at the entry it holds.
// Failures: a read returns -1 for a PDU refused (one whose body does not parse is answered
// with generic_nack, so the stream stays in step) and -2 when the session must end (a body
// that did not arrive in time), with an error line in the connector's log; a bind refused is
// a failed login (connector_connect_error).
#include <errno.h>
#include <stdint.h>
#include <string.h>

#include "connectors/connector-convert.h"
#include "connectors/connector-log.h"
#include "connectors/connector-parse.h"
#include "connectors/connector-refresh.h"
#include "connectors/connector-session.h"
#include "connectors/connector-split.h"
#include "connectors/connector-window.h"
#include "connectors/connector.h"
#include "connectors/csm.h"
#include "connectors/proxy.h"
#include "foundation/io.h"
#include "foundation/bytes.h"
#include "foundation/log.h"
#include "foundation/memory.h"
#include "foundation/periodic.h"
#include "foundation/pool.h"
#include "foundation/util.h"
#include "messages/keyword.h"
#include "messages/queue.h"
#include "services/access.h"
#include "smsc/smpp-private.h"
#include "smsc/smpp.h"
#include "stores/seqno.h"

namespace {

// A body that never ends is passed over in pieces of this size, never kept.
constexpr int SKIP_PIECE = 4096;

bool is_bind(unsigned int id) {
    return id == SMPP_BIND_RECEIVER || id == SMPP_BIND_TRANSMITTER || id == SMPP_BIND_TRANSCEIVER;
}

bool is_bind_resp(unsigned int id) {
    return id == SMPP_BIND_RECEIVER_RESP || id == SMPP_BIND_TRANSMITTER_RESP ||
           id == SMPP_BIND_TRANSCEIVER_RESP;
}

bool bound(connectorthread_t *ct) {
    return cc_getstate(ct->cc) == ZOTTHREADSTATE_BOUND;
}

void send_event(connectorchild_t *cc, csm_event_t event, void *arg) {
    // Without a state machine the events have no effect.
    if (cc->csm) csm_handle_event(cc->csm, event, arg);
}

// Passes over len announced body bytes without keeping them; 0 when all went by before
// the deadline, -3 when the peer closed first, else -2.
int skip_body(connectorchild_t *cc, uint32_t len, deadline_t *deadline) {
    vbuf_t scratch;
    char area[SKIP_PIECE];
    vbuf_initbuf(&scratch, area, sizeof area);
    int rc = 0;
    while (len > 0) {
        struct timeval left;
        if (deadline_remains(deadline, &left) < 0) {
            rc = -2;
            break;
        }
        int want = len > uint32_t(SKIP_PIECE) ? SKIP_PIECE : int(len);
        vbuf_init(&scratch);
        int missing = cc_interruptable_read(cc, &scratch, want, deadline);
        if (missing < 0) {
            rc = -3;
            break;
        }
        len -= uint32_t(want - missing);
        if (missing > 0 && deadline_remains(deadline, &left) < 0) {
            rc = -2;
            break;
        }
    }
    vbuf_freeptr(&scratch);
    return rc;
}

void write_nack(connectorthread_t *ct, int status, int trn) {
    smpp_header_t h = {0, SMPP_GENERIC_NACK, status, trn};
    smpp_pdudump2(ct->cc, &h, nullptr, 0, 0);
    smpp_push_record(ct, &h, nullptr, nullptr);
}

// The client bind response (bind_*_resp received on a client session).
void handle_bind_response(connectorthread_t *ct, smpp_op_t *op) {
    connectorchild_t *cc = ct->cc;
    connector_t *c = cc->connector;
    int status = op->header.command_status;
    bool proxied = cc_getproxystate(cc) != 0;
    // The masters hear of a refusal before this session is let go, which ends the pairing.
    if (proxied && status != 0) smpp_proxy_bind_reply(cc, status);
    if (status != 0) {
        if (proxied) {
            cc_setreaderstate(cc, ZOTTHREADSTATE_IDLE);
            cc_setidle(cc);
        } else {
            connector_connect_error(cc, nullptr, CONNECTOR_EVENT_LOGIN, 0, status);
        }
    } else {
        smpp_bind(cc, op->header.command_id);
        // Under userlock, with which the end of the session lets the name go.
        char *systemid;
        {
            mutex_guard_t g(cc->userlock);
            if (op->system_id.len > 0) {
                zot_free(cc->systemid);
                cc->systemid = xstrdup(vbuf_tostring(&op->system_id));
            }
            systemid = xstrdup(cc->systemid ? cc->systemid : "");
        }
        connector_log(XLOG_INFO, CONNECTOR_EVENT_LOGIN, cc,
                      logdata_create2(LOGDATA_FLAG_OK, 0, systemid));
        zot_free(systemid);
        cc->failedconnects = 0;
    }
    {
        mutex_guard_t g(cc->queuelock);
        SLOG(cc, XLOG_DEBUG2, "%s: %s logged in, cc->qe at %p proxy_state %d\n", __func__,
             ccname(cc), static_cast<void *>(cc->qe), cc_proxy_state(cc));
    }
    if (proxied && status == 0) smpp_proxy_bind_reply(cc, status);
    (void)c;
    cc->reason = status;
    send_event(cc, CSM_EVENT_GOT_BIND_RESPONSE, &status);
}

// Requests whose intake draws a message id: a message or a receipt.
bool draws_id(unsigned int command_id) {
    return command_id == SMPP_SUBMIT_SM || command_id == SMPP_DELIVER_SM ||
           command_id == SMPP_DATA_SM || command_id == SMPP_SUBMIT_MULTI;
}

// When the id window is used up, the ids for every message already read behind this one are
// reserved together, so that a read of many messages costs one sync of the id file.
void reserve_ids_for_read(connectorchild_t *cc, const smpp_header_t *h) {
    if (!draws_id(h->command_id)) return;
    if (seqno_reserve_held(1)) return;  // a steady flow has its next window written ahead
    long n = 1;
    const FaxData *fd = cc->FD;
    if (fd) {
        constexpr long kMaxAhead = 256;
        int at = fd->rinx;
        while (n < kMaxAhead && fd->n - at >= int(SMPP_HEADER_SIZE)) {
            const unsigned char *p = fd->rbuf + at;
            uint32_t len = bytes_get_be32(p);
            uint32_t id = bytes_get_be32(p + 4);
            if (len < SMPP_HEADER_SIZE) break;
            if (draws_id(id)) n++;
            if (len > uint32_t(fd->n - at)) break;
            at += int(len);
        }
    }
    seqno_reserve(n);  // a failure shows again at the draw, which answers the message
}

}  // namespace

extern "C" {

/* Session version ------------------------------------------------------------------------ */

int smpp_session_version(connectorchild_t *cc) {
    return cc ? int(reinterpret_cast<intptr_t>(cc->driverinfo)) : 0;
}

void smpp_set_session_version(connectorchild_t *cc, int version) {
    if (cc) cc->driverinfo = reinterpret_cast<void *>(intptr_t(version));
}

/* Reading --------------------------------------------------------------------------------- */

int smpp_read_operation(connectorchild_t *cc, smpp_op_t *op, deadline_t *deadline) {
    SLOG(cc, XLOG_DEBUG, "%s: %s enter\n", __func__, ccname(cc));
    unsigned char hb[SMPP_HEADER_SIZE];
    vbuf_t hdr;
    char harea[64];
    vbuf_initbuf(&hdr, harea, sizeof harea);
    int missing = cc_interruptable_read(cc, &hdr, SMPP_HEADER_SIZE, deadline);
    if (missing != 0) {
        int ret = missing == SMPP_HEADER_SIZE ? -1 : -2;
        // Part of a header and then nothing within the time: the session is ours to end.
        if (missing > 0 && missing < SMPP_HEADER_SIZE)
            cc_note_end(cc, "closed by kuvd: a PDU header stopped halfway");
        SLOG(cc, XLOG_DEBUG2, "%s: %s ret=%d errno=%d\n", __func__, ccname(cc), ret, errno);
        vbuf_freeptr(&hdr);
        return ret;
    }
    memcpy(hb, hdr.ptr, SMPP_HEADER_SIZE);
    vbuf_freeptr(&hdr);
    xpdudump("smpp header", hb, SMPP_HEADER_SIZE);
    smpp_parse_header(hb, &op->header);
    // The peer's command_length is any 32-bit value: it is shown as read, never summed in int.
    uint32_t command_length = uint32_t(op->header.datalen) + uint32_t(SMPP_HEADER_SIZE);
    SLOG(cc, XLOG_DEBUG, "%s: %s len=%u command_id=%x command_status=%d trn=%d\n", __func__,
         ccname(cc), unsigned(command_length), op->header.command_id, op->header.command_status,
         op->header.trn);
    uint32_t skip = 0;
    smpp_frame_t fr = smpp_frame_check(&op->header, &skip);
    if (fr != SMPP_FRAME_OK) {
        SLOG(cc, XLOG_DEBUG, "%s: %s invalid data length %u\n", __func__, ccname(cc),
             unsigned(uint32_t(op->header.datalen)));
        op->header.command_id = 0;
        return 2;
    }
    if (op->header.datalen == 0) return 0;
    // The body gets a second of its own, unless it is in the buffer already (as it mostly is
    // while answers flow): then it is taken without a look at the clock.
    deadline_t body;
    deadline_t *bodyd = deadline;
    const FaxData *fd = cc->FD;
    if (!deadline || !fd || fd->n - fd->rinx < op->header.datalen) {
        deadline_init_usecs(1, 0, &body);
        bodyd = &body;
    }
    vbuf_init(&op->data);
    missing = cc_interruptable_read(cc, &op->data, op->header.datalen, bodyd);
    if (missing != 0) {
        SLOG(cc, XLOG_ERROR, "%s: %s read data failed for op %x trn %d ret %d\n", __func__,
             ccname(cc), op->header.command_id, op->header.trn, missing);
        if (missing > 0) cc_note_end(cc, "closed by kuvd: a PDU body did not arrive in time");
        return -2;
    }
    // A bind's body holds its password; the PDU line shows its fields with the password masked.
    if (!is_bind(op->header.command_id)) xpdudump("smpp body", op->data.ptr, op->data.len);
    int rc = smpp_decode_opdata(op, smpp_session_version(cc), ccname(cc));
    if (rc != 0) {
        SLOG(cc, XLOG_ERROR, "%s: %s parse data failed for op %x trn %d ret %d\n", __func__,
             ccname(cc), op->header.command_id, op->header.trn, rc);
        return -3;
    }
    return 0;
}

int smpp_read_and_process(connectorthread_t *ct, smpp_op_t *op, deadline_t *deadline) {
    connectorchild_t *cc = ct->cc;
    int rc = smpp_read_operation(cc, op, deadline);
    if (rc == 0) {
        reserve_ids_for_read(cc, &op->header);
        profiling_t prof{};  // a start of zero: profiling turned on meanwhile times nothing
        profiling_init(&prof);
        // Timed only while profiling is on: a PDU read otherwise costs no clock reading here.
        if (profiling_on()) profiling_start(&prof);
        vbuf_t id;
        char idarea[64];
        vbuf_initbuf(&id, idarea, sizeof idarea);
        rc = smpp_process(ct, op, &id);
        if (rc == 0 && profiling_on()) {
            vbuf_t what;
            vbuf_init0(&what);
            vbuf_append(&what, "incoming ");
            vbuf_append(&what, smpp_opname(op->header.command_id));
            sappendf(&what, " (0x%08lx)", static_cast<unsigned long>(op->header.command_id));
            profiling_complete_op(&prof, &what, ccname(cc), &id, 0);
            vbuf_freeptr(&what);
        }
        vbuf_freeptr(&id);
        return rc;
    }
    if (rc == 2) {
        // The header read as the next PDU's would be garbage: answer, then pass over the
        // announced body (nothing of it is kept), or end the session when there is none to
        // pass over or it does not come.
        uint32_t skip = 0;
        smpp_header_t h = op->header;
        smpp_frame_t fr = smpp_frame_check(&h, &skip);
        smpp_pdudump2(cc, &h, nullptr, 1, 0);
        write_nack(ct, SMPP_ESME_RINVCMDLEN, h.trn);
        if (fr == SMPP_FRAME_TOOSHORT) {
            cc_note_end(cc, "closed by kuvd: a PDU length shorter than its header");
            return -2;
        }
        deadline_t d;
        deadline_init_usecs(SMPP_SKIP_SECONDS, 0, &d);
        int skipped = skip_body(cc, skip, &d);
        if (skipped != 0) {
            SLOG(cc, XLOG_ERROR, "%s: %s body of %u bytes did not arrive, ending the session\n",
                 __func__, ccname(cc), skip);
            if (skipped == -2)
                cc_note_end(cc, "closed by kuvd: the body of an oversized PDU did not arrive");
            return -2;
        }
        return 2;
    }
    if (rc == -3) {
        // The body was read to its end, so the stream stays in step: a request is told.
        smpp_pdudump2(cc, &op->header, nullptr, 1, 0);
        if (smpp_nack_wanted(&op->header)) write_nack(ct, SMPP_ESME_RINVCMDLEN, op->header.trn);
        return -1;
    }
    return rc;
}

int smpp_readop(connectorthread_t *ct, deadline_t *deadline) {
    char area[4096];
    smpp_op_t op;
    smpp_op_init(&op, area, sizeof area);
    int rc = smpp_read_and_process(ct, &op, deadline);
    smpp_op_clear(&op);
    return rc;
}

/* Writing --------------------------------------------------------------------------------- */

int smpp_push_record(connectorthread_t *ct, const smpp_header_t *header, const vbuf_t *body,
                     qepdu_t *pdu) {
    connectorchild_t *cc = ct->cc;
    unsigned int id = header->command_id;
    bool request = (id & SMPP_RESP) == 0;
    if (cc->proxyinfo && request && id != SMPP_UNBIND &&
        (cc_getproxyflags(cc) & PROXY_FLAG_CLOSING)) {
        SLOG(cc, XLOG_DEBUG2, "%s: %s not pushing to a disconnecting proxy\n", __func__,
             ccname(cc));
        if (pdu) {
            if (pdu->qe) pdu->qe->op_after_unlock = QE_OP_FREE;
            qepdu_free(pdu);
        }
        return 0;
    }
    int len = body ? int(body->len) : 0;
    oppending_t *op = oppending_create();
    smpp_build_header(&op->vbuf, header, len + SMPP_HEADER_SIZE);
    if (len > 0) vbuf_append2(&op->vbuf, body->ptr, len);
    if (!is_bind(id)) xpdudump("smpp write", op->vbuf.ptr, op->vbuf.len);
    SLOG(cc, XLOG_DEBUG, "%s: %s cmdid=0x%02x len=%d\n", __func__, ccname(cc), id,
         len + SMPP_HEADER_SIZE);
    if (!(ct->flags & (CT_FLAG_READER | CT_FLAG_WRITER))) {
        // A snapshot made outside the instance's threads writes straight to the connection.
        fd_write_vbuf(cc->FD, &op->vbuf);
        if (pdu) qepdu_free(pdu);
        oppending_free(op);
        return 0;
    }
    op->trn = header->trn;
    op->operation = id;
    op->qepdu = pdu;
    int flags = 0;
    if (is_bind(id) || is_bind_resp(id)) flags |= OP_FLAG_LOGIN;
    if (id == SMPP_SUBMIT_SM || id == SMPP_DELIVER_SM || id == SMPP_REPLACE_SM ||
        id == SMPP_SUBMIT_MULTI || id == SMPP_DATA_SM)
        flags |= OP_FLAG_MESSAGE;
    if (id == SMPP_UNBIND) flags |= OP_FLAG_LOGOUT;
    if (id != SMPP_UNBIND) flags |= OP_FLAG_ACTIVITY;
    if (cc_getproxyflags(cc) & PROXY_FLAG_RAW)
        flags |= OP_FLAG_ENDS_QE;
    else if (request)
        flags |= OP_FLAG_REQUEST;
    op->flags = flags;
    return ct_add_pending(ct, op);
}

int smpp_push_op(connectorthread_t *ct, unsigned int command_id, smpp_build_func_t build,
                 smpp_build_arg_t *arg) {
    connectorchild_t *cc = ct->cc;
    smpp_build_arg_t local;
    if (!arg) {
        memset(&local, 0, sizeof local);
        smpp_op_init(&local.op, local.buf, sizeof local.buf);
        arg = &local;
    }
    arg->command_id = command_id;
    arg->op.header.command_id = command_id;
    arg->op.header.command_status = 0;
    if (build) {
        int rc = build(ct, arg);
        if (rc != 0) {
            if (arg == &local) smpp_op_clear(&local.op);
            return rc;
        }
    }
    // The whole PDU the encoding also writes is not what goes out (the record carries the
    // body): a buffer on the stack takes it without a heap block for each PDU.
    char whole[1024];
    vbuf_t pdu;
    vbuf_initbuf(&pdu, whole, sizeof whole);
    int version = smpp_session_version(cc);
    if (smpp_op_encode(&arg->op, &pdu, version) != 0) {
        SLOG(cc, XLOG_WARNING, "%s: %s cannot encode op 0x%x\n", __func__, ccname(cc), command_id);
        vbuf_freeptr(&pdu);
        if (arg == &local) smpp_op_clear(&local.op);
        return -1;
    }
    vbuf_freeptr(&pdu);
    arg->op.header.trn = cc_trninc(cc);
    int hide = arg->qepdu && (arg->qepdu->flags & QEPDU_FLAG_NOT_PERSISTED) ? 1 : 0;
    smpp_pdudump2(cc, &arg->op.header, &arg->op, 0, hide);
    int rc = smpp_push_record(ct, &arg->op.header, &arg->op.data, arg->qepdu);
    arg->qepdu = nullptr;
    if (arg == &local) smpp_op_clear(&local.op);
    return rc;
}

int smpp_push_op_qepdu(connectorthread_t *ct, unsigned int command_id, smpp_build_func_t build,
                       qepdu_t *pdu) {
    // Every message sent is built here: the record lives on the stack (the PDU's bytes are
    // copied into the pending operation before it returns), and its body's buffer is only
    // written where the encoding puts bytes, not cleared first.
    smpp_build_arg_t arg;
    arg.command_id = 0;
    arg.username = arg.password = nullptr;
    smpp_op_init(&arg.op, arg.buf, sizeof arg.buf);
    arg.qepdu = pdu;
    int rc = smpp_push_op(ct, command_id, build, &arg);
    // A refused build leaves the PDU record with the engine, which fails it.
    smpp_op_clear(&arg.op);
    return rc;
}

int smpp_send_response(connectorthread_t *ct, smpp_op_t *resp) {
    char whole[512];
    vbuf_t pdu;
    vbuf_initbuf(&pdu, whole, sizeof whole);
    if (smpp_op_encode(resp, &pdu, smpp_session_version(ct->cc)) != 0) {
        // A response that cannot carry its body goes out without one.
        vbuf_init(&resp->data);
        resp->header.datalen = 0;
    }
    vbuf_freeptr(&pdu);
    smpp_pdudump2(ct->cc, &resp->header, resp, 0, 0);
    return smpp_push_record(ct, &resp->header, &resp->data, nullptr);
}

/* Binds ----------------------------------------------------------------------------------- */

void smpp_bind(connectorchild_t *cc, unsigned int command_id) {
    SLOG(cc, XLOG_DEBUG2, "%s: %s in state %d\n", __func__, ccname(cc), int(cc_getstate(cc)));
    cc_setstate(cc, ZOTTHREADSTATE_BOUND);
    switch (command_id & ~SMPP_RESP) {
        case SMPP_BIND_TRANSMITTER:
            cc_setbindtype(cc, BINDTYPE_TX);
            break;
        case SMPP_BIND_RECEIVER:
            send_event(cc, CSM_EVENT_CAN_RECEIVE, nullptr);
            cc_setbindtype(cc, BINDTYPE_RX);
            break;
        case SMPP_BIND_TRANSCEIVER:
            send_event(cc, CSM_EVENT_CAN_RECEIVE, nullptr);
            cc_setbindtype(cc, BINDTYPE_TRX);
            break;
        default:
            break;
    }
    int bt = cc_getbindtype(cc);
    SLOG(cc, XLOG_DEBUG2, "%s: %s now has bind type %d\n", __func__, ccname(cc), bt < 0 ? 0 : bt);
}

int smpp_do_login(connectorthread_t *ct, smpp_op_t *op) {
    connectorchild_t *cc = ct->cc;
    connector_t *c = cc->connector;
    int version = smpp_version_from_wire(op->interface_version);
    smpp_set_session_version(cc, version);
    SLOG(cc, XLOG_DEBUG, "%s: %s bind version %d\n", __func__, ccname(cc), version);
    if ((connector_getflags(c, CONNECTOR_FLAGS2) & CONNECTOR_FLAG2_INTERFACEVERSION) &&
        c->interfaceversion > 0 && c->interfaceversion < version) {
        SLOG(cc, XLOG_INFO,
             "%s: %s client connected with interfaceversion %d, maximum %d is allowed\n", __func__,
             ccname(cc), version, c->interfaceversion);
        return SMPP_ESME_RBINDFAIL;
    }
    if (accessuser_login(cc, vbuf_tostring(&op->system_id), vbuf_tostring(&op->password)) !=
        ACCESS_OK) {
        // The client is owed its bind response: the session ends once the reply is written
        // (going idle at once would close the connection under the reply).
        cc_setflags(cc, CC_FLAG_DROP);
        return SMPP_ESME_RINVPASWD;
    }
    smpp_bind(cc, op->header.command_id);
    send_event(cc, CSM_EVENT_GOT_BIND_REQUEST, nullptr);
    return 0;
}

int smpp_handle_login(connectorthread_t *ct, smpp_op_t *op) {
    if (bound(ct)) return SMPP_ESME_RALYBND;
    return smpp_do_login(ct, op);
}

unsigned int smpp_bind_command(int mode, int version) {
    if (mode == 1) return SMPP_BIND_TRANSMITTER;
    if (mode == 2) return SMPP_BIND_RECEIVER;
    return version < 34 ? SMPP_BIND_TRANSMITTER : SMPP_BIND_TRANSCEIVER;
}

namespace {

int build_bind(connectorthread_t *ct, smpp_build_arg_t *arg) {
    connectorchild_t *cc = ct->cc;
    connector_t *c = cc->connector;
    smpp_op_t *op = &arg->op;
    sset(&op->system_id, arg->username ? arg->username : "");
    sset(&op->password, arg->password ? arg->password : "");
    const char *st = connector_option_get(c, QRP_KEY_SYSTEMTYPE);
    sset(&op->system_type, st ? st : "");
    int version = c->interfaceversion > 0 ? c->interfaceversion : 34;
    smpp_set_session_version(cc, version);
    op->interface_version = smpp_version_to_wire(version);
    op->addr_ton = int(connector_option_getint(c, QRP_KEY_AUTHTON, 0));
    op->addr_npi = int(connector_option_getint(c, QRP_KEY_AUTHNPI, 0));
    // ADDRESSRANGE has no message option key yet, so the range goes out empty.
    return 0;
}

}  // namespace

int smpp_op_bind(connectorthread_t *ct, unsigned int command_id, const char *system_id,
                 const char *password) {
    smpp_build_arg_t *arg = static_cast<smpp_build_arg_t *>(zot_calloc(1, sizeof *arg));
    smpp_op_init(&arg->op, arg->buf, sizeof arg->buf);
    arg->username = system_id;
    arg->password = password;
    int rc = smpp_push_op(ct, command_id, build_bind, arg);
    smpp_op_clear(&arg->op);
    zot_free(arg);
    return rc;
}

int smpp_login(connectorthread_t *ct, QE *qe) {
    connectorchild_t *cc = ct->cc;
    connector_t *c = cc->connector;
    // A relayed client bind is answered for the partner, which binds with its own settings.
    if (qe && (cc_getproxyflags(cc) & PROXY_FLAG_RAW) && smpp_login_raw(ct, qe)) return 0;
    if (cc_getproxystate(cc) == 0) qe = nullptr;
    SLOG(cc, XLOG_DEBUG, "%s: %s qe `%s' at %p proxy state %d\n", __func__, ccname(cc),
         qe ? qe_id_s(qe) : "", static_cast<void *>(qe), cc_proxy_state(cc));
    const char *user = connector_option_get(c, QRP_KEY_USERNAME);
    if ((!user || !*user) && qe) user = qe_option_get(qe, QRP_KEY_USERNAME);
    const char *pw = connector_option_get(c, QRP_KEY_PASSWORD);
    if ((!pw || !*pw) && qe) pw = qe_option_get(qe, QRP_KEY_PASSWORD);
    int mode = cc_getproxystate(cc) != 0 && cc_getbindtype(cc) > 0 ? cc_getbindtype(cc)
                                                                   : (c->mode > 0 ? c->mode : 3);
    SLOG(cc, XLOG_DEBUG2, "%s: %s connector mode %d ct->bindtype %d => bindmode %d\n", __func__,
         ccname(cc), c->mode, int(ct->bindtype), mode);
    int version = c->interfaceversion > 0 ? c->interfaceversion : 34;
    return smpp_op_bind(ct, smpp_bind_command(mode, version), user ? user : "", pw ? pw : "");
}

/* Unbind, keepalive, retries ---------------------------------------------------------------- */

int smpp_op_unbind(connectorthread_t *ct) {
    return smpp_push_op(ct, SMPP_UNBIND, nullptr, nullptr);
}

int smpp_logout(connectorthread_t *ct) {
    SLOG(ct->cc, XLOG_DEBUG, "%s: %s\n", __func__, ccname(ct->cc));
    int rc = smpp_op_unbind(ct);
    // Why the session is logged out (idle timeout, a close asked for, an expired request).
    const char *why = __atomic_load_n(&ct->cc->endreason, __ATOMIC_ACQUIRE);
    connector_log(XLOG_INFO, CONNECTOR_EVENT_LOGOUT, ct->cc,
                  logdata_create2(LOGDATA_FLAG_OK, rc, why ? why : "logout"));
    return rc;
}

int smpp_op_enquire_link(connectorthread_t *ct) {
    return smpp_push_op(ct, SMPP_ENQUIRE_LINK, nullptr, nullptr);
}

void smpp_keepalive(connectorthread_t *ct, void *) {
    smpp_op_enquire_link(ct);
}

void smpp_update_retries(connectorchild_t *cc, int level, int command, int status) {
    SLOG(cc, XLOG_DEBUG, "%s: %s level %d command %d status %d\n", __func__, ccname(cc), level,
         command, status);
    // A failed connect or bind keeps the connection level's defaults: the entry is retried and
    // the failure counts as a failed connect, so that MAXFAILEDCONNECTS ends a run of them in
    // the MAXFAIL sleep without a retry scheme too.
    if (level == 0) cc->retryflags = RETRYINFO_RETRY | RETRYINFO_FAILEDCONNECT;
    if (level != 0 && (status == 20 || status == 88)) {
        cc->retryflags |= 1;
        cc->holddelay.tv_sec = 1;
        cc->holddelay.tv_usec = 0;
        // A full queue or a rate passed at the SMSC: the whole session waits, not only the
        // refused message, or the next requests meet the same refusal.
        cc_hold_sending(cc, &cc->holddelay);
    }
}

/* The dispatcher ---------------------------------------------------------------------------- */

}  // extern "C"

// The dispatcher's steps have C++ results, so they stand outside the C block.
namespace {

// smpp_request_t - what a request read decided: whether it is answered now and with which
// status, and the session event that follows the answer
struct smpp_request_t {
    bool answer = true;
    int status = 0;
    csm_event_t event = CSM_EVENT_NONE;
};

// smpp_dispatch_bind - a bind taken is answered with our system_id; a paired client's is
// relayed and answered when a partner has answered it (cr->delayed)
smpp_request_t smpp_dispatch_bind(connectorthread_t *ct, smpp_op_t *op, connectorresp_t *cr,
                                  smpp_op_t *resp) {
    connectorchild_t *cc = ct->cc;
    smpp_request_t d;
    // Marked before the bind can make the session bound: the writer sends nothing of
    // the queue until the bind_resp is in its write.
    __atomic_store_n(&cc->login_reply_owed, 1, __ATOMIC_RELEASE);
    d.status = smpp_handle_login(ct, op);
    // A paired client is answered when a partner has answered its relayed bind.
    if (d.status == 0 && smpp_proxy_login(ct, op)) {
        __atomic_store_n(&cc->login_reply_owed, 0, __ATOMIC_RELEASE);
        cr->delayed = 1;
        return d;
    }
    if (d.status == 0) {
        const char *sid = connector_option_get(cc->connector, QRP_KEY_USERNAME);
        sset(&resp->system_id, sid ? sid : "");
        resp->sc_interface_version = smpp_session_version(cc) > 33 ? 0x34 : 0x33;
        d.event = CSM_EVENT_BIND_RESPONSE_SENT;
    }
    return d;
}

// smpp_dispatch_unbind - the peer's unbind logged; a paired client's is answered once its
// partners are gone, any other one's now
smpp_request_t smpp_dispatch_unbind(connectorthread_t *ct, smpp_op_t *op) {
    connectorchild_t *cc = ct->cc;
    smpp_request_t d;
    connector_log(XLOG_INFO, CONNECTOR_EVENT_LOGOUT, cc,
                  logdata_create2(LOGDATA_FLAG_OK, 0, "by the peer"));
    // A paired client's unbind is answered once its partners are gone.
    if (smpp_proxy_logout(ct, op)) {
        d.answer = false;
        return d;
    }
    d.event = CSM_EVENT_GOT_UNBIND_REQUEST;
    // Marked before the answer is queued, so that the writer takes no further entry
    // for a session whose unbind_resp may already be on its way.
    __atomic_store_n(&cc->unbindreceived, op->header.trn, __ATOMIC_RELEASE);
    return d;
}

// smpp_dispatch_request - a request handled by its kind, refused unless bound where it needs a
// bind, an unknown one nacked; what is decided for its answer
smpp_request_t smpp_dispatch_request(connectorthread_t *ct, smpp_op_t *op, connectorresp_t *cr,
                                     smpp_op_t *resp, connectorchild_t *proxycc, vbuf_t *id) {
    connectorchild_t *cc = ct->cc;
    smpp_request_t d;
    switch (op->header.command_id) {
        case SMPP_BIND_RECEIVER:
        case SMPP_BIND_TRANSMITTER:
        case SMPP_BIND_TRANSCEIVER:
            return smpp_dispatch_bind(ct, op, cr, resp);
        case SMPP_QUERY_SM:
            d.status = bound(ct) ? smpp_handle_query(cc, op, cr) : SMPP_ESME_RINVBNDSTS;
            break;
        case SMPP_SUBMIT_SM:
        case SMPP_DELIVER_SM:
        case SMPP_DATA_SM:
            d.status = smpp_handle_message(ct, op, cr, proxycc, id);
            break;
        case SMPP_UNBIND:
            return smpp_dispatch_unbind(ct, op);
        case SMPP_REPLACE_SM:
            d.status = bound(ct) ? smpp_handle_replace(ct, op) : SMPP_ESME_RINVBNDSTS;
            break;
        case SMPP_CANCEL_SM:
            d.status = bound(ct) ? smpp_handle_cancel(cc, op) : SMPP_ESME_RINVBNDSTS;
            break;
        case SMPP_ENQUIRE_LINK:
            d.status = bound(ct) ? 0 : SMPP_ESME_RINVBNDSTS;
            break;
        case SMPP_ALERT_NOTIFICATION:
            d.answer = false;
            break;
        default:
            // outbind, submit_multi and unassigned ids
            resp->header.command_id = SMPP_GENERIC_NACK;
            d.status = SMPP_ESME_RINVCMDID;
            break;
    }
    return d;
}

// smpp_answer_request - the answer written unless none is owed or a partner gives it later,
// then the event; the write's result (0 when nothing was written)
int smpp_answer_request(connectorthread_t *ct, smpp_op_t *resp, const smpp_request_t &d,
                        const connectorresp_t &cr) {
    int ret = 0;
    if (d.answer && !cr.delayed) {
        resp->header.command_status = d.status;
        ret = smpp_send_response(ct, resp);
    }
    if (d.event != CSM_EVENT_NONE) send_event(ct->cc, d.event, nullptr);
    smpp_op_clear(resp);
    return ret;
}

// smpp_dispatch_response - a bind or unbind response changes the session (*event for an
// unbind's); false when the response ends here: an incoming session binds nowhere, so a bind
// response there is a failed login
bool smpp_dispatch_response(connectorthread_t *ct, smpp_op_t *op, csm_event_t *event) {
    connectorchild_t *cc = ct->cc;
    switch (op->header.command_id) {
        case SMPP_BIND_RECEIVER_RESP:
        case SMPP_BIND_TRANSMITTER_RESP:
        case SMPP_BIND_TRANSCEIVER_RESP:
            if (cc->connector->type == CONNECTOR_TYPE_INCOMING) {
                SLOG(cc, XLOG_WARNING, "%s: %s Invalid bind response from IP %s.\n", __func__,
                     ccname(cc), cc->remoteip ? cc->remoteip : "");
                connector_connect_error(cc, nullptr, CONNECTOR_EVENT_LOGIN, 0, 3);
                return false;
            }
            handle_bind_response(ct, op);
            break;
        case SMPP_UNBIND_RESP:
            cc_setreaderstate(cc, ZOTTHREADSTATE_IDLE);
            cc_setstate(cc, ZOTTHREADSTATE_CONNECTED);
            cc_setflags(cc, CC_FLAG_ABORT);
            *event = CSM_EVENT_GOT_UNBIND_RESPONSE;
            break;
        default:
            break;
    }
    return true;
}

// smpp_complete_response - the engine matches the response to its request, given the message
// id as it wants it; then the event of an unbind response
void smpp_complete_response(connectorthread_t *ct, smpp_op_t *op, csm_event_t event) {
    connectorchild_t *cc = ct->cc;
    connector_t *c = cc->connector;
    unsigned int cmd = op->header.command_id;
    int respstatus = op->header.command_status;
    vbuf_t *smscid = &op->messageid;
    if ((cmd == SMPP_SUBMIT_SM_RESP || cmd == SMPP_DELIVER_SM_RESP || cmd == SMPP_DATA_SM_RESP) &&
        (connector_getflags(c, CONNECTOR_FLAGS1) & CONNECTOR_FLAG_HEXID) && smscid->len > 0)
        smpp_hex_to_decimal(cc, smscid);
    if (cmd == SMPP_QUERY_SM_RESP) respstatus = smpp_statustoqrp(op->message_state);
    // An accepted submission must name the message; "" tells the engine that this one
    // left its message_id empty.
    const char *given = smscid->len > 0 ? vbuf_tostring(smscid) : nullptr;
    if (!given && op->header.command_status == 0 &&
        (cmd == SMPP_SUBMIT_SM_RESP || cmd == SMPP_DATA_SM_RESP))
        given = "";
    connector_handle_response(ct, op->header.trn, cmd & ~SMPP_RESP, op->header.command_status,
                              given, respstatus, nullptr, cmd == SMPP_UNBIND_RESP);
    if (is_bind_resp(cmd)) {
        // the event went with the bind response itself
    } else if (event != CSM_EVENT_NONE) {
        send_event(cc, event, nullptr);
    }
}

}  // namespace

extern "C" {

// smpp_process - a PDU read: a response goes to the engine, a request is handled and
// answered; -1 for a request that a closing paired session passes over, the relay's result on
// a raw session, else the result of queueing the answer (0 for a response or when none is owed)
int smpp_process(connectorthread_t *ct, smpp_op_t *op, vbuf_t *id) {
    connectorchild_t *cc = ct->cc;
    connector_t *c = cc->connector;
    ct_update2(ct, CT_UPDATE_STATES);
    int pflags = cc->proxyinfo ? cc_getproxyflags(cc) : 0;
    unsigned int cmd = op->header.command_id;
    SLOG(cc, XLOG_DEBUG,
         "%s: %s cmd=0x%08lx trn=%d status=%d proxy state %d proxyinfo flags 0x%02x\n", __func__,
         ccname(cc), static_cast<unsigned long>(cmd), op->header.trn, op->header.command_status,
         cc_proxy_state(cc), pflags);
    smpp_pdudump2(cc, &op->header, op, 1, 0);
    bool request = (cmd & SMPP_RESP) == 0;
    if (request && (pflags & (PROXY_FLAG_LOGOUT_SENT | PROXY_FLAG_CLOSING))) {
        SLOG(cc, XLOG_DEBUG2, "%s: %s proxy shutting down, skipping this\n", __func__, ccname(cc));
        return -1;
    }
    if (pflags & PROXY_FLAG_RAW) return smpp_process_raw(ct, op);

    // Only a request is answered: a response read (most PDUs of an outgoing session) makes
    // no answer record.
    char rarea[1024];
    smpp_op_t resp;
    if (request) {
        smpp_op_init(&resp, rarea, sizeof rarea);
        resp.header.command_id = cmd | SMPP_RESP;
        resp.header.command_status = 0;
        resp.header.trn = op->header.trn;
    }
    if (c->esmclass_clearmask != 0 && op->esm_class >= 0) op->esm_class &= ~c->esmclass_clearmask;
    connectorchild_t *proxycc = connector_getmyproxycc(cc);
    if (!request) {
        csm_event_t event = CSM_EVENT_NONE;
        if (smpp_dispatch_response(ct, op, &event)) smpp_complete_response(ct, op, event);
        return 0;
    }
    connectorresp_t cr = {0, nullptr, &resp};
    smpp_request_t d = smpp_dispatch_request(ct, op, &cr, &resp, proxycc, id);
    return smpp_answer_request(ct, &resp, d, cr);
}

/* Driver slots ------------------------------------------------------------------------------ */

namespace {
int smpp_readoperation_slot(connectorthread_t *ct, deadline_t *deadline) {
    return smpp_readop(ct, deadline);
}
int smpp_keepalive_slot(connectorthread_t *ct) {
    return smpp_op_enquire_link(ct);
}
void smpp_clear_trn_slot(connectorchild_t *, int) {}
void smpp_trninfo_free_slot(connectorchild_t *) {}
void smpp_trninfo_init_slot(connectorchild_t *) {}
}  // namespace

void smpp_func_setup(connector_t *connector) {
    connector->func_keepalive = smpp_keepalive_slot;
    connector->func_login = smpp_login;
    connector->func_logout = smpp_logout;
    connector->func_pollreceive = smpp_keepalive;
    connector->func_readoperation = smpp_readoperation_slot;
    connector->func_send = smpp_send;
    connector->func_clear_trn = smpp_clear_trn_slot;
    connector->func_trninfo_free = smpp_trninfo_free_slot;
    connector->func_trninfo_init = smpp_trninfo_init_slot;
    connector->func_update_id = smpp_update_id;
    connector->func_update_retries = smpp_update_retries;
    smpp_initialize_regexps();
    populate_ucp_to_smpp_map(connector);
}

}  // extern "C"
