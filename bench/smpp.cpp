// The SMPP road at speed: an npm smpp client submits 10^4 submit_sm (window 100) to an
// INCOMING SMPP connector of kuvd, the engine routes them to an OUTGOING SMPP connector
// (window 100) and on to an npm fake SMSC; the time runs from the first submit to the last
// submit_sm_resp. The baseline is the same client sending straight to the same SMSC in the
// same run. The ratio of times per message compares them (the target is at most 1/0.6).
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "support/nodepeer.h"
#include "e2e/kuvd_stand.h"

#ifndef KUVD_BIN
#error "KUVD_BIN names the kuvd program"
#endif

namespace {

using kuvtest::free_port;
using kuvtest::run_kuvd;

using namespace std::chrono_literals;

constexpr int kMessages = 10000;
constexpr int kWindow = 100;

// Runs kuvd with the arguments in KUVDIR dir; its exit status, or -1 after the limit.
// Runs one client against the port; the milliseconds it reported, or -1.
double client_ms(int port, const std::string &user, const std::string &password) {
    kuvtest::NodePeer client("smpp-bench.js",
                             {"client", std::to_string(port), std::to_string(kMessages),
                              std::to_string(kWindow), user, password});
    std::string line;
    if (!client.until("\"done\"", line, 300000)) return -1;
    client.wait(10000);
    if (kuvtest::json_field(line, "failed") != "0") return -1;
    return std::atof(kuvtest::json_field(line, "ms").c_str());
}

struct Smsc {
    kuvtest::NodePeer peer{"smpp-bench.js", {"server"}};
    int port = -1;
    Smsc() {
        std::string line;
        if (peer.until("listening", line, 15000))
            port = std::atoi(kuvtest::json_field(line, "port").c_str());
    }
};

void BM_smpp_direct(benchmark::State &state) {
    if (!kuvtest::NodePeer::missing().empty()) {
        state.SkipWithError("node or the npm smpp package is missing");
        return;
    }
    Smsc smsc;
    for (auto _ : state) {
        double ms = smsc.port > 0 ? client_ms(smsc.port, "npmclient", "npmpw") : -1;
        if (ms < 0) {
            state.SkipWithError("the client did not finish");
            break;
        }
        state.SetIterationTime(ms / 1000.0);
    }
    state.SetItemsProcessed(state.iterations() * kMessages);
}
BENCHMARK(BM_smpp_direct)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_smpp_through_kuvd(benchmark::State &state) {
    if (!kuvtest::NodePeer::missing().empty()) {
        state.SkipWithError("node or the npm smpp package is missing");
        return;
    }
    Smsc smsc;
    char tmpl[] = "/tmp/kuv-bench-smpp-XXXXXX";
    const char *made = mkdtemp(tmpl);
    if (!made || smsc.port <= 0) {
        state.SkipWithError("no SMSC or no directory");
        return;
    }
    std::string dir = made;
    int key = 0x6d000000 | ((getpid() & 0xffff) << 8);
    int in_port = free_port();
    std::ofstream(dir + "/users.txt") << "bench secret ROUTE=out\n";
    std::ofstream(dir + "/server.cfg")
        << "SHMKEY=" << key << "\nIDWINDOW=1000\nDLR_DELAY=0\n"
        << "CONNECTOR in <\nTYPE=INCOMING\nPROTOCOL=SMPP\nADDRESS=127.0.0.1:" << in_port
        << "\nINSTANCES=1\nUSERS=users.txt\nOPS_MAXPENDING=" << kWindow
        << "\nOPS_MAXOUTSTANDING=" << kWindow << "\n>\n"
        << "CONNECTOR out <\nTYPE=OUTGOING\nPROTOCOL=SMPP\nADDRESS=127.0.0.1:" << smsc.port
        << "\nINSTANCES=1\nUSERNAME=kuv\nPASSWORD=pw\nOPS_MAXPENDING=" << kWindow
        << "\nOPS_MAXOUTSTANDING=" << kWindow << "\n>\n";
    if (run_kuvd(dir, {}) != 0) {
        state.SkipWithError("kuvd did not start");
    } else {
        for (auto _ : state) {
            // The client's count ends at the last submit_sm_resp; the SMSC's answers to the
            // gateway are what let the window move on.
            double ms = client_ms(in_port, "bench", "secret");
            if (ms < 0) {
                state.SkipWithError("the client did not finish");
                break;
            }
            state.SetIterationTime(ms / 1000.0);
        }
        run_kuvd(dir, {"--stop"});
    }
    int id = shmget(key, 0, 0);
    if (id >= 0) shmctl(id, IPC_RMID, nullptr);
    std::filesystem::remove_all(dir);
    state.SetItemsProcessed(state.iterations() * kMessages);
}
BENCHMARK(BM_smpp_through_kuvd)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

class TimeReporter : public benchmark::ConsoleReporter {
   public:
    std::map<std::string, double> times;
    void ReportRuns(const std::vector<Run> &runs) override {
        for (const Run &r : runs)
            if (!r.error_occurred) times[r.benchmark_name()] = r.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }
};

}  // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    TimeReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const char *cand = "BM_smpp_through_kuvd/iterations:1/manual_time";
    const char *base = "BM_smpp_direct/iterations:1/manual_time";
    auto c = reporter.times.find(cand), b = reporter.times.find(base);
    std::printf("\nratios (time of candidate / time of baseline, same run):\n");
    if (c != reporter.times.end() && b != reporter.times.end() && b->second > 0)
        std::printf("  %-46s / %-40s = %6.2f (rate %.2f of the direct one)\n", cand, base,
                    c->second / b->second, b->second / c->second);
    benchmark::Shutdown();
    // kuvd detaches; its children are reaped by init, the SMSC peers end with their objects.
    return 0;
}
