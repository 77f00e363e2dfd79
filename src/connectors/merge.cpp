// Reassembly of concatenated parts on a sending connector (MERGE) and the joining of part
// texts that both merge directions share.
#include "connectors/merge.h"

#include <string.h>

#include <string>

#include "connectors/connector-logline.h"
#include "connectors/connector.h"
#include "connectors/qeutil.h"
#include "foundation/conftable.h"
#include "foundation/dynconf3.h"
#include "foundation/memory.h"
#include "foundation/recode.h"
#include "foundation/tree.h"
#include "foundation/vbufenc.h"
#include "messages/keyword.h"
#include "messages/queue.h"
#include "messages/udh.h"
#include "stores/qe-db.h"

namespace {

// Supplies an id for log lines: the entry's own id, else its QRP_KEY_PART_ID option, else an empty
// string, so a `%s' argument never receives null.
const char *idtext(QE *qe) {
    const char *id = qe_id_s(qe);
    if (id && *id) return id;
    const char *part = qe_option_get(qe, QRP_KEY_PART_ID);
    return part ? part : "";
}

// Reads the setting on each call, so a changed MERGE_EXPIRES applies from the next part that
// arrives. Sets already waiting keep the deadline they hold until then.
time_t merge_expires_secs() {
    return static_cast<time_t>(dynconf3_get_long_value(nullptr, CONF_MERGE_EXPIRES, 10));
}

// A QRP_KEY_MESSAGELEN option on the part takes precedence over the length of the stored body,
// which serves as the default.
int part_length(QE *qe) {
    int len = 0;
    qe_get_message(qe, &len, nullptr);
    return qe_option_getint(qe, QRP_KEY_MESSAGELEN, len);
}

bool has_parts(const qe_mergeinfo_t *info) {
    for (int i = 0; i < info->nparts; i++)
        if (pbuf_getat(info->parts, i)) return true;
    return false;
}

// Argument block for one walk over the table. The walk itself must not remove entries, so it notes
// a set that has run empty in emptied, and connector_merge_expired removes it afterwards.
struct expired_scan {
    connectorchild_t *cc;
    time_t now;
    QE *found;
    qe_mergeinfo_t *emptied;
};

// Called for each table entry, it takes at most one part per walk: once found is set, the
// remaining entries are passed over. Within a set the lowest occupied slot goes first, so repeated
// walks release the parts in sequence order.
void qe_merge_expired(void *value, void *arg) {
    auto *scan = static_cast<expired_scan *>(arg);
    auto *info = static_cast<qe_mergeinfo_t *>(value);
    if (scan->found || !info) return;
    // The deadline second itself counts as expired: with expires 110, a walk at 109 leaves the set
    // alone and a walk at 110 releases a part.
    if (info->expires > scan->now) {
        CLOG(scan->cc, XLOG_DEBUG2, "%s: %s entry at %p expires in %ld seconds\n", __func__,
             ccname(scan->cc), value, static_cast<long>(info->expires - scan->now));
        return;
    }
    for (int i = 0; i < info->nparts; i++) {
        auto *qe = static_cast<QE *>(pbuf_getat(info->parts, i));
        if (!qe) continue;
        // The slot is cleared before the part leaves, because the table's release frees whatever
        // is still parked and the caller now owns this part.
        pbuf_putat(info->parts, i, nullptr);
        CLOG(scan->cc, XLOG_DEBUG2, "%s: %s entry at %p releases qe `%s'\n", __func__,
             ccname(scan->cc), value, idtext(qe));
        qe_setmerging(qe, 0);
        scan->found = qe;
        // An entry whose parts have all left would otherwise stay in the table for good.
        if (!has_parts(info)) scan->emptied = info;
        return;
    }
}

// Matches a table entry by the address of its value, since the walk hands over values without
// their keys.
int is_value(void *value, void *arg) {
    return value == arg;
}

}  // namespace

extern "C" {

// The slot list is filled with nulls up front, so a part can be put at its own position in
// whatever order the parts arrive. A count below 1 is raised to 1.
qe_mergeinfo_t *qe_mergeinfo_create(int nparts, time_t now) {
    auto *info = static_cast<qe_mergeinfo_t *>(zot_calloc(1, sizeof(qe_mergeinfo_t)));
    if (nparts < 1) nparts = 1;
    info->expires = now + merge_expires_secs();
    info->nparts = nparts;
    profiling_init(&info->profdata);
    info->parts = pbuf_create(nparts, 8, PBUF_NOFREE);
    for (int i = 0; i < nparts; i++) pbuf_append(info->parts, nullptr);
    return info;
}

void qe_mergeinfo_free(qe_mergeinfo_t *info) {
    if (!info) return;
    pbuf_free(info->parts);
    profiling_release(&info->profdata);
    zot_free(info);
}

// Frees the parts first and the set after them, as the slot list is made with PBUF_NOFREE and
// would drop its pointers without freeing them.
void qe_mergeinfo_release(void *p) {
    auto *info = static_cast<qe_mergeinfo_t *>(p);
    if (!info) return;
    for (int i = 0; i < info->nparts; i++) {
        auto *qe = static_cast<QE *>(pbuf_getat(info->parts, i));
        // A part still parked when its connector goes keeps its stored copy for the restart.
        if (qe) qe_free2(qe, 0);
    }
    qe_mergeinfo_free(info);
}

// Both connector_merge and connector_unmerge pass this gate before they touch the table, so a null
// udh or a sequence below 1 never reaches their slot arithmetic.
int connector_shouldmerge(connectorchild_t *cc, QE *qe) {
    if (!cc || !cc->connector || !qe) return 0;
    if (!(connector_getflags(cc->connector, CONNECTOR_FLAGS2) & CONNECTOR_FLAG2_MERGE)) return 0;
    if (!qe->udh) {
        CLOG(cc, XLOG_DEBUG2, "%s: %s qe %s has no udh, leaving\n", __func__, ccname(cc),
             idtext(qe));
        return 0;
    }
    if (qe->udh->concatmax < 2) {
        CLOG(cc, XLOG_DEBUG2, "%s: %s qe %s doesn't have multiple parts, leaving\n", __func__,
             ccname(cc), idtext(qe));
        return 0;
    }
    if (qe->udh->concatseq < 1 || qe->udh->concatseq > qe->udh->concatmax) {
        CLOG(cc, XLOG_DEBUG2, "%s: %s qe %s has invalid concat info, leaving\n", __func__,
             ccname(cc), idtext(qe));
        return 0;
    }
    return 1;
}

// With source 123, destination 456, reference 7 and maximum 3 the key is `123/456/7/3'. A missing
// address leaves its field empty but keeps the slash, and an entry without a header gets -1 for
// both numbers. Because the maximum is in the key, sets that reuse a reference with a different
// part count stay apart.
void connector_build_mergekey(connectorchild_t *cc, QE *qe, vbuf_t *key) {
    if (!key) return;
    vbuf_init(key);
    if (!qe) return;
    const char *src = qe_option_get(qe, QRP_KEY_SOURCEADDR);
    const char *dst = qe_option_get(qe, QRP_KEY_DESTADDR);
    if (src) vbuf_append(key, src);
    vbuf_appendbyte(key, '/');
    if (dst) vbuf_append(key, dst);
    vbuf_appendbyte(key, '/');
    vbuf_appendint(key, qe->udh ? qe->udh->concatref : -1);
    vbuf_appendbyte(key, '/');
    vbuf_appendint(key, qe->udh ? qe->udh->concatmax : -1);
    CLOG(cc, XLOG_DEBUG2, "%s: %s qe %s gets key `%s'\n", __func__, ccname(cc), idtext(qe),
         vbuf_tostring(key));
}

// The id, the text and the concatenation fields describe a single part, so they are left out. The
// other options are duplicated, which leaves the part's own options untouched.
void connector_copyfrompart(qrp_option_t *option, QE *merged) {
    if (!option || !merged) return;
    switch (option->key) {
        case QRP_KEY_ID:
        case QRP_KEY_MESSAGE:
        case QRP_KEY_CONCATSMSREF:
        case QRP_KEY_CONCATSMSSEQ:
        case QRP_KEY_CONCATSMSMAX:
            return;
        default:
            break;
    }
    qe_option_replace0(merged, qrp_option_dup(option));
}

// Picks one character code for the joined text. A single 8-bit part decides at once for 8-bit;
// equal codes are kept; differing codes lead to UCS2. Parts coded 0, 0 give 0, while 0 and
// CHARCODE_UCS2 give CHARCODE_UCS2. Without any part the result is 0.
int merge_get_target_charcode(pbuf_t *parts) {
    int target = -1;
    bool differ = false;
    for (int i = 0; i < pbuf_size(parts); i++) {
        auto *qe = static_cast<QE *>(pbuf_getat(parts, i));
        if (!qe) continue;
        int code = qe_option_getint(qe, QRP_KEY_CHARCODE, 0);
        if (code == CHARCODE_8BIT) return CHARCODE_8BIT;
        if (target < 0)
            target = code;
        else if (code != target)
            differ = true;
    }
    if (differ) return CHARCODE_UCS2;
    return target < 0 ? 0 : target;
}

// Joins the bodies in list order, which is sequence order when connector_merge calls it, whatever
// the order of arrival. Empty slots and empty bodies are skipped. The result is the length of the
// joined text after conversion, so it can differ from the sum of the part lengths.
int merge_bodies(connectorchild_t *cc, QE *merged, pbuf_t *parts) {
    if (!merged) return 0;
    int target = merge_get_target_charcode(parts);
    CLOG(cc, XLOG_DEBUG2, "%s: %s target charcode %d (%s)\n", __func__, ccname(cc), target,
         charset_name(target));
    vbuf_t text;
    vbuf_init0(&text);
    for (int i = 0; i < pbuf_size(parts); i++) {
        auto *qe = static_cast<QE *>(pbuf_getat(parts, i));
        if (!qe) continue;
        int len = 0;
        const char *body = qe_get_message(qe, &len, nullptr);
        if (!body || len <= 0) continue;
        int code = qe_option_getint(qe, QRP_KEY_CHARCODE, 0);
        // Binary data must be joined byte for byte, so with an 8-bit target even parts that carry
        // another code are appended unconverted.
        if (target == CHARCODE_8BIT || code == target)
            vbuf_append2(&text, body, len);
        else
            xstrcharset2(body, len, code, target, &text);
    }
    qe_option_replaceint(merged, QRP_KEY_CHARCODE, target);
    qe_option_replaceint(merged, QRP_KEY_ORIGINAL_CHARCODE, target);
    // The length is passed explicitly because UCS2 text and binary data can contain zero bytes.
    qe_option_replace2(merged, QRP_KEY_MESSAGE, vbuf_tostring(&text), vbuf_length(&text));
    int total = vbuf_length(&text);
    vbuf_freeptr(&text);
    return total;
}

// Parks the part or decides what to send, all under mergelock, so two threads bringing the last
// two parts cannot both miss or both complete the set. An entry that is no part comes straight
// back.
QE *connector_merge(connectorchild_t *cc, QE *qe, time_t now) {
    if (!connector_shouldmerge(cc, qe)) return qe;
    connector_t *c = cc->connector;
    CLOG(cc, XLOG_DEBUG2, "%s: %s enter qe %s\n", __func__, ccname(cc), idtext(qe));
    qe_setmerging(qe, 1);
    vbuf_t key;
    vbuf_init0(&key);
    connector_build_mergekey(cc, qe, &key);
    QE *result = nullptr;
    mutex_lock(c->mergelock);
    auto *info = static_cast<qe_mergeinfo_t *>(tree_getvalue(c->parts, &key));
    if (info) {
        // Each further part restarts the wait, so the timeout runs from the latest arrival, not
        // from the first.
        info->expires = now + merge_expires_secs();
    } else {
        CLOG(cc, XLOG_DEBUG2, "%s: %s creating new part list for qe %s\n", __func__, ccname(cc),
             idtext(qe));
        info = qe_mergeinfo_create(qe->udh->concatmax, now);
        // The set's queue time runs from its first part.
        info->profdata = qe->profdata;
        // The measurement now belongs to the set; resetting the part's copy keeps the same data
        // from being released twice.
        profiling_init(&qe->profdata);
        tree_setvalue(c->parts, &key, info);
    }
    int slot = qe->udh->concatseq - 1;
    QE *earlier = slot < info->nparts ? static_cast<QE *>(pbuf_getat(info->parts, slot)) : nullptr;
    if (slot >= info->nparts) {
        // Cannot happen with the key holding the maximum; sent alone rather than lost.
        qe_setmerging(qe, 0);
        result = qe;
    } else if (earlier) {
        // The newer copy takes the slot and the older one is sent alone, so neither is lost and
        // the set goes on waiting for its other parts.
        pbuf_putat(info->parts, slot, qe);
        CLOG(cc, XLOG_DEBUG2, "%s: %s part %d has already been seen, sending qe %s as is\n",
             __func__, ccname(cc), slot, idtext(earlier));
        qe_setmerging(earlier, 0);
        result = earlier;
    } else {
        pbuf_putat(info->parts, slot, qe);
        int total = 0;
        bool complete = true;
        for (int i = 0; i < info->nparts; i++) {
            auto *part = static_cast<QE *>(pbuf_getat(info->parts, i));
            if (!part) {
                CLOG(cc, XLOG_DEBUG2, "%s: %s still hasn't got part %d\n", __func__, ccname(cc),
                     i + 1);
                complete = false;
                break;
            }
            total += part_length(part);
        }
        if (complete) {
            CLOG(cc, XLOG_DEBUG2, "%s: %s Found all %d parts for qe %s, total length %d\n",
                 __func__, ccname(cc), info->nparts, idtext(qe), total);
            QE *merged = qe_create_at(now);
            auto *first = static_cast<QE *>(pbuf_getat(info->parts, 0));
            qe_foreach_option2(
                first,
                [](qrp_option_t *o, void *arg) {
                    connector_copyfrompart(o, static_cast<QE *>(arg));
                },
                merged, 0);
            // The copied options left out QRP_KEY_ID, so the merged entry needs an id of its own.
            qe_db_getid(merged);
            profiling_release(&merged->profdata);
            merged->profdata = info->profdata;
            profiling_init(&info->profdata);
            pbuf_free(merged->parts);
            merged->parts = pbuf_create(info->nparts, 8, PBUF_NOFREE);
            for (int i = 0; i < info->nparts; i++) {
                pbuf_append(merged->parts, pbuf_getat(info->parts, i));
                // Slots must be empty before tree_remove below, since the table's release would
                // free parts that the merged entry now refers to.
                pbuf_putat(info->parts, i, nullptr);
            }
            total = merge_bodies(cc, merged, merged->parts);
            tree_remove(c->parts, &key, nullptr);
            // With the maximum at -1 the merged entry no longer counts as a part, and
            // connector_shouldmerge turns it away if it comes by again.
            if (merged->udh) {
                merged->udh->concatref = -1;
                merged->udh->concatmax = -1;
                merged->udh->concatseq = -1;
            }
            CLOG(cc, XLOG_DEBUG,
                 "%s: %s QE `%s' has merged body from %d parts, total length %d, udh length %d\n",
                 __func__, ccname(cc), idtext(merged), pbuf_size(merged->parts), total,
                 merged->udh ? udh_length(merged->udh) : 0);
            result = merged;
        }
    }
    mutex_unlock(c->mergelock);
    vbuf_freeptr(&key);
    return result;
}

// Returns one part per call, so the caller repeats it until it gets null. A set with three parked
// parts takes three calls, and the removal of the emptied set happens in the third.
QE *connector_merge_expired(connectorchild_t *cc, time_t now) {
    if (!cc || !cc->connector) return nullptr;
    connector_t *c = cc->connector;
    mutex_guard_t g(c->mergelock);
    if (now < c->expire_merge_after) return nullptr;
    expired_scan scan{cc, now, nullptr, nullptr};
    tree_foreach(c->parts, qe_merge_expired, &scan);
    if (scan.emptied) tree_removebyfunc(c->parts, is_value, scan.emptied);
    if (scan.found) {
        CLOG(cc, XLOG_DEBUG, "%s: %s found qe `%s'\n", __func__, ccname(cc), idtext(scan.found));
        return scan.found;
    }
    // Set when nothing was due: after an idle walk at second 100, further calls within that second
    // return without walking the table. While parts are still being released the mark stays put,
    // so the next call continues at once.
    c->expire_merge_after = now + 1;
    return nullptr;
}

void connector_unmerge(connectorchild_t *cc, QE *qe) {
    if (!connector_shouldmerge(cc, qe)) return;
    connector_t *c = cc->connector;
    CLOG(cc, XLOG_DEBUG2, "%s: %s enter qe %s\n", __func__, ccname(cc), idtext(qe));
    vbuf_t key;
    vbuf_init0(&key);
    connector_build_mergekey(cc, qe, &key);
    {
        mutex_guard_t g(c->mergelock);
        auto *info = static_cast<qe_mergeinfo_t *>(tree_getvalue(c->parts, &key));
        int slot = qe->udh->concatseq - 1;
        // The pointer is compared because a later copy of the same part may have taken the slot;
        // that copy must stay parked when the earlier one leaves.
        if (info && slot < info->nparts && pbuf_getat(info->parts, slot) == qe) {
            pbuf_putat(info->parts, slot, nullptr);
            if (!has_parts(info)) tree_remove(c->parts, &key, nullptr);
        }
    }
    vbuf_freeptr(&key);
}

void connector_queue_delete(connectorchild_t *cc, QE *qe) {
    connector_unmerge(cc, qe);
}

}  // extern "C"
