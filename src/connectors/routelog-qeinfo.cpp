// Route-status records: the compact form of the route log that the route-status store keeps
// per message. Apart from the rest of the route log, so the store links without SQL.
#include <string.h>

#include "connectors/connector-types.h"
#include "connectors/routelog.h"
#include "foundation/memory.h"
#include "messages/keyword.h"
#include "messages/queue.h"

extern "C" {

void qeinfo_init(qeinfo_t *info) {
    if (!info) return;
    info->status = 0;
    info->startsecs = 0;
    vbuf_init0(&info->username);
}

qeinfo_t *qeinfo_create(void) {
    auto *info = static_cast<qeinfo_t *>(zot_calloc(1, sizeof(qeinfo_t)));
    qeinfo_init(info);
    return info;
}

void qeinfo_destroy(qeinfo_t *info) {
    if (info) vbuf_freeptr(&info->username);
}

void qeinfo_free(qeinfo_t *info) {
    if (!info) return;
    qeinfo_destroy(info);
    zot_free(info);
}

// Shorter keys first, so decimal ids sort numerically and trimming takes the oldest.
int qeinfo_compare(const char *a, int lena, const char *b, int lenb) {
    if (lena != lenb) return lena < lenb ? -1 : 1;
    return memcmp(a, b, static_cast<size_t>(lena));
}

void qeinfo_update(qeinfo_t *info, int status, QE *qe) {
    if (!info) return;
    info->status = status;
    if (!qe) return;
    if (info->startsecs == 0) info->startsecs = qe_option_gettime(qe, QRP_KEY_STARTSECS, 0);
    int len = 0;
    const char *user = qe_option_get2(qe, QRP_KEY_XUSERNAME, &len);
    if (!user || len == 0) user = qe_option_get2(qe, QRP_KEY_USERNAME, &len);
    if (user && len > 0) {
        vbuf_init(&info->username);
        vbuf_append2(&info->username, user, len);
    }
}

}  // extern "C"
