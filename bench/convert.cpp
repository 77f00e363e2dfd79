// A connector's conversion of a text to send (connector_formatmessage_out, then the DCS
// with qe_calculate_dcs) against a bare recode of the same text into the same allowed
// output codes: 10^5 GSM-7, Latin-1 and UCS-2 texts per iteration. Read the ratios printed
// at the end; the target is within 1.5x.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "connectors/connector-convert.h"
#include "connectors/connector.h"
#include "connectors/qeutil.h"
#include "foundation/pbuf.h"
#include "foundation/recode.h"
#include "foundation/vbuf.h"
#include "messages/keyword.h"
#include "messages/queue.h"
#include "ratio.h"

namespace {

// Times a connector's text conversion plus the DCS calculation, with a direct recode() of
// identical bytes as the baseline. The Fixture prepares 256 texts in each of three character codes
// and keeps them twice, as entries for the connector side and as plain strings for the recode
// side. The benchmark argument k picks the character code and indexes the entries, the texts and
// kCodes alike, so these must keep the same order.
constexpr int kTexts = 100000;
constexpr int kDistinct = 256;  // distinct entries, cycled through
// Given to the connector as its supported encodings and to recode() as its allowed codes; if the
// two differed, the sides would no longer do comparable work.
constexpr int kAllowed = QRP_ENCODING_GSM_DEFAULT | QRP_ENCODING_LATIN1 | QRP_ENCODING_UTF16;

std::string text_of(int charcode, int i) {
    std::string base = "Your code is " + std::to_string(100000 + i) +
                       ". Valid for 10 minutes; do not share it with anyone else, please!";
    // The literal is split after \xDF because the following e is a hex digit and would otherwise
    // be read as part of the escape.
    if (charcode == CHARCODE_LATIN1)
        base +=
            " Gr\xFC\xDF"
            "e, \xE9t\xE9 \xE0 l'h\xF4tel";
    if (charcode != CHARCODE_UCS2) return base;
    std::string out;
    // Widens each character to two bytes, high byte first. This is correct only because the base
    // text is plain ASCII: its 84 characters become 168 bytes, and the three characters added
    // below make 174.
    for (unsigned char ch : base) {
        out.push_back(0);
        out.push_back(char(ch));
    }
    // Greek capitals that GSM-7 holds and one character it does not.
    out += std::string("\x03\x94\x03\xA9\x04\x14", 6);
    return out;
}

struct Fixture {
    connector_t *c;
    connectorchild_t *cc;
    connectorthread_t *ct;
    std::vector<QE *> qes[3];
    std::vector<std::string> texts[3];
    Fixture() {
        c = connector_create("bench");
        c->protocol = PROTOCOL_SMPP;
        c->supported_output_encodings = kAllowed;
        connector_setflags(c, CONNECTOR_FLAGS1,
                           CONNECTOR_FLAG_NOBINARYMAPPING | CONNECTOR_FLAG_NOUCS2MAPPING);
        cc = connector_createchild(c);
        ct = connectorthread_create(cc, 0);
        ct_update(ct);
        // Must list the codes in the same order as kCodes, which the benchmarks pass along with
        // these entries. With a different order a text would be converted under the wrong
        // character code.
        const int codes[3] = {CHARCODE_GSM7, CHARCODE_LATIN1, CHARCODE_UCS2};
        for (int k = 0; k < 3; k++)
            for (int i = 0; i < kDistinct; i++) {
                std::string t = text_of(codes[k], i);
                texts[k].push_back(t);
                QE *qe = qe_create();
                // The length is passed explicitly because the UCS-2 texts contain zero bytes, the
                // very first byte included, and would end at once as C strings.
                qe_option_add2(qe, QRP_KEY_MESSAGE, t.data(), int(t.size()));
                qe_option_replaceint(qe, QRP_KEY_CHARCODE, codes[k]);
                qes[k].push_back(qe);
            }
    }
};

Fixture &fx() {
    static Fixture f;
    return f;
}

const int kCodes[3] = {CHARCODE_GSM7, CHARCODE_LATIN1, CHARCODE_UCS2};

void BM_Connector(benchmark::State &state) {
    int k = int(state.range(0));
    Fixture &f = fx();
    vbuf_t out;
    vbuf_init3(&out, 1024, 0);
    for (auto _ : state) {
        int sum = 0;
        for (int i = 0; i < kTexts; i++) {
            QE *qe = f.qes[k][i % kDistinct];
            int code = 0;
            connector_formatmessage_out(f.cc, qe, kCodes[k], &code, &out);
            // Needs the code that the conversion has just stored, so the two calls cannot change
            // places.
            sum += qe_calculate_dcs(f.ct, qe, code);
        }
        benchmark::DoNotOptimize(sum);
    }
    vbuf_freeptr(&out);
}

void BM_Recode(benchmark::State &state) {
    int k = int(state.range(0));
    Fixture &f = fx();
    vbuf_t out;
    vbuf_init3(&out, 1024, 0);
    for (auto _ : state) {
        int sum = 0;
        for (int i = 0; i < kTexts; i++) {
            const std::string &t = f.texts[k][i % kDistinct];
            vbuf_init(&out);
            sum += recode(t.data(), int(t.size()), kCodes[k], &out, kAllowed);
        }
        benchmark::DoNotOptimize(sum);
    }
    vbuf_freeptr(&out);
}

}  // namespace

// The arguments are indexes into arrays of three, so 2 is the highest one allowed. They also
// become the name suffixes, such as BM_Connector/0, by which main() pairs the results.
BENCHMARK(BM_Connector)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Recode)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

int main(int argc, char **argv) {
    return kuvbench::run_with_ratios(argc, argv,
                                     {
                                         {"BM_Connector/0", "BM_Recode/0"},
                                         {"BM_Connector/1", "BM_Recode/1"},
                                         {"BM_Connector/2", "BM_Recode/2"},
                                     });
}
