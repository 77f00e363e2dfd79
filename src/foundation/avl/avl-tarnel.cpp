#include "foundation/avl/avl-tarnel.h"

#include "foundation/memory.h"

namespace {

avl_tarnel_t *self(void *obj) {
    return static_cast<avl_tarnel_t *>(obj);
}

/* Remaining items go with the tree's own release function, fixed when the list was made. */
void at_destroy(void *obj, list_free_func_t) {
    avl_destroy(self(obj)->tree);
    zot_free(obj);
}

int at_size(void *obj) {
    return self(obj)->size;
}

void at_insert(void *obj, void *data) {
    avl_insert(self(obj)->tree, data);
    self(obj)->size++;
}

void *at_extractfirst(void *obj) {
    avl_tarnel_t *at = self(obj);
    if (!at->tree->min) return nullptr;
    at->size--;
    return avl_delete(at->tree, at->tree->min, 1);
}

void at_foreach(void *obj, list_visit_func_t func, void *arg) {
    avltree *t = self(obj)->tree;
    for (avlnode *n = t->min; n; n = avl_successor(t, n)) func(n->data, arg);
}

void *at_find(void *obj, const void *key) {
    avlnode *n = avl_find(self(obj)->tree, key);
    return n ? n->data : nullptr;
}

void *at_extract(void *obj, const void *key) {
    avl_tarnel_t *at = self(obj);
    avlnode *n = avl_find(at->tree, key);
    if (!n) return nullptr;
    at->size--;
    return avl_delete(at->tree, n, 1);
}

/* In-order walk that removes matches as it goes; stops after the first when first_only. */
void extract_matching(avl_tarnel_t *at, list_test_func_t func, void *arg, bool first_only,
                      void **first, pbuf_t *all) {
    avltree *t = at->tree;
    avlnode *n = t->min;
    while (n) {
        void *item = n->data;
        if (!func(item, arg)) {
            n = avl_successor(t, n);
            continue;
        }
        avl_delete_and_continue(t, n, 1, &n);
        at->size--;
        if (first_only) {
            *first = item;
            return;
        }
        pbuf_append(all, item);
    }
}

void *at_extractbyfunc(void *obj, list_test_func_t func, void *arg) {
    void *item = nullptr;
    extract_matching(self(obj), func, arg, true, &item, nullptr);
    return item;
}

/* An array comes back even when nothing matched. */
pbuf_t *at_extractall(void *obj, list_test_func_t func, void *arg) {
    pbuf_t *all = pbuf_create(4, 0, PBUF_NOFREE);
    extract_matching(self(obj), func, arg, false, nullptr, all);
    return all;
}

}  // namespace

extern "C" {

void avl_tarnel_register(list_t *list, list_compare_func_t compare_func) {
    avl_tarnel_t *at = static_cast<avl_tarnel_t *>(zot_calloc(1, sizeof(avl_tarnel_t)));
    list_free_func_t release = list->item_destroy_func ? list->item_destroy_func : zot_free;
    at->tree = avl_create(compare_func, release);
    list->list = at;
    list->func_destroy = at_destroy;
    list->func_size = at_size;
    /* Without an order the tree can neither place nor find items: the front end then
     * refuses those operations instead of calling through a missing comparison. */
    list->func_insert = compare_func ? at_insert : nullptr;
    list->func_insertx = nullptr;
    list->func_extractfirst = at_extractfirst;
    list->func_foreach = at_foreach;
    list->func_xsearch = nullptr;
    list->func_find = compare_func ? at_find : nullptr;
    list->func_extract = compare_func ? at_extract : nullptr;
    list->func_extractbyfunc = at_extractbyfunc;
    list->func_extractall = at_extractall;
}

}  // extern "C"
