// The send window's round trip: entries sent through the line-protocol driver over a loopback
// session to a peer that answers each submit at once, responses matched by a reader thread,
// at window 1 and 10; the baseline is a direct socket echo of the same frames with as many in
// flight. Throughput is what counts: items per second, and the ratio of times per item.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "connectors/connector.h"
#include "connectors/window_driver.h"
#include "foundation/io.h"
#include "messages/keyword.h"
#include "messages/queue.h"
#include "ratio.h"

namespace {

constexpr int kBatch = 200;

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
    // As on the daemon's own sockets: small frames go out at once, not after the peer's ack.
    int on = 1;
    setsockopt(*gw, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    if (*peer >= 0) setsockopt(*peer, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return *peer >= 0;
}

int outstanding(connectorchild_t *cc) {
    mutex_guard_t g(cc->opssent_lock);
    return pbuf_size(cc->opssent);
}

void window(benchmark::State &state) {
    int ws = static_cast<int>(state.range(0));
    connector_t *c = connector_create("bench");
    c->type = CONNECTOR_TYPE_OUTGOING;
    c->protocol = PROTOCOL_SMPP;
    c->messagelength = 160;
    c->longmessage = 4;
    c->opsentexpires = 30;
    c->opsmaxoutstanding = c->opsmaxpending = ws;
    c->first_trn = 1;
    c->supported_output_encodings = 0x1;
    // What the configuration sets before reading a section.
    c->force_charcode = c->default_charcode_text_out = CONNECTOR_UNSET;
    c->default_dlr_out = c->force_dlr_out = -1;
    c->func_send = windowtest::line_send;
    c->func_readoperation = windowtest::line_read;
    connectorchild_t *cc = connectorchild_create(c, 0);
    int gw = -1, peerfd = -1;
    if (!loopback_pair(&gw, &peerfd)) {
        state.SkipWithError("no loopback");
        return;
    }
    cc_new_connection(cc, gw);
    cc_setstate(cc, ZOTTHREADSTATE_BOUND);
    auto *peer = new windowtest::Peer(peerfd);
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
    // The instance loop: writes waiting requests while the window has room, and otherwise
    // sleeps on the instance's condition until a response wakes it, as the daemon's does.
    auto write_waiting = [&] {
        mutex_guard_t g(cc->pending_messages_lock);
        int room = ws - outstanding(cc);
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
    // Entries come from intake in the daemon; they are made outside the measured time.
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
            wait_until([&] { return write_waiting() < ws; });
        }
        wait_until([&] { return write_waiting() == 0 && outstanding(cc) == 0; });
    }
    reading = false;
    rt.join();
    delete peer;
    connectorthread_free(writer);
    connectorthread_free(reader);
    connectorchild_destroy(cc);
    connector_free(c);
    state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(window)->Name("BM_Window")->Arg(1)->Arg(10)->UseRealTime();

// Baseline: the same frames written straight to a socket whose peer echoes an answer line,
// with as many frames in flight as the window allows.
void echo(benchmark::State &state) {
    int inflight = static_cast<int>(state.range(0));
    int gw = -1, peerfd = -1;
    if (!loopback_pair(&gw, &peerfd)) {
        state.SkipWithError("no loopback");
        return;
    }
    std::thread peer([peerfd] {
        char buf[4096];
        std::string acc;
        for (;;) {
            ssize_t n = read(peerfd, buf, sizeof buf);
            if (n <= 0) break;
            acc.append(buf, static_cast<size_t>(n));
            size_t nl;
            std::string out;
            while ((nl = acc.find('\n')) != std::string::npos) {
                int trn = 0;
                sscanf(acc.c_str(), "SUBMIT %d", &trn);
                acc.erase(0, nl + 1);
                out += "RESP " + std::to_string(trn) + " 0 -\n";
            }
            if (!out.empty() && write(peerfd, out.data(), out.size()) < 0) break;
        }
    });
    FaxData *fd = fd_create();
    fd_fb_create(fd, gw);
    int trn = 1;
    for (auto _ : state) {
        int sent = 0, got = 0;
        while (got < kBatch) {
            while (sent < kBatch && sent - got < inflight) {
                std::string f = "SUBMIT " + std::to_string(trn++) + " hello world\n";
                fd_write(fd, f.data(), static_cast<int>(f.size()));
                sent++;
            }
            char line[256];
            deadline_t d;
            deadline_init_usecs(5, 0, &d);
            if (fd_read_line(fd, line, sizeof line, &d) < 0) {
                state.SkipWithError("echo lost");
                break;
            }
            got++;
        }
    }
    shutdown(gw, SHUT_RDWR);
    peer.join();
    close(peerfd);
    fd_free(fd);
    state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(echo)->Name("BM_Baseline_Echo")->Arg(1)->Arg(10)->UseRealTime();

}  // namespace

int main(int argc, char **argv) {
    return kuvbench::run_with_ratios(argc, argv,
                                     {{"BM_Window/1/real_time", "BM_Baseline_Echo/1/real_time"},
                                      {"BM_Window/10/real_time", "BM_Baseline_Echo/10/real_time"}});
}
