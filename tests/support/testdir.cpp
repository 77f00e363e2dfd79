#include "support/testdir.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace kuvtest {

TestDir::TestDir() {
    const char *tmp = getenv("TMPDIR");
    std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/kuvtest.XXXXXX";
    if (!mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed");
    path_ = templ;
    std::filesystem::create_directories(logdir());
    std::filesystem::create_directories(spooldir());
    if (const char *v = getenv("KUVDIR")) had_kuvdir_ = true, old_kuvdir_ = v;
    if (const char *v = getenv("KUVLOGDIR")) had_logdir_ = true, old_logdir_ = v;
    setenv("KUVDIR", path_.c_str(), 1);
    setenv("KUVLOGDIR", logdir().c_str(), 1);
}

TestDir::~TestDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
    // Put back what came before, but only while the variables still name this folder: a
    // folder made after this one (a stand replaced by a new one, destroyed after it was made)
    // keeps its own, or the daemons the test starts next would log to a folder that is gone.
    auto restore = [](const char *name, const std::string &own, bool had, const std::string &old) {
        const char *now = getenv(name);
        if (!now || own != now) return;
        if (had)
            setenv(name, old.c_str(), 1);
        else
            unsetenv(name);
    };
    restore("KUVDIR", path_, had_kuvdir_, old_kuvdir_);
    restore("KUVLOGDIR", logdir(), had_logdir_, old_logdir_);
}

void TestDir::write(const std::string &name, const std::string &content) const {
    {
        std::ofstream f(file(name), std::ios::binary | std::ios::trunc);
        f << content;
    }
    // As an operator keeps them: users files and client.cfg hold passwords, and a file that
    // others may read is warned about.
    std::filesystem::permissions(
        file(name), std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
        std::filesystem::perm_options::replace);
}

std::string TestDir::read(const std::string &name) const {
    std::ifstream f(file(name), std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

}  // namespace kuvtest
