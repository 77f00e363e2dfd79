// Modem line control. Every wait for the modem is one result read within a deadline; the
// lock file in the lock directory keeps other processes (and other instances) off a line for
// exactly as long as the gateway holds it.
#include "webmail/modem.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>

#include <string>

#include "connectors/connector-logline.h"
#include "connectors/connector.h"
#include "foundation/log.h"
#include "foundation/memory.h"

namespace {

constexpr int kLineMax = 2048;  // bytes of one text line looked at; the rest is skipped

// The next byte of a result: the given bytes first, then the line.
struct byte_source_t {
    FaxData *FD;
    const char *buf;
    int len, at;
    deadline_t *deadline;
    int next(unsigned char *ch) {
        if (at < len) {
            *ch = (unsigned char)buf[at++];
            return 0;
        }
        KUVSocket *fb = fd_fb_get(FD);
        int r = fb ? xbreadt(fb, ch, 1, deadline) : -2;
        fd_fb_release(fb);
        return r == 1 ? 0 : -1;
    }
};

bool must_stop(connectorchild_t *cc) {
    if (cc_getflags(cc) & CC_FLAG_TERMINATE) return true;
    return cc->connector &&
           (connector_getflags(cc->connector, CONNECTOR_FLAGS2) & CONNECTOR_FLAG2_REMOVED);
}

bool begins(const char *text, const char *prefix) {
    return strncmp(text, prefix, strlen(prefix)) == 0;
}

// One result within secs seconds.
int read_result(FaxData *FD, int secs) {
    deadline_t deadline;
    deadline_init(secs * 10, &deadline);
    return mread_message(FD, &deadline);
}

int send_command(FaxData *FD, const char *command) {
    KUVSocket *fb = fd_fb_get(FD);
    int rc = fb_isvalid(fb) ? send_line(fb, command) : -1;
    fd_fb_release(fb);
    return rc;
}

// Closes the line: no new reference is handed out, and the line's own reference is dropped,
// so that the last release closes the descriptor under the socket's lock. A thread still
// holding a reference (in the middle of a read) keeps the number open until it lets go, and a
// stop's fd_shutdown never sees a number closed here and perhaps given to the next open. The
// connection object stays for the next open (fd_fb_create attaches the next descriptor).
void close_line(FaxData *FD) {
    fd_abort(FD);
    fd_fb_release(FD);
}

}  // namespace

extern "C" {

int msg_parse(FaxData *FD, const char *text) {
    xlog(XLOG_DEBUG2, "msg_parse: <%s> len=%d\n", text, int(strlen(text)));
    int code = MODEM_MSG_NONE;
    if (strcmp(text, "OK") == 0)
        code = MODEM_MSG_OK;
    else if (begins(text, "CONNECT") || strcmp(text, "VCON") == 0 || begins(text, "+FCO"))
        code = MODEM_MSG_CONNECT;
    else if (strcmp(text, "RING") == 0)
        code = MODEM_MSG_RING;
    else if (strcmp(text, "NO CARRIER") == 0)
        code = MODEM_MSG_NOCARRIER;
    else if (strcmp(text, "ERROR") == 0)
        code = MODEM_MSG_ERROR;
    else if (strcmp(text, "NO DIAL TONE") == 0 || strcmp(text, "NO DIALTONE") == 0)
        code = MODEM_MSG_NODIALTONE;
    else if (strcmp(text, "BUSY") == 0)
        code = MODEM_MSG_BUSY;
    else if (strcmp(text, "NO ANSWER") == 0)
        code = MODEM_MSG_NOANSWER;
    else if (strcmp(text, "CED") == 0)
        code = MODEM_MSG_CED;
    else if (text[0] == 0x11)
        code = MODEM_MSG_XON;
    else if (begins(text, "+FTI:") || begins(text, "+FTSI:")) {
        // The station id stands between double quotes; kept without its leading blanks.
        const char *open = strchr(text, '"');
        const char *close = open ? strchr(open + 1, '"') : nullptr;
        if (open && close) {
            const char *p = open + 1;
            while (p < close && *p == ' ') ++p;
            size_t n = std::min(size_t(close - p), sizeof(FD->remote_id) - 1);
            memcpy(FD->remote_id, p, n);
            FD->remote_id[n] = 0;
        }
    } else if (text[0] >= '0' && text[0] <= '9')
        code = text[0] - '0';
    FD->message = code;
    return code;
}

int mread_message_buf(FaxData *FD, const char *buf, int len, deadline_t *deadline) {
    if (!FD) return -1;
    FD->message = MODEM_MSG_NONE;
    FD->msgtxt[0] = 0;
    byte_source_t in = {FD, buf, buf ? len : 0, 0, deadline};
    unsigned char ch;
    do {
        if (in.next(&ch) != 0) {
            xlog(XLOG_DEBUG, "%s: read timeout\n", __func__);
            return -1;
        }
    } while (ch == '\r' || ch == '\n');
    if (ch == 0x11) {
        xlog(XLOG_DEBUG, "Got XON\n");
        FD->message = MODEM_MSG_XON;
        return 0;
    }
    if (ch == 0x10) {
        in.next(&ch);
        xlog(XLOG_ERROR, "%s: This should never happen!\n", __func__);
        return -1;
    }
    if (ch >= '0' && ch <= '9') {
        FD->message = ch - '0';
        while (in.next(&ch) == 0 && ch != '\r' && ch != '\n') {
        }
        xlog(XLOG_DEBUG, "%s: Numeric message=%d\n", __func__, FD->message);
        return 0;
    }
    std::string line;
    for (;;) {
        if (line.size() < size_t(kLineMax)) line.push_back(char(ch));
        if (in.next(&ch) != 0) break;
        if (ch == '\r' || ch == '\n' || ch < 0x20 || ch > 0x7e) {
            unsigned char lf;
            in.next(&lf);  // the LF after the CR
            break;
        }
    }
    xlog(XLOG_DEBUG2, "parse: <%s> len=%d\n", line.c_str(), int(line.size()));
    size_t keep = std::min(line.size(), sizeof(FD->msgtxt) - 1);
    memcpy(FD->msgtxt, line.data(), keep);
    FD->msgtxt[keep] = 0;
    msg_parse(FD, line.c_str());
    return 0;
}

int mread_message(FaxData *FD, deadline_t *deadline) {
    return mread_message_buf(FD, nullptr, 0, deadline);
}

int mwait_for_message(FaxData *FD, const char *text, deadline_t *deadline) {
    size_t want = text ? strlen(text) : 0;
    if (want == 0) return 0;
    KUVSocket *fb = fd_fb_get(FD);
    if (!fb_isvalid(fb)) {
        fd_fb_release(fb);
        errno = EBADF;
        return -1;
    }
    // The text may begin inside a partial match ("aab" holds "ab"): the last bytes read are
    // compared, not a match restarted after each mismatch.
    std::string tail;
    int rc = -1;
    for (;;) {
        char ch;
        errno = 0;
        int r = xbreadt(fb, &ch, 1, deadline);
        if (r != 1) {
            if (r == -1 || errno == 0) errno = r == -1 ? ETIMEDOUT : ECONNRESET;
            break;
        }
        tail.push_back(ch);
        if (tail.size() > want) tail.erase(0, tail.size() - want);
        if (tail.size() == want && memcmp(tail.data(), text, want) == 0) {
            xlog(XLOG_DEBUG, "%s: Got `%s'\n", __func__, text);
            rc = 0;
            break;
        }
    }
    int err = errno;
    fd_fb_release(fb);
    errno = err;
    return rc;
}

int modem_open(connectorchild_t *cc) {
    if (!cc || !cc->FD || !cc->FD->line) return -1;
    FaxData *FD = cc->FD;
    connector_t *c = cc->connector;
    const char *line = FD->line;
    CLOG(cc, XLOG_DEBUG, "%s: %s line=%s\n", __func__, ccname(cc), line);
    if (is_locked(line) == 1) {
        CLOG(cc, XLOG_ERROR, "%s: %s device %s already locked\n", __func__, ccname(cc), line);
        return -1;
    }
    if (create_lock(line) != 0) {
        CLOG(cc, XLOG_ERROR, "%s: %s could not lock %s\n", __func__, ccname(cc), line);
        return -1;
    }
    int fd = open(line, O_RDWR | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        CLOG(cc, XLOG_ERROR, "%s: %s can't open %s errno=%d\n", __func__, ccname(cc), line, errno);
        // The lock names this very process: left behind it would keep the line from us.
        remove_lock(line);
        return -1;
    }
    if (FD->fd < 0)
        fd_fb_create(FD, fd);
    else
        close(fd);
    FD->baud = c && c->modem_bps > 0 ? c->modem_bps : 9600;
    FD->databits = 8;
    FD->parity = 'N';
    if (set_termio(FD->fd, FD) != 0 || set_flow(FD->fd, 3) != 0) {
        CLOG(cc, XLOG_ERROR, "%s: %s can't set up %s errno=%d\n", __func__, ccname(cc), line,
             errno);
        close_line(FD);
        remove_lock(line);
        return -1;
    }
    send_command(FD, "AT");
    read_result(FD, 3);
    if (FD->message != MODEM_MSG_OK) read_result(FD, 1);  // an echo before the OK
    send_command(FD, c && c->initstring && *c->initstring ? c->initstring : "AT&F&C1&D2Q0E0");
    read_result(FD, 3);
    if (FD->message == MODEM_MSG_ERROR) {
        CLOG(cc, XLOG_ERROR, "%s: %s Modem init failed\n", __func__, ccname(cc));
        close_line(FD);
        remove_lock(line);
        return -1;
    }
    if (FD->message != MODEM_MSG_OK) read_result(FD, 1);
    return 0;
}

int modem_connect(connectorchild_t *cc, const char *number) {
    xlog(XLOG_DEBUG, "%s: enter\n", __func__);
    if (!cc || !cc->FD) return MODEM_MSG_NONE;
    FaxData *FD = cc->FD;
    FD->message = MODEM_MSG_NONE;
    if (modem_open(cc) != 0) return FD->message;
    std::string command = std::string("ATDT") + (number ? number : "");
    if (command.size() > 255) command.resize(255);
    send_command(FD, command.c_str());
    deadline_t deadline;
    deadline_init(600, &deadline);
    FD->message = MODEM_MSG_NONE;
    while (FD->message != MODEM_MSG_CONNECT && mread_message(FD, &deadline) == 0) {
        xlog(XLOG_DEBUG, "modem_connect: message=%d\n", FD->message);
        if (FD->message == MODEM_MSG_NOCARRIER || FD->message == MODEM_MSG_BUSY ||
            FD->message == MODEM_MSG_NOANSWER || must_stop(cc))
            break;
    }
    xlog(XLOG_DEBUG, "modem_connect: return %d\n", FD->message);
    return FD->message;
}

int modem_answer(connectorchild_t *cc) {
    if (!cc || !cc->FD) return -1;
    FaxData *FD = cc->FD;
    xlog(XLOG_DEBUG, "modem_answer:\n");
    FD->message = MODEM_MSG_NONE;
    deadline_t deadline;
    deadline_init(300, &deadline);
    // The modem answers a RING by itself (auto-answer); the call counts once it connects.
    while (FD->message == MODEM_MSG_NONE && !must_stop(cc)) {
        if (mread_message(FD, &deadline) != 0) break;
        if (FD->message == MODEM_MSG_RING) FD->message = MODEM_MSG_NONE;
    }
    if (FD->message == MODEM_MSG_CONNECT) {
        xlog(XLOG_DEBUG, "modem_answer: Got CONNECT\n");
        return 0;
    }
    xlog(XLOG_DEBUG, "modem_answer: Failed %d\n", FD->message);
    return -1;
}

void modem_disconnect(connectorchild_t *cc, int keepopen) {
    xlog(XLOG_DEBUG, "modem_disconnect: keepopen %d\n", keepopen);
    if (!cc || !cc->FD) return;
    FaxData *FD = cc->FD;
    KUVSocket *fb = fd_fb_get_for_close(FD);
    if (!fb_isvalid(fb)) {
        fd_fb_release(fb);
        return;
    }
    toggle_dtr(fb->fd);
    fd_fb_release(fb);
    if (keepopen) {
        // The end of the call's session aborted the line to stop its reader (joined by now):
        // the line answers the next call only with that mark off.
        if (!fd_rearm(FD))
            xlog(XLOG_WARNING, "modem_disconnect: line %s still in use\n",
                 FD->line ? FD->line : "");
        read_result(FD, 2);
        return;
    }
    close_line(FD);
    remove_lock(FD->line);
}

}  // extern "C"
