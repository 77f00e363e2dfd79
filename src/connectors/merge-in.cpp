// Merging incoming concatenated parts (MERGE_IN): every part is answered at once with a UUID
// of its own and kept in the "merge" store; once the set is complete one merged entry is
// routed in its place, and parts still incomplete after MERGE_EXPIRES go on one by one.
#include <stdio.h>
#include <string.h>
#include <uuid/uuid.h>

#include <string>
#include <vector>

#include "connectors/connector-complete.h"
#include "connectors/connector-intake.h"
#include "connectors/connector-logline.h"
#include "connectors/connector-refresh.h"
#include "connectors/connector-route.h"
#include "connectors/connector.h"
#include "connectors/connectorqueue.h"
#include "connectors/merge.h"
#include "connectors/qeutil.h"
#include "foundation/conftable.h"
#include "foundation/dynconf3.h"
#include "foundation/list.h"
#include "foundation/lock.h"
#include "foundation/memory.h"
#include "foundation/string.h"
#include "foundation/util.h"
#include "foundation/zotthread.h"
#include "messages/dlr.h"
#include "messages/keyword.h"
#include "messages/queue.h"
#include "messages/udh.h"
#include "services/access.h"
#include "stores/ldb.h"
#include "stores/qe-db.h"

namespace {

// Opened by merge_in_init and null again after merge_in_cleanup. store_row reports -1 and
// delete_row does nothing while it is null.
ldb_t *store = nullptr;
// Guards state. It is created only after the stored parts are reloaded, so merge_in_shutdown takes
// a null here to mean there is nothing to stop.
mutex_t *state_lock = nullptr;
// Nothing is put on this list here: the worker sleeps on it between passes, and merge_in_shutdown
// hands it to thread_stopone along with the lock and the state.
list_t *wait_list = nullptr;
thread_state_t state = ZOTTHREADSTATE_NULL;

// The write callback for qe_db_pack_and_store. The key is the text of the part's id without its
// closing NUL, the same key delete_row uses later.
int store_row(connector_t *, QE *qe, const vbuf_t *value) {
    if (!store) return -1;
    const char *id = qe_id_s(qe);
    return ldb_update_record2(store, id, static_cast<int>(strlen(id)), value);
}

// An empty id is skipped, and the code relies on that: blanking a record's id is how a part is
// released while its row stays.
void delete_row(const char *id) {
    if (store && id && *id) ldb_update_record3(store, id, static_cast<int>(strlen(id)), nullptr, 0);
}

// 0 when the part's row was written.
int merge_store(connectorchild_t *cc, QE *qe) {
    CLOG(cc, XLOG_DEBUG2, "%s: %s store message `%s' idin `%s' smscid `%s'\n", __func__, ccname(cc),
         qe_id_s(qe), nn(qe_option_get(qe, QRP_KEY_MESSAGEIDIN)),
         nn(qe_option_get(qe, QRP_KEY_SMSCID)));
    vbuf_t buf;
    vbuf_init0(&buf);
    int rc = qe_db_pack_and_store(cc->connector, qe, &buf, store_row);
    vbuf_freeptr(&buf);
    return rc;
}

// The report that a part which asked for one gets when its message cannot be routed.
void send_rejection(connectorchild_t *cc, const std::string &partid, const std::string &src,
                    const std::string &dst, int rc) {
    dlrinfo_t *info = dlrinfo_create();
    info->status = QRP_STATUS_REJECTED;
    vbuf_append(&info->err, std::to_string(rc).c_str());
    // The routing result travels as decimal text, so a message without a route reports "20".
    vbuf_append(&info->part_id, partid.c_str());
    dlr_extract_and_send(cc, src.c_str(), dst.c_str(), info, nullptr);
}

// Routes one entry produced by merge_check_parts, either a merged message or a lone part of an
// expired set. Whatever is needed after the enqueue (addresses, part ids, the report wish, the
// part pointers) is copied first, because qe must not be read once it has been handed over.
void route_one(connector_t *c, QE *qe) {
    connectorchild_t *cc = connector_getdummychild(c);
    std::string src = nn(qe_option_get(qe, QRP_KEY_SOURCEADDR));
    std::string dst = nn(qe_option_get(qe, QRP_KEY_DESTADDR));
    std::vector<std::string> partids;
    pbuf_t ids;
    pbuf_init(&ids, 4, 8, PBUF_NOFREE);
    qrp_option_getpbuf(&qe->oh, QRP_KEY_PART_ID, &ids);
    for (int i = 0; i < pbuf_size(&ids); i++) {
        partids.emplace_back(static_cast<const char *>(pbuf_getat(&ids, i)));
        CLOG(cc, XLOG_DEBUG2, "%s: part %s\n", __func__, partids.back().c_str());
    }
    pbuf_destroy(&ids);
    int wants = qe->wants_dlr;
    // The parts stay alive when the enqueue frees the merged entry, and end with it.
    std::vector<QE *> parts;
    for (int i = 0; qe->merged_parts && i < pbuf_size(qe->merged_parts); i++)
        parts.push_back(static_cast<QE *>(pbuf_getat(qe->merged_parts, i)));
    // The sender's account is lent for the routing, so that user routes apply as on intake.
    connector_t *target = connector_route2(c, qe, 1);
    qeid_t id;
    id.i = 0;
    id.s[0] = 0;
    // The result that stands when no target is found; a real enqueue overwrites it.
    int rc = 20;
    // Kept for the log line only, which prints the address and never follows it.
    void *at = qe;
    if (target) {
        rc = connector_addqe_and_log(cc, target, qe, 0, &id);
        if (rc != 0) {
            // Each part of a refused merged message is terminated on its own. For a lone part
            // merged_parts is null, so this loop has nothing to do.
            for (QE *part : parts)
                connector_terminateqe(cc, part, CONNECTOR_EVENT_RECEIVE,
                                      CONNECTOR_EVENTFLAG_MERGED_PART, QRP_STATUS_REJECTED, rc);
        }
    } else {
        connector_terminateqe(cc, qe, CONNECTOR_EVENT_RECEIVE, 0, QRP_STATUS_REJECTED, rc);
    }
    CLOG(cc, XLOG_DEBUG2, "%s: %s inserted merged message at %p which got rc %d and id `%s'\n",
         __func__, ccname(cc), at, rc, id.s);
    if (rc != 0 && wants)
        for (const std::string &partid : partids) send_rejection(cc, partid, src, dst, rc);
}

int find_key(void *item, void *arg) {
    return vbuf_compare(&static_cast<merge_in_info_t *>(item)->key, static_cast<vbuf_t *>(arg)) ==
           0;
}

// The periodic pass is what lets incomplete sets expire: merge_add_part also checks the sets, but
// only when another part arrives for the connector.
int merge_worker(void *, zotthread_t *) {
    xlog(XLOG_DEBUG, "%s: started\n", __func__);
    {
        mutex_guard_t g(state_lock);
        // A stop asked for before the worker got going must not be lost.
        state = ZOTTHREADSTATE_IDLE | (state & ZOTTHREADSTATE_STOP);
    }
    for (;;) {
        time_t now = 0;
        xgettime(&now, nullptr);
        {
            // The lock is held just for this look at the flag and not during the pass, so a stop
            // can be requested while messages are being routed.
            mutex_guard_t g(state_lock);
            if (state & ZOTTHREADSTATE_STOP) break;
        }
        {
            connector_gate_t pass;  // a refresh re-reads the connectors between passes
            for (int i = 0; connectors && i < pbuf_size(connectors); i++) {
                auto *c = static_cast<connector_t *>(pbuf_getat(connectors, i));
                if (!c || (connector_getflags(c, CONNECTOR_FLAGS2) & CONNECTOR_FLAG2_REMOVED))
                    continue;
                merge_connector(c, now);
            }
        }
        // The wait comes after the gate's scope has closed, so a refresh is not held up while the
        // worker sleeps.
        list_timedwait(wait_list, 1000);
    }
    // Set under the lock because merge_in_shutdown reads it to decide whether there is still a
    // thread to stop.
    mutex_guard_t g(state_lock);
    state = ZOTTHREADSTATE_DEAD;
    return 1;
}

// One row read at start. When the row could not be unpacked, qe is null and connector holds the
// row's key instead of a connector name, so that merge_in_init can still delete the row.
struct loaded_part {
    QE *qe;
    std::string connector;
};

// Only collects. Routing and row deletion wait until ldb_foreach has returned, so the store is not
// changed while it is being walked.
bool load_row(const char *key, size_t keylen, const char *value, size_t valuelen, time_t now,
              void *arg) {
    auto *out = static_cast<std::vector<loaded_part> *>(arg);
    xlog(XLOG_DEBUG2, "%s: loaded entry `%.*s'\n", __func__, static_cast<int>(keylen), key);
    vbuf_t name;
    vbuf_init0(&name);
    QE *qe = qe_db_unpack_qe(value, static_cast<int>(valuelen), now, &name);
    // The id is taken from the row's key, so a later delete_row with the entry's id hits this same
    // row.
    if (qe) qe_option_replace2(qe, QRP_KEY_ID, key, static_cast<int>(keylen));
    out->push_back({qe, qe ? vbuf_tostring(&name) : std::string(key, keylen)});
    vbuf_freeptr(&name);
    return true;
}

}  // namespace

extern "C" {

// Takes over qe and copies its id, because the row must still be deletable after the entry has
// been detached from the record.
merge_in_qe_and_id_t *merge_in_qe_and_id_create(QE *qe) {
    auto *rec = static_cast<merge_in_qe_and_id_t *>(zot_calloc(1, sizeof(merge_in_qe_and_id_t)));
    rec->qe = qe;
    snprintf(rec->id, sizeof rec->id, "%s", qe_id_s(qe));
    return rec;
}

// Two fields steer what is released: an empty id keeps the row in the store, and a null qe means
// the entry has moved on to another owner.
void merge_in_qe_and_id_free(merge_in_qe_and_id_t *rec) {
    if (!rec) return;
    delete_row(rec->id);
    // The part's id belongs to the merge store only, not to the queue-entry store.
    if (rec->qe) qe_free2(rec->qe, 0);
    zot_free(rec);
}

// The expiry is fixed when the set is created and later parts do not extend it. With the default
// of 10, a set created at 1000 gets expires 1010. A set rebuilt at start counts from the start
// time, not from the first arrival.
merge_in_info_t *merge_in_info_create(const vbuf_t *key, int concatmax, time_t now) {
    auto *info = static_cast<merge_in_info_t *>(zot_calloc(1, sizeof(merge_in_info_t)));
    info->expires = now + dynconf3_get_long_value(nullptr, CONF_MERGE_EXPIRES, 10);
    info->concatmax = concatmax;
    vbuf_init0(&info->key);
    if (key) vbuf_appendbuf(&info->key, key);
    info->parts = pbuf_create(concatmax, 8, [](void *r) {
        merge_in_qe_and_id_free(static_cast<merge_in_qe_and_id_t *>(r));
    });
    // Every slot exists from the beginning, null meaning "not arrived", so parts can be put in by
    // sequence number in whatever order they come.
    for (int i = 0; i < concatmax; i++) pbuf_append(info->parts, nullptr);
    return info;
}

// Freeing the parts runs merge_in_qe_and_id_free on the records, which also deletes the rows of
// those whose id is still set.
void merge_in_info_free(merge_in_info_t *info) {
    if (!info) return;
    pbuf_free(info->parts);
    vbuf_freeptr(&info->key);
    zot_free(info);
}

// Returns 1 when the part was taken and 0 when the caller still owns it and must go on with the
// normal intake. After a 1 the caller must not touch qe: it may already have been merged, routed
// and freed.
int merge_in_add(connectorthread_t *ct, QE *qe, vbuf_t *id) {
    connectorchild_t *cc = ct ? ct->cc : nullptr;
    if (!cc || !cc->connector || !qe || !qe->udh) return 0;
    // A sequence beyond the number of parts has no slot: such a part goes on alone.
    if (qe->udh->concatmax <= 1 || qe->udh->concatseq <= 0 ||
        qe->udh->concatseq > qe->udh->concatmax)
        return 0;
    if (!(connector_getflags(cc->connector, CONNECTOR_FLAGS3) & CONNECTOR_FLAG3_MERGE_IN)) return 0;
    if (qe_db_getid(qe) != 0) return 0;
    uuid_t u;
    // 36 characters of UUID text plus the closing NUL.
    char text[37];
    uuid_generate(u);
    uuid_unparse_lower(u, text);
    CLOG(cc, XLOG_DEBUG2, "%s: %s qe `%s' gets idin `%s'\n", __func__, ccname(cc), qe_id_s(qe),
         text);
    // Set before the row is written so that the stored part carries the same id the sender is
    // told. If the write fails it is taken off again.
    qe_option_replace(qe, QRP_KEY_MESSAGEIDIN, text);
    // The sender is told the part was taken only once its row is safe; otherwise it goes
    // through the normal intake, which charges it there.
    if (merge_store(cc, qe) != 0) {
        CLOG(cc, XLOG_WARNING, "%s: %s could not store part `%s', handing it to the intake alone\n",
             __func__, ccname(cc), qe_id_s(qe));
        qe_option_delete(qe, QRP_KEY_MESSAGEIDIN);
        return 0;
    }
    qe->wants_dlr = static_cast<dlrvalue_t>(connector_should_create_dlr(cc, qe));
    access_charge(cc);
    if (id) {
        vbuf_init(id);
        vbuf_append(id, text);
    }
    time_t now = 0;
    xgettime(&now, nullptr);
    merge_add_part(cc, qe, now);
    return 1;
}

// Used for new parts and for rows reloaded at start. With a valid connector it takes ownership of
// qe in every case, the damaged one included.
void merge_add_part(connectorchild_t *cc, QE *qe, time_t now) {
    if (!cc || !cc->connector || !qe) return;
    if (!qe->udh || qe->udh->concatmax <= 0 || qe->udh->concatseq <= 0 ||
        qe->udh->concatseq > qe->udh->concatmax) {
        // Only a damaged stored row gets here: it cannot join any set.
        delete_row(qe_id_s(qe));
        qe_free2(qe, 0);
        return;
    }
    connector_t *c = cc->connector;
    vbuf_t key;
    vbuf_init0(&key);
    connector_build_mergekey(cc, qe, &key);
    {
        mutex_guard_t g(c->merge_in_lock);
        auto *info =
            static_cast<merge_in_info_t *>(pbuf_find_rw(c->merge_in_entries, find_key, &key));
        if (!info) {
            CLOG(cc, XLOG_DEBUG2, "%s: %s create new entry for key `%s'\n", __func__, ccname(cc),
                 vbuf_tostring(&key));
            info = merge_in_info_create(&key, qe->udh->concatmax, now);
            pbuf_append(c->merge_in_entries, info);
        }
        // Sequence numbers start at 1 and slots at 0: part 3 of 3 goes to slot 2.
        int slot = qe->udh->concatseq - 1;
        auto *earlier = static_cast<merge_in_qe_and_id_t *>(pbuf_getat(info->parts, slot));
        merge_in_qe_and_id_t *rec = merge_in_qe_and_id_create(qe);
        // The same id twice (a reload) must not delete the row of the part kept.
        if (earlier && strcmp(earlier->id, rec->id) == 0) earlier->id[0] = 0;
        // The slots own their records: the earlier one is released (row and part) here.
        pbuf_putat(info->parts, slot, rec);
    }
    vbuf_freeptr(&key);
    // Called after the guard's scope has ended, since merge_connector locks merge_in_lock itself.
    // Checking at once lets a set completed by this part go out without waiting for the worker.
    merge_connector(c, now);
}

// Returns 0 to leave the set waiting, or 1 when it is finished and its entries are in out: one
// merged entry for a complete set, the parts that did arrive for an expired one. The caller holds
// merge_in_lock and must then unlink and free info.
int merge_check_parts(connectorchild_t *cc, merge_in_info_t *info, time_t now, pbuf_t *out) {
    bool missing = false;
    for (int i = 0; i < info->concatmax; i++)
        if (!pbuf_getat(info->parts, i)) missing = true;
    // The expiry second itself still counts as waiting: with expires 1010 an incomplete set is
    // kept at 1010 and given up at 1011. A complete set is merged however late it is.
    if (missing && now <= info->expires) return 0;
    if (missing) {
        for (int i = 0; i < info->concatmax; i++) {
            auto *rec = static_cast<merge_in_qe_and_id_t *>(pbuf_getat(info->parts, i));
            if (!rec || !rec->qe) continue;
            pbuf_append(out, rec->qe);
            // Detached so that freeing the set leaves the part alive for routing. The record keeps
            // its id, so the row is still deleted.
            rec->qe = nullptr;
        }
        return 1;
    }
    QE *merged = connector_createqe(connector_getdummychild(cc->connector));
    auto *first = static_cast<merge_in_qe_and_id_t *>(pbuf_getat(info->parts, 0));
    // The merged entry starts from the options of part 1, as far as connector_copyfrompart takes
    // them over; the two deleted below belong to a single part only.
    qe_foreach_option2(
        first->qe,
        [](qrp_option_t *o, void *arg) { connector_copyfrompart(o, static_cast<QE *>(arg)); },
        merged, 0);
    qe_option_delete(merged, QRP_KEY_MESSAGEIDIN);
    qe_option_delete(merged, QRP_KEY_ORIGINAL_UDH);
    pbuf_t parts;
    pbuf_init(&parts, info->concatmax, 8, PBUF_NOFREE);
    // The bodies are handed over in slot order, which is the sequence order, whatever order the
    // parts arrived in.
    for (int i = 0; i < info->concatmax; i++)
        pbuf_append(&parts, static_cast<merge_in_qe_and_id_t *>(pbuf_getat(info->parts, i))->qe);
    merge_bodies(cc, merged, &parts);
    pbuf_destroy(&parts);
    if (!merged->merged_parts) merged->merged_parts = pbuf_create(info->concatmax, 8, PBUF_NOFREE);
    for (int i = 0; i < info->concatmax; i++) {
        auto *rec = static_cast<merge_in_qe_and_id_t *>(pbuf_getat(info->parts, i));
        QE *part = rec->qe;
        rec->qe = nullptr;
        pbuf_append(merged->merged_parts, part);
        part->flags |= QE_FLAG_MERGED_PART;
        CLOG(cc, XLOG_DEBUG2, "%s: %s qe `%s' gets qe `%s' as part %d\n", __func__, ccname(cc),
             qe_id_s(merged), rec->id, i + 1);
        // route_one reads these ids back to send one rejection per part if the merged message
        // cannot be routed.
        qe_option_add(merged, QRP_KEY_PART_ID, rec->id);
        if (part->wants_dlr) {
            // One part asking for a report is enough for the merged message to ask for it, and the
            // kinds asked for by different parts add up.
            merged->wants_dlr |= part->wants_dlr;
            dlr_add(cc, part, part->wants_dlr);
        }
    }
    if (merged->udh) {
        // The merged message is no longer a part of anything, so the concatenation values copied
        // from a part must not survive.
        merged->udh->concatref = -1;
        merged->udh->concatmax = -1;
        merged->udh->concatseq = -1;
    }
    pbuf_append(out, merged);
    return 1;
}

// Called by the worker and after each added part. Finished sets are unlinked under the lock, while
// freeing and routing happen after it is released, so intake on this connector does not wait for
// the routing.
void merge_connector(connector_t *c, time_t now) {
    if (!c || !c->merge_in_entries) return;
    connectorchild_t *cc = connector_getdummychild(c);
    pbuf_t out, finished;
    pbuf_init(&out, 4, 8, PBUF_NOFREE);
    pbuf_init(&finished, 4, 8, PBUF_NOFREE);
    {
        mutex_guard_t g(c->merge_in_lock);
        for (int i = 0; i < pbuf_size(c->merge_in_entries); i++) {
            auto *info = static_cast<merge_in_info_t *>(pbuf_getat(c->merge_in_entries, i));
            if (info && merge_check_parts(cc, info, now, &out)) {
                // Unlinking leaves a hole instead of shifting the list, so the index stays right
                // during the loop; the holes are squeezed out before the lock is released.
                pbuf_putat(c->merge_in_entries, i, nullptr);
                pbuf_append(&finished, info);
            }
        }
        pbuf_compress(c->merge_in_entries);
    }
    // The rows go once their parts are in memory for good, before anything is routed.
    for (int i = 0; i < pbuf_size(&finished); i++)
        merge_in_info_free(static_cast<merge_in_info_t *>(pbuf_getat(&finished, i)));
    for (int i = 0; i < pbuf_size(&out); i++) route_one(c, static_cast<QE *>(pbuf_getat(&out, i)));
    pbuf_destroy(&finished);
    pbuf_destroy(&out);
}

// Fails only when the store cannot be opened. Without a worker it still returns 0: complete sets
// are merged as parts arrive, but an expired set then waits for the next part on its connector.
int merge_in_init(void) {
    store = ldb_open("merge");
    if (!store) {
        xlog(XLOG_ERROR, "%s: can't open the merge store\n", __func__);
        return -1;
    }
    time_t now = 0;
    xgettime(&now, nullptr);
    std::vector<loaded_part> loaded;
    ldb_foreach(store, load_row, &loaded);
    // Runs before the worker exists. A set whose last part is among the rows is merged and routed
    // right here.
    for (loaded_part &p : loaded) {
        connector_t *c = p.qe ? connector_getbyname(p.connector.c_str()) : nullptr;
        if (!c) {
            if (p.qe)
                xlog(XLOG_DEBUG, "%s: can't find connector `%s'\n", __func__, p.connector.c_str());
            // A part that cannot be merged any more is dropped with its row.
            if (p.qe) {
                delete_row(qe_id_s(p.qe));
                qe_free2(p.qe, 0);
            } else {
                // Here the connector field holds the row's key, see load_row.
                delete_row(p.connector.c_str());
            }
            continue;
        }
        merge_add_part(connector_getdummychild(c), p.qe, now);
    }
    state_lock = mutex_create();
    wait_list = list_create(LISTTYPE_LL, nullptr, PBUF_NOFREE);
    state = ZOTTHREADSTATE_NULL;
    if (zotthread_create(merge_worker, nullptr) != 0) {
        xlog(XLOG_ERROR, "%s: can't start the merge worker\n", __func__);
        // Tells merge_in_shutdown that there is no thread to wait for.
        state = ZOTTHREADSTATE_DEAD;
    }
    return 0;
}

// Must come before merge_in_cleanup, which destroys the lock and the list the worker uses.
void merge_in_shutdown(void) {
    xlog(XLOG_DEBUG2, "%s: enter\n", __func__);
    if (!state_lock) return;
    int s;
    {
        mutex_guard_t g(state_lock);
        // Copied so that the lock is free again when thread_stopone, which is given the same lock,
        // is called.
        s = state;
    }
    if (s != ZOTTHREADSTATE_DEAD) thread_stopone(state_lock, &state, wait_list);
    // Sets still incomplete stay in the store for the next start; only memory is released.
    for (int i = 0; connectors && i < pbuf_size(connectors); i++) {
        auto *c = static_cast<connector_t *>(pbuf_getat(connectors, i));
        if (!c || !c->merge_in_entries) continue;
        mutex_guard_t g(c->merge_in_lock);
        for (int j = 0; j < pbuf_size(c->merge_in_entries); j++) {
            auto *info = static_cast<merge_in_info_t *>(pbuf_getat(c->merge_in_entries, j));
            for (int k = 0; info && k < pbuf_size(info->parts); k++) {
                auto *rec = static_cast<merge_in_qe_and_id_t *>(pbuf_getat(info->parts, k));
                // Blanking the id makes delete_row skip the row when the set is freed just below,
                // so merge_in_init finds the part again.
                if (rec) rec->id[0] = 0;
            }
            merge_in_info_free(info);
        }
        pbuf_clear(c->merge_in_entries);
    }
}

// The pointers are cleared so that a second call, or a late merge_in_shutdown, finds nothing to
// do.
void merge_in_cleanup(void) {
    if (state_lock) mutex_destroy(state_lock);
    state_lock = nullptr;
    if (wait_list) list_destroy(wait_list);
    wait_list = nullptr;
    if (store) ldb_close(store);
    store = nullptr;
}

}  // extern "C"
