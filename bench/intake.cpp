// The message road from intake to a sending instance: 10^5 entries created, taken in by
// intake, routed by the connector's ROUTE, enqueued on the target and fetched again, with
// the queue-entry store off (PERSISTFILES 0) and on (LevelDB), against a hand-off of the
// same entries through one std::deque behind a mutex. The ratio at the end compares them.
#include <benchmark/benchmark.h>

#include <deque>
#include <mutex>
#include <vector>

#include "connectors/connector.h"
#include "connectors/connectorqueue.h"
#include "connectors/orphan.h"
#include "connectors/qeutil.h"
#include "foundation/avl/avl-tarnel.h"
#include "foundation/list.h"
#include "foundation/memory.h"
#include "messages/dlr.h"
#include "messages/keyword.h"
#include "messages/queue.h"
#include "ratio.h"
#include "services/kuvd.h"
#include "spool.h"
#include "stores/qe-db.h"

namespace {

constexpr int kEntries = 100000;

void setup_once() {
    static std::once_flag once;
    std::call_once(once, [] {
        list_add_registrar(LISTTYPE_LL, ll_register);
        list_add_registrar(LISTTYPE_AVL_TARNEL, avl_tarnel_register);
        qrp_init_options();
    });
}

QE *make_entry(connectorchild_t *cc) {
    QE *qe = connector_createqe(cc);
    qe_option_replace(qe, QRP_KEY_SOURCEADDR, "123");
    qe_option_replace(qe, QRP_KEY_DESTADDR, "4670123456");
    qe_option_replace(qe, QRP_KEY_MESSAGE, "a message of an ordinary length for a benchmark");
    return qe;
}

void BM_intake_road(benchmark::State &state) {
    setup_once();
    kuvbench::Spool spool;
    int saved = persistfiles;
    persistfiles = static_cast<int>(state.range(0));
    qe_db_setbackend(BACKEND_LEVELDB);
    qe_db_init();
    dlr_init();
    orphans_init();
    connector_t *in = connector_create("in");
    in->type = CONNECTOR_TYPE_INCOMING;
    in->route = xstrdup("out");
    in->default_vp = CONNECTOR_UNSET;
    in->default_dlr_in = in->force_dlr_in = -1;
    connector_t *out = connector_create("out");
    out->type = CONNECTOR_TYPE_OUTGOING;
    connector_add(in);
    connector_add(out);
    connectorchild_t *incc = connector_createchild(in);
    connectorchild_t *outcc = connector_createchild(out);
    for (auto _ : state) {
        for (int i = 0; i < kEntries; i++)
            connector_handle_received(incc, make_entry(incc), nullptr, nullptr);
        struct timeval now = {0, 0};
        time_t s = 0;
        long us = 0;
        xgettime2(&s, &us);
        now.tv_sec = s + 1;
        for (int i = 0; i < kEntries; i++) {
            QE *qe = connector_getqeorwait(outcc, 0, nullptr, &now, nullptr, nullptr);
            if (!qe) state.SkipWithError("entry missing");
            qe_free(qe);
        }
    }
    state.SetItemsProcessed(state.iterations() * kEntries);
    connectorchild_destroy(incc);
    connectorchild_destroy(outcc);
    orphans_cleanup();
    connector_free(in);
    connector_free(out);
    dlr_shutdown();
    qe_db_shutdown();
    persistfiles = saved;
}

// The baseline: the same entries made and handed from producer to consumer through a
// locked deque.
void BM_deque_handoff(benchmark::State &state) {
    setup_once();
    std::deque<QE *> q;
    std::mutex m;
    for (auto _ : state) {
        for (int i = 0; i < kEntries; i++) {
            QE *qe = make_entry(nullptr);
            std::lock_guard<std::mutex> g(m);
            q.push_back(qe);
        }
        for (int i = 0; i < kEntries; i++) {
            QE *qe;
            {
                std::lock_guard<std::mutex> g(m);
                qe = q.front();
                q.pop_front();
            }
            qe_free0(qe);
        }
    }
    state.SetItemsProcessed(state.iterations() * kEntries);
}

BENCHMARK(BM_intake_road)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_deque_handoff)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

int main(int argc, char **argv) {
    return kuvbench::run_with_ratios(
        argc, argv,
        {{"BM_intake_road/0/iterations:1", "BM_deque_handoff/iterations:1"},
         {"BM_intake_road/1/iterations:1", "BM_deque_handoff/iterations:1"}});
}
