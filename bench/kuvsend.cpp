// kuvsend --batch through kuvd to an npm fake SMSC: the same file of messages sent over QRP
// (one batch, no reply per message) against --protocol SMPP (a submit_sm and its response per
// line) into the same daemon, in the same run. The QRP batch aims at least at the SMPP rate.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "e2e/kuvd_stand.h"
#include "support/nodepeer.h"
#include "support/ports.h"
#include "support/testdir.h"

namespace {

int messages = 10000;  // lines of the batch file; a brief run (scripts/test) sends fewer

// Both benchmarks share these objects: the first start() fills them, and main takes them down once
// all runs are over.
std::unique_ptr<kuvtest::NodePeer> smsc;
std::unique_ptr<kuvtest::KuvdStand> kuvd;
std::unique_ptr<kuvtest::TestDir> home;
int qrp_port = -1;
std::vector<double> qrp_rates, smpp_rates;
int failures = 0;

// The first call builds the whole stand: fake SMSC, daemon, client directory and batch file. Later
// calls see kuvd set and only report whether it is still alive, so every run meets the same daemon
// and the same file.
bool start() {
    if (kuvd) return kuvd->alive();
    smsc = std::make_unique<kuvtest::NodePeer>("smpp-load.js", std::vector<std::string>{"smsc"});
    std::string line;
    if (!smsc->until("listening", line, 15000)) return false;
    int port = std::stoi(kuvtest::json_field(line, "port"));
    qrp_port = kuvtest::free_port();
    // The low 16 bits of the process id go into the middle of the key and the low byte stays zero:
    // pid 0x1234 gives 0x6e123400. Benchmarks running side by side thus get different keys unless
    // their pids agree in those bits.
    int key = 0x6e000000 | ((getpid() & 0xffff) << 8);
    kuvd = std::make_unique<kuvtest::KuvdStand>(
        key, port, "bench secret ROUTE=out\n",
        "CONNECTOR qrp <\nTYPE=INCOMING\nPROTOCOL=QRP\nADDRESS=127.0.0.1:" +
            std::to_string(qrp_port) + "\nINSTANCES=2\nUSERS=users.txt\n>\n");
    if (!kuvd->start()) return false;
    // Gives the QRP connector up to 100 * 50 ms = 5 s to open its port, so that the first timed
    // run does not meet a closed one.
    for (int i = 0; i < 100 && !kuvtest::port_open(qrp_port); i++) usleep(50000);
    home = std::make_unique<kuvtest::TestDir>();
    home->write("client.cfg", "HOST=127.0.0.1\nUSERNAME=bench\nPASSWORD=secret\n");
    std::string batch;
    // Destinations repeat after 1000 lines while the text stays unique: i = 1005 gives "49225
    // batch message 1005".
    for (int i = 0; i < messages; i++)
        batch += "4922" + std::to_string(i % 1000) + " batch message " + std::to_string(i) + "\n";
    home->write("batch.txt", batch);
    return true;
}

// Seconds kuvsend took for the batch, or 0 when it failed.
double run_kuvsend(const std::vector<std::string> &args) {
    // The clock starts before the fork and is read after the wait, so process start and exit count
    // in the rates of both protocols.
    auto t0 = std::chrono::steady_clock::now();
    pid_t pid = fork();
    if (pid == 0) {
        // Set in the child only; it points kuvsend at the directory where start() wrote
        // client.cfg.
        setenv("KUVDIR", home->path().c_str(), 1);
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        std::vector<char *> argv{const_cast<char *>(KUVSEND_BIN)};
        for (auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execv(KUVSEND_BIN, argv.data());
        // Reached only when execv fails. _exit skips the exit handlers and stdio buffers inherited
        // from the parent, and the non-zero status makes the parent return 0.
        _exit(127);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) return 0;
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void run(benchmark::State &state, bool smpp) {
    if (!kuvtest::NodePeer::missing().empty()) {
        state.SkipWithError(kuvtest::NodePeer::missing().c_str());
        return;
    }
    if (!start()) {
        state.SkipWithError("kuvd did not start");
        return;
    }
    for (auto _ : state) {
        std::string port = std::to_string(smpp ? kuvd->in_port() : qrp_port);
        std::vector<std::string> args{"--port", port, "--batch", home->file("batch.txt")};
        if (smpp) args.insert(args.begin(), {"--protocol", "SMPP"});
        double s = run_kuvsend(args);
        if (s <= 0) {
            failures++;
            state.SkipWithError("kuvsend failed");
            return;
        }
        // The benchmarks are registered with UseManualTime, so this value is what gets reported,
        // not the loop's own time.
        state.SetIterationTime(s);
        double rate = messages / s;
        (smpp ? smpp_rates : qrp_rates).push_back(rate);
        state.counters["msgs/s"] = rate;
    }
}

void BM_kuvsend_smpp_batch(benchmark::State &state) {
    run(state, true);
}
void BM_kuvsend_qrp_batch(benchmark::State &state) {
    run(state, false);
}
BENCHMARK(BM_kuvsend_smpp_batch)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_kuvsend_qrp_batch)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

// Takes a copy, so sorting leaves the caller's order alone. An even count yields the upper middle
// value: {1, 2, 3, 4} gives 3.
double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char **argv) {
    std::vector<char *> args(argv, argv + argc);
    bool repetitions_given = false;
    for (char *a : args) {
        std::string s(a);
        repetitions_given |= s.rfind("--benchmark_repetitions", 0) == 0;
        // 21 is the length of the prefix, and atof stops at a unit suffix, so "0.01s" reads as
        // 0.01. This must precede the runs, because start() writes the batch file only once.
        if (s.rfind("--benchmark_min_time=", 0) == 0 && atof(s.c_str() + 21) < 0.1) messages = 100;
    }
    static char reps[] = "--benchmark_repetitions=3";
    if (!repetitions_given) args.push_back(reps);
    argc = int(args.size());
    args.push_back(nullptr);
    benchmark::Initialize(&argc, args.data());
    if (benchmark::ReportUnrecognizedArguments(argc, args.data())) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // The daemon goes down before the SMSC it is connected to.
    if (kuvd) kuvd->stop();
    kuvd.reset();
    smsc.reset();
    home.reset();
    double qrp = median(qrp_rates), smpp = median(smpp_rates);
    if (qrp <= 0 || smpp <= 0) {
        printf("\nkuvsend batch: no figures\n");
        return 1;
    }
    printf(
        "\nkuvsend --batch of %d lines (medians of %zu runs): QRP %.0f msg/s, SMPP %.0f msg/s, "
        "ratio %.2f (goal >= 1.00)\n",
        messages, qrp_rates.size(), qrp, smpp, qrp / smpp);
    // Only failed runs affect the exit status here; a ratio below the goal is printed but does
    // not.
    return failures == 0 ? 0 : 1;
}
