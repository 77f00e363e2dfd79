// The waiting list of incoming reports whose SMSC id no record knows yet. An SMPP SMSC may
// send a receipt before its submit_sm_resp; the receipt waits here, unanswered, until the
// answer files the record under the id, and the expiry turn then passes it on and has the
// driver answer it. After DLR_UNMATCHED_HOLD seconds a report goes on as unmatched, with a
// log line naming its id; the list holds at most DLR_UNMATCHED_MAX reports.
#include "connectors/qeutil.h"
#include "messages/dlr-unmatched.h"

#include <time.h>

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>

#include "connectors/connector-types.h"
#include "foundation/util.h"
#include "messages/dlr-log.h"
#include "messages/queue.h"

namespace {

struct Held {
    dlrinfo_t *info = nullptr;  // owned; its text is `text`
    connectorchild_t *cc = nullptr;
    std::string source, dest, smscid, text;
    bool has_source = false, has_dest = false;
    int64_t came_ms = 0;  // monotonic
    dlr_hold_answer_t answer = nullptr;
    uint64_t ctx = 0;
};

// The list in the order the reports came, and how many wait under each id; ids counts a
// report from its hold until it was passed on, so that a later report of its id (the final
// one after an intermediate one) goes behind it.
struct Waiting {
    std::mutex lock;
    std::deque<std::unique_ptr<Held>> list;
    std::unordered_map<std::string, int> ids;
    std::atomic<int> count{0};
};

Waiting &waiting() {
    static Waiting *w = new Waiting;  // outlives every thread that may still ask
    return *w;
}

int64_t now_ms() {
    struct timespec ts;
    get_timing_secs(&ts);
    return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void forget_id(Waiting &w, const std::string &smscid) {
    std::lock_guard<std::mutex> g(w.lock);
    auto it = w.ids.find(smscid);
    if (it != w.ids.end() && --it->second <= 0) w.ids.erase(it);
    w.count.fetch_sub(1, std::memory_order_relaxed);
}

void free_held(Held &h) {
    if (h.info) {
        if (h.info->qe) qe_free(h.info->qe);
        h.info->qe = nullptr;
        h.info->mess = nullptr;
        dlrinfo_free(h.info);
        h.info = nullptr;
    }
}

}  // namespace

extern "C" {

int dlr_unmatched_waiting(const char *smscid) {
    Waiting &w = waiting();
    if (w.count.load(std::memory_order_relaxed) == 0 || !smscid) return 0;
    std::lock_guard<std::mutex> g(w.lock);
    return w.ids.count(smscid) ? 1 : 0;
}

int dlr_unmatched_count(void) {
    return waiting().count.load(std::memory_order_relaxed);
}

int dlr_unmatched_hold(connectorchild_t *cc, const char *sourceaddr, const char *destaddr,
                       dlrinfo_t *info, const char *smscid, dlr_hold_answer_t answer,
                       uint64_t ctx) {
    const dlr_settings_t *set = dlr_settings_live();
    int hold = set->unmatched_hold, max = set->unmatched_max;
    if (!info || !answer || !nonempty(smscid) || hold <= 0) return 0;
    Waiting &w = waiting();
    auto h = std::make_unique<Held>();
    {
        std::lock_guard<std::mutex> g(w.lock);
        int n = w.count.load(std::memory_order_relaxed);
        if (n >= max) {
            std::string who = std::string("dlr_unmatched_hold: ") + ccname(cc);
            periodic_entry_at(XLOG_FAC_DLR | XLOG_WARNING,
                              (who + " dlrs not held: as many reports wait already").c_str(),
                              (who + " dlr `" + smscid + "' not held: " + std::to_string(n) +
                               " reports wait already")
                                  .c_str());
            return 0;
        }
        w.ids[smscid]++;
        w.count.fetch_add(1, std::memory_order_relaxed);
    }
    // The report outlives the driver's operation: its text is its own from here, and what
    // pointed into the operation (its options, the deferral flag) is let go.
    if (info->mess) h->text.assign(info->mess, size_t(info->messlen > 0 ? info->messlen : 0));
    info->mess = info->mess ? h->text.c_str() : nullptr;
    info->oh = nullptr;
    info->delayed = nullptr;
    info->cc = cc;
    h->info = info;
    h->cc = cc;
    h->has_source = sourceaddr != nullptr;
    h->has_dest = destaddr != nullptr;
    h->source = nn(sourceaddr);
    h->dest = nn(destaddr);
    h->smscid = smscid;
    h->came_ms = now_ms();
    h->answer = answer;
    h->ctx = ctx;
    DLOG(XLOG_DEBUG, "%s: %s dlr `%s' waits up to %d seconds for its message's id\n", __func__,
         ccname(cc), smscid, hold);
    std::lock_guard<std::mutex> g(w.lock);
    w.list.push_back(std::move(h));
    return 1;
}

void dlr_trim_unmatched(void) {
    Waiting &w = waiting();
    if (w.count.load(std::memory_order_relaxed) == 0) return;
    std::deque<std::unique_ptr<Held>> mine, keep;
    {
        std::lock_guard<std::mutex> g(w.lock);
        mine.swap(w.list);
    }
    const dlr_settings_t *set = dlr_settings_live();
    int64_t now = now_ms();
    for (auto &hp : mine) {
        Held &h = *hp;
        // Matched as it was at its coming: the expiry turn is no reader of the instance.
        dlr_t *d = dlr_extract(h.cc, h.smscid.c_str(), h.info);
        int64_t waited = now - h.came_ms;
        if (!d && waited < int64_t(set->unmatched_hold) * 1000) {
            keep.push_back(std::move(hp));
            continue;
        }
        connector_t *conn = h.cc ? h.cc->connector : nullptr;
        if (d) {
            DLOG(XLOG_DEBUG, "%s: %s dlr `%s' matched after %ld ms\n", __func__, ccname(h.cc),
                 h.smscid.c_str(), long(waited));
        } else {
            // Once per receipt of an SMSC whose reports name unknown ids: said once, its
            // repeats counted.
            std::string who = std::string(__func__) + ": " + ccname(h.cc);
            std::string after = " matched no message within " +
                                std::to_string(set->unmatched_hold) + " seconds, " +
                                (conn && conn->dlr_failover
                                     ? std::string("passing it on to `") + conn->dlr_failover + "'"
                                     : std::string("dropped"));
            periodic_entry_at(XLOG_FAC_DLR | XLOG_WARNING, (who + " dlrs" + after).c_str(),
                              (who + " dlr `" + h.smscid + "'" + after).c_str());
        }
        dlrinfo_t *info = h.info;
        h.info = nullptr;
        dlr_report_finish(h.cc, h.has_source ? h.source.c_str() : nullptr,
                          h.has_dest ? h.dest.c_str() : nullptr, info, d, h.smscid.c_str(),
                          nullptr);
        // The report's entry is stored: its operation can be answered.
        h.answer(h.cc, h.ctx);
        forget_id(w, h.smscid);
    }
    if (keep.empty()) return;
    std::lock_guard<std::mutex> g(w.lock);
    // Ahead of those that came meanwhile.
    while (!w.list.empty()) {
        keep.push_back(std::move(w.list.front()));
        w.list.pop_front();
    }
    w.list.swap(keep);
}

/* The expiry turn looks for the records of waiting reports; nothing more is due when a
 * record learns its id. */
void dlr_post_delayed_reponse(connectorchild_t *, dlr_t *) {}

void dlr_clear_unmatched(connectorchild_t *cc) {
    Waiting &w = waiting();
    if (w.count.load(std::memory_order_relaxed) == 0) return;
    std::deque<std::unique_ptr<Held>> gone;
    {
        std::lock_guard<std::mutex> g(w.lock);
        for (auto it = w.list.begin(); it != w.list.end();) {
            if (cc && (*it)->cc != cc) {
                ++it;
                continue;
            }
            auto ids = w.ids.find((*it)->smscid);
            if (ids != w.ids.end() && --ids->second <= 0) w.ids.erase(ids);
            w.count.fetch_sub(1, std::memory_order_relaxed);
            gone.push_back(std::move(*it));
            it = w.list.erase(it);
        }
    }
    for (auto &h : gone) {
        // Never answered, so its peer still has it and sends it again.
        DLOG(XLOG_INFO, "%s: %s dlr `%s' ignored, unanswered, as its session ended\n", __func__,
             ccname(h->cc), h->smscid.c_str());
        free_held(*h);
    }
}

}  // extern "C"
