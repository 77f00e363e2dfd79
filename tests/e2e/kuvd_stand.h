// A gateway on a test bench: kuvd in the foreground in a private base directory with its own
// control segment key, an incoming SMPP connector for the clients (users file users.txt) and
// an outgoing one towards a fake SMSC. The stand starts, stops, reloads and kills the daemon
// (its own child only) and removes what a killed daemon leaves behind. Shared by the
// end-to-end tests and the daemon's benchmark and crash runs.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/execplan.h"
#include "support/ports.h"
#include "support/testdir.h"

#ifndef KUVD_BIN
#error "KUVD_BIN names the kuvd program under test"
#endif

namespace kuvtest {

// Runs kuvd with args on the base directory dir and waits for it (at most limit); its exit
// status, or -1 when it did not end in time (it is then killed). quiet sends its standard
// output to /dev/null.
inline int run_kuvd(const std::string &dir, const std::vector<std::string> &args,
                    std::chrono::seconds limit = std::chrono::seconds(30), bool quiet = false) {
    ExecPlan plan(KUVD_BIN, args, {"KUVDIR=" + dir});
    pid_t pid = fork();
    if (pid == 0) {
        if (quiet) {
            int null = open("/dev/null", O_WRONLY);
            if (null >= 0) dup2(null, 1);
        }
        plan.exec();
    }
    auto end = std::chrono::steady_clock::now() + limit;
    int st = 0;
    while (std::chrono::steady_clock::now() < end) {
        if (waitpid(pid, &st, WNOHANG) == pid) return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    kill(pid, SIGKILL);
    waitpid(pid, &st, 0);
    return -1;
}

// What a stopped daemon of a test may leave: its control segment (key), when it could not
// remove it, and the detached children the test process (a subreaper) took over, reaped
// within 10 s.
inline void remove_segment_and_reap(int key) {
    int id = shmget(key, 0, 0);
    if (id >= 0) shmctl(id, IPC_RMID, nullptr);
    for (int i = 0; i < 200; i++) {
        int st;
        pid_t r = waitpid(-1, &st, WNOHANG);
        if (r < 0) break;
        if (r == 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

// The end of a detached daemon in the base directory dir: --stop, then what it left.
inline void end_detached_kuvd(const std::string &dir, int key) {
    run_kuvd(dir, {"--stop"});
    remove_segment_and_reap(key);
}

// What a run of kuvd said and how it ended (status -1: killed at the limit or by a signal).
struct KuvdRun {
    int status = -1;
    std::string out, err;
};

// Runs kuvd with args on the base directory dir, with extra environment lines ("NAME=value"),
// and collects its standard output and error; a run that outlives limit is killed.
inline KuvdRun run_kuvd_captured(const std::string &dir, const std::vector<std::string> &args,
                                 const std::vector<std::string> &env = {},
                                 std::chrono::seconds limit = std::chrono::seconds(30)) {
    KuvdRun r;
    int out[2], err[2];
    if (pipe(out) != 0) return r;
    if (pipe(err) != 0) {
        close(out[0]);
        close(out[1]);
        return r;
    }
    std::vector<std::string> vars{"KUVDIR=" + dir};
    vars.insert(vars.end(), env.begin(), env.end());
    ExecPlan plan(KUVD_BIN, args, vars);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        dup2(err[1], 2);
        close(out[0]), close(out[1]), close(err[0]), close(err[1]);
        plan.exec();
    }
    close(out[1]);
    close(err[1]);
    fcntl(out[0], F_SETFL, O_NONBLOCK);
    fcntl(err[0], F_SETFL, O_NONBLOCK);
    auto drain = [&] {
        char buf[4096];
        ssize_t n;
        while ((n = read(out[0], buf, sizeof buf)) > 0) r.out.append(buf, size_t(n));
        while ((n = read(err[0], buf, sizeof buf)) > 0) r.err.append(buf, size_t(n));
    };
    auto end = std::chrono::steady_clock::now() + limit;
    int st = 0;
    bool done = false;
    while (std::chrono::steady_clock::now() < end) {
        drain();
        if (waitpid(pid, &st, WNOHANG) == pid) {
            done = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!done) {
        kill(pid, SIGKILL);
        waitpid(pid, &st, 0);
    }
    drain();
    close(out[0]);
    close(err[0]);
    if (done && WIFEXITED(st)) r.status = WEXITSTATUS(st);
    return r;
}

// An incoming connector's section for a stand's extra_general: the protocol on 127.0.0.1:port,
// its accounts from users.txt, then the lines of extra.
inline std::string incoming_section(const std::string &name, const std::string &protocol, int port,
                                    int instances, const std::string &extra = "") {
    return "CONNECTOR " + name + " <\nTYPE=INCOMING\nPROTOCOL=" + protocol +
           "\nADDRESS=127.0.0.1:" + std::to_string(port) +
           "\nINSTANCES=" + std::to_string(instances) + "\nUSERS=users.txt\n" + extra + ">\n";
}

// What a reload adds to a stand's configuration so that it is held while it changes the
// connectors: spare outgoing connectors towards port (the list grows by as many) and the test
// plugin's section "late" (library), whose reading by the refresh waits for the file go2 of
// the base directory; its calls are noted in the file calls.
inline std::string held_refresh_sections(const std::string &library, const std::string &calls,
                                         int port, int spares = 16) {
    std::string s;
    for (int i = 0; i < spares; i++)
        s += "CONNECTOR spare" + std::to_string(i) +
             " <\nTYPE=OUTGOING\nPROTOCOL=SMPP\nADDRESS=127.0.0.1:" + std::to_string(port) +
             "\nINSTANCES=1\nUSERNAME=kuv\nPASSWORD=pw\n>\n";
    return s + "PLUGIN late <\nLIBRARY=" + library + "\nCONFIG=log=" + calls +
           " hold=create_config go=go2\n>\n";
}

class KuvdStand {
   public:
    // key: the SHMKEY of this stand; smsc_port: where the outgoing connector connects.
    // Lines given are added to the general section and to each connector's section.
    KuvdStand(int key, int smsc_port, const std::string &users = "alice secret ROUTE=out\n",
              const std::string &extra_general = "", const std::string &extra_in = "",
              const std::string &extra_out = "")
        : key_(key) {
        in_port_ = free_port();
        dir_.write("users.txt", users);
        dir_.write("server.cfg",
                   "SHMKEY=" + std::to_string(key) + "\n" + extra_general +
                       "CONNECTOR in <\nTYPE=INCOMING\nPROTOCOL=SMPP\n"
                       "ADDRESS=127.0.0.1:" +
                       std::to_string(in_port_) + "\nINSTANCES=4\nUSERS=users.txt\n" + extra_in +
                       ">\n"
                       "CONNECTOR out <\nTYPE=OUTGOING\nPROTOCOL=SMPP\n"
                       "ADDRESS=127.0.0.1:" +
                       std::to_string(smsc_port) + "\nINSTANCES=1\nUSERNAME=kuv\nPASSWORD=pw\n" +
                       extra_out + ">\n");
    }
    ~KuvdStand() {
        stop();
        remove_segment();
    }
    KuvdStand(const KuvdStand &) = delete;
    KuvdStand &operator=(const KuvdStand &) = delete;

    TestDir &dir() { return dir_; }
    int in_port() const { return in_port_; }
    pid_t pid() const { return pid_; }

    // Starts kuvd --fg and waits until its incoming connector accepts; false when it did not
    // within the limit (the daemon is then killed). Without probe the port is watched in the
    // kernel's table instead of being connected to, so that no session is served before the
    // test's own.
    bool start(std::chrono::milliseconds limit = std::chrono::seconds(30), bool probe = true) {
        if (pid_ > 0) return true;
        ExecPlan plan(KUVD_BIN, {"--fg"}, {"KUVDIR=" + dir_.path()});
        const std::string output = dir_.path() + "/kuvd.out";
        pid_t pid = fork();
        if (pid < 0) return false;
        if (pid == 0) {
            int out = open(output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
            if (out >= 0) {
                dup2(out, 1);
                dup2(out, 2);
                close(out);
            }
            plan.exec();
        }
        pid_ = pid;
        auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            if (!alive()) return false;
            if (probe ? port_open(in_port_) : port_listening(in_port_)) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        kill9();
        return false;
    }
    // Whether the daemon still runs (reaping it when it ended).
    bool alive() {
        if (pid_ <= 0) return false;
        int st;
        if (waitpid(pid_, &st, WNOHANG) == pid_) {
            status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            pid_ = -1;
            if (status_ != 0) show_output();
            return false;
        }
        return true;
    }
    // SIGTERM, then waits for the daemon to end; its exit status (-1 when it had to be killed).
    int stop(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
        if (pid_ <= 0) return status_;
        kill(pid_, SIGTERM);
        auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            if (!alive()) return status_;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        kill9();
        return -1;
    }
    // A crash: SIGKILL and nothing else, then the segment the daemon could not remove.
    void kill9() {
        if (pid_ <= 0) return;
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
        status_ = -1;
        remove_segment();
    }
    // The end of what the daemon wrote, shown when it ended badly: the test's own failure
    // line alone does not say why.
    void show_output() {
        std::string out = dir_.read("kuvd.out");
        if (out.size() > 6000) out = out.substr(out.size() - 6000);
        fprintf(stderr, "kuvd ended with status %d; the end of its output:\n%s\n", status_,
                out.c_str());
    }
    void remove_segment() {
        int id = shmget(key_, 0, 0);
        if (id >= 0) shmctl(id, IPC_RMID, nullptr);
    }
    // Runs `kuvd args...` (a signalling mode) in this base directory; its exit status and
    // standard output.
    int run(const std::vector<std::string> &args, std::string *out = nullptr,
            std::chrono::seconds limit = std::chrono::seconds(90)) {
        int fds[2];
        if (pipe(fds) != 0) return -1;
        ExecPlan plan(KUVD_BIN, args, {"KUVDIR=" + dir_.path()});
        pid_t pid = fork();
        if (pid == 0) {
            dup2(fds[1], 1);
            close(fds[0]);
            close(fds[1]);
            plan.exec();
        }
        close(fds[1]);
        fcntl(fds[0], F_SETFL, O_NONBLOCK);
        std::string text;
        auto end = std::chrono::steady_clock::now() + limit;
        int st = 0, result = -1;
        for (;;) {
            char buf[512];
            ssize_t n;
            while ((n = read(fds[0], buf, sizeof buf)) > 0) text.append(buf, size_t(n));
            if (waitpid(pid, &st, WNOHANG) == pid) {
                while ((n = read(fds[0], buf, sizeof buf)) > 0) text.append(buf, size_t(n));
                result = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
                break;
            }
            if (std::chrono::steady_clock::now() > end) {
                kill(pid, SIGKILL);
                waitpid(pid, nullptr, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        close(fds[0]);
        if (out) *out = text;
        return result;
    }

   private:
    TestDir dir_;
    int key_;
    int in_port_ = -1;
    pid_t pid_ = -1;
    int status_ = -1;
};

}  // namespace kuvtest
