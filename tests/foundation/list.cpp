// The list front end over both back ends: insertion orders, lookups and extractions, the
// "changed" mark and waits, ownership of items, refused operations, and use by many threads.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "foundation/avl/avl-tarnel.h"
#include "foundation/list.h"
#include "foundation/memory.h"
#include "support/lists.h"
#include "support/logcapture.h"

namespace {

struct Item {
    int key;
    int tag;  // tells equal keys apart
};

int cmp_key(const void *a, const void *b) {
    int ka = static_cast<const Item *>(a)->key, kb = static_cast<const Item *>(b)->key;
    return ka < kb ? -1 : ka > kb ? 1 : 0;
}

int tag_is(void *item, void *arg) {
    return static_cast<Item *>(item)->tag == *static_cast<int *>(arg);
}

int key_is_odd(void *item, void *) {
    return static_cast<Item *>(item)->key % 2 != 0;
}

int never(void *, void *) {
    return 0;
}

void collect_tag(void *item, void *arg) {
    static_cast<std::vector<int> *>(arg)->push_back(static_cast<Item *>(item)->tag);
}

std::vector<int> tags(list_t *l) {
    std::vector<int> v;
    list_foreach(l, collect_tag, &v);
    return v;
}

std::vector<int> tags(pbuf_t *p) {
    std::vector<int> v;
    for (int i = 0; i < pbuf_size(p); i++) v.push_back(static_cast<Item *>(pbuf_getat(p, i))->tag);
    return v;
}

// Drains the list with list_extractfirst, returning the tags in the order they came.
std::vector<int> drain(list_t *l) {
    std::vector<int> v;
    while (void *p = list_extractfirst(l)) v.push_back(static_cast<Item *>(p)->tag);
    return v;
}

class ListTest : public testing::Test {
   protected:
    void SetUp() override { kuvtest::register_list_types(); }
    // Items live here so that lists created with LIST_NOFREE can refer to them.
    Item items[16];
    Item *item(int tag, int key) {
        items[tag] = {key, tag};
        return &items[tag];
    }
};

}  // namespace

TEST_F(ListTest, UnknownTypeGivesNoList) {
    kuvtest::LogCapture log;
    EXPECT_EQ(list_create(static_cast<listtype_t>(7), cmp_key, nullptr), nullptr);
    EXPECT_EQ(list_create_fast(static_cast<listtype_t>(7), cmp_key), nullptr);
    EXPECT_EQ(log.messages(), (std::vector<std::string>{
                                  "list_create: Internal error: Can't find list type 7\n",
                                  "list_create_fast: Internal error: Can't find list type 7\n"}));
    ASSERT_EQ(log.lines().size(), 2u);
    EXPECT_EQ(log.lines()[0].flags, XLOG_ERROR);
}

TEST_F(ListTest, UnorderedLinkedListInsertsAtHeadAndInsertxAtTail) {
    list_t *lifo = list_create(LISTTYPE_LL, nullptr, LIST_NOFREE);
    list_t *fifo = list_create(LISTTYPE_LL, nullptr, LIST_NOFREE);
    for (int t = 1; t <= 4; t++) {
        EXPECT_EQ(list_insert(lifo, item(t, 0)), 0);
        EXPECT_EQ(list_insertx(fifo, item(t, 0)), 0);
    }
    EXPECT_EQ(list_size(lifo), 4);
    EXPECT_EQ(drain(lifo), (std::vector<int>{4, 3, 2, 1}));
    EXPECT_EQ(drain(fifo), (std::vector<int>{1, 2, 3, 4}));
    EXPECT_EQ(list_size(fifo), 0);
    list_destroy(lifo);
    list_destroy(fifo);
}

TEST_F(ListTest, OrderedLinkedListPlacesEqualItemsByInsertKind) {
    list_t *l = list_create(LISTTYPE_LL, cmp_key, LIST_NOFREE);
    // keys 1, 2, 2, 3 (tags 1..4), inserted out of order
    list_insert(l, item(4, 3));
    list_insert(l, item(1, 1));
    list_insertx(l, item(2, 2));
    list_insertx(l, item(3, 2));
    ASSERT_EQ(tags(l), (std::vector<int>{1, 2, 3, 4}));
    list_insert(l, item(5, 2));   // before the first 2
    list_insertx(l, item(6, 2));  // after the last 2
    list_insert(l, item(7, 9));   // larger than all: at the tail
    list_insertx(l, item(8, 0));  // smaller than all: at the head
    EXPECT_EQ(tags(l), (std::vector<int>{8, 1, 5, 2, 3, 6, 4, 7}));
    list_destroy(l);
}

TEST_F(ListTest, TreeListGivesEqualItemsBackInInsertionOrder) {
    list_t *l = list_create(LISTTYPE_AVL_TARNEL, cmp_key, LIST_NOFREE);
    int keys[] = {5, 2, 5, 8, 5, 2, 1, 5};
    for (int t = 0; t < 8; t++) list_insert(l, item(t, keys[t]));
    EXPECT_EQ(tags(l), (std::vector<int>{6, 1, 5, 0, 2, 4, 7, 3}));
    EXPECT_EQ(drain(l), (std::vector<int>{6, 1, 5, 0, 2, 4, 7, 3}));
    list_destroy(l);
}

// Lookups and extractions behave alike on both ordered back ends.
class OrderedListTest : public ListTest, public testing::WithParamInterface<listtype_t> {};

TEST_P(OrderedListTest, FindExtractAndExtractByTestInListOrder) {
    list_t *l = list_create(GetParam(), cmp_key, LIST_NOFREE);
    int keys[] = {40, 10, 30, 20, 50, 11};
    for (int t = 0; t < 6; t++) list_insert(l, item(t, keys[t]));
    EXPECT_EQ(tags(l), (std::vector<int>{1, 5, 3, 2, 0, 4}));

    Item probe{30, -1};
    EXPECT_EQ(list_find(l, &probe), &items[2]);
    EXPECT_EQ(list_size(l), 6);
    EXPECT_EQ(list_extract(l, &probe), &items[2]);
    EXPECT_EQ(list_extract(l, &probe), nullptr);
    EXPECT_EQ(list_find(l, &probe), nullptr);

    int tag = 4;
    EXPECT_EQ(list_extractbyfunc(l, tag_is, &tag), &items[4]);
    EXPECT_EQ(list_extractbyfunc(l, tag_is, &tag), nullptr);
    // the first odd key in list order is 11 (tag 5), not the earlier-inserted ones
    EXPECT_EQ(list_extractbyfunc(l, key_is_odd, nullptr), &items[5]);
    EXPECT_EQ(tags(l), (std::vector<int>{1, 3, 0}));
    EXPECT_EQ(list_size(l), 3);
    list_destroy(l);
}

// A back end that keeps nothing apart takes the first item in order that passes both tests.
TEST_P(OrderedListTest, ExtractReadyWithoutReadySideAppliesBothTests) {
    list_t *l = list_create(GetParam(), cmp_key, LIST_NOFREE);
    int keys[] = {41, 10, 31, 21, 50};
    for (int t = 0; t < 5; t++) list_insert(l, item(t, keys[t]));
    int tag = 0;
    struct timeval now = {0, 0};
    EXPECT_EQ(list_extractready(l, &now, key_is_odd, tag_is, &tag, nullptr), &items[0]);
    EXPECT_EQ(list_extractready(l, &now, key_is_odd, never, &tag, nullptr), nullptr);
    tag = 1;
    EXPECT_EQ(list_extractready(l, &now, key_is_odd, tag_is, &tag, nullptr), nullptr);
    EXPECT_EQ(list_size(l), 4);
    list_destroy(l);
}

TEST_P(OrderedListTest, ExtractAllTakesMatchesInListOrder) {
    list_t *l = list_create(GetParam(), cmp_key, LIST_NOFREE);
    int keys[] = {7, 4, 1, 6, 3, 2, 5};
    for (int t = 0; t < 7; t++) list_insert(l, item(t, keys[t]));
    pbuf_t *odd = list_extractall(l, key_is_odd, nullptr);
    ASSERT_NE(odd, nullptr);
    EXPECT_EQ(tags(odd), (std::vector<int>{2, 4, 6, 0}));  // keys 1, 3, 5, 7
    pbuf_free(odd);                                        // the array does not own the items
    EXPECT_EQ(tags(l), (std::vector<int>{5, 1, 3}));
    EXPECT_EQ(list_size(l), 3);

    pbuf_t *none = list_extractall(l, never, nullptr);
    if (GetParam() == LISTTYPE_LL) {
        EXPECT_EQ(none, nullptr);
    } else {
        ASSERT_NE(none, nullptr);
        EXPECT_EQ(pbuf_size(none), 0);
    }
    pbuf_free(none);
    EXPECT_EQ(list_size(l), 3);
    list_destroy(l);
}

TEST_P(OrderedListTest, DestroyReleasesRemainingItems) {
    static int released;
    released = 0;
    auto count = [](void *p) {
        ++released;
        zot_free(p);
    };
    auto make = [](int key) {
        Item *it = static_cast<Item *>(zot_malloc(sizeof(Item)));
        *it = {key, 0};
        return it;
    };
    list_t *l = list_create(GetParam(), cmp_key, count);
    for (int k = 0; k < 20; k++) list_insert(l, make(k % 7));
    zot_free(list_extractfirst(l));
    list_destroy(l);
    EXPECT_EQ(released, 19);

    // no release function: zot_free (the sanitizer build reports a leak otherwise)
    l = list_create_fast(GetParam(), cmp_key);
    for (int k = 0; k < 20; k++) list_insert(l, make(k));
    list_destroy(l);

    // LIST_NOFREE: the items are not the list's (these live in the fixture)
    l = list_create(GetParam(), cmp_key, LIST_NOFREE);
    for (int t = 0; t < 16; t++) list_insert(l, item(t, t));
    list_destroy(l);
}

INSTANTIATE_TEST_SUITE_P(BothBackEnds, OrderedListTest,
                         testing::Values(LISTTYPE_LL, LISTTYPE_AVL_TARNEL),
                         [](const testing::TestParamInfo<listtype_t> &i) {
                             return std::string(i.param == LISTTYPE_LL ? "Linked" : "Tree");
                         });

// A tree list has no second insertion and no search by test; the front end refuses those
// instead of calling a missing function, and the caller keeps its item.
TEST_F(ListTest, TreeListRefusesOperationsItCannotDo) {
    kuvtest::LogCapture log;
    list_t *l = list_create(LISTTYPE_AVL_TARNEL, cmp_key, LIST_NOFREE);
    list_insert(l, item(1, 1));
    EXPECT_EQ(list_insertx(l, item(2, 2)), -1);
    int tag = 1;
    EXPECT_EQ(list_search(l, tag_is, &tag), nullptr);
    EXPECT_EQ(list_size(l), 1);
    EXPECT_TRUE(log.contains("list_insertx: Internal error"));
    EXPECT_TRUE(log.contains("list_search: Internal error"));
    list_destroy(l);

    // without a comparison the tree cannot place items: refused, not crashed
    l = list_create(LISTTYPE_AVL_TARNEL, nullptr, LIST_NOFREE);
    EXPECT_EQ(list_insert(l, item(3, 3)), -1);
    EXPECT_EQ(list_find(l, &items[3]), nullptr);
    EXPECT_EQ(list_size(l), 0);
    list_destroy(l);

    l = list_create(LISTTYPE_LL, nullptr, LIST_NOFREE);
    list_insert(l, item(4, 4));
    tag = 4;
    EXPECT_EQ(list_search(l, tag_is, &tag), &items[4]);
    EXPECT_EQ(list_size(l), 1);                   // search leaves the item in place
    EXPECT_EQ(list_find(l, &items[4]), nullptr);  // no comparison: nothing is equal
    list_destroy(l);
}

TEST_F(ListTest, NullListDoesNothing) {
    int n = 0;
    EXPECT_EQ(list_insert(nullptr, &n), 0);
    EXPECT_EQ(list_insertx(nullptr, &n), 0);
    EXPECT_EQ(list_size(nullptr), 0);
    EXPECT_EQ(list_extractfirst(nullptr), nullptr);
    EXPECT_EQ(list_timed_extractfirst(nullptr, 10), nullptr);
    EXPECT_EQ(list_find(nullptr, &n), nullptr);
    EXPECT_EQ(list_extract(nullptr, &n), nullptr);
    EXPECT_EQ(list_search(nullptr, tag_is, &n), nullptr);
    EXPECT_EQ(list_extractbyfunc(nullptr, tag_is, &n), nullptr);
    EXPECT_EQ(list_extractall(nullptr, tag_is, &n), nullptr);
    EXPECT_EQ(list_timedwait(nullptr, 10), 0);
    EXPECT_EQ(list_lock(nullptr), 0);
    list_foreach(nullptr, collect_tag, &n);
    list_unlock(nullptr);
    list_wakeup(nullptr);
    list_destroy(nullptr);
    list_t *none = nullptr;
    list_unlock_ptr(&none);
    list_unlock_ptr(nullptr);
}

// The "changed" mark: a wakeup or list_insertx sets it so the next wait returns at once;
// extractions and an empty wait clear it; list_insert wakes waiters without setting it.
TEST_F(ListTest, TimedWaitFollowsTheChangedMark) {
    list_t *l = list_create(LISTTYPE_LL, nullptr, LIST_NOFREE);
    list_wakeup(l);
    EXPECT_EQ(list_timedwait(l, 2000), 0);        // marked: no wait, list empty
    EXPECT_EQ(list_timedwait(l, 20), ETIMEDOUT);  // the empty wait cleared the mark

    list_insertx(l, item(1, 1));
    EXPECT_EQ(list_timedwait(l, 2000), 1);  // marked and holding an item
    EXPECT_EQ(list_timedwait(l, 20), 1);    // still holding it: 1 even after waiting out
    list_extractfirst(l);                   // clears the mark

    list_insert(l, item(2, 2));
    list_extractfirst(l);
    EXPECT_EQ(list_timedwait(l, 20), ETIMEDOUT);

    list_setdirty(l, 1);
    EXPECT_EQ(list_timedwait(l, 2000), 0);
    list_destroy(l);
}

TEST_F(ListTest, TimedExtractFirstWaitsOutAnEmptyList) {
    list_t *l = list_create(LISTTYPE_LL, nullptr, LIST_NOFREE);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(list_timed_extractfirst(l, 100), nullptr);
    // only a lower bound: a loaded machine may wake the waiter late, never early
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(90));

    list_insert(l, item(1, 1));
    EXPECT_EQ(list_timed_extractfirst(l, 100), &items[1]);  // present: no wait
    list_destroy(l);
}

TEST_F(ListTest, TimedExtractFirstReturnsAnItemInsertedDuringTheWait) {
    list_t *l = list_create(LISTTYPE_LL, nullptr, LIST_NOFREE);
    void *got = nullptr;
    std::thread consumer([&] {
        for (int i = 0; i < 10 && !got; i++) got = list_timed_extractfirst(l, 2000);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    list_insert(l, item(1, 1));
    consumer.join();
    EXPECT_EQ(got, &items[1]);
    list_destroy(l);
}

namespace {

constexpr int kProducers = 4;
constexpr int kPerProducer = 5000;

struct Msg {
    int producer;
    int seq;
};

int cmp_msg(const void *a, const void *b) {
    auto *x = static_cast<const Msg *>(a), *y = static_cast<const Msg *>(b);
    if (x->seq != y->seq) return x->seq < y->seq ? -1 : 1;
    return x->producer - y->producer;
}

}  // namespace

// Producers insert while two consumers take with timed waits: every item arrives exactly
// once, and on a FIFO linked list each consumer sees each producer's items in order.
class ConcurrentListTest : public ListTest, public testing::WithParamInterface<listtype_t> {};

TEST_P(ConcurrentListTest, ProducersAndConsumersLoseAndDuplicateNothing) {
    listtype_t type = GetParam();
    list_t *l = list_create(type, type == LISTTYPE_LL ? nullptr : cmp_msg, LIST_NOFREE);
    std::vector<Msg> msgs(kProducers * kPerProducer);
    for (int p = 0; p < kProducers; p++)
        for (int s = 0; s < kPerProducer; s++) msgs[p * kPerProducer + s] = {p, s};

    std::vector<std::thread> threads;
    std::vector<std::vector<Msg *>> got(2);
    std::atomic<int> taken{0};
    for (int c = 0; c < 2; c++) {
        threads.emplace_back([&, c] {
            // bounded: stop after all arrived, or after many empty waits in a row
            for (int empty = 0; taken.load() < kProducers * kPerProducer && empty < 200;) {
                auto *m = static_cast<Msg *>(list_timed_extractfirst(l, 100));
                if (!m) {
                    empty++;
                    continue;
                }
                empty = 0;
                got[c].push_back(m);
                taken++;
            }
        });
    }
    for (int p = 0; p < kProducers; p++) {
        threads.emplace_back([&, p] {
            for (int s = 0; s < kPerProducer; s++) {
                Msg *m = &msgs[p * kPerProducer + s];
                if (type == LISTTYPE_LL)
                    list_insertx(l, m);
                else
                    list_insert(l, m);
            }
        });
    }
    for (auto &t : threads) t.join();

    std::set<Msg *> seen;
    for (auto &v : got)
        for (Msg *m : v) EXPECT_TRUE(seen.insert(m).second) << "duplicate " << m->producer;
    EXPECT_EQ(seen.size(), msgs.size());
    EXPECT_EQ(list_size(l), 0);
    if (type == LISTTYPE_LL) {
        for (auto &v : got) {
            std::vector<int> last(kProducers, -1);
            for (Msg *m : v) {
                EXPECT_GT(m->seq, last[m->producer]);
                last[m->producer] = m->seq;
            }
        }
    }
    list_destroy(l);
}

// Find-then-insert under the permanent lock: without it two threads would both miss the key
// and insert it twice.
TEST_P(ConcurrentListTest, PermanentLockMakesFindThenInsertAtomic) {
    struct Counter {
        int key;
        int hits;
    };
    auto cmp = [](const void *a, const void *b) {
        return static_cast<const Counter *>(a)->key - static_cast<const Counter *>(b)->key;
    };
    list_t *l = list_create(GetParam(), cmp, nullptr);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++) {
        threads.emplace_back([l] {
            for (int i = 0; i < 2000; i++) {
                Counter probe{i % 50, 0};
                list_t *held = list_lock(l) ? l : nullptr;
                auto *c = static_cast<Counter *>(list_find(l, &probe));
                if (c) {
                    c->hits++;
                } else {
                    c = static_cast<Counter *>(zot_malloc(sizeof(Counter)));
                    *c = {probe.key, 1};
                    list_insert(l, c);
                }
                list_unlock_ptr(&held);
                EXPECT_EQ(held, nullptr);
            }
        });
    }
    for (auto &t : threads) t.join();
    EXPECT_EQ(list_size(l), 50);
    int total = 0;
    list_foreach(
        l,
        [](void *item, void *arg) {
            *static_cast<int *>(arg) += static_cast<Counter *>(item)->hits;
        },
        &total);
    EXPECT_EQ(total, 8000);
    list_destroy(l);
}

INSTANTIATE_TEST_SUITE_P(BothBackEnds, ConcurrentListTest,
                         testing::Values(LISTTYPE_LL, LISTTYPE_AVL_TARNEL),
                         [](const testing::TestParamInfo<listtype_t> &i) {
                             return std::string(i.param == LISTTYPE_LL ? "Linked" : "Tree");
                         });
