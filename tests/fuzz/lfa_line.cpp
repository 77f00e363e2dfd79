// Fuzz target: PDU log lines through kuvlfa's reader (the line pattern, the key:value walk and
// the time stamp) and on into pairing and the statistics; the first byte picks a split key and
// a filter so that those paths are walked too.
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <string>

#include "tools/lfa.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static FILE *sink = fopen("/dev/null", "w");
    kuv_t k;
    if (kuv_init(&k) != 0) return 0;
    k.out = sink;
    if (size > 0) {
        if (data[0] & 1) k.split_key = (data[0] & 2) ? "op" : "DATACODING";
        if (data[0] & 4) {
            k.filter_key = "status";
            k.filter_value = "0";
        }
        data++;
        size--;
    }
    const char *p = reinterpret_cast<const char *>(data), *end = p + size;
    while (p < end) {
        const char *nl = static_cast<const char *>(memchr(p, '\n', size_t(end - p)));
        const char *e = nl ? nl : end;
        std::string line(p, size_t(e - p));
        kuv_handle_line(&k, line.c_str(), line.size());
        p = nl ? nl + 1 : end;
    }
    kuv_close_sessions(&k);
    kuv_free(&k);
    return 0;
}
