#include "foundation/memory.h"

#include <stdlib.h>
#include <string.h>

extern "C" {

void *zot_malloc(size_t size) { return malloc(size); }

void *zot_calloc(size_t n, size_t size) { return calloc(n, size); }

void *zot_realloc(void *ptr, size_t size) { return realloc(ptr, size); }

void *xrealloc(void *oldp, size_t, size_t newsize) { return realloc(oldp, newsize); }

void zot_free(void *ptr) { free(ptr); }

void zot_free_ptr(void *p) {
    if (!p) return;
    void **vp = static_cast<void **>(p);
    free(*vp);
    *vp = nullptr;
}

void free_char_ptr(char **p) { zot_free_ptr(p); }

char *xstrdup(const char *s) {
    if (!s) return nullptr;
    return strdup(s);
}

char *xstrndup(const char *ptr, size_t length) {
    char *p = static_cast<char *>(malloc(length + 1));
    if (!p) return nullptr;
    if (length) memcpy(p, ptr, length);
    p[length] = 0;
    return p;
}

}  // extern "C"
