// UCP submits through an OUTGOING connector: entries go through the engine's send (split,
// the driver's 51 builder and encoder, the window of 99) over loopback TCP to the test's UCP
// SMSC, and a reader thread reads, parses and matches every ACK. The baseline writes the same
// frames, encoded beforehand, straight to the same SMSC with as many in flight and counts the
// answers. Throughput is what counts: items per second, and the ratio of times per item
// (target: the connector at most 1/0.6 of the plain writer's time).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <string>
#include <vector>

#include "connectors/connector-types.h"
#include "driverbench.h"
#include "foundation/pool.h"
#include "messages/keyword.h"
#include "messages/queue.h"
#include "ratio.h"
#include "smsc/ucp.h"
#include "support/ucppeer.h"

namespace {

using namespace driverbench;

constexpr int kBatch = 2000;
constexpr int kWindow = 99;

void connector(benchmark::State &state) {
    kuvtest::UcpPeer smsc;
    smsc.keep = false;
    if (smsc.start() <= 0) {
        state.SkipWithError("no loopback");
        return;
    }
    int fd = connect_to(smsc.port());
    if (fd < 0) {
        state.SkipWithError("no connection");
        return;
    }
    connector_t *c = outgoing_connector(PROTOCOL_UCP, kWindow);
    ucp_func_setup(c);
    {
        Session s(c, fd, kWindow);
        // As the daemon: no new entry while waiting and outstanding requests fill the window.
        run_entries(state, s, kBatch, Admit::WaitingAndOutstanding, [](QE *qe) {
            qe_option_replace(qe, QRP_KEY_SOURCEADDR, "4911");
            qe_option_replace(qe, QRP_KEY_DESTADDR, "4912345");
            qe_option_replace(qe, QRP_KEY_MESSAGE, "hello world");
            qe_option_replaceint(qe, QRP_KEY_CHARCODE, 1);
        });
    }
    smsc.stop();
}
BENCHMARK(connector)->Name("BM_UcpConnector")->UseRealTime();

// Baseline: the same 51 frames, encoded once, written to the same SMSC with the same number in
// flight; an answer is counted at each ETX.
void plain(benchmark::State &state) {
    kuvtest::UcpPeer smsc;
    smsc.keep = false;
    if (smsc.start() <= 0) {
        state.SkipWithError("no loopback");
        return;
    }
    std::vector<std::string> frames;
    for (int trn = 1; trn <= kWindow; trn++)
        frames.push_back(kuvtest::ucp_peer_frame(
            trn, 'O', 51, kuvtest::ucp_peer_submit_fields("4912345", "4911", "hello world")));
    int fd = connect_to(smsc.port());
    if (fd < 0) {
        state.SkipWithError("no connection");
        return;
    }
    char buf[16384];
    run_plain(
        state, kBatch, kWindow,
        [&](int sent) {
            const std::string &f = frames[size_t(sent % kWindow)];
            return write(fd, f.data(), f.size()) >= 0;
        },
        [&] {
            ssize_t n = read(fd, buf, sizeof buf);
            if (n <= 0) return -1;
            int got = 0;
            for (ssize_t i = 0; i < n; i++)
                if (buf[i] == 0x03) got++;
            return got;
        });
    close(fd);
    smsc.stop();
}
BENCHMARK(plain)->Name("BM_Baseline_PlainWriter")->UseRealTime();

}  // namespace

int main(int argc, char **argv) {
    return kuvbench::run_with_ratios(
        argc, argv, {{"BM_UcpConnector/real_time", "BM_Baseline_PlainWriter/real_time"}});
}
