// Splitting three-part GSM-7 and UCS-2 messages into PDUs against a plain copy of the same
// text bytes, the baseline of the run: the splitter's cost is per part (a PDU record and its
// header), never per byte.
#include <benchmark/benchmark.h>

#include <string.h>

#include <string>

#include "connectors/connector-split.h"
#include "connectors/connector.h"
#include "foundation/pbuf.h"
#include "messages/keyword.h"
#include "messages/queue.h"
#include "ratio.h"

namespace {

// Connector and child filled in by hand, so no configuration file is read before a split can run.
struct Setup {
    connector_t *c;
    connectorchild_t *cc;
    Setup() {
        c = connector_create("bench");
        c->type = CONNECTOR_TYPE_OUTGOING;
        c->protocol = PROTOCOL_SMPP;
        c->messagelength = 160;
        c->longmessage = 4;
        c->loglevel = 0;
        // What the configuration sets before reading a section.
        c->force_charcode = c->default_charcode_text_out = CONNECTOR_UNSET;
        c->default_dlr_out = c->force_dlr_out = -1;
        cc = connectorchild_create(c, 0);
    }
};

// The static local is built on the first call and then shared by both split benchmarks, so
// whatever one run changes in the connector is still there for the next.
Setup &setup() {
    static Setup s;
    return s;
}

// Charcode 4 selects the two-byte text; any other value gets the GSM one. Both are built once,
// outside the timed loops.
const std::string &text_of(int charcode) {
    static const std::string gsm(400, 'a');  // 153 + 153 + 94 septets
    static const std::string ucs2 = [] {
        std::string s;
        // The explicit length 2 is needed because the first byte is zero and would end a C string
        // at once. 180 characters give 360 octets.
        for (int i = 0; i < 180; i++) s += std::string("\x00\x61", 2);  // 134 + 134 + 92 octets
        return s;
    }();
    return charcode == 4 ? ucs2 : gsm;
}

void split(benchmark::State &state, int charcode) {
    Setup &s = setup();
    // Set on every run, since the connector is shared and the previous benchmark may have left the
    // other encoding in place.
    s.c->supported_output_encodings = charcode == 4 ? 0x10 : 0x1;
    const std::string &text = text_of(charcode);
    QE *qe = qe_create();
    qe_option_replace(qe, QRP_KEY_DESTADDR, "4912345");
    // Passed with its length, as the UCS-2 text is full of zero bytes.
    qe_option_replace2(qe, QRP_KEY_MESSAGE, text.data(), static_cast<int>(text.size()));
    qe_option_replaceint(qe, QRP_KEY_CHARCODE, charcode);
    pbuf_t list;
    pbuf_init(&list, 4, 0, [](void *p) { qepdu_free(static_cast<qepdu_t *>(p)); });
    for (auto _ : state) {
        int rc = connector_split(s.cc, &list, qe, nullptr);
        benchmark::DoNotOptimize(rc);
        if (pbuf_size(&list) != 3) state.SkipWithError("not three parts");
        // Emptied on each pass so that the count of 3 holds for the next one; this work is part of
        // the measured time.
        pbuf_clear(&list);
    }
    pbuf_destroy(&list);
    qe_free0(qe);
    // An item is one whole message, not one part.
    state.SetItemsProcessed(state.iterations());
}

void BM_Split_Gsm7ThreeParts(benchmark::State &state) {
    split(state, 1);
}
BENCHMARK(BM_Split_Gsm7ThreeParts);

void BM_Split_Ucs2ThreeParts(benchmark::State &state) {
    split(state, 4);
}
BENCHMARK(BM_Split_Ucs2ThreeParts);

// Baseline: copying the same text bytes into three part buffers.
void copy(benchmark::State &state, int charcode) {
    const std::string &text = text_of(charcode);
    char parts[3][256];
    for (auto _ : state) {
        size_t third = text.size() / 3;
        for (int i = 0; i < 3; i++) {
            // The last part takes the remainder: 400 bytes split as 133, 133 and 134, and 360 as
            // 120 each, all within the 256-byte buffers.
            size_t n = i < 2 ? third : text.size() - 2 * third;
            memcpy(parts[i], text.data() + i * third, n);
        }
        benchmark::DoNotOptimize(parts);
        // Together with the line above, makes the compiler treat the copied bytes as read, so the
        // copies are not dropped.
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_Baseline_MemcpyGsm7(benchmark::State &state) {
    copy(state, 1);
}
BENCHMARK(BM_Baseline_MemcpyGsm7);

void BM_Baseline_MemcpyUcs2(benchmark::State &state) {
    copy(state, 4);
}
BENCHMARK(BM_Baseline_MemcpyUcs2);

}  // namespace

int main(int argc, char **argv) {
    return kuvbench::run_with_ratios(argc, argv,
                                     {{"BM_Split_Gsm7ThreeParts", "BM_Baseline_MemcpyGsm7"},
                                      {"BM_Split_Ucs2ThreeParts", "BM_Baseline_MemcpyUcs2"}});
}
