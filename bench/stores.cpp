// The queue-entry store: saving and removing 10^5 entries through the store against raw
// LevelDB and Tokyo Cabinet put/delete of the same encoded bytes (Tokyo Cabinet also with each
// put and delete one transaction), in the same run; and ids
// drawn per second from the id sequence with 1 and 8 threads (window 1000); deferral scopes
// ended per second by 1 to 8 threads; the road's store churn, CPU per message, from one
// thread and from four with each database's background work on a thread of its own against
// all of it on LevelDB's one shared thread; a report record as the road packs it, into a
// buffer of any length (written in one go) against one that limits its length (written field
// by field, the same bytes).
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <string.h>
#include <tchdb.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "foundation/memory.h"
#include "foundation/util.h"
#include "messages/dlr.h"
#include "messages/keyword.h"
#include "messages/queue.h"
#include "ratio.h"
#include "spool.h"
#include "services/kuvd.h"
#include "stores/ldb.h"
#include "stores/qe-db.h"
#include "stores/record.h"
#include "stores/seqno.h"
#include "stores/tcdb.h"

namespace {

constexpr int count = 100000;

// A fresh spool directory per measured batch.
using kuvbench::Spool;

std::vector<QE *> &entries() {
    static std::vector<QE *> v;
    if (v.empty())
        for (int i = 0; i < count; i++) {
            QE *qe = qe_create_at(1700000000);
            std::string id = std::to_string(1000000 + i);
            qe_option_add(qe, QRP_KEY_ID, id.c_str());
            qe_option_add(qe, QRP_KEY_SOURCEADDR, "4670000000");
            qe_option_add(qe, QRP_KEY_DESTADDR, "4671234567");
            qe_option_add(qe, QRP_KEY_MESSAGE,
                          "Hello there, this is a message of moderate length.");
            qe_option_addint(qe, QRP_KEY_DLR, 1);
            v.push_back(qe);
        }
    return v;
}

// The bytes the store writes for each entry, so the raw baselines write the same.
const std::vector<std::string> &encoded() {
    static std::vector<std::string> v;
    if (v.empty()) {
        vbuf_t buf;
        vbuf_init0(&buf);
        for (QE *qe : entries()) {
            vbuf_init(&buf);
            vbuf_appendbyte(&buf, 0);
            storage_pack_qe(&buf, qe);
            v.emplace_back(buf.ptr, buf.len);
        }
        vbuf_freeptr(&buf);
    }
    return v;
}

void BM_qe_store(benchmark::State &state) {
    auto &qes = entries();
    for (auto _ : state) {
        state.PauseTiming();
        Spool spool;
        qe_db_setbackend((int)state.range(0));
        qe_db_init();
        state.ResumeTiming();
        for (QE *qe : qes)
            if (qe_db_save(nullptr, qe, nullptr) != 0) state.SkipWithError("save failed");
        for (QE *qe : qes) qe_db_remove(qe);
        state.PauseTiming();
        qe_db_shutdown();
        for (QE *qe : qes) qe->flags = 0;
        state.ResumeTiming();
    }
}

void BM_raw_leveldb(benchmark::State &state) {
    auto &qes = entries();
    auto &vals = encoded();
    for (auto _ : state) {
        state.PauseTiming();
        Spool spool;
        ldb_t *db = ldb_open("qe");
        state.ResumeTiming();
        for (int i = 0; i < count; i++) {
            const char *id = qe_id_s(qes[i]);
            ldb_update_record_now(db, id, int(strlen(id)), vals[i].data(), int(vals[i].size()));
        }
        for (int i = 0; i < count; i++) {
            const char *id = qe_id_s(qes[i]);
            ldb_update_record_now(db, id, int(strlen(id)), nullptr, 0);
        }
        state.PauseTiming();
        ldb_close(db);
        state.ResumeTiming();
    }
}

// Raw puts and deletes of the same records; with tran each is one transaction, the way the
// store writes them so that a kill inside a write cannot lose what the file held before.
void raw_tc(benchmark::State &state, bool tran) {
    auto &qes = entries();
    auto &vals = encoded();
    for (auto _ : state) {
        state.PauseTiming();
        Spool spool;
        TCHDB *db = nullptr;
        tc_init("qe", &db, -1);
        state.ResumeTiming();
        for (int i = 0; i < count; i++) {
            const char *id = qe_id_s(qes[i]);
            if (tran) tchdbtranbegin(db);
            tchdbput(db, id, strlen(id), vals[i].data(), vals[i].size());
            if (tran) tchdbtrancommit(db);
        }
        for (int i = 0; i < count; i++) {
            const char *id = qe_id_s(qes[i]);
            if (tran) tchdbtranbegin(db);
            tchdbout(db, id, strlen(id));
            if (tran) tchdbtrancommit(db);
        }
        state.PauseTiming();
        tc_close(db);
        state.ResumeTiming();
    }
}

void BM_raw_tc(benchmark::State &state) {
    raw_tc(state, false);
}

void BM_raw_tc_tran(benchmark::State &state) {
    raw_tc(state, true);
}

struct SeqnoSpool {
    Spool spool;
    explicit SeqnoSpool(long window = 1000) {
        seqno_settings_t s{0, window, 0};
        qe_seqno_init_with(&s, BACKEND_LEVELDB);
    }
    ~SeqnoSpool() { qe_seqno_shutdown(); }
};

SeqnoSpool *seqno_spool;

void BM_seqno_draw(benchmark::State &state) {
    if (state.thread_index() == 0) seqno_spool = new SeqnoSpool;
    for (auto _ : state) benchmark::DoNotOptimize(getseqno2());
    state.SetItemsProcessed(state.iterations());
    if (state.thread_index() == 0) {
        delete seqno_spool;
        seqno_spool = nullptr;
    }
}

// IDWINDOW=1: every window written is synced before its ids are used; drawers waiting at
// once share a sync.
void BM_seqno_synced(benchmark::State &state) {
    if (state.thread_index() == 0) seqno_spool = new SeqnoSpool(1);
    for (auto _ : state) benchmark::DoNotOptimize(getseqno2());
    state.SetItemsProcessed(state.iterations());
    if (state.thread_index() == 0) {
        delete seqno_spool;
        seqno_spool = nullptr;
    }
}

// Deferral scopes of a read's bookkeeping, many threads at once: each scope holds two records
// in one database and one in another (ranked after it) and ends once they are on disk, the
// flushes written by whichever thread gets there first for all that wait.
struct ScopeSpool {
    Spool spool;
    ldb_t *first = ldb_open("scopes-first");
    ldb_t *second = ldb_open("scopes-second");
    ScopeSpool() {
        ldb_set_deferrable(first, 0);
        ldb_set_deferrable(second, 1);
    }
    ~ScopeSpool() {
        ldb_close(first);
        ldb_close(second);
    }
};

ScopeSpool *scope_spool;

void BM_deferred_scopes(benchmark::State &state) {
    if (state.thread_index() == 0) scope_spool = new ScopeSpool;
    const std::string value(120, 'e');  // about an encoded report record's size
    long n = 0;
    std::string prefix = std::to_string(state.thread_index()) + "-";
    for (auto _ : state) {
        std::string key = prefix + std::to_string(n++);
        ldb_defer_begin();
        ldb_update_record3(scope_spool->first, key.data(), int(key.size()), "1", 1);
        ldb_update_record3(scope_spool->first, "last", 4, key.data(), int(key.size()));
        ldb_update_record3(scope_spool->second, key.data(), int(key.size()), value.data(),
                           int(value.size()));
        ldb_defer_end();
    }
    state.SetItemsProcessed(state.iterations());
    if (state.thread_index() == 0) {
        delete scope_spool;
        scope_spool = nullptr;
    }
}

// The process's CPU time, in seconds.
double cpu_now() {
    timespec ts;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// n messages' churn with ids from first on, scopes of `scope` messages: an entry, a report
// and a route-log record with the "last" link each; the entry and report removed `lag`
// messages later, the route-log record `kept` later. False when a scope's write failed.
bool churn(ldb_t *qe, ldb_t *dlr, ldb_t *info, long first, long n, long lag, long kept,
           long scope) {
    auto &vals = encoded();
    const std::string report(120, 'r'), routed(24, 's');
    std::string id, old;
    bool ok = true;
    for (long m = 0; m < n; m += scope) {
        ldb_defer_begin();
        for (long i = m; i < m + scope; i++) {
            id = std::to_string(first + i);
            const std::string &v = vals[size_t(i % count)];
            ldb_update_record3(qe, id.data(), int(id.size()), v.data(), int(v.size()));
            ldb_update_record3(dlr, id.data(), int(id.size()), report.data(), int(report.size()));
            ldb_update_record3(info, id.data(), int(id.size()), routed.data(), int(routed.size()));
            ldb_update_record3(info, "last", 4, id.data(), int(id.size()));
            if (i >= lag) {
                old = std::to_string(first + i - lag);
                ldb_update_record3(qe, old.data(), int(old.size()), nullptr, 0);
                ldb_update_record3(dlr, old.data(), int(old.size()), nullptr, 0);
            }
            if (i >= kept) {
                old = std::to_string(first + i - kept);
                ldb_update_record3(info, old.data(), int(old.size()), nullptr, 0);
            }
        }
        if (ldb_defer_end() != 0) ok = false;
    }
    return ok;
}

// The stores' churn on the road, in one thread: per message an entry (the encoded bytes
// above), a report and a route-log record with the "last" link, held in scopes of 32 messages
// as a read's bookkeeping is; the entry and report removed 20,000 messages later and the
// route-log record 100,000 later (ROUTELOGSIZE). 300,000 messages; cpu_us_per_msg is the
// process's CPU time, LevelDB's background compactions included, until the databases close.
void BM_store_churn(benchmark::State &state) {
    encoded();  // made before the timing starts
    const long messages = 300000, lag = 20000, kept = 100000, scope = 32;
    for (auto _ : state) {
        state.PauseTiming();
        Spool spool;
        ldb_t *qe = ldb_open("qe"), *info = ldb_open("qeinfo"), *dlr = ldb_open("dlr");
        ldb_set_deferrable(info, 0);
        ldb_set_deferrable(qe, 1);
        ldb_set_deferrable(dlr, 1);
        double cpu0 = cpu_now();
        state.ResumeTiming();
        if (!churn(qe, dlr, info, 10000000, messages, lag, kept, scope))
            state.SkipWithError("a scope's write failed");
        state.PauseTiming();
        ldb_close(qe);
        ldb_close(info);
        ldb_close(dlr);
        state.counters["cpu_us_per_msg"] = (cpu_now() - cpu0) * 1e6 / double(messages);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * messages);
}

// The same churn from 4 threads at once (a quarter of the messages each, ids of their own)
// into stores opened as the road opens them (the larger write buffer), 600,000 messages:
// enough memory tables written out and merged in each database for the background work to
// be what the writers wait for. Argument 1: every database's background work on LevelDB's
// one shared thread; 0: each on its own. Real time to the closes; cpu_us_per_msg as above.
void BM_store_churn_busy(benchmark::State &state) {
    encoded();  // made before the timing starts
    const long messages = 600000, lag = 20000, kept = 100000, scope = 32;
    const int writers = 4;
    for (auto _ : state) {
        state.PauseTiming();
        Spool spool;
        ldb_set_shared_background(int(state.range(0)));
        ldb_t *info = ldb_open_deferrable("qeinfo", 0), *qe = ldb_open_deferrable("qe", 1),
              *dlr = ldb_open_deferrable("dlr", 1);
        ldb_set_shared_background(0);
        double cpu0 = cpu_now();
        state.ResumeTiming();
        std::vector<std::thread> threads;
        std::atomic<bool> failed{false};
        for (int w = 0; w < writers; w++)
            threads.emplace_back([&, w] {
                if (!churn(qe, dlr, info, 10000000L * (w + 1), messages / writers, lag / writers,
                           kept / writers, scope))
                    failed = true;
            });
        for (std::thread &t : threads) t.join();
        ldb_close(qe);
        ldb_close(info);
        ldb_close(dlr);
        state.PauseTiming();
        if (failed) state.SkipWithError("a scope's write failed");
        state.counters["cpu_us_per_msg"] = (cpu_now() - cpu0) * 1e6 / double(messages);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * messages);
}

// A report record of the road: addresses, SMSC id, connector, user, no parts.
void BM_pack_dlr(benchmark::State &state) {
    dlr_t *d = dlr_create();
    d->status = 1;
    d->created = d->expires = d->submitted = 1700000000;
    d->sourceaddr = xstrdup("46701234567");
    vbuf_setvbuf(&d->sourceaddrin->address, "46701234567", -1);
    d->destaddr = xstrdup("46709876543");
    vbuf_setvbuf(&d->destaddrin->address, "46709876543", -1);
    d->keyword = xstrdup("1234567890123");
    d->connectorname = xstrdup("out");
    d->route = xstrdup("out");
    d->xusername = xstrdup("alice");
    d->remoteip = xstrdup("127.0.0.1");
    qrp_option_addint(&d->options, 7, 8);
    vbuf_t b;
    vbuf_init0(&b);
    if (state.range(0)) vbuf_setmaxlen(&b, 1u << 20);
    for (auto _ : state) {
        vbuf_init(&b);
        storage_pack_dlr(&b, d);
        benchmark::DoNotOptimize(b.ptr);
    }
    state.SetLabel(state.range(0) ? "field by field" : "in one go");
    vbuf_freeptr(&b);
    dlr_free(d);
}

}  // namespace

BENCHMARK(BM_pack_dlr)->Arg(1)->Arg(0);
BENCHMARK(BM_qe_store)
    ->Arg(BACKEND_LEVELDB)
    ->Arg(BACKEND_TC)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
BENCHMARK(BM_raw_leveldb)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_raw_tc)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_raw_tc_tran)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_seqno_draw)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_seqno_synced)->Threads(1)->Threads(8)->UseRealTime()->MinTime(0.5);
BENCHMARK(BM_deferred_scopes)->Threads(1)->Threads(2)->Threads(4)->Threads(8)->UseRealTime();
BENCHMARK(BM_store_churn)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_store_churn_busy)
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();

int main(int argc, char **argv) {
    return kuvbench::run_with_ratios(
        argc, argv,
        {
            {"BM_qe_store/4/iterations:1", "BM_raw_leveldb/iterations:1"},
            {"BM_qe_store/3/iterations:1", "BM_raw_tc/iterations:1"},
            {"BM_raw_tc_tran/iterations:1", "BM_raw_tc/iterations:1"},
            {"BM_store_churn_busy/0/iterations:1/real_time",
             "BM_store_churn_busy/1/iterations:1/real_time"},
        });
}
