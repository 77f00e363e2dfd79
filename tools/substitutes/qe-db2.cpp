/* Daemon-only functions that the shared modules call, answered neutrally for the tools. */
#include "stores/qe-db.h"

extern "C" {

/* Marks this object, so that a check can prove kuvd never links it. */
int kuv_tool_substitute_qe_db2 = 1;

int qe_db_collect(qe_match_t *match, pbuf_t *out) {
    return {};
}
int qe_db_expire(connector_t *connector, time_t now) {
    return {};
}
QE *qe_db_extractid(const char *id) {
    return {};
}
QE *qe_db_find(qe_match_t *match) {
    return {};
}
int qe_db_getid(QE *qe) {
    return {};
}
int qe_db_move(connector_t *from, connector_t *to) {
    return {};
}
QE *qe_db_next(qe_match_t *match) {
    return {};
}
int qe_db_pack_and_store(connector_t *connector, QE *qe, vbuf_t *buf, qe_db_store_fn store) {
    return {};
}
int qe_db_queue_internally(void) {
    return 1;
}
int qe_db_queuesize(connector_t *connector) {
    return {};
}
int qe_db_queuesize_cc(connectorchild_t *cc) {
    return {};
}
void qe_db_release(QE *qe) {}
int qe_db_remove(QE *qe) {
    return {};
}
int qe_db_reroute(connector_t *connector) {
    return {};
}
int qe_db_save(connector_t *connector, QE *qe, vbuf_t *buf) {
    return {};
}
int qe_db_save_grouped(connector_t *connector, QE *qe) {
    return {};
}
int qe_db_commit_group(void) {
    return {};
}
QE *qe_db_unpack_qe(const char *value, int len, time_t now, vbuf_t *connname) {
    return {};
}

}  // extern "C"
