// Log lines written to a real file at an enabled level (the whole road: prefix, log lock,
// destination, size test, buffered write) with 1 and 8 writer threads, against fwrite of
// the same bytes from one thread. Figures are lines per second of wall time; the ratios at
// the end divide each line rate by the fwrite rate of the same run. Files rotate at 64 MiB
// so that the run does not fill the disk.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "foundation/log.h"
#include "foundation/logfile.h"

namespace {

constexpr int kLinesPerIteration = 20000;
constexpr long kRewindAt = 64L << 20;

std::string &tmpdir() {
    static std::string dir = [] {
        const char *t = getenv("TMPDIR");
        std::string templ = std::string(t && *t ? t : "/tmp") + "/kuvbench.XXXXXX";
        if (!mkdtemp(templ.data())) abort();
        return templ;
    }();
    return dir;
}

void setup_log() {
    static bool done = false;
    if (done) return;
    done = true;
    setenv("KUVLOGDIR", tmpdir().c_str(), 1);
    logserver_alloc();
    log_set_rotate_values("64m:1", nullptr);
    log_enable_flushlogs();
    xloglevel = XLOG_INFO;
}

// The bytes one log line holds, composed as the logger does.
const std::string &sample_line() {
    static std::string line =
        "2026-03-05 10:11:12.123456 |00A1B2C3D4E5F607| INFO     connector_send: smpp1 sent "
        "message 4711 to 491701234567\n";
    return line;
}

void BM_fwrite(benchmark::State &state) {
    std::string path = tmpdir() + "/baseline";
    FILE *fp = fopen(path.c_str(), "a");
    const std::string &line = sample_line();
    for (auto _ : state) {
        for (int i = 0; i < kLinesPerIteration; i++) fwrite(line.data(), 1, line.size(), fp);
        if (ftell(fp) > kRewindAt) {
            fflush(fp);
            if (ftruncate(fileno(fp), 0) != 0) abort();
            rewind(fp);
        }
    }
    fclose(fp);
    unlink(path.c_str());
    state.SetItemsProcessed(state.iterations() * kLinesPerIteration);
}

void BM_xlog_file(benchmark::State &state) {
    setup_log();
    int threads = static_cast<int>(state.range(0));
    int share = kLinesPerIteration / threads;
    for (auto _ : state) {
        std::vector<std::thread> ts;
        for (int t = 0; t < threads; t++)
            ts.emplace_back([share] {
                for (int i = 0; i < share; i++)
                    xlog(XLOG_INFO, "%s: %s sent message %d to %s\n", "connector_send", "smpp1", i,
                         "491701234567");
            });
        for (auto &t : ts) t.join();
    }
    logserver_flush();
    state.SetItemsProcessed(state.iterations() * kLinesPerIteration);
}

class RateReporter : public benchmark::ConsoleReporter {
   public:
    std::map<std::string, double> rate;  // lines per second of wall time
    void ReportRuns(const std::vector<Run> &runs) override {
        for (const Run &r : runs) {
            if (r.error_occurred) continue;
            if (r.run_type == Run::RT_Aggregate && r.aggregate_name != "median") continue;
            double secs = r.GetAdjustedRealTime() / 1e9;  // ns per iteration
            if (secs > 0) rate[r.run_name.str()] = kLinesPerIteration / secs;
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

}  // namespace

BENCHMARK(BM_fwrite)->UseRealTime();
BENCHMARK(BM_xlog_file)->Arg(1)->Arg(8)->UseRealTime();

int main(int argc, char **argv) {
    std::vector<char *> args(argv, argv + argc);
    static char reps[] = "--benchmark_repetitions=5";
    static char aggregates[] = "--benchmark_report_aggregates_only=true";
    args.push_back(reps);
    args.push_back(aggregates);
    int n = static_cast<int>(args.size());
    args.push_back(nullptr);
    benchmark::Initialize(&n, args.data());
    RateReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    double base = reporter.rate["BM_fwrite/real_time"];
    std::printf("\nline rates as a ratio of fwrite from one thread (same run):\n");
    for (const char *name : {"BM_xlog_file/1/real_time", "BM_xlog_file/8/real_time"}) {
        if (base > 0 && reporter.rate.count(name))
            std::printf("  %-28s %10.0f lines/s = %5.3f x fwrite (%10.0f lines/s)\n", name,
                        reporter.rate[name], reporter.rate[name] / base, base);
    }
    logserver_free();
    std::error_code ec;
    std::filesystem::remove_all(tmpdir(), ec);
    benchmark::Shutdown();
    return 0;
}
