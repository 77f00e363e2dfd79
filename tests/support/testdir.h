// A private base directory for one test: KUVDIR points at a fresh temporary folder with
// "log" and "spool" inside it (KUVLOGDIR names the log folder); all of it is removed afterwards.
#pragma once

#include <string>

namespace kuvtest {

class TestDir {
  public:
    TestDir();
    ~TestDir();
    TestDir(const TestDir &) = delete;
    TestDir &operator=(const TestDir &) = delete;

    const std::string &path() const { return path_; }
    std::string logdir() const { return path_ + "/log"; }
    std::string spooldir() const { return path_ + "/spool"; }
    // Path of a file or folder below the base directory.
    std::string file(const std::string &name) const { return path_ + "/" + name; }
    // Writes a whole file below the base directory (creating nothing else), readable by its
    // owner alone.
    void write(const std::string &name, const std::string &content) const;
    // Reads a whole file; empty when it cannot be read.
    std::string read(const std::string &name) const;

  private:
    std::string path_;
    std::string old_kuvdir_, old_logdir_;
    bool had_kuvdir_ = false, had_logdir_ = false;
};

}  // namespace kuvtest
