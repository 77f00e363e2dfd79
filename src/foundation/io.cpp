/* Connection objects, buffered reads and writes, serial lines and line locks. */
#include "foundation/io.h"

#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <string>

#include "foundation/log.h"
#include "foundation/memory.h"
#include "foundation/tcp.h"
#include "foundation/util.h"

int fb_tls_pending(KUVSocket *fb) {
    if (!fb->ssl) return 0;
    mutex_guard_t guard(fb->tlslock);
    return ssl_pending(fb->ssl);
}

namespace {

bool fb_aborted(KUVSocket *fb) {
    return (__atomic_load_n(&fb->flags, __ATOMIC_ACQUIRE) & FD_FLAG_ABORTED) != 0;
}

// Milliseconds to wait in one poll step: what is left of the deadline, at most one second so
// that an abort is noticed; -1 once the deadline has passed.
int poll_step_ms(deadline_t *deadline) {
    if (!deadline) return 1000;
    struct timeval tv;
    if (deadline_remains(deadline, &tv) < 0) return -1;
    long ms = tv.tv_sec * 1000L + (tv.tv_usec + 999) / 1000;
    return ms > 1000 ? 1000 : (int)ms;
}

// Waits until the connection can be read (events POLLIN) or written (POLLOUT) within the
// deadline: 1 ready, 0 deadline passed, -2 aborted or a dead descriptor.
int fb_wait(KUVSocket *fb, short events, deadline_t *deadline) {
    if (events == POLLIN && fb_tls_pending(fb) > 0) return 1;
    for (;;) {
        int ms = poll_step_ms(deadline);
        if (ms < 0) return 0;
        struct pollfd p = {fb->fd, events, 0};
        int r = poll(&p, 1, ms);
        if (r < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return -2;
        }
        if (r > 0) {
            if (p.revents & POLLNVAL) {
                errno = EBADF;
                return -2;
            }
            // Hang-up and error are reported by the read or write that follows.
            return 1;
        }
        if (fb_aborted(fb)) return -2;
    }
}

// Every read runs on a non-blocking descriptor; the switch is made once per connection.
void fb_make_nonblocking(KUVSocket *fb) {
    if (fb->fd < 0) return;
    if (__atomic_load_n(&fb->flags, __ATOMIC_ACQUIRE) & FD_FLAG_NONBLOCKING) return;
    if (tcp_set_nonblocking(fb->fd, nullptr) != 0) return;
    __atomic_or_fetch(&fb->flags, FD_FLAG_NONBLOCKING, __ATOMIC_RELEASE);
}

int tls_read(KUVSocket *fb, void *dest, int len) {
    mutex_guard_t guard(fb->tlslock);
    return ssl_read(fb->ssl, dest, len);
}

int raw_write(KUVSocket *fb, const unsigned char *p, int n) {
    if (fb->ssl) {
        // Never blocks with the TLS lock held: the reader waits on it.
        fb_make_nonblocking(fb);
        mutex_guard_t guard(fb->tlslock);
        return ssl_write(fb->ssl, p, n);
    }
    // Sockets do not raise SIGPIPE; serial lines and pipes are written plainly.
    ssize_t r = send(fb->fd, p, n, MSG_NOSIGNAL);
    if (r < 0 && errno == ENOTSOCK) r = write(fb->fd, p, n);
    return (int)r;
}

// Takes up to n bytes that are already buffered.
int take_buffered(KUVSocket *fb, unsigned char *out, int n) {
    int avail = fb->n - fb->rinx;
    if (n > avail) n = avail;
    if (n <= 0) return 0;
    memcpy(out, fb->rbuf + fb->rinx, n);
    fb->rinx += n;
    if (fb->rinx == fb->n) fb->n = fb->rinx = 0;
    return n;
}

// Passes over n buffered bytes (no more than are held).
void skip_buffered(KUVSocket *fb, int n) {
    fb->rinx += n;
    if (fb->rinx >= fb->n) fb->n = fb->rinx = 0;
}

std::string lock_file_name(const char *line, bool need_device) {
    if (!line || !*line) return std::string();
    struct stat st;
    if (need_device && stat(line, &st) != 0) return std::string();
    std::string dev = line;
    if (dev.compare(0, 5, "/dev/") == 0)
        dev.erase(0, 5);
    else
        while (!dev.empty() && dev[0] == '/') dev.erase(0, 1);
    // A device below a folder of /dev (pts/3) still needs a flat name in the lock directory.
    for (char &c : dev)
        if (c == '/') c = '_';
    return std::string(line_lockdir()) + "/LCK.." + dev;
}

}  // namespace

extern "C" {

/* ---- objects and references ---- */

FaxData *fd_create(void) {
    FaxData *FD = (FaxData *)zot_calloc(1, sizeof(KUVSocket));
    FD->lock = mutex_create();
    FD->tlslock = mutex_create();
    FD->fd = -1;
    return FD;
}

void fd_free(FaxData *FD) {
    if (!FD) return;
    zot_free(FD->line);
    mutex_destroy(FD->lock);
    mutex_destroy(FD->tlslock);
    zot_free(FD);
}

void fd_free_ptr(FaxData **p) {
    if (!p) return;
    fd_free(*p);
    *p = nullptr;
}

void fd_fb_create(FaxData *FD, int fd) {
    if (!FD) return;
    mutex_guard_t guard(FD->lock);
    FD->fd = fd;
    __atomic_store_n(&FD->flags, 0, __ATOMIC_RELAXED);
    FD->drained = 0;
    FD->received = 0;
    __atomic_store_n(&FD->refcount, 1, __ATOMIC_RELEASE);
    // Bytes left from an earlier connection do not belong to this one.
    FD->n = FD->rinx = 0;
}

// refcount and flags are read and changed with atomic operations. Every read of a frame takes
// and drops a reference, and the session's writer does the same on the same object: while
// another reference is live (the count is above zero, so nothing closes the descriptor under
// it) a reference is taken or dropped in one step without the lock. Reaching zero, and
// counting up from zero, go under the lock as before: the last release resets the descriptor
// there, so a reference taken after it sees -1, never a descriptor being closed.
KUVSocket *fd_fb_get(FaxData *FD) {
    if (!FD) return nullptr;
    int rc = __atomic_load_n(&FD->refcount, __ATOMIC_RELAXED);
    while (rc > 0) {
        if (__atomic_load_n(&FD->flags, __ATOMIC_ACQUIRE) & FD_FLAG_ABORTED) return nullptr;
        if (__atomic_compare_exchange_n(&FD->refcount, &rc, rc + 1, true, __ATOMIC_ACQUIRE,
                                        __ATOMIC_RELAXED))
            return FD;
    }
    mutex_guard_t guard(FD->lock);
    if (__atomic_load_n(&FD->flags, __ATOMIC_RELAXED) & FD_FLAG_ABORTED) return nullptr;
    __atomic_add_fetch(&FD->refcount, 1, __ATOMIC_ACQ_REL);
    return FD;
}

KUVSocket *fd_fb_get_for_close(FaxData *FD) {
    if (!FD) return nullptr;
    mutex_guard_t guard(FD->lock);
    __atomic_add_fetch(&FD->refcount, 1, __ATOMIC_ACQ_REL);
    return FD;
}

void fd_fb_release(KUVSocket *fb) {
    if (!fb) return;
    int rc = __atomic_load_n(&fb->refcount, __ATOMIC_RELAXED);
    while (rc > 1)
        if (__atomic_compare_exchange_n(&fb->refcount, &rc, rc - 1, true, __ATOMIC_RELEASE,
                                        __ATOMIC_RELAXED))
            return;
    struct ssl_st *ssl = nullptr;
    int fd = -1;
    {
        mutex_guard_t guard(fb->lock);
        if (__atomic_load_n(&fb->refcount, __ATOMIC_RELAXED) <= 0) return;
        if (__atomic_sub_fetch(&fb->refcount, 1, __ATOMIC_ACQ_REL) == 0) {
            ssl = fb->ssl;
            fd = fb->fd;
            fb->ssl = nullptr;
            fb->fd = -1;
        }
    }
    // The last user is gone: nobody can be reading the descriptor any more.
    if (ssl) ssl_destroy(ssl);
    if (fd >= 0) close(fd);
}

void fd_release_ptr(KUVSocket **p) {
    if (!p) return;
    fd_fb_release(*p);
    *p = nullptr;
}

void fd_abort(FaxData *FD) {
    if (!FD) return;
    mutex_guard_t guard(FD->lock);
    __atomic_or_fetch(&FD->flags, FD_FLAG_ABORTED, __ATOMIC_RELEASE);
}

void fd_shutdown(FaxData *FD) {
    if (!FD) return;
    mutex_guard_t guard(FD->lock);
    __atomic_or_fetch(&FD->flags, FD_FLAG_ABORTED, __ATOMIC_RELEASE);
    // Under the lock the last release cannot close the descriptor meanwhile.
    if (FD->fd >= 0 && __atomic_load_n(&FD->refcount, __ATOMIC_ACQUIRE) > 0)
        shutdown(FD->fd, SHUT_RDWR);
}

int fd_rearm(FaxData *FD) {
    if (!FD) return 0;
    mutex_guard_t guard(FD->lock);
    if (FD->fd < 0 || __atomic_load_n(&FD->refcount, __ATOMIC_ACQUIRE) != 1) return 0;
    __atomic_and_fetch(&FD->flags, ~FD_FLAG_ABORTED, __ATOMIC_RELEASE);
    return 1;
}

int fb_isvalid(const KUVSocket *fb) {
    return fb && (fb->fd >= 0 || fb->ssl) ? 1 : 0;
}

void xbclose(KUVSocket *fb) {
    if (!fb || fb->fd < 0) return;
    close(fb->fd);
    fb->fd = -1;
}

void fb_destroy(KUVSocket *fb) {
    if (!fb) return;
    if (fb->ssl) ssl_destroy(fb->ssl);
    zot_free(fb->line);
    mutex_destroy(fb->lock);
    mutex_destroy(fb->tlslock);
    zot_free(fb);
}

/* ---- reading ---- */

int xbreadt(KUVSocket *fb, void *ptr, int sz, deadline_t *deadline) {
    if (!fb) {
        xlog(XLOG_DEBUG, "%s: socket is closing down\n", __func__);
        return -2;
    }
    if (fb->fd < 0 && !fb->ssl) {
        xlog(XLOG_WARNING, "%s: no socket\n", __func__);
        return -2;
    }
    if (sz == 0) return 0;
    unsigned char *out = (unsigned char *)ptr;
    int want = sz < 0 ? -sz : sz;
    int room = sz < 0 && -sz < KUVSOCKET_RBUF_SIZE ? -sz : KUVSOCKET_RBUF_SIZE;
    int got = 0;
    bool timedout = false, switched = false;
    int lasterr = 0;
    for (;;) {
        int n = take_buffered(fb, out + got, want - got);
        got += n;
        if (got == want) return got;
        fb->n = fb->rinx = 0;
        if (!switched) {
            fb_make_nonblocking(fb);
            switched = true;
        }
        // Large reads go straight to the caller; a read never takes more than is wanted then.
        unsigned char *dest = fb->rbuf;
        int len = room;
        if (want - got >= KUVSOCKET_RBUF_SIZE) {
            dest = out + got;
            len = want - got;
        }
        // Read first and wait only when nothing is there: no poll call while data flows. A
        // socket found empty by the look just before goes straight to the wait.
        int r;
        if (!fb->ssl && __atomic_load_n(&fb->drained, __ATOMIC_RELAXED) &&
            __atomic_exchange_n(&fb->drained, 0, __ATOMIC_RELAXED)) {
            r = -1;
            errno = EAGAIN;
        } else {
            r = fb->ssl ? tls_read(fb, dest, len) : (int)read(fb->fd, dest, len);
        }
        if (r > 0) {
            fb->received += r;
            if (dest == fb->rbuf)
                fb->n = r;
            else
                got += r;
            if (got == want) return got;
            continue;
        }
        if (r < 0 && errno == EINTR) continue;
        if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            int w = fb_wait(fb, POLLIN, deadline);
            if (w > 0) continue;
            if (w == 0) {
                timedout = true;
            } else {
                lasterr = errno;
            }
            break;
        }
        // A read of 0 bytes is a peer that closed; anything else is a dead connection.
        lasterr = r < 0 ? errno : 0;
        break;
    }
    if (got > 0) {
        if (!timedout)
            xlog(XLOG_DEBUG2, "%s: last read returned 0, but we have read %d, so returning that\n",
                 __func__, got);
        return got;
    }
    if (timedout) return -1;
    xlog(XLOG_DEBUG, "%s: fb->n %d and size %d => return -2 and errno=%d on fd %d\n", __func__,
         fb->n, sz, lasterr, fb->fd);
    return -2;
}

int nread_linet(KUVSocket *fb, char *buf, int maxlength, deadline_t *deadline) {
    if (!fb) return -2;
    int len = 0;
    while (len < maxlength) {
        // What is already buffered is scanned in place: a byte-wise read costs a call per
        // character, and busy readers meet whole lines in the buffer.
        if (fb->rinx < fb->n && (fb->fd >= 0 || fb->ssl)) {
            const unsigned char *p = fb->rbuf + fb->rinx, *end = fb->rbuf + fb->n;
            bool done = false;
            // The common case at once: the rest of the line, or all that is buffered, with no
            // carriage return or NUL in it and room to spare.
            const auto *nl = static_cast<const unsigned char *>(memchr(p, '\n', end - p));
            const unsigned char *stop = nl ? nl : end;
            size_t seg = static_cast<size_t>(stop - p);
            if (seg < static_cast<size_t>(maxlength - len) && !memchr(p, '\r', seg) &&
                !memchr(p, 0, seg)) {
                memcpy(buf + len, p, seg);
                len += static_cast<int>(seg);
                p = stop;
                if (nl) {
                    p++;
                    done = true;
                }
            }
            while (!done && p < end && len < maxlength) {
                unsigned char c = *p++;
                if (c == '\r') continue;
                if (c == '\n' || c == 0) {
                    done = true;
                    break;
                }
                buf[len++] = (char)c;
            }
            fb->rinx = (int)(p - fb->rbuf);
            if (fb->rinx == fb->n) fb->n = fb->rinx = 0;
            if (done) break;
            continue;
        }
        char c;
        int r = xbreadt(fb, &c, 1, deadline);
        if (r < 0) return r;
        if (r == 0) break;
        if (c == '\r') continue;
        if (c == '\n' || c == 0) break;
        buf[len++] = c;
    }
    if (len < maxlength) buf[len] = 0;
    return len;
}

int nread_line(KUVSocket *fb, char *buf, int maxlength) {
    deadline_t deadline;
    deadline_init(50, &deadline);
    return nread_linet(fb, buf, maxlength, &deadline);
}

int vbuf_readline(vbuf_t *vbuf, KUVSocket *fb, deadline_t *deadline) {
    if (!vbuf) return -2;
    vbuf_init(vbuf);
    char piece[1024];
    for (;;) {
        int r = nread_linet(fb, piece, (int)sizeof piece, deadline);
        if (r < 0) return r;
        vbuf_append2(vbuf, piece, r);
        if (r < (int)sizeof piece) break;
    }
    return vbuf_length(vbuf);
}

int get_line(KUVSocket *fb, char *buf, int bufsize) {
    if (!fb || !buf || bufsize <= 0) return -1;
    deadline_t deadline;
    deadline_init(50, &deadline);
    int consumed = 0, len = 0;
    bool overlong = false;
    for (;;) {
        char c;
        if (xbreadt(fb, &c, 1, &deadline) <= 0) {
            buf[len] = 0;
            return -1;
        }
        consumed++;
        if (c == '\n') break;
        if (c == '\r') continue;
        if (len < bufsize - 1)
            buf[len++] = c;
        else
            overlong = true;
    }
    buf[len] = 0;
    if (overlong) {
        xlog(XLOG_WARNING, "%s: line of more than %d bytes dropped\n", __func__, bufsize - 1);
        return -1;
    }
    return consumed;
}

int fd_read_until(FaxData *FD, vbuf_t *vbuf, int stopchar, int maxlen, deadline_t *deadline) {
    kuvsocket_ref_t ref(fd_fb_get(FD));
    KUVSocket *fb = ref.get();
    if (!fb) return -2;
    if (vbuf) vbuf_init(vbuf);
    unsigned char block[KUVSOCKET_RBUF_SIZE];
    if (stopchar & 0x80) {
        if (maxlen < 0) return -1;
        int left = maxlen;
        while (left > 0) {
            int n = take_buffered(fb, block, left < (int)sizeof block ? left : (int)sizeof block);
            if (n == 0) {
                if (!deadline) return -1;
                n = xbreadt(fb, block, left < (int)sizeof block ? left : (int)sizeof block,
                            deadline);
                if (n < 0) return n;
            }
            if (vbuf) vbuf_append2(vbuf, block, n);
            left -= n;
        }
        return vbuf ? vbuf_length(vbuf) : maxlen;
    }
    const unsigned char stop = (unsigned char)stopchar;
    int count = 0;
    for (;;) {
        if (fb->rinx >= fb->n) {
            if (!deadline) return -1;
            unsigned char c;
            int r = xbreadt(fb, &c, 1, deadline);
            if (r < 0) return r;
            if (r == 0) return -1;
            if (c == stop) break;
            if (maxlen >= 0 && count >= maxlen) return -1;
            count++;
            if (vbuf) vbuf_append2(vbuf, &c, 1);
            continue;
        }
        // What is buffered is searched and taken in one piece: frame readers pass every byte of
        // every frame through here.
        const unsigned char *from = fb->rbuf + fb->rinx;
        int avail = fb->n - fb->rinx;
        const unsigned char *hit = (const unsigned char *)memchr(from, stop, (size_t)avail);
        int k = hit ? (int)(hit - from) : avail;
        if (maxlen >= 0 && count + k > maxlen) {
            // As far as the limit, and the byte beyond it that broke it.
            skip_buffered(fb, maxlen - count + 1);
            return -1;
        }
        if (vbuf && k > 0) vbuf_append2(vbuf, from, k);
        count += k;
        skip_buffered(fb, hit ? k + 1 : k);
        if (hit) break;
    }
    return vbuf ? vbuf_length(vbuf) : count;
}

int fd_skip_until(FaxData *FD, int stopchar, deadline_t *deadline) {
    return fd_read_until(FD, nullptr, stopchar, -1, deadline);
}

int fd_skip_buffered_byte(FaxData *FD, int ch) {
    kuvsocket_ref_t ref(fd_fb_get(FD));
    KUVSocket *fb = ref.get();
    if (!fb || fb->rinx >= fb->n || fb->rbuf[fb->rinx] != (unsigned char)ch) return 0;
    skip_buffered(fb, 1);
    return 1;
}

int fd_read_line(FaxData *FD, char *buf, int maxlen, deadline_t *deadline) {
    kuvsocket_ref_t ref(fd_fb_get(FD));
    if (!ref.get()) return -2;
    return nread_linet(ref.get(), buf, maxlen, deadline);
}

int fd_read_vbuf(FaxData *FD, vbuf_t *vbuf, deadline_t *deadline) {
    kuvsocket_ref_t ref(fd_fb_get(FD));
    if (!ref.get()) return -2;
    return vbuf_readline(vbuf, ref.get(), deadline);
}

int fb_is_closed(FaxData *FD) {
    kuvsocket_ref_t ref(fd_fb_get(FD));
    KUVSocket *fb = ref.get();
    if (!fb || fb->ssl || fb->fd < 0) return 0;
    // Unread input comes before any close of the peer: the reader meets the close after it.
    // Asking the kernel on every turn of a busy reader would cost system calls per message.
    if (fb->rinx < fb->n) return 0;
    if (fb->n >= KUVSOCKET_RBUF_SIZE) return 0;
    // A socket is asked without waiting in one call, and what it has stays buffered for the
    // next reader; other lines (serial, pipes) are polled first and read a byte.
    ssize_t r = recv(fb->fd, fb->rbuf + fb->n, KUVSOCKET_RBUF_SIZE - fb->n, MSG_DONTWAIT);
    if (r < 0 && errno == ENOTSOCK) {
        struct pollfd p = {fb->fd, POLLIN, 0};
        if (poll(&p, 1, 0) <= 0) return 0;
        r = read(fb->fd, fb->rbuf + fb->n, 1);
    }
    if (r > 0) {
        fb->n += (int)r;
        fb->received += r;
        return 0;
    }
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        __atomic_store_n(&fb->drained, 1, __ATOMIC_RELAXED);
        return 0;
    }
    if (r < 0 && errno == EINTR) return 0;
    return 1;
}

int nread(int fd, void *buf, int size) {
    unsigned char *p = (unsigned char *)buf;
    int got = 0, zeros = 0;
    while (got < size) {
        int r = io_poll(fd, 0, 60, 0);
        if (r < 0) return r;
        if (r == 0) continue;
        ssize_t n = read(fd, p + got, size - got);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return -1;
        }
        if (n == 0) {
            if (++zeros >= 20) return got;
            continue;
        }
        got += (int)n;
    }
    return size;
}

/* ---- writing ---- */

namespace {

// Writes all of ptr unless the deadline passes, the connection is aborted or fails. With
// default_tenths >= 0 the deadline is set that far ahead at the first wait.
int xbwrite_until(KUVSocket *fb, const void *ptr, int size, deadline_t *deadline,
                  int default_tenths) {
    if (!fb || (fb->fd < 0 && !fb->ssl)) return -1;
    if (size <= 0) return 0;
    const unsigned char *p = (const unsigned char *)ptr;
    int done = 0, err = 0;
    bool deadline_set = default_tenths < 0;
    while (done < size) {
        int r = raw_write(fb, p + done, size - done);
        if (r > 0) {
            done += r;
            continue;
        }
        if (r < 0 && errno == EINTR) continue;
        if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!deadline_set) {
                deadline_init(default_tenths, deadline);
                deadline_set = true;
            }
            // The peer is slow: wait for room rather than cut the frame.
            int w = fb_wait(fb, POLLOUT, deadline);
            if (w > 0) continue;
            err = w == 0 ? ETIMEDOUT : EPIPE;
            break;
        }
        err = r < 0 ? errno : EPIPE;
        break;
    }
    if (done < size)
        // Named for xbwrite: tests/foundation/io.cpp matches this text.
        xlog(XLOG_DEBUG, "%s: wrote %d of %d, fd=%d, errno=%d\n", "xbwrite", done, size, fb->fd,
             err);
    return done > 0 ? done : -1;
}

}  // namespace

int xbwritet(KUVSocket *fb, const void *ptr, int size, deadline_t *deadline) {
    return xbwrite_until(fb, ptr, size, deadline, -1);
}

int xbwrite(KUVSocket *fb, const void *ptr, int size) {
    deadline_t deadline;
    return xbwrite_until(fb, ptr, size, &deadline, XBWRITE_TIMEOUT);
}

int xbwrite_vbuf(KUVSocket *fb, const vbuf_t *vbuf) {
    return xbwrite(fb, vbuf_notnull(vbuf), vbuf_length(vbuf));
}

int fd_write(FaxData *FD, const void *ptr, int len) {
    if (!ptr) return 0;
    if (len < 0) len = (int)strlen((const char *)ptr);
    if (len == 0) return 0;
    kuvsocket_ref_t ref(fd_fb_get(FD));
    if (!ref.get()) return -2;
    return xbwrite(ref.get(), ptr, len) == len ? 0 : -1;
}

int fd_write_vbuf(FaxData *FD, const vbuf_t *vbuf) {
    return fd_write(FD, vbuf_notnull(vbuf), vbuf_length(vbuf));
}

int nwrite(int fd, const void *buf, int size) {
    const unsigned char *p = (const unsigned char *)buf;
    int done = 0;
    while (done < size) {
        int r = io_poll(fd, 1, 5, 0);
        if (r < 0) return r;
        if (r == 0) continue;
        ssize_t n = write(fd, p + done, size - done);
        if (n < 0) {
            xlog(XLOG_DEBUG2, "%s: write returned %d errno %d\n", __func__, (int)n, errno);
            if (errno == EAGAIN || errno == EINTR) continue;
            return -1;
        }
        done += (int)n;
    }
    return size;
}

int send_line(KUVSocket *fb, const char *message) {
    if (!message) message = "";
    xlog(XLOG_DEBUG, "send_line: <%s>\n", message);
    for (const char *s = message; *s; s++) {
        unsigned char c = (unsigned char)*s;
        if (c == '\\' && s[1]) {
            char e = *++s;
            switch (e) {
                case 'd':
                    xpause(2000);
                    continue;
                case 'p':
                    xpause(1000);
                    continue;
                case 'c':
                    continue;
                case 'n':
                    c = '\n';
                    break;
                case 'r':
                    c = '\r';
                    break;
                case '0':
                    if (isdigit((unsigned char)s[1]) && isdigit((unsigned char)s[2])) {
                        c = (unsigned char)(10 * (s[1] - '0') + (s[2] - '0'));
                        s += 2;
                        break;
                    }
                    c = '\\';
                    break;
                default:
                    c = '\\';
                    break;
            }
        }
        if (c > 0x7f) continue;
        xbwrite(fb, &c, 1);
    }
    unsigned char cr = '\r';
    xbwrite(fb, &cr, 1);
    return 0;
}

/* ---- polling ---- */

int io_poll(int fd, int for_writing, int secs, int usecs) {
    deadline_t deadline;
    deadline_init_usecs(secs, usecs, &deadline);
    int ms = secs * 1000 + (usecs + 999) / 1000;
    const short want = for_writing ? POLLOUT : POLLIN;
    const short failmask = POLLERR | POLLHUP | POLLNVAL;
    int failcount = 0;
    for (;;) {
        int errno_before = errno;  // a connect in progress is told apart by its EINPROGRESS
        struct pollfd p = {fd, want, 0};
        int rc = poll(&p, 1, ms);
        int err = rc < 0 ? errno : 0;
        xlog(XLOG_DEBUG2,
             "%s: checked fd %d for %s with timeout %dms, got rc %d failmask 0x%02x match 0x%02x "
             "value 0x%02x errno %d failcount %d\n",
             __func__, fd, for_writing ? "writing" : "reading", ms, rc, failmask, want, p.revents,
             err, failcount);
        if (rc > 0) {
            if (p.revents & failmask) {
                errno = errno_before == EINPROGRESS ? EINPROGRESS : EBADF;
                return -2;
            }
            return (p.revents & want) ? 1 : 0;
        }
        if (rc == 0) return 0;
        errno = err;
        if (err != EAGAIN && err != EINTR) return rc;
        failcount++;
        if (err == EAGAIN) xpause(1);
        if (deadline_remains(&deadline, nullptr) < 0) return 0;
        if (failcount >= 12) xpause(10);
    }
}

/* ---- serial lines ---- */

int get_speed(int baud) {
    static const struct {
        int baud;
        speed_t code;
    } speeds[] = {
        {110, B110},         {300, B300},         {600, B600},         {1200, B1200},
        {2400, B2400},       {4800, B4800},       {9600, B9600},       {19200, B19200},
        {38400, B38400},     {57600, B57600},     {115200, B115200},   {230400, B230400},
        {460800, B460800},   {500000, B500000},   {576000, B576000},   {921600, B921600},
        {1000000, B1000000}, {1152000, B1152000}, {1500000, B1500000}, {2000000, B2000000},
        {2500000, B2500000}, {3000000, B3000000}, {3500000, B3500000}, {4000000, B4000000},
    };
    for (const auto &s : speeds)
        if (s.baud == baud) return (int)s.code;
    return -1;
}

int set_termio(int fd, FaxData *FD) {
    if (!FD) return -1;
    struct termios t;
    if (tcgetattr(fd, &t) < 0) return -1;
    int speed = get_speed(FD->baud);
    if (speed < 0) return -1;
    t.c_cflag = CREAD | HUPCL | CLOCAL | (FD->databits == 7 ? CS7 : CS8);
    t.c_iflag = IGNBRK | IGNPAR;
    if (FD->parity == 'E' || FD->parity == 'e') {
        t.c_cflag |= PARENB;
        t.c_iflag |= ISTRIP;
    } else if (FD->parity == 'O' || FD->parity == 'o') {
        t.c_cflag |= PARENB | PARODD;
        t.c_iflag |= ISTRIP;
    }
    t.c_oflag = 0;
    t.c_lflag = 0;
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    if (cfsetispeed(&t, (speed_t)speed) < 0 || cfsetospeed(&t, (speed_t)speed) < 0) return -1;
    return tcsetattr(fd, TCSANOW, &t) < 0 ? -1 : 0;
}

int set_flow(int fd, int mode) {
    struct termios t;
    if (tcgetattr(fd, &t) < 0) return -1;
    switch (mode) {
        case 0:
            t.c_iflag &= ~(IXON | IXOFF);
            break;
        case 1:
            t.c_iflag = (t.c_iflag & ~IXOFF) | IXON;
            break;
        case 2:
            t.c_iflag = (t.c_iflag & ~IXON) | IXOFF;
            break;
        case 3:
            t.c_iflag |= IXON | IXOFF;
            break;
        case 4:
            return 0;
        case 5:
            t.c_cflag &= ~CLOCAL;
            break;
        case 6:
            t.c_cflag |= CLOCAL;
            break;
        default:
            return -1;
    }
    return tcsetattr(fd, TCSANOW, &t) < 0 ? -1 : 0;
}

void toggle_dtr(int fd) {
    int bits = TIOCM_DTR;
    ioctl(fd, TIOCMBIC, &bits);
    xpause(1000);
    ioctl(fd, TIOCMBIS, &bits);
}

/* ---- line locks ---- */

const char *line_lockdir(void) {
    const char *dir = getenv("KUVLOCKDIR");
    return dir && *dir ? dir : LINE_LOCKDIR_DEFAULT;
}

int fskip_space(FILE *fp) {
    if (!fp) return EOF;
    for (;;) {
        int c = getc(fp);
        if (c == EOF) return EOF;
        if (c == '#') {
            while ((c = getc(fp)) != EOF && c != '#') {
            }
            if (c == EOF) return EOF;
            continue;
        }
        if (isspace(c)) continue;
        ungetc(c, fp);
        return c;
    }
}

int fget_int(FILE *fp, int *val) {
    int c = fskip_space(fp);
    if (c == EOF || !isdigit(c)) return c;
    long v = 0;
    while ((c = getc(fp)) != EOF && isdigit(c))
        if (v < 100000000000L) v = v * 10 + (c - '0');
    if (c != EOF) ungetc(c, fp);
    if (val) *val = v > 0x7fffffffL ? 0x7fffffff : (int)v;
    return c;
}

int is_locked(const char *line) {
    std::string name = lock_file_name(line, true);
    if (name.empty()) return -1;
    FILE *fp = fopen(name.c_str(), "r");
    if (!fp) return errno == ENOENT ? 0 : 1;
    int pid = -1;
    fget_int(fp, &pid);
    fclose(fp);
    if (pid < 0) return 1;
    if (pid == 0 || (kill((pid_t)pid, 0) < 0 && errno == ESRCH)) {
        unlink(name.c_str());
        return 0;
    }
    return 1;
}

int create_lock(const char *line) {
    if (is_locked(line) != 0) return -1;
    std::string name = lock_file_name(line, true);
    if (name.empty()) return -1;
    int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    if (fd < 0) return -1;
    char text[32];
    int n = snprintf(text, sizeof text, "%10ld\n", (long)getpid());
    bool ok = n == 11 && write(fd, text, n) == n;
    close(fd);
    if (!ok) {
        unlink(name.c_str());
        return -1;
    }
    return 0;
}

void remove_lock(const char *line) {
    // Also for a device that has gone meanwhile, so its lock does not outlive it.
    std::string name = lock_file_name(line, false);
    if (!name.empty()) unlink(name.c_str());
}

}  // extern "C"
