/* RFC 822 header fields as the MIME parser, the MMS code and the HTTP layer share them:
 * key and value buffers kept in pointer arrays that own them and are searched without
 * regard to case; header blocks read from a connection; the RFC 822 date. */
#ifndef KUV_MESSAGES_RFC822_H
#define KUV_MESSAGES_RFC822_H

#include "foundation/io.h"
#include "foundation/pbuf.h"
#include "foundation/vbuf.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Limits of a header block read from a connection; a peer that goes beyond them gets its
 * block refused instead of holding memory without end. */
#define RFC822_MAXFIELDLEN 65536   /* bytes of one field, continuation lines included */
#define RFC822_MAXHEADERLEN 262144 /* bytes of the whole block */
#define RFC822_MAXFIELDS 1000

typedef struct rfc822_headerfield_t {
    vbuf_t key; /* the field name as written */
    vbuf_t value;
} rfc822_headerfield_t;

/* Appends a copy of key and value (NULL reads as empty) to *list, creating the list with 4
 * slots when *list is NULL. Returns the new field. */
rfc822_headerfield_t *rfc822_addfield(pbuf_t **list, const char *key, const char *value);
void rfc822_headerfield_free(rfc822_headerfield_t *field);
/* The pointer-array free function of field lists. */
void rfc822_headerfield_free_obj(void *field);
/* The first field whose key equals name in any case; NULL for no list or no name. */
rfc822_headerfield_t *rfc822_findheader(const pbuf_t *list, const char *name);
/* The same, except that a NULL or empty name gives the first field. */
rfc822_headerfield_t *rfc822_findheaderornull(const pbuf_t *list, const char *name);

/* Reads lines (CR dropped, ended by LF or NUL) within the deadline until one shorter than
 * two characters; lines starting with a blank or tab continue the previous field as they
 * are. A new list, or NULL for an empty block, a failed read or a block beyond the limits
 * (what was read is freed). */
pbuf_t *rfc822_readheaders(FaxData *FD, deadline_t *deadline);

/* Appends the current time (with the configured offset) as "Mon, 01 Jan 2024 00:00:05 GMT".
 * The local flag is what the HTTP server asks with for its Date header; since that header
 * must be universal time, both forms write the same true GMT text. */
void smtp_append_date(vbuf_t *vbuf, int local);

#ifdef __cplusplus
}
#endif

#endif
