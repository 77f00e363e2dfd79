// Runs the registered benchmarks and then prints each candidate's time as a ratio of its
// baseline measured in the same run, since absolute figures mean little on a shared machine.
// Figures are the median CPU time of five repetitions unless the command line says otherwise.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace kuvbench {

class RatioReporter : public benchmark::ConsoleReporter {
   public:
    std::map<std::string, double> times;  // benchmark name -> CPU time per iteration

    void ReportRuns(const std::vector<Run> &runs) override {
        for (const Run &r : runs) {
            if (r.error_occurred) continue;
            // A benchmark measured in real time (work spread over threads) is compared in it.
            double t = r.run_name.time_type == "real_time" ? r.GetAdjustedRealTime()
                                                           : r.GetAdjustedCPUTime();
            if (r.run_type == Run::RT_Iteration)
                times[r.run_name.str()] = t;
            else if (r.aggregate_name == "median")
                times[r.run_name.str()] = t;
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

// pairs: {candidate, baseline} benchmark names, e.g. {"BM_vbuf/1", "BM_string/1"}.
inline int run_with_ratios(int argc, char **argv,
                           const std::vector<std::pair<std::string, std::string>> &pairs) {
    std::vector<char *> args(argv, argv + argc);
    bool repetitions_given = false;
    for (char *a : args)
        repetitions_given |= std::string(a).rfind("--benchmark_repetitions", 0) == 0;
    static char reps[] = "--benchmark_repetitions=5";
    static char aggregates[] = "--benchmark_report_aggregates_only=true";
    if (!repetitions_given) {
        args.push_back(reps);
        args.push_back(aggregates);
    }
    argc = int(args.size());
    args.push_back(nullptr);
    argv = args.data();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::printf("\nratios (time of candidate / time of baseline, same run):\n");
    for (const auto &[candidate, baseline] : pairs) {
        auto c = reporter.times.find(candidate), b = reporter.times.find(baseline);
        if (c == reporter.times.end() || b == reporter.times.end() || b->second <= 0) continue;
        std::printf("  %-40s / %-40s = %6.2f\n", candidate.c_str(), baseline.c_str(),
                    c->second / b->second);
    }
    benchmark::Shutdown();
    return 0;
}

// The median of a few figures (0 for none).
inline double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Whether scripts/test asked for a brief run (--benchmark_min_time below 0.1): a road then only
// checks that it works.
inline bool brief_run(int argc, char **argv) {
    for (int i = 1; i < argc; i++) {
        std::string s(argv[i]);
        if (s.rfind("--benchmark_min_time=", 0) == 0 && std::atof(s.c_str() + 21) < 0.1)
            return true;
    }
    return false;
}

// Runs the registered benchmarks, repeated reps times unless the command line says otherwise;
// false when an argument was not understood.
inline bool run_repeated(int argc, char **argv, int reps) {
    std::vector<char *> args(argv, argv + argc);
    bool given = false;
    for (char *a : args) given |= std::string(a).rfind("--benchmark_repetitions", 0) == 0;
    std::string rep = "--benchmark_repetitions=" + std::to_string(reps);
    if (!given) args.push_back(rep.data());
    argc = int(args.size());
    args.push_back(nullptr);
    benchmark::Initialize(&argc, args.data());
    if (benchmark::ReportUnrecognizedArguments(argc, args.data())) return false;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return true;
}

}  // namespace kuvbench
