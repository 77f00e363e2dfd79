// A python3 web interface that records the requests of outgoing HTTP connectors
// (support/http-recorder.py, or another peer script there): started as the test's own child on
// 127.0.0.1, answering by a table keyed by words of the request, stopped (by its pid) when the
// object goes.
#pragma once

#include <signal.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/testdir.h"

#ifndef KUV_SOURCE_DIR
#error "KUV_SOURCE_DIR names the source tree"
#endif

namespace kuvtest {

class HttpRecorder {
   public:
    // table: the JSON object of answers (see http-recorder.py); name: the log file in dir;
    // certfile: a PEM file of certificate and key to answer over TLS only.
    HttpRecorder(TestDir &dir, const std::string &table, const std::string &name = "peer.log",
                 const std::string &certfile = "")
        : log_(dir.file(name)), tls_(!certfile.empty()) {
        std::vector<std::string> args = {table};
        if (!certfile.empty()) args.push_back(certfile);
        start("http-recorder.py", args);
    }
    // Another peer script of tests/support with the same log and port conventions, given the
    // arguments after its log file (support/qe-service.py, the queue service).
    HttpRecorder(TestDir &dir, const std::string &script, const std::vector<std::string> &args,
                 const std::string &name)
        : log_(dir.file(name)) {
        start(script, args);
    }
    ~HttpRecorder() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            int st;
            waitpid(pid_, &st, 0);
        }
    }
    HttpRecorder(const HttpRecorder &) = delete;
    HttpRecorder &operator=(const HttpRecorder &) = delete;

    int port() const { return port_; }
    std::string url(const std::string &path = "/") const {
        return (tls_ ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port_) + path;
    }
    // Every request recorded so far, one JSON line each.
    std::vector<std::string> requests() const {
        std::vector<std::string> out;
        FILE *f = fopen(log_.c_str(), "r");
        if (!f) return out;
        std::string cur;
        int ch;
        while ((ch = fgetc(f)) != EOF) {
            if (ch == '\n') {
                out.push_back(cur);
                cur.clear();
            } else {
                cur += char(ch);
            }
        }
        fclose(f);
        return out;
    }
    // The requests that hold text.
    std::vector<std::string> with(const std::string &text) const {
        std::vector<std::string> out;
        for (auto &r : requests())
            if (r.find(text) != std::string::npos) out.push_back(r);
        return out;
    }
    // Waits (at most ms) until at least n requests hold text; whether they came.
    bool wait_for(const std::string &text, size_t n, int ms = 20000) const {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < end) {
            if (with(text).size() >= n) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return with(text).size() >= n;
    }

   private:
    void start(const std::string &script, const std::vector<std::string> &args) {
        int out[2];
        if (pipe(out) != 0) return;
        std::string path = std::string(KUV_SOURCE_DIR) + "/tests/support/" + script;
        std::vector<char *> argv = {const_cast<char *>("python3"), const_cast<char *>(path.c_str()),
                                    const_cast<char *>(log_.c_str())};
        for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        pid_ = fork();
        if (pid_ == 0) {
            dup2(out[1], 1);
            close(out[0]);
            close(out[1]);
            execvp("python3", argv.data());
            _exit(127);
        }
        close(out[1]);
        FILE *f = fdopen(out[0], "r");
        char line[64] = {0};
        if (f && fgets(line, sizeof line, f)) port_ = atoi(line);
        if (f) fclose(f);
    }

    std::string log_;
    bool tls_ = false;
    pid_t pid_ = -1;
    int port_ = -1;
};

}  // namespace kuvtest
