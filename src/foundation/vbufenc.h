/* The encoders that every protocol writer, log line, SQL statement and export appends
 * through: numbers, dates, hex, XML character data, form-URL data, JSON, UTF-8, UTF-16 and
 * GSM 7-bit codes. Their exact output is part of several wire and file formats. */
#ifndef KUV_FOUNDATION_VBUFENC_H
#define KUV_FOUNDATION_VBUFENC_H

#include <stdint.h>
#include <time.h>

#include "foundation/vbuf.h"

#ifdef __cplusplus
extern "C" {
#endif

#ifndef KUV_AMOUNT_T_DEFINED
#define KUV_AMOUNT_T_DEFINED
/* A signed fixed-point amount: i + d / 1e9; i and d carry the same sign. */
typedef struct amount_t {
    int i;
    int d;
} amount_t;
#endif

/* Amounts from text of the form [-]digits[.digits]. 0, or -1 (the amount then 0) when there
 * are no digits, the whole part does not fit 32 bits or the fraction has more than 9 digits.
 * Text after the number is ignored; no text gives 0. */
int amount_parseptr(amount_t *amount, const char *text);
/* The same on a buffer's text. */
int amount_parse(amount_t *amount, const vbuf_t *buf);
/* As amount_parseptr, but the whole text must be the number: prices from options, routing
 * and price lists are taken only when they read completely. */
int amount_parse_all(amount_t *amount, const char *text);
void amount_neg(amount_t *amount);
/* sum += amount; -1 (sum unchanged) when the whole part would leave 32 bits. */
int amount_add(amount_t *sum, amount_t amount);
/* result = amount x factor; -1 (result 0) when the whole part would leave 32 bits. */
int amount_multiply(amount_t amount, int factor, amount_t *result);
/* -1, 0 or 1 as the amount is below, equal to or above whole.fraction (part by part); 0 when
 * there is no amount. */
int amount_cmp(const amount_t *amount, int whole, int fraction);

/* Decimal, filled with "0" on the left to at least width characters (the minus sign counts);
 * width -1 is the natural length, a width above 254 appends nothing. */
int vbuf_appendint0(vbuf_t *vbuf, int64_t value, int width);
int vbuf_appendint(vbuf_t *vbuf, long value);
int vbuf_appendint64(vbuf_t *vbuf, int64_t value);
/* The whole part, then "." and the fraction without trailing zeros when it is not 0. */
int vbuf_appendamount(vbuf_t *vbuf, amount_t amount);
/* "20YY-MM-DD" separator "HH:MM:SS". */
void vbuf_appendtm(vbuf_t *vbuf, const struct tm *tm, int separator);
/* "1 day, 2 hours, 1 second"; 0 seconds appends nothing. */
int vbuf_append_human_delta_time(vbuf_t *vbuf, unsigned int seconds);

/* XML character data of Latin-1 text; UCS-2 text per code point. */
int vbuf_appendcdata2(vbuf_t *vbuf, const char *ptr, int n);
int vbuf_appendcdata(vbuf_t *vbuf, const char *s);
int vbuf_appendcdatabuf(vbuf_t *vbuf, const vbuf_t *other);
int vbuf_append_ucs2_cdata2(vbuf_t *vbuf, const char *ptr, int n);
/* XML text as the documents we write carry it: & < > " as entities, the apostrophe too when
 * apos is set, every other byte as it is; n below 0: strlen. */
int vbuf_appendxmltext(vbuf_t *vbuf, const char *ptr, int n, int apos);

/* Each byte preceded by escape when it is escape, NUL or in the set. */
int vbuf_appendescaped2(vbuf_t *vbuf, const char *ptr, int n, int escape, const char *set);
int vbuf_appendescaped(vbuf_t *vbuf, const char *s, int escape, const char *set);
/* Every occurrence of needle replaced (a NULL replacement removes it); n below 0: strlen. */
int vbuf_append_replacing(vbuf_t *vbuf, const char *ptr, int n, const char *needle,
                          const char *replacement);
int vbuf_appendbuf_replacing(vbuf_t *vbuf, const vbuf_t *other, const char *needle,
                             const char *replacement);

/* Two upper-case hex digits per byte; not cut by the buffer's maximum length. */
int vbuf_appendhex2(vbuf_t *vbuf, const void *ptr, int n);
int vbuf_appendhex(vbuf_t *vbuf, const char *s);
int vbuf_append_vbuf_hex(vbuf_t *vbuf, const vbuf_t *other);

/* Form-URL data: blank as "+", letters, digits and "_" as they are, the rest as %XX. */
int vbuf_appendurldata2(vbuf_t *vbuf, const char *ptr, int n);
int vbuf_appendurldata(vbuf_t *vbuf, const char *s);
int vbuf_append_vbuf_urldata(vbuf_t *vbuf, const vbuf_t *other);

int vbuf_appendstripcr2(vbuf_t *vbuf, const char *ptr, int n);

/* One code point at a time: the writers the recoder feeds. */
void vbuf_append_utf8(vbuf_t *vbuf, int cp);
void vbuf_append_utf16(vbuf_t *vbuf, int cp);
void vbuf_append_json_from_ucs2_char(vbuf_t *vbuf, int cp);
/* Appends nothing when GSM cannot show the code point; compare lengths to find out. */
int vbuf_append_gsm7(vbuf_t *vbuf, int cp);

/* JSON string contents of Latin-1 bytes (n below 0: strlen) and of UCS-2 text. */
int vbuf_append_json(vbuf_t *vbuf, const char *ptr, int n);
int vbuf_append_vbuf_json(vbuf_t *vbuf, const vbuf_t *other);
int vbuf_append_json_from_ucs2(vbuf_t *vbuf, const char *ptr, int n);

#ifdef __cplusplus
}
#endif

#endif
