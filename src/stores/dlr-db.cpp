// The delivery-report store's dispatcher: each operation goes to the slot that the selected
// back-end installed; an empty slot does nothing.
#include "stores/dlr-db.h"

#include "foundation/log.h"

namespace {

dlr_db_ops_t ops_none() {
    dlr_db_ops_t o = {};
    o.extract = dlr_extract_in_kwmap;
    return o;
}

dlr_db_ops_t ops = ops_none();
int queue_internally = 1;

}  // namespace

extern "C" {

void dlr_db_setbackend(int backend) {
    ops.cleanup = nullptr;
    (void)backend;
}

int dlr_db_init(void) {
    return ops.init ? ops.init() : 0;
}

void dlr_db_shutdown(void) {
    if (ops.shutdown) ops.shutdown();
}

int dlr_db_save(dlr_t *dlr) {
    if (!dlr) return 0;
    int rc = ops.save ? ops.save(dlr) : 0;
    if (rc == 0) {
        dlr->flags &= ~DLR_FLAG_DIRTY;
        dlr->flags |= DLR_FLAG_STORED;
    }
    return rc;
}

dlr_t *dlr_db_extractbyid(const char *id) {
    return ops.extractbyid ? ops.extractbyid(id) : nullptr;
}

dlr_t *dlr_db_extract(dlrfindarg_t *arg, const char *keyword, int keywordlen) {
    return ops.extract ? ops.extract(arg, keyword, keywordlen) : nullptr;
}

void dlr_db_remove(dlr_t *dlr) {
    if (dlr && (dlr->flags & DLR_FLAG_STORED) && ops.remove) ops.remove(dlr);
}

int dlr_db_loadall(int readonly) {
    return ops.loadall ? ops.loadall(readonly) : 0;
}

void dlr_db_cleanup(void) {
    if (ops.cleanup) ops.cleanup();
}
void dlr_db_expire(void) {
    if (ops.expire) ops.expire();
}
void dlr_db_delete(void *selection) {
    if (ops.del) ops.del(selection);
}
void dlr_db_delete_for_user(connectorchild_t *cc, pbuf_t *array) {
    if (ops.delete_for_user) ops.delete_for_user(cc, array);
}
void dlr_db_clear(void) {
    if (ops.clear) ops.clear();
}

int dlr_db_queue_internally(void) {
    return queue_internally;
}

}  // extern "C"
