// Route-status updates on the LevelDB back-end (a new message each time: lookup, record,
// chain links) against raw LevelDB puts of the same record bytes under the same ids, both
// on a fresh database in a private spool directory, and on the B+tree back-end against raw
// B+tree puts (also each made one transaction); a message's route-log steps on the road
// (taken in, answered, its receipt) in deferral scopes, by 1 and 4 threads, and with the
// answers lagging far behind the intake; and reads of new messages taken in by 1, 4 and 8
// readers at once; new records trimmed to ROUTELOGSIZE as they come; the road and the reads
// again on the B+tree back-end. The trimmed and lagging runs also count the whole process's CPU
// a message (proc_us), the store's background work included.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <filesystem>
#include <string>

#include "connectors/connector-types.h"
#include "connectors/routelog.h"
#include "foundation/util.h"
#include "messages/keyword.h"
#include "messages/queue.h"
#include "ratio.h"
#include "spool.h"
#include "services/kuvd.h"
#include "stores/ldb.h"
#include "stores/record.h"
#include "stores/routestatus.h"
#include "stores/tcdb.h"

namespace {

using kuvbench::Spool;

void update(benchmark::State &state, int backend) {
    Spool spool;
    qrp_init_options();
    qeinfo_db_setbackend(backend);
    if (qeinfo_db_init() != 0) {
        state.SkipWithError("qeinfo_db_init failed");
        return;
    }
    QE *qe = qe_create();
    qe_option_replace(qe, QRP_KEY_XUSERNAME, "benchuser");
    qe_option_replace(qe, QRP_KEY_STARTSECS, "1700000000");
    long id = 1000000;
    for (auto _ : state) {
        qe_option_replace(qe, QRP_KEY_ID, std::to_string(++id).c_str());
        qeinfo_db_update(qe, 1);
    }
    qe_free0(qe);
    qeinfo_db_shutdown();
    qeinfo_db_setbackend(BACKEND_LEVELDB);
    state.SetItemsProcessed(state.iterations());
}

void BM_RouteStatusUpdate(benchmark::State &state) {
    update(state, BACKEND_LEVELDB);
}

void BM_RouteStatusUpdateTc(benchmark::State &state) {
    update(state, BACKEND_TC);
}

// The CPU time of the whole process from here to report, per item, as the counter proc_us:
// with the store's background thread (LevelDB writing out and merging its tables), which the
// benchmark's own CPU time leaves out. What LevelDB has not written out by the end (up to two
// write buffers of records) is not counted: a change of its options shows only in runs that
// write many buffers' worth.
struct ProcessCpu {
    double start = now();
    static double now() {
        struct rusage ru;
        getrusage(RUSAGE_SELF, &ru);
        return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
               double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
    }
    void report(benchmark::State &state) const {
        if (state.iterations() > 0)
            state.counters["proc_us"] = (now() - start) * 1e6 / double(state.iterations());
    }
};

// A message's steps on the road, with as many threads: taken in (a new record) in one
// deferral scope, then answered and its receipt's status set in another, each scope ending
// with its records on disk.
bool road_open;

// One thread's share of a road run: the first thread opens the store in a private spool and
// closes it at the end; each thread keeps an entry of its own.
struct RoadThread {
    static inline Spool *spool;
    benchmark::State &state;
    QE *qe;
    RoadThread(benchmark::State &s, int backend) : state(s) {
        if (state.thread_index() == 0) {
            spool = new Spool;
            qrp_init_options();
            qeinfo_db_setbackend(backend);
            road_open = qeinfo_db_init() == 0;
        }
        qe = qe_create();
        qe_option_replace(qe, QRP_KEY_XUSERNAME, "benchuser");
        qe_option_replace(qe, QRP_KEY_STARTSECS, "1700000000");
    }
    ~RoadThread() {
        qe_free0(qe);
        if (state.thread_index() == 0) {
            qeinfo_db_shutdown();
            qeinfo_db_setbackend(BACKEND_LEVELDB);
            delete spool;
            spool = nullptr;
        }
    }
    RoadThread(const RoadThread &) = delete;
    RoadThread &operator=(const RoadThread &) = delete;
};

void road(benchmark::State &state, int backend) {
    RoadThread t(state, backend);
    QE *qe = t.qe;
    long id = 1000000L * (state.thread_index() + 1);
    for (auto _ : state) {
        if (!road_open) {
            state.SkipWithError("qeinfo_db_init failed");
            break;
        }
        std::string text = std::to_string(++id);
        qe_option_replace(qe, QRP_KEY_ID, text.c_str());
        ldb_defer_begin();
        qeinfo_db_update(qe, QRP_STATUS_QUEUED);
        ldb_defer_end();
        ldb_defer_begin();
        qeinfo_db_update(qe, QRP_STATUS_INPROCESS);
        qeinfo_db_set_status(text.c_str(), QRP_STATUS_DELIVERED);
        ldb_defer_end();
    }
    state.SetItemsProcessed(state.iterations());
}

// The intake's share: each thread a reader taking in reads of 8 new messages, a deferral scope
// each (a new record apiece, joining the one chain), the scope ending with its records on
// disk. By 1, 4 and 8 threads: how the readers of many client sessions share the chain.
void intake(benchmark::State &state, int backend) {
    RoadThread t(state, backend);
    QE *qe = t.qe;
    long id = 1000000L * (state.thread_index() + 1);
    const int per_read = 8;
    for (auto _ : state) {
        if (!road_open) {
            state.SkipWithError("qeinfo_db_init failed");
            break;
        }
        ldb_defer_begin();
        for (int i = 0; i < per_read; i++) {
            qe_option_replace(qe, QRP_KEY_ID, std::to_string(++id).c_str());
            qeinfo_db_update(qe, QRP_STATUS_QUEUED);
        }
        ldb_defer_end();
    }
    state.SetItemsProcessed(state.iterations() * per_read);
}

// The SMPP readers' intake as the daemon makes it: new ids (qeinfo_db_add_new), a read of 16
// messages a deferral scope, by 4 and 8 readers; one by one (Arg 0), each taking the chain's
// lock, or gathered for the read (Arg 1), joining the chain together at its end.
void BM_RouteStatusIntakeNew(benchmark::State &state) {
    RoadThread t(state, BACKEND_LEVELDB);
    QE *qe = t.qe;
    long id = 1000000L * (state.thread_index() + 1);
    const int per_read = 16;
    const bool gathered = state.range(0) != 0;
    for (auto _ : state) {
        if (!road_open) {
            state.SkipWithError("qeinfo_db_init failed");
            break;
        }
        ldb_defer_begin();
        if (gathered) qeinfo_db_gather_begin();
        for (int i = 0; i < per_read; i++) {
            qe_option_replace(qe, QRP_KEY_ID, std::to_string(++id).c_str());
            qeinfo_db_add_new(qe, QRP_STATUS_QUEUED);
        }
        if (gathered) qeinfo_db_gather_end();
        ldb_defer_end();
    }
    state.SetItemsProcessed(state.iterations() * per_read);
}

// New records with the route log kept at 20,000 (ROUTELOGSIZE), each trimming as the route
// log does, a second passing every 4,000 records: a trim then removes the surplus of the
// second, 4,000 records with their links, in one write.
void BM_RouteStatusTrimmed(benchmark::State &state) {
    RoadThread t(state, BACKEND_LEVELDB);
    QE *qe = t.qe;
    long id = 1000000;
    const int kept = 20000, per_second = 4000;
    ProcessCpu cpu;
    for (auto _ : state) {
        if (!road_open) {
            state.SkipWithError("qeinfo_db_init failed");
            break;
        }
        ++id;
        qe_option_replace(qe, QRP_KEY_ID, std::to_string(id).c_str());
        ldb_defer_begin();
        qeinfo_db_update(qe, QRP_STATUS_QUEUED);
        qeinfo_db_trim(kept, time_t(1700000000 + id / per_second));
        ldb_defer_end();
    }
    cpu.report(state);
    state.SetItemsProcessed(state.iterations());
}

// The road when the outgoing side lags behind the intake: each message is answered and its
// receipt's status set only after range(0) newer messages were taken in (a backlog of a busy
// road, by then out of LevelDB's memory table), the route log kept at 300,000 and trimmed as
// it does. The store is filled with the backlog before the timing.
void BM_RouteStatusRoadBehind(benchmark::State &state) {
    RoadThread t(state, BACKEND_LEVELDB);
    QE *qe = t.qe;
    const long behind = state.range(0);
    long id = 1000000;
    auto step = [&](long which, int status, bool receipt) {
        std::string text = std::to_string(which);
        qe_option_replace(qe, QRP_KEY_ID, text.c_str());
        qeinfo_db_update(qe, status);
        if (receipt) qeinfo_db_set_status(text.c_str(), QRP_STATUS_DELIVERED);
    };
    auto take_in = [&] {
        ldb_defer_begin();
        step(++id, QRP_STATUS_QUEUED, false);
        qeinfo_db_trim(300000, time_t(1700000000 + id / 20000));
        ldb_defer_end();
    };
    for (long i = 0; i < behind && road_open; i++) take_in();
    ProcessCpu cpu;
    for (auto _ : state) {
        if (!road_open) {
            state.SkipWithError("qeinfo_db_init failed");
            break;
        }
        take_in();
        ldb_defer_begin();
        step(id - behind, QRP_STATUS_INPROCESS, true);
        ldb_defer_end();
    }
    cpu.report(state);
    state.SetItemsProcessed(state.iterations());
}

void BM_RouteStatusRoad(benchmark::State &state) {
    road(state, BACKEND_LEVELDB);
}
void BM_RouteStatusRoadTc(benchmark::State &state) {
    road(state, BACKEND_TC);
}
void BM_RouteStatusIntake(benchmark::State &state) {
    intake(state, BACKEND_LEVELDB);
}
void BM_RouteStatusIntakeTc(benchmark::State &state) {
    intake(state, BACKEND_TC);
}

// The bytes of one route-status record, as the store packs them, for the raw writes.
struct PackedRecord {
    vbuf_t packed;
    PackedRecord() {
        qeinfo_t info;
        qeinfo_init(&info);
        info.status = 1;
        info.startsecs = 1700000000;
        vbuf_append(&info.username, "benchuser");
        vbuf_init0(&packed);
        storage_pack_qeinfo(&packed, &info);
        qeinfo_destroy(&info);
    }
    ~PackedRecord() { vbuf_freeptr(&packed); }
    PackedRecord(const PackedRecord &) = delete;
    PackedRecord &operator=(const PackedRecord &) = delete;
};

void BM_RawLevelDbPut(benchmark::State &state) {
    kuvbench::RawLevelDb raw;
    ldb_t *db = raw.db;
    if (!db) {
        state.SkipWithError("ldb_open2 failed");
        return;
    }
    PackedRecord rec;
    const vbuf_t &packed = rec.packed;
    long id = 1000000;
    for (auto _ : state) {
        std::string key = std::to_string(++id);
        ldb_update_record2(db, key.data(), int(key.size()), &packed);
    }
    state.SetItemsProcessed(state.iterations());
}

// Raw B+tree puts of the same record bytes under new ids; with range(0) 1 each is one
// transaction, which writes the changed page to the file before it returns.
void BM_RawBtreePut(benchmark::State &state) {
    Spool spool;
    TCBDB *db = nullptr;
    if (tc_init_b("raw", &db, 0, nullptr, 0) != 0) {
        state.SkipWithError("tc_init_b failed");
        return;
    }
    bool tran = state.range(0) != 0;
    PackedRecord rec;
    const vbuf_t &packed = rec.packed;
    long id = 1000000;
    for (auto _ : state) {
        std::string key = std::to_string(++id);
        if (tran) tcbdbtranbegin(db);
        tcbdbput(db, key.data(), int(key.size()), packed.ptr, int(packed.len));
        if (tran) tcbdbtrancommit(db);
    }
    tc_close_b(db);
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_RouteStatusUpdate);
BENCHMARK(BM_RouteStatusUpdateTc);
BENCHMARK(BM_RawBtreePut)->Arg(0)->Arg(1);
BENCHMARK(BM_RouteStatusRoad)->Threads(1)->Threads(4)->UseRealTime();
BENCHMARK(BM_RouteStatusIntake)->Threads(1)->Threads(4)->Threads(8)->UseRealTime();
BENCHMARK(BM_RouteStatusIntakeNew)->Arg(0)->Arg(1)->Threads(4)->Threads(8)->UseRealTime();
BENCHMARK(BM_RouteStatusRoadTc)->Threads(1)->Threads(4)->UseRealTime();
BENCHMARK(BM_RouteStatusTrimmed)->MinTime(1.0);
BENCHMARK(BM_RouteStatusRoadBehind)->Arg(100000)->Iterations(200000);
BENCHMARK(BM_RouteStatusIntakeTc)->Threads(1)->Threads(4)->UseRealTime();
BENCHMARK(BM_RawLevelDbPut);

}  // namespace

int main(int argc, char **argv) {
    return kuvbench::run_with_ratios(
        argc, argv,
        {{"BM_RouteStatusUpdate", "BM_RawLevelDbPut"},
         {"BM_RouteStatusUpdateTc", "BM_RawBtreePut/0"},
         {"BM_RawBtreePut/1", "BM_RawBtreePut/0"},
         {"BM_RouteStatusRoadTc/real_time/threads:1", "BM_RawBtreePut/0"},
         {"BM_RouteStatusIntakeTc/real_time/threads:1", "BM_RawBtreePut/0"}});
}
