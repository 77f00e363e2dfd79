// The AVL tree: order, balance and stability of equal items under random inserts and
// deletes, deletion during an in-order walk, traversal orders and item ownership.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <random>
#include <set>
#include <utility>
#include <vector>

#include "foundation/avl/avl_bf.h"
#include "foundation/memory.h"

namespace {

// Test payload whose order among equals can be checked: the tree sorts by key alone, and seq shows
// which of several equal items came first.
struct Item {
    int key;
    int seq;  // insertion number, to see the order among equal keys
};

// Compares keys only, so items with the same key count as equal whatever their seq. Comparing
// instead of subtracting avoids overflow for distant keys.
int cmp_item(const void *a, const void *b) {
    int ka = static_cast<const Item *>(a)->key, kb = static_cast<const Item *>(b)->key;
    return ka < kb ? -1 : ka > kb ? 1 : 0;
}

// Shared by the tests that count releases; each of them sets it to 0 before relying on it.
int released = 0;
void count_release(void *p) {
    ++released;
    zot_free(p);
}

// Items come from zot_malloc because count_release and the tests hand them back through zot_free.
Item *make(int key, int seq) {
    Item *it = static_cast<Item *>(zot_malloc(sizeof(Item)));
    it->key = key;
    it->seq = seq;
    return it;
}

// Visitor for avl_apply, also called directly by walk. It returns 0 because a non-zero result ends
// the traversal early.
int collect(void *item, void *cookie) {
    auto *v = static_cast<std::vector<std::pair<int, int>> *>(cookie);
    auto *it = static_cast<Item *>(item);
    v->emplace_back(it->key, it->seq);
    return 0;
}

// The null node argument makes avl_apply cover the whole tree; passing a node limits it to that
// node's subtree.
std::vector<std::pair<int, int>> inorder(avltree *t) {
    std::vector<std::pair<int, int>> v;
    avl_apply(t, nullptr, collect, &v, INORDER);
    return v;
}

// Walks by successor from min, which is how the list back end visits.
std::vector<std::pair<int, int>> walk(avltree *t) {
    std::vector<std::pair<int, int>> v;
    for (avlnode *n = t->min; n; n = avl_successor(t, n)) collect(n->data, &v);
    return v;
}

// The value -1 cast to a function pointer is a marker telling the tree that it does not own its
// items. It is no callable address.
avl_destroy_t not_owned() {
    return reinterpret_cast<avl_destroy_t>(static_cast<intptr_t>(-1));
}

}  // namespace

// The model is a multimap from key to insertion numbers; a tree that keeps equal keys
// in insertion order produces exactly the model's iteration order.
TEST(AvlTree, RandomInsertsAndDeletesKeepOrderBalanceAndStability) {
    // Fixed seeds make each run repeat the same sequence, so a failure can be reproduced from the
    // seed and step printed.
    for (unsigned seed : {1u, 7u, 42u, 2024u}) {
        std::mt19937 rng(seed);
        avltree *t = avl_create(cmp_item, count_release);
        std::multimap<int, int> model;
        released = 0;
        int seq = 0, deleted = 0;
        for (int step = 0; step < 4000; ++step) {
            // About two steps in three insert, so the tree keeps growing while deletions are mixed
            // in. An empty model forces an insert.
            bool insert = model.empty() || rng() % 3 != 0;
            if (insert) {
                int key = static_cast<int>(rng() % 200);  // narrow range: many equal keys
                avl_insert(t, make(key, seq));
                // A multimap places a new entry after those with an equal key, which is the
                // stability expected of the tree.
                model.emplace(key, seq);
                ++seq;
            } else {
                Item probe{static_cast<int>(rng() % 200), 0};
                avlnode *n = avl_find(t, &probe);
                auto it = model.find(probe.key);
                ASSERT_EQ(n == nullptr, it == model.end()) << "seed " << seed;
                if (!n) continue;
                // avl_find may land on any of the equal items; remove that very one.
                int found_seq = static_cast<Item *>(n->data)->seq;
                auto range = model.equal_range(probe.key);
                for (it = range.first; it != range.second && it->second != found_seq; ++it) {
                }
                ASSERT_NE(it, range.second);
                model.erase(it);
                // A last argument of 0 lets the tree release the item, so nothing is returned and
                // released goes up by one. The item's seq had to be read before this call.
                EXPECT_EQ(avl_delete(t, n, 0), nullptr);
                ++deleted;
            }
            ASSERT_TRUE(avl_check_height(t)) << "seed " << seed << " step " << step;
            ASSERT_TRUE(avl_check_order(t, nullptr, nullptr)) << "seed " << seed;
        }
        // Up to here only explicit deletions have released items; destroying the tree must release
        // the rest, bringing the total to one release per insert.
        EXPECT_EQ(released, deleted);
        std::vector<std::pair<int, int>> expect(model.begin(), model.end());
        EXPECT_EQ(inorder(t), expect);
        EXPECT_EQ(walk(t), expect);
        avl_destroy(t);
        EXPECT_EQ(released, seq);
    }
}

TEST(AvlTree, EqualItemsLeaveByMinInInsertionOrder) {
    avltree *t = avl_create(cmp_item, nullptr);
    // Equal keys interleaved with others, so that rotations move them around.
    int keys[] = {5, 3, 5, 1, 5, 3, 9, 5, 1, 7, 5};
    for (int i = 0; i < 11; ++i) avl_insert(t, make(keys[i], i));
    std::vector<std::pair<int, int>> got;
    while (t->min) {
        // A last argument of 1 hands the item back unreleased, so the loop frees it itself. Taking
        // the minimum each time yields key 1 with seq 3, then key 1 with seq 8, then the 3s.
        Item *it = static_cast<Item *>(avl_delete(t, t->min, 1));
        got.emplace_back(it->key, it->seq);
        zot_free(it);
        ASSERT_TRUE(avl_check_height(t));
    }
    std::vector<std::pair<int, int>> expect = {{1, 3}, {1, 8}, {3, 1},  {3, 5}, {5, 0}, {5, 2},
                                               {5, 4}, {5, 7}, {5, 10}, {7, 9}, {9, 6}};
    EXPECT_EQ(got, expect);
    // The real root hangs as the left child of the embedded root node, and the embedded nil node
    // stands for no child, so this is what an empty tree looks like.
    EXPECT_EQ(t->root.left, &t->nil);
    avl_destroy(t);
}

// Removing as the walk goes: a node with two children takes its successor's item and the
// walk continues at that same node, so nothing is skipped or seen twice.
TEST(AvlTree, DeletingDuringAnInOrderWalkVisitsEveryItemOnce) {
    avltree *t = avl_create(cmp_item, not_owned());
    // Sized up front and never resized, since the tree holds pointers into this storage.
    std::vector<Item> items(300);
    std::mt19937 rng(3);
    for (int i = 0; i < 300; ++i) {
        items[i] = {static_cast<int>(rng() % 1000), i};
        avl_insert(t, &items[i]);
    }
    std::multiset<int> seen, kept;
    avlnode *n = t->min;
    while (n) {
        Item *it = static_cast<Item *>(n->data);
        seen.insert(it->seq);
        if (it->key % 3 != 0) {
            avlnode *next = nullptr;
            // The node to go on with must come from this call, because n may be gone or may now
            // hold another item. Asking for the successor of n afterwards could skip one.
            EXPECT_EQ(avl_delete_and_continue(t, n, 1, &next), it);
            n = next;
            ASSERT_TRUE(avl_check_height(t));
            ASSERT_TRUE(avl_check_order(t, nullptr, nullptr));
        } else {
            kept.insert(it->key);
            n = avl_successor(t, n);
        }
    }
    // Together the two sizes prove the claim: 300 visits, and 300 distinct seq values among them.
    EXPECT_EQ(seen.size(), 300u);
    EXPECT_EQ(std::set<int>(seen.begin(), seen.end()).size(), 300u);
    std::multiset<int> left;
    for (auto &p : inorder(t)) left.insert(p.first);
    EXPECT_EQ(left, kept);
    avl_destroy(t);  // items are the vector's: a tree with release function -1 leaves them
    EXPECT_EQ(items[299].seq, 299);
}

TEST(AvlTree, TraversalOrdersAndEarlyStop) {
    avltree *t = avl_create(cmp_item, nullptr);
    // This insertion order fills the tree level by level without rotations, so its shape, and with
    // it each traversal order, is known: 4 on top, 2 and 6 below, then 1, 3, 5, 7.
    for (int k : {4, 2, 6, 1, 3, 5, 7}) avl_insert(t, make(k, 0));
    auto keys = [&](avltraversal order) {
        std::vector<std::pair<int, int>> v;
        avl_apply(t, nullptr, collect, &v, order);
        std::vector<int> k;
        for (auto &p : v) k.push_back(p.first);
        return k;
    };
    EXPECT_EQ(keys(PREORDER), (std::vector<int>{4, 2, 1, 3, 6, 5, 7}));
    EXPECT_EQ(keys(INORDER), (std::vector<int>{1, 2, 3, 4, 5, 6, 7}));
    EXPECT_EQ(keys(POSTORDER), (std::vector<int>{1, 3, 2, 5, 7, 6, 4}));

    int visits = 0;
    auto stop_at_3 = [](void *item, void *cookie) -> int {
        ++*static_cast<int *>(cookie);
        return static_cast<Item *>(item)->key == 3 ? 33 : 0;
    };
    // The visitor's non-zero result comes back from avl_apply. In order it sees 1, 2 and 3, so the
    // count stops at 3.
    EXPECT_EQ(avl_apply(t, nullptr, stop_at_3, &visits, INORDER), 33);
    EXPECT_EQ(visits, 3);

    Item probe{6, 0};
    avlnode *six = avl_find(t, &probe);
    ASSERT_NE(six, nullptr);
    std::vector<std::pair<int, int>> sub;
    avl_apply(t, six, collect, &sub, INORDER);
    // The subtree under 6 holds 5, 6 and 7.
    EXPECT_EQ(sub.size(), 3u);
    probe.key = 8;
    EXPECT_EQ(avl_find(t, &probe), nullptr);
    avl_destroy(t);
}

TEST(AvlTree, ChecksDetectBrokenTrees) {
    avltree *t = avl_create(cmp_item, nullptr);
    for (int k : {2, 1, 3}) avl_insert(t, make(k, 0));
    Item lo{1, 0}, hi{2, 0};
    EXPECT_TRUE(avl_check_order(t, &lo, nullptr));
    EXPECT_FALSE(avl_check_order(t, nullptr, &hi));  // 3 lies above the bound

    avlnode *r = t->root.left;
    // Both children are leaves, so the true balance is 0 and a stored 1 contradicts the heights.
    r->bf = 1;
    EXPECT_FALSE(avl_check_height(t));
    r->bf = 0;
    std::swap(r->left->data, r->right->data);
    EXPECT_FALSE(avl_check_order(t, nullptr, nullptr));
    std::swap(r->left->data, r->right->data);
    // The damage is undone and confirmed before the tree is destroyed.
    EXPECT_TRUE(avl_check_order(t, nullptr, nullptr));
    EXPECT_TRUE(avl_check_height(t));
    avl_destroy(t);
}

TEST(AvlTree, PrintShowsTheTreeOnItsSide) {
    avltree *t = avl_create(cmp_item, nullptr);
    // Adding 4 below 3 makes the right side one level deeper at both 3 and 2, hence the +1 printed
    // for each.
    for (int k : {2, 1, 3, 4}) avl_insert(t, make(k, 0));
    testing::internal::CaptureStdout();
    avl_print(t, [](const void *item) { printf("%d", static_cast<const Item *>(item)->key); });
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out,
              "\n--\n"
              "                R 4 (+0)\n"
              "        R 3 (+1)\n"
              "T 2 (+1)\n"
              "        L 1 (+0)\n"
              "\nheight = 3\n");
    avl_destroy(t);
}

TEST(AvlTree, ItemsAreReleasedUnlessKeptOrNotOwned) {
    released = 0;
    avltree *t = avl_create(cmp_item, count_release);
    for (int k = 0; k < 10; ++k) avl_insert(t, make(k, 0));
    Item probe{4, 0};
    Item *kept = static_cast<Item *>(avl_delete(t, avl_find(t, &probe), 1));
    ASSERT_NE(kept, nullptr);
    EXPECT_EQ(kept->key, 4);
    EXPECT_EQ(released, 0);
    zot_free(kept);
    probe.key = 5;
    EXPECT_EQ(avl_delete(t, avl_find(t, &probe), 0), nullptr);
    EXPECT_EQ(released, 1);
    avl_destroy(t);
    // Ten items less the one kept by the caller: one released by the deletion, eight by
    // avl_destroy.
    EXPECT_EQ(released, 9);

    // NULL release function: zot_free (the sanitizer build would report a leak otherwise)
    t = avl_create(cmp_item, nullptr);
    for (int k = 0; k < 10; ++k) avl_insert(t, make(k, 0));
    avl_destroy(t);

    // A null tree is accepted: destroying it does nothing, while insert and find return null.
    avl_destroy(nullptr);
    EXPECT_EQ(avl_insert(nullptr, &probe), nullptr);
    EXPECT_EQ(avl_find(nullptr, &probe), nullptr);
}
