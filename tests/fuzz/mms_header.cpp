// Fuzz target: MMS header lines in text form and the RFC 822 dates of their expiry. The
// input is "name: value" lines; each is applied to one record.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <string>

#include "messages/mm1.h"
#include "messages/queue.h"
#include "messages/rfc822.h"
#include "webmail/mm7docs.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 4096) return 0;
    std::string in(reinterpret_cast<const char *>(data), size);
    mm7_parsedate(in.c_str());
    QE *qe = qe_create();
    mms_t *mms = mms_create();
    mms->qe = qe;
    size_t pos = 0;
    while (pos <= in.size()) {
        size_t end = in.find('\n', pos);
        if (end == std::string::npos) end = in.size();
        std::string line = in.substr(pos, end - pos);
        size_t colon = line.find(':');
        if (colon != std::string::npos) {
            rfc822_headerfield_t f;
            vbuf_init0(&f.key);
            vbuf_init0(&f.value);
            vbuf_append2(&f.key, line.data(), (int)colon);
            size_t v = colon + 1;
            while (v < line.size() && line[v] == ' ') v++;
            vbuf_append2(&f.value, line.data() + v, (int)(line.size() - v));
            mms_decodeheader(&f, mms);
            vbuf_freeptr(&f.key);
            vbuf_freeptr(&f.value);
        }
        pos = end + 1;
    }
    mms_destroy(mms);
    qe_free0(qe);
    return 0;
}
