// QRP submission through kuvd to an npm fake SMSC: SENDMESSAGE one at a time against the npm
// smpp client sending submit_sm one at a time through the same daemon (the gateway aims at
// 0.8 or more of the SMPP rate), and a batch of the same messages against them sent one at a
// time (a batch aims at 1.5 times their rate or more). All in the same run.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "e2e/kuvd_stand.h"
#include "ratio.h"
#include "support/nodepeer.h"
#include "support/ports.h"
#include "support/qrpclient.h"

namespace {

// The three benchmarks share one daemon and one fake SMSC, kept at file scope and created by the
// first run() that needs them. Each pass pushes this many messages down one road and yields a
// rate, which run() hands to the benchmark library and stores by kind. main() sets the count
// before anything runs, then turns the stored rates into medians and ratios.
int messages = 1000;  // per run; a brief run (scripts/test) sends fewer

std::unique_ptr<kuvtest::NodePeer> smsc;
std::unique_ptr<kuvtest::KuvdStand> kuvd;
int qrp_port = -1;
std::vector<double> single_rates, batch_rates, smpp_rates;
// Works as a flag more than a tally: a refused single message adds one, but so does a whole
// refused batch or an SMPP run that came up short.
int failures = 0;

// Only the first successful setup does the work; later calls just check that the daemon still
// lives.
bool start() {
    if (kuvd) return kuvd->alive();
    smsc = std::make_unique<kuvtest::NodePeer>("smpp-load.js", std::vector<std::string>{"smsc"});
    std::string line;
    if (!smsc->until("listening", line, 15000)) return false;
    int port = std::stoi(kuvtest::json_field(line, "port"));
    qrp_port = kuvtest::free_port();
    // Puts the low 16 bits of the process id in the middle bytes, so concurrent runs get different
    // keys: pid 0x1234 gives 0x6b123400.
    int key = 0x6b000000 | ((getpid() & 0xffff) << 8);
    kuvd = std::make_unique<kuvtest::KuvdStand>(
        key, port, "bench secret ROUTE=out\n",
        "CONNECTOR qrp <\nTYPE=INCOMING\nPROTOCOL=QRP\nADDRESS=127.0.0.1:" +
            std::to_string(qrp_port) + "\nINSTANCES=2\nUSERS=users.txt\n>\n");
    if (!kuvd->start()) return false;
    // Waits at most about 5 s (100 tries of 50 ms) for the QRP listener, so that the first session
    // does not connect too early.
    for (int i = 0; i < 100 && !kuvtest::port_open(qrp_port); i++) usleep(50000);
    return true;
}

// The same number always builds the same message, so the single and batch passes carry equal
// loads. Recipients repeat after 1000: number 1234 goes to 4922234.
std::vector<std::pair<int, std::string>> message(int i) {
    char hex[32];
    snprintf(hex, sizeof hex, "71%08X", unsigned(i));  // "q" and the number, as hex digits
    return {{2, "4911"}, {8, "4922" + std::to_string(i % 1000)}, {16, hex}};
}

// Messages a second over one QRP session; 0 when something failed.
double qrp_run(bool batch) {
    kuvtest::QrpClient c(qrp_port);
    if (c.call(1, {{22, "bench"}, {23, "secret"}}).code() != 0) return 0;
    // The clock starts after the login, which keeps connecting out of the rate.
    auto t0 = std::chrono::steady_clock::now();
    if (batch) {
        if (c.call(4).code() != 0) return 0;
        std::string stream;
        // All frames go out in one write with no wait between them; building them is part of the
        // measured time.
        for (int i = 0; i < messages; i++) stream += kuvtest::QrpClient::frame(2, message(i));
        stream += kuvtest::QrpClient::frame(5, {});
        if (!c.send_raw(stream)) return 0;
        // One reply answers the whole batch: 105, the closing frame's 5 plus 100.
        kuvtest::QrpFrame r = c.read(120000);
        if (r.op != 105 || r.code() != 0) failures++;
    } else {
        for (int i = 0; i < messages; i++)
            if (c.call(2, message(i)).code() != 0) failures++;
        c.call(3);
    }
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    return messages / s;
}

double smpp_run() {
    kuvtest::NodePeer client(
        "smpp-load.js",
        {"batch", std::to_string(kuvd->in_port()), "system_id=bench", "password=secret",
         "n=" + std::to_string(messages), "window=1", "timeout=120000"});
    std::string line;
    // Waits longer than the client's own 120 s timeout, so the client can still report a run it
    // gave up on.
    if (!client.until("\"done\"", line, 180000)) return 0;
    double ms = atof(kuvtest::json_field(line, "elapsed_ms").c_str());
    int acked = atoi(kuvtest::json_field(line, "acked").c_str());
    if (acked != messages) failures++;
    client.wait(5000);
    // 1000 answers in 500 ms give 2000 a second; a zero time gives 0, which run() treats as a
    // failed pass.
    return ms > 0 ? acked / (ms / 1000.0) : 0;
}

void run(benchmark::State &state, int kind) {
    if (!kuvtest::NodePeer::missing().empty()) {
        state.SkipWithError(kuvtest::NodePeer::missing().c_str());
        return;
    }
    if (!start()) {
        state.SkipWithError("kuvd did not start");
        return;
    }
    for (auto _ : state) {
        double rate = kind == 0 ? smpp_run() : qrp_run(kind == 2);
        if (rate <= 0) {
            state.SkipWithError("a run failed");
            return;
        }
        // Turns the rate back into seconds for the manual timer: 1000 messages at 2000 a second
        // count as 0.5 s.
        state.SetIterationTime(messages / rate);
        (kind == 0 ? smpp_rates : kind == 1 ? single_rates : batch_rates).push_back(rate);
        state.counters["msgs/s"] = rate;
    }
}

void BM_smpp_one_at_a_time(benchmark::State &state) {
    run(state, 0);
}
void BM_qrp_one_at_a_time(benchmark::State &state) {
    run(state, 1);
}
void BM_qrp_batch(benchmark::State &state) {
    run(state, 2);
}
BENCHMARK(BM_smpp_one_at_a_time)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_qrp_one_at_a_time)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_qrp_batch)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char **argv) {
    if (kuvbench::brief_run(argc, argv)) messages = 50;
    if (!kuvbench::run_repeated(argc, argv, 3)) return 1;
    // The daemon stops while the fake SMSC it sends to is still up.
    if (kuvd) kuvd->stop();
    kuvd.reset();
    smsc.reset();
    double smpp = kuvbench::median(smpp_rates), single = kuvbench::median(single_rates),
           batch = kuvbench::median(batch_rates);
    // Both ratios divide by these medians, so a road without a figure ends the program with status
    // 1.
    if (smpp <= 0 || single <= 0 || batch <= 0) {
        printf("\nqrp road: no figures\n");
        return 1;
    }
    printf("\nqrp road (%d messages a run, medians of %zu runs):\n", messages, single_rates.size());
    printf(
        "  one at a time: SENDMESSAGE %.0f msg/s, SMPP submit_sm %.0f msg/s, ratio %.2f "
        "(goal >= 0.80)\n",
        single, smpp, single / smpp);
    printf("  batch %.0f msg/s, %.2f times SENDMESSAGE one at a time (goal >= 1.50)\n", batch,
           batch / single);
    printf("  %s\n", failures == 0 ? "every message accepted" : "SOME MESSAGES FAILED");
    // Only failed messages decide the exit status; a ratio below its goal is printed and still
    // returns 0.
    return failures == 0 ? 0 : 1;
}
