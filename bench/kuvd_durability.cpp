// The crash run of the daemon: SIGKILL at twenty random moments while a client keeps
// submitting, each time followed by a restart. Every message that got a submit_sm_resp must
// be delivered to the SMSC; duplicates (messages in the outgoing window at a kill) are counted
// and reported. Not a speed figure: it runs here because it takes a minute or more. A brief
// run (scripts/test) kills twice; KUV_CRASH_KILLS and KUV_CRASH_SEED set the run.
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "e2e/crashrun.h"

int main(int argc, char **argv) {
    int kills = 20;
    for (int i = 1; i < argc; i++) {
        std::string a(argv[i]);
        if (a.rfind("--benchmark_min_time=", 0) == 0 && atof(a.c_str() + 21) < 0.1) kills = 2;
    }
    if (const char *v = getenv("KUV_CRASH_KILLS")) kills = atoi(v);
    unsigned seed = unsigned(time(nullptr));
    if (const char *v = getenv("KUV_CRASH_SEED")) seed = unsigned(strtoul(v, nullptr, 10));
    std::string why = kuvtest::NodePeer::missing();
    if (!why.empty()) {
        printf("crash run skipped: %s\n", why.c_str());
        return 0;
    }
    kuvtest::CrashRun run;
    kuvtest::CrashReport r = run.run(0x70000000 | ((getpid() & 0xffff) << 8), kills, 2000, seed);
    kuvtest::CrashRun::print(r, stdout);
    // The figures are the result; the end-to-end test is the one that fails on a loss.
    return r.error.empty() ? 0 : 1;
}
