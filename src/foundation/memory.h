/* Memory wrappers shared by every module: allocation goes through these so that the
 * ownership rules of the containers and buffers stay in one place. The wrappers return
 * what the system allocator returns. */
#ifndef KUV_FOUNDATION_MEMORY_H
#define KUV_FOUNDATION_MEMORY_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

void *zot_malloc(size_t size);
void *zot_calloc(size_t n, size_t size);
void *zot_realloc(void *ptr, size_t size);
/* oldsize is accepted for the callers' convenience and not used. */
void *xrealloc(void *oldp, size_t oldsize, size_t newsize);
void zot_free(void *ptr);
/* Frees the block held in *p and clears *p; a NULL p does nothing. */
void zot_free_ptr(void *p);
void free_char_ptr(char **p);
char *xstrdup(const char *s);
char *xstrndup(const char *ptr, size_t length);

#ifdef __cplusplus
}
#endif

#endif
