// The message road end to end: an npm smpp client submits with receipts requested, through
// kuvd (incoming SMPP, LevelDB stores, the outgoing SMPP connector) to an npm fake SMSC that
// answers every submit_sm with an SMPP 3.4 receipt; the baseline is the same client sent
// straight to that SMSC in the same run. The time of a batch is the client's own (from its
// bind to the last receipt), so node's start-up is not counted. Printed at the end: the
// throughput ratio (through kuvd / direct; the gateway aims at 0.6 or more), whether every
// receipt came back, and the latency kuvd adds at the 99th percentile.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "e2e/kuvd_stand.h"
#include "support/nodepeer.h"

namespace {

struct Batch {
    double elapsed_ms = 0, resp_p99 = 0, dlr_p50 = 0, dlr_p99 = 0;
    int sent = 0, acked = 0, receipts = 0;
    bool ok = false;
};

int messages = 5000;  // per batch; a brief run (scripts/test) sends fewer
const int window = 20;

std::unique_ptr<kuvtest::NodePeer> smsc;
int smsc_port = -1;
std::unique_ptr<kuvtest::KuvdStand> kuvd;
std::vector<Batch> direct_runs, kuvd_runs;
std::string failure;

bool start_smsc() {
    if (smsc) return smsc_port > 0;
    smsc = std::make_unique<kuvtest::NodePeer>("smpp-load.js", std::vector<std::string>{"smsc"});
    std::string line;
    if (smsc->until("listening", line, 15000))
        smsc_port = std::stoi(kuvtest::json_field(line, "port"));
    return smsc_port > 0;
}

bool start_kuvd() {
    if (kuvd) return kuvd->alive();
    if (!start_smsc()) return false;
    int key = 0x6f000000 | ((getpid() & 0xffff) << 8);
    // As an operator sets a gateway up for traffic: both sessions keep as many requests in
    // flight as the client does, and message ids are reserved a thousand at a time (one id
    // file sync per thousand messages instead of one per message). Reports are handed on at
    // once (DLR_DELAY 0): the client has had its submit_sm_resp long before a receipt comes.
    const std::string window_line = "WINDOWSIZE=" + std::to_string(window) + "\n";
    kuvd = std::make_unique<kuvtest::KuvdStand>(key, smsc_port, "bench secret ROUTE=out\n",
                                                "IDWINDOW=1000\nDLR_DELAY=0\n", window_line,
                                                window_line);
    return kuvd->start();
}

Batch run_batch(int port) {
    Batch b;
    kuvtest::NodePeer client("smpp-load.js",
                             {"batch", std::to_string(port), "system_id=bench", "password=secret",
                              "n=" + std::to_string(messages), "window=" + std::to_string(window),
                              "receipts=1", "timeout=120000"});
    std::string line;
    if (!client.until("\"done\"", line, 180000)) return b;
    auto num = [&](const char *k) { return atof(kuvtest::json_field(line, k).c_str()); };
    b.elapsed_ms = num("elapsed_ms");
    b.resp_p99 = num("resp_p99");
    b.dlr_p50 = num("dlr_p50");
    b.dlr_p99 = num("dlr_p99");
    b.sent = int(num("sent"));
    b.acked = int(num("acked"));
    b.receipts = int(num("receipts"));
    b.ok = kuvtest::json_field(line, "why") == "complete";
    client.wait(5000);
    return b;
}

void run_road(benchmark::State &state, bool through_kuvd) {
    if (kuvtest::NodePeer::missing() != "") {
        state.SkipWithError(kuvtest::NodePeer::missing().c_str());
        return;
    }
    if (!(through_kuvd ? start_kuvd() : start_smsc())) {
        failure = through_kuvd ? "kuvd did not start" : "the fake SMSC did not start";
        state.SkipWithError(failure.c_str());
        return;
    }
    for (auto _ : state) {
        Batch b = run_batch(through_kuvd ? kuvd->in_port() : smsc_port);
        if (b.elapsed_ms <= 0) {
            state.SkipWithError("the client did not finish");
            return;
        }
        state.SetIterationTime(b.elapsed_ms / 1000.0);
        (through_kuvd ? kuvd_runs : direct_runs).push_back(b);
        state.counters["msgs/s"] = b.acked / (b.elapsed_ms / 1000.0);
        state.counters["receipt_p99_ms"] = b.dlr_p99;
        state.counters["receipts_missing"] = b.acked - b.receipts;
    }
}

void BM_road_direct(benchmark::State &state) {
    run_road(state, false);
}
void BM_road_kuvd(benchmark::State &state) {
    run_road(state, true);
}
BENCHMARK(BM_road_direct)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_road_kuvd)->UseManualTime()->Unit(benchmark::kMillisecond);

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

template <class F>
double median_of(const std::vector<Batch> &runs, F f) {
    std::vector<double> v;
    for (const Batch &b : runs) v.push_back(f(b));
    return median(v);
}

}  // namespace

int main(int argc, char **argv) {
    std::vector<char *> args(argv, argv + argc);
    bool repetitions_given = false;
    for (char *a : args) {
        std::string s(a);
        repetitions_given |= s.rfind("--benchmark_repetitions", 0) == 0;
        // A brief run only checks that the road works.
        if (s.rfind("--benchmark_min_time=", 0) == 0 && atof(s.c_str() + 21) < 0.1) messages = 200;
    }
    static char reps[] = "--benchmark_repetitions=3";
    if (!repetitions_given) args.push_back(reps);
    argc = int(args.size());
    args.push_back(nullptr);
    benchmark::Initialize(&argc, args.data());
    if (benchmark::ReportUnrecognizedArguments(argc, args.data())) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (kuvd) kuvd->stop();
    kuvd.reset();
    smsc.reset();

    if (direct_runs.empty() || kuvd_runs.empty()) {
        printf("\nroad: no figures (%s)\n", failure.empty() ? "a run failed" : failure.c_str());
        return 1;
    }
    auto rate = [](const Batch &b) { return b.acked / (b.elapsed_ms / 1000.0); };
    double direct_rate = median_of(direct_runs, rate), kuvd_rate = median_of(kuvd_runs, rate);
    int missing = 0, incomplete = 0;
    for (const auto *runs : {&direct_runs, &kuvd_runs})
        for (const Batch &b : *runs) {
            missing += b.acked - b.receipts;
            incomplete += !b.ok || b.acked != b.sent;
        }
    double d99 = median_of(direct_runs, [](const Batch &b) { return b.dlr_p99; });
    double k99 = median_of(kuvd_runs, [](const Batch &b) { return b.dlr_p99; });
    double d50 = median_of(direct_runs, [](const Batch &b) { return b.dlr_p50; });
    double k50 = median_of(kuvd_runs, [](const Batch &b) { return b.dlr_p50; });
    printf("\nroad (%d messages per batch, window %d, receipts requested; medians of %zu runs):\n",
           messages, window, kuvd_runs.size());
    printf("  throughput: direct %.0f msg/s, through kuvd %.0f msg/s, ratio %.2f (goal >= 0.60)\n",
           direct_rate, kuvd_rate, kuvd_rate / direct_rate);
    printf("  receipts: %s (%d missing, %d batches incomplete)\n",
           missing == 0 && incomplete == 0 ? "every one came back" : "NOT all came back", missing,
           incomplete);
    printf(
        "  submit to receipt p99: direct %.1f ms, through kuvd %.1f ms, added %.1f ms "
        "(p50 added %.1f ms)\n",
        d99, k99, k99 - d99, k50 - d50);
    return missing == 0 && incomplete == 0 ? 0 : 1;
}
