// kuvlfa's reader and statistics over a PDU log of 10^6 lines, against pcre2_match of the same
// line pattern over the same lines (JIT, one match each), in the same run: the analyser aims to
// stay within twice the bare match.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <benchmark/benchmark.h>
#include <pcre2.h>
#include <stdio.h>

#include <string>
#include <vector>

#include "ratio.h"
#include "tools/lfa.h"

namespace {

constexpr int kLines = 1000000;

// Built once, on the first call, and shared, so both benchmarks read identical bytes. They call it
// ahead of their timed loops, which keeps the formatting out of the figures.
const std::vector<std::string> &lines() {
    static std::vector<std::string> v = [] {
        std::vector<std::string> out;
        out.reserve(kLines);
        char buf[256];
        for (int i = 0; i < kLines; i++) {
            // Two neighbouring lines share one transaction number, a request and then its
            // response: i = 6 writes SUBMIT_SM with trn 3, and i = 7 reads SUBMIT_SM_RESP with trn
            // 3, both on instance 3.
            int trn = i / 2, inst = trn % 4;
            // The last line, i = 999999, falls at 1699.9983 s and is stamped 10:28:19.998300, so
            // the times rise steadily within one hour.
            long us = long(i) * 1700;  // spread over about half an hour
            int sec = int(us / 1000000), micro = int(us % 1000000);
            snprintf(buf, sizeof buf,
                     "2026-12-15 %02d:%02d:%02d.%06d INFO  (out,%d) %s op:0x%08x (%s) status:0 "
                     "trn:%d DATACODING:0 ESMCLASS:0 REGISTEREDDELIVERY:1",
                     10 + sec / 3600, sec / 60 % 60, sec % 60, micro, inst,
                     i % 2 ? "Read" : "Write", i % 2 ? 0x80000004 : 4,
                     i % 2 ? "SUBMIT_SM_RESP" : "SUBMIT_SM", trn);
            out.emplace_back(buf);
        }
        return out;
    }();
    return v;
}

void BM_kuvlfa(benchmark::State &state) {
    const auto &ls = lines();
    FILE *sink = fopen("/dev/null", "w");
    for (auto _ : state) {
        // A fresh state per iteration keeps statistics from adding up across passes; its setup and
        // release are part of the measured time.
        kuv_t k;
        kuv_init(&k);
        k.out = sink;
        for (const std::string &l : ls) kuv_handle_line(&k, l.data(), l.size());
        kuv_free(&k);
    }
    fclose(sink);
    state.SetItemsProcessed(state.iterations() * kLines);
}

void BM_pcre2_match(benchmark::State &state) {
    const auto &ls = lines();
    int err = 0;
    PCRE2_SIZE off = 0;
    pcre2_code *code = pcre2_compile((PCRE2_SPTR)lfa_line_pattern(), PCRE2_ZERO_TERMINATED, 0, &err,
                                     &off, nullptr);
    // After this call pcre2_match uses the JIT code by itself, with no change at the call.
    pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);
    // Sized from the pattern and reused for all lines, so the loop allocates no match data.
    pcre2_match_data *md = pcre2_match_data_create_from_pattern(code, nullptr);
    for (auto _ : state) {
        int hits = 0;
        for (const std::string &l : ls)
            hits += pcre2_match(code, (PCRE2_SPTR)l.data(), l.size(), 0, 0, md, nullptr) > 0;
        // Using the count keeps the compiler from dropping the matching as dead work.
        benchmark::DoNotOptimize(hits);
    }
    pcre2_match_data_free(md);
    pcre2_code_free(code);
    state.SetItemsProcessed(state.iterations() * kLines);
}

}  // namespace

BENCHMARK(BM_kuvlfa)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_pcre2_match)->Unit(benchmark::kMillisecond);

int main(int argc, char **argv) {
    return kuvbench::run_with_ratios(argc, argv, {{"BM_kuvlfa", "BM_pcre2_match"}});
}
