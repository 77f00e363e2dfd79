// Fuzz target: kuvlfa's hand-written reader of the common "Read/Write op:" line against the
// line pattern it stands in for. Wherever the hand reader takes a line, the pattern must match
// it with the same groups in the same places; anything else stops the run.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>

#include "tools/lfa.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static kuv_t *k = [] {
        kuv_t *n = new kuv_t;
        if (kuv_init(n) != 0) abort();
        return n;
    }();
    // An exact-size copy, so that a read past the end is caught.
    std::string line(reinterpret_cast<const char *>(data), size);
    size_t fast[2 * LFA_GROUPS], pattern[2 * LFA_GROUPS];
    int rc = lfa_match_common(line.data(), line.size(), fast);
    if (rc <= 0) return 0;
    int prc = lfa_match_pattern(k, line.data(), line.size(), pattern);
    if (prc != rc) {
        fprintf(stderr, "hand reader %d groups, pattern %d\n", rc, prc);
        abort();
    }
    for (int g = 0; g < rc; g++)
        if (fast[2 * g] != pattern[2 * g] || fast[2 * g + 1] != pattern[2 * g + 1]) {
            fprintf(stderr, "group %d: hand reader [%zu, %zu), pattern [%zu, %zu)\n", g,
                    fast[2 * g], fast[2 * g + 1], pattern[2 * g], pattern[2 * g + 1]);
            abort();
        }
    return 0;
}
