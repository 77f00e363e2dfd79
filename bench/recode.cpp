// The recoder and the hot buffer encoders against a plain byte copy of the same input into
// a buffer: recode of a 160-character Latin-1 text, of a 160-character GSM text (as an SMPP
// client sends it in the default alphabet) and of a 70-character UCS-2 text to GSM 7-bit, hex
// and JSON of 1 KiB. Read the ratios printed at the end.
#include <benchmark/benchmark.h>

#include <string>

#include "foundation/recode.h"
#include "foundation/vbuf.h"
#include "foundation/vbufenc.h"
#include "ratio.h"

namespace {

// 160 Latin-1 characters that all have a GSM form (umlauts, accents, "@", "$", "[", "]").
std::string latin160() {
    std::string s =
        "Gr\xFC\xDF"
        "e aus M\xFCnchen! Ihr Paket @ Filiale 12 ist da; Abholung bis 18:00 Uhr "
        "m\xF6glich. Kosten: 4,50 $ [inkl.] - R\xE9sum\xE9 \xE0 l'h\xF4tel? Ja, \xE5r \xF8l \xC6 "
        "\xD1o \xBFs\xED?";
    s.resize(160, '.');
    return s;
}

// 70 characters as UCS-2 (big-endian) that GSM can hold, Greek capitals and the euro included.
std::string ucs2_70() {
    std::u16string t =
        u"\u0394\u0398 Preis \u20ac 12, f\u00fcr \u00c4rger & \u00e9t\u00e9 "
        u"\u03a9\u03a3 ok [x] {y} n\u00e4chste Woche!";
    t.resize(70, u'.');
    std::string out;
    for (char16_t u : t) {
        out.push_back(char(u >> 8));
        out.push_back(char(u & 0xFF));
    }
    return out;
}

std::string bytes1k() {
    std::string s;
    for (int i = 0; i < 1024; i++) s.push_back(char("Hello, \"world\"/\n\xE9\x01"[i % 17]));
    return s;
}

// Each benchmark empties one reused buffer and appends to it, so that only the encoding
// differs between a candidate and its copy baseline.
template <typename F>
void appending(benchmark::State &state, const std::string &in, F subject) {
    vbuf_t out;
    vbuf_init3(&out, 8192, 0);
    for (auto _ : state) {
        vbuf_init(&out);
        subject(&out);
        benchmark::DoNotOptimize(out.ptr);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(in.size()));
    vbuf_freeptr(&out);
}

const std::string &latin() {
    static const std::string s = latin160();
    return s;
}
// The Latin-1 text without the characters GSM writes with an escape, in GSM codes.
const std::string &gsm() {
    static const std::string s = [] {
        std::string l = latin160();
        for (char &c : l)
            if (c == '[' || c == ']') c = '-';
        vbuf_t out;
        vbuf_init0(&out);
        conv_iso88591_to_gsm(l.data(), int(l.size()), &out, '?');
        std::string g(out.ptr, out.len);
        vbuf_freeptr(&out);
        return g;
    }();
    return s;
}
const std::string &ucs2() {
    static const std::string s = ucs2_70();
    return s;
}
const std::string &kib() {
    static const std::string s = bytes1k();
    return s;
}

void copy(benchmark::State &state, const std::string &in) {
    appending(state, in, [&in](vbuf_t *out) { vbuf_append2(out, in.data(), int(in.size())); });
}

void BM_CopyLatin160(benchmark::State &state) {
    copy(state, latin());
}
void BM_CopyGsm160(benchmark::State &state) {
    copy(state, gsm());
}
void BM_CopyUcs2_70(benchmark::State &state) {
    copy(state, ucs2());
}
void BM_Copy1KiB(benchmark::State &state) {
    copy(state, kib());
}

void BM_RecodeLatin160ToGsm(benchmark::State &state) {
    const std::string &in = latin();
    appending(state, in, [&in](vbuf_t *out) {
        int code =
            recode(in.data(), int(in.size()), CHARCODE_LATIN1, out, QRP_ENCODING_GSM_DEFAULT);
        benchmark::DoNotOptimize(code);
    });
}

// The outputs an SMPP connector allows by default: GSM, Latin-1 and UCS-2.
void BM_RecodeGsm160ToGsm(benchmark::State &state) {
    const std::string &in = gsm();
    appending(state, in, [&in](vbuf_t *out) {
        int code = recode(in.data(), int(in.size()), CHARCODE_GSM7, out,
                          QRP_ENCODING_GSM_DEFAULT | QRP_ENCODING_LATIN1 | QRP_ENCODING_UTF16);
        benchmark::DoNotOptimize(code);
    });
}

void BM_RecodeUcs2_70ToGsm(benchmark::State &state) {
    const std::string &in = ucs2();
    appending(state, in, [&in](vbuf_t *out) {
        int code = recode(in.data(), int(in.size()), CHARCODE_UCS2, out, QRP_ENCODING_GSM_DEFAULT);
        benchmark::DoNotOptimize(code);
    });
}

void BM_AppendHex1KiB(benchmark::State &state) {
    const std::string &in = kib();
    appending(state, in, [&in](vbuf_t *out) { vbuf_appendhex2(out, in.data(), int(in.size())); });
}

void BM_AppendJson1KiB(benchmark::State &state) {
    const std::string &in = kib();
    appending(state, in, [&in](vbuf_t *out) { vbuf_append_json(out, in.data(), int(in.size())); });
}

}  // namespace

BENCHMARK(BM_CopyLatin160);
BENCHMARK(BM_RecodeLatin160ToGsm);
BENCHMARK(BM_CopyGsm160);
BENCHMARK(BM_RecodeGsm160ToGsm);
BENCHMARK(BM_CopyUcs2_70);
BENCHMARK(BM_RecodeUcs2_70ToGsm);
BENCHMARK(BM_Copy1KiB);
BENCHMARK(BM_AppendHex1KiB);
BENCHMARK(BM_AppendJson1KiB);

int main(int argc, char **argv) {
    return kuvbench::run_with_ratios(argc, argv,
                                     {
                                         {"BM_RecodeLatin160ToGsm", "BM_CopyLatin160"},
                                         {"BM_RecodeGsm160ToGsm", "BM_CopyGsm160"},
                                         {"BM_RecodeUcs2_70ToGsm", "BM_CopyUcs2_70"},
                                         {"BM_AppendHex1KiB", "BM_Copy1KiB"},
                                         {"BM_AppendJson1KiB", "BM_Copy1KiB"},
                                     });
}
