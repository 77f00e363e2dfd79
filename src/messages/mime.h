/* MIME parts and the MIME writer: the part tree that the parser builds and the MMS, MM7 and
 * PAP code send, its lookups (by id or name, the SMIL part, the number of leaves) and the
 * writer of a multipart body with nested boundaries, per-part headers and transfer
 * encodings. */
#ifndef KUV_MESSAGES_MIME_H
#define KUV_MESSAGES_MIME_H

#include "foundation/pbuf.h"
#include "foundation/vbuf.h"
#include "messages/rfc822.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct connectorchild_s connectorchild_t;

typedef struct mimepart_t {
    int charset;        /* code of the part's text in the mail body: 1, 2, 3, 4, 32; 0 none */
    char *content_type; /* main value of Content-Type */
    char *id;           /* main value of Content-ID */
    char *name;         /* Content-Type "name", else Content-Disposition "filename" */
    char *related_type; /* a multipart's "type" parameter */
    char *related_start;
    vbuf_t *body;    /* decoded bytes of a single part; NULL for a multipart */
    pbuf_t *parts;   /* mimepart_t subparts of a multipart */
    pbuf_t *headers; /* rfc822_headerfield_t, every header field of the part */
} mimepart_t;

/* The writer's state. */
typedef struct mimeinfo_t {
    int level;            /* depth of the multipart being written, 0 before the outermost */
    vbuf_t *headers;      /* receives the current part's header lines */
    vbuf_t *vbuf;         /* the body */
    const char *boundary; /* base text; the multipart at depth L uses base "." L */
    connectorchild_t *cc; /* the sending instance (its PROTOCOL and MMS_TEXT_CHARSET), or NULL */
} mimeinfo_t;

/* An empty part; mimemail_freepart releases it. */
mimepart_t *mimepart_create(void);
void mimemail_freepart(mimepart_t *part);
/* The pointer-array free function of part lists. */
void mimemail_freepart_obj(void *part);

/* Writes part (a mimepart_t) and, for a multipart, its subparts, with info (a mimeinfo_t);
 * shaped as a pointer-array visitor so that a walk over subparts can call it. */
void mime_encodepart(void *part, void *info);
/* Appends "key: value" and CR LF. A line break in the value is kept only as the folding of
 * a continued line (followed by a blank or tab); any other CR or LF becomes a blank, so
 * message data cannot start a header line of its own. A key holding CR or LF is refused. */
void mime_addheader(const rfc822_headerfield_t *field, vbuf_t *vbuf);

/* Lookups over a part tree. */
mimepart_t *mime_findpart(const pbuf_t *parts, const char *name);
mimepart_t *mime_findsmil(const pbuf_t *parts);
int mime_countnamedleafs(const pbuf_t *parts);

#ifdef __cplusplus
}
#endif

#endif
