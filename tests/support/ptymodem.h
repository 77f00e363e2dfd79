// A modem on a pseudo-terminal: the gateway opens the terminal's device as its serial line,
// the test plays a Hayes modem on the other side. Commands (CR-terminated) are recorded and
// answered by the replies set for their beginnings; unsolicited results (RING, CONNECT) are
// sent on demand.
#pragma once

#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace kuvtest {

class PtyModem {
   public:
    PtyModem();
    ~PtyModem();
    PtyModem(const PtyModem &) = delete;
    PtyModem &operator=(const PtyModem &) = delete;

    // The device below /dev ("pts/N", a MODEM setting) and its whole path.
    std::string device() const { return path_.substr(5); }
    const std::string &path() const { return path_; }
    // A command beginning with prefix is answered with reply (raw bytes); the longest matching
    // prefix wins, and of equal ones the last set.
    void on(const std::string &prefix, const std::string &reply);
    // Commands echoed back before their answer, as a modem in echo mode does.
    void echo(bool on) { echo_ = on; }
    // Bytes sent to the gateway now.
    void send(const std::string &bytes);
    // The commands received so far, without their CR.
    std::vector<std::string> commands() const;

   private:
    void run();
    int master_ = -1;
    std::string path_;
    bool echo_ = false;
    bool stop_ = false;
    mutable std::mutex mu_;
    std::vector<std::pair<std::string, std::string>> replies_;
    std::vector<std::string> commands_;
    std::thread thread_;
};

}  // namespace kuvtest
