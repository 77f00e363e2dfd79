// Delivery to a client through kuvd: messages queued for one user, fetched over QRP with
// REQUESTMESSAGE (one pushed SENDMESSAGE and its answer at a time) against the same number
// queued for the same user on the SMPP connector and drained by an npm smpp receiver answering
// each deliver_sm. Both start from a full queue; the QRP rate aims at 0.5 of the SMPP one or
// more. All in the same run.
#include <benchmark/benchmark.h>
#include <unistd.h>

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

int messages = 1000;  // per run; a brief run (scripts/test) fetches fewer

std::unique_ptr<kuvtest::KuvdStand> kuvd;
int qrp_port = -1;
std::vector<double> qrp_rates, smpp_rates;
int failures = 0;

bool start() {
    if (kuvd) return kuvd->alive();
    qrp_port = kuvtest::free_port();
    int key = 0x6a000000 | ((getpid() & 0xffff) << 8);
    kuvd = std::make_unique<kuvtest::KuvdStand>(
        key, kuvtest::free_port(),
        "rx secret\ntoqrp feedpw ADMIN ROUTE=qrp\ntosmpp feedpw ADMIN ROUTE=in\n",
        "CONNECTOR qrp <\nTYPE=INCOMING\nPROTOCOL=QRP\nADDRESS=127.0.0.1:" +
            std::to_string(qrp_port) + "\nINSTANCES=2\nUSERS=users.txt\nALLOWROUTE=0\n>\n");
    if (!kuvd->start()) return false;
    for (int i = 0; i < 100 && !kuvtest::port_open(qrp_port); i++) usleep(50000);
    return true;
}

// Queues the run's messages for rx through the feeder's route; false when the batch failed.
bool feed(const char *feeder) {
    kuvtest::QrpClient c(qrp_port);
    if (c.call(1, {{22, feeder}, {23, "feedpw"}}).code() != 0) return false;
    if (c.call(4).code() != 0) return false;
    std::string stream;
    for (int i = 0; i < messages; i++) {
        char hex[32];
        snprintf(hex, sizeof hex, "72%08X", unsigned(i));
        stream += kuvtest::QrpClient::frame(
            2, {{2, "4911"}, {8, "4922" + std::to_string(i % 1000)}, {119, "rx"}, {16, hex}});
    }
    stream += kuvtest::QrpClient::frame(5, {});
    if (!c.send_raw(stream)) return false;
    kuvtest::QrpFrame r = c.read(120000);
    c.call(3);
    return r.op == 105 && r.code() == 0;
}

// Messages a second fetched one at a time by REQUESTMESSAGE; 0 when something failed.
double qrp_run() {
    if (!feed("toqrp")) return 0;
    kuvtest::QrpClient c(qrp_port);
    if (c.call(1, {{22, "rx"}, {23, "secret"}}).code() != 0) return 0;
    // The whole batch queued first, as for the receiver; QUEUESIZE 0 asks without taking.
    for (int i = 0; i < 500 && c.call(26, {{86, "0"}}).get(86) != std::to_string(messages); i++)
        usleep(10000);
    int got = 0;
    auto t0 = std::chrono::steady_clock::now();
    while (got < messages) {
        kuvtest::QrpFrame r = c.call(26, {{86, "1"}});
        kuvtest::QrpFrame push = c.read(30000);
        if (r.op != 126 || push.op != 2 || !c.send(102, {{40, "0"}})) {
            fprintf(stderr, "REQUESTMESSAGE: reply %d, push %d after %d\n", r.op, push.op, got);
            break;
        }
        got++;
    }
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    c.call(3);
    if (got != messages) return 0;
    return got / s;
}

// Messages a second drained by the npm receiver as deliver_sm; 0 when something failed.
double smpp_run() {
    if (!feed("tosmpp")) return 0;
    kuvtest::NodePeer rx("smpp-load.js",
                         {"receive", std::to_string(kuvd->in_port()), "system_id=rx",
                          "password=secret", "n=" + std::to_string(messages), "timeout=120000"});
    std::string line;
    if (!rx.until("\"done\"", line, 180000)) return 0;
    double ms = atof(kuvtest::json_field(line, "elapsed_ms").c_str());
    int got = atoi(kuvtest::json_field(line, "received").c_str());
    if (got != messages) failures++;
    rx.wait(5000);
    return ms > 0 ? got / (ms / 1000.0) : 0;
}

void run(benchmark::State &state, bool qrp) {
    if (!kuvtest::NodePeer::missing().empty()) {
        state.SkipWithError(kuvtest::NodePeer::missing().c_str());
        return;
    }
    if (!start()) {
        state.SkipWithError("kuvd did not start");
        return;
    }
    for (auto _ : state) {
        double rate = qrp ? qrp_run() : smpp_run();
        if (rate <= 0) {
            state.SkipWithError("a run failed");
            return;
        }
        state.SetIterationTime(messages / rate);
        (qrp ? qrp_rates : smpp_rates).push_back(rate);
        state.counters["msgs/s"] = rate;
    }
}

void BM_smpp_deliver_sm(benchmark::State &state) {
    run(state, false);
}
void BM_qrp_requestmessage(benchmark::State &state) {
    run(state, true);
}
BENCHMARK(BM_smpp_deliver_sm)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_qrp_requestmessage)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

int main(int argc, char **argv) {
    if (kuvbench::brief_run(argc, argv)) messages = 50;
    if (!kuvbench::run_repeated(argc, argv, 3)) return 1;
    if (kuvd) kuvd->stop();
    kuvd.reset();
    double smpp = kuvbench::median(smpp_rates), qrp = kuvbench::median(qrp_rates);
    if (smpp <= 0 || qrp <= 0) {
        printf("\nqrp delivery: no figures\n");
        return 1;
    }
    printf("\nqrp delivery (%d messages a run, medians of %zu runs):\n", messages,
           qrp_rates.size());
    printf("  REQUESTMESSAGE %.0f msg/s, SMPP deliver_sm %.0f msg/s, ratio %.2f (goal >= 0.50)\n",
           qrp, smpp, qrp / smpp);
    printf("  %s\n", failures == 0 ? "every message delivered" : "SOME MESSAGES LOST");
    return failures == 0 ? 0 : 1;
}
