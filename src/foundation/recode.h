/* Character codes of message texts and the recoder that turns a text of one code into the
 * most compact output a connector accepts, with the cursors that read UCS-2 and UTF-8 one
 * code point at a time and the direct converters of the MIME and SMSC modules. */
#ifndef KUV_FOUNDATION_RECODE_H
#define KUV_FOUNDATION_RECODE_H

#include "foundation/vbuf.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Character codes, as held in message options, settings and store records. */
#define CHARCODE_UNKNOWN 0
#define CHARCODE_GSM7 1
#define CHARCODE_8BIT 2
#define CHARCODE_LATIN1 3
#define CHARCODE_UCS2 4
#define CHARCODE_NUMERIC 16
#define CHARCODE_UTF8 32

/* Output encodings a connector allows; the recoder acts on GSM_DEFAULT, UTF8, UTF16,
 * LATIN1 and UTF8_JSON, and takes GSM_PACKED as GSM_DEFAULT (the driver packs the codes). */
#define QRP_ENCODING_GSM_DEFAULT 1
#define QRP_ENCODING_GSM_PACKED 2
#define QRP_ENCODING_GSM_CIMD2 4
#define QRP_ENCODING_UTF8 8
#define QRP_ENCODING_UTF16 16
#define QRP_ENCODING_LATIN1 32
#define QRP_ENCODING_UTF8_JSON 64
#define QRP_ENCODING_RAW 128
#define QRP_ENCODING_HEX 256

/* What the UTF-8 reader returns for a sequence it cannot read, so that a damaged text is
 * recoded around the damage instead of being cut there. */
#define CONV_REPLACEMENT 0xFFFD

/* A read cursor over a byte range; swap is 2 until the UCS-2 byte order is known, then 0
 * (big-endian) or 1 (little-endian). */
typedef struct conv_t {
    int swap;
    const unsigned char *in;
    int pos;
    int len;
} conv_t;

/* The candidate outputs of one recoding; an output is NULL when it is not wanted or no
 * longer possible. The stripped forms put one blank for each run of characters they cannot
 * show; until the first such character a plain output and its stripped form are the same
 * buffer. vbuf_gsm_char is not needed: GSM codes go straight to the output. */
typedef struct recode_output_t {
    vbuf_t *vbuf_gsm_char;
    vbuf_t *vbuf_gsm_p;
    vbuf_t *vbuf_stripped_gsm7_p;
    int stripped_gsm7_skip;
    vbuf_t *vbuf_latin1_p;
    vbuf_t *vbuf_stripped_latin1_p;
    int stripped_latin1_skip;
    vbuf_t *vbuf_utf8_p;
    vbuf_t *vbuf_utf8_json_p;
    vbuf_t *vbuf_utf16_p;
} recode_output_t;

/* Appends msg in the first allowed output that holds it and returns that output's character
 * code (1, 3, 4 or 32), or 0 when no allowed output applies. */
int recode(const char *msg, int len, int src_charcode, vbuf_t *vbuf, int allowed_output_encodings);
/* Octets of a GSM 7-bit text (one code per octet) that its reading turns into no character:
 * each octet with bit 7 set, an escape with no code of the extension table after it together
 * with that code, and an escape that ends the text. 0 for a text that reads whole. */
int recode_gsm7_lost(const char *msg, int len);
/* Appends len bytes of code origset converted to code destset; returns the code appended
 * (destset for a copy), 0 when nothing was appended. */
int xstrcharset2(const char *orig, int len, int origset, int destset, vbuf_t *result);
vbuf_t *xstrcharset(const char *orig, int len, int origset, int destset);
const char *charset_name(int charcode);
/* A number filling the whole text, or a name; -1 when nothing matches. */
int charcode_parse(const char *ptr);

void conv_init(conv_t *conv, const void *in, int len);
/* Next code point, -1 at the end. */
int get_ucs2(conv_t *conv);
/* Next code point, -1 at the end; CONV_REPLACEMENT for a malformed, overlong or surrogate
 * sequence. */
int get_utf8(conv_t *conv);
void ucs2_foreach(const char *in, int len, void (*func)(void *obj, int cp), void *obj);

/* Direct converters; each appends to out and returns out's length. */
int conv_ucs2_to_utf8(const char *in, int len, vbuf_t *out);
int conv_ucs2_to_latin1(const char *in, int len, vbuf_t *out);
int conv_latin1_to_ucs2(const char *in, int len, vbuf_t *out);
int conv_utf8_to_ucs2(const char *in, int len, vbuf_t *out);
int conv_utf8_to_latin1(const char *in, int len, vbuf_t *out, int replacechar);
int conv_utf8_to_gsm(const char *in, int len, vbuf_t *out, int replacechar);
int conv_iso88591_to_gsm(const char *xin, int len, vbuf_t *xout, int replacechar);
int conv_7bit_to_gsm(const char *xin, int len, vbuf_t *xout, int replacechar);
int conv_gsm_to_iso88591(const char *xin, int len, vbuf_t *xout, int replacechar);

/* UCS-2 text to GSM 7-bit (desired 1) or Latin-1 (desired 3) when every character fits:
 * *newmsg becomes a heap string for zot_free, with *newlen and *newcharcode; otherwise
 * *newmsg is NULL and the rest is left alone. Returns 0, or -1 without a result. */
int xstrshrink(const char *msg, int msglen, char **newmsg, int *newlen, int desired_charcode,
               int *newcharcode);

#ifdef __cplusplus
}
#endif

#endif
