// The report tracker's settings kept for the length of a test: saved when the guard is made
// and put back when it goes, so a test may change them freely; the memory-only set-up that
// tests of the code around the tracker (legacy files, the export) start from; and the
// message and record look-up that the tracking tests share.
#pragma once

#include "messages/dlr.h"
#include "messages/keyword.h"
#include "messages/queue.h"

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

// A message from "Shop" to dest as the engine enqueues it; the user only when given.
inline QE *dlr_message(const char *id, const char *dest, const char *user) {
    QE *qe = qe_create();
    qe_option_replace(qe, QRP_KEY_ID, id);
    qe_option_replace(qe, QRP_KEY_SOURCEADDR, "Shop");
    qe_option_replace(qe, QRP_KEY_DESTADDR, dest);
    if (user) qe_option_replace(qe, QRP_KEY_USERNAME, user);
    return qe;
}

// Whether the tracker holds a record for the message id.
inline bool dlr_exists(const char *id) {
    dlr_t *d = dlr_extractbyid(id);
    if (!d) return false;
    dlr_release(d);
    return true;
}

}  // namespace kuvtest
