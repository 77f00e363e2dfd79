#include "foundation/memory.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <mutex>
#include <new>

#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23
#endif

namespace {

constexpr size_t kLine = 64;

size_t round_up(size_t n, size_t to) {
    return (n + to - 1) / to * to;
}

// The head of a region, at its start; blocks follow it. A region with a block to give is on
// the pool's list of regions to take from.
struct region_t {
    region_t *prev, *next;
    void *free;  // blocks given back, linked through their first word
    size_t carved;
    size_t live;
    bool listed;
};

constexpr size_t kHead = (sizeof(region_t) + kLine - 1) / kLine * kLine;

}  // namespace

struct blockpool_s {
    std::mutex lock;
    size_t blocksize = 0, regionsize = 0, perregion = 0;
    int spare = 0;
    int regions = 0;
    int empty = 0;  // mapped regions without a block out
    region_t *head = nullptr, *tail = nullptr;

    void link(region_t *r) {
        r->prev = tail;
        r->next = nullptr;
        if (tail)
            tail->next = r;
        else
            head = r;
        tail = r;
        r->listed = true;
    }

    void link_first(region_t *r) {
        r->prev = nullptr;
        r->next = head;
        if (head)
            head->prev = r;
        else
            tail = r;
        head = r;
        r->listed = true;
    }

    void unlink(region_t *r) {
        if (r->prev)
            r->prev->next = r->next;
        else
            head = r->next;
        if (r->next)
            r->next->prev = r->prev;
        else
            tail = r->prev;
        r->prev = r->next = nullptr;
        r->listed = false;
    }

    char *block(region_t *r, size_t i) const {
        return reinterpret_cast<char *>(r) + kHead + i * blocksize;
    }

    // A region aligned to its size, so that a block finds its head by masking its address.
    region_t *map_region() const {
        size_t len = regionsize * 2;
        void *m = mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (m == MAP_FAILED) return nullptr;
        uintptr_t start = reinterpret_cast<uintptr_t>(m);
        uintptr_t aligned = (start + regionsize - 1) & ~(regionsize - 1);
        if (aligned > start) munmap(m, aligned - start);
        uintptr_t end = aligned + regionsize;
        if (start + len > end) munmap(reinterpret_cast<void *>(end), start + len - end);
        void *base = reinterpret_cast<void *>(aligned);
        // No huge pages: a fresh one is taken from memory the kernel has to gather and clear
        // first (measured on a virtual machine: 35 ms a 4 MB region against 2 ms in small
        // pages), and the region is populated on the thread taking an entry, an intake reader
        // whose read's answers wait meanwhile. Without it (older kernels) the pages come one
        // fault at a time, as from the heap.
        madvise(base, regionsize, MADV_POPULATE_WRITE);
        auto *r = static_cast<region_t *>(base);
        memset(r, 0, sizeof *r);
        KUV_POISON(block(r, 0), perregion * blocksize);
        return r;
    }

    void unmap_region(region_t *r) const {
        KUV_UNPOISON(r, regionsize);
        munmap(r, regionsize);
    }

    // Under the lock: a region joins the pool, taken from first.
    void add_region(region_t *r) {
        link_first(r);
        regions++;
        empty++;
    }
};

extern "C" {

blockpool_t *blockpool_create(size_t blocksize, size_t regionsize, int spare) {
    size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    size_t bs = round_up(blocksize < sizeof(void *) ? sizeof(void *) : blocksize, kLine);
    size_t rs = page;
    while (rs < regionsize || rs < kHead + bs) rs *= 2;
    auto *pool = new (std::nothrow) blockpool_t;
    if (!pool) return nullptr;
    pool->blocksize = bs;
    pool->regionsize = rs;
    pool->perregion = (rs - kHead) / bs;
    pool->spare = spare < 0 ? 0 : spare;
    return pool;
}

void blockpool_destroy(blockpool_t *pool) {
    if (!pool) return;
    // Full regions are on no list: only those on it can be found, which is all of them once
    // every block is back.
    while (region_t *r = pool->head) {
        pool->unlink(r);
        pool->unmap_region(r);
    }
    delete pool;
}

}  // extern "C"

namespace {

// With the pool's lock held by g: one block (the lock is let go while a region is mapped).
void *take_held(blockpool_t *pool, std::unique_lock<std::mutex> &g) {
    region_t *r = pool->head;
    if (!r) {
        // Mapped and populated outside the lock: the blocks of other regions stay at hand.
        g.unlock();
        r = pool->map_region();
        g.lock();
        if (!r) return nullptr;
        pool->add_region(r);
    }
    char *p;
    if (r->free) {
        p = static_cast<char *>(r->free);
        KUV_UNPOISON(p, pool->blocksize);
        r->free = *reinterpret_cast<void **>(p);
    } else {
        p = pool->block(r, r->carved++);
        KUV_UNPOISON(p, pool->blocksize);
    }
    if (r->live++ == 0) pool->empty--;
    if (!r->free && r->carved == pool->perregion) pool->unlink(r);
    return p;
}

// With the pool's lock held: the block back; the region to unmap once the lock is let go.
region_t *give_held(blockpool_t *pool, void *block) {
    auto *r =
        reinterpret_cast<region_t *>(reinterpret_cast<uintptr_t>(block) & ~(pool->regionsize - 1));
    *static_cast<void **>(block) = r->free;
    r->free = block;
    // The link stays readable: the leak checker follows no pointer kept in poisoned memory.
    KUV_POISON(static_cast<char *>(block) + sizeof(void *), pool->blocksize - sizeof(void *));
    if (!r->listed) pool->link(r);
    if (--r->live == 0 && ++pool->empty > pool->spare) {
        pool->unlink(r);
        pool->empty--;
        pool->regions--;
        return r;
    }
    return nullptr;
}

}  // namespace

extern "C" {

void *blockpool_take(blockpool_t *pool) {
    if (!pool) return nullptr;
    std::unique_lock<std::mutex> g(pool->lock);
    return take_held(pool, g);
}

int blockpool_take_many(blockpool_t *pool, void **out, int n) {
    if (!pool || !out) return 0;
    std::unique_lock<std::mutex> g(pool->lock);
    int got = 0;
    while (got < n && (out[got] = take_held(pool, g))) got++;
    return got;
}

void blockpool_give(blockpool_t *pool, void *block) {
    if (!pool || !block) return;
    region_t *unmap;
    {
        std::lock_guard<std::mutex> g(pool->lock);
        unmap = give_held(pool, block);
    }
    if (unmap) pool->unmap_region(unmap);
}

void blockpool_give_many(blockpool_t *pool, void *const *blocks, int n) {
    if (!pool || !blocks) return;
    while (n > 0) {
        // Regions to unmap are gathered a few at a time, each let go after the lock.
        region_t *unmap[8];
        int k = 0;
        {
            std::lock_guard<std::mutex> g(pool->lock);
            while (n > 0 && k < 8) {
                void *block = blocks[--n];
                if (!block) continue;
                if (region_t *r = give_held(pool, block)) unmap[k++] = r;
            }
        }
        while (k > 0) pool->unmap_region(unmap[--k]);
    }
}

int blockpool_regions(blockpool_t *pool) {
    if (!pool) return 0;
    std::lock_guard<std::mutex> g(pool->lock);
    return pool->regions;
}

}  // extern "C"

extern "C" {

void *zot_malloc(size_t size) {
    return malloc(size);
}

void *zot_calloc(size_t n, size_t size) {
    return calloc(n, size);
}

void *zot_realloc(void *ptr, size_t size) {
    return realloc(ptr, size);
}

void *xrealloc(void *oldp, size_t, size_t newsize) {
    return realloc(oldp, newsize);
}

void zot_free(void *ptr) {
    free(ptr);
}

void zot_free_ptr(void *p) {
    if (!p) return;
    void **vp = static_cast<void **>(p);
    free(*vp);
    *vp = nullptr;
}

void free_char_ptr(char **p) {
    zot_free_ptr(p);
}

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
