/*
 * Thins out repeated log messages, counts the steps of loading loops and times operations. The
 * first occurrence of a text is logged at once and gets a map entry; entry_step then counts
 * occurrences and, when the window has ended, writes any summary due and sets the next window.
 * periodic_flush takes the same step without an occurrence, so summaries appear even after a text
 * stops. The map exists from periodic_init to periodic_clear and is guarded by periodic_lock;
 * outside that span messages are logged directly, uncounted.
 */
#include "foundation/periodic.h"

#include <string.h>

#include <string>
#include <unordered_map>

#include "connectors/connector.h"
#include "foundation/lock.h"
#include "foundation/log.h"
#include "foundation/util.h"

extern "C" {
// Below any elapsed time, so until a threshold is set each completed operation is logged while
// profiling is on.
float profiling_threshold = -1.0f;

int profiling_on(void) {
    return __atomic_load_n(&profiling_enabled, __ATOMIC_RELAXED);
}
}

namespace {

constexpr int kMinDelta = 5;
constexpr int kMaxDelta = 86400;
constexpr int kForgetAfter = 3600;

// Also tells whether the service is set up. It is tested before locking, so periodic_init and
// periodic_clear must not overlap other calls that use the map.
mutex_t *periodic_lock = nullptr;
std::unordered_map<std::string, periodic_entry_t> *entries = nullptr;

// The progress counter belongs to the start-up thread alone.
std::string progress_title;
bool progress_current = false;
long progress_counter = 0;
time_t progress_last = 0;

void log_first(connectorchild_t *cc, int facility, const std::string &text) {
    if (facility != 0 || cc == nullptr) {
        xlog(facility | XLOG_DEBUG, "%s\n", text.c_str());
    } else {
        xlog_cb((xlog_check_fn)connectorchild_logcheck, cc, nullptr, XLOG_DEBUG, "%s\n",
                text.c_str());
    }
}

// One step for one text: a new text is logged once; a window that has ended is
// summarised when it saw two or more occurrences and then grows (occurrence) or
// shrinks (a quiet window).
void entry_step(const std::string &text, periodic_entry_t &e, bool occurrence, bool final,
                time_t now) {
    if (occurrence) e.count++;
    if (!final && now < e.after) return;
    // after is left alone: further flushes shrink the window again, from 10 to 7 to 5, and
    // periodic_flush measures the hour of silence from it.
    if (e.count == 0) {
        e.delta = e.delta * 3 / 4;
        if (e.delta < kMinDelta) e.delta = kMinDelta;
        return;
    }
    if (e.count >= 2) {
        // A window of 160 seconds is reported as 2 minutes; the division drops the rest.
        bool minutes = e.delta > 120;
        xlog(e.facility | e.level, "%s, %d more time%s during the past %d %s\n", text.c_str(),
             e.count, "s", minutes ? e.delta / 60 : e.delta, minutes ? "minutes" : "seconds");
    }
    e.count = 0;
    // A window closed by periodic_flush keeps its length; only one closed by a new occurrence
    // doubles.
    if (occurrence) {
        e.delta *= 2;
        if (e.delta > kMaxDelta) e.delta = kMaxDelta;
    }
    e.after = now + e.delta;
}

}  // namespace

extern "C" {

void periodic_init(void) {
    if (periodic_lock) return;
    periodic_lock = mutex_create();
    entries = new std::unordered_map<std::string, periodic_entry_t>();
}

void periodic_entry(connectorchild_t *cc, int level, const vbuf_t *text) {
    if (!text) return;
    std::string key(vbuf_notnull(text), vbuf_length(text));
    int facility = XLOG_FACILITY(level);
    if (!periodic_lock) {
        // Not set up (a tool, or before the run phase): nothing to count against.
        log_first(cc, facility, key);
        return;
    }
    time_t now = get_timing_secs(nullptr);
    mutex_guard_t guard(periodic_lock);
    auto it = entries->find(key);
    if (it == entries->end()) {
        log_first(cc, facility, key);
        // With after at 0, entry_step ends this first window at once: the count of 1 gives no
        // summary, delta doubles from 5 to 10 and the first real window runs 10 seconds. The
        // facility of this first occurrence stays with the text.
        it = entries->emplace(key, periodic_entry_t{0, kMinDelta, facility, 0, XLOG_INFO}).first;
    }
    entry_step(it->first, it->second, true, false, now);
}

void periodic_entry_at(int level, const char *key, const char *line) {
    if (!key || !line) return;
    int facility = XLOG_FACILITY(level), lvl = XLOG_LEVEL(level);
    if (!periodic_lock) {
        xlog(level, "%s\n", line);
        return;
    }
    time_t now = get_timing_secs(nullptr);
    mutex_guard_t guard(periodic_lock);
    auto it = entries->find(key);
    if (it == entries->end()) {
        xlog(level, "%s\n", line);
        it = entries->emplace(key, periodic_entry_t{0, kMinDelta, facility, 0, lvl}).first;
    }
    entry_step(it->first, it->second, true, false, now);
}

void periodic_flush(void) {
    if (!periodic_lock) return;
    time_t now = get_timing_secs(nullptr);
    mutex_guard_t guard(periodic_lock);
    for (auto it = entries->begin(); it != entries->end();) {
        periodic_entry_t &e = it->second;
        entry_step(it->first, e, false, false, now);
        // A text quiet for an hour has nothing left to summarise: forget it, so that texts
        // naming ids or peers do not pile up for ever (its next occurrence is a first again).
        if (e.count == 0 && e.delta == kMinDelta && now >= e.after + kForgetAfter)
            it = entries->erase(it);
        else
            ++it;
    }
}

void periodic_clear(void) {
    if (!periodic_lock) return;
    time_t now = get_timing_secs(nullptr);
    {
        mutex_guard_t guard(periodic_lock);
        // final skips the end-of-window test, so unfinished windows with two or more occurrences
        // are still summarised.
        for (auto &[text, e] : *entries) entry_step(text, e, false, true, now);
        delete entries;
        entries = nullptr;
    }
    // The guard's block has ended by now, as the lock must be free before it is destroyed.
    mutex_destroy(periodic_lock);
    periodic_lock = nullptr;
}

long periodic_log(const char *title, const char *suffix) {
    if (!progress_current && title) {
        progress_title = title;
        progress_current = true;
    }
    bool continuing = progress_current && title && progress_title == title;
    long counter = ++progress_counter;
    time_t now = get_timing_secs(nullptr);
    // NULL or a new title is not held back by the 4-second limit: it closes the running count with
    // a line under the old title and resets the counter. That call counts too, so after 10 steps
    // the closing NULL returns 11.
    if (continuing && now - progress_last <= 4) return counter;
    if (progress_current) {
        if (suffix) {
            xlog(XLOG_INFO, "%s%s, counter %ld\n", progress_title.c_str(), suffix, counter);
        } else {
            xlog(XLOG_INFO, "%s, counter %ld\n", progress_title.c_str(), counter);
        }
    }
    progress_last = now;
    if (!continuing) {
        progress_current = title != nullptr;
        progress_title = title ? title : "";
        progress_counter = 0;
    }
    return counter;
}

void profiling_init(profiling_t *) {}
void profiling_release(profiling_t *) {}

void profiling_start(profiling_t *data) {
    if (data) get_timing_secs(&data->start);
}

void profiling_complete(profiling_t *data, const vbuf_t *op) {
    if (!data || !profiling_on()) return;
    // A zero start is taken as a timer that was not started; otherwise the whole clock value would
    // count as time spent.
    if (data->start.tv_sec == 0 && data->start.tv_nsec == 0) return;
    struct timespec now, spent;
    get_timing_secs(&now);
    timespec_diff(&data->start, &now, &spent);
    long secs = (long)spent.tv_sec;
    long usecs = spent.tv_nsec / 1000;
    // Compared in single precision, as the threshold itself is kept.
    float elapsed = (float)secs + (float)usecs / 1e6f;
    float threshold;
    // The generic form is needed because __atomic_load_n does not take a float.
    __atomic_load(&profiling_threshold, &threshold, __ATOMIC_RELAXED);
    if (elapsed < threshold) return;
    xlog(XLOG_FAC_PROFILING | XLOG_DEBUG, "spent %ld.%06lds on: %s\n", secs, usecs,
         op ? vbuf_notnull(op) : "");
}

void profiling_complete_op(profiling_t *data, const vbuf_t *what, const char *where,
                           const vbuf_t *id, int id_before_where) {
    bool with_id = id && id->len > 0;
    vbuf_t text;
    vbuf_init0(&text);
    vbuf_appendbuf(&text, what);
    if (with_id && id_before_where) {
        vbuf_append(&text, " with message ");
        vbuf_appendbuf(&text, id);
    }
    vbuf_append(&text, " on ");
    vbuf_append(&text, where);
    if (with_id && !id_before_where) {
        vbuf_append(&text, " with message ");
        vbuf_appendbuf(&text, id);
    }
    profiling_complete(data, &text);
    vbuf_freeptr(&text);
}

}  // extern "C"
