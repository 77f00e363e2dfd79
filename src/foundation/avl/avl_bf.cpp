/*
 * Balances an ordered tree whose edges are two sentinels inside the tree object, so rotations and
 * unlinking need no NULL tests. Insertion hangs a new leaf below the last node of the descent and
 * climbs, updating balance factors until the height change is absorbed. Deletion works the other
 * way round: it first rebalances as if the node were gone, then unlinks it. The rotation helpers
 * move links only, and their callers set the balance factors afterwards. The min pointer is kept
 * up to date by insertion and deletion, so reading the smallest item needs no descent.
 */
#include "foundation/avl/avl_bf.h"

#include <stdio.h>
#include <stdlib.h>

#include "foundation/memory.h"

namespace {

// The value -1 is a marker and not a callable address, so it has to be ruled out before the
// pointer is called.
bool owns_items(avl_destroy_t f) {
    return reinterpret_cast<intptr_t>(f) != -1;
}

void release_item(avltree *t, void *item) {
    if (!owns_items(t->destroy)) return;
    if (t->destroy)
        t->destroy(item);
    else
        zot_free(item);
}

avlnode *nil_of(avltree *t) {
    return &t->nil;
}
avlnode *realroot(avltree *t) {
    // The real root hangs on the left link only; root.right stays at nil for the life of the tree.
    return t->root.left;
}

/* x's right child takes x's place; the links of the sentinel root are ordinary links, so the
 * real root needs no special case. */
void rotate_left(avltree *t, avlnode *x) {
    avlnode *y = x->right;
    x->right = y->left;
    // The nil sentinel is shared by all missing children, so its parent link is left alone rather
    // than set to whichever node was rotated last.
    if (y->left != nil_of(t)) y->left->parent = x;
    y->parent = x->parent;
    // When x is the real root, its parent is the sentinel root and x is its left child, so this
    // branch also installs the new real root.
    if (x == x->parent->left)
        x->parent->left = y;
    else
        x->parent->right = y;
    y->left = x;
    x->parent = y;
}

void rotate_right(avltree *t, avlnode *x) {
    avlnode *y = x->left;
    x->left = y->right;
    if (y->right != nil_of(t)) y->right->parent = x;
    y->parent = x->parent;
    if (x == x->parent->left)
        x->parent->left = y;
    else
        x->parent->right = y;
    y->right = x;
    x->parent = y;
}

/* After a double rotation the former grandchild g is the subtree root with lo on its left
 * and hi on its right; g's old balance decides where the shorter side ended up. */
void settle_double(avlnode *g, avlnode *lo, avlnode *hi) {
    // Example for g->bf 1: lo's left subtree has height h, g's left h-1 and g's right h. Lo takes
    // over g's left and becomes -1, hi takes over g's right, also h, and becomes 0.
    switch (g->bf) {
        case 0:
            lo->bf = 0;
            hi->bf = 0;
            break;
        case 1:
            lo->bf = -1;
            hi->bf = 0;
            break;
        default:
            lo->bf = 0;
            hi->bf = 1;
            break;
    }
    g->bf = 0;
}

/* p is left-heavy by two after an insertion below its left child l. */
void fix_left_after_insert(avltree *t, avlnode *p) {
    avlnode *l = p->left;
    // p->bf is still -1 here, since the caller does not store -2. Equal factors mean both nodes
    // lean left and one rotation is enough; otherwise l leans right and its right child has to
    // come up in two steps.
    if (l->bf == p->bf) {
        rotate_right(t, p);
        l->bf = 0;
        p->bf = 0;
    } else {
        // g is fetched before the rotations, because they change the link it is read from.
        avlnode *g = l->right;
        rotate_left(t, l);
        rotate_right(t, p);
        settle_double(g, l, p);
    }
}

void fix_right_after_insert(avltree *t, avlnode *p) {
    avlnode *r = p->right;
    // Mirror case: p->bf is still 1, and r leaning the same way needs just the single rotation.
    if (r->bf == p->bf) {
        rotate_left(t, p);
        r->bf = 0;
        p->bf = 0;
    } else {
        avlnode *g = r->left;
        rotate_right(t, r);
        rotate_left(t, p);
        settle_double(g, p, r);
    }
}

/* Rebalances on the way up from x, whose subtree is about to lose one level (x is unlinked
 * afterwards). Rotations happen only at x's ancestors, so x keeps its parent. */
void rebalance_before_unlink(avltree *t, avlnode *x) {
    // At the top of each round the subtree at c counts as one level shorter than its parent's
    // balance factor says.
    avlnode *c = x;
    while (c->parent != &t->root) {
        avlnode *p = c->parent;
        if (c == p->left) {
            // The taller side shrinks, so p is now even but one level lower itself, and the loss
            // is passed on upwards.
            if (p->bf == -1) {
                p->bf = 0;
                c = p;
                continue;
            }
            // p was even: it now leans right, but its height is unchanged, so nothing above it has
            // to change.
            if (p->bf == 0) {
                p->bf = 1;
                break;
            }
            avlnode *r = p->right;
            // With r even the rotation keeps the height. Say p's left side shrinks from h to h-1
            // while r has two children of height h: p ends with h-1 and h (1), r with h+1 and h
            // (-1), and the total stays h+2.
            if (r->bf == 0) {
                rotate_left(t, p);
                r->bf = -1;
                p->bf = 1;
                break;
            }
            // Here r's children are h-1 and h high. After the rotation both nodes are even and the
            // subtree is h+1 high instead of h+2, so the climb goes on from r, its new top.
            if (r->bf == 1) {
                rotate_left(t, p);
                r->bf = 0;
                p->bf = 0;
                c = r;
                continue;
            }
            // r leans towards p, so its left child g becomes the new top. This also costs one
            // level, which is why the climb continues from g.
            avlnode *g = r->left;
            rotate_right(t, r);
            rotate_left(t, p);
            settle_double(g, p, r);
            c = g;
        } else {
            if (p->bf == 1) {
                p->bf = 0;
                c = p;
                continue;
            }
            if (p->bf == 0) {
                p->bf = -1;
                break;
            }
            avlnode *l = p->left;
            if (l->bf == 0) {
                rotate_right(t, p);
                l->bf = 1;
                p->bf = -1;
                break;
            }
            if (l->bf == -1) {
                rotate_right(t, p);
                l->bf = 0;
                p->bf = 0;
                c = l;
                continue;
            }
            avlnode *g = l->right;
            rotate_left(t, l);
            rotate_right(t, p);
            settle_double(g, l, p);
            c = g;
        }
    }
}

void destroy_subtree(avltree *t, avlnode *n) {
    /* Recursion depth is the tree height, which stays logarithmic. */
    if (n == nil_of(t)) return;
    // Both subtrees go before the node is freed, since its links are needed to reach them.
    destroy_subtree(t, n->left);
    destroy_subtree(t, n->right);
    release_item(t, n->data);
    zot_free(n);
}

int apply_subtree(avltree *t, avlnode *n, avl_apply_t func, void *cookie, avltraversal order) {
    if (n == nil_of(t)) return 0;
    int rc;
    if (order == PREORDER && (rc = func(n->data, cookie)) != 0) return rc;
    // The links of n are read again after the callback has run, so a callback must not remove
    // nodes from the tree during the walk.
    if ((rc = apply_subtree(t, n->left, func, cookie, order)) != 0) return rc;
    if (order == INORDER && (rc = func(n->data, cookie)) != 0) return rc;
    if ((rc = apply_subtree(t, n->right, func, cookie, order)) != 0) return rc;
    if (order == POSTORDER && (rc = func(n->data, cookie)) != 0) return rc;
    return 0;
}

/* Equal items may sit on either side of one another after rotations, so the bounds are
 * inclusive. */
bool order_ok(avltree *t, avlnode *n, const void *lo, const void *hi) {
    if (n == nil_of(t)) return true;
    if (n->parent == nullptr) return false;
    if (lo && t->compare(n->data, lo) < 0) return false;
    if (hi && t->compare(n->data, hi) > 0) return false;
    if (n->left != nil_of(t) && n->left->parent != n) return false;
    if (n->right != nil_of(t) && n->right->parent != n) return false;
    // The bounds narrow on the way down: n's item becomes the upper limit on its left and the
    // lower limit on its right. A misplaced item is thus caught against distant ancestors too, not
    // just its parent.
    return order_ok(t, n->left, lo, n->data) && order_ok(t, n->right, n->data, hi);
}

/* Height of the subtree, or -1 when a balance factor is wrong somewhere below. */
int checked_height(avltree *t, avlnode *n) {
    if (n == nil_of(t)) return 0;
    int hl = checked_height(t, n->left);
    int hr = checked_height(t, n->right);
    if (hl < 0 || hr < 0) return -1;
    // The stored factor has to match the measured one and be in range: heights 0 and 2 fail even
    // if bf says 2.
    if (hr - hl != n->bf || n->bf < -1 || n->bf > 1) return -1;
    return 1 + (hl > hr ? hl : hr);
}

int height(avltree *t, avlnode *n) {
    if (n == nil_of(t)) return 0;
    int hl = height(t, n->left), hr = height(t, n->right);
    return 1 + (hl > hr ? hl : hr);
}

void print_subtree(avltree *t, avlnode *n, int depth, const char *label, avl_print_t pf) {
    if (n == nil_of(t)) return;
    // The right side is printed first, so the output reads as the tree turned on its side, with
    // the largest item on top.
    print_subtree(t, n->right, depth + 1, "R", pf);
    printf("%*s%s ", depth * 8, "", label);
    if (pf) pf(n->data);
    printf(" (%s%d)\n", n->bf >= 0 ? "+" : "", n->bf);
    print_subtree(t, n->left, depth + 1, "L", pf);
}

}  // namespace

extern "C" {

avltree *avl_create(avl_compare_t compare_func, avl_destroy_t destroy_func) {
    avltree *t = static_cast<avltree *>(zot_calloc(1, sizeof(avltree)));
    t->compare = compare_func;
    t->destroy = destroy_func;
    t->nil.left = t->nil.right = t->nil.parent = &t->nil;
    t->nil.bf = 0;
    t->nil.data = nullptr;
    t->root.left = t->root.right = &t->nil;
    t->root.parent = nullptr;
    t->min = nullptr;
    return t;
}

void avl_destroy(avltree *avlt) {
    if (!avlt) return;
    destroy_subtree(avlt, realroot(avlt));
    zot_free(avlt);
}

avlnode *avl_find(avltree *avlt, const void *data) {
    if (!avlt) return nullptr;
    avlnode *n = realroot(avlt);
    while (n != nil_of(avlt)) {
        int c = avlt->compare(data, n->data);
        // Among equal items this returns the one nearest the root, which need not be the first in
        // order.
        if (c == 0) return n;
        n = c < 0 ? n->left : n->right;
    }
    return nullptr;
}

avlnode *avl_successor(avltree *avlt, avlnode *node) {
    if (!avlt || !node) return nullptr;
    avlnode *nil = nil_of(avlt);
    if (node->right != nil) {
        node = node->right;
        while (node->left != nil) node = node->left;
        return node;
    }
    // Without a right subtree the successor is the first ancestor reached from its left side.
    // Climbing up to the sentinel root without finding one means node held the largest item.
    avlnode *p = node->parent;
    while (p != &avlt->root && node == p->right) {
        node = p;
        p = p->parent;
    }
    return p == &avlt->root ? nullptr : p;
}

avlnode *avl_insert(avltree *avlt, void *data) {
    if (!avlt) return nullptr;
    avlnode *nil = nil_of(avlt);
    avlnode *p = &avlt->root;
    avlnode *x = realroot(avlt);
    /* The descent's last comparison places the node, and a descent that only went left
     * passed the smallest item last: no further comparison is needed for either. */
    bool go_left = true, all_left = true;
    // In an empty tree the loop does not run: go_left is still true, so the node lands in
    // root.left as the real root and also becomes min.
    while (x != nil) {
        p = x;
        // An equal item goes to the right, so equal items are walked in the order they were
        // inserted.
        go_left = avlt->compare(data, x->data) < 0;
        all_left = all_left && go_left;
        x = go_left ? x->left : x->right;
    }

    avlnode *n = static_cast<avlnode *>(zot_malloc(sizeof(avlnode)));
    n->left = n->right = nil;
    n->parent = p;
    n->bf = 0;
    n->data = data;
    if (go_left)
        p->left = n;
    else
        p->right = n;
    if (all_left) avlt->min = n;

    // Inserting 1, 2, 3: node 2 goes from 0 to 1 and the climb continues; node 1 already has 1, so
    // it is rotated left and 2 becomes the root with all factors 0.
    for (x = n; x->parent != &avlt->root; x = x->parent) {
        p = x->parent;
        if (x == p->left) {
            // The new level fills up the shorter side, so p's height is unchanged and the climb
            // ends.
            if (p->bf == 1) {
                p->bf = 0;
                break;
            }
            if (p->bf == 0) {
                p->bf = -1;
                continue;
            }
            // The rotation gives the subtree back the height it had before the insertion, so no
            // ancestor is affected.
            fix_left_after_insert(avlt, p);
            break;
        }
        if (p->bf == -1) {
            p->bf = 0;
            break;
        }
        if (p->bf == 0) {
            p->bf = 1;
            continue;
        }
        fix_right_after_insert(avlt, p);
        break;
    }
    return n;
}

void *avl_delete_and_continue(avltree *avlt, avlnode *node, int keep, avlnode **next_p) {
    if (!avlt || !node) {
        if (next_p) *next_p = nullptr;
        return nullptr;
    }
    avlnode *nil = nil_of(avlt);
    void *item = node->data;
    avlnode *s = avl_successor(avlt, node);
    avlnode *x, *next;
    if (node->left == nil || node->right == nil) {
        x = node;
        next = s;
        // The smallest node has no left child, so it always comes through this branch. s is NULL
        // when the last item leaves, which gives the empty tree its NULL min.
        if (avlt->min == node) avlt->min = s;
    } else {
        /* The successor has no left child, so its node is the one that leaves the tree;
         * its item moves up into node, where the walk continues. */
        node->data = s->data;
        // The node freed is the successor's, so a pointer the caller still holds to that node
        // becomes invalid, while node itself stays in use.
        x = s;
        next = node;
    }

    rebalance_before_unlink(avlt, x);

    // x has at most one child in both cases, so that child or nil can simply take its place.
    avlnode *child = x->left != nil ? x->left : x->right;
    if (child != nil) child->parent = x->parent;
    if (x == x->parent->left)
        x->parent->left = child;
    else
        x->parent->right = child;
    zot_free(x);

    if (next_p) *next_p = next;
    if (keep) return item;
    // The item is released last, when the tree no longer refers to it.
    release_item(avlt, item);
    return nullptr;
}

void *avl_delete(avltree *avlt, avlnode *node, int keep) {
    return avl_delete_and_continue(avlt, node, keep, nullptr);
}

int avl_apply(avltree *avlt, avlnode *node, avl_apply_t func, void *cookie, avltraversal order) {
    if (!avlt || !func) return 0;
    return apply_subtree(avlt, node ? node : realroot(avlt), func, cookie, order);
}

int avl_check_order(avltree *avlt, const void *min, const void *max) {
    if (!avlt) return 1;
    avlnode *r = realroot(avlt);
    if (r != nil_of(avlt) && r->parent != &avlt->root) return 0;
    if (!order_ok(avlt, r, min, max)) return 0;
    /* min must be the leftmost node */
    avlnode *m = r;
    // An empty tree has no leftmost node, so min has to be NULL.
    if (m == nil_of(avlt)) return avlt->min == nullptr;
    while (m->left != nil_of(avlt)) m = m->left;
    return m == avlt->min;
}

int avl_check_height(avltree *avlt) {
    if (!avlt) return 1;
    return checked_height(avlt, realroot(avlt)) >= 0;
}

void avl_print(avltree *avlt, avl_print_t print_func) {
    if (!avlt) return;
    printf("\n--\n");
    print_subtree(avlt, realroot(avlt), 0, "T", print_func);
    printf("\nheight = %d\n", height(avlt, realroot(avlt)));
    fflush(stdout);
}

}  // extern "C"
