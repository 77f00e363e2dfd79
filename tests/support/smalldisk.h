// A small disk for a test: a tmpfs mounted over a folder for the test's time (root only), which
// a filler file fills to play a full disk and frees again. Unmounted (lazily, should something
// still hold it) when it goes.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/mount.h>
#include <unistd.h>

#include <string>

namespace kuvtest {

class SmallDisk {
   public:
    SmallDisk(const std::string &dir, const std::string &size) : dir_(dir) {
        if (geteuid() != 0) {
            why_ = "mounting a tmpfs needs root";
            return;
        }
        std::string opts = "size=" + size;
        if (mount("tmpfs", dir.c_str(), "tmpfs", 0, opts.c_str()) != 0) {
            why_ = std::string("mount -t tmpfs is not allowed here: ") + strerror(errno);
            return;
        }
        mounted_ = true;
    }
    ~SmallDisk() {
        if (mounted_) umount2(dir_.c_str(), MNT_DETACH);
    }
    SmallDisk(const SmallDisk &) = delete;
    SmallDisk &operator=(const SmallDisk &) = delete;
    // Why the disk could not be had ("" when it is mounted): the test skips with it.
    const std::string &why() const { return why_; }
    // Writes a filler file until the disk is full; the bytes written.
    long fill() {
        int fd = open(filler().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd < 0) return -1;
        static const char block[4096] = {};
        long total = 0;
        for (int i = 0; i < 1 << 20; i++) {
            ssize_t n = write(fd, block, sizeof block);
            if (n <= 0) break;
            total += n;
        }
        close(fd);
        return total;
    }
    void free_space() { unlink(filler().c_str()); }

   private:
    std::string filler() const { return dir_ + "/filler"; }
    std::string dir_;
    std::string why_;
    bool mounted_ = false;
};

}  // namespace kuvtest
