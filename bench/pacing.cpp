// The cost of pacing and counting a message when no rate holds it back: throttle_check on an
// unpaced direction plus qstats_inc, against taking and releasing two mutexes. 10^6 messages
// per iteration. Read the ratio printed at the end.
#include <benchmark/benchmark.h>

#include <time.h>

#include "connectors/connector-pacing.h"
#include "foundation/lock.h"
#include "ratio.h"

namespace {

constexpr int kMessages = 1000000;

void BM_PaceAndCount(benchmark::State &state) {
    throttle_t *t = throttle_create(-1, 2000);  // receive unpaced, send direction none
    qstats_t *s = qstats_create();
    time_t now = time(nullptr);
    for (auto _ : state) {
        for (int i = 0; i < kMessages; i++) {
            throttle_check(t, THROTTLETYPE_SEND, "bench", nullptr);
            qstats_inc(s, now);
        }
    }
    benchmark::DoNotOptimize(qstats_calc_average(s, DURATION_1MIN, now));
    qstats_free(s);
    throttle_destroy(t);
}

void BM_MutexPair(benchmark::State &state) {
    mutex_t *a = mutex_create();
    mutex_t *b = mutex_create();
    long n = 0;
    for (auto _ : state) {
        for (int i = 0; i < kMessages; i++) {
            mutex_lock(a);
            mutex_unlock(a);
            mutex_lock(b);
            n++;
            mutex_unlock(b);
        }
    }
    benchmark::DoNotOptimize(n);
    mutex_destroy(a);
    mutex_destroy(b);
}

}  // namespace

BENCHMARK(BM_PaceAndCount)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MutexPair)->Unit(benchmark::kMillisecond);

int main(int argc, char **argv) {
    return kuvbench::run_with_ratios(argc, argv, {{"BM_PaceAndCount", "BM_MutexPair"}});
}
