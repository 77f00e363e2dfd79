// A fuzz input as a peer's connection: the bytes are written whole into one end of a socket
// pair and that end is closed, so that a decoder reads the other end as it reads a client
// that sent them and went away.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kuvtest {

// The reading end, with the input waiting in it; -1 when no pair could be had.
inline int fuzz_connection(const uint8_t *data, size_t size) {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return -1;
    int bufsize = 1 << 17;
    setsockopt(sv[1], SOL_SOCKET, SO_SNDBUF, &bufsize, sizeof bufsize);
    setsockopt(sv[0], SOL_SOCKET, SO_RCVBUF, &bufsize, sizeof bufsize);
    size_t done = 0;
    while (done < size) {
        ssize_t n = write(sv[1], data + done, size - done);
        if (n <= 0) break;
        done += size_t(n);
    }
    close(sv[1]);
    return sv[0];
}

}  // namespace kuvtest
