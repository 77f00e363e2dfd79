/* The growable array of pointers behind most collections of the system. The array owns its
 * elements through a free function chosen at set-up and, with a sort function set, keeps
 * itself sorted without two equal elements. It has no lock: its owner's lock guards it. */
#ifndef KUV_FOUNDATION_PBUF_H
#define KUV_FOUNDATION_PBUF_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Releases one element. NULL as a free function means zot_free; PBUF_NOFREE means the array
 * does not own its elements. */
typedef void (*pbuf_freefunc_t)(void *obj);
#define PBUF_NOFREE ((pbuf_freefunc_t)(intptr_t)-1)

/* Element order for sorted arrays: called with two elements, negative / 0 / positive. */
typedef int (*pbuf_sortfunc_t)(const void *a, const void *b);
/* qsort convention for pbuf_sort and pbuf_unique: called with the addresses of two slots. */
typedef int (*pbuf_slotcmp_t)(const void *pa, const void *pb);
/* Tests return non-zero for a match; visitors see every non-NULL element. */
typedef int (*pbuf_testfunc_t)(void *obj, void *arg);
typedef int (*pbuf_testfunc_ro_t)(const void *obj, const void *arg);
typedef void (*pbuf_visitfunc_t)(void *obj, void *arg);
typedef void (*pbuf_visitfunc_ro_t)(const void *obj, void *arg);

typedef struct pbuf_t {
    int used;      /* slots 0 .. used-1 are in use; one may hold NULL */
    int allocated; /* slots from used up to allocated-1 hold NULL */
    int chunksize; /* growth step in slots, at least 8 */
    void **ptr;
    pbuf_freefunc_t func_free;
    pbuf_sortfunc_t func_sort; /* set: appends and inserts keep the array sorted */
} pbuf_t;

/* Set-up and release. */
void pbuf_init(pbuf_t *pbuf, int size, int chunksize, pbuf_freefunc_t func_free);
pbuf_t *pbuf_create(int size, int chunksize, pbuf_freefunc_t func_free);
void pbuf_clear(pbuf_t *pbuf);
void pbuf_destroy(pbuf_t *pbuf);
void pbuf_free(pbuf_t *pbuf);
void pbuf_free_ptr(pbuf_t **p);
int pbuf_size(const pbuf_t *pbuf);
/* The size as it was at one moment, read without the owner's lock: each call that changes
 * the size stores the new one at once. Only for arrays changed through these calls alone. */
int pbuf_size_atomic(const pbuf_t *pbuf);

/* Adding. With a sort function, pbuf_append and pbuf_insert put the element in its sorted
 * place and refuse (without releasing it) an element equal to one present. */
void pbuf_append(pbuf_t *pbuf, void *ptr);
void pbuf_insert(pbuf_t *pbuf, void *ptr);
void pbuf_putat(pbuf_t *pbuf, int ix, void *obj);
/* Both arrays then refer to the same elements; the caller settles who releases them. */
void pbuf_appendall(pbuf_t *pbuf, const pbuf_t *tail);
void pbuf_move(pbuf_t *pbuf, int amount);

/* Access and search. */
void *pbuf_getat(const pbuf_t *pbuf, int ix);
void *pbuf_find(const pbuf_t *pbuf, pbuf_testfunc_ro_t func, const void *arg);
void *pbuf_find_rw(pbuf_t *pbuf, pbuf_testfunc_t func, void *arg);
void pbuf_foreach(pbuf_t *pbuf, pbuf_visitfunc_t func, void *arg);
void pbuf_foreach_ro(const pbuf_t *pbuf, pbuf_visitfunc_ro_t func, void *arg);

/* Removing; results count non-NULL elements removed. */
int pbuf_removebyfunc2(pbuf_t *pbuf, pbuf_testfunc_t func, void *arg, pbuf_freefunc_t freefunc,
                       int dopack);
int pbuf_removebyfunc(pbuf_t *pbuf, pbuf_testfunc_t func, void *arg);
int pbuf_removebyfunc_ro(pbuf_t *pbuf, pbuf_testfunc_ro_t func, const void *arg);
int pbuf_compress(pbuf_t *pbuf);
int pbuf_remove2(pbuf_t *pbuf, void *ptr, pbuf_freefunc_t freefunc);
int pbuf_remove(pbuf_t *pbuf, void *ptr);
int pbuf_clearat(pbuf_t *pbuf, int ix);
void *pbuf_extractfirst(pbuf_t *pbuf);
void *pbuf_extractlast(pbuf_t *pbuf);

/* Ordering. */
void pbuf_sort(pbuf_t *pbuf, pbuf_slotcmp_t cmp);
void pbuf_unique(pbuf_t *pbuf, pbuf_slotcmp_t cmp);
/* Every element ends in another slot than it started in. */
void pbuf_randomize(pbuf_t *pbuf);

/* Ready-made tests and orders. */
int pbuf_cmp_pointer(const void *obj, const void *arg);
int pbuf_diff_pointer(const void *a, const void *b);
int pbuf_diff_pointer2(const void *pa, const void *pb);

#ifdef __cplusplus
}
#endif

#endif
