// Messages through an external-program worker (one RUN: the block sent, the program forked by
// the worker, its status and output read back) against forking and executing the same script
// from here with the same input on a pipe. The worker's price is its socket round trips; read
// the ratio printed at the end (times, so 2 means half the messages per second).
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "foundation/log.h"
#include "ratio.h"
#include "webmail/webmail.h"

// Times batches of 50 script runs, once through a long-lived worker reached over a descriptor and
// once by fork and execve from this process. Both use one fixture, which writes the script, starts
// the worker and tells it the script's path before the first timed loop. A run counts as good when
// its status is 0, and main prints the ratio of the two times.
extern char **environ;

namespace {

// Messages per iteration, so a reported time covers 50 of them: 100 ms means 2 ms a message.
constexpr int kMessages = 50;
const std::string kInput = "1\t12345\n25\t0\n2\t4911\n8\t4922\n28\t1\n16\t68656C6C6F\n";

struct Fixture {
    std::string dir, program;
    int fd = -1;
    Fixture() {
        xloglevel = -1;
        char tmpl[] = "/tmp/kuv-bench-yoq-XXXXXX";
        dir = mkdtemp(tmpl) ? tmpl : "/tmp";
        program = dir + "/ok.sh";
        FILE *f = fopen(program.c_str(), "w");
        if (f) {
            fputs("#!/bin/sh\ncat >/dev/null\necho OK\n", f);
            fclose(f);
        }
        // A file made by fopen has no execute permission, and both ways of running the script need
        // it.
        chmod(program.c_str(), 0755);
        yoqhelper_init();
        fd = yoqhelper_connect();
        // Each command's integer reply is read before the next command goes out, which keeps
        // requests and replies in step on the one stream.
        yoqhelper_writebyte(fd, YOQ_CMD_FORK);
        yoqhelper_readint(fd);
        yoqhelper_writebyte(fd, YOQ_CMD_PATH);
        yoqhelper_writebuf(fd, program.data(), int(program.size()));
        yoqhelper_readint(fd);
    }
    ~Fixture() {
        yoqhelper_stop_one(fd);
        close(fd);
        yoqhelper_shutdown();
        // The script goes first, since rmdir removes only an empty directory.
        unlink(program.c_str());
        rmdir(dir.c_str());
    }
};

// Built on first use and kept until the process exits, so repeated calls of the benchmarks share
// one worker.
Fixture &fx() {
    static Fixture f;
    return f;
}

void BM_YoqWorker(benchmark::State &state) {
    Fixture &f = fx();
    for (auto _ : state) {
        int ok = 0;
        for (int i = 0; i < kMessages; i++) {
            yoqhelper_writebyte(f.fd, YOQ_CMD_RUN);
            yoqhelper_writebuf(f.fd, kInput.data(), int(kInput.size()));
            // This first integer is not used, but it must be taken off the stream before the
            // status and the output length.
            yoqhelper_readint(f.fd);
            int status = yoqhelper_readint(f.fd);
            int len = yoqhelper_readint(f.fd);
            char buf[64];
            if (len > 0 && len <= int(sizeof buf) && read(f.fd, buf, size_t(len)) == len &&
                status == 0)
                ok++;
        }
        benchmark::DoNotOptimize(ok);
    }
}

void BM_ForkExec(benchmark::State &state) {
    Fixture &f = fx();
    for (auto _ : state) {
        int ok = 0;
        for (int i = 0; i < kMessages; i++) {
            int in[2], out[2];
            if (pipe(in) != 0) continue;
            if (pipe(out) != 0) {
                close(in[0]);
                close(in[1]);
                continue;
            }
            pid_t pid = fork();
            if (pid == 0) {
                dup2(in[0], 0);
                dup2(out[1], 1);
                // Also closes the child's copy of the input pipe's write end; otherwise the
                // script's cat would never see end of file.
                closefrom(3);
                char *argv[] = {const_cast<char *>(f.program.c_str()), nullptr};
                execve(f.program.c_str(), argv, environ);
                _exit(127);
            }
            close(in[0]);
            // Without this close the read loop below would wait forever, as this process would
            // itself hold a writer open.
            close(out[1]);
            (void)!write(in[1], kInput.data(), kInput.size());
            close(in[1]);
            char buf[64];
            // Drained to end of file before waitpid, so the script cannot block on a full pipe.
            while (read(out[0], buf, sizeof buf) > 0) {
            }
            close(out[0]);
            int status = -1;
            if (pid > 0 && waitpid(pid, &status, 0) == pid && status == 0) ok++;
        }
        benchmark::DoNotOptimize(ok);
    }
}

}  // namespace

// Real time is used because the work happens in other processes; it also adds the /real_time
// suffix that main looks up.
BENCHMARK(BM_YoqWorker)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ForkExec)->Unit(benchmark::kMillisecond)->UseRealTime();

int main(int argc, char **argv) {
    return kuvbench::run_with_ratios(argc, argv,
                                     {{"BM_YoqWorker/real_time", "BM_ForkExec/real_time"}});
}
