// Fetching the next entry of an outgoing instance's queue with few and with many entries
// queued, and the memory one queued entry costs. The queued entries are held (due in an hour,
// as receipts under a report delay or entries waiting for a retry) and ordered ahead of the
// entry that is due, so that a fetch which looks at entries one by one pays for every one of
// them. BM_fetch_next queues one due entry and fetches it; BM_fetch_idle fetches when nothing
// is due; BM_turn_one and BM_turn_together queue and take a window of due entries one at a
// time and together, with no entries and with many due entries queued ahead of them. The
// figures at the end: each fetch at the large count as a ratio of the same fetch at the small
// count (flat is 1), a turn together as a ratio of one at a time, and the resident memory
// gained per queued entry while the large queue was filled. A brief run (scripts/test) queues
// fewer entries.
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "connectors/connector.h"
#include "connectors/connectorqueue.h"
#include "foundation/avl/avl-tarnel.h"
#include "foundation/list.h"
#include "foundation/log.h"
#include "messages/keyword.h"
#include "messages/queue.h"
#include "ratio.h"
#include "services/kuvd.h"

namespace {

int small_count = 1000;
int large_count = 1000000;
double rss_per_entry = 0;

struct Queue {
    connector_t *c = nullptr;
    connectorchild_t *cc = nullptr;
    list_t *list = nullptr;
    int64_t next_id = 0;
};

Queue queues[2];

const char kText[] = "a message of an ordinary length for a benchmark of the queue, 60";

long rss_bytes() {
    FILE *f = fopen("/proc/self/statm", "r");
    if (!f) return 0;
    long pages = 0, resident = 0;
    if (fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    fclose(f);
    return resident * sysconf(_SC_PAGESIZE);
}

// An entry as intake makes one for an SMPP submit with a report asked for.
QE *make_entry(Queue &q, int qpriority, time_t hold_secs) {
    QE *qe = qe_create();
    qe_option_replace(qe, QRP_KEY_ID, std::to_string(++q.next_id).c_str());
    qe_option_replace(qe, QRP_KEY_SOURCEADDR, "4711");
    qe_option_replaceint(qe, QRP_KEY_SOURCEADDRTON, 5);
    qe_option_replaceint(qe, QRP_KEY_SOURCEADDRNPI, 0);
    qe_option_replace(qe, QRP_KEY_DESTADDR, "491701234567");
    qe_option_replaceint(qe, QRP_KEY_DESTADDRTON, 1);
    qe_option_replaceint(qe, QRP_KEY_DESTADDRNPI, 1);
    qe_option_replace(qe, QRP_KEY_MESSAGE, kText);
    qe_option_replace(qe, QRP_KEY_USERNAME, "benchuser");
    qe_option_replace(qe, QRP_KEY_CONNECTOR, "smppin");
    qe_option_replace(qe, QRP_KEY_ROUTE, "qbench");
    qe_option_replaceint(qe, QRP_KEY_DLR, 1);
    qe_option_replaceint(qe, QRP_KEY_CHARCODE, 0);
    qe_option_replaceint(qe, QRP_KEY_DCS, 0);
    qe_option_replaceint(qe, QRP_KEY_QPRIORITY, qpriority);
    qe->holduntil.tv_sec += hold_secs;
    return qe;
}

void setup_queue(Queue &q, const char *name, int held) {
    q.c = connector_create(name);
    q.c->type = CONNECTOR_TYPE_OUTGOING;
    q.cc = connectorchild_create(q.c, 0);
    for (int i = 0; i < held; i++)
        connector_add_to_list(q.cc, make_entry(q, 1, 3600), nullptr, 0, 0);
    q.list = connector_getqueue_for(q.c, nullptr, 0, CONNECTOR_QUEUE_SHARED, nullptr);
}

void setup(bool brief) {
    list_add_registrar(LISTTYPE_LL, ll_register);
    list_add_registrar(LISTTYPE_AVL_TARNEL, avl_tarnel_register);
    qrp_init_options();
    xloglevel = 1;
    persistfiles = 0;
    if (brief) large_count = 10000;
    setup_queue(queues[0], "qsmall", small_count);
    long before = rss_bytes();
    setup_queue(queues[1], "qlarge", large_count);
    rss_per_entry = double(rss_bytes() - before) / large_count;
}

Queue &queue_of(int n) {
    return n == small_count ? queues[0] : queues[1];
}

void BM_fetch_next(benchmark::State &state) {
    Queue &q = queue_of(int(state.range(0)));
    std::vector<QE *> due(1024);
    size_t k = due.size();
    for (auto _ : state) {
        if (k == due.size()) {
            state.PauseTiming();
            for (QE *&qe : due) qe = make_entry(q, 3, 0);
            k = 0;
            state.ResumeTiming();
        }
        QE *qe = due[k++];
        list_insert(q.list, qe);
        struct timeval now, next = {0, 0};
        gettimeofday(&now, nullptr);
        next.tv_sec = now.tv_sec + 3600 * 2;
        QE *got = connector_getidleqe(q.cc, q.list, &now, QE_MATCH_NO_STORE, &next);
        if (got != qe) {
            state.SkipWithError("the due entry was not the one fetched");
            break;
        }
        qe_free0(got);
    }
    for (; k < due.size(); k++) qe_free0(due[k]);
    state.SetItemsProcessed(state.iterations());
}

void BM_fetch_idle(benchmark::State &state) {
    Queue &q = queue_of(int(state.range(0)));
    for (auto _ : state) {
        struct timeval now, next;
        gettimeofday(&now, nullptr);
        next.tv_sec = now.tv_sec + 3600 * 2;
        next.tv_usec = 0;
        QE *got = connector_getidleqe(q.cc, q.list, &now, QE_MATCH_NO_STORE, &next);
        if (got || next.tv_sec > now.tv_sec + 3600) {
            state.SkipWithError("an idle fetch took an entry or missed the next due time");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}

// A writer's turn: a window of 100 due entries, queued by the reads of a client and taken to be
// sent, one at a time (BM_turn_one) or, as the writer and the intake do now, together
// (BM_turn_together: the read's entries join the queue in one call, the writer takes as many
// as its window has room for in one look). Per entry.
constexpr int kWindow = 100;
Queue turn_queue;
connectorthread_t *turn_ct = nullptr;

void BM_turn(benchmark::State &state, bool together) {
    Queue &q = turn_queue;
    std::vector<QE *> made(kWindow);
    QE *got[kWindow];
    // A backlog of due entries ahead: each turn queues behind it and takes from its front.
    for (int64_t i = 0; i < state.range(0); i++)
        connector_add_to_list(connector_getdummychild(q.c), make_entry(q, 3, 0), nullptr, 0, 1);
    for (auto _ : state) {
        state.PauseTiming();
        for (QE *&qe : made) qe = make_entry(q, 3, 0);
        state.ResumeTiming();
        int n = 0;
        if (together) {
            connector_add_to_user_all(q.c, made.data(), kWindow);
            multitime_now(&turn_ct->now);
            n = ct_getready(turn_ct, got, kWindow);
        } else {
            // (connector_add_to_user is a stand-in in this program: its list step alone)
            for (QE *qe : made)
                connector_add_to_list(connector_getdummychild(q.c), qe, nullptr, 0, 1);
            multitime_now(&turn_ct->now);
            while (n < kWindow) {
                QE *qe = ct_getqeorwait(turn_ct, 0, nullptr);
                if (!qe) break;
                got[n++] = qe;
            }
        }
        if (n != kWindow) {
            state.SkipWithError("the turn did not take every entry queued");
            break;
        }
        state.PauseTiming();
        for (int i = 0; i < n; i++) qe_free0(got[i]);
        state.ResumeTiming();
    }
    multitime_now(&turn_ct->now);
    for (int n; (n = ct_getready(turn_ct, got, kWindow)) > 0;)
        for (int i = 0; i < n; i++) qe_free0(got[i]);
    state.SetItemsProcessed(state.iterations() * kWindow);
}

}  // namespace

int main(int argc, char **argv) {
    bool brief = false;
    for (int i = 1; i < argc; i++) {
        std::string s(argv[i]);
        if (s.rfind("--benchmark_min_time=", 0) == 0 && atof(s.c_str() + 21) < 0.1) brief = true;
    }
    setup(brief);
    for (int n : {small_count, large_count}) {
        benchmark::RegisterBenchmark("BM_fetch_next", BM_fetch_next)->Arg(n);
        benchmark::RegisterBenchmark("BM_fetch_idle", BM_fetch_idle)->Arg(n);
    }
    turn_queue.c = connector_create("qturn");
    turn_queue.c->type = CONNECTOR_TYPE_OUTGOING;
    turn_queue.cc = connectorchild_create(turn_queue.c, 0);
    turn_ct = connectorthread_create(turn_queue.cc, 0);
    const int backlog = brief ? 1000 : 100000;
    for (int ahead : {0, backlog}) {
        benchmark::RegisterBenchmark("BM_turn_one", BM_turn, false)->Arg(ahead);
        benchmark::RegisterBenchmark("BM_turn_together", BM_turn, true)->Arg(ahead);
    }
    std::string b = std::to_string(backlog);
    std::string s = std::to_string(small_count), l = std::to_string(large_count);
    int rc = kuvbench::run_with_ratios(argc, argv,
                                       {{"BM_fetch_next/" + l, "BM_fetch_next/" + s},
                                        {"BM_fetch_idle/" + l, "BM_fetch_idle/" + s},
                                        {"BM_turn_together/0", "BM_turn_one/0"},
                                        {"BM_turn_together/" + b, "BM_turn_one/" + b},
                                        {"BM_turn_together/" + b, "BM_turn_together/0"}});
    printf(
        "resident memory per queued entry over %d entries: %.0f bytes (%zu of them the "
        "entry's own structure)\n",
        large_count, rss_per_entry, sizeof(QE));
    return rc;
}
