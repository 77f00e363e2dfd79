// What a plugin costs the message road: four daemons side by side on the SMPP road of
// bench_kuvd_road (libsmpp34 load client with receipts requested, fake SMSC), one plain, one
// with a no-op before_receive plugin (bench/plugins/noop.c) on its incoming connector, so
// every message is handed to a plugin worker and back, one with a no-op WUJ plugin (the
// tests' WUJ server answering before_receive at once, not recording), so every message makes
// a round trip to a server process, and one with a no-op HTTP plugin served by a small
// keep-alive web peer in this program (before_receive answered with an empty 200, every other
// function with 404, so as with the library only before_receive is called after the first
// message). Each session count runs the four right after each other; printed at the end:
// messages a second of each, the ratio library / plain (the goal is 0.8 or more) and the
// ratios WUJ / library and HTTP / library (the goals are 0.5 and 0.3 or more).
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
    // A constructor cannot return an error, so a failed step shows as port_ left at -1; the
    // acceptor is then not started either, and start_peers checks the port.
    NoopWeb() {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof sa;
        if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0 ||
            listen(fd_, 64) != 0 || getsockname(fd_, reinterpret_cast<sockaddr *>(&sa), &len) != 0)
            return;
        port_ = ntohs(sa.sin_port);
        acceptor_ = std::thread([this] { accept_loop(); });
    }
    // Stops in three steps: no new connections, then a shutdown that wakes the workers blocked in
    // read, then the joins. With the acceptor still running, a connection accepted after the
    // shutdown loop would keep its worker, and so the join, waiting.
    ~NoopWeb() {
        stopping_ = true;
        if (acceptor_.joinable()) acceptor_.join();
        {
            // The lock covers the loop alone. The workers need it to take their sockets out of
            // conns_ before they can end.
            std::lock_guard<std::mutex> g(lock_);
            for (int c : conns_) shutdown(c, SHUT_RDWR);
        }
        for (auto &t : workers_) t.join();
        if (fd_ >= 0) close(fd_);
    }
    int port() const { return port_; }
    long requests() const { return requests_; }

   private:
    void accept_loop() {
        while (!stopping_) {
            pollfd p = {fd_, POLLIN, 0};
            // Wakes up every 50 ms at the latest to see whether stopping_ was set.
            if (poll(&p, 1, 50) <= 0) continue;
            int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            std::lock_guard<std::mutex> g(lock_);
            // Listed before its worker starts, so the worker finds its own entry when it ends and
            // the destructor can reach the socket.
            conns_.push_back(c);
            workers_.emplace_back([this, c] { serve(c); });
        }
    }
    // One turn of the loop is one request: collect the header, find the body's length, collect the
    // body, answer. What was read beyond the request stays in the string for the next turn.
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
            // Header names are compared without regard to case, as HTTP demands. The search starts
            // at the first CRLF, behind the request line, and ends at the one that belongs to the
            // blank line.
            for (size_t pos = 0; (pos = in.find("\r\n", pos)) != std::string::npos && pos < end;) {
                pos += 2;
                if (strncasecmp(in.c_str() + pos, "Content-Length:", 15) == 0)
                    want = strtoul(in.c_str() + pos + 15, nullptr, 10);
            }
            // The header read may have brought none, some or all of the body. With end at 100 and
            // want at 50 the request is 154 bytes long, so reading goes on while fewer are there.
            while (in.size() < end + 4 + want) {
                ssize_t n = read(c, buf, sizeof buf);
                if (n <= 0) goto done;
                in.append(buf, size_t(n));
            }
            bool served = in.compare(0, 21, "POST /before_receive ") == 0;
            in.erase(0, end + 4 + want);
            requests_++;
            static const char ok[] = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
            static const char no[] = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";
            const char *out = served ? ok : no;
            size_t len = strlen(out), off = 0;
            while (off < len) {
                // write may take fewer bytes than asked for, so off moves on until the answer is
                // out.
                ssize_t n = write(c, out + off, len - off);
                if (n <= 0) goto done;
                off += size_t(n);
            }
        }
    done:
        std::lock_guard<std::mutex> g(lock_);
        // Taken out and closed under one lock, so the destructor does not meet a descriptor in the
        // list that is already closed.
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
const int window = 100;
int messages = 20000;

struct Run {
    bool whole = false;
    double acked = 0, elapsed_ms = 0;
    // With elapsed_ms at 0, the mark of a run that brought no result, the rate is 0 and nothing is
    // divided.
    double rate() const { return elapsed_ms > 0 ? acked / (elapsed_ms / 1000.0) : 0; }
};

std::unique_ptr<kuvbench::LoadPeer> smsc;
int smsc_port = -1;
std::unique_ptr<NoopWeb> web;
// The values are used as indexes into stands, runs and the names in main, so a new kind needs its
// place in all three, and the arrays have to grow with it.
enum Kind { PLAIN, LIBRARY, WUJ, HTTP };
std::unique_ptr<kuvtest::KuvdStand> stands[4];
std::map<int, Run> runs[4];
std::string failure;

// Safe to call for each benchmark, since existing peers are kept. The web peer is required for all
// four kinds, also for those that send it nothing.
bool start_peers() {
    if (!web) web = std::make_unique<NoopWeb>();
    if (web->port() <= 0) return false;
    if (smsc) return smsc_port > 0;
    smsc = std::make_unique<kuvbench::LoadPeer>(std::vector<std::string>{"smsc"});
    std::string line;
    if (smsc->until("listening", line, 10000)) smsc_port = int(kuvbench::json_number(line, "port"));
    return smsc_port > 0;
}

std::unique_ptr<kuvtest::KuvdStand> make_stand(int n, Kind kind) {
    // n is 1 + kind, so the four daemons get different keys: for pid 0x1234 the WUJ daemon, kind
    // 2, has 0x6d123403.
    int key = 0x6d000000 | ((getpid() & 0xffff) << 8) | n;
    std::string general =
        "BACKEND=LEVELDB\nPERSISTFILES=1\nPERSISTDLRS=1\n"
        "LOGLEVEL=WARNING\nCONNECTOR_LOGLEVEL=WARNING\nDLR_LOGLEVEL=WARNING\n";
    std::string win = "WINDOWSIZE=" + std::to_string(window) + "\n";
    std::string in = win;
    // Only names the plugin on the connector; the block that defines it is added to the file
    // further down, and the plain daemon has neither.
    if (kind != PLAIN) in += "PLUGIN=noop\n";
    auto k = std::make_unique<kuvtest::KuvdStand>(key, smsc_port, "bench secret ROUTE=out\n",
                                                  general, in, win + "DLR_SUPPORT=1\n");
    std::string cfg = k->dir().read("server.cfg");
    // The file written by the stand is changed before the start, as eight sessions need more than
    // its 4 instances. The search includes USERS to hit a connector's block, and replaces 12
    // characters, the INSTANCES line with its newline.
    size_t at = cfg.find("INSTANCES=4\nUSERS");
    if (at == std::string::npos) return nullptr;
    cfg.replace(at, 12, "INSTANCES=8\n");
    // Added after the replacement, so the INSTANCES=4 here is left as it is.
    if (kind == LIBRARY) cfg += "PLUGIN noop <\nLIBRARY=" NOOP_PLUGIN "\nINSTANCES=4\n>\n";
    if (kind == WUJ) {
        // One server per incoming instance, so that no session waits for another's.
        k->dir().write("noop.pl", "mask 2\nquiet 1\n");
        // LIBRARY names the file written just above, in the stand's own directory, so it has to
        // exist before the start.
        cfg += "PLUGIN noop <\nSERVER=" WUJ_SERVER "\nLIBRARY=" + k->dir().file("noop.pl") +
               "\nINSTANCES=8\nLOGLEVEL=WARNING\n>\n";
    }
    if (kind == HTTP)
        cfg += "PLUGIN noop <\nURL=http://127.0.0.1:" + std::to_string(web->port()) +
               "/\nINSTANCES=8\n>\n";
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
    // Giving up returns the Run untouched, with elapsed_ms at 0 and whole false. The limit is
    // above the client's own timeout, so a slow client can still report.
    if (!client.until("\"done\"", line, 330000)) return r;
    auto num = [&](const char *k) { return kuvbench::json_number(line, k); };
    r.acked = num("acked");
    r.elapsed_ms = num("elapsed_ms");
    // A fast run that lost messages must not pass as a good figure, so the client's counts have to
    // agree: sent equals acked equals receipts, and none failed.
    r.whole = line.find("\"why\":\"complete\"") != std::string::npos && num("failed") == 0 &&
              r.acked == num("sent") && num("receipts") == r.acked;
    client.wait(5000);
    return r;
}

void BM_road(benchmark::State &state, Kind kind) {
    int sessions = int(state.range(0));
    // The daemon of a kind is started by its first benchmark and then kept for the other session
    // counts. This changes the global entry itself; after a failure it is null and the next
    // benchmark tries anew.
    auto &stand = stands[kind];
    if (!start_peers() || (!stand && !(stand = make_stand(1 + int(kind), kind)))) {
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
        // Reports the time measured by the client, which leaves out the start of its process.
        state.SetIterationTime(r.elapsed_ms / 1000.0);
        // Kept by kind and session count for the table in main; a repeated run replaces the
        // earlier one.
        runs[kind][sessions] = r;
        state.counters["msgs/s"] = r.rate();
    }
}

}  // namespace

int main(int argc, char **argv) {
    for (int i = 1; i < argc; i++) {
        std::string s(argv[i]);
        // A minimum time such as 0.01 marks a brief run: 200 messages, and the middle session
        // count is left out.
        if (s.rfind("--benchmark_min_time=", 0) == 0 && atof(s.c_str() + 21) < 0.1) {
            messages = 200;
            sessions_run = {1, 8};
        }
    }
    // Comes after the options and so wins over the brief run's 200; the least it can set is 100.
    if (const char *n = getenv("KUV_ROAD_MESSAGES")) messages = std::max(100, atoi(n));
    static const char *names[] = {"BM_road_plain", "BM_road_plugin", "BM_road_wuj",
                                  "BM_road_http_plugin"};
    // The session count is the outer loop, so the four daemons are measured close together in time
    // and a slow drift of the machine touches them alike. One iteration is enough, as the number
    // of messages sets the length of a run.
    for (int s : sessions_run) {
        for (Kind k : {PLAIN, LIBRARY, WUJ, HTTP})
            benchmark::RegisterBenchmark(names[k], BM_road, k)
                ->Arg(s)
                ->Iterations(1)
                ->UseManualTime()
                ->Unit(benchmark::kMillisecond);
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // The daemons stop while the SMSC and the web peer are still there, and the peers follow. The
    // number of posts has to be read before the web peer is destroyed.
    for (auto &st : stands) {
        if (st) st->stop();
        st.reset();
    }
    smsc.reset();
    long posts = web ? web->requests() : 0;
    web.reset();
    // The ratios need all four kinds, so a kind without a single run means no table and exit code
    // 1.
    if (runs[PLAIN].empty() || runs[LIBRARY].empty() || runs[WUJ].empty() || runs[HTTP].empty()) {
        printf("\nplugin road: no figures (%s)\n",
               failure.empty() ? "a run failed" : failure.c_str());
        return 1;
    }
    printf("\nplugin road (%d messages per run, window %d, receipts requested, %ld HTTP posts):\n",
           messages, window, posts);
    printf("  %8s %13s %13s %13s %13s %10s %10s %10s\n", "sessions", "plain msg/s", "library msg/s",
           "wuj msg/s", "http msg/s", "lib/plain", "wuj/lib", "http/lib");
    bool whole = true;
    for (int s : sessions_run) {
        auto a = runs[PLAIN].find(s), b = runs[LIBRARY].find(s), c = runs[WUJ].find(s),
             d = runs[HTTP].find(s);
        // A row needs the four runs of its session count; where one is absent the row is left out.
        if (a == runs[PLAIN].end() || b == runs[LIBRARY].end() || c == runs[WUJ].end() ||
            d == runs[HTTP].end())
            continue;
        whole &= a->second.whole && b->second.whole && c->second.whole && d->second.whole;
        // WUJ and HTTP are set against the library, not against plain. With 10000 plain, 9000
        // library, 5400 WUJ and 3000 HTTP the ratios are 0.900, 0.600 and 0.333.
        printf("  %8d %13.0f %13.0f %13.0f %13.0f %10.3f %10.3f %10.3f\n", s, a->second.rate(),
               b->second.rate(), c->second.rate(), d->second.rate(),
               b->second.rate() / a->second.rate(), c->second.rate() / b->second.rate(),
               d->second.rate() / b->second.rate());
    }
    printf(
        "  goals: library / plain >= 0.8, wuj / library >= 0.5, http / library >= 0.3; every "
        "message answered and receipted: %s\n",
        whole ? "yes" : "NO");
    // Missed goals show in the table alone; lost or unreceipted messages in a printed run make the
    // program fail.
    return whole ? 0 : 1;
}
