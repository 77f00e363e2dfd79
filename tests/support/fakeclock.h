// A settable clock for tests of time-dependent behaviour: while it lives, every time
// function of the system (util_clock_gettime) reads it instead of the real clocks.
#pragma once

#include <time.h>

namespace kuvtest {

class FakeClock {
   public:
    // Starts at the given wall-clock time; the monotonic clocks start at 1000 s.
    explicit FakeClock(time_t secs = 1700000000, long nsec = 0);
    ~FakeClock();
    FakeClock(const FakeClock &) = delete;
    FakeClock &operator=(const FakeClock &) = delete;

    void set(time_t secs, long nsec = 0);
    // Moves both the wall clock and the monotonic clocks forward.
    void advance(long secs, long nsec = 0);
};

}  // namespace kuvtest
