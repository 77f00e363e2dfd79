// The workers of library plugins: each plugin's queue of waiting requests, the worker threads
// that take them and run the library's hooks, the caller's wait for the response, and the
// starting, reload signalling and stopping of a plugin's workers.
#include <errno.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <deque>
#include <string>
#include <vector>

#include "connectors/connector-logline.h"
#include "connectors/connector-pacing.h"
#include "foundation/log.h"
#include "foundation/memory.h"
#include "foundation/pool.h"
#include "foundation/string.h"
#include "foundation/util.h"
#include "foundation/vbuf.h"
#include "foundation/zotthread.h"
#include "services/plugin.h"
#include "services/wuj.h"

extern "C" {
int plugin_reload_wait_ms = 10000;
int plugin_timeout = 900;
}

namespace {

// Where a caller waits for its response. The worker takes the request off the queue (under
// the queue's lock), runs the hook and hands the response over here. A caller gives up after
// PLUGIN_TIMEOUT while the hook may still run for long: the request and this record are then
// the worker's to free, so each side holds a use and the last one out frees both.
struct waiter_t {
    pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t cond;
    int state = 0;  // 0 queued, 1 taken by a worker, 2 answered, 3 dropped unanswered
    int users = 1;  // the caller, and the worker while it serves the request
    pluginthread_t *worker = nullptr;  // who serves it; valid under the queue's lock
    pluginresponse_t *response = nullptr;
    // What a request borrows from its caller is handed to the hook as a copy of its own, so a
    // hook that outlives its caller reads and writes nothing the caller has freed since.
    vbuf_t *borrowed = nullptr;  // the caller's buffer; the request carries the copy
    vbuf_t *copy = nullptr;
    std::string strings[5];
    waiter_t() {
        pthread_condattr_t a;
        pthread_condattr_init(&a);
        pthread_condattr_setclock(&a, CLOCK_MONOTONIC);
        pthread_cond_init(&cond, &a);
        pthread_condattr_destroy(&a);
    }
    ~waiter_t() {
        vbuf_destroy(copy);
        pthread_cond_destroy(&cond);
        pthread_mutex_destroy(&lock);
    }
};

// Gives the request its own copies of the buffer and texts it borrows from the caller.
void waiter_lend(waiter_t *w, pluginrequest_t *r) {
    if (!(r->borrowed & PLUGINREQUEST_BORROWED)) return;
    for (int i = 0; i < 5; i++) {
        if (!r->strings[i]) continue;
        w->strings[i] = r->strings[i];
        r->strings[i] = w->strings[i].c_str();
    }
    if (r->vbuf) {
        w->borrowed = r->vbuf;
        w->copy = vbuf_dup(r->vbuf);
        r->vbuf = w->copy;
    }
}

// What the hook wrote into the copy of a borrowed buffer reaches the caller's buffer; a buffer
// the hook left alone (a statement) is not written to.
void waiter_return(waiter_t *w) {
    vbuf_t *mine = w->borrowed, *copy = w->copy;
    if (!mine || !copy) return;
    int n = vbuf_length(copy);
    if (n == vbuf_length(mine) && (n == 0 || memcmp(mine->ptr, copy->ptr, (size_t)n) == 0)) return;
    vbuf_init(mine);
    vbuf_append2(mine, copy->ptr, n);
}

// Frees the request, a response nobody took and the record; for the last of its users.
void waiter_free(waiter_t *w, pluginrequest_t *r) {
    pluginresponse_free(w->response);
    pluginrequest_free(r);
    delete w;
}

// The queue's private lists, guarded by pluginq_t.lock.
struct lists_t {
    pthread_cond_t cond;  // a request arrived, or a worker is asked to stop
    std::deque<pluginrequest_t *> requests;
    std::vector<pluginthread_t *> workers;
};

// Requests left when a plugin loses its last worker get no answer: their callers stop waiting.
void drop_queued(lists_t *l) {
    for (pluginrequest_t *r : l->requests) {
        auto *w = static_cast<waiter_t *>(r->responseq);
        pthread_mutex_lock(&w->lock);
        w->state = 3;
        pthread_cond_signal(&w->cond);
        pthread_mutex_unlock(&w->lock);
    }
    l->requests.clear();
}

lists_t *lists_of(pluginq_t *q) {
    return static_cast<lists_t *>(q->queue);
}

void deadline_after(struct timespec *ts, long ms) {
    clock_gettime(CLOCK_MONOTONIC, ts);
    ts->tv_sec += ms / 1000;
    ts->tv_nsec += (ms % 1000) * 1000000L;
    if (ts->tv_nsec >= 1000000000L) {
        ts->tv_sec++;
        ts->tv_nsec -= 1000000000L;
    }
}

time_t monotonic_seconds() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec;
}

void *thread_start(pluginq_t *q, http_pluginconfig_t *config) {
    return q->thread_start ? q->thread_start(q->config, config) : nullptr;
}

void thread_stop(pluginq_t *q, void *tl) {
    if (q->thread_stop && tl) q->thread_stop(tl);
}

void after_reload(pluginthread_t *t) {
    pluginrequest_t *r = pluginrequest_create();
    r->function = 7;
    pluginresponse_t *resp = plugin_make_call(t->config, r, t->threadlocal);
    pluginresponse_free(resp);
    pluginrequest_free(r);
}

void *plugin_work(void *arg) {
    auto *t = static_cast<pluginthread_t *>(arg);
    http_pluginconfig_t *config = t->config;
    pluginq_t *q = config->queue;
    lists_t *l = lists_of(q);
    xlog(XLOG_DEBUG, "%s: Running for queue `%s', instance %d\n", __func__, nn(q->name),
         t->instance);
    t->threadlocal = thread_start(q, config);
    time_t born = monotonic_seconds();
    for (;;) {
        pthread_mutex_lock(&q->lock);
        pthread_mutex_lock(&t->lock);
        if (t->state & ZOTTHREADSTATE_STOP) {
            pthread_mutex_unlock(&t->lock);
            pthread_mutex_unlock(&q->lock);
            break;
        }
        if (t->instance >= q->instances) {
            pthread_mutex_unlock(&t->lock);
            pthread_mutex_unlock(&q->lock);
            xlog(XLOG_DEBUG, "%s: Plugin %s only wants %d instances, so instance %d exits\n",
                 __func__, nn(q->name), q->instances, t->instance);
            break;
        }
        if (t->flags & 1) {
            t->flags &= ~1;
            pthread_mutex_unlock(&t->lock);
            pthread_mutex_unlock(&q->lock);
            xlog(XLOG_DEBUG, "%s: Plugin %s instance %d reloads\n", __func__, nn(q->name),
                 t->instance);
            after_reload(t);
            continue;
        }
        pthread_mutex_unlock(&t->lock);
        if (l->requests.empty()) {
            struct timespec ts;
            deadline_after(&ts, 1000);
            pthread_cond_timedwait(&l->cond, &q->lock, &ts);
        }
        if (l->requests.empty()) {
            pthread_mutex_unlock(&q->lock);
            continue;
        }
        pluginrequest_t *r = l->requests.front();
        l->requests.pop_front();
        auto *w = static_cast<waiter_t *>(r->responseq);
        // Taken under the queue's lock: from here the caller no longer withdraws the request,
        // and a caller that gives up leaves it to this worker.
        pthread_mutex_lock(&w->lock);
        w->state = 1;
        w->users++;
        w->worker = t;
        pthread_mutex_lock(&t->lock);
        t->cc = r->cc;
        pthread_mutex_unlock(&t->lock);
        pthread_mutex_unlock(&w->lock);
        pthread_mutex_unlock(&q->lock);

        pluginresponse_t *resp = plugin_make_call(config, r, t->threadlocal);
        pthread_mutex_lock(&t->lock);
        t->cc = nullptr;
        pthread_mutex_unlock(&t->lock);

        pthread_mutex_lock(&w->lock);
        w->response = resp;
        w->state = 2;
        bool last = --w->users == 0;
        if (!last) pthread_cond_signal(&w->cond);
        pthread_mutex_unlock(&w->lock);
        if (last) {
            xlog(XLOG_DEBUG, "%s: caller timedout, destroying the request and response objects\n",
                 __func__);
            waiter_free(w, r);
        }
        // Otherwise the request and the record are the caller's again: not touched from here on.

        pthread_mutex_lock(config->lock);
        config->requests++;
        pthread_mutex_unlock(config->lock);
        qstats_inc(config->qstats, get_timing_secs(nullptr));
        if (monotonic_seconds() - born > 300 + t->instance) {
            thread_stop(q, t->threadlocal);
            t->threadlocal = thread_start(q, config);
            born = monotonic_seconds();
        }
    }
    thread_stop(q, t->threadlocal);
    t->threadlocal = nullptr;
    pthread_mutex_lock(&t->lock);
    t->state = ZOTTHREADSTATE_DEAD;
    pthread_mutex_unlock(&t->lock);
    xlog(XLOG_DEBUG, "%s: Shutting down for queue `%s', instance %d\n", __func__, nn(q->name),
         t->instance);
    return nullptr;
}

bool is_dead(pluginthread_t *t) {
    pthread_mutex_lock(&t->lock);
    bool dead = t->state == ZOTTHREADSTATE_DEAD;
    pthread_mutex_unlock(&t->lock);
    return dead;
}

void worker_free(pluginthread_t *t) {
    pthread_join(t->thread, nullptr);
    pthread_mutex_destroy(&t->lock);
    zot_free(t);
}

// Joins and forgets the workers that have ended; with the queue's lock held.
void compact(lists_t *l) {
    std::vector<pluginthread_t *> alive;
    for (pluginthread_t *t : l->workers) {
        if (is_dead(t))
            worker_free(t);
        else
            alive.push_back(t);
    }
    l->workers.swap(alive);
}

}  // namespace

extern "C" {

pluginq_t *pluginq_create(const char *name, int instances) {
    auto *q = static_cast<pluginq_t *>(zot_calloc(1, sizeof(pluginq_t)));
    q->name = xstrdup(name ? name : "");
    q->instances = instances;
    pthread_mutex_init(&q->lock, nullptr);
    auto *l = new lists_t;
    pthread_condattr_t a;
    pthread_condattr_init(&a);
    pthread_condattr_setclock(&a, CLOCK_MONOTONIC);
    pthread_cond_init(&l->cond, &a);
    pthread_condattr_destroy(&a);
    q->queue = l;
    return q;
}

int pluginq_instances(pluginq_t *q) {
    if (!q) return 0;
    pthread_mutex_lock(&q->lock);
    int n = q->instances;
    pthread_mutex_unlock(&q->lock);
    return n;
}

void pluginq_free(pluginq_t *q) {
    if (!q) return;
    lists_t *l = lists_of(q);
    if (l) {
        // Workers are stopped before their queue goes; what still waits has no caller left.
        for (pluginthread_t *t : l->workers) worker_free(t);
        pthread_cond_destroy(&l->cond);
        delete l;
    }
    if (q->thread_pool) {
        pool_clear(q->thread_pool);
        pool_destroy(q->thread_pool);
    }
    pthread_mutex_destroy(&q->lock);
    zot_free(q->name);
    zot_free(q->dbprofile);
    zot_free(q);
}

int plugin_call_via_worker(http_pluginconfig_t *config, pluginrequest_t *request,
                           pluginresponse_t **response) {
    pluginq_t *q = config->queue;
    lists_t *l = lists_of(q);
    connectorchild_t *cc = request->cc;
    auto *w = new waiter_t;
    waiter_lend(w, request);
    request->responseq = w;
    request->still_waiting = 1;
    int timeout = plugin_timeout > 0 ? plugin_timeout : 0;
    CLOG(cc, XLOG_DEBUG,
         "%s: %s send request at %p to the worker for queue at %p, waiting %d seconds on %p\n",
         __func__, ccname(cc), (void *)request, (void *)q, timeout, (void *)w);
    pthread_mutex_lock(&q->lock);
    l->requests.push_back(request);
    pthread_cond_signal(&l->cond);
    pthread_mutex_unlock(&q->lock);

    struct timespec ts;
    deadline_after(&ts, (long)timeout * 1000);
    pthread_mutex_lock(&w->lock);
    while (w->state < 2) {
        if (pthread_cond_timedwait(&w->cond, &w->lock, &ts) == ETIMEDOUT) break;
    }
    int state = w->state;
    pthread_mutex_unlock(&w->lock);

    if (state < 2) {
        // Decided under both locks: a request still queued is withdrawn and never reaches a
        // hook; one being served is left to its worker, which discards the late response.
        pthread_mutex_lock(&q->lock);
        pthread_mutex_lock(&w->lock);
        state = w->state;
        if (state == 0) {
            for (auto it = l->requests.begin(); it != l->requests.end(); ++it) {
                if (*it == request) {
                    l->requests.erase(it);
                    break;
                }
            }
        } else if (state == 1) {
            w->users--;
            // Whoever names the worker's connection from now on must not find ours.
            pthread_mutex_lock(&w->worker->lock);
            w->worker->cc = nullptr;
            pthread_mutex_unlock(&w->worker->lock);
        }
        request->still_waiting = 0;
        pthread_mutex_unlock(&w->lock);
        pthread_mutex_unlock(&q->lock);
    }

    int function = request->function;
    const char *name = nn(q->name);
    if (state == 3) {
        CLOG(cc, XLOG_ERROR, "%s: %s Filter %s function %d stopped before it was called\n",
             __func__, ccname(cc), name, function);
        waiter_free(w, request);
        return 17;
    }
    if (state != 2) {
        CLOG(cc, XLOG_ERROR, "%s: %s Filter %s function %d didn't return properly!\n", __func__,
             ccname(cc), name, function);
        // Taken by a worker: request and record are its own now.
        if (state == 0) waiter_free(w, request);
        return 17;
    }
    request->still_waiting = 0;
    waiter_return(w);
    pluginresponse_t *resp = w->response;
    w->response = nullptr;
    int rc = resp ? resp->result : 0;
    xlog(XLOG_DEBUG2, "%s: %s Filter %s function %d returned %d\n", __func__, ccname(cc), name,
         function, rc);
    waiter_free(w, request);
    if (response)
        *response = resp;
    else
        pluginresponse_free(resp);
    return rc;
}

int plugin_caller_hold(pluginrequest_t *request) {
    auto *w = request ? static_cast<waiter_t *>(request->responseq) : nullptr;
    if (!w) return 1;
    pthread_mutex_lock(&w->lock);
    if (w->users > 1) return 1;
    pthread_mutex_unlock(&w->lock);
    return 0;
}

void plugin_caller_release(pluginrequest_t *request) {
    auto *w = request ? static_cast<waiter_t *>(request->responseq) : nullptr;
    if (w) pthread_mutex_unlock(&w->lock);
}

int plugin_start_threads(http_pluginconfig_t *config) {
    if (config && config->lang == HTTP_PLUGIN_LANG_WUJ) {
        plugin_wuj_start(config);
        return 0;
    }
    if (!config || config->lang != HTTP_PLUGIN_LANG_C || !config->queue) return 0;
    pluginq_t *q = config->queue;
    lists_t *l = lists_of(q);
    pthread_mutex_lock(&q->lock);
    compact(l);
    int count = (int)l->workers.size();
    int instances = q->instances;
    pthread_mutex_unlock(&q->lock);
    if (count == instances) return 0;
    if (count > instances) {
        // Surplus workers see their instance number at their next turn and end themselves.
        xlog(XLOG_DEBUG2, "%s: Plugin %s has %d threads, shutting down %d ones.\n", __func__,
             nn(q->name), count, count - instances);
        pthread_mutex_lock(&q->lock);
        if (q->instances <= 0) drop_queued(l);
        pthread_cond_broadcast(&l->cond);
        pthread_mutex_unlock(&q->lock);
        return 0;
    }
    xlog(XLOG_DEBUG2, "%s: Plugin %s has %d threads, creating %d %sones.\n", __func__, nn(q->name),
         count, instances - count, "new ");
    if (!q->config && q->create_config)
        q->config = q->create_config(nn(q->name), config->configstr);
    int rc = 0;
    for (int i = count; i < instances; i++) {
        auto *t = static_cast<pluginthread_t *>(zot_calloc(1, sizeof(pluginthread_t)));
        t->state = ZOTTHREADSTATE_IDLE;
        t->instance = i;
        t->config = config;
        pthread_mutex_init(&t->lock, nullptr);
        pthread_mutex_lock(&q->lock);
        if (pthread_create(&t->thread, nullptr, plugin_work, t) != 0) {
            pthread_mutex_unlock(&q->lock);
            xlog(XLOG_ERROR, "%s: Plugin %s: can't start instance %d\n", __func__, nn(q->name), i);
            pthread_mutex_destroy(&t->lock);
            zot_free(t);
            rc = -1;
            break;
        }
        l->workers.push_back(t);
        pthread_mutex_unlock(&q->lock);
    }
    return rc;
}

void plugin_signal_reload(http_pluginconfig_t *config) {
    if (config && config->lang == HTTP_PLUGIN_LANG_HTTP) return plugin_http_signal_reload(config);
    if (config && config->lang == HTTP_PLUGIN_LANG_WUJ) return plugin_wuj_signal_reload(config);
    if (!config || config->lang != HTTP_PLUGIN_LANG_C || !config->queue) return;
    pluginq_t *q = config->queue;
    lists_t *l = lists_of(q);
    std::vector<pluginthread_t *> signalled;
    pthread_mutex_lock(&q->lock);
    xlog(XLOG_DEBUG2, "%s: enter for queue %s with %d threads\n", __func__, nn(q->name),
         (int)l->workers.size());
    for (pluginthread_t *t : l->workers) {
        pthread_mutex_lock(&t->lock);
        if (t->instance < q->instances && t->state != ZOTTHREADSTATE_DEAD) {
            t->flags |= 1;
            signalled.push_back(t);
        }
        pthread_mutex_unlock(&t->lock);
    }
    pthread_cond_broadcast(&l->cond);
    // The workers stay in the list until the next start or stop joins them, so the records
    // read below outlive this wait.
    xlog(XLOG_DEBUG, "%s: queue %s waiting for completion\n", __func__, nn(q->name));
    pthread_mutex_unlock(&q->lock);
    // A worker wedged in a hook must not hang the refresh: the wait is bounded and names
    // whoever is still busy.
    for (int waited = 0;; waited += 100) {
        int pending = 0;
        for (pluginthread_t *t : signalled) {
            pthread_mutex_lock(&t->lock);
            if ((t->flags & 1) && t->state != ZOTTHREADSTATE_DEAD) pending++;
            pthread_mutex_unlock(&t->lock);
        }
        if (!pending) break;
        if (waited >= plugin_reload_wait_ms) {
            for (pluginthread_t *t : signalled) {
                pthread_mutex_lock(&t->lock);
                if ((t->flags & 1) && t->state != ZOTTHREADSTATE_DEAD)
                    xlog(XLOG_WARNING,
                         "%s: queue %s instance %d is busy%s%s, not waiting for its reload\n",
                         __func__, nn(q->name), t->instance, t->cc ? " serving " : "",
                         t->cc ? ccname(t->cc) : "");
                pthread_mutex_unlock(&t->lock);
            }
            return;
        }
        usleep(100000);
    }
    xlog(XLOG_DEBUG, "%s: queue %s done\n", __func__, nn(q->name));
}

void plugin_stopqueue(http_pluginconfig_t *config) {
    if (config && config->lang == HTTP_PLUGIN_LANG_HTTP) return plugin_http_stop(config);
    if (config && config->lang == HTTP_PLUGIN_LANG_WUJ) return plugin_wuj_stop(config);
    if (!config || config->lang != HTTP_PLUGIN_LANG_C || !config->queue) return;
    pluginq_t *q = config->queue;
    lists_t *l = lists_of(q);
    pthread_mutex_lock(&q->lock);
    q->instances = 0;
    for (pluginthread_t *t : l->workers) {
        pthread_mutex_lock(&t->lock);
        t->state |= ZOTTHREADSTATE_STOP;
        pthread_mutex_unlock(&t->lock);
    }
    drop_queued(l);
    pthread_cond_broadcast(&l->cond);
    std::vector<pluginthread_t *> workers;
    workers.swap(l->workers);
    pthread_mutex_unlock(&q->lock);
    if (!workers.empty())
        xlog(XLOG_DEBUG, "%s: Waiting for %d more threads for plugin %s\n", __func__,
             (int)workers.size(), nn(q->name));
    // Joined outside the lock: a worker's last turn takes it.
    for (pluginthread_t *t : workers) worker_free(t);
    if (q->config && q->destroy_config) q->destroy_config(q->config);
    q->config = nullptr;
    xlog(XLOG_DEBUG, "%s: %s removed\n", __func__, nn(q->name));
    xlog(XLOG_DEBUG2, "%s: Plugin queue %s stopped\n", __func__, nn(q->name));
}

int plugin_queue_thread_count(http_pluginconfig_t *config) {
    if (!config || !config->queue || !config->queue->queue) return 0;
    pluginq_t *q = config->queue;
    pthread_mutex_lock(&q->lock);
    int n = 0;
    for (pluginthread_t *t : lists_of(q)->workers)
        if (!is_dead(t)) n++;
    pthread_mutex_unlock(&q->lock);
    return n;
}

}  // extern "C"
