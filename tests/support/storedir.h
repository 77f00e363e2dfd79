// A TestDir whose folders are also the process's base and spool directories (the globals
// kuvdir and spooldir that the stores build their paths from), restored afterwards.
#pragma once

#include <string>

#include "support/testdir.h"

namespace kuvtest {

class StoreDir : public TestDir {
   public:
    StoreDir();
    ~StoreDir();
    // Whether a file or folder exists below the spool directory.
    bool exists(const std::string &name) const;

   private:
    char *old_spooldir_, *old_kuvdir_;
};

}  // namespace kuvtest
