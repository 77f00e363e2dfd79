/*
 * Talks to a server on loopback in frames of STX, a three-digit operation, a newline, key:value
 * lines and ETX. Requests go out through send_raw, and receive cuts replies out of buffered_,
 * which lives across calls so that bytes read past one frame serve the next. On top of these, read
 * and call_lines split the options in two ways. A negative operation is a failure: -1 for no frame
 * in time, -2 for a failed send or an ended connection.
 */
#include "support/qrpclient.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

namespace kuvtest {

QrpClient::QrpClient(int port) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(uint16_t(port));
    if (connect(fd_, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
        // With fd_ at -1 later sends fail at once and closed_within reports true, so a test may go
        // on without a connection.
        close(fd_);
        fd_ = -1;
        return;
    }
    // As the tools' connections: an answer written right after a request is not held back
    // until the server acknowledges the request.
    int one = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

QrpClient::~QrpClient() {
    if (fd_ >= 0) close(fd_);
}

bool QrpClient::send_raw(const std::string &bytes) {
    size_t done = 0;
    while (fd_ >= 0 && done < bytes.size()) {
        // MSG_NOSIGNAL turns a write to a closed connection into a false return instead of a
        // SIGPIPE that would end the test program.
        ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return false;
        done += size_t(n);
    }
    return fd_ >= 0;
}

// Operation 7 with option 12 set to "ab" becomes STX, "007", newline, "012:ab", newline, ETX.
// Values are not escaped, so a newline or ETX inside one changes the framing.
std::string QrpClient::frame(int op, const std::vector<std::pair<int, std::string>> &options) {
    char head[8];
    snprintf(head, sizeof head, "%03d\n", op);
    std::string f = "\x02";
    f += head;
    for (const auto &[key, value] : options) {
        char k[8];
        snprintf(k, sizeof k, "%03d:", key);
        f += k + value + "\n";
    }
    return f + "\x03";
}

bool QrpClient::send(int op, const std::vector<std::pair<int, std::string>> &options) {
    return send_raw(frame(op, options));
}

int QrpClient::receive(int ms, std::string *body) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    size_t searched = 0;  // bytes known to hold no ETX: a long reply is not scanned again per read
    for (;;) {
        size_t stx = buffered_.find('\x02');
        size_t etx =
            stx == std::string::npos ? stx : buffered_.find('\x03', std::max(stx, searched));
        searched = buffered_.size();
        if (etx != std::string::npos) {
            // Anything before the STX is discarded along with the frame; what follows the ETX
            // stays for the next call.
            body->assign(buffered_, stx + 1, etx - stx - 1);
            buffered_.erase(0, etx + 1);
            int op = 0;
            for (size_t i = 0; i < 3 && i < body->size(); i++)
                if ((*body)[i] >= '0' && (*body)[i] <= '9') op = op * 10 + ((*body)[i] - '0');
            return op;
        }
        // The buffer is searched before the time is checked, so a frame already buffered is
        // returned even with ms at 0. Each poll gets only what remains of the deadline.
        int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(
                           end - std::chrono::steady_clock::now())
                           .count());
        if (left <= 0 || fd_ < 0) return -1;
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, left) <= 0) return -1;
        char buf[65536];
        ssize_t n = recv(fd_, buf, sizeof buf, 0);
        if (n <= 0) return -2;
        buffered_.append(buf, size_t(n));
    }
}

QrpFrame QrpClient::read(int ms) {
    QrpFrame f;
    std::string body;
    f.op = receive(ms, &body);
    if (f.op < 0) return f;
    f.op = std::stoi(body.substr(0, 3));
    size_t pos = body.find('\n');
    // pos stands on the newline before a line. In "007\n012:ab\n" it goes from 3 to 10, where
    // nothing follows and the loop ends. Only the first colon splits, so values may contain
    // colons.
    while (pos != std::string::npos && pos + 1 < body.size()) {
        size_t nl = body.find('\n', pos + 1);
        std::string line = body.substr(pos + 1, nl == std::string::npos ? nl : nl - pos - 1);
        size_t colon = line.find(':');
        if (colon != std::string::npos)
            f.options.emplace(std::stoi(line.substr(0, colon)), line.substr(colon + 1));
        pos = nl;
    }
    return f;
}

size_t QrpLines::count(int key) const {
    size_t n = 0;
    for (const auto &o : options) n += o.first == key;
    return n;
}

const QrpLines &QrpClient::call_lines(int op,
                                      const std::vector<std::pair<int, std::string>> &options,
                                      int ms) {
    // The result is the client's own lines_, refilled by each call, so callers must finish with it
    // before the next one.
    lines_.options.clear();
    if (!send(op, options)) {
        lines_.op = -2;
        return lines_;
    }
    lines_.op = receive(ms, &frame_);
    if (lines_.op < 0) return lines_;
    const char *p = frame_.data(), *end = p + frame_.size();
    const char *nl = static_cast<const char *>(memchr(p, '\n', size_t(end - p)));
    while (nl && nl + 1 < end) {
        const char *line = nl + 1;
        nl = static_cast<const char *>(memchr(line, '\n', size_t(end - line)));
        const char *stop = nl ? nl : end;
        const char *colon = static_cast<const char *>(memchr(line, ':', size_t(stop - line)));
        // nl has already moved on, so a line without a colon is skipped without stalling the loop.
        if (!colon) continue;
        int key = 0;
        for (const char *k = line; k < colon; k++)
            if (*k >= '0' && *k <= '9') key = key * 10 + (*k - '0');
        lines_.options.emplace_back(key, std::string_view(colon + 1, size_t(stop - colon - 1)));
    }
    return lines_;
}

QrpFrame QrpClient::call(int op, const std::vector<std::pair<int, std::string>> &options, int ms) {
    if (!send(op, options)) return QrpFrame{-2, {}};
    return read(ms);
}

bool QrpClient::closed_within(int ms) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (fd_ >= 0) {
        int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(
                           end - std::chrono::steady_clock::now())
                           .count());
        if (left <= 0) return false;
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, left) <= 0) return false;
        char buf[65536];
        ssize_t n = recv(fd_, buf, sizeof buf, 0);
        // Data that arrives while waiting is thrown away, so replies still wanted must be read
        // first. A reset counts as closed too.
        if (n <= 0) return true;
    }
    return true;
}

}  // namespace kuvtest
