// Completion of sent entries (route log, the SEND event line written to the connector's log
// file, the report-store hand-over, the release) against writing the same event lines with
// xlogconnector alone. The entries are built outside the measured time; the ratio at the end
// divides the completion time by the time of the bare log writes of the same run.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "connectors/connector-complete.h"
#include "connectors/connector-log.h"
#include "connectors/connector.h"
#include "foundation/log.h"
#include "foundation/logfile.h"
#include "messages/keyword.h"
#include "messages/queue.h"
#include "ratio.h"
#include "connectors/qeutil.h"
#include "services/kuvd.h"

namespace {

constexpr int kEntries = 100000;

// The log files' directory, removed when the run ends.
std::string logdir;

void setup_log() {
    static bool done = false;
    if (done) return;
    done = true;
    const char *t = getenv("TMPDIR");
    std::string dir = std::string(t && *t ? t : "/tmp") + "/kuvbench.XXXXXX";
    if (!mkdtemp(dir.data())) abort();
    logdir = dir;
    setenv("KUVLOGDIR", logdir.c_str(), 1);
    setenv("KUVDIR", logdir.c_str(), 1);
    logserver_alloc();
    log_set_rotate_values("64m:1", nullptr);
    xloglevel = XLOG_INFO;
    persistfiles = 0;
}

connectorchild_t *bench_instance() {
    static connectorchild_t *cc = [] {
        connector_t *c = connector_create("bench");
        c->type = CONNECTOR_TYPE_OUTGOING;
        c->loglevel = 4;
        return connectorchild_create(c, 0);
    }();
    return cc;
}

QE *sent_entry(int i) {
    QE *qe = qe_create();
    qe_option_replace(qe, QRP_KEY_ID, std::to_string(1000000 + i).c_str());
    qe_option_replace(qe, QRP_KEY_DESTADDR, "491701234567");
    qe_option_replace(qe, QRP_KEY_SOURCEADDR, "4711");
    return qe;
}

void BM_terminate(benchmark::State &state) {
    setup_log();
    connectorchild_t *cc = bench_instance();
    std::vector<QE *> entries(kEntries);
    for (auto _ : state) {
        state.PauseTiming();
        for (int i = 0; i < kEntries; i++) entries[i] = sent_entry(i);
        state.ResumeTiming();
        for (QE *qe : entries)
            connector_terminateqe2(cc, qe, CONNECTOR_EVENT_SEND, CONNECTOR_EVENTFLAG_SUCCESS,
                                   QRP_STATUS_DELIVERED, 0, nullptr);
    }
    state.SetItemsProcessed(state.iterations() * kEntries);
}

void BM_xlogconnector(benchmark::State &state) {
    setup_log();
    // The very lines completion writes: the entries as they stand at their end, printed by
    // the event log's own line builder.
    connectorchild_t *cc = bench_instance();
    std::vector<std::string> lines(kEntries);
    for (int i = 0; i < kEntries; i++) {
        QE *qe = sent_entry(i);
        qe_addendtime(qe);
        logdata_t *d = logdata_create2(LOGDATA_FLAG_OK, 0, nullptr);
        d->qe = qe;
        char timebuf[LOG_TIMEBUF_SIZE];
        log_gettime(timebuf, nullptr);
        vbuf_t line;
        vbuf_init0(&line);
        logdata_printon(cc, d, CONNECTOR_EVENT_SEND, timebuf, &line);
        lines[i].assign(line.ptr, line.len);
        vbuf_freeptr(&line);
        logdata_free(d);
        qe_free(qe);
    }
    for (auto _ : state)
        for (const std::string &l : lines)
            xlogconnector(XLOG_FAC_CONNECTOR | XLOG_INFO, "bench", nullptr, l.c_str(), 0);
    state.SetItemsProcessed(state.iterations() * kEntries);
}

}  // namespace

BENCHMARK(BM_terminate)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_xlogconnector)->Unit(benchmark::kMillisecond);

int main(int argc, char **argv) {
    int rc = kuvbench::run_with_ratios(argc, argv, {{"BM_terminate", "BM_xlogconnector"}});
    if (!logdir.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(logdir, ec);
    }
    return rc;
}
