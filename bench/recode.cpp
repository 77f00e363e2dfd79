// The recoder and the hot buffer encoders against a plain byte copy of the same input into
// a buffer, timed interleaved in the same loop so that load on the machine hits both alike.
// The figure to read is the counter "x_copy": time per encoding over time per copy.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "foundation/recode.h"
#include "foundation/vbuf.h"
#include "foundation/vbufenc.h"

namespace {

using Clock = std::chrono::steady_clock;

// 160 Latin-1 characters that all have a GSM form (umlauts, accents, "@", "$", "[", "]").
std::string latin160() {
    std::string s =
        "Gr\xFC\xDF"
        "e aus M\xFCnchen! Ihr Paket @ Filiale 12 ist da; Abholung bis 18:00 Uhr "
        "m\xF6glich. Kosten: 4,50 $ [inkl.] - R\xE9sum\xE9 \xE0 l'h\xF4tel? Ja, \xE5r \xF8l \xC6 "
        "\xD1o \xBFs\xED?";
    s.resize(160, '.');
    return s;
}

// 70 characters as UCS-2 (big-endian) that GSM can hold, Greek capitals and the euro included.
std::string ucs2_70() {
    std::u16string t =
        u"\u0394\u0398 Preis \u20ac 12, f\u00fcr \u00c4rger & \u00e9t\u00e9 "
        u"\u03a9\u03a3 ok [x] {y} n\u00e4chste Woche!";
    t.resize(70, u'.');
    std::string out;
    for (char16_t u : t) {
        out.push_back(char(u >> 8));
        out.push_back(char(u & 0xFF));
    }
    return out;
}

std::string bytes1k() {
    std::string s;
    for (int i = 0; i < 1024; i++) s.push_back(char("Hello, \"world\"/\n\xE9\x01"[i % 17]));
    return s;
}

// Runs subject and a vbuf_append2 copy of the same input 64 times each per iteration; the
// reported time is the subject's, the counter its ratio to the copy.
template <typename F>
void against_copy(benchmark::State &state, const std::string &in, F subject) {
    vbuf_t out;
    vbuf_init3(&out, 8192, 0);
    double subject_ns = 0, copy_ns = 0;
    for (auto _ : state) {
        auto t0 = Clock::now();
        for (int i = 0; i < 64; i++) {
            vbuf_init(&out);
            vbuf_append2(&out, in.data(), int(in.size()));
            benchmark::DoNotOptimize(out.ptr);
        }
        auto t1 = Clock::now();
        for (int i = 0; i < 64; i++) {
            vbuf_init(&out);
            subject(&out);
            benchmark::DoNotOptimize(out.ptr);
        }
        auto t2 = Clock::now();
        double c = std::chrono::duration<double, std::nano>(t1 - t0).count();
        double s = std::chrono::duration<double, std::nano>(t2 - t1).count();
        copy_ns += c;
        subject_ns += s;
        state.SetIterationTime(s / 64 / 1e9);
    }
    state.counters["x_copy"] = copy_ns > 0 ? subject_ns / copy_ns : 0;
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(in.size()));
    vbuf_freeptr(&out);
}

void BM_RecodeLatin160ToGsm(benchmark::State &state) {
    static const std::string in = latin160();
    against_copy(state, in, [](vbuf_t *out) {
        int code =
            recode(in.data(), int(in.size()), CHARCODE_LATIN1, out, QRP_ENCODING_GSM_DEFAULT);
        benchmark::DoNotOptimize(code);
    });
}

void BM_RecodeUcs2_70ToGsm(benchmark::State &state) {
    static const std::string in = ucs2_70();
    against_copy(state, in, [](vbuf_t *out) {
        int code = recode(in.data(), int(in.size()), CHARCODE_UCS2, out, QRP_ENCODING_GSM_DEFAULT);
        benchmark::DoNotOptimize(code);
    });
}

void BM_AppendHex1KiB(benchmark::State &state) {
    static const std::string in = bytes1k();
    against_copy(state, in, [](vbuf_t *out) { vbuf_appendhex2(out, in.data(), int(in.size())); });
}

void BM_AppendJson1KiB(benchmark::State &state) {
    static const std::string in = bytes1k();
    against_copy(state, in, [](vbuf_t *out) { vbuf_append_json(out, in.data(), int(in.size())); });
}

}  // namespace

BENCHMARK(BM_RecodeLatin160ToGsm)->UseManualTime();
BENCHMARK(BM_RecodeUcs2_70ToGsm)->UseManualTime();
BENCHMARK(BM_AppendHex1KiB)->UseManualTime();
BENCHMARK(BM_AppendJson1KiB)->UseManualTime();
