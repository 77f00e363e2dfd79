// User data header codec on the common case, a concatenation header (8-bit reference and
// with ports), against a plain copy of the same bytes as the baseline of the run.
#include <benchmark/benchmark.h>

#include <string.h>

#include "foundation/vbuf.h"
#include "messages/udh.h"
#include "ratio.h"

namespace {

const unsigned char kConcat[] = {0x05, 0x00, 0x03, 0x2A, 0x03, 0x02};
const unsigned char kConcatPorts[] = {0x0B, 0x05, 0x04, 0x0B, 0x84, 0x23,
                                      0xF0, 0x00, 0x03, 0x2A, 0x03, 0x02};

template <size_t N>
void parse(benchmark::State &state, const unsigned char (&in)[N]) {
    udh_t *udh = udh_create(0);
    for (auto _ : state) {
        int consumed;
        udh = udh_parse(udh, in, &consumed, N);
        benchmark::DoNotOptimize(udh);
    }
    udh_free(udh);
}

void BM_Udh_ParseConcat(benchmark::State &state) {
    parse(state, kConcat);
}
BENCHMARK(BM_Udh_ParseConcat);

void BM_Udh_ParseConcatPorts(benchmark::State &state) {
    parse(state, kConcatPorts);
}
BENCHMARK(BM_Udh_ParseConcatPorts);

void BM_Udh_GenerateConcat(benchmark::State &state) {
    udh_t *udh = udh_parse(nullptr, kConcat, nullptr, sizeof(kConcat));
    vbuf_t out;
    vbuf_init0(&out);
    for (auto _ : state) {
        udh_generate(udh, &out);
        benchmark::DoNotOptimize(out.ptr);
    }
    vbuf_freeptr(&out);
    udh_free(udh);
}
BENCHMARK(BM_Udh_GenerateConcat);

// Baseline: copying the six bytes into a buffer.
void BM_Baseline_CopyBytes(benchmark::State &state) {
    vbuf_t out;
    vbuf_init0(&out);
    for (auto _ : state) {
        vbuf_init(&out);
        vbuf_append2(&out, kConcat, sizeof(kConcat));
        benchmark::DoNotOptimize(out.ptr);
    }
    vbuf_freeptr(&out);
}
BENCHMARK(BM_Baseline_CopyBytes);

}  // namespace

int main(int argc, char **argv) {
    return kuvbench::run_with_ratios(argc, argv,
                                     {{"BM_Udh_ParseConcat", "BM_Baseline_CopyBytes"},
                                      {"BM_Udh_ParseConcatPorts", "BM_Baseline_CopyBytes"},
                                      {"BM_Udh_GenerateConcat", "BM_Baseline_CopyBytes"}});
}
