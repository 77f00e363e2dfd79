// The keyword store over LevelDB with ageing on (KWSTORE_EXPIRES and KWSTORE_MAXENTRIES set:
// every entry also writes its index record, and the expiry turn trims) against the same store
// with ageing off, for recording local entries and for lookups by address pair and id.
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>

#include "connectors/connector-types.h"
#include "foundation/dynconf3.h"
#include "messages/keyword.h"
#include "messages/queue.h"
#include "ratio.h"
#include "spool.h"
#include "services/kuvd.h"
#include "stores/kwstore.h"

namespace {

using kuvbench::Spool;

const int KEYS = 10000;  // distinct address pairs; entries spread over them

// One keyword store in its own spool directory, set up and torn down with the object. As a member,
// spool is destroyed only after the destructor body, so the store is shut down first. ok stays
// false if the configuration cannot be written or loaded, and callers must check it before using
// add().
struct Store {
    Spool spool;
    bool ok = false;
    explicit Store(bool ageing) {
        qrp_init_options();
        // The limits come from a configuration as a refresh hands them over.
        std::string cfg = spool.path + "/server.cfg";
        FILE *f = fopen(cfg.c_str(), "w");
        if (!f) return;
        fputs(ageing ? "KWSTORE_EXPIRES=3600\nKWSTORE_MAXENTRIES=1000000\n"
                     : "KWSTORE_EXPIRES=0\nKWSTORE_MAXENTRIES=-1\n",
              f);
        fclose(f);
        // The configuration file is closed, and so fully written, and KUVDIR names its directory
        // before the configuration code starts.
        setenv("KUVDIR", spool.path.c_str(), 1);
        dynconf3_init();
        dynconf3_t *dc = dynconf3_new();
        if (!dc) return;
        kwstore_db_setbackend(BACKEND_LEVELDB);
        ok = kwstore_init() == 0;
        // The backend is chosen first, then the store is opened, and only then does the refresh
        // hand it the limits from dc.
        kwstore_leveldb_refresh(dc);
        dynconf3_free(dc);
    }
    ~Store() {
        kwstore_shutdown();
        kwstore_db_setbackend(BACKEND_NONE);
        dynconf3_destroy();
    }
    // The address pair repeats every KEYS messages while id and keyword stay unique: i = 10003
    // goes to 46701000003, as i = 3 did, but with keyword cli-10003. The caller's message is
    // reused, and each call overwrites the same three options, leaving the source address in
    // place.
    void add(QE *qe, long i) {
        std::string dest = "4670" + std::to_string(1000000 + i % KEYS);
        std::string kw = "cli-" + std::to_string(i);
        qe_option_replace(qe, QRP_KEY_ID, std::to_string(i).c_str());
        qe_option_replace(qe, QRP_KEY_ORIGDESTADDR, dest.c_str());
        qe_option_replace(qe, QRP_KEY_MESSAGEIDIN, kw.c_str());
        kwstore_add(nullptr, qe, nullptr, nullptr, nullptr);
    }
};

// The caller owns the message and releases it with qe_free0.
QE *base_message() {
    QE *qe = qe_create();
    qe_option_replace(qe, QRP_KEY_ORIGSOURCEADDR, "4612345");
    return qe;
}

void insert(benchmark::State &state, bool ageing) {
    Store store(ageing);
    if (!store.ok) {
        state.SkipWithError("kwstore_init failed");
        return;
    }
    QE *qe = base_message();
    long i = 0;
    for (auto _ : state) {
        store.add(qe, i++);
        // i has already been advanced, so the turn comes after the 1000th, 2000th and so on
        // insert. It runs inside the timed loop with ageing on and off alike, so its cost counts
        // in both figures.
        if (i % 1000 == 0) kwstore_db_expire();  // the main loop's expiry turn
    }
    qe_free0(qe);
    state.SetItemsProcessed(state.iterations());
}

void query(benchmark::State &state, bool ageing) {
    Store store(ageing);
    if (!store.ok) {
        state.SkipWithError("kwstore_init failed");
        return;
    }
    QE *qe = base_message();
    // Filling happens before the timed loop. It leaves five entries per address pair: 3, 10003,
    // 20003, 30003 and 40003 share one destination, so a lookup has to pick by keyword.
    for (long i = 0; i < 5 * KEYS; i++) store.add(qe, i);
    qe_free0(qe);
    long i = 0;
    for (auto _ : state) {
        // Wrapping at the number of stored entries keeps each lookup on a keyword that was added
        // above.
        long n = i++ % (5 * KEYS);
        std::string dest = "4670" + std::to_string(1000000 + n % KEYS);
        std::string kw = "cli-" + std::to_string(n);
        pbuf_t *found = kwstore_db_get("4612345", dest.c_str(), kw.c_str(), 1);
        benchmark::DoNotOptimize(found);
        if (found) pbuf_free(found);
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_KwLevelDbInsertAgeing(benchmark::State &state) {
    insert(state, true);
}
void BM_KwLevelDbInsertPlain(benchmark::State &state) {
    insert(state, false);
}
void BM_KwLevelDbQueryAgeing(benchmark::State &state) {
    query(state, true);
}
void BM_KwLevelDbQueryPlain(benchmark::State &state) {
    query(state, false);
}

BENCHMARK(BM_KwLevelDbInsertAgeing);
BENCHMARK(BM_KwLevelDbInsertPlain);
BENCHMARK(BM_KwLevelDbQueryAgeing);
BENCHMARK(BM_KwLevelDbQueryPlain);

}  // namespace

// Each pair puts the ageing run first and its plain counterpart second; the strings must match the
// registered function names.
int main(int argc, char **argv) {
    return kuvbench::run_with_ratios(argc, argv,
                                     {{"BM_KwLevelDbInsertAgeing", "BM_KwLevelDbInsertPlain"},
                                      {"BM_KwLevelDbQueryAgeing", "BM_KwLevelDbQueryPlain"}});
}
