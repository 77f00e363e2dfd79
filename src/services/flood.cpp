// The flood filter: a map from destination to a ring of arrival times, and a recency list so
// that trimming only walks the destinations that have gone quiet.
#include "services/flood.h"

#include <limits.h>
#include <stdint.h>
#include <string.h>

#include <string>
#include <unordered_map>

#include "connectors/connector-logline.h"
#include "connectors/connector.h"
#include "connectors/connectorstate.h"
#include "foundation/log.h"
#include "foundation/memory.h"
#include "foundation/periodic.h"
#include "foundation/units.h"
#include "messages/keyword.h"
#include "messages/queue.h"
#include "services/access.h"

namespace {

using floodmap_t = std::unordered_map<std::string, flood_entry_t *>;

// The map is a void pointer in the struct, so this cast must match the type made in flood_create.
// Once the filter is in use, callers hold f->lock.
floodmap_t &map_of(flood_t *f) {
    return *static_cast<floodmap_t *>(f->map);
}

// The list is a ring through the sentinel, so neighbours are never NULL. Pointing the entry at
// itself marks it as unlisted, which flood_isok tests before unlinking.
void unlink_entry(flood_entry_t *e) {
    e->prev->next = e->next;
    e->next->prev = e->prev;
    e->prev = e->next = e;
}

/* Most recently used end: just before the sentinel. */
void link_newest(flood_t *f, flood_entry_t *e) {
    e->next = &f->list;
    e->prev = f->list.prev;
    f->list.prev->next = e;
    f->list.prev = e;
}

}  // namespace

extern "C" {

// The ring starts zeroed, and a time of 0 means that no message has used the slot. The size must
// be the filter's count, because the indexes wrap at that number.
flood_entry_t *flood_entry_create(int size) {
    auto *e = static_cast<flood_entry_t *>(zot_calloc(1, sizeof(flood_entry_t)));
    e->times = static_cast<time_t *>(zot_calloc(size_t(size > 0 ? size : 1), sizeof(time_t)));
    e->prev = e->next = e;
    vbuf_init0(&e->key);
    return e;
}

void flood_entry_free(flood_entry_t *e) {
    if (!e) return;
    zot_free(e->times);
    vbuf_freeptr(&e->key);
    zot_free(e);
}

// Leaves interval and count at 0. flood_from_string sets them before use, as the ring index is
// taken modulo count, and count must not change once entries exist.
flood_t *flood_create(void) {
    auto *f = static_cast<flood_t *>(zot_calloc(1, sizeof(flood_t)));
    f->lock = mutex_create();
    f->map = new floodmap_t;
    f->list.prev = f->list.next = &f->list;
    vbuf_init0(&f->list.key);
    vbuf_append(&f->list.key, "head");
    return f;
}

void flood_free(flood_t *f) {
    if (!f) return;
    // Each listed entry is also in the map, so walking the map frees them all; the list is not
    // walked.
    for (auto &kv : map_of(f)) flood_entry_free(kv.second);
    delete &map_of(f);
    vbuf_freeptr(&f->list.key);
    mutex_destroy(f->lock);
    zot_free(f);
}

flood_t *flood_from_string(const char *text) {
    if (!text) return nullptr;
    xlog(XLOG_DEBUG2, "%s: parse `%s'\n", __func__, text);
    int64_t values[2];
    int count = 0;
    char unit = 0;
    if (dynconf_parse_rotate_values("FLOOD", text, values, &count, &unit) != 0 || count < 2)
        return nullptr;
    int64_t perunit = dynconf_time_unit(unit);
    // Every destination keeps a ring of count+1 time stamps: a count beyond what memory can
    // hold per destination, or a window beyond an int, is refused rather than wrapped.
    if (values[1] > FLOOD_MAX_COUNT || values[0] > INT_MAX / perunit) {
        xlog(XLOG_WARNING, "%s: FLOOD value `%s' out of range\n", __func__, text);
        return nullptr;
    }
    flood_t *f = flood_create();
    f->interval = int(values[0] * perunit);
    // The extra slot lets the ring hold the current arrival besides the allowed number before it.
    // Values 2 and 3 with a unit of 60 give an interval of 120 seconds and 4 slots.
    f->count = int(values[1]) + 1;
    xlog(XLOG_DEBUG, "%s: will allow max %ld messages per %d seconds\n", __func__,
         long(f->count - 1), f->interval);
    return f;
}

// Call with f->lock held. A new entry is in the map but not in the recency list; flood_isok links
// it.
flood_entry_t *flood_entry_for(flood_t *f, const char *address) {
    auto &m = map_of(f);
    auto it = m.find(address);
    if (it != m.end()) return it->second;
    flood_entry_t *e = flood_entry_create(f->count);
    vbuf_append(&e->key, address);
    m.emplace(address, e);
    return e;
}

// Needs f->lock and does its work at most once for each value of now. The list runs from the
// longest quiet to the newest, so the first entry still in use ends the walk.
void flood_trim(flood_t *f, time_t now) {
    if (!f || now == f->last_trim) return;
    auto &m = map_of(f);
    profiling_t timing;
    profiling_start(&timing);
    size_t examined = m.size();
    xlog(XLOG_DEBUG, "%s: examing flood filter with %ld entries\n", __func__, long(examined));
    long removed = 0;
    flood_entry_t *e = f->list.next;
    while (e != &f->list) {
        // next_ix is the slot to write next, so the newest stamp is one behind it: with 4 slots
        // and next_ix 0 that is slot 3. Adding count first keeps the index from going negative.
        int newest = (e->next_ix + f->count - 1) % f->count;
        time_t t = e->times[newest];
        if (t == 0 || now - t <= time_t(f->interval) + 1) break;
        flood_entry_t *next = e->next;
        unlink_entry(e);
        // The erase reads the entry's key, so it must come before the entry is freed; next was
        // saved for the same reason.
        m.erase(vbuf_tostring(&e->key));
        flood_entry_free(e);
        ++removed;
        e = next;
    }
    f->last_trim = now;
    vbuf_t text;
    vbuf_init0(&text);
    std::string line = "trimming flood filter, removed " + std::to_string(removed) + " of " +
                       std::to_string(examined) + " entries";
    vbuf_append(&text, line.c_str());
    profiling_complete(&timing, &text);
    vbuf_freeptr(&text);
}

// Returns 0 when the message may go, also when no filter is set, and 8 when it is refused or has
// no destination.
int flood_isok(connectorchild_t *cc, QE *qe, time_t now) {
    connector_t *c = cc ? cc->connector : nullptr;
    flood_t *f = c ? c->flood_filter : nullptr;
    if (!f) return 0;
    const char *dest = qe_option_get(qe, QRP_KEY_DESTADDR);
    if (!dest) return 8;
    CLOG(cc, XLOG_DEBUG2, "%s: %s ok to send qe `%s' to `%s'?\n", __func__, ccname(cc), qe_id_s(qe),
         dest);
    time_t t;
    {
        mutex_guard_t g(f->lock);
        flood_entry_t *e = flood_entry_for(f, dest);
        // The arrival is stored before the verdict, so refused messages count too. With 4 slots
        // and an interval of 10, arrivals at 100, 101, 102 and 103 bring next_ix back to 0; t is
        // 100 and 3 is below 10, so the fourth is refused. At 110 it would pass.
        e->times[e->next_ix] = now;
        e->next_ix = (e->next_ix + 1) % f->count;
        t = e->times[e->next_ix];
        if (f->list.prev != e) {
            // A new entry points at itself and needs no unlinking.
            if (e->next != e) unlink_entry(e);
            link_newest(f, e);
        }
        flood_trim(f, now);
    }
    // t is the arrival of the message count-1 before this one (0 when there was none).
    if (now - t >= time_t(f->interval)) return 0;
    // Runs after the guard's block has ended, so notifying and locking the user do not hold up
    // other threads on the filter.
    notify_flood(cc, dest);
    cc_setflags(cc, CC_FLAG_DROP);
    access_lock_user(cc, 30);
    return 8;
}

// Walks the list both ways and takes the map's size under one lock hold, so the three numbers
// describe the same moment and differ only if links and map disagree. Output pointers may be NULL;
// without a filter they are left unset.
void flood_get_count(flood_t *f, long *inmap, int *forward, int *backward) {
    if (!f) return;
    mutex_guard_t g(f->lock);
    int fw = 0, bw = 0;
    for (flood_entry_t *e = f->list.next; e != &f->list; e = e->next) {
        xlog(XLOG_DEBUG2, "%s: forward: key `%s'\n", __func__, vbuf_tostring(&e->key));
        ++fw;
    }
    for (flood_entry_t *e = f->list.prev; e != &f->list; e = e->prev) {
        xlog(XLOG_DEBUG2, "%s: backward: key `%s'\n", __func__, vbuf_tostring(&e->key));
        ++bw;
    }
    long n = long(map_of(f).size());
    xlog(XLOG_DEBUG2, "%s: %ld in map, %d counting forward, %d counting backwards\n", __func__, n,
         fw, bw);
    if (inmap) *inmap = n;
    if (forward) *forward = fw;
    if (backward) *backward = bw;
}

}  // extern "C"
