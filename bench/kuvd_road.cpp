// The message road end to end, measured against the machine's own SMPP speed. The libsmpp34
// load peer (bench/smppload) plays both ends: a client with N sessions, a window of 100 each,
// receipts requested, and a fake SMSC that answers every submit_sm at once and sends an SMPP
// 3.4 receipt right behind. Each session count is run twice, one right after the other: the
// client straight to the fake SMSC (the direct loop, the baseline) and the client through kuvd
// (incoming SMPP with a users file, ROUTE to the outgoing SMPP connector with four instances,
// so that the fake SMSC sees as many sessions as in the direct loop of four, receipts
// supported, LevelDB stores, PERSISTFILES and PERSISTDLRS on). The daemon's own defaults stay
// as they are, IDWINDOW and DLR_DELAY included: the figure is what an operator gets out of the
// box.
// Printed at the end, for 1, 2, 4 and 8 client sessions: messages a second each way, the
// ratio through kuvd / direct (the gateway aims at 0.20 or more), the latency kuvd adds
// from submit_sm to receipt (p50, p99), the receipts matched (each exactly once), the receipts
// read before their message's submit_sm_resp on its own session ("early": a client sees that
// order, so it must stay 0) and on another session ("elsewhere": the peer reads its sessions in
// turn, so that is its own read order), and the CPU kuvd used (cores, microseconds a message).
// The steady columns take the rate of the receipts' flow between a tenth and nine tenths of
// them (the peer's flow_ms): DLR_DELAY holds every report a second by default, which adds that
// second once to the whole run's time however long it is, and those columns leave it out. A
// brief run (scripts/test) checks the road with few messages at 1 and 8 sessions only;
// KUV_ROAD_MESSAGES sets the messages per run and KUV_ROAD_KUVD another kuvd program. For
// finding where the time goes, KUV_ROAD_GENERAL puts lines before the daemon's settings (the first
// value of a setting is the one read, so "PERSISTFILES=0" or "DLR_DELAY=0" there take the stores or
// the hold out of the figure) and KUV_ROAD_OUT puts lines before the outgoing connector's (a
// WINDOWSIZE there is the one read); KUV_ROAD_OUT_INSTANCES sets its instances (four by default).
// Beside msgs/s (to the last receipt) each run prints answered/s (to the last submit_sm_resp): how
// fast kuvd takes messages in, apart from how fast they go out and their receipts come back.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "smppload/loadpeer.h"

// KUV_ROAD_KUVD runs another build of kuvd on the same road (a before-and-after comparison).
static const char *road_kuvd_bin() {
    const char *other = getenv("KUV_ROAD_KUVD");
    return other && *other ? other : KUVD_DEFAULT_BIN;
}
#define KUVD_BIN road_kuvd_bin()
#include "e2e/kuvd_stand.h"

namespace {

const std::vector<int> kSessions = {1, 2, 4, 8};
std::vector<int> sessions_run = kSessions;
const int window = 100;
// Per run; a brief run (scripts/test) sends fewer. DLR_DELAY holds every report a second, once
// a run: at this many messages that second is a fraction of a run, not most of it.
int messages = 400000;

struct Run {
    bool done = false;  // the client's line came
    std::string why;
    double sent = 0, acked = 0, failed = 0, receipts = 0, early = 0, early_elsewhere = 0,
           unknown = 0, pending = 0, duplicate = 0, mismatch = 0, elapsed_ms = 0, dlr_p50 = 0,
           dlr_p99 = 0, dlr_max = 0, resp_p50 = 0, resp_p99 = 0, resp_max = 0, answered_ms = 0,
           flow_ms = 0, flow_n = 0;
    double cpu_s = 0;  // kuvd's CPU time over the run (through kuvd only)
    double rate() const { return elapsed_ms > 0 ? acked / (elapsed_ms / 1000.0) : 0; }
    double steady_rate() const { return flow_ms > 0 ? flow_n / (flow_ms / 1000.0) : 0; }
    bool whole() const {
        return done && why == "complete" && failed == 0 && acked == sent && receipts == acked &&
               duplicate == 0 && unknown == 0 && mismatch == 0;
    }
};

std::unique_ptr<kuvbench::LoadPeer> smsc;
int smsc_port = -1;
std::unique_ptr<kuvtest::KuvdStand> kuvd;
std::map<int, Run> direct_runs, kuvd_runs;  // by sessions
std::string failure;

bool start_smsc() {
    if (smsc) return smsc_port > 0;
    smsc = std::make_unique<kuvbench::LoadPeer>(std::vector<std::string>{"smsc"});
    std::string line;
    if (smsc->until("listening", line, 10000)) smsc_port = int(kuvbench::json_number(line, "port"));
    return smsc_port > 0;
}

bool start_kuvd() {
    if (kuvd) return kuvd->alive();
    if (!start_smsc()) return false;
    int key = 0x6e000000 | ((getpid() & 0xffff) << 8);
    // What an operator writes for this road: the stores, receipts on the outgoing side and a
    // window as deep as the client's. The log levels keep a line per message out of the figure.
    const char *extra_general = getenv("KUV_ROAD_GENERAL");
    const char *extra_out = getenv("KUV_ROAD_OUT");
    const std::string general =
        std::string(extra_general ? extra_general : "") +
        "BACKEND=LEVELDB\nPERSISTFILES=1\nPERSISTDLRS=1\n"
        "LOGLEVEL=WARNING\nCONNECTOR_LOGLEVEL=WARNING\nDLR_LOGLEVEL=WARNING\n";
    const std::string win = "WINDOWSIZE=" + std::to_string(window) + "\n";
    kuvd = std::make_unique<kuvtest::KuvdStand>(
        key, smsc_port, "bench secret ROUTE=out\n", general, win,
        std::string(extra_out ? extra_out : "") + win + "DLR_SUPPORT=1\n");
    // The incoming side has an instance for each client session of the largest run (the
    // stand's section has four; the first value of a setting is the one read).
    std::string cfg = kuvd->dir().read("server.cfg");
    size_t at = cfg.find("INSTANCES=4\n");
    if (at == std::string::npos) return false;
    cfg.replace(at, 12, "INSTANCES=" + std::to_string(kSessions.back()) + "\n");
    // The outgoing side binds four times, as an operator whose clients come with four sessions
    // binds to the message centre (the stand's section has one).
    const char *out_instances = getenv("KUV_ROAD_OUT_INSTANCES");
    at = cfg.find("INSTANCES=1\n");
    if (at == std::string::npos) return false;
    cfg.replace(at, 12, "INSTANCES=" + std::string(out_instances ? out_instances : "4") + "\n");
    kuvd->dir().write("server.cfg", cfg);
    return kuvd->start();
}

// The CPU seconds a process has used (user and system), from /proc; 0 when unreadable.
double cpu_seconds(pid_t pid) {
    FILE *f = fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
    if (!f) return 0;
    char buf[1024];
    size_t n = fread(buf, 1, sizeof buf - 1, f);
    fclose(f);
    buf[n] = 0;
    const char *p = strrchr(buf, ')');  // the command name may hold spaces
    unsigned long utime = 0, stime = 0;
    if (!p ||
        sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime, &stime) != 2)
        return 0;
    return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

Run run_client(int port, int sessions) {
    Run r;
    kuvbench::LoadPeer client({"client", std::to_string(port), "system_id=bench", "password=secret",
                               "n=" + std::to_string(messages),
                               "sessions=" + std::to_string(sessions),
                               "window=" + std::to_string(window), "receipts=1", "timeout=300000"});
    std::string line;
    if (!client.until("\"done\"", line, 330000)) return r;
    r.done = true;
    size_t w = line.find("\"why\":\"");
    if (w != std::string::npos) r.why = line.substr(w + 7, line.find('"', w + 7) - w - 7);
    auto num = [&](const char *k) { return kuvbench::json_number(line, k); };
    r.sent = num("sent"), r.acked = num("acked"), r.failed = num("failed");
    r.receipts = num("receipts"), r.early = num("early"), r.unknown = num("unknown");
    r.early_elsewhere = num("early_elsewhere");
    r.pending = num("pending"), r.duplicate = num("duplicate");
    r.mismatch = num("decode_mismatch");
    r.elapsed_ms = num("elapsed_ms"), r.dlr_p50 = num("dlr_p50"), r.dlr_p99 = num("dlr_p99");
    r.resp_p50 = num("resp_p50"), r.resp_p99 = num("resp_p99"), r.resp_max = num("resp_max");
    r.dlr_max = num("dlr_max"), r.answered_ms = num("answered_ms");
    r.flow_ms = num("flow_ms"), r.flow_n = num("flow_n");
    client.wait(5000);
    return r;
}

void BM_road(benchmark::State &state, bool through_kuvd) {
    int sessions = int(state.range(0));
    if (!(through_kuvd ? start_kuvd() : start_smsc())) {
        failure = through_kuvd ? "kuvd did not start" : "the fake SMSC did not start";
        state.SkipWithError(failure.c_str());
        return;
    }
    // The outgoing connector connects when the first message comes and rests a moment before
    // it does: a few messages before the first measured run keep that start-up out of it.
    static bool warmed = false;
    if (through_kuvd && !warmed) {
        int measured = messages;
        messages = 100;
        Run w = run_client(kuvd->in_port(), 1);
        messages = measured;
        if (!w.whole()) {
            failure = "the warm-up run through kuvd did not complete";
            state.SkipWithError(failure.c_str());
            return;
        }
        warmed = true;
    }
    for (auto _ : state) {
        double cpu0 = through_kuvd ? cpu_seconds(kuvd->pid()) : 0;
        Run r = run_client(through_kuvd ? kuvd->in_port() : smsc_port, sessions);
        if (through_kuvd) r.cpu_s = cpu_seconds(kuvd->pid()) - cpu0;
        if (r.elapsed_ms <= 0) {
            state.SkipWithError("the client did not finish");
            return;
        }
        state.SetIterationTime(r.elapsed_ms / 1000.0);
        (through_kuvd ? kuvd_runs : direct_runs)[sessions] = r;
        state.counters["msgs/s"] = r.rate();
        state.counters["steady_msgs/s"] = r.steady_rate();
        // The rate at which submit_sm are answered, receipts left out: the intake's pace.
        state.counters["answered/s"] = r.answered_ms > 0 ? r.acked / (r.answered_ms / 1000.0) : 0;
        state.counters["receipt_p99_ms"] = r.dlr_p99;
        // The slowest message shows a stall that the percentiles hide.
        state.counters["receipt_max_ms"] = r.dlr_max;
        // How long a submit_sm waits for its answer: the intake's share of the road.
        state.counters["resp_p50_ms"] = r.resp_p50;
        state.counters["resp_p99_ms"] = r.resp_p99;
        state.counters["resp_max_ms"] = r.resp_max;
        state.counters["receipts_missing"] = r.acked - r.receipts;
    }
}

}  // namespace

int main(int argc, char **argv) {
    for (int i = 1; i < argc; i++) {
        std::string s(argv[i]);
        // A brief run only checks that the road works.
        if (s.rfind("--benchmark_min_time=", 0) == 0 && atof(s.c_str() + 21) < 0.1) {
            messages = 200;
            sessions_run = {1, 8};
        }
    }
    if (const char *n = getenv("KUV_ROAD_MESSAGES")) messages = std::max(100, atoi(n));
    // Direct and through kuvd side by side for each session count, so that both figures of a
    // ratio see the same machine.
    for (int s : sessions_run) {
        benchmark::RegisterBenchmark("BM_road_direct", BM_road, false)
            ->Arg(s)
            ->Iterations(1)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark("BM_road_kuvd", BM_road, true)
            ->Arg(s)
            ->Iterations(1)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (kuvd) kuvd->stop();
    kuvd.reset();
    smsc.reset();

    if (direct_runs.empty() || kuvd_runs.empty()) {
        printf("\nroad: no figures (%s)\n", failure.empty() ? "a run failed" : failure.c_str());
        return 1;
    }
    printf(
        "\nroad (%d messages per run, window %d per session, receipts requested; kuvd with its "
        "default IDWINDOW and DLR_DELAY, LevelDB stores):\n",
        messages, window);
    printf("  %8s %13s %13s %8s %13s %13s %13s %13s %13s %18s %6s %9s %11s %11s\n", "sessions",
           "direct msg/s", "kuvd msg/s", "ratio", "steady direct", "steady kuvd", "steady ratio",
           "added p50 ms", "added p99 ms", "receipts matched", "early", "elsewhere", "kuvd cores",
           "kuvd us/msg");
    bool all_whole = true;
    for (int s : kSessions) {
        auto d = direct_runs.find(s), k = kuvd_runs.find(s);
        if (d == direct_runs.end() || k == kuvd_runs.end()) continue;
        all_whole &= d->second.whole() && k->second.whole();
        const Run &kr = k->second;
        printf(
            "  %8d %13.0f %13.0f %8.5f %13.0f %13.0f %13.5f %13.1f %13.1f %8.0f of %-6.0f %6.0f "
            "%9.0f "
            "%11.2f %11.0f\n",
            s, d->second.rate(), kr.rate(), kr.rate() / d->second.rate(), d->second.steady_rate(),
            kr.steady_rate(),
            d->second.steady_rate() > 0 ? kr.steady_rate() / d->second.steady_rate() : 0,
            kr.dlr_p50 - d->second.dlr_p50, kr.dlr_p99 - d->second.dlr_p99, kr.receipts, kr.acked,
            kr.early, kr.early_elsewhere,
            kr.elapsed_ms > 0 ? kr.cpu_s / (kr.elapsed_ms / 1000.0) : 0,
            kr.acked > 0 ? kr.cpu_s * 1e6 / kr.acked : 0);
    }
    printf("  goal: ratio >= 0.20; every receipt matched once: %s\n",
           all_whole ? "yes" : "NO (a run lost answers or receipts)");
    return all_whole ? 0 : 1;
}
