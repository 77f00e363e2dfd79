// Operations on their way to the peer: the writer writes them within the session's send
// window (fixed, or adapting to the measured rate), records each request as outstanding
// until its response is matched or it expires, and numbers operations per protocol. Also
// sends one entry through the splitter and the driver, and decides its outcome once every
// PDU has its answer.
// It owns an instance's operations from their encoding to their answer: those waiting for
// the writer (pending_messages and pending_replies, each under its own lock), the requests
// outstanding (opssent, under opssent_lock; pending_messages_lock -> opssent_lock) and the
// writer's batch of one turn, which is the writing thread's own.
// Failures: a write that fails says whether the connection is gone or the write failed
// otherwise (send_pending_t; the drivers' push calls get -2 or -1), and an entry the
// session ended under goes back to its queue untried; a request without an answer within
// OPSENTEXPIRES ends the session with a warning in the general log (repeats summarised), and an
// answer that matches no outstanding request is logged as a warning and dropped.
#include <errno.h>
#include <limits.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "connectors/connector-complete.h"
#include "connectors/connector-intake.h"
#include "connectors/connector-log.h"
#include "connectors/connector-pacing.h"
#include "connectors/connector-route.h"
#include "connectors/connector-session.h"
#include "connectors/connector-split.h"
#include "connectors/connector-window.h"
#include "connectors/connector.h"
#include "connectors/connector-logline.h"
#include "connectors/connectorqueue.h"
#include "connectors/csm.h"
#include "connectors/qeutil.h"
#include "connectors/routelog.h"
#include "foundation/domain.h"
#include "foundation/io.h"
#include "foundation/bytes.h"
#include "foundation/log.h"
#include "foundation/memory.h"
#include "foundation/periodic.h"
#include "foundation/vbufenc.h"
#include "messages/dlr.h"
#include "messages/keyword.h"
#include "messages/queue.h"
#include "stores/kwstore.h"
#include "stores/ldb.h"

namespace {

bool connected(connectorthread_t *ct) {
    return ct->state == ZOTTHREADSTATE_BOUND || ct->state == ZOTTHREADSTATE_CONNECTED;
}

// The window in force: the adaptive size while the instance measures one, else the
// connector's fixed window of the snapshot.
int window_of(connectorthread_t *ct) {
    connectorchild_t *cc = ct->cc;
    // No adaptive window, the common case, is told without the lock: the record is set and
    // cleared under it by atomic stores, and only read under it.
    if (!__atomic_load_n(&cc->wsinfo, __ATOMIC_ACQUIRE)) return ct->opsmaxoutstanding;
    mutex_guard_t g(cc->threadlock);
    return cc->wsinfo ? cc->wsinfo->ws : ct->opsmaxoutstanding;
}

// Drops the outstanding requests of one entry (its other PDUs) from the instance; how many.
int drop_outstanding_of(connectorchild_t *cc, QE *qe) {
    qe_select_t sel{cc, qe};
    mutex_guard_t g(cc->opssent_lock);
    return pbuf_removebyfunc2(cc->opssent, clear_same_qe, &sel, PBUF_NOFREE, 1);
}

// Whether the instance's session has ended under the writer: a driver refuses what it is
// handed then (the session is no longer bound, or its connection is gone).
bool session_gone(connectorchild_t *cc) {
    return !connector_state_bound_or_connected(cc_getstate(cc)) ||
           (cc_getflags(cc) & CC_FLAG_ABORT) || cc_socket_closed(cc);
}

// An entry none of whose requests is to be answered any more: it goes back to its queue as
// it was when no part of it reached the peer whole (no try of it), and is retried as a tried
// one when a part did. fn names the caller in the log line; partly and unwritten say when.
void give_back(connectorchild_t *cc, QE *qe, const char *fn, const char *partly,
               const char *unwritten) {
    if (drop_outstanding_of(cc, qe) > 0) {
        CLOG(cc, XLOG_INFO, "%s: %s qe `%s' partly written%s, retried\n", fn, ccname(cc),
             qe_id_s(qe), partly);
        connector_retryqe(cc, qe);
    } else {
        CLOG(cc, XLOG_INFO, "%s: %s qe `%s' not written%s: back to its queue\n", fn, ccname(cc),
             qe_id_s(qe), unwritten);
        connector_clearcurrent(cc, qe);
        retryornotbusy(qe, cc);
    }
}

// A request taken off the waiting list that could not be written: nobody else will answer
// for its entry, so the entry's other PDUs are dropped and it goes back for retry. The
// caller holds the list's lock, so the entry's other waiting operations are taken out of
// that list directly.
void hand_back(connectorthread_t *ct, pbuf_t *list, qepdu_t *pdu) {
    connectorchild_t *cc = ct->cc;
    QE *qe = pdu->qe;
    qepdu_free(pdu);
    if (!qe) return;
    CLOG(cc, XLOG_DEBUG, "%s: %s qe `%s' at %p could not be written\n", __func__, ccname(cc),
         qe_id_s(qe), static_cast<void *>(qe));
    for (int i = 0; i < pbuf_size(list); i++) {
        auto *op = static_cast<oppending_t *>(pbuf_getat(list, i));
        if (!op || !op->qepdu || op->qepdu->qe != qe) continue;
        qepdu_free(op->qepdu);
        oppending_free(op);
        pbuf_putat(list, i, nullptr);
    }
    pbuf_compress(list);
    // Never seen by the peer, it is no try of the entry, unless another part went out.
    give_back(cc, qe, __func__, "", "");
}

// An entry whose waiting operations are taken out, with its id looked up once for the whole
// list.
struct qe_pending_select {
    connectorchild_t *cc;
    QE *qe;
    const char *id;
};

int oppending_for_qe(oppending_t *op, void *arg) {
    auto *a = static_cast<qe_pending_select *>(arg);
    if (!op->qepdu || !op->qepdu->qe) return 0;
    if (op->qepdu->qe != a->qe) {
        // Another copy of the same entry matches by its id; entries without one share only
        // the empty text and are never taken for each other.
        if (!*a->id) return 0;
        const char *other = qe_id_s(op->qepdu->qe);
        if (other[0] != a->id[0] || strcmp(other, a->id) != 0) return 0;
    }
    CLOG(a->cc, XLOG_DEBUG2, "%s: %s remove oppending for trn %d with qepdu at %p for qe `%s'\n",
         __func__, ccname(a->cc), op->trn, static_cast<void *>(op->qepdu), qe_id_s(a->qe));
    qepdu_free(op->qepdu);
    oppending_free(op);
    return 1;
}

bool names_entry(const oppending_t *op) {
    return op->qepdu && op->qepdu->qe;
}

// Takes an entry's operations out of one waiting list. Most entries complete with none there
// (a receipt's answer to the SMSC names no entry): a list counted at none is neither locked
// nor walked, and a walk leaves the list counted exactly. The count is read before the lock
// as the walk itself always was: an operation for the entry put there by another thread
// at the same time was never sure to be seen.
void remove_entry_from(pbuf_t *list, mutex_t *lock, int *named, qe_pending_select *sel) {
    if (__atomic_load_n(named, __ATOMIC_ACQUIRE) == 0) return;
    mutex_guard_t g(lock);
    if (*named == 0 || !list) return;
    int left = 0;
    bool taken = false;
    for (int i = 0; i < list->used; i++) {
        auto *op = static_cast<oppending_t *>(list->ptr[i]);
        if (!op) continue;
        if (oppending_for_qe(op, sel)) {
            list->ptr[i] = nullptr;
            taken = true;
        } else if (names_entry(op)) {
            left++;
        }
    }
    if (taken) pbuf_compress(list);
    __atomic_store_n(named, left, __ATOMIC_RELEASE);
}

// Every PDU written travels in an operation record with a 4 KB inline buffer, made on the
// sending thread and often freed on another. Taken from the heap each time, such records cost
// more than the rest of the write (the allocator sorts its large free chunks on every request),
// so freed records are kept for the next operation.
struct op_records;
using op_stock = ReuseStock<op_records>;
// The records of requests awaiting their response: made by the writer, freed by the reader.
struct sent_records;
using opsent_stock = ReuseStock<sent_records>;

// What one turn of a writer has written so far, sent in one system call when the turn ends
// or before it sleeps, so that a full window leaves in one write instead of one per PDU. The
// batch belongs to the writing thread and its instance; each request remembers its record
// and where its bytes end, so that a failed write knows which requests went out whole.
struct batched_request {
    size_t end;
    opsent_t *ops;
};

struct write_batch {
    connectorchild_t *cc = nullptr;  // the instance whose turn collects; none: writes go out
    std::string bytes;
    std::vector<batched_request> requests;
    int failed = 0;  // a failed flush: the turn's later writes fail alike
    int failed_errno = 0;
    // What the stores must have written before the bytes go out: every held record (a reply
    // to a client), or those up to a flush mark (the entries' marks, what was held when a
    // reply to a message centre was handed over) and the thread's own.
    bool flush_all = false;
    long flush_upto = 0;
    // Where the replies that say yes lie in `bytes` (start, end): a positive answer stands for
    // records on disk, so when the flush before the write fails they are left out.
    std::vector<std::pair<size_t, size_t>> positive;
    std::vector<std::pair<void (*)(void *), void *>> after;  // due once the bytes are written
    // The flush failed under the answers of a client's messages: their entries, not yet in a
    // queue, are refused instead of joining their queues, and their answers say so.
    bool refuse_entries = false;
};

thread_local write_batch turn_batch;

// After-write calls of operations this thread has written or dropped, run by
// cc_run_after_writes once no instance lock is held.
thread_local std::vector<std::pair<void (*)(void *), void *>> after_writes_due;
// Set while the after-write calls of a turn's write run, once that write's records are out.
thread_local bool after_written_write = false;

// A request depends on what its entry's makers held (the entry's mark). A reply acknowledges
// what the thread answering held for it, which was held before the reply was handed to the
// writer: a reply to a client waits for everything held, as every write of a client's
// connector did before there were marks; one to a message centre for what was held when it
// was handed over (or, written without being handed over, when it joined the write).
void note_dependencies(write_batch *b, const connector_t *c, const oppending_t *op, bool request) {
    if (request) {
        const QE *qe = op->qepdu ? op->qepdu->qe : nullptr;
        if (qe && qe->ldb_mark > b->flush_upto) b->flush_upto = qe->ldb_mark;
    } else if (c->type == CONNECTOR_TYPE_INCOMING) {
        b->flush_all = true;
    } else {
        b->flush_upto = std::max(b->flush_upto, op->marked ? op->ldb_mark : ldb_flush_mark());
    }
}

// Whether a reply tells the peer that something was taken. An SMPP response says so with a
// command_status of 0; a reply of another protocol is taken to say so (its dependence on the
// stores is what the write waits for).
bool reply_says_yes(const connector_t *c, const oppending_t *op) {
    if (c->protocol != PROTOCOL_SMPP) return true;
    if (vbuf_length(&op->vbuf) < 16) return false;
    const auto *p = reinterpret_cast<const unsigned char *>(op->vbuf.ptr);
    return (p[4] & 0x80) && (p[8] | p[9] | p[10] | p[11]) == 0;
}

// An SMPP answer to a message (submit_sm_resp, deliver_sm_resp, data_sm_resp) that says it was
// taken under the id of an entry refused (ids), turned into the answer of a message the store
// could not keep (ESME_RMSGQFUL, no body), appended to out; false (nothing appended) for any
// other PDU (an answer for a part kept to be merged, say, whose id is its own).
bool append_refusal(std::string &out, const std::string &bytes, size_t start, size_t end,
                    const std::vector<std::string> &ids) {
    if (end - start < 17) return false;
    const auto *p = reinterpret_cast<const unsigned char *>(bytes.data() + start);
    uint32_t id = bytes_get_be32(p + 4);
    if (id != 0x80000004u && id != 0x80000005u && id != 0x80000103u) return false;
    // The body begins with the message id, NUL-terminated.
    const char *text = bytes.data() + start + 16;
    size_t n = strnlen(text, end - start - 16);
    if (n == end - start - 16 ||
        std::find(ids.begin(), ids.end(), std::string_view(text, n)) == ids.end())
        return false;
    unsigned char pdu[16];
    memcpy(pdu, p, sizeof pdu);
    const unsigned char length[4] = {0, 0, 0, 16}, rmsgqful[4] = {0, 0, 0, 0x14};
    memcpy(pdu, length, 4);
    memcpy(pdu + 8, rmsgqful, 4);
    out.append(reinterpret_cast<const char *>(pdu), sizeof pdu);
    return true;
}

// The flush before the write failed: the positive replies are left out (the records they stand
// for are not on disk: no answer rather than a yes that a restart would break), the rest of
// the bytes goes out, requests' ends moved along. The write's entries of ids are refused
// instead of joining their queues (ct_batch_flush), and the positive answers naming them become
// refusals.
void drop_positive(write_batch *b, connectorchild_t *cc, const std::vector<std::string> &ids) {
    if (b->positive.empty()) return;
    // The store's failing state is in the general log once; this line would come each turn.
    CLOG(cc, XLOG_DEBUG,
         "%s: %s %zu positive answers not sent (%zu entries refused): the store could not write "
         "them\n",
         __func__, ccname(cc), b->positive.size(), ids.size());
    std::string kept;
    kept.reserve(b->bytes.size());
    size_t at = 0, removed = 0, r = 0;
    for (const auto &[start, end] : b->positive) {
        for (; r < b->requests.size() && b->requests[r].end <= start; r++)
            b->requests[r].end -= removed;
        kept.append(b->bytes, at, start - at);
        size_t before = kept.size();
        if (!ids.empty()) append_refusal(kept, b->bytes, start, end, ids);
        removed += (end - start) - (kept.size() - before);
        at = end;
    }
    for (; r < b->requests.size(); r++) b->requests[r].end -= removed;
    kept.append(b->bytes, at, std::string::npos);
    b->bytes.swap(kept);
    b->positive.clear();
}

write_batch *batch_for(connectorthread_t *ct) {
    return ct && ct->cc && turn_batch.cc == ct->cc ? &turn_batch : nullptr;
}

// Takes a request's record out of the instance's outstanding list, when it is still there.
opsent_t *take_recorded(connectorchild_t *cc, opsent_t *ops) {
    mutex_guard_t g(cc->opssent_lock);
    for (int i = 0; i < pbuf_size(cc->opssent); i++) {
        if (pbuf_getat(cc->opssent, i) != ops) continue;
        pbuf_putat(cc->opssent, i, nullptr);
        pbuf_compress(cc->opssent);
        return ops;
    }
    return nullptr;
}

// A reader taking several frames of one read wakes the writer once, after the last of them,
// so that the writer finds every answer of the read and refills the window in one turn. An
// instance with a session state machine gets each event as it comes.
thread_local connectorchild_t *wakeups_held = nullptr;
thread_local int wakeup_owed = -1;

void wake(connectorchild_t *cc, int event) {
    if (cc && cc == wakeups_held) {
        wakeup_owed = event;
        return;
    }
    cc_wakeup(cc, event);
}

// Entries whose every PDU has been answered by a frame of the read being taken. They are
// completed after the writer has been woken, so that it refills the window while the reader
// logs, reports and frees them, instead of waiting for all of that first.
struct answered_entry {
    connectorthread_t *ct;
    QE *qe;
    unsigned long operation;
    int status;
    int respstatus;
    bool has_text;
    std::string text;
    int eventflags;
};
thread_local std::vector<answered_entry> answered;

void complete_answered_entry(connectorthread_t *ct, QE *qe, unsigned long operation, int status,
                             int respstatus, const char *errortext, int eventflags) {
    connectorchild_t *cc = ct->cc;
    if (qe->dlr_post_response)
        qe->dlr_post_response(cc, qe, respstatus);
    else if (qe->post_response)
        qe->post_response(cc, qe, respstatus);
    connector_after_send(ct, qe, operation, status, errortext, eventflags);
}

void give_owed_wakeup() {
    if (wakeups_held && wakeup_owed >= 0) {
        cc_wakeup(wakeups_held, wakeup_owed);
        wakeup_owed = -1;
    }
}

// Gives the wake-up owed so far and completes the answered entries, in the order they were
// answered.
void settle_answered() {
    give_owed_wakeup();
    // Completing may lead to more answers (a retry, a report): the list is taken before its
    // entries are completed, until none is left.
    std::vector<answered_entry> done;
    while (!answered.empty()) {
        done.clear();
        done.swap(answered);
        for (answered_entry &a : done)
            complete_answered_entry(a.ct, a.qe, a.operation, a.status, a.respstatus,
                                    a.has_text ? a.text.c_str() : nullptr, a.eventflags);
    }
    done.clear();
    answered.swap(done);  // keeps the storage for the next read
}

struct pending_test {
    int (*test)(oppending_t *op, void *arg);
    void *arg;
};

int pending_test_cb(void *obj, void *arg) {
    auto *t = static_cast<pending_test *>(arg);
    return t->test(static_cast<oppending_t *>(obj), t->arg);
}

// send_pending_code - a write's result as the drivers' push calls are given it: 0 written or
// queued, -2 the connection gone, -1 any other failure
int send_pending_code(send_pending_t r) {
    switch (r) {
        case SEND_PENDING_SENT:
        case SEND_PENDING_QUEUED:
            return 0;
        case SEND_PENDING_GONE:
            return -2;
        case SEND_PENDING_NOT_CONNECTED:
        case SEND_PENDING_IO_ERROR:
            break;
    }
    return -1;
}

}  // namespace

extern "C" {

oppending_t *oppending_create(void) {
    auto *op = static_cast<oppending_t *>(op_stock::take());
    // The inline buffer is written before it is read: only the header starts cleared.
    if (!op) op = static_cast<oppending_t *>(zot_malloc(sizeof(oppending_t)));
    memset(op, 0, offsetof(oppending_t, databuf));
    op->databuf[0] = 0;
    vbuf_initbuf(&op->vbuf, op->databuf, sizeof(op->databuf));
    return op;
}

void oppending_free(oppending_t *op) {
    if (!op) return;
    if (op->after_write) after_writes_due.emplace_back(op->after_write, op->after_write_arg);
    op->after_write = nullptr;
    vbuf_freeptr(&op->vbuf);
    op_stock::give(op);
}

void opsent_free(opsent_t *ops) {
    if (!ops) return;
    qepdu_free(ops->qepdu);
    profiling_release(&ops->profdata);
    opsent_stock::give(ops);
}

void cc_add_pending(connectorchild_t *cc, oppending_t *op, int event) {
    if (!(op->flags & OP_FLAG_REQUEST)) {
        if (!connector_intake_hold_reply(cc, op)) cc_add_pending_replies(cc, &op, 1, event);
        return;
    }
    {
        mutex_guard_t g(cc->pending_messages_lock);
        pbuf_append(cc->pending_messages, op);
        if (names_entry(op)) __atomic_add_fetch(&cc->pending_messages_named, 1, __ATOMIC_RELEASE);
    }
    wake(cc, event);
}

void cc_add_pending_replies(connectorchild_t *cc, oppending_t *const *ops, int n, int event) {
    if (n <= 0) return;
    // One mark serves them all: what they answer for was held before the first of them.
    long mark = ldb_flush_mark();
    int named = 0;
    for (int i = 0; i < n; i++) {
        ops[i]->ldb_mark = mark;
        ops[i]->marked = 1;
        if (names_entry(ops[i])) named++;
    }
    {
        mutex_guard_t g(cc->pending_replies_lock);
        for (int i = 0; i < n; i++) pbuf_append(cc->pending_replies, ops[i]);
        if (named) __atomic_add_fetch(&cc->pending_replies_named, named, __ATOMIC_RELEASE);
    }
    wake(cc, event);
}

int ct_add_pending(connectorthread_t *ct, oppending_t *op) {
    connectorchild_t *cc = ct->cc;
    CLOG(cc, XLOG_DEBUG2, "%s: %s pdu %s a reply, ct is reader? %s writer? %s\n", __func__,
         ccname(cc), (op->flags & OP_FLAG_REQUEST) ? "wants" : "does not want",
         (ct->flags & 1) ? "yes" : "no", (ct->flags & 2) ? "yes" : "no");
    if (ct->flags & 2) {
        connector_send_replies(ct);
        // The peer's unbind is marked before its answer is queued: an entry's request that would
        // follow that answer onto the wire, where the peer no longer reads, waits unwritten
        // instead, and the session's close gives the entry back to its queue untried.
        // So does one that would follow our own logout.
        if ((op->flags & OP_FLAG_REQUEST) && op->qepdu && cc_session_ending(cc)) {
            cc_add_pending(cc, op, CSM_EVENT_DATA_TO_SEND);
            return 0;
        }
        return send_pending_code(connector_send_pending(ct, op, 1));
    }
    cc_add_pending(cc, op, CSM_EVENT_DATA_TO_SEND);
    return 0;
}

int cc_opssent_append(connectorchild_t *cc, opsent_t *ops) {
    CLOG(cc, XLOG_DEBUG2, "%s: %s waiting for the opssent_lock at %p\n", __func__, ccname(cc),
         static_cast<void *>(cc->opssent_lock));
    mutex_guard_t g(cc->opssent_lock);
    pbuf_append(cc->opssent, ops);
    // The round trip is timed only while profiling is on (a record starts cleared, which its
    // completion takes for untimed): no clock reading a request otherwise.
    if (profiling_on()) profiling_start(&ops->profdata);
    return pbuf_size(cc->opssent);
}

opsent_t *connector_queue_extractopsent(connectorchild_t *cc, int trn, int ok) {
    opsent_t *found = nullptr;
    {
        mutex_guard_t g(cc->opssent_lock);
        for (int i = 0; i < pbuf_size(cc->opssent); i++) {
            auto *ops = static_cast<opsent_t *>(pbuf_getat(cc->opssent, i));
            if (!ops || ops->trn != trn) continue;
            found = ops;
            pbuf_putat(cc->opssent, i, nullptr);
            pbuf_compress(cc->opssent);
            break;
        }
    }
    if (found && ok && profiling_on()) {
        vbuf_t text;
        vbuf_init0(&text);
        vbuf_append(&text, "roundtrip on operation ");
        vbuf_appendint(&text, static_cast<long>(found->operation));
        vbuf_append(&text, " with trn ");
        vbuf_appendint(&text, found->trn);
        if (found->qepdu && found->qepdu->qe) {
            vbuf_append(&text, " for message ");
            vbuf_append(&text, qe_id_s(found->qepdu->qe));
        }
        vbuf_append(&text, " on ");
        vbuf_append(&text, ccname(cc));
        profiling_complete(&found->profdata, &text);
        vbuf_freeptr(&text);
    }
    return found;
}

void opsent_info_init(opsent_info_t *info, int trn, time_t now) {
    info->trn = trn;
    info->now = now;
    info->extracted = pbuf_create(10, 0, PBUF_NOFREE);
}

void opsent_info_destroy(opsent_info_t *info) {
    pbuf_free_ptr(&info->extracted);
}

int cc_save_opsent(void *obj, void *arg) {
    auto *ops = static_cast<opsent_t *>(obj);
    auto *info = static_cast<opsent_info_t *>(arg);
    if ((info->now == 0 || ops->expires < info->now) && (info->trn < 0 || info->trn == ops->trn)) {
        pbuf_append(info->extracted, ops);
        return 1;
    }
    return 0;
}

int clear_same_qe(void *obj, void *arg) {
    auto *ops = static_cast<opsent_t *>(obj);
    auto *sel = static_cast<qe_select_t *>(arg);
    if (!ops->qepdu || ops->qepdu->qe != sel->qe) return 0;
    connector_t *c = sel->cc ? sel->cc->connector : nullptr;
    if (c && c->func_clear_trn) c->func_clear_trn(sel->cc, ops->trn);
    opsent_free(ops);
    return 1;
}

void cc_foreach_pending(connectorchild_t *cc, int (*test)(oppending_t *op, void *arg), void *arg) {
    pending_test t{test, arg};
    {
        mutex_guard_t g(cc->pending_messages_lock);
        pbuf_removebyfunc2(cc->pending_messages, pending_test_cb, &t, PBUF_NOFREE, 1);
    }
    mutex_guard_t g(cc->pending_replies_lock);
    pbuf_removebyfunc2(cc->pending_replies, pending_test_cb, &t, PBUF_NOFREE, 1);
}

void cc_remove_qe_from_pending(connectorchild_t *cc, QE *qe) {
    qe_pending_select sel{cc, qe, qe_id_s(qe)};
    remove_entry_from(cc->pending_messages, cc->pending_messages_lock, &cc->pending_messages_named,
                      &sel);
    remove_entry_from(cc->pending_replies, cc->pending_replies_lock, &cc->pending_replies_named,
                      &sel);
}

// The next number is taken by compare-and-swap: two takers never get the same number, and a
// session's reset of the count (an atomic store) comes before or after a take, as it would
// under a lock.
int cc_trninc(connectorchild_t *cc) {
    connector_t *c = cc->connector;
    int trn = __atomic_load_n(&cc->trn, __ATOMIC_RELAXED);
    int next;
    do {
        if (c && c->protocol == PROTOCOL_CIMD2) {
            next = trn + 2;
            if (c->subprotocol != SUBPROTOCOL_SMSCI) next %= 256;
        } else if (c && c->protocol == PROTOCOL_SMPP) {
            next = trn >= INT_MAX ? 1 : trn + 1;
        } else {
            next = trn >= INT_MAX ? 0 : trn + 1;
        }
    } while (!__atomic_compare_exchange_n(&cc->trn, &trn, next, false, __ATOMIC_ACQ_REL,
                                          __ATOMIC_RELAXED));
    return trn;
}

cc_windowsize_t *cc_windowsize_init_locked(connectorchild_t *cc, int flags) {
    if (flags & 2) {
        if (!cc->wsinfo)
            __atomic_store_n(&cc->wsinfo,
                             static_cast<cc_windowsize_t *>(zot_malloc(sizeof(cc_windowsize_t))),
                             __ATOMIC_RELEASE);
        memset(cc->wsinfo, 0, sizeof(cc_windowsize_t));
        cc->wsinfo->ws = 1;
        cc->wsinfo->delta = 1;
        CLOG(cc, XLOG_DEBUG2, "%s: %s init\n", __func__, ccname(cc));
    } else {
        cc_windowsize_t *old = cc->wsinfo;
        __atomic_store_n(&cc->wsinfo, nullptr, __ATOMIC_RELEASE);
        zot_free(old);
    }
    return cc->wsinfo;
}

cc_windowsize_t *cc_windowsize_init(connectorchild_t *cc, int flags) {
    mutex_guard_t g(cc->threadlock);
    return cc_windowsize_init_locked(cc, flags);
}

void ct_update_windowsize(connectorthread_t *ct, opsent_t *ops) {
    connectorchild_t *cc = ct->cc;
    if (!ops || !ops->qepdu || ops->created == 0) return;
    if (!(ct->connector_flags[1] & CONNECTOR_FLAG2_WINDOWSIZE)) {
        // Set and cleared under threadlock by other threads too: looked at atomically.
        if (__atomic_load_n(&cc->wsinfo, __ATOMIC_ACQUIRE)) cc_windowsize_init(cc, 0);
        return;
    }
    mutex_guard_t g(cc->threadlock);
    cc_windowsize_t *w = cc->wsinfo;
    if (!w) return;
    time_t now = ct->now.monotonic.tv_sec;
    int now_msecs = static_cast<int>(ct->now.monotonic.tv_usec / 1000);
    if (w->start == 0) {
        w->start = now;
        w->start_msecs = now_msecs;
        w->nops = 0;
    }
    w->nops++;
    long elapsed = static_cast<long>(now - w->start) * 1000 + (now_msecs - w->start_msecs);
    if (elapsed < 10000) return;
    int rate = static_cast<int>(w->nops / (elapsed / 100)) * 10;
    w->start = 0;
    w->mps[w->ws] = rate;
    if (w->ws <= 1) {
        w->delta = 1;
    } else {
        int prev = w->ws - w->delta;
        if (prev < 0) prev = 0;
        if (prev > 99) prev = 99;
        CLOG(cc, XLOG_DEBUG, "%s: %s ws %d gave avg %d new ws %d gave avg %d\n", __func__,
             ccname(cc), prev, w->mps[prev], w->ws, rate);
        if (rate < w->mps[prev]) w->delta = -w->delta;
    }
    w->usage[w->ws]++;
    w->ws += w->delta;
    if (w->ws > 99) {
        w->ws = 99;
        w->delta = 1;
    }
    if (w->ws < 1) w->ws = 1;
    if (w->ws > w->wsmax) {
        w->wsmax = w->ws;
        CLOG(cc, XLOG_INFO, "%s: %s new window size peak of %d\n", __func__, ccname(cc), w->wsmax);
        for (int i = 1; i < w->wsmax; i++)
            CLOG(cc, XLOG_DEBUG, "%s: %s used window size %d: %d times\n", __func__, ccname(cc), i,
                 w->usage[i]);
    }
}

}  // extern "C"

namespace {

// send_pending_held_back - a request that the full window or the requests waiting before it
// hold back is added to the pending messages; true when it was (it is the list's then)
bool send_pending_held_back(connectorthread_t *ct, oppending_t *op) {
    connectorchild_t *cc = ct->cc;
    CLOG(cc, XLOG_DEBUG2, "%s: %s waiting for the opssent_lock at %p\n", __func__, ccname(cc),
         static_cast<void *>(cc->opssent_lock));
    int outstanding = cc_outstanding_requests(cc);
    int window = window_of(ct);
    CLOG(cc, XLOG_DEBUG2, "%s: %s opssent size: %d, window size %d\n", __func__, ccname(cc),
         outstanding, window);
    if (outstanding >= window) {
        cc_add_pending(cc, op, CSM_EVENT_WINDOW_IS_FULL);
        return true;
    }
    // With no request waiting, the common case, the list's lock is not needed: a count of
    // none read without it is the list's size at one moment, as one read under it.
    int waiting = pbuf_size_atomic(cc->pending_messages);
    if (waiting == 0) {
        CLOG(cc, XLOG_DEBUG2, "%s: %s pending messages: %d\n", __func__, ccname(cc), waiting);
        return false;
    }
    mutex_lock(cc->pending_messages_lock);
    waiting = pbuf_size(cc->pending_messages);
    CLOG(cc, XLOG_DEBUG2, "%s: %s pending messages: %d\n", __func__, ccname(cc), waiting);
    if (waiting == 0) {
        mutex_unlock(cc->pending_messages_lock);
        return false;
    }
    // Behind the requests already waiting, so that requests keep their order.
    pbuf_append(cc->pending_messages, op);
    if (names_entry(op)) __atomic_add_fetch(&cc->pending_messages_named, 1, __ATOMIC_RELEASE);
    mutex_unlock(cc->pending_messages_lock);
    wake(cc, CSM_EVENT_WINDOW_IS_FULL);
    return true;
}

// send_pending_record - a request recorded as outstanding before it is written (the record),
// or the PDU of a reply let go (an entry it ends is freed after its unlock); NULL for a reply
opsent_t *send_pending_record(connectorthread_t *ct, oppending_t *op, bool request) {
    connectorchild_t *cc = ct->cc;
    connector_t *c = cc->connector;
    if (!request) {
        if (!op->qepdu) return nullptr;
        if (op->flags & OP_FLAG_ENDS_QE) {
            QE *qe = op->qepdu->qe;
            connector_clearcurrent(cc, qe);
            if (qe) qe->op_after_unlock = QE_OP_FREE;
        }
        qepdu_free(op->qepdu);
        op->qepdu = nullptr;
        return nullptr;
    }
    if (op->flags & OP_FLAG_MESSAGE) throttle_control(c->throttle, THROTTLE_SEND, c->name);
    auto *ops = static_cast<opsent_t *>(opsent_stock::take());
    if (ops)
        memset(ops, 0, sizeof *ops);
    else
        ops = static_cast<opsent_t *>(zot_calloc(1, sizeof(opsent_t)));
    profiling_init(&ops->profdata);
    ops->trn = op->trn;
    ops->operation = op->operation;
    ops->qepdu = op->qepdu;
    ops->created = ct->now.monotonic.tv_sec;
    ops->expires = ops->created + c->opsentexpires;
    if (op->flags & OP_FLAG_LOGIN) ops->flags |= OPSENT_FLAG_LOGIN;
    if (op->flags & OP_FLAG_LOGOUT) ops->flags |= OPSENT_FLAG_LOGOUT;
    ct->opssent = cc_opssent_append(cc, ops);
    return ops;
}

// send_pending_write - the operation added to the turn's write, or written at once without
// one; 0, or the write's failure (a failed turn fails its later writes alike), errno set
int send_pending_write(connectorthread_t *ct, oppending_t *op, bool request, opsent_t *recorded) {
    connectorchild_t *cc = ct->cc;
    connector_t *c = cc->connector;
    errno = 0;
    write_batch *b = batch_for(ct);
    if (!b) {
        // Written at once (a paced connector): the writer holds nothing, but the entry's
        // makers may still.
        const QE *qe = request && op->qepdu ? op->qepdu->qe : nullptr;
        if (qe && qe->ldb_mark > 0) ldb_flush_upto(qe->ldb_mark);
        return fd_write_vbuf(cc->FD, &op->vbuf);
    }
    if (b->failed) {
        errno = b->failed_errno;
        return b->failed;
    }
    size_t start = b->bytes.size();
    b->bytes.append(vbuf_notnull(&op->vbuf), static_cast<size_t>(vbuf_length(&op->vbuf)));
    if (recorded) b->requests.push_back({b->bytes.size(), recorded});
    if (!request && reply_says_yes(c, op)) b->positive.emplace_back(start, b->bytes.size());
    note_dependencies(b, c, op, request);
    // The entries of the reads answered in this write join their queues as one
    // batch: each hand-over wakes the instances that take them.
    if (op->after_write && (b->after.empty() || !connector_intake_join_after(
                                                    b->after.back().first, b->after.back().second,
                                                    op->after_write, op->after_write_arg)))
        b->after.emplace_back(op->after_write, op->after_write_arg);
    op->after_write = nullptr;
    // Taken from its list but not yet on the wire: a session that ends once its
    // replies are out must wait for the turn's write too.
    __atomic_store_n(&cc->unflushed, 1, __ATOMIC_RELEASE);
    return 0;
}

// send_pending_failed - a failed write's request no longer outstanding (its PDU stays with the
// caller); whether the connection is gone or the write failed otherwise
send_pending_t send_pending_failed(connectorthread_t *ct, oppending_t *op, bool request, int rc) {
    connectorchild_t *cc = ct->cc;
    int err = errno;
    QE *qe = op->qepdu ? op->qepdu->qe : nullptr;
    CLOG(cc, XLOG_DEBUG, "%s: %s sending qe `%s' failed, ret %d, errno %d\n", __func__, ccname(cc),
         qe ? qe_id_s(qe) : "", rc, err);
    if (request) {
        opsent_t *ops = connector_queue_extractopsent(cc, op->trn, 0);
        if (ops) {
            ops->qepdu = nullptr;  // stays with the caller
            opsent_free(ops);
        }
    }
    // A connection the peer reset or that is gone took none of it.
    if (err == EPIPE || err == EBADF || err == ECONNRESET || err == ENOTCONN) rc = -2;
    return rc == -2 ? SEND_PENDING_GONE : SEND_PENDING_IO_ERROR;
}

}  // namespace

extern "C" {

// connector_send_pending - an operation written, or with checkwindow a request held back by
// the window queued; what was done with it (the operation is the writer's in every case)
send_pending_t connector_send_pending(connectorthread_t *ct, oppending_t *op, int checkwindow) {
    connectorchild_t *cc = ct->cc;
    connector_t *c = cc->connector;
    if (cc->csm)
        CLOG(cc, XLOG_DEBUG, "%s: %s ct->state 0x%02x\n", __func__, ccname(cc), ct->state);
    else
        CLOG(cc, XLOG_DEBUG, "%s: %s ct->state 0x%02x reader_state 0x%02x\n", __func__, ccname(cc),
             ct->state, ct->reader_state);
    if (!connected(ct)) {
        oppending_free(op);
        return SEND_PENDING_NOT_CONNECTED;
    }
    bool request = (op->flags & OP_FLAG_REQUEST) != 0;
    if (checkwindow && request && !(op->flags & OP_FLAG_LOGOUT) && send_pending_held_back(ct, op))
        return SEND_PENDING_QUEUED;
    CLOG(cc, XLOG_DEBUG, "%s: %s writing %d bytes: operation=0x%02lx trn=%d flags=0x%02x\n",
         __func__, ccname(cc), vbuf_length(&op->vbuf), op->operation, op->trn, op->flags);
    if (op->flags & OP_FLAG_ACTIVITY) cc->lastop = ct->now.monotonic.tv_sec;
    opsent_t *recorded = send_pending_record(ct, op, request);
    int rc = send_pending_write(ct, op, request, recorded);
    send_pending_t result = SEND_PENDING_SENT;
    if (rc != 0)
        result = send_pending_failed(ct, op, request, rc);
    else if ((op->flags & OP_FLAG_MESSAGE) && c->msgdelay > 0)
        usleep(static_cast<useconds_t>(c->msgdelay) * 1000);
    // The answer to the peer's login is in the write (or the session is lost): requests of
    // this turn and later ones follow it.
    if (!request && (op->flags & OP_FLAG_LOGIN))
        __atomic_store_n(&cc->login_reply_owed, 0, __ATOMIC_RELEASE);
    oppending_free(op);
    return result;
}

void cc_hold_wakeups(connectorchild_t *cc) {
    if (!cc || cc->csm || wakeups_held) return;
    wakeups_held = cc;
    wakeup_owed = -1;
}

void cc_release_wakeups(connectorchild_t *cc) {
    if (!cc || wakeups_held != cc) return;
    settle_answered();
    // A completion can owe a wake-up of its own (a request that found the window full): it
    // is given before the wake-ups are let go.
    give_owed_wakeup();
    wakeups_held = nullptr;
}

void cc_complete_answered(void) {
    if (wakeups_held && !answered.empty()) settle_answered();
}

void ct_batch_begin(connectorthread_t *ct) {
    cc_run_after_writes();
    if (!ct || !ct->cc || !ct->cc->connector || turn_batch.cc) return;
    connector_t *c = ct->cc->connector;
    // A paced connector keeps the pause after each message: its writes go out one by one.
    if (c->msgdelay > 0 || c->throttle) return;
    turn_batch.cc = ct->cc;
    // The stores' bookkeeping of the turn goes out in one write a store, the reports before
    // the turn's requests: a receipt never comes for a report not on disk (the route log's
    // records go out by its own writer, which nothing waits for).
    ldb_defer_begin();
    // What others hold goes to disk while the turn makes its records: the flush before the
    // turn's write then has little more than those to write.
    ldb_flush_ahead();
    turn_batch.bytes.clear();
    turn_batch.requests.clear();
    turn_batch.failed = 0;
    turn_batch.failed_errno = 0;
    turn_batch.flush_all = false;
    turn_batch.flush_upto = 0;
    turn_batch.positive.clear();
    turn_batch.refuse_entries = false;
}

int ct_batch_open(connectorthread_t *ct) {
    // A turn whose write has failed takes no more entries: none of them could go out.
    write_batch *b = batch_for(ct);
    return b != nullptr && b->failed == 0;
}

namespace {
int batch_write(connectorthread_t *ct, write_batch *b);
}

int ct_batch_flush(connectorthread_t *ct) {
    write_batch *b = batch_for(ct);
    if (!b) {
        cc_run_after_writes();
        return 0;
    }
    int rc = batch_write(ct, b);
    if (!b->after.empty()) {
        cc_run_after_writes();  // those of earlier writes and drops first, as they came
        // What these calls put in queues (the entries the write's replies answered) depends
        // on records held before the replies joined the write, which the write waited for.
        std::vector<std::pair<void (*)(void *), void *>> due;
        due.swap(b->after);
        bool refuse = b->refuse_entries;
        b->refuse_entries = false;
        after_written_write = true;
        for (auto &[fn, arg] : due)
            if (!refuse || !connector_intake_refuse_after(ct->cc, fn, arg)) fn(arg);
        after_written_write = false;
        due.clear();
        b->after.swap(due);  // keeps the storage
        cc_run_after_writes();
    }
    return rc;
}

long cc_entry_mark(void) {
    return after_written_write ? 0 : ldb_flush_mark();
}

void cc_run_after_writes(void) {
    while (!after_writes_due.empty()) {
        std::vector<std::pair<void (*)(void *), void *>> due;
        due.swap(after_writes_due);
        for (auto &[fn, arg] : due) fn(arg);
    }
}

}  // extern "C"

namespace {
// The batch's bytes in one write; requests cut short go back for retry.
int batch_write(connectorthread_t *ct, write_batch *b) {
    if (b->bytes.empty()) return 0;
    // The records of the turn (reports) and those its requests and replies depend on are
    // written before the peer can see them; what others hold besides is theirs to write.
    int flushed = b->flush_all ? ldb_flush_upto(ldb_flush_mark())
                               : ldb_flush_upto(std::max(b->flush_upto, ldb_held_mark()));
    b->flush_all = false;
    b->flush_upto = 0;
    connectorchild_t *cc = ct->cc;
    connector_t *c = cc->connector;
    if (flushed != 0) {
        // An entry the write answers is refused or taken, never routed unanswered: a client's
        // entries wait for their answers' write to join their queues, so they are refused here
        // with a refusal for an answer. (A message centre's receipts keep going on: the
        // centre sends a receipt it had no answer for again.)
        std::vector<std::string> ids;
        if (c->type == CONNECTOR_TYPE_INCOMING && c->protocol == PROTOCOL_SMPP)
            for (const auto &[fn, arg] : b->after)
                connector_intake_after_entries(
                    fn, arg,
                    [](const char *id, void *to) {
                        static_cast<std::vector<std::string> *>(to)->emplace_back(id);
                    },
                    &ids);
        b->refuse_entries = !ids.empty();
        drop_positive(b, cc, ids);
    }
    b->positive.clear();
    if (b->bytes.empty()) return 0;
    int written, err;
    {
        kuvsocket_ref_t ref(fd_fb_get(cc->FD));
        errno = 0;
        written =
            ref.get() ? xbwrite(ref.get(), b->bytes.data(), static_cast<int>(b->bytes.size())) : -1;
        err = ref.get() ? errno : EBADF;
    }
    __atomic_store_n(&cc->unflushed, 0, __ATOMIC_RELEASE);
    size_t done = written > 0 ? static_cast<size_t>(written) : 0;
    if (done == b->bytes.size()) {
        b->bytes.clear();
        b->requests.clear();
        return 0;
    }
    int rc = err == EPIPE || err == EBADF || err == ECONNRESET || err == ENOTCONN ? -2 : -1;
    // Requests written whole stay outstanding; the others never reached the peer whole, so
    // their entries go back to their queues as they were (no try of them), together with
    // their other PDUs; an entry of which a part went out whole is a tried one.
    std::vector<QE *> entries;
    for (const batched_request &r : b->requests) {
        if (r.end <= done) continue;
        opsent_t *ops = take_recorded(cc, r.ops);
        if (!ops) continue;
        QE *qe = ops->qepdu ? ops->qepdu->qe : nullptr;
        CLOG(cc, XLOG_DEBUG, "%s: %s sending qe `%s' failed, ret %d, errno %d\n", __func__,
             ccname(cc), qe ? qe_id_s(qe) : "", rc, err);
        if (c->func_clear_trn) c->func_clear_trn(cc, ops->trn);
        opsent_free(ops);
        bool seen = false;
        for (QE *q : entries) seen = seen || q == qe;
        if (qe && !seen) entries.push_back(qe);
    }
    b->bytes.clear();
    b->requests.clear();
    b->failed = rc;
    b->failed_errno = err;
    for (QE *qe : entries) {
        cc_remove_qe_from_pending(cc, qe);
        give_back(cc, qe, "connector_send_pending", " when the write failed", ", the write failed");
    }
    return rc;
}
}  // namespace

extern "C" {

int ct_batch_end(connectorthread_t *ct) {
    if (!batch_for(ct)) {
        cc_run_after_writes();
        return 0;
    }
    int rc = ct_batch_flush(ct);
    ldb_defer_end();
    if (rc == 0) rc = turn_batch.failed;
    turn_batch.cc = nullptr;
    turn_batch.failed = 0;
    return rc;
}

int connector_send_pendings(connectorthread_t *ct, pbuf_t *list, int *close_afterwards,
                            int *activity, int max) {
    int written = 0;
    // Slots are emptied as they are taken and the list is packed once at the end: taking the
    // first element each time would move the whole list per write, which grows with the
    // square of a backlog of replies.
    for (int i = 0; i < pbuf_size(list); i++) {
        if (max >= 0 && written >= (max > 0 ? max : 1)) break;
        auto *op = static_cast<oppending_t *>(pbuf_getat(list, i));
        if (!op) continue;
        pbuf_putat(list, i, nullptr);
        qepdu_t *pdu = (op->flags & OP_FLAG_REQUEST) ? op->qepdu : nullptr;
        // Without the window's check nothing is queued: each is written or fails.
        send_pending_t rc = connector_send_pending(ct, op, 0);
        if (rc == SEND_PENDING_SENT) {
            if (activity) *activity = 1;
            written++;
            continue;
        }
        if (pdu) hand_back(ct, list, pdu);
        if (rc == SEND_PENDING_GONE) {
            if (close_afterwards) *close_afterwards = 1;
            csm_handle_event(ct->cc->csm, CSM_EVENT_READ_FATAL, nullptr);
        }
        break;
    }
    pbuf_compress(list);
    return pbuf_size(list);
}

int connector_send_replies(connectorthread_t *ct) {
    connectorchild_t *cc = ct->cc;
    int activity = 0, closeit = 0;
    // No reply waiting is told without the list's lock (the size at one moment, as one
    // read under it); replies to write take it.
    if (pbuf_size_atomic(cc->pending_replies) == 0) {
        ct->pending_replies = 0;
        CLOG(cc, XLOG_DEBUG2, "%s: %s ct->pending_replies %d\n", __func__, ccname(cc),
             ct->pending_replies);
    } else {
        mutex_guard_t g(cc->pending_replies_lock);
        ct->pending_replies = pbuf_size(cc->pending_replies);
        CLOG(cc, XLOG_DEBUG2, "%s: %s ct->pending_replies %d\n", __func__, ccname(cc),
             ct->pending_replies);
        if (ct->pending_replies > 0)
            connector_send_pendings(ct, cc->pending_replies, &closeit, &activity, -1);
    }
    if (closeit) connector_gentleclose(cc);
    return activity;
}

void qe_lock(QE *qe) {
    mutex_lock(qe->lock);
}

void qe_unlock(QE *qe, connectorthread_t *ct) {
    qe_op_after_unlock_t op = qe->op_after_unlock;
    qe->op_after_unlock = QE_OP_NONE;
    mutex_unlock(qe->lock);
    switch (op) {
        case QE_OP_FREE:
            qe_free(qe);
            break;
        case QE_OP_AFTER_SEND:
            connector_after_send(ct, qe, 0, 0, nullptr, CONNECTOR_EVENTFLAG_SUCCESS);
            break;
        default:
            break;
    }
}

int connector_send(connectorthread_t *ct, QE *qe, int *event, vbuf_t *errortext) {
    connectorchild_t *cc = ct->cc;
    connector_t *c = cc->connector;
    xlog_cb2(connectorchild_logcheck, cc, c->name, XLOG_FAC_CONNECTOR | XLOG_DEBUG,
             "connector_send: %s enter\n", ccname(cc));
    int rc = connector_plugin_before_send(cc, qe, errortext);
    if (rc != 0) {
        if (event) *event = CONNECTOR_EVENT_PLUGIN;
        return rc;
    }
    pbuf_t list;
    pbuf_init(&list, 4, 0, PBUF_NOFREE);
    rc = connector_split(cc, &list, qe, event);
    qe->npdusacked = 0;
    qe->npdusnaked = 0;
    bool gone = false;
    qe_lock(qe);
    for (int i = 0; rc == 0 && i < pbuf_size(&list); i++) {
        auto *pdu = static_cast<qepdu_t *>(pbuf_getat(&list, i));
        CLOG(cc, XLOG_DEBUG, "%s: %s sending pdu %d\n", __func__, ccname(cc), i + 1);
        int r = c->func_send ? c->func_send(ct, pdu) : -1;
        if (r == 0) {
            list.ptr[i] = nullptr;  // the driver owns it now: the slot must not free it
            continue;
        }
        rc = r < 0 ? 13 : r;
        // The turn's write having failed for a lost connection says as much.
        write_batch *b = batch_for(ct);
        gone = r == -2 || (r < 0 && (session_gone(cc) || (b && b->failed == -2)));
    }
    qe_unlock(qe, ct);
    for (int i = 0; i < pbuf_size(&list); i++)
        qepdu_free(static_cast<qepdu_t *>(pbuf_getat(&list, i)));
    pbuf_destroy(&list);
    if (gone) {
        // Refused because the session ended under the writer (the peer closed it): the peer
        // never saw the entry, so it is no try of it and no failure; it goes back to its
        // queue as it was, as the close does with the entries still waiting to be written.
        // Only a part already written makes it a tried one.
        cc_remove_qe_from_pending(cc, qe);
        give_back(cc, qe, __func__, " when the session ended", ", the session had ended");
        CLOG(cc, XLOG_DEBUG, "%s: %s exit ret=-1\n", __func__, ccname(cc));
        return -1;
    }
    CLOG(cc, XLOG_DEBUG, "%s: %s exit ret=0x%02x\n", __func__, ccname(cc), rc);
    return rc;
}

void cc_periodic_expired(connectorchild_t *cc) {
    connector_t *c = cc ? cc->connector : nullptr;
    if (!c) return;
    vbuf_t text;
    vbuf_init0(&text);
    vbuf_append(&text, "disconnecting ");
    vbuf_append(&text, c->name ? c->name : "");
    vbuf_append(&text, " due to missing response within ");
    vbuf_appendint(&text, c->opsentexpires);
    vbuf_append(&text, " seconds, is OPSENTEXPIRES set correctly?");
    periodic_entry(cc, XLOG_WARNING, &text);
    vbuf_freeptr(&text);
}

int connector_ccops_expired(connectorthread_t *ct) {
    return connector_ccops_expired_why(ct, nullptr);
}

int connector_ccops_expired_why(connectorthread_t *ct, const char **what) {
    connectorchild_t *cc = ct->cc;
    if (what) *what = nullptr;
    connector_t *c = cc->connector;
    time_t now = ct->now.monotonic.tv_sec;
    if (ct->last_expire_check == now) return 0;
    ct->last_expire_check = now;
    CLOG(cc, XLOG_DEBUG2, "%s: %s enter\n", __func__, ccname(cc));
    opsent_info_t info;
    opsent_info_init(&info, -1, now);
    {
        mutex_guard_t g(cc->opssent_lock);
        pbuf_removebyfunc2(cc->opssent, cc_save_opsent, &info, PBUF_NOFREE, 1);
    }
    int n = pbuf_size(info.extracted);
    std::vector<QE *> noted;
    // What expired, the weightiest first: the logout, an entry's request, a keep-alive (a
    // request of no entry), the login. The periodic line on OPSENTEXPIRES goes with the close
    // it speaks of (connector_handle_expired), not with each expiry.
    int rank = 0;
    for (int i = 0; i < n; i++) {
        auto *ops = static_cast<opsent_t *>(pbuf_getat(info.extracted, i));
        int r = (ops->flags & OPSENT_FLAG_LOGOUT)  ? 4
                : ops->qepdu                       ? 3
                : (ops->flags & OPSENT_FLAG_LOGIN) ? 1
                                                   : 2;
        if (what && r > rank) {
            rank = r;
            *what = r == 4   ? CC_END_LOGOUT_EXPIRED
                    : r == 3 ? CC_END_ANSWER_EXPIRED
                    : r == 2 ? CC_END_KEEPALIVE_EXPIRED
                             : CC_END_LOGIN_EXPIRED;
        }
        if (!(ops->flags & OPSENT_FLAG_LOGOUT)) {
            CLOG(cc, XLOG_DEBUG2,
                 "%s: %s outstanding operation %d expired %ld seconds ago (no response "
                 "received), will disconnect\n",
                 __func__, ccname(cc), ops->trn, static_cast<long>(now - ops->expires));
        }
        if (c->func_clear_trn) c->func_clear_trn(cc, ops->trn);
        if (ops->qepdu) {
            QE *qe = ops->qepdu->qe;
            bool seen = false;
            for (QE *q : noted) seen = seen || q == qe;
            if (qe && !seen) {
                cc_remove_qe_from_pending(cc, qe);
                noted.push_back(qe);
            }
        }
        opsent_free(ops);
    }
    opsent_info_destroy(&info);
    for (QE *qe : noted) {
        // Its other PDUs may still be outstanding; their answers must not reach a requeued
        // entry.
        drop_outstanding_of(cc, qe);
        CLOG(cc, XLOG_INFO, "%s: %s qe `%s' written and not answered within %d seconds, retried\n",
             __func__, ccname(cc), qe_id_s(qe), c->opsentexpires);
        connector_retryqe(cc, qe);
    }
    return n;
}

// Requests waiting for room in the window. The count is read without the list's lock: it is
// the list's size at one moment, as a count taken under the lock and used after it is let go.
int cc_waiting_requests(connectorchild_t *cc) {
    return pbuf_size_atomic(cc->pending_messages);
}

// Requests written and not yet answered (read as above).
int cc_outstanding_requests(connectorchild_t *cc) {
    return pbuf_size_atomic(cc->opssent);
}

void cc_count_outstanding(connectorchild_t *cc, int *count) {
    if (cc_is_paused(cc)) return;
    int logouts = 0, left;
    {
        mutex_guard_t g(cc->opssent_lock);
        for (int i = 0; i < pbuf_size(cc->opssent); i++) {
            auto *ops = static_cast<opsent_t *>(pbuf_getat(cc->opssent, i));
            if (!ops || !(ops->flags & (OPSENT_FLAG_LOGIN | OPSENT_FLAG_LOGOUT))) continue;
            if (ops->flags & OPSENT_FLAG_LOGOUT) logouts++;
            opsent_free(ops);
            pbuf_putat(cc->opssent, i, nullptr);
        }
        pbuf_compress(cc->opssent);
        left = pbuf_size(cc->opssent);
    }
    if (logouts > 0) csm_handle_event(cc->csm, CSM_EVENT_GOT_UNBIND_RESPONSE, nullptr);
    if (left > 0) {
        CLOG(cc, XLOG_DEBUG2, "%s: %s %d operations still remaining\n", __func__, ccname(cc), left);
        if (count) *count += left;
    }
}

int cc_socket_closed(connectorchild_t *cc) {
    if (!cc) return 1;
    if (cc->connector && cc->connector->protocol == PROTOCOL_YOQ) return 0;
    return fb_is_closed(cc->FD);
}

/* ---- Response matching ---- */

int connector_qrp_status_after_send(connectorthread_t *ct, int eventflags) {
    if (!(eventflags & CONNECTOR_EVENTFLAG_SUCCESS)) return QRP_STATUS_FAILED;
    return (ct->connector_flags[1] & CONNECTOR_FLAG2_DLR_SUPPORT) ? QRP_STATUS_RELAYED
                                                                  : QRP_STATUS_DELIVERED;
}

// An SMSC that accepts a message asking for a receipt with an empty id (the driver's ""):
// its receipts cannot find the message. One line names the message, the rest are counted.
static void warn_no_smscid(connectorthread_t *ct, QE *qe) {
    if (ct->connector_flags[0] & CONNECTOR_FLAG_DLRIGNOREKEYWORD) return;
    std::string who = std::string("connector_handle_response: ") + ccname(ct->cc);
    std::string line = who + " message `" + qe_id_s(qe) +
                       "' accepted without a message id: its receipts cannot be matched";
    periodic_entry_at(
        XLOG_WARNING,
        (who + " messages accepted without a message id: their receipts cannot be matched").c_str(),
        line.c_str());
}

int connector_handle_response(connectorthread_t *ct, int trn, unsigned long operation, int status,
                              const char *smscid, int respstatus, const char *errortext,
                              int op_may_be_deleted) {
    connectorchild_t *cc = ct->cc;
    connector_t *c = cc->connector;
    CLOG(cc, XLOG_DEBUG2,
         "%s: %s enter trn %d op %d status %d smscid %s errbuf `%s' proxy state %d\n", __func__,
         ccname(cc), trn, static_cast<int>(operation), status, smscid ? smscid : "",
         errortext ? errortext : "", cc_proxy_state(cc));
    if (c->func_clear_trn) c->func_clear_trn(cc, trn);
    opsent_t *ops = connector_queue_extractopsent(cc, trn, 1);
    if (!ops) {
        if (!op_may_be_deleted)
            CLOG(cc, XLOG_WARNING,
                 "%s: %s Could not find operation with trn %d, invalid trn or response received "
                 "too late\n",
                 __func__, ccname(cc), trn);
        wake(cc, CSM_EVENT_GOT_MSG_RESPONSE);
        return 0;
    }
    if (!ops->qepdu) {
        opsent_free(ops);
        wake(cc, CSM_EVENT_GOT_MSG_RESPONSE);
        return 0;
    }
    ct_update_windowsize(ct, ops);
    qepdu_t *pdu = ops->qepdu;
    ops->qepdu = nullptr;
    QE *qe = pdu->qe;
    qe_lock(qe);
    int total = qe_option_getint(qe, QRP_KEY_PDUSEQMAX, 0);
    opsent_free(ops);
    cc->nexpired = 0;
    CLOG(cc, XLOG_DEBUG,
         "%s: %s trn %d op %d status %d smscid %s => qe at %p with id `%s' acked %d naked %d total "
         "%d\n",
         __func__, ccname(cc), trn, static_cast<int>(operation), status, smscid ? smscid : "",
         static_cast<void *>(qe), qe_id_s(qe), qe->npdusacked, qe->npdusnaked, total);
    if (status != 0) {
        qe->npdusnaked++;
        if (total > 1) connector_log_qepdu(cc, pdu, logdata_create2(0, status, errortext));
        qe_option_replaceint(qe, QRP_KEY_REASON, status);
        if (errortext) qe_option_replace(qe, QRP_KEY_REASONTEXT, errortext);
        int f3 = ct->connector_flags[2];
        routelog_update(qe, QRP_STATUS_FAILED, c->name,
                        (f3 & CONNECTOR_FLAG3_ENABLE_MESSAGEBODY) != 0,
                        (f3 & CONNECTOR_FLAG3_ENABLE_MESSAGEOPTION) != 0);
    } else {
        qe->npdusacked++;
        if (pdu->seqno == 1) {
            if (smscid && !*smscid && pdu->dlr) warn_no_smscid(ct, qe);
            const char *id = smscid;
            if ((!id || !*id) && !(ct->connector_flags[1] & CONNECTOR_FLAG2_DLR_SUPPORT))
                id = qe_id_s(qe);
            if (id && *id) {
                // The report store may hold its own copy; take ours before the entry's
                // option is replaced.
                std::string keep(id);
                qe_option_replace(qe, QRP_KEY_SMSCID, keep.c_str());
                if (pdu->dlr) dlr_update(cc, qe, keep.c_str());
                if ((ct->connector_flags[1] & CONNECTOR_FLAG2_SAVE_SMSCIDS) &&
                    qe_option_getint(qe, QRP_KEY_MSGTYPE, 1) == 1)
                    kwstore_add(cc, qe, vbuf_tostring(&pdu->sourceaddr),
                                vbuf_tostring(&pdu->destaddr), keep.c_str());
            }
        }
        if (total > 1) connector_log_qepdu(cc, pdu, logdata_create2(LOGDATA_FLAG_OK, 0, nullptr));
    }
    int acked = qe->npdusacked, naked = qe->npdusnaked;
    qe_unlock(qe, ct);
    wake(cc, CSM_EVENT_GOT_MSG_RESPONSE);
    if (acked + naked == total) {
        int eventflags = naked == 0 ? CONNECTOR_EVENTFLAG_SUCCESS : 0;
        if (cc == wakeups_held)
            answered.push_back({ct, qe, operation, status, respstatus, errortext != nullptr,
                                errortext ? errortext : "", eventflags});
        else
            complete_answered_entry(ct, qe, operation, status, respstatus, errortext, eventflags);
    }
    qepdu_free(pdu);
    return 0;
}

int connector_after_send(connectorthread_t *ct, QE *qe, unsigned long operation, int status,
                         const char *errortext, int eventflags) {
    connectorchild_t *cc = ct->cc;
    connector_t *c = cc->connector;
    CLOG(cc, XLOG_DEBUG, "%s: %s qe %s operation %d status %d flags %d\n", __func__, ccname(cc),
         qe_id_s(qe), static_cast<int>(operation), status, eventflags);
    int st = connector_qrp_status_after_send(ct, eventflags);
    if (st == QRP_STATUS_DELIVERED) dns_mailsent(cc->domaininfo, ct->now.monotonic.tv_sec);
    int npdus = qe_option_getint(qe, QRP_KEY_PDUSEQMAX, 0);
    if (npdus <= 0) {
        npdus = 1;
        qe_option_replaceint(qe, QRP_KEY_PDUSEQMAX, 1);
    }
    connector_plugin_result(cc, 3, qe, st, errortext);
    qstats_inc2(c->qstats, npdus, ct->now.monotonic.tv_sec);
    qstats_inc2(cc->qstats, npdus, ct->now.monotonic.tv_sec);
    if (st != QRP_STATUS_DELIVERED && st != QRP_STATUS_RELAYED)
        return connector_retry_or_terminate(cc, qe, operation, CONNECTOR_EVENT_SEND, eventflags,
                                            status, errortext);
    int len = 0;
    const char *scts = qe_option_get2(qe, QRP_KEY_SCTS, &len);
    if (scts && len > 0 && !qe_option_get(qe, QRP_KEY_SMSCID)) {
        std::string v(scts, static_cast<size_t>(len));
        qe_option_replace(qe, QRP_KEY_SMSCID, v.c_str());
    }
    if (ct->connector_flags[0] & CONNECTOR_FLAG_NODLR) {
        const char *key = qe_option_get(qe, QRP_KEY_SCTS);
        if (!key || !*key) key = qe_option_get(qe, QRP_KEY_SMSCID);
        if (!key || !*key) key = qe_id_s(qe);
        std::string k(key ? key : "");
        dlr_update(cc, qe, k.c_str());
    }
    connector_terminateqe2(cc, qe, CONNECTOR_EVENT_SEND, eventflags, st, status, errortext);
    return 0;
}

int connector_plugin_before_send2(connectorchild_t *cc, QE *qe) {
    vbuf_t err;
    vbuf_init0(&err);
    int rc = connector_plugin_before_send(cc, qe, &err);
    if (rc != 0)
        connector_retry_or_terminate(cc, qe, QRP_SMSCOP_BEFORESEND, CONNECTOR_EVENT_PLUGIN, 0, rc,
                                     vbuf_tostring(&err));
    vbuf_freeptr(&err);
    return rc;
}

}  // extern "C"
