// list_insert + list_extractfirst of 10^6 entries: the AVL back end against std::multiset and
// the linked back end against std::deque (each baseline behind one mutex and condition
// variable, as a shared queue needs), single-threaded and with 4 producers feeding one consumer.
// Times are the CPU time of the whole process (producers and consumer together), which a
// shared machine disturbs less than wall time; the ratios at the end compare each pair.
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "foundation/avl/avl-tarnel.h"
#include "foundation/list.h"
#include "ratio.h"

namespace {

constexpr int kEntries = 1000000;
constexpr int kProducers = 4;

void register_types() {
    static std::once_flag once;
    std::call_once(once, [] {
        list_add_registrar(LISTTYPE_LL, ll_register);
        list_add_registrar(LISTTYPE_AVL_TARNEL, avl_tarnel_register);
    });
}

// Entries are small integers carried in the item pointer (never 0), so no allocation per
// entry happens outside the containers themselves.
const std::vector<uintptr_t> &keys() {
    static std::vector<uintptr_t> k = [] {
        std::mt19937_64 rng(5);
        std::vector<uintptr_t> v(kEntries);
        for (auto &x : v) x = 1 + rng() % (1u << 30);
        return v;
    }();
    return k;
}

int cmp_uint(const void *a, const void *b) {
    auto x = reinterpret_cast<uintptr_t>(a), y = reinterpret_cast<uintptr_t>(b);
    return x < y ? -1 : x > y ? 1 : 0;
}

void *as_item(uintptr_t k) {
    return reinterpret_cast<void *>(k);
}

// Each producer inserts its share of the keys while the calling thread takes them all out.
template <typename Insert, typename Take>
void produce_and_consume(int producers, Insert insert, Take take) {
    const auto &k = keys();
    if (producers == 0) {
        for (uintptr_t x : k) insert(x);
        for (int i = 0; i < kEntries; i++) benchmark::DoNotOptimize(take());
        return;
    }
    std::vector<std::thread> threads;
    int share = kEntries / producers;
    for (int p = 0; p < producers; p++)
        threads.emplace_back([&, p] {
            for (int i = p * share; i < (p + 1) * share; i++) insert(k[i]);
        });
    for (int taken = 0; taken < share * producers;)
        if (take()) taken++;
    for (auto &t : threads) t.join();
}

void run_list(benchmark::State &state, listtype_t type) {
    register_types();
    int producers = static_cast<int>(state.range(0));
    for (auto _ : state) {
        list_t *l =
            list_create(type, type == LISTTYPE_AVL_TARNEL ? cmp_uint : nullptr, LIST_NOFREE);
        produce_and_consume(
            producers, [l](uintptr_t x) { list_insert(l, as_item(x)); },
            [l, producers]() {
                return producers ? list_timed_extractfirst(l, 100) : list_extractfirst(l);
            });
        list_destroy(l);
    }
    state.SetItemsProcessed(state.iterations() * kEntries);
}

// The baselines: the same work on a standard container behind a mutex and a condition.
template <typename Container, typename Push, typename Pop>
void run_std(benchmark::State &state, Push push, Pop pop) {
    int producers = static_cast<int>(state.range(0));
    for (auto _ : state) {
        Container c;
        std::mutex m;
        std::condition_variable cv;
        produce_and_consume(
            producers,
            [&](uintptr_t x) {
                std::lock_guard<std::mutex> g(m);
                push(c, x);
                cv.notify_all();
            },
            [&]() -> uintptr_t {
                std::unique_lock<std::mutex> g(m);
                if (c.empty()) {
                    if (!producers) return 0;
                    cv.wait_for(g, std::chrono::milliseconds(100));
                    if (c.empty()) return 0;
                }
                return pop(c);
            });
    }
    state.SetItemsProcessed(state.iterations() * kEntries);
}

void BM_ListAvl(benchmark::State &state) {
    run_list(state, LISTTYPE_AVL_TARNEL);
}

void BM_StdMultiset(benchmark::State &state) {
    run_std<std::multiset<uintptr_t>>(
        state, [](auto &c, uintptr_t x) { c.insert(x); },
        [](auto &c) {
            uintptr_t x = *c.begin();
            c.erase(c.begin());
            return x;
        });
}

void BM_ListLinked(benchmark::State &state) {
    run_list(state, LISTTYPE_LL);
}

// list_insert on an unordered linked list puts items at the head, and extractfirst takes
// the head: the deque does the same at its front.
void BM_StdDeque(benchmark::State &state) {
    run_std<std::deque<uintptr_t>>(
        state, [](auto &c, uintptr_t x) { c.push_front(x); },
        [](auto &c) {
            uintptr_t x = c.front();
            c.pop_front();
            return x;
        });
}

}  // namespace

// Argument: the number of producer threads (0: one thread inserts all, then takes all).
#define LIST_BENCH(fn)                  \
    BENCHMARK(fn)                       \
        ->Arg(0)                        \
        ->Arg(kProducers)               \
        ->Unit(benchmark::kMillisecond) \
        ->Iterations(1)                 \
        ->MeasureProcessCPUTime()
LIST_BENCH(BM_ListAvl);
LIST_BENCH(BM_StdMultiset);
LIST_BENCH(BM_ListLinked);
LIST_BENCH(BM_StdDeque);

int main(int argc, char **argv) {
    return kuvbench::run_with_ratios(argc, argv,
                                     {
                                         {"BM_ListAvl/0/iterations:1/process_time",
                                          "BM_StdMultiset/0/iterations:1/process_time"},
                                         {"BM_ListAvl/4/iterations:1/process_time",
                                          "BM_StdMultiset/4/iterations:1/process_time"},
                                         {"BM_ListLinked/0/iterations:1/process_time",
                                          "BM_StdDeque/0/iterations:1/process_time"},
                                         {"BM_ListLinked/4/iterations:1/process_time",
                                          "BM_StdDeque/4/iterations:1/process_time"},
                                     });
}
