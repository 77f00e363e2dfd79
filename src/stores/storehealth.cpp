#include "stores/storehealth.h"

#include <time.h>

#include <atomic>
#include <mutex>
#include <string>

#include "foundation/log.h"

namespace {

// Seconds between two summaries of a failing state that goes on.
constexpr time_t kSummaryEvery = 60;
// A full disk takes a small write now and then (the last page of a file has room): the failing
// state ends with a success only after kSettle seconds without a failure or kSettleWrites
// successes in a row, so that it does not come and go with each of them.
constexpr time_t kSettle = 2;
constexpr unsigned kSettleWrites = 64;

// `failing` is read without the lock on every successful write (the common case finds it
// false and takes no lock); it changes only under `lock`, which guards the rest.
struct Health {
    std::atomic<bool> failing{false};
    std::atomic<time_t> last_failure{0};  // set under lock, read without it by successes
    std::atomic<unsigned> in_a_row{0};    // successes since the last failure, while failing
    std::mutex lock;
    std::string why;                // guarded by lock: the first failure's message
    unsigned long failures = 0;     // guarded by lock: failed writes since the state began
    unsigned long summarised = 0;   // guarded by lock: failures the last summary covered
    time_t since = 0, summary = 0;  // guarded by lock
};

Health health;

}  // namespace

extern "C" {

void store_health_failed(const char *func, const char *why) {
    std::lock_guard<std::mutex> g(health.lock);
    time_t now = time(nullptr);
    health.failures++;
    health.last_failure.store(now, std::memory_order_release);
    health.in_a_row.store(0, std::memory_order_release);
    if (!health.failing.load(std::memory_order_relaxed)) {
        health.why = why ? why : "";
        health.since = health.summary = now;
        health.summarised = 1;
        health.failing.store(true, std::memory_order_release);
        xlog(XLOG_ERROR,
             "%s: the store cannot be written (%s): messages it cannot keep are refused and "
             "changes it could not write are kept in memory until it can\n",
             func, health.why.c_str());
        return;
    }
    if (now - health.summary < kSummaryEvery) return;
    xlog(XLOG_ERROR, "%s: the store still cannot be written (%s): %lu writes failed in %ld s\n",
         func, why ? why : "", health.failures - health.summarised, long(now - health.summary));
    health.summary = now;
    health.summarised = health.failures;
}

void store_health_ok(void) {
    if (!health.failing.load(std::memory_order_acquire)) return;
    if (health.in_a_row.fetch_add(1, std::memory_order_acq_rel) + 1 < kSettleWrites &&
        time(nullptr) - health.last_failure.load(std::memory_order_acquire) < kSettle)
        return;
    std::lock_guard<std::mutex> g(health.lock);
    if (!health.failing.load(std::memory_order_relaxed)) return;
    if (health.in_a_row.load(std::memory_order_relaxed) < kSettleWrites &&
        time(nullptr) - health.last_failure.load(std::memory_order_relaxed) < kSettle)
        return;
    health.failing.store(false, std::memory_order_release);
    xlog(XLOG_WARNING, "the store can be written again after %ld s and %lu failed writes (%s)\n",
         long(time(nullptr) - health.since), health.failures, health.why.c_str());
    health.failures = 0;
    health.why.clear();
}

int store_health_failing(void) {
    return health.failing.load(std::memory_order_acquire) ? 1 : 0;
}

unsigned long store_health_failures(void) {
    std::lock_guard<std::mutex> g(health.lock);
    return health.failures;
}

}  // extern "C"
