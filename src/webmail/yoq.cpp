// The external-program connector: each message is delivered by running the connector's
// program with the message block on its standard input; the exit status decides the outcome.
// The program is started by a worker of the fork helper (yoq-helper.cpp) that belongs to this
// instance and stays connected to it.
#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "connectors/connector-address.h"
#include "connectors/connector-complete.h"
#include "connectors/connector-log.h"
#include "connectors/connector-logline.h"
#include "connectors/connector-pacing.h"
#include "connectors/connector-parse.h"
#include "connectors/connector-session.h"
#include "connectors/connector-threads.h"
#include "connectors/connector-window.h"
#include "connectors/connector.h"
#include "connectors/connectorqueue.h"
#include "connectors/qeutil.h"
#include "foundation/log.h"
#include "foundation/periodic.h"
#include "foundation/util.h"
#include "foundation/vbuf.h"
#include "messages/keyword.h"
#include "messages/queue.h"
#include "webmail/webmail.h"

namespace {

constexpr int kMaxPath = 4095;

// An integer reply within ms; false when it did not come whole.
bool read_int_within(int fd, int ms, int *value) {
    long long waited = 0;
    // yoqhelper_readint waits 5 s at a time; a longer wait is a few of them, and a timeout
    // in the middle of an integer cannot happen because the worker writes it at once.
    for (;;) {
        errno = 0;
        int v = yoqhelper_readint(fd);
        if (v != -1 || errno == 0) {
            *value = v;
            return true;
        }
        waited += 5000;
        if (errno != ETIMEDOUT || waited >= ms) return false;
    }
}

// Waits up to ms for the worker to have something to say (or to have gone), looking for a
// stop of the instance every tenth of a second: 1 ready, 0 nothing within ms, -1 stopping.
int await_worker(connectorthread_t *ct, int fd, int ms) {
    for (int waited = 0; waited < ms; waited += 100) {
        pollfd p = {fd, POLLIN, 0};
        int n = poll(&p, 1, 100);
        if (n > 0) return 1;
        if (n < 0 && errno != EINTR) return 1;  // the read that follows reports the failure
        int dobreak = 0, docontinue = 0;
        ct_update_for_outgoing(ct, &dobreak, &docontinue);
        if (dobreak) return -1;
    }
    return 0;
}

struct Instance {
    int fd = -1;
    int worker = 0;
    std::string path;  // the program path the worker knows
    vbuf_t block, source, dest;
    profiling_t prof;
};

void connect_failed(connectorchild_t *cc, QE *qe, Instance &in, int code) {
    yoq_killhelper(&in.fd, &in.worker);
    connector_connect_error(cc, qe, CONNECTOR_EVENT_CONNECT, 0, code);
}

// Connection and program path; false when the entry was handed to the failure handling.
bool make_ready(connectorchild_t *cc, QE *qe, Instance &in) {
    connector_t *c = cc->connector;
    if (in.fd < 0) {
        int s = yoqhelper_connect();
        if (s < 0) {
            int code = errno;
            CLOG(cc, XLOG_WARNING, "%s: can't connect to YOQ helper: %s\n", ccname(cc),
                 strerror(code));
            connect_failed(cc, qe, in, code);
            return false;
        }
        in.fd = s;
        CLOG(cc, XLOG_DEBUG, "%s: connected to the helper with fd %d\n", ccname(cc), s);
        int pid = -1;
        if (yoqhelper_writebyte(s, YOQ_CMD_FORK) < 0 || !read_int_within(s, 5000, &pid) ||
            pid < 0) {
            int code = errno ? errno : ECONNRESET;
            connect_failed(cc, qe, in, code);
            return false;
        }
        in.worker = pid;
        CLOG(cc, XLOG_DEBUG2, "%s: %s wrote cmd FORK, got pid %d\n", __func__, ccname(cc), pid);
        in.path.clear();
    }
    std::string path = c->address ? c->address : "";
    if (path.size() > kMaxPath) path.resize(kMaxPath);
    if (path != in.path) {
        CLOG(cc, XLOG_DEBUG, "%s: %s switch cmd to %s\n", __func__, ccname(cc), path.c_str());
        int pid = -1;
        if (yoqhelper_writebyte(in.fd, YOQ_CMD_PATH) < 0 ||
            yoqhelper_writebuf(in.fd, path.data(), int(path.size())) < 0 ||
            !read_int_within(in.fd, 5000, &pid) || pid < 0) {
            connect_failed(cc, qe, in, errno ? errno : ECONNRESET);
            return false;
        }
        CLOG(cc, XLOG_DEBUG2, "%s: %s path %s handled by pid %d\n", __func__, ccname(cc),
             path.c_str(), pid);
        in.path = path;
    }
    return true;
}

// One message: the program run and its outcome handed on.
void deliver(connectorthread_t *ct, QE *qe, Instance &in) {
    connectorchild_t *cc = ct->cc;
    connector_t *c = cc->connector;
    if (!make_ready(cc, qe, in)) return;
    cc_setstate(cc, ZOTTHREADSTATE_BOUND);
    throttle_control(c->throttle, THROTTLE_SEND, c->name);
    if (connector_plugin_before_send2(cc, qe) != 0) return;

    vbuf_init(&in.source);
    vbuf_init(&in.dest);
    int rc = connector_getaddresses(cc, qe, &in.source, &in.dest);
    if (rc != 0) {
        connector_retry_or_terminate(cc, qe, 1, CONNECTOR_EVENT_SEND, 0, rc, nullptr);
        return;
    }
    qe_option_replaceint(qe, QRP_KEY_PDUSEQMAX, 1);
    qe->npdusacked = 0;
    qe->npdusnaked = 0;
    vbuf_init(&in.block);
    qe_print(ct, qe, &in.block, vbuf_tostring(&in.source), vbuf_tostring(&in.dest));
    yoq_pdudump(cc, in.path.c_str(), &in.block);

    int fd = in.fd;
    rc = yoqhelper_writebyte(fd, YOQ_CMD_RUN);
    if (rc < 0) {
        CLOG(cc, XLOG_INFO, "%s: %s wrote RUN to fd=%d, got rc=%d errno=%d\n", __func__, ccname(cc),
             fd, rc, errno);
        yoq_killhelper(&in.fd, &in.worker);
        connector_clearcurrent(cc, qe);
        connector_addqe(c, qe);
        return;
    }
    rc = yoqhelper_write(fd, &in.block);
    CLOG(cc, XLOG_DEBUG2, "%s: %s wrote cmd RUN, rc=%d\n", __func__, ccname(cc), rc);
    if (rc < 0) {
        CLOG(cc, XLOG_INFO, "%s: %s wrote RUN data to fd=%d, got rc=%d errno=%d\n", __func__,
             ccname(cc), fd, rc, errno);
        connect_failed(cc, qe, in, errno ? errno : ECONNRESET);
        return;
    }
    CLOG(cc, XLOG_DEBUG2, "%s: %s waiting for childpid on fd=%d\n", __func__, ccname(cc), fd);
    int child = -1;
    if (!read_int_within(fd, 5000, &child)) child = -1;
    CLOG(cc, XLOG_DEBUG, "%s: %s wait for process %d\n", __func__, ccname(cc), child);
    if (child < 0) {
        int worker = in.worker;
        int krc = worker > 0 ? kill(worker, SIGKILL) : -1;
        CLOG(cc, XLOG_DEBUG, "%s: %s kill helper process %d, got rc=%d errno=%d\n", __func__,
             ccname(cc), worker, krc, krc < 0 ? errno : 0);
        yoq_killhelper(&in.fd, &in.worker);
        connector_retry_or_terminate(cc, qe, 1, CONNECTOR_EVENT_SEND, 0, 1, nullptr);
        return;
    }
    int status = 0;
    int ready = await_worker(ct, fd, 30000);
    if (ready < 0) {
        // The daemon stops: the program is not waited for (it could run for its whole 30 s),
        // and the message runs again in the next run rather than being judged by a kill.
        CLOG(cc, XLOG_INFO, "%s: %s stopping; process %d killed, message %s put back\n", __func__,
             ccname(cc), child, qe_id_s(qe));
        kill(child, SIGKILL);
        yoq_killhelper(&in.fd, &in.worker);
        connector_clearcurrent(cc, qe);
        connector_addqe(c, qe);
        return;
    }
    if (ready == 0 || !read_int_within(fd, 30000, &status)) {
        // A program that does not end is stopped; its status still comes through the worker.
        kill(child, SIGKILL);
        if (!read_int_within(fd, 15000, &status)) {
            yoq_killhelper(&in.fd, &in.worker);
            connector_retry_or_terminate(cc, qe, 1, CONNECTOR_EVENT_SEND, 0, 2, nullptr);
            return;
        }
    }
    std::string output;
    int outlen = -1;
    if (read_int_within(fd, 20000, &outlen)) {
        CLOG(cc, XLOG_DEBUG2, "%s: %s response buf has %d bytes\n", __func__, ccname(cc), outlen);
        if (outlen > 0 && outlen <= (64 << 20)) {
            output.resize(size_t(outlen));
            int got = 0;
            while (got < outlen) {
                // The worker sends the buffer right after its length.
                ssize_t k = read(fd, output.data() + got, size_t(outlen - got));
                if (k <= 0 && !(k < 0 && errno == EINTR)) break;
                if (k > 0) got += int(k);
            }
            if (got < outlen) {
                output.clear();
                // The rest of the buffer would be read as the next replies.
                yoq_killhelper(&in.fd, &in.worker);
            } else {
                CLOG(cc, XLOG_DEBUG2, "%s: %s returned buf `%.*s'\n", __func__, ccname(cc), outlen,
                     output.data());
            }
        }
    } else {
        yoq_killhelper(&in.fd, &in.worker);
    }
    int exited = WIFEXITED(status) ? 1 : 0;
    int exitstatus = exited ? WEXITSTATUS(status) : 0;
    CLOG(cc, XLOG_DEBUG, "%s: %s child %ld, status=%d, ifexited=%d, exitstatus=%d\n", __func__,
         ccname(cc), long(child), status, exited, exitstatus);
    vbuf_t op;
    vbuf_init0(&op);
    vbuf_append(&op, "sending message ");
    vbuf_append(&op, qe_id_s(qe));
    vbuf_append(&op, " on ");
    vbuf_append(&op, ccname(cc));
    profiling_complete(&in.prof, &op);
    vbuf_freeptr(&op);

    int result, flags = 0;
    if (!exited && WTERMSIG(status) >= 1 && WTERMSIG(status) <= 126) {
        qe->npdusnaked++;
        result = 127;
    } else if (exited && exitstatus == 0) {
        qe->npdusacked++;
        result = 0;
        flags = CONNECTOR_EVENTFLAG_SUCCESS;
    } else {
        qe->npdusnaked++;
        result = exited ? exitstatus : 127;
    }
    const bool use = (connector_getflags(c, CONNECTOR_FLAGS2) & CONNECTOR_FLAG2_USE_RESPONSE) != 0;
    connector_after_send(ct, qe, 1, result, use ? output.c_str() : nullptr, flags);
}

}  // namespace

extern "C" {

void yoq_update_retries(connectorchild_t *cc, int level, int command, int status) {
    if (!cc) return;
    CLOG(cc, XLOG_DEBUG, "%s: %s level %d command %d status %d\n", __func__, ccname(cc), level,
         command, status);
    if (level == 0) {
        if (command == 0) {
            cc->holddelay.tv_sec = 5;
            cc->holddelay.tv_usec = 0;
        }
        return;
    }
    cc->retryflags |= RETRYINFO_RETRY;
    if (status == 1 || status == 8 || status == 9)
        cc->retryflags &= ~RETRYINFO_RETRY;
    else if (status == 127)
        cc->retryflags |= RETRYINFO_FAILEDCONNECT;
}

void yoq_pdudump(connectorchild_t *cc, const char *path, const vbuf_t *block) {
    if (!cc || !cc->connector || !block || !connector_logpdu(cc)) return;
    std::string fields;
    const char *p = block->ptr;
    const char *end = p + vbuf_length(block);
    while (p && p < end) {
        const char *nl = static_cast<const char *>(memchr(p, '\n', size_t(end - p)));
        if (!nl) nl = end;
        const char *tab = static_cast<const char *>(memchr(p, '\t', size_t(nl - p)));
        if (tab) {
            int key = atoi(std::string(p, size_t(tab - p)).c_str());
            const char *name = qrp_getkeyword(key);
            fields += " ";
            fields += name ? name : std::to_string(key);
            fields += ":";
            fields.append(tab + 1, size_t(nl - tab - 1));
        }
        p = nl + 1;
    }
    if (connector_logpdu(cc) & 1)
        xlog_cb3(nullptr, nullptr, cc->connector->name, cc->connector->rotate_params,
                 XLOG_FAC_PDU | XLOG_INFO, "%s Write op:%s%s\n", ccname(cc),
                 (std::string("path:") + (path ? path : "")).c_str(), fields.c_str());
    if (connector_logpdu(cc) & 2)
        connector_logpdu_db(cc, 0, 0, 0, "path", (std::string(path ? path : "") + fields).c_str());
}

void yoq_func_setup(connector_t *connector) {
    if (!connector) return;
    connector->func_update_retries = yoq_update_retries;
}

int yoq_serve(connectorthread_t *ct) {
    if (!ct) return 0;
    connectorchild_t *cc = ct->cc;
    connector_t *c = cc->connector;
    ct->flags |= CT_FLAG_READER | CT_FLAG_WRITER;
    Instance in;
    vbuf_init0(&in.block);
    vbuf_init0(&in.source);
    vbuf_init0(&in.dest);
    profiling_init(&in.prof);
    for (;;) {
        const int step = ct_outgoing_step(ct);
        if (step < 0) break;
        if (step == 0) continue;
        cc_unregister_instance(cc);
        if (cc_getstate(cc) == ZOTTHREADSTATE_BOUND) cc_setidle(cc);
        QE *qe = ct_getqeorwait(ct, QE_MATCH_WAIT, nullptr);
        if (!qe) continue;
        cc_register_instance(cc);
        profiling_start(&in.prof);
        deliver(ct, qe, in);
        if (c->msgdelay > 0) xpause(c->msgdelay);
    }
    cc_unregister_instance(cc);
    if (in.fd >= 0) {
        yoqhelper_stop_one(in.fd);
        close(in.fd);
    }
    vbuf_freeptr(&in.block);
    vbuf_freeptr(&in.source);
    vbuf_freeptr(&in.dest);
    profiling_release(&in.prof);
    return 0;
}

}  // extern "C"
