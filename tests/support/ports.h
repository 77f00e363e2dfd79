// Loopback ports for tests and benchmarks that start servers of their own.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <random>

namespace kuvtest {

// A loopback port that was free a moment ago. It is taken below the kernel's range of
// ephemeral ports where that leaves room: until the caller binds it, the port cannot go to an
// outgoing connection or to a peer listening on port 0 (which got one from that range), as
// happens when many tests run at once; only another test's pick could meet it, at random.
inline int free_port() {
    auto probe = [](int want) {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        if (fd < 0) return -1;
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        sa.sin_port = htons(uint16_t(want));
        socklen_t len = sizeof sa;
        int port = -1;
        if (bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0 &&
            getsockname(fd, reinterpret_cast<sockaddr *>(&sa), &len) == 0)
            port = ntohs(sa.sin_port);
        close(fd);
        return port;
    };
    int low = 0;
    if (FILE *f = fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
        if (fscanf(f, "%d", &low) != 1) low = 0;
        fclose(f);
    }
    constexpr int first = 10000;
    if (low - first >= 1000) {
        static std::mt19937 pick(std::random_device{}() ^ unsigned(getpid()));
        static std::mutex lock;
        for (int i = 0; i < 50; i++) {
            int want;
            {
                std::lock_guard<std::mutex> g(lock);
                want = first + int(pick() % unsigned(low - first));
            }
            int port = probe(want);
            if (port > 0) return port;
        }
    }
    return probe(0);
}

// Whether something accepts connections on the loopback port.
inline bool port_open(int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(uint16_t(port));
    bool ok = connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0;
    close(fd);
    return ok;
}

}  // namespace kuvtest
