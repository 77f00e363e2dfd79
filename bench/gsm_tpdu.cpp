// A 160-character GSM 7-bit message as a TPDU, encoded from an entry and read back into a new
// entry, against packing and unpacking the same text's septets alone (gsm_encode2 and
// gsm_decode2): the TPDU's fields, hex text and entry are the price. Read the ratio printed
// at the end.
//
// The entry is made and addressed by the engine's own connector_createqe and address rules,
// as in the daemon, id draw included. The id window is reserved once, large enough for the
// whole run: its write to disk is the store's cost (bench/stores), not the entry's.
// The program allocates with the daemon's allocator (tcmalloc where it is installed), since
// an entry's blocks are most of what an allocator is asked for here.
// BM_Entry does the entry work of the reader alone (made, addressed, its coding and text set,
// read and freed), so that one run shows how much of the TPDU's time is the entry's.
#include <benchmark/benchmark.h>

#include <string>

#include "connectors/connector-address.h"
#include "connectors/connector-convert.h"
#include "connectors/connector.h"
#include "connectors/qeutil.h"
#include "foundation/log.h"
#include "foundation/vbuf.h"
#include "messages/keyword.h"
#include "messages/queue.h"
#include "ratio.h"
#include "spool.h"
#include "stores/seqno.h"
#include "webmail/webmail.h"

namespace {

constexpr int kMessages = 1000;

struct Fixture {
    kuvbench::Spool spool;
    connector_t *c;
    connectorchild_t *cc;
    QE *qe;
    std::string text;
    Fixture() {
        xloglevel = -1;
        seqno_settings_t ids = {0, 1L << 40, 0};
        if (qe_seqno_init_with(&ids, 0) != 0) abort();
        c = connector_create("bench");
        c->protocol = PROTOCOL_GSM;
        c->flags3 |= CONNECTOR_FLAG3_GSMNOSCA_IN;
        cc = connector_createchild(c);
        for (int i = 0; i < 160; i++) text.push_back(char('a' + i % 26));
        qe = qe_create();
        qe_option_replace(qe, QRP_KEY_DESTADDR, "46701234567");
        qe_option_replace(qe, QRP_KEY_MESSAGE, text.c_str());
        qe_option_replaceint(qe, QRP_KEY_CHARCODE, 1);
    }
    ~Fixture() { qe_seqno_shutdown(); }
};

Fixture &fx() {
    static Fixture f;
    return f;
}

void BM_Tpdu(benchmark::State &state) {
    Fixture &f = fx();
    vbuf_t hex;
    vbuf_init3(&hex, 512, 0);
    {
        // The daemon's entry: an id drawn and the connector named.
        gsm_encode_qe(&hex, f.cc, f.qe);
        QE *back = gsm_unpack_tpdu(f.cc, hex.ptr, int(hex.len));
        if (!back || !qe_id_s(back)[0] || !qe_option_get(back, QRP_KEY_CONNECTOR))
            state.SkipWithError("entry not made by the engine");
        qe_free0(back);
    }
    for (auto _ : state) {
        int sum = 0;
        for (int i = 0; i < kMessages; i++) {
            vbuf_init(&hex);
            gsm_encode_qe(&hex, f.cc, f.qe);
            QE *back = gsm_unpack_tpdu(f.cc, hex.ptr, int(hex.len));
            int len = 0;
            if (back && qe_option_get2(back, QRP_KEY_MESSAGE, &len)) sum += len;
            qe_free0(back);
        }
        benchmark::DoNotOptimize(sum);
    }
    vbuf_freeptr(&hex);
}

void BM_Entry(benchmark::State &state) {
    Fixture &f = fx();
    for (auto _ : state) {
        int sum = 0;
        for (int i = 0; i < kMessages; i++) {
            QE *e = connector_createqe(f.cc);
            vbuf_t a;
            vbuf_init0(&a);
            vbuf_append(&a, "46701234567");
            connector_setaddresses(f.cc, e, nullptr, &a);
            vbuf_freeptr(&a);
            connector_setaddrton(f.c, e, ADDRESSINFO_DEST, ADDRESSINFO_IN, 1);
            connector_setaddrnpi(f.c, e, ADDRESSINFO_DEST, ADDRESSINFO_IN, 1);
            qe_parsedcs(e, 0);
            qe_option_replace2(e, QRP_KEY_MESSAGE, f.text.data(), 160);
            int len = 0;
            if (qe_option_get2(e, QRP_KEY_MESSAGE, &len)) sum += len;
            qe_free0(e);
        }
        benchmark::DoNotOptimize(sum);
    }
}

void BM_Septets(benchmark::State &state) {
    Fixture &f = fx();
    unsigned char packed[160];
    char text[161];
    for (auto _ : state) {
        int sum = 0;
        for (int i = 0; i < kMessages; i++) {
            gsm_encode2(f.text.data(), packed, 160, 0);
            sum += gsm_decode2(packed, text, 160, 0);
        }
        benchmark::DoNotOptimize(sum);
    }
}

}  // namespace

BENCHMARK(BM_Tpdu)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Entry)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Septets)->Unit(benchmark::kMillisecond);

int main(int argc, char **argv) {
    return kuvbench::run_with_ratios(argc, argv,
                                     {{"BM_Tpdu", "BM_Septets"}, {"BM_Entry", "BM_Septets"}});
}
