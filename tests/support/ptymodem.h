// A modem on a pseudo-terminal: the gateway opens the terminal's device as its serial line,
// the test plays a Hayes modem on the other side. Commands (CR-terminated) are recorded and
// answered by the replies set for their beginnings; unsolicited results (RING, CONNECT) are
// sent on demand. In GSM mode the modem also plays a PDU-mode phone: AT+CMGS prompts with
// "> " (no line end) and takes the PDU up to Ctrl-Z, answering "+CMGS: <ref>" (or a
// "+CMS ERROR: 500" while failures are owed); AT+CMGL=4 lists its store and AT+CMGD deletes
// from it; ATE0 ends the echo. The same modem can sit behind TCP instead (a modem server on
// 127.0.0.1): it answers the first connection made to port().
#pragma once

#include <atomic>
#include <map>

#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace kuvtest {

class PtyModem {
   public:
    PtyModem();
    // Behind TCP rather than on a pseudo-terminal.
    struct Tcp {};
    explicit PtyModem(Tcp);
    ~PtyModem();
    PtyModem(const PtyModem &) = delete;
    PtyModem &operator=(const PtyModem &) = delete;

    // The device below /dev ("pts/N", a MODEM setting) and its whole path.
    std::string device() const { return path_.substr(5); }
    const std::string &path() const { return path_; }
    // Behind TCP: the port on 127.0.0.1 it listens on.
    int port() const { return port_; }
    // A command beginning with prefix is answered with reply (raw bytes); the longest matching
    // prefix wins, and of equal ones the last set.
    void on(const std::string &prefix, const std::string &reply);
    // Commands echoed back before their answer, as a modem in echo mode does.
    void echo(bool on) { echo_ = on; }
    // Bytes sent to the gateway now.
    void send(const std::string &bytes);
    // The commands received so far, without their CR (a PDU ends in its Ctrl-Z).
    std::vector<std::string> commands() const;
    // The commands received so far that begin with prefix.
    std::vector<std::string> commands(const std::string &prefix) const;

    void gsm(bool on) { gsm_ = on; }
    // A message in the store as AT+CMGL lists it.
    void store(int index, int stat, const std::string &pdu);
    std::vector<int> stored() const;
    // The next n PDUs are refused with "+CMS ERROR: 500".
    void fail_submits(int n);
    // While held, AT+CMGS is recorded and never answered, as a phone that hangs mid-send.
    void hold_submits(bool on);
    // PDUs taken and answered with "+CMGS: <ref>".
    int submitted() const;

   private:
    void run();
    // Behind TCP: waits for the connection, then serves it as run does.
    void accept_and_run();
    // The GSM model's answer to a command, or false when it has none.
    bool gsm_answer(const std::string &command, std::string *reply);
    std::atomic<int> master_{-1};  // the terminal's master side, or the accepted connection
    int listener_ = -1;
    int port_ = 0;
    std::string path_;
    bool echo_ = false;
    bool gsm_ = false;
    bool in_pdu_ = false;
    bool hold_ = false;
    int refs_ = 0, fails_ = 0;
    std::map<int, std::pair<int, std::string>> store_;
    bool stop_ = false;
    mutable std::mutex mu_;
    std::vector<std::pair<std::string, std::string>> replies_;
    std::vector<std::string> commands_;
    std::thread thread_;
};

}  // namespace kuvtest
