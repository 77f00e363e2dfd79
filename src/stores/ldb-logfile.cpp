#include "stores/ldb-logfile.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <vector>

namespace kuv_ldb {

namespace {

// LevelDB's log format (its doc/log_format.md): 32 KB blocks of records, each a 7-byte header
// (masked CRC-32C of the type byte and the payload, little-endian; payload length, 2 bytes
// little-endian; type) and its payload; a block's last bytes, fewer than a header, are zeros.
constexpr size_t kBlockSize = 32768;
constexpr size_t kHeaderSize = 7;
// A type no reader knows (LevelDB's are 0 to 4, and its reader uses 5 and 6 itself): the
// reader reports the record as of an unknown type and reads on past it; the recovery of a
// database that is not opened with paranoid checks ignores that report.
constexpr unsigned char kSkippedType = 0x7f;

uint32_t crc32c(const unsigned char *p, size_t n) {
    static const std::array<uint32_t, 256> table = [] {
        std::array<uint32_t, 256> t{};
        for (uint32_t i = 0; i < 256; i++) {
            uint32_t c = i;
            for (int k = 0; k < 8; k++) c = (c & 1) ? (c >> 1) ^ 0x82f63b78u : c >> 1;
            t[i] = c;
        }
        return t;
    }();
    uint32_t c = 0xffffffffu;
    for (size_t i = 0; i < n; i++) c = table[(c ^ p[i]) & 0xff] ^ (c >> 8);
    return c ^ 0xffffffffu;
}

bool is_write_ahead_log(const std::string &fname) {
    size_t slash = fname.rfind('/');
    std::string base = slash == std::string::npos ? fname : fname.substr(slash + 1);
    if (base.size() <= 4 || base.compare(base.size() - 4, 4, ".log") != 0) return false;
    for (size_t i = 0; i + 4 < base.size(); i++)
        if (base[i] < '0' || base[i] > '9') return false;
    return true;
}

// Turns the records of bytes that begin at file offset `at` into records of the skipped type.
// The bytes are what LevelDB's log writer appended: records and the zeros that end a block.
void make_skipped(std::string &bytes, uint64_t at) {
    size_t pos = 0;
    while (pos < bytes.size()) {
        size_t left = kBlockSize - size_t((at + pos) % kBlockSize);
        if (left < kHeaderSize) {
            pos += left;  // a block's trailer
            continue;
        }
        if (pos + kHeaderSize > bytes.size()) return;
        auto *h = reinterpret_cast<unsigned char *>(&bytes[pos]);
        size_t length = size_t(h[4]) | size_t(h[5]) << 8;
        if (pos + kHeaderSize + length > bytes.size()) return;
        h[6] = kSkippedType;
        uint32_t crc = log_record_crc(reinterpret_cast<const char *>(h + 6), 1 + length);
        for (int i = 0; i < 4; i++) h[i] = static_cast<unsigned char>(crc >> (8 * i));
        pos += kHeaderSize + length;
    }
}

// A log file written with pwrite at the size known to be on disk. LevelDB's log writer flushes
// after each record, so a failed flush is that record (and a block trailer before it): it is
// cut off the file again and kept, skipped, to be written before the next bytes.
class AlignedLogFile final : public leveldb::WritableFile {
   public:
    AlignedLogFile(std::string name, int fd, WriteFaults *faults)
        : name_(std::move(name)), fd_(fd), faults_(faults) {}
    ~AlignedLogFile() override {
        if (fd_ >= 0) (void)Close();
    }
    AlignedLogFile(const AlignedLogFile &) = delete;
    AlignedLogFile &operator=(const AlignedLogFile &) = delete;

    leveldb::Status Append(const leveldb::Slice &data) override {
        pending_.append(data.data(), data.size());
        return leveldb::Status::OK();
    }
    leveldb::Status Flush() override { return write_out(); }
    leveldb::Status Sync() override {
        leveldb::Status s = write_out();
        if (s.ok() && fdatasync(fd_) != 0) s = error("fdatasync");
        return s;
    }
    leveldb::Status Close() override {
        leveldb::Status s = write_out();
        if (fd_ >= 0 && close(fd_) != 0 && s.ok()) s = error("close");
        fd_ = -1;
        return s;
    }

   private:
    leveldb::Status error(const char *what) const {
        return leveldb::Status::IOError(name_ + ": " + what, strerror(errno));
    }
    bool write_all(const std::string &bytes, uint64_t at) {
        size_t done = 0, allowed = bytes.size();
        int fault = 0;
        if (faults_ && !bytes.empty()) allowed = faults_->write_allows(name_, bytes.size(), &fault);
        while (done < bytes.size()) {
            if (done >= allowed) {
                errno = fault;
                return false;
            }
            ssize_t n = pwrite(fd_, bytes.data() + done, allowed - done, off_t(at + done));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                if (n == 0) errno = ENOSPC;
                return false;
            }
            done += size_t(n);
        }
        return true;
    }
    leveldb::Status write_out() {
        if (pending_.empty() && owed_.empty()) return leveldb::Status::OK();
        if (fd_ < 0) return leveldb::Status::IOError(name_, "closed");
        if (write_all(owed_, size_) && write_all(pending_, size_ + owed_.size())) {
            size_ += owed_.size() + pending_.size();
            owed_.clear();
            pending_.clear();
            return leveldb::Status::OK();
        }
        leveldb::Status s = error("write");
        int err = errno;
        // What went out of this write is taken off again: the file ends where it was known.
        (void)ftruncate(fd_, off_t(size_));
        make_skipped(pending_, size_ + owed_.size());
        owed_ += pending_;
        pending_.clear();
        errno = err;
        return s;
    }

    // One thread at a time: LevelDB's log writer, which the database's writer queue (under its
    // mutex) hands to one writer, and its close. No lock of its own.
    std::string name_;
    int fd_;
    WriteFaults *faults_;  // a test's, or none
    uint64_t size_ = 0;    // bytes on disk
    std::string owed_;     // failed records, skipped, to go before the next bytes
    std::string pending_;  // appended since the last flush
};

}  // namespace

uint32_t log_record_crc(const char *type_and_payload, size_t n) {
    uint32_t crc = crc32c(reinterpret_cast<const unsigned char *>(type_and_payload), n);
    return ((crc >> 15) | (crc << 17)) + 0xa282ead8u;
}

leveldb::Status LogFileEnv::NewWritableFile(const std::string &fname,
                                            leveldb::WritableFile **result) {
    if (!is_write_ahead_log(fname)) return target()->NewWritableFile(fname, result);
    int fd = open(fname.c_str(), O_TRUNC | O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        *result = nullptr;
        return leveldb::Status::IOError(fname, strerror(errno));
    }
    *result = new AlignedLogFile(fname, fd, dynamic_cast<WriteFaults *>(target()));
    return leveldb::Status::OK();
}

namespace {
std::atomic<leveldb::Env *> base{nullptr};
}

leveldb::Env *base_env() {
    leveldb::Env *e = base.load(std::memory_order_acquire);
    return e ? e : leveldb::Env::Default();
}

void set_base_env(leveldb::Env *env) {
    base.store(env, std::memory_order_release);
}

leveldb::Status room_to_reopen(leveldb::Env *env, const std::string &dbpath) {
    // The opening replays the logs into a table and writes a new manifest and log: their size
    // and a margin.
    constexpr uint64_t kMargin = 1u << 20;
    uint64_t need = kMargin;
    std::vector<std::string> names;
    if (env->GetChildren(dbpath, &names).ok())
        for (const std::string &n : names) {
            uint64_t size = 0;
            if (is_write_ahead_log(n) && env->GetFileSize(dbpath + "/" + n, &size).ok())
                need += size;
        }
    struct statvfs vfs;
    if (statvfs(dbpath.c_str(), &vfs) == 0 && uint64_t(vfs.f_bavail) * vfs.f_frsize < need)
        return leveldb::Status::IOError(
            dbpath, std::to_string(uint64_t(vfs.f_bavail) * vfs.f_frsize) + " bytes free, " +
                        std::to_string(need) + " needed");
    // A disk with room may still fail writes (an I/O error, mounted read-only).
    std::string probe = dbpath + ".probe";
    leveldb::WritableFile *f = nullptr;
    leveldb::Status s = env->NewWritableFile(probe, &f);
    if (s.ok()) {
        static const std::string block(4096, '\0');
        s = f->Append(block);
        if (s.ok()) s = f->Sync();
        leveldb::Status c = f->Close();
        if (s.ok()) s = c;
        delete f;
        (void)env->RemoveFile(probe);
    }
    return s;
}

LogFileEnv *shared_log_env() {
    static LogFileEnv *env = new LogFileEnv(leveldb::Env::Default());
    return env;
}

}  // namespace kuv_ldb
