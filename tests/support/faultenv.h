// A LevelDB environment that fails writes on request, for the store's failure tests without
// root (no tmpfs to fill): set under the LevelDB layer (kuv_ldb::set_base_env) before the
// databases open, it lets every write through to the real files until fail() is called, and
// from then on fails each write with the error given, either after part of its bytes reached
// the file (as a full tmpfs does: the last page had room) or whole (EIO, EROFS), until heal().
// The write-ahead logs ask it through kuv_ldb::WriteFaults; every other file is wrapped here.
#pragma once

#include <errno.h>
#include <string.h>

#include <atomic>
#include <string>

#include <leveldb/env.h>

#include "stores/ldb-logfile.h"

namespace kuvtest {

class FaultEnv final : public leveldb::EnvWrapper, public kuv_ldb::WriteFaults {
   public:
    FaultEnv() : EnvWrapper(leveldb::Env::Default()) {}
    // partial: half of each write reaches the file before it fails.
    void fail(int err, bool partial) {
        err_.store(err);
        partial_.store(partial);
        failing_.store(true);
    }
    void heal() { failing_.store(false); }
    // Writes failed so far; of them, those of tables (a memory table written out, a merge).
    unsigned long failed() const { return failed_.load(); }
    unsigned long failed_tables() const { return failed_tables_.load(); }

    size_t write_allows(const std::string &fname, size_t n, int *err) override {
        if (!failing_.load()) return n;
        failed_.fetch_add(1);
        if (fname.size() > 4 && fname.compare(fname.size() - 4, 4, ".ldb") == 0)
            failed_tables_.fetch_add(1);
        *err = err_.load();
        return partial_.load() ? n / 2 : 0;
    }

    // Tables LevelDB gave up writing (it removes a table whose write failed, then keeps the
    // failure as the database's lasting error).
    unsigned long tables_given_up() const { return tables_given_up_.load(); }
    leveldb::Status RemoveFile(const std::string &fname) override {
        if (failing_.load() && fname.size() > 4 && fname.compare(fname.size() - 4, 4, ".ldb") == 0)
            tables_given_up_.fetch_add(1);
        return target()->RemoveFile(fname);
    }

    leveldb::Status NewWritableFile(const std::string &fname,
                                    leveldb::WritableFile **result) override {
        leveldb::Status s = target()->NewWritableFile(fname, result);
        if (s.ok()) *result = new File(this, fname, *result);
        return s;
    }
    leveldb::Status NewAppendableFile(const std::string &fname,
                                      leveldb::WritableFile **result) override {
        leveldb::Status s = target()->NewAppendableFile(fname, result);
        if (s.ok()) *result = new File(this, fname, *result);
        return s;
    }

   private:
    // A file of the base environment whose writes go through write_allows: what it allows of
    // a failing write is written out (flushed), the rest never is.
    class File final : public leveldb::WritableFile {
       public:
        File(FaultEnv *env, std::string name, leveldb::WritableFile *base)
            : env_(env), name_(std::move(name)), base_(base) {}
        ~File() override { delete base_; }
        leveldb::Status Append(const leveldb::Slice &data) override {
            int err = 0;
            size_t allowed = env_->write_allows(name_, data.size(), &err);
            if (allowed == data.size()) return base_->Append(data);
            (void)base_->Append(leveldb::Slice(data.data(), allowed));
            (void)base_->Flush();
            return error(err);
        }
        leveldb::Status Flush() override { return ok_or_fail(base_->Flush()); }
        leveldb::Status Sync() override { return ok_or_fail(base_->Sync()); }
        leveldb::Status Close() override { return ok_or_fail(base_->Close()); }

       private:
        leveldb::Status error(int err) const {
            return leveldb::Status::IOError(name_, strerror(err));
        }
        // What the base file buffered may still have to go out: that too fails while failing.
        leveldb::Status ok_or_fail(leveldb::Status s) {
            int err = 0;
            if (s.ok() && env_->write_allows(name_, 1, &err) == 0) return error(err);
            return s;
        }
        FaultEnv *env_;
        std::string name_;
        leveldb::WritableFile *base_;
    };

    std::atomic<bool> failing_{false}, partial_{false};
    std::atomic<int> err_{ENOSPC};
    std::atomic<unsigned long> failed_{0}, failed_tables_{0}, tables_given_up_{0};
};

}  // namespace kuvtest
