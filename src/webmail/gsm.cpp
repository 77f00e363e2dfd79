// The GSM modem connector: a modem or phone in PDU mode, on a serial line or behind a
// terminal server, sends queued messages one TPDU at a time and, when polling is configured,
// hands on the messages stored in it. Every exchange is a command line and the result lines
// read back within a bounded wait; nothing is pipelined.
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "connectors/connector-complete.h"
#include "connectors/connector-log.h"
#include "connectors/connector-logline.h"
#include "connectors/connector-pacing.h"
#include "connectors/connector-refresh.h"
#include "connectors/connector-send.h"
#include "connectors/connector-session.h"
#include "connectors/connector-split.h"
#include "connectors/connector-threads.h"
#include "connectors/connector-window.h"
#include "connectors/connector.h"
#include "connectors/connectorqueue.h"
#include "foundation/io.h"
#include "foundation/log.h"
#include "foundation/util.h"
#include "foundation/vbuf.h"
#include "messages/queue.h"
#include "webmail/webmail.h"

namespace {

constexpr int kMaxListed = 100;  // messages handed on per poll; the rest wait in the modem

// PDU log lines go to the connector's PDU facility when it logs PDUs.
#define GSM_PDULOG(cc, ...)                                                                   \
    do {                                                                                      \
        if ((cc) && (cc)->connector && (connector_logpdu(cc) & 1))                            \
            xlog_cb3(nullptr, nullptr, (cc)->connector->name, (cc)->connector->rotate_params, \
                     XLOG_FAC_PDU | XLOG_INFO, __VA_ARGS__);                                  \
    } while (0)

bool begins(const char *s, const char *prefix) {
    return strncmp(s, prefix, strlen(prefix)) == 0;
}

int write_raw(connectorchild_t *cc, const std::string &bytes) {
    KUVSocket *fb = fd_fb_get(cc->FD);
    int rc = fb_isvalid(fb) && xbwrite(fb, bytes.data(), int(bytes.size())) == int(bytes.size())
                 ? 0
                 : -1;
    fd_fb_release(fb);
    return rc;
}

bool line_open(connectorchild_t *cc) {
    KUVSocket *fb = fd_fb_get(cc->FD);
    bool open = fb_isvalid(fb);
    fd_fb_release(fb);
    return open;
}

bool is_bound(connectorchild_t *cc) {
    return cc_getstate(cc) == ZOTTHREADSTATE_BOUND;
}

void connect_failed(connectorthread_t *ct, int code) {
    connector_connect_error(ct->cc, nullptr, CONNECTOR_EVENT_CONNECT, 0, code);
}

// Waits up to secs unless the engine already put the instance to rest; true when the
// thread is told to stop meanwhile.
bool rest(connectorthread_t *ct, int secs) {
    if (cc_getstate(ct->cc) == ZOTTHREADSTATE_ERROR) return false;
    for (int i = 0; i < secs * 10; i++) {
        int dobreak = 0, docontinue = 0;
        ct_update_for_outgoing(ct, &dobreak, &docontinue);
        if (dobreak) return true;
        xpause(100);
    }
    return false;
}

struct Listed {
    int index, stat;
    std::string pdu;
};

}  // namespace

extern "C" {

int should_be_ignored(const char *line) {
    if (!line) return 0;
    return strcmp(line, "CONNECTED") == 0 || strcmp(line, "RING") == 0 || begins(line, "+CMTI:") ||
           line[0] == '^';
}

int gsm_send_logged(connectorchild_t *cc, const char *line) {
    if (!cc || !cc->FD) return -1;
    KUVSocket *fb = fd_fb_get(cc->FD);
    int rc = fb_isvalid(fb) ? send_line(fb, line) : -1;
    fd_fb_release(fb);
    GSM_PDULOG(cc, "%s Write: `%s'\n", ccname(cc), line);
    return rc < 0 ? -1 : 0;
}

int gsm_read_logged(connectorchild_t *cc, int tenths) {
    if (!cc || !cc->FD) return -1;
    FaxData *FD = cc->FD;
    deadline_t deadline;
    deadline_init(tenths, &deadline);
    for (;;) {
        int rc = mread_message(FD, &deadline);
        GSM_PDULOG(cc, "%s Read: `%s' (status %d)\n", ccname(cc), FD->msgtxt, FD->message);
        if (rc != 0) return rc;
        if (!should_be_ignored(FD->msgtxt)) return 0;
    }
}

int gsm_read_logged_line(connectorchild_t *cc, char *buf, int size) {
    if (!cc || !cc->FD || !buf || size < 2) return -1;
    for (;;) {
        KUVSocket *fb = fd_fb_get(cc->FD);
        int rc = fb_isvalid(fb) ? get_line(fb, buf, size) : -1;
        fd_fb_release(fb);
        if (rc < 0) return -1;
        // A result line ends in CR LF: the LF left over from the line before reads as empty.
        if (!buf[0]) continue;
        GSM_PDULOG(cc, "%s Read: `%s'\n", ccname(cc), buf);
        if (!should_be_ignored(buf)) return 0;
    }
}

int gsm_init(connectorthread_t *ct) {
    connectorchild_t *cc = ct->cc;
    connector_t *c = cc->connector;
    FaxData *FD = cc->FD;
    if (!FD) return -1;
    if (!line_open(cc)) {
        if (c->modem) {
            if (modem_open(cc) != 0) {
                CLOG(cc, XLOG_ERROR, "%s: %s Could not open tty %s\n", __func__, ccname(cc),
                     FD->line ? FD->line : "");
                connect_failed(ct, 1);
                return -1;
            }
        } else {
            int rc = connector_connect_ct(ct);
            if (rc != 0) {
                CLOG(cc, XLOG_ERROR, "%s: %s Could not connect\n", __func__, ccname(cc));
                connect_failed(ct, rc);
                return -1;
            }
        }
        if (!ct_early_exit(ct, 0)) cc_setstate(cc, ZOTTHREADSTATE_BOUND);
    }
    bool echo_off = false;
    for (int i = 0; i < 4 && !echo_off; i++) {
        gsm_send_logged(cc, "ATE0");
        if (gsm_read_logged(cc, 20) == 0 && FD->message == MODEM_MSG_OK) echo_off = true;
        // With echo still on, the command comes back first and the result follows it.
        else if (gsm_read_logged(cc, 20) == 0 && FD->message == MODEM_MSG_OK)
            echo_off = true;
    }
    if (!echo_off) {
        connect_failed(ct, 2);
        return -1;
    }
    if (c->gsmstore && strcmp(c->gsmstore, "ME") == 0) {
        gsm_send_logged(cc, "AT+CPMS=\"ME\",\"ME\"");
        gsm_read_logged(cc, 20);
        gsm_read_logged(cc, 20);
    } else if (c->gsmstore && strcmp(c->gsmstore, "SM") == 0) {
        gsm_send_logged(cc, "AT+CPMS=\"SM\",\"SM\",\"SM\"");
        gsm_read_logged(cc, 20);
    }
    gsm_send_logged(cc, "AT+CMGF=0");
    bool ok = gsm_read_logged(cc, 20) == 0 && FD->message == MODEM_MSG_OK;
    if (!ok) ok = gsm_read_logged(cc, 20) == 0 && FD->message == MODEM_MSG_OK;
    if (!ok) {
        connect_failed(ct, 3);
        return -1;
    }
    connector_log(XLOG_INFO, CONNECTOR_EVENT_CONNECT, cc, logdata_create1(LOGDATA_FLAG_OK, 0));
    return 0;
}

int gsm_send(connectorthread_t *ct, qepdu_t *pdu) {
    connectorchild_t *cc = ct->cc;
    FaxData *FD = cc->FD;
    if (!pdu) return 0;
    if (!pdu->qe) {
        qepdu_free(pdu);
        return 0;
    }
    vbuf_t tpdu, all;
    vbuf_init0(&tpdu);
    vbuf_init0(&all);
    gsm_encode_sca(&all, ct);
    gsm_encode_qepdu(&tpdu, ct, pdu);
    vbuf_appendbuf(&all, &tpdu);
    char command[32];
    snprintf(command, sizeof command, "AT+CMGS=%d", vbuf_length(&tpdu) / 2);
    std::string text(all.ptr ? all.ptr : "", all.len);
    vbuf_freeptr(&tpdu);
    vbuf_freeptr(&all);
    int rc = 13;
    gsm_send_logged(cc, command);
    if (gsm_read_logged(cc, 10) == 0 && FD->message == MODEM_MSG_ERROR) return rc;
    GSM_PDULOG(cc, "%s Write: `%s' to %s\n", ccname(cc), text.c_str(),
               vbuf_tostring(&pdu->destaddr));
    if (write_raw(cc, text + "\x1a") != 0) return rc;
    if (gsm_read_logged(cc, 60) != 0 ||
        (FD->message == MODEM_MSG_ERROR && !begins(FD->msgtxt, "+CMS ERROR: "))) {
        CLOG(cc, XLOG_WARNING, "%s: %s bad response\n", __func__, ccname(cc));
        return rc;
    }
    // The modem's own error text says more than ERROR would: it is checked first.
    if (begins(FD->msgtxt, "+CMS ERROR: ")) {
        CLOG(cc, XLOG_WARNING, "%s: %s modem error: `%s'\n", __func__, ccname(cc), FD->msgtxt);
        return rc;
    }
    if (gsm_read_logged(cc, 50) != 0 || FD->message == MODEM_MSG_ERROR) return rc;
    gsm_read_logged(cc, 5);
    qepdu_free(pdu);
    return 0;
}

void gsm_poll(connectorthread_t *ct, void *) {
    connectorchild_t *cc = ct->cc;
    CLOG(cc, XLOG_DEBUG, "%s: %s enter\n", __func__, ccname(cc));
    if (gsm_init(ct) != 0) return;
    gsm_send_logged(cc, "AT+CMGL=4");
    std::vector<Listed> listed;
    char line[1024];
    while (gsm_read_logged_line(cc, line, sizeof line) == 0) {
        if (begins(line, "OK")) break;
        if (begins(line, "ERROR")) {
            CLOG(cc, XLOG_WARNING, "%s: %s Could not poll for messages, failed\n", __func__,
                 ccname(cc));
            break;
        }
        Listed m;
        if (gsm_cmgl_line(line, &m.index, &m.stat) != 0) continue;
        if (gsm_read_logged_line(cc, line, sizeof line) != 0) continue;
        m.pdu = line;
        CLOG(cc, XLOG_DEBUG, "%s: %s index=%d, stat=%d\n", __func__, ccname(cc), m.index, m.stat);
        if (int(listed.size()) >= kMaxListed) {
            CLOG(cc, XLOG_WARNING, "%s: %s Max messages per session exceeded, %d!\n", __func__,
                 ccname(cc), int(listed.size()));
            continue;
        }
        listed.push_back(m);
    }
    for (const Listed &m : listed) {
        if (m.stat == 0 || m.stat == 1) {
            QE *qe = gsm_unpack_tpdu(cc, m.pdu.data(), int(m.pdu.size()));
            if (!qe) {
                CLOG(cc, XLOG_WARNING, "%s: %s dropping undecodable message %d: %s\n", __func__,
                     ccname(cc), m.index, m.pdu.c_str());
            } else {
                qeid_t id;
                memset(&id, 0, sizeof id);
                vbuf_t status;
                vbuf_init0(&status);
                int rc = connector_handle_received(cc, qe, &id, &status);
                vbuf_freeptr(&status);
                // A refused message (queue full, throttled) stays in the modem for the next
                // poll: deleting it would lose it.
                if (rc != 0) {
                    CLOG(cc, XLOG_WARNING, "%s: %s message %d refused (%d), kept in the modem\n",
                         __func__, ccname(cc), m.index, rc);
                    continue;
                }
            }
        }
        char command[32];
        snprintf(command, sizeof command, "AT+CMGD=%d", m.index);
        gsm_send_logged(cc, command);
        gsm_read_logged(cc, 20);
    }
}

void gsm_func_setup(connector_t *connector) {
    if (!connector) return;
    connector->func_send = gsm_send;
    connector->func_pollreceive = gsm_poll;
}

int gsm_serve(connectorthread_t *ct) {
    if (!ct) return 0;
    connectorchild_t *cc = ct->cc;
    connector_t *c = cc->connector;
    ct->flags |= CT_FLAG_READER | CT_FLAG_WRITER;
    // Each turn of the loop is one turn of the instance: a failure ends the turn, and the
    // thread returns only when told to stop.
    for (;;) {
        const int step = ct_outgoing_step(ct);
        if (step < 0) return 0;
        if (step == 0) continue;
        int dobreak = 0, docontinue = 0;  // a stop noticed while an entry is in hand
        if (connector_maxfailsleep(ct)) continue;
        if (!is_bound(cc) && gsm_init(ct) != 0) {
            CLOG(cc, XLOG_ERROR, "%s: %s Could not init GSM modem\n", __func__, ccname(cc));
            // A modem that is away is not asked again at once (when the retry settings did
            // not already put the instance to rest).
            if (rest(ct, c->retrytime > 0 ? c->retrytime : 10)) return 0;
            continue;
        }
        check_pollreceive(ct, 0, nullptr);
        QE *qe = ct_getqeorwait(ct, QE_MATCH_WAIT, nullptr);
        while (qe) {
            ct_update_for_outgoing(ct, &dobreak, &docontinue);
            if (dobreak) {
                // Taken but not sent: back to the queue, or it would be lost with the thread.
                CLOG(cc, XLOG_INFO, "%s: %s stopping; message %s put back in the queue\n", __func__,
                     ccname(cc), qe_id_s(qe));
                connector_clearcurrent(cc, qe);
                connector_addqe(c, qe);
                return 0;
            }
            throttle_control(c->throttle, THROTTLE_SEND, c->name);
            int event = CONNECTOR_EVENT_SEND;
            vbuf_t errortext;
            vbuf_init0(&errortext);
            int rc = connector_send(ct, qe, &event, &errortext);
            if (rc != 0 && event == CONNECTOR_EVENT_SEND) {
                // A send the stop cut short (the line closed or the phone unanswered while
                // the daemon went down) is no verdict on the message: it waits for the next
                // run instead of being failed through the retry scheme.
                ct_update_for_outgoing(ct, &dobreak, &docontinue);
                if (dobreak) {
                    CLOG(cc, XLOG_INFO, "%s: %s stopping; message %s kept for the next run\n",
                         __func__, ccname(cc), qe_id_s(qe));
                    vbuf_freeptr(&errortext);
                    connector_clearcurrent(cc, qe);
                    connector_addqe(c, qe);
                    return 0;
                }
            }
            connector_after_send(ct, qe, 0, rc, vbuf_length(&errortext) ? errortext.ptr : nullptr,
                                 rc == 0 ? CONNECTOR_EVENTFLAG_SUCCESS : 0);
            vbuf_freeptr(&errortext);
            if (rc != 0) break;
            if (c->msgdelay > 0) xpause(c->msgdelay);
            qe = ct_getqeorwait(ct, 0, nullptr);
        }
    }
}

}  // extern "C"
