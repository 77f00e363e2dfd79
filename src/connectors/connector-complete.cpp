// How a failure is judged and how an entry ends: the retry scheme classifies each failure of
// a send, a response, a connect or a login; the entry is then retried or completed, and a
// failure that counts against the connection may close the session, pause the instance or
// reroute the connector's queue. Completion writes the route log, the event and any local
// report, charges the sender and releases the entry.
#include "connectors/connector.h"
#include "connectors/connector-logline.h"

#include <string.h>
#include <sys/time.h>
#include <unistd.h>

#include <string>

#include "connectors/connector-complete.h"
#include "connectors/connector-log.h"
#include "connectors/connector-parse.h"
#include "connectors/connector-session.h"
#include "connectors/connector-window.h"
#include "connectors/connectorqueue.h"
#include "connectors/merge.h"
#include "connectors/proxy.h"
#include "connectors/qeutil.h"
#include "connectors/routelog.h"
#include "foundation/domain.h"
#include "foundation/log.h"
#include "foundation/pbuf.h"
#include "foundation/util.h"
#include "messages/dlr.h"
#include "messages/keyword.h"
#include "messages/queue.h"
#include "services/access.h"
#include "services/kuvd.h"
#include "stores/qe-db.h"
#include "webmail/webmail.h"

#define CCLOG(cc, level, ...) CLOG(cc, level, __VA_ARGS__)

namespace {

// Lets the log lines be written with no instance at hand: several functions below accept a null cc
// and still log.
const char *nameno(connectorchild_t *cc) {
    return cc && cc->nameno ? cc->nameno : "(<unknown>,-1)";
}

const char *idtext(QE *qe) {
    return qe ? qe_id_s(qe) : "";
}

// True when the calling thread is the reader recorded for this instance. The pointer is tested and
// followed under readerlock; with no reader recorded the answer is false.
bool is_reader_thread(connectorchild_t *cc) {
    mutex_guard_t g(cc->readerlock);
    return cc->readerthread && pthread_equal(*cc->readerthread, pthread_self());
}

// Callback for list_search: the first argument is a rule of the retry scheme, the second the key
// built in connector_update_retries.
int match_rule(void *item, void *key) {
    return connector_match_retryinfo(static_cast<const retryinfo_t *>(item),
                                     static_cast<const retryinfo_t *>(key));
}

// Message types that never make a local report.
bool no_report_type(int msgtype) {
    // The numbers are compared as they stand in the entry's QRP_KEY_MSGTYPE option. An entry
    // without that option reads as 0 and so is not held back here.
    return msgtype == 14 || msgtype == 16 || msgtype == 17 || msgtype == 18;
}

void log_event(connectorchild_t *cc, int level, int event, int flags, int errorcode,
               const char *reason) {
    connector_log(level, event, cc, logdata_create2(flags, errorcode, reason));
}

// Whether a completed entry gets a delivery report, from the connector's three flag words:
// none for a success that the peer reports itself, none with NODLR, none for an entry a
// proxy partner carried.
int report_due(const int *flags, QE *qe, int status) {
    // Suppresses successes only: a failed entry on such a connector still gets its report unless
    // one of the next two tests stops it.
    if ((flags[1] & CONNECTOR_FLAG2_DLR_SUPPORT) && qe_statusok(status)) return 0;
    if (flags[0] & CONNECTOR_FLAG_NODLR) return 0;
    if (qe && (qe->flags & QE_FLAG_PROXIED)) return 0;
    return 1;
}

}  // namespace

extern "C" {

// Judges one failure and leaves the verdict in cc: retryflags, retrytime, maxfailedconnects,
// maxfailedsleep and holddelay. connector_handle_failed and retryornotbusy read those fields
// instead of judging again, so this has to run before them for the same failure. With a null cc or
// no connector nothing is judged.
void connector_update_retries(connectorchild_t *cc, int level, int command, int status) {
    if (!cc || !cc->connector) return;
    connector_t *c = cc->connector;
    // Cleared first so that nothing of the previous failure's verdict survives. A
    // func_update_retries that sets no flags therefore leaves 0, meaning no retry.
    cc->retryflags = 0;
    timerclear(&cc->holddelay);
    CCLOG(cc, XLOG_DEBUG2, "%s: %s level %d cmd/status %d/%d with proxy state %d\n", __func__,
          nameno(cc), level, command, status, cc_proxy_state(cc));
    cc->lastlevel = level;
    cc->lastcommand = command;
    cc->lasterror = status;

    int flags0 = connector_getflags(c, CONNECTOR_FLAGS1);
    bool maildomains = (flags0 & CONNECTOR_FLAG_MAILDOMAINS) != 0;
    // Only level 0 has default flags. At any other level a failure that matches no rule gets 0, so
    // connector_retry_or_terminate, which judges at level 1, ends the entry unless
    // func_update_retries sets RETRYINFO_RETRY.
    int defaultflags = 0;
    if (level == 0) defaultflags = maildomains ? 3 : 5;

    // The failure is written as a rule whose ranges hold a single value: command 4 with status 88
    // becomes commands 4..4 and errors 88..88.
    retryinfo_t key{};
    key.level = level;
    key.command_low = key.command_high = command;
    key.error_low = key.error_high = status;
    auto *rule = c->retryscheme
                     ? static_cast<retryinfo_t *>(list_search(c->retryscheme, match_rule, &key))
                     : nullptr;
    // A matching rule replaces all five values, flags included. The defaults are not merged in, so
    // a rule without RETRYINFO_RETRY means no retry even at level 0.
    if (rule) {
        cc->retrytime = rule->retrytime;
        cc->maxfailedconnects = rule->connects;
        cc->maxfailedsleep = rule->maxsleep;
        cc->holddelay = rule->holddelay;
        cc->retryflags = rule->flags;
        CCLOG(cc, XLOG_DEBUG,
              "%s: %s Using retry values for command %d..%d on level %d, error %d..%d "
              "holddelay=%ld.%06ld flags=%d\n",
              __func__, nameno(cc), rule->command_low, rule->command_high, rule->level,
              rule->error_low, rule->error_high, (long)rule->holddelay.tv_sec,
              (long)rule->holddelay.tv_usec, rule->flags);
    } else {
        // Without a rule the connector's own settings apply, and the hold delay is its retrytime
        // in whole seconds: a retrytime of 60 holds for 60.000000 s.
        cc->retrytime = c->retrytime;
        cc->maxfailedconnects = c->maxfailedconnects;
        cc->maxfailedsleep = c->maxfailedsleep;
        cc->holddelay.tv_sec = c->retrytime;
        cc->holddelay.tv_usec = 0;
        // The connector type's own judgement comes after the fallback values are set, so it need
        // only change those it cares about. It also replaces the default flags, which are not
        // applied in this case.
        if (c->func_update_retries) {
            c->func_update_retries(cc, level, command, status);
        } else {
            cc->retryflags = defaultflags;
            CCLOG(cc, XLOG_DEBUG,
                  "%s: %s Using default retry values for command %d (0x%x) on level %d, error %d "
                  "(0x%x) retryflags=%d\n",
                  __func__, nameno(cc), command, command, level, status, status, cc->retryflags);
        }
    }

    if (!maildomains) {
        // The hold concerns the whole connector, so only a level 0 failure of an outgoing
        // connector with a nonzero delay sets it. Connectors with MAILDOMAINS skip it and pause
        // just the failing domain, leaving their other domains usable.
        if (level == 0 && c->type == CONNECTOR_TYPE_OUTGOING && timerisset(&cc->holddelay)) {
            // No connect of this connector is tried before the hold delay has passed.
            struct timeval until;
            get_timing_tv(&until);
            tv_add(&until, &cc->holddelay);
            mutex_guard_t g(c->reroutelock);
            // The hold is only ever moved later here. If one instance has set it to second 100 and
            // this failure asks for 95, 100 stays. The lock keeps the comparison and the store
            // together among the connector's instances.
            if (tv_compare(&c->holduntil, &until) < 0) c->holduntil = until;
        }
    } else if ((cc->retryflags & RETRYINFO_DOMAIN) && cc->domaininfo) {
        dns_pause(cc->domaininfo);
    }
}

// Settles a failed operation in two steps: first the entry, which is ended or handed back for a
// retry, then the connection, if the verdict says it is to blame. The entry is given away in both
// cases, so the caller must not touch it afterwards. qe may be null, in which case only the
// connection is dealt with. With a null cc there are no retry flags and the entry ends as failed.
// The result is always 0.
int connector_retry_or_terminate(connectorchild_t *cc, QE *qe, unsigned long operation, int event,
                                 int eventflags, int status, const char *errortext) {
    CCLOG(cc, XLOG_DEBUG2, "%s: %s qe `%s' at %p operation %d event %d status %d enter\n", __func__,
          nameno(cc), idtext(qe), static_cast<void *>(qe), (int)operation, event, status);
    connector_update_retries(cc, 1, (int)operation, status);
    int retryflags = cc ? cc->retryflags : 0;
    CCLOG(cc, XLOG_DEBUG2, "%s: %s operation %d event %d status %d -> flags %02x\n", __func__,
          nameno(cc), (int)operation, event, status, retryflags);
    if (qe) {
        // The reason is stored in the entry before its fate is decided, so it is there for both a
        // final failure and a retry. A status of 0 or less, or an empty text, leaves the earlier
        // value in place.
        if (status > 0) qe_option_replaceint(qe, QRP_KEY_REASON, status);
        if (errortext && *errortext) qe_option_replace(qe, QRP_KEY_REASONTEXT, errortext);
        // A proxied entry is not retried here, whatever the rule says: it ends as failed.
        if (!(retryflags & RETRYINFO_RETRY) || (qe->flags & QE_FLAG_PROXIED)) {
            connector_terminateqe2(cc, qe, event, 0, QRP_STATUS_FAILED, status, errortext);
        } else {
            // Said so in the line, which otherwise reads as the final failure's does.
            std::string reason = errortext && *errortext ? std::string(errortext) + ", " : "";
            reason += "retried";
            struct timeval hold = cc ? cc->holddelay : timeval{0, 0};
            if (timerisset(&hold)) {
                char in[48];
                // A fraction is cut to tenths, not rounded: 1 s and 250000 µs gives 250000 /
                // 100000 = 2, so the line ends in "retried in 1.2 s".
                if (hold.tv_usec == 0)
                    snprintf(in, sizeof in, " in %ld s", (long)hold.tv_sec);
                else
                    snprintf(in, sizeof in, " in %ld.%01ld s", (long)hold.tv_sec,
                             (long)(hold.tv_usec / 100000));
                reason += in;
            }
            // Logged before connector_retryqe, because the entry is no longer this function's to
            // read once it has been handed over.
            connector_log_qe(cc, event, qe, logdata_create2(0, status, reason.c_str()));
            connector_retryqe(cc, qe);
        }
    }
    // One or the other: a failure that counts against the connection goes to
    // connector_handle_failed, which treats the domain itself, and the domain is paused here only
    // when that flag is absent.
    if (retryflags & RETRYINFO_FAILEDCONNECT)
        connector_handle_failed(cc, event, eventflags, status);
    else if ((retryflags & RETRYINFO_DOMAIN) && cc && cc->domaininfo)
        dns_pause(cc->domaininfo);
    return 0;
}

// Records a failure for the instance thread to act on later. There is room for one: a second mark
// overwrites the first. A status of 0 is no failure and is ignored.
void connector_mark_fail(connectorchild_t *cc, QE *qe, int level, int event, int status) {
    if (!cc || status == 0) return;
    // Under threadlock, as the instance thread takes them (connector_reader_has_failed): the
    // reader marks the failure while that thread may be taking an earlier one.
    {
        mutex_guard_t g(cc->threadlock);
        cc->failedlevel = level;
        cc->failedevent = static_cast<connector_event_t>(event);
        cc->failedflags = 0;
        cc->failedstatus = status;
        cc->failedqe = qe;
    }
    // Set after the fields are filled, so that a thread which sees the flag finds the details of
    // the failure already there.
    cc_setflags(cc, CC_FLAG_FAILED);
    CCLOG(cc, XLOG_DEBUG, "%s: %s delaying handling event %d status %d for qe `%s'\n", __func__,
          nameno(cc), event, status, idtext(qe));
}

// The long pause after too many failed connects in a row. The count restarts at 0, so after the
// sleep the instance has its full number of tries again. The queue is rerouted before the pause so
// that its entries need not sit through it.
void connector_handle_maxfailed(connectorchild_t *cc) {
    if (!cc) return;
    cc->failedconnects = 0;
    connector_disconnect(cc);
    cc_setstate(cc, ZOTTHREADSTATE_ERROR);
    char reason[96];
    snprintf(reason, sizeof reason, "maxfailedconnects reached, sleeping for %d seconds",
             cc->maxfailedsleep);
    log_event(cc, XLOG_ERROR, CONNECTOR_EVENT_MAXFAIL, 0, 0, reason);
    connector_reroute_queue(cc->connector, 0);
    connector_pause(cc, cc->maxfailedsleep);
}

// Acts on a failure of the connection, each step able to end the matter: a reader thread only
// marks it, an error limit may absorb it, a proxied session drops its partner, and an incoming
// connector just closes. What is left is counted and followed by a pause. It relies on the values
// connector_update_retries left in cc.
void connector_handle_failed(connectorchild_t *cc, int event, int eventflags, int status) {
    if (!cc || !cc->connector) return;
    connector_t *c = cc->connector;
    CCLOG(cc, XLOG_DEBUG, "%s: %s event %d flags 0x%02x rc %d proxy state %d proxy flags 0x%02x\n",
          __func__, nameno(cc), event, eventflags, status, cc_proxy_state(cc), 0);
    // The reader must not close or pause the session itself. It leaves the failure in cc and
    // returns, with no entry named.
    if (is_reader_thread(cc)) {
        CCLOG(cc, XLOG_DEBUG, "%s: %s oops, called from a read thread! Marking it...\n", __func__,
              nameno(cc));
        connector_mark_fail(cc, nullptr, 0, event, status);
        return;
    }
    // Send and receive failures get no line here; connector_retry_or_terminate, for one, logs them
    // with their entry. CONNECTOR_EVENTFLAG_LOGGED lets a caller that has written its own line
    // avoid a second one.
    if (event != CONNECTOR_EVENT_SEND && event != CONNECTOR_EVENT_RECEIVE &&
        !(eventflags & CONNECTOR_EVENTFLAG_LOGGED)) {
        const char *domain = cc->domaininfo ? cc->domaininfo->domainname : nullptr;
        log_event(cc, XLOG_ERROR, event, 0, status, domain);
    }
    // This failure is marked before the limit is tested, so it counts itself. Until the limit is
    // exceeded the session stays open and failedconnects does not move.
    if (cc->error_limit) {
        time_t now = get_timing_secs(nullptr);
        error_filter_mark(cc->error_limit, now);
        if (!error_filter_above_limit(cc->error_limit, now)) {
            CCLOG(cc, XLOG_DEBUG, "%s: %s error limit not reached\n", __func__, nameno(cc));
            return;
        }
    }
    // Only the proxy link is given up; the close, the count and the pause below are skipped.
    if (cc_proxy_state(cc) > 0) {
        proxy_disconnect_me(cc);
        return;
    }
    // The close lets go of the session's domain; its entry lives on, and the address that
    // failed is dropped from it below.
    domaininfo_t *domain = cc->domaininfo;
    connector_gentleclose(cc);
    // An incoming connector has no connect of its own to repeat, so there is nothing to count or
    // wait for.
    if (c->type == CONNECTOR_TYPE_INCOMING) return;
    if (cc->retryflags & RETRYINFO_DOMAIN) {
        char addr[64] = "";
        ipaddr_name(&cc->inaddr, addr, sizeof addr, 1);
        CCLOG(cc, XLOG_DEBUG2, "%s: %s failing domain %s address %s\n", __func__, nameno(cc),
              domain ? domain->domainname : "none", addr);
        if (domain) domain_remove_result(domain, &cc->inaddr);
    }
    // The session is closed by now, but without the retry flag, or when the event says it was not
    // a connect, the failure is neither counted nor followed by a pause.
    if (!(cc->retryflags & RETRYINFO_FAILEDCONNECT) ||
        (eventflags & CONNECTOR_EVENTFLAG_NOT_CONNECT))
        return;
    cc->failedconnects++;
    CCLOG(cc, XLOG_DEBUG2, "%s: %s failedconnects %d currmaxfailedconnects %d\n", __func__,
          nameno(cc), cc->failedconnects, cc->maxfailedconnects);
    cc_setstate(cc, ZOTTHREADSTATE_ERROR);
    // With a limit of 3, the first and second failures pause for retrytime and the third goes to
    // connector_handle_maxfailed. A limit of 0 or less means no limit: each failure just pauses
    // for retrytime.
    if (cc->maxfailedconnects <= 0 || cc->failedconnects < cc->maxfailedconnects)
        connector_pause(cc, cc->retrytime);
    else
        connector_handle_maxfailed(cc);
}

// Gives back an entry whose connection failed, and takes it over from the caller. An entry held up
// by its own mail domain, one that is proxied and one with a url go through connector_retryqe;
// others are added to the connector's queue again. With no connector to return it to, the entry is
// freed.
void retryornotbusy(QE *qe, connectorchild_t *cc) {
    if (!qe) return;
    connector_t *c = cc ? cc->connector : nullptr;
    int flags0 = connector_getflags(c, CONNECTOR_FLAGS1);
    int retryflags = cc ? cc->retryflags : 0;
    CCLOG(cc, XLOG_DEBUG2,
          "%s: %s enter qe `%s' at %p with flags 0x%04x connector->flags[0] 0x%08x retryflags "
          "0x%02x\n",
          __func__, nameno(cc), idtext(qe), static_cast<void *>(qe), qe->flags, flags0, retryflags);
    if (((flags0 & CONNECTOR_FLAG_MAILDOMAINS) && (retryflags & RETRYINFO_DOMAIN)) ||
        (qe->flags & QE_FLAG_PROXIED) || qe->url)
        connector_retryqe(cc, qe);
    else if (c)
        connector_addqe(c, qe);
    else
        qe_free(qe);
}

void message_retryornotbusy(message_t *message, connectorchild_t *cc) {
    if (!message || !message->qe) return;
    QE *qe = message->qe;
    // The entry belongs to its queue again: the message must not reach it any more.
    message->qe = nullptr;
    // Done before the hand-over, since retryornotbusy may free the entry or put it where another
    // thread can take it.
    connector_clearcurrent(cc, qe);
    retryornotbusy(qe, cc);
}

// Fails a connect on behalf of all messages waiting for it. The failure is judged once, at level 0
// with the event as the command, and each entry is returned under that verdict.
// connector_handle_failed comes last because it may reroute the queue or pause, and the entries
// should be back by then. Messages that no longer hold an entry are skipped, and the list remains
// the caller's.
void connector_connect_error_list(connectorchild_t *cc, pbuf_t *messages, int event, int flags,
                                  int status) {
    if (!cc) return;
    connector_update_retries(cc, 0, event, status);
    for (int i = 0; i < pbuf_size(messages); i++)
        message_retryornotbusy(static_cast<message_t *>(pbuf_getat(messages, i)), cc);
    connector_handle_failed(cc, event, flags, status);
}

// The same sequence as connector_connect_error_list for a single entry, at a level the caller
// chooses. Unlike connector_retry_or_terminate it does not end the entry as failed, even when the
// verdict lacks RETRYINFO_RETRY. qe may be null when only the connection has failed.
void connector_update_and_fail(connectorchild_t *cc, QE *qe, int level, int event, int flags,
                               int status) {
    CCLOG(cc, XLOG_DEBUG2, "%s: %s qe '%s' at %p level %d event 0x%02x flags %d status %d\n",
          __func__, nameno(cc), idtext(qe), static_cast<void *>(qe), level, event, flags, status);
    connector_update_retries(cc, level, event, status);
    if (qe) connector_clearcurrent(cc, qe);
    retryornotbusy(qe, cc);
    connector_handle_failed(cc, event, flags, status);
}

// Without a connector there are no flags to forbid a report, so the answer is 1;
// connector_terminateqepart makes the same choice.
int connector_generate_dlr(connector_t *connector, QE *qe, int status) {
    if (!connector) return 1;
    int flags[3];
    connector_get_all_flags(connector, flags);
    return report_due(flags, qe, status);
}

// Ends one entry that has no parts of its own and frees it. The order matters: logs and report
// read the entry first, then the places that still point to it (queue, outstanding requests,
// pending writes, the current entry) are cleared, and the free comes last. A null cc is allowed;
// the steps that need an instance are then skipped.
void connector_terminateqepart(connectorchild_t *cc, QE *qe, int event, int eventflags, int status,
                               int errorcode, const char *errortext) {
    if (!qe) return;
    connector_t *c = cc ? cc->connector : nullptr;
    qe_addendtime(qe);
    // The debug lines' level is asked once, under the connector's lock, for the whole step:
    // most entries complete with those lines dropped, and the first one's arguments cost a
    // clock reading of their own.
    int loglevel = c ? connector_get_loglevels(c, nullptr) : XLOG_DEBUG2;
    if (loglevel >= XLOG_DEBUG) {
        // An entry without a start time reads as 0 and is logged as 0 seconds, not as the time
        // since the epoch.
        time_t started = qe_option_gettime(qe, QRP_KEY_STARTSECS, 0);
        CCLOG(cc, XLOG_DEBUG, "%s: %s qe %s status %d event 0x%04x rc %d after %ld seconds\n",
              __func__, nameno(cc), idtext(qe), status, event, errorcode,
              started > 0 ? (long)(xgetsecs2(__func__) - started) : 0L);
    }
    // The three flag words in one look under the connector's lock.
    int flags[3] = {0, 0, 0};
    if (c) connector_get_all_flags(c, flags);
    routelog_update(qe, status, c ? c->name : nullptr,
                    (flags[CONNECTOR_FLAGS3] & CONNECTOR_FLAG3_ENABLE_MESSAGEBODY) != 0,
                    (flags[CONNECTOR_FLAGS3] & CONNECTOR_FLAG3_ENABLE_MESSAGEOPTION) != 0);

    int report = c ? report_due(flags, qe, status) : 1;
    // A merged part gets no event line, no report and, further down, no charge: those are made
    // once, for the entry it was merged into.
    if (!(eventflags & CONNECTOR_EVENTFLAG_MERGED_PART)) {
        const char *text = errortext && *errortext ? errortext : nullptr;
        switch (status) {
            case QRP_STATUS_DELIVERED:
            case QRP_STATUS_RELAYED:
                connector_log_qe(cc, event, qe, logdata_create2(LOGDATA_FLAG_OK, errorcode, text));
                break;
            case QRP_STATUS_DELETED:
                connector_log_qe(cc, CONNECTOR_EVENT_DELETE, qe,
                                 logdata_create2(LOGDATA_FLAG_OK, errorcode, text));
                // A deletion is reported even where report_due said no, for instance under
                // CONNECTOR_FLAG_NODLR. The message type can still prevent it.
                report = 1;
                break;
            case QRP_STATUS_EXPIRED:
                connector_log_qe(cc, CONNECTOR_EVENT_EXPIRE, qe,
                                 logdata_create2(LOGDATA_FLAG_OK, errorcode, text));
                break;
            default:
                if (status == QRP_STATUS_FAILED && event == CONNECTOR_EVENT_SEND) {
                    // Told apart from a failed send whose entry is retried.
                    std::string reason = text ? std::string(text) + ", final" : "final";
                    connector_log_qe(cc, event, qe, logdata_create2(0, errorcode, reason.c_str()));
                    break;
                }
                connector_log_qe(cc, event, qe, logdata_create2(0, errorcode, text));
                break;
        }
    } else {
        report = 0;
    }
    if (report && !no_report_type(qe_option_getint(qe, QRP_KEY_MSGTYPE, 0)))
        dlr_send(cc, qe, status, errorcode, errortext);
    connector_queue_delete(cc, qe);
    if (cc) {
        if (loglevel >= XLOG_DEBUG2)
            CCLOG(cc, XLOG_DEBUG2, "%s: %s waiting for the opssent_lock at %p\n", __func__,
                  nameno(cc), static_cast<void *>(cc->opssent_lock));
        // Nearly always the entry has no request left outstanding, while the list holds up
        // to a window of other entries' requests: compared in place rather than through a
        // call per request, and repacked only when one of this entry's went.
        qe_select_t sel{cc, qe};
        mutex_guard_t g(cc->opssent_lock);
        pbuf_t *sent = cc->opssent;
        bool dropped = false;
        for (int i = 0; sent && i < sent->used; i++) {
            auto *ops = static_cast<opsent_t *>(sent->ptr[i]);
            if (!ops || !ops->qepdu || ops->qepdu->qe != qe) continue;
            // The slot is emptied instead of removed, so the indexes stay valid during the loop.
            // With requests of entries A, B, A, ending A leaves null, B, null, which pbuf_compress
            // then closes up.
            sent->ptr[i] = nullptr;
            clear_same_qe(ops, &sel);
            dropped = true;
        }
        if (dropped) pbuf_compress(sent);
    }
    // Parts still waiting to be written would outlive the entry they point to.
    if (cc) cc_remove_qe_from_pending(cc, qe);
    // Called while the entry is still whole, after any report and before the free; it must not
    // keep the pointer.
    if (qe->dlr_post_response) qe->dlr_post_response(cc, qe, status);
    if (c) {
        if (!(eventflags & CONNECTOR_EVENTFLAG_MERGED_PART)) access_chargemore(cc, qe);
        connector_clearcurrent(cc, qe);
    }
    qe_free(qe);
}

// Ends an entry with everything hanging from it, by recursion. Entries merged into it end first
// and silently. If it was split into outgoing parts, each part is ended in its place and carries
// the logging, report and charge, while the entry itself is only freed. Without parts it goes
// straight to connector_terminateqepart. The entry is gone on return in every case.
void connector_terminateqe2(connectorchild_t *cc, QE *qe, int event, int eventflags, int status,
                            int errorcode, const char *errortext) {
    if (!qe) return;
    int nparts = pbuf_size(qe->parts);
    CCLOG(cc, XLOG_DEBUG2, "%s: %s enter for qe at %p, id %s, %d parts in, %d parts out\n",
          __func__, nameno(cc), static_cast<void *>(qe), idtext(qe), pbuf_size(qe->merged_parts),
          nparts);
    // Incoming parts merged into this entry end silently with their whole.
    if (qe->merged_parts) {
        pbuf_t *merged = qe->merged_parts;
        // Detached before the loop, as qe->parts is further down, so that freeing the entry cannot
        // reach a list whose members have already been freed.
        qe->merged_parts = nullptr;
        for (int i = 0; i < pbuf_size(merged); i++)
            connector_terminateqe2(cc, static_cast<QE *>(pbuf_getat(merged, i)), event,
                                   eventflags | CONNECTOR_EVENTFLAG_MERGED_PART, status, errorcode,
                                   errortext);
        pbuf_free(merged);
    }
    if (nparts == 0) {
        connector_terminateqepart(cc, qe, event, eventflags, status, errorcode, errortext);
        return;
    }
    connector_t *c = cc ? cc->connector : nullptr;
    bool charge_sent =
        (connector_getflags(c, CONNECTOR_FLAGS3) & CONNECTOR_FLAG3_CHARGE_SENT_PDUS) != 0;
    int pduseqmax = qe_option_getint(qe, QRP_KEY_PDUSEQMAX, 0);
    CCLOG(cc, XLOG_DEBUG2,
          "%s: %s charge all sent pdus, regardless of status? %s - %d npdus %d nacked\n", __func__,
          nameno(cc), charge_sent ? "yes" : "no", pduseqmax, (int)qe->npdusnaked);
    int acked, naked;
    // Take three parts of which two were acknowledged and one refused. With CHARGE_SENT_PDUS the
    // counts are 2 and 1, as the peer answered. Without it the outcome decides for all parts:
    // errorcode 0 gives 3 and 0, any other gives 0 and 3.
    if (charge_sent) {
        acked = qe->npdusacked;
        naked = qe->npdusnaked;
    } else if (errorcode != 0) {
        acked = 0;
        naked = nparts;
    } else {
        acked = nparts;
        naked = 0;
    }
    pbuf_t *parts = qe->parts;
    qe->parts = nullptr;
    auto *first = static_cast<QE *>(pbuf_getat(parts, 0));
    // The totals for the whole message go on the first part alone, before the loop ends and frees
    // it. PDUSEQMAX becomes their sum, which under CHARGE_SENT_PDUS can be below the number of
    // parts when some were never answered.
    if (first) {
        qe_option_replaceint(first, QRP_KEY_PDUSEQMAX, acked + naked);
        first->npdusacked = static_cast<uint8_t>(acked);
        first->npdusnaked = static_cast<uint8_t>(naked);
    }
    for (int i = 0; i < pbuf_size(parts); i++)
        connector_terminateqe2(cc, static_cast<QE *>(pbuf_getat(parts, i)), event, eventflags,
                               status, errorcode, errortext);
    pbuf_free(parts);
    qe_free2(qe, 0);
}

void connector_terminateqe(connectorchild_t *cc, QE *qe, int event, int eventflags, int status,
                           int errorcode) {
    connector_terminateqe2(cc, qe, event, eventflags, status, errorcode, nullptr);
}

// Deletes an entry by its id, whichever connector holds it. An unknown id is passed over without
// an error.
void connector_delete_qe(connectorchild_t *cc, const char *id) {
    CCLOG(cc, XLOG_DEBUG2, "%s: %s looking for qe %s\n", __func__, nameno(cc), id ? id : "");
    connector_t *found = nullptr;
    int status = 0;
    QE *qe = connector_queue_extractid_anywhere(id, nullptr, 1, &status, &found, nullptr);
    if (!qe) return;
    CCLOG(cc, XLOG_DEBUG2, "%s: %s got qe %p for id %s on connector %s\n", __func__, nameno(cc),
          static_cast<void *>(qe), id ? id : "", found ? found->name : "");
    // The entry is ended in the name of the connector it was found on, so that connector's name,
    // flags and log apply and not the caller's. The caller's instance serves only when no
    // connector was given back.
    connectorchild_t *holder = found ? connector_getdummychild(found) : cc;
    connector_terminateqe(holder, qe, CONNECTOR_EVENT_DELETE, 0, QRP_STATUS_DELETED, 0);
}

// Lets go of the instance's current entry if it has one of two message types and the queue is kept
// internally; any other entry stays current. The entry itself is not freed here.
void connector_clear_connect_qe(connectorchild_t *cc) {
    if (!cc || !cc->qe || !qe_db_queue_internally()) return;
    QE *qe = cc->qe;
    int msgtype = qe_option_getint(qe, QRP_KEY_MSGTYPE, 0);
    CCLOG(cc, XLOG_DEBUG2, "%s: %s clear qe %s with msgtype %d\n", __func__, nameno(cc), idtext(qe),
          msgtype);
    if (msgtype == 18 || msgtype == 19) connector_clearcurrent(cc, qe);
}

}  // extern "C"
