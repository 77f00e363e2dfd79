// SUBMIT_MESSAGE through an outgoing CIMD2 connector: entries sent by the engine through the
// CIMD2 driver over a loopback session to a test SMSC that answers each SUBMIT_MESSAGE at once
// with its time stamp, responses read and matched by the driver on a reader thread, at window
// 1 and 10. The baseline writes the same frames, encoded beforehand, straight to the same
// kind of SMSC and reads its answers, with as many in flight. The ratio of times per message
// compares them (the target is at most 1/0.6).
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdio.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "connectors/connector.h"
#include "foundation/io.h"
#include "messages/keyword.h"
#include "messages/queue.h"
#include "ratio.h"
#include "smsc/cimd2.h"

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
    int on = 1;
    setsockopt(*gw, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    if (*peer >= 0) setsockopt(*peer, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return *peer >= 0;
}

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

int outstanding(connectorchild_t *cc) {
    mutex_guard_t g(cc->opssent_lock);
    return pbuf_size(cc->opssent);
}

void through_driver(benchmark::State &state) {
    int ws = static_cast<int>(state.range(0));
    connector_t *c = connector_create("bench");
    c->type = CONNECTOR_TYPE_OUTGOING;
    c->protocol = PROTOCOL_CIMD2;
    c->messagelength = 160;
    c->longmessage = 4;
    c->opsentexpires = 30;
    c->opsmaxoutstanding = c->opsmaxpending = ws;
    c->first_trn = 1;
    c->supported_output_encodings = 0x1;
    c->force_charcode = c->default_charcode_text_out = CONNECTOR_UNSET;
    c->default_dlr_out = c->force_dlr_out = -1;
    c->default_vp = CONNECTOR_UNSET;
    cimd2_func_setup(c);
    connectorchild_t *cc = connectorchild_create(c, 0);
    int gw = -1, peerfd = -1;
    if (!loopback_pair(&gw, &peerfd)) {
        state.SkipWithError("no loopback");
        return;
    }
    cc_new_connection(cc, gw);
    cc_setstate(cc, ZOTTHREADSTATE_BOUND);
    std::thread peer(smsc, peerfd);
    connectorthread_t *writer = connectorthread_create(cc, 2);
    connectorthread_t *reader = connectorthread_create(cc, 1);
    ct_update(writer);
    std::atomic<bool> reading{true};
    std::thread rt([&] {
        while (reading) {
            deadline_t d;
            deadline_init_usecs(0, 100000, &d);
            if (c->func_readoperation(reader, &d) == -2) break;
        }
    });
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
    std::vector<QE *> entries(kBatch);
    for (auto _ : state) {
        state.PauseTiming();
        for (QE *&qe : entries) {
            qe = qe_create();
            qe_option_replace(qe, QRP_KEY_SOURCEADDR, "12345");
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
    shutdown(gw, SHUT_RDWR);
    peer.join();
    close(peerfd);
    connectorthread_free(writer);
    connectorthread_free(reader);
    connectorchild_destroy(cc);
    connector_free(c);
    state.SetItemsProcessed(state.iterations() * kBatch);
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
            std::to_string(trn) + "\t021:4912345\t023:12345\t030:0\t033:hello world\t"));
    size_t next = 0;
    for (auto _ : state) {
        int sent = 0, got = 0;
        while (got < kBatch) {
            while (sent < kBatch && sent - got < inflight) {
                const std::string &f = frames[next++ % frames.size()];
                fd_write(fd, f.data(), int(f.size()));
                sent++;
            }
            deadline_t d;
            deadline_init_usecs(5, 0, &d);
            if (fd_skip_until(fd, 0x03, &d) < 0) {
                state.SkipWithError("answer lost");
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
BENCHMARK(plain_writer)->Name("BM_Baseline_Frames")->Arg(1)->Arg(10)->UseRealTime();

}  // namespace

int main(int argc, char **argv) {
    return kuvbench::run_with_ratios(
        argc, argv,
        {{"BM_Cimd2_Submit/1/real_time", "BM_Baseline_Frames/1/real_time"},
         {"BM_Cimd2_Submit/10/real_time", "BM_Baseline_Frames/10/real_time"}});
}
