// A file-size limit for a test's time (RLIMIT_FSIZE with SIGXFSZ ignored): a write that would
// take a regular file past the limit fails with EFBIG instead of ending the process. Needs no
// root; the old limit and signal disposition come back when it goes.
#pragma once

#include <signal.h>
#include <sys/resource.h>

namespace kuvtest {

class FileSizeLimit {
   public:
    explicit FileSizeLimit(long long bytes) {
        getrlimit(RLIMIT_FSIZE, &old_);
        old_handler_ = signal(SIGXFSZ, SIG_IGN);
        struct rlimit r = old_;
        r.rlim_cur = rlim_t(bytes);
        setrlimit(RLIMIT_FSIZE, &r);
    }
    ~FileSizeLimit() { lift(); }
    FileSizeLimit(const FileSizeLimit &) = delete;
    FileSizeLimit &operator=(const FileSizeLimit &) = delete;
    void lift() {
        if (lifted_) return;
        lifted_ = true;
        setrlimit(RLIMIT_FSIZE, &old_);
        signal(SIGXFSZ, old_handler_);
    }

   private:
    struct rlimit old_ {};
    sighandler_t old_handler_ = SIG_DFL;
    bool lifted_ = false;
};

}  // namespace kuvtest
