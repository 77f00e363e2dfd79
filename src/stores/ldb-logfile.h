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

// An environment whose write-ahead log files ("NNNNNN.log") are written as above; every other
// file is the base environment's.
class LogFileEnv : public leveldb::EnvWrapper {
   public:
    explicit LogFileEnv(leveldb::Env *base) : EnvWrapper(base) {}
    leveldb::Status NewWritableFile(const std::string &fname,
                                    leveldb::WritableFile **result) override;
};

// The environment for databases without a background thread of their own.
LogFileEnv *shared_log_env();

// For tests: the CRC-32C of the bytes, as LevelDB's log format masks it.
uint32_t log_record_crc(const char *type_and_payload, size_t n);

}  // namespace kuv_ldb

#endif
