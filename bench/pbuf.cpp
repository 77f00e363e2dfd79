// Sorted insertion into a pointer array of 10^5 elements, against std::set.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>
#include <set>
#include <vector>

#include "foundation/pbuf.h"
#include "ratio.h"

namespace {

constexpr int count = 100000;

// The array's elements are themselves pointers to int, so one dereference reaches the value.
// Comparing instead of subtracting gives -1, 0 or 1 without any risk of overflow.
int by_value(const void *a, const void *b) {
    int x = *static_cast<const int *>(a), y = *static_cast<const int *>(b);
    return x < y ? -1 : x > y;
}

// Without this the set would order its pointers by address, which for the shuffled keys is not the
// order of their values.
struct ByValue {
    bool operator()(const int *a, const int *b) const { return *a < *b; }
};

// Distinct keys in random or ascending order, the same for both contenders.
const std::vector<int> &keys(bool shuffled) {
    // The contenders store pointers into these vectors, so the vectors must not change once
    // filled. The keys are the even numbers 0 to 199998, which leaves the odd ones free for
    // extra(), and the fixed seed repeats the same shuffle in later runs.
    static std::vector<int> ascending, random;
    if (ascending.empty()) {
        for (int i = 0; i < count; i++) ascending.push_back(i * 2);
        random = ascending;
        std::shuffle(random.begin(), random.end(), std::mt19937(42));
    }
    return shuffled ? random : ascending;
}

// Fills a sorted array with 10^5 elements.
void BM_pbuf_sorted_fill(benchmark::State &state) {
    const std::vector<int> &k = keys(state.range(0));
    for (auto _ : state) {
        pbuf_t *pb = pbuf_create(4, 8, PBUF_NOFREE);
        // Set before the first append, since the order is kept as elements arrive. The ints belong
        // to the static vector, hence PBUF_NOFREE above.
        pb->func_sort = by_value;
        for (const int &v : k) pbuf_append(pb, const_cast<int *>(&v));
        benchmark::DoNotOptimize(pb->ptr);
        pbuf_free(pb);
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * count);
}

void BM_set_fill(benchmark::State &state) {
    const std::vector<int> &k = keys(state.range(0));
    for (auto _ : state) {
        std::set<const int *, ByValue> s;
        for (const int &v : k) s.insert(&v);
        benchmark::DoNotOptimize(s.size());
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * count);
}

// 1024 more elements into a sorted array that already holds 10^5 (the array is restored
// outside the timed part).
const std::vector<int> &extra() {
    static std::vector<int> odd;
    if (odd.empty())
        for (uint32_t i = 0; i < 1024; i++) odd.push_back(int(i * 2654435761u % (2 * count)) | 1);
    return odd;
}

// Tells the added elements from the original even ones, so a removal with it leaves just the 10^5
// keys.
int is_odd(const void *obj, const void *) {
    return *static_cast<const int *>(obj) & 1;
}

void BM_pbuf_insert_into_full(benchmark::State &state) {
    // The size asked for exceeds the 101024 pointers held at the peak of an iteration.
    pbuf_t *pb = pbuf_create(count + 2048, 8, PBUF_NOFREE);
    pb->func_sort = by_value;
    for (const int &v : keys(true)) pbuf_append(pb, const_cast<int *>(&v));
    for (auto _ : state) {
        for (const int &v : extra()) pbuf_append(pb, const_cast<int *>(&v));
        state.PauseTiming();
        pbuf_removebyfunc_ro(pb, is_odd, nullptr);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(extra().size()));
    pbuf_free(pb);
}

void BM_set_insert_into_full(benchmark::State &state) {
    std::set<const int *, ByValue> s;
    for (const int &v : keys(true)) s.insert(&v);
    for (auto _ : state) {
        for (const int &v : extra()) s.insert(&v);
        state.PauseTiming();
        // erase finds its element through ByValue, by value and not by address. It runs untimed,
        // so each timed part starts from the same 10^5 keys.
        for (const int &v : extra()) s.erase(&v);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(extra().size()));
}

}  // namespace

// Arg(1) selects the shuffled keys and Arg(0) the ascending ones. The argument becomes part of the
// benchmark's name, as in "BM_set_fill/1", and the pairs in main must spell it that way.
BENCHMARK(BM_pbuf_sorted_fill)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_set_fill)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_pbuf_insert_into_full);
BENCHMARK(BM_set_insert_into_full);

int main(int argc, char **argv) {
    return kuvbench::run_with_ratios(argc, argv,
                                     {
                                         {"BM_pbuf_sorted_fill/1", "BM_set_fill/1"},
                                         {"BM_pbuf_sorted_fill/0", "BM_set_fill/0"},
                                         {"BM_pbuf_insert_into_full", "BM_set_insert_into_full"},
                                     });
}
