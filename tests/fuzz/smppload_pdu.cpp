// The load peer's in-place reading of submit_sm and deliver_sm: whatever the bytes, it either
// refuses them or hands back fields that lie inside the PDU, with texts that end inside it.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "../../bench/smppload/pduview.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 65536) return 0;
    kuvbench::MsgView v;
    if (!kuvbench::read_msg(data, int(size), v)) return 0;
    const uint8_t *end = data + size;
    auto inside = [&](const void *p, size_t n) {
        auto *b = static_cast<const uint8_t *>(p);
        return b >= data && b + n <= end;
    };
    if (!inside(v.source, strlen(v.source) + 1) || !inside(v.dest, strlen(v.dest) + 1) ||
        !inside(v.sm, size_t(v.sm_len)))
        __builtin_trap();
    if (v.receipted_id && !inside(v.receipted_id, size_t(v.receipted_len))) __builtin_trap();
    return 0;
}
