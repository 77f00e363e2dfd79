#include "stores/seqno.h"

#include <errno.h>
#include <fcntl.h>
#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>
#include <uuid/uuid.h>

#include <atomic>
#include <chrono>
#include <charconv>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "foundation/conftable.h"
#include "foundation/dynconf3.h"
#include "foundation/lock.h"
#include "foundation/log.h"
#include "foundation/util.h"
#include "foundation/vbuf.h"
#include "services/kuvd.h"
#include "stores/ldb.h"
#include "stores/storehealth.h"
#include "stores/tcdb.h"

namespace {

struct SeqnoState {
    long seqnowindow = 1;
    int uuid_requested = 0;
    bool open = false;
    bool syncing = false; /* a drawer is writing a window end, the lock released */
    int waiting = 0;      /* drawers waiting for that write */
    long waiting_ids = 0; /* the ids those drawers need beyond one each */
    /* Reads reserving their ids one right after another: the next window is written ahead
     * by this many ids, by the helper thread while the current one is still in use. */
    long ahead = 0;
    std::chrono::steady_clock::time_point written_at{};
    bool ahead_wanted = false;
    bool ahead_stop = false;
    int seqno_fd = -1;
    ldb_t *ldb = nullptr;
    TCHDB *db_seqno = nullptr;
};

SeqnoState st;
// Not in SeqnoState, which is reset by assignment at each start.
std::mutex seqnolock;
// The last id handed out and the end of the window on disk: an id below the end is taken by
// a compare-and-swap on the last one, without the lock, so that concurrent readers drawing
// from a reserved window never wait for each other. The end only grows after its window is
// on disk (release), and a drawer reads it before taking an id (acquire). Everything that
// writes a window, or finds the window used up, still does so under the lock.
std::atomic<int64_t> seqno_cur{0};
std::atomic<int64_t> seqno_end{0};
std::atomic<int> seqno_node{0};
std::atomic<int> use_uuid{-1}; /* -1: decided at the first draw */

// The id after id on this node (seqno_get_next), inlined into every draw.
inline int64_t next_id(int64_t id) {
    return (id + 1) % SEQNO_NODE_FACTOR +
           (int64_t)seqno_node.load(std::memory_order_relaxed) * SEQNO_NODE_FACTOR;
}

std::condition_variable window_written;
std::condition_variable ahead_asked;
std::thread ahead_thread;
// A reservation that comes within this time of the last window's write means a steady flow:
// the window grows (up to kAheadMax ids) and the next one is written once less than a window
// is left, so that no reader waits for a sync even when the helper waits a while for a core.
// A crash skips at most two windows of ids.
constexpr auto kBusy = std::chrono::milliseconds(50);
// Once windows are written ahead, the flow counts as steady as long as each window is used up
// within this time: a window of kAheadMax ids lasts longer than kBusy at some thousands of
// messages a second, and dropping back to a sync per read there stalls every reader. A window
// written ahead for a flow that then stops costs one write and, after a crash, the ids skipped.
constexpr auto kSteady = std::chrono::seconds(10);
constexpr long kAheadMax = 8192;
const char keybuf[] = "seqno";
const int dbkey_len = 5;

void path_in(vbuf_t *out, const char *dir, const char *name) {
    vbuf_init(out);
    if (dir && *dir) {
        vbuf_append(out, dir);
        vbuf_appendbyte(out, '/');
    }
    vbuf_append(out, name);
}

int64_t read_text_file(const char *path) {
    FILE *fp = fopen(path, "r");
    if (!fp) return 0;
    char line[64];
    int64_t v = 0;
    if (fgets(line, sizeof line, fp)) v = strtoll(line, nullptr, 10);
    fclose(fp);
    return v;
}

// Writes the window end so that a crash after this returns cannot lose it. A failure is the
// stores' failing state, said once in the general log and summarised while it lasts (each
// message draws an id, so a line each would flood the log), and a success ends it.
int write_idfile(int64_t value) {
    char text[32];
    int n = snprintf(text, sizeof text, "%" PRId64 "\n", value);
    ssize_t w = pwrite(st.seqno_fd, text, n, 0);
    char why[160];
    if (w != n) {
        snprintf(why, sizeof why,
                 "could not write the id window end %" PRId64 " to the id file: %s", value,
                 w < 0 ? strerror(errno) : "short write");
        store_health_failed(__func__, why);
        return -1;
    }
    if (fsync(st.seqno_fd) != 0) {
        snprintf(why, sizeof why, "could not sync the id file: %s", strerror(errno));
        store_health_failed(__func__, why);
        return -1;
    }
    store_health_ok();
    return 0;
}

int put_hash(int64_t value) {
    if (!st.db_seqno) return 0;
    unsigned char b[8];
    for (int i = 0; i < 8; i++) b[i] = (unsigned char)((uint64_t)value >> (8 * i));
    // A 4-byte value of an old file grows and its record moves: as a transaction, a kill
    // inside the move leaves the old value instead of a file that no longer takes a write.
    int ecode = 0;
    if (!tc_atomic(st.db_seqno, __func__, &ecode,
                   [&] { return tchdbput(st.db_seqno, keybuf, dbkey_len, b, 8); })) {
        xlog(XLOG_ERROR, "%s: could not save seqno: %s\n", __func__, tchdberrmsg(ecode));
        return -1;
    }
    return 0;
}

int put_ldb(int64_t value) {
    char text[32];
    int n = snprintf(text, sizeof text, "%" PRId64, value);
    return ldb_update_record3(st.ldb, keybuf, dbkey_len, text, n);
}

// Reserves the window up to last; 0 once it is on disk wherever the sequence
// keeps it, -1 when the store that the next start reads first did not take it.
int reserve_window(int64_t last) {
    bool stored = false, failed = false;
    if (st.seqno_fd >= 0) {
        if (write_idfile(last) == 0)
            stored = true;
        else
            failed = true;
    }
    if (st.ldb) {
        if (put_ldb(last) == 0) {
            stored = true;
            if (st.db_seqno) {
                int ecode = 0;
                tc_atomic(st.db_seqno, __func__, &ecode,
                          [&] { return tchdbout(st.db_seqno, keybuf, dbkey_len); });
                tc_close_and_remove_empty(&st.db_seqno, nullptr, "seqno");
            }
        } else if (st.seqno_fd < 0)
            failed = true;
    }
    if (st.db_seqno) {
        if (put_hash(last) == 0)
            stored = true;
        else if (!stored)
            failed = true;
    }
    (void)stored;
    return failed ? -1 : 0;
}

// UUID texts are only written where the database can hold them, which the start-up's schema
// check knows only after the sequence has started: decided at the first draw.
void decide_uuid() {
    if (use_uuid.load(std::memory_order_relaxed) >= 0) return;
    if (!st.uuid_requested) {
        use_uuid.store(0, std::memory_order_relaxed);
        return;
    }
    if (globalprofile && globalprofile_schema >= 46) {
        use_uuid.store(1, std::memory_order_relaxed);
        return;
    }
    use_uuid.store(0, std::memory_order_relaxed);
    xlog(XLOG_WARNING,
         "%s: global option UUID requires database schema 46 or later, but the database has "
         "schema %d. Please upgrade the schema or remove the UUID option. The UUID option is now "
         "ignored.",
         __func__, globalprofile_schema);
}

// Whether reservations come as a steady flow, which has the next window written ahead.
bool steady_flow() {
    if (st.written_at.time_since_epoch().count() == 0) return false;
    auto since = std::chrono::steady_clock::now() - st.written_at;
    return since < kBusy || (st.ahead > 0 && since < kSteady);
}

// The ids the current window still holds: they are handed out without a write.
long ids_left() {
    int64_t cur = seqno_cur.load(std::memory_order_relaxed);
    int64_t end = seqno_end.load(std::memory_order_relaxed);
    int64_t id = next_id(cur);
    if (id < cur || id >= end) return 0;
    return long(end - id);
}

// Writes a window starting at id that holds at least `need` ids (IDWINDOW when larger), with
// the lock released so that drawers arriving meanwhile wait for this one sync instead of
// making their own; the window is in use only once it is on disk. A window that starts the
// node's counter over (wrap) ends below the old one and replaces it.
int write_window(std::unique_lock<std::mutex> &g, int64_t id, long need, bool wrap = false) {
    long size = st.seqnowindow > need ? st.seqnowindow : need;
    int64_t last = id + size;
    st.syncing = true;
    g.unlock();
    int rc = reserve_window(last);
    g.lock();
    st.syncing = false;
    window_written.notify_all();
    if (rc != 0) return -1;
    if (wrap || last > seqno_end.load(std::memory_order_relaxed))
        seqno_end.store(last, std::memory_order_release);
    st.written_at = std::chrono::steady_clock::now();
    return 0;
}

// The helper that writes the next window while readers still draw from the current one.
void write_ahead() {
    std::unique_lock<std::mutex> g(seqnolock);
    for (;;) {
        ahead_asked.wait(g, [] { return st.ahead_stop || (st.ahead_wanted && !st.syncing); });
        if (st.ahead_stop) return;
        st.ahead_wanted = false;
        if (!st.open || st.ahead <= 0) continue;
        int64_t cur = seqno_cur.load(std::memory_order_relaxed);
        int64_t end = seqno_end.load(std::memory_order_relaxed);
        int64_t from = next_id(cur);
        if (from < cur || end < from) continue;  // at a wrap: drawers do it
        write_window(g, end, st.ahead);
    }
}

void ask_ahead() {
    if (st.ahead_wanted || st.syncing) return;
    st.ahead_wanted = true;
    if (!ahead_thread.joinable()) ahead_thread = std::thread(write_ahead);
    ahead_asked.notify_one();
}

// Lock held: whether the window holds n more ids; a steady flow that runs it low asks for the
// next window ahead (the clock is read only then).
bool window_holds_locked(long n) {
    long left = ids_left();
    if (left < n) return false;
    if (st.ahead > 0 && left - n < st.ahead && steady_flow()) ask_ahead();
    return true;
}

void stop_ahead() {
    {
        std::lock_guard<std::mutex> g(seqnolock);
        st.ahead_stop = true;
    }
    ahead_asked.notify_all();
    if (ahead_thread.joinable()) ahead_thread.join();
    std::lock_guard<std::mutex> g(seqnolock);
    st.ahead_stop = false;
    st.ahead_wanted = false;
}

// The next id, drawn with the lock held by g. A drawer that needs a new window writes it with
// the lock released, sized for itself and every drawer already waiting, so that one sync
// serves them all; drawers arriving meanwhile wait for it and then take their ids from the
// window without a sync of their own. No id is handed out before the window holding it is on
// disk.
int64_t draw_locked(std::unique_lock<std::mutex> &g) {
    for (;;) {
        int64_t prev = seqno_cur.load(std::memory_order_relaxed);
        int64_t id = next_id(prev);
        if (id < seqno_end.load(std::memory_order_acquire) && id >= prev) {
            if (seqno_cur.compare_exchange_strong(prev, id, std::memory_order_relaxed)) return id;
            continue;
        }
        if (st.syncing) {
            st.waiting++;
            window_written.wait(g);
            st.waiting--;
            continue;
        }
        // In a steady flow a single draw that finds the window used up (a receipt's, say)
        // writes the next one as large as the reads' so that the next reads find ids left.
        long need = st.waiting + st.waiting_ids + 1L + (steady_flow() ? st.ahead : 0);
        if (write_window(g, id, need, id < prev) != 0) return -1;
        // Drawers without the lock may have taken ids from the new window meanwhile: then
        // this one draws again after them.
        if (seqno_cur.compare_exchange_strong(prev, id, std::memory_order_relaxed)) return id;
    }
}

// The next id while the window on disk still holds it, taken without the lock; false when
// the window is used up (or the sequence wraps), which the locked draw then handles.
bool draw_in_window(int64_t *out) {
    int64_t prev = seqno_cur.load(std::memory_order_relaxed);
    for (;;) {
        int64_t id = next_id(prev);
        if (id >= seqno_end.load(std::memory_order_acquire) || id < prev) return false;
        if (seqno_cur.compare_exchange_weak(prev, id, std::memory_order_relaxed)) {
            *out = id;
            return true;
        }
    }
}

}  // namespace

extern "C" {

int seqno_validate_nodeid(long nodeid) {
    if (nodeid > SEQNO_MAX_NODEID) {
        xlog(XLOG_ERROR, "%s: NODEID can not be higher than 8999 => value %d ignored\n", __func__,
             (int)nodeid);
        return 0;
    }
    if (nodeid < 0) return 0;
    return (int)nodeid;
}

int qe_seqno_get_nodeid(dynconf3_t *dc) {
    return seqno_validate_nodeid(dynconf3_get_long_value(dc, CONF_NODEID, 0));
}

int get_nodeid(dynconf3_t *dc) {
    return qe_seqno_get_nodeid(dc);
}

int qe_seqno_init(dynconf3_t *dc, int backend) {
    seqno_settings_t s;
    s.nodeid = dynconf3_get_long_value(dc, CONF_NODEID, 0);
    s.idwindow = dynconf3_get_long_value(dc, CONF_IDWINDOW, 1);
    s.uuid = dynconf3_get_long_value(dc, CONF_UUID, 0) ? 1 : 0;
    return qe_seqno_init_with(&s, backend);
}

int64_t seqno_nodeno(int64_t id) {
    return id / SEQNO_NODE_FACTOR;
}
int64_t seqno_nodemask(int64_t node) {
    return node * SEQNO_NODE_FACTOR;
}
int64_t seqno_get_next(int64_t id) {
    return next_id(id);
}

int qe_seqno_init_with(const seqno_settings_t *settings, int backend) {
    stop_ahead();
    {
        std::unique_lock<std::mutex> g(seqnolock);
        window_written.wait(g, [] { return !st.syncing; });
        st = SeqnoState();
        st.open = true;
        seqno_cur.store(0);
        seqno_end.store(0);
        seqno_node.store(0);
        use_uuid.store(-1);
    }
    // The last id that may have been handed out before this start, as the stores tell it.
    int64_t start = 0;
    st.seqnowindow = settings && settings->idwindow > 0 ? settings->idwindow : 1;
    st.uuid_requested = settings ? settings->uuid : 0;

    vbuf_t path;
    vbuf_init0(&path);
    path_in(&path, spooldir, "seqno2");
    st.seqno_fd = open(vbuf_tostring(&path), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (st.seqno_fd >= 0) {
        char text[64];
        ssize_t n = pread(st.seqno_fd, text, sizeof text - 1, 0);
        if (n > 0) {
            text[n] = '\0';
            start = strtoll(text, nullptr, 10);
            xlog(XLOG_DEBUG, "%s: read seqno %" PRId64 " from file `%s'\n", __func__, start,
                 vbuf_tostring(&path));
        }
    } else
        xlog(XLOG_WARNING, "%s: could not open `%s': %s\n", __func__, vbuf_tostring(&path),
             strerror(errno));

    if (start <= 0 && backend == BACKEND_LEVELDB) st.ldb = ldb_open2("seqno", 0);

    if (start <= 0) {
        tc_getdbpath("seqno", &path);
        struct stat sb;
        if (stat(vbuf_tostring(&path), &sb) == 0) {
            if (seqno_start >= 0) {
                tc_remove("seqno");
            } else {
                if (tc_init2("seqno", &st.db_seqno, -1, TC_INIT_EXISTING | TC_INIT_KEEP) != 0 ||
                    !st.db_seqno) {
                    vbuf_freeptr(&path);
                    return -1;
                }
                int sz = 0;
                void *v = tchdbget(st.db_seqno, keybuf, dbkey_len, &sz);
                if (v && (sz == 8 || sz == 4)) {
                    const unsigned char *b = static_cast<const unsigned char *>(v);
                    if (sz == 8) {
                        uint64_t u = 0;
                        for (int i = 7; i >= 0; i--) u = (u << 8) | b[i];
                        start = (int64_t)u;
                    } else {
                        uint32_t u = 0;
                        for (int i = 3; i >= 0; i--) u = (u << 8) | b[i];
                        start = (int32_t)u;
                    }
                    xlog(XLOG_DEBUG, "%s: restored seqno %" PRId64 "\n", __func__, start);
                }
                free(v);
            }
        }
    }

    if (seqno_start < 0) {
        if (start <= 0 && st.ldb) {
            vbuf_t v;
            vbuf_init0(&v);
            if (ldb_read_vbuf2(st.ldb, keybuf, dbkey_len, &v) == 0 && v.len > 0) {
                start = strtoll(vbuf_tostring(&v), nullptr, 10);
                xlog(XLOG_DEBUG2, "%s: got value `%s' (length %d), current seqno is %" PRId64 "\n",
                     __func__, vbuf_tostring(&v), (int)v.len, start);
            }
            vbuf_freeptr(&v);
        }
        if (st.seqno_fd >= 0 && st.ldb) {
            ldb_close(st.ldb);
            st.ldb = nullptr;
        }
        const char *dirs[2] = {spooldir, kuvdir};
        for (const char *dir : dirs) {
            if (start > 0 || !dir) continue;
            path_in(&path, dir, "seqno");
            int64_t v = read_text_file(vbuf_tostring(&path));
            if (v > 0) {
                start = v;
                xlog(XLOG_DEBUG2, "%s: got seqno %" PRId64 " from `%s'\n", __func__, start,
                     vbuf_tostring(&path));
            }
        }
    } else {
        start = seqno_start - 1;
        if (st.ldb) {
            ldb_close(st.ldb);
            st.ldb = nullptr;
        }
    }
    const char *dirs[2] = {spooldir, kuvdir};
    for (const char *dir : dirs) {
        if (!dir) continue;
        path_in(&path, dir, "seqno");
        unlink(vbuf_tostring(&path));
    }
    vbuf_freeptr(&path);

    int nodeid = seqno_validate_nodeid(settings ? settings->nodeid : 0);
    seqno_node.store(nodeid);
    int stored = (int)seqno_nodeno(start);
    if (stored != nodeid) {
        if (stored <= 0)
            xlog(XLOG_INFO, "%s: NODEID set to %d\n", __func__, nodeid);
        else
            xlog(XLOG_INFO, "%s: NODEID changed from %d to %d\n", __func__, stored, nodeid);
        start = start % SEQNO_NODE_FACTOR + seqno_nodemask(nodeid);
    }
    // Everything up to the value just read may have been handed out: the first draw must
    // reserve a new window before it gives an id away.
    seqno_end.store(start);
    seqno_cur.store(start);
    xlog(XLOG_DEBUG, "%s: next sequence no is %" PRId64 " / 0x%04" PRIx64 " for node %d\n",
         __func__, seqno_get_next(start), (uint64_t)seqno_get_next(start), nodeid);
    return 0;
}

int64_t getseqno2(void) {
    std::unique_lock<std::mutex> g(seqnolock);
    return draw_locked(g);
}

int seqno_move_past(int64_t id) {
    std::unique_lock<std::mutex> g(seqnolock);
    if (!st.open) return -1;
    if (id <= 0 || seqno_nodeno(id) != seqno_node.load(std::memory_order_relaxed)) return 0;
    if (id < seqno_get_next(seqno_cur.load(std::memory_order_relaxed))) return 0;
    // As at the start: everything up to id counts as handed out, and the next draw writes a
    // window beyond it before it gives an id away.
    seqno_cur.store(id, std::memory_order_relaxed);
    if (seqno_end.load(std::memory_order_relaxed) < id)
        seqno_end.store(id, std::memory_order_release);
    return 1;
}

long seqno_left(void) {
    std::lock_guard<std::mutex> g(seqnolock);
    return ids_left();
}

// A reader that holds several messages of one read takes the ids for all of them with one
// sync: ids are reserved only for messages already received, and none is used before its
// window is on disk.
int seqno_reserve(long n) {
    std::unique_lock<std::mutex> g(seqnolock);
    for (;;) {
        if (!st.open) return -1;
        if (window_holds_locked(n)) return 0;
        if (st.syncing) {
            st.waiting++;
            st.waiting_ids += n - 1;
            window_written.wait(g);
            st.waiting_ids -= n - 1;
            st.waiting--;
            continue;
        }
        long need = n + st.waiting + st.waiting_ids;
        if (steady_flow()) {
            long grown = st.ahead > 0 ? st.ahead * 2 : need;
            st.ahead = grown < kAheadMax ? grown : kAheadMax;
            need += st.ahead;
        } else {
            st.ahead = 0;
        }
        return write_window(g, seqno_get_next(seqno_cur.load(std::memory_order_relaxed)), need);
    }
}

int seqno_reserve_held(long n) {
    std::lock_guard<std::mutex> g(seqnolock);
    return st.open && window_holds_locked(n) ? 1 : 0;
}

int seqno_draw(int64_t *id, char *idtext) {
    int64_t v;
    // Whether texts are UUIDs is decided at the first draw, which takes the lock.
    int uuid = use_uuid.load(std::memory_order_relaxed);
    if (uuid < 0 || !draw_in_window(&v)) {
        std::unique_lock<std::mutex> g(seqnolock);
        v = draw_locked(g);
        if (v < 0) return -1;
        decide_uuid();
        uuid = use_uuid.load(std::memory_order_relaxed);
    }
    if (id) *id = v;
    // Every entry draws an id: the debug line's call only when the line is kept.
    bool logs = __atomic_load_n(&xloglevel, __ATOMIC_RELAXED) >= XLOG_DEBUG2;
    if (uuid && idtext) {
        uuid_t u;
        uuid_generate_random(u);
        uuid_unparse(u, idtext);
        if (logs) xlog(XLOG_DEBUG2, "%s: return id %" PRId64 " / `%s'\n", "xgetseqno", v, idtext);
        return 1;
    }
    // The text is the number's digits: printed as the number, the line reads as before.
    if (logs && idtext)
        xlog(XLOG_DEBUG2, "%s: return id %" PRId64 " / `%" PRId64 "'\n", "xgetseqno", v, v);
    else if (logs)
        xlog(XLOG_DEBUG2, "%s: return id %" PRId64 " / `'\n", "xgetseqno", v);
    return uuid ? 1 : 0;
}

int xgetseqno(int64_t *id, char *idtext) {
    int64_t v = 0;
    int r = seqno_draw(&v, idtext);
    if (r < 0) return -1;
    if (id) *id = v;
    // Every entry draws an id: its digits are written here, not through the printer.
    if (r == 0 && idtext) *std::to_chars(idtext, idtext + 39, v).ptr = 0;
    return 0;
}

void qe_seqno_shutdown(void) {
    stop_ahead();
    std::unique_lock<std::mutex> g(seqnolock);
    if (!st.open) return;
    window_written.wait(g, [] { return !st.syncing; });
    if (st.ldb) {
        put_ldb(seqno_cur.load());
        ldb_close(st.ldb);
        st.ldb = nullptr;
    }
    if (st.db_seqno) {
        put_hash(seqno_cur.load());
        tc_close(st.db_seqno);
        st.db_seqno = nullptr;
    }
    if (st.seqno_fd >= 0) close(st.seqno_fd);
    st.seqno_fd = -1;
    st.open = false;
}

}  // extern "C"
