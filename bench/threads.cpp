// The engine end to end with its own threads: a client submits 10^5 lines to an incoming
// connector over loopback, intake routes them by ROUTE to an outgoing connector whose
// instance sends them (window 10) to a line SMSC that answers each at once, until every
// answer has been matched. The queue-entry store is off (PERSISTFILES 0) and on (LevelDB).
// The baseline is a direct socket echo of the same frames with ten in flight; the ratio of
// times per message compares them (the target is at most 4 with the store off).
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "connectors/connector-intake.h"
#include "connectors/connector-refresh.h"
#include "connectors/connector-threads.h"
#include "connectors/connector-window.h"
#include "connectors/connector.h"
#include "connectors/connectorqueue.h"
#include "connectors/orphan.h"
#include "connectors/threads_peer.h"
#include "foundation/avl/avl-tarnel.h"
#include "foundation/io.h"
#include "foundation/list.h"
#include "foundation/log.h"
#include "foundation/memory.h"
#include "foundation/url.h"
#include "foundation/zotthread.h"
#include "messages/dlr.h"
#include "messages/keyword.h"
#include "messages/queue.h"
#include "spool.h"
#include "services/kuvd.h"
#include "stores/qe-db.h"

namespace {

constexpr int kMessages = 100000;
constexpr int kWindow = 10;
const char kText[] = "a message of an ordinary length for a benchmark";

void setup_once() {
    static std::once_flag once;
    std::call_once(once, [] {
        list_add_registrar(LISTTYPE_LL, ll_register);
        list_add_registrar(LISTTYPE_AVL_TARNEL, avl_tarnel_register);
        qrp_init_options();
        zotthread_init();
        xloglevel = cc_loglevel = dlr_loglevel = 1;
    });
}

bool write_all(int fd, const std::string &s) {
    size_t off = 0;
    while (off < s.size()) {
        ssize_t w = ::write(fd, s.data() + off, s.size() - off);
        if (w <= 0) return false;
        off += static_cast<size_t>(w);
    }
    return true;
}

// The incoming side's read slot: "SUBMIT <text>" becomes an entry for intake, answered
// "RESP <result>". As in the protocol drivers, the answer is handed to the instance's writer
// (the reader never writes the connection itself).
int in_read(connectorthread_t *ct, deadline_t *deadline) {
    connectorchild_t *cc = ct->cc;
    char buf[512];
    int n = fd_read_line(cc->FD, buf, sizeof buf - 1, deadline);
    if (n == -1) return 0;
    if (n == -2 || (n == 0 && fb_is_closed(cc->FD))) return -2;
    if (n <= 0) return -1;
    QE *qe = connector_createqe(cc);
    qe_option_replace(qe, QRP_KEY_SOURCEADDR, "123");
    qe_option_replace(qe, QRP_KEY_DESTADDR, "4670123456");
    qe_option_replace2(qe, QRP_KEY_MESSAGE, buf + 7, n > 8 ? n - 8 : 0);
    int rc = connector_handle_received(cc, qe, nullptr, nullptr);
    oppending_t *op = oppending_create();
    std::string resp = "RESP " + std::to_string(rc) + "\n";
    vbuf_append2(&op->vbuf, resp.data(), static_cast<int>(resp.size()));
    return ct_add_pending(ct, op) < 0 ? -1 : 0;
}

// The SMSC of the line protocol of the tests' peer (BIND / BOUND, PING / PONG, SUBMIT <trn>
// <text> / RESP <trn> 0 <id>), answering as the echo of the baseline does: every line of one
// read is answered in one write.
class EchoSmsc {
   public:
    std::atomic<int> submits{0};

    EchoSmsc() {
        lfd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (bind(lfd_, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 && listen(lfd_, 8) == 0 &&
            getsockname(lfd_, reinterpret_cast<sockaddr *>(&a), &len) == 0)
            port_ = ntohs(a.sin_port);
        acceptor_ = std::thread([this] { accept_loop(); });
    }

    ~EchoSmsc() {
        stop_ = true;
        acceptor_.join();
        for (std::thread &t : served_) t.join();
        ::close(lfd_);
    }

    int port() const { return port_; }

   private:
    void accept_loop() {
        while (!stop_) {
            pollfd p{lfd_, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0) continue;
            int fd = accept(lfd_, nullptr, nullptr);
            if (fd >= 0) served_.emplace_back([this, fd] { serve(fd); });
        }
    }

    // A peer's own work is no part of the gateway's: lines are read where they lie and the
    // answers written into one buffer, at about the cost of the echo's loop.
    void serve(int fd) {
        std::string acc, out;
        char buf[65536];
        int ids = 0;
        while (!stop_) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0) continue;
            ssize_t n = ::read(fd, buf, sizeof buf);
            if (n <= 0) break;
            acc.append(buf, static_cast<size_t>(n));
            const char *at = acc.data(), *end = at + acc.size(), *nl;
            int answered = 0;
            while ((nl = static_cast<const char *>(memchr(at, '\n', end - at))) != nullptr) {
                if (nl - at == 4 && memcmp(at, "BIND", 4) == 0) {
                    out += "BOUND\n";
                } else if (nl - at == 4 && memcmp(at, "PING", 4) == 0) {
                    out += "PONG\n";
                } else if (nl - at > 7 && memcmp(at, "SUBMIT ", 7) == 0) {
                    const char *trn = at + 7, *trn_end = trn;
                    while (trn_end < nl && trn_end - trn < 20 && *trn_end >= '0' && *trn_end <= '9')
                        trn_end++;
                    char line[64] = "RESP ";
                    char *w = line + 5;
                    memcpy(w, trn, static_cast<size_t>(trn_end - trn));
                    w += trn_end - trn;
                    memcpy(w, " 0 smsc", 7);
                    w = std::to_chars(w + 7, line + sizeof line - 1, ++ids).ptr;
                    *w++ = '\n';
                    out.append(line, static_cast<size_t>(w - line));
                    answered++;
                }
                at = nl + 1;
            }
            submits += answered;
            acc.erase(0, static_cast<size_t>(at - acc.data()));
            if (!out.empty() && !write_all(fd, out)) break;
            out.clear();
        }
        ::close(fd);
    }

    int lfd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::vector<std::thread> served_;
    std::thread acceptor_;
};

int listening_port(connector_t *c) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    if (c->fd.nfd < 1 || getsockname(c->fd.fds[0], reinterpret_cast<sockaddr *>(&a), &len) != 0)
        return -1;
    return ntohs(a.sin_port);
}

int dial(int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Reads until count newlines have come; false when the peer closes first.
bool read_lines(int fd, int count) {
    char buf[65536];
    int seen = 0;
    while (seen < count) {
        ssize_t r = ::read(fd, buf, sizeof buf);
        if (r <= 0) return false;
        for (ssize_t i = 0; i < r; i++) seen += buf[i] == '\n';
    }
    return true;
}

int outstanding(connector_t *c) {
    mutex_guard_t g(c->childlock);
    int n = 0;
    for (int i = 0; c->children && i < pbuf_size(c->children); i++) {
        auto *cc = static_cast<connectorchild_t *>(pbuf_getat(c->children, i));
        if (!cc) continue;
        mutex_guard_t o(cc->opssent_lock);
        n += pbuf_size(cc->opssent);
    }
    return n;
}

// True once an instance of the connector has its session bound.
bool session_bound(connector_t *c) {
    mutex_guard_t g(c->childlock);
    for (int i = 0; c->children && i < pbuf_size(c->children); i++) {
        auto *cc = static_cast<connectorchild_t *>(pbuf_getat(c->children, i));
        if (cc && cc_getstate(cc) == ZOTTHREADSTATE_BOUND) return true;
    }
    return false;
}

void BM_engine_road(benchmark::State &state) {
    setup_once();
    static int run = 0;
    run++;
    kuvbench::Spool spool;
    int saved = persistfiles;
    persistfiles = static_cast<int>(state.range(0));
    qe_db_setbackend(BACKEND_LEVELDB);
    qe_db_init();
    dlr_init();
    orphans_init();
    connector_totalqueuesize_init();
    EchoSmsc smsc;
    std::string inname = "IN" + std::to_string(run), outname = "OUT" + std::to_string(run);
    connector_t *in = connector_create(inname.c_str());
    in->type = CONNECTOR_TYPE_INCOMING;
    in->protocol = PROTOCOL_SMPP;
    in->conntype = CONNECTOR_CONNTYPE_TCP;
    in->instances = 1;
    in->route = xstrdup(outname.c_str());
    in->default_vp = CONNECTOR_UNSET;
    in->default_dlr_in = in->force_dlr_in = -1;
    in->qpriority = 3;
    in->func_readoperation = in_read;
    in->full_url = url_create("127.0.0.1:0");
    connector_t *out = connector_create(outname.c_str());
    out->type = CONNECTOR_TYPE_OUTGOING;
    out->protocol = PROTOCOL_SMPP;
    out->conntype = CONNECTOR_CONNTYPE_TCP;
    out->instances = 1;
    out->qpriority = 3;
    out->messagelength = 160;
    out->longmessage = 4;
    out->default_vp = CONNECTOR_UNSET;
    out->force_charcode = out->default_charcode_text_out = CONNECTOR_UNSET;
    out->default_dlr_out = out->force_dlr_out = -1;
    out->supported_output_encodings = 0x1;
    out->opsmaxoutstanding = out->opsmaxpending = kWindow;
    out->opsentexpires = 60;
    out->flags |= CONNECTOR_FLAG_STATIC;
    threadstest::peer_driver_setup(out);
    std::string address = "127.0.0.1:" + std::to_string(smsc.port());
    out->full_url = url_create(address.c_str());
    connector_add(in);
    connector_add(out);
    connector_start_threads();
    int fd = -1;
    for (int i = 0; i < 100 && fd < 0; i++) {
        int port = listening_port(in);
        if (port > 0) fd = dial(port);
        if (fd < 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (fd < 0) state.SkipWithError("no incoming connector");
    // Both sessions stand before the clock starts, as the echo's connection does: the
    // outgoing instance rests a second before it dials, which is no part of carrying messages.
    for (int i = 0; i < 500 && fd >= 0 && !session_bound(out); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::string frame = std::string("SUBMIT ") + kText + "\n";
    int total = 0;
    for (auto _ : state) {
        if (fd < 0) break;
        total += kMessages;
        std::thread reader([&] { read_lines(fd, kMessages); });
        std::string batch;
        for (int i = 0; i < kMessages; i++) {
            batch += frame;
            if (batch.size() > 60000 || i == kMessages - 1) {
                write_all(fd, batch);
                batch.clear();
            }
        }
        reader.join();
        // Complete: the SMSC has every message and the gateway has matched every answer.
        for (int i = 0; i < 60000 && (smsc.submits < total || outstanding(out) > 0); i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    state.SetItemsProcessed(state.iterations() * kMessages);
    if (fd >= 0) close(fd);
    connector_shutdown();
    for (int i = 0; i < 200 && zotthread_table && pbuf_size(zotthread_table) > 0; i++) {
        zotthread_joinzombies();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    zotthread_joinzombies();
    connector_setflags(in, CONNECTOR_FLAGS2, CONNECTOR_FLAG2_REMOVED);
    connector_setflags(out, CONNECTOR_FLAGS2, CONNECTOR_FLAG2_REMOVED);
    orphans_cleanup();
    dlr_shutdown();
    qe_db_shutdown();
    persistfiles = saved;
}
BENCHMARK(BM_engine_road)
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// The same frames echoed by a bare socket peer, ten in flight.
void BM_socket_echo(benchmark::State &state) {
    int lfd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    bind(lfd, reinterpret_cast<sockaddr *>(&a), sizeof a);
    listen(lfd, 1);
    getsockname(lfd, reinterpret_cast<sockaddr *>(&a), &len);
    int client = dial(ntohs(a.sin_port));
    int server = accept(lfd, nullptr, nullptr);
    close(lfd);
    std::atomic<bool> stop{false};
    std::thread echo([&] {
        std::string acc;
        char buf[65536];
        int trn = 0;
        while (!stop) {
            pollfd p{server, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0) continue;
            ssize_t r = ::read(server, buf, sizeof buf);
            if (r <= 0) break;
            std::string out;
            for (ssize_t i = 0; i < r; i++)
                if (buf[i] == '\n') out += "RESP " + std::to_string(++trn) + " 0 smsc\n";
            write_all(server, out);
        }
    });
    std::string frame = std::string("SUBMIT 1 ") + kText + "\n";
    for (auto _ : state) {
        int sent = 0, answered = 0;
        char buf[65536];
        while (answered < kMessages) {
            std::string batch;
            while (sent < kMessages && sent - answered < kWindow) {
                batch += frame;
                sent++;
            }
            if (!batch.empty()) write_all(client, batch);
            ssize_t r = ::read(client, buf, sizeof buf);
            if (r <= 0) break;
            for (ssize_t i = 0; i < r; i++) answered += buf[i] == '\n';
        }
    }
    state.SetItemsProcessed(state.iterations() * kMessages);
    stop = true;
    shutdown(client, SHUT_RDWR);
    echo.join();
    close(client);
    close(server);
}
BENCHMARK(BM_socket_echo)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

// Wall-clock time per run: the work happens on the engine's threads, not the caller's.
class WallReporter : public benchmark::ConsoleReporter {
   public:
    std::map<std::string, double> times;
    void ReportRuns(const std::vector<Run> &runs) override {
        for (const Run &r : runs)
            if (!r.error_occurred) times[r.benchmark_name()] = r.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }
};

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    WallReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::printf("\nratios (wall time of candidate / wall time of baseline, same run):\n");
    const char *base = "BM_socket_echo/iterations:1/real_time";
    for (const char *cand :
         {"BM_engine_road/0/iterations:1/real_time", "BM_engine_road/1/iterations:1/real_time"}) {
        auto c = reporter.times.find(cand), b = reporter.times.find(base);
        if (c == reporter.times.end() || b == reporter.times.end() || b->second <= 0) continue;
        std::printf("  %-42s / %-38s = %6.2f\n", cand, base, c->second / b->second);
    }
    benchmark::Shutdown();
    return 0;
}
