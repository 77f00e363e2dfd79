// Option sets against a std::unordered_map<int, std::string> doing the same work on 40
// options: adding them, reading each by key, replacing each value, and the three in a row.
// The Sparse rows read the same 40 keys from a set of 8, as the engine reads an entry's
// option list, where most keys asked for are absent. Compare the per-item times of the
// Holder and Map rows of one run.
#include <benchmark/benchmark.h>

#include <string>
#include <unordered_map>
#include <vector>

#include "messages/option.h"
#include "ratio.h"

namespace {

// All the benchmarks here count 40 items per iteration, the sparse ones included, so both rows of
// a pair are divided by the same number. A key list given to read_every_key must therefore hold
// exactly this many keys, or its per-item time comes out wrong.
constexpr int kOptions = 40;

// Keys spread like a message's options; values short like most option texts.
const std::vector<int> &keys() {
    static const std::vector<int> k = [] {
        std::vector<int> v;
        // 229 is prime, so the 40 multiples of 37 leave 40 different remainders and no key
        // repeats; adding 1 keeps the keys within 1 to 229. For i = 0, 1 and 6 the keys are 1, 38
        // and 223, and i = 7 wraps round to 31.
        for (int i = 0; i < kOptions; i++) v.push_back(1 + (i * 37) % 229);
        return v;
    }();
    return k;
}

// variant indexes the array unchecked and must be 0 or 1. Both sets hold texts of equal lengths, 7
// bytes up to index 9 and 8 bytes from there on, so a replacement changes a value's bytes but not
// its size. The array is built on the first call, and references to it stay valid afterwards.
const std::vector<std::string> &values(int variant) {
    static const std::vector<std::string> v[2] = {[] {
                                                      std::vector<std::string> s;
                                                      for (int i = 0; i < kOptions; i++)
                                                          s.push_back("value-" + std::to_string(i));
                                                      return s;
                                                  }(),
                                                  [] {
                                                      std::vector<std::string> s;
                                                      for (int i = 0; i < kOptions; i++)
                                                          s.push_back("other-" + std::to_string(i));
                                                      return s;
                                                  }()};
    return v[variant];
}

void fill(qrp_oh_t *oh) {
    const auto &k = keys();
    const auto &v = values(0);
    for (int i = 0; i < kOptions; i++)
        qrp_option_add2(oh, k[i], v[i].data(), static_cast<int>(v[i].size()));
}

// For a new key operator[] first creates an empty string, then the assignment copies the text into
// it. On a map that already holds the keys this would overwrite values instead of adding them, so
// the Set and Lifecycle runs need a new map in each iteration.
void fill(std::unordered_map<int, std::string> &m) {
    const auto &k = keys();
    const auto &v = values(0);
    for (int i = 0; i < kOptions; i++) m[k[i]] = v[i];
}

// Allocating and freeing the holder lie inside the timed loop, so an item's time is one add plus a
// fortieth of both.
void BM_Holder_Set(benchmark::State &state) {
    for (auto _ : state) {
        qrp_oh_t *oh = qrp_options_alloc(kOptions);
        fill(oh);
        benchmark::DoNotOptimize(oh);
        qrp_options_free(oh);
    }
    state.SetItemsProcessed(state.iterations() * kOptions);
}
BENCHMARK(BM_Holder_Set);

void BM_Map_Set(benchmark::State &state) {
    for (auto _ : state) {
        std::unordered_map<int, std::string> m;
        // Reserving for 40 keys keeps the map from rehashing while it fills, the counterpart of
        // the count given to qrp_options_alloc. The map's destructor runs at the end of the loop
        // body and is timed too, as qrp_options_free is.
        m.reserve(kOptions);
        fill(m);
        benchmark::DoNotOptimize(m);
    }
    state.SetItemsProcessed(state.iterations() * kOptions);
}
BENCHMARK(BM_Map_Set);

// Reads every key of k from the holder, then frees it.
void read_every_key(benchmark::State &state, qrp_oh_t *oh, const std::vector<int> &k) {
    for (auto _ : state) {
        for (int key : k) {
            int len;
            const char *p = qrp_oh_get2(oh, key, &len);
            benchmark::DoNotOptimize(p);
            benchmark::DoNotOptimize(len);
        }
    }
    // Reads of absent keys count as items as well.
    state.SetItemsProcessed(state.iterations() * kOptions);
    qrp_options_free(oh);
}

void BM_Holder_Get(benchmark::State &state) {
    qrp_oh_t *oh = qrp_options_alloc(kOptions);
    fill(oh);
    const auto &k = keys();
    // read_every_key frees oh, so this function must neither use nor free it after the call.
    read_every_key(state, oh, k);
}
BENCHMARK(BM_Holder_Get);

// The same reads from a hash map, the baseline.
void read_every_key(benchmark::State &state, const std::unordered_map<int, std::string> &m,
                    const std::vector<int> &k) {
    for (auto _ : state) {
        for (int key : k) {
            // One lookup serves both the pointer and the length. An absent key yields nullptr and
            // 0, which is the outcome of most reads in the sparse run.
            auto it = m.find(key);
            const char *p = it == m.end() ? nullptr : it->second.data();
            int len = it == m.end() ? 0 : static_cast<int>(it->second.size());
            benchmark::DoNotOptimize(p);
            benchmark::DoNotOptimize(len);
        }
    }
    state.SetItemsProcessed(state.iterations() * kOptions);
}

void BM_Map_Get(benchmark::State &state) {
    std::unordered_map<int, std::string> m;
    fill(m);
    const auto &k = keys();
    read_every_key(state, m, k);
}
BENCHMARK(BM_Map_Get);

// The sparse sets take every fifth key, at indexes 0, 5 and so on up to 35; a ninth entry would
// index 40, past the end of the list. Of the 40 reads in a pass, 8 find their key and 32 miss.
constexpr int kSparse = 8;

void BM_Holder_GetSparse(benchmark::State &state) {
    qrp_oh_t *oh = qrp_options_alloc(kSparse);
    const auto &k = keys();
    const auto &v = values(0);
    for (int i = 0; i < kSparse; i++)
        qrp_option_add2(oh, k[i * 5], v[i].data(), static_cast<int>(v[i].size()));
    read_every_key(state, oh, k);
}
BENCHMARK(BM_Holder_GetSparse);

void BM_Map_GetSparse(benchmark::State &state) {
    std::unordered_map<int, std::string> m;
    const auto &k = keys();
    const auto &v = values(0);
    for (int i = 0; i < kSparse; i++) m[k[i * 5]] = v[i];
    read_every_key(state, m, k);
}
BENCHMARK(BM_Map_GetSparse);

void BM_Holder_Replace(benchmark::State &state) {
    qrp_oh_t *oh = qrp_options_alloc(kOptions);
    fill(oh);
    const auto &k = keys();
    int variant = 0;
    for (auto _ : state) {
        // Goes 1, 0, 1 and so on: the first pass writes the "other-" texts over the "value-" texts
        // left by fill, and the second writes them back. No pass stores a text that is already
        // there.
        variant ^= 1;
        const auto &v = values(variant);
        for (int i = 0; i < kOptions; i++)
            qrp_option_replace2(oh, k[i], v[i].data(), static_cast<int>(v[i].size()));
    }
    state.SetItemsProcessed(state.iterations() * kOptions);
    qrp_options_free(oh);
}
BENCHMARK(BM_Holder_Replace);

void BM_Map_Replace(benchmark::State &state) {
    std::unordered_map<int, std::string> m;
    fill(m);
    const auto &k = keys();
    int variant = 0;
    for (auto _ : state) {
        variant ^= 1;
        const auto &v = values(variant);
        for (int i = 0; i < kOptions; i++) m[k[i]].assign(v[i].data(), v[i].size());
        // Makes the compiler assume that memory is read here, so that it does not drop one pass's
        // writes because the next pass overwrites them.
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * kOptions);
}
BENCHMARK(BM_Map_Replace);

// A message's life in short: the set is built, every option read once and replaced once.
void BM_Holder_Lifecycle(benchmark::State &state) {
    const auto &k = keys();
    // fill stores variant 0, so replacing with variant 1 changes each value.
    const auto &v = values(1);
    for (auto _ : state) {
        qrp_oh_t *oh = qrp_options_alloc(kOptions);
        fill(oh);
        for (int key : k) benchmark::DoNotOptimize(qrp_oh_get(oh, key));
        for (int i = 0; i < kOptions; i++)
            qrp_option_replace2(oh, k[i], v[i].data(), static_cast<int>(v[i].size()));
        qrp_options_free(oh);
    }
    // An item here is one add, one read, one replacement and a share of allocating and freeing, so
    // its time compares with the other Lifecycle row and not with a Get or Set row.
    state.SetItemsProcessed(state.iterations() * kOptions);
}
BENCHMARK(BM_Holder_Lifecycle);

void BM_Map_Lifecycle(benchmark::State &state) {
    const auto &k = keys();
    const auto &v = values(1);
    for (auto _ : state) {
        std::unordered_map<int, std::string> m;
        m.reserve(kOptions);
        fill(m);
        for (int key : k) {
            auto it = m.find(key);
            benchmark::DoNotOptimize(it == m.end() ? nullptr : it->second.data());
        }
        for (int i = 0; i < kOptions; i++) m[k[i]].assign(v[i].data(), v[i].size());
        benchmark::DoNotOptimize(m);
    }
    state.SetItemsProcessed(state.iterations() * kOptions);
}
BENCHMARK(BM_Map_Lifecycle);

}  // namespace

// Each pair names the holder's benchmark first and the map's second. BENCHMARK registers a
// function under its own name, so renaming one means changing the string here too.
int main(int argc, char **argv) {
    return kuvbench::run_with_ratios(argc, argv,
                                     {{"BM_Holder_Set", "BM_Map_Set"},
                                      {"BM_Holder_Get", "BM_Map_Get"},
                                      {"BM_Holder_GetSparse", "BM_Map_GetSparse"},
                                      {"BM_Holder_Replace", "BM_Map_Replace"},
                                      {"BM_Holder_Lifecycle", "BM_Map_Lifecycle"}});
}
