/* The incoming side of the MM7, PAP, CMGPAP, MM1 and EAIF connectors: a request read by the
 * HTTP server is decoded, its peer checked, its message queued for every recipient (or a PAP
 * result notification turned into a report) and the protocol's reply written into the
 * request record. The decoders read outside bytes and are fuzzed. */
#ifndef KUV_WEBMAIL_MMSIN_H
#define KUV_WEBMAIL_MMSIN_H

#include "foundation/pbuf.h"
#include "foundation/vbuf.h"
#include "messages/mime.h"
#include "messages/mimeparse.h"
#include "messages/mm1.h"
#include "webmail/http.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The state of one submission, shared by the recipient callbacks. */
typedef struct ccqe_s {
    connectorchild_t *cc;
    QE *qe;        /* the decoded entry; the last recipient gets it, the others copies */
    mms_t *mms;    /* not owned */
    pbuf_t *dests; /* the accepted recipients (owned) */
    int allok;     /* 1 while every step succeeded */
    int destno;    /* recipients left; counted down as entries are made */
    int queued;    /* entries the engine or the report store took */
    vbuf_t sourceaddr;
} ccqe_t;

/* 0 when a message document was handled, -1 on the failure path; the reply is in req. */
int mms_process(http_request_t *req);

/* The decoders. Each returns the decoded message with its options on qe, or NULL with the
 * protocol's status set; cc may be NULL (no log lines of an instance). */
mms_t *mm7_decode(connectorchild_t *cc, http_request_t *req, QE *qe, int *mm7status,
                  char **mm7version);
mms_t *mms_decodesoap(connectorchild_t *cc, QE *qe, mimemail_t *mail, int *mm7status,
                      char **mm7version);
mms_t *pap_decode(connectorchild_t *cc, http_request_t *req, QE *qe, int *papstatus);
mms_t *mms_decodepap(connectorchild_t *cc, QE *qe, const char *contenttype, const char *body,
                     int len, int *papstatus);
/* 128 (an MMS with header lines), 130/134 (an MMS indication), 160 (SL), 161 (SI), 162
 * (provisioning), another MMS type, or -1 without a usable part. */
int mms_bodytype(mimepart_t *part, mms_t *mms);
/* An SI, SL or provisioning document compiled into a WAP push on qe: 0, or -1 when the
 * document cannot be read (qe keeps no WAP body then). */
int mms_parse_wap(connectorchild_t *cc, QE *qe, mimepart_t *part);

/* Queues the message for its recipients: 0 when every recipient got its entry, -1 when
 * none was queued. *queued (may be NULL) receives the entries taken. On -1 the caller still
 * owns qe unless *queued is above 0. */
int mms_submit(connectorchild_t *cc, QE *qe, mms_t *mms, const char *sourceaddr, int *queued);

void mms_pdudump(connectorchild_t *cc, mms_t *mms);
void mms_appendattrib(vbuf_t *vbuf, const char *name, const char *value);
void mms_appendattrib_int(vbuf_t *vbuf, const char *name, int64_t value);

/* The value of a request header field (first of that name, any case), or NULL. */
const char *http_request_header(const http_request_t *req, const char *name);

#ifdef __cplusplus
}
#endif

#endif
