/* Memory wrappers shared by every module: allocation goes through these so that the
 * ownership rules of the containers and buffers stay in one place. The wrappers return
 * what the system allocator returns. */
#ifndef KUV_FOUNDATION_MEMORY_H
#define KUV_FOUNDATION_MEMORY_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Up to sixteen bytes from src to dst, which may overlap them: every byte is loaded before any
 * is stored. Most texts the buffers and options take (numbers, addresses, names) are this
 * short, and a call of the C library's copy costs more than the copy. */
static inline void zot_move_short(char *dst, const char *src, size_t n) {
    if (n >= 8) {
        uint64_t head, tail;
        memcpy(&head, src, 8);
        memcpy(&tail, src + n - 8, 8);
        memcpy(dst, &head, 8);
        memcpy(dst + n - 8, &tail, 8);
    } else if (n >= 4) {
        uint32_t head, tail;
        memcpy(&head, src, 4);
        memcpy(&tail, src + n - 4, 4);
        memcpy(dst, &head, 4);
        memcpy(dst + n - 4, &tail, 4);
    } else if (n > 0) {
        char first = src[0], middle = src[n / 2], last = src[n - 1];
        dst[0] = first;
        dst[n / 2] = middle;
        dst[n - 1] = last;
    }
}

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

/* Blocks of one size carved from large regions whose pages are made present in one step when
 * the region is mapped, instead of a page fault at a time as a growing heap touches them (on a
 * virtual machine a fault can cost as much as the work done with the block). For the largest
 * object made per message. A region whose blocks have all come back is unmapped, except for
 * `spare` such regions kept for the next growth. Safe to use from any thread. */
typedef struct blockpool_s blockpool_t;
/* regionsize is rounded up to a power of two of at least a page and must hold a block. */
blockpool_t *blockpool_create(size_t blocksize, size_t regionsize, int spare);
/* Unmaps every region; blocks still out are lost with it. */
void blockpool_destroy(blockpool_t *pool);
/* An uncleared block, aligned to 64 bytes; NULL when no memory could be mapped. */
void *blockpool_take(blockpool_t *pool);
void blockpool_give(blockpool_t *pool, void *block);
/* The same for up to n blocks under one hold of the pool's lock, for a thread that keeps a few
 * blocks at hand: the number taken into out (fewer only when no memory could be mapped). */
int blockpool_take_many(blockpool_t *pool, void **out, int n);
void blockpool_give_many(blockpool_t *pool, void *const *blocks, int n);
/* Regions mapped now. */
int blockpool_regions(blockpool_t *pool);

/* KUV_ASAN is defined when the address sanitizer is built in: gcc says so with
 * __SANITIZE_ADDRESS__, clang only through __has_feature. */
#if defined(__SANITIZE_ADDRESS__)
#define KUV_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KUV_ASAN 1
#endif
#endif

/* Blocks kept for reuse are marked off-limits to the address sanitizer while they wait. */
#if defined(KUV_ASAN)
#include <sanitizer/asan_interface.h>
#define KUV_POISON(p, n) ASAN_POISON_MEMORY_REGION(p, n)
#define KUV_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION(p, n)
#else
#define KUV_POISON(p, n) ((void)(p), (void)(n))
#define KUV_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

#ifdef __cplusplus
}

#include <mutex>
#include <vector>

/* Freed blocks of one kind kept for the next ones, for objects made and freed for every
 * message. Each thread keeps up to Local blocks of its own; beyond them half go to a stock
 * shared by all threads (at most Shared blocks, the rest are freed), so that a thread that
 * makes blocks and another that frees them meet at the stock's lock once per batch. A thread's
 * own blocks are freed when it ends. Tag keeps the blocks of one kind apart from another's. */
template <class Tag, size_t Local = 32, size_t Shared = 256>
class ReuseStock {
   public:
    // A kept block, or NULL when none is left.
    static void *take() {
        Mine &m = mine();
        if (m.n == kClosed) return nullptr;
        if (m.n == 0) refill(m);
        return m.n ? m.b[--m.n] : nullptr;
    }

    static void give(void *p) {
        if (!p) return;
        Mine &m = mine();
        if (m.n == kClosed) {
            zot_free(p);
            return;
        }
        if (m.n == Local) spill(m);
        m.b[m.n++] = p;
    }

   private:
    // A thread's own blocks stay valid storage until the thread is gone; its closer frees
    // them when the thread ends, and what the thread frees after that goes to the heap.
    static constexpr size_t kClosed = ~size_t(0);
    struct Mine {
        void *b[Local];
        size_t n;
    };
    struct Closer {
        ~Closer() {
            Mine &m = mine();
            while (m.n && m.n != kClosed) zot_free(m.b[--m.n]);
            m.n = kClosed;
        }
    };

    static Mine &mine() {
        static thread_local Mine m;  // zeroed, and never destroyed
        static thread_local Closer closer;
        (void)closer;
        return m;
    }

    // Never destroyed: threads may give blocks back while the process exits.
    static std::mutex &lock() {
        static std::mutex *l = new std::mutex;
        return *l;
    }

    static std::vector<void *> &stock() {
        static std::vector<void *> *v = new std::vector<void *>;
        return *v;
    }

    static void refill(Mine &m) {
        std::lock_guard<std::mutex> g(lock());
        std::vector<void *> &s = stock();
        while (m.n < Local / 2 && !s.empty()) {
            m.b[m.n++] = s.back();
            s.pop_back();
        }
    }

    static void spill(Mine &m) {
        void *excess[Local];
        size_t nexcess = 0;
        {
            std::lock_guard<std::mutex> g(lock());
            std::vector<void *> &s = stock();
            while (m.n > Local / 2) {
                void *p = m.b[--m.n];
                if (s.size() < Shared)
                    s.push_back(p);
                else
                    excess[nexcess++] = p;
            }
        }
        while (nexcess) zot_free(excess[--nexcess]);
    }
};
#endif

#endif
