// Parsing a 100 KiB multipart message of five parts (text, quoted-printable, three base64
// attachments) against copying the same bytes, so that the figure reads as a multiple of
// the least work any parse must do.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>

#include "ratio.h"
#include "foundation/string.h"
#include "foundation/vbuf.h"
#include "messages/keyword.h"
#include "messages/mimeparse.h"

namespace {

// Gives n bytes of a fixed pattern as base64, the same in every run. With seed 1 the bytes start
// 1, 132, 7 (263 cut to 8 bits). The seed makes the three attachments differ.
std::string base64_of(size_t n, unsigned seed) {
    std::string raw;
    for (size_t i = 0; i < n; i++) raw += (char)((i * 131 + seed) & 0xFF);
    vbuf_t out;
    vbuf_init0(&out);
    xsto64(raw.data(), (int)raw.size(), &out);
    std::string s(out.ptr, out.len);
    vbuf_freeptr(&out);
    return s;
}

// Built once and shared, so parser and copy work on the same bytes. The text grows to 178
// sentences of 45 characters, 8010 bytes, and is used twice; three attachments of 20000 bytes take
// at least 26668 characters each. Together that is about 96 KB before the headers.
const std::string &message() {
    static const std::string msg = [] {
        std::string text;
        while (text.size() < 8000) text += "The quick brown fox jumps over the lazy dog. ";
        std::string m =
            "From: a@example.com\r\nTo: 4670000\r\nSubject: =?iso-8859-1?q?bench_caf=E9?=\r\n"
            "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"BENCH.1\"\r\n\r\n";
        m += "--BENCH.1\r\nContent-Type: text/plain; charset=iso-8859-1\r\n\r\n" + text;
        m += "\r\n--BENCH.1\r\nContent-Type: text/html\r\n"
             "Content-Transfer-Encoding: quoted-printable\r\n\r\n<p>" +
             text + "=3D</p>";
        for (unsigned i = 0; i < 3; i++)
            m += "\r\n--BENCH.1\r\nContent-Type: image/png; name=\"p" + std::to_string(i) +
                 ".png\"\r\nContent-Transfer-Encoding: base64\r\n\r\n" + base64_of(20000, i);
        m += "\r\n--BENCH.1--\r\n";
        return m;
    }();
    return msg;
}

void BM_MimeParse100KiB(benchmark::State &state) {
    qrp_init_options();
    const std::string &msg = message();
    for (auto _ : state) {
        // The parsed tree is freed inside the loop, so its release is part of the measured time,
        // just as the copy's release is in the baseline.
        mimemail_t *m = mime_parse(msg.data(), (int)msg.size(), 0, MIMEFLAG_GSM, nullptr);
        benchmark::DoNotOptimize(m);
        mimemail_free(m);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(msg.size()));
}

void BM_Copy100KiB(benchmark::State &state) {
    const std::string &msg = message();
    for (auto _ : state) {
        vbuf_t *copy = vbuf_createbuf2(msg.data(), (int)msg.size());
        benchmark::DoNotOptimize(copy->ptr);
        vbuf_destroy(copy);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(msg.size()));
}

}  // namespace

// main() pairs these two by name, so a renamed function needs the same change there.
BENCHMARK(BM_MimeParse100KiB);
BENCHMARK(BM_Copy100KiB);

int main(int argc, char **argv) {
    return kuvbench::run_with_ratios(argc, argv, {{"BM_MimeParse100KiB", "BM_Copy100KiB"}});
}
