#include "foundation/vbuf.h"

#include <errno.h>
#include <fcntl.h>
#include <malloc.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "foundation/memory.h"

extern "C" {
char *vbuf_int2[100];
char *vbuf_int3[1000];
char vbuf_hex[512];
}

namespace {

// Returned where a buffer has no storage. Writable only so that the accessors can return
// char * like the storage they stand in for; nobody writes to it.
char empty_string[1];

constexpr uint32_t min_chunk = 32;

inline bool owns_heap(const vbuf_t *vb) {
    return vb->ptr && vb->ptr != vb->abuf && !(vb->flags & VBUF_NOTOWNED);
}

// Growth for n more bytes. Capacity is kept strictly above len + n + 1 (one spare byte beyond
// the terminator) and is always a multiple of the chunk size. Sizes that do not fit the 32-bit
// fields are refused rather than wrapped.
//
// A buffer grown by small chunks to a large size would otherwise call realloc once per chunk:
// an owned heap block is therefore reserved with room to spare (half its size again), and a
// later growth that the block already covers only moves `size`. `size` itself follows the
// chunk rule exactly. The heap blocks come from zot_malloc, i.e. the system allocator.
int grow(vbuf_t *vb, uint64_t n) {
    uint64_t need = uint64_t(vb->len) + n + 1;
    if (vb->size > need) return 0;
    uint32_t chunk = vb->chunksize < min_chunk ? min_chunk : vb->chunksize;
    uint64_t newsize = uint64_t(chunk) * (need / chunk + 1);
    if (newsize > UINT32_MAX) return -1;
    char *p;
    if (!owns_heap(vb)) {
        p = static_cast<char *>(zot_malloc(newsize));
        if (!p) return -1;
        if (vb->ptr) memcpy(p, vb->ptr, vb->len);
        p[vb->len] = 0;
        vb->flags &= ~VBUF_NOTOWNED;
    } else {
        size_t usable = malloc_usable_size(vb->ptr);
        if (usable >= newsize) {
            vb->size = uint32_t(newsize);
            return 0;
        }
        uint64_t reserve = uint64_t(usable) + usable / 2;
        if (reserve < newsize || reserve > UINT32_MAX) reserve = newsize;
        p = static_cast<char *>(xrealloc(vb->ptr, vb->size, reserve));
        if (!p && reserve > newsize) p = static_cast<char *>(xrealloc(vb->ptr, vb->size, newsize));
        if (!p) return -1;
    }
    vb->ptr = p;
    vb->size = uint32_t(newsize);
    return 0;
}

// The number of bytes of n that still fit under maxlen (n itself when there is no limit).
inline uint32_t cut(const vbuf_t *vb, uint32_t n) {
    if (!vb->maxlen) return n;
    if (vb->len >= vb->maxlen) return 0;
    uint32_t room = vb->maxlen - vb->len;
    return n > room ? room : n;
}

inline bool inside(const vbuf_t *vb, const void *p) {
    const char *c = static_cast<const char *>(p);
    return vb->ptr && c >= vb->ptr && c <= vb->ptr + vb->len;
}

// Short pieces (most appends are a few bytes) are copied with fixed-size moves instead of a
// call to a block copy. All loads happen before the stores.
inline void copy_bytes(char *dst, const char *src, uint32_t n) {
    if (n > 16)
        memcpy(dst, src, n);
    else
        zot_move_short(dst, src, n);
}

void fill_digits(char *out, int value, int width) {
    for (int i = width - 1; i >= 0; i--) {
        out[i] = char('0' + value % 10);
        value /= 10;
    }
    out[width] = 0;
}

// Reads fd to its end into the (emptied) buffer; false when a read failed.
bool read_all(vbuf_t *vbuf, int fd) {
    for (;;) {
        if (grow(vbuf, 1024) < 0) return false;
        size_t room = vbuf->size - vbuf->len - 1;
        ssize_t r = read(fd, vbuf->ptr + vbuf->len, room);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return false;
        if (r == 0) return true;
        vbuf->len += uint32_t(r);
        vbuf->ptr[vbuf->len] = 0;
    }
}

int remove_quietly(const std::string &name) {
    return unlink(name.c_str()) == 0 || errno == ENOENT ? 0 : -1;
}

// Makes a completed rename durable; a failure here does not undo a replacement that happened.
void sync_directory_of(const std::string &name) {
    std::string dir = ".";
    size_t slash = name.rfind('/');
    if (slash == 0)
        dir = "/";
    else if (slash != std::string::npos)
        dir = name.substr(0, slash);
    int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    fsync(fd);
    close(fd);
}

// A block that fits the storage.
__attribute__((noinline)) int append_block(vbuf_t *vbuf, const char *src, uint32_t count) {
    uint32_t len = vbuf->len;
    memcpy(vbuf->ptr + len, src, count);
    len += count;
    vbuf->ptr[len] = 0;
    vbuf->len = len;
    return int(len);
}

// vbuf_append2 for every case: strlen counts, the maximum length, growth, and a source
// inside the buffer's own storage (which growth can move).
__attribute__((noinline)) int append_slow(vbuf_t *vbuf, const void *ptr, int n) {
    if (!vbuf) return 0;
    if (!ptr || !n) return int(vbuf->len);
    const char *src = static_cast<const char *>(ptr);
    uint32_t count = n < 0 ? uint32_t(strlen(src)) : uint32_t(n);
    count = cut(vbuf, count);
    if (!count) return int(vbuf->len);
    if (inside(vbuf, src)) {
        size_t off = size_t(src - vbuf->ptr);
        if (grow(vbuf, count) < 0) return int(vbuf->len);
        src = vbuf->ptr + off;
    } else if (grow(vbuf, count) < 0) {
        return int(vbuf->len);
    }
    copy_bytes(vbuf->ptr + vbuf->len, src, count);
    vbuf->len += count;
    vbuf->ptr[vbuf->len] = 0;
    return int(vbuf->len);
}

}  // namespace

extern "C" {

/* ---- caches ---- */

__attribute__((constructor(101))) void vbuf_init_cache(void) {
    char digits[4];
    for (int i = 0; i < 100; i++) {
        if (vbuf_int2[i]) continue;
        fill_digits(digits, i, 2);
        vbuf_int2[i] = xstrdup(digits);
    }
    for (int i = 0; i < 1000; i++) {
        if (vbuf_int3[i]) continue;
        fill_digits(digits, i, 3);
        vbuf_int3[i] = xstrdup(digits);
    }
    static const char hexdigits[] = "0123456789ABCDEF";
    for (int b = 0; b < 256; b++) {
        vbuf_hex[2 * b] = hexdigits[b >> 4];
        vbuf_hex[2 * b + 1] = hexdigits[b & 15];
    }
}

__attribute__((destructor(101))) void vbuf_cleanup(void) {
    for (auto &s : vbuf_int2) zot_free_ptr(&s);
    for (auto &s : vbuf_int3) zot_free_ptr(&s);
}

/* ---- set-up and release ---- */

void vbuf_init3(vbuf_t *vbuf, int size, int chunksize) {
    if (!vbuf) return;
    memset(vbuf, 0, sizeof *vbuf);
    if (size < VBUF_INLINE_SIZE) size = VBUF_INLINE_SIZE;
    if (chunksize <= 0) chunksize = size / 2;
    if (chunksize < int(min_chunk)) chunksize = min_chunk;
    vbuf->chunksize = uint32_t(chunksize);
    vbuf->ptr = vbuf->abuf;
    vbuf->size = VBUF_INLINE_SIZE;
    if (size > VBUF_INLINE_SIZE) grow(vbuf, uint32_t(size));
}

// An empty buffer on its inline store, as vbuf_init0 leaves it.
__attribute__((always_inline)) inline void init_empty(vbuf_t *vbuf) {
    memset(vbuf, 0, sizeof *vbuf);
    vbuf->chunksize = min_chunk;
    vbuf->ptr = vbuf->abuf;
    vbuf->size = VBUF_INLINE_SIZE;
}

// What vbuf_init3(vbuf, 0, 0) gives, spelled out: every option and record field starts here,
// so the general sizing path is left out.
void vbuf_init0(vbuf_t *vbuf) {
    if (!vbuf) return;
    init_empty(vbuf);
}

void vbuf_initbuf(vbuf_t *vbuf, char *buf, size_t size) {
    if (!vbuf) return;
    // Every received message's address digits are read into such a buffer: set up here
    // rather than by a call.
    init_empty(vbuf);
    if (!buf || !size) return;
    if (size > UINT32_MAX) size = UINT32_MAX;
    vbuf->ptr = buf;
    vbuf->size = uint32_t(size);
    vbuf->flags |= VBUF_NOTOWNED;
    buf[0] = 0;
}

vbuf_t *vbuf_create(int size, int chunksize) {
    vbuf_t *vb = static_cast<vbuf_t *>(zot_malloc(sizeof(vbuf_t)));
    vbuf_init3(vb, size, chunksize);
    return vb;
}

vbuf_t *vbuf_createbuf2(const void *buf, int len) {
    if (len < 0) len = buf ? int(strlen(static_cast<const char *>(buf))) : 0;
    vbuf_t *vb = vbuf_create(len < INT32_MAX ? len + 1 : len, 0);
    vbuf_append2(vb, buf, len);
    return vb;
}

vbuf_t *vbuf_createbuf(const char *s) {
    return vbuf_createbuf2(s, s ? int(strlen(s)) : 0);
}

vbuf_t *vbuf_dup(const vbuf_t *orig) {
    if (!orig || !orig->ptr) return vbuf_createbuf2(nullptr, 0);
    return vbuf_createbuf2(orig->ptr, int(orig->len));
}

void vbuf_init(vbuf_t *vbuf) {
    if (!vbuf) return;
    vbuf->len = 0;
    if (vbuf->ptr) vbuf->ptr[0] = 0;
}

void vbuf_freeptr(vbuf_t *vbuf) {
    if (!vbuf) return;
    if (owns_heap(vbuf)) zot_free(vbuf->ptr);
    // No storage at all: reads give "" and a later append starts a fresh heap block.
    vbuf->ptr = nullptr;
    vbuf->len = 0;
    vbuf->size = 0;
    vbuf->flags &= ~VBUF_NOTOWNED;
}

void vbuf_destroy(vbuf_t *vbuf) {
    if (!vbuf) return;
    vbuf_freeptr(vbuf);
    zot_free(vbuf);
}

void vbuf_destroy_ptr(vbuf_t **p) {
    if (!p) return;
    vbuf_destroy(*p);
    *p = nullptr;
}

char *vbuf_steal(vbuf_t *vbuf) {
    if (!vbuf) return nullptr;
    char *s;
    if (owns_heap(vbuf)) {
        s = vbuf->ptr;
        // Marked not owned so that the next growth copies out of abuf instead of reallocating.
        vbuf->ptr = vbuf->abuf;
        vbuf->size = VBUF_INLINE_SIZE;
        vbuf->flags |= VBUF_NOTOWNED;
    } else {
        s = xstrndup(vbuf->ptr ? vbuf->ptr : "", vbuf->len);
    }
    vbuf->len = 0;
    if (vbuf->ptr) vbuf->ptr[0] = 0;
    return s;
}

void vbuf_replaceptr(vbuf_t *vbuf, char *buf, int len) {
    if (!vbuf) return;
    if (owns_heap(vbuf)) zot_free(vbuf->ptr);
    if (!buf) {
        vbuf->ptr = vbuf->abuf;
        vbuf->size = VBUF_INLINE_SIZE;
        vbuf->flags |= VBUF_NOTOWNED;
        vbuf->len = 0;
        vbuf->abuf[0] = 0;
        return;
    }
    if (len < 0) len = int(strlen(buf));
    vbuf->ptr = buf;
    vbuf->len = uint32_t(len);
    vbuf->size = uint32_t(len);
    vbuf->flags &= ~VBUF_NOTOWNED;
}

vbuf_t *vbuf_setvbuf(vbuf_t **bufp, const char *ptr, int len) {
    if (!bufp) return nullptr;
    if (len < 0) len = ptr ? int(strlen(ptr)) : 0;
    if (!*bufp) *bufp = vbuf_create(len, 0);
    vbuf_init(*bufp);
    vbuf_append2(*bufp, ptr, len);
    return *bufp;
}

/* ---- capacity and limits ---- */

int vbuf_ensure(vbuf_t *vbuf, int n) {
    if (!vbuf) return -1;
    return grow(vbuf, n > 0 ? uint64_t(n) : 0);
}

int vbuf_ensurelen(vbuf_t *vbuf, int total) {
    if (!vbuf) return -1;
    if (total < 0 || uint32_t(total) <= vbuf->len) return grow(vbuf, 0);
    return grow(vbuf, uint32_t(total) - vbuf->len);
}

char *vbuf_ensuredptr(vbuf_t *vbuf, int n) {
    if (!vbuf) return nullptr;
    vbuf_init(vbuf);
    if (vbuf_ensure(vbuf, n) < 0) return nullptr;
    return vbuf->ptr;
}

void vbuf_setmaxlen(vbuf_t *vbuf, uint32_t maxlen) {
    if (vbuf) vbuf->maxlen = maxlen;
}

/* ---- access ---- */

int vbuf_length(const vbuf_t *vbuf) {
    return vbuf ? int(vbuf->len) : 0;
}

int vbuf_isempty(const vbuf_t *vbuf) {
    return !vbuf || vbuf->len == 0;
}

char *vbuf_tostring(const vbuf_t *vbuf) {
    if (!vbuf) return nullptr;
    return vbuf->ptr ? vbuf->ptr : empty_string;
}

char *vbuf_notnull(const vbuf_t *vbuf) {
    return vbuf && vbuf->ptr ? vbuf->ptr : empty_string;
}

char *vbuf_nonempty_string(const vbuf_t *vbuf) {
    return vbuf && vbuf->len > 0 ? vbuf->ptr : nullptr;
}

/* ---- appending ---- */

int vbuf_append2(vbuf_t *vbuf, const void *ptr, int n) {
    // Fast path, kept free of calls: a piece of up to 16 bytes (a PDU header, an address, a
    // number) that fits, no limit set. Longer pieces that fit go to append_block, everything
    // else to append_slow.
    if (__builtin_expect(vbuf && ptr && n > 0 && !vbuf->maxlen, 1)) {
        uint32_t len = vbuf->len, count = uint32_t(n);
        if (__builtin_expect(uint64_t(len) + count + 1 < vbuf->size, 1)) {
            if (count > 16) return append_block(vbuf, static_cast<const char *>(ptr), count);
            char *dst = vbuf->ptr + len;
            copy_bytes(dst, static_cast<const char *>(ptr), count);
            dst[count] = 0;
            vbuf->len = len + count;
            return int(len + count);
        }
    }
    return append_slow(vbuf, ptr, n);
}

int vbuf_append(vbuf_t *vbuf, const char *s) {
    // Measured here so that a string that fits takes the fast path of vbuf_append2.
    if (!vbuf || !s) return vbuf ? int(vbuf->len) : 0;
    size_t n = strlen(s);
    return vbuf_append2(vbuf, s, n > size_t(INT32_MAX) ? -1 : int(n));
}

int vbuf_appendbuf(vbuf_t *vbuf, const vbuf_t *other) {
    if (!vbuf) return 0;
    if (!other || !other->ptr || !other->len) return int(vbuf->len);
    return vbuf_append2(vbuf, other->ptr, int(other->len));
}

int vbuf_appendbyte(vbuf_t *vbuf, int ch) {
    if (!vbuf) return 0;
    if (vbuf->maxlen && vbuf->len >= vbuf->maxlen) return int(vbuf->len);
    if (vbuf->len + 2 >= vbuf->size && grow(vbuf, 1) < 0) return int(vbuf->len);
    vbuf->ptr[vbuf->len++] = char(ch);
    vbuf->ptr[vbuf->len] = 0;
    return int(vbuf->len);
}

int vbuf_memset(vbuf_t *vbuf, int c, int n) {
    if (!vbuf) return 0;
    if (n <= 0) return int(vbuf->len);
    uint32_t count = cut(vbuf, uint32_t(n));
    if (!count || grow(vbuf, count) < 0) return int(vbuf->len);
    memset(vbuf->ptr + vbuf->len, c, count);
    vbuf->len += count;
    vbuf->ptr[vbuf->len] = 0;
    return int(vbuf->len);
}

/* ---- inserting and cutting ---- */

int vbuf_insert2(vbuf_t *vbuf, const void *ptr, int n) {
    if (!vbuf) return 0;
    if (!ptr || !n) return int(vbuf->len);
    const char *src = static_cast<const char *>(ptr);
    uint32_t count = n < 0 ? uint32_t(strlen(src)) : uint32_t(n);
    count = cut(vbuf, count);
    if (!count) return int(vbuf->len);
    // Inserting (part of) the buffer's own contents: take a copy before anything moves.
    std::string own;
    if (inside(vbuf, src)) {
        own.assign(src, count);
        src = own.data();
    }
    if (grow(vbuf, count) < 0) return int(vbuf->len);
    memmove(vbuf->ptr + count, vbuf->ptr, vbuf->len);
    memcpy(vbuf->ptr, src, count);
    vbuf->len += count;
    vbuf->ptr[vbuf->len] = 0;
    return int(vbuf->len);
}

int vbuf_insert(vbuf_t *vbuf, const char *s) {
    return vbuf_insert2(vbuf, s, -1);
}

int vbuf_insertbuf(vbuf_t *vbuf, const vbuf_t *other) {
    if (!vbuf) return 0;
    if (!other || !other->ptr || !other->len) return int(vbuf->len);
    return vbuf_insert2(vbuf, other->ptr, int(other->len));
}

int vbuf_replacehead(vbuf_t *vbuf, int oldlen, const vbuf_t *newbuf) {
    if (!vbuf) return 0;
    if (oldlen < 0) oldlen = 0;
    uint32_t old = uint32_t(oldlen) > vbuf->len ? vbuf->len : uint32_t(oldlen);
    uint32_t nlen = newbuf && newbuf->ptr ? newbuf->len : 0;
    std::string own;
    const char *src = nlen ? newbuf->ptr : "";
    if (newbuf == vbuf) {
        own.assign(src, nlen);
        src = own.data();
    }
    if (nlen > old && grow(vbuf, nlen - old) < 0) return int(vbuf->len);
    memmove(vbuf->ptr + nlen, vbuf->ptr + old, vbuf->len - old);
    if (nlen) memcpy(vbuf->ptr, src, nlen);
    vbuf->len = vbuf->len - old + nlen;
    vbuf->ptr[vbuf->len] = 0;
    return int(vbuf->len);
}

int vbuf_truncatehead(vbuf_t *vbuf, int n) {
    if (!vbuf) return 0;
    if (n <= 0) return int(vbuf->len);
    if (uint32_t(n) >= vbuf->len) {
        vbuf_init(vbuf);
        return 0;
    }
    memmove(vbuf->ptr, vbuf->ptr + n, vbuf->len - uint32_t(n));
    vbuf->len -= uint32_t(n);
    vbuf->ptr[vbuf->len] = 0;
    return int(vbuf->len);
}

int vbuf_truncate_prefix(vbuf_t *vbuf, const char *prefix) {
    if (!vbuf) return 0;
    if (!prefix || !vbuf->ptr) return int(vbuf->len);
    size_t plen = strlen(prefix);
    if (plen && plen <= vbuf->len && memcmp(vbuf->ptr, prefix, plen) == 0)
        return vbuf_truncatehead(vbuf, int(plen));
    return int(vbuf->len);
}

int vbuf_truncateat(vbuf_t *vbuf, const char *p) {
    if (!vbuf) return 0;
    if (!p || !vbuf->ptr || p < vbuf->ptr) return int(vbuf->len);
    size_t off = size_t(p - vbuf->ptr);
    if (off < vbuf->len) {
        vbuf->len = uint32_t(off);
        vbuf->ptr[off] = 0;
    }
    return int(vbuf->len);
}

int vbuf_chop(vbuf_t *vbuf, int c) {
    if (!vbuf) return 0;
    while (vbuf->len && vbuf->ptr[vbuf->len - 1] == char(c)) vbuf->len--;
    if (vbuf->ptr) vbuf->ptr[vbuf->len] = 0;
    return int(vbuf->len);
}

int vbuf_chop_all(vbuf_t *vbuf, const char *set) {
    if (!vbuf || !set) return 0;
    // The set's terminator is not a member: strchr would match it for a NUL byte.
    while (vbuf->len) {
        char c = vbuf->ptr[vbuf->len - 1];
        if (!c || !strchr(set, c)) break;
        vbuf->len--;
    }
    if (vbuf->ptr) vbuf->ptr[vbuf->len] = 0;
    return int(vbuf->len);
}

int vbuf_cuton(vbuf_t *vbuf, int c) {
    if (!vbuf || !vbuf->len) return 0;
    const char *hit = static_cast<const char *>(memchr(vbuf->ptr, char(c), vbuf->len));
    if (hit) return vbuf_truncateat(vbuf, hit);
    return int(vbuf->len);
}

/* ---- transforming and comparing ---- */

char *vbuf_toupper(vbuf_t *vbuf) {
    if (!vbuf) return nullptr;
    for (uint32_t i = 0; i < vbuf->len; i++) {
        char c = vbuf->ptr[i];
        if (c >= 'a' && c <= 'z') vbuf->ptr[i] = char(c - 'a' + 'A');
    }
    return vbuf_tostring(vbuf);
}

int vbuf_append_lower(vbuf_t *vbuf, const void *ptr, int n) {
    if (!vbuf) return 0;
    uint32_t start = vbuf->len;
    vbuf_append2(vbuf, ptr, n);
    for (uint32_t i = start; i < vbuf->len; i++) {
        char c = vbuf->ptr[i];
        if (c >= 'A' && c <= 'Z') vbuf->ptr[i] = char(c - 'A' + 'a');
    }
    return int(vbuf->len);
}

int vbuf_strcmp(const vbuf_t *vbuf, const char *s) {
    if (!vbuf || !vbuf->ptr) return s ? 1 : 0;
    if (!s) return -1;
    return strcmp(vbuf->ptr, s);
}

int vbuf_compare(const vbuf_t *a, const vbuf_t *b) {
    bool ea = !a || !a->ptr || !a->len;
    bool eb = !b || !b->ptr || !b->len;
    if (ea && eb) return 0;
    if (ea) return 1;
    if (eb) return -1;
    return strcmp(a->ptr, b->ptr);
}

int vbuf_atoi(const vbuf_t *vbuf, int defval) {
    if (!vbuf || !vbuf->ptr) return defval;
    char *end;
    long v = strtol(vbuf->ptr, &end, 10);
    return end == vbuf->ptr ? defval : int(v);
}

int64_t vbuf_atoi64(const vbuf_t *vbuf, int64_t defval) {
    if (!vbuf || !vbuf->ptr) return defval;
    char *end;
    long long v = strtoll(vbuf->ptr, &end, 10);
    return end == vbuf->ptr ? defval : int64_t(v);
}

/* ---- input and output ---- */

int vbuf_gets2(vbuf_t *vbuf, FILE *fp, int keepnewline) {
    if (!vbuf) return 0;
    vbuf_init(vbuf);
    if (!fp) return -1;
    char piece[1024];
    bool any = false;
    while (fgets(piece, sizeof piece, fp)) {
        any = true;
        size_t n = strlen(piece);
        if (n && piece[n - 1] == '\n') {
            vbuf_append2(vbuf, piece, int(keepnewline ? n : n - 1));
            break;
        }
        vbuf_append2(vbuf, piece, int(n));
    }
    return any ? int(vbuf->len) : -1;
}

int vbuf_gets(vbuf_t *vbuf, FILE *fp) {
    return vbuf_gets2(vbuf, fp, 0);
}

int vbuf_readfd(vbuf_t *vbuf, int fd) {
    if (!vbuf || fd < 0) return -1;
    struct stat st;
    if (fstat(fd, &st) < 0) return -1;
    vbuf_init(vbuf);
    if (st.st_size > 0 && st.st_size < INT32_MAX) vbuf_ensure(vbuf, int(st.st_size));
    read_all(vbuf, fd);
    return int(vbuf->len);
}

int vbuf_readfile(vbuf_t *vbuf, const char *filename) {
    if (!vbuf) return -1;
    vbuf_init(vbuf);
    if (!filename) return 0;
    int fd = open(filename, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat st;
    bool ok = fstat(fd, &st) == 0;
    if (ok && st.st_size > 0 && st.st_size < INT32_MAX) vbuf_ensure(vbuf, int(st.st_size));
    if (ok) ok = read_all(vbuf, fd);
    close(fd);
    return ok ? int(vbuf->len) : -1;
}

int vbuf_save(const vbuf_t *vbuf, const char *filename) {
    if (!vbuf) return -1;
    return xsave(filename, vbuf->ptr ? vbuf->ptr : "", vbuf->len);
}

int xsave(const char *filename, const void *buf, size_t n) {
    if (!filename || !*filename || (!buf && n)) return -1;
    const std::string target(filename);
    const std::string newname = target + ".new";
    const std::string oldname = target + ".old";

    // The complete new contents, on disk, under the ".new" name.
    int fd = open(newname.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return -1;
    const char *p = static_cast<const char *>(buf);
    size_t left = n;
    bool ok = true;
    while (left > 0) {
        ssize_t w = write(fd, p, left);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
            ok = false;
            break;
        }
        p += w;
        left -= size_t(w);
    }
    if (ok && fsync(fd) < 0) ok = false;
    if (close(fd) < 0) ok = false;
    if (!ok) {
        remove_quietly(newname);
        return -1;
    }

    // The ".old" copy of the current file is a second link, not a rename: the target
    // name keeps referring to the complete old file until the final rename replaces it.
    if (remove_quietly(oldname) < 0) {
        remove_quietly(newname);
        return -1;
    }
    // A file system without hard links gets no ".old" copy; the replacement below is safe
    // without it.
    link(filename, oldname.c_str());

    // Atomic replacement. On failure the target is still the old file.
    if (rename(newname.c_str(), filename) < 0) {
        remove_quietly(oldname);
        remove_quietly(newname);
        return -1;
    }
    sync_directory_of(target);
    remove_quietly(oldname);
    return 0;
}

}  // extern "C"
