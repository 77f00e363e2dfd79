/* MMS encapsulation (the MM1 format of MMS relays and phones): the decoded record of one
 * PDU, the readers that fill it and a queue entry from the PDU bytes, the writers that turn
 * a queue entry back into a PDU, and the rebuilding of the record from a stored entry. */
#ifndef KUV_MESSAGES_MM1_H
#define KUV_MESSAGES_MM1_H

#include <stdint.h>
#include <time.h>

#include "foundation/pbuf.h"
#include "foundation/vbuf.h"
#include "messages/mime.h"
#include "messages/queue.h"

#ifdef __cplusplus
extern "C" {
#endif

/* X-Mms-Message-Type values. */
#define MMS_M_SEND_REQ 0x80
#define MMS_M_SEND_CONF 0x81
#define MMS_M_NOTIFICATION_IND 0x82
#define MMS_M_NOTIFYRESP_IND 0x83
#define MMS_M_RETRIEVE_CONF 0x84
#define MMS_M_ACKNOWLEDGE_IND 0x85
#define MMS_M_DELIVERY_IND 0x86

/* Header field codes (the low seven bits of a field byte). */
#define MMS_FN_BCC 0x01
#define MMS_FN_CC 0x02
#define MMS_FN_CONTENT_LOCATION 0x03
#define MMS_FN_CONTENT_TYPE 0x04
#define MMS_FN_DATE 0x05
#define MMS_FN_DELIVERY_REPORT 0x06
#define MMS_FN_DELIVERY_TIME 0x07
#define MMS_FN_EXPIRY 0x08
#define MMS_FN_FROM 0x09
#define MMS_FN_MESSAGE_CLASS 0x0A
#define MMS_FN_MESSAGE_ID 0x0B
#define MMS_FN_MESSAGE_TYPE 0x0C
#define MMS_FN_MMS_VERSION 0x0D
#define MMS_FN_MESSAGE_SIZE 0x0E
#define MMS_FN_PRIORITY 0x0F
#define MMS_FN_READ_REPLY 0x10
#define MMS_FN_REPORT_ALLOWED 0x11
#define MMS_FN_RESPONSE_STATUS 0x12
#define MMS_FN_RESPONSE_TEXT 0x13
#define MMS_FN_SENDER_VISIBILITY 0x14
#define MMS_FN_STATUS 0x15
#define MMS_FN_SUBJECT 0x16
#define MMS_FN_TO 0x17
#define MMS_FN_TRANSACTION_ID 0x18

/* Response status numbers the decoder reports. */
#define MMS_RESP_OK 128
#define MMS_RESP_ERROR_UNSPECIFIED 129
#define MMS_RESP_ERROR_FORMAT_CORRUPT 131

#define MMS_WELLKNOWN_MEDIA 55

/* Address types (SOURCEADDRTYPE, DESTADDRTYPE). */
typedef enum qrp_addrtype_t {
    QRP_ADDRTYPE_NONE = -1,
    QRP_ADDRTYPE_PN = 1,
    QRP_ADDRTYPE_IPV4 = 2,
    QRP_ADDRTYPE_IPV6 = 3,
    QRP_ADDRTYPE_EMAIL = 4
} qrp_addrtype_t;

typedef struct mms_t {
    int dlr;          /* 1 requested, 0 not, -1 unset */
    int messageclass; /* X-Mms-Message-Class byte, 0 unset */
    int messagetype;
    int transporttype;
    int mmsversion;
    int priority;
    int readreply; /* -1 unset */
    int reportallowed;
    int respstatus;       /* -1 unset */
    int sendervisibility; /* -1 unset */
    int status;           /* -1 unset */
    time_t date;          /* -1 unset */
    int64_t messagesize;  /* -1 unset */
    char *contentlocation;
    char *from;
    char *messageid;
    char *resptext;
    char *transactionid;
    char *expirydate;
    pbuf_t *to, *cc, *bcc; /* owned texts, "/TYPE=" suffixes kept */
    mimepart_t *body;      /* body->body: the encoded body; body->parts: its parts */
    QE *qe;                /* not owned */
    int papmajor, papminor;
    char *pushid;
    char *replacepushid;
} mms_t;

extern const char *const mms_type[7];
extern const char *const mms_status[5];
extern const char *const mms_priority[3];
extern const char *const mms_class[4];
extern const char *const mms_wellknown_media[MMS_WELLKNOWN_MEDIA];

mms_t *mms_create(void);
void mms_destroy(mms_t *message);
/* The release function of QE.mms. */
void mms_destroy_obj(void *message);

/* Decodes one PDU; qe may be NULL. *status always receives a response status (128 on
 * success), statustext a reason on most failures. Nothing is read beyond len bytes. */
mms_t *mms_decode(QE *qe, const unsigned char *buf, int len, int *status, vbuf_t *statustext);
int mm1_decodeto(mms_t *mms, QE *qe, const unsigned char *buf, int len, int *status,
                 vbuf_t *statustext);
void mms_parse_binarybody(mms_t *mms);
/* Bytes read, or -1 for a well-known media above 54 or a value that runs past buflen. */
int mms_parse_contenttype(const unsigned char *buf, int buflen, mimepart_t *part);

/* Value readers. Each is bounded by the end of its input and reports a value that runs
 * past it as -1 (the cursor or result left alone). */
int64_t mms_decode_value(const unsigned char **varbufp, const unsigned char *end);
int64_t mms_decode_multibyte(const unsigned char *ptr, int length);
int mms_decode_time(const unsigned char *buf, int buflen, time_t *lvalue);
int mms_parse_string(const unsigned char *buf, int buflen, vbuf_t *value, int len);
int mms_parse_encoded_string(const unsigned char *buf, int buflen, vbuf_t *value, int *encoding);

void mms_setpriority(mms_t *mms, int b);
void mms_setreadreply(mms_t *mms, int b);
void mms_setmessageclass(mms_t *mms, int b);
void mms_add_name(pbuf_t *list, const char *ptr, int length);
const char *mms_getfield(int field);
void mms_dump(const mms_t *message, int level);

/* Writing. */
/* transactiontag, when given, receives the saved Transaction-Id option used (the entry's,
 * not a copy), else NULL. */
void mms_encode(vbuf_t *vbuf, connectorchild_t *cc, QE *qe, qrp_option_t **transactiontag,
                vbuf_t *sourceaddr, vbuf_t *destaddr);
void mms_encode_tag(vbuf_t *vbuf, int tag, const char *ptr, int64_t value);
void mms_encode_time(vbuf_t *vbuf, int64_t t0);
void mms_encode_relativetime(vbuf_t *vbuf, int64_t t0);
void mms_encode_encoded_string_value(vbuf_t *vbuf, const char *ptr, int len, int charset);
void mms_init(vbuf_t *vbuf, int messagetype, const char *transaction, int transactionlen,
              const char *version, int versionlen);
void mms_encode_address(vbuf_t *vbuf, int tag, const char *address);
void mms_append_address(vbuf_t *vbuf, int tag, const char *addr, int addrlen, int addrtype);
void mms_append_sourceaddr(vbuf_t *vbuf, const char *addr, int len, int type);
void mms_append_destaddr(vbuf_t *vbuf, const char *addr, int len, int type);
void mms_getaddrtype(const char *name, int *addrtype, int *len);
void mms_fixaddresstypes(connectorchild_t *cc, QE *qe);
void mms_fixaddresstype(connectorchild_t *cc, QE *qe, int addrkey, int addrtypekey);
void mms_append_contenttype(vbuf_t *vbuf, const char *contenttype, const char *related,
                            const char *start);
void mms_append_part(vbuf_t *vbuf, const char *body, int bodylength, const char *contentid,
                     const char *contenttype);
void mms_createfromqe(QE *qe);
void mms_pdudump_oh(connectorchild_t *cc, qrp_oh_t *oh, vbuf_t *vbuf);

#ifdef __cplusplus
}
#endif

#endif
