// Report tracking end to end: 10^5 records through the request at enqueue, the SMSC's id at
// acceptance and the match of the SMSC's final report, with the LevelDB report store on,
// against the same road with the store off, measured in the same run. The same road without
// the store is also run by 4 threads at once, each with its own quarter of the records (the
// sessions of a busy gateway): against one thread doing all of them, the ratio says how far
// the index lets them run side by side (1.0: not at all, 0.25: fully). The same pair with the
// LevelDB store on says whether the store's writes keep the threads apart or serialise them.
#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "connectors/connector-types.h"
#include "foundation/lock.h"
#include "foundation/memory.h"
#include "foundation/util.h"
#include "messages/dlr.h"
#include "messages/keyword.h"
#include "messages/queue.h"
#include "ratio.h"
#include "stores/dlr-db.h"

namespace {

const int kRecords = 100000;

struct Road {
    connector_t in = {}, out = {};
    connectorchild_t incc = {}, outcc = {};
    Road() {
        in.name = const_cast<char *>("in");
        out.name = const_cast<char *>("out");
        in.flaglock = mutex_create();
        out.flaglock = mutex_create();
        incc.connector = &in;
        outcc.connector = &out;
    }
    ~Road() {
        mutex_destroy(in.flaglock);
        mutex_destroy(out.flaglock);
    }
};

// The end of a run in its own directory: the records counted, the directory removed.
void finish(benchmark::State &state, const std::string &dir) {
    state.SetItemsProcessed(state.iterations() * kRecords);
    spooldir = nullptr;
    std::string cmd = "rm -rf '" + dir + "'";
    if (system(cmd.c_str()) != 0) state.SkipWithError("cleanup failed");
}

void run(benchmark::State &state, bool store) {
    char tmpl[] = "/tmp/kuv-bench-dlr-XXXXXX";
    std::string dir = mkdtemp(tmpl);
    setenv("KUVDIR", dir.c_str(), 1);
    std::string spool = dir + "/spool";
    mkdir(spool.c_str(), 0700);
    qrp_init_options();
    Road road;
    for (auto _ : state) {
        state.PauseTiming();
        // Without the store: the hash-file set on a spool path that cannot hold a file, so no
        // database opens and every write is skipped; with it: LevelDB in the spool directory.
        dlr_db_setbackend(store ? DLR_BACKEND_LEVELDB : DLR_BACKEND_TC);
        spooldir = const_cast<char *>(store ? spool.c_str() : "/dev/null/nospool");
        dlr_init();
        state.ResumeTiming();
        for (int i = 0; i < kRecords; i++) {
            QE *qe = qe_create();
            std::string id = std::to_string(100000 + i), smsc = std::to_string(900000 + i);
            qe_option_replace(qe, QRP_KEY_ID, id.c_str());
            qe_option_replace(qe, QRP_KEY_DESTADDR, "4670123456");
            dlr_add(&road.incc, qe, 1);
            dlr_update(&road.outcc, qe, smsc.c_str());
            dlrinfo_t *info = dlrinfo_create();
            vbuf_append(&info->keyword, smsc.c_str());
            info->status = QRP_STATUS_DELIVERED;
            dlr_extract_and_send(&road.outcc, "", "4670123456", info, nullptr);
            qe_free0(qe);
        }
        state.PauseTiming();
        dlr_shutdown();
        state.ResumeTiming();
    }
    finish(state, dir);
}

// One thread's share of the road: records first .. first + n.
void road_part(Road &road, int first, int n) {
    for (int i = first; i < first + n; i++) {
        QE *qe = qe_create();
        std::string id = std::to_string(100000 + i), smsc = std::to_string(900000 + i);
        qe_option_replace(qe, QRP_KEY_ID, id.c_str());
        qe_option_replace(qe, QRP_KEY_DESTADDR, "4670123456");
        dlr_add(&road.incc, qe, 1);
        dlr_update(&road.outcc, qe, smsc.c_str());
        dlrinfo_t *info = dlrinfo_create();
        vbuf_append(&info->keyword, smsc.c_str());
        info->status = QRP_STATUS_DELIVERED;
        dlr_extract_and_send(&road.outcc, "", "4670123456", info, nullptr);
        qe_free0(qe);
    }
}

// The road, its records split over threads; wall-clock time.
void run_threads(benchmark::State &state, bool store) {
    const int threads = static_cast<int>(state.range(0));
    char tmpl[] = "/tmp/kuv-bench-dlr-XXXXXX";
    std::string dir = mkdtemp(tmpl);
    setenv("KUVDIR", dir.c_str(), 1);
    std::string spool = dir + "/spool";
    mkdir(spool.c_str(), 0700);
    qrp_init_options();
    Road road;
    for (auto _ : state) {
        state.PauseTiming();
        dlr_db_setbackend(store ? DLR_BACKEND_LEVELDB : DLR_BACKEND_TC);
        spooldir = const_cast<char *>(store ? spool.c_str() : "/dev/null/nospool");
        dlr_init();
        state.ResumeTiming();
        std::vector<std::thread> ts;
        for (int t = 0; t < threads; t++)
            ts.emplace_back(road_part, std::ref(road), t * (kRecords / threads),
                            kRecords / threads);
        for (auto &t : ts) t.join();
        state.PauseTiming();
        dlr_shutdown();
        state.ResumeTiming();
    }
    finish(state, dir);
}

// The requests of a backlog: 10^5 records taken in one after the other while none is matched
// yet (the intake running ahead of the SMSC), without the store; their ids and matches follow
// untimed. The cost of a request here against the road above, where the index stays small, is
// what a long run pays for its backlog. Arg 1: made as for an entry just made (dlr_add_new),
// without looking for a record under its id first.
void BM_dlr_backlog_memory(benchmark::State &state) {
    const bool made_new = state.range(0) != 0;
    qrp_init_options();
    Road road;
    std::vector<std::string> ids, smscs;
    for (int i = 0; i < kRecords; i++) {
        ids.push_back(std::to_string(100000 + i));
        smscs.push_back(std::to_string(900000 + i));
    }
    for (auto _ : state) {
        state.PauseTiming();
        dlr_db_setbackend(DLR_BACKEND_TC);
        spooldir = const_cast<char *>("/dev/null/nospool");
        dlr_init();
        std::vector<QE *> qes;
        for (int i = 0; i < kRecords; i++) {
            QE *qe = qe_create();
            qe_option_replace(qe, QRP_KEY_ID, ids[i].c_str());
            qe_option_replace(qe, QRP_KEY_DESTADDR, "4670123456");
            qes.push_back(qe);
        }
        state.ResumeTiming();
        for (QE *qe : qes) made_new ? dlr_add_new(&road.incc, qe, 1) : dlr_add(&road.incc, qe, 1);
        state.PauseTiming();
        for (int i = 0; i < kRecords; i++) {
            dlr_update(&road.outcc, qes[i], smscs[i].c_str());
            dlrinfo_t *info = dlrinfo_create();
            vbuf_append(&info->keyword, smscs[i].c_str());
            info->status = QRP_STATUS_DELIVERED;
            dlr_extract_and_send(&road.outcc, "", "4670123456", info, nullptr);
            qe_free0(qes[i]);
        }
        dlr_shutdown();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kRecords);
    spooldir = nullptr;
}

void BM_dlr_road_memory_threads(benchmark::State &state) {
    run_threads(state, false);
}
void BM_dlr_road_leveldb_threads(benchmark::State &state) {
    run_threads(state, true);
}

// The SMSC's side of the road as a gateway sees it, with many records in flight: a block of
// records is requested, then each is sent (dlr_setsubmitted_or_fake) and answered with its
// SMSC id (dlr_update), then its final report is matched. One stage is timed, on records
// gone cold: sending and answering (the outgoing session's writer and reader) or matching
// the reports (the receipt lane).
void in_flight(benchmark::State &state, bool time_reports) {
    const int block = static_cast<int>(state.range(0));
    char tmpl[] = "/tmp/kuv-bench-dlr-XXXXXX";
    std::string dir = mkdtemp(tmpl);
    setenv("KUVDIR", dir.c_str(), 1);
    qrp_init_options();
    Road road;
    std::vector<QE *> qes(static_cast<size_t>(block));
    for (auto _ : state) {
        state.PauseTiming();
        dlr_db_setbackend(DLR_BACKEND_TC);
        spooldir = const_cast<char *>("/dev/null/nospool");
        dlr_init();
        for (int first = 0; first < kRecords; first += block) {
            for (int i = 0; i < block; i++) {
                QE *qe = qes[size_t(i)] = qe_create();
                std::string id = std::to_string(100000 + first + i);
                qe_option_replace(qe, QRP_KEY_ID, id.c_str());
                qe_option_replace(qe, QRP_KEY_DESTADDR, "4670123456");
                dlr_add(&road.incc, qe, 1);
            }
            if (!time_reports) state.ResumeTiming();
            for (int i = 0; i < block; i++)
                dlr_setsubmitted_or_fake(&road.outcc, qes[size_t(i)], nullptr, nullptr);
            for (int i = 0; i < block; i++) {
                std::string smsc = std::to_string(900000 + first + i);
                dlr_update(&road.outcc, qes[size_t(i)], smsc.c_str());
            }
            if (!time_reports) state.PauseTiming();
            if (time_reports) state.ResumeTiming();
            for (int i = 0; i < block; i++) {
                std::string smsc = std::to_string(900000 + first + i);
                dlrinfo_t *info = dlrinfo_create();
                vbuf_append(&info->keyword, smsc.c_str());
                info->status = QRP_STATUS_DELIVERED;
                dlr_extract_and_send(&road.outcc, "", "4670123456", info, nullptr);
            }
            if (time_reports) state.PauseTiming();
            for (int i = 0; i < block; i++) qe_free0(qes[size_t(i)]);
        }
        dlr_shutdown();
        state.ResumeTiming();
    }
    finish(state, dir);
}
void BM_dlr_answers_in_flight(benchmark::State &state) {
    in_flight(state, false);
}
void BM_dlr_reports_in_flight(benchmark::State &state) {
    in_flight(state, true);
}
BENCHMARK(BM_dlr_answers_in_flight)->Arg(10000)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_dlr_reports_in_flight)->Arg(10000)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_dlr_road_leveldb(benchmark::State &state) {
    run(state, true);
}
void BM_dlr_road_memory(benchmark::State &state) {
    run(state, false);
}
BENCHMARK(BM_dlr_road_leveldb)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_dlr_road_memory)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_dlr_backlog_memory)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_dlr_road_memory_threads)
    ->Arg(1)
    ->Arg(4)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_dlr_road_leveldb_threads)
    ->Arg(1)
    ->Arg(4)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char **argv) {
    return kuvbench::run_with_ratios(
        argc, argv,
        {{"BM_dlr_road_leveldb", "BM_dlr_road_memory"},
         {"BM_dlr_backlog_memory/1/iterations:1", "BM_dlr_backlog_memory/0/iterations:1"},
         {"BM_dlr_road_memory_threads/4/iterations:1/real_time",
          "BM_dlr_road_memory_threads/1/iterations:1/real_time"},
         {"BM_dlr_road_leveldb_threads/4/iterations:1/real_time",
          "BM_dlr_road_leveldb_threads/1/iterations:1/real_time"}});
}
