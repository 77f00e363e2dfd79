// The value types around report records: typed addresses, incoming report details, the
// permanent statuses and the orderings of records by their times.
#include <stdint.h>
#include <string.h>

#include "foundation/log.h"
#include "foundation/memory.h"
#include "foundation/vbuf.h"
#include "messages/dlr-log.h"
#include "messages/dlr.h"
#include "messages/keyword.h"
#include "messages/queue.h"

namespace {

int cmp_time32(time_t a, time_t b) {
    int32_t d = static_cast<int32_t>(static_cast<uint32_t>(a) - static_cast<uint32_t>(b));
    return d < 0 ? -1 : d > 0 ? 1 : 0;
}

int cmp_by(const dlr_t *a, const dlr_t *b, time_t ta, time_t tb) {
    int c = cmp_time32(ta, tb);
    if (c) return c;
    return strcmp(nn(a->id), nn(b->id));
}

}  // namespace

extern "C" {

/* ---- addresses ---- */

typed_address_t *typed_address_create(void) {
    auto *ta = static_cast<typed_address_t *>(zot_calloc(1, sizeof(typed_address_t)));
    return ta;
}

void typed_address_free(typed_address_t *ta) {
    if (!ta) return;
    vbuf_destroy_ptr(&ta->address);
    zot_free(ta);
}

void typed_address_set(typed_address_t *ta, const char *text, int ton, int npi) {
    if (!ta) return;
    // The buffer there is kept and filled again: a record's address may sit in the record's
    // own block, buffer and all, which only the record frees.
    vbuf_setvbuf(&ta->address, text ? text : "", -1);
    ta->ton = ton;
    ta->npi = npi;
    DLOG(XLOG_DEBUG2, "%s: save address `%s' ton %d npi %d\n", __func__, nn(text), ton, npi);
}

void typed_address_set_qe(typed_address_t *ta, QE *qe, int key) {
    if (!ta || !qe) return;
    qe_option_addvbuf(qe, key, ta->address);
    if (key == QRP_KEY_SOURCEADDR || key == QRP_KEY_DESTADDR) {
        qe_option_addint(qe, key + 1, ta->ton);
        qe_option_addint(qe, key + 2, ta->npi);
    }
}

int dlr_compare(const void *a, const void *b) {
    auto *x = static_cast<const dlr_t *>(a);
    auto *y = static_cast<const dlr_t *>(b);
    return cmp_by(x, y, x->created, y->created);
}

int dlr_compare_expires(const void *a, const void *b) {
    auto *x = static_cast<const dlr_t *>(a);
    auto *y = static_cast<const dlr_t *>(b);
    return cmp_by(x, y, x->expires, y->expires);
}

int dlr_compare_expired(const void *a, const void *b) {
    auto *x = static_cast<const dlr_t *>(a);
    auto *y = static_cast<const dlr_t *>(b);
    return cmp_by(x, y, x->expired, y->expired);
}

int dlr_permanentstatus(int status) {
    switch (status) {
        case QRP_STATUS_DELIVERED:
        case QRP_STATUS_FAILED:
        case QRP_STATUS_DELETED:
        case QRP_STATUS_EXPIRED:
        case QRP_STATUS_REJECTED:
        case QRP_STATUS_CANCELED:
        case QRP_STATUS_ORPHANED:
            return 1;
        default:
            return 0;
    }
}

/* ---- incoming reports ---- */

dlrinfo_t *dlrinfo_create(void) {
    // A record is made and freed for every receipt read: calloc would pass over the
    // allocator's per-thread cache of freed blocks, malloc takes the last record back from it.
    auto *info = static_cast<dlrinfo_t *>(zot_malloc(sizeof(dlrinfo_t)));
    if (!info) return nullptr;
    memset(info, 0, sizeof *info);
    info->bufferedstatus = -1;
    info->network_error = -1;
    info->npdus = -1;
    vbuf_t *bufs[] = {&info->keyword,  &info->err,        &info->infotext,     &info->mcc,
                      &info->mnc,      &info->msc,        &info->imsi,         &info->sourceaddr,
                      &info->destaddr, &info->statustext, &info->service_type, &info->part_id};
    for (vbuf_t *b : bufs) vbuf_init0(b);
    return info;
}

void dlrinfo_free(dlrinfo_t *info) {
    if (!info) return;
    vbuf_t *bufs[] = {&info->keyword,  &info->err,        &info->infotext,     &info->mcc,
                      &info->mnc,      &info->msc,        &info->imsi,         &info->sourceaddr,
                      &info->destaddr, &info->statustext, &info->service_type, &info->part_id};
    // Short fields stay in their inline stores: only heap blocks are handed back.
    for (vbuf_t *b : bufs)
        if (b->ptr && b->ptr != b->abuf) vbuf_freeptr(b);
    if (info->proxydata) zot_free(info->proxydata);
    zot_free(info);
}

void dlrinfo_free_ptr(dlrinfo_t **infop) {
    if (!infop) return;
    dlrinfo_free(*infop);
    *infop = nullptr;
}

}  // extern "C"
