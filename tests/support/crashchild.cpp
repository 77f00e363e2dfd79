/*
 * Forks children that do durable work and lets the parent learn through a pipe how far they got.
 * The child writes newline-ended lines with crash_ack, while run_and_kill splits the stream back
 * into lines, sends the kill at the chosen count and keeps reading to end of file before it reaps
 * the child.
 */
#include "support/crashchild.h"

#include <errno.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <random>

namespace kuvtest {

void crash_ack(int fd, const std::string &text) {
    std::string line = text + "\n";
    const char *p = line.data();
    size_t left = line.size();
    while (left) {
        ssize_t n = write(fd, p, left);
        // _exit skips the exit handlers and stdio buffers that the child inherited from the
        // parent.
        if (n <= 0) _exit(3);
        p += n;
        left -= n;
    }
}

CrashResult run_and_kill(const std::function<void(int)> &body, int kill_after, int extra_usecs) {
    CrashResult r;
    int fds[2];
    if (pipe(fds) != 0) return r;
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        body(fds[1]);
        _exit(0);
    }
    // While the parent held this write end open, read would never report end of file after the
    // child's death.
    close(fds[1]);
    std::string pending;
    char buf[4096];
    bool sent = false;
    for (;;) {
        ssize_t n = read(fds[0], buf, sizeof buf);
        if (n <= 0) break;
        pending.append(buf, n);
        size_t pos;
        // One read may bring several lines or part of one: "a\nb\nc" yields a and b and leaves c
        // pending.
        while ((pos = pending.find('\n')) != std::string::npos) {
            r.acked.push_back(pending.substr(0, pos));
            pending.erase(0, pos + 1);
        }
        if (!sent && (int)r.acked.size() >= kill_after) {
            if (extra_usecs > 0) {
                std::random_device rd;
                usleep(std::uniform_int_distribution<int>(0, extra_usecs)(rd));
            }
            kill(pid, SIGKILL);
            sent = true;
        }
    }
    // Whatever was still in the pipe when the child died was reported by it, so it counts.
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    r.killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
    return r;
}

int run_in_child(const std::function<void()> &body) {
    pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        body();
        _exit(0);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) return -1;
    return status;
}

void cap_file_size_at(const std::string &path) {
    struct stat st;
    struct rlimit rl;
    if (stat(path.c_str(), &st) != 0 || getrlimit(RLIMIT_FSIZE, &rl) != 0) _exit(4);
    rl.rlim_cur = rlim_t(st.st_size);
    if (setrlimit(RLIMIT_FSIZE, &rl) != 0) _exit(4);
}

}  // namespace kuvtest
