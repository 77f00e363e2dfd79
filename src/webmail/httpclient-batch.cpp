// Keyword batches of the outgoing HTTP connector: messages that share a keyword wait until a
// request can carry several of them. A batch belongs to one connector, so that an instance
// only ever sends its own connector's messages, to its peer and with its credentials.
#include <string.h>

#include <mutex>

#include "connectors/connector-logline.h"
#include "connectors/connector-window.h"
#include "foundation/log.h"
#include "foundation/memory.h"
#include "messages/keyword.h"
#include "messages/queue.h"
#include "webmail/httpclient.h"

namespace {

// Guards the list and every batch's flags, first and messages (the role of kqlock).
std::mutex kqlock;
// Null until the first kq_create and again after http_cleanup, so each walk tests it first. New
// batches are appended, which keeps the list in order of creation.
pbuf_t *qequeue = nullptr;

// The caller must hold kqlock. Both the connector and the exact, case-sensitive keyword must
// match, so two connectors using the same keyword get separate batches.
keywordqueue_t *find_locked(connector_t *connector, const char *keyword) {
    for (int i = 0; qequeue && i < pbuf_size(qequeue); i++) {
        auto *kq = static_cast<keywordqueue_t *>(pbuf_getat(qequeue, i));
        if (kq && kq->connector == connector && strcmp(kq->keyword, keyword) == 0) return kq;
    }
    return nullptr;
}

}  // namespace

extern "C" {

// Also the list's element destructor: it frees the messages still in the batch, so a sender must
// have moved out those it wants to keep.
void kq_free(void *p) {
    auto *kq = static_cast<keywordqueue_t *>(p);
    if (!kq) return;
    pbuf_free(kq->messages);
    zot_free(kq->keyword);
    zot_free(kq);
}

// Takes no lock itself: kq_add arrives here with kqlock held, and locking a std::mutex twice in
// one thread is not allowed.
keywordqueue_t *kq_create(connector_t *connector, const char *keyword, time_t now) {
    xlog(XLOG_DEBUG2, "%s: create queue for keyword `%s'\n", __func__, keyword);
    auto *kq = static_cast<keywordqueue_t *>(zot_malloc(sizeof(keywordqueue_t)));
    memset(kq, 0, sizeof *kq);
    kq->keyword = xstrdup(keyword ? keyword : "");
    kq->connector = connector;
    kq->first = now;
    kq->messages = pbuf_create(8, 8, message_free);
    if (!qequeue) qequeue = pbuf_create(8, 8, kq_free);
    pbuf_append(qequeue, kq);
    return kq;
}

keywordqueue_t *kq_findorcreate(connector_t *connector, const char *keyword, time_t now) {
    xlog(XLOG_DEBUG2, "%s: look for queue for keyword `%s'\n", __func__, keyword);
    keywordqueue_t *kq = find_locked(connector, keyword);
    return kq ? kq : kq_create(connector, keyword, now);
}

// Returns the batch only to the caller whose message fills it; that caller then owns the sending
// and must end with kq_release. With batchsize 3, the first two calls return null and the third
// returns the batch. Messages that arrive while it is busy join it but also yield null.
keywordqueue_t *kq_add(connectorchild_t *cc, message_t *message, int batchsize, time_t now) {
    if (!cc || !message) return nullptr;
    const char *keyword = message->qe ? qe_option_get(message->qe, QRP_KEY_KEYWORD) : nullptr;
    if (!keyword) keyword = "";
    std::lock_guard<std::mutex> g(kqlock);
    keywordqueue_t *kq = kq_findorcreate(cc->connector, keyword, now);
    CLOG(cc, XLOG_DEBUG2, "%s: adding qe %s to queue for keyword `%s'\n", __func__,
         message->id ? message->id : "", keyword);
    // A busy batch can be drained and still be listed; the first message to join it then starts a
    // new waiting time.
    if (pbuf_size(kq->messages) == 0) kq->first = now;
    pbuf_append(kq->messages, message);
    // Not an equality test, because messages joining during a send can take the count past
    // batchsize.
    if (pbuf_size(kq->messages) >= batchsize && !(kq->flags & KQ_FLAG_BUSY)) {
        kq->flags |= KQ_FLAG_BUSY;
        return kq;
    }
    return nullptr;
}

keywordqueue_t *kq_extractold(connectorchild_t *cc, time_t now) {
    std::lock_guard<std::mutex> g(kqlock);
    // Only the first batch of this connector is looked at: the oldest batches head the list.
    keywordqueue_t *kq = nullptr;
    for (int i = 0; qequeue && i < pbuf_size(qequeue) && !kq; i++) {
        auto *k = static_cast<keywordqueue_t *>(pbuf_getat(qequeue, i));
        if (k && k->connector == cc->connector) kq = k;
    }
    if (!kq) return nullptr;
    CLOG(cc, XLOG_DEBUG2, "%s: queue for keyword `%s' is %ld seconds old\n", __func__, kq->keyword,
         long(now - kq->first));
    // With first at 100 the batch is not yet due at 103 but is at 104. The busy flag keeps two
    // instances from sending the same batch.
    if (kq->first > 0 && kq->first + 3 < now && !(kq->flags & KQ_FLAG_BUSY) &&
        pbuf_size(kq->messages) > 0) {
        kq->flags |= KQ_FLAG_BUSY;
        return kq;
    }
    return nullptr;
}

// Moves up to n messages to target, which owns them from then on. The lock is held only for the
// move, so others can add to the batch while the request is on its way.
int kq_extractfirst(keywordqueue_t *kq, pbuf_t *target, int n) {
    if (!kq || !target) return 0;
    std::lock_guard<std::mutex> g(kqlock);
    xlog(XLOG_DEBUG2, "%s: extract first %d messages for keyword %s\n", __func__, n, kq->keyword);
    int moved = 0;
    while (moved < n && pbuf_size(kq->messages) > 0) {
        pbuf_append(target, pbuf_extractfirst(kq->messages));
        moved++;
    }
    return moved;
}

// The caller must not use kq afterwards, since an emptied batch is freed here.
void kq_release(keywordqueue_t *kq) {
    if (!kq) return;
    std::lock_guard<std::mutex> g(kqlock);
    if (pbuf_size(kq->messages) == 0) {
        // The list frees what it holds; a batch not in it (none should be) is freed here.
        if (!qequeue || pbuf_remove(qequeue, kq) <= 0) kq_free(kq);
        return;
    }
    // Leftover messages keep the old first time, so kq_extractold can hand them out without a new
    // wait.
    kq->flags &= ~KQ_FLAG_BUSY;
}

// Counts the waiting messages of all connectors, busy batches included, but not those already
// extracted for sending.
int kq_pending(void) {
    std::lock_guard<std::mutex> g(kqlock);
    int n = 0;
    for (int i = 0; qequeue && i < pbuf_size(qequeue); i++)
        n += pbuf_size(static_cast<keywordqueue_t *>(pbuf_getat(qequeue, i))->messages);
    return n;
}

// A message whose entry was already handed over is skipped, so a second call does nothing. With a
// reply, a nonzero status only marks failure and the code passed on is res->status, which
// http_complete_round has set to the judged value; without one, status itself is passed, such as
// 13 for a failed write.
void message_after_send(connectorthread_t *ct, message_t *message, unsigned long operation,
                        int status, http_response_t *res, int eventflags) {
    if (!message || !message->qe) return;
    QE *qe = message->qe;
    message->qe = nullptr;  // completion takes the entry
    if (res)
        connector_after_send(ct, qe, operation, status ? res->status : 0,
                             vbuf_length(&res->data) ? vbuf_tostring(&res->data) : nullptr,
                             eventflags);
    else
        connector_after_send(ct, qe, operation, status, nullptr, eventflags);
}

// One reply decides for the whole batch. The messages stay in the list, which http_end_round
// clears.
void kq_after_send(connectorthread_t *ct, pbuf_t *messages, unsigned long operation, int status,
                   http_response_t *res, int eventflags) {
    for (int i = 0; messages && i < pbuf_size(messages); i++)
        message_after_send(ct, static_cast<message_t *>(pbuf_getat(messages, i)), operation, status,
                           res, eventflags);
}

// Frees waiting messages along with their batches, so no instance may still hold a batch. The null
// lets a later kq_create start a new list.
void http_cleanup(void) {
    std::lock_guard<std::mutex> g(kqlock);
    pbuf_free(qequeue);
    qequeue = nullptr;
}

}  // extern "C"
