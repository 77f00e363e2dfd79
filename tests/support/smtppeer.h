// The scripted SMTP server of tests/support/smtp/peer.py, run with Debian's python3: the test
// writes a scenario (JSON), the peer listens on a port of the system's choosing and, when its
// sessions are over, reports every command line it read and every mail it took.
#pragma once

#include <stdio.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "support/testdir.h"

namespace kuvtest {

class SmtpPeer {
   public:
    SmtpPeer(const TestDir &dir, const std::string &scenario_json) {
        dir.write("smtp-scenario.json", scenario_json);
        std::string cmd = "/usr/bin/python3 '" KUV_SOURCE_DIR "/tests/support/smtp/peer.py' '" +
                          dir.file("smtp-scenario.json") + "'";
        pipe_ = popen(cmd.c_str(), "r");
        char line[64] = {0};
        if (pipe_ && fgets(line, sizeof line, pipe_)) port_ = atoi(line);
    }
    ~SmtpPeer() { finish(); }
    int port() const { return port_; }
    // Waits for the peer to end; then lines() and mails() hold what it got.
    void finish() {
        if (!pipe_) return;
        char buf[65536];
        while (fgets(buf, sizeof buf, pipe_)) {
            std::string l(buf);
            while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.pop_back();
            if (l.empty() || (l[0] != 'S' && l.size() < 2)) continue;
            if (l[0] == 'S')
                sessions_++;
            else
                (l[0] == 'L' ? lines_ : mails_).push_back(unhex(l.substr(2)));
        }
        pclose(pipe_);
        pipe_ = nullptr;
    }
    const std::vector<std::string> &lines() {
        finish();
        return lines_;
    }
    const std::vector<std::string> &mails() {
        finish();
        return mails_;
    }
    // The sessions it accepted.
    int sessions() {
        finish();
        return sessions_;
    }

    static std::string unhex(const std::string &h) {
        std::string out;
        for (size_t i = 0; i + 1 < h.size(); i += 2)
            out += char(strtol(h.substr(i, 2).c_str(), nullptr, 16));
        return out;
    }

   private:
    FILE *pipe_ = nullptr;
    int port_ = 0, sessions_ = 0;
    std::vector<std::string> lines_, mails_;
};

}  // namespace kuvtest

namespace kuvtest {

// aiosmtpd (Debian's python3-aiosmtpd) as a sink: every mail it takes is one JSON line in
// a file of the test's directory.
class SmtpSink {
   public:
    explicit SmtpSink(const TestDir &dir)
        : out_(dir.file("sink.json")), stop_(dir.file("sink.stop")) {
        std::string cmd = "/usr/bin/python3 '" KUV_SOURCE_DIR "/tests/support/smtp/sink.py' '" +
                          out_ + "' '" + stop_ + "'";
        pipe_ = popen(cmd.c_str(), "r");
        char line[64] = {0};
        if (pipe_ && fgets(line, sizeof line, pipe_)) port_ = atoi(line);
    }
    ~SmtpSink() {
        if (!pipe_) return;
        if (FILE *f = fopen(stop_.c_str(), "w")) fclose(f);
        pclose(pipe_);
    }
    int port() const { return port_; }
    // The JSON lines written so far.
    std::vector<std::string> mails() const {
        std::vector<std::string> out;
        FILE *f = fopen(out_.c_str(), "r");
        if (!f) return out;
        char buf[65536];
        while (fgets(buf, sizeof buf, f)) out.emplace_back(buf);
        fclose(f);
        return out;
    }

   private:
    std::string out_, stop_;
    FILE *pipe_ = nullptr;
    int port_ = 0;
};

}  // namespace kuvtest
