/* The byte buffer every module holds text and raw bytes in: length-counted, always
 * NUL-terminated, starting in a small inline store and growing on the heap in whole chunks.
 * Also the digit and hex caches that the encoders read, filled before main runs. */
#ifndef KUV_FOUNDATION_VBUF_H
#define KUV_FOUNDATION_VBUF_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

/* flags bit 0: the storage (caller area, or abuf after a steal) is not owned by the buffer and
 * is never freed or reallocated by it. */
#define VBUF_NOTOWNED 0x1u

#define VBUF_INLINE_SIZE 16

typedef struct vbuf_t {
    uint32_t flags;
    uint32_t len;       /* bytes held, not counting the terminating NUL */
    uint32_t maxlen;    /* 0: unlimited; else appends and inserts stop at this length */
    uint32_t size;      /* capacity of the storage */
    uint32_t chunksize; /* growth step, at least 32 */
    char *ptr;          /* abuf, caller storage or a heap block */
    char abuf[VBUF_INLINE_SIZE];
} vbuf_t;

/* Read-only once main runs: "00".."99", "000".."999", and two upper-case hex digits per byte
 * value at positions 2b and 2b+1 (not NUL-terminated). */
extern char *vbuf_int2[100];
extern char *vbuf_int3[1000];
extern char vbuf_hex[512];

/* Run from the initialisation and termination lists; calling them again is harmless. */
void vbuf_init_cache(void);
void vbuf_cleanup(void);

/* Set-up and release. */
void vbuf_init3(vbuf_t *vbuf, int size, int chunksize);
void vbuf_init0(vbuf_t *vbuf);
void vbuf_initbuf(vbuf_t *vbuf, char *buf, size_t size);
vbuf_t *vbuf_create(int size, int chunksize);
vbuf_t *vbuf_createbuf2(const void *buf, int len);
vbuf_t *vbuf_createbuf(const char *s);
vbuf_t *vbuf_dup(const vbuf_t *orig);
void vbuf_init(vbuf_t *vbuf);
void vbuf_freeptr(vbuf_t *vbuf);
void vbuf_destroy(vbuf_t *vbuf);
void vbuf_destroy_ptr(vbuf_t **p);
/* The contents as a heap string for zot_free; the buffer stays usable and empty. */
char *vbuf_steal(vbuf_t *vbuf);
/* Adopts buf (a heap block holding len bytes and a NUL) as owned storage. */
void vbuf_replaceptr(vbuf_t *vbuf, char *buf, int len);
/* len below 0: strlen(ptr). Creates the buffer when *bufp is NULL; returns it. */
vbuf_t *vbuf_setvbuf(vbuf_t **bufp, const char *ptr, int len);

/* Capacity and limits. vbuf_ensure returns 0, or -1 when the size cannot be reached (the
 * buffer is then unchanged). */
int vbuf_ensure(vbuf_t *vbuf, int n);
int vbuf_ensurelen(vbuf_t *vbuf, int total);
char *vbuf_ensuredptr(vbuf_t *vbuf, int n);
void vbuf_setmaxlen(vbuf_t *vbuf, uint32_t maxlen);

/* Access. */
int vbuf_length(const vbuf_t *vbuf);
/* 1 for NULL or a buffer holding no bytes. */
int vbuf_isempty(const vbuf_t *vbuf);
char *vbuf_tostring(const vbuf_t *vbuf);
char *vbuf_notnull(const vbuf_t *vbuf);
char *vbuf_nonempty_string(const vbuf_t *vbuf);

/* Appending; results are the length afterwards. A negative count means strlen. */
int vbuf_append2(vbuf_t *vbuf, const void *ptr, int n);
int vbuf_append(vbuf_t *vbuf, const char *s);
int vbuf_appendbuf(vbuf_t *vbuf, const vbuf_t *other);
int vbuf_appendbyte(vbuf_t *vbuf, int ch);
int vbuf_memset(vbuf_t *vbuf, int c, int n);

/* Inserting and cutting. */
int vbuf_insert2(vbuf_t *vbuf, const void *ptr, int n);
int vbuf_insert(vbuf_t *vbuf, const char *s);
int vbuf_insertbuf(vbuf_t *vbuf, const vbuf_t *other);
int vbuf_replacehead(vbuf_t *vbuf, int oldlen, const vbuf_t *newbuf);
int vbuf_truncatehead(vbuf_t *vbuf, int n);
int vbuf_truncate_prefix(vbuf_t *vbuf, const char *prefix);
int vbuf_truncateat(vbuf_t *vbuf, const char *p);
int vbuf_chop(vbuf_t *vbuf, int c);
int vbuf_chop_all(vbuf_t *vbuf, const char *set);
int vbuf_cuton(vbuf_t *vbuf, int c);

/* Transforming and comparing. */
char *vbuf_toupper(vbuf_t *vbuf);
int vbuf_append_lower(vbuf_t *vbuf, const void *ptr, int n);
/* A missing side (NULL buffer or string) sorts last. */
int vbuf_strcmp(const vbuf_t *vbuf, const char *s);
/* Empty buffers sort last. */
int vbuf_compare(const vbuf_t *a, const vbuf_t *b);
int vbuf_atoi(const vbuf_t *vbuf, int defval);
int64_t vbuf_atoi64(const vbuf_t *vbuf, int64_t defval);

/* Input and output. */
int vbuf_gets2(vbuf_t *vbuf, FILE *fp, int keepnewline);
int vbuf_gets(vbuf_t *vbuf, FILE *fp);
int vbuf_readfd(vbuf_t *vbuf, int fd);
int vbuf_readfile(vbuf_t *vbuf, const char *filename);
int vbuf_save(const vbuf_t *vbuf, const char *filename);
/* Replaces filename with the n bytes so that the name always refers to either the complete
 * old or the complete new contents, even across a crash. 0, or -1 on any failure. */
int xsave(const char *filename, const void *buf, size_t n);

#ifdef __cplusplus
}

/* A string literal, its length known when compiling (never a char array holding a shorter
 * string: the whole array would be appended). */
template <unsigned long N>
inline int vbuf_appendlit(vbuf_t *vbuf, const char (&s)[N]) {
    return vbuf_append2(vbuf, s, int(N - 1));
}
#endif

#endif
