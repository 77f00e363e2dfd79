// One SMPP operation as a session's reader lives it for every message: a submit_sm read into
// an operation record, its submit_sm_resp set up and encoded, both records cleared. The
// baseline is the bare copy of the same bytes in and out through buffers. The ratio at the
// end compares them.
#include <benchmark/benchmark.h>
#include <string.h>

#include <string>

#include "foundation/vbuf.h"
#include "ratio.h"
#include "smsc/smpp-private.h"
#include "smsc/smpp.h"

namespace {

// A submit_sm body as a client sends it: addresses, a short text, a report requested.
std::string submit_body() {
    smpp_op_t op;
    smpp_op_init(&op, nullptr, 0);
    op.header.command_id = SMPP_SUBMIT_SM;
    sset(&op.sourceaddr, "4670000001");
    op.sourceaddrton = 1;
    op.sourceaddrnpi = 1;
    sset(&op.destaddr, "4670123456");
    op.destaddrton = 1;
    op.destaddrnpi = 1;
    op.registered_delivery = 1;
    op.data_coding = 0;
    sset(&op.shortmessage, "a message of an ordinary length");
    vbuf_t pdu;
    vbuf_init0(&pdu);
    smpp_op_encode(&op, &pdu, 0x34);
    std::string body(pdu.ptr + SMPP_HEADER_SIZE, pdu.len - SMPP_HEADER_SIZE);
    vbuf_freeptr(&pdu);
    smpp_op_clear(&op);
    return body;
}

void BM_smpp_op_submit(benchmark::State &state) {
    const std::string body = submit_body();
    char area[1024], rarea[1024], whole[512];
    for (auto _ : state) {
        smpp_op_t op;
        smpp_op_init(&op, area, sizeof area);
        op.header.command_id = SMPP_SUBMIT_SM;
        if (smpp_decode_body(&op, body.data(), body.size(), 0x34, "bench") != 0)
            state.SkipWithError("submit_sm not read");
        smpp_op_t resp;
        smpp_op_init(&resp, rarea, sizeof rarea);
        resp.header.command_id = SMPP_SUBMIT_SM | SMPP_RESP;
        sset(&resp.messageid, "1234567890");
        vbuf_t pdu;
        vbuf_initbuf(&pdu, whole, sizeof whole);
        smpp_op_encode(&resp, &pdu, 0x34);
        benchmark::DoNotOptimize(pdu.len);
        vbuf_freeptr(&pdu);
        smpp_op_clear(&resp);
        smpp_op_clear(&op);
    }
}
BENCHMARK(BM_smpp_op_submit);

// The same bytes through buffers and nothing else.
void BM_pdu_copy(benchmark::State &state) {
    const std::string body = submit_body();
    char area[1024], whole[512];
    for (auto _ : state) {
        vbuf_t in, out;
        vbuf_initbuf(&in, area, sizeof area);
        vbuf_append2(&in, body.data(), int(body.size()));
        vbuf_initbuf(&out, whole, sizeof whole);
        vbuf_append2(&out, in.ptr, 16 + 11);
        benchmark::DoNotOptimize(out.len);
        vbuf_freeptr(&out);
        vbuf_freeptr(&in);
    }
}
BENCHMARK(BM_pdu_copy);

}  // namespace

int main(int argc, char **argv) {
    return kuvbench::run_with_ratios(argc, argv, {{"BM_smpp_op_submit", "BM_pdu_copy"}});
}
