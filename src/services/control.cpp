// The control segment through which a second kuvd stops, refreshes or reloads the running
// daemon, the one-second main loop that serves those requests and runs the periodic jobs, and
// the shutdown of every subsystem in its fixed order.
#include <event2/event.h>
#include <libxml/parser.h>
#include <errno.h>
#include <limits.h>
#include <pwd.h>
#include <linux/futex.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "foundation/dynconf3.h"
#include "foundation/log.h"
#include "foundation/logfile.h"
#include "foundation/memory.h"
#include "foundation/periodic.h"
#include "foundation/pool.h"
#include "foundation/proctitle.h"
#include "foundation/shm.h"
#include "foundation/domain.h"
#include "foundation/util.h"
#include "foundation/vbuf.h"
#include "foundation/zotthread.h"
#include "messages/dlr-expire.h"
#include "messages/dlr.h"
#include "messages/keyword.h"
#include "messages/wsp.h"
#include "services/access.h"
#include "services/kuvd-engine.h"
#include "services/kuvd.h"
#include "stores/db.h"
#include "stores/dirinfo.h"
#include "stores/dlr-db.h"
#include "stores/kwsession.h"
#include "stores/kwstore.h"
#include "stores/persist.h"
#include "stores/qe-db.h"
#include "stores/routestatus.h"
#include "stores/sat.h"
#include "stores/scts.h"
#include "stores/seqno.h"

// Owned by the refresh.
extern "C" int noexpire;
extern "C" char *servername;

namespace {

// Turns since the expiry jobs last ran.
int expire_turns = 0;
// The exit status a part of the daemon asked for with its stop (0: none); atomic.
int requested_status = 0;
// The count of requests the main loop has looked at.
uint32_t requests_seen = 0;

// The counters of the segment are futex words: the segment is shared between processes, so
// the waits and wake-ups are the shared (not process-private) kind.
uint32_t *shm_word(unsigned char *ptr, int offset) {
    return reinterpret_cast<uint32_t *>(ptr + offset);
}

uint32_t word_get(unsigned char *ptr, int offset) {
    return __atomic_load_n(shm_word(ptr, offset), __ATOMIC_SEQ_CST);
}

// Raises the count and wakes every process that waits on it; safe in a signal handler.
void word_raise(unsigned char *ptr, int offset) {
    if (!ptr) return;
    int saved = errno;
    uint32_t *w = shm_word(ptr, offset);
    __atomic_fetch_add(w, 1, __ATOMIC_SEQ_CST);
    syscall(SYS_futex, w, FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
    errno = saved;
}

long msecs_now() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000L + ts.tv_nsec / 1000000;
}

// Waits at most ms for the count to move on from seen; true when it did. A wake-up that
// raced ahead of the wait is not lost: the wait does not begin once the count has moved.
bool word_wait(unsigned char *ptr, int offset, uint32_t seen, int ms) {
    long end = msecs_now() + ms;
    for (;;) {
        if (word_get(ptr, offset) != seen) return true;
        long left = end - msecs_now();
        if (left <= 0) return false;
        struct timespec ts = {left / 1000, (left % 1000) * 1000000L};
        if (syscall(SYS_futex, shm_word(ptr, offset), FUTEX_WAIT, seen, &ts, nullptr, 0) != 0 &&
            errno != EAGAIN && errno != EINTR && errno != ETIMEDOUT) {
            // No waiting on this word: the plain pause, as before there were wake-ups.
            xpause(int(left));
        }
    }
}

// Whatever was requested meanwhile (a stop above all) outlives the refresh; only the request
// just served is answered with "running".
void answer_refresh(unsigned char *ptr) {
    unsigned char cur = __atomic_load_n(ptr, __ATOMIC_SEQ_CST);
    while (cur == KUVD_STATUS_REFRESH || cur == KUVD_STATUS_RELOAD) {
        if (__atomic_compare_exchange_n(ptr, &cur, (unsigned char)KUVD_STATUS_RUNNING, false,
                                        __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST))
            break;
    }
}

// Ended, or ended and not yet reaped by its parent.
bool process_ended(pid_t pid) {
    if (kill(pid, 0) != 0) return errno == ESRCH;
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/stat", int(pid));
    FILE *f = fopen(path, "r");
    if (!f) return true;
    char line[512];
    bool ended = false;
    if (fgets(line, sizeof line, f)) {
        const char *close = strrchr(line, ')');
        ended = close && close[1] == ' ' && (close[2] == 'Z' || close[2] == 'X');
    }
    fclose(f);
    return ended;
}

void say(const char *text) {
    fputs(text, stdout);
    fflush(stdout);
}

// A segment on the key that a daemon of this user cannot have made: its maker answers
// whatever is written into it, so nothing is, and the operator learns who made it.
void say_segment_refused(int key) {
    if (key == 0) key = SHM_DEFAULT_KEY;
    long creator = -1;
    shm_segment_is_own(key, &creator);
    char who[320];
    snprintf(who, sizeof who, "an unknown user");
    if (creator >= 0) {
        struct passwd pw, *found = nullptr;
        char buf[1024];
        if (getpwuid_r(uid_t(creator), &pw, buf, sizeof buf, &found) == 0 && found)
            snprintf(who, sizeof who, "%.256s (uid %ld)", found->pw_name, creator);
        else
            snprintf(who, sizeof who, "uid %ld", creator);
    }
    char text[768];
    snprintf(text, sizeof text,
             " failed!\nThe shared memory segment with key=0x%08x was made by %s and is not this "
             "user's own, or is open to other users: no request was written into it.\nDisplay "
             "existing segments with \"ipcs -m\"; remove that one (ipcrm) or choose another "
             "SHMKEY.\n",
             unsigned(key), who);
    say(text);
}

// The length of the UTF-8 sequence at p (at most n bytes) when it is a whole one and no
// control character, else 0.
size_t printable_utf8(const unsigned char *p, size_t n) {
    unsigned char c = p[0];
    size_t len = c >= 0xf0 && c <= 0xf4 ? 4 : c >= 0xe0 ? 3 : c >= 0xc2 && c < 0xe0 ? 2 : 0;
    if (c >= 0xf5 || len == 0 || len > n) return 0;
    for (size_t i = 1; i < len; i++)
        if ((p[i] & 0xc0) != 0x80) return 0;
    if (c == 0xc2 && p[1] < 0xa0) return 0;   // U+0080 to U+009F: controls
    if (c == 0xe0 && p[1] < 0xa0) return 0;   // overlong
    if (c == 0xed && p[1] >= 0xa0) return 0;  // surrogates
    if (c == 0xf0 && p[1] < 0x90) return 0;   // overlong
    if (c == 0xf4 && p[1] >= 0x90) return 0;  // above U+10FFFF
    return len;
}

// The daemon's notes as a terminal may show them: line breaks stay, every other control byte
// (and every byte that is not part of a whole UTF-8 character) is written as \xNN, so that
// no text in the segment can move the cursor, clear the screen or set a window's title.
std::string shown_notes(const char *notes) {
    static const char hex[] = "0123456789abcdef";
    std::string out;
    const auto *p = reinterpret_cast<const unsigned char *>(notes);
    size_t n = strlen(notes);
    for (size_t i = 0; i < n;) {
        unsigned char c = p[i];
        if (c == '\n' || (c >= 0x20 && c < 0x7f)) {
            out += char(c);
            i++;
            continue;
        }
        size_t len = c >= 0x80 ? printable_utf8(p + i, n - i) : 0;
        if (len) {
            out.append(notes + i, len);
            i += len;
            continue;
        }
        out += "\\x";
        out += hex[c >> 4];
        out += hex[c & 0x0f];
        i++;
    }
    return out;
}

}  // namespace

extern "C" {

int kuvd_status_get(const unsigned char *ptr) {
    return ptr ? __atomic_load_n(ptr, __ATOMIC_SEQ_CST) : 0;
}

void kuvd_status_set(unsigned char *ptr, int status) {
    if (ptr) __atomic_store_n(ptr, (unsigned char)status, __ATOMIC_SEQ_CST);
}

pid_t kuvd_shm_pid(const unsigned char *ptr) {
    if (!ptr) return 0;
    int32_t pid;
    memcpy(&pid, ptr + KUVD_SHM_PID, sizeof pid);
    return pid_t(pid);
}

void kuvd_shm_set_pid(unsigned char *ptr, pid_t pid) {
    if (!ptr) return;
    int32_t v = int32_t(pid);
    memcpy(ptr + KUVD_SHM_PID, &v, sizeof v);
}

void caught_signal(int signo) {
    if (signo != SIGTERM) return;
    kuvd_status_set(shmptr, KUVD_STATUS_STOP);
    word_raise(shmptr, KUVD_SHM_REQUESTS);
}

int kuvd_wait_dead_daemons_segment(int key, int ms) {
    if (key == 0) key = SHM_DEFAULT_KEY;
    if (shm_segment_is_own(key, nullptr) != 1) return 0;
    int id = shmget(key_t(key), 0, 0);
    if (id < 0) return 0;
    // Read only, and not through shm_create, which would take the segment for this process.
    void *ptr = shmat(id, nullptr, SHM_RDONLY);
    if (ptr == (void *)-1) return 0;
    pid_t pid = kuvd_shm_pid(static_cast<unsigned char *>(ptr));
    shmdt(ptr);
    if (pid <= 0 || !process_ended(pid)) return 0;
    long end = msecs_now() + ms;
    for (;;) {
        struct shmid_ds ds;
        if (shmctl(id, IPC_STAT, &ds) != 0 || ds.shm_nattch == 0) return 0;
        if (msecs_now() >= end) return -1;
        usleep(50000);
    }
}

void kuvd_request_stop(int status) {
    int none = 0;
    __atomic_compare_exchange_n(&requested_status, &none, status ? status : 1, false,
                                __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    // Also in the status byte, so that --stop and --refresh see a stopping daemon.
    kuvd_status_set(shmptr, KUVD_STATUS_STOP);
    word_raise(shmptr, KUVD_SHM_REQUESTS);
}

int kuvd_requested_status(void) {
    return __atomic_load_n(&requested_status, __ATOMIC_SEQ_CST);
}

int kuvd_signal_stop(void) {
    say("About to stop kuvd server...");
    auto *ptr = static_cast<unsigned char *>(shm_create(shmkey, KUVD_SHM_SIZE, 0));
    if (!ptr && (errno == EPERM || errno == EACCES)) {
        say_segment_refused(shmkey);
        return 1;
    }
    if (!ptr) {
        say(" failed!\nIs server really running?\n");
        return 1;
    }
    int status = kuvd_status_get(ptr);
    if (status == KUVD_STATUS_STOP) {
        say(" failed!\nServer is already being stopped!\n");
        shm_detach(ptr);
        return 0;
    }
    if (status == KUVD_STATUS_REFRESH || status == KUVD_STATUS_RELOAD) {
        say(" failed!\nServer is being refreshed!\n");
        shm_detach(ptr);
        return 1;
    }
    pid_t pid = kuvd_shm_pid(ptr);
    kuvd_status_set(ptr, KUVD_STATUS_STOP);
    word_raise(ptr, KUVD_SHM_REQUESTS);
    shm_detach(ptr);
    // The segment goes early in the shutdown; the daemon has ended only when its process has.
    bool gone = false;
    for (int turn = 0; turn < 600; turn++) {
        if (!gone) {
            void *p = shm_create(shmkey, KUVD_SHM_SIZE, 0);
            if (p) shm_detach(p);
            gone = p == nullptr;
        }
        if (gone && (pid <= 0 || process_ended(pid))) {
            say(" ok!\nServer stopped.\n");
            return 0;
        }
        usleep(100000);
        if (turn % 10 == 9) say(".");
    }
    say(" failed!\nServer could not be stopped.\n");
    return 1;
}

int kuvd_signal_refresh(int closeall) {
    say("Sending refresh signal to server...");
    auto *ptr = static_cast<unsigned char *>(shm_create(shmkey, KUVD_SHM_SIZE, 0));
    if (!ptr && (errno == EPERM || errno == EACCES)) {
        say_segment_refused(shmkey);
        return -1;
    }
    if (!ptr) {
        say(" failed!\nIs server really running?\n");
        return -1;
    }
    // The request is ours only when the status byte goes from idle to it in one step: a
    // request already in the byte (being served, or about to be) gets one refresh, which
    // started before this caller's changes may have been written, and its answer is the
    // other caller's, so this one is refused as the other roads refuse it. Its result and
    // notes are not touched either: they are the other request's.
    unsigned char cur = __atomic_load_n(ptr, __ATOMIC_SEQ_CST);
    for (;;) {
        if (cur == KUVD_STATUS_STOP) {
            say(" failed!\nServer is being stopped!\n");
            shm_detach(ptr);
            return -1;
        }
        if (cur == KUVD_STATUS_REFRESH || cur == KUVD_STATUS_RELOAD) {
            say(" failed!\nAnother refresh or reload is running; try again when it has ended.\n");
            shm_detach(ptr);
            return -1;
        }
        if (__atomic_compare_exchange_n(
                ptr, &cur, (unsigned char)(closeall ? KUVD_STATUS_REFRESH : KUVD_STATUS_RELOAD),
                false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST))
            break;
    }
    // Cleared after the byte is ours: the main loop writes them only at the end of the refresh
    // it serves, which takes longer than these two stores.
    kuvd_status_set(ptr + KUVD_SHM_REFRESH_RESULT, 0);
    kuvd_status_set(ptr + KUVD_SHM_NOTES, 0);
    word_raise(ptr, KUVD_SHM_REQUESTS);
    say(" ok!\nWaiting for refresh to complete...");
    // A dot for each second begun without an answer; the daemon's answer ends the wait at
    // once.
    int status = kuvd_status_get(ptr);
    long end = msecs_now() + 60000;
    for (long left = 60000; left > 0; left = end - msecs_now()) {
        uint32_t answers = word_get(ptr, KUVD_SHM_ANSWERS);
        status = kuvd_status_get(ptr);
        if (status != KUVD_STATUS_REFRESH && status != KUVD_STATUS_RELOAD) break;
        say(".");
        word_wait(ptr, KUVD_SHM_ANSWERS, answers, int(left < 1000 ? left : 1000));
    }
    status = kuvd_status_get(ptr);
    int result = kuvd_status_get(ptr + KUVD_SHM_REFRESH_RESULT);
    // What the refresh did otherwise than the configuration says goes to standard error, after
    // the outcome, so that "Server refreshed." never stands alone when a setting waits.
    char notes[KUVD_SHM_SIZE - KUVD_SHM_NOTES];
    memcpy(notes, ptr + KUVD_SHM_NOTES, sizeof notes);
    notes[sizeof notes - 1] = '\0';
    shm_detach(ptr);
    const char *outcome = " ok!\nServer refreshed.\n";
    int rc = 0;
    if (status == KUVD_STATUS_REFRESH || status == KUVD_STATUS_RELOAD) {
        outcome = " failed!\nServer could not be refreshed.\n";
        rc = -1;
    } else if (status == KUVD_STATUS_STOP) {
        outcome = " failed!\nServer is being stopped!\n";
        rc = -1;
    } else if (result == KUVD_REFRESH_BUSY) {
        // The notes say it again; said once here.
        outcome = " failed!\nAnother refresh or reload is running; try again when it has ended.\n";
        notes[0] = '\0';
        rc = -1;
    } else if (result != 0) {
        outcome =
            " failed!\nThe refresh failed; the server keeps its configuration, see its log.\n";
        rc = -1;
    }
    say(outcome);
    if (notes[0]) {
        fputs(shown_notes(notes).c_str(), stderr);
        fflush(stderr);
    }
    return rc;
}

int do_things(void) {
    xlog(XLOG_DEBUG, "do_things: Enter\n");
    // A turn lasts a second unless a request comes first: a refresh asked for is served at
    // once, not at the next turn.
    if (shmptr) {
        word_wait(shmptr, KUVD_SHM_REQUESTS, requests_seen, 1000);
        requests_seen = word_get(shmptr, KUVD_SHM_REQUESTS);
    } else {
        xpause(1000);
    }
    // A stop asked for inside the daemon holds whatever the status byte says since.
    if (kuvd_requested_status() != 0) return -1;
    int status = kuvd_status_get(shmptr);
    if (status == KUVD_STATUS_REFRESH || status == KUVD_STATUS_RELOAD) {
        vbuf_t notes;
        vbuf_init0(&notes);
        int rc = kuvd_refresh_run(status == KUVD_STATUS_REFRESH ? 1 : 0, nullptr, &notes, nullptr);
        // The waiting --refresh or --reload reads the result and the notes once the status byte
        // changes.
        kuvd_status_set(shmptr + KUVD_SHM_REFRESH_RESULT, rc == 0 ? 0 : ((rc & 0xff) ? rc : 1));
        kuvd_refresh_notes(vbuf_notnull(&notes), reinterpret_cast<char *>(shmptr + KUVD_SHM_NOTES),
                           KUVD_SHM_SIZE - KUVD_SHM_NOTES);
        vbuf_freeptr(&notes);
        answer_refresh(shmptr);
        word_raise(shmptr, KUVD_SHM_ANSWERS);
    } else if (status == KUVD_STATUS_STOP) {
        return -1;
    }
    long interval = dynconf3_get_long_value(nullptr, CONF_EXPIRE_INTERVAL, 1);
    if (++expire_turns >= interval || interval <= 1) {
        expire_turns = 0;
        if (!noexpire) kuvd_expire_queues();
        kuvd_cmr_expire();
        dlr_checkexpire();
        kwsessions_expire();
        satpools_expire();
        kwstore_db_expire();
        persist_cleanup();
        dlr_db_cleanup();
        kwsession_db_cleanup();
    } else {
        // Reports that wait for their message's id are unanswered meanwhile: every turn
        // looks at them, whatever EXPIRE_INTERVAL says.
        dlr_trim_unmatched();
    }
    scts_db_trim();
    qeinfo_db_trim_due();
    logserver_flush();
    return 0;
}

void main_loop(void) {
    while (do_things() == 0) {
        periodic_flush();
        kuvd_after_turn();
    }
}

void cleanup(void) {
    // A refresh asked over QRP or HTTP may still run on its instance's thread: what it
    // re-creates must not be torn down under it.
    kuvd_refresh_shutdown(60000);
    long noflush = dynconf3_get_long_value(nullptr, CONF_NOFLUSH, 0);
    int flush = kuvdrunmode == KUVD_MODE_IMPORTXML || (persistfiles == 0 && noflush == 0);
    kuvd_connectors_closeall(nullptr, 1);
    kwstore_shutdown();
    kuvd_engine_shutdown();
    dlr_shutdown();
    kuvd_plugins_stop();
    kuvd_queues_flush(flush);
    satpools_shutdown();
    kwsessions_shutdown();
    kuvd_services_stop_all();
    qe_db_shutdown();
    // The time-stamp file is a hash file too: closed, it opens cleanly at the next start.
    scts_db_shutdown();
    kuvd_engine_clear();
    dns_destroy();
    // Charges collected since the last turn are written while their profiles still exist.
    kuvd_user_ops_flush();
    // The profiles free their own handle pools; the pools still live after that are retired.
    db_destroy();
    pools_shutdown();
    kuvd_user_ops_shutdown();
    zotthread_shutdown();
    kuvd_yoqhelper_stop();
    zot_free(servername);
    servername = nullptr;
    qe_seqno_shutdown();
    kuvd_cmr_destroy();
    kuvd_lists_shutdown();
    dirinfo_clear();
    shm_destroy();
    shmptr = nullptr;
    kuvd_drivers_cleanup();
    cleanup2();
    libevent_global_shutdown();
}

void cleanup2(void) {
    dynconf3_destroy();
    qrp_options_shutdown();
    db_clear_registrars();
    satpools_free();
    access_login_flush(1);
    periodic_clear();
    zot_free(kuvdir);
    kuvdir = nullptr;
    logserver_free();
    zot_free(spooldir);
    spooldir = nullptr;
    xmlCleanupParser();
    wsp_shutdown();
    set_proc_cleanup();
}

}  // extern "C"
