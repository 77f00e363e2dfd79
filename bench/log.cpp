// The cost of a log call whose level is switched off, against a call of an empty function
// with the same arguments: a disabled xlog should cost little more than the call itself.
// Also a written line (prefix, formatting, log lock; the writer does nothing) against
// formatting the message alone with snprintf.
#include <benchmark/benchmark.h>

#include <cstdio>

#include "foundation/log.h"
#include "ratio.h"

namespace {

__attribute__((noinline)) void empty_log(int flags, const char *format, ...) {
    benchmark::DoNotOptimize(flags);
    benchmark::DoNotOptimize(format);
}

int discard(void *, const log_line_t *line) {
    benchmark::DoNotOptimize(line->len);
    return 0;
}

void setup() {
    static bool done = false;
    if (done) return;
    done = true;
    log_open();
    log_writer_t w = {discard, nullptr, nullptr};
    log_set_writer(&w, nullptr);
    log_enable_flushlogs();
}

void BM_empty_call(benchmark::State &state) {
    int i = 0;
    for (auto _ : state) empty_log(XLOG_DEBUG, "%s: queue %s has %d entries\n", "f", "q", i++);
}

void BM_xlog_disabled(benchmark::State &state) {
    setup();
    xloglevel = XLOG_INFO;
    int i = 0;
    for (auto _ : state) xlog(XLOG_DEBUG, "%s: queue %s has %d entries\n", "f", "q", i++);
}

void BM_snprintf(benchmark::State &state) {
    char buf[1024];
    int i = 0;
    for (auto _ : state) {
        snprintf(buf, sizeof buf, "%s: queue %s has %d entries\n", "f", "q", i++);
        benchmark::DoNotOptimize(buf);
    }
}

void BM_xlog_written(benchmark::State &state) {
    setup();
    xloglevel = XLOG_INFO;
    int i = 0;
    for (auto _ : state) xlog(XLOG_INFO, "%s: queue %s has %d entries\n", "f", "q", i++);
}

}  // namespace

BENCHMARK(BM_empty_call);
BENCHMARK(BM_xlog_disabled);
BENCHMARK(BM_snprintf);
BENCHMARK(BM_xlog_written);

int main(int argc, char **argv) {
    return kuvbench::run_with_ratios(
        argc, argv, {{"BM_xlog_disabled", "BM_empty_call"}, {"BM_xlog_written", "BM_snprintf"}});
}
