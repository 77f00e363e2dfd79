// Fuzz target: Parlay X SMS notifications (incoming messages and delivery receipts) as a
// peer posts them to /parlayx.
#include <stddef.h>
#include <stdint.h>

#include "webmail/parlayx.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 65536) return 0;
    parlay_data_t pd;
    parlay_data_init(&pd);
    parlay_parse_text(reinterpret_cast<const char *>(data), (int)size, &pd);
    parlay_data_release(&pd);
    return 0;
}
