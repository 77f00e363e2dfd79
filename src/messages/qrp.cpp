#include "messages/qrp.h"

#include <limits.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "foundation/log.h"
#include "foundation/tcp.h"
#include "foundation/vbufenc.h"
#include "messages/keyword.h"

namespace {

std::atomic<int> max_line{QRP_MAX_LINE_DEFAULT};
std::atomic<int> max_options{QRP_MAX_OPTIONS_DEFAULT};
std::atomic<int> max_frame{QRP_MAX_FRAME_DEFAULT};

bool hex_on_wire(int key) {
    return key == QRP_KEY_UDH || key == QRP_KEY_MESSAGE || key == QRP_KEY_ORIGINAL_UDH;
}

// A raw value ends its line at LF or NUL on the reading side, and CR is dropped there; write
// exactly what a reader keeps, so that a value can neither cut nor add lines of the frame.
void append_raw(vbuf_t *out, int key, const char *p, int len) {
    int start = 0;
    for (int i = 0; i < len; i++) {
        char c = p[i];
        if (c != '\n' && c != '\r' && c != 0) continue;
        vbuf_append2(out, p + start, i - start);
        start = i + 1;
        if (c != '\r') {
            // Named for qrp_encode: tests/messages/qrp.cpp matches this text.
            xlog(XLOG_DEBUG, "%s: value of option %d holds a line end or NUL, cut at byte %d\n",
                 "qrp_encode", key, i);
            return;
        }
    }
    vbuf_append2(out, p + start, len - start);
}

// Parses one option line (NUL-terminated, len bytes); 0, or -2 for a line that does not start
// with a key.
int parse_line(const char *func, const char *s, size_t len, qrp_oh_t *oh) {
    char *end = nullptr;
    long key = strtol(s, &end, 10);
    const char *colon = (const char *)memchr(s, ':', len);
    // Passwords stay out of the log; the rest of the line is shown as it came.
    if (colon && (key == QRP_KEY_PASSWORD || key == QRP_KEY_NEWPASSWORD))
        xlog(XLOG_DEBUG2, "%s: read `%.*s:***'\n", func, (int)(colon - s), s);
    else
        xlog(XLOG_DEBUG2, "%s: read `%s'\n", func, s);
    if (end == s || key < 0 || key > INT_MAX) {
        xlog(XLOG_WARNING, "%s: read unparsable data: %s\n", func, s);
        return -2;
    }
    if (colon) qrp_option_add(oh, (int)key, colon + 1);
    return 0;
}

void close_bad_peer(KUVSocket *fb) {
    // No further reads or writes are handed out, and the peer sees the end at once; the
    // descriptor itself goes with the last reference as always.
    fd_abort(fb);
    if (fb->fd >= 0) shutdown(fb->fd, SHUT_RDWR);
}

enum { LINE_OK = 0, LINE_FAILED = -1, LINE_TOO_LONG = -3, LINE_AGAIN = -4 };

// Reads the rest of a line after its first byte: up to LF or NUL (consumed, not stored), CR
// dropped. Takes whole runs from the connection's read buffer instead of byte by byte. A
// deadline that passes leaves what came in line (LINE_AGAIN): a later call goes on with it.
int read_rest(KUVSocket *fb, vbuf_t *line, size_t limit, deadline_t *deadline) {
    for (;;) {
        if (fb->rinx < fb->n) {
            const unsigned char *p = fb->rbuf + fb->rinx, *end = fb->rbuf + fb->n;
            const unsigned char *q = p;
            bool done = false;
            while (q < end) {
                unsigned char c = *q;
                if (c == '\n' || c == 0) {
                    done = true;
                    break;
                }
                if (c == '\r') {
                    vbuf_append2(line, p, int(q - p));
                    p = q + 1;
                }
                q++;
            }
            vbuf_append2(line, p, int(q - p));
            fb->rinx = (int)(q - fb->rbuf) + (done ? 1 : 0);
            if (size_t(vbuf_length(line)) > limit) return LINE_TOO_LONG;
            if (done) return LINE_OK;
            continue;
        }
        unsigned char c;
        int r = xbreadt(fb, &c, 1, deadline);
        if (r == -1) return LINE_AGAIN;
        if (r <= 0) return LINE_FAILED;
        if (c == '\n' || c == 0) return LINE_OK;
        if (c != '\r') vbuf_appendbyte(line, (char)c);
        if (size_t(vbuf_length(line)) > limit) return LINE_TOO_LONG;
    }
}

}  // namespace

extern "C" {

void qrp_set_limits(int maxline, int maxoptions, int maxframe) {
    if (maxline > 0) max_line = maxline;
    if (maxoptions > 0) max_options = maxoptions;
    if (maxframe > 0) max_frame = maxframe;
}

void qrp_get_limits(int *maxline, int *maxoptions, int *maxframe) {
    if (maxline) *maxline = max_line;
    if (maxoptions) *maxoptions = max_options;
    if (maxframe) *maxframe = max_frame;
}

void qrp_encode_head(int op, vbuf_t *out) {
    vbuf_appendbyte(out, QRP_STX);
    vbuf_appendint0(out, op, 3);
    vbuf_appendbyte(out, '\n');
}

void qrp_encode_option(vbuf_t *out, int key, const char *value, int len) {
    if (!value || len < 0) len = 0;
    // The common line (a three-digit key, a raw value) is written straight into room made
    // once: a long listing writes tens of thousands of them.
    if (key >= 0 && key < 1000 && !hex_on_wire(key) && out && !out->maxlen &&
        vbuf_ensure(out, len + 6) == 0) {
        char *w = out->ptr + out->len;
        w[0] = char('0' + key / 100);
        w[1] = char('0' + key / 10 % 10);
        w[2] = char('0' + key % 10);
        w[3] = ':';
        w += 4;
        for (int i = 0; i < len; i++) {
            char c = value[i];
            if (c == '\r') continue;
            if (c == '\n' || c == 0) {
                // Named for qrp_encode: tests/messages/qrp.cpp matches this text.
                xlog(XLOG_DEBUG, "%s: value of option %d holds a line end or NUL, cut at byte %d\n",
                     "qrp_encode", key, i);
                break;
            }
            *w++ = c;
        }
        *w++ = '\n';
        *w = 0;
        out->len = uint32_t(w - out->ptr);
        return;
    }
    vbuf_appendint0(out, key, 3);
    vbuf_appendbyte(out, ':');
    const char *p = value ? value : "";
    if (!value || len < 0) len = 0;
    if (hex_on_wire(key))
        vbuf_appendhex2(out, p, len);
    else
        append_raw(out, key, p, len);
    vbuf_appendbyte(out, '\n');
}

void qrp_encode_end(vbuf_t *out) {
    vbuf_appendbyte(out, QRP_ETX);
}

void qrp_encode(int op, const qrp_oh_t *oh, vbuf_t *out) {
    if (!out) return;
    qrp_encode_head(op, out);
    int n = oh ? pbuf_size(&oh->options) : 0;
    for (int i = 0; i < n; i++) {
        auto *o = (const qrp_option_t *)pbuf_getat(&oh->options, i);
        if (!o || o->key <= 0 || qrp_option_isdeleted(o)) continue;
        if (o->key == QRP_KEY_CUSTOM_OPTION) {
            vbuf_appendint0(out, o->key, 3);
            vbuf_appendbyte(out, ':');
            qrp_option_print(o, out, QRP_FLAG_CUSTOM_OPTION);
            vbuf_appendbyte(out, '\n');
            continue;
        }
        qrp_encode_option(out, o->key, o->vbuf.ptr, (int)o->vbuf.len);
    }
    qrp_encode_end(out);
}

int qrp_send_frame(KUVSocket *fb, const vbuf_t *frame) {
    int len = (int)frame->len;
    int written = xbwrite(fb, frame->ptr, len);
    if (written != len) {
        xlog(XLOG_DEBUG2, "%s: xbwrite returned %d but expected %d\n", __func__, written, len);
        return -1;
    }
    return 0;
}

int qrp_send_operation(KUVSocket *fb, int op, const qrp_oh_t *oh) {
    // Room for the whole frame at once (hex doubles a value; a longer custom option still
    // grows the buffer): a reply of thousands of options would otherwise grow it 4 KB at a time.
    uint64_t want = 16;
    int n = oh ? pbuf_size(&oh->options) : 0;
    for (int i = 0; i < n; i++) {
        auto *o = (const qrp_option_t *)pbuf_getat(&oh->options, i);
        if (o) want += 5 + uint64_t(o->vbuf.len) * (hex_on_wire(o->key) ? 2 : 1);
    }
    vbuf_t frame;
    vbuf_init3(&frame, want < (1u << 30) ? int(want) : 4096, 4096);
    qrp_encode(op, oh, &frame);
    int r = qrp_send_frame(fb, &frame);
    vbuf_freeptr(&frame);
    return r;
}

void qrp_frame_read_init(qrp_frame_read_t *r) {
    memset(r, 0, offsetof(qrp_frame_read_t, line));
    vbuf_init0(&r->line);
}

void qrp_frame_read_free(qrp_frame_read_t *r) {
    vbuf_freeptr(&r->line);
}

int qrp_read_operation_resume(KUVSocket *fb, qrp_oh_t *oh, qrp_frame_read_t *r,
                              deadline_t *deadline) {
    // The session reader's name in the log, whoever resumes it.
    static const char *const fn = "qrp_read_operation_with_deadline";
    unsigned char c = 0;
    if (r->stage == 0) {
        xlog(XLOG_DEBUG, "%s: Waiting for data on fb at %p with fd %d\n", __func__, (void *)fb,
             fb ? fb->fd : -1);
        int n = xbreadt(fb, &c, 1, deadline);
        if (n == -1) return QRP_READ_AGAIN;
        if (n < 0) {
            xlog(XLOG_DEBUG, "%s: xbreadt returned %d, returning that\n", __func__, n);
            return n;
        }
        if (n == 0) return -1;
        if (c != QRP_STX) {
            xlog(XLOG_DEBUG, "%s: first byte is 0x%02x, expected 0x%02x\n", __func__, c, QRP_STX);
            return -2;
        }
        r->stage = 1;
    }
    if (r->stage == 1) {
        while (r->headlen < 4) {
            int n = xbreadt(fb, r->head + r->headlen, 4 - r->headlen, deadline);
            if (n == -1) return QRP_READ_AGAIN;
            if (n <= 0) return -1;
            r->headlen += n;
        }
        int op = 0;
        for (int i = 0; i < 3 && r->head[i] >= '0' && r->head[i] <= '9'; i++)
            op = op * 10 + (r->head[i] - '0');
        xlog(XLOG_DEBUG, "%s: got operation %d (%s)\n", __func__, op, qrp_opname(op));
        r->op = op;
        r->stage = 2;
    }
    const size_t linelimit = (size_t)(int)max_line;
    const long long framelimit = (long long)(int)max_frame;
    const int optlimit = max_options;
    for (;;) {
        int lr = LINE_OK;
        if (!r->in_line) {
            int n = xbreadt(fb, &c, 1, deadline);
            if (n == -1) return QRP_READ_AGAIN;
            if (n <= 0) return -1;
            if (c == QRP_ETX) return r->op;
            if (++r->lines > optlimit) {
                xlog(XLOG_WARNING,
                     "%s: more than %d options in one frame, closing the connection\n", __func__,
                     optlimit);
                close_bad_peer(fb);
                return -2;
            }
            vbuf_init(&r->line);
            if (c != '\r' && c != '\n' && c != 0) vbuf_appendbyte(&r->line, (char)c);
            r->in_line = c != '\n' && c != 0;
        }
        if (r->in_line) lr = read_rest(fb, &r->line, linelimit, deadline);
        if (lr == LINE_AGAIN) return QRP_READ_AGAIN;
        r->in_line = 0;
        if (lr == LINE_FAILED) return -1;
        if (lr == LINE_TOO_LONG) {
            xlog(XLOG_WARNING, "%s: option line longer than %d bytes, closing the connection\n",
                 __func__, (int)linelimit);
            close_bad_peer(fb);
            return -2;
        }
        r->framebytes += vbuf_length(&r->line) + 1;
        if (r->framebytes > framelimit) {
            xlog(XLOG_WARNING, "%s: frame longer than %d bytes, closing the connection\n", __func__,
                 (int)framelimit);
            close_bad_peer(fb);
            return -2;
        }
        if (parse_line(fn, vbuf_tostring(&r->line), size_t(vbuf_length(&r->line)), oh) < 0)
            return -2;
    }
}

int qrp_read_operation_with_deadline(KUVSocket *fb, qrp_oh_t *oh, deadline_t *deadline) {
    qrp_frame_read_t r;
    qrp_frame_read_init(&r);
    // Most lines fit here: no allocation for them.
    char stack[1024];
    vbuf_initbuf(&r.line, stack, sizeof stack);
    int op = qrp_read_operation_resume(fb, oh, &r, deadline);
    qrp_frame_read_free(&r);
    return op == QRP_READ_AGAIN ? -1 : op;
}

int qrp_read_operation(KUVSocket *fb, qrp_oh_t *oh) {
    deadline_t deadline;
    deadline_init(300, &deadline);
    return qrp_read_operation_with_deadline(fb, oh, &deadline);
}

int qrp_process_chunk(const vbuf_t *chunk, qrp_oh_t *oh) {
    if (!chunk || chunk->len <= 4 || !chunk->ptr) return 0;
    const char *p = chunk->ptr + 4, *end = chunk->ptr + chunk->len;
    const int optlimit = max_options;
    int lines = 0;
    std::string line;
    while (p < end && *p != QRP_ETX) {
        const char *q = p;
        while (q < end && *q != '\n' && *q != QRP_ETX) q++;
        if (q == end || *q == QRP_ETX) break;  // a last line without LF is not parsed
        if (++lines > optlimit) {
            xlog(XLOG_WARNING, "%s: more than %d options in one frame\n", __func__, optlimit);
            return -2;
        }
        line.assign(p, q - p);
        if (parse_line(__func__, line.c_str(), line.size(), oh) < 0) return -2;
        p = q + 1;
    }
    return 0;
}

int qrp_logon(KUVSocket *fb, const char *username, const char *password) {
    qrp_oh_t oh;
    qrp_oh_init(&oh, 2);
    qrp_option_add(&oh, QRP_KEY_USERNAME, username ? username : "");
    qrp_option_add(&oh, QRP_KEY_PASSWORD, password ? password : "");
    int r = qrp_send_operation(fb, 1, &oh);
    qrp_oh_destroy(&oh);
    return r;
}

int qrp_logoff(KUVSocket *fb) {
    return qrp_send_operation(fb, 3, nullptr);
}

int qrp_read_response(KUVSocket *fb) {
    qrp_oh_t oh;
    qrp_oh_init(&oh, 8);
    int r = qrp_read_operation(fb, &oh);
    int ret = -1;
    if (r >= 0) ret = qrp_oh_getint(&oh, QRP_KEY_RETCODE, -1);
    if (r >= 0 && !qrp_option_get0(&oh, QRP_KEY_RETCODE)) ret = -1;
    qrp_oh_destroy(&oh);
    return ret;
}

FaxData *qrp_connect(const char *host, const char *port) {
    int fd = tcp_make_connection(host, port);
    if (fd < 0) return nullptr;
    FaxData *FD = fd_create();
    if (!FD) {
        close(fd);
        return nullptr;
    }
    fd_fb_create(FD, fd);
    return FD;
}

void qrp_close(FaxData *FD) {
    if (!FD) return;
    fd_fb_release(FD);
    fd_free(FD);
}

}  // extern "C"
