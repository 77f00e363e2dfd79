// An SMSC of text lines on loopback for outgoing connectors, and the driver slots that speak
// to it. The gateway binds ("BIND", answered "BOUND"), keeps alive ("PING" / "PONG"), polls
// ("POLL"), submits ("SUBMIT <trn> <text>", answered "RESP <trn> 0 <smscid>" unless the
// peer holds its answers) and unbinds ("UNBIND"). Every connection is served by a thread of
// its own; the peer records each connection's lines and can close them all.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "connectors/connector-split.h"
#include "connectors/connector-window.h"
#include "connectors/connector.h"
#include "foundation/io.h"
#include "messages/queue.h"

namespace threadstest {

constexpr unsigned long kOpSubmit = 4;

// One PDU as one line, handed to the window as a pending request.
inline int peer_send(connectorthread_t *ct, qepdu_t *pdu) {
    oppending_t *op = oppending_create();
    op->trn = cc_trninc(ct->cc);
    op->flags = OP_FLAG_REQUEST | OP_FLAG_MESSAGE | OP_FLAG_ACTIVITY;
    op->operation = kOpSubmit;
    op->qepdu = pdu;
    char head[32] = "SUBMIT ";
    char *e = std::to_chars(head + 7, head + sizeof head - 1, op->trn).ptr;
    *e++ = ' ';
    vbuf_append2(&op->vbuf, head, static_cast<int>(e - head));
    vbuf_append2(&op->vbuf, vbuf_notnull(&pdu->msg), vbuf_length(&pdu->msg));
    vbuf_append2(&op->vbuf, "\n", 1);
    int rc = ct_add_pending(ct, op);
    return rc < 0 ? -1 : rc;
}

inline int write_line(connectorchild_t *cc, const char *line) {
    return fd_write(cc->FD, line, -1) < 0 ? -1 : 0;
}

inline int peer_login(connectorthread_t *ct, QE *) {
    return write_line(ct->cc, "BIND\n");
}

// The unbind leaves the session connected, so the next turn closes it instead of unbinding
// again.
inline int peer_logout(connectorthread_t *ct) {
    cc_setstate(ct->cc, ZOTTHREADSTATE_CONNECTED);
    return write_line(ct->cc, "UNBIND\n");
}

inline int peer_keepalive(connectorthread_t *ct) {
    return write_line(ct->cc, "PING\n");
}

inline void peer_poll(connectorthread_t *ct, void *) {
    write_line(ct->cc, "POLL\n");
}

inline int peer_read(connectorthread_t *ct, deadline_t *deadline) {
    connectorchild_t *cc = ct->cc;
    char buf[256];
    int n = fd_read_line(cc->FD, buf, sizeof buf - 1, deadline);
    if (n == -1) return 0;  // nothing before the deadline
    if (n == -2 || (n == 0 && fb_is_closed(cc->FD))) return -2;
    if (n < 0) return -1;
    buf[n] = 0;
    while (n > 0 && (buf[n - 1] == '\n' || buf[n - 1] == '\r')) buf[--n] = 0;
    if (strcmp(buf, "BOUND") == 0) {
        cc_setbindtype(cc, BINDTYPE_TRX);
        cc_setstate(cc, ZOTTHREADSTATE_BOUND);
        return 0;
    }
    // "RESP <trn> <status> [<smscid>]", read in place as a protocol driver reads its frames.
    if (strncmp(buf, "RESP ", 5) != 0) return 0;
    char *p = buf + 5, *end = nullptr;
    long trn = strtol(p, &end, 10);
    if (end == p || *end != ' ') return 0;
    p = end + 1;
    long status = strtol(p, &end, 10);
    if (end == p) return 0;
    while (*end == ' ') end++;
    const char *smscid = end;
    char *stop = end;
    while (*stop && *stop != ' ') stop++;
    *stop = 0;
    connector_handle_response(ct, static_cast<int>(trn), kOpSubmit, static_cast<int>(status),
                              smscid, static_cast<int>(status), status ? "refused" : nullptr, 0);
    return 0;
}

// Fills an outgoing connector's slots with the peer's driver.
inline void peer_driver_setup(connector_t *c) {
    c->func_login = peer_login;
    c->func_logout = peer_logout;
    c->func_keepalive = peer_keepalive;
    c->func_pollreceive = peer_poll;
    c->func_readoperation = peer_read;
    c->func_send = peer_send;
}

class LineSmsc {
   public:
    std::atomic<bool> hold{false};  // leave SUBMITs unanswered
    std::atomic<int> submits{0};    // SUBMIT lines received on all connections

    LineSmsc() {
        lfd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (bind(lfd_, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 && listen(lfd_, 8) == 0 &&
            getsockname(lfd_, reinterpret_cast<sockaddr *>(&a), &len) == 0)
            port_ = ntohs(a.sin_port);
        acceptor_ = std::thread([this] { accept_loop(); });
    }

    ~LineSmsc() {
        stop_ = true;
        acceptor_.join();
        close_all();
        ::close(lfd_);
    }

    int port() const { return port_; }

    int connections() {
        std::lock_guard<std::mutex> g(m_);
        return static_cast<int>(conns_.size());
    }

    // Lines of connection i (in the order connections came) that start with the prefix.
    int count(int i, const std::string &prefix) {
        std::lock_guard<std::mutex> g(m_);
        if (i >= static_cast<int>(conns_.size())) return 0;
        int n = 0;
        for (const std::string &l : conns_[i]->lines) n += l.rfind(prefix, 0) == 0;
        return n;
    }

    int count_all(const std::string &prefix) {
        int n = 0;
        for (int i = 0; i < connections(); i++) n += count(i, prefix);
        return n;
    }

    // Closes every connection from the peer's side and waits for their threads.
    void close_all() {
        std::vector<std::shared_ptr<Conn>> all;
        {
            std::lock_guard<std::mutex> g(m_);
            all = conns_;
        }
        for (auto &c : all) {
            c->stop = true;
            ::shutdown(c->fd, SHUT_RDWR);
            if (c->thread.joinable()) c->thread.join();
        }
    }

   private:
    struct Conn {
        int fd = -1;
        std::atomic<bool> stop{false};
        std::vector<std::string> lines;  // under the peer's m_
        std::thread thread;
        ~Conn() {
            if (fd >= 0) ::close(fd);
        }
    };

    void accept_loop() {
        while (!stop_) {
            pollfd p{lfd_, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0) continue;
            int fd = accept(lfd_, nullptr, nullptr);
            if (fd < 0) continue;
            auto c = std::make_shared<Conn>();
            c->fd = fd;
            {
                std::lock_guard<std::mutex> g(m_);
                conns_.push_back(c);
            }
            c->thread = std::thread([this, c] { serve(c.get()); });
        }
    }

    void serve(Conn *c) {
        std::string acc;
        char buf[1024];
        while (!c->stop) {
            pollfd p{c->fd, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0) continue;
            ssize_t n = ::read(c->fd, buf, sizeof buf);
            if (n <= 0) break;
            acc.append(buf, static_cast<size_t>(n));
            size_t nl;
            while ((nl = acc.find('\n')) != std::string::npos) {
                std::string line = acc.substr(0, nl);
                acc.erase(0, nl + 1);
                {
                    std::lock_guard<std::mutex> g(m_);
                    c->lines.push_back(line);
                }
                std::string answer;
                int trn = 0;
                if (line == "BIND") {
                    answer = "BOUND\n";
                } else if (line == "PING") {
                    answer = "PONG\n";
                } else if (sscanf(line.c_str(), "SUBMIT %d", &trn) == 1 && (++submits, !hold)) {
                    answer =
                        "RESP " + std::to_string(trn) + " 0 smsc" + std::to_string(++ids_) + "\n";
                }
                if (!answer.empty()) (void)!::write(c->fd, answer.data(), answer.size());
            }
        }
    }

    int lfd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> ids_{0};
    std::mutex m_;
    std::vector<std::shared_ptr<Conn>> conns_;
    std::thread acceptor_;
};

}  // namespace threadstest
