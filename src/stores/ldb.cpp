#include "stores/ldb.h"

#include <errno.h>
#include <string.h>
#include <sys/stat.h>

#include "foundation/log.h"
#include "foundation/util.h"

namespace {

leveldb_readoptions_t *ropts;
leveldb_writeoptions_t *wopts;
int open_count;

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
    if (cmp) leveldb_options_set_comparator(opts, cmp);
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
    leveldb_close(db);
    if (--open_count == 0) {
        leveldb_readoptions_destroy(ropts);
        leveldb_writeoptions_destroy(wopts);
        ropts = nullptr;
        wopts = nullptr;
    }
}

int ldb_open_count(void) {
    return open_count;
}

int ldb_read_vbuf2(leveldb_t *db, const char *key, int keylen, vbuf_t *out) {
    if (!db || !key) return 0;
    if (keylen < 0) keylen = (int)strlen(key);
    vbuf_init(out);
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
