/*
 * Stores values in a trie with one level per key byte; each node holds an array of child nodes and
 * an array of values, both indexed by byte minus the node's floor. Storing recurses through
 * set_value and creates missing nodes on the way, while lookup and single removal go through
 * locate, which creates nothing. Removals leave empty slots and nodes behind, and
 * count_towards_trim decides when trim_node frees them. The children array owns its nodes through
 * free_node, so freeing or clearing a node releases its whole subtree.
 */
#include "foundation/tree.h"

#include "foundation/memory.h"

namespace {

/* The children array's free function: the node type behind the array's untyped one. */
void free_node(void *node) {
    tree_free(static_cast<tree_t *>(node));
}

void node_init(tree_t *t, tree_free_func_t func_free) {
    t->floor_ix = -1;
    t->trimcounter = 0;
    pbuf_init(&t->children, 4, 0, free_node);
    pbuf_init(&t->values, 4, 0, func_free);
    t->func_free = func_free;
}

tree_t *child_at(tree_t *t, int k) {
    return static_cast<tree_t *>(pbuf_getat(&t->children, k));
}

bool has_values(const tree_t *t) {
    for (int k = 0; k < t->values.used; k++)
        if (t->values.ptr[k]) return true;
    return false;
}

/* Frees every child whose subtree holds no value; true when t itself is now empty. */
bool trim_node(tree_t *t) {
    // The recursion works from the far end, so a chain of empty nodes goes in one pass. t itself
    // is left to the caller, which is why a root stays allocated even when it is empty.
    bool children_left = false;
    for (int k = 0; k < t->children.used; k++) {
        tree_t *c = child_at(t, k);
        if (!c) continue;
        if (trim_node(c))
            pbuf_clearat(&t->children, k);
        else
            children_left = true;
    }
    return !children_left && !has_values(t);
}

/* Pruning is batched: the first counted removal trims at once, then every hundredth. */
void count_towards_trim(tree_t *t) {
    // The counter starts at 0, so the first call takes it to -1 and trims; from 100 it then
    // reaches 0 at the hundredth call after that.
    if (--t->trimcounter <= 0) {
        trim_node(t);
        t->trimcounter = 100;
    }
}

void set_value(tree_t *t, const unsigned char *b, uint32_t n, void *value) {
    int base = b[0] & ~15;
    if (t->floor_ix == -1) {
        t->floor_ix = base;
    } else if (base < t->floor_ix) {
        // Both arrays shift by the same distance because they share floor_ix. With the floor at
        // 96, a key byte 'A' (65) lowers it to 64 and moves the entry of 'a' (97) from slot 1 to
        // slot 33.
        pbuf_move(&t->children, t->floor_ix - base);
        pbuf_move(&t->values, t->floor_ix - base);
        t->floor_ix = base;
    }
    int k = b[0] - t->floor_ix;
    if (n == 1) {
        pbuf_putat(&t->values, k, value);
    } else {
        tree_t *c = child_at(t, k);
        if (!c) {
            c = tree_create(t->func_free);
            pbuf_putat(&t->children, k, c);
        }
        set_value(c, b + 1, n - 1, value);
    }
    // Each node on the path counts the removal, the deepest first. The child is not used again at
    // this point, so the trim may free it.
    if (!value) count_towards_trim(t);
}

/* The node holding the value slot of the key's last byte, and that slot; NULL when the path
 * does not exist. */
tree_t *locate(tree_t *t, const vbuf_t *keys, int *slot) {
    if (!t || !keys || keys->len == 0) return nullptr;
    const unsigned char *b = reinterpret_cast<const unsigned char *>(keys->ptr);
    for (uint32_t i = 0;; i++) {
        // A byte below the floor has no slot in this node; the test also keeps k from going
        // negative.
        if (t->floor_ix < 0 || b[i] < t->floor_ix) return nullptr;
        int k = b[i] - t->floor_ix;
        if (i + 1 == keys->len) {
            *slot = k;
            return t;
        }
        t = child_at(t, k);
        if (!t) return nullptr;
    }
}

void foreach_node(tree_t *t, tree_visit_func_t func, void *arg) {
    for (int k = 0; k < t->children.used; k++) {
        tree_t *c = child_at(t, k);
        if (c) foreach_node(c, func, arg);
    }
    for (int k = 0; k < t->values.used; k++)
        if (t->values.ptr[k]) func(t->values.ptr[k], arg);
}

/* Values keep their slots (the slot is the key byte), so removals never pack. */
int remove_matching(tree_t *t, tree_test_func_t func, void *arg) {
    int removed = 0;
    for (int k = 0; k < t->children.used; k++) {
        tree_t *c = child_at(t, k);
        if (c) removed += remove_matching(c, func, arg);
    }
    removed += pbuf_removebyfunc2(&t->values, func, arg, t->func_free, 0);
    // Counts once per visited node even when nothing matched, and only after the child loop, so
    // that no child is freed while the loop still needs it.
    count_towards_trim(t);
    return removed;
}

struct extraction {
    tree_test_func_t func;
    void *arg;
    pbuf_t *out;
};

/* Takes a matching value into the result; the removal then drops it without releasing. */
int take_if_matching(void *value, void *ctx) {
    auto *x = static_cast<extraction *>(ctx);
    if (!x->func(value, x->arg)) return 0;
    if (!x->out) x->out = pbuf_create(4, 0, PBUF_NOFREE);
    pbuf_append(x->out, value);
    return 1;
}

// Does not count towards a trim, so emptied nodes stay until a later removal or tree_trim frees
// them.
void extract_matching(tree_t *t, extraction *x) {
    for (int k = 0; k < t->children.used; k++) {
        tree_t *c = child_at(t, k);
        if (c) extract_matching(c, x);
    }
    pbuf_removebyfunc2(&t->values, take_if_matching, x, PBUF_NOFREE, 0);
}

}  // namespace

extern "C" {

tree_t *tree_create(tree_free_func_t func_free) {
    tree_t *t = static_cast<tree_t *>(zot_calloc(1, sizeof(tree_t)));
    node_init(t, func_free);
    return t;
}

void tree_free(tree_t *tree) {
    if (!tree) return;
    pbuf_destroy(&tree->children);
    pbuf_destroy(&tree->values);
    zot_free(tree);
}

void tree_free_ptr(tree_t **p) {
    if (!p) return;
    tree_free(*p);
    *p = nullptr;
}

void tree_clear(tree_t *tree) {
    if (!tree) return;
    pbuf_clear(&tree->children);
    pbuf_clear(&tree->values);
    tree->floor_ix = -1;
}

int tree_setvalue(tree_t *tree, const vbuf_t *keys, void *value) {
    if (!tree || !keys || keys->len == 0) return 0;
    set_value(tree, reinterpret_cast<const unsigned char *>(keys->ptr), keys->len, value);
    return 0;
}

void *tree_getvalue(tree_t *tree, const vbuf_t *keys) {
    int slot;
    tree_t *t = locate(tree, keys, &slot);
    return t ? pbuf_getat(&t->values, slot) : nullptr;
}

void tree_remove(tree_t *tree, const vbuf_t *keys, int *count) {
    if (count) *count = 0;
    if (!tree) return;
    int slot;
    tree_t *t = locate(tree, keys, &slot);
    if (t && pbuf_clearat(&t->values, slot) && count) *count = 1;
    // Counts at the root whatever locate found, so that the trim can reach every branch.
    count_towards_trim(tree);
}

int tree_removebyfunc(tree_t *tree, tree_test_func_t func, void *arg) {
    if (!tree || !func) return 0;
    return remove_matching(tree, func, arg);
}

pbuf_t *tree_extractbyfunc(tree_t *tree, tree_test_func_t func, void *arg) {
    if (!tree || !func) return nullptr;
    extraction x{func, arg, nullptr};
    extract_matching(tree, &x);
    return x.out;
}

// func must not store or remove in the same tree, as a trim could free the node being walked.
void tree_foreach(tree_t *tree, tree_visit_func_t func, void *arg) {
    if (tree && func) foreach_node(tree, func, arg);
}

int tree_count(tree_t *tree) {
    int n = 0;
    tree_foreach(
        tree, [](void *, void *arg) { ++*static_cast<int *>(arg); }, &n);
    return n;
}

void tree_trim(tree_t *tree) {
    if (tree) trim_node(tree);
}

}  // extern "C"
