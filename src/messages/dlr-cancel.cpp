// Selections walk every record under dlr_lock and hold what they select; whatever reaches
// the engine (queue deletions, delete messages) goes after the lock is released, except the
// delete messages of a user's cancel, which are built under it from records nobody holds.
#include "connectors/connectorqueue.h"
#include "messages/dlr-cancel.h"

#include <string.h>

#include <unordered_set>

#include "connectors/connector.h"
#include "foundation/log.h"
#include "foundation/memory.h"
#include "foundation/vbuf.h"
#include "messages/dlr-log.h"
#include "messages/keyword.h"
#include "messages/queue.h"
#include "stores/dlr-db.h"
#include "stores/kwstore.h"

namespace {

// Gives NULL both for a missing address and for one without text. The returned text belongs to the
// address, so a caller that keeps it has to copy it.
const char *address_of(const typed_address_t *ta) {
    return (ta && ta->address) ? vbuf_tostring(ta->address) : nullptr;
}

// The address to cancel with: as sent, else as received, else as the canceller named it.
const char *pick(const char *sent, const typed_address_t *in, const char *asked) {
    // An empty text counts as absent at the first two steps: with sent "" and a received address
    // of "4912", the result is "4912". The last step hands back the canceller's text unchecked, so
    // the result can be NULL or empty. Nothing is copied here.
    if (nonempty(sent)) return sent;
    const char *a = address_of(in);
    if (nonempty(a)) return a;
    return asked;
}

// Zeroing the whole query first leaves owner and the three arrays NULL, which for owner means any
// sender's messages. The strings are borrowed and must outlive the query.
dlr_query_t make_query(connectorchild_t *cc, const char *sourceaddr, const char *destaddr,
                       const char *keyword) {
    dlr_query_t q = {};
    q.sourceaddr = sourceaddr;
    q.destaddr = destaddr;
    q.keyword = keyword;
    q.cc = cc;
    return q;
}

// Element free function of the array of fake records: freeing that array gives back the hold that
// the selection took on each of them.
void release_record(void *dlr) {
    dlr_release(static_cast<dlr_t *>(dlr));
}

// State of one walk over a user's records. The set only compares pointers, and it is filled while
// dlr_lock is held for the whole walk.
struct UserWalk {
    connectorchild_t *cc;
    const char *user;
    pbuf_t *messages;
    std::unordered_set<const dlr_t *> seen;  // a record filed twice is cancelled once
};

}  // namespace

extern "C" {

/* ---- descriptions ---- */

dlr_messageinfo_t *dlr_messageinfo_create(const char *id, const char *keyword) {
    // The zeroed allocation matters: flags of 0 means that freeing the description deletes no
    // queued message, and the pointers not set here are NULL.
    auto *info = static_cast<dlr_messageinfo_t *>(zot_calloc(1, sizeof(dlr_messageinfo_t)));
    info->id = xstrdup(id);
    info->keyword = xstrdup(keyword);
    return info;
}

// Takes over the caller's hold on the record without adding one; dlr_messageinfo_free gives it
// back. The caller must therefore not release the record itself afterwards.
dlr_messageinfo_t *dlr_messageinfo_create2(dlr_t *dlr, const char *id, const char *keyword) {
    dlr_messageinfo_t *info = dlr_messageinfo_create(id, keyword);
    info->dlr = dlr;
    return info;
}

dlr_messageinfo_t *dlr_messageinfo_create_full(dlr_t *dlr, const char *sourceaddr,
                                               const char *destaddr, const char *keyword) {
    if (!dlr) return nullptr;
    // The hold on a fake record goes with the array of fakes, which releases it. Putting the
    // record into the description as well would release one hold twice.
    bool fake = (dlr->flags & DLR_FLAG_FAKE) != 0;
    dlr_messageinfo_t *info = dlr_messageinfo_create2(fake ? nullptr : dlr, dlr->id, keyword);
    info->sourceaddr = xstrdup(pick(dlr->sourceaddr, dlr->sourceaddrin, sourceaddr));
    info->destaddr = xstrdup(pick(dlr->destaddr, dlr->destaddrin, destaddr));
    return info;
}

// Describes a message known only from the keyword store: no record is attached, the entry's kw
// becomes the id and its kw_out the keyword. qeid_s stays NULL when the entry's text is empty.
dlr_messageinfo_t *dlr_messageinfo_create_from_kwentry(const kwentry_t *entry) {
    if (!entry) return nullptr;
    dlr_messageinfo_t *info = dlr_messageinfo_create(entry->kw, entry->kw_out);
    info->sent_at = entry->sent_at;
    if (vbuf_length(&entry->qeid_s) > 0) info->qeid_s = xstrdup(vbuf_tostring(&entry->qeid_s));
    return info;
}

// Freeing is what carries out the cancel of a queued message, so an array of such descriptions
// must be freed after dlr_lock is released. The record goes back first, already marked cancelled
// by dlr_append_for_deletion, and only then is the message looked for by its id.
void dlr_messageinfo_free(dlr_messageinfo_t *info) {
    if (!info) return;
    dlr_release(info->dlr);
    info->dlr = nullptr;
    if ((info->flags & DLR_MESSAGEINFO_DELETE_QE) && nonempty(info->id)) {
        DLOG(XLOG_DEBUG2, "%s: %s looking for qe %s\n", __func__, ccname(info->cc), info->id);
        int status = 0;
        connector_t *found = nullptr;
        // The message may have moved on since the selection, so finding nothing is a normal
        // outcome and leaves only the description to free.
        QE *qe = connector_queue_extractid_anywhere(info->id, nullptr, 1, &status, &found, nullptr);
        if (qe) {
            DLOG(XLOG_DEBUG2, "%s: %s got qe %p for id %s on connector `%s'\n", __func__,
                 ccname(info->cc), (void *)qe, info->id,
                 found && found->name ? found->name : "none");
            // The deletion is reported through the connector on which the message was found; the
            // canceller's own connection stands in only when there is no such connector or it
            // gives no child.
            connectorchild_t *cc = found ? connector_getdummychild(found) : nullptr;
            if (!cc) cc = info->cc;
            connector_terminateqe(cc, qe, CONNECTOR_EVENT_DELETE, 0, QRP_STATUS_DELETED, 0);
        }
    }
    zot_free(info->id);
    zot_free(info->keyword);
    zot_free(info->destaddr);
    zot_free(info->sourceaddr);
    zot_free(info->qeid_s);
    zot_free(info);
}

void dlr_messageinfo_free_ptr(void *info) {
    dlr_messageinfo_free(static_cast<dlr_messageinfo_t *>(info));
}

/* ---- selection ---- */

const char *dlr_matching_keyword(dlr_query_t *q, dlr_t *r, int side) {
    if (!q || !r) return nullptr;
    // The destination may match in either form, as received or as sent. With received "0171" and
    // sent "49171", a query for either text selects the record and "0172" does not. A record that
    // has no sent destination is not rejected by this test.
    if (nonempty(q->destaddr)) {
        const char *in = address_of(r->destaddrin);
        if ((!in || strcmp(in, q->destaddr) != 0) && r->destaddr &&
            strcmp(r->destaddr, q->destaddr) != 0)
            return nullptr;
    }
    // The source is compared only with the address as sent, and a record without one passes.
    if (nonempty(q->sourceaddr) && r->sourceaddr && strcmp(r->sourceaddr, q->sourceaddr) != 0)
        return nullptr;
    // The comparison uses the first id that is not NULL: the originator's, then the SMSC's, then
    // the message's own.
    const char *id = r->keywordin ? r->keywordin : r->keyword ? r->keyword : r->id;
    // An empty id is still an id: it must not widen a cancel or modify to every record.
    if (q->keyword && (!id || strcmp(id, q->keyword) != 0)) return nullptr;
    // The id returned may differ from the one compared. With keywordin "m1" and keyword "77", a
    // query for "m1" selects the record, and the SMSC side gets "77" while the incoming side gets
    // "m1".
    if (side == DLR_MATCH_SMSC && r->keyword) return r->keyword;
    return id;
}

// Needs dlr_lock and a hold on the record taken by the caller. That hold passes to exactly one
// owner: the description, or for a fake record the array of fakes.
void dlr_append_for_deletion(dlr_query_t *q, dlr_t *r, const char *keyword) {
    if (r->keyword) {
        // The SMSC holds the message: the cancel goes there under the SMSC's id.
        dlr_messageinfo_t *info =
            dlr_messageinfo_create_full(r, q->sourceaddr, q->destaddr, r->keyword);
        pbuf_append(q->forwarded, info);
        if (r->flags & DLR_FLAG_FAKE) {
            // Nobody waits for its reports: the record goes with the cancel.
            r->flags |= DLR_FLAG_FREEIT;
            // The mark set above takes effect when the array of fakes is freed, after the walk, so
            // the record is not removed while the walk is still passing over it.
            pbuf_append(q->fakes, r);
        }
        return;
    }
    // Still queued here: deleted from its queue, and cancelled at the SMSC should the SMSC's
    // acceptance arrive all the same.
    // Saved with the record (at its release): a restart before the acceptance must still
    // forward the cancel.
    r->flags |= DLR_FLAG_CANCELLED | DLR_FLAG_DIRTY;
    dlr_messageinfo_t *info = dlr_messageinfo_create2(r, r->id, keyword);
    info->flags |= DLR_MESSAGEINFO_DELETE_QE;
    info->cc = q->cc;
    pbuf_append(q->result, info);
}

// Returns 1 for skipped and for selected records alike, so the result says nothing about a match;
// what was found is in the query's arrays.
int dlr_delete_entry(dlr_t *r, void *arg) {
    auto *q = static_cast<dlr_query_t *>(arg);
    const char *kw = dlr_matching_keyword(q, r, DLR_MATCH_SMSC);
    if (!kw) return 1;
    // One account cancels its own messages only (a message without a sender is nobody's).
    if (q->owner && (!r->xusername || strcmp(r->xusername, q->owner) != 0)) return 1;
    DLOG(XLOG_DEBUG2, "%s: found dlr for qe %s\n", __func__, nn(r->id));
    DLOG(XLOG_DEBUG2, "%s: dlr %s busy %d freeit %d fake %d\n", __func__, nn(r->id), r->busy,
         (r->flags & DLR_FLAG_FREEIT) ? 1 : 0, (r->flags & DLR_FLAG_FAKE) ? 1 : 0);
    // A record that another operation holds, or that is already on its way out, is left alone. The
    // count is therefore exactly 1 after the next line, and this cancel is the only holder.
    if (r->busy > 0 || (r->flags & DLR_FLAG_FREEIT)) return 1;
    r->busy++;
    dlr_append_for_deletion(q, r, kw);
    return 1;
}

pbuf_t *dlr_delete_qe(connectorchild_t *cc, const char *sourceaddr, const char *destaddr,
                      const char *keyword, pbuf_t **forwarded) {
    return dlr_delete_qe_of(cc, nullptr, sourceaddr, destaddr, keyword, forwarded);
}

pbuf_t *dlr_delete_qe_of(connectorchild_t *cc, const char *owner, const char *sourceaddr,
                         const char *destaddr, const char *keyword, pbuf_t **forwarded) {
    DLOG(XLOG_DEBUG2, "%s: %s enter, sourceaddr `%s', destaddr `%s', keyword `%s'\n", __func__,
         ccname(cc), nn(sourceaddr), nn(destaddr), nn(keyword));
    dlr_query_t q = make_query(cc, sourceaddr, destaddr, keyword);
    q.owner = owner;
    q.result = pbuf_create(4, 8, dlr_messageinfo_free_ptr);
    q.forwarded = pbuf_create(4, 8, dlr_messageinfo_free_ptr);
    q.fakes = pbuf_create(4, 8, release_record);
    dlr_lock();
    dlr_foreach_locked(dlr_delete_entry, &q);
    dlr_unlock();
    // Gets the same query, arrays included, once the lock is free, and before the arrays are
    // counted and handed over.
    dlr_db_delete(&q);
    DLOG(XLOG_DEBUG2, "%s: %s done, found %d records, %d forwarded, %d fake dlrs\n", __func__,
         ccname(cc), pbuf_size(q.result), pbuf_size(q.forwarded), pbuf_size(q.fakes));
    // Releases the fake records. Their descriptions in the forwarded array are unaffected, since
    // they hold copies of the texts and no pointer to the record.
    pbuf_free(q.fakes);
    // A caller that passes no place for the forwarded descriptions gets them freed here: the
    // records are given back and no cancel goes to the SMSC for them.
    if (forwarded)
        *forwarded = q.forwarded;
    else
        pbuf_free(q.forwarded);
    return q.result;
}

// Only reads the descriptions; the array and the holds in it remain the caller's to free. A
// description for which no delete message can be built is passed over and the rest still go out.
void dlr_forward_cancel(connectorchild_t *cc, pbuf_t *forwarded, int ton, int npi) {
    for (int i = 0; i < pbuf_size(forwarded); i++) {
        auto *info = static_cast<dlr_messageinfo_t *>(pbuf_getat(forwarded, i));
        if (!info) continue;
        QE *qe = connector_build_forward_delete_qe(cc, info, ton, npi);
        if (qe) connector_handle_received(cc, qe, nullptr, nullptr);
    }
}

/* ---- the cancel of a user's messages ---- */

void dlr_append_delete_qe(pbuf_t *messages, QE *qe) {
    if (messages && qe) pbuf_append(messages, qe);
}

int dlr_delete_for_username(dlr_t *r, void *arg) {
    auto *w = static_cast<UserWalk *>(arg);
    // A record without a keyword has no SMSC id to cancel by, so messages not yet accepted are
    // left out, as are those without a sender.
    if (!r || !r->keyword || !r->xusername || strcmp(r->xusername, w->user) != 0) return 1;
    if (!w->seen.insert(r).second) return 1;
    DLOG(XLOG_DEBUG2, "%s: %s matched username for dlr `%s' / `%s'\n", __func__, ccname(w->cc),
         nn(r->id), r->keyword);
    QE *qe = connector_createqe(w->cc);
    if (!qe) return 1;
    qe_option_replaceint(qe, QRP_KEY_MSGTYPE, DLR_MSGTYPE_DELETE);
    // An address the record lacks is passed on as an empty buffer. The buffers are only needed for
    // the call that formats the addresses and are freed right after it.
    vbuf_t src, dst;
    vbuf_init0(&src);
    vbuf_init0(&dst);
    if (r->sourceaddr) vbuf_append(&src, r->sourceaddr);
    if (r->destaddr) vbuf_append(&dst, r->destaddr);
    connector_setformattedaddresses(w->cc, qe, &src, &dst);
    vbuf_freeptr(&src);
    vbuf_freeptr(&dst);
    qe_option_replace(qe, QRP_KEY_MESSAGEID, r->keyword);
    DLOG(XLOG_DEBUG, "%s: %s cancel source `%s' dest `%s' smscid `%s\n", __func__, ccname(w->cc),
         nn(r->sourceaddr), nn(r->destaddr), r->keyword);
    dlr_append_delete_qe(w->messages, qe);
    return 1;
}

// The keyword walk hands over a whole array of records at a time, so the same record can turn up
// in several calls; the set in the walk's state spans all of them.
int dlr_delete_for_username_in_pbuf(pbuf_t *records, void *arg) {
    for (int i = 0; i < pbuf_size(records); i++)
        dlr_delete_for_username(static_cast<dlr_t *>(pbuf_getat(records, i)), arg);
    return 1;
}

void dlr_delete_for_user(connectorthread_t *ct) {
    // Without this test an empty user name would compare equal to the empty sender name of a
    // record and cancel messages of nobody in particular.
    if (!ct || !ct->username || vbuf_length(ct->username) == 0) return;
    UserWalk w;
    w.cc = ct->cc;
    w.user = vbuf_tostring(ct->username);
    // The array never frees its elements: each message is handed to the engine below, and freeing
    // the array drops just the pointers.
    w.messages = pbuf_create(4, 8, PBUF_NOFREE);
    DLOG(XLOG_DEBUG, "%s: %s deleting messages for user `%s'\n", __func__, ccname(w.cc), w.user);
    dlr_lock();
    dlr_foreach_keyword_locked(dlr_delete_for_username_in_pbuf, &w);
    // Runs under the same lock as the walk and adds to the same array, so messages from both
    // sources go out together in the loop below.
    dlr_db_delete_for_user(w.cc, w.messages);
    dlr_unlock();
    for (int i = 0; i < pbuf_size(w.messages); i++)
        connector_handle_received(w.cc, static_cast<QE *>(pbuf_getat(w.messages, i)), nullptr,
                                  nullptr);
    pbuf_free(w.messages);
}

/* ---- modify ---- */

int dlr_modify_entry(dlr_t *r, void *arg) {
    // Only whether an id comes back matters here; the id itself is not used.
    auto *q = static_cast<dlr_query_t *>(arg);
    if (!dlr_matching_keyword(q, r, DLR_MATCH_INCOMING)) return 1;
    // Held whatever its state: the change applies to a record another operation holds too,
    // and a removal then happens at its holder's release.
    r->busy++;
    pbuf_append(q->result, r);
    DLOG(XLOG_DEBUG2, "%s: found dlr for qe %s\n", __func__, nn(r->id));
    DLOG(XLOG_DEBUG2, "%s: dlr %s busy %d freeit %d\n", __func__, nn(r->id), r->busy,
         (r->flags & DLR_FLAG_FREEIT) ? 1 : 0);
    return 1;
}

void dlr_modify(connectorchild_t *cc, const char *sourceaddr, const char *destaddr,
                const char *keyword, int value) {
    DLOG(XLOG_DEBUG2, "%s: %s enter value %d\n", __func__, ccname(cc), value);
    dlr_query_t q = make_query(cc, sourceaddr, destaddr, keyword);
    // The array does not own the records, so the holds taken in dlr_modify_entry are given back
    // one by one at the end. Those holds also keep the pointers valid while the lock is let go and
    // taken again.
    q.result = pbuf_create(4, 8, PBUF_NOFREE);
    dlr_lock();
    dlr_foreach_locked(dlr_modify_entry, &q);
    DLOG(XLOG_DEBUG2, "%s: %s found %d matching dlr's\n", __func__, ccname(cc),
         pbuf_size(q.result));
    dlr_unlock();
    dlr_lock();
    for (int i = 0; i < pbuf_size(q.result); i++) {
        auto *r = static_cast<dlr_t *>(pbuf_getat(q.result, i));
        // Zero is tested first, because a plain bit test would treat it as "not fake". So 0 marks
        // for removal, a value with the fake bit sets the mark, and any other non-zero value
        // clears it.
        if (value == 0)
            r->flags |= DLR_FLAG_FREEIT;
        else if (value & DLRVALUE_FAKE)
            r->flags |= DLR_FLAG_FAKE;
        else
            r->flags &= ~DLR_FLAG_FAKE;
    }
    dlr_unlock();
    // Released only after every flag is set and the lock is free, since a record marked for
    // removal goes at its last release.
    for (int i = 0; i < pbuf_size(q.result); i++)
        dlr_release(static_cast<dlr_t *>(pbuf_getat(q.result, i)));
    pbuf_free(q.result);
    DLOG(XLOG_DEBUG2, "%s: %s done\n", __func__, ccname(cc));
}

// The lookup returns the record held. That hold keeps it alive from the change of the flag under
// the lock through the save, which runs outside the lock, until the release.
void dlr_setfakeforqe(connectorchild_t *cc, QE *qe, int fake) {
    DLOG(XLOG_DEBUG, "%s: %s enter for qe %s, new fake status %d\n", __func__, ccname(cc),
         qe_id_s(qe), fake);
    dlr_t *d = dlr_extractbyqe(qe);
    if (!d) {
        DLOG(XLOG_DEBUG2, "%s: %s done for qe %s, dlr not found\n", __func__, ccname(cc),
             qe_id_s(qe));
        return;
    }
    dlr_lock();
    if (fake)
        d->flags |= DLR_FLAG_FAKE;
    else
        d->flags &= ~DLR_FLAG_FAKE;
    dlr_unlock();
    dlr_save(d);
    dlr_release(d);
    DLOG(XLOG_DEBUG2, "%s: %s done for qe %s\n", __func__, ccname(cc), qe_id_s(qe));
}

void dlr_removeforqe(connectorchild_t *cc, QE *qe) {
    DLOG(XLOG_DEBUG, "%s: %s enter for qe %s\n", __func__, ccname(cc), qe_id_s(qe));
    dlr_t *d = dlr_extractbyqe(qe);
    if (!d) {
        DLOG(XLOG_DEBUG2, "%s: %s done for qe %s, dlr not found\n", __func__, ccname(cc),
             qe_id_s(qe));
        return;
    }
    dlr_remove(d);  // held: marked, and removed at the release
    dlr_release(d);
    DLOG(XLOG_DEBUG2, "%s: %s done for qe %s\n", __func__, ccname(cc), qe_id_s(qe));
}

// Compares the request stored in the message, 0 when there is none, with the wanted one, and
// changes message and record together. Two non-zero values that agree on the fake bit but differ
// elsewhere fall through all branches and change nothing.
void dlr_modify_status(connectorchild_t *cc, QE *qe, dlrvalue_t wanted) {
    if (!qe) return;
    dlrvalue_t current = qe_option_getint(qe, QRP_KEY_DLR, 0);
    DLOG(XLOG_DEBUG2, "%s: %s qe-dlr %d nrq+force/default %d\n", __func__, ccname(cc), current,
         wanted);
    if (wanted == current) return;
    // The exclusive or leaves the bits that differ, so this branch is taken exactly when the fake
    // bit is to be switched on or off, and it comes before the tests for zero.
    if ((wanted ^ current) & DLRVALUE_FAKE) {
        dlr_setfakeforqe(cc, qe, (wanted & DLRVALUE_FAKE) ? 1 : 0);
        qe_option_replaceint(qe, QRP_KEY_DLR, wanted);
    } else if (current == 0) {
        qe_option_replaceint(qe, QRP_KEY_DLR, wanted);
        dlr_add(cc, qe, wanted);
    } else if (wanted == 0) {
        dlr_removeforqe(cc, qe);
        qe_option_replaceint(qe, QRP_KEY_DLR, 0);
    }
}

}  // extern "C"
