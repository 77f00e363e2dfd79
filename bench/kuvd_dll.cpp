// Driver-library connectors at speed: one kuvd whose DLL connector (a driver library that
// makes each message one form-URL request) posts every message through the built-in HTTP
// transport to a local keep-alive web peer, against a plain libcurl POST loop to the same
// peer, in the same run and with as many connections. The peer lives in this process and
// answers each request at once, so that both sides are measured, not the peer.
//
// A round of the daemon: the peer holds its answers while the npm smpp client submits the
// messages, so that they wait in the connector's queue; the time goes from the release of
// the answers to the last message's request answered. Printed at the end: requests a second
// of each (the median of three interleaved rounds) and the ratio DLL / libcurl (the aim is
// 0.5 or more).
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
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
#include "support/nodepeer.h"

namespace {

constexpr int kConnections = 2;
constexpr int kMessages = 6000;
constexpr int kWindow = 100;

// A web peer on 127.0.0.1 answering every request with 200 on its kept connection, a thread
// per connection; while held, requests wait for their answers.
class FastPeer {
   public:
    FastPeer() {
        lfd_ = socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        setsockopt(lfd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (bind(lfd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(lfd_, 64) != 0)
            return;
        socklen_t len = sizeof a;
        getsockname(lfd_, reinterpret_cast<sockaddr *>(&a), &len);
        port_ = ntohs(a.sin_port);
        acceptor_ = std::thread([this] { accept_loop(); });
    }
    ~FastPeer() {
        stop_ = true;
        hold(false);
        shutdown(lfd_, SHUT_RDWR);
        close(lfd_);
        if (acceptor_.joinable()) acceptor_.join();
        std::lock_guard<std::mutex> g(conn_lock_);
        for (int fd : fds_) shutdown(fd, SHUT_RDWR);
        for (auto &t : conns_) t.join();
        for (int fd : fds_) close(fd);
    }
    int port() const { return port_; }
    long answered() const { return answered_; }
    void hold(bool on) {
        std::lock_guard<std::mutex> g(gate_lock_);
        held_ = on;
        gate_.notify_all();
    }

   private:
    void accept_loop() {
        while (!stop_) {
            pollfd p{lfd_, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) continue;
            int fd = accept(lfd_, nullptr, nullptr);
            if (fd < 0) continue;
            int one = 1;
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            std::lock_guard<std::mutex> g(conn_lock_);
            fds_.push_back(fd);
            conns_.emplace_back([this, fd] { serve(fd); });
        }
    }
    void serve(int fd) {
        static const char kAnswer[] = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nOK";
        std::string buf;
        char chunk[16384];
        for (;;) {
            size_t head = buf.find("\r\n\r\n");
            if (head == std::string::npos) {
                ssize_t n = read(fd, chunk, sizeof chunk);
                if (n <= 0) return;
                buf.append(chunk, size_t(n));
                continue;
            }
            size_t want = 0;
            size_t cl = buf.find("ontent-Length: ");
            if (cl != std::string::npos && cl < head) want = strtoul(buf.c_str() + cl + 15, 0, 10);
            if (buf.size() < head + 4 + want) {
                ssize_t n = read(fd, chunk, sizeof chunk);
                if (n <= 0) return;
                buf.append(chunk, size_t(n));
                continue;
            }
            buf.erase(0, head + 4 + want);
            {
                std::unique_lock<std::mutex> g(gate_lock_);
                gate_.wait(g, [this] { return !held_; });
            }
            if (write(fd, kAnswer, sizeof kAnswer - 1) != ssize_t(sizeof kAnswer - 1)) return;
            answered_++;
        }
    }

    int lfd_ = -1, port_ = -1;
    std::atomic<bool> stop_{false};
    std::atomic<long> answered_{0};
    std::thread acceptor_;
    std::mutex conn_lock_;
    std::vector<int> fds_;
    std::vector<std::thread> conns_;
    std::mutex gate_lock_;
    std::condition_variable gate_;
    bool held_ = false;
};

std::unique_ptr<FastPeer> peer;
std::unique_ptr<kuvtest::KuvdStand> kuvd;
std::map<std::string, std::vector<double>> rates;  // requests a second by side, per round

bool start() {
    if (kuvd) return kuvd->alive();
    if (!kuvtest::NodePeer::missing().empty()) return false;
    peer = std::make_unique<FastPeer>();
    if (peer->port() <= 0) return false;
    int key = 0x6b000000 | ((getpid() & 0xffff) << 8);
    kuvd = std::make_unique<kuvtest::KuvdStand>(
        key, kuvtest::free_port(), "bench secret ROUTE=dll\n",
        "IDWINDOW=1000\nLOGLEVEL=WARNING\nCONNECTOR_LOGLEVEL=WARNING\n"
        "CONNECTOR dll <\nTYPE=OUTGOING\nPROTOCOL=DLL\nADDRESS=http://127.0.0.1:" +
            std::to_string(peer->port()) + "/sms\nINSTANCES=" + std::to_string(kConnections) +
            "\nDEFAULT_SMSCOP=3\nLIBRARY=" BENCH_DRIVER "\n>\n",
        "OPS_MAXPENDING=" + std::to_string(kWindow) + "\n");
    return kuvd->start();
}

// Seconds for the daemon to post kMessages queued messages; -1 on failure.
double dll_run() {
    peer->hold(true);
    long before = peer->answered();
    kuvtest::NodePeer client("smpp-bench.js",
                             {"client", std::to_string(kuvd->in_port()), std::to_string(kMessages),
                              std::to_string(kWindow), "bench", "secret"});
    std::string line;
    bool taken =
        client.until("\"done\"", line, 300000) && kuvtest::json_field(line, "failed") == "0";
    client.wait(10000);
    if (!taken) {
        peer->hold(false);
        return -1;
    }
    auto begin = std::chrono::steady_clock::now();
    peer->hold(false);
    auto limit = begin + std::chrono::seconds(300);
    while (peer->answered() - before < kMessages) {
        if (std::chrono::steady_clock::now() > limit) return -1;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
}

size_t discard(char *, size_t size, size_t n, void *) {
    return size * n;
}

// Seconds for kConnections libcurl handles to post kMessages requests; -1 on failure.
double curl_run() {
    std::atomic<int> failed{0};
    std::string url = "http://127.0.0.1:" + std::to_string(peer->port()) + "/sms";
    auto begin = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    for (int t = 0; t < kConnections; t++) {
        threads.emplace_back([&, t] {
            CURL *h = curl_easy_init();
            curl_easy_setopt(h, CURLOPT_URL, url.c_str());
            curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, discard);
            curl_easy_setopt(h, CURLOPT_TCP_NODELAY, 1L);
            int per = kMessages / kConnections;
            for (int i = 0; i < per; i++) {
                std::string body = "to=49" + std::to_string(1000 + t * per + i) +
                                   "&text=a+message+of+an+ordinary+length+for+a+benchmark";
                curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.c_str());
                long code = 0;
                if (curl_easy_perform(h) != CURLE_OK ||
                    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code) != CURLE_OK ||
                    code != 200)
                    failed++;
            }
            curl_easy_cleanup(h);
        });
    }
    for (auto &th : threads) th.join();
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    return failed ? -1 : s;
}

void run(benchmark::State &state, double (*fn)(), const char *name) {
    if (!start()) {
        state.SkipWithError("node, the npm smpp package, the peer or kuvd did not start");
        return;
    }
    for (auto _ : state) {
        double s = fn();
        if (s <= 0) {
            state.SkipWithError("a run failed");
            return;
        }
        state.SetIterationTime(s);
        rates[name].push_back(kMessages / s);
    }
    state.SetItemsProcessed(state.iterations() * kMessages);
}

void BM_dll_connector(benchmark::State &state) {
    run(state, dll_run, "DLL");
}
void BM_libcurl_loop(benchmark::State &state) {
    run(state, curl_run, "libcurl");
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    curl_global_init(CURL_GLOBAL_ALL);
    // Three rounds of both sides, interleaved, so that a change in the machine's load meets
    // both; the figures are the medians.
    for (int round = 1; round <= 3; round++) {
        std::string r = "/round:" + std::to_string(round);
        for (auto [name, fn] : {std::pair{"BM_libcurl_loop", &BM_libcurl_loop},
                                std::pair{"BM_dll_connector", &BM_dll_connector}})
            benchmark::RegisterBenchmark((std::string(name) + r).c_str(), fn)
                ->Iterations(1)
                ->UseManualTime()
                ->Unit(benchmark::kMillisecond);
    }
    benchmark::RunSpecifiedBenchmarks();
    std::printf("\nrequests a second (median of the rounds of the same run, %d connections):\n",
                kConnections);
    std::map<std::string, double> m;
    for (auto &r : rates) m[r.first] = median(r.second);
    for (auto &r : m) std::printf("  %-8s %10.0f\n", r.first.c_str(), r.second);
    if (m["libcurl"] > 0) std::printf("ratio DLL / libcurl = %6.2f\n", m["DLL"] / m["libcurl"]);
    kuvd.reset();
    peer.reset();
    curl_global_cleanup();
    benchmark::Shutdown();
    return 0;
}
