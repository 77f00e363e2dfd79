// The expiry run of the main loop stops at the first record that is not due: one run over
// 10^5 tracked records, none due, against the same run over 100 records, in the same run.
// A ratio near 1 means the run does not grow with the records kept.
#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "connectors/connector-types.h"
#include "foundation/lock.h"
#include "foundation/memory.h"
#include "foundation/util.h"
#include "messages/dlr-expire.h"
#include "messages/dlr.h"
#include "messages/keyword.h"
#include "messages/queue.h"
#include "ratio.h"
#include "stores/dlr-db.h"

namespace {

void BM_dlr_checkexpire(benchmark::State &state) {
    char tmpl[] = "/tmp/kuv-bench-dlrexp-XXXXXX";
    std::string dir = mkdtemp(tmpl);
    setenv("KUVDIR", dir.c_str(), 1);
    qrp_init_options();
    connector_t in = {};
    in.name = const_cast<char *>("in");
    in.flaglock = mutex_create();
    connectorchild_t cc = {};
    cc.connector = &in;
    // Memory only: the hash-file set on a spool path that cannot hold a file.
    dlr_db_setbackend(DLR_BACKEND_TC);
    spooldir = const_cast<char *>("/dev/null/nospool");
    dlr_init();
    for (int64_t i = 0; i < state.range(0); i++) {
        QE *qe = qe_create();
        std::string id = std::to_string(100000 + i);
        qe_option_replace(qe, QRP_KEY_ID, id.c_str());
        qe_option_replace(qe, QRP_KEY_DESTADDR, "4670123456");
        dlr_add(&cc, qe, 1);
        qe_free0(qe);
    }
    for (auto _ : state) dlr_checkexpire();
    dlr_shutdown();
    spooldir = nullptr;
    mutex_destroy(in.flaglock);
    std::string cmd = "rm -rf '" + dir + "'";
    if (system(cmd.c_str()) != 0) state.SkipWithError("cleanup failed");
}
BENCHMARK(BM_dlr_checkexpire)->Arg(100000)->Arg(100);

}  // namespace

int main(int argc, char **argv) {
    return kuvbench::run_with_ratios(argc, argv,
                                     {{"BM_dlr_checkexpire/100000", "BM_dlr_checkexpire/100"}});
}
