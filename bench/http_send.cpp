// Web submission at speed: one kuvd with an incoming HTTP connector (/bin/send) and an
// incoming SMPP one, both routed to an outgoing SMPP connector and on to an npm fake SMSC.
// Three clients in the same run: a C++ client on 8 kept-alive connections sending /bin/send
// requests one after the other on each, the same client opening a connection per request
// ("Connection: close"), and the npm smpp client (window 100) through the same kuvd, the
// baseline. Each run's time goes from the first request to the last answer. Printed at the
// end: messages a second of each (the median of five interleaved rounds), each web client's
// time a request, and the ratios keep-alive / npm smpp (the aim is 0.5 or more) and
// keep-alive / close (the aim is 2 or more), also as the median of the rounds' own ratios,
// which the machine's changing load moves less.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "e2e/kuvd_stand.h"
#include "support/nodepeer.h"

namespace {

constexpr int kConnections = 8;
constexpr int kWindow = 100;
constexpr int kRounds = 5;
// KUV_HTTP_SCALE multiplies the message counts, for runs long enough to profile kuvd in.
int scale = 1;
int kept_messages() {
    return 8000 * scale;
}  // over all connections
int closed_messages() {
    return 4000 * scale;
}  // a connection each
int smpp_messages() {
    return 8000 * scale;
}

std::unique_ptr<kuvtest::NodePeer> smsc;
std::unique_ptr<kuvtest::KuvdStand> kuvd;
int web_port = -1;
std::map<std::string, std::vector<double>> rates;  // messages a second by client, per round
// Microseconds from a request's first byte written to its answer's last byte read (the
// connection's set-up included for "close"), by client over all rounds.
std::map<std::string, std::vector<double>> latencies;

// The messages of the run before are still on their way to the SMSC; each run starts once
// that backlog has had time to go, so that no run pays for another's.
void settle() {
    std::this_thread::sleep_for(std::chrono::seconds(2));
}

bool start() {
    if (kuvd) {
        settle();
        return kuvd->alive();
    }
    if (!kuvtest::NodePeer::missing().empty()) return false;
    smsc = std::make_unique<kuvtest::NodePeer>("smpp-bench.js", std::vector<std::string>{"server"});
    std::string line;
    if (!smsc->until("listening", line, 15000)) return false;
    int smsc_port = std::atoi(kuvtest::json_field(line, "port").c_str());
    web_port = kuvtest::free_port();
    int key = 0x6c000000 | ((getpid() & 0xffff) << 8);
    const std::string win = "OPS_MAXPENDING=" + std::to_string(kWindow) +
                            "\nOPS_MAXOUTSTANDING=" + std::to_string(kWindow) + "\n";
    kuvd = std::make_unique<kuvtest::KuvdStand>(
        key, smsc_port, "bench secret ROUTE=out\n",
        "IDWINDOW=1000\nDLR_DELAY=0\nLOGLEVEL=WARNING\nCONNECTOR_LOGLEVEL=WARNING\n"
        "CONNECTOR web <\nTYPE=INCOMING\nPROTOCOL=HTTP\nADDRESS=127.0.0.1:" +
            std::to_string(web_port) + "\nINSTANCES=" + std::to_string(kConnections) +
            "\nUSERS=users.txt\n>\n",
        win, win);
    if (!kuvd->start()) return false;
    for (int i = 0; i < 200 && !kuvtest::port_open(web_port); i++) usleep(20000);
    return kuvtest::port_open(web_port);
}

int dial() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(web_port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

// One answer read from fd (header, then the body by length or to the close); whether it said
// the message was taken.
bool read_answer(int fd, std::string &buf, bool to_close) {
    char chunk[4096];
    size_t head_end;
    while ((head_end = buf.find("\r\n\r\n")) == std::string::npos) {
        ssize_t n = read(fd, chunk, sizeof chunk);
        if (n <= 0) return false;
        buf.append(chunk, size_t(n));
    }
    size_t body = head_end + 4;
    size_t end = std::string::npos;
    size_t cl = buf.find("Content-Length: ");
    bool chunked = buf.find("Transfer-Encoding: chunked") < head_end;
    for (;;) {
        if (chunked) {
            // The last chunk: "0" on a line of its own right at the body or after a chunk.
            size_t z = buf.find("\r\n0\r\n\r\n", body - 2);
            if (z != std::string::npos) end = z + 7;
        } else if (cl < head_end) {
            size_t want = std::strtoul(buf.c_str() + cl + 16, nullptr, 10);
            if (buf.size() >= body + want) end = body + want;
        }
        if (end != std::string::npos) break;
        ssize_t n = read(fd, chunk, sizeof chunk);
        if (n <= 0) {
            if (!to_close) return false;
            end = buf.size();
            break;
        }
        buf.append(chunk, size_t(n));
    }
    bool ok = buf.compare(0, 12, "HTTP/1.1 200") == 0 && buf.find("\n0\nOK", body) < end;
    buf.erase(0, end);
    return ok;
}

std::string request(int i, bool keep) {
    return "GET /bin/send?USERNAME=bench&PASSWORD=secret&DESTADDR=49" + std::to_string(1000 + i) +
           "&MESSAGE=a+message+of+an+ordinary+length+for+a+benchmark HTTP/1.1\r\nHost: "
           "127.0.0.1\r\n" +
           (keep ? "" : "Connection: close\r\n") + "\r\n";
}

// Milliseconds for count messages over kConnections threads; -1 when any failed.
double web_run(int count, bool keep, std::vector<double> &lat) {
    std::atomic<int> failed{0};
    std::vector<std::vector<double>> per_thread(kConnections);
    auto begin = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    for (int t = 0; t < kConnections; t++) {
        threads.emplace_back([&, t] {
            int per = count / kConnections;
            int fd = keep ? dial() : -1;
            std::string buf;
            per_thread[size_t(t)].reserve(size_t(per));
            for (int i = 0; i < per; i++) {
                auto sent = std::chrono::steady_clock::now();
                if (!keep) {
                    fd = dial();
                    buf.clear();
                }
                std::string req = request(t * per + i, keep);
                if (fd < 0 || write(fd, req.data(), req.size()) != ssize_t(req.size()) ||
                    !read_answer(fd, buf, !keep)) {
                    failed++;
                    if (fd >= 0) close(fd);
                    fd = keep ? dial() : -1;
                    continue;
                }
                per_thread[size_t(t)].push_back(std::chrono::duration<double, std::micro>(
                                                    std::chrono::steady_clock::now() - sent)
                                                    .count());
                if (!keep) {
                    close(fd);
                    fd = -1;
                }
            }
            if (fd >= 0) close(fd);
        });
    }
    for (auto &th : threads) th.join();
    double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begin).count();
    for (auto &v : per_thread) lat.insert(lat.end(), v.begin(), v.end());
    return failed ? -1 : ms;
}

void run_web(benchmark::State &state, int count, bool keep, const char *name) {
    if (!start()) {
        state.SkipWithError("node, the npm smpp package or kuvd did not start");
        return;
    }
    for (auto _ : state) {
        double ms = web_run(count, keep, latencies[name]);
        if (ms <= 0) {
            state.SkipWithError("a request failed");
            return;
        }
        state.SetIterationTime(ms / 1000.0);
        rates[name].push_back(count / (ms / 1000.0));
    }
    state.SetItemsProcessed(state.iterations() * count);
}

void BM_http_send_keepalive(benchmark::State &state) {
    run_web(state, kept_messages(), true, "keep-alive");
}
void BM_http_send_close(benchmark::State &state) {
    run_web(state, closed_messages(), false, "close");
}

void BM_smpp_client_through_kuvd(benchmark::State &state) {
    if (!start()) {
        state.SkipWithError("node, the npm smpp package or kuvd did not start");
        return;
    }
    for (auto _ : state) {
        kuvtest::NodePeer client("smpp-bench.js", {"client", std::to_string(kuvd->in_port()),
                                                   std::to_string(smpp_messages()),
                                                   std::to_string(kWindow), "bench", "secret"});
        std::string line;
        if (!client.until("\"done\"", line, 300000) || kuvtest::json_field(line, "failed") != "0") {
            state.SkipWithError("the npm client did not finish");
            return;
        }
        client.wait(10000);
        double ms = std::atof(kuvtest::json_field(line, "ms").c_str());
        state.SetIterationTime(ms / 1000.0);
        rates["npm smpp"].push_back(smpp_messages() / (ms / 1000.0));
    }
    state.SetItemsProcessed(state.iterations() * smpp_messages());
}

}  // namespace

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, size_t(double(v.size()) * p))];
}

int main(int argc, char **argv) {
    if (const char *v = getenv("KUV_HTTP_SCALE")) scale = std::max(1, atoi(v));
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    // Five rounds of the three clients, interleaved, so that a change in the machine's load
    // meets all of them; the figures are the medians.
    for (int round = 1; round <= kRounds; round++) {
        std::string r = "/round:" + std::to_string(round);
        for (auto [name, fn] :
             {std::pair{"BM_smpp_client_through_kuvd", &BM_smpp_client_through_kuvd},
              std::pair{"BM_http_send_keepalive", &BM_http_send_keepalive},
              std::pair{"BM_http_send_close", &BM_http_send_close}})
            benchmark::RegisterBenchmark((std::string(name) + r).c_str(), fn)
                ->Iterations(1)
                ->UseManualTime()
                ->Unit(benchmark::kMillisecond);
    }
    benchmark::RunSpecifiedBenchmarks();
    std::printf("\nmessages a second (median of the rounds of the same run):\n");
    std::map<std::string, double> m;
    for (auto &r : rates) m[r.first] = median(r.second);
    for (auto &r : m) std::printf("  %-12s %10.0f\n", r.first.c_str(), r.second);
    auto ratio = [&](const char *a, const char *b) {
        if (m.count(a) && m.count(b) && m[b] > 0)
            std::printf("  %-12s / %-12s = %6.2f\n", a, b, m[a] / m[b]);
    };
    std::printf("microseconds a request (median, 90th and 99th percentile):\n");
    for (auto &l : latencies)
        std::printf("  %-12s %8.0f %8.0f %8.0f\n", l.first.c_str(), percentile(l.second, 0.5),
                    percentile(l.second, 0.9), percentile(l.second, 0.99));
    std::printf("ratios:\n");
    ratio("keep-alive", "npm smpp");
    ratio("keep-alive", "close");
    // A round's clients ran one after the other, under much the same load.
    auto rounds_ratio = [&](const char *a, const char *b) {
        std::vector<double> r;
        for (size_t i = 0; i < rates[a].size() && i < rates[b].size(); i++)
            if (rates[b][i] > 0) r.push_back(rates[a][i] / rates[b][i]);
        if (!r.empty())
            std::printf("  %-12s / %-12s = %6.2f (median of the rounds' ratios)\n", a, b,
                        median(r));
    };
    rounds_ratio("keep-alive", "npm smpp");
    rounds_ratio("keep-alive", "close");
    kuvd.reset();
    smsc.reset();
    benchmark::Shutdown();
    return 0;
}
