// The byte trie: exact lookups over any bytes, the floor shift, replacement and removal with
// release, pruning, the visiting order, and removal or extraction by test.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "foundation/memory.h"
#include "foundation/pbuf.h"
#include "foundation/tree.h"
#include "foundation/vbuf.h"

namespace {

// A key as the trie takes it; std::string carries byte 0 as well.
struct Key {
    // Owned by the Key and freed with it, so the pointer from p() is valid while the Key lives.
    vbuf_t v;
    explicit Key(const std::string &s) {
        vbuf_init0(&v);
        // The length is passed explicitly, so a key such as "\x00\x01" goes in with both bytes
        // instead of ending at the first.
        vbuf_append2(&v, s.data(), static_cast<int>(s.size()));
    }
    ~Key() { vbuf_freeptr(&v); }
    const vbuf_t *p() const { return &v; }
};

// The tree gets its own heap copy of the value and releases it on replacement, removal or
// tree_free. The key object ends with this function, so the tree cannot depend on it afterwards.
void set(tree_t *t, const std::string &k, const std::string &value) {
    Key key(k);
    tree_setvalue(t, key.p(), xstrdup(value.c_str()));
}

// Returns a copy, so the result stays good after the tree has released the value. "(none)" stands
// for a key without a value.
std::string get(tree_t *t, const std::string &k) {
    Key key(k);
    auto *v = static_cast<const char *>(tree_getvalue(t, key.p()));
    return v ? v : "(none)";
}

int remove_key(tree_t *t, const std::string &k) {
    Key key(k);
    // Starts at -1 so that a tree_remove that never wrote the count would show up as neither 0 nor
    // 1.
    int count = -1;
    tree_remove(t, key.p(), &count);
    return count;
}

// Collects values, not keys, because that is what the callback receives. Tests of the order
// therefore store values that tell their keys apart.
std::vector<std::string> visit(tree_t *t) {
    std::vector<std::string> v;
    tree_foreach(
        t,
        [](void *value, void *arg) {
            static_cast<std::vector<std::string> *>(arg)->push_back(static_cast<char *>(value));
        },
        &v);
    return v;
}

// Looks at the slots of the root alone. The array can have empty slots, so its size does not tell
// whether a branch is left.
bool has_children(tree_t *t) {
    for (int k = 0; k < pbuf_size(&t->children); k++)
        if (pbuf_getat(&t->children, k)) return true;
    return false;
}

// Global because the release function gets the value and nothing else. Each test that counts sets
// it to 0 first.
int released = 0;
void count_release(void *p) {
    ++released;
    zot_free(p);
}

int starts_with_x(void *value, void *) {
    return static_cast<char *>(value)[0] == 'x';
}

// The trie's visiting order: within a node, keys that continue below come before keys that
// end there; each group goes by byte value.
bool visits_before(const std::string &a, const std::string &b) {
    size_t i = 0;
    // Both keys need at least one byte. For "ab" and "a" the second ends at i = 0 and the first
    // goes on, so the result is true and "ab" comes first; for "a" and "b" both end there and the
    // bytes decide.
    for (;; i++) {
        bool a_ends = i + 1 == a.size(), b_ends = i + 1 == b.size();
        if (a_ends != b_ends) return b_ends;
        if (a[i] != b[i])
            return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[i]);
        // Equal keys give false in both directions, which std::sort requires of its comparison.
        if (a_ends) return false;
    }
}

}  // namespace

// Stores the longer key first, so the path through "a" exists before "a" has a value: a lookup
// must not take a passed node for a stored key.
TEST(Tree, PrefixKeysAreSeparate) {
    tree_t *t = tree_create(nullptr);
    set(t, "ab", "AB");
    EXPECT_EQ(get(t, "a"), "(none)");
    EXPECT_EQ(get(t, "abc"), "(none)");
    set(t, "a", "A");
    EXPECT_EQ(get(t, "a"), "A");
    EXPECT_EQ(get(t, "ab"), "AB");
    EXPECT_EQ(get(t, ""), "(none)");
    EXPECT_EQ(tree_count(t), 2);
    tree_free(t);
}

TEST(Tree, LowerFirstByteShiftsTheFloorAndKeepsEarlierKeys) {
    tree_t *t = tree_create(nullptr);
    set(t, "a", "A");
    set(t, "azz", "AZZ");
    // The floor is the lowest first byte rounded down to a multiple of 16: 'a' is 0x61 and gives
    // 0x60, '0' is 0x30 and stays 0x30.
    EXPECT_EQ(t->floor_ix, 0x60);
    set(t, "0", "ZERO");
    EXPECT_EQ(t->floor_ix, 0x30);
    set(t, std::string("\x00\x01", 2), "NUL");
    EXPECT_EQ(t->floor_ix, 0);
    // Looked up after the floor has moved down twice, so keys stored under the older floors must
    // still be found.
    EXPECT_EQ(get(t, "a"), "A");
    EXPECT_EQ(get(t, "azz"), "AZZ");
    EXPECT_EQ(get(t, "0"), "ZERO");
    EXPECT_EQ(get(t, std::string("\x00\x01", 2)), "NUL");
    EXPECT_EQ(get(t, std::string("\x00", 1)), "(none)");
    EXPECT_EQ(get(t, std::string("\x00\x01\x00", 3)), "(none)");
    tree_free(t);
}

// Random keys over the whole byte range against a map: every stored key is found, every
// removed one is gone, and the visit order is the trie's.
TEST(Tree, RandomKeysAgainstAMap) {
    // A fixed seed gives the same sequence in each run, so a failure can be repeated.
    std::mt19937 rng(11);
    tree_t *t = tree_create(nullptr);
    std::map<std::string, std::string> model;
    for (int step = 0; step < 5000; step++) {
        std::string k(1 + rng() % 4, '\0');
        // Two bytes in three come from a to d, so keys often repeat or share prefixes; the others
        // cover all 256 values and reach low first bytes as well.
        for (char &c : k) c = static_cast<char>(rng() % 3 == 0 ? rng() % 256 : 'a' + rng() % 4);
        // One step in four removes the key, one in four stores null, which must have the same
        // effect, and the other half store a value.
        switch (rng() % 4) {
            case 0:
                EXPECT_EQ(remove_key(t, k), model.erase(k) ? 1 : 0);
                break;
            case 1: {
                Key key(k);
                tree_setvalue(t, key.p(), nullptr);
                model.erase(k);
                break;
            }
            default:
                set(t, k, "v" + std::to_string(step));
                model[k] = "v" + std::to_string(step);
        }
    }
    // With an empty map the checks below would pass without comparing anything.
    ASSERT_FALSE(model.empty());
    for (auto &[k, v] : model) ASSERT_EQ(get(t, k), v);
    EXPECT_EQ(tree_count(t), static_cast<int>(model.size()));

    std::vector<std::string> keys;
    for (auto &kv : model) keys.push_back(kv.first);
    // The map holds a prefix before its longer keys, the trie visits them the other way round, so
    // the keys are sorted again. Values carry their step number and are unique, which lets the
    // visited values stand for the keys.
    std::sort(keys.begin(), keys.end(), visits_before);
    std::vector<std::string> expect;
    for (auto &k : keys) expect.push_back(model[k]);
    EXPECT_EQ(visit(t), expect);
    tree_free(t);
}

// Stored in the order b, a, ab, so the result cannot be the order of insertion.
TEST(Tree, VisitsLongerKeysBeforeTheirPrefixes) {
    tree_t *t = tree_create(nullptr);
    set(t, "b", "b");
    set(t, "a", "a");
    set(t, "ab", "ab");
    EXPECT_EQ(visit(t), (std::vector<std::string>{"ab", "a", "b"}));
    tree_free(t);
}

TEST(Tree, ReplacingAndRemovingReleaseValues) {
    released = 0;
    tree_t *t = tree_create(count_release);
    set(t, "key", "one");
    set(t, "key", "two");
    EXPECT_EQ(released, 1);
    EXPECT_EQ(get(t, "key"), "two");
    set(t, "kez", "three");
    EXPECT_EQ(tree_count(t), 2);

    // "key" and "kez" share the path "ke", so removing one must leave the common part for the
    // other.
    EXPECT_EQ(remove_key(t, "key"), 1);
    EXPECT_EQ(released, 2);
    EXPECT_EQ(get(t, "key"), "(none)");
    EXPECT_EQ(remove_key(t, "key"), 0);
    EXPECT_EQ(remove_key(t, "nothere"), 0);
    EXPECT_EQ(tree_count(t), 1);
    EXPECT_EQ(get(t, "kez"), "three");
    tree_remove(t, nullptr, nullptr);  // an empty key removes nothing

    // storing NULL removes too
    Key kez("kez");
    tree_setvalue(t, kez.p(), nullptr);
    EXPECT_EQ(released, 3);
    EXPECT_EQ(tree_count(t), 0);
    tree_free(t);
    // The tree was already empty, so freeing it releases no value a second time.
    EXPECT_EQ(released, 3);
}

// The key "q" has one byte and is held in the root itself, which is why the root can be without
// children while "q" is still found.
TEST(Tree, FirstRemovalPrunesAtOnceThenEveryHundredth) {
    tree_t *t = tree_create(nullptr);
    set(t, "abc", "x");
    set(t, "q", "q");
    EXPECT_EQ(remove_key(t, "abc"), 1);
    EXPECT_FALSE(has_children(t));  // the empty branch a-b is gone
    EXPECT_EQ(get(t, "q"), "q");

    // the next removals are batched: an emptied branch stays until the hundredth
    set(t, "xyz", "x");
    EXPECT_EQ(remove_key(t, "xyz"), 1);
    EXPECT_TRUE(has_children(t));
    // Removing "xyz" was the first since the pruning; these 98 make 99 and the one after them 100.
    // "none" is not stored, so removals that find nothing count too.
    for (int i = 0; i < 98; i++) remove_key(t, "none");
    EXPECT_TRUE(has_children(t));
    remove_key(t, "none");
    EXPECT_FALSE(has_children(t));

    set(t, "mn", "mn");
    Key mn("mn");
    tree_setvalue(t, mn.p(), nullptr);
    // Prunes at once, without waiting for the count of removals.
    tree_trim(t);
    EXPECT_FALSE(has_children(t));
    EXPECT_EQ(get(t, "q"), "q");
    tree_free(t);
}

TEST(Tree, RemoveByTestReleasesAndKeepsOtherKeysInPlace) {
    released = 0;
    tree_t *t = tree_create(count_release);
    // The keys fill two levels, a to c in the root and ba to bc below b, and the middle one of
    // each level matches the test.
    for (const char *k : {"a", "b", "c", "ba", "bb", "bc"})
        set(t, k, std::string(k) == "b" || std::string(k) == "bb" ? "x" : k);
    EXPECT_EQ(tree_removebyfunc(t, starts_with_x, nullptr), 2);
    EXPECT_EQ(released, 2);
    EXPECT_EQ(get(t, "b"), "(none)");
    EXPECT_EQ(get(t, "bb"), "(none)");
    // the values behind a removed one keep their slots, so their keys still find them
    EXPECT_EQ(get(t, "c"), "c");
    EXPECT_EQ(get(t, "bc"), "bc");
    EXPECT_EQ(get(t, "a"), "a");
    EXPECT_EQ(tree_count(t), 4);
    EXPECT_EQ(tree_removebyfunc(t, starts_with_x, nullptr), 0);
    tree_free(t);
    // Two were released by the removal and the remaining four by tree_free.
    EXPECT_EQ(released, 6);
}

// The values come back unreleased and are the caller's, whatever the tree's free function.
TEST(Tree, ExtractByTestHandsValuesOverIntact) {
    // Run with an owning and a non-owning tree, since extraction must leave the values alone in
    // both.
    for (tree_free_func_t f : {static_cast<tree_free_func_t>(count_release), PBUF_NOFREE}) {
        released = 0;
        tree_t *t = tree_create(f);
        std::vector<char *> kept;  // values of the non-owning tree are ours to free
        for (const char *k : {"k1", "k2", "k3", "k10"}) {
            Key key(k);
            bool match = std::string(k) == "k2" || std::string(k) == "k10";
            char *v = xstrdup(match ? "xv" : "kv");
            // The pointer itself is stored here, without the copy that set makes, so kept holds
            // the very values the tree has.
            tree_setvalue(t, key.p(), v);
            if (!match) kept.push_back(v);
        }
        pbuf_t *got = tree_extractbyfunc(t, starts_with_x, nullptr);
        ASSERT_NE(got, nullptr);
        EXPECT_EQ(pbuf_size(got), 2);
        EXPECT_EQ(released, 0);
        for (int i = 0; i < pbuf_size(got); i++)
            EXPECT_STREQ(static_cast<char *>(pbuf_getat(got, i)), "xv");  // readable: not freed
        // The values and the list are freed separately: first each value, then the container.
        for (int i = 0; i < pbuf_size(got); i++) zot_free(pbuf_getat(got, i));
        pbuf_free(got);

        EXPECT_EQ(get(t, "k2"), "(none)");
        EXPECT_EQ(get(t, "k3"), "kv");
        EXPECT_EQ(get(t, "k1"), "kv");
        EXPECT_EQ(tree_count(t), 2);
        // Without a match the result is null, not an empty list.
        EXPECT_EQ(tree_extractbyfunc(t, starts_with_x, nullptr), nullptr);
        tree_free(t);
        if (f == PBUF_NOFREE) {
            for (char *v : kept) zot_free(v);
        } else {
            // These are the two values left in the tree. The extracted ones were freed directly
            // with zot_free and are not counted.
            EXPECT_EQ(released, 2);
        }
    }
}

TEST(Tree, ClearEmptiesForReuse) {
    tree_t *t = tree_create(nullptr);
    set(t, "abc", "1");
    set(t, "z", "2");
    tree_clear(t);
    // -1 marks a tree without a floor. The next key sets it afresh, here to 0x30 for "0".
    EXPECT_EQ(t->floor_ix, -1);
    EXPECT_EQ(tree_count(t), 0);
    EXPECT_EQ(get(t, "z"), "(none)");
    set(t, "0", "3");
    EXPECT_EQ(get(t, "0"), "3");
    EXPECT_EQ(t->floor_ix, 0x30);
    tree_free_ptr(&t);
    EXPECT_EQ(t, nullptr);
}

TEST(Tree, NullTreeDoesNothing) {
    Key k("a");
    // Starts at 5 so that the 0 expected below proves the count is written even without a tree.
    int count = 5;
    EXPECT_EQ(tree_setvalue(nullptr, k.p(), nullptr), 0);
    EXPECT_EQ(tree_getvalue(nullptr, k.p()), nullptr);
    tree_remove(nullptr, k.p(), &count);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(tree_removebyfunc(nullptr, starts_with_x, nullptr), 0);
    EXPECT_EQ(tree_extractbyfunc(nullptr, starts_with_x, nullptr), nullptr);
    EXPECT_EQ(tree_count(nullptr), 0);
    tree_foreach(
        nullptr, [](void *, void *) {}, nullptr);
    tree_trim(nullptr);
    tree_clear(nullptr);
    tree_free(nullptr);
    tree_free_ptr(nullptr);
}
