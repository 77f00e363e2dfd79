// Loopback ports for tests and benchmarks that start servers of their own.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <random>
#include <utility>

namespace kuvtest {

// A loopback port that was free a moment ago. It is taken below (or above) the kernel's range
// of ephemeral ports: a port from bind(0) can be handed to any test's outgoing connection before
// the server it was meant for binds it, which under a parallel run lets a client reach another
// test's daemon or the daemon fail to listen. Each process walks the range from a random start.
inline int free_port() {
    static std::atomic<unsigned> next{0};
    static const auto range = [] {
        int lo = 32768, hi = 60999;
        if (FILE *f = fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
            if (fscanf(f, "%d %d", &lo, &hi) != 2) lo = 32768, hi = 60999;
            fclose(f);
        }
        if (lo - 1024 >= 4096) return std::pair<int, int>(std::max(1024, lo - 16384), lo);
        return std::pair<int, int>(hi + 1, 65536);
    }();
    static const unsigned start = std::random_device{}();
    const unsigned span = unsigned(range.second - range.first);
    for (unsigned tries = 0; tries < span; tries++) {
        // 7919 is prime and divides neither span, so the walk meets every port of the range.
        int port = range.first + int((start + 7919u * next.fetch_add(1)) % span);
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        if (fd < 0) return -1;
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        sa.sin_port = htons(uint16_t(port));
        bool ok = bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0;
        close(fd);
        if (ok) return port;
    }
    // No room outside the ephemeral range: let the kernel choose.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    int port = -1;
    if (bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr *>(&sa), &len) == 0)
        port = ntohs(sa.sin_port);
    close(fd);
    return port;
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
