// A line protocol for the window and response tests: the gateway writes one line per PDU,
// "SUBMIT <trn> <text>", and a loopback peer answers "RESP <trn> <status> <smscid>". The
// driver's send slot hands each line to ct_add_pending, its read slot hands each answer to
// connector_handle_response; the peer answers at once or holds its answers until told.
#pragma once

#include <ctype.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "connectors/connector-split.h"
#include "connectors/connector-window.h"
#include "foundation/io.h"
#include "foundation/vbufenc.h"
#include "messages/queue.h"

namespace windowtest {

constexpr unsigned long kOpSubmit = 4;

inline int line_send(connectorthread_t *ct, qepdu_t *pdu) {
    oppending_t *op = oppending_create();
    op->trn = cc_trninc(ct->cc);
    op->flags = OP_FLAG_REQUEST | OP_FLAG_MESSAGE | OP_FLAG_ACTIVITY;
    op->operation = kOpSubmit;
    op->qepdu = pdu;
    vbuf_append(&op->vbuf, "SUBMIT ");
    vbuf_appendint(&op->vbuf, op->trn);
    vbuf_appendbyte(&op->vbuf, ' ');
    vbuf_append2(&op->vbuf, pdu->msg.ptr, vbuf_length(&pdu->msg));
    vbuf_appendbyte(&op->vbuf, '\n');
    int rc = ct_add_pending(ct, op);
    return rc < 0 ? -1 : rc;
}

inline int line_read(connectorthread_t *ct, deadline_t *deadline) {
    char buf[256];
    int n = fd_read_line(ct->cc->FD, buf, sizeof buf, deadline);
    if (n < 0) return n;
    // "RESP <trn> <status> [<smscid>]", read as a driver reads its frames: by hand, not
    // through the format parser.
    if (strncmp(buf, "RESP ", 5) != 0) return 0;
    char *p = buf + 5, *end = nullptr;
    long trn = strtol(p, &end, 10);
    if (end == p) return 0;
    p = end;
    long status = strtol(p, &end, 10);
    if (end == p) return 0;
    p = end;
    while (*p == ' ' || *p == '\t') p++;
    char smscid[64];
    size_t len = 0;
    while (p[len] && !isspace(static_cast<unsigned char>(p[len])) && len < sizeof smscid - 1) len++;
    memcpy(smscid, p, len);
    smscid[len] = 0;
    if (strcmp(smscid, "-") == 0) smscid[0] = 0;
    connector_handle_response(ct, static_cast<int>(trn), kOpSubmit, static_cast<int>(status),
                              smscid, static_cast<int>(status), status ? "refused" : nullptr, 0);
    return 0;
}

// The peer side of one session on a socket pair.
class Peer {
   public:
    // answer(trn, nth line) -> "status smscid"; empty: hold the answer.
    std::function<std::string(int trn, int nth)> answer = [](int, int) { return "0 -"; };

    explicit Peer(int fd) : fd_(fd), thread_([this] { run(); }) {}
    ~Peer() {
        stop_ = true;
        shutdown(fd_, SHUT_RDWR);
        thread_.join();
        close(fd_);
    }

    std::vector<std::string> lines() {
        std::lock_guard<std::mutex> g(m_);
        return lines_;
    }
    // Waits (at most 5 s) until n lines have arrived.
    bool wait_lines(size_t n) {
        std::unique_lock<std::mutex> g(m_);
        return cv_.wait_for(g, std::chrono::seconds(5), [&] { return lines_.size() >= n; });
    }
    // Answers a held request now.
    void respond(int trn, const std::string &rest) {
        std::string s;
        answer_line(&s, trn, rest);
        put(s);
    }

   private:
    static void answer_line(std::string *out, int trn, const std::string &rest) {
        *out += "RESP ";
        *out += std::to_string(trn);
        *out += ' ';
        *out += rest;
        *out += '\n';
    }

    void put(const std::string &s) {
        std::lock_guard<std::mutex> g(wm_);
        (void)!write(fd_, s.data(), s.size());
    }

    // The answers to the requests of one read leave together, as a peer's socket layer would
    // send them.
    void run() {
        std::string acc, out;
        char buf[512];
        while (!stop_) {
            ssize_t n = read(fd_, buf, sizeof buf);
            if (n <= 0) break;
            acc.append(buf, static_cast<size_t>(n));
            size_t nl;
            out.clear();
            while ((nl = acc.find('\n')) != std::string::npos) {
                std::string line = acc.substr(0, nl);
                acc.erase(0, nl + 1);
                int trn = 0;
                sscanf(line.c_str(), "SUBMIT %d", &trn);
                // The line counts as arrived once its answer is made: a test that waits for
                // its lines then also finds what its answer noted, and may end the state that
                // answer reads (only this thread adds lines, so nth holds meanwhile).
                size_t nth;
                {
                    std::lock_guard<std::mutex> g(m_);
                    nth = lines_.size() + 1;
                }
                std::string a = answer(trn, static_cast<int>(nth));
                if (!a.empty()) answer_line(&out, trn, a);
                {
                    std::lock_guard<std::mutex> g(m_);
                    lines_.push_back(line);
                }
                cv_.notify_all();
            }
            if (!out.empty()) put(out);
        }
    }

    int fd_;
    std::atomic<bool> stop_{false};
    std::mutex m_, wm_;
    std::condition_variable cv_;
    std::vector<std::string> lines_;
    std::thread thread_;
};

}  // namespace windowtest
