/* SAT pools: address ranges, the pool registry, the free-address search, sessions made for
 * messages and applied to replies, loading, expiry, saving and the XML export element. */
#include "stores/sat.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <string>

#include "connectors/connector-types.h"
#include "foundation/dynconf3.h"
#include "foundation/log.h"
#include "foundation/memory.h"
#include "foundation/periodic.h"
#include "foundation/recode.h"
#include "foundation/string.h"
#include "foundation/util.h"
#include "messages/keyword.h"
#include "messages/queue.h"
#include "services/access.h"
#include "stores/persist.h"
#include "stores/qe-db.h"
#include "stores/sat-db.h"

namespace {

/* "@file" values may name further files; a file that names itself must not recurse forever. */
const int SAT_MAX_FILE_DEPTH = 16;
/* Wider varying parts do not fit a 64-bit counter. */
const int SAT_MAX_RANGE_DIGITS = 18;

// An unnamed pool yields an empty string, so the result can go straight into strcmp, strlen or a
// %s.
const char *poolname(const satpool_t *pool) {
    return pool->name.ptr ? pool->name.ptr : "";
}

// The array gets its own heap copy, since addr is often a temporary. Nothing checks for
// duplicates: overlapping ranges put the same address in the array more than once.
void add_address(satpool_t *pool, const std::string &addr) {
    pbuf_append(pool->addresses, xstrdup(addr.c_str()));
}

// Expands a range by splitting off the prefix both limits share and counting through the rest. For
// 4670 to 4692 the prefix is 46, the width 2, and the counter runs from 70 to 92. Rejected ranges
// are logged and add nothing.
void add_range(satpool_t *pool, const std::string &low, const std::string &high) {
    xlog(XLOG_FAC_SAT | XLOG_DEBUG2, "%s: Range from `%s' to `%s'\n", __func__, low.c_str(),
         high.c_str());
    // Equal length is required because the counter is printed at one fixed width behind the shared
    // prefix.
    if (low.size() != high.size()) {
        xlog(XLOG_FAC_SAT | XLOG_ERROR,
             "%s: Range limits %s and %s has different lengths, ignored!\n", __func__, low.c_str(),
             high.c_str());
        return;
    }
    // Handled apart because no varying digits would be left: strtoll would give 0 for both ends,
    // the loop would print one "0", and 1234-1234 would add 12340.
    if (low == high) {
        xlog(XLOG_FAC_SAT | XLOG_DEBUG, "%s: satpool %s has a singleton range (%s)\n", __func__,
             poolname(pool), low.c_str());
        add_address(pool, low);
        return;
    }
    // Length of the common prefix. It may hold characters that are not digits, such as a leading
    // plus sign, since strtoll only sees what follows it.
    size_t plen = 0;
    while (plen < low.size() && low[plen] == high[plen]) plen++;
    int w = (int)(low.size() - plen);
    if (w > SAT_MAX_RANGE_DIGITS) {
        xlog(XLOG_FAC_SAT | XLOG_ERROR,
             "%s: satpool %s range %s - %s varies in too many digits, ignored!\n", __func__,
             poolname(pool), low.c_str(), high.c_str());
        return;
    }
    long long lo = strtoll(low.c_str() + plen, nullptr, 10);
    long long hi = strtoll(high.c_str() + plen, nullptr, 10);
    // Below seven varying digits a range cannot exceed one million addresses, so the width test
    // spares those. Example: 0000000-9999999 gets hi = 999999 and ends at 0999999.
    if (w >= 7 && hi > lo + 999999) {
        /* Capped at one million addresses; a range that is smaller keeps its own top. */
        hi = lo + 999999;
        xlog(XLOG_FAC_SAT | XLOG_WARNING,
             "%s: satpool %s has a very large address range (%s - %s), top set to %.*s%0*lld\n",
             __func__, poolname(pool), low.c_str(), high.c_str(), (int)plen, low.c_str(), w, hi);
    }
    xlog(XLOG_FAC_SAT | XLOG_DEBUG2, "%s: satpool %s range %.*s/%.*lld - %.*s/%.*lld\n", __func__,
         poolname(pool), (int)plen, low.c_str(), w, lo, (int)plen, high.c_str(), w, hi);
    std::string suffix = std::string(": added address to satpool ") + poolname(pool);
    char digits[32];
    /* Grow the array once for the whole range rather than a chunk at a time. */
    int oldchunk = pool->addresses->chunksize;
    // A range whose top lies below its bottom, such as 20-10, skips this and the loop, and so adds
    // nothing. The cast to int holds because the cap above limits the count to 1000000.
    if (hi >= lo && hi - lo + 1 > oldchunk) pool->addresses->chunksize = (int)(hi - lo + 1);
    for (long long n = lo; n <= hi; n++) {
        // Zero padding to w digits restores leading zeros lost in strtoll: 0998-1002 has width 4,
        // so 998 is written as 0998 again.
        snprintf(digits, sizeof digits, "%0*lld", w, n);
        add_address(pool, low.substr(0, plen) + digits);
        periodic_log("satpool_setaddresses", suffix.c_str());
    }
    pool->addresses->chunksize = oldchunk;
    if (lo <= hi) periodic_log(nullptr, nullptr);
}

bool is_sep(char c) {
    return c == ' ' || c == '\t' || c == ',';
}

// Declared ahead because parse_file and parse_value call each other: a value may name a file, and
// each line of a file is a value again.
void parse_value(satpool_t *pool, const char *value, int depth);

// Reads one value per line from an address file. A relative name is taken below kuvdir when that
// is set, and a file that cannot be opened adds nothing and logs nothing.
void parse_file(satpool_t *pool, const char *name, int depth) {
    // The configured value starts at depth 0 and each file passes depth + 1 to its lines, so a
    // chain of 16 files is read and the 17th is refused.
    if (depth >= SAT_MAX_FILE_DEPTH) {
        xlog(XLOG_FAC_SAT | XLOG_ERROR, "%s: satpool %s: address files nested too deep at %s\n",
             __func__, poolname(pool), name);
        return;
    }
    std::string path = name;
    if (name[0] != '/' && kuvdir) path = std::string(kuvdir) + "/" + name;
    FILE *fp = fopen(path.c_str(), "r");
    if (!fp) return;
    char *line = nullptr;
    size_t cap = 0;
    ssize_t n;
    while ((n = getline(&line, &cap, fp)) >= 0) {
        std::string l(line, (size_t)n);
        // A "#" starts a comment anywhere in the line, not just at its beginning. Trailing blanks
        // and line ends are cut afterwards, so a line holding only a comment becomes empty and is
        // skipped.
        size_t hash = l.find('#');
        if (hash != std::string::npos) l.resize(hash);
        while (!l.empty() &&
               (l.back() == ' ' || l.back() == '\t' || l.back() == '\n' || l.back() == '\r'))
            l.pop_back();
        if (!l.empty()) parse_value(pool, l.c_str(), depth + 1);
    }
    free(line);
    fclose(fp);
}

// Splits a value into single addresses and ranges and adds them in the order found. "100-102, 200"
// adds 100, 101, 102 and 200. Sorting is left to satpool_setaddresses.
void parse_value(satpool_t *pool, const char *value, int depth) {
    if (!value) return;
    // Only a value whose very first character is "@" names a file; the whole remainder is the file
    // name, blanks and commas included.
    if (value[0] == '@') {
        parse_file(pool, value + 1, depth);
        return;
    }
    const char *p = value;
    while (*p) {
        while (*p && is_sep(*p)) p++;
        if (!*p) break;
        /* The first address ends at a separator or at a "-" that follows it directly; a "-"
         * at the start of an item is an address of its own. */
        const char *start = p++;
        while (*p && !is_sep(*p) && *p != '-') p++;
        std::string first(start, (size_t)(p - start));
        if (*p != '-') {
            xlog(XLOG_FAC_SAT | XLOG_DEBUG2, "%s: satpool %s uses address %s\n", __func__,
                 poolname(pool), first.c_str());
            add_address(pool, first);
            continue;
        }
        // Blanks after the "-" are skipped, so "100- 102" is still a range. With nothing behind
        // the "-" the upper limit is empty, and add_range rejects it for its different length.
        p++;
        while (*p && is_sep(*p)) p++;
        start = p;
        while (*p && !is_sep(*p)) p++;
        add_range(pool, first, std::string(start, (size_t)(p - start)));
    }
}

// The elements are pointers to strings, hence the double indirection. The order is that of strcmp,
// the same one satpool_contains uses for its bounds: "10" sorts before "9".
int addrcmp(const void *a, const void *b) {
    return strcmp(*(char *const *)a, *(char *const *)b);
}

}  // namespace

extern "C" {

// Returns a pool that the caller owns and that has no addresses yet; satpool_setaddresses fills
// it. The back end's part is set up last, when name, address array and lock already exist.
satpool_t *satpool_create(const char *name) {
    auto *pool = static_cast<satpool_t *>(zot_calloc(1, sizeof(satpool_t)));
    vbuf_init3(&pool->name, 32, 32);
    if (name) vbuf_append(&pool->name, name);
    pool->addresses = pbuf_create(16, 64, nullptr);
    pool->lock = mutex_create();
    sat_db_pool_init(pool);
    xlog(XLOG_FAC_SAT | XLOG_DEBUG2, "%s: pool at %p\n", __func__, (void *)pool);
    return pool;
}

// The back end clears its part first, while the pool's lock, name and addresses are still there;
// the lock goes just before the pool itself.
void satpool_free(satpool_t *pool) {
    if (!pool) return;
    sat_db_pool_clear(pool);
    pbuf_free(pool->addresses);
    zot_free(pool->first_address);
    zot_free(pool->last_address);
    vbuf_freeptr(&pool->name);
    mutex_destroy(pool->lock);
    zot_free(pool);
}

// Adds to the addresses already present, so it can be called once per configured value. The result
// is the pool's total after the call, not the number added by this value; 0 means the pool is
// still unusable.
int satpool_setaddresses(satpool_t *pool, const char *value) {
    if (!pool) return 0;
    parse_value(pool, value, 0);
    int n = pbuf_size(pool->addresses);
    if (n > 0) {
        // The bounds must be taken after sorting, and they are copies because satpool_createone
        // may shuffle the array later, when its ends no longer hold the lowest and highest
        // address.
        pbuf_sort(pool->addresses, addrcmp);
        zot_free(pool->first_address);
        zot_free(pool->last_address);
        pool->first_address = xstrdup((const char *)pbuf_getat(pool->addresses, 0));
        pool->last_address = xstrdup((const char *)pbuf_getat(pool->addresses, n - 1));
        xlog(XLOG_FAC_SAT | XLOG_DEBUG2, "%s: got first `%s' last `%s'\n", __func__,
             pool->first_address, pool->last_address);
    }
    return n;
}

int satpool_size(const satpool_t *pool) {
    return pool ? pbuf_size(pool->addresses) : 0;
}

// A string comparison against the two bounds, not a lookup in the array: in a pool of just 100 and
// 300, the address 200 also counts as inside. A pool without addresses has no bounds and contains
// nothing.
int satpool_contains(const satpool_t *pool, const char *addr) {
    if (!pool || !addr || !pool->first_address || !pool->last_address) return 0;
    return strcmp(addr, pool->first_address) >= 0 && strcmp(addr, pool->last_address) <= 0;
}

// Walks the address array as a ring, once round at most, until test accepts an address. With 3
// addresses and a start of 2 the order is 2, 0, 1. The returned string belongs to the pool. When
// nothing is free the result is null and *nextp stays as it was.
const char *sat_find_free_number(connectorchild_t *cc, satpool_t *pool, int startix, int *nextp,
                                 sat_free_test_fn test, void *object) {
    int size = satpool_size(pool);
    if (size <= 0 || !test) return nullptr;
    // Brings any start into 0 to size - 1, even a negative one or one beyond the end: with 10
    // addresses, -3 becomes 7 and 23 becomes 3.
    int ix = ((startix % size) + size) % size;
    int first = ix;
    int attempt = 0;
    do {
        const char *addr = (const char *)pbuf_getat(pool->addresses, ix);
        // The index moves on before the test, so both test and *nextp receive the position after
        // the tried address. The next search then begins behind the one just handed out.
        ix = (ix + 1) % size;
        attempt++;
        if (addr && test(object, addr, ix)) {
            xlog(XLOG_FAC_SAT | XLOG_DEBUG2, "%s: %s found sat address %s on attempt %d\n",
                 __func__, cc && cc->nameno ? cc->nameno : "", addr, attempt);
            if (nextp) *nextp = ix;
            return addr;
        }
    } while (ix != first);
    return nullptr;
}

// Replaces the content of key by first, a slash and second. The slash is there even when a part is
// null, and keeps the pairs 12 and 3 apart from 1 and 23.
void sat_buildkey(vbuf_t *key, const char *first, const char *second) {
    if (!key) return;
    vbuf_init(key);
    if (first) vbuf_append(key, first);
    vbuf_appendbyte(key, '/');
    if (second) vbuf_append(key, second);
}

}  // extern "C"

/* ---- pool registry ---- */

pbuf_t *satpools = nullptr;
// In seconds. satpool_createall stores it atomically while other threads may be reading, so
// readers should load it atomically too.
int satpool_maxexpire = 0;

namespace {

// Starts as 1 and takes the configured value when satpool_createall builds the pool list. It is
// atomic because it is read and set without a lock.
std::atomic<int> persistfiles{1};

// Gives an empty string for a null buffer or one without storage, which lets optional fields be
// logged and compared without a check at each place.
const char *str(const vbuf_t *b) {
    return b && b->ptr ? b->ptr : "";
}

void satpool_free_void(void *p) {
    satpool_free(static_cast<satpool_t *>(p));
}

// Carries results out of satpool_createone, which returns nothing. Once a section sets rc to -1 it
// stays so, while the remaining sections are still processed.
struct createall_arg {
    int rc;
    int maxexpire;  // the largest pool lifetime of this configuration
};

// Handles one pool section, at start and again on a reload. A pool that already exists under this
// name keeps its addresses, and with them its sessions; only its flags and lifetime are read anew.
void satpool_createone(const char *name, conf_section_t *section, void *arg) {
    auto *a = static_cast<createall_arg *>(arg);
    SAT_LOG(XLOG_DEBUG2, "%s: creating SAT pool %s\n", __func__, name);
    satpool_t *pool = nullptr;
    for (int i = 0; i < pbuf_size(satpools); i++) {
        auto *p = static_cast<satpool_t *>(pbuf_getat(satpools, i));
        if (p && strcmp(poolname(p), name) == 0) pool = p;
    }
    if (!pool) {
        pool = satpool_create(name);
        pbuf_t *values = pbuf_create(4, 4, [](void *v) { vbuf_destroy(static_cast<vbuf_t *>(v)); });
        dynconf3_section_append_pbuf(section, CONF_SAT_ADDRESSRANGE, CONF_TYPE_STRING, values);
        std::string all;
        for (int i = 0; i < pbuf_size(values); i++) {
            auto *v = static_cast<vbuf_t *>(pbuf_getat(values, i));
            if (!v) continue;
            if (!all.empty()) all += " ";
            all += str(v);
            satpool_setaddresses(pool, str(v));
        }
        pbuf_free(values);
        // The pool was not yet put into satpools, so it is freed here. The joined text of the
        // values is kept just for this message.
        if (satpool_size(pool) <= 0) {
            SAT_LOG(XLOG_ERROR, "%s: SATPOOL %s has invalid ADDRESSRANGE `%s'\n", __func__, name,
                    all.c_str());
            satpool_free(pool);
            a->rc = -1;
            return;
        }
        // From here on satpools owns the pool and frees it through satpool_free_void.
        pbuf_append(satpools, pool);
    }
    auto flag = [section](conf_name_t key) {
        return dynconf3_section_get_long_value(section, key, 0) > 0;
    };
    // Collected from zero and assigned as a whole, so an option taken out of the section is
    // switched off by a reload.
    int flags = 0;
    if (flag(CONF_SAT_THREADED)) flags |= SATPOOL_THREADED;
    if (flag(CONF_SAT_QUOTEDREPLY)) flags |= SATPOOL_QUOTEDREPLY;
    if (flag(CONF_SAT_IGNORE_DESTADDR)) flags |= SATPOOL_IGNORE_DESTADDR;
    if (flag(CONF_SAT_RANDOM)) {
        flags |= SATPOOL_RANDOM;
        // Runs after the addresses were sorted and leaves first_address and last_address alone, so
        // satpool_contains keeps working. An existing pool is shuffled again on each reload that
        // has this option set.
        pbuf_randomize(pool->addresses);
    }
    if (flag(CONF_SAT_SOFTFAIL)) flags |= SATPOOL_SOFTFAIL;
    pool->flags = flags;
    // Configured in minutes, kept in seconds: the default of 4320 becomes 259200, three days.
    // Values are held between 0 and INT32_MAX; with 0 a session counts as expired in the very
    // second it is made.
    long minutes = dynconf3_section_get_long_value(section, CONF_SAT_EXPIRE, 4320);
    long secs = minutes * 60;
    if (secs > INT32_MAX) secs = INT32_MAX;
    if (secs < 0) secs = 0;
    pool->expire = (int32_t)secs;
    if (pool->expire > a->maxexpire) a->maxexpire = pool->expire;
}

/* The value after "key:" and one separator character; NULL when the line is not the key's. */
const char *legacy_value(const char *line, const char *key) {
    size_t n = strlen(key);
    if (strncmp(line, key, n) != 0) return nullptr;
    const char *p = line + n;
    // Most callers include the colon in the key, so this skips the blank after it. For "expire"
    // and "origmessage_charset" the key has no colon: this skips the colon and the caller the
    // blank. At the end of the line the result is an empty string.
    return *p ? p + 1 : p;
}

// For the optional fields held by pointer: an empty or null value drops the buffer, so absence
// shows as a null pointer. Without a length the text is measured; with one it may contain zero
// bytes.
void setp(vbuf_t **into, const char *text, int len = -1) {
    if (len < 0) len = text ? (int)strlen(text) : 0;
    if (!text || len == 0) {
        vbuf_destroy_ptr(into);
        return;
    }
    vbuf_setvbuf(into, text, len);
}

// The counterpart of setp for buffers embedded in the session: they are emptied, not destroyed,
// and a null text leaves them empty.
void setv(vbuf_t *into, const char *text, int len = -1) {
    vbuf_init(into);
    if (text) vbuf_append2(into, text, len < 0 ? (int)strlen(text) : len);
}

// Returns 0 or the first reason for refusal. Completeness is checked before expiry and expiry
// before the address, so an old record outside the pool is reported as expired.
int entry_can_be_added(satpool_t *pool, const char *destaddr, satentry_t *e, time_t now) {
    int at = 0;
    if (!destaddr || !*destaddr)
        at = 788;
    else if (vbuf_isempty(&e->sourceaddr))
        at = 792;
    else if (vbuf_isempty(&e->sat_sourceaddr))
        at = 796;
    else if (e->expire == -1)
        at = 800;
    if (at) {
        SAT_LOG(XLOG_DEBUG2, "%s: return at %d\n", __func__, at);
        return SAT_REJECT_UNREADABLE;
    }
    // The second of expiry already counts as expired, in line with satentry_isexpired.
    if (now >= e->expire) {
        SAT_LOG(XLOG_DEBUG2, "%s: return at %d (expire=%ld, now=%ld)\n", __func__, 808,
                (long)e->expire, (long)now);
        return SAT_REJECT_EXPIRED;
    }
    // The pool's configured range may have changed since the session was saved; a session whose
    // address now falls outside the bounds is dropped.
    if (!satpool_contains(pool, str(&e->sat_sourceaddr))) {
        SAT_LOG(XLOG_DEBUG, "%s: ignoring old SAT record with address %s\n", __func__,
                str(&e->sat_sourceaddr));
        return SAT_REJECT_OUTSIDE;
    }
    return 0;
}

// Takes over the entry in either case: on success the back end holds it, on refusal it is freed
// here, so callers must not touch it after -1. *reason becomes 0 on success, and is left alone
// when the entry is null.
int add_entry(satpool_t *pool, const char *destaddr, satentry_t *entry, time_t now, int *reason) {
    int why = 0;
    if (!entry) return -1;
    if (!pool)
        why = SAT_REJECT_NOPOOL;
    else
        why = entry_can_be_added(pool, destaddr, entry, now);
    if (!why && sat_db_add_if_new(pool, destaddr, entry) != 0) why = SAT_REJECT_DUPLICATE;
    if (reason) *reason = why;
    if (why) {
        satentry_free(entry);
        return -1;
    }
    return 0;
}

}  // namespace

extern "C" {

int sat_persistfiles(void) {
    return persistfiles.load();
}

void sat_set_persistfiles(int on) {
    persistfiles.store(on ? 1 : 0);
}

// Serves both start and reload. If the back end fails to start, no pools are made and
// satpool_maxexpire keeps its value. If a single pool fails, the result is -1 but the others stay
// registered.
int satpool_createall(dynconf3_t *dc, int init_db) {
    int rc = 0;
    if (!satpools) {
        SAT_LOG(XLOG_DEBUG, "%s: creating SAT pool list\n", __func__);
        satpools = pbuf_create(8, 8, satpool_free_void);
        // Read before sat_db_init and only when the list is built, so a reload does not change it.
        sat_set_persistfiles((int)dynconf3_get_long_value(dc, CONF_PERSISTFILES, 1));
    }
    if (init_db) rc = sat_db_init();
    if (rc == 0) {
        createall_arg arg = {0, 0};
        dynconf3_foreach_section(dc, CONF_SECTION_SATPOOL, satpool_createone, &arg);
        rc = arg.rc;
        // Stored whole once the pass is done: the spool's cleaning reads it meanwhile.
        __atomic_store_n(&satpool_maxexpire, arg.maxexpire, __ATOMIC_RELAXED);
    }
    SAT_LOG(XLOG_DEBUG, "%s: returning %d\n", __func__, rc);
    return rc;
}

// Linear search by exact name. The pool stays owned by satpools and is valid until satpools_free.
satpool_t *satpool_find(const char *name) {
    if (!name) return nullptr;
    for (int i = 0; i < pbuf_size(satpools); i++) {
        auto *p = static_cast<satpool_t *>(pbuf_getat(satpools, i));
        if (p && strcmp(poolname(p), name) == 0) return p;
    }
    SAT_LOG(XLOG_DEBUG2, "%s: did not find SAT pool `%s'\n", __func__, name);
    return nullptr;
}

void satpools_free(void) {
    if (!satpools) return;
    SAT_LOG(XLOG_DEBUG, "%s: clear %d SAT pools\n", __func__, pbuf_size(satpools));
    pbuf_free(satpools);
    // Reset so that a later satpool_createall builds a new list and reads the persistfiles setting
    // again.
    satpools = nullptr;
}

void sat_for_all_pools(void (*func)(satpool_t *pool, void *arg), void *arg) {
    if (!func) return;
    for (int i = 0; i < pbuf_size(satpools); i++) {
        auto *p = static_cast<satpool_t *>(pbuf_getat(satpools, i));
        if (p) func(p, arg);
    }
}

/* ---- sessions for messages and replies ---- */

int sat_create(connectorchild_t *cc, QE *qe, int incoming, vbuf_t *sourceaddr, vbuf_t *destaddr) {
    // The cases where no session is wanted return 0 and leave both addresses as they are: no
    // sender, no connector, no pool, no addresses or no destination.
    if (vbuf_isempty(sourceaddr) || !cc || !cc->connector) return 0;
    connector_t *c = cc->connector;
    satpool_t *pool = nullptr;
    if (incoming) {
        // The user's pool is read under the user lock and the account's (a reload of the
        // account sets it under the latter), and only when someone is logged in.
        if (__atomic_load_n(&cc->au, __ATOMIC_ACQUIRE)) {
            // The test outside the lock only saves locking when nobody is logged in; cc->au is
            // read again inside because it may have changed in between. The order is userlock,
            // then au->lock, as in satentry_populate_from_qe.
            mutex_lock(cc->userlock);
            if (accessuser_t *au = cc->au) {
                mutex_lock(au->lock);
                pool = au->satpool_create;
                mutex_unlock(au->lock);
            }
            mutex_unlock(cc->userlock);
        }
        // The user's own pool takes precedence over the connector's.
        if (!pool) pool = c->satpool_create_in;
    } else {
        pool = c->satpool_create;
    }
    if (!pool) return 0;
    if (satpool_size(pool) <= 0) {
        SAT_CCLOG(cc, XLOG_ERROR, "%s: %s pool %s has no usable address range\n", __func__,
                  ccname(cc), poolname(pool));
        return 0;
    }
    // With IGNORE_DESTADDR the sessions of all destinations share one list under the key "x". The
    // real destination is still passed along separately, so that it can be stored in the session.
    const char *key = (pool->flags & SATPOOL_IGNORE_DESTADDR) ? "x" : str(destaddr);
    /* Without a destination there is nothing to tell the sessions apart by. */
    if (!*key) return 0;
    SAT_CCLOG(cc, XLOG_DEBUG2, "%s: %s looking for sessions for destaddr `%s'\n", __func__,
              ccname(cc), key);
    return sat_db_create(cc, qe, pool, sourceaddr, key, str(destaddr));
}

// Undoes the mapping for a reply: P is the pool address the reply was sent to, R the party it
// comes from. The result is that of the restore, or 0 when no pool's bounds include P.
int sat_restore(connectorchild_t *cc, QE *qe, int incoming, vbuf_t *sourceaddr, vbuf_t *destaddr) {
    if (!cc || !cc->connector || !sourceaddr || !destaddr) return 0;
    pbuf_t *pools = incoming ? cc->connector->satpool_lookup_in : cc->connector->satpool_lookup;
    if (pbuf_size(pools) <= 0) return 0;
    bool report = qe && qe_option_getint(qe, QRP_KEY_MSGTYPE, 1) == 5;
    vbuf_t rcopy, pcopy;
    vbuf_init0(&rcopy);
    vbuf_init0(&pcopy);
    vbuf_t *R = sourceaddr, *P = destaddr;
    // In messages of type 5 the pool address is the source, so the roles are swapped on copies.
    // With source 900 and destination 555, P is 900 and R is 555; if 900 stands for sender 123,
    // the message leaves with source 555 and destination 123.
    if (report) {
        vbuf_appendbuf(&rcopy, destaddr);
        vbuf_appendbuf(&pcopy, sourceaddr);
        R = &rcopy;
        P = &pcopy;
    }
    int rc = 0;
    bool taken = false;
    for (int i = 0; i < pbuf_size(pools) && !taken; i++) {
        auto *pool = static_cast<satpool_t *>(pbuf_getat(pools, i));
        if (!pool) continue;
        if (!satpool_contains(pool, str(P))) {
            SAT_CCLOG(cc, XLOG_DEBUG2, "%s: %s did not find %s in pool %s\n", __func__, ccname(cc),
                      str(P), poolname(pool));
            continue;
        }
        // The first pool whose bounds include P decides; later pools are not tried, even if no
        // session is found in this one.
        taken = true;
        const char *key = (pool->flags & SATPOOL_IGNORE_DESTADDR) ? "x" : str(R);
        SAT_CCLOG(cc, XLOG_DEBUG2,
                  "%s: %s looking for sessions for source `%s' destination `%s' in pool %s\n",
                  __func__, ccname(cc), str(R), str(P), poolname(pool));
        std::string k = key; /* R may change during the restore */
        satinfo_t info = {cc, qe, R, P, 0};
        sat_db_restore(cc, pool, &info, k.c_str());
        rc = info.rc;
    }
    // Writes the swapped copies back. This depends only on a pool having been chosen, so a type 5
    // message changes its direction even when no session matched.
    if (report && taken) {
        vbuf_init(sourceaddr);
        vbuf_appendbuf(sourceaddr, R);
        vbuf_init(destaddr);
        vbuf_appendbuf(destaddr, P);
    }
    vbuf_freeptr(&rcopy);
    vbuf_freeptr(&pcopy);
    return rc;
}

// Fills a session from the message being sent, for satentry_copy_to_qe to apply to the reply
// later. An option absent from the message clears its field, so a session filled a second time
// keeps no old names, subject, route or user name.
void satentry_populate_from_qe(connectorchild_t *cc, QE *qe, satpool_t *pool, satentry_t *e,
                               const char *destaddr) {
    if (!pool || !e) return;
    const char *n = ccname(cc);
    int len = 0;
    const char *v;
    // The quoted text and the stored destination depend on THREADED as well: QUOTEDREPLY or
    // IGNORE_DESTADDR alone saves neither.
    if (qe && (pool->flags & SATPOOL_THREADED)) {
        qe_db_getid(qe);
        // The message's own id is kept as the reference; a reply receives it as its ORIGID option.
        setv(&e->reference, qe_id_s(qe));
        SAT_CCLOG(cc, XLOG_DEBUG2, "%s: %s saving reference `%s'\n", __func__, n,
                  str(&e->reference));
        v = qe_option_get2(qe, QRP_KEY_MESSAGEID, &len);
        setv(&e->messageid, v, v ? len : 0);
        if (v)
            SAT_CCLOG(cc, XLOG_DEBUG2, "%s: %s saving messageid `%s'\n", __func__, n,
                      str(&e->messageid));
        v = qe_option_get2(qe, QRP_KEY_REFERENCES, &len);
        setp(&e->references, v, v ? len : 0);
        if (e->references)
            SAT_CCLOG(cc, XLOG_DEBUG2, "%s: %s saving references `%s'\n", __func__, n,
                      str(e->references));
        if (pool->flags & SATPOOL_QUOTEDREPLY) {
            e->origmessage_charset = qe_option_getint(qe, QRP_KEY_CHARCODE, 0);
            v = qe_option_get2(qe, QRP_KEY_MESSAGE, &len);
            vbuf_destroy_ptr(&e->origmessage);
            if (v && len > 0) {
                // The text is stored as UTF-8, while origmessage_charset keeps the code of the
                // message it came from.
                e->origmessage = vbuf_create(len, 0);
                xstrcharset2(v, len, e->origmessage_charset, CHARCODE_UTF8, e->origmessage);
                SAT_CCLOG(cc, XLOG_DEBUG2, "%s: %s saving message ptr=%s\n", __func__, n,
                          str(e->origmessage));
            }
        }
        if (pool->flags & SATPOOL_IGNORE_DESTADDR) {
            setv(&e->destaddr, destaddr);
            SAT_CCLOG(cc, XLOG_DEBUG2, "%s: %s saving destaddr %s\n", __func__, n,
                      str(&e->destaddr));
        }
    }
    v = qe ? qe_option_get2(qe, QRP_KEY_SOURCEFULLNAME, &len) : nullptr;
    setp(&e->sourcefullname, v, v ? len : 0);
    if (e->sourcefullname)
        SAT_CCLOG(cc, XLOG_DEBUG2, "%s: %s saving sourcefullname `%s'\n", __func__, n,
                  str(e->sourcefullname));
    v = qe ? qe_option_get2(qe, QRP_KEY_DESTFULLNAME, &len) : nullptr;
    setp(&e->destfullname, v, v ? len : 0);
    if (e->destfullname)
        SAT_CCLOG(cc, XLOG_DEBUG2, "%s: %s saving destfullname `%s'\n", __func__, n,
                  str(e->destfullname));
    v = qe ? qe_option_get2(qe, QRP_KEY_SUBJECT, &len) : nullptr;
    vbuf_destroy_ptr(&e->subject);
    if (v && len > 0) {
        // Four bytes more for the prefix "Re: ", so the subject "Hi" needs 6. The subject is
        // stored ready for the reply.
        e->subject = vbuf_create(len + 4, 0);
        vbuf_append(e->subject, "Re: ");
        vbuf_append2(e->subject, v, len);
        SAT_CCLOG(cc, XLOG_DEBUG2, "%s: %s saving subject `%s'\n", __func__, n, str(e->subject));
    }
    // Cleared first, then set from the user's account, then overridden by the message's own
    // ROUTESAT option if that is not empty.
    vbuf_destroy_ptr(&e->route);
    if (cc && cc->connector && cc->connector->type == CONNECTOR_TYPE_INCOMING) {
        // A reload of the account replaces its reply route under the account's lock.
        mutex_lock(cc->userlock);
        if (accessuser_t *au = cc->au) {
            mutex_lock(au->lock);
            if (au->routesat && *au->routesat) setp(&e->route, au->routesat);
            mutex_unlock(au->lock);
            if (!vbuf_isempty(e->route))
                SAT_CCLOG(cc, XLOG_DEBUG2, "%s: %s saving user routesat `%s'\n", __func__, n,
                          str(e->route));
        }
        mutex_unlock(cc->userlock);
    }
    v = qe ? qe_option_get2(qe, QRP_KEY_ROUTESAT, &len) : nullptr;
    if (v && len > 0) {
        setp(&e->route, v, len);
        SAT_CCLOG(cc, XLOG_DEBUG2, "%s: %s saving routesat `%s'\n", __func__, n, str(e->route));
    }
    if (!vbuf_isempty(e->route))
        SAT_CCLOG(cc, XLOG_DEBUG, "%s: %s replies will be routed to `%s'\n", __func__, n,
                  str(e->route));
    v = qe ? qe_option_get2(qe, QRP_KEY_USERNAME, &len) : nullptr;
    setv(&e->username, v, v ? len : 0);
    SAT_CCLOG(cc, XLOG_DEBUG2, "%s: %s saving username `%.*s'\n", __func__, n, (int)e->username.len,
              str(&e->username));
    // An absolute time counted from this message, so filling a session again prolongs it. A later
    // change of the pool's lifetime does not touch the time already stored.
    e->expire = xgetsecs2(__func__) + pool->expire;
}

// Applies a session to a reply, with roles turned round: the stored sender becomes the
// destination, and the stored source and destination full names change places. Addresses are
// rewritten even without a message in info->qe.
void satentry_copy_to_qe(connectorchild_t *cc, satpool_t *pool, satinfo_t *info, satentry_t *e) {
    if (!pool || !info || !e) return;
    const char *n = ccname(cc);
    if (info->destaddr) {
        vbuf_init(info->destaddr);
        vbuf_appendbuf(info->destaddr, &e->sourceaddr);
        SAT_CCLOG(cc, XLOG_DEBUG, "%s: %s replacing destaddr with %s\n", __func__, n,
                  str(&e->sourceaddr));
    }
    // Under the shared key "x" the list does not tell whom the sender had written to, so the
    // address kept in the session becomes the reply's source. If none was stored, the source stays
    // as it is.
    if ((pool->flags & SATPOOL_IGNORE_DESTADDR) && !vbuf_isempty(&e->destaddr) &&
        info->sourceaddr) {
        vbuf_init(info->sourceaddr);
        vbuf_appendbuf(info->sourceaddr, &e->destaddr);
        SAT_CCLOG(cc, XLOG_DEBUG2, "%s: %s replacing sourceaddr with `%s'\n", __func__, n,
                  str(&e->destaddr));
    }
    QE *qe = info->qe;
    if (!qe) return;
    // An empty value leaves the option in the message untouched. The function name is spelled out
    // because __func__ inside a lambda names the lambda's operator.
    auto set = [&](int key, const char *name, const vbuf_t *value) {
        if (vbuf_isempty(value)) return;
        SAT_CCLOG(cc, XLOG_DEBUG2, "%s: %s setting %s to `%s'\n", "satentry_copy_to_qe", n, name,
                  str(value));
        qe_option_replace2(qe, key, value->ptr, (int)value->len);
    };
    set(QRP_KEY_XUSERNAME, "xusername", &e->username);
    // Type 5 messages get the addresses and the user name only; the threading, route, name and
    // subject options are for real replies.
    if (qe_option_getint(qe, QRP_KEY_MSGTYPE, 1) == 5) return;
    set(QRP_KEY_ORIGID, "origid", &e->reference);
    set(QRP_KEY_INREPLYTO, "in-reply-to", &e->messageid);
    set(QRP_KEY_REFERENCES, "references", e->references);
    // A route already set on the reply wins over the one stored in the session.
    int rlen = 0;
    const char *route = qe_option_get2(qe, QRP_KEY_ROUTE, &rlen);
    if (!route || rlen <= 0) set(QRP_KEY_ROUTE, "route", e->route);
    set(QRP_KEY_QUOTEDREPLY, "origmessage", e->origmessage);
    set(QRP_KEY_DESTFULLNAME, "destfullname", e->sourcefullname);
    set(QRP_KEY_SOURCEFULLNAME, "sourcefullname", e->destfullname);
    set(QRP_KEY_SUBJECT, "subject", e->subject);
}

// The zeroed memory makes the optional buffers and uuid null, meaning absent. Only the embedded
// buffers need setting up, and an embedded buffer added here must also be released in
// satentry_free.
satentry_t *satentry_create(void) {
    auto *e = static_cast<satentry_t *>(zot_calloc(1, sizeof(satentry_t)));
    vbuf_init0(&e->sourceaddr);
    vbuf_init0(&e->sat_sourceaddr);
    vbuf_init0(&e->reference);
    vbuf_init0(&e->username);
    vbuf_init0(&e->messageid);
    vbuf_init0(&e->destaddr);
    vbuf_init0(&e->filename);
    return e;
}

// Releases memory only. An entry that is still in a list or on disk has to go through
// satentry_remove first, as satentry_expire does.
void satentry_free(satentry_t *e) {
    if (!e) return;
    vbuf_freeptr(&e->sourceaddr);
    vbuf_freeptr(&e->sat_sourceaddr);
    vbuf_freeptr(&e->reference);
    vbuf_freeptr(&e->username);
    vbuf_freeptr(&e->messageid);
    vbuf_freeptr(&e->destaddr);
    vbuf_freeptr(&e->filename);
    vbuf_destroy_ptr(&e->route);
    vbuf_destroy_ptr(&e->references);
    vbuf_destroy_ptr(&e->origmessage);
    vbuf_destroy_ptr(&e->sourcefullname);
    vbuf_destroy_ptr(&e->destfullname);
    vbuf_destroy_ptr(&e->subject);
    zot_free(e->uuid);
    zot_free(e);
}

/* ---- loading ---- */

int satentry_load(satpool_t *pool, const char *path, time_t now) {
    // Loads a session from a text file with one "key: value" per line, in any order; unknown lines
    // are ignored. The file is deleted once read, whether or not the session was accepted; only a
    // file that cannot be opened stays.
    if (!path) return -1;
    FILE *fp = fopen(path, "r");
    if (!fp) {
        SAT_LOG(XLOG_DEBUG, "%s: could not open SAT entry file %s\n", __func__, path);
        return -1;
    }
    satentry_t *e = satentry_create();
    std::string wanted, destaddr;
    vbuf_t line;
    vbuf_init0(&line);
    while (vbuf_gets(&line, fp) >= 0) {
        vbuf_chop_all(&line, "\r\n");
        const char *l = str(&line);
        SAT_LOG(XLOG_DEBUG2, "%s: read: %s\n", __func__, l);
        const char *v;
        // The colon in the keys keeps "reference:" from matching a "references:" line, and
        // "origmessage:" from matching "origmessage_charset".
        if ((v = legacy_value(l, "poolname:")))
            wanted = v;
        else if ((v = legacy_value(l, "destaddr:")))
            destaddr = v;
        else if ((v = legacy_value(l, "sourceaddr:")))
            setv(&e->sourceaddr, v);
        else if ((v = legacy_value(l, "sat:")))
            setv(&e->sat_sourceaddr, v);
        else if ((v = legacy_value(l, "username:")))
            setv(&e->username, v);
        else if ((v = legacy_value(l, "reference:")))
            setv(&e->reference, v);
        else if ((v = legacy_value(l, "references:")))
            setp(&e->references, v);
        else if ((v = legacy_value(l, "route:")))
            setp(&e->route, v);
        else if ((v = legacy_value(l, "messageid:")))
            setv(&e->messageid, v);
        else if ((v = legacy_value(l, "sourcefullname:")))
            setp(&e->sourcefullname, v);
        else if ((v = legacy_value(l, "destfullname:")))
            setp(&e->destfullname, v);
        else if ((v = legacy_value(l, "subject:")))
            setp(&e->subject, v);
        else if ((v = legacy_value(l, "origdestaddr:")))
            setv(&e->destaddr, v);
        else if ((v = legacy_value(l, "origmessage:"))) {
            // Two hex digits make a byte, and an odd last digit is left out: 5 digits decode to 2
            // bytes. The extra byte in the buffer keeps &bytes[0] usable for an empty value.
            int hlen = (int)strlen(v);
            std::string bytes((size_t)hlen / 2 + 1, '\0');
            int blen = hex_decode2(v, &bytes[0], hlen - (hlen % 2));
            setp(&e->origmessage, bytes.data(), blen);
        } else if ((v = legacy_value(l, "origmessage_charset")))
            e->origmessage_charset = (int)strtol(*v ? v + 1 : v, nullptr, 10);
        else if ((v = legacy_value(l, "expire")))
            e->expire = (time_t)strtoll(*v ? v + 1 : v, nullptr, 10);
    }
    vbuf_freeptr(&line);
    fclose(fp);
    // A pool named in the file goes before the one passed in. If that name is unknown the pool
    // becomes null and the session is dropped.
    if (!wanted.empty() && (!pool || wanted != poolname(pool))) pool = satpool_find(wanted.c_str());
    int rc = -1;
    if (!pool) {
        SAT_LOG(XLOG_DEBUG2, "%s: can't find SAT pool %s wanted in file %s\n", __func__,
                wanted.c_str(), path);
        satentry_free(e);
    } else {
        // Set before the entry is handed over, since sat_add_entry may free it. The flag makes
        // satentry_remove call sat_file_remove as well.
        e->flags |= SATENTRY_FLAG_FILE;
        rc = sat_add_entry(pool, destaddr.c_str(), e, now);
    }
    zot_unlink(path);
    periodic_log("loaded SAT entry", nullptr);
    return rc;
}

int sat_add_loaded_why(const char *key, int keylen, const char *value, int valuelen, int flags,
                       time_t now, int *reason) {
    // Preset for the exits before add_entry, an undecodable value or an unsuitable key; add_entry
    // then overwrites it with its own outcome.
    if (reason) *reason = SAT_REJECT_UNREADABLE;
    vbuf_t pname, laddr;
    vbuf_init0(&pname);
    vbuf_init0(&laddr);
    satentry_t *e = storage_unpack_sat(value, valuelen, &pname, &laddr);
    int rc = -1;
    if (e && (!key || keylen != SAT_UUID_LEN)) {
        /* Without its 16-byte key the record could never be deleted again. */
        SAT_LOG(XLOG_DEBUG, "%s: record key of %d bytes ignored\n", __func__, keylen);
        satentry_free(e);
        e = nullptr;
    }
    if (e) {
        // The session keeps the record's key, so its record on disk can be found again for
        // deletion.
        e->uuid = static_cast<unsigned char *>(zot_malloc(SAT_UUID_LEN));
        memcpy(e->uuid, key, SAT_UUID_LEN);
        e->flags |= flags;
        satpool_t *pool = satpool_find(str(&pname));
        // An unknown pool is passed on as null on purpose: add_entry reports SAT_REJECT_NOPOOL and
        // frees the entry. After this call e may be gone.
        rc = add_entry(pool, str(&laddr), e, now, reason);
        periodic_log("loaded SAT entry from the database", nullptr);
    }
    vbuf_freeptr(&pname);
    vbuf_freeptr(&laddr);
    return rc;
}

int sat_add_loaded(const char *key, int keylen, const char *value, int valuelen, int flags,
                   time_t now) {
    return sat_add_loaded_why(key, keylen, value, valuelen, flags, now, nullptr);
}

// Takes over the entry like add_entry does, so it is freed here too when the pool name is unknown.
int sat_add_for_pool(const char *name, const char *destaddr, satentry_t *entry, time_t now) {
    satpool_t *pool = satpool_find(name);
    if (!pool) {
        satentry_free(entry);
        return -1;
    }
    return add_entry(pool, destaddr, entry, now, nullptr);
}

int sat_add_entry(satpool_t *pool, const char *destaddr, satentry_t *entry, time_t now) {
    return add_entry(pool, destaddr, entry, now, nullptr);
}

/* ---- expiry and removal ---- */

void satpools_expire(void) {
    if (pbuf_size(satpools) <= 0) return;
    sat_db_expire(xgetsecs2(__func__));
}

// With expire at 1000 a session is alive at 999 and expired at 1000. A null entry counts as not
// expired.
int satentry_isexpired(satentry_t *e, time_t now) {
    if (!e) return 0;
    SAT_LOG(XLOG_DEBUG2,
            "%s: SAT entry for source `%s' / `%s' => `%s' / `%s' expire in %ld seconds\n", __func__,
            str(&e->sourceaddr), str(&e->sat_sourceaddr), e->list ? str(&e->list->destaddr) : "",
            str(&e->destaddr), (long)(e->expire - now));
    return now >= e->expire;
}

// Removal comes first because it still reads the entry's flags and fields; the pointer is invalid
// afterwards.
void satentry_expire(satentry_t *e) {
    if (!e) return;
    satentry_remove(e, 0);
    satentry_free(e);
}

// Takes the session out of its storage but does not free it; that remains with the caller.
void satentry_remove(satentry_t *e, int fromexpire) {
    if (!e) return;
    if (e->flags & SATENTRY_FLAG_FILE) sat_file_remove(e);
    sat_db_remove(e, fromexpire);
}

/* ---- saving and export ---- */

void satentry_persist(satentry_t *e, satarg_t *arg) {
    // The format decides between two uses: STORE saves the session through the back end, other
    // formats write it to arg->fp as an XML element.
    if (!e || !arg) return;
    if (arg->format == SATARG_FORMAT_STORE) {
        sat_db_save(e);
        return;
    }
    vbuf_t buf;
    vbuf_init3(&buf, 1024, 1024);
    // The destination key comes from the list holding the session; arg->destaddr serves for one
    // that is in no list.
    sat_persist_xml(&buf, e, arg->poolname, e->list ? str(&e->list->destaddr) : arg->destaddr);
    if (arg->fp && buf.len > 0) fwrite(buf.ptr, 1, buf.len, arg->fp);
    vbuf_freeptr(&buf);
}

void satpools_persistall(void) {
    satarg_t arg = {};
    arg.format = SATARG_FORMAT_STORE;
    arg.now = xgetsecs2(__func__);
    sat_db_persist(&arg);
}

void satpools_shutdown(void) {
    SAT_LOG(XLOG_DEBUG, "%s: saving %d SAT pools\n", __func__, pbuf_size(satpools));
    // With persistfiles on, no full save is made here. When it is off, the save must come before
    // sat_db_shutdown, as it goes through the back end.
    if (!sat_persistfiles()) satpools_persistall();
    sat_db_shutdown();
}

// Uses the same back-end call as satpools_persistall; only the format and the output file make it
// an export.
void sat_export(FILE *fp) {
    SAT_LOG(XLOG_DEBUG, "%s: enter, %d pools\n", __func__, pbuf_size(satpools));
    satarg_t arg = {};
    arg.format = SATARG_FORMAT_XML;
    arg.fp = fp;
    arg.now = xgetsecs2(__func__);
    sat_db_persist(&arg);
}

// Here destaddr is the key of the list, "x" for a pool with IGNORE_DESTADDR, whereas origdestaddr
// is the real destination stored in the session.
void sat_persist_xml(vbuf_t *out, satentry_t *e, const char *pool, const char *destaddr) {
    if (!out || !e) return;
    vbuf_append(out, "<sat>\n");
    persist_appendxml_string(out, "pool", pool);
    persist_appendxml_string(out, "destaddr", destaddr);
    persist_appendxml_int(out, "id", e->id);
    persist_appendxml_int(out, "origmessage_charset", e->origmessage_charset);
    persist_appendxml_time(out, "expire", (int64_t)e->expire);
    persist_appendxml_vbuf(out, "sourceaddr", &e->sourceaddr);
    persist_appendxml_vbuf(out, "sat_sourceaddr", &e->sat_sourceaddr);
    persist_appendxml_vbuf(out, "reference", &e->reference);
    persist_appendxml_vbuf(out, "username", &e->username);
    persist_appendxml_vbuf(out, "route", e->route);
    persist_appendxml_vbuf(out, "messageid", &e->messageid);
    persist_appendxml_vbuf(out, "references", e->references);
    // Written in hex, the same encoding satentry_load decodes for its origmessage line, so line
    // breaks and other special bytes in the text cannot disturb the element.
    persist_appendxml_vbuf_hex(out, "origmessage", e->origmessage);
    persist_appendxml_vbuf(out, "sourcefullname", e->sourcefullname);
    persist_appendxml_vbuf(out, "destfullname", e->destfullname);
    persist_appendxml_vbuf(out, "subject", e->subject);
    persist_appendxml_vbuf(out, "origdestaddr", &e->destaddr);
    vbuf_append(out, "</sat>\n");
}

}  // extern "C"
