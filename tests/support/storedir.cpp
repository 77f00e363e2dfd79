/*
 * Swaps the globals spooldir and kuvdir for heap copies of the test folder's paths, then frees the
 * copies and puts the old pointers back on destruction.
 */
#include "support/storedir.h"

#include <sys/stat.h>

#include "foundation/memory.h"
#include "foundation/util.h"

namespace kuvtest {

StoreDir::StoreDir() : old_spooldir_(::spooldir), old_kuvdir_(kuvdir) {
    ::spooldir = xstrdup(TestDir::spooldir().c_str());
    kuvdir = xstrdup(path().c_str());
}

StoreDir::~StoreDir() {
    zot_free(::spooldir);
    zot_free(kuvdir);
    ::spooldir = old_spooldir_;
    kuvdir = old_kuvdir_;
}

bool StoreDir::exists(const std::string &name) const {
    struct stat st;
    return stat((TestDir::spooldir() + "/" + name).c_str(), &st) == 0;
}

}  // namespace kuvtest
