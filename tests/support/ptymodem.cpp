/*
 * One background thread plays the modem: it polls the terminal's master side or an accepted TCP
 * connection, cuts the bytes into commands, records each and answers it. In GSM mode the message
 * model is asked first, and the replies set by prefix serve what it declines. The test's thread
 * scripts replies, store and failures through mu_. A constructor whose setup fails returns without
 * starting the thread.
 */
#include "support/ptymodem.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

namespace kuvtest {

PtyModem::PtyModem() {
    master_ = posix_openpt(O_RDWR | O_NOCTTY);
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) return;
    // For /dev/pts/3, device() drops the first five characters and gives pts/3.
    path_ = ptsname(master_);
    thread_ = std::thread([this] { run(); });
}

PtyModem::PtyModem(Tcp) {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener_ < 0) return;
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(listener_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
        listen(listener_, 1) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr *>(&a), &len) != 0)
        return;
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { accept_and_run(); });
}

PtyModem::~PtyModem() {
    {
        std::lock_guard<std::mutex> g(mu_);
        stop_ = true;
    }
    // Polls wait at most 50 ms, so stop_ is soon seen. Joining comes before the closes so that the
    // thread never polls a closed descriptor.
    if (thread_.joinable()) thread_.join();
    if (master_ >= 0) close(master_);
    if (listener_ >= 0) close(listener_);
}

void PtyModem::accept_and_run() {
    for (;;) {
        {
            std::lock_guard<std::mutex> g(mu_);
            if (stop_) return;
        }
        pollfd p = {listener_, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0) continue;
        int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        // From here run, send and the destructor treat the connection as they would a terminal. No
        // second connection is accepted.
        master_ = fd;
        run();
        return;
    }
}

void PtyModem::on(const std::string &prefix, const std::string &reply) {
    std::lock_guard<std::mutex> g(mu_);
    replies_.emplace_back(prefix, reply);
}

// Takes no lock: run calls it with mu_ held for GSM answers, and locking again would deadlock. A
// failed write is dropped silently.
void PtyModem::send(const std::string &bytes) {
    if (write(master_, bytes.data(), bytes.size()) < 0) return;
}

std::vector<std::string> PtyModem::commands() const {
    std::lock_guard<std::mutex> g(mu_);
    return commands_;
}

std::vector<std::string> PtyModem::commands(const std::string &prefix) const {
    std::lock_guard<std::mutex> g(mu_);
    std::vector<std::string> out;
    for (const auto &c : commands_)
        if (c.compare(0, prefix.size(), prefix) == 0) out.push_back(c);
    return out;
}

void PtyModem::store(int index, int stat, const std::string &pdu) {
    std::lock_guard<std::mutex> g(mu_);
    store_[index] = {stat, pdu};
}

std::vector<int> PtyModem::stored() const {
    std::lock_guard<std::mutex> g(mu_);
    std::vector<int> out;
    for (const auto &[index, m] : store_) out.push_back(index);
    return out;
}

void PtyModem::fail_submits(int n) {
    std::lock_guard<std::mutex> g(mu_);
    fails_ = n;
}

int PtyModem::submitted() const {
    std::lock_guard<std::mutex> g(mu_);
    return refs_;
}

void PtyModem::hold_submits(bool on) {
    std::lock_guard<std::mutex> g(mu_);
    hold_ = on;
}

// Called with mu_ held.
bool PtyModem::gsm_answer(const std::string &command, std::string *reply) {
    if (hold_ && command.compare(0, 8, "AT+CMGS=") == 0) return true;
    // After the prompt the next input is the PDU whatever it looks like, so this test precedes the
    // command matches. A refusal uses up one owed failure but no reference, so refs_ counts
    // accepted PDUs only.
    if (in_pdu_) {
        in_pdu_ = false;
        if (fails_ > 0) {
            fails_--;
            *reply = "\r\n+CMS ERROR: 500\r\n";
        } else {
            *reply = "\r\n+CMGS: " + std::to_string(++refs_) + "\r\n\r\nOK\r\n";
        }
        return true;
    }
    if (command.compare(0, 8, "AT+CMGS=") == 0) {
        in_pdu_ = true;
        *reply = "\r\n> ";
        return true;
    }
    if (command == "AT+CMGL=4") {
        // Entries come in index order, as store_ is a map. The length is half the PDU's
        // characters: 14 are listed as 7.
        for (const auto &[index, m] : store_)
            *reply += "\r\n+CMGL: " + std::to_string(index) + "," + std::to_string(m.first) + ",," +
                      std::to_string(m.second.size() / 2) + "\r\n" + m.second;
        *reply += "\r\n\r\nOK\r\n";
        return true;
    }
    if (command.compare(0, 8, "AT+CMGD=") == 0) {
        store_.erase(atoi(command.c_str() + 8));
        *reply = "\r\nOK\r\n";
        return true;
    }
    // Still returns false, so the answer to ATE0 comes from the replies set with on().
    if (command == "ATE0") echo_ = false;
    return false;
}

void PtyModem::run() {
    std::string pending;
    for (;;) {
        {
            std::lock_guard<std::mutex> g(mu_);
            if (stop_) return;
        }
        pollfd p = {master_, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0) continue;
        char buf[256];
        ssize_t n = read(master_, buf, sizeof buf);
        if (n <= 0) {  // no slave open yet, or it was closed: wait for the next open
            usleep(10000);
            continue;
        }
        pending.append(buf, size_t(n));
        size_t cr;
        // A read may end mid-command or hold several: "AT+C" waits in pending until "SQ" and its
        // CR arrive.
        while ((cr = pending.find_first_of(gsm_ ? "\r\x1a" : "\r")) != std::string::npos) {
            std::string command = pending.substr(0, cr);
            if (pending[cr] == '\x1a') command += '\x1a';
            pending.erase(0, cr + 1);
            std::string reply;
            // Copied before the command is handled, so ATE0 itself is still echoed.
            bool echo = echo_;
            {
                std::lock_guard<std::mutex> g(mu_);
                commands_.push_back(command);
                if (gsm_ && gsm_answer(command, &reply)) {
                    if (echo) send(command + "\r");
                    send(reply);
                    continue;
                }
                // For AT+CSQ, a reply set for AT+CSQ (length 6) beats one for AT (2) in either
                // order; an empty prefix serves as a fallback.
                size_t best = 0;
                for (const auto &[prefix, r] : replies_)
                    if (command.compare(0, prefix.size(), prefix) == 0 && prefix.size() >= best) {
                        best = prefix.size();
                        reply = r;
                    }
            }
            if (echo) send(command + "\r");
            if (!reply.empty()) send(reply);
        }
    }
}

}  // namespace kuvtest
