// Neutral stand-ins for the connector engine calls of the lower layers: no connector logs
// on its own, new messages are bare queue entries, everything handed over is taken and
// released.

#include <string.h>

#include <mutex>
#include <string>

#include "connectors/connector-types.h"
#include "foundation/memory.h"
#include "foundation/pbuf.h"
#include "foundation/vbuf.h"
#include "messages/keyword.h"
#include "messages/queue.h"
#include "messages/dlr-cancel.h"
#include "messages/dlr.h"
#include "support/engine_standin.h"

namespace kuvtest {
std::function<void(const char *call, QE *qe)> engine_sink;

namespace {
EngineRecorder *recorder = nullptr;
// Engine threads (readers, writers) record while the test thread reads the calls or ends the
// recorder: both go through this lock.
std::mutex recorder_lock;
}  // namespace

EngineRecorder::EngineRecorder() {
    std::lock_guard<std::mutex> g(recorder_lock);
    calls.reserve(256);  // pointers handed out by of() stay valid while calls come in
    recorder = this;
}

EngineRecorder::~EngineRecorder() {
    {
        std::lock_guard<std::mutex> g(recorder_lock);
        if (recorder == this) recorder = nullptr;
    }
    clear();
}

void EngineRecorder::clear() {
    for (auto &c : calls) qe_free0(c.qe);
    calls.clear();
}

std::vector<const EngineCall *> EngineRecorder::of(const std::string &call) const {
    std::lock_guard<std::mutex> g(recorder_lock);
    std::vector<const EngineCall *> out;
    for (auto &c : calls)
        if (c.call == call) out.push_back(&c);
    return out;
}

EngineRecorder *engine_recorder() {
    return recorder;
}

bool engine_record(const char *call, connectorchild_t *cc, QE *qe, int value, const char *target,
                   bool owns) {
    std::lock_guard<std::mutex> g(recorder_lock);
    if (!recorder) return false;
    EngineCall c;
    c.call = call;
    c.cc = cc;
    c.qe = (qe && !owns) ? qe_duplicate(qe) : qe;
    c.value = value;
    c.target = target ? target : "";
    recorder->calls.push_back(std::move(c));
    return true;
}

}  // namespace kuvtest

namespace {

void take(const char *call, QE *qe) {
    if (kuvtest::engine_record(call, nullptr, qe, 0, nullptr)) return;
    if (!qe) return;
    if (kuvtest::engine_sink)
        kuvtest::engine_sink(call, qe);
    else
        qe_free0(qe);
}

}  // namespace

extern "C" {

// The engine's entry points that the lower layers' tests record: those test programs link
// with --wrap for each (tests/CMakeLists.txt), so these answer in place of the real engine.
QE *__wrap_connector_createqe(connectorchild_t *cc);
int __wrap_connector_handle_received(connectorchild_t *cc, QE *qe, qeid_t *id, vbuf_t *text);
int __wrap_connector_routeto(connectorchild_t *cc, QE *qe, int flags, connector_t *target,
                             qeid_t *id);
int __wrap_connector_add_to_user(connector_t *connector, QE *qe, int save, int isnew);
connectorchild_t *__wrap_connector_getmyproxycc(connectorchild_t *cc);
int __wrap_cc_getproxystate(connectorchild_t *cc);
void __wrap_orphans_foreach(void (*func)(QE *qe, void *arg), void *arg, int unlock);
int __wrap_connector_queuesize(connector_t *connector, time_t now, int withstore);
void __wrap_connector_terminateqe(connectorchild_t *cc, QE *qe, int event, int eventflags,
                                  int status, int errorcode);
int __wrap_connector_setformattedaddresses(connectorchild_t *cc, QE *qe, vbuf_t *source,
                                           vbuf_t *destination);
int __wrap_connector_load_one(QE *qe, const char *connname, int *save);
int __wrap_queues_insert(QE *qe);
QE *__wrap_connector_build_forward_delete_qe(connectorchild_t *cc, dlr_messageinfo_t *info, int ton,
                                             int npi);
QE *__wrap_connector_queue_extractid_anywhere(const char *id, const char *username, int admin,
                                              int *status, connector_t **found,
                                              const char *connname);

void __wrap_routelog_updatestatus(const char *id, dlrinfo_t *info);

// The session proxy is real; the layers below the engine see the recorder's partner instead.
connectorchild_t *__wrap_connector_getmyproxycc(connectorchild_t *) {
    auto *r = kuvtest::engine_recorder();
    return r ? r->proxy_partner : nullptr;
}
int __wrap_cc_getproxystate(connectorchild_t *) {
    auto *r = kuvtest::engine_recorder();
    return r ? r->proxy_state : 0;
}

QE *__wrap_connector_createqe(connectorchild_t *) {
    auto *r = kuvtest::engine_recorder();
    return (r && !r->create_messages) ? nullptr : qe_create();
}
// A delete message as the engine builds it, addresses unformatted; the TON and NPI given are
// kept as SOURCEADDRTON and SOURCEADDRNPI when the source is used.
QE *__wrap_connector_build_forward_delete_qe(connectorchild_t *cc, dlr_messageinfo_t *info, int ton,
                                             int npi) {
    if (!info) return nullptr;
    QE *qe = __wrap_connector_createqe(cc);
    if (!qe) return nullptr;
    qe_option_replaceint(qe, QRP_KEY_MSGTYPE, DLR_MSGTYPE_DELETE);
    if (info->keyword) qe_option_replace(qe, QRP_KEY_MESSAGEID, info->keyword);
    if (info->destaddr) qe_option_replace(qe, QRP_KEY_DESTADDR, info->destaddr);
    if ((ton != -1 || npi != -1) && info->sourceaddr) {
        qe_option_replace(qe, QRP_KEY_SOURCEADDR, info->sourceaddr);
        qe_option_replaceint(qe, QRP_KEY_SOURCEADDRTON, ton);
        qe_option_replaceint(qe, QRP_KEY_SOURCEADDRNPI, npi);
    }
    return qe;
}
// The addresses as given (a connector without address rules).
int __wrap_connector_setformattedaddresses(connectorchild_t *, QE *qe, vbuf_t *source,
                                           vbuf_t *destination) {
    if (!qe) return 0;
    if (source && vbuf_length(source) > 0) qe_option_replace_vbuf(qe, QRP_KEY_SOURCEADDR, source);
    if (destination && vbuf_length(destination) > 0)
        qe_option_replace_vbuf(qe, QRP_KEY_DESTADDR, destination);
    return 0;
}

void __wrap_connector_terminateqe(connectorchild_t *cc, QE *qe, int, int, int status, int) {
    if (kuvtest::engine_record("connector_terminateqe", cc, qe, status, nullptr)) return;
    take("connector_terminateqe", qe);
}

int __wrap_connector_handle_received(connectorchild_t *cc, QE *qe, qeid_t *, vbuf_t *) {
    if (kuvtest::engine_record("connector_handle_received", cc, qe, 0, nullptr))
        return kuvtest::engine_recorder()->handle_received_result;
    take("connector_handle_received", qe);
    return 0;
}

int __wrap_connector_routeto(connectorchild_t *cc, QE *qe, int flags, connector_t *target, qeid_t *) {
    if (kuvtest::engine_record("connector_routeto", cc, qe, flags, target ? target->name : nullptr))
        return 0;
    take("connector_routeto", qe);
    return 0;
}

QE *__wrap_connector_queue_extractid_anywhere(const char *id, const char *, int, int *,
                                              connector_t **found, const char *) {
    if (found) *found = nullptr;
    auto *r = kuvtest::engine_recorder();
    if (!r || !id) return nullptr;
    kuvtest::engine_record("connector_queue_extractid_anywhere", nullptr, nullptr, 0, id);
    for (auto it = r->queued.begin(); it != r->queued.end(); ++it) {
        if (strcmp(qe_id_s(it->first), id) != 0) continue;
        QE *qe = it->first;
        if (found) *found = it->second;
        r->queued.erase(it);
        return qe;
    }
    return nullptr;
}

int __wrap_connector_add_to_user(connector_t *, QE *qe, int, int) {
    take("connector_add_to_user", qe);
    return 0;
}

int __wrap_connector_load_one(QE *qe, const char *, int *) {
    take("connector_load_one", qe);
    return 0;
}

void __wrap_orphans_foreach(void (*func)(QE *, void *), void *arg, int) {
    auto *r = kuvtest::engine_recorder();
    if (!r || !func) return;
    for (QE *qe : r->orphans) func(qe, arg);
}

// The entry counts as queued.
int __wrap_queues_insert(QE *qe) {
    take("queues_insert", qe);
    return 1;
}

int __wrap_connector_queuesize(connector_t *, time_t, int) {
    return 0;
}

// The route log's status of a report, recorded instead of written.
void __wrap_routelog_updatestatus(const char *id, dlrinfo_t *info) {
    kuvtest::engine_record("routelog_updatestatus", info ? info->cc : nullptr, nullptr,
                           info ? info->status : 0, id);
}

}  // extern "C"
