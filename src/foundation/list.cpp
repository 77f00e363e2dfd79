/*
 * Implements the list as a locking front end over a table of function pointers that a back end
 * fills in at creation. Creation looks up a registrar by type, or takes one from the caller, and
 * the registrar attaches its private object and its calls. An operation then checks that the call
 * exists, holds the mutex of the nonempty condition while it runs the call, and broadcasts after a
 * change so that waiters look again. The isdirty mark carries a change to a thread that was not
 * yet waiting. The linked back end, also here, has no locking of its own and relies on that mutex.
 */
#include "foundation/list.h"

#include "foundation/log.h"
#include "foundation/memory.h"

namespace {

// Starts as a constant NULL, so another module's static constructor may register a type before
// registrar_table is built; list_init_registrars then keeps the table it finds. It is used without
// a lock, so registration has to be over before other threads create lists.
pbuf_t *registrars = nullptr;

bool owns_items(list_free_func_t f) {
    return reinterpret_cast<intptr_t>(f) != -1;
}

// The ownership test must come first: LIST_NOFREE is a non-null pointer value, and without the
// test it would be called as a function.
void release_item(list_free_func_t f, void *item) {
    if (!owns_items(f)) return;
    if (f)
        f(item);
    else
        zot_free(item);
}

/* Result arrays hold items the caller takes over; the array itself never releases them. */
pbuf_t *new_result_array() {
    return pbuf_create(4, 0, PBUF_NOFREE);
}

/* The table exists from load to exit: the lists of other modules' static objects may be
 * created before main, and destroyed after it. */
struct registrar_table_lifetime {
    registrar_table_lifetime() { list_init_registrars(); }
    ~registrar_table_lifetime() { list_clear_registrars(); }
} registrar_table;

/* A back end that lacks the call refuses the operation instead of crashing the caller. */
template <typename F>
bool offered(F call, const char *fn) {
    if (call != nullptr) return true;
    xlog(XLOG_ERROR, "%s: Internal error: operation not offered by this list type\n", fn);
    return false;
}

list_t *create_list_with(list_registrar_t registrar, list_compare_func_t compare_func,
                         list_free_func_t item_destroy_func) {
    // Zeroed memory matters here: a call the registrar leaves out stays NULL, which is what
    // offered() and the func_extractready tests look for, and isdirty starts at 0.
    list_t *list = static_cast<list_t *>(zot_calloc(1, sizeof(list_t)));
    list->permanentlock = mutex_create();
    list->nonempty = zotcond_create();
    list->item_destroy_func = item_destroy_func;
    registrar(list, compare_func);
    return list;
}

list_t *create_list(const char *fn, listtype_t type, list_compare_func_t compare_func,
                    list_free_func_t item_destroy_func) {
    list_registrarentry_t *entry = nullptr;
    // The search stops at the first entry of the type, so registering the same type again does not
    // replace the earlier back end.
    for (int i = 0; i < pbuf_size(registrars); i++) {
        auto *e = static_cast<list_registrarentry_t *>(pbuf_getat(registrars, i));
        if (e && e->type == type) {
            entry = e;
            break;
        }
    }
    if (!entry) {
        xlog(XLOG_ERROR, "%s: Internal error: Can't find list type %d\n", fn,
             static_cast<int>(type));
        return nullptr;
    }
    return create_list_with(entry->registrar, compare_func, item_destroy_func);
}

/* ---- the linked back end ---- */

struct _llnode {
    _llnode *prev;
    _llnode *next;
    void *data;
};

// Head and tail are both NULL exactly when the list is empty, and size follows each link and
// unlink. A NULL func means an unordered list, on which lookups by key find nothing.
struct ll_t {
    _llnode *head;
    _llnode *tail;
    int size;
    list_compare_func_t func;
};

/* Links a new node before `before`, or after the tail when before is NULL. */
void ll_add(ll_t *ll, void *data, _llnode *before) {
    _llnode *n = static_cast<_llnode *>(zot_malloc(sizeof(_llnode)));
    n->data = data;
    ll->size++;
    // An empty list is handled before the argument is looked at, since callers pass ll->head as
    // the position and that is NULL here.
    if (!ll->head) {
        n->prev = n->next = nullptr;
        ll->head = ll->tail = n;
    } else if (before) {
        n->next = before;
        // Has to be read before before->prev is overwritten below, or the link to the preceding
        // node would be lost.
        n->prev = before->prev;
        if (before->prev)
            before->prev->next = n;
        else
            ll->head = n;
        before->prev = n;
    } else {
        n->prev = ll->tail;
        n->next = nullptr;
        ll->tail->next = n;
        ll->tail = n;
    }
}

// Takes n out, frees the node and hands its data to the caller. The node is gone afterwards, so a
// loop that goes on must have saved n->next first.
void *ll_unlink(ll_t *ll, _llnode *n) {
    if (n->prev)
        n->prev->next = n->next;
    else
        ll->head = n->next;
    if (n->next)
        n->next->prev = n->prev;
    else
        ll->tail = n->prev;
    ll->size--;
    void *data = n->data;
    zot_free(n);
    return data;
}

// Each item is already unlinked and its node freed when its release function runs.
void ll_destroy(void *obj, list_free_func_t item_destroy_func) {
    ll_t *ll = static_cast<ll_t *>(obj);
    while (ll->head) release_item(item_destroy_func, ll_unlink(ll, ll->head));
    zot_free(ll);
}

int ll_size(void *obj) {
    return static_cast<ll_t *>(obj)->size;
}

/* Before the first item that is not smaller, so equal items come out newest first. */
void ll_insert(void *obj, void *data) {
    ll_t *ll = static_cast<ll_t *>(obj);
    // Without a comparison the item goes to the front, so the list acts as a stack: inserting A,
    // B, C and extracting gives C, B, A.
    if (!ll->func) {
        ll_add(ll, data, ll->head);
        return;
    }
    // With 10, 20, 30 in the list, a new 20 passes 10, stops at the old 20 because they compare
    // equal, and goes in before it.
    _llnode *n = ll->head;
    while (n && ll->func(data, n->data) > 0) n = n->next;
    ll_add(ll, data, n);
}

/* After the last item that is not greater, so equal items come out oldest first. */
void ll_insertx(void *obj, void *data) {
    ll_t *ll = static_cast<ll_t *>(obj);
    // Without a comparison the item goes to the end, so list_insertx with list_extractfirst makes
    // a first-in, first-out queue.
    if (!ll->func) {
        ll_add(ll, data, nullptr);
        return;
    }
    // Searching from the tail makes adding items in rising order cheap. With 10, 20, 30 in the
    // list, a new 20 passes 30, stops at the old 20 and goes in between them.
    _llnode *n = ll->tail;
    while (n && ll->func(data, n->data) < 0) n = n->prev;
    // When n is the tail, n->next is NULL and the item is appended; when the search ran off the
    // front, the item is smaller than all others and goes before the head.
    ll_add(ll, data, n ? n->next : ll->head);
}

void *ll_extractfirst(void *obj) {
    ll_t *ll = static_cast<ll_t *>(obj);
    return ll->head ? ll_unlink(ll, ll->head) : nullptr;
}

void ll_foreach(void *obj, list_visit_func_t func, void *arg) {
    for (_llnode *n = static_cast<ll_t *>(obj)->head; n; n = n->next) func(n->data, arg);
}

void *ll_xsearch(void *obj, list_test_func_t isnode, void *arg) {
    for (_llnode *n = static_cast<ll_t *>(obj)->head; n; n = n->next)
        if (isnode(n->data, arg)) return n->data;
    return nullptr;
}

void *ll_find(void *obj, const void *key) {
    ll_t *ll = static_cast<ll_t *>(obj);
    if (!ll->func) return nullptr;
    for (_llnode *n = ll->head; n; n = n->next)
        if (ll->func(key, n->data) == 0) return n->data;
    return nullptr;
}

void *ll_extract(void *obj, const void *key) {
    ll_t *ll = static_cast<ll_t *>(obj);
    if (!ll->func) return nullptr;
    for (_llnode *n = ll->head; n; n = n->next)
        if (ll->func(n->data, key) == 0) return ll_unlink(ll, n);
    return nullptr;
}

void *ll_extractbyfunc(void *obj, list_test_func_t func, void *arg) {
    ll_t *ll = static_cast<ll_t *>(obj);
    for (_llnode *n = ll->head; n; n = n->next)
        if (func(n->data, arg)) return ll_unlink(ll, n);
    return nullptr;
}

pbuf_t *ll_extractall(void *obj, list_test_func_t func, void *arg) {
    ll_t *ll = static_cast<ll_t *>(obj);
    pbuf_t *out = nullptr;
    _llnode *n = ll->head;
    while (n) {
        // Saved now because ll_unlink frees n.
        _llnode *next = n->next;
        if (func(n->data, arg)) {
            // Created at the first match only, so NULL tells list_extractall that nothing was
            // removed and no one needs waking.
            if (!out) out = new_result_array();
            pbuf_append(out, ll_unlink(ll, n));
        }
        n = next;
    }
    return out;
}

}  // namespace

extern "C" {

void list_init_registrars(void) {
    if (!registrars) registrars = pbuf_create(4, 0, nullptr);
}

void list_clear_registrars(void) {
    pbuf_free_ptr(&registrars);
}

void list_add_registrar(listtype_t type, list_registrar_t registrar) {
    list_init_registrars();
    auto *e = static_cast<list_registrarentry_t *>(zot_malloc(sizeof(list_registrarentry_t)));
    e->type = type;
    e->registrar = registrar;
    pbuf_append(registrars, e);
}

// Leaves func_extractready and func_extractready_some unset, so list_extractready on a linked list
// falls back to list_extractbyfunc with both tests.
void ll_register(list_t *list, list_compare_func_t compare_func) {
    ll_t *ll = static_cast<ll_t *>(zot_calloc(1, sizeof(ll_t)));
    ll->func = compare_func;
    list->list = ll;
    list->func_destroy = ll_destroy;
    list->func_size = ll_size;
    list->func_insert = ll_insert;
    list->func_insertx = ll_insertx;
    list->func_extractfirst = ll_extractfirst;
    list->func_foreach = ll_foreach;
    list->func_xsearch = ll_xsearch;
    list->func_find = ll_find;
    list->func_extract = ll_extract;
    list->func_extractbyfunc = ll_extractbyfunc;
    list->func_extractall = ll_extractall;
}

list_t *list_create(listtype_t type, list_compare_func_t compare_func,
                    list_free_func_t item_destroy_func) {
    return create_list("list_create", type, compare_func, item_destroy_func);
}

list_t *list_create_fast(listtype_t type, list_compare_func_t func) {
    return create_list("list_create_fast", type, func, nullptr);
}

list_t *list_create_with(list_registrar_t registrar, list_compare_func_t compare_func,
                         list_free_func_t item_destroy_func) {
    if (!registrar) return nullptr;
    return create_list_with(registrar, compare_func, item_destroy_func);
}

void list_destroy(list_t *list) {
    if (!list) return;
    // The lock and the condition go before the items, so item_destroy_func must not call back into
    // this list.
    mutex_destroy(list->permanentlock);
    zotcond_free(list->nonempty);
    if (list->func_destroy) list->func_destroy(list->list, list->item_destroy_func);
    zot_free(list);
}

namespace {
// The permanent lock of a list that may be NULL (then none: mutex_lock and mutex_unlock take
// NULL as no lock), named so that the analysis follows it whether or not there is one.
mutex_t *permanentlock_of(list_t *list) KUV_RETURN_CAPABILITY(list->permanentlock) {
    return list ? list->permanentlock : nullptr;
}
}  // namespace

int list_lock(list_t *list) {
    mutex_lock(permanentlock_of(list));
    return list ? 1 : 0;
}

void list_unlock(list_t *list) {
    mutex_unlock(permanentlock_of(list));
}

void list_unlock_ptr(list_t **p) {
    if (!p) return;
    // A local copy is passed, so list->permanentlock keeps its value whatever happens to the
    // pointer; the caller's list pointer is the one that gets cleared.
    mutex_t *m = permanentlock_of(*p);
    mutex_unlock_ptr(&m);
    *p = nullptr;
}

// The count is a snapshot: once the mutex is released, another thread may change the list before
// the caller uses the number.
int list_size(list_t *list) {
    if (!list || !offered(list->func_size, "list_size")) return 0;
    zotcond_guard_t g(list->nonempty);
    return list->func_size(list->list);
}

int list_insert(list_t *list, void *data) {
    if (!list) return 0;
    if (!offered(list->func_insert, "list_insert")) return -1;
    zotcond_guard_t g(list->nonempty);
    list->func_insert(list->list, data);
    zotcond_broadcast_locked(list->nonempty);
    return 0;
}

int list_insert_all(list_t *list, void *const *items, int n) {
    if (!list || n <= 0) return 0;
    if (!offered(list->func_insert, "list_insert_all")) return -1;
    zotcond_guard_t g(list->nonempty);
    // Items go in one by one in array order, so on a linked list without a comparison the last one
    // of the array ends up at the front.
    for (int i = 0; i < n; i++) list->func_insert(list->list, items[i]);
    zotcond_broadcast_locked(list->nonempty);
    return 0;
}

int list_insertx(list_t *list, void *data) {
    if (!list) return 0;
    if (!offered(list->func_insertx, "list_insertx")) return -1;
    zotcond_guard_t g(list->nonempty);
    list->func_insertx(list->list, data);
    // The broadcast reaches only threads already waiting. The mark stays, so a list_timedwait that
    // starts later returns at once instead of sleeping through this change.
    list->isdirty = 1;
    zotcond_broadcast_locked(list->nonempty);
    return 0;
}

void *list_extractfirst(list_t *list) {
    if (!list || !offered(list->func_extractfirst, "list_extractfirst")) return nullptr;
    zotcond_guard_t g(list->nonempty);
    // A removal attempt counts as having looked at the list, so the mark is cleared even when
    // nothing comes out.
    list->isdirty = 0;
    void *item = list->func_extractfirst(list->list);
    // Removals wake waiters too, so a thread waiting for the list to shrink can wait on the same
    // condition.
    if (item) zotcond_broadcast_locked(list->nonempty);
    return item;
}

void *list_timed_extractfirst(list_t *list, int msecs) {
    if (!list || !offered(list->func_extractfirst, "list_timed_extractfirst")) return nullptr;
    zotcond_guard_t g(list->nonempty);
    void *item = list->func_extractfirst(list->list);
    // There is a single retry and no loop. Any broadcast ends the wait, including one sent after a
    // removal, so NULL can come back before msecs have passed if another thread took the item
    // first.
    if (!item && zotcond_wait(list->nonempty, msecs) == 0)
        item = list->func_extractfirst(list->list);
    return item;
}

void list_foreach(list_t *list, list_visit_func_t func, void *arg) {
    if (!list || !func || !offered(list->func_foreach, "list_foreach")) return;
    zotcond_guard_t g(list->nonempty);
    list->func_foreach(list->list, func, arg);
}

void *list_search(list_t *list, list_test_func_t isnode, void *arg) {
    if (!list || !isnode || !offered(list->func_xsearch, "list_search")) return nullptr;
    zotcond_guard_t g(list->nonempty);
    return list->func_xsearch(list->list, isnode, arg);
}

// The mutex is released on return while the item is still in the list. The caller must keep other
// threads from removing and freeing it meanwhile, for example by a list_lock that those threads
// take as well.
void *list_find(list_t *list, const void *key) {
    if (!list || !offered(list->func_find, "list_find")) return nullptr;
    zotcond_guard_t g(list->nonempty);
    return list->func_find(list->list, key);
}

void *list_extract(list_t *list, const void *key) {
    if (!list || !offered(list->func_extract, "list_extract")) return nullptr;
    zotcond_guard_t g(list->nonempty);
    list->isdirty = 0;
    void *item = list->func_extract(list->list, key);
    if (item) zotcond_broadcast_locked(list->nonempty);
    return item;
}

void *list_extractbyfunc(list_t *list, list_test_func_t func, void *arg) {
    if (!list || !func || !offered(list->func_extractbyfunc, "list_extractbyfunc")) return nullptr;
    zotcond_guard_t g(list->nonempty);
    list->isdirty = 0;
    void *item = list->func_extractbyfunc(list->list, func, arg);
    if (item) zotcond_broadcast_locked(list->nonempty);
    return item;
}

pbuf_t *list_extractall(list_t *list, list_test_func_t func, void *arg) {
    if (!list || !func || !offered(list->func_extractall, "list_extractall")) return nullptr;
    zotcond_guard_t g(list->nonempty);
    list->isdirty = 0;
    pbuf_t *found = list->func_extractall(list->list, func, arg);
    // An empty array from a back end also counts as found here and causes a harmless extra
    // wake-up.
    if (found) zotcond_broadcast_locked(list->nonempty);
    return found;
}

void *list_extractready(list_t *list, const struct timeval *now, list_test_func_t group_test,
                        list_test_func_t item_test, void *arg, struct timeval *next) {
    if (!list || !group_test || !item_test) return nullptr;
    if (!list->func_extractready) {
        // Packs both tests and their argument behind the one void pointer that list_extractbyfunc
        // passes on. It may live on the stack because the call finishes before this block ends.
        struct both_t {
            list_test_func_t group_test, item_test;
            void *arg;
        } both = {group_test, item_test, arg};
        return list_extractbyfunc(
            list,
            [](void *item, void *a) {
                auto *b = static_cast<both_t *>(a);
                // item_test runs first, so group_test is asked only about items that have passed
                // it. In this fallback now is not used and *next is left as it was.
                return b->item_test(item, b->arg) && b->group_test(item, b->arg) ? 1 : 0;
            },
            &both);
    }
    zotcond_guard_t g(list->nonempty);
    list->isdirty = 0;
    void *item = list->func_extractready(list->list, now, group_test, item_test, arg, next);
    if (item) zotcond_broadcast_locked(list->nonempty);
    return item;
}

int list_extractready_some(list_t *list, const struct timeval *now, list_test_func_t group_test,
                           list_test_func_t item_test, void *arg, struct timeval *next, void **out,
                           int max) {
    if (!list || !group_test || !item_test || !out || max <= 0) return 0;
    // This branch must come before the guard below, because each pass goes through
    // list_extractready, which takes the mutex itself. It ends at max items or at the first NULL.
    if (!list->func_extractready) {
        int n = 0;
        while (n < max) {
            void *item = list_extractready(list, now, group_test, item_test, arg, next);
            if (!item) break;
            out[n++] = item;
        }
        return n;
    }
    zotcond_guard_t g(list->nonempty);
    list->isdirty = 0;
    int n = 0;
    if (list->func_extractready_some) {
        n = list->func_extractready_some(list->list, now, group_test, item_test, arg, next, out,
                                         max);
        if (n > 0) zotcond_broadcast_locked(list->nonempty);
        return n;
    }
    // The first take moves what has fallen due and bounds the wait; the clock and the held
    // entries are the same for the takes after it.
    while (n < max) {
        // With max 3 and two items ready, the first pass gets now and next, the second gets NULL
        // for both, the third finds nothing, and n is 2.
        void *item = list->func_extractready(list->list, n == 0 ? now : nullptr, group_test,
                                             item_test, arg, n == 0 ? next : nullptr);
        if (!item) break;
        out[n++] = item;
    }
    if (n > 0) zotcond_broadcast_locked(list->nonempty);
    return n;
}

void list_wakeup(list_t *list) {
    if (!list) return;
    zotcond_guard_t g(list->nonempty);
    // Set together with the broadcast so that a thread about to call list_timedwait does not miss
    // the wake-up. A waiter that finds the list empty returns 0.
    list->isdirty = 1;
    zotcond_broadcast_locked(list->nonempty);
}

// Sends no broadcast: threads already waiting sleep on, and only a later list_timedwait sees the
// new value.
void list_setdirty(list_t *list, int flag) {
    if (!list) return;
    zotcond_guard_t g(list->nonempty);
    list->isdirty = flag;
}

int list_timedwait(list_t *list, int msecs) {
    if (!list || !offered(list->func_size, "list_timedwait")) return 0;
    zotcond_guard_t g(list->nonempty);
    int rc = 0;
    // A mark already set skips the wait and leaves rc at 0, as if the thread had been woken.
    if (!list->isdirty) rc = zotcond_wait(list->nonempty, msecs);
    // Items win over a time-out, and the mark stays set in that case until an extraction clears
    // it. Since that extraction may leave further items behind, a consumer should take items until
    // it gets NULL before waiting again, or it may sleep with work still queued.
    if (list->func_size(list->list) > 0) return 1;
    list->isdirty = 0;
    return rc;
}

}  // extern "C"
