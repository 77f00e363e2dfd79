/* The thread-safe list: queues, registries and ordered expiry lists all use it. A front end
 * with a lock, a condition variable and a "changed" mark sits over a back end chosen at
 * creation from a table of registered list types: a doubly linked list or an AVL tree. */
#ifndef KUV_FOUNDATION_LIST_H
#define KUV_FOUNDATION_LIST_H

#include <sys/time.h>

#include "foundation/lock.h"
#include "foundation/pbuf.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum listtype_t { LISTTYPE_LL = 0, LISTTYPE_AVL_TARNEL = 1 } listtype_t;

/* Negative, 0 or positive as a sorts before, equal to or after b. */
typedef int (*list_compare_func_t)(const void *a, const void *b);
/* Non-zero when item matches. Runs with the list's mutex held: it must not use the list. */
typedef int (*list_test_func_t)(void *item, void *arg);
/* Visits one item. Runs with the list's mutex held: it must not use the list. */
typedef void (*list_visit_func_t)(void *item, void *arg);
/* Releases an item when the list is destroyed: NULL means zot_free, LIST_NOFREE (-1) means
 * the list does not own its items. */
typedef pbuf_freefunc_t list_free_func_t;
#define LIST_NOFREE PBUF_NOFREE

typedef struct list_s list_t;

/* Creates the back-end object of a new list and fills its calls. */
typedef void (*list_registrar_t)(list_t *list, list_compare_func_t compare_func);

typedef struct list_registrarentry_t {
    listtype_t type;
    list_registrar_t registrar;
} list_registrarentry_t;

/* A back end leaves a call NULL when it cannot do that operation; the front end then
 * refuses the operation (see list_insertx). */
struct list_s {
    /* Held by callers across several operations (list_lock); no operation takes it. */
    mutex_t *permanentlock;
    /* Its mutex is held by every operation for its duration; waiters wait on it. */
    zotcond_t *nonempty;
    /* 1 when the list changed since a waiter last looked. */
    int isdirty;
    void *list;
    list_free_func_t item_destroy_func;

    void (*func_destroy)(void *list, list_free_func_t item_destroy_func);
    int (*func_size)(void *list);
    void (*func_insert)(void *list, void *data);
    void (*func_insertx)(void *list, void *data);
    void *(*func_extractfirst)(void *list);
    void (*func_foreach)(void *list, list_visit_func_t func, void *arg);
    void *(*func_xsearch)(void *list, list_test_func_t isnode, void *arg);
    void *(*func_find)(void *list, const void *key);
    void *(*func_extract)(void *list, const void *key);
    void *(*func_extractbyfunc)(void *list, list_test_func_t func, void *arg);
    pbuf_t *(*func_extractall)(void *list, list_test_func_t func, void *arg);
    /* Offered by back ends that keep items apart until they are ready (list_extractready). */
    void *(*func_extractready)(void *list, const struct timeval *now, list_test_func_t group_test,
                               list_test_func_t item_test, void *arg, struct timeval *next);
    /* Several at once (list_extractready_some); optional beside func_extractready. */
    int (*func_extractready_some)(void *list, const struct timeval *now,
                                  list_test_func_t group_test, list_test_func_t item_test,
                                  void *arg, struct timeval *next, void **out, int max);
};

/* The table of list types lives from program load to exit. Programs register the two
 * built-in back ends at the start of main:
 *     list_add_registrar(LISTTYPE_LL, ll_register);
 *     list_add_registrar(LISTTYPE_AVL_TARNEL, avl_tarnel_register);
 * Until then list_create finds no type and returns NULL. */
void list_init_registrars(void);
void list_clear_registrars(void);
void list_add_registrar(listtype_t type, list_registrar_t registrar);

/* The linked back end: kept in the order of compare_func, or in insertion order without one. */
void ll_register(list_t *list, list_compare_func_t compare_func);

/* NULL (and an ERROR line) when no back end of that type is registered. */
list_t *list_create(listtype_t type, list_compare_func_t compare_func,
                    list_free_func_t item_destroy_func);
/* Remaining items are released with zot_free at list_destroy. */
list_t *list_create_fast(listtype_t type, list_compare_func_t func);
/* A list on a back end that is not in the table of types (a module's own). */
list_t *list_create_with(list_registrar_t registrar, list_compare_func_t compare_func,
                         list_free_func_t item_destroy_func);
/* Releases the remaining items; no other thread may use the list any more. */
void list_destroy(list_t *list);

/* The permanent lock, taken before any list operation's own mutex, never inside one. A NULL
 * list has none: list_lock returns 0 and takes nothing, else 1. */
int list_lock(list_t *list) KUV_ACQUIRE(list->permanentlock);
void list_unlock(list_t *list) KUV_RELEASE(list->permanentlock);
void list_unlock_ptr(list_t **p);

int list_size(list_t *list);
/* Both inserts wake every waiter; list_insertx also marks the list changed. They return 0,
 * or -1 (the item stays the caller's) when the list's back end has no such insertion: an
 * AVL list has no list_insertx. */
int list_insert(list_t *list, void *data);
int list_insertx(list_t *list, void *data);
/* The n items inserted as list_insert would, in one hold of the list's mutex and with one
 * wake-up of the waiters. */
int list_insert_all(list_t *list, void *const *items, int n);
void *list_extractfirst(list_t *list);
/* Waits up to msecs (<= 0: no limit) when the list is empty and tries once more when woken;
 * NULL when nothing came. */
void *list_timed_extractfirst(list_t *list, int msecs);
void list_foreach(list_t *list, list_visit_func_t func, void *arg);
/* First item for which isnode holds; the item stays in the list. NULL on an AVL list. */
void *list_search(list_t *list, list_test_func_t isnode, void *arg);
/* Item equal to key by the list's comparison; it stays in the list. The comparison gets the
 * key first, except in list_extract on a linked list, which passes (item, key): give keys of
 * the items' own type so that either order works. */
void *list_find(list_t *list, const void *key);
void *list_extract(list_t *list, const void *key);
void *list_extractbyfunc(list_t *list, list_test_func_t func, void *arg);
/* Every matching item, removed, in a new array that does not own them (the caller frees the
 * array). A linked list gives NULL when nothing matched, an AVL list an empty array. */
pbuf_t *list_extractall(list_t *list, list_test_func_t func, void *arg);
/* The first item in order that is ready at now and for which item_test and group_test hold,
 * removed. A back end that keeps items apart by when they become ready and by group asks
 * group_test of one item for its whole group and sets *next to the earliest time an item it
 * holds back becomes ready when that is before *next; on any other back end this is
 * list_extractbyfunc with both tests, so item_test must refuse items that are not ready. */
void *list_extractready(list_t *list, const struct timeval *now, list_test_func_t group_test,
                        list_test_func_t item_test, void *arg, struct timeval *next);
/* Up to max items as list_extractready takes them one after the other, in one hold of the
 * list's mutex: stored in out in the order taken, their count returned. */
int list_extractready_some(list_t *list, const struct timeval *now, list_test_func_t group_test,
                           list_test_func_t item_test, void *arg, struct timeval *next, void **out,
                           int max);
/* Marks the list changed and wakes every waiter. */
void list_wakeup(list_t *list);
void list_setdirty(list_t *list, int flag);
/* Waits for a change unless one is already marked: 1 when the list holds items afterwards,
 * else 0 when woken (or already marked) and ETIMEDOUT when the time ran out. */
int list_timedwait(list_t *list, int msecs);

#ifdef __cplusplus
}
#endif

#endif
