// Appending 1 MiB to a byte buffer in pieces of 1, 10 and 100 bytes, against std::string.
#include <benchmark/benchmark.h>

#include <string>

#include "foundation/vbuf.h"
#include "ratio.h"

namespace {

// Times loops that each append about 1 MiB per iteration, with every byte-buffer loop matched by a
// std::string loop of the same shape. Where the buffer or string is made inside the timed loop,
// its growth and release count in the result; in the reused variants it lives outside, and
// emptying it takes the place of making it. The piece size comes from the registered argument, and
// main pairs the results by name to print ratios.
constexpr size_t total = 1 << 20;
// Pieces are read from the start of this string, so it must be at least as long as the largest
// registered piece: 100 fits in 128, while an argument of 200 would read past the end.
const std::string source(128, 'x');

// Buffer as most modules set it up: inline store, default chunk size.
void BM_vbuf_append(benchmark::State &state) {
    const int piece = int(state.range(0));
    for (auto _ : state) {
        vbuf_t vb;
        vbuf_init0(&vb);
        // The last piece is appended whole: with 10-byte pieces the loop makes 104858 appends,
        // 1048580 bytes, 4 more than total. The string loops step the same way, so the ratios
        // compare equal work.
        for (size_t n = 0; n < total; n += size_t(piece)) vbuf_append2(&vb, source.data(), piece);
        benchmark::DoNotOptimize(vb.ptr);
        vbuf_freeptr(&vb);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(total));
}

// Buffer created for bulk data, with a large chunk size.
void BM_vbuf_append_chunk64k(benchmark::State &state) {
    const int piece = int(state.range(0));
    for (auto _ : state) {
        // Here the buffer object itself is allocated too, hence vbuf_destroy below instead of
        // vbuf_freeptr, which serves the buffers on the stack.
        vbuf_t *vb = vbuf_create(0, 65536);
        for (size_t n = 0; n < total; n += size_t(piece)) vbuf_append2(vb, source.data(), piece);
        benchmark::DoNotOptimize(vb->ptr);
        vbuf_destroy(vb);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(total));
}

// The same buffer emptied and filled again: the append path alone, without growth.
void BM_vbuf_append_reused(benchmark::State &state) {
    const int piece = int(state.range(0));
    vbuf_t vb;
    vbuf_init0(&vb);
    for (auto _ : state) {
        // Empties the buffer for the next pass; vbuf_init0 must have set it up once before. The
        // first pass still grows it.
        vbuf_init(&vb);
        for (size_t n = 0; n < total; n += size_t(piece)) vbuf_append2(&vb, source.data(), piece);
        benchmark::DoNotOptimize(vb.ptr);
    }
    vbuf_freeptr(&vb);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(total));
}

void BM_string_append_reused(benchmark::State &state) {
    const size_t piece = size_t(state.range(0));
    std::string s;
    for (auto _ : state) {
        // The capacity stays after clear, so later passes append without allocating.
        s.clear();
        for (size_t n = 0; n < total; n += piece) s.append(source.data(), piece);
        benchmark::DoNotOptimize(s.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(total));
}

void BM_vbuf_appendbyte(benchmark::State &state) {
    for (auto _ : state) {
        vbuf_t vb;
        vbuf_init0(&vb);
        for (size_t n = 0; n < total; n++) vbuf_appendbyte(&vb, 'x');
        benchmark::DoNotOptimize(vb.ptr);
        vbuf_freeptr(&vb);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(total));
}

void BM_string_append(benchmark::State &state) {
    const size_t piece = size_t(state.range(0));
    for (auto _ : state) {
        std::string s;
        for (size_t n = 0; n < total; n += piece) s.append(source.data(), piece);
        benchmark::DoNotOptimize(s.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(total));
}

void BM_string_push_back(benchmark::State &state) {
    for (auto _ : state) {
        std::string s;
        for (size_t n = 0; n < total; n++) s.push_back('x');
        benchmark::DoNotOptimize(s.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(total));
}

}  // namespace

BENCHMARK(BM_vbuf_append)->Arg(1)->Arg(10)->Arg(100);
BENCHMARK(BM_vbuf_append_chunk64k)->Arg(1)->Arg(10)->Arg(100);
BENCHMARK(BM_string_append)->Arg(1)->Arg(10)->Arg(100);
BENCHMARK(BM_vbuf_append_reused)->Arg(1)->Arg(10)->Arg(100);
BENCHMARK(BM_string_append_reused)->Arg(1)->Arg(10)->Arg(100);
BENCHMARK(BM_vbuf_appendbyte);
BENCHMARK(BM_string_push_back);

// Names must match the registered ones with the argument added, as in BM_vbuf_append/10. Both
// chunk sizes share one string baseline.
int main(int argc, char **argv) {
    return kuvbench::run_with_ratios(
        argc, argv,
        {
            {"BM_vbuf_append/1", "BM_string_append/1"},
            {"BM_vbuf_append/10", "BM_string_append/10"},
            {"BM_vbuf_append/100", "BM_string_append/100"},
            {"BM_vbuf_append_chunk64k/1", "BM_string_append/1"},
            {"BM_vbuf_append_chunk64k/10", "BM_string_append/10"},
            {"BM_vbuf_append_chunk64k/100", "BM_string_append/100"},
            {"BM_vbuf_append_reused/1", "BM_string_append_reused/1"},
            {"BM_vbuf_append_reused/10", "BM_string_append_reused/10"},
            {"BM_vbuf_append_reused/100", "BM_string_append_reused/100"},
            {"BM_vbuf_appendbyte", "BM_string_push_back"},
        });
}
