/* The outgoing MMS connector's message work: MIME parts turned into the binary MMS body of
 * a queue entry, and the replies of MM7 and PAP peers read into a status and a message id. */
#ifndef KUV_WEBMAIL_MMSOUT_H
#define KUV_WEBMAIL_MMSOUT_H

#include "foundation/pbuf.h"
#include "foundation/vbuf.h"
#include "messages/mime.h"
#include "messages/queue.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Appends the content-type field of parts to the entry's HEADER and replaces its MESSAGE
 * with the binary multipart body. */
void mms_encodebody(pbuf_t *parts, QE *qe);
/* Pointer-array visitor: appends one part (mimepart_t), or the leaves under it, to body
 * (a vbuf_t). */
void appendmmspart(void *part, void *body);

/* A text message becomes a one-part MMS ("text.txt"), a mail message an MMS of its MIME
 * parts; MSGTYPE becomes 7. 0, or -1 when the mail cannot be parsed. */
void mms_convertfrom_normal(QE *qe);
int mms_convertfrom_email(connectorchild_t *cc, QE *qe);

/* The status of a reply and, when it names one, the peer's message id (*messageid, for
 * zot_free; NULL when none). */
int mms_decodesoapreply(const char *text, int len, char **messageid);
int mms_decodepapreply(const char *text, int len, char **messageid);

#ifdef __cplusplus
}
#endif

#endif
