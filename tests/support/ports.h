// Loopback ports for tests and benchmarks that start servers of their own.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <set>
#include <string>

namespace kuvtest {

// Whether a loopback port can be bound now (without SO_REUSEADDR: a port still in use by a
// connection's end is not taken either); 0 asks the system for one. The port bound, or -1.
inline int bind_probe(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(uint16_t(port));
    socklen_t len = sizeof sa;
    int got = -1;
    if (bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr *>(&sa), &len) == 0)
        got = ntohs(sa.sin_port);
    close(fd);
    return got;
}

// A loopback port for a server that starts after the call (a daemon's listener), free now and
// handed to no other test meanwhile. A port the system picks at a probe is free only for that
// moment: another test running alongside may get the same one from the system before the
// server binds it, and each test then talks to the other's daemon. So the ports come from
// below the system's range of ephemeral ports, which it never hands out by itself, and each is
// claimed by a lock on its byte of a file that every test process on the machine shares, held
// until the process ends.
inline int free_port() {
    static std::mutex m;
    static int lockfd = -2;
    static std::set<int> mine;  // a lock a process holds does not keep that process out
    std::lock_guard<std::mutex> g(m);
    if (lockfd == -2) lockfd = open("/tmp/kuvtest-ports.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    int low = 32768, high = 60999;
    if (FILE *f = fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
        if (fscanf(f, "%d %d", &low, &high) != 2) low = 32768, high = 60999;
        fclose(f);
    }
    // Ten thousand ports next to the ephemeral range, on the side with room for them.
    int first = low - 10000, last = low - 1;
    if (first < 1024) first = high + 1, last = 65535;
    int span = last - first + 1;
    if (lockfd >= 0 && span > 0) {
        int start = int((unsigned(getpid()) * 2654435761u) % unsigned(span));
        for (int i = 0; i < span; i++) {
            int port = first + (start + i) % span;
            if (mine.count(port)) continue;
            struct flock lk {};
            lk.l_type = F_WRLCK;
            lk.l_whence = SEEK_SET;
            lk.l_start = port;
            lk.l_len = 1;
            if (fcntl(lockfd, F_SETLK, &lk) != 0) continue;
            if (bind_probe(port) == port) {
                mine.insert(port);
                return port;
            }
            lk.l_type = F_UNLCK;
            fcntl(lockfd, F_SETLK, &lk);
        }
    }
    return bind_probe(0);
}

// A connection to the loopback port from the loopback address local (127.0.0.2 to
// 127.0.0.250 are this host too, each a peer of its own); -1 when it failed.
inline int dial_from(int port, const char *local) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in me{}, to{};
    me.sin_family = to.sin_family = AF_INET;
    inet_pton(AF_INET, local, &me.sin_addr);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(uint16_t(port));
    if (bind(fd, reinterpret_cast<sockaddr *>(&me), sizeof me) != 0 ||
        connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// A connection to the loopback port; -1 when nothing accepts there.
inline int dial_loopback(int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(uint16_t(port));
    if (connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Whether something accepts connections on the loopback port.
inline bool port_open(int port) {
    int fd = dial_loopback(port);
    if (fd >= 0) close(fd);
    return fd >= 0;
}

// Appends what the peer of fd sends to *got until it closes the connection (true) or ms pass
// (false).
inline bool read_until_closed(int fd, int ms, std::string *got) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        char buf[4096];
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) return true;
        got->append(buf, size_t(n));
    }
    return false;
}

// Whether a socket listens on the loopback port, seen in the kernel's table rather than by
// connecting: a server that serves every connection (pairs it, logs it) is left untouched.
inline bool port_listening(int port) {
    FILE *f = fopen("/proc/net/tcp", "r");
    if (!f) return false;
    char line[512];
    bool found = false;
    while (!found && fgets(line, sizeof line, f)) {
        unsigned addr = 0, lport = 0, state = 0;
        if (sscanf(line, " %*d: %8X:%4X %*8X:%*4X %2X", &addr, &lport, &state) == 3)
            found = int(lport) == port && state == 0x0A;  // TCP_LISTEN
    }
    fclose(f);
    return found;
}

// Whether a connect to the loopback port waits for its handshake (SYN_SENT in the kernel's
// table): a dialling peer seen without being answered.
inline bool port_dialled(int port) {
    FILE *f = fopen("/proc/net/tcp", "r");
    if (!f) return false;
    char line[512];
    bool found = false;
    while (!found && fgets(line, sizeof line, f)) {
        unsigned rport = 0, state = 0;
        if (sscanf(line, " %*d: %*8X:%*4X %*8X:%4X %2X", &rport, &state) == 2)
            found = int(rport) == port && state == 0x02;  // TCP_SYN_SENT
    }
    fclose(f);
    return found;
}

// A socket listening on a loopback port the system picks, for a server of the test's own;
// the port goes to *port. -1 when it cannot listen.
inline int listen_loopback(int backlog, int *port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(fd, backlog) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) != 0) {
        close(fd);
        return -1;
    }
    *port = ntohs(a.sin_port);
    return fd;
}

// A listener on 127.0.0.1 at the given port, which may still have connections of an earlier
// listener in TIME_WAIT (a peer that goes away and comes back); -1 when it cannot be had. Not
// inherited by a program the test starts, which would keep the port after the test closed it.
inline int listen_loopback_at(int port, int backlog) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(fd, backlog) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// A loopback peer that never answers: a listener whose accept queue is full drops new SYNs.
class SilentPeer {
   public:
    SilentPeer() {
        lfd_ = socket(AF_INET, SOCK_STREAM, 0);
        struct sockaddr_in sin = {};
        sin.sin_family = AF_INET;
        sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(lfd_, reinterpret_cast<sockaddr *>(&sin), sizeof sin);
        listen(lfd_, 0);
        socklen_t len = sizeof sin;
        getsockname(lfd_, reinterpret_cast<sockaddr *>(&sin), &len);
        port_ = std::to_string(ntohs(sin.sin_port));
        for (int &c : fill_) {
            c = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
            connect(c, reinterpret_cast<sockaddr *>(&sin), sizeof sin);
        }
        usleep(100000);
    }
    ~SilentPeer() {
        for (int c : fill_) close(c);
        close(lfd_);
    }
    const std::string &port() const { return port_; }

   private:
    int lfd_;
    int fill_[3];
    std::string port_;
};

}  // namespace kuvtest
