/*
 * Accepts loopback connections on one thread and gives each its own worker, which reads a single
 * request, calls the test's handler and writes, delays, holds or drops the reply. Waiting for
 * input and delaying both check stopping_ in short turns, so stop() can raise that flag and then
 * join. The worker list is shared by the accepting thread and stop() under lock_.
 */
#include "support/httpserver.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <strings.h>

namespace kuvtest {

namespace {

// Waits until fd is readable or the server stops; bounded by limit_ms in all.
bool wait_readable(int fd, const std::atomic<bool> &stopping, int limit_ms) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
    while (!stopping && std::chrono::steady_clock::now() < end) {
        struct pollfd p = {fd, POLLIN, 0};
        // Polls in turns of 50 ms rather than for the whole limit, so that a stop is noticed soon.
        int rc = poll(&p, 1, 50);
        if (rc > 0) return true;
        // An interrupted poll is tried again until the limit; other errors end the wait.
        if (rc < 0 && errno != EINTR) return false;
    }
    return false;
}

bool sleep_unless_stopped(const std::atomic<bool> &stopping, int ms) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!stopping && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return !stopping;
}

}  // namespace

HttpServer::HttpServer(Handler handler, int max_connections)
    : handler_(std::move(handler)), max_connections_(max_connections) {
    listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in sa {};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = 0;
    if (listen_fd_ < 0 || bind(listen_fd_, (struct sockaddr *)&sa, sizeof sa) != 0 ||
        listen(listen_fd_, 64) != 0) {
        if (listen_fd_ >= 0) close(listen_fd_);
        listen_fd_ = -1;
        // With no listener the port stays 0 and no thread starts; stop() still works, since there
        // is nothing to join.
        return;
    }
    socklen_t len = sizeof sa;
    // Port 0 let the system choose, so the chosen one has to be read back.
    getsockname(listen_fd_, (struct sockaddr *)&sa, &len);
    port_ = ntohs(sa.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
}

HttpServer::~HttpServer() {
    stop();
}

void HttpServer::stop() {
    stopping_ = true;
    // The accepting thread goes first: it alone adds workers, so after this join the list can no
    // longer grow.
    if (acceptor_.joinable()) acceptor_.join();
    std::vector<std::thread> workers;
    {
        std::lock_guard<std::mutex> g(lock_);
        // Swapped out so that a second call, such as the destructor's after an explicit stop(),
        // finds no thread to join again.
        workers.swap(workers_);
    }
    for (auto &t : workers) t.join();
    if (listen_fd_ >= 0) close(listen_fd_);
    listen_fd_ = -1;
}

void HttpServer::accept_loop() {
    int accepted = 0;
    while (!stopping_) {
        struct pollfd p = {listen_fd_, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0) continue;
        int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        // This counts every connection accepted so far, not those open now: with a maximum of 2
        // the third is closed unanswered even if the first two have ended.
        if (++accepted > max_connections_) {
            close(fd);
            continue;
        }
        std::lock_guard<std::mutex> g(lock_);
        workers_.emplace_back([this, fd] { serve(fd); });
    }
}

void HttpServer::serve(int fd) {
    std::string in;
    size_t header_end = std::string::npos;
    size_t want = 0;
    char buf[4096];
    // One request per connection, read within 5 s.
    while (true) {
        if (!wait_readable(fd, stopping_, 5000)) {
            close(fd);
            return;
        }
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) {
            close(fd);
            return;
        }
        in.append(buf, size_t(n));
        if (header_end == std::string::npos) {
            header_end = in.find("\r\n\r\n");
            if (header_end == std::string::npos) continue;
            want = 0;
            size_t pos = 0;
            // Walks the line ends before the blank line. The first step passes the request line,
            // so just the header lines are compared.
            while ((pos = in.find("\r\n", pos)) != std::string::npos && pos < header_end) {
                pos += 2;
                if (strncasecmp(in.c_str() + pos, "Content-Length:", 15) == 0)
                    want = std::stoul(in.substr(pos + 15));
            }
        }
        // The 4 is the blank line's two line ends: with header_end 100 and a length of 20, reading
        // stops at 124 bytes. Without a length the request ends with its headers.
        if (in.size() >= header_end + 4 + want) break;
    }
    HttpRequest req;
    size_t sp1 = in.find(' '), sp2 = in.find(' ', sp1 + 1);
    req.method = in.substr(0, sp1);
    std::string target = in.substr(sp1 + 1, sp2 - sp1 - 1);
    size_t q = target.find('?');
    req.path = target.substr(0, q);
    if (q != std::string::npos) req.query = target.substr(q + 1);
    size_t ct = std::string::npos;
    for (size_t pos = 0; (pos = in.find("\r\n", pos)) != std::string::npos && pos < header_end;) {
        pos += 2;
        if (strncasecmp(in.c_str() + pos, "Content-Type:", 13) == 0) ct = pos + 13;
    }
    if (ct != std::string::npos) {
        size_t e = in.find("\r\n", ct);
        req.content_type = in.substr(ct, e - ct);
        while (!req.content_type.empty() && req.content_type[0] == ' ')
            req.content_type.erase(0, 1);
    }
    req.body = in.substr(header_end + 4, want);
    requests_++;

    // Runs on the worker's thread, so handlers of several connections may run at once and must
    // guard what they share.
    HttpResponse resp = handler_(req);
    if (resp.hang) {
        // Hold the connection until the client gives up (it closes: readable with EOF).
        wait_readable(fd, stopping_, 20000);
        close(fd);
        return;
    }
    if (resp.delay_ms > 0 && !sleep_unless_stopped(stopping_, resp.delay_ms)) {
        close(fd);
        return;
    }
    if (!resp.drop) {
        std::string out = "HTTP/1.1 " + std::to_string(resp.status) +
                          " X\r\nContent-Length: " + std::to_string(resp.body.size()) +
                          "\r\nContent-Type: application/json\r\nConnection: close\r\n\r\n" +
                          resp.body;
        size_t off = 0;
        while (off < out.size()) {
            ssize_t n = write(fd, out.data() + off, out.size() - off);
            if (n <= 0) break;
            off += size_t(n);
        }
    }
    close(fd);
}

}  // namespace kuvtest
