// The harness the driver benchmarks share: an OUTGOING connector driven as the daemon's
// instance loop drives it (a writer sending waiting entries while the window has room, a reader
// thread reading and matching the answers), and the plain writer it is compared with (the same
// frames, encoded beforehand, written straight to the same kind of peer with as many in
// flight). Each benchmark brings its own driver, peer, frames and entries.
#pragma once

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include "connectors/connector-window.h"
#include "connectors/connector.h"
#include "messages/queue.h"
#include "stores/qe-db.h"

namespace driverbench {

// As on the daemon's own sockets: small frames go out at once, not after the peer's ack.
inline void no_delay(int fd) {
    int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

// A connected loopback pair: the gateway's end and the peer's.
inline bool loopback_pair(int *gw, int *peer) {
    int l = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(l, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(l, 1) != 0 ||
        getsockname(l, reinterpret_cast<sockaddr *>(&a), &len) != 0) {
        close(l);
        return false;
    }
    *gw = socket(AF_INET, SOCK_STREAM, 0);
    if (connect(*gw, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        close(l);
        return false;
    }
    *peer = accept(l, nullptr, nullptr);
    close(l);
    no_delay(*gw);
    if (*peer >= 0) no_delay(*peer);
    return *peer >= 0;
}

// A connection to a peer listening on a loopback port, or -1.
inline int connect_to(int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(uint16_t(port));
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    no_delay(fd);
    return fd;
}

// An OUTGOING connector with what the configuration sets before reading a section; the caller
// installs its driver.
inline connector_t *outgoing_connector(protocol_t protocol, int window) {
    connector_t *c = connector_create("bench");
    c->type = CONNECTOR_TYPE_OUTGOING;
    c->protocol = protocol;
    c->messagelength = 160;
    c->longmessage = 4;
    c->opsentexpires = 30;
    c->opsmaxoutstanding = c->opsmaxpending = window;
    c->first_trn = 1;
    c->supported_output_encodings = 0x1;
    c->force_charcode = c->default_charcode_text_out = CONNECTOR_UNSET;
    c->default_dlr_out = c->force_dlr_out = -1;
    c->default_vp = CONNECTOR_UNSET;
    return c;
}

// When the instance loop takes the next entry.
enum class Admit {
    // while fewer than a window's worth wait to be written
    Waiting,
    // while waiting and outstanding requests together leave room (each holds a transaction
    // number)
    WaitingAndOutstanding,
};

// A bound session of the connector on fd, with its writer and a running reader thread. The
// connector is freed with the session; the caller stops its peer between stop() and the end.
class Session {
   public:
    Session(connector_t *c, int fd, int window) : c_(c), window_(window) {
        cc_ = connectorchild_create(c, 0);
        cc_new_connection(cc_, fd);
        cc_setstate(cc_, ZOTTHREADSTATE_BOUND);
        writer_ = connectorthread_create(cc_, 2);
        reader_ = connectorthread_create(cc_, 1);
        ct_update(writer_);
        rt_ = std::thread([this] {
            // As the daemon's reader: the frames that came with one read are taken together
            // and the writer is woken once for all of them.
            while (reading_) {
                ct_update(reader_);
                deadline_t d;
                deadline_init_usecs(0, 100000, &d);
                cc_hold_wakeups(cc_);
                int rc = c_->func_readoperation(reader_, &d);
                for (int more = 0; rc == 0 && more < 64 && buffered(); more++) {
                    deadline_init_usecs(0, 100000, &d);
                    rc = c_->func_readoperation(reader_, &d);
                }
                cc_release_wakeups(cc_);
                if (rc == -2) break;
            }
        });
    }
    Session(const Session &) = delete;
    Session &operator=(const Session &) = delete;
    ~Session() {
        stop();
        connectorthread_free(writer_);
        connectorthread_free(reader_);
        connectorchild_destroy(cc_);
        connector_free(c_);
    }

    void stop() {
        reading_ = false;
        if (rt_.joinable()) rt_.join();
    }

    int outstanding() { return cc_outstanding_requests(cc_); }
    int waiting() { return cc_waiting_requests(cc_); }

    // Writes waiting requests while the window has room; returns how many still wait.
    int write_waiting() {
        mutex_guard_t g(cc_->pending_messages_lock);
        int room = window_ - outstanding();
        if (pbuf_size(cc_->pending_messages) > 0 && room > 0) {
            int closeit = 0, activity = 0;
            connector_send_pendings(writer_, cc_->pending_messages, &closeit, &activity, room);
        }
        return pbuf_size(cc_->pending_messages);
    }

    // Whether the instance loop would take another entry now.
    bool admits(Admit admit) {
        int used = waiting();
        if (admit == Admit::WaitingAndOutstanding) used += outstanding();
        return used < window_;
    }

    // Sends every entry through the engine and waits until all are answered. Each turn is the
    // instance loop's: take the entries that fit, write what waits within the window, all of
    // it in one write at the turn's end; then sleep on the instance's condition until a
    // response wakes it, unless there is work already (asked under the condition's lock, as
    // the daemon asks, so that a wake-up just before the sleep is not lost).
    void send_all(const std::vector<QE *> &entries, Admit admit) {
        size_t next = 0;
        for (;;) {
            ct_update(writer_);
            ct_batch_begin(writer_);
            while (next < entries.size() && admits(admit)) {
                QE *qe = entries[next++];
                int event = CONNECTOR_EVENT_SEND;
                if (connector_send(writer_, qe, &event, nullptr) != 0) qe_free0(qe);
            }
            write_waiting();
            // A lost connection answers nothing more: the run ends with what it has.
            if (ct_batch_end(writer_) == -2) return;
            auto has_work = [&] {
                int w = waiting(), o = outstanding();
                if (next == entries.size() && w == 0 && o == 0) return true;
                if (w > 0 && o < window_) return true;
                return next < entries.size() && admits(admit);
            };
            if (next == entries.size() && waiting() == 0 && outstanding() == 0) break;
            zotcond_lock(cc_->cond);
            if (!has_work()) zotcond_wait(cc_->cond, 5);
            zotcond_unlock(cc_->cond);
        }
    }

    connectorchild_t *child() { return cc_; }

   private:
    // Bytes of the connection read but not yet taken: the next frame is there without a read.
    bool buffered() {
        FaxData *fd = cc_->FD;
        return fd && fd->rinx < fd->n;
    }

    connector_t *c_;
    connectorchild_t *cc_ = nullptr;
    connectorthread_t *writer_ = nullptr;
    connectorthread_t *reader_ = nullptr;
    int window_;
    std::atomic<bool> reading_{true};
    std::thread rt_;
};

// The measured loop of the connector side: each iteration makes `batch` entries with fill (from
// intake in the daemon, so outside the measured time) and sends them all.
template <class Fill>
void run_entries(benchmark::State &state, Session &s, int batch, Admit admit, Fill fill) {
    std::vector<QE *> entries(static_cast<size_t>(batch));
    for (auto _ : state) {
        state.PauseTiming();
        for (QE *&qe : entries) {
            qe = qe_create();
            // Intake gives every entry its id; the engine tells entries apart by it.
            qe_db_getid(qe);
            fill(qe);
        }
        state.ResumeTiming();
        s.send_all(entries, admit);
    }
    state.SetItemsProcessed(state.iterations() * batch);
}

// The plain writer: per iteration, `batch` frames written with send(i) (i counts from 0 in the
// iteration), never more than `inflight` unanswered; answers() blocks for a read and returns how
// many answers it completed (0 for part of one), or -1 when they are lost.
template <class Send, class Answers>
void run_plain(benchmark::State &state, int batch, int inflight, Send send, Answers answers) {
    for (auto _ : state) {
        int sent = 0, got = 0;
        while (got < batch) {
            while (sent < batch && sent - got < inflight) {
                if (!send(sent)) break;
                sent++;
            }
            int n = answers();
            if (n < 0) {
                state.SkipWithError("answers lost");
                break;
            }
            got += n;
        }
    }
    state.SetItemsProcessed(state.iterations() * batch);
}

}  // namespace driverbench
