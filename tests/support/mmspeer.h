// python3 as the peer of the MMS connectors (tests/support/mmspeer.py): an MMS centre or push
// gateway on 127.0.0.1 that answers POSTs from a plan of replies and keeps every request.
#pragma once

#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <string>

#include "support/testdir.h"

#ifndef KUV_SOURCE_DIR
#error "KUV_SOURCE_DIR names the source tree"
#endif

namespace kuvtest {

class MmsPeer {
   public:
    // plan: the JSON list of replies; the peer ends after count requests (or 30 quiet s).
    MmsPeer(const TestDir &dir, const std::string &plan, int count,
            const std::string &name = "peer")
        : dir_(dir), out_(name) {
        dir.write(name + ".json", plan);
        mkdir(dir.file(name).c_str(), 0700);
        std::string cmd = "python3 '" + std::string(KUV_SOURCE_DIR) +
                          "/tests/support/mmspeer.py' '" + dir.file(name + ".json") + "' '" +
                          dir.file(name) + "' " + std::to_string(count);
        pipe_ = popen(cmd.c_str(), "r");
        char line[64] = {0};
        if (pipe_ && fgets(line, sizeof line, pipe_)) port_ = atoi(line);
    }
    ~MmsPeer() { finish(); }
    MmsPeer(const MmsPeer &) = delete;
    MmsPeer &operator=(const MmsPeer &) = delete;

    int port() const { return port_; }
    std::string url(const std::string &path = "/mms") const {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }
    // Waits for the peer to end; the number of requests it served.
    int finish() {
        if (pipe_) {
            char line[64] = {0};
            if (fgets(line, sizeof line, pipe_)) served_ = atoi(line);
            pclose(pipe_);
            pipe_ = nullptr;
        }
        return served_;
    }
    // Request n as the peer read it ("" when there was none).
    std::string request(int n) const { return dir_.read(out_ + "/req-" + std::to_string(n)); }
    std::string client_port(int n) const { return dir_.read(out_ + "/port-" + std::to_string(n)); }
    // The path of an xxd dump kept next to the tests.
    static std::string fixture(const std::string &name) {
        return std::string(KUV_SOURCE_DIR) + "/tests/webmail/mmspeer/" + name;
    }

   private:
    const TestDir &dir_;
    std::string out_;
    FILE *pipe_ = nullptr;
    int port_ = 0, served_ = -1;
};

}  // namespace kuvtest
