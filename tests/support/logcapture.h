// Captures every log line written while it lives, exactly as the writer would get it, so
// that tests check log output byte for byte without reading files. Sets up the log layer
// when nobody has, and restores the previous writer and the level thresholds afterwards.
#pragma once

#include <string>
#include <vector>

#include "foundation/log.h"

namespace kuvtest {

struct LogLine {
    int flags;
    std::string name;  // destination name, empty when none
    std::string text;  // the whole line, prefix included
    std::string msg;   // the caller's message alone
};

class LogCapture {
   public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;

    std::vector<LogLine> lines() const;
    // The message parts only, in order.
    std::vector<std::string> messages() const;
    // Whether some message contains the text.
    bool contains(const std::string &text) const;
    void clear();
    // The next line written is answered as if it had started a new general file.
    void report_rotation_once() { rotated_answer_ = 1; }

   private:
    static int write(void *arg, const log_line_t *line);
    std::vector<LogLine> lines_;
    log_writer_t old_{};
    bool opened_ = false;
    int rotated_answer_ = 0;
    int levels_[4];
    int logstdout_;
};

}  // namespace kuvtest
