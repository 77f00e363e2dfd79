// Routing by file. routelist_route over a file of 1,000 destination prefixes, the message
// matching the last one, against a loop of case-blind prefix compares over the same prefixes
// (what the list adds: its entry bookkeeping, option tests and the target's choice); and a
// message routed through the engine by its user's routing file against one routed by its
// connector's file (what a user file adds: finding the shared list by name).
#include <benchmark/benchmark.h>
#include <strings.h>

#include <string>
#include <vector>

#include "connectors/connector-route.h"
#include "connectors/connector.h"
#include "foundation/log.h"
#include "foundation/memory.h"
#include "foundation/util.h"
#include "messages/keyword.h"
#include "messages/queue.h"
#include "ratio.h"
#include "services/routelist.h"
#include "spool.h"

namespace {

constexpr int kPrefixes = 1000;

struct Setup {
    kuvbench::Spool dir;
    std::vector<std::string> prefixes;
    connector_t *in = nullptr, *out = nullptr;
    routelist_t *list = nullptr;
    Setup() {
        log_open();
        xloglevel = XLOG_INFO;
        cc_loglevel = XLOG_INFO;
        qrp_init_options();
        zot_free(kuvdir);
        kuvdir = xstrdup(dir.path.c_str());
        in = connector_create("in");
        in->type = CONNECTOR_TYPE_INCOMING;
        connector_add(in);
        connector_createchild(in);
        out = connector_create("A");
        out->type = CONNECTOR_TYPE_OUTGOING;
        out->maxqueuesize = out->maxqueuesize_soft = -1;
        connector_add(out);
        connector_createchild(out);
        std::string text;
        for (int i = 0; i < kPrefixes; i++) {
            prefixes.push_back(std::to_string(100000 + i * 7));
            text += "%" + prefixes.back() + " A\n";
        }
        write("routing.txt", text);
        write("user.txt", text);
        routelist_init(0);
        list = routelist_load(nullptr, "routing.txt");
        routelist_loadit(list);
    }
    void write(const char *name, const std::string &text) {
        FILE *f = fopen((dir.path + "/" + name).c_str(), "w");
        if (!f) abort();
        fwrite(text.data(), 1, text.size(), f);
        fclose(f);
    }
    std::string dest() const { return prefixes.back() + "4711"; }
};

Setup &setup() {
    static Setup s;
    return s;
}

void BM_routelist_route(benchmark::State &state) {
    Setup &s = setup();
    QE *qe = qe_create();
    qe_option_replace(qe, QRP_KEY_DESTADDR, s.dest().c_str());
    for (auto _ : state) {
        int err = 0;
        connector_t *c = routelist_route(nullptr, s.list, qe, &err);
        if (c != s.out) state.SkipWithError("not routed to A");
        benchmark::DoNotOptimize(c);
    }
    qe_free0(qe);
}
BENCHMARK(BM_routelist_route);

void BM_prefix_loop(benchmark::State &state) {
    Setup &s = setup();
    std::string dest = s.dest();
    std::vector<const char *> prefixes;
    for (const std::string &p : s.prefixes) prefixes.push_back(p.c_str());
    for (auto _ : state) {
        connector_t *c = nullptr;
        for (const char *p : prefixes)
            if (strncasecmp(dest.c_str(), p, strlen(p)) == 0) {
                c = s.out;
                break;
            }
        benchmark::DoNotOptimize(c);
    }
}
BENCHMARK(BM_prefix_loop);

// The engine's routing step of one message of the "in" connector's instance.
void route_through_engine(benchmark::State &state, bool user_file) {
    Setup &s = setup();
    connectorchild_t *cc = connectorchild_create(s.in, -1);
    s.in->routelist = user_file ? nullptr : s.list;
    QE *qe = qe_create();
    qe_option_replace(qe, QRP_KEY_DESTADDR, s.dest().c_str());
    if (user_file) qe_option_replace(qe, QRP_KEY_AUROUTELIST, "user.txt");
    for (auto _ : state) {
        int err = 0;
        connector_t *c = connector_xroute2(cc, qe, 1, &err);
        if (c != s.out) state.SkipWithError("not routed to A");
        benchmark::DoNotOptimize(c);
    }
    qe_free0(qe);
    s.in->routelist = nullptr;
}

void BM_route_user_file(benchmark::State &state) {
    route_through_engine(state, true);
}
BENCHMARK(BM_route_user_file);

void BM_route_connector_file(benchmark::State &state) {
    route_through_engine(state, false);
}
BENCHMARK(BM_route_connector_file);

}  // namespace

int main(int argc, char **argv) {
    return kuvbench::run_with_ratios(argc, argv,
                                     {{"BM_routelist_route", "BM_prefix_loop"},
                                      {"BM_route_user_file", "BM_route_connector_file"}});
}
