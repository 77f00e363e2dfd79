/* Daemon-only functions that the shared modules call, answered neutrally for the tools. */
#include "stores/dlr-db.h"

extern "C" {

/* Marks this object, so that a check can prove kuvd never links it. */
int kuv_tool_substitute_dlr_db2 = 1;

void dlr_db_delete(void *selection) {}
void dlr_db_delete_for_user(connectorchild_t *cc, pbuf_t *array) {}
void dlr_db_expire(void) {}
dlr_t *dlr_db_extract(dlrfindarg_t *arg, const char *keyword, int keywordlen) {
    return {};
}
dlr_t *dlr_db_extractbyid(const char *id) {
    return {};
}
int dlr_db_init(void) {
    return {};
}
int dlr_db_loadall(int readonly) {
    return {};
}
void dlr_db_remove(dlr_t *dlr) {}
int dlr_db_save(dlr_t *dlr) {
    return {};
}
void dlr_db_shutdown(void) {}

int dlr_db_queue_internally(void) {
    return 1;
}
int dlr_db_write_take(dlr_t *dlr, int op, dlr_db_write_t *w) {
    w->op = 0;
    return 1;
}
int dlr_db_write_make(dlr_db_write_t *w) {
    return {};
}
int dlr_db_writes_pending(void) {
    return {};
}

}  // extern "C"
