/* Text encodings that protocols and mail need (hexadecimal, Base64, quoted-printable) and
 * the small string helpers every module shares: case mapping, trimming, word splitting,
 * ranges, suffix and equality tests. */
#ifndef KUV_FOUNDATION_STRING_H
#define KUV_FOUNDATION_STRING_H

#include "foundation/vbuf.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Upper-case hex pairs and a NUL into buf (2*len+1 bytes); returns the number of digits. */
int hex_encode2(char *buf, const char *text, int len);
/* The same with one blank between pairs (3*len bytes); returns the length written. */
int hex_encode3(char *buf, const char *text, int len);
/* len hex digits of either case into len/2 bytes and a NUL; a pair with a non-hex digit gives
 * 0; an odd len writes nothing. Returns the number of bytes. */
int hex_decode2(const char *in, char *out, int len);
int hex_decode(const char *in, char *out);
/* 1 for an even number of hex digits (or NULL), else 0. */
int valid_hexmessage(const char *message);
/* The low 16 bits of val in upper-case hex, right-aligned in ndigits characters filled with c;
 * ndigits above 0 adds a NUL, below 0 uses -ndigits without one, 0 the length already in buf. */
char *xitox(int val, char *buf, int ndigits, int c);

/* Base64 with CR LF after every 72 characters; returns outbuf's length. */
int xsto64(const char *inbuf, int len, vbuf_t *outbuf);
int xsfrom64(const char *src, vbuf_t *dest);
/* Quoted-printable for mail bodies and header words; return dest's length. */
int xtoqp(const char *src, int len, vbuf_t *dest);
int xfromqp(const char *src, vbuf_t *dest, int inheader);

/* String helpers; dest may be src itself. */
const char *xgetnotnull(const char *src);
/* nn_or - the text, or none when it is NULL: what a log line prints for an unset field.
 * nn - the same with "" for none, the short name most log lines use (xgetnotnull's value).
 * nonempty - 1 for a text with at least one character. */
static inline const char *nn_or(const char *s, const char *none) {
    return s ? s : none;
}
static inline const char *nn(const char *s) {
    return nn_or(s, "");
}
static inline int nonempty(const char *s) {
    return s && *s;
}
char *xtolower(const char *src, char *dest);
char *xtoupper(const char *src, char *dest);
char *xtrim(const char *src, char *dest);
/* Removes leading and trailing blanks (0x20 only) in place. */
char *left_justify(char *string);
char *skip_space(const char *ptr);
/* Copies up to the first c into bufptr (unbounded) and returns the text after it, or NULL
 * after copying the rest when c does not occur. */
char *xsgetword(const char *ptr, int c, char *bufptr);
/* Narrows [start, stop) of msg past white space at both ends. */
void xstrclean(const char *msg, int start, int stop, int *newstart, int *newstop);
/* "a-b" or a single number (decimal, 0x hex, leading-zero octal). */
void xparse_range(const char *p, int *low, int *high);
int string_ends_with(const char *string, const char *suffix);
int string_equals(const char *str1, const char *str2, int len1);
/* A pointer-array test function: 1 when both strings are equal. */
int string_compare(const void *obj, const void *arg);
int xstr_containswildcard(const char *ptr);

#ifdef __cplusplus
}
#endif

#endif
