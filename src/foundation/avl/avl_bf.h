/* Balance-factor AVL tree of opaque items, ordered by a caller's comparison function.
 * It backs the large ordered lists (sessions, report expiry): logarithmic insert, find
 * and delete, the smallest item at hand through `min`, and deletion during an in-order walk. */
#ifndef KUV_FOUNDATION_AVL_AVL_BF_H
#define KUV_FOUNDATION_AVL_AVL_BF_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Negative, 0 or positive as the first item sorts before, equal to or after the second. */
typedef int (*avl_compare_t)(const void *a, const void *b);
/* Releases an item; NULL stands for zot_free, the value -1 for items the tree does not own. */
typedef void (*avl_destroy_t)(void *item);
/* Called per item by avl_apply; a non-zero result stops the walk and is handed back. */
typedef int (*avl_apply_t)(void *item, void *cookie);
/* Prints one item on standard output (for avl_print). */
typedef void (*avl_print_t)(const void *item);

typedef struct avlnode {
    struct avlnode *left;
    struct avlnode *right;
    struct avlnode *parent;
    int8_t bf; /* height of the right subtree minus height of the left: -1, 0 or +1 */
    void *data;
} avlnode;

typedef struct avltree {
    avl_compare_t compare;
    avl_destroy_t destroy;
    avlnode root; /* sentinel above the tree: its left link is the real root (or &nil) */
    avlnode nil;  /* sentinel leaf: every missing child points here; its links point to itself */
    avlnode *min; /* node of the smallest item, NULL when the tree is empty */
} avltree;

typedef enum avltraversal { PREORDER = 0, INORDER = 1, POSTORDER = 2 } avltraversal;

avltree *avl_create(avl_compare_t compare_func, avl_destroy_t destroy_func);
void avl_destroy(avltree *avlt);
avlnode *avl_find(avltree *avlt, const void *data);
avlnode *avl_successor(avltree *avlt, avlnode *node);
avlnode *avl_insert(avltree *avlt, void *data);
/* Removes node's item. With keep not 0 the item is returned, otherwise it is released and
 * NULL returned. *next_p (when next_p is given) receives the node at which an in-order walk
 * that is removing as it goes continues, NULL after the largest item. */
void *avl_delete_and_continue(avltree *avlt, avlnode *node, int keep, avlnode **next_p);
void *avl_delete(avltree *avlt, avlnode *node, int keep);
/* Walks the subtree under node (NULL: the whole tree) in the given order. */
int avl_apply(avltree *avlt, avlnode *node, avl_apply_t func, void *cookie, avltraversal order);
/* 1 when every item lies between min and max (NULL: unbounded) in order, else 0. */
int avl_check_order(avltree *avlt, const void *min, const void *max);
/* 1 when every balance factor is the true height difference and within -1 to 1, else 0. */
int avl_check_height(avltree *avlt);
void avl_print(avltree *avlt, avl_print_t print_func);

#ifdef __cplusplus
}
#endif

#endif
