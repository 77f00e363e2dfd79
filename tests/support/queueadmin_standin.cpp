// Queue administration for programs without it: no queued entry is ever found by id.
#include "connectors/connector.h"

extern "C" {

QE *connector_find_qe(qe_match_t *) {
    return nullptr;
}

}  // extern "C"
