// SAT sessions with 10^5 live sessions (20 destinations, each holding every one of the pool's
// 5000 addresses): allocation of a pool address for a new sender (which evicts the session
// that expires first) and the lookup of a reply, against raw Tokyo Cabinet map puts and gets
// of the same keys; and allocation saved to LevelDB or to the Tokyo Cabinet hash file against
// raw puts and deletes of that store (the hash file's also each made one transaction).
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <tchdb.h>
#include <tcutil.h>

#include <string.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "connectors/connector-types.h"
#include "foundation/avl/avl-tarnel.h"
#include "foundation/list.h"
#include "foundation/util.h"
#include "messages/keyword.h"
#include "messages/queue.h"
#include "ratio.h"
#include "spool.h"
#include "services/kuvd.h"
#include "stores/ldb.h"
#include "stores/sat-db.h"
#include "stores/sat.h"
#include "stores/tcdb.h"

namespace {

const int NDEST = 20;
const int NSENDERS = 5000;  // one pool address each per destination

using kuvbench::Spool;

std::string dest(int i) {
    return "4670" + std::to_string(i % NDEST);
}

// One pool with 10^5 live sessions and a connector instance that creates and looks up in it.
struct World {
    satpool_t *pool;
    connector_t c = {};
    connectorchild_t cc = {};
    QE *qe;
    std::vector<std::pair<std::string, std::string>> replies;  // (destination, pool address)
    long next_sender = 0;

    World() {
        pool = satpool_create("bench");
        satpool_setaddresses(pool, "10000-14999");
        pool->expire = 3600;
        c.name = const_cast<char *>("bench");
        c.type = CONNECTOR_TYPE_OUTGOING;
        c.satpool_create = pool;
        c.satpool_lookup = pbuf_create(1, 1, PBUF_NOFREE);
        pbuf_append(c.satpool_lookup, pool);
        cc.connector = &c;
        qe = qe_create();
        qe_option_replace(qe, QRP_KEY_ID, "1");
        for (int s = 0; s < NSENDERS; s++)
            for (int d = 0; d < NDEST; d++) {
                std::string sat = send(d);
                if (s % 7 == 0) replies.emplace_back(dest(d), sat);
            }
    }
    ~World() {
        qe_free0(qe);
        pbuf_free(c.satpool_lookup);
        satpool_free(pool);
    }
    std::string send(int d) {
        std::string src = "4673" + std::to_string(next_sender++);
        std::string dst = dest(d);
        vbuf_t s, t;
        vbuf_init0(&s);
        vbuf_init0(&t);
        vbuf_append(&s, src.c_str());
        vbuf_append(&t, dst.c_str());
        sat_create(&cc, qe, 0, &s, &t);
        std::string sat = vbuf_tostring(&s);
        vbuf_freeptr(&s);
        vbuf_freeptr(&t);
        return sat;
    }
};

void setup() {
    static bool done = false;
    if (done) return;
    done = true;
    list_add_registrar(LISTTYPE_LL, ll_register);
    list_add_registrar(LISTTYPE_AVL_TARNEL, avl_tarnel_register);
    qrp_init_options();
}

void BM_SatAllocate(benchmark::State &state) {
    setup();
    sat_set_persistfiles(0);
    World w;
    int d = 0;
    for (auto _ : state) w.send(d++ % NDEST);
    state.SetItemsProcessed(state.iterations());
}

void BM_SatReplyLookup(benchmark::State &state) {
    setup();
    sat_set_persistfiles(0);
    World w;
    size_t i = 0;
    vbuf_t s, t;
    vbuf_init0(&s);
    vbuf_init0(&t);
    for (auto _ : state) {
        auto &r = w.replies[i++ % w.replies.size()];
        vbuf_init(&s);
        vbuf_init(&t);
        vbuf_append(&s, r.first.c_str());
        vbuf_append(&t, r.second.c_str());
        int rc = sat_restore(&w.cc, w.qe, 0, &s, &t);
        benchmark::DoNotOptimize(rc);
    }
    vbuf_freeptr(&s);
    vbuf_freeptr(&t);
    state.SetItemsProcessed(state.iterations());
}

// The same keys in a raw map of the same size: one put and one delete per allocation, one
// get per lookup.
struct RawMap {
    TCMAP *map = tcmapnew2(102400);
    long next = 0;
    RawMap() {
        for (int s = 0; s < NSENDERS; s++)
            for (int d = 0; d < NDEST; d++) put();
    }
    ~RawMap() { tcmapdel(map); }
    // A new sender for every allocation, as in the candidate.
    std::string key(long n) {
        return std::to_string(4673000000L + n / NDEST) + "/" + dest((int)(n % NDEST));
    }
    void put() {
        std::string k = key(next++);
        void *v = map;
        tcmapput(map, k.data(), (int)k.size(), &v, sizeof v);
    }
};

void BM_RawMapPutDelete(benchmark::State &state) {
    RawMap m;
    for (auto _ : state) {
        std::string old = m.key(m.next - NSENDERS * NDEST);
        tcmapout(m.map, old.data(), (int)old.size());
        m.put();
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_RawMapGet(benchmark::State &state) {
    RawMap m;
    long i = 0;
    for (auto _ : state) {
        std::string k = m.key(i++ * 7);
        int vsiz = 0;
        benchmark::DoNotOptimize(tcmapget(m.map, k.data(), (int)k.size(), &vsiz));
    }
    state.SetItemsProcessed(state.iterations());
}

// Allocation with every new session saved to the back-end's store and the evicted one
// deleted.
void allocate_saved(benchmark::State &state, int backend) {
    setup();
    Spool spool;
    sat_db_setbackend(backend);
    if (sat_db_init() != 0) {
        state.SkipWithError("sat_db_init failed");
        return;
    }
    sat_set_persistfiles(1);
    {
        World w;
        int d = 0;
        for (auto _ : state) w.send(d++ % NDEST);
    }
    sat_db_shutdown();
    sat_set_persistfiles(0);
    sat_db_setbackend(BACKEND_TC);
    state.SetItemsProcessed(state.iterations());
}

void BM_SatAllocateLevelDb(benchmark::State &state) {
    allocate_saved(state, BACKEND_LEVELDB);
}

void BM_RawLevelDbPutDelete(benchmark::State &state) {
    kuvbench::RawLevelDb raw;
    ldb_t *db = raw.db;
    if (!db) {
        state.SkipWithError("ldb_open2 failed");
        return;
    }
    std::string value(40, 'v');  // about the size of a plain session's record
    auto key = [](long n) {
        char k[16] = {};
        memcpy(k, &n, sizeof n);
        return std::string(k, 16);
    };
    long n = 0;
    for (; n < NSENDERS * NDEST; n++) ldb_update_record3(db, key(n).data(), 16, value.data(), 40);
    for (auto _ : state) {
        ldb_update_record3(db, key(n - NSENDERS * NDEST).data(), 16, nullptr, 0);
        ldb_update_record3(db, key(n++).data(), 16, value.data(), 40);
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_SatAllocateTc(benchmark::State &state) {
    allocate_saved(state, BACKEND_TC);
}

// Raw hash-file puts and deletes of session-sized records; with range(0) 1 each is one
// transaction.
void BM_RawTcPutDelete(benchmark::State &state) {
    Spool spool;
    TCHDB *db = nullptr;
    if (tc_init("raw", &db, 0) != 0) {
        state.SkipWithError("tc_init failed");
        return;
    }
    bool tran = state.range(0) != 0;
    std::string value(40, 'v');
    auto key = [](long n) {
        char k[16] = {};
        memcpy(k, &n, sizeof n);
        return std::string(k, 16);
    };
    long n = 0;
    for (; n < NSENDERS * NDEST; n++) tchdbput(db, key(n).data(), 16, value.data(), 40);
    for (auto _ : state) {
        if (tran) tchdbtranbegin(db);
        tchdbout(db, key(n - NSENDERS * NDEST).data(), 16);
        if (tran) tchdbtrancommit(db);
        if (tran) tchdbtranbegin(db);
        tchdbput(db, key(n++).data(), 16, value.data(), 40);
        if (tran) tchdbtrancommit(db);
    }
    tc_close(db);
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_SatAllocate)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RawMapPutDelete)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SatReplyLookup)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RawMapGet)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SatAllocateLevelDb)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RawLevelDbPutDelete)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SatAllocateTc)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RawTcPutDelete)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char **argv) {
    return kuvbench::run_with_ratios(argc, argv,
                                     {{"BM_SatAllocate", "BM_RawMapPutDelete"},
                                      {"BM_SatReplyLookup", "BM_RawMapGet"},
                                      {"BM_SatAllocateLevelDb", "BM_RawLevelDbPutDelete"},
                                      {"BM_SatAllocateTc", "BM_RawTcPutDelete/0"},
                                      {"BM_RawTcPutDelete/1", "BM_RawTcPutDelete/0"}});
}
