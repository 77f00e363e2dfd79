/* The write-ahead log files of the LevelDB databases, written so that a failed append (a full
 * disk) leaves the file as LevelDB's log writer believes it to be. That writer counts a record
 * whose write failed as written: the bytes after it, once the disk has room again, lie where a
 * reader at the next start does not expect them, and it drops them (what was removed comes
 * back, what was stored is lost). Here the failed bytes are taken off the file again and
 * written before the next ones as records of a type every reader skips, with their own valid
 * checksums: the file stays aligned and the failed write stays undone. C++ only: for ldb.cpp. */
#ifndef KUV_STORES_LDB_LOGFILE_H
#define KUV_STORES_LDB_LOGFILE_H

#include <leveldb/env.h>

#include <string>

namespace kuv_ldb {

// Where a test's environment says how the disk fails (a full one, an I/O error): the log files
// are written with pwrite and ftruncate on a descriptor of their own, not through the base
// environment, so a base environment that also derives from this is asked before each write.
class WriteFaults {
   public:
    virtual ~WriteFaults() = default;
    // How many of the n bytes of a write to fname reach the file: n, or fewer with the error
    // (*err, an errno value) that the write then fails with.
    virtual size_t write_allows(const std::string &fname, size_t n, int *err) = 0;
};

// The environment under every database's files: LevelDB's default one, or one a test sets
// before it opens its databases (one that fails writes on request). Not for a running daemon.
leveldb::Env *base_env();
void set_base_env(leveldb::Env *env);

// An environment whose write-ahead log files ("NNNNNN.log") are written as above; every other
// file is the base environment's.
class LogFileEnv : public leveldb::EnvWrapper {
   public:
    explicit LogFileEnv(leveldb::Env *base) : EnvWrapper(base) {}
    leveldb::Status NewWritableFile(const std::string &fname,
                                    leveldb::WritableFile **result) override;
};

// Whether a database at dbpath that failed could be opened again now: the disk has room for
// what its opening writes (its logs replayed into a table) and takes a small write and its
// sync. OK, or why not.
leveldb::Status room_to_reopen(leveldb::Env *env, const std::string &dbpath);

// The environment for databases without a background thread of their own.
LogFileEnv *shared_log_env();

// For tests: the CRC-32C of the bytes, as LevelDB's log format masks it.
uint32_t log_record_crc(const char *type_and_payload, size_t n);

}  // namespace kuv_ldb

#endif
