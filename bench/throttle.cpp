// Keyed-throttle verdicts over 10^5 keys with the LevelDB store on (key digest, ring look-up,
// verdict and the ring's record written back), against counting the same keys in a
// std::unordered_map. Read the ratio printed at the end.
#include <benchmark/benchmark.h>

#include <time.h>

#include <fstream>
#include <string>
#include <unordered_map>
#include <vector>

#include "connectors/throttle.h"
#include "foundation/dynconf3.h"
#include "foundation/log.h"
#include "foundation/util.h"
#include "messages/keyword.h"
#include "messages/queue.h"
#include "ratio.h"
#include "spool.h"

namespace {

// Times one pass of throttling_check over 100000 messages, each with its own destination address,
// and the same pass as plain counter increments in a hash map. Both benchmarks take their keys
// from destinations(), so they handle identical strings. The throttle side first writes a rule to
// server.cfg in a temporary spool directory, points the global kuvdir at it and loads it through
// dynconf3. Loading, building the entries and cleaning up stay outside the timed loop.
constexpr int kKeys = 100000;

std::vector<std::string> destinations() {
    std::vector<std::string> out;
    out.reserve(kKeys);
    for (int i = 0; i < kKeys; i++) out.push_back("4670" + std::to_string(1000000 + i));
    return out;
}

void BM_KeyedThrottle(benchmark::State &state) {
    kuvbench::Spool spool;
    char *oldkuvdir = kuvdir;
    // kuvdir borrows the buffer of spool.path, so spool must outlive its use and the path must not
    // change meanwhile. The old pointer is put back before spool goes out of scope.
    kuvdir = spool.path.data();
    {
        std::ofstream cfg(spool.path + "/server.cfg");
        cfg << "THROTTLE bench <\nKEYS=DESTADDR\nTIMESPAN=1h\nLIMIT=10\nMODE=LOG\n>\n";
    }
    qrp_init_options();
    dynconf3_init();
    dynconf3_t *dc = dynconf3_new();
    throttling_init(dc);
    std::vector<QE *> messages;
    for (const std::string &d : destinations()) {
        QE *qe = qe_create();
        qe_option_replace(qe, QRP_KEY_DESTADDR, d.c_str());
        messages.push_back(qe);
    }
    // One timestamp serves every check, so the 1h span never moves on, however long the run takes.
    time_t now = time(nullptr);
    long passed = 0;
    for (auto _ : state) {
        for (QE *qe : messages) {
            throttling_result_t r;
            throttling_result_init(&r);
            passed += throttling_check("bench", qe, 1, now, &r) == THROTTLING_PASS;
            throttling_result_cleanup(&r);
        }
    }
    benchmark::DoNotOptimize(passed);
    for (QE *qe : messages) qe_free0(qe);
    throttling_cleanup();
    dynconf3_free(dc);
    dynconf3_destroy();
    kuvdir = oldkuvdir;
}

void BM_MapCounter(benchmark::State &state) {
    std::vector<std::string> keys = destinations();
    std::unordered_map<std::string, int> counts;
    long over = 0;
    for (auto _ : state) {
        // counts lives across iterations: the first pass inserts the keys, later ones only
        // increment, and over starts to grow in the eleventh pass.
        for (const std::string &k : keys) over += ++counts[k] > 10;
    }
    benchmark::DoNotOptimize(over);
}

}  // namespace

BENCHMARK(BM_KeyedThrottle)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MapCounter)->Unit(benchmark::kMillisecond);

int main(int argc, char **argv) {
    xloglevel = XLOG_WARNING;
    return kuvbench::run_with_ratios(argc, argv, {{"BM_KeyedThrottle", "BM_MapCounter"}});
}
