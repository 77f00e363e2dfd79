// A node.js peer of a test: runs a script of tests/support/node/ (the npm smpp package is
// installed there by scripts/setup), reads its stdout line by line with deadlines and ends
// it (its own pid only) when the test is done.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace kuvtest {

class NodePeer {
   public:
    // Why node peers cannot run here ("" when they can): node or the package is missing.
    static std::string missing();
    static std::string dir();

    NodePeer(const std::string &script, const std::vector<std::string> &args);
    ~NodePeer();
    NodePeer(const NodePeer &) = delete;
    NodePeer &operator=(const NodePeer &) = delete;

    bool started() const { return pid_ > 0; }
    // The next line of its stdout within ms milliseconds; false at the deadline or its end.
    bool line(std::string &out, int ms);
    // Lines until one holds text (skipped ones are kept in seen()); false at the deadline.
    bool until(const std::string &text, std::string &out, int ms);
    const std::vector<std::string> &seen() const { return seen_; }
    // Its exit status, waiting at most ms milliseconds; -1 when it is still running.
    int wait(int ms);
    // Sends the running peer a signal (a peer that reports on SIGTERM, say).
    void signal(int signo);

   private:
    pid_t pid_ = -1;
    int fd_ = -1;
    int status_ = -1;
    std::string buf_;
    std::vector<std::string> seen_;
};

// A JSON value of the peer's line, taken crudely ("key":"text" or "key":number).
std::string json_field(const std::string &line, const std::string &key);

}  // namespace kuvtest
