// Fuzz target: what a modem (or something posing as one on the serial line) answers, read as
// one result code and text, then classified as a text line on its own.
#include <stdint.h>

#include <string>

#include "foundation/io.h"
#include "webmail/modem.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 8192) return 0;
    static FaxData *FD = fd_create();
    deadline_t deadline;
    deadline_init(0, &deadline);
    mread_message_buf(FD, reinterpret_cast<const char *>(data), int(size), &deadline);
    std::string text(reinterpret_cast<const char *>(data), size);
    msg_parse(FD, text.c_str());
    return 0;
}
