#include "connectors/connectorqueue.h"
#include "connectors/orphan.h"
#include "stores/qe-db.h"

#include <string.h>

#include <string>

#include "connectors/connector.h"
#include "foundation/list.h"
#include "foundation/log.h"
#include "foundation/periodic.h"
#include "foundation/tree.h"
#include "foundation/util.h"
#include "messages/keyword.h"
#include "services/kuvd.h"
#include "stores/ldb.h"
#include "stores/record.h"
#include "stores/seqno.h"
#include "stores/storehealth.h"
#include "stores/tcdb.h"

extern "C" {
const qe_db_ops_t *qe_db_service_ops = nullptr;
}

namespace {

const char store_name[] = "qe";

TCHDB *tcdb;
mutex_t *dblock;
ldb_t *ldb;
service_t *service;

int save_tc_value(connector_t *connector, QE *qe, const vbuf_t *value);
int save_ldb_value(connector_t *connector, QE *qe, const vbuf_t *value);

const qe_db_ops_t tc_ops = {qe_tc_init,    qe_tc_shutdown, qe_tc_save, qe_tc_remove, nullptr,
                            qe_tc_loadall, qe_tc_export,   nullptr,    nullptr,      1};
const qe_db_ops_t ldb_ops = {
    qe_leveldb_init,    qe_leveldb_shutdown, qe_leveldb_save, qe_leveldb_remove, nullptr,
    qe_leveldb_loadall, qe_leveldb_export,   nullptr,         nullptr,           1};

int no_service_save(connector_t *, QE *qe, vbuf_t *) {
    xlog(XLOG_ERROR, "%s: no HTTP-service back end is available, qe %s not saved\n", __func__,
         qe_id_s(qe));
    return -1;
}
const qe_db_ops_t missing_service_ops = {nullptr, nullptr, no_service_save, nullptr, nullptr,
                                         nullptr, nullptr, nullptr,         nullptr, 0};

const qe_db_ops_t *ops = &tc_ops;

struct LocalBuf {
    vbuf_t v;
    char store[4096];
    LocalBuf() { vbuf_initbuf(&v, store, sizeof store); }
    ~LocalBuf() { vbuf_freeptr(&v); }
};

int save_tc_value(connector_t *connector, QE *qe, const vbuf_t *value) {
    const char *id = qe_id_s(qe);
    int ecode = 0;
    mutex_lock(dblock);
    // An entry saved again (its retries, its options) grows and moves: as a transaction, a
    // kill inside the move leaves the entry as it was instead of losing it.
    // Never unprotected: a record the disk could not take would be linked all the same, and
    // the entry refused for it would come back at the next start.
    bool ok = tcdb && tc_atomic_only(tcdb, __func__, &ecode, [&] {
                  return tchdbput(tcdb, id, (int)strlen(id), value->ptr, (int)value->len);
              });
    std::string err = tcdb ? tc_errmsg(ecode) : "database not open";
    mutex_unlock(dblock);
    if (!ok) {
        // A store that cannot be written said so once (its failing state): each entry it
        // refuses meanwhile is no news.
        int level = tcdb && store_health_failing() ? XLOG_DEBUG : XLOG_ERROR;
        if (connector)
            xlog(level, "%s: %s could not save qe %s, errmsg='%s'\n", __func__, connector->name, id,
                 err.c_str());
        else
            xlog(level, "%s: could not save qe %s, errmsg='%s'\n", __func__, id, err.c_str());
        return -1;
    }
    qe->flags |= QE_FLAG_DB_TC;
    return 0;
}

// The group of saves a thread collects for one commit (qe_db_save_grouped).
struct SaveGroup {
    ldb_batch_t *batch = nullptr;
    bool collecting = false;  // the save under way joins the batch
    int count = 0;
    ~SaveGroup() {
        if (batch) ldb_batch_destroy(batch);
    }
};
thread_local SaveGroup group;

int save_ldb_value(connector_t *, QE *qe, const vbuf_t *value) {
    if (!ldb) return -1;
    const char *id = qe_id_s(qe);
    if (group.collecting) {
        ldb_batch_put(group.batch, id, strlen(id), value->ptr, value->len);
        group.count++;
        qe->flags |= QE_FLAG_DB_LEVELDB;
        return 0;
    }
    // An entry is on disk before anyone is told it was taken.
    if (ldb_update_record_now(ldb, id, (int)strlen(id), value->ptr, (int)value->len) != 0)
        return -1;
    qe->flags |= QE_FLAG_DB_LEVELDB;
    return 0;
}

int load_one(QE *qe, const char *connname, void *) {
    return connector_load_one(qe, connname, nullptr);
}

int print_one(QE *qe, const char *, void *arg) {
    queue_printxml(static_cast<FILE *>(arg), qe);
    qe_free0(qe);
    return 0;
}

int tc_loadall_with(qe_db_load_fn load, void *arg, bool rebuild) {
    if (!tcdb) return 0;
    time_t now = xgettime2(nullptr, nullptr);
    int corrupt = 0;
    mutex_lock(dblock);
    tchdbiterinit(tcdb);
    mutex_unlock(dblock);
    for (;;) {
        mutex_lock(dblock);
        int ksz = 0, vsz = 0;
        char *k = static_cast<char *>(tchdbiternext(tcdb, &ksz));
        char *v = k ? static_cast<char *>(tchdbget(tcdb, k, ksz, &vsz)) : nullptr;
        mutex_unlock(dblock);
        if (!k) break;
        if (!v || qe_db_add_from_data(k, ksz, v, vsz, now, load, arg, QE_FLAG_DB_TC) != 0)
            corrupt++;
        free(k);
        free(v);
    }
    periodic_log(nullptr, nullptr);
    if (!corrupt || !rebuild) return 0;
    // Rewritten from memory into a fresh file that replaces the old one only once whole: a
    // kill in between still finds every entry in the old file.
    mutex_lock(dblock);
    int r = tc_rebuild_begin(store_name, &tcdb);
    mutex_unlock(dblock);
    if (r != 0) return r;
    int saved = qe_db_save_all();
    mutex_lock(dblock);
    r = tc_rebuild_end(store_name, &tcdb, saved == 0);
    mutex_unlock(dblock);
    return saved != 0 ? saved : r;
}

struct SaveAllCtx {
    connector_t *connector;
    int result;
};

void save_list_entry(void *item, void *arg) {
    auto *ctx = static_cast<SaveAllCtx *>(arg);
    int r = qe_db_save(ctx->connector, static_cast<QE *>(item), nullptr);
    if (r) ctx->result = r;
}

void save_list(void *value, void *arg) {
    auto *list = static_cast<list_t *>(value);
    if (!list) return;
    list_lock(list);
    list_foreach(list, save_list_entry, arg);
    list_unlock(list);
}

}  // namespace

extern "C" {

void qe_db_setbackend(int backend) {
    switch (backend) {
        case BACKEND_TC:
            ops = &tc_ops;
            break;
        case BACKEND_LEVELDB:
            ops = &ldb_ops;
            break;
        case BACKEND_SERVICE:
            ops = qe_db_service_ops ? qe_db_service_ops : &missing_service_ops;
            break;
        default:
            break;
    }
}

void qe_db_use_service(service_t *s) {
    if (s) service = s;
    qe_db_setbackend(BACKEND_SERVICE);
}

service_t *qe_db_get_service(void) {
    return service;
}

int qe_db_init(void) {
    return ops->init ? ops->init() : 0;
}
void qe_db_shutdown(void) {
    if (ops->shutdown) ops->shutdown();
}

int qe_db_getid(QE *qe) {
    if (!qe || qe->id_s[0]) return 0;
    int64_t id = 0;
    char text[40];
    int r = seqno_draw(&id, text);
    if (r < 0) return -1;
    // A numeric id is set as the number: its text would only be written to be read back.
    if (r == 0)
        qe_set_id(qe, id);
    else
        qe_option_replace(qe, QRP_KEY_ID, text);
    return 0;
}

int qe_db_save(connector_t *connector, QE *qe, vbuf_t *buf) {
    if (!qe) return -1;
    if (qe->flags & QE_FLAG_NOSAVE) return 0;
    if (!ops->save) return 0;
    if (buf) return ops->save(connector, qe, buf);
    LocalBuf local;
    return ops->save(connector, qe, &local.v);
}

int qe_db_remove(QE *qe) {
    if (!qe || !(qe->flags & (QE_FLAG_DB_TC | QE_FLAG_DB_LEVELDB | QE_FLAG_DB_SERVICE))) return 0;
    return ops->remove ? ops->remove(qe) : 0;
}

void qe_db_release(QE *qe) {
    if (ops->release) ops->release(qe);
}

int qe_db_loadall(void) {
    return ops->loadall ? ops->loadall() : 0;
}

void qe_export(FILE *fp) {
    if (ops->export_) ops->export_(fp);
}

QE *qe_db_next(qe_match_t *match) {
    return ops->next ? ops->next(match) : nullptr;
}
int qe_db_queuesize(connector_t *connector) {
    return ops->queuesize ? ops->queuesize(connector) : 0;
}
int qe_db_queuesize_cc(connectorchild_t *) {
    return 0;
}
QE *qe_db_extractid(const char *) {
    return nullptr;
}
QE *qe_db_find(qe_match_t *) {
    return nullptr;
}
int qe_db_collect(qe_match_t *, pbuf_t *) {
    return 0;
}
int qe_db_move(connector_t *, connector_t *) {
    return 0;
}
int qe_db_reroute(connector_t *) {
    return 0;
}
int qe_db_expire(connector_t *, time_t) {
    return 0;
}

int qe_db_queue_internally(void) {
    return ops->queue_internally;
}

int qe_db_save_all(void) {
    SaveAllCtx ctx{nullptr, 0};
    for (int i = 0; connectors && i < pbuf_size(connectors); i++) {
        auto *c = static_cast<connector_t *>(pbuf_getat(connectors, i));
        if (!c) continue;
        // Every queued entry is written again, also those of a connector being reset: the
        // file is being rebuilt, and an entry left out here would be lost at the next start.
        ctx.connector = c;
        mutex_lock(c->queuelock);
        if (c->queues) tree_foreach(c->queues, save_list, &ctx);
        mutex_unlock(c->queuelock);
    }
    return ctx.result;
}

int qe_db_save_grouped(connector_t *connector, QE *qe) {
    if (ops != &ldb_ops || !ldb || !qe || (qe->flags & QE_FLAG_NOSAVE))
        return qe_db_save(connector, qe, nullptr);
    if (!group.batch) group.batch = ldb_batch_create();
    group.collecting = true;
    int rc = qe_db_save(connector, qe, nullptr);
    group.collecting = false;
    return rc;
}

int qe_db_commit_group(void) {
    if (!group.batch || group.count == 0) return 0;
    int rc = ldb ? ldb_write_batch_now(ldb, group.batch) : -1;
    ldb_batch_clear(group.batch);
    group.count = 0;
    return rc;
}

int qe_db_pack_and_store(connector_t *connector, QE *qe, vbuf_t *buf, qe_db_store_fn store) {
    const char *id = qe_id_s(qe);
    if (!id || !*id) return -1;
    vbuf_init(buf);
    if (connector && connector->name) vbuf_append(buf, connector->name);
    vbuf_appendbyte(buf, 0);
    storage_pack_qe(buf, qe);
    // Every message's entry is saved here: a line that is off costs no call.
    if (xlog_wanted(XLOG_DEBUG2)) {
        if (connector)
            xlog(XLOG_DEBUG2, "%s: %s save %d bytes with key with %d bytes\n", __func__,
                 cname(connector), (int)buf->len, (int)strlen(id));
        else
            xlog(XLOG_DEBUG2, "%s: save %d bytes with key with %d bytes\n", __func__,
                 (int)buf->len, (int)strlen(id));
    }
    return store(connector, qe, buf);
}

QE *qe_db_unpack_qe(const char *value, int len, time_t now, vbuf_t *connname) {
    if (!value || len <= 0) return nullptr;
    const char *nul = static_cast<const char *>(memchr(value, 0, len));
    if (!nul) return nullptr;
    const char *opts = nul + 1 + 4;
    if (opts > value + len) return nullptr;
    QE *qe = qe_create_at(now);
    if (qe_unpack_options(qe, opts, (int)(value + len - opts)) != 0) {
        qe_free0(qe);
        return nullptr;
    }
    if (connname) {
        vbuf_init(connname);
        vbuf_append2(connname, value, (int)(nul - value));
    }
    return qe;
}

int qe_db_add_from_data(const char *key, int keylen, const char *value, int valuelen, time_t now,
                        qe_db_load_fn load, void *arg, int flags) {
    vbuf_t name;
    vbuf_init0(&name);
    QE *qe = qe_db_unpack_qe(value, valuelen, now, &name);
    if (!qe) {
        xlog(XLOG_WARNING, "%s: corrupt record `%.*s', not loaded\n", __func__, keylen, key);
        vbuf_freeptr(&name);
        return -1;
    }
    qe_option_replace2(qe, QRP_KEY_ID, key, keylen);
    xlog(XLOG_DEBUG2, "%s: loading qe `%.*s'\n", __func__, keylen, key);
    qe->flags |= flags;
    if (load) load(qe, vbuf_tostring(&name), arg);
    periodic_log("loaded QE from the database", nullptr);
    vbuf_freeptr(&name);
    return 0;
}

/* Tokyo Cabinet. */

int qe_tc_init2(int flags) {
    // The import mode opens the store that start-up opened: the open handle is kept.
    return tc_store_open(store_name, &tcdb, &dblock, -1, flags);
}

int qe_tc_init(void) {
    return qe_tc_init2(0);
}

void qe_tc_shutdown(void) {
    tc_store_close(&tcdb, &dblock);
}

int qe_tc_save(connector_t *connector, QE *qe, vbuf_t *buf) {
    return qe_db_pack_and_store(connector, qe, buf, save_tc_value);
}

int qe_tc_remove(QE *qe) {
    if (!tcdb) return 0;
    const char *id = qe_id_s(qe);
    xlog(XLOG_DEBUG2, "%s: enter id %s\n", __func__, id);
    int ecode = 0;
    mutex_lock(dblock);
    bool ok = tcdb && tc_remove_record(tcdb, __func__, id, (int)strlen(id), &ecode);
    std::string err = tc_errmsg(ecode);
    mutex_unlock(dblock);
    if (!ok) {
        xlog(store_health_failing() ? XLOG_DEBUG : XLOG_ERROR, "%s: could not remove qe `%s': %s\n",
             __func__, id, err.c_str());
        return -1;
    }
    return 0;
}

int qe_tc_loadall(void) {
    return tc_loadall_with(load_one, nullptr, true);
}

void qe_tc_export(FILE *fp) {
    tc_loadall_with(print_one, fp, false);
    orphans_foreach([](QE *qe, void *arg) { queue_printxml(static_cast<FILE *>(arg), qe); }, fp, 1);
}

/* LevelDB, with the old hash file read first and emptied as its entries complete. */

int qe_leveldb_init(void) {
    // LevelDB refuses a second open of a database this process holds.
    if (ldb) return 0;
    qe_tc_init2(TC_INIT_EXISTING);
    // Removals only are held (saves are written at once), and go out after the reports and
    // the route log: an entry is never gone while the update of its report is still to come.
    ldb = ldb_open_deferrable(store_name, 1);
    if (!ldb) return -1;
    // The hash file is kept open under its lock until shutdown: the lock is never retired
    // while another thread could be waiting for it.
    if (tcdb) {
        mutex_lock(dblock);
        tc_close_and_remove_empty(&tcdb, nullptr, store_name);
        mutex_unlock(dblock);
    }
    return 0;
}

void qe_leveldb_shutdown(void) {
    qe_tc_shutdown();
    ldb_close(ldb);
    ldb = nullptr;
}

int qe_leveldb_save(connector_t *connector, QE *qe, vbuf_t *buf) {
    return qe_db_pack_and_store(connector, qe, buf, save_ldb_value);
}

int qe_leveldb_remove(QE *qe) {
    const char *id = qe_id_s(qe);
    if (!ldb || !id || !*id) return -1;
    if (xlog_wanted(XLOG_DEBUG)) xlog(XLOG_DEBUG, "%s: enter for qe `%s'\n", __func__, id);
    if (qe->flags & QE_FLAG_DB_TC) {
        mutex_lock(dblock);
        if (tcdb) {
            tchdbout(tcdb, id, (int)strlen(id));
            tc_close_and_remove_empty(&tcdb, nullptr, store_name);
        }
        mutex_unlock(dblock);
    }
    return ldb_update_record3(ldb, id, -1, nullptr, 0);
}

struct LdbLoadCtx {
    qe_db_load_fn load;
    void *arg;
};

// One stored record of the LevelDB walk handed to the context's function; a corrupt record
// is left where it is and the walk goes on.
static bool ldb_add_one(const char *k, size_t kl, const char *v, size_t vl, time_t now, void *arg) {
    auto *c = static_cast<LdbLoadCtx *>(arg);
    qe_db_add_from_data(k, (int)kl, v, (int)vl, now, c->load, c->arg, QE_FLAG_DB_LEVELDB);
    return true;
}

int qe_leveldb_loadall(void) {
    int r = qe_tc_loadall();
    if (r != 0) return r;
    LdbLoadCtx ctx{load_one, nullptr};
    ldb_foreach(ldb, ldb_add_one, &ctx);
    periodic_log(nullptr, nullptr);
    return 0;
}

void qe_leveldb_export(FILE *fp) {
    LdbLoadCtx ctx{print_one, fp};
    ldb_foreach(ldb, ldb_add_one, &ctx);
    qe_tc_export(fp);
}

}  // extern "C"
