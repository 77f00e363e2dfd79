/* Daemon-only functions that the shared modules call, answered neutrally for the tools. */
#include "stores/routestatus.h"

extern "C" {

/* Marks this object, so that a check can prove kuvd never links it. */
int kuv_tool_substitute_qeinfo_db2 = 1;

int qeinfo_db_find(const char *id, qeinfo_t *info) {
    return {};
}
int qeinfo_db_init(void) {
    return {};
}
void qeinfo_db_set_status(const char *id, int status) {}
void qeinfo_db_shutdown(void) {}
void qeinfo_db_trim(int maxsize, time_t now) {}
void qeinfo_db_trim_elsewhere(int on) {}
void qeinfo_db_gather_begin(void) {}
void qeinfo_db_gather_end(void) {}
void qeinfo_db_gather_join(void) {}
void qeinfo_db_update(QE *qe, int status) {}
void qeinfo_db_add_new(QE *qe, int status) {}

}  // extern "C"
