// OIS: SUBMITSM through an outgoing connector (the real driver, the engine's send window at
// 10, a reader thread matching the answers) to a loopback peer that answers each at once,
// against a plain writer of the same pre-encoded frames with as many in flight; and the
// DELIVERSM text coding of 160 bytes both ways (escape and pack, unpack and unescape)
// against copying them.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "connectors/connector.h"
#include "messages/keyword.h"
#include "messages/queue.h"
#include "ratio.h"
#include "smsc/ois.h"

namespace {

constexpr int kBatch = 200;
constexpr int kWindow = 10;

bool loopback_pair(int *gw, int *peer) {
    int l = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(l, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(l, 1) != 0 ||
        getsockname(l, reinterpret_cast<sockaddr *>(&a), &len) != 0) {
        close(l);
        return false;
    }
    *gw = socket(AF_INET, SOCK_STREAM, 0);
    if (connect(*gw, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) return false;
    *peer = accept(l, nullptr, nullptr);
    close(l);
    int on = 1;
    setsockopt(*gw, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    if (*peer >= 0) setsockopt(*peer, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return *peer >= 0;
}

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

int outstanding(connectorchild_t *cc) {
    mutex_guard_t g(cc->opssent_lock);
    return pbuf_size(cc->opssent);
}

void submit(benchmark::State &state) {
    connector_t *c = connector_create("bench");
    c->type = CONNECTOR_TYPE_OUTGOING;
    c->protocol = PROTOCOL_OIS;
    c->messagelength = 160;
    c->longmessage = 4;
    c->opsentexpires = 30;
    c->opsmaxoutstanding = c->opsmaxpending = kWindow;
    c->first_trn = 1;
    c->supported_output_encodings = 0x1;
    c->force_charcode = c->default_charcode_text_out = CONNECTOR_UNSET;
    c->default_dlr_out = c->force_dlr_out = -1;
    ois_func_setup(c);
    connectorchild_t *cc = connectorchild_create(c, 0);
    int gw = -1, peerfd = -1;
    if (!loopback_pair(&gw, &peerfd)) {
        state.SkipWithError("no loopback");
        return;
    }
    cc_new_connection(cc, gw);
    cc_setstate(cc, ZOTTHREADSTATE_BOUND);
    std::thread peer = answering_peer(peerfd);
    connectorthread_t *writer = connectorthread_create(cc, 2);
    connectorthread_t *reader = connectorthread_create(cc, 1);
    ct_update(writer);
    std::atomic<bool> reading{true};
    std::thread rt([&] {
        while (reading) {
            ct_update(reader);
            deadline_t d;
            deadline_init_usecs(0, 100000, &d);
            if (c->func_readoperation(reader, &d) == -2) break;
        }
    });
    auto write_waiting = [&] {
        mutex_guard_t g(cc->pending_messages_lock);
        int room = kWindow - outstanding(cc);
        if (pbuf_size(cc->pending_messages) > 0 && room > 0) {
            int closeit = 0, activity = 0;
            connector_send_pendings(writer, cc->pending_messages, &closeit, &activity, room);
        }
        return pbuf_size(cc->pending_messages);
    };
    auto wait_until = [&](auto done) {
        while (!done()) {
            zotcond_lock(cc->cond);
            if (!done()) zotcond_wait(cc->cond, 5);
            zotcond_unlock(cc->cond);
        }
    };
    std::vector<QE *> entries(kBatch);
    for (auto _ : state) {
        state.PauseTiming();
        for (QE *&qe : entries) {
            qe = qe_create();
            qe_option_replace(qe, QRP_KEY_DESTADDR, "4912345");
            qe_option_replace(qe, QRP_KEY_MESSAGE, "hello world");
            qe_option_replaceint(qe, QRP_KEY_CHARCODE, 1);
        }
        state.ResumeTiming();
        for (QE *qe : entries) {
            int event = CONNECTOR_EVENT_SEND;
            if (connector_send(writer, qe, &event, nullptr) != 0) qe_free0(qe);
            wait_until([&] { return write_waiting() < kWindow; });
        }
        wait_until([&] { return write_waiting() == 0 && outstanding(cc) == 0; });
    }
    reading = false;
    rt.join();
    shutdown(peerfd, SHUT_RDWR);
    peer.join();
    close(peerfd);
    connectorthread_free(writer);
    connectorthread_free(reader);
    connectorchild_destroy(cc);
    connector_free(c);
    state.SetItemsProcessed(state.iterations() * kBatch);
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
        op.dup_msg_behavior = 2;
        op.vp_type = 0;
        op.sub_logical_sme_number = 0;
        vbuf_t out;
        vbuf_init0(&out);
        ois_encode_pdu(&op, &out);
        frames.emplace_back(out.ptr, out.len);
        vbuf_freeptr(&out);
        ois_op_clear(&op);
    }
    for (auto _ : state) {
        int sent = 0, got = 0;
        while (got < kBatch) {
            while (sent < kBatch && sent - got < kWindow) {
                const std::string &f = frames[size_t(sent)];
                if (write(gw, f.data(), f.size()) != ssize_t(f.size())) break;
                sent++;
            }
            char answer[29];
            if (recv(gw, answer, sizeof answer, MSG_WAITALL) != ssize_t(sizeof answer)) {
                state.SkipWithError("answer lost");
                break;
            }
            got++;
        }
    }
    shutdown(gw, SHUT_RDWR);
    peer.join();
    close(peerfd);
    close(gw);
    state.SetItemsProcessed(state.iterations() * kBatch);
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
