// A raw SMPP client for tests against the real daemon: writes and reads whole PDUs on a
// blocking socket to 127.0.0.1, with deadlines, so that a test sees sequence numbers, statuses
// and bodies exactly as they travel.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>

namespace kuvtest {

struct Pdu {
    uint32_t id = 0, status = 0, seq = 0;
    std::string body;
};

inline std::string be32(uint32_t v) {
    std::string s(4, '\0');
    s[0] = char(v >> 24);
    s[1] = char(v >> 16);
    s[2] = char(v >> 8);
    s[3] = char(v);
    return s;
}

inline uint32_t get32(const std::string &s, size_t at) {
    return (uint32_t(uint8_t(s[at])) << 24) | (uint32_t(uint8_t(s[at + 1])) << 16) |
           (uint32_t(uint8_t(s[at + 2])) << 8) | uint32_t(uint8_t(s[at + 3]));
}

inline std::string cstr(const std::string &s) {
    return s + std::string(1, '\0');
}

// A client that writes and reads whole PDUs on a blocking socket, with deadlines.
class RawClient {
   public:
    explicit RawClient(int port) {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(uint16_t(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
            close(fd_);
            fd_ = -1;
        }
    }
    ~RawClient() {
        if (fd_ >= 0) close(fd_);
    }
    bool ok() const { return fd_ >= 0; }
    // False when the PDU could not be written whole.
    bool send(uint32_t id, uint32_t seq, const std::string &body, uint32_t status = 0) {
        std::string p =
            be32(uint32_t(16 + body.size())) + be32(id) + be32(status) + be32(seq) + body;
        return ::write(fd_, p.data(), p.size()) == ssize_t(p.size());
    }
    // Several whole PDUs (header and body each) in one write.
    bool send_all(const std::string &pdus) {
        return ::write(fd_, pdus.data(), pdus.size()) == ssize_t(pdus.size());
    }
    // The next PDU within ms; false at the deadline or when the peer closed. ms 0: only a PDU
    // that has already arrived.
    bool read(Pdu &out, int ms) {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (buf_.size() < 16 || buf_.size() < get32(buf_, 0)) {
            int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(
                               end - std::chrono::steady_clock::now())
                               .count());
            if (ms > 0 && left <= 0) return false;
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, left > 0 ? left : 0) <= 0) {
                if (ms == 0) return false;
                continue;
            }
            char b[4096];
            ssize_t n = ::read(fd_, b, sizeof b);
            if (n <= 0) return false;
            buf_.append(b, size_t(n));
        }
        uint32_t len = get32(buf_, 0);
        out.id = get32(buf_, 4);
        out.status = get32(buf_, 8);
        out.seq = get32(buf_, 12);
        out.body = buf_.substr(16, len - 16);
        buf_.erase(0, len);
        return true;
    }

   private:
    int fd_ = -1;
    std::string buf_;
};

inline std::string bind_body(const std::string &user, const std::string &pw, uint8_t version) {
    return cstr(user) + cstr(pw) + cstr("") + std::string(1, char(version)) + std::string(2, '\0') +
           cstr("");
}

inline std::string submit_body(const std::string &text) {
    std::string b = cstr("") + std::string(2, '\0') + cstr("4911") + std::string(2, '\0') +
                    cstr("4922") + std::string(3, '\0') + cstr("") + cstr("") +
                    std::string(4, '\0');
    b += char(text.size());
    b += text;
    return b;
}

}  // namespace kuvtest
