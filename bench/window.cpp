// The send window's round trip: entries sent through the line-protocol driver over a loopback
// session to a peer that answers each submit at once, responses matched by a reader thread,
// at window 1 and 10; the baseline is a direct socket echo of the same frames with as many in
// flight. Throughput is what counts: items per second, and the ratio of times per item.
#include <benchmark/benchmark.h>

#include <stdio.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "connectors/connector-types.h"
#include "connectors/window_driver.h"
#include "driverbench.h"
#include "foundation/io.h"
#include "messages/keyword.h"
#include "messages/queue.h"
#include "ratio.h"

namespace {

using namespace driverbench;

constexpr int kBatch = 200;

void window(benchmark::State &state) {
    int ws = static_cast<int>(state.range(0));
    int gw = -1, peerfd = -1;
    if (!loopback_pair(&gw, &peerfd)) {
        state.SkipWithError("no loopback");
        return;
    }
    connector_t *c = outgoing_connector(PROTOCOL_SMPP, ws);
    c->func_send = windowtest::line_send;
    c->func_readoperation = windowtest::line_read;
    Session s(c, gw, ws);
    auto *peer = new windowtest::Peer(peerfd);
    // Entries come from intake in the daemon; they are made outside the measured time.
    run_entries(state, s, kBatch, Admit::Waiting, [](QE *qe) {
        qe_option_replace(qe, QRP_KEY_DESTADDR, "4912345");
        qe_option_replace(qe, QRP_KEY_MESSAGE, "hello world");
        qe_option_replaceint(qe, QRP_KEY_CHARCODE, 1);
    });
    s.stop();
    delete peer;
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
    run_plain(
        state, kBatch, inflight,
        [&](int) {
            std::string f = "SUBMIT " + std::to_string(trn++) + " hello world\n";
            fd_write(fd, f.data(), static_cast<int>(f.size()));
            return true;
        },
        [&] {
            char line[256];
            deadline_t d;
            deadline_init_usecs(5, 0, &d);
            return fd_read_line(fd, line, sizeof line, &d) < 0 ? -1 : 1;
        });
    shutdown(gw, SHUT_RDWR);
    peer.join();
    close(peerfd);
    fd_free(fd);
}
BENCHMARK(echo)->Name("BM_Baseline_Echo")->Arg(1)->Arg(10)->UseRealTime();

}  // namespace

int main(int argc, char **argv) {
    return kuvbench::run_with_ratios(argc, argv,
                                     {{"BM_Window/1/real_time", "BM_Baseline_Echo/1/real_time"},
                                      {"BM_Window/10/real_time", "BM_Baseline_Echo/10/real_time"}});
}
