// The choice of a member of a three-member load-balancing group (weights 3, 2, 1, every
// member idle and below its queue limits, the group log line written to a discarding
// writer) against a mutex-guarded round-robin counter, in the same run.
#include <benchmark/benchmark.h>
#include <pthread.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "connectors/connector-config.h"
#include "ratio.h"
#include "connectors/connector.h"
#include "connectors/connectorgroup.h"
#include "foundation/dynconf3.h"
#include "foundation/log.h"

namespace {

// Compares picking a connector from a weighted group with stepping a counter under a mutex.
// BenchGroup writes a configuration with three connectors and the group, reads it back, creates
// the connectors and gives each one child; BM_group_choice then asks the group for a target in
// every iteration. Log lines go to a writer that drops them, so output to a file or terminal is
// not part of the time.
int discard(void *, const log_line_t *line) {
    benchmark::DoNotOptimize(line->len);
    return 0;
}

struct BenchGroup {
    std::string path;
    dynconf3_t *dc = nullptr;
    BenchGroup() {
        char tmpl[] = "/tmp/kuvbench.XXXXXX";
        path = mkdtemp(tmpl);
        setenv("KUVDIR", path.c_str(), 1);
        std::string cfg;
        for (const char *n : {"a", "b", "c"})
            cfg += std::string("CONNECTOR ") + n +
                   " <\nPROTOCOL=SMPP\nTYPE=OUTGOING\nINSTANCES=1\nADDRESS=127.0.0.1:2775\n>\n";
        cfg += "CONNECTORGROUP g <\nTYPE=LB\nCONNECTOR=a:3\nCONNECTOR=b:2\nCONNECTOR=c:1\n>\n";
        std::ofstream(path + "/server.cfg") << cfg;
        dynconf3_init();
        xloglevel = XLOG_INFO;
        cc_loglevel = XLOG_INFO;
        log_open();
        log_writer_t w = {discard, nullptr, nullptr};
        log_set_writer(&w, nullptr);
        dc = dynconf3_new();
        // A constructor has no result to return, so a failed setup just stops here;
        // BM_group_choice tests the group it looks up.
        if (!dc || connector_createall(dc, 0, 0) != 0) return;
        for (const char *n : {"a", "b", "c"}) connector_createchild(connector_getbyname(n));
    }
    ~BenchGroup() {
        if (dc) dynconf3_free(dc);
        dynconf3_destroy();
        std::filesystem::remove_all(path);
    }
};

void BM_group_choice(benchmark::State &state) {
    // The library may call this function several times while it settles the iteration count;
    // static keeps those calls on one setup instead of creating the connectors again.
    static BenchGroup g;
    connectorgroup_t *group = connectorgroup_get("g");
    if (!group) {
        state.SkipWithError("group not built");
        return;
    }
    int err = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(connectorgroup_get_next_target(group, nullptr, &err));
}
BENCHMARK(BM_group_choice);

void BM_locked_counter(benchmark::State &state) {
    static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
    static int next = 0;
    const char *members[3] = {"a", "b", "c"};
    for (auto _ : state) {
        pthread_mutex_lock(&lock);
        const char *m = members[next];
        // Reading and stepping share one lock hold, so two callers could not take the same turn.
        // The index goes 0, 1, 2 and back to 0, an equal share for each member.
        next = (next + 1) % 3;
        pthread_mutex_unlock(&lock);
        benchmark::DoNotOptimize(m);
    }
}
BENCHMARK(BM_locked_counter);

}  // namespace

int main(int argc, char **argv) {
    return kuvbench::run_with_ratios(argc, argv, {{"BM_group_choice", "BM_locked_counter"}});
}
