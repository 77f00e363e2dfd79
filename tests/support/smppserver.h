// An SMSC of the test's own, on a thread of the test: it accepts sessions on 127.0.0.1, cuts
// what each sends into PDUs and hands them, in order, to answer(); what answer() returns for
// the PDUs of one read goes back on that session in one write. A subclass says what to answer
// and calls stop() first thing in its destructor, so that the thread is gone before the
// subclass's members are.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "support/ports.h"
#include "support/smppraw.h"

namespace kuvtest {

inline std::string pdu(uint32_t id, uint32_t seq, const std::string &body, uint32_t status = 0) {
    return be32(uint32_t(16 + body.size())) + be32(id) + be32(status) + be32(seq) + body;
}

// A submit_sm's short_message: past six C strings and the fixed fields between them.
inline std::string submit_text(const std::string &b) {
    size_t at = 0;
    auto cstring = [&] { at = std::min(b.size(), b.find('\0', at) + 1); };
    cstring();  // service_type
    at += 2;
    cstring();  // source_addr
    at += 2;
    cstring();  // destination_addr
    at += 3;
    cstring();  // schedule_delivery_time
    cstring();  // validity_period
    at += 4;
    if (at >= b.size()) return "";
    size_t n = uint8_t(b[at]);
    return b.substr(at + 1, std::min(n, b.size() - at - 1));
}

// A deliver_sm receipt of the SMSC for its id smscid, from the handset the message went to.
inline std::string receipt_pdu(uint32_t seq, const std::string &smscid, const std::string &handset,
                               const std::string &stat = "DELIVRD") {
    std::string text = "id:" + smscid +
                       " sub:001 dlvrd:001 submit date:2311142213 done date:2311142214 "
                       "stat:" +
                       stat + " err:000 text:";
    std::string body = cstr("") + std::string(2, '\1') + cstr(handset) + std::string(2, '\1') +
                       cstr("4911") + std::string(1, '\4') + std::string(2, '\0') + cstr("") +
                       cstr("") + std::string(4, '\0');
    body += char(text.size());
    body += text;
    return pdu(0x00000005, seq, body);
}

class PduServer {
   public:
    PduServer(const PduServer &) = delete;
    PduServer &operator=(const PduServer &) = delete;
    virtual ~PduServer() { stop(); }
    int port() const { return port_; }

   protected:
    // poll_ms: how often idle() runs while nothing comes.
    explicit PduServer(int poll_ms) : poll_ms_(poll_ms) { lfd_ = listen_loopback(4, &port_); }
    // On a port of the test's choosing: an SMSC that comes back where it was.
    PduServer(int poll_ms, int port) : poll_ms_(poll_ms) {
        lfd_ = listen_loopback_at(port, 4);
        port_ = lfd_ >= 0 ? port : -1;
    }
    // Called by the subclass's constructor, once it is whole.
    void start() {
        if (lfd_ >= 0) thread_ = std::thread([this] { serve(); });
    }
    void stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (lfd_ >= 0) close(lfd_);
        lfd_ = -1;
    }
    // One PDU of session fd; the bytes to send back (empty: nothing).
    virtual std::string answer(int fd, uint32_t id, uint32_t status, uint32_t seq,
                               const std::string &body) = 0;
    // Session fd ended; its descriptor is closed right after.
    virtual void closed(int /*fd*/) {}
    // Before each wait for input, on the server's thread.
    virtual void idle() {}

   private:
    void serve() {
        std::vector<pollfd> fds{{lfd_, POLLIN, 0}};
        std::vector<std::string> bufs{""};
        while (!stop_) {
            idle();
            if (poll(fds.data(), fds.size(), poll_ms_) <= 0) continue;
            if (fds[0].revents & POLLIN) {
                int c = accept(lfd_, nullptr, nullptr);
                if (c >= 0) {
                    fds.push_back({c, POLLIN, 0});
                    bufs.emplace_back();
                }
            }
            for (size_t i = 1; i < fds.size(); i++) {
                if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
                char b[65536];
                ssize_t n = read(fds[i].fd, b, sizeof b);
                if (n <= 0) {
                    closed(fds[i].fd);
                    close(fds[i].fd);
                    fds[i].fd = -1;
                    continue;
                }
                std::string &buf = bufs[i];
                buf.append(b, size_t(n));
                std::string out;
                while (buf.size() >= 16 && buf.size() >= get32(buf, 0)) {
                    uint32_t len = get32(buf, 0);
                    if (len < 16) len = uint32_t(buf.size());  // a broken frame ends the buffer
                    out += answer(fds[i].fd, get32(buf, 4), get32(buf, 8), get32(buf, 12),
                                  buf.substr(16, len - 16));
                    buf.erase(0, len);
                }
                if (!out.empty() && write(fds[i].fd, out.data(), out.size()) < 0) {
                    closed(fds[i].fd);
                    close(fds[i].fd);
                    fds[i].fd = -1;
                }
            }
            for (size_t i = fds.size(); i-- > 1;)
                if (fds[i].fd < 0) {
                    fds.erase(fds.begin() + long(i));
                    bufs.erase(bufs.begin() + long(i));
                }
        }
        for (size_t i = 1; i < fds.size(); i++) close(fds[i].fd);
    }
    int poll_ms_;
    int lfd_ = -1, port_ = -1;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace kuvtest
