/* A trie keyed by byte strings, for exact lookups by name or address where keys share
 * prefixes (connectors by name, user accounts, pools, address lists). Each node indexes its
 * children and values by key byte relative to a 16-aligned floor, covering only the range used. */
#ifndef KUV_FOUNDATION_TREE_H
#define KUV_FOUNDATION_TREE_H

#include "foundation/pbuf.h"
#include "foundation/vbuf.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Releases a value: NULL means zot_free, PBUF_NOFREE (-1) a tree that does not own its values. */
typedef pbuf_freefunc_t tree_free_func_t;
/* Non-zero when the value matches. */
typedef pbuf_testfunc_t tree_test_func_t;
typedef pbuf_visitfunc_t tree_visit_func_t;

/* One node; the tree is its root node. */
typedef struct tree_t {
    int floor_ix;    /* smallest byte indexed here (a multiple of 16); -1 while never used */
    int trimcounter; /* removals left until the next pruning of empty branches */
    pbuf_t children; /* slot k: child for key byte floor_ix + k; owns its nodes */
    pbuf_t values;   /* slot k: value of the key ending with byte floor_ix + k here */
    tree_free_func_t func_free;
} tree_t;

tree_t *tree_create(tree_free_func_t func_free);
void tree_free(tree_t *tree);
void tree_free_ptr(tree_t **p);
void tree_clear(tree_t *tree);
/* Stores value under the key, releasing a value stored there before; NULL removes. An empty
 * key stores nothing. Result 0. */
int tree_setvalue(tree_t *tree, const vbuf_t *keys, void *value);
void *tree_getvalue(tree_t *tree, const vbuf_t *keys);
/* Removes and releases the value under the key; *count (when given) becomes 1 or 0. */
void tree_remove(tree_t *tree, const vbuf_t *keys, int *count);
/* Removes and releases every matching value; result: how many. */
int tree_removebyfunc(tree_t *tree, tree_test_func_t func, void *arg);
/* Removes every matching value WITHOUT releasing it and hands them over in a new array that
 * does not own them (NULL when none matched): the caller owns the values. */
pbuf_t *tree_extractbyfunc(tree_t *tree, tree_test_func_t func, void *arg);
/* Depth first: at each node every child subtree in key-byte order, then the node's values,
 * so a key comes after every longer key that extends it. */
void tree_foreach(tree_t *tree, tree_visit_func_t func, void *arg);
int tree_count(tree_t *tree);
/* Frees every branch that holds no value. */
void tree_trim(tree_t *tree);

#ifdef __cplusplus
}
#endif

#endif
