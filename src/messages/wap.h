/* WAP push: the WSP primitive value writers shared by the MMS encoder, the WBXML compiler
 * and the push composer, the bounded uintvar reader, and the composer of a WSP Push PDU
 * carrying a Service Indication or Service Loading document in WBXML. */
#ifndef KUV_MESSAGES_WAP_H
#define KUV_MESSAGES_WAP_H

#include <stdint.h>

#include "foundation/vbuf.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Documents a push may carry (their WBXML public identifiers), and the MMS notification
 * variant that carries an SI document under the MMS content type. */
#define WAP_PUSHTYPE_SI 5
#define WAP_PUSHTYPE_SL 6
#define WAP_PUSHTYPE_MMS 0x9999

/* WBXML global tokens. */
#define WBXML_END 0x01
#define WBXML_STR_I 0x03
#define WBXML_OPAQUE 0xC3

/* Room wap_encode_multibyte needs in the caller's array. */
#define WAP_MULTIBYTE_MAX 8

typedef struct wapdata_t {
    int id;       /* WSP transaction id; the low byte is written */
    int pushtype; /* WAP_PUSHTYPE_SI, WAP_PUSHTYPE_SL or WAP_PUSHTYPE_MMS */
    int action;   /* attribute-start token of the action, -1 for none */
    int charset;  /* MIB number in the WBXML header: 4 ISO-8859-1, 106 UTF-8 */
    char *si_desc;
    char *si_created;
    char *si_expires;
    char *si_id;
    vbuf_t href;
} wapdata_t;

wapdata_t *wapdata_create(void);
/* charcode 32 (UTF-8) selects MIB 106, anything else 4. */
wapdata_t *wapdata_create2(int charcode);
void wapdata_free(wapdata_t *obj);

/* The WSP value writers. Each appends to vbuf and returns the number of bytes appended. */
int wap_encode_short_integer(vbuf_t *vbuf, uint64_t value);
int wap_encode_short_length(vbuf_t *vbuf, uint64_t value);
int wap_encode_long_integer(vbuf_t *vbuf, uint64_t value);
int wap_encode_uintvar_integer(vbuf_t *vbuf, uint64_t value);
int wap_encode_value_length(vbuf_t *vbuf, uint64_t value);
/* len below 0: up to the NUL. An absent or empty text is the single byte 0x00. */
int wap_encode_text_string(vbuf_t *vbuf, const char *str, int len);
int wap_encode_quoted_string(vbuf_t *vbuf, const char *str, int len);
int wap_encode_parameter_value_empty(vbuf_t *vbuf);
int wap_encode_parameter_value_text_value(vbuf_t *vbuf, const char *str, int len);
int wap_encode_parameter_value_integer_value(vbuf_t *vbuf, uint64_t value);
/* The number big-endian in the fewest bytes (at least one) into varbuf, which holds
 * WAP_MULTIBYTE_MAX bytes; returns the count. */
int wap_encode_multibyte(uint64_t value, unsigned char *varbuf);

/* Reads a uintvar at *varbufp, never at or beyond end. On success stores the value, moves
 * the cursor past it and returns 0; a uintvar that runs into end or does not fit in 64 bits
 * is malformed: -1, with the cursor and *value left alone. */
int wap_decode_varint(const unsigned char **varbufp, const unsigned char *end, uint64_t *value);

/* WBXML writers. */
void wap_append_inlinestr(vbuf_t *vbuf, const char *data);
void wap_appendhref(vbuf_t *vbuf, const char *href, int base);
const char *wap_addattrib(vbuf_t *vbuf, const char *p, const char *prefix, int base, int offset);
void wap_addopaque(vbuf_t *vbuf, const char *data);
void wap_addopaque2(vbuf_t *vbuf, const char *data, int len);

/* A WSP Push PDU header: transaction id, PDU type, header length, content type (a name, or
 * the well-known number when contentName is NULL) with its parameter bytes, then the
 * already encoded header bytes. */
void wsp_buildheader_push(vbuf_t *vbuf, int id, int contentType, const char *contentName,
                          int ctparamno, const unsigned char *ctparams, int headerno,
                          const unsigned char *headers);
/* The SI (publicid 5) or SL (6) document of wapdata in WBXML. */
void wap_builddata_push(vbuf_t *vbuf, int wapversion, int publicid, const wapdata_t *wapdata);
/* Header and document together, as wapdata's pushtype asks. */
void wap_composepush(vbuf_t *vbuf, const wapdata_t *wapdata);

#ifdef __cplusplus
}
#endif

#endif
