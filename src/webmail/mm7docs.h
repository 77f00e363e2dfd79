/* The XML documents of the MMS connectors: MM7 SOAP replies, PAP push documents and
 * replies, their status texts, the address-type suffixes, the expiry forms and the RFC 822
 * date reader of text MMS headers. Values that come from peers, messages or configuration
 * are escaped before they enter a document. */
#ifndef KUV_WEBMAIL_MM7DOCS_H
#define KUV_WEBMAIL_MM7DOCS_H

#include <stdint.h>
#include <time.h>

#include "foundation/vbuf.h"
#include "messages/mm1.h"
#include "messages/rfc822.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct connector_s connector_t;

/* Document type codes beyond the MMS PDU types 128..134. */
#define MMS_MM7_DELIVERREQ 135
#define MMS_PAP_PUSH_MESSAGE 144
#define MMS_PAP_PUSH_RESPONSE 145
#define MMS_PAP_CANCEL_MESSAGE 146
#define MMS_PAP_CANCEL_RESPONSE 147
#define MMS_PAP_RESULTNOTIFICATION_MESSAGE 148
#define MMS_PAP_RESULTNOTIFICATION_RESPONSE 149
#define MMS_PAP_STATUSQUERY_MESSAGE 150
#define MMS_PAP_STATUSQUERY_RESPONSE 151
#define MMS_PAP_CCQ_MESSAGE 152
#define MMS_PAP_CCQ_RESPONSE 153
#define MMS_PAP_BADMESSAGE_RESPONSE 154

/* Room enough for every status text, the PAP fallback with any int included. */
#define MMS_STATUSTEXT_SIZE 48

void mm7_getstatustext(int code, char *text, int size);
void pap_getstatustext(int code, char *text, int size);

/* Markup characters (quotes included) as entity references, every other byte as it is:
 * echoed ids and versions keep their bytes, yet cannot end an attribute or open an element. */
void mms_appendxml(vbuf_t *vbuf, const char *s);

void connector_append_mm7ns(const connector_t *connector, vbuf_t *vbuf);
/* "20YY-MM-DDTHH:MM:SS" of t in UTC. */
void mms_appendxmltime(vbuf_t *vbuf, time_t t);
/* The ExpiryDate value of a validity period of vp seconds (vp > 0) counted from timestamp:
 * a duration below twenty days, the moment timestamp + vp followed by "Z" from then on. */
void mms_appendexpirydate(vbuf_t *vbuf, time_t timestamp, int64_t vp);

void mms_ensureaddrtype(vbuf_t *vbuf, const char *address);
void mms_setmessageclass_value(mms_t *mms, const char *text);

/* Initialises vbuf with the base MIME boundary: the configured one, else one unique to this
 * process and call. */
void mms_set_boundary(vbuf_t *vbuf, const char *configured);
/* A complete MM7 request for mms: header lines into headers, the multipart body into body.
 * The message's own parts are borrowed and left with it. */
void mms_encodesoap(connectorchild_t *cc, vbuf_t *headers, vbuf_t *body, mms_t *mms,
                    const char *subject, const vbuf_t *sourceaddr, const vbuf_t *destaddr);
int mms_encodesoap_submitresp(connectorchild_t *cc, vbuf_t *vbuf, int type,
                              const char *transactionid, const char *messageid, int status,
                              const char *version);
void pap_append_versioninfo(vbuf_t *vbuf);
/* A PAP request for mms: a result notification for a report, else a multipart push
 * submission. Returns 0. */
int mms_encodepap(connectorchild_t *cc, vbuf_t *headers, vbuf_t *body, mms_t *mms,
                  const char *boundary, const vbuf_t *sourceaddr, const vbuf_t *destaddr);
void mms_encodepap_pushmessage(connectorchild_t *cc, mms_t *mms, mimepart_t *ctrl,
                               const vbuf_t *destaddr, int msgtype);
void pap_buildmimeparts(connectorchild_t *cc, mms_t *mms, mimepart_t *top, const vbuf_t *sourceaddr,
                        int msgtype);
void mms_addrfc822headers(pbuf_t **headers, mms_t *mms, const char *source);
/* The MMS content as a MIME entity: header lines, an empty line, body. */
void mms_encodemime(vbuf_t *out, mms_t *mms, const char *boundary);
int mms_encodepap_reply(connectorchild_t *cc, vbuf_t *vbuf, int type, int status, int major,
                        int minor, const char *pushid, const char *messageid);
void mms_encodepap_resultnotification(mms_t *mms, vbuf_t *headers, vbuf_t *body);

/* The moment an RFC 822 date names, zone applied, or 0 when the text is not read whole. */
time_t mm7_parsedate(const char *text);
/* Applies one MMS header line (text form) to mms and its queue entry. */
void mms_decodeheader(const rfc822_headerfield_t *field, mms_t *mms);

#ifdef __cplusplus
}
#endif

#endif
