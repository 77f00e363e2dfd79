// Driver calls of connectors whose LIBRARY is a script served by a WUJ plugin process.
#include "webmail/dll.h"

extern "C" {

int dll_wuj_call(connectorchild_t *cc, int, dll_encoder_arg_t *) {
    return cc && cc->driverinfo ? -1 : 2;
}

}  // extern "C"
