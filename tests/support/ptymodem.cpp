#include "support/ptymodem.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

namespace kuvtest {

PtyModem::PtyModem() {
    master_ = posix_openpt(O_RDWR | O_NOCTTY);
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) return;
    path_ = ptsname(master_);
    thread_ = std::thread([this] { run(); });
}

PtyModem::~PtyModem() {
    {
        std::lock_guard<std::mutex> g(mu_);
        stop_ = true;
    }
    if (thread_.joinable()) thread_.join();
    if (master_ >= 0) close(master_);
}

void PtyModem::on(const std::string &prefix, const std::string &reply) {
    std::lock_guard<std::mutex> g(mu_);
    replies_.emplace_back(prefix, reply);
}

void PtyModem::send(const std::string &bytes) {
    if (write(master_, bytes.data(), bytes.size()) < 0) return;
}

std::vector<std::string> PtyModem::commands() const {
    std::lock_guard<std::mutex> g(mu_);
    return commands_;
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
        while ((cr = pending.find('\r')) != std::string::npos) {
            std::string command = pending.substr(0, cr);
            pending.erase(0, cr + 1);
            std::string reply;
            {
                std::lock_guard<std::mutex> g(mu_);
                commands_.push_back(command);
                size_t best = 0;
                for (const auto &[prefix, r] : replies_)
                    if (command.compare(0, prefix.size(), prefix) == 0 && prefix.size() >= best) {
                        best = prefix.size();
                        reply = r;
                    }
            }
            if (echo_) send(command + "\r");
            if (!reply.empty()) send(reply);
        }
    }
}

}  // namespace kuvtest
