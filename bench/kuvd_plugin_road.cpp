// What a library plugin costs the message road: two daemons side by side on the SMPP road of
// bench_kuvd_road (libsmpp34 load client with receipts requested, fake SMSC), one plain and
// one with a no-op before_receive plugin (bench/plugins/noop.c) on its incoming connector, so
// every message is handed to a plugin worker and back. Each session count runs the plain
// daemon, then the plugin daemon, right after each other; printed at the end: messages a
// second of each and the ratio plugin / plain (the goal is 0.8 or more).
// KUV_ROAD_MESSAGES sets the messages per run.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "e2e/kuvd_stand.h"
#include "smppload/loadpeer.h"

namespace {

std::vector<int> sessions_run = {1, 4, 8};
const int window = 100;
int messages = 20000;

struct Run {
    bool whole = false;
    double acked = 0, elapsed_ms = 0;
    double rate() const { return elapsed_ms > 0 ? acked / (elapsed_ms / 1000.0) : 0; }
};

std::unique_ptr<kuvbench::LoadPeer> smsc;
int smsc_port = -1;
std::unique_ptr<kuvtest::KuvdStand> plain, plugged;
std::map<int, Run> plain_runs, plugged_runs;
std::string failure;

bool start_smsc() {
    if (smsc) return smsc_port > 0;
    smsc = std::make_unique<kuvbench::LoadPeer>(std::vector<std::string>{"smsc"});
    std::string line;
    if (smsc->until("listening", line, 10000)) smsc_port = int(kuvbench::json_number(line, "port"));
    return smsc_port > 0;
}

std::unique_ptr<kuvtest::KuvdStand> make_stand(int n, bool with_plugin) {
    int key = 0x6d000000 | ((getpid() & 0xffff) << 8) | n;
    std::string general =
        "BACKEND=LEVELDB\nPERSISTFILES=1\nPERSISTDLRS=1\n"
        "LOGLEVEL=WARNING\nCONNECTOR_LOGLEVEL=WARNING\nDLR_LOGLEVEL=WARNING\n";
    std::string win = "WINDOWSIZE=" + std::to_string(window) + "\n";
    std::string in = win;
    if (with_plugin) {
        general += "PLUGIN noop <\nLIBRARY=" NOOP_PLUGIN "\nINSTANCES=4\n>\n";
        in += "PLUGIN=noop\n";
    }
    auto k = std::make_unique<kuvtest::KuvdStand>(key, smsc_port, "bench secret ROUTE=out\n",
                                                  general, in, win + "DLR_SUPPORT=1\n");
    std::string cfg = k->dir().read("server.cfg");
    size_t at = cfg.find("INSTANCES=4\nUSERS");
    if (at == std::string::npos) return nullptr;
    cfg.replace(at, 12, "INSTANCES=8\n");
    k->dir().write("server.cfg", cfg);
    if (!k->start()) return nullptr;
    return k;
}

Run run_client(int port, int sessions) {
    Run r;
    kuvbench::LoadPeer client({"client", std::to_string(port), "system_id=bench", "password=secret",
                               "n=" + std::to_string(messages),
                               "sessions=" + std::to_string(sessions),
                               "window=" + std::to_string(window), "receipts=1", "timeout=300000"});
    std::string line;
    if (!client.until("\"done\"", line, 330000)) return r;
    auto num = [&](const char *k) { return kuvbench::json_number(line, k); };
    r.acked = num("acked");
    r.elapsed_ms = num("elapsed_ms");
    r.whole = line.find("\"why\":\"complete\"") != std::string::npos && num("failed") == 0 &&
              r.acked == num("sent") && num("receipts") == r.acked;
    client.wait(5000);
    return r;
}

void BM_road(benchmark::State &state, bool with_plugin) {
    int sessions = int(state.range(0));
    auto &stand = with_plugin ? plugged : plain;
    if (!start_smsc() || (!stand && !(stand = make_stand(with_plugin ? 2 : 1, with_plugin)))) {
        failure = "kuvd or the fake SMSC did not start";
        state.SkipWithError(failure.c_str());
        return;
    }
    for (auto _ : state) {
        Run r = run_client(stand->in_port(), sessions);
        if (r.elapsed_ms <= 0) {
            state.SkipWithError("the client did not finish");
            return;
        }
        state.SetIterationTime(r.elapsed_ms / 1000.0);
        (with_plugin ? plugged_runs : plain_runs)[sessions] = r;
        state.counters["msgs/s"] = r.rate();
    }
}

}  // namespace

int main(int argc, char **argv) {
    for (int i = 1; i < argc; i++) {
        std::string s(argv[i]);
        if (s.rfind("--benchmark_min_time=", 0) == 0 && atof(s.c_str() + 21) < 0.1) {
            messages = 200;
            sessions_run = {1, 8};
        }
    }
    if (const char *n = getenv("KUV_ROAD_MESSAGES")) messages = std::max(100, atoi(n));
    for (int s : sessions_run) {
        for (bool p : {false, true})
            benchmark::RegisterBenchmark(p ? "BM_road_plugin" : "BM_road_plain", BM_road, p)
                ->Arg(s)
                ->Iterations(1)
                ->UseManualTime()
                ->Unit(benchmark::kMillisecond);
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (plain) plain->stop();
    if (plugged) plugged->stop();
    plain.reset();
    plugged.reset();
    smsc.reset();
    if (plain_runs.empty() || plugged_runs.empty()) {
        printf("\nplugin road: no figures (%s)\n",
               failure.empty() ? "a run failed" : failure.c_str());
        return 1;
    }
    printf("\nplugin road (%d messages per run, window %d, receipts requested):\n", messages,
           window);
    printf("  %8s %13s %13s %8s\n", "sessions", "plain msg/s", "plugin msg/s", "ratio");
    bool whole = true;
    for (int s : sessions_run) {
        auto a = plain_runs.find(s), b = plugged_runs.find(s);
        if (a == plain_runs.end() || b == plugged_runs.end()) continue;
        whole &= a->second.whole && b->second.whole;
        printf("  %8d %13.0f %13.0f %8.3f\n", s, a->second.rate(), b->second.rate(),
               b->second.rate() / a->second.rate());
    }
    printf("  goal: ratio >= 0.8; every message answered and receipted: %s\n",
           whole ? "yes" : "NO");
    return whole ? 0 : 1;
}
