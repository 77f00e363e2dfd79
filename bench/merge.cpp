// Merging incoming parts (MERGE_IN): 10^5 concatenated pairs taken as parts (each with its
// UUID and its row in the LevelDB "merge" store), merged and queued on the target connector,
// against putting the same parts into a plain std::unordered_map under their merge key and
// taking each pair out again. The ratio at the end compares them.
#include <benchmark/benchmark.h>

#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "connectors/connector.h"
#include "connectors/connectorqueue.h"
#include "connectors/merge.h"
#include "connectors/orphan.h"
#include "connectors/qeutil.h"
#include "foundation/avl/avl-tarnel.h"
#include "foundation/list.h"
#include "foundation/memory.h"
#include "foundation/zotthread.h"
#include "messages/dlr.h"
#include "messages/keyword.h"
#include "messages/queue.h"
#include "messages/udh.h"
#include "ratio.h"
#include "services/kuvd.h"
#include "spool.h"
#include "stores/qe-db.h"

namespace {

constexpr int kPairs = 100000;

// Both benchmarks call this, so either can run alone under a filter, and the list kinds are still
// registered only once in the process.
void setup_once() {
    static std::once_flag once;
    std::call_once(once, [] {
        list_add_registrar(LISTTYPE_LL, ll_register);
        list_add_registrar(LISTTYPE_AVL_TARNEL, avl_tarnel_register);
        qrp_init_options();
        zotthread_init();
    });
}

// Makes part seq (1 or 2) of a two-part message. Addresses are the same for all pairs, so only the
// reference tells one pair from another. The caller owns the entry.
QE *make_part(int ref, int seq) {
    QE *qe = qe_create();
    qe_option_replace(qe, QRP_KEY_SOURCEADDR, "123");
    qe_option_replace(qe, QRP_KEY_DESTADDR, "4670123456");
    qe_option_replace(qe, QRP_KEY_MESSAGE,
                      seq == 1 ? "the first half of a message, " : "and its second half");
    qe->udh = udh_create(0);
    // The reference has 16 bits, so with 100000 pairs it wraps: pair 65536 gets reference 0 again.
    // Both parts of a pair are handed in back to back, so pair 0 has long had its second part by
    // then.
    qe->udh->concatref = ref & 0xffff;
    qe->udh->concatmax = 2;
    qe->udh->concatseq = seq;
    return qe;
}

// Builds a small gateway inside the process: an incoming connector with merging switched on whose
// route names the outgoing one. The stores are set up before the connectors and shut down after
// them. The spool is a local object, so it is destroyed only after qe_db_shutdown() has run.
void BM_merge_in(benchmark::State &state) {
    setup_once();
    kuvbench::Spool spool;
    qe_db_setbackend(BACKEND_LEVELDB);
    qe_db_init();
    dlr_init();
    orphans_init();
    connector_t *in = connector_create("in");
    in->type = CONNECTOR_TYPE_INCOMING;
    in->route = xstrdup("out");
    in->default_vp = CONNECTOR_UNSET;
    in->default_dlr_in = in->force_dlr_in = -1;
    in->flags3 |= CONNECTOR_FLAG3_MERGE_IN;
    connector_t *out = connector_create("out");
    out->type = CONNECTOR_TYPE_OUTGOING;
    connector_add(in);
    connector_add(out);
    connectorchild_t *incc = connector_createchild(in);
    connectorchild_t *outcc = connector_createchild(out);
    // After an error set here the measuring loop makes no rounds, but the function goes on, so the
    // teardown below still runs.
    if (merge_in_init() != 0) state.SkipWithError("merge store");
    connectorthread_t ct{};
    ct.cc = incc;
    vbuf_t id;
    vbuf_init0(&id);
    for (auto _ : state) {
        for (int i = 0; i < kPairs; i++)
            for (int seq = 1; seq <= 2; seq++) {
                QE *qe = make_part(i, seq);
                // When merge_in_add() returns false the entry still belongs to this loop and is
                // freed here; otherwise it must not be touched again.
                if (!merge_in_add(&ct, qe, &id)) qe_free(qe);
            }
        // Emptying the target queue is not part of the measured work. It also proves that all
        // kPairs merged entries arrived, since a missing one turns the run into an error.
        state.PauseTiming();
        struct timeval now = {0, 0};
        time_t s = 0;
        long us = 0;
        xgettime2(&s, &us);
        now.tv_sec = s + 1;
        for (int i = 0; i < kPairs; i++) {
            QE *qe = connector_getqeorwait(outcc, 0, nullptr, &now, nullptr, nullptr);
            if (!qe) {
                state.SkipWithError("merged entry missing");
                break;
            }
            // The parts are reached through the merged entry, so they are freed before it. An
            // entry without a parts list skips the loop.
            for (int p = 0; qe->merged_parts && p < pbuf_size(qe->merged_parts); p++)
                qe_free(static_cast<QE *>(pbuf_getat(qe->merged_parts, p)));
            qe_free(qe);
        }
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kPairs);
    vbuf_freeptr(&id);
    // Merging is shut down and finished threads are joined before the connector children and the
    // connectors go.
    merge_in_shutdown();
    merge_in_cleanup();
    zotthread_joinzombies();
    connectorchild_destroy(incc);
    connectorchild_destroy(outcc);
    orphans_cleanup();
    // The global list is dropped and set to null before the connectors are freed, so it is never
    // left holding freed pointers.
    pbuf_free(connectors);
    connectors = nullptr;
    connector_free(in);
    connector_free(out);
    dlr_shutdown();
    qe_db_shutdown();
}

// The baseline: the same parts made and paired through a map keyed by their merge key.
void BM_unordered_map(benchmark::State &state) {
    setup_once();
    std::unordered_map<std::string, std::vector<QE *>> sets;
    vbuf_t key;
    vbuf_init0(&key);
    for (auto _ : state) {
        for (int i = 0; i < kPairs; i++)
            for (int seq = 1; seq <= 2; seq++) {
                QE *qe = make_part(i, seq);
                connector_build_mergekey(nullptr, qe, &key);
                // The first part creates the set and the second completes it. As pairs come in
                // order, the map holds at most one set at a time.
                std::vector<QE *> &parts = sets[vbuf_tostring(&key)];
                parts.push_back(qe);
                if (parts.size() == 2) {
                    // Free the entries before the erase, which destroys the vector that parts
                    // refers to.
                    for (QE *p : parts) qe_free0(p);
                    sets.erase(vbuf_tostring(&key));
                }
            }
    }
    vbuf_freeptr(&key);
    state.SetItemsProcessed(state.iterations() * kPairs);
}

// One iteration takes in 200000 parts but counts 100000 items, the pairs. The fixed count puts
// "/iterations:1" into the name, which the pair in main() must repeat.
BENCHMARK(BM_merge_in)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_unordered_map)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

int main(int argc, char **argv) {
    return kuvbench::run_with_ratios(
        argc, argv, {{"BM_merge_in/iterations:1", "BM_unordered_map/iterations:1"}});
}
