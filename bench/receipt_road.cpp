// Messages with a receipt each through kuvd (an npm smpp client on an incoming SMPP connector,
// an npm fake SMSC behind an outgoing one), against the same client talking to the same SMSC
// directly: the time until every submit_sm is answered and every receipt is back. Target: the
// gateway keeps at least 0.6 of the direct rate (a time ratio of at most 1.67).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <cstdio>

#include "support/ports.h"

#ifndef KUVD_BIN
#error "KUVD_BIN names the kuvd program under test"
#endif

namespace {

using kuvtest::free_port;

using namespace std::chrono_literals;

constexpr int kMessages = 200;
const std::string kNodeDir = KUV_SOURCE_DIR "/tests/support/node";

// A child with its stdout on a pipe; env KUVDIR when dir is given.
pid_t spawn(const std::vector<std::string> &args, const std::string &dir, int *outfd) {
    int p[2] = {-1, -1};
    if (outfd && pipe(p) != 0) return -1;
    pid_t pid = fork();
    if (pid == 0) {
        if (outfd) {
            dup2(p[1], 1);
            close(p[0]);
            close(p[1]);
        }
        int devnull = open("/dev/null", O_WRONLY);
        if (devnull >= 0) {
            if (!outfd) dup2(devnull, 1);
            dup2(devnull, 2);
        }
        if (!dir.empty()) setenv("KUVDIR", dir.c_str(), 1);
        std::vector<char *> argv;
        for (const auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    if (outfd) {
        close(p[1]);
        *outfd = p[0];
    }
    return pid;
}

// Waits at most limit for the child; its exit status, or -1 (killed) at the deadline.
int finish(pid_t pid, std::chrono::seconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    int st = 0;
    while (std::chrono::steady_clock::now() < end) {
        if (waitpid(pid, &st, WNOHANG) == pid) return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        std::this_thread::sleep_for(5ms);
    }
    kill(pid, SIGKILL);
    waitpid(pid, &st, 0);
    return -1;
}

// The first line of fd that holds text, within ms.
std::string line_with(int fd, const std::string &text, int ms) {
    std::string buf;
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
        pollfd pfd{fd, POLLIN, 0};
        if (poll(&pfd, 1, 100) <= 0) continue;
        char c[512];
        ssize_t n = read(fd, c, sizeof c);
        if (n <= 0) break;
        buf.append(c, size_t(n));
        size_t nl;
        while ((nl = buf.find('\n')) != std::string::npos) {
            std::string l = buf.substr(0, nl);
            buf.erase(0, nl + 1);
            if (l.find(text) != std::string::npos) return l;
        }
    }
    return std::string();
}

std::string number_after(const std::string &line, const std::string &key) {
    size_t at = line.find("\"" + key + "\":");
    if (at == std::string::npos) return std::string();
    at += key.size() + 3;
    size_t e = line.find_first_not_of("0123456789", at);
    return line.substr(at, e - at);
}

// The SMSC and the gateway, started once for the whole program and stopped at its end.
struct Road {
    std::string dir, why;
    pid_t smsc = -1;
    int smsc_out = -1, smsc_port = -1, in_port = -1, shmkey = 0;

    Road() {
        if (system("command -v node >/dev/null 2>&1") != 0 ||
            access((kNodeDir + "/node_modules/smpp").c_str(), F_OK) != 0) {
            why = "node or the npm smpp package is missing (scripts/setup installs them)";
            return;
        }
        char tmpl[] = "/tmp/kuvbench.XXXXXX";
        if (!mkdtemp(tmpl)) {
            why = "no temporary folder";
            return;
        }
        dir = tmpl;
        mkdir((dir + "/log").c_str(), 0700);
        mkdir((dir + "/spool").c_str(), 0700);
        smsc = spawn({"node", kNodeDir + "/smpp-receipts.js", "tlv"}, "", &smsc_out);
        smsc_port = atoi(number_after(line_with(smsc_out, "listening", 15000), "port").c_str());
        in_port = free_port();
        if (smsc_port <= 0 || in_port <= 0) {
            why = "the npm SMSC did not start";
            return;
        }
        shmkey = 0x6a000000 | ((getpid() & 0xffff) << 8);
        std::ofstream(dir + "/users.txt") << "alice secret ROUTE=out\n";
        std::ofstream(dir + "/server.cfg")
            << "SHMKEY=" << shmkey
            << "\nIDWINDOW=1000\nDLR_DELAY=0\nCONNECTOR in <\nTYPE=INCOMING\nPROTOCOL=SMPP\n"
            << "ADDRESS=127.0.0.1:" << in_port << "\nINSTANCES=1\nUSERS=users.txt\nWINDOWSIZE=10\n"
            << ">\nCONNECTOR out <\nTYPE=OUTGOING\nPROTOCOL=SMPP\n"
            << "ADDRESS=127.0.0.1:" << smsc_port
            << "\nINSTANCES=1\nUSERNAME=kuv\nPASSWORD=pw\nWINDOWSIZE=10\n"
            << ">\n";
        if (finish(spawn({KUVD_BIN}, dir, nullptr), 30s) != 0) why = "kuvd did not start";
        std::this_thread::sleep_for(1500ms);  // the outgoing instance binds after its pause
    }
    ~Road() {
        if (shmkey) {
            finish(spawn({KUVD_BIN, "--stop"}, dir, nullptr), 30s);
            int id = shmget(shmkey, 0, 0);
            if (id >= 0) shmctl(id, IPC_RMID, nullptr);
        }
        if (smsc > 0) {
            kill(smsc, SIGTERM);
            finish(smsc, 5s);
        }
        if (smsc_out >= 0) close(smsc_out);
        if (!dir.empty()) system(("rm -rf '" + dir + "'").c_str());
    }
};

Road &road() {
    static Road r;
    return r;
}

// One client run of kMessages messages to the port; false when it did not get everything.
bool run_client(int port) {
    pid_t c = spawn({"node", kNodeDir + "/smpp-receipts.js", "client", std::to_string(port),
                     std::to_string(kMessages)},
                    "", nullptr);
    return finish(c, 120s) == 0;
}

void run(benchmark::State &state, bool through_gateway) {
    Road &r = road();
    if (!r.why.empty()) {
        state.SkipWithError(r.why.c_str());
        return;
    }
    for (auto _ : state) {
        if (!run_client(through_gateway ? r.in_port : r.smsc_port)) {
            state.SkipWithError("the client did not get every response and receipt");
            return;
        }
    }
    state.SetItemsProcessed(state.iterations() * kMessages);
}

void BM_gateway_receipts(benchmark::State &state) {
    run(state, true);
}
void BM_direct_receipts(benchmark::State &state) {
    run(state, false);
}

}  // namespace

BENCHMARK(BM_gateway_receipts)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_direct_receipts)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

namespace {

// The processes do the work, so the figures are wall-clock times, not this program's CPU.
class WallReporter : public benchmark::ConsoleReporter {
   public:
    double gateway = 0, direct = 0;
    void ReportRuns(const std::vector<Run> &runs) override {
        for (const Run &r : runs) {
            if (r.error_occurred || r.run_type != Run::RT_Iteration) continue;
            std::string name = r.run_name.str();
            if (name.rfind("BM_gateway_receipts", 0) == 0) gateway = r.GetAdjustedRealTime();
            if (name.rfind("BM_direct_receipts", 0) == 0) direct = r.GetAdjustedRealTime();
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

}  // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    WallReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    if (reporter.gateway > 0 && reporter.direct > 0)
        std::printf("\nrate through the gateway / direct rate, same run = %.2f\n",
                    reporter.direct / reporter.gateway);
    benchmark::Shutdown();
    return 0;
}
