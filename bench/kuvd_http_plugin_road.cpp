// What an HTTP plugin costs the message road against a library plugin: two daemons side by
// side on the SMPP road of bench_kuvd_plugin_road (libsmpp34 load client with receipts
// requested, fake SMSC), one with the no-op library plugin (bench/plugins/noop.c) on its
// incoming connector, one with a no-op HTTP plugin there, served by a small keep-alive web
// peer in this program that answers before_receive with an empty 200 and every other
// function with 404 (so, as with the library, only before_receive is called after the first
// message). Each session count runs the library daemon, then the HTTP daemon; printed at the
// end: messages a second of each and the ratio HTTP / library (the goal is 0.3 or more).
// KUV_ROAD_MESSAGES sets the messages per run.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "e2e/kuvd_stand.h"
#include "smppload/loadpeer.h"

namespace {

// A keep-alive HTTP/1.1 peer on 127.0.0.1, a thread per connection; no-op answers.
class NoopWeb {
   public:
    // The acceptor thread starts only once the socket is bound and listening. If one of those
    // steps fails, port_ stays -1 and no thread runs, which start_peers reads as a failed start.
    NoopWeb() {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The port in sa is still 0 at the bind, so the kernel picks a free one; getsockname
        // writes the chosen port back into sa.
        socklen_t len = sizeof sa;
        if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0 ||
            listen(fd_, 64) != 0 || getsockname(fd_, reinterpret_cast<sockaddr *>(&sa), &len) != 0)
            return;
        port_ = ntohs(sa.sin_port);
        acceptor_ = std::thread([this] { accept_loop(); });
    }
    // The order matters. The acceptor is joined first, after at most about one 50 ms poll, so
    // neither conns_ nor workers_ can grow any more. Shutting the sockets down then makes a
    // blocked read return, and its worker leaves the loop.
    ~NoopWeb() {
        stopping_ = true;
        if (acceptor_.joinable()) acceptor_.join();
        {
            std::lock_guard<std::mutex> g(lock_);
            for (int c : conns_) shutdown(c, SHUT_RDWR);
        }
        // Joined without holding lock_, because a worker takes that lock at its end to drop its
        // socket; keeping it here would deadlock.
        for (auto &t : workers_) t.join();
        if (fd_ >= 0) close(fd_);
    }
    int port() const { return port_; }
    long requests() const { return requests_; }

   private:
    void accept_loop() {
        while (!stopping_) {
            pollfd p = {fd_, POLLIN, 0};
            // The 50 ms limit brings the loop back to stopping_ even when nobody connects. A bare
            // accept could block and leave the destructor waiting in join.
            if (poll(&p, 1, 50) <= 0) continue;
            int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            std::lock_guard<std::mutex> g(lock_);
            conns_.push_back(c);
            workers_.emplace_back([this, c] { serve(c); });
        }
    }
    // Answers requests on one connection until the peer closes it or a read or write fails. Bytes
    // not used yet stay in the string, so a request split over several reads is put together, and
    // one that arrives along with its predecessor is kept for the next round.
    void serve(int c) {
        std::string in;
        char buf[16384];
        for (;;) {
            size_t end = in.find("\r\n\r\n");
            if (end == std::string::npos) {
                ssize_t n = read(c, buf, sizeof buf);
                if (n <= 0) break;
                in.append(buf, size_t(n));
                continue;
            }
            size_t want = 0;
            // Each step finds the CRLF ahead of a header line and looks at the text behind it,
            // which skips the request line. The CRLF at end itself stops the loop. Without a
            // Content-Length, want stays 0.
            for (size_t pos = 0; (pos = in.find("\r\n", pos)) != std::string::npos && pos < end;) {
                pos += 2;
                if (strncasecmp(in.c_str() + pos, "Content-Length:", 15) == 0)
                    want = strtoul(in.c_str() + pos + 15, nullptr, 10);
            }
            // A request takes end + 4 + want bytes, the 4 being the blank line's CRLF CRLF: with
            // end at 120 and a body of 30 that is 154. The body must be in before the erase, or
            // its rest would be read as the next request's header.
            while (in.size() < end + 4 + want) {
                ssize_t n = read(c, buf, sizeof buf);
                if (n <= 0) goto done;
                in.append(buf, size_t(n));
            }
            // 21 is the length of the literal with its closing space, so a longer path that merely
            // begins the same way gets the 404.
            bool served = in.compare(0, 21, "POST /before_receive ") == 0;
            in.erase(0, end + 4 + want);
            requests_++;
            static const char ok[] = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
            static const char no[] = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";
            const char *out = served ? ok : no;
            size_t len = strlen(out), off = 0;
            while (off < len) {
                ssize_t n = write(c, out + off, len - off);
                if (n <= 0) goto done;
                off += size_t(n);
            }
        }
    done:
        // The socket leaves conns_ before it is closed, both under the lock. Otherwise the
        // destructor could shut down a descriptor number that the kernel had already given to
        // something else.
        std::lock_guard<std::mutex> g(lock_);
        for (auto it = conns_.begin(); it != conns_.end(); ++it)
            if (*it == c) {
                conns_.erase(it);
                break;
            }
        close(c);
    }

    int fd_ = -1, port_ = -1;
    std::atomic<bool> stopping_{false};
    std::atomic<long> requests_{0};
    std::thread acceptor_;
    std::mutex lock_;
    std::vector<int> conns_;
    std::vector<std::thread> workers_;
};

std::vector<int> sessions_run = {1, 4, 8};
// Used for the client as well as for WINDOWSIZE in the daemon's configuration, so both sides run
// with the same figure.
const int window = 100;
int messages = 20000;

struct Run {
    bool whole = false;
    double acked = 0, elapsed_ms = 0;
    // 20000 acknowledged messages in 4000 ms give 5000 a second. A run without a result keeps
    // elapsed_ms at 0 and gets the rate 0 instead of a division by zero.
    double rate() const { return elapsed_ms > 0 ? acked / (elapsed_ms / 1000.0) : 0; }
};

std::unique_ptr<kuvbench::LoadPeer> smsc;
int smsc_port = -1;
std::unique_ptr<NoopWeb> web;
std::unique_ptr<kuvtest::KuvdStand> library, http;
std::map<int, Run> library_runs, http_runs;
std::string failure;

// Later calls reuse the peers of the first one. If the fake SMSC did not report a port then,
// smsc_port stays -1 and each further call fails at once.
bool start_peers() {
    if (!web) web = std::make_unique<NoopWeb>();
    if (smsc) return smsc_port > 0 && web->port() > 0;
    smsc = std::make_unique<kuvbench::LoadPeer>(std::vector<std::string>{"smsc"});
    std::string line;
    if (smsc->until("listening", line, 10000)) smsc_port = int(kuvbench::json_number(line, "port"));
    return smsc_port > 0 && web->port() > 0;
}

std::unique_ptr<kuvtest::KuvdStand> make_stand(int n, bool with_http) {
    // The low byte n keeps the two daemons of this process apart, the pid bits those of other
    // processes: pid 0x1234 with n = 2 gives 0x6e123402. start_peers must have succeeded before,
    // as both peers' ports go into the configuration.
    int key = 0x6e000000 | ((getpid() & 0xffff) << 8) | n;
    std::string general =
        "BACKEND=LEVELDB\nPERSISTFILES=1\nPERSISTDLRS=1\n"
        "LOGLEVEL=WARNING\nCONNECTOR_LOGLEVEL=WARNING\nDLR_LOGLEVEL=WARNING\n";
    std::string win = "WINDOWSIZE=" + std::to_string(window) + "\n";
    std::string in = win + "PLUGIN=noop\n";
    if (with_http)
        general += "PLUGIN noop <\nURL=http://127.0.0.1:" + std::to_string(web->port()) +
                   "/\nINSTANCES=8\n>\n";
    else
        general += "PLUGIN noop <\nLIBRARY=" NOOP_PLUGIN "\nINSTANCES=4\n>\n";
    auto k = std::make_unique<kuvtest::KuvdStand>(key, smsc_port, "bench secret ROUTE=out\n",
                                                  general, in, win + "DLR_SUPPORT=1\n");
    std::string cfg = k->dir().read("server.cfg");
    // USERS is part of the search text because the library plugin's block has an INSTANCES=4 line
    // too, followed by ">". The 12 characters replaced are that line with its newline, so USERS
    // stays. Without a match the stand is given up rather than measured with another number of
    // instances.
    size_t at = cfg.find("INSTANCES=4\nUSERS");
    if (at == std::string::npos) return nullptr;
    cfg.replace(at, 12, "INSTANCES=8\n");
    k->dir().write("server.cfg", cfg);
    if (!k->start()) return nullptr;
    return k;
}

Run run_client(int port, int sessions) {
    Run r;
    kuvbench::LoadPeer client({"client", std::to_string(port), "system_id=bench", "password=secret",
                               "n=" + std::to_string(messages),
                               "sessions=" + std::to_string(sessions),
                               "window=" + std::to_string(window), "receipts=1", "timeout=300000"});
    std::string line;
    // The limit lies above the timeout handed to the client, which leaves the client room to give
    // up and report by itself. Without a "done" line the Run goes back with elapsed_ms at 0, the
    // sign of failure for BM_road.
    if (!client.until("\"done\"", line, 330000)) return r;
    auto num = [&](const char *k) { return kuvbench::json_number(line, k); };
    r.acked = num("acked");
    r.elapsed_ms = num("elapsed_ms");
    // A run is whole when the client ended as complete, nothing failed, every message sent was
    // acknowledged and each acknowledged one got its receipt. With 20000 sent, 20000 acked and
    // 19999 receipts it is not.
    r.whole = line.find("\"why\":\"complete\"") != std::string::npos && num("failed") == 0 &&
              r.acked == num("sent") && num("receipts") == r.acked;
    client.wait(5000);
    return r;
}

void BM_road(benchmark::State &state, bool with_http) {
    int sessions = int(state.range(0));
    // A reference to the global pointer, so a daemon started here serves the later session counts
    // too. After a failed start the pointer is null and the next benchmark tries again.
    auto &stand = with_http ? http : library;
    if (!start_peers() || (!stand && !(stand = make_stand(with_http ? 2 : 1, with_http)))) {
        failure = "kuvd, the fake SMSC or the web peer did not start";
        state.SkipWithError(failure.c_str());
        return;
    }
    for (auto _ : state) {
        Run r = run_client(stand->in_port(), sessions);
        if (r.elapsed_ms <= 0) {
            state.SkipWithError("the client did not finish");
            return;
        }
        // The time is the client's own figure, so starting the client process and reading its
        // report are not counted.
        state.SetIterationTime(r.elapsed_ms / 1000.0);
        (with_http ? http_runs : library_runs)[sessions] = r;
        state.counters["msgs/s"] = r.rate();
    }
}

}  // namespace

int main(int argc, char **argv) {
    for (int i = 1; i < argc; i++) {
        std::string s(argv[i]);
        // 21 is the length of the option's name with the equals sign. The argument stays in argv,
        // where the benchmark library reads it again.
        if (s.rfind("--benchmark_min_time=", 0) == 0 && atof(s.c_str() + 21) < 0.1) {
            messages = 200;
            sessions_run = {1, 8};
        }
    }
    // Read after the options, so it also overrides the 200 of a brief run. Values under 100, and
    // text that is no number, give 100.
    if (const char *n = getenv("KUV_ROAD_MESSAGES")) messages = std::max(100, atoi(n));
    for (int s : sessions_run) {
        for (bool h : {false, true})
            benchmark::RegisterBenchmark(h ? "BM_road_http_plugin" : "BM_road_library_plugin",
                                         BM_road, h)
                ->Arg(s)
                ->Iterations(1)
                ->UseManualTime()
                ->Unit(benchmark::kMillisecond);
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // The daemons go before the SMSC and the web peer they are connected to.
    if (library) library->stop();
    if (http) http->stop();
    library.reset();
    http.reset();
    smsc.reset();
    // Read while the web peer still exists; the reset below destroys its counter.
    long posts = web ? web->requests() : 0;
    web.reset();
    if (library_runs.empty() || http_runs.empty()) {
        printf("\nHTTP plugin road: no figures (%s)\n",
               failure.empty() ? "a run failed" : failure.c_str());
        return 1;
    }
    printf("\nHTTP plugin road (%d messages per run, window %d, receipts requested, %ld posts):\n",
           messages, window, posts);
    printf("  %8s %15s %13s %8s\n", "sessions", "library msg/s", "HTTP msg/s", "ratio");
    bool whole = true;
    for (int s : sessions_run) {
        auto a = library_runs.find(s), b = http_runs.find(s);
        // A session count that lacks one of its two runs, say because a benchmark filter left it
        // out, gets no row, as there is no ratio to form.
        if (a == library_runs.end() || b == http_runs.end()) continue;
        whole &= a->second.whole && b->second.whole;
        printf("  %8d %15.0f %13.0f %8.3f\n", s, a->second.rate(), b->second.rate(),
               b->second.rate() / a->second.rate());
    }
    printf("  goal: ratio >= 0.3; every message answered and receipted: %s\n",
           whole ? "yes" : "NO");
    // The exit code tells whether the printed runs were whole. A ratio under the goal is printed
    // but does not fail the program.
    return whole ? 0 : 1;
}
