/* The outgoing MMS and WAP push connector (MM1, EAIF, MM7, PAP, CMGPAP): sending one entry
 * over HTTP, MIME parts turned into the binary MMS body of a queue entry, and the replies of
 * MM7 and PAP peers read into a status and a message id. The instance loop is mms_serve
 * (webmail/webmail.h). */
#ifndef KUV_WEBMAIL_MMSOUT_H
#define KUV_WEBMAIL_MMSOUT_H

#include "connectors/connector-types.h"
#include "foundation/pbuf.h"
#include "foundation/url.h"
#include "foundation/vbuf.h"
#include "messages/mime.h"
#include "messages/queue.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Sends one entry on the instance's connection and reads the answer: to endpoint (a
 * report's DLRADDRESS) when given, else to the connector's address. 0 when the peer took it,
 * else -1; *status receives the HTTP, MM7 or PAP status, the negated MM1 response status or a
 * negative read result, *closeflag 1 when the connection is to be dropped afterwards. */
int mms_dosend(connectorchild_t *cc, QE *qe, url_t *endpoint, int *closeflag, int *status);
/* The PDU log record of an outgoing entry (text log, table or both, as the connector logs). */
void mms_pdudump_out(connectorchild_t *cc, QE *qe, const vbuf_t *source, const vbuf_t *dest);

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
