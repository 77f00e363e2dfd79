// Fuzz target: MM7, PAP, SI and SL documents from MMS peers, read with a queue entry as a
// request would be.
#include <stddef.h>
#include <stdint.h>

#include "messages/queue.h"
#include "webmail/mmsxml.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 65536) return 0;
    QE *qe = qe_create();
    parseinfo_t pi{};
    pi.qe = qe;
    pi.papstatus = 1000;
    mms_parse_xml(reinterpret_cast<const char *>(data), (int)size, &pi);
    parseinfo_clear(&pi);
    qe_free0(qe);
    return 0;
}
