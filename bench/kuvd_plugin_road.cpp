// What a plugin costs the message road: three daemons side by side on the SMPP road of
// bench_kuvd_road (libsmpp34 load client with receipts requested, fake SMSC), one plain, one
// with a no-op before_receive plugin (bench/plugins/noop.c) on its incoming connector, so
// every message is handed to a plugin worker and back, and one with a no-op WUJ plugin (the
// tests' WUJ server answering before_receive at once, not recording), so every message makes
// a round trip to a server process. Each session count runs the three right after each other;
// printed at the end: messages a second of each, the ratio library / plain (the goal is 0.8 or
// more) and the ratio WUJ / library (the goal is 0.5 or more).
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
enum Kind { PLAIN, LIBRARY, WUJ };
std::unique_ptr<kuvtest::KuvdStand> stands[3];
std::map<int, Run> runs[3];
std::string failure;

bool start_smsc() {
    if (smsc) return smsc_port > 0;
    smsc = std::make_unique<kuvbench::LoadPeer>(std::vector<std::string>{"smsc"});
    std::string line;
    if (smsc->until("listening", line, 10000)) smsc_port = int(kuvbench::json_number(line, "port"));
    return smsc_port > 0;
}

std::unique_ptr<kuvtest::KuvdStand> make_stand(int n, Kind kind) {
    int key = 0x6d000000 | ((getpid() & 0xffff) << 8) | n;
    std::string general =
        "BACKEND=LEVELDB\nPERSISTFILES=1\nPERSISTDLRS=1\n"
        "LOGLEVEL=WARNING\nCONNECTOR_LOGLEVEL=WARNING\nDLR_LOGLEVEL=WARNING\n";
    std::string win = "WINDOWSIZE=" + std::to_string(window) + "\n";
    std::string in = win;
    if (kind != PLAIN) in += "PLUGIN=noop\n";
    auto k = std::make_unique<kuvtest::KuvdStand>(key, smsc_port, "bench secret ROUTE=out\n",
                                                  general, in, win + "DLR_SUPPORT=1\n");
    std::string cfg = k->dir().read("server.cfg");
    size_t at = cfg.find("INSTANCES=4\nUSERS");
    if (at == std::string::npos) return nullptr;
    cfg.replace(at, 12, "INSTANCES=8\n");
    if (kind == LIBRARY) cfg += "PLUGIN noop <\nLIBRARY=" NOOP_PLUGIN "\nINSTANCES=4\n>\n";
    if (kind == WUJ) {
        // One server per incoming instance, so that no session waits for another's.
        k->dir().write("noop.pl", "mask 2\nquiet 1\n");
        cfg += "PLUGIN noop <\nSERVER=" WUJ_SERVER "\nLIBRARY=" + k->dir().file("noop.pl") +
               "\nINSTANCES=8\nLOGLEVEL=WARNING\n>\n";
    }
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

void BM_road(benchmark::State &state, Kind kind) {
    int sessions = int(state.range(0));
    auto &stand = stands[kind];
    if (!start_smsc() || (!stand && !(stand = make_stand(1 + int(kind), kind)))) {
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
        runs[kind][sessions] = r;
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
    static const char *names[] = {"BM_road_plain", "BM_road_plugin", "BM_road_wuj"};
    for (int s : sessions_run) {
        for (Kind k : {PLAIN, LIBRARY, WUJ})
            benchmark::RegisterBenchmark(names[k], BM_road, k)
                ->Arg(s)
                ->Iterations(1)
                ->UseManualTime()
                ->Unit(benchmark::kMillisecond);
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    for (auto &st : stands) {
        if (st) st->stop();
        st.reset();
    }
    smsc.reset();
    if (runs[PLAIN].empty() || runs[LIBRARY].empty() || runs[WUJ].empty()) {
        printf("\nplugin road: no figures (%s)\n",
               failure.empty() ? "a run failed" : failure.c_str());
        return 1;
    }
    printf("\nplugin road (%d messages per run, window %d, receipts requested):\n", messages,
           window);
    printf("  %8s %13s %13s %13s %10s %10s\n", "sessions", "plain msg/s", "library msg/s",
           "wuj msg/s", "lib/plain", "wuj/lib");
    bool whole = true;
    for (int s : sessions_run) {
        auto a = runs[PLAIN].find(s), b = runs[LIBRARY].find(s), c = runs[WUJ].find(s);
        if (a == runs[PLAIN].end() || b == runs[LIBRARY].end() || c == runs[WUJ].end()) continue;
        whole &= a->second.whole && b->second.whole && c->second.whole;
        printf("  %8d %13.0f %13.0f %13.0f %10.3f %10.3f\n", s, a->second.rate(), b->second.rate(),
               c->second.rate(), b->second.rate() / a->second.rate(),
               c->second.rate() / b->second.rate());
    }
    printf(
        "  goals: library / plain >= 0.8, wuj / library >= 0.5; every message answered and "
        "receipted: %s\n",
        whole ? "yes" : "NO");
    return whole ? 0 : 1;
}
