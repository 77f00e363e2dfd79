/* The MIME parser behind mail from the SMTP server, MM7, PAP and EAIF bodies and texts a
 * connector treats as MIME: a message becomes a part tree with decoded bodies, its sender,
 * recipient and subject, options from "X-KUV-Option-" headers and one text body in the
 * character code the caller wants for the resulting SMS. */
#ifndef KUV_MESSAGES_MIMEPARSE_H
#define KUV_MESSAGES_MIMEPARSE_H

#include "foundation/pbuf.h"
#include "foundation/vbuf.h"
#include "messages/mime.h"
#include "messages/option.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Parse flags. */
#define MIMEFLAG_USESUBJECT 0x1
#define MIMEFLAG_EMAIL 0x4 /* only the top-level header block; the rest becomes the body */
#define MIMEFLAG_USESENDER 0x8
#define MIMEFLAG_GSM 0x10
#define MIMEFLAG_LATIN1 0x20
#define MIMEFLAG_UCS2 0x40
#define MIMEFLAG_8BIT 0x80

/* Message type of mail (mime_parse2). */
#define MIME_MSGTYPE_EMAIL 6

/* Limits on hostile input; a message beyond any of them fails to parse. */
#define MIME_MAXDEPTH 16          /* multiparts nested in one another */
#define MIME_MAXPARTS 1000        /* parts in one message */
#define MIME_MAXHEADERLINE 65536  /* bytes of one (unfolded) header line */
#define MIME_MAXHEADERFIELDS 1000 /* fields of one header block */
#define MIME_MAXBOUNDARY 250      /* bytes of a boundary parameter that count */

/* Header labels; MIME_LABEL_NONE for any other field. */
enum mimelabel_e {
    MIME_LABEL_MIME_VERSION = 0,
    MIME_LABEL_CONTENT_TYPE = 1,
    MIME_LABEL_CONTENT_TRANSFER_ENCODING = 2,
    MIME_LABEL_X_PRIORITY = 3,
    MIME_LABEL_FROM = 4,
    MIME_LABEL_TO = 5,
    MIME_LABEL_SUBJECT = 6,
    MIME_LABEL_CONTENT_DISPOSITION = 7,
    MIME_LABEL_CONTENT_ID = 8,
    MIME_LABEL_MESSAGE_ID = 9,
    MIME_LABEL_REFERENCES = 10,
    MIME_LABEL_NONE = 11
};
extern const char *const mimelabels[MIME_LABEL_NONE];

/* One parsed header block. Each label's list holds the main value under an empty key, then
 * one field per parameter. */
typedef struct mimeheader_t {
    int mime;
    char *boundary;
    int last; /* the part's data ended at a closing delimiter */
    pbuf_t *headerfields[MIME_LABEL_NONE];
    pbuf_t *headers; /* every field of the block, in order */
} mimeheader_t;

typedef struct mimemail_t {
    int charset; /* code of the text last put into body */
    char *from;
    char *to;
    vbuf_t subject; /* encoded words decoded */
    int mimeflags;
    int maxsize; /* limit of body in bytes, 0 none */
    int priority;
    qrp_oh_t oh;    /* options from "X-KUV-Option-" headers, MESSAGEID and REFERENCES */
    char *boundary; /* the caller's boundary text, kept for it */
    vbuf_t *body;
    pbuf_t *parts;   /* mimepart_t */
    pbuf_t *headers; /* rfc822_headerfield_t of the top level */
    pbuf_t *headerstack;
    pbuf_t *boundarystack;
} mimemail_t;

/* NULL when the message cannot be parsed; the partial result is freed. */
mimemail_t *mime_parse(const char *msg, int msglen, int maxsize, int mimeflags,
                       const char *boundary);
mimemail_t *mime_parse2(const vbuf_t *vbuf, int maxsize, int msgtype, int usesubject, int usesender,
                        const char *boundary, int charcode);
int mime_charcode2flag(int charcode);
/* Appends text in the named charset to body, converted to mail's target; *partcode gets the
 * code appended where one applies. 0, or -1 for a charset that cannot be converted. */
int mime_append_converted(vbuf_t *body, mimemail_t *mail, const char *bytes, int len,
                          const char *charset, int *partcode);

mimemail_t *mimemail_create(void);
void mimemail_free(mimemail_t *mail);
void mimemail_free_ptr(mimemail_t **mail);

#ifdef __cplusplus
}
#endif

#endif
