// The report tracker's settings kept for the length of a test: saved when the guard is made
// and put back when it goes, so a test may change them freely; and the memory-only set-up
// that tests of the code around the tracker (legacy files, the export) start from.
#pragma once

#include "messages/dlr.h"

namespace kuvtest {

class DlrSettingsGuard {
   public:
    DlrSettingsGuard() { dlr_settings_get(&saved_); }
    ~DlrSettingsGuard() { restore(); }
    DlrSettingsGuard(const DlrSettingsGuard &) = delete;
    DlrSettingsGuard &operator=(const DlrSettingsGuard &) = delete;

    // Records neither written to the store nor trimmed to a size: they live in memory only.
    void memory_only() {
        dlr_settings_t s = saved_;
        s.persistdlrs = 0;
        s.dlrssize = -1;
        dlr_settings_set(&s);
    }
    void restore() { dlr_settings_set(&saved_); }

   private:
    dlr_settings_t saved_{};
};

}  // namespace kuvtest
