/*
 * Runs a node script as a child process and reads its stdout through a pipe, with a deadline on
 * each wait. The constructor forks and keeps the pid and the read end; line() cuts the buffered
 * bytes into lines, and until() repeats it. wait() reaps the child and stores its status, which
 * tells signal() and the destructor whether there is still a process to signal.
 */
#include "support/nodepeer.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#ifndef KUV_TEST_NODE_DIR
#define KUV_TEST_NODE_DIR "tests/support/node"
#endif

namespace kuvtest {

namespace {

long long now_ms() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

bool on_path(const char *prog) {
    std::string cmd = std::string("command -v ") + prog + " >/dev/null 2>&1";
    return system(cmd.c_str()) == 0;
}

}  // namespace

std::string NodePeer::dir() {
    return KUV_TEST_NODE_DIR;
}

std::string NodePeer::missing() {
    if (!on_path("node")) return "node is not installed (scripts/setup installs it)";
    struct stat st;
    // Looks for the installed package itself, since a checkout without npm ci has the directory
    // but not the module.
    if (stat((dir() + "/node_modules/smpp/package.json").c_str(), &st) != 0)
        return "npm smpp is not installed in " + dir() + " (scripts/setup runs npm ci there)";
    return "";
}

NodePeer::NodePeer(const std::string &script, const std::vector<std::string> &args) {
    // Made ready before the fork: the child allocates nothing (see support/execplan.h).
    const std::string home = dir();
    std::vector<std::string> argv_s = {"node", script};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (auto &a : argv_s) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    int fds[2];
    if (pipe(fds) != 0) return;
    pid_t pid = fork();
    if (pid < 0) {
        close(fds[0]);
        close(fds[1]);
        return;
    }
    if (pid == 0) {
        dup2(fds[1], 1);
        close(fds[0]);
        close(fds[1]);
        int devnull = open("/dev/null", O_RDONLY);
        if (devnull >= 0) dup2(devnull, 0);
        if (chdir(home.c_str()) != 0) _exit(127);
        execvp("node", argv.data());
        // Reached only when exec fails; _exit keeps the child from running the test program's exit
        // handlers. wait() then reports 127, as it does after a failed chdir.
        _exit(127);
    }
    // With the parent's copy of the write end open, read() would never report the end of the
    // child's output.
    close(fds[1]);
    fd_ = fds[0];
    pid_ = pid;
}

NodePeer::~NodePeer() {
    // A status of 0 or more means the child was already reaped and its pid may belong to another
    // process, so no signal is sent.
    if (pid_ > 0 && status_ < 0) {
        kill(pid_, SIGTERM);
        if (wait(3000) < 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    if (fd_ >= 0) close(fd_);
}

void NodePeer::signal(int signo) {
    if (pid_ > 0 && status_ < 0) kill(pid_, signo);
}

// Buffered lines come first, even with ms 0 or after the pipe has ended. Trailing text without a
// newline is not returned.
bool NodePeer::line(std::string &out, int ms) {
    long long end = now_ms() + ms;
    for (;;) {
        size_t nl = buf_.find('\n');
        if (nl != std::string::npos) {
            out = buf_.substr(0, nl);
            buf_.erase(0, nl + 1);
            seen_.push_back(out);
            return true;
        }
        if (fd_ < 0) return false;
        long long left = end - now_ms();
        if (left <= 0) return false;
        pollfd p = {fd_, POLLIN, 0};
        int r = poll(&p, 1, int(left));
        // A timeout or an interrupted poll goes back to the deadline check instead of failing at
        // once.
        if (r <= 0) continue;
        char chunk[4096];
        ssize_t n = read(fd_, chunk, sizeof chunk);
        if (n <= 0) {
            close(fd_);
            fd_ = -1;
            continue;
        }
        buf_.append(chunk, size_t(n));
    }
}

bool NodePeer::until(const std::string &text, std::string &out, int ms) {
    // One deadline covers all the lines skipped, so a chatty peer cannot extend the wait.
    long long end = now_ms() + ms;
    for (;;) {
        long long left = end - now_ms();
        if (left <= 0 || !line(out, int(left))) return false;
        if (out.find(text) != std::string::npos) return true;
    }
}

int NodePeer::wait(int ms) {
    if (pid_ <= 0) return -1;
    if (status_ >= 0) return status_;
    long long end = now_ms() + ms;
    for (;;) {
        int st = 0;
        pid_t r = waitpid(pid_, &st, WNOHANG);
        if (r == pid_) {
            // An exit code is kept as it is; death by a signal becomes 128 plus its number, so
            // SIGKILL (9) gives 137.
            status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            return status_;
        }
        if (now_ms() >= end) return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// With key "id", the line {"id":"a1","n":5} gives a1, and with key "n" it gives 5. A quoted value
// ends at the next quote, so escaped quotes are not understood.
std::string json_field(const std::string &line, const std::string &key) {
    std::string pat = "\"" + key + "\":";
    size_t at = line.find(pat);
    if (at == std::string::npos) return "";
    at += pat.size();
    if (at < line.size() && line[at] == '"') {
        size_t end = line.find('"', at + 1);
        return end == std::string::npos ? "" : line.substr(at + 1, end - at - 1);
    }
    size_t end = line.find_first_of(",}", at);
    return line.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

}  // namespace kuvtest
