// Address preparation of a message to send (connector_getaddresses with two prefix
// replacements and a rewrite rule on the destination) against copying the same two addresses
// out of the entry: 10^5 entries per iteration. Read the ratio printed at the end.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "connectors/connector-address.h"
#include "connectors/connector.h"
#include "foundation/pbuf.h"
#include "foundation/regexp.h"
#include "foundation/vbuf.h"
#include "messages/keyword.h"
#include "messages/queue.h"
#include "ratio.h"

namespace {

// Times the preparation of source and destination addresses, with a plain copy of the same two
// options as the baseline. Both benchmarks take their entries from one Fixture, built by whichever
// of them calls fx() first, and walk them in the same order with the same buffer handling, so the
// ratio shows the address work alone. The results go into a sum that is kept alive for the
// optimizer.
constexpr int kEntries = 100000;
constexpr int kDistinct = 256;

struct Fixture {
    connector_t *c;
    connectorchild_t *cc;
    std::vector<QE *> qes;
    Fixture() {
        c = connector_create("bench");
        c->protocol = PROTOCOL_SMPP;
        c->replacements = pbuf_create(2, 2, PBUF_NOFREE);
        pbuf_append(c->replacements, replace_create("0", "46"));
        pbuf_append(c->replacements, replace_create("4600", "46"));
        // A destination such as 0701000000 does not start with 467, so this rule can match only
        // after the first replacement has made it 46701000000; the rule then gives +46701000000.
        // No generated number begins with 4600, before or after that step.
        sublist_append(&c->regexp_destaddr, "s/^467/+467/", -1);
        cc = connector_createchild(c);
        for (int i = 0; i < kDistinct; i++) {
            QE *qe = qe_create();
            qe_option_replace(qe, QRP_KEY_SOURCEADDR,
                              ("4631" + std::to_string(100000 + i)).c_str());
            qe_option_replace(qe, QRP_KEY_DESTADDR, ("070" + std::to_string(1000000 + i)).c_str());
            qes.push_back(qe);
        }
    }
};

Fixture &fx() {
    // Allocated once and not deleted, so the connector and its entries stay valid until the
    // process ends.
    static Fixture *f = new Fixture();
    return *f;
}

void BM_Prepare(benchmark::State &state) {
    Fixture &f = fx();
    vbuf_t src, dst;
    vbuf_init3(&src, 64, 0);
    vbuf_init3(&dst, 64, 0);
    for (auto _ : state) {
        int sum = 0;
        for (int i = 0; i < kEntries; i++) {
            vbuf_init(&src);
            vbuf_init(&dst);
            // 100000 calls over 256 entries use each entry 390 or 391 times per iteration, so an
            // entry must still be usable after it has been prepared.
            sum += connector_getaddresses(f.cc, f.qes[i % kDistinct], &src, &dst);
            sum += vbuf_length(&dst);
        }
        benchmark::DoNotOptimize(sum);
    }
    vbuf_freeptr(&src);
    vbuf_freeptr(&dst);
}

void BM_Copy(benchmark::State &state) {
    Fixture &f = fx();
    vbuf_t src, dst;
    vbuf_init3(&src, 64, 0);
    vbuf_init3(&dst, 64, 0);
    for (auto _ : state) {
        int sum = 0;
        for (int i = 0; i < kEntries; i++) {
            vbuf_init(&src);
            vbuf_init(&dst);
            QE *qe = f.qes[i % kDistinct];
            qe_option_to_vbuf(qe, QRP_KEY_SOURCEADDR, &src);
            qe_option_to_vbuf(qe, QRP_KEY_DESTADDR, &dst);
            sum += vbuf_length(&dst);
        }
        benchmark::DoNotOptimize(sum);
    }
    vbuf_freeptr(&src);
    vbuf_freeptr(&dst);
}

}  // namespace

BENCHMARK(BM_Prepare)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Copy)->Unit(benchmark::kMillisecond);

int main(int argc, char **argv) {
    return kuvbench::run_with_ratios(argc, argv, {{"BM_Prepare", "BM_Copy"}});
}
