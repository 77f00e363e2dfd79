// Mail into the daemon at speed: one SMTP session hands kuvd 2000 mails (MAIL, RCPT, DATA,
// each answered before the next) on an INCOMING SMTP connector, which routes each to an
// OUTGOING SMPP connector and an npm fake SMSC. The baseline is the npm smpp client
// submitting as many submit_sm to an INCOMING SMPP connector of the same daemon, one at a
// time (window 1, as SMTP without pipelining), in the same run. The printed rate is mails per
// second as a share of submit_sm per second (the target is at least 0.5).
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "e2e/kuvd_stand.h"
#include "support/nodepeer.h"

#ifndef KUVD_BIN
#error "KUVD_BIN names the kuvd program"
#endif

namespace {

using kuvtest::free_port;
using kuvtest::run_kuvd;

constexpr int kMessages = 2000;

// Starts the whole test bench: the fake SMSC, a directory with its configuration, then kuvd.
// Members are initialised in the order they are declared, so the SMSC is launched and both ports
// are chosen before the constructor body writes them into server.cfg. An early return leaves up
// false, which run() turns into a skipped benchmark.
struct Daemon {
    kuvtest::NodePeer smsc{"smpp-bench.js", {"server"}};
    std::string dir;
    // The shared memory key is a fixed top byte, the low 16 bits of the process id, and a zero low
    // byte: pid 0x1234 gives 0x69123400. Two runs at the same time so get different keys unless
    // their pids agree in those 16 bits.
    int key = 0x69000000 | ((getpid() & 0xffff) << 8);
    int smpp_port = free_port(), smtp_port = free_port();
    bool up = false;
    Daemon() {
        std::string line;
        // The SMSC reports its own port in the line that says it is listening, and the "out"
        // connector needs that port, so nothing can be configured before it arrives.
        if (!smsc.until("listening", line, 15000)) return;
        int smsc_port = std::atoi(kuvtest::json_field(line, "port").c_str());
        char tmpl[] = "/tmp/kuv-bench-mail-XXXXXX";
        const char *made = mkdtemp(tmpl);
        if (!made) return;
        // Set only once the directory exists; the destructor takes an empty dir to mean that there
        // is no daemon to stop and nothing to delete.
        dir = made;
        // The stream is a temporary, closed at the end of the statement, so the file is complete
        // before kuvd starts. User, password and route match what smpp_ms() logs in with and the
        // "out" connector below.
        std::ofstream(dir + "/users.txt") << "bench secret ROUTE=out\n";
        std::ofstream(dir + "/server.cfg")
            << "SHMKEY=" << key << "\nIDWINDOW=1000\nDLR_DELAY=0\n"
            << "CONNECTOR in <\nTYPE=INCOMING\nPROTOCOL=SMPP\nADDRESS=127.0.0.1:" << smpp_port
            << "\nINSTANCES=1\nUSERS=users.txt\n>\n"
            << "CONNECTOR mail <\nTYPE=INCOMING\nPROTOCOL=SMTP\nADDRESS=127.0.0.1:" << smtp_port
            << "\nINSTANCES=1\nROUTE=out\n>\n"
            << "CONNECTOR out <\nTYPE=OUTGOING\nPROTOCOL=SMPP\nADDRESS=127.0.0.1:" << smsc_port
            << "\nINSTANCES=1\nUSERNAME=kuv\nPASSWORD=pw\nOPS_MAXPENDING=100"
            << "\nOPS_MAXOUTSTANDING=100\n>\n";
        up = run_kuvd(dir, {}) == 0;
        // Waits until both listeners accept connections, at most 500 rounds of 20 ms, about 10 s.
        // If the start failed, up is tested first and the loop ends at once.
        for (int i = 0;
             up && i < 500 && !(kuvtest::port_open(smpp_port) && kuvtest::port_open(smtp_port));
             i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // kuvd is stopped before its directory goes, since the stop command runs in that directory.
    // The smsc member is destroyed after this body, so the peer outlives the daemon that is
    // connected to it.
    ~Daemon() {
        if (!dir.empty()) {
            run_kuvd(dir, {"--stop"});
            std::filesystem::remove_all(dir);
        }
        // With size 0 and no create flag, shmget only looks up an existing segment, and a negative
        // result means there is none left to remove.
        int id = shmget(key, 0, 0);
        if (id >= 0) shmctl(id, IPC_RMID, nullptr);
    }
};

// Created on the first call and kept until the program exits, so both benchmarks measure the same
// daemon. A failed start is not tried again: later callers see the same up == false.
Daemon &stand() {
    static Daemon d;
    return d;
}

// One reply (its last line's code), or -1.
int reply(int fd, std::string &buf) {
    // Whole lines are taken from buf first and the socket is read only when none is left. Bytes
    // after the line that is returned stay in buf, so one session must pass the same buffer to
    // every call.
    for (;;) {
        size_t nl;
        while ((nl = buf.find('\n')) != std::string::npos) {
            std::string line = buf.substr(0, nl);
            buf.erase(0, nl + 1);
            // In a multi-line reply "250-SIZE" is followed by more and "250 OK" is the last line,
            // so a dash in fourth place means read on.
            if (line.size() >= 4 && line[3] == '-') continue;
            return std::atoi(line.c_str());
        }
        char b[4096];
        ssize_t n = read(fd, b, sizeof b);
        // End of stream and read errors both give -1, which equals no code that a caller waits
        // for.
        if (n <= 0) return -1;
        buf.append(b, size_t(n));
    }
}

// Sends one command and waits for its answer, which keeps the session in lockstep. A short write
// counts as failure, and then no reply is awaited.
bool say(int fd, std::string &buf, const std::string &text, int want) {
    return write(fd, text.data(), text.size()) == ssize_t(text.size()) && reply(fd, buf) == want;
}

// The milliseconds of kMessages mails over one session, or -1.
double smtp_ms(int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(uint16_t(port));
    std::string buf;
    double ms = -1;
    // The greeting must be read before EHLO, or its 220 would be taken for the answer to EHLO.
    // Connection and greeting lie before the clock starts.
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 && reply(fd, buf) == 220 &&
        say(fd, buf, "EHLO bench\r\n", 250)) {
        auto start = std::chrono::steady_clock::now();
        int ok = 0;
        for (int i = 0; i < kMessages; i++) {
            // DATA is answered with 354, and the 250 for the mail itself comes only after the line
            // with the single dot. The first unexpected code ends the batch.
            if (!say(fd, buf, "MAIL FROM:<4911@a.example>\r\n", 250) ||
                !say(fd, buf, "RCPT TO:<4922@b.example>\r\n", 250) ||
                !say(fd, buf, "DATA\r\n", 354) ||
                !say(fd, buf, "Subject: bench\r\n\r\nhello from the bench\r\n.\r\n", 250))
                break;
            ok++;
        }
        // Only a complete batch gets a time; a session that broke off after 1999 mails returns -1.
        // QUIT comes after the clock is read and its answer does not matter.
        if (ok == kMessages)
            ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                     .count();
        say(fd, buf, "QUIT\r\n", 221);
    }
    close(fd);
    return ms;
}

// Runs the submit_sm batch in a node process and returns the milliseconds that the client reports,
// not a time taken here. A client that is not done within five minutes, or that counts any
// failure, gives -1.
double smpp_ms(int port) {
    kuvtest::NodePeer client("smpp-bench.js", {"client", std::to_string(port),
                                               std::to_string(kMessages), "1", "bench", "secret"});
    std::string line;
    if (!client.until("\"done\"", line, 300000)) return -1;
    client.wait(10000);
    if (kuvtest::json_field(line, "failed") != "0") return -1;
    return std::atof(kuvtest::json_field(line, "ms").c_str());
}

// The body of both benchmarks. The check for node must come before stand(), whose constructor
// already launches a node process.
void run(benchmark::State &state, bool smtp) {
    if (!kuvtest::NodePeer::missing().empty()) {
        state.SkipWithError("node or the npm smpp package is missing");
        return;
    }
    Daemon &d = stand();
    if (!d.up) {
        state.SkipWithError("kuvd did not start");
        return;
    }
    for (auto _ : state) {
        double ms = smtp ? smtp_ms(d.smtp_port) : smpp_ms(d.smpp_port);
        if (ms < 0) {
            state.SkipWithError("the client did not finish");
            break;
        }
        // Manual time is given in seconds: a batch of 1500 ms is recorded as 1.5, and the item
        // rate becomes 2000 / 1.5, about 1333 per second.
        state.SetIterationTime(ms / 1000.0);
    }
    state.SetItemsProcessed(state.iterations() * kMessages);
}

void BM_submit_sm_into_kuvd(benchmark::State &state) {
    run(state, false);
}
void BM_mail_into_kuvd(benchmark::State &state) {
    run(state, true);
}
// One batch is one iteration. Iterations(1) and UseManualTime() add "/iterations:1/manual_time" to
// the name, and main() looks the results up under that full name.
BENCHMARK(BM_submit_sm_into_kuvd)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_mail_into_kuvd)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

class TimeReporter : public benchmark::ConsoleReporter {
   public:
    // Time per iteration by full benchmark name. Both benchmarks report in milliseconds, so the
    // values can be divided directly; a later run of the same name replaces the earlier one.
    std::map<std::string, double> times;
    void ReportRuns(const std::vector<Run> &runs) override {
        for (const Run &r : runs)
            if (!r.error_occurred) times[r.benchmark_name()] = r.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }
};

}  // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    TimeReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const char *cand = "BM_mail_into_kuvd/iterations:1/manual_time";
    const char *base = "BM_submit_sm_into_kuvd/iterations:1/manual_time";
    auto c = reporter.times.find(cand), b = reporter.times.find(base);
    std::printf("\nratios (time of candidate / time of baseline, same run):\n");
    // Both sides move the same number of messages, so the rate ratio is the inverse of the time
    // ratio: 1600 ms for mail against 800 ms for submit_sm prints 2.00 and 0.50. If a filter or an
    // error left one side out, nothing is printed.
    if (c != reporter.times.end() && b != reporter.times.end() && b->second > 0)
        std::printf("  %-42s / %-46s = %6.2f (mails per second %.2f of submit_sm per second)\n",
                    cand, base, c->second / b->second, b->second / c->second);
    benchmark::Shutdown();
    return 0;
}
