// A QRP submit frame with 15 options encoded and read back (in memory and through a
// socketpair), and a queue entry created, given the same 15 options and freed; each against a
// plain copy of the frame's bytes measured in the same run.
#include <benchmark/benchmark.h>

#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "ratio.h"
#include "messages/keyword.h"
#include "messages/qrp.h"
#include "messages/queue.h"

namespace {

// All the benchmarks here draw on this one list, so a changed option changes the frame, the copy
// baseline and the queue entry together. Numbers are held as text, as the calls below take bytes
// and a length.
const std::vector<std::pair<int, std::string>> &submit_options() {
    static const std::vector<std::pair<int, std::string>> opts = {
        {QRP_KEY_SOURCEADDR, "4915112345678"},
        {QRP_KEY_SOURCEADDRTON, "1"},
        {QRP_KEY_SOURCEADDRNPI, "1"},
        {QRP_KEY_DESTADDR, "4917687654321"},
        {QRP_KEY_DESTADDRTON, "1"},
        {QRP_KEY_DESTADDRNPI, "1"},
        {QRP_KEY_MESSAGE, std::string("Your parcel 8812-3341 arrives today between 10:00 and "
                                      "12:00. Reply STOP to opt out. Thanks!")},
        {QRP_KEY_DLR, "1"},
        {QRP_KEY_VP, "86400"},
        {QRP_KEY_CHARCODE, "3"},
        {QRP_KEY_MSGCLASS, "1"},
        {QRP_KEY_USERNAME, "shop"},
        {QRP_KEY_ROUTE, "ucp-out"},
        {QRP_KEY_PRIORITY, "1"},
        {QRP_KEY_QPRIORITY, "2"},
    };
    return opts;
}

// The caller owns the holder and frees it with qrp_options_free.
qrp_oh_t *submit_holder() {
    qrp_oh_t *oh = qrp_options_alloc(16);
    for (const auto &[key, value] : submit_options())
        qrp_option_add2(oh, key, value.data(), (int)value.size());
    return oh;
}

std::string submit_frame() {
    qrp_oh_t *oh = submit_holder();
    vbuf_t out;
    vbuf_init0(&out);
    // The same first argument as in the timed runs, so that the copy baseline moves the same frame
    // they encode.
    qrp_encode(2, oh, &out);
    // Copies by length, since a frame holds control bytes, and before vbuf_freeptr releases the
    // buffer that out.ptr points into.
    std::string s(out.ptr, out.len);
    vbuf_freeptr(&out);
    qrp_options_free(oh);
    return s;
}

void BM_Memcpy_Frame(benchmark::State &state) {
    std::string frame = submit_frame();
    std::vector<char> dst(frame.size());
    for (auto _ : state) {
        memcpy(dst.data(), frame.data(), frame.size());
        // Together with ClobberMemory this makes the copied bytes count as read; otherwise the
        // compiler could remove the memcpy and leave nothing to measure.
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Memcpy_Frame);

void BM_Qrp_EncodeDecode_Memory(benchmark::State &state) {
    qrp_oh_t *oh = submit_holder();
    qrp_oh_t *in = qrp_options_alloc(16);
    vbuf_t frame;
    vbuf_init3(&frame, 4096, 4096);
    for (auto _ : state) {
        // Rewinds the buffer without giving up its memory, so later iterations encode into the
        // space already allocated.
        frame.len = 0;
        qrp_encode(2, oh, &frame);
        // The in-memory reader starts after the STX.
        vbuf_t chunk;
        vbuf_initbuf(&chunk, frame.ptr + 1, frame.len);
        // The skipped STX leaves one byte less to read: a frame of 200 bytes makes a chunk of 199.
        // The chunk only borrows the frame's memory, so it is not freed, and it must not be used
        // after the next encode.
        chunk.len = frame.len - 1;
        qrp_process_chunk(&chunk, in);
        benchmark::DoNotOptimize(qrp_oh_noptions(in));
        // The holder is reused, so it is emptied for the next frame; otherwise options of earlier
        // iterations would still be in it.
        qrp_oh_clear(in);
    }
    state.SetItemsProcessed(state.iterations());
    vbuf_freeptr(&frame);
    qrp_options_free(in);
    qrp_options_free(oh);
}
BENCHMARK(BM_Qrp_EncodeDecode_Memory);

void BM_Qrp_EncodeDecode_Socket(benchmark::State &state) {
    int sv[2];
    // Nothing has been allocated at this point, so a failure can return without cleaning up.
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) {
        state.SkipWithError("socketpair");
        return;
    }
    FaxData *reader = fd_create();
    fd_fb_create(reader, sv[0]);
    FaxData *writer = fd_create();
    fd_fb_create(writer, sv[1]);
    KUVSocket *rfb = fd_fb_get(reader), *wfb = fd_fb_get(writer);
    qrp_oh_t *oh = submit_holder();
    qrp_oh_t *in = qrp_options_alloc(16);
    for (auto _ : state) {
        // One thread plays both ends, and the read starts only after the send has returned. The
        // frame must therefore fit into the socket's buffer, so larger options could make this
        // stall.
        qrp_send_operation(wfb, 2, oh);
        deadline_t dl;
        // Started anew for each read, so that the time used by earlier iterations does not count
        // against this one.
        deadline_init(50, &dl);
        benchmark::DoNotOptimize(qrp_read_operation_with_deadline(rfb, in, &dl));
        qrp_oh_clear(in);
    }
    state.SetItemsProcessed(state.iterations());
    qrp_options_free(in);
    qrp_options_free(oh);
    // The sockets taken with fd_fb_get are released first, then those of reader and writer.
    // fd_free comes last because the releases before it still use both objects.
    fd_fb_release(rfb);
    fd_fb_release(wfb);
    fd_fb_release(reader);
    fd_fb_release(writer);
    fd_free(reader);
    fd_free(writer);
}
BENCHMARK(BM_Qrp_EncodeDecode_Socket);

void BM_QE_Lifecycle(benchmark::State &state) {
    const auto &opts = submit_options();
    for (auto _ : state) {
        QE *qe = qe_create_at(1000);
        for (const auto &[key, value] : opts)
            qe_option_add2(qe, key, value.data(), (int)value.size());
        benchmark::DoNotOptimize(qe);
        qe_free0(qe);
    }
    // An item is a whole entry with its 15 options, not a single option as in the option
    // benchmark.
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_QE_Lifecycle);

}  // namespace

int main(int argc, char **argv) {
    // Runs before any holder is built, and qrp_options_shutdown runs after the last one is freed.
    // The result is kept in r so that the shutdown comes before the return.
    qrp_init_options();
    int r = kuvbench::run_with_ratios(argc, argv,
                                      {{"BM_Qrp_EncodeDecode_Memory", "BM_Memcpy_Frame"},
                                       {"BM_Qrp_EncodeDecode_Socket", "BM_Memcpy_Frame"},
                                       {"BM_QE_Lifecycle", "BM_Memcpy_Frame"}});
    qrp_options_shutdown();
    return r;
}
