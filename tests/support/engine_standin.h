// Control over the stand-in connector engine of the unit tests: messages that lower layers
// hand to the engine (received, routed, queued, completed) go to the sink when one is set,
// which then owns them; without a sink the stand-in frees them. While an EngineRecorder
// lives, the stand-ins record every call instead, keeping the messages for the test.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "connectors/connector-types.h"

namespace kuvtest {

extern std::function<void(const char *call, QE *qe)> engine_sink;

struct EngineCall {
    std::string call;
    connectorchild_t *cc = nullptr;
    QE *qe = nullptr;    // owned by the recorder (a copy where the callee does not take it)
    int value = 0;       // flags, status or plugin function of the call
    std::string target;  // routeto: the target connector; routelog_updatestatus: the id
};

class EngineRecorder {
   public:
    EngineRecorder();
    ~EngineRecorder();
    EngineRecorder(const EngineRecorder &) = delete;
    EngineRecorder &operator=(const EngineRecorder &) = delete;

    std::vector<EngineCall> calls;
    // The calls of one name, in order.
    std::vector<const EngineCall *> of(const std::string &call) const;
    void clear();

    // What the engine answers while the recorder lives.
    int handle_received_result = 0;
    connectorchild_t *proxy_partner = nullptr;
    int proxy_state = 0;
    bool create_messages = true;  // connector_createqe gives a fresh message
    // The orphan queue that orphans_foreach walks (owned by the test).
    std::vector<QE *> orphans;
    // Messages that connector_queue_extractid_anywhere finds by id (owned by the test until
    // taken out), with the connector each waits on.
    std::vector<std::pair<QE *, connector_t *>> queued;
};

// Records a call when a recorder lives; returns whether it did (the recorder then owns qe
// when owns is true, else keeps a copy).
bool engine_record(const char *call, connectorchild_t *cc, QE *qe, int value, const char *target,
                   bool owns = true);
EngineRecorder *engine_recorder();

}  // namespace kuvtest
