// Fuzz target: receipt texts as an SMSC or a client may send them in a deliver_sm, read by
// the usual layout and then the fixed-width one. Whatever the text, the fields taken from it
// stay within their bounds and within the text.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "connectors/connector-types.h"
#include "foundation/lock.h"
#include "messages/dlr.h"
#include "smsc/smpp.h"

namespace {

// A quiet connector: its own log level keeps the parser's debug lines out of the run.
connectorchild_t *quiet_instance() {
    static connector_t c = {};
    static connectorchild_t cc = {};
    if (!cc.connector) {
        c.name = const_cast<char *>("fuzz");
        c.flaglock = mutex_create();
        cc.connector = &c;
        cc.nameno = const_cast<char *>("(fuzz,0)");
    }
    return &cc;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 4096) return 0;
    std::string text(reinterpret_cast<const char *>(data), size);
    dlrinfo_t *info = dlrinfo_create();
    info->mess = text.c_str();
    info->messlen = int32_t(text.size());
    smpp_handle_dlr_body(quiet_instance(), info);
    if (info->keyword.len > 64 || info->statustext.len > 32 || info->err.len > 32 ||
        info->mcc.len > 32 || info->mnc.len > 32 || info->infotext.len > size)
        abort();
    if (info->status != 0 && info->statustext.len == 0 && info->keyword.len == 0) abort();
    info->mess = nullptr;
    dlrinfo_free(info);
    return 0;
}
