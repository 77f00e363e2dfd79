// OIS: SUBMITSM through an outgoing connector (the real driver, the engine's send window at
// 10, a reader thread matching the answers) to a loopback peer that answers each at once,
// against a plain writer of the same pre-encoded frames with as many in flight; and the
// DELIVERSM text coding of 160 bytes both ways (escape and pack, unpack and unescape)
// against copying them.
#include <benchmark/benchmark.h>

#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "connectors/connector-types.h"
#include "driverbench.h"
#include "messages/keyword.h"
#include "messages/queue.h"
#include "ratio.h"
#include "smsc/ois.h"

namespace {

using namespace driverbench;

constexpr int kBatch = 200;
constexpr int kWindow = 10;

// The SMSC: answers every SUBMITSM with RESULT 0, a reference and an accept time.
std::thread answering_peer(int fd) {
    return std::thread([fd] {
        std::string acc;
        char buf[8192];
        uint32_t ref = 1;
        for (;;) {
            ssize_t n = read(fd, buf, sizeof buf);
            if (n <= 0) break;
            acc.append(buf, size_t(n));
            std::string out;
            while (acc.size() >= 10) {
                size_t len = static_cast<unsigned char>(acc[8]) |
                             size_t(static_cast<unsigned char>(acc[9])) << 8;
                if (acc.size() < 10 + len) break;
                if (acc[4] == 0) {
                    out.append(acc, 0, 4);
                    out += '\1';
                    out += acc[5];
                    out += std::string("\0\0\x13\0\0", 5);
                    for (int i = 0; i < 4; i++) out += char((ref >> (8 * i)) & 0xFF);
                    ref++;
                    out += std::string(14, '0');
                }
                acc.erase(0, 10 + len);
            }
            if (!out.empty() && write(fd, out.data(), out.size()) < 0) break;
        }
    });
}

void submit(benchmark::State &state) {
    int gw = -1, peerfd = -1;
    if (!loopback_pair(&gw, &peerfd)) {
        state.SkipWithError("no loopback");
        return;
    }
    connector_t *c = outgoing_connector(PROTOCOL_OIS, kWindow);
    ois_func_setup(c);
    Session s(c, gw, kWindow);
    std::thread peer = answering_peer(peerfd);
    run_entries(state, s, kBatch, Admit::Waiting, [](QE *qe) {
        qe_option_replace(qe, QRP_KEY_DESTADDR, "4912345");
        qe_option_replace(qe, QRP_KEY_MESSAGE, "hello world");
        qe_option_replaceint(qe, QRP_KEY_CHARCODE, 1);
    });
    s.stop();
    shutdown(peerfd, SHUT_RDWR);
    peer.join();
    close(peerfd);
}
BENCHMARK(submit)->Name("BM_OisSubmit")->UseRealTime();

// Baseline: the same SUBMITSM frames, encoded beforehand, written straight to the socket with
// as many in flight as the window allows, each answer read whole.
void plain_writer(benchmark::State &state) {
    int gw = -1, peerfd = -1;
    if (!loopback_pair(&gw, &peerfd)) {
        state.SkipWithError("no loopback");
        return;
    }
    std::thread peer = answering_peer(peerfd);
    std::vector<std::string> frames;
    for (int i = 0; i < kBatch; i++) {
        char area[256];
        ois_op_t op;
        ois_op_init(&op, area, sizeof area);
        op.header.operation = OIS_OP_SUBMITSM;
        op.header.trn = uint32_t(i + 1);
        vbuf_append(&op.msisdn, "4912345");
        vbuf_append(&op.orig_addr, "0");
        vbuf_append(&op.sm_text, "hello world");
        op.sm_text_size_c = 11;
        // Every field as the driver sets it for these entries: the same bytes on the wire, the
        // reference counting up as entry ids do.
        op.dup_msg_behavior = 2;
        op.sme_ref_no = uint32_t(i + 1);
        op.priority = 1;
        op.vp_type = 0;
        op.dcs = 0;
        op.status_report_request = 0;
        op.protocol_id = 0;
        op.submission_options = 0x10;
        op.sub_logical_sme_number = 0;
        vbuf_t out;
        vbuf_init0(&out);
        ois_encode_pdu(&op, &out);
        frames.emplace_back(out.ptr, out.len);
        vbuf_freeptr(&out);
        ois_op_clear(&op);
    }
    run_plain(
        state, kBatch, kWindow,
        [&](int sent) {
            const std::string &f = frames[size_t(sent)];
            return write(gw, f.data(), f.size()) == ssize_t(f.size());
        },
        [&] {
            char answer[29];
            return recv(gw, answer, sizeof answer, MSG_WAITALL) == ssize_t(sizeof answer) ? 1 : -1;
        });
    shutdown(gw, SHUT_RDWR);
    peer.join();
    close(peerfd);
    close(gw);
}
BENCHMARK(plain_writer)->Name("BM_Baseline_PlainWriter")->UseRealTime();

std::string text160() {
    std::string t;
    for (int i = 0; i < 160; i++) t += char(i % 3 == 0 ? '~' : 'a' + i % 26);
    return t;
}

void deliver_coding(benchmark::State &state) {
    std::string t = text160();
    char area[512];
    ois_op_t op;
    ois_op_init(&op, area, sizeof area);
    vbuf_t back;
    vbuf_init0(&back);
    for (auto _ : state) {
        ois_set_message_coded(&op, nullptr, 0, t.data(), 160);
        vbuf_init(&back);
        ois_get_message_coded(&op, &back);
        benchmark::DoNotOptimize(back.ptr);
    }
    vbuf_freeptr(&back);
    ois_op_clear(&op);
    state.SetBytesProcessed(state.iterations() * 160);
}
BENCHMARK(deliver_coding)->Name("BM_OisDeliverCoding/160");

void copy160(benchmark::State &state) {
    std::string t = text160();
    vbuf_t there, back;
    vbuf_init0(&there);
    vbuf_init0(&back);
    for (auto _ : state) {
        vbuf_init(&there);
        vbuf_append2(&there, t.data(), 160);
        vbuf_init(&back);
        vbuf_append2(&back, there.ptr, int(there.len));
        benchmark::DoNotOptimize(back.ptr);
    }
    vbuf_freeptr(&there);
    vbuf_freeptr(&back);
    state.SetBytesProcessed(state.iterations() * 160);
}
BENCHMARK(copy160)->Name("BM_Baseline_Copy/160");

}  // namespace

int main(int argc, char **argv) {
    return kuvbench::run_with_ratios(
        argc, argv,
        {{"BM_OisSubmit/real_time", "BM_Baseline_PlainWriter/real_time"},
         {"BM_OisDeliverCoding/160", "BM_Baseline_Copy/160"}});
}
