/*
 * Keeps pointers in one block of slots that grows in steps, with NULL allowed in slots between
 * elements. Additions first ask grow for room, then write the slot, and last publish the new count
 * through set_used; with a sort function set, appends and inserts go through a binary search
 * instead. Removals empty the slot before they release the element, then either close the gaps or
 * trim the NULL slots at the end.
 */
#include "foundation/pbuf.h"

#include <stdlib.h>
#include <string.h>
#include <sys/random.h>

#include <openssl/rand.h>

#include "foundation/memory.h"

namespace {

// Applied in grow as well as in pbuf_init, so a chunksize of 0 cannot lead to a division by zero
// there.
constexpr int min_chunk = 8;

inline void release(pbuf_freefunc_t func, void *obj) {
    if (!obj || func == PBUF_NOFREE) return;
    if (func)
        func(obj);
    else
        zot_free(obj);
}

// Room for n more slots; afterwards at least one spare slot remains. False when the size
// cannot be reached (the array is then unchanged).
// The slot count is written by one atomic store per change, so that pbuf_size_atomic may
// read it while the owner changes the array under its lock.
void set_used(pbuf_t *pb, int used) {
    // Pairs with the acquire load in pbuf_size_atomic. A reader without the lock may use the count
    // but not the slots, because grow can move them at the same time.
    __atomic_store_n(&pb->used, used, __ATOMIC_RELEASE);
}

bool grow(pbuf_t *pb, int64_t n) {
    int64_t need = int64_t(pb->used) + n;
    // Strictly greater, so a spare slot stays free after the addition. With 8 slots allocated and
    // in use, a chunk of 8 and n = 1, need is 9 and the array grows to 8 * (9 / 8 + 1) = 16 slots.
    if (pb->allocated > need) return true;
    int64_t chunk = pb->chunksize < min_chunk ? min_chunk : pb->chunksize;
    int64_t slots = chunk * (need / chunk + 1);
    if (slots > INT32_MAX / int64_t(sizeof(void *))) return false;
    void **p = static_cast<void **>(
        xrealloc(pb->ptr, sizeof(void *) * size_t(pb->allocated), sizeof(void *) * size_t(slots)));
    if (!p) return false;
    // pbuf_putat may write past used and leave a gap, so the new slots have to read as NULL.
    for (int64_t i = pb->allocated; i < slots; i++) p[i] = nullptr;
    pb->ptr = p;
    pb->allocated = int(slots);
    return true;
}

// Stores the count of slots up to the last non-NULL one below used.
void drop_trailing_nulls(pbuf_t *pb, int used) {
    while (used > 0 && !pb->ptr[used - 1]) used--;
    // The count can also rise here, as pbuf_putat passes ix + 1 for a slot beyond the end.
    if (used != pb->used) set_used(pb, used);
}

// Moves the non-NULL slots towards slot 0 in order; the freed tail is set to NULL.
void pack(pbuf_t *pb) {
    // out never passes i, so no slot is overwritten before it was read. {a, NULL, b, NULL, c}
    // becomes {a, b, c, NULL, c}, and the second loop clears the leftover c.
    int out = 0;
    for (int i = 0; i < pb->used; i++)
        if (pb->ptr[i]) pb->ptr[out++] = pb->ptr[i];
    for (int i = out; i < pb->used; i++) pb->ptr[i] = nullptr;
    set_used(pb, out);
}

void insert_at(pbuf_t *pb, int ix, void *obj) {
    memmove(pb->ptr + ix + 1, pb->ptr + ix, sizeof(void *) * size_t(pb->used - ix));
    pb->ptr[ix] = obj;
    set_used(pb, pb->used + 1);
}

void sorted_insert(pbuf_t *pb, void *obj) {
    // The sort function compares elements, and has no answer for a missing one.
    if (!obj || !grow(pb, 1)) return;
    int low = 0, high = pb->used;
    // Slots below low sort before obj and slots from high on do not. Putting 20 into {10, 20, 30}
    // ends with low = 1, where the equality test below refuses it. Every slot must hold an element
    // in order, as the comparison gets the slots unchecked.
    while (low < high) {
        int mid = low + (high - low) / 2;
        if (pb->func_sort(pb->ptr[mid], obj) < 0)
            low = mid + 1;
        else
            high = mid;
    }
    if (low < pb->used && pb->func_sort(pb->ptr[low], obj) == 0) return;
    insert_at(pb, low, obj);
}

uint32_t random32() {
    uint32_t r;
    if (RAND_bytes(reinterpret_cast<unsigned char *>(&r), sizeof r) == 1) return r;
    if (getrandom(&r, sizeof r, 0) == ssize_t(sizeof r)) return r;
    return uint32_t(random());
}

}  // namespace

extern "C" {

/* ---- set-up and release ---- */

void pbuf_init(pbuf_t *pbuf, int size, int chunksize, pbuf_freefunc_t func_free) {
    if (!pbuf) return;
    if (size <= 0) size = 1;
    if (chunksize <= 0) chunksize = size / 2;
    if (chunksize < min_chunk) chunksize = min_chunk;
    set_used(pbuf, 0);
    pbuf->allocated = size;
    pbuf->chunksize = chunksize;
    pbuf->ptr = static_cast<void **>(zot_calloc(size_t(size), sizeof(void *)));
    if (!pbuf->ptr) pbuf->allocated = 0;
    pbuf->func_free = func_free;
    pbuf->func_sort = nullptr;
}

pbuf_t *pbuf_create(int size, int chunksize, pbuf_freefunc_t func_free) {
    pbuf_t *pb = static_cast<pbuf_t *>(zot_malloc(sizeof(pbuf_t)));
    pbuf_init(pb, size, chunksize, func_free);
    return pb;
}

void pbuf_clear(pbuf_t *pbuf) {
    if (!pbuf) return;
    for (int i = 0; i < pbuf->used; i++) {
        void *obj = pbuf->ptr[i];
        // Emptied first, so a free function that looks into the array does not meet the element it
        // is releasing.
        pbuf->ptr[i] = nullptr;
        release(pbuf->func_free, obj);
    }
    set_used(pbuf, 0);
}

void pbuf_destroy(pbuf_t *pbuf) {
    if (!pbuf) return;
    pbuf_clear(pbuf);
    zot_free(pbuf->ptr);
    pbuf->ptr = nullptr;
    pbuf->allocated = 0;
}

void pbuf_free(pbuf_t *pbuf) {
    if (!pbuf) return;
    pbuf_destroy(pbuf);
    zot_free(pbuf);
}

void pbuf_free_ptr(pbuf_t **p) {
    if (!p) return;
    pbuf_free(*p);
    *p = nullptr;
}

int pbuf_size(const pbuf_t *pbuf) {
    return pbuf ? pbuf->used : 0;
}

int pbuf_size_atomic(const pbuf_t *pbuf) {
    return pbuf ? __atomic_load_n(&pbuf->used, __ATOMIC_ACQUIRE) : 0;
}

/* ---- adding ---- */

void pbuf_append(pbuf_t *pbuf, void *ptr) {
    if (!pbuf) return;
    if (pbuf->func_sort) return sorted_insert(pbuf, ptr);
    if (!grow(pbuf, 1)) return;
    pbuf->ptr[pbuf->used] = ptr;
    set_used(pbuf, pbuf->used + 1);
}

void pbuf_insert(pbuf_t *pbuf, void *ptr) {
    if (!pbuf) return;
    if (pbuf->func_sort) return sorted_insert(pbuf, ptr);
    if (!grow(pbuf, 1)) return;
    insert_at(pbuf, 0, ptr);
}

void pbuf_putat(pbuf_t *pbuf, int ix, void *obj) {
    if (!pbuf || ix < 0) return;
    // With 3 slots used and ix = 6, room for 4 more is asked for, and slots 3 to 5 stay NULL. The
    // 64-bit sum cannot overflow at the largest ix.
    if (ix >= pbuf->used && !grow(pbuf, int64_t(ix) + 1 - pbuf->used)) return;
    void *old = ix < pbuf->used ? pbuf->ptr[ix] : nullptr;
    pbuf->ptr[ix] = obj;
    // Storing the element that is already there must not release it.
    if (old != obj) release(pbuf->func_free, old);
    drop_trailing_nulls(pbuf, ix >= pbuf->used ? ix + 1 : pbuf->used);
}

void pbuf_appendall(pbuf_t *pbuf, const pbuf_t *tail) {
    if (!pbuf || !tail || tail->used <= 0) return;
    // Read once, so an array appended to itself copies just its original slots: 3 become 6.
    int n = tail->used;
    if (pbuf->func_sort) {
        // A sorted array stays sorted: each element takes the sorted insert (equal ones are
        // refused and stay the tail's alone).
        for (int i = 0; i < n; i++) sorted_insert(pbuf, tail->ptr[i]);
        return;
    }
    if (!grow(pbuf, n)) return;
    // tail may be this array; its slots are read after the growth moved them.
    memcpy(pbuf->ptr + pbuf->used, tail->ptr, sizeof(void *) * size_t(n));
    set_used(pbuf, pbuf->used + n);
}

void pbuf_move(pbuf_t *pbuf, int amount) {
    if (!pbuf || !amount) return;
    if (amount > 0) {
        if (!grow(pbuf, amount)) return;
        memmove(pbuf->ptr + amount, pbuf->ptr, sizeof(void *) * size_t(pbuf->used));
        for (int i = 0; i < amount; i++) pbuf->ptr[i] = nullptr;
        set_used(pbuf, pbuf->used + amount);
        return;
    }
    // -amount is formed only when it is at most used, so the smallest int is not negated. With 5
    // used and amount -2, two elements are released and three move to slot 0.
    int k = amount < -pbuf->used ? pbuf->used : -amount;
    for (int i = 0; i < k; i++) {
        void *obj = pbuf->ptr[i];
        pbuf->ptr[i] = nullptr;
        release(pbuf->func_free, obj);
    }
    memmove(pbuf->ptr, pbuf->ptr + k, sizeof(void *) * size_t(pbuf->used - k));
    for (int i = pbuf->used - k; i < pbuf->used; i++) pbuf->ptr[i] = nullptr;
    set_used(pbuf, pbuf->used - k);
}

/* ---- access and search ---- */

void *pbuf_getat(const pbuf_t *pbuf, int ix) {
    if (!pbuf || ix < 0 || ix >= pbuf->used) return nullptr;
    return pbuf->ptr[ix];
}

void *pbuf_find(const pbuf_t *pbuf, pbuf_testfunc_ro_t func, const void *arg) {
    if (!pbuf || !func) return nullptr;
    for (int i = 0; i < pbuf->used; i++)
        if (pbuf->ptr[i] && func(pbuf->ptr[i], arg)) return pbuf->ptr[i];
    return nullptr;
}

void *pbuf_find_rw(pbuf_t *pbuf, pbuf_testfunc_t func, void *arg) {
    if (!pbuf || !func) return nullptr;
    for (int i = 0; i < pbuf->used; i++)
        if (pbuf->ptr[i] && func(pbuf->ptr[i], arg)) return pbuf->ptr[i];
    return nullptr;
}

void pbuf_foreach(pbuf_t *pbuf, pbuf_visitfunc_t func, void *arg) {
    if (!pbuf || !func) return;
    // used is read again on each round, so elements appended by func are visited too. A removal
    // that packs would shift the next element into slot i and make the loop skip it.
    for (int i = 0; i < pbuf->used; i++)
        if (pbuf->ptr[i]) func(pbuf->ptr[i], arg);
}

void pbuf_foreach_ro(const pbuf_t *pbuf, pbuf_visitfunc_ro_t func, void *arg) {
    if (!pbuf || !func) return;
    for (int i = 0; i < pbuf->used; i++)
        if (pbuf->ptr[i]) func(pbuf->ptr[i], arg);
}

/* ---- removing ---- */

int pbuf_removebyfunc2(pbuf_t *pbuf, pbuf_testfunc_t func, void *arg, pbuf_freefunc_t freefunc,
                       int dopack) {
    if (!pbuf || !func) return 0;
    int removed = 0;
    for (int i = 0; i < pbuf->used; i++) {
        void *obj = pbuf->ptr[i];
        if (!obj || !func(obj, arg)) continue;
        pbuf->ptr[i] = nullptr;
        release(freefunc, obj);
        removed++;
    }
    // Without packing, survivors keep their index. Removing b and d from {a, b, c, d} leaves {a,
    // c} when packed and {a, NULL, c} otherwise.
    if (dopack)
        pack(pbuf);
    else
        drop_trailing_nulls(pbuf, pbuf->used);
    return removed;
}

int pbuf_removebyfunc(pbuf_t *pbuf, pbuf_testfunc_t func, void *arg) {
    if (!pbuf) return 0;
    return pbuf_removebyfunc2(pbuf, func, arg, pbuf->func_free, 1);
}

int pbuf_removebyfunc_ro(pbuf_t *pbuf, pbuf_testfunc_ro_t func, const void *arg) {
    if (!pbuf || !func) return 0;
    int removed = 0;
    for (int i = 0; i < pbuf->used; i++) {
        void *obj = pbuf->ptr[i];
        if (!obj || !func(obj, arg)) continue;
        pbuf->ptr[i] = nullptr;
        release(pbuf->func_free, obj);
        removed++;
    }
    pack(pbuf);
    return removed;
}

int pbuf_compress(pbuf_t *pbuf) {
    if (pbuf) pack(pbuf);
    return 0;
}

int pbuf_remove2(pbuf_t *pbuf, void *ptr, pbuf_freefunc_t freefunc) {
    if (!pbuf || !ptr) return 0;
    int removed = 0;
    for (int i = 0; i < pbuf->used; i++) {
        if (pbuf->ptr[i] != ptr) continue;
        pbuf->ptr[i] = nullptr;
        removed++;
    }
    if (!removed) return 0;
    pack(pbuf);
    // However many slots held it, the element itself is released once.
    release(freefunc, ptr);
    return removed;
}

int pbuf_remove(pbuf_t *pbuf, void *ptr) {
    if (!pbuf) return 0;
    return pbuf_remove2(pbuf, ptr, pbuf->func_free);
}

int pbuf_clearat(pbuf_t *pbuf, int ix) {
    if (!pbuf || ix < 0 || ix >= pbuf->used || !pbuf->ptr[ix]) return 0;
    void *obj = pbuf->ptr[ix];
    pbuf->ptr[ix] = nullptr;
    release(pbuf->func_free, obj);
    drop_trailing_nulls(pbuf, pbuf->used);
    return 1;
}

void *pbuf_extractfirst(pbuf_t *pbuf) {
    if (!pbuf || pbuf->used <= 0 || !pbuf->ptr[0]) return nullptr;
    void *obj = pbuf->ptr[0];
    // Removes obj from every slot, not just the first, and closes the gaps: {a, b, a} yields a and
    // leaves {b}.
    pbuf_remove2(pbuf, obj, PBUF_NOFREE);
    return obj;
}

void *pbuf_extractlast(pbuf_t *pbuf) {
    if (!pbuf || pbuf->used <= 0 || !pbuf->ptr[pbuf->used - 1]) return nullptr;
    int last = pbuf->used - 1;
    void *obj = pbuf->ptr[last];
    pbuf->ptr[last] = nullptr;
    // NULL slots below are not trimmed: {a, NULL, b} yields b, and the next call returns NULL
    // although a is still there.
    set_used(pbuf, last);
    return obj;
}

/* ---- ordering ---- */

void pbuf_sort(pbuf_t *pbuf, pbuf_slotcmp_t cmp) {
    if (!pbuf || !cmp || pbuf->used < 2) return;
    qsort(pbuf->ptr, size_t(pbuf->used), sizeof(void *), cmp);
}

// Compares neighbours only, so equal elements must already stand together, as after pbuf_sort with
// the same cmp. The first of a run is kept, and gaps are closed on the way.
void pbuf_unique(pbuf_t *pbuf, pbuf_slotcmp_t cmp) {
    if (!pbuf || !cmp) return;
    int out = 0;
    for (int i = 0; i < pbuf->used; i++) {
        void *obj = pbuf->ptr[i];
        if (!obj) continue;
        pbuf->ptr[i] = nullptr;
        if (out > 0 && cmp(&pbuf->ptr[out - 1], &obj) == 0) {
            // The same pointer twice would otherwise be released while still kept.
            if (obj != pbuf->ptr[out - 1]) release(pbuf->func_free, obj);
            continue;
        }
        pbuf->ptr[out++] = obj;
    }
    set_used(pbuf, out);
}

void pbuf_randomize(pbuf_t *pbuf) {
    if (!pbuf || pbuf->used < 2) return;
    int n = pbuf->used;
    for (int i = 0; i + 1 < n; i++) {
        // j lies above i, so no slot is swapped with itself; this is Sattolo's shuffle, which
        // moves the elements round one single cycle. With n = 4, i = 0 picks from slots 1 to 3 and
        // i = 2 has only slot 3.
        int j = i + 1 + int(random32() % uint32_t(n - 1 - i));
        void *t = pbuf->ptr[i];
        pbuf->ptr[i] = pbuf->ptr[j];
        pbuf->ptr[j] = t;
    }
}

/* ---- tests and orders ---- */

int pbuf_cmp_pointer(const void *obj, const void *arg) {
    return obj == arg;
}

int pbuf_diff_pointer(const void *a, const void *b) {
    uintptr_t x = uintptr_t(a), y = uintptr_t(b);
    // Compared as integers, since a pointer difference may not fit an int.
    return x > y ? 1 : x < y ? -1 : 0;
}

int pbuf_diff_pointer2(const void *pa, const void *pb) {
    return pbuf_diff_pointer(*static_cast<void *const *>(pa), *static_cast<void *const *>(pb));
}

}  // extern "C"
