/* Connection objects: one per session (TCP socket, TLS, serial line, helper socket), counted so
 * that one thread can abort or close a connection while another is blocked reading it; the
 * buffered readers and writers every protocol driver uses; serial lines and their lock files. */
#ifndef KUV_FOUNDATION_IO_H
#define KUV_FOUNDATION_IO_H

#include <stdio.h>

#include "foundation/lock.h"
#include "foundation/pool.h"
#include "foundation/vbuf.h"

#ifdef __cplusplus
extern "C" {
#endif

struct ssl_st;

#define KUVSOCKET_RBUF_SIZE 4096

/* flags bit 0: aborted, no further I/O references are handed out. Bit 1: the descriptor has
 * been switched to non-blocking mode (cleared with the flags when a new one is attached). */
#define FD_FLAG_ABORTED 1
#define FD_FLAG_NONBLOCKING 2

/* FaxData (the owner's view) and KUVSocket (the I/O view) are the same heap object; the last
 * four fields belong to the I/O view. */
typedef struct KUVSocket {
    mutex_t *lock; /* guards the attaching of fd and the last release (refcount and flags are
                      read and changed atomically) */
    int baud;
    int databits; /* 7 or 8 */
    int parity;   /* 'E'/'e' even, 'O'/'o' odd, anything else none */
    int message;  /* the modem layer's class of the last response */
    int refcount; /* 1 for the connection itself, plus one per thread doing I/O */
    int flags;    /* FD_FLAG_ABORTED */
    int fd;       /* -1 when none */
    char *line;   /* serial device path of a modem connector, owned */
    char remote_id[64];
    char msgtxt[256];
    int n;    /* bytes held in rbuf */
    int rinx; /* next unread byte in rbuf */
    unsigned char rbuf[KUVSOCKET_RBUF_SIZE];
    struct ssl_st *ssl; /* the TLS session, or NULL: set under lock before the connection's
                           reader and writer start, reset by the last release; they read the
                           pointer without a lock, and call into the session under tlslock */
    mutex_t *tlslock;   /* held around every call into the TLS session: one SSL object must
                           not be used by two threads at once, and a session's reader and
                           writer run on two (the descriptor is non-blocking by then, so no
                           call holds it for long) */
    int drained;        /* a hint: a look just now found nothing, so the next read waits first */
    long received;      /* bytes read from the peer since the descriptor was attached: a client
                           tells a peer that said nothing from one that said something else */
} KUVSocket;

typedef KUVSocket FaxData;

/* Objects and references. */
FaxData *fd_create(void);
void fd_free(FaxData *FD);
void fd_free_ptr(FaxData **p);
void fd_fb_create(FaxData *FD, int fd);
KUVSocket *fd_fb_get(FaxData *FD);
KUVSocket *fd_fb_get_for_close(FaxData *FD);
/* The release that drops the last reference ends TLS and closes the descriptor. */
void fd_fb_release(KUVSocket *fb);
void fd_release_ptr(KUVSocket **p);
void fd_abort(FaxData *FD);
/* fd_abort that also shuts the connection down both ways: a thread blocked reading or writing
 * it returns at once (the descriptor stays open until its last reference goes). */
void fd_shutdown(FaxData *FD);
/* Takes fd_abort's mark off a connection that stays open for another use (a modem line kept
 * after its call): 1 when taken off, 0 when the descriptor is gone or another reference than
 * the connection's own is still held (a thread that the abort was to stop may still use it). */
int fd_rearm(FaxData *FD);
int fb_isvalid(const KUVSocket *fb);
/* Bytes the TLS session holds decrypted and not yet read (0 without TLS). */
int fb_tls_pending(KUVSocket *fb);
void xbclose(KUVSocket *fb);
void fb_destroy(KUVSocket *fb);

/* Reading. Time limits are deadlines; a NULL deadline means no limit (except where noted).
 * Results: a byte count, -1 for a time-out with nothing delivered, -2 for a connection that is
 * closed, aborted or missing. */
int xbreadt(KUVSocket *fb, void *ptr, int sz, deadline_t *deadline);
int nread_linet(KUVSocket *fb, char *buf, int maxlength, deadline_t *deadline);
int nread_line(KUVSocket *fb, char *buf, int maxlength);
int vbuf_readline(vbuf_t *vbuf, KUVSocket *fb, deadline_t *deadline);
/* Reads one line (5 seconds) into buf of bufsize bytes, CR dropped, NUL-terminated. Returns
 * the bytes consumed (CR and LF included); -1 on failure, time-out or a line that does not
 * fit (the rest of that line is consumed and dropped). */
int get_line(KUVSocket *fb, char *buf, int bufsize);
/* stopchar with bit 7 set (-1): none; maxlen < 0: no limit; a NULL deadline uses only what is
 * already buffered. */
int fd_read_until(FaxData *FD, vbuf_t *vbuf, int stopchar, int maxlen, deadline_t *deadline);
int fd_skip_until(FaxData *FD, int stopchar, deadline_t *deadline);
/* Takes the next byte when it is already buffered and equals ch; 1 when taken, else 0. */
int fd_skip_buffered_byte(FaxData *FD, int ch);
int fd_read_line(FaxData *FD, char *buf, int maxlen, deadline_t *deadline);
int fd_read_vbuf(FaxData *FD, vbuf_t *vbuf, deadline_t *deadline);
int fb_is_closed(FaxData *FD);
int nread(int fd, void *buf, int size);

/* Writing. xbwrite finishes short writes within a default limit of XBWRITE_TIMEOUT tenths of a
 * second; xbwritet within the caller's deadline. Both return the count written (fewer than
 * size after a time-out, an abort or an error), or -1 when nothing could be written. */
#define XBWRITE_TIMEOUT 600
int xbwrite(KUVSocket *fb, const void *ptr, int size);
int xbwritet(KUVSocket *fb, const void *ptr, int size, deadline_t *deadline);
int xbwrite_vbuf(KUVSocket *fb, const vbuf_t *vbuf);
/* 0 when all went out, -1 on a short write, -2 without connection. len < 0: strlen. */
int fd_write(FaxData *FD, const void *ptr, int len);
int fd_write_vbuf(FaxData *FD, const vbuf_t *vbuf);
int nwrite(int fd, const void *buf, int size);
int send_line(KUVSocket *fb, const char *message);

/* 1 ready, 0 time-out, -2 error/hang-up/invalid descriptor, other negative: poll failed. */
int io_poll(int fd, int for_writing, int secs, int usecs);

/* Serial lines. */
int get_speed(int baud);
int set_termio(int fd, FaxData *FD);
int set_flow(int fd, int mode);
void toggle_dtr(int fd);

/* Line locks: "LCK.." + device name in the lock directory (KUVLOCKDIR, default "/var/lock");
 * a "/" inside the device name (as in "pts/3") becomes "_". */
#define LINE_LOCKDIR_DEFAULT "/var/lock"
const char *line_lockdir(void);
int is_locked(const char *line);
int create_lock(const char *line);
void remove_lock(const char *line);
int fget_int(FILE *fp, int *val);
int fskip_space(FILE *fp);

#ifdef __cplusplus
}

/* Scope guard for C++ callers: holds one counted I/O reference until the block ends. */
class kuvsocket_ref_t {
   public:
    explicit kuvsocket_ref_t(KUVSocket *fb) : fb_(fb) {}
    ~kuvsocket_ref_t() { fd_release_ptr(&fb_); }
    KUVSocket *get() const { return fb_; }
    kuvsocket_ref_t(const kuvsocket_ref_t &) = delete;
    kuvsocket_ref_t &operator=(const kuvsocket_ref_t &) = delete;

   private:
    KUVSocket *fb_;
};
#endif

#endif
