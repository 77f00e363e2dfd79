/* The reader of the XML documents MMS peers send: MM7 SOAP requests and replies, PAP
 * requests and replies, SI and SL. One call fills a parse record; requests also get a new
 * mms_t and options on the caller's queue entry. Documents never reach the network or the
 * file system, and entities are never expanded. */
#ifndef KUV_WEBMAIL_MMSXML_H
#define KUV_WEBMAIL_MMSXML_H

#include <time.h>

#include "foundation/pbuf.h"
#include "messages/mm1.h"
#include "messages/queue.h"

#ifdef __cplusplus
extern "C" {
#endif

/* One parse. The caller zeroes it, sets qe and, for PAP requests, papstatus 1000, and
 * releases with parseinfo_clear what it did not take (set mms to NULL to keep it). */
typedef struct parseinfo_t {
    int messagetype;
    int papstatus;
    int mm7status;
    int papmajor, papminor;
    time_t now;
    mms_t *mms;
    QE *qe;
    pbuf_t *recipients; /* borrowed */
    char *dlrurl;
    char *href;
    char *transactionid;
    char *messageid;
    char *contentid, *contentname;
    char *statustext;
    char *pushid;
    const char *supportedversions; /* valid during the parse only */
    char *mm7version;
} parseinfo_t;

void parseinfo_clear(parseinfo_t *pi);

int mms_parse_xml(const char *text, int len, parseinfo_t *pi);
void mms_parse_priovalue(parseinfo_t *pi, const char *text);

/* The element readers: 0, or -1 to end the parse. */
struct _xmlDoc;
struct _xmlNode;
#define MMS_XML_READER(name) int name(struct _xmlDoc *doc, struct _xmlNode *node, parseinfo_t *pi)
MMS_XML_READER(mms_parse_envelope);
MMS_XML_READER(mms_parse_header);
MMS_XML_READER(mms_parse_body);
MMS_XML_READER(mms_parse_submit_and_deliver_req);
MMS_XML_READER(mms_parse_submitrsp);
MMS_XML_READER(mms_parse_status);
MMS_XML_READER(mms_parse_fault);
MMS_XML_READER(mms_parse_recipients);
MMS_XML_READER(mms_parse_to);
MMS_XML_READER(mms_parse_senderidentification);
MMS_XML_READER(mms_parse_senderaddress);
MMS_XML_READER(mms_parse_content);
MMS_XML_READER(mms_parse_pap);
MMS_XML_READER(mms_parse_pushmessage);
MMS_XML_READER(mms_parse_address);
MMS_XML_READER(mms_parse_qos);
MMS_XML_READER(mms_parse_pushresponse);
MMS_XML_READER(mms_parse_result);
MMS_XML_READER(mms_parse_resultnotification);
MMS_XML_READER(mms_parse_si);
MMS_XML_READER(mms_parse_indication);
MMS_XML_READER(mms_parse_sl);

#ifdef __cplusplus
}
#endif

#endif
