// The message road while the configuration is reloaded: an npm smpp client submits batches
// with receipts requested through kuvd (routing file, black and white lists, LevelDB stores) to
// an npm fake SMSC, once undisturbed and once while `kuvd --reload` runs every second, in the
// same run against the same daemon. Printed at the end: the throughput while reloading as a
// ratio of the undisturbed one (the gateway aims at 0.9 or more) and whether every message was
// answered and every receipt came back.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "e2e/kuvd_stand.h"
#include "ratio.h"
#include "support/nodepeer.h"

namespace {

int messages = 20000;  // per batch; a brief run (scripts/test) sends fewer
const int window = 20;

std::unique_ptr<kuvtest::NodePeer> smsc;
std::unique_ptr<kuvtest::KuvdStand> kuvd;
std::vector<double> quiet_rates, reload_rates;
int lost = 0, reloads = 0, failed_reloads = 0;
std::string failure;

bool start() {
    if (kuvd) return kuvd->alive();
    smsc = std::make_unique<kuvtest::NodePeer>("smpp-load.js", std::vector<std::string>{"smsc"});
    std::string line;
    if (!smsc->until("listening", line, 15000)) return false;
    int port = std::stoi(kuvtest::json_field(line, "port"));
    int key = 0x6d000000 | ((getpid() & 0xffff) << 8);
    kuvd = std::make_unique<kuvtest::KuvdStand>(
        key, port, "bench secret\n",
        "ROUTING=routing.txt\nBLACKLIST=black.txt\nWHITELIST=white.txt\n");
    std::string routing;
    for (int i = 0; i < 200; i++) routing += "%3" + std::to_string(i) + " out\n";
    kuvd->dir().write("routing.txt", routing + "%4 out\n");
    kuvd->dir().write("black.txt", "666\n");
    kuvd->dir().write("white.txt", "49*\n");
    return kuvd->start();
}

// One batch; its rate in messages a second, 0 when it did not finish.
double batch() {
    kuvtest::NodePeer client("smpp-load.js",
                             {"batch", std::to_string(kuvd->in_port()), "system_id=bench",
                              "password=secret", "n=" + std::to_string(messages),
                              "window=" + std::to_string(window), "receipts=1", "timeout=120000"});
    std::string line;
    if (!client.until("\"done\"", line, 180000)) return 0;
    double ms = atof(kuvtest::json_field(line, "elapsed_ms").c_str());
    int acked = atoi(kuvtest::json_field(line, "acked").c_str());
    int receipts = atoi(kuvtest::json_field(line, "receipts").c_str());
    lost += (messages - acked) + (acked - receipts);
    client.wait(5000);
    return ms > 0 ? acked / (ms / 1000.0) : 0;
}

void run(benchmark::State &state, bool reloading) {
    if (!kuvtest::NodePeer::missing().empty()) {
        state.SkipWithError(kuvtest::NodePeer::missing().c_str());
        return;
    }
    if (!start()) {
        failure = "kuvd did not start";
        state.SkipWithError(failure.c_str());
        return;
    }
    for (auto _ : state) {
        std::atomic<bool> done{false};
        std::thread reloader;
        if (reloading)
            reloader = std::thread([&] {
                while (!done) {
                    auto next = std::chrono::steady_clock::now() + std::chrono::seconds(1);
                    reloads++;
                    if (kuvd->run({"--reload"}) != 0) failed_reloads++;
                    while (!done && std::chrono::steady_clock::now() < next)
                        std::this_thread::sleep_for(std::chrono::milliseconds(20));
                }
            });
        auto t0 = std::chrono::steady_clock::now();
        double rate = batch();
        done = true;
        if (reloader.joinable()) reloader.join();
        if (rate <= 0) {
            state.SkipWithError("the client did not finish");
            return;
        }
        state.SetIterationTime(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
        (reloading ? reload_rates : quiet_rates).push_back(rate);
        state.counters["msgs/s"] = rate;
    }
}

void BM_road_quiet(benchmark::State &state) {
    run(state, false);
}
void BM_road_reloading(benchmark::State &state) {
    run(state, true);
}
BENCHMARK(BM_road_quiet)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_road_reloading)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char **argv) {
    if (kuvbench::brief_run(argc, argv)) messages = 200;
    if (!kuvbench::run_repeated(argc, argv, 3)) return 1;
    if (kuvd) kuvd->stop();
    kuvd.reset();
    smsc.reset();
    if (quiet_rates.empty() || reload_rates.empty()) {
        printf("\nreload road: no figures (%s)\n",
               failure.empty() ? "a run failed" : failure.c_str());
        return 1;
    }
    double q = kuvbench::median(quiet_rates), r = kuvbench::median(reload_rates);
    printf("\nreload road (%d messages per batch, window %d, receipts; medians of %zu runs):\n",
           messages, window, reload_rates.size());
    printf(
        "  throughput: undisturbed %.0f msg/s, reloading every second %.0f msg/s, ratio %.2f "
        "(goal >= 0.90)\n",
        q, r, r / q);
    printf(
        "  %d reloads (%d failed); %s (%d messages unanswered or without receipt when their "
        "batch ended)\n",
        reloads, failed_reloads, lost == 0 ? "nothing missing" : "SOMETHING MISSING", lost);
    return lost == 0 && failed_reloads == 0 ? 0 : 1;
}
