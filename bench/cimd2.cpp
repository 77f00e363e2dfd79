// SUBMIT_MESSAGE through an outgoing CIMD2 connector: entries sent by the engine through the
// CIMD2 driver over a loopback session to a test SMSC that answers each SUBMIT_MESSAGE at once
// with its time stamp, responses read and matched by the driver on a reader thread, at window
// 1 and 10. The baseline writes the same frames, encoded beforehand, straight to the same
// kind of SMSC and reads its answers, with as many in flight. The ratio of times per message
// compares them (the target is at most 1/0.6).
#include <benchmark/benchmark.h>

#include <stdio.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "connectors/connector-types.h"
#include "driverbench.h"
#include "foundation/io.h"
#include "messages/keyword.h"
#include "messages/queue.h"
#include "ratio.h"
#include "smsc/cimd2.h"

namespace {

using namespace driverbench;

constexpr int kBatch = 200;

std::string with_checksum(std::string s) {
    unsigned sum = 0;
    for (unsigned char ch : s) sum += ch;
    char b[4];
    snprintf(b, sizeof b, "%02X", sum & 0xFF);
    return s + b + "\x03";
}

// The test SMSC: every SUBMIT_MESSAGE frame is answered with SUBMIT_MESSAGE_RESP and a time
// stamp, until the connection closes.
void smsc(int fd) {
    char buf[8192];
    std::string acc;
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) break;
        acc.append(buf, size_t(n));
        std::string out;
        size_t end;
        while ((end = acc.find('\x03')) != std::string::npos) {
            size_t stx = acc.find('\x02');
            if (stx != std::string::npos && stx + 7 <= end && acc.compare(stx + 1, 3, "03:") == 0)
                out += with_checksum(
                    "\x02"
                    "53:" +
                    acc.substr(stx + 4, 3) + "\t060:261214081500\t");
            acc.erase(0, end + 1);
        }
        if (!out.empty() && write(fd, out.data(), out.size()) < 0) break;
    }
}

void through_driver(benchmark::State &state) {
    int ws = static_cast<int>(state.range(0));
    int gw = -1, peerfd = -1;
    if (!loopback_pair(&gw, &peerfd)) {
        state.SkipWithError("no loopback");
        return;
    }
    connector_t *c = outgoing_connector(PROTOCOL_CIMD2, ws);
    cimd2_func_setup(c);
    Session s(c, gw, ws);
    std::thread peer(smsc, peerfd);
    run_entries(state, s, kBatch, Admit::Waiting, [](QE *qe) {
        qe_option_replace(qe, QRP_KEY_SOURCEADDR, "12345");
        qe_option_replace(qe, QRP_KEY_DESTADDR, "4912345");
        qe_option_replace(qe, QRP_KEY_MESSAGE, "hello world");
        qe_option_replaceint(qe, QRP_KEY_CHARCODE, 1);
    });
    s.stop();
    shutdown(gw, SHUT_RDWR);
    peer.join();
    close(peerfd);
}
BENCHMARK(through_driver)->Name("BM_Cimd2_Submit")->Arg(1)->Arg(10)->UseRealTime();

// Baseline: the same SUBMIT_MESSAGE frames, encoded before the clock runs, written straight
// to the socket, and the answers read, with as many in flight as the window allows.
void plain_writer(benchmark::State &state) {
    int inflight = static_cast<int>(state.range(0));
    int gw = -1, peerfd = -1;
    if (!loopback_pair(&gw, &peerfd)) {
        state.SkipWithError("no loopback");
        return;
    }
    std::thread peer(smsc, peerfd);
    FaxData *fd = fd_create();
    fd_fb_create(fd, gw);
    std::vector<std::string> frames;
    for (int trn = 1; trn < 256; trn += 2)
        frames.push_back(with_checksum(
            "\x02"
            "03:" +
            std::string(trn < 10    ? "00"
                        : trn < 100 ? "0"
                                    : "") +
            std::to_string(trn) + "\t021:4912345\t023:12345\t030:1\t033:hello world\t"));
    size_t next = 0;
    run_plain(
        state, kBatch, inflight,
        [&](int) {
            const std::string &f = frames[next++ % frames.size()];
            fd_write(fd, f.data(), int(f.size()));
            return true;
        },
        [&] {
            deadline_t d;
            deadline_init_usecs(5, 0, &d);
            return fd_skip_until(fd, 0x03, &d) < 0 ? -1 : 1;
        });
    shutdown(gw, SHUT_RDWR);
    peer.join();
    close(peerfd);
    fd_free(fd);
}
BENCHMARK(plain_writer)->Name("BM_Baseline_Frames")->Arg(1)->Arg(10)->UseRealTime();

}  // namespace

int main(int argc, char **argv) {
    return kuvbench::run_with_ratios(
        argc, argv,
        {{"BM_Cimd2_Submit/1/real_time", "BM_Baseline_Frames/1/real_time"},
         {"BM_Cimd2_Submit/10/real_time", "BM_Baseline_Frames/10/real_time"}});
}
