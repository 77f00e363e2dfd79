// Sessions relayed and sessions run by state machines, end to end: an npm smpp client
// submits at window 100 to an npm fake SMSC (a) straight, (b) through a kuvd whose incoming
// connector relays raw to its outgoing one (PROXYRAW), (c) through kuvd on the turn loops and
// (d) through kuvd with CSM on both connectors. The time of a batch is the client's own.
// Printed at the end, medians of the runs: raw relay / direct (goal >= 0.60) and machines /
// turn loops.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "e2e/kuvd_stand.h"
#include "support/nodepeer.h"

namespace {

int messages = 5000;  // per batch; a brief run (scripts/test) sends fewer
const int window = 100;

enum Road { DIRECT, PROXYRAW, TURNLOOP, MACHINE };

std::unique_ptr<kuvtest::NodePeer> smsc;
int smsc_port = -1;
std::map<int, std::unique_ptr<kuvtest::KuvdStand>> stands;
std::map<int, std::vector<double>> rates;

bool start_smsc() {
    if (smsc) return smsc_port > 0;
    smsc = std::make_unique<kuvtest::NodePeer>("smpp-load.js", std::vector<std::string>{"smsc"});
    std::string line;
    if (smsc->until("listening", line, 15000))
        smsc_port = std::stoi(kuvtest::json_field(line, "port"));
    return smsc_port > 0;
}

// One gateway per road, started when first used; only one runs at a time.
kuvtest::KuvdStand *stand(Road road) {
    auto it = stands.find(road);
    if (it != stands.end()) return it->second->alive() ? it->second.get() : nullptr;
    for (auto &s : stands) s.second->stop();
    if (!start_smsc()) return nullptr;
    int key = 0x70000000 | ((getpid() & 0xffff) << 8) | int(road);
    std::string w = "WINDOWSIZE=" + std::to_string(window) + "\n";
    std::string in = w, out = w;
    if (road == PROXYRAW) in += "PROXYRAW=out\n";
    if (road == MACHINE) {
        in += "CSM=1\n";
        out += "CSM=1\n";
    }
    auto s = std::make_unique<kuvtest::KuvdStand>(key, smsc_port, "bench secret ROUTE=out\n",
                                                  "IDWINDOW=1000\n", in, out);
    if (!s->start()) return nullptr;
    return (stands[road] = std::move(s)).get();
}

double run_batch_once(int port) {
    kuvtest::NodePeer client("smpp-load.js",
                             {"batch", std::to_string(port), "system_id=bench", "password=secret",
                              "n=" + std::to_string(messages), "window=" + std::to_string(window),
                              "receipts=0", "timeout=120000"});
    std::string line;
    if (!client.until("\"done\"", line, 180000)) return -1;
    // A batch that ran out of time lost responses: no rate, and no second try.
    if (kuvtest::json_field(line, "why") != "complete") return -2;
    double ms = atof(kuvtest::json_field(line, "elapsed_ms").c_str());
    double acked = atof(kuvtest::json_field(line, "acked").c_str());
    client.wait(5000);
    return ms > 0 ? acked / (ms / 1000.0) : -1;
}

// The stand's own probe of the port is a client session of the relay too, and holds the only
// partner until it is seen gone: a client arriving before that is closed unanswered, and
// tries again.
double run_batch(int port) {
    for (int i = 0; i < 20; i++) {
        double rate = run_batch_once(port);
        if (rate > 0 || rate == -2) return rate;
        usleep(250 * 1000);
    }
    return -1;
}

void run(benchmark::State &state, Road road) {
    if (kuvtest::NodePeer::missing() != "") {
        state.SkipWithError(kuvtest::NodePeer::missing().c_str());
        return;
    }
    int port = -1;
    if (road == DIRECT) {
        if (start_smsc()) port = smsc_port;
    } else if (kuvtest::KuvdStand *s = stand(road)) {
        port = s->in_port();
    }
    if (port <= 0) {
        state.SkipWithError("a peer or the gateway did not start");
        return;
    }
    for (auto _ : state) {
        double rate = run_batch(port);
        if (rate <= 0) {
            state.SkipWithError("the client did not finish");
            return;
        }
        state.SetIterationTime(messages / rate);
        rates[road].push_back(rate);
        state.counters["msgs/s"] = rate;
    }
}

void BM_direct(benchmark::State &state) {
    run(state, DIRECT);
}
void BM_proxyraw(benchmark::State &state) {
    run(state, PROXYRAW);
}
void BM_turnloop(benchmark::State &state) {
    run(state, TURNLOOP);
}
void BM_csm(benchmark::State &state) {
    run(state, MACHINE);
}
BENCHMARK(BM_direct)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_proxyraw)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_turnloop)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_csm)->UseManualTime()->Unit(benchmark::kMillisecond);

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char **argv) {
    std::vector<char *> args(argv, argv + argc);
    for (char *a : args) {
        std::string s(a);
        // A brief run only checks that the roads work.
        if (s.rfind("--benchmark_min_time=", 0) == 0 && atof(s.c_str() + 21) < 0.1) messages = 200;
    }
    argc = int(args.size());
    args.push_back(nullptr);
    benchmark::Initialize(&argc, args.data());
    if (benchmark::ReportUnrecognizedArguments(argc, args.data())) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    for (auto &s : stands) s.second->stop();
    stands.clear();
    smsc.reset();
    double direct = median(rates[DIRECT]), raw = median(rates[PROXYRAW]);
    double turn = median(rates[TURNLOOP]), csm = median(rates[MACHINE]);
    printf("\nproxy (%d messages per batch, window %d; medians):\n", messages, window);
    if (direct > 0 && raw > 0)
        printf(
            "  raw relay: direct %.0f msg/s, through PROXYRAW kuvd %.0f msg/s, ratio %.2f "
            "(goal >= 0.60)\n",
            direct, raw, raw / direct);
    if (turn > 0 && csm > 0)
        printf("  state machines: turn loops %.0f msg/s, CSM %.0f msg/s, ratio %.2f\n", turn, csm,
               csm / turn);
    return 0;
}
