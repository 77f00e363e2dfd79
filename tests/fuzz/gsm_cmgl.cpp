// Fuzz target: the lines a modem answers AT+CMGL with, each "+CMGL:" line read for its index
// and stat as the poll does.
#include <stdint.h>

#include <string>

#include "webmail/webmail.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 8192) return 0;
    std::string text(reinterpret_cast<const char *>(data), size);
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        int index = 0, stat = 0;
        gsm_cmgl_line(line.c_str(), &index, &stat);
        start = end + 1;
    }
    return 0;
}
