// The keyword store over Tokyo Cabinet: recording a local entry for a queued message (key
// built from the message's addresses, record packed, appended) against a raw Tokyo Cabinet
// append of the same record bytes under the same keys (plain, and as one transaction as the
// store writes each change), and a lookup by address pair and id (read, unpack, copy of the
// match) against a raw Tokyo Cabinet read of the same keys. Both sides use a fresh current
// file with the same tuning in a private spool directory.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "connectors/connector-types.h"
#include "foundation/util.h"
#include "messages/keyword.h"
#include "messages/queue.h"
#include "ratio.h"
#include "spool.h"
#include "services/kuvd.h"
#include "stores/kwstore.h"
#include "stores/tcdb.h"

namespace {

using kuvbench::Spool;

const int KEYS = 10000;  // distinct address pairs; entries spread over them

std::string dest_of(long i) {
    return "4670" + std::to_string(1000000 + i % KEYS);
}

// The record the store appends for message i, and its key.
void record_of(long i, vbuf_t *key, vbuf_t *rec) {
    std::string dest = dest_of(i), kw = "cli-" + std::to_string(i);
    kwstore_build_key(key, "4612345", dest.c_str(), 1);
    kwentry_t *e = kwentry_create2(vbuf_tostring(key), std::to_string(i).c_str(), nullptr, nullptr,
                                   kw.c_str(), nullptr);
    e->sent_at = 1700000000;
    vbuf_init(rec);
    kwstore_pack_entry(rec, e);
    kwentry_free(e);
}

struct Store {
    Spool spool;
    bool ok;
    Store() {
        qrp_init_options();
        kwstore_db_setbackend(BACKEND_TC);
        ok = kwstore_init() == 0;
        kwstore_tc_refresh(nullptr);
    }
    ~Store() {
        kwstore_shutdown();
        kwstore_db_setbackend(BACKEND_NONE);
    }
    void add(QE *qe, long i) {
        std::string dest = dest_of(i), kw = "cli-" + std::to_string(i);
        qe_option_replace(qe, QRP_KEY_ID, std::to_string(i).c_str());
        qe_option_replace(qe, QRP_KEY_ORIGDESTADDR, dest.c_str());
        qe_option_replace(qe, QRP_KEY_MESSAGEIDIN, kw.c_str());
        kwstore_add(nullptr, qe, nullptr, nullptr, nullptr);
    }
};

QE *base_message() {
    QE *qe = qe_create();
    qe_option_replace(qe, QRP_KEY_ORIGSOURCEADDR, "4612345");
    return qe;
}

// The raw side builds the same bytes as the store; only the store's own work differs.
struct RawFile {
    Spool spool;
    TCHDB *db = nullptr;
    vbuf_t key, rec;
    RawFile() {
        tc_init("raw", &db, 1048576000);
        vbuf_init0(&key);
        vbuf_init0(&rec);
    }
    ~RawFile() {
        vbuf_freeptr(&key);
        vbuf_freeptr(&rec);
        tc_close(db);
    }
    void append(long i) {
        record_of(i, &key, &rec);
        tchdbputcat(db, key.ptr, int(key.len), rec.ptr, int(rec.len));
    }
    // The same append as one transaction, as the store writes each change.
    void append_in_transaction(long i) {
        record_of(i, &key, &rec);
        tchdbtranbegin(db);
        tchdbputcat(db, key.ptr, int(key.len), rec.ptr, int(rec.len));
        tchdbtrancommit(db);
    }
};

void BM_KwStoreInsert(benchmark::State &state) {
    Store store;
    if (!store.ok) {
        state.SkipWithError("kwstore_init failed");
        return;
    }
    QE *qe = base_message();
    long i = 0;
    for (auto _ : state) store.add(qe, i++);
    qe_free0(qe);
    state.SetItemsProcessed(state.iterations());
}

void BM_RawTcPutcat(benchmark::State &state) {
    RawFile raw;
    if (!raw.db) {
        state.SkipWithError("tc_init failed");
        return;
    }
    long i = 0;
    for (auto _ : state) raw.append(i++);
    state.SetItemsProcessed(state.iterations());
}

void BM_RawTcPutcatInTransaction(benchmark::State &state) {
    RawFile raw;
    if (!raw.db) {
        state.SkipWithError("tc_init failed");
        return;
    }
    long i = 0;
    for (auto _ : state) raw.append_in_transaction(i++);
    state.SetItemsProcessed(state.iterations());
}

const long FILLED = 50000;  // five entries per pair

void BM_KwStoreQuery(benchmark::State &state) {
    Store store;
    if (!store.ok) {
        state.SkipWithError("kwstore_init failed");
        return;
    }
    QE *qe = base_message();
    for (long i = 0; i < FILLED; i++) store.add(qe, i);
    qe_free0(qe);
    long i = 0;
    for (auto _ : state) {
        long n = (i++ * 7919) % FILLED;
        std::string dest = dest_of(n), kw = "cli-" + std::to_string(n);
        pbuf_t *got = kwstore_get(nullptr, "4612345", dest.c_str(), kw.c_str());
        if (pbuf_size(got) != 1) state.SkipWithError("entry not found");
        pbuf_free(got);
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_RawTcGet(benchmark::State &state) {
    RawFile raw;
    if (!raw.db) {
        state.SkipWithError("tc_init failed");
        return;
    }
    for (long i = 0; i < FILLED; i++) raw.append(i);
    vbuf_t key;
    vbuf_init0(&key);
    long i = 0;
    for (auto _ : state) {
        long n = (i++ * 7919) % FILLED;
        std::string dest = dest_of(n);
        kwstore_build_key(&key, "4612345", dest.c_str(), 1);
        int size = 0;
        void *v = tchdbget(raw.db, key.ptr, int(key.len), &size);
        if (!v) state.SkipWithError("key not found");
        tcfree(v);
    }
    vbuf_freeptr(&key);
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_KwStoreInsert);
BENCHMARK(BM_RawTcPutcat);
BENCHMARK(BM_RawTcPutcatInTransaction);
BENCHMARK(BM_KwStoreQuery);
BENCHMARK(BM_RawTcGet);

}  // namespace

int main(int argc, char **argv) {
    return kuvbench::run_with_ratios(argc, argv,
                                     {{"BM_KwStoreInsert", "BM_RawTcPutcat"},
                                      {"BM_KwStoreInsert", "BM_RawTcPutcatInTransaction"},
                                      {"BM_KwStoreQuery", "BM_RawTcGet"}});
}
