/* SAT pools: address ranges, the pool object and the free-address search. */
#include "stores/sat.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "connectors/connector.h"
#include "foundation/log.h"
#include "foundation/memory.h"
#include "foundation/periodic.h"
#include "foundation/util.h"

namespace {

/* "@file" values may name further files; a file that names itself must not recurse forever. */
const int SAT_MAX_FILE_DEPTH = 16;
/* Wider varying parts do not fit a 64-bit counter. */
const int SAT_MAX_RANGE_DIGITS = 18;

const char *poolname(const satpool_t *pool) {
    return pool->name.ptr ? pool->name.ptr : "";
}

void add_address(satpool_t *pool, const std::string &addr) {
    pbuf_append(pool->addresses, xstrdup(addr.c_str()));
}

void add_range(satpool_t *pool, const std::string &low, const std::string &high) {
    xlog(XLOG_FAC_SAT | XLOG_DEBUG2, "%s: Range from `%s' to `%s'\n", __func__, low.c_str(),
         high.c_str());
    if (low.size() != high.size()) {
        xlog(XLOG_FAC_SAT | XLOG_ERROR,
             "%s: Range limits %s and %s has different lengths, ignored!\n", __func__, low.c_str(),
             high.c_str());
        return;
    }
    if (low == high) {
        xlog(XLOG_FAC_SAT | XLOG_DEBUG, "%s: satpool %s has a singleton range (%s)\n", __func__,
             poolname(pool), low.c_str());
        add_address(pool, low);
        return;
    }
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
    if (hi >= lo && hi - lo + 1 > oldchunk) pool->addresses->chunksize = (int)(hi - lo + 1);
    for (long long n = lo; n <= hi; n++) {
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

void parse_value(satpool_t *pool, const char *value, int depth);

void parse_file(satpool_t *pool, const char *name, int depth) {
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

void parse_value(satpool_t *pool, const char *value, int depth) {
    if (!value) return;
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
        p++;
        while (*p && is_sep(*p)) p++;
        start = p;
        while (*p && !is_sep(*p)) p++;
        add_range(pool, first, std::string(start, (size_t)(p - start)));
    }
}

int addrcmp(const void *a, const void *b) {
    return strcmp(*(char *const *)a, *(char *const *)b);
}

}  // namespace

extern "C" {

satpool_t *satpool_create(const char *name) {
    auto *pool = static_cast<satpool_t *>(zot_calloc(1, sizeof(satpool_t)));
    vbuf_init3(&pool->name, 32, 32);
    if (name) vbuf_append(&pool->name, name);
    pool->addresses = pbuf_create(16, 64, nullptr);
    pool->lock = mutex_create();
    xlog(XLOG_FAC_SAT | XLOG_DEBUG2, "%s: pool at %p\n", __func__, (void *)pool);
    return pool;
}

void satpool_free(satpool_t *pool) {
    if (!pool) return;
    pbuf_free(pool->addresses);
    zot_free(pool->first_address);
    zot_free(pool->last_address);
    vbuf_freeptr(&pool->name);
    mutex_destroy(pool->lock);
    zot_free(pool);
}

int satpool_setaddresses(satpool_t *pool, const char *value) {
    if (!pool) return 0;
    parse_value(pool, value, 0);
    int n = pbuf_size(pool->addresses);
    if (n > 0) {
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

int satpool_contains(const satpool_t *pool, const char *addr) {
    if (!pool || !addr || !pool->first_address || !pool->last_address) return 0;
    return strcmp(addr, pool->first_address) >= 0 && strcmp(addr, pool->last_address) <= 0;
}

const char *sat_find_free_number(connectorchild_t *cc, satpool_t *pool, int startix, int *nextp,
                                 sat_free_test_fn test, void *object) {
    int size = satpool_size(pool);
    if (size <= 0 || !test) return nullptr;
    int ix = ((startix % size) + size) % size;
    int first = ix;
    int attempt = 0;
    do {
        const char *addr = (const char *)pbuf_getat(pool->addresses, ix);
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

void sat_buildkey(vbuf_t *key, const char *first, const char *second) {
    if (!key) return;
    vbuf_init(key);
    if (first) vbuf_append(key, first);
    vbuf_appendbyte(key, '/');
    if (second) vbuf_append(key, second);
}

}  // extern "C"
