// Convergence of the cluster link: 10,000 counters charged on one node until the other node
// has received every one, between two linked nodes in this process on loopback. The
// candidate runs with RSA keys (openssl genpkey), the AES keys swapped and every message
// encrypted; the baseline is the same with the cluster secret only. Timing starts once both
// nodes are ACTIVE (and in RSA/AES) and ends when the last value is handed out; the target is
// a ratio within 2. Since the link sends once a second, the time is mostly rounds; the CPU
// time of the whole process over the same window (both nodes' threads, the cryptography
// included) is reported beside it as cpu_ms.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "foundation/log.h"
#include "messages/keyword.h"
#include "messages/option.h"
#include "services/zentrax.h"
#include "support/ports.h"

namespace {

constexpr int kCounters = 10000;

std::string dir;
std::atomic<int> handed_out{0};

void count(const zx_counter_value_t *) {
    handed_out++;
}

bool make_dir() {
    char tmpl[] = "/tmp/kuv-bench-zentrax-XXXXXX";
    if (!mkdtemp(tmpl)) return false;
    dir = tmpl;
    std::ofstream(dir + "/secret") << "the benchmark's cluster secret\n";
    for (const char *k : {"a", "b"}) {
        std::string cmd = "openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out " +
                          dir + "/" + k + ".pem >/dev/null 2>&1";
        if (system(cmd.c_str()) != 0) return false;
    }
    return true;
}

// The peer's mode as GETZENTRAXINFO reports it ("" without a peer).
std::string mode(zentrax_t *l) {
    qrp_oh_t reply;
    qrp_oh_init_empty(&reply);
    zx_generate_qrp(l, &reply);
    std::string m;
    for (int i = 0; i < qrp_oh_noptions(&reply); i++) {
        auto *o = static_cast<qrp_option_t *>(pbuf_getat(&reply.options, i));
        if (o->key == QRP_KEY_MODE) m = qrp_option_get(o);
    }
    qrp_oh_destroy(&reply);
    return m;
}

double process_cpu() {
    timespec ts;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + ts.tv_nsec / 1e9;
}

template <class F>
bool wait_for(F cond, int seconds) {
    for (int i = 0; i < seconds * 200; i++) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return cond();
}

void converge(benchmark::State &state, bool keys) {
    if (dir.empty() && !make_dir()) {
        state.SkipWithError("cannot make the secret and the RSA keys");
        return;
    }
    std::vector<std::string> names;
    for (int i = 0; i < kCounters; i++)
        names.push_back("user" + std::to_string(i) + "/charge_balance");
    double cpu = 0;
    for (auto _ : state) {
        int pa = kuvtest::free_port(), pb = kuvtest::free_port();
        auto me = [&](int port, const char *key) {
            std::string v = "127.0.0.1:" + std::to_string(port) + ", secret=" + dir + "/secret";
            if (keys) v += ", rsa=" + dir + "/" + key + ".pem";
            return v;
        };
        zentrax_t *a = zx_init(me(pa, "a").c_str(), 1, nullptr);
        zentrax_t *b = zx_init(me(pb, "b").c_str(), 2, nullptr);
        if (!a || !b) {
            zx_shutdown(&a);
            zx_shutdown(&b);
            state.SkipWithError("the link did not start");
            break;
        }
        zx_set_counter_cb(b, count);
        zx_contact(a, ("127.0.0.1:" + std::to_string(pb)).c_str());
        zx_contact(b, ("127.0.0.1:" + std::to_string(pa)).c_str());
        const char *want = keys ? "RSA/AES" : "-";
        bool up = wait_for(
            [&] {
                return zx_cluster_size(a) == 2 && zx_cluster_size(b) == 2 && mode(a) == want &&
                       mode(b) == want;
            },
            30);
        handed_out = 0;
        double cpu0 = process_cpu();
        auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < kCounters; i++) {
            zx_counter_value_t v{names[size_t(i)].c_str(), 1, 0, 100.0, i * 0.000000001};
            zx_set_counter(a, &v);
        }
        bool done = up && wait_for([] { return handed_out >= kCounters; }, 120);
        double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        cpu += process_cpu() - cpu0;
        zx_shutdown(&a);
        zx_shutdown(&b);
        if (!done) {
            state.SkipWithError(up ? "the counters did not converge" : "the nodes did not link");
            break;
        }
        state.SetIterationTime(s);
    }
    state.SetItemsProcessed(state.iterations() * kCounters);
    if (state.iterations() > 0) state.counters["cpu_ms"] = cpu * 1000 / double(state.iterations());
}

void BM_converge_plain(benchmark::State &state) {
    converge(state, false);
}
void BM_converge_rsa_aes(benchmark::State &state) {
    converge(state, true);
}

BENCHMARK(BM_converge_plain)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_converge_rsa_aes)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

class TimeReporter : public benchmark::ConsoleReporter {
   public:
    std::map<std::string, double> times, cpu;
    void ReportRuns(const std::vector<Run> &runs) override {
        for (const Run &r : runs)
            if (!r.error_occurred) {
                times[r.run_name.function_name] = r.GetAdjustedRealTime();
                auto c = r.counters.find("cpu_ms");
                if (c != r.counters.end()) cpu[r.run_name.function_name] = c->second;
            }
        ConsoleReporter::ReportRuns(runs);
    }
};

}  // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    xloglevel = XLOG_ERROR;
    TimeReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    auto c = reporter.times.find("BM_converge_rsa_aes"),
         b = reporter.times.find("BM_converge_plain");
    if (c != reporter.times.end() && b != reporter.times.end() && b->second > 0)
        std::printf(
            "\nratio (time of RSA/AES / time of plain, same run): %.2f (target 2 or less)\n",
            c->second / b->second);
    auto cc = reporter.cpu.find("BM_converge_rsa_aes"), cb = reporter.cpu.find("BM_converge_plain");
    if (cc != reporter.cpu.end() && cb != reporter.cpu.end() && cb->second > 0)
        std::printf("CPU time of both nodes over the same window, RSA/AES / plain: %.2f\n",
                    cc->second / cb->second);
    if (!dir.empty()) system(("rm -rf " + dir).c_str());
    benchmark::Shutdown();
    return 0;
}
