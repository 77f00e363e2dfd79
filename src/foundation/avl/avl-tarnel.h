/* Plugs the AVL tree into the list front end as LISTTYPE_AVL_TARNEL: the large ordered
 * lists (sessions, report expiry) get logarithmic insert, find and extract and the smallest
 * item at once. Such lists offer neither list_insertx nor list_search. */
#ifndef KUV_FOUNDATION_AVL_AVL_TARNEL_H
#define KUV_FOUNDATION_AVL_AVL_TARNEL_H

#include "foundation/avl/avl_bf.h"
#include "foundation/list.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct avl_tarnel_t {
    avltree *tree;
    int size;
} avl_tarnel_t;

void avl_tarnel_register(list_t *list, list_compare_func_t compare_func);

#ifdef __cplusplus
}
#endif

#endif
