// Both accepted back-ends share the in-memory store: time stamps need not survive a restart,
// since entries live only about two seconds.
#include "stores/scts.h"

#include <string.h>
#include <tcutil.h>

#include "foundation/list.h"
#include "foundation/lock.h"
#include "foundation/log.h"
#include "foundation/memory.h"
#include "foundation/util.h"
#include "services/kuvd.h"

namespace {

// Maps a destination's address bytes to a pointer to its entry, not to the entry itself. The same
// entry also sits in scts_trimlist, so the two must change together under scts_tree_lock.
TCMAP *scts_map;
list_t *scts_trimlist;
// Doubles as the sign that the store is set up: while it is null, scts_tc_for returns now
// unchanged and trimming does nothing.
mutex_t *scts_tree_lock;

// The last slot, clear, is null, which makes scts_db_clear a no-op.
const scts_db_ops_t tc_ops = {scts_tc_init, scts_tc_shutdown, scts_tc_for, scts_tc_trim, nullptr};
const scts_db_ops_t *ops = &tc_ops;

sctsentry_t *entry_new(int64_t scts, const char *addr, size_t len) {
    auto *e = static_cast<sctsentry_t *>(zot_malloc(sizeof(sctsentry_t) + len + 1));
    e->scts = scts;
    memcpy(e->destaddr, addr, len);
    e->destaddr[len] = 0;
    return e;
}

}  // namespace

extern "C" {

// Orders by time stamp first, so that trimming meets the oldest entries first. The address breaks
// ties, since different destinations may hold the same second.
int sctsentry_compare(const void *a, const void *b) {
    auto *x = static_cast<const sctsentry_t *>(a);
    auto *y = static_cast<const sctsentry_t *>(b);
    if (x->scts != y->scts) return x->scts < y->scts ? -1 : 1;
    return strcmp(x->destaddr, y->destaddr);
}

void scts_db_setbackend(int backend) {
    if (backend == BACKEND_TC || backend == BACKEND_LEVELDB) {
        ops = &tc_ops;
        return;
    }
    xlog(XLOG_WARNING, "%s: selected value for BACKEND_SCTS isn't supported, using default TC\n",
         __func__);
}

int scts_db_init(void) {
    return ops->init ? ops->init() : 0;
}

time_t scts_db_for(const vbuf_t *destaddr, time_t now) {
    return ops->for_ ? ops->for_(destaddr, now) : now;
}

void scts_db_trim(void) {
    if (ops->trim) ops->trim();
}

void scts_db_shutdown(void) {
    if (ops->shutdown) ops->shutdown();
}

void scts_db_clear(void) {
    if (ops->clear) ops->clear();
}

int scts_tc_init(void) {
    if (scts_tree_lock) return 0;
    scts_map = tcmapnew();
    scts_trimlist = list_create(LISTTYPE_AVL_TARNEL, sctsentry_compare, nullptr);
    scts_tree_lock = mutex_create();
    return 0;
}

// Returns now, or one more than the destination's last stamp if that is not yet in the past. Three
// calls at now = 100 give 100, 101 and 102.
time_t scts_tc_for(const vbuf_t *destaddr, time_t now) {
    if (!scts_tree_lock || !destaddr) return now;
    const char *addr = destaddr->ptr ? destaddr->ptr : "";
    int len = int(destaddr->len);
    int64_t t = now;
    mutex_lock(scts_tree_lock);
    int vsiz = 0;
    const void *found = tcmapget(scts_map, addr, len, &vsiz);
    if (found && vsiz == sizeof(sctsentry_t *)) {
        sctsentry_t *old;
        memcpy(&old, found, sizeof old);
        // The entry has to leave the list before it is freed, and the list finds it by its stamp
        // and address.
        list_extract(scts_trimlist, old);
        if (old->scts >= t) {
            t = old->scts + 1;
            xlog(XLOG_DEBUG2, "%s: moving to scts %ld for %s\n", __func__, (long)t, addr);
        }
        zot_free(old);
    }
    xlog(XLOG_DEBUG, "%s: destaddr %s gets scts %ld\n", __func__, addr, (long)t);
    sctsentry_t *e = entry_new(t, addr, size_t(len));
    // Replaces the pointer to the entry just freed, all under the same lock.
    tcmapput(scts_map, addr, len, &e, sizeof e);
    list_insert(scts_trimlist, e);
    mutex_unlock(scts_tree_lock);
    return time_t(t);
}

void scts_tc_trim(void) {
    if (!scts_tree_lock || list_size(scts_trimlist) == 0) return;
    time_t now = xgettime2(nullptr, nullptr);
    xlog(XLOG_DEBUG2, "%s: trimming UCP scts list, size %d, now is %ld\n", __func__,
         list_size(scts_trimlist), (long)now);
    mutex_lock(scts_tree_lock);
    while (auto *e = static_cast<sctsentry_t *>(list_extractfirst(scts_trimlist))) {
        // With now = 100, a stamp of 98 is dropped while 99 goes back and ends the loop, as all
        // later entries are at least as new.
        if (e->scts > int64_t(now) - 2) {
            list_insert(scts_trimlist, e);
            break;
        }
        // The key is read from the entry, so this comes before the free.
        tcmapout(scts_map, e->destaddr, int(strlen(e->destaddr)));
        zot_free(e);
    }
    mutex_unlock(scts_tree_lock);
}

void scts_tc_shutdown(void) {
    xlog(XLOG_DEBUG2, "%s: enter scts_map at %p\n", __func__, (void *)scts_map);
    if (!scts_tree_lock) return;
    // Waits for a thread still inside the lock to leave before the mutex is destroyed.
    mutex_lock(scts_tree_lock);
    mutex_unlock(scts_tree_lock);
    mutex_destroy(scts_tree_lock);
    scts_tree_lock = nullptr;
    list_destroy(scts_trimlist);
    scts_trimlist = nullptr;
    tcmapdel(scts_map);
    scts_map = nullptr;
}

}  // extern "C"
