// The fork helper of external-program connectors. The daemon forks it at start-up, before
// any connector thread exists, so that the programs are started by a small process that holds
// none of the daemon's threads or locks. The helper listens on an abstract Unix socket and
// forks one worker per connector instance; the worker starts the program for each message,
// feeds it its block, waits for it and reports pid, wait status and output.
//
// The socket's name can be read by any local user (/proc/net/unix), and a worker runs
// whatever program it is told as the daemon's user: only the daemon itself (same pid and uid
// by the kernel's peer credentials) is served, anyone else is closed unread.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "foundation/log.h"
#include "foundation/proctitle.h"
#include "foundation/tcp.h"
#include "foundation/util.h"
#include "foundation/vbuf.h"
#include "webmail/webmail.h"

extern char **environ;

namespace {

sockaddr_un yoqsockaddr;
constexpr socklen_t kAddrLen = 110;  // the family and the whole 108-byte abstract name
int yoqsocket = -1;
pid_t yoqhelper_pid = -1;
pid_t ppid = -1;  // the daemon, as the helper knows it
bool set_up = false;

constexpr int kMaxBuffer = 64 << 20;  // a length beyond this is a broken peer, not a message

long long now_ms() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

// n bytes within ms: n; 0 when the peer closed before the first byte; -1 with errno
// (ETIMEDOUT when the time ran out, EPIPE for a close in the middle).
int read_within(int fd, void *buf, int n, int ms) {
    char *p = static_cast<char *>(buf);
    int got = 0;
    long long end = now_ms() + ms;
    while (got < n) {
        long long left = end - now_ms();
        pollfd pf{fd, POLLIN, 0};
        int r = poll(&pf, 1, left > 0 ? int(left) : 0);
        if (r < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        if (r == 0) {
            errno = ETIMEDOUT;
            return -1;
        }
        ssize_t k = read(fd, p + got, size_t(n - got));
        if (k < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return -1;
        }
        if (k == 0) {
            if (got == 0) return 0;
            errno = EPIPE;
            return -1;
        }
        got += int(k);
    }
    return got;
}

int write_all(int fd, const void *buf, int n) {
    const char *p = static_cast<const char *>(buf);
    int done = 0;
    while (done < n) {
        ssize_t k = send(fd, p + done, size_t(n - done), MSG_NOSIGNAL);
        if (k < 0 && errno == ENOTSOCK) k = write(fd, p + done, size_t(n - done));
        if (k < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        done += int(k);
    }
    return n;
}

// A buffer whose bytes must all arrive within ms; -1 for a length below 1 or too large.
int read_buffer(int fd, int ms, std::string *out) {
    int len = 0;
    if (read_within(fd, &len, 4, ms) != 4 || len < 1 || len > kMaxBuffer) return -1;
    out->assign(size_t(len), '\0');
    return read_within(fd, out->data(), len, ms) == len ? 0 : -1;
}

bool peer_is_daemon(int s) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (getsockopt(s, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
    return cred.pid == ppid && cred.uid == getuid();
}

// What has arrived on a non-blocking pipe; true at its end.
bool drain(int fd, std::string &out) {
    char buf[4096];
    ssize_t k;
    while ((k = read(fd, buf, sizeof buf)) > 0) out.append(buf, size_t(k));
    return k == 0;
}

// One RUN: -1 when the connection failed (the worker ends).
int run_program(int s, const std::string &path, const std::string &input) {
    int in[2], out[2];
    if (pipe(in) != 0) return yoqhelper_writeint(s, -1) < 0 ? -1 : 0;
    if (pipe(out) != 0) {
        close(in[0]);
        close(in[1]);
        return yoqhelper_writeint(s, -1) < 0 ? -1 : 0;
    }
    pid_t pid = fork();
    if (pid == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        closefrom(3);
        signal(SIGPIPE, SIG_DFL);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        char *argv[] = {const_cast<char *>(path.c_str()), nullptr};
        execve(path.c_str(), argv, environ);
        _exit(127);
    }
    close(in[0]);
    close(out[1]);
    if (pid < 0) {
        close(in[1]);
        close(out[0]);
        return yoqhelper_writeint(s, -1) < 0 ? -1 : 0;
    }
    if (yoqhelper_writeint(s, pid) < 0) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        close(in[1]);
        close(out[0]);
        return -1;
    }
    // A program that does not read its input gets EPIPE here, not a signal.
    write_all(in[1], input.data(), int(input.size()));
    close(in[1]);
    fcntl(out[0], F_SETFL, fcntl(out[0], F_GETFL) | O_NONBLOCK);
    std::string output;
    int status = 0;
    bool eof = false;
    int spins = 0;
    for (;;) {
        eof = drain(out[0], output) || eof;
        pid_t w = waitpid(pid, &status, WNOHANG);
        if (w == pid) break;
        if (w < 0 && errno != EINTR) {
            status = 126;
            break;
        }
        // Output, or the end of the program (its stdout closes), ends the 10 ms wait early:
        // a fixed pause would cost every message its length.
        if (!eof) {
            pollfd pf{out[0], POLLIN, 0};
            poll(&pf, 1, 10);
        } else {
            usleep(spins++ < 20 ? 1000 : 10000);
        }
    }
    if (yoqhelper_writeint(s, status) < 0) {
        close(out[0]);
        return -1;
    }
    for (;;) {
        char buf[4096];
        ssize_t k = read(out[0], buf, sizeof buf);
        if (k > 0) {
            output.append(buf, size_t(k));
        } else if (k < 0 && (errno == EAGAIN || errno == EINTR)) {
            usleep(10000);
        } else {
            break;
        }
    }
    close(out[0]);
    return yoqhelper_writebuf(s, output.data(), int(output.size())) < 0 ? -1 : 0;
}

}  // namespace

extern "C" {

int yoqhelper_readbyte(int fd) {
    unsigned char b = 0;
    int r = read_within(fd, &b, 1, 5000);
    if (r == 1) return b;
    if (r == 0) errno = ECONNRESET;
    return -1;
}

int yoqhelper_readint(int fd) {
    int v = 0;
    int r = read_within(fd, &v, 4, 5000);
    if (r == 4) return v;
    // A closed connection must not pass for a reply of -1.
    if (r == 0) errno = ECONNRESET;
    return -1;
}

int yoqhelper_writebyte(int fd, int byte) {
    unsigned char b = (unsigned char)byte;
    return write_all(fd, &b, 1);
}

int yoqhelper_writeint(int fd, int value) {
    return write_all(fd, &value, 4);
}

int yoqhelper_writebuf(int fd, const char *bytes, int len) {
    if (yoqhelper_writeint(fd, len) < 0) return -1;
    if (len <= 0) return 4;
    return write_all(fd, bytes, len) < 0 ? -1 : 4 + len;
}

int yoqhelper_write(int fd, const vbuf_t *buf) {
    return yoqhelper_writebuf(fd, buf ? buf->ptr : nullptr, buf ? vbuf_length(buf) : 0);
}

int yoqhelper_connect(void) {
    if (!set_up) {
        errno = ENOENT;
        return -1;
    }
    int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return -1;
    if (connect(s, reinterpret_cast<sockaddr *>(&yoqsockaddr), kAddrLen) != 0) {
        int e = errno;
        close(s);
        errno = e;
        return -1;
    }
    return s;
}

int yoqhelper_stop_one(int fd) {
    int rc = yoqhelper_writebyte(fd, YOQ_CMD_EXIT);
    xlog(XLOG_DEBUG2, "%s: wrote exit command to fd %d, rc %d\n", __func__, fd, rc);
    return rc;
}

void yoq_killhelper(int *fd, int *workerpid) {
    if (workerpid && *workerpid > 0) {
        kill(*workerpid, SIGKILL);
        *workerpid = 0;
    }
    if (fd && *fd >= 0) {
        close(*fd);
        *fd = -1;
    }
}

int yoqhelper_getpid(void) {
    return yoqhelper_pid;
}

// One worker: serves its instance's commands until the connection or the helper ends.
void yoqhelper_work_one(int s) {
    if (yoqhelper_writeint(s, getpid()) < 0) return;
    signal(SIGCHLD, SIG_DFL);
    signal(SIGPIPE, SIG_IGN);
    pid_t helper = getppid();
    std::string path;
    while (getppid() == helper) {
        int cmd = yoqhelper_readbyte(s);
        if (cmd < 0) {
            if (errno == ETIMEDOUT || errno == EINTR) continue;
            return;
        }
        if (cmd == YOQ_CMD_EXIT) return;
        if (cmd == YOQ_CMD_PATH) {
            if (read_buffer(s, 10000, &path) < 0) return;
            if (yoqhelper_writeint(s, getpid()) < 0) return;
        } else if (cmd == YOQ_CMD_RUN) {
            std::string input;
            if (read_buffer(s, 10000, &input) < 0) return;
            if (run_program(s, path, input) < 0) return;
        }
    }
}

// The helper's accept loop.
void yoqhelper_work(void) {
    for (;;) {
        while (waitpid(-1, nullptr, WNOHANG) > 0) {
        }
        if (getppid() != ppid) break;
        pollfd pf{yoqsocket, POLLIN, 0};
        int r = poll(&pf, 1, 5000);
        if (r < 0 && errno != EINTR) break;
        if (r <= 0) continue;
        int s = accept4(yoqsocket, nullptr, nullptr, SOCK_CLOEXEC);
        if (s < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED) continue;
            break;
        }
        if (!peer_is_daemon(s)) {
            close(s);
            continue;
        }
        int cmd = yoqhelper_readbyte(s);
        if (cmd == YOQ_CMD_EXIT) {
            close(s);
            for (;;)
                if (wait(nullptr) < 0 && errno != EINTR) break;
            break;
        }
        if (cmd == YOQ_CMD_FORK) {
            pid_t w = fork();
            if (w == 0) {
                close(yoqsocket);
                set_proc_title("kuvd - fork worker");
                yoqhelper_work_one(s);
                _exit(0);
            }
        }
        close(s);
    }
}

int yoqhelper_init(void) {
    memset(&yoqsockaddr, 0, sizeof yoqsockaddr);
    yoqsockaddr.sun_family = AF_UNIX;
    ssl_random_bytes(yoqsockaddr.sun_path + 1, sizeof yoqsockaddr.sun_path - 1);
    ppid = getpid();
    // The socket is listening before the fork, so that the first connector that asks finds
    // the helper ready.
    int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0 || bind(s, reinterpret_cast<sockaddr *>(&yoqsockaddr), kAddrLen) != 0 ||
        listen(s, 5) != 0) {
        xlog(XLOG_ERROR, "%s: can't make the helper's socket: %s\n", __func__, strerror(errno));
        if (s >= 0) close(s);
        return 0;
    }
    pid_t pid = fork();
    if (pid == 0) {
        // A daemon that ends without stopping its helper (killed) takes the helper with it at
        // once, not at the helper's next look at its parent.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != ppid) _exit(0);
        set_proc_title("kuvd - fork helper");
        yoqsocket = s;
        yoqhelper_work();
        // The daemon's memory goes with the process: its frees would touch the state of
        // threads that do not exist in this copy.
        _exit(0);
    }
    close(s);
    if (pid < 0) {
        xlog(XLOG_ERROR, "%s: can't fork the helper: %s\n", __func__, strerror(errno));
        return 0;
    }
    yoqhelper_pid = pid;
    set_up = true;
    xlog(XLOG_DEBUG2, "%s: forked helper %d\n", __func__, int(pid));
    return 0;
}

void yoqhelper_shutdown(void) {
    if (!set_up) return;
    int s = yoqhelper_connect();
    if (s >= 0) {
        yoqhelper_writebyte(s, YOQ_CMD_EXIT);
        close(s);
    }
    xlog(XLOG_DEBUG, "%s: shutting down the fork manager, s=%d\n", __func__, s);
    if (yoqhelper_pid > 0) {
        xlog(XLOG_DEBUG2, "%s: pid %d wait for the yoqhelper (pid %d) to exit\n", __func__,
             int(getpid()), int(yoqhelper_pid));
        xpause(100);
        int rc = -1, status = 0, err = 0;
        for (int i = 0; i < 15; i++) {
            rc = waitpid(yoqhelper_pid, &status, WNOHANG);
            err = rc < 0 ? errno : 0;
            xlog(XLOG_DEBUG2, "%s: wait for %d returned %d errno %d\n", __func__,
                 int(yoqhelper_pid), rc, err);
            if (rc == yoqhelper_pid || (rc < 0 && err == ECHILD)) break;
            xpause(1000);
        }
        if (rc != yoqhelper_pid && !(rc < 0 && err == ECHILD)) {
            kill(yoqhelper_pid, SIGKILL);
            rc = waitpid(yoqhelper_pid, &status, 0);
            err = rc < 0 ? errno : 0;
        }
        xlog(XLOG_DEBUG2, "%s: yoqhelper %d should now be dead, rc %d errno %d status %d\n",
             __func__, int(yoqhelper_pid), rc, err, status);
    }
    yoqhelper_pid = -1;
    set_up = false;
}

}  // extern "C"
