// Encoding and decoding an MMS of a 30 KiB image and a text part (queue entry to MM1 PDU,
// PDU back to a record with its options and parsed parts) against copying the PDU's bytes,
// so that the figure reads as a multiple of the least work any codec must do.
#include <benchmark/benchmark.h>

#include <string>

#include "ratio.h"
#include "foundation/vbuf.h"
#include "messages/keyword.h"
#include "messages/mm1.h"
#include "messages/queue.h"
#include "messages/wap.h"

namespace {

// The multipart body is composed once, while the queue entry is new on each call and belongs to
// the caller.
QE *entry() {
    static const std::string body = [] {
        std::string image(30 * 1024, '\0');
        // A fixed pattern that runs through all byte values, zero included: it starts 7, 138, 13.
        for (size_t i = 0; i < image.size(); i++) image[i] = (char)(i * 131 + 7);
        vbuf_t b;
        vbuf_init0(&b);
        // The body opens with its number of parts, so this 2 must match the number of
        // mms_append_part() calls below.
        wap_encode_uintvar_integer(&b, 2);
        const char text[] = "A picture from the beach, sent through the gateway.";
        mms_append_part(&b, text, (int)sizeof text - 1, "text1", "text/plain");
        mms_append_part(&b, image.data(), (int)image.size(), "img1", "image/jpeg");
        std::string s(b.ptr, b.len);
        vbuf_freeptr(&b);
        return s;
    }();
    QE *qe = qe_create();
    qe_option_replaceint64(qe, QRP_KEY_ID, 4242);
    qe_option_replaceint(qe, QRP_KEY_MSGSUBTYPE, MMS_M_SEND_REQ);
    qe_option_replace(qe, QRP_KEY_SUBJECT, "Holiday");
    // The body goes in with its length, because the image contains zero bytes that would end a C
    // string.
    qe_option_replace2(qe, QRP_KEY_MESSAGE, body.data(), (int)body.size());
    return qe;
}

// Resets out before encoding, so that the rounds can share one buffer and out->len is the length
// of a single PDU.
void encode(QE *qe, vbuf_t *out, vbuf_t *src, vbuf_t *dst) {
    vbuf_init(out);
    mms_encode(out, nullptr, qe, nullptr, src, dst);
}

void BM_MmsEncodeDecode(benchmark::State &state) {
    qrp_init_options();
    QE *qe = entry();
    vbuf_t out, src, dst;
    vbuf_init0(&out);
    vbuf_init0(&src);
    vbuf_init0(&dst);
    vbuf_append(&src, "+4712345678/TYPE=PLMN");
    vbuf_append(&dst, "+4787654321/TYPE=PLMN");
    for (auto _ : state) {
        encode(qe, &out, &src, &dst);
        QE *in = qe_create();
        int status = 0;
        mms_t *m = mms_decode(in, (const unsigned char *)out.ptr, (int)out.len, &status, nullptr);
        mms_parse_binarybody(m);
        benchmark::DoNotOptimize(m);
        // The record is hung on the entry, and the qe_free0() below is the only release in the
        // round. Creating and freeing the entry count towards the measured time.
        in->mms = m;
        qe_free0(in);
    }
    // Here out still holds the last PDU. The byte count takes each PDU once, although a round both
    // writes and reads it.
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(out.len));
    vbuf_freeptr(&out);
    vbuf_freeptr(&src);
    vbuf_freeptr(&dst);
    qe_free0(qe);
}

void BM_MmsCopy(benchmark::State &state) {
    qrp_init_options();
    QE *qe = entry();
    vbuf_t pdu;
    vbuf_init0(&pdu);
    // Encoded once before the loop, so that only the copying is timed. No addresses are passed
    // here, which changes the size very little beside a 30 KiB image.
    mms_encode(&pdu, nullptr, qe, nullptr, nullptr, nullptr);
    for (auto _ : state) {
        vbuf_t *copy = vbuf_createbuf2(pdu.ptr, (int)pdu.len);
        benchmark::DoNotOptimize(copy->ptr);
        vbuf_destroy(copy);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(pdu.len));
    vbuf_freeptr(&pdu);
    qe_free0(qe);
}

}  // namespace

BENCHMARK(BM_MmsEncodeDecode);
BENCHMARK(BM_MmsCopy);

int main(int argc, char **argv) {
    return kuvbench::run_with_ratios(argc, argv, {{"BM_MmsEncodeDecode", "BM_MmsCopy"}});
}
