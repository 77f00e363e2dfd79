// Fuzz target: XML Schema dates and durations from MM7 and PAP documents; a duration that
// parses is added to a fixed date and to the epoch.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "foundation/xmldate.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 256) return 0;
    char *text = static_cast<char *>(malloc(size + 1));
    memcpy(text, data, size);
    text[size] = 0;
    struct tm tm, base, out;
    int relative = 0, usecs = 0;
    if (xml_parse_date(text, &tm, &relative, &usecs) == 0 && relative) {
        time_t t = 1700000000;
        gmtime_r(&t, &base);
        xml_dateadd(&base, &tm, &out);
        memset(&base, 0, sizeof base);
        base.tm_mday = 31;
        xml_dateadd(&base, &tm, &out);
    }
    xml_parse_time2(text, &tm);
    free(text);
    return 0;
}
