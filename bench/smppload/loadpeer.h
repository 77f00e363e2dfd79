// Runs the libsmpp34 load peer (kuv_smppload) as a child process and reads its JSON lines with
// deadlines. The child ends with its parent (PR_SET_PDEATHSIG) and is stopped, its own pid
// only, when the object goes.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#ifndef SMPPLOAD_BIN
#error "SMPPLOAD_BIN names the load peer program"
#endif

namespace kuvbench {

class LoadPeer {
   public:
    explicit LoadPeer(const std::vector<std::string> &args) {
        int fds[2];
        if (pipe(fds) != 0) return;
        pid_t parent = getpid();
        pid_t pid = fork();
        if (pid < 0) {
            close(fds[0]);
            close(fds[1]);
            return;
        }
        if (pid == 0) {
            prctl(PR_SET_PDEATHSIG, SIGTERM);
            if (getppid() != parent) _exit(127);
            dup2(fds[1], 1);
            close(fds[0]);
            close(fds[1]);
            std::vector<char *> argv{const_cast<char *>(SMPPLOAD_BIN)};
            for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
            argv.push_back(nullptr);
            execv(SMPPLOAD_BIN, argv.data());
            _exit(127);
        }
        close(fds[1]);
        fd_ = fds[0];
        pid_ = pid;
    }
    ~LoadPeer() {
        if (pid_ > 0 && status_ < 0) {
            kill(pid_, SIGTERM);
            if (wait(3000) < 0) {
                kill(pid_, SIGKILL);
                waitpid(pid_, nullptr, 0);
            }
        }
        if (fd_ >= 0) close(fd_);
    }
    LoadPeer(const LoadPeer &) = delete;
    LoadPeer &operator=(const LoadPeer &) = delete;

    // The first line holding text within ms milliseconds; false at the deadline or its end.
    bool until(const std::string &text, std::string &out, int ms) {
        long long end = now_ms() + ms;
        for (;;) {
            size_t nl;
            while ((nl = buf_.find('\n')) != std::string::npos) {
                std::string line = buf_.substr(0, nl);
                buf_.erase(0, nl + 1);
                if (line.find(text) != std::string::npos) {
                    out = line;
                    return true;
                }
            }
            long long left = end - now_ms();
            if (fd_ < 0 || left <= 0) return false;
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, int(left)) <= 0) continue;
            char b[4096];
            ssize_t n = read(fd_, b, sizeof b);
            if (n <= 0) return false;
            buf_.append(b, size_t(n));
        }
    }
    // SIGTERM; its exit status within ms milliseconds, -1 when it did not end.
    int stop(int ms) {
        if (pid_ > 0 && status_ < 0) kill(pid_, SIGTERM);
        return wait(ms);
    }
    int wait(int ms) {
        if (pid_ <= 0) return -1;
        if (status_ >= 0) return status_;
        long long end = now_ms() + ms;
        do {
            int st;
            if (waitpid(pid_, &st, WNOHANG) == pid_) {
                status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
                return status_;
            }
            usleep(10000);
        } while (now_ms() < end);
        return -1;
    }

   private:
    static long long now_ms() {
        timespec ts;
        clock_gettime(CLOCK_MONOTONIC, &ts);
        return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
    }
    pid_t pid_ = -1;
    int fd_ = -1;
    int status_ = -1;
    std::string buf_;
};

// A number of the peer's JSON line ("key":number), 0 when it is missing.
inline double json_number(const std::string &line, const std::string &key) {
    size_t at = line.find("\"" + key + "\":");
    return at == std::string::npos ? 0 : atof(line.c_str() + at + key.size() + 3);
}

}  // namespace kuvbench
