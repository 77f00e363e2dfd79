/*
 * Stands in as the log writer from construction to destruction and keeps a copy of each line it is
 * handed. The lines collect in one vector guarded by the log layer's own lock, which lines() and
 * clear() take; messages() and contains() work on the copy that lines() returns.
 */
#include "support/logcapture.h"

namespace kuvtest {

LogCapture::LogCapture() {
    if (!log_isopen()) {
        log_open();
        opened_ = true;
    }
    levels_[0] = xloglevel;
    levels_[1] = cc_loglevel;
    levels_[2] = dlr_loglevel;
    levels_[3] = sat_loglevel;
    logstdout_ = logstdout;
    log_writer_t w = {&LogCapture::write, nullptr, this};
    log_set_writer(&w, &old_);
}

LogCapture::~LogCapture() {
    // The old writer goes back before the log layer may be closed, so nothing calls into this
    // object once it is gone.
    log_set_writer(&old_, nullptr);
    xloglevel = levels_[0];
    cc_loglevel = levels_[1];
    dlr_loglevel = levels_[2];
    sat_loglevel = levels_[3];
    logstdout = logstdout_;
    if (opened_) log_close();
}

int LogCapture::write(void *arg, const log_line_t *line) {
    auto *self = static_cast<LogCapture *>(arg);
    // msg is an offset into text: a line of 20 bytes with msg 12 yields an 8-byte message.
    self->lines_.push_back({line->flags, line->name ? line->name : "",
                            std::string(line->text, line->len),
                            std::string(line->text + line->msg, line->len - line->msg)});
    // Answers 1 once after report_rotation_once(), then 0 again.
    return self->rotated_answer_ ? self->rotated_answer_-- : 0;
}

std::vector<LogLine> LogCapture::lines() const {
    mutex_lock(log_getlock());
    std::vector<LogLine> copy = lines_;
    mutex_unlock(log_getlock());
    return copy;
}

std::vector<std::string> LogCapture::messages() const {
    std::vector<std::string> out;
    for (const auto &l : lines()) out.push_back(l.msg);
    return out;
}

bool LogCapture::contains(const std::string &text) const {
    for (const auto &l : lines())
        if (l.msg.find(text) != std::string::npos) return true;
    return false;
}

void LogCapture::clear() {
    mutex_lock(log_getlock());
    lines_.clear();
    mutex_unlock(log_getlock());
}

}  // namespace kuvtest
