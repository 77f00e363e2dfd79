// Reading a large server.cfg (200 connector sections of 20 options each) into a validated
// configuration, against reading the same file line by line into a std::map in the same run.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "foundation/dynconf3.h"

namespace {

// Times dynconf3_new on a generated configuration file against a plain line splitter over the same
// file. make_config builds the text, BenchDir writes it to a temporary directory named by KUVDIR,
// and both benchmarks reach that one directory through bench_dir before they start timing.
// Releasing the parsed result is part of both measured loops. The text mixes key=value lines, a
// bare flag and a trailing remark, so the splitter has to handle each of those shapes.
std::string make_config() {
    std::string cfg = "LOGLEVEL=INFO\nNODEID=3\nSERVERNAME=bench\n";
    for (int i = 0; i < 200; ++i) {
        std::string n = std::to_string(i);
        cfg += "CONNECTOR smsc" + n + " <\n";
        cfg += "PROTOCOL=SMPP\n";
        cfg += "ADDRESS=10.0.0." + std::to_string(i % 250 + 1) + ":2775\n";
        cfg += "TYPE=OUTGOING\n";
        cfg += "INSTANCES=4\n";
        cfg += "WINDOWSIZE=10\n";
        cfg += "LOGLEVEL=WARNING\n";
        cfg += "USERNAME=user" + n + "\n";
        cfg += "PASSWORD=secret" + n + "\n";
        cfg += "SYSTEM_ID=sys" + n + "\n";
        cfg += "DEFAULT_SOURCEADDRTON=1\n";
        cfg += "DEFAULT_SOURCEADDRNPI=1\n";
        cfg += "DLR_SUPPORT\n";
        cfg += "THROUGHPUT=100\n";
        cfg += "MAXTRIES=5\n";
        cfg += "RETRYTIME=60\n";
        cfg += "KEEPALIVE=30\n";
        cfg += "IDLETIMEOUT=300\n";
        cfg += "NOTE=connector number " + n + " # a comment\n";
        cfg += "DEFAULT_CHARCODE_TEXT=UTF-8\n";
        cfg += "MAXQUEUESIZE=10000\n";
        cfg += ">\n";
    }
    return cfg;
}

struct BenchDir {
    std::string path;
    BenchDir() {
        char tmpl[] = "/tmp/kuvbench.XXXXXX";
        path = mkdtemp(tmpl);
        setenv("KUVDIR", path.c_str(), 1);
        // The unnamed stream is destroyed at the end of this statement, which flushes and closes
        // the file before dynconf3_init runs.
        std::ofstream(path + "/server.cfg") << make_config();
        dynconf3_init();
    }
    ~BenchDir() {
        dynconf3_destroy();
        std::filesystem::remove_all(path);
    }
};

// Built on the first call and kept until the program exits, so a run filtered to one benchmark
// still gets its file.
BenchDir &bench_dir() {
    static BenchDir d;
    return d;
}

void BM_dynconf3_new(benchmark::State &state) {
    bench_dir();
    for (auto _ : state) {
        dynconf3_t *dc = dynconf3_new();
        if (!dc) {
            state.SkipWithError("configuration rejected");
            break;
        }
        benchmark::DoNotOptimize(dc);
        dynconf3_free(dc);
    }
}
BENCHMARK(BM_dynconf3_new)->Unit(benchmark::kMillisecond);

// The baseline: the same file split into sections and key=value pairs, no validation.
void BM_baseline_stdmap(benchmark::State &state) {
    const std::string file = bench_dir().path + "/server.cfg";
    for (auto _ : state) {
        std::map<std::string, std::string> values;
        std::ifstream in(file);
        std::string line, section;
        while (std::getline(in, line)) {
            size_t hash = line.find(" #");
            if (hash != std::string::npos) line.resize(hash);
            if (line.empty() || line[0] == '#') continue;
            if (line == ">") {
                section.clear();
                continue;
            }
            if (line.back() == '<') {
                // Drops the space and the bracket: "CONNECTOR smsc7 <" becomes "CONNECTOR smsc7",
                // and its PROTOCOL is stored under "CONNECTOR smsc7/PROTOCOL". Options before the
                // first section get a key such as "/NODEID".
                section = line.substr(0, line.size() - 2);
                continue;
            }
            // DLR_SUPPORT has no equals sign, so find gives npos, substr takes the whole line as
            // the key and the value is stored empty.
            size_t eq = line.find('=');
            std::string key = section + "/" + line.substr(0, eq);
            values.emplace(key, eq == std::string::npos ? "" : line.substr(eq + 1));
        }
        benchmark::DoNotOptimize(values);
    }
}
BENCHMARK(BM_baseline_stdmap)->Unit(benchmark::kMillisecond);

}  // namespace
