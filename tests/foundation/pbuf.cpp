/*
 * Exercises a growable array of pointers whose slots may hold NULL, checking its contents, its
 * size and which elements it releases. Most tests build an array of heap integers, apply calls and
 * compare the slots as text, while a shared release log shows what was freed and in what order.
 * The log is emptied before each fixture test. Arrays that merely borrow their elements are
 * created with PBUF_NOFREE. The last two tests compare the size read without a lock with the real
 * one, first step by step and then with threads changing the array.
 */
#include "foundation/pbuf.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "foundation/memory.h"

namespace {

// Elements are small integers owned by the test; the free function records what it released.
struct Releases {
    // Static because the free function receives the object and nothing else, so it has no other
    // place to record to.
    static std::vector<int> log;
    // Reads the value before deleting it. Elements given to an array with this function must come
    // from num(), or the delete would not match their allocation.
    static void func(void *obj) {
        log.push_back(*static_cast<int *>(obj));
        delete static_cast<int *>(obj);
    }
};
std::vector<int> Releases::log;

int *num(int v) {
    return new int(v);
}
int val(const void *p) {
    return *static_cast<const int *>(p);
}

// Takes the elements themselves, as func_sort expects. The subtraction cannot overflow for the
// small values used here.
int cmp_elements(const void *a, const void *b) {
    return val(a) - val(b);
}
// Takes the addresses of two slots, in the manner of qsort, so there is one more pointer to follow
// than in cmp_elements. Neither slot may hold NULL, since val() reads through it.
int cmp_slots(const void *pa, const void *pb) {
    return val(*static_cast<void *const *>(pa)) - val(*static_cast<void *const *>(pb));
}
int is_even(void *obj, void *) {
    return val(obj) % 2 == 0;
}
int is_even_ro(const void *obj, const void *) {
    return val(obj) % 2 == 0;
}
int equals(const void *obj, const void *arg) {
    return val(obj) == *static_cast<const int *>(arg);
}

// The slots 0..used-1 as text, "-" for NULL.
std::string slots(const pbuf_t *pb) {
    std::string s;
    for (int i = 0; i < pb->used; i++) {
        if (i) s += ",";
        s += pb->ptr[i] ? std::to_string(val(pb->ptr[i])) : "-";
    }
    return s;
}

// Slots from used up to allocated must hold NULL.
void expect_sound(const pbuf_t *pb) {
    EXPECT_GE(pb->chunksize, 8);
    // Strictly less: at least one NULL slot follows the last used one. That is why an array with
    // room for 8 grows to 16 on its eighth element and not on its ninth.
    EXPECT_LT(pb->used, pb->allocated);
    for (int i = pb->used; i < pb->allocated; i++) EXPECT_EQ(pb->ptr[i], nullptr) << i;
}

class Pbuf : public ::testing::Test {
   protected:
    void SetUp() override { Releases::log.clear(); }
    // Values stay in the order given, because no sort function is set. The array owns them and
    // releases them through Releases::func.
    pbuf_t *make(std::initializer_list<int> values) {
        pbuf_t *pb = pbuf_create(4, 8, Releases::func);
        for (int v : values) pbuf_append(pb, num(v));
        return pb;
    }
};

}  // namespace

TEST_F(Pbuf, SetupSizesAndFirstGrowth) {
    pbuf_t *pb = pbuf_create(0, 0, nullptr);
    EXPECT_EQ(pb->allocated, 1);
    EXPECT_EQ(pb->chunksize, 8);
    EXPECT_EQ(pb->func_sort, nullptr);
    pbuf_append(pb, xstrdup("a"));  // released by zot_free at the end
    EXPECT_EQ(pb->allocated, 8);
    for (int i = 0; i < 7; i++) pbuf_append(pb, xstrdup("b"));
    EXPECT_EQ(pb->used, 8);
    EXPECT_EQ(pb->allocated, 16);
    expect_sound(pb);
    pbuf_free(pb);

    pbuf_t embedded;
    pbuf_init(&embedded, 100, 0, PBUF_NOFREE);
    EXPECT_EQ(embedded.allocated, 100);
    // With no chunk size given it becomes half the initial size, here 50 from 100, but not less
    // than 8, as the array created with 0 and 0 shows.
    EXPECT_EQ(embedded.chunksize, 50);
    // Gives up the slot array but not the struct, which lives on the stack here; pbuf_free is for
    // arrays from pbuf_create.
    pbuf_destroy(&embedded);
    EXPECT_EQ(embedded.ptr, nullptr);
}

// Each call must return before touching its other arguments: some callbacks passed here are NULL
// as well, and x is a stack variable that must not be released.
TEST_F(Pbuf, NullArrayDoesNothing) {
    int x = 1;
    pbuf_init(nullptr, 1, 1, nullptr);
    pbuf_clear(nullptr);
    pbuf_destroy(nullptr);
    pbuf_free(nullptr);
    pbuf_free_ptr(nullptr);
    pbuf_append(nullptr, &x);
    pbuf_insert(nullptr, &x);
    pbuf_putat(nullptr, 3, &x);
    pbuf_appendall(nullptr, nullptr);
    pbuf_move(nullptr, 2);
    pbuf_foreach(nullptr, nullptr, nullptr);
    pbuf_foreach_ro(nullptr, nullptr, nullptr);
    pbuf_sort(nullptr, cmp_slots);
    pbuf_unique(nullptr, cmp_slots);
    pbuf_randomize(nullptr);
    EXPECT_EQ(pbuf_size(nullptr), 0);
    EXPECT_EQ(pbuf_getat(nullptr, 0), nullptr);
    EXPECT_EQ(pbuf_find(nullptr, equals, &x), nullptr);
    EXPECT_EQ(pbuf_find_rw(nullptr, is_even, nullptr), nullptr);
    EXPECT_EQ(pbuf_removebyfunc(nullptr, is_even, nullptr), 0);
    EXPECT_EQ(pbuf_removebyfunc_ro(nullptr, is_even_ro, nullptr), 0);
    EXPECT_EQ(pbuf_remove(nullptr, &x), 0);
    EXPECT_EQ(pbuf_clearat(nullptr, 0), 0);
    EXPECT_EQ(pbuf_compress(nullptr), 0);
    EXPECT_EQ(pbuf_extractfirst(nullptr), nullptr);
    EXPECT_EQ(pbuf_extractlast(nullptr), nullptr);
}

TEST_F(Pbuf, FreeFunctionConventions) {
    // NULL: zot_free (the sanitizer build reports a leak or a mismatch otherwise).
    pbuf_t *owned = pbuf_create(4, 8, nullptr);
    pbuf_append(owned, xstrdup("x"));
    pbuf_append(owned, nullptr);
    pbuf_append(owned, xstrdup("y"));
    pbuf_clearat(owned, 0);
    pbuf_free_ptr(&owned);
    EXPECT_EQ(owned, nullptr);

    // -1: never released, whatever the operation.
    int a = 1, b = 2, c = 3, d = 4, e = 5;
    pbuf_t *borrowed = pbuf_create(4, 8, PBUF_NOFREE);
    for (int *p : {&a, &b, &c, &d, &e}) pbuf_append(borrowed, p);
    EXPECT_EQ(pbuf_clearat(borrowed, 0), 1);
    EXPECT_EQ(pbuf_removebyfunc(borrowed, is_even, nullptr), 2);
    // Clearing slot 0 left "-,2,3,4,5"; removing 2 and 4 also packed the NULL away, giving "3,5".
    // Moving left by one then drops the 3.
    pbuf_move(borrowed, -1);
    EXPECT_EQ(slots(borrowed), "5");
    pbuf_append(borrowed, &a);
    pbuf_clear(borrowed);
    pbuf_append(borrowed, &a);
    pbuf_free(borrowed);  // a stack address: releasing any of them would fail loudly

    // A function: called once per element, from slot 0 upward, NULL slots skipped.
    pbuf_t *pb = make({1, 2, 3});
    // Storing at 5 behind three elements leaves slots 3 and 4 NULL, and these must not reach the
    // free function.
    pbuf_putat(pb, 5, num(6));
    pbuf_free(pb);
    EXPECT_EQ(Releases::log, (std::vector<int>{1, 2, 3, 6}));
}

TEST_F(Pbuf, SortedInsertKeepsOrderAndRefusesEqualElements) {
    pbuf_t *pb = pbuf_create(4, 8, Releases::func);
    // With a sort function set, both append and insert place an element by its value, so it is set
    // while the array is still empty.
    pb->func_sort = cmp_elements;
    int *two = num(2);
    for (int *p : {num(3), num(1), two}) pbuf_append(pb, p);
    EXPECT_EQ(slots(pb), "1,2,3");
    int *dup = num(2);
    pbuf_append(pb, dup);
    // dup is still valid here because the refused append did not release it. The same pointer can
    // be offered again, and the test deletes it itself.
    pbuf_insert(pb, dup);
    EXPECT_EQ(slots(pb), "1,2,3");
    EXPECT_TRUE(Releases::log.empty()) << "a refused element stays the caller's";
    delete dup;
    pbuf_insert(pb, num(0));
    pbuf_append(pb, num(10));
    pbuf_append(pb, num(5));
    // A sorted array takes no slot for NULL, whereas an unsorted one does, as the view in the next
    // test shows.
    pbuf_append(pb, nullptr);
    EXPECT_EQ(slots(pb), "0,1,2,3,5,10");
    int key = 5;
    EXPECT_EQ(val(pbuf_find(pb, equals, &key)), 5);

    // Many elements in shuffled order end up sorted and unique.
    std::set<int> want{0, 1, 2, 3, 5, 10};
    for (int i = 0; i < 500; i++) {
        // 211 is prime and does not divide 7919, so the first 211 rounds yield each value from 0
        // to 210 once, in scattered order, and later rounds repeat them. Six values are present
        // already, so 205 are added and 295 refused.
        int v = (i * 7919) % 211;
        // The set decides whether the array ought to refuse the value. Were a duplicate accepted
        // after all, the delete below would leave a dangling pointer in the array.
        if (want.insert(v).second) {
            pbuf_append(pb, num(v));
        } else {
            int *refused = num(v);
            pbuf_append(pb, refused);
            delete refused;
        }
    }
    ASSERT_EQ(pb->used, int(want.size()));
    int i = 0;
    for (int v : want) EXPECT_EQ(val(pb->ptr[i++]), v);
    expect_sound(pb);
    pbuf_free(pb);
}

TEST_F(Pbuf, InsertAtFrontAndAppendall) {
    pbuf_t *pb = make({2, 3});
    pbuf_insert(pb, num(1));
    EXPECT_EQ(slots(pb), "1,2,3");

    // Holds the same pointers as pb, so it must not release them; with a free function they would
    // be freed twice.
    pbuf_t *view = pbuf_create(1, 0, PBUF_NOFREE);
    pbuf_append(view, pb->ptr[2]);
    pbuf_append(view, nullptr);
    pbuf_appendall(view, pb);
    EXPECT_EQ(slots(view), "3,-,1,2,3");
    EXPECT_EQ(slots(pb), "1,2,3") << "the tail is unchanged";
    // Source and target are the same array, so the count to copy has to be fixed before it grows:
    // 5 slots become 10, NULLs included.
    pbuf_appendall(view, view);
    EXPECT_EQ(slots(view), "3,-,1,2,3,3,-,1,2,3");
    expect_sound(view);
    pbuf_free(view);
    pbuf_free(pb);
}

TEST_F(Pbuf, PutatGrowsAndShortens) {
    pbuf_t *pb = make({0, 1});
    pbuf_putat(pb, 6, num(6));
    EXPECT_EQ(pbuf_size(pb), 7);
    EXPECT_EQ(slots(pb), "0,1,-,-,-,-,6");
    pbuf_putat(pb, 1, num(11));
    EXPECT_EQ(Releases::log, std::vector<int>{1});
    void *same = pbuf_getat(pb, 1);
    // Storing a pointer over itself must not release it, or the slot would be left pointing at
    // freed memory.
    pbuf_putat(pb, 1, same);
    EXPECT_EQ(Releases::log, std::vector<int>{1}) << "storing the element already there";
    // NULL in the last slot releases the 6 and then drops the whole run of NULLs before it, so the
    // size falls from 7 to 2.
    pbuf_putat(pb, 6, nullptr);
    EXPECT_EQ(slots(pb), "0,11");
    EXPECT_EQ(Releases::log, (std::vector<int>{1, 6}));
    int outside = 9;
    // A negative index is ignored and the element is not released, which matters as it is on the
    // stack.
    pbuf_putat(pb, -1, &outside);
    EXPECT_EQ(slots(pb), "0,11");
    expect_sound(pb);
    EXPECT_EQ(pbuf_getat(pb, 2), nullptr);
    EXPECT_EQ(pbuf_getat(pb, -1), nullptr);
    pbuf_free(pb);
    Releases::log.clear();
}

TEST_F(Pbuf, Move) {
    pbuf_t *pb = make({1, 2, 3, 4, 5});
    // A negative move releases the elements pushed off the front; a positive one opens NULL slots
    // there.
    pbuf_move(pb, -2);
    EXPECT_EQ(slots(pb), "3,4,5");
    EXPECT_EQ(Releases::log, (std::vector<int>{1, 2}));
    pbuf_move(pb, 2);
    EXPECT_EQ(slots(pb), "-,-,3,4,5");
    pbuf_move(pb, 0);
    EXPECT_EQ(slots(pb), "-,-,3,4,5");
    expect_sound(pb);
    // Moving further left than the size is allowed and empties the array, releasing 3, 4 and 5 and
    // passing over the two NULL slots.
    pbuf_move(pb, -100);
    EXPECT_EQ(pbuf_size(pb), 0);
    EXPECT_EQ(Releases::log, (std::vector<int>{1, 2, 3, 4, 5}));
    expect_sound(pb);
    pbuf_free(pb);
}

TEST_F(Pbuf, RemovalsPackOrKeepPositions) {
    pbuf_t *pb = make({1, 2, 3, 4, 6});
    // The last argument 0 keeps positions: 2 becomes a NULL slot, while 4 and 6 at the end are
    // dropped by shortening the array.
    EXPECT_EQ(pbuf_removebyfunc2(pb, is_even, nullptr, Releases::func, 0), 3);
    EXPECT_EQ(slots(pb), "1,-,3") << "removed slots become NULL, the end shrinks";
    expect_sound(pb);
    EXPECT_EQ(pbuf_compress(pb), 0);
    EXPECT_EQ(slots(pb), "1,3");
    EXPECT_EQ(pbuf_removebyfunc2(pb, nullptr, nullptr, nullptr, 1), 0);
    pbuf_free(pb);

    pb = make({2, 1, 4, 3});
    pbuf_putat(pb, 5, num(8));
    // Packing also drops the NULL at slot 4, left by the putat, but the result counts the three
    // matching elements alone.
    EXPECT_EQ(pbuf_removebyfunc(pb, is_even, nullptr), 3);
    EXPECT_EQ(slots(pb), "1,3");
    pbuf_append(pb, num(10));
    EXPECT_EQ(pbuf_removebyfunc_ro(pb, is_even_ro, nullptr), 1);
    EXPECT_EQ(slots(pb), "1,3");

    EXPECT_EQ(pbuf_clearat(pb, 0), 1);
    EXPECT_EQ(pbuf_clearat(pb, 0), 0) << "already NULL";
    EXPECT_EQ(pbuf_clearat(pb, 7), 0);
    EXPECT_EQ(slots(pb), "-,3");
    EXPECT_EQ(pbuf_clearat(pb, 1), 1);
    EXPECT_EQ(pbuf_size(pb), 0) << "trailing NULL slots are dropped";
    pbuf_free(pb);
}

TEST_F(Pbuf, Remove2RemovesEverySlotAndReleasesOnce) {
    pbuf_t *pb = make({1, 2});
    void *twice = num(7);
    // The same pointer sits in slots 2 and 4. Removal must report both slots yet release the
    // integer once, since a second release would be a double delete.
    pbuf_append(pb, twice);
    pbuf_append(pb, num(3));
    pbuf_append(pb, twice);
    EXPECT_EQ(pbuf_remove2(pb, twice, Releases::func), 2);
    EXPECT_EQ(slots(pb), "1,2,3");
    EXPECT_EQ(Releases::log, std::vector<int>{7});
    // The argument is read from the slot before the call, and the array then releases that element
    // with its own free function.
    EXPECT_EQ(pbuf_remove(pb, pb->ptr[1]), 1);
    EXPECT_EQ(slots(pb), "1,3");
    int other = 3;
    EXPECT_EQ(pbuf_remove(pb, &other), 0) << "equal value, different pointer";
    EXPECT_EQ(pbuf_remove(pb, nullptr), 0);
    pbuf_free(pb);
}

TEST_F(Pbuf, Extract) {
    pbuf_t *pb = make({1, 2, 3});
    pbuf_append(pb, pb->ptr[0]);
    // Slot 3 holds the same pointer as slot 0. Both go, so the caller becomes the sole owner and
    // may delete the element.
    void *first = pbuf_extractfirst(pb);
    EXPECT_EQ(val(first), 1);
    EXPECT_EQ(slots(pb), "2,3") << "every slot holding it is gone";
    void *last = pbuf_extractlast(pb);
    EXPECT_EQ(val(last), 3);
    EXPECT_EQ(slots(pb), "2");
    EXPECT_TRUE(Releases::log.empty());
    delete static_cast<int *>(first);
    delete static_cast<int *>(last);

    pbuf_putat(pb, 0, nullptr);
    pbuf_putat(pb, 1, num(5));
    EXPECT_EQ(slots(pb), "-,5");
    // A NULL result does not prove the array empty: here the 5 is still in slot 1. A loop that
    // extracts until NULL would stop early on an array with gaps.
    EXPECT_EQ(pbuf_extractfirst(pb), nullptr) << "slot 0 is NULL";
    pbuf_clear(pb);
    EXPECT_EQ(pbuf_extractfirst(pb), nullptr);
    EXPECT_EQ(pbuf_extractlast(pb), nullptr);
    pbuf_free(pb);
}

TEST_F(Pbuf, SortAndUnique) {
    pbuf_t *pb = make({5, 3, 5, 1, 3, 3});
    pbuf_append(pb, nullptr);
    pbuf_append(pb, num(9));
    // Takes out the NULL before sorting, as cmp_slots would read through it.
    pbuf_compress(pb);
    pbuf_sort(pb, cmp_slots);
    EXPECT_EQ(slots(pb), "1,3,3,3,5,5,9");
    pbuf_putat(pb, 1, nullptr);
    // Starts from "1,-,3,3,5,5,9", with equal elements side by side after the sort. The NULL slot
    // goes without being compared, and one 3 and one 5 are released.
    pbuf_unique(pb, cmp_slots);
    EXPECT_EQ(slots(pb), "1,3,5,9");
    EXPECT_EQ(Releases::log, (std::vector<int>{3, 3, 5})) << "one by putat, two by unique";
    expect_sound(pb);
    pbuf_free(pb);

    // Ordering by address with the offered functions.
    int arr[4];
    pbuf_t *addr = pbuf_create(4, 8, PBUF_NOFREE);
    // The integers are never read, so arr can stay uninitialised; the addresses alone are
    // compared.
    for (int i : {2, 0, 3, 1}) pbuf_append(addr, &arr[i]);
    // This variant takes slot addresses like cmp_slots, while pbuf_diff_pointer below takes the
    // elements themselves.
    pbuf_sort(addr, pbuf_diff_pointer2);
    for (int i = 0; i < 4; i++) EXPECT_EQ(addr->ptr[i], &arr[i]);
    EXPECT_EQ(pbuf_diff_pointer(&arr[1], &arr[0]), 1);
    EXPECT_EQ(pbuf_diff_pointer(&arr[0], &arr[1]), -1);
    EXPECT_EQ(pbuf_diff_pointer(&arr[0], &arr[0]), 0);
    EXPECT_EQ(pbuf_find(addr, pbuf_cmp_pointer, &arr[3]), &arr[3]);
    EXPECT_EQ(pbuf_find(addr, pbuf_cmp_pointer, &addr), nullptr);
    pbuf_free(addr);
}

TEST_F(Pbuf, RandomizeMovesEveryElement) {
    pbuf_t *pb = make({1, 2});
    for (int round = 0; round < 20; round++) {
        pbuf_randomize(pb);
        // With two elements the sole arrangement that moves both is the swap, so the order
        // alternates, starting with "2,1" in round 0.
        EXPECT_EQ(slots(pb), round % 2 ? "1,2" : "2,1");
    }
    pbuf_free(pb);

    pb = pbuf_create(64, 8, Releases::func);
    for (int i = 0; i < 50; i++) pbuf_append(pb, num(i));
    std::map<int, int> seen_at_zero;
    for (int round = 0; round < 30; round++) {
        std::vector<void *> before(pb->ptr, pb->ptr + pb->used);
        pbuf_randomize(pb);
        // Multisets ignore order, so equality shows that no element was lost or doubled; the loop
        // below then checks that none kept its slot.
        std::multiset<void *> a(before.begin(), before.end()), b(pb->ptr, pb->ptr + pb->used);
        EXPECT_EQ(a, b);
        for (int i = 0; i < pb->used; i++) EXPECT_NE(pb->ptr[i], before[i]);
        seen_at_zero[val(pb->ptr[0])]++;
    }
    EXPECT_GT(seen_at_zero.size(), 3u) << "the shuffle draws random positions";
    pbuf_free(pb);

    pb = make({4});
    pbuf_randomize(pb);
    // A single element has nowhere to go, so it is the exception to the rule that each one moves.
    EXPECT_EQ(slots(pb), "4");
    pbuf_free(pb);
}

TEST_F(Pbuf, VisitorsSkipNullSlots) {
    pbuf_t *pb = make({1, 2});
    // Leaves slot 2 NULL. The visitors and the predicate below read through their argument, so
    // being called for that slot would crash.
    pbuf_putat(pb, 3, num(4));
    int sum = 0;
    pbuf_foreach_ro(
        pb, [](const void *obj, void *arg) { *static_cast<int *>(arg) += val(obj); }, &sum);
    EXPECT_EQ(sum, 7);
    pbuf_foreach(
        pb, [](void *obj, void *) { *static_cast<int *>(obj) *= 10; }, nullptr);
    EXPECT_EQ(slots(pb), "10,20,-,40");
    EXPECT_EQ(val(pbuf_find_rw(pb, is_even, nullptr)), 10);
    pbuf_free(pb);
}

// Every call that changes the size leaves the size read without a lock equal to the array's.
TEST_F(Pbuf, SizeReadWithoutTheLockFollowsEveryChange) {
    static int elems[8];
    pbuf_t *pb = pbuf_create(2, 8, PBUF_NOFREE);
    pbuf_t *tail = pbuf_create(2, 8, PBUF_NOFREE);
    pbuf_append(tail, &elems[6]);
    pbuf_append(tail, &elems[7]);
    // The steps share the two arrays and run in this order, each starting from what the one before
    // left. Adding or moving one changes the expected sizes below from that point on.
    const std::vector<std::pair<const char *, std::function<void()>>> steps = {
        {"append", [&] { pbuf_append(pb, &elems[0]); }},
        {"insert", [&] { pbuf_insert(pb, &elems[1]); }},
        {"putat past the end", [&] { pbuf_putat(pb, 5, &elems[2]); }},
        {"putat NULL at the end", [&] { pbuf_putat(pb, 5, nullptr); }},
        {"putat NULL past the end", [&] { pbuf_putat(pb, 9, nullptr); }},
        {"appendall", [&] { pbuf_appendall(pb, tail); }},
        {"move right", [&] { pbuf_move(pb, 2); }},
        {"move left", [&] { pbuf_move(pb, -3); }},
        {"clearat last", [&] { pbuf_clearat(pb, pbuf_size(pb) - 1); }},
        {"putat NULL inside", [&] { pbuf_putat(pb, 0, nullptr); }},
        {"compress", [&] { pbuf_compress(pb); }},
        {"append again", [&] { pbuf_append(pb, &elems[3]); }},
        {"appendall self", [&] { pbuf_appendall(pb, pb); }},
        {"sort", [&] { pbuf_sort(pb, pbuf_diff_pointer2); }},
        {"unique", [&] { pbuf_unique(pb, pbuf_diff_pointer2); }},
        {"extractlast", [&] { pbuf_extractlast(pb); }},
        {"append a third", [&] { pbuf_append(pb, &elems[4]); }},
        {"remove2", [&] { pbuf_remove2(pb, &elems[4], PBUF_NOFREE); }},
        {"removebyfunc2 unpacked",
         [&] {
             pbuf_removebyfunc2(
                 pb, [](void *, void *) { return 1; }, nullptr, PBUF_NOFREE, 0);
         }},
        {"append after emptying", [&] { pbuf_append(pb, &elems[5]); }},
        {"extractfirst", [&] { pbuf_extractfirst(pb); }},
        {"append once more", [&] { pbuf_append(pb, &elems[5]); }},
        {"clear", [&] { pbuf_clear(pb); }},
    };
    std::vector<int> sizes;
    for (const auto &[what, step] : steps) {
        step();
        EXPECT_EQ(pbuf_size_atomic(pb), pbuf_size(pb)) << what;
        EXPECT_EQ(pbuf_size_atomic(pb), pb->used) << what;
        sizes.push_back(pbuf_size(pb));
    }
    // Storing at 5 makes the size 6, and NULL there brings it back to 2; NULL at 9 must not grow
    // it. The tail makes 4, the moves give 6 and then 3. Self-append doubles 2 to 4, and unique
    // halves it again. The unpacked removal ends at 0 since the slots it empties are all trailing.
    EXPECT_EQ(sizes, (std::vector<int>{1, 2, 6, 2, 2, 4, 6, 3, 2, 2, 1, 2,
                                       4, 4, 2, 1, 2, 1, 0, 1, 0, 1, 0}));
    EXPECT_EQ(pbuf_size_atomic(nullptr), 0);
    pbuf_free(tail);
    pbuf_free(pb);
}

// Several threads change arrays under a lock while others read the size without it: every
// size read is one the array had between two changes (a change stores its size once, never
// a value on the way), and sizes in order of reading never go back in time.
TEST_F(Pbuf, SizeReadWithoutTheLockIsOneTheArrayHad) {
    static int elems[64];
    pbuf_t *pb = pbuf_create(4, 8, PBUF_NOFREE);
    std::mutex lock;
    const int writers = 3, changes = 40000;
    // history[v] is the size after change v, written under the lock before version is v.
    std::vector<int> history(size_t(writers * changes + 1), -1);
    // Version 0 stands for the empty array before any change, so a reader that starts early still
    // has an entry to match.
    history[0] = 0;
    std::atomic<int> version{0};
    std::atomic<bool> done{false};
    struct Sample {
        int from, size, to;
    };
    auto change = [&](unsigned seed) {
        for (int i = 0; i < changes; i++) {
            // Unsigned arithmetic wraps by definition, so each thread gets a repeatable sequence
            // from its seed, though the interleaving differs from run to run.
            seed = seed * 1103515245u + 12345u;
            // Held to the end of the loop body, so the array change, its history entry and the
            // version number advance as one step among the writers.
            std::lock_guard<std::mutex> g(lock);
            int n = pbuf_size(pb);
            // One call a change: sizes between two calls of one locked change are sizes the
            // array had, too, but the history here is kept per change.
            switch ((seed >> 16) % 9) {
                case 0:
                case 1:
                case 2:
                    // The limit keeps the array small, so that removals, gaps and growth keep
                    // alternating.
                    if (n < 40) pbuf_append(pb, &elems[i % 64]);
                    break;
                case 3:
                    pbuf_extractlast(pb);
                    break;
                case 4:
                    // With NULL slots before it, the run of trailing NULLs goes at once.
                    if (n > 0) pbuf_putat(pb, n - 1, nullptr);
                    break;
                case 5:
                    if (n > 0) pbuf_putat(pb, int((seed >> 8) % unsigned(n)), nullptr);
                    break;
                case 6:
                    pbuf_compress(pb);
                    break;
                case 7:
                    pbuf_move(pb, n > 10 ? -5 : 3);
                    break;
                default:
                    // Clearing happens in just one of 16 such draws, which leaves the array time
                    // to fill up.
                    if ((seed >> 24) % 16 == 0) pbuf_clear(pb);
                    break;
            }
            // Relaxed is enough because writers alone change version, and they do so under the
            // lock.
            int v = version.load(std::memory_order_relaxed) + 1;
            history[size_t(v)] = pbuf_size(pb);
            // Pairs with the readers' acquire loads: a reader that gets v also sees the size
            // stored by change v or a later one. That makes from a valid lower bound.
            version.store(v, std::memory_order_release);
        }
    };
    // One vector per reader, so samples need no lock. The outer vector is not resized afterwards,
    // which keeps the pointers handed to the threads valid.
    std::vector<std::vector<Sample>> seen(2);
    auto read = [&](std::vector<Sample> *out) {
        // Bounded: the writers end, and the reader with them.
        while (!done.load(std::memory_order_acquire) && out->size() < 2000000) {
            int from = version.load(std::memory_order_acquire);
            int size = pbuf_size_atomic(pb);
            int to = version.load(std::memory_order_acquire);
            out->push_back({from, size, to});
        }
    };
    std::vector<std::thread> threads;
    // Readers start before the writers, and done is set once the writers are joined, so the reads
    // overlap the changes.
    for (auto &s : seen) threads.emplace_back(read, &s);
    std::vector<std::thread> ws;
    for (int w = 0; w < writers; w++) ws.emplace_back(change, 7u + unsigned(w) * 31u);
    for (auto &t : ws) t.join();
    done.store(true, std::memory_order_release);
    for (auto &t : threads) t.join();
    const int last = version.load();
    ASSERT_EQ(last, writers * changes);
    int bad = 0;
    size_t samples = 0;
    for (const auto &s : seen) {
        int newest = 0;  // the oldest change the next read may show
        for (const Sample &x : s) {
            samples++;
            // The read sees change from at least; it may see one change past to, whose
            // version was not yet stored.
            int hi = x.to + 1 > last ? last : x.to + 1;
            // Starting at newest is what catches a read going back in time: a size that fits an
            // older change alone is no longer accepted.
            int lo = x.from > newest ? x.from : newest;
            int found = -1;
            // Takes the earliest match, which leaves later reads the widest range and avoids false
            // alarms when sizes recur. With history 0,1,2,1 and newest 2, a read of 1 matches
            // change 3, not change 1.
            for (int v = lo; v <= hi && found < 0; v++)
                if (history[size_t(v)] == x.size) found = v;
            if (found < 0) {
                // Counts all bad reads but describes the first five, so a broken build does not
                // flood the output.
                if (bad++ < 5)
                    ADD_FAILURE() << "size " << x.size << " read between changes " << x.from
                                  << " and " << x.to;
                continue;
            }
            newest = found;
        }
    }
    EXPECT_EQ(bad, 0) << "of " << samples << " reads";
    // Without this the test could pass with hardly any reads taken.
    EXPECT_GT(samples, 1000u) << "the reads ran while the array changed";
    EXPECT_EQ(pbuf_size_atomic(pb), history[size_t(last)]);
    pbuf_free(pb);
}
