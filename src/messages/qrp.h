/* QRP frames: the gateway's own request-reply protocol between kuvd and its tools. A frame is
 * STX, a three-digit operation, LF, option lines "key:value" ended by LF, and ETX; replies
 * carry the operation plus 100 and their result in RETCODE. */
#ifndef KUV_MESSAGES_QRP_H
#define KUV_MESSAGES_QRP_H

#include "foundation/io.h"
#include "foundation/pool.h"
#include "foundation/vbuf.h"
#include "messages/option.h"

#ifdef __cplusplus
extern "C" {
#endif

#define QRP_STX 0x02
#define QRP_ETX 0x03

/* What one frame read from a connection may hold. A peer that goes beyond a limit gets the
 * bad-data result (-2) and its connection is closed, so that no client can make the reader
 * hold unbounded memory. The defaults are far above what any operation needs. */
#define QRP_MAX_LINE_DEFAULT (4 * 1024 * 1024)   /* bytes of one option line */
#define QRP_MAX_OPTIONS_DEFAULT 200000           /* option lines of one frame */
#define QRP_MAX_FRAME_DEFAULT (64 * 1024 * 1024) /* bytes of all option lines of one frame */

/* A value of 0 or less leaves that limit as it is. */
void qrp_set_limits(int maxline, int maxoptions, int maxframe);
void qrp_get_limits(int *maxline, int *maxoptions, int *maxframe);

/* Appends one frame. MESSAGE, UDH and ORIGINAL_UDH go out as hex and CUSTOM_OPTION as
 * name=form-URL-encoded value; any other value is written up to its first LF or NUL, with
 * CR left out, so that no value can end its line early. */
void qrp_encode(int op, const qrp_oh_t *oh, vbuf_t *out);
/* A frame written piece by piece, for a reply too long to gather as options first: the head
 * (STX, operation, LF), option lines as qrp_encode writes them (any key but CUSTOM_OPTION),
 * and the end (ETX). */
void qrp_encode_head(int op, vbuf_t *out);
void qrp_encode_option(vbuf_t *out, int key, const char *value, int len);
void qrp_encode_end(vbuf_t *out);
/* 0 when the whole frame was written, -1 otherwise. */
int qrp_send_operation(KUVSocket *fb, int op, const qrp_oh_t *oh);
/* The same for a frame already encoded. */
int qrp_send_frame(KUVSocket *fb, const vbuf_t *frame);
/* The operation number, or -1 (nothing or not all of the frame in time, or the connection
 * ended within the frame) or -2 (closed before the frame, not STX, an unparsable line, or a
 * limit passed). Options read before a failure stay in oh. */
int qrp_read_operation_with_deadline(KUVSocket *fb, qrp_oh_t *oh, deadline_t *deadline);
/* The same within 30 seconds. */
int qrp_read_operation(KUVSocket *fb, qrp_oh_t *oh);
/* A frame read across several waits (a reader that looks at something else between them):
 * what has come of the frame so far. The limits, the line ends (LF or NUL, CR dropped) and the
 * verdicts are those of qrp_read_operation_with_deadline, which reads through it. */
typedef struct qrp_frame_read_s {
    int stage; /* 0: before the STX, 1: in the head, 2: in the option lines */
    int op;
    int headlen;
    char head[4];
    int lines;
    int in_line; /* a line's first byte is taken, its end not yet */
    long long framebytes;
    vbuf_t line;
} qrp_frame_read_t;
#define QRP_READ_AGAIN (-3)
void qrp_frame_read_init(qrp_frame_read_t *r);
void qrp_frame_read_free(qrp_frame_read_t *r);
/* Reads on where r stopped: the operation, QRP_READ_AGAIN when the deadline passed first (what
 * came is kept in r and oh: call again), or the verdicts above (-2 also for a connection that
 * closed before the STX, -1 for one that closed within the frame). */
int qrp_read_operation_resume(KUVSocket *fb, qrp_oh_t *oh, qrp_frame_read_t *r,
                              deadline_t *deadline);
/* Parses the option lines of a frame held in memory from its first operation digit to ETX;
 * 0, or -2 when a line does not parse or the option limit is passed. */
int qrp_process_chunk(const vbuf_t *chunk, qrp_oh_t *oh);

int qrp_logon(KUVSocket *fb, const char *username, const char *password);
int qrp_logoff(KUVSocket *fb);
/* RETCODE of the next frame, or -1 when none could be read or it has none. */
int qrp_read_response(KUVSocket *fb);
/* A new connection object that owns a TCP connection to host and port, or NULL. */
FaxData *qrp_connect(const char *host, const char *port);
void qrp_close(FaxData *fd);

#ifdef __cplusplus
}
#endif

#endif
