// UCP submits through an OUTGOING connector: entries go through the engine's send (split,
// the driver's 51 builder and encoder, the window of 99) over loopback TCP to the test's UCP
// SMSC, and a reader thread reads, parses and matches every ACK. The baseline writes the same
// frames, encoded beforehand, straight to the same SMSC with as many in flight and counts the
// answers. Throughput is what counts: items per second, and the ratio of times per item
// (target: the connector at most 1/0.6 of the plain writer's time).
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
#include "foundation/io.h"
#include "foundation/pool.h"
#include "messages/keyword.h"
#include "messages/queue.h"
#include "ratio.h"
#include "smsc/ucp.h"
#include "support/ucppeer.h"

namespace {

constexpr int kBatch = 2000;
constexpr int kWindow = 99;

int connect_to(int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(uint16_t(port));
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return fd;
}

int outstanding(connectorchild_t *cc) {
    mutex_guard_t g(cc->opssent_lock);
    return pbuf_size(cc->opssent);
}

void connector(benchmark::State &state) {
    kuvtest::UcpPeer smsc;
    smsc.keep = false;
    if (smsc.start() <= 0) {
        state.SkipWithError("no loopback");
        return;
    }
    connector_t *c = connector_create("bench");
    c->type = CONNECTOR_TYPE_OUTGOING;
    c->protocol = PROTOCOL_UCP;
    c->messagelength = 160;
    c->longmessage = 4;
    c->opsentexpires = 30;
    c->opsmaxoutstanding = c->opsmaxpending = kWindow;
    c->first_trn = 1;
    c->supported_output_encodings = 0x1;
    c->force_charcode = c->default_charcode_text_out = CONNECTOR_UNSET;
    c->default_dlr_out = c->force_dlr_out = -1;
    c->default_vp = CONNECTOR_UNSET;
    ucp_func_setup(c);
    connectorchild_t *cc = connectorchild_create(c, 0);
    int fd = connect_to(smsc.port());
    if (fd < 0) {
        state.SkipWithError("no connection");
        return;
    }
    cc_new_connection(cc, fd);
    cc_setstate(cc, ZOTTHREADSTATE_BOUND);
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
    // The instance loop: waiting requests go out while the window has room; otherwise it
    // sleeps on the instance's condition until a response wakes it, as the daemon's does.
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
            qe_option_replace(qe, QRP_KEY_SOURCEADDR, "4911");
            qe_option_replace(qe, QRP_KEY_DESTADDR, "4912345");
            qe_option_replace(qe, QRP_KEY_MESSAGE, "hello world");
            qe_option_replaceint(qe, QRP_KEY_CHARCODE, 1);
        }
        state.ResumeTiming();
        for (QE *qe : entries) {
            int event = CONNECTOR_EVENT_SEND;
            if (connector_send(writer, qe, &event, nullptr) != 0) qe_free0(qe);
            // As the daemon: no new entry while waiting and outstanding requests fill the
            // window (each holds a transaction number).
            wait_until([&] { return write_waiting() + outstanding(cc) < kWindow; });
        }
        wait_until([&] { return write_waiting() == 0 && outstanding(cc) == 0; });
    }
    reading = false;
    rt.join();
    connectorthread_free(writer);
    connectorthread_free(reader);
    connectorchild_destroy(cc);
    connector_free(c);
    smsc.stop();
    state.SetItemsProcessed(state.iterations() * kBatch);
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
    for (auto _ : state) {
        int sent = 0, got = 0;
        char buf[16384];
        while (got < kBatch) {
            while (sent < kBatch && sent - got < kWindow) {
                const std::string &f = frames[size_t(sent % kWindow)];
                if (write(fd, f.data(), f.size()) < 0) break;
                sent++;
            }
            ssize_t n = read(fd, buf, sizeof buf);
            if (n <= 0) {
                state.SkipWithError("answers lost");
                break;
            }
            for (ssize_t i = 0; i < n; i++)
                if (buf[i] == 0x03) got++;
        }
    }
    close(fd);
    smsc.stop();
    state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(plain)->Name("BM_Baseline_PlainWriter")->UseRealTime();

}  // namespace

int main(int argc, char **argv) {
    return kuvbench::run_with_ratios(
        argc, argv, {{"BM_UcpConnector/real_time", "BM_Baseline_PlainWriter/real_time"}});
}
