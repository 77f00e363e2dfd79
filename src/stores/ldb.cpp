#include "stores/ldb.h"

#include <errno.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "foundation/log.h"
#include "foundation/util.h"

namespace {

leveldb_readoptions_t *ropts;
leveldb_writeoptions_t *wopts;
int open_count;
// Most reads on the message road ask for keys that are not there (a new entry's route-log
// record, a receipt's report): a filter answers those from memory instead of reading a block
// of every table. Shared by every database and kept to the end, as a database needs it as
// long as it is open.
leveldb_filterpolicy_t *bloom;

// Writes held by threads inside a deferral scope, for the databases that allow it: one batch
// per database, in the order made, the batches written out by rank (a store whose removals
// must not outrun the others' updates goes last), so that a process dying half way leaves
// every database either before or after the writes of the time. Every read of such a
// database sees them first; any other write, a walk or a close writes them out first.
using Seen = std::unordered_map<std::string, std::optional<std::string>>;  // by db_key()
struct Deferred {
    std::mutex lock;           // runs and both views of what is held; never held across a write
    std::mutex flush_lock;     // one writer of held records (or an immediate write) at a time
    std::atomic<int> held{0};  // records held or being written: reads look here first
    std::vector<std::pair<leveldb_t *, leveldb_writebatch_t *>> runs;
    Seen seen;
    Seen writing;  // what the flush under way writes, seen until it is in the database
};
Deferred deferred;
constexpr int kDeferrable = 8;
std::atomic<leveldb_t *> deferrable[kDeferrable];
std::atomic<int> deferrable_rank[kDeferrable];
thread_local int defer_depth;

std::string db_key(leveldb_t *db, const char *key, size_t keylen) {
    std::string k(reinterpret_cast<const char *>(&db), sizeof db);
    k.append(key, keylen);
    return k;
}

bool is_deferrable(leveldb_t *db) {
    for (auto &d : deferrable)
        if (d.load(std::memory_order_relaxed) == db) return true;
    return false;
}

bool defers(leveldb_t *db) {
    return defer_depth > 0 && is_deferrable(db);
}

int rank_of(leveldb_t *db) {
    for (int i = 0; i < kDeferrable; i++)
        if (deferrable[i].load(std::memory_order_relaxed) == db)
            return deferrable_rank[i].load(std::memory_order_relaxed);
    return 0;
}

leveldb_writebatch_t *run_for(leveldb_t *db) {
    for (auto &r : deferred.runs)
        if (r.first == db) return r.second;
    deferred.runs.emplace_back(db, leveldb_writebatch_create());
    return deferred.runs.back().second;
}

// Writes out what is held; flush_lock held. 0, or -1 when a batch could not be written
// (logged; the ones after it are still tried, as they would have been one by one).
int flush_held() {
    std::vector<std::pair<leveldb_t *, leveldb_writebatch_t *>> runs;
    {
        std::lock_guard<std::mutex> g(deferred.lock);
        if (deferred.runs.empty()) return 0;
        runs.swap(deferred.runs);
        deferred.writing.swap(deferred.seen);
    }
    int rc = 0;
    std::stable_sort(runs.begin(), runs.end(), [](const auto &a, const auto &b) {
        return rank_of(a.first) < rank_of(b.first);
    });
    for (auto &r : runs) {
        char *err = nullptr;
        leveldb_write(r.first, wopts, r.second, &err);
        if (err) {
            xlog(XLOG_ERROR, "%s: could not write a batch of records: %s\n", "ldb_write_batch",
                 err);
            leveldb_free(err);
            rc = -1;
        }
        leveldb_writebatch_destroy(r.second);
    }
    std::lock_guard<std::mutex> g(deferred.lock);
    deferred.writing.clear();
    deferred.held.store(int(deferred.seen.size()), std::memory_order_release);
    return rc;
}

// Deferred lock held: the record is held.
void held_one() {
    deferred.held.store(int(deferred.seen.size() + deferred.writing.size()) + 1,
                        std::memory_order_release);
}

void hold_put(void *db, const char *k, size_t klen, const char *v, size_t vlen) {
    auto *d = static_cast<leveldb_t *>(db);
    deferred.seen[db_key(d, k, klen)] = std::string(v, vlen);
}

void hold_delete(void *db, const char *k, size_t klen) {
    auto *d = static_cast<leveldb_t *>(db);
    deferred.seen[db_key(d, k, klen)] = std::nullopt;
}

}  // namespace

extern "C" {

void ldb_build_path(vbuf_t *out, const char *name) {
    vbuf_init(out);
    if (spooldir && *spooldir) {
        vbuf_append(out, spooldir);
        vbuf_append(out, "/leveldb");
        struct stat st;
        if (stat(vbuf_tostring(out), &st) != 0) mkdir(vbuf_tostring(out), 0770);
        vbuf_appendbyte(out, '/');
    }
    vbuf_append(out, name);
}

leveldb_t *ldb_open2(const char *name, leveldb_comparator_t *cmp, int create) {
    vbuf_t path;
    vbuf_init0(&path);
    ldb_build_path(&path, name);
    struct stat st;
    if (!create && stat(vbuf_tostring(&path), &st) != 0) {
        vbuf_freeptr(&path);
        return nullptr;
    }
    leveldb_options_t *opts = leveldb_options_create();
    leveldb_options_set_create_if_missing(opts, create ? 1 : 0);
    if (cmp) {
        leveldb_options_set_comparator(opts, cmp);
    } else {
        // A filter matches exact keys, so only the bytewise order may use it.
        static leveldb_filterpolicy_t *const policy = bloom = leveldb_filterpolicy_create_bloom(10);
        leveldb_options_set_filter_policy(opts, policy);
    }
    char *err = nullptr;
    leveldb_t *db = leveldb_open(opts, vbuf_tostring(&path), &err);
    leveldb_options_destroy(opts);
    xlog(XLOG_DEBUG, "%s: leveldb_open returned db `%s' at %p in `%s'\n", __func__, name,
         (void *)db, vbuf_tostring(&path));
    if (err) {
        if (create)
            xlog(XLOG_ERROR, "%s: leveldb_open returned error `%s' for `%s'\n", __func__, err,
                 vbuf_tostring(&path));
        leveldb_free(err);
        vbuf_freeptr(&path);
        if (db) leveldb_close(db);
        return nullptr;
    }
    vbuf_freeptr(&path);
    if (open_count++ == 0) {
        ropts = leveldb_readoptions_create();
        wopts = leveldb_writeoptions_create();
    }
    return db;
}

leveldb_t *ldb_open(const char *name) {
    return ldb_open2(name, nullptr, 1);
}

void ldb_close(leveldb_t *db) {
    if (!db) return;
    ldb_flush_deferred();
    for (auto &d : deferrable) {
        leveldb_t *expected = db;
        d.compare_exchange_strong(expected, nullptr);
    }
    leveldb_close(db);
    if (--open_count == 0) {
        leveldb_readoptions_destroy(ropts);
        leveldb_writeoptions_destroy(wopts);
        ropts = nullptr;
        wopts = nullptr;
    }
}

void ldb_set_deferrable(leveldb_t *db, int rank) {
    if (!db || is_deferrable(db)) return;
    // Databases are marked as they open, one after another at start-up.
    for (int i = 0; i < kDeferrable; i++) {
        if (deferrable[i].load() != nullptr) continue;
        deferrable_rank[i].store(rank, std::memory_order_relaxed);
        leveldb_t *expected = nullptr;
        if (deferrable[i].compare_exchange_strong(expected, db)) return;
    }
}

void ldb_defer_begin(void) {
    defer_depth++;
}

int ldb_defer_end(void) {
    if (defer_depth > 0 && --defer_depth > 0) return 0;
    return ldb_flush_deferred();
}

int ldb_flush_deferred(void) {
    if (deferred.held.load(std::memory_order_acquire) == 0) return 0;
    std::lock_guard<std::mutex> g(deferred.flush_lock);
    return flush_held();
}

int ldb_open_count(void) {
    return open_count;
}

int ldb_read_vbuf2(leveldb_t *db, const char *key, int keylen, vbuf_t *out) {
    if (!db || !key) return 0;
    if (keylen < 0) keylen = (int)strlen(key);
    vbuf_init(out);
    if (deferred.held.load(std::memory_order_acquire) > 0 && is_deferrable(db)) {
        std::string k = db_key(db, key, size_t(keylen));
        std::lock_guard<std::mutex> g(deferred.lock);
        for (const Seen *view : {&deferred.seen, &deferred.writing}) {
            auto it = view->find(k);
            if (it == view->end()) continue;
            if (it->second) vbuf_append2(out, it->second->data(), int(it->second->size()));
            return 0;
        }
    }
    char *err = nullptr;
    size_t vlen = 0;
    char *v = leveldb_get(db, ropts, key, keylen, &vlen, &err);
    if (err) {
        xlog(XLOG_ERROR, "%s: leveldb_get for `%.*s' returned error `%s'\n", __func__, keylen, key,
             err);
        leveldb_free(err);
        if (v) leveldb_free(v);
        return -1;
    }
    if (v) {
        vbuf_append2(out, v, (int)vlen);
        leveldb_free(v);
    }
    return 0;
}

int ldb_read_vbuf(leveldb_t *db, const vbuf_t *key, vbuf_t *out) {
    if (!key) return 0;
    return ldb_read_vbuf2(db, key->ptr, (int)key->len, out);
}

int ldb_update_record3(leveldb_t *db, const char *key, int keylen, const char *value,
                       int valuelen) {
    if (!db) return 0;
    if (keylen < 0) keylen = (int)strlen(key);
    bool del = valuelen <= 0 || !value;
    if (defers(db)) {
        std::lock_guard<std::mutex> g(deferred.lock);
        leveldb_writebatch_t *b = run_for(db);
        if (del) {
            leveldb_writebatch_delete(b, key, keylen);
            hold_delete(db, key, keylen);
        } else {
            leveldb_writebatch_put(b, key, keylen, value, valuelen);
            hold_put(db, key, keylen, value, valuelen);
        }
        held_one();
        return 0;
    }
    return ldb_update_record_now(db, key, keylen, value, valuelen);
}

int ldb_update_record_now(leveldb_t *db, const char *key, int keylen, const char *value,
                          int valuelen) {
    if (!db) return 0;
    if (keylen < 0) keylen = (int)strlen(key);
    // What is held was written before: it goes first, and this write waits for it.
    std::unique_lock<std::mutex> g(deferred.flush_lock, std::defer_lock);
    if (deferred.held.load(std::memory_order_acquire) > 0) {
        g.lock();
        flush_held();
    }
    char *err = nullptr;
    bool del = valuelen <= 0 || !value;
    if (del)
        leveldb_delete(db, wopts, key, keylen, &err);
    else
        leveldb_put(db, wopts, key, keylen, value, valuelen, &err);
    if (err) {
        xlog(XLOG_ERROR, "%s: could not %s record: %s\n", __func__, del ? "delete" : "save", err);
        leveldb_free(err);
        return -1;
    }
    return 0;
}

int ldb_update_record2(leveldb_t *db, const char *key, int keylen, const vbuf_t *value) {
    return ldb_update_record3(db, key, keylen, value ? value->ptr : nullptr,
                              value ? (int)value->len : 0);
}

int ldb_update_record(leveldb_t *db, const vbuf_t *key, const vbuf_t *value) {
    if (!key) return 0;
    return ldb_update_record2(db, key->ptr, (int)key->len, value);
}

int ldb_write_batch(leveldb_t *db, leveldb_writebatch_t *batch) {
    if (!db || !batch) return 0;
    if (defers(db)) {
        std::lock_guard<std::mutex> g(deferred.lock);
        leveldb_writebatch_append(run_for(db), batch);
        leveldb_writebatch_iterate(batch, db, hold_put, hold_delete);
        held_one();
        return 0;
    }
    return ldb_write_batch_now(db, batch);
}

int ldb_write_batch_now(leveldb_t *db, leveldb_writebatch_t *batch) {
    if (!db || !batch) return 0;
    // What is held was written before: it goes first, and this write waits for it.
    std::unique_lock<std::mutex> g(deferred.flush_lock, std::defer_lock);
    if (deferred.held.load(std::memory_order_acquire) > 0) {
        g.lock();
        flush_held();
    }
    char *err = nullptr;
    leveldb_write(db, wopts, batch, &err);
    if (err) {
        xlog(XLOG_ERROR, "%s: could not write a batch of records: %s\n", __func__, err);
        leveldb_free(err);
        return -1;
    }
    return 0;
}

int ldb_foreach(leveldb_t *db, ldb_foreach_fn callback, void *arg) {
    if (!db || !callback) return 0;
    ldb_flush_deferred();
    time_t now = xgettime2(nullptr, nullptr);
    leveldb_iterator_t *it = leveldb_create_iterator(db, ropts);
    int n = 0;
    for (leveldb_iter_seek_to_first(it); leveldb_iter_valid(it); leveldb_iter_next(it)) {
        size_t kl = 0, vl = 0;
        const char *k = leveldb_iter_key(it, &kl);
        const char *v = leveldb_iter_value(it, &vl);
        n++;
        if (!callback(k, kl, v, vl, now, arg)) break;
    }
    leveldb_iter_destroy(it);
    return n;
}

}  // extern "C"
