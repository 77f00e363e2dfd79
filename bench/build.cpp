// A refresh of 500 connector sections (every section read again into its running connector,
// groups rebuilt, references checked) against reading the same file into a configuration
// alone, in the same run. The connector threads wait at their refresh point meanwhile, so
// this ratio is the pause a refresh adds.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "connectors/connector-config.h"
#include "ratio.h"
#include "foundation/dynconf3.h"
#include "foundation/log.h"

namespace {

// Measures what applying a configuration to existing connectors costs on top of parsing it. The
// text built here is written to a temporary server.cfg by BenchDir, which also creates the
// connectors once before any timing. Each refresh iteration then parses the file, applies it and
// frees it, while the baseline only parses and frees. Both share the one BenchDir, which removes
// its directory at exit.
std::string make_config() {
    std::string cfg = "LOGLEVEL=INFO\n";
    for (int i = 0; i < 500; ++i) {
        std::string n = std::to_string(i);
        cfg += "CONNECTOR smsc" + n + " <\nPROTOCOL=SMPP\nTYPE=OUTGOING\nINSTANCES=2\n";
        cfg += "ADDRESS=10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1) +
               ":2775\n";
        cfg += "WINDOWSIZE=10\nUSERNAME=user" + n + "\nPASSWORD=secret" + n + "\n";
        cfg += "RETRYTIME=60\nKEEPALIVE=30\nIDLETIMEOUT=300\nMAXTRIES=5\n>\n";
    }
    for (int g = 0; g < 50; ++g) {
        cfg += "CONNECTORGROUP g" + std::to_string(g) + " <\nTYPE=LB\n";
        // The highest member is 49 * 10 + 2 = 492, below the 500 sections, so every group refers
        // to connectors that exist.
        for (int m = 0; m < 3; ++m)
            cfg +=
                "CONNECTOR=smsc" + std::to_string(g * 10 + m) + ":" + std::to_string(m + 1) + "\n";
        cfg += ">\n";
    }
    return cfg;
}

struct BenchDir {
    std::string path;
    dynconf3_t *dc = nullptr;
    BenchDir() {
        char tmpl[] = "/tmp/kuvbench.XXXXXX";
        path = mkdtemp(tmpl);
        setenv("KUVDIR", path.c_str(), 1);
        // The temporary stream is closed at the end of this statement, so the file is complete on
        // disk before dynconf3_new() reads it. KUVDIR has to be set by then as well.
        std::ofstream(path + "/server.cfg") << make_config();
        dynconf3_init();
        xloglevel = XLOG_INFO;
        cc_loglevel = XLOG_INFO;
        dc = dynconf3_new();
        if (dc) connector_createall(dc, 0, 0);
    }
    ~BenchDir() {
        if (dc) dynconf3_free(dc);
        dynconf3_destroy();
        std::filesystem::remove_all(path);
    }
};

BenchDir &bench_dir() {
    static BenchDir d;
    return d;
}

void BM_refresh_500(benchmark::State &state) {
    BenchDir &d = bench_dir();
    if (!d.dc) {
        state.SkipWithError("configuration rejected");
        return;
    }
    // Parsing is inside the timed loop here too, so a ratio of 1.0 would mean that applying costs
    // nothing; 2.5 would mean it costs one and a half parses.
    for (auto _ : state) {
        dynconf3_t *dc = dynconf3_new();
        benchmark::DoNotOptimize(connector_createall(dc, 1, 0));
        dynconf3_free(dc);
    }
}
BENCHMARK(BM_refresh_500)->Unit(benchmark::kMillisecond);

void BM_read_only(benchmark::State &state) {
    // Called for its side effect: the directory and its file must exist even when a filter selects
    // this benchmark alone.
    bench_dir();
    for (auto _ : state) {
        dynconf3_t *dc = dynconf3_new();
        benchmark::DoNotOptimize(dc);
        dynconf3_free(dc);
    }
}
BENCHMARK(BM_read_only)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char **argv) {
    return kuvbench::run_with_ratios(argc, argv, {{"BM_refresh_500", "BM_read_only"}});
}
