/*
 * Plain blocking sockets carry the bytes, and in_ holds what was received but not yet decoded.
 * Either connect() or listen() followed by accept() sets fd_; send() and read() then work on it
 * until close_conn() drops the descriptor and the buffered bytes together. The listening socket
 * stays open until destruction, so a further peer can be accepted after close_conn().
 */
#include "support/smppwire.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

namespace kuvtest {

namespace {

long long now_ms() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

sockaddr_in loopback(int port) {
    sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(uint16_t(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return sa;
}

}  // namespace

SmppWire::~SmppWire() {
    close_conn();
    if (lfd_ >= 0) ::close(lfd_);
}

void SmppWire::close_conn() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    in_.clear();
}

bool SmppWire::connect(int port) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa = loopback(port);
    return fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0;
}

int SmppWire::listen() {
    lfd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa = loopback(0);
    if (lfd_ < 0 || bind(lfd_, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0 ||
        ::listen(lfd_, 4) != 0)
        return -1;
    socklen_t len = sizeof sa;
    getsockname(lfd_, reinterpret_cast<sockaddr *>(&sa), &len);
    return ntohs(sa.sin_port);
}

bool SmppWire::accept(int ms) {
    pollfd p = {lfd_, POLLIN, 0};
    if (poll(&p, 1, ms) != 1) return false;
    fd_ = ::accept(lfd_, nullptr, nullptr);
    return fd_ >= 0;
}

bool SmppWire::send_bytes(const void *p, size_t n) {
    const char *c = static_cast<const char *>(p);
    while (n > 0) {
        // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that
        // would end the test program.
        ssize_t w = ::send(fd_, c, n, MSG_NOSIGNAL);
        if (w <= 0) return false;
        c += w;
        n -= size_t(w);
    }
    return true;
}

bool SmppWire::send(smpp_op_t *op, int version) {
    vbuf_t out;
    vbuf_init0(&out);
    bool ok = smpp_op_encode(op, &out, version) == 0 && send_bytes(out.ptr, out.len);
    vbuf_freeptr(&out);
    return ok;
}

smpp_frame_t SmppWire::read(smpp_op_t *op, int version, int ms) {
    long long end = now_ms() + ms;
    for (;;) {
        size_t used = 0;
        uint32_t skip = 0;
        // Decoding comes before waiting, because one recv() may have brought several PDUs; with ms
        // at 0 a buffered PDU is still returned.
        smpp_frame_t r = smpp_frame_decode(in_.data(), in_.size(), op, version, &used, &skip);
        if (r != SMPP_FRAME_NEED) {
            in_.erase(0, used);
            return r;
        }
        long long left = end - now_ms();
        if (fd_ < 0 || left <= 0) return SMPP_FRAME_NEED;
        pollfd p = {fd_, POLLIN, 0};
        // A timeout or an interrupted poll goes round again, where the deadline decides.
        if (poll(&p, 1, int(left)) != 1) continue;
        char chunk[4096];
        ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
        if (n <= 0) return SMPP_FRAME_NEED;
        in_.append(chunk, size_t(n));
    }
}

}  // namespace kuvtest
