/*
 * Holds a wall time and a monotonic time under one mutex and answers clock readings from them once
 * util_set_clock has the function, until the destructor clears it.
 */
#include "support/fakeclock.h"

#include <mutex>

#include "foundation/lock.h"
#include "foundation/util.h"

namespace kuvtest {

namespace {

std::mutex clock_mutex;
struct timespec wall, mono;

int fake_gettime(clockid_t clk, struct timespec *ts) {
    std::lock_guard<std::mutex> g(clock_mutex);
    switch (clk) {
        case CLOCK_REALTIME:
        case CLOCK_REALTIME_COARSE:
            *ts = wall;
            return 0;
        case CLOCK_MONOTONIC:
        case CLOCK_MONOTONIC_COARSE:
        case CLOCK_BOOTTIME:
            *ts = mono;
            return 0;
        default:
            return clock_gettime(clk, ts);
    }
}

}  // namespace

FakeClock::FakeClock(time_t secs, long nsec) {
    {
        std::lock_guard<std::mutex> g(clock_mutex);
        wall = {secs, nsec};
        mono = {1000, 0};
    }
    // Installed after both times are set, so the first reading already finds them.
    util_set_clock(fake_gettime);
}

FakeClock::~FakeClock() {
    util_set_clock(nullptr);
}

void FakeClock::set(time_t secs, long nsec) {
    std::lock_guard<std::mutex> g(clock_mutex);
    wall = {secs, nsec};
}

void FakeClock::advance(long secs, long nsec) {
    std::lock_guard<std::mutex> g(clock_mutex);
    // The division drops what is below 1000 ns: 1500 passes 1, 999 passes 0.
    timespec_add(&wall, secs, nsec / 1000);
    timespec_add(&mono, secs, nsec / 1000);
}

}  // namespace kuvtest
